/*
 * The controller's cluster cache: made at queue-manager start, before any
 * agent can consult it, in the subpool that applications attach (the
 * context's second), with the controller's own registration area; then rebuilt from the repository
 * queue (zxcRestoreCache).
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

int32_t kernel_browse(void *user, const char *correl, int32_t options, uint8_t *buffer, uint32_t size,
                      int32_t *length, uint8_t *msgId, int32_t *compCode) {
  auto *q = static_cast<KernelQueue *>(user);
  MessageHeader header;
  std::memset(&header, 0, sizeof header);
  KJMD md = KJMD_DEFAULT;
  md.Version = KJMD_VERSION_2;
  std::memset(md.MsgId, 0, sizeof md.MsgId);
  std::memcpy(md.CorrelId, correl, sizeof md.CorrelId);
  std::memcpy(&header.MsgDesc, &md, sizeof md);
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Version = KJGMO_VERSION_2;
  gmo.Options = options;
  gmo.MatchOptions = KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID;
  int32_t reason = 0;
  kpiKJGET(q->context, q->hconn, 0, q->queue, &header, &gmo, static_cast<int32_t>(size), buffer, length, compCode,
           &reason);
  std::memcpy(msgId, header.MsgDesc.MsgId, 24);
  return reason;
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
  KJOD od = KJOD_DEFAULT;
  od.Version = KJOD_VERSION_3;
  od.ObjectType = static_cast<int32_t>(apiOT_QUEUE);
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memcpy(od.ObjectName, "SYSTEM.CLUSTER.REPOSITORY.QUEUE", 31);
  KernelQueue q = {&context, hconn, {}};
  uint32_t kind = 0;
  int32_t count = 0, compCode = 0, reason = 0;
  kpiKJOPEN(&context, hconn, 0, &od, nullptr, nullptr, KJOO_BROWSE, &q.queue, &kind, &count, &compCode, &reason);
  ReturnCode rc = 0;
  if (compCode != 0) {
    if (reason != KJRC_UNKNOWN_OBJECT_NAME && reason != static_cast<int32_t>(krcE_UNKNOWN_OBJECT_NAME)) {
      xcsFFST(34, xtrFID_INDEX(fid), 14, kUnexpected, xcsInserts(static_cast<uint32_t>(reason)), nullptr, 0, 0);
      rc = kUnexpected;
    }
  } else {
    const rfxBrowser browser = {kernel_browse, &q};
    rc = rfiRestoreCache(wa, cache, &browser);
    kpiKJCLOSE(&context, hconn, &q.queue, 0, &count, &compCode, &reason);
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
  ReturnCode rc = controllerCache != nullptr ? 0 : zxcCreateCacheShell(&wa, &controllerCache);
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
