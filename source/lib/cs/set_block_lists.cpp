/*
 * The blocks of a set, listed for whoever has to find records of its own kind
 * among them (the process anchors of dead processes, say): a copy of the
 * block chain's handles, each with the length of its data and its mutex.
 *
 * Locks: the set's chain lock while the chain is walked, nothing afterwards.
 * The list is a snapshot: a block may be freed, or its space reused, once the
 * lock is given back, so a caller checks what it finds at each handle (its
 * eye-catcher, its owner) before it acts, under a lock of its own.
 *
 * Crash: the walk only reads; a chain a dead process left damaged ends the walk
 * at a recovery point with the stop code. xcsFreeMemBlockOfEndedOwner frees a
 * record that a process which has ended held for life (its mutex with it),
 * without the take-over of that mutex a dead holder's successor reports.
 */
#include "block_allocation.h"
#include "mutex_semaphores.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "recovery.h"
#include "shared_memory_sets.h"
#include "thread_mutexes.h"
#include "trace.h"

namespace {

struct Listing {
  SetControlBlock *Set;
  ConnExtentList *Extents;
  xcsSetBlock *Out;
  uint32_t Capacity;
  uint32_t Count;
};

ReturnCode walk(Listing *l) {
  ReturnCode rc = 0;
  for (HSHMEMB cur = l->Set->ChainHead; cur.Set.Valid != 0 && l->Count < l->Capacity;) {
    void *header = nullptr;
    if ((rc = xstExtractBlockHdrAddrFromBH(&cur, l->Extents, &header, nullptr)) != 0) break;
    const auto *b = static_cast<const BlockHeader *>(header);
    if (!xstCheckHead(b) || b->Length < xstBLOCK_OVERHEAD) {
      rc = xecSTOP_ALL;
      break;
    }
    l->Out[l->Count++] = xcsSetBlock{cur, b->Mutex, b->Length - xstBLOCK_OVERHEAD};
    cur = b->Link;
  }
  return rc;
}

ReturnCode walk_under_recovery(Listing *l) {
  xehRecoveryFrame frame;
  if (sigsetjmp(frame.Env, 1) != 0) return xecSTOP_ALL;
  ReturnCode rc = xehPushRecovery(&frame);
  if (rc == 0) {
    rc = walk(l);
    xehPopRecovery(&frame);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode xcsListMemBlocks(HSHMEMS hsms, xcsSetBlock *blocks, uint32_t capacity,
                                       uint32_t *count) noexcept {
  xtrCEI_ENTRY(KJFN_xcsListMemBlocks);
  ReturnCode rc = 0;
  Listing l{nullptr, nullptr, blocks, capacity, 0};
  if (CSCtrl == nullptr || CSCtrl->SetListMutex == nullptr) {
    rc = xecI_S_NOT_INIT;
  } else {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSet *s = nullptr;
    rc = guard.rc != 0 ? guard.rc : xihGetSetConnDetailsFromListByID(hsms.Shmid, &s);
    if (rc == 0) {
      l.Set = s->ControlBlock;
      l.Extents = s->Extents;
    }
  }
  if (rc == 0 && (rc = xllSpinLockRequest(&l.Set->ChainLock, -1)) == 0) {
    rc = walk_under_recovery(&l);
    xllSpinLockRelease(&l.Set->ChainLock);
  }
  *count = l.Count;
  xtrCEI_EXIT(KJFN_xcsListMemBlocks, rc);
  return rc;
}

extern "C" ReturnCode xcsFreeMemBlockOfEndedOwner(HSHMEMS hsms, HSHMEMB hsmb) noexcept {
  xtrCEI_ENTRY(KJFN_xcsFreeMemBlockOfEndedOwner);
  ReturnCode rc = 0;
  ConnSet set{};
  if (CSCtrl == nullptr || CSCtrl->SetListMutex == nullptr) {
    rc = xecI_S_NOT_INIT;
  } else {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSet *s = nullptr;
    rc = guard.rc != 0 ? guard.rc : xihGetSetConnDetailsFromListByID(hsmb.Set.Shmid, &s);
    if (rc == 0) set = *s;
  }
  void *header = nullptr;
  if (rc == 0) rc = xstExtractBlockHdrAddrFromBH(&hsmb, set.Extents, &header, nullptr);
  if (rc == 0) {
    auto *b = static_cast<BlockHeader *>(header);
    if (!xstCheckHead(b)) {
      rc = xecS_E_INVALID_HSMB;
    } else if (!xstIsNullHQC(b->Mutex)) {
      // Nobody but the ended owner used it: it goes without being taken over.
      const HMTX mutex = b->Mutex;
      b->Mutex = NULL_HMTX;
      (void)xclDeleteMutexMem(mutex);
    }
  }
  if (rc == 0) rc = xstFreeMemBlock(hsms, hsmb);
  xtrCEI_EXIT(KJFN_xcsFreeMemBlockOfEndedOwner, rc);
  return rc;
}
