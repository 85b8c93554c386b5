/*
 * Small helpers the store's routines share (C++ only): the queue's logged
 * state, words at offsets of byte records, the announcement of a link
 * rewrite in the QControl, the QueueBuffer pad elements, the sets a queue's
 * memory comes from, block addresses and their release, the depth snapshot,
 * the start of a change under opWord 2, the walk of a cursor ring, and the
 * load and unload for the kernel that queues and scratch pads share.
 */
#ifndef LQM_STORE_STORE_HELPERS_H
#define LQM_STORE_STORE_HELPERS_H

#include <cstring>

#include "lqm/catalogue/cell_links.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/queue_file_layouts.h"
#include "lqm/store/store_log_records.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"

namespace aqs {

inline bool Logged(const QHandle *qh) { return (qh->Store.Flags & aqsF_LOGGED) != 0; }

inline int32_t WordAt(const void *record, uint32_t offset) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(record) + offset, sizeof v);
  return v;
}
inline void SetWordAt(void *record, uint32_t offset, int32_t v) {
  std::memcpy(static_cast<uint8_t *>(record) + offset, &v, sizeof v);
}

// The null LSN of the session (all zero).
inline LSN NullLSN() { return LSN{}; }

/*
 * A link at position is about to change from value: the guard can undo the
 * rewrite from these words until the caller clears recoveryBits 0x200.
 */
inline void AnnounceRewrite(StoreOpContext *op, uint32_t position, int32_t value) {
  QControl *c = op->Control;
  c->PendingOffset = position;
  c->PendingValue = value;
  if (op->Thread != nullptr) {
    c->OpPrevLSN = op->Thread->LastLSN;
    c->OpTran = op->Thread->TranBlock;
  }
  lcsStoreFence();
  op->Section->RecoveryBits |= aqsR_LINK;
}

/*
 * Spans of a put's data: the request's pieces seen as one run of message
 * bytes, cut at any offset. At most eight spans are collected (a log record's
 * limit); the request has four pieces at most, so any range fits.
 */
struct Spans {
  const void *address[8];
  uint32_t length[8];
  uint32_t count = 0;
  void add(const void *a, uint32_t n) {
    if (n == 0 || count == 8) return;
    address[count] = a;
    length[count++] = n;
  }
};

// Adds the message bytes [offset, offset + length) of the pieces to spans.
inline void TakeData(uint32_t pieceCount, const void *const *addresses, const uint32_t *lengths, uint32_t offset,
                     uint32_t length, Spans *spans) {
  for (uint32_t i = 0; i < pieceCount && length > 0; ++i) {
    if (offset >= lengths[i]) {
      offset -= lengths[i];
      continue;
    }
    const uint32_t n = lengths[i] - offset < length ? lengths[i] - offset : length;
    spans->add(static_cast<const uint8_t *>(addresses[i]) + offset, n);
    length -= n;
    offset = 0;
  }
}

// The element of pad index in a scratch-pad object's pad array, null when out of range.
inline uint8_t *PadElement(const StoreOpContext *op, const QHandle *qh, uint32_t pad) {
  if (op->QueueBuffer == nullptr || pad >= static_cast<uint32_t>(qh->Attributes.ScratchPad.NumRecords)) return nullptr;
  return static_cast<uint8_t *>(op->QueueBuffer) + pad * aqsPAD_ELEMENT_SIZE;
}

// The address of a block in this process; null for a null handle or one that does not translate.
template <typename T>
T *AddressOf(const HSHMEMB &h) {
  void *a = nullptr;
  if (h.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&h, &a) != 0) return nullptr;
  return static_cast<T *>(a);
}

/*
 * The Spc of a unit index through the space table (directory slot i >> 17,
 * page slot (i >> 9) & 255, entry i & 511); null for index 0 or a unit whose
 * page or block does not exist. The hot path of every chain walk.
 */
inline Spc *SpcAt(const StoreOpContext *op, uint32_t index) {
  if (op->SpaceDirectory == nullptr) return nullptr;
  const auto *page = AddressOf<HSHMEMB>(op->SpaceDirectory[index >> 17]);
  Spc *block = page != nullptr ? AddressOf<Spc>(page[(index >> 9) & (aqsBLOCKS_PER_PAGE - 1)]) : nullptr;
  return block != nullptr ? &block[index & (aqsSPC_PER_BLOCK - 1)] : nullptr;
}
inline Spc *SpcOf(const StoreOpContext *op, uint32_t index) { return index != 0 ? SpcAt(op, index) : nullptr; }

// The queue's unit size (512 until the storage block is known).
inline uint32_t Granularity(const StoreOpContext *op) {
  return op->Control != nullptr && op->Control->Storage.Granularity != 0 ? op->Control->Storage.Granularity : 512;
}

// A store tuning word, or the fallback while it is not given (-1) or there is no session.
inline uint32_t Tuning(uint32_t word, uint32_t fallback) {
  if (labpSessionAnchor == nullptr) return fallback;
  const uint32_t v = labpSessionAnchor->Tuning.Word[word];
  return v == 0xFFFFFFFFu ? fallback : v;
}

// Whether the log is up (DapState bit 0x1).
inline bool LogUp() {
  const DapSessionData *session = aocSessionData();
  return session != nullptr && (session->State & aocSTATE_LOG_UP) != 0;
}

// The persistence layer's queue set (the store's default heap set).
inline HSHMEMS QueueSet() {
  DapSessionData *session = aocSessionData();
  return session != nullptr ? session->QueueSet : NULL_HSHMEMS;
}

// The set the queue's heap is taken from: the queue set, or the queue's own.
inline HSHMEMS HeapSetOf(const StoreQueueSection *s) {
  return (s->Flags & aqsF_QUEUE_SET_HEAP) != 0 ? QueueSet() : s->HeapSet;
}

// Nulls the handle, then frees its block: a release repeated after a crash skips what is gone.
inline void ReleaseBlock(HSHMEMB *handle) {
  if (handle->Set.Valid == 0) return;
  const HSHMEMB h = *handle;
  *handle = NULL_HSHMEMB;
  lcsStoreFence();
  xcsFreeMemBlock(h.Set, h);
}

// QControl's depth snapshot of the counters an operation changes, and putting it back.
inline void TakeDepthSnapshot(QControl *c, const QHandle *qh) {
  const LocalQAttrs &a = qh->Attributes.Local;
  int32_t *snap = c->DepthSnapshot;
  snap[aqsSNAP_DEPTH] = a.CurrentDepth;
  snap[aqsSNAP_TRIGGER_ELIGIBLE] = a.TriggerEligibleCount;
  snap[aqsSNAP_HIGH_DEPTH] = a.HighDepth;
  snap[aqsSNAP_UNCOMMITTED] = a.StoreWord1;
  snap[aqsSNAP_PUTS] = static_cast<int32_t>(a.EnqueueCount);
  snap[aqsSNAP_GETS] = static_cast<int32_t>(a.DequeueCount);
}
inline void RestoreDepthSnapshot(const QControl *c, QHandle *qh) {
  LocalQAttrs &a = qh->Attributes.Local;
  const int32_t *snap = c->DepthSnapshot;
  a.CurrentDepth = snap[aqsSNAP_DEPTH];
  a.TriggerEligibleCount = snap[aqsSNAP_TRIGGER_ELIGIBLE];
  a.HighDepth = snap[aqsSNAP_HIGH_DEPTH];
  a.StoreWord1 = snap[aqsSNAP_UNCOMMITTED];
  a.EnqueueCount = static_cast<uint32_t>(snap[aqsSNAP_PUTS]);
  a.DequeueCount = static_cast<uint32_t>(snap[aqsSNAP_GETS]);
}

/*
 * A change of the queue's memory begins: the bits of an earlier completed
 * step go first, then opWord 2, so that a death in between finds nothing to
 * complete and nothing to undo.
 */
inline void BeginChange(StoreQueueSection *s) {
  s->RecoveryBits = 0;
  lcsStoreFence();
  s->OpWord = aqsOP_CHANGING;
  lcsStoreFence();
}

/*
 * Calls visit(cursor) for every cursor of the queue's ring (the anchor left
 * out), stopping at the first non-zero result. A ring longer than any pool
 * could hold is damage.
 */
template <typename Visit>
ReturnCode ForEachCursor(const StoreOpContext *op, Visit visit) {
  const QControl *c = op->Control;
  if (c == nullptr || xstIsNullHQC(c->CursorAnchor)) return 0;
  void *p = nullptr;
  if (xcsHQCtoPTRFn(c->CursorAnchor, &p) != 0 || p == nullptr) return lrcE_OBJECT_DAMAGED;
  HQC at = static_cast<BrowseCursor *>(p)->Links.Next;
  for (uint32_t steps = 0; !xstEqualHQC(at, c->CursorAnchor); ++steps) {
    if (steps > 1000000u || xcsHQCtoPTRFn(at, &p) != 0 || p == nullptr) return lrcE_OBJECT_DAMAGED;
    auto *cursor = static_cast<BrowseCursor *>(p);
    if (const ReturnCode rc = visit(cursor); rc != 0) return rc;
    at = cursor->Links.Next;
  }
  return 0;
}

// An entry's started check (function n, the probe), then its work in the guard frame.
inline ReturnCode Guarded(DapContext *context, QHandle *qh, uint32_t n, aqsGuardedBody body, void *argument,
                          uint32_t probe = 0) {
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  const ReturnCode rc = aqsCheckStarted(&op, n, probe);
  return rc != 0 ? rc : aqsRunGuarded(&op, qh, n, body, argument);
}

/*
 * The first access of a queue or scratch pad (entry n): its body in the guard
 * frame unless it is accessed already; a failed access releases the control
 * it built; the file is closed in every case.
 */
inline ReturnCode AccessGuarded(DapContext *context, QHandle *qh, uint32_t n, aqsGuardedBody body) {
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, n, 0);
  if (rc == 0 && (qh->Store.Flags & aqsF_ACCESSED) == 0) {
    rc = aqsRunGuarded(&op, qh, n, body, nullptr);
    if (rc != 0) aqsReleaseQCtl(&op, qh);
    rc = aocCombineCodes(rc, aqmCloseQueue(context, qh));
  }
  return rc;
}

// The kernel section's open count (QHandle offset 964).
inline uint32_t OpenCount(const QHandle *qh) {
  uint32_t n;
  std::memcpy(&n, qh->Kernel + 4, sizeof n);
  return n;
}

/*
 * Whether an object's contents stay in memory though the kernel lets it go:
 * while it is being destroyed; a queue while it holds uncommitted messages; a
 * scratch pad while the kernel still has it open or a unit of work holds one
 * of its pads.
 */
inline bool ContentsStay(const QHandle *qh) {
  const StoreQueueSection &s = qh->Store;
  if ((s.Flags & aqsF_DESTROYING) != 0) return true;
  if ((s.Flags & aqsF_SCRATCH_PAD) == 0) return qh->Attributes.Local.StoreWord1 != 0;
  return OpenCount(qh) != 0 || (s.Flags & aqsF_PAD_UNCOMMITTED) != 0;
}

/*
 * The start of an unload for the kernel, queue or scratch pad: the object is
 * no longer loaded for it; false when its contents stay (ContentsStay), else
 * the unload is marked pending and its writes unforced.
 */
inline bool BeginUnload(QHandle *qh) {
  StoreQueueSection *s = &qh->Store;
  s->Flags &= ~aqsF_KERNEL_LOADED;
  if (ContentsStay(qh)) return false;
  s->Flags |= aqsF_UNLOAD_PENDING | aqsF_UNFORCED;
  return true;
}

/*
 * A load for the kernel, queue or scratch pad: an unload still pending is
 * called off, build makes the contents when they are not in memory, and the
 * object is then the kernel's, its file closed.
 */
inline ReturnCode LoadForKernel(StoreOpContext *op, QHandle *qh, ReturnCode (*build)(StoreOpContext *, QHandle *)) {
  StoreQueueSection *s = &qh->Store;
  s->Flags &= ~(aqsF_UNLOAD_PENDING | aqsF_BUFFER_APPENDED);
  ReturnCode rc = (s->Flags & aqsF_LOADED) == 0 ? build(op, qh) : 0;
  if (rc == 0) {
    s->Flags |= aqsF_KERNEL_LOADED;
    rc = aqpClose(op, qh);
  }
  return rc;
}

}  // namespace aqs

#endif
