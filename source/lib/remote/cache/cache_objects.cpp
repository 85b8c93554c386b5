/*
 * The objects of the cluster cache (cluster_cache.h): adding, deleting,
 * querying and enumerating cluster queues, cluster queue managers and
 * subscriptions with their ClusterRecords, and the collection's reclaiming of
 * what is gone and no longer registered.
 *
 * Records: the bucket chains and name-order chains, objects and records.
 * Adds and deletes run in the owner's one thread (or the creator's before
 * others connect), so they take no lock but the allocator's. An object is
 * never changed in place: a new version is filled completely and only then
 * linked (its link first, then the link to it, with release order), and the
 * old version is marked Changed afterwards, so a reader walking the chain
 * sees either version whole. A state word is a single release store.
 *
 * Crash: the owner dying in an add leaves at worst a new version linked and
 * the old not yet Changed; a query then returns the newer one only (it
 * replaces its previous version in the answer).
 */
#include <cstdio>
#include <cstring>

#include "cache/cache_internal.h"
#include "control/channel_operations.h"
#include "definitions/channel_definitions.h"
#include "ffst.h"
#include "kjmc.h"
#include "private_storage.h"
#include "trace.h"

namespace rfi {
// Called once the change already stands in the cache; a non-zero answer goes back to the caller
// but nothing here takes the change out again. The action letter names kind and outcome: 'C' and
// 'D' for queues, 'A' and 'B' for queue managers, 'E' and 'F' for subscriptions, where the second
// of each pair is used when the object became Removed.
ReturnCode harden_object(ChannelWorkArea *wa, CacheHandle *h, void *body, char action);  // cache_hardening.cpp
}

namespace {

using rfi::at;
using rfi::load;
using rfi::offset_of;
using rfi::store;

// Kind numbers for Walk and kind_flags. Both test for kQueues and kQMgrs and take any other value
// as a subscription, so a further kind needs a branch of its own in each of their functions.
constexpr int kQueues = 0, kQMgrs = 1, kSubs = 2;
// First array size rfxMatchQuery tries; a larger result makes it ask again with the size it was
// told.
constexpr uint32_t kMatchFirst = 100;
constexpr const char *kClusterTransmitQueue = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";

// A mask test, so one call covers each state that has a bit in rfxSTATE_GONE. Finding, enumerating
// and collecting share it and so agree on which objects no longer count.
bool gone(uint32_t state) { return (state & rfxSTATE_GONE) != 0; }
// Read from the shared header at each call. While it is set, adds keep the State that came with
// the body or record, and new versions are not hardened again.
bool restoring(ClusterCacheHeader *c) { return (rfi::flags(c) & rfxHF_RESTORE) != 0; }
// A mask of zero would match no state at all, so it is taken to mean live objects only.
uint32_t state_of(uint32_t mask) { return mask == 0 ? rfxSTATE_LIVE : mask; }

// Returns the address of the chain's head word, not the first object, so insert and unlink can
// change the head like any other link. words counts four-byte words: 12 for a 48-byte name, 5 for
// a 20-byte channel name. Adds and lookups must hash the same length, or they could look in
// different buckets.
uint32_t *bucket(ClusterCacheHeader *c, int table, const void *key, uint32_t words) {
  return rfi::buckets(c) + c->FirstBucket[table] + GetHashKey(key, words, c->BucketCount[table]);
}

// ---- chains: each kind's key and link fields ----

struct QueueName {
  using Obj = CacheQueueHeader;
  // Versions of one queue and queues of the same name on other queue managers share this key, so a
  // walk that wants one particular queue still needs same_clq.
  static const char *key(Obj *o) { return rfi::body(o)->Wqr.QName; }
  static uint32_t &next(Obj *o) { return o->NextHash; }
  static constexpr uint32_t length = 48;
};
// Inherits key and length and hides next, so the same insert and unlink work on the one name-order
// chain in the header instead of a bucket chain.
struct QueueOrder : QueueName {
  static uint32_t &next(Obj *o) { return o->NextOrder; }
};
struct QMgrName {
  using Obj = CacheQMgrHeader;
  static const char *key(Obj *o) { return rfi::body(o)->Wdr.QMgrName; }
  static uint32_t &next(Obj *o) { return o->NextName; }
  static constexpr uint32_t length = 48;
};
// The fourth chain a queue manager hangs on, beside identifier, name and channel. add_clqmgr links
// all four and collect_qmgrs must unlink all four before it frees the area, or a walk would run
// into freed storage.
struct QMgrOrder : QMgrName {
  static uint32_t &next(Obj *o) { return o->NextOrder; }
};
struct QMgrId {
  using Obj = CacheQMgrHeader;
  // The chain that groups versions: find_qmgr, the collection and the queues' Owner links all rely
  // on equal identifiers standing next to each other here.
  static const char *key(Obj *o) { return rfi::body(o)->Wdr.QMgrIdentifier; }
  static uint32_t &next(Obj *o) { return o->NextIdentifier; }
  static constexpr uint32_t length = 48;
};
struct QMgrChannel {
  using Obj = CacheQMgrHeader;
  // Only the first 20 bytes of the definition, the channel name, are the key; hence length 20 here
  // and 5 words wherever this table is hashed.
  static const char *key(Obj *o) { return reinterpret_cast<const char *>(rfi::body(o)->ChannelDef); }
  static uint32_t &next(Obj *o) { return o->NextChannel; }
  static constexpr uint32_t length = 20;
};
struct SubName {
  using Obj = CacheSubHeader;
  static const char *key(Obj *o) { return rfi::body(o)->SubName; }
  static uint32_t &next(Obj *o) { return o->NextHash; }
  static constexpr uint32_t length = 48;
};
// Same key as the bucket chain but the header's SubscriptionOrder list, which enum_objects walks.
struct SubOrder : SubName {
  static uint32_t &next(Obj *o) { return o->NextOrder; }
};

// Offset zero becomes nullptr, which is how each walk ends. The acquire load pairs with the
// release store in insert, so what was written into an object before it was linked is visible to
// whoever reaches it here.
template <typename K>
typename K::Obj *follow(ClusterCacheHeader *c, const uint32_t &link) {
  return at<typename K::Obj>(c, load(link));
}

/*
 * Links obj into a sorted chain: directly behind `behind` when given, else
 * in front of the first key greater (bucket chains) or not smaller (name
 * order). The new object's link is set before the link to it, so a reader
 * walking the chain never finds an end that is not one.
 */
template <typename K>
void insert(ClusterCacheHeader *c, uint32_t *head, typename K::Obj *obj, typename K::Obj *behind, bool beforeEqual) {
  // link is the address of the word to change, be it the head or an object's own link, so linking
  // at the front needs no special case.
  uint32_t *link = head;
  if (behind != nullptr) {
    link = &K::next(behind);
  } else {
    for (auto *o = follow<K>(c, *link); o != nullptr; o = follow<K>(c, *link)) {
      // Keys are compared as raw bytes over their full fixed length, padding included, so two
      // names are equal only when they are padded alike.
      const int order = std::memcmp(K::key(o), K::key(obj), K::length);
      // With A1 and B1 in the chain, a new A2 ends up as A1, A2, B1 in a bucket chain, but as A2,
      // A1, B1 when beforeEqual is set.
      if (order > 0 || (beforeEqual && order == 0)) break;
      link = &K::next(o);
    }
  }
  store(K::next(obj), load(*link));
  store(*link, offset_of(c, obj));
}

// Finds the word that holds obj's offset and lets it skip obj. The object's own link is left as it
// was, so a walk that stands on it can still go on, and collect_qmgrs reads it afterwards. An
// object that is not in the chain changes nothing.
template <typename K>
void unlink(ClusterCacheHeader *c, uint32_t *head, typename K::Obj *obj) {
  const uint32_t me = offset_of(c, obj);
  for (uint32_t *link = head; load(*link) != 0; link = &K::next(at<typename K::Obj>(c, load(*link))))
    if (load(*link) == me) {
      store(*link, load(K::next(obj)));
      return;
    }
}

// ---- records ----

template <typename W>
ClusterRecord *first(W *wr) {
  // The offset counts from the Wqr or Wdr itself, not from the cache header, so a chain taken over
  // by another version must have its first link computed anew.
  return rfi::first_record(wr, wr->ClusterRecOffset);
}

// A record from outside is copied into an area of its own; one inside the set is used as it is.
ReturnCode own_record(ChannelWorkArea *wa, CacheHandle *h, ClusterRecord *given, int32_t flags, ClusterRecord **out,
                      bool *copied) {
  *out = given;
  *copied = false;
  // No record, or one already in the cache, is passed through with copied false; the adds free the
  // record after a later failure only when copied is true.
  if (given == nullptr || rfi::inside(h->Header, given)) return 0;
  void *area = nullptr;
  const ReturnCode rc = rfi::alloc_area(wa, h, sizeof(ClusterRecord), &area);
  if (rc != 0) return rc;
  auto *r = static_cast<ClusterRecord *>(area);
  std::memcpy(r, given, sizeof *r);
  // The caller's link is relative to where the caller's record lies and would point nowhere useful
  // from the copy.
  r->Next = 0;
  // In a restore the State that came with the record is kept; otherwise the flags alone decide it
  // and the given State is ignored.
  if (!restoring(h->Header)) r->State = (flags & rfxADD_DELETED) != 0 ? rfxSTATE_DELETED : rfxSTATE_LIVE;
  *out = r;
  *copied = true;
  return 0;
}

// The record goes behind the current one of its cluster (which becomes Changed), or first.
template <typename W>
void add_record(W *wr, uint32_t *sequence, uint32_t *state, ClusterRecord *r) {
  // Looks for the record of the same cluster that is not gone. The record being added must not be
  // on this chain yet, since its own link is about to be overwritten.
  ClusterRecord *found = nullptr;
  for (ClusterRecord *x = first(wr); x != nullptr; x = rfi::next_record(x))
    if (!gone(load(x->State)) && std::memcmp(x->ClusterName, r->ClusterName, 48) == 0) {
      found = x;
      break;
    }
  if (found != nullptr) {
    ClusterRecord *after = rfi::next_record(found);
    // The new record's link is complete before the record can be reached through found, so a
    // reader never loses the rest of the chain. Links are signed distances: a target 600 bytes
    // lower in the cache is stored as -600.
    store(r->Next, rfi::relative(r, after));
    store(found->Next, rfi::relative(found, r));
    // Last of the three stores: in between a reader may meet both records of the cluster, but
    // never neither.
    store(found->State, rfxSTATE_CHANGED);
  } else {
    // With no current record for the cluster the new one goes to the front. Only this body's first
    // link changes, so an earlier version that shares the rest of the chain does not see the
    // record.
    store(r->Next, rfi::relative(r, first(wr)));
    store(wr->ClusterRecOffset, rfi::relative(wr, r));
  }
  // The object's sequence only rises: 5 with a record of 7 becomes 7, while a record of 3 leaves
  // it at 5.
  if (r->Sequence > *sequence) *sequence = r->Sequence;
  // Any record that is not Deleted makes the whole object live again; a Deleted one leaves the
  // object's state to the caller.
  if (r->State != rfxSTATE_DELETED) store(*state, rfxSTATE_LIVE);
}

// Walks the whole chain, including records taken over from earlier versions, so their state
// changes for those versions too.
template <typename W>
void set_records(W *wr, uint32_t state) {
  for (ClusterRecord *x = first(wr); x != nullptr; x = rfi::next_record(x)) store(x->State, state);
}

// Keeps OwnSequence at the highest number seen on a local object or its record: with OwnSequence
// 8, an object of 7 and a record of 9 make it 9. Objects that are not local leave it alone.
void raise_sequence(ClusterCacheHeader *c, bool local, uint32_t a, uint32_t b) {
  if (!local) return;
  const uint32_t top = a > b ? a : b;
  if (top > c->OwnSequence) c->OwnSequence = top;
}

// Records a diagnostic with a dump of the structure and then fails the call with
// rrcE_REPOSITORY_ERROR, so the adds can return its result directly.
ReturnCode wrong_length(ChannelWorkArea *wa, FunctionId fid, const char *label, const void *body, uint32_t length) {
  xcsFFST(rfi::kComponent, xtrFID_INDEX(fid), 1, rrcE_REPOSITORY_ERROR, xcsInserts(0, 0, "Wrong structure length"),
          xcsDumpList({{label, body, length}}), 0, 0);
  return rfi::fail(wa, rrcE_REPOSITORY_ERROR);
}

// ---- queues ----

CacheQueueHeader *find_queue(ClusterCacheHeader *c, rfxCLUSTER_Q *body, bool byContent) {
  // The chain is sorted by name, so the walk skips smaller names that share the bucket and ends at
  // the first greater one.
  for (auto *o = follow<QueueName>(c, *bucket(c, rfxTABLE_QUEUE, body->Wqr.QName, 12)); o != nullptr;
       o = follow<QueueName>(c, o->NextHash)) {
    const int cmp = std::memcmp(rfi::body(o)->Wqr.QName, body->Wqr.QName, 48);
    if (cmp > 0) break;
    if (cmp < 0 || gone(load(rfi::body(o)->State))) continue;
    // By content, queue name and queue manager identifier decide, which lets a caller pass a body
    // of its own. Otherwise only the very address in the cache matches, so an outside body finds
    // nothing.
    if (byContent ? rfi::same_clq(rfi::body(o), body) : rfi::body(o) == body) return o;
  }
  return nullptr;
}

// A body from outside becomes a new version in an area of its own, placed behind the newest
// version of the same queue; a body already in the cache only gains the record. The record is made
// ready first, so both allocations are done before any chain is touched.
ReturnCode add_clq(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q *body, ClusterRecord *record,
                   rfxCLUSTER_Q **cached) {
  ClusterCacheHeader *c = h->Header;
  if (cached != nullptr) *cached = nullptr;
  if (body == nullptr) return rfi::fail(wa, rrcE_REPOSITORY_ERROR);
  if (rfi::debug(c)) std::printf("Adding CLQ %.48s\n", body->Wqr.QName);
  // The alias flag is derived from QType on each add, whatever the caller set. This writes into
  // the caller's body, also when that body lies in the cache.
  if (body->Wqr.QType == 4)
    body->Wqr.QFlags |= rfxQF_QMGR_ALIAS;
  else
    body->Wqr.QFlags &= ~rfxQF_QMGR_ALIAS;
  // Only outside bodies are checked, before anything is allocated, since the copy below takes a
  // full structure from them.
  if (!rfi::inside(c, body) && body->Wqr.StrucLength != static_cast<int32_t>(sizeof(KJWQR)))
    return wrong_length(wa, KJFN_rfxAddCLQ, "rfxCLUSTER_Q", body, sizeof *body);
  ClusterRecord *r = nullptr;
  bool copied = false;
  ReturnCode rc = own_record(wa, h, record, flags, &r, &copied);
  if (rc != 0) return rc;
  CacheQueueHeader *o = nullptr;
  if (rfi::inside(c, body)) {
    // The object header stands directly in front of its body, so the object is found from the
    // body's address without a search.
    o = rfi::object(body);
  } else {
    void *area = nullptr;
    rc = rfi::alloc_area(wa, h, sizeof(CacheQueueHeader) + sizeof(rfxCLUSTER_Q), &area);
    if (rc != 0) {
      // Only a record copied above is given back; one that was in the cache already belongs to its
      // chain.
      if (copied) (void)rfi::free_area(wa, h, r);
      return rc;
    }
    o = static_cast<CacheQueueHeader *>(area);
    // Clears Previous, Owner and the links, so each is a valid "none" until it is set below.
    std::memset(o, 0, sizeof *o);
    rfxCLUSTER_Q *b = rfi::body(o);
    std::memcpy(b, body, sizeof *b);
    // The offset copied from the caller refers to the caller's memory; the chain starts empty
    // unless a previous version hands over its own.
    b->Wqr.ClusterRecOffset = 0;
    if (!restoring(c)) b->State = (flags & rfxADD_DELETED) != 0 ? rfxSTATE_DELETED : rfxSTATE_LIVE;
    if ((flags & rfxADD_RESTORED) != 0) o->Flags |= 0x1;
    if ((flags & rfxADD_IDENTITY) != 0) std::memcpy(o->Identity, h->Identity, sizeof o->Identity);
    uint32_t *head = bucket(c, rfxTABLE_QUEUE, b->Wqr.QName, 12);
    CacheQueueHeader *previous = nullptr;
    for (auto *x = follow<QueueName>(c, *head); x != nullptr; x = follow<QueueName>(c, x->NextHash)) {
      const int cmp = std::memcmp(rfi::body(x)->Wqr.QName, b->Wqr.QName, 48);
      if (cmp > 0) break;
      // No break here: versions stand oldest to newest, so the last match is the newest one, and
      // the new object must go behind that.
      if (cmp == 0 && rfi::same_clq(rfi::body(x), b)) previous = x;
    }
    if (previous != nullptr) {
      // A known queue keeps its Flags and Identity from version to version; they replace what the
      // add flags set above.
      o->Flags = previous->Flags;
      std::memcpy(o->Identity, previous->Identity, sizeof o->Identity);
      o->Previous = offset_of(c, previous);
      // The records are shared, not copied. Only the first link is computed anew, because it
      // counts from this version's Wqr.
      b->Wqr.ClusterRecOffset = rfi::relative(&b->Wqr, first(&rfi::body(previous)->Wqr));
      o->Owner = load(previous->Owner);
      // In a restore the records taken over are marked Removed, which leaves it to the records
      // added afterwards to carry a current state.
      if (restoring(c)) set_records(&b->Wqr, rfxSTATE_REMOVED);
    } else {
      // A queue seen for the first time looks up the first object with its queue manager's
      // identifier. When there is none Owner stays 0, and add_clqmgr sets it through SetQueues
      // once that queue manager arrives.
      for (auto *q = follow<QMgrId>(c, *bucket(c, rfxTABLE_QMGR_ID, b->Wqr.QMgrIdentifier, 12)); q != nullptr;
           q = follow<QMgrId>(c, q->NextIdentifier))
        if (std::memcmp(rfi::body(q)->Wdr.QMgrIdentifier, b->Wqr.QMgrIdentifier, 48) == 0) {
          o->Owner = offset_of(c, q);
          break;
        }
    }
    // Standing directly behind its previous version keeps a queue's versions consecutive, which
    // the grouping in collect_queues and the replacement in query_clq need.
    insert<QueueName>(c, head, o, previous, false);
    insert<QueueOrder>(c, &c->QueueOrder, o, nullptr, true);
    // Done after both links, so there is no moment at which the queue has neither a current old
    // version nor a new one.
    if (previous != nullptr) store(rfi::body(previous)->State, rfxSTATE_CHANGED);
  }
  rfxCLUSTER_Q *b = rfi::body(o);
  // Works on the new version or on the cached object alike; it may raise the object's sequence,
  // which raise_sequence then reads.
  if (r != nullptr) add_record(&b->Wqr, &b->Sequence, &b->State, r);
  const bool local = (b->Wqr.QFlags & rfxQF_LOCAL) != 0;
  raise_sequence(c, local, b->Sequence, r != nullptr ? r->Sequence : 0);
  if (restoring(c)) {
    if (local) {
      // Local objects that come in through a restore carry this mark, on the record as well when
      // there is one.
      b->Wqr.QFlags |= rfxNOT_RECONCILED;
      if (r != nullptr) r->Flags |= rfxNOT_RECONCILED;
    }
    ++h->QueuesAdded;
  } else {
    // The object stays linked and is handed back through cached even when this fails; only the
    // count of added queues depends on the result.
    rc = rfi::harden_object(wa, h, b, 'C');
    if (rc == 0) ++h->QueuesAdded;
  }
  if (cached != nullptr) *cached = b;
  return rc;
}

// Sets the record's or the object's new state by the delete flags; the object's state as its records say.
template <typename W>
uint32_t delete_state(W *wr, ClusterRecord *given, int32_t flags, ClusterRecord **found, uint32_t *earlier,
                      bool *stillLive, ReturnCode *rc) {
  // Without a record this state is for the whole object. With one, it goes to that record, and the
  // object's state is worked out from what its records then say.
  const uint32_t newState = (flags & rfxDEL_REMOVE) != 0 ? rfxSTATE_REMOVED : rfxSTATE_DELETED;
  *stillLive = false;
  *found = nullptr;
  if (given == nullptr) return newState;
  for (ClusterRecord *x = first(wr); x != nullptr; x = rfi::next_record(x))
    if (!gone(load(x->State)) && std::memcmp(x->ClusterName, given->ClusterName, 48) == 0) {
      *found = x;
      break;
    }
  if (*found == nullptr) {
    *rc = rrcE_NOT_FOUND;
    // The zero is no state: callers test rc for rrcE_NOT_FOUND before they use the result.
    return 0;
  }
  *earlier = (*found)->State;
  // With live records for clusters X and Y, deleting X marks it Deleted and finds Y live, so
  // stillLive is set and the object stays. Deleting Y afterwards finds no live record and the
  // object goes too.
  store((*found)->State, newState);
  bool anyDeleted = false;
  for (ClusterRecord *x = first(wr); x != nullptr; x = rfi::next_record(x)) {
    const uint32_t s = load(x->State);
    if (s == rfxSTATE_LIVE) *stillLive = true;
    if (s == rfxSTATE_DELETED) anyDeleted = true;
  }
  // One Deleted record is enough to keep the object Deleted; it becomes Removed only when no
  // record is Deleted any more. Callers ignore this value when stillLive is set.
  return anyDeleted ? rfxSTATE_DELETED : rfxSTATE_REMOVED;
}

// Finds the object, marks the one record or the whole object, and hardens the result. Nothing is
// unlinked or freed here: that is left to the collection, so readers may still be on the object.
ReturnCode delete_clq(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q *body, ClusterRecord *record,
                      rfxCLUSTER_Q **cached) {
  ClusterCacheHeader *c = h->Header;
  if (cached != nullptr) *cached = nullptr;
  if (body != nullptr && rfi::debug(c)) std::printf("Deleting CLQ %.48s\n", body->Wqr.QName);
  // A cached body must come with the record to delete, and an outside body may bring one only with
  // rfxDEL_ADD_UNKNOWN. An outside body without a record deletes the object with all its records.
  if (body == nullptr || (rfi::inside(c, body) && record == nullptr) ||
      (!rfi::inside(c, body) && record != nullptr && (flags & rfxDEL_ADD_UNKNOWN) == 0))
    return rfi::fail(wa, rrcE_REPOSITORY_ERROR);
  CacheQueueHeader *o = find_queue(c, body, (flags & rfxDEL_BY_CONTENT) != 0);
  ReturnCode rc = 0;
  rfxCLUSTER_Q *b = o != nullptr ? rfi::body(o) : nullptr;
  ClusterRecord *found = nullptr;
  uint32_t earlier = 0, state = 0;
  bool stillLive = false;
  if (b != nullptr) state = delete_state(&b->Wqr, record, flags, &found, &earlier, &stillLive, &rc);
  if (b == nullptr || rc == rrcE_NOT_FOUND) {
    // An unknown queue is added as already deleted, so the deletion itself is kept in the cache.
    // The low three bits are cleared before the flags reach the add: 0xF becomes 0x8.
    if ((flags & rfxDEL_ADD_UNKNOWN) != 0) return add_clq(wa, h, rfxADD_DELETED | (flags & ~0x7), body, record, cached);
    return rrcE_NOT_FOUND;
  }
  // Another cluster still has the queue, so its state and the count of deletions stay as they are
  // and only the changed record is hardened.
  if (stillLive) {
    rc = rfi::harden_object(wa, h, b, 'C');
    if (cached != nullptr) *cached = b;
    return rc;
  }
  store(b->State, state);
  // No record was named, so each one on the chain takes the object's state.
  if (record == nullptr) set_records(&b->Wqr, state);
  if (!restoring(c)) {
    if (state == rfxSTATE_REMOVED) {
      // Cleared before the 'D' action is hardened; a queue that is only Deleted keeps its
      // Identity.
      std::memset(o->Identity, 0, sizeof o->Identity);
      rc = rfi::harden_object(wa, h, b, 'D');
    } else {
      rc = rfi::harden_object(wa, h, b, 'C');
    }
  }
  raise_sequence(c, (b->Wqr.QFlags & rfxQF_LOCAL) != 0, b->Sequence, 0);
  ++h->QueuesDeleted;
  if (cached != nullptr) *cached = b;
  return rc;
}

// ---- queue managers ----

CacheQMgrHeader *find_qmgr(ClusterCacheHeader *c, rfxCLUSTER_Q_MGR *body, bool byContent) {
  // Several objects can share an identifier, one for each channel and version, so the walk goes on
  // past equal keys until one matches or the identifier is greater.
  for (auto *o = follow<QMgrId>(c, *bucket(c, rfxTABLE_QMGR_ID, body->Wdr.QMgrIdentifier, 12)); o != nullptr;
       o = follow<QMgrId>(c, o->NextIdentifier)) {
    const int cmp = std::memcmp(rfi::body(o)->Wdr.QMgrIdentifier, body->Wdr.QMgrIdentifier, 48);
    if (cmp > 0) break;
    if (cmp < 0 || gone(load(rfi::body(o)->State))) continue;
    if (byContent ? rfi::same_clqmgr(rfi::body(o), body) : rfi::body(o) == body) return o;
  }
  return nullptr;
}

// Works as add_clq does, with four chains instead of two, a tail of variable length behind the
// body, and the queues' Owner links to set when the identifier is new.
ReturnCode add_clqmgr(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q_MGR *body,
                      ClusterRecord *record, rfxCLUSTER_Q_MGR **cached) {
  ClusterCacheHeader *c = h->Header;
  if (cached != nullptr) *cached = nullptr;
  if (body == nullptr) return rfi::fail(wa, rrcE_REPOSITORY_ERROR);
  if (rfi::debug(c)) std::printf("Adding CLQMGR %.48s\n", body->Wdr.QMgrName);
  if (!rfi::inside(c, body) && body->Wdr.StrucLength != static_cast<int32_t>(sizeof(KJWDR)))
    return wrong_length(wa, KJFN_rfxAddCLQMGR, "rfxCLUSTER_Q_MGR", body, sizeof *body);
  // Bounds the length before it is used in arithmetic, so rounding it up and adding the header
  // sizes cannot wrap round to a small area.
  if (!rfi::inside(c, body) && body->TailLength > c->Size) return rfi::fail(wa, rrcE_NO_STORAGE, 0);
  ClusterRecord *r = nullptr;
  bool copied = false;
  ReturnCode rc = own_record(wa, h, record, flags, &r, &copied);
  if (rc != 0) return rc;
  CacheQMgrHeader *o = nullptr;
  if (rfi::inside(c, body)) {
    o = rfi::object(body);
  } else {
    void *area = nullptr;
    // Rounded up to whole words: a tail of 10 becomes 12. The copy below takes only the 10 given
    // bytes, and the clearing leaves the rest zero.
    const uint32_t tail = (body->TailLength + 3) & ~3u;
    rc = rfi::alloc_area(wa, h, sizeof(CacheQMgrHeader) + sizeof(rfxCLUSTER_Q_MGR) + tail, &area);
    if (rc != 0) {
      if (copied) (void)rfi::free_area(wa, h, r);
      return rc;
    }
    o = static_cast<CacheQMgrHeader *>(area);
    std::memset(o, 0, sizeof *o + sizeof(rfxCLUSTER_Q_MGR) + tail);
    rfxCLUSTER_Q_MGR *b = rfi::body(o);
    std::memcpy(b, body, sizeof *b + body->TailLength);
    b->Wdr.ClusterRecOffset = 0;
    b->Wdr.ChannelDefOffset = offsetof(rfxCLUSTER_Q_MGR, ChannelDef);
    std::memcpy(b->ChannelDef + 192, b->ChannelDef + 1024, 20);
    if (!restoring(c)) b->State = (flags & rfxADD_DELETED) != 0 ? rfxSTATE_DELETED : rfxSTATE_LIVE;
    if ((flags & rfxADD_RESTORED) != 0) o->Flags |= 0x1;
    if ((flags & rfxADD_IDENTITY) != 0) std::memcpy(o->Identity, h->Identity, sizeof o->Identity);
    uint32_t *idHead = bucket(c, rfxTABLE_QMGR_ID, b->Wdr.QMgrIdentifier, 12);
    CacheQMgrHeader *previous = nullptr;
    // Not the same as having a previous version: the identifier may be known through another
    // channel, and then the queues' Owner links are already set.
    bool identifierKnown = false;
    for (auto *x = follow<QMgrId>(c, *idHead); x != nullptr; x = follow<QMgrId>(c, x->NextIdentifier)) {
      const int cmp = std::memcmp(rfi::body(x)->Wdr.QMgrIdentifier, b->Wdr.QMgrIdentifier, 48);
      if (cmp > 0) break;
      if (cmp == 0) identifierKnown = true;
      if (cmp == 0 && rfi::same_clqmgr(rfi::body(x), b)) previous = x;
    }
    // Only a live version hands on its flags, identity, channel state and records. One in another
    // state still fixes the new object's place in the chain and is marked Changed below, but
    // Previous stays 0.
    if (previous != nullptr && load(rfi::body(previous)->State) == rfxSTATE_LIVE) {
      rfxCLUSTER_Q_MGR *p = rfi::body(previous);
      o->Flags = previous->Flags;
      std::memcpy(o->Identity, previous->Identity, sizeof o->Identity);
      o->Previous = offset_of(c, previous);
      // Channel state and sequence belong to the channel, which a new version of its queue manager
      // does not restart, so they are carried over.
      b->Wdr.ChannelState = p->Wdr.ChannelState;
      b->ChlSeq = load(p->ChlSeq);
      b->Wdr.ClusterRecOffset = rfi::relative(&b->Wdr, first(&p->Wdr));
      if (restoring(c)) set_records(&b->Wdr, rfxSTATE_REMOVED);
    }
    // Goes behind its previous version or at the end of the identifier's run, so the first object
    // of the run, which the Owner links point at, stays first.
    insert<QMgrId>(c, idHead, o, previous, false);
    // With no place given, the object goes behind equal keys. A version with the same name or
    // channel therefore follows its predecessor here too, as the replacement in query_clqmgr
    // expects.
    insert<QMgrName>(c, bucket(c, rfxTABLE_QMGR_NAME, b->Wdr.QMgrName, 12), o, nullptr, false);
    insert<QMgrChannel>(c, bucket(c, rfxTABLE_CHANNEL, b->ChannelDef, 5), o, nullptr, false);
    insert<QMgrOrder>(c, &c->QMgrOrder, o, nullptr, true);
    // Only the first object of an identifier needs this: queues that arrived earlier have no owner
    // yet and are now pointed at it.
    if (!identifierKnown) SetQueues(c, b->Wdr.QMgrIdentifier, o);
    if (previous != nullptr) store(rfi::body(previous)->State, rfxSTATE_CHANGED);
  }
  rfxCLUSTER_Q_MGR *b = rfi::body(o);
  if (r != nullptr) add_record(&b->Wdr, &b->Sequence, &b->State, r);
  const bool local = (b->Wdr.QMgrFlags & rfxQMF_LOCAL) != 0;
  raise_sequence(c, local, b->Sequence, r != nullptr ? r->Sequence : 0);
  if (restoring(c)) {
    if (local) {
      b->Wdr.QMgrFlags |= rfxNOT_RECONCILED;
      if (r != nullptr) r->Flags |= rfxNOT_RECONCILED;
    }
    ++h->QMgrsAdded;
  } else {
    rc = rfi::harden_object(wa, h, b, 'A');
    if (rc == 0) ++h->QMgrsAdded;
  }
  if (cached != nullptr) *cached = b;
  return rc;
}

// The command that tells the cluster-sender agent of a shared channel to delete it.
void put_delete_channel(ChannelWorkArea *wa, const uint8_t *channelName) {
  // Nine four-byte numbers and no parameters, 36 bytes in all, which is also the StrucLength value
  // set here; the assertion keeps the two together.
  struct CommandHeader {
    int32_t Type, StrucLength, Version, Command, MsgSeqNumber, Control, CompCode, Reason, ParameterCount;
  } command = {1, 36, 1, 24, 1, 1, 0, 0, 0};
  static_assert(sizeof(CommandHeader) == 36, "a bare structured-command header");
  KJOD od = KJOD_DEFAULT;
  std::strncpy(od.ObjectName, kClusterTransmitQueue, sizeof od.ObjectName);
  KJMD md = KJMD_DEFAULT;
  md.MsgType = KJMT_DATAGRAM;
  std::memcpy(md.Format, "KJADMIN ", 8);
  md.Priority = 1;
  md.Persistence = KJPER_NOT_PERSISTENT;
  // The channel name fills the first 20 bytes and blanks the rest, so the message can be picked
  // out by channel.
  std::memset(md.CorrelId, ' ', sizeof md.CorrelId);
  std::memcpy(md.CorrelId, channelName, 20);
  std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
  KJPMO pmo = KJPMO_DEFAULT;
  // Put outside any unit of work, so the command does not wait for a commit by the caller.
  pmo.Options = KJPMO_NO_SYNCPOINT | KJPMO_SET_IDENTITY_CONTEXT;
  int32_t cc = 0, reason = 0;
  // Not checked: the channel is cleaned up again when its last user goes.
  KJPUT1(wa->Hconn, &od, &md, &pmo, sizeof command, &command, &cc, &reason);
}

// The channel's definition goes as an operator's delete takes it: read first (the file deletes
// only the definition it read last), and refused while the channel runs. An automatically defined
// cluster sender has no definition in the file: only its status and records go, which makes it as
// deleted as one from the file.
ReturnCode delete_channel(ChannelWorkArea *wa, const uint8_t *channelDef) {
  // Exactly 20 bytes with no terminator, so it must not be handled as a C string.
  char name[20];
  std::memcpy(name, channelDef, 20);
  const ReturnCode rc = rrxDeleteChannel(nullptr, name, nullptr, wa);
  if (rc != rrcE_CHANNEL_NOT_FOUND) return rc;
  // Clears what the failed first attempt left in the error record; otherwise delete_clqmgr, which
  // reports wa->Error when its code is set, could report the missing definition.
  rrxInitErrorRecord(&wa->Error);
  return rrxDeleteChannel(nullptr, name, reinterpret_cast<const ChannelDefinitionRecord *>(channelDef), wa);
}

// Follows delete_clq, but first sees to the channel the object stands for. The object's own state
// is stored only after that, because a channel that cannot be deleted yet leaves the object as it
// was.
ReturnCode delete_clqmgr(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q_MGR *body,
                         ClusterRecord *record, rfxCLUSTER_Q_MGR **cached) {
  ClusterCacheHeader *c = h->Header;
  if (cached != nullptr) *cached = nullptr;
  if (body != nullptr && rfi::debug(c)) std::printf("Deleting CLQMGR %.48s\n", body->Wdr.QMgrName);
  if (body == nullptr || (rfi::inside(c, body) && record == nullptr) ||
      (!rfi::inside(c, body) && record != nullptr && (flags & rfxDEL_ADD_UNKNOWN) == 0))
    return rfi::fail(wa, rrcE_REPOSITORY_ERROR);
  CacheQMgrHeader *o = find_qmgr(c, body, (flags & rfxDEL_BY_CONTENT) != 0);
  ReturnCode rc = 0;
  rfxCLUSTER_Q_MGR *b = o != nullptr ? rfi::body(o) : nullptr;
  ClusterRecord *found = nullptr;
  uint32_t earlier = 0, state = 0;
  bool stillLive = false;
  if (b != nullptr) state = delete_state(&b->Wdr, record, flags, &found, &earlier, &stillLive, &rc);
  if (b == nullptr || rc == rrcE_NOT_FOUND) {
    if ((flags & rfxDEL_ADD_UNKNOWN) != 0)
      return add_clqmgr(wa, h, rfxADD_DELETED | (flags & ~0x7), body, record, cached);
    return rrcE_NOT_FOUND;
  }
  if (stillLive) {
    rc = rfi::harden_object(wa, h, b, 'A');
    if (cached != nullptr) *cached = b;
    return rc;
  }
  // Counts the live objects with the same channel name, normally including this one, so 1 means
  // that nobody else uses the channel. No array is passed: only the total is wanted. It stays 0
  // when the caller asks to leave the channel alone.
  int32_t users = 0;
  if ((flags & rfxDEL_NO_CHANNEL) == 0) {
    (void)rfi::query_clqmgr(wa, h, rfxSTATE_LIVE, 0, 3, reinterpret_cast<const char *>(b->ChannelDef), &users,
                            nullptr, (flags & rfxDEL_IN_QUERY) != 0 ? rfxQO_IN_QUERY : 0, nullptr);
    const uint32_t f = b->Wdr.QMgrFlags;
    // Only the last user's channel is deleted, and only when it was defined automatically and has
    // no explicit definition.
    if (users <= 1 && load(b->State) == rfxSTATE_LIVE && (f & rfxQMF_CLUSSDR_AUTO) != 0 &&
        (f & rfxQMF_CLUSSDR_DEF) == 0) {
      rc = delete_channel(wa, b->ChannelDef);
      if (rc != 0) {
        // The channel is deleted later: the object stays as it was, marked to be cleaned up.
        b->Wdr.QMgrFlags |= rfxQMF_TBD;
        if (wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, 0);
        // Takes back what delete_state did to the record, so a later delete finds it current
        // again.
        if (found != nullptr) store(found->State, earlier);
        rc = rfi::harden_object(wa, h, b, 'A');
        if (cached != nullptr) *cached = b;
        return rc;
      }
    }
  }
  store(b->State, state);
  // Others still use the channel, so it is not deleted here; a command is put for it instead.
  if (users > 1 && (flags & rfxDEL_NO_CHANNEL) == 0) put_delete_channel(wa, b->ChannelDef);
  if (record == nullptr) set_records(&b->Wdr, state);
  if (!restoring(c)) {
    if (state == rfxSTATE_REMOVED) {
      std::memset(o->Identity, 0, sizeof o->Identity);
      rc = rfi::harden_object(wa, h, b, 'B');
    } else {
      rc = rfi::harden_object(wa, h, b, 'A');
    }
  }
  raise_sequence(c, (b->Wdr.QMgrFlags & rfxQMF_LOCAL) != 0, b->Sequence, 0);
  ++h->QMgrsDeleted;
  if (cached != nullptr) *cached = b;
  return rc;
}

// ---- subscriptions ----

ReturnCode add_clsub(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, CLSUB *body, CLSUB **cached) {
  // Subscriptions have no record chain and no Previous link; a new version only takes its place
  // behind the old one and inherits its Flags and Identity.
  ClusterCacheHeader *c = h->Header;
  if (cached != nullptr) *cached = nullptr;
  if (body == nullptr) return rfi::fail(wa, rrcE_REPOSITORY_ERROR);
  if (rfi::debug(c)) std::printf("Adding CLSUB %.48s\n", body->SubName);
  // A cached subscription is not copied or linked again; the call only hardens it as it now
  // stands.
  if (rfi::inside(c, body)) {
    if (cached != nullptr) *cached = body;
    return rfi::harden_object(wa, h, body, 'E');
  }
  // Length covers the structure and what follows it, so it must reach at least the structure's
  // size. The upper bound keeps the rounding and the allocation size below from wrapping.
  if (body->Length < sizeof(CLSUB) || body->Length > c->Size)
    return wrong_length(wa, KJFN_rfxAddCLSUB, "CLSUB", body, sizeof *body);
  void *area = nullptr;
  const uint32_t length = (body->Length + 3) & ~3u;
  ReturnCode rc = rfi::alloc_area(wa, h, sizeof(CacheSubHeader) + length, &area);
  if (rc != 0) return rc;
  auto *o = static_cast<CacheSubHeader *>(area);
  std::memset(o, 0, sizeof *o + length);
  CLSUB *b = rfi::body(o);
  std::memcpy(b, body, body->Length);
  if (!restoring(c)) b->State = (flags & rfxADD_DELETED) != 0 ? rfxSTATE_DELETED : rfxSTATE_LIVE;
  if ((flags & rfxADD_RESTORED) != 0) o->Flags |= 0x1;
  if ((flags & rfxADD_IDENTITY) != 0) std::memcpy(o->Identity, h->Identity, sizeof o->Identity);
  uint32_t *head = bucket(c, rfxTABLE_SUBSCRIPTION, b->SubName, 12);
  CacheSubHeader *previous = nullptr;
  for (auto *x = follow<SubName>(c, *head); x != nullptr; x = follow<SubName>(c, x->NextHash)) {
    const int cmp = std::memcmp(rfi::body(x)->SubName, b->SubName, 48);
    if (cmp > 0) break;
    // Keeps the last match, the newest version, so the new one lands behind all earlier ones.
    if (cmp == 0 && rfi::same_clsub(rfi::body(x), b)) previous = x;
  }
  if (previous != nullptr) {
    o->Flags = previous->Flags;
    std::memcpy(o->Identity, previous->Identity, sizeof o->Identity);
  }
  insert<SubName>(c, head, o, previous, false);
  raise_sequence(c, (b->SubFlags & rfxSF_LOCAL) != 0, b->Sequence, 0);
  insert<SubOrder>(c, &c->SubscriptionOrder, o, nullptr, true);
  if (previous != nullptr) store(rfi::body(previous)->State, rfxSTATE_CHANGED);
  // In a restore rc is still 0 from the allocation, so the subscription is counted without being
  // hardened.
  if (!restoring(c)) rc = rfi::harden_object(wa, h, b, 'E');
  if (rc == 0) ++h->SubsAdded;
  if (cached != nullptr) *cached = b;
  return rc;
}

// There are no records to weigh, so the delete flags alone decide the new state. The object stays
// linked until collect_subs frees it.
ReturnCode delete_clsub(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, CLSUB *body) {
  ClusterCacheHeader *c = h->Header;
  if (body == nullptr) return rfi::fail(wa, rrcE_REPOSITORY_ERROR);
  if (rfi::debug(c)) std::printf("Deleting CLSUB %.48s\n", body->SubName);
  CacheSubHeader *o = nullptr;
  for (auto *x = follow<SubName>(c, *bucket(c, rfxTABLE_SUBSCRIPTION, body->SubName, 12)); x != nullptr;
       x = follow<SubName>(c, x->NextHash)) {
    const int cmp = std::memcmp(rfi::body(x)->SubName, body->SubName, 48);
    if (cmp > 0) break;
    if (cmp < 0 || gone(load(rfi::body(x)->State))) continue;
    if ((flags & rfxDEL_BY_CONTENT) != 0 ? rfi::same_clsub(rfi::body(x), body) : rfi::body(x) == body) {
      o = x;
      break;
    }
  }
  if (o == nullptr) {
    // Keeps an unknown subscription's deletion in the cache by adding it as Deleted; no cached
    // address is passed back, as this delete has no parameter for one.
    if ((flags & rfxDEL_ADD_UNKNOWN) != 0) return add_clsub(wa, h, rfxADD_DELETED | (flags & ~0x7), body, nullptr);
    return rrcE_NOT_FOUND;
  }
  CLSUB *b = rfi::body(o);
  const uint32_t state = (flags & rfxDEL_REMOVE) != 0 ? rfxSTATE_REMOVED : rfxSTATE_DELETED;
  store(b->State, state);
  ReturnCode rc = 0;
  if (!restoring(c)) {
    if (state == rfxSTATE_REMOVED) {
      std::memset(o->Identity, 0, sizeof o->Identity);
      rc = rfi::harden_object(wa, h, b, 'F');
    } else {
      rc = rfi::harden_object(wa, h, b, 'E');
    }
  }
  raise_sequence(c, (b->SubFlags & rfxSF_LOCAL) != 0, b->Sequence, 0);
  ++h->SubsDeleted;
  return rc;
}

// ---- queries ----

// Registers what was stored, unless the owner asks (it collects, so it needs none).
ReturnCode register_found(ChannelWorkArea *wa, CacheHandle *h, int32_t stored, void **array, int32_t *set) {
  // A caller that passes no set gets no registration, and its pointers are then not held against
  // the collection.
  if (set == nullptr) return 0;
  *set = 0;
  // The set stays 0 when nothing was stored or the handle is the owner's.
  if (array == nullptr || stored == 0 || rfi::owner(h)) return 0;
  return rfi::register_set(wa, h, stored, array, set);
}

// When the walk reaches a newer version whose predecessor is already in the answer, the slot is
// overwritten and the caller does not count it again. Only the stored slots are searched, so a
// query without an array gets false.
template <typename B>
bool replace_previous(B **array, int32_t stored, B *previous, B *newer) {
  for (int32_t i = 0; i < stored; ++i)
    if (array[i] == previous) {
      array[i] = newer;
      return true;
    }
  return false;
}

ReturnCode query_subs(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask, const char *name,
                      int32_t *count, CLSUB **array, int32_t *set) {
  ClusterCacheHeader *c = h->Header;
  // The caller's count is the array's size on entry and the number of matches on return; without
  // an array it is not read.
  const int32_t capacity = array != nullptr ? *count : 0;
  stateMask = state_of(stateMask);
  (void)rfi::wait_collection(wa, h);
  int32_t total = 0;
  for (auto *o = follow<SubName>(c, *bucket(c, rfxTABLE_SUBSCRIPTION, name, 12)); o != nullptr;
       o = follow<SubName>(c, o->NextHash)) {
    CLSUB *b = rfi::body(o);
    const int cmp = std::memcmp(b->SubName, name, 48);
    if (cmp > 0) break;
    // All bits of flagsMask must be set here, unlike query_clq and query_clqmgr, where one of them
    // is enough.
    if (cmp < 0 || (load(b->State) & stateMask) == 0 || (b->SubFlags & flagsMask) != flagsMask) continue;
    if (total < capacity) array[total] = b;
    // Counted even when the array is full, so a caller can see that it was too small: size 100 and
    // 130 matches store 100 and answer 130.
    ++total;
  }
  const int32_t stored = total < capacity ? total : capacity;
  // Must come before end_query: until then the open query keeps the found objects in place, and
  // afterwards the registration does.
  const ReturnCode rc = register_found(wa, h, stored, reinterpret_cast<void **>(array), set);
  rfi::end_query(h);
  *count = total;
  return rc;
}

// The three kinds keep their flags in different fields; this lets enum_objects apply one mask to
// them all.
uint32_t kind_flags(int kind, void *body) {
  if (kind == kQueues) return static_cast<rfxCLUSTER_Q *>(body)->Wqr.QFlags;
  if (kind == kQMgrs) return static_cast<rfxCLUSTER_Q_MGR *>(body)->Wdr.QMgrFlags;
  return static_cast<CLSUB *>(body)->SubFlags;
}

// The first object of a kind's name-order chain and the next one, as bodies with their states.
struct Walk {
  // Positions are offsets from the cache header, with 0 as the end. c and kind must not change
  // during a walk, because an offset alone does not say which kind it belongs to.
  ClusterCacheHeader *c;
  int kind;
  uint32_t first() {
    return load(kind == kQueues ? c->QueueOrder : kind == kQMgrs ? c->QMgrOrder : c->SubscriptionOrder);
  }
  // Must not be given 0: at() turns that into nullptr, which is followed here without a test.
  uint32_t next(uint32_t o) {
    if (kind == kQueues) return load(at<CacheQueueHeader>(c, o)->NextOrder);
    if (kind == kQMgrs) return load(at<CacheQMgrHeader>(c, o)->NextOrder);
    return load(at<CacheSubHeader>(c, o)->NextOrder);
  }
  void *body(uint32_t o) {
    if (kind == kQueues) return rfi::body(at<CacheQueueHeader>(c, o));
    if (kind == kQMgrs) return rfi::body(at<CacheQMgrHeader>(c, o));
    return rfi::body(at<CacheSubHeader>(c, o));
  }
  uint32_t state(uint32_t o) {
    if (kind == kQueues) return load(rfi::body(at<CacheQueueHeader>(c, o))->State);
    if (kind == kQMgrs) return load(rfi::body(at<CacheQMgrHeader>(c, o))->State);
    return load(rfi::body(at<CacheSubHeader>(c, o))->State);
  }
};

// ---- collection ----

template <typename K, typename W>
void free_gone_records(ChannelWorkArea *wa, CacheHandle *h, W *wr, const char *print) {
  // link is the word that leads to the current record and from the address its distance counts
  // from; the two always move together.
  uint32_t *link = &wr->ClusterRecOffset;
  void *from = wr;
  while (load(*link) != 0) {
    auto *r = reinterpret_cast<ClusterRecord *>(static_cast<uint8_t *>(from) + static_cast<int32_t>(load(*link)));
    if (gone(load(r->State))) {
      if (rfi::debug(h->Header)) std::printf("%s", print);
      ClusterRecord *after = rfi::next_record(r);
      // The distance is measured from the holder of the link, so it is computed anew and not
      // copied from the freed record. link and from stay put, so the next round looks at the
      // record that moved up.
      store(*link, rfi::relative(from, after));
      (void)rfi::free_area(wa, h, r);
    } else {
      link = &r->Next;
      from = r;
    }
  }
}

// Works group by group. A group's records are freed only when none of its versions is registered,
// since they share them; its gone versions are then unlinked from both chains and freed one by
// one.
void collect_queues(ChannelWorkArea *wa, CacheHandle *h) {
  ClusterCacheHeader *c = h->Header;
  uint32_t *b = rfi::buckets(c) + c->FirstBucket[rfxTABLE_QUEUE];
  for (uint32_t i = 0; i < c->BucketCount[rfxTABLE_QUEUE]; ++i) {
    CacheQueueHeader *o = follow<QueueName>(c, b[i]);
    while (o != nullptr) {
      // One group: the versions of one queue, consecutive in the chain.
      CacheQueueHeader *groupEnd = o;
      bool registered = false;
      for (CacheQueueHeader *x = o; x != nullptr && rfi::same_clq(rfi::body(x), rfi::body(o));
           x = follow<QueueName>(c, x->NextHash)) {
        groupEnd = x;
        // CheckFree answers 0 for a body that is still registered, so one registered version marks
        // the whole group.
        if (CheckFree(c, offset_of(c, rfi::body(x))) == 0) registered = true;
      }
      // The last version's chain runs on into the records taken over from the earlier ones, so
      // starting there reaches them all.
      if (!registered) free_gone_records<QueueName>(wa, h, &rfi::body(groupEnd)->Wqr, "Free CLQ Cluster Storage\n");
      CacheQueueHeader *after = follow<QueueName>(c, groupEnd->NextHash);
      for (CacheQueueHeader *x = o; x != after;) {
        // Read before x may be freed. after is taken before any version goes for the same reason,
        // and since it belongs to the next group it stays valid as the end of this loop.
        CacheQueueHeader *next = follow<QueueName>(c, x->NextHash);
        // The last version holds the records the earlier ones lack; it goes only with its whole group.
        if (gone(load(rfi::body(x)->State)) && !(registered && x == groupEnd) &&
            CheckFree(c, offset_of(c, rfi::body(x))) != 0) {
          const bool print = rfi::debug(c);
          // Off both chains before the area is freed, so no new walk can reach freed storage.
          unlink<QueueName>(c, &b[i], x);
          if (print) std::printf("Free CLQ Chain\n");
          unlink<QueueOrder>(c, &c->QueueOrder, x);
          if (print) std::printf("Free CLQ Ascii chain\n");
          (void)rfi::free_area(wa, h, x);
          if (print) std::printf("Free CLQ Storage chain\n");
        }
        x = next;
      }
      o = after;
    }
  }
}

// As for queues, grouped by identifier and channel, with four chains to leave. When the first
// object of an identifier goes, the queues that name it as Owner are pointed at the next one.
void collect_qmgrs(ChannelWorkArea *wa, CacheHandle *h) {
  ClusterCacheHeader *c = h->Header;
  uint32_t *b = rfi::buckets(c) + c->FirstBucket[rfxTABLE_QMGR_ID];
  for (uint32_t i = 0; i < c->BucketCount[rfxTABLE_QMGR_ID]; ++i) {
    CacheQMgrHeader *o = follow<QMgrId>(c, b[i]);
    while (o != nullptr) {
      CacheQMgrHeader *groupEnd = o;
      bool registered = false;
      for (CacheQMgrHeader *x = o; x != nullptr && rfi::same_clqmgr(rfi::body(x), rfi::body(o));
           x = follow<QMgrId>(c, x->NextIdentifier)) {
        groupEnd = x;
        if (CheckFree(c, offset_of(c, rfi::body(x))) == 0) registered = true;
      }
      if (!registered)
        free_gone_records<QMgrId>(wa, h, &rfi::body(groupEnd)->Wdr, "Free CLQMGR Cluster Storage chain\n");
      CacheQMgrHeader *after = follow<QMgrId>(c, groupEnd->NextIdentifier);
      for (CacheQMgrHeader *x = o; x != after;) {
        CacheQMgrHeader *next = follow<QMgrId>(c, x->NextIdentifier);
        rfxCLUSTER_Q_MGR *xb = rfi::body(x);
        if (gone(load(xb->State)) && !(registered && x == groupEnd) && CheckFree(c, offset_of(c, xb)) != 0) {
          const bool print = rfi::debug(c);
          char identifier[48];
          std::memcpy(identifier, xb->Wdr.QMgrIdentifier, 48);
          // Whether it leads its identifier's run, which the queues' owner links point at.
          uint32_t *idHead = &b[i];
          // Looked up before the unlink, because afterwards x can no longer be found in the chain.
          CacheQMgrHeader *lead = nullptr;
          for (auto *y = follow<QMgrId>(c, *idHead); y != nullptr; y = follow<QMgrId>(c, y->NextIdentifier))
            if (std::memcmp(rfi::body(y)->Wdr.QMgrIdentifier, identifier, 48) == 0) {
              lead = y;
              break;
            }
          unlink<QMgrId>(c, idHead, x);
          if (print) std::printf("Free CLQMGR UUID Chain\n");
          unlink<QMgrOrder>(c, &c->QMgrOrder, x);
          if (print) std::printf("Free CLQMGR Ascii Chain\n");
          unlink<QMgrName>(c, bucket(c, rfxTABLE_QMGR_NAME, xb->Wdr.QMgrName, 12), x);
          if (print) std::printf("Free CLQMGR QMgr Chain\n");
          unlink<QMgrChannel>(c, bucket(c, rfxTABLE_CHANNEL, xb->ChannelDef, 5), x);
          if (print) std::printf("Free CLQMGR Channel Chain\n");
          if (lead == x) {
            // unlink leaves x's own link alone, so its successor can still be read. That one takes
            // over only if it has the same identifier; otherwise the queues are left without an
            // owner.
            CacheQMgrHeader *kept = follow<QMgrId>(c, x->NextIdentifier);
            if (kept != nullptr && std::memcmp(rfi::body(kept)->Wdr.QMgrIdentifier, identifier, 48) != 0)
              kept = nullptr;
            // Done before x is freed, so no queue keeps an Owner link to a freed area.
            SetQueues(c, identifier, kept);
          }
          (void)rfi::free_area(wa, h, x);
          if (print) std::printf("Free CLQMGR Storage\n");
        }
        x = next;
      }
      o = after;
    }
  }
}

// Each version stands alone, with no shared records, so there is no grouping: what is gone and not
// registered is freed at once.
void collect_subs(ChannelWorkArea *wa, CacheHandle *h) {
  ClusterCacheHeader *c = h->Header;
  uint32_t *b = rfi::buckets(c) + c->FirstBucket[rfxTABLE_SUBSCRIPTION];
  for (uint32_t i = 0; i < c->BucketCount[rfxTABLE_SUBSCRIPTION]; ++i) {
    for (CacheSubHeader *x = follow<SubName>(c, b[i]); x != nullptr;) {
      CacheSubHeader *next = follow<SubName>(c, x->NextHash);
      if (gone(load(rfi::body(x)->State)) && CheckFree(c, offset_of(c, rfi::body(x))) != 0) {
        unlink<SubName>(c, &b[i], x);
        unlink<SubOrder>(c, &c->SubscriptionOrder, x);
        if (rfi::debug(c)) std::printf("Free CLSUB Ascii chain\n");
        (void)rfi::free_area(wa, h, x);
      }
      x = next;
    }
  }
}

}  // namespace

namespace rfi {

// The same queue name on two queue managers is two queues. State and records play no part, so
// versions of one queue are equal.
bool same_clq(const rfxCLUSTER_Q *a, const rfxCLUSTER_Q *b) {
  return std::memcmp(a->Wqr.QName, b->Wqr.QName, 48) == 0 &&
         std::memcmp(a->Wqr.QMgrIdentifier, b->Wqr.QMgrIdentifier, 48) == 0;
}
// A queue manager with two channels has two objects that are not versions of each other, though
// they share an identifier.
bool same_clqmgr(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) {
  return std::memcmp(a->Wdr.QMgrIdentifier, b->Wdr.QMgrIdentifier, 48) == 0 &&
         std::memcmp(a->ChannelDef, b->ChannelDef, 20) == 0;
}
// Subscriptions to one name can differ in cluster, queue manager or the rfxSF_SAMENESS flags and
// are then separate objects in the same chain.
bool same_clsub(const CLSUB *a, const CLSUB *b) {
  return std::memcmp(a->SubName, b->SubName, 48) == 0 &&
         (a->SubFlags & rfxSF_SAMENESS) == (b->SubFlags & rfxSF_SAMENESS) &&
         std::memcmp(a->QMgrIdentifier, b->QMgrIdentifier, 48) == 0 &&
         std::memcmp(a->ClusterName, b->ClusterName, 48) == 0;
}

// Frees only objects whose state is gone and whose bodies nobody has registered; what is skipped
// stays linked and is looked at again the next time.
void collect_objects(ChannelWorkArea *wa, CacheHandle *h) {
  collect_queues(wa, h);
  collect_qmgrs(wa, h);
  collect_subs(wa, h);
}

// Walks one bucket between wait_collection and end_query and stores bodies in the cache, not
// copies. The caller reads them in place and holds them through the registered set.
ReturnCode query_clq(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask, const char *name,
                     const char *identifier, int32_t *count, rfxCLUSTER_Q **array, int32_t *set) {
  ClusterCacheHeader *c = h->Header;
  const int32_t capacity = array != nullptr ? *count : 0;
  stateMask = state_of(stateMask);
  (void)wait_collection(wa, h);
  int32_t total = 0, stored = 0;
  for (auto *o = follow<QueueName>(c, *bucket(c, rfxTABLE_QUEUE, name, 12)); o != nullptr;
       o = follow<QueueName>(c, o->NextHash)) {
    rfxCLUSTER_Q *b = body(o);
    const int cmp = std::memcmp(b->Wqr.QName, name, 48);
    if (cmp > 0) break;
    if (cmp < 0 || (load(b->State) & stateMask) == 0) continue;
    // One common bit is enough, and a mask of 0 lets each queue through.
    if (flagsMask != 0 && (b->Wqr.QFlags & flagsMask) == 0) continue;
    if (identifier != nullptr && std::memcmp(b->Wqr.QMgrIdentifier, identifier, 48) != 0) continue;
    // A bucket chain has the older version first, so it may already be in the answer; the newer
    // one takes its slot and the total stays the same.
    if (o->Previous != 0 && replace_previous(array, stored, body(at<CacheQueueHeader>(c, o->Previous)), b)) continue;
    if (stored < capacity) array[stored++] = b;
    ++total;
  }
  const ReturnCode rc = register_found(wa, h, stored, reinterpret_cast<void **>(array), set);
  end_query(h);
  *count = total;
  return rc;
}

ReturnCode query_clqmgr(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask, int32_t keyType,
                        const char *key, int32_t *count, rfxCLUSTER_Q_MGR **array, int32_t options, int32_t *set) {
  ClusterCacheHeader *c = h->Header;
  const int32_t capacity = array != nullptr ? *count : 0;
  if (set != nullptr) *set = 0;
  stateMask = state_of(stateMask);
  // With rfxQO_IN_QUERY the caller has a query open already, so this one neither begins nor ends
  // one; ending it here would leave the caller's walk unprotected.
  const bool ownQuery = (options & rfxQO_IN_QUERY) == 0;
  if (ownQuery) (void)wait_collection(wa, h);
  // Key type 2 is the identifier, 3 the channel name, and any other value the queue manager name.
  // The channel key is 20 bytes, or 5 hash words; the others are 48 bytes, or 12.
  const int table = keyType == 2 ? rfxTABLE_QMGR_ID : keyType == 3 ? rfxTABLE_CHANNEL : rfxTABLE_QMGR_NAME;
  const uint32_t length = keyType == 3 ? 20 : 48;
  int32_t total = 0, stored = 0;
  bool unusable = false;
  uint32_t link = load(*bucket(c, table, key, length / 4));
  while (link != 0) {
    auto *o = at<CacheQMgrHeader>(c, link);
    rfxCLUSTER_Q_MGR *b = body(o);
    // Read before the filters below, whose continue would otherwise leave the walk on the same
    // object.
    link = load(table == rfxTABLE_QMGR_ID ? o->NextIdentifier : table == rfxTABLE_CHANNEL ? o->NextChannel : o->NextName);
    const char *field = table == rfxTABLE_QMGR_ID ? b->Wdr.QMgrIdentifier
                        : table == rfxTABLE_CHANNEL ? reinterpret_cast<const char *>(b->ChannelDef)
                                                    : b->Wdr.QMgrName;
    const int cmp = std::memcmp(field, key, length);
    if (cmp > 0) break;
    if (cmp < 0 || (load(b->State) & stateMask) == 0) continue;
    const uint32_t f = b->Wdr.QMgrFlags;
    // Only noted here, before the other filters: the object can still be returned. The note
    // matters only when the total ends up 0.
    if ((f & rfxQMF_INUSE) == 0) unusable = true;
    if (flagsMask != 0 && (f & flagsMask) == 0) continue;
    if ((options & rfxQO_NO_LOCAL) != 0 && (f & rfxQMF_LOCAL) != 0) continue;
    if ((options & rfxQO_TBD) == 0 && (f & rfxQMF_TBD) != 0) continue;
    if (o->Previous != 0 && replace_previous(array, stored, body(at<CacheQMgrHeader>(c, o->Previous)), b)) continue;
    if (stored < capacity) array[stored++] = b;
    ++total;
  }
  ReturnCode rc = register_found(wa, h, stored, reinterpret_cast<void **>(array), set);
  if (ownQuery) end_query(h);
  *count = total;
  // Lets a caller that asks for it tell "known but not in use" from "not known at all", which
  // otherwise both answer 0 matches.
  if (rc == 0 && total == 0 && unusable && (options & rfxQO_UNUSABLE) != 0) rc = rfxRC_NO_USABLE_DESTINATION;
  return rc;
}

// Calls back for one object at a time with no query open, so the callback may take its time or
// call the cache itself. The object is held by a registration meanwhile, and a new query is opened
// before the walk goes on.
ReturnCode enum_objects(ChannelWorkArea *wa, CacheHandle *h, int kind, uint32_t flagsMask, rfxEnumCallback callback,
                        void *userData, int32_t options) {
  Walk w{h->Header, kind};
  // With rfxEO_NO_QUERY the walk opens and closes no queries of its own.
  const bool queries = (options & rfxEO_NO_QUERY) == 0;
  if (queries) (void)wait_collection(wa, h);
  ReturnCode rc = 0;
  uint32_t o = w.first();
  while (o != 0) {
    // Skipped inside the query that is already open, so it needs no registration.
    if (gone(w.state(o))) {
      o = w.next(o);
      continue;
    }
    void *b = w.body(o);
    int32_t set = 0;
    // The owner's handle registers nothing, and its set stays 0.
    if (!owner(h)) (void)register_set(wa, h, 1, &b, &set);
    if (queries) end_query(h);
    int32_t stop = 0;
    // All bits of flagsMask must be set. An object that does not match still goes through the
    // whole cycle, with stop left at 0.
    if ((kind_flags(kind, b) & flagsMask) == flagsMask) stop = callback(wa, b, userData);
    // The next link is read inside the new query and before the release, so the object is never freed under it.
    if (stop == 0 && queries) (void)wait_collection(wa, h);
    // When the callback stops the walk no new query was opened, so the link is not read.
    const uint32_t next = stop == 0 ? w.next(o) : 0;
    (void)deregister_set(wa, h, -1, &set);
    // A callback ends the walk without an error by returning -1; any other non-zero value becomes
    // the result. The query was ended before the callback, so none is left open here.
    if (stop != 0) return stop == -1 ? 0 : stop;
    o = next;
  }
  // Ends the query opened at the start or after the last callback, in which the end of the chain
  // was found.
  if (queries) end_query(h);
  return rc;
}

}  // namespace rfi

// Like the other entry points below, it only traces entry and exit round the internal routine.
// Routines of the cache call the internal names and so do not pass through this trace.
extern "C" ReturnCode rfxAddCLQ(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q *body,
                                ClusterRecord *record, rfxCLUSTER_Q **cached) noexcept {
  xtrFNC_ENTRY(KJFN_rfxAddCLQ);
  const ReturnCode rc = add_clq(wa, h, flags, body, record, cached);
  xtrFNC_EXIT(KJFN_rfxAddCLQ, rc);
  return rc;
}

// Answers rrcE_NOT_FOUND when the queue, or its record for the given cluster, is not current and
// rfxDEL_ADD_UNKNOWN is not set.
extern "C" ReturnCode rfxDeleteCLQ(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q *body,
                                   ClusterRecord *record, rfxCLUSTER_Q **cached) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDeleteCLQ);
  const ReturnCode rc = delete_clq(wa, h, flags, body, record, cached);
  xtrFNC_EXIT(KJFN_rfxDeleteCLQ, rc);
  return rc;
}

// An identifier of nullptr returns the queue on each queue manager that has it; otherwise only
// that one's.
extern "C" ReturnCode rfxQueryCLQ(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask,
                                  const char name[48], const char *identifier, int32_t *count, rfxCLUSTER_Q **array,
                                  int32_t *set) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryCLQ);
  const ReturnCode rc = rfi::query_clq(wa, h, stateMask, flagsMask, name, identifier, count, array, set);
  xtrFNC_EXIT(KJFN_rfxQueryCLQ, rc);
  return rc;
}

// The body's TailLength bytes are read from directly behind the structure, so the caller's storage
// must hold both in one piece.
extern "C" ReturnCode rfxAddCLQMGR(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q_MGR *body,
                                   ClusterRecord *record, rfxCLUSTER_Q_MGR **cached) noexcept {
  xtrFNC_ENTRY(KJFN_rfxAddCLQMGR);
  const ReturnCode rc = add_clqmgr(wa, h, flags, body, record, cached);
  xtrFNC_EXIT(KJFN_rfxAddCLQMGR, rc);
  return rc;
}

// Can answer with the channel's failure hidden: when the channel cannot be deleted, the result is
// that of hardening the object marked rfxQMF_TBD.
extern "C" ReturnCode rfxDeleteCLQMGR(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q_MGR *body,
                                      ClusterRecord *record, rfxCLUSTER_Q_MGR **cached) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDeleteCLQMGR);
  const ReturnCode rc = delete_clqmgr(wa, h, flags, body, record, cached);
  xtrFNC_EXIT(KJFN_rfxDeleteCLQMGR, rc);
  return rc;
}

extern "C" ReturnCode rfxQueryCLQMGR(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask,
                                     int32_t keyType, const char *key, int32_t *count, rfxCLUSTER_Q_MGR **array,
                                     int32_t options, int32_t *set) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryCLQMGR);
  const ReturnCode rc = rfi::query_clqmgr(wa, h, stateMask, flagsMask, keyType, key, count, array, options, set);
  xtrFNC_EXIT(KJFN_rfxQueryCLQMGR, rc);
  return rc;
}

// Joins queues with queue managers: each matching queue is paired with the usable channels of its
// owner. A queue on a queue manager with two usable channels gives two entries, with the same
// queue in both slots.
ReturnCode rfi::query_qclqmgr(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, const char *name,
                              int32_t *count, rfxCLUSTER_Q_MGR **qmgrs, rfxCLUSTER_Q **queues, int32_t options,
                              int32_t *noRefresh, int32_t *qmgrSet, int32_t *queueSet) {
  ClusterCacheHeader *c = h->Header;
  const int32_t capacity = qmgrs != nullptr ? *count : 0;
  stateMask = state_of(stateMask);
  (void)rfi::wait_collection(wa, h);
  // Starts as 1 and drops to 0 as soon as one queue that passed the filters has rfxQF_REFRESH,
  // even if none of its queue managers is usable.
  if (noRefresh != nullptr) *noRefresh = 1;
  int32_t total = 0, stored = 0, unusable = 0;
  for (auto *o = follow<QueueName>(c, *bucket(c, rfxTABLE_QUEUE, name, 12)); o != nullptr;
       o = follow<QueueName>(c, o->NextHash)) {
    rfxCLUSTER_Q *q = rfi::body(o);
    const int cmp = std::memcmp(q->Wqr.QName, name, 48);
    if (cmp > 0) break;
    if (cmp < 0 || (load(q->State) & stateMask) == 0) continue;
    const bool alias = q->Wqr.QType == 4;
    if ((options & rfxQO_NO_LOCAL) != 0 && (q->Wqr.QFlags & rfxQF_LOCAL) != 0) continue;
    // Either aliases only or no aliases at all, never a mix.
    if (((options & rfxQO_ALIASES) != 0) != alias) continue;
    if ((q->Wqr.QFlags & rfxQF_REFRESH) != 0 && noRefresh != nullptr) *noRefresh = 0;
    // Starts at the first object of the owner's identifier and goes on until the identifier
    // changes. This needs the run to be consecutive and Owner to point at its first object; an
    // Owner of 0 gives no entries.
    for (auto *m = at<CacheQMgrHeader>(c, load(o->Owner)); m != nullptr; m = follow<QMgrId>(c, m->NextIdentifier)) {
      rfxCLUSTER_Q_MGR *d = rfi::body(m);
      if (std::memcmp(d->Wdr.QMgrIdentifier, q->Wqr.QMgrIdentifier, 48) != 0) break;
      const uint32_t f = d->Wdr.QMgrFlags;
      if ((load(d->State) & stateMask) == 0 || (alias && (f & rfxQMF_CLUSRCVR_DEF) != 0) ||
          ((options & rfxQO_TBD) == 0 && (f & rfxQMF_TBD) != 0))
        continue;
      // Counted apart, so an empty answer can be told as rfxRC_NO_USABLE_DESTINATION when the
      // caller asks for it.
      if ((f & rfxQMF_INUSE) == 0) {
        ++unusable;
        continue;
      }
      if (stored < capacity) {
        qmgrs[stored] = d;
        if (queues != nullptr) queues[stored] = q;
        ++stored;
      }
      ++total;
    }
  }
  // Two sets, one for each array, both registered while the query is still open; the queues are
  // registered only when the first set succeeded.
  ReturnCode rc = register_found(wa, h, stored, reinterpret_cast<void **>(qmgrs), qmgrSet);
  if (rc == 0 && queues != nullptr) rc = register_found(wa, h, stored, reinterpret_cast<void **>(queues), queueSet);
  rfi::end_query(h);
  *count = total;
  if (rc == 0 && total == 0 && unusable > 0 && (options & rfxQO_UNUSABLE) != 0) rc = rfxRC_NO_USABLE_DESTINATION;
  return rc;
}

extern "C" ReturnCode rfxQueryQCLQMGR(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, const char name[48],
                                      int32_t *count, rfxCLUSTER_Q_MGR **qmgrs, rfxCLUSTER_Q **queues,
                                      int32_t options, int32_t *noRefresh, int32_t *qmgrSet,
                                      int32_t *queueSet) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryQCLQMGR);
  const ReturnCode rc =
      rfi::query_qclqmgr(wa, h, stateMask, name, count, qmgrs, queues, options, noRefresh, qmgrSet, queueSet);
  xtrFNC_EXIT(KJFN_rfxQueryQCLQMGR, rc);
  return rc;
}

// The caller keeps its body: the cache works with a copy, and cached gives the address of that
// copy.
extern "C" ReturnCode rfxAddCLSUB(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, CLSUB *body,
                                  CLSUB **cached) noexcept {
  xtrFNC_ENTRY(KJFN_rfxAddCLSUB);
  const ReturnCode rc = add_clsub(wa, h, flags, body, cached);
  xtrFNC_EXIT(KJFN_rfxAddCLSUB, rc);
  return rc;
}

extern "C" ReturnCode rfxDeleteCLSUB(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, CLSUB *body) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDeleteCLSUB);
  const ReturnCode rc = delete_clsub(wa, h, flags, body);
  xtrFNC_EXIT(KJFN_rfxDeleteCLSUB, rc);
  return rc;
}

extern "C" ReturnCode rfxQueryCLSUB(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask,
                                    const char name[48], int32_t *count, CLSUB **array, int32_t *set) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryCLSUB);
  const ReturnCode rc = query_subs(wa, h, stateMask, flagsMask, name, count, array, set);
  xtrFNC_EXIT(KJFN_rfxQueryCLSUB, rc);
  return rc;
}

// Hands back an array of its own that fits all matches. On success the caller gets the storage
// even with a count of 0; on failure array stays nullptr and count 0.
extern "C" ReturnCode rfxMatchQuery(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask,
                                    const char name[48], int32_t *count, CLSUB ***array) noexcept {
  xtrFNC_ENTRY(KJFN_rfxMatchQuery);
  *array = nullptr;
  *count = 0;
  uint32_t capacity = kMatchFirst;
  ReturnCode rc = 0;
  for (;;) {
    CLSUB **found = nullptr;
    rc = xcsGetMemT(rfi::kComponent, xtrFID_INDEX(KJFN_rfxMatchQuery),
                    static_cast<uint32_t>(capacity * sizeof(CLSUB *)), &found);
    if (rc != 0) {
      rc = rfi::fail(wa, rc);
      break;
    }
    // n goes in as the array's size and comes back as the full number of matches, which may be
    // larger.
    int32_t n = static_cast<int32_t>(capacity), set = 0;
    rc = query_subs(wa, h, stateMask, flagsMask, name, &n, found, &set);
    (void)rfi::deregister_set(wa, h, -1, &set);
    // Everything fitted, or the query failed; only a result larger than the array goes round
    // again.
    if (rc != 0 || static_cast<uint32_t>(n) <= capacity) {
      if (rc == 0) {
        *array = found;
        *count = n;
      } else {
        xcsFreeMem(rfi::kComponent, found);
      }
      break;
    }
    xcsFreeMem(rfi::kComponent, found);
    // With 250 matches the first round stores 100 and learns of 250, and the second asks with room
    // for 250. Subscriptions added in between can cause a further round, always with a larger
    // size.
    capacity = static_cast<uint32_t>(n);
  }
  xtrFNC_EXIT(KJFN_rfxMatchQuery, rc);
  return rc;
}

// Goes through the queue managers by name, newer versions of equal names first, and passes over
// those whose state is gone.
extern "C" ReturnCode rfxEnumCLQMGR(ChannelWorkArea *wa, CacheHandle *h, uint32_t flagsMask,
                                    rfxEnumCallback callback, void *userData, int32_t options) noexcept {
  xtrFNC_ENTRY(KJFN_rfxEnumCLQMGR);
  const ReturnCode rc = rfi::enum_objects(wa, h, kQMgrs, flagsMask, callback, userData, options);
  xtrFNC_EXIT(KJFN_rfxEnumCLQMGR, rc);
  return rc;
}

extern "C" ReturnCode rfxEnumCLQ(ChannelWorkArea *wa, CacheHandle *h, uint32_t flagsMask, rfxEnumCallback callback,
                                 void *userData, int32_t options) noexcept {
  xtrFNC_ENTRY(KJFN_rfxEnumCLQ);
  const ReturnCode rc = rfi::enum_objects(wa, h, kQueues, flagsMask, callback, userData, options);
  xtrFNC_EXIT(KJFN_rfxEnumCLQ, rc);
  return rc;
}

extern "C" ReturnCode rfxEnumCLSUB(ChannelWorkArea *wa, CacheHandle *h, uint32_t flagsMask,
                                   rfxEnumCallback callback, void *userData, int32_t options) noexcept {
  xtrFNC_ENTRY(KJFN_rfxEnumCLSUB);
  const ReturnCode rc = rfi::enum_objects(wa, h, kSubs, flagsMask, callback, userData, options);
  xtrFNC_EXIT(KJFN_rfxEnumCLSUB, rc);
  return rc;
}
