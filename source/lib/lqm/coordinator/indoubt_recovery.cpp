/*
 * Recovery of in-doubt global units of work (indoubt_recovery.h).
 *
 * Records: the in-doubt list and its blocks (participant flag 0x1, listed by
 * the resource manager's current scan), the transaction list (looked at
 * only), the entries' inactive flag and retry mark. Locks: the caller's
 * in-doubt mutex; the TM mutex inside for the transaction-list lookup and
 * for the entries' flags. A temporary block of a presumed abort is on no
 * list and is freed before the routine returns.
 *
 * Crash: the log gets only the forget record of a unit of work settled
 * here, after every participant has its outcome; a process that dies before
 * it leaves the unit to the next restart, whose recovery finds the branches
 * gone and presumes them complete. A process that dies in the middle of a
 * list change leaves the in-doubt list as the list protocol repairs it and
 * the resource manager's branches as they were; the next recovery scans
 * again.
 */
#include "lqm/coordinator/indoubt_recovery.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ffst.h"
#include "lqm/coordinator/global_units_of_work.h"
#include "lqm/coordinator/resource_manager_open.h"
#include "lqm/coordinator/xa_call_layer.h"
#include "lqm/coordinator/xa_interface.h"
#include "lqm/coordinator/xa_xids.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "messages.h"
#include "trace.h"

namespace {

constexpr uint32_t kListedByScan = 0x1u;

// The blocks of the in-doubt list, repaired first, so a routine may destroy the one it is at.
ReturnCode indoubt_blocks(FunctionId fid, std::vector<TransactionBlock *> *blocks) {
  TMAnchorBlock *anchor = tmiAnchor();
  if (anchor == nullptr) return kqiUnexpected(fid, 1, xecC_E_NOT_INIT);
  ReturnCode rc = kqiListRepair(fid, &anchor->IndoubtList);
  if (rc == 0)
    rc = kqiListWalk(fid, &anchor->IndoubtList, [&](HQC, void *cell) {
      blocks->push_back(static_cast<TransactionBlock *>(cell));
      return true;
    });
  return rc;
}

ReturnCode inconsistent_block(FunctionId fid, uint32_t probe, uint32_t number, const TransactionBlock *b,
                              uint32_t first = 1, const char *label = "Transaction Block") {
  const TMAnchorBlock *anchor = tmiAnchor();
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(first, number),
          xcsDumpList({{label, b, anchor != nullptr ? anchor->TranBlockSize : 0u}}), 0, 0);
  return krcE_UNEXPECTED_ERROR;
}

// A recovered identifier that contradicts the block kept for it: the report shows the block and
// the resource-manager list with the open and close strings masked, for they may hold passwords.
void contradicting_block(int32_t rmid, const TransactionBlock *b) {
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  std::vector<RMConfigEntry> masked;
  for (int32_t i = 0; anchor != nullptr && list != nullptr && i < anchor->EntryCount; ++i) {
    masked.emplace_back();
    tmiMaskedEntry(&list[i], &masked.back());
  }
  // A dump area holds at most 65535 bytes: a longer list shows its first entries.
  const uint32_t length = static_cast<uint32_t>(
      std::min<size_t>(masked.size() * sizeof(RMConfigEntry), 65535u / sizeof(RMConfigEntry) * sizeof(RMConfigEntry)));
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiProcessRecoveredXID), 1, xecF_E_INVALID_PARAMETER_VALUE,
          xcsInserts(1, static_cast<uint32_t>(rmid)),
          xcsDumpList({{"RM Config List", masked.data(), length},
                       {"Transaction Block", b, anchor != nullptr ? anchor->TranBlockSize : 0u}}),
          0, 0);
}

bool own_xid(const XID *xid) {
  const SessionAnchor *session = labpSessionAnchor;
  if (session == nullptr) return false;
  return tmiIsOwnXID(xid, session->QMNameString, static_cast<uint32_t>(strnlen(session->QMNameString, 48))) != 0;
}

// Presumed abort: a unit of work of this queue manager that nobody here knows any more never
// reached its prepare record, or was forgotten; either way its branch is rolled back.
ReturnCode recovery_rollback(DapContext *context, int32_t rmid, const XID *xid) {
  xtrFNC_ENTRY(KJFN_tmiRecoveryRollback);
  TMThreadAnchor *ta = context->CoordinatorThread;
  TransactionBlock *b = nullptr;
  ReturnCode rc = tmiAllocateTransaction(&b);
  if (rc == 0) {
    b->Xid = *xid;
    tmiBuildXTranid(&b->Xid, &b->Tranid);
    b->Participants[rmid].State = tmiPART_PREPARED;
    b->State = tmiTRAN_ROLLING_BACK;
    TransactionBlock *previous = ta->CurrentTransaction;
    ta->CurrentTransaction = b;
    rc = tmiRollbackTransaction(context, b);
    ta->CurrentTransaction = previous;
    rc = kqiCombineCodes(rc, tmiDeallocateTransaction(b));
  }
  xtrFNC_EXIT(KJFN_tmiRecoveryRollback, rc);
  return rc;
}

ReturnCode process_recovered(DapContext *context, int32_t rmid, const XID *xid) {
  xtrFNC_ENTRY(KJFN_tmiProcessRecoveredXID);
  ReturnCode rc = 0;
  TransactionBlock *b = nullptr;
  // An identifier with lengths no resource manager may give was refused by the call layer.
  if (tmiXIDLengthsValid(xid) == 0 || !own_xid(xid)) {
    rc = trcW_ALIEN_TRANSACTION;
  } else if ((rc = tmiSearchIndoubtList(tmiKEY_XID, xid, &b)) == 0) {
    ParticipantEntry &p = b->Participants[rmid];
    p.Flags |= kListedByScan;
    if (p.State != tmiPART_PREPARED) {
      contradicting_block(rmid, b);
      // Kept out of automatic re-drives: the operator decides.
      b->Flags |= tmiTRANF_UNEXPECTED;
    }
  } else if (rc == trcW_TRAN_NOT_FOUND) {
    if ((rc = tmiLockTMMutex()) == 0) {
      ReturnCode found = tmiSearchTranList(xid, &b);
      rc = tmiUnlockTMMutex();
      if (rc == 0 && found == 0) {
        rc = trcW_TRAN_IN_PROGRESS;
      } else if (rc == 0 && found == trcW_TRAN_NOT_FOUND) {
        rc = recovery_rollback(context, rmid, xid);
        if (rc == 0) rc = trcW_ROLLBACK_ASSUMED;
      } else if (rc == 0) {
        rc = found;
      }
    }
  }
  if (rc != trcW_ALIEN_TRANSACTION && rc != trcW_TRAN_IN_PROGRESS && rc != trcW_ROLLBACK_ASSUMED &&
      rc != lrcE_OUTCOME_MIXED && rc != lrcW_OUTCOME_PENDING)
    rc = kqiExpect(KJFN_tmiProcessRecoveredXID, 2, rc);
  xtrFNC_EXIT(KJFN_tmiProcessRecoveredXID, rc);
  return rc;
}

// Presumed complete: a prepared participant its resource manager no longer lists has its
// branch ended as decided.
ReturnCode presume_complete(int32_t rmid) {
  xtrFNC_ENTRY(KJFN_tmiPresumeComplete);
  std::vector<TransactionBlock *> blocks;
  ReturnCode rc = indoubt_blocks(KJFN_tmiPresumeComplete, &blocks);
  bool failed = false;
  for (TransactionBlock *b : blocks) {
    if ((b->Flags & tmiTRANF_UNEXPECTED) != 0 || rmid >= b->ParticipantCount) continue;
    ParticipantEntry &p = b->Participants[rmid];
    if ((p.Flags & kListedByScan) != 0) continue;
    if (p.State == tmiPART_PREPARED) {
      if (b->State == tmiTRAN_PREPARED)
        p.State = tmiPART_COMMITTED;
      else if (b->State == tmiTRAN_ROLLING_BACK)
        p.State = tmiPART_ROLLED_BACK;
      else
        failed = inconsistent_block(KJFN_tmiPresumeComplete, 1, static_cast<uint32_t>(rmid), b) != 0;
    } else if (p.State == tmiPART_ACTIVE || p.State == tmiPART_HEURISTIC) {
      failed = inconsistent_block(KJFN_tmiPresumeComplete, 2, static_cast<uint32_t>(rmid), b) != 0;
    }
  }
  if (rc == 0 && failed) rc = krcE_UNEXPECTED_ERROR;
  xtrFNC_EXIT(KJFN_tmiPresumeComplete, rc);
  return rc;
}

}  // namespace

extern "C" ReturnCode tmiRedriveIndoubt(DapContext *context, TransactionBlock *b, int32_t *settled) noexcept {
  TMThreadAnchor *ta = context->CoordinatorThread;
  TransactionBlock *previous = ta->CurrentTransaction;
  *settled = 0;
  ta->CurrentTransaction = b;
  b->Flags &= ~tmiTRANF_OUTCOME_PENDING;
  (void)tmiCommitTransaction(context, b);
  ta->CurrentTransaction = previous;
  if ((b->Flags & (tmiTRANF_OUTCOME_PENDING | tmiTRANF_UNEXPECTED)) != 0) return 0;
  // Settled only in a state a decision leaves, with every participant at an outcome.
  if (b->State != tmiTRAN_NEW && b->State != tmiTRAN_PREPARED && b->State != tmiTRAN_ROLLING_BACK &&
      (b->Flags & tmiTRANF_ONE_PHASE) == 0)
    return inconsistent_block(KJFN_tmiResolveIndoubtList, 1, static_cast<uint32_t>(b->State), b, 2, "Transaction");
  for (int32_t i = 0; i < b->ParticipantCount; ++i) {
    const int32_t s = b->Participants[i].State;
    if (s != tmiPART_IDLE && s != tmiPART_COMMITTED && s != tmiPART_ROLLED_BACK)
      return inconsistent_block(KJFN_tmiResolveIndoubtList, 2, static_cast<uint32_t>(s), b, 2, "Transaction");
  }
  // Only a unit of work whose prepare record was written has a forget record due: one settled in
  // one phase or backed out never had its decision logged.
  ReturnCode rc = tmiRemoveFromIndoubtList(b);
  if (rc == 0) {
    rc = tmiDestroyTransaction(context, &b, b->State == tmiTRAN_PREPARED ? 1 : 0);
    // A forget record that could not be written leaves the block on the transaction list: back on
    // the in-doubt list it stays visible to the listing, and the next re-drive destroys it.
    if (b == nullptr)
      *settled = 1;
    else if (b->TranLink.Kind == lcsKIND_MEMBER)
      rc = kqiCombineCodes(rc, tmiAddToIndoubtList(b));
  }
  return rc;
}

extern "C" ReturnCode tmiResolveIndoubtList(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiResolveIndoubtList);
  std::vector<TransactionBlock *> blocks;
  ReturnCode rc = indoubt_blocks(KJFN_tmiResolveIndoubtList, &blocks);
  bool remain = false;
  for (TransactionBlock *b : blocks) {
    if (rc == xecSTOP_ALL) break;
    // A unit of work with an answer nobody understood waits for the operator.
    if ((b->Flags & tmiTRANF_UNEXPECTED) != 0) {
      remain = true;
      continue;
    }
    int32_t settled = 0;
    rc = kqiCombineCodes(rc, tmiRedriveIndoubt(context, b, &settled));
    remain = remain || settled == 0;
  }
  if (remain && rc != xecSTOP_ALL && (rc >> 24) < 0x10u) rc = lrcW_S_INDOUBTS_REMAIN;
  xtrFNC_EXIT(KJFN_tmiResolveIndoubtList, rc);
  return rc;
}

extern "C" ReturnCode tmiMarkRetry(int32_t rmid) noexcept {
  const TMAnchorBlock *anchor = tmiAnchor();
  RMConfigEntry *list = tmiRMConfigList();
  if (anchor == nullptr || list == nullptr || rmid < 1 || rmid >= anchor->EntryCount) return 0;
  ReturnCode rc = tmiLockTMMutex();
  if (rc == 0) {
    list[rmid].Flags |= tmiRM_RETRY;
    rc = tmiUnlockTMMutex();
  }
  return rc;
}

extern "C" ReturnCode tmiRetryCommits(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiRetryCommits);
  const TMThreadAnchor *ta = context->CoordinatorThread;
  const TMAnchorBlock *anchor = tmiAnchor();
  RMConfigEntry *list = tmiRMConfigList();
  ReturnCode rc = ta == nullptr || anchor == nullptr || list == nullptr
                      ? kqiUnexpected(KJFN_tmiRetryCommits, 1, xecC_E_NOT_INIT)
                      : tmiLockIndoubtMutex();
  if (rc == 0) {
    bool marked = false;
    // Only a connection that has the resource manager open can give it the outcome: the mark of
    // one it has not opened waits for a connection that has.
    for (uint32_t i = 1; rc == 0 && i < ta->SlotCount && static_cast<int32_t>(i) < anchor->EntryCount; ++i) {
      if ((ta->Slots[i].StateFlags & tmiSLOT_OPEN) == 0 || (list[i].Flags & tmiRM_RETRY) == 0) continue;
      if ((rc = tmiLockTMMutex()) == 0) {
        list[i].Flags &= ~tmiRM_RETRY;
        rc = tmiUnlockTMMutex();
      }
      marked = true;
    }
    if (rc == 0 && marked) {
      rc = tmiResolveIndoubtList(context);
      if (rc == lrcW_S_INDOUBTS_REMAIN) rc = 0;
    }
    rc = kqiCombineCodes(rc, tmiUnlockIndoubtMutex());
  }
  xtrFNC_EXIT(KJFN_tmiRetryCommits, rc);
  return rc;
}

extern "C" ReturnCode tmiRecoverResourceMgr(DapContext *context, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_tmiRecoverResourceMgr);
  TMThreadAnchor *ta = context->CoordinatorThread;
  const RMConfigEntry *list = tmiRMConfigList();
  ReturnCode rc = 0;
  if (ta == nullptr || list == nullptr || rmid < 0 || static_cast<uint32_t>(rmid) >= ta->SlotCount) {
    rc = kqiUnexpected(KJFN_tmiRecoverResourceMgr, 1, xecF_E_INVALID_PARAMETER_VALUE);
  } else {
    // This scan decides afresh which prepared participants the resource manager still holds.
    std::vector<TransactionBlock *> blocks;
    rc = indoubt_blocks(KJFN_tmiAssumeNotIndoubt, &blocks);
    for (TransactionBlock *b : blocks)
      if (rmid < b->ParticipantCount) b->Participants[rmid].Flags &= ~kListedByScan;
    int32_t flags = static_cast<int32_t>(TMSTARTRSCAN);
    int32_t n = 0;
    do {
      XID xids[tmiRECOVER_BATCH];
      std::memset(xids, 0, sizeof xids);
      n = tmiXARecover(context, xids, tmiRECOVER_BATCH, rmid, flags);
      flags = static_cast<int32_t>(TMNOFLAGS);
      if (n >= 0 && n <= tmiRECOVER_BATCH) {
        for (int32_t i = 0; i < n; ++i) {
          const ReturnCode r = process_recovered(context, rmid, &xids[i]);
          if (r != trcW_ALIEN_TRANSACTION && r != trcW_TRAN_IN_PROGRESS && r != trcW_ROLLBACK_ASSUMED &&
              r != lrcE_OUTCOME_MIXED)
            rc = kqiCombineCodes(rc, r);
        }
      } else if (n == XAER_RMFAIL) {
        if ((ta->Slots[rmid].StateFlags & tmiSLOT_OPEN) != 0) {
          ta->Slots[rmid].StateFlags &= ~tmiSLOT_OPEN;
          (void)tmiProcessUnavailableRM(context, rmid, tmiCALL_RECOVER);
        }
        rc = trcW_RM_NOT_AVAILABLE;
      } else {
        const TransactionBlock *b = ta->CurrentTransaction;
        char xid[tmiXID_HEX_LENGTH] = "";
        if (b != nullptr) tmiXIDHexText(&b->Xid, xid);
        // The report writes AKJ7605 with the same inserts.
        xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiRecoverResourceMgr), 2, trcE_UNEXPECTED_RM_ERROR,
                xcsInserts(static_cast<uint32_t>(n), static_cast<uint32_t>(rmid), list[rmid].Name, "xa_recover", xid),
                xcsDumpList({{"TM Thread Anchor", ta, ta->Length}}), 0, 0);
        rc = trcE_UNEXPECTED_RM_ERROR;
      }
    } while (n == tmiRECOVER_BATCH && rc == 0);
    if (rc == 0) rc = presume_complete(rmid);
    if (rc == 0) {
      rc = tmiResolveIndoubtList(context);
      if (rc == lrcW_S_INDOUBTS_REMAIN) rc = 0;
    }
  }
  xtrFNC_EXIT(KJFN_tmiRecoverResourceMgr, rc);
  return rc;
}

extern "C" ReturnCode tmiRecoverAllResourceMgrs(DapContext *context, int32_t openOption) noexcept {
  xtrFNC_ENTRY(KJFN_tmiRecoverAllResourceMgrs);
  const TMThreadAnchor *ta = context->CoordinatorThread;
  ReturnCode rc = ta == nullptr ? kqiUnexpected(KJFN_tmiRecoverAllResourceMgrs, 1, xecC_E_NOT_INIT) : 0;
  for (uint32_t i = 0; ta != nullptr && i < ta->SlotCount; ++i) {
    const int32_t rmid = static_cast<int32_t>(i);
    ReturnCode r = (ta->Slots[i].StateFlags & tmiSLOT_OPEN) != 0 ? 0 : tmiOpenResourceMgr(context, rmid, openOption);
    if (r == 0) r = tmiRecoverResourceMgr(context, rmid);
    rc = kqiCombineCodes(rc, r);
  }
  if (ta != nullptr) rc = kqiCombineCodes(rc, tmiCloseAllResourceMgrs(context, 1));
  xtrFNC_EXIT(KJFN_tmiRecoverAllResourceMgrs, rc);
  return rc;
}

extern "C" ReturnCode tmiCheckForIndoubts(DapContext *, int32_t rmid, int32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_tmiCheckForIndoubts);
  *count = 0;
  ReturnCode rc = tmiLockIndoubtMutex();
  if (rc == 0) {
    std::vector<TransactionBlock *> blocks;
    rc = indoubt_blocks(KJFN_tmiCheckForIndoubts, &blocks);
    for (const TransactionBlock *b : blocks)
      if (rmid < b->ParticipantCount && b->Participants[rmid].State == tmiPART_PREPARED) ++*count;
    rc = kqiCombineCodes(rc, tmiUnlockIndoubtMutex());
  }
  xtrFNC_EXIT(KJFN_tmiCheckForIndoubts, rc);
  return rc;
}

extern "C" ReturnCode tmiProcessInactiveRMs(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_tmiProcessInactiveRMs);
  const TMAnchorBlock *anchor = tmiAnchor();
  RMConfigEntry *list = tmiRMConfigList();
  ReturnCode rc = anchor == nullptr || list == nullptr ? kqiUnexpected(KJFN_tmiProcessInactiveRMs, 1, xecC_E_NOT_INIT)
                                                       : 0;
  for (int32_t i = 0; rc == 0 && i < anchor->EntryCount; ++i) {
    RMConfigEntry &e = list[i];
    if ((e.Flags & tmiRM_CONFIGURED) != 0) continue;
    int32_t count = 0;
    if ((rc = tmiCheckForIndoubts(context, i, &count)) != 0) break;
    if (count == 0) {
      // Left out of future participant lists: nothing in doubt needs it.
      e.Flags |= tmiRM_INACTIVE_CLEAN;
    } else {
      (void)xcsDisplayMessageForSubpool(context->Subpool, trcW_MSG_INDOUBT_INACTIVE_RM,
                                        xcsInserts(static_cast<uint32_t>(count), 0, e.Name), xcsDEST_ERRLOG_2);
    }
  }
  xtrFNC_EXIT(KJFN_tmiProcessInactiveRMs, rc);
  return rc;
}
