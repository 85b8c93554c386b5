/*
 * Where this queue manager's own subscriptions go when its clusters change: a
 * subscription is placed with two full repositories of every cluster in which
 * this queue manager has a cluster-receiver without being a full repository
 * itself; a queue manager heard of is subscribed to by identifier; what was
 * placed with a repository that stopped being one is placed again; and a
 * cluster just joined receives the subscriptions held for the others.
 *
 * Placing a subscription adds records to the cache, so every pass first takes
 * a copy of the subscriptions it walks and works on the copy: the records it
 * adds are never walked again in the same pass.
 */
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "cluster_queue_changes.h"
#include "pending_publishing.h"
#include "private_storage.h"
#include "queue_manager_internal.h"
#include "subscriptions.h"

namespace {

using namespace rrm;

constexpr uint16_t kComponent = 20;
constexpr uint32_t kByIdentifier = rrmSUB_CLUSQMGRUUID;
constexpr uint32_t kKinds = rfxSF_SAMENESS;
using Name = std::array<char, 48>;

bool same(const char *a, const char *b) { return std::memcmp(a, b, 48) == 0; }
int32_t request_code(uint32_t flags) { return (flags & rrmSUB_CLUSQ) != 0 ? 1002 : 1003; }
bool everything(const CLSUB &s) { return s.SubName[0] == '*'; }

// A subscription of this queue manager not yet placed anywhere.
void fresh_subscription(const RepositoryContext *ctx, CLSUB *s, uint32_t kind, const char name[48],
                        const char *cluster, uint32_t t) {
  rrmInitSub(ctx, name, s);
  s->SubFlags |= kind & kKinds;
  if (cluster != nullptr)
    std::memcpy(s->ClusterName, cluster, 48);
  else
    std::memset(s->ClusterName, ' ', 48);
  s->UpdateTime = t;
  s->ExpiryTime = t + static_cast<uint32_t>(ctx->SubscriptionLifetime);
}

// Copies of the live subscriptions that carry every bit of the mask.
ReturnCode live_subscriptions(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t mask, std::vector<CLSUB> *out) {
  struct Scope {
    std::vector<CLSUB> *out;
    bool full;
  } scope{out, false};
  const ReturnCode rc = rfxEnumCLSUB(
      wa, ctx->Cache, mask,
      [](ChannelWorkArea *, void *body, void *data) -> int32_t {
        auto *s = static_cast<Scope *>(data);
        const auto *sub = static_cast<const CLSUB *>(body);
        if (sub->State != rfxSTATE_LIVE) return 0;
        try {
          s->out->push_back(*sub);
        } catch (const std::bad_alloc &) {
          s->full = true;
          return -1;
        }
        return 0;
      },
      &scope, 0);
  if (rc != 0) return rc;
  return scope.full ? rrmRC_NO_STORAGE : 0;
}

// The live subscriptions of this queue manager of that kind and name.
ReturnCode matching(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t kind, const char name[48],
                    std::vector<CLSUB> *out) {
  CLSUB **found = nullptr;
  int32_t count = 0;
  const ReturnCode rc = rfxMatchQuery(wa, ctx->Cache, rfxSTATE_LIVE, rrmSUB_LOCAL | (kind & kKinds), name, &count,
                                      &found);
  if (rc != 0 && rc != rrcE_NOT_FOUND) return rc;
  ReturnCode result = 0;
  try {
    for (int32_t i = 0; i < count; ++i) out->push_back(*found[i]);
  } catch (const std::bad_alloc &) {
    result = rrmRC_NO_STORAGE;
  }
  if (found != nullptr) (void)xcsFreeMem(kComponent, found);
  return result;
}

// rrmAddToClusList over this queue manager's cluster-receivers: each live record's cluster once.
// Meeting a cluster this queue manager does not serve as a full repository clears context flag 1.
ReturnCode receiver_clusters(ChannelWorkArea *wa, RepositoryContext *ctx, std::vector<Name> *clusters) {
  struct Scope {
    RepositoryContext *ctx;
    std::vector<Name> *clusters;
    bool notFull, full;
  } scope{ctx, clusters, false, false};
  const ReturnCode rc = rfxEnumCLQMGR(
      wa, ctx->Cache, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF,
      [](ChannelWorkArea *, void *body, void *data) -> int32_t {
        auto *s = static_cast<Scope *>(data);
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
        if (!live(q->State)) return 0;
        for (ClusterRecord *r = first_record(q); r != nullptr; r = next_record(r)) {
          if (!live(r->State)) continue;
          bool known = false;
          for (const Name &n : *s->clusters) known = known || same(n.data(), r->ClusterName);
          if (known) continue;
          Name n;
          std::memcpy(n.data(), r->ClusterName, 48);
          try {
            s->clusters->push_back(n);
          } catch (const std::bad_alloc &) {
            s->full = true;
            return -1;
          }
          if (rrmClusRepos(s->ctx, r->ClusterName) == 0) s->notFull = true;
        }
        return 0;
      },
      &scope, 0);
  if (rc != 0) return rc;
  if (scope.full) return rrmRC_NO_STORAGE;
  if (scope.notFull && (ctx->Flags & rrmFULL_REPOSITORY) != 0) {
    ctx->Flags &= ~rrmFULL_REPOSITORY;
    return rrmUpdReposMgrForEveryClus(wa, ctx);
  }
  return 0;
}

ReturnCode delete_subscription(ChannelWorkArea *wa, RepositoryContext *ctx, CLSUB *copy) {
  // Removed, not only marked deleted: a deleted placing still counts among the subscriptions of its
  // kind and name, and the next renewal would send it to the repository it was taken from again.
  const ReturnCode rc = rfxDeleteCLSUB(wa, ctx->Cache, rfxDEL_REMOVE | rfxDEL_BY_CONTENT, copy);
  return rc == rrcE_NOT_FOUND ? 0 : rc;
}

// A subscription placed with a repository that is gone in the cluster now placed with another.
using RemakeScope = rrmRemakeSubScope;

struct NewClusterScope {
  RepositoryContext *Context;
  const char *Cluster;
  uint32_t lastKind;
  char lastName[48];
  int32_t NoRepository;
};

}  // namespace

extern "C" ReturnCode rrmSubOnAllClusters(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code,
                                          CLSUB *subscription) noexcept {
  std::vector<Name> clusters;
  if (ReturnCode rc = receiver_clusters(wa, ctx, &clusters); rc != 0) return rc;
  for (const Name &cluster : clusters) {
    if (rrmClusRepos(ctx, cluster.data()) != 0) continue;
    std::memcpy(subscription->ClusterName, cluster.data(), 48);
    RepositoryPair pair{};
    const ReturnCode rc = rrmPutSubTo2ReposMgrs(wa, ctx, code, subscription, &pair, nullptr);
    if (rc == rrmRC_NO_REPOSITORY) {
      log_message(wa, rc, 0, 0, cluster.data(), 48);
      rrmForgetInformation(wa, rc);
      continue;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

extern "C" ReturnCode rrmSubscribeToACLQMGR(ChannelWorkArea *wa, RepositoryContext *ctx, const char identifier[48],
                                            int32_t *made) noexcept {
  if (made != nullptr) *made = 0;
  std::vector<CLSUB> held;
  if (ReturnCode rc = matching(wa, ctx, kByIdentifier, identifier, &held); rc != 0) return rc;
  if (!held.empty()) return 0;
  CLSUB s;
  fresh_subscription(ctx, &s, kByIdentifier, identifier, nullptr, now());
  if (made != nullptr) *made = 1;
  return rrmSubOnAllClusters(wa, ctx, 1003, &s);
}

extern "C" int32_t rrmRemakeSub(ChannelWorkArea *wa, void *body, void *data) noexcept {
  auto *s = static_cast<RemakeScope *>(data);
  auto *sub = static_cast<CLSUB *>(body);
  RepositoryContext *ctx = s->Context;
  if ((sub->SubFlags & rrmSUB_LOCAL) == 0 || !same(sub->ClusterName, s->Cluster) || !same(sub->QMgrIdentifier, s->Repository))
    return 0;
  // A subscription to the cluster's repositories is made afresh when another repository is heard of.
  if (everything(*sub)) return static_cast<int32_t>(delete_subscription(wa, ctx, sub));
  const uint32_t kind = sub->SubFlags & kKinds;
  const int32_t code = request_code(sub->SubFlags);
  std::vector<CLSUB> matches;
  if (ReturnCode rc = matching(wa, ctx, kind, sub->SubName, &matches); rc != 0) return static_cast<int32_t>(rc);
  std::vector<CLSUB> inCluster;
  for (const CLSUB &m : matches)
    if (same(m.ClusterName, s->Cluster) && !same(m.QMgrIdentifier, ctx->QMgrId)) inCluster.push_back(m);
  CLSUB fresh;
  fresh_subscription(ctx, &fresh, kind, sub->SubName, s->Cluster, now());
  if (ReturnCode rc = rfxAddCLSUB(wa, ctx->Cache, 0, &fresh, nullptr); rc != 0) return static_cast<int32_t>(rc);
  if (inCluster.size() <= 1) {
    RepositoryPair pair{};
    const ReturnCode rc = rrmPutSubTo2ReposMgrs(wa, ctx, code, &fresh, &pair, nullptr);
    if (rc == rrmRC_NO_REPOSITORY) s->NoRepository = 1;
    if (rc != 0 && rc != rrmRC_NO_REPOSITORY) return static_cast<int32_t>(rc);
    rrmForgetInformation(wa, rc);
    return static_cast<int32_t>(delete_subscription(wa, ctx, sub));
  }
  // Held with the old repository and another: one replacement at a repository other than that one.
  for (const CLSUB &other : inCluster) {
    if (same(other.QMgrIdentifier, s->Repository)) continue;
    rrmTakeSubscriptionId(ctx, fresh.SubId);
    fresh.ExpiryTime = now() + static_cast<uint32_t>(ctx->SubscriptionLifetime);
    rrmCOMMON common{};
    if (ReturnCode rc = rrmMakePCF(wa, ctx, code, &common, &fresh, nullptr, s->Cluster, fresh.ExpiryTime); rc != 0)
      return static_cast<int32_t>(rc);
    RepositoryPair pair{};
    std::memcpy(pair.Slot[0].Identifier, other.QMgrIdentifier, 48);
    pair.Slot[0].Found = 1;
    DestinationPair destinations{};
    const ReturnCode rc = rrmPubRepos2(wa, ctx, s->Cluster, &pair, 0, 1, &destinations);
    if (rc == rrmRC_NO_REPOSITORY) {
      s->NoRepository = 1;
      rrmForgetInformation(wa, rc);
    } else if (rc != 0) {
      return static_cast<int32_t>(rc);
    } else {
      for (const RepositorySlot &slot : pair.Slot) {
        if (slot.Found == 0 || same(slot.Identifier, other.QMgrIdentifier) || same(slot.Identifier, s->Repository)) continue;
        CLSUB taken = fresh;
        std::memcpy(taken.QMgrIdentifier, slot.Identifier, 48);
        if (ReturnCode add = rfxAddCLSUB(wa, ctx->Cache, 0, &taken, nullptr); add != 0)
          return static_cast<int32_t>(add);
        break;
      }
    }
    break;
  }
  return static_cast<int32_t>(delete_subscription(wa, ctx, sub));
}

extern "C" int32_t rrmRemakeQPub(ChannelWorkArea *wa, void *body, void *data) noexcept {
  auto *s = static_cast<RemakeScope *>(data);
  auto *q = static_cast<rfxCLUSTER_Q *>(body);
  RepositoryContext *ctx = s->Context;
  if (!live(q->State)) return 0;
  ClusterRecord *r = nullptr;
  for (ClusterRecord *x = rfi::first_record(&q->Wqr, q->Wqr.ClusterRecOffset); x != nullptr; x = rfi::next_record(x))
    if (live(x->State) && same(x->ClusterName, s->Cluster)) r = x;
  if (r == nullptr) return 0;
  RepositoryPair pair;
  std::memcpy(&pair, r->Repository, sizeof pair);
  if (same(pair.Slot[0].Identifier, s->Repository)) {
    pair.Slot[0] = pair.Slot[1];
    pair.Slot[1] = RepositorySlot{};
  } else if (same(pair.Slot[1].Identifier, s->Repository)) {
    pair.Slot[1] = RepositorySlot{};
  } else {
    return 0;
  }
  const bool firstKnown = pair.Slot[0].Identifier[0] != '\0';  // an empty slot begins with a NUL
  rrmCOMMON common{};
  if (ReturnCode rc = rrmMakePCF(wa, ctx, 1000, &common, q, r, s->Cluster, r->ExpiryTime); rc != 0)
    return static_cast<int32_t>(rc);
  DestinationPair destinations{};
  const ReturnCode rc = rrmPubRepos2(wa, ctx, s->Cluster, &pair, 0, firstKnown ? 1 : 0, &destinations);
  rrmForgetInformation(wa, rc);
  if (rc == rrmRC_NO_REPOSITORY && firstKnown) {
    // The one repository left still holds it; no other was found to take the place of the lost one.
    s->NoRepository = 1;
    return -1;
  }
  if (rc != 0 && rc != rrmRC_NO_REPOSITORY) return static_cast<int32_t>(rc);
  std::memcpy(r->Repository, &pair, sizeof pair);
  return static_cast<int32_t>(rfxAddCLQ(wa, ctx->Cache, 0, q, nullptr, nullptr));
}

extern "C" ReturnCode rrmRemakePlacings(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                        const char oldRepository[48]) noexcept {
  std::vector<CLSUB> subs;
  if (ReturnCode rc = live_subscriptions(wa, ctx, rrmSUB_LOCAL, &subs); rc != 0) return rc;
  RemakeScope scope{ctx, cluster, oldRepository, 0};
  for (CLSUB &sub : subs)
    if (const int32_t rc = rrmRemakeSub(wa, &sub, &scope); rc > 0) return static_cast<ReturnCode>(rc);
  if (scope.NoRepository) log_message(wa, rrmRC_NO_REPOSITORY, 0, 0, cluster, 48);
  scope.NoRepository = 0;
  struct Pass {
    RemakeScope *scope;
    int32_t rc;
  } pass{&scope, 0};
  const ReturnCode enumerated = rfxEnumCLQ(
      wa, ctx->Cache, 0,
      [](ChannelWorkArea *w, void *body, void *data) -> int32_t {
        auto *p = static_cast<Pass *>(data);
        const int32_t rc = rrmRemakeQPub(w, body, p->scope);
        if (rc > 0) p->rc = rc;
        return rc == 0 ? 0 : -1;
      },
      &pass, 0);
  if (enumerated != 0) return enumerated;
  if (pass.rc != 0) return static_cast<ReturnCode>(pass.rc);
  if (scope.NoRepository) log_message(wa, rrmRC_NO_REPOSITORY, 0, 0, cluster, 48);
  return 0;
}

extern "C" int32_t rrmRemakeSubNewClus(ChannelWorkArea *wa, void *body, void *data) noexcept {
  auto *s = static_cast<NewClusterScope *>(data);
  auto *sub = static_cast<CLSUB *>(body);
  RepositoryContext *ctx = s->Context;
  if (everything(*sub)) return 0;
  const uint32_t kind = sub->SubFlags & kKinds;
  if ((kind & s->lastKind) != 0 && same(sub->SubName, s->lastName)) return 0;
  std::vector<CLSUB> matches;
  if (ReturnCode rc = matching(wa, ctx, kind, sub->SubName, &matches); rc != 0) return static_cast<int32_t>(rc);
  for (const CLSUB &m : matches)
    if (same(m.ClusterName, s->Cluster)) return 0;
  CLSUB fresh;
  fresh_subscription(ctx, &fresh, kind, sub->SubName, s->Cluster, now());
  if (ReturnCode rc = rfxAddCLSUB(wa, ctx->Cache, 0, &fresh, nullptr); rc != 0) return static_cast<int32_t>(rc);
  RepositoryPair pair{};
  const ReturnCode rc = rrmPutSubTo2ReposMgrs(wa, ctx, request_code(sub->SubFlags), &fresh, &pair, nullptr);
  if (rc == rrmRC_NO_REPOSITORY) {
    s->NoRepository = 1;
    rrmForgetInformation(wa, rc);
    return -1;
  }
  if (rc != 0) return static_cast<int32_t>(rc);
  s->lastKind = kind;
  std::memcpy(s->lastName, sub->SubName, 48);
  return 0;
}

extern "C" ReturnCode rrmRemakeAllSubsNewClus(ChannelWorkArea *wa, RepositoryContext *ctx,
                                              const char cluster[48]) noexcept {
  NewClusterScope scope{ctx, cluster, 0, {}, 0};
  for (uint32_t kind : {static_cast<uint32_t>(rrmSUB_CLUSQ), kByIdentifier, static_cast<uint32_t>(rrmSUB_CLUSQMGRNAME)}) {
    std::vector<CLSUB> subs;
    if (ReturnCode rc = live_subscriptions(wa, ctx, rrmSUB_LOCAL | kind, &subs); rc != 0) return rc;
    scope.lastKind = 0;
    for (CLSUB &sub : subs) {
      const int32_t rc = rrmRemakeSubNewClus(wa, &sub, &scope);
      if (rc > 0) return static_cast<ReturnCode>(rc);
      if (scope.NoRepository) {
        log_message(wa, rrmRC_NO_REPOSITORY, 0, 0, cluster, 48);
        return 0;
      }
    }
  }
  return 0;
}
