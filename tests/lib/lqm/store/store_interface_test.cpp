// The store's put and get entries end to end on real queue files: the order
// messages come back in, the entries' checks, and the store's and its
// connections' start and stop.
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

class StoreInterface : public LiveQueueTest {};

TEST_F(StoreInterface, APutMessageComesBackWholeWithItsDescriptorAndTheQueueIsEmptyAfter) {
  QHandle *qh = NewLiveQueue("Q.SMOKE");
  ASSERT_NE(qh, nullptr);
  std::string data(1024, 'x');
  // The letters depend on the position, so data that is cut, or shifted by a distance that is no
  // multiple of 26, fails the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  for (int persistence : {1, 0}) {
    SCOPED_TRACE(persistence);
    PutSpec p;
    p.data = data;
    p.persistence = persistence;
    p.msgId = Id("first-message");
    ASSERT_EQ(Put(qh, p), 0u);
    EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 1);
    Got g = Get(qh);
    ASSERT_EQ(g.rc, 0u);
    EXPECT_EQ(g.data, data);
    EXPECT_EQ(g.dataLength, 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(g.header.MsgDesc.MsgId), 24), Id("first-message"));
    EXPECT_EQ(g.header.MsgDesc.Persistence, persistence);
    EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 0);
    // The second get shows that the first one removed the message, and it leaves the queue empty
    // for the next round.
    EXPECT_EQ(Get(qh).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  }
  EXPECT_EQ(qh->Attributes.Local.EnqueueCount, 2u);
  // Four gets ran, but the two that found nothing are not counted. Unlike CurrentDepth, the two
  // counters add up over both rounds.
  EXPECT_EQ(qh->Attributes.Local.DequeueCount, 2u);
  EXPECT_EQ(qh->Store.OpWord, 0u);
  EXPECT_EQ(qh->Store.RecoveryBits, 0u);
}

TEST_F(StoreInterface, APutTheEntryCannotCarryIsRefusedAndChangesNothing) {
  QHandle *qh = NewLiveQueue("Q.REFUSED");
  ASSERT_NE(qh, nullptr);
  struct Case {
    const char *name;
    uint32_t headerLength;
    uint32_t pieces;
  };
  // Four pieces and an extended header would need a fifth piece in the request: refused too.
  const Case cases[] = {{"no piece", 540, 0}, {"five pieces", 540, 5}, {"a short header", 539, 1},
                        {"a fifth piece", 968, 4}};
  // As long as the longest header length in the table, so each case names memory that is really
  // there.
  std::vector<uint8_t> buffer(968, 0);
  const std::string data = "data";
  const void *addresses[5] = {data.data(), data.data(), data.data(), data.data(), data.data()};
  const uint32_t lengths[5] = {4, 4, 4, 4, 4};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The header is written afresh for each case, so a change made by one call cannot affect the
    // next.
    MessageHeader mh = kjmtest::HeaderFor(PutSpec{});
    std::memcpy(buffer.data(), &mh, sizeof mh);
    EXPECT_EQ(aqmPutMessage(&context_, qh, 0, reinterpret_cast<MessageHeader *>(buffer.data()), c.headerLength,
                            c.pieces, addresses, lengths, 0),
              static_cast<ReturnCode>(arcE_BAD_PARAMETER));
    EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 0);
    EXPECT_EQ(qh->Store.OpWord, 0u);
  }
  // Three pieces after an extended header: its 428 bytes after the header travel first.
  MessageHeader mh = kjmtest::HeaderFor(PutSpec{});
  std::memcpy(buffer.data(), &mh, sizeof mh);
  for (uint32_t i = 540; i < 968; ++i) buffer[i] = static_cast<uint8_t>('A' + i % 26);
  ASSERT_EQ(aqmPutMessage(&context_, qh, 0, reinterpret_cast<MessageHeader *>(buffer.data()), 968, 3, addresses,
                          lengths, 0),
            0u);
  Got g = Get(qh);
  ASSERT_EQ(g.rc, 0u);
  // The message is 428 + 3 * 4 = 440 bytes long: the header's extension, then the three pieces in
  // order.
  EXPECT_EQ(g.data, std::string(reinterpret_cast<char *>(buffer.data()) + 540, 428) + "datadatadata");
  // A queue that is no local queue takes no message.
  qh->Store.Flags &= ~aqsF_LOCAL_QUEUE;
  EXPECT_EQ(Put(qh, "x"), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  EXPECT_EQ(Get(qh).rc, static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  // The flag is set again so that teardown finds the queue as it was created.
  qh->Store.Flags |= aqsF_LOCAL_QUEUE;
}

TEST_F(StoreInterface, PrioritiesOutsideTheRangeAreFiledAtTheHighestWithAWarning) {
  QHandle *qh = NewLiveQueue("Q.PRIORITY");
  ASSERT_NE(qh, nullptr);
  struct Case {
    int32_t priority;
    ReturnCode rc;
    uint32_t chain;
  };
  // A negative priority goes to chain 9 like one that is too high, not to chain 0. Priorities 9
  // and 0 are the ends of the range and bring no warning.
  const Case cases[] = {{10, lrcW_PRIORITY_EXCEEDS_MAXIMUM, 9}, {-1, lrcW_PRIORITY_EXCEEDS_MAXIMUM, 9}, {9, 0, 9},
                        {0, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.priority);
    MessageHeader sent{};
    PutSpec p;
    p.data = "p";
    p.priority = c.priority;
    // The code is a warning and not a refusal: the message is on its chain afterwards.
    EXPECT_EQ(Put(qh, p, &sent), c.rc);
    EXPECT_EQ(sent.MsgDesc.Priority, c.priority) << "the caller's header is not changed";
    EXPECT_EQ(Chain(qh, c.chain).size(), 1u);
    // Emptying the queue is part of the check: three of the four cases file on chain 9, and each
    // expects to find exactly one message there.
    EXPECT_EQ(Drain(qh).size(), 1u);
  }
}

TEST_F(StoreInterface, AnUnknownPersistenceIsReportedAndReplacedByTheQueuesDefault) {
  QHandle *qh = NewLiveQueue("Q.PERSISTENCE");
  ASSERT_NE(qh, nullptr);
  qh->Attributes.Local.Q.DefaultPersistence = 1;
  ExpectFfst("AQ011001");
  MessageHeader sent{};
  PutSpec p;
  p.data = "kept";
  // Neither of the two values, 0 and 1, that the round-trip test above sends and gets back
  // unchanged.
  p.persistence = 2;
  // Unlike a priority out of range, this gives a plain 0; the report and the changed header are
  // the signs of the replacement.
  ASSERT_EQ(Put(qh, p, &sent), 0u);
  EXPECT_EQ(sent.MsgDesc.Persistence, 1) << "the caller's header carries the default";
  EXPECT_NE(SpcAt(qh, Chain(qh, 5).front())->Flags & aqsSPC_PERSISTENT, 0u);
}

TEST_F(StoreInterface, AFullQueueTakesNoMessageAndItsFileAndMemoryStayAsTheyWere) {
  QHandle *qh = NewLiveQueue("Q.MAXDEPTH");
  ASSERT_NE(qh, nullptr);
  qh->Attributes.Local.MaxDepth = 2;
  ASSERT_EQ(Put(qh, "one"), 0u);
  ASSERT_EQ(Put(qh, "two"), 0u);
  // Both pictures are taken after the second put, with the queue exactly at its limit of 2, so a
  // write made by the refused third put would show as a difference.
  const std::string file = kjmtest::ReadFile(location_ + "/" + qh->FileName);
  const std::string map = Map(qh);
  EXPECT_EQ(Put(qh, "three"), static_cast<ReturnCode>(arcE_Q_FULL));
  EXPECT_EQ(kjmtest::ReadFile(location_ + "/" + qh->FileName), file);
  EXPECT_EQ(Map(qh), map);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 2);
}

TEST_F(StoreInterface, TheStoreStartsOnceAndAnEndedConnectionIsRefused) {
  ExpectFfst("AQ000000");
  const HSHMEMB heap = aocSessionData()->GlobalHeap;
  EXPECT_EQ(aqmStartup(&context_), static_cast<ReturnCode>(arcE_ALREADY_STARTED));
  // A second start must fail before it replaces the global heap, since the session would otherwise
  // lose the handle of the one in use.
  EXPECT_TRUE(xstEqualHSHMEMB(heap, aocSessionData()->GlobalHeap)) << "the heap there stays";
  QHandle *qh = NewLiveQueue("Q.ENDED");
  ASSERT_NE(qh, nullptr);
  // Ending sets the anchor's state to 0, and that makes the next put fail with arcE_NOT_STARTED
  // although the queue itself is untouched.
  EXPECT_EQ(aqmTerminate(&context_), 0u) << "nothing attached is nothing to detach";
  EXPECT_EQ(Anchor()->Store.State, 0u);
  ExpectFfst("AQ011000");
  EXPECT_EQ(Put(qh, "late"), static_cast<ReturnCode>(arcE_NOT_STARTED));
  // Initialising sets the state back to 1, and the same queue handle works again without being
  // located or loaded anew by the test.
  EXPECT_EQ(aqmInitialise(&context_), 0u);
  EXPECT_EQ(Anchor()->Store.State, 1u);
  EXPECT_EQ(Put(qh, "again"), 0u);
}

}  // namespace
