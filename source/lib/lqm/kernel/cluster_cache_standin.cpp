/*
 * STAND-IN for the cluster cache (the channels' and clusters' library, not
 * built yet): the calls of neighbour_standins.h that the kernel makes of the
 * cache, over a cache of the connection's own that knows cluster queue
 * managers only, and no cluster queue or subscription.
 *
 * The queue managers it knows are those the queue manager's qm.ini lists, one
 * stanza each, read when a connection first needs the cache:
 *
 *   ClusterQueueManager:
 *      Name=QM2            the queue manager's name
 *      Channel=TO.QM2      the cluster-sender channel that reaches it
 *
 * so that puts to cluster queue managers (through
 * SYSTEM.CLUSTER.TRANSMIT.QUEUE) can be made and checked before the
 * repository exists. A queue manager that no stanza names is unknown, as to
 * a cache that has not heard of it; a missing or unreadable qm.ini is an
 * empty cache. Nothing here writes a first-failure report: an application's
 * put reaches every call.
 *
 * Records: the cache handle is private storage of the connection's process
 * (the queue-manager records inside it), made at connect and freed at
 * disconnect; the kernel keeps addresses of records only while the
 * connection lives. Registrations keep nothing alive: none is needed.
 *
 * Locks: the process's list of its caches has a mutex of its own; qm.ini is read under the
 * stanza files' own record lock.
 *
 * The whole file goes when the cluster cache arrives; its library's calls
 * take these names.
 */
#include <cstring>
#include <mutex>

#include "ffst.h"
#include "private_storage.h"
#include "stanza_files.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/neighbour_standins.h"
#include "session_anchor.h"
#include "trace.h"

namespace {

constexpr char kEye[] = "SCCH";
constexpr uint32_t kMaxQueueManagers = 64;
constexpr char kStanza[] = "ClusterQueueManager";

struct Cache {
  char StrucId[4];
  uint32_t Count;
  Cache *Next;  // the process's caches, so that one whose connection never ended is still known
  rfxClusterQMgr Records[kMaxQueueManagers];
};

std::mutex cachesMutex;
Cache *caches = nullptr;

// Copies a stanza value into a blank-padded field; false when it does not fit.
bool padded(char *field, size_t length, const char *value) {
  const size_t n = value != nullptr ? std::strlen(value) : 0;
  if (n == 0 || n > length) return false;
  std::memset(field, ' ', length);
  std::memcpy(field, value, n);
  return true;
}

int32_t read_stanza(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) {
  auto *cache = static_cast<Cache *>(context);
  const char *name = nullptr, *channel = nullptr;
  for (const StanzaLine *l = header->next; l != nullptr && l->type != xcsLINE_HEADER; l = l->next) {
    if (l->type != xcsLINE_ATTRIBUTE || l->key == nullptr) continue;
    if (xcsCompareKeyStrings(l->key, "Name") == 0) name = l->value;
    if (xcsCompareKeyStrings(l->key, "Channel") == 0) channel = l->value;
  }
  if (cache->Count >= kMaxQueueManagers) return xcsSTANZA_KEEP_CONTINUE;
  rfxClusterQMgr r{};
  // A stanza that names no queue manager or channel that fits stands for none.
  if (!padded(r.QMgrName, sizeof r.QMgrName, name) || !padded(r.ChannelName, sizeof r.ChannelName, channel))
    return xcsSTANZA_KEEP_CONTINUE;
  std::memcpy(r.QMgrIdentifier, r.QMgrName, sizeof r.QMgrIdentifier);
  r.ChannelState = kqiCHANNEL_STOPPED;
  cache->Records[cache->Count++] = r;
  return xcsSTANZA_KEEP_CONTINUE;
}

Cache *cache_of(void *handle) {
  auto *cache = static_cast<Cache *>(handle);
  return cache != nullptr && std::memcmp(cache->StrucId, kEye, 4) == 0 ? cache : nullptr;
}

}  // namespace

extern "C" ReturnCode rfxConnectCache(ChannelWorkArea *, void **handle, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rfxConnectCache);
  *handle = nullptr;
  void *area = nullptr;
  ReturnCode rc = xcsGetMem(kqiCOMPONENT, xtrFID_INDEX(KJFN_rfxConnectCache), sizeof(Cache), 0, &area);
  if (rc == 0) {
    auto *cache = static_cast<Cache *>(area);
    std::memset(cache, 0, sizeof *cache);
    std::memcpy(cache->StrucId, kEye, 4);
    char path[1024];
    const SessionAnchor *anchor = labpSessionAnchor;
    if (anchor != nullptr && xcsGetIniFilename(anchor->QMNameString, path, sizeof path) == 0)
      xcsBrowseIniCallback(path, xcsINI_READ, cache, kStanza, read_stanza, 0);
    const std::lock_guard<std::mutex> held(cachesMutex);
    cache->Next = caches;
    caches = cache;
    *handle = cache;
  } else {
    // Short of storage: the connect's own answer, 2071.
    rc = KJRC_STORAGE_NOT_AVAILABLE;
  }
  xtrFNC_EXIT(KJFN_rfxConnectCache, rc);
  return rc;
}

extern "C" ReturnCode rfxDisconnectCache(ChannelWorkArea *, void *handle) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDisconnectCache);
  if (Cache *cache = cache_of(handle)) {
    {
      const std::lock_guard<std::mutex> held(cachesMutex);
      for (Cache **at = &caches; *at != nullptr; at = &(*at)->Next)
        if (*at == cache) {
          *at = cache->Next;
          break;
        }
    }
    std::memcpy(cache->StrucId, "?CCH", 4);
    xcsFreeMem(kqiCOMPONENT, cache);
  }
  xtrFNC_EXIT(KJFN_rfxDisconnectCache, 0);
  return 0;
}

extern "C" ReturnCode rfxQueryCLQ(ChannelWorkArea *, void *, uint32_t, uint32_t, const char *, uint32_t,
                                  int32_t *count, rfxClusterQueue **records, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryCLQ);
  *count = 0;
  if (records != nullptr) *records = nullptr;
  if (registration != nullptr) *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxQueryCLQ, 0);
  return 0;
}

extern "C" ReturnCode rfxQueryCLQMGR(ChannelWorkArea *, void *handle, int32_t, int32_t, int32_t keyKind,
                                     const char *key, int32_t *count, void *, int32_t, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryCLQMGR);
  int32_t found = 0;
  if (const Cache *cache = cache_of(handle); cache != nullptr && keyKind == 1 && key != nullptr)
    for (uint32_t i = 0; i < cache->Count; ++i)
      if (std::memcmp(cache->Records[i].QMgrName, key, 48) == 0) ++found;
  *count = found;
  if (registration != nullptr) *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxQueryCLQMGR, 0);
  return 0;
}

extern "C" ReturnCode rfxChooseQ(ChannelWorkArea *, void *, const char *, void *, void *, void **qmgrRecord,
                                 void **queueRecord, int32_t, void **registrations) noexcept {
  xtrFNC_ENTRY(KJFN_rfxChooseQ);
  *qmgrRecord = *queueRecord = nullptr;
  if (registrations != nullptr) registrations[0] = registrations[1] = nullptr;
  xtrFNC_EXIT(KJFN_rfxChooseQ, lrcE_UNKNOWN_OBJECT_NAME);
  return lrcE_UNKNOWN_OBJECT_NAME;
}

extern "C" ReturnCode rfxChooseQMGR(ChannelWorkArea *, void *handle, int32_t mode, const char *key, void *, void *,
                                    void **qmgrRecord, int32_t *alias, int32_t, int32_t, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxChooseQMGR);
  *qmgrRecord = nullptr;
  if (alias != nullptr) *alias = 0;
  if (registration != nullptr) *registration = nullptr;
  ReturnCode rc = lrcE_UNKNOWN_OBJECT_NAME;
  if (Cache *cache = cache_of(handle); cache != nullptr && key != nullptr) {
    for (uint32_t i = 0; i < cache->Count && rc != 0; ++i) {
      rfxClusterQMgr &r = cache->Records[i];
      const char *field = mode == 2 ? r.QMgrIdentifier : r.QMgrName;
      if (std::memcmp(field, key, 48) == 0) {
        *qmgrRecord = &r;
        rc = 0;
      }
    }
  }
  xtrFNC_EXIT(KJFN_rfxChooseQMGR, rc);
  return rc;
}

extern "C" ReturnCode rfxRegister(ChannelWorkArea *, void *, int32_t, void **, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxRegister);
  *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxRegister, 0);
  return 0;
}

extern "C" ReturnCode rfxDeregister(ChannelWorkArea *, void *, int32_t, void *) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDeRegister);
  xtrFNC_EXIT(KJFN_rfxDeRegister, 0);
  return 0;
}
