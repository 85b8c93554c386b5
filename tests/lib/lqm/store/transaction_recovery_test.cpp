// Units of work that outlive the process or the log space that carried them, over a
// running log with the store's queues: a process killed after its commit record
// leaves a commit the next taker of the commit mutex completes, one killed while it
// repaired stops the queue manager, a connection that goes away rolls back what it
// still holds, the log head's reduction rolls back an old active unit of work, and the
// undo pass of a restart finishes what the table holds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"
#include "../logged_transactions.h"
#include "../transaction_fixture.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/transactions/dead_process_repair.h"
#include "lqm/transactions/restart_passes.h"
#include "lqm/transactions/transaction_log.h"
#include "lqm/transactions/xa_verbs.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::LiveQueueTest;
using kjmtest::Log;
using kjmtest::PutSpec;
using kjmtest::XaId;

constexpr int32_t kOwn = INT_MAX;

ReturnCode PutUnderSyncPoint(DapContext *context, QHandle *qh, const std::string &data) {
  ReturnCode rc = apiSyncPointCheck(context);
  if (rc != 0) return rc;
  PutSpec p;
  p.data = data;
  p.persistence = 1;
  p.options = KJPMO_SYNCPOINT;
  return kjmtest::PutOn(context, qh, p);
}

// In a child: a connection to the parent's queue manager with the log and the transaction manager, the point armed.
bool JoinLogged(char **argv, const char *point, DapContext *context) {
  setenv("KJM_CRASH_POINT", point, 1);
  if (!kjmtest::JoinPersistence(argv, context)) return false;
  Log().forward = true;
  aocThreadAnchor(context)->Store.State = 1;
  return kjmtest::StartLoggedTransactions(context, argv[1], false);
}

// argv: root, queue, crash point. Puts a persistent message under syncpoint and commits; the point kills it.
KJM_CHILD(committer) {
  DapContext context{};
  if (!JoinLogged(argv, argv[3], &context)) return 11;
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 12;
  if (PutUnderSyncPoint(&context, qh, "committed") != 0) return 13;
  return apiSyncPoint(&context, nullptr, kOwn, 0, 4) == 0 ? 14 : 15;
}

// argv: root, crash point. Takes the commit mutex, whose repair the point kills.
KJM_CHILD(repairer) {
  DapContext context{};
  if (!JoinLogged(argv, argv[2], &context)) return 11;
  return atmLockCommitMutex(&context) == 0 ? 12 : 13;
}

// argv: root, crash point. Runs the undo pass of restart, which the point kills.
KJM_CHILD(undoer) {
  DapContext context{};
  if (!JoinLogged(argv, argv[2], &context)) return 11;
  return atmRecoveryUndoPass(&context) == 0 ? 12 : 13;
}

class TransactionRecovery : public LiveQueueTest {
 protected:
  void SetUp() override {
    LiveQueueTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kjmtest::StartLoggedTransactions(&context_, root(), true));
    started_ = true;
    Log().forward = true;
    qh_ = NewLiveQueue("Q.RECOVERY");
    ASSERT_NE(qh_, nullptr);
    c_.Dap = &context_;
    c_.Thread = atmThreadData(&context_);
    // A dead holder's mutexes are reported as they are handed on.
    AllowFfst("XC027042");
    AllowFfst("XC027048");
    AllowFfst("XC027049");
  }
  void TearDown() override {
    Log().forward = false;
    if (started_) kjmtest::StopLoggedTransactions(&context_, root());
    LiveQueueTest::TearDown();
  }
  // Runs a child to its death at its armed point.
  void RunToDeath(const std::string &name, const std::vector<std::string> &args) {
    Child child = Child::Start(name, args);
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name << ": status " << status;
  }
  std::vector<TCB *> Table() {
    std::vector<TCB *> tcbs;
    EXPECT_TRUE(kjmtest::TableIsWhole(&tcbs));
    return tcbs;
  }

  /*
   * The table as redo leaves it after a crash: logged local transactions 1 to 4, active,
   * rolling back, prepared and committing, their start records in the log.
   */
  void AsRedoLeavesIt() {
    const uint32_t states[] = {attSTATE_ACTIVE, attSTATE_ROLLING_BACK, attSTATE_PREPARED, attSTATE_COMMITTING};
    for (uint32_t k = 0; k < 4; ++k) {
      const XTranid id = kjmtest::LocalId(0, k + 1);
      ALRH h;
      atmBuildLogHeader(atmLOG_START, &id, LSN{}, &h);
      const atmStartBody body{atmLOG_VERSION, 10};
      const void *address = &body;
      const uint32_t length = sizeof body;
      ASSERT_EQ(almLogIt(&context_, &h, 0, 1, &address, &length, 0, NULL_HQC, &h.ThisLSN), 0u);
      std::string record(reinterpret_cast<const char *>(&h), sizeof h);
      record.append(reinterpret_cast<const char *>(&body), sizeof body);
      aocSessionData()->State &= ~aocSTATE_REDO_DONE;
      ASSERT_EQ(apiReplayLogRecord(&context_, reinterpret_cast<const ALRH *>(record.data())), 0u);
      aocSessionData()->State |= aocSTATE_REDO_DONE;
      HSHMEMB t = NULL_HSHMEMB;
      ASSERT_EQ(kjmtest::TableOps{&context_}.Find(id, &t), 0u);
      attTCBAddress(t)->TranState = (attTCBAddress(t)->TranState & ~attSTATE_MASK) | states[k];
    }
  }
  // The transaction manager's records since the mark but start records, as {transaction, type}.
  std::vector<std::pair<uint32_t, uint32_t>> Outcomes(size_t mark) {
    std::vector<std::pair<uint32_t, uint32_t>> written;
    for (size_t i = mark; i < Log().records.size(); ++i) {
      const kjmtest::LoggedRecord &r = Log().records[i];
      if (r.type() == atmLOG_START || kjmtest::WordAt(r.bytes, 12) != 0x300) continue;
      ALRH h;
      std::memcpy(&h, r.bytes.data(), sizeof h);
      written.emplace_back(atmLocalTranNum(&h.Tranid).Low, r.type());
    }
    return written;
  }
  // What the undo pass leaves of that table.
  void ExpectFinished() {
    const std::vector<TCB *> left = Table();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->TranState & attSTATE_MASK, attSTATE_PREPARED);
    EXPECT_EQ(atmSessionData()->Commit.RecFlags, 0u);
  }

  bool started_ = false;
  QHandle *qh_ = nullptr;
  attTableContext c_{};
};

TEST_F(TransactionRecovery, AProcessKilledAfterItsCommitRecordLeavesACommitTheNextTakerCompletes) {
  ExpectFfst("AT010003");  // the repair reports the operation it found
  RunToDeath("committer", {root(), "Q.RECOVERY", "atx-step-0x702"});
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE)) << "not yet applied by the store";
  EXPECT_EQ(aocSessionData() != nullptr ? atmSessionData()->Commit.RecFlags & attREC_LOW_MASK : 0u, 0x702u);
  ASSERT_EQ(atmLockCommitMutex(&context_), 0u);
  EXPECT_EQ(atmSessionData()->Commit.RecFlags, 0u);
  ASSERT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
  const kjmtest::Got g = Get(qh_);
  EXPECT_EQ(g.rc, 0u);
  EXPECT_EQ(g.data, "committed");
  EXPECT_TRUE(Table().empty()) << "the committed transaction left the table";
}

TEST_F(TransactionRecovery, AProcessKilledWhileItRepairedStopsTheQueueManager) {
  RunToDeath("committer", {root(), "Q.RECOVERY", "atx-step-0x702"});
  AllowFfst("AT010003");
  RunToDeath("repairer", {root(), "atm-reaper-running"});
  ExpectFfst("AT010002");  // the earlier repair's bit
  EXPECT_EQ(atmLockCommitMutex(&context_), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_NE(atmSessionData()->Commit.RecFlags & attREC_BROKEN, 0u);
  // Every later unit-of-work action stops too, and the message stays for the restart passes.
  ExpectFfst("AT008002");
  EXPECT_NE(apiSyncPoint(&context_, nullptr, kOwn, 0, 4), 0u);
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  AllowFfst("AO000000");
  AllowFfst("AT004002");
  atmSessionData()->Commit.RecFlags = 0;
}

TEST_F(TransactionRecovery, TherapyOfAQueueLockedByADeadCommitFinishesTheCommit) {
  ExpectFfst("AT010003");
  RunToDeath("committer", {root(), "Q.RECOVERY", "atx-step-0x702"});
  EXPECT_EQ(atmTherapy(&context_), 0u);
  EXPECT_EQ(atmSessionData()->Commit.RecFlags, 0u);
  EXPECT_EQ(aocThreadAnchor(&context_)->LockFlags, 0u) << "both mutexes given back";
  EXPECT_EQ(Get(qh_).data, "committed");
}

TEST_F(TransactionRecovery, ReducingTheLogHeadRollsBackAnOldActiveUnitOfWorkWhoseNextOperationFails) {
  ASSERT_EQ(Put(qh_, "before"), 0u);
  ASSERT_EQ(PutUnderSyncPoint(&context_, qh_, "uncommitted"), 0u);
  const std::vector<TCB *> before = Table();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_NE(before[0]->TranState & attF_LOGGED, 0u);
  const LSN target = hlgMakeLSN(hlgLSNValue(before[0]->LastLSN) + 1);
  ASSERT_EQ(atmReduceLogHead(&context_, &target, 0), 0u);
  LSN oldest = hlgMakeLSN(1);
  ASSERT_EQ(atmQueryOldestTranLSN(&context_, &oldest), 0u);
  EXPECT_TRUE(hlgIsNullLSN(oldest)) << "it no longer holds the log";
  EXPECT_NE(before[0]->TranState & attF_ROLLBACK_ONLY, 0u);
  // Its put is gone, and its connection's next store operation under it is refused.
  EXPECT_EQ(PutUnderSyncPoint(&context_, qh_, "more"), static_cast<ReturnCode>(lrcE_BACKED_OUT));
  EXPECT_EQ(apiSyncPoint(&context_, nullptr, kOwn, 0, 5), 0u);
  EXPECT_EQ(Drain(qh_), (std::vector<std::string>{"before"}));
}

TEST_F(TransactionRecovery, AConnectionThatGoesAwayRollsBackWhatItHoldsAndKeepsPreparedWorkInDoubtWhenAsked) {
  struct Case {
    const char *what;
    uint32_t options;
    bool preparedStays;
  };
  const Case cases[] = {{"in doubt kept", zslDAP_CONTEXT_OPTIONS | 0x8u, true},
                        {"everything rolled back", zslDAP_CONTEXT_OPTIONS, false}};
  const int32_t rmid = c_.Thread->Rmid;
  ASSERT_EQ(atmOpenRMI(&context_, "", rmid, 0), 0u);
  int n = 0;
  for (const Case &k : cases) {
    ++n;
    XTranid suspended = XaId(1, "suspended" + std::to_string(n), "b"), prepared = XaId(1, "prepared" + std::to_string(n), "b");
    XTranid current = XaId(1, "current" + std::to_string(n), "b");
    for (XTranid *x : {&prepared, &suspended}) {
      ASSERT_EQ(atmSyncPoint(&context_, x, rmid, 0, 1), 0u) << k.what;
      ASSERT_EQ(atmSyncPoint(&context_, x, rmid, atxTMSUSPEND, 2), 0u) << k.what;
    }
    HSHMEMB p = NULL_HSHMEMB;
    ASSERT_EQ(kjmtest::TableOps{&context_}.Find(prepared, &p), 0u);
    attTCBAddress(p)->TranState = (attTCBAddress(p)->TranState & ~attSTATE_MASK) | attSTATE_PREPARED;
    const uint32_t preparedFlags = attTCBAddress(p)->TranState;
    ASSERT_EQ(atmSyncPoint(&context_, &current, rmid, 0, 1), 0u);

    context_.Options = k.options;
    ASSERT_EQ(atmRollbackAssociations(&context_), 0u) << k.what;
    context_.Options = zslDAP_CONTEXT_OPTIONS;
    EXPECT_EQ(atxAssociationCheckActive(&c_), 0u) << k.what << ": no association is left";
    const std::vector<TCB *> left = Table();
    ASSERT_EQ(left.size(), k.preparedStays ? 1u : 0u) << k.what;
    if (k.preparedStays) {
      EXPECT_TRUE(atmSameTransaction(&left[0]->Tranid, &prepared));
      EXPECT_EQ(left[0]->TranState, preparedFlags & ~attF_ASSOCIATED) << "only its association ended";
      // The operator's resolution ends it.
      ASSERT_EQ(atmLockCommitMutex(&context_), 0u);
      EXPECT_EQ(atxRollback(&c_, left[0]->Self, rmid, 0, 1), 0u);
      ASSERT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
    }
  }
  EXPECT_EQ(atmCloseRMI(&context_, "", rmid, 0), 0u);
}

TEST_F(TransactionRecovery, TheUndoPassCommitsCommittingWorkRollsBackTheRestAndLeavesPreparedWorkInDoubt) {
  const size_t mark = Log().records.size();
  AsRedoLeavesIt();
  // Restart's order: the in-doubt pass reads each one's records and reserves its completion records' space.
  ASSERT_EQ(atmRecoveryIndoubtPass(&context_), 0u);
  for (const TCB *t : Table()) EXPECT_EQ(almSpaceHdlReserved(t->SpaceHandle), atmSTART_RESERVATION);
  ASSERT_EQ(atmRecoveryUndoPass(&context_), 0u);
  ExpectFinished();
  // The active one's rollback begun and end, the rolling-back one's end alone, no second commit record.
  EXPECT_EQ(Outcomes(mark), (std::vector<std::pair<uint32_t, uint32_t>>{
                                {1, atmLOG_ROLLBACK}, {1, atmLOG_END}, {2, atmLOG_END}}));
}

TEST_F(TransactionRecovery, AnUndoPassKilledPartWayIsFinishedByTheNextOneWithTheSameOutcome) {
  const size_t mark = Log().records.size();
  AsRedoLeavesIt();
  ASSERT_EQ(atmRecoveryIndoubtPass(&context_), 0u);
  RunToDeath("undoer", {root(), "atx-step-0x501"});
  ExpectFfst("AT010003");  // the repair of the rollback the killed pass left
  ASSERT_EQ(atmRecoveryUndoPass(&context_), 0u);
  ExpectFinished();
  // The killed pass wrote the active one's rollback begun; this one ends it without writing it again.
  EXPECT_EQ(Outcomes(mark), (std::vector<std::pair<uint32_t, uint32_t>>{{1, atmLOG_END}, {2, atmLOG_END}}));
}

}  // namespace
