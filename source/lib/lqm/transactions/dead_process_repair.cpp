/*
 * Repair after a dead process: atmReaper, which the next taker of the
 * commit mutex runs to finish the prepare, commit or rollback that the
 * commit recovery record names, and atmTherapy, which a connection that
 * meets a queue still locked by a transaction operation runs to make sure
 * nothing half done is left in the table or the commit record.
 *
 * Records: the commit recovery record (atmpSessionData.Commit): RecFlags
 * bits 8-15 the operation (5 rollback, 6 prepare, 7 commit, 8 mark dead),
 * bits 0-7 the step, 0x10000 a repair running, 0x20000 broken; the
 * transaction; the remove flag. Locks: the reaper runs under the commit
 * mutex its caller took (the resumed commit or rollback takes the table
 * mutex at its last step, which keeps the order); the therapy holds at most
 * one of the table and commit mutexes at a time, the table mutex first.
 *
 * Crash: a repair that dies leaves the repair-running bit; the next one
 * does not try again, marks the record broken and every later taker gets
 * 0x40406110 until the queue manager restarts, whose restart passes resolve
 * the transaction from the log. A fault inside the repair does the same. A
 * repair whose store work fails (a failure that is not a stop) lets go of
 * what it locked, marks nothing damaged and leaves the operation at its
 * step: its taker sees the failure, the next taker tries again. A repair
 * waits for a connection whose store is set up: it runs the store's commit.
 */
#include "crash_points.h"
#include "ffst.h"
#include "lqm/transactions/dead_process_repair.h"
#include "lqm/transactions/repair_traps.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_neighbours.h"
#include "lqm/transactions/xa_verbs.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kOperationRollback = 0x500u;
constexpr uint32_t kOperationPrepare = 0x600u;
constexpr uint32_t kOperationCommit = 0x700u;

ReturnCode stop_all(uint32_t probe, atmpSessionData *s, ReturnCode reason = xecSTOP_ALL) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmReaper), probe, reason, xcsInserts(s->Commit.RecFlags),
          xcsDumpList({{"RecFlags", &s->Commit.RecFlags, sizeof s->Commit.RecFlags}}), 0, 0);
  return xecSTOP_ALL;
}

// A resumed commit or rollback that failed: its transaction and soft log go into the report.
void report_failure(uint32_t probe, ReturnCode rc, HSHMEMB h) {
  const TCB *tcb = attTCBAddress(h);
  const void *log = nullptr;
  if (tcb != nullptr) {
    void *p = nullptr;
    const HSHMEMB copy = tcb->SoftLog[tcb->CurrentCopy & 1u];
    if (copy.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&copy, &p) == 0) log = p;
  }
  const uint32_t logBytes =
      log != nullptr ? static_cast<uint32_t>(sizeof(SoftLogPrimary) + tcb->SLECount * sizeof(SLE)) : 0;
  const uint32_t primaryBytes =
      log != nullptr ? static_cast<uint32_t>(sizeof(SoftLogPrimary) +
                                             static_cast<const SoftLogPrimary *>(log)->Capacity * sizeof(SLE))
                     : 0;
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmReaper), probe, rc, xcsInserts(rc),
          xcsDumpList({{"TCB", tcb, tcb != nullptr ? static_cast<uint32_t>(sizeof *tcb) : 0u},
                       {"SoftLog", log, logBytes < primaryBytes ? logBytes : primaryBytes}}),
          0, 0);
}

ReturnCode resume(attTableContext *c, atmpSessionData *s) {
  const uint32_t operation = s->Commit.RecFlags & 0xFF00u;
  const HSHMEMB h = s->Commit.Transaction;
  const int32_t rmid = c->Thread->Rmid;
  ReturnCode rc = 0;
  switch (operation) {
    case kOperationRollback:
      rc = atxPerformRollback(c, h, rmid, 0);
      if (rc == arcI_XA_RBTIMEOUT) rc = 0;
      if (rc != 0) report_failure(5, rc, h);
      break;
    case kOperationPrepare:
      rc = atxPerformPrepare(c, h, rmid, 0);
      if (rc == arcI_XA_RBTIMEOUT) rc = 0;
      break;
    case kOperationCommit:
      rc = atxPerformCommit(c, h, rmid, 0);
      if (rc != 0) report_failure(6, rc, h);
      break;
    default:
      rc = stop_all(7, s);
      break;
  }
  return rc;
}

ReturnCode repair(attTableContext *c, atmpSessionData *s) {
  uint32_t &flags = s->Commit.RecFlags;
  // An earlier repair died in the middle: what it left is for the restart passes.
  if ((flags & attREC_REPAIRING) != 0) return stop_all(2, s);
  flags |= attREC_REPAIRING;
  lcsStoreFence();
  KJM_CRASH_POINT("atm-reaper-running");
  ReturnCode rc = 0;
  if ((flags & 0xFF00u) != 0) {
    xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmReaper), 3, arcE_OPERATION_FAILED, xcsInserts(flags),
            xcsDumpList({{"RecFlags", &flags, sizeof flags}}), 0, 0);
    rc = resume(c, s);
  }
  if (rc == xecSTOP_ALL) {
    flags |= attREC_BROKEN;
  } else if ((flags & 0xFF00u) != 0 && (rc == 0 || xcsIsStopCode(rc))) {
    // The resumed verb returned with its operation still recorded and no reason: it cannot finish.
    flags |= attREC_BROKEN;
    rc = stop_all(4, s);
  }
  // A failure of the store left the operation at its step and every queue whole: the next taker tries again.
  flags &= ~attREC_REPAIRING;
  return rc;
}

struct Repair {
  attTableContext *c;
  atmpSessionData *s;
};

ReturnCode trapped_repair(attTableContext *c, atmpSessionData *s) {
  Repair r{c, s};
  return atmRunTrapped([](void *a) { return repair(static_cast<Repair *>(a)->c, static_cast<Repair *>(a)->s); }, &r,
                       [](void *a, atmTrapFailure why, ReturnCode reason) {
                         atmpSessionData *session = static_cast<Repair *>(a)->s;
                         if (why == atmTRAP_FAULT) {
                           session->Commit.RecFlags |= attREC_BROKEN;
                           session->Commit.RecFlags &= ~attREC_REPAIRING;
                         }
                         return stop_all(why == atmTRAP_FAULT ? 8 : why == atmTRAP_PUSH ? 9 : 10, session, reason);
                       });
}

// Whether this thread holds the mutex: 0 and *owned, or the query's failure as the repair passes it.
ReturnCode owns(HMTX mutex, uint32_t *owned) {
  const ReturnCode rc = xcsQueryMutexSem(mutex, owned);
  if (rc == 0) return 0;
  xcsFFSTUnexpectedRC(KJFN_atmTherapy, 1, rc);
  return aocAlwaysPassed(rc) ? rc : static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR);
}

}  // namespace

extern "C" ReturnCode atmReaper(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmReaper);
  attTableContext c{};
  atmpSessionData *s = atmSessionData();
  ReturnCode rc = s != nullptr ? attTableContextOf(context, &c) : static_cast<ReturnCode>(arcE_NOT_STARTED);
  // A connection whose store is not set up yet (the transaction manager's initialise takes the
  // commit mutex before the store's) could only mark the unit dead: the repair waits for a
  // taker that can carry it out. Such a taker begins no operation of its own.
  const DapThreadAnchor *anchor = aocThreadAnchor(context);
  if (rc == 0 && anchor != nullptr && anchor->Store.State != 1) {
    xtrFNC_EXIT(KJFN_atmReaper, 0);
    return 0;
  }
  rc = rc == 0 ? trapped_repair(&c, s) : static_cast<ReturnCode>(xecSTOP_ALL);
  xtrFNC_EXIT(KJFN_atmReaper, rc);
  return rc;
}

extern "C" ReturnCode atmTherapy(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmTherapy);
  atmpSessionData *s = atmSessionData();
  const DapProcessData *process = aocProcessData();
  attTableContext c{};
  ReturnCode rc = s != nullptr && process != nullptr ? attTableContextOf(context, &c)
                                                     : static_cast<ReturnCode>(arcE_NOT_STARTED);
  uint32_t owned = 0;
  // The table first: a commit's repair may need it whole.
  if (rc == 0 && (rc = owns(s->TableMutex, &owned)) == 0) {
    if (owned != 0 && (s->RecFlags & attREC_BROKEN) != 0) {
      rc = stop_all(11, s);
    } else if (owned != 0) {
      rc = (s->RecFlags & attREC_LOW_MASK) != 0 ? attRecoverTranTable(&c) : 0u;
    } else if ((rc = atmLockTTMutex(context)) == 0) {
      rc = atmUnlockTTMutex(context, 0);
    }
  }
  if (rc == 0 && (rc = owns(process->CatalogueMutex, &owned)) == 0) {
    if (owned != 0 && (s->Commit.RecFlags & attREC_BROKEN) != 0) {
      rc = stop_all(12, s);
    } else if (owned != 0) {
      rc = (s->Commit.RecFlags & attREC_LOW_MASK) != 0 ? atmReaper(context) : 0u;
    } else if ((rc = atmLockCommitMutex(context)) == 0) {
      rc = atmUnlockCommitMutex(context, 0);
    }
  }
  if (!aocAlwaysPassed(rc)) {
    xcsFFSTUnexpectedRC(KJFN_atmTherapy, 2, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_atmTherapy, rc);
  return rc;
}
