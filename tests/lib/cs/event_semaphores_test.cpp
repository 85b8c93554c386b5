// Event semaphores of both kinds across processes: one post wakes every waiter
// (even when a reset follows it at once), a close wakes its sleepers, and a
// condemned process's sleepers leave while the others wait on.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "processes.h"
#include "semaphore_fixture.h"

namespace {

using kjmtest::CellAddress;
using kjmtest::Child;
using kjmtest::HandleFrom;
using kjmtest::HandleText;

constexpr ReturnCode kTimeout = xecL_W_TIMEOUT;
constexpr ReturnCode kBadHandle = xecL_E_INVALID_HANDLE;

SemaphoreControlBlock *scb(const HEV &h) { return CellAddress<SemaphoreControlBlock>(h); }

const char *TypeName(EventSemType type) { return type == xcsEVENT_SYSV ? "System V" : "process-shared"; }

class EventSemaphores : public kjmtest::SemaphoreTest {
 protected:
  HEV Create(EventSemType type, uint32_t initial = 0) {
    HEV h = NULL_HEV;
    EXPECT_EQ(xcsCreateTypedEventSem(hsp_, type, initial, &h), 0u) << TypeName(type);
    return h;
  }
};

// Waits on the event in argv[2] from argv[3] threads at once, each for at most 30 s;
// exits 0 when every wait ended with a post.
KJM_CHILD(waiters) { return kjmtest::WaitOnEventFromThreads(argv, 30000); }

// One thread sleeps on the event while the process is condemned; exits with 0
// when that wait ended with 0x40406109.
KJM_CHILD(condemned) {
  SubpoolHandle mini{};
  if (kjmtest::JoinSemaphores(argv, &mini) == nullptr) return 10;
  const HEV event = HandleFrom(argv[2]);
  ReturnCode rc = 0;
  std::thread sleeper([&] { rc = xcsWaitEventSem(event, 30000); });
  usleep(300000);
  xppCondemnProcess();
  sleeper.join();
  return rc == xecSTOP ? 0 : 1;
}

TEST_F(EventSemaphores, OnePostWakesFiveWaitersInSeveralProcesses) {
  for (EventSemType type : {xcsEVENT_DEFAULT, xcsEVENT_SYSV}) {
    SCOPED_TRACE(TypeName(type));
    const HEV e = Create(type);
    std::vector<Child> children;
    for (const char *n : {"2", "2", "1"}) children.push_back(Child::Start("waiters", {root(), HandleText(e), n}));
    for (auto &c : children) ASSERT_TRUE(c.WaitFor("waiting"));
    usleep(300000);  // asleep in their waits
    ASSERT_EQ(xcsPostEventSem(e), 0u);
    for (auto &c : children) EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(xcsWaitEventSem(e, 0), 0u) << "posted until reset";
    EXPECT_EQ(xcsCloseEventSem(e), 0u);
  }
}

TEST_F(EventSemaphores, PostThatAResetFollowsAtOnceStillEndsEveryWait) {
  for (EventSemType type : {xcsEVENT_DEFAULT, xcsEVENT_SYSV}) {
    SCOPED_TRACE(TypeName(type));
    const HEV e = Create(type);
    auto waiter = Child::Start("waiters", {root(), HandleText(e), "3"});
    ASSERT_TRUE(waiter.WaitFor("waiting"));
    usleep(300000);  // asleep in their waits
    ASSERT_EQ(xcsPostEventSem(e), 0u);
    ASSERT_EQ(xcsResetEventSem(e), 0u);
    EXPECT_EQ(waiter.Wait(), 0) << "the post woke all three although the reset came first";
    EXPECT_EQ(xcsWaitEventSem(e, 0), kTimeout) << "reset";
    EXPECT_EQ(xcsCloseEventSem(e), 0u);
  }
}

TEST_F(EventSemaphores, CloseWakesItsSleepersWhoFindItClosed) {
  const HEV e = Create(xcsEVENT_DEFAULT);
  ReturnCode rc = 0;
  std::thread sleeper([&] { rc = xcsWaitEventSem(e, 30000); });
  usleep(200000);  // most often asleep by now; a close before the wait is refused the same way
  ASSERT_EQ(xcsCloseEventSem(e), 0u);
  sleeper.join();
  // A wait that ran out of time would have answered the timeout, however long it took.
  EXPECT_EQ(rc, kBadHandle) << "woken by the close and found it closed";
}

TEST_F(EventSemaphores, CondemnedProcessLeavesItsWaitsOthersKeepWaiting) {
  const HEV e = Create(xcsEVENT_DEFAULT);
  ReturnCode other = 0;
  std::thread bystander([&] { other = xcsWaitEventSem(e, 2000); });
  auto child = Child::Start("condemned", {root(), HandleText(e)});
  EXPECT_EQ(child.Wait(), 0) << "its sleeper got 0x40406109";
  bystander.join();
  EXPECT_EQ(other, kTimeout) << "woken too, but not posted: it waited out its time";
  EXPECT_EQ(scb(e)->xllSCBEventState, xllEVENT_ABNORMAL);
  EXPECT_EQ(xcsWaitEventSem(e, 0), kTimeout) << "an abnormal wake-up is no post for others";
  EXPECT_EQ(xcsPostEventSem(e), 0u);
  EXPECT_EQ(xcsWaitEventSem(e, 0), 0u);
}

TEST_F(EventSemaphores, StatesTimeoutsAndClosedHandles) {
  for (EventSemType type : {xcsEVENT_DEFAULT_3, xcsEVENT_SYSV}) {
    SCOPED_TRACE(TypeName(type));
    const HEV e = Create(type, 1);
    EXPECT_EQ(xcsWaitEventSem(e, -1), 0u) << "created posted";
    EXPECT_EQ(xcsWaitEventSem(e, 0), 0u);
    ASSERT_EQ(xcsResetEventSem(e), 0u);
    EXPECT_EQ(xcsWaitEventSem(e, 0), kTimeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(xcsWaitEventSem(e, 300), kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    std::thread poster([&] {
      usleep(100000);
      xcsPostEventSem(e);
    });
    EXPECT_EQ(xcsWaitEventSem(e, -1), 0u) << "a post ends an unlimited wait";
    poster.join();

    ASSERT_EQ(xcsCloseEventSem(e), 0u);
    EXPECT_EQ(xcsCloseEventSem(e), kBadHandle) << "closed twice";
    EXPECT_EQ(xcsWaitEventSem(e, 0), kBadHandle);
  }
  ExpectFfst("XC032000");
  ExpectFfst("XC033000");
  const HEV e = Create(xcsEVENT_SYSV);
  ASSERT_EQ(xcsCloseEventSem(e), 0u);
  EXPECT_EQ(xcsPostEventSem(e), kBadHandle);
  EXPECT_EQ(xcsResetEventSem(e), kBadHandle);
  EXPECT_TRUE(xstIsNullHQC(anchor_->EventHead));
  EXPECT_EQ(kjmtest::Address<SemaphoreSetBlock>(anchor_->EventSets)->FreeMap[0], 0xFFFFFFFFu)
      << "every event semaphore given back";

  HEV untouched = NULL_HEV;
  untouched.QCNumber = 7;
  EXPECT_EQ(xcsCreateTypedEventSem(hsp_, 4, 0, &untouched), static_cast<ReturnCode>(xecL_E_INVALID_TYPE));
  EXPECT_EQ(untouched.QCNumber, 7u);
  EXPECT_EQ(xcsCreateTypedEventSem(xcsIC_NULL_SUBPOOL, 1, 0, &untouched), kBadHandle);
}

}  // namespace
