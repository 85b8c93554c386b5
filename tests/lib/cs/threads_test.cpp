// The thread registry: small ids, adoption, end-of-thread routines, orphans,
// signals to threads and the signal monitor's start-up handshake.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"
#include "started_test.h"
#include "threads.h"

namespace {

// Checks the registry of thread control blocks that starts at CSCtrl->FirstThread, from a thread's
// creation or adoption to its end-of-thread routines and its removal. The test body starts other
// threads, which report through atomics, flags under a mutex or the vector order, and reads the
// results once they have ended or have signalled. Routines entered with xcsRegisterDestructor
// append numbers to order, so its contents show which of them ran and in what sequence. Some tests
// end the services with xcsTerminate, and start them anew where they go on.
class Threads : public kjmtest::StartedTest {
 protected:
};

// What a started thread saw of its own block.
struct Seen {
  std::atomic<uint32_t> tid{0};
  std::atomic<uint32_t> managed{0};
  std::atomic<uint32_t> detach{0};
  std::atomic<bool> idFilledFirst{false};
  // Points at the variable that xcsCreateThread fills for the creator; it has to be set before the
  // thread starts, because look_at_self reads through it.
  uint32_t *callerId = nullptr;
};

// Runs on the new thread and copies the fields out of its block, since that block has left the
// registry by the time the creator looks.
void look_at_self(void *arg) {
  auto *seen = static_cast<Seen *>(arg);
  ThreadControlBlock *t = xihQueryThreadEntry();
  seen->tid = t->Tid;
  seen->managed = t->Managed;
  seen->detach = t->DetachAtEnd;
  // Reads the creator's variable from the new thread: true only if the id was stored before this
  // routine got here.
  seen->idFilledFirst = *seen->callerId == t->Tid;
}

// Lists the ids in the order of the chain, so comparing two results checks the order too. It takes
// no lock and relies on no thread entering or leaving the registry during the walk.
std::vector<uint32_t> registry_ids() {
  std::vector<uint32_t> ids;
  for (ThreadControlBlock *t = CSCtrl->FirstThread; t != nullptr; t = t->Next) ids.push_back(t->Tid);
  return ids;
}

TEST_F(Threads, CreatedAndAdoptedThreadsGetTheNextSmallIds) {
  // The process may run threads of its own already (the signal monitor):
  // ids continue from the last one issued.
  const uint32_t last = CSCtrl->LastTid;
  const std::vector<uint32_t> before = registry_ids();
  // A new block is expected at the tail of the chain, so its id is appended to the earlier ones.
  auto with = [&](uint32_t id) {
    std::vector<uint32_t> ids = before;
    ids.push_back(id);
    return ids;
  };
  Seen seen;
  uint32_t tid = 0;
  seen.callerId = &tid;
  ASSERT_EQ(xcsCreateThread(&tid, xcsTHREAD_ATTR_HIGH, look_at_self, &seen), 0u);
  // With a last id of 2, the created thread gets 3 and the adopted one further down gets 4.
  EXPECT_EQ(tid, last + 1);
  EXPECT_EQ(xcsWaitThread(tid), 0u);
  EXPECT_EQ(seen.tid, last + 1);
  EXPECT_TRUE(seen.idFilledFirst) << "the caller's id is filled before the thread runs";
  EXPECT_EQ(seen.managed, 1u);
  EXPECT_EQ(seen.detach, 1u);
  // Compared right after the wait, so xcsWaitThread may not return before the block is unlinked.
  EXPECT_EQ(registry_ids(), before) << "an ended thread leaves the registry";

  // A thread the application made is adopted on its first call, at the end.
  std::thread app([&] {
    ThreadControlBlock *first = xihQueryThreadEntry();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Tid, last + 2);
    EXPECT_EQ(first->Managed, 0u);
    EXPECT_EQ(xihQueryThreadEntry(), first) << "a second call returns the same block";
    EXPECT_EQ(registry_ids(), with(last + 2));
  });
  app.join();
  EXPECT_EQ(registry_ids(), before) << "its key destructor unlinked it";
  EXPECT_EQ(xcsWaitThread(77), 0u) << "an id that is not registered has ended";
}

TEST_F(Threads, CreationChecksItsArgumentsAndTreatsPriorityAsAdvisory) {
  uint32_t tid = 0;
  const uint32_t last = CSCtrl->LastTid;
  // Attributes 1 to 3 are valid, and 4 and 0 lie just outside. The null argument does no harm
  // because look_at_self, which would read through it, is never started.
  EXPECT_EQ(xcsCreateThread(&tid, 4, look_at_self, nullptr), static_cast<ReturnCode>(xecP_E_INVALID_ATTR));
  EXPECT_EQ(xcsCreateThread(&tid, 0, look_at_self, nullptr), static_cast<ReturnCode>(xecP_E_INVALID_ATTR));
  EXPECT_EQ(xcsCreateThread(&tid, 1, nullptr, nullptr), static_cast<ReturnCode>(xecP_E_INVALID_ROUTINE));
  EXPECT_EQ(CSCtrl->LastTid, last) << "a refused creation takes no id";
  // Each valid priority must give a running thread; the test looks at the return codes and not at
  // the priority obtained.
  for (uint16_t attribute : {1, 2, 3}) {
    Seen seen;
    seen.callerId = &tid;
    ASSERT_EQ(xcsCreateThread(&tid, attribute, look_at_self, &seen), 0u) << attribute;
    EXPECT_EQ(xcsWaitThread(tid), 0u);
  }
  // Creation looks at this flag on each call, so clearing it is enough to be refused. It is set
  // again below because it counts for the whole process.
  CSCtrl->ThreadsSupported = 0;
  EXPECT_EQ(xcsCreateThread(&tid, 1, look_at_self, nullptr), static_cast<ReturnCode>(xecP_E_NOT_SUPPORTED));
  CSCtrl->ThreadsSupported = 1;
}

TEST_F(Threads, TheStackOfACreatedThreadIs256KB) {
  // Static, so that the lambda can reach it without a capture: xcsCreateThread takes a plain
  // function pointer.
  static std::atomic<size_t> size{0};
  uint32_t tid = 0;
  ASSERT_EQ(xcsCreateThread(&tid, 1, [](void *) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      size_t s = 0;
      pthread_attr_getstacksize(&attr, &s);
      size = s;
      pthread_attr_destroy(&attr);
    }
  }, nullptr), 0u);
  EXPECT_EQ(xcsWaitThread(tid), 0u);
  // 0x40000 is 262144 bytes, which is 256 * 1024.
  EXPECT_EQ(size.load(), 0x40000u);
}

std::mutex orderMutex;
std::vector<int> order;

void record_routine(uint16_t rmId, void *arg) {
  std::lock_guard<std::mutex> lock(orderMutex);
  // Packs id and argument into one number: id 3 with argument 3 gives 303, id 7 with argument 5
  // gives 705.
  order.push_back(rmId * 100 + static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}

// Lives at namespace scope because the registration uses the node until the thread ends, after
// register_three has returned.
DestructorRegistration callerNode;

void register_three(void *) {
  xcsRegisterDestructor(record_routine, 1, reinterpret_cast<void *>(1), nullptr);
  // The middle registration brings its own node and the others pass null, so the chain that is run
  // mixes both kinds.
  xcsRegisterDestructor(record_routine, 2, reinterpret_cast<void *>(2), &callerNode);
  xcsRegisterDestructor(record_routine, 3, reinterpret_cast<void *>(3), nullptr);
}

TEST_F(Threads, EndOfThreadRoutinesRunNewestFirst) {
  order.clear();
  std::memset(&callerNode, 0, sizeof callerNode);
  uint32_t tid = 0;
  ASSERT_EQ(xcsCreateThread(&tid, 1, register_three, nullptr), 0u);
  ASSERT_EQ(xcsWaitThread(tid), 0u);
  EXPECT_EQ(order, (std::vector<int>{303, 202, 101}));
  EXPECT_EQ(callerNode.FreedByCS, 0u) << "a node the caller supplied is not freed";
  EXPECT_EQ(callerNode.RmId, 2u);

  // An application thread's routines run from its key destructor.
  order.clear();
  std::thread app([] { register_three(nullptr); });
  app.join();
  EXPECT_EQ(order, (std::vector<int>{303, 202, 101}));
}

TEST_F(Threads, UnregisterRemovesEveryMatchAndRunsEachOnce) {
  order.clear();
  void *arg = reinterpret_cast<void *>(5);
  // A different routine with the same id and argument, told apart by the -1 it pushes.
  auto other = [](uint16_t, void *) { order.push_back(-1); };
  ASSERT_EQ(xcsRegisterDestructor(record_routine, 7, arg, nullptr), 0u);
  ASSERT_EQ(xcsRegisterDestructor(other, 7, arg, nullptr), 0u);
  ASSERT_EQ(xcsRegisterDestructor(record_routine, 8, arg, nullptr), 0u);
  ASSERT_EQ(xcsRegisterDestructor(record_routine, 7, reinterpret_cast<void *>(6), nullptr), 0u);
  // A null routine matches every routine with that id and argument.
  EXPECT_EQ(xcsUnregisterDestructor(nullptr, 7, arg, 1), 0u);
  // Newest first here too: -1 was registered after the routine that gives 705. The ones with id 8
  // and with argument 6 do not match and stay registered.
  EXPECT_EQ(order, (std::vector<int>{-1, 705}));
  order.clear();
  EXPECT_EQ(xcsUnregisterDestructor(record_routine, 8, arg, 0), 0u);
  EXPECT_TRUE(order.empty()) << "run flag 0 removes without running";
  // What is left runs when the thread's last connection ends.
  EXPECT_EQ(xcsTerminate(handle_, xcsTERM_NO_SUBPOOL), 0u);
  // Only the registration with argument 6 was left: 7 * 100 + 6.
  EXPECT_EQ(order, (std::vector<int>{706}));
}

TEST_F(Threads, OrphanedBlockIsRebuiltInPlaceOnlyUnderANewRegistry) {
  std::mutex m;
  std::condition_variable cv;
  // Drives the exchange between the two threads: the application thread sets the odd steps and the
  // main thread the even ones, each waiting for the other's.
  int step = 0;
  ThreadControlBlock *before = nullptr, *after = nullptr;
  char markWhenOrphaned = 0;
  bool nullWhileNoRegistry = false;
  uint32_t newTid = 0;
  auto wait_for = [&](int s) {
    std::unique_lock<std::mutex> lock(m);
    // The comparison is >= so that a waiter arriving late passes a step that has already been set.
    cv.wait(lock, [&] { return step >= s; });
  };
  auto go = [&](int s) {
    std::lock_guard<std::mutex> lock(m);
    step = s;
    cv.notify_all();
  };
  std::thread app([&] {
    before = xihQueryThreadEntry();
    go(1);
    wait_for(2);
    // The block has to outlive its registry for this read, because the thread it belongs to is
    // still running.
    markWhenOrphaned = before->StrucId[0];
    nullWhileNoRegistry = xihQueryThreadEntry() == nullptr;
    go(3);
    wait_for(4);
    after = xihQueryThreadEntry();
    newTid = after != nullptr ? after->Tid : 0;
    go(5);
  });
  wait_for(1);
  ASSERT_EQ(xcsTerminate(handle_, xcsTERM_NO_SUBPOOL), 0u);  // ends the registry
  go(2);
  wait_for(3);
  // Begins a new registry with the main thread's block in it; the other thread gets its new id
  // only when it asks again after step 4.
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle_), 0u);
  go(4);
  wait_for(5);
  app.join();
  EXPECT_EQ(markWhenOrphaned, '!');
  EXPECT_TRUE(nullWhileNoRegistry);
  EXPECT_EQ(after, before) << "rebuilt in place";
  EXPECT_GT(newTid, xihPeekThreadEntry()->Tid) << "a new id, after the new main block's";
}

// Changed from a signal handler, where a mutex could not be used, hence an atomic.
std::atomic<int> signalsSeen{0};
std::atomic<bool> stop{false};

// The handler returns into this loop, so the thread survives the signal and only stop ends it.
void wait_for_signals(void *) {
  while (!stop) usleep(1000);
}

TEST_F(Threads, RaiseReachesARegisteredThreadOnly) {
  struct sigaction action = {}, saved;
  action.sa_handler = [](int) { ++signalsSeen; };
  // The default action of SIGUSR1 ends the process, so the handler has to be in place before the
  // raise.
  sigaction(SIGUSR1, &action, &saved);
  signalsSeen = 0;
  stop = false;
  uint32_t tid = 0;
  ASSERT_EQ(xcsCreateThread(&tid, 1, wait_for_signals, nullptr), 0u);
  EXPECT_EQ(xcsThreadRaise(SIGUSR1, tid), 0u);
  EXPECT_EQ(xppIsThreadAlive(tid), 1);
  EXPECT_EQ(xppHasThreadEnded(tid), 0);
  EXPECT_EQ(xppHasThreadEnded(tid + 1), 0) << "no thread has had that number yet";
  while (signalsSeen == 0) usleep(1000);
  stop = true;
  EXPECT_EQ(xcsWaitThread(tid), 0u);
  EXPECT_EQ(xcsThreadRaise(SIGUSR1, tid), static_cast<ReturnCode>(xecP_E_INVALID_TID));
  EXPECT_EQ(xppIsThreadAlive(tid), 0);
  // Ended means issued and no longer registered; tid + 1 above was not registered either, but had
  // not been issued.
  EXPECT_EQ(xppHasThreadEnded(tid), 1);
  sigaction(SIGUSR1, &saved, nullptr);
}

void exit_early(void *) {
  xcsRegisterDestructor(record_routine, 9, nullptr, nullptr);
  xcsExitThread(nullptr);
  order.push_back(-99);  // never reached
}

void cancel_me(void *) {
  // Registered before the endless loop because the creator takes a non-null Destructors as the
  // sign that the thread is ready to be killed.
  xcsRegisterDestructor(record_routine, 4, nullptr, nullptr);
  for (;;) pause();
}

TEST_F(Threads, ExitAndKillEndTheThreadAndRunItsRoutines) {
  order.clear();
  uint32_t tid = 0;
  ASSERT_EQ(xcsCreateThread(&tid, 1, exit_early, nullptr), 0u);
  EXPECT_EQ(xcsWaitThread(tid), 0u);
  EXPECT_EQ(order, std::vector<int>{900});

  order.clear();
  ASSERT_EQ(xcsCreateThread(&tid, 1, cancel_me, nullptr), 0u);
  ThreadControlBlock *t = nullptr;
  // Waits until the thread is registered and has its routine. Killed earlier, it could end with
  // nothing to run, and the 400 expected below would be missing.
  while (t == nullptr) {
    for (ThreadControlBlock *p = CSCtrl->FirstThread; p != nullptr; p = p->Next)
      if (p->Tid == tid && p->Destructors != nullptr) t = p;
    if (t == nullptr) usleep(1000);
  }
  EXPECT_EQ(xcsKillThread(static_cast<unsigned long>(t->Self)), 0u);
  EXPECT_EQ(xcsWaitThread(tid), 0u);
  EXPECT_EQ(order, std::vector<int>{400});

  // A pool thread is not ended: the call returns.
  xihPeekThreadEntry()->PoolThread = 1;
  xcsExitThread(nullptr);
  // Cleared so that the mark does not outlast this check on the main thread's block.
  xihPeekThreadEntry()->PoolThread = 0;
}

// A thread's hold on the services, which one of its own end-of-thread
// routines lets go of.
struct HeldConnection {
  std::mutex m;
  std::condition_variable cv;
  // Each flag goes from false to true once per case: the thread sets connected and ended, the test
  // sets go.
  bool connected = false, go = false, ended = false;
  bool exitEarly = false;
  pid_t kernelTid = 0;
  SubpoolHandle handle{};
  // Starts at 1 so that a result never stored cannot pass for success.
  ReturnCode rc = 1;
  // Takes a pointer to member, so one pair of functions serves all three flags. The flag changes
  // under the lock, or a waiter could miss the notify between its test and its sleep.
  void Set(bool HeldConnection::*flag) {
    std::lock_guard<std::mutex> lock(m);
    this->*flag = true;
    cv.notify_all();
  }
  void WaitFor(bool HeldConnection::*flag) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return this->*flag; });
  }
};

// Runs as an end-of-thread routine and puts the terminate's code in rc over the one from start-up.
// The code is stored before ended is set, so a waiter that has seen the flag reads the final
// value.
void end_held_connection(uint16_t, void *arg) {
  auto *c = static_cast<HeldConnection *>(arg);
  c->rc = xcsTerminate(c->handle, xcsTERM_NO_SUBPOOL);
  c->Set(&HeldConnection::ended);
}

void hold_connection(void *arg) {
  auto *c = static_cast<HeldConnection *>(arg);
  c->kernelTid = static_cast<pid_t>(syscall(SYS_gettid));
  c->rc = xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &c->handle);
  if (c->rc == 0) c->rc = xcsRegisterDestructor(end_held_connection, 11, c, nullptr);
  // After a failed start no routine will set ended, so it is set here. The next line sets
  // connected in either case, or the test would wait for ever.
  if (c->rc != 0) c->Set(&HeldConnection::ended);
  c->Set(&HeldConnection::connected);
  c->WaitFor(&HeldConnection::go);
  if (c->exitEarly) xcsExitThread(nullptr);
}

// However a thread ends, its routines run on its own block: one that ends the
// thread's connection, the process's last, ends it and with it the services,
// and the registry's walk through the block survives the registry's end.
TEST_F(Threads, ARoutineThatEndsTheThreadsLastConnectionEndsTheServices) {
  const struct {
    const char *name;
    bool created; /* by xcsCreateThread, else by the application */
    bool exitEarly;
  } cases[] = {
      {"a created thread that returns", true, false},
      {"a created thread that exits early", true, true},
      {"an application thread that returns", false, false},
  };
  for (const auto &k : cases) {
    // The previous case ended the services, so they are started again; the first case finds them
    // running.
    if (CSCtrl == nullptr || !CSCtrl->Initialised) StartServices();
    // Sits on the test's stack while the thread uses it, so a case may not finish before its
    // thread has: hence the join, or the wait for the kernel thread at the end.
    HeldConnection c;
    c.exitEarly = k.exitEarly;
    std::thread app;
    uint32_t tid = 0;
    if (k.created)
      ASSERT_EQ(xcsCreateThread(&tid, xcsTHREAD_ATTR_HIGH, hold_connection, &c), 0u) << k.name;
    else
      app = std::thread(hold_connection, &c);
    // Once started, the thread is let go whatever is found: a failure here must not leave it waiting.
    c.WaitFor(&HeldConnection::connected);
    EXPECT_EQ(c.rc, 0u) << k.name;
    EXPECT_EQ(xcsTerminate(handle_, xcsTERM_NO_SUBPOOL), 0u) << k.name; /* the thread's is now the last */
    EXPECT_TRUE(CSCtrl != nullptr && CSCtrl->Initialised) << k.name;
    c.Set(&HeldConnection::go);
    if (k.created) EXPECT_EQ(xcsWaitThread(tid), 0u) << k.name;
    else app.join();
    c.WaitFor(&HeldConnection::ended);
    EXPECT_EQ(c.rc, 0u) << k.name << ": the thread's last connection ended";
    EXPECT_TRUE(CSCtrl == nullptr || !CSCtrl->Initialised) << k.name << ": the services ended with it";
    // A created thread cannot be joined: its kernel thread is gone once it has
    // finished with its block.
    EXPECT_TRUE(kjmtest::Eventually([&] {
      // Signal 0 delivers nothing and only tests that the thread exists; ESRCH says it is gone.
      // errno is cleared so that an old value cannot be taken for the answer.
      errno = 0;
      return syscall(SYS_tgkill, getpid(), c.kernelTid, 0) != 0 && errno == ESRCH;
    })) << k.name;
  }
}

TEST_F(Threads, TheStarterWaitsUntilTheMonitorHasPosted) {
  // Sets the handshake up, with the flag at 0, before the thread that posts exists; a post made
  // earlier would be lost to this set-up.
  ASSERT_EQ(xppTestAndSetupInitCondition(), 0u);
  EXPECT_EQ(xehAsyStartedFlag, 0u);
  uint32_t tid = 0;
  ASSERT_EQ(xcsCreateThread(&tid, 1, [](void *) {
    // The delay makes it likely that the starter is already waiting when the post comes, so the
    // wait really has to block.
    usleep(20000);
    xppPostAsySigMonThread();
  }, nullptr), 0u);
  EXPECT_EQ(xppWaitForAsySigMonThread(), 0u);
  EXPECT_EQ(xehAsyStartedFlag, 1u);
  EXPECT_EQ(xcsWaitThread(tid), 0u);
}

TEST_F(Threads, ThreadSelfGivesThePthreadOfTheCaller) {
  unsigned long word = 0;
  // The call fills the word and also returns its address.
  EXPECT_EQ(xcsThreadSelf(&word), &word);
  EXPECT_EQ(word, static_cast<unsigned long>(pthread_self()));
}

}  // namespace
