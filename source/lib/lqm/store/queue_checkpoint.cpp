/*
 * Queue checkpoint, shutdown and media image (queue_checkpoint.h): the
 * store's side of the object checkpoint (every queue written since its last
 * force made complete on disk), of the queue manager's stop (every queue in
 * its final, compacted form and its control let go), of a media image (how
 * many bytes of the file it must hold) and of the log-head reduction of a
 * prepared transaction (its soft log written as image records).
 *
 * Records: the StoreQueueSection's flags 0x80 (written since the last
 * force), 0x400 and 0x800 (an unload or a rechaining pending), 0x2000
 * (deferred links), 0x20 (in memory), 0x40 (loaded by the kernel).
 *
 * Locks: none of its own; the caller holds the queue's object lock.
 *
 * Crash: each queue entry runs inside the operation guard, so the next
 * operation on the queue finishes or undoes what a dead process left; a
 * checkpoint that dies leaves flag 0x80 set and the previous checkpoint in
 * force, and the next checkpoint forces the file again.
 */
#include "lqm/store/queue_checkpoint.h"

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/deferred_links.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/queue_headers.h"
#include "lqm/store/store_interface.h"
#include "lqm/store/store_log_records.h"
#include "trace.h"

namespace {

constexpr uint32_t kDiscardNonPersistent = 1; /* aqhCompactQueue at shutdown */
constexpr uint32_t kKeepAll = 0;              /* aqhCompactQueue for an image */
constexpr uint32_t kPersistentDepth = 1;      /* aqhReCalculateDepth: the persistent depth into the file */
constexpr uint32_t kUnloadFlags = aqsF_UNLOAD_PENDING | aqsF_BUFFER_APPENDED;

bool local_queue(const QHandle *qh) { return (qh->Store.Flags & aqsF_LOCAL_QUEUE) != 0; }
bool pad_object(const QHandle *qh) { return (qh->Store.Flags & aqsF_SCRATCH_PAD) != 0; }

bool uncommitted_work(const QHandle *qh) {
  if ((qh->ObjectType & apiOT_QUEUE) != 0) return qh->ObjectType == apiOT_LOCAL_QUEUE && qh->Attributes.Local.StoreWord1 != 0;
  return qh->ObjectType == apiOT_SCRATCH_PAD && (qh->Store.Flags & aqsF_PAD_UNCOMMITTED) != 0;
}

ReturnCode checkpoint_body(StoreOpContext *op, QHandle *qh, void *) {
  StoreQueueSection *s = &qh->Store;
  ReturnCode rc = 0;
  if ((s->Flags & aqsF_DEFERRED_LINKS) != 0) rc = aqqCopyDeferred(op, qh);
  if (rc == 0) rc = aqpCheckPointQ(op, qh, 0);
  if (rc == 0 && (s->Flags & kUnloadFlags) != 0) {
    rc = aqhUnloadQueue(op, qh);
    // Still pending: the next checkpoint must come back to this file.
    if ((s->Flags & kUnloadFlags) != 0) s->Flags |= aqsF_UNFORCED;
  }
  return rc;
}

struct ShutdownWork {
  uint32_t force;
};

ReturnCode shutdown_body(StoreOpContext *op, QHandle *qh, void *argument) {
  const uint32_t force = static_cast<const ShutdownWork *>(argument)->force;
  StoreQueueSection *s = &qh->Store;
  // Uncommitted work keeps the object as it is, unless a later step's code replaces this one.
  ReturnCode rc = uncommitted_work(qh) ? static_cast<ReturnCode>(lrcE_Q_NOT_EMPTY) : 0u;
  if (local_queue(qh)) {
    rc = aqhReCalculateDepth(op, qh, kPersistentDepth);
    if (rc == 0 && (s->Flags & aqsF_DEFERRED_LINKS) != 0) rc = aqqFlushDeferred(op, qh);
    if (rc == 0) rc = aqhCompactQueue(op, qh, kDiscardNonPersistent);
  }
  if (pad_object(qh)) {
    if ((s->Flags & aqsF_DEFERRED_LINKS) != 0) rc = aqqFlushDeferred(op, qh);
  } else if (rc == 0) {
    rc = aqhTruncateQueue(op, qh);
  }
  if (rc == 0) rc = aqhShutdownQueue(op, qh);
  if (rc == 0 || force == 1) rc = aocCombineCodes(rc, aqsReleaseQCtl(op, qh));
  return rc;
}

struct ImageWork {
  bool loadedHere;
  uint32_t *size;
};

ReturnCode image_body(StoreOpContext *op, QHandle *qh, void *argument) {
  auto *w = static_cast<ImageWork *>(argument);
  StoreQueueSection *s = &qh->Store;
  ReturnCode rc = 0;
  if (local_queue(qh)) {
    rc = aqhCompactQueue(op, qh, kKeepAll);
    if (rc == 0 && (s->Flags & aqsF_DEFERRED_LINKS) != 0) {
      rc = aqqResetQDepth(op, qh, -1);
      if (rc == 0) rc = aqqFlushDeferred(op, qh);
    }
    if (rc == 0) rc = aqhImageSize(op, qh, aqhIMAGE_FILE | aqhIMAGE_PERSISTENT, w->size);
    if (w->loadedHere) aqsReleaseQHeap(op, qh);
  } else if (pad_object(qh)) {
    if ((s->Flags & aqsF_DEFERRED_LINKS) != 0) rc = aqqFlushDeferred(op, qh);
    const int32_t pads = qh->Attributes.ScratchPad.NumRecords;
    *w->size = aqmPAD_IMAGE_BYTES * static_cast<uint32_t>(pads > 0 ? pads : 0) + aqmPAD_IMAGE_BASE;
    if (w->loadedHere) aqsReleaseQHeap(op, qh);
  } else {
    *w->size = aqmHEADER_IMAGE_BYTES;
  }
  return rc;
}

// The started check, then the work in the guard frame and the queue closed; nothing closed after a failed check.
ReturnCode guarded_and_closed(DapContext *context, QHandle *qh, uint32_t n, aqsGuardedBody body, void *argument) {
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, n, 0);
  if (rc == 0) rc = aocCombineCodes(aqsRunGuarded(&op, qh, n, body, argument), aqmCloseQueue(context, qh));
  return rc;
}

}  // namespace

extern "C" ReturnCode aqmCheckPointQueue(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmCheckPointQueue);
  const ReturnCode rc = guarded_and_closed(context, qh, 17, checkpoint_body, nullptr);
  xtrFNC_EXIT(KJFN_aqmCheckPointQueue, rc);
  return rc;
}

extern "C" ReturnCode aqmShutdownQueue(DapContext *context, QHandle *qh, uint32_t force) noexcept {
  xtrFNC_ENTRY(KJFN_aqmShutdownQueue);
  ShutdownWork work{force};
  const ReturnCode rc = guarded_and_closed(context, qh, 16, shutdown_body, &work);
  xtrFNC_EXIT(KJFN_aqmShutdownQueue, rc);
  return rc;
}

extern "C" ReturnCode aqmImageSize(DapContext *context, QHandle *qh, uint32_t *size) noexcept {
  xtrFNC_ENTRY(KJFN_aqmImageSize);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 21, 0);
  if (rc == 0) {
    StoreQueueSection *s = &qh->Store;
    ImageWork work{false, size};
    *size = 0;
    // Until its first access the section does not say what the object is: a queue read as a bare header loses its messages.
    if ((s->Flags & aqsF_ACCESSED) == 0) {
      if (qh->ObjectType == apiOT_SCRATCH_PAD) rc = aqmDoAccessScratchPad(context, qh);
      else if ((qh->ObjectType & apiOT_QUEUE) != 0) rc = aqmDoAccessQueue(context, qh);
    }
    if (rc != 0) {
      // Not accessed: nothing to size, and the close below has nothing to let go of but the file.
    } else if (local_queue(qh) && (s->Flags & aqsF_LOADED) == 0) {
      rc = aqmLoadQueue(context, qh);
      work.loadedHere = rc == 0;
      // Loaded for the image, not for the kernel: compaction needs it idle, and the release lets it go.
      if (rc == 0) s->Flags = (s->Flags & ~aqsF_KERNEL_LOADED) | aqsF_BUFFER_APPENDED;
    } else if (pad_object(qh) && (s->Flags & aqsF_LOADED) == 0) {
      rc = aqmLoadScratchPad(context, qh);
      work.loadedHere = rc == 0;
      if (rc == 0) s->Flags = (s->Flags & ~aqsF_KERNEL_LOADED) | aqsF_BUFFER_APPENDED;
    }
    if (rc == 0) {
      aqsBuildOpContext(&op, context, qh);
      rc = aqsRunGuarded(&op, qh, 21, image_body, &work);
    }
    rc = aocCombineCodes(rc, aqmCloseQueue(context, qh));
  }
  xtrFNC_EXIT(KJFN_aqmImageSize, rc);
  return rc;
}

extern "C" ReturnCode aqmSoftLogImage(DapContext *context, HSHMEMB tcb, LSN *first, LSN *last) noexcept {
  xtrFNC_ENTRY(KJFN_aqmSoftLogImage);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, nullptr);
  ReturnCode rc = aqsCheckStarted(&op, 26, 0);
  if (rc == 0) rc = aqhCreateSLImage(&op, tcb, first, last);
  xtrFNC_EXIT(KJFN_aqmSoftLogImage, rc);
  return rc;
}
