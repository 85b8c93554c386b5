// The store's shared memory: tuning clamps, the GlobalHeap, a queue's control
// and heap, browse cursors and the repair of an interrupted ring change.
#include <cstring>
#include <string>

#include "quick_cells.h"
#include "store_fixture.h"

namespace {

using kjmtest::Fakes;
using kjmtest::StoreTest;

// One row sets a single tuning word, optionally together with the granularity that the word is
// rounded by, and names the value it must settle to.
struct TuningCase {
  uint32_t word;
  int32_t given; /* -1: not given */
  int32_t granularity; /* given for the same run, -1 none */
  int32_t expected;
};

TEST(StoreTuning, ValuesAreDefaultedRoundedAndClamped) {
  // Only -1 counts as not given and yields the default; other negative values go to the minimum,
  // as -7 for the file size gives 20971520 and not 2147483647. Rounding goes down: a buffer of
  // 70000 with a granularity of 4096 becomes 17 * 4096 = 69632. The set's message cache size is
  // the one word here that stays -1 when not given.
  const TuningCase cases[] = {
      {aqsTUNE_Q_GRANULARITY, 700, -1, 512},
      {aqsTUNE_Q_GRANULARITY, 5000, -1, 4096},
      {aqsTUNE_Q_GRANULARITY, -1, -1, 512},
      {aqsTUNE_Q_GRANULARITY, 100, -1, 512},
      {aqsTUNE_Q_GRANULARITY, -5, -1, 512},
      {aqsTUNE_MSG_CACHE_SIZE, -1, -1, 512},
      {aqsTUNE_MSG_CACHE_SIZE, 50, -1, 100},
      {aqsTUNE_MSG_CACHE_SIZE, 1003, -1, 1000},
      {aqsTUNE_MSG_CACHE_SIZE, 70000, -1, 64000},
      {aqsTUNE_Q_BUFFER_SIZE, 70000, 4096, 69632},
      {aqsTUNE_Q_BUFFER_SIZE, -1, -1, 65536},
      {aqsTUNE_Q_BUFFER_SIZE, 1000, -1, 32768},
      {aqsTUNE_Q_BUFFER_SIZE, 200000000, -1, 104857600},
      {aqsTUNE_Q_FILE_SIZE, 1000, -1, 20971520},
      {aqsTUNE_Q_FILE_SIZE, -1, -1, 2147483647},
      {aqsTUNE_Q_FILE_SIZE, -7, -1, 20971520},
      {aqsTUNE_Q_FILE_SIZE, 30000001, -1, 30000001},
      {aqsTUNE_UNLOAD_PHASE1, -1, -1, 5},
      {aqsTUNE_UNLOAD_PHASE1, 5000, -1, 1000},
      {aqsTUNE_UNLOAD_PHASE2, -1, -1, 20},
      {aqsTUNE_Q_MEM_SET_SIZE, -1, -1, 300000},
      {aqsTUNE_Q_MEM_SET_SIZE, 123456, -1, 120000},
      {aqsTUNE_Q_MEM_SET_SIZE, 1000, -1, 30000},
      {aqsTUNE_Q_MEM_SET_SIZE, 9000000, -1, 3000000},
      {aqsTUNE_SET_MSG_CACHE_SIZE, -1, -1, -1},
      {aqsTUNE_SET_MSG_CACHE_SIZE, 50, -1, 100},
      {aqsTUNE_SET_MSG_CACHE_SIZE, 203, -1, 200},
      {aqsTUNE_GROUP_CELL_COUNT, -1, -1, 2048},
      {aqsTUNE_GROUP_CELL_COUNT, 100, -1, 64},
      {aqsTUNE_GROUP_CELL_COUNT, 40000, -1, 32768},
  };
  for (const TuningCase &c : cases) {
    TuningParameters t;
    for (uint32_t &w : t.Word) w = zutTUNING_NOT_GIVEN;
    t.Word[c.word] = static_cast<uint32_t>(c.given);
    // Applied after the word under test, and skipped at -1, so the rows that test the granularity
    // itself keep their own value.
    if (c.granularity > 0) t.Word[aqsTUNE_Q_GRANULARITY] = static_cast<uint32_t>(c.granularity);
    aqsSettleTuning(&t);
    EXPECT_EQ(static_cast<int32_t>(t.Word[c.word]), c.expected) << "word " << c.word << " given " << c.given;
  }
}

TEST(StoreTuning, ThePersistenceSetSizesAreSettledInSixtyFourKilobyteSteps) {
  TuningParameters t;
  for (uint32_t &w : t.Word) w = zutTUNING_NOT_GIVEN;
  t.Word[aocTUNE_CATALOGUE_SET_SIZE] = 100000;
  t.Word[aocTUNE_QUEUE_SET_SIZE] = 300000;
  aocSettleSetSizes(&t);
  // 300000 is a little over four and a half steps of 65536 and comes down to four. 100000 comes up
  // to two steps, the same size that the transaction set settles to when it is not given.
  EXPECT_EQ(t.Word[aocTUNE_CATALOGUE_SET_SIZE], 131072u);
  EXPECT_EQ(t.Word[aocTUNE_QUEUE_SET_SIZE], 262144u);
  EXPECT_EQ(t.Word[aocTUNE_TRANSACTION_SET_SIZE], 131072u);
}

TEST(StoreTuning, HeapSizesFollowTheStorageBlock) {
  StorageBlock s = kjmtest::SmallStorage();
  const aqsHeapSizes z = aqsComputeHeapSizes(&s);
  // With this storage there are 40956 file units and 126 buffer units. The directory then needs
  // (79 + 0 + 2) / 256 + 1 = 1 slot, the allocation map 4 + 0 + 2 = 6, and the full map one byte
  // more, 7.
  EXPECT_EQ(z.FileUnits, (20971520u - 2048) / 512);
  EXPECT_EQ(z.BufferUnits, (65536u - 1024) / 512);
  EXPECT_EQ(z.SpaceDirectorySlots, (z.FileUnits / 512 + z.BufferUnits / 512 + 2) / 256 + 1);
  EXPECT_EQ(z.AllocMapSlots, z.FileUnits / 8192 + z.BufferUnits / 8192 + 2);
  EXPECT_EQ(z.ChunkFullMapBytes, z.AllocMapSlots + 1);
  EXPECT_EQ(z.DetailTableBytes, 4 + 116u * 100);
}

TEST_F(StoreTest, TheGlobalHeapIsMadeOnceAndReleased) {
  GlobalHeap *g = aqsResolveGlobalHeap();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(g->StrucId, 4), "AQMG");
  EXPECT_EQ(g->HighestPriority, 9u);
  EXPECT_EQ(labpSessionAnchor->Tuning.Word[aqsTUNE_Q_GRANULARITY], 512u) << "defaults written back";
  ASSERT_EQ(aqsReleaseGlobalHeap(&context_), 0u);
  EXPECT_EQ(aqsResolveGlobalHeap(), nullptr);
  // Made again after the release, so the test ends with a heap in place as it began.
  EXPECT_EQ(aqsInitGlobalHeap(&context_, aocSessionData()->QueueSet, 0, 9), 0u);
}

TEST_F(StoreTest, BuildingTheControlAndTheHeapTwiceChangesNothing) {
  QHandle *qh = NewQueue("Q1");
  StoreOpContext op = Op(qh);
  const HSHMEMB control = qh->Store.QControlBlock;
  // NewQueue has already built the control, so this is the second build; the same block handle
  // afterwards shows that nothing was allocated anew.
  EXPECT_EQ(aqsInitQCtl(&op, qh), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(control, qh->Store.QControlBlock));
  EXPECT_EQ(std::string(op.Control->StrucId, 4), "AQSC");
  EXPECT_EQ(op.Control->KnownFileLength, aqsUNKNOWN_FILE_LENGTH);
  ASSERT_EQ(aqsInitQHeap(&op, qh), 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_HEAP_BUILT, 0u);
  EXPECT_EQ(qh->Store.OpWord, 0u);
  EXPECT_EQ(qh->Store.RecoveryBits, 0u);
  EXPECT_NE(qh->Store.HeapSet.Valid, 0u) << "the queue has a memory set of its own";
  // The in-memory queue's part: the regions of the storage block (20 MB file, 64 KB buffer, 512-byte units).
  const uint32_t f = (20971520 - 2048) / 512 + 1 - (65536 - 1024) / 512;
  EXPECT_EQ(op.Control->FileRegion.FirstUnit, 1u);
  EXPECT_EQ(op.Control->FileRegion.EndUnit, f);
  EXPECT_EQ(op.Control->BufferRegion.FirstUnit, f + 1);
  EXPECT_EQ(op.Control->BufferRegion.EndUnit, f + 1 + 126);
  const HSHMEMB buffer = qh->Store.QueueBuffer;
  // A mark that a rebuild would overwrite. It has to survive the second call, which must also keep
  // the buffer's handle.
  op.Control->BufferRegion.End = 1;
  EXPECT_EQ(aqsInitQHeap(&op, qh), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(buffer, qh->Store.QueueBuffer));
  EXPECT_EQ(op.Control->BufferRegion.End, 1u) << "the image is not built again";
  EXPECT_EQ(std::string(static_cast<char *>(op.QueueBuffer), 4), "AQQB");
  ASSERT_EQ(aqsReleaseQHeap(&op, qh), 0u);
  EXPECT_EQ(qh->Store.Flags & (aqsF_HEAP_BUILT | aqsF_LOADED), 0u);
  EXPECT_EQ(qh->Store.HeapSet.Valid, 0u) << "the queue's own set is gone";
  ASSERT_EQ(aqsReleaseQCtl(&op, qh), 0u);
  EXPECT_EQ(qh->Store.Flags & aqsF_QCTL_BUILT, 0u);
  EXPECT_EQ(qh->Store.QControlBlock.Set.Valid, 0u);
}

TEST_F(StoreTest, TheSpaceTableFindsADescriptorThroughItsTwoLevels) {
  QHandle *qh = NewQueue("Q1", true, aqsF_QUEUE_SET_HEAP);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqsInitQHeap(&op, qh), 0u);
  // 1543 / 512 is 3 with 7 left over: block 3, descriptor 7. Block 3 is below 256, so it is found
  // through directory slot 0.
  const uint32_t index = 512 * 3 + 7; /* directory slot 0 (the only one this storage needs), page slot 3 */
  // Starts as a pointer that is not null, so the null seen below must have been stored by the
  // lookup. An index with nothing behind it is a normal result, not an error.
  Spc *spc = reinterpret_cast<Spc *>(1);
  EXPECT_EQ(aqtIdxToSpcFn(&op, index, &spc), 0u);
  EXPECT_EQ(spc, nullptr) << "nothing made yet";
  // Make the page and block the index needs, as the in-memory queue's allocator does.
  const HSHMEMS set = aocSessionData()->QueueSet;
  HSHMEMB page = NULL_HSHMEMB, block = NULL_HSHMEMB;
  ASSERT_EQ(xcsAllocateMemBlock(set, 256 * sizeof(HSHMEMB), 0, &page, nullptr), 0u);
  ASSERT_EQ(xcsAllocateMemBlock(set, 512 * sizeof(Spc), xcsMEM_ZERO_FILL, &block, nullptr), 0u);
  void *p = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&page, &p), 0u);
  auto *slots = static_cast<HSHMEMB *>(p);
  // The page was allocated without zero fill, so every slot must be made null before the page is
  // hung into the directory; a leftover value would be taken for a block handle.
  for (int i = 0; i < 256; ++i) slots[i] = NULL_HSHMEMB;
  slots[3] = block;
  op.SpaceDirectory[0] = page;
  ASSERT_EQ(aqtIdxToSpcFn(&op, index, &spc), 0u);
  ASSERT_NE(spc, nullptr);
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&block, &p), 0u);
  EXPECT_EQ(spc, static_cast<Spc *>(p) + 7);
  // The release frees what the table names.
  ASSERT_EQ(aqsReleaseQHeap(&op, qh), 0u);
  EXPECT_EQ(qh->Store.SpaceDirectory.Set.Valid, 0u);
}

// The cells of the queue's browse ring, from the anchor's next on.
std::vector<HQC> Ring(const QControl *c) {
  std::vector<HQC> out;
  void *p = nullptr;
  xcsHQCtoPTRFn(c->CursorAnchor, &p);
  const auto *anchor = static_cast<const BrowseCursor *>(p);
  HQC at = anchor->Links.Next;
  // The bound of 100 cells ends the walk if a broken ring never leads back to the anchor.
  for (int i = 0; i < 100 && !xstEqualHQC(at, c->CursorAnchor); ++i) {
    out.push_back(at);
    xcsHQCtoPTRFn(at, &p);
    const auto *cell = static_cast<const BrowseCursor *>(p);
    void *back = nullptr;
    xcsHQCtoPTRFn(cell->Links.Prev, &back);
    EXPECT_TRUE(xstEqualHQC(static_cast<const BrowseCursor *>(back)->Links.Next, at)) << "links agree both ways";
    at = cell->Links.Next;
  }
  return out;
}

TEST_F(StoreTest, CursorsJoinTheEndOfTheRingAndLeaveItWhole) {
  QHandle *qh = NewQueue("Q1", true, aqsF_QUEUE_SET_HEAP);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqsInitQHeap(&op, qh), 0u);
  HQC a = NULL_HQC, b = NULL_HQC;
  ASSERT_EQ(aqsAllocBcid(&op, qh, &a), 0u);
  ASSERT_EQ(aqsAllocBcid(&op, qh, &b), 0u);
  std::vector<HQC> ring = Ring(op.Control);
  ASSERT_EQ(ring.size(), 2u);
  // New cursors go in just before the anchor, so the walk meets them in the order of their
  // creation.
  EXPECT_TRUE(xstEqualHQC(ring[0], a) && xstEqualHQC(ring[1], b));
  void *p = nullptr;
  xcsHQCtoPTRFn(b, &p);
  auto *cursor = static_cast<BrowseCursor *>(p);
  EXPECT_EQ(std::string(cursor->StrucId, 4), "AQHB");
  EXPECT_EQ(cursor->ResumePriority, 9u);
  EXPECT_TRUE(xstEqualHSHMEMB(cursor->Owner, qh->Self));
  EXPECT_EQ(qh->Store.OpWord, 0u);
  ASSERT_EQ(aqsReleaseBcid(&op, qh, a), 0u);
  ASSERT_EQ(aqsReleaseBcid(&op, qh, b), 0u);
  EXPECT_TRUE(Ring(op.Control).empty()) << "the anchor points at itself both ways";
  EXPECT_EQ(op.Control->Repair.Stage, 0u);
}

/*
 * A cursor creation killed at each store of its ring change: whatever point
 * it reached, the next operation's recovery leaves the ring as it was before.
 */
TEST_F(StoreTest, AnInterruptedCursorCreationIsUndoneAtEveryPoint) {
  QHandle *qh = NewQueue("Q1", true, aqsF_QUEUE_SET_HEAP);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqsInitQHeap(&op, qh), 0u);
  // With one cursor in place, the last cell and the anchor are two different cells, so each store
  // of the change hits a cell of its own.
  HQC kept = NULL_HQC;
  ASSERT_EQ(aqsAllocBcid(&op, qh, &kept), 0u);
  // Point 0 stops after the repair record and the new cell's own links, point 1 after the last
  // cell's forward link as well, and point 2 after the anchor's back link too, when the ring is
  // already complete.
  for (int point = 0; point < 3; ++point) {
    SCOPED_TRACE(point);
    HQC cell = NULL_HQC;
    ASSERT_EQ(xcsAllocateQuickCell(aqipGData->CursorPool, &cell), 0u);
    void *p = nullptr, *a = nullptr, *l = nullptr;
    xcsHQCtoPTRFn(cell, &p);
    xcsHQCtoPTRFn(op.Control->CursorAnchor, &a);
    auto *anchor = static_cast<BrowseCursor *>(a);
    // Read before any link changes: both the repair record and the new cell need the old
    // neighbour, which is the kept cursor.
    const HQC last = anchor->Links.Prev;
    xcsHQCtoPTRFn(last, &l);
    // The stores of the creation up to the point of the kill.
    qh->Store.OpWord = aqsOP_CHANGING;
    qh->Store.RecoveryBits = aqsR_RING;
    LinkRecord &r = op.Control->Repair;
    // The record is filled before the neighbours' links are touched. It names the old neighbours
    // and the new cell, which is what recovery needs to join the two again at any point.
    r = LinkRecord{lcsSTAGE_UNLINK, aqsCURSOR_LINK_OFFSET, last, op.Control->CursorAnchor, cell};
    auto *c = static_cast<BrowseCursor *>(p);
    c->Links = CellLinks{lcsKIND_MEMBER, op.Control->CursorAnchor, last};
    if (point >= 1) static_cast<BrowseCursor *>(l)->Links.Next = cell;
    if (point >= 2) anchor->Links.Prev = cell;
    ASSERT_EQ(aqsRecoverQOp(&op, qh), 0u);
    std::vector<HQC> ring = Ring(op.Control);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_TRUE(xstEqualHQC(ring[0], kept));
    EXPECT_EQ(r.Stage, 0u);
    // The test allocated the cell itself and gives it back once the ring no longer names it.
    xcsFreeQuickCell(aqipGData->CursorPool, cell);
    qh->Store.OpWord = 0;
  }
}

TEST_F(StoreTest, AScratchPadHeapReadsEveryPadFromItsFile) {
  QHandle *qh = NewObject("PAD", apiOT_SCRATCH_PAD);
  qh->Attributes.ScratchPad.NumRecords = 3;
  std::snprintf(qh->FileName, sizeof qh->FileName, "scratch/PAD");
  qh->Store.Flags = aqsF_SCRATCH_PAD | aqsF_KEEP_OPEN;
  queues_.push_back(qh);
  std::string file(664 + 3 * 2052, '\0');
  // Marks the first data byte behind each pad's 4-byte selector with a letter of its own, so that
  // pads read in a wrong order or from a wrong offset show.
  for (int i = 0; i < 3; ++i) file[664 + i * 2052 + 4] = static_cast<char>('a' + i);
  ObjectFileHandle h;
  adhBuildHandle(&h, qh->FileName, nullptr, qh->Qid);
  ASSERT_EQ(adhCreate(&context_, &h, 0), 0u);
  ASSERT_EQ(adhWrite(&context_, &h, 0, file.data(), 0, static_cast<uint32_t>(file.size())), 0u);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqsInitQCtl(&op, qh), 0u);
  ASSERT_EQ(aqsInitQHeap(&op, qh), 0u);
  EXPECT_EQ(qh->Store.Flags & (aqsF_HEAP_BUILT | aqsF_LOADED), aqsF_HEAP_BUILT | aqsF_LOADED);
  const char *pads = static_cast<const char *>(op.QueueBuffer);
  // In memory each pad takes 2092 bytes, 40 in front of the 2052 from the file. The mark of pad 1
  // is thus at 664 + 2052 + 4 = 2720 in the file and at 2092 + 40 + 4 = 2136 in the buffer.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pads[i * 2092 + 40 + 4], 'a' + i);
}

}  // namespace
