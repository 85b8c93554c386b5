/*
 * The coordinator's part of queue-manager start and stop: the set and its
 * anchor (phase 1, before the store starts), the transaction state and the
 * start-up context's thread anchor (phase 2, after the store's restart), and
 * the set's destruction at stop. Phase 2 also classifies the resource
 * managers that only the log knows and recovers every resource manager.
 *
 * Start and stop run on the one thread that starts or stops the queue
 * manager; nothing here takes a lock. A phase 1 that fails after making its
 * set destroys it again, so a refused start leaves no set behind (the kernel
 * stops the coordinator only after a phase 1 that succeeded).
 */
#include <cstring>

#include "ffst.h"
#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/coordinator/indoubt_recovery.h"
#include "lqm/coordinator/transaction_blocks.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

void set_process_addresses(TMAnchorBlock *anchor, RMConfigEntry *list) {
  if (ProcessAnchor *p = labpProcessAnchor) {
    p->CoordinatorAnchor = zutToLocalAddress(anchor);
    p->RMConfigList = zutToLocalAddress(list);
  }
}

// Detaches from and destroys the set once nobody uses it, and forgets it.
void remove_set(DapContext *context, SessionAnchor *session) {
  HSHMEMS set = session->CoordinatorSet;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  const ReturnCode rc = xcsConnectSharedMem(context->Subpool, nullptr, tmiSET_CLASS, &set, &control, &mutex);
  if (rc == 0 || rc == xecS_W_ALREADY_CONNECTED) {
    xcsDisconnectSharedMem(set);
    xcsDestroySharedMemSet(set, xcsDESTROY_IF_UNUSED);
  }
  session->CoordinatorSet = NULL_HSHMEMS;
  set_process_addresses(nullptr, nullptr);
}

}  // namespace

extern "C" void tmiSettleSetSize(TuningParameters *tuning) noexcept {
  uint32_t &size = tuning->Word[tmiTUNE_SET_SIZE];
  if (size == zutTUNING_NOT_GIVEN) size = tmiSET_SIZE_UNIT;
  size -= size % tmiSET_SIZE_UNIT;
  if (size < tmiSET_SIZE_UNIT) size = tmiSET_SIZE_UNIT;
  if (size > tmiSET_SIZE_MAX) size = tmiSET_SIZE_MAX;
}

extern "C" ReturnCode tmxStartup1(DapContext *context, const char *) noexcept {
  xtrFNC_ENTRY(KJFN_tmxStartup1);
  ReturnCode rc = 0;
  SessionAnchor *session = labpSessionAnchor;
  if (session == nullptr || labpProcessAnchor == nullptr) {
    rc = kqiUnexpected(KJFN_tmxStartup1, 1, xecC_E_NOT_INIT);
  } else {
    tmiSettleSetSize(&session->Tuning);
    HSHMEMS set = NULL_HSHMEMS;
    HSHMEMB control = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    rc = xcsCreateSharedMemSet(context->Subpool, nullptr, tmiSET_CLASS, session->Tuning.Word[tmiTUNE_SET_SIZE],
                               sizeof(TMAnchorBlock), tmiSET_OPTIONS, &set, &control, &mutex);
    void *address = nullptr;
    if (rc == 0 && (rc = xcsHSHMEMBtoPTRFn(&control, &address)) == 0 && address == nullptr) rc = xecS_E_INVALID_HSMB;
    if (rc != 0) {
      if (set.Valid != 0) xcsDestroySharedMemSet(set, xcsDESTROY_ALWAYS);
      rc = kqiStorageResult(KJFN_tmxStartup1, 2, rc);
    } else {
      auto *anchor = static_cast<TMAnchorBlock *>(address);
      std::memcpy(anchor->StrucId, tmiANCHOR_EYE, 4);
      anchor->TMMutex = mutex;
      anchor->State = tmiSTATE_CREATED;
      anchor->RMConfigList = anchor->IndoubtMutexBlock = NULL_HSHMEMB;
      anchor->IndoubtMutex = NULL_HMTX;
      anchor->TranPool = NULL_HQCB;
      anchor->Proforma = anchor->TranList.Sentinel = anchor->IndoubtList.Sentinel = NULL_HQC;
      session->CoordinatorSet = set;
      set_process_addresses(anchor, nullptr);
      rc = tmiProcessRMConfigList(context);
      if (rc != 0) remove_set(context, session);
    }
  }
  xtrFNC_EXIT(KJFN_tmxStartup1, rc);
  return rc;
}

extern "C" ReturnCode tmxStartup2(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmxStartup2);
  ReturnCode rc = 0;
  TMAnchorBlock *anchor = tmiAnchor();
  if (anchor == nullptr) {
    rc = kqiUnexpected(KJFN_tmxStartup2, 1, xecC_E_NOT_INIT);
  } else {
    switch (anchor->State) {
      case tmiSTATE_CREATED:
        anchor->State = tmiSTATE_PARTICIPANTS_COMPLETE;
        rc = tmiInitTransactionState(context);
        break;
      case tmiSTATE_PARTICIPANTS_COMPLETE: rc = tmiInitTransactionState(context); break;
      case tmiSTATE_TRANSACTIONS_BUILT: break;
      default:
        // The log held a participant list whose last part never came: the configuration the
        // logged units of work name cannot be known.
        xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmxStartup2), 2, xecF_E_INVALID_PARAMETER_VALUE,
                xcsInserts(1, anchor->State), xcsDumpList({{"TM Anchor Block", anchor, sizeof *anchor}}), 0, 0);
        rc = xecSTOP_ALL;
        break;
    }
    if (rc == 0 && context->CoordinatorThread == nullptr) rc = tmiAllocateThreadAnchor(context);
    // Resource managers that log replay knew and qm.ini no longer names.
    if (rc == 0 && anchor->EntryCount > anchor->ConfiguredCount + 1) rc = tmiProcessInactiveRMs(context);
    // Every resource manager is told the outcomes the log decided before any application
    // connects. One that cannot be reached keeps its work until it answers again (its own
    // messages say so); the start goes on.
    if (rc == 0) (void)tmiRecoverAllResourceMgrs(context, 0);
  }
  xtrFNC_EXIT(KJFN_tmxStartup2, rc);
  return rc;
}

extern "C" ReturnCode tmxShutdown(DapContext *context, uint32_t) noexcept {
  xtrFNC_ENTRY(KJFN_tmxShutdown);
  SessionAnchor *session = labpSessionAnchor;
  if (session != nullptr && session->CoordinatorSet.Valid != 0) remove_set(context, session);
  xtrFNC_EXIT(KJFN_tmxShutdown, 0);
  return 0;
}
