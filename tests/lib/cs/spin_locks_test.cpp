// Spin locks in shared memory, taken and taken over across processes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "spin_locks.h"
#include "subpool_fixture.h"

namespace {

using kjmtest::Address;
using kjmtest::Child;

struct Guarded {
  SpinLock Lock;
  uint32_t Inside;
  uint32_t Obtained;
  uint32_t Overlaps;
};

class SpinLocks : public kjmtest::SubpoolTest {
 protected:
  void SetUp() override {
    SubpoolTest::SetUp();
    HMTX mutex{};
    ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "LOCKS", 0, 4096, sizeof(Guarded), 0, &hsms_, &ctrl_, &mutex), 0u);
    guarded_ = Address<Guarded>(ctrl_);
    ASSERT_NE(guarded_, nullptr);
    ASSERT_EQ(xllSpinLockInit(&guarded_->Lock), 0u);
  }
  void TearDown() override {
    xcsDisconnectSharedMem(hsms_);
    EXPECT_EQ(xcsDestroySharedMemSet(hsms_, xcsDESTROY_ALWAYS), 0u);
    SubpoolTest::TearDown();
  }
  HSHMEMS hsms_{};
  HSHMEMB ctrl_{};
  Guarded *guarded_ = nullptr;
};

Guarded *join_locks(char **argv, SubpoolHandle *mini) {
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, mini);
  HSHMEMS hsms{};
  HSHMEMB ctrl{};
  if (sp == nullptr || !kjmtest::ConnectSet(sp, "LOCKS", &hsms, &ctrl)) return nullptr;
  return Address<Guarded>(ctrl);
}

KJM_CHILD(holder) {
  SubpoolHandle mini{};
  Guarded *g = join_locks(argv, &mini);
  if (g == nullptr || xllSpinLockRequest(&g->Lock, -1) != 0) return 10;
  kjmtest::ChildSignal("held");
  for (;;) pause();
}

// Takes the lock, checks that nobody else is inside, stays a while, leaves.
KJM_CHILD(waiter) {
  SubpoolHandle mini{};
  Guarded *g = join_locks(argv, &mini);
  if (g == nullptr) return 10;
  kjmtest::ChildSignal("waiting");
  if (xllSpinLockRequest(&g->Lock, 60000) != 0) return 11;
  if (g->Lock.Holder != getpid()) return 12;
  if (__atomic_add_fetch(&g->Inside, 1, __ATOMIC_SEQ_CST) != 1) __atomic_add_fetch(&g->Overlaps, 1, __ATOMIC_SEQ_CST);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  __atomic_sub_fetch(&g->Inside, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&g->Obtained, 1, __ATOMIC_SEQ_CST);
  xllSpinLockRelease(&g->Lock);
  return 0;
}

TEST_F(SpinLocks, ANewLockIsFreeAndAHeldOneIsBusyForAnotherProcess) {
  EXPECT_EQ(guarded_->Lock.Lock, '1');
  EXPECT_EQ(guarded_->Lock.Holder, -1);
  auto holder = Child::Start("holder", {root()});
  ASSERT_TRUE(holder.WaitFor("held"));
  EXPECT_EQ(guarded_->Lock.Holder, holder.pid());
  EXPECT_EQ(xllSpinLockRequest(&guarded_->Lock, 0), static_cast<ReturnCode>(xecL_W_TIMEOUT));
  // A release does not look at the caller: whoever calls it frees the lock.
  EXPECT_EQ(xllSpinLockRelease(&guarded_->Lock), 0u);
  EXPECT_EQ(guarded_->Lock.Holder, -1);
  EXPECT_EQ(xllSpinLockRequest(&guarded_->Lock, 0), 0u);
  EXPECT_EQ(guarded_->Lock.Holder, getpid());
  EXPECT_EQ(xllSpinLockRelease(&guarded_->Lock), 0u);
}

TEST_F(SpinLocks, KilledHoldersLockIsTakenOverByTheNextRequester) {
  auto holder = Child::Start("holder", {root()});
  ASSERT_TRUE(holder.WaitFor("held"));
  const pid_t dead = holder.pid();
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_EQ(guarded_->Lock.Lock, 0) << "the dead holder left it held";
  EXPECT_EQ(guarded_->Lock.Holder, dead);

  EXPECT_EQ(xllSpinLockRequest(&guarded_->Lock, -1), 0u);
  EXPECT_EQ(guarded_->Lock.Holder, getpid());
  EXPECT_EQ(guarded_->Lock.Lock, 0) << "taken over, not freed: the byte stayed held";
  EXPECT_EQ(xllSpinLockRelease(&guarded_->Lock), 0u);
  EXPECT_EQ(guarded_->Lock.Lock, '1');
}

TEST_F(SpinLocks, TwoWaitersForOneDeadHolderTakeTheLockOneAfterTheOther) {
  auto holder = Child::Start("holder", {root()});
  ASSERT_TRUE(holder.WaitFor("held"));
  auto first = Child::Start("waiter", {root()});
  auto second = Child::Start("waiter", {root()});
  ASSERT_TRUE(first.WaitFor("waiting"));
  ASSERT_TRUE(second.WaitFor("waiting"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.Kill(SIGKILL);
  holder.Wait();
  int a = first.Wait(), b = second.Wait();
  EXPECT_TRUE(WIFEXITED(a) && WEXITSTATUS(a) == 0) << a;
  EXPECT_TRUE(WIFEXITED(b) && WEXITSTATUS(b) == 0) << b;
  EXPECT_EQ(guarded_->Obtained, 2u);
  EXPECT_EQ(guarded_->Overlaps, 0u) << "exactly one took the lock over";
  EXPECT_EQ(guarded_->Lock.Lock, '1');
}

TEST_F(SpinLocks, APositiveTimeoutWaitsForALiveHolder) {
  // A live holder is never taken over, however long it keeps the lock.
  ASSERT_EQ(xllSpinLockRequest(&guarded_->Lock, 0), 0u);
  std::atomic<ReturnCode> other{1};
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { other = xllSpinLockRequest(&guarded_->Lock, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(other.load(), 1u) << "still waiting";
  xllSpinLockRelease(&guarded_->Lock);
  t.join();
  EXPECT_EQ(other.load(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  xllSpinLockRelease(&guarded_->Lock);
}

}  // namespace
