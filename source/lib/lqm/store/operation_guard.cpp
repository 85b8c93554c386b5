/*
 * The queue operation guard (operation_guard.h): the guarded frame of store
 * entries, the start of an operation, and the recovery of a step a process
 * left unfinished.
 *
 * Records: a queue's opWord and recoveryBits, the repair words of QControl;
 * the connection's attached queue. The order of stores is what makes the
 * guard work: the words are set before a change and cleared after it, with
 * fences between, and no atomic read-modify-write is needed because the
 * caller holds the queue's object lock.
 *
 * A trap inside the store (a signal the common services turn into a jump to
 * the innermost recovery point) ends the entry with 0x40406110 and the queue
 * marked damaged; the words it left set make the next operation on the queue
 * repair it first.
 */
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_log_records.h"
#include "shared_memory_sets.h"
#include "signals.h"
#include "threads.h"
#include "trace.h"

namespace {

bool restart_mode(const StoreOpContext *op) { return op->Thread != nullptr && op->Thread->RestartMode != 0; }

// The queue's own memory set, when it has one that is attached per process.
bool own_set(const QHandle *qh) {
  const StoreQueueSection &s = qh->Store;
  return (s.Flags & (aqsF_NOT_ATTACHED | aqsF_QUEUE_SET_HEAP)) == 0 && s.HeapSet.Valid != 0;
}

void clear_derived(StoreOpContext *op) {
  op->DetailTable = op->QueueBuffer = nullptr;
  op->SpaceDirectory = op->AllocMapDirectory = nullptr;
  op->ChunkFullMap = nullptr;
}

// Codes a recovery routine may end with; any other is reported and becomes damage.
ReturnCode recovery_result(FunctionId fid, const QHandle *qh, ReturnCode rc) {
  if (rc == 0 || rc == lrcE_OBJECT_DAMAGED || xcsIsStopCode(rc)) return rc;
  xcsFFST(4, xtrFID_INDEX(fid), 0, rc, xcsInserts(rc), xcsDumpList({{"QHandle", qh, sizeof *qh}}), 0, 0);
  return lrcE_OBJECT_DAMAGED;
}

ReturnCode push(xehRecoveryFrame *frame) {
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (t == nullptr) return xecC_E_NOT_INIT;
  // The store keeps the common services' last point for their own guarded updates inside it.
  if (t->Recovery.Top + 1 >= aqsMAX_NESTED_OPERATIONS) {
    t->Recovery.State = xehSTATE_ACTIVE;
    return xecE_E_RECOVERY_STACK_FULL;
  }
  return xehPushRecovery(frame);
}

// Pops the point the frame pushed: 0, 0x20806058, 0x20806096.
ReturnCode pop(xehRecoveryFrame *frame) {
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (t == nullptr) return xecC_E_NOT_INIT;
  return xehPopRecovery(frame);
}

/*
 * The compensation record of an undone link or selector rewrite, written in
 * the interrupted operation's transaction: its chain continues from the
 * record of the rewrite when that was logged. The connection repairing the
 * queue may belong to another transaction; it keeps its own then.
 */
ReturnCode log_compensation(StoreOpContext *op, QHandle *qh, const aqlEntry &entry) {
  StoreThreadArea *t = op->Thread;
  const QControl *c = op->Control;
  const HSHMEMB ownTran = t->TranBlock;
  const LSN ownLast = t->LastLSN;
  t->TranBlock = c->OpTran;
  t->LastLSN = (qh->Store.RecoveryBits & aqsR_LINK_LOGGED) != 0 ? c->OpLSN : LSN{};
  LSN lsn;
  const ReturnCode rc = aqlLogCLR(op, qh, &c->OpPrevLSN, 1, &entry, &lsn);
  if (std::memcmp(&ownTran, &c->OpTran, sizeof ownTran) != 0) {
    t->TranBlock = ownTran;
    t->LastLSN = ownLast;
  }
  return rc;
}

}  // namespace

extern "C" QHandle *aqsAttachedQueue(DapContext *context) noexcept {
  return context != nullptr ? aocContextFields(context)->AttachedQueue : nullptr;
}

extern "C" ReturnCode aqsAttachQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqsAttachQueue);
  ReturnCode rc = 0;
  if (own_set(qh) && aqsAttachedQueue(op->Dap) != qh) {
    HSHMEMS set = qh->Store.HeapSet;
    rc = xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, 3, &set, nullptr, nullptr);
    if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
    if (rc == 0) {
      aocContextFields(op->Dap)->AttachedQueue = qh;
      if (op->Thread != nullptr) op->Thread->Attached = 1;
    } else {
      xcsFFST(4, xtrFID_INDEX(KJFN_aqsAttachQueue), 1, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
      rc = lrcE_OBJECT_DAMAGED;
    }
  }
  xtrFNC_EXIT(KJFN_aqsAttachQueue, rc);
  return rc;
}

extern "C" ReturnCode aqsDetachQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqsDetachQueue);
  ReturnCode rc = 0;
  if (qh != nullptr && own_set(qh) && aqsAttachedQueue(op->Dap) == qh) {
    rc = xcsDisconnectSharedMem(qh->Store.HeapSet);
    if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS || rc == xecS_E_NOT_CONNECTED) {
      rc = 0;
      aocContextFields(op->Dap)->AttachedQueue = nullptr;
      if (op->Thread != nullptr) op->Thread->Attached = 0;
    } else if (!xcsIsStopCode(rc)) {
      xcsFFST(4, xtrFID_INDEX(KJFN_aqsDetachQueue), 2, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
      rc = lrcE_OBJECT_DAMAGED;
    }
  }
  clear_derived(op);
  xtrFNC_EXIT(KJFN_aqsDetachQueue, rc);
  return rc;
}

extern "C" ReturnCode aqqRecoverQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqqRecoverQueue);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  QControl *c = op->Control;
  if ((s->RecoveryBits & aqsR_ATTRS) != 0) {
    rc = aqqSetQAttrs(op, qh, 1);
    if (rc == 0) s->RecoveryBits &= ~aqsR_ATTRS;
  }
  if (rc == 0 && (s->RecoveryBits & aqsR_LINK) != 0 && c != nullptr) {
    const bool pad = qh->ObjectType == apiOT_SCRATCH_PAD;
    if (s->OpWord == aqsOP_CHANGING) {
      // The operation did not reach its end: the old value goes back, forced, after a
      // compensation record in the interrupted operation's transaction tells redo of it.
      const aqlEntry entry =
          pad ? aqlWordEntry(c->PendingOffset, c->PendingValue) : aqlLinkEntry(c->PendingOffset, c->PendingValue);
      if ((s->Flags & aqsF_LOGGED) != 0 && op->Thread != nullptr) rc = log_compensation(op, qh, entry);
      if (rc == 0) rc = aqpWriteData(op, qh, aqpFILE | aqpFORCE, entry.Value, entry.Locn, entry.Length);
    } else if (pad && c->PendingOffset >= aqsPAD_FILE_OFFSET && op->QueueBuffer != nullptr) {
      // The new half is current: the in-memory selector follows the file.
      const uint32_t index = (c->PendingOffset - aqsPAD_FILE_OFFSET) / aqsPAD_FILE_BYTES;
      if (index < static_cast<uint32_t>(qh->Attributes.ScratchPad.NumRecords)) {
        auto *selector = reinterpret_cast<int32_t *>(static_cast<char *>(op->QueueBuffer) +
                                                     index * aqsPAD_ELEMENT_SIZE + aqsPAD_DATA_IN_ELEMENT);
        *selector = c->PendingValue == 0 ? 1 : 0;
      }
    }
    if (rc == 0) s->RecoveryBits &= ~(aqsR_LINK | aqsR_LINK_LOGGED);
  }
  rc = recovery_result(KJFN_aqqRecoverQueue, qh, rc);
  xtrFNC_EXIT(KJFN_aqqRecoverQueue, rc);
  return rc;
}

extern "C" ReturnCode aqsRecoverQOp(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqsRecoverQOp);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  if (s->OpWord == aqsOP_IDLE) {
    // Nothing was in progress: the bits are stale.
    s->RecoveryBits = 0;
  } else {
    aqsDeriveHeapPointers(op);
    uint32_t &bits = s->RecoveryBits;
    if ((bits & aqsR_ATTRS) != 0 || ((bits & aqsR_LINK) != 0 && (bits & aqsR_IN_MEMORY) == 0))
      rc = aqqRecoverQueue(op, qh);
    if (rc == 0 && (bits & aqsR_RING) != 0 && (rc = aqsRepairBrowseRing(op, qh)) == 0) bits &= ~aqsR_RING;
    if (rc == 0 && (bits & aqsR_IN_MEMORY) != 0) rc = aqhRecoverQueue(op, qh);
    if (rc == 0 && (bits & aqsR_DEFERRED) != 0 && (rc = aqqFlushDeferred(op, qh)) == 0) bits &= ~aqsR_DEFERRED;
    if (rc == 0 && (bits & aqsR_LOAD) != 0) {
      if (s->OpWord == aqsOP_CHANGING && op->Control != nullptr) aqs::RestoreDepthSnapshot(op->Control, qh);
      bits &= ~aqsR_LOAD;
    }
    if (rc == 0 && (bits & aqsR_PURGE) != 0 && (rc = aqsPurgeQueue(op, qh)) == 0) bits &= ~aqsR_PURGE;
    if (rc == 0 && (bits & aqsR_PURGED) != 0 && (rc = aqhResetQueue(op, qh)) == 0) bits &= ~aqsR_PURGED;
    if (rc == 0 && (bits & aqsR_HEAP) != 0) rc = aqsReleaseQHeap(op, qh);
    if (rc == 0 && (bits & aqsR_QCTL) != 0) rc = aqsReleaseQCtl(op, qh);
    rc = recovery_result(KJFN_aqsRecoverQOp, qh, rc);
  }
  xtrFNC_EXIT(KJFN_aqsRecoverQOp, rc);
  return rc;
}

extern "C" ReturnCode aqsDoStartQOp(StoreOpContext *op, QHandle *qh, xehRecoveryFrame *frame) noexcept {
  xtrFNC_ENTRY(KJFN_aqsStartQOp);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  if (!restart_mode(op) && (qh->Flags & aocF_DAMAGED) != 0) {
    rc = lrcE_OBJECT_DAMAGED;
  } else if ((rc = push(frame)) != 0) {
    // Nothing was pushed, nothing changed.
    xcsFFSTUnexpectedRC(KJFN_aqsStartQOp, 1, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    QHandle *attached = aqsAttachedQueue(op->Dap);
    const bool keep = (s->Flags & aqsF_SCRATCH_PAD) != 0;
    if (attached != nullptr && attached != qh && !keep) rc = aqsDetachQueue(op, attached);
    if (rc == 0 && attached != qh && !keep) rc = aqsAttachQueue(op, qh);
    if (rc == 0) aqsDeriveHeapPointers(op);
    if (rc == 0 && s->OpWord != aqsOP_IDLE) {
      rc = aqsRecoverQOp(op, qh);
      if (rc == lrcE_OBJECT_DAMAGED && restart_mode(op)) {
        // During restart a damaged queue is marked and the work goes on without it.
        aocMarkDamagedObject(op->Dap, qh);
        rc = 0;
      }
    }
    if (rc == 0) {
      s->RecoveryBits = 0;
      s->OpWord = aqsOP_IDLE;
    } else {
      rc = aocCombineCodes(rc, aqsDetachQueue(op, qh));
      pop(frame);
    }
  }
  xtrFNC_EXIT(KJFN_aqsStartQOp, rc);
  return rc;
}

extern "C" ReturnCode aqsCheckStarted(StoreOpContext *op, uint32_t n, uint32_t probe) noexcept {
  if (aqsResolveGlobalHeap() != nullptr && op->Thread != nullptr && op->Thread->State == 1) return 0;
  xcsFFST(4, static_cast<uint16_t>(n), probe, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
  return arcE_NOT_STARTED;
}

extern "C" __attribute__((noinline)) ReturnCode aqsRunGuarded(StoreOpContext *op, QHandle *qh, uint32_t n,
                                                              aqsGuardedBody body, void *argument) noexcept {
  xtrFNC_ENTRY(xtrFID(4, n));
  aqsResolveGlobalHeap();
  xehRecoveryFrame frame;
  // The signal mask is not saved with the context (a system call on every store
  // entry): the jump back leaves only the fault's own signal blocked, which the
  // handler blocks for its length, and that is given back here.
  if (sigsetjmp(frame.Env, 0) != 0) {
    // Resumed from a trap inside the operation: the handler has popped the point.
    if (ThreadControlBlock *t = xihQueryThreadEntry()) {
      t->Recovery.State = t->Recovery.Top < 0 ? xehSTATE_NONE : xehSTATE_ACTIVE;
      if (t->Recovery.LastSignal != 0) {
        sigset_t fault;
        sigemptyset(&fault);
        sigaddset(&fault, static_cast<int>(t->Recovery.LastSignal));
        pthread_sigmask(SIG_UNBLOCK, &fault, nullptr);
      }
    }
    if (CSCtrl != nullptr && CSCtrl->Initialised)
      xehTrapSignalsF();
    else
      xehTrapSignalsUninitialisedF();
    xcsFFST(4, aqsFRAME_START_FUNCTION, 0, xecSTOP_ALL, xcsInserts(), xcsDumpList({{"QHandle", qh, sizeof *qh}}),
            0x2000, 0);
    aqsDetachQueue(op, qh);
    aocMarkDamagedObject(op->Dap, qh);
    xtrFNC_EXIT(xtrFID(4, n), xecSTOP_ALL);
    return xecSTOP_ALL;
  }
  ReturnCode result = aqsDoStartQOp(op, qh, &frame);
  if (result == 0) {
    result = body(op, qh, argument);
    StoreQueueSection *s = &qh->Store;
    ReturnCode r = 0;
    if (s->OpWord != aqsOP_IDLE) {
      r = aqsRecoverQOp(op, qh);
      if (r != 0 && r != lrcE_OBJECT_DAMAGED && !xcsIsStopCode(r)) {
        xcsFFST(4, aqsFRAME_END_FUNCTION, 0, r, xcsInserts(r), xcsDumpList({{"QHandle", qh, sizeof *qh}}), 0, 0);
        r = lrcE_OBJECT_DAMAGED;
      }
    }
    if (r == 0) {
      s->OpWord = aqsOP_IDLE;
      s->RecoveryBits = 0;
    }
    ReturnCode p = pop(&frame);
    if (p != 0 && p != lrcE_STORAGE_NOT_AVAILABLE && p != lrcE_RESOURCE_PROBLEM && p != lrcE_UNEXPECTED_ERROR &&
        !xcsIsStopCode(p)) {
      xcsFFST(4, aqsFRAME_END_FUNCTION, 1, xecF_E_UNEXPECTED_RC, xcsInserts(p), nullptr, 0, 0);
      p = lrcE_UNEXPECTED_ERROR;
    }
    result = aocCombineCodes(result, aocCombineCodes(r, p));
  }
  xtrFNC_EXIT(xtrFID(4, n), result);
  return result;
}
