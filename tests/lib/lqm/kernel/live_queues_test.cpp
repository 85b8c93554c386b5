// The live-queue block: its initial state, the waiter lists and their waiter state, the queue
// list's consistency check, and waiters linked and unlinked by processes that die half-way.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "../kernel_fixture.h"

namespace {

using kjmtest::Child;
using kjmtest::KernelTest;
using kjmtest::Padded;

// Tests the part of a queue that tracks its waiters: the block's first state, the building and
// removal of the waiter lists, and the list of queues the kernel walks. Waiters are plain cells
// tagged with a number, so a walk of a list can be compared with the expected order. The last test
// lets child processes die in the middle of a list change and checks that the next linker repairs
// it. List changes are made under the queue's object lock.
class LiveQueues : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    qh_ = NewQueue("WAITED.Q");
    lq_ = kqiLiveQueue(qh_);
  }
  void Lock(QHandle *qh) { ASSERT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u); }
  void Unlock(QHandle *qh) { ASSERT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u); }
  // The cell comes back unlinked and without an event, since nothing here sleeps on it. The tag is
  // kept in GetOptions, where Walk reads it back.
  HQC NewWaiter(uint32_t tag) {
    HQC cell = NULL_HQC;
    EXPECT_EQ(xcsAllocateQuickCell(KAnchor()->WaiterPool, &cell), 0u);
    void *address = nullptr;
    xcsHQCtoPTRFn(cell, &address);
    GetWaiter *w = static_cast<GetWaiter *>(address);
    std::memset(w, 0, sizeof *w);
    std::memcpy(w->StrucId, kqiWAITER_EYE, 4);
    w->Self = cell;
    w->GetOptions = tag;
    return cell;
  }
  // Call this with the queue locked: the repair may change the list before the walk reads it.
  // Returning true from the callback goes on to the next cell, so the tags come out in list order.
  std::vector<uint32_t> Walk(KernelListHeader *list) {
    std::vector<uint32_t> tags;
    EXPECT_EQ(kqiListRepair(0, list), 0u);
    EXPECT_EQ(kqiListWalk(0, list, [&](HQC, void *cell) {
                tags.push_back(static_cast<GetWaiter *>(cell)->GetOptions);
                return true;
              }),
              0u);
    return tags;
  }
  QHandle *qh_ = nullptr;
  KernelLiveQueue *lq_ = nullptr;
};

TEST_F(LiveQueues, ANewQueuesBlockHasNothingCountedNoWaiterListsAndNoServiceInterval) {
  EXPECT_EQ(std::memcmp(lq_->StrucId, "KLQ ", 4), 0);
  EXPECT_EQ(lq_->PathRefCount, 0);
  EXPECT_EQ(lq_->ChangeCount, 0u);
  EXPECT_EQ(lq_->Deleted, 0);
  EXPECT_EQ(lq_->InputState, 0);
  EXPECT_EQ(lq_->BrowseCount, 0);
  EXPECT_EQ(lq_->Provisional, 0);
  EXPECT_EQ(lq_->Loaded, 0);
  EXPECT_EQ(lq_->WaiterState, kqiWAITERS_NONE);
  EXPECT_TRUE(xstIsNullHQC(lq_->QueueEntry));
  EXPECT_EQ(lq_->LastTriggerTime[0] | lq_->LastTriggerTime[1], 0u);
  EXPECT_EQ(lq_->Magic.Operation, 0);
  // The unset service interval is all ones, unlike the other fields, whose unset value is zero.
  EXPECT_EQ(lq_->ServiceIntervalTime[0], 0xFFFFFFFFu);
  // The live block lies inside the queue handle's own storage, so this pins the layout: a field
  // added or resized ahead of Magic moves the offset away from 1424.
  EXPECT_EQ(reinterpret_cast<char *>(&lq_->Magic) - reinterpret_cast<char *>(qh_), 1424);
}

TEST_F(LiveQueues, TheWaiterStateGoesFromNoListsToListedAndBackThroughBuilt) {
  Lock(qh_);
  std::vector<uint32_t> states{lq_->WaiterState};
  EXPECT_EQ(kqiInitWaiters(qh_), 0u);
  states.push_back(lq_->WaiterState);
  // This takes the queue off the queue list but leaves its waiter lists built, which is state 1
  // and not 0.
  EXPECT_EQ(kqiUnlinkByMagic(qh_), 0u);
  states.push_back(lq_->WaiterState);
  EXPECT_EQ(kqiInitWaiters(qh_), 0u) << "built lists are put on the queue list again";
  states.push_back(lq_->WaiterState);
  // The sentinel is remembered because an unchanged state alone would not show whether the lists
  // had been thrown away and built anew.
  const HQC sentinel = lq_->Getters.Sentinel;
  EXPECT_EQ(kqiInitWaiters(qh_), 0u) << "a second open for input changes nothing";
  EXPECT_TRUE(xstEqualHQC(lq_->Getters.Sentinel, sentinel));
  EXPECT_EQ(kqiTermWaiters(qh_), 0u);
  states.push_back(lq_->WaiterState);
  // In order: 0 before any lists, 3 built and listed, 1 built but unlisted, 3 listed again, and 0
  // once both are gone.
  EXPECT_EQ(states, (std::vector<uint32_t>{0, 3, 1, 3, 0}));
  EXPECT_TRUE(xstIsNullHQC(lq_->QueueEntry));
  EXPECT_TRUE(xstIsNullHQC(lq_->Getters.Sentinel) && xstIsNullHQC(lq_->Browsers.Sentinel));
  Unlock(qh_);
  EXPECT_EQ(kqiCheckWaiters(), 0u) << "the empty queue list is sound";
}

TEST_F(LiveQueues, WaitersJoinTheTailAndEveryWalkVisitsThemInTheOrderOfTheirWaits) {
  Lock(qh_);
  ASSERT_EQ(kqiInitWaiters(qh_), 0u);
  const HQC a = NewWaiter(1), b = NewWaiter(2), c = NewWaiter(3);
  for (HQC w : {a, b, c}) EXPECT_EQ(kqiLinkWaiter(qh_, w), 0u);
  EXPECT_EQ(Walk(&lq_->Getters), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(Walk(&lq_->Browsers).empty());
  // The middle waiter goes first, so both neighbours have to be joined to each other; the
  // remaining two then leave from the ends until only the sentinel is left.
  EXPECT_EQ(kqiUnlinkWaiter(qh_, b), 0u);
  EXPECT_EQ(Walk(&lq_->Getters), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(kqiUnlinkWaiter(qh_, a), 0u);
  EXPECT_EQ(kqiUnlinkWaiter(qh_, c), 0u);
  EXPECT_TRUE(Walk(&lq_->Getters).empty());
  EXPECT_EQ(kqiTermWaiters(qh_), 0u);
  Unlock(qh_);
}

TEST_F(LiveQueues, TheCheckOfTheQueueListStopsTheQueueManagerAtAnEntryWhoseBlockIsNoQueue) {
  QHandle *other = NewQueue("OTHER.Q");
  for (QHandle *qh : {qh_, other}) {
    Lock(qh);
    ASSERT_EQ(kqiInitWaiters(qh), 0u);
    Unlock(qh);
  }
  EXPECT_EQ(kqiCheckWaiters(), 0u);
  // Each kind of damage is done alone and put right before the next, so each report can come from
  // only one cause. The checks cover the queue's eye-catcher, its own handle and the entry's
  // eye-catcher.
  std::memcpy(other->StrucId, ">QH ", 4);
  EXPECT_EQ(kqiCheckWaiters(), static_cast<ReturnCode>(xecSTOP_ALL));
  ExpectFfst("KN154004");
  std::memcpy(other->StrucId, "LQH ", 4);
  // A block whose own handle is not the one its entry names.
  const HSHMEMB self = other->Self;
  other->Self.Offset += 4;
  EXPECT_EQ(kqiCheckWaiters(), static_cast<ReturnCode>(xecSTOP_ALL));
  ExpectFfst("KN154005");
  other->Self = self;
  void *cell = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(kqiLiveQueue(other)->QueueEntry, &cell), 0u);
  std::memcpy(static_cast<QueueListEntry *>(cell)->StrucId, "XXXX", 4);
  EXPECT_EQ(kqiCheckWaiters(), static_cast<ReturnCode>(xecSTOP_ALL));
  ExpectFfst("KN154002");
  std::memcpy(static_cast<QueueListEntry *>(cell)->StrucId, "KBQE", 4);
  // The final check shows that all three repairs took, and leaves a sound list for the tear-down.
  EXPECT_EQ(kqiCheckWaiters(), 0u);
}

// argv: root, crash point. Links a waiter on WAITED.Q (and unlinks it) under the queue's lock.
KJM_CHILD(waiter_death) {
  // The crash point has to be in the environment before the kernel code runs in this process.
  setenv("KJM_CRASH_POINT", argv[2], 1);
  DapContext context{};
  if (!kjmtest::JoinKernel(argv, &context)) return 10;
  HSHMEMB queue = NULL_HSHMEMB;
  if (apiEnquireObject(&context, Padded("WAITED.Q").data(), apiOT_LOCAL_QUEUE, nullptr, &queue, 0) != 0) return 11;
  // The handle is turned into an address again here, because an address from the parent need not
  // be valid in this process.
  void *address = nullptr;
  xcsHSHMEMBtoPTRFn(&queue, &address);
  QHandle *qh = static_cast<QHandle *>(address);
  HQC cell = NULL_HQC;
  if (xcsAllocateQuickCell(kqiAnchor()->WaiterPool, &cell) != 0) return 12;
  xcsHQCtoPTRFn(cell, &address);
  GetWaiter *w = static_cast<GetWaiter *>(address);
  std::memset(w, 0, sizeof *w);
  std::memcpy(w->StrucId, kqiWAITER_EYE, 4);
  w->Self = cell;
  w->GetOptions = 99;
  if (apiLockQHandle(&context, queue, apiLOCK_OBJECT) != 0) return 13;
  if (kqiLinkWaiter(qh, cell) != 0) return 14;
  // Reached only when the link survived, so one child serves both crash points. Exit codes 10 to
  // 14 name the step that failed, and 15 means that neither point killed the process.
  kqiUnlinkWaiter(qh, cell);
  return 15;
}

TEST_F(LiveQueues, AWaiterOfAProcessThatDiesWhileLinkingOrUnlinkingItIsLeftOffTheList) {
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  Lock(qh_);
  ASSERT_EQ(kqiInitWaiters(qh_), 0u);
  const HQC first = NewWaiter(1);
  ASSERT_EQ(kqiLinkWaiter(qh_, first), 0u);
  // The child takes this same lock, so the test must have let go of it before starting one.
  Unlock(qh_);
  for (const char *point : {"kernel-list-insert-linked-187", "kernel-list-remove-unlinked-188"}) {
    SCOPED_TRACE(point);
    Child child = Child::Start("waiter_death", {root(), point});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // Both deaths leave the same intent. A waiter caught half-way through being linked is
    // therefore removed, not completed, just like one caught while leaving.
    EXPECT_EQ(lq_->Getters.Intent.Stage, kqiINTENT_REMOVE);
    Lock(qh_);
    const HQC next = NewWaiter(2);
    EXPECT_EQ(kqiLinkWaiter(qh_, next), 0u) << "the linker repairs the list first";
    // The dead child's tag was 99. Its absence shows that the repair dropped that waiter and kept
    // the one linked before it.
    EXPECT_EQ(Walk(&lq_->Getters), (std::vector<uint32_t>{1, 2}));
    // With this waiter gone, the second crash point starts from the same list as the first,
    // holding only tag 1.
    EXPECT_EQ(kqiUnlinkWaiter(qh_, next), 0u);
    Unlock(qh_);
  }
}

}  // namespace
