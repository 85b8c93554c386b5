/*
 * A put or get that joins the connection's unit of work (joined_work.h):
 * the transaction it belongs to, its start record before the first logged
 * operation, the pending-LSN cross-link between queue and transaction, the
 * soft-log entry that names the message for the sync point, and the
 * completion or undo of those steps by the in-memory repair.
 *
 * Records: the thread area's TranBlock, InUnitOfWork and LastLSN;
 * QControl's OpTransaction, OpTran, SoftLogIndex and OpLSN; the section's
 * recovery bits 0x2000 (entry taken), 0x4000 (LSN to record), 0x10000
 * (cross-link), 0x20000 (last LSN read); the TCB's queue-operation mark and
 * soft log.
 *
 * Locks: the caller holds the queue's object lock; the transaction's data
 * mutex is taken when the last LSN is read and held until the operation's
 * completion or undo records the LSN or drops the cross-link (the data
 * mutex comes after the object lock, and the table mutex that the start
 * record takes comes before it).
 *
 * Crash: each step is recorded in a recovery bit before it is relied on; a
 * process that dies leaves the bits to the queue's next operation, whose
 * undo gives the entry back for reuse (it stays allocated, without its
 * complete bit) and drops the cross-link. A dead holder's data mutex is
 * taken over by that repair.
 */
#include "lqm/store/joined_work.h"

#include <cstddef>

#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/unit_of_work.h"
#include "lqm/transactions/xa_verbs.h"
#include "lqm/store/store_log_records.h"
#include "shared_memory_handles.h"

// The store reads these fields of the transaction block by offset when it logs.
static_assert(aqlTCB_XTRANID_OFFSET == offsetof(TCB, Tranid) && aqlTCB_SPACE_HDL_OFFSET == offsetof(TCB, SpaceHandle),
              "the store's offsets of the TCB's identifier and space handle");

namespace {

TCB *transaction_of(const StoreOpContext *op) {
  return op->Thread != nullptr ? attTCBAddress(op->Thread->TranBlock) : nullptr;
}

SLE *operation_entry(const StoreOpContext *op) {
  const TCB *tcb = attTCBAddress(op->Control->OpTransaction);
  const uint32_t k = op->Control->SoftLogIndex;
  return tcb != nullptr && k < tcb->SLECount + 1 ? atmSoftLogEntry(tcb, k) : nullptr;
}

// Drops the cross-link under the transaction's data mutex: its mark, the queue's bit.
void drop_cross_link(StoreOpContext *op) {
  StoreQueueSection *s = op->Section;
  const HSHMEMB h = op->Control->OpTransaction;
  TCB *tcb = attTCBAddress(h);
  if (tcb != nullptr && atmAcquireDataMutex(op->Dap, h) == 0) {
    tcb->QueueOperationMark = 0;
    s->RecoveryBits &= ~aqsR_PENDING_LSN;
    atmReleaseDataMutex(op->Dap, h);
  }
  s->RecoveryBits &= ~(aqsR_PENDING_LSN | aqsR_LAST_LSN);
}

}  // namespace

extern "C" ReturnCode aqhJoinUnitOfWork(StoreOpContext *op) noexcept {
  const DapSessionData *session = aocSessionData();
  if (session == nullptr || (session->State & aocSTATE_TRANSACTIONS_UP) == 0 || op->Thread == nullptr)
    return arcE_SYNCPOINT_NOT_AVAILABLE;
  HSHMEMB h = NULL_HSHMEMB;
  ReturnCode rc = atmGetTranDetails(op->Dap, &h);
  // A transaction whose start record is not written yet is joined all the same: the first logged step writes it.
  if (rc == arcW_SOFT_TRANSACTION) rc = 0;
  if (rc != 0) return xcsIsStopCode(rc) ? rc : static_cast<ReturnCode>(arcE_SYNCPOINT_NOT_AVAILABLE);
  op->Control->OpTransaction = h;
  op->Thread->TranBlock = h;
  op->Thread->InUnitOfWork = 1;
  return 0;
}

extern "C" ReturnCode aqhJoinStep(StoreOpContext *op, QHandle *qh, uint32_t persistent, uint32_t allowance,
                                  uint32_t operation, uint32_t spaceIndex, SLE **entry) noexcept {
  StoreThreadArea *t = op->Thread;
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  const HSHMEMB h = t->TranBlock;
  TCB *tcb = transaction_of(op);
  *entry = nullptr;
  if (tcb == nullptr) return arcE_SYNCPOINT_NOT_AVAILABLE;
  ReturnCode rc = 0;
  if (persistent != 0 && (tcb->TranState & attF_LOGGED) == 0) rc = atmHardenTransaction(op->Dap, h, &t->LastLSN);
  if (rc == 0) {
    lcsStoreFence();
    s->RecoveryBits |= aqsR_LAST_LSN;
    lcsStoreFence();
    // The data mutex stays held until the operation's LSN is recorded or the link dropped.
    rc = atmEnquireTranLastLSN(op->Dap, h, 1, &t->LastLSN);
  }
  if (rc == 0) {
    c->OpTran = h;
    tcb->QueueInOperation = qh->Self;
    lcsStoreFence();
    tcb->QueueOperationMark = 1;
    lcsStoreFence();
    s->RecoveryBits |= aqsR_PENDING_LSN;
    if ((tcb->TranState & attF_ROLLBACK_ONLY) != 0) rc = lrcE_BACKED_OUT;
  }
  SLE *e = nullptr;
  if (rc == 0) {
    // An entry an interrupted operation left without its complete bit is taken again.
    if (tcb->SLECount > 0) {
      const SLE *last = atmSoftLogEntry(tcb, tcb->SLECount - 1);
      if (last != nullptr && (last->Flags & aqsSLE_COMPLETE) == 0) --tcb->SLECount;
    }
    rc = atmAllocNewSLE(op->Dap, h, allowance, &e);
  }
  if (rc == 0) {
    c->SoftLogIndex = tcb->SLECount;
    e->Flags = atmSLE_ALLOCATED;
    lcsStoreFence();
    ++tcb->SLECount;
    e->Operation = operation;
    e->Queue = qh->Self;
    e->SpaceIndex = spaceIndex;
    e->PrevLSN = t->LastLSN;
    e->RecordLSN = LSN{};
    e->Index = c->SoftLogIndex;
    lcsStoreFence();
    s->RecoveryBits |= aqsR_SOFT_LOG;
    lcsStoreFence();
    e->Flags |= atmSLE_FILLED | (persistent != 0 ? atmSLE_PERSISTENT : 0u);
    *entry = e;
  }
  return rc;
}

extern "C" void aqhRecordOperationLSN(StoreOpContext *op, SLE *entry) noexcept {
  if (op->Thread == nullptr || op->Thread->Logged != 1 || entry == nullptr) return;
  op->Control->OpLSN = op->Thread->LastLSN;
  entry->RecordLSN = op->Thread->LastLSN;
  lcsStoreFence();
  op->Section->RecoveryBits |= aqsR_RECORD_LSN;
}

extern "C" ReturnCode aqhCompleteJoinedWork(StoreOpContext *op) noexcept {
  StoreQueueSection *s = op->Section;
  uint32_t &bits = s->RecoveryBits;
  ReturnCode rc = 0;
  if ((bits & aqsR_SOFT_LOG) != 0) {
    if (SLE *e = operation_entry(op)) e->Flags |= aqsSLE_COMPLETE;
  }
  if ((bits & aqsR_RECORD_LSN) != 0) {
    rc = atmUpdateTranLastLSN(op->Dap, op->Control->OpTransaction, &op->Control->OpLSN);
    if (rc == 0) bits &= ~(aqsR_LAST_LSN | aqsR_PENDING_LSN);
  } else if ((bits & (aqsR_LAST_LSN | aqsR_PENDING_LSN)) != 0) {
    drop_cross_link(op);
  }
  return rc;
}

extern "C" ReturnCode aqhUndoJoinedWork(StoreOpContext *op) noexcept {
  StoreQueueSection *s = op->Section;
  if ((s->RecoveryBits & aqsR_SOFT_LOG) != 0) {
    if (SLE *e = operation_entry(op)) e->Flags &= ~(atmSLE_FILLED | aqsSLE_COMPLETE);
  }
  if ((s->RecoveryBits & (aqsR_LAST_LSN | aqsR_PENDING_LSN)) != 0) drop_cross_link(op);
  return 0;
}
