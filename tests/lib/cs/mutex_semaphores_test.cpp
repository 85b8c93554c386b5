// Mutex semaphores of the three kinds across processes: dead holders handed on
// with the warning, waiters served in arrival order, and the misuse that is refused.
#include <fcntl.h>
#include <pthread.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crash_points.h"
#include "exit_status.h"
#include "unix/linux/futex_words.h"
#include "semaphore_fixture.h"

namespace {

using kjmtest::CellAddress;
using kjmtest::Child;
using kjmtest::CreateMutexOfKind;
using kjmtest::HandleFrom;
using kjmtest::HandleText;

constexpr ReturnCode kOwnerDied = xecL_W_SEM_OWNER_DIED;
constexpr ReturnCode kTimeout = xecL_W_TIMEOUT;

SemaphoreControlBlock *scb(const HMTX &h) { return CellAddress<SemaphoreControlBlock>(h); }

std::string KindName(uint32_t kind) {
  return kind == xllSYSVMUTEX ? "System V" : kind == xllSPINMUTEX ? "spin" : "process-shared";
}

class MutexSemaphores : public kjmtest::SemaphoreTest {
 protected:
  // The waiter pool's first extent does not fit beside the rest in a first extent.
  MutexSemaphores() { subpoolOptions_ = xcsMEM_SET_MAY_GROW; }
  HMTX Create(uint32_t kind, uint32_t owned = 0) {
    HMTX h = NULL_HMTX;
    EXPECT_EQ(CreateMutexOfKind(subpool_, kind, owned, &h), 0u) << KindName(kind);
    return h;
  }
  std::string Log() const { return kjmtest::ReadFile(path("order.log")); }
  // A new mutex of the kind, held by a child from here; the reports of a take-over from
  // that holder are expected.
  Child Holder(uint32_t kind, const std::vector<const char *> &probes, HMTX *m) {
    for (const char *p : probes) ExpectFfst(p);
    *m = Create(kind);
    Child holder = Child::Start("hold", {root(), HandleText(*m)});
    EXPECT_TRUE(holder.WaitFor("holding"));
    return holder;
  }
};

// In a child: the subpool joined and the mutex named by argv[2].
struct Joined {
  SubpoolHandle Mini{};
  SubpoolControlBlock *Subpool = nullptr;
  HMTX Mutex = NULL_HMTX;
};
bool Join(char **argv, Joined *j) {
  j->Subpool = kjmtest::JoinSemaphores(argv, &j->Mini);
  j->Mutex = HandleFrom(argv[2]);
  return j->Subpool != nullptr;
}

void AppendLine(const char *file, const std::string &line) {
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
  }
}

// Obtains the mutex and keeps it until it is killed.
KJM_CHILD(hold) {
  Joined j;
  if (!Join(argv, &j)) return 10;
  ReturnCode rc = xcsRequestMutexSem(j.Mutex, -1);
  if (rc != 0 && rc != kOwnerDied) return 11;
  kjmtest::ChildSignal("holding");
  for (;;) pause();
}

// Takes the System V semaphore behind the mutex without recording itself, as a
// taker that dies between its semaphore operation and its record leaves it.
KJM_CHILD(take_unrecorded) {
  Joined j;
  if (!Join(argv, &j)) return 10;
  SemaphoreControlBlock *s = scb(j.Mutex);
  if (s == nullptr || xllSemReq(s->xllSCBSemId, s->xllSCBSemNum, -1, -1) != 0) return 11;
  kjmtest::ChildSignal("taken");
  for (;;) pause();
}

// Obtains the mutex and gives it back at once.
KJM_CHILD(take_and_give_back) {
  Joined j;
  if (!Join(argv, &j)) return 10;
  const ReturnCode rc = xcsRequestMutexSem(j.Mutex, -1);
  if (rc != 0 && rc != kOwnerDied) return 11;
  if (xcsReleaseMutexSem(j.Mutex) != 0) return 12;
  return kjmtest::LeaveTestSubpool(j.Subpool, j.Mini);
}

// Obtains the mutex on a thread of its own and ends its main thread: the process
// lives on in that thread, which keeps the mutex until the file argv[3] exists
// and then gives it back (exit 0).
KJM_CHILD(hold_past_main) {
  static Joined j;
  if (!Join(argv, &j)) return 10;
  static std::string release;
  release = argv[3];
  std::thread([] {
    if (xcsRequestMutexSem(j.Mutex, -1) != 0) _exit(11);
    kjmtest::ChildSignal("holding");
    while (access(release.c_str(), F_OK) != 0) usleep(1000);
    _exit(xcsReleaseMutexSem(j.Mutex) == 0 ? 0 : 12);
  }).detach();
  pthread_exit(nullptr);
}

// Obtains the mutex on its main thread and ends that thread holding it: the process
// lives on in another thread until the file argv[3] exists (exit 0).
KJM_CHILD(hold_in_main_and_end_it) {
  static Joined j;
  if (!Join(argv, &j)) return 10;
  static std::string release;
  release = argv[3];
  if (xcsRequestMutexSem(j.Mutex, -1) != 0) return 11;
  std::thread([] {
    while (access(release.c_str(), F_OK) != 0) usleep(1000);
    _exit(0);
  }).detach();
  kjmtest::ChildSignal("holding");
  pthread_exit(nullptr);
}

// Waits for the mutex, writes "<label>:<result> " to the file in argv[3] while it
// holds it, and gives it back.
KJM_CHILD(queue) {
  Joined j;
  if (!Join(argv, &j)) return 10;
  kjmtest::ChildSignal("asking");
  ReturnCode rc = xcsRequestMutexSem(j.Mutex, -1);
  char line[64];
  std::snprintf(line, sizeof line, "%s:%x ", argv[4], rc);
  AppendLine(argv[3], line);
  if (rc != 0 && rc != kOwnerDied) return 11;
  if (xcsReleaseMutexSem(j.Mutex) != 0) return 12;
  kjmtest::ChildSignal("released");
  return kjmtest::LeaveTestSubpool(j.Subpool, j.Mini);
}

// Obtains the mutex, keeps it until the file argv[3] exists, and gives it back.
KJM_CHILD(hold_until) {
  Joined j;
  if (!Join(argv, &j)) return 10;
  if (xcsRequestMutexSem(j.Mutex, -1) != 0) return 11;
  kjmtest::ChildSignal("holding");
  while (access(argv[3], F_OK) != 0) usleep(1000);
  if (xcsReleaseMutexSem(j.Mutex) != 0) return 12;
  return kjmtest::LeaveTestSubpool(j.Subpool, j.Mini);
}

// Takes the process-shared mutex in argv[2] from argv[3] threads, all at once, through
// a line that none of them has used yet, for argv[4] rounds, a new line each round;
// every round ends with the line empty again (exit 0), a line left with a count (exit 2).
// A seat or a sleeper lost when the first takers of a line make it this process's
// leaves threads asleep in it for good: the parent's time-out catches that.
KJM_CHILD(fresh_lines) {
  Joined j;
  if (!Join(argv, &j)) return 10;
  const int threads = std::atoi(argv[3]), rounds = std::atoi(argv[4]);
  std::vector<xcsMutexLine> lines(static_cast<size_t>(rounds));
  std::atomic<int> round{-1}, told{0}, done{0}, failed{0};
  auto tell = [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); };
  std::vector<std::thread> takers;
  for (int i = 0; i < threads; ++i)
    takers.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        while (round.load(std::memory_order_acquire) != r) std::this_thread::yield();
        const ReturnCode rc = xcsRequestMutexSemInLine(j.Mutex, &lines[static_cast<size_t>(r)], 0, tell, &told);
        if (rc != 0 || xcsReleaseMutexSem(j.Mutex) != 0) failed.fetch_add(1);
        done.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  kjmtest::ChildSignal("taking");
  int bad = 0;
  for (int r = 0; r < rounds; ++r) {
    // Held from here, so that every taker of the round goes through the line.
    if (xcsRequestMutexSem(j.Mutex, -1) != 0) return 3;
    told.store(0);
    round.store(r, std::memory_order_release);
    while (told.load() < threads) std::this_thread::yield();
    if (xcsReleaseMutexSem(j.Mutex) != 0) return 3;
    while (done.load(std::memory_order_acquire) < threads * (r + 1)) std::this_thread::yield();
    if (__atomic_load_n(&lines[static_cast<size_t>(r)].Word, __ATOMIC_ACQUIRE) != 0) ++bad;
  }
  kjmtest::ChildSignal("rounds done");
  for (auto &t : takers) t.join();
  if (failed.load() != 0) return 1;
  if (bad != 0) return 2;
  return kjmtest::LeaveTestSubpool(j.Subpool, j.Mini);
}

// A holder's record is two words written one after the other, and thread
// numbers repeat across processes: a requester can read a record that names its
// own process beside a thread number of another process's holder (a holder of
// its own process halfway through writing, over a holder of another), while
// another holds the mutex. Its own thread number: it waits; it is not stopped
// as a thread asking again for what it holds. A number no thread of its process
// has had yet: it waits; that is not a thread that ended holding the mutex, and
// the thread that gets the number next may well be its holder by the time the
// requester would repair it.
TEST_F(MutexSemaphores, ARecordThatSeemsToNameTheRequesterWhileAnotherHoldsDoesNotStopIt) {
  struct Record {
    const char *what;
    uint32_t (*tid)();
  };
  const Record records[] = {
      {"its own thread", [] { return kjmtest::ThisTid(); }},
      {"a thread its process has not started yet", [] { return CSCtrl->LastTid + 1; }},
  };
  for (uint32_t kind : {xllSYSVMUTEX, xllSPINMUTEX}) {
    for (const Record &r : records) {
      SCOPED_TRACE(KindName(kind) + ", " + r.what);
      const HMTX m = Create(kind);
      const std::string release = path("release");
      std::remove(release.c_str());
      auto holder = Child::Start("hold_until", {root(), HandleText(m), release});
      ASSERT_TRUE(holder.WaitFor("holding"));
      SemaphoreControlBlock *s = scb(m);
      const uint32_t pid = s->xllSCBOwningPID, tid = s->xllSCBOwningTID;
      s->xllSCBOwningPID = static_cast<uint32_t>(getpid());
      s->xllSCBOwningTID = r.tid();
      EXPECT_EQ(xcsRequestMutexSem(m, 0), kTimeout);
      uint32_t owned = 1;
      EXPECT_EQ(xcsQueryMutexSem(m, &owned), 0u);
      EXPECT_EQ(owned, 0u);
      s->xllSCBOwningPID = pid;
      s->xllSCBOwningTID = tid;
      kjmtest::WriteFile(release, "");
      EXPECT_EQ(holder.Wait(), 0);
      EXPECT_EQ(xcsRequestMutexSem(m, -1), 0u);
      EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
      EXPECT_EQ(xclDeleteMutexMem(m), 0u);
    }
  }
}

// The kinds, each with the reports a take-over from a dead holder writes.
struct TakeOver {
  uint32_t kind;
  std::vector<const char *> probes;
};
const TakeOver kTakeOvers[] = {
    {xllSYSVMUTEX, {"XC027041", "XC027049"}},  // repaired by the next request, warned at the next success
    {xllPTHREADMUTEX, {"XC027042"}},           // taken over at once by a requester nobody queues before
    {xllSPINMUTEX, {"XC027049"}},              // the lock taken over, the warning kept
};

TEST_F(MutexSemaphores, KilledHolderHandsMutexOnWithWarning) {
  for (const TakeOver &c : kTakeOvers) {
    SCOPED_TRACE(KindName(c.kind));
    HMTX m;
    Child holder = Holder(c.kind, c.probes, &m);
    EXPECT_EQ(xcsRequestMutexSem(m, 0), kTimeout) << "a live holder keeps it";
    holder.Kill(SIGKILL);
    holder.Wait();

    EXPECT_EQ(xcsRequestMutexSem(m, -1), kOwnerDied);
    uint32_t owned = 0;
    EXPECT_EQ(xcsQueryMutexSem(m, &owned), 0u);
    EXPECT_EQ(owned, 1u) << "the warning comes with the mutex";
    ASSERT_EQ(xcsReleaseMutexSem(m), 0u);

    // The one after, in another process, gets it plainly.
    std::remove(path("order.log").c_str());
    auto next = Child::Start("queue", {root(), HandleText(m), path("order.log"), "next"});
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_EQ(Log(), "next:0 ");
    EXPECT_EQ(xcsRequestMutexSem(m, -1), 0u);
    EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

// A holder that has ended but is not yet reaped (a zombie) holds nothing: a request
// that does not wait takes the mutex over as one that waits would.
TEST_F(MutexSemaphores, ARequestThatDoesNotWaitTakesOverFromAnUnreapedDeadHolder) {
  for (const TakeOver &c : kTakeOvers) {
    SCOPED_TRACE(KindName(c.kind));
    HMTX m;
    Child holder = Holder(c.kind, c.probes, &m);
    holder.Kill(SIGKILL);
    // Ended, and left unreaped until the request has been answered.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(holder.pid()), &info, WEXITED | WNOWAIT), 0);
    const ReturnCode got = xcsRequestMutexSem(m, 0);
    holder.Wait();
    EXPECT_EQ(got, kOwnerDied) << "the dead holder's mutex is the requester's, with the warning";
    uint32_t owned = 0;
    EXPECT_EQ(xcsQueryMutexSem(m, &owned), 0u);
    EXPECT_EQ(owned, 1u);
    ASSERT_EQ(xcsReleaseMutexSem(m), 0u);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

TEST_F(MutexSemaphores, WaitersGetASystemVMutexWhoseTakerWasKilledBeforeItRecordedItself) {
  AllowFfst("XC027040");  // the semaphore's last user is dead: recorded for it
  AllowFfst("XC027041");  // and then repaired as a dead holder
  AllowFfst("XC027049");  // the next holder is warned
  const HMTX m = Create(xllSYSVMUTEX);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Taken here first, so that this process has passed its crash point unarmed.
    const ReturnCode first = xcsRequestMutexSem(m, -1);
    ASSERT_TRUE(first == 0 || first == kOwnerDied) << first;
    std::vector<Child> waiters;
    setenv(xcsCRASH_POINT_VARIABLE, "sysv-mutex-taken-unrecorded", 1);
    waiters.push_back(Child::Start("queue", {root(), HandleText(m), path("order.log"), "doomed"}));
    unsetenv(xcsCRASH_POINT_VARIABLE);
    for (const char *label : {"a", "b", "c"})
      waiters.push_back(Child::Start("queue", {root(), HandleText(m), path("order.log"), label}));
    for (auto &w : waiters) ASSERT_TRUE(w.WaitFor("asking"));
    usleep(300000);  // all of them in their waits
    ASSERT_EQ(xcsReleaseMutexSem(m), 0u);
    for (size_t i = 1; i < waiters.size(); ++i)
      EXPECT_TRUE(waiters[i].WaitFor("released", std::chrono::seconds(15))) << "waiter " << i << " stalled";
    const int doomed = waiters[0].Wait();
    EXPECT_TRUE(WIFSIGNALED(doomed) && WTERMSIG(doomed) == SIGKILL) << "died between its take and its record";
    for (size_t i = 1; i < waiters.size(); ++i) EXPECT_EQ(waiters[i].Wait(), 0);
  }
  const ReturnCode last = xcsRequestMutexSem(m, -1);
  EXPECT_TRUE(last == 0 || last == kOwnerDied) << last;
  EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

TEST_F(MutexSemaphores, UnrecordedTakerIsFoundThroughItsSemaphore) {
  ExpectFfst("XC027036");  // a timed request ran out on an unrecorded taker
  ExpectFfst("XC027040");  // the semaphore's last user is dead: recorded for it
  ExpectFfst("XC027041");  // and then repaired as a dead holder
  const HMTX m = Create(xllSYSVMUTEX);
  auto taker = Child::Start("take_unrecorded", {root(), HandleText(m)});
  ASSERT_TRUE(taker.WaitFor("taken"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(xcsRequestMutexSem(m, 0), kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10)) << "one poll first";
  taker.Kill(SIGKILL);
  taker.Wait();
  // It died before it could have changed anything: no warning.
  EXPECT_EQ(xcsRequestMutexSem(m, -1), 0u);
  EXPECT_EQ(scb(m)->xllSCBFlags, 0u);
  EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
  EXPECT_EQ(xcsRequestMutexSem(m, 0), 0u);
  EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
}

// The state letter of a process (of its first thread): '?' when it cannot be read.
char ProcessState(pid_t pid) {
  const std::string stat = kjmtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A child of that body, holding the mutex, once its main thread has ended; the file
// release ends it.
Child HolderWithItsMainThreadEnded(const std::string &root, const char *body, const HMTX &m,
                                   const std::string &release) {
  std::remove(release.c_str());
  Child holder = Child::Start(body, {root, HandleText(m), release});
  EXPECT_TRUE(holder.WaitFor("holding"));
  EXPECT_TRUE(kjmtest::Eventually([&] { return ProcessState(holder.pid()) == 'Z'; })) << "its main thread ended";
  return holder;
}

// Waits until the child stops (a point armed with KJM_CRASH_STOP), leaving it to be reaped later.
bool Stopped(const Child &c) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(c.pid()), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 && info.si_code == CLD_STOPPED;
}

// A process whose main thread has ended lives on in its other threads: its first
// thread, which the process's own state letter describes, only waits as a zombie to
// be reaped with the rest. A mutex one of the others holds is not taken over.
TEST_F(MutexSemaphores, AMutexHeldByAThreadThatOutlivedItsProcesssMainThreadIsNotTakenOver) {
  for (uint32_t kind : {xllSYSVMUTEX, xllPTHREADMUTEX, xllSPINMUTEX}) {
    SCOPED_TRACE(KindName(kind));
    const HMTX m = Create(kind);
    const std::string release = path("release");
    auto holder = HolderWithItsMainThreadEnded(root(), "hold_past_main", m, release);
    EXPECT_EQ(xcsRequestMutexSem(m, 0), kTimeout) << "the holder lives";
    kjmtest::WriteFile(release, "");
    EXPECT_EQ(holder.Wait(), 0) << "the holder's release was refused";
    EXPECT_EQ(xcsRequestMutexSem(m, 0), 0u) << "given back by its holder, not left by a dead one";
    EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

// The lock word of a process-shared mutex names its holder thread: a main thread that
// ended holding it has ended, whatever the process's other threads do, and the mutex
// is taken over from it.
TEST_F(MutexSemaphores, AProcessSharedMutexWhoseHolderWasAnEndedMainThreadIsTakenOver) {
  ExpectFfst("XC027042");
  const HMTX m = Create(xllPTHREADMUTEX);
  const std::string release = path("release");
  auto holder = HolderWithItsMainThreadEnded(root(), "hold_in_main_and_end_it", m, release);
  EXPECT_EQ(xcsRequestMutexSem(m, 0), kOwnerDied);
  EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
  kjmtest::WriteFile(release, "");
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// A requester sees the semaphore taken with no holder recorded: a holder is giving it
// back (its record cleared first). The holder gives it back and dies before anyone
// takes it, and only then does the requester look at the semaphore's last user,
// which is dead. The semaphore is free: the requester takes it as it is, and nobody
// else gets it beside the requester.
TEST_F(MutexSemaphores, ATakerThatDiedAfterGivingTheMutexBackLeavesItFreeNotToBeGivenBackTwice) {
  ExpectFfst("XC027041");  // the requester, killed holding it, repaired at the end
  ExpectFfst("XC027049");
  const HMTX m = Create(xllSYSVMUTEX);
  SemaphoreControlBlock *s = scb(m);
  KJM_CRASH_POINT("none");  // this process reads its points now, while none is armed
  setenv(xcsCRASH_STOP_VARIABLE, "1", 1);
  setenv(xcsCRASH_POINT_VARIABLE, "sysv-mutex-cleared-unreleased", 1);
  auto giver = Child::Start("take_and_give_back", {root(), HandleText(m)});
  const bool giverStopped = Stopped(giver);
  setenv(xcsCRASH_POINT_VARIABLE, "sysv-mutex-unrecorded-taker-seen", 1);
  std::optional<Child> requester;
  if (giverStopped) requester.emplace(Child::Start("hold", {root(), HandleText(m)}));
  unsetenv(xcsCRASH_POINT_VARIABLE);
  unsetenv(xcsCRASH_STOP_VARIABLE);
  ASSERT_TRUE(giverStopped) << "stopped between its record's clearing and its release";
  ASSERT_TRUE(Stopped(*requester)) << "stopped with the semaphore seen taken and no holder recorded";
  EXPECT_EQ(s->xllSCBOwningPID, 0u);
  EXPECT_EQ(semctl(s->xllSCBSemId, static_cast<int>(s->xllSCBSemNum), GETVAL), 0);

  kill(giver.pid(), SIGCONT);
  EXPECT_EQ(giver.Wait(), 0);
  EXPECT_EQ(semctl(s->xllSCBSemId, static_cast<int>(s->xllSCBSemNum), GETVAL), 1) << "given back";
  kill(requester->pid(), SIGCONT);
  ASSERT_TRUE(requester->WaitFor("holding"));
  EXPECT_EQ(semctl(s->xllSCBSemId, static_cast<int>(s->xllSCBSemNum), GETVAL), 0);
  EXPECT_EQ(s->xllSCBOwningPID, static_cast<uint32_t>(requester->pid()));
  EXPECT_EQ(xcsRequestMutexSem(m, 0), kTimeout) << "a second holder beside the requester";

  requester->Kill(SIGKILL);
  requester->Wait();
  EXPECT_EQ(xcsRequestMutexSem(m, -1), kOwnerDied);
  EXPECT_EQ(semctl(s->xllSCBSemId, static_cast<int>(s->xllSCBSemNum), GETVAL), 0);
  EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
  EXPECT_EQ(semctl(s->xllSCBSemId, static_cast<int>(s->xllSCBSemNum), GETVAL), 1);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

TEST_F(MutexSemaphores, WaitersGetTheMutexInArrivalOrder) {
  const HMTX m = Create(xllPTHREADMUTEX, 1);
  std::vector<Child> waiters;
  const char *labels[] = {"A", "B", "C", "D"};
  for (uint32_t i = 0; i < 4; ++i) {
    waiters.push_back(Child::Start("queue", {root(), HandleText(m), path("order.log"), labels[i]}));
    ASSERT_TRUE(kjmtest::AwaitQueued(m, i + 1)) << labels[i] << " queues behind the others";
  }
  ASSERT_EQ(xcsReleaseMutexSem(m), 0u);
  for (auto &w : waiters) EXPECT_EQ(w.Wait(), 0);
  EXPECT_EQ(Log(), "A:0 B:0 C:0 D:0 ");
  EXPECT_EQ(kjmtest::QueuedWaiters(m), 0u);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

TEST_F(MutexSemaphores, HeadWaiterTakesOverFromAKilledHolder) {
  ExpectFfst("XC027048");
  const HMTX m = Create(xllPTHREADMUTEX);
  auto holder = Child::Start("hold", {root(), HandleText(m)});
  ASSERT_TRUE(holder.WaitFor("holding"));
  auto first = Child::Start("queue", {root(), HandleText(m), path("order.log"), "first"});
  ASSERT_TRUE(kjmtest::AwaitQueued(m, 1));
  auto second = Child::Start("queue", {root(), HandleText(m), path("order.log"), "second"});
  ASSERT_TRUE(kjmtest::AwaitQueued(m, 2));
  // The kernel hands the mutex to the first sleeper the moment its holder dies.
  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(Log(), "first:10806079 second:0 ");
}

// A cell comes back from a close with whatever its word held last, and memory of
// another use can become a cell: a waiters bit beside an id that names a kernel
// thread, an ended thread, the creator itself or nobody, an owner-died mark, an
// event's word. Each new mutex starts from a clean word and hands over through
// the kernel as any other; a word the kernel may still have sleepers of (a
// living thread's id with the waiters bit) keeps its cell, and the mutex is made
// in another.
TEST_F(MutexSemaphores, ANewMutexStartsFromACleanWordWhateverItsCellHeld) {
  uint32_t ended = 0;
  std::thread([&] { ended = static_cast<uint32_t>(gettid()); }).join();
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> living{0};
  std::thread bystander([&] {
    living = static_cast<uint32_t>(gettid());
    while (!stop) usleep(1000);
  });
  while (living == 0) usleep(100);
  const uint32_t self = static_cast<uint32_t>(gettid());
  struct Case {
    const char *what;
    uint32_t word;
    bool sameCell;
  };
  const Case cases[] = {
      {"a kernel thread's id with the waiters bit", xcsFUTEX_WAITERS | 2u, true},
      {"an ended thread's id with the waiters bit", xcsFUTEX_WAITERS | ended, true},
      {"the creator's own id with the waiters bit", xcsFUTEX_WAITERS | self, true},
      {"an ended thread's id alone", ended, true},
      {"the owner-died mark alone", xcsFUTEX_OWNER_DIED, true},
      {"the owner-died mark with the waiters bit", xcsFUTEX_OWNER_DIED | xcsFUTEX_WAITERS, true},
      {"an event's word", 0x80000007u, true},
      {"a living thread's id with the waiters bit", xcsFUTEX_WAITERS | living, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const HMTX old = Create(xllPTHREADMUTEX);
    SemaphoreControlBlock *cell = scb(old);
    ASSERT_EQ(xclDeleteMutexMem(old), 0u);
    __atomic_store_n(xllSCBWord(cell), c.word, __ATOMIC_RELEASE);

    const HMTX m = Create(xllPTHREADMUTEX, 1);
    EXPECT_EQ(scb(m) == cell, c.sameCell);
    // Handed from this thread to a sleeper in another process, through the kernel.
    std::remove(path("order.log").c_str());
    auto next = Child::Start("queue", {root(), HandleText(m), path("order.log"), "next"});
    ASSERT_TRUE(kjmtest::AwaitQueued(m, 1));
    EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_EQ(Log(), "next:0 ");
    EXPECT_EQ(xcsRequestMutexSem(m, 0), 0u);
    EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
    EXPECT_EQ(__atomic_load_n(xllSCBWord(scb(m)), __ATOMIC_ACQUIRE), 0u);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
    if (!c.sameCell) __atomic_store_n(xllSCBWord(cell), 0u, __ATOMIC_RELEASE);
  }
  stop = true;
  bystander.join();
}

// The dead waiter's block goes when the living one leaves, wherever it stood.
TEST_F(MutexSemaphores, KilledWaiterIsPassedOver) {
  for (const bool doomedFirst : {true, false}) {
    SCOPED_TRACE(doomedFirst ? "the killed waiter ahead" : "the killed waiter behind");
    std::remove(path("order.log").c_str());
    const HMTX m = Create(xllPTHREADMUTEX, 1);
    std::optional<Child> doomed, next;
    for (const bool starting : {doomedFirst, !doomedFirst}) {
      (starting ? doomed : next).emplace(
          Child::Start("queue", {root(), HandleText(m), path("order.log"), starting ? "doomed" : "next"}));
      ASSERT_TRUE(kjmtest::AwaitQueued(m, doomed.has_value() && next.has_value() ? 2 : 1));
    }
    doomed->Kill(SIGKILL);
    doomed->Wait();
    ASSERT_EQ(xcsReleaseMutexSem(m), 0u);
    EXPECT_EQ(next->Wait(), 0);
    EXPECT_EQ(Log(), "next:0 ");
    EXPECT_EQ(kjmtest::QueuedWaiters(m), 0u) << "the dead waiter's block is gone";
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

TEST_F(MutexSemaphores, TimedRequestRunsOutAndLeavesNoWaiter) {
  for (uint32_t kind : {xllSYSVMUTEX, xllPTHREADMUTEX}) {
    SCOPED_TRACE(KindName(kind));
    const HMTX m = Create(kind);
    auto holder = Child::Start("hold", {root(), HandleText(m)});
    ASSERT_TRUE(holder.WaitFor("holding"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xcsRequestMutexSem(m, 500), kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    if (kind == xllPTHREADMUTEX) {
      EXPECT_EQ(kjmtest::QueuedWaiters(m), 0u);
    }
    holder.Kill(SIGKILL);
    holder.Wait();
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

TEST_F(MutexSemaphores, HolderMayNeitherRequestAgainNorBeReleasedByAnother) {
  for (uint32_t kind : {xllSYSVMUTEX, xllPTHREADMUTEX, xllSPINMUTEX}) {
    SCOPED_TRACE(KindName(kind));
    ExpectFfst("XC027016");
    ExpectFfst("XC028018");
    ExpectFfst("XC028035");
    const HMTX m = Create(kind, 1);
    EXPECT_EQ(xcsRequestMutexSem(m, -1), static_cast<ReturnCode>(xecSTOP)) << "not recursive";
    ReturnCode otherRelease = 0, otherTry = 0;
    uint32_t otherOwned = 1;
    std::thread([&] {
      otherRelease = xcsReleaseMutexSem(m);
      otherTry = xcsRequestMutexSem(m, 0);
      xcsQueryMutexSem(m, &otherOwned);
    }).join();
    EXPECT_EQ(otherRelease, static_cast<ReturnCode>(xecL_E_NOT_OWNER));
    EXPECT_EQ(otherTry, kTimeout) << "still held by its creator";
    EXPECT_EQ(otherOwned, 0u);
    EXPECT_EQ(scb(m)->xllSCBBadRelease, 1u);
    EXPECT_EQ(xcsReleaseMutexSem(m), 0u) << "the holder's release reports the refused one";
    EXPECT_EQ(scb(m)->xllSCBBadRelease, 0u);
    EXPECT_EQ(xcsReleaseMutexSem(m), static_cast<ReturnCode>(xecL_E_NOT_OWNER)) << "released already";
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

TEST_F(MutexSemaphores, ThreadThatEndedHoldingAMutexIsADeadHolder) {
  ExpectFfst("XC027041");
  ExpectFfst("XC027049");
  ExpectFfst("XC027042");
  for (uint32_t kind : {xllSYSVMUTEX, xllPTHREADMUTEX}) {
    SCOPED_TRACE(KindName(kind));
    const HMTX m = Create(kind);
    ReturnCode taken = 1;
    std::thread([&] { taken = xcsRequestMutexSem(m, -1); }).join();
    ASSERT_EQ(taken, 0u);
    EXPECT_EQ(xcsRequestMutexSem(m, -1), kOwnerDied);
    EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
  }
}

TEST_F(MutexSemaphores, RelinquishReleasesEveryMutexTheThreadHolds) {
  const HMTX a = Create(xllSYSVMUTEX, 1), b = Create(xllPTHREADMUTEX, 1), c = Create(xllSPINMUTEX);
  EXPECT_EQ(xcsRelinquishMutexSems(hsp_, 1), static_cast<ReturnCode>(xecL_E_INVALID_OPTIONS));
  EXPECT_EQ(xcsRelinquishMutexSems(hsp_, 0), 0u);
  ReturnCode ra = 1, rb = 1, rc = 1;
  std::thread([&] {
    ra = xcsRequestMutexSem(a, 0);
    rb = xcsRequestMutexSem(b, 0);
    rc = xcsRequestMutexSem(c, 0);
    xcsRelinquishMutexSems(hsp_, 0);
  }).join();
  EXPECT_EQ(ra, 0u);
  EXPECT_EQ(rb, 0u);
  EXPECT_EQ(rc, 0u);
}

TEST_F(MutexSemaphores, ListsKeepHeadAndTailThroughClosesAndThePoolGrows) {
  // 65 SCBs: the pool's second extent is made for the last one.
  std::vector<HMTX> all;
  for (int i = 0; i < 65; ++i) all.push_back(Create(xllSPINMUTEX));
  EXPECT_NE(all[0].Block.Offset, all[64].Block.Offset) << "another extent block";
  EXPECT_EQ(xcsRequestMutexSem(all[64], 0), 0u);
  EXPECT_EQ(xcsReleaseMutexSem(all[64]), 0u);
  EXPECT_TRUE(xstEqualHQC(anchor_->MutexHead, all[0]));
  EXPECT_TRUE(xstEqualHQC(anchor_->MutexTail, all[64]));
  ASSERT_EQ(xclDeleteMutexMem(all[64]), 0u);
  EXPECT_TRUE(xstEqualHQC(anchor_->MutexTail, all[63])) << "the tail's predecessor is the tail";
  ASSERT_EQ(xclDeleteMutexMem(all[0]), 0u);
  EXPECT_TRUE(xstEqualHQC(anchor_->MutexHead, all[1])) << "the second is the head";
  ASSERT_EQ(xclDeleteMutexMem(all[30]), 0u);
  EXPECT_TRUE(xstEqualHQC(scb(all[29])->xllSCBNext, all[31]));
  for (int i = 1; i < 64; ++i)
    if (i != 30) {
      ASSERT_EQ(xclDeleteMutexMem(all[i]), 0u);
    }
  EXPECT_TRUE(xstIsNullHQC(anchor_->MutexHead));
  EXPECT_TRUE(xstIsNullHQC(anchor_->MutexTail));
}

// Threads of one process that take a mutex through their line (one of them ahead
// of it) hold it one at a time, are told once when the mutex is not free, and the first of them to get
// it after its holder in another process was killed gets the warning, the rest
// plain success; a request through the line by the holder itself is refused at
// once, not queued behind the threads that wait for it.
TEST_F(MutexSemaphores, ThreadsInLineTakeTheMutexInTurnAndOneIsWarnedAfterAKilledHolder) {
  AllowFfst("XC027042");  // taken over by a thread that watched the word
  AllowFfst("XC027048");  // handed on by the kernel to a thread asleep on it
  ExpectFfst("XC027016");
  const HMTX m = Create(xllPTHREADMUTEX);
  auto holder = Child::Start("hold", {root(), HandleText(m)});
  ASSERT_TRUE(holder.WaitFor("holding"));

  constexpr int kThreads = 8, kRounds = 300;
  xcsMutexLine line{};
  std::atomic<int> inside{0}, told{0}, warned{0}, failed{0}, overlapped{0};
  long counter = 0;
  auto tell = [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // One of them (at most one may) goes ahead of the line.
      const uint32_t options = i == 0 ? xcsLINE_AHEAD : 0u;
      for (int r = 0; r < kRounds; ++r) {
        const ReturnCode rc = xcsRequestMutexSemInLine(m, &line, options, tell, &told);
        if (rc == kOwnerDied) {
          warned.fetch_add(1);
        } else if (rc != 0) {
          failed.fetch_add(1);
          return;
        }
        if (inside.fetch_add(1) != 0) overlapped.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
        if (xcsReleaseMutexSem(m) != 0) failed.fetch_add(1);
      }
    });
  // Every thread has been told the mutex is held: all wait in line or on the mutex.
  while (told.load() < kThreads) std::this_thread::yield();
  holder.Kill(SIGKILL);
  holder.Wait();
  for (auto &t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(overlapped.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(warned.load(), 1);
  EXPECT_EQ(line.Word, 0u) << "nobody left in the line";

  ASSERT_EQ(xcsRequestMutexSem(m, -1), 0u);
  // The line's two seats taken by threads that wait for the mutex this thread holds.
  std::atomic<int> waiting{0};
  std::vector<std::thread> seated;
  for (int i = 0; i < 3; ++i)
    seated.emplace_back([&] {
      if (xcsRequestMutexSemInLine(m, &line, 0, tell, &waiting) == 0) xcsReleaseMutexSem(m);
    });
  while (waiting.load() < 3) std::this_thread::yield();
  EXPECT_EQ(xcsRequestMutexSemInLine(m, &line, 0, nullptr, nullptr), static_cast<ReturnCode>(xecSTOP));
  EXPECT_EQ(xcsRequestMutexSemInLine(m, &line, xcsLINE_AHEAD, nullptr, nullptr), static_cast<ReturnCode>(xecSTOP));
  ASSERT_EQ(xcsReleaseMutexSem(m), 0u);
  for (auto &t : seated) t.join();
  EXPECT_EQ(line.Word, 0u);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// Many threads that all come to a line none of them has used yet (as every
// connection of a starting queue manager comes to the line of the transaction
// table) leave it with no seat and no sleeper lost: every one of them gets the
// mutex and the line ends empty, round after round.
TEST_F(MutexSemaphores, ThreadsComingAtOnceToANewLineAllGetThroughIt) {
  const HMTX m = Create(xllPTHREADMUTEX);
  const char *rounds = std::getenv("KJM_LONG_TESTS") != nullptr ? "20000" : "2000";
  auto taker = Child::Start("fresh_lines", {root(), HandleText(m), "16", rounds});
  ASSERT_TRUE(taker.WaitFor("taking"));
  // A few seconds' work; a taker asleep for good in a line never gets there.
  if (!taker.WaitFor("rounds done", std::chrono::seconds(120))) {
    taker.Kill(SIGKILL);
    ADD_FAILURE() << "the takers did not get through their lines (exit " << kjmtest::ExitCode(taker.Wait())
                  << "; 137: still asleep in a line after 120 s)";
  } else {
    EXPECT_EQ(kjmtest::ExitCode(taker.Wait()), 0) << "2: a line left with a count";
  }
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

TEST_F(MutexSemaphores, BadHandlesAndArgumentsAreRefused) {
  HMTX untouched = NULL_HMTX;
  untouched.QCNumber = 7;
  EXPECT_EQ(xclCSCreateMutex(subpool_, 0, &untouched, 4), static_cast<ReturnCode>(xecL_E_INVALID_TYPE));
  EXPECT_EQ(untouched.QCNumber, 7u) << "a refused kind leaves the handle alone";
  EXPECT_EQ(xcsRequestMutexSem(NULL_HMTX, 0), static_cast<ReturnCode>(xecL_E_INVALID_HANDLE));
  const HMTX m = Create(xllSYSVMUTEX);
  const int32_t semid = scb(m)->xllSCBSemId;
  ASSERT_EQ(xclDeleteMutexMem(m), 0u);
  EXPECT_EQ(scb(m)->StrucId[0], ' ');
  EXPECT_EQ(xcsRequestMutexSem(m, 0), static_cast<ReturnCode>(xecL_E_INVALID_HANDLE)) << "closed";
  EXPECT_EQ(xcsReleaseMutexSem(m), static_cast<ReturnCode>(xecL_E_INVALID_HANDLE));
  EXPECT_EQ(xclDeleteMutexMem(m), static_cast<ReturnCode>(xecL_E_INVALID_HANDLE));
  EXPECT_EQ(kjmtest::Address<SemaphoreSetBlock>(anchor_->MutexSets)->FreeMap[0], 0xFFFFFFFFu)
      << "its semaphore is free again in set " << semid;
}

}  // namespace
