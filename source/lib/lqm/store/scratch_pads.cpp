/*
 * Scratch pads (scratch_pads.h): the file, its creation, access and
 * destruction, the pad array's load and unload, reading and updating a pad
 * with shadow halves, and the in-memory completion and rollback of an update.
 *
 * Records: the scratch-pad file; the section's QueueBuffer (the pad array);
 * QControl's announcement of a selector rewrite (pendingOffset,
 * pendingValue), word 88 (pad x 16 + new selector) and word 96 (the pad's
 * flags after the update; 0x2 selectors deferred).
 *
 * Locks: none of its own; the caller holds the object's lock.
 *
 * Crash: a creation writes the whole file with '?' first, forces it, then
 * writes the eye-catcher, forced, so a half-made file is never taken for a
 * pad. An update writes the non-current half (never read as current), logs
 * it, then writes the selector: a death before opWord 1 has the guard write
 * the old selector back; one after has the in-memory completion make the new
 * half current.
 */
#include "lqm/store/scratch_pads.h"

#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/deferred_links.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/joined_work.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/queue_headers.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_interface.h"
#include "lqm/store/store_log_records.h"
#include "lqm/store/sync_point.h"
#include "lqm/transactions/transaction_table.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint32_t kMaxPads = 65535u; /* the largest object a create record can describe */
constexpr uint32_t kPadObjectFlags = aqsF_SCRATCH_PAD | aqsF_KEEP_OPEN;

uint32_t pads_of(const QHandle *qh) {
  const int32_t n = qh->Attributes.ScratchPad.NumRecords;
  return n > 0 && static_cast<uint32_t>(n) <= kMaxPads ? static_cast<uint32_t>(n) : 0;
}
uint32_t pad_length(const QHandle *qh) {
  const int32_t l = qh->Attributes.ScratchPad.DataLength;
  return l > 0 && l <= static_cast<int32_t>(aqqPAD_HALF_LENGTH) ? static_cast<uint32_t>(l) : 0;
}
uint32_t file_length(uint32_t pads) { return aqsPAD_FILE_OFFSET + aqsPAD_FILE_BYTES * pads; }
uint32_t selector_offset(uint32_t pad) { return aqsPAD_FILE_OFFSET + aqsPAD_FILE_BYTES * pad; }
uint32_t half_offset(uint32_t pad, uint32_t half) { return selector_offset(pad) + 4 + aqqPAD_HALF_LENGTH * half; }

ScratchPadElement *element(const StoreOpContext *op, const QHandle *qh, uint32_t pad) {
  return reinterpret_cast<ScratchPadElement *>(aqs::PadElement(op, qh, pad));
}

// An object whose attribute record names no pads or too long a pad cannot have been made here.
ReturnCode check_shape(FunctionId fid, const QHandle *qh) {
  if (pads_of(qh) != 0 && pad_length(qh) != 0) return 0;
  xcsFFST(4, xtrFID_INDEX(fid), 5, lrcE_UNEXPECTED_ERROR, xcsInserts(qh->Attributes.ScratchPad.NumRecords,
                                                                      qh->Attributes.ScratchPad.DataLength),
          nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// Clamps the request into the pad and writes the corrected values back.
void normalise(const QHandle *qh, ScratchPadRequest *r) {
  const int32_t pads = static_cast<int32_t>(pads_of(qh)), length = static_cast<int32_t>(pad_length(qh));
  if (r->Pad < 0 || r->Pad >= pads) r->Pad = 0;
  if (r->Offset < 0 || r->Offset > length) r->Offset = 0;
  if (r->Length < 0 || r->Length > length) r->Length = length;
  if (r->Length > length - r->Offset) r->Length = length - r->Offset;
}

// The update's operation word, as its soft-log entry holds it and its log record carries it, so
// that a restart rebuilds the same entry from the record.
uint32_t pad_operation(uint32_t options) {
  return aqsSLE_OP_PAD | ((options & aqqPAD_MARK) != 0 ? aqsSLE_OP_PAD_STAYS : 0u);
}

uint8_t *data_of(void *request) { return static_cast<uint8_t *>(request) + aqqPAD_REQUEST_LENGTH; }

bool held(const ScratchPadElement *e) { return (e->Flags & aqqPAD_HELD) != 0; }

void set_uncommitted_flag(StoreOpContext *op, QHandle *qh) {
  bool any = false;
  for (uint32_t p = 0; p < pads_of(qh) && !any; ++p)
    if (const ScratchPadElement *e = element(op, qh, p)) any = held(e);
  if (any)
    qh->Store.Flags |= aqsF_PAD_UNCOMMITTED;
  else
    qh->Store.Flags &= ~aqsF_PAD_UNCOMMITTED;
}

using aqs::Guarded;

ReturnCode access_body(StoreOpContext *op, QHandle *qh, void *) {
  ReturnCode rc = aqsInitQCtl(op, qh);
  if (rc == 0) rc = aqqAccessScratchPad(op, qh);
  if (rc == 0) {
    qh->Store.Flags |= kPadObjectFlags | aqsF_ACCESSED;
    if (aqs::LogUp()) qh->Store.Flags |= aqsF_LOGGED;
  }
  return rc;
}

ReturnCode destroy_body(StoreOpContext *op, QHandle *qh, void *) {
  aqsReleaseQCtl(op, qh);
  return aqqDestroyScratchPad(op, qh);
}

// The pad array lives in the heap: a pad object has no messages to read in.
ReturnCode load_body(StoreOpContext *op, QHandle *qh, void *) { return aqs::LoadForKernel(op, qh, aqsInitQHeap); }

// Once neither the kernel nor a unit of work holds the pads, the array goes with its heap.
ReturnCode unload_body(StoreOpContext *op, QHandle *qh, void *) {
  if (!aqs::BeginUnload(qh)) return 0;
  ReturnCode rc = aqqFlushDeferred(op, qh);
  if (rc == 0) rc = aqsReleaseQHeap(op, qh);
  if (rc == 0) qh->Store.Flags &= ~(aqsF_UNLOAD_PENDING | aqsF_BUFFER_APPENDED);
  return rc;
}

// The pad array, built from the file when the object is not loaded.
ReturnCode ensure_array(StoreOpContext *op, QHandle *qh) {
  if (op->QueueBuffer != nullptr) return 0;
  ReturnCode rc = aqsInitQHeap(op, qh);
  if (rc == 0) rc = aqsDeriveHeapPointers(op);
  return rc;
}

struct QueryWork {
  uint32_t options;
  uint32_t *size;
  ScratchPadRequest *request;
};

struct SetWork {
  uint32_t options;
  uint32_t size;
  ScratchPadRequest *request;
};

// The update's steps; its leaves go on several paths, so they run in a routine of their own.
ReturnCode set_pad(StoreOpContext *op, QHandle *qh, uint32_t options, uint32_t size, ScratchPadRequest *r) {
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  ReturnCode rc = check_shape(KJFN_aqhSetScratchPad, qh);
  if (rc == 0) rc = ensure_array(op, qh);
  if (rc != 0) return rc;
  aqhPrepareOperation(op);
  aqs::BeginChange(s);
  normalise(qh, r);
  const uint32_t pad = static_cast<uint32_t>(r->Pad);
  if (size < static_cast<uint32_t>(r->Length) + aqqPAD_REQUEST_LENGTH) return lrcE_BUFFER_LENGTH_ERROR;
  const bool inUnit = (options & aqqPAD_IN_UNIT) != 0;
  SLE *entry = nullptr;
  if (inUnit && (aocSessionData()->State & aocSTATE_TRANSACTIONS_UP) == 0) return arcE_SYNCPOINT_NOT_AVAILABLE;
  // A held pad's uncommitted update lives in the other half until its unit of work ends: no
  // second update, inside a unit of work or outside, may write over either half meanwhile.
  if (held(element(op, qh, pad))) return lrcE_OBJECT_IN_USE;
  if (inUnit) {
    if ((rc = aqhJoinUnitOfWork(op)) != 0) return rc;
    const uint32_t word = pad * 16 + (element(op, qh, pad)->Selector == 0 ? 1u : 0u);
    if ((rc = aqhJoinStep(op, qh, aqs::Logged(qh) ? 1u : 0u, 0, pad_operation(options), word, &entry)) != 0) return rc;
  }
  c->SpcFlags = inUnit ? aqqPAD_HELD : 0;
  lcsStoreFence();
  s->RecoveryBits |= aqsR_PAD_UPDATE;
  int32_t fresh = 0;
  rc = aqqUpdateScratchPad(op, qh, options, r, &fresh);
  if (rc == 0 && inUnit) aqhRecordOperationLSN(op, entry);
  if (rc == 0) {
    c->OperationWord = pad * 16 + static_cast<uint32_t>(fresh);
    lcsStoreFence();
    s->OpWord = aqsOP_COMPLETING;
    lcsStoreFence();
    KJM_CRASH_POINT("pad-update-completing");
    rc = aqhRecoverQueue(op, qh);
  }
  return rc;
}


ReturnCode query_body(StoreOpContext *op, QHandle *qh, void *argument) {
  auto *w = static_cast<QueryWork *>(argument);
  return aqhQueryScratchPad(op, qh, w->options, w->size, w->request);
}

ReturnCode set_body(StoreOpContext *op, QHandle *qh, void *argument) {
  auto *w = static_cast<SetWork *>(argument);
  return aqhSetScratchPad(op, qh, w->options, w->size, w->request);
}

ReturnCode access_first(DapContext *context, QHandle *qh) {
  return (qh->Store.Flags & aqsF_ACCESSED) == 0 ? aqmDoAccessScratchPad(context, qh) : 0;
}

}  // namespace

extern "C" ReturnCode aqhQueryScratchPad(StoreOpContext *op, QHandle *qh, uint32_t options, uint32_t *size,
                                         void *request) noexcept {
  xtrFNC_ENTRY(KJFN_aqhQueryScratchPad);
  ReturnCode rc = check_shape(KJFN_aqhQueryScratchPad, qh);
  if (rc == 0) rc = ensure_array(op, qh);
  auto *r = static_cast<ScratchPadRequest *>(request);
  if (rc == 0) {
    normalise(qh, r);
    const uint32_t length = static_cast<uint32_t>(r->Length);
    uint32_t needed = aqqPAD_REQUEST_LENGTH;
    if ((options & aqqPAD_CURRENT) != 0) needed += length;
    if ((options & aqqPAD_UNCOMMITTED) != 0 && held(element(op, qh, static_cast<uint32_t>(r->Pad)))) needed += length;
    if (*size < needed) rc = lrcE_BUFFER_LENGTH_ERROR;
    *size = needed;
  }
  if (rc == 0) rc = aqqReadScratchPad(op, qh, options, r);
  xtrFNC_EXIT(KJFN_aqhQueryScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqqReadScratchPad(StoreOpContext *op, QHandle *qh, uint32_t options, void *request) noexcept {
  xtrFNC_ENTRY(KJFN_aqqReadScratchPad);
  auto *r = static_cast<ScratchPadRequest *>(request);
  const ScratchPadElement *e = element(op, qh, static_cast<uint32_t>(r->Pad));
  const bool uncommitted = held(e);
  const uint32_t length = static_cast<uint32_t>(r->Length);
  std::memcpy(r->ResultEye, aqqPAD_RESULT_EYE, 4);
  r->ResultValue = aqqPAD_RESULT_VALUE;
  // The holder is named as the in-doubt resolution takes it (result value 38): the unit of work's
  // first number, then its state, the three words that lie together in its block.
  std::memset(r->HolderWords, 0, sizeof r->HolderWords);
  if (const TCB *tcb = uncommitted ? attTCBAddress(e->Holder) : nullptr) {
    static_assert(offsetof(TCB, TranState) == offsetof(TCB, FirstNumber) + sizeof(TranNum) &&
                      sizeof r->HolderWords == sizeof(TranNum) + sizeof tcb->TranState,
                  "three words of the holder's block");
    r->HolderWords[0] = tcb->FirstNumber.High;
    r->HolderWords[1] = tcb->FirstNumber.Low;
    r->HolderWords[2] = tcb->TranState;
  }
  uint8_t *out = data_of(r);
  // A held pad's selector names its uncommitted half already; the committed one is the other.
  const uint32_t selected = e->Selector == 0 ? 0u : 1u;
  const uint32_t committed = uncommitted ? 1 - selected : selected;
  if ((options & aqqPAD_CURRENT) != 0) {
    std::memcpy(out, e->Half[committed] + r->Offset, length);
    out += length;
  }
  if ((options & aqqPAD_UNCOMMITTED) != 0 && uncommitted) std::memcpy(out, e->Half[selected] + r->Offset, length);
  xtrFNC_EXIT(KJFN_aqqReadScratchPad, 0);
  return 0;
}

extern "C" ReturnCode aqqUpdateScratchPad(StoreOpContext *op, QHandle *qh, uint32_t options, const void *request,
                                          int32_t *newSelector) noexcept {
  xtrFNC_ENTRY(KJFN_aqqUpdateScratchPad);
  const auto *r = static_cast<const ScratchPadRequest *>(request);
  const uint32_t pad = static_cast<uint32_t>(r->Pad);
  ScratchPadElement *e = element(op, qh, pad);
  QControl *c = op->Control;
  const int32_t old = e->Selector == 0 ? 0 : 1;
  const int32_t fresh = 1 - old;
  aqs::AnnounceRewrite(op, selector_offset(pad), old);
  // The new half is the one nobody reads as current: its bytes can be written ahead of everything.
  // It starts as a copy of the current one, so that an update of part of the pad keeps the rest.
  uint8_t *half = e->Half[fresh];
  const uint32_t length = pad_length(qh);
  std::memcpy(half, e->Half[old], length);
  std::memcpy(half + r->Offset, data_of(const_cast<ScratchPadRequest *>(r)), static_cast<uint32_t>(r->Length));
  ReturnCode rc = aqpWriteData(op, qh, aqpFILE, half, half_offset(pad, static_cast<uint32_t>(fresh)), length);
  KJM_CRASH_POINT("pad-update-half-written");
  uint32_t selectorFlags = aqpFILE;
  if (rc == 0 && aqs::Logged(qh)) {
    LSN lsn;
    rc = aqlLogScratchPad(op, qh, pad_operation(options), pad, fresh, half, length, &lsn);
    if (rc == 0) {
      c->OpLSN = lsn;
      op->Section->RecoveryBits |= aqsR_LINK_LOGGED;
    }
  } else if (rc == 0) {
    // Nothing in the log says the pad changed: the selector itself must be on disk.
    selectorFlags |= aqpFORCE;
  }
  if (rc == 0 && (c->SpcFlags & aqsOWED_SELECTOR) == 0)
    rc = aqpWriteData(op, qh, selectorFlags, &fresh, selector_offset(pad), sizeof fresh);
  KJM_CRASH_POINT("pad-update-selector-written");
  *newSelector = fresh;
  xtrFNC_EXIT(KJFN_aqqUpdateScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqhSetScratchPad(StoreOpContext *op, QHandle *qh, uint32_t options, uint32_t size,
                                       void *request) noexcept {
  xtrFNC_ENTRY(KJFN_aqhSetScratchPad);
  ReturnCode rc = set_pad(op, qh, options, size, static_cast<ScratchPadRequest *>(request));
  xtrFNC_EXIT(KJFN_aqhSetScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqqCreateScratchPad(StoreOpContext *op, QHandle *qh, const void *attributes,
                                          uint32_t logFlag) noexcept {
  constexpr FunctionId fid = KJFN_aqqCreateScratchPad;
  xtrFNC_ENTRY(fid);
  const uint32_t recordLength = qh->AttributesLength < aqqPAD_ATTRIBUTES_MAX ? qh->AttributesLength : aqqPAD_ATTRIBUTES_MAX;
  if (attributes != qh->Attributes.Bytes) std::memcpy(qh->Attributes.Bytes, attributes, recordLength);
  ReturnCode rc = check_shape(fid, qh);
  const uint32_t length = file_length(pads_of(qh));
  void *image = nullptr;
  if (rc == 0 && (rc = xcsGetMem(4, xtrFID_INDEX(fid), length, 0, &image)) != 0) rc = aocStorageResult(fid, 6, rc);
  if (rc == 0) {
    std::memset(image, 0, length);
    auto *h = static_cast<ScratchPadFileHeader *>(image);
    *h = ScratchPadFileHeader{{'A', 'Q', 'Q', 'P'}, aqqPAD_VERSION, aqqPAD_HEADER_LENGTH, aqqQMgrCodedCharSetId(),
                              aqqPAD_ENCODING, aqsPAD_FILE_OFFSET, aqqPAD_ATTRIBUTES_OFFSET};
    std::memcpy(static_cast<uint8_t *>(image) + aqqPAD_ATTRIBUTES_OFFSET, qh->Attributes.Bytes, recordLength);
    LSN lsn;
    if (aqs::Logged(qh) && logFlag != 0) rc = aqlLogQCreate(op, qh, image, length, &lsn);
    h->StrucId[0] = '?';
    if (rc == 0) rc = aqpWriteData(op, qh, aqpFILE, image, 0, length);
    if (rc == 0) rc = aqpCheckPointQ(op, qh, length);
    KJM_CRASH_POINT("pad-create-before-eye");
    if (rc == 0) rc = aqpWriteData(op, qh, aqpFILE | aqpFORCE, aqqPAD_EYE, 0, 4);
    xcsFreeMem(4, image);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aqqAccessScratchPad(StoreOpContext *op, QHandle *qh) noexcept {
  constexpr FunctionId fid = KJFN_aqqAccessScratchPad;
  xtrFNC_ENTRY(fid);
  uint8_t header[aqqPAD_HEADER_LENGTH];
  ReturnCode rc = aqpReadData(op, qh, aqpFILE, header, 0, sizeof header);
  if (rc == 0 && std::memcmp(header, aqqPAD_EYE, 4) != 0) {
    // Being made or destroyed when its writer stopped: no pads to trust.
    xcsFFST(4, xtrFID_INDEX(fid), 0, lrcE_OBJECT_DAMAGED, xcsInserts(), xcsDumpList({{"Header", header, 28}}), 0, 0);
    rc = lrcE_OBJECT_DAMAGED;
  }
  if (rc == 0) {
    const uint32_t length = qh->AttributesLength < aqqPAD_ATTRIBUTES_MAX ? qh->AttributesLength : aqqPAD_ATTRIBUTES_MAX;
    std::memcpy(qh->Attributes.Bytes, header + aqqPAD_ATTRIBUTES_OFFSET, length);
    rc = check_shape(fid, qh);
  }
  if (rc == 0 && op->Control != nullptr) op->Control->KnownFileLength = file_length(pads_of(qh));
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aqqDestroyScratchPad(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqqDeleteScratchPad);
  ReturnCode rc = 0;
  if ((qh->Flags & aocF_DAMAGED) == 0) rc = aqpWriteData(op, qh, aqpFILE | aqpFORCE, "?", 0, 1);
  xtrFNC_EXIT(KJFN_aqqDeleteScratchPad, rc);
  return rc;
}

extern "C" void aqqCompletePadUpdate(StoreOpContext *op, QHandle *qh) noexcept {
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  // On any other object the bit is no step of ours: the repair refuses it.
  if ((s->RecoveryBits & aqsR_PAD_UPDATE) == 0 || c == nullptr || qh->ObjectType != apiOT_SCRATCH_PAD) return;
  if (ScratchPadElement *e = element(op, qh, c->OperationWord / 16)) {
    e->Selector = static_cast<int32_t>(c->OperationWord & 0xFu);
    e->Flags = c->SpcFlags;
    e->Holder = (e->Flags & aqqPAD_HELD) != 0 ? c->OpTransaction : NULL_HSHMEMB;
  }
  set_uncommitted_flag(op, qh);
  lcsStoreFence();
  s->RecoveryBits &= ~aqsR_PAD_UPDATE;
}

extern "C" ReturnCode aqqRollbackScratchPad(StoreOpContext *op, QHandle *qh, uint32_t word) noexcept {
  xtrFNC_ENTRY(KJFN_aqqRollbackScratchPad);
  ReturnCode rc = 0;
  const uint32_t pad = word / 16;
  ScratchPadElement *e = element(op, qh, pad);
  if (e == nullptr) {
    xcsFFST(4, xtrFID_INDEX(KJFN_aqqRollbackScratchPad), 0, lrcE_UNEXPECTED_ERROR, xcsInserts(word), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    const int32_t restored = (word & 0xFu) == 0 ? 1 : 0;
    e->Selector = restored;
    if (aqs::Logged(qh)) {
      const aqlEntry entry = aqlWordEntry(selector_offset(pad), restored);
      const LSN undoNext = op->Thread != nullptr ? op->Thread->UndoNextLSN : aqs::NullLSN();
      LSN lsn;
      rc = aqlLogCLR(op, qh, &undoNext, 1, &entry, &lsn);
    }
    // A selector the file holds already (not logged, or written out by a prepare or a checkpoint)
    // goes back too, so that the next load reads the pad as it was.
    if (rc == 0 && (e->Flags & aqqPAD_SELECTOR_OWED) == 0)
      rc = aqpWriteData(op, qh, aqpFILE | aqpFORCE, &restored, selector_offset(pad), sizeof restored);
    if (rc == 0) e->Flags &= ~aqqPAD_SELECTOR_OWED;
  }
  xtrFNC_EXIT(KJFN_aqqRollbackScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqqPadSyncPointAction(StoreOpContext *op, QHandle *qh, uint32_t word, uint32_t action) noexcept {
  ReturnCode rc = 0;
  const uint32_t pad = word / 16;
  ScratchPadElement *e = element(op, qh, pad);
  QControl *c = op->Control;
  if (e == nullptr || !held(e)) {
    xcsFFST(4, xtrFID_INDEX(KJFN_aqhSyncPtAction), 6, lrcE_UNEXPECTED_ERROR, xcsInserts(word, action), nullptr, 0, 0);
    return lrcE_UNEXPECTED_ERROR;
  }
  // The updated half goes to disk before the unit of work is told it is done.
  if (action != aqsSYNC_ROLLBACK && (e->Flags & aqqPAD_SELECTOR_OWED) != 0)
    rc = aqqEnsureDeferred(op, qh, nullptr, aqqDL_PAD, pad);
  if (rc == 0 && action != aqsSYNC_PREPARE) {
    // Commit: the update's half stays current; rollback: aqqRollbackScratchPad made the other one current.
    c->OperationWord = pad * 16 + static_cast<uint32_t>(e->Selector == 0 ? 0 : 1);
    c->SpcFlags = 0;
    lcsStoreFence();
    op->Section->RecoveryBits |= aqsR_PAD_UPDATE;
  }
  return rc;
}

// ---- entry points ----

extern "C" ReturnCode aqmCreateScratchPad(DapContext *context, QHandle *qh, const void *attributes,
                                          const ObjectFileHandle *fileHandle, uint32_t logFlag) noexcept {
  xtrFNC_ENTRY(KJFN_aqmCreateScratchPad);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 31, 0);
  if (rc == 0) {
    if (fileHandle != nullptr) std::memcpy(&qh->Store.FileHandle, fileHandle, aqmFILE_HANDLE_LENGTH);
    if (aqs::LogUp()) qh->Store.Flags |= aqsF_LOGGED;
    aqsDeriveHeapPointers(&op);
    rc = aqqCreateScratchPad(&op, qh, attributes, logFlag);
    rc = aocCombineCodes(rc, aqpClose(&op, qh));
  }
  xtrFNC_EXIT(KJFN_aqmCreateScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqmDoAccessScratchPad(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmAccessScratchPad);
  const ReturnCode rc = aqs::AccessGuarded(context, qh, 30, access_body);
  xtrFNC_EXIT(KJFN_aqmAccessScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqmDestroyScratchPad(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmDeleteScratchPad);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 32, 0);
  if (rc == 0) {
    if ((qh->Store.Flags & aqsF_ACCESSED) == 0) {
      aqsDeriveHeapPointers(&op);
      rc = aqqDestroyScratchPad(&op, qh);
    } else {
      rc = aqsRunGuarded(&op, qh, 32, destroy_body, nullptr);
    }
    rc = aocCombineCodes(rc, aqpClose(&op, qh));
  }
  xtrFNC_EXIT(KJFN_aqmDeleteScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqmQueryScratchPad(DapContext *context, QHandle *qh, uint32_t options, uint32_t *size,
                                         void *request) noexcept {
  xtrFNC_ENTRY(KJFN_aqmQueryScratchPad);
  ReturnCode rc = access_first(context, qh);
  QueryWork work{options, size, static_cast<ScratchPadRequest *>(request)};
  if (rc == 0) rc = Guarded(context, qh, 28, query_body, &work);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  rc = aocCombineCodes(rc, aqpClose(&op, qh));
  xtrFNC_EXIT(KJFN_aqmQueryScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqmSetScratchPad(DapContext *context, QHandle *qh, uint32_t options, uint32_t size,
                                       void *request) noexcept {
  xtrFNC_ENTRY(KJFN_aqmSetScratchPad);
  ReturnCode rc = access_first(context, qh);
  SetWork work{options, size, static_cast<ScratchPadRequest *>(request)};
  if (rc == 0) rc = Guarded(context, qh, 29, set_body, &work);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  rc = aocCombineCodes(rc, aqpClose(&op, qh));
  xtrFNC_EXIT(KJFN_aqmSetScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqmLoadScratchPad(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmLoadScratchPad);
  ReturnCode rc = access_first(context, qh);
  if (rc == 0) rc = Guarded(context, qh, 33, load_body, nullptr);
  xtrFNC_EXIT(KJFN_aqmLoadScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqmUnloadScratchPad(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmUnloadScratchPad);
  ReturnCode rc = 0;
  if ((qh->Store.Flags & aqsF_ACCESSED) != 0) rc = Guarded(context, qh, 34, unload_body, nullptr);
  xtrFNC_EXIT(KJFN_aqmUnloadScratchPad, rc);
  return rc;
}
