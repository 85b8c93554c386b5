/*
 * Handles three incoming requests (definitions available, query all, namelist changed) and moves
 * this queue manager's cluster-receiver definitions to another repository when one stops serving
 * the cluster. A handler first passes the message through rrmReadRequest and rrmCheckRecipient,
 * then looks up its sender or the affected objects. Replies take two steps that must stay
 * together: rrmMakePCF builds the request in hand, and a following rrmPubRepos1 or rrmPubRepos2
 * puts it. The enumeration callbacks share state through a scope structure on their caller's
 * stack. Object and cluster names are fixed 48-byte fields without a terminator, laid end to end
 * in lists.
 */
#include "queries_namelists.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "../zmain/commands/object_names.h"
#include "cache_reconcile.h"
#include "cluster_queue_changes.h"
#include "definitions/definition_fields.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "private_storage.h"
#include "publishing_to_repositories.h"
#include "queue_manager_changes.h"
#include "queue_manager_internal.h"
#include "subscriptions.h"
#include "suspend_resume.h"

namespace {

using rrm::log_message;
using rrm::record_failure;

constexpr uint16_t kComponent = 20;
constexpr int32_t kName = 48;
constexpr ReturnCode kMissingParts = 0x20009413u;
constexpr uint32_t kAnyQueue = 1;
constexpr int32_t kMaxRepositoryClusters = 256;

// Word 3 of the presence mask each request must carry.
constexpr uint32_t kRequiredAvailable = 0x17u;  // 5514, 5502, 5500, 5517
// rrmReadRequest tests (mask & required) == required, so a message that delivers 0x17 but lacks
// bit 0x100 fails here, although it would do for definitions available.
constexpr uint32_t kRequiredQueryAll = 0x117u;  // and 3501
constexpr uint32_t kRequiredNamelist = 0x30Fu;  // 5514, 5502, 5500, 5515, 2010, 2015

struct NamelistChange {
  char Name[48];
  char QMgrName[48];
};

// Compares raw bytes, so both names must be padded the same way; a name padded with zeros differs
// from the same name padded with blanks.
bool same(const char *a, const char *b, size_t n = kName) { return std::memcmp(a, b, n) == 0; }
const char *channel_of(const rfxCLUSTER_Q_MGR *q) { return reinterpret_cast<const char *>(q->ChannelDef); }

// The queue manager known through an automatically defined cluster-sender with the identifier,
// among the states given; the one InUse first.
rfxCLUSTER_Q_MGR *known_sender(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t states, const char identifier[48]) {
  rrm::QMgrArray found;
  // Kind 2 matches on the identifier. A failed lookup is cleared from the error record and
  // reported as null, so callers cannot tell it from a queue manager that is not known.
  if (found.Match(wa, ctx, states, 2, identifier) != 0) {
    rrxInitErrorRecord(&wa->Error);
    return nullptr;
  }
  rfxCLUSTER_Q_MGR *chosen = nullptr;
  for (int32_t i = 0; i < found.count; ++i) {
    rfxCLUSTER_Q_MGR *q = found.items[i];
    if ((q->Wdr.QMgrFlags & rfxQMF_CLUSSDR_AUTO) == 0) continue;
    // The first automatic sender is kept as a fallback; it gives way once, to the first one InUse,
    // and later ones cannot displace that. A result without InUse therefore means that none of the
    // automatic senders found has it.
    if (chosen == nullptr || ((q->Wdr.QMgrFlags & rfxQMF_INUSE) != 0 && (chosen->Wdr.QMgrFlags & rfxQMF_INUSE) == 0))
      chosen = q;
  }
  return chosen;
}

// This queue manager's cluster-receiver of the channel name in one of the states.
rfxCLUSTER_Q_MGR *own_receiver(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t states, const char channel[20]) {
  char key[kName];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, channel, 20);
  rrm::QMgrArray found;
  if (found.Match(wa, ctx, states, 3, key) != 0) {
    rrxInitErrorRecord(&wa->Error);
    return nullptr;
  }
  for (int32_t i = 0; i < found.count; ++i) {
    rfxCLUSTER_Q_MGR *q = found.items[i];
    // Another queue manager's entry could carry the same channel name; the identifier test keeps
    // only this queue manager's own.
    if ((q->Wdr.QMgrFlags & rfxQMF_CLUSRCVR_DEF) != 0 && same(q->Wdr.QMgrIdentifier, ctx->QMgrId)) return q;
  }
  return nullptr;
}

rrmCOMMON addressed_to(const rfxCLUSTER_Q_MGR *target, const char *cluster) {
  rrmCOMMON common;
  std::memset(&common, ' ', sizeof common);
  std::memcpy(common.DestQMgrId, target->Wdr.QMgrIdentifier, kName);
  std::memcpy(common.ChannelName, channel_of(target), 20);
  if (cluster != nullptr) std::memcpy(common.ClusterName, cluster, kName);
  return common;
}

void unknown_origin(ChannelWorkArea *wa, RepositoryContext *ctx, const char channel[20]) {
  record_failure(wa, rrmRC_UNKNOWN_OBJECT, ctx->CurrentRequest, 0, ctx->OriginQMgr, kName, channel, 20);
}

}  // namespace

// Reads the common block and the request's own object; false when it was consumed here (damaged:
// dead-lettered; lacking a required part: AKJ9413 and a report naming the request).
bool rrmReadRequest(ChannelWorkArea *wa, RepositoryContext *ctx, FunctionId fid, const char *label, const void *request,
                  int32_t length, uint32_t required, rrmCOMMON *common, void *object, const rrmPARM *table,
                  int32_t size, const char **names, int32_t *count, bool needNames) noexcept {
  std::memset(common, ' ', sizeof *common);
  uint32_t mask[3] = {};
  if (rrmExtrObj(wa, ctx, request, length, object, table, size, common, rrmTable_COMMON, rrmTable_COMMON_Size, names,
                 count, mask) != 0) {
    (void)rrmDeadLetter(wa, ctx);
    return false;
  }
  // With needNames the list must hold at least one name, because those callers copy the first 48
  // bytes of names without a further test. A changed namelist may be empty, so its handler passes
  // false.
  if ((mask[2] & required) == required && (!needNames || *count > 0)) return true;
  log_message(wa, kMissingParts, ctx->CurrentRequest, 0);
  xcsFFST(kComponent, xtrFID_INDEX(fid), 1, kMissingParts, xcsInserts(ctx->CurrentRequest, 0),
          xcsDumpList({{label, request, static_cast<uint32_t>(std::clamp(length, 0, 4096))}, {"Received mask", mask, 12}}),
          0, 0);
  return false;
}

extern "C" void rrmBlankPad(char *text, int32_t length) noexcept {
  if (text == nullptr || length <= 0) return;
  // Everything from the first zero byte on turns blank, including what follows it: the four bytes
  // A, B, zero, X become AB and two blanks. Text without a zero byte within length is left alone.
  char *end = static_cast<char *>(std::memchr(text, '\0', static_cast<size_t>(length)));
  if (end != nullptr) std::memset(end, ' ', static_cast<size_t>(text + length - end));
}

// ---- 1017: definitions available ----

extern "C" ReturnCode rrmDBAvailable(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t, const void *request,
                                     int32_t length) noexcept {
  rrmCOMMON in;
  const char *names = nullptr;
  int32_t count = 0;
  if (!rrmReadRequest(wa, ctx, KJFN_rrmDBAvailable, "Invalid DB_AVAILABLE message", request, length, kRequiredAvailable,
                    &in, nullptr, rrmTable_NULL, rrmTable_NULL_Size, &names, &count, true))
    return 0;
  if (rrmCheckRecipient(wa, ctx, &in) != 0) return 0;
  char cluster[kName];
  // needNames has made sure of a first name; further names in the list are not looked at.
  std::memcpy(cluster, names, kName);
  rfxCLUSTER_Q_MGR *origin = known_sender(wa, ctx, rfxSTATE_LIVE, ctx->OriginQMgr);
  if (origin == nullptr) {
    unknown_origin(wa, ctx, in.ChannelName);
    return rrmRC_UNKNOWN_OBJECT;
  }
  // A known sender that is not InUse gets no answer, and this is not an error.
  if ((origin->Wdr.QMgrFlags & rfxQMF_INUSE) == 0) return 0;
  rfxCLUSTER_Q_MGR *receiver = own_receiver(wa, ctx, rfxSTATE_LIVE, in.ChannelName);
  ClusterRecord *record = rrm::record_in(receiver, cluster, true);
  rrmCOMMON out = addressed_to(origin, cluster);
  // The channel named in the request belongs to the cluster: answer with its definition. Then,
  // only if this queue manager is a full repository of the cluster too, ask the sender with 1021
  // for what it holds.
  if (record != nullptr) {
    ReturnCode rc = rrmMakePCF(wa, ctx, 1001, &out, receiver, record, cluster, record->ExpiryTime);
    if (rc == 0) rc = rrmPubRepos1(wa, ctx, origin);
    if (rc != 0 || rrmClusRepos(ctx, cluster) == 0) return rc;
    rrmQRY_ALLDB query;
    std::memcpy(query.ChannelName, in.ChannelName, sizeof query.ChannelName);
    out = addressed_to(origin, cluster);
    rc = rrmMakePCF(wa, ctx, 1021, &out, &query, nullptr, cluster, 0);
    return rc != 0 ? rc : rrmPubRepos1(wa, ctx, origin);
  }
  log_message(wa, rrmRC_NOT_IN_CLUSTER, 0, 0, in.ChannelName, 20, cluster, kName, ctx->SenderQMgr, kName);
  rrmClusterScope scope{ctx, cluster};
  // The sender is marked as waiting, so that rrmPubtoAwaitingQmgrs can send it this queue
  // manager's cluster-receivers of the cluster later.
  if (const int32_t rc = rrmQmgrAwaitsRepos(wa, origin, &scope); rc != 0) return static_cast<ReturnCode>(rc);
  // A deleted definition still does for the reply, as it only has to describe the channel. Without
  // even that there is nothing to send, and the request ends with 0.
  if (receiver == nullptr) receiver = own_receiver(wa, ctx, rfxSTATE_LIVE | rfxSTATE_DELETED, in.ChannelName);
  if (receiver == nullptr) return 0;
  // The asker learns that this channel is not in the cluster: the definition with a record of
  // the cluster and nothing else.
  ClusterRecord empty{};
  std::memcpy(empty.ClusterName, cluster, kName);
  empty.State = rfxSTATE_LIVE;
  ReturnCode rc = rrmMakePCF(wa, ctx, 1026, &out, receiver, &empty, cluster, 0);
  return rc != 0 ? rc : rrmPubRepos1(wa, ctx, origin);
}

// ---- 1021: query all ----

extern "C" ReturnCode rrmQueryAllDB(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t, const void *request,
                                    int32_t length) noexcept {
  rrmCOMMON in;
  rrmQRY_ALLDB query;
  std::memset(&query, ' ', sizeof query);
  const char *names = nullptr;
  int32_t count = 0;
  if (!rrmReadRequest(wa, ctx, KJFN_rrmQueryAllDB, "Invalid Query All DB message", request, length, kRequiredQueryAll,
                    &in, &query, rrmTable_QRY_ALLDB, rrmTable_QRY_ALLDB_Size, &names, &count, true))
    return 0;
  if (rrmCheckRecipient(wa, ctx, &in) != 0) return 0;
  char cluster[kName];
  std::memcpy(cluster, names, kName);
  char channel[kName];
  std::memset(channel, ' ', sizeof channel);
  std::memcpy(channel, query.ChannelName, sizeof query.ChannelName);
  rrmSubScope find{};
  find.Context = ctx;
  find.Identifier = ctx->OriginQMgr;
  find.Channel = query.ChannelName;
  // The error record is cleared before and after this enumeration, because its outcome is judged
  // by find.Found alone and no error of the search may reach the steps below.
  rrxInitErrorRecord(&wa->Error);
  (void)rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_CLUSSDR_AUTO, rrmGetClqMgrUuCh, &find, 0);
  rrxInitErrorRecord(&wa->Error);
  auto *asker = static_cast<rfxCLUSTER_Q_MGR *>(find.Found);
  if (asker == nullptr) {
    unknown_origin(wa, ctx, query.ChannelName);
    return rrmRC_UNKNOWN_OBJECT;
  }
  ReturnCode first = 0;
  // Remembers the first failure while the remaining steps still run, so the asker gets as much as
  // can be sent. A code whose class is 0 does not count as a failure.
  auto keep = [&first](ReturnCode rc) {
    if (first == 0 && rrxCLASS(rc) != 0) first = rc;
  };
  int32_t sent = 0;
  if (rrmClusRepos(ctx, cluster) == 0) {
    // The asker is a full repository: this queue manager subscribes at it and tells it its own.
    keep(rrmSubRepos1(wa, ctx, asker, cluster));
    keep(rrmMakeAllSubsToCSD(wa, ctx, cluster, asker));
    keep(rrmSendQ(wa, ctx, cluster, asker, &sent, nullptr));
    rrmSubScope scope{};
    scope.Context = ctx;
    scope.Cluster = cluster;
    scope.Target = asker;
    rrxInitErrorRecord(&wa->Error);
    keep(rfxEnumCLQ(wa, ctx->Cache, 0, rrmQSubToCSD, &scope, 0));
    keep(rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_CLUSSDR_AUTO, rrmQmgrSubToCSD, &scope, 0));
    // Picks up an error that a callback recorded without it showing in the enumeration's result.
    // The record was cleared before the two enumerations, so what it holds now arose during them.
    keep(wa->Error.Code);
  } else {
    keep(rrmSendCSA(wa, ctx, cluster, asker, &sent, asker->Wdr.QMgrIdentifier));
    keep(rrmSendQ(wa, ctx, cluster, asker, &sent, asker->Wdr.QMgrIdentifier));
  }
  return first;
}

// ---- a repository that stopped being one ----

namespace {
// State carried from one rrmRePublishCRD call to the next: the first successful search sets Found,
// and later definitions are put straight to that repository.
struct RemakeScope {
  RepositoryContext *Context;
  const char *Cluster;
  const char *Old;             // the identifier of the repository that stopped being one
  rfxCLUSTER_Q_MGR *Found;     // the repository every definition of the cluster goes to next
  bool Done;
};
}  // namespace

extern "C" int32_t rrmRePublishCRD(ChannelWorkArea *wa, void *object, void *scope) noexcept {
  auto *s = static_cast<RemakeScope *>(scope);
  RepositoryContext *ctx = s->Context;
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(object);
  ClusterRecord *r = rrm::record_in(q, s->Cluster, false);
  if (r == nullptr) return 0;
  rrmCOMMON common;
  std::memset(&common, ' ', sizeof common);
  // A definition that is no longer live is republished as 1005 instead of 1001, with the record's
  // own expiry time. The common block stays blank because the destination is not settled yet.
  ReturnCode rc = rrmMakePCF(wa, ctx, r->State == rfxSTATE_LIVE ? 1001 : 1005, &common, q, r, s->Cluster,
                             r->ExpiryTime);
  if (rc != 0) return static_cast<int32_t>(rc);
  RepositoryPair pair;
  std::memcpy(&pair, r->Repository, sizeof pair);
  // Drops the old repository from the pair and moves the other one up: with the pair (A, B), the
  // loss of A gives (B, blank) and the loss of B gives (A, blank). Slot 1 is emptied in either
  // case, which frees it for the repository reached below.
  if (same(pair.Slot[0].Identifier, s->Old)) pair.Slot[0] = pair.Slot[1];
  std::memset(&pair.Slot[1], 0, sizeof pair.Slot[1]);
  std::memset(pair.Slot[1].Identifier, ' ', kName);
  // Without a remaining repository, and with none found yet, a definition is not put and only its
  // shortened pair is stored. Done permits a single search: if that reached nobody, later
  // definitions are not put either.
  if ((pair.Slot[0].Found != 0 && !s->Done) || s->Found != nullptr) {
    if (s->Found == nullptr) {
      DestinationPair reached{};
      rc = rrmPubRepos2(wa, ctx, s->Cluster, &pair, 0, 1, &reached);
      s->Found = reached.Second != nullptr ? reached.Second : reached.First;
      s->Done = true;
    } else {
      rc = rrmPubRepos1(wa, ctx, s->Found);
      if (rc == 0) {
        std::memcpy(pair.Slot[1].Identifier, s->Found->Wdr.QMgrIdentifier, kName);
        pair.Slot[1].Found = 1;
      }
    }
    if (rrxCLASS(rc) != 0) return static_cast<int32_t>(rc);
  }
  // Stored only after the put went through, so after a failed put the record still names its
  // earlier repositories.
  std::memcpy(r->Repository, &pair, sizeof pair);
  return static_cast<int32_t>(rrm::store_again(wa, ctx, q));
}

extern "C" ReturnCode rrmRemakeDBA(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                                   rfxCLUSTER_Q_MGR *oldRepository) noexcept {
  char old[kName];
  std::memcpy(old, oldRepository->Wdr.QMgrIdentifier, kName);
  RemakeScope scope{ctx, cluster, old, nullptr, false};
  rrxInitErrorRecord(&wa->Error);
  ReturnCode rc = rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_CLUSRCVR_DEF, rrmRePublishCRD, &scope, 0);
  if (rc != 0 || scope.Found == nullptr) return rc;
  rfxCLUSTER_Q_MGR *found = scope.Found;
  rrmCOMMON common = addressed_to(found, cluster);
  rc = rrmMakePCF(wa, ctx, 1017, &common, nullptr, nullptr, cluster, 0);
  if (rc == 0) rc = rrmPubRepos1(wa, ctx, found);
  if (rc != 0) return rc;
  // Marked only once the 1017 was put, on the object and on its record of the cluster;
  // rrmRemoveDBAFlag takes the record's mark off again.
  found->Wdr.QMgrFlags |= rrmQMF_ANNOUNCED;
  if (ClusterRecord *r = rrm::record_in(found, cluster, true); r != nullptr) r->Flags |= rrmQMF_ANNOUNCED;
  return rrm::store_again(wa, ctx, found);
}

extern "C" int32_t rrmRemoveDBAFlag(ChannelWorkArea *wa, void *object, void *scope) noexcept {
  auto *s = static_cast<rrmClusterScope *>(scope);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(object);
  ClusterRecord *r = rrm::record_in(q, s->Cluster, false);
  if (r == nullptr || (r->Flags & rrmQMF_ANNOUNCED) == 0) return 0;
  r->Flags &= ~rrmQMF_ANNOUNCED;
  (void)rrmUpdateBaseFlags(q, q);
  return static_cast<int32_t>(rrm::store_again(wa, s->Context, q));
}

// ---- 1019: a namelist changed ----

extern "C" ReturnCode rrmInquireQmgrNamelist(ChannelWorkArea *wa, RepositoryContext *, const char name[48],
                                             int32_t *isRepositoryNamelist) noexcept {
  *isRepositoryNamelist = 0;
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_Q_MGR;
  KJHOBJ h = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INQUIRE, &h, &cc, &reason);
  if (cc == KJCC_FAILED) {
    record_failure(wa, rfxRC_OPEN_FAILED, reason, 0, wa->QMgrName, kName);
    return rfxRC_OPEN_FAILED;
  }
  int32_t selector = KJCA_REPOSITORY_NAMELIST;
  char namelist[kName];
  KJINQ(wa->Hconn, h, 1, &selector, 0, nullptr, sizeof namelist, namelist, &cc, &reason);
  // The close has its own codes, so cc and reason still tell how the inquiry went, and the handle
  // is closed whether or not it failed.
  int32_t c2 = 0, r2 = 0;
  KJCLOSE(wa->Hconn, &h, KJCO_NONE, &c2, &r2);
  if (cc == KJCC_FAILED) {
    record_failure(wa, rfxRC_INQUIRE_FAILED, reason, 0, wa->QMgrName, kName);
    return rfxRC_INQUIRE_FAILED;
  }
  *isRepositoryNamelist = same(namelist, name) ? 1 : 0;
  return 0;
}

extern "C" ReturnCode rrmChangeQmgrReposNL(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names,
                                           int32_t count) noexcept {
  // The record holds 256 clusters; a longer namelist keeps its first 256.
  count = std::clamp(count, 0, kMaxRepositoryClusters);
  QmgrRecord &record = ctx->Record;
  // Works out the difference: a record of {A, B} and new names {B, C} give ending {A} and becoming
  // {C}, while B is left undisturbed. Both lists are copies, because the record's own list is
  // overwritten between rrmDoEnd and rrmDoEnd2.
  std::vector<char> ending, becoming;
  for (int32_t i = 0; i < record.FullRepositoryCount; ++i)
    if (rrmInClusList(record.FullRepositoryClusters[i], reinterpret_cast<const char(*)[48]>(names), count, nullptr) ==
        0)
      ending.insert(ending.end(), record.FullRepositoryClusters[i], record.FullRepositoryClusters[i] + kName);
  for (int32_t i = 0; i < count; ++i) {
    const char *name = names + static_cast<size_t>(i) * kName;
    if (rrmInClusList(name, record.FullRepositoryClusters, record.FullRepositoryCount, nullptr) == 0)
      becoming.insert(becoming.end(), name, name + kName);
  }
  const int32_t ended = static_cast<int32_t>(ending.size() / kName), became = static_cast<int32_t>(becoming.size() / kName);
  int32_t changed = 0;
  // rrmDoEnd runs while the record still lists the ended clusters, rrmDoEnd2 and rrmDoBecome once
  // it holds the new list. changed carries a result of the first half to the second.
  if (ended > 0)
    if (ReturnCode rc = rrmDoEnd(wa, ctx, ending.data(), ended, 0, &changed); rc != 0) return rc;
  std::memset(record.FullRepositoryClusters, 0, sizeof record.FullRepositoryClusters);
  if (count > 0) std::memcpy(record.FullRepositoryClusters, names, static_cast<size_t>(count) * kName);
  record.FullRepositoryCount = count;
  if (ended > 0)
    if (ReturnCode rc = rrmDoEnd2(wa, ctx, ending.data(), ended, changed); rc != 0) return rc;
  if (became > 0)
    if (ReturnCode rc = rrmDoBecome(wa, ctx, becoming.data(), became); rc != 0) return rc;
  if (ReturnCode rc = rrm::write_qmgr_record(wa, ctx); rc != 0) return rc;
  // The role is worked out again only when a full repository lost a cluster or a queue manager
  // without the flag gained one. With the flag set and clusters only gained, or without it and
  // clusters only lost, the function ends here.
  const bool full = (ctx->Flags & rrmFULL_REPOSITORY) != 0;
  if (!((full && ended > 0) || (!full && became > 0))) return 0;
  // Full repository of every cluster this queue manager's cluster-receivers are in, or not.
  ctx->Flags |= rrmFULL_REPOSITORY;
  (void)rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF, rrmReposForAll, ctx, 0);
  return rrmUpdReposMgrForEveryClus(wa, ctx);
}

ReturnCode rrmGetQueueNames(ChannelWorkArea *wa, RepositoryContext *, int32_t *count,
                            std::vector<char> *names) noexcept {
  *count = 0;
  names->clear();
  char all[kName];
  rriPad(all, kName, "*", kName);
  std::vector<zsl::ObjectName> found;
  zsl::ListStage stage = zsl::kListDefine;
  if (zsl::list_object_names(wa->Hconn, "rfxGetQueueNames", static_cast<int32_t>(kAnyQueue), all, &found, &stage) != 0)
    return rrmRC_QUEUE_NAMES_FAILED;
  names->reserve(found.size() * kName);
  for (const zsl::ObjectName &n : found) names->insert(names->end(), n.data(), n.data() + kName);
  *count = static_cast<int32_t>(found.size());
  return 0;
}

extern "C" ReturnCode rrmGetQueueAttrs(ChannelWorkArea *wa, const char name[48], int32_t *type,
                                       char clusters[96]) noexcept {
  ObjectSelector s = zsl::selector_of(kAnyQueue, name);
  // The order matters: character attributes come back packed in selector order, the cluster name
  // at offset 0 and the namelist name at 48, where rrmInquireQueueNamelist reads it. The one
  // integer selector fills type.
  int32_t selectors[3] = {KJCA_CLUSTER_NAME, KJCA_CLUSTER_NAMELIST, KJIA_Q_TYPE};
  int32_t cc = 0, reason = 0;
  lpiSPIInq1(wa->Hconn, &s, 3, selectors, 1, type, 2 * kName, clusters, &cc, &reason);
  return cc == KJCC_FAILED ? rrmRC_QUEUE_NAMES_FAILED : 0;
}

extern "C" ReturnCode rrmInquireQueueNamelist(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48],
                                              const char *names, int32_t count) noexcept {
  // An emptied namelist leaves its queues in no cluster, so the change is passed on as a delete.
  const int32_t kind = count == 0 ? rrmCHANGE_DELETE : rrmCHANGE_ADD;
  int32_t queues = 0;
  std::vector<char> list;
  if (ReturnCode rc = rrmGetQueueNames(wa, ctx, &queues, &list); rc != 0) return rc;
  for (int32_t i = 0; i < queues; ++i) {
    const char *queue = list.data() + static_cast<size_t>(i) * kName;
    int32_t type = 0;
    char clusters[2 * kName];
    if (rrmGetQueueAttrs(wa, queue, &type, clusters) != 0) continue;  // gone since it was listed
    if (!same(clusters + kName, name)) continue;
    // The queue as the reconcile publishes it, so that nothing but its clusters changes.
    rfxCLUSTER_Q q;
    char cluster[kName], namelist[kName];
    if (!rfxClusterQueueOf(wa, ctx, queue, &q, cluster, namelist)) continue;
    ClusterRecord none{};
    if (ReturnCode rc = rrmRecoClq(wa, ctx, &q, &none, names, count, kind, rrmORIGIN_HERE); rc != 0) return rc;
  }
  return 0;
}

extern "C" ReturnCode rrmInquireChannelNamelist(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48],
                                                const char *names, int32_t count) noexcept {
  const int32_t kind = count == 0 ? rrmKIND_DELETE : rrmKIND_CHANGE;
  ChannelDefFile *file = nullptr;
  std::vector<uint8_t> object;
  // The argument 1 starts the scan and 0 continues it; file and object keep their state between
  // the calls, and the file has to be closed here after a failure too.
  ReturnCode rc = rfxGenCLQMGRFromChanDefns(wa, ctx, 1, name, &file, &object);
  while (rc == 0) {
    ClusterRecord none{};
    rc = rrmRecoClqMgr(wa, ctx, reinterpret_cast<rfxCLUSTER_Q_MGR *>(object.data()), &none, names, count, kind,
                       rrmORIGIN_LOCAL);
    if (rc != 0) break;
    rc = rfxGenCLQMGRFromChanDefns(wa, ctx, 0, name, &file, &object);
  }
  if (file != nullptr) (void)rrxCloseChannelDef(file, wa);
  // The loop ends only with a nonzero rc, so this code marks the regular end of the scan: its
  // error is cleared and 0 returned. Other codes are failures and go back to the caller unchanged.
  if (rc == 0x20809901u) {
    rrxInitErrorRecord(&wa->Error);
    return 0;
  }
  return rc;
}

extern "C" ReturnCode rrmChangeNamelist(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t, const void *request,
                                        int32_t length) noexcept {
  rrmCOMMON in;
  NamelistChange change;
  std::memset(&change, ' ', sizeof change);
  const char *names = nullptr;
  int32_t count = 0;
  if (!rrmReadRequest(wa, ctx, KJFN_rrmChangeQmgrReposNL, "Invalid CHANGE_NAMELIST message", request, length,
                    kRequiredNamelist, &in, &change, rrmTable_NAMELIST, rrmTable_NAMELIST_Size, &names, &count, false))
    return 0;
  if (rrmCheckRecipient(wa, ctx, &in) != 0) return 0;
  // The names are those the namelist holds now; an emptied one lists none.
  std::vector<char> kept(names, names + static_cast<size_t>(names != nullptr ? count : 0) * kName);
  // Keeps count in step with kept, which is empty when there are no names; otherwise the functions
  // below would read past its end.
  if (names == nullptr) count = 0;
  int32_t repository = 0;
  // The repository role is settled before queues and channels are reconciled, and a failure in one
  // stage skips those after it.
  if (ReturnCode rc = rrmInquireQmgrNamelist(wa, ctx, change.Name, &repository); rc != 0) return rc;
  if (repository != 0)
    if (ReturnCode rc = rrmChangeQmgrReposNL(wa, ctx, kept.data(), count); rc != 0) return rc;
  if (ReturnCode rc = rrmInquireQueueNamelist(wa, ctx, change.Name, kept.data(), count); rc != 0) return rc;
  return rrmInquireChannelNamelist(wa, ctx, change.Name, kept.data(), count);
}
