/*
 * The control commands' checks of a queue manager's state (running_checks.h).
 *
 * Each check joins the subpool concerned for its own use and leaves it again;
 * it changes nothing there. The running check reads the status through the
 * session anchor and so repairs an update a dead process left unfinished.
 *
 * Locks: the status mutex, briefly, to read the anchor's eye-catcher.
 */
#include <cstring>

#include "common_services.h"
#include "ffst.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "platform_wrappers.h"
#include "private_storage.h"
#include "processes.h"
#include "queue_manager_status.h"
#include "running_checks.h"
#include "shared_memory_sets.h"
#include "shared_subpools.h"
#include "trace.h"

namespace {

// Only tries after the first are preceded by a sleep, so ten tries sleep nine times at most.
constexpr uint32_t kTries = 10;
constexpr ReturnCode kMessageStillRunning = 0x8042; // AKJ8042: a process still attached

// Values not listed, zapSTATUS_NONE among them, fall to the default and read as not available.
ReturnCode status_message(uint32_t status) {
  switch (status) {
    case zapSTATUS_RUNNING:
      return lpiRC_Q_MGR_RUNNING;
    case zapSTATUS_ENDING_CONTROLLED:
    case zapSTATUS_ENDING_IMMEDIATELY:
    case zapSTATUS_ENDING_PREEMPTIVELY:
      return lpiRC_CSPRC_Q_MGR_STOPPING;
    case zapSTATUS_BEING_DELETED:
      return lpiRC_Q_MGR_BEING_REMOVED;
    case zapSTATUS_BEING_CREATED:
      return lpiRC_Q_MGR_BEING_CREATED;
    default:
      return KJRC_Q_MGR_NOT_AVAILABLE;
  }
}

// Under the anchor's mutex: whether the set's control block is a session anchor.
ReturnCode check_eye_catcher(const SessionAnchor *anchor, const HMTX &mutex) {
  ReturnCode rc = xcsRequestMutexSem(mutex, -1);
  // The owner-died code also means that the mutex is held, so it must be released like a normal
  // grant. Nothing needs repairing here: zapInquireStatus, which runs next, decides by the
  // anchor's SavedValid flag and not by this return code.
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
    rc = std::memcmp(anchor->StrucId, zslSESSION_ANCHOR_EYE, 4) == 0 ? 0 : xecSTOP;
    // A failed release overrides a matching eye-catcher, so the caller gives up before it asks for
    // the status.
    if (ReturnCode rrc = xcsReleaseMutexSem(mutex); rrc != 0) {
      xcsFFSTUnexpectedRC(KJFN_zslCheckIfRunning, 3, rrc);
      rc = xecSTOP;
    }
  } else if (!xcsIsStopCode(rc)) {
    xcsFFSTUnexpectedRC(KJFN_zslCheckIfRunning, 2, rc);
    rc = xecSTOP;
  }
  return rc;
}

void free_list(SubpoolProcessList *list) {
  while (list != nullptr) {
    // The link is read before the block that holds it is freed. A null list passes straight
    // through.
    SubpoolProcessList *next = list->Next;
    xcsFreeMem(24, list);
    list = next;
  }
}

}  // namespace

extern "C" ReturnCode zslCheckIfRunning(const char *name, const char *prefix) noexcept {
  xtrFNC_ENTRY(KJFN_zslCheckIfRunning);
  // This value stands when either connect fails, whatever the code: rc itself is not returned.
  ReturnCode result = KJRC_Q_MGR_NOT_AVAILABLE;
  // The caller's own anchor pointer is not kept; it is null on every return from here.
  labpSessionAnchor = nullptr;
  SubpoolHandle subpool = xcsIC_NULL_SUBPOOL;
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT, zslMAIN_SUBPOOL_ATTRIBUTES, name, prefix, &subpool);
  if (rc == 0 || rc == xecI_I_ALREADY_INIT) {
    HSHMEMS set = NULL_HSHMEMS;
    HSHMEMB control = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    rc = xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, &set, &control, &mutex);
    if (rc == 0) {
      void *address = nullptr;
      // The mutex is tested before anything tries to lock it, and the control block must resolve
      // to an address before its eye-catcher can be compared.
      if (xstIsNullHQC(mutex) || xcsHSHMEMBtoPTRFn(&control, &address) != 0 || address == nullptr) {
        result = KJRC_Q_MGR_NOT_AVAILABLE;
      } else if (check_eye_catcher(static_cast<SessionAnchor *>(address), mutex) != 0) {
        result = xecSTOP;
      } else {
        // zapInquireStatus takes its anchor from this variable, not from a parameter, so it must
        // be set before the call, and only once the eye-catcher has matched.
        labpSessionAnchor = static_cast<SessionAnchor *>(address);
        uint32_t status = 0;
        result = zapInquireStatus(&status) == 0 ? status_message(status) : xecSTOP;
      }
      // Cleared before the set is disconnected, so that the pointer does not outlive the memory it
      // points into.
      labpSessionAnchor = nullptr;
      xcsDisconnectSharedMem(set);
    }
    xcsTerminate(subpool, xcsTERM_DISCONNECT);
  }
  xtrFNC_EXIT(KJFN_zslCheckIfRunning, result);
  return result;
}

extern "C" ReturnCode zslStateMessage(ReturnCode state) noexcept {
  switch (state) {
    case lpiRC_Q_MGR_RUNNING: return zrc_CSPRC_Q_MGR_RUNNING;
    case lpiRC_CSPRC_Q_MGR_STOPPING: return zrc_CSPRC_Q_MGR_STOPPING;
    case lpiRC_Q_MGR_BEING_REMOVED: return zrc_CSPRC_Q_MGR_BEING_REMOVED;
    case lpiRC_Q_MGR_BEING_CREATED: return zrc_CSPRC_Q_MGR_BEING_CREATED;
    // Both 2059 and xecSTOP end here, so 0 means only that there is no message, not that the state
    // is good.
    default: return 0;
  }
}

extern "C" ReturnCode zslCheckIPCCSubpool(const char *name, const char *prefix, SubpoolHandle subpool) noexcept {
  xtrFNC_ENTRY(KJFN_zslCheckIPCCSubpool);
  uint32_t self = 0;
  uint16_t length = sizeof self;
  // The process list includes this process, so its id is needed to tell the others apart. Without
  // it no try is made and the code is returned.
  ReturnCode rc = xcsQueryValueForSubpool(subpool, xcsQV_PROCESS_ID, &self, &length);
  if (rc != 0) {
    if (!xcsIsStopCode(rc)) xcsFFSTUnexpectedRC(KJFN_zslCheckIPCCSubpool, 1, rc);
  } else {
    for (uint32_t attempt = 1; attempt <= kTries; ++attempt) {
      if (attempt > 1) xcsSleep(1);
      SubpoolHandle ipcc = xcsIC_NULL_SUBPOOL;
      ReturnCode irc = xcsInitialize(xcsINIT_CONNECT, zslIPCC_SUBPOOL_ATTRIBUTES, name, prefix, &ipcc);
      if (irc == xecI_S_FAIL || irc == xecS_E_MEM_SET_NOT_FOUND) {
        rc = 0; // no such subpool: nobody can be attached to it
        break;
      }
      if (irc != 0 && irc != xecI_I_ALREADY_INIT) {
        // Stop codes go back unchanged and unreported. Any failure here ends the loop, since a
        // retry serves only to let other processes detach.
        if (irc != xecSTOP && irc != xecSTOP_ALL) {
          xcsFFSTUnexpectedRC(KJFN_zslCheckIPCCSubpool, 2, irc);
          irc = zapE_UNEXPECTED_ERROR;
        }
        rc = irc;
        break;
      }
      SubpoolProcessList *list = nullptr;
      ReturnCode lrc = xcsGetProcessListForSubpool(ipcc, &list);
      // This process is attached itself now, for the look: only the others count.
      bool others = false;
      for (SubpoolProcessList *p = list; p != nullptr; p = p->Next)
        if (p->Pid != self) others = true;
      if (lrc != 0 && lrc != xecSTOP && lrc != xecSTOP_ALL) {
        xcsFFSTUnexpectedRC(KJFN_zslCheckIPCCSubpool, 3, lrc);
        lrc = zapE_UNEXPECTED_ERROR;
      }
      // A failed listing outranks whatever the list holds. With a good listing, ids {self, 812}
      // give lrcE_S_Q_MGR_STOPPED and {self} alone gives 0.
      rc = lrc != 0 ? lrc : others ? lrcE_S_Q_MGR_STOPPED : 0;
      if (rc == lrcE_S_Q_MGR_STOPPED && attempt == kTries) {
        xcsDisplayMessageForSubpool(subpool, zrc_CSPRC_Q_MGR_OP_FAILED_PROCS, xcsInserts(), xcsDEST_STDERR);
        for (SubpoolProcessList *p = list; p != nullptr; p = p->Next)
          if (p->Pid != self) xcsDisplayMessageForSubpool(subpool, kMessageStillRunning, xcsInserts(p->Pid), xcsDEST_STDERR);
      }
      // Freed only after the messages above have read the process ids from it.
      free_list(list);
      if (irc == 0) xcsTerminate(ipcc, xcsTERM_DISCONNECT);
      // If the last other process leaves during the third sleep, the fourth try finds only this
      // one and ends the loop with 0, with no message shown.
      if (rc != lrcE_S_Q_MGR_STOPPED) break;
    }
  }
  xtrFNC_EXIT(KJFN_zslCheckIPCCSubpool, rc);
  return rc;
}
