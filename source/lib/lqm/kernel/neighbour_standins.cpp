/*
 * Stand-ins for the cluster cache and the channels (neighbour_standins.h):
 * a cache that knows no cluster object. Each routine answers as the real one
 * does for a name the cache has never heard of. With them, the stand-ins of
 * cluster resolution and error events that open and close call.
 *
 * Locks: the locked lookup takes the object lock of the queue it returns and
 * releases it on every failure. Nothing else locks.
 */
#include "lqm/kernel/neighbour_standins.h"

#include <cstring>

#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/object_handles.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {
// What a cache handle points at: nothing the kernel reads.
char emptyCache[8];
}  // namespace

extern "C" void kqiBuildChannelWorkArea(const DapContext *context, ChannelWorkArea *area) noexcept {
  std::memset(area, 0, sizeof *area);
  std::memcpy(area->StrucId, kqiCHANNEL_WORK_AREA_EYE, 4);
  std::memset(area->QMgrName, ' ', sizeof area->QMgrName);
  std::memset(area->Configuration.Reserved, 0xFF, sizeof area->Configuration.Reserved);
  area->Configuration.Loaded = 0;
  area->Configuration.Retry = 1;
  area->Configuration.ActiveGiven = 0;
  area->Configuration.Convert = 1;
  area->ConnectionHandle = -1;
  area->Subpool = context->Subpool;
  area->StatusTable = NULL_HSHMEMS;
}

extern "C" ReturnCode rfxConnectCache(ChannelWorkArea *, void **cache, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rfxConnectCache);
  *cache = emptyCache;
  xtrFNC_EXIT(KJFN_rfxConnectCache, 0);
  return 0;
}

extern "C" ReturnCode rfxDisconnectCache(ChannelWorkArea *, void *) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDisconnectCache);
  xtrFNC_EXIT(KJFN_rfxDisconnectCache, 0);
  return 0;
}

extern "C" ReturnCode rfxQueryCLQ(ChannelWorkArea *, void *, uint32_t, uint32_t, const char *, uint32_t,
                                  int32_t *count, rfxClusterQueue **records, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryCLQ);
  *count = 0;
  if (records != nullptr) *records = nullptr;
  if (registration != nullptr) *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxQueryCLQ, 0);
  return 0;
}

extern "C" ReturnCode rfxQueryCLQMGR(ChannelWorkArea *, void *, int32_t, int32_t, int32_t, const char *,
                                     int32_t *count, void *, int32_t, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryCLQMGR);
  *count = 0;
  if (registration != nullptr) *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxQueryCLQMGR, 0);
  return 0;
}

extern "C" ReturnCode rfxChooseQ(ChannelWorkArea *, void *, const char *, void *, void *, void **qmgrRecord,
                                 void **queueRecord, int32_t, void **registrations) noexcept {
  xtrFNC_ENTRY(KJFN_rfxChooseQ);
  *qmgrRecord = *queueRecord = nullptr;
  if (registrations != nullptr) registrations[0] = registrations[1] = nullptr;
  xtrFNC_EXIT(KJFN_rfxChooseQ, lrcE_UNKNOWN_OBJECT_NAME);
  return lrcE_UNKNOWN_OBJECT_NAME;
}

extern "C" ReturnCode rfxChooseQMGR(ChannelWorkArea *, void *, int32_t, const char *, void *, void *,
                                    void **qmgrRecord, int32_t *alias, int32_t, int32_t, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxChooseQMGR);
  *qmgrRecord = nullptr;
  if (alias != nullptr) *alias = 0;
  if (registration != nullptr) *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxChooseQMGR, lrcE_UNKNOWN_OBJECT_NAME);
  return lrcE_UNKNOWN_OBJECT_NAME;
}

extern "C" ReturnCode rfxRegister(ChannelWorkArea *, void *, int32_t, void **, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxRegister);
  *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxRegister, 0);
  return 0;
}

extern "C" ReturnCode rfxDeregister(ChannelWorkArea *, void *, int32_t, void *) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDeRegister);
  xtrFNC_EXIT(KJFN_rfxDeRegister, 0);
  return 0;
}

// ---- cluster resolution -------------------------------------------------------

extern "C" ReturnCode kqiFastnetLockQueue(DapContext *context, KernelConnection *, char queueName[48],
                                          int32_t openOptions, KJOD *, HSHMEMB *queue, ObjectHandle *handle,
                                          int32_t allowAlias) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFastnetLockQueue);
  xtrPARMS(KJFN_kqiFastnetLockQueue, 0, "AllowAliasQueue(%d) isFastnetPossible(%ld) pHobj->fOtherQmgr(%ld) QName(%.48s)",
           allowAlias, static_cast<long>((openOptions & 0x4f) == 0),
           static_cast<long>((handle->ListFlags & kqiHF_OTHER_QMGR) != 0), queueName);
  *queue = NULL_HSHMEMB;
  HSHMEMB found = NULL_HSHMEMB;
  ReturnCode rc = apiEnquireObject(context, queueName, apiOT_QUEUE, nullptr, &found, apiENQUIRE_OBJECT_LOCK);
  if (rc == arcW_OBJECT_WOUNDED) {
    rc = kqiCombineCodes(krcE_OBJECT_DAMAGED, kqiUnlockQueue(context, KJFN_kqiFastnetLockQueue, 1, found));
  } else if (rc == 0) {
    void *address = nullptr;
    rc = xcsHSHMEMBtoPTRFn(&found, &address);
    const QHandle *qh = static_cast<const QHandle *>(address);
    if (rc != 0 || qh == nullptr) {
      rc = kqiUnexpected(KJFN_kqiFastnetLockQueue, 2, rc != 0 ? rc : xecS_E_INVALID_HSMS);
    } else if (qh->Attributes.Queue.QueueType == kqaQT_ALIAS && allowAlias == 0) {
      rc = kqiCombineCodes(lrcE_ALIAS_BASE_Q_TYPE_ERROR, kqiUnlockQueue(context, KJFN_kqiFastnetLockQueue, 3, found));
    } else {
      *queue = found;
    }
  } else {
    rc = kqiExpect(KJFN_kqiFastnetLockQueue, 4, rc, {krcE_UNKNOWN_OBJECT_NAME});
  }
  xtrFNC_EXIT(KJFN_kqiFastnetLockQueue, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetFarNotFound(DapContext *, KernelConnection *, char *, int32_t, KJOD *,
                                            HSHMEMB *queue, ObjectHandle *, void *) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFastnetFarNotFound);
  *queue = NULL_HSHMEMB;
  xtrFNC_EXIT(KJFN_kqiFastnetFarNotFound, krcE_UNKNOWN_OBJECT_NAME);
  return krcE_UNKNOWN_OBJECT_NAME;
}

extern "C" ReturnCode kqiFastnetXmitQNotFound(DapContext *, KernelConnection *, char *, const char *, int32_t,
                                              HSHMEMB *queue, ObjectHandle *, void *) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFastnetXmitQNotFound);
  *queue = NULL_HSHMEMB;
  xtrFNC_EXIT(KJFN_kqiFastnetXmitQNotFound, krcE_UNKNOWN_OBJECT_NAME);
  return krcE_UNKNOWN_OBJECT_NAME;
}

extern "C" ReturnCode kqiFastnetOpenRemote(DapContext *, KernelConnection *, char *, int32_t, KJOD *,
                                           HSHMEMB *queue, ObjectHandle *) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFastnetOpenRemote);
  *queue = NULL_HSHMEMB;
  xtrFNC_EXIT(KJFN_kqiFastnetOpenRemote, krcE_UNKNOWN_OBJECT_NAME);
  return krcE_UNKNOWN_OBJECT_NAME;
}

