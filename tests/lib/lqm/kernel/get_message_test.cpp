// Get through the kernel's get verb: open-option refusals, order, browse, matching, truncation,
// the saved context a pass-context put uses, waits in heartbeat slices on a clock the test
// drives, logical order through a group, expired messages, the temporary unit of work, and
// the wake-up of waiters on a damaged queue.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../message_fixture.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/waiter_tickles.h"

namespace {

using kjmtest::Got;
using kjmtest::MessageTest;
using kjmtest::Padded;
using kjmtest::Persistence;
using kjmtest::Session;
using kjmtest::Store;
using kjmtest::TestClock;

constexpr int32_t kInput = 0x2, kBrowse = 0x8, kOutput = 0x10, kSaveContext = 0x80, kPassAll = 0x200;

class GetMessage : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    if (HasFatalFailure()) return;
    q_ = LocalQueue("GET.Q");
    ASSERT_NE(q_, nullptr);
    // One handle for input, browse and output, so that most tests can put, browse and get through
    // it without opening another.
    h_ = Open(q_, kInput | kBrowse | kOutput);
  }
  void PutText(const std::string &text, int32_t priority = 0, const char *correl = nullptr) {
    KJMD md = kjmtest::DefaultDescriptor();
    md.Priority = priority;
    // The identifier is a fixed 24 bytes, so a shorter text is padded to fill it.
    if (correl != nullptr) std::memcpy(md.CorrelId, Padded(correl, 24).data(), 24);
    ASSERT_EQ(Put(h_, text, &md).compCode, 0);
  }
  QHandle *q_ = nullptr;
  HQC h_ = NULL_HQC;
};

TEST_F(GetMessage, AHandleMustBeOpenForWhatTheGetDoes) {
  PutText("m");
  // A message is on the queue, so the refusals below come from how the handle was opened and not
  // from an empty queue.
  const HQC outputOnly = Open(q_, kOutput), browseOnly = Open(q_, kBrowse);
  EXPECT_EQ(Get(outputOnly).reason, 2037);
  EXPECT_EQ(Get(outputOnly, KJGMO_BROWSE_FIRST).reason, 2036) << "the browse refusal wins when both are missing";
  // A get under the cursor needs both input and browse: the handle without input gets 2037 and the
  // next one, without browse, gets 2036.
  EXPECT_EQ(Get(browseOnly, KJGMO_MSG_UNDER_CURSOR).reason, 2037);
  EXPECT_EQ(Get(Open(q_, kInput), KJGMO_MSG_UNDER_CURSOR).reason, 2036);
  EXPECT_EQ(Get(browseOnly, KJGMO_BROWSE_FIRST).compCode, 0);
  EXPECT_EQ(Store().Visible(q_), 1u);
}

TEST_F(GetMessage, MessagesComeInPriorityOrderBrowsesLeaveThemAndMatchingPicksOne) {
  PutText("low-1", 1);
  PutText("high", 7, "wanted");
  PutText("low-2", 1);
  // Priority 7 comes before both messages of priority 1, although it was put between them; those
  // two keep the order of their puts.
  EXPECT_EQ(Get(h_, KJGMO_BROWSE_FIRST).data, "high");
  EXPECT_EQ(Get(h_, KJGMO_BROWSE_NEXT).data, "low-1");
  EXPECT_EQ(Get(h_, KJGMO_BROWSE_NEXT).data, "low-2");
  EXPECT_EQ(Get(h_, KJGMO_BROWSE_NEXT).reason, 2033);
  EXPECT_EQ(Store().Visible(q_), 3u) << "browsing takes nothing";
  KJMD want = kjmtest::DefaultDescriptor();
  std::memcpy(want.CorrelId, Padded("wanted", 24).data(), 24);
  // Only the correlation identifier is matched, so the message identifier in the descriptor plays
  // no part.
  const Got got = Get(h_, KJGMO_NO_SYNCPOINT, 0, 8192, &want, kqiMO_CORREL_ID);
  EXPECT_EQ(got.data, "high");
  // Two messages are still on the queue, but neither has this identifier, so the get reports none
  // available.
  EXPECT_EQ(Get(h_, KJGMO_NO_SYNCPOINT, 0, 8192, &want, kqiMO_CORREL_ID).reason, 2033);
  KJMD none = kjmtest::DefaultDescriptor();
  EXPECT_EQ(Get(h_, KJGMO_NO_SYNCPOINT, 0, 8192, &none, kqiMO_MSG_ID | kqiMO_CORREL_ID).data, "low-1")
      << "identifiers of zero bytes match any message";
}

TEST_F(GetMessage, AShortBufferLeavesTheMessageUnlessTruncationIsAccepted) {
  PutText("0123456789");
  Got got = Get(h_, KJGMO_NO_SYNCPOINT, 0, 4);
  EXPECT_EQ(got.compCode, 1);
  EXPECT_EQ(got.reason, 2080);
  // The full length comes back, not the 4 bytes of the buffer, so a caller knows how large a
  // buffer to bring.
  EXPECT_EQ(got.length, 10);
  EXPECT_EQ(Store().Visible(q_), 1u);
  got = Get(h_, KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG, 0, 4);
  // Accepting truncation takes the message off the queue, so its last six bytes are gone for good.
  EXPECT_EQ(got.reason, 2079);
  EXPECT_EQ(got.data, "0123");
  EXPECT_EQ(Store().Visible(q_), 0u);
}

TEST_F(GetMessage, AGetThroughAHandleThatSavesContextLetsAPutPassIt) {
  Session other = NewSession();
  // A token of its own, so that the context of the other connection can be told from this one's.
  std::memset(other.connection->AccountingToken, 'o', 32);
  const HQC put = Open(other.connection, q_, kOutput);
  ASSERT_EQ(kjmtest::Put(&other.context, other.hconn, put, "from other").compCode, 0);
  const HQC saver = Open(q_, kInput | kSaveContext);
  const HQC passer = Open(q_, kOutput | kPassAll);
  // The context passed on is the one the last get through the saver left there; before such a get
  // there is nothing to pass.
  EXPECT_EQ(Put(passer, "too early", nullptr, kqiPMO_PASS_ALL, saver).reason, 2098) << "nothing got yet";
  const Got got = Get(saver);
  ASSERT_EQ(got.compCode, 0);
  KJMD md = kjmtest::DefaultDescriptor();
  ASSERT_EQ(Put(passer, "passed on", &md, kqiPMO_PASS_ALL, saver).compCode, 0);
  // The put writes the context it used back into md, which is compared with what the get returned.
  EXPECT_EQ(std::memcmp(md.AccountingToken, got.md.AccountingToken, 32), 0);
  EXPECT_EQ(std::string(md.PutDate, 8), std::string(got.md.PutDate, 8));
  EXPECT_EQ(std::string(md.PutTime, 8), std::string(got.md.PutTime, 8));
  EXPECT_EQ(Get(saver, KJGMO_BROWSE_FIRST).reason, 2036) << "not open for browse";
  EndSession(other);
}

TEST_F(GetMessage, AWaitOfZeroReturnsAtOnceWithoutSleeping) {
  TestClock::Install();
  const Got got = Get(h_, KJGMO_WAIT, 0);
  EXPECT_EQ(got.reason, 2033);
  EXPECT_TRUE(TestClock::Slices().empty());
  EXPECT_EQ(Waiters(q_), 0u) << "the waiter left the list";
  // Leaving the queue's list of waiters and giving up the waiter are separate things: the first
  // happens after each wait, the second does not.
  EXPECT_FALSE(xstIsNullHQC(c_->Waiter)) << "the connection keeps its waiter for later waits";
}

TEST_F(GetMessage, AWaitSleepsInHeartbeatSlicesAndTheLastSliceIsWhatIsLeft) {
  TestClock::Install();
  EXPECT_EQ(Get(h_, KJGMO_WAIT, 45000).reason, 2033);
  // A heartbeat is 30000 ms, so 45000 makes one full slice and one of the 15000 left.
  EXPECT_EQ(TestClock::Slices(), (std::vector<int32_t>{30000, 15000}));
  // The clock goes on adding to the list, so the first wait's slices are removed before the second
  // is measured.
  TestClock::Slices().clear();
  EXPECT_EQ(Get(h_, KJGMO_WAIT, 20000).reason, 2033);
  EXPECT_EQ(TestClock::Slices(), (std::vector<int32_t>{20000})) << "shorter than a heartbeat: one slice";
}

TEST_F(GetMessage, AnUnlimitedWaitWakesEveryHeartbeatUntilAMessageComes) {
  TestClock::Install();
  // The putter needs a connection of its own, since the fixture's is inside its get while the
  // callback runs.
  Session other = NewSession();
  const HQC put = Open(other.connection, q_, kOutput);
  TestClock::OnWait() = [&](size_t wait) {
    // At the third slice another connection puts; the queue is free while the getter sleeps.
    if (wait == 3) {
      EXPECT_EQ(kjmtest::Put(&other.context, other.hconn, put, "at last").compCode, 0);
    }
    // Slices count from 1. The first two end with no wake-up, and the third reports one because
    // the message has come.
    return wait == 3;
  };
  const Got got = Get(h_, KJGMO_WAIT, -1);
  EXPECT_EQ(got.compCode, 0) << got.reason;
  EXPECT_EQ(got.data, "at last");
  EXPECT_EQ(TestClock::Slices(), (std::vector<int32_t>{30000, 30000, 30000}));
  EndSession(other);
}

TEST_F(GetMessage, AConnectionExemptFromLivenessChecksWaitsInOneSlice) {
  TestClock::Install();
  // With no liveness checks to make between slices, the 45000 ms that took two slices above are
  // slept in one.
  c_->CallerValue |= kqiCALLER_NO_LIVENESS;
  EXPECT_EQ(Get(h_, KJGMO_WAIT, 45000).reason, 2033);
  EXPECT_EQ(TestClock::Slices(), (std::vector<int32_t>{45000}));
}

TEST_F(GetMessage, LogicalOrderReturnsAGroupInSequenceWhateverTheOrderItWasPutIn) {
  uint8_t group[24];
  std::memset(group, 'G', sizeof group);
  for (int32_t seq : {3, 1, 2}) {
    KJMD md = kjmtest::DefaultDescriptor();
    std::memcpy(md.GroupId, group, 24);
    md.MsgSeqNumber = seq;
    // Message 3 carries the last-in-group flag alone, which is enough to make it a member of the
    // group.
    md.MsgFlags = seq == 3 ? kqiMF_LAST_IN_GROUP : kqiMF_IN_GROUP;
    ASSERT_EQ(Put(h_, "member " + std::to_string(seq), &md).compCode, 0);
  }
  PutText("outside any group");
  std::vector<std::string> got;
  std::string status;
  for (int i = 0; i < 3; ++i) {
    const Got g = Get(h_, KJGMO_NO_SYNCPOINT | KJGMO_LOGICAL_ORDER);
    ASSERT_EQ(g.compCode, 0) << g.reason;
    got.push_back(g.data);
    status += g.gmo.GroupStatus;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"member 1", "member 2", "member 3"}));
  // One letter for each get: G inside the group and L for its last message.
  EXPECT_EQ(status, "GGL");
  const ObjectHandle *h = kqiHandleAddress(h_);
  EXPECT_EQ(h->Get.State, 0u) << "the group is complete";
  EXPECT_EQ(h->Get.NextSequence, 1);
  // With the group complete the handle is free to take a message of no group, which it passed over
  // until now.
  EXPECT_EQ(Get(h_, KJGMO_NO_SYNCPOINT | KJGMO_LOGICAL_ORDER).data, "outside any group");
}

TEST_F(GetMessage, AGetOutsideLogicalOrderInTheMiddleOfAGroupWarnsAndGoesOn) {
  uint8_t group[24];
  std::memset(group, 'H', sizeof group);
  for (int32_t seq : {1, 2}) {
    KJMD md = kjmtest::DefaultDescriptor();
    std::memcpy(md.GroupId, group, 24);
    md.MsgSeqNumber = seq;
    md.MsgFlags = seq == 2 ? kqiMF_LAST_IN_GROUP : kqiMF_IN_GROUP;
    ASSERT_EQ(Put(h_, "h" + std::to_string(seq), &md).compCode, 0);
  }
  // Leaves the group in progress on the handle, which is what the next get is checked against.
  ASSERT_EQ(Get(h_, KJGMO_NO_SYNCPOINT | KJGMO_LOGICAL_ORDER).data, "h1");
  const Got g = Get(h_, KJGMO_NO_SYNCPOINT);
  // A warning and not a refusal: the message is still returned and taken off the queue.
  EXPECT_EQ(g.compCode, 1);
  EXPECT_EQ(g.reason, 2241) << "incomplete group";
  EXPECT_EQ(g.data, "h2");
}

TEST_F(GetMessage, AnExpiredMessageIsSkippedItsReportSentAndTheNextReturnedInTheSameCall) {
  KJMD md = kjmtest::DefaultDescriptor();
  md.Expiry = 1;
  md.Report = 0x200000;
  ASSERT_EQ(Put(h_, "stale", &md).compCode, 0);
  // A fresh descriptor, so that neither the report option nor anything the first put wrote into md
  // carries over to the second message.
  md = kjmtest::DefaultDescriptor();
  md.Expiry = 1;
  ASSERT_EQ(Put(h_, "stale, no report", &md).compCode, 0);
  PutText("fresh");
  // 150 ms, to outlast the expiry of 1 given to both stale messages.
  usleep(150000);
  const Got got = Get(h_);
  EXPECT_EQ(got.compCode, 0) << got.reason;
  EXPECT_EQ(got.data, "fresh");
  // Both expired messages are gone from the store as well, not merely passed over.
  EXPECT_EQ(Store().Held(q_), 0u);
}

TEST_F(GetMessage, ACompleteMessageOutsideSyncpointIsTakenUnderATemporaryUnitOfWork) {
  PutText("whole");
  // Makes the fake store insist on a unit of work for a get, whatever the caller asked for.
  Store().unitNeeded = true;
  EXPECT_EQ(Get(h_).reason, 2195) << "only a get of a complete message starts a unit of its own";
  ExpectFfst("KN068002");
  const uint32_t options = c_->Options;
  // The message is still there for this get, so the failed one before it took nothing.
  const Got got = Get(h_, KJGMO_NO_SYNCPOINT | KJGMO_COMPLETE_MSG);
  EXPECT_EQ(got.compCode, 0) << got.reason;
  EXPECT_EQ(got.data, "whole");
  EXPECT_EQ(Store().temporaryUnitGets, 1u);
  EXPECT_EQ(Persistence().Last("apiSyncPoint"), 4) << "the unit is committed";
  EXPECT_EQ(c_->Options, options) << "the connection's options are restored";
}

TEST_F(GetMessage, AQueueMarkedDamagedEndsEveryWaitOnIt) {
  using Tickle = ReturnCode (*)(DapContext *, HSHMEMB);
  // The kernel's own wake-up, not the tests' stand-in the catalogue's tests link.
  const auto real = reinterpret_cast<Tickle>(dlsym(RTLD_NEXT, "kpiTickleOnDamage"));
  ASSERT_NE(real, nullptr);
  TestClock::Install();
  TestClock::OnWait() = [&](size_t) {
    // The wake-up and the damage flag both fall under the object lock, so a getter that takes the
    // lock again sees the flag already set.
    EXPECT_EQ(apiLockQHandle(&context_, q_->Self, apiLOCK_OBJECT), 0u);
    EXPECT_EQ(real(&context_, q_->Self), 0u);
    q_->Flags |= aocF_DAMAGED;
    EXPECT_EQ(apiUnlockQHandle(&context_, q_->Self, apiLOCK_OBJECT), 0u);
    return true;
  };
  EXPECT_EQ(Get(h_, KJGMO_WAIT, -1).reason, 2101);
  // Cleared again, so that the fixture's tear-down meets an ordinary queue.
  q_->Flags &= ~aocF_DAMAGED;
}

TEST_F(GetMessage, AnInheritedCharacterSetInTheHeadersGotIsReplacedByTheOneInForce) {
  // A transmission header whose message is in this process's character set and starts with an
  // extension that inherits it.
  const int32_t own = kqiProcessCCSID();
  // Laid out as the transmission header, the extension and four bytes of body.
  std::string data(kqiXQH_LENGTH + kqiMDE_LENGTH + 4, '\0');
  auto put_int = [&](size_t at, int32_t v) { std::memcpy(&data[at], &v, 4); };
  std::memcpy(&data[0], "XQH ", 4);
  put_int(4, 1);
  put_int(kqiXQH_MSGDESC_OFFSET + 24, 546);
  // The descriptor inside the transmission header names the character set in force for what
  // follows it; the extension's -2 means inherit and has to become this value.
  put_int(kqiXQH_MSGDESC_OFFSET + 28, own);
  std::memcpy(&data[kqiXQH_MSGDESC_OFFSET + 32], "KJHMDE  ", 8);
  const size_t mde = kqiXQH_LENGTH;
  std::memcpy(&data[mde], "MDE ", 4);
  put_int(mde + 4, 2);
  put_int(mde + 8, kqiMDE_LENGTH);
  put_int(mde + 12, 546);
  put_int(mde + 16, -2);
  std::memcpy(&data[mde + 20], "KJSTR   ", 8);
  std::memcpy(&data[mde + kqiMDE_LENGTH], "body", 4);
  KJMD md = kjmtest::DefaultDescriptor();
  std::memcpy(md.Format, "KJXMIT  ", 8);
  ASSERT_EQ(Put(h_, data, &md).compCode, 0);
  const Got got = Get(h_);
  ASSERT_EQ(got.compCode, 0) << got.reason;
  int32_t ccsid = 0;
  std::memcpy(&ccsid, &got.data[mde + 16], 4);
  EXPECT_EQ(ccsid, own);
  // The value is replaced in place, so the body keeps its position and its bytes.
  EXPECT_EQ(got.data.substr(mde + kqiMDE_LENGTH), "body");
}

TEST_F(GetMessage, AChainOfHeadersWithLengthsTooShortForTheirFieldsEndsTheReplacement) {
  // Lengths of 0 and below in chained headers are the last header read, never read again.
  for (int32_t length : {0, -1, 20}) {
    SCOPED_TRACE(length);
    std::string data(64, '\0');
    std::memcpy(&data[0], "RFH ", 4);
    // The header's stated length is what leads to the next header. A length of 0 would lead back
    // to this same one without end, -1 to before it and 20 into the middle of its fields.
    std::memcpy(&data[8], &length, 4);
    KJMD md = kjmtest::DefaultDescriptor();
    std::memcpy(md.Format, "KJHRF   ", 8);
    // Such a header ends the walk quietly: the result is 0, not an error, so a get is not failed
    // by what a message contains.
    EXPECT_EQ(kqiReplaceInheritCCSID(&md, data.data(), static_cast<int32_t>(data.size())), 0u);
  }
}

}  // namespace
