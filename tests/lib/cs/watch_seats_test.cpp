// The seats of the yielding watch, shared by the processes of a subpool: a
// seat taken in one process is missing in every other; while every seat is
// taken (here by a process killed holding them, and by watchers killed at
// random inside their waits) the waiters of several processes sleep instead
// of yielding, and every one of them is still woken by its post or ends at its
// time-out; and the seats of the dead come back to the living.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "semaphore_fixture.h"

namespace {

using kjmtest::Child;
using kjmtest::HandleFrom;
using kjmtest::HandleText;

// Takes every seat it can of the subpool of the event in argv[2], says how many,
// and holds them until it is killed.
KJM_CHILD(seat_holder) {
  SubpoolHandle mini{};
  if (kjmtest::JoinSemaphores(argv, &mini) == nullptr) return 10;
  const HEV event = HandleFrom(argv[2]);
  int taken = 0;
  while (taken < 64 && xcsTakeSemWatchSeat(event) != 0) ++taken;
  kjmtest::ChildSignal("held " + std::to_string(taken));
  for (;;) pause();
}

// Waits on the event in argv[2] from argv[3] threads at once, each for at most 60 s;
// exits 0 when every wait ended with the post.
KJM_CHILD(seat_waiters) { return kjmtest::WaitOnEventFromThreads(argv, 60000); }

// Waits on the event in argv[2], never posted, in short timed waits, from two
// threads, until it is killed: most of its life is spent in the spin and the
// seated watch of those waits.
KJM_CHILD(short_waiter) {
  SubpoolHandle mini{};
  if (kjmtest::JoinSemaphores(argv, &mini) == nullptr) return 10;
  const HEV event = HandleFrom(argv[2]);
  auto loop = [&] {
    for (;;)
      if (xcsWaitEventSem(event, 3) != xecL_W_TIMEOUT) std::_Exit(3);
  };
  std::thread other(loop);
  kjmtest::ChildSignal("looping");
  loop();
  return 0;
}

// Takes the process-shared mutex in argv[2] through a line of this process from three
// threads, argv[3] times each, until done (exit 0) or killed.
KJM_CHILD(line_contender) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinSemaphores(argv, &mini);
  if (sp == nullptr) return 10;
  const HMTX mutex = HandleFrom(argv[2]);
  const int rounds = std::atoi(argv[3]);
  xcsMutexLine line{};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        const ReturnCode rc = xcsRequestMutexSemInLine(mutex, &line, 0, nullptr, nullptr);
        if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
          failed.fetch_add(1);
          return;
        }
        for (int spin = 0; spin < 200; ++spin) asm volatile("" ::: "memory");
        if (xcsReleaseMutexSem(mutex) != 0) failed.fetch_add(1);
      }
    });
  kjmtest::ChildSignal("contending");
  for (auto &t : threads) t.join();
  return failed.load() == 0 ? kjmtest::LeaveTestSubpool(sp, mini) : 1;
}

class WatchSeats : public kjmtest::SemaphoreTest {
 protected:
  // The waiter pool of a contended process-shared mutex does not fit beside the rest in a first extent.
  WatchSeats() { subpoolOptions_ = xcsMEM_SET_MAY_GROW; }
  void SetUp() override {
    SemaphoreTest::SetUp();
    ASSERT_EQ(xcsCreateTypedEventSem(hsp_, xcsEVENT_DEFAULT, 0, &waited_), 0u);
    ASSERT_EQ(xcsCreateTypedEventSem(hsp_, xcsEVENT_DEFAULT, 0, &never_), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(xcsCloseEventSem(waited_), 0u);
    EXPECT_EQ(xcsCloseEventSem(never_), 0u);
    SemaphoreTest::TearDown();
  }

  // Takes seats until none is left (or want are taken); gives them back unless keep.
  int TakeAll(std::vector<uint32_t> *tickets, int want = 64) {
    while (static_cast<int>(tickets->size()) < want) {
      const uint32_t t = xcsTakeSemWatchSeat(never_);
      if (t == 0) break;
      tickets->push_back(t);
    }
    return static_cast<int>(tickets->size());
  }
  void GiveAll(std::vector<uint32_t> *tickets) {
    for (uint32_t t : *tickets) xcsGiveSemWatchSeat(never_, t);
    tickets->clear();
  }

  HEV waited_ = NULL_HEV;
  HEV never_ = NULL_HEV;
};

TEST_F(WatchSeats, SeatsAreFewSharedByProcessesAndGivenBack) {
  std::vector<uint32_t> mine;
  const int seats = TakeAll(&mine);
  EXPECT_GE(seats, 3) << "one application's request, its log force and the writer watch at once";
  EXPECT_LE(seats, 16);
  EXPECT_EQ(xcsTakeSemWatchSeat(waited_), 0u) << "one table for every semaphore of the subpool";
  GiveAll(&mine);

  // Taken in another process, the seats are missing here.
  auto holder = Child::Start("seat_holder", {root(), HandleText(waited_)});
  ASSERT_TRUE(holder.WaitFor("held " + std::to_string(seats)));
  EXPECT_EQ(xcsTakeSemWatchSeat(never_), 0u);
  holder.Kill(SIGKILL);
  holder.Wait();
}

TEST_F(WatchSeats, WaitersOfSeveralProcessesAreWokenWhileTheDeadHoldEverySeat) {
  std::vector<uint32_t> mine;
  const int seats = TakeAll(&mine);
  GiveAll(&mine);
  ASSERT_GT(seats, 0);

  // Killed with every seat taken, and others killed inside their waits: nobody gives those seats back.
  auto holder = Child::Start("seat_holder", {root(), HandleText(never_)});
  ASSERT_TRUE(holder.WaitFor("held " + std::to_string(seats)));
  holder.Kill(SIGKILL);
  holder.Wait();
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  for (int round = 0; round < 6; ++round) {
    auto looper = Child::Start("short_waiter", {root(), HandleText(never_)});
    ASSERT_TRUE(looper.WaitFor("looping"));
    usleep(static_cast<useconds_t>(random() % 20000));
    looper.Kill(SIGKILL);
    looper.Wait();
  }

  // Waiters in three processes and in this one: every wait ends with the one post.
  std::vector<Child> waiters;
  for (const char *n : {"3", "2", "2"}) waiters.push_back(Child::Start("seat_waiters", {root(), HandleText(waited_), n}));
  for (auto &w : waiters) ASSERT_TRUE(w.WaitFor("waiting"));
  ReturnCode here = 1;
  std::thread local([&] { here = xcsWaitEventSem(waited_, 60000); });
  EXPECT_EQ(xcsWaitEventSem(never_, 20), xecL_W_TIMEOUT) << "a timed wait without a seat ends at its time";
  usleep(100000);  // most of them asleep by now; a post before a wait ends it all the same
  ASSERT_EQ(xcsPostEventSem(waited_), 0u);
  for (auto &w : waiters) EXPECT_EQ(w.Wait(), 0) << "every waiter of the process was woken";
  local.join();
  EXPECT_EQ(here, 0u);

  // The seats of the dead come back once their holders have been gone long enough.
  for (int tries = 0; tries < 6000 && TakeAll(&mine, seats) < seats; ++tries) usleep(10000);
  EXPECT_EQ(static_cast<int>(mine.size()), seats) << "every seat of the dead was taken over";
  GiveAll(&mine);
  EXPECT_EQ(TakeAll(&mine), seats) << "given back";
  EXPECT_EQ(xcsTakeSemWatchSeat(never_), 0u) << "and no more than there are";
  GiveAll(&mine);
}

// The lines of several processes before one mutex: its two seats go to the watchers of any of
// them, and watchers killed while they hold a seat (or the mutex) never keep the others from it.
TEST_F(WatchSeats, MutexLinesOfSeveralProcessesHandOverWhileTheirWatchersAreKilled) {
  AllowFfst("XC027042");  // taken over from a killed holder by a thread that watched the word
  AllowFfst("XC027048");  // handed on by the kernel from a killed holder to a thread asleep on it
  AllowFfst("XC027049");  // the dead holder reported to its successor
  alarm(300);             // a wedged hand-over fails here, not at the suite's time-out
  HMTX m = NULL_HMTX;
  ASSERT_EQ(kjmtest::CreateMutexOfKind(subpool_, xllPTHREADMUTEX, 0, &m), 0u);
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  // Killed at random moments: in the line, in the spin, in the seated watch or holding.
  for (int kill = 0; kill < 8; ++kill) {
    std::vector<Child> victims;
    for (int i = 0; i < 2; ++i) victims.push_back(Child::Start("line_contender", {root(), HandleText(m), "100000"}));
    for (auto &v : victims) ASSERT_TRUE(v.WaitFor("contending"));
    usleep(static_cast<useconds_t>(random() % 30000));
    for (auto &v : victims) {
      v.Kill(SIGKILL);
      v.Wait();
    }
  }
  // Then three processes run their rounds to the end, with the dead's seats still taken for a while.
  std::vector<Child> contenders;
  for (int i = 0; i < 3; ++i) contenders.push_back(Child::Start("line_contender", {root(), HandleText(m), "3000"}));
  for (auto &c : contenders) EXPECT_EQ(c.Wait(), 0);
  ReturnCode rc = xcsRequestMutexSem(m, -1);
  EXPECT_TRUE(rc == 0 || rc == xecL_W_SEM_OWNER_DIED) << rc;
  EXPECT_EQ(xcsReleaseMutexSem(m), 0u);
  alarm(0);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

}  // namespace
