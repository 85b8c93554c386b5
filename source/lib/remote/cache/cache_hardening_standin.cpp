/*
 * STAND-IN for the hardening of cache objects to SYSTEM.CLUSTER.REPOSITORY.QUEUE
 * (the object records written after every add and delete outside a restore),
 * which comes with the cache's restore. Until then a change lives in the
 * cache alone and is lost when the queue manager ends; nothing is written and
 * the change is answered as hardened, so the adds and deletes run their whole
 * path. The whole file goes when the hardening arrives.
 */
#include "cache/cache_internal.h"

namespace rfi {

ReturnCode harden_object(ChannelWorkArea *, CacheHandle *, void *, char) { return 0; }

}  // namespace rfi
