/*
 * The end of the units of work of a connection whose process died
 * (dead_connections.h). Nothing else ends them while the queue manager runs:
 * a got message stays hidden, an uncommitted put is counted, a commit whose
 * record is written waits for its force. The clean-up after the dead
 * process (the controller's, kpiEndDeadConnections) ends them here, as the
 * restart passes would: backed out, or committed when the commit record was
 * written, or kept in doubt when prepared.
 *
 * Records: the dead connection's atmpThreadData, copied into the cleaning
 * connection's thread anchor and worked on there (its handles and cells are
 * shared; its two addresses were the dead process's and are not used); the
 * dead copy's state word is cleared, so a second clean-up of the same
 * anchor finds nothing to do.
 *
 * Locks: those of the verbs: the commit mutex for the association walk
 * (atxAssociationRemoveAll) and again for the connection's own last unit,
 * with the table mutex for its lookup only; a commit owing its force is
 * forced with neither held (atmFinishOwedCommit).
 *
 * Crash: a cleaner that dies leaves what the verbs record (the commit
 * mutex's repair finishes it) and the dead anchor, taken over already, whose
 * units then wait for the restart.
 */
#include "lqm/transactions/dead_connections.h"

#include <cstring>

#include "ffst.h"
#include "lqm/transactions/combined_commits.h"
#include "lqm/transactions/transaction_associations.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/unit_of_work.h"
#include "lqm/transactions/xa_verbs.h"
#include "trace.h"

namespace {

bool initialised(const atmpThreadData *t) { return (t->State & 1u) != 0; }
bool is_open(const atmpThreadData *t) { return (t->OpenWord & atxOPEN_BIT) != 0; }

/*
 * The connection's own last local unit, which an association no longer
 * names when its process died between the end of the association and the
 * outcome (inside a commit or back-out of the dispatcher), or after the
 * commit's first hold. Found by its identifier, which is never given to
 * another unit.
 */
ReturnCode end_own_unit(attTableContext *c) {
  atmpThreadData *t = c->Thread;
  DapContext *context = c->Dap;
  ReturnCode rc = atmLockCommitMutex(context);
  if (rc != 0) return rc;
  // Its commit's slot, carried or not: the table below says what is left of the unit.
  atmCancelCombinedCommits(t->Rmid);
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = nullptr;
  if ((rc = atmLockTTMutex(context)) == 0) {
    const ReturnCode found = attLookupTransaction(c, &t->LocalXTranid, &h);
    rc = aocCombineCodes(found == arcE_XAER_NOTA ? 0u : found, atmUnlockTTMutex(context, found));
    if (rc == 0 && found == 0) tcb = attTCBAddress(h);
  }
  // A commit or rollback still recorded is the commit mutex's repair's (one it could not finish).
  const atmCommitRecord &record = atmSessionData()->Commit;
  const bool recorded = (record.RecFlags & atxREC_OPERATION_MASK) != 0 && xstEqualHSHMEMB(record.Transaction, h);
  const uint32_t state = tcb != nullptr ? tcb->TranState : 0u;
  bool owed = false;
  if (rc == 0 && tcb != nullptr && !recorded && (state & attF_ASSOCIATED) == 0) {
    if ((state & attSTATE_MASK) == attSTATE_COMMITTING) {
      owed = true;
    } else if ((state & attSTATE_MASK) == attSTATE_ACTIVE) {
      rc = atxRollback(c, h, t->Rmid, 0, 1);
      if (rc == arcI_XA_RBTIMEOUT) rc = 0;
    }
  }
  rc = aocCombineCodes(rc, atmUnlockCommitMutex(context, rc));
  // Its record is in the log: the unit is committed once the log is forced to it, as its process would have.
  if (rc == 0 && owed) {
    const LSN last = tcb->LastLSN;
    rc = atmFinishOwedCommit(context, h, &last);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode atmEndDeadConnection(DapContext *context, DapThreadAnchor *dead) noexcept {
  xtrFNC_ENTRY(KJFN_atmEndDeadConnection);
  ReturnCode rc = 0;
  atmpThreadData *t = atmThreadData(context);
  auto *gone = reinterpret_cast<atmpThreadData *>(dead->Transactions);
  if (t == nullptr || atmSessionData() == nullptr || atmSessionData()->Started != 1) {
    rc = arcE_NOT_STARTED;
  } else if (initialised(gone)) {
    // The cleaner's own area goes; the dead one's takes its place, once.
    atmTerminate(context);
    std::memcpy(t, gone, sizeof *t);
    gone->State = 0;
    t->TableAddress = t->OrderedListAddress = zutToLocalAddress(nullptr);
    attTableContext c{context, t};
    // The verbs accept only an open resource manager; the dead connection's rmid stays its own.
    if (!is_open(t)) rc = atxOpen(&c, "", t->Rmid, 0);
    if (rc == 0) rc = atmRollbackAssociations(context);
    if (rc == 0) rc = end_own_unit(&c);
    const ReturnCode ended = atmTerminate(context);
    if (rc == 0) rc = ended;
  }
  if (rc != 0 && !aocAlwaysPassed(rc)) {
    xcsFFSTUnexpectedRC(KJFN_atmEndDeadConnection, 1, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_atmEndDeadConnection, rc);
  return rc;
}
