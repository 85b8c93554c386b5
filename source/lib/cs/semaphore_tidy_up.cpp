/*
 * What a process or thread left behind in a subpool's semaphores: the release
 * of the mutexes it holds, the close of the events it created, and the
 * housekeeping that does both for everybody once no registered process of
 * the subpool lives.
 *
 * Locks: the mutex list is walked under the anchor's mutex-list spin lock and
 * the event list under the event-list spin lock, each as a guarded update
 * (guarded_updates.h), never both at once. Inside, an SCB's own spin lock may
 * be taken; nothing here waits for a semaphore or for a process-shared
 * object that a dead process may have left held.
 *
 * Crash: the holder fields are cleared before the semaphore or lock is given
 * back, so a requester never sees a free semaphore with a stale holder. An
 * event is unlinked before its cell is freed; a tidy-up that dies in between
 * leaves a lost cell, never a list that names a freed cell.
 */
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "guarded_updates.h"
#include "processes.h"
#include "quick_cells.h"
#include "semaphore_anchor.h"
#include "semaphore_control_blocks.h"
#include "semaphore_sets.h"
#include "shared_subpools.h"
#include "subpool_control_block.h"
#include "trace.h"
#include "waiter_blocks.h"

namespace {


SemaphoreControlBlock *resolve_scb(const HQC &h) {
  void *p = nullptr;
  if (xcsHQCtoPTRFn(h, &p) != 0 || p == nullptr) return nullptr;
  auto *scb = static_cast<SemaphoreControlBlock *>(p);
  return std::memcmp(scb->StrucId, xllSCB_EYE, 4) == 0 ? scb : nullptr;
}

void report_scb(FunctionId fid, uint32_t probe, ReturnCode code, SemaphoreControlBlock *scb) {
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, code, xcsInserts(scb->xllSCBSemType),
          xcsDumpList({{"SCB", scb, sizeof *scb}}), 0, 0);
}

/* ---- the mutex list ------------------------------------------------------------------ */

struct MutexWalk {
  FunctionId Fid;
  SemaphoreAnchor *Anchor;
  uint32_t Pid;
  uint32_t Tid;
  bool AnyHeld; /* close-all: any held mutex of that process and thread, 0 matching any */
};

ReturnCode release_mutex(const MutexWalk &w, SemaphoreControlBlock *scb) {
  ReturnCode rc = 0;
  switch (scb->xllSCBSemType) {
    case xllSYSVMUTEX:
      scb->xllSCBOwningPID = 0;
      scb->xllSCBOwningTID = 0;
      if (xllSemRel(scb->xllSCBSemId, scb->xllSCBSemNum) != 0) rc = xecSTOP;  // reported by it
      break;
    case xllSPINMUTEX:
      scb->xllSCBOwningPID = 0;
      scb->xllSCBOwningTID = 0;
      rc = xllSpinLockRelease(&scb->xllSCBSpinLock);
      break;
    case xllPTHREADMUTEX:
      // Cleared first, so that whoever gets the word next finds no dead holder to warn of.
      scb->xllSCBOwningPID = 0;
      scb->xllSCBOwningTID = 0;
      xllGiveUpPshareWord(scb);
      break;
    default:
      report_scb(w.Fid, 14, xecF_E_UNEXPECTED_SWITCH, scb);
      rc = xecL_E_INVALID_HANDLE;
      break;
  }
  return rc;
}

ReturnCode mutex_walk_body(void *context) {
  const auto &w = *static_cast<MutexWalk *>(context);
  ReturnCode rc = 0;
  for (HQC h = w.Anchor->MutexHead; !xstIsNullHQC(h);) {
    SemaphoreControlBlock *scb = resolve_scb(h);
    if (scb == nullptr) {
      // Its successors cannot be found without it.
      xcsFFSTUnexpectedRC(w.Fid, 10, xecL_E_INVALID_HANDLE, xcsDumpList({{"HMTX", &h, sizeof h}}));
      return xecSTOP;
    }
    const uint32_t pid = scb->xllSCBOwningPID;
    const uint32_t tid = scb->xllSCBOwningTID;
    const bool selected = w.AnyHeld ? pid != 0 && tid != 0 && (w.Pid == 0 || w.Pid == pid) &&
                                          (w.Tid == 0 || w.Tid == tid)
                                    : pid == w.Pid && tid == w.Tid;
    if (selected) {
      ReturnCode r = release_mutex(w, scb);
      if (r != 0 && (rc == 0 || r == xecSTOP)) rc = r;
    }
    h = scb->xllSCBNext;
  }
  return rc;
}

ReturnCode walk_mutexes(FunctionId fid, SubpoolControlBlock *subpool, uint32_t pid, uint32_t tid,
                        bool anyHeld) {
  SemaphoreAnchor *anchor = xllFindAnchor(subpool);
  if (anchor == nullptr) {
    xcsFFSTUnexpectedRC(fid, 1, xecL_E_INVALID_HANDLE);
    return xecSTOP;
  }
  MutexWalk walk{fid, anchor, pid, tid, anyHeld};
  ReturnCode rc = xllRunGuarded(fid, 2, &anchor->MutexListLock, mutex_walk_body, &walk);
  if (rc != 0 && !xcsIsStopCode(rc)) {
    xcsFFSTUnexpectedRC(fid, 7, rc);
    rc = xecSTOP;
  }
  return rc;
}

/* ---- the event list ------------------------------------------------------------------ */

struct EventWalk {
  SemaphoreAnchor *Anchor;
  uint32_t Pid;
  uint32_t Tid;
};

constexpr FunctionId kTidyUp = KJFN_xllTidyUpSems;

ReturnCode close_event(SemaphoreAnchor *anchor, const HQC &h, SemaphoreControlBlock *scb) {
  ReturnCode rc = 0;
  switch (scb->xllSCBSemType) {
    case xllSYSVEVENT:
      if (xllFreeSem(anchor->EventSets, scb->xllSCBSemKey, scb->xllSCBSemId, scb->xllSCBSemNum) != 0)
        rc = xecSTOP;  // reported by it
      break;
    case xllPTHREADEVENT:
      // Nothing to destroy and nothing to wait for: its sleepers are woken to find it closed.
      xtr_text("Cleaning up xllPTHREADEVENT event");
      scb->StrucId[0] = ' ';
      xllWakeEventSleepers(scb);
      break;
    default:
      report_scb(kTidyUp, 13, xecF_E_UNEXPECTED_SWITCH, scb);
      break;
  }
  void *p = nullptr;
  if (xcsHQCtoPTRFn(scb->xllSCBWaiter, &p) == 0 && p != nullptr &&
      std::memcmp(static_cast<WaiterBlock *>(p)->StrucId, xllWAITER_EYE, 4) == 0) {
    auto *w = static_cast<WaiterBlock *>(p);
    w->Flags &= ~xllWAITER_RESERVED;
    xllDestroyWaiter(scb->xllSCBWaiter, w);
  }
  scb->StrucId[0] = ' ';
  if (ReturnCode r = xcsFreeQuickCell(anchor->EventPool, h); r != 0) {
    xcsFFSTUnexpectedRC(kTidyUp, 14, r);
    rc = xecSTOP;
  }
  return rc;
}

ReturnCode event_walk_body(void *context) {
  const auto &w = *static_cast<EventWalk *>(context);
  SemaphoreAnchor *anchor = w.Anchor;
  ReturnCode rc = 0;
  HQC previous = NULL_HQC;
  SemaphoreControlBlock *previousScb = nullptr;
  for (HQC h = anchor->EventHead; !xstIsNullHQC(h);) {
    SemaphoreControlBlock *scb = resolve_scb(h);
    if (scb == nullptr) {
      xcsFFSTUnexpectedRC(kTidyUp, 10, xecL_E_INVALID_HANDLE, xcsDumpList({{"HEV", &h, sizeof h}}));
      return xecSTOP;
    }
    const HQC next = scb->xllSCBNext;
    // Events that are posted or waited on are closed all the same.
    if ((w.Pid == 0 || w.Pid == scb->xllSCBOwningPID) && (w.Tid == 0 || w.Tid == scb->xllSCBOwningTID)) {
      if (previousScb == nullptr)
        anchor->EventHead = next;
      else
        previousScb->xllSCBNext = next;
      if (xstEqualHQC(anchor->EventTail, h)) anchor->EventTail = previousScb == nullptr ? NULL_HQC : previous;
      ReturnCode r = close_event(anchor, h, scb);
      if (r != 0 && (rc == 0 || r == xecSTOP)) rc = r;
    } else {
      previous = h;
      previousScb = scb;
    }
    h = next;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode xllReleaseAllMutex(SubpoolControlBlock *subpool, uint32_t pid, uint32_t tid) noexcept {
  xtrCEI_ENTRY(KJFN_xllReleaseAllMutex);
  ReturnCode rc = walk_mutexes(KJFN_xllReleaseAllMutex, subpool, pid, tid, false);
  xtrCEI_EXIT(KJFN_xllReleaseAllMutex, rc);
  return rc;
}

extern "C" ReturnCode xllCloseAllMutex(SubpoolControlBlock *subpool, uint32_t pid, uint32_t tid) noexcept {
  xtrCEI_ENTRY(KJFN_xllCloseAllMutex);
  ReturnCode rc = walk_mutexes(KJFN_xllCloseAllMutex, subpool, pid, tid, true);
  xtrCEI_EXIT(KJFN_xllCloseAllMutex, rc);
  return rc;
}

extern "C" ReturnCode xllTidyUpSems(SubpoolControlBlock *subpool, uint32_t pid, uint32_t tid) noexcept {
  xtrAPI_ENTRY(KJFN_xllTidyUpSems);
  ReturnCode rc = 0;
  SemaphoreAnchor *anchor = xllFindAnchor(subpool);
  if (anchor == nullptr) {
    xcsFFSTUnexpectedRC(kTidyUp, 1, xecL_E_INVALID_HANDLE);
    rc = xecSTOP;
  } else if (ReturnCode r = xllCloseAllMutex(subpool, pid, tid); r != 0) {
    // The event list is left alone.
    xcsFFSTUnexpectedRC(kTidyUp, 2, r);
    rc = xecSTOP;
  } else {
    EventWalk walk{anchor, pid, tid};
    rc = xllRunGuarded(kTidyUp, 3, &anchor->EventListLock, event_walk_body, &walk);
    if (rc != 0 && !xcsIsStopCode(rc)) {
      xcsFFSTUnexpectedRC(kTidyUp, 8, rc);
      rc = xecSTOP;
    }
  }
  xtrAPI_EXIT(KJFN_xllTidyUpSems, rc);
  return rc;
}

extern "C" ReturnCode xllHousekeepSubpool(SubpoolControlBlock *subpool) noexcept {
  xtrAPI_ENTRY(KJFN_xllHousekeepSubpool);
  ReturnCode rc = 0;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else {
    bool alive = false;
    for (HQC h = subpool->ProcessListHead; !xstIsNullHQC(h) && !alive;) {
      void *p = nullptr;
      if (xcsHQCtoPTRFn(h, &p) != 0 || p == nullptr) {
        xcsFFSTUnexpectedRC(KJFN_xllHousekeepSubpool, 1, xecS_E_INVALID_HQC,
                            xcsDumpList({{"Process list entry", &h, sizeof h}}));
        rc = xecSTOP;
        break;
      }
      const auto *entry = static_cast<const SubpoolProcessEntry *>(p);
      alive = xihIsRegisteredProcessAlive(entry) != 0;
      h = entry->Next;
    }
    // Nobody is left who could still hold or wait: everything is tidied.
    if (rc == 0 && !alive) {
      if (ReturnCode r = xllTidyUpSems(subpool, 0, 0); r != 0) {
        xcsFFSTUnexpectedRC(KJFN_xllHousekeepSubpool, 2, r);
        rc = xecSTOP;
      }
    }
  }
  xtrAPI_EXIT(KJFN_xllHousekeepSubpool, rc);
  return rc;
}
