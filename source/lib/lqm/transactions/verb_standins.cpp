/*
 * Stand-ins, defined weak, for what the verbs call in the transaction
 * manager's layers that are built beside them: the thread-transaction
 * associations (one current association per connection, kept in its
 * atmpThreadData and the TCB's associated flag, no association cells) and
 * the transaction's LastLSN under its data mutex. The real routines, with
 * the same names, replace them at link time; nothing else refers to this
 * file.
 *
 * Locks: the callers' (the verbs' commit and table mutexes); the LSN
 * routines take the transaction's data mutex.
 */
#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/store_memory.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_neighbours.h"
#include "lqm/transactions/xa_verbs.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "trace.h"

#define KJM_WEAK __attribute__((weak))

extern "C" KJM_WEAK ReturnCode atxAssociationAdd(attTableContext *c, HSHMEMB h, int32_t rmid) noexcept {
  atmpThreadData *t = c->Thread;
  TCB *tcb = attTCBAddress(h);
  if ((t->Flags & atxTHREAD_CURRENT) != 0 || tcb == nullptr) return arcE_XAER_PROTO;
  tcb->AssociationRmid = static_cast<uint32_t>(rmid);
  tcb->TranState |= attF_ASSOCIATED;
  t->CurrentTransaction = h;
  t->Flags = atxTHREAD_CURRENT;
  return 0;
}

extern "C" KJM_WEAK ReturnCode atxAssociationRemove(attTableContext *c, HSHMEMB h, int32_t) noexcept {
  atmpThreadData *t = c->Thread;
  TCB *tcb = attTCBAddress(h);
  if (atxIsCurrent(t, h)) t->Flags = 0;
  if (tcb == nullptr || (tcb->TranState & attF_ASSOCIATED) == 0) return arcE_XAER_PROTO;
  tcb->TranState &= ~attF_ASSOCIATED;
  return 0;
}

extern "C" KJM_WEAK ReturnCode atxAssociationSuspend(attTableContext *c, HSHMEMB h, int32_t) noexcept {
  atmpThreadData *t = c->Thread;
  if (!atxIsCurrent(t, h)) return arcE_XAER_PROTO;
  t->Flags = 0;
  return 0;
}

extern "C" KJM_WEAK ReturnCode atxAssociationResume(attTableContext *c, HSHMEMB h, int32_t) noexcept {
  atmpThreadData *t = c->Thread;
  const TCB *tcb = attTCBAddress(h);
  if ((t->Flags & atxTHREAD_CURRENT) != 0 || tcb == nullptr || (tcb->TranState & attF_ASSOCIATED) == 0)
    return arcE_XAER_PROTO;
  t->CurrentTransaction = h;
  t->Flags = atxTHREAD_CURRENT;
  return 0;
}

extern "C" KJM_WEAK ReturnCode atxAssociationCheckIdle(attTableContext *, HSHMEMB h, uint32_t remove) noexcept {
  const TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr || (tcb->TranState & attF_ASSOCIATED) == 0) return 0;
  if (remove != 0) return arcE_STILL_ACTIVE;
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atxAssociationCheckIdle), 1, arcE_XAER_PROTO, xcsInserts(),
          xcsDumpList({{"TCB", tcb, sizeof *tcb}}), 0, 0);
  return arcE_XAER_PROTO;
}

extern "C" KJM_WEAK ReturnCode atxAssociationCheckActive(attTableContext *c) noexcept {
  return (c->Thread->Flags & atxTHREAD_CURRENT) != 0 ? arcE_XAER_PROTO : 0u;
}

// A connection that goes away: its current transaction, if any, is rolled back.
extern "C" KJM_WEAK ReturnCode atxAssociationRemoveAll(attTableContext *c, int32_t rmid) noexcept {
  atmpThreadData *t = c->Thread;
  if ((t->Flags & atxTHREAD_CURRENT) == 0) return 0;
  ReturnCode rc = atmLockCommitMutex(c->Dap);
  if (rc != 0) return xecSTOP_ALL;
  const HSHMEMB h = t->CurrentTransaction;
  TCB *tcb = attTCBAddress(h);
  const bool keep = tcb != nullptr && (tcb->TranState & attSTATE_MASK) == attSTATE_PREPARED &&
                    (c->Dap->Options & 0x8u) != 0;
  if (tcb != nullptr && !keep) tcb->TranState |= attF_ROLLBACK_ONLY;
  rc = atxEnd(c, h, rmid, atxTMFAIL);
  if (rc == arcI_XA_RBTIMEOUT) rc = 0;
  if (rc == 0 && !keep) {
    rc = atxRollback(c, h, rmid, 0, 1);
    if (rc == arcI_XA_RBTIMEOUT) rc = 0;
  }
  if (rc != 0) rc = xecSTOP_ALL;
  return aocCombineCodes(rc, atmUnlockCommitMutex(c->Dap, rc));
}

namespace {

// Ends the store's queue operation on the transaction: the mark and the queue's pending-LSN bit.
void end_queue_operation(TCB *tcb) {
  if (tcb->QueueOperationMark == 0) return;
  void *address = nullptr;
  if (tcb->QueueInOperation.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&tcb->QueueInOperation, &address) == 0 &&
      address != nullptr)
    static_cast<QHandle *>(address)->Store.RecoveryBits &= ~aqsR_PENDING_LSN;
  tcb->QueueOperationMark = 0;
}

bool redo_done() {
  const DapSessionData *s = aocSessionData();
  return s != nullptr && (s->State & aocSTATE_REDO_DONE) != 0;
}

}  // namespace

extern "C" KJM_WEAK ReturnCode atmUpdateTranLastLSN(DapContext *context, HSHMEMB h, const LSN *lsn) noexcept {
  TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr) return lrcE_UNEXPECTED_ERROR;
  if (!redo_done()) {
    // Redo replays without the mutex; a store operation that holds it still gives it back here.
    tcb->LastLSN = *lsn;
    end_queue_operation(tcb);
    uint32_t owned = 0;
    if (xcsQueryMutexSem(tcb->DataMutex, &owned) == 0 && owned != 0) return atmReleaseDataMutex(context, h);
    return 0;
  }
  ReturnCode rc = atmAcquireDataMutex(context, h);
  if (rc != 0) return rc;
  if ((tcb->TranState & attF_LASTLSN_UPDATE) != 0) {
    tcb->LastLSN = tcb->ReplayLSN;
    tcb->TranState &= ~attF_LASTLSN_UPDATE;
  }
  tcb->ReplayLSN = *lsn;
  lcsStoreFence();
  tcb->TranState |= attF_LASTLSN_UPDATE;
  lcsStoreFence();
  tcb->LastLSN = tcb->ReplayLSN;
  lcsStoreFence();
  tcb->TranState &= ~attF_LASTLSN_UPDATE;
  end_queue_operation(tcb);
  return atmReleaseDataMutex(context, h);
}

extern "C" KJM_WEAK ReturnCode atmEnquireTranLastLSN(DapContext *context, HSHMEMB h, uint32_t options,
                                                     LSN *lsn) noexcept {
  TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr) return lrcE_UNEXPECTED_ERROR;
  ReturnCode rc = atmRecoverDataMutex(context, h, (options & 2u) != 0 ? 1u : 0u);
  if (rc != 0) return rc;
  if ((tcb->TranState & attF_LASTLSN_UPDATE) != 0) {
    tcb->LastLSN = tcb->ReplayLSN;
    tcb->TranState &= ~attF_LASTLSN_UPDATE;
  }
  *lsn = tcb->LastLSN;
  if ((options & 1u) == 0) rc = atmReleaseDataMutex(context, h);
  return rc;
}

/*
 * The repair after a dead process, as far as the verbs' own records go: the
 * next taker of the commit mutex finishes the prepare, commit or rollback
 * that the commit RecFlags names from its recorded step, or ends a marking
 * of a dead transaction. A repair that dies itself leaves the repair bit,
 * and the next one refuses (the queue manager is to stop).
 */
extern "C" KJM_WEAK ReturnCode atmReaper(DapContext *context) noexcept {
  atmpSessionData *s = atmSessionData();
  attTableContext c{};
  ReturnCode rc = attTableContextOf(context, &c);
  if (rc != 0 || s == nullptr) return xecSTOP_ALL;
  atmCommitRecord &r = s->Commit;
  if ((r.RecFlags & atxREC_REPAIRING) != 0) {
    xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmReaper), 1, xecSTOP_ALL, xcsInserts(r.RecFlags),
            xcsDumpList({{"RecFlags", &r.RecFlags, 4}}), 0, 0);
    return xecSTOP_ALL;
  }
  r.RecFlags |= atxREC_REPAIRING;
  lcsStoreFence();
  const HSHMEMB h = r.Transaction;
  const int32_t rmid = c.Thread->Rmid;
  switch (r.RecFlags & atxREC_OPERATION_MASK) {
    case atxOP_PREPARE:
      rc = atxPerformPrepare(&c, h, rmid, 0);
      if (rc == arcI_XA_RBROLLBACK) rc = 0;
      break;
    case atxOP_COMMIT:
      rc = atxPerformCommit(&c, h, rmid, 0);
      break;
    case atxOP_ROLLBACK:
      rc = atxPerformRollback(&c, h, rmid, 0);
      break;
    case atxOP_MARK_DEAD:
      rc = atxMarkDeadTransaction(&c, h, 0);
      break;
    default:
      r.RecFlags &= ~attREC_LOW_MASK;
      break;
  }
  r.RecFlags &= ~atxREC_REPAIRING;
  if (rc != 0 && !xcsIsStopCode(rc)) rc = xecSTOP_ALL;
  return rc;
}
