/*
 * The restart rebuild of soft logs (soft_log_rebuild.h): the store's part of
 * the in-doubt pass. Each of a transaction's put, get and scratch-pad
 * records, met newest first, becomes a complete soft-log entry again, with
 * the queue's memory in the state the unfinished unit of work left: the put
 * message counted uncommitted (flag 0x800), the got message reloaded from
 * the file into its chain as held by the get (0x400), the pad marked as
 * holding the transaction's update. Each entry reserves the log space the
 * compensation record of a later rollback needs.
 *
 * Records read: the records' bodies (store_log_records.h), the TCB's
 * identifier, entry count and log-space handle, the queue's Spc descriptors.
 * Records written: the new SLEs, the descriptors' flags, the queue's
 * uncommitted count, the pad array's element flags and holder.
 *
 * Locks: none. The in-doubt pass runs before any connection works; each
 * queue's work runs in the operation guard.
 *
 * Crash: nothing here reaches a file; a start that dies rebuilds again from
 * the same log records at the next start.
 */
#include "lqm/store/soft_log_rebuild.h"

#include <cstddef>
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_checkpoint.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_interface.h"
#include "lqm/store/store_log_records.h"
#include "lqm/store/sync_point.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_table.h"
#include "trace.h"

namespace {

constexpr uint32_t kRebuildFn = 19;
constexpr uint32_t kImageFn = 27;
constexpr uint32_t kEntryFn = 74;
constexpr uint32_t kFindFn = 75;
constexpr uint32_t kLoadFn = 76;
constexpr uint32_t kImageEntryFn = 90;
constexpr uint32_t kPadHeld = 0x1u;          /* pad element flags: an uncommitted update */
constexpr uint32_t kPadHolderAt = 4;         /* pad element: the holding transaction's block handle */
constexpr uint32_t kPriorityShift = 8;       /* a get's chain priority in its operation word */
constexpr uint32_t kMaxBody = almMAX_RECORD; /* the largest record a rebuild reads */
constexpr uint32_t kNoPrevious = 0xFFFFFFFFu;

uint16_t dump_length(const ALRH *record) {
  const uint32_t n = record->LogRecdLen >= sizeof(ALRH) && record->LogRecdLen <= kMaxBody ? record->LogRecdLen
                                                                                          : sizeof(ALRH);
  return static_cast<uint16_t>(n);
}

ReturnCode not_matching(uint32_t probe, const QHandle *qh, const ALRH *record) {
  xcsFFST(4, kFindFn, probe, lrcE_OBJECT_DAMAGED, xcsInserts(),
          xcsDumpList({{"QHandle", qh, sizeof *qh}, {"LogRcd", record, dump_length(record)}}), 0, 0);
  return lrcE_OBJECT_DAMAGED;
}

// The record's body word at an offset, 0 past its end.
uint32_t body_word(const ALRH *record, uint32_t at) {
  uint32_t v = 0;
  if (record->LogRecdLen >= sizeof(ALRH) + at + 4) std::memcpy(&v, reinterpret_cast<const uint8_t *>(record + 1) + at, 4);
  return v;
}
uint16_t body_half(const ALRH *record, uint32_t at) {
  uint16_t v = 0;
  if (record->LogRecdLen >= sizeof(ALRH) + at + 2) std::memcpy(&v, reinterpret_cast<const uint8_t *>(record + 1) + at, 2);
  return v;
}

// A put's or get's unit index: version 1 bodies keep it in 16 bits.
uint32_t space_index(const ALRH *record) {
  return body_word(record, 0) == 1 ? body_half(record, 4) : body_word(record, 4);
}
// A get's chain priority: version 1 bodies keep it in 16 bits at 6, later ones in the low half of the word at 8.
uint32_t get_priority(const ALRH *record) {
  return body_word(record, 0) == 1 ? body_half(record, 6) : body_half(record, 8);
}

bool pad_object(const QHandle *qh) { return qh->ObjectType == apiOT_SCRATCH_PAD; }

// Whether the queue still has uncommitted work: then its media image cannot stand in for it.
bool uncommitted_work(const QHandle *qh) {
  return pad_object(qh) ? (qh->Store.Flags & aqsF_PAD_UNCOMMITTED) != 0 : qh->Attributes.Local.StoreWord1 != 0;
}

bool same_handle(const HSHMEMB &a, const HSHMEMB &b) {
  if (a.Set.Valid == 0 || b.Set.Valid == 0) return a.Set.Valid == 0 && b.Set.Valid == 0;
  return std::memcmp(&a, &b, 8) == 0;
}

// The started check and the record's owner and transaction, each with its report.
ReturnCode check_record(StoreOpContext *op, uint32_t n, HSHMEMB tcb, const ALRH *record) {
  ReturnCode rc = aqsCheckStarted(op, n, 0);
  if (rc != 0) return rc;
  const TCB *t = attTCBAddress(tcb);
  if (record->LogRecdOwnr != almOWNER_STORE || t == nullptr ||
      std::memcmp(&record->Tranid, &t->Tranid, sizeof record->Tranid) != 0) {
    xcsFFST(4, static_cast<uint16_t>(n), 1, arcE_BAD_PARAMETER, xcsInserts(),
            xcsDumpList({{"LogRcd", record, dump_length(record)}}), 0, 0);
    rc = arcE_BAD_PARAMETER;
  }
  return rc;
}

/*
 * Makes the queue ready for its entry: accessed, and its messages in memory.
 * A load for the rebuild is no load by the kernel: the flag that says so is
 * taken off again, or the queue could never be unloaded or deleted.
 */
ReturnCode ready_queue(DapContext *context, QHandle *qh) {
  StoreQueueSection *s = &qh->Store;
  ReturnCode rc = 0;
  if ((s->Flags & aqsF_ACCESSED) == 0) rc = pad_object(qh) ? aqmDoAccessScratchPad(context, qh) : aqmDoAccessQueue(context, qh);
  if (rc == 0 && (s->Flags & aqsF_LOADED) == 0) {
    if ((s->Flags & aqsF_SCRATCH_PAD) == 0) {
      rc = aqmLoadQueue(context, qh);
      if (rc == 0) s->Flags &= ~aqsF_KERNEL_LOADED;
    } else {
      rc = aqmLoadScratchPad(context, qh);
    }
  }
  return rc;
}

struct EntryWork {
  HSHMEMB tcb;
  const ALRH *record;
  const void *imageEntry;
  uint32_t first;
};

ReturnCode entry_body(StoreOpContext *op, QHandle *qh, void *argument) {
  const auto *w = static_cast<const EntryWork *>(argument);
  return w->imageEntry == nullptr ? aqhRebuildSoftLog(op, qh, w->tcb, w->record)
                                  : aqhRebuildSLImage(op, qh, w->tcb, w->record, w->imageEntry, w->first);
}

// The entry's work on a queue made ready, in the guard frame, then the queue closed.
ReturnCode rebuild_on(DapContext *context, QHandle *qh, uint32_t n, EntryWork *work) {
  ReturnCode rc = ready_queue(context, qh);
  if (rc == 0) {
    StoreOpContext op;
    aqsBuildOpContext(&op, context, qh);
    rc = aocCombineCodes(aqsRunGuarded(&op, qh, n, entry_body, work), aqmCloseQueue(context, qh));
  }
  return rc;
}

// The new entry filled from the record (the queue and the kind's fields by the caller).
void fill(SLE *e, QHandle *qh, const TCB *t, const ALRH *record, uint32_t index, uint32_t operation) {
  e->Queue = qh->Self;
  e->SpaceIndex = index;
  e->Operation = operation;
  e->Index = t->SLECount;
  e->PrevLSN = record->PrevLSN;
  e->RecordLSN = record->ThisLSN;
  e->Flags = aqhREBUILT_STATE;
}

}  // namespace

extern "C" uint32_t aqhInTrans(StoreOpContext *, HSHMEMB tcb, HSHMEMB queue, uint32_t index) noexcept {
  const TCB *t = attTCBAddress(tcb);
  const uint32_t n = t != nullptr ? t->SLECount : 0;
  for (uint32_t k = 0; k < n; ++k) {
    const SLE *e = atmSoftLogEntry(t, k);
    if (e != nullptr && (e->Flags & aqsSLE_COMPLETE) != 0 && e->SpaceIndex == index && same_handle(e->Queue, queue))
      return 1;
  }
  return 0;
}

extern "C" ReturnCode aqhFindSyncMsg(StoreOpContext *op, QHandle *qh, HSHMEMB tcb, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aqhFindSyncMsg);
  ReturnCode rc = 0;
  const uint32_t index = space_index(record);
  Spc *spc = aqs::SpcOf(op, index);
  adtQMSGD *detail = nullptr;
  if (spc == nullptr || (spc->Flags & aqsSPC_PRESENT) == 0 || aqhLoadMsgDetails(op, spc, &detail, nullptr) != 0) {
    rc = not_matching(1, qh, record);
  } else if ((spc->Flags & aqsSPC_PUT_UNCOMMITTED) != 0 ||
             ((spc->Flags & aqsSPC_GOT_UNCOMMITTED) != 0 && aqhInTrans(op, tcb, qh->Self, index) == 0)) {
    // Put twice, or held by the get of another unit of work: the queue does not match its log.
    rc = not_matching(0, qh, record);
  } else {
    ++qh->Attributes.Local.StoreWord1;
    spc->Flags |= aqsSPC_PUT_UNCOMMITTED;
  }
  xtrFNC_EXIT(KJFN_aqhFindSyncMsg, rc);
  return rc;
}

extern "C" ReturnCode aqhLoadSyncMsg(StoreOpContext *op, QHandle *qh, HSHMEMB, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aqhLoadSyncMsg);
  const uint32_t index = space_index(record);
  const uint32_t priority = get_priority(record);
  Spc *spc = nullptr;
  QControl *c = op->Control;
  ReturnCode rc = c == nullptr || priority >= aqsPRIORITIES ? static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED)
                                                             : aqtIdxToNewSpcFn(op, index, &spc);
  if (rc == 0) {
    rc = aqhLoadMsg(op, qh, &c->FileRegion, &c->Chains[priority], aqqUnitOffset(op, index), kNoPrevious, priority,
                    aqmQOPLOADGETSYNC, nullptr);
    spc = aqs::SpcOf(op, index);
  }
  adtQMSGD *detail = nullptr;
  if (rc == 0 && (spc == nullptr || aqhLoadMsgDetails(op, spc, &detail, nullptr) != 0))
    rc = not_matching(2, qh, record);
  if (rc == 0) spc->Flags = (spc->Flags | aqsSPC_GOT_UNCOMMITTED) & ~aqsSPC_PERSISTENT;
  xtrFNC_EXIT(KJFN_aqhLoadSyncMsg, rc);
  return rc;
}

extern "C" ReturnCode aqhRebuildSoftLog(StoreOpContext *op, QHandle *qh, HSHMEMB tcb, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aqhRebuildSoftLog);
  ReturnCode rc = 0;
  TCB *t = attTCBAddress(tcb);
  const uint32_t type = record->LogRecdType;
  uint32_t index = 0, operation = 0, reserve = 0;
  switch (type) {
    case aqlT_PUT:
      index = space_index(record);
      operation = aqsSLE_OP_PUT;
      reserve = aqhREBUILD_RESERVE_PUT;
      rc = aqhFindSyncMsg(op, qh, tcb, record);
      break;
    case aqlT_GET:
      index = space_index(record);
      operation = aqsSLE_OP_GET + get_priority(record) * (1u << kPriorityShift);
      reserve = aqhREBUILD_RESERVE_GET;
      rc = aqhLoadSyncMsg(op, qh, tcb, record);
      break;
    case aqlT_SCRATCH_PAD:
      index = body_word(record, offsetof(aqlScratchPadHead, PadIndex)) * 16 +
              (body_word(record, offsetof(aqlScratchPadHead, Selector)) & 0xFu);
      // Earlier builds logged the update's option bits alone (0 or 8): the record is a pad update
      // whatever it says, so the entry is one too.
      operation = body_word(record, offsetof(aqlScratchPadHead, UpdateFlags)) | aqsSLE_OP_PAD;
      reserve = aqhREBUILD_RESERVE_PAD;
      break;
    case aqlT_PUT_PART:
    case aqlT_CLR:
      // A put's continuation and a compensation make no entry of their own.
      xtrFNC_EXIT(KJFN_aqhRebuildSoftLog, 0);
      return 0;
    default:
      xcsFFST(4, kEntryFn, 0, lrcE_UNEXPECTED_ERROR, xcsInserts(type),
              xcsDumpList({{"QHandle", qh, sizeof *qh}, {"LogRcd", record, dump_length(record)}}), 0, 0);
      rc = lrcE_UNEXPECTED_ERROR;
      xtrFNC_EXIT(KJFN_aqhRebuildSoftLog, rc);
      return rc;
  }
  SLE *e = nullptr;
  if (rc == 0 && t == nullptr) rc = lrcE_UNEXPECTED_ERROR;
  if (rc == 0) rc = atmAllocNewSLE(op->Dap, tcb, aqhREBUILD_ALLOWANCE, &e);
  if (rc == 0) {
    fill(e, qh, t, record, index, operation);
    if (type == aqlT_SCRATCH_PAD) {
      if (uint8_t *element = aqs::PadElement(op, qh, index >> 4)) {
        uint32_t flags = 0;
        std::memcpy(&flags, element, 4);
        flags |= kPadHeld;
        std::memcpy(element, &flags, 4);
        std::memcpy(element + kPadHolderAt, &tcb, sizeof tcb);
      }
      qh->Store.Flags |= aqsF_PAD_UNCOMMITTED;
    } else if (Spc *spc = aqs::SpcOf(op, index)) {
      spc->Flags |= aqsSPC_LINKED;
    }
    ++t->SLECount;
    rc = almReserveSpace(op->Dap, t->SpaceHandle, reserve, almRESERVE_PRIVILEGED);
  }
  xtrFNC_EXIT(KJFN_aqhRebuildSoftLog, rc);
  return rc;
}

extern "C" ReturnCode aqhRebuildSLImage(StoreOpContext *op, QHandle *qh, HSHMEMB tcb, const ALRH *header,
                                        const void *entry, uint32_t first) noexcept {
  xtrFNC_ENTRY(KJFN_aqhRebuildSLImage);
  ReturnCode rc = 0;
  aqlSoftLogEntry image;
  std::memcpy(&image, entry, sizeof image);
  // The record the entry stands for: the image's header, then a body of the kind its operation names.
  struct {
    ALRH h;
    uint32_t words[8];
  } built{};
  built.h = *header;
  if (first == 0) built.h.PrevLSN = header->ThisLSN;  // only the first entry's points before the image
  built.h.LogRecdLen = sizeof built;
  if ((image.Reason & aqsSLE_OP_GET) != 0) {
    built.h.LogRecdType = aqlT_GET;
    built.words[0] = 2;
    built.words[1] = image.Index;
    built.words[2] = (image.Reason >> kPriorityShift) & 0xFFFFu;
  } else if ((image.Reason & aqsSLE_OP_PUT) != 0) {
    built.h.LogRecdType = aqlT_PUT;
    built.words[0] = 3;
    built.words[1] = image.Index;
  } else if ((image.Reason & aqsSLE_OP_PAD) != 0) {
    built.h.LogRecdType = aqlT_SCRATCH_PAD;
    built.words[0] = 1;
    built.words[1] = image.Reason;
    built.words[2] = image.Index >> 4;
    built.words[5] = image.Index & 0xFu;  // the selector piece's value, at body offset 20
  } else {
    xcsFFST(4, kImageEntryFn, 0, lrcE_UNEXPECTED_ERROR, xcsInserts(image.Reason),
            xcsDumpList({{"QHandle", qh, sizeof *qh}, {"pLogHdr", header, sizeof *header}, {"pSLImage", entry, sizeof image}}),
            0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  if (rc == 0) rc = aqhRebuildSoftLog(op, qh, tcb, &built.h);
  xtrFNC_EXIT(KJFN_aqhRebuildSLImage, rc);
  return rc;
}

extern "C" ReturnCode aqmRebuildSoftLog(DapContext *context, QHandle *qh, HSHMEMB tcb, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aqmRebuildSoftLog);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = check_record(&op, kRebuildFn, tcb, record);
  if (rc == 0) {
    EntryWork work{tcb, record, nullptr, 0};
    rc = rebuild_on(context, qh, kRebuildFn, &work);
  }
  xtrFNC_EXIT(KJFN_aqmRebuildSoftLog, rc);
  return rc;
}

extern "C" ReturnCode aqmRebuildSLImage(DapContext *context, HSHMEMB tcb, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aqmRebuildSLImage);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, nullptr);
  ReturnCode rc = check_record(&op, kImageFn, tcb, record);
  const DapSessionData *session = aocSessionData();
  const bool linear = session != nullptr && (session->State & aocSTATE_LINEAR_LOG) != 0;
  const uint32_t count = body_word(record, offsetof(aqlCountHead, Count));
  const uint32_t room = record->LogRecdLen >= sizeof(ALRH) + sizeof(aqlCountHead)
                            ? (record->LogRecdLen - static_cast<uint32_t>(sizeof(ALRH) + sizeof(aqlCountHead))) /
                                  static_cast<uint32_t>(sizeof(aqlSoftLogEntry))
                            : 0u;
  const auto *entries = reinterpret_cast<const aqlSoftLogEntry *>(reinterpret_cast<const uint8_t *>(record + 1) +
                                                                  sizeof(aqlCountHead));
  // An entry count the record cannot hold would read past it: the record is refused whole.
  if (rc == 0 && count > room) {
    xcsFFST(4, kImageFn, 2, arcE_BAD_PARAMETER, xcsInserts(count, room), xcsDumpList({{"LogRcd", record, dump_length(record)}}),
            0, 0);
    rc = arcE_BAD_PARAMETER;
  }
  for (uint32_t i = count; rc == 0 && i-- > 0;) {
    aqlSoftLogEntry entry;
    std::memcpy(&entry, &entries[i], sizeof entry);
    QHandle *qh = nullptr;
    bool rebuilt = false;
    // A damaged queue: under a linear log and without uncommitted work its media image stands in for it.
    auto rebuild = [&]() -> ReturnCode {
      rebuilt = true;
      aocMarkDamagedObject(context, qh);
      if (!linear || uncommitted_work(qh)) return arcE_OBJECT_DAMAGED;
      ReturnCode r = aocLockQHandle(context, qh);
      if (r != 0) return aocCombineCodes(arcE_OBJECT_DAMAGED, r);
      r = apiRebuildObject(context, qh->Self, qh->ObjectType);
      return aocCombineCodes(r, aocUnlockQHandle(context, qh));
    };
    EntryWork work{tcb, record, &entry, i == 0 ? 1u : 0u};
    rc = aotLocateEntryByQid(context, entry.Qid.Hash, entry.Qid.Counter, &qh, 0);
    if (rc == arcW_OBJECT_WOUNDED || rc == arcE_OBJECT_DAMAGED) rc = rebuild();
    if (rc == 0) rc = rebuild_on(context, qh, kImageFn, &work);
    // Found damaged only now: one media rebuild per entry at most.
    if (rc == arcE_OBJECT_DAMAGED && !rebuilt && qh != nullptr) {
      rc = rebuild();
      if (rc == 0) rc = rebuild_on(context, qh, kImageFn, &work);
    }
    // Under a circular log there is no image to rebuild from: the damaged queue's entry is left out.
    if (rc == arcE_OBJECT_DAMAGED && !linear) rc = 0;
  }
  xtrFNC_EXIT(KJFN_aqmRebuildSLImage, rc);
  return rc;
}
