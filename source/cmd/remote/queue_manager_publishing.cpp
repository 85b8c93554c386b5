/*
 * What follows a stored queue-manager change: this queue manager's own
 * cluster-receiver is published to the cluster's full repositories (and the
 * first one in a cluster announced); a hand-defined cluster-sender makes this
 * queue manager announce itself to the repository it leads to; a publication
 * showing a queue manager becoming or ceasing to be a full repository makes
 * this one announce itself to the new one or place elsewhere what it had
 * placed with the old one. Also the lists that say for which clusters this
 * queue manager is a full repository.
 */
#include <algorithm>
#include <array>
#include <vector>
#include <cstring>

#include "control/channel_services.h"
#include "control/channel_stop.h"
#include "publication_format.h"
#include "queue_manager_internal.h"
#include "subscriptions.h"

namespace {

using namespace rrm;

constexpr uint32_t kCacheHeard = 0x10u;       // cache header flag 16
constexpr uint32_t kCacheFullForAll = 0x40u;  // cache header flag 64
constexpr uint32_t kRecordFullForAll = 0x1u;  // QmgrRecord flag 1
constexpr uint32_t kRecordHeard = 0x2u;       // QmgrRecord flag 2
constexpr int32_t kAnnouncement = 1017;
constexpr int32_t kForwardInHand = 0;  // a code without tables: the request in hand is forwarded

bool information(ReturnCode rc) { return rc == rrmRC_NO_REPOSITORY || rc == rrmRC_NOT_ALL_REACHED; }

// The announcement 1017 of this queue manager to one repository, which is marked as told.
ReturnCode announce_to(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *repository,
                       const char cluster[48], const char channel[20]) {
  rrmCOMMON common{};
  std::memcpy(common.DestQMgrId, repository->Wdr.QMgrIdentifier, 48);
  std::memcpy(common.ChannelName, channel, 20);
  if (ReturnCode rc = rrmMakePCF(wa, ctx, kAnnouncement, &common, nullptr, nullptr, cluster,
                                 static_cast<int64_t>(now()) + ctx->PublicationLifetime);
      rc != 0)
    return rc;
  if (ReturnCode rc = rrmPubRepos1(wa, ctx, repository); rc != 0) return rc;
  repository->Wdr.QMgrFlags |= rrmQMF_ANNOUNCED;
  for (ClusterRecord *r = first_record(repository); r != nullptr; r = next_record(r))
    if (live(r->State) && std::memcmp(r->ClusterName, cluster, 48) == 0) r->Flags |= rrmQMF_ANNOUNCED;
  return store_again(wa, ctx, repository);
}

// This queue manager's live cluster-receiver with a live record in the cluster, or null.
rfxCLUSTER_Q_MGR *own_receiver(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                               ClusterRecord **record) {
  struct Scope {
    const char *cluster;
    rfxCLUSTER_Q_MGR *found;
    ClusterRecord *record;
  } scope{cluster, nullptr, nullptr};
  (void)rfxEnumCLQMGR(
      wa, ctx->Cache, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF,
      [](ChannelWorkArea *, void *body, void *data) -> int32_t {
        auto *s = static_cast<Scope *>(data);
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
        if (!live(q->State)) return 0;
        if (ClusterRecord *r = record_in(q, s->cluster, true); r != nullptr) {
          s->found = q;
          s->record = r;
          return -1;
        }
        return 0;
      },
      &scope, 0);
  *record = scope.record;
  return scope.found;
}

// Context flag 1 is clear when one of this queue manager's receiver clusters is not a repository cluster.
bool full_for_every_receiver_cluster(ChannelWorkArea *wa, RepositoryContext *ctx) {
  struct Scope {
    RepositoryContext *ctx;
    bool all;
  } scope{ctx, true};
  (void)rfxEnumCLQMGR(
      wa, ctx->Cache, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF,
      [](ChannelWorkArea *, void *body, void *data) -> int32_t {
        auto *s = static_cast<Scope *>(data);
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
        if (!live(q->State)) return 0;
        for (ClusterRecord *r = first_record(q); r != nullptr; r = next_record(r))
          if (live(r->State) && rrmClusRepos(s->ctx, r->ClusterName) == 0) {
            s->all = false;
            return -1;
          }
        return 0;
      },
      &scope, 0);
  return scope.all;
}

void log_information(ChannelWorkArea *wa, ReturnCode rc, const char cluster[48]) {
  log_message(wa, rc, 0, 0, cluster, 48);
  rrmForgetInformation(wa, rc);
}

// Sends the message just built for the record's cluster; the information codes of sending are
// logged and leave *sent clear.
ReturnCode send_built(ChannelWorkArea *wa, RepositoryContext *ctx, ClusterRecord *record, RepositoryPair *pair,
                      int32_t *sent) {
  *sent = 0;
  std::memcpy(pair, record->Repository, sizeof *pair);
  const ReturnCode rc = rrmPubPCF(wa, ctx, record, pair, 0, nullptr, 0);
  if (information(rc)) {
    log_information(wa, rc, record->ClusterName);
    return 0;
  }
  if (rc == 0) *sent = 1;
  return rc;
}

// An announcement step whose only failure is that this queue manager has no receiver in the cluster.
ReturnCode announce(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *repository,
                    ClusterRecord *record) {
  const ReturnCode rc = rrmInitCSD(wa, ctx, repository, record);
  if (rc == rrmRC_NO_RECEIVER_IN_CLUSTER || information(rc)) return 0;  // logged where it arose
  return rc;
}

ReturnCode channel_services(ChannelWorkArea *wa, const char channel[20], int32_t start) {
  if (start != 0) return rrxStartChannel(channel, 0, wa);
  return rrxStopChannel(channel, rrxSTOP_FULL, rrxSTOP_QUIESCE, nullptr, 0, wa, nullptr);
}

bool by_request(uint32_t flags) { return (flags & rrmQMF_JOINED) == 0 && (flags & rrmQMF_SUSPENDED_BY_REQUEST) != 0; }

}  // namespace

extern "C" int32_t rrmSusResClqMgr(ChannelWorkArea *wa, void *body, void *data) noexcept {
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
  auto *s = static_cast<rrmSusResScope *>(data);
  RepositoryContext *ctx = s->Context;
  constexpr uint32_t kOwnReceiver = rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF;
  if (!live(q->State) || (q->Wdr.QMgrFlags & kOwnReceiver) != kOwnReceiver) return 0;
  // The listed clusters first: storing a record changes the chain under the walk.
  std::vector<std::array<char, 48>> listed;
  bool othersByRequest = true;
  for (ClusterRecord *r = first_record(q); r != nullptr; r = next_record(r)) {
    if (!live(r->State)) continue;
    if (rrmInClusList(r->ClusterName, s->Names, s->Count, nullptr) == 0) {
      othersByRequest = othersByRequest && by_request(r->Flags);
      continue;
    }
    std::array<char, 48> n;
    std::memcpy(n.data(), r->ClusterName, 48);
    listed.push_back(n);
  }
  bool listedByRequest = true, changed = false;
  rfxCLUSTER_Q_MGR *object = q;
  for (const auto &name : listed) {
    ClusterRecord *r = record_in(object, name.data(), true);
    if (r == nullptr) continue;
    listedByRequest = listedByRequest && by_request(r->Flags);
    uint32_t flags = r->Flags;
    if (s->Suspend != 0 && (flags & rrmQMF_JOINED) != 0) {
      flags &= ~rrmQMF_JOINED;
      if (s->Forced == 0)
        flags |= rrmQMF_SUSPENDED_BY_REQUEST;
      else
        flags &= ~rrmQMF_SUSPENDED_BY_REQUEST;
    } else if (s->Suspend == 0 && (flags & rrmQMF_JOINED) == 0) {
      if ((flags & rrmQMF_SUSPENDED_BY_REQUEST) == 0) s->NotFullyResumed = 1;
      flags = (flags | rrmQMF_JOINED) & ~rrmQMF_SUSPENDED_BY_REQUEST;
    } else {
      continue;
    }
    changed = true;
    ClusterRecord record = *r;
    record.Next = 0;
    record.Flags = flags;
    record.Sequence = object->Sequence + 1;
    object->Sequence = record.Sequence;
    rfxCLUSTER_Q_MGR *stored = nullptr;
    int32_t count = 0;
    const ReturnCode rc = rrmUpdateClqMgr(wa, ctx, rrmOP_STORE, 0, r->Flags, object->Wdr.QMgrFlags, object, object,
                                          &record, &stored, &count, object->Wdr.QMgrFlags);
    if (rrxCLASS(rc) != 0) return static_cast<int32_t>(rc);  // an information-class result is ignored
    if (stored != nullptr) object = stored;
  }
  bool joined = false;
  for (ClusterRecord *r = first_record(object); r != nullptr; r = next_record(r))
    if (live(r->State) && (r->Flags & rrmQMF_JOINED) != 0) joined = true;
  if (joined != ((object->Wdr.QMgrFlags & rrmQMF_JOINED) != 0)) {
    object->Wdr.QMgrFlags ^= rrmQMF_JOINED;
    ++object->Sequence;
    if (ReturnCode rc = store_again(wa, ctx, object); rc != 0) return static_cast<int32_t>(rc);
  }
  // A suspend or resume that changed no record leaves the channel as it is.
  if (!changed) return 0;
  rrmChannelAction channel = s->Channel != nullptr ? s->Channel : channel_services;
  const char *name = reinterpret_cast<const char *>(object->ChannelDef);
  ReturnCode rc = 0;
  if (s->Suspend != 0 && s->Forced == 0 && othersByRequest) rc = channel(wa, name, 0);
  if (s->Suspend == 0 && listedByRequest && othersByRequest) rc = channel(wa, name, 1);
  return rrxCLASS(rc) != 0 ? static_cast<int32_t>(rc) : 0;
}

extern "C" int32_t rrmInSusList(const RepositoryContext *ctx, const char name[48], int32_t *position) noexcept {
  int32_t block = 0;
  for (const SuspendedBlock *b = ctx->Suspended; b != nullptr; b = b->Next, ++block)
    for (int32_t i = 0; i < std::min(b->Count, rrmSUSPENDED_PER_BLOCK); ++i)
      if (std::memcmp(b->Names[i], name, 48) == 0) {
        if (position != nullptr) *position = block * rrmSUSPENDED_PER_BLOCK + i;
        return 1;
      }
  return 0;
}

extern "C" ReturnCode rrmUpdReposMgrForEveryClus(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  const bool all = (ctx->Flags & rrmFULL_REPOSITORY) != 0;
  const bool recorded = (ctx->Record.Flags & kRecordFullForAll) != 0;
  if (all == recorded) return 0;
  ClusterCacheHeader *h = ctx->Cache->Header;
  if (all) {
    ctx->Record.Flags |= kRecordFullForAll;
    ctx->Record.Flags &= ~kRecordHeard;
    rfi::set_flag(h, kCacheFullForAll);
    rfi::clear_flag(h, kCacheHeard);
  } else {
    ctx->Record.Flags &= ~kRecordFullForAll;
    rfi::clear_flag(h, kCacheFullForAll);
  }
  return write_qmgr_record(wa, ctx);
}

extern "C" ReturnCode rrmCheckForUnsolicitedCSA(ChannelWorkArea *wa, RepositoryContext *ctx,
                                                const char identifier[48], const ClusterRecord *record,
                                                int32_t *unsolicited) noexcept {
  struct Scope {
    const char *identifier;
    const char *cluster;
    bool found;
  } scope{identifier, record->ClusterName, false};
  // rrmMergedCSD: a CSD of this queue manager with the identifier and a live record in the cluster.
  const ReturnCode rc = rfxEnumCLQMGR(
      wa, ctx->Cache, rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF,
      [](ChannelWorkArea *, void *body, void *data) -> int32_t {
        auto *s = static_cast<Scope *>(data);
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
        if (!live(q->State) || std::memcmp(q->Wdr.QMgrIdentifier, s->identifier, 48) != 0) return 0;
        if (record_in(q, s->cluster, true) == nullptr) return 0;
        s->found = true;
        return -1;
      },
      &scope, 0);
  *unsolicited = scope.found ? 0 : 1;
  return rc;
}

extern "C" ReturnCode rrmPubPCF(ChannelWorkArea *wa, RepositoryContext *ctx, ClusterRecord *record,
                                RepositoryPair *pair, int32_t options, const char (*list)[48],
                                int32_t listCount) noexcept {
  if (rrmClusRepos(ctx, record->ClusterName) != 0)
    return rrmPubReposCon(wa, ctx, record->ClusterName, options, nullptr);
  if (list != nullptr && listCount > 0) {
    for (int32_t i = 0; i < listCount; ++i)
      if (ReturnCode rc = rrmPutToAKnownUuid(wa, ctx, list[i]); rc != 0) return rc;
    return 0;
  }
  DestinationPair destinations{};
  return rrmPubRepos2(wa, ctx, record->ClusterName, pair, 0, 0, &destinations);
}

extern "C" ReturnCode rrmPubClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation,
                                   rfxCLUSTER_Q_MGR *object, ClusterRecord *record, uint32_t,
                                   int32_t *published) noexcept {
  *published = 0;
  if (record == nullptr) return 0;
  rrmCOMMON common{};
  std::memcpy(common.ChannelName, object->ChannelDef, 20);
  const int32_t code = operation == rrmOP_DELETE ? 1005 : 1001;
  if (ReturnCode rc = rrmMakePCF(wa, ctx, code, &common, object, record, record->ClusterName, record->ExpiryTime);
      rc != 0)
    return rc;
  RepositoryPair pair{};
  if (ReturnCode rc = send_built(wa, ctx, record, &pair, published); rc != 0 || *published == 0) return rc;
  if (rrmClusRepos(ctx, record->ClusterName) != 0) {
    // Those that wait for a repository hear of it too.
    return rrmSatSubClqMgr(wa, ctx, object, record, rrmQMF_AWAITS_REPOS | rfxQMF_CLUSSDR_AUTO);
  }
  // A partial repository remembers where the record went.
  if (ClusterRecord *held = record_in(object, record->ClusterName, true); held != nullptr && held != record) {
    std::memcpy(held->Repository, &pair, sizeof pair);
    return store_again(wa, ctx, object);
  }
  std::memcpy(record->Repository, &pair, sizeof pair);
  return store_again(wa, ctx, object);
}

extern "C" ReturnCode rrmRemakeNoLongerRepos(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object,
                                             ClusterRecord *record, int32_t remakeAnnouncement) noexcept {
  if (remakeAnnouncement != 0) {
    ClusterRecord *ownRecord = nullptr;
    if (own_receiver(wa, ctx, record->ClusterName, &ownRecord) != nullptr) (void)announce(wa, ctx, object, record);
  }
  // Subscriptions and queues placed with the old repository in the cluster go to others.
  return rrmRemakePlacings(wa, ctx, record->ClusterName, object->Wdr.QMgrIdentifier);
}

extern "C" ReturnCode rrmInitCSD(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object,
                                 ClusterRecord *record) noexcept {
  ClusterRecord *ownRecord = nullptr;
  rfxCLUSTER_Q_MGR *own = own_receiver(wa, ctx, record->ClusterName, &ownRecord);
  if (own == nullptr) {
    // AKJ9419: this queue manager is not in the cluster yet; the repository hears of it later.
    log_message(wa, 0x10009419u, 0, 0, record->ClusterName, 48);
    return rrmRC_NO_RECEIVER_IN_CLUSTER;
  }
  int32_t sent = 0;
  if (ReturnCode rc = rrmSendCRD(wa, ctx, ownRecord, object, &sent); rc != 0 && !information(rc)) return rc;
  if (rrmClusRepos(ctx, record->ClusterName) == 0) {
    int32_t answer = 0;
    if (ReturnCode rc = rrmCheck2ReposSub(wa, ctx, record->ClusterName, object, &answer); rc != 0) return 0;
    if (answer != 0) return 0;
  }
  return announce_to(wa, ctx, object, record->ClusterName, reinterpret_cast<const char *>(object->ChannelDef));
}

extern "C" ReturnCode rrmInitCRD(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object,
                                 ClusterRecord *record, int32_t) noexcept {
  int32_t published = 0;
  if (ReturnCode rc = rrmPubClqMgr(wa, ctx, rrmOP_STORE, object, record, 0, &published); rc != 0) return rc;
  int32_t receivers = 0;
  if (ReturnCode rc = rrmCountClusCRD(wa, ctx, record->ClusterName, &receivers); rc != 0) return rc;
  if (published == 0 || receivers != 1) return 0;
  rrmCOMMON common{};
  std::memcpy(common.ChannelName, object->ChannelDef, 20);
  if (ReturnCode rc = rrmMakePCF(wa, ctx, kAnnouncement, &common, nullptr, nullptr, record->ClusterName,
                                 static_cast<int64_t>(now()) + ctx->PublicationLifetime);
      rc != 0)
    return rc;
  RepositoryPair pair{};
  return send_built(wa, ctx, record, &pair, &published);
}

extern "C" ReturnCode rrmPubForClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation,
                                      uint32_t changeFlags, uint32_t oldRecordFlags, uint32_t requestFlags,
                                      rfxCLUSTER_Q_MGR *, rfxCLUSTER_Q_MGR *stored, ClusterRecord *record,
                                      int32_t *count) noexcept {
  if (stored == nullptr || record == nullptr) return 0;
  const char *cluster = record->ClusterName;
  const bool full = rrmClusRepos(ctx, cluster) != 0;
  if ((requestFlags & rfxQMF_CLUSSDR_DEF) != 0 && (requestFlags & rfxQMF_CLUSSDR_AUTO) == 0) {
    if ((operation != rrmOP_STORE && operation != rrmOP_RESTATE) ||
        (changeFlags & (rrmCF_PUBLISH | rrmCF_CSD_NOT_IN_USE)) == 0)
      return 0;
    if ((stored->Wdr.QMgrFlags & rfxQMF_REPOS) != 0) return announce(wa, ctx, stored, record);
    log_message(wa, 0x10009427u, 0, 0, stored->ChannelDef, 20, cluster, 48, stored->Wdr.QMgrIdentifier, 48);
    return 0;
  }
  if ((requestFlags & rfxQMF_CLUSSDR_AUTO) != 0) {
    if ((changeFlags & rrmCF_CSD_NOT_REPOS) != 0) {
      log_message(wa, 0x10009427u, 0, 0, stored->ChannelDef, 20, cluster, 48, stored->Wdr.QMgrIdentifier, 48);
      if (!full) {
        rfxCLUSTER_Q_MGR former = *stored;
        std::memcpy(former.Wdr.QMgrIdentifier, ctx->TempQMgrId, 48);
        (void)rrmRemakeNoLongerRepos(wa, ctx, &former, record, 0);
      }
      return 0;
    }
    if ((changeFlags & rrmCF_UNSOLICITED) != 0) {
      log_message(wa, 0x00009430u, 0, 0, cluster, 48, ctx->SenderQMgr, 48, stored->ChannelDef, 20);
      return 0;
    }
    if ((changeFlags & rrmCF_NO_LONGER_REPOS) != 0)
      log_message(wa, 0x00009431u, 0, 0, stored->Wdr.QMgrIdentifier, 48, cluster, 48, stored->ChannelDef, 20);
    if ((changeFlags & rrmCF_NEW_REPOS) != 0)
      // A receiver missing in the cluster is no failure of the request: the announcement follows
      // when this queue manager joins, as for a hand-defined sender.
      if (ReturnCode rc = announce(wa, ctx, stored, record); rc != 0) return rc;
    if (full) {
      if (ReturnCode rc = rrmMakePCF(wa, ctx, kForwardInHand, nullptr, nullptr, nullptr, cluster, 0); rc != 0)
        return rc;
      // A removal struck here lives as long as the record it removes, and the removed queue
      // manager hears of it too.
      const bool forced = forced_here(ctx);
      if (forced) ctx->PubExpiry = record->ExpiryTime;
      const ReturnCode sent = rrmPubPCF(wa, ctx, record, nullptr, 0, nullptr, 0);
      if (information(sent))
        log_information(wa, sent, cluster);
      else if (sent != 0)
        return sent;
      if (forced)
        if (ReturnCode rc = rrmPutToAKnownUuid(wa, ctx, stored->Wdr.QMgrIdentifier); rc != 0 && !information(rc))
          return rc;
      // A delete looks for the subscriber's last automatic sender gone (1), a creation for its first back (0).
      if ((changeFlags & rrmCF_REMOTE_DELETE_NEWER) != 0)
        if (ReturnCode rc = rrmCheckForCSA(wa, ctx, cluster, stored->Wdr.QMgrIdentifier, 1); rc != 0) return rc;
      if (ReturnCode rc = rrmSatSubClqMgr(wa, ctx, stored, record, 0); rc != 0) return rc;
      if ((changeFlags & rrmCF_REMOTE_CREATED) != 0)
        if (ReturnCode rc = rrmCheckForCSA(wa, ctx, cluster, stored->Wdr.QMgrIdentifier, 0); rc != 0) return rc;
      if ((changeFlags & rrmCF_NEW_REPOS) != 0 || (ctx->Flags & rrmREFRESH) != 0) {
        // A new full repository holds the cluster itself, and a refresh asks afresh: what it had
        // subscribed to here goes.
        rrmSubScope scope{};
        scope.Context = ctx;
        scope.Cluster = cluster;
        scope.Identifier = stored->Wdr.QMgrIdentifier;
        return rfxEnumCLSUB(wa, ctx->Cache, 0, rrmRemoveSubsByUuid, &scope, 0);
      }
      return 0;
    }
    if ((changeFlags & rrmCF_NO_LONGER_REPOS) != 0)
      return rrmRemakeNoLongerRepos(wa, ctx, stored, record, (changeFlags & rrmCF_REMAKE_ANNOUNCEMENT) != 0 ? 1 : 0);
    if ((changeFlags & rrmCF_PUBLISHER_REPOS) != 0 && (changeFlags & rrmCF_NEW_REPOS) == 0)
      return announce(wa, ctx, stored, record);
    return 0;
  }
  if ((requestFlags & rfxQMF_CLUSRCVR_DEF) == 0) return 0;
  if (operation == rrmOP_DELETE) {
    int32_t published = 0;
    if (ReturnCode rc = rrmPubClqMgr(wa, ctx, operation, stored, record, oldRecordFlags, &published); rc != 0)
      return rc;
    if (count_receivers(wa, ctx, nullptr) == 0) {
      // Without a receiver nothing of ours is heard by a repository any more.
      rfi::clear_flag(ctx->Cache->Header, kCacheHeard);
      if ((ctx->Record.Flags & kRecordHeard) != 0) {
        ctx->Record.Flags &= ~kRecordHeard;
        if (ReturnCode rc = write_qmgr_record(wa, ctx); rc != 0) return rc;
      }
    }
    if (full_for_every_receiver_cluster(wa, ctx))
      ctx->Flags |= rrmFULL_REPOSITORY;
    else
      ctx->Flags &= ~rrmFULL_REPOSITORY;
    return rrmUpdReposMgrForEveryClus(wa, ctx);
  }
  if ((changeFlags & rrmCF_PUBLISH) == 0) {
    int32_t published = 0;
    if (ReturnCode rc = rrmPubClqMgr(wa, ctx, operation, stored, record, oldRecordFlags, &published); rc != 0)
      return rc;
    if (count != nullptr) *count += published;
    return 0;
  }
  return rrmInitCRD(wa, ctx, stored, record, 0);
}
