// Message groups and segments through the store's put, get and browse: the
// logical order of a group put out of order, a whole group and a whole
// logical message available only once every part is there and free, the
// assembly of a complete message from segments put out of order, reports
// about a segment kept apart, the visibility of an uncommitted last message,
// the logical-message lock of a browse cursor, and the index emptied and
// rebuilt with the queue.
#include <cstring>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"
#include "../logged_transactions.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/store/message_groups.h"

namespace {

using kjmtest::Got;
using kjmtest::Id;
using kjmtest::LiveQueueTest;
using kjmtest::PutSpec;
using kjmtest::StoreFakes;

constexpr uint32_t kInGroup = KJMF_MSG_IN_GROUP, kLast = KJMF_LAST_MSG_IN_GROUP, kSegment = KJMF_SEGMENT,
                   kLastSegment = KJMF_LAST_SEGMENT;

class MessageGroups : public LiveQueueTest {
 protected:
  void SetUp() override {
    LiveQueueTest::SetUp();
    if (HasFatalFailure()) return;
    StoreFakes().realGroups = true;
    qh_ = NewLiveQueue("Q.GROUPS");
    ASSERT_NE(qh_, nullptr);
  }
  ReturnCode PutPart(const std::string &data, const std::string &group, int32_t seq, uint32_t flags,
                     int32_t offset = 0, int32_t feedback = 0, int32_t persistence = -1) {
    PutSpec p;
    p.data = data;
    p.groupId = Id(group);
    p.seqNumber = seq;
    p.offset = offset;
    p.msgFlags = static_cast<int32_t>(flags);
    // A complete persistent message is got only inside a unit of work: segments here are not persistent.
    p.persistence = persistence >= 0 ? persistence : (flags & kSegment) != 0 ? 0 : 1;
    MessageHeader mh = kjmtest::HeaderFor(p);
    if (feedback != 0) {
      mh.MsgDesc.MsgType = KJMT_REPORT;
      mh.MsgDesc.Feedback = feedback;
      mh.MsgDesc.OriginalLength = static_cast<int32_t>(data.size()) + 100;
    }
    const void *piece = p.data.data();
    const uint32_t length = static_cast<uint32_t>(p.data.size());
    kjmtest::ObjectLock lock(qh_);
    return aqmPutMessage(&context_, qh_, 0, &mh, sizeof mh, 1, &piece, &length, length);
  }
  HQC Cursor() {
    HQC cursor = NULL_HQC;
    kjmtest::ObjectLock lock(qh_);
    EXPECT_EQ(aqmBrowseCreate(&context_, qh_, &cursor), 0u);
    return cursor;
  }
  Got Browse(HQC cursor, uint32_t options) { return Get(qh_, options, 0, nullptr, 65536, cursor); }
  // A get of the group's message seq in logical order, as the kernel asks for it.
  Got GetLogical(const std::string &group, int32_t seq, uint32_t options = 0) {
    MessageHeader want{};
    std::memcpy(want.MsgDesc.GroupId, Id(group).data(), 24);
    want.MsgDesc.MsgSeqNumber = seq;
    return Get(qh_, KJGMO_LOGICAL_ORDER | options, KJMO_MATCH_GROUP_ID, &want);
  }
  uint32_t WholeGroup(const std::string &group, uint32_t inUnitOfWork = 0, const HSHMEMB *tran = nullptr) {
    StoreOpContext op = Op(qh_);
    uint32_t whole = 9;
    const HSHMEMB none = NULL_HSHMEMB;
    EXPECT_EQ(aqhChkAllMsgsAvailable(&op, &whole, reinterpret_cast<const uint8_t *>(Id(group).data()), nullptr,
                                     inUnitOfWork, tran != nullptr ? tran : &none),
              0u);
    return whole;
  }
  uint32_t WholeMessage(const std::string &group, int32_t seq, uint32_t reportType = aqhREPORT_ANY,
                        uint32_t *length = nullptr) {
    StoreOpContext op = Op(qh_);
    uint32_t whole = 9;
    const HSHMEMB none = NULL_HSHMEMB;
    EXPECT_EQ(aqhChkAllSegmentsAvailable(&op, &whole, reinterpret_cast<const uint8_t *>(Id(group).data()), seq,
                                         reportType, length, nullptr, 0, &none),
              0u);
    return whole;
  }
  // The Spc of the n-th oldest message of priority 5 (every put here is).
  Spc *Message(size_t n) {
    const std::vector<uint32_t> units = Chain(qh_, 5);
    return n < units.size() ? SpcAt(qh_, units[n]) : nullptr;
  }
  bool IndexEmpty() { return xstIsNullHQC(qh_->Store.GroupCell); }

  QHandle *qh_ = nullptr;
};

TEST_F(MessageGroups, LogicalOrderFollowsSequenceNumbersWhateverTheArrival) {
  ASSERT_EQ(PutPart("g2", "G", 2, kInGroup), 0u);
  ASSERT_EQ(PutPart("g3", "G", 3, kInGroup | kLast), 0u);
  ASSERT_EQ(PutPart("g1", "G", 1, kInGroup), 0u);
  HQC cursor = Cursor();
  std::vector<std::string> browsed;
  for (Got g = Browse(cursor, KJGMO_BROWSE_FIRST | KJGMO_LOGICAL_ORDER); g.rc == 0;
       g = Browse(cursor, KJGMO_BROWSE_NEXT | KJGMO_LOGICAL_ORDER))
    browsed.push_back(g.data);
  EXPECT_EQ(browsed, (std::vector<std::string>{"g1", "g2", "g3"}));
  // Destructive gets in logical order take the number asked for, not the oldest.
  for (int32_t seq : {1, 2, 3}) EXPECT_EQ(GetLogical("G", seq).data, "g" + std::to_string(seq));
  EXPECT_TRUE(IndexEmpty()) << "the last message out frees the group's cells";
}

TEST_F(MessageGroups, WholeGroupNeedsItsLastMessageAndEveryMessageFree) {
  ASSERT_EQ(PutPart("a1", "A", 1, kInGroup), 0u);
  ASSERT_EQ(PutPart("a2", "A", 2, kInGroup), 0u);
  EXPECT_EQ(WholeGroup("A"), 0u) << "no last message yet";
  EXPECT_EQ(Get(qh_, aqhGO_ALL_MSGS_AVAILABLE).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  ASSERT_EQ(PutPart("a4", "A", 4, kInGroup | kLast), 0u);
  EXPECT_EQ(WholeGroup("A"), 0u) << "message 3 is missing";
  ASSERT_EQ(PutPart("a3", "A", 3, kInGroup), 0u);
  EXPECT_EQ(WholeGroup("A"), 1u);
  // Message 2 held by another unit of work's get: the group is not whole until that get rolls back.
  Spc *second = Message(1);
  ASSERT_NE(second, nullptr);
  second->Flags |= aqsSPC_GOT_UNCOMMITTED;
  EXPECT_EQ(WholeGroup("A"), 0u);
  EXPECT_EQ(Get(qh_, aqhGO_ALL_MSGS_AVAILABLE).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  second->Flags &= ~aqsSPC_GOT_UNCOMMITTED;
  EXPECT_EQ(WholeGroup("A"), 1u);
  EXPECT_EQ(Get(qh_, aqhGO_ALL_MSGS_AVAILABLE).data, "a1");
  EXPECT_EQ(WholeGroup("A"), 0u) << "message 1 has gone";
  EXPECT_EQ(WholeGroup("NONE"), 0u) << "no such group";
}

TEST_F(MessageGroups, UncommittedLastMessageMakesTheGroupWholeForItsUnitOfWorkOnly) {
  ASSERT_EQ(PutPart("u1", "U", 1, kInGroup), 0u);
  ASSERT_EQ(PutPart("u2", "U", 2, kInGroup | kLast), 0u);
  // Record the last message again as a put inside a unit of work (the store joins none in this build).
  StoreOpContext op = Op(qh_);
  Spc *last = Message(1);
  ASSERT_NE(last, nullptr);
  adtQMSGD *d = nullptr;
  ASSERT_EQ(aqhLoadMsgDetails(&op, last, &d, nullptr), 0u);
  ASSERT_EQ(aqhDeleteGroupCell(&op, d), 0u);
  const HSHMEMB mine = qh_->Self;  // any valid block stands for a transaction here
  HSHMEMB other = mine;
  other.Offset += 64;
  op.Thread->InUnitOfWork = 1;
  op.Thread->TranBlock = mine;
  ASSERT_EQ(aqhAddGroupCell(&op, d), 0u);
  op.Thread->InUnitOfWork = 0;
  op.Thread->TranBlock = NULL_HSHMEMB;
  EXPECT_EQ(WholeGroup("U", 1, &mine), 1u) << "its own unit of work";
  EXPECT_EQ(WholeGroup("U", 1, &other), 0u) << "another unit of work";
  EXPECT_EQ(WholeGroup("U"), 0u) << "outside any";
  ASSERT_EQ(aqhCommitGroupCell(&op, last), 0u);
  EXPECT_EQ(WholeGroup("U"), 1u) << "everyone after commit";
  EXPECT_EQ(WholeGroup("U", 1, &other), 1u);
}

TEST_F(MessageGroups, SegmentsOutOfOrderAreAssembledOnceEverySegmentIsThere) {
  // A segmented message in no group: a group of one from its first segment on.
  ASSERT_EQ(PutPart("cccc", "S", 1, kSegment | kLastSegment, 8), 0u);
  EXPECT_EQ(WholeMessage("S", 1), 0u) << "offset 0 missing";
  ASSERT_EQ(PutPart("aaaa", "S", 1, kSegment, 0), 0u);
  EXPECT_EQ(WholeMessage("S", 1), 0u) << "the middle segment is missing";
  EXPECT_EQ(Get(qh_, KJGMO_COMPLETE_MSG).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  ASSERT_EQ(PutPart("bbbb", "S", 1, kSegment, 4), 0u);
  uint32_t length = 0;
  EXPECT_EQ(WholeMessage("S", 1, aqhREPORT_ANY, &length), 1u);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(WholeGroup("S"), 1u) << "the group of one is whole with its logical message";
  Got g = Get(qh_, KJGMO_COMPLETE_MSG);
  ASSERT_EQ(g.rc, 0u);
  EXPECT_EQ(g.data, "aaaabbbbcccc") << "in Offset order";
  EXPECT_TRUE(IndexEmpty());
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE)) << "every segment taken";
}

TEST_F(MessageGroups, AReportAboutASegmentIsKeptApartByItsReportType) {
  ASSERT_EQ(PutPart("seg0", "R", 1, kSegment, 0), 0u);
  ASSERT_EQ(PutPart("rep", "R", 1, kSegment, 0, 259), 0u);  // a report about segment 0
  ASSERT_EQ(PutPart("seg1", "R", 1, kSegment | kLastSegment, 4), 0u);
  uint32_t length = 0;
  EXPECT_EQ(WholeMessage("R", 1, 0, &length), 1u) << "the data segments alone";
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(WholeMessage("R", 1, 3), 0u) << "the reports do not make a whole message";
  EXPECT_EQ(WholeMessage("R", 1), 1u) << "any type: the report does not get in the way";
  Got g = Get(qh_, KJGMO_COMPLETE_MSG);
  ASSERT_EQ(g.rc, 0u);
  EXPECT_EQ(g.data, "seg0seg1");
  Got report = Get(qh_);
  EXPECT_EQ(report.data, "rep") << "the report stays, its cell with it";
  EXPECT_TRUE(IndexEmpty());
}

TEST_F(MessageGroups, ALogicalLockHidesTheMessageFromAllButItsCursor) {
  ASSERT_EQ(PutPart("x0", "L", 1, kSegment, 0), 0u);
  ASSERT_EQ(PutPart("x1", "L", 1, kSegment | kLastSegment, 2), 0u);
  ASSERT_EQ(Put(qh_, "plain"), 0u);
  HQC mine = Cursor(), other = Cursor();
  EXPECT_EQ(Browse(mine, KJGMO_BROWSE_FIRST | KJGMO_LOCK | KJGMO_COMPLETE_MSG).data, "x0x1");
  EXPECT_EQ(Browse(other, KJGMO_BROWSE_FIRST | KJGMO_COMPLETE_MSG).data, "plain") << "locked for the others";
  EXPECT_EQ(Get(qh_, KJGMO_COMPLETE_MSG).data, "plain");
  EXPECT_EQ(Get(qh_, KJGMO_COMPLETE_MSG).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  Got g = Get(qh_, KJGMO_COMPLETE_MSG | KJGMO_MSG_UNDER_CURSOR, 0, nullptr, 65536, mine);
  ASSERT_EQ(g.rc, 0u);
  EXPECT_EQ(g.data, "x0x1") << "the lock's cursor gets it";
}

TEST_F(MessageGroups, LockingTwiceOrAMissingLogicalMessageIsAnInternalFailure) {
  ASSERT_EQ(PutPart("k0", "K", 1, kSegment | kLastSegment, 0), 0u);
  StoreOpContext op = Op(qh_);
  const std::string id = Id("K");
  const auto *group = reinterpret_cast<const uint8_t *>(id.data());
  uint32_t locked = 9, owner[2] = {9, 9};
  struct Step {
    uint32_t action;
    int32_t seq;
    ReturnCode rc;
    uint32_t locked;
  };
  const Step steps[] = {
      {aqhLML_QUERY, 1, 0, 0},
      {aqhLML_LOCK, 1, 0, 1},
      {aqhLML_QUERY, 1, 0, 1},
      {aqhLML_LOCK, 1, lrcE_UNEXPECTED_ERROR, 1},  // already locked
      {aqhLML_UNLOCK, 1, 0, 0},
      {aqhLML_UNLOCK, 1, lrcE_UNEXPECTED_ERROR, 0},  // not locked
      {aqhLML_QUERY, 2, lrcE_UNEXPECTED_ERROR, 0},   // no such logical message
      {7, 1, lrcE_UNEXPECTED_ERROR, 0},              // no such action
  };
  for (const char *probe : {"AQ106000", "AQ106001", "AQ106002", "AQ106003"}) ExpectFfst(probe);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.action * 10 + static_cast<uint32_t>(s.seq));
    EXPECT_EQ(aqhLogicalMsgLock(&op, group, s.seq, 0x11, 0x22, s.action, &locked, owner), s.rc);
    uint32_t now = 9;
    aqhLogicalMsgLock(&op, group, 1, 0, 0, aqhLML_QUERY, &now, owner);
    EXPECT_EQ(now, s.locked);
    if (s.action == aqhLML_LOCK && s.rc == 0) {
      EXPECT_EQ(owner[1], 0x22u);
    }
  }
}

TEST_F(MessageGroups, TheIndexGoesWithTheQueuesMemoryAndIsRebuiltByItsLoad) {
  ASSERT_EQ(PutPart("b1", "B", 1, kInGroup), 0u);
  ASSERT_EQ(PutPart("b2", "B", 2, kInGroup | kLast), 0u);
  ASSERT_EQ(PutPart("s0", "C", 1, kSegment, 0, 0, 1), 0u);
  EXPECT_EQ(WholeGroup("B"), 1u);
  Restart(qh_);
  EXPECT_EQ(WholeGroup("B"), 1u) << "rebuilt from the file";
  EXPECT_EQ(WholeMessage("C", 1), 0u);
  ASSERT_EQ(PutPart("s1", "C", 1, kSegment | kLastSegment, 2, 0, 1), 0u);
  EXPECT_EQ(WholeMessage("C", 1), 1u) << "the segment from the file and the new one make it whole";
  EXPECT_EQ(Drain(qh_), (std::vector<std::string>{"b1", "b2", "s0", "s1"}));
  EXPECT_TRUE(IndexEmpty());
}

// Over a running log and transaction manager: the last message of a group put inside a unit of work.
using GroupsInUnitsOfWork = kjmtest::WithLoggedTransactions<MessageGroups>;

TEST_F(GroupsInUnitsOfWork, ALastMessagePutInAUnitOfWorkCompletesTheGroupForItAloneUntilCommit) {
  ASSERT_EQ(PutPart("w1", "W", 1, kInGroup), 0u);
  ASSERT_EQ(apiSyncPointCheck(&context_), 0u);
  PutSpec p;
  p.data = "w2";
  p.groupId = Id("W");
  p.seqNumber = 2;
  p.msgFlags = static_cast<int32_t>(kInGroup | kLast);
  p.options = KJPMO_SYNCPOINT;
  ASSERT_EQ(Put(qh_, p), 0u);
  const HSHMEMB tran = Anchor()->Store.TranBlock;
  ASSERT_NE(tran.Set.Valid, 0u) << "the put joined the connection's unit of work";
  EXPECT_EQ(WholeGroup("W"), 0u) << "outside the unit of work";
  HSHMEMB other = tran;
  other.Offset += 64;
  EXPECT_EQ(WholeGroup("W", 1, &other), 0u) << "in another";
  // Its own unit of work sees its uncommitted put of message 2 only through its soft log, so the group's
  // last-message state is what is checked here.
  ASSERT_EQ(apiSyncPoint(&context_, nullptr, 0x7FFFFFFF, 0, 4), 0u);
  EXPECT_EQ(WholeGroup("W"), 1u) << "everyone's after commit";
  EXPECT_EQ(Get(qh_, aqhGO_ALL_MSGS_AVAILABLE).data, "w1");
}

}  // namespace
