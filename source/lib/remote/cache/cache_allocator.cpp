/*
 * The cluster cache's allocator and hash (cluster_cache.h): areas handed out
 * best fit from the size-ordered free chain or above the high-water mark,
 * freed areas merged with free neighbours; the header template; the hash of
 * keys; the owning-queue-manager links and the choice stamps.
 *
 * Records: both free chains (heads in the header, links in the first two
 * usable words of each free area, offsets of usable bytes), the size words,
 * the high-water mark. Lock: the cache mutex around every change of them;
 * readers never walk the free chains.
 *
 * Crash: an area is unlinked from both chains before it is handed out or
 * merged, and linked into both only once whole; a holder of the mutex that
 * dies in between leaves that area on neither chain, lost to the allocator
 * but never handed out twice.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cache/cache_internal.h"
#include "ffst.h"
#include "internal_services.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "trace.h"
#include "unix/linux/owner_identity.h"

namespace {

using rfi::at;
using rfi::offset_of;
using rfi::size_word;

constexpr uint32_t kCutSpare = 100;  // a fit with more spare bytes than this is cut
constexpr uint32_t kMinimumArea = 8; // a free area holds its two links
constexpr ReturnCode kMutexTakenOver = 0x10806079;
constexpr uint32_t kDestinationErrorLog = 0xF0000002u;
#ifdef KJM_CRASH_POINTS
constexpr uint8_t kPoison = 0xDB;
#endif

// One operator message per run of allocation failures in this process.
std::atomic<bool> noStorage{false};

uint32_t &next_by_address(void *area) { return static_cast<uint32_t *>(area)[0]; }
uint32_t &next_by_size(void *area) { return static_cast<uint32_t *>(area)[1]; }

// Damage to a free chain: the code recorded and the area dumped with its size word.
ReturnCode chain_damage(ChannelWorkArea *wa, FunctionId fid, void *area) {
  xcsFFST(rfi::kComponent, xtrFID_INDEX(fid), 1, rrcE_REPOSITORY_ERROR, xcsInserts(0, 0, "Free chain damaged"),
          xcsDumpList({{"Cache area", static_cast<uint8_t *>(area) - 4, 4 + size_word(area)}}), 0, 0);
  return rfi::fail(wa, rrcE_REPOSITORY_ERROR);
}

// Unlinks the area from the chain whose links next() gives; false when it is not on it.
template <typename Next>
bool unlink(ClusterCacheHeader *c, uint32_t &head, uint32_t target, Next next) {
  for (uint32_t *link = &head; *link != 0; link = &next(at<void>(c, *link))) {
    if (*link == target) {
      *link = next(at<void>(c, target));
      return true;
    }
  }
  return false;
}

template <typename Next>
bool on_chain(ClusterCacheHeader *c, uint32_t head, uint32_t target, Next next) {
  for (uint32_t o = head; o != 0; o = next(at<void>(c, o)))
    if (o == target) return true;
  return false;
}

ReturnCode remove_free_chain(ChannelWorkArea *wa, ClusterCacheHeader *c, void *area) {
  xtrFNC_ENTRY(KJFN_RemoveFreeChain);
  const uint32_t target = offset_of(c, area);
  ReturnCode rc = 0;
  // Both chains are checked before either is changed, so damage leaves them as they were.
  if (!on_chain(c, c->FreeByAddress, target, next_by_address) || !on_chain(c, c->FreeBySize, target, next_by_size)) {
    rc = chain_damage(wa, KJFN_RemoveFreeChain, area);
  } else {
    (void)unlink(c, c->FreeByAddress, target, next_by_address);
    (void)unlink(c, c->FreeBySize, target, next_by_size);
  }
  xtrFNC_EXIT(KJFN_RemoveFreeChain, rc);
  return rc;
}

ReturnCode add_free_chain(ChannelWorkArea *wa, ClusterCacheHeader *c, void *area) {
  xtrFNC_ENTRY(KJFN_AddFreeChain);
  ReturnCode rc = 0;
  uint8_t *bytes = static_cast<uint8_t *>(area);
  void *lower = nullptr, *upper = nullptr;
  for (uint32_t o = c->FreeByAddress; o != 0; o = next_by_address(at<void>(c, o))) {
    uint8_t *free = at<uint8_t>(c, o);
    if (free == bytes) {
      // Freed twice: the chains would loop; refuse it as damage.
      rc = chain_damage(wa, KJFN_AddFreeChain, area);
      break;
    }
    if (free > bytes) {
      if (bytes + size_word(area) + 4 == free) upper = free;
      break;
    }
    if (free + size_word(free) + 4 == bytes) lower = free;
  }
  if (rc == 0 && lower != nullptr) rc = remove_free_chain(wa, c, lower);
  if (rc == 0 && upper != nullptr) rc = remove_free_chain(wa, c, upper);
  if (rc == 0) {
    if (lower != nullptr) {
      size_word(lower) += 4 + size_word(area);
      area = lower;
    }
    if (upper != nullptr) size_word(area) += 4 + size_word(upper);
    const uint32_t me = offset_of(c, area);
    const uint32_t size = size_word(area);
    uint32_t *link = &c->FreeByAddress;
    while (*link != 0 && *link < me) link = &next_by_address(at<void>(c, *link));
    next_by_address(area) = *link;
    *link = me;
    link = &c->FreeBySize;
    while (*link != 0 && size_word(at<void>(c, *link)) <= size) link = &next_by_size(at<void>(c, *link));
    next_by_size(area) = *link;
    *link = me;
#ifdef KJM_CRASH_POINTS
    // Test builds poison what was freed, so a reader that keeps a pointer it did not register sees it.
    std::memset(static_cast<uint8_t *>(area) + kMinimumArea, kPoison, size - kMinimumArea);
#endif
  }
  xtrFNC_EXIT(KJFN_AddFreeChain, rc);
  return rc;
}

// Best fit from the size chain, cut when the spare would be more than 100 bytes; null when none fits.
void *from_free_chains(ChannelWorkArea *wa, ClusterCacheHeader *c, uint32_t size, ReturnCode *rc) {
  for (uint32_t o = c->FreeBySize; o != 0; o = next_by_size(at<void>(c, o))) {
    void *area = at<void>(c, o);
    const uint32_t have = size_word(area);
    if (have < size) continue;
    *rc = remove_free_chain(wa, c, area);
    if (*rc != 0) return nullptr;
    if (have - size > kCutSpare) {
      size_word(area) = size;
      uint8_t *rest = static_cast<uint8_t *>(area) + size;
      *reinterpret_cast<uint32_t *>(rest) = have - size - 4;
      *rc = add_free_chain(wa, c, rest + 4);
    }
    return area;
  }
  return nullptr;
}

void *above_high_water(ClusterCacheHeader *c, uint32_t size) {
  if (uint64_t{c->HighWater} + 4 + size > c->Size) return nullptr;
  uint8_t *word = rfi::base(c) + c->HighWater;
  *reinterpret_cast<uint32_t *>(word) = size;
  c->HighWater += size + 4;
  return word + 4;
}

void no_storage_message(ChannelWorkArea *wa, ClusterCacheHeader *c) {
  if (noStorage.exchange(true)) return;
  char text[64];
  std::snprintf(text, sizeof text, "Pid(%d) Repository(%d,%d)", static_cast<int>(rrlProcessId()),
                static_cast<int>(c->HighWater), static_cast<int>(c->Size));
  (void)xcsDisplayMessageForSubpool(wa->Subpool, rrcW_NO_REPOSITORY_STORAGE, xcsInserts(0, 0, text),
                                    kDestinationErrorLog);
}

}  // namespace

namespace rfi {

ReturnCode fail(ChannelWorkArea *wa, ReturnCode rc, int32_t n1, const char *text) {
  rrxError(&wa->Error, rc, n1, 0, text != nullptr ? -1 : 0, text, 0, nullptr, 0, nullptr);
  return rc;
}

MutexHold::MutexHold(CacheHandle *h) : h_(h) {
  if ((h->Flags & rfxCH_MUTEX_HELD) != 0) return;
  const ReturnCode rc = xcsRequestMutexSem(h->Mutex, -1);
  if (rc != 0 && rc != kMutexTakenOver) {
    rc_ = rc;
    return;
  }
  h->Flags |= rfxCH_MUTEX_HELD;
  taken_ = true;
}

void MutexHold::Release() {
  if (!taken_) return;
  h_->Flags &= ~rfxCH_MUTEX_HELD;
  (void)xcsReleaseMutexSem(h_->Mutex);
  taken_ = false;
}

ReturnCode alloc_area(ChannelWorkArea *wa, CacheHandle *h, uint32_t size, void **area) {
  ClusterCacheHeader *c = h->Header;
  *area = nullptr;
  size = (size + 3) & ~3u;
  if (size < kMinimumArea) size = kMinimumArea;
  ReturnCode rc = 0;
  bool collected = false;
  for (;;) {
    MutexHold hold(h);
    if (hold.rc() != 0) {
      rc = fail(wa, rrcE_REPOSITORY_ERROR, static_cast<int32_t>(hold.rc()));
      break;
    }
    *area = from_free_chains(wa, c, size, &rc);
    if (rc != 0) break;
    if (*area == nullptr) *area = above_high_water(c, size);
    if (*area != nullptr || !owner(h) || collected) break;
    // The owner makes room once: objects gone and no longer registered are freed.
    hold.Release();
    collected = true;
    rc = check_register(wa, h);
    if (rc != 0) break;
  }
  if (*area != nullptr) {
    noStorage.store(false);
    if (debug(c))
      std::printf("rfiAllocCacheArea : %8ld @ %8ld\n", static_cast<long>(size), static_cast<long>(offset_of(c, *area)));
  } else {
    if (debug(c)) std::printf("rfiAllocCacheArea : Failed to allocate %d bytes\n", static_cast<int>(size));
    if (rc == 0) rc = fail(wa, rrcE_NO_STORAGE, static_cast<int32_t>(size));
    no_storage_message(wa, c);
  }
  return rc;
}

ReturnCode free_area(ChannelWorkArea *wa, CacheHandle *h, void *area) {
  ClusterCacheHeader *c = h->Header;
  if (debug(c))
    std::printf("rfiFreeCacheArea : %8ld @ %8ld\n", static_cast<long>(size_word(area)),
                static_cast<long>(offset_of(c, area)));
  MutexHold hold(h);
  if (hold.rc() != 0) return fail(wa, rrcE_REPOSITORY_ERROR, static_cast<int32_t>(hold.rc()));
  return add_free_chain(wa, c, area);
}

void format_header(ClusterCacheHeader *header, uint32_t size) {
  std::memset(header, 0, sizeof *header);
  header->Flags = std::getenv("FASTNETDBG") != nullptr ? rfxHF_DEBUG : 0;
  header->Size = size;
  uint32_t first = 0;
  for (int t = 0; t < rfxTABLES; ++t) {
    header->BucketCount[t] = rfxBUCKETS;
    header->FirstBucket[t] = first;
    first += rfxBUCKETS;
  }
  std::memset(buckets(header), 0, 4 * bucket_words(header));
  header->HighWater = first_area(header);
}

}  // namespace rfi

extern "C" ReturnCode rfiAllocCacheArea(ChannelWorkArea *wa, CacheHandle *h, uint32_t, uint32_t size,
                                        void **area) noexcept {
  xtrFNC_ENTRY(KJFN_rfiAllocCacheArea);
  const ReturnCode rc = rfi::alloc_area(wa, h, size, area);
  xtrFNC_EXIT(KJFN_rfiAllocCacheArea, rc);
  return rc;
}

extern "C" ReturnCode rfiFreeCacheArea(ChannelWorkArea *wa, CacheHandle *h, uint32_t, void *area) noexcept {
  xtrFNC_ENTRY(KJFN_rfiFreeCacheArea);
  const ReturnCode rc = rfi::free_area(wa, h, area);
  xtrFNC_EXIT(KJFN_rfiFreeCacheArea, rc);
  return rc;
}

extern "C" uint32_t GetHashKey(const void *key, uint32_t words, uint32_t bucketCount) noexcept {
  uint32_t aligned[12];
  if (words > 12) words = 12;
  std::memcpy(aligned, key, 4 * words);  // a key at any address hashes as its aligned copy
  uint32_t sum = 0;
  for (uint32_t i = 0; i < words; ++i) sum += aligned[i];
  return bucketCount == 0 ? 0 : sum % bucketCount;
}

extern "C" void SetQueues(ClusterCacheHeader *c, const char identifier[48], CacheQMgrHeader *qmgr) noexcept {
  if (rfi::debug(c)) std::printf("SetQueues %10.10s to %p\n", identifier, static_cast<void *>(qmgr));
  const uint32_t link = offset_of(c, qmgr);
  uint32_t *b = rfi::buckets(c) + c->FirstBucket[rfxTABLE_QUEUE];
  for (uint32_t i = 0; i < c->BucketCount[rfxTABLE_QUEUE]; ++i)
    for (auto *o = at<CacheQueueHeader>(c, rfi::load(b[i])); o != nullptr; o = at<CacheQueueHeader>(c, rfi::load(o->NextHash)))
      if (std::memcmp(rfi::body(o)->Wqr.QMgrIdentifier, identifier, 48) == 0) rfi::store(o->Owner, link);
}

extern "C" void ResetChannelSequence(ClusterCacheHeader *c) noexcept {
  if (rfi::debug(c)) std::printf("Resetting Channel Sequence\n");
  uint32_t *b = rfi::buckets(c) + c->FirstBucket[rfxTABLE_QMGR_NAME];
  for (uint32_t i = 0; i < c->BucketCount[rfxTABLE_QMGR_NAME]; ++i)
    for (auto *o = at<CacheQMgrHeader>(c, rfi::load(b[i])); o != nullptr; o = at<CacheQMgrHeader>(c, rfi::load(o->NextName)))
      rfi::store(rfi::body(o)->ChlSeq, 0);
}

extern "C" uint32_t rfiCacheSetSize(uint64_t repositoryBytes) noexcept {
  constexpr uint64_t kMiB = 1024 * 1024;
  const uint64_t size = (repositoryBytes + kMiB) / kMiB * kMiB + kMiB;
  return size > UINT32_MAX ? UINT32_MAX & ~(uint32_t(kMiB) - 1) : static_cast<uint32_t>(size);
}
