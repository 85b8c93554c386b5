/*
 * The mutexes of the store's transaction manager (transaction_mutexes.h):
 * the commit mutex, the transaction-table mutex with its repair, the data
 * mutex of a transaction, and the allocation of a TranNum.
 *
 * Records: the connection's lock flags (DapThreadAnchor), the commit and the
 * table RecFlags (atmpSessionData), a TCB's data mutex and queue-operation
 * mark. A lock flag is set only while its mutex is held; the broken bit of a
 * RecFlags is set by whoever finds the shared state beyond repair, so every
 * later taker fails at once instead of working on it.
 *
 * The commit and table mutexes are requested through a line of the process
 * (xcsRequestMutexSemInLine): a process-local wait in front of the mutex,
 * held by nobody once the mutex is obtained, so it adds nothing to the lock
 * order.
 */
#include "lqm/transactions/transaction_mutexes.h"

#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/transactions/combined_commits.h"
#include "lqm/transactions/transaction_neighbours.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// The codes a lock operation passes as they are; any other is reported and becomes 0x20800893.
ReturnCode passed(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (rc == 0 || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR ||
      xcsIsStopCode(rc))
    return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

ReturnCode refused(FunctionId fid, uint32_t probe, ReturnCode reason, const uint32_t *recFlags) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), probe, xecSTOP_ALL, xcsInserts(reason),
          recFlags != nullptr ? xcsDumpList({{"RecFlags", recFlags, sizeof *recFlags}}) : nullptr, 0, 0);
  return xecSTOP_ALL;
}

/*
 * Takes one of the two RecFlags-guarded mutexes: flag is the lock flag,
 * recFlags the record it guards, repair what a non-zero record calls for.
 */
template <typename Repair>
ReturnCode lock_guarded(FunctionId fid, DapContext *context, HMTX mutex, uint32_t flag, uint32_t *recFlags,
                        Repair repair, xcsMutexLine *line = nullptr) {
  DapThreadAnchor *anchor = aocThreadAnchor(context);
  ReturnCode rc = 0;
  if (line == nullptr) {
    rc = aocRequestMutex(mutex);
  } else {
    // A holder of the commit mutex goes ahead of the table mutex's line: there is
    // one at a time, and every other commit waits behind it.
    const uint32_t ahead = (anchor->LockFlags & aocLOCK_COMMIT) != 0 ? xcsLINE_AHEAD : 0u;
    do rc = xcsRequestMutexSemInLine(mutex, line, ahead, nullptr, nullptr);
    while (rc == xecL_E_INTERRUPT);
  }
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
    *recFlags |= attREC_BROKEN;
    return refused(fid, 1, rc, recFlags);
  }
  anchor->LockFlags |= flag;
  rc = 0;
  if ((*recFlags & attREC_BROKEN) != 0) {
    rc = refused(fid, 2, xecSTOP_ALL, recFlags);
  } else if (*recFlags != 0) {
    rc = repair();
  }
  if (rc != 0) {
    if (rc == xecSTOP_ALL) *recFlags |= attREC_BROKEN;
    anchor->LockFlags &= ~flag;
    xcsReleaseMutexSem(mutex);
    rc = passed(fid, 3, rc);
  }
  return rc;
}

ReturnCode unlock_guarded(FunctionId fid, DapContext *context, HMTX mutex, uint32_t flag, uint32_t *recFlags,
                          ReturnCode workResult) {
  if (DapThreadAnchor *anchor = aocThreadAnchor(context)) anchor->LockFlags &= ~flag;
  if (workResult == xecSTOP_ALL) *recFlags |= attREC_BROKEN;
  return passed(fid, 4, xcsReleaseMutexSem(mutex));
}

ReturnCode not_started(FunctionId fid) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), 5, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

/*
 * The commit mutex is taken by every commit of every connection for a short
 * hold, so under load a queue of takers forms; handed on in arrival order to
 * a sleeping taker, each hand-over waited for that taker's wake-up while
 * nobody held the mutex. The line keeps the next taker or two of this process
 * awake and watching instead. Nothing else changes: the mutex, its order
 * (first of all) and its repair after a dead holder are the same.
 */
xcsMutexLine commitLine{};
// The same for the table mutex, which every unit's start takes besides its commit.
xcsMutexLine tableLine{};

bool ready(const DapContext *context, const atmpSessionData *s) {
  return s != nullptr && aocThreadAnchor(context) != nullptr && atmThreadData(context) != nullptr;
}

}  // namespace

namespace {

ReturnCode lock_commit(DapContext *context) {
  xtrFNC_ENTRY(KJFN_atmLockCommitMutex);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  DapProcessData *process = aocProcessData();
  if (!ready(context, s) || process == nullptr) {
    rc = not_started(KJFN_atmLockCommitMutex);
  } else {
    const DapThreadAnchor *anchor = aocThreadAnchor(context);
    // The commit mutex comes first of all: a lock held already is reported, and the lock goes on.
    if (anchor->LockFlags != 0)
      xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmLockCommitMutex), 6, lrcE_UNEXPECTED_ERROR, xcsInserts(),
              xcsDumpList({{"LockFlags", &anchor->LockFlags, 4}, {"QLockCount", &anchor->ObjectLockCount, 4}}), 0, 0);
    rc = lock_guarded(KJFN_atmLockCommitMutex, context, process->CatalogueMutex, aocLOCK_COMMIT, &s->Commit.RecFlags,
                      [&] { return atmReaper(context); }, &commitLine);
  }
  xtrFNC_EXIT(KJFN_atmLockCommitMutex, rc);
  return rc;
}

}  // namespace

extern "C" ReturnCode atmLockCommitMutex(DapContext *context) noexcept { return lock_commit(context); }

extern "C" ReturnCode atmUnlockCommitMutex(DapContext *context, ReturnCode workResult) noexcept {
  xtrFNC_ENTRY(KJFN_atmUnlockCommitMutex);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  DapProcessData *process = aocProcessData();
  if (s == nullptr || process == nullptr)
    rc = not_started(KJFN_atmUnlockCommitMutex);
  else
    rc = unlock_guarded(KJFN_atmUnlockCommitMutex, context, process->CatalogueMutex, aocLOCK_COMMIT,
                        &s->Commit.RecFlags, workResult);
  // A commit waiting to be carried now has the mutex to take, and carries itself and the others.
  atmWakeCombinedCommit();
  xtrFNC_EXIT(KJFN_atmUnlockCommitMutex, rc);
  return rc;
}

extern "C" ReturnCode atmLockTTMutex(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmLockTTMutex);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  if (!ready(context, s) || xstIsNullHQC(s->TableMutex)) {
    rc = not_started(KJFN_atmLockTTMutex);
  } else {
    rc = lock_guarded(KJFN_atmLockTTMutex, context, s->TableMutex, aocLOCK_TRANSACTION_TABLE, &s->RecFlags, [&] {
      attTableContext table;
      ReturnCode r = attTableContextOf(context, &table);
      return r == 0 ? attRecoverTranTable(&table) : r;
    }, &tableLine);
  }
  xtrFNC_EXIT(KJFN_atmLockTTMutex, rc);
  return rc;
}

extern "C" ReturnCode atmUnlockTTMutex(DapContext *context, ReturnCode workResult) noexcept {
  xtrFNC_ENTRY(KJFN_atmUnlockTTMutex);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  if (s == nullptr || xstIsNullHQC(s->TableMutex))
    rc = not_started(KJFN_atmUnlockTTMutex);
  else
    rc = unlock_guarded(KJFN_atmUnlockTTMutex, context, s->TableMutex, aocLOCK_TRANSACTION_TABLE, &s->RecFlags,
                        workResult);
  xtrFNC_EXIT(KJFN_atmUnlockTTMutex, rc);
  return rc;
}

extern "C" ReturnCode atmAllocTranNum(DapContext *context, TranNum *number) noexcept {
  xtrFNC_ENTRY(KJFN_atmAllocTranNum);
  ReturnCode rc = atmLockTTMutex(context);
  if (rc == 0) {
    rc = attNextTranNum(atmSessionData(), nullptr, number);
    rc = aocCombineCodes(rc, atmUnlockTTMutex(context, rc));
  }
  xtrFNC_EXIT(KJFN_atmAllocTranNum, rc);
  return rc;
}

extern "C" ReturnCode atmAcquireDataMutex(DapContext *, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_atmAcquireDataMutex);
  ReturnCode rc = 0;
  const TCB *tcb = attTCBAddress(h);
  uint32_t owned = 0;
  if (tcb == nullptr) {
    rc = not_started(KJFN_atmAcquireDataMutex);
  } else if (xcsQueryMutexSem(tcb->DataMutex, &owned) != 0 || owned == 0) {
    // A holder that died hands it on: the queue-operation mark tells what it left.
    rc = aocRequestMutex(tcb->DataMutex);
    if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
    if (rc != 0) rc = refused(KJFN_atmAcquireDataMutex, 1, rc, nullptr);
  }
  xtrFNC_EXIT(KJFN_atmAcquireDataMutex, rc);
  return rc;
}

extern "C" ReturnCode atmReleaseDataMutex(DapContext *, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_atmReleaseDataMutex);
  ReturnCode rc = 0;
  const TCB *tcb = attTCBAddress(h);
  rc = tcb != nullptr ? passed(KJFN_atmReleaseDataMutex, 1, xcsReleaseMutexSem(tcb->DataMutex))
                      : not_started(KJFN_atmReleaseDataMutex);
  xtrFNC_EXIT(KJFN_atmReleaseDataMutex, rc);
  return rc;
}

extern "C" ReturnCode atmRecoverDataMutex(DapContext *context, HSHMEMB h, uint32_t repair) noexcept {
  xtrFNC_ENTRY(KJFN_atmRecoverDataMutex);
  TCB *tcb = attTCBAddress(h);
  ReturnCode rc = atmAcquireDataMutex(context, h);
  if (rc == 0 && repair != 0 && tcb->QueueOperationMark == 1) {
    // The queue's lock comes before the data mutex: give it up while the queue is recovered.
    atmReleaseDataMutex(context, h);
    void *address = nullptr;
    QHandle *qh = xcsHSHMEMBtoPTRFn(&tcb->QueueInOperation, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
    if (qh == nullptr) {
      rc = refused(KJFN_atmRecoverDataMutex, 1, lrcE_UNEXPECTED_ERROR, nullptr);
    } else if ((rc = aocLockQHandle(context, qh)) == 0) {
      if (qh->Store.OpWord != 0) {
        rc = aqmDoRecoverQueue(context, qh);
        if (rc == lrcE_OBJECT_DAMAGED) rc = aocMarkDamagedObject(context, qh);
      }
      rc = aocCombineCodes(rc, aocUnlockQHandle(context, qh));
    }
    rc = passed(KJFN_atmRecoverDataMutex, 2, rc);
    if (rc == 0) rc = atmAcquireDataMutex(context, h);
  }
  if (rc == 0 && tcb->QueueOperationMark == 1) {
    // Still in progress: nobody may work on the soft log until the operation is made whole.
    atmReleaseDataMutex(context, h);
    rc = refused(KJFN_atmRecoverDataMutex, 3, xecSTOP_ALL, nullptr);
  }
  xtrFNC_EXIT(KJFN_atmRecoverDataMutex, rc);
  return rc;
}
