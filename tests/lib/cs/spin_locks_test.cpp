// Spin locks in shared memory, taken and taken over across processes.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>
#include <chrono>
#include <thread>

#include "spin_locks.h"
#include "subpool_fixture.h"

namespace {

using kjmtest::Address;
using kjmtest::Child;

// Lies in shared memory behind the lock. Inside is the number of processes in the guarded part at
// the moment, Obtained the number of completed stays, and Overlaps the number of entries that
// found somebody else inside.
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
    // The set's control area is given the size of a Guarded, and children find the set again by
    // its name.
    ASSERT_EQ(xcsCreateSharedMemSet(hsp_, "LOCKS", 0, 4096, sizeof(Guarded), 0, &hsms_, &ctrl_, &mutex), 0u);
    guarded_ = Address<Guarded>(ctrl_);
    ASSERT_NE(guarded_, nullptr);
    // Done before a test starts any child, as a child takes the lock as soon as it has joined.
    ASSERT_EQ(xllSpinLockInit(&guarded_->Lock), 0u);
  }
  void TearDown() override {
    // This process leaves the set before destroying it, and both happen before the base class
    // takes away the subpool that the set belongs to.
    xcsDisconnectSharedMem(hsms_);
    EXPECT_EQ(xcsDestroySharedMemSet(hsms_, xcsDESTROY_ALWAYS), 0u);
    SubpoolTest::TearDown();
  }
  HSHMEMS hsms_{};
  HSHMEMB ctrl_{};
  Guarded *guarded_ = nullptr;
};

// Returns the address at which this process sees the structure, or null when the subpool or the
// set could not be joined. The caller supplies mini, which receives the handle of the child's own
// connection.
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
  // Says that the request is about to be made, not that the process is already waiting; the parent
  // has to allow some time on top.
  kjmtest::ChildSignal("waiting");
  if (xllSpinLockRequest(&g->Lock, 60000) != 0) return 11;
  if (g->Lock.Holder != getpid()) return 12;
  // The first one in raises the count from 0 to 1. Any other result means that two processes held
  // the lock together.
  if (__atomic_add_fetch(&g->Inside, 1, __ATOMIC_SEQ_CST) != 1) __atomic_add_fetch(&g->Overlaps, 1, __ATOMIC_SEQ_CST);
  // A long stay gives a second process that got in wrongly time to be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Counted down before the release. Otherwise the next holder could come in first, see 2 and
  // report an overlap that never was.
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
  // A timeout of 0 asks once and does not wait.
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
  // Until it is reaped a killed child still has its process id, and the lock decides by that id
  // whether the holder lives.
  holder.Wait();
  EXPECT_EQ(guarded_->Lock.Lock, 0) << "the dead holder left it held";
  EXPECT_EQ(guarded_->Lock.Holder, dead);

  EXPECT_EQ(xllSpinLockRequest(&guarded_->Lock, -1), 0u);
  EXPECT_EQ(guarded_->Lock.Holder, getpid());
  // The byte cannot show that the owner changed, as it is 0 before and after; only Holder tells
  // the two apart.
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
  // Gives both children time to get from their message to the request, so that both are waiting
  // when the holder dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.Kill(SIGKILL);
  holder.Wait();
  int a = first.Wait(), b = second.Wait();
  EXPECT_TRUE(WIFEXITED(a) && WEXITSTATUS(a) == 0) << a;
  EXPECT_TRUE(WIFEXITED(b) && WEXITSTATUS(b) == 0) << b;
  // Both got in, one by taking the lock over and the other by an ordinary release, and neither met
  // the other.
  EXPECT_EQ(guarded_->Obtained, 2u);
  EXPECT_EQ(guarded_->Overlaps, 0u) << "exactly one took the lock over";
  EXPECT_EQ(guarded_->Lock.Lock, '1');
}

TEST_F(SpinLocks, APositiveTimeoutWaitsForALiveHolder) {
  // A live holder is never taken over, however long it keeps the lock.
  ASSERT_EQ(xllSpinLockRequest(&guarded_->Lock, 0), 0u);
  // Starts at 1, which is not the result of a successful request, so the value shows whether the
  // thread has come back.
  std::atomic<ReturnCode> other{1};
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { other = xllSpinLockRequest(&guarded_->Lock, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(other.load(), 1u) << "still waiting";
  xllSpinLockRelease(&guarded_->Lock);
  t.join();
  EXPECT_EQ(other.load(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Gives back the lock that the thread obtained; the thread itself ended without releasing it.
  xllSpinLockRelease(&guarded_->Lock);
}

// ---- kills at any point --------------------------------------------------------------

// A lock in a shared page that forked workers inherit; they start services of
// their own (xcsClearCS), so that each records its own id as the holder.
struct Hammered {
  SpinLock Lock;
  uint64_t Rounds;  // counted under the lock
};

// Takes and frees the lock without end until it is killed. The exit statuses are for failures,
// after which the worker no longer counts rounds.
[[noreturn]] void hammer(Hammered *h) {
  SubpoolHandle mini{};
  if (xcsClearCS() != 0 || xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) _exit(10);
  for (;;) {
    if (xllSpinLockRequest(&h->Lock, -1) != 0) _exit(11);
    // A plain increment is enough among the workers because the lock is held; the test reads the
    // value without the lock and therefore uses an atomic load.
    ++h->Rounds;
    if (xllSpinLockRelease(&h->Lock) != 0) _exit(12);
  }
}

// Whether a fresh process gets the lock (and gives it back) within 20 seconds.
bool TakenWithin20Seconds(Hammered *h) {
  pid_t pid = fork();
  if (pid == 0) {
    SubpoolHandle mini{};
    if (xcsClearCS() != 0 || xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) _exit(10);
    // Status 0 needs both the request and the release to succeed. The request has no time limit of
    // its own, so the parent sets one.
    _exit(xllSpinLockRequest(&h->Lock, -1) == 0 && xllSpinLockRelease(&h->Lock) == 0 ? 0 : 11);
  }
  int status = 0;
  // waitpid with WNOHANG gives 0 while the child is still running, so this polls without blocking.
  bool ended = kjmtest::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20));
  if (!ended) {
    // A child stuck on the lock would stay for ever, so it is killed and reaped before the failure
    // is reported.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SpinLockKills : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
    // MAP_SHARED is what lets forked children work on the same lock; with a private mapping each
    // would get a copy at its first write.
    void *p = mmap(nullptr, sizeof(Hammered), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    h_ = static_cast<Hammered *>(p);
    ASSERT_EQ(xllSpinLockInit(&h_->Lock), 0u);
  }
  void TearDown() override {
    if (h_ != nullptr) munmap(h_, sizeof(Hammered));
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }
  // The child is reaped before its id is returned, so the id names no process at that moment.
  static pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
  }
  SubpoolHandle mini_{};
  Hammered *h_ = nullptr;
};

TEST_F(SpinLockKills, EveryStateAKillCanLeaveIsTakenOver) {
  const pid_t dead = DeadPid();
  // The byte and the holder are two separate stores, so a kill can fall between them. The table
  // holds the four combinations of held or free with a dead holder or none.
  const struct {
    const char *what;
    uint8_t byte;
    int32_t holder;
  } states[] = {
      {"killed between taking the byte and naming itself", xllSPIN_HELD, xllSPIN_NO_HOLDER},
      {"killed holding it", xllSPIN_HELD, dead},
      {"killed between freeing the byte and the holder", xllSPIN_FREE, dead},
      {"free", xllSPIN_FREE, xllSPIN_NO_HOLDER},
  };
  for (const auto &s : states) {
    // Plain stores are enough, as no other process uses the lock between two rounds.
    h_->Lock.Lock = s.byte;
    h_->Lock.Holder = s.holder;
    EXPECT_TRUE(TakenWithin20Seconds(h_)) << s.what;
    // The fresh process has released the lock by now. For the second row this means held by a dead
    // process, then taken over, then free with no holder.
    EXPECT_EQ(h_->Lock.Holder, xllSPIN_NO_HOLDER) << s.what;
    EXPECT_EQ(h_->Lock.Lock, xllSPIN_FREE) << s.what;
  }
}

TEST_F(SpinLockKills, HoldersKilledAtRandomPointsNeverWedgeTheLock) {
  const char *more = std::getenv("KJM_STRESS_KILLS");
  const int kills = more != nullptr ? std::atoi(more) : 300;
  // Seeded with the process id, so that different runs try different moments.
  std::mt19937 random(static_cast<unsigned>(getpid()));
  std::vector<pid_t> workers;
  auto start_worker = [&] {
    pid_t pid = fork();
    // hammer does not return, so the child does not go on to the parent's bookkeeping.
    if (pid == 0) hammer(h_);
    workers.push_back(pid);
  };
  for (int i = 0; i < 3; ++i) start_worker();
  int wedged = 0;
  // Stops at the first wedge, since a lock that is stuck would make the remaining rounds wait in
  // vain.
  for (int k = 0; k < kills && wedged == 0; ++k) {
    // Waits from 0 to 399 microseconds, so that the kills fall at varying points of the short
    // cycle of request, count and release.
    usleep(static_cast<useconds_t>(random() % 400));
    const size_t victim = random() % workers.size();
    kill(workers[victim], SIGKILL);
    waitpid(workers[victim], nullptr, 0);
    // The dead worker leaves the list and a new one joins it, so three are running in each round.
    workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(victim));
    start_worker();
    // The others go on taking the lock, whatever state the kill left.
    const uint64_t before = __atomic_load_n(&h_->Rounds, __ATOMIC_SEQ_CST);
    // The value was read after the kill, so a higher one proves that somebody took the lock since
    // then.
    if (!kjmtest::Eventually([&] { return __atomic_load_n(&h_->Rounds, __ATOMIC_SEQ_CST) > before; },
                             std::chrono::seconds(10)))
      ++wedged;
  }
  for (pid_t w : workers) {
    kill(w, SIGKILL);
    waitpid(w, nullptr, 0);
  }
  EXPECT_EQ(wedged, 0) << "the lock stopped changing hands";
  // The last kills may have left the lock with any of the dead workers, so a process that starts
  // now must be able to take it over.
  EXPECT_TRUE(TakenWithin20Seconds(h_)) << "left so that a new process cannot take it";
}

}  // namespace
