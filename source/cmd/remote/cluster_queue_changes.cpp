/*
 * Takes cluster queue changes and subscription requests as messages, checks them and applies them
 * to the cache. The change handler parses a message and hands it to rrmRecoClq, where the update
 * table chooses the steps from the kind of change, its origin, the held queue and the cluster
 * list. Steps store or delete one cluster's record at a time through rrmUpdateClq, which then
 * publishes it. A Change carries the held queue, the stored copy and the given number between
 * steps, so storing must precede the deletes, the subscribing and the acknowledgement. The
 * subscription handlers work on the cache's subscriptions directly.
 */
#include "cluster_queue_changes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "cache/cache_internal.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "private_storage.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr uint32_t kErrorLog = 0;
// These four codes are only logged or reported here. The request concerned is then dropped or
// passed over, and its handler does not return them as a failure.
constexpr ReturnCode kMissingParts = 0x20009413u;
constexpr ReturnCode kNoReceiver = 0x20009419u;
constexpr ReturnCode kNotHeldChange = 0x20009428u;
constexpr ReturnCode kNotHeldDelete = 0x20009429u;
constexpr ReturnCode kNotFullRepository = 0x20009432u;
constexpr int32_t kName = 48;

// Word 3 of the presence mask: what each request must carry.
constexpr uint32_t kRequiredInsert = 0x3F70Fu;
// A request passes when it has at least these bits; more do no harm. A deletion whose word is
// 0x1308 lacks bit 0x2 of 0x130A, so it counts as missing a part.
constexpr uint32_t kRequiredDelete = 0x130Au;
constexpr uint32_t kRequiredQuery = 0x303u;
// Word 1: both words of the subscription identifier.
constexpr uint32_t kRequiredSubId = 0x30000000u;

// Record times are 32-bit seconds, so lifetimes can be added to this value directly.
uint32_t now() { return static_cast<uint32_t>(std::time(nullptr)); }

// One row of the update table: the step run for each named cluster, and the step run once
// afterwards on the queue's records.
struct Row {
  uint32_t key;
  int32_t perCluster, record;
};
// Keyed by the kind's base (0x94 + 1, 2, 0x201, 0x202), 4 for another origin, 0x10 for a current
// queue and 0x80 for a cluster list.
constexpr Row kUpdateTable[] = {
    {0x95, rrmSTEP_NONE, rrmREC_NONE},          {0x115, rrmSTEP_LOCAL, rrmREC_NONE},
    {0xA5, rrmSTEP_NONE, rrmREC_DELETE_ALL},    {0x125, rrmSTEP_LOCAL, rrmREC_DELETE_UNLISTED},
    {0x119, rrmSTEP_REMOTE, rrmREC_NONE},       {0x129, rrmSTEP_REMOTE, rrmREC_NONE},
    {0x96, rrmSTEP_NONE, rrmREC_NONE},          {0xA6, rrmSTEP_NONE, rrmREC_DELETE_ALL},
    {0x11A, rrmSTEP_NONE, rrmREC_REMOTE_DELETE}, {0x12A, rrmSTEP_NONE, rrmREC_REMOTE_DELETE},
    {0x315, rrmSTEP_LOCAL, rrmREC_NONE},        {0x325, rrmSTEP_LOCAL, rrmREC_NONE},
    {0x316, rrmSTEP_NONE, rrmREC_DELETE_LISTED}, {0x326, rrmSTEP_NONE, rrmREC_DELETE_LISTED},
};
// rrmCalcUpdates refuses a key without a row, so a row lost in editing would turn a valid change
// into an invalid combination. The count makes that fail at build time.
static_assert(std::size(kUpdateTable) == 14, "update table");

// Writes one message to the error log.
void log(ChannelWorkArea *wa, uint32_t code, int32_t n1, int32_t n2, const char *t1, int32_t l1, const char *t2,
         int32_t l2, const char *t3, int32_t l3) {
  // The error record belongs to the work area and is shared by all messages, so it is reset first;
  // otherwise inserts of an earlier message could remain in it.
  rrxInitErrorRecord(&wa->Error);
  (void)rrxError(&wa->Error, code, n1, n2, l1, t1, l2, t2, l3, t3);
  (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
}

// A first-failure report of a request that cannot be acted on, with the request and the mask received.
void report(FunctionId fid, uint32_t probe, ReturnCode rc, const char *label, const void *request, int32_t length,
            const uint32_t mask[3]) {
  DumpTripletList *dumps = nullptr;
  // The dump length is a 16-bit value. Clamping keeps a negative length at 0 and cuts a long
  // request to 4096 bytes, where a plain cast would wrap it.
  xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, label, request, static_cast<uint16_t>(std::clamp(length, 0, 4096)));
  if (mask != nullptr) xcsBuildDumpPtr(&dumps, xcsDUMP_ADD, "Received mask", mask, 3 * sizeof(uint32_t));
  xcsFFST(kComponent, xtrFID_INDEX(fid), probe, rc, xcsInserts(), dumps, 0, 0);
}

// Acts on a reader's answer: a damaged request is dead-lettered, one lacking a part is reported
// (AKJ9413 and a first-failure report with its mask); either is consumed. True when it was.
bool refused(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t verdict, FunctionId fid, uint32_t probe,
             const char *label, const void *request, int32_t length, const uint32_t mask[3]) {
  if (verdict == rrmREAD_MALFORMED) {
    (void)rrmDeadLetter(wa, ctx);
    return true;
  }
  // Anything but malformed or missing leaves the request with the caller, who goes on with it.
  if (verdict != rrmREAD_MISSING) return false;
  log(wa, kMissingParts, ctx->CurrentRequest, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  report(fid, probe, kMissingParts, label, request, length, mask);
  return true;
}

// Starts a queue with no cluster records, flags or number, and with a valid structure header. The
// parser then fills in only what the request carries, so an absent field reads as zero.
void new_queue(rfxCLUSTER_Q *q) {
  std::memset(q, 0, sizeof *q);
  std::memcpy(q->Wqr.StrucId, "WQR ", 4);
  q->Wqr.Version = 1;
  q->Wqr.StrucLength = static_cast<int32_t>(sizeof(KJWQR));
}

// Gives a subscription its header and length with everything else zero. Callers still have to set
// the flags, name, owner and times before it is stored.
void new_subscription(CLSUB *s) {
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->StrucId, "RFSB", 4);
  s->Repository = 1;
  s->Length = sizeof(CLSUB);
}

// Names are fixed fields of 48 characters, compared whole, padding included. Both sides must
// therefore be padded alike: a name ending in a zero byte does not equal the same name padded with
// blanks.
bool same(const char *a, const char *b) { return std::memcmp(a, b, kName) == 0; }
bool reconcile_pending(const RepositoryContext *ctx) {
  return ctx->Cache != nullptr && (ctx->Cache->Header->Flags & rrmHF_RECONCILE_PENDING) != 0;
}
// True only for a partial repository: a queue manager that is itself a full repository gets false
// even with the heard-from flag set. Callers therefore test for a full repository of the cluster
// separately.
bool heard_from_full(const RepositoryContext *ctx) {
  if (ctx->Cache == nullptr) return false;
  const uint32_t f = ctx->Cache->Header->Flags;
  return (f & rrmHF_HEARD_FROM_FULL) != 0 && (f & rrmHF_FULL_REPOSITORY) == 0;
}
// Tells a cached object from one built on the stack for a request. Only a cached object has a
// record chain and an owner that may be followed or marked in place.
bool in_cache(const RepositoryContext *ctx, const void *p) {
  return ctx->Cache != nullptr && rfi::inside(ctx->Cache->Header, p);
}

// The expiry of a record stored by a remote step: the request's lifetime, or the publication
// lifetime for a request put without one (an unlimited message would otherwise expire at once).
uint32_t remote_expiry(const RepositoryContext *ctx, uint32_t t) {
  // The descriptor's expiry counts tenths of a second: 600 gives t + 60. An unlimited message
  // carries -1 and so takes the publication lifetime.
  const int32_t tenths = ctx->Descriptor.Expiry;
  return t + static_cast<uint32_t>(tenths > 0 ? tenths / 10 : ctx->PublicationLifetime);
}

// Marks queue and record alike while a reconcile is pending, and clears both marks otherwise. Both
// must agree, since reconciling removes what still carries the mark at its end.
void not_reconciled(const RepositoryContext *ctx, rfxCLUSTER_Q *q, ClusterRecord *r) {
  if (reconcile_pending(ctx)) {
    q->Wqr.QFlags |= rfxNOT_RECONCILED;
    r->Flags |= rfxNOT_RECONCILED;
  } else {
    q->Wqr.QFlags &= ~rfxNOT_RECONCILED;
    r->Flags &= ~rfxNOT_RECONCILED;
  }
}

// The information codes of the sending steps are logged; the change stands.
void log_information(ChannelWorkArea *wa, ReturnCode rc, const char *cluster) {
  // Only the two codes saying that no repository, or not every one, was reached are logged. Other
  // codes are left to the caller, who must still test rc after this call.
  if (rc == rrmRC_NO_REPOSITORY || rc == rrmRC_NOT_ALL_REACHED)
    log(wa, rc, 0, 0, cluster, kName, nullptr, 0, nullptr, 0);
  rrmForgetInformation(wa, rc);
}

}  // namespace

// Tells whether sequence number a is newer than b, allowing for wrap-around. A larger a is newer;
// a smaller one is newer only when b plus the window passes 32 bits and a lies below the wrapped
// end. With a window of 0x100, b = 0xFFFFFFF0 ends at 0xF0 after the wrap, so a = 5 is newer and a
// = 0x200 is not. Equal numbers are not newer, so a repeated request is dropped.
extern "C" int32_t rrmSeqNewer(uint32_t a, uint32_t b) noexcept {
  if (a > b) return 1;
  const uint64_t end = static_cast<uint64_t>(b) + rrmSEQUENCE_WINDOW;
  return end > 0xFFFFFFFFull && a < static_cast<uint32_t>(end) ? 1 : 0;
}

// Adds the four facts into one key and looks it up. An ADD made here for a held queue with
// clusters gives 0x94 + 1 + 0x10 + 0x80 = 0x125: store for each cluster, then delete the unlisted
// ones. An ADD from elsewhere without clusters gives 0x99, which has no row. The outputs are left
// untouched when the combination is invalid.
extern "C" ReturnCode rrmCalcUpdates(int32_t kind, int32_t origin, int32_t currentExists, int32_t clusterCount,
                                     int32_t *perCluster, int32_t *recordStep) noexcept {
  uint32_t key = 0x94;
  switch (kind) {
    case rrmCHANGE_ADD: key += 1; break;
    case rrmCHANGE_DELETE: key += 2; break;
    case rrmCHANGE_RESTATE: key += 0x201; break;
    case rrmCHANGE_REMOVE_ONE: key += 0x202; break;
    default: return rrmRC_INVALID_COMBINATION;
  }
  if (origin != rrmORIGIN_HERE) key += 4;
  if (currentExists) key += 0x10;
  if (clusterCount > 0) key += 0x80;
  for (const Row &r : kUpdateTable) {
    if (r.key == key) {
      *perCluster = r.perCluster;
      *recordStep = r.record;
      return 0;
    }
  }
  return rrmRC_INVALID_COMBINATION;
}

// Finds the held queue with the same name and queue manager identifier. Deleted queues are
// included, because their number must still be continued. A queue not found is success with *found
// 0; the pointer returned refers to the cached object itself, not a copy.
extern "C" ReturnCode rrmGetCurClq(ChannelWorkArea *wa, RepositoryContext *ctx, const rfxCLUSTER_Q *newQueue,
                                   int32_t *found, rfxCLUSTER_Q **current) noexcept {
  *found = 0;
  *current = nullptr;
  if (ctx->Cache == nullptr) return 0;
  std::array<rfxCLUSTER_Q *, 4> held{};
  int32_t count = static_cast<int32_t>(held.size());
  // Count is the capacity going in and the number of matches coming out; only the first match is
  // used.
  const ReturnCode rc = rfxQueryCLQ(wa, ctx->Cache, rfxSTATE_LIVE | rfxSTATE_DELETED, 0, newQueue->Wqr.QName,
                                    newQueue->Wqr.QMgrIdentifier, &count, held.data(), nullptr);
  if (rc != 0 && rc != rrcE_NOT_FOUND) return rc;
  if (count > 0 && held[0] != nullptr) {
    *found = 1;
    *current = held[0];
  }
  return 0;
}

namespace {
// Walks the record chain of a queue or queue manager and skips records that are gone. A record
// marked deleted is still returned, so callers that need a live one must test its state.
template <typename W>
ClusterRecord *record_in(W *wr, const char cluster[48]) {
  for (ClusterRecord *r = rfi::first_record(wr, wr->ClusterRecOffset); r != nullptr; r = rfi::next_record(r))
    if ((r->State & rfxSTATE_GONE) == 0 && std::memcmp(r->ClusterName, cluster, kName) == 0) return r;
  return nullptr;
}
}  // namespace

// The record of this queue in the cluster, live or deleted, or null when there is none or the
// queue is null. The pointer leads into the queue's own chain, so changes through it alter the
// queue.
extern "C" ClusterRecord *rrmClqInClus(rfxCLUSTER_Q *queue, const char cluster[48]) noexcept {
  return queue == nullptr ? nullptr : record_in(&queue->Wqr, cluster);
}

extern "C" ClusterRecord *rrmClqMgrInClus(rfxCLUSTER_Q_MGR *qmgr, const char cluster[48]) noexcept {
  return qmgr == nullptr ? nullptr : record_in(&qmgr->Wdr, cluster);
}

// Compares what defines the queue: the local flag, names, type, defaults, put inhibition and
// description. Number, times, other flags and cluster records are left out, so a queue restated
// unchanged compares equal. A field added to the definition has to be added here too, or a change
// to it alone would not be stored by local_step.
extern "C" int32_t rrmCmpClq(const rfxCLUSTER_Q *a, const rfxCLUSTER_Q *b) noexcept {
  if (a == nullptr || b == nullptr) return 0;
  const KJWQR &x = a->Wqr, &y = b->Wqr;
  return (x.QFlags & rfxQF_LOCAL) == (y.QFlags & rfxQF_LOCAL) && same(x.QName, y.QName) &&
                 same(x.QMgrIdentifier, y.QMgrIdentifier) && x.QType == y.QType && x.DefBind == y.DefBind &&
                 x.DefPersistence == y.DefPersistence && x.DefPriority == y.DefPriority &&
                 x.InhibitPut == y.InhibitPut && std::memcmp(x.QDesc, y.QDesc, sizeof x.QDesc) == 0
             ? 1
             : 0;
}

// Returns all matching queues in an array the caller frees with xcsFreeMem, even when the count is
// 0. On failure the array is null and nothing is left to free.
extern "C" ReturnCode rrmMatchCLQs(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48],
                                   const char *identifier, uint32_t stateMask, int32_t *count,
                                   rfxCLUSTER_Q ***array) noexcept {
  *count = 0;
  *array = nullptr;
  int32_t capacity = 100;
  for (;;) {
    rfxCLUSTER_Q **found = nullptr;
    ReturnCode rc = xcsGetMemT(kComponent, xtrFID_INDEX(KJFN_rrmMatchCLQs),
                               static_cast<uint32_t>(capacity) * sizeof(rfxCLUSTER_Q *), &found);
    if (rc != 0) return rc;
    int32_t n = capacity;
    rc = rfxQueryCLQ(wa, ctx->Cache, stateMask, 0, name, identifier, &n, found, nullptr);
    if (rc != 0 && rc != rrcE_NOT_FOUND) {
      (void)xcsFreeMem(kComponent, found);
      return rc;
    }
    // The query reports the full number of matches even if the array is too small. With 250
    // matches the first pass holds 100, sees n = 250, and the second pass runs with room for 250.
    // The test is repeated because the number may have grown meanwhile.
    if (n <= capacity) {
      *count = n;
      *array = found;
      return 0;
    }
    (void)xcsFreeMem(kComponent, found);
    capacity = n;
  }
}

// ---- storing and publishing ----

extern "C" ReturnCode rrmPubClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation, rfxCLUSTER_Q *queue,
                                ClusterRecord *record) noexcept {
  // Builds the message first, then sends it to all full repositories when this queue manager is
  // one for the cluster, or to the record's pair of repositories when it is not. Operation 1 is
  // published as request 1000, any other as 1004.
  rrmCOMMON common{};
  std::memset(&common, ' ', sizeof common);
  ReturnCode rc = rrmMakePCF(wa, ctx, operation == 1 ? 1000 : 1004, &common, queue, record, record->ClusterName,
                             record->ExpiryTime);
  if (rc != 0) return rc;
  const bool full = rrmClusRepos(ctx, record->ClusterName) != 0;
  RepositoryPair pair{};
  // The sending step gets a copy of the pair, so a changed choice can be told from the record's
  // old one below.
  std::memcpy(&pair, record->Repository, sizeof pair);
  rc = full ? rrmPubReposCon(wa, ctx, record->ClusterName, 0, nullptr)
            : rrmPubRepos2(wa, ctx, record->ClusterName, &pair, 0, 0, nullptr);
  log_information(wa, rc, record->ClusterName);
  // Not reaching a repository must not undo a change already in the cache, so after logging it
  // becomes success.
  if (rc == rrmRC_NO_REPOSITORY || rc == rrmRC_NOT_ALL_REACHED) rc = 0;
  if (rc != 0 || full) return rc;
  // A partial repository keeps the two repositories the queue went to in its live record. A
  // deleted record keeps none: stored again as a copy it would come back live.
  ClusterRecord *live = rrmClqInClus(queue, record->ClusterName);
  if (live == nullptr || (live->State & rfxSTATE_LIVE) == 0 || std::memcmp(live->Repository, &pair, sizeof pair) == 0)
    return 0;
  // The record is changed through a copy and rfxAddCLQ rather than in place, so that the cache
  // stores the new pair as an update.
  ClusterRecord copy = *live;
  std::memcpy(copy.Repository, &pair, sizeof pair);
  return rfxAddCLQ(wa, ctx->Cache, 0, queue, &copy, nullptr);
}

// Decides who hears of a stored or deleted queue. With no cluster-receiver for the cluster, or in
// a partial repository that has not heard from a full one, nothing is sent and the result is 0. A
// local queue is published from its record; another's queue is only passed on, and only by a full
// repository, which also serves the subscriptions held for it.
extern "C" ReturnCode rrmPubForClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation,
                                   rfxCLUSTER_Q *queue, ClusterRecord *record) noexcept {
  int32_t receivers = 0;
  ReturnCode rc = rrmCountClusCRD(wa, ctx, record->ClusterName, &receivers);
  if (rc != 0) return rc;
  // Without a receiver other queue managers have no channel to this one, so publishing is skipped
  // and logged while the cached change stays.
  if (receivers == 0) {
    log(wa, kNoReceiver, 0, 0, record->ClusterName, kName, nullptr, 0, nullptr, 0);
    return 0;
  }
  const bool full = rrmClusRepos(ctx, record->ClusterName) != 0;
  if (!full && !heard_from_full(ctx)) return 0;
  if ((queue->Wqr.QFlags & rfxQF_LOCAL) != 0) {
    rc = rrmPubClq(wa, ctx, operation, queue, record);
    if (rc != 0) return rc;
  } else if (full) {
    // The request in hand goes on unchanged but for its sender.
    rrmCOMMON unused{};
    rc = rrmMakePCF(wa, ctx, 0, &unused, nullptr, nullptr, nullptr, 0);
    if (rc != 0) return rc;
    // The forwarded message keeps the code it came with, so an insert stays an insert and a
    // deletion a deletion.
    ctx->PubCode = ctx->CurrentRequest;
    rc = rrmPubReposCon(wa, ctx, record->ClusterName, 0, nullptr);
    log_information(wa, rc, record->ClusterName);
    if (rc != 0 && rc != rrmRC_NO_REPOSITORY && rc != rrmRC_NOT_ALL_REACHED) return rc;
  }
  // Runs for local and forwarded queues alike, once the other full repositories have been sent the
  // change.
  if (full) return rrmSatSubClq(wa, ctx, queue, record->ClusterName);
  return 0;
}

// Brings one record into the cache and then publishes it. Operation 1 adds; any other deletes,
// marking the held record when the object is cached and has one, and otherwise storing the
// deletion by content so that it is remembered. A cache failure is logged, reported and returned,
// and nothing is published.
extern "C" ReturnCode rrmUpdateClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation,
                                   rfxCLUSTER_Q *object, ClusterRecord *record, rfxCLUSTER_Q **stored) noexcept {
  rfxCLUSTER_Q *kept = nullptr;
  ReturnCode rc = 0;
  if (operation == 1) {
    rc = rfxAddCLQ(wa, ctx->Cache, 0, object, record, &kept);
  } else if (ClusterRecord *held = in_cache(ctx, object) ? rrmClqInClus(object, record->ClusterName) : nullptr;
             held != nullptr) {
    // The held record takes the deletion's number and expiry before it is marked.
    held->Sequence = record->Sequence;
    // The deletion has its own lifetime: once marked, the record must last until the deletion
    // expires, not until the old publication would have.
    held->ExpiryTime = record->ExpiryTime;
    held->UpdateTime = record->UpdateTime;
    held->SubId[0] = record->SubId[0];
    held->SubId[1] = record->SubId[1];
    rc = rfxDeleteCLQ(wa, ctx->Cache, 0, object, held, &kept);
  } else {
    // The queue or its record is not held here, so the deletion is matched by names and added when
    // unknown. A late older insert can then still be recognised by its number.
    rc = rfxDeleteCLQ(wa, ctx->Cache, rfxDEL_ADD_UNKNOWN | rfxDEL_BY_CONTENT, object, record, &kept);
  }
  if (rc != 0) {
    log(wa, rrmRC_CACHE_UPDATE_FAILED, operation, static_cast<int32_t>(rc), object->Wqr.QName, kName,
        object->Wqr.QMgrIdentifier, kName, nullptr, 0);
    DumpTripletList *dumps = nullptr;
    xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Invalid Cache INS/DEL CLQ", object, sizeof *object);
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_rrmUpdateClq), 1, rc, xcsInserts(static_cast<uint32_t>(operation)), dumps,
            0, 0);
    return rc;
  }
  if (stored != nullptr) *stored = kept;
  // With no object handed back there is nothing to publish, and the change still counts as done.
  if (kept == nullptr) return 0;
  // The cached record is preferred to the caller's, since rrmPubClq reads the repositories from it
  // and compares them with the held ones.
  ClusterRecord *live = rrmClqInClus(kept, record->ClusterName);
  return rrmPubForClq(wa, ctx, operation, kept, live != nullptr ? live : record);
}

// ---- one queue change ----

namespace {

// The state of one rrmRecoClq call. The pointers current, stored and subscription lead into the
// cache, while newQueue and record belong to the caller. Whether stored is null decides which
// object later steps work on.
struct Change {
  ChannelWorkArea *wa;
  RepositoryContext *ctx;
  rfxCLUSTER_Q *newQueue;
  ClusterRecord *record;
  int32_t kind, origin;
  uint32_t t;
  rfxCLUSTER_Q *current = nullptr;
  rfxCLUSTER_Q *stored = nullptr;  // the copy stored for the first cluster
  CLSUB *subscription = nullptr;   // the one the record names, when held
  bool numbered = false;           // a local number was given
  uint32_t number = 0;
  bool storedNewer = false;
  bool remoteStored = false;  // by a remote step in a cluster this is no full repository of
};

// Gives the number of a local change once and returns the same one to every later step, so all
// clusters of a change agree. A held queue at 41 gives 42. On a restate or remove-one with a
// sequence floor of 100 it gives 100, which puts the change ahead of older copies held elsewhere.
uint32_t next_number(Change &c) {
  if (c.numbered) return c.number;
  const uint32_t held = c.current != nullptr ? c.current->Sequence : 0;
  uint32_t n = c.current != nullptr ? held + 1 : 1;
  const bool floorApplies = c.kind == rrmCHANGE_RESTATE || c.kind == rrmCHANGE_REMOVE_ONE ||
                            (c.ctx->Flags & rrmRECONCILE_WHEN_EMPTY) != 0;
  if (floorApplies && c.ctx->SequenceFloor > held) n = std::max(n, c.ctx->SequenceFloor);
  c.numbered = true;
  c.number = n;
  return n;
}

// Step 6: stores the object with a record for the cluster.
ReturnCode store(Change &c, rfxCLUSTER_Q *object, ClusterRecord &r, uint32_t sequence, bool local, bool full) {
  // After the first cluster every further record goes onto the stored copy. Storing the caller's
  // object again would start from one without the records just added.
  if (c.stored != nullptr) {
    object = c.stored;  // later clusters reuse the stored copy
  } else if (object != nullptr) {
    object->Sequence = sequence;
  }
  if (c.current != nullptr && object != c.current) {
    // The refresh flag is the cache's own state and does not come with a definition, so a
    // replacement takes it over from the held queue.
    object->Wqr.QFlags = (object->Wqr.QFlags & ~rfxQF_REFRESH) | (c.current->Wqr.QFlags & rfxQF_REFRESH);
  }
  r.Sequence = sequence;
  r.UpdateTime = c.t;
  r.Flags |= c.newQueue->Wqr.QFlags & ~rfxNOT_RECONCILED;
  // A local record lives for the publication lifetime. A remote one takes the message's lifetime,
  // except in a partial repository with a matching subscription, where the expiry already in the
  // record is kept.
  if (local)
    r.ExpiryTime = c.t + static_cast<uint32_t>(c.ctx->PublicationLifetime);
  else if (c.subscription == nullptr || full)
    r.ExpiryTime = remote_expiry(c.ctx, c.t);
  not_reconciled(c.ctx, object, &r);
  rfxCLUSTER_Q *kept = nullptr;
  const ReturnCode rc = rrmUpdateClq(c.wa, c.ctx, 1, object, &r, &kept);
  // Only the first copy is kept, and only on success; subscribe later relies on it to know that
  // something was stored.
  if (rc == 0 && c.stored == nullptr) c.stored = kept;
  return rc;
}

// Copies the request's record for one cluster. The chain link is cleared, because an offset from
// another record's chain means nothing in the new place.
ClusterRecord fresh_record(const Change &c, const char *cluster) {
  ClusterRecord r = *c.record;
  std::memcpy(r.ClusterName, cluster, kName);
  r.Next = 0;
  r.State = rfxSTATE_LIVE;
  return r;
}

// Stores this queue manager's own queue in one cluster. A new, changed or formerly deleted queue
// is always stored. An unchanged one is stored only when its record in the cluster is absent or
// deleted, or when the change is a restate, which renews number and expiry. Repeating the same ADD
// therefore sends nothing.
ReturnCode local_step(Change &c, const char *cluster) {
  const uint32_t n = next_number(c);
  ClusterRecord r = fresh_record(c, cluster);
  if (c.current == nullptr) return store(c, c.newQueue, r, n, true, false);
  const bool equal = rrmCmpClq(c.newQueue, c.current) != 0;
  if ((c.current->State & rfxSTATE_DELETED) != 0) return store(c, c.newQueue, r, n, true, false);
  ClusterRecord *held = rrmClqInClus(c.current, cluster);
  if (held == nullptr || (held->State & rfxSTATE_DELETED) != 0) {
    // A queue coming back to a cluster keeps the repositories it was published to before, so they
    // are told of it first.
    if (held != nullptr) std::memcpy(r.Repository, held->Repository, sizeof r.Repository);
    // An unchanged queue joining a further cluster is stored as the held object, so its records in
    // the other clusters stay with it.
    return store(c, equal ? c.current : c.newQueue, r, n, true, false);
  }
  if (!equal) {
    std::memcpy(r.Repository, held->Repository, sizeof r.Repository);
    return store(c, c.newQueue, r, n, true, false);
  }
  if (c.kind != rrmCHANGE_RESTATE) return 0;
  // A restate starts from the held record, not the request's, and so keeps its repositories and
  // subscription identifier.
  r = *held;
  r.Next = 0;
  return store(c, c.current, r, n, true, false);
}

// Applies another queue manager's insert to one cluster. A partial repository accepts it only for
// a subscription it holds; without one it returns 1, which makes rrmRecoClq drop the whole
// request. Otherwise the sender's number decides, and no local number is given.
ReturnCode remote_step(Change &c, const char *cluster) {
  const bool full = rrmClusRepos(c.ctx, cluster) != 0;
  if (!full && c.subscription == nullptr) {
    log(c.wa, kNotHeldChange, 0, 0, cluster, kName, c.ctx->Channel, 20, c.ctx->SenderQMgr, kName);
    return 1;  // the whole request is ignored
  }
  const uint32_t n = c.newQueue->Sequence;
  ClusterRecord r = fresh_record(c, cluster);
  r.Sequence = n;
  if (c.current == nullptr) {
    c.storedNewer = true;
    c.remoteStored = c.remoteStored || !full;
    return store(c, c.newQueue, r, n, false, full);
  }
  ClusterRecord *held = rrmClqInClus(c.current, cluster);
  if (held == nullptr) {
    // The queue is known from another cluster but has no record in this one. The record is added
    // either way, on whichever definition is newer: a request numbered 7 against a queue at 9
    // stores the held definition with number 9.
    const bool newer = rrmSeqNewer(n, c.current->Sequence) != 0;
    c.storedNewer = newer;
    c.remoteStored = c.remoteStored || !full;
    return store(c, newer ? c.newQueue : c.current, r, newer ? n : c.current->Sequence, false, full);
  }
  // The same or an older number means a duplicate or a late arrival, and the record in the cache
  // stays.
  if (rrmSeqNewer(n, held->Sequence) == 0) return 0;
  c.storedNewer = true;
  c.remoteStored = c.remoteStored || !full;
  return store(c, c.newQueue, r, n, false, full);
}

// Applies another queue manager's deletion to one cluster, under the same rule on subscriptions as
// remote_step. A deletion no newer than the held record is ignored. With no held record it is
// still stored, so that it outlives the messages it overtook.
ReturnCode remote_delete(Change &c, const char *cluster) {
  const bool full = rrmClusRepos(c.ctx, cluster) != 0;
  if (!full && c.subscription == nullptr) {
    log(c.wa, kNotHeldDelete, 0, 0, cluster, kName, c.ctx->Channel, 20, c.ctx->SenderQMgr, kName);
    return 1;
  }
  const uint32_t n = c.newQueue->Sequence;
  ClusterRecord *held = c.current != nullptr ? rrmClqInClus(c.current, cluster) : nullptr;
  if (held != nullptr && rrmSeqNewer(n, held->Sequence) == 0) return 0;
  ClusterRecord r = fresh_record(c, cluster);
  r.Sequence = n;
  r.UpdateTime = c.t;
  r.ExpiryTime = c.subscription != nullptr && !full ? r.ExpiryTime : remote_expiry(c.ctx, c.t);
  // A held queue is used where there is one, so only its record in this cluster is marked and its
  // other clusters stay.
  rfxCLUSTER_Q *object = c.current != nullptr ? c.current : c.newQueue;
  if (object == c.newQueue) object->Sequence = n;
  not_reconciled(c.ctx, object, &r);
  return rrmUpdateClq(c.wa, c.ctx, 2, object, &r, nullptr);
}

// Deletes this queue manager's own queue from some of its clusters, all under one number. With
// records in A, B and C and a list of A and C, delete-unlisted takes B and delete-listed takes A
// and C; delete-all ignores the list.
ReturnCode local_deletes(Change &c, int32_t step, const char *names, int32_t count) {
  rfxCLUSTER_Q *object = c.stored != nullptr ? c.stored : c.current != nullptr ? c.current : c.newQueue;
  // Only a cached queue has records to delete. A deletion of a queue never held ends here without
  // a number being used.
  if (!in_cache(c.ctx, object)) return 0;
  const uint32_t n = next_number(c);
  // Collect first: each delete changes the chain.
  std::array<char[48], 64> clusters{};
  int32_t found = 0;
  for (ClusterRecord *r = rfi::first_record(&object->Wqr, object->Wqr.ClusterRecOffset); r != nullptr && found < 64;
       r = rfi::next_record(r)) {
    if ((r->State & rfxSTATE_GONE) != 0) continue;
    bool listed = false;
    for (int32_t i = 0; i < count; ++i) listed = listed || same(r->ClusterName, names + i * kName);
    // Listed clusters are taken even if already marked deleted, so that such a removal is
    // published again with the new number; the other two steps pass over deleted records.
    const bool take = step == rrmREC_DELETE_ALL ? (r->State & rfxSTATE_DELETED) == 0
                      : step == rrmREC_DELETE_UNLISTED ? !listed && (r->State & rfxSTATE_DELETED) == 0
                                                       : listed;
    if (take) std::memcpy(clusters[static_cast<size_t>(found++)], r->ClusterName, kName);
  }
  for (int32_t i = 0; i < found; ++i) {
    ClusterRecord r = fresh_record(c, clusters[static_cast<size_t>(i)]);
    r.Sequence = n;
    r.UpdateTime = c.t;
    r.ExpiryTime = c.t + static_cast<uint32_t>(c.ctx->PublicationLifetime);
    if (ReturnCode rc = rrmUpdateClq(c.wa, c.ctx, 2, object, &r, nullptr); rc != 0) return rc;
  }
  return 0;
}

// Step 9: a partial repository that has heard from a full one subscribes to the queue's name.
ReturnCode subscribe(Change &c, int32_t *madeQMgrSub) {
  *madeQMgrSub = 0;
  // Deletions and ignored changes store no copy, so they never lead to a new subscription.
  if (c.stored == nullptr) return 0;
  if (heard_from_full(c.ctx)) {
    const bool alias = c.stored->Wqr.QType == 4;
    const uint32_t kind = alias ? rrmSUB_CLUSQMGRNAME : rrmSUB_CLUSQ;
    int32_t count = 0;
    (void)rfxQueryCLSUB(c.wa, c.ctx->Cache, rfxSTATE_LIVE, rrmSUB_LOCAL | kind, c.stored->Wqr.QName, &count, nullptr,
                        nullptr);
    // One live local subscription for the name is enough, whatever cluster it came through; a
    // second would bring the same publications twice.
    if (count == 0) {
      CLSUB s;
      new_subscription(&s);
      s.SubFlags = rrmSUB_LOCAL | rrmSUB_NO_ACK | kind;
      std::memcpy(s.SubName, c.stored->Wqr.QName, kName);
      std::memcpy(s.QMgrIdentifier, c.ctx->QMgrId, kName);
      s.UpdateTime = c.t;
      s.ExpiryTime = c.t + static_cast<uint32_t>(c.ctx->SubscriptionLifetime);
      if (ReturnCode rc = rrmSubOnAllClusters(c.wa, c.ctx, alias ? 1003 : 1002, &s); rc != 0) return rc;
    }
  }
  // A queue learnt through a subscription is of use only with its owner known, so a partial
  // repository asks for that queue manager too. madeQMgrSub tells acknowledge whether a request
  // went out.
  if (c.remoteStored) return rrmSubscribeToACLQMGR(c.wa, c.ctx, c.stored->Wqr.QMgrIdentifier, madeQMgrSub);
  return 0;
}

// Step 10: a subscription waiting for its first answer is marked answered.
ReturnCode acknowledge(Change &c, int32_t madeQMgrSub) {
  CLSUB *s = c.subscription;
  if (s == nullptr) return 0;
  const uint32_t f = s->SubFlags;
  // Waiting means no answer yet, or an answer that there was nothing to publish, as rrmEmptyQuery
  // sets it. A subscription already answered with publications is left alone.
  const bool waiting =
      (f & rrmSUB_NO_ACK) != 0 || ((f & rrmSUB_ACK_NO_PUBS) != 0 && (f & rrmSUB_ACK) != 0);
  if (!waiting) return 0;
  const rfxCLUSTER_Q *held = c.stored != nullptr ? c.stored : c.current;
  const bool unlinked = held != nullptr && in_cache(c.ctx, held) &&
                        rfi::object(const_cast<rfxCLUSTER_Q *>(held))->Owner == 0;
  // The subscription stays unanswered, with a note that the queue manager is awaited, if its owner
  // was just asked for or if nothing newer was stored and the held queue has no owner linked.
  // Otherwise it counts as answered with publications.
  if (madeQMgrSub != 0 || (!c.storedNewer && unlinked)) {
    s->SubFlags = (f | rrmSUB_NO_ACK | rrmSUB_NO_ACK_QMGR_SUB) & ~(rrmSUB_ACK | rrmSUB_ACK_NO_PUBS);
  } else {
    s->SubFlags = (f | rrmSUB_ACK | rrmSUB_ACK_PUBS) & ~(rrmSUB_ACK_NO_PUBS | rrmSUB_NO_ACK);
  }
  // The sender of the answer is recorded on the subscription, which is then stored again so that
  // the cache takes up the new flags.
  std::memcpy(s->QMgrIdentifier, c.ctx->SenderQMgr, kName);
  return rfxAddCLSUB(c.wa, c.ctx->Cache, 0, s, nullptr);
}

}  // namespace

// Runs one queue change from lookup to acknowledgement. Nothing is undone on failure: clusters
// handled before the failing one stay stored and published, and the code is returned at once.
extern "C" ReturnCode rrmRecoClq(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q *newQueue,
                                 ClusterRecord *record, const char *clusterNames, int32_t clusterCount, int32_t kind,
                                 int32_t origin) noexcept {
  Change c{wa, ctx, newQueue, record, kind, origin, now()};
  int32_t found = 0;
  if (ReturnCode rc = rrmGetCurClq(wa, ctx, newQueue, &found, &c.current); rc != 0) return rc;
  int32_t perCluster = 0, recordStep = 0;
  if (rrmCalcUpdates(kind, origin, found, clusterCount, &perCluster, &recordStep) != 0) {
    char originText[12];
    std::snprintf(originText, sizeof originText, "%d", origin);
    log(wa, rrmRC_INVALID_COMBINATION, kind, 0, originText, -1, newQueue->Wqr.QName, kName,
        newQueue->Wqr.QMgrIdentifier, kName);
    DumpTripletList *dumps = nullptr;
    xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Invalid CLQ request", newQueue, sizeof *newQueue);
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_rrmRecoClq), 1, rrmRC_INVALID_COMBINATION,
            xcsInserts(static_cast<uint32_t>(kind), static_cast<uint32_t>(origin)), dumps, 0, 0);
    return rrmRC_INVALID_COMBINATION;
  }
  // An identifier of two zero words means the record names no subscription. A full repository does
  // without one, but a partial one then refuses the change in its remote steps.
  if (record->SubId[0] != 0 || record->SubId[1] != 0) {
    if (ReturnCode rc = rrmFindSub(wa, ctx, record->SubId, &c.subscription); rc != 0) return rc;
  }
  for (int32_t i = 0; i < clusterCount && perCluster != rrmSTEP_NONE; ++i) {
    const char *cluster = clusterNames + i * kName;
    const ReturnCode rc = perCluster == rrmSTEP_LOCAL ? local_step(c, cluster) : remote_step(c, cluster);
    // A 1 is no error: the request was logged as not wanted, and it ends before any subscribing or
    // acknowledging.
    if (rc == 1) return 0;
    if (rc != 0) return rc;
  }
  if (recordStep == rrmREC_REMOTE_DELETE) {
    for (int32_t i = 0; i < clusterCount; ++i) {
      const ReturnCode rc = remote_delete(c, clusterNames + i * kName);
      if (rc == 1) return 0;
      if (rc != 0) return rc;
    }
  } else if (recordStep != rrmREC_NONE) {
    // This comes after the per-cluster steps, because an ADD with a shorter list must first store
    // the remaining clusters and only then delete the others, under the same number.
    if (ReturnCode rc = local_deletes(c, recordStep, clusterNames, clusterCount); rc != 0) return rc;
  }
  int32_t made = 0;
  if (ReturnCode rc = subscribe(c, &made); rc != 0) return rc;
  return acknowledge(c, made);
}

// ---- the handlers ----

extern "C" int32_t rrmReadChangeClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                                    int32_t length, rrmClqRequest *out) noexcept {
  std::memset(out, 0, sizeof *out);
  new_queue(&out->Queue);
  std::memset(&out->Common, ' ', sizeof out->Common);
  // One pass fills both the queue and the common part, along with the cluster names and the mask
  // of what was found. Nothing in the result may be used unless the verdict is rrmREAD_OK.
  const ReturnCode rc = rrmExtrObj(wa, ctx, request, length, &out->Queue, rrmTable_CLQ, rrmTable_CLQ_Size,
                                   &out->Common, rrmTable_COMMON, rrmTable_COMMON_Size, &out->Names, &out->Count,
                                   out->Mask);
  if (rc != 0) return rrmREAD_MALFORMED;
  const uint32_t required = code == 1000 ? kRequiredInsert : kRequiredDelete;
  if ((out->Mask[2] & required) != required) return rrmREAD_MISSING;
  // Origin is decided by the sender's identifier in the message, compared with this queue
  // manager's own.
  out->Origin = same(out->Common.SenderQMgrId, ctx->QMgrId) ? rrmORIGIN_HERE : rrmORIGIN_ELSEWHERE;
  return rrmREAD_OK;
}

// Parses the same request a second time, now for the cluster record with its subscription
// identifier, expiry and the like. The queue goes into a scratch object with an empty table, and
// the names are discarded, since rrmReadChangeClq has already taken them.
extern "C" int32_t rrmReadClqRecord(ChannelWorkArea *wa, RepositoryContext *ctx, const void *request, int32_t length,
                                    rrmClqRequest *out) noexcept {
  rfxCLUSTER_Q scratch;
  new_queue(&scratch);
  const char *names = nullptr;
  int32_t count = 0;
  const ReturnCode rc = rrmExtrObj(wa, ctx, request, length, &out->Record, rrmTable_CLQ_CLUS, rrmTable_CLQ_CLUS_Size,
                                   &scratch, rrmTable_NULL, rrmTable_NULL_Size, &names, &count, out->RecordMask);
  if (rc != 0) return rrmREAD_MALFORMED;
  // Both words have to be present; half an identifier could not be matched to a subscription.
  return (out->RecordMask[0] & kRequiredSubId) == kRequiredSubId ? rrmREAD_OK : rrmREAD_MISSING;
}

// Handles requests 1000 and deletions. A message that is damaged, incomplete, turned down by the
// recipient check or an echo of this queue manager's own queue is consumed with 0, so a bad
// message is not retried; only failures of the update itself are returned.
extern "C" ReturnCode rrmChangeClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                                   int32_t length) noexcept {
  rrmClqRequest in;
  constexpr const char *kLabel = "Invalid INS/DEL_CLQ message";
  if (refused(wa, ctx, rrmReadChangeClq(wa, ctx, code, request, length, &in), KJFN_rrmChangeClq, 1, kLabel, request,
              length, in.Mask))
    return 0;
  if (rrmCheckRecipient(wa, ctx, &in.Common) != 0) return 0;
  rfxCLUSTER_Q &q = in.Queue;
  if (in.Origin == rrmORIGIN_HERE) {
    q.Wqr.QFlags |= rfxQF_LOCAL;
  } else {
    // The local flag is set from the origin, not taken from the message, because it decides later
    // whether the queue is published as this queue manager's own.
    q.Wqr.QFlags &= ~rfxQF_LOCAL;
    if (same(q.Wqr.QMgrIdentifier, ctx->QMgrId)) return 0;  // our own queue, told back to us
    // Another queue manager's change always names its clusters; one that names none would reach
    // no step of the update table and restart the repository manager: it is refused as damaged.
    if (in.Count < 1) {
      (void)rrmDeadLetter(wa, ctx);
      return 0;
    }
    // Only a partial repository needs the record part. For a full one in.Record stays zeroed, so
    // no subscription is looked up and the expiry comes from the message.
    if (in.Count > 0 && rrmClusRepos(ctx, in.Names) == 0 &&
        refused(wa, ctx, rrmReadClqRecord(wa, ctx, request, length, &in), KJFN_rrmChangeClq, 2, kLabel, request,
                length, in.RecordMask))
      return 0;
  }
  return rrmRecoClq(wa, ctx, &q, &in.Record, in.Names, in.Count, code == 1000 ? rrmCHANGE_ADD : rrmCHANGE_DELETE,
                    in.Origin);
}

// Parses a subscription and sets its local flag from the origin, whatever flags came with it. With
// needCluster a request from elsewhere must name a cluster, while a local one may leave it out and
// be sent to all.
extern "C" int32_t rrmReadSubscription(ChannelWorkArea *wa, RepositoryContext *ctx, const void *request,
                                       int32_t length, int32_t needCluster, rrmSubRequest *out) noexcept {
  std::memset(out, 0, sizeof *out);
  CLSUB *s = &out->Sub;
  new_subscription(s);
  std::memset(&out->Common, ' ', sizeof out->Common);
  const ReturnCode rc = rrmExtrObj(wa, ctx, request, length, s, rrmTable_QRY_OBJ, rrmTable_QRY_OBJ_Size,
                                   &out->Common, rrmTable_COMMON, rrmTable_COMMON_Size, &out->Names, &out->Count,
                                   out->Mask);
  // The kind travels in 5000; the eye-catcher and version are this record's own.
  std::memcpy(s->StrucId, "RFSB", 4);
  s->Repository = 1;
  s->Length = sizeof(CLSUB);
  if (rc != 0) return rrmREAD_MALFORMED;
  // A subscription starts unanswered; acknowledge or rrmEmptyQuery changes that when the first
  // answer arrives.
  s->SubFlags |= rrmSUB_NO_ACK;
  const bool here = same(out->Common.OriginQMgrId, ctx->QMgrId);
  if (here)
    s->SubFlags |= rrmSUB_LOCAL;
  else
    s->SubFlags &= ~rrmSUB_LOCAL;
  if ((out->Mask[2] & kRequiredQuery) != kRequiredQuery || (needCluster != 0 && !here && out->Count < 1))
    return rrmREAD_MISSING;
  return rrmREAD_OK;
}

namespace {

// Reads a subscription request; 0 with the subscription, 1 when it was consumed here.
int32_t read_subscription(ChannelWorkArea *wa, RepositoryContext *ctx, FunctionId fid, const char *label,
                          const void *request, int32_t length, rrmSubRequest *in, bool needCluster) {
  // Verdicts are acted on before the recipient check, which reads the common part and so needs it
  // to be parsed.
  if (refused(wa, ctx, rrmReadSubscription(wa, ctx, request, length, needCluster ? 1 : 0, in), fid, 1, label, request,
              length, in->Mask))
    return 1;
  if (rrmCheckRecipient(wa, ctx, &in->Common) != 0) return 1;
  in->Sub.UpdateTime = now();
  return 0;
}

// A request for everything in a cluster comes from a queue manager whose channel is in that cluster.
bool channel_in_cluster(ChannelWorkArea *wa, RepositoryContext *ctx, const char channel[20], const char *cluster) {
  // The lambda captures nothing, so it can be passed as a plain callback; channel, cluster and
  // result travel through the user pointer.
  struct Scope {
    const char *channel, *cluster;
    bool found;
  } scope{channel, cluster, false};
  (void)rfxEnumCLQMGR(
      wa, ctx->Cache, 0,
      [](ChannelWorkArea *, void *body, void *user) -> int32_t {
        auto *s = static_cast<Scope *>(user);
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
        if (std::memcmp(q->ChannelDef, s->channel, 20) != 0) return 0;
        ClusterRecord *r = rrmClqMgrInClus(q, s->cluster);
        // The record must be exactly live, with no other state bit set. Returning -1 ends the
        // enumeration at the first match, and 0 goes on to the next queue manager.
        if (r == nullptr || r->State != rfxSTATE_LIVE) return 0;
        s->found = true;
        return -1;
      },
      &scope, 0);
  return scope.found;
}

}  // namespace

// Handles a subscription. A local one is stored and sent out only if no matching one is held. One
// from elsewhere is accepted only by a full repository of its cluster, takes the place of the
// subscriber's older ones, and is answered with what the cache holds.
extern "C" ReturnCode rrmQueryObject(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                                     int32_t length) noexcept {
  rrmSubRequest in;
  if (read_subscription(wa, ctx, KJFN_rrmQueryObject, "Invalid INS/DEL_CLQ message", request, length, &in, true) != 0)
    return 0;
  CLSUB &s = in.Sub;
  const rrmCOMMON &common = in.Common;
  const char *names = in.Names;
  const int32_t count = in.Count;
  const uint32_t t = s.UpdateTime;
  if (s.SubName[0] == '*') {
    // A name starting with an asterisk asks for many objects at once, so it is silently dropped
    // unless it names a cluster this queue manager fully holds and came over a channel of that
    // cluster.
    if (count < 1 || rrmClusRepos(ctx, names) == 0 || !channel_in_cluster(wa, ctx, common.ChannelName, names))
      return 0;
  }
  const bool local = (s.SubFlags & rrmSUB_LOCAL) != 0;
  CLSUB **matches = nullptr;
  int32_t matched = 0;
  ReturnCode rc = rfxMatchQuery(wa, ctx->Cache, rfxSTATE_LIVE, s.SubFlags & (rfxSF_SAMENESS | rrmSUB_LOCAL), s.SubName,
                                &matched, &matches);
  if (rc != 0 && rc != rrcE_NOT_FOUND) return rc;
  rc = 0;
  if (local) {
    if (matched == 0) {
      s.ExpiryTime = t + static_cast<uint32_t>(ctx->SubscriptionLifetime);
      if (count > 0) std::memcpy(s.ClusterName, names, kName);
      rc = rfxAddCLSUB(wa, ctx->Cache, 0, &s, nullptr);
      if (rc == 0) rc = rrmSubOnAllClusters(wa, ctx, code, &s);
    }
  } else {
    // The names are present here, because the reader refuses a request from elsewhere without a
    // cluster.
    std::memcpy(s.ClusterName, names, kName);
    std::memcpy(s.QMgrIdentifier, common.OriginQMgrId, kName);
    if (rrmClusRepos(ctx, s.ClusterName) == 0) {
      log(wa, kNotFullRepository, 0, 0, s.ClusterName, kName, ctx->Channel, 20, ctx->SenderQMgr, kName);
    } else {
      s.ExpiryTime = remote_expiry(ctx, t);
      bool replaced = false, ended = false;
      for (int32_t i = 0; i < matched && !ended && rc == 0; ++i) {
        CLSUB *m = matches[i];
        // Only subscriptions of the same subscriber in the same cluster compete; those of others
        // for the same name are left alone.
        if (!same(m->QMgrIdentifier, s.QMgrIdentifier) || !same(m->ClusterName, s.ClusterName)) continue;
        if (m->SubId[0] == s.SubId[0] && m->SubId[1] == s.SubId[1]) {
          // With the same identifier the number decides: against a held 5, a request numbered 5 is
          // a repeat and ends here, while 6 replaces it. With another identifier the later one
          // wins, and the held one is removed unless it was updated after this request arrived.
          if (m->Sequence >= s.Sequence) ended = true;
          else
            replaced = true;
        } else if (m->UpdateTime > t) {
          ended = true;
        } else {
          rc = rfxDeleteCLSUB(wa, ctx->Cache, rfxDEL_REMOVE, m);
        }
      }
      if (!ended && rc == 0) {
        CLSUB *stored = nullptr;
        rc = rfxAddCLSUB(wa, ctx->Cache, 0, &s, &stored);
        // Only a subscription that is new here gets the current publications. A renewal has
        // already had them, and one flagged as a refresh is stored without an answer.
        if (rc == 0 && !replaced && (s.SubFlags & rrmSUB_REFRESH) == 0 && stored != nullptr)
          rc = rrmPublishForSub(wa, ctx, code, stored);
      }
    }
  }
  if (matches != nullptr) (void)xcsFreeMem(kComponent, matches);
  return rc;
}

// Handles the answer that a subscription matched nothing. The subscription is found by name and
// then by both identifier words, and marked as answered without publications; if it is no longer
// held, nothing changes.
extern "C" ReturnCode rrmEmptyQuery(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t, const void *request,
                                    int32_t length) noexcept {
  rrmSubRequest in;
  if (read_subscription(wa, ctx, KJFN_rrmEmptyQuery, "Invalid EMPTY_QUERY message", request, length, &in, false) != 0)
    return 0;
  const CLSUB &s = in.Sub;
  CLSUB **matches = nullptr;
  int32_t matched = 0;
  ReturnCode rc = rfxMatchQuery(wa, ctx->Cache, rfxSTATE_LIVE, 0, s.SubName, &matched, &matches);
  if (rc != 0 && rc != rrcE_NOT_FOUND) return rc;
  rc = 0;
  for (int32_t i = 0; i < matched; ++i) {
    CLSUB *m = matches[i];
    if (m->SubId[0] != s.SubId[0] || m->SubId[1] != s.SubId[1]) continue;
    // Acknowledged with no publications is a state acknowledge still treats as waiting, so a queue
    // that turns up later moves the subscription on to answered with publications.
    m->SubFlags = (m->SubFlags | rrmSUB_ACK_NO_PUBS | rrmSUB_ACK) &
                  ~(rrmSUB_NO_ACK | rrmSUB_ACK_PUBS | rrmSUB_NO_ACK_QMGR_SUB);
    std::memcpy(m->QMgrIdentifier, ctx->SenderQMgr, kName);
    rc = rfxAddCLSUB(wa, ctx->Cache, 0, m, nullptr);
    break;
  }
  if (matches != nullptr) (void)xcsFreeMem(kComponent, matches);
  return rc;
}
