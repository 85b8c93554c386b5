/*
 * The live-queue block and the waiter lists (live_queues.h).
 *
 * The waiter state of a queue moves 0 -> 1 -> 3 as its first open for input
 * or browse builds the lists and puts the queue on the anchor's queue list,
 * and back 3 -> 1 -> 0 when the last input opener and browser close. The
 * queue's object lock (the caller's) guards the block; the anchor mutex is
 * taken inside it for the queue list (crash_safe_updates.cpp).
 */
#include "lqm/kernel/live_queues.h"

#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "mutex_semaphores.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

// kqiLiveQueue lays the structure straight over the reserved bytes of the QHandle, so the two
// lengths have to agree exactly.
static_assert(sizeof(KernelLiveQueue) == aotKERNEL_SECTION_LENGTH, "the live-queue block fills the kernel's section");

namespace {

// A waiter-pool cell made the sentinel of an empty waiter list.
void make_sentinel(KernelListHeader *list, HQC cell, void *address) {
  // The clearing has to come before kqiListInit, which writes the sentinel's link inside this same
  // cell; the other way round it would wipe the link word that ends a walk.
  std::memset(address, 0, sizeof(GetWaiter));
  kqiListInit(list, cell, address, kqiWAITER_LINK_OFFSET);
}

}  // namespace

extern "C" QHandle *kqiQHandleAt(HSHMEMB block) noexcept {
  void *address = nullptr;
  // A failed translation is not reported here; callers see only null and have to test for it.
  return xcsHSHMEMBtoPTRFn(&block, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
}

extern "C" KernelLiveQueue *kqiLiveQueue(QHandle *qh) noexcept {
  return reinterpret_cast<KernelLiveQueue *>(qh->Kernel);
}

extern "C" ReturnCode kpiInitLiveQ(HSHMEMB qhandle) noexcept {
  xtrFNC_ENTRY(KJFN_kpiInitLiveQ);
  void *address = nullptr;
  ReturnCode rc = xcsHSHMEMBtoPTRFn(&qhandle, &address);
  if (rc == 0 && address != nullptr) {
    KernelLiveQueue *lq = kqiLiveQueue(static_cast<QHandle *>(address));
    // The marker after the block is the catalogue's.
    std::memset(lq, 0, offsetof(KernelLiveQueue, Marker));
    std::memcpy(lq->StrucId, kqiLIVE_QUEUE_EYE, 4);
    // The zero fill has already set the waiter state to 0 and both intents to idle, so the first
    // kqiInitWaiters builds the lists.
    lq->QueueEntry = NULL_HQC;
    lq->Getters.Sentinel = lq->Browsers.Sentinel = NULL_HQC;
    lq->ServiceIntervalTime[0] = 0xFFFFFFFFu;
  } else if (rc == 0) {
    // A translation that succeeds but gives no address would otherwise return 0 with the section
    // never initialised.
    rc = kqiUnexpected(KJFN_kpiInitLiveQ, 1, xecS_E_INVALID_HSMS);
  }
  xtrFNC_EXIT(KJFN_kpiInitLiveQ, rc);
  return rc;
}

extern "C" ReturnCode kqiInitWaiters(QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_kqiInitWaiters);
  ReturnCode rc = 0;
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  // Each step depends on the stored state, so a repeated call on a listed queue changes nothing.
  if (lq->WaiterState == kqiWAITERS_NONE) {
    KernelAnchor *anchor = kqiAnchor();
    HQC getters = NULL_HQC, browsers = NULL_HQC;
    void *g = nullptr, *b = nullptr;
    if (anchor == nullptr) {
      rc = kqiUnexpected(KJFN_kqiInitWaiters, 1, xecC_E_NOT_INIT);
    } else if (ReturnCode got = xcsAllocateQuickCell(anchor->WaiterPool, &getters); got != 0) {
      rc = kqiStorageResult(KJFN_kqiInitWaiters, 2, got);
    } else if ((got = xcsAllocateQuickCell(anchor->WaiterPool, &browsers)) != 0) {
      // Nothing in the queue block names the first cell yet, so it has to go back to the pool
      // here.
      xcsFreeQuickCell(anchor->WaiterPool, getters);
      rc = kqiStorageResult(KJFN_kqiInitWaiters, 3, got);
    } else if ((got = xcsHQCtoPTRFn(getters, &g)) != 0 || (got = xcsHQCtoPTRFn(browsers, &b)) != 0) {
      xcsFreeQuickCell(anchor->WaiterPool, getters);
      xcsFreeQuickCell(anchor->WaiterPool, browsers);
      rc = kqiUnexpected(KJFN_kqiInitWaiters, 4, got);
    } else {
      make_sentinel(&lq->Getters, getters, g);
      make_sentinel(&lq->Browsers, browsers, b);
      // The state is raised only after both sentinels are in place, so state 1 means two usable
      // lists.
      lq->WaiterState = kqiWAITERS_BUILT;
    }
  }
  // This also serves a queue found at state 1, whose lists exist but whose earlier linking did not
  // finish: only the link is tried again.
  if (rc == 0 && lq->WaiterState == kqiWAITERS_BUILT) rc = kqiLinkByMagic(qh);
  xtrFNC_EXIT(KJFN_kqiInitWaiters, rc);
  return rc;
}

extern "C" ReturnCode kqiTermWaiters(QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_kqiTermWaiters);
  ReturnCode rc = 0;
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  if (lq->WaiterState == kqiWAITERS_LISTED) rc = kqiUnlinkByMagic(qh);
  // The state is read again instead of testing rc. If the unlinking left it at 3, the lists stay,
  // because the queue still counts as listed.
  if (lq->WaiterState == kqiWAITERS_BUILT) {
    // The state drops before any cell is freed. A process that dies in the loop leaves state 0,
    // and the next kqiInitWaiters builds fresh lists instead of using freed sentinels.
    lq->WaiterState = kqiWAITERS_NONE;
    KernelAnchor *anchor = kqiAnchor();
    for (KernelListHeader *list : {&lq->Getters, &lq->Browsers}) {
      const HQC sentinel = list->Sentinel;
      // The header forgets its sentinel before the cell is freed, so it never names a cell the
      // pool may hand out again.
      list->Sentinel = NULL_HQC;
      const ReturnCode freed = anchor != nullptr ? xcsFreeQuickCell(anchor->WaiterPool, sentinel) : xecC_E_NOT_INIT;
      // A failed free is only reported; rc keeps the result of the unlinking.
      if (freed != 0) xcsFFSTUnexpectedRC(KJFN_kqiTermWaiters, 1, freed);
    }
  }
  xtrFNC_EXIT(KJFN_kqiTermWaiters, rc);
  return rc;
}

extern "C" ReturnCode kqiCheckWaiters(void) noexcept {
  xtrFNC_ENTRY(KJFN_kqiCheckWaiters);
  KernelAnchor *anchor = kqiAnchor();
  ReturnCode rc = anchor == nullptr ? kqiUnexpected(KJFN_kqiCheckWaiters, 1, xecC_E_NOT_INIT)
                                    : kqiLockAnchor(KJFN_kqiCheckWaiters, 1, anchor);
  if (rc == 0) {
    // An interrupted change is settled before the walk, which follows the next links and could
    // otherwise meet a half-made one.
    rc = kqiListRepair(KJFN_kqiCheckWaiters, &anchor->Queues);
    // kqiListWalk returns 0 when a visit stops it, so the verdict on a bad entry is carried out in
    // found and merged into rc after the walk.
    ReturnCode found = 0;
    if (rc == 0) {
      rc = kqiListWalk(KJFN_kqiCheckWaiters, &anchor->Queues, [&](HQC, void *cell) {
        QueueListEntry *entry = static_cast<QueueListEntry *>(cell);
        // The eye-catcher is checked before entry->Queue is used, as the handle has meaning only
        // in a genuine entry.
        if (std::memcmp(entry->StrucId, kqiQUEUE_ENTRY_EYE, 4) != 0) {
          xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kqiCheckWaiters), 2, xecSTOP_ALL, xcsInserts(),
                  xcsDumpList({{"QLE", entry, sizeof *entry}}), 0, 0);
          found = xecSTOP_ALL;
          return false;
        }
        void *address = nullptr;
        const QHandle *qh = xcsHSHMEMBtoPTRFn(&entry->Queue, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
        const bool marked = qh != nullptr && std::memcmp(qh->StrucId, aotQHANDLE_EYE, 4) == 0;
        // Probe 4 means the handle leads to no QHandle, probe 5 that the QHandle found names a
        // different block as itself. The order matters: qh->Self is read only once qh is known to
        // be non-null and marked.
        const uint32_t probe = !marked ? 4 : !xstEqualHSHMEMB(entry->Queue, qh->Self) ? 5 : 0;
        if (probe != 0) {
          // qh can be null here under probe 4, so its dump length is then 0.
          xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kqiCheckWaiters), probe, xecSTOP_ALL, xcsInserts(),
                  xcsDumpList({{"QLE", entry, sizeof *entry}, {"QH", qh, qh != nullptr ? static_cast<uint32_t>(sizeof *qh) : 0u}}), 0, 0);
          found = xecSTOP_ALL;
          return false;
        }
        return true;
      });
    }
    if (rc == 0) rc = found;
    // The mutex is given back whatever the walk found, and combining the codes keeps a stop code
    // from being replaced by a lesser unlocking failure.
    rc = kqiCombineCodes(rc, kqiUnlockAnchor(KJFN_kqiCheckWaiters, 6, anchor));
  }
  xtrFNC_EXIT(KJFN_kqiCheckWaiters, rc);
  return rc;
}

namespace {
// A waiter joins or leaves the getter list after the list's intent is repaired.
ReturnCode change_getters(FunctionId fid, QHandle *qh, HQC waiter, bool link) {
  xtrFNC_ENTRY(fid);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  // The repair has to come first: the list has one intent, and a new change would overwrite the
  // record of an interrupted one.
  ReturnCode rc = kqiListRepair(fid, &lq->Getters);
  if (rc == 0) rc = link ? kqiListAppend(fid, &lq->Getters, waiter) : kqiListRemove(fid, &lq->Getters, waiter);
  xtrFNC_EXIT(fid, rc);
  return rc;
}
}  // namespace

extern "C" ReturnCode kqiLinkWaiter(QHandle *qh, HQC waiter) noexcept {
  return change_getters(KJFN_kqiLinkWaiter, qh, waiter, true);
}

extern "C" ReturnCode kqiUnlinkWaiter(QHandle *qh, HQC waiter) noexcept {
  return change_getters(KJFN_kqiUnlinkWaiter, qh, waiter, false);
}

extern "C" ReturnCode kqiLockQueue(DapContext *context, FunctionId fid, uint32_t probe, HSHMEMB queue,
                                   QHandle **qh) noexcept {
  *qh = nullptr;
  void *address = nullptr;
  ReturnCode rc = xcsHSHMEMBtoPTRFn(&queue, &address);
  // The address is obtained before the lock is asked for, so this exit has no lock to give back.
  if (rc != 0 || address == nullptr) return kqiUnexpected(fid, probe, rc != 0 ? rc : xecS_E_INVALID_HSMS);
  rc = apiLockQHandle(context, queue, apiLOCK_OBJECT);
  // A damaged queue is still locked at this point, so it counts as success and the caller must
  // unlock it as usual.
  if (rc == arcW_OBJECT_WOUNDED) rc = 0;
  if (rc != 0) {
    // A lock that failed after it took the object mutex leaves it to the caller to give back.
    uint32_t held = 0;
    // The result of this unlocking is dropped; the caller gets the code of the lock that failed.
    if (xcsQueryMutexSem(static_cast<QHandle *>(address)->Mutex, &held) == 0 && held != 0)
      apiUnlockQHandle(context, queue, apiLOCK_OBJECT);
    return kqiExpect(fid, probe, rc);
  }
  *qh = static_cast<QHandle *>(address);
  return 0;
}

extern "C" ReturnCode kqiUnlockQueue(DapContext *context, FunctionId fid, uint32_t probe, HSHMEMB queue) noexcept {
  return kqiExpect(fid, probe, apiUnlockQHandle(context, queue, apiLOCK_OBJECT));
}
