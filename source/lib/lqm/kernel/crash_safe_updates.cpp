/*
 * Crash-safe updates of shared kernel state (crash_safe_updates.h): the four
 * MagicRecord operations, their recovery, and the anchor's queue list.
 *
 * Order of stores in an operation: the whole record, a fence, the operation
 * word, a fence, the protected values one by one (each an absolute value
 * computed before the operation word was set), a fence, the operation word
 * cleared. The crash points name each of these moments, so a test can kill a
 * process at every store and see the next queue lock complete the record.
 * Recovery applies the recorded values again under the operation word 99; a
 * process that dies inside the recovery leaves 99, which the next lock turns
 * into a stop of the queue manager.
 *
 * Locks: the queue's object lock (the caller's) for the record operations
 * and recovery; the anchor mutex inside it for the queue list.
 */
#include "lqm/kernel/crash_safe_updates.h"

#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/object_handles.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

static_assert(offsetof(QHandle, Kernel) + offsetof(KernelLiveQueue, Magic) == 1424,
              "the queue lock finds the intent record at QHandle offset 1424");

namespace {

// The crash points of one operation, in the order of its stores.
struct OperationPoints {
  const char *recorded;
  const char *armed;
  const char *first;
  const char *second;
  const char *applied;
};

constexpr OperationPoints kPoints[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"kernel-magic-inc-recorded", "kernel-magic-inc-armed", "kernel-magic-inc-element", "kernel-magic-inc-count",
     "kernel-magic-inc-applied"},
    {"kernel-magic-dec-recorded", "kernel-magic-dec-armed", "kernel-magic-dec-element", "kernel-magic-dec-count",
     "kernel-magic-dec-applied"},
    {"kernel-magic-set-recorded", "kernel-magic-set-armed", "kernel-magic-set-counts", "kernel-magic-set-options",
     "kernel-magic-set-applied"},
    {"kernel-magic-unset-recorded", "kernel-magic-unset-armed", "kernel-magic-unset-counts",
     "kernel-magic-unset-options", "kernel-magic-unset-applied"},
};

constexpr const char *kRecoveryTexts[] = {
    nullptr, "Recovering for kqiMAGIC_INC_OPEN_COUNT", "Recovering for kqiMAGIC_DEC_OPEN_COUNT",
    "Recovering for kqiMAGIC_SET_OPEN_STATE", "Recovering for kqiMAGIC_UNSET_OPEN_STATE"};

inline void point(const char *name) {
  if (name != nullptr) KJM_CRASH_POINT(name);
}

int32_t add_if(int32_t value, int32_t options, int32_t bits, int32_t by) {
  return (options & bits) != 0 ? value + by : value;
}

// Writes the record's values into the queue, the handle and its path element: the one
// body both an operation and its recovery run, so applying a record twice changes nothing.
void apply(int32_t operation, QHandle *qh, KernelLiveQueue *lq, const MagicRecord &m, ObjectHandle *h) {
  const OperationPoints &p = kPoints[operation];
  LocalQAttrs &attrs = qh->Attributes.Local;
  switch (operation) {
    case kqiMAGIC_INC_OPEN_COUNT:
    case kqiMAGIC_DEC_OPEN_COUNT: {
      QPathElement &e = h->Path[m.PathIndex];
      const bool take = operation == kqiMAGIC_INC_OPEN_COUNT;
      e.Queue = take ? qh->Self : NULL_HSHMEMB;
      lcsStoreFence();
      point(p.first);
      lq->PathRefCount = m.NewPathRefCount;
      lcsStoreFence();
      point(p.second);
      e.InUse = take ? 1 : 0;
      break;
    }
    case kqiMAGIC_SET_OPEN_STATE:
    case kqiMAGIC_UNSET_OPEN_STATE: {
      const bool set = operation == kqiMAGIC_SET_OPEN_STATE;
      attrs.InputOpenCount = m.NewOpenInputCount;
      attrs.OutputOpenCount = m.NewOpenOutputCount;
      lq->BrowseCount = m.NewBrowseCount;
      lcsStoreFence();
      point(p.first);
      h->OpenOptions = set ? m.OpenOptions : 0;
      lcsStoreFence();
      point(p.second);
      if (set) {
        if ((m.OpenOptions & kqiOO_INPUT_EXCLUSIVE) != 0)
          lq->InputState = kqiINPUT_EXCLUSIVE;
        else if ((m.OpenOptions & kqiOO_INPUT_SHARED) != 0)
          lq->InputState = kqiINPUT_SHARED;
      } else if (attrs.InputOpenCount == 0) {
        lq->InputState = kqiINPUT_NONE;
      }
      break;
    }
    default: break;
  }
  lcsStoreFence();
  point(p.applied);
}

// Arms the record (already filled), applies it and clears it.
void run(int32_t operation, QHandle *qh, KernelLiveQueue *lq, ObjectHandle *h) {
  MagicRecord &m = lq->Magic;
  const OperationPoints &p = kPoints[operation];
  lcsStoreFence();
  point(p.recorded);
  m.Operation = operation;
  lcsStoreFence();
  point(p.armed);
  apply(operation, qh, lq, m, h);
  m.Operation = kqiMAGIC_NONE;
}

// The recovery stops the queue manager: the record cannot be trusted.
ReturnCode corrupt_record(uint32_t probe, QHandle *qh, KernelLiveQueue *lq) {
  xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kpiRecoverByMagic), probe, xecF_W_FFST,
          xcsInserts(static_cast<uint32_t>(lq->Magic.Operation)),
          xcsDumpList({{"MagicRecord", &lq->Magic, sizeof lq->Magic}, {"QH", qh, sizeof *qh}}), 0, 0);
  lq->Magic.Operation = kqiMAGIC_NONE;
  return xecSTOP_ALL;
}

// A path step takes (+1) or gives back (-1) the queue: one body for both operations.
ReturnCode path_step(FunctionId fid, int32_t operation, int32_t change, ObjectHandle *handle, QPathElement *element,
                     QHandle *qh) {
  xtrFNC_ENTRY(fid);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  MagicRecord &m = lq->Magic;
  m.Handle = handle->Self;
  m.PathIndex = element->Index;
  m.NewPathRefCount = lq->PathRefCount + change;
  run(operation, qh, lq, handle);
  xtrPARMS(fid, 0, "ObjName(%.*s) OpenCount(%d)", static_cast<int>(sizeof qh->Name), qh->Name, lq->PathRefCount);
  xtrFNC_EXIT(fid, 0);
  return 0;
}

}  // namespace

extern "C" ReturnCode kqiIncOpenCountByMagic(KernelConnection *, ObjectHandle *handle, QPathElement *element,
                                             QHandle *qh) noexcept {
  return path_step(KJFN_kqiIncOpenCountByMagic, kqiMAGIC_INC_OPEN_COUNT, 1, handle, element, qh);
}

extern "C" ReturnCode kqiDecOpenCountByMagic(KernelConnection *, ObjectHandle *handle, QPathElement *element,
                                             QHandle *qh) noexcept {
  return path_step(KJFN_kqiDecOpenCountByMagic, kqiMAGIC_DEC_OPEN_COUNT, -1, handle, element, qh);
}

extern "C" ReturnCode kqiSetOpenStateByMagic(KernelConnection *, ObjectHandle *handle, QHandle *qh,
                                             int32_t openOptions) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetOpenStateByMagic);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  const LocalQAttrs &attrs = qh->Attributes.Local;
  MagicRecord &m = lq->Magic;
  m.Handle = handle->Self;
  m.OpenOptions = openOptions;
  m.NewOpenOutputCount = add_if(attrs.OutputOpenCount, openOptions, kqiOO_OUTPUT, 1);
  m.NewOpenInputCount = add_if(attrs.InputOpenCount, openOptions, kqiOO_INPUT_ANY, 1);
  m.NewBrowseCount = add_if(lq->BrowseCount, openOptions, kqiOO_BROWSE, 1);
  run(kqiMAGIC_SET_OPEN_STATE, qh, lq, handle);
  xtrFNC_EXIT(KJFN_kqiSetOpenStateByMagic, 0);
  return 0;
}

extern "C" ReturnCode kqiUnsetOpenStateByMagic(KernelConnection *, ObjectHandle *handle, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_kqiUnsetOpenStateByMagic);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  const LocalQAttrs &attrs = qh->Attributes.Local;
  MagicRecord &m = lq->Magic;
  const int32_t options = handle->OpenOptions;
  m.Handle = handle->Self;
  m.OpenOptions = options;
  m.NewOpenOutputCount = add_if(attrs.OutputOpenCount, options, kqiOO_OUTPUT, -1);
  m.NewOpenInputCount = add_if(attrs.InputOpenCount, options, kqiOO_INPUT_ANY, -1);
  m.NewBrowseCount = add_if(lq->BrowseCount, options, kqiOO_BROWSE, -1);
  run(kqiMAGIC_UNSET_OPEN_STATE, qh, lq, handle);
  xtrFNC_EXIT(KJFN_kqiUnsetOpenStateByMagic, 0);
  return 0;
}

extern "C" ReturnCode kpiRecoverByMagic(DapContext *, HSHMEMB qhandle) noexcept {
  xtrFNC_ENTRY(KJFN_kpiRecoverByMagic);
  ReturnCode rc = 0;
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&qhandle, &address) != 0 || address == nullptr) {
    // A queue lock names a block this process cannot reach: nothing can be trusted.
    xcsFFSTUnexpectedRC(KJFN_kpiRecoverByMagic, 4, xecSTOP_ALL);
    rc = xecSTOP_ALL;
  } else {
    QHandle *qh = static_cast<QHandle *>(address);
    KernelLiveQueue *lq = kqiLiveQueue(qh);
    MagicRecord &m = lq->Magic;
    const int32_t operation = m.Operation;
    if (operation == kqiMAGIC_NONE) {
      rc = 0;
    } else if (operation == kqiMAGIC_RECOVERING) {
      rc = corrupt_record(1, qh, lq);
    } else if (operation < kqiMAGIC_INC_OPEN_COUNT || operation > kqiMAGIC_UNSET_OPEN_STATE) {
      rc = corrupt_record(2, qh, lq);
    } else {
      xtr_text(kRecoveryTexts[operation]);
      m.Operation = kqiMAGIC_RECOVERING;
      lcsStoreFence();
      ObjectHandle *h = kqiHandleAddress(m.Handle);
      const bool pathOperation = operation == kqiMAGIC_INC_OPEN_COUNT || operation == kqiMAGIC_DEC_OPEN_COUNT;
      if (h == nullptr || (pathOperation && (m.PathIndex < 0 || m.PathIndex >= kqiPATH_LENGTH))) {
        // The record names no handle this process can reach: the counts cannot be completed.
        rc = corrupt_record(3, qh, lq);
      } else {
        apply(operation, qh, lq, m, h);
        lcsStoreFence();
        m.Operation = kqiMAGIC_NONE;
      }
    }
  }
  xtrFNC_EXIT(KJFN_kpiRecoverByMagic, rc);
  return rc;
}

extern "C" ReturnCode kqiUnlinkByMagic(QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_kqiUnlinkByMagic);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  KernelAnchor *anchor = kqiAnchor();
  ReturnCode rc = anchor == nullptr ? kqiUnexpected(KJFN_kqiUnlinkByMagic, 1, xecC_E_NOT_INIT)
                                    : kqiLockAnchor(KJFN_kqiUnlinkByMagic, 2, anchor);
  if (rc == 0) {
    rc = kqiListRepair(KJFN_kqiUnlinkByMagic, &anchor->Queues);
    if (rc == 0 && !xstIsNullHQC(lq->QueueEntry)) {
      const HQC entryHandle = lq->QueueEntry;
      void *cell = nullptr;
      rc = lcsCellAddress(KJFN_kqiUnlinkByMagic, 3, entryHandle, &cell);
      if (rc == 0) {
        QueueListEntry *entry = static_cast<QueueListEntry *>(cell);
        if (entry->Link.Kind == kqiLINK_MEMBER) {
          rc = kqiListRemove(KJFN_kqiUnlinkByMagic, &anchor->Queues, entryHandle);
        } else {
          // An entry that is not on the list is freed all the same.
          rc = kqiUnexpected(KJFN_kqiUnlinkByMagic, 4, xecF_W_FFST);
        }
        lq->QueueEntry = NULL_HQC;
        lq->WaiterState = kqiWAITERS_BUILT;
        entry->StrucId[0] = kqiQUEUE_ENTRY_FREED_MARK;
        const ReturnCode freed = xcsFreeQuickCell(anchor->QueueEntryPool, entryHandle);
        if (freed != 0 && rc == 0) rc = kqiUnexpected(KJFN_kqiUnlinkByMagic, 5, freed);
      }
    }
    const ReturnCode released = kqiUnlockAnchor(KJFN_kqiUnlinkByMagic, 6, anchor);
    if (released != 0 && !xcsIsStopCode(rc)) rc = released;
  }
  xtrFNC_EXIT(KJFN_kqiUnlinkByMagic, rc);
  return rc;
}

extern "C" ReturnCode kqiLinkByMagic(QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_kqiLinkByMagic);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  ReturnCode rc = kqiUnlinkByMagic(qh);
  KernelAnchor *anchor = kqiAnchor();
  HQC entryHandle = NULL_HQC;
  if (rc == 0) {
    ReturnCode got = xcsAllocateQuickCell(anchor->QueueEntryPool, &entryHandle);
    if (got != 0) rc = kqiStorageResult(KJFN_kqiLinkByMagic, 1, got);
  }
  if (rc == 0) {
    void *cell = nullptr;
    rc = lcsCellAddress(KJFN_kqiLinkByMagic, 2, entryHandle, &cell);
    if (rc == 0) {
      lq->QueueEntry = entryHandle;
      QueueListEntry *entry = static_cast<QueueListEntry *>(cell);
      std::memset(entry, 0, sizeof *entry);
      std::memcpy(entry->StrucId, kqiQUEUE_ENTRY_EYE, 4);
      entry->Queue = qh->Self;
      rc = kqiLockAnchor(KJFN_kqiLinkByMagic, 3, anchor);
    }
    if (rc == 0) {
      rc = kqiListRepair(KJFN_kqiLinkByMagic, &anchor->Queues);
      if (rc == 0) rc = kqiListAppend(KJFN_kqiLinkByMagic, &anchor->Queues, entryHandle);
      if (rc == 0) lq->WaiterState = kqiWAITERS_LISTED;
      rc = kqiCombineCodes(rc, kqiUnlockAnchor(KJFN_kqiLinkByMagic, 4, anchor));
    }
  }
  xtrFNC_EXIT(KJFN_kqiLinkByMagic, rc);
  return rc;
}
