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
#include "lqm/transactions/transaction_associations.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "trace.h"

#define KJM_WEAK __attribute__((weak))

namespace {
constexpr int32_t kTmSuspend = 0x02000000;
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
  tcb->TranState = (tcb->TranState & ~(attSTATE_MASK | attF_LOGGED)) | attSTATE_ROLLING_BACK | attF_ENDED;
  ReturnCode rc = atmLockTTMutex(c->Dap);
  if (rc != 0) return rc;
  atmpSessionData *s = atmSessionData();
  s->EntryInWork = h;
  if (remove != 0) {
    attSetRecFlags(s, attREC_REMOVE);
    rc = attRemoveTransaction(c, h);
    if (rc == 0) rc = attDeallocateTransaction(c, h);
  } else {
    attSetRecFlags(s, attREC_MOVE);
    rc = attMoveTransaction(c, h);
  }
  rc = aocCombineCodes(rc, atmUnlockTTMutex(c->Dap, rc));
  return rc == 0 && remove != 0 && rollbackOnly ? static_cast<ReturnCode>(arcI_XA_RBTIMEOUT) : rc;
}
