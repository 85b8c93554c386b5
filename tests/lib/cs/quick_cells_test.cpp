// Quick-cell pools in a shared memory set: growth and release of extents,
// handles that translate in every attached process, and the argument checks.
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "exit_status.h"
#include "quick_cells.h"
#include "subpool_fixture.h"

namespace {

using kjmtest::Address;
using kjmtest::Child;

constexpr uint32_t kCells = 33;

struct Shared {
  HQCB Pool;
  uint32_t Count;
  HQC Cells[3 * kCells];
};


// The extents of a pool, newest first.
std::vector<HSHMEMB> extents_of(const HQCB &pool) {
  std::vector<HSHMEMB> out;
  auto *qcb = Address<QuickCellBlock>(pool);
  for (HSHMEMB h = qcb->FirstExtent; h.Set.Valid != 0; h = Address<QuickCellExtent>(h)->Next) out.push_back(h);
  return out;
}

char *cell(const HQC &h) {
  void *p = nullptr;
  return xcsHQCtoPTRFn(h, &p) == 0 ? static_cast<char *>(p) : nullptr;
}

class QuickCells : public kjmtest::SubpoolTest {
 protected:
  void SetUp() override {
    SubpoolTest::SetUp();
    HMTX mutex{};
    ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "CELLS", 0, 16384, sizeof(Shared), xcsMEM_SET_MAY_GROW, &hsms_,
                                    &ctrl_, &mutex),
              0u);
    shared_ = Address<Shared>(ctrl_);
  }
  void TearDown() override {
    xcsDisconnectSharedMem(hsms_);
    EXPECT_EQ(xcsDestroySharedMemSet(hsms_, xcsDESTROY_ALWAYS), 0u);
    SubpoolTest::TearDown();
  }
  HSHMEMS hsms_{};
  HSHMEMB ctrl_{};
  Shared *shared_ = nullptr;
};

// Reads every cell the parent wrote, fills the pool's second extent and makes a third.
KJM_CHILD(cell_user) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  HSHMEMS hsms{};
  HSHMEMB ctrl{};
  if (sp == nullptr || !kjmtest::ConnectSet(sp, "CELLS", &hsms, &ctrl)) return 10;
  auto *s = Address<Shared>(ctrl);
  for (uint32_t i = 0; i < s->Count; ++i) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "parent %u", i);
    const char *text = cell(s->Cells[i]);
    if (text == nullptr || std::strcmp(text, expected) != 0) return 11;
  }
  while (s->Count < 2 * kCells + 1) {
    HQC &h = s->Cells[s->Count];
    if (xcsAllocateQuickCell(s->Pool, &h) != 0) return 12;
    std::snprintf(cell(h), 20, "child %u", s->Count);
    ++s->Count;
  }
  xcsDisconnectSharedMem(hsms);
  return kjmtest::LeaveTestSubpool(sp, mini);
}

TEST_F(QuickCells, PoolOf33CellsGrowsAndReleasesExtentsAndItsHandlesTranslateEverywhere) {
  ASSERT_EQ(xcsAllocateQuickCellBlock(hsms_, 18, kCells, &shared_->Pool), 0u);
  EXPECT_EQ(Address<QuickCellBlock>(shared_->Pool)->CellSize, 20u) << "rounded to whole words";
  for (uint32_t i = 0; i <= kCells; ++i) {
    HQC &h = shared_->Cells[i];
    ASSERT_EQ(xcsAllocateQuickCell(shared_->Pool, &h), 0u) << i;
    std::snprintf(cell(h), 20, "parent %u", i);
    shared_->Count = i + 1;
  }
  // The bitmap's second word names cell 32 and 31 numbers past the end: those never count.
  std::vector<HSHMEMB> grown = extents_of(shared_->Pool);
  ASSERT_EQ(grown.size(), 2u) << "the 34th cell needs a second extent";
  EXPECT_EQ(shared_->Cells[kCells - 1].QCNumber, kCells - 1);
  EXPECT_EQ(shared_->Cells[kCells].QCNumber, 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(shared_->Cells[kCells].Block, grown[0])) << "the new extent goes first";

  auto child = Child::Start("cell_user", {root()});
  ASSERT_EQ(kjmtest::ExitCode(child.Wait()), 0);
  ASSERT_EQ(shared_->Count, 2 * kCells + 1);
  for (uint32_t i = kCells + 1; i < shared_->Count; ++i) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "child %u", i);
    ASSERT_STREQ(cell(shared_->Cells[i]), expected) << "a cell in an extent the child added";
  }
  std::vector<HSHMEMB> three = extents_of(shared_->Pool);
  ASSERT_EQ(three.size(), 3u);

  // The oldest extent, emptied, goes back to the set.
  for (uint32_t i = 0; i < kCells; ++i) ASSERT_EQ(xcsFreeQuickCell(shared_->Pool, shared_->Cells[i]), 0u);
  std::vector<HSHMEMB> after = extents_of(shared_->Pool);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(xstEqualHSHMEMB(after[1], three[1])) << "the chain skips the released extent";
  // The first extent stays even when its last cell goes.
  ASSERT_EQ(xcsFreeQuickCell(shared_->Pool, shared_->Cells[2 * kCells]), 0u);
  EXPECT_EQ(extents_of(shared_->Pool).size(), 2u);
  for (uint32_t i = kCells; i < 2 * kCells; ++i)
    ASSERT_EQ(xcsFreeQuickCell(shared_->Pool, shared_->Cells[i]), 0u);
  EXPECT_EQ(extents_of(shared_->Pool).size(), 1u);

  // A freed cell is handed out again.
  HQC again{};
  ASSERT_EQ(xcsAllocateQuickCell(shared_->Pool, &again), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(again.Block, three[0]));

  const HQCB stale = shared_->Pool;
  ASSERT_EQ(xcsFreeQuickCellBlock(hsms_, shared_->Pool), 0u);
  EXPECT_EQ(xcsAllocateQuickCell(stale, &again), static_cast<ReturnCode>(xecS_E_INVALID_HQCB))
      << "a destroyed pool is refused";
}

TEST_F(QuickCells, ArgumentsAndHandlesAreChecked) {
  HQCB pool = NULL_HQCB;
  EXPECT_EQ(xcsAllocateQuickCellBlock(hsms_, 16, 0, &pool), static_cast<ReturnCode>(xecS_E_INIT_ALLOCATION_ZERO));
  EXPECT_EQ(xcsAllocateQuickCellBlock(hsms_, 0, 16, &pool), static_cast<ReturnCode>(xecS_E_BLOCKSIZEZERO));
  HQC h = NULL_HQC;
  EXPECT_EQ(xcsAllocateQuickCell(NULL_HQCB, &h), static_cast<ReturnCode>(xecS_E_INVALID_HQCB));
  EXPECT_EQ(xcsFreeQuickCell(NULL_HQCB, h), 0u) << "a null pool is nothing to free";
  void *p = &h;
  EXPECT_EQ(xcsHQCtoPTRFn(NULL_HQC, &p), 0u);
  EXPECT_EQ(p, nullptr);

  ASSERT_EQ(xcsAllocateQuickCellBlock(hsms_, 8, 4, &pool), 0u);
  EXPECT_EQ(xcsFreeQuickCellBlock(NULL_HSHMEMS, pool), static_cast<ReturnCode>(xecS_E_INVALID_HSMS));
  EXPECT_EQ(xcsFreeQuickCellBlock(hsms_, ctrl_), static_cast<ReturnCode>(xecS_E_INVALID_HQCB))
      << "a block that is not a pool";
  ASSERT_EQ(xcsAllocateQuickCell(pool, &h), 0u);
  HQC shifted = h;
  shifted.Offset += 4;
  EXPECT_EQ(xcsFreeQuickCell(pool, shifted), static_cast<ReturnCode>(xecS_E_INVALID_HQC))
      << "an offset that names no slot";

  // Cells keep 8-byte records aligned when the slot size allows it.
  HQCB wide = NULL_HQCB;
  ASSERT_EQ(xcsAllocateQuickCellBlock(hsms_, 100, 5, &wide), 0u);
  for (int i = 0; i < 5; ++i) {
    HQC c{};
    ASSERT_EQ(xcsAllocateQuickCell(wide, &c), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(cell(c)) % 8, 0u) << i;
  }

  // Both display forms name the same place; an address in no extent is none.
  const std::string byHandle = xllDisplayHQCasString(h);
  EXPECT_EQ(std::string(xllDisplayHSHMEMBasString(cell(h))), byHandle);
  int local = 0;
  EXPECT_STREQ(xllDisplayHSHMEMBasString(&local), "<BadPtr>");
  EXPECT_EQ(xcsFreeQuickCellBlock(hsms_, pool), 0u);
  EXPECT_EQ(xcsFreeQuickCellBlock(hsms_, wide), 0u);
}

TEST_F(QuickCells, ALongChainOfSmallFullExtentsIsReportedOnce) {
  ExpectFfst("XC014007");
  struct Pool {
    uint32_t size;
    bool reported;
  } pools[] = {{100, true}, {1000, false}};
  for (const Pool &pc : pools) {
    HQCB pool = NULL_HQCB;
    ASSERT_EQ(xcsAllocateQuickCellBlock(hsms_, pc.size, 10, &pool), 0u);
    // 101 full extents, then two more allocations that walk past them.
    for (int i = 0; i < 10 * 102 + 1; ++i) {
      HQC h{};
      ASSERT_EQ(xcsAllocateQuickCell(pool, &h), 0u) << i;
    }
    EXPECT_EQ(Address<QuickCellBlock>(pool)->BottleneckReported, pc.reported ? 1u : 0u) << pc.size;
    EXPECT_EQ(xcsFreeQuickCellBlock(hsms_, pool), 0u);
  }
  EXPECT_EQ(FfstProbes().size(), 1u) << "once per pool, and never for cells of 10000 bytes an extent";
}

}  // namespace
