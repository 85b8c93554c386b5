/*
 * Cluster resolution (cluster_resolution.h): the work area and cache of a
 * connection, the choices at open and at put, the subscription and wait for
 * a name the cache lacks, and the correlation identifier of a message through
 * the cluster transmission queue.
 *
 * Records: a handle that chose at open keeps the chosen queue-manager and
 * queue records registered (their sets in the handle) until it closes or
 * chooses again; every other registration is given back before the routine
 * that took it returns.
 *
 * Locks: the local queue is unlocked before a choice, and the queue chosen
 * (SYSTEM.CLUSTER.TRANSMIT.QUEUE or the local queue) is locked afterwards.
 */
#include "lqm/kernel/cluster_resolution.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "ffst.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/cluster_channel_start.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/resolution_paths.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "timing/channel_clock.h"
#include "trace.h"

// Callers build a fresh area on their own stack just before their cache calls. Only the subpool is
// chosen here; the rest comes from rrxInitWorkArea, which must run first so that it does not
// overwrite that choice.
extern "C" void kqiBuildChannelWorkArea(const DapContext *context, ChannelWorkArea *area) noexcept {
  rrxInitWorkArea(area, nullptr);
  // The cache set lives in the subpool that applications attach as well (the context's second,
  // where the thread has one), so that agents, applications and the controller share one set.
  auto same = [](const SubpoolHandle &a, const SubpoolHandle &b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  const SubpoolHandle &second = context->Subpool2;
  // Three values count as no second subpool: the null handle, the system subpool's handle and a
  // value-initialised one. With any of them the area falls back to the context's first subpool.
  const bool none = same(second, xcsIC_NULL_SUBPOOL) || same(second, xcsIC_SYSTEM_SUBPOOL) || same(second, SubpoolHandle{});
  area->Subpool = none ? context->Subpool : second;
}

// Connects on the first need and keeps the handle in the caller's slot, so later calls only
// convert the stored address. A failed connection leaves the slot as it was and returns null,
// which the choice and check routines turn into an unknown name.
extern "C" CacheHandle *kqiConnectionCache(const DapContext *context, zutLocalAddress *slot) noexcept {
  auto *cache = static_cast<CacheHandle *>(zutFromLocalAddress(*slot));
  if (cache == nullptr) {
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context, &area);
    // A cache that is not there or not ready yet is one that knows nothing: the next need tries again.
    if (rfxConnectCache(&area, &cache, 0) != 0) return nullptr;
    *slot = zutToLocalAddress(cache);
  }
  return cache;
}

// Safe to repeat on the same variable: the registration is zero on return from every path, so
// clean-up code calls this without testing first. A failing deregistration is reported under the
// caller's function and probe but not returned, so the caller's own return code survives.
extern "C" void kqiReleaseRegistration(const DapContext *context, void *cache, int32_t *registration,
                                       FunctionId fid, uint32_t probe) noexcept {
  if (*registration == 0 || cache == nullptr) {
    *registration = 0;
    return;
  }
  ChannelWorkArea area;
  kqiBuildChannelWorkArea(context, &area);
  const ReturnCode rc = rfxDeregister(&area, static_cast<CacheHandle *>(cache), -1, registration);
  if (!kqiIsCommonCode(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
  *registration = 0;
}

namespace {

// An open option within this mask means that the open is for more than output. The four lookups of
// queue-name resolution then leave the cluster out.
constexpr int32_t kNotOutputOnly = 0x4f;
constexpr char kClusterXmitQ[] = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";
constexpr char kTemporaryQMgrPrefix[] = "SYSTEM.TEMPQMGR.";
// The two binding values are compared directly with the DefaultBinding and DefBind attributes of
// queues. They must stay non-negative, because kqiFastnetLockQueue uses -1 for an open that names
// no binding.
constexpr int32_t kBindOnOpen = 0;
constexpr int32_t kBindNotFixed = 1;
constexpr ReturnCode kExitStopped = 0x10809909;
// Used in two ways: scaled by rrxScaledMs as the time a repository has to answer a subscription,
// and unscaled as the ten-second pause before open_processing looks again for a local queue.
constexpr uint32_t kNominalWaitMs = 10000;
// The number of record pointers a Subscriptions object holds in itself; a longer list moves to
// allocated storage.
constexpr int32_t kSubscriptionArray = 100;

// The codes a choice passes as they are; any other is a first failure.
bool expected_choice_code(ReturnCode rc) {
  // Both codes that kernel_code produces must be listed here. One left out would make
  // choice_result report an ordinary refusal as an unexpected error and replace the code the
  // application sees.
  return kqiIsCommonCode(rc) || rc == lrcW_CLUSTER_EXIT_ERROR || rc == lrcW_CLUSTER_EXIT_LOAD_ERROR ||
         rc == lrcW_CHANNEL_NOT_ACTIVATED || rc == krcE_UNKNOWN_OBJECT_NAME || rc == lrcE_STOPPED_BY_CLUSTER_EXIT ||
         rc == lrcE_CLUSTER_RESOLUTION_ERROR || rc == lrcE_CLUSTER_PUT_INHIBITED;
}

ReturnCode choice_result(FunctionId fid, uint32_t probe, ReturnCode rc) {
  return expected_choice_code(rc) ? rc : kqiUnexpected(fid, probe, rc);
}

// The cache's codes as the kernel gives them.
ReturnCode kernel_code(ReturnCode rc) {
  // Every other code goes through unchanged. That matters for krcE_UNKNOWN_OBJECT_NAME, which
  // subscribe_and_wait tests for to decide whether to ask the repository.
  if (rc == rfxRC_NO_USABLE_DESTINATION) return lrcW_CHANNEL_NOT_ACTIVATED;
  if (rc == kExitStopped) return lrcE_STOPPED_BY_CLUSTER_EXIT;
  return rc;
}

// A NUL counts as a blank, so a field cleared to zeros and one padded with spaces are both blank.
// The scan goes on past a NUL: a name with a NUL first and a letter later is not blank.
bool blank(const char *name, size_t length = 48) {
  for (size_t i = 0; i < length; ++i)
    if (name[i] != ' ' && name[i] != '\0') return false;
  return true;
}

// The result has no terminating NUL, and the text may be 48 characters at most. The cluster
// transmission queue's name, for example, is 29 characters and is followed by 19 blanks.
void padded_name(char out[48], const char *text) {
  std::memset(out, ' ', 48);
  std::memcpy(out, text, std::strlen(text));
}

// Compares the 16 characters of the prefix without its NUL, the last dot included, so the prefix
// with no dot after it does not match.
bool temporary(const char name[48]) {
  return std::memcmp(name, kTemporaryQMgrPrefix, sizeof kTemporaryQMgrPrefix - 1) == 0;
}

// Relies on the channel name standing at the very start of ChannelDef. The result need not end in
// a NUL, so callers copy a fixed size or print with a precision of 20.
const char *channel_of(const rfxCLUSTER_Q_MGR *q) { return reinterpret_cast<const char *>(q->ChannelDef); }

// This queue manager's own record. Local alone does not say so: a cluster sender defined here by
// hand is flagged Local too, and leads to another queue manager (a full repository).
bool is_local(const rfxCLUSTER_Q_MGR *q) {
  // Masking both flags and comparing with Local alone accepts a record flagged Local and refuses
  // one that also has the cluster-sender flag. For such a record only the name comparison can
  // still say yes.
  return (q->Wdr.QMgrFlags & (rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF)) == rfxQMF_LOCAL ||
         kqiIsLocalQMgr(q->Wdr.QMgrName) != 0;
}

// The name as a resolved queue-manager name: blank for a provisional queue manager, blank-padded from a NUL.
void resolved_qmgr(char out[48], const char name[48]) {
  if (temporary(name)) {
    std::memset(out, ' ', 48);
    return;
  }
  // The bytes after a NUL are not copied, as they may hold anything: "QM1", a NUL and leftovers
  // become "QM1" and 45 blanks.
  const size_t n = strnlen(name, 48);
  std::memcpy(out, name, n);
  std::memset(out + n, ' ', 48 - n);
}

// This may connect the cache. Code that only gives registrations back reads c->CacheHandle
// directly instead, since a registration can exist only once that slot is filled.
CacheHandle *cache_of(DapContext *context, KernelConnection *c) {
  return kqiConnectionCache(context, &c->CacheHandle);
}

// The dead-letter option overrides whatever reason the caller would give, at open and at put
// alike.
int32_t open_reason(const KernelConnection *c, int32_t plain) {
  return (c->Options & kqiSPI_CLUSTER_DLQ) != 0 ? kqiWLM_DEAD_LETTER : plain;
}

// What one choice passes the cache and its exit, built on the stack for each choice.
struct ExitCall {
  // The header carries the cache, the exit's entry and the user area; the parameter block
  // describes the message and the names. The two go together to one rfxChoose call and need not
  // outlive it.
  WLMCallHeader header;
  KJWXP parms;
};

// Called anew for each attempt. At open there is no message, so md and data are null and the
// length is 0; for the choice of a queue manager queueName is null and QName stays zero.
void prepare_exit(KernelConnection *c, CacheHandle *cache, int32_t reason, KJMD *md, int32_t length, void *data,
                  const char *queueName, ExitCall *call) {
  // Fields not set below, and ExitData when there are no queue-manager attributes, reach the exit
  // as zeros rather than as stack contents.
  std::memset(&call->parms, 0, sizeof call->parms);
  KJWXP &p = call->parms;
  std::memcpy(p.StrucId, rfxWXP_STRUC_ID, 4);
  p.Version = 1;
  p.ExitReason = reason;
  const QMgrAttrs *qmgr = kqiQMgrAttributes();
  if (qmgr != nullptr) std::memcpy(p.ExitData, qmgr->WorkloadExitData, sizeof p.ExitData);
  p.MsgDescPtr = md;
  p.MsgPtr = data;
  p.MsgLength = length;
  // MsgLength gives the whole message, MsgBufferLength only the part offered to the exit. With a
  // WorkloadLength of 100, a message of 5000 bytes gives 5000 and 100, and one of 40 bytes gives
  // 40 and 40.
  p.MsgBufferLength = qmgr != nullptr ? std::min(length, qmgr->WorkloadLength) : length;
  if (queueName != nullptr) std::memcpy(p.QName, queueName, sizeof p.QName);
  kqiLocalQMgrName(p.QMgrName);

  WLMCallHeader &h = call->header;
  std::memcpy(h.StrucId, "ZLWH", 4);
  h.SetHeader = nullptr;
  // The set's header is kept as a shared-memory handle and has to be turned into an address of
  // this process. If the anchor, the set or the conversion is missing, SetHeader stays null and
  // the choice is made without an exit.
  if (labpSessionAnchor != nullptr && labpSessionAnchor->WLMSet.Valid != 0) {
    HSHMEMB block = labpSessionAnchor->WLMHeader;
    void *address = nullptr;
    if (xcsHSHMEMBtoPTRFn(&block, &address) == 0) h.SetHeader = static_cast<WLMSetHeader *>(address);
  }
  // No exit for a connection that asked for none, nor without the set through which it is called.
  const bool exit = (c->Options & kqiSPI_NO_WORKLOAD_EXIT) == 0 && h.SetHeader != nullptr;
  h.ExitEntry = exit ? reinterpret_cast<rfxWorkloadExit>(zutFromLocalAddress(c->ExitFunction)) : nullptr;
  h.Cache = cache;
  h.UserArea = c->ExitUserArea;
}

// A refresh request at the first use of a record; only a stop code ends the choice (others are reported).
ReturnCode first_use_refresh(DapContext *context, KernelConnection *c, uint32_t *flags, uint32_t mark,
                             const char name[48], uint32_t kind) {
  // The mark lives in the cache's record, not in the connection, so the first use by any user of
  // the record counts for all. It is set before the request is put, so a request that fails is not
  // repeated at the next use.
  if ((*flags & mark) != 0) return 0;
  *flags |= mark;
  const ReturnCode rc = kqiSetRefreshBit(context, c, name, kind);
  return xcsIsStopCode(rc) ? rc : 0;
}

// On success both records are set and the caller owns the two registrations in sets, to release or
// hand to a handle. On any failure the records are null and the registrations zero, so the attempt
// can simply be run again.
ReturnCode choose_queue_once(DapContext *context, KernelConnection *c, const char name[48], rfxCLUSTER_Q_MGR **qmgr,
                             rfxCLUSTER_Q **queue, int32_t reason, KJMD *md, int32_t length, void *data,
                             int32_t canChooseLocal, int32_t sets[2]) {
  constexpr FunctionId fid = KJFN_kqiFastnetChooseQueue2;
  xtrFNC_ENTRY(fid);
  xtrPARMS(fid, 0, "CanChooseLocalQueue:%d", canChooseLocal);
  *qmgr = nullptr;
  *queue = nullptr;
  sets[0] = sets[1] = 0;
  CacheHandle *cache = cache_of(context, c);
  ReturnCode rc = krcE_UNKNOWN_OBJECT_NAME;
  if (cache != nullptr) {
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context, &area);
    ExitCall call;
    prepare_exit(c, cache, reason, md, length, data, name, &call);
    // When the local queue may not be chosen, rfxQO_NO_LOCAL is passed to keep instances on this
    // queue manager out of the choice.
    rc = kernel_code(rfxChooseQ(&area, cache, name, &call.header, &call.parms, qmgr, queue,
                                canChooseLocal != 0 ? 0 : rfxQO_NO_LOCAL, &sets[0], &sets[1]));
    // Success without both records is turned into an unknown name here, because the code below and
    // the callers dereference both without a test.
    if (rc == 0 && (*qmgr == nullptr || *queue == nullptr)) rc = krcE_UNKNOWN_OBJECT_NAME;
    if (rc == 0) {
      std::memcpy(c->LastChannelName, channel_of(*qmgr), sizeof c->LastChannelName);
      // Asked only after a successful choice. A stop code from it makes the whole choice fail, and
      // the block below then gives back the registrations already taken.
      rc = first_use_refresh(context, c, &(*queue)->Wqr.QFlags, rfxQF_REFRESH, name, kqiREFRESH_QUEUE);
    }
    if (rc != 0) {
      kqiReleaseRegistration(context, cache, &sets[0], fid, 1);
      kqiReleaseRegistration(context, cache, &sets[1], fid, 2);
      *qmgr = nullptr;
      *queue = nullptr;
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// The connection's options select one of four ways, and the first that matches wins: by
// identifier, the last record again, a repository of a cluster, or by name. Only the last way uses
// the name argument. The caller owns the registration in set on success.
ReturnCode choose_qmgr_once(DapContext *context, KernelConnection *c, const char name[48], rfxCLUSTER_Q_MGR **qmgr,
                            int32_t reason, KJMD *md, int32_t length, void *data, int32_t *viaAlias, int32_t *set) {
  constexpr FunctionId fid = KJFN_kqiFastnetChooseQmgr2;
  xtrFNC_ENTRY(fid);
  *qmgr = nullptr;
  *set = 0;
  if (viaAlias != nullptr) *viaAlias = 0;
  CacheHandle *cache = cache_of(context, c);
  ReturnCode rc = krcE_UNKNOWN_OBJECT_NAME;
  if (cache != nullptr) {
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context, &area);
    ExitCall call;
    prepare_exit(c, cache, reason, md, length, data, nullptr, &call);
    const uint32_t options = c->Options;
    if ((options & kqiSPI_PUT_BY_QMGR_ID) != 0) {
      // The selector goes with the kind of name passed: 2 with the identifier here, 1 with the
      // queue-manager name in the last branch.
      rc = kernel_code(rfxChooseQMGR(&area, cache, 2, c->TargetQMgrId, &call.header, &call.parms, qmgr, 0, nullptr,
                                     nullptr, set));
      if (rc == 0 && *qmgr != nullptr)
        rc = first_use_refresh(context, c, &(*qmgr)->Wdr.QMgrFlags, kqiQMGR_REFRESH_REQUESTED, c->TargetQMgrId,
                               kqiREFRESH_QMGR_ID);
    } else if ((options & kqiSPI_CHOSEN_AGAIN) != 0) {
      // The record chosen last, kept alive again by a registration of this choice.
      auto *again = reinterpret_cast<rfxCLUSTER_Q_MGR *>(reinterpret_cast<uint8_t *>(cache->Header) +
                                                         c->LastQMgrRecordOffset);
      // This path registers the record directly and makes no new choice, so the exit parameters
      // prepared above are not passed on.
      void *objects[1] = {again};
      // Offset 0 would be the cache header itself, so it serves as "nothing chosen yet". Nothing
      // is registered in that case and the name counts as unknown.
      rc = c->LastQMgrRecordOffset == 0 ? krcE_UNKNOWN_OBJECT_NAME : rfxRegister(&area, cache, 1, objects, set);
      if (rc == 0) *qmgr = again;
    } else if ((options & kqiSPI_REPOS_SUBSCRIPTION) != 0) {
      // A blank identifier is passed as null. After a success the chosen repository's identifier
      // is written back to the connection, so the next choice of this kind passes that one to the
      // cache.
      rc = kernel_code(rfxChooseReposQMGR(&area, cache, c->TargetClusterName,
                                          blank(c->TargetQMgrId) ? nullptr : c->TargetQMgrId, &call.header,
                                          &call.parms, qmgr, set));
      if (rc == 0 && *qmgr != nullptr)
        std::memcpy(c->TargetQMgrId, (*qmgr)->Wdr.QMgrIdentifier, sizeof c->TargetQMgrId);
    } else {
      int32_t alias = 0, noRefresh = 0;
      rc = kernel_code(
          rfxChooseQMGR(&area, cache, 1, name, &call.header, &call.parms, qmgr, 0, &alias, &noRefresh, set));
      if (viaAlias != nullptr) *viaAlias = alias;
      // The refresh is asked for under the record's own name, not the name given: when the name
      // was an alias, the queue manager it leads to is the one refreshed.
      if (rc == 0 && *qmgr != nullptr)
        rc = first_use_refresh(context, c, &(*qmgr)->Wdr.QMgrFlags, kqiQMGR_REFRESH_REQUESTED, (*qmgr)->Wdr.QMgrName,
                               kqiREFRESH_QMGR_NAME);
    }
    if (rc == 0 && *qmgr == nullptr) rc = krcE_UNKNOWN_OBJECT_NAME;
    if (rc == 0) {
      // The channel name and the record's place are remembered only once the choice has fully
      // succeeded, so a failed choice leaves those of the previous one.
      std::memcpy(c->LastChannelName, channel_of(*qmgr), sizeof c->LastChannelName);
      // Kept as a distance from the cache header, which the "chosen again" branch adds back: a
      // record 4096 bytes after the header is stored as 4096.
      c->LastQMgrRecordOffset = static_cast<uint32_t>(reinterpret_cast<uint8_t *>(*qmgr) -
                                                      reinterpret_cast<uint8_t *>(cache->Header));
      xtrPARMS(fid, 0, "pQmgr->QMName(%.48s) pQmgr->Channel.CD.ChannelName(%.20s)", (*qmgr)->Wdr.QMgrName,
               channel_of(*qmgr));
    } else {
      kqiReleaseRegistration(context, cache, set, fid, 1);
      *qmgr = nullptr;
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// A count of the cache's records under the function's trace; no cache counts none.
template <typename Count>
ReturnCode counted(DapContext *context, KernelConnection *c, FunctionId fid, Count count_records) {
  // The callback sets count to the room it offers, the cache replaces it with the number found,
  // and a success with 0 found becomes an unknown name. The callers therefore get one code for
  // "not there", whatever form the cache gave it in.
  xtrFNC_ENTRY(fid);
  CacheHandle *cache = cache_of(context, c);
  ReturnCode rc = krcE_UNKNOWN_OBJECT_NAME;
  if (cache != nullptr) {
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context, &area);
    int32_t count = 0;
    rc = kernel_code(count_records(&area, cache, &count));
    if (rc == 0 && count == 0) rc = krcE_UNKNOWN_OBJECT_NAME;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Asks only whether there is a live instance of the queue. Room for one record is enough, and its
// registration is given back at once because the record is not used.
ReturnCode check_queue_once(DapContext *context, KernelConnection *c, const char name[48]) {
  constexpr FunctionId fid = KJFN_kqiFastnetCheckQueue2;
  return counted(context, c, fid, [&](ChannelWorkArea *area, CacheHandle *cache, int32_t *count) {
    rfxCLUSTER_Q *found[1] = {};
    int32_t set = 0;
    *count = 1;
    const ReturnCode rc = rfxQueryCLQ(area, cache, rfxSTATE_LIVE, 0, name, nullptr, count, found, &set);
    kqiReleaseRegistration(context, cache, &set, fid, 1);
    return rc;
  });
}

// Looks for a queue manager of the name first and for an alias of it only when there is none. The
// exit is not involved, as nothing is chosen.
ReturnCode check_qmgr_once(DapContext *context, KernelConnection *c, const char name[48]) {
  constexpr FunctionId fid = KJFN_kqiFastnetCheckQmgr2;
  return counted(context, c, fid, [&](ChannelWorkArea *area, CacheHandle *cache, int32_t *count) {
    rfxCLUSTER_Q_MGR *qmgrs[1] = {};
    int32_t set = 0;
    *count = 1;
    ReturnCode rc = rfxQueryCLQMGR(area, cache, rfxSTATE_LIVE, 0, 1, name, count, qmgrs, 0, &set);
    // Given back before the alias query, which uses registration variables of its own.
    kqiReleaseRegistration(context, cache, &set, fid, 1);
    xtrPARMS(fid, 0, "kqiFastnetCheckQmgr2: number of qmgrs:%u", static_cast<unsigned>(*count));
    // An error of the first query is returned as it is; the alias query runs only after a clean
    // answer of zero records.
    if (rc == 0 && *count == 0) {
      // A cluster queue-manager alias of the name.
      rfxCLUSTER_Q *queues[1] = {};
      int32_t qmgrSet = 0, queueSet = 0, noRefresh = 0;
      *count = 1;
      rc = rfxQueryQCLQMGR(area, cache, rfxSTATE_LIVE, name, count, qmgrs, queues, rfxQO_ALIASES, &noRefresh,
                           &qmgrSet, &queueSet);
      kqiReleaseRegistration(context, cache, &qmgrSet, fid, 2);
      kqiReleaseRegistration(context, cache, &queueSet, fid, 3);
      xtrPARMS(fid, 0, "kqiFastnetCheckQmgr2: number of qmgr aliases:%u", static_cast<unsigned>(*count));
    }
    return rc;
  });
}

// Wall-clock time is needed because subscribe_and_wait compares it with the UpdateTime of
// subscription records, which it turns from seconds into milliseconds. A time of 5 s and 250000000
// ns gives 5250.
uint64_t real_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// The subscription records of the name and kind, in storage of the caller's (grown as the cache asks).
class Subscriptions {
 public:
  // One object holds at most one registration, which covers all the records listed. Pointers from
  // at() may be used only until the next Release, List or Free, since the records are no longer
  // kept alive after that.
  Subscriptions(DapContext *context, CacheHandle *cache, FunctionId fid) : context_(context), cache_(cache), fid_(fid) {}
  ~Subscriptions() { Release(); }
  // A copy would hold the same registration and the same allocated array, and both would be given
  // back twice.
  Subscriptions(const Subscriptions &) = delete;
  Subscriptions &operator=(const Subscriptions &) = delete;

  // Repeats the query until the array is large enough. With room for 100 and 130 records found,
  // the cache returns a count of 130; the registration is released, an array of 130 is allocated
  // and the query runs again. Should the list have grown meanwhile, another round follows.
  ReturnCode List(const char name[48], uint32_t kind) {
    // A registration from an earlier listing has to go first, or the query would overwrite its
    // only identifier.
    Release();
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context_, &area);
    for (;;) {
      // Room on the way in, number of records on the way out, so it must be set again in every
      // round.
      count_ = capacity();
      ReturnCode rc = rfxQueryCLSUB(&area, cache_, rfxSTATE_LIVE, kind, name, &count_, array(), &set_);
      if (rc != 0) return rc;
      if (count_ <= capacity()) return 0;
      // Saved before Release, which sets count_ to zero.
      const int32_t wanted = count_;
      Release();
      // The old contents are not copied, because the next round fetches all the pointers again.
      if (heap_ != nullptr) xcsFreeMem(kqiCOMPONENT, heap_);
      heap_ = nullptr;
      rc = kqiStorageResult(fid_, 50, xcsGetMemT(kqiCOMPONENT, xtrFID_INDEX(fid_),
                                                  static_cast<uint32_t>(wanted) * sizeof(CLSUB *), &heap_));
      if (rc != 0) return rc;
      // Set only once the storage is there. After a failed allocation heap_ is null, and
      // capacity() goes back to the built-in array.
      heapCapacity_ = wanted;
    }
  }
  int32_t count() const { return count_; }
  CLSUB *at(int32_t i) { return array()[i]; }
  // Keeps the array, so the listings repeated while waiting can use it again without allocating;
  // only Free gives the storage up.
  void Release() {
    kqiReleaseRegistration(context_, cache_, &set_, fid_, 51);
    count_ = 0;
  }
  void Free() {
    Release();
    if (heap_ != nullptr) xcsFreeMem(kqiCOMPONENT, heap_);
    heap_ = nullptr;
  }

 private:
  // This and array() must decide by the same test, or the cache would be told of more room than
  // the array has.
  int32_t capacity() const { return heap_ != nullptr ? heapCapacity_ : kSubscriptionArray; }
  CLSUB **array() { return heap_ != nullptr ? heap_ : stack_; }
  DapContext *context_;
  CacheHandle *cache_;
  FunctionId fid_;
  int32_t set_ = 0;
  int32_t count_ = 0;
  CLSUB *stack_[kSubscriptionArray] = {};
  CLSUB **heap_ = nullptr;
  int32_t heapCapacity_ = 0;
};

bool acknowledged(CLSUB *s) { return (s->SubFlags & kqiSUB_ACKNOWLEDGED) != 0; }

/*
 * A single attempt, and when it does not know the name the subscription and
 * the wait for the repository's answer, then the attempt once more.
 */
template <typename Attempt>
ReturnCode subscribe_and_wait(DapContext *context, KernelConnection *c, FunctionId fid, uint32_t kind,
                              int32_t nameType, const char name[48], Attempt attempt) {
  // Any result but an unknown name, success or error, is final at once. The attempt must be
  // repeatable: it sets its outputs anew and leaves no registration behind when it fails.
  ReturnCode rc = attempt();
  if (rc != krcE_UNKNOWN_OBJECT_NAME) return rc;
  auto *cache = static_cast<CacheHandle *>(zutFromLocalAddress(c->CacheHandle));
  // Read once, so that both tests below judge the same state of the shared flags even if they
  // change meanwhile.
  const uint32_t flags = cache != nullptr ? std::atomic_ref<uint32_t>(cache->Header->Flags).load() : 0;
  const bool allowed = (flags & kqiCACHE_SUBSCRIPTIONS_ALLOWED) != 0;
  const bool whole = (flags & kqiCACHE_WHOLE_REPOSITORY) != 0;
  const bool internal = (c->Options & kqiSPI_INTERNAL) != 0, repository = (c->Options & kqiSPI_REPOS_SUBSCRIPTION) != 0;
  // In each of these cases the unknown name is returned at once, with no subscription and no wait.
  // The trace shows which conditions applied.
  if (cache == nullptr || !allowed || whole || internal || repository) {
    xtrPARMS(fid, 0, "subs_allow:%lu repos_all:%lu no_sub:%lu repos_sub:%lu", static_cast<unsigned long>(allowed),
             static_cast<unsigned long>(whole), static_cast<unsigned long>(internal),
             static_cast<unsigned long>(repository));
    return krcE_UNKNOWN_OBJECT_NAME;
  }
  Subscriptions subs(context, cache, fid);
  rc = subs.List(name, kind);
  if (rc != 0) return choice_result(fid, 1, rc);
  // What a name still unknown at the end is reported as: unknown when there is nothing to wait for
  // or the repository answered, a resolution error when no answer came in time.
  ReturnCode outcome = krcE_UNKNOWN_OBJECT_NAME;
  uint64_t deadline = 0;
  const uint64_t window = rrxScaledMs(kNominalWaitMs);
  // Nobody has asked for this name yet: subscribe and allow the full window, counted from the
  // moment the request was put.
  if (subs.count() == 0) {
    subs.Release();
    rc = kqiSubscriptionCommand(context, c, nameType, name);
    if (rc != 0) return rc;
    deadline = real_now_ms() + window;
  } else {
    // Others have asked already, so no second request is put. If none of their subscriptions is
    // still unanswered, the deadline stays 0 and the name is tried once more without a wait.
    uint32_t newest = 0;
    bool waiting = false;
    for (int32_t i = 0; i < subs.count(); ++i) {
      CLSUB *s = subs.at(i);
      if ((s->SubFlags & kqiSUB_NOT_ACKNOWLEDGED) == 0) continue;
      waiting = true;
      newest = std::max(newest, s->UpdateTime);
    }
    subs.Release();
    if (waiting) {
      // The wait is counted from the newest unanswered request, not from now. With a window of
      // 10000 ms and a newest time of 1000 s it is due at 1010000 ms: a caller at 1004000 waits up
      // to 6 seconds more, one at 1012000 does not wait at all.
      const uint64_t due = static_cast<uint64_t>(newest) * 1000u + window;
      // An unanswered subscription older than the wait: the repository is not answering.
      if (due <= real_now_ms())
        outcome = lrcE_CLUSTER_RESOLUTION_ERROR;
      else
        deadline = due;
    }
  }
  if (deadline != 0) {
    // Assumes that no answer comes; only an acknowledgement seen in the loop changes this back.
    outcome = lrcE_CLUSTER_RESOLUTION_ERROR;
    while (real_now_ms() < deadline) {
      // Sleeps before looking, so the subscriptions are listed about once a second. No
      // registration is held during the sleep, since each round releases its list.
      rrxClockSleepMs(1000);
      rc = subs.List(name, kind);
      if (rc != 0) return choice_result(fid, 2, rc);
      bool answered = false;
      // One acknowledged subscription is enough, whichever connection asked for it.
      for (int32_t i = 0; i < subs.count() && !answered; ++i) answered = acknowledged(subs.at(i));
      subs.Release();
      if (answered) {
        outcome = krcE_UNKNOWN_OBJECT_NAME;
        break;
      }
    }
  }
  subs.Free();
  // Tried again even after a wait that timed out, because the name may have reached the cache in
  // the meantime. Only a repeated "unknown" is replaced by the outcome; a success or another error
  // stands.
  rc = attempt();
  return rc == krcE_UNKNOWN_OBJECT_NAME ? outcome : rc;
}

// The handle goes through SYSTEM.CLUSTER.TRANSMIT.QUEUE to the chosen queue manager, chosen at open.
void direct_to(DapContext *context, KernelConnection *c, ObjectHandle *h, rfxCLUSTER_Q_MGR *qmgr, int32_t qmgrSet,
               rfxCLUSTER_Q *queue, int32_t queueSet, FunctionId fid) {
  // Takes over both registrations: afterwards they belong to the handle, and the caller must not
  // release them. For a choice of a queue manager alone, queue is null and queueSet 0.
  ClusterHandleData &cl = h->Cluster;
  void *cache = zutFromLocalAddress(c->CacheHandle);
  // A handle chosen again gives up the records it held before.
  kqiReleaseRegistration(context, cache, &cl.QMgrRegistration, fid, 60);
  kqiReleaseRegistration(context, cache, &cl.QueueRegistration, fid, 61);
  h->Transmission = 1;
  cl.ClusterRemote = 1;
  cl.QMgrRecord = zutToLocalAddress(qmgr);
  cl.QMgrRegistration = qmgrSet;
  cl.QueueRecord = zutToLocalAddress(queue);
  cl.QueueRegistration = queueSet;
  std::memcpy(cl.ChannelName, channel_of(qmgr), sizeof cl.ChannelName);
  // The record's name is copied as it stands, even a provisional one; only ResolvedQMgrName goes
  // through resolved_qmgr, which blanks such a name.
  std::memcpy(h->ObjectQMgrName, qmgr->Wdr.QMgrName, sizeof h->ObjectQMgrName);
}

// The lock of a queue by name: 0 with it locked; 0x20800825 when it is not there.
ReturnCode lock_named(DapContext *context, FunctionId fid, uint32_t probe, char name[48], HSHMEMB *queue) {
  // *queue is written only on success, so a caller that cleared it first can take a handle there
  // as a locked queue.
  HSHMEMB found = NULL_HSHMEMB;
  ReturnCode rc = apiEnquireObject(context, name, apiOT_QUEUE, nullptr, &found, apiENQUIRE_OBJECT_LOCK);
  // A damaged object comes back locked as well, so it must be unlocked before the damage is
  // reported.
  if (rc == arcW_OBJECT_WOUNDED) rc = kqiCombineCodes(krcE_OBJECT_DAMAGED, kqiUnlockQueue(context, fid, probe, found));
  // Uses the probe after the one passed, so each call takes two numbers: a call with 2 uses 2 and
  // 3, and the next may start at 4.
  rc = kqiExpect(fid, probe + 1, rc, {krcE_UNKNOWN_OBJECT_NAME, krcE_OBJECT_DAMAGED});
  if (rc == 0) *queue = found;
  return rc;
}

// The cluster transmission queue's attribute record, not locked, for a caller that locks it itself.
ReturnCode xmit_attributes(DapContext *context, FunctionId fid, void *attributes) {
  char xmit[48];
  padded_name(xmit, kClusterXmitQ);
  HSHMEMB found = NULL_HSHMEMB;
  // Enquired without a lock, so a damaged object needs no unlock here, unlike in lock_named.
  ReturnCode rc =
      apiEnquireObject(context, xmit, apiOT_QUEUE, static_cast<LocalQAttrs *>(attributes), &found, apiENQUIRE_NO_LOCK);
  if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
  return kqiExpect(fid, 70, rc, {krcE_UNKNOWN_OBJECT_NAME, krcE_OBJECT_DAMAGED});
}

// Reads the attribute as it is at the call, so a queue inhibited after the open is noticed at the
// next put. A block with no queue handle counts as not inhibited.
bool put_inhibited(HSHMEMB block) {
  const QHandle *qh = kqiQHandleAt(block);
  return qh != nullptr && qh->Attributes.Queue.PutInhibited != 0;
}

// queueName is input and output: on the way to another queue manager it is replaced by the cluster
// transmission queue's name, and *queue is then that queue, locked. The level is 0 for the first
// try and 1 for the single repeat.
ReturnCode open_processing(DapContext *context, KernelConnection *c, char queueName[48], int32_t openOptions,
                           HSHMEMB *queue, ObjectHandle *h, int32_t level, int32_t canChooseLocal) {
  constexpr FunctionId fid = KJFN_kqiFastnetOpenProcessing;
  xtrFNC_ENTRY(fid);
  xtrPARMS(fid, 0, "recursionlevel(%ld)", static_cast<long>(level));
  *queue = NULL_HSHMEMB;
  rfxCLUSTER_Q_MGR *qmgr = nullptr;
  rfxCLUSTER_Q *instance = nullptr;
  int32_t sets[2] = {};
  char name[48];
  // Copied because queueName may be overwritten below, while the resolved name and the error
  // report still need the name asked for.
  std::memcpy(name, queueName, sizeof name);
  ReturnCode rc = kqiFastnetChooseQueue(context, c, name, &qmgr, &instance, open_reason(c, kqiWLM_AT_OPEN), nullptr,
                                        0, nullptr, canChooseLocal, sets);
  if (rc != 0) {
    rc = choice_result(fid, 1, rc);
  } else {
    // The defaults come from the instance chosen, as instances of one queue may differ in them.
    h->Cluster.DefPriority = instance->Wqr.DefPriority;
    h->Cluster.DefPersistence = instance->Wqr.DefPersistence;
    if (!is_local(qmgr)) {
      direct_to(context, c, h, qmgr, sets[0], instance, sets[1], fid);
      // The handle owns the registrations now; zeroing them makes the releases at the end do
      // nothing.
      sets[0] = sets[1] = 0;
      std::memcpy(h->ResolvedQName, name, sizeof h->ResolvedQName);
      resolved_qmgr(h->ResolvedQMgrName, qmgr->Wdr.QMgrName);
      padded_name(queueName, kClusterXmitQ);
      rc = lock_named(context, fid, 2, queueName, queue);
    } else {
      h->Transmission = 0;
      h->Cluster.ClusterRemote = 0;
      rc = lock_named(context, fid, 4, queueName, queue);
      if (rc == krcE_UNKNOWN_OBJECT_NAME) {
        // Given back before the long pause and the second choice, so that no cache record is held
        // during them.
        kqiReleaseRegistration(context, zutFromLocalAddress(c->CacheHandle), &sets[0], fid, 6);
        kqiReleaseRegistration(context, zutFromLocalAddress(c->CacheHandle), &sets[1], fid, 7);
        if (level == 0) {
          // The cache listed an instance here that is not defined (yet): it may be on its way.
          rrxClockSleepMs(kNominalWaitMs);
          // Level 1 makes this the last try: if the queue is missing again, the other branch
          // reports it and returns an unknown name, so the recursion is at most one deep.
          rc = open_processing(context, c, queueName, openOptions, queue, h, 1, canChooseLocal);
        } else {
          xcsFFST(kqiCOMPONENT, xtrFID_INDEX(fid), 8, xecF_E_UNEXPECTED_RC, xcsInserts(rc, 0, name), nullptr, 0, 0);
          rc = krcE_UNKNOWN_OBJECT_NAME;
        }
      } else if (rc == 0 && (openOptions & kqiOO_OUTPUT) != 0 && put_inhibited(*queue)) {
        // The event is recorded while the queue is still locked; then the lock is given back and
        // the caller's handle cleared, because the open fails.
        kqiRecordPathEvent(c, h, KJRC_PUT_INHIBITED, nullptr, nullptr, -1);
        rc = kqiCombineCodes(krcE_PUT_INHIBITED, kqiUnlockQueue(context, fid, 9, *queue));
        *queue = NULL_HSHMEMB;
      }
    }
  }
  void *cache = zutFromLocalAddress(c->CacheHandle);
  // Reached on all paths. It releases something only when the local queue was taken or the open
  // failed before the handle took the registrations over.
  kqiReleaseRegistration(context, cache, &sets[0], fid, 10);
  kqiReleaseRegistration(context, cache, &sets[1], fid, 11);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// The choice at each put is set up: the names it chooses for, the cluster transmission queue's name.
void choose_at_put(ObjectHandle *h, const char targetQName[48], const char targetQMgrName[48],
                   int32_t canChooseLocal) {
  // The target names are copied into the handle because the caller may replace its queueName by
  // the transmission queue's name. kqiFastnetSetResolvedQ reads the copies at each put.
  ClusterHandleData &cl = h->Cluster;
  cl.ChooseAtPut = 1;
  cl.CanChooseLocalQueue = canChooseLocal;
  std::memcpy(cl.TargetQName, targetQName, sizeof cl.TargetQName);
  std::memcpy(cl.TargetQMgrName, targetQMgrName, sizeof cl.TargetQMgrName);
}

/*
 * The choice at open of the queue manager the cache knows by the name (or a
 * cluster queue-manager alias of it): the handle goes through
 * SYSTEM.CLUSTER.TRANSMIT.QUEUE to it; *attributes that queue's record.
 */
ReturnCode choose_qmgr_at_open(DapContext *context, KernelConnection *c, FunctionId fid, const char qmgrName[48],
                               const char *queueName, int32_t reason, ObjectHandle *h, HSHMEMB *queue,
                               void *attributes) {
  *queue = NULL_HSHMEMB;
  rfxCLUSTER_Q_MGR *qmgr = nullptr;
  int32_t viaAlias = 0, set = 0;
  ReturnCode rc = kqiFastnetChooseQmgr(context, c, qmgrName, &qmgr, reason, nullptr, 0, nullptr, &viaAlias, &set);
  // Read before the handle is touched, so that a missing or damaged transmission queue leaves the
  // handle unchanged and only the registration has to be given back.
  if (rc == 0) rc = xmit_attributes(context, fid, attributes);
  if (rc != 0) {
    kqiReleaseRegistration(context, zutFromLocalAddress(c->CacheHandle), &set, fid, 20);
    return choice_result(fid, 21, rc);
  }
  direct_to(context, c, h, qmgr, set, nullptr, 0, fid);
  // Null when only a transmission queue was looked for; ResolvedQName then keeps what it holds.
  if (queueName != nullptr) std::memcpy(h->ResolvedQName, queueName, sizeof h->ResolvedQName);
  // A queue manager reached through a cluster queue-manager alias keeps the name asked for.
  if (viaAlias != 0)
    std::memcpy(h->ResolvedQMgrName, qmgrName, sizeof h->ResolvedQMgrName);
  else
    resolved_qmgr(h->ResolvedQMgrName, qmgr->Wdr.QMgrName);
  return 0;
}

}  // namespace

// ---- the choices with the subscription and wait --------------------------------------------

extern "C" ReturnCode kqiFastnetChooseQueue(DapContext *context, KernelConnection *c, const char queueName[48],
                                            rfxCLUSTER_Q_MGR **qmgr, rfxCLUSTER_Q **queue, int32_t exitReason,
                                            KJMD *msgDesc, int32_t length, void *data, int32_t canChooseLocal,
                                            int32_t sets[2]) noexcept {
  // The cache is asked by choose_queue_once, up to twice, with a subscription and a wait between.
  // The caller may therefore be held for the whole waiting window and should hold no queue lock;
  // on success it owns both registrations.
  constexpr FunctionId fid = KJFN_kqiFastnetChooseQueue;
  xtrFNC_ENTRY(fid);
  const ReturnCode rc = subscribe_and_wait(context, c, fid, kqiSUB_QUEUE, kqiSUBSCRIBE_QUEUE, queueName, [&] {
    return choose_queue_once(context, c, queueName, qmgr, queue, exitReason, msgDesc, length, data, canChooseLocal,
                             sets);
  });
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetChooseQmgr(DapContext *context, KernelConnection *c, const char qmgrName[48],
                                           rfxCLUSTER_Q_MGR **qmgr, int32_t exitReason, KJMD *msgDesc, int32_t length,
                                           void *data, int32_t *viaAlias, int32_t *set) noexcept {
  // Works as the choice of a queue does, but with one registration. viaAlias may be null;
  // otherwise it tells whether the last attempt went through an alias.
  constexpr FunctionId fid = KJFN_kqiFastnetChooseQmgr;
  xtrFNC_ENTRY(fid);
  const ReturnCode rc = subscribe_and_wait(context, c, fid, kqiSUB_QMGR_NAME, kqiSUBSCRIBE_QMGR, qmgrName, [&] {
    return choose_qmgr_once(context, c, qmgrName, qmgr, exitReason, msgDesc, length, data, viaAlias, set);
  });
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetCheckQueue(DapContext *context, KernelConnection *c,
                                           const char queueName[48]) noexcept {
  // Tells only whether the cluster knows the queue, asking the repository if need be. It calls no
  // exit and leaves no registration, which suits an open that leaves the choice to each put.
  constexpr FunctionId fid = KJFN_kqiFastnetCheckQueue;
  xtrFNC_ENTRY(fid);
  const ReturnCode rc = subscribe_and_wait(context, c, fid, kqiSUB_QUEUE, kqiSUBSCRIBE_QUEUE, queueName,
                                           [&] { return check_queue_once(context, c, queueName); });
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetCheckQmgr(DapContext *context, KernelConnection *c, const char qmgrName[48]) noexcept {
  constexpr FunctionId fid = KJFN_kqiFastnetCheckQmgr;
  xtrFNC_ENTRY(fid);
  // The two constants must name the same kind: the first selects the subscriptions that are
  // listed, the second the request that is put. If they differed, the wait would watch for an
  // answer to something else.
  const ReturnCode rc = subscribe_and_wait(context, c, fid, kqiSUB_QMGR_NAME, kqiSUBSCRIBE_QMGR, qmgrName,
                                           [&] { return check_qmgr_once(context, c, qmgrName); });
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiGetRemoteQueueBindAttr(DapContext *context, KernelConnection *c, const char queueName[48],
                                                int32_t *bind) noexcept {
  // Callers must set *bind beforehand: it is written only when a value was found, yet traced on
  // every path.
  constexpr FunctionId fid = KJFN_kqiGetRemoteQueueBindAttr;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = kqiFastnetCheckQueue(context, c, queueName);
  CacheHandle *cache = rc == 0 ? cache_of(context, c) : nullptr;
  if (cache != nullptr) {
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context, &area);
    rfxCLUSTER_Q_MGR *qmgrs[1] = {};
    rfxCLUSTER_Q *queues[1] = {};
    int32_t count = 1, qmgrSet = 0, queueSet = 0, noRefresh = 0;
    rc = kernel_code(rfxQueryQCLQMGR(&area, cache, rfxSTATE_LIVE, queueName, &count, qmgrs, queues, 0, &noRefresh,
                                     &qmgrSet, &queueSet));
    // The instance may have gone from the cache since the check above. The transmission queue's
    // default binding then stands in for it.
    if (rc == 0 && count > 0 && queues[0] != nullptr) {
      *bind = queues[0]->Wqr.DefBind;
    } else if (rc == 0) {
      xtrPARMS(fid, 0, "Getting the Bind attribute from %s", kClusterXmitQ);
      LocalQAttrs attrs{};
      rc = xmit_attributes(context, fid, &attrs);
      if (rc == 0) *bind = attrs.Q.DefaultBinding;
    }
    kqiReleaseRegistration(context, cache, &qmgrSet, fid, 1);
    kqiReleaseRegistration(context, cache, &queueSet, fid, 2);
  }
  xtrPARMS(fid, 0, "QName(%.48s) *pBindAttr(%ld)", queueName, static_cast<long>(*bind));
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// ---- the lookups of queue-name resolution --------------------------------------------------

extern "C" ReturnCode kqiFastnetLockQueue(DapContext *context, KernelConnection *c, char queueName[48],
                                          int32_t openOptions, KJOD *od, HSHMEMB *queue, ObjectHandle *h,
                                          int32_t allowAlias) noexcept {
  // A plain queue found here is returned locked. A clustered local queue, or a name not found
  // here, goes on to the cluster if the open is for output only; the choice is then made at once
  // or left to each put, depending on the binding.
  constexpr FunctionId fid = KJFN_kqiFastnetLockQueue;
  xtrFNC_ENTRY(fid);
  const bool possible = (openOptions & kNotOutputOnly) == 0;
  const bool otherQMgr = (h->ListFlags & kqiHF_OTHER_QMGR) != 0;
  xtrPARMS(fid, 0, "AllowAliasQueue(%d) isFastnetPossible(%ld) pHobj->fOtherQmgr(%ld) QName(%.48s)", allowAlias,
           static_cast<long>(possible), static_cast<long>(otherQMgr), queueName);
  *queue = NULL_HSHMEMB;
  HSHMEMB found = NULL_HSHMEMB;
  bool aliasRefused = false;
  ReturnCode rc = apiEnquireObject(context, queueName, apiOT_QUEUE, nullptr, &found, apiENQUIRE_OBJECT_LOCK);
  QHandle *qh = nullptr;
  if (rc == arcW_OBJECT_WOUNDED) {
    rc = kqiCombineCodes(krcE_OBJECT_DAMAGED, kqiUnlockQueue(context, fid, 1, found));
  } else if (rc == 0) {
    qh = kqiQHandleAt(found);
    if (qh == nullptr) {
      rc = kqiCombineCodes(kqiUnexpected(fid, 2, xecS_E_INVALID_HSMS), kqiUnlockQueue(context, fid, 3, found));
    } else if (qh->Attributes.Queue.QueueType == kqaQT_ALIAS && allowAlias == 0) {
      // A refused alias is treated as not found, so that the cluster is tried next. The flag
      // remembers it, so that the final code can name the alias as the reason if the cluster does
      // not know the name either.
      rc = kqiUnlockQueue(context, fid, 4, found);
      if (rc == 0) rc = krcE_UNKNOWN_OBJECT_NAME;
      aliasRefused = true;
      qh = nullptr;
    }
  } else {
    rc = kqiExpect(fid, 5, rc, {krcE_UNKNOWN_OBJECT_NAME});
  }
  if (rc == 0 && qh != nullptr) *queue = found;
  // If both options are set, on-open wins. With -1 the queue's own default decides.
  const int32_t explicitBind = (openOptions & kqiOO_BIND_ON_OPEN) != 0     ? kBindOnOpen
                               : (openOptions & kqiOO_BIND_NOT_FIXED) != 0 ? kBindNotFixed
                                                                            : -1;
  if (possible && otherQMgr && rc == 0 && qh != nullptr && qh->Attributes.Queue.QueueType == kqaQT_LOCAL &&
      !blank(qh->Attributes.Queue.ClusterOrNamelist)) {
    // A clustered local queue: the cluster may choose another instance.
    const int32_t bind = explicitBind >= 0 ? explicitBind : qh->Attributes.Queue.DefaultBinding;
    if (bind == kBindNotFixed) {
      // The local queue stays locked as the final queue; each put chooses among the instances.
      choose_at_put(h, queueName, od->ObjectQMgrName, 1);
    } else {
      *queue = NULL_HSHMEMB;
      // Read while the queue is still locked, because qh may not be used after the unlock below.
      const bool inhibited = qh->Attributes.Queue.PutInhibited != 0;
      // The choice may wait for the repository or pause for seconds, and it locks a queue itself,
      // so the local queue must not stay locked meanwhile.
      rc = kqiUnlockQueue(context, fid, 6, found);
      if (rc == 0) rc = open_processing(context, c, queueName, openOptions, queue, h, 0, 1);
      if (rc == krcE_UNKNOWN_OBJECT_NAME || rc == lrcE_CLUSTER_PUT_INHIBITED) {
        // No instance the cluster offers: the local queue itself.
        if (inhibited && (openOptions & kqiOO_OUTPUT) != 0) {
          kqiRecordPathEvent(c, h, KJRC_PUT_INHIBITED, nullptr, nullptr, -1);
          rc = krcE_PUT_INHIBITED;
        } else {
          // The earlier lock is gone, so the queue is found by name again; it may have been
          // deleted meanwhile, which gives an unknown name.
          rc = lock_named(context, fid, 7, queueName, queue);
        }
      }
    }
  } else if (possible && otherQMgr && rc == krcE_UNKNOWN_OBJECT_NAME) {
    int32_t bind = explicitBind;
    if (bind < 0) {
      bind = kBindOnOpen;
      const ReturnCode looked = kqiGetRemoteQueueBindAttr(context, c, queueName, &bind);
      // A name the repository could not answer for ends the resolution; one it does not know is not chosen either.
      if (looked != 0 && looked != krcE_UNKNOWN_OBJECT_NAME) rc = choice_result(fid, 8, looked);
      if (looked != 0) bind = kBindOnOpen;
    }
    if (rc != krcE_UNKNOWN_OBJECT_NAME) {
      // Given by the bind lookup.
    } else if (bind == kBindNotFixed) {
      // Checked at open so that an unknown name fails here and not at the first put. Nothing is
      // chosen yet.
      rc = kqiFastnetCheckQueue(context, c, queueName);
      if (rc == 0) {
        // Must come before the next line, which overwrites queueName: otherwise each put would
        // choose for the transmission queue's name.
        choose_at_put(h, queueName, od->ObjectQMgrName, allowAlias);
        padded_name(queueName, kClusterXmitQ);
        rc = lock_named(context, fid, 9, queueName, queue);
      } else {
        rc = choice_result(fid, 11, rc);
      }
    } else {
      // allowAlias is passed as the permission to choose the local instance as well.
      rc = open_processing(context, c, queueName, openOptions, queue, h, 0, allowAlias);
    }
  }
  if (rc == krcE_UNKNOWN_OBJECT_NAME && aliasRefused) rc = lrcE_ALIAS_BASE_Q_TYPE_ERROR;
  // Callers get a queue only together with a return code of 0.
  if (rc != 0) *queue = NULL_HSHMEMB;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetFarNotFound(DapContext *context, KernelConnection *c, char queueName[48],
                                            int32_t openOptions, KJOD *od, HSHMEMB *queue, ObjectHandle *h,
                                            void *attributes) noexcept {
  // Leaves *queue null on every path and returns only the transmission queue's attributes,
  // unlocked; the lock is left to the caller.
  constexpr FunctionId fid = KJFN_kqiFastnetFarNotFound;
  xtrFNC_ENTRY(fid);
  *queue = NULL_HSHMEMB;
  ReturnCode rc = krcE_UNKNOWN_OBJECT_NAME;
  if ((openOptions & kNotOutputOnly) != 0) {
    // Only output reaches another queue manager.
  } else if ((openOptions & kqiOO_BIND_NOT_FIXED) == 0) {
    rc = choose_qmgr_at_open(context, c, fid, od->ObjectQMgrName, queueName, open_reason(c, kqiWLM_AT_OPEN), h,
                             queue, attributes);
  } else {
    // Each step runs only if the one before succeeded, so the handle is set up for a choice at put
    // only when the queue manager is known and the transmission queue is there.
    rc = choice_result(fid, 1, kqiFastnetCheckQmgr(context, c, od->ObjectQMgrName));
    if (rc == 0) rc = xmit_attributes(context, fid, attributes);
    if (rc == 0) choose_at_put(h, queueName, od->ObjectQMgrName, 1);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetXmitQNotFound(DapContext *context, KernelConnection *c, char *,
                                              const char *remoteQMgrName, int32_t openOptions, HSHMEMB *queue,
                                              ObjectHandle *h, void *attributes) noexcept {
  // Chooses at open whatever binding the open asked for, and passes no queue name, so
  // ResolvedQName is left alone.
  constexpr FunctionId fid = KJFN_kqiFastnetXmitQNotFound;
  xtrFNC_ENTRY(fid);
  *queue = NULL_HSHMEMB;
  ReturnCode rc = krcE_UNKNOWN_OBJECT_NAME;
  if ((openOptions & kNotOutputOnly) == 0)
    rc = choose_qmgr_at_open(context, c, fid, remoteQMgrName, nullptr, open_reason(c, kqiWLM_AT_OPEN), h, queue,
                             attributes);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetOpenRemote(DapContext *context, KernelConnection *c, char queueName[48],
                                           int32_t openOptions, KJOD *od, HSHMEMB *queue, ObjectHandle *h) noexcept {
  // Differs from the two lookups above in that it replaces queueName by the transmission queue's
  // name and returns that queue locked.
  constexpr FunctionId fid = KJFN_kqiFastnetOpenRemote;
  xtrFNC_ENTRY(fid);
  *queue = NULL_HSHMEMB;
  ReturnCode rc = krcE_UNKNOWN_OBJECT_NAME;
  if ((openOptions & kNotOutputOnly) == 0) {
    // The two options combine to four reasons: neither gives a choice at open, one alone gives
    // repository or dead letter, and both give the repository dead-letter reason.
    const bool dead = (c->Options & kqiSPI_CLUSTER_DLQ) != 0, repos = (c->Options & kqiSPI_REPOS_SUBSCRIPTION) != 0;
    const int32_t reason = repos ? (dead ? kqiWLM_REPOSITORY_DEAD_LETTER : kqiWLM_REPOSITORY)
                                 : (dead ? kqiWLM_DEAD_LETTER : kqiWLM_AT_OPEN);
    // Needed only because choose_qmgr_at_open fills in a record; the values are not used here.
    LocalQAttrs attrs{};
    rc = choose_qmgr_at_open(context, c, fid, od->ObjectQMgrName, queueName, reason, h, queue, &attrs);
    if (rc == 0) {
      padded_name(queueName, kClusterXmitQ);
      rc = lock_named(context, fid, 1, queueName, queue);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// ---- at put ------------------------------------------------------------------------------

extern "C" ReturnCode kqiFastnetSetResolvedQ(DapContext *context, KernelConnection *c, ObjectHandle *h,
                                             int32_t underSyncpoint, KJMD *md, int32_t length, void *data) noexcept {
  // Runs for each put of a handle set up by choose_at_put. It chooses with the message in hand, so
  // the exit can see it, and successive messages on one handle may go to different queue managers.
  constexpr FunctionId fid = KJFN_kqiFastnetSetResolvedQ;
  xtrFNC_ENTRY(fid);
  ClusterHandleData &cl = h->Cluster;
  const int32_t reason = open_reason(c, kqiWLM_AT_PUT);
  rfxCLUSTER_Q_MGR *qmgr = nullptr;
  rfxCLUSTER_Q *instance = nullptr;
  // A choice of a queue manager fills only the first registration; the second stays 0 and its
  // release does nothing.
  int32_t sets[2] = {}, viaAlias = 0;
  ReturnCode rc = 0;
  if ((h->ListFlags & kqiHF_OTHER_QMGR) != 0) {
    rc = kqiFastnetChooseQueue(context, c, cl.TargetQName, &qmgr, &instance, reason, md, length, data,
                               cl.CanChooseLocalQueue, sets);
    if (rc == 0) {
      // Refreshed with each choice, since the next message may go to an instance with other
      // defaults.
      cl.DefPriority = instance->Wqr.DefPriority;
      cl.DefPersistence = instance->Wqr.DefPersistence;
      xtrPARMS(fid, 0, "pQ->QName(%.48s)", instance->Wqr.QName);
    }
  } else {
    rc = kqiFastnetChooseQmgr(context, c, cl.TargetQMgrName, &qmgr, reason, md, length, data, &viaAlias, &sets[0]);
    if (rc == 0)
      xtrPARMS(fid, 0, "pQmgr->QMName(%.48s) pQmgr->Channel.CD.ChannelName(%.20s)", qmgr->Wdr.QMgrName,
               channel_of(qmgr));
  }
  rc = choice_result(fid, 1, rc);
  if (rc == 0 && !is_local(qmgr)) {
    h->Transmission = 1;
    cl.ClusterRemote = 1;
    std::memcpy(cl.ChannelName, channel_of(qmgr), sizeof cl.ChannelName);
    // For an alias the name stored at open is reported, not the queue manager behind it, as
    // choose_qmgr_at_open does.
    if (viaAlias != 0)
      resolved_qmgr(h->ResolvedQMgrName, cl.TargetQMgrName);
    else
      resolved_qmgr(h->ResolvedQMgrName, qmgr->Wdr.QMgrName);
    std::memcpy(h->ResolvedQName, cl.TargetQName, sizeof h->ResolvedQName);
    // Must be done before the releases at the end, while the record is still kept alive. Under
    // syncpoint the channel is only listed, to be started at commit; otherwise it is started now.
    rc = underSyncpoint != 0 ? kqiFastnetAddQmgr(context, c, qmgr) : kqiFastnetStartChannel(context, c, qmgr);
  } else if (rc == 0) {
    // Reset for each message, as the previous one on the same handle may have gone through the
    // transmission queue.
    h->Transmission = 0;
    cl.ClusterRemote = 0;
    // Tested at each put, since the queue may have been inhibited after the open.
    if (put_inhibited(h->Queue)) {
      kqiRecordPathEvent(c, h, KJRC_PUT_INHIBITED, nullptr, nullptr, -1);
      rc = krcE_PUT_INHIBITED;
    }
  }
  void *cache = zutFromLocalAddress(c->CacheHandle);
  // The handle has taken only copies of names, not the records, so both registrations can go,
  // unlike those of a choice at open.
  kqiReleaseRegistration(context, cache, &sets[0], fid, 2);
  kqiReleaseRegistration(context, cache, &sets[1], fid, 3);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetSetCorrelId(ObjectHandle *h, KJMD *md) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFastnetSetCorrelId);
  xtrPARMS(KJFN_kqiFastnetSetCorrelId, 0, "pHobj->FastnetChannelName(%.20s)", h->Cluster.ChannelName);
  // The channel that carries the message to the chosen queue manager reads its name here.
  std::memset(md->CorrelId, ' ', sizeof md->CorrelId);
  // Overwrites only the start of the blanked field, so the bytes after the channel name stay
  // blank.
  std::memcpy(md->CorrelId, h->Cluster.ChannelName, sizeof h->Cluster.ChannelName);
  std::memset(md->AccountingToken, 0, sizeof md->AccountingToken);
  // The first byte of the token is 1 for a message whose destination was chosen at put, and 0 for
  // one bound at open.
  if (h->Cluster.ChooseAtPut != 0) md->AccountingToken[0] = 1;
  xtrFNC_EXIT(KJFN_kqiFastnetSetCorrelId, 0);
  return 0;
}
