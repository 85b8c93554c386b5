/*
 * Thread-transaction associations (transaction_associations.h): the cells
 * of a connection's association list, their crash-safe linking and
 * unlinking, and the checks the verbs make before prepare, commit, rollback
 * and close.
 *
 * Records: the connection's atmpThreadData (anchor, current association,
 * operation record, flags), the association cells, the TCB's associated
 * flag and association rmid. Locks: the callers' (the verbs hold the commit
 * mutex, and for start and end the table mutex); RemoveAll takes the commit
 * mutex, then the table mutex per lookup.
 *
 * Crash: a link or unlink is described in the connection's operation record
 * before the list changes (cell_links.h); a process that dies between the
 * stores leaves the record set and the next routine on that list undoes the
 * step before it reads the list. An undone link gives its cell back to the
 * pool: nothing else names it.
 *
 * A removed association's cell stays with the connection as its spare
 * (atmpThreadData.SpareAssociationCell) for its next association, and goes
 * back to the pool only when a spare is there already or the connection
 * ends: the pool's lock is shared by every connection, and a local unit of
 * work took a cell from it at its start (under the table mutex) and gave it
 * back at its commit (under the commit mutex), so that each of the two
 * serial points waited for the other's use of that lock. The spare is
 * unhooked from the area before it is linked, and stored there only after
 * its unlink completed: a process that dies between the two leaks the one
 * cell, never names it twice.
 */
#include "lqm/transactions/transaction_associations.h"

#include <cstring>

#include "ffst.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/xa_verbs.h"
#include "quick_cells.h"
#include "trace.h"

namespace {

constexpr uint32_t kLink = atxASSOCIATION_LINK_OFFSET;

ThreadAssociation *cell_at(const HQC &h) {
  void *p = nullptr;
  if (xstIsNullHQC(h) || xcsHQCtoPTRFn(h, &p) != 0) return nullptr;
  return static_cast<ThreadAssociation *>(p);
}

ReturnCode refuse(FunctionId fid, uint32_t probe, ReturnCode rc, const void *what = nullptr, uint32_t length = 0) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), probe, rc, xcsInserts(),
          what != nullptr ? xcsDumpList({{"TCB", what, length}}) : nullptr, 0, 0);
  return rc;
}

// Another connection's rmid on the transaction: the verbs compared it already, so the state is wrong.
ReturnCode wrong_rmid(FunctionId fid, const TCB *tcb) { return refuse(fid, 20, xecSTOP_ALL, tcb, sizeof *tcb); }

// The association pool of the queue manager.
HQCB pool() {
  const atmpSessionData *s = atmSessionData();
  return s != nullptr ? s->AssociationPool : NULL_HQCB;
}

/*
 * Undoes the list step a dead process left half made on this connection's
 * list; a cell whose link is undone is out of every list and goes back to
 * the pool.
 */
ReturnCode repair(FunctionId fid, atmpThreadData *t) {
  LinkRecord *r = &t->AssociationOperation;
  if (r->Stage == lcsSTAGE_NONE) return 0;
  const bool undoLink = r->Stage == lcsSTAGE_UNLINK;
  const HQC cell = r->Cell;
  ReturnCode rc = lcsLinkRecover(r);
  if (rc == 0 && undoLink) {
    if (ThreadAssociation *a = cell_at(cell)) {
      a->StrucId[0] = '?';
      a->State = atxASSOC_IDLE;
    }
    if (xstEqualHQC(t->CurrentAssociation, cell)) t->CurrentAssociation = NULL_HQC;
    if (ReturnCode f = xcsFreeQuickCell(pool(), cell); f != 0 && !xcsIsStopCode(f)) xcsFFSTUnexpectedRC(fid, 21, f);
  }
  return rc;
}

// The cell of the connection's list that holds the transaction, or null.
ThreadAssociation *search(const atmpThreadData *t, const XTranid &id, HQC *handle) {
  const ThreadAssociation *anchor = cell_at(t->AssociationAnchor);
  if (anchor == nullptr || id.TranType > atmTRAN_XA) return nullptr;
  for (HQC at = anchor->Link.Next;;) {
    ThreadAssociation *a = cell_at(at);
    if (a == nullptr || a->Link.Kind == lcsKIND_HEAD) return nullptr;
    if (atmSameTransaction(&a->Tranid, &id)) {
      if (handle != nullptr) *handle = at;
      return a;
    }
    at = a->Link.Next;
  }
}

bool is_current(const atmpThreadData *t, HSHMEMB h) {
  return (t->Flags & atxTHREAD_HAS_CURRENT) != 0 && xstEqualHSHMEMB(t->CurrentTransaction, h);
}

bool list_empty(const atmpThreadData *t) {
  const ThreadAssociation *anchor = cell_at(t->AssociationAnchor);
  return anchor == nullptr || xstEqualHQC(anchor->Link.Next, t->AssociationAnchor);
}

// A join or resume of a transaction that is past its active state would give it new work.
bool active(const TCB *tcb) { return (tcb->TranState & attSTATE_MASK) == attSTATE_ACTIVE; }

// A cell for a new association: the connection's spare, else one from the pool.
ReturnCode take_cell(atmpThreadData *t, HQC *cell) {
  if (xstIsNullHQC(t->SpareAssociationCell)) return xcsAllocateQuickCell(pool(), cell);
  *cell = t->SpareAssociationCell;
  t->SpareAssociationCell = NULL_HQC;
  lcsStoreFence();
  return 0;
}

// A cell out of the list: the connection's spare when it has none, else back to the pool.
void give_cell(FunctionId fid, uint32_t probe, atmpThreadData *t, HQC cell) {
  if (xstIsNullHQC(t->SpareAssociationCell)) {
    lcsStoreFence();
    t->SpareAssociationCell = cell;
  } else if (ReturnCode f = xcsFreeQuickCell(pool(), cell); f != 0 && !xcsIsStopCode(f)) {
    xcsFFSTUnexpectedRC(fid, probe, f);
  }
}

}  // namespace

extern "C" ReturnCode atxAssociationAdd(attTableContext *c, HSHMEMB h, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_atxAssociationAdd);
  atmpThreadData *t = c->Thread;
  TCB *tcb = attTCBAddress(h);
  HQC cellHandle = NULL_HQC;
  ReturnCode rc = repair(KJFN_atxAssociationAdd, t);
  if (rc != 0) {
  } else if (tcb == nullptr || (t->Flags & atxTHREAD_HAS_CURRENT) != 0 || search(t, tcb->Tranid, nullptr) != nullptr ||
             !active(tcb)) {
    rc = refuse(KJFN_atxAssociationAdd, 1, arcE_XAER_PROTO, tcb, tcb != nullptr ? sizeof *tcb : 0);
  } else if ((rc = take_cell(t, &cellHandle)) != 0) {
    rc = aocStorageResult(KJFN_atxAssociationAdd, 2, rc);
  } else {
    ThreadAssociation *a = cell_at(cellHandle);
    const ThreadAssociation *anchor = cell_at(t->AssociationAnchor);
    if (a == nullptr || anchor == nullptr) {
      rc = refuse(KJFN_atxAssociationAdd, 3, xecSTOP_ALL);
    } else {
      std::memset(a, 0, sizeof *a);
      std::memcpy(a->StrucId, atxASSOCIATION_EYE, 4);
      a->State = atxASSOC_IDLE;
      // At the tail: between the old tail and the anchor. Stage 2: a repair unlinks it again.
      rc = lcsLinkAdd(&t->AssociationOperation, kLink, anchor->Link.Prev, t->AssociationAnchor, cellHandle,
                      lcsSTAGE_UNLINK);
      if (rc == 0) {
        lcsLinkComplete(&t->AssociationOperation);
        a->Tranid = tcb->Tranid;
        a->State = atxASSOC_CURRENT;
        tcb->AssociationRmid = static_cast<uint32_t>(rmid);
        tcb->TranState |= attF_ASSOCIATED;
        t->CurrentTransaction = h;
        t->CurrentAssociation = cellHandle;
        t->Flags |= atxTHREAD_HAS_CURRENT;
      }
    }
  }
  xtrFNC_EXIT(KJFN_atxAssociationAdd, rc);
  return rc;
}

extern "C" ReturnCode atxAssociationRemove(attTableContext *c, HSHMEMB h, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_atxAssociationRemove);
  atmpThreadData *t = c->Thread;
  TCB *tcb = attTCBAddress(h);
  HQC cellHandle = NULL_HQC;
  ThreadAssociation *a = nullptr;
  ReturnCode rc = repair(KJFN_atxAssociationRemove, t);
  if (rc == 0 && is_current(t, h)) t->Flags &= ~atxTHREAD_HAS_CURRENT;
  if (rc != 0) {
  } else if (tcb == nullptr || (a = search(t, tcb->Tranid, &cellHandle)) == nullptr) {
    rc = refuse(KJFN_atxAssociationRemove, 1, arcE_XAER_PROTO, tcb, tcb != nullptr ? sizeof *tcb : 0);
  } else if (tcb->AssociationRmid != static_cast<uint32_t>(rmid)) {
    rc = wrong_rmid(KJFN_atxAssociationRemove, tcb);
  } else {
    tcb->TranState &= ~attF_ASSOCIATED;
    a->State = atxASSOC_IDLE;
    // Stage 1: a repair links it back, and the removal is made again.
    rc = lcsLinkRemove(&t->AssociationOperation, kLink, cellHandle, lcsSTAGE_LINK);
    if (rc == 0) {
      lcsLinkComplete(&t->AssociationOperation);
      if (xstEqualHQC(t->CurrentAssociation, cellHandle)) t->CurrentAssociation = NULL_HQC;
      a->StrucId[0] = '?';
      give_cell(KJFN_atxAssociationRemove, 2, t, cellHandle);
    }
  }
  xtrFNC_EXIT(KJFN_atxAssociationRemove, rc);
  return rc;
}

extern "C" ReturnCode atxAssociationSuspend(attTableContext *c, HSHMEMB h, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_atxAssociationSuspend);
  atmpThreadData *t = c->Thread;
  const TCB *tcb = attTCBAddress(h);
  ThreadAssociation *a = nullptr;
  ReturnCode rc = repair(KJFN_atxAssociationSuspend, t);
  if (rc != 0) {
  } else if (tcb == nullptr || !is_current(t, h) || (a = cell_at(t->CurrentAssociation)) == nullptr) {
    rc = refuse(KJFN_atxAssociationSuspend, 1, arcE_XAER_PROTO, tcb, tcb != nullptr ? sizeof *tcb : 0);
  } else if (tcb->AssociationRmid != static_cast<uint32_t>(rmid)) {
    rc = wrong_rmid(KJFN_atxAssociationSuspend, tcb);
  } else {
    // The transaction stays associated: a commit elsewhere must still find it busy.
    t->Flags &= ~atxTHREAD_HAS_CURRENT;
    a->State = atxASSOC_SUSPENDED;
  }
  xtrFNC_EXIT(KJFN_atxAssociationSuspend, rc);
  return rc;
}

extern "C" ReturnCode atxAssociationResume(attTableContext *c, HSHMEMB h, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_atxAssociationResume);
  atmpThreadData *t = c->Thread;
  const TCB *tcb = attTCBAddress(h);
  HQC cellHandle = NULL_HQC;
  ThreadAssociation *a = nullptr;
  ReturnCode rc = repair(KJFN_atxAssociationResume, t);
  if (rc != 0) {
  } else if (tcb == nullptr || (t->Flags & atxTHREAD_HAS_CURRENT) != 0 ||
             (a = search(t, tcb->Tranid, &cellHandle)) == nullptr) {
    rc = refuse(KJFN_atxAssociationResume, 1, arcE_XAER_PROTO, tcb, tcb != nullptr ? sizeof *tcb : 0);
  } else if (tcb->AssociationRmid != static_cast<uint32_t>(rmid)) {
    rc = wrong_rmid(KJFN_atxAssociationResume, tcb);
  } else if (!active(tcb)) {
    rc = refuse(KJFN_atxAssociationResume, 2, arcE_XAER_PROTO, tcb, sizeof *tcb);
  } else {
    a->State = atxASSOC_IDLE;
    t->CurrentTransaction = h;
    t->CurrentAssociation = cellHandle;
    t->Flags |= atxTHREAD_HAS_CURRENT;
    a->State = atxASSOC_CURRENT;
  }
  xtrFNC_EXIT(KJFN_atxAssociationResume, rc);
  return rc;
}

extern "C" ReturnCode atxAssociationCheckIdle(attTableContext *, HSHMEMB h, uint32_t remove) noexcept {
  xtrFNC_ENTRY(KJFN_atxAssociationCheckIdle);
  const TCB *tcb = attTCBAddress(h);
  ReturnCode rc = 0;
  if (tcb != nullptr && (tcb->TranState & attF_ASSOCIATED) != 0)
    rc = remove != 0 ? static_cast<ReturnCode>(arcE_STILL_ACTIVE)
                     : refuse(KJFN_atxAssociationCheckIdle, 1, arcE_XAER_PROTO, tcb, sizeof *tcb);
  xtrFNC_EXIT(KJFN_atxAssociationCheckIdle, rc);
  return rc;
}

extern "C" ReturnCode atxAssociationCheckActive(attTableContext *c) noexcept {
  xtrFNC_ENTRY(KJFN_atxAssociationCheckActive);
  ReturnCode rc = repair(KJFN_atxAssociationCheckActive, c->Thread);
  if (rc == 0 && !list_empty(c->Thread)) rc = arcE_XAER_PROTO;
  xtrFNC_EXIT(KJFN_atxAssociationCheckActive, rc);
  return rc;
}

extern "C" ReturnCode atxAssociationRemoveAll(attTableContext *c, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_atxAssociationRemoveAll);
  atmpThreadData *t = c->Thread;
  ReturnCode rc = repair(KJFN_atxAssociationRemoveAll, t);
  if (rc == 0 && !list_empty(t)) {
    if ((rc = atmLockCommitMutex(c->Dap)) != 0) {
      rc = refuse(KJFN_atxAssociationRemoveAll, 1, xecSTOP_ALL);
    } else {
      const bool keepPrepared = (c->Dap->Options & atxCONTEXT_KEEP_PREPARED) != 0;
      while (rc == 0 && !list_empty(t)) {
        const HQC first = cell_at(t->AssociationAnchor)->Link.Next;
        const ThreadAssociation *a = cell_at(first);
        HSHMEMB h = NULL_HSHMEMB;
        if ((rc = atmLockTTMutex(c->Dap)) == 0) {
          rc = attLookupTransaction(c, &a->Tranid, &h);
          rc = aocCombineCodes(rc, atmUnlockTTMutex(c->Dap, rc));
        }
        TCB *tcb = rc == 0 ? attTCBAddress(h) : nullptr;
        if (rc == 0 && tcb == nullptr) rc = xecSTOP_ALL;
        // A transaction that stays in doubt keeps its flags: its coordinator decides its outcome.
        const bool inDoubt = tcb != nullptr && keepPrepared && (tcb->TranState & attSTATE_MASK) == attSTATE_PREPARED;
        if (rc == 0) {
          if (!inDoubt) tcb->TranState |= attF_ROLLBACK_ONLY;
          rc = atxEnd(c, h, rmid, atxEND_TMFAIL);
          if (rc == arcI_XA_RBTIMEOUT) rc = 0;
        }
        if (rc == 0 && !inDoubt) {
          rc = atxRollback(c, h, rmid, 0, 1);
          if (rc == arcI_XA_RBTIMEOUT) rc = 0;
        }
        // Each round must take the first cell away, or the walk would never end.
        if (rc == 0 && !list_empty(t) && xstEqualHQC(cell_at(t->AssociationAnchor)->Link.Next, first)) rc = xecSTOP_ALL;
        if (rc != 0) rc = refuse(KJFN_atxAssociationRemoveAll, 2, xecSTOP_ALL, tcb, tcb != nullptr ? sizeof *tcb : 0);
      }
      rc = aocCombineCodes(rc, atmUnlockCommitMutex(c->Dap, rc));
    }
  }
  xtrFNC_EXIT(KJFN_atxAssociationRemoveAll, rc);
  return rc;
}
