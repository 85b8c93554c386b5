/*
 * The cluster cache as the execution controller makes it at queue-manager
 * start: sized from what SYSTEM.CLUSTER.REPOSITORY.QUEUE holds, so that the
 * restore that follows has room for every object record and the cache has a
 * megabyte to grow in.
 *
 * No lock of its own: the browse reads the queue on the controller's
 * connection; the set is made by rfiCreateCacheSet (cache_connections.cpp).
 * A crash between creating the set and finishing its header leaves a set
 * whose creator's mutex the next connector inherits; the next start finds it
 * made and connects to it.
 */
#include <cstring>

#include "cache/cache_internal.h"
#include "kjmc.h"
#include "trace.h"

namespace {

constexpr const char *kRepositoryQueue = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";

// The total data length of the messages on the repository queue; 0 when there is none.
uint64_t repository_bytes(ChannelWorkArea *wa) {
  if (wa->Hconn == -1) return 0;
  KJOD od = KJOD_DEFAULT;
  std::strncpy(od.ObjectName, kRepositoryQueue, sizeof od.ObjectName);
  KJHOBJ queue = -1;
  int32_t cc = 0, reason = 0;
  KJOPEN(wa->Hconn, &od, KJOO_BROWSE | KJOO_FAIL_IF_QUIESCING, &queue, &cc, &reason);
  if (cc == KJCC_FAILED) return 0;
  uint64_t total = 0;
  for (;;) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_BROWSE_NEXT | KJGMO_ACCEPT_TRUNCATED_MSG | KJGMO_NO_WAIT;
    char none[1];
    int32_t length = 0;
    KJGET(wa->Hconn, queue, &md, &gmo, 0, none, &length, &cc, &reason);
    if (cc == KJCC_FAILED && reason != KJRC_TRUNCATED_MSG_ACCEPTED) break;
    total += static_cast<uint64_t>(length);
  }
  KJCLOSE(wa->Hconn, &queue, 0, &cc, &reason);
  return total;
}

}  // namespace

extern "C" ReturnCode zxcCreateCacheShell(ChannelWorkArea *wa, CacheHandle **h) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCreateCacheShell);
  const ReturnCode rc = rfiCreateCacheSet(wa, rfiCacheSetSize(repository_bytes(wa)), h);
  xtrFNC_EXIT(KJFN_zxcCreateCacheShell, rc);
  return rc;
}
