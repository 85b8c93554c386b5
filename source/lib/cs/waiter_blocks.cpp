/*
 * Waiter blocks and their queues (see waiter_blocks.h). Nothing here is
 * traced or locked: the callers hold the queue owner's lock, and the pool
 * serialises its cells.
 *
 * Crash: a waiter whose process dies leaves its block in the queue; the
 * owner's users remove it when it reaches the head, and an append prunes
 * every block already marked finished.
 */
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "processes.h"
#include "quick_cells.h"
#include "semaphore_anchor.h"
#include "semaphore_control_blocks.h"
#include "waiter_blocks.h"

namespace {

WaiterBlock *resolve(const HQC &h) {
  void *p = nullptr;
  if (xstIsNullHQC(h) || xcsHQCtoPTRFn(h, &p) != 0 || p == nullptr) return nullptr;
  auto *w = static_cast<WaiterBlock *>(p);
  return std::memcmp(w->StrucId, xllWAITER_EYE, 4) == 0 ? w : nullptr;
}

inline bool same_valid(const HQC &a, const HQC &b) {
  return !xstIsNullHQC(a) && !xstIsNullHQC(b) && xstEqualHQC(a, b);
}

// The answers of one prune about the processes its blocks name.
class LivingProcesses {
 public:
  bool Alive(uint32_t pid) {
    for (uint32_t i = 0; i < count_; ++i)
      if (pids_[i] == pid) return alive_[i];
    const bool alive = xcsIsProcessAlive(static_cast<pid_t>(pid)) != 0;
    if (count_ < kKept) {
      pids_[count_] = pid;
      alive_[count_++] = alive;
    }
    return alive;
  }

 private:
  static constexpr uint32_t kKept = 16;
  uint32_t pids_[kKept];
  bool alive_[kKept];
  uint32_t count_ = 0;
};

}  // namespace

extern "C" HQC xllCreateWaiter(SubpoolControlBlock *subpool, SemaphoreControlBlock *scb) noexcept {
  if (scb != nullptr) {
    if (WaiterBlock *reserved = resolve(scb->xllSCBWaiter);
        reserved != nullptr && (reserved->Flags & xllWAITER_IN_USE) == 0) {
      reserved->Flags |= xllWAITER_IN_USE;
      reserved->Next = NULL_HQC;
      reserved->State = xllWAITER_HANDED_OUT;
      return scb->xllSCBWaiter;
    }
  }
  SemaphoreAnchor *anchor = xllFindAnchor(subpool);
  if (anchor == nullptr) return NULL_HQC;
  if (anchor->WaiterPool.Set.Valid == 0) {
    HQCB pool = NULL_HQCB;
    if (xcsAllocateQuickCellBlock(anchor->Set, xllWAITER_CELL_SIZE, xllWAITER_CELLS_PER_EXTENT, &pool) != 0)
      return NULL_HQC;
    // Another process may have made the pool meanwhile: one pool serves the subpool.
    if (anchor->WaiterPool.Set.Valid == 0)
      anchor->WaiterPool = pool;
    else
      xcsFreeQuickCellBlock(anchor->Set, pool);
  }
  HQC cell = NULL_HQC;
  void *p = nullptr;
  if (xcsAllocateQuickCell(anchor->WaiterPool, &cell) != 0) return NULL_HQC;
  if (xcsHQCtoPTRFn(cell, &p) != 0 || p == nullptr) {
    xcsFreeQuickCell(anchor->WaiterPool, cell);
    return NULL_HQC;
  }
  auto *w = static_cast<WaiterBlock *>(p);
  std::memcpy(w->StrucId, xllWAITER_EYE, 4);
  w->Pool = anchor->WaiterPool;
  w->Next = NULL_HQC;
  w->Pid = 0;
  w->Tid = 0;
  w->Flags = 0;
  w->State = xllWAITER_HANDED_OUT;
  return cell;
}

extern "C" void xllDestroyWaiter(HQC hqc, WaiterBlock *block) noexcept {
  if ((block->Flags & xllWAITER_RESERVED) != 0) {
    block->Flags &= ~xllWAITER_IN_USE;
    return;
  }
  block->StrucId[0] = '?';
  xcsFreeQuickCell(block->Pool, hqc);
}

extern "C" void xllAddToTail(HQC hqc, HQC *head) noexcept {
  HQC *link = head;
  while (!xstIsNullHQC(*link)) {
    WaiterBlock *b = resolve(*link);
    // What cannot be read cannot be walked past: the new block ends the queue there.
    if (b == nullptr) break;
    if (b->State == xllWAITER_FINISHED || b->Pid == 0) {
      const HQC gone = *link;
      *link = b->Next;
      xllDestroyWaiter(gone, b);
      continue;
    }
    link = &b->Next;
  }
  *link = hqc;
}

extern "C" void xllRemoveWaiterBlock(HQC hqc, HQC *head) noexcept {
  WaiterBlock *target = resolve(hqc);
  if (target != nullptr) {
    for (HQC *link = head; !xstIsNullHQC(*link);) {
      if (same_valid(*link, hqc)) {
        *link = target->Next;
        xllDestroyWaiter(hqc, target);
        return;
      }
      WaiterBlock *b = resolve(*link);
      if (b == nullptr) break;
      link = &b->Next;
    }
  }
  // Already unlinked by another thread, or never queued: it must not be freed twice.
  xcsFFST(xtrFID_COMPONENT(KJFN_xllRemoveWaiterBlock), xtrFID_INDEX(KJFN_xllRemoveWaiterBlock), 0,
          xecF_E_UNEXPECTED_RC, xcsInserts(xecF_E_INVALID_PARAMETER),
          xcsDumpList({{"Waiter Block", target != nullptr ? static_cast<const void *>(target)
                                                            : static_cast<const void *>(&hqc),
                        target != nullptr ? uint32_t{sizeof(WaiterBlock)} : uint32_t{sizeof hqc}}}),
          0, 0);
}

extern "C" void xllUnqueueWaiter(HQC hqc, HQC *head) noexcept {
  WaiterBlock *target = resolve(hqc);
  if (target == nullptr) return;
  for (HQC *link = head; !xstIsNullHQC(*link);) {
    if (same_valid(*link, hqc)) {
      *link = target->Next;
      break;
    }
    WaiterBlock *b = resolve(*link);
    if (b == nullptr) break;
    link = &b->Next;
  }
  xllDestroyWaiter(hqc, target);
}

extern "C" void xllPruneWaiters(HQC *head) noexcept {
  const uint32_t self = CSCtrl != nullptr ? static_cast<uint32_t>(CSCtrl->Pid) : 0u;
  // The kernel is asked once a prune about each process: the threads of one
  // process often wait together.
  LivingProcesses known;
  for (HQC *link = head; !xstIsNullHQC(*link);) {
    WaiterBlock *b = resolve(*link);
    if (b == nullptr) {
      *link = NULL_HQC;
      return;
    }
    const bool gone = b->State == xllWAITER_FINISHED || b->Pid == 0 || (b->Pid != self && !known.Alive(b->Pid));
    if (gone) {
      const HQC here = *link;
      *link = b->Next;
      xllDestroyWaiter(here, b);
      continue;
    }
    link = &b->Next;
  }
}
