/*
 * The store transaction manager's entry routines (catalogue_neighbours.h,
 * unit_of_work.h): the sync-point dispatcher atmSyncPoint, which turns a
 * unit-of-work action into the resource-manager verbs (xa_verbs.h); the
 * implicit local unit of work a connection gets at its first operation
 * under syncpoint; what the store asks before it logs work of a
 * transaction; the end of a connection's unit of work at disconnect; the
 * open and close of the resource manager; the start, stop and per-connection
 * set-up of the transaction manager.
 *
 * Records: atmpSessionData (state, rmid counter, association pool, the two
 * recovery records), the connection's atmpThreadData, the DapThreadAnchor's
 * lock flags (through the mutex routines).
 *
 * Locks: the commit mutex, then the table mutex, never the other way; the
 * dispatcher gives the table mutex back before prepare, commit and rollback,
 * whose verbs take it again briefly at their last step; for the
 * connection's own local unit it does not take it at all (own_local_unit).
 * A commit of that unit takes the commit mutex twice: once to write its
 * commit record, unforced, and once, after the log is forced to that record
 * with the mutex given back, for the store's commit (atmFinishOwedCommit):
 * the mutex is never held across a disk write, and nothing of the unit is
 * seen before its commit record is on disk. That second hold can be combined
 * (combined_commits.h, when the queue manager was started with it): the unit
 * queues its store work, and whoever holds the mutex for a commit, a first
 * hold included, carries every queued one before its release and posts each
 * its own result. So can the first: the connection ends its own unit's
 * association on its thread and queues the commit record, which whoever
 * holds the mutex writes with every other queued one in its hold
 * (atmCommitRecordCombined). The log-space handle of a unit
 * that ends in the dispatcher is given back only after both mutexes
 * (attDeferSpaceRelease): its release takes the logger's control lock.
 * A result of 0x40406110 under either mutex marks its RecFlags broken
 * before the release.
 *
 * Crash: the verbs record what they do in the recovery records; a process
 * that dies between the routines here leaves nothing of its own beyond the
 * connection area and, between the two holds of a commit, a committing entry
 * that owes its force: the clean-up after the dead process ends both
 * (dead_connections.cpp), or the restart does, from the log.
 */
#include "lqm/transactions/unit_of_work.h"

#include <climits>
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/sync_point.h"
#include "lqm/transactions/combined_commits.h"
#include "lqm/transactions/transaction_listing.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/xa_verbs.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kClassMask = 0xFF000000u;
constexpr uint32_t kResetOpenWord = 0x3FFFFFFFu;
constexpr uint32_t kAssociationCell = 248u;
constexpr uint32_t kAssociationCellsPerExtent = 20u;
constexpr uint32_t kAssociationLinkOffset = 4u;

uint32_t class_of(ReturnCode rc) { return rc & kClassMask; }

ReturnCode report(FunctionId fid, uint32_t probe, ReturnCode rc, DumpTripletList *dumps = nullptr) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), probe, rc, xcsInserts(rc), dumps, 0, 0);
  return rc;
}

DumpTripletList *dump_blocks(const atmpSessionData *s, const atmpThreadData *t) {
  return xcsDumpList({{"SessionData", s, s != nullptr ? uint32_t{sizeof *s} : 0u},
                      {"ThreadData", t, t != nullptr ? uint32_t{sizeof *t} : 0u}});
}

bool started(const atmpSessionData *s) { return s != nullptr && s->Started == 1; }
bool initialised(const atmpThreadData *t) { return t != nullptr && (t->State & 1u) != 0; }
bool is_open(const atmpThreadData *t) { return (t->OpenWord & atxOPEN_BIT) != 0; }
bool has_current(const atmpThreadData *t) { return (t->Flags & atxTHREAD_CURRENT) != 0; }

// The pair the verbs take, for a started manager and an initialised connection area.
ReturnCode ready(FunctionId fid, DapContext *context, attTableContext *c) {
  const atmpSessionData *s = atmSessionData();
  atmpThreadData *t = atmThreadData(context);
  c->Dap = context;
  c->Thread = t;
  if (!started(s) || !initialised(t)) return report(fid, 99, arcE_NOT_STARTED, dump_blocks(s, t));
  return 0;
}

// The connection's own local identifier: the number the session gives next, never in the table yet.
void build_local_id(atmpThreadData *t) {
  atmBuildLocalXTranid(atmSessionData()->NextTranNum, &t->LocalXTranid);
}

// The codes the lookups pass; any other is reported and becomes 0x20800893.
ReturnCode lookup_passed(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (aocAlwaysPassed(rc) || rc == arcE_XAER_NOTA) return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

bool ends_action(ReturnCode rc) { return rc != 0 && rc != arcI_XA_RBTIMEOUT; }

/*
 * The connection's current unit when it is its own local one, the entry the
 * dispatcher would look up by the connection's local name. Such an entry
 * leaves the table only by this connection's own commit or rollback, under
 * the commit mutex the caller holds, so prepare, commit and rollback find it
 * without the table mutex: under load that mutex is handed on in arrival
 * order, and a commit that took it for the lookup queued behind every
 * unit's start and harden while all other commits queued behind it. A table
 * marked broken goes the locked way, which refuses it as before; the repair
 * of a table whose holder died is left to the next taker of the table mutex
 * (at the latest this commit's own last step), as the entry is not one the
 * dead holder worked on.
 */
bool own_local_unit(const atmpThreadData *t, HSHMEMB *h) {
  if (!has_current(t) || (__atomic_load_n(&atmSessionData()->RecFlags, __ATOMIC_ACQUIRE) & attREC_BROKEN) != 0)
    return false;
  const TCB *tcb = attTCBAddress(t->CurrentTransaction);
  if (tcb == nullptr || atmSameTransaction(&tcb->Tranid, &t->LocalXTranid) == 0) return false;
  *h = t->CurrentTransaction;
  return true;
}

// The two mutexes of a dispatcher call, given back in the order opposite to their taking.
struct Held {
  DapContext *context;
  bool commit = false, table = false;
  void ReleaseTable(ReturnCode work) {
    if (table) atmUnlockTTMutex(context, work);
    table = false;
  }
  // rc is the caller's answer; work, when given, what else the hold did (a stop in it marks the mutex broken).
  ReturnCode Release(ReturnCode rc, ReturnCode work = 0) {
    ReleaseTable(rc);
    if (commit) {
      const ReturnCode r = atmUnlockCommitMutex(context, aocCombineCodes(rc, work));
      if (r != 0) report(KJFN_atmSyncPoint, 20, r);
    }
    commit = false;
    return rc;
  }
};

ReturnCode prepare_action(attTableContext *c, HSHMEMB h, TCB *tcb, bool named, int32_t rmid, int32_t flags) {
  const uint32_t options = c->Dap->Options;
  bool ended = false;
  ReturnCode rc = 0;
  if ((options & atmCONTEXT_LOCAL_UOW) != 0 && named && atxIsCurrent(c->Thread, h)) {
    rc = atxEnd(c, h, rmid, flags);
    if (ends_action(rc)) return rc;
    ended = true;
  }
  const ReturnCode work = aqmQueryActive(c->Dap, h);
  if (work == 0) {
    if (!ended && (options & atmCONTEXT_LOCAL_UOW) != 0 && atxIsCurrent(c->Thread, h)) {
      rc = atxEnd(c, h, rmid, flags);
      if (ends_action(rc)) return rc;
    }
    rc = atxCommit(c, h, rmid, atxTMONEPHASE);
    return rc == 0 ? arcW_XA_RDONLY : rc;
  }
  if ((tcb->TranState & attF_ROLLBACK_ONLY) != 0) return atxRollback(c, h, rmid, 0, 1);
  rc = atxPrepare(c, h, rmid, flags);
  if ((tcb->TranState & attF_ROLLBACK_ONLY) != 0 && !xcsIsStopCode(rc)) rc = atxRollback(c, h, rmid, 0, 1);
  return rc;
}

ReturnCode commit_action(attTableContext *c, HSHMEMB h, TCB *tcb, int32_t rmid, int32_t flags) {
  const uint32_t options = c->Dap->Options;
  ReturnCode rc = 0;
  if ((options & atmCONTEXT_LOCAL_UOW) != 0 && atxIsCurrent(c->Thread, h)) {
    rc = atxEnd(c, h, rmid, flags);
    if (ends_action(rc)) return rc;
  }
  if ((options & atmCONTEXT_ONE_PHASE) != 0 && (tcb->TranState & attSTATE_MASK) != attSTATE_PREPARED)
    flags |= atxTMONEPHASE;
  if ((tcb->TranState & attF_ROLLBACK_ONLY) != 0) {
    if ((flags & atxTMONEPHASE) != 0) return atxRollback(c, h, rmid, 0, 1);
    // A prepared transaction that can only be rolled back: its outcome is in doubt everywhere.
    return report(KJFN_atmSyncPoint, 10, xecSTOP_ALL, xcsDumpList({{"TCB", tcb, sizeof *tcb}}));
  }
  return atxCommit(c, h, rmid, flags);
}

ReturnCode rollback_action(attTableContext *c, HSHMEMB h, int32_t rmid, int32_t flags) {
  ReturnCode rc = 0;
  if ((c->Dap->Options & atmCONTEXT_LOCAL_UOW) != 0 && atxIsCurrent(c->Thread, h)) {
    rc = atxEnd(c, h, rmid, flags);
    if (ends_action(rc)) return rc;
  }
  rc = atxRollback(c, h, rmid, flags, 1);
  return rc == arcI_XA_RBTIMEOUT ? 0u : rc;
}

}  // namespace

namespace {
// The commit this thread left owing its force (atmCONTEXT_COMMIT_FORCE_LEFT), until action 6 ends it.
struct LeftCommit {
  bool Owed;
  LSN Lsn;
  HSHMEMB Transaction;
};
thread_local LeftCommit left_commit{};
}  // namespace

namespace {

// A commit whose record is written, unforced: forced and finished now, or left for action 6.
ReturnCode finish_after_record(DapContext *context, ReturnCode rc, HSHMEMB parked, LSN owed) {
  KJM_CRASH_POINT("atx-commit-force-owed");
  if (rc == 0 && (context->Options & atmCONTEXT_COMMIT_FORCE_LEFT) != 0 && !left_commit.Owed)
    left_commit = LeftCommit{true, owed, parked};
  else
    rc = aocCombineCodes(rc, atmFinishOwedCommit(context, parked, &owed));
  return rc;
}

/*
 * The commit of the connection's own local unit whose record another
 * holder of the commit mutex may write (combined_commits.h): one that the
 * dispatcher's first hold would end, commit one phase and leave owing its
 * force, decided from the connection's own area and unit, which only this
 * thread changes.
 */
bool record_combinable(const DapContext *context, const atmpThreadData *t, int32_t rmid, HSHMEMB *h) {
  const uint32_t needed = atmCONTEXT_LOCAL_UOW | atmCONTEXT_ONE_PHASE;
  if ((context->Options & needed) != needed || (context->Options & atxCONTEXT_DECISION_LOGGED) != 0) return false;
  if (!is_open(t) || (rmid != INT_MAX && rmid != t->Rmid) || !own_local_unit(t, h) || atxIsCurrent(t, *h) == 0)
    return false;
  const TCB *tcb = attTCBAddress(*h);
  return tcb != nullptr && (tcb->TranState & attSTATE_MASK) == attSTATE_ACTIVE &&
         (tcb->TranState & attF_LOGGED) != 0 &&
         (tcb->TranState & (attF_ROLLBACK_ONLY | attF_PREPARE_UNFORCED | attF_COMMIT_FORCE_OWED)) == 0;
}

}  // namespace

extern "C" ReturnCode atmSyncPoint(DapContext *context, XTranid *id, int32_t rmid, int32_t flags,
                                   int32_t action) noexcept {
  xtrFNC_ENTRY(KJFN_atmSyncPoint);
  if (action == atmACTION_FINISH_COMMIT) {
    ReturnCode done = 0;
    if (left_commit.Owed) {
      const LeftCommit owed = left_commit;
      left_commit = LeftCommit{};
      done = atmFinishOwedCommit(context, owed.Transaction, &owed.Lsn);
    }
    xtrFNC_EXIT(KJFN_atmSyncPoint, done);
    return done;
  }
  attTableContext c{};
  ReturnCode rc = ready(KJFN_atmSyncPoint, context, &c);
  atmpThreadData *t = c.Thread;
  Held held{context};
  HSHMEMB h = NULL_HSHMEMB;
  bool ownUnit = false, carrier = false;
  if (rc == 0 && id != nullptr && !is_open(t)) rc = report(KJFN_atmSyncPoint, 1, arcE_XAER_PROTO, dump_blocks(atmSessionData(), t));
  if (rc == 0 && action == 4 && id == nullptr && record_combinable(context, t, rmid, &h)) {
    uint32_t queued = 0, written = 0;
    const ReturnCode done = atmCommitRecordCombined(context, h, flags, &queued, &written);
    if (queued != 0) {
      rc = done;
      if (rc == 0 && written != 0) {
        const LSN owedLsn = attTCBAddress(h)->LastLSN;
        rc = finish_after_record(context, rc, h, owedLsn);
      }
      xtrFNC_EXIT(KJFN_atmSyncPoint, rc);
      return rc;
    }
    h = NULL_HSHMEMB;
  }
  if (rc == 0) {
    if ((rc = atmLockCommitMutex(context)) != 0) {
      rc = report(KJFN_atmSyncPoint, 2, xecSTOP_ALL);
    } else {
      held.commit = true;
      carrier = action == 4;
      if (carrier) atmMarkCarrier(1);
      ownUnit = id == nullptr && action >= 3 && action <= 5 && own_local_unit(t, &h);
      if (!ownUnit) {
        if ((rc = atmLockTTMutex(context)) != 0)
          rc = report(KJFN_atmSyncPoint, 3, xecSTOP_ALL);
        else
          held.table = true;
      }
    }
  }
  XTranid name{};
  bool madeUp = false;
  if (rc == 0) {
    if (id != nullptr) {
      name = *id;
    } else if (has_current(t)) {
      name = t->LocalXTranid;
    } else if (action == 4 && (context->Options & atmCONTEXT_ONE_PHASE) != 0) {
      rc = arcE_XAER_NOTA;
    } else {
      build_local_id(t);
      name = t->LocalXTranid;
      madeUp = true;
    }
  }
  if (rmid == INT_MAX) rmid = t != nullptr ? t->Rmid : rmid;
  TCB *tcb = nullptr;
  if (rc == 0 && action != 1) {
    if (!ownUnit) rc = lookup_passed(KJFN_atmSyncPoint, 4, attLookupTransaction(&c, &name, &h));
    if (rc == 0 && madeUp) rc = report(KJFN_atmSyncPoint, 5, arcE_XAER_NOTA, dump_blocks(atmSessionData(), t));
    if (rc == 0) tcb = attTCBAddress(h);
  }
  // A commit's record is forced only once the mutexes are given back (group commit), and its
  // store work done after that (atxDeferCommitForce): for the connection's own local unit, and
  // for a branch whose decision the coordinator logged.
  atxDeferCommitForce(id == nullptr || (context->Options & atxCONTEXT_DECISION_LOGGED) != 0 ? 1u : 0u);
  attDeferSpaceRelease(1);
  if (rc == 0) {
    switch (action) {
      case 1:
        rc = atxStart(&c, name, rmid, flags);
        break;
      case 2:
        rc = atxEnd(&c, h, rmid, flags);
        if (rc == arcI_XA_RBTIMEOUT && (tcb->TranState & attF_MARKED_FOR_ROLLBACK) != 0) {
          held.ReleaseTable(0);
          rc = atxRollback(&c, h, rmid, 0, 1);
        }
        break;
      case 3:
        held.ReleaseTable(0);
        rc = prepare_action(&c, h, tcb, id != nullptr, rmid, flags);
        break;
      case 4:
        held.ReleaseTable(0);
        rc = commit_action(&c, h, tcb, rmid, flags);
        break;
      case 5:
        held.ReleaseTable(0);
        rc = rollback_action(&c, h, rmid, flags);
        break;
      default:
        rc = report(KJFN_atmSyncPoint, 6, arcE_BAD_PARAMETER, xcsDumpList({{"action", &action, 4}}));
        break;
    }
  }
  atxDeferCommitForce(0);
  // The holder of the mutex carries the store work of the commits whose records are on disk. Their
  // failures are theirs and the mutex's, never this commit's answer.
  ReturnCode carried = 0;
  if (carrier) {
    if (rc == 0) carried = atmCarryCombinedCommits(context);
    atmMarkCarrier(0);
  }
  attDeferSpaceRelease(0);
  rc = held.Release(rc, carried);
  if (carrier) atmPostCarriedCommits();
  attReleaseDeferredSpace(context);
  LSN owed{};
  HSHMEMB parked = NULL_HSHMEMB;
  if (atxTakeDeferredForce(&owed, &parked) != 0) rc = finish_after_record(context, rc, parked, owed);
  xtrFNC_EXIT(KJFN_atmSyncPoint, rc);
  return rc;
}

/*
 * The rest of a commit that left the commit mutex owing its force: the log
 * forced to its commit record (with whatever other commits wait on the same
 * disk write), then its store work under the mutex again. The answer waits
 * for both; a log that cannot be forced stops the queue manager, and the
 * restart finds the unit's outcome in the log. A clean-up after a dead
 * process ends a unit that its process left so the same way (lsn its
 * LastLSN, which is the commit record's).
 *
 * Once the force returned the unit is committed: a restart finds its record,
 * and so does the repair of the next taker of the mutex. A failure of its
 * store work after that (reported where it happened, the mutex marked broken
 * when it stops the queue manager, the step kept for the repair otherwise)
 * is the queue manager's, not the unit's, and the answer stays success:
 * told a failure, the application would do the unit's work a second time.
 */
extern "C" ReturnCode atmFinishOwedCommit(DapContext *context, HSHMEMB h, const LSN *lsn) noexcept {
  const ReturnCode rc = almForceLog(context, lsn);
  if (rc != 0) return rc;
  KJM_CRASH_POINT("atx-commit-forced");
  // Carried with the other commits waiting for the mutex, by whoever holds it (combined_commits.h).
  uint32_t queued = 0;
  ReturnCode work = atmCommitCombined(context, h, &queued);
  if (queued == 0) {
    attTableContext c{context, atmThreadData(context)};
    attDeferSpaceRelease(1);
    if ((work = atmLockCommitMutex(context)) != 0) {
      report(KJFN_atmSyncPoint, 21, xecSTOP_ALL);
    } else {
      work = atxFinishCommit(&c, h);
      if (const ReturnCode r = atmUnlockCommitMutex(context, work); r != 0) report(KJFN_atmSyncPoint, 22, r);
    }
    attDeferSpaceRelease(0);
    attReleaseDeferredSpace(context);
  }
  // A stop was reported where it happened; any other failure is seen nowhere else.
  if (work != 0 && !xcsIsStopCode(work)) report(KJFN_atmSyncPoint, 23, work);
  return 0;
}

extern "C" ReturnCode atmSyncPointCheck(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmSyncPointCheck);
  attTableContext c{};
  ReturnCode rc = ready(KJFN_atmSyncPointCheck, context, &c);
  atmpThreadData *t = c.Thread;
  if (rc == 0 && ((t->State ^ t->OpenWord) & atxOPEN_BIT) != 0)
    rc = report(KJFN_atmSyncPointCheck, 1, xecSTOP, dump_blocks(atmSessionData(), t));
  if (rc == 0 && !is_open(t)) {
    if ((context->Options & atmCONTEXT_IMPLICIT_OPEN) != 0) {
      rc = atxOpen(&c, "", t->Rmid, 0);
      if (rc != 0 && rc != xecSTOP_ALL && class_of(rc) <= 0x20000000u) rc = arcE_SYNCPOINT_NOT_AVAILABLE;
    } else {
      rc = arcE_SYNCPOINT_NOT_AVAILABLE;
    }
  }
  if (rc == 0 && !has_current(t)) {
    if ((context->Options & atmCONTEXT_LOCAL_UOW) == 0) {
      rc = arcE_SYNCPOINT_NOT_AVAILABLE;
    } else if ((rc = atmLockTTMutex(context)) != 0) {
      rc = report(KJFN_atmSyncPointCheck, 2, xecSTOP_ALL);
    } else {
      build_local_id(t);
      rc = atxStart(&c, t->LocalXTranid, t->Rmid, 0);
      if (const ReturnCode r = atmUnlockTTMutex(context, rc); r != 0) report(KJFN_atmSyncPointCheck, 3, r);
      if (class_of(rc) > 0x10000000u) {
        report(KJFN_atmSyncPointCheck, 4, rc);
        if (rc != xecSTOP_ALL && class_of(rc) <= 0x20000000u) rc = arcE_SYNCPOINT_NOT_AVAILABLE;
      } else if (class_of(rc) == 0x10000000u) {
        report(KJFN_atmSyncPointCheck, 5, rc);
        rc = 0;
      } else {
        rc = 0;
      }
    }
  }
  xtrFNC_EXIT(KJFN_atmSyncPointCheck, rc);
  return rc;
}

extern "C" ReturnCode atmGetTranDetails(DapContext *context, HSHMEMB *tcbOut) noexcept {
  xtrFNC_ENTRY(KJFN_atmGetTranDetails);
  ReturnCode rc = 0;
  const atmpThreadData *t = atmThreadData(context);
  if (t == nullptr || !is_open(t) || !has_current(t)) {
    rc = report(KJFN_atmGetTranDetails, 1, arcE_SYNCPOINT_NOT_AVAILABLE, dump_blocks(atmSessionData(), t));
  } else {
    *tcbOut = t->CurrentTransaction;
    const TCB *tcb = attTCBAddress(t->CurrentTransaction);
    if (tcb == nullptr || (tcb->TranState & attSTATE_MASK) == attSTATE_PREPARED)
      rc = arcE_SYNCPOINT_NOT_AVAILABLE;
    else if ((tcb->TranState & attF_LOGGED) == 0)
      rc = arcW_SOFT_TRANSACTION;
  }
  xtrFNC_EXIT(KJFN_atmGetTranDetails, rc);
  return rc;
}

namespace {

/*
 * The log-space handle of a transaction about to write its start record,
 * taken before the table mutex: every unit's harden holds that mutex, often
 * under its queue's mutex, and the handle comes from the log manager's pool
 * under a lock of its own. Only the transaction's connection touches the
 * field until the start record is written; a handle that cannot be had now
 * is left to the start under the mutex, which records the failure as ever.
 * A process that dies holding the handle leaves it on the entry, whose
 * deallocation gives it back.
 */
void space_handle_first(DapContext *context, HSHMEMB h) {
  TCB *tcb = attTCBAddress(h);
  if (tcb != nullptr && xstIsNullHQC(tcb->SpaceHandle) && almAllocateSpaceHdl(context, &tcb->SpaceHandle) != 0)
    tcb->SpaceHandle = NULL_HQC;
}

}  // namespace

extern "C" ReturnCode atmHardenTransaction(DapContext *context, HSHMEMB h, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_atmHardenTransaction);
  ReturnCode rc = 0;
  attTableContext c{context, atmThreadData(context)};
  const TCB *tcb = attTCBAddress(h);
  if (c.Thread == nullptr || !is_open(c.Thread) || !atxIsCurrent(c.Thread, h) || tcb == nullptr) {
    rc = report(KJFN_atmHardenTransaction, 1, arcE_SYNCPOINT_NOT_AVAILABLE, dump_blocks(atmSessionData(), c.Thread));
  } else if ((tcb->TranState & attF_LOGGED) != 0) {
    rc = 0;
  } else if ((tcb->TranState & attF_ROLLBACK_ONLY) != 0) {
    rc = lrcE_BACKED_OUT;
  } else if (space_handle_first(context, h), (rc = atmLockTTMutex(context)) == 0) {
    rc = atxHardenStart(&c, h);
    if (rc == 0) *lsn = tcb->FirstLSN;
    if (const ReturnCode r = atmUnlockTTMutex(context, rc); r != 0) report(KJFN_atmHardenTransaction, 2, r);
  }
  xtrFNC_EXIT(KJFN_atmHardenTransaction, rc);
  return rc;
}

/*
 * The start record of the connection's unit of work, written before the
 * caller takes a queue's mutex: a harden under that mutex (and the table
 * mutex) holds every other connection of the queue for the length of a log
 * insert. Anything but a unit that is current, open, unprepared and not yet
 * logged is left as it is for the store's own harden under the mutex, which
 * decides and reports as ever; so are the failures of this one, except a
 * stop. A unit hardened here whose operation then fails ends as any logged
 * unit without work.
 */
extern "C" ReturnCode atmHardenCurrent(DapContext *context) noexcept {
  const atmpThreadData *t = atmThreadData(context);
  if (!started(atmSessionData()) || !initialised(t) || !is_open(t) || !has_current(t)) return 0;
  const TCB *tcb = attTCBAddress(t->CurrentTransaction);
  if (tcb == nullptr || (tcb->TranState & (attF_LOGGED | attF_ROLLBACK_ONLY)) != 0 ||
      (tcb->TranState & attSTATE_MASK) == attSTATE_PREPARED)
    return 0;
  LSN lsn{};
  const ReturnCode rc = atmHardenTransaction(context, t->CurrentTransaction, &lsn);
  return xcsIsStopCode(rc) ? rc : 0u;
}

extern "C" ReturnCode atmMarkForRollback(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmMarkForRollback);
  attTableContext c{};
  ReturnCode rc = ready(KJFN_atmMarkForRollback, context, &c);
  bool locked = false;
  if (rc == 0 && !is_open(c.Thread)) rc = report(KJFN_atmMarkForRollback, 1, arcE_XAER_PROTO);
  if (rc == 0) {
    rc = atmLockTTMutex(context);
    if (rc != 0)
      rc = xecSTOP_ALL;
    else
      locked = true;
  }
  if (rc == 0 && !has_current(c.Thread)) rc = report(KJFN_atmMarkForRollback, 2, arcE_XAER_PROTO);
  HSHMEMB h = NULL_HSHMEMB;
  if (rc == 0) {
    rc = attLookupTransaction(&c, &c.Thread->LocalXTranid, &h);
    if (!aocAlwaysPassed(rc)) {
      xcsFFSTUnexpectedRC(KJFN_atmMarkForRollback, 3, rc);
      rc = lrcE_UNEXPECTED_ERROR;
    }
  }
  // Marked and rollback only, the flag the commit and the store test: the commit backs the
  // unit out (lrcW_BACKED_OUT) and its further work fails with lrcE_BACKED_OUT.
  if (rc == 0) __atomic_fetch_or(&attTCBAddress(h)->TranState, attF_MARKED_FOR_ROLLBACK | attF_ROLLBACK_ONLY, __ATOMIC_ACQ_REL);
  if (locked) atmUnlockTTMutex(context, rc);
  xtrFNC_EXIT(KJFN_atmMarkForRollback, rc);
  return rc;
}

extern "C" ReturnCode atmQuerySyncFree(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmQuerySyncFree);
  const atmpThreadData *t = atmThreadData(context);
  ReturnCode rc = arcE_SYNCPOINT_NOT_AVAILABLE;
  if (started(atmSessionData()) && initialised(t) && is_open(t)) {
    if (has_current(t))
      rc = arcE_UOW_NOT_AVAILABLE;
    else if ((context->Options & atmCONTEXT_LOCAL_UOW) != 0)
      rc = 0;
  }
  xtrFNC_EXIT(KJFN_atmQuerySyncFree, rc);
  return rc;
}

extern "C" ReturnCode atmQueryActive(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmQueryActive);
  ReturnCode rc = 0;
  attTableContext c{context, atmThreadData(context)};
  if (started(atmSessionData()) && initialised(c.Thread) && has_current(c.Thread)) {
    const HSHMEMB h = c.Thread->CurrentTransaction;
    const int32_t rmid = c.Thread->Rmid;
    const TCB *tcb = attTCBAddress(h);
    if (tcb != nullptr && (tcb->TranState & attSTATE_MASK) == attSTATE_PREPARED) {
      // Only its resolver (a channel's next session, an operator) knows whether its partner
      // committed: a connection that ends holding a prepared unit leaves it in doubt, as a
      // restart does, and a back-out here would send a committed batch again.
      if ((rc = atmLockCommitMutex(context)) != 0) {
        rc = xecSTOP_ALL;
      } else {
        rc = atxEnd(&c, h, rmid, atxTMSUCCESS);
        ReturnCode r = atmUnlockCommitMutex(context, rc);
        if (r != 0) {
          report(KJFN_atmQueryActive, 2, r);
          if (rc != xecSTOP_ALL && (r == xecSTOP_ALL || class_of(r) > class_of(rc))) rc = r;
        }
      }
    } else if ((rc = aqmQueryActive(context, h)) == 0) {
      if ((rc = atmLockCommitMutex(context)) != 0) {
        rc = xecSTOP_ALL;
      } else {
        rc = atxEnd(&c, h, rmid, atxTMSUCCESS);
        if (rc == arcI_XA_RBTIMEOUT) {
          rc = atxRollback(&c, h, rmid, 0, 1);
          if (rc == arcI_XA_RBTIMEOUT) rc = 0;
        } else if (rc == 0) {
          rc = atxCommit(&c, h, rmid, atxTMONEPHASE);
        }
        ReturnCode r = atmUnlockCommitMutex(context, rc);
        if (r != 0) {
          report(KJFN_atmQueryActive, 1, r);
          if (rc != xecSTOP_ALL && (r == xecSTOP_ALL || class_of(r) > class_of(rc))) rc = r;
        }
      }
    }
  }
  xtrFNC_EXIT(KJFN_atmQueryActive, rc);
  return rc;
}

extern "C" ReturnCode atmOpenRMI(DapContext *context, const char *info, int32_t rmid, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_atmOpenRMI);
  attTableContext c{};
  ReturnCode rc = ready(KJFN_atmOpenRMI, context, &c);
  if (rc == 0 && (context->Options & atmCONTEXT_COORDINATOR_OPEN) != 0 && is_open(c.Thread)) {
    if (atxAssociationCheckActive(&c) != 0)
      rc = lrcE_UOW_IN_PROGRESS;
    else
      rc = atxClose(&c, "", c.Thread->Rmid, 0);
  }
  if (rc == 0) rc = atxOpen(&c, info, rmid, flags);
  xtrFNC_EXIT(KJFN_atmOpenRMI, rc);
  return rc;
}

extern "C" ReturnCode atmCloseRMI(DapContext *context, const char *info, int32_t rmid, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_atmCloseRMI);
  attTableContext c{};
  ReturnCode rc = ready(KJFN_atmCloseRMI, context, &c);
  if (rc == 0) rc = atxClose(&c, info, rmid, flags);
  xtrFNC_EXIT(KJFN_atmCloseRMI, rc);
  return rc;
}

// The resolve command: a prepared local transaction, named by its first TranNum, committed
// or rolled back by the operator.
extern "C" ReturnCode atmResolveTransaction(DapContext *context, const void *record, int32_t action) noexcept {
  xtrFNC_ENTRY(KJFN_atmResolveTransaction);
  attTableContext c{};
  ReturnCode rc = ready(KJFN_atmResolveTransaction, context, &c);
  const auto *bytes = static_cast<const uint8_t *>(record);
  uint32_t mask = 0;
  if (rc == 0 && bytes != nullptr) std::memcpy(&mask, bytes + 4, sizeof mask);
  if (rc == 0 && (bytes == nullptr || std::memcmp(bytes, atmLIST_RECORD_EYE, 4) != 0 || (mask & atmLIST_TRANNUM) == 0))
    rc = arcE_BAD_PARAMETER;
  TranNum number{};
  if (rc == 0) std::memcpy(&number, bytes + ((mask & atmLIST_NO_LENGTHS) != 0 ? 8 : 12), sizeof number);
  atmpThreadData *t = c.Thread;
  bool opened = false;
  if (rc == 0 && !is_open(t)) opened = (rc = atxOpen(&c, "", t->Rmid, 0)) == 0;
  Held held{context};
  if (rc == 0) {
    if (atmLockCommitMutex(context) != 0) {
      rc = xecSTOP_ALL;
    } else {
      held.commit = true;
      if (atmLockTTMutex(context) != 0)
        rc = xecSTOP_ALL;
      else
        held.table = true;
    }
  }
  HSHMEMB h = NULL_HSHMEMB;
  if (rc == 0) {
    rc = lookup_passed(KJFN_atmResolveTransaction, 1, attLookupTranNum(&c, number, &h));
    if (rc == arcE_XAER_NOTA) rc = lrcE_S_TRAN_NOT_KNOWN;
    const TCB *tcb = rc == 0 ? attTCBAddress(h) : nullptr;
    if (rc == 0 && (tcb == nullptr || (tcb->TranState & attSTATE_MASK) != attSTATE_PREPARED))
      rc = lrcE_S_TRAN_BAD_STATE;
  }
  if (rc == 0) {
    held.ReleaseTable(0);
    if (action == atmACTION_COMMIT) {
      rc = atxCommit(&c, h, t->Rmid, 0);
    } else if (action == atmACTION_ROLLBACK) {
      rc = atxRollback(&c, h, t->Rmid, 0, 1);
      if (rc == arcI_XA_RBTIMEOUT) rc = 0;
    } else {
      rc = report(KJFN_atmResolveTransaction, 2, arcE_BAD_PARAMETER, xcsDumpList({{"action", &action, 4}}));
    }
  }
  rc = held.Release(rc);
  if (opened) {
    if (const ReturnCode r = atxClose(&c, "", t->Rmid, 0); r != 0) report(KJFN_atmResolveTransaction, 3, r);
  }
  xtrFNC_EXIT(KJFN_atmResolveTransaction, rc);
  return rc;
}

extern "C" ReturnCode atmRollbackAssociations(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmRollbackAssociations);
  ReturnCode rc = 0;
  attTableContext c{context, atmThreadData(context)};
  if (started(atmSessionData()) && initialised(c.Thread) && !xstIsNullHQC(c.Thread->AssociationAnchor))
    rc = atxAssociationRemoveAll(&c, c.Thread->Rmid);
  xtrFNC_EXIT(KJFN_atmRollbackAssociations, rc);
  return rc;
}

// ---- the transaction manager's life ----

extern "C" ReturnCode atmStartup(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmStartup);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  DapSessionData *dap = aocSessionData();
  if (labpSessionAnchor != nullptr) atmSettleSoftLogTuning(&labpSessionAnchor->Tuning);
  if (s == nullptr || dap == nullptr) {
    rc = report(KJFN_atmStartup, 1, arcE_NOT_STARTED);
  } else if (s->Started == 1) {
    rc = report(KJFN_atmStartup, 2, arcE_ALREADY_STARTED, dump_blocks(s, nullptr));
  } else {
    // The rmid counter goes on across starts: an rmid is never given to two connections.
    const int32_t rmidCounter = s->RmidCounter;
    std::memset(s, 0, sizeof *s);
    attResetSessionData(s);
    s->RmidCounter = rmidCounter;
    s->Commit.Transaction = NULL_HSHMEMB;
    s->AssociationPool = NULL_HQCB;
    atmBuildNullXTranid(reinterpret_cast<XTranid *>(dap->NullXTranid));
    attTableContext c{context, atmThreadData(context)};
    rc = attCreateTranTable(&c);
    if (rc == 0 && (rc = atmCreateCombinedCommits(context)) != 0) attDeleteTranTable(&c);
    if (rc == 0) {
      HQCB pool = NULL_HQCB;
      const ReturnCode r = xcsAllocateQuickCellBlock(dap->TransactionSet, kAssociationCell, kAssociationCellsPerExtent, &pool);
      if (r != 0) {
        attDeleteTranTable(&c);
        atmDeleteCombinedCommits();
        rc = aocStorageResult(KJFN_atmStartup, 3, r);
      } else {
        s->AssociationPool = pool;
        s->Started = 1;
        dap->State |= aocSTATE_TRANSACTIONS_UP;
      }
    }
  }
  xtrFNC_EXIT(KJFN_atmStartup, rc);
  return rc;
}

namespace {

// The first entry of the table's ordered list that still has an association, or null.
TCB *first_associated() {
  const atmpSessionData *s = atmSessionData();
  void *address = nullptr;
  HSHMEMB block = s->TableBlock;
  if (block.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&block, &address) != 0) return nullptr;
  const TranTableSlot &slot = static_cast<TranTable *>(address)->Slots[attORDER_SLOT];
  void *cell = nullptr;
  if (xcsHQCtoPTRFn(slot.Anchor, &cell) != 0 || cell == nullptr) return nullptr;
  HQC at = lcsLinksOf(cell, slot.LinkOffset)->Next;
  for (uint32_t n = 0; n < 1000000u && !xstEqualHQC(at, slot.Anchor); ++n) {
    if (xcsHQCtoPTRFn(at, &cell) != 0 || cell == nullptr) return nullptr;
    TCB *tcb = attTCBAddress(static_cast<TranTableCell *>(cell)->Transaction);
    if (tcb != nullptr && (tcb->TranState & attF_ASSOCIATED) != 0) return tcb;
    at = lcsLinksOf(cell, slot.LinkOffset)->Next;
  }
  return nullptr;
}

}  // namespace

extern "C" ReturnCode atmShutdown(DapContext *context, uint32_t forced) noexcept {
  xtrFNC_ENTRY(KJFN_atmShutdown);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  if (!started(s)) {
    rc = report(KJFN_atmShutdown, 1, arcE_NOT_STARTED);
  } else {
    if (forced == 0) {
      if (atmInitialise(context) != 0 || atmLockTTMutex(context) != 0) {
        rc = report(KJFN_atmShutdown, 2, xecSTOP_ALL);
      } else {
        if (const TCB *tcb = first_associated())
          rc = report(KJFN_atmShutdown, 3, arcE_STILL_ACTIVE, xcsDumpList({{"TCB", tcb, sizeof *tcb}}));
        atmUnlockTTMutex(context, rc);
      }
    }
    if (rc == 0 || forced != 0) {
      const ReturnCode term = rc == 0 ? atmTerminate(context) : 0u;
      if (forced != 0 || term == 0) {
        attTableContext c{context, atmThreadData(context)};
        s->Started = 0;
        if (DapSessionData *dap = aocSessionData()) {
          dap->State &= ~aocSTATE_TRANSACTIONS_UP;
          if (s->AssociationPool.Set.Valid != 0) xcsFreeQuickCellBlock(dap->TransactionSet, s->AssociationPool);
        }
        s->AssociationPool = NULL_HQCB;
        if (s->TableBlock.Set.Valid != 0) attDeleteTranTable(&c);
        atmDeleteCombinedCommits();
      }
      if (rc == 0) rc = term;
    }
  }
  xtrFNC_EXIT(KJFN_atmShutdown, rc);
  return rc;
}

namespace {

void reset_area(atmpThreadData *t) {
  const int32_t rmid = t->Rmid;
  std::memset(t, 0, sizeof *t);
  t->Rmid = rmid;
  t->OpenWord = kResetOpenWord;
  t->CurrentTransaction = NULL_HSHMEMB;
  t->AssociationAnchor = NULL_HQC;
  t->CurrentAssociation = NULL_HQC;
  t->AssociationOperation.Prev = t->AssociationOperation.Next = t->AssociationOperation.Cell = NULL_HQC;
  attResetSpares(t);
}

}  // namespace

extern "C" ReturnCode atmInitialise(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmInitialise);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  atmpThreadData *t = atmThreadData(context);
  // Before the manager has started there is nothing to take part in; the connection is set up later.
  if (started(s) && t != nullptr && t->State == 0) {
    reset_area(t);
    if ((rc = atmLockCommitMutex(context)) == 0) {
      if (s->RmidCounter < 1) s->RmidCounter = 1;
      if (s->RmidCounter == INT_MAX) {
        rc = report(KJFN_atmInitialise, 1, lrcE_RESOURCE_PROBLEM);
      } else {
        t->Rmid = s->RmidCounter++;
      }
      atmUnlockCommitMutex(context, rc);
    }
    HQC anchor = NULL_HQC;
    if (rc == 0) {
      const ReturnCode r = xcsAllocateQuickCell(s->AssociationPool, &anchor);
      void *cell = nullptr;
      if (r != 0 || xcsHQCtoPTRFn(anchor, &cell) != 0 || cell == nullptr) {
        rc = xcsIsStopCode(r) ? r : aocStorageResult(KJFN_atmInitialise, 2, r != 0 ? r : lrcE_UNEXPECTED_ERROR);
      } else {
        std::memset(cell, 0, kAssociationCell);
        rc = lcsLinkAnchorInit(anchor, cell, kAssociationLinkOffset);
      }
    }
    if (rc == 0) {
      t->AssociationAnchor = anchor;
      t->AssociationLinkOffset = kAssociationLinkOffset;
      t->AssociationOperation.LinkOffset = kAssociationLinkOffset;
      attTableContext c{};
      attTableContextOf(context, &c);
      t->State = 1;
    }
  }
  xtrFNC_EXIT(KJFN_atmInitialise, rc);
  return rc;
}

extern "C" ReturnCode atmTerminate(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmTerminate);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  atmpThreadData *t = atmThreadData(context);
  if (s != nullptr && initialised(t)) {
    if (!xstIsNullHQC(t->AssociationAnchor) && s->AssociationPool.Set.Valid != 0)
      xcsFreeQuickCell(s->AssociationPool, t->AssociationAnchor);
    t->AssociationAnchor = NULL_HQC;
    // The spare association cell is the connection's alone: back to the pool without a lock of ours.
    if (!xstIsNullHQC(t->SpareAssociationCell) && s->AssociationPool.Set.Valid != 0)
      xcsFreeQuickCell(s->AssociationPool, t->SpareAssociationCell);
    t->SpareAssociationCell = NULL_HQC;
    t->State &= ~1u;
    attTableContext c{context, t};
    if ((context->Options & atmCONTEXT_IMPLICIT_OPEN) != 0) {
      if (const ReturnCode r = atxClose(&c, "", t->Rmid, 0); r != 0) report(KJFN_atmTerminate, 1, r);
    }
    if (t->SpareTCB.Set.Valid != 0 || t->SpareSoftLog.Set.Valid != 0 || !xstIsNullHQC(t->SpareCell)) {
      if (atmLockTTMutex(context) == 0) {
        // The spares go back to the set and the table's pool: nobody else will use them.
        const HSHMEMS set = aocSessionData()->TransactionSet;
        if (t->SpareTCB.Set.Valid != 0) xcsFreeMemBlock(set, t->SpareTCB);
        if (t->SpareSoftLog.Set.Valid != 0) xcsFreeMemBlock(set, t->SpareSoftLog);
        if (!xstIsNullHQC(t->SpareCell) && s->CellPool.Set.Valid != 0) xcsFreeQuickCell(s->CellPool, t->SpareCell);
        attResetSpares(t);
        atmUnlockTTMutex(context, 0);
      }
    }
    reset_area(t);
    t->State = 0;
  }
  xtrFNC_EXIT(KJFN_atmTerminate, rc);
  return rc;
}
