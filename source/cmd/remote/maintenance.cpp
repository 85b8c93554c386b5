/*
 * The repository's periodic maintenance and the rebuild of the cache at a
 * restart in place.
 *
 * Every cluster record and subscription expires. A pass republishes this
 * queue manager's own queues and cluster-receivers once their last
 * publication is the republish age old, renews its own subscriptions that
 * are still needed, and drops what other queue managers stopped publishing a
 * grace period after it expired. The order is fixed: subscriptions, queues,
 * queue managers; a failure recorded in the work area stops the pass before
 * the next enumeration and before its commit (the caller backs it out).
 */
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cache/cache_internal.h"
#include "cache/cache_records.h"
#include "cluster_queue_changes.h"
#include "control/channel_services.h"
#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
#include "maintenance.h"
#include "private_storage.h"
#include "publishing_to_repositories.h"
#include "queue_manager_changes.h"
#include "queue_manager_internal.h"
#include "repository_requests.h"

namespace {

constexpr uint32_t kSubKindMask = 0x1c;
constexpr uint32_t kSubQMgrUuid = 0x8;
constexpr int32_t kQMgrAliasType = 4;
constexpr ReturnCode kCommitFailed = 0x20009437u; /* AKJ9437 */
constexpr uint32_t kErrorLog = 0;

bool gone(uint32_t state) { return (state & rfxSTATE_GONE) != 0; }
bool deleted(uint32_t state) { return (state & rfxSTATE_DELETED) != 0; }

ClusterRecord *first_record(rfxCLUSTER_Q *q) { return rfi::first_record(&q->Wqr, q->Wqr.ClusterRecOffset); }
ClusterRecord *first_record(rfxCLUSTER_Q_MGR *m) { return rfi::first_record(&m->Wdr, m->Wdr.ClusterRecOffset); }

// The clusters of the object's records that are neither Changed nor Removed, copied first: a
// republication replaces the record it was found in.
template <typename Object>
int32_t held_clusters(Object *object, char (*names)[48], int32_t room) {
  int32_t n = 0;
  for (ClusterRecord *r = first_record(object); r != nullptr && n < room; r = rfi::next_record(r))
    if (!gone(r->State)) std::memcpy(names[n++], r->ClusterName, 48);
  return n;
}

ClusterRecord *held_in(rfxCLUSTER_Q *q, const char cluster[48]) { return rrmClqInClus(q, cluster); }
ClusterRecord *held_in(rfxCLUSTER_Q_MGR *m, const char cluster[48]) { return rrmClqMgrInClus(m, cluster); }

// Records the failure with up to three 48-character names, unless an earlier one is recorded.
void note(ChannelWorkArea *wa, ReturnCode rc, const char *a, const char *b, const char *c) {
  if (wa->Error.Code != 0) return;
  (void)rrxError(&wa->Error, rc, 0, 0, a ? 48 : 0, a, b ? 48 : 0, b, c ? 48 : 0, c);
}

struct Pass {
  RepositoryContext *ctx;
  uint32_t now;
};

// The record an own object is published again with: numbered on from the object, a publication
// lifetime from now.
ClusterRecord republished(const ClusterRecord *held, uint32_t *objectSequence, const Pass *p) {
  ClusterRecord record = *held;
  record.Next = 0;
  *objectSequence += 1;
  record.Sequence = *objectSequence;
  record.UpdateTime = p->now;
  record.ExpiryTime = p->now + static_cast<uint32_t>(p->ctx->PublicationLifetime);
  return record;
}

// The channel command (1027, 1006) naming the object's channel, under the pass's unit of work.
ReturnCode channel_command(ChannelWorkArea *wa, rfxCLUSTER_Q_MGR *object, int32_t command) {
  ChannelDefinitionRecord d;
  std::memset(&d, 0, sizeof d);
  std::memcpy(d.ChannelName, object->ChannelDef, sizeof d.ChannelName);
  char queue[48];
  std::memset(queue, ' ', sizeof queue);
  std::memcpy(queue, rrmCOMMAND_QUEUE, sizeof rrmCOMMAND_QUEUE - 1);
  return rriWriteChannelCommand(&d, queue, command, wa);
}

// ---- subscriptions ----

struct Needed {
  const CLSUB *sub;
  bool found;
};

int32_t repository_with_uuid(ChannelWorkArea *, void *body, void *user) {
  auto *n = static_cast<Needed *>(user);
  auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
  if ((m->State == rfxSTATE_LIVE || deleted(m->State)) && (m->Wdr.QMgrFlags & rfxQMF_REPOS) != 0 &&
      std::memcmp(m->Wdr.QMgrIdentifier, n->sub->SubName, 48) == 0)
    n->found = true;
  return n->found ? -1 : 0;
}

int32_t hosted_here(ChannelWorkArea *, void *body, void *user) {
  auto *n = static_cast<Needed *>(user);
  auto *q = static_cast<rfxCLUSTER_Q *>(body);
  if ((q->State == rfxSTATE_LIVE || deleted(q->State)) && (q->Wqr.QFlags & rfxQF_LOCAL) != 0 &&
      std::memcmp(q->Wqr.QName, n->sub->SubName, 48) == 0)
    n->found = true;
  return n->found ? -1 : 0;
}

// The identifiers a queue-manager subscription names: itself (by identifier), or those of the
// queue managers of that name.
struct Hosts {
  const CLSUB *sub;
  std::vector<std::string> identifiers;
  bool found;
};

int32_t identifiers_of(ChannelWorkArea *, void *body, void *user) {
  auto *h = static_cast<Hosts *>(user);
  auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
  if (std::memcmp(m->Wdr.QMgrName, h->sub->SubName, 48) == 0) h->identifiers.emplace_back(m->Wdr.QMgrIdentifier, 48);
  return 0;
}

int32_t live_queue_hosted(ChannelWorkArea *, void *body, void *user) {
  auto *h = static_cast<Hosts *>(user);
  auto *q = static_cast<rfxCLUSTER_Q *>(body);
  if (q->State != rfxSTATE_LIVE) return 0;
  for (const std::string &id : h->identifiers)
    if (std::memcmp(q->Wqr.QMgrIdentifier, id.data(), 48) == 0) h->found = true;
  return h->found ? -1 : 0;
}

// A full repository holds what it subscribed to for each of its clusters: a queue manager of the
// subscribed identifier or name, or a queue of that name (a queue-manager alias does not count),
// with a record of the cluster that is neither Changed nor Removed.
struct InCluster {
  const CLSUB *sub;
  const char *cluster;
  bool found;
};

int32_t qmgr_in_cluster(ChannelWorkArea *, void *body, void *user) {
  auto *n = static_cast<InCluster *>(user);
  auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
  const char *key = (n->sub->SubFlags & kSubKindMask) == kSubQMgrUuid ? m->Wdr.QMgrIdentifier : m->Wdr.QMgrName;
  if (std::memcmp(key, n->sub->SubName, 48) == 0 && rrmClqMgrInClus(m, n->cluster) != nullptr) n->found = true;
  return n->found ? -1 : 0;
}

int32_t queue_in_cluster(ChannelWorkArea *, void *body, void *user) {
  auto *n = static_cast<InCluster *>(user);
  auto *q = static_cast<rfxCLUSTER_Q *>(body);
  if (q->Wqr.QType != kQMgrAliasType && std::memcmp(q->Wqr.QName, n->sub->SubName, 48) == 0 &&
      rrmClqInClus(q, n->cluster) != nullptr)
    n->found = true;
  return n->found ? -1 : 0;
}

bool held_by_full_repository(ChannelWorkArea *wa, RepositoryContext *ctx, const CLSUB *s) {
  const uint32_t kind = s->SubFlags & kSubKindMask;
  const int32_t clusters = std::clamp(ctx->Record.FullRepositoryCount, 0, 256);
  for (int32_t i = 0; i < clusters; ++i) {
    InCluster n{s, ctx->Record.FullRepositoryClusters[i], false};
    if (kind == kSubQMgrUuid || kind == rrmSUB_CLUSQMGRNAME)
      (void)rfxEnumCLQMGR(wa, ctx->Cache, 0, qmgr_in_cluster, &n, 0);
    else if (kind == rrmSUB_CLUSQ)
      (void)rfxEnumCLQ(wa, ctx->Cache, 0, queue_in_cluster, &n, 0);
    if (n.found) return true;
  }
  return false;
}

bool needed(ChannelWorkArea *wa, RepositoryContext *ctx, const CLSUB *s) {
  if ((s->SubFlags & rrmSUB_REFRESH) != 0 || (s->SubName[0] == '*' && s->SubName[1] == ' ')) return true;
  Needed n{s, false};
  const uint32_t kind = s->SubFlags & kSubKindMask;
  if (kind == kSubQMgrUuid) (void)rfxEnumCLQMGR(wa, ctx->Cache, 0, repository_with_uuid, &n, 0);
  if (kind == rrmSUB_CLUSQ) (void)rfxEnumCLQ(wa, ctx->Cache, 0, hosted_here, &n, 0);
  if (n.found || held_by_full_repository(wa, ctx, s)) return true;
  if (kind != kSubQMgrUuid && kind != rrmSUB_CLUSQMGRNAME) return false;
  // A queue manager is still wanted while it hosts a live cluster queue.
  Hosts h{s, {}, false};
  if (kind == kSubQMgrUuid)
    h.identifiers.emplace_back(s->SubName, 48);
  else
    (void)rfxEnumCLQMGR(wa, ctx->Cache, 0, identifiers_of, &h, 0);
  if (!h.identifiers.empty()) (void)rfxEnumCLQ(wa, ctx->Cache, 0, live_queue_hosted, &h, 0);
  return h.found;
}

// What a renewed subscription to a queue or a queue manager name was renewed for is no longer
// waiting for it: the cluster queues of the name (queue-manager aliases for a queue manager name,
// the others for a queue) and the queue managers of the name lose their Refresh flag.
struct Refreshed {
  const CLSUB *sub;
  CacheHandle *cache;
  ReturnCode rc;
};

int32_t queue_refreshed(ChannelWorkArea *wa, void *body, void *user) {
  auto *r = static_cast<Refreshed *>(user);
  auto *q = static_cast<rfxCLUSTER_Q *>(body);
  const bool alias = q->Wqr.QType == kQMgrAliasType;
  const bool byName = (r->sub->SubFlags & kSubKindMask) == rrmSUB_CLUSQMGRNAME;
  if (alias != byName || (q->Wqr.QFlags & rfxQF_REFRESH) == 0 || !(q->State == rfxSTATE_LIVE || deleted(q->State)) ||
      std::memcmp(q->Wqr.QName, r->sub->SubName, 48) != 0)
    return 0;
  q->Wqr.QFlags &= ~rfxQF_REFRESH;
  r->rc = rfxAddCLQ(wa, r->cache, 0, q, nullptr, nullptr);
  return static_cast<int32_t>(r->rc);
}

int32_t qmgr_refreshed(ChannelWorkArea *wa, void *body, void *user) {
  auto *r = static_cast<Refreshed *>(user);
  auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
  if ((m->Wdr.QMgrFlags & rrmQMF_REFRESH) == 0 || !(m->State == rfxSTATE_LIVE || deleted(m->State)) ||
      std::memcmp(m->Wdr.QMgrName, r->sub->SubName, 48) != 0)
    return 0;
  m->Wdr.QMgrFlags &= ~rrmQMF_REFRESH;
  r->rc = rfxAddCLQMGR(wa, r->cache, 0, m, nullptr, nullptr);
  return static_cast<int32_t>(r->rc);
}

ReturnCode refreshed(ChannelWorkArea *wa, RepositoryContext *ctx, const CLSUB *s) {
  const uint32_t kind = s->SubFlags & kSubKindMask;
  if ((kind != rrmSUB_CLUSQ && kind != rrmSUB_CLUSQMGRNAME) || (s->SubName[0] == '*' && s->SubName[1] == ' '))
    return 0;
  Refreshed r{s, ctx->Cache, 0};
  (void)rfxEnumCLQ(wa, ctx->Cache, 0, queue_refreshed, &r, 0);
  if (r.rc == 0 && kind == rrmSUB_CLUSQMGRNAME) (void)rfxEnumCLQMGR(wa, ctx->Cache, 0, qmgr_refreshed, &r, 0);
  return r.rc;
}

// Renews every subscription of this queue manager of the same kind and name: a new number and
// expiry, the request sent to the repository that holds it, the record rewritten.
// This queue manager's subscriptions of the kind and name (state Live or Deleted; one per cluster
// and repository), listed before any of them is rewritten or made again.
ReturnCode same_kind_and_name(ChannelWorkArea *wa, RepositoryContext *ctx, const CLSUB *like,
                              std::vector<CLSUB *> *out) {
  out->clear();
  const uint32_t kind = like->SubFlags & kSubKindMask;
  int32_t count = 0;
  CLSUB **found = nullptr;
  const ReturnCode rc = rfxMatchQuery(wa, ctx->Cache, rfxSTATE_LIVE | rfxSTATE_DELETED, rrmSUB_LOCAL | kind,
                                      like->SubName, &count, &found);
  for (int32_t i = 0; rc == 0 && i < count; ++i)
    if ((found[i]->SubFlags & kSubKindMask) == kind) out->push_back(found[i]);
  if (found != nullptr) (void)xcsFreeMem(rfi::kComponent, found);
  return rc;
}

struct Renewal {
  Pass *pass;
  ChannelWorkArea *wa;
  const CLSUB *like;
  ReturnCode rc;
};

int32_t renew_one(ChannelWorkArea *wa, CLSUB *s, Renewal *r) {
  RepositoryContext *ctx = r->pass->ctx;
  const uint32_t now = r->pass->now;
  CLSUB copy = *s;
  copy.UpdateTime = now;
  copy.ExpiryTime = now + static_cast<uint32_t>(ctx->SubscriptionLifetime);
  copy.Sequence += 1;
  const int32_t code = (copy.SubFlags & kSubKindMask) == rrmSUB_CLUSQ ? 1002 : 1003;
  rrmCOMMON common;
  std::memset(&common, ' ', sizeof common);
  std::memcpy(common.OriginQMgrId, ctx->QMgrId, 48);
  std::memcpy(common.SenderQMgrId, ctx->QMgrId, 48);
  // The request goes to the repository that holds the subscription.
  std::memcpy(common.DestQMgrId, copy.QMgrIdentifier, 48);
  std::memcpy(common.ClusterName, copy.ClusterName, 48);
  ReturnCode rc = rrmMakePCF(wa, ctx, code, &common, &copy, nullptr, copy.ClusterName, copy.ExpiryTime);
  int32_t reached = 1;
  if (rc == 0) rc = rrmPutToKnownUuidReached(wa, ctx, copy.QMgrIdentifier, &reached);
  bool remade = false;
  // Only a placing with another queue manager is made again elsewhere: the record this queue
  // manager keeps for itself (its own identifier, or none) names no repository.
  const bool placed =
      rriBlank(copy.QMgrIdentifier, 48) == 0 && std::memcmp(copy.QMgrIdentifier, ctx->QMgrId, 48) != 0;
  if (reached == 0 && !placed) {
    if (wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
    rrxInitErrorRecord(&wa->Error);
  } else if (reached == 0) {
    // The repository that holds it was not reached: it has left the cluster (logged already), or
    // the put failed. The subscription is made again with other repositories of its cluster, which
    // replaces this record; the failed send itself is no failure of the pass.
    if (wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
    rrxInitErrorRecord(&wa->Error);
    // The scope's names are copies: the remake removes the record they would point into.
    char cluster[48], repository[48];
    std::memcpy(cluster, s->ClusterName, 48);
    std::memcpy(repository, s->QMgrIdentifier, 48);
    rrmRemakeSubScope again{ctx, cluster, repository, 0};
    const int32_t remake = rrmRemakeSub(wa, s, &again);
    rc = remake > 0 ? static_cast<ReturnCode>(remake) : 0;
    if (rc == 0 && again.NoRepository != 0) {
      // No other repository took it: logged, and the pass goes on as for a new subscription.
      rrm::log_message(wa, rrmRC_NO_REPOSITORY, 0, 0, cluster, 48);
    }
    remade = true;
  }
  if (rc == 0 && !remade) {
    copy.SubFlags &= ~rrmSUB_REFRESH;
    rc = rfxAddCLSUB(wa, ctx->Cache, 0, &copy, nullptr);
  }
  if (rc == 0) rc = refreshed(wa, ctx, &copy);
  if (rc != 0) {
    note(wa, rc, copy.ClusterName, copy.SubName, wa->QMgrName);
    r->rc = rc;
    return static_cast<int32_t>(rc);
  }
  return 0;
}

int32_t maintain_sub(ChannelWorkArea *wa, void *body, void *scope) {
  auto *p = static_cast<Pass *>(scope);
  RepositoryContext *ctx = p->ctx;
  auto *s = static_cast<CLSUB *>(body);
  const uint32_t renewal = p->now + static_cast<uint32_t>(ctx->SubscriptionLifetime) -
                           static_cast<uint32_t>(ctx->RepublishAge);
  const bool examined = (s->SubFlags & rrmSUB_LOCAL) != 0 && s->ExpiryTime <= renewal;
  if (examined && needed(wa, ctx, s)) {
    // Only the first of a kind and name renews them all: the others then are no longer due.
    CLSUB like = *s;
    Renewal r{p, wa, &like, 0};
    std::vector<CLSUB *> all;
    if (ReturnCode rc = same_kind_and_name(wa, ctx, &like, &all); rc != 0) {
      note(wa, rc, like.ClusterName, like.SubName, wa->QMgrName);
      return static_cast<int32_t>(rc);
    }
    for (CLSUB *each : all)
      if (renew_one(wa, each, &r) != 0) break;
    return static_cast<int32_t>(r.rc);
  }
  if (s->ExpiryTime <= p->now) {
    if (ReturnCode rc = rfxDeleteCLSUB(wa, ctx->Cache, rfxDEL_REMOVE, s); rc != 0) {
      note(wa, rc, s->ClusterName, s->SubName, wa->QMgrName);
      return static_cast<int32_t>(rc);
    }
  }
  return 0;
}

// ---- queues ----

int32_t maintain_queue(ChannelWorkArea *wa, void *body, void *scope) {
  auto *p = static_cast<Pass *>(scope);
  RepositoryContext *ctx = p->ctx;
  auto *q = static_cast<rfxCLUSTER_Q *>(body);
  const uint32_t republish =
      p->now + static_cast<uint32_t>(ctx->PublicationLifetime) - static_cast<uint32_t>(ctx->RepublishAge);
  char clusters[64][48];
  const int32_t n = held_clusters(q, clusters, 64);
  ReturnCode last = 0;
  for (int32_t i = 0; i < n; ++i) {
    ClusterRecord *r = held_in(q, clusters[i]);
    if (r == nullptr) continue;
    ReturnCode rc = 0;
    const bool local = (q->Wqr.QFlags & rfxQF_LOCAL) != 0;
    if (local && !deleted(r->State) && r->ExpiryTime <= republish) {
      ClusterRecord record = republished(r, &q->Sequence, p);
      ctx->CurrentRequest = 1000;
      rfxCLUSTER_Q *stored = nullptr;
      rc = rrmUpdateClq(wa, ctx, 1, q, &record, &stored);
      if (stored != nullptr) q = stored;
    } else if (!local && uint64_t{r->ExpiryTime} + static_cast<uint32_t>(ctx->GracePeriod) <= p->now) {
      rc = rfxDeleteCLQ(wa, ctx->Cache, rfxDEL_REMOVE, q, r, nullptr);
    }
    if (rrxCLASS(rc) != 0) {
      note(wa, rc, clusters[i], q->Wqr.QName, q->QMgrName);
      last = rc;
    }
  }
  return static_cast<int32_t>(last);
}

// ---- queue managers ----

int32_t maintain_qmgr(ChannelWorkArea *wa, void *body, void *scope) {
  auto *p = static_cast<Pass *>(scope);
  RepositoryContext *ctx = p->ctx;
  auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
  // A channel still to be deleted is only handed on to the request that deletes it.
  if ((m->Wdr.QMgrFlags & rfxQMF_TBD) != 0 && m->State == rfxSTATE_LIVE)
    return static_cast<int32_t>(channel_command(wa, m, rrxCMD_REPOS_CHANNEL_CHANGED));
  const uint32_t republish =
      p->now + static_cast<uint32_t>(ctx->PublicationLifetime) - static_cast<uint32_t>(ctx->RepublishAge);
  char clusters[64][48];
  const int32_t n = held_clusters(m, clusters, 64);
  for (int32_t i = 0; i < n; ++i) {
    ClusterRecord *r = held_in(m, clusters[i]);
    if (r == nullptr) continue;
    const uint32_t f = m->Wdr.QMgrFlags;
    if ((f & rfxQMF_LOCAL) != 0 && (f & rfxQMF_CLUSRCVR_DEF) != 0 && !deleted(r->State) &&
        r->ExpiryTime <= republish) {
      ClusterRecord record = republished(r, &m->Sequence, p);
      ctx->CurrentRequest = 1001;
      rfxCLUSTER_Q_MGR *stored = nullptr;
      int32_t count = 0;
      const ReturnCode rc =
          rrmUpdateClqMgr(wa, ctx, rrmOP_STORE, 0, r->Flags, f, m, m, &record, &stored, &count, f);
      if (rrxCLASS(rc) != 0) return static_cast<int32_t>(rc);
      if (stored != nullptr) m = stored;
      continue;
    }
    const bool expired = uint64_t{r->ExpiryTime} + static_cast<uint32_t>(ctx->GracePeriod) <= p->now;
    const bool automatic = (r->Flags & rfxQMF_CLUSSDR_AUTO) != 0;
    const bool ownDeleted = (r->Flags & rfxQMF_LOCAL) != 0 && deleted(r->State);
    if (!expired || !(automatic || ownDeleted)) continue;
    ReturnCode rc = 0;
    if ((f & rfxQMF_CLUSSDR_DEF) != 0 && (f & rfxQMF_CLUSSDR_AUTO) != 0) {
      // Known by hand too: the object stays, only what was learnt automatically goes.
      r->Flags &= ~rfxQMF_CLUSSDR_AUTO;
      rc = rrmUpdateBaseFlags(m, m);
      rfxCLUSTER_Q_MGR *stored = nullptr;
      if (rc == 0) rc = rfxAddCLQMGR(wa, ctx->Cache, 0, m, nullptr, &stored);
      if (rc == 0 && stored != nullptr) m = stored;
    } else {
      rc = rfxDeleteCLQMGR(wa, ctx->Cache, rfxDEL_REMOVE, m, r, nullptr);
    }
    if (rrxCLASS(rc) != 0) return static_cast<int32_t>(rc);
    // The messages waiting for the channel are given another destination.
    if (ReturnCode sent = channel_command(wa, m, rrxCMD_REPOS_CHANNEL_ENDED); sent != 0) {
      note(wa, sent, clusters[i], m->Wdr.QMgrName, wa->QMgrName);
      return static_cast<int32_t>(sent);
    }
  }
  return 0;
}

// ---- the rebuild at a restart ----

int32_t mark_removed(ChannelWorkArea *, void *body, void *user) {
  const int kind = *static_cast<int *>(user);
  auto mark_records = [](void *wr, uint32_t link) {
    for (ClusterRecord *r = rfi::first_record(wr, link); r != nullptr; r = rfi::next_record(r))
      if (!gone(rfi::load(r->State))) rfi::store(r->State, rfxSTATE_REMOVED);
  };
  if (kind == 0) {
    auto *q = static_cast<rfxCLUSTER_Q *>(body);
    mark_records(&q->Wqr, q->Wqr.ClusterRecOffset);
    std::memset(rfi::object(q)->Identity, 0, sizeof rfi::object(q)->Identity);
    rfi::store(q->State, rfxSTATE_REMOVED);
  } else if (kind == 1) {
    auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
    mark_records(&m->Wdr, m->Wdr.ClusterRecOffset);
    std::memset(rfi::object(m)->Identity, 0, sizeof rfi::object(m)->Identity);
    rfi::store(m->State, rfxSTATE_REMOVED);
  } else {
    auto *s = static_cast<CLSUB *>(body);
    std::memset(rfi::object(s)->Identity, 0, sizeof rfi::object(s)->Identity);
    rfi::store(s->State, rfxSTATE_REMOVED);
  }
  return 0;
}

}  // namespace

extern "C" ReturnCode rrmMaintainCLSUB(ChannelWorkArea *wa, CLSUB *subscription, void *scope) noexcept {
  return static_cast<ReturnCode>(maintain_sub(wa, subscription, scope));
}
extern "C" ReturnCode rrmMaintainCLQ(ChannelWorkArea *wa, rfxCLUSTER_Q *queue, void *scope) noexcept {
  return static_cast<ReturnCode>(maintain_queue(wa, queue, scope));
}
extern "C" ReturnCode rrmMaintainCLQMGR(ChannelWorkArea *wa, rfxCLUSTER_Q_MGR *qmgr, void *scope) noexcept {
  return static_cast<ReturnCode>(maintain_qmgr(wa, qmgr, scope));
}

extern "C" ReturnCode rrmSynchronizeCLSUB(ChannelWorkArea *wa, RepositoryContext *ctx, CLSUB *subscription) noexcept {
  std::vector<CLSUB *> all;
  ReturnCode rc = same_kind_and_name(wa, ctx, subscription, &all);
  if (rc != 0 || all.empty()) return rc;
  if (subscription->ExpiryTime >= all.front()->ExpiryTime) {
    subscription->ExpiryTime = all.front()->ExpiryTime;
    return 0;
  }
  // The earlier expiry wins, so that every subscription of the kind and name comes due together.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  for (CLSUB *each : all) {
    each->UpdateTime = now;
    each->ExpiryTime = subscription->ExpiryTime;
    if ((rc = rfxAddCLSUB(wa, ctx->Cache, 0, each, nullptr)) != 0) break;
  }
  return rc;
}

extern "C" ReturnCode rrmMaintenance(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  return rrmMaintenanceAt(wa, ctx, static_cast<uint32_t>(std::time(nullptr)));
}

extern "C" ReturnCode rrmMaintenanceAt(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t now) noexcept {
  if (ctx->Cache == nullptr) return 0;
  Pass pass{ctx, now};
  const rfxEnumCallback steps[] = {maintain_sub, maintain_queue, maintain_qmgr};
  ReturnCode rc = 0;
  for (int step = 0; step < 3; ++step) {
    wa->Error.Code = 0;
    if (step == 0) rc = rfxEnumCLSUB(wa, ctx->Cache, 0, steps[step], &pass, 0);
    if (step == 1) rc = rfxEnumCLQ(wa, ctx->Cache, 0, steps[step], &pass, 0);
    if (step == 2) rc = rfxEnumCLQMGR(wa, ctx->Cache, 0, steps[step], &pass, 0);
    // A callback that stopped its walk without recording why does not stop the pass.
    if (wa->Error.Code != 0) return rc != 0 ? rc : wa->Error.Code;
  }
  if (ReturnCode collected = rfxCheckRegister(wa, ctx->Cache); collected != 0) return collected;
  int32_t cc = 0, reason = 0;
  KJCMIT(wa->Hconn, &cc, &reason);
  if (reason != 0) {
    (void)rrxError(&wa->Error, kCommitFailed, reason, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return kCommitFailed;
  }
  return 0;
}

extern "C" ReturnCode rrmRecreateCache(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  CacheHandle *h = ctx->Cache;
  if (h == nullptr) return 0;
  ReturnCode rc = 0;
  if (h->RepositoryQueue == -1) rc = rfxOwnCache(wa, h);
  // Everything the cache holds is given up; the repository queue says what stays.
  for (int kind = 0; rc == 0 && kind < 3; ++kind) {
    if (kind == 0) rc = rfxEnumCLQ(wa, h, 0, mark_removed, &kind, rfxEO_NO_QUERY);
    if (kind == 1) rc = rfxEnumCLQMGR(wa, h, 0, mark_removed, &kind, rfxEO_NO_QUERY);
    if (kind == 2) rc = rfxEnumCLSUB(wa, h, 0, mark_removed, &kind, rfxEO_NO_QUERY);
  }
  // The collection frees what no other process has registered; the rest goes once they let go.
  if (rc == 0) rc = rfxCheckRegister(wa, h);
  if (rc == 0) rc = rfiRestoreCache(wa, h, nullptr);
  return rc;
}
