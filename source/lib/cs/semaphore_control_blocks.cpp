/*
 * What every mutex and event semaphore shares: the SCB cell taken from its
 * family's pool and filled, its place in the anchor's mutex or event list,
 * and the freeing of the cell at the end of a close (semaphore_control_blocks.h).
 *
 * Locks: a family's list spin lock, as a guarded update, while a list link
 * changes and while the family's pool is made (so that two first creations
 * in different processes make one pool between them). Inside it a pool's own
 * lock may be taken; no semaphore and no SCB lock is ever taken under it.
 *
 * Crash: the SCB is complete before the link that names it is written, and
 * unlinked before anything of it is torn down. A creator that dies before
 * the link leaves a cell nobody names; a closer that dies after the unlink
 * leaves the same; both go with the subpool's set.
 */
#include <cstddef>
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "guarded_updates.h"
#include "quick_cells.h"
#include "semaphore_anchor.h"
#include "semaphore_control_blocks.h"
#include "subpool_control_block.h"
#include "threads.h"
#include "trace.h"
#include "waiter_blocks.h"

namespace {


struct Family {
  SpinLock *Lock;
  HQC *Head;
  HQC *Tail;
  HQCB *Pool;
};

// Mutex cells tried before a creation gives up for want of a clean lock word.
constexpr uint32_t kCleanCellTries = 4;

Family family_of(SemaphoreAnchor *a, bool mutex) {
  return mutex ? Family{&a->MutexListLock, &a->MutexHead, &a->MutexTail, &a->MutexPool}
               : Family{&a->EventListLock, &a->EventHead, &a->EventTail, &a->EventPool};
}

/* ---- the pool ------------------------------------------------------------------------ */

struct PoolWork {
  SemaphoreAnchor *Anchor;
  HQCB *Pool;
};

ReturnCode make_pool_body(void *context) {
  auto &w = *static_cast<PoolWork *>(context);
  // Another creator may have made it while this one waited for the lock.
  if (w.Pool->Set.Valid != 0) return 0;
  HQCB pool = NULL_HQCB;
  ReturnCode rc = xcsAllocateQuickCellBlock(w.Anchor->Set, xllSCB_CELL_SIZE, xllSCB_CELLS_PER_EXTENT, &pool);
  if (rc == 0) *w.Pool = pool;
  return rc;
}

ReturnCode ensure_pool(SemaphoreAnchor *anchor, const Family &f) {
  if (f.Pool->Set.Valid != 0) return 0;
  PoolWork work{anchor, f.Pool};
  ReturnCode rc = xllRunGuarded(KJFN_xllAllocateSCB, 1, f.Lock, make_pool_body, &work);
  if (rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC) {
    rc = xecS_E_NONE;
  } else if (rc != 0 && !xcsIsStopCode(rc)) {
    xcsFFSTUnexpectedRC(KJFN_xllAllocateSCB, 6, rc);
    rc = xecSTOP;
  }
  return rc;
}

/* ---- the lists ----------------------------------------------------------------------- */

struct AppendWork {
  Family F;
  HQC Cell;
  HQC *Out;
  int *Linked;
};

ReturnCode append_body(void *context) {
  auto &w = *static_cast<AppendWork *>(context);
  // Set before the first link is written: a fault after it leaves a list that may name the cell.
  *static_cast<volatile int *>(w.Linked) = 1;
  if (xstIsNullHQC(*w.F.Head)) {
    *w.F.Head = w.Cell;
  } else {
    SemaphoreControlBlock *tail = xllResolveSCB(*w.F.Tail, false);
    if (tail == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_xllAppendSCB, 6, xecS_E_INVALID_HQC,
                          xcsDumpList({{"List tail", w.F.Tail, sizeof(HQC)}}));
      return xecSTOP;
    }
    tail->xllSCBNext = w.Cell;
  }
  *w.F.Tail = w.Cell;
  // The creator sees its handle only once every other process can find the SCB.
  *w.Out = w.Cell;
  return 0;
}

struct UnlinkWork {
  Family F;
  HQC Cell;
  bool Mutex;
  bool KeepForeign;
  uint32_t Found;
};

ReturnCode unlink_body(void *context) {
  auto &w = *static_cast<UnlinkWork *>(context);
  HQC previous = NULL_HQC;
  SemaphoreControlBlock *previousScb = nullptr;
  for (HQC h = *w.F.Head; !xstIsNullHQC(h);) {
    SemaphoreControlBlock *scb = xllResolveSCB(h, false);
    if (scb == nullptr) {
      // Its successors cannot be reached without it.
      xcsFFSTUnexpectedRC(KJFN_xllUnlinkSCB, 6, xecS_E_INVALID_HQC, xcsDumpList({{"SCB handle", &h, sizeof h}}));
      return xecSTOP;
    }
    if (xstEqualHQC(h, w.Cell)) {
      const uint32_t kind = scb->xllSCBSemType;
      if (w.KeepForeign && !(w.Mutex ? xllIS_MUTEX_KIND(kind) : xllIS_EVENT_KIND(kind))) {
        xcsFFST(xtrFID_COMPONENT(KJFN_xllUnlinkSCB), xtrFID_INDEX(KJFN_xllUnlinkSCB), 7,
                xecF_E_UNEXPECTED_SWITCH, xcsInserts(kind), xcsDumpList({{"SCB", scb, sizeof *scb}}), 0, 0);
        w.Found = 2;
        return 0;
      }
      if (previousScb == nullptr)
        *w.F.Head = scb->xllSCBNext;
      else
        previousScb->xllSCBNext = scb->xllSCBNext;
      if (xstEqualHQC(*w.F.Tail, h)) *w.F.Tail = previousScb == nullptr ? NULL_HQC : previous;
      w.Found = 1;
      return 0;
    }
    previous = h;
    previousScb = scb;
    h = scb->xllSCBNext;
  }
  return 0;
}

}  // namespace

extern "C" ReturnCode xllAllocateSCB(SubpoolControlBlock *subpool, SemaphoreAnchor *anchor, uint32_t kind,
                                     HQC *phqc, SemaphoreControlBlock **pscb) noexcept {
  xtrCEI_ENTRY(KJFN_xllAllocateSCB);
  const bool mutex = (kind & 0x100u) != 0;
  const Family f = family_of(anchor, mutex);
  HQC cell = NULL_HQC;
  SemaphoreControlBlock *scb = nullptr;
  ReturnCode rc = ensure_pool(anchor, f);
  // A mutex cell whose lock word the kernel may still have sleepers of is left taken
  // (lost until the set goes) and another is tried.
  for (uint32_t tries = 0; rc == 0 && scb == nullptr; ++tries) {
    rc = xcsAllocateQuickCell(*f.Pool, &cell);
    if (rc == xecS_E_NO_MEM || rc == xecS_E_UNABLE_TO_EXTEND) {
      rc = xecS_E_NONE;
    } else if (rc != 0 && !xcsIsStopCode(rc)) {
      xcsFFSTUnexpectedRC(KJFN_xllAllocateSCB, 7, rc);
      rc = xecSTOP;
    }
    if (rc == 0 && (scb = xllResolveSCB(cell, false)) == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_xllAllocateSCB, 8, xecS_E_INVALID_HQC, xcsDumpList({{"SCB handle", &cell, sizeof cell}}));
      xcsFreeQuickCell(*f.Pool, cell);
      rc = xecSTOP;
    }
    if (rc == 0 && mutex && !xllMakeCleanLockWord(scb)) {
      scb->StrucId[0] = ' ';
      scb = nullptr;
      if (tries + 1 == kCleanCellTries) rc = xecS_E_NONE;
    }
  }
  if (rc == 0) {
    // A cell comes back as its last user left it: nothing of an earlier SCB may survive
    // but its futex words: a mutex's lock word is clean already, an event's word keeps
    // its count of posts (the event's creation moves it on), and the incarnation moves
    // on for both, so that a sleeper of a closed SCB sees it closed.
    auto *bytes = reinterpret_cast<unsigned char *>(scb);
    const size_t words = offsetof(SemaphoreControlBlock, xllSCBPthreadCondWords);
    const size_t kept = 2 * sizeof(uint32_t);
    std::memset(bytes, 0, words);
    std::memset(bytes + words + kept, 0, sizeof *scb - words - kept);
    __atomic_add_fetch(xllSCBIncarnation(scb), 1u, __ATOMIC_ACQ_REL);
    std::memcpy(scb->StrucId, xllSCB_EYE, 4);
    scb->xllSCBNext = NULL_HQC;
    scb->xllSCBSemKey = -1;
    scb->xllSCBSemId = -1;
    scb->xllSCBSemNum = 0;
    xllSpinLockInit(&scb->xllSCBSpinLock);
    scb->xllSCBSemType = kind;
    scb->xllSCBSubpool = subpool->Handle;
    *xllSCBAnchorRef(scb) = anchor->Self;
    scb->xllSCBWaiter = NULL_HQC;
    if (mutex) {
      scb->Kind.xllSCBWaitQueue = NULL_HQC;
    } else {
      const ThreadControlBlock *t = xihQueryThreadEntry();
      scb->xllSCBOwningPID = static_cast<uint32_t>(CSCtrl->Pid);
      scb->xllSCBOwningTID = t != nullptr ? t->Tid : 0;
    }
    *phqc = cell;
    *pscb = scb;
  }
  xtrCEI_EXIT(KJFN_xllAllocateSCB, rc);
  return rc;
}

extern "C" ReturnCode xllAppendSCB(SemaphoreAnchor *anchor, HQC hqc, uint32_t kind, HQC *out,
                                   int *linked) noexcept {
  xtrCEI_ENTRY(KJFN_xllAppendSCB);
  *linked = 0;
  AppendWork work{family_of(anchor, (kind & 0x100u) != 0), hqc, out, linked};
  ReturnCode rc = xllRunGuarded(KJFN_xllAppendSCB, 1, work.F.Lock, append_body, &work);
  xtrCEI_EXIT(KJFN_xllAppendSCB, rc);
  return rc;
}

extern "C" ReturnCode xllUnlinkSCB(SemaphoreAnchor *anchor, HQC hqc, int mutexFamily, int keepForeign,
                                   uint32_t *found) noexcept {
  xtrCEI_ENTRY(KJFN_xllUnlinkSCB);
  UnlinkWork work{family_of(anchor, mutexFamily != 0), hqc, mutexFamily != 0, keepForeign != 0, 0};
  ReturnCode rc = xllRunGuarded(KJFN_xllUnlinkSCB, 1, work.F.Lock, unlink_body, &work);
  *found = rc == 0 ? work.Found : 0;
  xtrCEI_EXIT(KJFN_xllUnlinkSCB, rc);
  return rc;
}

extern "C" ReturnCode xllFreeSCB(SemaphoreAnchor *anchor, HQC hqc, SemaphoreControlBlock *scb,
                                 int mutexFamily) noexcept {
  xtrCEI_ENTRY(KJFN_xllFreeSCB);
  ReturnCode rc = 0;
  void *p = nullptr;
  if (xcsHQCtoPTRFn(scb->xllSCBWaiter, &p) == 0 && p != nullptr &&
      std::memcmp(static_cast<WaiterBlock *>(p)->StrucId, xllWAITER_EYE, 4) == 0) {
    auto *w = static_cast<WaiterBlock *>(p);
    w->Flags &= ~xllWAITER_RESERVED;
    xllDestroyWaiter(scb->xllSCBWaiter, w);
  }
  scb->xllSCBWaiter = NULL_HQC;
  scb->StrucId[0] = ' ';
  if (ReturnCode r = xcsFreeQuickCell(*family_of(anchor, mutexFamily != 0).Pool, hqc); r != 0) {
    if (!xcsIsStopCode(r)) xcsFFSTUnexpectedRC(KJFN_xllFreeSCB, 1, r);
    rc = xecSTOP;
  }
  xtrCEI_EXIT(KJFN_xllFreeSCB, rc);
  return rc;
}
