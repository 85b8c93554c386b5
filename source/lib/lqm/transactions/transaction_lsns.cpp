/*
 * Each transaction's last LSN (transaction_log.h): the head of its backward
 * chain of log records, kept as the store logs work for it, read by the
 * checkpoint and the commit and rollback records.
 *
 * Records: the TCB's LastLSN, ReplayLSN, flag 0x80000 and queue-operation
 * mark, and the pending-LSN bit of the store section of the queue the mark
 * names. Locks: the transaction's data mutex once the redo pass is over;
 * before, redo runs alone and writes the words directly.
 *
 * Crash: an update is two copies, ReplayLSN first with flag 0x80000 set,
 * then LastLSN and the flag cleared. A process that dies between them
 * leaves the flag, and whoever takes the data mutex next copies ReplayLSN
 * into LastLSN before it reads or writes either.
 */
#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/transactions/transaction_log.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_walk.h"
#include "trace.h"

namespace {

bool redo_done() {
  const DapSessionData *d = aocSessionData();
  return d != nullptr && (d->State & aocSTATE_REDO_DONE) != 0;
}

// Finishes an update that a dead holder of the data mutex left between its two copies.
void finish_pending(TCB *tcb) {
  if ((tcb->TranState & attF_LASTLSN_UPDATE) == 0) return;
  tcb->LastLSN = tcb->ReplayLSN;
  lcsStoreFence();
  tcb->TranState &= ~attF_LASTLSN_UPDATE;
  lcsStoreFence();
}

}  // namespace

extern "C" ReturnCode atmEnquireTranLastLSN(DapContext *context, HSHMEMB h, uint32_t options, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_atmEnquireTranLastLSN);
  TCB *tcb = attTCBAddress(h);
  ReturnCode rc = 0;
  if (tcb == nullptr) {
    rc = atmNoTable(KJFN_atmEnquireTranLastLSN, 1);
  } else if ((rc = (options & atmLASTLSN_AS_IS) != 0 ? atmAcquireDataMutex(context, h)
                                                      : atmRecoverDataMutex(context, h, options & atmLASTLSN_REPAIR_QUEUE)) == 0) {
    finish_pending(tcb);
    *lsn = tcb->LastLSN;
    if ((options & atmLASTLSN_KEEP_MUTEX) == 0) rc = atmReleaseDataMutex(context, h);
  }
  xtrFNC_EXIT(KJFN_atmEnquireTranLastLSN, rc);
  return rc;
}

extern "C" ReturnCode atmUpdateTranLastLSN(DapContext *context, HSHMEMB h, const LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_atmUpdateTranLastLSN);
  TCB *tcb = attTCBAddress(h);
  ReturnCode rc = 0;
  if (tcb == nullptr) {
    rc = atmNoTable(KJFN_atmUpdateTranLastLSN, 1);
  } else if (!redo_done()) {
    tcb->LastLSN = *lsn;
  } else if ((rc = atmAcquireDataMutex(context, h)) == 0) {
    finish_pending(tcb);
    tcb->ReplayLSN = *lsn;
    lcsStoreFence();
    tcb->TranState |= attF_LASTLSN_UPDATE;
    lcsStoreFence();
    finish_pending(tcb);
    if (tcb->QueueOperationMark != 0) {
      // The store's operation on the queue ends with its LSN in the transaction.
      void *address = nullptr;
      if (xcsHSHMEMBtoPTRFn(&tcb->QueueInOperation, &address) == 0 && address != nullptr)
        static_cast<QHandle *>(address)->Store.RecoveryBits &= ~aqsR_PENDING_LSN;
      lcsStoreFence();
      tcb->QueueOperationMark = 0;
    }
    rc = atmReleaseDataMutex(context, h);
  }
  xtrFNC_EXIT(KJFN_atmUpdateTranLastLSN, rc);
  return rc;
}

extern "C" ReturnCode atmUpdateTranReplayLSN(DapContext *, HSHMEMB h, const LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_atmUpdateTranReplayLSN);
  if (TCB *tcb = attTCBAddress(h)) tcb->ReplayLSN = *lsn;
  xtrFNC_EXIT(KJFN_atmUpdateTranReplayLSN, 0);
  return 0;
}
