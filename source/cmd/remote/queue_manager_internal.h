/*
 * What the queue-manager change, duplicate and publishing files share: the
 * walk over an object's cluster records, a query result that frees itself,
 * storing an object again after its flags changed, and logging a message
 * without disturbing a failure the work area holds.
 */
#ifndef CMD_REMOTE_QUEUE_MANAGER_INTERNAL_H
#define CMD_REMOTE_QUEUE_MANAGER_INTERNAL_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache/cache_internal.h"
#include "queue_manager_changes.h"

#define rrmRC_NO_DUPLICATE_ACTION 0x00009450u /* AKJ9450 */

namespace rrm {

inline ClusterRecord *first_record(rfxCLUSTER_Q_MGR *q) {
  return rfi::first_record(&q->Wdr, q->Wdr.ClusterRecOffset);
}
inline ClusterRecord *next_record(ClusterRecord *r) { return rfi::next_record(r); }
inline bool live(uint32_t state) { return state == rfxSTATE_LIVE; }
inline bool gone(uint32_t state) { return (state & rfxSTATE_GONE) != 0; }

// The object's record of the cluster that is neither changed nor removed (live or deleted), or null;
// with liveOnly only a live one.
inline ClusterRecord *record_in(rfxCLUSTER_Q_MGR *q, const char cluster[48], bool liveOnly) {
  if (q == nullptr) return nullptr;
  for (ClusterRecord *r = first_record(q); r != nullptr; r = next_record(r)) {
    if (gone(r->State) || (liveOnly && !live(r->State))) continue;
    if (std::memcmp(r->ClusterName, cluster, 48) == 0) return r;
  }
  return nullptr;
}

inline uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }

// The request in hand is a force removal that this queue manager started.
inline bool forced_here(const RepositoryContext *ctx) {
  return ctx->CurrentRequest == 1016 && std::memcmp(ctx->OriginQMgr, ctx->QMgrId, 48) == 0;
}

// Owns the address array rrmMatchCLQMGRs allocates.
struct QMgrArray {
  rfxCLUSTER_Q_MGR **items = nullptr;
  int32_t count = 0;
  QMgrArray() = default;
  QMgrArray(const QMgrArray &) = delete;
  QMgrArray &operator=(const QMgrArray &) = delete;
  ~QMgrArray() { std::free(items); }
  ReturnCode Match(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t states, int32_t keyType, const char *key) {
    std::free(items);
    items = nullptr;
    count = 0;
    return rrmMatchCLQMGRs(wa, ctx, states, keyType, key, &count, &items);
  }
};

// Writes one message to the error log at once; a failure the work area holds stays.
void log_message(ChannelWorkArea *wa, uint32_t code, int32_t n1, int32_t n2, const void *t1 = nullptr,
                 int32_t l1 = 0, const void *t2 = nullptr, int32_t l2 = 0, const void *t3 = nullptr,
                 int32_t l3 = 0) noexcept;
// Records a failure in the work area for the loop to report (the request fails with it).
void record_failure(ChannelWorkArea *wa, uint32_t code, int32_t n1, int32_t n2, const void *t1 = nullptr,
                    int32_t l1 = 0, const void *t2 = nullptr, int32_t l2 = 0, const void *t3 = nullptr,
                    int32_t l3 = 0) noexcept;
// Stores an object of the cache again after its flags changed (its record in the repository too).
ReturnCode store_again(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *q) noexcept;
// The newer-number rule with its ninety-day window.
bool newer_number(uint32_t a, uint32_t b) noexcept;
// This queue manager's live cluster-receivers with a live record in the cluster (null: any cluster).
int32_t count_receivers(ChannelWorkArea *wa, RepositoryContext *ctx, const char *cluster) noexcept;
// After a request: one live record of the channel name InUse, at most one with CLUSSDR Def.
ReturnCode settle_channel(ChannelWorkArea *wa, RepositoryContext *ctx, const char channel[20]) noexcept;
// Writes the queue manager record; a failure is logged.
ReturnCode write_qmgr_record(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;

}  // namespace rrm

#endif
