/*
 * The store's resource-manager verbs (xa_verbs.h): open, close, start, end,
 * prepare, commit and rollback of the store's own transactions, the start
 * and soft-log duplicate records, and the queue locks of a sync point.
 *
 * Records: the connection's atmpThreadData (open words, rmid, current
 * transaction), the commit and table recovery records of atmpSessionData,
 * the TCB's state, flags and LSNs, the QHandles' TranLockWord.
 *
 * Locks: the caller's commit mutex (and table mutex for start and end); the
 * verbs take the table mutex at the last step of commit and rollback, a
 * transaction's association mutex from start to end, its data mutex for a
 * flag change, and each queue's object lock from the lock step of a sync
 * point to its unlock step.
 *
 * Crash: a dead process leaves the commit RecFlags naming its operation and
 * step; atmReaper (the repair after a dead process) calls the perform half
 * again, which resumes at that step: every step either repeats safely (the
 * store skips entries it applied already) or was recorded as done.
 */
#include "lqm/transactions/xa_verbs.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/sync_point.h"
#include "lqm/transactions/transaction_log.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_neighbours.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kClassMask = 0xFF000000u;
constexpr uint32_t kMaxUncommitted = 10000u;

uint32_t class_of(ReturnCode rc) { return rc & kClassMask; }

ReturnCode report(FunctionId fid, uint32_t probe, ReturnCode rc, DumpTripletList *dumps = nullptr) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), probe, rc, xcsInserts(rc), dumps, 0, 0);
  return rc;
}

// The codes every verb passes unchanged; any other becomes 0x20800893 after a report.
ReturnCode passed(FunctionId fid, uint32_t probe, ReturnCode rc, std::initializer_list<ReturnCode> also = {}) {
  if (aocAlwaysPassed(rc)) return rc;
  for (ReturnCode a : also)
    if (rc == a) return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

bool is_open(const atmpThreadData *t) { return (t->OpenWord & atxOPEN_BIT) != 0; }

DumpTripletList *dump_tcb(const TCB *tcb, const atmpThreadData *t) {
  return xcsDumpList({{"TCB", tcb, tcb != nullptr ? uint32_t{sizeof *tcb} : 0u}, {"ThreadData", t, sizeof *t}});
}

// Open for the connection and the connection's rmid.
ReturnCode common_checks(FunctionId fid, attTableContext *c, int32_t rmid, const TCB *tcb = nullptr) {
  if (!is_open(c->Thread)) return report(fid, 90, arcE_XAER_PROTO, dump_tcb(tcb, c->Thread));
  if (rmid != c->Thread->Rmid) return report(fid, 91, arcE_XAER_INVAL, xcsDumpList({{"rmid", &rmid, 4}}));
  return 0;
}

uint32_t state_of(const TCB *tcb) { return tcb->TranState & attSTATE_MASK; }
void set_state(TCB *tcb, uint32_t state) { tcb->TranState = (tcb->TranState & ~attSTATE_MASK) | state; }
bool logged(const TCB *tcb) { return (tcb->TranState & attF_LOGGED) != 0; }

atmCommitRecord &commit_record() { return atmSessionData()->Commit; }
// A repair after a dead process (atmReaper) is running the operation.
bool repairing() { return (atmSessionData()->Commit.RecFlags & atxREC_REPAIRING) != 0; }
// Each recorded step is a point a crash test may end the process at ("atx-step-0x701").
void step_point() {
#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
  char name[32];
  std::snprintf(name, sizeof name, "atx-step-0x%x", atmSessionData()->Commit.RecFlags & attREC_LOW_MASK);
  xcsCrashPoint(name);
#endif
}
void set_step(uint32_t step) {
  atmCommitRecord &r = commit_record();
  lcsStoreFence();
  r.RecFlags = (r.RecFlags & ~atxREC_STEP_MASK) | (step & atxREC_STEP_MASK);
  lcsStoreFence();
  step_point();
}
void clear_operation() {
  atmCommitRecord &r = commit_record();
  lcsStoreFence();
  r.RecFlags &= ~attREC_LOW_MASK;
  lcsStoreFence();
}
// Records the transaction and ORs the operation into bits 8-15, which are zero when one begins.
void begin_operation(HSHMEMB tcb, uint32_t operation) {
  atmCommitRecord &r = commit_record();
  r.Transaction = tcb;
  r.RecordLSN = kNullLSN;
  lcsStoreFence();
  r.RecFlags |= operation;
  lcsStoreFence();
  step_point();
}

// The queue manager's uncommitted-message limit: its object's MAXUMSGS, else the default.
uint32_t uncommitted_limit() {
  const SessionAnchor *anchor = labpSessionAnchor;
  if (anchor == nullptr) return kMaxUncommitted;
  void *address = nullptr;
  HSHMEMB object = anchor->Dap.QMgrObject;
  if (object.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&object, &address) != 0 || address == nullptr)
    return kMaxUncommitted;
  const int32_t limit = static_cast<const QHandle *>(address)->Attributes.QMgr.UncommittedLimit;
  return limit > 0 ? static_cast<uint32_t>(limit) : kMaxUncommitted;
}

/*
 * One record of the verbs: owner 0x300, the transaction's identifier (the
 * null one without a transaction) and the given previous LSN.
 */
ReturnCode write_record(attTableContext *c, const TCB *tcb, uint32_t type, const void *body, uint32_t length,
                        uint32_t options, uint32_t extra, HQC space, LSN previous, LSN *out) {
  ALRH h{};
  std::memcpy(h.Eyecatcher, almALRH_EYE, 4);
  h.Version = almALRH_VERSION;
  h.LogRecdOwnr = almOWNER_TRANSACTIONS;
  h.LogRecdType = type;
  if (tcb != nullptr)
    h.Tranid = tcb->Tranid;
  else
    atmBuildNullXTranid(&h.Tranid);
  h.Qid = NULL_QID;
  h.PrevLSN = previous;
  const void *pieces[1] = {body};
  const uint32_t lengths[1] = {length};
  LSN lsn{};
  const ReturnCode rc = almLogIt(c->Dap, &h, options, 1, pieces, lengths, extra, space, &lsn);
  if (rc == 0 && out != nullptr) *out = lsn;
  return rc;
}

// A completion record (771, 772, 774) of a logged transaction, charged to its reservation.
ReturnCode write_completion(attTableContext *c, TCB *tcb, uint32_t type, uint32_t options, LSN *out) {
  const uint32_t body = 1;
  return write_record(c, tcb, type, &body, sizeof body, options, 0, tcb->SpaceHandle, tcb->LastLSN, out);
}

QHandle *queue_of(const SLE *e) {
  void *address = nullptr;
  if (e->Queue.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&e->Queue, &address) != 0) return nullptr;
  return static_cast<QHandle *>(address);
}

// Every entry of the soft log in force that names a queue the transaction locks, in order.
template <typename F>
ReturnCode for_each_locked_queue(const TCB *tcb, F f) {
  for (uint32_t k = 0; k < tcb->SLECount; ++k) {
    SLE *e = atmSoftLogEntry(tcb, k);
    if (e == nullptr || (e->Flags & atmSLE_FILLED) == 0) continue;
    QHandle *qh = queue_of(e);
    if (qh == nullptr) continue;
    bool stop = false;
    const ReturnCode rc = f(e, qh, &stop);
    if (stop) return rc;
  }
  return 0;
}

bool owns_mutex(HMTX m) {
  uint32_t owned = 0;
  return xcsQueryMutexSem(m, &owned) == 0 && owned != 0;
}

// Sets flags of the transaction under its data mutex.
ReturnCode set_flags_locked(attTableContext *c, HSHMEMB h, TCB *tcb, uint32_t flags) {
  ReturnCode rc = atmAcquireDataMutex(c->Dap, h);
  if (rc == 0) {
    tcb->TranState |= flags;
    rc = atmReleaseDataMutex(c->Dap, h);
  }
  return rc;
}

// The last step of commit and rollback: under the table mutex the entry leaves or moves.
ReturnCode finish_in_table(attTableContext *c, HSHMEMB h, bool remove, FunctionId fid) {
  ReturnCode rc = atmLockTTMutex(c->Dap);
  if (rc != 0) return report(fid, 80, xecSTOP_ALL);
  atmpSessionData *s = atmSessionData();
  clear_operation();
  s->EntryInWork = h;
  if (remove) {
    attSetRecFlags(s, attREC_REMOVE);
    rc = attRemoveTransaction(c, h);
    if (rc == 0) rc = attDeallocateTransaction(c, h);
  } else {
    attSetRecFlags(s, attREC_MOVE);
    rc = attMoveTransaction(c, h);
    if (rc == xecSTOP_ALL) s->RecFlags |= attREC_BROKEN;
  }
  rc = passed(fid, 81, rc);
  rc = aocCombineCodes(rc, atmUnlockTTMutex(c->Dap, rc));
  return rc;
}

}  // namespace

// The commit a thread left with its record unforced, owing the force and its store work (atxDeferCommitForce).
namespace {
struct DeferredCommit {
  bool On = false;
  bool Owed = false;
  LSN Lsn{};
  HSHMEMB Transaction{};
};
thread_local DeferredCommit deferral;
}  // namespace

extern "C" void atxDeferCommitForce(uint32_t on) noexcept {
  deferral.On = on != 0;
  if (on != 0) deferral.Owed = false;
}

extern "C" uint32_t atxTakeDeferredForce(LSN *lsn, HSHMEMB *tcb) noexcept {
  if (!deferral.Owed) return 0;
  deferral.Owed = false;
  if (lsn != nullptr) *lsn = deferral.Lsn;
  if (tcb != nullptr) *tcb = deferral.Transaction;
  return 1;
}

extern "C" int atxIsCurrent(const atmpThreadData *t, HSHMEMB tcb) noexcept {
  return (t->Flags & atxTHREAD_CURRENT) != 0 && xstEqualHSHMEMB(t->CurrentTransaction, tcb) ? 1 : 0;
}

// ---- open and close ----

extern "C" ReturnCode atxOpen(attTableContext *c, const char *, int32_t rmid, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_atxOpen);
  ReturnCode rc = 0;
  atmpThreadData *t = c->Thread;
  if (is_open(t)) {
    rc = rmid == t->Rmid ? 0u : arcE_XAER_RMERR;
  } else {
    t->Rmid = rmid;
    t->State |= atxOPEN_BIT;
    t->OpenWord |= atxOPEN_BIT;
  }
  xtrFNC_EXIT(KJFN_atxOpen, rc);
  return rc;
}

extern "C" ReturnCode atxClose(attTableContext *c, const char *, int32_t rmid, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_atxClose);
  ReturnCode rc = 0;
  atmpThreadData *t = c->Thread;
  if (!is_open(t)) {
    rc = 0;
  } else if (rmid != t->Rmid) {
    rc = arcE_XAER_INVAL;
  } else if (atxAssociationCheckActive(c) != 0) {
    rc = report(KJFN_atxClose, 1, arcE_XAER_PROTO, dump_tcb(nullptr, t));
  } else {
    t->State &= ~atxOPEN_BIT;
    t->OpenWord &= ~atxOPEN_BIT;
  }
  xtrFNC_EXIT(KJFN_atxClose, rc);
  return rc;
}

// ---- start ----

extern "C" ReturnCode atxPerformStartTCB(attTableContext *c, const XTranid *id, int32_t, int32_t,
                                         HSHMEMB *out) noexcept {
  xtrFNC_ENTRY(KJFN_atxPerformStart);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  const uint32_t operation = s->RecFlags & attREC_LOW_MASK;
  if (operation == 0) {
    HSHMEMB h = NULL_HSHMEMB;
    rc = attAllocateTransaction(c, id, uncommitted_limit(), &h);
    if (rc != 0) {
      report(KJFN_atxPerformStart, 1, rc);
    } else if ((rc = attAddTransaction(c, h)) != 0) {
      report(KJFN_atxPerformStart, 2, rc);
    } else {
      attSetRecFlags(s, 0);
      if (out != nullptr) *out = h;
    }
  } else if (operation == attREC_START || operation == attREC_START_WRITTEN) {
    const HSHMEMB h = s->EntryInWork;
    TCB *tcb = attTCBAddress(h);
    if (tcb == nullptr) {
      rc = report(KJFN_atxPerformStart, 3, xecSTOP_ALL);
    } else if (operation == attREC_START) {
      const bool repairing = (s->RecFlags & attREC_REPAIRING) != 0;
      if (xstIsNullHQC(tcb->SpaceHandle)) rc = almAllocateSpaceHdl(c->Dap, &tcb->SpaceHandle);
      if (rc == 0) {
        const uint32_t body[2] = {1u, tcb->SoftLogLimit};
        LSN lsn{};
        rc = write_record(c, tcb, atxREC_START, body, sizeof body,
                          almLOG_STARTS_UNIT | (repairing ? almLOG_PRIVILEGED : 0u), atxSTART_RESERVATION,
                          tcb->SpaceHandle, kNullLSN, &lsn);
        if (rc != 0) {
          if (repairing)
            report(KJFN_atxPerformStart, 4, rc);
          else
            attSetRecFlags(s, 0);
        } else {
          s->ImageRecordLSN = lsn;
          tcb->TranState |= attF_LOGGED;
          attSetRecFlags(s, attREC_START_WRITTEN);
        }
      }
    }
    if (rc == 0 && tcb != nullptr && (s->RecFlags & attREC_LOW_MASK) == attREC_START_WRITTEN) {
      // The start record's LSN, kept in the table recovery record, opens the transaction's chain.
      tcb->FirstLSN = s->ImageRecordLSN;
      tcb->LastLSN = s->ImageRecordLSN;
      KJM_CRASH_POINT("atx-start-written");
      attSetRecFlags(s, attREC_MOVE);
      rc = attMoveTransaction(c, h);
      if (rc == 0 && out != nullptr) *out = h;
    }
  } else {
    rc = report(KJFN_atxPerformStart, 5, xecSTOP_ALL, xcsDumpList({{"RecFlags", &s->RecFlags, 4}}));
  }
  xtrFNC_EXIT(KJFN_atxPerformStart, rc);
  return rc;
}

extern "C" ReturnCode atxPerformStart(DapContext *context, const XTranid *id, int32_t rmid, int32_t flags) noexcept {
  attTableContext c{};
  ReturnCode rc = attTableContextOf(context, &c);
  if (rc == 0) rc = atxPerformStartTCB(&c, id, rmid, flags, nullptr);
  return rc;
}

extern "C" ReturnCode atxHardenStart(attTableContext *c, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_atxHardenStart);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  const TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr) {
    rc = report(KJFN_atxHardenStart, 1, lrcE_UNEXPECTED_ERROR);
  } else {
    s->EntryInWork = h;
    lcsStoreFence();
    s->RecFlags |= attREC_START;
    const XTranid id = tcb->Tranid;
    rc = atxPerformStartTCB(c, &id, c->Thread->Rmid, 0, nullptr);
  }
  xtrFNC_EXIT(KJFN_atxHardenStart, rc);
  return rc;
}

extern "C" ReturnCode atxLogDuplicateSoftLog(attTableContext *c, HSHMEMB h, LSN recorded, LSN *prevLSN) noexcept {
  xtrFNC_ENTRY(KJFN_atxLogDuplicateSoftLog);
  const TCB *tcb = attTCBAddress(h);
  struct {
    uint32_t one;
    LSN lsn;
  } __attribute__((packed)) body{1u, recorded};
  static_assert(sizeof body == 12, "the duplicate's body is a word and an LSN");
  LSN lsn{};
  const ReturnCode rc =
      write_record(c, tcb, atxREC_DUPLICATE_SOFT_LOG, &body, sizeof body, 0, 0, NULL_HQC, *prevLSN, &lsn);
  if (rc == 0) {
    *prevLSN = lsn;
    atmpSessionData *s = atmSessionData();
    s->ImageFirstLSN = recorded;
    s->ImageRecordLSN = lsn;
  }
  xtrFNC_EXIT(KJFN_atxLogDuplicateSoftLog, rc);
  return rc;
}

namespace {

bool taken(ReturnCode rc) { return rc == 0 || rc == xecL_W_SEM_OWNER_DIED; }

/*
 * The association mutex of a branch to join: taken at once, or after a wait
 * for the connection that holds it, with neither the table nor the commit
 * mutex held. Nothing pins the entry meanwhile: its holder may end it and
 * the block go back to a pool or start another transaction, so the wait only
 * watches the mutex, gives it up at once and the branch is looked up again
 * by its identifier under both mutexes, until it is found with its
 * association mutex free or is found no more. The mutex of a block is thus
 * held by a joiner only under the table mutex, with the entry in the table,
 * or for the moment of the watch. 0 with *h and *tcb the entry (its mutex
 * held); arcE_XAER_NOTA when the branch ended; 0x40406110 when the mutexes
 * could not be taken again.
 */
ReturnCode join_branch(attTableContext *c, const XTranid *id, HSHMEMB *h, TCB **tcb) {
  for (;;) {
    ReturnCode rc = xcsRequestMutexSem((*tcb)->AssociationMutex, 0);
    if (taken(rc)) return 0;
    if (rc != xecL_W_TIMEOUT) return passed(KJFN_atxStart, 4, rc);
    const HMTX association = (*tcb)->AssociationMutex;
    const bool commitHeld = (aocThreadAnchor(c->Dap)->LockFlags & aocLOCK_COMMIT) != 0;
    atmUnlockTTMutex(c->Dap, 0);
    if (commitHeld) atmUnlockCommitMutex(c->Dap, 0);
    KJM_CRASH_POINT("atx-join-waiting");
    if (taken(aocRequestMutex(association))) xcsReleaseMutexSem(association);
    rc = commitHeld ? atmLockCommitMutex(c->Dap) : 0u;
    if (rc == 0) rc = atmLockTTMutex(c->Dap);
    if (rc != 0) return report(KJFN_atxStart, 3, xecSTOP_ALL);
    rc = attLookupTransaction(c, id, h);
    if (rc != 0) return rc == arcE_XAER_NOTA ? rc : passed(KJFN_atxStart, 8, rc);
    *tcb = attTCBAddress(*h);
    if (*tcb == nullptr) return report(KJFN_atxStart, 9, xecSTOP_ALL);
  }
}

}  // namespace

extern "C" ReturnCode atxStart(attTableContext *c, XTranid id, int32_t rmid, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_atxStart);
  atmpThreadData *t = c->Thread;
  ReturnCode rc = common_checks(KJFN_atxStart, c, rmid);
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = nullptr;
  bool resumed = false, holdsAssociation = false;
  const bool join = (flags & atxTMJOIN) != 0, resume = (flags & atxTMRESUME) != 0;
  if (rc == 0 && (t->Flags & atxTHREAD_CURRENT) != 0) rc = report(KJFN_atxStart, 1, arcE_XAER_PROTO, dump_tcb(nullptr, t));
  // The refusals above go back as they are: an XA caller tells them from a failure of the store.
  if (rc == 0) {
    rc = attLookupTransaction(c, &id, &h);
    if (rc == 0) {
      tcb = attTCBAddress(h);
      if (!join && !resume) {
        rc = report(KJFN_atxStart, 2, arcE_XAER_DUPID, xcsDumpList({{"XTranid", &id, sizeof id}}));
      } else if (join) {
        rc = join_branch(c, &id, &h, &tcb);
        if (rc == 0) {
          holdsAssociation = true;
          if ((tcb->TranState & attF_ASSOCIATED) != 0) rc = arcE_XAER_PROTO;
        }
      } else {
        resumed = true;
      }
    } else if (rc == arcE_XAER_NOTA) {
      if (join || resume) {
        rc = report(KJFN_atxStart, 5, arcE_XAER_NOTA, xcsDumpList({{"XTranid", &id, sizeof id}}));
      } else {
        rc = atxPerformStartTCB(c, &id, rmid, flags, &h);
        if (rc == 0) {
          tcb = attTCBAddress(h);
          // A block fresh from a pool: only a joiner of the transaction it held before can
          // hold its mutex, for the moment of its watch (join_branch), and gives it up at once.
          rc = xcsRequestMutexSem(tcb->AssociationMutex, 0);
          if (rc == xecL_W_TIMEOUT) rc = aocRequestMutex(tcb->AssociationMutex);
          holdsAssociation = taken(rc);
          rc = holdsAssociation ? 0u : report(KJFN_atxStart, 6, xecSTOP_ALL);
        }
      }
    } else {
      rc = passed(KJFN_atxStart, 7, rc);
    }
  }
  if (rc == 0 && (tcb->TranState & attF_ROLLBACK_ONLY) != 0) rc = arcI_XA_RBTIMEOUT;
  if (rc == 0) rc = resumed ? atxAssociationResume(c, h, rmid) : atxAssociationAdd(c, h, rmid);
  // A join or start that takes no association gives the association mutex back at once.
  if (rc != 0 && holdsAssociation && !resumed) xcsReleaseMutexSem(tcb->AssociationMutex);
  xtrFNC_EXIT(KJFN_atxStart, rc);
  return rc;
}

// ---- end ----

extern "C" ReturnCode atxEnd(attTableContext *c, HSHMEMB h, int32_t rmid, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_atxEnd);
  TCB *tcb = attTCBAddress(h);
  ReturnCode rc = common_checks(KJFN_atxEnd, c, rmid, tcb);
  bool rollbackOnly = false;
  if (rc == 0 && tcb == nullptr) rc = report(KJFN_atxEnd, 1, arcE_XAER_PROTO);
  if (rc == 0) {
    rollbackOnly = (tcb->TranState & attF_ROLLBACK_ONLY) != 0;
    if (rollbackOnly) flags = atxTMSUCCESS;
    if ((flags & atxTMSUSPEND) != 0) {
      rc = atxAssociationSuspend(c, h, rmid);
    } else {
      if (owns_mutex(tcb->AssociationMutex)) xcsReleaseMutexSem(tcb->AssociationMutex);
      rc = atxAssociationRemove(c, h, rmid);
    }
  }
  if (rc == 0 && rollbackOnly) rc = arcI_XA_RBTIMEOUT;
  xtrFNC_EXIT(KJFN_atxEnd, rc);
  return rc;
}

// ---- the queues of a transaction ----

extern "C" ReturnCode atxLockTranQHandles(attTableContext *c, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_atxLockTranQHandles);
  const TCB *tcb = attTCBAddress(h);
  const uint32_t kind = (commit_record().RecFlags & atxREC_REPAIRING) != 0 ? atxQLOCK_REPAIR : atxQLOCK_RUNNING;
  ReturnCode rc = tcb == nullptr ? report(KJFN_atxLockTranQHandles, 1, xecSTOP_ALL) : 0u;
  if (rc == 0) {
    rc = for_each_locked_queue(tcb, [&](SLE *, QHandle *qh, bool *stop) -> ReturnCode {
      if ((qh->TranLockWord & kind) != 0) return 0;
      ReturnCode r = aocLockQHandle(c->Dap, qh);
      if (r == xecL_W_SEM_OWNER_DIED) r = 0;
      if (r != 0) {
        *stop = true;
        // A repair that cannot lock leaves the unit whole for the restart: nothing is damaged.
        if (kind == atxQLOCK_REPAIR) {
          atxGiveUpRepair(c, h);
        } else {
          qh->TranLockWord &= ~atxQLOCK_MASK;
          atxMarkDeadTransaction(c, h, 1);
        }
        return report(KJFN_atxLockTranQHandles, 2, xecSTOP_ALL, xcsDumpList({{"QHandle", qh, sizeof *qh}}));
      }
      qh->TranLockWord |= kind;
      return 0;
    });
  }
  xtrFNC_EXIT(KJFN_atxLockTranQHandles, rc);
  return rc;
}

namespace {

// A zombie queue (deleted while open) that nothing uses any more.
bool zombie_may_go(const QHandle *qh) {
  if ((qh->Flags & aocF_NOT_LIVE) == 0 || (qh->Flags & (aocF_ZOMBIE | aocF_OPERATION)) != 0) return false;
  return qh->ObjectType != apiOT_LOCAL_QUEUE || qh->Attributes.Local.StoreWord1 == 0;
}

ReturnCode release_passed(ReturnCode rc) {
  if (aocAlwaysPassed(rc)) return rc;
  xcsFFSTUnexpectedRC(KJFN_atxUnlockTranQHandles, 3, rc);
  return lrcE_UNEXPECTED_ERROR;
}

}  // namespace

extern "C" ReturnCode atxUnlockTranQHandles(attTableContext *c, HSHMEMB h, uint32_t unlock) noexcept {
  xtrFNC_ENTRY(KJFN_atxUnlockTranQHandles);
  const TCB *tcb = attTCBAddress(h);
  ReturnCode rc = tcb == nullptr ? report(KJFN_atxUnlockTranQHandles, 1, xecSTOP_ALL) : 0u;
  bool zombie = false;
  if (rc == 0) {
    for_each_locked_queue(tcb, [&](SLE *, QHandle *qh, bool *stop) -> ReturnCode {
      if ((qh->TranLockWord & atxQLOCK_MASK) == 0) return 0;
      qh->TranLockWord &= ~atxQLOCK_MASK;
      if ((qh->Flags & aocF_NOT_LIVE) != 0) zombie = true;
      if (unlock != 0) rc = aocCombineCodes(rc, release_passed(aocUnlockQHandle(c->Dap, qh)));
      *stop = xcsIsStopCode(rc) != 0;
      return rc;
    });
  }
  if (tcb != nullptr && zombie) {
    // A queue deleted while the transaction had it may go now; its entries then name nothing.
    for_each_locked_queue(tcb, [&](SLE *, QHandle *qh, bool *) -> ReturnCode {
      if (!zombie_may_go(qh)) return 0;
      const HSHMEMB gone = qh->Self;
      if (aocDeleteZombie(c->Dap, qh, nullptr, nullptr) == 0) {
        for (uint32_t k = 0; k < tcb->SLECount; ++k)
          if (SLE *e = atmSoftLogEntry(tcb, k); e != nullptr && xstEqualHSHMEMB(e->Queue, gone))
            e->Flags &= ~(atmSLE_FILLED | aqsSLE_COMPLETE);
      }
      return 0;
    });
  }
  xtrFNC_EXIT(KJFN_atxUnlockTranQHandles, rc);
  return rc;
}

extern "C" ReturnCode atxMarkDeadTransaction(attTableContext *c, HSHMEMB h, uint32_t locked) noexcept {
  xtrFNC_ENTRY(KJFN_atxMarkDeadTransaction);
  atmCommitRecord &r = commit_record();
  r.RecFlags = (r.RecFlags & ~attREC_LOW_MASK) | atxOP_MARK_DEAD;
  const TCB *tcb = attTCBAddress(h);
  ReturnCode rc = 0;
  if (tcb != nullptr) {
    for_each_locked_queue(tcb, [&](SLE *, QHandle *qh, bool *) -> ReturnCode {
      aocMarkDamagedObject(c->Dap, qh);
      const bool ours = (qh->TranLockWord & atxQLOCK_MASK) != 0;
      qh->TranLockWord &= ~atxQLOCK_MASK;
      if (locked != 0 && ours && owns_mutex(qh->Mutex)) {
        const ReturnCode u = aocUnlockQHandle(c->Dap, qh);
        if (u != 0) rc = aocCombineCodes(rc, report(KJFN_atxMarkDeadTransaction, 1, release_passed(u)));
      }
      return 0;
    });
  }
  clear_operation();
  xtrFNC_EXIT(KJFN_atxMarkDeadTransaction, rc);
  return rc;
}

/*
 * A repair (atmReaper) that cannot finish the commit or rollback it resumed:
 * the queues it locked itself (the repair's kind of transaction lock) are
 * let go, the dead process's marks stay, and the commit recovery record keeps
 * the operation and its step. Nothing is marked damaged: the next taker of
 * the commit mutex tries again, or the restart passes finish the unit from
 * the log, where its outcome record already is.
 */
extern "C" void atxGiveUpRepair(attTableContext *c, HSHMEMB h) noexcept {
  const TCB *tcb = attTCBAddress(h);
  if (tcb == nullptr) return;
  for_each_locked_queue(tcb, [&](SLE *, QHandle *qh, bool *) -> ReturnCode {
    if ((qh->TranLockWord & atxQLOCK_REPAIR) == 0) return 0;
    qh->TranLockWord &= ~atxQLOCK_REPAIR;
    if (owns_mutex(qh->Mutex)) {
      const ReturnCode u = aocUnlockQHandle(c->Dap, qh);
      if (u != 0) report(KJFN_atxUnlockTranQHandles, 4, release_passed(u));
    }
    return 0;
  });
}

// A store failure in the resumed commit or rollback of a repair: the code it leaves with.
ReturnCode repair_left(attTableContext *c, HSHMEMB h, FunctionId fid, uint32_t probe, ReturnCode store) {
  atxGiveUpRepair(c, h);
  return xcsIsStopCode(store) ? store : report(fid, probe, passed(fid, probe, store));
}

// ---- prepare ----

extern "C" ReturnCode atxPerformPrepare(attTableContext *c, HSHMEMB h, int32_t, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_atxPerformPrepare);
  TCB *tcb = attTCBAddress(h);
  atmCommitRecord &r = commit_record();
  ReturnCode rc = 0;
  uint32_t step = r.RecFlags & attREC_LOW_MASK;
  if (tcb == nullptr) step = 0;
  if (step == atxOP_PREPARE) {
    if (logged(tcb)) {
      const uint32_t body = 1;
      // Marked before the record, so that a repair resuming this prepare also leaves the files alone.
      const bool unforced = (c->Dap->Options & atxCONTEXT_UNFORCED_PREPARE) != 0;
      if (unforced) __atomic_fetch_or(&tcb->TranState, attF_PREPARE_UNFORCED, __ATOMIC_ACQ_REL);
      const uint32_t options = unforced ? 0u : almLOG_FORCE;
      rc = write_record(c, tcb, atxREC_PREPARE, &body, sizeof body, options, 0, NULL_HQC, tcb->LastLSN, &r.RecordLSN);
      if (rc != 0) {
        report(KJFN_atxPerformPrepare, 1, rc);
        if (class_of(rc) <= 0x20000000u && !xcsIsStopCode(rc)) {
          clear_operation();
          rc = arcE_XAER_RMERR;
        }
      }
    }
    if (rc == 0 && (tcb->TranState & attF_PREPARE_UNFORCED) != 0) KJM_CRASH_POINT("atx-unforced-prepare-written");
    if (rc == 0) set_step(step = atxOP_PREPARE | 1u);
  }
  if (rc == 0 && step == (atxOP_PREPARE | 1u)) {
    if (logged(tcb) && (rc = atmUpdateTranLastLSN(c->Dap, h, &r.RecordLSN)) != 0)
      rc = report(KJFN_atxPerformPrepare, 2, xecSTOP_ALL);
    if (rc == 0) set_step(step = atxOP_PREPARE | 2u);
  }
  if (rc == 0 && step == (atxOP_PREPARE | 2u) && (tcb->TranState & attF_PREPARE_UNFORCED) != 0) {
    /*
     * The prepare record may not be on disk yet, nor the records of the unit's puts and gets
     * before it: the queue files get none of the links those records describe, which stay
     * owed. Written now, a crash before the log reached them would leave a file whose chains
     * hold work the restart does not know of. The commit or rollback writes them, behind a
     * record on disk; a checkpoint meanwhile treats them as an active unit's.
     */
    set_state(tcb, attSTATE_PREPARED);
  } else if (rc == 0 && step == (atxOP_PREPARE | 2u)) {
    if (atxLockTranQHandles(c, h) != 0) {
      rc = xecSTOP_ALL;
    } else {
      rc = aqmSyncPoint(c->Dap, h, aqsSYNC_PREPARE);
      if (rc != 0 && class_of(rc) > 0x10000000u) {
        if (!xcsIsStopCode(rc)) {
          set_flags_locked(c, h, tcb, attF_ROLLBACK_ONLY);
          rc = arcI_XA_RBROLLBACK;
        }
      }
      const ReturnCode u = atxUnlockTranQHandles(c, h, 1);
      if (rc != xecSTOP_ALL && (u == xecSTOP_ALL || class_of(u) > class_of(rc))) rc = u;
      if (rc == 0) set_state(tcb, attSTATE_PREPARED);
    }
  } else if (rc == 0 && step != (atxOP_PREPARE | 2u)) {
    rc = report(KJFN_atxPerformPrepare, 3, lrcE_UNEXPECTED_ERROR, xcsDumpList({{"RecFlags", &r.RecFlags, 4}}));
  }
  if (rc == 0 || rc == arcI_XA_RBROLLBACK || rc == arcI_XA_RBTIMEOUT) clear_operation();
  xtrFNC_EXIT(KJFN_atxPerformPrepare, rc);
  return rc;
}

extern "C" ReturnCode atxPrepare(attTableContext *c, HSHMEMB h, int32_t rmid, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_atxPrepare);
  TCB *tcb = attTCBAddress(h);
  ReturnCode rc = common_checks(KJFN_atxPrepare, c, rmid, tcb);
  if (rc == 0 && tcb == nullptr) rc = report(KJFN_atxPrepare, 1, arcE_XAER_PROTO);
  if (rc == 0 && tcb->Tranid.TranType != atmTRAN_LOCAL && atxAssociationCheckIdle(c, h, 0) != 0) rc = arcE_XAER_PROTO;
  if (rc == 0 && state_of(tcb) != attSTATE_ACTIVE) rc = report(KJFN_atxPrepare, 2, arcE_XAER_PROTO, dump_tcb(tcb, c->Thread));
  if (rc == 0) {
    begin_operation(h, atxOP_PREPARE);
    rc = atxPerformPrepare(c, h, rmid, flags);
  }
  xtrFNC_EXIT(KJFN_atxPrepare, rc);
  return rc;
}

// ---- commit ----

namespace {

/*
 * Test builds: a failure of one step of a commit that another connection's
 * thread carries out (combined_commits.h), as a failing store or release
 * would give it; never in a repair, nor for the calling connection's own unit.
 */
bool carried_failure(const attTableContext *c, const TCB *tcb, const char *point) {
#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
  return !repairing() && c->Thread != nullptr && atmSameTransaction(&tcb->Tranid, &c->Thread->LocalXTranid) == 0 &&
         KJM_FAIL_POINT(point);
#else
  (void)c, (void)tcb, (void)point;
  return false;
#endif
}

}  // namespace

extern "C" ReturnCode atxPerformCommit(attTableContext *c, HSHMEMB h, int32_t, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_atxPerformCommit);
  TCB *tcb = attTCBAddress(h);
  atmCommitRecord &r = commit_record();
  ReturnCode rc = 0;
  uint32_t step = tcb != nullptr ? r.RecFlags & attREC_LOW_MASK : 0u;
  bool lockedHere = false;
  // A deferring caller's commit record is written unforced, and the commit stops after it (below).
  const bool defer = deferral.On && !repairing() && tcb != nullptr && logged(tcb);
  if (step == atxOP_COMMIT) {
    set_state(tcb, attSTATE_COMMITTING);
    if (logged(tcb) && (rc = write_completion(c, tcb, atxREC_COMMIT,
                                              (defer ? 0u : almLOG_FORCE) | almLOG_USE_RESERVED | almLOG_PRIVILEGED,
                                              &r.RecordLSN)) != 0)
      rc = report(KJFN_atxPerformCommit, 1, xecSTOP_ALL);
    if (rc == 0 && defer && (tcb->TranState & attF_PREPARE_UNFORCED) != 0) KJM_CRASH_POINT("atx-decided-commit-written");
    if (rc == 0) set_step(step = atxOP_COMMIT | 1u);
  }
  if (rc == 0 && step == (atxOP_COMMIT | 1u)) {
    if (logged(tcb) && atmUpdateTranLastLSN(c->Dap, h, &r.RecordLSN) != 0) rc = report(KJFN_atxPerformCommit, 2, xecSTOP_ALL);
    if (rc == 0 && defer) {
      /*
       * Nothing of the unit may be seen before its commit record is on disk,
       * and the commit mutex is not held across a disk write: the unit leaves
       * the commit record here, committing and owing its force, which the
       * caller makes with the mutex given back, sharing the disk write with
       * other commits; then atxFinishCommit carries out the store's commit
       * under the mutex again. A process that dies in between leaves an
       * entry that only its own connection's clean-up (or a restart, from
       * the log) ends.
       */
      __atomic_fetch_or(&tcb->TranState, attF_COMMIT_FORCE_OWED, __ATOMIC_ACQ_REL);
      deferral.Owed = true;
      deferral.Lsn = r.RecordLSN;
      deferral.Transaction = h;
      clear_operation();
      xtrFNC_EXIT(KJFN_atxPerformCommit, 0);
      return 0;
    }
    if (rc == 0) set_step(step = atxOP_COMMIT | 2u);
  }
  if (rc == 0 && step == (atxOP_COMMIT | 2u)) {
    // Write ahead: the store's commit writes the links its put and get records describe into
    // the queue files; they and the commit record after them are on disk by now.
    rc = atxLockTranQHandles(c, h);
    if (rc == 0) {
      lockedHere = true;
      const ReturnCode store = carried_failure(c, tcb, "atx-carried-store-commit-fails")
                                   ? static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR)
                                   : aqmSyncPoint(c->Dap, h, aqsSYNC_COMMIT);
      if (store != 0 && repairing()) {
        rc = repair_left(c, h, KJFN_atxPerformCommit, 6, store);
      } else if (store != 0) {
        atxMarkDeadTransaction(c, h, 1);
        rc = report(KJFN_atxPerformCommit, 3, xecSTOP_ALL);
      } else {
        if ((tcb->TranState & attF_PREPARE_UNFORCED) != 0) KJM_CRASH_POINT("atx-decided-commit-stored");
        set_step(step = atxOP_COMMIT | 3u);
      }
    }
  }
  if (rc == 0 && step == (atxOP_COMMIT | 3u)) {
    /*
     * A checkpoint listed the unit while its commit owed its force: the first
     * commit record lies before that checkpoint. A second one after the
     * store's commit, forced before the entry leaves the table (and so
     * before the log may drop the unit's first records) and before any
     * queue space the commit gave back can carry a later message, lets a
     * restart from the checkpoint end the unit in its redo. A restart that
     * does not find it finishes the commit from the unit's records, which
     * the log still holds.
     */
    LSN again{};
    if ((tcb->TranState & attF_COMMIT_LISTED) != 0 &&
        write_completion(c, tcb, atxREC_COMMIT, almLOG_FORCE | almLOG_USE_RESERVED | almLOG_PRIVILEGED, &again) != 0)
      rc = report(KJFN_atxPerformCommit, 8, xecSTOP_ALL);
    if (rc == 0) set_step(step = atxOP_COMMIT | 4u);
  }
  if (rc == 0 && step == (atxOP_COMMIT | 4u)) {
    rc = atxUnlockTranQHandles(c, h, lockedHere ? 1u : 0u);
    // A release that reports a failure after it let the queues go: the step stays for the next taker.
    if (rc == 0 && carried_failure(c, tcb, "atx-carried-release-fails")) rc = lrcE_UNEXPECTED_ERROR;
    if (rc == 0) {
      tcb->TranState |= attF_ENDED;
      rc = finish_in_table(c, h, true, KJFN_atxPerformCommit);
    }
  } else if (rc == 0) {
    rc = report(KJFN_atxPerformCommit, 4, lrcE_UNEXPECTED_ERROR, xcsDumpList({{"RecFlags", &r.RecFlags, 4}}));
  }
  xtrFNC_EXIT(KJFN_atxPerformCommit, rc);
  return rc;
}

extern "C" ReturnCode atxCommit(attTableContext *c, HSHMEMB h, int32_t rmid, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_atxCommit);
  TCB *tcb = attTCBAddress(h);
  ReturnCode rc = common_checks(KJFN_atxCommit, c, rmid, tcb);
  if (rc == 0 && tcb == nullptr) rc = report(KJFN_atxCommit, 1, arcE_XAER_PROTO);
  if (rc == 0 && atxAssociationCheckIdle(c, h, 0) != 0) rc = arcE_XAER_PROTO;
  if (rc == 0) {
    const bool onePhase = (flags & atxTMONEPHASE) != 0;
    const uint32_t state = state_of(tcb);
    if (!(state == attSTATE_ACTIVE && onePhase) && !(state == attSTATE_PREPARED && !onePhase))
      rc = report(KJFN_atxCommit, 2, arcE_XAER_PROTO, dump_tcb(tcb, c->Thread));
  }
  if (rc == 0) {
    begin_operation(h, atxOP_COMMIT);
    rc = atxPerformCommit(c, h, rmid, flags);
    if (rc != 0) report(KJFN_atxCommit, 3, rc, dump_tcb(tcb, c->Thread));
  }
  xtrFNC_EXIT(KJFN_atxCommit, rc);
  return rc;
}

extern "C" ReturnCode atxWriteCommitRecord(attTableContext *c, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_atxCommit);
  TCB *tcb = attTCBAddress(h);
  ReturnCode rc = 0;
  if (tcb == nullptr || state_of(tcb) != attSTATE_ACTIVE || !logged(tcb) ||
      (tcb->TranState & (attF_ASSOCIATED | attF_ROLLBACK_ONLY | attF_COMMIT_FORCE_OWED)) != 0) {
    rc = report(KJFN_atxCommit, 4, lrcE_UNEXPECTED_ERROR, dump_tcb(tcb, c->Thread));
  } else {
    // The caller's own commit may be between its record and its force: its deferral comes back unchanged.
    const DeferredCommit own = deferral;
    deferral = DeferredCommit{};
    deferral.On = true;
    begin_operation(h, atxOP_COMMIT);
    rc = atxPerformCommit(c, h, c->Thread != nullptr ? c->Thread->Rmid : 0, 0);
    if (rc == 0 && !deferral.Owed) rc = report(KJFN_atxCommit, 5, lrcE_UNEXPECTED_ERROR, dump_tcb(tcb, c->Thread));
    deferral = own;
  }
  xtrFNC_EXIT(KJFN_atxCommit, rc);
  return rc;
}

extern "C" ReturnCode atxFinishCommit(attTableContext *c, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_atxFinishCommit);
  TCB *tcb = attTCBAddress(h);
  ReturnCode rc = 0;
  if (tcb == nullptr || state_of(tcb) != attSTATE_COMMITTING) {
    rc = report(KJFN_atxFinishCommit, 1, xecSTOP_ALL, dump_tcb(tcb, c->Thread));
  } else {
    // Recorded at the store step before the entry stops owing its force: a death in between is the reaper's.
    atmCommitRecord &r = commit_record();
    r.Transaction = h;
    r.RecordLSN = tcb->LastLSN;
    lcsStoreFence();
    r.RecFlags |= atxOP_COMMIT | 2u;
    lcsStoreFence();
    step_point();
    __atomic_fetch_and(&tcb->TranState, ~attF_COMMIT_FORCE_OWED, __ATOMIC_ACQ_REL);
    rc = atxPerformCommit(c, h, c->Thread != nullptr ? c->Thread->Rmid : 0, 0);
  }
  xtrFNC_EXIT(KJFN_atxFinishCommit, rc);
  return rc;
}

// ---- rollback ----

extern "C" ReturnCode atxPerformRollback(attTableContext *c, HSHMEMB h, int32_t, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_atxPerformRollback);
  TCB *tcb = attTCBAddress(h);
  atmCommitRecord &r = commit_record();
  ReturnCode rc = 0;
  uint32_t step = tcb != nullptr ? r.RecFlags & attREC_LOW_MASK : 0u;
  bool lockedHere = false;
  if (step == atxOP_ROLLBACK && __atomic_load_n(&tcb->QueueOperationMark, __ATOMIC_ACQUIRE) == 1) {
    /*
     * A queue operation of the unit is in progress: a live one ends before the
     * data mutex is had; one whose process died (a dead connection's unit, or
     * an active unit the log-head reduction rolls back) is finished or undone
     * by the store's repair of its queue, which may still record its LSN. Its
     * record is then in the unit's chain before the rollback's first record,
     * and nothing of the queue names the entry once it is given back.
     */
    LSN last{};
    if (atmEnquireTranLastLSN(c->Dap, h, atmLASTLSN_REPAIR_QUEUE, &last) != 0)
      rc = report(KJFN_atxPerformRollback, 7, xecSTOP_ALL);
  }
  if (rc == 0 && step == atxOP_ROLLBACK) {
    set_state(tcb, attSTATE_ROLLING_BACK);
    if (logged(tcb) && write_completion(c, tcb, atxREC_ROLLBACK_BEGUN,
                                        almLOG_FORCE | almLOG_USE_RESERVED | almLOG_PRIVILEGED, &r.RecordLSN) != 0)
      rc = report(KJFN_atxPerformRollback, 1, xecSTOP_ALL);
    if (rc == 0) set_step(step = atxOP_ROLLBACK | 1u);
  }
  if (rc == 0 && step == (atxOP_ROLLBACK | 1u)) {
    if (logged(tcb) && atmUpdateTranLastLSN(c->Dap, h, &r.RecordLSN) != 0)
      rc = report(KJFN_atxPerformRollback, 2, xecSTOP_ALL);
    if (rc == 0) set_step(step = atxOP_ROLLBACK | 2u);
  }
  if (rc == 0 && step == (atxOP_ROLLBACK | 2u)) {
    if (atxLockTranQHandles(c, h) != 0) {
      rc = xecSTOP_ALL;
    } else {
      lockedHere = true;
      const ReturnCode s = aqmSyncPoint(c->Dap, h, aqsSYNC_ROLLBACK);
      if (s != 0 && class_of(s) > 0x10000000u && repairing()) {
        rc = repair_left(c, h, KJFN_atxPerformRollback, 6, s);
      } else if (s != 0 && class_of(s) > 0x10000000u) {
        atxMarkDeadTransaction(c, h, 1);
        rc = report(KJFN_atxPerformRollback, 3, xecSTOP_ALL);
      } else {
        set_step(step = atxOP_ROLLBACK | 3u);
      }
    }
  }
  if (rc == 0 && step == (atxOP_ROLLBACK | 3u)) {
    if (logged(tcb)) {
      LSN lsn{};
      if (write_completion(c, tcb, atxREC_END_TRANSACTION,
                           almLOG_FORCE | almLOG_USE_RESERVED | almLOG_RELEASE_AFTER | almLOG_PRIVILEGED, &lsn) != 0) {
        if (repairing())
          atxGiveUpRepair(c, h);
        else
          atxMarkDeadTransaction(c, h, lockedHere ? 1u : 0u);
        rc = report(KJFN_atxPerformRollback, 4, xecSTOP_ALL);
      }
    }
    if (rc == 0) {
      tcb->TranState &= ~attF_LOGGED;
      tcb->FirstLSN = tcb->LastLSN = tcb->ReplayLSN = kNullLSN;
      set_step(step = atxOP_ROLLBACK | 4u);
    }
  }
  if (rc == 0 && step == (atxOP_ROLLBACK | 4u)) {
    rc = atxUnlockTranQHandles(c, h, lockedHere ? 1u : 0u);
    if (rc == 0) {
      tcb->TranState |= attF_ENDED;
      rc = finish_in_table(c, h, r.RemoveAfterRollback != 0, KJFN_atxPerformRollback);
    }
  } else if (rc == 0) {
    rc = report(KJFN_atxPerformRollback, 5, lrcE_UNEXPECTED_ERROR, xcsDumpList({{"RecFlags", &r.RecFlags, 4}}));
  }
  xtrFNC_EXIT(KJFN_atxPerformRollback, rc);
  return rc;
}

extern "C" ReturnCode atxRollback(attTableContext *c, HSHMEMB h, int32_t rmid, int32_t flags, uint32_t remove) noexcept {
  xtrFNC_ENTRY(KJFN_atxRollback);
  TCB *tcb = attTCBAddress(h);
  ReturnCode rc = common_checks(KJFN_atxRollback, c, rmid, tcb);
  bool kept = false;
  if (rc == 0 && tcb == nullptr) rc = report(KJFN_atxRollback, 1, arcE_XAER_PROTO);
  const bool wasRollbackOnly = rc == 0 && (tcb->TranState & attF_ROLLBACK_ONLY) != 0;
  if (rc == 0 && remove != 0 && atxAssociationCheckIdle(c, h, 1) == arcE_STILL_ACTIVE) {
    // Another connection is still associated: rolled back now, removed by the last one to end.
    rc = set_flags_locked(c, h, tcb, attF_ROLLBACK_ONLY | attF_MARKED_FOR_ROLLBACK);
    remove = 0;
    kept = true;
  }
  if (rc == 0) {
    const uint32_t state = state_of(tcb);
    if (state != attSTATE_ACTIVE && state != attSTATE_PREPARED && (tcb->TranState & attF_ENDED) == 0)
      rc = report(KJFN_atxRollback, 2, arcE_XAER_PROTO, dump_tcb(tcb, c->Thread));
  }
  if (rc == 0) {
    commit_record().RemoveAfterRollback = remove != 0 ? 1u : 0u;
    begin_operation(h, atxOP_ROLLBACK);
    rc = atxPerformRollback(c, h, rmid, flags);
    if (rc != 0) report(KJFN_atxRollback, 3, rc, dump_tcb(tcb, c->Thread));
  }
  if (rc == 0 && (kept || (remove != 0 && wasRollbackOnly))) rc = arcI_XA_RBTIMEOUT;
  xtrFNC_EXIT(KJFN_atxRollback, rc);
  return rc;
}
