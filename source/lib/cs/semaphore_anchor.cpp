/*
 * Start and end of a shared subpool's semaphores: the semaphore anchor and
 * the guard set (semaphore_anchor.h).
 *
 * Locks: both run under the machine-wide subpools lock, during the creation
 * and the destruction of the subpool; no other process uses the anchor then.
 *
 * Crash: a start purges what an earlier life left first, so a tree left by a
 * crashed queue manager is cleared when it is started again; a start that
 * fails after the anchor exists ends the semaphores again before it returns.
 * The end runs every step whatever failed before, so a damaged subpool is
 * cleaned as far as it can be; it unhooks each part before it frees it, the
 * anchor last, so an end killed part-way and run again by the next process
 * meets no handle to a freed part.
 */
#include <cstdio>
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "quick_cells.h"
#include "semaphore_anchor.h"
#include "semaphore_sets.h"
#include "shared_memory_sets.h"
#include "subpool_control_block.h"
#include "trace.h"

namespace {

// Frees every set block of a family's chain, each block's link read before the block goes.
ReturnCode free_set_chain(const HSHMEMS &set, HSHMEMB head, uint32_t probe) {
  ReturnCode rc = 0;
  while (head.Set.Valid != 0) {
    void *p = nullptr;
    if (xcsHSHMEMBtoPTRFn(&head, &p) != 0 || p == nullptr ||
        std::memcmp(static_cast<SemaphoreSetBlock *>(p)->StrucId, xllSEM_SET_EYE, 4) != 0) {
      xcsFFSTUnexpectedRC(KJFN_xllSemsTerm, probe, xecS_E_INVALID_HSMB,
                          xcsDumpList({{"Semaphore set block handle", &head, sizeof head}}));
      return xecSTOP_ALL;
    }
    const HSHMEMB next = static_cast<SemaphoreSetBlock *>(p)->Next;
    if (ReturnCode r = xcsFreeMemBlock(set, head); r != 0) {
      xcsFFSTUnexpectedRC(KJFN_xllSemsTerm, probe + 1, r);
      rc = xecSTOP_ALL;
    }
    head = next;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode xllSemsInit(SubpoolControlBlock *subpool) noexcept {
  xtrAPI_ENTRY(KJFN_xllSemsInit);
  ReturnCode rc = xllCleanUpSems(subpool);
  HSHMEMB h = NULL_HSHMEMB;
  SemaphoreAnchor *anchor = nullptr;
  bool started = false;
  if (rc != 0) {
    rc = xecSTOP_ALL;
  } else if ((rc = xcsAllocateMemBlock(subpool->Self.Set, sizeof(SemaphoreAnchor), 0, &h, nullptr)) != 0) {
    xcsFFSTUnexpectedRC(KJFN_xllSemsInit, 1, rc);
    rc = xecSTOP_ALL;
  } else {
    void *p = nullptr;
    if (xcsHSHMEMBtoPTRFn(&h, &p) != 0 || p == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_xllSemsInit, 2, xecS_E_INVALID_HSMB);
      xcsFreeMemBlock(subpool->Self.Set, h);
      rc = xecSTOP_ALL;
    } else {
      anchor = static_cast<SemaphoreAnchor *>(p);
      std::memcpy(anchor->StrucId, xllANCHOR_EYE, 4);
      anchor->Set = subpool->Self.Set;
      anchor->Self = h;
      anchor->GuardKey = -1;
      anchor->GuardId = -1;
      xllSpinLockInit(&anchor->MutexListLock);
      xllSpinLockInit(&anchor->EventListLock);
      anchor->MutexHead = anchor->MutexTail = NULL_HQC;
      anchor->EventHead = anchor->EventTail = NULL_HQC;
      anchor->MutexSets = anchor->EventSets = NULL_HSHMEMB;
      anchor->MutexPool = anchor->EventPool = anchor->WaiterPool = NULL_HQCB;
      std::memset(anchor->WatchSeats, 0, sizeof anchor->WatchSeats);
      subpool->SemaphoreAnchor = h;
      started = true;
    }
  }
  if (started) {
    char file[XCS_MAX_PATH + 16];
    char family[XCS_MAX_PATH];
    if (!xllBuildFamilyPath(subpool, "isem", family, sizeof family)) {
      rc = xecSTOP_ALL;
    } else {
      std::snprintf(file, sizeof file, "%s%s%hu", family, "/", static_cast<unsigned short>(1));
      rc = xllGetSemSet(file, &anchor->GuardKey, &anchor->GuardId, xllGUARD_SEMS, subpool);
      if (rc != 0 && rc != xecS_E_NONE) rc = xecSTOP_ALL;
    }
    if (rc == 0) {
      // Both guards start free; both are tried.
      if (xllSemSetVal(anchor->GuardId, xllGUARD_MUTEX_SEM, 1) != 0) rc = xecSTOP_ALL;
      if (xllSemSetVal(anchor->GuardId, xllGUARD_EVENT_SEM, 1) != 0) rc = xecSTOP_ALL;
    }
    if (rc != 0) (void)xllSemsTerm(subpool);
  }
  xtrAPI_EXIT(KJFN_xllSemsInit, rc);
  return rc;
}

extern "C" ReturnCode xllSemsTerm(SubpoolControlBlock *subpool) noexcept {
  xtrAPI_ENTRY(KJFN_xllSemsTerm);
  ReturnCode rc = 0;
  if (subpool->SemaphoreAnchor.Set.Valid == 0) {
    rc = xecSTOP_ALL;  // no semaphores: nothing to end
  } else {
    SemaphoreAnchor *anchor = xllFindAnchor(subpool);
    if (anchor == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_xllSemsTerm, 1, xecL_E_INVALID_HANDLE,
                          xcsDumpList({{"Semaphore anchor handle", &subpool->SemaphoreAnchor,
                                        sizeof subpool->SemaphoreAnchor}}));
      rc = xecSTOP_ALL;
      // The System V sets are still removed; the handle goes with them.
      if (xllCleanUpSems(subpool) != 0) rc = xecSTOP_ALL;
      subpool->SemaphoreAnchor = NULL_HSHMEMB;
    } else {
      const HSHMEMS set = anchor->Set;
      HQCB *pools[] = {&anchor->MutexPool, &anchor->EventPool};
      uint32_t probe = 2;
      for (HQCB *pool : pools) {
        if (pool->Set.Valid != 0) {
          // Unhooked before it goes, as is everything below: an end that dies part-way and is run again
          // finds nothing it freed already.
          const HQCB block = *pool;
          *pool = NULL_HQCB;
          if (ReturnCode r = xcsFreeQuickCellBlock(set, block); r != 0) {
            xcsFFSTUnexpectedRC(KJFN_xllSemsTerm, probe, r);
            rc = xecSTOP_ALL;
          }
        }
        ++probe;
      }
      const HSHMEMB mutexSets = anchor->MutexSets;
      const HSHMEMB eventSets = anchor->EventSets;
      anchor->MutexSets = anchor->EventSets = NULL_HSHMEMB;
      if (free_set_chain(set, mutexSets, 4) != 0) rc = xecSTOP_ALL;
      if (free_set_chain(set, eventSets, 6) != 0) rc = xecSTOP_ALL;
      // The waiter pool stays: it goes with the subpool's set.
      if (xllCleanUpSems(subpool) != 0) rc = xecSTOP_ALL;
      KJM_CRASH_POINT("sems-term-cleaned");
      const HSHMEMB self = subpool->SemaphoreAnchor;
      subpool->SemaphoreAnchor = NULL_HSHMEMB;
      anchor->StrucId[0] = '?';
      if (ReturnCode r = xcsFreeMemBlock(set, self); r != 0) {
        xcsFFSTUnexpectedRC(KJFN_xllSemsTerm, 8, r);
        rc = xecSTOP_ALL;
      }
    }
  }
  xtrAPI_EXIT(KJFN_xllSemsTerm, rc);
  return rc;
}
