// Waiter blocks: the block reserved for a mutex, the anchor's pool, and the
// queue operations.
#include <cstring>

#include "semaphore_fixture.h"
#include "waiter_blocks.h"

namespace {

using kjmtest::CellAddress;

WaiterBlock *block(const HQC &h) { return CellAddress<WaiterBlock>(h); }

class WaiterBlocks : public kjmtest::SemaphoreTest {
 protected:
  // The pool's extents of 8000 blocks need more than the subpool's first extent.
  WaiterBlocks() { subpoolOptions_ = xcsMEM_SET_MAY_GROW; }

  HQC Waiter(uint32_t pid) {
    HQC h = xllCreateWaiter(subpool_, &scb_);
    EXPECT_FALSE(xstIsNullHQC(h));
    block(h)->Pid = pid;
    block(h)->Tid = 1;
    return h;
  }
  SemaphoreControlBlock scb_{};
};

TEST_F(WaiterBlocks, TheReservedBlockGoesToOneWaiterAtATimeAndOthersComeFromThePool) {
  scb_.xllSCBWaiter = NULL_HQC;
  const HQC reserved = xllCreateWaiter(subpool_, &scb_);
  ASSERT_FALSE(xstIsNullHQC(reserved));
  const HQCB pool = anchor_->WaiterPool;
  ASSERT_NE(pool.Set.Valid, 0u) << "the pool is made on the first request";
  EXPECT_EQ(std::memcmp(block(reserved)->StrucId, "XLTW", 4), 0);
  // What the creator of a process-shared mutex does with it.
  block(reserved)->Flags = xllWAITER_RESERVED;
  scb_.xllSCBWaiter = reserved;

  const HQC first = xllCreateWaiter(subpool_, &scb_);
  EXPECT_TRUE(xstEqualHQC(first, reserved));
  EXPECT_EQ(block(first)->Flags, xllWAITER_RESERVED | xllWAITER_IN_USE);
  const HQC second = xllCreateWaiter(subpool_, &scb_);
  EXPECT_FALSE(xstEqualHQC(second, reserved)) << "the reserved block is in use";
  EXPECT_TRUE(xstEqualHSHMEMB(anchor_->WaiterPool, pool)) << "and the pool is reused";

  // Destroyed, the reserved block is the SCB's again, handed out afresh.
  block(first)->State = xllWAITER_FINISHED;
  block(first)->Next = second;
  xllDestroyWaiter(first, block(first));
  EXPECT_EQ(block(reserved)->Flags, xllWAITER_RESERVED);
  EXPECT_EQ(std::memcmp(block(reserved)->StrucId, "XLTW", 4), 0);
  const HQC again = xllCreateWaiter(subpool_, &scb_);
  EXPECT_TRUE(xstEqualHQC(again, reserved));
  EXPECT_EQ(block(again)->State, xllWAITER_HANDED_OUT);
  EXPECT_TRUE(xstIsNullHQC(block(again)->Next));

  xllDestroyWaiter(second, block(second));
  EXPECT_EQ(block(second)->StrucId[0], '?') << "an ordinary block goes back to the pool";
}

TEST_F(WaiterBlocks, AppendingPrunesFinishedBlocksAndRemovingAStrangerChangesNothing) {
  HQC head = NULL_HQC;
  const HQC gone1 = Waiter(0), gone2 = Waiter(0);
  xllAddToTail(gone1, &head);
  block(gone1)->Next = gone2;  // both finished: process id 0
  const HQC live = Waiter(77);
  xllAddToTail(live, &head);
  EXPECT_TRUE(xstEqualHQC(head, live)) << "the finished blocks were pruned on the way";
  EXPECT_EQ(block(gone1)->StrucId[0], '?');
  EXPECT_EQ(block(gone2)->StrucId[0], '?');

  const HQC next = Waiter(78), last = Waiter(79);
  xllAddToTail(next, &head);
  xllAddToTail(last, &head);
  xllRemoveWaiterBlock(next, &head);
  EXPECT_TRUE(xstEqualHQC(block(live)->Next, last));
  EXPECT_EQ(block(next)->StrucId[0], '?');

  // A block no link names: reported, and neither the list nor the block changes.
  ExpectFfst("XY294000");
  const HQC stranger = Waiter(80);
  xllRemoveWaiterBlock(stranger, &head);
  EXPECT_EQ(std::memcmp(block(stranger)->StrucId, "XLTW", 4), 0);
  EXPECT_TRUE(xstEqualHQC(head, live));
  EXPECT_TRUE(xstEqualHQC(block(live)->Next, last));
  xllRemoveWaiterBlock(live, &head);
  EXPECT_TRUE(xstEqualHQC(head, last)) << "removing the head";
}

}  // namespace
