/*
 * The process-wide anchor pointers and this process's ProcessAnchor block in
 * the session anchor's set (session_anchor.h); the calling thread's number.
 *
 * Records: one "LPAB" block per process, allocated with a mutex that the
 * process holds from creation to the block's release, so that the block's
 * mutex answers "owner died" once the process is gone.
 *
 * Locks: none of its own; the set's allocation takes the set's locks. Two
 * processes that reclaim one dead process's anchor at once are kept apart by a
 * claim swapped into the anchor's owner field (see reclaim).
 *
 * Crash: an anchor records its owner's id and start time, and the anchor of a
 * process that ended without freeing it (killed) is reclaimed by the next
 * process that creates its own, or whenever the set runs out of room. A
 * process that dies between allocating and initialising its anchor leaves a
 * zero-filled block of the set that nobody points to; it goes with the set.
 */
#include <unistd.h>

#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "private_storage.h"
#include "processes.h"
#include "session_anchor.h"
#include "shared_memory_sets.h"
#include "threads.h"
#include "trace.h"

SessionAnchor *labpSessionAnchor = nullptr;
ProcessAnchor *labpProcessAnchor = nullptr;

namespace {

// The allocation's codes as this layer's callers know them.
ReturnCode storage_result(FunctionId fid, uint32_t probe, ReturnCode rc) {
  switch (rc) {
    case xecSTOP:
    case xecSTOP_ALL:
      return rc;
    case xecS_E_NO_MEM:
    case xecS_E_NONE:
    case xecS_E_NO_SEG:
      xcsFFSTUnexpectedRC(fid, probe, rc);
      return lrcE_STORAGE_NOT_AVAILABLE;
    case xecS_E_UNABLE_TO_EXTEND:
      xcsFFSTUnexpectedRC(fid, probe, rc);
      return lrcE_RESOURCE_PROBLEM;
    default:
      xcsFFSTUnexpectedRC(fid, probe, rc);
      return zapE_UNEXPECTED_ERROR;
  }
}

uint64_t start_time_of(pid_t pid) {
  uint64_t start = 0;
  return xcsQueryProcessStartTime(pid, &start) == 0 ? start : 0;
}

// The owner recorded in an anchor has ended: its id no longer names it (the
// start time tells a newcomer with the same id apart).
bool ended(int32_t pid, uint64_t start) {
  return start != 0 ? xcsCheckProcessIdentity(pid, start) != 0 : xcsCheckProcess(pid) != 0;
}

/*
 * Frees one anchor of an ended process: of owner's when owner is not 0, else
 * of whichever process ended. A freer first claims the anchor by swapping the
 * dead owner's id for the negated id of its own, so that two freers (two
 * reclaimers, or a reclaimer and the controller removing a dead agent) never
 * both free one block, and a block freed and handed to a new process since is
 * never freed under it; a claim whose claimer has ended too is taken over the
 * same way by a reclaimer.
 */
bool reclaim(HSHMEMS set, HSHMEMB block, int32_t self, int32_t owner) {
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &address) != 0 || address == nullptr) return false;
  auto *a = static_cast<ProcessAnchor *>(address);
  if (std::memcmp(a->StrucId, zutPROCESS_ANCHOR_EYE, 4) != 0) return false;
  int32_t seen = __atomic_load_n(&a->OwnerPid, __ATOMIC_ACQUIRE);
  const uint64_t start = (uint64_t{a->OwnerStartHigh} << 32) | a->OwnerStartLow;
  if (seen == 0 || seen == self || seen == -self || (owner != 0 && seen != owner)) return false;
  if (seen > 0 ? !ended(seen, start) : xcsCheckProcess(-seen) == 0) return false;
  if (!__atomic_compare_exchange_n(&a->OwnerPid, &seen, -self, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return false;
  a->StrucId[0] = '?';
  return xcsFreeMemBlockOfEndedOwner(set, block) == 0;
}

}  // namespace

extern "C" ReturnCode zutReclaimProcessAnchors(uint32_t *freed) noexcept {
  xtrFNC_ENTRY(KJFN_zutReclaimProcessAnchors);
  ReturnCode rc = 0;
  uint32_t count = 0;
  SessionAnchor *session = labpSessionAnchor;
  if (session != nullptr) {
    // The newest blocks of the set, far more than the anchors it can hold.
    constexpr uint32_t kMost = 4096;
    void *p = nullptr;
    rc = xcsGetMem(33, KJFN_zutReclaimProcessAnchors, kMost * sizeof(xcsSetBlock), 0, &p);
    uint32_t listed = 0;
    if (rc == 0) rc = xcsListMemBlocks(session->Set, static_cast<xcsSetBlock *>(p), kMost, &listed);
    for (uint32_t i = 0; rc == 0 && i < listed; ++i) {
      const xcsSetBlock &b = static_cast<xcsSetBlock *>(p)[i];
      if (labpProcessAnchor != nullptr && xstEqualHSHMEMB(b.Block, labpProcessAnchor->Self)) continue;
      // An update it left unfinished still needs its shares, until the next
      // holder of the status mutex has repaired it.
      if (__atomic_load_n(&session->Status.SavedValid, __ATOMIC_ACQUIRE) != 0 &&
          xstEqualHSHMEMB(b.Block, session->Status.SavedUpdater))
        continue;
      if (b.Length >= sizeof(ProcessAnchor) && reclaim(session->Set, b.Block, static_cast<int32_t>(getpid()), 0))
        ++count;
    }
    if (p != nullptr) xcsFreeMem(33, p);
    if (rc != 0 && !xcsIsStopCode(rc)) {
      xcsFFSTUnexpectedRC(KJFN_zutReclaimProcessAnchors, 1, rc);
      rc = zapE_UNEXPECTED_ERROR;
    }
  }
  if (freed != nullptr) *freed = count;
  xtrFNC_EXIT(KJFN_zutReclaimProcessAnchors, rc);
  return rc;
}

extern "C" bool zutReclaimProcessAnchorOf(HSHMEMS set, HSHMEMB block, int32_t pid) noexcept {
  xtrFNC_ENTRY(KJFN_zutReclaimProcessAnchorOf);
  const bool freed = pid > 0 && reclaim(set, block, static_cast<int32_t>(getpid()), pid);
  xtrFNC_EXIT(KJFN_zutReclaimProcessAnchorOf, freed ? 0 : 1);
  return freed;
}

extern "C" ReturnCode zutCreateProcessAnchor(SubpoolHandle subpool, HSHMEMS *set) noexcept {
  xtrFNC_ENTRY(KJFN_zutCreateProcessAnchor);
  ReturnCode rc = 0;
  labpProcessAnchor = nullptr;
  SessionAnchor *session = labpSessionAnchor;
  if (session == nullptr || set == nullptr) {
    xcsFFST(33, xtrFID_INDEX(KJFN_zutCreateProcessAnchor), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            nullptr, 0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    HSHMEMB block = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    // The anchors that killed processes left take the room new ones need.
    uint32_t freed = 0;
    (void)zutReclaimProcessAnchors(&freed);
    rc = xcsAllocateMemBlock(session->Set, sizeof(ProcessAnchor), zutPROCESS_ANCHOR_OPTIONS, &block, &mutex);
    void *address = nullptr;
    if (rc != 0) {
      rc = storage_result(KJFN_zutCreateProcessAnchor, 2, rc);
    } else if ((rc = xcsHSHMEMBtoPTRFn(&block, &address)) != 0) {
      rc = storage_result(KJFN_zutCreateProcessAnchor, 3, rc);
      xcsFreeMemBlock(session->Set, block);
    } else {
      labpProcessAnchor = static_cast<ProcessAnchor *>(address);
      rc = zutInitProcessAnchor(subpool, 0);
      labpProcessAnchor->Self = block;
      const pid_t pid = getpid();
      const uint64_t start = start_time_of(pid);
      labpProcessAnchor->OwnerStartLow = static_cast<uint32_t>(start);
      labpProcessAnchor->OwnerStartHigh = static_cast<uint32_t>(start >> 32);
      __atomic_store_n(&labpProcessAnchor->OwnerPid, static_cast<int32_t>(pid), __ATOMIC_RELEASE);
      *set = session->Set;
    }
  }
  xtrFNC_EXIT(KJFN_zutCreateProcessAnchor, rc);
  return rc;
}

extern "C" ReturnCode zutInitProcessAnchor(SubpoolHandle, uint32_t) noexcept {
  xtrFNC_ENTRY(KJFN_zutInitProcessAnchor);
  ReturnCode rc = 0;
  ProcessAnchor *anchor = labpProcessAnchor;
  if (anchor == nullptr) {
    xcsFFST(33, xtrFID_INDEX(KJFN_zutInitProcessAnchor), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            nullptr, 0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    // The persistence section and the block handle are left as they are.
    std::memcpy(anchor->StrucId, zutPROCESS_ANCHOR_EYE, 4);
    anchor->Version = zutPROCESS_ANCHOR_VERSION;
    anchor->StatusSection = zutToLocalAddress(&anchor->Status);
    anchor->ProcessMutexFlags = 0;
    anchor->ExpiryChecks = 0;
    anchor->ProcessMutex = zutToLocalAddress(nullptr);
    anchor->CoordinatorAnchor = anchor->RMConfigList = anchor->SwitchList = anchor->SerialisationBlock =
        zutToLocalAddress(nullptr);
    ProcessStatusSection &s = anchor->Status;
    std::memcpy(s.StrucId, zutPROCESS_STATUS_EYE, 4);
    s.Kernel0 = 0;
    s.KernelCell = NULL_HQC;
    s.Kernel1[0] = s.Kernel1[1] = 0;
    for (uint32_t &w : s.Kernel3) w = 0;
    s.Kernel4 = 1;
    s.Kernel5 = 0x7FFF;
    s.Share1 = s.Share2 = 0;
    s.SavedShare1 = s.SavedShare2 = 0;
    s.SavedValid = 0;
    s.Kernel6[0] = s.Kernel6[1] = 0;
  }
  xtrFNC_EXIT(KJFN_zutInitProcessAnchor, rc);
  return rc;
}

extern "C" ReturnCode zutDestroyProcessAnchor(HSHMEMS set) noexcept {
  xtrFNC_ENTRY(KJFN_zutDestroyProcessAnchor);
  ReturnCode rc = 0;
  ProcessAnchor *anchor = labpProcessAnchor;
  // Nobody may reach the block through the pointer once its release has begun.
  labpProcessAnchor = nullptr;
  if (anchor != nullptr) {
    const HSHMEMB self = anchor->Self;
    // Never mistaken for a dead process's anchor while it goes.
    anchor->StrucId[0] = '?';
    __atomic_store_n(&anchor->OwnerPid, 0, __ATOMIC_RELEASE);
    rc = xcsFreeMemBlock(set, self);
    if (rc != 0 && !xcsIsStopCode(rc)) {
      xcsFFSTUnexpectedRC(KJFN_zutDestroyProcessAnchor, 1, rc);
      rc = zapE_UNEXPECTED_ERROR;
    }
  }
  xtrFNC_EXIT(KJFN_zutDestroyProcessAnchor, rc);
  return rc;
}

extern "C" uint32_t zutQueryThreadId(void) noexcept {
  xtrFNC_ENTRY(KJFN_zutQueryThreadId);
  uint32_t tid = 1;
  if (CSCtrl != nullptr && CSCtrl->Initialised != 0) {
    if (ThreadControlBlock *t = xihQueryThreadEntry()) tid = t->Tid;
  }
  xtrFNC_EXIT(KJFN_zutQueryThreadId, tid);
  return tid;
}

extern "C" ReturnCode zutGetTid(uint32_t *tid) noexcept {
  xtrFNC_ENTRY(KJFN_zutGetTid);
  uint32_t number = 0;
  if (CSCtrl != nullptr && CSCtrl->Initialised != 0) {
    if (ThreadControlBlock *t = xihQueryThreadEntry()) number = t->Tid;
  }
  if (tid != nullptr) *tid = number;
  xtrFNC_EXIT(KJFN_zutGetTid, 0);
  return 0;
}
