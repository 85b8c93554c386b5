/*
 * The status word of the session anchor and its crash repair
 * (queue_manager_status.h).
 *
 * Records: the anchor's QMStatusBlock and the status section of each
 * ProcessAnchor (session_anchor.h).
 *
 * Locks: the status mutex (the anchor's control-block mutex) around every
 * read and change; nothing else is taken under it.
 *
 * Crash repair. An update first writes the undo record: the anchor's saved
 * copies, the name of the updating process's anchor and that process's saved
 * shares, and then sets the anchor's SavedValid flag. Only then are the
 * status, the counters and the shares changed, and clearing the anchor's flag
 * commits all of them at once. The updater's own flag is set before and
 * cleared after the anchor's, and never decides anything by itself. So
 * whichever instant the updater dies at, the next holder of the mutex (which
 * obtains it with "owner died") finds one of two states: the anchor's flag
 * clear, and every value is either untouched or wholly changed; or the flag
 * set, and it puts back the anchor's values and the named updater's shares,
 * then clears the flag. A repairer that dies in turn leaves the flag set, and
 * the next one repeats the same restore. A process's own flag found set with
 * the anchor's clear belongs to an update that committed or never began, and
 * is cleared without restoring anything.
 *
 * Every word of the protocol is stored atomically in program order, so the
 * order above is the order in which the words reach shared memory.
 */
#include <atomic>
#include <cstring>

#include "ffst.h"
#include "mutex_semaphores.h"
#include "queue_manager_status.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

std::atomic<zapStatusStepObserver> gObserver{nullptr};

void step(const char *name) {
  if (zapStatusStepObserver observer = gObserver.load(std::memory_order_relaxed)) observer(name);
}

template <typename T>
void put(T &field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_seq_cst);
}

template <typename T>
T get(T &field) {
  return std::atomic_ref<T>(field).load(std::memory_order_seq_cst);
}

// Counters wrap rather than overflow.
int32_t add(int32_t value, int32_t change) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) + static_cast<uint32_t>(change));
}


// The process anchor an undo record names, when it is still one.
ProcessAnchor *named_updater(const HSHMEMB &handle) {
  void *address = nullptr;
  if (handle.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&handle, &address) != 0 || address == nullptr) return nullptr;
  auto *anchor = static_cast<ProcessAnchor *>(address);
  return std::memcmp(anchor->StrucId, zutPROCESS_ANCHOR_EYE, 4) == 0 ? anchor : nullptr;
}

// Under the status mutex: undoes an update its process did not finish.
void repair(SessionAnchor *anchor, ProcessAnchor *own) {
  QMStatusBlock &s = anchor->Status;
  if (get(s.SavedValid) != 0) {
    xtr_text("Status update left unfinished: restoring the saved copies");
    put(s.Status, s.SavedStatus);
    put(s.Counter1, s.SavedCounter1);
    put(s.Counter2, s.SavedCounter2);
    step("repair-anchor-restored");
    if (ProcessAnchor *updater = named_updater(s.SavedUpdater); updater != nullptr) {
      ProcessStatusSection &p = updater->Status;
      if (get(p.SavedValid) != 0) {
        put(p.Share1, p.SavedShare1);
        put(p.Share2, p.SavedShare2);
        put(p.SavedValid, 0u);
      }
    }
    step("repair-updater-restored");
    put(s.SavedValid, 0u);
    step("repair-done");
  }
  if (own != nullptr && get(own->Status.SavedValid) != 0) put(own->Status.SavedValid, 0u);
}

ReturnCode release(FunctionId fid, uint32_t probe, const SessionAnchor *anchor) {
  ReturnCode rc = xcsReleaseMutexSem(anchor->StatusMutex);
  if (rc != 0) {
    xcsFFSTUnexpectedRC(fid, probe, rc);
    rc = zapE_UNEXPECTED_ERROR;
  }
  return rc;
}

}  // namespace

extern "C" void zapObserveStatusSteps(zapStatusStepObserver observer) noexcept {
  xtrFNC_ENTRY(KJFN_zapObserveStatusSteps);
  gObserver.store(observer, std::memory_order_relaxed);
  xtrFNC_EXIT(KJFN_zapObserveStatusSteps, 0);
}

extern "C" ReturnCode zapInquireStatus(uint32_t *status) noexcept {
  xtrFNC_ENTRY(KJFN_zapInquireStatus_C32);
  ReturnCode rc = 0;
  SessionAnchor *anchor = labpSessionAnchor;
  if (anchor == nullptr || status == nullptr) {
    xcsFFST(32, xtrFID_INDEX(KJFN_zapInquireStatus_C32), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            nullptr, 0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    rc = xcsRequestMutexSem(anchor->StatusMutex, -1);
    if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
      step("locked");
      repair(anchor, labpProcessAnchor);
      *status = get(anchor->Status.Status);
      rc = release(KJFN_zapInquireStatus_C32, 3, anchor);
    } else if (!xcsIsStopCode(rc)) {
      xcsFFSTUnexpectedRC(KJFN_zapInquireStatus_C32, 2, rc);
      rc = zapE_UNEXPECTED_ERROR;
    }
  }
  xtrFNC_EXIT(KJFN_zapInquireStatus_C32, rc);
  return rc;
}

extern "C" ReturnCode zapInquireAndUpdateStatus(uint32_t mask, uint32_t newStatus, int32_t change1,
                                                int32_t change2, uint32_t *status, int32_t *counter1,
                                                int32_t *counter2) noexcept {
  xtrFNC_ENTRY(KJFN_zapInquireAndUpdateStatus_C32);
  xtrPARMS(KJFN_zapInquireAndUpdateStatus_C32, 0, "mask:%x new:%x change1:%d change2:%d", mask, newStatus,
           change1, change2);
  ReturnCode rc = 0;
  SessionAnchor *anchor = labpSessionAnchor;
  if (anchor == nullptr) {
    xcsFFST(32, xtrFID_INDEX(KJFN_zapInquireAndUpdateStatus_C32), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(), nullptr, 0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  } else if (rc = xcsRequestMutexSem(anchor->StatusMutex, -1); rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
    QMStatusBlock &s = anchor->Status;
    if (newStatus == zapSTATUS_ENDING_PREEMPTIVELY) {
      // The end must be recorded even so; into the saved copy too, so that
      // the repair of an update left unfinished cannot put an older status back.
      put(s.SavedStatus, newStatus);
      put(s.Status, newStatus);
    }
    if (!xcsIsStopCode(rc)) {
      xcsFFSTUnexpectedRC(KJFN_zapInquireAndUpdateStatus_C32, 2, rc);
      rc = zapE_UNEXPECTED_ERROR;
    }
  } else {
    step("locked");
    ProcessAnchor *own = labpProcessAnchor;
    repair(anchor, own);
    QMStatusBlock &s = anchor->Status;
    const uint32_t current = get(s.Status);
    if (current == zapSTATUS_ENDING_PREEMPTIVELY &&
        (newStatus != zapSTATUS_NONE || change1 > 0 || change2 > 0)) {
      rc = zapW_FAIL;
    } else if ((mask & current) == 0) {
      rc = zapW_FAIL;
    } else {
      rc = 0;
      s.SavedStatus = current;
      s.SavedCounter1 = s.Counter1;
      s.SavedCounter2 = s.Counter2;
      s.SavedUpdater = own != nullptr ? own->Self : NULL_HSHMEMB;
      if (own != nullptr) {
        own->Status.SavedShare1 = own->Status.Share1;
        own->Status.SavedShare2 = own->Status.Share2;
      }
      step("saved");
      if (own != nullptr) put(own->Status.SavedValid, 1u);
      step("updater-flagged");
      put(s.SavedValid, 1u);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      step("anchor-flagged");
      if (newStatus != zapSTATUS_NONE) put(s.Status, newStatus);
      step("status-written");
      put(s.Counter1, add(s.Counter1, change1));
      step("counter1-written");
      put(s.Counter2, add(s.Counter2, change2));
      step("counter2-written");
      if (own != nullptr) {
        put(own->Status.Share1, add(own->Status.Share1, change1));
        put(own->Status.Share2, add(own->Status.Share2, change2));
      }
      step("shares-written");
      put(s.SavedValid, 0u);
      step("committed");
      if (own != nullptr) put(own->Status.SavedValid, 0u);
      step("updater-cleared");
    }
    if (status != nullptr) *status = get(s.Status);
    if (counter1 != nullptr) *counter1 = get(s.Counter1);
    if (counter2 != nullptr) *counter2 = get(s.Counter2);
    if (ReturnCode rrc = release(KJFN_zapInquireAndUpdateStatus_C32, 3, anchor); rrc != 0) rc = rrc;
  }
  xtrFNC_EXIT(KJFN_zapInquireAndUpdateStatus_C32, rc);
  return rc;
}

extern "C" ReturnCode zutAlors(ReturnCode rc, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zutAlors);
  if (rc == xecSTOP_ALL) {
    uint32_t status = 0;
    int32_t c1 = 0, c2 = 0;
    // Its own failure is reported inside; the stop stands regardless.
    zapInquireAndUpdateStatus(zapSTATUS_NONE, zapSTATUS_ENDING_PREEMPTIVELY, 0, 0, &status, &c1, &c2);
  }
  if (compCode != nullptr) *compCode = 2;
  if (reason != nullptr) *reason = static_cast<int32_t>(KJRC_UNEXPECTED_ERROR);
  xtrFNC_EXIT(KJFN_zutAlors, KJRC_UNEXPECTED_ERROR);
  return KJRC_UNEXPECTED_ERROR;
}
