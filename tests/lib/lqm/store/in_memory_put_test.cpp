// The in-memory put through the store's put entry: how many units a message
// takes, where it goes (buffer, file, both), what happens when no space is
// left, the chunk-full map, the chain a message joins and the stamps, hashes
// and sequence numbers it is given.
#include <cstring>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"

namespace {

using kjmtest::Got;
using kjmtest::Id;
using kjmtest::LiveQueueTest;
using kjmtest::PutSpec;

// A queue of 48 units of 512 bytes: the file region 1 to 40, the buffer region 42 to 49.
constexpr uint32_t kSmallFile = 2048 + 48 * 512;
constexpr uint32_t kSmallBuffer = 1024 + 8 * 512;
constexpr uint32_t kF = 41;

class InMemoryPut : public LiveQueueTest {
 protected:
  // The first unit of the newest message of a priority.
  uint32_t Newest(QHandle *qh, uint32_t priority) { return Op(qh).Control->Chains[priority].Newest; }
};

TEST_F(InMemoryPut, AMessageTakesTheUnitsItsRecordHeaderAndDataNeed) {
  QHandle *qh = NewLiveQueue("Q.UNITS");
  ASSERT_NE(qh, nullptr);
  struct Case {
    uint32_t length;
    uint16_t units;
  };
  // The first unit holds the 448-byte record header: 64 data bytes fit in one unit of 512.
  const Case cases[] = {{0, 1}, {64, 1}, {65, 2}, {576, 2}, {577, 3}, {1024, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(Put(qh, std::string(c.length, 'u')), 0u);
    const Spc *s = SpcAt(qh, Newest(qh, 5));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Units, c.units);
    EXPECT_EQ(s->NextExtent, 0u);
    EXPECT_EQ(s->Flags & (aqsSPC_PERSISTENT | aqsSPC_LINKED | aqsSPC_PRESENT | aqsSPC_EXTENT_IN_USE),
              aqsSPC_PERSISTENT | aqsSPC_LINKED | aqsSPC_PRESENT | aqsSPC_EXTENT_IN_USE);
  }
  for (const Case &c : cases) EXPECT_EQ(Get(qh).data, std::string(c.length, 'u'));
}

TEST_F(InMemoryPut, ANonPersistentMessageGoesToTheBufferThenSpillsIntoTheFile) {
  QHandle *qh = NewLiveQueue("Q.SPILL", kSmallFile, kSmallBuffer);
  ASSERT_NE(qh, nullptr);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(op.Control->FileRegion.EndUnit, kF);
  ASSERT_EQ(op.Control->BufferRegion.FirstUnit, kF + 1);
  ASSERT_EQ(op.Control->BufferRegion.EndUnit, kF + 9);
  // Three units of the buffer, then a message of 12 units: five from the buffer, the rest from the file.
  const std::string first(1024, 'a');
  std::string second(12 * 512 - 448 - 16, '\0');
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>('A' + i % 26);
  ASSERT_EQ(Put(qh, first, 5, 0), 0u);
  EXPECT_EQ(Newest(qh, 5), kF + 1);
  ASSERT_EQ(Put(qh, second, 5, 0), 0u);
  const std::vector<uint32_t> extents = Extents(qh, Newest(qh, 5));
  ASSERT_EQ(extents.size(), 2u);
  EXPECT_EQ(extents[0], kF + 4) << "the buffer's free units first";
  EXPECT_EQ(SpcAt(qh, extents[0])->Units, 5u);
  EXPECT_EQ(SpcAt(qh, extents[0])->Flags & aqsSPC_IN_FILE, 0u);
  EXPECT_EQ(extents[1], 1u) << "then the file's";
  EXPECT_NE(SpcAt(qh, extents[1])->Flags & aqsSPC_IN_FILE, 0u);
  // With the buffer full a message goes wholly into the file.
  ASSERT_EQ(Put(qh, first, 5, 0), 0u);
  const std::vector<uint32_t> third = Extents(qh, Newest(qh, 5));
  ASSERT_EQ(third.size(), 1u);
  EXPECT_LT(third[0], kF);
  op = Op(qh);
  EXPECT_EQ(MapByte(op, kF + 1), aqhTAG_NON_PERSISTENT);
  EXPECT_EQ(Get(qh).data, first);
  EXPECT_EQ(Get(qh).data, second);
  EXPECT_EQ(Get(qh).data, first);
  EXPECT_EQ(Map(qh), std::string(kF + 9, '\0')) << "every unit is free again";
}

TEST_F(InMemoryPut, WhenNoUnitIsLeftThePutFailsAndTheMapsAndChainsAreAsBefore) {
  QHandle *qh = NewLiveQueue("Q.FULL", kSmallFile, kSmallBuffer);
  ASSERT_NE(qh, nullptr);
  // Persistent messages of three units fill the file region's 40 units but one.
  for (int i = 0; i < 13; ++i) ASSERT_EQ(Put(qh, std::string(1024, 'p')), 0u) << i;
  ASSERT_EQ(Put(qh, std::string(10, 'q'), 3, 0), 0u) << "the buffer still has room";
  const std::string map = Map(qh), full = FullMap(qh);
  const std::vector<uint32_t> chain = Chain(qh, 5), other = Chain(qh, 3);
  const LocalQAttrs before = qh->Attributes.Local;
  for (int32_t persistence : {1, 0}) {
    SCOPED_TRACE(persistence);
    EXPECT_EQ(Put(qh, std::string(20 * 512, 'x'), 5, persistence), static_cast<ReturnCode>(arcE_Q_SPACE_NOT_AVAILABLE));
    EXPECT_EQ(Map(qh), map);
    EXPECT_EQ(FullMap(qh), full);
    EXPECT_EQ(Chain(qh, 5), chain);
    EXPECT_EQ(Chain(qh, 3), other);
    EXPECT_EQ(qh->Attributes.Local.CurrentDepth, before.CurrentDepth);
    EXPECT_EQ(qh->Attributes.Local.EnqueueCount, before.EnqueueCount);
    EXPECT_EQ(qh->Store.OpWord, 0u);
    EXPECT_EQ(qh->Store.RecoveryBits, 0u);
  }
  EXPECT_EQ(Put(qh, std::string(10, 'r')), 0u) << "one unit is still free in the file";
}

TEST_F(InMemoryPut, FreeingAUnitOfAFullChunkLetsTheNextScanFindIt) {
  // Two chunks of 8192 units in the file region.
  QHandle *qh = NewLiveQueue("Q.CHUNKS", 2048 + 16400 * 512, 65536);
  ASSERT_NE(qh, nullptr);
  ASSERT_EQ(Put(qh, std::string(10, 'a')), 0u);  // unit 1
  ASSERT_EQ(Put(qh, std::string(8190 * 512 - 448, 'b')), 0u);  // units 2 to 8191
  EXPECT_EQ(FullMap(qh)[0], '\0') << "no scan has crossed the chunk yet";
  ASSERT_EQ(Put(qh, std::string(10, 'c')), 0u);
  EXPECT_EQ(Newest(qh, 5), 8192u) << "the scan ran through chunk 0 into chunk 1";
  EXPECT_EQ(FullMap(qh)[0], '\1') << "and marked chunk 0 full";
  EXPECT_EQ(Get(qh).data, std::string(10, 'a'));
  EXPECT_EQ(FullMap(qh)[0], '\0') << "freeing unit 1 clears the mark";
  ASSERT_EQ(Put(qh, std::string(10, 'd')), 0u);
  EXPECT_EQ(Newest(qh, 5), 1u) << "the next scan finds the freed unit";
}

TEST_F(InMemoryPut, AFirstInFirstOutQueueChainsEveryMessageAtItsDefaultPriority) {
  QHandle *qh = NewLiveQueue("Q.FIFO");
  ASSERT_NE(qh, nullptr);
  qh->Attributes.Local.DeliverySequence = 1;
  qh->Attributes.Local.Q.DefaultPriority = 2;
  ASSERT_EQ(Put(qh, "low", 1), 0u);
  ASSERT_EQ(Put(qh, "high", 8), 0u);
  EXPECT_EQ(Chain(qh, 2).size(), 2u);
  Got g = Get(qh);
  EXPECT_EQ(g.data, "low") << "put first, got first";
  EXPECT_EQ(g.header.MsgDesc.Priority, 1) << "the descriptor keeps the priority it was put with";
  EXPECT_EQ(Get(qh).header.MsgDesc.Priority, 8);
}

TEST_F(InMemoryPut, TheFirstMessageOfAnEmptyChainResetsItsScanHintAndLaterOnesKeepIt) {
  QHandle *qh = NewLiveQueue("Q.HINT");
  ASSERT_NE(qh, nullptr);
  PriorityChain &chain = Op(qh).Control->Chains[5];
  chain.ScanHint = 777;
  ASSERT_EQ(Put(qh, "one"), 0u);
  EXPECT_EQ(chain.ScanHint, 0u);
  chain.ScanHint = chain.Oldest;
  ASSERT_EQ(Put(qh, "two"), 0u);
  EXPECT_EQ(chain.ScanHint, chain.Oldest);
}

TEST_F(InMemoryPut, ExpiryStampsAreExactInSixtyFourBits) {
  struct Case {
    uint64_t put;
    int32_t expiry;
  };
  const Case cases[] = {
      {0x000000FFFFFFFF00ull, 1},        // adding 100 ms carries out of the low word
      {1700000000000ull, 36000},         // an hour
      {1700000000000ull, 0x7FFFFFFF},    // the longest: 2147483647 tenths, far beyond 32 bits of milliseconds
      {0x0000012345678000ull, 429496730},  // just over 2^32 ms
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expiry);
    const uint32_t words[2] = {static_cast<uint32_t>(c.put >> 32), static_cast<uint32_t>(c.put)};
    const uint64_t at = c.put + static_cast<uint64_t>(c.expiry) * 100;
    EXPECT_EQ(aqhExpiryStamp(words, c.expiry), static_cast<uint32_t>(at >> 18) & 0xFFFFFFu);
  }
  const uint32_t words[2] = {1, 2};
  EXPECT_EQ(aqhExpiryStamp(words, -1), 0u) << "-1 never expires";
}

TEST_F(InMemoryPut, APutGivesTheMessageItsHashesStampAndNextSequenceNumber) {
  QHandle *qh = NewLiveQueue("Q.STAMPS");
  ASSERT_NE(qh, nullptr);
  PutSpec p;
  p.data = "stamped";
  // Words 1, 2, 3, 4, 5, 0x10000: the sum 0x1000F folds to 0x0010.
  std::string msgId(24, '\0');
  const uint32_t w[6] = {1, 2, 3, 4, 5, 0x10000};
  std::memcpy(msgId.data(), w, 24);
  p.msgId = msgId;
  p.correlId = msgId;
  p.expiry = 600;
  StoreOpContext op = Op(qh);
  op.Control->NextQSeqn[0] = 7;
  op.Control->NextQSeqn[1] = 0xFFFFFFFFu;
  ASSERT_EQ(Put(qh, p), 0u);
  const Spc *s = SpcAt(qh, Newest(qh, 5));
  EXPECT_EQ(s->MsgIdHash, 0x0010u);
  EXPECT_EQ(s->CorrelIdHash, 0x10u) << "the sum's four bytes added: 0x0F + 0x00 + 0x01 + 0x00";
  const uint32_t put[2] = {static_cast<uint32_t>(kjmtest::TestClock() >> 32),
                           static_cast<uint32_t>(kjmtest::TestClock())};
  EXPECT_EQ(aqhSpcExpiry(s), aqhExpiryStamp(put, 600));
  EXPECT_EQ(op.Control->NextQSeqn[0], 8u) << "a low word at its end moves to the next high word";
  EXPECT_EQ(op.Control->NextQSeqn[1], 0u);
  ASSERT_EQ(Put(qh, "next"), 0u);
  EXPECT_EQ(op.Control->NextQSeqn[1], 1u);
  // The last number of all is given to every message after it; none moves the counter.
  uint32_t next[2] = {0xFFFFFFFFu, 0xFFFFFFFFu}, given[2] = {0, 0};
  EXPECT_EQ(aqhAssignSeqn(next, given), 0u);
  EXPECT_EQ(given[0], 0xFFFFFFFFu);
  EXPECT_EQ(next[1], 0xFFFFFFFFu);
}

}  // namespace
