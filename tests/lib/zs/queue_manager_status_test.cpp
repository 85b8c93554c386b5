// The queue manager status word: which changes it admits, the finality of
// 64, and the repair after an updater (or a repairer) was killed at any step.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mutex_semaphores.h"
#include "queue_manager_status.h"
#include "session_anchor_fixture.h"

namespace {

using kjmtest::Child;

struct Values {
  uint32_t status;
  int32_t counter1, counter2;
  bool operator==(const Values &o) const {
    return status == o.status && counter1 == o.counter1 && counter2 == o.counter2;
  }
};

std::ostream &operator<<(std::ostream &out, const Values &v) {
  return out << "{status " << v.status << ", " << v.counter1 << ", " << v.counter2 << "}";
}

class QueueManagerStatus : public kjmtest::SessionAnchorTest {
 protected:
  // The constructor runs before SetUp, which hands this value to zslCreateSessionAnchor. Setting
  // it in a test body would be too late.
  QueueManagerStatus() { initialStatus_ = zapSTATUS_RUNNING; }
  void TearDown() override {
    zapObserveStatusSteps(nullptr);
    kjmtest::SessionAnchorTest::TearDown();
  }
  // The status after repair, and the counters as an inquiry returns them.
  Values Read() {
    // The first inquiry does any repair, and only then is SavedValid checked. The second call
    // passes no mask, no new status and zero changes, so it alters nothing and merely fetches the
    // counters, which zapInquireStatus does not return.
    Values v{};
    EXPECT_EQ(zapInquireStatus(&v.status), 0u);
    EXPECT_EQ(anchor_->Status.SavedValid, 0u) << "the inquiry repaired what was left";
    uint32_t again = 0;
    EXPECT_EQ(zapInquireAndUpdateStatus(zapSTATUS_NONE, zapSTATUS_NONE, 0, 0, &again, &v.counter1, &v.counter2), 0u);
    EXPECT_EQ(again, v.status);
    return v;
  }
  // A child's process anchor, by the handle it wrote into the root.
  ProcessAnchor *ChildAnchor() {
    // The updater writes offset and shmid as text; the set comes from the parent's own anchor. The
    // handle is then turned into an address valid in this process. A missing or incomplete file
    // gives fewer than two numbers and so nullptr.
    unsigned offset = 0;
    int shmid = 0;
    if (std::sscanf(kjmtest::ReadFile(path("anchor")).c_str(), "%u %d", &offset, &shmid) != 2) return nullptr;
    HSHMEMB handle{offset, shmid, anchor_->Set};
    void *address = nullptr;
    return xcsHSHMEMBtoPTRFn(&handle, &address) == 0 ? static_cast<ProcessAnchor *>(address) : nullptr;
  }
  void AllowOwnerDiedReports() {
    // The mutex layer's reports about a holder found dead, by kind of mutex.
    for (const char *p : {"XC027041", "XC027042", "XC027049"}) AllowFfst(p);
  }
};

const char *gStopAt = nullptr;

// Runs inside the update or repair, at each step it announces. The signal goes out before the
// endless pause, so the parent's kill lands exactly at the named step, with whatever the process
// holds at that point still held.
void stop_here(const char *step) {
  if (gStopAt != nullptr && std::strcmp(step, gStopAt) == 0) {
    kjmtest::ChildSignal(std::string("at ") + step);
    for (;;) pause();
  }
}

// Makes a first update that commits (+5, +7), writes its process anchor's handle
// to argv[1]/anchor, then ends controlled (+1, +2) and stops at step argv[2].
KJM_CHILD(updater) {
  if (!kjmtest::JoinQueueManager(argv)) return 10;
  // Made before the observer is installed, so it runs through without stopping. It gives the
  // process non-zero shares, which a later rollback has to bring back to 5 and 7 and not to 0.
  if (zapInquireAndUpdateStatus(zapSTATUS_NONE, zapSTATUS_NONE, 5, 7, nullptr, nullptr, nullptr) != 0) return 11;
  char text[64];
  // The handle has to be on disk before the second update, because the process is killed inside
  // that one.
  std::snprintf(text, sizeof text, "%u %d", labpProcessAnchor->Self.Offset, labpProcessAnchor->Self.Shmid);
  kjmtest::WriteFile(std::string(argv[1]) + "/anchor", text);
  gStopAt = argv[2];
  zapObserveStatusSteps(stop_here);
  if (zapInquireAndUpdateStatus(zapSTATUS_RUNNING, zapSTATUS_ENDING_CONTROLLED, 1, 2, nullptr, nullptr, nullptr) != 0)
    return 12;
  // Reached only when no step matched argv[2]. The parent, waiting for "at ...", does not take
  // this for the stop it asked for.
  kjmtest::ChildSignal("finished");
  for (;;) pause();
}

// Reads the status, and so repairs, stopping at repair step argv[2].
KJM_CHILD(repairer) {
  // No process anchor is made here, so the shares being repaired are those of the dead updater and
  // not the repairer's own.
  if (!kjmtest::JoinQueueManager(argv, false)) return 10;
  gStopAt = argv[2];
  zapObserveStatusSteps(stop_here);
  uint32_t status = 0;
  if (zapInquireStatus(&status) != 0) return 11;
  kjmtest::ChildSignal("finished");
  for (;;) pause();
}

TEST_F(QueueManagerStatus, ChangesOnlyAMatchingStatusAndNeverOneThatEndedPreemptively) {
  HSHMEMS set = NULL_HSHMEMS;
  // The table also checks the shares of the calling process, which live in its process anchor.
  // TearDown destroys that anchor again.
  ASSERT_EQ(zutCreateProcessAnchor(subpool_, &set), 0u);
  // The mask is a set of bits of which the current status must match one: 128 passes 128 | 16, but
  // 4 fails against 2. zapSTATUS_NONE as mask accepts any status but 64, and as next it keeps the
  // status.
  struct Case {
    uint32_t status, mask, next;
    int32_t change1, change2;
    ReturnCode rc;
    uint32_t after;
  } cases[] = {
      {2, zapSTATUS_NONE, 4, 0, 0, 0, 4},
      {2, zapSTATUS_NONE, zapSTATUS_NONE, 3, -2, 0, 2},  // counters only
      {4, 2, 8, 0, 0, zapW_FAIL, 4},                     // the mask does not match
      {128, 128 | 16, 1, 1, 1, 0, 1},
      {64, zapSTATUS_NONE, 2, 0, 0, zapW_FAIL, 64},      // 64 is final
      {64, zapSTATUS_NONE, 64, 0, 0, zapW_FAIL, 64},
      {64, zapSTATUS_NONE, zapSTATUS_NONE, 1, 0, zapW_FAIL, 64},
      {64, zapSTATUS_NONE, zapSTATUS_NONE, 0, 0, 0, 64},  // an inquiry is still answered
      {64, zapSTATUS_NONE, zapSTATUS_NONE, -1, 0, 0, 64}, // and a count may still fall
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " mask " << c.mask << " to " << c.next);
    // Stored directly, since no update could lead out of 64 to prepare the next case.
    anchor_->Status.Status = c.status;
    // Counters start at 10 and shares at 1, so one cannot be mistaken for the other. With changes
    // 3 and -2 the counters become 13 and 8, the shares 4 and -1.
    anchor_->Status.Counter1 = anchor_->Status.Counter2 = 10;
    labpProcessAnchor->Status.Share1 = labpProcessAnchor->Status.Share2 = 1;
    uint32_t status = 0;
    int32_t c1 = 0, c2 = 0;
    EXPECT_EQ(zapInquireAndUpdateStatus(c.mask, c.next, c.change1, c.change2, &status, &c1, &c2), c.rc);
    const bool changed = c.rc == 0;
    // A refused call still reports the current values, so the outputs are checked for failures
    // too.
    EXPECT_EQ(status, c.after);
    EXPECT_EQ(anchor_->Status.Status, c.after);
    EXPECT_EQ(c1, changed ? 10 + c.change1 : 10);
    EXPECT_EQ(c2, changed ? 10 + c.change2 : 10);
    EXPECT_EQ(labpProcessAnchor->Status.Share1, changed ? 1 + c.change1 : 1) << "the process's share follows";
    EXPECT_EQ(labpProcessAnchor->Status.Share2, changed ? 1 + c.change2 : 1);
    EXPECT_EQ(anchor_->Status.SavedValid, 0u);
    EXPECT_EQ(labpProcessAnchor->Status.SavedValid, 0u);
  }
}

TEST_F(QueueManagerStatus, KilledUpdaterLeavesOneConsistentValueWhicheverStepItDiedAt) {
  AllowOwnerDiedReports();
  // The first update gives 5 and 7; the second adds 1 and 2, giving 6 and 9. No mixture such as 6
  // and 7 may ever be seen.
  const Values before{zapSTATUS_RUNNING, 5, 7}, after{zapSTATUS_ENDING_CONTROLLED, 6, 9};
  // The commit step alone decides the outcome. At "shares-written" all the new values are already
  // in place, yet they are rolled back; from "committed" on they stay, even if the updater's own
  // flag is not yet cleared.
  const struct {
    const char *step;
    bool committed;
  } steps[] = {
      {"locked", false},          {"saved", false},
      {"updater-flagged", false}, {"anchor-flagged", false},
      {"status-written", false},  {"counter1-written", false},
      {"counter2-written", false}, {"shares-written", false},
      {"committed", true},        {"updater-cleared", true},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.step);
    // An earlier pass may have left the status ending and the counters at 6 and 9. The updater's
    // second change requires zapSTATUS_RUNNING, and its first adds to whatever the counters hold.
    anchor_->Status.Status = zapSTATUS_RUNNING;
    anchor_->Status.Counter1 = anchor_->Status.Counter2 = 0;
    auto child = Child::Start("updater", {root(), s.step});
    ASSERT_TRUE(child.WaitFor(std::string("at ") + s.step));
    child.Kill(SIGKILL);
    // Waits until the child is really gone, so that the inquiry below meets a dead mutex holder
    // and not one still dying.
    child.Wait();

    const Values expected = s.committed ? after : before;
    EXPECT_EQ(Read(), expected);
    // The killed child never destroyed its process anchor, so its shares can still be read in
    // shared memory.
    ProcessAnchor *dead = ChildAnchor();
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(dead->Status.Share1, expected.counter1) << "the dead process's shares agree with the counters";
    EXPECT_EQ(dead->Status.Share2, expected.counter2);
    EXPECT_EQ(Read(), expected) << "a second look changes nothing";
  }
}

TEST_F(QueueManagerStatus, RepairerKilledInTheMiddleLeavesTheRepairToTheNext) {
  AllowOwnerDiedReports();
  const Values before{zapSTATUS_RUNNING, 5, 7};
  for (const char *step : {"repair-anchor-restored", "repair-updater-restored", "repair-done"}) {
    SCOPED_TRACE(step);
    anchor_->Status.Status = zapSTATUS_RUNNING;
    anchor_->Status.Counter1 = anchor_->Status.Counter2 = 0;
    // At this step the status and both counters already hold new values, so the repair has all of
    // them to put back.
    auto updater = Child::Start("updater", {root(), "counter2-written"});
    ASSERT_TRUE(updater.WaitFor("at counter2-written"));
    updater.Kill(SIGKILL);
    updater.Wait();
    auto repairer = Child::Start("repairer", {root(), step});
    ASSERT_TRUE(repairer.WaitFor(std::string("at ") + step));
    repairer.Kill(SIGKILL);
    repairer.Wait();

    // This inquiry is the second repair of the same update. It must reach the old values whether
    // the first one had restored only the anchor, both sides, or everything.
    EXPECT_EQ(Read(), before);
    ProcessAnchor *dead = ChildAnchor();
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(dead->Status.Share1, 5);
    EXPECT_EQ(dead->Status.Share2, 7);
  }
}

TEST_F(QueueManagerStatus, EndingPreemptivelyIsRecordedEvenWhenTheMutexCannotBeHad) {
  ExpectFfst("XC027016");  // the holder's second request
  // Seeded with a different status, so the check of SavedStatus further down can pass only if the
  // call overwrote it.
  anchor_->Status.SavedStatus = zapSTATUS_RUNNING;
  // A second request by the holder is refused: the mutex cannot be had.
  ASSERT_EQ(xcsRequestMutexSem(anchor_->StatusMutex, -1), 0u);
  uint32_t status = 0;
  // The call returns the mutex error and still records this one status, without the lock. The
  // request for zapSTATUS_RUNNING below fails the same way but writes nothing.
  EXPECT_EQ(zapInquireAndUpdateStatus(zapSTATUS_NONE, zapSTATUS_ENDING_PREEMPTIVELY, 0, 0, &status, nullptr, nullptr),
            static_cast<ReturnCode>(xecSTOP));
  EXPECT_EQ(anchor_->Status.Status, zapSTATUS_ENDING_PREEMPTIVELY);
  EXPECT_EQ(anchor_->Status.SavedStatus, zapSTATUS_ENDING_PREEMPTIVELY)
      << "a later repair cannot put an older status back";
  EXPECT_EQ(zapInquireAndUpdateStatus(zapSTATUS_NONE, zapSTATUS_RUNNING, 0, 0, &status, nullptr, nullptr),
            static_cast<ReturnCode>(xecSTOP));
  EXPECT_EQ(anchor_->Status.Status, zapSTATUS_ENDING_PREEMPTIVELY) << "nothing else is written without the mutex";
  ASSERT_EQ(xcsReleaseMutexSem(anchor_->StatusMutex), 0u);
  // Makes the next inquiry treat the saved values as an unfinished update and restore them. The
  // mutex is released first, as the inquiry would otherwise be refused too.
  anchor_->Status.SavedValid = 1;  // as an update left unfinished by a dead process
  ASSERT_EQ(zapInquireStatus(&status), 0u);
  EXPECT_EQ(status, zapSTATUS_ENDING_PREEMPTIVELY);
}

TEST_F(QueueManagerStatus, FatalExitEndsPreemptivelyOnlyForTheStopCodeOfAll) {
  // The order matters: xecSTOP_ALL comes last because the status it leaves is final, and a later
  // case expecting zapSTATUS_RUNNING would fail.
  const struct {
    ReturnCode rc;
    uint32_t status;
  } cases[] = {{xecSTOP, zapSTATUS_RUNNING}, {0x20800893, zapSTATUS_RUNNING}, {xecSTOP_ALL, zapSTATUS_ENDING_PREEMPTIVELY}};
  for (const auto &c : cases) {
    int32_t cc = 0, reason = 0;
    // All three codes give the caller the same 2195 and completion code 2, so only the status
    // tells them apart.
    EXPECT_EQ(zutAlors(c.rc, &cc, &reason), 2195u);
    EXPECT_EQ(cc, 2);
    EXPECT_EQ(reason, 2195);
    uint32_t status = 0;
    ASSERT_EQ(zapInquireStatus(&status), 0u);
    EXPECT_EQ(status, c.status) << std::hex << c.rc;
  }
}

}  // namespace
