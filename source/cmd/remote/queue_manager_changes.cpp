/*
 * Cluster queue manager changes: the handler of 1001, 1005 and 1026 reads
 * the request into a new queue-manager object, gives a hand-defined
 * cluster-sender its temporary identity, and merges the change per cluster
 * with the record already held under the same channel name, by sequence
 * number. Also the remake of such a sender under the identity its repository
 * publishes and the summary flags of an object.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "cluster_queue_changes.h"
#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "publication_format.h"
#include "queue_manager_internal.h"

namespace rrm {

namespace {
constexpr uint32_t kErrorLog = 0;

// A text passed as null goes out with length 0 whatever length came with it, so callers may leave
// a fixed 48 beside a text they do not have.
void fill_error(ChannelErrorRecord *e, uint32_t code, int32_t n1, int32_t n2, const void *t1, int32_t l1,
                const void *t2, int32_t l2, const void *t3, int32_t l3) {
  (void)rrxError(e, code, n1, n2, t1 != nullptr ? l1 : 0, static_cast<const char *>(t1), t2 != nullptr ? l2 : 0,
                 static_cast<const char *>(t2), t3 != nullptr ? l3 : 0, static_cast<const char *>(t3));
}
}  // namespace

// Builds and reports the message from a record of its own, so a failure already noted in wa->Error
// by a deeper call survives the logging.
void log_message(ChannelWorkArea *wa, uint32_t code, int32_t n1, int32_t n2, const void *t1, int32_t l1,
                 const void *t2, int32_t l2, const void *t3, int32_t l3) noexcept {
  ChannelErrorRecord e;
  rrxInitErrorRecord(&e);
  fill_error(&e, code, n1, n2, t1, l1, t2, l2, t3, l3);
  (void)rrxReportError(wa->Subpool, &e, kErrorLog);
}

// Only fills wa->Error and reports nothing: the caller still has to return its failure code, and
// whoever receives that code can report the record. Use log_message where processing goes on.
void record_failure(ChannelWorkArea *wa, uint32_t code, int32_t n1, int32_t n2, const void *t1, int32_t l1,
                    const void *t2, int32_t l2, const void *t3, int32_t l3) noexcept {
  fill_error(&wa->Error, code, n1, n2, t1, l1, t2, l2, t3, l3);
}

ReturnCode store_again(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *q) noexcept {
  return rfxAddCLQMGR(wa, ctx->Cache, 0, q, nullptr, nullptr);
}

bool newer_number(uint32_t a, uint32_t b) noexcept { return rrmSeqNewer(a, b) != 0; }

// Counts live receiver records of this queue manager. With a cluster named, an object adds at most
// one; with a null cluster it adds one for each live record, so a receiver shared in two clusters
// counts 2. The result of the enumeration is ignored, so a failure yields the count reached so
// far.
int32_t count_receivers(ChannelWorkArea *wa, RepositoryContext *ctx, const char *cluster) noexcept {
  struct Scope {
    const char *cluster;
    int32_t count;
  } scope{cluster, 0};
  (void)rfxEnumCLQMGR(
      wa, ctx->Cache, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF,
      [](ChannelWorkArea *, void *body, void *data) -> int32_t {
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
        auto *s = static_cast<Scope *>(data);
        if (!live(q->State)) return 0;
        for (ClusterRecord *r = first_record(q); r != nullptr; r = next_record(r))
          if (live(r->State) && (s->cluster == nullptr || std::memcmp(r->ClusterName, s->cluster, 48) == 0)) {
            ++s->count;
            if (s->cluster != nullptr) break;
          }
        return 0;
      },
      &scope, 0);
  return scope.count;
}

// A failure is logged here if wa->Error describes it and is returned as well, so a caller such as
// remote_step can drop the result without losing the message.
ReturnCode write_qmgr_record(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  const ReturnCode rc = rrmWriteQmgrRec(wa, ctx);
  if (rc != 0 && wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
  return rc;
}

}  // namespace rrm

namespace {

using namespace rrm;

constexpr uint16_t kComponent = 20;
// The flags that make two objects different in kind for rrmCmpClqMgr. Working flags such as
// rfxQMF_INUSE or rrmQMF_REFRESH are left out, or a held object would differ from its unchanged
// definition merely through use.
constexpr uint32_t kKindFlags =
    rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF | rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO | rfxQMF_TBD;
// rrmUpdateBaseFlags derives an object's summary from its records. This flag counts from deleted
// records too, while those of kSummaryLive count only from live ones.
constexpr uint32_t kSummaryAny = rfxQMF_CLUSSDR_AUTO;
constexpr uint32_t kSummaryLive =
    rrmQMF_JOINED | rfxQMF_REPOS | rrmQMF_AWAITS_REPOS | rrmQMF_ANNOUNCED | rrmQMF_STORED_MARK;
constexpr uint32_t kReconcilePending = 0x20u;
constexpr uint32_t kHeardFromRepository = 0x10u;  // cache header flag 16, QmgrRecord flag 2
constexpr uint32_t kRecordHeard = 0x2u;
constexpr uint32_t kSubNoAck = 0x20u, kSubAckNoPubs = 0x40u, kSubAckPubs = 0x80u, kSubAck = 0x1000u;
constexpr int32_t kChannelDefinitionLength = 1648;
static_assert(offsetof(rfxCLUSTER_Q_MGR, ChannelDef) + offsetof(ChannelDefinitionRecord, ExitLists) ==
                      sizeof(rfxCLUSTER_Q_MGR) &&
                  kChannelDefinitionLength <= rfxCHANNEL_DEF_LENGTH,
              "the definition lies over the object, its exit lists behind it");

ChannelDefinitionRecord *definition(rfxCLUSTER_Q_MGR *q) {
  return reinterpret_cast<ChannelDefinitionRecord *>(q->ChannelDef);
}
const ChannelDefinitionRecord *definition(const rfxCLUSTER_Q_MGR *q) {
  return reinterpret_cast<const ChannelDefinitionRecord *>(q->ChannelDef);
}

void blank(char *field, size_t length) { std::memset(field, ' ', length); }

// The default channel definition of a queue manager built from a request: the library's default
// over the definition's fixed part (the rest of the record lies in the object's tail), names and
// credentials blank.
void default_definition(ChannelDefinitionRecord *c) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  static_assert(kChannelDefinitionLength == rrxKJCD_LENGTH_V6, "the fixed part the library fills");
  // The length must be the fixed part, not sizeof d: the exit lists of a record begin exactly
  // where the object ends, so a full copy would run past the area of an object built without a
  // tail.
  std::memcpy(c, &d, kChannelDefinitionLength);
  blank(c->QMgrName, sizeof c->QMgrName);
  blank(c->XmitQName, sizeof c->XmitQName);
  blank(c->UserIdentifier, sizeof c->UserIdentifier);
  blank(c->Password, sizeof c->Password);
  blank(c->RemoteUserIdentifier, sizeof c->RemoteUserIdentifier);
  blank(c->RemotePassword, sizeof c->RemotePassword);
  c->ClusterNameKind = 2;
}

// A new object with room for its exit lists behind it.
struct NewObject {
  // Owns the bytes of the object and its tail. Pointers from q() end with this NewObject, so later
  // steps go on with the cached copy the store hands back.
  std::vector<uint8_t> area;
  rfxCLUSTER_Q_MGR *q() { return reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data()); }
  // The area starts zeroed, so flags, sequence number and record offset begin at 0, and a negative
  // tail length is taken as none.
  explicit NewObject(int32_t tail) : area(sizeof(rfxCLUSTER_Q_MGR) + static_cast<size_t>(std::max(tail, 0)), 0) {
    rfxCLUSTER_Q_MGR *b = q();
    std::memcpy(b->Wdr.StrucId, "WDR ", 4);
    b->Wdr.Version = 1;
    b->Wdr.StrucLength = sizeof(KJWDR);
    default_definition(definition(b));
  }
};

// Same queue manager identifier and same 20-character channel name. Only then may a replacement
// inherit rfxQMF_INUSE, because that flag speaks of one particular channel of one queue manager. A
// null on either side is no match.
bool same_identity(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) {
  return a != nullptr && b != nullptr && std::memcmp(a->Wdr.QMgrIdentifier, b->Wdr.QMgrIdentifier, 48) == 0 &&
         std::memcmp(a->ChannelDef, b->ChannelDef, 20) == 0;
}

// The exit-list tail after the object, without an empty first item counting as an item.
const uint8_t *tail_of(const rfxCLUSTER_Q_MGR *q, uint32_t *length) {
  const uint8_t *t = reinterpret_cast<const uint8_t *>(q) + sizeof(rfxCLUSTER_Q_MGR);
  *length = q->TailLength;
  return t;
}

bool same_tails(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) {
  uint32_t la = 0, lb = 0;
  const uint8_t *ta = tail_of(a, &la), *tb = tail_of(b, &lb);
  // An empty item (just its end 0x02) at the start of a list is the same as no item.
  auto skip = [](const uint8_t *t, uint32_t l, uint32_t i) { return i < l && t[i] == 0x02 ? i + 1 : i; };
  uint32_t i = skip(ta, la, 0), j = skip(tb, lb, 0);
  while (i < la && j < lb) {
    if (ta[i] != tb[j]) return false;
    const bool listEnd = ta[i] == 0x01;
    ++i;
    ++j;
    // Both cursors skip an empty first item independently, so they may stand at different offsets.
    // Bytes 01 02 01 against 01 01: after the first 01 the left cursor moves from 1 to 2 while the
    // right stays at 1, and both then read 01.
    if (listEnd) {
      i = skip(ta, la, i);
      j = skip(tb, lb, j);
    }
  }
  return true;
}

// The channel name's bit in the third word of a request's parameter mask.
constexpr uint32_t kChannelNameSelected = 0x10u;

// A request whose parameters do not fit is dead-lettered and consumed, as the loop does with one
// that fails its checks: a failed put is logged there and does not restart the repository manager.
ReturnCode malformed(ChannelWorkArea *wa, RepositoryContext *ctx) {
  (void)rrmDeadLetter(wa, ctx);
  return 0;
}

// Logs AKJ9413 and writes a failure report with at most the first 4096 bytes of the request. It
// does not dead-letter; the caller returns 0 so that the request counts as consumed. Reason 0 is a
// gap in the object's parameters, reason 1 one in the cluster record's.
void invalid_request(ChannelWorkArea *wa, int32_t code, uint32_t reason, const void *request, int32_t length,
                     const uint32_t mask[3]) {
  log_message(wa, 0x20009413u, code, 0);
  xcsFFST(kComponent, xtrFID_INDEX(KJFN_rrmChangeClqMgr), reason, 0x20009413u, xcsInserts(code, 0),
          xcsDumpList({{"Invalid INS/DEL_CLQMGR message", request, static_cast<uint32_t>(std::min(length, 4096))},
                       {"Received mask", mask, 12}}),
          0, 0);
}

// What one request carries besides the new object.
struct Change {
  int32_t code;
  int32_t kind;
  int32_t origin;
  uint32_t requestFlags;   // the new object's flags as requested
  uint32_t changeFlags;    // accumulated over the clusters
  uint32_t currentFlags;   // the current object's flags when the request began
  // Marks a publication this queue manager asked for. It spares remote_step the check for
  // unsolicited senders and, where this is no full repository, lets the record keep the expiry
  // time the request names.
  bool subscriptionMatched;
  CLSUB *subscription;     // the one the publication answers, when this queue manager holds it
  bool csdRemade;
  // Gates the part of store that copies number and flags from the record to the object: the first
  // cluster stored sets them, later clusters of the same request leave them.
  bool stored;             // the first store of the request happened
  rfxCLUSTER_Q_MGR *held;  // the current object, then the stored copy
  // Null until a step has changed the cache, unlike held, which may be an object found at the
  // start. rrmRecoClqMgr uses it to tell a publication that was applied from one that was ignored.
  rfxCLUSTER_Q_MGR *storedCopy;
  uint32_t sequence;       // the number given by the local step
  bool numbered;
};

// Normally one more than the number held, or 1 with nothing held. A restatement, a removal or the
// reconcile flag also respects the floor: with 7 held and a floor of 100 a plain change gets 8 and
// a restatement 100, but with 150 held both get 151.
uint32_t next_number(const RepositoryContext *ctx, const rfxCLUSTER_Q_MGR *current, int32_t kind) {
  const uint32_t held = current != nullptr ? current->Sequence : 0;
  const bool floorApplies =
      kind == rrmKIND_RESTATE || kind == rrmKIND_REMOVE || (ctx->Flags & rrmRECONCILE_WHEN_EMPTY) != 0;
  if (floorApplies && ctx->SequenceFloor > held) return ctx->SequenceFloor;
  return held + 1;
}

// The descriptor counts in tenths of a second: 6050 gives the current time plus 605 seconds. Zero
// or a negative expiry adds nothing, so the time returned is the present one.
uint32_t remote_expiry(const RepositoryContext *ctx) {
  const int32_t tenths = ctx->Descriptor.Expiry;
  return now() + static_cast<uint32_t>(tenths > 0 ? tenths / 10 : 0);
}

// Marks and numbers what is stored, then stores it with rrmUpdateClqMgr.
ReturnCode store(ChannelWorkArea *wa, RepositoryContext *ctx, Change &c, rfxCLUSTER_Q_MGR *newObject,
                 rfxCLUSTER_Q_MGR *object, ClusterRecord *record, uint32_t oldRecordFlags, bool local,
                 const ClusterRecord *requested) {
  // While a reconcile is pending, what is stored is marked as not reconciled. Otherwise the mark
  // is cleared, because a record copied from the cache may still carry it from an earlier store.
  const bool pending = ctx->Cache != nullptr && (ctx->Cache->Header->Flags & kReconcilePending) != 0;
  auto reconcile = [pending](uint32_t &flags) {
    if (pending)
      flags |= rfxNOT_RECONCILED;
    else
      flags &= ~rfxNOT_RECONCILED;
  };
  reconcile(record->Flags);
  reconcile(object->Wdr.QMgrFlags);
  record->Flags &= ~rrmQMF_STORED_MARK;
  object->Wdr.QMgrFlags &= ~rrmQMF_STORED_MARK;
  // The object has one number and one set of flags for all its clusters, so only the first store
  // of a request writes them. rfxNOT_RECONCILED is masked out here because reconcile has already
  // settled it on the object.
  if (!c.stored) {
    object->Sequence = record->Sequence;
    object->Wdr.QMgrFlags |= record->Flags & ~rfxNOT_RECONCILED;
    // An automatic sender whose channel name belongs to this queue manager's own receiver is
    // stored without rfxQMF_INUSE; otherwise two objects would claim the same channel name.
    const bool csa = (object->Wdr.QMgrFlags & rfxQMF_CLUSSDR_AUTO) != 0;
    if (!(csa && (c.changeFlags & rrmCF_OWN_RECEIVER) != 0)) object->Wdr.QMgrFlags |= rfxQMF_INUSE;
  }
  // Chooses the expiry by who issued the change. A local one lives for the full publication
  // lifetime. An answer to a subscription, received where this is no full repository, takes the
  // time in the request. Anything else gets what is left of the message's own expiry.
  const bool full = rrmClusRepos(ctx, record->ClusterName) != 0;
  if (local)
    record->ExpiryTime = now() + static_cast<uint32_t>(ctx->PublicationLifetime);
  else if (c.subscriptionMatched && !full && requested != nullptr)
    record->ExpiryTime = requested->ExpiryTime;
  else
    record->ExpiryTime = remote_expiry(ctx);
  // A single receiver record in a cluster this queue manager is not a repository for ends
  // rrmFULL_REPOSITORY as a whole. The flag is cleared before the call and before the record is
  // stored, so both already run under the new state.
  if ((record->Flags & rfxQMF_CLUSRCVR_DEF) != 0 && !full && (ctx->Flags & rrmFULL_REPOSITORY) != 0) {
    ctx->Flags &= ~rrmFULL_REPOSITORY;
    (void)rrmUpdReposMgrForEveryClus(wa, ctx);
  }
  rfxCLUSTER_Q_MGR *stored = nullptr;
  int32_t count = 0;
  const int32_t op = c.kind == rrmKIND_RESTATE ? rrmOP_RESTATE : rrmOP_STORE;
  ReturnCode rc = rrmUpdateClqMgr(wa, ctx, op, c.changeFlags, oldRecordFlags, c.requestFlags, newObject, object,
                                  record, &stored, &count, c.currentFlags);
  if (rc != 0) return rc;
  // From here on the cached copy stands in for the held object. The next cluster of the request
  // must look for its record, number and flags there, since the copy has the record just added and
  // the earlier object may not.
  c.stored = true;
  if (stored != nullptr) {
    c.storedCopy = stored;
    c.held = stored;
  }
  return 0;
}

// A new record of this queue manager's kind for the cluster.
ClusterRecord own_record(const RepositoryContext *ctx, const rfxCLUSTER_Q_MGR *newObject, const char *cluster,
                         uint32_t number) {
  ClusterRecord r{};
  std::memcpy(r.ClusterName, cluster, 48);
  r.UpdateTime = now();
  r.State = rfxSTATE_LIVE;
  // A receiver's record states what this queue manager is in the cluster: a repository or not, and
  // joined unless it is on the suspended list. A hand-defined sender's record instead assumes the
  // other end is a full repository and carries number 0, so any real publication can supersede it.
  if ((newObject->Wdr.QMgrFlags & rfxQMF_CLUSRCVR_DEF) != 0) {
    r.Flags = rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF;
    if (rrmClusRepos(ctx, cluster) != 0) r.Flags |= rfxQMF_REPOS;
    int32_t position = 0;
    if (rrmInSusList(ctx, cluster, &position) == 0) r.Flags |= rrmQMF_JOINED;
    r.Sequence = number;
  } else {
    r.Flags = rfxQMF_LOCAL | rfxQMF_REPOS | rfxQMF_CLUSSDR_DEF;
    r.Sequence = 0;
  }
  return r;
}

// Merges one cluster of a local definition. The branches choose whether the request's object or
// the held one is stored and which number the record gets; the common end marks the record live
// and stores it. An unchanged definition leaves early unless it is being restated.
ReturnCode local_step(ChannelWorkArea *wa, RepositoryContext *ctx, Change &c, rfxCLUSTER_Q_MGR *newObject,
                      const char *cluster) {
  const bool crd = (newObject->Wdr.QMgrFlags & rfxQMF_CLUSRCVR_DEF) != 0;
  rfxCLUSTER_Q_MGR *cur = c.held;
  const uint32_t number = next_number(ctx, cur, c.kind);
  ClusterRecord *held = record_in(cur, cluster, false);
  const uint32_t oldFlags = held != nullptr ? held->Flags : 0;
  // Saved now because a replacement object starts with only the flags of the request; the refresh
  // mark is put back on it below.
  const uint32_t refresh = cur != nullptr ? cur->Wdr.QMgrFlags & rrmQMF_REFRESH : 0;
  rfxCLUSTER_Q_MGR *object = nullptr;
  ClusterRecord record = own_record(ctx, newObject, cluster, number);
  if (cur == nullptr) {
    object = newObject;
    c.changeFlags |= rrmCF_PUBLISH;
  } else if (!live(cur->State)) {
    object = newObject;
    if (crd) record.Sequence = number;
    c.changeFlags |= rrmCF_PUBLISH;
  } else if (held == nullptr || held->State == rfxSTATE_DELETED) {
    // The channel is held but not in this cluster, as when a receiver in A is redefined for A and
    // B: A leaves as unchanged, and B arrives here. With an equal definition the held object just
    // gains a record; with a different one the new object takes its place.
    const bool equal = rrmCmpClqMgr(newObject, cur) != 0;
    const bool curIsCsa = (cur->Wdr.QMgrFlags & rfxQMF_CLUSSDR_AUTO) != 0;
    if (crd) {
      object = equal ? cur : newObject;
    } else {
      // A held object that is also an automatic sender keeps its definition even when the new one
      // differs, since it came from the other queue manager. It only gains the local and
      // hand-defined flags.
      object = !equal && !curIsCsa ? newObject : cur;
      if (object == cur) object->Wdr.QMgrFlags |= rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF;
    }
    c.changeFlags |= rrmCF_PUBLISH;
  } else if (rrmCmpClqMgr(newObject, cur) == 0) {
    if (crd) {
      object = newObject;
    } else if ((held->Flags & rfxQMF_CLUSSDR_AUTO) == 0) {
      // The new object carries a temporary identity made from its own connection name. It must
      // take over the identity already held, temporary or real; otherwise a changed connection
      // name would store a second queue manager beside the first.
      object = newObject;
      std::memcpy(newObject->Wdr.QMgrIdentifier, cur->Wdr.QMgrIdentifier, 48);
      std::memcpy(newObject->Wdr.QMgrName, cur->Wdr.QMgrName, 48);
      newObject->Wdr.QMgrFlags |= rfxQMF_LOCAL | rfxQMF_REPOS | rfxQMF_CLUSSDR_DEF;
    } else {
      // Merged with the repository's own publication: its definition stays, the CSD bits join it.
      object = cur;
      cur->Wdr.QMgrFlags |= rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF;
      record = *held;
      record.Flags |= rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF;
    }
    if (!crd) {
      // A sender's record is not renumbered by a local change: a held 5 stays 5. Numbers of such a
      // channel belong to its publisher, and raising one here could make the publisher's next
      // change look old to remote_step.
      record.Sequence = held->Sequence;
      if ((cur->Wdr.QMgrFlags & rfxQMF_INUSE) == 0) c.changeFlags |= rrmCF_CSD_NOT_IN_USE;
    }
  } else if (c.kind == rrmKIND_RESTATE) {
    // The definition is equal but is to be sent out again: a receiver's record goes out under the
    // new number so that other queue managers accept it.
    object = cur;
    if (!crd) {
      // What number a restated cluster-sender record carries is ours to choose: it keeps its own.
      record = *held;
    }
    c.changeFlags |= rrmCF_PUBLISH;
  } else {
    return 0;  // unchanged: nothing is stored
  }
  if (object == newObject && cur != nullptr) {
    newObject->Wdr.QMgrFlags |= refresh;
    // A new copy of a held object keeps what the cache says of its channel.
    if (same_identity(newObject, cur)) newObject->Wdr.QMgrFlags |= cur->Wdr.QMgrFlags & rfxQMF_INUSE;
  }
  record.State = rfxSTATE_LIVE;
  record.UpdateTime = now();
  return store(wa, ctx, c, newObject, object, &record, oldFlags, true, nullptr);
}

// Merges one cluster of another queue manager's publication. The record and the definition are
// judged separately by sequence number, so a message may update a cluster's record while the held
// definition stays. The role of the publisher is compared with the one held, and the change flags
// tell the publishing step what follows.
ReturnCode remote_step(ChannelWorkArea *wa, RepositoryContext *ctx, Change &c, rfxCLUSTER_Q_MGR *newObject,
                       const ClusterRecord *requested, const char *cluster) {
  rfxCLUSTER_Q_MGR *cur = c.held;
  const uint32_t number = newObject->Sequence;
  const uint32_t publisher = newObject->Wdr.QMgrFlags;
  ClusterRecord *held = record_in(cur, cluster, false);
  const uint32_t oldFlags = held != nullptr ? held->Flags : 0;
  const bool full = rrmClusRepos(ctx, cluster) != 0;
  rfxCLUSTER_Q_MGR *object = nullptr;
  ClusterRecord record{};
  if (requested != nullptr) record = *requested;
  std::memcpy(record.ClusterName, cluster, 48);
  record.Next = 0;
  record.Sequence = number;
  record.UpdateTime = now();
  record.State = rfxSTATE_LIVE;
  // The repository and joined flags come from the publisher's object, not from the request's
  // cluster record; whatever the latter says of them is dropped.
  record.Flags = (record.Flags & ~(rfxQMF_REPOS | rrmQMF_JOINED)) | (publisher & (rfxQMF_REPOS | rrmQMF_JOINED)) |
                 rfxQMF_CLUSSDR_AUTO;
  if (held == nullptr) {
    // A first record for this cluster is accepted whatever its number, but the definition goes
    // only forward: with the object held at 12 and a publication numbered 9, the record is added
    // with 9 and the held definition stays.
    object = cur == nullptr || newer_number(newObject->Sequence, cur->Sequence) ? newObject : cur;
    // Only where the sender was not just remade, no subscription asked for it and this is no full
    // repository can the record be one nobody expected. It is then kept but marked as awaiting a
    // repository.
    if (!c.csdRemade && !c.subscriptionMatched && !full) {
      int32_t unsolicited = 0;
      (void)rrmCheckForUnsolicitedCSA(wa, ctx, newObject->Wdr.QMgrIdentifier, &record, &unsolicited);
      if (unsolicited != 0) {
        c.changeFlags |= rrmCF_UNSOLICITED;
        record.Flags |= rrmQMF_AWAITS_REPOS;
      }
    }
    if ((publisher & rfxQMF_REPOS) != 0) c.changeFlags |= rrmCF_PUBLISHER_REPOS;
    c.changeFlags |= rrmCF_REMOTE_CREATED;
  } else if (newer_number(number, held->Sequence) || c.code == 1026 || (cur->Wdr.QMgrFlags & rfxQMF_TBD) != 0) {
    // Reached with a newer number, with 1026 whatever its number, or when the held object is a
    // placeholder marked rfxQMF_TBD. The definition is still chosen by number alone, so a 1026
    // with an older number alters the record and keeps the held definition.
    object = newer_number(newObject->Sequence, cur->Sequence) ? newObject : cur;
    if (held->State == rfxSTATE_DELETED || (cur->Wdr.QMgrFlags & rfxQMF_TBD) != 0)
      c.changeFlags |= rrmCF_REMOTE_CREATED;
    object->Wdr.QMgrFlags &= ~rfxQMF_TBD;
    // Rebuilt from the held flags rather than the request's, because the local, hand-defined and
    // announced flags are known only here and would be lost. The role flags are then taken afresh
    // from the publisher, and a wait for a repository ends.
    record.Flags = (held->Flags & ~(rfxQMF_REPOS | rrmQMF_JOINED | rrmQMF_AWAITS_REPOS)) |
                   (publisher & (rfxQMF_REPOS | rrmQMF_JOINED)) | rfxQMF_CLUSSDR_AUTO;
    const bool wasRepos = (held->Flags & rfxQMF_REPOS) != 0, isRepos = (publisher & rfxQMF_REPOS) != 0;
    const bool curCsa = (cur->Wdr.QMgrFlags & rfxQMF_CLUSSDR_AUTO) != 0;
    const bool curCsd = (cur->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF) != 0;
    // Where this queue manager had announced itself to a publisher that is no longer a repository,
    // the mark is removed and a new announcement is requested. A record never announced raises no
    // such flag.
    auto unannounce = [&] {
      if ((record.Flags & rrmQMF_ANNOUNCED) != 0) {
        record.Flags &= ~rrmQMF_ANNOUNCED;
        c.changeFlags |= rrmCF_REMAKE_ANNOUNCEMENT;
      }
    };
    if (curCsa && wasRepos && !isRepos) {
      c.changeFlags |= rrmCF_NO_LONGER_REPOS;
      unannounce();
    }
    if (curCsa && !curCsd && !wasRepos && isRepos) c.changeFlags |= rrmCF_NEW_REPOS;
    if (curCsd) {
      // own_record gives a hand-defined sender the repository flag on assumption. The first
      // publication without that flag disproves it, which is a different event from a known
      // repository stepping down, handled above for automatic senders.
      if ((!curCsa && wasRepos && !isRepos) || c.code == 1026) {
        c.changeFlags |= rrmCF_CSD_NOT_REPOS;
        unannounce();
      }
      if (!wasRepos && isRepos) c.changeFlags |= rrmCF_NEW_REPOS;
    }
  } else {
    // A number that rrmSeqNewer does not call newer leaves the cache untouched, so a late message
    // cannot undo a more recent change. The request still counts as consumed.
    return 0;
  }
  if (cur != nullptr) {
    object->Wdr.QMgrFlags |= cur->Wdr.QMgrFlags & rrmQMF_REFRESH;
    // Whether the channel is also defined by hand here is not for the publisher to say: both flags
    // are taken from the held object, set or clear.
    object->Wdr.QMgrFlags = (object->Wdr.QMgrFlags & ~(rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF)) |
                            (cur->Wdr.QMgrFlags & (rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF));
    if (object == newObject && same_identity(newObject, cur))
      newObject->Wdr.QMgrFlags |= cur->Wdr.QMgrFlags & rfxQMF_INUSE;
  }
  if (ReturnCode rc = store(wa, ctx, c, newObject, object, &record, oldFlags, false, requested); rc != 0) return rc;
  // The object now has a changed set of records, while store copies flags only for the first
  // cluster. The summary is therefore recomputed from the records and the object stored once more.
  if (c.storedCopy != nullptr) {
    (void)rrmUpdateBaseFlags(c.storedCopy, c.storedCopy);
    (void)store_again(wa, ctx, c.storedCopy);
  }
  // Where this is no full repository, the publication shows that information has arrived from the
  // cluster. The fact is kept in the cache header and in the queue manager record, which is
  // written only when its flag was not yet set.
  if (!full) {
    ClusterCacheHeader *h = ctx->Cache->Header;
    h->Flags |= kHeardFromRepository;
    if ((ctx->Record.Flags & kRecordHeard) == 0) {
      ctx->Record.Flags |= kRecordHeard;
      (void)write_qmgr_record(wa, ctx);
    }
  }
  return 0;
}

// Removes one cluster from another queue manager's object. With nothing held, the request's own
// object is passed on with the deletion. With a record held, only a newer number is acted on, and
// a hand-defined half survives.
ReturnCode remote_delete(ChannelWorkArea *wa, RepositoryContext *ctx, Change &c, rfxCLUSTER_Q_MGR *newObject,
                         const ClusterRecord *requested, const char *cluster) {
  rfxCLUSTER_Q_MGR *cur = c.held;
  const uint32_t number = newObject->Sequence;
  ClusterRecord *held = record_in(cur, cluster, false);
  ClusterRecord record{};
  if (requested != nullptr) record = *requested;
  std::memcpy(record.ClusterName, cluster, 48);
  record.Next = 0;
  record.Sequence = number;
  record.UpdateTime = now();
  rfxCLUSTER_Q_MGR *object = cur != nullptr ? cur : newObject;
  uint32_t oldFlags = 0;
  uint32_t flags = c.changeFlags;
  if (held != nullptr) {
    if (!newer_number(number, held->Sequence)) return 0;
    flags |= rrmCF_REMOTE_DELETE_NEWER;
    oldFlags = held->Flags;
    if (newer_number(number, object->Sequence)) object->Sequence = number;
    // The number is written into the held record before it is copied, so the cached record and the
    // copy passed on agree. The copy's link is cleared because it is no part of the held chain.
    held->Sequence = number;
    record = *held;
    record.Next = 0;
    if ((held->Flags & rfxQMF_CLUSSDR_DEF) != 0) {
      // The hand-defined half stays: only what the publication gave goes.
      record.Flags &= ~rfxQMF_CLUSSDR_AUTO;
      flags |= rrmCF_KEEP_AUTO;
    }
  }
  const bool full = rrmClusRepos(ctx, cluster) != 0;
  // A removal forced on this queue manager takes the full publication lifetime instead of an
  // expiry from the message.
  const bool forcedHere = forced_here(ctx);
  if (forcedHere)
    record.ExpiryTime = now() + static_cast<uint32_t>(ctx->PublicationLifetime);
  else if (c.subscriptionMatched && !full && requested != nullptr)
    record.ExpiryTime = requested->ExpiryTime;
  else
    record.ExpiryTime = remote_expiry(ctx);
  if (held != nullptr) held->ExpiryTime = record.ExpiryTime;
  c.changeFlags = flags;
  rfxCLUSTER_Q_MGR *stored = nullptr;
  int32_t count = 0;
  ReturnCode rc = rrmUpdateClqMgr(wa, ctx, rrmOP_DELETE, flags, oldFlags, c.requestFlags, newObject, object, &record,
                                  &stored, &count, c.currentFlags);
  // With the automatic half gone from the record, the object's summary flags no longer match its
  // records; they are recomputed and stored again.
  if (rc == 0 && stored != nullptr && (flags & rrmCF_KEEP_AUTO) != 0) {
    (void)rrmUpdateBaseFlags(stored, stored);
    rc = store_again(wa, ctx, stored);
  }
  if (rc == 0 && stored != nullptr) {
    c.held = stored;
    c.storedCopy = stored;
    c.stored = true;
  }
  return rc;
}

// Deletes live records of the held object: step 2 considers them all, step 3 those missing from
// the list, step 5 those on it. With A, B and C held and A, B listed, step 3 deletes C and step 5
// deletes A and B. An empty list means all for step 3 and none for step 5.
ReturnCode local_deletes(ChannelWorkArea *wa, RepositoryContext *ctx, Change &c, rfxCLUSTER_Q_MGR *newObject,
                         int32_t step, const char *clusters, int32_t count) {
  rfxCLUSTER_Q_MGR *object = c.storedCopy != nullptr ? c.storedCopy : c.held != nullptr ? c.held : newObject;
  if (object == newObject) return 0;  // nothing held: nothing to delete
  // The names first: deleting or storing changes the chain under the walk.
  std::vector<std::array<char, 48>> names;
  for (ClusterRecord *r = first_record(object); r != nullptr; r = next_record(r)) {
    if (!live(r->State)) continue;
    int32_t index = 0;
    const bool listed =
        count > 0 && rrmInClusList(r->ClusterName, reinterpret_cast<const char(*)[48]>(clusters), count, &index) != 0;
    if ((step == 3 && listed) || (step == 5 && !listed)) continue;
    std::array<char, 48> n;
    std::memcpy(n.data(), r->ClusterName, 48);
    names.push_back(n);
  }
  uint32_t number = c.numbered ? c.sequence : next_number(ctx, object, c.kind);
  for (const auto &name : names) {
    // Looked up again by name on each pass, because the previous deletion may have returned
    // another cached object. A record no longer live is passed over.
    ClusterRecord *r = record_in(object, name.data(), true);
    if (r == nullptr) continue;
    uint32_t flags = c.changeFlags;
    const uint32_t oldFlags = r->Flags;
    const bool crd = (r->Flags & rfxQMF_CLUSRCVR_DEF) != 0;
    const bool csd = (r->Flags & rfxQMF_CLUSSDR_DEF) != 0;
    const bool csa = (r->Flags & rfxQMF_CLUSSDR_AUTO) != 0;
    ClusterRecord record = *r;
    record.Next = 0;
    // The number was worked out once before the loop, so all receiver records dropped by one
    // request share it. With 8 held and no floor, two clusters left together both go out as 9.
    if (crd) {
      record.Sequence = number;
      r->Sequence = number;
      object->Sequence = number;
    } else if (csd && csa) {
      // Only the local definition is withdrawn. The half published by the other queue manager
      // stays, and rrmCF_STAYS_AUTO makes rrmUpdateClqMgr store the record instead of deleting it.
      record.Flags &= ~(rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF);
      object->Wdr.QMgrFlags &= ~(rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF);
      flags |= rrmCF_STAYS_AUTO;
    } else if (csd) {
      // deleted with the number it has
    } else if (step == 2) {
      // At this step a record that is neither receiver nor hand-defined sender goes only if its
      // object is a placeholder, and then without publication. Known queue managers are left
      // alone.
      if ((object->Wdr.QMgrFlags & rfxQMF_TBD) == 0) continue;
      flags |= rrmCF_NOT_PUBLISHED;
    } else if (csa) {
      // A purely automatic sender rests on another queue manager's publication, which a local
      // deletion does not revoke.
      continue;
    }
    record.ExpiryTime = now() + static_cast<uint32_t>(ctx->PublicationLifetime);
    r->ExpiryTime = record.ExpiryTime;
    // The two masked flags describe the record at hand. Left in c.changeFlags they would make the
    // next record be stored instead of deleted, or go unpublished.
    c.changeFlags = flags & ~(rrmCF_STAYS_AUTO | rrmCF_NOT_PUBLISHED);
    rfxCLUSTER_Q_MGR *stored = nullptr;
    int32_t n = 0;
    if (ReturnCode rc = rrmUpdateClqMgr(wa, ctx, rrmOP_DELETE, flags, oldFlags, c.requestFlags, newObject, object,
                                        &record, &stored, &n, c.currentFlags);
        rc != 0)
      return rc;
    if (stored != nullptr) object = stored;
  }
  return 0;
}

}  // namespace

// Builds a blank-padded temporary identity from the connection name up to its first blank or NUL.
// Of a longer name the last 32 characters count: with 40 characters, those from index 8 to 39.
// Otherwise the nonblank characters among the first 32 are used. The same connection name
// therefore gives the same identity each time.
extern "C" void rrmTempIdentity(const char connectionName[264], char identifier[48], char name[48]) noexcept {
  size_t end = 0;
  while (end < 264 && connectionName[end] != ' ' && connectionName[end] != '\0') ++end;
  const size_t from = end > 32 ? end - 32 : 0;
  const size_t to = end > 32 ? end : 32;
  char part[32];
  size_t n = 0;
  for (size_t i = from; i < to && n < sizeof part; ++i)
    if (connectionName[i] != ' ' && connectionName[i] != '\0') part[n++] = connectionName[i];
  // One length serves both prefixes, so they must be equally long, and at most 16 characters to
  // leave room for the 32 that follow in a 48-character field.
  const size_t prefix = std::strlen(rrmTEMP_UUID_PREFIX);
  blank(identifier, 48);
  blank(name, 48);
  std::memcpy(identifier, rrmTEMP_UUID_PREFIX, prefix);
  std::memcpy(name, rrmTEMP_QMGR_PREFIX, prefix);
  std::memcpy(identifier + prefix, part, n);
  std::memcpy(name + prefix, part, n);
}

// Returns 1 for equal and 0 for different, the reverse of memcmp; a null on either side counts as
// different. local_step relies on it to recognise an unchanged definition, so a field filled in
// differently from the cached copy would cause a new publication.
extern "C" int32_t rrmCmpClqMgr(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) noexcept {
  if (a == nullptr || b == nullptr) return 0;
  if ((a->Wdr.QMgrFlags & kKindFlags) != (b->Wdr.QMgrFlags & kKindFlags)) return 0;
  if (std::memcmp(a->Wdr.QMgrName, b->Wdr.QMgrName, 48) != 0) return 0;
  if (std::memcmp(a->Wdr.QMgrIdentifier, b->Wdr.QMgrIdentifier, 48) != 0) return 0;
  // The definition as a whole, but for the fields the cache keeps of its own.
  const ChannelDefinitionRecord *da = definition(a), *db = definition(b);
  if (std::memcmp(a->ChannelDef, b->ChannelDef, kChannelDefinitionLength) != 0) return 0;
  if ((da->ClusterNameKind & 1) != (db->ClusterNameKind & 1)) return 0;
  if (std::memcmp(da->ClusterName, db->ClusterName, 48) != 0) return 0;
  if (std::memcmp(da->LongMCAUserIdentifier, db->LongMCAUserIdentifier, 64) != 0) return 0;
  return same_tails(a, b) ? 1 : 0;
}

// Compares only where the channel leads: connection, mode and program names without regard to
// case, and the transport type. Neither pointer may be null.
extern "C" int32_t rrmCmpClqMgrDest(const rfxCLUSTER_Q_MGR *held, const rfxCLUSTER_Q_MGR *newObject) noexcept {
  const ChannelDefinitionRecord *a = definition(held), *b = definition(newObject);
  auto same = [](const char *x, const char *y, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (std::toupper(static_cast<unsigned char>(x[i])) != std::toupper(static_cast<unsigned char>(y[i])))
        return false;
    return true;
  };
  return same(a->ConnectionName, b->ConnectionName, sizeof a->ConnectionName) &&
                 same(a->ModeName, b->ModeName, sizeof a->ModeName) && same(a->TpName, b->TpName, sizeof a->TpName) &&
                 a->TransportType == b->TransportType
             ? 1
             : 0;
}

// Goes on counting after the array is full and just stops storing, so the caller learns how much
// room a second pass needs.
extern "C" int32_t rrmGenQARList(ChannelWorkArea *, void *body, void *data) noexcept {
  auto *s = static_cast<rrmQARScope *>(data);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
  if ((q->State & s->StateMask) == 0 || (q->Wdr.QMgrFlags & s->FlagMask) == 0) return 0;
  if (++s->Count <= s->Capacity) s->Items[s->Count - 1] = q;
  return 0;
}

// Finds objects by key, or by enumeration when the key starts with an asterisk. On success the
// caller owns the array and must free it, even when the count is 0. The pointers collected by
// enumeration lead into the cache itself, so changes through them change the held objects.
extern "C" ReturnCode rrmMatchCLQMGRs(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t stateMask,
                                      int32_t keyType, const char *key, int32_t *count,
                                      rfxCLUSTER_Q_MGR ***array, uint32_t flagsMask) noexcept {
  *count = 0;
  *array = nullptr;
  const bool all = key != nullptr && key[0] == '*';
  // Starts with room for 100. If 250 are found the array is freed and the search repeated with
  // 250, and so on until the matches fit, since the number may have grown in between.
  int32_t room = 100;
  for (;;) {
    auto *items = static_cast<rfxCLUSTER_Q_MGR **>(std::calloc(static_cast<size_t>(room), sizeof(void *)));
    if (items == nullptr) return rrmRC_NO_STORAGE;
    int32_t found = room;
    ReturnCode rc = 0;
    if (all) {
      // Every queue manager known by its receiver or its automatic sender that has all the flags.
      rrmQARScope scope{items, room, 0, stateMask, rfxQMF_CLUSRCVR_DEF | rfxQMF_CLUSSDR_AUTO};
      rc = rfxEnumCLQMGR(wa, ctx->Cache, flagsMask, rrmGenQARList, &scope, 0);
      found = scope.Count;
    } else {
      rc = rfxQueryCLQMGR(wa, ctx->Cache, stateMask, flagsMask, keyType, key, &found, items, rfxQO_TBD, nullptr);
    }
    // rfxRC_NO_USABLE_DESTINATION is not treated as a failure: the objects found are still handed
    // back.
    if (rc != 0 && rc != rfxRC_NO_USABLE_DESTINATION) {
      std::free(items);
      return rc;
    }
    if (found <= room) {
      *count = found;
      *array = items;
      return 0;
    }
    std::free(items);
    room = found;
  }
}

// Picks, among the objects with the same channel name, the one the change is to be merged with,
// and notes in changeFlags what else shares that name. The request's flags choose the branch: own
// receiver, hand-defined sender, or another queue manager's publication. Finding nothing is a
// success with *found 0.
extern "C" ReturnCode rrmGetCurClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *newObject,
                                      int32_t kind, int32_t *found, rfxCLUSTER_Q_MGR **current,
                                      uint32_t *changeFlags) noexcept {
  *found = 0;
  *current = nullptr;
  QMgrArray all;
  if (ReturnCode rc = all.Match(wa, ctx, rfxSTATE_LIVE | rfxSTATE_DELETED, 3,
                                reinterpret_cast<const char *>(newObject->ChannelDef));
      rc != 0)
    return rc;
  const uint32_t f = newObject->Wdr.QMgrFlags;
  rfxCLUSTER_Q_MGR *cur = nullptr;
  auto isLive = [](const rfxCLUSTER_Q_MGR *q) { return live(q->State); };
  auto has = [](const rfxCLUSTER_Q_MGR *q, uint32_t bit) { return (q->Wdr.QMgrFlags & bit) != 0; };
  if ((f & rfxQMF_CLUSRCVR_DEF) != 0) {
    int32_t crds = 0, csas = 0;
    for (int32_t i = 0; i < all.count; ++i) {
      rfxCLUSTER_Q_MGR *q = all.items[i];
      // A change also accepts a deleted receiver, so that a definition made again continues from
      // the old sequence number instead of starting at 1. Other kinds need a live one.
      if (has(q, rfxQMF_CLUSRCVR_DEF) && (kind == rrmKIND_CHANGE || isLive(q))) {
        ++crds;
        cur = q;
      }
      if (has(q, rfxQMF_CLUSSDR_AUTO) && isLive(q)) ++csas;
    }
    if (csas > 0) *changeFlags |= crds == 0 ? rrmCF_SEVERAL_AUTO : rrmCF_OWN_RECEIVER;
  } else if ((f & rfxQMF_CLUSSDR_DEF) != 0) {
    int32_t csds = 0, csas = 0;
    rfxCLUSTER_Q_MGR *lastCsd = nullptr, *sameDest = nullptr, *otherDest = nullptr;
    for (int32_t i = 0; i < all.count; ++i) {
      rfxCLUSTER_Q_MGR *q = all.items[i];
      if (!isLive(q)) continue;
      // A sender that is both hand-defined and automatic counts here only for a deletion. For a
      // change it is judged below by its destination, like any automatic sender.
      if (has(q, rfxQMF_CLUSSDR_DEF) && (kind == rrmKIND_DELETE || !has(q, rfxQMF_CLUSSDR_AUTO))) {
        ++csds;
        lastCsd = q;
      }
      if (has(q, rfxQMF_CLUSSDR_AUTO)) {
        ++csas;
        // Automatic senders are split by whether they lead to the same destination as the new
        // definition, and the most recently altered of each group is kept. A purely hand-defined
        // sender is preferred to both groups, then the same destination, then another.
        rfxCLUSTER_Q_MGR *&group = rrmCmpClqMgrDest(q, newObject) != 0 ? sameDest : otherDest;
        if (group == nullptr || NewerAlteration(q, group) != 0) group = q;
      }
    }
    if (csas > 1 || (csds > 0 && csas > 0)) *changeFlags |= rrmCF_SEVERAL_AUTO;
    cur = lastCsd != nullptr ? lastCsd : sameDest != nullptr ? sameDest : otherDest;
  } else {
    int32_t csas = 0, csds = 0, crds = 0;
    rfxCLUSTER_Q_MGR *sameId = nullptr, *lastCsd = nullptr;
    for (int32_t i = 0; i < all.count; ++i) {
      rfxCLUSTER_Q_MGR *q = all.items[i];
      if (has(q, rfxQMF_CLUSSDR_AUTO) && (kind == rrmKIND_CHANGE || isLive(q))) {
        ++csas;
        if (std::memcmp(q->Wdr.QMgrIdentifier, newObject->Wdr.QMgrIdentifier, 48) == 0) sameId = q;
      }
      if (has(q, rfxQMF_CLUSSDR_DEF) && isLive(q)) {
        ++csds;
        lastCsd = q;
      }
      if (has(q, rfxQMF_CLUSRCVR_DEF) && isLive(q)) ++crds;
    }
    if (csds > 0) {
      *changeFlags |= rrmCF_MERGE_CSD;
      // The publication is given the hand-defined flags before anything is stored, so that the
      // merged object keeps both halves.
      newObject->Wdr.QMgrFlags |= rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF;
    }
    // The channel is known only through its hand-defined sender, possibly still under a temporary
    // identity. The flag lets rrmRecoClqMgr move it to the published identity first.
    if (csas == 0 && lastCsd != nullptr && !has(lastCsd, rfxQMF_CLUSSDR_AUTO)) *changeFlags |= rrmCF_REMAKE_CSD;
    cur = sameId != nullptr ? sameId : lastCsd;
    // Without an own receiver, rrmCF_SEVERAL_AUTO is raised for two or more automatic senders, for
    // one beside a hand-defined sender, or for a single one with another identifier when nothing
    // else was chosen. One automatic sender with the publisher's identifier and no hand-defined
    // one raises nothing.
    if (crds > 0)
      *changeFlags |= rrmCF_OWN_RECEIVER;
    else if (!(csas < 2 && !(csds > 0 && csas > 0) && !(csas == 1 && cur == nullptr)))
      *changeFlags |= rrmCF_SEVERAL_AUTO;
  }
  *current = cur;
  *found = cur != nullptr ? 1 : 0;
  return 0;
}

// Runs a whole change: find the held object, remake a temporary sender if needed, ask
// rrmCalcUpdates which steps apply, run them for each cluster, then delete dropped clusters and
// settle channel and subscriptions. A failure returns at once; clusters already stored stay
// stored.
extern "C" ReturnCode rrmRecoClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *newObject,
                                    ClusterRecord *record, const char *clusterNames, int32_t clusterCount,
                                    int32_t kind, int32_t origin) noexcept {
  // Cleared at the start of each request: rrmUpdateClqMgr sets it after resolving duplicates of
  // the channel name, so that the later clusters of the same request do not repeat that work.
  ctx->Flags &= ~rrmDUPLICATES_DONE;
  Change c{};
  c.code = ctx->CurrentRequest;
  c.kind = kind;
  c.origin = origin;
  int32_t found = 0;
  rfxCLUSTER_Q_MGR *current = nullptr;
  if (ReturnCode rc = rrmGetCurClqMgr(wa, ctx, newObject, kind, &found, &current, &c.changeFlags); rc != 0)
    return rc;
  if (current != nullptr && (current->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF) != 0 &&
      (current->Wdr.QMgrFlags & rfxQMF_CLUSSDR_AUTO) == 0 && kind == rrmKIND_CHANGE &&
      (c.changeFlags & rrmCF_REMAKE_CSD) != 0 &&
      std::memcmp(current->Wdr.QMgrIdentifier, newObject->Wdr.QMgrIdentifier, 48) != 0) {
    // Must come before the merge. Otherwise the published queue manager would be stored under its
    // real identifier while the hand-defined sender stayed behind under another.
    rfxCLUSTER_Q_MGR *remade = nullptr;
    if (ReturnCode rc = rrmRemakeCSD(wa, ctx, current, newObject, &remade); rc != 0) {
      record_failure(wa, rrmRC_REMAKE_FAILED, kind, origin, newObject->Wdr.QMgrName, 48,
                     newObject->Wdr.QMgrIdentifier, 48);
      return rc;
    }
    c.csdRemade = true;
    if (remade != nullptr) current = remade;
  }
  // The flags are captured before any step runs, because the steps alter both objects.
  // rrmUpdateClqMgr later compares these values with the stored result.
  c.held = current;
  c.currentFlags = current != nullptr ? current->Wdr.QMgrFlags : 0;
  c.requestFlags = newObject->Wdr.QMgrFlags;
  // The first value selects the step run per cluster, 2 for local and 3 for remote. The second
  // selects the treatment of records: 4 a remote deletion per cluster, and 2, 3 or 5 the variants
  // of local_deletes.
  int32_t perCluster = 0, recordStep = 0;
  if (rrmCalcUpdates(kind, origin, current != nullptr, clusterCount, &perCluster, &recordStep) != 0) {
    record_failure(wa, rrmRC_INVALID_UPDATE, kind, 0, newObject->Wdr.QMgrName, 48,
                   origin == rrmORIGIN_LOCAL ? "1" : "2", 1, newObject->Wdr.QMgrIdentifier, 48);
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_rrmRecoClqMgr), 0, rrmRC_INVALID_UPDATE, xcsInserts(kind, origin),
            xcsDumpList({{"Invalid CLQMGR request", newObject, sizeof(rfxCLUSTER_Q_MGR)}}), 0, 0);
    return rrmRC_INVALID_UPDATE;
  }
  if (record != nullptr) {
    record->UpdateTime = now();
    if (record->SubId[0] != 0 || record->SubId[1] != 0) {
      if (ReturnCode rc = rrmFindSub(wa, ctx, record->SubId, &c.subscription); rc != 0) return rc;
      c.subscriptionMatched = c.subscription != nullptr;
    }
  }
  for (int32_t i = 0; i < clusterCount; ++i) {
    const char *cluster = clusterNames + 48 * i;
    ReturnCode rc = 0;
    if (perCluster == 2) rc = local_step(wa, ctx, c, newObject, cluster);
    if (perCluster == 3) rc = remote_step(wa, ctx, c, newObject, record, cluster);
    if (recordStep == 4) rc = remote_delete(wa, ctx, c, newObject, record, cluster);
    if (rc != 0) return rc;
  }
  // Deletions follow the stores because local_deletes works on the stored copy: by then the listed
  // clusters are in place, and the new sequence number builds on the one just stored.
  if (recordStep == 2 || recordStep == 3 || recordStep == 5)
    if (ReturnCode rc = local_deletes(wa, ctx, c, newObject, recordStep, clusterNames, clusterCount); rc != 0)
      return rc;
  if (ReturnCode rc = settle_channel(wa, ctx, reinterpret_cast<const char *>(newObject->ChannelDef)); rc != 0)
    return rc;
  if (CLSUB *sub = c.subscription; sub != nullptr && origin == rrmORIGIN_REMOTE &&
                                   ((sub->SubFlags & kSubNoAck) != 0 ||
                                    (sub->SubFlags & (kSubAckNoPubs | kSubAck)) == (kSubAckNoPubs | kSubAck))) {
    // The first answer to a subscription: answered with publications, by the sender.
    sub->SubFlags = (sub->SubFlags & ~(kSubNoAck | kSubAckNoPubs)) | kSubAck | kSubAckPubs;
    QMgrArray sender;
    if (ReturnCode rc = sender.Match(wa, ctx, rfxSTATE_LIVE, 2, ctx->SenderQMgr); rc != 0) return rc;
    // The repository is noted as an offset from the cache header, not as an address.
    if (sender.count > 0) sub->Repository = rfi::offset_of(ctx->Cache->Header, sender.items[0]);
    if (ReturnCode rc = rfxAddCLSUB(wa, ctx->Cache, 0, sub, nullptr); rc != 0) return rc;
  }
  // Skipped when the publication was ignored as old, since then there is no stored copy. Otherwise
  // waiting subscriptions are brought up to date and any still needed for this queue manager are
  // made.
  if (origin == rrmORIGIN_REMOTE && c.stored && c.storedCopy != nullptr) {
    if (perCluster == 3)
      if (ReturnCode rc = rrmUpdWaitSub(wa, ctx, c.storedCopy->Wdr.QMgrIdentifier, clusterNames); rc != 0) return rc;
    int32_t made = 0;
    if (ReturnCode rc = rrmSubscribeToACLQMGR(wa, ctx, c.storedCopy->Wdr.QMgrIdentifier, &made); rc != 0) return rc;
  }
  return 0;
}

// The way the steps bring a record into the cache: add or delete it, clear the in-use flag of an
// object left without a live record, resolve duplicates of the channel name, then publish. *stored
// is the cached object, or null if the cache returned none, and then nothing is published.
extern "C" ReturnCode rrmUpdateClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation,
                                      uint32_t changeFlags, uint32_t oldRecordFlags, uint32_t requestFlags,
                                      rfxCLUSTER_Q_MGR *newObject, rfxCLUSTER_Q_MGR *object, ClusterRecord *record,
                                      rfxCLUSTER_Q_MGR **stored, int32_t *count, uint32_t currentFlags) noexcept {
  *stored = nullptr;
  if ((changeFlags & rrmCF_KEEP_AUTO) != 0) log_message(wa, 0x00009417u, 0, 0, object->Wdr.QMgrName, 48);
  // A deletion that removes only one half of a sender is carried out as an add, because the record
  // remains with the other half.
  const bool keep = operation == rrmOP_STORE || operation == rrmOP_RESTATE ||
                    (changeFlags & (rrmCF_STAYS_AUTO | rrmCF_KEEP_AUTO)) != 0;
  rfxCLUSTER_Q_MGR *cached = nullptr;
  const ReturnCode rc = keep ? rfxAddCLQMGR(wa, ctx->Cache, 0, object, record, &cached)
                             : rfxDeleteCLQMGR(wa, ctx->Cache, rfxDEL_ADD_UNKNOWN, object, record, &cached);
  if (rc != 0) {
    record_failure(wa, 0x20009416u, keep ? 1 : 2, static_cast<int32_t>(rc), object->Wdr.QMgrName, 48,
                   object->Wdr.QMgrIdentifier, 48);
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_rrmUpdateClqMgr), 0, rc, xcsInserts(operation, rc),
            xcsDumpList({{"Invalid Cache INS/DEL CLQMGR", object, sizeof(rfxCLUSTER_Q_MGR)}}), 0, 0);
    return rc;
  }
  *stored = cached;
  if (cached == nullptr) return 0;
  // A queue manager without a live record is in use by nobody: the name passes to another record.
  if (!live(cached->State) && (cached->Wdr.QMgrFlags & rfxQMF_INUSE) != 0) {
    cached->Wdr.QMgrFlags &= ~rfxQMF_INUSE;
    if (ReturnCode again = store_again(wa, ctx, cached); again != 0) return again;
  }
  if ((ctx->Flags & rrmDUPLICATES_DONE) == 0 && (changeFlags & (rrmCF_SEVERAL_AUTO | rrmCF_OWN_RECEIVER)) != 0) {
    // The held record of the name may be another queue manager than the one stored: then both
    // may be InUse although each kept its own flag.
    const bool differs = (currentFlags & rfxQMF_INUSE) != (cached->Wdr.QMgrFlags & rfxQMF_INUSE);
    const bool another = (requestFlags & rfxQMF_CLUSSDR_AUTO) != 0;
    if (differs || another) {
      if (ReturnCode dup = rrmSetDupClqMgr(wa, ctx, operation, changeFlags, oldRecordFlags, requestFlags, cached);
          dup != 0)
        return dup;
      ctx->Flags |= rrmDUPLICATES_DONE;
    }
  }
  if ((changeFlags & rrmCF_NOT_PUBLISHED) != 0) return 0;
  // The record is looked up in the cached object because the one passed in is the caller's copy.
  // The false argument lets a record that was just deleted be found as well, so its deletion can
  // be published.
  return rrmPubForClqMgr(wa, ctx, operation, changeFlags, oldRecordFlags, requestFlags, newObject, cached,
                         record_in(cached, record->ClusterName, false), count);
}

// Turns a request into an object, checks it and hands it to rrmRecoClqMgr. Unusable requests are
// consumed with 0 and do not stop the main loop; a nonzero code comes only from the work behind
// the checks.
extern "C" ReturnCode rrmChangeClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code,
                                      const void *request, int32_t length) noexcept {
  const bool defines = code == 1001 || code == 1026;
  // The parameters needed, one mask per word. 1001 and 1026 define a channel and need the large
  // set; other codes need no more than enough to identify what is removed.
  const uint32_t required[3] = {0x200u, defines ? 0x07029F3Fu : 0u, defines ? 0xFF1D030Fu : 0x0005030Au};
  const uint8_t *exitParms[rrmEXIT_LISTS] = {};
  int32_t exitLengths[rrmEXIT_LISTS] = {};
  int32_t tail = 0;
  // The exit lists are measured first, since their length decides how much room the object gets.
  // They are copied in only after the other parameters have been read.
  if (rrmExitListsLength(request, length, &tail, exitParms, exitLengths) != 0) return malformed(wa, ctx);
  NewObject made(tail);
  rfxCLUSTER_Q_MGR *q = made.q();
  rrmCOMMON common{};
  const char *names = nullptr;
  int32_t count = 0;
  uint32_t mask[3] = {};
  if (rrmExtrObj(wa, ctx, request, length, q, rrmTable_CLQMGR, rrmTable_CLQMGR_Size, &common, rrmTable_COMMON,
                 rrmTable_COMMON_Size, &names, &count, mask) != 0)
    return malformed(wa, ctx);
  if (rrmExtrExitLists(wa, exitParms, exitLengths, q) != 0) return malformed(wa, ctx);
  ChannelDefinitionRecord *cd = definition(q);
  // The default is filled in before the merge, because rrmCmpClqMgr compares the definition as a
  // whole and would otherwise see a blank queue name as a change.
  if (cd->ChannelType == rrxCT_CLUSSDR && rriBlank(cd->XmitQName, sizeof cd->XmitQName))
    rriPad(cd->XmitQName, sizeof cd->XmitQName, rrmTRANSMIT_QUEUE, sizeof cd->XmitQName);
  if (!rriBlank(cd->ConnectionName, sizeof cd->ConnectionName))
    std::memcpy(cd->ShortConnectionName, cd->ConnectionName, sizeof cd->ShortConnectionName);
  for (int w = 0; w < 3; ++w)
    if ((mask[w] & required[w]) != required[w]) {
      invalid_request(wa, code, 0, request, length, mask);
      return 0;
    }
  if (rrmCheckRecipient(wa, ctx, &common) != 0) return 0;  // for another queue manager: logged
  ClusterRecord record{};
  ClusterRecord *requested = nullptr;
  int32_t origin = rrmORIGIN_LOCAL;
  // The origin follows from the sender's identifier alone. A local request keeps requested null,
  // so the local steps build their own cluster record.
  if (std::memcmp(common.SenderQMgrId, ctx->QMgrId, 48) == 0) {
    q->Wdr.QMgrFlags |= rfxQMF_LOCAL;
  } else {
    origin = rrmORIGIN_REMOTE;
    if (std::memcmp(q->Wdr.QMgrIdentifier, ctx->QMgrId, 48) == 0) return 0;  // our own, come back
    // Another queue manager's change always names its clusters; one that names none would reach
    // no step of the update table and restart the repository manager, so any queue manager (or
    // anyone who may put to its cluster transmission queue) could keep this one restarting.
    if (count < 1) return malformed(wa, ctx);
    // A full repository forwards another queue manager's change as it came, writing the channel
    // and the recipient into it for each repository it goes to: one without the channel's
    // parameter could not be forwarded, and is refused before anything of it is stored.
    if ((mask[2] & kChannelNameSelected) == 0) return malformed(wa, ctx);
    uint32_t recordMask[3] = {};
    if (rrmExtrObj(wa, ctx, request, length, &record, rrmTable_CLQMGR_CLUS, rrmTable_CLQMGR_CLUS_Size, nullptr,
                   nullptr, 0, nullptr, nullptr, recordMask) != 0)
      return malformed(wa, ctx);
    requested = &record;
    // Where this is no full repository for the first cluster named, the cluster record must bring
    // both of these parameters. They are checked against recordMask, the mask of the second
    // extraction, not the one tested above.
    if (count > 0 && rrmClusRepos(ctx, names) == 0 && (recordMask[0] & 0x30000000u) != 0x30000000u) {
      invalid_request(wa, code, 1, request, length, recordMask);
      return 0;
    }
  }
  // A hand-defined sender does not know whom it will reach, so it gets an identity made from its
  // connection name until a publication brings the real one.
  if ((q->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF) != 0) {
    q->Wdr.QMgrFlags |= rfxQMF_REPOS;
    rrmTempIdentity(cd->ConnectionName, q->Wdr.QMgrIdentifier, q->Wdr.QMgrName);
  }
  if (code == 1016) {
    QMgrArray named;
    if (ReturnCode rc = named.Match(wa, ctx, rfxSTATE_LIVE, 3, reinterpret_cast<const char *>(q->ChannelDef)); rc != 0)
      return rc;
    // The removal goes on whatever the stop said (the channel commonly does not run here).
    if (named.count > 0) (void)rrmQuiesceChannel(wa, ctx, named.items[0], names);
    // If the identifier named is this queue manager's own, the request ends with the stop of the
    // channel, and the cache keeps its record.
    if (std::memcmp(q->Wdr.QMgrIdentifier, ctx->QMgrId, 48) == 0) return 0;
  }
  // The cluster names may lie in the request buffer, which the steps below never change.
  std::vector<char> clusters(names != nullptr ? names : "", names != nullptr ? names + 48 * count : "");
  const int32_t kind = defines ? rrmKIND_CHANGE : rrmKIND_DELETE;
  return rrmRecoClqMgr(wa, ctx, q, requested, clusters.data(), count, kind, origin);
}

// Recomputes the summary flags from the records and leaves the others, such as rfxQMF_INUSE,
// alone. With a live record in A and a deleted one in B, both automatic and repository, the object
// has both flags; once A is deleted too, the automatic flag stays and the repository flag goes.
// Both arguments may be the same object.
extern "C" ReturnCode rrmUpdateBaseFlags(rfxCLUSTER_Q_MGR *object, const rfxCLUSTER_Q_MGR *recordsOf) noexcept {
  uint32_t any = 0, liveFlags = 0;
  auto *owner = const_cast<rfxCLUSTER_Q_MGR *>(recordsOf);
  for (ClusterRecord *r = first_record(owner); r != nullptr; r = next_record(r)) {
    // A record replaced by a newer one of its cluster (changed) or removed is no longer the object's.
    if (gone(r->State)) continue;
    any |= r->Flags & kSummaryAny;
    if (live(r->State)) liveFlags |= r->Flags & kSummaryLive;
  }
  object->Wdr.QMgrFlags = (object->Wdr.QMgrFlags & ~(kSummaryAny | kSummaryLive)) | any | liveFlags;
  return 0;
}

// Moves a hand-defined sender from its temporary identity to the published one, cluster by
// cluster: add under the real identity, change the references, then remove the old record. *result
// stays null if the temporary object has no live record.
extern "C" ReturnCode rrmRemakeCSD(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *temporary,
                                   rfxCLUSTER_Q_MGR *published, rfxCLUSTER_Q_MGR **result) noexcept {
  *result = nullptr;
  // Saved outside the object, because deleting its records may end the object while its identifier
  // is still needed to find references.
  std::memcpy(ctx->TempQMgrId, temporary->Wdr.QMgrIdentifier, 48);
  std::vector<uint8_t> area(sizeof(rfxCLUSTER_Q_MGR) + temporary->TailLength);
  std::memcpy(area.data(), temporary, area.size());
  auto *copy = reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data());
  copy->Wdr.ChannelState = 0;
  std::memcpy(copy->Wdr.QMgrIdentifier, published->Wdr.QMgrIdentifier, 48);
  std::memcpy(copy->Wdr.QMgrName, published->Wdr.QMgrName, 48);
  // The copy must not lead to the record chain of the temporary object; its records are added one
  // at a time.
  copy->Wdr.ClusterRecOffset = 0;
  // Copied before the loop, since the deletions inside it change the chain being walked.
  std::vector<ClusterRecord> records;
  for (ClusterRecord *r = first_record(temporary); r != nullptr; r = next_record(r))
    if (live(r->State)) records.push_back(*r);
  rfxCLUSTER_Q_MGR *made = nullptr;
  for (ClusterRecord &r : records) {
    r.Next = 0;
    // The first record brings the copy into the cache; the others join the cached object made from
    // it, so that one object ends up with all the clusters.
    rfxCLUSTER_Q_MGR *body = made != nullptr ? made : copy;
    rfxCLUSTER_Q_MGR *cached = nullptr;
    if (ReturnCode rc = rfxAddCLQMGR(wa, ctx->Cache, 0, body, &r, &cached); rc != 0) return rc;
    made = cached;
    // Follows the add, so that the real queue manager is already in the cache for this cluster
    // when the references begin to name it.
    if (ReturnCode rc = rrmReplaceTempUuid(wa, ctx, ctx->TempQMgrId, published->Wdr.QMgrIdentifier, r.ClusterName);
        rc != 0)
      return rc;
    if (!gone(temporary->State)) {
      ClusterRecord which = r;
      if (ReturnCode rc = rfxDeleteCLQMGR(wa, ctx->Cache, rfxDEL_REMOVE | rfxDEL_NO_CHANNEL, temporary, &which,
                                          nullptr);
          rc != 0)
        return rc;
    }
  }
  *result = made;
  return 0;
}

namespace {
struct ReplaceScope {
  const char *temporary;
  const char *real;
  const char *cluster;
  ChannelWorkArea *wa;
  CacheHandle *cache;
};

void replace_in_pair(uint8_t *pair, const ReplaceScope &s, bool *changed) {
  // The pair: two slots of a 48-character identifier and a found word.
  for (int slot = 0; slot < 2; ++slot) {
    // The slots are 52 bytes apart: 48 for the identifier and 4 for the found word, which is left
    // as it was. At most one slot is changed.
    char *id = reinterpret_cast<char *>(pair + slot * 52);
    if (std::memcmp(id, s.temporary, 48) == 0) {
      std::memcpy(id, s.real, 48);
      *changed = true;
      return;
    }
  }
}
// The object's record of the scope's cluster takes the real identifier in its pair; the object is
// stored again, and a failure to do so is logged without stopping the replacement.
template <typename W, typename Store>
void replace_in_object(ChannelWorkArea *w, const ReplaceScope &s, W *wr, const uint32_t &link, Store store) {
  // Only the first record of the cluster that still belongs to the object is examined. The object
  // is stored again only if an identifier was really replaced.
  for (ClusterRecord *r = rfi::first_record(wr, link); r != nullptr; r = rfi::next_record(r)) {
    if (gone(r->State) || std::memcmp(r->ClusterName, s.cluster, 48) != 0) continue;
    bool changed = false;
    replace_in_pair(r->Repository, s, &changed);
    if (changed && store() != 0 && w->Error.Code != 0) (void)rrxReportError(w->Subpool, &w->Error, 0);
    return;
  }
}
}  // namespace

// Replaces the temporary identifier where this queue manager has noted it: in its local queues,
// its own receivers and its local subscriptions. Results of the first two enumerations are
// dropped; the code returned is that of the third.
extern "C" ReturnCode rrmReplaceTempUuid(ChannelWorkArea *wa, RepositoryContext *ctx, const char temporary[48],
                                         const char real[48], const char cluster[48]) noexcept {
  ReplaceScope scope{temporary, real, cluster, wa, ctx->Cache};
  (void)rfxEnumCLQ(
      wa, ctx->Cache, rfxQF_LOCAL,
      [](ChannelWorkArea *w, void *body, void *data) -> int32_t {
        auto *q = static_cast<rfxCLUSTER_Q *>(body);
        auto *s = static_cast<ReplaceScope *>(data);
        replace_in_object(w, *s, &q->Wqr, q->Wqr.ClusterRecOffset,
                          [&] { return rfxAddCLQ(w, s->cache, 0, q, nullptr, nullptr); });
        return 0;
      },
      &scope, 0);
  (void)rfxEnumCLQMGR(
      wa, ctx->Cache, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF,
      [](ChannelWorkArea *w, void *body, void *data) -> int32_t {
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
        auto *s = static_cast<ReplaceScope *>(data);
        replace_in_object(w, *s, &q->Wdr, q->Wdr.ClusterRecOffset,
                          [&] { return rfxAddCLQMGR(w, s->cache, 0, q, nullptr, nullptr); });
        return 0;
      },
      &scope, 0);
  return rfxEnumCLSUB(
      wa, ctx->Cache, rfxSF_LOCAL,
      [](ChannelWorkArea *w, void *body, void *data) -> int32_t {
        auto *s = static_cast<ReplaceScope *>(data);
        auto *sub = static_cast<CLSUB *>(body);
        // Subscriptions are matched by identifier alone, without the cluster. The first call of a
        // remake therefore converts them, and calls for further clusters find nothing left to do.
        if (std::memcmp(sub->QMgrIdentifier, s->temporary, 48) != 0) return 0;
        std::memcpy(sub->QMgrIdentifier, s->real, 48);
        if (rfxAddCLSUB(w, s->cache, 0, sub, nullptr) != 0 && w->Error.Code != 0)
          (void)rrxReportError(w->Subpool, &w->Error, 0);
        return 0;
      },
      &scope, 0);
}
