// Kills in the middle of a stream of units of work over a running log: a
// helper puts and gets persistent messages under syncpoint and commits or
// backs out each unit, acknowledging each outcome as it returns; it is
// killed at a random recorded step of a commit or back-out or at a random
// point of the store's operations (the first its stream reaches). The
// queue manager goes on: the next taker of the commit mutex finishes the
// outcome the dead process had begun, the unit it left without an outcome is
// rolled back as the repair after a dead process rolls back a dead
// connection's work, and then every acknowledged commit is on the queue
// once, nothing backed out or uncommitted is left, and the unit in flight
// went one way or the other, whole.
//
// KJM_CRASH_RUNS=n runs n kills (the suite runs a few dozen); KJM_CRASH_SEED repeats a series.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../acknowledged_units.h"
#include "../unit_of_work_fixture.h"
#include "crash_helper.h"

namespace {

using kjmtest::CrashHelper;
using kjmtest::Log;

constexpr int kSuiteRuns = 24;
constexpr int kUnitsPerRun = 12;
constexpr int32_t kOwn = INT_MAX;
const char *const kQueue = "Q.KILLED";

// Where a helper may be killed: each recorded step of commit and back-out, and the store's points.
const char *const kPoints[] = {
    "atx-step-0x700",      "atx-step-0x701",    "atx-step-0x702",       "atx-step-0x703",      "atx-step-0x704",
    "atx-step-0x500",      "atx-step-0x501",    "atx-step-0x502",       "atx-step-0x503",      "atx-step-0x504",
    "store-put-written",   "store-put-chained", "store-put-placed",     "store-get-dequeued",  "store-get-unchained",
    "store-get-removed",   "store-sync-changed", "store-sync-completing", "store-sync-completed", "atx-start-written",
};

std::string Data(uint64_t serial) { return "u" + std::to_string(serial) + std::string(40 + serial % 200, 'x'); }
uint64_t SerialOf(const std::string &data) {
  return data.size() > 1 && data[0] == 'u' ? std::strtoull(data.c_str() + 1, nullptr, 10) : 0;
}

// argv: root, seed, first serial, crash point ("-" for none). Acknowledges "p <action> <puts> / <gets>" before
// each outcome and "d" once it returned.
KJM_CHILD(units_until_killed) {
  if (std::string(argv[4]) != "-") setenv("KJM_CRASH_POINT", argv[4], 1);
  DapContext context{};
  if (!kjmtest::JoinLoggedTransactions(argv, &context)) return 10;
  QHandle *qh = kjmtest::LocateQueue(&context, kQueue);
  if (qh == nullptr) return 12;
  std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
  uint64_t serial = std::strtoull(argv[3], nullptr, 10);
  for (int unit = 0; unit < kUnitsPerRun; ++unit) {
    std::string puts, gets;
    const int operations = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < operations; ++i) {
      if (apiSyncPointCheck(&context) != 0) return 13;
      if (random() % 100 < 60) {
        kjmtest::PutSpec p;
        p.data = Data(serial);
        p.options = KJPMO_SYNCPOINT;
        if (kjmtest::PutOn(&context, qh, p) != 0) return 14;
        puts += " " + std::to_string(serial++);
      } else {
        const kjmtest::Got g = kjmtest::GetFrom(&context, qh, KJGMO_SYNCPOINT);
        if (g.rc == arcE_NO_MSG_AVAILABLE) continue;
        if (g.rc != 0) return 15;
        gets += " " + std::to_string(SerialOf(g.data) != 0 && g.data == Data(SerialOf(g.data)) ? SerialOf(g.data) : 0);
      }
    }
    const int32_t action = random() % 100 < 75 ? 4 : 5;
    kjmtest::HelperAck("p " + std::to_string(action) + puts + " /" + gets);
    if (apiSyncPoint(&context, nullptr, kOwn, 0, action) != 0) return 16;
    kjmtest::HelperAck("d");
  }
  // Through its units: the connection leaves the log as a disconnect does.
  atmTerminate(&context);
  almReleaseSpaceHdl(&context, aocThreadAnchor(&context)->Store.SpaceHdl);
  almTerminate(&context);
  return 0;
}

using Unit = kjmtest::AcknowledgedUnit;

class UnitOfWorkKill : public kjmtest::UnitOfWorkTest {
 protected:
  void SetUp() override {
    UnitOfWorkTest::SetUp();
    if (HasFatalFailure()) return;
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the kills at named points need KJM_CRASH_POINTS";
#endif
    // A dead holder's mutexes are reported as they are handed on, and the repair
    // of what it left reports the operation it found.
    AllowFfst("AT010003");
    AllowFfst("XC027042");
    AllowFfst("XC027048");
    AllowFfst("XC027049");
    AllowFfst("AT010003");  // the repair after a dead process reports the operation it found
    AllowFfst("AT057002");  // the table's repair reports the change it found
    ASSERT_EQ(atxOpen(&c_, "", c_.Thread->Rmid, 0), 0u);
  }
  // The long run's records need a larger log: no checkpoint moves its head here.
  uint32_t FilePages() const override { return kjmtest::CrashRuns(kSuiteRuns) > kSuiteRuns ? 4096 : 256; }
  std::string QueueName() const override { return kQueue; }

  /*
   * What the queue manager does after the helper died: the next taker of the
   * commit mutex finishes the outcome begun, and the dead connection's unit
   * that had none is rolled back (its association goes with the connection).
   * The outcome of the unit in flight: 4 committed, 5 rolled back, 0 none.
   */
  int32_t Repair(bool acknowledgedPending, int32_t pendingAction) {
    const uint32_t operation = atmSessionData()->Commit.RecFlags & atxREC_OPERATION_MASK;
    EXPECT_EQ(atmLockCommitMutex(&context_), 0u);
    // And the next taker of the table mutex finishes a change of the table the dead process left.
    EXPECT_EQ(atmLockTTMutex(&context_), 0u);
    EXPECT_EQ(atmUnlockTTMutex(&context_, 0), 0u);
    std::vector<TCB *> left;
    EXPECT_TRUE(kjmtest::TableIsWhole(&left));
    for (TCB *tcb : left) {
      // A queue operation the dead connection left half done is made whole before its soft log is read.
      EXPECT_EQ(atmRecoverDataMutex(&context_, tcb->Self, 1), 0u);
      EXPECT_EQ(atmReleaseDataMutex(&context_, tcb->Self), 0u);
      tcb->TranState &= ~attF_ASSOCIATED;
      const ReturnCode rc = atxRollback(&c_, tcb->Self, c_.Thread->Rmid, 0, 1);
      EXPECT_TRUE(rc == 0 || rc == arcI_XA_RBTIMEOUT) << std::hex << rc;
    }
    EXPECT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
    if (operation == atxOP_COMMIT) return 4;
    if (operation == atxOP_ROLLBACK || !left.empty()) return 5;
    return acknowledgedPending ? pendingAction : 0;
  }

  /*
   * One run: a helper's stream of units, killed at the point ("-" for none),
   * the repair, and the queue browsed against the model of acknowledged
   * commits. Whether the helper was killed.
   */
  bool KillAndCheck(int run, const std::string &point, uint64_t helperSeed, uint64_t seed) {
    SCOPED_TRACE("run " + std::to_string(run) + " killed at " + point + " (seed " + std::to_string(seed) + ")");
    CrashHelper helper =
        CrashHelper::Start("units_until_killed", {root(), std::to_string(helperSeed), std::to_string(serial_), point});
    Unit pending;
    bool havePending = false;
    std::string line;
    while (helper.NextAck(&line)) {
      if (line[0] == 'p') {
        pending = kjmtest::ParseUnit(line);
        havePending = true;
        for (uint64_t s : pending.puts) serial_ = std::max(serial_, s + 1);
      } else {
        // An acknowledged outcome: the model follows it.
        if (pending.action == 4) {
          for (uint64_t s : pending.puts) model_.insert(s);
          for (uint64_t s : pending.gets) {
            auto at = model_.find(s);
            EXPECT_NE(at, model_.end()) << "run " << run << " got " << s << " that the queue should not hold";
            if (at != model_.end()) model_.erase(at);
          }
        }
        havePending = false;
      }
    }
    const int status = helper.Wait();
    // Killed, or through its units: a helper that stopped on a failure of its own is a failure here.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the helper failed";
    }
    const int32_t outcome = Repair(havePending, pending.action);
    if (havePending && outcome == 4) {
      ++inFlightCommitted_;
      for (uint64_t s : pending.puts) model_.insert(s);
      for (uint64_t s : pending.gets)
        if (auto at = model_.find(s); at != model_.end()) model_.erase(at);
    } else if (havePending) {
      ++inFlightRolledBack_;
    }
    // Browse what the queue holds for everyone: the model exactly, each message whole.
    std::multiset<uint64_t> held;
    for (const std::string &data : Browsed(qh_)) held.insert(data == Data(SerialOf(data)) ? SerialOf(data) : 0);
    EXPECT_EQ(held, model_) << "run " << run << " killed at " << point << " (seed " << seed << ")";
    EXPECT_EQ(qh_->Attributes.Local.StoreWord1, 0) << "run " << run << ": uncommitted work is left";
    std::vector<TCB *> left;
    EXPECT_TRUE(kjmtest::TableIsWhole(&left));
    EXPECT_TRUE(left.empty()) << "run " << run;
    return WIFSIGNALED(status);
  }

  std::multiset<uint64_t> model_;
  uint64_t serial_ = 1;
  int inFlightCommitted_ = 0, inFlightRolledBack_ = 0;

};

TEST_F(UnitOfWorkKill, EveryAcknowledgedCommitIsThereOnceAndNothingUncommittedIsLeftAfterAnyKill) {
  const uint64_t seed = kjmtest::CrashSeed();
  std::mt19937_64 random(seed);
  const int runs = kjmtest::CrashRuns(kSuiteRuns);
  for (int run = 0; run < runs && !HasFailure(); ++run) {
    // Kills land at named points only: a process killed inside the log's own critical section stops the
    // queue manager by the logger's design (its next taker finds the log's state half changed).
    const size_t choice = random() % (std::size(kPoints) + 1);
    const std::string point = choice < std::size(kPoints) ? kPoints[choice] : "-";
    KillAndCheck(run, point, random(), seed);
  }
  RecordProperty("in_flight_committed", inFlightCommitted_);
  RecordProperty("in_flight_rolled_back", inFlightRolledBack_);
}

/*
 * A record that wraps the log's ring is placed and the writer asked for its
 * pages without a wait, while its process may hold the queue's mutex (a put
 * or get) or the commit mutex (a start, commit or back-out record). Killed
 * right there, every run at the first such record of its stream: the queue's
 * next taker repairs the operation, and the acknowledged commits alone are
 * on the queue.
 */
TEST_F(UnitOfWorkKill, AKillRightAfterARecordThatWrappedTheLogRingLeavesTheQueueRepaired) {
  const uint64_t seed = kjmtest::CrashSeed();
  std::mt19937_64 random(seed);
  const int runs = kjmtest::CrashRuns(kSuiteRuns / 2);
  int killed = 0;
  for (int run = 0; run < runs && !HasFailure(); ++run) killed += KillAndCheck(run, "logger-write-asked", random(), seed);
  EXPECT_GT(killed, 0) << "no stream wrapped the ring";
  RecordProperty("killed", killed);
}

}  // namespace
