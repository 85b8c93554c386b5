/*
 * The workload choice (workload_choice.h): rfiChooseOne ranks the gathered
 * candidates and lets the cluster-workload exit override the result;
 * rfxChooseQ, rfxChooseQMGR and rfxChooseReposQMGR gather the candidates of a
 * cluster queue, a queue manager and a full repository.
 *
 * Records: the header's choice counter and each queue manager's ChlSeq, the
 * stamp of its last choice. Both are changed without the cache mutex by any
 * process that chooses, with atomic operations; two concurrent choices may
 * give two destinations one stamp, which only disturbs the rotation.
 *
 * Locks: none beyond a query's announcement; the candidates are registered
 * before the query ends, and each set keeps exactly the chosen object for the
 * caller. A process that dies in a choice leaves its registrations, which the
 * next collection frees with its registration area.
 */
#include "cache/workload_choice.h"

#include <cstring>

#include "cache/cache_internal.h"
#include "ffst.h"
#include "private_storage.h"
#include "status/channel_status_table.h"
#include "trace.h"

namespace {

using rfi::load;

constexpr ReturnCode kNothingChosen = lrcE_UNKNOWN_OBJECT_NAME;   // 0x20800825
constexpr ReturnCode kPutInhibited = lrcE_CLUSTER_PUT_INHIBITED;  // 0x208008dc

// The record holds the public status value (the kernel writes "starting" after a start request),
// not the status table's internal state byte.
uint32_t channel_term(int32_t state) {
  // Inactive ranks level with running, so an idle destination is not passed over for one whose
  // channel is already up. A state not listed here takes the default term and does not rule the
  // candidate out.
  switch (state) {
    case rfxCHANNEL_INACTIVE:
    case rfxCHANNEL_RUNNING:
      return rfxRANK_CHANNEL_BEST;
    case rfxCHANNEL_BINDING:
    case rfxCHANNEL_STARTING:
    case rfxCHANNEL_STOPPING:
    case rfxCHANNEL_INITIALIZING:
      return rfxRANK_CHANNEL_MOVING;
    case rfxCHANNEL_RETRYING:
      return rfxRANK_CHANNEL_RETRYING;
    default:
      return rfxRANK_CHANNEL_OTHER;
  }
}

// ChannelDef is a plain byte array, so the value is copied out of it instead of being read through
// a cast pointer.
int32_t network_priority(const rfxCLUSTER_Q_MGR *q) {
  int32_t p = 0;
  std::memcpy(&p, q->ChannelDef + rfxNETWORK_PRIORITY_OFFSET, sizeof p);
  return p;
}

// Any choosing process may store ChlSeq at any moment. choose_one reads it once per candidate and
// keeps the copy in a Pick, so a concurrent store cannot change a stamp between two comparisons.
uint32_t stamp_of(rfxCLUSTER_Q_MGR *q) { return load(q->ChlSeq); }

// Tests the one bit, so a record that is live and also carries other state bits still counts.
bool live(const ClusterRecord *r) { return (load(r->State) & rfxSTATE_LIVE) != 0; }

// The rank of a queue manager with (or without) a queue instance; false when
// the instance and its queue manager share no cluster.
bool rank_of(rfxCLUSTER_Q_MGR *q, rfxCLUSTER_Q *u, bool repository, uint32_t *rank) {
  // The rank is a plain sum compared as a number, so the sizes of the rfxRANK constants decide
  // which criterion outweighs which. Changing one constant or adding a term can reorder all the
  // others.
  uint32_t r = 0;
  const bool joined = (q->Wdr.QMgrFlags & rfxQMF_JOINED) != 0;
  if (u == nullptr) {
    if (joined) r += rfxRANK_JOINED;
  } else {
    if (u->Wqr.InhibitPut == 0) r += rfxRANK_PUT_ENABLED;
    if ((u->Wqr.QFlags & rfxQF_LOCAL) != 0) r += rfxRANK_LOCAL;
    // shared records that some cluster is common to both; joinedThere that the queue manager is
    // joined in such a cluster. A common cluster without the joined flag does not end the search:
    // with a queue in A and B and a queue manager joined only in B, A sets shared and B then earns
    // the joined term.
    bool shared = false, joinedThere = false;
    for (ClusterRecord *ur = rfi::first_record(&u->Wqr, u->Wqr.ClusterRecOffset); ur != nullptr && !joinedThere;
         ur = rfi::next_record(ur)) {
      if (!live(ur)) continue;
      for (ClusterRecord *qr = rfi::first_record(&q->Wdr, q->Wdr.ClusterRecOffset); qr != nullptr;
           qr = rfi::next_record(qr)) {
        if (!live(qr) || std::memcmp(qr->ClusterName, ur->ClusterName, 48) != 0) continue;
        shared = true;
        if (joined && (qr->Flags & rfxQMF_JOINED) != 0) joinedThere = true;
        break;
      }
    }
    // On this path *rank is left unset, and choose_one drops the candidate from the ranking and
    // from the list offered to the exit. Without a queue instance the function cannot return
    // false.
    if (!shared) return false;
    if (joinedThere) r += rfxRANK_JOINED;
  }
  xtr_parms("Choosing one: ChannelName %.48s ChannelStatus %d", reinterpret_cast<const char *>(q->ChannelDef),
            static_cast<int>(q->Wdr.ChannelState));
  r += channel_term(q->Wdr.ChannelState);
  if (repository && (q->Wdr.QMgrFlags & rfxQMF_LOCAL) != 0) r += rfxRANK_REPOSITORY_LOCAL;
  *rank = r;
  return true;
}

// A snapshot of one candidate. An index of -1 means none yet, and position stays -1 when the
// choice is made without queue instances.
struct Pick {
  int32_t index = -1;     // in the gathered arrays
  int32_t position = -1;  // in the compacted list
  uint32_t stamp = 0;
  int32_t priority = 0;
};

// Compares the identifier, not the name, so two queue managers that share a name stay distinct.
bool same_qmgr(rfxCLUSTER_Q_MGR *a, rfxCLUSTER_Q_MGR *b) {
  return std::memcmp(a->Wdr.QMgrIdentifier, b->Wdr.QMgrIdentifier, 48) == 0;
}

// A missing set header counts as flags 0, so the exit is still called; only a missing exit entry
// or one of the two flags prevents it.
bool exit_wanted(const WLMCallHeader *header) {
  if (header == nullptr || header->ExitEntry == nullptr) return false;
  const WLMSetHeader *set = header->SetHeader;
  const uint32_t flags = set != nullptr ? rfw::flags(set) : 0;
  return (flags & (zlwFLAG_SUPPRESSED | zlwFLAG_NO_EXIT)) == 0;
}

// Candidate arrays: the first capacity on the stack, larger ones from private storage.
class Candidates {
 public:
  // Not copyable, because the pointers may refer to the object's own stack arrays or to storage
  // that the destructor frees.
  explicit Candidates(uint16_t function) : function_(function) {}
  ~Candidates() { Free(); }
  Candidates(const Candidates &) = delete;
  Candidates &operator=(const Candidates &) = delete;
  // Room for 2 × capacity entries in both arrays.
  ReturnCode Size(int32_t capacity) {
    // The old contents are not carried over, so a caller that resizes must gather its candidates
    // again.
    Free();
    capacity_ = capacity;
    if (capacity <= rfxCHOICE_CAPACITY) {
      qmgrs_ = stackQMgrs_;
      queues_ = stackQueues_;
      return 0;
    }
    // The doubled room serves two purposes: choose_one writes its compacted list behind the n
    // gathered entries, and rfxChooseQMGR puts two gathered parts into one array. A capacity of
    // 150 gives 300 pointers in each array.
    const uint32_t bytes = static_cast<uint32_t>(2 * capacity) * sizeof(void *);
    ReturnCode rc = xcsGetMemT(rfi::kComponent, function_, bytes, &qmgrs_);
    if (rc == 0) rc = xcsGetMemT(rfi::kComponent, function_, bytes, &queues_);
    if (rc != 0) {
      xcsFFST(rfi::kComponent, function_, 1, rc, xcsInserts(bytes), nullptr, 0, 0);
      Free();
    }
    return rc;
  }
  int32_t capacity() const { return capacity_; }
  rfxCLUSTER_Q_MGR **qmgrs() { return qmgrs_; }
  rfxCLUSTER_Q **queues() { return queues_; }

 private:
  void Free() {
    if (qmgrs_ != nullptr && qmgrs_ != stackQMgrs_) xcsFreeMem(rfi::kComponent, qmgrs_);
    if (queues_ != nullptr && queues_ != stackQueues_) xcsFreeMem(rfi::kComponent, queues_);
    qmgrs_ = nullptr;
    queues_ = nullptr;
  }
  uint16_t function_;
  int32_t capacity_ = 0;
  rfxCLUSTER_Q_MGR **qmgrs_ = nullptr;
  rfxCLUSTER_Q **queues_ = nullptr;
  rfxCLUSTER_Q_MGR *stackQMgrs_[2 * rfxCHOICE_CAPACITY];
  rfxCLUSTER_Q *stackQueues_[2 * rfxCHOICE_CAPACITY];
};

// Releases a set but for the entry kept; a failure is reported and returned.
ReturnCode release(ChannelWorkArea *wa, CacheHandle *h, int32_t except, int32_t *set, uint16_t function) {
  // except is an index within the set, and -1 keeps no entry.
  const ReturnCode rc = rfi::deregister_set(wa, h, except, set);
  if (rc != 0) xcsFFST(rfi::kComponent, function, 2, rc, xcsInserts(static_cast<uint32_t>(except)), nullptr, 0, 0);
  return rc;
}

}  // namespace

namespace rfi {

// When queues is given, both arrays need room for 2n entries, since entries n onward are
// overwritten with the compacted list. On any failure the outputs stay null and -1, and no stamp
// is changed.
ReturnCode choose_one(ChannelWorkArea *, CacheHandle *h, WLMCallHeader *header, KJWXP *parms, int32_t repository,
                      int32_t n, rfxCLUSTER_Q_MGR **qmgrs, rfxCLUSTER_Q **queues, rfxCLUSTER_Q_MGR **chosenQMgr,
                      rfxCLUSTER_Q **chosenQueue, int32_t *index) {
  *chosenQMgr = nullptr;
  if (chosenQueue != nullptr) *chosenQueue = nullptr;
  *index = -1;
  // Among candidates of the highest rank seen, current is the pick of the queue manager being read
  // and best the pick among those already finished. Grouping relies on entries of one queue
  // manager being adjacent in the gathered arrays.
  Pick best, current;
  uint32_t bestRank = 0;
  bool changed = false;
  int32_t compacted = 0;
  for (int32_t i = 0; i < n; ++i) {
    rfxCLUSTER_Q_MGR *q = qmgrs[i];
    rfxCLUSTER_Q *u = queues != nullptr ? queues[i] : nullptr;
    uint32_t r = 0;
    if (!rank_of(q, u, repository != 0, &r)) continue;
    int32_t p = -1;
    if (queues != nullptr) {
      // Compaction comes before the rank comparison, so the exit is also offered candidates of
      // lower rank; only those sharing no cluster are left out.
      p = compacted++;
      qmgrs[n + p] = q;
      queues[n + p] = u;
    }
    const Pick candidate{i, p, stamp_of(q), network_priority(q)};
    if (r < bestRank) continue;
    if (r > bestRank) {
      bestRank = r;
      best = current = candidate;
      changed = false;
    } else if (i > 0 && same_qmgr(qmgrs[i - 1], q)) {
      // Versions or instances of one queue manager: the higher priority, then the older stamp.
      if (candidate.priority > current.priority ||
          (candidate.priority == current.priority && candidate.stamp < current.stamp))
        current = candidate;
    } else {
      // A new queue manager closes the previous group, and the older stamp wins between groups.
      // With stamps 7, 3 and 5 at equal rank, best becomes the first, then the second (3 < 7), and
      // the third (5) does not replace it after the loop.
      if (!changed || static_cast<int32_t>(current.stamp) < static_cast<int32_t>(best.stamp)) best = current;
      changed = true;
      current = candidate;
    }
  }
  // The last group has not been compared yet. The identity test covers a single group, where best
  // is still its first entry while current may have moved to one with a higher priority but a
  // newer stamp.
  if (best.index >= 0 && current.index >= 0 &&
      (static_cast<int32_t>(current.stamp) < static_cast<int32_t>(best.stamp) ||
       same_qmgr(qmgrs[current.index], qmgrs[best.index])))
    best = current;

  ReturnCode rc = 0;
  // Without queue instances rank_of drops nothing, so the gathered array itself is the offered
  // list.
  const int32_t offered = queues != nullptr ? compacted : n;
  rfxCLUSTER_Q_MGR **destinations = queues != nullptr ? qmgrs + n : qmgrs;
  rfxCLUSTER_Q **instances = queues != nullptr ? queues + n : nullptr;
  int32_t chosen = -1;  // in the offered list
  if (best.index < 0) {
    // DestinationChosen counts from 1, and it is filled in before the exit is called so that the
    // exit sees the default choice.
    parms->DestinationChosen = 1;
    rc = kNothingChosen;
  } else {
    chosen = queues != nullptr ? best.position : best.index;
    parms->DestinationChosen = chosen + 1;
    if (instances != nullptr && instances[chosen]->Wqr.InhibitPut == 1) rc = kPutInhibited;
  }
  if (exit_wanted(header)) {
    const ReturnCode called =
        rfi::call_wlm(header, parms, repository, offered, reinterpret_cast<KJWDR **>(destinations),
                      reinterpret_cast<KJWQR **>(instances));
    if (called != 0) return called;
    // An answer within the offered list replaces the result of the ranking, including an error set
    // above. Any other value leaves that result as it was.
    if (parms->DestinationChosen >= 1 && parms->DestinationChosen <= offered) {
      chosen = parms->DestinationChosen - 1;
      rc = 0;
    }
  }
  if (rc != 0 || chosen < 0) return rc != 0 ? rc : kNothingChosen;

  rfxCLUSTER_Q_MGR *q = destinations[chosen];
  rfxCLUSTER_Q *u = instances != nullptr ? instances[chosen] : nullptr;
  // The caller's registrations are numbered by gathered position, so the offered position has to
  // be mapped back. If the second of four candidates was dropped, offered position 1 is gathered
  // index 2.
  int32_t gathered = chosen;
  if (queues != nullptr)
    for (gathered = 0; gathered < n && !(qmgrs[gathered] == q && queues[gathered] == u); ++gathered) {
    }
  // fetch_add returns the value before the addition, so old + 1 is the newest stamp and puts this
  // queue manager last among equals next time.
  const uint32_t old = std::atomic_ref<uint32_t>(h->Header->ChoiceCounter).fetch_add(1, std::memory_order_acq_rel);
  std::atomic_ref<uint32_t>(q->ChlSeq).store(old + 1, std::memory_order_release);
  // True only when old is 0xFFFFFFFF and the counter has wrapped to 0; from then on new stamps
  // would look older than all the existing ones.
  if (old + 1 < old) ResetChannelSequence(h->Header);
  *chosenQMgr = q;
  if (chosenQueue != nullptr) *chosenQueue = u;
  *index = gathered;
  return 0;
}

}  // namespace rfi

// Traced entry to choose_one for callers with their own arrays; the rule of 2n entries when queues
// is given applies to them too.
extern "C" ReturnCode rfiChooseOne(ChannelWorkArea *wa, CacheHandle *h, WLMCallHeader *header, KJWXP *parms,
                                   int32_t repository, int32_t n, rfxCLUSTER_Q_MGR **qmgrs, rfxCLUSTER_Q **queues,
                                   rfxCLUSTER_Q_MGR **chosenQMgr, rfxCLUSTER_Q **chosenQueue, int32_t *index) noexcept {
  xtrFNC_ENTRY(KJFN_rfiChooseOne);
  const ReturnCode rc =
      rfi::choose_one(wa, h, header, parms, repository, n, qmgrs, queues, chosenQMgr, chosenQueue, index);
  xtrFNC_EXIT(KJFN_rfiChooseOne, rc);
  return rc;
}

extern "C" ReturnCode rfxChooseQ(ChannelWorkArea *wa, CacheHandle *h, const char name[48], WLMCallHeader *header,
                                 KJWXP *parms, rfxCLUSTER_Q_MGR **chosenQMgr, rfxCLUSTER_Q **chosenQueue,
                                 int32_t options, int32_t *qmgrSet, int32_t *queueSet) noexcept {
  xtrFNC_ENTRY(KJFN_rfxChooseQ);
  constexpr uint16_t fid = xtrFID_INDEX(KJFN_rfxChooseQ);
  *chosenQMgr = nullptr;
  *chosenQueue = nullptr;
  *qmgrSet = *queueSet = 0;
  Candidates c(fid);
  ReturnCode rc = c.Size(rfxCHOICE_CAPACITY);
  int32_t found = 0;
  while (rc == 0) {
    // found goes in as the capacity and comes back as the number of matches. A larger number means
    // the arrays did not hold them all, so both sets are let go and the query is repeated.
    found = c.capacity();
    rc = rfi::query_qclqmgr(wa, h, rfxSTATE_LIVE, name, &found, c.qmgrs(), c.queues(), options, nullptr, qmgrSet,
                            queueSet);
    if (rc != 0 || found <= c.capacity()) break;
    (void)release(wa, h, -1, qmgrSet, fid);
    (void)release(wa, h, -1, queueSet, fid);
    // Half as much again leaves room for objects added before the next query: 150 matches give a
    // capacity of 225.
    rc = c.Size(found + found / 2);
  }
  int32_t index = -1;
  if (rc == 0)
    rc = rfi::choose_one(wa, h, header, parms, 0, found, c.qmgrs(), c.queues(), chosenQMgr, chosenQueue, &index);
  // index is still -1 if the query or the choice failed, so everything is then released; otherwise
  // the same index keeps the matching entry in each set.
  const ReturnCode released = release(wa, h, index, qmgrSet, fid);
  const ReturnCode releasedQueues = release(wa, h, index, queueSet, fid);
  if (rc == 0) rc = released != 0 ? released : releasedQueues;
  // This also covers a failed release, so a caller never gets pointers together with an error.
  if (rc != 0) {
    *chosenQMgr = nullptr;
    *chosenQueue = nullptr;
  }
  xtrFNC_EXIT(KJFN_rfxChooseQ, rc);
  return rc;
}

extern "C" ReturnCode rfxChooseQMGR(ChannelWorkArea *wa, CacheHandle *h, int32_t keyType, const char *key,
                                    WLMCallHeader *header, KJWXP *parms, rfxCLUSTER_Q_MGR **chosen, int32_t options,
                                    int32_t *alias, int32_t *noRefresh, int32_t *set) noexcept {
  xtrFNC_ENTRY(KJFN_rfxChooseQMGR);
  constexpr uint16_t fid = xtrFID_INDEX(KJFN_rfxChooseQMGR);
  *chosen = nullptr;
  *set = 0;
  if (alias != nullptr) *alias = 0;
  if (noRefresh != nullptr) *noRefresh = 1;
  Candidates c(fid);
  int32_t directCapacity = rfxCHOICE_CAPACITY, aliasCapacity = rfxCHOICE_CAPACITY;
  int32_t direct = 0, aliases = 0, directSet = 0, aliasSet = 0;
  ReturnCode rc = 0;
  // Rounding up keeps 2 × capacity at or above the sum of both parts: 100 and 225 give 163, hence
  // 326 entries. The choice below runs without queues and so needs no second half of its own.
  for (;;) {
    // Both parts in one array, the direct ones first; a part that does not fit grows and both are gathered again.
    if ((rc = c.Size((directCapacity + aliasCapacity + 1) / 2)) != 0) break;
    direct = directCapacity;
    rc = rfi::query_clqmgr(wa, h, rfxSTATE_LIVE, rfxQMF_INUSE, keyType, key, &direct, c.qmgrs(), options & 0x10,
                           &directSet);
    if (rc != 0) break;
    if (direct > directCapacity) {
      (void)release(wa, h, -1, &directSet, fid);
      directCapacity = direct + direct / 2;
      continue;
    }
    aliases = 0;
    // Only with key type 1 is the key also looked up as a cluster queue name, to find queue
    // managers through aliases.
    if (keyType == 1) {
      aliases = aliasCapacity;
      // The alias part starts right behind the direct entries actually found, which leaves at
      // least aliasCapacity entries free.
      rc = rfi::query_qclqmgr(wa, h, rfxSTATE_LIVE, key, &aliases, c.qmgrs() + direct, nullptr, options | rfxQO_ALIASES,
                              noRefresh, &aliasSet, nullptr);
      if (rc != 0) break;
      if (aliases > aliasCapacity) {
        (void)release(wa, h, -1, &directSet, fid);
        (void)release(wa, h, -1, &aliasSet, fid);
        aliasCapacity = aliases + aliases / 2;
        continue;
      }
    }
    break;
  }
  int32_t index = -1;
  if (rc == 0)
    rc = rfi::choose_one(wa, h, header, parms, 0, direct + aliases, c.qmgrs(), nullptr, chosen, nullptr, &index);
  // The candidates form one list, but each part has its own set numbered from 0. With two direct
  // entries, index 3 keeps entry 1 of the alias set and releases the direct set entirely.
  const bool viaAlias = rc == 0 && index >= direct;
  const ReturnCode r1 = release(wa, h, rc == 0 && !viaAlias ? index : -1, &directSet, fid);
  const ReturnCode r2 = release(wa, h, viaAlias ? index - direct : -1, &aliasSet, fid);
  if (rc == 0) {
    rc = r1 != 0 ? r1 : r2;
    *set = viaAlias ? aliasSet : directSet;
    if (alias != nullptr) *alias = viaAlias ? 1 : 0;
    xtr_parms("*pAliasQmgr(%d)  (*pClqMgr)->QMName(\"%.48s\")", viaAlias ? 1 : 0, (*chosen)->Wdr.QMgrName);
  }
  if (rc != 0) *chosen = nullptr;
  xtrFNC_EXIT(KJFN_rfxChooseQMGR, rc);
  return rc;
}

extern "C" ReturnCode rfxChooseReposQMGR(ChannelWorkArea *wa, CacheHandle *h, const char cluster[48],
                                         const char *excludeIdentifier, WLMCallHeader *header, KJWXP *parms,
                                         rfxCLUSTER_Q_MGR **chosen, int32_t *set) noexcept {
  xtrFNC_ENTRY(KJFN_rfxChooseReposQMGR);
  constexpr uint16_t fid = xtrFID_INDEX(KJFN_rfxChooseReposQMGR);
  *chosen = nullptr;
  *set = 0;
  ClusterCacheHeader *c = h->Header;
  rfxCLUSTER_Q_MGR *found[2 * rfxCHOICE_CAPACITY];
  int32_t n = 0;
  // The walk runs inside a query so that no collection frees what it has taken
  // before it is registered.
  (void)rfi::wait_collection(wa, h);
  // There is no name to hash, so every bucket of the name table is walked, stopping early once
  // rfxCHOICE_CAPACITY candidates are found.
  const uint32_t first = c->FirstBucket[rfxTABLE_QMGR_NAME], last = first + c->BucketCount[rfxTABLE_QMGR_NAME];
  for (uint32_t b = first; b < last && n < rfxCHOICE_CAPACITY; ++b) {
    for (uint32_t link = load(rfi::buckets(c)[b]); link != 0 && n < rfxCHOICE_CAPACITY;) {
      auto *o = rfi::at<CacheQMgrHeader>(c, link);
      rfxCLUSTER_Q_MGR *q = rfi::body(o);
      // The link is advanced before the filters, so that their continue moves on to the next
      // object.
      link = load(o->NextName);
      const uint32_t f = q->Wdr.QMgrFlags;
      // The body's state must be exactly live, which is stricter than live(): one that is also
      // marked changed or removed is passed over.
      if ((f & (rfxQMF_REPOS | rfxQMF_INUSE)) != (rfxQMF_REPOS | rfxQMF_INUSE) ||
          (f & (rfxQMF_NOT_FOR_REPOS | rfxQMF_CLUSRCVR_DEF)) != 0 || load(q->State) != rfxSTATE_LIVE)
        continue;
      if (excludeIdentifier != nullptr && std::memcmp(q->Wdr.QMgrIdentifier, excludeIdentifier, 48) == 0) continue;
      // Being a repository somewhere is not enough: the live record for this very cluster must
      // carry the repository flag and must not be awaiting.
      bool member = false;
      for (ClusterRecord *r = rfi::first_record(&q->Wdr, q->Wdr.ClusterRecOffset); r != nullptr && !member;
           r = rfi::next_record(r))
        member = live(r) && std::memcmp(r->ClusterName, cluster, 48) == 0 && (r->Flags & rfxQMF_REPOS) != 0 &&
                 (r->Flags & rfxQMF_AWAITS_REPOS) == 0;
      if (member) found[n++] = q;
    }
  }
  ReturnCode rc = 0;
  // The owner registers nothing, and its set stays 0. For others the registration must precede
  // end_query, because from then on it alone keeps the found objects from being collected.
  if (n > 0 && !rfi::owner(h)) rc = rfi::register_set(wa, h, n, reinterpret_cast<void **>(found), set);
  rfi::end_query(h);
  int32_t index = -1;
  // With no candidate found this still runs and reports that nothing was chosen, unless a call to
  // the exit fails first.
  if (rc == 0) rc = rfi::choose_one(wa, h, header, parms, 1, n, found, nullptr, chosen, nullptr, &index);
  const ReturnCode released = release(wa, h, rc == 0 ? index : -1, set, fid);
  if (rc == 0) rc = released;
  if (rc != 0) *chosen = nullptr;
  xtrFNC_EXIT(KJFN_rfxChooseReposQMGR, rc);
  return rc;
}
