/*
 * The kernel's work area of a cache call and the stand-ins of cluster
 * resolution (neighbour_standins.h).
 *
 * Records: the connection's CacheHandle (private storage of its process),
 * connected at the first need and disconnected with the connection; a chosen
 * queue manager's record stays registered in the cache while the handle
 * keeps its address.
 *
 * Locks: the locked lookup takes the object lock of the queue it returns and
 * releases it on every failure. No kernel lock is held while the cache is
 * consulted; the cache guards itself.
 */
#include "lqm/kernel/neighbour_standins.h"

#include <cstring>

#include "ffst.h"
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
  rrxInitWorkArea(area, nullptr);
  // The cache set lives in the subpool that applications attach as well (the context's second,
  // where the thread has one), so that agents, applications and the controller share one set.
  auto same = [](const SubpoolHandle &a, const SubpoolHandle &b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const SubpoolHandle &second = context->Subpool2;
  const bool none = same(second, xcsIC_NULL_SUBPOOL) || same(second, xcsIC_SYSTEM_SUBPOOL) || same(second, SubpoolHandle{});
  area->Subpool = none ? context->Subpool : second;
}

extern "C" CacheHandle *kqiConnectionCache(const DapContext *context, zutLocalAddress *slot) noexcept {
  auto *cache = static_cast<CacheHandle *>(zutFromLocalAddress(*slot));
  if (cache == nullptr) {
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context, &area);
    // A cache that is not there or not ready yet is one that knows nothing: the next need tries again.
    if (rfxConnectCache(&area, &cache, 0) != 0) return nullptr;
    *slot = zutToLocalAddress(cache);
  }
  return cache;
}

extern "C" void kqiReleaseRegistration(const DapContext *context, void *cache, int32_t *registration,
                                       FunctionId fid, uint32_t probe) noexcept {
  if (*registration == 0 || cache == nullptr) {
    *registration = 0;
    return;
  }
  ChannelWorkArea area;
  kqiBuildChannelWorkArea(context, &area);
  const ReturnCode rc = rfxDeregister(&area, static_cast<CacheHandle *>(cache), -1, registration);
  if (!kqiIsCommonCode(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
  *registration = 0;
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

// The connection's cache; null when there is none to consult.
CacheHandle *connection_cache(DapContext *context, KernelConnection *c) {
  return kqiConnectionCache(context, &c->CacheHandle);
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
  CacheHandle *cache = connection_cache(context, c);
  if (cache == nullptr) return krcE_UNKNOWN_OBJECT_NAME;
  ChannelWorkArea area;
  kqiBuildChannelWorkArea(context, &area);
  // The first live, usable queue manager of the name, registered while the handle keeps it.
  rfxCLUSTER_Q_MGR *named[1] = {};
  int32_t count = 1, registration = 0;
  ReturnCode rc = rfxQueryCLQMGR(&area, cache, rfxSTATE_LIVE, 0, 1, qmgrName, &count, named, 0, &registration);
  if (rc != 0 || count == 0 || named[0] == nullptr) {
    kqiReleaseRegistration(context, cache, &registration, fid, 2);
    return krcE_UNKNOWN_OBJECT_NAME;
  }
  rfxCLUSTER_Q_MGR *chosen = named[0];
  const char *channel = reinterpret_cast<const char *>(chosen->ChannelDef);
  xtrPARMS(fid, 0, "pQmgr->QMName(%.48s) pQmgr->Channel.CD.ChannelName(%.20s)", chosen->Wdr.QMgrName, channel);
  char xmit[48];
  kqaSetCharField(xmit, sizeof xmit, kClusterXmitQ);
  HSHMEMB found = NULL_HSHMEMB;
  rc = apiEnquireObject(context, xmit, apiOT_QUEUE, static_cast<LocalQAttrs *>(attributes), &found, apiENQUIRE_NO_LOCK);
  if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
  rc = kqiExpect(fid, 1, rc, {krcE_UNKNOWN_OBJECT_NAME, krcE_OBJECT_DAMAGED});
  if (rc != 0) {
    kqiReleaseRegistration(context, cache, &registration, fid, 3);
    return rc;
  }
  if ((chosen->Wdr.QMgrFlags & kqiQMGR_REFRESH_REQUESTED) == 0) {
    chosen->Wdr.QMgrFlags |= kqiQMGR_REFRESH_REQUESTED;
    kqiSetRefreshBit(context, c, chosen->Wdr.QMgrName, 16);
  }
  ClusterHandleData &cl = h->Cluster;
  h->Transmission = 1;
  cl.ClusterRemote = 1;
  cl.QMgrRecord = zutToLocalAddress(chosen);
  // A handle chosen again gives up the record it held before.
  kqiReleaseRegistration(context, cache, &cl.QMgrRegistration, fid, 4);
  cl.QMgrRegistration = registration;
  std::memcpy(cl.ChannelName, channel, sizeof cl.ChannelName);
  std::memcpy(c->LastChannelName, channel, sizeof c->LastChannelName);
  if (queueName != nullptr) std::memcpy(h->ResolvedQName, queueName, sizeof h->ResolvedQName);
  std::memcpy(h->ObjectQMgrName, chosen->Wdr.QMgrName, sizeof h->ObjectQMgrName);
  // A queue manager the cluster knows only provisionally has no name to address.
  if (std::memcmp(chosen->Wdr.QMgrName, kTemporaryQMgrPrefix, sizeof kTemporaryQMgrPrefix - 1) == 0)
    std::memset(h->ResolvedQMgrName, ' ', sizeof h->ResolvedQMgrName);
  else
    std::memcpy(h->ResolvedQMgrName, chosen->Wdr.QMgrName, sizeof h->ResolvedQMgrName);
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

