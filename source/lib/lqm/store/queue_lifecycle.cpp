/*
 * A local queue's life in the store (store_interface.h): creation of its
 * file, the first access that builds its control, load and unload of its
 * messages for the kernel, purge, attribute update, depth invalidation,
 * destruction and release, and its browse cursors.
 *
 * Records: the StoreQueueSection's flags (0x1 local, 0x2 not temporary, 0x4
 * logged, 0x20 in memory, 0x40 loaded by the kernel, 0x80 and 0x400 unload
 * pending, 0x100 accessed, 0x1000 kept open, 0x4000 being destroyed, 0x8000
 * and 0x10000 memory from the queue set); the connection's restartMode.
 *
 * Locks: none of its own; the caller holds the queue's object lock (create
 * and destroy also the catalogue lock).
 *
 * Crash: each guarded entry runs its work inside the operation guard, whose
 * words make the next operation finish or undo what a dead process left;
 * a failed access releases the control it built, a failed load the heap.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/queue_headers.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_interface.h"
#include "lqm/store/store_log_records.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

void set_restart_mode(StoreOpContext *op, uint32_t mode) {
  if (op->Thread != nullptr) op->Thread->RestartMode = mode;
}

// The uncommitted work a destroy, release or purge must not cut through.
bool uncommitted_in_memory(const QHandle *qh) {
  return (qh->Store.Flags & aqsF_LOADED) != 0 && qh->Attributes.Local.StoreWord1 != 0;
}

ReturnCode access_body(StoreOpContext *op, QHandle *qh, void *) {
  ReturnCode rc = aqsInitQCtl(op, qh);
  if (rc == 0) rc = aqqAccessQueue(op, qh);
  if (rc == 0) {
    StoreQueueSection *s = &qh->Store;
    const LocalQAttrs &a = qh->Attributes.Local;
    if (a.Q.QueueType == kqaQT_LOCAL) {
      s->Flags |= aqsF_LOCAL_QUEUE;
      if (a.DefinitionKind != kqaDK_TEMPORARY_DYNAMIC) s->Flags |= aqsF_NOT_TEMPORARY;
      if (a.DefinitionKind == kqaDK_PREDEFINED) s->Flags |= aqsF_KEEP_OPEN;
    }
    if (aqs::LogUp()) s->Flags |= aqsF_LOGGED;
    s->Flags |= aqsF_ACCESSED | aqsF_NOT_ATTACHED | aqsF_QUEUE_SET_HEAP;
  }
  return rc;
}

struct DestroyWork {
  uint32_t releaseControl;
};

ReturnCode destroy_body(StoreOpContext *op, QHandle *qh, void *argument) {
  StoreQueueSection *s = &qh->Store;
  // A damaged queue is no longer the kernel's to hold loaded.
  if ((qh->Flags & aocF_DAMAGED) != 0) s->Flags &= ~aqsF_KERNEL_LOADED;
  if ((s->Flags & aqsF_KERNEL_LOADED) != 0) return arcE_Q_LOADED;
  if ((s->Flags & aqsF_NOT_TEMPORARY) != 0 && uncommitted_in_memory(qh)) return arcE_Q_NOT_EMPTY;
  if (static_cast<DestroyWork *>(argument)->releaseControl == 1) aqsReleaseQCtl(op, qh);
  s->Flags |= aqsF_DESTROYING;
  return aqqDestroyQueue(op, qh);
}

ReturnCode release_body(StoreOpContext *op, QHandle *qh, void *) {
  if ((qh->Store.Flags & aqsF_KERNEL_LOADED) != 0) return arcE_Q_LOADED;
  if (uncommitted_in_memory(qh)) return arcE_Q_NOT_EMPTY;
  return aqsReleaseQCtl(op, qh);
}

ReturnCode update_body(StoreOpContext *op, QHandle *qh, void *argument) {
  return aqqUpdateQAttrs(op, qh, argument);
}

// The messages in a heap of the queue's own, read from its file; a failed read lets the heap go.
ReturnCode build_messages(StoreOpContext *op, QHandle *qh) {
  ReturnCode rc = aqsInitQHeap(op, qh);
  if (rc == 0) rc = aqhLoadQueue(op, qh);
  if (rc != 0) aqsReleaseQHeap(op, qh);
  return rc;
}

ReturnCode load_body(StoreOpContext *op, QHandle *qh, void *) { return aqs::LoadForKernel(op, qh, build_messages); }

ReturnCode unload_body(StoreOpContext *op, QHandle *qh, void *) {
  if (!aqs::BeginUnload(qh)) return 0;
  if ((qh->Store.Flags & aqsF_SCRATCH_PAD) != 0 || qh->Attributes.Local.CurrentDepth == 0)
    return aqhUnloadQueue(op, qh);
  // The messages stay until the queue's next checkpoint, which is brought closer.
  return aqs::Logged(qh) ? almAdjustCheckPoint(op->Dap, static_cast<int32_t>(aqs::Tuning(aqsTUNE_UNLOAD_PHASE1, 5))) : 0;
}

ReturnCode purge_body(StoreOpContext *op, QHandle *qh, void *) {
  if ((qh->Store.Flags & aqsF_KERNEL_LOADED) != 0) return arcE_Q_LOADED;
  if (uncommitted_in_memory(qh)) return arcE_Q_NOT_EMPTY;
  return aqsPurgeQueue(op, qh);
}

ReturnCode invalidate_body(StoreOpContext *op, QHandle *qh, void *) { return aqqResetQDepth(op, qh, -1); }

ReturnCode browse_create_body(StoreOpContext *op, QHandle *qh, void *argument) {
  return aqsAllocBcid(op, qh, static_cast<HQC *>(argument));
}

ReturnCode browse_destroy_body(StoreOpContext *op, QHandle *qh, void *argument) {
  const HQC handle = *static_cast<const HQC *>(argument);
  BrowseCursor *cursor = nullptr;
  ReturnCode rc = aqsCheckBcid(op, qh, handle, &cursor);
  if (rc == 0) rc = aqsReleaseBcid(op, qh, handle);
  return rc;
}

ReturnCode browse_unlock_body(StoreOpContext *op, QHandle *qh, void *argument) {
  BrowseCursor *cursor = nullptr;
  ReturnCode rc = aqsCheckBcid(op, qh, *static_cast<const HQC *>(argument), &cursor);
  if (rc == 0)
    rc = (cursor->Flags & aqhBC_LOCKED) != 0 ? aqhUnlockBrowseMsg(op, qh, cursor)
                                              : static_cast<ReturnCode>(lrcW_NO_MSG_LOCKED);
  return rc;
}

using aqs::Guarded;

bool local(const QHandle *qh) { return (qh->Store.Flags & aqsF_LOCAL_QUEUE) != 0; }

// An entry (function n) that only a local queue takes: the started check, then its body in the guard frame.
ReturnCode local_guarded(DapContext *context, QHandle *qh, uint32_t n, aqsGuardedBody body, void *argument) {
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  const ReturnCode rc = aqsCheckStarted(&op, n, 0);
  if (rc != 0) return rc;
  return local(qh) ? aqsRunGuarded(&op, qh, n, body, argument) : arcE_BAD_PARAMETER;
}

}  // namespace

extern "C" ReturnCode aqsCheckBcid(StoreOpContext *op, QHandle *qh, HQC handle, BrowseCursor **out) noexcept {
  xtrFNC_ENTRY(KJFN_aqsCheckBcid);
  (void)op;
  ReturnCode rc = arcE_BAD_PARAMETER;
  *out = nullptr;
  void *p = nullptr;
  if (!xstIsNullHQC(handle) && xcsHQCtoPTRFn(handle, &p) == 0 && p != nullptr) {
    auto *cursor = static_cast<BrowseCursor *>(p);
    if (std::memcmp(cursor->StrucId, aqsCURSOR_EYE, 4) == 0 && xstEqualHQC(cursor->Self, handle) &&
        xstEqualHSHMEMB(cursor->Owner, qh->Self)) {
      *out = cursor;
      rc = 0;
    }
  }
  xtrFNC_EXIT(KJFN_aqsCheckBcid, rc);
  return rc;
}

extern "C" ReturnCode aqmCreateQueue(DapContext *context, QHandle *qh, void *attributes, const void *fileHandle,
                                     uint32_t log) noexcept {
  xtrFNC_ENTRY(KJFN_aqmCreateQueue);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 4, 0);
  if (rc == 0) {
    if (fileHandle != nullptr) std::memcpy(&qh->Store.FileHandle, fileHandle, aqmFILE_HANDLE_LENGTH);
    if (aqs::LogUp()) qh->Store.Flags |= aqsF_LOGGED;
    aqsDeriveHeapPointers(&op);
    rc = aqqCreateQueue(&op, qh, attributes, log);
  }
  xtrFNC_EXIT(KJFN_aqmCreateQueue, rc);
  return rc;
}

extern "C" ReturnCode aqmDoAccessQueue(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmAccessQueue);
  const ReturnCode rc = aqs::AccessGuarded(context, qh, 5, access_body);
  xtrFNC_EXIT(KJFN_aqmAccessQueue, rc);
  return rc;
}

extern "C" ReturnCode aqmDestroyQueue(DapContext *context, QHandle *qh, uint32_t releaseControl) noexcept {
  xtrFNC_ENTRY(KJFN_aqmDeleteQueue);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 6, 0);
  if (rc != 0) {
    set_restart_mode(&op, 0);
  } else {
    // A queue already marked damaged can still be destroyed.
    set_restart_mode(&op, 1);
    if ((qh->Store.Flags & aqsF_ACCESSED) == 0) {
      aqsDeriveHeapPointers(&op);
      rc = aqqDestroyQueue(&op, qh);
    } else {
      DestroyWork work{releaseControl};
      rc = aqsRunGuarded(&op, qh, 6, destroy_body, &work);
    }
    rc = aocCombineCodes(rc, aqmCloseQueue(context, qh));
    set_restart_mode(&op, 0);
  }
  xtrFNC_EXIT(KJFN_aqmDeleteQueue, rc);
  return rc;
}

extern "C" ReturnCode aqmReleaseQueue(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmReleaseQueue);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 25, 0);
  if (rc == 0 && (qh->Store.Flags & aqsF_ACCESSED) != 0) {
    set_restart_mode(&op, 1);
    rc = aqsRunGuarded(&op, qh, 25, release_body, nullptr);
    set_restart_mode(&op, 0);
  }
  xtrFNC_EXIT(KJFN_aqmReleaseQueue, rc);
  return rc;
}

extern "C" ReturnCode aqmUpdateQAttrs(DapContext *context, QHandle *qh, const void *attributes) noexcept {
  xtrFNC_ENTRY(KJFN_aqmUpdateQAttrs);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 7, 0);
  if (rc == 0 && (qh->Store.Flags & aqsF_ACCESSED) == 0) rc = aqmDoAccessQueue(context, qh);
  if (rc == 0) {
    aqsBuildOpContext(&op, context, qh);
    rc = aqsRunGuarded(&op, qh, 7, update_body, const_cast<void *>(attributes));
    rc = aocCombineCodes(rc, aqmCloseQueue(context, qh));
  }
  xtrFNC_EXIT(KJFN_aqmUpdateQAttrs, rc);
  return rc;
}

extern "C" ReturnCode aqmLoadQueue(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmLoadQueue);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  if (!local(qh)) {
    rc = arcE_BAD_PARAMETER;
  } else if ((s->Flags & aqsF_KERNEL_LOADED) == 0) {
    rc = Guarded(context, qh, 8, load_body, nullptr);
    // A heap of the queue's own set is attached per call only, unless the queue set holds it.
    if (rc == 0 && (s->Flags & (aqsF_NOT_ATTACHED | aqsF_QUEUE_SET_HEAP)) == aqsF_NOT_ATTACHED &&
        s->HeapSet.Valid != 0)
      xcsDisconnectSharedMem(s->HeapSet);
  }
  xtrFNC_EXIT(KJFN_aqmLoadQueue, rc);
  return rc;
}

extern "C" ReturnCode aqmUnloadQueue(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmUnloadQueue);
  ReturnCode rc = 0;
  if (!local(qh)) {
    rc = arcE_BAD_PARAMETER;
  } else if ((qh->Flags & aocF_NOT_LIVE) == 0 && (qh->Store.Flags & aqsF_KERNEL_LOADED) != 0) {
    rc = Guarded(context, qh, 9, unload_body, nullptr);
    rc = aocCombineCodes(rc, aqmCloseQueue(context, qh));
  }
  xtrFNC_EXIT(KJFN_aqmUnloadQueue, rc);
  return rc;
}

extern "C" ReturnCode aqmPurgeQueue(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmPurgeQueue);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 10, 0);
  if (rc == 0 && !local(qh)) {
    rc = arcE_BAD_PARAMETER;
  } else if (rc == 0) {
    rc = aqsRunGuarded(&op, qh, 10, purge_body, nullptr);
    rc = aocCombineCodes(rc, aqmCloseQueue(context, qh));
  }
  xtrFNC_EXIT(KJFN_aqmPurgeQueue, rc);
  return rc;
}

extern "C" ReturnCode aqmInvalidateQDepth(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmInvalidateQDepth);
  const ReturnCode rc = Guarded(context, qh, 35, invalidate_body, nullptr, 10);
  xtrFNC_EXIT(KJFN_aqmInvalidateQDepth, rc);
  return rc;
}

extern "C" ReturnCode aqmBrowseCreate(DapContext *context, QHandle *qh, HQC *cursor) noexcept {
  xtrFNC_ENTRY(KJFN_aqmBrowseCreate);
  const ReturnCode rc = local_guarded(context, qh, 13, browse_create_body, cursor);
  xtrFNC_EXIT(KJFN_aqmBrowseCreate, rc);
  return rc;
}

extern "C" ReturnCode aqmBrowseDestroy(DapContext *context, QHandle *qh, HQC cursor) noexcept {
  xtrFNC_ENTRY(KJFN_aqmBrowseDestroy);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 14, 0);
  if (rc == 0 && !local(qh))
    rc = arcE_BAD_PARAMETER;
  else if (rc == 0 && (qh->Flags & aocF_NOT_LIVE) == 0)
    rc = aqsRunGuarded(&op, qh, 14, browse_destroy_body, &cursor);
  xtrFNC_EXIT(KJFN_aqmBrowseDestroy, rc);
  return rc;
}

extern "C" ReturnCode aqmBrowseUnlock(DapContext *context, QHandle *qh, HQC cursor) noexcept {
  xtrFNC_ENTRY(KJFN_aqmBrowseUnlock);
  const ReturnCode rc = local_guarded(context, qh, 24, browse_unlock_body, &cursor);
  xtrFNC_EXIT(KJFN_aqmBrowseUnlock, rc);
  return rc;
}
