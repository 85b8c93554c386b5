// The free-chunk tree of an extent, and blocks damaged or freed by another process.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "block_allocation.h"
#include "thread_mutexes.h"
#include "subpool_fixture.h"

namespace {

using kjmtest::Address;
using kjmtest::Child;

// An extent's free space in private memory: offsets from the buffer's start,
// the first 16 bytes standing in for the header.
struct Arena {
  // The whole arena starts as one free chunk at offset 16. The root's initializer has already run
  // when this body does, so the first free meets an empty tree; offset 0 stands for "no chunk".
  explicit Arena(uint32_t size) : words((size + 16) / 4 + 1) { xstFreeChunk(base(), &root, size, 16); }
  void *base() { return words.data(); }
  FreeChunk *at(uint32_t offset) { return reinterpret_cast<FreeChunk *>(reinterpret_cast<char *>(base()) + offset); }
  ReturnCode allocate(uint32_t request, uint32_t *granted, uint32_t *offset) {
    *granted = request;
    // The size goes both ways: the request goes in, and the size really granted comes back. That
    // granted size is what has to be given to free() later.
    return xstAllocateChunk(base(), &root, granted, offset);
  }
  void free(uint32_t offset, uint32_t size) { xstFreeChunk(base(), &root, size, offset); }
  // The free chunks in offset order, checking the tree's invariants on the way.
  std::vector<std::pair<uint32_t, uint32_t>> chunks() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    walk(root, 0, UINT32_MAX, UINT32_MAX, out);
    // Strictly less, because two chunks that merely touch should have been merged: 12 bytes at 16
    // followed by a chunk at 28 fails.
    for (size_t i = 1; i < out.size(); ++i)
      EXPECT_LT(out[i - 1].first + out[i - 1].second, out[i].first) << "free chunks touch";
    return out;
  }
  // The tree is ordered two ways at once: by offset from left to right, and by size from parent to
  // child. Visiting left, node, right therefore yields the chunks in offset order, while the
  // half-open range lo to hi narrows at each level.
  void walk(uint32_t node, uint32_t lo, uint32_t hi, uint32_t parentSize,
            std::vector<std::pair<uint32_t, uint32_t>> &out) {
    if (node == 0) return;
    FreeChunk *n = at(node);
    EXPECT_TRUE(lo <= node && node < hi) << "search order broken at " << node;
    EXPECT_LE(n->Size, parentSize) << "a child larger than its parent at " << node;
    EXPECT_TRUE(n->Size >= 12 && n->Size % 4 == 0) << n->Size;
    walk(n->Left, lo, node, n->Size, out);
    out.emplace_back(node, n->Size);
    // The right subtree has to start at or beyond this chunk's end, so an overlapping chunk is
    // reported as broken search order. One that starts exactly at the end passes here and is
    // caught in chunks().
    walk(n->Right, node + n->Size, hi, n->Size, out);
  }
  std::vector<uint32_t> words;
  uint32_t root = 0;
};

// Each case takes the front of a fresh arena. A request of 101 is granted 104, so the remaining
// chunk starts at 120 and holds 920 bytes.
TEST(FreeChunkTree, RequestsRoundUpToFourWithTwelveTheSmallest) {
  struct Case {
    uint32_t request, granted;
  } cases[] = {{1, 12}, {4, 12}, {11, 12}, {12, 12}, {13, 16}, {16, 16}, {17, 20}, {101, 104}};
  for (const Case &c : cases) {
    Arena a(1024);
    uint32_t granted = 0, offset = 0;
    ASSERT_EQ(a.allocate(c.request, &granted, &offset), 0u);
    EXPECT_EQ(granted, c.granted) << c.request;
    EXPECT_EQ(offset, 16u);
    EXPECT_EQ(a.chunks(), (std::vector<std::pair<uint32_t, uint32_t>>{{16 + granted, 1024 - granted}}));
  }
}

// The remainder decides. Taking 28 from 40 would leave 12, which stays with the block, so 40 is
// granted; taking 28 from 44 leaves 16, which becomes a free chunk at 16 + 28 = 44.
TEST(FreeChunkTree, AChunkTwelveBytesTooBigIsGivenWholeAndSixteenIsSplit) {
  uint32_t granted = 0, offset = 0;
  Arena whole(40);
  ASSERT_EQ(whole.allocate(28, &granted, &offset), 0u);
  EXPECT_EQ(granted, 40u);
  EXPECT_EQ(whole.root, 0u) << "nothing is left free";
  Arena split(44);
  ASSERT_EQ(split.allocate(28, &granted, &offset), 0u);
  EXPECT_EQ(granted, 28u);
  EXPECT_EQ(split.chunks(), (std::vector<std::pair<uint32_t, uint32_t>>{{44, 16}}));
  EXPECT_EQ(split.allocate(17, &granted, &offset), static_cast<ReturnCode>(xecS_E_NO_MEM))
      << "the largest chunk is the root: one comparison refuses";
}

// The three blocks fill the arena exactly, at 16, 28 and 40. Freeing the outer two leaves a gap
// from 28 to 40, and the middle block then has to merge on both sides.
TEST(FreeChunkTree, FreedNeighboursCoalesce) {
  Arena a(48);
  uint32_t g = 0, x = 0, y = 0, z = 0;
  ASSERT_EQ(a.allocate(12, &g, &x), 0u);
  ASSERT_EQ(a.allocate(12, &g, &y), 0u);
  ASSERT_EQ(a.allocate(24, &g, &z), 0u);
  ASSERT_EQ(a.root, 0u);
  a.free(x, 12);
  a.free(z, 24);
  EXPECT_EQ(a.chunks().size(), 2u);
  a.free(y, 12);
  EXPECT_EQ(a.chunks(), (std::vector<std::pair<uint32_t, uint32_t>>{{16, 48}}))
      << "a block between two free chunks joins them";
  ASSERT_EQ(a.allocate(48, &g, &x), 0u);
  // One block of 48 is handed back in two parts, 12 and then 36, so the second part meets a free
  // neighbour only on its lower side.
  a.free(x, 12);
  a.free(x + 12, 36);
  EXPECT_EQ(a.chunks(), (std::vector<std::pair<uint32_t, uint32_t>>{{16, 48}})) << "one neighbour";
}

// The sizes add up to 96, so nothing is left over. Blocks 1, 3 and 5 stay allocated to keep the
// freed ones apart: the 24-byte chunk becomes the root, with a 12-byte chunk on either side.
TEST(FreeChunkTree, OnEqualChildrenTheDescentGoesLeft) {
  Arena a(96);
  uint32_t g = 0, o[6];
  for (uint32_t i = 0, sizes[6] = {12, 12, 24, 12, 12, 24}; i < 6; ++i) ASSERT_EQ(a.allocate(sizes[i], &g, &o[i]), 0u);
  a.free(o[0], 12);
  a.free(o[2], 24);
  a.free(o[4], 12);
  ASSERT_EQ(a.root, o[2]);
  ASSERT_EQ(a.at(a.root)->Left, o[0]);
  ASSERT_EQ(a.at(a.root)->Right, o[4]);
  uint32_t offset = 0;
  ASSERT_EQ(a.allocate(12, &g, &offset), 0u);
  EXPECT_EQ(offset, o[0]) << "the lower offset is used first";
}

TEST(FreeChunkTree, RandomAllocationsAndFreesKeepTheInvariants) {
  const uint32_t size = 32768;
  Arena a(size);
  std::map<uint32_t, uint32_t> used;
  // The fixed seed makes each run repeat the same sequence, so a failing step number can be
  // reproduced.
  std::mt19937 rng(20240611);
  for (int step = 0; step < 4000; ++step) {
    if (used.empty() || rng() % 100 < 60) {
      uint32_t granted = 0, offset = 0;
      uint32_t request = 1 + rng() % 300;
      ReturnCode rc = a.allocate(request, &granted, &offset);
      if (rc == 0) {
        ASSERT_GE(granted, request);
        uint32_t rounded = std::max<uint32_t>((request + 3) & ~3u, 12);
        // A remainder of up to 12 bytes stays with the block. A request of 101 rounds to 104 and
        // may be granted up to 116.
        ASSERT_LE(granted, rounded + 12) << "at most 12 bytes beyond the rounded request";
        used[offset] = granted;
      } else {
        ASSERT_EQ(rc, static_cast<ReturnCode>(xecS_E_NO_MEM));
      }
    } else {
      auto it = std::next(used.begin(), static_cast<long>(rng() % used.size()));
      a.free(it->first, it->second);
      used.erase(it);
    }
    if (step % 50 != 0) continue;
    // Free and used space tile the arena exactly.
    std::map<uint32_t, uint32_t> all(used);
    // A free chunk that starts where a used block starts makes emplace return false, which shows
    // the same space counted twice.
    for (auto [offset, length] : a.chunks()) ASSERT_TRUE(all.emplace(offset, length).second);
    uint32_t next = 16;
    for (auto [offset, length] : all) {
      ASSERT_EQ(offset, next) << "overlap or hole at step " << step;
      next += length;
    }
    ASSERT_EQ(next, 16 + size);
    if (HasFatalFailure()) return;
  }
}

// ---- across processes ----------------------------------------------------------------

struct Shared {
  // The block handles live in the set's control block, so that a child process connecting to the
  // set finds the parent's blocks there.
  HSHMEMB Blocks[3];
};

class SharedBlocks : public kjmtest::SubpoolTest {
 protected:
  // Uses EXPECT rather than ASSERT because the function returns a value, which a fatal assertion
  // does not allow. A failure is recorded and the handle is returned all the same.
  HSHMEMS Create(const char *name, HSHMEMB *ctrl) {
    HSHMEMS hsms{};
    HMTX mutex{};
    EXPECT_EQ(xcsCreateSharedMemSet(hsp_, name, 0, 8192, sizeof(Shared), 0, &hsms, ctrl, &mutex), 0u);
    return hsms;
  }
  void Destroy(const HSHMEMS &hsms) {
    // The result says that this was the last connection, so a child must have disconnected before
    // the parent gets here.
    EXPECT_EQ(xcsDisconnectSharedMem(hsms), static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS));
    EXPECT_EQ(xcsDestroySharedMemSet(hsms, xcsDESTROY_ALWAYS), 0u);
  }
};

KJM_CHILD(freer) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  HSHMEMS hsms{};
  HSHMEMB ctrl{};
  if (sp == nullptr || !kjmtest::ConnectSet(sp, "HOLES", &hsms, &ctrl)) return 10;
  Shared *s = Address<Shared>(ctrl);
  // The middle block goes last, when both its neighbours are already free. The exit code tells
  // which block failed: 11, 12 or 13, against 10 for a failed join or connect.
  for (int i : {0, 2, 1})
    if (xcsFreeMemBlock(hsms, s->Blocks[i]) != 0) return 11 + i;
  xcsDisconnectSharedMem(hsms);
  return kjmtest::LeaveTestSubpool(sp, mini);
}

TEST_F(SharedBlocks, BlocksFreedByAnotherProcessCoalesceWithTheFreeSpace) {
  HSHMEMB ctrl{};
  HSHMEMS hsms = Create("HOLES", &ctrl);
  Shared *s = Address<Shared>(ctrl);
  for (HSHMEMB &b : s->Blocks) ASSERT_EQ(xcsAllocateMemBlock(hsms, 100, 0, &b, nullptr), 0u);
  const HSHMEMB first = s->Blocks[0];
  // Address gives the start of the data. Stepping back over the block's header and then over its
  // offset reaches the start of the extent, from which the free-tree offsets count too.
  char *extent = Address<char>(first) - sizeof(BlockHeader) - first.Offset;
  auto *header = reinterpret_cast<ExtentHeader *>(extent);
  EXPECT_EQ(reinterpret_cast<BlockHeader *>(extent + first.Offset)->Length, 220u)
      << "100 bytes of data with a 100-byte header and a 20-byte tail";

  auto child = Child::Start("freer", {root()});
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto *free = reinterpret_cast<FreeChunk *>(extent + header->FreeRoot);
  EXPECT_EQ(header->FreeRoot, first.Offset) << "the three blocks and the space after them are one chunk";
  EXPECT_EQ(free->Left, 0u);
  EXPECT_EQ(free->Right, 0u);
  // The chunk reaches the end of the extent, so the space behind the third block has merged in as
  // well.
  EXPECT_EQ(free->Size, header->TotalSize - first.Offset);
  Destroy(hsms);
}

TEST_F(SharedBlocks, TheChainHoldsEveryLiveBlockWhateverTheOrderOfFrees) {
  HSHMEMB ctrl{};
  HSHMEMS hsms = Create("CHAIN", &ctrl);
  std::vector<HSHMEMB> live(40);
  for (HSHMEMB &b : live) ASSERT_EQ(xcsAllocateMemBlock(hsms, 24, 0, &b, nullptr), 0u);
  SetControlBlock *set = nullptr;
  {
    // The guard covers only the lookup in the list. The control block found there is used after
    // the lock is released, which relies on the set existing until Destroy at the end.
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSet *s = nullptr;
    ASSERT_EQ(xihGetSetConnDetailsFromListByID(hsms.Shmid, &s), 0u);
    set = s->ControlBlock;
  }
  std::mt19937 rng(7);
  while (!live.empty()) {
    size_t i = rng() % live.size();
    ASSERT_EQ(xcsFreeMemBlock(hsms, live[i]), 0u);
    live.erase(live.begin() + static_cast<long>(i));
    // Newest first down to the set's own block, each member once, each
    // recording the member before it.
    size_t found = 0;
    HSHMEMB newer = NULL_HSHMEMB;
    for (HSHMEMB cur = set->ChainHead; cur.Set.Valid != 0;) {
      auto *h = reinterpret_cast<BlockHeader *>(Address<char>(cur) - sizeof(BlockHeader));
      ASSERT_EQ(std::memcmp(h->StrucId, "XSHB", 4), 0);
      // No newer member has been seen yet, so this is the head of the chain. The others have to
      // carry the offset of the member visited just before them.
      if (newer.Set.Valid == 0) {
        EXPECT_EQ(h->ChainState, xstCHAIN_NEWEST);
      } else {
        EXPECT_EQ(h->ChainState, xstCHAIN_BEHIND);
        EXPECT_EQ(h->NewerOffset, newer.Offset);
      }
      for (const HSHMEMB &b : live) found += xstEqualHSHMEMB(b, cur) ? 1 : 0;
      newer = cur;
      cur = h->Link;
    }
    // The set's own block is on the chain but not in the live list, so it is not counted. After
    // the last free the count has to be 0.
    ASSERT_EQ(found, live.size());
  }
  Destroy(hsms);
}

class ScannedBlocks : public SharedBlocks {
 protected:
  void SetUp() override {
    // Has to precede the base set-up, because the test expects the scan flag to be on already when
    // its body starts. TearDown removes the variable so that later tests run without it.
    setenv("AKJ_SCAN_MEMORY_BLOCKS", "ON", 1);
    SharedBlocks::SetUp();
  }
  void TearDown() override {
    SharedBlocks::TearDown();
    unsetenv("AKJ_SCAN_MEMORY_BLOCKS");
  }
};

// Arguments after the root are the set's name, the offset from the first block's data, which may
// be negative, and the byte to store there.
KJM_CHILD(damager) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  HSHMEMS hsms{};
  HSHMEMB ctrl{};
  if (sp == nullptr || !kjmtest::ConnectSet(sp, argv[2], &hsms, &ctrl)) return 10;
  char *data = Address<char>(Address<Shared>(ctrl)->Blocks[0]);
  data[std::atoi(argv[3])] = argv[4][0];
  xcsDisconnectSharedMem(hsms);
  return kjmtest::LeaveTestSubpool(sp, mini);
}

TEST_F(ScannedBlocks, DamageByAnotherProcessIsFoundByTheNextAllocation) {
  // With a 100-byte header and a 20-byte tail, offset 100 is the first byte of the tail, 110 lies
  // further inside it, and -100 is the first byte of the header.
  struct Case {
    const char *set;
    const char *at;  // relative to the data of a 100-byte block
    const char *probe;
    const char *comment;
  } cases[] = {
      {"OVERRUN", "100", "XC290002", "invalid tail eyecatcher"},
      {"CHECKS", "110", "XC290003", "invalid tail check block"},
      {"UNDERRUN", "-100", "XC290001", "invalid header eyecatcher"},
  };
  ASSERT_TRUE(CSCtrl->Flags & xihFLAG_SCAN_MEMORY_BLOCKS);
  for (const Case &c : cases) {
    ExpectFfst(c.probe);
    // The end of each round clears the flag, so it has to be set again or the next case would go
    // unscanned.
    CSCtrl->Flags |= xihFLAG_SCAN_MEMORY_BLOCKS;
    HSHMEMB ctrl{};
    HSHMEMS hsms = Create(c.set, &ctrl);
    HSHMEMB &block = Address<Shared>(ctrl)->Blocks[0];
    ASSERT_EQ(xcsAllocateMemBlock(hsms, 100, 0, &block, nullptr), 0u);
    auto child = Child::Start("damager", {root(), c.set, c.at, "Z"});
    int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.set;
    HSHMEMB next{};
    // The new block has nothing to do with the damaged one; it is the scan made during the
    // allocation that stops the call.
    EXPECT_EQ(xcsAllocateMemBlock(hsms, 16, 0, &next, nullptr), static_cast<ReturnCode>(xecSTOP_ALL)) << c.set;
    EXPECT_NE(FfstText().find(c.comment), std::string::npos) << c.comment;
    // The damage stays: the set goes without a scan.
    CSCtrl->Flags &= ~xihFLAG_SCAN_MEMORY_BLOCKS;
    Destroy(hsms);
  }
}

}  // namespace
