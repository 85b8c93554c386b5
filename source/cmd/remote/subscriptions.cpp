/*
 * Subscriptions: the CLSUB records of the cluster cache as the repository
 * manager makes, answers, forwards to and removes them.
 *
 * A subscription of this queue manager is recorded once per full repository
 * it reached, the second repository's record carrying the identifier after
 * the first's; a repository records each subscriber's subscription once.
 * Identifiers come from the context's stamp, whose first word the start takes
 * from the clock, so they stay distinct across restarts.
 *
 * Every change goes through the cache's adds and deletes in the repository
 * manager's one thread, inside the unit of work of the request in hand, so a
 * failure part way (a put refused, a record not hardened) is undone by the
 * back-out of that unit: nothing here repairs half-made subscriptions itself.
 */
#include "subscriptions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "private_storage.h"
#include "publication_format.h"
#include "queue_manager_internal.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr uint32_t kErrorLog = 0;
constexpr int32_t kMissingSegment = 19;
constexpr int32_t kName = 48;
constexpr int32_t kQMgrAlias = 4;
constexpr int32_t kSubIdHigh = 5002, kSubIdLow = 5003, kDestination = 5502;
constexpr uint32_t kAnnounced = rrmQMF_ANNOUNCED;

bool same(const char *a, const char *b, size_t n = kName) { return std::memcmp(a, b, n) == 0; }
bool star(const char name[48]) { return name[0] == '*' && rriBlank(name + 1, kName - 1) != 0; }
bool live(uint32_t state) { return state == rfxSTATE_LIVE; }

// The identifier that follows: the second word counts up, and at its end the first word does.
void successor(uint32_t id[2]) {
  if (id[1] == 0xFFFFFFFFu) {
    id[1] = 0;
    ++id[0];
  } else {
    ++id[1];
  }
}

// Hands out the context's current identifier and moves the stamp on.
void take_identifier(RepositoryContext *ctx, uint32_t id[2]) {
  id[0] = ctx->StampHigh;
  id[1] = ctx->StampLow;
  uint32_t next[2] = {id[0], id[1]};
  successor(next);
  ctx->StampHigh = next[0];
  ctx->StampLow = next[1];
}

// A publication without the parameter a subscriber's copy needs is damaged past mending here: the
// report carries the buffer, and the caller returns the parameter's identifier.
void missing_segment(RepositoryContext *ctx, FunctionId fid, int32_t id) {
  DumpTripletList *dumps = nullptr;
  xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Missing PCF segment", ctx->PubBuffer,
                  static_cast<uint16_t>(std::clamp(ctx->PubLength, 0, 4096)));
  xcsFFST(kComponent, xtrFID_INDEX(fid), 1, kMissingSegment, xcsInserts(static_cast<uint32_t>(id)), dumps, 0, 0);
}

// Writes the subscription identifier (and, when given, the destination) into the built message.
ReturnCode stamp(RepositoryContext *ctx, FunctionId fid, const uint32_t id[2], const char *destination) {
  const int32_t length = ctx->PubLength;
  ReturnCode rc = rrmSETPCFIN(ctx->PubBuffer, length, kSubIdHigh, static_cast<int32_t>(id[0]));
  if (rc == 0) rc = rrmSETPCFIN(ctx->PubBuffer, length, kSubIdLow, static_cast<int32_t>(id[1]));
  if (rc == 0 && destination != nullptr) rc = rrmSETPCFST(ctx->PubBuffer, length, kDestination, destination, kName);
  if (rc != 0) missing_segment(ctx, fid, static_cast<int32_t>(rc));
  return rc;
}

// Both the subscription and the message outlive the next second (an expiry of 0 never ends).
bool outlives_next_second(uint32_t subscription, int64_t message) {
  const int64_t soon = static_cast<int64_t>(rrm::now()) + 1;
  return soon < static_cast<int64_t>(subscription) && (message == 0 || soon < message);
}

// The template of the name with the kind and the cluster.
CLSUB new_sub(const RepositoryContext *ctx, const char name[48], uint32_t kind, const char cluster[48]) {
  CLSUB s;
  rrmInitSub(ctx, name, &s);
  s.SubFlags |= kind;
  std::memcpy(s.ClusterName, cluster, kName);
  return s;
}

// Builds the subscription's request with the destination's identifier, if any.
ReturnCode build_request(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, CLSUB *sub,
                         const char *destination) {
  rrmCOMMON common{};
  if (destination != nullptr) std::memcpy(common.DestQMgrId, destination, kName);
  return rrmMakePCF(wa, ctx, code, &common, sub, nullptr, sub->ClusterName, sub->ExpiryTime);
}

// The scope of a walk over the cluster's objects.
rrmSubScope scope_of(RepositoryContext *ctx, const char *cluster, const char *identifier = nullptr) {
  rrmSubScope scope{};
  scope.Context = ctx;
  scope.Cluster = cluster;
  scope.Identifier = identifier;
  return scope;
}

// Owns an array the cache's queries allocate in this component's storage.
template <typename T>
struct Owned {
  T **items = nullptr;
  int32_t count = 0;
  Owned() = default;
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  ~Owned() {
    if (items != nullptr) (void)xcsFreeMem(kComponent, items);
  }
};

// The subscriptions of a name in the states carrying all of the flags.
struct SubArray : Owned<CLSUB> {
  ReturnCode Match(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t states, uint32_t flags, const char name[48]) {
    const ReturnCode rc = rfxMatchQuery(wa, ctx->Cache, states, flags, name, &count, &items);
    return rc == rrcE_NOT_FOUND ? 0 : rc;
  }
};

// The cluster queues of a name in the states, hosted by the identifier unless it is null.
struct QueueArray : Owned<rfxCLUSTER_Q> {
  ReturnCode Match(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48], const char *identifier,
                   uint32_t states) {
    return rrmMatchCLQs(wa, ctx, name, identifier, states, &count, &items);
  }
};

// The queue managers of a name or identifier carrying any of the flags (0: all), in an array it owns.
struct QMgrQuery {
  std::vector<rfxCLUSTER_Q_MGR *> items;
  ReturnCode Match(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t states, uint32_t flags, int32_t keyType,
                   const char *key) {
    int32_t room = 32;
    for (;;) {
      try {
        items.assign(static_cast<size_t>(room), nullptr);
      } catch (...) {
        return rrmRC_NO_STORAGE;
      }
      int32_t found = room;
      const ReturnCode rc = rfxQueryCLQMGR(wa, ctx->Cache, states, flags, keyType, key, &found, items.data(), 0,
                                           nullptr);
      if (rc != 0 && rc != rfxRC_NO_USABLE_DESTINATION && rc != rrcE_NOT_FOUND) return rc;
      if (found <= room) {
        items.resize(static_cast<size_t>(found));
        return 0;
      }
      room = found;
    }
  }
};

// A local subscription of the name, of any of the kinds (0: any), in state Live.
bool has_local(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48], uint32_t kind, ReturnCode *rc) {
  SubArray subs;
  *rc = subs.Match(wa, ctx, rfxSTATE_LIVE, rrmSUB_LOCAL, name);
  for (int32_t i = 0; *rc == 0 && i < subs.count; ++i)
    if (kind == 0 || (subs.items[i]->SubFlags & kind) != 0) return true;
  return false;
}

// Upper-cased copy of an identifier, for the comparisons that ignore case.
std::string upper(const char id[48]) {
  std::string s(id, kName);
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string temporary_identifier(const rfxCLUSTER_Q_MGR *q) {
  char id[48], name[48];
  rrmTempIdentity(reinterpret_cast<const ChannelDefinitionRecord *>(q->ChannelDef)->ConnectionName, id, name);
  return std::string(id, kName);
}

// Sends one object of the cache to the subscriber, built for the cluster record, with the subscription's
// identifier and expiry; 0 also when it was not due (sent stays as it was).
ReturnCode answer_with(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, void *object, ClusterRecord *record,
                       CLSUB *sub, int32_t *sent) {
  if (!outlives_next_second(sub->ExpiryTime, record->ExpiryTime)) return 0;
  rrmCOMMON common{};
  std::memcpy(common.DestQMgrId, sub->QMgrIdentifier, kName);
  ReturnCode rc = rrmMakePCF(wa, ctx, code, &common, object, record, sub->ClusterName, record->ExpiryTime);
  if (rc == 0) rc = stamp(ctx, KJFN_rrmPublishForSub, sub->SubId, nullptr);
  if (rc != 0) return rc;
  ctx->PubExpiry = sub->ExpiryTime;
  rc = rrmPutToAKnownUuid(wa, ctx, sub->QMgrIdentifier);
  if (rc == 0) ++*sent;
  return rc;
}

// Forwards the publication in the buffer to every subscription of the kind and name in the cluster.
ReturnCode forward_to_subscribers(ChannelWorkArea *wa, RepositoryContext *ctx, FunctionId fid, uint32_t kind,
                                  const char name[48], const char cluster[48]) {
  SubArray subs;
  ReturnCode rc = subs.Match(wa, ctx, rfxSTATE_LIVE, kind, name);
  const int64_t expiry = ctx->PubExpiry;
  for (int32_t i = 0; rc == 0 && i < subs.count; ++i) {
    CLSUB *s = subs.items[i];
    if (!same(s->ClusterName, cluster) || (s->SubFlags & rrmSUB_NO_CLUSSDR_AUTOS) != 0) continue;
    if (!outlives_next_second(s->ExpiryTime, expiry)) continue;
    rc = stamp(ctx, fid, s->SubId, s->QMgrIdentifier);
    if (rc != 0) break;
    ctx->PubExpiry = s->ExpiryTime;
    rc = rrmPutToAKnownUuid(wa, ctx, s->QMgrIdentifier);
  }
  ctx->PubExpiry = expiry;
  return rc;
}

}  // namespace

extern "C" void rrmInitSub(const RepositoryContext *ctx, const char name[48], CLSUB *record) noexcept {
  std::memset(record, 0, sizeof *record);
  std::memcpy(record->StrucId, "RFSB", 4);
  record->Repository = 1;
  record->Length = sizeof *record;
  record->SubFlags = rrmSUB_LOCAL | rrmSUB_NO_ACK;
  record->UpdateTime = rrm::now();
  record->ExpiryTime = record->UpdateTime + static_cast<uint32_t>(ctx->SubscriptionLifetime);
  std::memcpy(record->SubName, name, kName);
  std::memcpy(record->QMgrIdentifier, ctx->QMgrId, kName);
}

// ---- finding and counting ----

extern "C" int32_t rrmEnumFindSubsID(ChannelWorkArea *, void *subscription, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *sub = static_cast<CLSUB *>(subscription);
  if ((sub->State & rfxSTATE_GONE) != 0 || sub->SubId[0] != s->SubId[0] || sub->SubId[1] != s->SubId[1]) return 0;
  s->Found = sub;
  s->Answer = 1;
  return -1;
}

extern "C" ReturnCode rrmFindSub(ChannelWorkArea *wa, RepositoryContext *ctx, const uint32_t identifier[2],
                                 CLSUB **record) noexcept {
  *record = nullptr;
  if (ctx->Cache == nullptr) return 0;
  rrmSubScope scope = scope_of(ctx, nullptr);
  scope.SubId[0] = identifier[0];
  scope.SubId[1] = identifier[1];
  const ReturnCode rc = rfxEnumCLSUB(wa, ctx->Cache, rrmSUB_LOCAL, rrmEnumFindSubsID, &scope, 0);
  *record = static_cast<CLSUB *>(scope.Found);
  return rc;
}

extern "C" int32_t rrmCountClqMgrInClus(ChannelWorkArea *, void *qmgr, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  ClusterRecord *r = rrmClqMgrInClus(static_cast<rfxCLUSTER_Q_MGR *>(qmgr), s->Cluster);
  if (r != nullptr && (r->State & rfxSTATE_DELETED) == 0) ++s->Count;
  return 0;
}

extern "C" ReturnCode rrmCountClusCRD(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                      int32_t *count) noexcept {
  rrmSubScope scope = scope_of(ctx, cluster);
  ReturnCode rc = 0;
  if (ctx->Cache != nullptr)
    rc = rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_CLUSRCVR_DEF, rrmCountClqMgrInClus, &scope, 0);
  *count = scope.Count;
  return rc;
}

extern "C" int32_t rrmCountObj(ChannelWorkArea *, void *object, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  uint32_t state = 0;
  switch (s->ObjectKind) {
    case rrmOBJECT_QUEUE:
      state = static_cast<rfxCLUSTER_Q *>(object)->State;
      break;
    case rrmOBJECT_QMGR:
      state = static_cast<rfxCLUSTER_Q_MGR *>(object)->State;
      break;
    default:
      state = static_cast<CLSUB *>(object)->State;
  }
  if (live(state)) ++s->Count;
  return 0;
}

extern "C" int32_t rrmCheckIfQmgrRequired(ChannelWorkArea *, void *queue, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q *>(queue);
  if (!live(q->State)) return 0;
  for (int32_t i = 0; i < s->QMgrCount; ++i)
    if (s->QMgrs[i] != nullptr && same(q->Wqr.QMgrIdentifier, s->QMgrs[i]->Wdr.QMgrIdentifier)) {
      s->Answer = 1;
      return -1;
    }
  return 0;
}

extern "C" int32_t rrmGetClqMgrUuCh(ChannelWorkArea *, void *qmgr, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(qmgr);
  if ((q->State & rfxSTATE_GONE) != 0 || !same(q->Wdr.QMgrIdentifier, s->Identifier) ||
      !same(reinterpret_cast<const char *>(q->ChannelDef), s->Channel, 20))
    return 0;
  s->Found = q;
  s->Answer = 1;
  return -1;
}

extern "C" int32_t rrmGetClqUuQ(ChannelWorkArea *, void *queue, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q *>(queue);
  if ((q->State & rfxSTATE_GONE) != 0 || !same(q->Wqr.QName, s->Name) || !same(q->Wqr.QMgrIdentifier, s->Identifier))
    return 0;
  s->Found = q;
  s->Answer = 1;
  return -1;
}

// ---- removal ----

extern "C" int32_t rrmRemoveAllSubs(ChannelWorkArea *wa, void *subscription, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *sub = static_cast<CLSUB *>(subscription);
  // This queue manager's record of a subscription an application's open asked for names no
  // cluster: it stands for every cluster, this one too. Left behind, it would answer the next open
  // of a name this cluster no longer holds as subscribed already, and the name would never be
  // learnt again.
  const bool everyCluster = (sub->SubFlags & rrmSUB_LOCAL) != 0 && rriBlank(sub->ClusterName, kName) != 0;
  if (!everyCluster && !same(sub->ClusterName, s->Cluster)) return 0;
  return static_cast<int32_t>(rfxDeleteCLSUB(wa, s->Context->Cache, rfxDEL_REMOVE, sub));
}

extern "C" int32_t rrmRemoveSubsByUuid(ChannelWorkArea *wa, void *subscription, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *sub = static_cast<CLSUB *>(subscription);
  if ((sub->SubFlags & rrmSUB_LOCAL) != 0 || !same(sub->QMgrIdentifier, s->Identifier) ||
      !same(sub->ClusterName, s->Cluster))
    return 0;
  return static_cast<int32_t>(rfxDeleteCLSUB(wa, s->Context->Cache, rfxDEL_REMOVE, sub));
}

// ---- making and sending subscriptions ----

extern "C" ReturnCode rrmPutSubTo2ReposMgrs(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, CLSUB *record,
                                            RepositoryPair *pair, DestinationPair *destinations) noexcept {
  // The records are made from a copy: the caller may hand a subscription of the cache itself.
  CLSUB sub = *record;
  sub.Length = sizeof sub;
  take_identifier(ctx, sub.SubId);
  uint32_t second[2] = {sub.SubId[0], sub.SubId[1]};
  successor(second);
  ReturnCode rc = build_request(wa, ctx, code, &sub, nullptr);
  if (rc != 0) return rc;
  if (destinations == nullptr || destinations->First == nullptr) {
    rc = rrmPubRepos2(wa, ctx, sub.ClusterName, pair, 1, 0, destinations);
  } else {
    rc = rrmPubRepos1(wa, ctx, destinations->First);
    if (rc == 0 && destinations->Second != nullptr) {
      take_identifier(ctx, second);
      rc = stamp(ctx, KJFN_rrmPutSubTo2ReposMgrs, second, nullptr);
      if (rc == 0) rc = rrmPubRepos1(wa, ctx, destinations->Second);
    }
  }
  if (rc != 0) return rc;
  for (int slot = 0; slot < 2; ++slot) {
    if (pair->Slot[slot].Found != 1) continue;
    std::memcpy(sub.QMgrIdentifier, pair->Slot[slot].Identifier, kName);
    if (slot == 1) std::memcpy(sub.SubId, second, sizeof second);
    if (ReturnCode added = rfxAddCLSUB(wa, ctx->Cache, 0, &sub, nullptr); added != 0) return added;
  }
  return 0;
}

extern "C" ReturnCode rrmSubscribeToACLQ(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48],
                                         const char cluster[48]) noexcept {
  CLSUB sub = new_sub(ctx, name, rrmSUB_CLUSQ, cluster);
  RepositoryPair pair{};
  const ReturnCode rc = rrmPutSubTo2ReposMgrs(wa, ctx, 1002, &sub, &pair, nullptr);
  if (rc != rrmRC_NO_REPOSITORY) return rc;
  // No full repository yet: the subscription is placed when one becomes known.
  (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
  rrmForgetInformation(wa, rc);
  return 0;
}

namespace {
// The subscription to the cluster's full repositories; the identifier and repository come later.
CLSUB repositories_sub(const RepositoryContext *ctx, const char cluster[48]) {
  char name[48];
  rriPad(name, sizeof name, "*", 1);
  CLSUB s = new_sub(ctx, name, rrmSUB_REPOS | rrmSUB_CLUSQMGRNAME, cluster);
  std::memset(s.QMgrIdentifier, ' ', kName);
  return s;
}
}  // namespace

extern "C" ReturnCode rrmSubRepos1(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *repository,
                                   const char cluster[48]) noexcept {
  CLSUB sub = repositories_sub(ctx, cluster);
  std::memcpy(sub.QMgrIdentifier, repository->Wdr.QMgrIdentifier, kName);
  take_identifier(ctx, sub.SubId);
  ReturnCode rc = rfxAddCLSUB(wa, ctx->Cache, 0, &sub, nullptr);
  if (rc == 0) rc = build_request(wa, ctx, 1003, &sub, repository->Wdr.QMgrIdentifier);
  if (rc == 0) rc = rrmPubRepos1(wa, ctx, repository);
  return rc;
}

extern "C" ReturnCode rrmSubRepos2(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                   RepositoryPair *pair, DestinationPair *destinations) noexcept {
  CLSUB sub = repositories_sub(ctx, cluster);
  return rrmPutSubTo2ReposMgrs(wa, ctx, 1003, &sub, pair, destinations);
}

extern "C" ReturnCode rrmSubToCSD(ChannelWorkArea *wa, RepositoryContext *ctx, CLSUB *record, int32_t code,
                                  rfxCLUSTER_Q_MGR *repository) noexcept {
  take_identifier(ctx, record->SubId);
  ReturnCode rc = build_request(wa, ctx, code, record, repository->Wdr.QMgrIdentifier);
  if (rc == 0) rc = rrmPubRepos1(wa, ctx, repository);
  if (rc != 0) return rc;
  std::memcpy(record->QMgrIdentifier, repository->Wdr.QMgrIdentifier, kName);
  return rfxAddCLSUB(wa, ctx->Cache, 0, record, nullptr);
}

extern "C" int32_t rrmMakeSubToCSD(ChannelWorkArea *wa, void *subscription, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *sub = static_cast<CLSUB *>(subscription);
  RepositoryContext *ctx = s->Context;
  if (star(sub->SubName)) return 0;
  const uint32_t kind = sub->SubFlags & rrmSUB_KIND;
  if ((kind & s->Kind) != 0 && same(sub->SubName, s->Remembered)) return 0;
  // A name already placed twice in the cluster, or once with this repository, needs nothing more.
  SubArray held;
  ReturnCode rc = held.Match(wa, ctx, rfxSTATE_LIVE, rrmSUB_LOCAL | s->Kind, sub->SubName);
  if (rc != 0) return static_cast<int32_t>(rc);
  int32_t inCluster = 0;
  for (int32_t i = 0; i < held.count; ++i) {
    const CLSUB *h = held.items[i];
    if (!same(h->ClusterName, s->Cluster)) continue;
    if (same(h->QMgrIdentifier, s->Target->Wdr.QMgrIdentifier) || ++inCluster >= 2) return 0;
  }
  CLSUB made = new_sub(ctx, sub->SubName, kind, s->Cluster);
  rc = rrmSubToCSD(wa, ctx, &made, rrmSUB_REQUEST(kind), s->Target);
  if (rc != 0) return static_cast<int32_t>(rc);
  s->Kind = kind;
  std::memcpy(s->Remembered, sub->SubName, kName);
  return 0;
}

extern "C" ReturnCode rrmMakeAllSubsToCSD(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                          rfxCLUSTER_Q_MGR *repository) noexcept {
  rrmSubScope scope = scope_of(ctx, cluster);
  scope.Target = repository;
  for (uint32_t kind : {rrmSUB_CLUSQ, rrmSUB_CLUSQMGRUUID, rrmSUB_CLUSQMGRNAME}) {
    scope.Kind = 0;
    if (ReturnCode rc = rfxEnumCLSUB(wa, ctx->Cache, rrmSUB_LOCAL | kind, rrmMakeSubToCSD, &scope, 0); rc != 0)
      return rc;
  }
  return 0;
}

namespace {
// Makes sure this queue manager subscribes to the name with the kind at the scope's target.
int32_t sub_at_target(ChannelWorkArea *wa, rrmSubScope *s, const char name[48], uint32_t kind) {
  ReturnCode rc = 0;
  if (has_local(wa, s->Context, name, kind, &rc) || rc != 0) return static_cast<int32_t>(rc);
  CLSUB made = new_sub(s->Context, name, kind, s->Cluster);
  return static_cast<int32_t>(rrmSubToCSD(wa, s->Context, &made, rrmSUB_REQUEST(kind), s->Target));
}
}  // namespace

extern "C" int32_t rrmQSubToCSD(ChannelWorkArea *wa, void *queue, void *scope) noexcept {
  auto *q = static_cast<rfxCLUSTER_Q *>(queue);
  const uint32_t kind = q->Wqr.QType == kQMgrAlias ? rrmSUB_CLUSQMGRNAME : rrmSUB_CLUSQ;
  return sub_at_target(wa, static_cast<rrmSubScope *>(scope), q->Wqr.QName, kind);
}

extern "C" int32_t rrmQmgrSubToCSD(ChannelWorkArea *wa, void *qmgr, void *scope) noexcept {
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(qmgr);
  return sub_at_target(wa, static_cast<rrmSubScope *>(scope), q->Wdr.QMgrIdentifier, rrmSUB_CLUSQMGRUUID);
}

extern "C" int32_t rrmMakeSubsForQmgr(ChannelWorkArea *wa, void *qmgr, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(qmgr);
  int32_t made = 0;
  return static_cast<int32_t>(rrmSubscribeToACLQMGR(wa, s->Context, q->Wdr.QMgrIdentifier, &made));
}

extern "C" int32_t rrmScan2ReposSub(ChannelWorkArea *, void *qmgr, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(qmgr);
  if (!live(q->State) || q == s->Target) return 0;
  ClusterRecord *r = rrmClqMgrInClus(q, s->Cluster);
  if (r == nullptr || !live(r->State) || (r->Flags & (kAnnounced | rfxQMF_REPOS)) != (kAnnounced | rfxQMF_REPOS))
    return 0;
  // The given object under another entry (its real identity, or the same temporary one) counts as told.
  if (upper(q->Wdr.QMgrIdentifier) == upper(s->Target->Wdr.QMgrIdentifier) ||
      upper(temporary_identifier(q).c_str()) == upper(s->Identifier)) {
    s->Count = 2;
    return -1;
  }
  return ++s->Count >= 2 ? -1 : 0;
}

extern "C" ReturnCode rrmCheck2ReposSub(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                        rfxCLUSTER_Q_MGR *repository, int32_t *answer) noexcept {
  const std::string temporary = temporary_identifier(repository);
  rrmSubScope scope = scope_of(ctx, cluster);
  scope.Target = repository;
  scope.Identifier = temporary.c_str();
  const ReturnCode rc = rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_REPOS | kAnnounced, rrmScan2ReposSub, &scope, 0);
  *answer = scope.Count > 1 ? 1 : 0;
  return rc;
}

// ---- answering and forwarding ----

extern "C" ReturnCode rrmPublishForSub(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code,
                                       CLSUB *record) noexcept {
  const int64_t expiry = ctx->PubExpiry;
  int32_t sent = 0;
  ReturnCode rc = 0;
  if (code == 1002 || code == 1003) {
    QueueArray queues;
    rc = queues.Match(wa, ctx, record->SubName, nullptr, rfxSTATE_LIVE | rfxSTATE_DELETED);
    for (int32_t i = 0; rc == 0 && i < queues.count; ++i) {
      rfxCLUSTER_Q *q = queues.items[i];
      if (same(q->Wqr.QMgrIdentifier, record->QMgrIdentifier) || (q->Wqr.QType == kQMgrAlias) != (code == 1003))
        continue;
      ClusterRecord *r = rrmClqInClus(q, record->ClusterName);
      if (r == nullptr) continue;
      rc = answer_with(wa, ctx, live(r->State) ? 1000 : 1004, q, r, record, &sent);
    }
  }
  if (rc == 0 && code == 1003) {
    QMgrQuery qmgrs;
    if (star(record->SubName)) {
      // Only the cluster's full repositories answer a subscription to them.
      struct Scope {
        std::vector<rfxCLUSTER_Q_MGR *> *out;
        const char *cluster;
      } scope{&qmgrs.items, record->ClusterName};
      rc = rfxEnumCLQMGR(
          wa, ctx->Cache, rfxQMF_REPOS,
          [](ChannelWorkArea *, void *body, void *data) -> int32_t {
            auto *s = static_cast<Scope *>(data);
            auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
            if ((q->Wdr.QMgrFlags & (rfxQMF_CLUSRCVR_DEF | rfxQMF_CLUSSDR_AUTO)) == 0) return 0;
            ClusterRecord *r = rrmClqMgrInClus(q, s->cluster);
            if (r == nullptr || (r->Flags & rfxQMF_REPOS) == 0) return 0;
            try {
              s->out->push_back(q);
            } catch (...) {
              return static_cast<int32_t>(rrmRC_NO_STORAGE);
            }
            return 0;
          },
          &scope, 0);
    } else {
      const bool byIdentifier = (record->SubFlags & rrmSUB_CLUSQMGRUUID) != 0;
      rc = qmgrs.Match(wa, ctx, rfxSTATE_LIVE | rfxSTATE_DELETED, rfxQMF_CLUSRCVR_DEF | rfxQMF_CLUSSDR_AUTO,
                       byIdentifier ? 2 : 1, record->SubName);
    }
    for (size_t i = 0; rc == 0 && i < qmgrs.items.size(); ++i) {
      rfxCLUSTER_Q_MGR *q = qmgrs.items[i];
      if (same(q->Wdr.QMgrIdentifier, record->QMgrIdentifier)) continue;
      ClusterRecord *r = rrmClqMgrInClus(q, record->ClusterName);
      if (r == nullptr) continue;
      rc = answer_with(wa, ctx, live(r->State) ? 1001 : 1005, q, r, record, &sent);
    }
  }
  if (rc == 0 && sent == 0) {
    // The empty answer acknowledges the subscription all the same.
    rc = build_request(wa, ctx, 1023, record, record->QMgrIdentifier);
    if (rc == 0) rc = stamp(ctx, KJFN_rrmPublishForSub, record->SubId, nullptr);
    if (rc == 0) rc = rrmPutToAKnownUuid(wa, ctx, record->QMgrIdentifier);
  }
  ctx->PubExpiry = expiry;
  return rc;
}

extern "C" ReturnCode rrmSatSubClq(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q *queue,
                                   const char cluster[48]) noexcept {
  const uint32_t kind = queue->Wqr.QType == kQMgrAlias ? rrmSUB_CLUSQMGRNAME : rrmSUB_CLUSQ;
  return forward_to_subscribers(wa, ctx, KJFN_rrmSatSubClq, kind, queue->Wqr.QName, cluster);
}

extern "C" ReturnCode rrmSatSubClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *qmgr,
                                      ClusterRecord *record, uint32_t flags) noexcept {
  const char *cluster = record->ClusterName;
  ReturnCode rc =
      forward_to_subscribers(wa, ctx, KJFN_rrmSatSubClqMgr, rrmSUB_CLUSQMGRUUID, qmgr->Wdr.QMgrIdentifier, cluster);
  if (rc == 0)
    rc = forward_to_subscribers(wa, ctx, KJFN_rrmSatSubClqMgr, rrmSUB_CLUSQMGRNAME, qmgr->Wdr.QMgrName, cluster);
  if (rc == 0 && ((flags | record->Flags) & rfxQMF_REPOS) != 0) {
    char name[48];
    rriPad(name, sizeof name, "*", 1);
    rc = forward_to_subscribers(wa, ctx, KJFN_rrmSatSubClqMgr, rrmSUB_CLUSQMGRNAME, name, cluster);
  }
  return rc;
}

extern "C" int32_t rrmEnumUpdWaitSub(ChannelWorkArea *wa, void *subscription, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *sub = static_cast<CLSUB *>(subscription);
  if (!live(sub->State) || !same(sub->ClusterName, s->Cluster)) return 0;
  QueueArray queues;
  if (queues.Match(wa, s->Context, sub->SubName, s->Identifier, rfxSTATE_LIVE | rfxSTATE_DELETED) != 0) return 0;
  for (int32_t i = 0; i < queues.count; ++i) {
    if (rrmClqInClus(queues.items[i], s->Cluster) == nullptr) continue;
    sub->SubFlags = (sub->SubFlags & ~(rrmSUB_NO_ACK | rrmSUB_ACK_NO_PUBS | rrmSUB_ACK | rrmSUB_NO_ACK_QMGR_SUB)) |
                    rrmSUB_ACK | rrmSUB_ACK_PUBS;
    (void)rfxAddCLSUB(wa, s->Context->Cache, 0, sub, nullptr);
    break;
  }
  return 0;
}

extern "C" ReturnCode rrmUpdWaitSub(ChannelWorkArea *wa, RepositoryContext *ctx, const char identifier[48],
                                    const char cluster[48]) noexcept {
  rrmSubScope scope = scope_of(ctx, cluster, identifier);
  return rfxEnumCLSUB(wa, ctx->Cache, rrmSUB_LOCAL | rrmSUB_NO_ACK | rrmSUB_NO_ACK_QMGR_SUB, rrmEnumUpdWaitSub,
                      &scope, 0);
}

namespace {
bool from_subscriber(const CLSUB *sub, const rrmSubScope *s) {
  return (sub->SubFlags & rrmSUB_LOCAL) == 0 && same(sub->QMgrIdentifier, s->Identifier) &&
         same(sub->ClusterName, s->Cluster);
}
}  // namespace

extern "C" int32_t rrmFlagSubs(ChannelWorkArea *wa, void *subscription, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *sub = static_cast<CLSUB *>(subscription);
  if (!from_subscriber(sub, s)) return 0;
  sub->SubFlags |= rrmSUB_NO_CLUSSDR_AUTOS;
  const ReturnCode rc = rfxAddCLSUB(wa, s->Context->Cache, 0, sub, nullptr);
  if (rc != 0) (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
  return static_cast<int32_t>(rc);
}

extern "C" int32_t rrmCheckForSubs(ChannelWorkArea *wa, void *subscription, void *scope) noexcept {
  auto *s = static_cast<rrmSubScope *>(scope);
  auto *sub = static_cast<CLSUB *>(subscription);
  if (!from_subscriber(sub, s) || (sub->SubFlags & rrmSUB_NO_CLUSSDR_AUTOS) == 0) return 0;
  sub->SubFlags &= ~rrmSUB_NO_CLUSSDR_AUTOS;
  if (rfxAddCLSUB(wa, s->Context->Cache, 0, sub, nullptr) != 0) (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
  // The subscriber can be reached again: what it waited for goes now; "*" is answered by the repositories.
  if (!star(sub->SubName)) (void)rrmPublishForSub(wa, s->Context, rrmSUB_REQUEST(sub->SubFlags), sub);
  return 0;
}

extern "C" ReturnCode rrmCheckForCSA(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                     const char subscriber[48], int32_t on) noexcept {
  QMgrQuery senders;
  ReturnCode rc = senders.Match(wa, ctx, rfxSTATE_LIVE, rfxQMF_CLUSSDR_AUTO, 2, subscriber);
  if (rc != 0) return rc;
  int32_t count = 0;
  for (rfxCLUSTER_Q_MGR *q : senders.items) {
    const ClusterRecord *r = rrmClqMgrInClus(q, cluster);
    if (r != nullptr && (r->State & rfxSTATE_DELETED) == 0) ++count;
  }
  rrmSubScope scope = scope_of(ctx, cluster, subscriber);
  if (count == 0 && on == 1) return rfxEnumCLSUB(wa, ctx->Cache, 0, rrmFlagSubs, &scope, 0);
  if (count == 1 && on == 0) return rfxEnumCLSUB(wa, ctx->Cache, rrmSUB_NO_CLUSSDR_AUTOS, rrmCheckForSubs, &scope, 0);
  return 0;
}

extern "C" void rrmTakeSubscriptionId(RepositoryContext *ctx, uint32_t id[2]) noexcept { take_identifier(ctx, id); }

extern "C" ReturnCode rrmStampSubscription(RepositoryContext *ctx, FunctionId fid, const uint32_t id[2],
                                           const char *destination) noexcept {
  return stamp(ctx, fid, id, destination);
}

extern "C" void rrmMissingSegment(RepositoryContext *ctx, FunctionId fid, int32_t parameter) noexcept {
  missing_segment(ctx, fid, parameter);
}
