// The in-memory get and browse through the store's get entry: the order
// messages come in, match options and their hashes, expiry on the test's
// clock, truncation, browse cursors and their locks, and what is refused.
#include <cstring>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"

namespace {

using kjmtest::Got;
using kjmtest::Id;
using kjmtest::LiveQueueTest;
using kjmtest::PutSpec;
using kjmtest::StoreFakes;
using kjmtest::TestClock;

// Every test has one queue of its own and drives it through the same Get, with or without a browse
// cursor. Browse is merely a Get with a cursor and a large buffer, so a browse and a destructive
// get can be compared on the same messages.
class InMemoryGet : public LiveQueueTest {
 protected:
  void SetUp() override {
    LiveQueueTest::SetUp();
    if (HasFatalFailure()) return;
    qh_ = NewLiveQueue("Q.GET");
    ASSERT_NE(qh_, nullptr);
  }
  ReturnCode PutId(const std::string &data, const std::string &msgId, int32_t priority = 5,
                   const std::string &correlId = Id("")) {
    // Both identifiers are set, so a test that matches on one of them knows what the other holds.
    PutSpec p;
    p.data = data;
    p.msgId = msgId;
    p.correlId = correlId;
    p.priority = priority;
    return Put(qh_, p);
  }
  HQC Cursor() {
    HQC cursor = NULL_HQC;
    // The cursor is created under the queue's object lock, which is released when this helper
    // returns, before any browse starts.
    kjmtest::ObjectLock lock(qh_);
    EXPECT_EQ(aqmBrowseCreate(&context_, qh_, &cursor), 0u);
    return cursor;
  }
  Got Browse(HQC cursor, uint32_t options, uint32_t match = 0, const MessageHeader *want = nullptr) {
    return Get(qh_, options, match, want, 65536, cursor);
  }
  static MessageHeader Wanting(const std::string &msgId, const std::string &correlId = Id("")) {
    MessageHeader mh{};
    // Exactly 24 bytes are copied from each string, so shorter text has to go through Id first.
    // All other fields stay zero and count only if a match option names them.
    std::memcpy(mh.MsgDesc.MsgId, msgId.data(), 24);
    std::memcpy(mh.MsgDesc.CorrelId, correlId.data(), 24);
    return mh;
  }
  QHandle *qh_ = nullptr;
};

// Arrival order is A8, B9, C8, D9, E0. Priority decides first and arrival only within a priority,
// so the two nines overtake A8 but keep their own order.
TEST_F(InMemoryGet, HigherPrioritiesComeFirstAndWithinOneTheOldest) {
  ASSERT_EQ(Put(qh_, "A8", 8), 0u);
  ASSERT_EQ(Put(qh_, "B9", 9), 0u);
  ASSERT_EQ(Put(qh_, "C8", 8), 0u);
  ASSERT_EQ(Put(qh_, "D9", 9), 0u);
  ASSERT_EQ(Put(qh_, "E0", 0), 0u);
  EXPECT_EQ(Drain(qh_), (std::vector<std::string>{"B9", "D9", "A8", "C8", "E0"}));
}

TEST_F(InMemoryGet, MatchOptionsPickTheMessageWhoseIdentifiersAreEqualNotOnlyTheirHashes) {
  // Two identifiers whose words add up to the same sum share every hash.
  std::string one(24, '\0'), two(24, '\0');
  // The words of each identifier add up to 1, which makes the hashes equal although the bytes
  // differ.
  const uint32_t a[6] = {1, 0, 0, 0, 0, 0}, b[6] = {0, 1, 0, 0, 0, 0};
  std::memcpy(one.data(), a, 24);
  std::memcpy(two.data(), b, 24);
  ASSERT_EQ(aqhIdHash16(reinterpret_cast<const uint8_t *>(one.data())),
            aqhIdHash16(reinterpret_cast<const uint8_t *>(two.data())));
  // The two identifiers are swapped between the first two messages. A get for message identifier
  // two meets "first" before "second", and by hash alone it would return the wrong one.
  ASSERT_EQ(PutId("first", one, 5, two), 0u);
  ASSERT_EQ(PutId("second", two, 5, one), 0u);
  ASSERT_EQ(PutId("third", Id("other"), 5, Id("corr")), 0u);
  struct Case {
    const char *name;
    uint32_t match;
    MessageHeader want;
    const char *expected;
  };
  const Case cases[] = {
      {"message identifier", KJMO_MATCH_MSG_ID, Wanting(two), "second"},
      {"correlation identifier", KJMO_MATCH_CORREL_ID, Wanting(Id(""), two), "first"},
      {"both", KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID, Wanting(Id("other"), Id("corr")), "third"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new cursor for each case starts from the front of the queue, and browsing leaves all three
    // messages in place for the next case.
    HQC cursor = Cursor();
    Got g = Browse(cursor, KJGMO_BROWSE_FIRST, c.match, &c.want);
    ASSERT_EQ(g.rc, 0u);
    EXPECT_EQ(g.data, c.expected);
  }
  // The second of these gets must fail even though "first" is still queued with an identifier of
  // the same hash.
  EXPECT_EQ(Get(qh_, 0, KJMO_MATCH_MSG_ID, &cases[0].want).data, "second");
  EXPECT_EQ(Get(qh_, 0, KJMO_MATCH_MSG_ID, &cases[0].want).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE))
      << "taken already";
  // Group identifier, sequence number and offset are matched the same way.
  PutSpec p;
  p.data = "grouped";
  p.groupId = Id("group-1");
  p.seqNumber = 3;
  p.offset = 100;
  ASSERT_EQ(Put(qh_, p), 0u);
  MessageHeader want{};
  std::memcpy(want.MsgDesc.GroupId, Id("group-1").data(), 24);
  want.MsgDesc.MsgSeqNumber = 3;
  // The offset is off by one while group and sequence number are right: every option named has to
  // match, and a miss leaves the message for the get that follows.
  want.MsgDesc.Offset = 99;
  const uint32_t all = KJMO_MATCH_GROUP_ID | KJMO_MATCH_MSG_SEQ_NUMBER | KJMO_MATCH_OFFSET;
  EXPECT_EQ(Get(qh_, 0, all, &want).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  want.MsgDesc.Offset = 100;
  EXPECT_EQ(Get(qh_, 0, all, &want).data, "grouped");
}

// Expiry counts in tenths of a second, so 50 is 5000 ms and the step of 6000 ms passes it. An
// expired message is dropped silently unless it asks for a report; then it is returned with a code
// of its own so that the caller can produce one.
TEST_F(InMemoryGet, AnExpiredMessageIsRemovedOnTheWayAndOneAskingForItsReportIsReturnedWithIt) {
  PutSpec p;
  p.data = "short-lived";
  p.expiry = 50;  // five seconds
  ASSERT_EQ(Put(qh_, p), 0u);
  ASSERT_EQ(Put(qh_, "lasting"), 0u);
  // The expiry of 50 carries over from the first put, so this message runs out together with it.
  p.data = "reported";
  p.report = 0x200000;  // the expiration report
  ASSERT_EQ(Put(qh_, p), 0u);
  ASSERT_EQ(Put(qh_, "last"), 0u);
  EXPECT_EQ(Get(qh_, KJGMO_BROWSE_FIRST, 0, nullptr, 65536, Cursor()).data, "short-lived") << "not yet expired";
  TestClock() += 6000;
  Got g = Get(qh_);
  EXPECT_EQ(g.rc, 0u);
  EXPECT_EQ(g.data, "lasting") << "the expired message went on the way";
  g = Get(qh_);
  EXPECT_EQ(g.rc, static_cast<ReturnCode>(arcI_MSG_EXPIRED)) << "returned for its expiration report";
  EXPECT_EQ(g.data, "reported");
  EXPECT_EQ(Drain(qh_), std::vector<std::string>{"last"});
  EXPECT_EQ(qh_->Attributes.Local.CurrentDepth, 0);
  // All four count as dequeued: the one dropped on the way, the one returned as expired and the
  // two ordinary gets.
  EXPECT_EQ(qh_->Attributes.Local.DequeueCount, 4u);
}

// The expired message does not match the identifier wanted, yet the get removes it in passing. The
// stamp is coarse, with a unit of 262144 ms: expiry came 1000 ms after the put, and the clock's
// 600000 ms put it at least two whole units behind, so the stamp alone shows that the message is
// over.
TEST_F(InMemoryGet, AStampPastTheClockTakesAnExpiredMessageOutOfAMatchingGetsWay) {
  PutSpec p;
  p.data = "expired";
  p.msgId = Id("old");
  p.expiry = 10;
  ASSERT_EQ(Put(qh_, p), 0u);
  ASSERT_EQ(PutId("wanted", Id("new")), 0u);
  // Far enough for the stamp, whose unit is 2^18 ms, to be below the clock's.
  TestClock() += 600000;
  const MessageHeader want = Wanting(Id("new"));
  Got g = Get(qh_, 0, KJMO_MATCH_MSG_ID, &want);
  EXPECT_EQ(g.rc, 0u);
  EXPECT_EQ(g.data, "wanted");
  EXPECT_EQ(qh_->Attributes.Local.CurrentDepth, 0) << "the expired one is gone too";
}

// The full length of 300 is reported even on failure, so a caller can come back with a larger
// buffer. Accepting truncation removes the message as a normal get does, and the 200 bytes that
// did not fit are gone with it.
TEST_F(InMemoryGet, ATooShortBufferKeepsTheMessageUnlessTruncationIsAccepted) {
  const std::string data(300, 't');
  ASSERT_EQ(Put(qh_, data), 0u);
  Got g = Get(qh_, 0, 0, nullptr, 100);
  EXPECT_EQ(g.rc, static_cast<ReturnCode>(arcW_TRUNCATED_MSG_FAILED));
  EXPECT_EQ(g.dataLength, 300u) << "the caller learns the length";
  EXPECT_EQ(qh_->Attributes.Local.CurrentDepth, 1) << "the message stays";
  g = Get(qh_, KJGMO_ACCEPT_TRUNCATED_MSG, 0, nullptr, 100);
  EXPECT_EQ(g.rc, static_cast<ReturnCode>(arcW_TRUNCATED_MSG_ACCEPTED));
  EXPECT_EQ(g.data, data.substr(0, 100));
  EXPECT_EQ(qh_->Attributes.Local.CurrentDepth, 0);
}

// The group fields have no place in a version one descriptor and need 72 bytes of the caller's
// buffer ahead of the data: 100 + 72 = 172 fits and 171 fails by one byte. The failed get must not
// take the message out of its group, so one removal is expected after both.
TEST_F(InMemoryGet, AVersionOneCallerOfAGroupedMessageNeedsSeventyTwoMoreBytes) {
  PutSpec p;
  p.data = std::string(100, 'g');
  p.groupId = Id("group");
  p.msgFlags = KJMF_MSG_IN_GROUP;
  ASSERT_EQ(Put(qh_, p), 0u);
  EXPECT_EQ(StoreFakes().addGroupCellCalls, 1u) << "the message joins its group";
  MessageHeader v1{};
  v1.MsgDesc.Version = KJMD_VERSION_1;
  EXPECT_EQ(Get(qh_, 0, 0, &v1, 171).rc, static_cast<ReturnCode>(arcW_TRUNCATED_MSG_FAILED));
  v1.MsgDesc.Version = KJMD_VERSION_1;
  Got g = Get(qh_, 0, 0, &v1, 172);
  EXPECT_EQ(g.rc, 0u);
  EXPECT_EQ(g.data, p.data);
  EXPECT_EQ(StoreFakes().deleteGroupCellCalls, 1u) << "and leaves it when it goes";
}

TEST_F(InMemoryGet, BrowseGoesThroughTheQueueAndOnAfterItsMessageWasGot) {
  for (const char *m : {"one", "two", "three"}) ASSERT_EQ(Put(qh_, m), 0u);
  HQC cursor = Cursor();
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_FIRST).data, "one");
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_NEXT).data, "two");
  EXPECT_EQ(qh_->Attributes.Local.CurrentDepth, 3) << "browsing takes nothing";
  // The message under the cursor is got; browse next goes on after it.
  EXPECT_EQ(Get(qh_, KJGMO_MSG_UNDER_CURSOR, 0, nullptr, 65536, cursor).data, "two");
  // The cursor keeps its place in the queue but no longer has a message, so the same get fails the
  // second time.
  EXPECT_EQ(Get(qh_, KJGMO_MSG_UNDER_CURSOR, 0, nullptr, 65536, cursor).rc,
            static_cast<ReturnCode>(arcE_NO_MSG_UNDER_CURSOR));
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_NEXT).data, "three");
  // Reaching the end does not reset the cursor. It stays behind "three", which is why the message
  // put next is found by browse next.
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_NEXT).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  ASSERT_EQ(Put(qh_, "four"), 0u);
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_NEXT).data, "four") << "a new message comes after the cursor";
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_FIRST).data, "one");
  // A cursor placed by a physical browse cannot go on in logical order; the order is chosen at
  // browse first.
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_NEXT | KJGMO_LOGICAL_ORDER).rc,
            static_cast<ReturnCode>(lrcE_INCONSISTENT_BROWSE));
}

// A browse lock belongs to the cursor that took it. Others pass over the message as if it were
// absent, and a get with no other candidate reports an empty queue although the message is still
// there.
TEST_F(InMemoryGet, ABrowseLockHidesTheMessageFromOthersUntilItIsUnlockedOrTheCursorMovesOn) {
  ASSERT_EQ(Put(qh_, "locked"), 0u);
  ASSERT_EQ(Put(qh_, "free"), 0u);
  HQC mine = Cursor(), other = Cursor();
  EXPECT_EQ(Browse(mine, KJGMO_BROWSE_FIRST | KJGMO_LOCK).data, "locked");
  EXPECT_EQ(Browse(other, KJGMO_BROWSE_FIRST).data, "free") << "another browser does not see it";
  Got g = Get(qh_, KJGMO_ACCEPT_TRUNCATED_MSG, 0, nullptr, 100);
  EXPECT_EQ(g.data, "free") << "nor does a get";
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  // The lock's holder may get it; first it gives the lock back.
  StoreFakes().tickles.clear();
  {
    kjmtest::ObjectLock lock(qh_);
    // Both unlocks run under the object lock. The second finds nothing locked, returns a warning
    // and tells no waiters, so exactly one tickle is expected below.
    EXPECT_EQ(aqmBrowseUnlock(&context_, qh_, mine), 0u);
    EXPECT_EQ(aqmBrowseUnlock(&context_, qh_, mine), static_cast<ReturnCode>(lrcW_NO_MSG_LOCKED));
  }
  ASSERT_EQ(StoreFakes().tickles.size(), 1u);
  EXPECT_EQ(StoreFakes().tickles[0].reason, aqmTICKLE_BROWSE_UNLOCKED) << "waiting getters are told";
  EXPECT_EQ(Browse(other, KJGMO_BROWSE_FIRST).data, "locked");
  // Locked again, a browse of the next message moves the lock off it.
  EXPECT_EQ(Browse(mine, KJGMO_BROWSE_FIRST | KJGMO_LOCK).data, "locked");
  ASSERT_EQ(Put(qh_, "later"), 0u);
  // A cursor holds one lock at a time: taking "later" frees "locked", which the plain get can then
  // remove.
  EXPECT_EQ(Browse(mine, KJGMO_BROWSE_NEXT | KJGMO_LOCK).data, "later");
  EXPECT_EQ(Get(qh_).data, "locked");
  // Passing the cursor identifies the caller as the holder; without it "later" would be hidden
  // from this get.
  EXPECT_EQ(Get(qh_, 0, 0, nullptr, 65536, mine).data, "later") << "the holder gets what it locked";
}

// Without groups, logical order equals physical order: priority 7 in order of arrival, then
// priority 2. The option is repeated on every browse next so that it agrees with the browse that
// placed the cursor.
TEST_F(InMemoryGet, BrowseFirstInLogicalOrderOnAQueueWithoutGroupsReturnsTheFirstMessage) {
  ASSERT_EQ(Put(qh_, "low", 2), 0u);
  ASSERT_EQ(Put(qh_, "high", 7), 0u);
  ASSERT_EQ(Put(qh_, "high-2", 7), 0u);
  HQC cursor = Cursor();
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_FIRST | KJGMO_LOGICAL_ORDER).data, "high");
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_NEXT | KJGMO_LOGICAL_ORDER).data, "high-2");
  EXPECT_EQ(Browse(cursor, KJGMO_BROWSE_NEXT | KJGMO_LOGICAL_ORDER).data, "low");
}

// This path has no units of work, so puts and gets that ask for one are turned away. The depth of
// 1, the operation word of 0 and the final drain show that no refusal left a half-done change
// behind.
TEST_F(InMemoryGet, WorkInsideAUnitOfWorkIsRefusedBeforeAnythingChanges) {
  ASSERT_EQ(Put(qh_, "there"), 0u);
  PutSpec p;
  p.data = "inside";
  p.options = KJPMO_SYNCPOINT;
  EXPECT_EQ(Put(qh_, p), static_cast<ReturnCode>(arcE_SYNCPOINT_NOT_AVAILABLE));
  EXPECT_EQ(Get(qh_, KJGMO_SYNCPOINT).rc, static_cast<ReturnCode>(arcE_SYNCPOINT_NOT_AVAILABLE));
  // Put's default message is persistent, so this option asks for a unit of work here just as plain
  // syncpoint does.
  EXPECT_EQ(Get(qh_, KJGMO_SYNCPOINT_IF_PERSISTENT).rc, static_cast<ReturnCode>(arcE_SYNCPOINT_NOT_AVAILABLE));
  EXPECT_EQ(qh_->Attributes.Local.CurrentDepth, 1);
  EXPECT_EQ(qh_->Store.OpWord, 0u);
  EXPECT_EQ(Drain(qh_), std::vector<std::string>{"there"});
}

}  // namespace
