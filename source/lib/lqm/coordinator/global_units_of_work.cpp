/*
 * Global units of work begun with KJBEGIN (coordinator_interface.h): the
 * begin, the end at KJCMIT or KJBACK (tmxSyncPoint), the two-phase commit
 * with its read-only and one-phase optimisations, back-out, heuristic
 * outcomes and their forgetting, and the abandonment or trimming of a unit
 * of work whose application or resource managers failed. The same commit
 * and back-out re-drive units of work in doubt.
 *
 * Participants: the store's branch (rmid 0) and the external resource
 * managers the begin could open (resource_manager_open.h). Prepare visits
 * them from the highest rmid down, so the store's branch comes last and is
 * committed in one phase alone when every other participant read only.
 * Otherwise the decision to commit is the prepare record (the coordinator's
 * log records), forced to disk before any participant is told to commit.
 *
 * Records: the connection's TMThreadAnchor (current block, slot flags), the
 * TransactionBlock and its participants. Locks: none while participants are
 * called; the TM mutex for the moment the block becomes prepared (so that a
 * checkpoint logs it or the prepare record follows the checkpoint's start);
 * the in-doubt mutex only to move a block whose outcome is pending onto the
 * in-doubt list, and at a begin that retries the outcomes a named resource
 * manager left pending (tmiRetryCommits, before the block exists); create
 * and destroy take the TM mutex themselves.
 *
 * Crash: before the prepare record is on disk nothing was committed and the
 * restart backs the unit out (its branches are rolled back as unknown to the
 * coordinator). After it, the restart rebuilds the block as prepared and
 * recovery commits every participant its resource manager still lists (one
 * it no longer lists finished as decided).
 * A process that dies inside a unit of work before its prepare leaves its
 * block on the transaction list and its store branch to the store's
 * dead-process repair.
 */
#include <climits>
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/coordinator/coordinator_log_records.h"
#include "lqm/coordinator/global_units_of_work.h"
#include "lqm/coordinator/indoubt_recovery.h"
#include "lqm/coordinator/resource_manager_open.h"
#include "lqm/coordinator/store_branch.h"
#include "lqm/coordinator/xa_call_layer.h"
#include "lqm/coordinator/xa_interface.h"
#include "lqm/coordinator/xa_xids.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "messages.h"
#include "trace.h"

namespace {

// Where a crash test stops the queue manager after a participant's commit.
constexpr const char *kCommittedPoints[] = {"coordinator-committed-rmid-0", "coordinator-committed-rmid-1",
                                            "coordinator-committed-rmid-2", "coordinator-committed-rmid-3"};

bool rollback_code(int32_t xa) { return xa >= XA_RBBASE && xa <= XA_RBEND; }
bool heuristic_code(int32_t xa) { return xa >= XA_HEURMIX && xa <= XA_HEURHAZ; }

DumpTripletList *dump_anchor(const TMThreadAnchor *ta, const TransactionBlock *b) {
  const TMAnchorBlock *anchor = tmiAnchor();
  return xcsDumpList({{"TM Thread Anchor", ta, ta != nullptr ? ta->Length : 0u},
                      {"Transaction Block", b, b != nullptr && anchor != nullptr ? anchor->TranBlockSize : 0u}});
}

ReturnCode inconsistent(FunctionId fid, uint32_t probe, DapContext *context, uint32_t number = 0) {
  const TMThreadAnchor *ta = context->CoordinatorThread;
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(1, number),
          dump_anchor(ta, ta != nullptr ? ta->CurrentTransaction : nullptr), 0, 0);
  return krcE_UNEXPECTED_ERROR;
}

const char *rm_name(int32_t rmid) {
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  return anchor != nullptr && list != nullptr && rmid >= 0 && rmid < anchor->EntryCount ? list[rmid].Name : "";
}

// An answer the protocol gives no meaning to: the report writes AKJ7605 with the same inserts.
ReturnCode unexpected_answer(FunctionId fid, uint32_t probe, DapContext *context, int32_t rmid, int32_t xa,
                             const char *call) {
  const TMThreadAnchor *ta = context->CoordinatorThread;
  const TransactionBlock *b = ta != nullptr ? ta->CurrentTransaction : nullptr;
  char xid[tmiXID_HEX_LENGTH] = "";
  if (b != nullptr) tmiXIDHexText(&b->Xid, xid);
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(fid), probe, trcE_UNEXPECTED_RM_ERROR,
          xcsInserts(static_cast<uint32_t>(xa), static_cast<uint32_t>(rmid), rm_name(rmid), call, xid),
          dump_anchor(ta, b), 0, 0);
  return trcE_UNEXPECTED_RM_ERROR;
}

int32_t highest(const TransactionBlock *b) { return b->ParticipantCount - 1; }

// Whether the connection has the resource manager open; a participant known only from the log
// (no slot) never is.
bool slot_open(DapContext *context, int32_t rmid) {
  const TMThreadAnchor *ta = context->CoordinatorThread;
  return ta != nullptr && rmid >= 0 && static_cast<uint32_t>(rmid) < ta->SlotCount &&
         (ta->Slots[rmid].StateFlags & tmiSLOT_OPEN) != 0;
}

using XACall = int32_t (*)(DapContext *, int32_t, int32_t);

// A call of the participant, taken as XAER_RMFAIL without calling when it is not open.
int32_t participant_call(XACall call, DapContext *context, int32_t rmid, int32_t flags) {
  return slot_open(context, rmid) ? call(context, rmid, flags) : XAER_RMFAIL;
}

// XAER_RMFAIL from an external resource manager the connection had open: it is closed for the
// connection and marked unavailable (AKJ7604 once). The store's branch stays open: the close at
// the end of the unit of work gives the connection its own sync points back.
void lost(DapContext *context, int32_t rmid, int32_t call) {
  TMThreadAnchor *ta = context->CoordinatorThread;
  if (rmid == 0 || !slot_open(context, rmid)) return;
  ta->Slots[rmid].StateFlags &= ~tmiSLOT_OPEN;
  (void)tmiProcessUnavailableRM(context, rmid, call);
}

// A resource manager that left an outcome pending yet stays available gets no recovery from
// becoming available again: the retry mark has the next KJBEGIN that names it re-drive the
// in-doubt units of work. (The mark's failure to be set leaves them to the operator's resolve
// and the next restart, as before.)
void retry_later(int32_t rmid) {
  if (rmid != 0) (void)tmiMarkRetry(rmid);
}

bool oracle(DapContext *context, int32_t rmid) {
  const TMThreadAnchor *ta = context->CoordinatorThread;
  return ta != nullptr && rmid >= 0 && static_cast<uint32_t>(rmid) < ta->SlotCount &&
         (ta->Slots[rmid].StateFlags & tmiSLOT_ORACLE) != 0;
}

ReturnCode set_state(TransactionBlock *b, int32_t state) {
  ReturnCode rc = tmiLockTMMutex();
  if (rc == 0) {
    b->State = state;
    rc = tmiUnlockTMMutex();
  }
  return rc;
}

// The store's answer to a commit made with the decision (decide_commit): none made yet, or the
// commit left owing its force, for the store's work after the other participants' commits.
constexpr int32_t kStoreNotCommitted = INT32_MIN;
constexpr int32_t kStoreCommitLeft = INT32_MIN + 1;

// The decision to commit: the block is prepared, and its prepare record is on disk before the
// caller tells any participant. The block is marked under the TM mutex before the record is
// written, so that a checkpoint walking the blocks now logs it after its own start record, or
// sees it unprepared while the forced record still lies ahead; the restart, which replays from
// the newest checkpoint, meets the decision either way.
// A prepared store branch writes its commit record right behind the decision, and one force
// takes both to disk: the log keeps no commit record without the decision before it, and the
// store's work (what a restart or another connection could see) waits for the commit's end
// (kStoreCommitLeft), after the other participants' commits.
ReturnCode decide_commit(DapContext *context, TransactionBlock *b, int32_t *store) {
  KJM_CRASH_POINT("coordinator-prepare-record-due");
  const bool withStore = b->Participants[0].State == tmiPART_PREPARED;
  ReturnCode rc = set_state(b, tmiTRAN_PREPARED);
  if (rc == 0) rc = tmiLogPrepared(context, b, withStore ? tmiLOG_DECISION_UNFORCED : 1);
  if (rc == 0 && withStore) {
    KJM_CRASH_POINT("coordinator-prepare-record-written");
    const uint32_t had = context->Options & tmiCONTEXT_COMMIT_FORCE_LEFT;
    context->Options |= tmiCONTEXT_COMMIT_FORCE_LEFT;
    const int32_t xa = participant_call(tmiXACommit, context, 0, TMNOFLAGS);
    context->Options = (context->Options & ~tmiCONTEXT_COMMIT_FORCE_LEFT) | had;
    *store = xa == XA_OK ? kStoreCommitLeft : xa;
    KJM_CRASH_POINT("coordinator-store-commit-written");
    // Whatever the store answered, nobody is told before the decision is on disk.
    if (const ReturnCode forced = tmiForceDecision(context); forced != 0) {
      // The records may or may not be on disk, and the store's commit may be under way: only the
      // log can decide now. Every participant stays prepared for the restart's recovery.
      b->Flags |= tmiTRANF_OUTCOME_PENDING;
      return forced;
    }
  }
  if (rc == 0) {
    KJM_CRASH_POINT("coordinator-prepare-record-forced");
    return 0;
  }
  // Not durable: the unit of work backs out. A checkpoint may have logged it as prepared in the
  // meantime; a forget record behind that one keeps the restart from committing it.
  (void)set_state(b, tmiTRAN_ROLLING_BACK);
  (void)tmiLogForget(context, b);
  return rc;
}

ReturnCode perform_prepare(DapContext *context, TransactionBlock *b, int32_t *store) {
  xtrFNC_ENTRY(KJFN_tmiPerformPrepare);
  ReturnCode rc = 0;
  bool laterReadOnly = true;
  // The store's branch (rmid 0) comes last, so that it alone may be committed in one phase.
  for (int32_t rmid = highest(b); rmid >= 0 && rc == 0; --rmid) {
    ParticipantEntry &p = b->Participants[rmid];
    if (p.State == tmiPART_ACTIVE) {
      if (rmid == 0 && laterReadOnly) {
        b->Flags |= tmiTRANF_ONE_PHASE;
        xtrFNC_EXIT(KJFN_tmiPerformPrepare, trcI_ONE_PHASE_COMMIT);
        return trcI_ONE_PHASE_COMMIT;
      }
      const int32_t xa = participant_call(tmiXAPrepare, context, rmid, TMNOFLAGS);
      if (xa == XA_OK) {
        p.State = tmiPART_PREPARED;
      } else if (xa == XA_RDONLY) {
        p.State = tmiPART_IDLE;
      } else if (xa == XAER_RMFAIL) {
        lost(context, rmid, tmiCALL_PREPARE);
        rc = trcW_ROLLBACK_TRANSACTION;
      } else if (rollback_code(xa)) {
        p.State = tmiPART_ROLLED_BACK;
        rc = trcW_ROLLBACK_TRANSACTION;
      } else {
        rc = unexpected_answer(KJFN_tmiPerformPrepare, 1, context, rmid, xa, "xa_prepare");
      }
    }
    laterReadOnly = laterReadOnly && p.State == tmiPART_IDLE;
  }
  if (rc == 0) rc = decide_commit(context, b, store);
  else b->State = tmiTRAN_ROLLING_BACK;
  xtrFNC_EXIT(KJFN_tmiPerformPrepare, rc);
  return rc;
}

ReturnCode forget_outcome(DapContext *context, TransactionBlock *b, int32_t rmid) {
  xtrFNC_ENTRY(KJFN_tmiForgetOutcome);
  ParticipantEntry &p = b->Participants[rmid];
  ReturnCode rc = 0;
  const int32_t xa = participant_call(tmiXAForget, context, rmid, TMNOFLAGS);
  if (xa == XA_OK) {
    if (p.Heuristic == XA_HEURRB)
      p.State = tmiPART_ROLLED_BACK;
    else if (p.Heuristic == XA_HEURCOM)
      p.State = tmiPART_COMMITTED;
    else  // mixed or hazard: the participant is taken to have done the opposite of the decision
      p.State = b->State == tmiTRAN_PREPARED ? tmiPART_ROLLED_BACK : tmiPART_COMMITTED;
  } else if (xa == XAER_RMFAIL) {
    b->Flags |= tmiTRANF_OUTCOME_PENDING;
    lost(context, rmid, tmiCALL_FORGET);
  } else {
    if (b->State == tmiTRAN_PREPARED) b->Flags |= tmiTRANF_UNEXPECTED;
    rc = unexpected_answer(KJFN_tmiForgetOutcome, 1, context, rmid, xa, "xa_forget");
  }
  xtrFNC_EXIT(KJFN_tmiForgetOutcome, rc);
  return rc;
}

ReturnCode process_mixed_outcome(DapContext *context, TransactionBlock *b, bool mixed) {
  xtrFNC_ENTRY(KJFN_tmiProcessMixedOutcome);
  ReturnCode rc = 0;
  char xid[tmiXID_HEX_LENGTH] = "";
  tmiXIDHexText(&b->Xid, xid);
  const bool committed = b->State == tmiTRAN_PREPARED;
  if (mixed) {
    (void)xcsDisplayMessageForSubpool(context->Subpool,
                                      committed ? trcE_MSG_COMMIT_MIXED_TRAN : trcE_MSG_ROLLBACK_MIXED_TRAN,
                                      xcsInserts(0, 0, xid), xcsDEST_ERRLOG_2);
    for (int32_t rmid = highest(b); rmid >= 0; --rmid) {
      const ParticipantEntry &p = b->Participants[rmid];
      if (p.State != tmiPART_HEURISTIC) continue;
      (void)xcsDisplayMessageForSubpool(context->Subpool,
                                        committed ? trcE_MSG_COMMIT_MIXED_RM : trcE_MSG_ROLLBACK_MIXED_RM,
                                        xcsInserts(static_cast<uint32_t>(p.Heuristic), 0, xid, rm_name(rmid)),
                                        xcsDEST_ERRLOG_2);
    }
  }
  // Heuristic damage alone does not keep the block: once reported, it is forgotten.
  if ((b->Flags & (tmiTRANF_OUTCOME_PENDING | tmiTRANF_UNEXPECTED)) == 0)
    for (int32_t rmid = highest(b); rmid >= 0; --rmid)
      if (b->Participants[rmid].State == tmiPART_HEURISTIC)
        rc = kqiCombineCodes(rc, forget_outcome(context, b, rmid));
  xtrFNC_EXIT(KJFN_tmiProcessMixedOutcome, rc);
  return rc;
}

// A heuristic answer: recorded; the one that agrees with the decision is forgotten at once.
void heuristic(DapContext *context, TransactionBlock *b, int32_t rmid, int32_t xa, int32_t agreeing,
               int32_t agreedState, ReturnCode *rc) {
  ParticipantEntry &p = b->Participants[rmid];
  p.State = tmiPART_HEURISTIC;
  p.Heuristic = xa;
  if (xa == agreeing) {
    (void)forget_outcome(context, b, rmid);
    p.State = agreedState;
  } else {
    *rc = lrcE_OUTCOME_MIXED;
    b->Flags |= tmiTRANF_MIXED;
  }
}

ReturnCode perform_commit(DapContext *context, TransactionBlock *b, int32_t store) {
  xtrFNC_ENTRY(KJFN_tmiPerformCommit);
  ReturnCode rc = 0;
  const bool onePhase = (b->Flags & tmiTRANF_ONE_PHASE) != 0;
  for (int32_t rmid = onePhase ? 0 : highest(b); rmid >= 0; --rmid) {
    ParticipantEntry &p = b->Participants[rmid];
    if (!onePhase && p.State != tmiPART_PREPARED) continue;
    int32_t xa = 0;
    if (rmid == 0 && store == kStoreCommitLeft)
      xa = tmiStoreFinishCommit(context);
    else if (rmid == 0 && store != kStoreNotCommitted)
      xa = store;
    else
      xa = participant_call(tmiXACommit, context, rmid, onePhase ? TMONEPHASE : TMNOFLAGS);
    if (xa == XA_OK) {
      p.State = tmiPART_COMMITTED;
    } else if (xa == XA_RETRY || xa == XAER_RMFAIL) {
      b->Flags |= tmiTRANF_OUTCOME_PENDING;
      if (xa == XAER_RMFAIL) lost(context, rmid, tmiCALL_COMMIT);
      else retry_later(rmid);
      if (rc == 0) rc = lrcW_OUTCOME_PENDING;
    } else if (heuristic_code(xa)) {
      heuristic(context, b, rmid, xa, XA_HEURCOM, tmiPART_COMMITTED, &rc);
    } else if (onePhase && rollback_code(xa)) {
      p.State = tmiPART_ROLLED_BACK;
      rc = lrcW_BACKED_OUT;
    } else {
      const ReturnCode r = unexpected_answer(KJFN_tmiPerformCommit, 1, context, rmid, xa, "xa_commit");
      if (rollback_code(xa) || (xa == XAER_RMERR && !oracle(context, rmid))) {
        p.State = tmiPART_ROLLED_BACK;
        rc = lrcE_OUTCOME_MIXED;
      } else {
        b->Flags |= tmiTRANF_UNEXPECTED;
        if (rc != lrcE_OUTCOME_MIXED) rc = r;
      }
    }
    if (rmid < static_cast<int32_t>(std::size(kCommittedPoints))) KJM_CRASH_POINT(kCommittedPoints[rmid]);
  }
  xtrFNC_EXIT(KJFN_tmiPerformCommit, rc);
  return rc;
}

ReturnCode rollback_transaction(DapContext *context, TransactionBlock *b) {
  xtrFNC_ENTRY(KJFN_tmiRollbackTransaction);
  ReturnCode rc = 0;
  b->State = tmiTRAN_ROLLING_BACK;
  for (int32_t rmid = highest(b); rmid >= 0; --rmid) {
    ParticipantEntry &p = b->Participants[rmid];
    if (p.State != tmiPART_ACTIVE && p.State != tmiPART_PREPARED) continue;
    const int32_t xa = participant_call(tmiXARollback, context, rmid, TMNOFLAGS);
    if (xa == XA_OK || rollback_code(xa)) {
      p.State = tmiPART_ROLLED_BACK;
    } else if (xa == XAER_RMFAIL || xa == XAER_RMERR) {
      if (xa == XAER_RMFAIL) lost(context, rmid, tmiCALL_ROLLBACK);
      if (p.State == tmiPART_PREPARED) {
        b->Flags |= tmiTRANF_OUTCOME_PENDING;
        if (xa == XAER_RMERR) retry_later(rmid);
        if (rc == 0) rc = lrcW_OUTCOME_PENDING;
      } else {
        // An active branch of a resource manager that failed ends rolled back with it.
        p.State = tmiPART_ROLLED_BACK;
      }
    } else if (heuristic_code(xa)) {
      heuristic(context, b, rmid, xa, XA_HEURRB, tmiPART_ROLLED_BACK, &rc);
    } else {
      b->Flags |= tmiTRANF_UNEXPECTED;
      const ReturnCode r = unexpected_answer(KJFN_tmiRollbackTransaction, 1, context, rmid, xa, "xa_rollback");
      if (rc != lrcE_OUTCOME_MIXED) rc = r;
    }
  }
  xtrFNC_EXIT(KJFN_tmiRollbackTransaction, rc);
  return rc;
}

}  // namespace

// The commit decision, also the re-drive of an in-doubt block (state 2 commits, 3 backs out).
extern "C" ReturnCode tmiCommitTransaction(DapContext *context, TransactionBlock *b) noexcept {
  xtrFNC_ENTRY(KJFN_tmiCommitTransaction);
  ReturnCode rc = 0, prepared = 0;
  int32_t store = kStoreNotCommitted;
  if (b->State == tmiTRAN_ACTIVE) prepared = perform_prepare(context, b, &store);
  if (b->State == tmiTRAN_PREPARED && prepared != 0 && prepared != trcI_ONE_PHASE_COMMIT) {
    // A decision whose force failed: left to the restart, which finds it in the log or not.
    rc = prepared;
  } else if (b->State == tmiTRAN_PREPARED || prepared == trcI_ONE_PHASE_COMMIT) {
    rc = perform_commit(context, b, store);
  } else if (b->State == tmiTRAN_ROLLING_BACK) {
    if (prepared == trcW_ROLLBACK_TRANSACTION) prepared = 0;
    ReturnCode r = rollback_transaction(context, b);
    if (r == 0) r = lrcW_BACKED_OUT;
    rc = kqiCombineCodes(prepared, r);
  }
  if (rc == lrcE_OUTCOME_MIXED || (b->Flags & tmiTRANF_MIXED) != 0)
    rc = kqiCombineCodes(rc, process_mixed_outcome(context, b, rc == lrcE_OUTCOME_MIXED));
  xtrFNC_EXIT(KJFN_tmiCommitTransaction, rc);
  return rc;
}

extern "C" ReturnCode tmiRollbackTransaction(DapContext *context, TransactionBlock *b) noexcept {
  ReturnCode rc = rollback_transaction(context, b);
  if (rc == lrcE_OUTCOME_MIXED || (b->Flags & tmiTRANF_MIXED) != 0)
    rc = kqiCombineCodes(rc, process_mixed_outcome(context, b, rc == lrcE_OUTCOME_MIXED));
  return rc;
}

extern "C" ReturnCode tmiProcessMixedOutcome(DapContext *context, TransactionBlock *b, int32_t mixed) noexcept {
  return process_mixed_outcome(context, b, mixed != 0);
}

extern "C" ReturnCode tmiForgetOutcome(DapContext *context, TransactionBlock *b, int32_t rmid) noexcept {
  return forget_outcome(context, b, rmid);
}

extern "C" ReturnCode tmxBeginTransaction(DapContext *context, int32_t count, const int32_t *rmids, XID *xid,
                                          int32_t *startedCount, int32_t *startedRmids,
                                          int32_t openOption) noexcept {
  xtrFNC_ENTRY(KJFN_tmxBeginTransaction);
  if (const ReturnCode refused = tmiNestedRefusal(KJFN_tmxBeginTransaction); refused != 0) {
    xtrFNC_EXIT(KJFN_tmxBeginTransaction, refused);
    return refused;
  }
  TMThreadAnchor *ta = context->CoordinatorThread;
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  ReturnCode rc = ta == nullptr || anchor == nullptr || list == nullptr
                      ? kqiUnexpected(KJFN_tmxBeginTransaction, 1, xecC_E_NOT_INIT)
                      : 0;
  *startedCount = 0;
  // The request: external rmids only, and no unit of work of any kind under way on the thread.
  bool retry = false;
  for (int32_t i = 0; rc == 0 && i < count; ++i) {
    if (rmids[i] < 1 || rmids[i] > anchor->HighestRmid) {
      xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiBeginInitialise), 1, xecF_E_INVALID_PARAMETER_VALUE,
              xcsInserts(1, static_cast<uint32_t>(rmids[i])),
              xcsDumpList({{"Open RMs", rmids, static_cast<uint32_t>(count) * 4u}}), 0, 0);
      rc = krcE_UNEXPECTED_ERROR;
    } else {
      retry = retry || (list[rmids[i]].Flags & tmiRM_RETRY) != 0;
    }
  }
  if (rc == 0 && ta->CurrentTransaction != nullptr) rc = lrcE_UOW_IN_PROGRESS;
  for (uint32_t i = 0; rc == 0 && i < ta->SlotCount; ++i)
    if ((ta->Slots[i].StateFlags & tmiSLOT_REGISTERED) != 0) rc = lrcE_UOW_IN_PROGRESS;
  bool ownOpen = false;
  if (rc == 0) {
    rc = kqiExpect(KJFN_tmiBeginInitialise, 2, tmiOpenResourceMgr(context, 0, openOption), {lrcE_UOW_IN_PROGRESS});
    ownOpen = rc == 0;
  }
  // Outcomes left pending by a named resource manager are tried again first; whatever the retry
  // meets, the begin goes on.
  if (rc == 0 && retry) (void)tmiRetryCommits(context);
  TransactionBlock *b = nullptr;
  if (rc == 0 && (rc = tmiCreateTransaction(context, &b)) == 0) {
    ta->CurrentTransaction = b;
    rc = tmiDAPXAStart(context, &b->Tranid, 0, TMNOFLAGS);
    if (rc != 0) {
      (void)tmiDestroyTransaction(context, &b, 0);
      ta->CurrentTransaction = nullptr;
    }
  }
  // A begin that fails gives the store's branch back, so the connection's sync points go to
  // the store's own transactions again.
  if (rc != 0 && ownOpen) (void)tmiCloseResourceMgr(context, 0, 0);
  if (rc == 0) {
    b->State = tmiTRAN_ACTIVE;
    std::memcpy(xid, &b->Xid, sizeof *xid);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t rmid = rmids[i];
      if ((list[rmid].Flags & tmiRM_DYNAMIC) != 0) continue;
      if ((ta->Slots[rmid].StateFlags & tmiSLOT_OPEN) == 0 && tmiOpenResourceMgr(context, rmid, openOption) != 0) {
        rc = lrcW_PARTICIPANT_NOT_AVAILABLE;
        continue;
      }
      b->Participants[rmid].State = tmiPART_ACTIVE;
      startedRmids[(*startedCount)++] = rmid;
    }
    if (rc == 0 && anchor->ConfiguredCount == 0)
      rc = lrcW_NO_EXTERNAL_PARTICIPANTS;
    else if (rc == 0 && (count != anchor->ConfiguredCount || *startedCount != anchor->StaticCount))
      rc = lrcW_PARTICIPANT_NOT_AVAILABLE;
  }
  xtrFNC_EXIT(KJFN_tmxBeginTransaction, rc);
  return rc;
}

extern "C" ReturnCode tmxSyncPoint(DapContext *context, int32_t action) noexcept {
  xtrFNC_ENTRY(KJFN_tmxSyncPoint);
  if (const ReturnCode refused = tmiNestedRefusal(KJFN_tmxSyncPoint); refused != 0) {
    xtrFNC_EXIT(KJFN_tmxSyncPoint, refused);
    return refused;
  }
  TMThreadAnchor *ta = context->CoordinatorThread;
  TransactionBlock *b = ta != nullptr ? ta->CurrentTransaction : nullptr;
  ReturnCode rc = 0;
  if (b == nullptr) {
    rc = inconsistent(KJFN_tmxSyncPoint, 1, context);
  } else if (action != 4 && action != 5) {
    rc = inconsistent(KJFN_tmxSyncPoint, 2, context, static_cast<uint32_t>(action));
  } else {
    rc = tmiDAPXAEnd(context, &b->Tranid, 0, action == 4 ? TMSUCCESS : TMFAIL);
    const bool mustRollBack = rc == trcW_ROLLBACK_TRANSACTION;
    if (mustRollBack) rc = 0;
    if (rc != 0) {
      // The block stays current and the branch open: the caller may try again or back out.
      xtrFNC_EXIT(KJFN_tmxSyncPoint, rc);
      return rc;
    }
    if (action == 5 || mustRollBack) {
      rc = tmiRollbackTransaction(context, b);
      if (rc == 0 && action == 4) rc = lrcW_BACKED_OUT;
    } else {
      rc = tmiCommitTransaction(context, b);
    }
    if ((b->Flags & (tmiTRANF_OUTCOME_PENDING | tmiTRANF_UNEXPECTED)) != 0) {
      // Some participant has not had the outcome: the block waits on the in-doubt list.
      ReturnCode r = tmiLockIndoubtMutex();
      if (r == 0) {
        r = tmiAddToIndoubtList(b);
        r = kqiCombineCodes(r, tmiUnlockIndoubtMutex());
      }
      rc = kqiCombineCodes(rc, r);
    } else {
      rc = kqiCombineCodes(rc, tmiDestroyTransaction(context, &b, b->State == tmiTRAN_PREPARED ? 1 : 0));
    }
    ta->CurrentTransaction = nullptr;
    const ReturnCode closed = tmiCloseResourceMgr(context, 0, 0);
    if (!kqiIsCommonCode(closed)) xcsFFSTUnexpectedRC(KJFN_tmxSyncPoint, 3, closed);
  }
  if (rc == trcE_UNEXPECTED_RM_ERROR) rc = krcE_UNEXPECTED_ERROR;
  xtrFNC_EXIT(KJFN_tmxSyncPoint, rc);
  return rc;
}

extern "C" ReturnCode tmxAbandonTransaction(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmxAbandonTransaction);
  if (const ReturnCode refused = tmiNestedRefusal(KJFN_tmxAbandonTransaction); refused != 0) {
    xtrFNC_EXIT(KJFN_tmxAbandonTransaction, refused);
    return refused;
  }
  TMThreadAnchor *ta = context->CoordinatorThread;
  TransactionBlock *b = ta != nullptr ? ta->CurrentTransaction : nullptr;
  ReturnCode rc = 0;
  if (b == nullptr) {
    rc = inconsistent(KJFN_tmxAbandonTransaction, 1, context);
  } else {
    if (b->Participants[0].State == tmiPART_ACTIVE) {
      rc = tmiDAPXAEnd(context, &b->Tranid, 0, TMFAIL);
      if (rc == trcW_ROLLBACK_TRANSACTION) rc = 0;
      if (rc != 0 && !kqiIsCommonCode(rc)) rc = kqiUnexpected(KJFN_tmxAbandonTransaction, 2, rc);
      if (rc == 0) {
        const int32_t xa = tmiXARollback(context, 0, TMNOFLAGS);
        if (xa != XA_OK && !rollback_code(xa)) rc = unexpected_answer(KJFN_tmxAbandonTransaction, 3, context, 0, xa, "xa_rollback");
      }
    }
    // The external participants are not called: they failed, or the application did.
    b->Flags &= ~(tmiTRANF_OUTCOME_PENDING | tmiTRANF_UNEXPECTED);
    (void)tmiDestroyTransaction(context, &b, 0);
    ta->CurrentTransaction = nullptr;
    if ((ta->Slots[0].StateFlags & tmiSLOT_OPEN) != 0) {
      const ReturnCode closed = tmiCloseResourceMgr(context, 0, 0);
      if (!kqiIsCommonCode(closed)) xcsFFSTUnexpectedRC(KJFN_tmxAbandonTransaction, 4, closed);
    }
  }
  if (rc == trcE_UNEXPECTED_RM_ERROR) rc = krcE_UNEXPECTED_ERROR;
  xtrFNC_EXIT(KJFN_tmxAbandonTransaction, rc);
  return rc;
}

extern "C" ReturnCode tmxRemoveParticipants(DapContext *context, int32_t count, const int32_t *rmids) noexcept {
  xtrFNC_ENTRY(KJFN_tmxRemoveParticipants);
  if (const ReturnCode refused = tmiNestedRefusal(KJFN_tmxRemoveParticipants); refused != 0) {
    xtrFNC_EXIT(KJFN_tmxRemoveParticipants, refused);
    return refused;
  }
  TMThreadAnchor *ta = context->CoordinatorThread;
  TransactionBlock *b = ta != nullptr ? ta->CurrentTransaction : nullptr;
  const TMAnchorBlock *anchor = tmiAnchor();
  ReturnCode rc = 0;
  if (b == nullptr || anchor == nullptr) {
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmxRemoveParticipants), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            xcsDumpList({{"Remove RMs", rmids, count > 0 ? static_cast<uint32_t>(count) * 4u : 0u}}), 0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  } else {
    for (int32_t i = 0; i < count && rc == 0; ++i) {
      if (rmids[i] < 1 || rmids[i] > anchor->HighestRmid) {
        xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmxRemoveParticipants), 2, xecF_E_INVALID_PARAMETER_VALUE,
                xcsInserts(1, static_cast<uint32_t>(rmids[i])),
                xcsDumpList({{"Remove RMs", rmids, static_cast<uint32_t>(count) * 4u},
                             {"Transaction Block", b, anchor->TranBlockSize}}),
                0, 0);
        rc = krcE_UNEXPECTED_ERROR;
      } else {
        b->Participants[rmids[i]].State = tmiPART_IDLE;
      }
    }
    // A unit of work that cannot be trimmed cannot be completed either.
    if (rc != 0) (void)tmxAbandonTransaction(context);
  }
  xtrFNC_EXIT(KJFN_tmxRemoveParticipants, rc);
  return rc;
}
