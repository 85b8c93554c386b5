/*
 * Duplicate queue managers: several records of one cluster channel name (two
 * queue managers publishing receivers of the same name, a queue manager made
 * again under a new identifier, a hand-defined sender beside the automatic
 * ones). A channel name carries one channel, so after every stored change
 * exactly one of them is InUse and at most one keeps CLUSSDR Def; the newest
 * definition by its alteration stamp wins.
 */
#include <cstdlib>
#include <cstring>

#include "queue_manager_changes.h"
#include "queue_manager_internal.h"

namespace {

using namespace rrm;

// The duplicate action table, by key (base + 1 for a delete + signal).
struct DupRow {
  int32_t key;
  uint32_t action;
};
constexpr DupRow DupTable[] = {
    {37, rrmDUP_KEEP_IN_USE},                           // CRD stored, also an own receiver
    {38, rrmDUP_GIVE_IN_USE},                           // CRD deleted, also an own receiver
    {69, rrmDUP_KEEP_IN_USE},                           // CRD stored, several CSAs
    {73, rrmDUP_GIVE_IN_USE | rrmDUP_KEEP_SDR_DEF},     // CSD stored, several CSAs
    {74, rrmDUP_GIVE_IN_USE},                           // CSD deleted, several CSAs
    {49, rrmDUP_NOTHING},                               // CSA stored, an own receiver has the name
    {50, rrmDUP_NOTHING},                               // CSA deleted, an own receiver has the name
    {81, rrmDUP_KEEP_IN_USE | rrmDUP_KEEP_SDR_DEF},     // CSA stored, several CSAs
    {82, rrmDUP_GIVE_IN_USE | rrmDUP_GIVE_SDR_DEF},     // CSA deleted, several CSAs
};
static_assert(sizeof DupTable / sizeof DupTable[0] == 9, "nine rows");

bool blank_date(const char *date) { return date[0] == ' ' || date[0] == '\0'; }

// The queue manager that has stopped being InUse keeps nothing placed with it: when it was a
// repository of a cluster this queue manager only joins, what was placed there goes elsewhere.
ReturnCode follow_lost_repository(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *lost) {
  bool cleared = false;
  for (ClusterRecord *r = first_record(lost); r != nullptr; r = next_record(r)) {
    if (r->State != rfxSTATE_LIVE || (r->Flags & rfxQMF_REPOS) == 0 || rrmClusRepos(ctx, r->ClusterName) != 0)
      continue;
    const bool announced = (r->Flags & rrmQMF_ANNOUNCED) != 0;
    if (announced) {
      r->Flags &= ~rrmQMF_ANNOUNCED;
      cleared = true;
    }
    if (ReturnCode rc = rrmRemakeNoLongerRepos(wa, ctx, lost, r, announced ? 1 : 0); rc != 0) return rc;
  }
  if (!cleared) return 0;
  (void)rrmUpdateBaseFlags(lost, lost);
  return store_again(wa, ctx, lost);
}

}  // namespace

extern "C" int32_t NewerAlteration(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) noexcept {
  if (blank_date(a->AlterationDate)) return 0;
  if (blank_date(b->AlterationDate)) return 1;
  const int dates = std::memcmp(a->AlterationDate, b->AlterationDate, sizeof a->AlterationDate);
  if (dates != 0) return dates > 0 ? 1 : 0;
  return std::memcmp(a->AlterationTime, b->AlterationTime, sizeof a->AlterationTime) > 0 ? 1 : 0;
}

extern "C" int32_t rrmCalcDupAct(int32_t operation, uint32_t changeFlags, uint32_t requestFlags,
                                 uint32_t *action) noexcept {
  int32_t base = 1;
  if ((requestFlags & rfxQMF_CLUSSDR_AUTO) != 0)
    base = 17;
  else if ((requestFlags & rfxQMF_CLUSRCVR_DEF) != 0)
    base = 5;
  else if ((requestFlags & rfxQMF_CLUSSDR_DEF) != 0)
    base = 9;
  int32_t signal = 0;
  if ((changeFlags & rrmCF_OWN_RECEIVER) != 0)
    signal = 32;
  else if ((changeFlags & rrmCF_SEVERAL_AUTO) != 0)
    signal = 64;
  const int32_t key = base + (operation != rrmOP_STORE ? 1 : 0) + signal;
  for (const DupRow &row : DupTable)
    if (row.key == key) {
      *action = row.action;
      return 0;
    }
  *action = 0;
  return rrmDUP_NO_ACTION_KEY;
}

extern "C" ReturnCode rrmSetDupClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation,
                                      uint32_t changeFlags, uint32_t oldRecordFlags, uint32_t requestFlags,
                                      rfxCLUSTER_Q_MGR *stored) noexcept {
  uint32_t action = 0;
  if (rrmCalcDupAct(operation, changeFlags, requestFlags, &action) != 0) {
    // A combination the table has no row for (a receiver deleted among several automatic senders
    // with no live receiver of the name left) asks for nothing to be done: it is logged and the
    // request is consumed, rather than failing it and restarting on every retry.
    log_message(wa, rrmRC_NO_DUPLICATE_ACTION, operation, static_cast<int32_t>(changeFlags), stored->ChannelDef,
                20);
    return 0;
  }
  if (action == rrmDUP_NOTHING) return 0;

  QMgrArray all;
  if (ReturnCode rc = all.Match(wa, ctx, rfxSTATE_LIVE, 3, reinterpret_cast<const char *>(stored->ChannelDef));
      rc != 0)
    return rc;
  rfxCLUSTER_Q_MGR *newest = nullptr, *inUse = nullptr;
  for (int32_t i = 0; i < all.count; ++i) {
    rfxCLUSTER_Q_MGR *q = all.items[i];
    if (q == stored || (q->Wdr.QMgrFlags & rfxQMF_CLUSSDR_AUTO) == 0) continue;
    if (newest == nullptr || NewerAlteration(q, newest) != 0) newest = q;
    if ((q->Wdr.QMgrFlags & rfxQMF_INUSE) != 0) inUse = q;
  }
  if (newest == nullptr && inUse == nullptr) return 0;

  bool changed = false;
  rfxCLUSTER_Q_MGR *lost = nullptr;  // a CSA that gave InUse up
  bool storedChanged = false;
  if ((action & rrmDUP_GIVE_IN_USE) != 0) {
    // The newest CSA becomes the one InUse: whoever held it besides gives it up, so that a
    // channel name never ends with two records in use.
    if (newest != nullptr) {
      for (int32_t i = 0; i < all.count; ++i) {
        rfxCLUSTER_Q_MGR *q = all.items[i];
        if (q == newest || q == stored || (q->Wdr.QMgrFlags & rfxQMF_INUSE) == 0) continue;
        q->Wdr.QMgrFlags &= ~rfxQMF_INUSE;
        if (ReturnCode rc = store_again(wa, ctx, q); rc != 0) return rc;
      }
      if ((stored->Wdr.QMgrFlags & rfxQMF_INUSE) != 0) {
        stored->Wdr.QMgrFlags &= ~rfxQMF_INUSE;
        storedChanged = true;
      }
      if ((newest->Wdr.QMgrFlags & rfxQMF_INUSE) == 0) newest->Wdr.QMgrFlags |= rfxQMF_INUSE;
      changed = true;
    }
  } else if ((action & rrmDUP_KEEP_IN_USE) != 0 && inUse != nullptr) {
    // The newer of the two ends InUse; equal stamps leave it with the holder.
    if (NewerAlteration(stored, inUse) != 0) {
      inUse->Wdr.QMgrFlags &= ~rfxQMF_INUSE;
      stored->Wdr.QMgrFlags |= rfxQMF_INUSE;
      lost = inUse;
    } else {
      stored->Wdr.QMgrFlags &= ~rfxQMF_INUSE;
    }
    storedChanged = true;
    changed = true;
  }
  if ((action & rrmDUP_GIVE_SDR_DEF) != 0) {
    if (newest != nullptr && (oldRecordFlags & rfxQMF_CLUSSDR_DEF) != 0 &&
        (newest->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF) == 0) {
      newest->Wdr.QMgrFlags |= rfxQMF_CLUSSDR_DEF;
      changed = true;
    }
  } else if ((action & rrmDUP_KEEP_SDR_DEF) != 0 && inUse != nullptr &&
             (inUse->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF) != 0 &&
             (stored->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF) != 0) {
    // Only a clash needs settling: the stored record and the InUse one both carry it.
    if (NewerAlteration(stored, inUse) != 0) {
      inUse->Wdr.QMgrFlags &= ~rfxQMF_CLUSSDR_DEF;
    } else {
      stored->Wdr.QMgrFlags &= ~rfxQMF_CLUSSDR_DEF;
      storedChanged = true;
    }
    changed = true;
  }
  if (!changed) return 0;
  rfxCLUSTER_Q_MGR *other = (action & rrmDUP_GIVE_IN_USE) != 0 && newest != nullptr ? newest : inUse;
  if (other != nullptr)
    if (ReturnCode rc = store_again(wa, ctx, other); rc != 0) return rc;
  if (storedChanged)
    if (ReturnCode rc = store_again(wa, ctx, stored); rc != 0) return rc;
  if ((action & rrmDUP_KEEP_IN_USE) != 0 && lost != nullptr && (stored->Wdr.QMgrFlags & rfxQMF_CLUSRCVR_DEF) == 0)
    return follow_lost_repository(wa, ctx, lost);
  return 0;
}

namespace rrm {

// The table above settles the records it was written for; a name whose records it leaves with no
// InUse (an automatic sender deleted beside an own receiver that had lost InUse to it) or with two
// (a hand-defined sender and an own receiver of one name) is settled here: the holder stays when
// it is the only one, else the newest live record takes it; CLUSSDR Def stays on one record.
ReturnCode settle_channel(ChannelWorkArea *wa, RepositoryContext *ctx, const char channel[20]) noexcept {
  QMgrArray all;
  if (ReturnCode rc = all.Match(wa, ctx, rfxSTATE_LIVE, 3, channel); rc != 0) return rc;
  if (all.count == 0) return 0;
  rfxCLUSTER_Q_MGR *newest = nullptr, *newestHolder = nullptr, *newestSdr = nullptr;
  int32_t holders = 0, sdrs = 0;
  for (int32_t i = 0; i < all.count; ++i) {
    rfxCLUSTER_Q_MGR *q = all.items[i];
    if (newest == nullptr || NewerAlteration(q, newest) != 0) newest = q;
    if ((q->Wdr.QMgrFlags & rfxQMF_INUSE) != 0) {
      ++holders;
      if (newestHolder == nullptr || NewerAlteration(q, newestHolder) != 0) newestHolder = q;
    }
    if ((q->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF) != 0) {
      ++sdrs;
      if (newestSdr == nullptr || NewerAlteration(q, newestSdr) != 0) newestSdr = q;
    }
  }
  rfxCLUSTER_Q_MGR *inUse = holders == 1 ? newestHolder : holders > 1 ? newestHolder : newest;
  rfxCLUSTER_Q_MGR *sdrDef = nullptr;
  if (sdrs > 1) sdrDef = (inUse->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF) != 0 ? inUse : newestSdr;
  if (holders == 1 && sdrs <= 1) return 0;
  for (int32_t i = 0; i < all.count; ++i) {
    rfxCLUSTER_Q_MGR *q = all.items[i];
    const uint32_t before = q->Wdr.QMgrFlags;
    if (q == inUse)
      q->Wdr.QMgrFlags |= rfxQMF_INUSE;
    else
      q->Wdr.QMgrFlags &= ~rfxQMF_INUSE;
    if (sdrDef != nullptr && q != sdrDef) q->Wdr.QMgrFlags &= ~rfxQMF_CLUSSDR_DEF;
    if (q->Wdr.QMgrFlags != before)
      if (ReturnCode rc = store_again(wa, ctx, q); rc != 0) return rc;
  }
  return 0;
}

}  // namespace rrm
