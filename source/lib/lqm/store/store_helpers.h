/*
 * Small helpers the store's file and log routines share (C++ only): the
 * queue's logged state, words at offsets of byte records, the announcement
 * of a link rewrite in the QControl, and the QueueBuffer pad elements.
 */
#ifndef LQM_STORE_STORE_HELPERS_H
#define LQM_STORE_STORE_HELPERS_H

#include <cstring>

#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/queue_file_layouts.h"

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

}  // namespace aqs

#endif
