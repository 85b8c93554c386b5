// What a process or thread leaves in a subpool's semaphores: released and
// closed by the tidy-up, and by the housekeeping once no registered process lives.
#include <sys/wait.h>

#include <cstring>

#include "semaphore_fixture.h"

namespace {

using kjmtest::Address;
using kjmtest::CellAddress;
using kjmtest::Child;
using kjmtest::MakeScb;
using kjmtest::SemValue;

SemaphoreControlBlock *scb(const HQC &h) { return CellAddress<SemaphoreControlBlock>(h); }

class SemaphoreTidyUp : public kjmtest::SemaphoreTest {
 protected:
  bool Held(const HQC &h) { return scb(h)->xllSCBOwningPID != 0 && SemValue(scb(h)->xllSCBSemId, scb(h)->xllSCBSemNum) == 0; }
  bool Freed(const HQC &h) {
    return scb(h)->xllSCBOwningPID == 0 && scb(h)->xllSCBOwningTID == 0 &&
           SemValue(scb(h)->xllSCBSemId, scb(h)->xllSCBSemNum) == 1;
  }
  static bool Closed(const HQC &h) { return scb(h)->StrucId[0] == ' '; }
};

// Holds a System V mutex and a spin mutex, creates an event, and is killed.
KJM_CHILD(holder) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinSemaphores(argv, &mini);
  if (sp == nullptr || kjmtest::RegisterProcess(sp, getpid()) != 0) return 10;
  HQC h{};
  const uint32_t tid = kjmtest::ThisTid();
  if (MakeScb(sp, xllSYSVMUTEX, getpid(), tid, &h) != 0 || MakeScb(sp, xllSPINMUTEX, getpid(), tid, &h) != 0 ||
      MakeScb(sp, xllSYSVEVENT, getpid(), tid, &h) != 0)
    return 11;
  kjmtest::ChildSignal("holding");
  for (;;) pause();
}

TEST_F(SemaphoreTidyUp, HousekeepingTidiesWhatAKilledProcessHeldOnceNoRegisteredProcessLives) {
  ASSERT_EQ(kjmtest::RegisterProcess(subpool_, getpid()), 0u);
  auto child = Child::Start("holder", {root()});
  ASSERT_TRUE(child.WaitFor("holding"));
  child.Kill(SIGKILL);
  child.Wait();
  const HQC sysv = anchor_->MutexHead;
  const HQC spin = scb(sysv)->xllSCBNext;
  const HQC event = anchor_->EventHead;
  const uint32_t mapBefore = Address<SemaphoreSetBlock>(anchor_->EventSets)->FreeMap[0];
  ASSERT_TRUE(Held(sysv));
  ASSERT_EQ(scb(spin)->xllSCBSpinLock.Lock, xllSPIN_HELD);

  // This process is registered and alive: nothing is touched.
  ASSERT_EQ(xllHousekeepSubpool(subpool_), 0u);
  EXPECT_TRUE(Held(sysv));
  EXPECT_TRUE(xstEqualHQC(anchor_->EventHead, event));

  // This process leaves the list (it was registered first, so it is the last entry).
  CellAddress<SubpoolProcessEntry>(subpool_->ProcessListHead)->Next = NULL_HQC;
  ASSERT_EQ(xllHousekeepSubpool(subpool_), 0u);
  EXPECT_TRUE(Freed(sysv)) << "holder cleared and semaphore given back";
  EXPECT_EQ(scb(spin)->xllSCBOwningPID, 0u);
  EXPECT_EQ(scb(spin)->xllSCBSpinLock.Lock, xllSPIN_FREE);
  EXPECT_TRUE(xstIsNullHQC(anchor_->EventHead));
  EXPECT_TRUE(xstIsNullHQC(anchor_->EventTail));
  EXPECT_TRUE(Closed(event));
  EXPECT_EQ(Address<SemaphoreSetBlock>(anchor_->EventSets)->FreeMap[0], mapBefore | 0x80000000u)
      << "the event's semaphore is free again";
}

TEST_F(SemaphoreTidyUp, TidyUpOfOneProcessOrThreadTouchesOnlyWhatIsTheirs) {
  constexpr uint32_t P = 0x7FFF0001, Q = 0x7FFF0002;
  HQC m1{}, m2{}, m3{}, idle{}, e1{}, e2{}, e3{};
  ASSERT_EQ(MakeScb(subpool_, xllSYSVMUTEX, P, 1, &m1), 0u);
  ASSERT_EQ(MakeScb(subpool_, xllSYSVMUTEX, P, 2, &m2), 0u);
  ASSERT_EQ(MakeScb(subpool_, xllSYSVMUTEX, Q, 1, &m3), 0u);
  ASSERT_EQ(MakeScb(subpool_, xllSYSVMUTEX, 0, 0, &idle), 0u);
  ASSERT_EQ(MakeScb(subpool_, xllSYSVEVENT, P, 1, &e1), 0u);
  ASSERT_EQ(MakeScb(subpool_, xllSYSVEVENT, P, 2, &e2), 0u);
  ASSERT_EQ(MakeScb(subpool_, xllSYSVEVENT, Q, 1, &e3), 0u);

  // A thread's own release touches its mutexes only, and no event.
  ASSERT_EQ(xllReleaseAllMutex(subpool_, P, 1), 0u);
  EXPECT_TRUE(Freed(m1));
  EXPECT_TRUE(Held(m2));
  EXPECT_FALSE(Closed(e1));

  // One thread: its mutex released, its event (in the middle of the list) closed.
  ASSERT_EQ(xllTidyUpSems(subpool_, P, 2), 0u);
  EXPECT_TRUE(Freed(m2));
  EXPECT_TRUE(Held(m3));
  EXPECT_TRUE(Closed(e2));
  EXPECT_TRUE(xstEqualHQC(scb(e1)->xllSCBNext, e3));

  // Every thread of one process: the tail goes, its predecessor becomes the tail.
  ASSERT_EQ(xllTidyUpSems(subpool_, Q, 0), 0u);
  EXPECT_TRUE(Freed(m3));
  EXPECT_TRUE(Closed(e3));
  EXPECT_TRUE(xstEqualHQC(anchor_->EventTail, e1));
  EXPECT_TRUE(xstIsNullHQC(scb(e1)->xllSCBNext));

  // Everybody: the list is empty; a free mutex stays as it was.
  ASSERT_EQ(xllTidyUpSems(subpool_, 0, 0), 0u);
  EXPECT_TRUE(Closed(e1));
  EXPECT_TRUE(xstIsNullHQC(anchor_->EventHead));
  EXPECT_TRUE(xstIsNullHQC(anchor_->EventTail));
  EXPECT_TRUE(Freed(idle));
  auto *events = Address<SemaphoreSetBlock>(anchor_->EventSets);
  EXPECT_EQ(events->FreeMap[0], 0xFFFFFFFFu) << "every event semaphore given back";
}

}  // namespace
