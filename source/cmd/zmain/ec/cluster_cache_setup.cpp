/*
 * The controller's cluster cache: made at queue-manager start, before any
 * agent can consult it, in the subpool that applications attach (the
 * context's second), with the controller's own registration area, and
 * sized from the data on the repository queue (a browse through the kernel
 * on the controller's connection); then rebuilt from that queue
 * (zxcRestoreCache).
 *
 * Records: the controller's CacheHandle, private, kept for the life of the
 * process; the set itself goes with the subpool when the queue manager ends.
 *
 * Locks: none of its own; it runs in the controller's one thread before the
 * repository manager starts, and the set's creation holds the set's mutex
 * until its header and the controller's area are in.
 *
 * A failure is reported and the start goes on: the queue manager runs
 * without a cluster cache, which every reader takes for one that knows
 * nothing.
 */
#include <algorithm>
#include <cstring>

#include "cache/cache_records.h"
#include "ec_resources.h"
#include "execution_controller.h"
#include "kernel_interface.h"
#include "persistence_interface.h"
#include "kjm_rc.h"
#include "ffst.h"
#include "lqm/kernel/cluster_resolution.h"
#include "trace.h"

namespace {

CacheHandle *controllerCache = nullptr;
constexpr ReturnCode kUnexpected = 0x40406109u;

// The controller's connection and its open repository queue, for the restore's browses.
struct KernelQueue {
  DapContext *context;
  zsqKernelHandle hconn;
  zsqKernelHandle queue;
};

// One browse on the repository queue; matching the correlation id when one is given, else none.
int32_t kernel_get(KernelQueue *q, const char *correl, int32_t options, uint8_t *buffer, uint32_t size,
                   int32_t *length, uint8_t *msgId, int32_t *compCode) {
  MessageHeader header;
  std::memset(&header, 0, sizeof header);
  KJMD md = KJMD_DEFAULT;
  md.Version = KJMD_VERSION_2;
  std::memset(md.MsgId, 0, sizeof md.MsgId);
  if (correl != nullptr) std::memcpy(md.CorrelId, correl, sizeof md.CorrelId);
  std::memcpy(&header.MsgDesc, &md, sizeof md);
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Version = KJGMO_VERSION_2;
  gmo.Options = options;
  gmo.MatchOptions = correl != nullptr ? KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID : KJMO_NONE;
  int32_t reason = 0;
  kpiKJGET(q->context, q->hconn, 0, q->queue, &header, &gmo, static_cast<int32_t>(size), buffer, length, compCode,
           &reason);
  if (msgId != nullptr) std::memcpy(msgId, header.MsgDesc.MsgId, 24);
  return reason;
}

int32_t kernel_browse(void *user, const char *correl, int32_t options, uint8_t *buffer, uint32_t size,
                      int32_t *length, uint8_t *msgId, int32_t *compCode) {
  return kernel_get(static_cast<KernelQueue *>(user), correl, options, buffer, size, length, msgId, compCode);
}

// Opens the repository queue for browsing: 0 and opened, 0 and not opened when the queue manager
// has none, or 0x40406109 with report 14.
ReturnCode open_repository(KernelQueue *q, bool *opened) {
  constexpr FunctionId fid = KJFN_zxcRestoreCache;
  KJOD od = KJOD_DEFAULT;
  od.Version = KJOD_VERSION_3;
  od.ObjectType = static_cast<int32_t>(apiOT_QUEUE);
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memcpy(od.ObjectName, "SYSTEM.CLUSTER.REPOSITORY.QUEUE", 31);
  uint32_t kind = 0;
  int32_t count = 0, compCode = 0, reason = 0;
  kpiKJOPEN(q->context, q->hconn, 0, &od, nullptr, nullptr, KJOO_BROWSE, &q->queue, &kind, &count, &compCode, &reason);
  *opened = compCode == 0;
  if (compCode == 0 || reason == KJRC_UNKNOWN_OBJECT_NAME || reason == static_cast<int32_t>(krcE_UNKNOWN_OBJECT_NAME))
    return 0;
  xcsFFST(34, xtrFID_INDEX(fid), 14, kUnexpected, xcsInserts(static_cast<uint32_t>(reason)), nullptr, 0, 0);
  return kUnexpected;
}

void close_repository(KernelQueue *q) {
  int32_t count = 0, compCode = 0, reason = 0;
  kpiKJCLOSE(q->context, q->hconn, &q->queue, 0, &count, &compCode, &reason);
}

// The total data length of the messages on the repository queue, which the set is sized from: a
// set of a fixed size could not hold the restore of a cache that grew beyond it.
ReturnCode repository_bytes(ECAnchor *ec, zsqKernelHandle hconn, uint64_t *total) {
  *total = 0;
  DapContext context = zxcECContext(ec);
  KernelQueue q = {&context, hconn, {}};
  bool opened = false;
  const ReturnCode rc = open_repository(&q, &opened);
  if (opened) {
    for (;;) {
      int32_t length = 0, compCode = 0;
      uint8_t none[1];
      const int32_t reason =
          kernel_get(&q, nullptr, KJGMO_BROWSE_NEXT | KJGMO_ACCEPT_TRUNCATED_MSG, none, 0, &length, nullptr, &compCode);
      if (reason != 0 && reason != KJRC_TRUNCATED_MSG_ACCEPTED) break;
      *total += static_cast<uint64_t>(std::max(length, 0));
    }
    close_repository(&q);
  }
  zxcSetECContext(ec, context);
  return rc;
}

}  // namespace

// Replays the checkpoint and object records of the repository queue into the new set, browsing
// through the kernel on the controller's connection; a queue manager without the queue has
// nothing to restore.
extern "C" ReturnCode zxcRestoreCache(ECAnchor *ec, zsqKernelHandle hconn, ChannelWorkArea *wa,
                                      CacheHandle *cache) noexcept {
  constexpr FunctionId fid = KJFN_zxcRestoreCache;
  xtrFNC_ENTRY(fid);
  DapContext context = zxcECContext(ec);
  KernelQueue q = {&context, hconn, {}};
  bool opened = false;
  ReturnCode rc = open_repository(&q, &opened);
  if (opened) {
    const rfxBrowser browser = {kernel_browse, &q};
    rc = rfiRestoreCache(wa, cache, &browser);
    close_repository(&q);
  }
  zxcSetECContext(ec, context);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode zxcCreateRepositoryCache(ECAnchor *ec, zsqKernelHandle hconn) noexcept {
  constexpr FunctionId fid = KJFN_zxcCreateRepositoryCache;
  xtrFNC_ENTRY(fid);
  const DapContext context = zxcECContext(ec);
  ChannelWorkArea wa;
  kqiBuildChannelWorkArea(&context, &wa);
  ReturnCode rc = 0;
  if (controllerCache == nullptr) {
    uint64_t bytes = 0;
    rc = repository_bytes(ec, hconn, &bytes);
    if (rc == 0) rc = rfiCreateCacheSet(&wa, rfiCacheSetSize(bytes), &controllerCache);
  }
  if (rc == 0) rc = zxcRestoreCache(ec, hconn, &wa, controllerCache);
  if (controllerCache != nullptr) (void)rfiFreeMsgBuffer(&wa, controllerCache);
  if (rc != 0) {
    xcsFFST(34, xtrFID_INDEX(fid), 1, rc, xcsInserts(rc, wa.Error.Code), nullptr, 0, 0);
    rc = 0;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" CacheHandle *zxcControllerCache() noexcept { return controllerCache; }
