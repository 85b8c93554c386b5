/*
 * The kernel's queue-manager-wide and per-process entry points: start-up,
 * stop, shut-down, a process's start and a connection's or process's end
 * (kernel_anchor.h, kpiTerminate in kernel_interface.h).
 *
 * Start-up never leaves a half-built kernel set: every failure after the set
 * exists detaches from and destroys it and clears both references to it.
 * Stop copies the queue list under the anchor mutex and releases it before it
 * locks any queue (a queue lock is never requested under the anchor mutex).
 */
#include <cstring>

#include "dates.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/object_handles.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kContextLeaveUnitOfWork = 0x8u;
constexpr uint32_t kContextGlobalUnitOfWork = 0x40u;
constexpr int32_t kStopQuiesce = 0;

void set_anchor_address(KernelAnchor *anchor) {
  if (DapProcessData *process = aocProcessData()) process->KernelAnchor = zutToLocalAddress(anchor);
}

// Detaches from and destroys the kernel set, and clears both references to it.
void remove_set(HSHMEMS set) {
  if (labpSessionAnchor != nullptr) labpSessionAnchor->KernelSet = NULL_HSHMEMS;
  set_anchor_address(nullptr);
  xcsDisconnectSharedMem(set);
  xcsDestroySharedMemSet(set, xcsDESTROY_ALWAYS);
}

// The start's own answer for a failure of a storage step: 2071 for no storage, 2102 when the set
// cannot grow (where that is told apart), else 2195 after a report.
int32_t storage_reason(uint32_t probe, ReturnCode rc, bool resource) {
  if (rc == xecS_E_NO_MEM) return KJRC_STORAGE_NOT_AVAILABLE;
  if (resource && rc == xecS_E_UNABLE_TO_EXTEND) return KJRC_RESOURCE_PROBLEM;
  xcsFFSTUnexpectedRC(KJFN_kpiStartup, probe, rc);
  return KJRC_UNEXPECTED_ERROR;
}

// The start's answer for a failed start of the coordinator or the persistence layer.
int32_t start_reason(ReturnCode rc) {
  switch (rc) {
    case lrcE_S_LOG_NOT_AVAILABLE:
    case lrcE_S_IMAGE_NOT_AVAILABLE: return 0x7017;
    case lrcE_S_LOG_LOCATION_INVALID: return 0x7064;
    case trcE_XA_RM_INIT_FAILURE: return static_cast<int32_t>(rc);
    case lrcE_NOT_AUTHORIZED: return KJRC_NOT_AUTHORIZED;
    case krcE_STORAGE_NOT_AVAILABLE: return KJRC_STORAGE_NOT_AVAILABLE;
    default: xcsFFSTUnexpectedRC(KJFN_kpiStartup, 8, rc); return KJRC_UNEXPECTED_ERROR;
  }
}

// Builds the pools and the two lists in a new kernel set; the start's reason, 0 on success.
int32_t build_anchor(KernelAnchor *anchor, HSHMEMS set, HMTX mutex, SubpoolHandle subpool, uint32_t fastTransfer) {
  std::memcpy(anchor->StrucId, kqiANCHOR_EYE, 4);
  anchor->Mutex = mutex;
  UniqueTag tag{};
  ReturnCode rc = xcsGetUniqueTag(&tag, subpool);
  if (rc != 0) {
    xcsFFSTUnexpectedRC(KJFN_kpiStartup, 3, rc);
    return KJRC_UNEXPECTED_ERROR;
  }
  anchor->TagCounter = tag.Epoch;
  anchor->ConnectionPool = anchor->QueueEntryPool = anchor->HandlePool = anchor->WaiterPool = NULL_HQCB;

  struct Pool {
    HQCB *pool;
    uint32_t cellSize;
    uint32_t perExtent;
  };
  const Pool pools[] = {
      {&anchor->ConnectionPool, sizeof(KernelConnection), kqiCONNECTIONS_PER_EXTENT},
      {&anchor->QueueEntryPool, sizeof(QueueListEntry), kqiQUEUE_ENTRIES_PER_EXTENT},
      {&anchor->HandlePool, sizeof(ObjectHandle), kqiHANDLES_PER_EXTENT},
      {&anchor->WaiterPool, static_cast<uint32_t>(sizeof(GetWaiter)) + fastTransfer, kqiWAITERS_PER_EXTENT},
  };
  for (const Pool &p : pools) {
    if ((rc = xcsAllocateQuickCellBlock(set, p.cellSize, p.perExtent, p.pool)) != 0) {
      *p.pool = NULL_HQCB;
      if (rc == xecS_E_NO_MEM) return KJRC_STORAGE_NOT_AVAILABLE;
      xcsFFSTUnexpectedRC(KJFN_kpiStartup, 4, rc);
      return KJRC_UNEXPECTED_ERROR;
    }
  }

  struct List {
    KernelListHeader *list;
    HQCB pool;
  };
  const List lists[] = {{&anchor->Connections, anchor->ConnectionPool}, {&anchor->Queues, anchor->QueueEntryPool}};
  for (const List &l : lists) {
    HQC sentinel = NULL_HQC;
    void *cell = nullptr;
    if ((rc = xcsAllocateQuickCell(l.pool, &sentinel)) != 0) return storage_reason(5, rc, true);
    if ((rc = xcsHQCtoPTRFn(sentinel, &cell)) != 0 || cell == nullptr) return storage_reason(6, rc, false);
    std::memset(cell, 0, 4);
    kqiListInit(l.list, sentinel, cell, kqiANCHOR_LIST_LINK_OFFSET);
  }
  anchor->SpareBlock = NULL_HSHMEMB;
  return 0;
}

// Walks the waiter lists of one locked queue and wakes the waiters the stop type reaches.
void wake_waiters(QHandle *qh, int32_t type, ReturnCode reason) {
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  if (lq->WaiterState == kqiWAITERS_NONE) return;
  if (qh->Attributes.Local.InputOpenCount == 0 && lq->BrowseCount == 0) return;
  for (KernelListHeader *list : {&lq->Getters, &lq->Browsers}) {
    if (kqiListRepair(KJFN_kpiStop, list) != 0) continue;
    kqiListWalk(KJFN_kpiStop, list, [&](HQC, void *cell) {
      GetWaiter *w = static_cast<GetWaiter *>(cell);
      if (type != kStopQuiesce || (w->GetOptions & kqiGMO_FAIL_IF_QUIESCING) != 0) {
        // The waiter stays linked: each woken getter removes itself.
        w->State = reason;
        const ReturnCode posted = xcsPostEventSem(w->Event);
        if (posted != 0 && posted != xecL_I_ALREADY_POSTED) xcsFFSTUnexpectedRC(KJFN_kpiStop, 4, posted);
      }
      return true;
    });
  }
}

// Connects this thread to the kernel set the session anchor names: 0 (attached says whether
// this call attached) with the anchor's address, or the connect's code.
ReturnCode attach(DapContext *context, FunctionId fid, uint32_t probe, bool *attached, KernelAnchor **anchor) {
  *attached = false;
  *anchor = nullptr;
  SessionAnchor *session = labpSessionAnchor;
  if (session == nullptr || session->KernelSet.Valid == 0) return kqiUnexpected(fid, probe, xecS_E_INVALID_HSMS);
  HSHMEMS set = session->KernelSet;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  ReturnCode rc = xcsConnectSharedMem(context->Subpool, nullptr, kqiKERNEL_SET_CLASS, &set, &control, &mutex);
  if (rc == 0) *attached = true;
  if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
  if (rc != 0) return kqiExpect(fid, probe, rc);
  void *address = nullptr;
  if (control.Set.Valid == 0) {
    address = kqiAnchor();
  } else if ((rc = xcsHSHMEMBtoPTRFn(&control, &address)) != 0) {
    if (*attached) xcsDisconnectSharedMem(session->KernelSet);
    *attached = false;
    return kqiUnexpected(fid, probe + 1, rc);
  }
  *anchor = static_cast<KernelAnchor *>(address);
  return 0;
}

}  // namespace

extern "C" ReturnCode kpiStartup(DapContext *context, const char *startParameters, const char *directory,
                                 const char *directory2, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiStartup);
  int32_t reason = 0;
  SessionAnchor *session = labpSessionAnchor;
  HSHMEMS set = NULL_HSHMEMS;
  if (session == nullptr) {
    xcsFFSTUnexpectedRC(KJFN_kpiStartup, 1, xecC_E_NOT_INIT);
    reason = KJRC_UNEXPECTED_ERROR;
  } else {
    kqiSettleTuning(&session->Tuning);
    const TuningParameters &t = session->Tuning;
    HSHMEMB control = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    ReturnCode rc = xcsCreateSharedMemSet(context->Subpool, nullptr, kqiKERNEL_SET_CLASS,
                                          t.Word[kqiTUNE_KERNEL_SET_SIZE], sizeof(KernelAnchor),
                                          kqiKERNEL_SET_OPTIONS, &set, &control, &mutex);
    if (rc == xecS_E_NO_SEG) {
      reason = KJRC_STORAGE_NOT_AVAILABLE;
    } else if (rc != 0) {
      xcsFFSTUnexpectedRC(KJFN_kpiStartup, 2, rc);
      reason = KJRC_UNEXPECTED_ERROR;
    } else {
      void *address = nullptr;
      rc = xcsHSHMEMBtoPTRFn(&control, &address);
      KernelAnchor *anchor = static_cast<KernelAnchor *>(address);
      if (rc != 0 || anchor == nullptr) {
        xcsFFSTUnexpectedRC(KJFN_kpiStartup, 7, rc);
        reason = KJRC_UNEXPECTED_ERROR;
      } else {
        session->KernelSet = set;
        set_anchor_address(anchor);
        reason = build_anchor(anchor, set, mutex, context->Subpool, t.Word[kqiTUNE_FAST_TRANSFER_BUFFER]);
      }
      if (reason == 0) {
        rc = tmxStartup1(context, startParameters);
        const bool coordinatorStarted = rc == 0;
        if (rc == 0) rc = apiStartup(context, startParameters, directory, directory2);
        if (rc != 0) {
          if (coordinatorStarted) tmxShutdown(context, apiSTOP_IMMEDIATE);
          reason = start_reason(rc);
        }
      }
      if (reason != 0) {
        remove_set(set);
      } else {
        // The starting process attaches again, like every other, through kpiInitialise.
        set_anchor_address(nullptr);
        xcsDisconnectSharedMem(set);
      }
    }
  }
  *pCompCode = reason == 0 ? 0 : 2;
  *pReason = reason;
  xtrFNC_EXIT(KJFN_kpiStartup, reason);
  return 0;
}

extern "C" ReturnCode kpiStop(DapContext *context, int32_t type, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiStop);
  const ReturnCode wake = type == 1 || type == 2 ? lrcE_Q_MGR_STOPPING : lrcE_Q_MGR_QUIESCING;
  bool attached = false;
  KernelAnchor *anchor = nullptr;
  ReturnCode rc = attach(context, KJFN_kpiStop, 1, &attached, &anchor);
  HSHMEMB *queues = nullptr;
  uint32_t count = 0;
  if (rc == 0) rc = kqiSetupStop(anchor, &queues, &count);
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    QHandle *qh = nullptr;
    // A queue that cannot be locked is reported and skipped: the others are still woken.
    if (kqiLockQueue(context, KJFN_kpiStop, 3, queues[i], &qh) != 0) continue;
    wake_waiters(qh, type, wake);
    kqiUnlockQueue(context, KJFN_kpiStop, 5, queues[i]);
  }
  if (queues != nullptr) xcsFreeMem(kqiCOMPONENT, queues);
  if (attached) xcsDisconnectSharedMem(labpSessionAnchor->KernelSet);
  kqiCompleteVerb(KJFN_kpiStop, 10, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiStop, rc);
  return 0;
}

extern "C" ReturnCode kpiShutdown(DapContext *context, uint32_t mode) noexcept {
  xtrFNC_ENTRY(KJFN_kpiShutdown);
  ReturnCode rc = 0;
  SessionAnchor *session = labpSessionAnchor;
  if (session != nullptr && session->KernelSet.Valid != 0) {
    tmxInitialise(context);
    const ReturnCode stopped = apiShutdown(context, mode);
    tmxTerminate(context);
    if (stopped == arcE_OBJECT_IN_USE) {
      // The controller tries again later; the kernel set stays.
      rc = kpiRC_DAP_STILL_ACTIVE;
    } else {
      tmxShutdown(context, mode);
      const HSHMEMS set = session->KernelSet;
      bool attached = false;
      KernelAnchor *anchor = nullptr;
      if (attach(context, KJFN_kpiShutdown, 1, &attached, &anchor) != 0 || anchor == nullptr) {
        session->KernelSet = NULL_HSHMEMS;
        set_anchor_address(nullptr);
      } else {
        for (HQCB *pool : {&anchor->ConnectionPool, &anchor->QueueEntryPool, &anchor->HandlePool, &anchor->WaiterPool})
          if (pool->Set.Valid != 0) xcsFreeQuickCellBlock(set, *pool);
        remove_set(set);
      }
    }
  }
  xtrFNC_EXIT(KJFN_kpiShutdown, rc);
  return rc;
}

extern "C" ReturnCode kpiInitialise(DapContext *context, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiInitialise);
  ReturnCode rc = kqiExpect(KJFN_kpiInitialise, 1, apiInitialise(context));
  if (rc == 0) rc = kqiExpect(KJFN_kpiInitialise, 2, tmxInitialise(context));
  if (rc == 0) {
    bool attached = false;
    KernelAnchor *anchor = nullptr;
    rc = attach(context, KJFN_kpiInitialise, 3, &attached, &anchor);
    if (rc == 0) set_anchor_address(anchor);
  }
  kqiCompleteVerb(KJFN_kpiInitialise, 10, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiInitialise, rc);
  return 0;
}

extern "C" ReturnCode kpiTerminate(DapContext *context, zsqKernelHandle *pHconn, int32_t *pCompCode,
                                   int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiTerminate);
  if (pHconn != nullptr) xtr_data(kqiCOMPONENT, xtrFID_INDEX(KJFN_kpiTerminate), pHconn, sizeof *pHconn);
  const bool global = (context->Options & kContextGlobalUnitOfWork) != 0;
  ReturnCode held = 0;
  if (!global) held = kqiExpect(KJFN_kpiTerminate, 1, apiQueryActive(context), {lrcE_S_STILL_ACTIVE});

  // A connection that ends holding locks gives them back before anything else runs.
  xcsRelinquishMutexSems(context->Subpool, 0);
  if (DapThreadAnchor *thread = aocThreadAnchor(context)) {
    thread->LockFlags = 0;
    thread->ObjectLockCount = 0;
  }

  if ((context->Options & kContextLeaveUnitOfWork) == 0) {
    if (global)
      held = kqiExpect(KJFN_kpiTerminate, 2, tmxAbandonTransaction(context));
    else if (held == lrcE_S_STILL_ACTIVE)
      held = kqiExpect(KJFN_kpiTerminate, 3, apiSyncPoint(context, nullptr, kpiALL_RESOURCE_MANAGERS, 0, 5),
                       {lrcW_BACKED_OUT});
  }
  HQC hconn = NULL_HQC;
  if (pHconn != nullptr) std::memcpy(&hconn, pHconn, sizeof hconn);
  if (!xstIsNullHQC(hconn)) {
    int32_t compCode = 0, reason = 0;
    held = kqiCombineCodes(held, kpiKJDISC(context, pHconn, 0, &compCode, &reason));
  }
  tmxTerminate(context);
  held = kqiCombineCodes(held, kqiExpect(KJFN_kpiTerminate, 4, apiRollbackAssociations(context)));
  if (labpSessionAnchor != nullptr && labpSessionAnchor->KernelSet.Valid != 0)
    xcsDisconnectSharedMem(labpSessionAnchor->KernelSet);
  held = kqiCombineCodes(held, kqiExpect(KJFN_kpiTerminate, 5, apiTerminate(context)));
  kqiCompleteVerb(KJFN_kpiTerminate, 10, held, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiTerminate, held);
  return 0;
}
