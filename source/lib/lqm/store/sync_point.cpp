/*
 * The store's side of a sync point: walking a transaction's soft log and
 * applying the prepare, commit or rollback of each entry to its queue
 * (aqmSyncPoint, aqhRollbackAction, aqhSyncPointAction), telling the
 * transaction manager whether a transaction has finished store work
 * (aqmQueryActive), and completing or undoing what a dead process left in a
 * queue (aqmDoRecoverQueue).
 *
 * Records read: the TCB's entry count, soft-log copies and rebuilt flag; the
 * store's fields of each SLE (soft_logs.h). Records written: the queue's
 * opWord, recoveryBits and QControl work words, the Spc descriptors and
 * chains through the in-memory routines, the file chain through the record
 * layer.
 *
 * Locks: the transaction manager holds the object lock of every queue the
 * soft log names for the length of aqmSyncPoint; aqmQueryActive takes and
 * gives back each queue's object lock itself. The store takes none.
 *
 * Crash: each entry's action sets opWord 2 and its recovery bits before it
 * changes anything and ends with the in-memory completion, so a process
 * that dies inside one entry leaves the queue to its next user, whose
 * operation start (or aqmDoRecoverQueue) completes or undoes the step. The
 * entries after it are untouched; the transaction manager finishes the unit
 * of work at restart.
 */
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/deferred_links.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/message_groups.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/scratch_pads.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_interface.h"
#include "lqm/store/store_log_records.h"
#include "lqm/store/sync_point.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_neighbours.h"
#include "shared_memory_handles.h"
#include "trace.h"

namespace {

constexpr uint32_t kSyncPointFn = 20;
constexpr uint32_t kQueryActiveFn = 22;
constexpr uint32_t kRecoverQueueFn = 15;
constexpr uint32_t kRollbackActionFn = 72;
constexpr uint32_t kSyncPointActionFn = 73;

constexpr uint32_t kKindMask = aqsSLE_OP_PUT | aqsSLE_OP_GET | aqsSLE_OP_PAD;

QHandle *queue_of(const SLE *e) {
  void *address = nullptr;
  if (e->Queue.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&e->Queue, &address) != 0) return nullptr;
  return static_cast<QHandle *>(address);
}

// A soft log that contradicts the queue: the unit of work cannot be finished safely.
ReturnCode broken(uint32_t n, uint32_t probe, QHandle *qh, const void *what, uint32_t length, const char *label) {
  xcsFFST(4, static_cast<uint16_t>(n), probe, xecSTOP_ALL, xcsInserts(),
          xcsDumpList({{"QHandle", qh, sizeof *qh}, {label, what, length}}), 0x2000, 0);
  return xecSTOP_ALL;
}

ReturnCode broken_entry(uint32_t n, uint32_t probe, QHandle *qh, const SLE *e) {
  return broken(n, probe, qh, e, sizeof *e, "SLE");
}

ReturnCode broken_spc(uint32_t n, uint32_t probe, QHandle *qh, const Spc *spc, const SLE *e) {
  return spc != nullptr ? broken(n, probe, qh, spc, sizeof *spc, "Spc") : broken_entry(n, probe, qh, e);
}

// A queue found damaged is marked and left; the sync point goes on with the other entries.
ReturnCode skip_damaged(DapContext *context, QHandle *qh, ReturnCode rc) {
  if (rc != lrcE_OBJECT_DAMAGED) return rc;
  aocMarkDamagedObject(context, qh);
  return 0;
}

// ---- the walk's queue switching ----

/*
 * The queue stays in memory after the sync point while something still
 * needs it: loaded by the kernel, being destroyed, uncommitted messages, or
 * (a scratch-pad object) openers or an uncommitted update.
 */
bool stays(const QHandle *qh) {
  const StoreQueueSection &s = qh->Store;
  if ((s.Flags & (aqsF_KERNEL_LOADED | aqsF_DESTROYING)) != 0) return true;
  if ((s.Flags & aqsF_SCRATCH_PAD) == 0) return qh->Attributes.Local.StoreWord1 != 0;
  return aqs::OpenCount(qh) != 0 || (s.Flags & aqsF_PAD_UNCOMMITTED) != 0;
}

ReturnCode let_go_body(StoreOpContext *op, QHandle *qh, void *) {
  if (stays(qh)) return 0;
  StoreQueueSection *s = &qh->Store;
  s->Flags |= aqsF_UNLOAD_PENDING | aqsF_UNFORCED;
  if (qh->Attributes.Local.CurrentDepth == 0) return aqhUnloadQueue(op, qh);
  // The messages stay until the queue's next checkpoint, which is brought closer.
  return aqs::Logged(qh) ? almAdjustCheckPoint(op->Dap, static_cast<int32_t>(aqs::Tuning(aqsTUNE_UNLOAD_PHASE1, 5)))
                         : 0;
}

ReturnCode no_work(StoreOpContext *, QHandle *, void *) { return 0; }

}  // namespace

// ---- one entry's file part of a rollback ----

extern "C" ReturnCode aqhRollbackAction(StoreOpContext *op, QHandle *qh, SLE *e) noexcept {
  xtrFNC_ENTRY(KJFN_aqhRollbackAction);
  ReturnCode rc = 0;
  const bool pad = (qh->Store.Flags & aqsF_SCRATCH_PAD) != 0;
  Spc *spc = pad ? nullptr : aqs::SpcOf(op, e->SpaceIndex);
  const uint32_t kind = e->Operation & kKindMask;
  if (!xstEqualHSHMEMB(e->Queue, qh->Self)) {
    rc = broken_entry(kRollbackActionFn, 0, qh, e);
  } else if (kind == aqsSLE_OP_PUT && !pad) {
    if (spc == nullptr || (spc->Flags & aqsSPC_PUT_UNCOMMITTED) == 0)
      rc = broken_spc(kRollbackActionFn, 1, qh, spc, e);
    else if ((e->Operation & aqsSLE_OP_STAYS) == 0)
      rc = aqqDeQueueMsg(op, qh, aqmQOPPUTRBCK, spc);
  } else if (kind == aqsSLE_OP_GET && !pad) {
    if (spc == nullptr || (spc->Flags & aqsSPC_GOT_UNCOMMITTED) == 0)
      rc = broken_spc(kRollbackActionFn, 2, qh, spc, e);
    else
      rc = aqqReQueueMsg(op, qh, aqmQOPGETRBCK, spc);
  } else if (kind == aqsSLE_OP_PAD && pad) {
    rc = aqqRollbackScratchPad(op, qh, e->SpaceIndex);
  } else {
    rc = broken_entry(kRollbackActionFn, 3, qh, e);
  }
  if (rc == 0 && op->Thread != nullptr && op->Thread->Logged == 1) {
    // A compensation record was written: its LSN is the operation's from now on.
    op->Control->OpLSN = op->Thread->LastLSN;
    op->Section->OpWord = aqsOP_CHANGING;
  }
  xtrFNC_EXIT(KJFN_aqhRollbackAction, rc);
  return rc;
}

// ---- one entry's prepare, commit or rollback ----

namespace {

ReturnCode put_action(StoreOpContext *op, QHandle *qh, SLE *e, Spc *spc, uint32_t action) {
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  if (spc == nullptr || (spc->Flags & aqsSPC_PUT_UNCOMMITTED) == 0)
    return broken_spc(kSyncPointActionFn, 1, qh, spc, e);
  const bool got = (spc->Flags & aqsSPC_GOT_UNCOMMITTED) != 0;
  const bool owed = (spc->Flags & aqsSPC_LINK_OWED) != 0;
  if (action == aqsSYNC_PREPARE) return owed && !got ? aqqEnsureDeferred(op, qh, spc, aqqDL_ADDITION, 0) : 0;
  if (action == aqsSYNC_ROLLBACK && (e->Operation & aqsSLE_OP_STAYS) == 0) {
    c->SecondFlags = 0;
    c->WorkingWord = spc->FirstUnit;
    lcsStoreFence();
    s->RecoveryBits |= aqsR_REMOVING;
    return aqhRemoveMsg(op, qh, spc, aqmQOPPUTRBCK);
  }
  // Commit, or a rollback of a put that stays: the message becomes committed.
  uint16_t flags = 0;
  if (got)
    flags = owed ? (aqsSPC_LINK_OWED | aqsSPC_GOT_UNCOMMITTED) : aqsSPC_GOT_UNCOMMITTED;
  else if ((spc->Flags & aqsSPC_LINKED) != 0)
    flags = aqsSPC_PERSISTENT;
  c->SpcFlags = flags;
  c->OperationWord = spc->FirstUnit;
  // An owed link that cannot be written now is still owed: the next checkpoint or recovery writes it.
  if (owed && !got) (void)aqqEnsureDeferred(op, qh, spc, aqqDL_ADDITION, 0);
  // The last message of a group, or a last segment, is there for everyone now.
  if ((spc->Flags & aqsSPC_GROUP_BITS) != 0) {
    const ReturnCode rc = aqhCommitGroupCell(op, spc);
    if (rc != 0) return rc;
  }
  lcsStoreFence();
  s->RecoveryBits |= aqsR_PLACING;
  return aqhAddMsg(op, qh, spc, aqmQOPPUTCMT);
}

ReturnCode get_action(StoreOpContext *op, QHandle *qh, SLE *e, Spc *spc, uint32_t action) {
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  if (spc == nullptr || (spc->Flags & aqsSPC_GOT_UNCOMMITTED) == 0)
    return broken_spc(kSyncPointActionFn, 2, qh, spc, e);
  const bool put = (spc->Flags & aqsSPC_PUT_UNCOMMITTED) != 0;
  const bool owed = (spc->Flags & aqsSPC_LINK_OWED) != 0;
  if (action == aqsSYNC_PREPARE) return owed && !put ? aqqEnsureDeferred(op, qh, spc, aqqDL_REMOVAL, 0) : 0;
  if (action == aqsSYNC_ROLLBACK) {
    uint16_t flags = (spc->Flags & aqsSPC_LINKED) != 0 ? aqsSPC_PERSISTENT : 0;
    if (put) flags |= owed ? (aqsSPC_LINK_OWED | aqsSPC_PUT_UNCOMMITTED) : aqsSPC_PUT_UNCOMMITTED;
    c->SpcFlags = flags;
    c->OperationWord = spc->FirstUnit;
    lcsStoreFence();
    s->RecoveryBits |= aqsR_PLACING;
    return aqhAddMsg(op, qh, spc, aqmQOPGETRBCK);
  }
  // The commit goes on whatever the owed link's write gives: the link stays owed if it failed.
  if (owed && !put) (void)aqqEnsureDeferred(op, qh, spc, aqqDL_REMOVAL, 0);
  c->SecondFlags = 0;
  c->WorkingWord = spc->FirstUnit;
  lcsStoreFence();
  s->RecoveryBits |= aqsR_REMOVING;
  return aqhRemoveMsg(op, qh, spc, aqmQOPGETCMT);
}

}  // namespace

extern "C" ReturnCode aqhSyncPointAction(StoreOpContext *op, QHandle *qh, SLE *e, uint32_t action) noexcept {
  xtrFNC_ENTRY(KJFN_aqhSyncPtAction);
  ReturnCode rc = 0;
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  const bool destroying = (s->Flags & aqsF_DESTROYING) != 0;
  const bool pad = !destroying && (s->Flags & aqsF_SCRATCH_PAD) != 0;
  Spc *spc = destroying || pad ? nullptr : aqs::SpcOf(op, e->SpaceIndex);
  const uint32_t kind = e->Operation & kKindMask;
  if (!xstEqualHSHMEMB(e->Queue, qh->Self)) {
    rc = broken_entry(kSyncPointActionFn, 0, qh, e);
  } else {
    c->OperationWord = e->SpaceIndex;
    c->WorkingWord = e->SpaceIndex;
    s->OpWord = aqsOP_CHANGING;
    if (!destroying && !pad) {
      aqs::TakeDepthSnapshot(c, qh);
      lcsStoreFence();
      s->RecoveryBits |= aqsR_LOAD;
    }
    if (op->Thread != nullptr) c->OpTran = op->Thread->TranBlock;
    c->SoftLogIndex = e->Index;
    // Once applied, the entry is marked so that a sync point driven again after a failure skips it.
    if (action != aqsSYNC_PREPARE) {
      lcsStoreFence();
      s->RecoveryBits |= aqsR_CLEAR_COMPLETE;
    }
    if (destroying) {
      if (action != aqsSYNC_PREPARE) {
        int32_t &u = qh->Attributes.Local.StoreWord1;
        u = u > 0 ? u - 1 : 0;
      }
    } else if (pad) {
      rc = kind == aqsSLE_OP_PAD ? aqqPadSyncPointAction(op, qh, e->SpaceIndex, action)
                                 : broken_entry(kSyncPointActionFn, 5, qh, e);
    } else if (kind == aqsSLE_OP_PUT) {
      rc = put_action(op, qh, e, spc, action);
    } else if (kind == aqsSLE_OP_GET) {
      rc = get_action(op, qh, e, spc, action);
    } else {
      rc = broken_entry(kSyncPointActionFn, 3, qh, e);
    }
  }
  KJM_CRASH_POINT("store-sync-changed");
  if (rc == 0) {
    lcsStoreFence();
    s->OpWord = aqsOP_COMPLETING;
    KJM_CRASH_POINT("store-sync-completing");
    rc = aqhRecoverQueue(op, qh);
  }
  KJM_CRASH_POINT("store-sync-completed");
  xtrFNC_EXIT(KJFN_aqhSyncPtAction, rc);
  return rc;
}

extern "C" void aqsClearEntryComplete(StoreOpContext *op) noexcept {
  const QControl *c = op->Control;
  if (c == nullptr) return;
  const TCB *tcb = attTCBAddress(c->OpTran);
  SLE *e = tcb != nullptr && c->SoftLogIndex < tcb->SLECount ? atmSoftLogEntry(tcb, c->SoftLogIndex) : nullptr;
  if (e != nullptr) e->Flags &= ~aqsSLE_COMPLETE;
}

// ---- the walk ----

namespace {

struct EntryWork {
  SLE *entry;
  uint32_t action;
};

ReturnCode entry_body(StoreOpContext *op, QHandle *qh, void *argument) {
  const auto *w = static_cast<const EntryWork *>(argument);
  // The start of the operation completed what a dead process left of this entry's own step: applied once.
  if ((w->entry->Flags & aqsSLE_COMPLETE) == 0) return 0;
  if (op->Thread != nullptr) {
    op->Thread->Logged = 0;
    op->Thread->UndoNextLSN = w->entry->PrevLSN;
    op->Thread->InUnitOfWork = 1;
  }
  ReturnCode rc = 0;
  if (w->action == aqsSYNC_ROLLBACK && (qh->Store.Flags & aqsF_DESTROYING) == 0) {
    rc = aqhRollbackAction(op, qh, w->entry);
    rc = skip_damaged(op->Dap, qh, rc);
  }
  if (rc == 0) {
    rc = aqhSyncPointAction(op, qh, w->entry, w->action);
    rc = skip_damaged(op->Dap, qh, rc);
  }
  return rc;
}

// Closes the queue's file unless it was open in this process before the sync point came to it.
ReturnCode finish_queue(DapContext *context, QHandle *qh, bool wasOpen) {
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsRunGuarded(&op, qh, kSyncPointFn, let_go_body, nullptr);
  rc = skip_damaged(context, qh, rc);
  if (!wasOpen) rc = aocCombineCodes(rc, aqmCloseQueue(context, qh));
  return rc;
}

bool file_open(DapContext *context, const QHandle *qh) {
  uint32_t open = 0;
  return adhQueryOpen(context, &qh->Store.FileHandle, &open) == 0 && open != 0;
}

}  // namespace

extern "C" ReturnCode aqmSyncPoint(DapContext *context, HSHMEMB tcbBlock, uint32_t action) noexcept {
  xtrFNC_ENTRY(KJFN_aqmSyncPoint);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, nullptr);
  TCB *tcb = attTCBAddress(tcbBlock);
  ReturnCode rc = aqsCheckStarted(&op, kSyncPointFn, 0);
  if (rc == 0 && tcb == nullptr) rc = lrcE_UNEXPECTED_ERROR;
  if (rc == 0 && action != aqsSYNC_PREPARE && action != aqsSYNC_COMMIT && action != aqsSYNC_ROLLBACK)
    rc = arcE_BAD_PARAMETER;
  StoreThreadArea *t = op.Thread;
  if (rc == 0) {
    t->TranBlock = tcbBlock;
    t->LastLSN = tcb->LastLSN;
    const uint32_t n = tcb->SLECount;
    // Rebuilt soft logs hold their entries newest first: commit oldest first, roll back newest first.
    const bool backwards = tcb->Rebuilt != 0 ? action == aqsSYNC_COMMIT : action == aqsSYNC_ROLLBACK;
    t->RestartMode = 1;
    QHandle *current = nullptr;
    bool wasOpen = false;
    for (uint32_t i = 0; rc == 0 && i < n; ++i) {
      SLE *e = atmSoftLogEntry(tcb, backwards ? n - 1 - i : i);
      if (e == nullptr || (e->Flags & aqsSLE_COMPLETE) == 0) continue;
      QHandle *qh = queue_of(e);
      if (qh == nullptr) {
        xcsFFST(4, kSyncPointFn, 2, xecSTOP_ALL, xcsInserts(i), xcsDumpList({{"SLE", e, sizeof *e}}), 0, 0);
        rc = xecSTOP_ALL;
        break;
      }
      if (current != nullptr && std::memcmp(&current->Qid, &qh->Qid, sizeof qh->Qid) != 0) {
        rc = finish_queue(context, current, wasOpen);
        current = nullptr;
      }
      if (rc != 0) break;
      if (current == nullptr) {
        current = qh;
        wasOpen = file_open(context, qh);
      }
      StoreOpContext entryOp;
      aqsBuildOpContext(&entryOp, context, qh);
      EntryWork work{e, action};
      rc = aqsRunGuarded(&entryOp, qh, kSyncPointFn, entry_body, &work);
      rc = skip_damaged(context, qh, rc);
    }
    if (current != nullptr) rc = aocCombineCodes(rc, finish_queue(context, current, wasOpen));
  }
  if (t != nullptr) t->RestartMode = 0;
  if (rc != 0) {
    // A unit of work that cannot be finished stops the queue manager: restart finishes it from the log.
    xcsFFST(4, kSyncPointFn, 1, rc, xcsInserts(rc), nullptr, 0x2000, 0);
    rc = xecSTOP_ALL;
  }
  xtrFNC_EXIT(KJFN_aqmSyncPoint, rc);
  return rc;
}

// ---- the activity query and queue recovery ----

extern "C" ReturnCode aqmQueryActive(DapContext *context, HSHMEMB tcbBlock) noexcept {
  xtrFNC_ENTRY(KJFN_aqmQueryActive);
  ReturnCode rc = 0;
  bool active = false;
  const TCB *tcb = attTCBAddress(tcbBlock);
  const uint32_t n = tcb != nullptr ? tcb->SLECount : 0;
  for (uint32_t i = 0; rc == 0 && !active && i < n; ++i) {
    const SLE *e = atmSoftLogEntry(tcb, i);
    if (e == nullptr || (e->Flags & atmSLE_ALLOCATED) == 0) continue;
    if ((e->Flags & aqsSLE_COMPLETE) == 0 && (e->Flags & atmSLE_FILLED) != 0) {
      // An operation that did not finish: its queue's recovery decides whether it now has.
      QHandle *qh = queue_of(e);
      if (qh == nullptr) continue;
      rc = aocLockQHandle(context, qh);
      if (rc != 0) break;
      if (qh->Store.OpWord != aqsOP_IDLE) rc = aqmDoRecoverQueue(context, qh);
      rc = aocCombineCodes(rc, aocUnlockQHandle(context, qh));
    }
    if (rc == 0 && (e->Flags & aqsSLE_COMPLETE) != 0) active = true;
  }
  if (rc == 0 && active) rc = arcE_STILL_ACTIVE;
  xtrFNC_EXIT(KJFN_aqmQueryActive, rc);
  return rc;
}

extern "C" ReturnCode aqmDoRecoverQueue(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmDoRecoverQueue);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  // The operation start repairs a set opWord; the frame's epilogue repairs again if that left it set.
  ReturnCode rc = aqsCheckStarted(&op, kRecoverQueueFn, 0);
  if (rc == 0) {
    rc = aqsRunGuarded(&op, qh, kRecoverQueueFn, no_work, nullptr);
    rc = aocCombineCodes(rc, aqmCloseQueue(context, qh));
  }
  xtrFNC_EXIT(KJFN_aqmDoRecoverQueue, rc);
  return rc;
}
