/*
 * Carries out two requests against the cluster cache: rebuilding what is held about one cluster,
 * and marking an object that was used so that it is renewed. The rebuild is one ordered chain of
 * cache walks, in which the callbacks here drop or mark entries, the reconciles re-establish this
 * queue manager's own, and new subscriptions come last. The steps share a cluster scope, the
 * context flags and the error record, and the first code from a walk that is not zero skips the
 * steps after it. The marking goes from subscriptions to queues to queue managers, as far as the
 * kind of object requires.
 */
#include "refresh.h"

#include <algorithm>
#include <cstring>

#include "cache_reconcile.h"
#include "cluster_queue_changes.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "maintenance.h"
#include "publishing_to_repositories.h"
#include "queries_namelists.h"
#include "queue_manager_changes.h"
#include "queue_manager_internal.h"
#include "subscriptions.h"
#include "suspend_resume.h"

namespace {

using rrm::log_message;

constexpr int32_t kName = 48;
constexpr uint32_t kRequiredRefresh = 0xFu;      // 5514, 5502, 5500, 5515
constexpr uint32_t kRequiredSetRefresh = 0x303u;  // 5514, 5502, 5023, 5516
constexpr int32_t kQMgrAlias = 4;

bool same(const char *a, const char *b) { return std::memcmp(a, b, kName) == 0; }

// A failure of a step that does not stop the refresh goes to the error log.
void log_and_clear(ChannelWorkArea *wa, ReturnCode rc) {
  // Reports only when the error record was filled in as well. The record is cleared in every case,
  // so a tolerated failure cannot be taken for the result of a later step.
  if (rc != 0 && wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, 0);
  rrxInitErrorRecord(&wa->Error);
}

// Runs one enumeration as every callback expects: the error record cleared before, its code after.
ReturnCode walk(ChannelWorkArea *wa, ReturnCode (*enumerate)(ChannelWorkArea *, CacheHandle *, uint32_t,
                                                             rfxEnumCallback, void *, int32_t),
                CacheHandle *cache, uint32_t flags, rfxEnumCallback callback, void *scope) {
  // A callback can leave its failure in the error record while the enumeration itself returns 0,
  // so both are examined. Without clearing first, an old code would look like a failure of this
  // walk.
  rrxInitErrorRecord(&wa->Error);
  const ReturnCode rc = enumerate(wa, cache, flags, callback, scope, 0);
  return rc != 0 ? rc : wa->Error.Code;
}

}  // namespace

extern "C" int32_t rrmRefreshCLQ(ChannelWorkArea *wa, void *object, void *scope) noexcept {
  auto *s = static_cast<rrmClusterScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q *>(object);
  ClusterRecord *r = rrmClqInClus(q, s->Cluster);
  if (r == nullptr) return 0;
  // Either flag is enough to keep the queue: the one on its record in this cluster or the one on
  // the queue as a whole.
  if ((r->Flags & rfxQF_LOCAL) != 0 || (q->Wqr.QFlags & rfxQF_LOCAL) != 0) {
    // The reconcile that follows publishes it afresh.
    r->Flags |= rfxNOT_RECONCILED;
    q->Wqr.QFlags |= rfxNOT_RECONCILED;
    return 0;
  }
  const ReturnCode rc = rfxDeleteCLQ(wa, s->Context->Cache, rfxDEL_REMOVE, q, r, nullptr);
  if (rc != 0) {
    rrm::record_failure(wa, rc, 0, 0, s->Cluster, kName, q->Wqr.QName, kName, q->QMgrName, kName);
    (void)rrxReportError(wa->Subpool, &wa->Error, 0);
  }
  return static_cast<int32_t>(rc);
}

// Marks both the record in this cluster and the queue manager as a whole. One with no record in
// the cluster is left untouched.
extern "C" int32_t rrmMarkQMGRNotReco(ChannelWorkArea *, void *object, void *scope) noexcept {
  auto *s = static_cast<rrmClusterScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(object);
  ClusterRecord *r = rrm::record_in(q, s->Cluster, false);
  if (r == nullptr) return 0;
  r->Flags |= rfxNOT_RECONCILED | rrmQMF_STORED_MARK;
  q->Wdr.QMgrFlags |= rfxNOT_RECONCILED | rrmQMF_STORED_MARK;
  return 0;
}

extern "C" int32_t rrmRefreshCLQMGR(ChannelWorkArea *wa, void *object, void *scope) noexcept {
  auto *s = static_cast<rrmClusterScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(object);
  // A queue manager that the refresh's own publications reached knows of it and stays.
  if (rrmInPublicationSet(s->Context, q) != 0) return 0;
  ClusterRecord *r = rrm::record_in(q, s->Cluster, false);
  // The local test is made on the record for this cluster, so this queue manager's own membership
  // survives the walk.
  if (r == nullptr || (r->Flags & rfxQMF_LOCAL) != 0) return 0;
  const ReturnCode rc = rfxDeleteCLQMGR(wa, s->Context->Cache, rfxDEL_REMOVE, q, r, nullptr);
  if (rc != 0 && wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, 0);
  return static_cast<int32_t>(rc);
}

// Subscribes by identifier to each queue manager, other than this one, that still has a record in
// the cluster. The subscription is synchronized with the cache before it is placed with
// repositories, and a failure there ends the walk.
extern "C" int32_t rrmRemakeQMGRSubs(ChannelWorkArea *wa, void *object, void *scope) noexcept {
  auto *s = static_cast<rrmClusterScope *>(scope);
  RepositoryContext *ctx = s->Context;
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(object);
  if ((q->Wdr.QMgrFlags & rfxQMF_LOCAL) != 0) return 0;
  for (ClusterRecord *r = rrm::first_record(q); r != nullptr; r = rrm::next_record(r)) {
    if (rrm::gone(r->State) || !same(r->ClusterName, s->Cluster)) continue;
    CLSUB sub;
    rrmInitSub(ctx, q->Wdr.QMgrIdentifier, &sub);
    sub.SubFlags |= rrmSUB_CLUSQMGRUUID;
    std::memcpy(sub.ClusterName, r->ClusterName, kName);
    if (ReturnCode rc = rrmSynchronizeCLSUB(wa, ctx, &sub); rc != 0) return static_cast<int32_t>(rc);
    RepositoryPair pair{};
    DestinationPair destinations{};
    const ReturnCode rc = rrmPutSubTo2ReposMgrs(wa, ctx, 1003, &sub, &pair, &destinations);
    // Finding no repository is logged and passed over, so the walk goes on to the remaining queue
    // managers.
    if (rc == rrmRC_NO_REPOSITORY) {
      log_and_clear(wa, rc);
      continue;
    }
    // Only a code whose class is not zero ends the walk; other codes count as success here.
    if (rrxCLASS(rc) != 0) return static_cast<int32_t>(rc);
  }
  return 0;
}

extern "C" ReturnCode rrmRefreshCluster(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t, const void *request,
                                        int32_t length) noexcept {
  CacheHandle *cache = ctx->Cache;
  // Zeroed so that the total logged at the end covers this refresh alone.
  cache->SubsAdded = cache->SubsDeleted = cache->QMgrsAdded = cache->QMgrsDeleted = cache->QueuesAdded =
      cache->QueuesDeleted = 0;
  rrmCOMMON in;
  const char *names = nullptr;
  int32_t count = 0;
  if (!rrmReadRequest(wa, ctx, KJFN_rrmRefreshCluster, "Invalid REFRESH CLUSTER message", request, length,
                    kRequiredRefresh, &in, nullptr, rrmTable_NULL, rrmTable_NULL_Size, &names, &count, true))
    return 0;
  if (rrmCheckRecipient(wa, ctx, &in) != 0) return 0;
  char cluster[kName];
  std::memcpy(cluster, names, kName);
  // From here on there is no early return: each step is guarded by rc, so control always reaches
  // the line that takes the flag off again.
  ctx->Flags |= rrmREFRESH;
  ctx->SequenceFloor = rrm::now();
  rrmClusterScope scope{ctx, cluster};
  // Asked once, before anything is removed, so that every later branch follows the same answer.
  const bool full = rrmClusRepos(ctx, cluster) != 0;
  ReturnCode rc = 0;
  if (!full) {
    rrmSubScope subs{};
    subs.Context = ctx;
    subs.Cluster = cluster;
    rc = walk(wa, rfxEnumCLSUB, cache, 0, rrmRemoveAllSubs, &subs);
    if (rc == 0) rc = walk(wa, rfxEnumCLQMGR, cache, rrmQMF_ANNOUNCED, rrmRemoveDBAFlag, &scope);
  } else {
    int32_t changed = 0;
    rc = rrmDoEnd(wa, ctx, cluster, 1, 0, &changed);
  }
  if (rc == 0) rc = walk(wa, rfxEnumCLQ, cache, 0, rrmRefreshCLQ, &scope);
  // Has to come before the reconciles, which work from these marks and those set by rrmRefreshCLQ.
  if (rc == 0) rc = walk(wa, rfxEnumCLQMGR, cache, rfxQMF_LOCAL, rrmMarkQMGRNotReco, &scope);
  if (rc == 0) rc = rfxCheckRegister(wa, cache);
  if (rc == 0) {
    // What the definitions re-establish is published afresh; a failure there does not stop the refresh.
    log_and_clear(wa, rfxReconcileCLQMGR(wa, ctx, cache, cluster));
    log_and_clear(wa, rfxReconcileCLQ(wa, ctx, cache, cluster));
  }
  if (rc == 0 && full)
    rc = walk(wa, rfxEnumCLQMGR, cache, rrmQMF_AWAITS_REPOS | rfxQMF_CLUSSDR_AUTO, rrmPubtoAwaitingQmgrs, &scope);
  // Must follow the publishing above, because rrmRefreshCLQMGR spares the queue managers it
  // reached. Run earlier, it would remove them too.
  if (rc == 0) rc = walk(wa, rfxEnumCLQMGR, cache, 0, rrmRefreshCLQMGR, &scope);
  // Subscriptions were removed at the start only in this case. They are made again only if the
  // cluster still has a receiver here.
  if (rc == 0 && !full) {
    int32_t receivers = 0;
    rc = rrmCountClusCRD(wa, ctx, cluster, &receivers);
    if (rc == 0 && receivers > 0) rc = walk(wa, rfxEnumCLQMGR, cache, 0, rrmRemakeQMGRSubs, &scope);
  }
  if (rc == 0) {
    // Additions only: 2 subscriptions, 3 queue managers and 5 queues are logged as 10, whatever
    // was deleted.
    const auto added = static_cast<int32_t>(cache->SubsAdded + cache->QMgrsAdded + cache->QueuesAdded);
    log_message(wa, rrmRC_REFRESHED, added, rrmPublicationSetCount(ctx), cluster, kName);
    rc = rfxCheckRegister(wa, cache);
  }
  ctx->Flags &= ~rrmREFRESH;
  return rc;
}

// ---- 1025: an object marked for refresh was used ----

extern "C" ReturnCode rrmSetRefreshBit2(ChannelWorkArea *wa, RepositoryContext *ctx, CacheHandle *cache,
                                        const char name[48], int32_t kind) noexcept {
  struct Scope {
    RepositoryContext *ctx;
    CacheHandle *cache;
    const char *name;
    uint32_t kind;
    int32_t found;
  } scope{ctx, cache, name, static_cast<uint32_t>(kind), 0};
  rrxInitErrorRecord(&wa->Error);
  ReturnCode rc = rfxEnumCLSUB(
      wa, cache, rrmSUB_LOCAL | scope.kind,
      [](ChannelWorkArea *w, void *body, void *user) -> int32_t {
        auto *s = static_cast<Scope *>(user);
        auto *sub = static_cast<CLSUB *>(body);
        if (sub->State != rfxSTATE_LIVE || !same(sub->SubName, s->name)) return 0;
        // Counted before the flag is tested, so a subscription already marked still prevents a
        // second one from being made below.
        ++s->found;
        if ((sub->SubFlags & rrmSUB_REFRESH) != 0) return 0;
        sub->SubFlags |= rrmSUB_REFRESH;
        return static_cast<int32_t>(rfxAddCLSUB(w, s->cache, 0, sub, nullptr));
      },
      &scope, 0);
  if (rc == 0) rc = wa->Error.Code;
  // With no live subscription to mark, a new one is placed that already carries the refresh flag.
  if (rc == 0 && scope.found == 0) {
    CLSUB sub;
    rrmInitSub(ctx, name, &sub);
    sub.SubFlags |= rrmSUB_REFRESH | scope.kind;
    rc = rrmSubOnAllClusters(wa, ctx, scope.kind == rrmSUB_CLUSQ ? 1002 : 1003, &sub);
  }
  if (rc != 0) return rc;
  // A request by identifier ends here, as the objects below are matched by name.
  if (scope.kind != rrmSUB_CLUSQ && scope.kind != rrmSUB_CLUSQMGRNAME) return 0;
  rrxInitErrorRecord(&wa->Error);
  rc = rfxEnumCLQ(
      wa, cache, 0,
      [](ChannelWorkArea *w, void *body, void *user) -> int32_t {
        auto *s = static_cast<Scope *>(user);
        auto *q = static_cast<rfxCLUSTER_Q *>(body);
        if (!same(q->Wqr.QName, s->name) || (q->Wqr.QFlags & rfxQF_REFRESH) != 0) return 0;
        const bool alias = q->Wqr.QType == kQMgrAlias;
        // Aliases go with the queue manager name kind and all other queue types with the queue
        // kind. An alias of the same name is therefore skipped when a queue was used.
        if (alias != (s->kind == rrmSUB_CLUSQMGRNAME)) return 0;
        q->Wqr.QFlags |= rfxQF_REFRESH;
        return static_cast<int32_t>(rfxAddCLQ(w, s->cache, 0, q, nullptr, nullptr));
      },
      &scope, 0);
  if (rc == 0) rc = wa->Error.Code;
  if (rc != 0 || scope.kind != rrmSUB_CLUSQMGRNAME) return rc;
  rrxInitErrorRecord(&wa->Error);
  rc = rfxEnumCLQMGR(
      wa, cache, 0,
      [](ChannelWorkArea *w, void *body, void *user) -> int32_t {
        auto *s = static_cast<Scope *>(user);
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
        if (!same(q->Wdr.QMgrName, s->name) || (q->Wdr.QMgrFlags & rrmQMF_REFRESH) != 0) return 0;
        q->Wdr.QMgrFlags |= rrmQMF_REFRESH;
        return static_cast<int32_t>(rrm::store_again(w, s->ctx, q));
      },
      &scope, 0);
  return rc != 0 ? rc : wa->Error.Code;
}

extern "C" ReturnCode rrmSetRefreshBit(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t, const void *request,
                                       int32_t length) noexcept {
  // Preset to kind 0 and a blank name. The name is compared over all 48 bytes, so its padding
  // matters.
  struct {
    int32_t Kind;
    char Name[48];
  } in;
  std::memset(&in, 0, sizeof in);
  std::memset(in.Name, ' ', sizeof in.Name);
  rrmCOMMON common;
  const char *names = nullptr;
  int32_t count = 0;
  if (!rrmReadRequest(wa, ctx, KJFN_rrmSetRefreshBit, "Invalid SET_REFRESH_BIT message", request, length,
                    kRequiredSetRefresh, &common, &in, rrmTable_SET_REFRESH, rrmTable_SET_REFRESH_Size, &names, &count,
                    false))
    return 0;
  if (rrmCheckRecipient(wa, ctx, &common) != 0) return 0;
  const uint32_t kind = static_cast<uint32_t>(in.Kind);
  // Whole values are compared, not bits, so a combination of kinds is dropped like an unknown one,
  // and the request still counts as consumed.
  if (kind != rrmSUB_CLUSQ && kind != rrmSUB_CLUSQMGRUUID && kind != rrmSUB_CLUSQMGRNAME) return 0;
  return rrmSetRefreshBit2(wa, ctx, ctx->Cache, in.Name, in.Kind);
}
