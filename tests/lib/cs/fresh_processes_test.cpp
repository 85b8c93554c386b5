// Processes that start the common services afresh: children forked from a
// threaded process at any point (they tidy up with xcsClearCS and start again),
// and the first process of a fresh IPC namespace, whose System V identifiers
// start at 0.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common_services.h"
#include "control_blocks.h"
#include "event_semaphores.h"
#include "kjm_test.h"
#include "spin_locks.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr uint16_t kMain = 0x2203;

class FreshProcesses : public kjmtest::KjmTest {
 protected:
  void TearDown() override {
    unsetenv("AKJ_SERVICE_MODULE");
    unsetenv("KJM_SERVICE_HOLD");
    unsetenv("KJM_SERVICE_LOG");
    KjmTest::TearDown();
  }
};

// Forks a child that runs body (its result is the exit code); a child still
// running after 20 seconds is stuck on an inherited lock and is killed (an
// alarm would not do: the services catch SIGALRM). Its wait status.
template <typename Body>
int RunForked(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  const bool ended = kjmtest::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                         std::chrono::seconds(20));
  if (!ended) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}

bool Stuck(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// What a forked child of a program of the system does first: forget the
// parent's block, start its own services, end them.
int StartAfresh() {
  if (xcsClearCS() != 0) return 1;
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 2;
  xtr_text("forked child started");
  return xcsTerminate(h, xcsTERM_NO_SUBPOOL) == 0 ? 0 : 3;
}

TEST_F(FreshProcesses, ChildForkedWhileAnotherThreadIsInsideAStartStartsItsOwn) {
  const std::string hold = path("hold"), log = path("service.log");
  kjmtest::WriteFile(hold, "");
  setenv("AKJ_SERVICE_MODULE", KJM_TEST_SERVICE_MODULE, 1);
  setenv("KJM_SERVICE_HOLD", hold.c_str(), 1);
  setenv("KJM_SERVICE_LOG", log.c_str(), 1);
  SubpoolHandle h{};
  ReturnCode started = 1, ended = 1;
  // The service module keeps this thread inside xcsInitialize, which holds the
  // process's initialisation lock meanwhile.
  std::thread inside([&] {
    started = xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h);
    if (started == 0) ended = xcsTerminate(h, xcsTERM_NO_SUBPOOL);
  });
  ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(log).empty(); }));
  const int status = RunForked([] {
    unsetenv("AKJ_SERVICE_MODULE");
    return StartAfresh();
  });
  unlink(hold.c_str());
  inside.join();
  EXPECT_TRUE(ExitedWith(status, 0)) << "wait status " << status;
  EXPECT_EQ(started, 0u);
  EXPECT_EQ(ended, 0u);
}

TEST_F(FreshProcesses, ChildrenForkedAtAnyPointOfABusyThreadedProcessStartTheirOwn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own allocator keeps the locks another thread held at a fork.
  GTEST_SKIP() << "forks of a busy threaded process under AddressSanitizer";
#endif
  SubpoolHandle mini{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini), 0u);
  // Trace on: the forks meet its locks held as well.
  auto *ctl = static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem);
  ASSERT_NE(ctl, nullptr);
  ctl->GlobalOptions = xtrOPT_ALL;
  xtrForceEstablishTraceStatus();

  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      while (!stop) {
        // A thread of its own each time: registration and its end take the registry lock.
        std::thread t([] {
          SubpoolHandle h{};
          if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) == 0) {
            xtr_text("busy");
            xcsTerminate(h, xcsTERM_NO_SUBPOOL);
          }
        });
        t.join();
      }
    });
  }
  const char *more = std::getenv("KJM_STRESS_FORKS");
  const int forks = more != nullptr ? std::atoi(more) : 60;
  std::mt19937 random(static_cast<unsigned>(getpid()));
  int stuck = 0, failed = 0;
  for (int i = 0; i < forks; ++i) {
    usleep(static_cast<useconds_t>(random() % 3000));
    const int status = RunForked(StartAfresh);
    if (Stuck(status)) {
      ++stuck;
      break;
    } else if (!ExitedWith(status, 0)) {
      if (failed++ == 0) ADD_FAILURE() << "the first failed child's wait status " << status;
    }
  }
  stop = true;
  for (auto &t : busy) t.join();
  ctl->GlobalOptions = 0;
  EXPECT_EQ(stuck, 0) << "children blocked on a lock inherited from another thread";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(xcsTerminate(mini, xcsTERM_NO_SUBPOOL), 0u);
}

TEST_F(FreshProcesses, ForkedChildJoinsEachSubpoolOfItsParentAfresh) {
  SubpoolHandle first{}, second{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, "QM1", root().c_str(), &first), 0u);
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMain, "QM2", root().c_str(), &second), 0u);
  HEV events[2] = {NULL_HEV, NULL_HEV};
  ASSERT_EQ(xcsCreateTypedEventSem(first, xcsEVENT_DEFAULT, 0, &events[0]), 0u);
  ASSERT_EQ(xcsCreateTypedEventSem(second, xcsEVENT_DEFAULT, 0, &events[1]), 0u);
  // The parent has used both: its thread caches addresses in both subpools.
  for (const HEV &e : events) ASSERT_EQ(xcsResetEventSem(e), 0u);

  // Both are main subpools of number 3: the child joins them in either order.
  const std::string prefix = root();
  for (bool secondFirst : {false, true}) {
    const int status = RunForked([&] {
      if (xcsClearCS() != 0) return 1;
      SubpoolHandle h[2] = {};
      const char *names[2] = {"QM1", "QM2"};
      for (int i = 0; i < 2; ++i) {
        const int which = secondFirst ? 1 - i : i;
        if (xcsInitialize(xcsINIT_CONNECT, kMain, names[which], prefix.c_str(), &h[which]) != 0) return 2;
      }
      for (const HEV &e : events)
        if (xcsPostEventSem(e) != 0) return 4;
      if (xcsTerminate(h[1], xcsTERM_DISCONNECT) != 0 || xcsTerminate(h[0], xcsTERM_DISCONNECT) != 0) return 5;
      return 0;
    });
    EXPECT_TRUE(ExitedWith(status, 0)) << "wait status " << status << (secondFirst ? ", QM2 first" : "");
  }
  for (const HEV &e : events) {
    EXPECT_EQ(xcsWaitEventSem(e, 0), 0u) << "posted by the child";
    EXPECT_EQ(xcsCloseEventSem(e), 0u);
  }
  EXPECT_EQ(xcsTerminate(second, xcsTERM_DESTROY), 0u);
  EXPECT_EQ(xcsTerminate(first, xcsTERM_DESTROY), 0u);
}

// In a fresh IPC namespace the subpools lock set is the first semaphore set,
// identifier 0. The child (argv[1] the spin lock's shared page is inherited,
// not passed) drops to the stranger, who may not trace, so that no other set
// comes first.
KJM_CHILD(fresh_namespace) {
  if (unshare(CLONE_NEWIPC) != 0) return 77;
  auto *lock = static_cast<SpinLock *>(
      mmap(nullptr, sizeof(SpinLock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (lock == MAP_FAILED) return 10;
  // A holder that died holding the lock.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  if (!kjmtest::BecomeStranger()) return 77;
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 11;
  if (xllSpinLockInit(lock) != 0) return 12;
  lock->Lock = xllSPIN_HELD;
  lock->Holder = dead;
  if (xllSpinLockRequest(lock, -1) != 0) return 13;
  if (CSCtrl->SubpoolsLockSemId != 0) return 78;  // not the namespace's first set
  if (lock->Holder != getpid()) return 14;
  if (semctl(0, 1, GETVAL) != 0) return 15;  // the fix lock was given back
  // Taken over again, and the subpools lock itself, on the same set.
  lock->Holder = dead;
  if (xllSpinLockRequest(lock, -1) != 0 || semctl(0, 1, GETVAL) != 0) return 16;
  if (GetSubpoolsLock() != 0 || semctl(0, 0, GETVAL) != 1) return 17;
  if (ReleaseSubpoolsLock() != 0 || semctl(0, 0, GETVAL) != 0) return 18;
  return xcsTerminate(h, xcsTERM_NO_SUBPOOL) == 0 ? 0 : 19;
}

TEST_F(FreshProcesses, FirstProcessOfAFreshIpcNamespaceTakesOverADeadHoldersSpinLock) {
  HideProductGroup();
  auto child = kjmtest::Child::Start("fresh_namespace");
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no new IPC namespace or second user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
