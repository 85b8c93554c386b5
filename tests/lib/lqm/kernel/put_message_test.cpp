// Put through the kernel's put verb: what a put fills in, the option and size checks in their
// order, the queue's own refusals, the reply-to resolution and its cache, and the counts and
// times a put leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../message_fixture.h"

namespace {

using kjmtest::Got;
using kjmtest::MessageTest;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::Persistence;
using kjmtest::Store;

// The tests put through out_, a handle that SetUp opens on PUT.Q for output and input, so that it
// can also get back what it put. They steer the kernel by writing straight into the queue's
// attributes, the handle's object and the connection, then check the reason code, the rewritten
// descriptor and the counts of the test's store. Changed limits and stored messages last until the
// test ends, so the order of puts within a test matters.
constexpr int32_t kOutput = 0x10, kInput = 0x2;

class PutMessage : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this line the
    // fixture would go on to make a queue on a broken base.
    if (HasFatalFailure()) return;
    q_ = LocalQueue("PUT.Q");
    ASSERT_NE(q_, nullptr);
    out_ = Open(q_, kOutput | kInput);
  }
  QHandle *q_ = nullptr;
  HQC out_ = NULL_HQC;
};

TEST_F(PutMessage, APutFillsTheHeaderDescriptorAndContextAndTheGetReturnsThem) {
  KJMD md = kjmtest::DefaultDescriptor();
  KernelPutOptions opts{};
  const Outcome put = Put(out_, "hello", &md, kqiPMO_NO_SYNCPOINT, NULL_HQC, &opts);
  ASSERT_EQ(put.compCode, 0) << put.reason;
  EXPECT_NE(opts.Options & kqiPMO_NEW_MSG_ID, 0u) << "a zero identifier sets option 0x40 in the caller's options";
  // The identifier starts with 4 fixed characters and then the queue manager's name in 12; the
  // last 8 of its 24 bytes are not checked here.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(md.MsgId), 16), "AKJ " + Padded(kjmtest::kQueueManager, 12));
  EXPECT_EQ(kqiIsNoIdentifier(md.CorrelId), 1);
  EXPECT_EQ(md.Priority, 0) << "the queue's default";
  EXPECT_EQ(md.Persistence, 0);
  EXPECT_EQ(md.OriginalLength, 5);
  EXPECT_EQ(std::string(md.ReplyToQMgr, 48), Padded(kjmtest::kQueueManager)) << "a blank pair names this queue manager";
  EXPECT_EQ(opts.KnownDestCount, 1);
  EXPECT_EQ(opts.UnknownDestCount, 0);
  EXPECT_EQ(std::string(opts.ResolvedQName, 48), Padded("PUT.Q"));
  EXPECT_EQ(Store().Visible(q_), 1u);
  EXPECT_EQ(q_->Attributes.Local.CurrentDepth, 1);

  const Got got = Get(out_);
  ASSERT_EQ(got.compCode, 0) << got.reason;
  EXPECT_EQ(got.data, "hello");
  EXPECT_EQ(std::memcmp(got.md.MsgId, md.MsgId, 24), 0);
  EXPECT_EQ(std::string(got.md.UserIdentifier, 12), Padded("tester", 12));
  EXPECT_EQ(std::string(got.md.PutApplName, 28), Padded("kernel-test", 28));
  EXPECT_EQ(std::string(got.gmo.ResolvedQName, 48), Padded("PUT.Q"));
  EXPECT_EQ(q_->Attributes.Local.CurrentDepth, 0);
}

TEST_F(PutMessage, OptionChecksComeInTheirOrderAndBeforeTheUnitOfWork) {
  // The last three rows open with a context option that does not cover the one the put asks for:
  // 0x100 does not allow pass all, 0x200 does not allow set identity and 0x400 does not allow set
  // all.
  struct Row {
    const char *name;
    int32_t open;
    uint32_t put;
    int32_t reason;
  } rows[] = {
      {"not open for output", kInput, kqiPMO_NO_SYNCPOINT, 2039},
      {"pass identity, output only", kOutput, kqiPMO_PASS_IDENTITY | kqiPMO_SYNCPOINT, 2094},
      {"set identity with pass all", kOutput | 0x200, kqiPMO_SET_IDENTITY, 2096},
      {"pass all with pass identity", kOutput | 0x100, kqiPMO_PASS_ALL, 2093},
      {"set all with set identity", kOutput | 0x400, kqiPMO_SET_ALL, 2095},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const HQC h = Open(q_, row.open);
    // Counted after the open, so that only the put can change it. The second row tells the most,
    // as it asks for a syncpoint and still must not reach the check.
    const uint32_t checks = Store().syncPointChecks;
    EXPECT_EQ(Put(h, "x", nullptr, row.put).reason, row.reason);
    EXPECT_EQ(Store().syncPointChecks, checks) << "refused before any syncpoint check";
  }
  // This put passes the option checks, so the 2072 shows that the syncpoint check is reached once
  // they are behind it.
  Store().syncPointCheck = lrcE_SYNCPOINT_NOT_AVAILABLE;
  EXPECT_EQ(Put(out_, "x", nullptr, kqiPMO_SYNCPOINT).reason, 2072);
}

TEST_F(PutMessage, QueueRefusalsPersistentOnTemporaryDynamicFullAndTooBig) {
  q_->Attributes.Local.DefinitionKind = 3;
  KJMD md = kjmtest::DefaultDescriptor();
  md.Persistence = 1;
  EXPECT_EQ(Put(out_, "p", &md).reason, 2048);
  // Made afresh because a put writes resolved values back into the descriptor, and because
  // persistence must return to its default for this case.
  md = kjmtest::DefaultDescriptor();
  EXPECT_EQ(Put(out_, "p", &md).compCode, 0) << "persistence as the queue's default is not refused by that test";
  q_->Attributes.Local.DefinitionKind = 1;

  // The put just accepted left one message, so a maximum depth of 1 is already reached.
  q_->Attributes.Local.MaxDepth = 1;
  EXPECT_EQ(Put(out_, "full").reason, 2053);
  q_->Attributes.Local.MaxDepth = 5000;

  q_->Attributes.Local.MaxMessageLength = 100;
  EXPECT_EQ(Put(out_, std::string(100, 'm')).compCode, 0);
  EXPECT_EQ(Put(out_, std::string(101, 'm')).reason, 2030);
  // The queue's limit is raised out of the way: 51 bytes then exceed only the connection's 50,
  // which gives 2031 instead of 2030.
  q_->Attributes.Local.MaxMessageLength = 4 * 1024 * 1024;
  c_->MaxMsgLength = 50;
  EXPECT_EQ(Put(out_, std::string(51, 'm')).reason, 2031);
  // The two held are the default-persistence message and the one of 100 bytes; no refused put left
  // anything.
  EXPECT_EQ(Store().Held(q_), 2u);
}

TEST_F(PutMessage, TheLengthCheckOfATransmissionPathCountsTheTransmissionHeader) {
  ObjectHandle *h = kqiHandleAddress(out_);
  // Set by hand, this makes the put treat an ordinary local queue as a transmission path, with no
  // remote definition to resolve.
  h->Transmission = 1;
  q_->Attributes.Local.MaxMessageLength = 1000;
  EXPECT_EQ(Put(out_, std::string(573, 'r')).reason, 2030) << "573 + 428 > 1000";
  KernelPutOptions opts{};
  const Outcome fits = Put(out_, std::string(572, 'r'), nullptr, kqiPMO_NO_SYNCPOINT, NULL_HQC, &opts);
  EXPECT_EQ(fits.compCode, 0) << fits.reason;
  EXPECT_EQ(opts.UnknownDestCount, 1) << "a destination beyond this queue manager";
  KJMD md = kjmtest::DefaultDescriptor();
  // With a flag set the allowance is 500 in place of 428, not on top of it: 501 + 500 = 1001 is
  // refused, 500 + 500 = 1000 just fits.
  md.MsgFlags = kqiMF_IN_GROUP;
  EXPECT_EQ(Put(out_, std::string(501, 'r'), &md).reason, 2030) << "with message flags, 500 more";
  md = kjmtest::DefaultDescriptor();
  md.MsgFlags = kqiMF_IN_GROUP;
  EXPECT_EQ(Put(out_, std::string(500, 'r'), &md).compCode, 0);
  // 572 + 428 = 1000 still fits the queue's 1000 but not 999, so the reason changes to 2031.
  c_->MaxMsgLength = 999;
  EXPECT_EQ(Put(out_, std::string(572, 'r')).reason, 2031) << "and against the queue manager's maximum";
}

TEST_F(PutMessage, TransmissionOnlyReportOptionsNeedATransmissionPath) {
  KJMD md = kjmtest::DefaultDescriptor();
  md.Report = 0x4000;
  EXPECT_EQ(Put(out_, "r", &md).reason, 2061);
  // Only this flag differs between the two puts, so the path alone turns the refusal into a
  // warning.
  kqiHandleAddress(out_)->Transmission = 1;
  md = kjmtest::DefaultDescriptor();
  md.Report = 0x4000;
  const Outcome put = Put(out_, "r", &md);
  EXPECT_EQ(put.compCode, 1);
  EXPECT_EQ(put.reason, 2104) << "stored, with the unknown-report warning";
}

TEST_F(PutMessage, AReplyToRemoteDefinitionIsResolvedOnceAndTheCacheGoesWithAFailedPut) {
  QHandle *remote = NewObject("REPLY.REMOTE", apiOT_REMOTE_QUEUE);
  ASSERT_NE(remote, nullptr);
  kqaSetCharField(remote->Attributes.Remote.RemoteQueueName, 48, "THEIR.REPLY");
  kqaSetCharField(remote->Attributes.Remote.RemoteQMgrName, 48, "QM2");
  // Needed before each put, because a put replaces both reply-to names with the resolved ones; the
  // same descriptor used again would ask for THEIR.REPLY and not for the cached pair.
  auto reply_to = [](KJMD &md) {
    md = kjmtest::DefaultDescriptor();
    std::memcpy(md.ReplyToQ, Padded("REPLY.REMOTE").data(), 48);
  };
  KJMD md;
  reply_to(md);
  ASSERT_EQ(Put(out_, "1", &md).compCode, 0);
  EXPECT_EQ(std::string(md.ReplyToQ, 48), Padded("THEIR.REPLY"));
  EXPECT_EQ(std::string(md.ReplyToQMgr, 48), Padded("QM2"));
  const size_t lookups = Persistence().Count("apiEnquireObject");
  EXPECT_GE(lookups, 1u);
  reply_to(md);
  ASSERT_EQ(Put(out_, "2", &md).compCode, 0);
  EXPECT_EQ(std::string(md.ReplyToQ, 48), Padded("THEIR.REPLY"));
  EXPECT_EQ(Persistence().Count("apiEnquireObject"), lookups) << "the same pair again: no lookup";

  // A maximum depth of 0 refuses the put whatever the queue holds. The failure has nothing to do
  // with the reply-to names and still empties the cache, so put 4 has to look them up again.
  q_->Attributes.Local.MaxDepth = 0;
  reply_to(md);
  EXPECT_EQ(Put(out_, "3", &md).reason, 2053);
  const ObjectHandle *h = kqiHandleAddress(out_);
  EXPECT_EQ(std::string(h->ReplyToCache[0], 48), std::string(48, '\0')) << "a failed put clears the cache";
  q_->Attributes.Local.MaxDepth = 5000;
  reply_to(md);
  ASSERT_EQ(Put(out_, "4", &md).compCode, 0);
  EXPECT_GT(Persistence().Count("apiEnquireObject"), lookups);

  reply_to(md);
  std::memcpy(md.ReplyToQ, Padded("NOT.DEFINED").data(), 48);
  ASSERT_EQ(Put(out_, "5", &md).compCode, 0);
  EXPECT_EQ(std::string(md.ReplyToQ, 48), Padded("NOT.DEFINED"));
  EXPECT_EQ(std::string(md.ReplyToQMgr, 48), Padded(kjmtest::kQueueManager)) << "no definition: this queue manager";
}

TEST_F(PutMessage, GroupAndReportDescriptorsAreCheckedAsGiven) {
  KJMD md = kjmtest::DefaultDescriptor();
  md.MsgFlags = kqiMF_IN_GROUP;
  // The number alone does not decide: it is refused with 2250 for a message merely in a group and
  // taken for the last one.
  md.MsgSeqNumber = 999999999;
  EXPECT_EQ(Put(out_, "g", &md).reason, 2250);
  md = kjmtest::DefaultDescriptor();
  md.MsgFlags = kqiMF_LAST_IN_GROUP;
  md.MsgSeqNumber = 999999999;
  EXPECT_EQ(Put(out_, "g", &md).compCode, 0) << "the last of a group may have that number";
  EXPECT_EQ(md.MsgFlags, kqiMF_LAST_IN_GROUP | kqiMF_IN_GROUP);
  md = kjmtest::DefaultDescriptor();
  md.MsgType = KJMT_REPORT;
  md.MsgFlags = kqiMF_SEGMENT;
  // An original length of 0 is refused in a report on a segment, but accepted below when the
  // last-segment flag is added.
  md.OriginalLength = 0;
  EXPECT_EQ(Put(out_, "r", &md).reason, 2252);
  md = kjmtest::DefaultDescriptor();
  md.MsgType = KJMT_REPORT;
  md.MsgFlags = kqiMF_SEGMENT | kqiMF_LAST_SEGMENT;
  md.OriginalLength = 0;
  EXPECT_EQ(Put(out_, "r", &md).compCode, 0);
  md = kjmtest::DefaultDescriptor();
  md.MsgSeqNumber = 7;
  md.Offset = 9;
  std::memset(md.GroupId, 'g', 24);
  ASSERT_EQ(Put(out_, "plain", &md).compCode, 0);
  EXPECT_EQ(kqiIsNoIdentifier(md.GroupId), 1) << "neither grouped nor segmented: no group, number 1, offset 0";
  EXPECT_EQ(md.MsgSeqNumber, 1);
  EXPECT_EQ(md.Offset, 0);
}

TEST_F(PutMessage, OnlyAPutOntoAnEmptyQueueStartsTheServiceInterval) {
  KernelLiveQueue *lq = kqiLiveQueue(q_);
  EXPECT_EQ(lq->ServiceIntervalTime[0], 0xFFFFFFFFu);
  ASSERT_EQ(Put(out_, "first").compCode, 0);
  // Copied, since lq points at the live queue, whose words a later put could change.
  const uint32_t started[2] = {lq->ServiceIntervalTime[0], lq->ServiceIntervalTime[1]};
  EXPECT_NE(started[0], 0xFFFFFFFFu);
  // Waits 5 ms so that an interval wrongly started again by the second put would show a different
  // time.
  usleep(5000);
  ASSERT_EQ(Put(out_, "second").compCode, 0);
  EXPECT_EQ(lq->ServiceIntervalTime[0], started[0]);
  EXPECT_EQ(lq->ServiceIntervalTime[1], started[1]) << "the queue held a message already";
}

TEST_F(PutMessage, ADeletedOrDamagedQueueRefusesThePutAndTheQueueIsReleased) {
  // The queue is marked only after out_ was opened, so it is the put and not the open that has to
  // notice.
  kqiLiveQueue(q_)->Deleted = 1;
  EXPECT_EQ(Put(out_, "d").reason, 2052);
  kqiLiveQueue(q_)->Deleted = 0;
  q_->Flags |= aocF_DAMAGED;
  EXPECT_EQ(Put(out_, "d").reason, 2101);
  q_->Flags &= ~aocF_DAMAGED;
  EXPECT_EQ(Put(out_, "ok").compCode, 0) << "the queue was given back each time";
}

}  // namespace
