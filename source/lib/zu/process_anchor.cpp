/*
 * The process-wide anchor pointers and this process's ProcessAnchor block in
 * the session anchor's set (session_anchor.h); the calling thread's number.
 *
 * Records: one "LPAB" block per process, allocated with a mutex that the
 * process holds from creation to the block's release, so that the block's
 * mutex answers "owner died" once the process is gone.
 *
 * Locks: none of its own; the set's allocation takes the set's locks.
 *
 * A process that dies between allocating and initialising its anchor leaves a
 * zero-filled block of the set that nobody points to; it goes with the set.
 */
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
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

}  // namespace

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
