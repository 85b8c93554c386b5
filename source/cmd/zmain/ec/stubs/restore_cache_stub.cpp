/*
 * STAND-IN for the rebuild of the cluster cache from the checkpoint and
 * object records on SYSTEM.CLUSTER.REPOSITORY.QUEUE, which comes with the
 * hardening of cache changes to that queue: until then nothing is written
 * there for the cache to restore, and the controller's set starts empty.
 * The whole file goes when the restore arrives.
 */
#include "execution_controller.h"
#include "trace.h"

extern "C" ReturnCode zxcRestoreCache(ChannelWorkArea *, CacheHandle *) noexcept {
  xtrFNC_ENTRY(KJFN_zxcRestoreCache);
  xtrFNC_EXIT(KJFN_zxcRestoreCache, 0);
  return 0;
}
