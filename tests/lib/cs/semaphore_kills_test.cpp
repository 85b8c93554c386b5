// Processes killed at random moments while they contend for a mutex and wait on an
// event never wedge either, for both kinds (System V and process-shared): while
// hundreds of them die, this process keeps handing the mutex over, posting,
// resetting and closing, every bounded request of every process returns within
// its bound, and at the end the subpool is destroyed over the dead waiters'
// leavings with the machine-wide subpools lock given back.
//
// And one mutex handed between four processes of three threads each (waits of -1,
// 300 ms and 0) while whole processes are killed at random moments: no two live
// threads ever hold it at once, every taker of a killed holder's half-done update
// is warned with 0x10806079, and every release by a holder succeeds. The guarded
// record lives in a file mapped by every contender: the holder writes its name
// into it, then moves the update's begin count on, checks its name, moves the end
// count on, checks its name again and clears it before its release. Begin and end
// differ only after a holder was killed between them, and a name still written
// means a holder killed after its request came back: either way the next taker
// must have been told.
//
// KJM_SEMAPHORE_KILLS sets the number of kills of each kind (default 150; the
// exclusion test kills twice as often). Thousands make the long run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "semaphore_fixture.h"
#include "shared_subpools.h"

namespace {

using kjmtest::Child;
using kjmtest::HandleFrom;
using kjmtest::HandleText;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kMain = 0x2203;
constexpr const char *kName = "QM1";
constexpr int32_t kMutexBoundMs = 400;
constexpr int32_t kEventBoundMs = 150;
// A bounded request may return this much after its bound on a loaded machine; a
// wedged one never returns at all.
constexpr int64_t kSlackMs = 2500;
constexpr int kContenders = 4;

int Kills() {
  const char *n = std::getenv("KJM_SEMAPHORE_KILLS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 150;
}

// Kills one of the children, at random, after a pause of up to maxPauseUs: which one.
size_t KillOne(std::vector<Child> &children, std::minstd_rand &random, unsigned maxPauseUs) {
  usleep(static_cast<useconds_t>(random() % maxPauseUs));
  const size_t victim = random() % children.size();
  children[victim].Kill(SIGKILL);
  children[victim].Wait();
  return victim;
}

// The test's own subpool, created.
SubpoolControlBlock *CreateSubpool(const std::string &root, SubpoolHandle *h) {
  if (xcsInitialize(xcsINIT_CREATE, kMain, kName, root.c_str(), h) != 0) return nullptr;
  SubpoolControlBlock *sp = nullptr;
  xihHANDLEtoSUBPOOLFn(*h, &sp);
  return sp;
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void Note(const std::string &file, const std::string &line) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

// Requests the mutex in argv[2] (bounded), holds it a moment, gives it back, waits
// on the event in argv[3] (bounded) and now and then posts or resets it, until the
// mutex or event is closed. A request that overran its bound, or ended with a code
// it may not, is noted in argv[1]/notes.
KJM_CHILD(contender) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, kMain, kName, argv[1], &h) != 0) return 10;
  const HMTX mutex = HandleFrom(argv[2]);
  const HEV event = HandleFrom(argv[3]);
  const std::string notes = std::string(argv[1]) + "/notes";
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  kjmtest::ChildSignal("ready");
  for (;;) {
    Clock::time_point start = Clock::now();
    ReturnCode rc = xcsRequestMutexSem(mutex, kMutexBoundMs);
    if (MsSince(start) > kMutexBoundMs + kSlackMs) Note(notes, "late request " + std::to_string(MsSince(start)) + "\n");
    if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
      for (unsigned spin = random() % 20000; spin > 0; spin = spin - 1) asm volatile("" ::: "memory");
      rc = xcsReleaseMutexSem(mutex);
      if (rc == xecL_E_INVALID_HANDLE) return 0;
      if (rc != 0) Note(notes, "release " + std::to_string(rc) + "\n");
    } else if (rc == xecL_E_INVALID_HANDLE) {
      return 0;
    } else if (rc != xecL_W_TIMEOUT) {
      Note(notes, "request " + std::to_string(rc) + "\n");
      return 3;
    }
    start = Clock::now();
    rc = xcsWaitEventSem(event, kEventBoundMs);
    if (MsSince(start) > kEventBoundMs + kSlackMs) Note(notes, "late wait " + std::to_string(MsSince(start)) + "\n");
    if (rc == xecL_E_INVALID_HANDLE) return 0;
    if (rc != 0 && rc != xecL_W_TIMEOUT) {
      Note(notes, "wait " + std::to_string(rc) + "\n");
      return 3;
    }
    const unsigned what = random() % 8;
    if (what == 0) rc = xcsPostEventSem(event);
    if (what == 1) rc = xcsResetEventSem(event);
    if (rc != 0 && rc != xecL_W_TIMEOUT && rc != xecL_E_INVALID_HANDLE) Note(notes, "post " + std::to_string(rc) + "\n");
  }
}

// Creates the subpool again: the machine-wide lock is free and the subpool's tree usable.
KJM_CHILD(recreate) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CREATE, kMain, kName, argv[1], &h) != 0) return 10;
  return xcsTerminate(h, xcsTERM_DESTROY) == 0 ? 0 : 11;
}

// The record the mutex guards, and the tallies of what the contenders saw.
struct Shared {
  volatile uint64_t Holder;  // pid << 8 | thread, 0 between holders
  volatile uint64_t Begun;
  volatile uint64_t Ended;
  std::atomic<uint64_t> Updates;
  std::atomic<uint64_t> Warned;       // takers told of a dead holder
  std::atomic<uint64_t> Repaired;     // of them, takers of a half-done update
  std::atomic<uint64_t> Overlaps;     // another live holder seen while holding
  std::atomic<uint64_t> Unwarned;     // a dead holder's leavings taken with 0
  std::atomic<uint64_t> BadReleases;  // a holder's release refused
  std::atomic<uint64_t> BadCodes;     // a request ended with a code it may not
  std::atomic<uint64_t> LastBadCode;
};

Shared *MapShared(const std::string &file, bool create) {
  const int fd = open(file.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(Shared)) != 0) {
    close(fd);
    return nullptr;
  }
  void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<Shared *>(p);
}

void Pause(std::minstd_rand &random, unsigned most) {
  for (unsigned spin = random() % most; spin > 0; spin = spin - 1) asm volatile("" ::: "memory");
}

// One contender thread: asks with its timeout, checks and updates the record, gives the
// mutex back, for ever (until its process is killed).
void Contend(Shared *s, HMTX mutex, int32_t timeout, uint64_t me) {
  std::minstd_rand random(static_cast<unsigned>(me));
  for (;;) {
    const ReturnCode rc = xcsRequestMutexSem(mutex, timeout);
    if (rc == xecL_W_TIMEOUT) {
      Pause(random, 2000);
      continue;
    }
    if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
      s->BadCodes++;
      s->LastBadCode = rc;
      usleep(1000);
      continue;
    }
    const bool warned = rc == xecL_W_SEM_OWNER_DIED;
    if (warned) s->Warned++;
    // A name left, or an update begun and not ended, is what a killed holder leaves.
    const bool leftovers = s->Holder != 0 || s->Begun != s->Ended;
    if (leftovers && !warned) s->Unwarned++;
    if (s->Begun != s->Ended) {
      if (warned) s->Repaired++;
      s->Ended = s->Begun;
    }
    s->Holder = me;
    s->Begun = s->Begun + 1;
    // Holds short (hand-overs follow each other closely) or long against a hand-over
    // (over a sleep, so that the kills find holders in the middle of their updates).
    Pause(random, 20000);
    if (random() % 2 != 0) usleep(static_cast<useconds_t>(random() % 400));
    if (s->Holder != me) s->Overlaps++;
    s->Ended = s->Ended + 1;
    Pause(random, 300);
    if (s->Holder != me) s->Overlaps++;
    s->Holder = 0;
    s->Updates++;
    if (xcsReleaseMutexSem(mutex) != 0) s->BadReleases++;
    Pause(random, 2000);
  }
}

// Joins the subpool and runs three contenders, one for each kind of wait.
KJM_CHILD(exclusion_contender) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, kMain, kName, argv[1], &h) != 0) return 10;
  Shared *s = MapShared(argv[3], false);
  if (s == nullptr) return 11;
  const HMTX mutex = HandleFrom(argv[2]);
  const uint64_t pid = static_cast<uint64_t>(getpid());
  std::vector<std::thread> threads;
  const int32_t timeouts[3] = {-1, 300, 0};
  for (int i = 0; i < 3; ++i) threads.emplace_back(Contend, s, mutex, timeouts[i], pid << 8 | static_cast<uint64_t>(i + 1));
  kjmtest::ChildSignal("ready");
  for (auto &t : threads) t.join();
  return 0;
}

class MutexExclusionKills : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    // The reports of takeovers and repairs, and of a taker that waited long (a loaded machine).
    for (const char *p : {"XC027027", "XC027028", "XC027036", "XC027037", "XC027040", "XC027041", "XC027042",
                          "XC027048", "XC027049"})
      AllowFfst(p);
    alarm(1800);
  }
  void TearDown() override {
    alarm(0);
    KjmTest::TearDown();
  }

  void Run(bool pshare) {
    SubpoolHandle h{};
    SubpoolControlBlock *sp = CreateSubpool(root(), &h);
    ASSERT_NE(sp, nullptr);
    HMTX mutex = NULL_HMTX;
    ASSERT_EQ(kjmtest::CreateMutexOfKind(sp, pshare ? xllPTHREADMUTEX : xllSYSVMUTEX, 0, &mutex), 0u);
    const std::string file = path("guarded");
    Shared *s = MapShared(file, true);
    ASSERT_NE(s, nullptr);
    auto start = [&] {
      Child c = Child::Start("exclusion_contender", {root(), HandleText(mutex), file});
      EXPECT_TRUE(c.WaitFor("ready"));
      return c;
    };
    std::vector<Child> children;
    for (int i = 0; i < kContenders; ++i) children.push_back(start());
    std::minstd_rand random(static_cast<unsigned>(getpid()) * 7u + (pshare ? 1u : 0u));
    const int kills = 2 * Kills();
    for (int k = 0; k < kills; ++k) {
      const size_t victim = KillOne(children, random, 4000);
      children[victim] = start();
    }
    // The survivors still hand it on: the record moves while this process watches.
    const uint64_t before = s->Updates.load();
    EXPECT_TRUE(kjmtest::Eventually([&] { return s->Updates.load() > before + 100; }));
    for (auto &c : children) {
      c.Kill(SIGKILL);
      c.Wait();
    }
    const ReturnCode last = xcsRequestMutexSem(mutex, 5000);
    EXPECT_TRUE(last == 0 || last == xecL_W_SEM_OWNER_DIED) << std::hex << last;
    if (last == 0 || last == xecL_W_SEM_OWNER_DIED) {
      // Leftovers must come with the warning; the warning may come without them, from a holder
      // killed between its request's return and its first store, or after its last one.
      if (s->Holder != 0 || s->Begun != s->Ended) {
        EXPECT_EQ(last, xecL_W_SEM_OWNER_DIED);
      }
      EXPECT_EQ(xcsReleaseMutexSem(mutex), 0u);
    }

    EXPECT_EQ(s->Overlaps.load(), 0u) << "two live holders at once";
    EXPECT_EQ(s->Unwarned.load(), 0u) << "a killed holder's leavings taken without the warning";
    EXPECT_EQ(s->BadReleases.load(), 0u) << "a holder's release refused";
    EXPECT_EQ(s->BadCodes.load(), 0u) << "last code " << std::hex << s->LastBadCode.load();
    // The kills did hit holders in the middle of their updates.
    EXPECT_GT(s->Repaired.load(), 0u);
    if (HasFailure()) {
      std::map<std::string, int> probes;
      for (const std::string &p : FfstProbes()) ++probes[p];
      for (const auto &[probe, n] : probes) std::printf("report %s: %d\n", probe.c_str(), n);
    }
    std::printf("%d kills: %llu updates, %llu takers warned, %llu of them of a half-done update\n", kills,
                static_cast<unsigned long long>(s->Updates.load()), static_cast<unsigned long long>(s->Warned.load()),
                static_cast<unsigned long long>(s->Repaired.load()));
    munmap(s, sizeof *s);
    EXPECT_EQ(xclDeleteMutexMem(mutex), 0u);
    EXPECT_EQ(xcsTerminate(h, xcsTERM_DESTROY), 0u);
  }
};

class SemaphoreKills : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    // Every warning and report a repair or a takeover may write, and those of a post or
    // reset by a contender on an event closed under it.
    for (const char *p : {"XC027036", "XC027037", "XC027040", "XC027041", "XC027042", "XC027048", "XC027049",
                          "XC032000", "XC033000"})
      AllowFfst(p);
    // A test that wedges fails here instead of at the suite's time-out.
    alarm(300);
  }
  void TearDown() override {
    alarm(0);
    KjmTest::TearDown();
  }

  struct Pair {
    HMTX Mutex = NULL_HMTX;
    HEV Event = NULL_HEV;
  };

  Pair Make(SubpoolControlBlock *sp, bool pshare) {
    Pair p;
    const uint32_t saved = CSCtrl->ProcessSharedPthreads;
    CSCtrl->ProcessSharedPthreads = pshare ? 1 : 0;
    EXPECT_EQ(xclCSCreateMutex(sp, 0, &p.Mutex, 0), 0u);
    CSCtrl->ProcessSharedPthreads = saved;
    EXPECT_EQ(xcsCreateTypedEventSem(sp->Handle, pshare ? xcsEVENT_DEFAULT : xcsEVENT_SYSV, 0, &p.Event), 0u);
    EXPECT_EQ(CellKind(p.Mutex), pshare ? xllPTHREADMUTEX : xllSYSVMUTEX);
    return p;
  }
  static uint32_t CellKind(const HQC &h) {
    auto *scb = kjmtest::CellAddress<SemaphoreControlBlock>(h);
    return scb != nullptr ? scb->xllSCBSemType : 0;
  }
  // A contender in its loop: the kills are meant for waiters, not for processes that
  // are still joining the subpool.
  Child Start(const Pair &p) {
    Child c = Child::Start("contender", {root(), HandleText(p.Mutex), HandleText(p.Event)});
    EXPECT_TRUE(c.WaitFor("ready"));
    return c;
  }

  // A call of this process that must come back within the bound.
  template <typename F>
  ReturnCode Timed(const char *what, int64_t boundMs, F call) {
    const Clock::time_point start = Clock::now();
    ReturnCode rc = call();
    EXPECT_LE(MsSince(start), boundMs + kSlackMs) << what;
    return rc;
  }

  void Run(bool pshare) {
    SubpoolHandle h{};
    SubpoolControlBlock *sp = CreateSubpool(root(), &h);
    ASSERT_NE(sp, nullptr);
    Pair pair = Make(sp, pshare);
    std::vector<Child> children;
    for (int i = 0; i < kContenders; ++i) children.push_back(Start(pair));
    std::minstd_rand random(static_cast<unsigned>(getpid()) * 31u + (pshare ? 1u : 0u));
    const int kills = Kills();
    for (int round = 0; round < kills; ++round) {
      const size_t victim = KillOne(children, random, 3000);

      const ReturnCode got = Timed("hand-over", kMutexBoundMs, [&] { return xcsRequestMutexSem(pair.Mutex, kMutexBoundMs); });
      EXPECT_TRUE(got == 0 || got == xecL_W_SEM_OWNER_DIED || got == xecL_W_TIMEOUT) << std::hex << got;
      if (got == 0 || got == xecL_W_SEM_OWNER_DIED) {
        EXPECT_EQ(xcsReleaseMutexSem(pair.Mutex), 0u);
      }
      if (round % 3 == 0) {
        EXPECT_EQ(Timed("post", 0, [&] { return xcsPostEventSem(pair.Event); }), 0u);
      } else if (round % 3 == 1) {
        EXPECT_EQ(Timed("reset", 0, [&] { return xcsResetEventSem(pair.Event); }), 0u);
      }
      if (round % 25 == 24) {
        // Closed under the waiters, living and dead: the living find it closed and leave.
        EXPECT_EQ(Timed("close", 0, [&] { return xclDeleteMutexMem(pair.Mutex); }), 0u);
        EXPECT_EQ(Timed("close", 0, [&] { return xcsCloseEventSem(pair.Event); }), 0u);
        for (size_t i = 0; i < children.size(); ++i) {
          if (i != victim) {
            EXPECT_EQ(children[i].Wait(), 0) << "a contender of the closed pair";
          }
        }
        pair = Make(sp, pshare);
        children.clear();
        for (int i = 0; i < kContenders; ++i) children.push_back(Start(pair));
      } else {
        children[victim] = Start(pair);
      }
    }
    // The last ones die inside their waits too, then the subpool goes over what they left.
    for (auto &c : children) {
      usleep(static_cast<useconds_t>(random() % 2000));
      c.Kill(SIGKILL);
      c.Wait();
    }
    EXPECT_EQ(Timed("post after the kills", 0, [&] { return xcsPostEventSem(pair.Event); }), 0u);
    EXPECT_EQ(Timed("wait after the kills", 0, [&] { return xcsWaitEventSem(pair.Event, 0); }), 0u);
    const ReturnCode last = Timed("request after the kills", 0, [&] { return xcsRequestMutexSem(pair.Mutex, 0); });
    EXPECT_TRUE(last == 0 || last == xecL_W_SEM_OWNER_DIED) << std::hex << last;
    EXPECT_EQ(Timed("destroy", 0, [&] { return xcsTerminate(h, xcsTERM_DESTROY); }), 0u);
    EXPECT_EQ(SubpoolsLockValue(), 0) << "the machine-wide subpools lock is free";
    EXPECT_EQ(Child::Start("recreate", {root()}).Wait(), 0);
    EXPECT_EQ(kjmtest::ReadFile(path("notes")), "");
  }

  int SubpoolsLockValue() const {
    const int id = semget(xcsFtok(path("kjs.ini").c_str(), 'S'), 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
  }
};

TEST_F(MutexExclusionKills, ProcessSharedMutexExcludesAndWarnsEveryTakerOfAKilledHoldersUpdate) { Run(true); }

TEST_F(MutexExclusionKills, SystemVMutexExcludesAndWarnsEveryTakerOfAKilledHoldersUpdate) { Run(false); }

TEST_F(SemaphoreKills, KilledProcessSharedWaitersNeverWedgeAHandOverPostCloseOrDestruction) { Run(true); }

TEST_F(SemaphoreKills, KilledSystemVWaitersNeverWedgeAHandOverPostCloseOrDestruction) { Run(false); }

}  // namespace
