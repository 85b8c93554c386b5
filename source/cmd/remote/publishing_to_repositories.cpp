/*
 * Publishing to repositories: the puts of the requests this repository
 * manager sends to other queue managers, the set of queue managers the
 * request in hand reached, the error messages of failed puts, the queue
 * managers that wait for a full repository, and the sending of whole sets of
 * definitions to one queue manager.
 *
 * Every request goes with one KJPUT1 to SYSTEM.CLUSTER.COMMAND.QUEUE. The
 * destination is chosen by the kernel's cluster resolution from option bits
 * that are set on the repository manager's connection just before the put and
 * removed just after it, whatever its outcome: left set, they would resolve
 * the connection's later calls (its gets and the puts to its own queues) too.
 *
 * Records: the PublicationSet is private storage of the process, one block
 * that doubles when full; its entries are offsets into the mapped cache. The
 * puts and the waiting flags are changed inside the caller's unit of work: a
 * crash before its commit leaves nothing sent, the cache is rebuilt from the
 * repository queue at the restart and the request is read again.
 */
#include "publishing_to_repositories.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache/cache_internal.h"
#include "cluster_queue_changes.h"
#include "connection_blocks.h"
#include "kjm_fn.h"
#include "queue_manager_changes.h"
#include "queue_manager_services.h"
#include "subscriptions.h"
#include "trace.h"

namespace {

constexpr uint32_t kErrorLog = 0;
constexpr int32_t kName = 48;
constexpr int32_t kChannelName = 20;

// Reasons of a put whose destination could not be resolved.
constexpr int32_t kUnknownObjectName = 2085;
constexpr int32_t kUnknownQMgrIdentifier = 2296;
constexpr int32_t kUnresolved[] = {2085, 2188, 2189, 2266, 2267, 2270};

constexpr int32_t kChannelParameter = 5517;
constexpr int32_t kDestinationParameter = 5502;

ClusterCacheHeader *header_of(RepositoryContext *ctx) { return ctx->Cache != nullptr ? ctx->Cache->Header : nullptr; }

void note(ChannelWorkArea *wa, ReturnCode code, int32_t n1, int32_t n2, const char *t1, const char *t2,
          const char *t3) {
  (void)rrxError(&wa->Error, code, n1, n2, t1 != nullptr ? kName : 0, t1, t2 != nullptr ? kName : 0, t2,
                 t3 != nullptr ? kName : 0, t3);
}

bool is_unresolved(int32_t reason) { return std::find(std::begin(kUnresolved), std::end(kUnresolved), reason) != std::end(kUnresolved); }

// Everything one put needs: the descriptors and the internal options of its destination mode.
struct Put {
  KJMD md = KJMD_DEFAULT;
  KJOD od = KJOD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  InternalConnectOptions options{};
  int32_t compCode = 0;
  int32_t reason = 0;
  char chosenId[48] = {};
  uint32_t chosenOffset = 0;
};

// The message's expiry in tenths of a second, KJEI_UNLIMITED, or 0 when it has expired and is not to be sent.
int32_t expiry_of(const RepositoryContext *ctx) {
  if (ctx->PubExpiry <= 0) return KJEI_UNLIMITED;
  const int64_t tenths = (ctx->PubExpiry - static_cast<int64_t>(std::time(nullptr))) * 10;
  return tenths < 1 ? 0 : static_cast<int32_t>(std::min<int64_t>(tenths, INT32_MAX));
}

// The descriptors of every request sent; false when the message has expired and is not to be sent.
bool prepare(RepositoryContext *ctx, Put *p, uint32_t mode) {
  p->md.Version = KJMD_VERSION_2;
  std::memcpy(p->md.Format, KJFMT_ADMIN, 8);
  p->md.Persistence = KJPER_PERSISTENT;
  p->md.Expiry = expiry_of(ctx);
  if (p->md.Expiry == 0) return false;
  p->od.Version = KJOD_VERSION_3;
  std::memset(p->od.ObjectName, ' ', sizeof p->od.ObjectName);
  std::memcpy(p->od.ObjectName, rrmCOMMAND_QUEUE, sizeof rrmCOMMAND_QUEUE - 1);
  p->pmo.Version = KJPMO_VERSION_2;
  p->pmo.Options = 0;
  std::memcpy(p->options.StrucId, "LCNO", 4);
  p->options.Version = zstLCNO_VERSION_1;
  p->options.ConnectionTag = -1;
  // The template's option word (0x80) is replaced, not added to: only the destination mode is set
  // on the connection and cleared again.
  p->options.Options = mode;
  return true;
}

// The options set on the connection, one KJPUT1 of the publication buffer, the options cleared.
// What the kernel chose is read before the clear, which gives the connection the block's values again.
bool put(ChannelWorkArea *wa, RepositoryContext *ctx, Put *p) {
  const KJHCONN hconn = static_cast<KJHCONN>(wa->Hconn);
  lpiSPIAlter(hconn, 1, &p->options, &p->compCode, &p->reason);
  if (p->compCode != KJCC_FAILED)
    KJPUT1(hconn, &p->od, &p->md, &p->pmo, ctx->PubLength, ctx->PubBuffer, &p->compCode, &p->reason);
  const bool ok = p->compCode != KJCC_FAILED;
  int32_t cc = 0, reason = 0;
  if (ok) {
    lpiSPIQueryUuid(hconn, p->chosenId, &cc, &reason);
    if (cc == KJCC_FAILED) std::memset(p->chosenId, 0, sizeof p->chosenId);
    lpiSPIQueryOffset(hconn, &p->chosenOffset, &cc, &reason);
    if (cc == KJCC_FAILED) p->chosenOffset = 0;
  }
  lpiSPIAlter(hconn, 0, &p->options, &cc, &reason);
  return ok;
}

// The cluster queue manager object the kernel chose for the last put, from its offset in the cache.
rfxCLUSTER_Q_MGR *chosen_object(RepositoryContext *ctx, const Put &p) {
  ClusterCacheHeader *h = header_of(ctx);
  if (p.chosenOffset == 0 || h == nullptr || p.chosenOffset >= h->Size) return nullptr;
  return reinterpret_cast<rfxCLUSTER_Q_MGR *>(rfi::base(h) + p.chosenOffset);
}

// The slot's repository: its identifier stored, its object kept for the later messages of the request.
ReturnCode reached(ChannelWorkArea *wa, RepositoryContext *ctx, const Put &p, RepositorySlot *slot,
                   rfxCLUSTER_Q_MGR **destination, DestinationPair *destinations) {
  std::memcpy(slot->Identifier, p.chosenId, 48);
  rfxCLUSTER_Q_MGR *object = chosen_object(ctx, p);
  if (destinations != nullptr) {
    *destination = object;
    destinations->Chosen = 0;
  }
  slot->Found = 1;
  return object != nullptr ? rrmAddtoPubSet(wa, ctx, object) : 0;
}

}  // namespace

// ---- the set of queue managers reached ----

extern "C" ReturnCode rrmAddtoPubSet(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object) noexcept {
  constexpr FunctionId fid = KJFN_rrmAddtoPubSet;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  ClusterCacheHeader *h = header_of(ctx);
  PublicationSet *set = ctx->PubSet;
  const uint32_t offset = h != nullptr && object != nullptr ? rfi::offset_of(h, object) : 0;
  // A queue manager already held is not added again, so it never makes a full set grow.
  const bool held = offset == 0 || (set != nullptr && std::find(set->Entries, set->Entries + set->Used, offset) !=
                                                          set->Entries + set->Used);
  if (!held && set == nullptr) {
    set = static_cast<PublicationSet *>(std::malloc(rrmPUBSET_INITIAL_SIZE));
    if (set != nullptr) {
      set->Size = rrmPUBSET_INITIAL_SIZE;
      set->Capacity = (rrmPUBSET_INITIAL_SIZE - offsetof(PublicationSet, Entries)) / 4;
      set->Used = 0;
      ctx->PubSet = set;
    }
  } else if (!held && set->Used == set->Capacity) {
    auto *bigger = static_cast<PublicationSet *>(std::malloc(static_cast<size_t>(set->Size) * 2));
    if (bigger != nullptr) {
      std::memcpy(bigger, set, set->Size);
      bigger->Capacity += set->Size / 4;
      bigger->Size *= 2;
      std::free(set);
      ctx->PubSet = set = bigger;
    } else {
      set = nullptr;
    }
  }
  if (held) {
    // Nothing to add.
  } else if (set == nullptr) {
    rc = rrmRC_NO_STORAGE;
    note(wa, rc, 0, 0, nullptr, nullptr, nullptr);
  } else {
    set->Entries[set->Used++] = offset;
    ctx->PublicationCount = set->Used;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" void rrmClearPubSet(RepositoryContext *ctx) noexcept {
  if (ctx->PubSet != nullptr) ctx->PubSet->Used = 0;
  ctx->PublicationCount = 0;
}

extern "C" void rrmFreePubSet(RepositoryContext *ctx) noexcept {
  std::free(ctx->PubSet);
  ctx->PubSet = nullptr;
  ctx->PublicationCount = 0;
}

extern "C" int32_t rrmInPublicationSet(const RepositoryContext *ctx, const rfxCLUSTER_Q_MGR *object) noexcept {
  const PublicationSet *set = ctx->PubSet;
  if (set == nullptr || object == nullptr || ctx->Cache == nullptr || ctx->Cache->Header == nullptr) return 0;
  const uint32_t offset = rfi::offset_of(ctx->Cache->Header, object);
  return std::find(set->Entries, set->Entries + set->Used, offset) != set->Entries + set->Used ? 1 : 0;
}

extern "C" int32_t rrmPublicationSetCount(const RepositoryContext *ctx) noexcept {
  return ctx->PubSet != nullptr ? static_cast<int32_t>(ctx->PubSet->Used) : 0;
}

// ---- the error messages of failed puts ----

extern "C" ReturnCode rrmProduceMessage(ChannelWorkArea *wa, RepositoryContext *, const char *text1,
                                        const char *text2, int32_t isIdentifier, int32_t compCode,
                                        int32_t reason) noexcept {
  constexpr FunctionId fid = KJFN_rrmProduceMessage;
  xtrFNC_ENTRY(fid);
  if (is_unresolved(reason)) {
    if (isIdentifier != 0)
      note(wa, rrmRC_UNRESOLVED_QMGR, compCode, reason, text1, nullptr, nullptr);
    else
      (void)rrxError(&wa->Error, rrmRC_UNRESOLVED_CLUSTER, compCode, reason, 0, nullptr,
                     text2 != nullptr ? kName : 0, text2, 0, nullptr);
  } else {
    (void)rrxError(&wa->Error, rrmRC_PUT_FAILED, reason, 0, -1, rrmTRANSMIT_QUEUE, kName, wa->QMgrName, 0,
                   nullptr);
  }
  xtrFNC_EXIT(fid, 0);
  return 0;
}

// ---- the four ways of naming the receiver ----

extern "C" ReturnCode rrmPubRepos1(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object) noexcept {
  constexpr FunctionId fid = KJFN_rrmPubRepos1;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  Put p;
  ClusterCacheHeader *h = header_of(ctx);
  if (object != nullptr && h != nullptr && prepare(ctx, &p, rrmPUT_BY_OBJECT)) {
    std::memcpy(p.od.ObjectQMgrName, object->Wdr.QMgrName, 48);
    const char *channel = reinterpret_cast<const char *>(object->ChannelDef);
    int32_t missing = static_cast<int32_t>(
        rrmSETPCFST(ctx->PubBuffer, ctx->PubLength, kChannelParameter, channel, kChannelName));
    if (missing == 0)
      missing = static_cast<int32_t>(
          rrmSETPCFST(ctx->PubBuffer, ctx->PubLength, kDestinationParameter, object->Wdr.QMgrIdentifier, kName));
    if (missing != 0) {
      // A request built without its recipient's parameters would be refused by every repository.
      rrmMissingSegment(ctx, fid, missing);
    } else {
      p.options.Offset = rfi::offset_of(h, object);
      if (put(wa, ctx, &p)) {
        rc = rrmAddtoPubSet(wa, ctx, object);
      } else {
        (void)rrmProduceMessage(wa, ctx, object->Wdr.QMgrIdentifier, nullptr, 1, p.compCode, p.reason);
        rc = rrmRC_PUT_FAILED;
      }
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode rrmPutToAKnownUuid(ChannelWorkArea *wa, RepositoryContext *ctx,
                                         const char identifier[48]) noexcept {
  int32_t reached = 0;
  return rrmPutToKnownUuidReached(wa, ctx, identifier, &reached);
}

extern "C" ReturnCode rrmPutToKnownUuidReached(ChannelWorkArea *wa, RepositoryContext *ctx, const char identifier[48],
                                               int32_t *reached) noexcept {
  constexpr FunctionId fid = KJFN_rrmPutToAKnownUuid;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  *reached = 1;
  Put p;
  if (prepare(ctx, &p, rrmPUT_BY_IDENTIFIER)) {
    std::memcpy(p.options.Uuid, identifier, 48);
    if (put(wa, ctx, &p)) {
      if (rfxCLUSTER_Q_MGR *object = chosen_object(ctx, p); object != nullptr) rc = rrmAddtoPubSet(wa, ctx, object);
    } else {
      *reached = 0;
      const int32_t reason = p.reason == kUnknownQMgrIdentifier ? kUnknownObjectName : p.reason;
      (void)rrmProduceMessage(wa, ctx, identifier, nullptr, 1, p.compCode, reason);
      if (reason == kUnknownObjectName) {
        // A subscriber or publisher that left the cluster is no failure of the request.
        (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
        rrxInitErrorRecord(&wa->Error);
      } else {
        rc = rrmRC_PUT_FAILED;
      }
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode rrmPubRepos2(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                   RepositoryPair *pair, int32_t stamp, int32_t firstKnown,
                                   DestinationPair *destinations) noexcept {
  constexpr FunctionId fid = KJFN_rrmPubRepos2;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  RepositoryPair own{};
  if (pair == nullptr) pair = &own;
  rfxCLUSTER_Q_MGR *ignored = nullptr;
  Put p;
  if (prepare(ctx, &p, rrmPUT_TO_REPOSITORY)) {
    if (firstKnown != 0) std::memcpy(p.options.Uuid, pair->Slot[0].Identifier, 48);
    std::memcpy(p.options.OriginName, cluster, 48);
    bool second = true;
    if (firstKnown == 0) {
      if (!put(wa, ctx, &p)) {
        second = false;
        if (p.reason == kUnknownObjectName) {
          note(wa, rrmRC_NO_REPOSITORY, 0, 0, cluster, nullptr, nullptr);
          rc = rrmRC_NO_REPOSITORY;
        } else {
          (void)rrmProduceMessage(wa, ctx, nullptr, cluster, 0, p.compCode, p.reason);
          rc = rrmRC_PUT_FAILED;
        }
      } else {
        rc = reached(wa, ctx, p, &pair->Slot[0], destinations != nullptr ? &destinations->First : &ignored,
                     destinations);
        second = rc == 0;
        if (second && stamp != 0) {
          uint32_t id[2];
          rrmTakeSubscriptionId(ctx, id);
          rc = rrmStampSubscription(ctx, fid, id, nullptr);
          second = rc == 0;
        }
        // The second put avoids the first repository, whose identifier the kernel stored in the
        // connection; the clear after the first put gave the connection the block's again.
        if (second) std::memcpy(p.options.Uuid, pair->Slot[0].Identifier, 48);
      }
    }
    if (second) {
      if (put(wa, ctx, &p)) {
        rc = reached(wa, ctx, p, &pair->Slot[1], destinations != nullptr ? &destinations->Second : &ignored,
                     destinations);
      } else if (p.reason != kUnknownObjectName) {
        (void)rrmProduceMessage(wa, ctx, nullptr, cluster, 0, p.compCode, p.reason);
        rc = rrmRC_PUT_FAILED;
      }
      // 2085 for the second: a cluster with one full repository, which the first reached.
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" int32_t rrmPubReposInClus(ChannelWorkArea *wa, void *body, void *context) noexcept {
  constexpr FunctionId fid = KJFN_rrmPubReposInClus;
  xtrFNC_ENTRY(fid);
  auto *ctx = static_cast<RepositoryContext *>(context);
  auto *object = static_cast<rfxCLUSTER_Q_MGR *>(body);
  auto *scope = static_cast<PublicationScope *>(ctx->Scope);
  int32_t rc = 0;
  const DestinationPair *skip = scope->Skip;
  bool go = (object->State & rfxSTATE_DELETED) == 0;
  if (go && skip != nullptr) {
    if (object == skip->First || object == skip->Second) go = false;
    if (go && skip->Chosen != 0 && skip->First != nullptr &&
        std::memcmp(object->Wdr.QMgrName, skip->First->Wdr.QMgrName, 48) == 0)
      go = false;
  }
  if (go) {
    const ClusterRecord *r = rrmClqMgrInClus(object, scope->Cluster);
    go = r != nullptr && (r->Flags & rfxQMF_REPOS) != 0 && (object->Wdr.QMgrFlags & rfxQMF_INUSE) != 0;
  }
  if (go) {
    ++scope->Found;
    // Nothing goes back to where the request in hand came from.
    if (std::memcmp(object->Wdr.QMgrIdentifier, ctx->OriginQMgr, 48) != 0 &&
        std::memcmp(object->Wdr.QMgrIdentifier, ctx->SenderQMgr, 48) != 0) {
      ++scope->Reached;
      rc = static_cast<int32_t>(rrmPubRepos1(wa, ctx, object));
    }
  }
  xtrFNC_EXIT(fid, static_cast<ReturnCode>(rc));
  return rc;
}

extern "C" ReturnCode rrmPubReposCon(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                     int32_t report, DestinationPair *destinations) noexcept {
  constexpr FunctionId fid = KJFN_rrmPubReposCon;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  // Each repository is put to by rrmPubRepos1; an expired message goes to none.
  if (ctx->Cache != nullptr && expiry_of(ctx) != 0) {
    PublicationScope scope{cluster, 0, 0, destinations};
    void *saved = ctx->Scope;
    ctx->Scope = &scope;
    wa->Error.Code = 0;
    rc = rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_CLUSSDR_DEF, rrmPubReposInClus, ctx, 0);
    ctx->Scope = saved;
    ctx->Cache->RepositoriesReached = static_cast<uint32_t>(scope.Reached);
    if (rc == 0) rc = wa->Error.Code;
    if (rc == 0 && scope.Reached == 0 && report != 0 && scope.Found == 0) {
      note(wa, rrmRC_NOT_ALL_REACHED, 0, 0, cluster, nullptr, nullptr);
      rc = rrmRC_NOT_ALL_REACHED;
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// ---- queue managers waiting for a full repository ----

namespace {

// The live record, for the scope's cluster, of a live object of the enumeration; else null.
ClusterRecord *live_record(void *body, const rrmClusterScope *scope) {
  auto *object = static_cast<rfxCLUSTER_Q_MGR *>(body);
  if (object->State != rfxSTATE_LIVE) return nullptr;
  ClusterRecord *r = rrmClqMgrInClus(object, scope->Cluster);
  return r != nullptr && r->State == rfxSTATE_LIVE ? r : nullptr;
}

}  // namespace

extern "C" int32_t rrmQmgrAwaitsRepos(ChannelWorkArea *wa, void *body, void *data) noexcept {
  constexpr FunctionId fid = KJFN_rrmQmgrAwaitsRepos;
  xtrFNC_ENTRY(fid);
  const auto *scope = static_cast<const rrmClusterScope *>(data);
  RepositoryContext *ctx = scope->Context;
  auto *object = static_cast<rfxCLUSTER_Q_MGR *>(body);
  int32_t rc = 0;
  if (ClusterRecord *r = live_record(body, scope); r != nullptr && (r->Flags & rfxQMF_LOCAL) == 0) {
    r->Flags |= rrmQMF_AWAITS_REPOS;
    object->Wdr.QMgrFlags |= rrmQMF_AWAITS_REPOS;
    if (ReturnCode added = rfxAddCLQMGR(wa, ctx->Cache, 0, object, nullptr, nullptr); added != 0) {
      // Logged here, and left recorded for the caller of the enumeration, which stops with it.
      (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
      note(wa, added, 0, 0, nullptr, nullptr, nullptr);
      rc = static_cast<int32_t>(added);
    }
  }
  xtrFNC_EXIT(fid, static_cast<ReturnCode>(rc));
  return rc;
}

extern "C" int32_t rrmPubtoAwaitingQmgrs(ChannelWorkArea *wa, void *body, void *data) noexcept {
  constexpr FunctionId fid = KJFN_rrmPubtoAwaitingQmgrs;
  xtrFNC_ENTRY(fid);
  const auto *scope = static_cast<const rrmClusterScope *>(data);
  RepositoryContext *ctx = scope->Context;
  auto *object = static_cast<rfxCLUSTER_Q_MGR *>(body);
  int32_t rc = 0;
  if (ClusterRecord *r = live_record(body, scope); r != nullptr && (r->Flags & rrmQMF_AWAITS_REPOS) != 0) {
    int32_t sent = 0;
    // The sending enumerates with a scope of its own.
    void *saved = ctx->Scope;
    ReturnCode sendRc = rrmSendCRD(wa, ctx, r, object, &sent);
    ctx->Scope = saved;
    if (sendRc == 0 && sent != 0) {
      r->Flags &= ~rrmQMF_AWAITS_REPOS;
      (void)rrmUpdateBaseFlags(object, object);
      sendRc = rfxAddCLQMGR(wa, ctx->Cache, 0, object, nullptr, nullptr);
    }
    if (sendRc != 0) {
      note(wa, sendRc, 0, 0, nullptr, nullptr, nullptr);
      rc = static_cast<int32_t>(sendRc);
    }
  }
  xtrFNC_EXIT(fid, static_cast<ReturnCode>(rc));
  return rc;
}

// ---- whole sets of definitions to one queue manager ----

namespace {

constexpr int32_t kQMgrKind = 5, kQueueKind = 1;
constexpr int32_t kPublishQueue = 1000, kPublishQMgr = 1001, kDeleteQueue = 1004, kDeleteQMgr = 1005;
// A queue manager object that is never sent to another repository.
constexpr uint32_t kNotForRepositories = 0x4000u;

struct SendScope {
  const char *Cluster;
  const char *Excluded; /* an identifier whose objects are left out, or null */
  rfxCLUSTER_Q_MGR *Target;
  int32_t Kind;
  int32_t Count;
  uint32_t States;
};

bool slot_empty(const RepositorySlot &s) { return s.Identifier[0] == '\0'; }

// Enumerates the objects through rrmPubObjToCSD with the scope installed, under the caller's
// trace; the enumeration's own failure, else the code a callback recorded. The objects sent end in
// *count.
ReturnCode send_all(ChannelWorkArea *wa, RepositoryContext *ctx, FunctionId fid, SendScope *scope, uint32_t flags,
                    int32_t *count) {
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  if (ctx->Cache != nullptr && scope->Target != nullptr) {
    void *saved = ctx->Scope;
    ctx->Scope = scope;
    wa->Error.Code = 0;
    rc = scope->Kind == kQMgrKind ? rfxEnumCLQMGR(wa, ctx->Cache, flags, rrmPubObjToCSD, ctx, 0)
                                  : rfxEnumCLQ(wa, ctx->Cache, flags, rrmPubObjToCSD, ctx, 0);
    ctx->Scope = saved;
    if (rc == 0) rc = wa->Error.Code;
  }
  if (count != nullptr) *count = scope->Count;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

}  // namespace

extern "C" int32_t rrmPubObjToCSD(ChannelWorkArea *wa, void *body, void *context) noexcept {
  constexpr FunctionId fid = KJFN_rrmPubObjToCSD;
  xtrFNC_ENTRY(fid);
  auto *ctx = static_cast<RepositoryContext *>(context);
  auto *s = static_cast<SendScope *>(ctx->Scope);
  ReturnCode rc = 0;
  ClusterRecord *record = nullptr;
  const char *identifier = nullptr;
  int32_t code = 0;
  bool local = false;
  auto *qmgr = s->Kind == kQMgrKind ? static_cast<rfxCLUSTER_Q_MGR *>(body) : nullptr;
  auto *queue = s->Kind == kQueueKind ? static_cast<rfxCLUSTER_Q *>(body) : nullptr;
  const bool full = rrmClusRepos(ctx, s->Cluster) != 0;
  if (qmgr != nullptr) {
    if ((qmgr->State & s->States) != 0 && (qmgr->Wdr.QMgrFlags & kNotForRepositories) == 0)
      record = rrmClqMgrInClus(qmgr, s->Cluster);
    if (record != nullptr) {
      code = record->State == rfxSTATE_LIVE ? kPublishQMgr : kDeleteQMgr;
      identifier = qmgr->Wdr.QMgrIdentifier;
      local = (qmgr->Wdr.QMgrFlags & rfxQMF_LOCAL) != 0;
    }
  } else if ((queue->State & s->States) != 0) {
    if (!full) {
      // A partial repository hears of later changes to the queues it sends only by subscribing.
      rrmSubScope sub{};
      sub.Context = ctx;
      sub.Cluster = s->Cluster;
      sub.Target = s->Target;
      rc = static_cast<ReturnCode>(rrmQSubToCSD(wa, queue, &sub));
    }
    if (rc == 0) record = rrmClqInClus(queue, s->Cluster);
    if (record != nullptr) {
      code = record->State == rfxSTATE_LIVE ? kPublishQueue : kDeleteQueue;
      identifier = queue->Wqr.QMgrIdentifier;
      local = (queue->Wqr.QFlags & rfxQF_LOCAL) != 0;
    }
  }
  if (rc == 0 && record != nullptr && (s->Excluded == nullptr || std::memcmp(identifier, s->Excluded, 48) != 0)) {
    ++s->Count;
    rrmCOMMON common{};
    std::memcpy(common.DestQMgrId, s->Target->Wdr.QMgrIdentifier, 48);
    std::memcpy(common.ChannelName, s->Target->ChannelDef, kChannelName);
    rc = rrmMakePCF(wa, ctx, code, &common, body, record, s->Cluster, record->ExpiryTime);
    if (rc == 0) rc = rrmPubRepos1(wa, ctx, s->Target);
    if (rc == 0 && !full && local) {
      // The repository this queue manager told of its own object, kept with the object's record.
      auto *pair = reinterpret_cast<RepositoryPair *>(record->Repository);
      RepositorySlot *slot = nullptr;
      if (qmgr != nullptr)
        slot = slot_empty(pair->Slot[0]) ? &pair->Slot[0] : slot_empty(pair->Slot[1]) ? &pair->Slot[1] : nullptr;
      else
        slot = slot_empty(pair->Slot[0]) ? &pair->Slot[0] : &pair->Slot[1];
      if (slot != nullptr) {
        std::memcpy(slot->Identifier, s->Target->Wdr.QMgrIdentifier, 48);
        slot->Found = 1;
        rc = qmgr != nullptr ? rfxAddCLQMGR(wa, ctx->Cache, 0, qmgr, nullptr, nullptr)
                             : rfxAddCLQ(wa, ctx->Cache, 0, queue, nullptr, nullptr);
      }
    }
  }
  if (rc != 0) note(wa, rc, 0, 0, nullptr, nullptr, nullptr);
  xtrFNC_EXIT(fid, rc);
  return static_cast<int32_t>(rc);
}

extern "C" ReturnCode rrmSendCRD(ChannelWorkArea *wa, RepositoryContext *ctx, ClusterRecord *record,
                                 rfxCLUSTER_Q_MGR *target, int32_t *sent) noexcept {
  SendScope scope{record->ClusterName, nullptr, target, kQMgrKind, 0, rfxSTATE_LIVE};
  return send_all(wa, ctx, KJFN_rrmSendCRD, &scope, rfxQMF_CLUSRCVR_DEF, sent);
}

extern "C" ReturnCode rrmSendCSA(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                 rfxCLUSTER_Q_MGR *target, int32_t *count, const char *excluded) noexcept {
  SendScope scope{cluster, excluded, target, kQMgrKind, 0, rfxSTATE_LIVE | rfxSTATE_DELETED};
  return send_all(wa, ctx, KJFN_rrmSendCSA, &scope, rfxQMF_CLUSSDR_AUTO, count);
}

extern "C" ReturnCode rrmSendQ(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                               rfxCLUSTER_Q_MGR *target, int32_t *count, const char *excluded) noexcept {
  SendScope scope{cluster, excluded, target, kQueueKind, 0, rfxSTATE_LIVE | rfxSTATE_DELETED};
  return send_all(wa, ctx, KJFN_rrmSendQ, &scope, excluded != nullptr ? 0u : rfxQF_LOCAL, count);
}
