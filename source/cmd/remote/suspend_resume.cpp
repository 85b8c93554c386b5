/*
 * Suspend, resume, becoming and ending a full repository, and force-removal,
 * as the repository manager carries them out (suspend_resume.h).
 *
 * Records: the context's QmgrRecord with its full-repository list and its
 * chain of suspended cluster names (process memory of akjrrmfa's one thread),
 * and the cache objects each change republishes or removes. Every request is
 * one unit of work of the main loop: a failure returned here backs out the
 * cache records and the QmgrRecord written for it, and the in-memory lists
 * are read again from the repository queue at the restart, so a crash in the
 * middle leaves the state of the request before.
 *
 * No locks of its own: the cache changes go through the owner's functions.
 */
#include "suspend_resume.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "cache_reconcile.h"
#include "control/channel_stop.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "publishing_to_repositories.h"
#include "refresh.h"
#include "publication_format.h"
#include "status/channel_status_table.h"
#include "queue_manager_internal.h"
#include "subscriptions.h"
#include "trace.h"

namespace {

using namespace rrm;

constexpr uint16_t kComponent = 20;
constexpr uint32_t kErrorLog = 0;
constexpr size_t kName = 48;
constexpr uint32_t kMissingParameter = 0x20009413u;
constexpr uint32_t kSuspendDone = 0x00009443u, kResumeDone = 0x00009444u;
constexpr uint32_t kNotRepository = 0x00009440u, kRemoved = 0x00009441u, kNotKnown = 0x00009426u;
constexpr uint32_t kNoStorage = rrmRC_NO_STORAGE;
constexpr uint32_t kCacheHeard = 0x10u, kCacheFullForAll = 0x40u;  // cache header flags
constexpr uint32_t kRecordHeard = 0x2u;                              // QmgrRecord flag
// Request header parameters in the third word of the presence mask.
constexpr uint32_t kOrigin = 0x1u, kDestination = 0x2u, kClusters = 0x4u, kSender = 0x8u, kMode = 0x100u,
                   kRemovedName = 0x100u;
constexpr int32_t kForced = 0;  // the suspend mode that leaves the channels running
constexpr uint32_t kForceRemoveStep = 10;

using Names = const char (*)[48];
Names as_names(const char *names) { return reinterpret_cast<Names>(names); }

// A request that lacks one of the parameters it must carry is reported and consumed.
void invalid(ChannelWorkArea *wa, int32_t code, FunctionId fid, const char *label, const void *request,
             int32_t length, const uint32_t mask[3]) {
  // The report before the log entry: whoever reads the entry finds the report already there.
  xcsFFST(kComponent, xtrFID_INDEX(fid), 1, kMissingParameter, xcsInserts(static_cast<uint32_t>(code), 0),
          xcsDumpList({{label, request, static_cast<uint32_t>(std::clamp(length, 0, 4096))},
                       {"Received mask", mask, 12}}),
          0, 0);
  log_message(wa, kMissingParameter, code, 0);
}

// The request's parameters that fit nowhere: dead-lettered and consumed, as the loop does.
ReturnCode malformed(ChannelWorkArea *wa, RepositoryContext *ctx) {
  (void)rrmDeadLetter(wa, ctx);
  return 0;
}

void clear_counters(CacheHandle *h) {
  h->SubsAdded = h->SubsDeleted = h->QMgrsAdded = h->QMgrsDeleted = h->QueuesAdded = h->QueuesDeleted = 0;
}

// The names of a request copied out: the request buffer may be replaced while they are in use.
std::vector<char> copy_names(const char *names, int32_t count) {
  if (names == nullptr || count <= 0) return {};
  return std::vector<char>(names, names + kName * static_cast<size_t>(count));
}

// The chain as one sequence of positions: block number x 256 + index.
char *name_at(SuspendedBlock *head, int32_t position) {
  SuspendedBlock *b = head;
  for (int32_t i = position / rrmSUSPENDED_PER_BLOCK; i > 0 && b != nullptr; --i) b = b->Next;
  return b != nullptr ? b->Names[position % rrmSUSPENDED_PER_BLOCK] : nullptr;
}

bool append_name(RepositoryContext *ctx, const char name[48]) {
  SuspendedBlock **link = &ctx->Suspended;
  SuspendedBlock *last = nullptr;
  while (*link != nullptr) {
    last = *link;
    link = &last->Next;
  }
  if (last == nullptr || last->Count >= rrmSUSPENDED_PER_BLOCK) {
    last = static_cast<SuspendedBlock *>(std::calloc(1, sizeof(SuspendedBlock)));
    if (last == nullptr) return false;
    *link = last;
  }
  std::memcpy(last->Names[last->Count++], name, kName);
  ++ctx->Record.SuspendedCount;
  return true;
}

// Every block but the last stays full: the names behind the position move down one place across
// the blocks, and an emptied last block is freed.
void remove_name(RepositoryContext *ctx, int32_t position) {
  int32_t total = 0;
  for (const SuspendedBlock *b = ctx->Suspended; b != nullptr; b = b->Next) total += b->Count;
  for (int32_t p = position; p + 1 < total; ++p)
    std::memcpy(name_at(ctx->Suspended, p), name_at(ctx->Suspended, p + 1), kName);
  SuspendedBlock **link = &ctx->Suspended;
  while ((*link)->Next != nullptr) link = &(*link)->Next;
  SuspendedBlock *last = *link;
  std::memset(last->Names[--last->Count], 0, kName);
  if (last->Count == 0) {
    std::free(last);
    *link = nullptr;
  }
  --ctx->Record.SuspendedCount;
}

// Every subscription of the cluster goes.
ReturnCode remove_subscriptions(ChannelWorkArea *wa, RepositoryContext *ctx, const char *cluster) {
  rrmSubScope scope{};
  scope.Context = ctx;
  scope.Cluster = cluster;
  return rfxEnumCLSUB(wa, ctx->Cache, 0, rrmRemoveAllSubs, &scope, 0);
}

// The queue managers that wait, or are to wait, for a full repository of the cluster.
ReturnCode for_waiting(ChannelWorkArea *wa, RepositoryContext *ctx, const char *cluster, uint32_t flags,
                       rfxEnumCallback callback) {
  rrmClusterScope scope{ctx, cluster};
  return rfxEnumCLQMGR(wa, ctx->Cache, flags, callback, &scope, 0);
}

ReturnCode enumerate_receivers(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names, int32_t count,
                               int32_t direction, int32_t endAll, int32_t *changed) {
  rrmBecEndScope scope{ctx, as_names(names), count, 0, direction, endAll};
  const ReturnCode rc = rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF, rrmBecEndClqMgr, &scope, 0);
  if (changed != nullptr) *changed = scope.Changed;
  return rc;
}

}  // namespace

// ---- suspend and resume ----------------------------------------------------------------------

extern "C" ReturnCode rrmUpdateSuspendList(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names,
                                           int32_t count, int32_t suspend) noexcept {
  xtrFNC_ENTRY(KJFN_rrmUpdateSuspendList);
  ReturnCode rc = 0;
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    const char *name = names + kName * static_cast<size_t>(i);
    int32_t position = 0;
    const bool listed = rrmInSusList(ctx, name, &position) != 0;
    if (suspend != 0 && !listed) {
      if (!append_name(ctx, name)) {
        rc = kNoStorage;
        record_failure(wa, rc, static_cast<int32_t>(sizeof(SuspendedBlock)), 0);
      }
    } else if (suspend == 0 && listed) {
      remove_name(ctx, position);
    }
  }
  if (rc == 0) rc = write_qmgr_record(wa, ctx);
  xtrFNC_EXIT(KJFN_rrmUpdateSuspendList, rc);
  return rc;
}

extern "C" ReturnCode rrmSuspendResume(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code,
                                       const void *request, int32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_rrmSuspendResume);
  clear_counters(ctx->Cache);
  const bool suspend = code == 1010;
  int32_t mode = 1;
  rrmCOMMON common{};
  const char *names = nullptr;
  int32_t count = 0;
  uint32_t mask[3] = {};
  ReturnCode rc = 0;
  const uint32_t required = suspend ? kOrigin | kDestination | kClusters | kSender | kMode
                                    : kOrigin | kDestination | kClusters;
  if (rrmExtrObj(wa, ctx, request, length, &mode, rrmTable_SUSRES, rrmTable_SUSRES_Size, &common, rrmTable_COMMON,
                 rrmTable_COMMON_Size, &names, &count, mask) != 0) {
    rc = malformed(wa, ctx);
  } else if ((mask[2] & required) != required) {
    invalid(wa, code, KJFN_rrmSuspendResume, "Invalid SUSPEND/RESUME message", request, length, mask);
  } else if ((rc = rrmCheckRecipient(wa, ctx, &common)) == 0) {
    const std::vector<char> clusters = copy_names(names, count);
    rc = rrmUpdateSuspendList(wa, ctx, clusters.data(), count, suspend ? 1 : 0);
    if (rc == 0) {
      rrxInitErrorRecord(&wa->Error);
      rrmSusResScope scope{ctx, as_names(clusters.data()), count, suspend ? 1 : 0, mode == kForced ? 1 : 0, 0,
                           nullptr};
      rc = rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_CLUSRCVR_DEF, rrmSusResClqMgr, &scope, 0);
      const uint32_t recorded = wa->Error.Code;
      // Told whatever the walk met, so that the administrator sees how far it went.
      log_message(wa, suspend ? kSuspendDone : kResumeDone, static_cast<int32_t>(ctx->Cache->QMgrsAdded), 0,
                  clusters.data(), count > 0 ? static_cast<int32_t>(kName) : 0);
      if (rc == 0 && recorded != 0 && rrxCLASS(recorded) != 0) rc = recorded;
    }
  }
  xtrFNC_EXIT(KJFN_rrmSuspendResume, rc);
  return rc;
}

// ---- becoming and ending a full repository -------------------------------------------------------

extern "C" int32_t rrmBecEndClqMgr(ChannelWorkArea *wa, void *object, void *data) noexcept {
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(object);
  auto *s = static_cast<rrmBecEndScope *>(data);
  RepositoryContext *ctx = s->Context;
  constexpr uint32_t kOwnReceiver = rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF;
  if ((q->Wdr.QMgrFlags & kOwnReceiver) != kOwnReceiver) return 0;
  const bool becoming = s->Direction == 0;
  // The clusters to change first: storing a record changes the chain under the walk.
  std::vector<std::array<char, 48>> listed;
  for (ClusterRecord *r = first_record(q); r != nullptr; r = next_record(r)) {
    if (gone(r->State) || rrmInClusList(r->ClusterName, s->Names, s->Count, nullptr) == 0) continue;
    const bool repos = (r->Flags & rfxQMF_REPOS) != 0;
    if (becoming == repos) continue;
    std::array<char, 48> n;
    std::memcpy(n.data(), r->ClusterName, 48);
    listed.push_back(n);
  }
  if (listed.empty()) return 0;
  const uint32_t number = q->Sequence + 1;
  uint32_t updateFlags = 0;
  rfxCLUSTER_Q_MGR *held = q;
  for (const auto &name : listed) {
    ClusterRecord *r = record_in(held, name.data(), false);
    if (r == nullptr) continue;
    ClusterRecord record = *r;
    record.Next = 0;
    if (becoming) {
      record.Flags |= rfxQMF_REPOS;
      held->Wdr.QMgrFlags |= rfxQMF_REPOS;
    } else {
      record.Flags &= ~rfxQMF_REPOS;
      if (s->EndAll != 0) held->Wdr.QMgrFlags &= ~rfxQMF_REPOS;
    }
    record.Sequence = number;
    held->Sequence = number;
    ++s->Changed;
    rrxInitErrorRecord(&wa->Error);
    rfxCLUSTER_Q_MGR *stored = nullptr;
    int32_t published = 0;
    const ReturnCode rc = rrmUpdateClqMgr(wa, ctx, rrmOP_STORE, updateFlags, r->Flags, held->Wdr.QMgrFlags, held,
                                          held, &record, &stored, &published, held->Wdr.QMgrFlags);
    if (wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
    if (rrxCLASS(rc) != 0) return static_cast<int32_t>(rc);
    if (stored != nullptr) held = stored;
    // A receiver that has become a repository of a cluster announces itself there as a new one.
    if (becoming) updateFlags = rrmCF_PUBLISH;
  }
  return 0;
}

extern "C" int32_t rrmQSubscribeOnEndRepos(ChannelWorkArea *wa, void *object, void *data) noexcept {
  auto *q = static_cast<rfxCLUSTER_Q *>(object);
  auto *s = static_cast<rrmClusterScope *>(data);
  if (gone(q->State)) return 0;
  return static_cast<int32_t>(rrmSubscribeToACLQ(wa, s->Context, q->Wqr.QName, s->Cluster));
}

extern "C" int32_t rrmRemoveRemoteCLQ(ChannelWorkArea *wa, void *object, void *data) noexcept {
  auto *q = static_cast<rfxCLUSTER_Q *>(object);
  auto *s = static_cast<rrmClusterScope *>(data);
  for (ClusterRecord *r = rfi::first_record(&q->Wqr, q->Wqr.ClusterRecOffset); r != nullptr; r = next_record(r)) {
    if (gone(r->State) || (r->Flags & rfxQF_LOCAL) != 0 || std::memcmp(r->ClusterName, s->Cluster, kName) != 0)
      continue;
    return static_cast<int32_t>(rfxDeleteCLQ(wa, s->Context->Cache, rfxDEL_REMOVE, q, r, nullptr));
  }
  return 0;
}

extern "C" int32_t rrmReposForAll(ChannelWorkArea *, void *object, void *data) noexcept {
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(object);
  auto *ctx = static_cast<RepositoryContext *>(data);
  if (!live(q->State)) return 0;
  for (ClusterRecord *r = first_record(q); r != nullptr; r = next_record(r))
    if (live(r->State) && rrmClusRepos(ctx, r->ClusterName) == 0) {
      ctx->Flags &= ~rrmFULL_REPOSITORY;
      return -1;
    }
  return 0;
}

extern "C" ReturnCode rrmDoEnd(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names, int32_t count,
                               int32_t endAll, int32_t *changed) noexcept {
  xtrFNC_ENTRY(KJFN_rrmDoEnd);
  int32_t records = 0;
  ReturnCode rc = enumerate_receivers(wa, ctx, names, count, 1, endAll, &records);
  // A repository held every subscription of its clusters; as a member it keeps none of them, and
  // what it knew of others must be confirmed by a full repository again.
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    const char *cluster = names + kName * static_cast<size_t>(i);
    rc = remove_subscriptions(wa, ctx, cluster);
    if (rc == 0) rc = for_waiting(wa, ctx, cluster, rfxQMF_CLUSSDR_AUTO, rrmQmgrAwaitsRepos);
  }
  *changed = records > 0 ? 1 : 0;
  xtrFNC_EXIT(KJFN_rrmDoEnd, rc);
  return rc;
}

extern "C" ReturnCode rrmDoEnd2(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names, int32_t count,
                                int32_t changed) noexcept {
  xtrFNC_ENTRY(KJFN_rrmDoEnd2);
  ReturnCode rc = 0;
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    rrmClusterScope scope{ctx, names + kName * static_cast<size_t>(i)};
    rc = rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_CLUSSDR_AUTO, rrmRefreshCLQMGR, &scope, 0);
    if (rc == 0) rc = rfxEnumCLQ(wa, ctx->Cache, 0, rrmRemoveRemoteCLQ, &scope, 0);
  }
  ClusterCacheHeader *h = ctx->Cache->Header;
  if (rc == 0 && changed == 0) {
    rfi::clear_flag(h, kCacheHeard);
    if ((ctx->Record.Flags & kRecordHeard) != 0) {
      ctx->Record.Flags &= ~kRecordHeard;
      rc = write_qmgr_record(wa, ctx);
    }
  } else if (rc == 0) {
    for (int32_t i = 0; i < count && rc == 0; ++i) {
      RepositoryPair pair{};
      DestinationPair destinations{};
      rc = rrmSubRepos2(wa, ctx, names + kName * static_cast<size_t>(i), &pair, &destinations);
      // No other full repository of the cluster known yet: logged, and the end goes on; the
      // subscription is placed when one becomes known. Failing the request would only restart
      // the repository manager into the same end.
      if (rc == rrmRC_NO_REPOSITORY) {
        (void)rrxReportError(wa->Subpool, &wa->Error, 0);
        rrmForgetInformation(wa, rc);
        rc = 0;
      }
    }
    const bool afresh = (h->Flags & kCacheHeard) == 0 || (h->Flags & kCacheFullForAll) != 0;
    for (int32_t i = 0; i < count && rc == 0; ++i) {
      const char *cluster = names + kName * static_cast<size_t>(i);
      if (afresh) {
        rrmClusterScope scope{ctx, cluster};
        rc = rfxEnumCLQ(wa, ctx->Cache, 0, rrmQSubscribeOnEndRepos, &scope, 0);
        rrmSubScope subScope{};
        subScope.Context = ctx;
        subScope.Cluster = cluster;
        if (rc == 0) rc = rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_CLUSSDR_AUTO, rrmMakeSubsForQmgr, &subScope, 0);
      } else {
        rc = rrmRemakeAllSubsNewClus(wa, ctx, cluster);
      }
    }
    if (rc == 0) {
      rfi::set_flag(h, kCacheHeard);
      if ((ctx->Record.Flags & kRecordHeard) == 0) {
        ctx->Record.Flags |= kRecordHeard;
        rc = write_qmgr_record(wa, ctx);
      }
    }
  }
  xtrFNC_EXIT(KJFN_rrmDoEnd2, rc);
  return rc;
}

extern "C" ReturnCode rrmDoBecome(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names,
                                  int32_t count) noexcept {
  xtrFNC_ENTRY(KJFN_rrmDoBecome);
  ReturnCode rc = enumerate_receivers(wa, ctx, names, count, 0, 0, nullptr);
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    const char *cluster = names + kName * static_cast<size_t>(i);
    rc = for_waiting(wa, ctx, cluster, rrmQMF_AWAITS_REPOS | rfxQMF_CLUSSDR_AUTO, rrmPubtoAwaitingQmgrs);
    // A full repository holds everything of its cluster: it subscribes to nothing there.
    if (rc == 0) rc = remove_subscriptions(wa, ctx, cluster);
  }
  xtrFNC_EXIT(KJFN_rrmDoBecome, rc);
  return rc;
}

extern "C" ReturnCode rrmRecoBecomeEnd(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t request,
                                       const char *clusters, int32_t count) noexcept {
  xtrFNC_ENTRY(KJFN_rrmRecoBecomeEnd);
  if (count == 0) rrmRecordCall(ctx, "rrmRecoBecomeEnd", request, nullptr, nullptr, nullptr, nullptr);
  for (int32_t i = 0; i < count; ++i)
    rrmRecordCall(ctx, "rrmRecoBecomeEnd", request, nullptr, nullptr, clusters + kName * static_cast<size_t>(i),
                  nullptr);
  const int32_t held = std::clamp(ctx->Record.FullRepositoryCount, 0, 256);
  const std::vector<char> before(&ctx->Record.FullRepositoryClusters[0][0],
                                 &ctx->Record.FullRepositoryClusters[0][0] + kName * static_cast<size_t>(held));
  const bool endAll = request == rfxBECOME_PARTIAL;
  const int32_t wanted = endAll ? 0 : std::clamp(count, 0, 256);
  const std::vector<char> after = copy_names(clusters, wanted);
  std::vector<char> ending, becoming;
  for (int32_t i = 0; i < held; ++i) {
    const char *name = before.data() + kName * static_cast<size_t>(i);
    if (endAll || rrmInClusList(name, as_names(after.data()), wanted, nullptr) == 0)
      ending.insert(ending.end(), name, name + kName);
  }
  for (int32_t i = 0; i < wanted; ++i) {
    const char *name = after.data() + kName * static_cast<size_t>(i);
    if (rrmInClusList(name, as_names(before.data()), held, nullptr) == 0 &&
        rrmInClusList(name, as_names(becoming.data()), static_cast<int32_t>(becoming.size() / kName), nullptr) == 0)
      becoming.insert(becoming.end(), name, name + kName);
  }
  const int32_t ends = static_cast<int32_t>(ending.size() / kName);
  const int32_t becomes = static_cast<int32_t>(becoming.size() / kName);
  ReturnCode rc = 0;
  int32_t changed = 0;
  if (ends > 0) rc = rrmDoEnd(wa, ctx, ending.data(), ends, endAll ? 1 : 0, &changed);
  if (rc == 0) {
    std::memset(ctx->Record.FullRepositoryClusters, 0, sizeof ctx->Record.FullRepositoryClusters);
    if (!after.empty()) std::memcpy(ctx->Record.FullRepositoryClusters, after.data(), after.size());
    ctx->Record.FullRepositoryCount = wanted;
    if (ends > 0) rc = rrmDoEnd2(wa, ctx, ending.data(), ends, changed);
    if (becomes > 0) {
      const ReturnCode became = rrmDoBecome(wa, ctx, becoming.data(), becomes);
      if (rc == 0) rc = became;
    }
    const ReturnCode written = write_qmgr_record(wa, ctx);
    if (rc == 0) rc = written;
  }
  const bool full = (ctx->Flags & rrmFULL_REPOSITORY) != 0;
  if (rc == 0 && ((full && ends > 0) || (!full && becomes > 0))) {
    ctx->Flags |= rrmFULL_REPOSITORY;
    rc = rfxEnumCLQMGR(wa, ctx->Cache, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF, rrmReposForAll, ctx, 0);
    if (rc == 0) rc = rrmUpdReposMgrForEveryClus(wa, ctx);
  }
  xtrFNC_EXIT(KJFN_rrmRecoBecomeEnd, rc);
  return rc;
}

extern "C" ReturnCode rrmBecomeEnd(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                                   int32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_rrmBecomeEnd);
  rrmCOMMON common{};
  const char *names = nullptr;
  int32_t count = 0;
  uint32_t mask[3] = {};
  ReturnCode rc = 0;
  const uint32_t required = code == rfxBECOME_FULL ? kOrigin | kDestination | kClusters : kOrigin | kDestination;
  if (rrmExtrObj(wa, ctx, request, length, &common, rrmTable_COMMON, rrmTable_COMMON_Size, nullptr, nullptr, 0,
                 &names, &count, mask) != 0) {
    rc = malformed(wa, ctx);
  } else if ((mask[2] & required) != required) {
    invalid(wa, code, KJFN_rrmBecomeEnd, "Invalid BEGIN/END message", request, length, mask);
  } else if ((rc = rrmCheckRecipient(wa, ctx, &common)) == 0) {
    const std::vector<char> clusters = copy_names(names, count);
    rc = rrmRecoBecomeEnd(wa, ctx, code, clusters.data(), count);
  }
  xtrFNC_EXIT(KJFN_rrmBecomeEnd, rc);
  return rc;
}

// ---- force-removal -------------------------------------------------------------------------------

namespace {

constexpr int32_t kQuiesceChecks = 10;

// Whether the answer of a channel stop only says that there was nothing to stop.
bool nothing_to_stop(ReturnCode rc) { return rc == rrcW_CHANNEL_NOT_ACTIVE || rc == rrcE_CHANNEL_NOT_FOUND; }

// Waits while the channel's status entry shows an agent at work: once a second, at most ten times.
void wait_until_inactive(ChannelWorkArea *wa, const char channel[20]) {
  HCHLSTATUS entry = nullptr;
  if (rrxAccessStatusEntry(channel, &entry, wa) != 0) return;
  for (int32_t i = 0; i < kQuiesceChecks; ++i) {
    ChannelStatus status;
    const ReturnCode read = rrxQueryStatusEntry(entry, &status, wa);
    if ((read != 0 && read != rrcW_CHANNEL_CHANGED) || status.Active == 0) break;
    sleep(1);
  }
  (void)rrxReleaseStatusEntry(entry, wa);
}

}  // namespace

extern "C" ReturnCode rrmQuiesceChannel(ChannelWorkArea *wa, RepositoryContext *, rfxCLUSTER_Q_MGR *qmgr,
                                        const char cluster[48]) noexcept {
  xtrFNC_ENTRY(KJFN_rrmQuiesceChannel);
  if (qmgr == nullptr) {
    xtrFNC_EXIT(KJFN_rrmQuiesceChannel, 0);
    return 0;
  }
  for (ClusterRecord *r = first_record(qmgr); r != nullptr; r = next_record(r)) {
    if (!live(r->State)) continue;
    // A channel defined by hand, or one another cluster still leads over, stays.
    const bool otherCluster = std::memcmp(r->ClusterName, cluster, kName) != 0;
    if ((r->Flags & rfxQMF_CLUSSDR_DEF) != 0 || ((r->Flags & rfxQMF_CLUSSDR_AUTO) != 0 && otherCluster)) {
      xtrFNC_EXIT(KJFN_rrmQuiesceChannel, 0);
      return 0;
    }
  }
  char channel[20];
  std::memcpy(channel, qmgr->ChannelDef, sizeof channel);
  ReturnCode rc = rrxStopChannel(channel, rrxSTOP_FULL, rrxSTOP_QUIESCE, nullptr, 0, wa, nullptr);
  if (rc == 0) {
    // What the status reads record is no part of the stop's answer.
    wait_until_inactive(wa, channel);
    rrxInitErrorRecord(&wa->Error);
  }
  // The removal goes on whatever the stop said: a channel that does not run, or that this queue
  // manager never knew, is the usual case at a repository the removal was forwarded to. Anything
  // else the operator learns from the error log.
  if (rc != 0 && !nothing_to_stop(rc) && wa->Error.Code != 0)
    (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
  rrxInitErrorRecord(&wa->Error);
  xtrFNC_EXIT(KJFN_rrmQuiesceChannel, rc);
  return rc;
}

extern "C" ReturnCode rrmForceRemove2(ChannelWorkArea *wa, RepositoryContext *ctx, const char qmgr[48],
                                      const char cluster[48], rrmCOMMON *common) noexcept {
  xtrFNC_ENTRY(KJFN_rrmForceRemove2);
  clear_counters(ctx->Cache);
  ReturnCode rc = 0;
  QMgrArray named;
  if (rrmClusRepos(ctx, cluster) == 0) {
    log_message(wa, kNotRepository, 0, 0, cluster, 48, qmgr, 48, wa->QMgrName, 48);
  } else if ((rc = named.Match(wa, ctx, rfxSTATE_LIVE | rfxSTATE_DELETED, 1, qmgr)) == 0 && named.count == 0) {
    log_message(wa, kNotKnown, 1016, 0, qmgr, 48, ctx->Channel, 20);
  } else if (rc == 0) {
    for (int32_t i = 0; i < named.count && rc == 0; ++i) {
      rfxCLUSTER_Q_MGR *held = named.items[i];
      // The channel may still be wanted by another cluster; the removal goes on either way.
      (void)rrmQuiesceChannel(wa, ctx, held, cluster);
      ClusterRecord *r = record_in(held, cluster, false);
      if (r == nullptr) continue;
      std::vector<uint8_t> area(sizeof(rfxCLUSTER_Q_MGR) + held->TailLength);
      std::memcpy(area.data(), held, area.size());
      auto *copy = reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data());
      copy->Sequence = held->Sequence + kForceRemoveStep;
      copy->Wdr.QMgrFlags = rfxQMF_CLUSSDR_AUTO;
      copy->Wdr.ClusterRecOffset = 0;
      ClusterRecord record = *r;
      record.Next = 0;
      record.Sequence = r->Sequence + kForceRemoveStep;
      record.Flags = rfxQMF_CLUSSDR_AUTO;
      rc = rrmMakePCF(wa, ctx, 1016, common, copy, &record, cluster, record.ExpiryTime);
      if (rc != 0) break;
      // The removal is carried out as a deletion received from another repository: the request
      // in hand, which the forwarding to the other repositories sends on, becomes the one built.
      if (ctx->BufferSize < static_cast<uint32_t>(ctx->PubLength)) {
        const uint32_t size =
            (static_cast<uint32_t>(ctx->PubLength) / rrmPUB_GRANULE) * rrmPUB_GRANULE + rrmPUB_GRANULE;
        if ((rc = rrmResizeBuf(wa, &ctx->Buffer, &ctx->BufferSize, size)) != 0) break;
      }
      std::memcpy(ctx->Buffer, ctx->PubBuffer, static_cast<size_t>(ctx->PubLength));
      ctx->DataLength = ctx->PubLength;
      rc = rrmRecoClqMgr(wa, ctx, copy, &record, cluster, 1, rrmKIND_DELETE, rrmORIGIN_REMOTE);
    }
    if (rc == 0)
      log_message(wa, kRemoved, static_cast<int32_t>(ctx->Cache->RepositoriesReached), 0, cluster, 48, qmgr, 48);
  }
  xtrFNC_EXIT(KJFN_rrmForceRemove2, rc);
  return rc;
}

extern "C" ReturnCode rrmForceRemove(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                                     int32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_rrmForceRemove);
  rrmCOMMON common{};
  const char *names = nullptr;
  int32_t count = 0;
  uint32_t mask[3] = {};
  char removed[48];
  std::memset(removed, ' ', sizeof removed);
  ReturnCode rc = 0;
  const uint32_t required = kOrigin | kDestination | kClusters;
  if (rrmExtrObj(wa, ctx, request, length, removed, rrmTable_FORCEREMOVE, rrmTable_FORCEREMOVE_Size, &common,
                 rrmTable_COMMON, rrmTable_COMMON_Size, &names, &count, mask) != 0) {
    rc = malformed(wa, ctx);
  } else if ((mask[2] & required) != required || count < 1) {
    invalid(wa, code, KJFN_rrmForceRemove, "Invalid FORCE_REMOVE message", request, length, mask);
  } else if (std::memcmp(common.OriginQMgrId, ctx->QMgrId, kName) != 0) {
    // Another repository forwards the removal it carried out: a queue manager deletion.
    rc = rrmChangeClqMgr(wa, ctx, code, request, length);
  } else if ((mask[2] & (required | kSender | kRemovedName)) != (required | kSender | kRemovedName)) {
    invalid(wa, code, KJFN_rrmForceRemove, "Invalid FORCE_REMOVE message", request, length, mask);
  } else if ((rc = rrmCheckRecipient(wa, ctx, &common)) == 0) {
    char cluster[48];
    std::memcpy(cluster, names, kName);
    rc = rrmForceRemove2(wa, ctx, removed, cluster, &common);
  }
  xtrFNC_EXIT(KJFN_rrmForceRemove, rc);
  return rc;
}
