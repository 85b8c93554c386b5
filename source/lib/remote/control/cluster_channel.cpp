/*
 * The cluster cache's definition of a cluster sender by channel name
 * (cluster_channel.h).
 *
 * Records: the cache's queue-manager record is registered only while it is
 * copied or its channel state written (one word, which the kernel reads
 * without a lock); the copy is the caller's. Locks: none of its own; the cache's query
 * inside rfxQueryCLQMGR.
 */
#include "control/cluster_channel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "cache/cluster_cache.h"
#include "messages.h"
#include "private_storage.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr int32_t kByChannelName = 3;
// Exit lists of a cache record beyond this are taken as damage, and the record's fixed part alone is used.
constexpr uint32_t kTailLimit = 64 * 1024;
// Live records sharing one channel name are few: this queue manager's own and the senders'; more
// share a channel only briefly.
constexpr int32_t kChannelRecords = 16;

bool starts_here(uint32_t flags) { return (flags & rfxQMF_LOCAL) == 0 || (flags & rfxQMF_CLUSSDR_DEF) != 0; }

static_assert(offsetof(rfxCLUSTER_Q_MGR, TailLength) - offsetof(rfxCLUSTER_Q_MGR, ChannelDef) ==
                  offsetof(ChannelDefinitionRecord, ExitListsLength),
              "the cache record's definition is laid out as a definition record");
static_assert(sizeof(rfxCLUSTER_Q_MGR) - offsetof(rfxCLUSTER_Q_MGR, ChannelDef) == rrxDEFINITION_FIXED_LENGTH,
              "the cache record's tail follows its definition's fixed part");

// The live queue-manager records a channel name leads to, registered in *set; *count of them are
// in records (none after a failure).
ReturnCode channel_records(ChannelWorkArea *wa, CacheHandle *cache, const char name[20],
                           rfxCLUSTER_Q_MGR *(&records)[kChannelRecords], int32_t *count, int32_t *set) {
  *count = kChannelRecords;
  const ReturnCode rc = rfxQueryCLQMGR(wa, cache, rfxSTATE_LIVE, 0, kByChannelName, name, count, records, 0, set);
  *count = rc == 0 ? std::min(*count, kChannelRecords) : 0;
  return rc;
}

ReturnCode query(ChannelWorkArea *wa, CacheHandle *cache, const char name[20], ChannelDefinitionRecord **whole) {
  rfxCLUSTER_Q_MGR *records[kChannelRecords] = {};
  int32_t count = 0, set = 0;
  ReturnCode rc = channel_records(wa, cache, name, records, &count, &set);
  // This queue manager's own record describes its cluster receiver, not a channel it starts; a
  // cluster sender defined here is local too and is the very channel asked for.
  rfxCLUSTER_Q_MGR *found = nullptr;
  for (int32_t i = 0; found == nullptr && i < count; ++i)
    if (records[i] != nullptr && starts_here(records[i]->Wdr.QMgrFlags)) found = records[i];
  if (rc == 0 && found == nullptr) rc = rrcE_CHANNEL_NOT_FOUND;
  if (rc == 0) {
    const uint32_t tail = found->TailLength <= kTailLimit ? found->TailLength : 0;
    const uint32_t length = rrxDEFINITION_FIXED_LENGTH + tail;
    ChannelDefinitionRecord *d = nullptr;
    if (xcsGetMemT(kComponent, 0, length < rrxDEFINITION_LENGTH ? rrxDEFINITION_LENGTH : length, &d) != 0 ||
        d == nullptr) {
      rrxError(&wa->Error, rrcE_NO_STORAGE, static_cast<int32_t>(length), 0, 0, nullptr, 0, nullptr, 0, nullptr);
      rc = rrcE_NO_STORAGE;
    } else if (tail == 0) {
      // No exit lists kept: the defaults' six empty ones under the record's fixed part.
      rriDefaultDefinition(d);
      std::memcpy(d, found->ChannelDef, rfxCHANNEL_DEF_LENGTH);
      *whole = d;
    } else {
      std::memcpy(d, found->ChannelDef, length);
      *whole = d;
    }
  }
  if (set != 0) (void)rfxDeregister(wa, cache, 0, &set);
  return rc;
}

}  // namespace

extern "C" ReturnCode rriQueryClusterChannel(ChannelWorkArea *wa, void *cache, const char name[20],
                                             ChannelDefinitionRecord **whole) noexcept {
  *whole = nullptr;
  auto *held = static_cast<CacheHandle *>(cache);
  CacheHandle *own = nullptr;
  if (held == nullptr) {
    const ReturnCode rc = rfxConnectCache(wa, &own, 0);
    if (rc != 0) return wa->Error.Code != 0 ? static_cast<ReturnCode>(wa->Error.Code) : rc;
    held = own;
  }
  const ReturnCode rc = query(wa, held, name, whole);
  if (own != nullptr) (void)rfxDisconnectCache(wa, own);
  return rc;
}

extern "C" ReturnCode rriResolveClusterChannel(ChannelWorkArea *wa, const char name[20],
                                               ChannelDefinitionRecord **whole, int32_t *fromCache) noexcept {
  if (fromCache != nullptr) *fromCache = 0;
  if (*whole != nullptr && (*whole)->ChannelType != rrxCT_CLUSSDR) return 0;
  ChannelDefinitionRecord *cached = nullptr;
  const ReturnCode rc = rriQueryClusterChannel(wa, nullptr, name, &cached);
  if (rc == 0) {
    if (*whole != nullptr) xcsFreeMem(kComponent, *whole);
    *whole = cached;
    if (fromCache != nullptr) *fromCache = 1;
    return 0;
  }
  if (*whole == nullptr) {
    // A cache that cannot be asked (none made ready by a repository manager, say) knows no channel.
    rrxInitErrorRecord(&wa->Error);
    rrxError(&wa->Error, rrcE_CHANNEL_NOT_FOUND, 0, 0, rrxCHANNEL_NAME_LENGTH, name, 0, nullptr, 0, nullptr);
    return rrcE_CHANNEL_NOT_FOUND;
  }
  // The file's own cluster sender still runs; the cache's trouble is told, not carried into the channel.
  if (rc != rrcE_CHANNEL_NOT_FOUND && wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, xcsDEST_ERRLOG_2);
  rrxInitErrorRecord(&wa->Error);
  return 0;
}

extern "C" ReturnCode rriUpdateCacheChannel(ChannelWorkArea *wa, const char name[20], int32_t state) noexcept {
  const ChannelErrorRecord kept = wa->Error;
  CacheHandle *cache = nullptr;
  if (rfxConnectCache(wa, &cache, 0) == 0) {
    rfxCLUSTER_Q_MGR *found[kChannelRecords] = {};
    int32_t count = 0, set = 0;
    (void)channel_records(wa, cache, name, found, &count, &set);
    for (int32_t i = 0; i < count; ++i)
      if (found[i] != nullptr) std::atomic_ref<int32_t>(found[i]->Wdr.ChannelState).store(state);
    if (set != 0) (void)rfxDeregister(wa, cache, 0, &set);
    (void)rfxDisconnectCache(wa, cache);
  }
  wa->Error = kept;
  return 0;
}
