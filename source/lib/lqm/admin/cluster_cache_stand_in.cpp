/*
 * Stand-ins of the cluster-cache calls (cluster_cache_stand_in.h): no cache
 * exists yet, so it can never be attached. No state, no locks.
 */
#include "lqm/admin/cluster_cache_stand_in.h"

extern "C" ReturnCode rfxConnectCache(ChannelWorkArea *, void **cacheHandle, uint32_t) noexcept {
  if (cacheHandle != nullptr) *cacheHandle = nullptr;
  return rrcE_REPOSITORY_ERROR;
}

extern "C" ReturnCode rfxQueryCLQ(ChannelWorkArea *, void *, uint32_t, uint32_t, const char *, uint32_t,
                                  int32_t *count, rfxClusterQueue **records, void **) noexcept {
  if (count != nullptr) *count = 0;
  if (records != nullptr) *records = nullptr;
  return rrcE_REPOSITORY_ERROR;
}

extern "C" ReturnCode rfxDeregister(ChannelWorkArea *, void *, int32_t, void *) noexcept { return 0; }
