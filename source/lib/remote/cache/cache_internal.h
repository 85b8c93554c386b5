/*
 * What the cluster cache's files share: offsets and addresses, the ordered
 * loads and stores of the fields readers follow, the cache mutex with the
 * handle's held flag, failure recording and the debug prints.
 *
 * The cache's own calls between its routines go through the rfi:: names here,
 * never through the exported entry points, so that a process which loads
 * another library with entry points of the same names still runs this
 * library's routines end to end.
 */
#ifndef REMOTE_CACHE_CACHE_INTERNAL_H
#define REMOTE_CACHE_CACHE_INTERNAL_H

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cache/cluster_cache.h"
#include "kjm_fn.h"
#include "kjm_rc.h"

struct KJWXP;
struct WLMCallHeader;

namespace rfi {

constexpr uint16_t kComponent = 20;
constexpr uint32_t kSizeWord = 4;

inline uint8_t *base(ClusterCacheHeader *h) { return reinterpret_cast<uint8_t *>(h); }
inline uint32_t *buckets(ClusterCacheHeader *h) { return reinterpret_cast<uint32_t *>(h + 1); }
inline uint32_t bucket_words(const ClusterCacheHeader *h) {
  uint32_t n = 0;
  for (uint32_t c : h->BucketCount) n += c;
  return n;
}
inline uint32_t first_area(const ClusterCacheHeader *h) {
  return static_cast<uint32_t>(sizeof(ClusterCacheHeader)) + 4 * bucket_words(h);
}

template <typename T>
T *at(ClusterCacheHeader *h, uint32_t offset) {
  return offset == 0 ? nullptr : reinterpret_cast<T *>(base(h) + offset);
}
inline uint32_t offset_of(ClusterCacheHeader *h, const void *p) {
  return p == nullptr ? 0 : static_cast<uint32_t>(static_cast<const uint8_t *>(p) - base(h));
}
inline bool inside(ClusterCacheHeader *h, const void *p) {
  const auto *b = static_cast<const uint8_t *>(p);
  return b >= base(h) && b < base(h) + h->Size;
}

// Fields that readers follow while the owner changes them.
inline uint32_t load(const uint32_t &field) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field)).load(std::memory_order_acquire);
}
inline void store(uint32_t &field, uint32_t value) {
  std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}
inline uint32_t flags(ClusterCacheHeader *h) { return load(h->Flags); }
inline void set_flag(ClusterCacheHeader *h, uint32_t f) {
  std::atomic_ref<uint32_t>(h->Flags).fetch_or(f, std::memory_order_acq_rel);
}
inline void clear_flag(ClusterCacheHeader *h, uint32_t f) {
  std::atomic_ref<uint32_t>(h->Flags).fetch_and(~f, std::memory_order_acq_rel);
}
inline bool debug(ClusterCacheHeader *h) { return (flags(h) & rfxHF_DEBUG) != 0; }

// The size word of an area, given the address of its usable bytes.
inline uint32_t &size_word(void *usable) { return *reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(usable) - 4); }

ReturnCode fail(ChannelWorkArea *wa, ReturnCode rc, int32_t n1 = 0, const char *text = nullptr);

// The cache mutex, unless the handle holds it already; Release only undoes what this took.
class MutexHold {
 public:
  explicit MutexHold(CacheHandle *h);
  ~MutexHold() { Release(); }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;
  ReturnCode rc() const { return rc_; }
  void Release();

 private:
  CacheHandle *h_;
  bool taken_ = false;
  ReturnCode rc_ = 0;
};

// The allocator's own routines, shared by the connection code.
ReturnCode alloc_area(ChannelWorkArea *wa, CacheHandle *h, uint32_t size, void **area);
ReturnCode free_area(ChannelWorkArea *wa, CacheHandle *h, void *area);
void format_header(ClusterCacheHeader *header, uint32_t size);

// Connections, registrations and queries.
ReturnCode connect_cache(ChannelWorkArea *wa, CacheHandle **h, int32_t force, const char *subpoolUnused);
ReturnCode new_handle(ChannelWorkArea *wa, CacheHandle **out);
ReturnCode add_registration_area(ChannelWorkArea *wa, CacheHandle *h);
ReturnCode disconnect_cache(ChannelWorkArea *wa, CacheHandle *h);
ReturnCode register_set(ChannelWorkArea *wa, CacheHandle *h, int32_t count, void **objects, int32_t *set);
ReturnCode deregister_set(ChannelWorkArea *wa, CacheHandle *h, int32_t except, int32_t *set);
ReturnCode wait_collection(ChannelWorkArea *wa, CacheHandle *h);
void end_query(CacheHandle *h);
ReturnCode check_register(ChannelWorkArea *wa, CacheHandle *h);
inline bool owner(const CacheHandle *h) { return h->RepositoryQueue != -1; }

// Queries that other routines of the cache make.
ReturnCode query_clq(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask, const char *name,
                     const char *identifier, int32_t *count, rfxCLUSTER_Q **array, int32_t *set);
ReturnCode query_clqmgr(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask, int32_t keyType,
                        const char *key, int32_t *count, rfxCLUSTER_Q_MGR **array, int32_t options, int32_t *set);
ReturnCode query_qclqmgr(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, const char *name, int32_t *count,
                         rfxCLUSTER_Q_MGR **qmgrs, rfxCLUSTER_Q **queues, int32_t options, int32_t *noRefresh,
                         int32_t *qmgrSet, int32_t *queueSet);
ReturnCode enum_objects(ChannelWorkArea *wa, CacheHandle *h, int kind, uint32_t flagsMask, rfxEnumCallback callback,
                        void *userData, int32_t options);

// The exit call of a choice (workload_exit.cpp).
ReturnCode call_wlm(WLMCallHeader *header, KJWXP *parms, int32_t repository, int32_t count,
                    KJWDR **destinations, KJWQR **queues);

// Sameness of versions.
bool same_clq(const rfxCLUSTER_Q *a, const rfxCLUSTER_Q *b);
bool same_clqmgr(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b);
bool same_clsub(const CLSUB *a, const CLSUB *b);

// Object bodies and headers of each kind.
inline rfxCLUSTER_Q *body(CacheQueueHeader *o) { return reinterpret_cast<rfxCLUSTER_Q *>(o + 1); }
inline rfxCLUSTER_Q_MGR *body(CacheQMgrHeader *o) { return reinterpret_cast<rfxCLUSTER_Q_MGR *>(o + 1); }
inline CLSUB *body(CacheSubHeader *o) { return reinterpret_cast<CLSUB *>(o + 1); }
inline CacheQueueHeader *object(rfxCLUSTER_Q *b) { return reinterpret_cast<CacheQueueHeader *>(b) - 1; }
inline CacheQMgrHeader *object(rfxCLUSTER_Q_MGR *b) { return reinterpret_cast<CacheQMgrHeader *>(b) - 1; }
inline CacheSubHeader *object(CLSUB *b) { return reinterpret_cast<CacheSubHeader *>(b) - 1; }

// The first record of a body's chain and the next of a record (relative links).
inline ClusterRecord *first_record(void *wr, const uint32_t &link) {
  const uint32_t o = load(link);
  return o == 0 ? nullptr : reinterpret_cast<ClusterRecord *>(static_cast<uint8_t *>(wr) + static_cast<int32_t>(o));
}
inline ClusterRecord *next_record(ClusterRecord *r) {
  const uint32_t o = load(r->Next);
  return o == 0 ? nullptr : reinterpret_cast<ClusterRecord *>(reinterpret_cast<uint8_t *>(r) + static_cast<int32_t>(o));
}
inline uint32_t relative(const void *from, const void *to) {
  return to == nullptr ? 0
                       : static_cast<uint32_t>(static_cast<int32_t>(static_cast<const uint8_t *>(to) -
                                                                    static_cast<const uint8_t *>(from)));
}

}  // namespace rfi

#endif
