/*
 * Stand-ins for the channels' work area and for cluster resolution
 * (neighbour_standins.h); the cluster cache's are in
 * cluster_cache_standin.cpp.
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
#include "lqm/kernel/message_standins.h"
#include "lqm/kernel/object_handles.h"
#include "shared_memory_sets.h"
#include "trace.h"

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

namespace {

constexpr int32_t kNotOutputOnly = 0x4f;
constexpr char kClusterXmitQ[] = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";
constexpr char kTemporaryQMgrPrefix[] = "SYSTEM.TEMPQMGR.";

// The connection's cache, connected at its first need; null when it cannot be.
void *connection_cache(DapContext *context, KernelConnection *c) {
  void *cache = zutFromLocalAddress(c->CacheHandle);
  if (cache == nullptr) {
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context, &area);
    if (rfxConnectCache(&area, &cache, 0) != 0) return nullptr;
    c->CacheHandle = zutToLocalAddress(cache);
  }
  return cache;
}

/*
 * The choice at open of the queue manager the cache knows by the name: the
 * handle goes through SYSTEM.CLUSTER.TRANSMIT.QUEUE to it. 0 with that
 * queue's block and attributes; 0x20800825 when the cache does not know the
 * name or the queue is not there (the handle unchanged).
 */
ReturnCode choose_queue_manager(DapContext *context, KernelConnection *c, const char qmgrName[48],
                                const char *queueName, int32_t openOptions, ObjectHandle *h, HSHMEMB *queue,
                                void *attributes) {
  constexpr FunctionId fid = KJFN_kqiFastnetChooseQmgr2;
  *queue = NULL_HSHMEMB;
  if ((openOptions & kNotOutputOnly) != 0) return krcE_UNKNOWN_OBJECT_NAME;
  void *cache = connection_cache(context, c);
  if (cache == nullptr) return krcE_UNKNOWN_OBJECT_NAME;
  ChannelWorkArea area;
  kqiBuildChannelWorkArea(context, &area);
  void *record = nullptr, *registration = nullptr;
  int32_t alias = 0;
  ReturnCode rc = rfxChooseQMGR(&area, cache, 1, qmgrName, nullptr, nullptr, &record, &alias, 0, 0, &registration);
  if (rc != 0 || record == nullptr) return krcE_UNKNOWN_OBJECT_NAME;
  auto *chosen = static_cast<rfxClusterQMgr *>(record);
  xtrPARMS(fid, 0, "pQmgr->QMName(%.48s) pQmgr->Channel.CD.ChannelName(%.20s)", chosen->QMgrName, chosen->ChannelName);
  char xmit[48];
  kqaSetCharField(xmit, sizeof xmit, kClusterXmitQ);
  HSHMEMB found = NULL_HSHMEMB;
  rc = apiEnquireObject(context, xmit, apiOT_QUEUE, static_cast<LocalQAttrs *>(attributes), &found, apiENQUIRE_NO_LOCK);
  if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
  rc = kqiExpect(fid, 1, rc, {krcE_UNKNOWN_OBJECT_NAME, krcE_OBJECT_DAMAGED});
  if (rc != 0) return rc;
  if ((chosen->Flags & rfxQMGR_REFRESH_REQUESTED) == 0) {
    chosen->Flags |= rfxQMGR_REFRESH_REQUESTED;
    kqiSetRefreshBit(context, c, chosen->QMgrName, 16);
  }
  ClusterHandleData &cl = h->Cluster;
  h->Transmission = 1;
  cl.ClusterRemote = 1;
  cl.QMgrRecord = zutToLocalAddress(chosen);
  cl.QMgrRegistration = zutToLocalAddress(registration);
  std::memcpy(cl.ChannelName, chosen->ChannelName, sizeof cl.ChannelName);
  std::memcpy(c->LastChannelName, chosen->ChannelName, sizeof c->LastChannelName);
  if (queueName != nullptr) std::memcpy(h->ResolvedQName, queueName, sizeof h->ResolvedQName);
  std::memcpy(h->ObjectQMgrName, chosen->QMgrName, sizeof h->ObjectQMgrName);
  // A queue manager the cluster knows only provisionally has no name to address.
  if (std::memcmp(chosen->QMgrName, kTemporaryQMgrPrefix, sizeof kTemporaryQMgrPrefix - 1) == 0)
    std::memset(h->ResolvedQMgrName, ' ', sizeof h->ResolvedQMgrName);
  else
    std::memcpy(h->ResolvedQMgrName, chosen->QMgrName, sizeof h->ResolvedQMgrName);
  *queue = found;
  return 0;
}

}  // namespace

extern "C" ReturnCode kqiFastnetFarNotFound(DapContext *context, KernelConnection *c, char *queueName,
                                            int32_t openOptions, KJOD *od, HSHMEMB *queue, ObjectHandle *h,
                                            void *attributes) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFastnetFarNotFound);
  const ReturnCode rc =
      choose_queue_manager(context, c, od->ObjectQMgrName, queueName, openOptions, h, queue, attributes);
  xtrFNC_EXIT(KJFN_kqiFastnetFarNotFound, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetXmitQNotFound(DapContext *context, KernelConnection *c, char *,
                                              const char *remoteQMgrName, int32_t openOptions, HSHMEMB *queue,
                                              ObjectHandle *h, void *attributes) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFastnetXmitQNotFound);
  const ReturnCode rc = choose_queue_manager(context, c, remoteQMgrName, nullptr, openOptions, h, queue, attributes);
  xtrFNC_EXIT(KJFN_kqiFastnetXmitQNotFound, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetOpenRemote(DapContext *, KernelConnection *, char *, int32_t, KJOD *,
                                           HSHMEMB *queue, ObjectHandle *) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFastnetOpenRemote);
  *queue = NULL_HSHMEMB;
  xtrFNC_EXIT(KJFN_kqiFastnetOpenRemote, krcE_UNKNOWN_OBJECT_NAME);
  return krcE_UNKNOWN_OBJECT_NAME;
}

