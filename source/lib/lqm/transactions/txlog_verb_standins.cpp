/*
 * Stand-ins, defined weak, for the verbs of a unit of work that the log
 * records' layer, the associations and the restart passes call and that
 * are built beside them (the store's resource-manager verbs). Each does the
 * least its callers here rely on; the real verbs, with the same names and
 * arguments, replace them at link time, and this file goes once they are in.
 *
 * Locks: the callers' (the commit mutex); the rollback takes the table mutex
 * for its removal as the real one does at its last step.
 */
#include "ffst.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/transaction_associations.h"
#include "lqm/transactions/transaction_log_records.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/txlog_neighbours.h"
#include "trace.h"

#define KJM_WEAK __attribute__((weak))

namespace {
constexpr int32_t kTmSuspend = 0x02000000;
constexpr uint32_t kOpenBit = 0x80000000u;
}

// End: the association is suspended with TMSUSPEND, else removed; a rollback-only transaction answers so.
extern "C" KJM_WEAK ReturnCode atxEnd(attTableContext *c, HSHMEMB h, int32_t rmid, int32_t flags) noexcept {
  const TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr) return arcE_XAER_NOTA;
  const bool rollbackOnly = (tcb->TranState & attF_ROLLBACK_ONLY) != 0;
  ReturnCode rc = (flags & kTmSuspend) != 0 && !rollbackOnly ? atxAssociationSuspend(c, h, rmid)
                                                             : atxAssociationRemove(c, h, rmid);
  return rc == 0 && rollbackOnly ? static_cast<ReturnCode>(arcI_XA_RBTIMEOUT) : rc;
}

// Rollback: the entry ends (with remove, it leaves the table), nothing is logged or undone in the store.
extern "C" KJM_WEAK ReturnCode atxRollback(attTableContext *c, HSHMEMB h, int32_t, int32_t,
                                           uint32_t remove) noexcept {
  TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr) return arcE_XAER_NOTA;
  if (remove != 0 && atxAssociationCheckIdle(c, h, 1) != 0) {
    tcb->TranState |= attF_ROLLBACK_ONLY | attF_MARKED_FOR_ROLLBACK;
    return arcI_XA_RBTIMEOUT;
  }
  const bool rollbackOnly = (tcb->TranState & attF_ROLLBACK_ONLY) != 0;
  atmSessionData()->Commit.RemoveAfterRollback = remove;
  const ReturnCode rc = atxPerformRollback(c, h, 0, 0);
  return rc == 0 && remove != 0 && rollbackOnly ? static_cast<ReturnCode>(arcI_XA_RBTIMEOUT) : rc;
}

// Open and close: the open bit of both copies of the connection's area.
extern "C" KJM_WEAK ReturnCode atxOpen(attTableContext *c, const char *, int32_t rmid, int32_t) noexcept {
  atmpThreadData *t = c->Thread;
  if ((t->OpenWord & kOpenBit) != 0) return rmid == t->Rmid ? 0u : static_cast<ReturnCode>(arcE_XAER_RMERR);
  t->Rmid = rmid;
  t->State |= kOpenBit;
  t->OpenWord |= kOpenBit;
  return 0;
}

extern "C" KJM_WEAK ReturnCode atxClose(attTableContext *c, const char *, int32_t, int32_t) noexcept {
  c->Thread->State &= ~kOpenBit;
  c->Thread->OpenWord &= ~kOpenBit;
  return 0;
}

// Record 776 with the recorded LSN; its LSN and the recorded one go to the table's recovery record.
extern "C" KJM_WEAK ReturnCode atxLogDuplicateSoftLog(attTableContext *c, HSHMEMB h, LSN recorded,
                                                      LSN *prevLSN) noexcept {
  const TCB *tcb = attTCBAddress(h);
  atmImageRecord r;
  atmBuildLogHeader(atmLOG_IMAGE, tcb != nullptr ? &tcb->Tranid : nullptr, *prevLSN, &r.Header);
  r.Body.Version = atmLOG_VERSION;
  r.Body.FirstLSN = recorded;
  const void *address = nullptr;
  const uint32_t length = sizeof r.Body;
  LSN lsn{};
  const ReturnCode rc = almLogIt(c->Dap, &r.Header, 0, 1, &address, &length, 0, NULL_HQC, &lsn);
  if (rc == 0) {
    *prevLSN = lsn;
    atmSessionData()->ImageFirstLSN = recorded;
    atmSessionData()->ImageRecordLSN = lsn;
  }
  return rc;
}

namespace {
// The end of an outcome: the commit record cleared, the entry removed (or kept, moved, as ended).
ReturnCode finish(attTableContext *c, HSHMEMB h, bool remove) {
  atmpSessionData *s = atmSessionData();
  s->Commit.RecFlags &= ~attREC_LOW_MASK;
  ReturnCode rc = atmLockTTMutex(c->Dap);
  if (rc != 0) return rc;
  s->EntryInWork = h;
  if (remove) {
    attSetRecFlags(s, attREC_REMOVE);
    rc = attRemoveTransaction(c, h);
    if (rc == 0) rc = attDeallocateTransaction(c, h);
  } else {
    attSetRecFlags(s, attREC_MOVE);
    rc = attMoveTransaction(c, h);
  }
  return aocCombineCodes(rc, atmUnlockTTMutex(c->Dap, rc));
}

void set_state(TCB *tcb, uint32_t state) { tcb->TranState = (tcb->TranState & ~attSTATE_MASK) | state; }
}  // namespace

// The resumable outcomes, without log records or store work: the entry reaches its end state.
extern "C" KJM_WEAK ReturnCode atxPerformPrepare(attTableContext *, HSHMEMB h, int32_t, int32_t) noexcept {
  TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr) return lrcE_UNEXPECTED_ERROR;
  set_state(tcb, attSTATE_PREPARED);
  atmSessionData()->Commit.RecFlags &= ~attREC_LOW_MASK;
  return 0;
}

extern "C" KJM_WEAK ReturnCode atxPerformCommit(attTableContext *c, HSHMEMB h, int32_t, int32_t) noexcept {
  TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr) return lrcE_UNEXPECTED_ERROR;
  set_state(tcb, attSTATE_COMMITTING);
  tcb->TranState |= attF_ENDED;
  return finish(c, h, true);
}

extern "C" KJM_WEAK ReturnCode atxPerformRollback(attTableContext *c, HSHMEMB h, int32_t, int32_t) noexcept {
  TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr) return lrcE_UNEXPECTED_ERROR;
  set_state(tcb, attSTATE_ROLLING_BACK);
  tcb->TranState = (tcb->TranState & ~attF_LOGGED) | attF_ENDED;
  return finish(c, h, atmSessionData()->Commit.RemoveAfterRollback != 0);
}

// One record read back by its LSN, with ThisLSN filled in.
extern "C" KJM_WEAK ReturnCode almRetrieveLog(const DapContext *context, LSN lsn, void *buffer,
                                              uint16_t length) noexcept {
  hlgHandle logger = almLoggerHandle(context);
  if (logger == nullptr) return arcE_NOT_STARTED;
  ReturnCode rc = hlgReadLogRecord(logger, buffer, length, 0, lsn);
  if (rc == hrcE_LOG_RECD_NOT_FOUND) return arcE_LOG_RECD_NOT_FOUND;
  if (rc == 0) static_cast<ALRH *>(buffer)->ThisLSN = lsn;
  return rc;
}
