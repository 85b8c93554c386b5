// The distribution-list put: how many destinations one shared message may carry, destinations
// that cannot be put or cannot share, group identifiers per destination, and the confirm-on-arrival
// reports of a list put under a unit of work.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../objects_fixture.h"
#include "fakes/message_store_fakes.h"
#include "lqm/kernel/distribution_list_put.h"
#include "lqm/kernel/put_message_records.h"

namespace {

using kjmtest::Descriptor;
using kjmtest::kOutput;
using kjmtest::Outcome;
using kjmtest::Store;

TEST(ListSplit, TheDestinationsOneMessageMayCarryFollowTheRoomBesideTheDataOrTheCostOfSegments) {
  struct Row {
    const char *name;
    int32_t maxLength, dataLength, destinations;
    uint32_t fields;
    int32_t msgFlags;
    int32_t perMessage, segment;
  } rows[] = {
      {"(1000 - 10 - 720) / 96: two beside ten bytes", 1000, 10, 3, 0, 0, 2, 0},
      {"records of a message identifier: (1000 - 10 - 720) / 120", 1000, 10, 3, kqiPMR_MSG_ID, 0, 2, 0},
      {"all that fit travel together", 4096, 100, 34, 0, 0, 34, 0},
      {"one more than fits", 4096, 100, 35, 0, 0, 34, 0},
      {"data larger than a message, not segmentable: one each", 10000, 20000, 50, 0, 0, 1, 0},
      {"segmentable: the end of the largest segments is cheaper", 10000, 20000, 50, 0, kqiMF_SEGMENTATION_ALLOWED, 25,
       1},
      {"the cost narrows the range to eleven messages of four segments", 10000, 20000, 500, 0,
       kqiMF_SEGMENTATION_ALLOWED, 46, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    KJMD md = kjmtest::DefaultDescriptor();
    md.MsgFlags = row.msgFlags;
    const std::string data(static_cast<size_t>(row.dataLength), 'd');
    int32_t count = row.destinations, segment = -1;
    EXPECT_EQ(kqiCalcMsgSplitForList(row.maxLength, &md, row.fields, &count, &segment, data.data(), row.dataLength),
              0u);
    EXPECT_EQ(count, row.perMessage);
    EXPECT_EQ(segment, row.segment);
  }
}

class ListPut : public kjmtest::MessageObjectsTest {
 protected:
  void SetUp() override {
    MessageObjectsTest::SetUp();
    if (HasFatalFailure()) return;
  }
  QHandle *Local(const std::string &name, int32_t usage = 0) {
    QHandle *qh = DefineLocal(name, usage);
    if (qh != nullptr) {
      qh->Attributes.Local.MaxDepth = 100;
      qh->Attributes.Local.MaxMessageLength = 4 * 1024 * 1024;
      qh->Attributes.Local.Q.DefaultPersistence = 0;
    }
    return qh;
  }
  // Opens the list of the names for output: the first destination's handle.
  HQC OpenList(const std::vector<std::string> &names) {
    records_.assign(names.size(), KJOR{});
    responses_.assign(names.size(), KJRR{});
    for (size_t i = 0; i < names.size(); ++i) {
      kqaSetCharField(records_[i].ObjectName, 48, names[i].c_str());
      std::memset(records_[i].ObjectQMgrName, ' ', 48);
    }
    KJOD od = Descriptor("");
    od.RecsPresent = static_cast<int32_t>(names.size());
    HQC h = NULL_HQC;
    int32_t count = 0;
    Open(&od, kOutput, &h, nullptr, &count, records_.data(), responses_.data());
    return h;
  }
  Outcome PutList(HQC h, const std::string &data, KJMD *md, uint32_t options = kqiPMO_NO_SYNCPOINT,
                  std::vector<uint8_t> *records = nullptr, uint32_t fields = 0) {
    MessageHeader header{};
    header.MsgDesc = *md;
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 2;
    opts.Options = options;
    opts.PutMsgRecFields = fields;
    opts.RecsPresent = static_cast<int32_t>(responses_.size());
    zsqKernelHandle c, o;
    std::memcpy(&c, &hconn_, sizeof c);
    std::memcpy(&o, &h, sizeof o);
    Outcome out;
    kpiKJPUT(&context_, c, connection_->Options, o, &header, &opts, static_cast<int32_t>(data.size()),
             const_cast<char *>(data.data()), &out.compCode, &out.reason, records != nullptr ? records->data() : nullptr,
             responses_.data());
    *md = header.MsgDesc;
    return out;
  }
  std::string Responses() const {
    std::string out;
    for (const KJRR &r : responses_) out += (out.empty() ? "" : " ") + std::to_string(r.CompCode) + "/" + std::to_string(r.Reason);
    return out;
  }
  std::vector<KJOR> records_;
  std::vector<KJRR> responses_;
};

TEST_F(ListPut, ADestinationPutInhibitedSinceTheOpenFailsAloneWithItsErrorEvent) {
  QHandle *a = Local("A.Q"), *b = Local("B.Q");
  const HQC list = OpenList({"A.Q", "B.Q"});
  ASSERT_FALSE(xstIsNullHQC(list));
  b->Attributes.Queue.PutInhibited = 1;
  kjmtest::Hooks().events.clear();
  KJMD md = kjmtest::DefaultDescriptor();
  EXPECT_EQ(PutList(list, "one of two", &md), (Outcome{1, 2136}));
  EXPECT_EQ(Responses(), "0/0 2/2051");
  EXPECT_EQ(Store().Visible(a), 1u);
  EXPECT_EQ(Store().Visible(b), 0u);
  ASSERT_EQ(kjmtest::Hooks().events.size(), 1u);
  EXPECT_EQ(kjmtest::Hooks().events[0].Reason, 2051);
  EXPECT_EQ(kjmtest::Trimmed(kjmtest::Hooks().events[0].ObjectName), "B.Q");
  EXPECT_EQ(connection_->PendingEvent.Reason, 0) << "no path event is left for a later verb";
}

TEST_F(ListPut, DestinationsOnOneTransmissionQueueShareAMessageOnlyWhenTheirDefaultsAgree) {
  QHandle *xmitq = Local("TO.QM2", 1);
  xmitq->Attributes.Local.DistListCapable = 1;
  QHandle *r1 = DefineRemote("R1", "T1", "QM2", "TO.QM2"), *r2 = DefineRemote("R2", "T2", "QM2", "TO.QM2");
  r1->Attributes.Queue.DefaultPriority = 1;
  r2->Attributes.Queue.DefaultPriority = 2;
  const HQC list = OpenList({"R1", "R2"});
  ASSERT_FALSE(xstIsNullHQC(list));
  KJMD md = kjmtest::DefaultDescriptor();  // priority -1: each destination's default
  ASSERT_EQ(PutList(list, "by default", &md), (Outcome{0, 0}));
  EXPECT_EQ(Store().Visible(xmitq), 2u) << "two priorities, two messages";
  md = kjmtest::DefaultDescriptor();
  md.Priority = 5;
  ASSERT_EQ(PutList(list, "given", &md), (Outcome{0, 0}));
  EXPECT_EQ(Store().Visible(xmitq), 3u) << "one priority given: one message for both";
}

TEST_F(ListPut, AGroupMessageWithoutLogicalOrderNeedsAGroupIdentifierPerDestination) {
  QHandle *a = Local("A.Q"), *b = Local("B.Q");
  const HQC list = OpenList({"A.Q", "B.Q"});
  KJMD md = kjmtest::DefaultDescriptor();
  md.MsgFlags = kqiMF_IN_GROUP;
  std::memcpy(md.GroupId, "ONE GROUP FOR BOTH      ", 24);
  EXPECT_EQ(PutList(list, "grouped", &md), (Outcome{2, 2258})) << "one group identifier cannot start two groups";
  EXPECT_EQ(Store().Held(a) + Store().Held(b), 0u);
  // Records with group identifiers: each destination its own, made where the record has none.
  std::vector<uint8_t> records(2 * 24, 0);
  std::memcpy(records.data(), "GIVEN GROUP             ", 24);
  md = kjmtest::DefaultDescriptor();
  md.MsgFlags = kqiMF_IN_GROUP;
  ASSERT_EQ(PutList(list, "grouped", &md, kqiPMO_NO_SYNCPOINT, &records, kqiPMR_GROUP_ID), (Outcome{0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(records.data()), 11), "GIVEN GROUP");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(records.data()) + 24, 4), "AKJ ");
}

TEST_F(ListPut, ConfirmOnArrivalReportsOfAListUnderAUnitOfWorkGoTogetherAsAReportList) {
  Local("A.Q");
  Local("B.Q");
  QHandle *reply = Local("REPLY.Q");
  const HQC list = OpenList({"A.Q", "B.Q"});
  std::vector<uint8_t> records(2 * 24, 0);
  KJMD md = kjmtest::DefaultDescriptor();
  md.Report = 0x100;
  kqaSetCharField(md.ReplyToQ, 48, "REPLY.Q");
  ASSERT_EQ(PutList(list, "arriving", &md, kqiPMO_SYNCPOINT, &records, kqiPMR_MSG_ID), (Outcome{0, 0}));
  Store().Commit(&context_);
  EXPECT_EQ(Store().Visible(reply), 2u) << "a report for each destination";
  // Each report correlates with the identifier its destination's message got.
  HQC in = NULL_HQC;
  ASSERT_EQ(Open("REPLY.Q", kjmtest::kInputShared, &in), (Outcome{0, 0}));
  std::vector<std::string> correlated;
  for (int i = 0; i < 2; ++i) {
    KJMD got{};
    ASSERT_EQ(GetOn(in, nullptr, &got), (Outcome{0, 0}));
    EXPECT_EQ(got.Feedback, 259);
    correlated.emplace_back(reinterpret_cast<char *>(got.CorrelId), 24);
  }
  EXPECT_EQ(correlated[0], std::string(reinterpret_cast<char *>(records.data()), 24));
  EXPECT_EQ(correlated[1], std::string(reinterpret_cast<char *>(records.data()) + 24, 24));
  EXPECT_EQ(Close(&in), (Outcome{0, 0}));
}

}  // namespace

namespace {

TEST_F(ListPut, OnlyAsManyRecordsAsThePutOptionsCountAreReadOrWritten) {
  QHandle *a = Local("A.Q"), *b = Local("B.Q"), *c = Local("C.Q");
  const HQC list = OpenList({"A.Q", "B.Q", "C.Q"});
  ASSERT_FALSE(xstIsNullHQC(list));
  // Arrays of exactly one record each (the sanitizer build sees a touch beyond them), for three
  // destinations.
  auto ids = std::make_unique<uint8_t[]>(24);
  std::memset(ids.get(), 0, 24);
  auto responses = std::make_unique<KJRR[]>(1);
  responses[0] = KJRR{-1, -1};
  MessageHeader header{};
  header.MsgDesc = kjmtest::DefaultDescriptor();
  KernelPutOptions opts{};
  std::memcpy(opts.StrucId, "PMO ", 4);
  opts.Version = 2;
  opts.Options = kqiPMO_NO_SYNCPOINT;
  opts.PutMsgRecFields = kqiPMR_MSG_ID;
  opts.RecsPresent = 1;
  zsqKernelHandle hc, ho;
  std::memcpy(&hc, &hconn_, sizeof hc);
  std::memcpy(&ho, &list, sizeof ho);
  std::string data = "counted";
  Outcome out;
  kpiKJPUT(&context_, hc, connection_->Options, ho, &header, &opts, static_cast<int32_t>(data.size()), data.data(),
           &out.compCode, &out.reason, ids.get(), responses.get());
  EXPECT_EQ(out, (Outcome{0, 0}));
  EXPECT_EQ(responses[0].CompCode * 10000 + responses[0].Reason, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ids.get()), 4), "AKJ ");
  EXPECT_EQ(Store().Visible(a) + Store().Visible(b) + Store().Visible(c), 3u) << "every destination is put";
}

}  // namespace
