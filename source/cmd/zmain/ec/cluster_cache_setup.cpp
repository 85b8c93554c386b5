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
#include "ec_resources.h"
#include "execution_controller.h"
#include "ffst.h"
#include "lqm/kernel/neighbour_standins.h"
#include "trace.h"

namespace {

CacheHandle *controllerCache = nullptr;

}  // namespace

extern "C" ReturnCode zxcCreateRepositoryCache(ECAnchor *ec) noexcept {
  constexpr FunctionId fid = KJFN_zxcCreateRepositoryCache;
  xtrFNC_ENTRY(fid);
  const DapContext context = zxcECContext(ec);
  ChannelWorkArea wa;
  kqiBuildChannelWorkArea(&context, &wa);
  ReturnCode rc = controllerCache != nullptr ? 0 : zxcCreateCacheShell(&wa, &controllerCache);
  if (rc == 0) rc = zxcRestoreCache(&wa, controllerCache);
  if (rc != 0) {
    xcsFFST(34, xtrFID_INDEX(fid), 1, rc, xcsInserts(rc, wa.Error.Code), nullptr, 0, 0);
    rc = 0;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" CacheHandle *zxcControllerCache() noexcept { return controllerCache; }
