/*
 * The bookkeeping of publishing to repositories: the set of queue managers a
 * publication of the request in hand reached, the error messages of failed
 * puts, and the queue managers that wait for a full repository.
 *
 * Records: the PublicationSet is private storage of the process, one block
 * that doubles when full; its entries are offsets into the mapped cache. The
 * waiting flags are changed in the cache inside the caller's unit of work: a
 * crash before its commit leaves the cache to be rebuilt from the repository
 * queue at the restart, without them.
 */
#include "publishing_to_repositories.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cache/cache_internal.h"
#include "cluster_queue_changes.h"
#include "kjm_fn.h"
#include "queue_manager_changes.h"
#include "trace.h"

namespace {

constexpr uint32_t kErrorLog = 0;
constexpr int32_t kName = 48;

// Reasons of a put whose destination could not be resolved.
constexpr int32_t kUnresolved[] = {2085, 2188, 2189, 2266, 2267, 2270};

ClusterCacheHeader *header_of(RepositoryContext *ctx) { return ctx->Cache != nullptr ? ctx->Cache->Header : nullptr; }

void note(ChannelWorkArea *wa, ReturnCode code, int32_t n1, int32_t n2, const char *t1, const char *t2,
          const char *t3) {
  (void)rrxError(&wa->Error, code, n1, n2, t1 != nullptr ? kName : 0, t1, t2 != nullptr ? kName : 0, t2,
                 t3 != nullptr ? kName : 0, t3);
}

bool is_unresolved(int32_t reason) { return std::find(std::begin(kUnresolved), std::end(kUnresolved), reason) != std::end(kUnresolved); }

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

// ---- queue managers waiting for a full repository ----

namespace {

// The live record, for the scope's cluster, of a live object of the enumeration; else null.
ClusterRecord *live_record(void *body, void *context) {
  auto *object = static_cast<rfxCLUSTER_Q_MGR *>(body);
  const auto *scope = static_cast<const AwaitingScope *>(static_cast<RepositoryContext *>(context)->Scope);
  if (object->State != rfxSTATE_LIVE) return nullptr;
  ClusterRecord *r = rrmClqMgrInClus(object, scope->Cluster);
  return r != nullptr && r->State == rfxSTATE_LIVE ? r : nullptr;
}

}  // namespace

extern "C" int32_t rrmQmgrAwaitsRepos(ChannelWorkArea *wa, void *body, void *context) noexcept {
  constexpr FunctionId fid = KJFN_rrmQmgrAwaitsRepos;
  xtrFNC_ENTRY(fid);
  auto *ctx = static_cast<RepositoryContext *>(context);
  auto *object = static_cast<rfxCLUSTER_Q_MGR *>(body);
  int32_t rc = 0;
  if (ClusterRecord *r = live_record(body, context); r != nullptr && (r->Flags & rfxQMF_LOCAL) == 0) {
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

extern "C" int32_t rrmPubtoAwaitingQmgrs(ChannelWorkArea *wa, void *body, void *context) noexcept {
  constexpr FunctionId fid = KJFN_rrmPubtoAwaitingQmgrs;
  xtrFNC_ENTRY(fid);
  auto *ctx = static_cast<RepositoryContext *>(context);
  auto *object = static_cast<rfxCLUSTER_Q_MGR *>(body);
  int32_t rc = 0;
  if (ClusterRecord *r = live_record(body, context); r != nullptr && (r->Flags & rrmQMF_AWAITS_REPOS) != 0) {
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
