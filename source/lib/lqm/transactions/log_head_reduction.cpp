/*
 * Reduction of the log's head (atmReduceLogHead, transaction_log.h): when a
 * circular log fills while an old transaction still needs its first
 * records, the transaction is brought past the log's restart target. An
 * active one is rolled back (it is made rollback-only first, so its
 * connection's next store operation fails instead of adding work); a
 * prepared one, which only its coordinator may end, has its soft log written
 * again as image records and record 776, and then starts there.
 *
 * Records: the TCBs' flags and LSNs, the table's ordered list, the session's
 * entry in work and image LSNs (the swap's RecFlags 0xA00). Locks: the
 * commit mutex for the whole reduction, the table mutex while the list is
 * walked, given up (commit mutex kept) while an active transaction is rolled
 * back; the data mutex only to mark the transaction rollback-only.
 *
 * Crash: a re-image that dies after its 776 record is finished by the
 * table's repair (the swap is recorded); one that dies before leaves an
 * unused second soft-log copy that the next duplicate replaces. A rollback
 * that dies is the commit repair's.
 */
#include "ffst.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/queue_checkpoint.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_log.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_walk.h"
#include "lqm/transactions/xa_verbs.h"
#include "trace.h"

namespace {

constexpr uint32_t kOpenBit = 0x80000000u;

ReturnCode passed(uint32_t probe, ReturnCode rc) {
  if (aocAlwaysPassed(rc)) return rc;
  xcsFFSTUnexpectedRC(KJFN_atmReduceLogHead, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

/*
 * Writes the prepared transaction's soft log again: a second copy, the
 * store's image records into it, record 776, and the swap that moves the
 * entry to the tail starting at its first image record.
 */
ReturnCode reimage(attTableContext *c, HSHMEMB h) {
  ReturnCode rc = attDuplicateSoftLog(c, h);
  LSN first{}, last{};
  if (rc == 0) rc = aqmSoftLogImage(c->Dap, h, &first, &last);
  LSN prev = last;
  if (rc == 0) rc = atxLogDuplicateSoftLog(c, h, first, &prev);
  if (rc == 0) {
    atmpSessionData *s = atmSessionData();
    // Without image records the 776 record itself is the oldest one the transaction needs.
    if (hlgIsNullLSN(s->ImageFirstLSN)) s->ImageFirstLSN = s->ImageRecordLSN;
    s->EntryInWork = h;
    rc = attSwapSoftLog(c, h);
  } else {
    attReleaseSoftLog(c, h);
  }
  return rc;
}

// Marks an active transaction rollback-only under its data mutex.
ReturnCode mark_rollback_only(DapContext *context, HSHMEMB h, TCB *tcb) {
  ReturnCode rc = atmAcquireDataMutex(context, h);
  if (rc == 0) {
    tcb->TranState |= attF_ROLLBACK_ONLY;
    rc = atmReleaseDataMutex(context, h);
  }
  return rc;
}

/*
 * The walk under the commit mutex. *tableHeld says whether the table mutex
 * is held on return.
 */
ReturnCode reduce(attTableContext *c, const LSN *target, uint32_t all, bool *tableHeld) {
  DapContext *context = c->Dap;
  ReturnCode rc = atmLockTTMutex(context);
  *tableHeld = rc == 0;
  bool again = true;
  HSHMEMB handled = NULL_HSHMEMB;
  while (rc == 0 && again) {
    again = false;
    HSHMEMB found = NULL_HSHMEMB;
    TCB *tcb = nullptr;
    rc = atmWalkOrdered(KJFN_atmReduceLogHead, [&](HSHMEMB h, TCB *t) {
      if ((t->TranState & attF_LOGGED) == 0 || (t->TranState & attF_ENDED) != 0) return true;
      if (hlgCompareLSNs(&t->FirstLSN, target) >= 0) return false;
      found = h;
      tcb = t;
      return false;
    });
    // One that is still old after it was handled lies as far on as it can: the target is past the log's end.
    if (rc != 0 || tcb == nullptr || xstEqualHSHMEMB(found, handled)) break;
    handled = found;
    switch (tcb->TranState & attSTATE_MASK) {
      case attSTATE_PREPARED:
        rc = reimage(c, found);
        // Moved to the tail: the walk from the head meets the next old one first.
        again = all != 0;
        break;
      case attSTATE_ACTIVE:
        rc = mark_rollback_only(context, found, tcb);
        if (rc == 0) {
          rc = atmUnlockTTMutex(context, 0);
          *tableHeld = false;
        }
        if (rc == 0) {
          rc = atxRollback(c, found, c->Thread->Rmid, 0, 0);
          if (rc == arcI_XA_RBTIMEOUT || rc == arcI_XA_RBROLLBACK) rc = 0;
        }
        if (rc == 0) {
          rc = atmLockTTMutex(context);
          *tableHeld = rc == 0;
        }
        again = all != 0;
        break;
      case attSTATE_COMMITTING:
        // Its commit record is written and it waits for the disk before its store work
        // (atxFinishCommit): it leaves the table on its own, or by the clean-up after its dead process.
        rc = lrcE_RESOURCE_PROBLEM;
        break;
      default:
        xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmReduceLogHead), 1, xecSTOP_ALL, xcsInserts(tcb->TranState),
                xcsDumpList({{"LSN", target, sizeof *target}, {"TCB", tcb, sizeof *tcb}}), 0, 0);
        rc = xecSTOP_ALL;
        break;
    }
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode atmReduceLogHead(DapContext *context, const LSN *target, uint32_t all) noexcept {
  xtrFNC_ENTRY(KJFN_atmReduceLogHead);
  attTableContext c{};
  ReturnCode rc = attTableContextOf(context, &c);
  bool opened = false;
  if (rc == 0 && (c.Thread->OpenWord & kOpenBit) == 0) {
    rc = atxOpen(&c, "", c.Thread->Rmid, 0);
    opened = rc == 0;
  }
  if (rc == 0 && (rc = atmLockCommitMutex(context)) == 0) {
    bool tableHeld = false;
    rc = reduce(&c, target, all, &tableHeld);
    if (tableHeld) rc = aocCombineCodes(rc, atmUnlockTTMutex(context, rc));
    rc = aocCombineCodes(rc, atmUnlockCommitMutex(context, rc));
  }
  if (opened) rc = aocCombineCodes(rc, atxClose(&c, "", c.Thread->Rmid, 0));
  rc = passed(2, rc);
  xtrFNC_EXIT(KJFN_atmReduceLogHead, rc);
  return rc;
}
