/*
 * The restart passes of the store's transactions (restart_passes.h): after
 * redo has rebuilt the transaction table, the in-doubt pass reads each
 * transaction's own records backwards and has the store rebuild its soft
 * log and the marks on the messages it touched; the undo pass then
 * finishes every transaction that was committing, rolls back every one that
 * was not prepared and leaves the prepared ones in doubt.
 *
 * Records: the TCBs (space handle, soft log through the store), the commit
 * recovery record that tells the commit and rollback procedures at which
 * step to begin (0x702 commit from the locking of the queues, 0x500 rollback
 * from its first step, 0x502 from the locking of the queues), the log's
 * oldest-transaction LSN. Locks: the in-doubt pass takes none (nothing else
 * runs on the store during restart); the undo pass holds the commit mutex
 * for its whole walk, and the procedures take the table mutex to remove.
 *
 * Crash: both passes run again at the next start from the same log; the
 * in-doubt pass only rebuilds memory, and each transaction the undo pass
 * finished wrote its end to the log, which redo replays the next time.
 */
#include "lqm/transactions/restart_passes.h"

#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_log_records.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_walk.h"
#include "lqm/transactions/txlog_neighbours.h"
#include "lqm/transactions/xa_verbs.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint32_t kCompensation = 0x104u; /* the store's compensation record (260) */
constexpr uint32_t kSoftLogImage = 0x10Au; /* the store's soft-log image record (266) */
constexpr uint32_t kBufferBytes = almMAX_RECORD;

bool passed(ReturnCode rc) { return aocAlwaysPassed(rc); }

// The record that broke the pass, whole, in the report.
ReturnCode broke_pass(ReturnCode rc, const ALRH *record) {
  const uint32_t length = record->LogRecdLen <= kBufferBytes ? record->LogRecdLen : kBufferBytes;
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmRecoveryIndoubtPass), 1, rc, xcsInserts(rc, record->LogRecdType),
          xcsDumpList({{"Log record which broke restart pass 2", record, length}}), 0, 0);
  return rc;
}

bool linear_log() {
  const DapSessionData *d = aocSessionData();
  return d != nullptr && (d->State & aocSTATE_LINEAR_LOG) != 0;
}

/*
 * A store record applied to its queue's part of the soft log. A queue gone
 * since is passed over; a damaged one is marked, and with a linear log it
 * is rebuilt from its media image and the record applied again.
 */
ReturnCode rebuild_from(DapContext *context, HSHMEMB h, const ALRH *record) {
  if (record->LogRecdType == kSoftLogImage) return aqmRebuildSLImage(context, h, record);
  QHandle *qh = nullptr;
  ReturnCode rc = aotLocateEntryByQid(context, record->Qid.Hash, record->Qid.Counter, &qh, 0);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;
  if (rc == 0) rc = aqmRebuildSoftLog(context, qh, h, record);
  if ((rc != arcW_OBJECT_WOUNDED && rc != lrcE_OBJECT_DAMAGED) || qh == nullptr) return rc;
  rc = aocMarkDamagedObject(context, qh);
  if (rc != 0) return rc;
  if (!linear_log()) return 0;  // a circular log has no media image: the queue stays damaged
  // The rebuild accepts only an object its media image can make whole again.
  if ((rc = aocLockQHandle(context, qh)) == 0) {
    rc = apiRebuildObject(context, qh->Self, qh->ObjectType);
    rc = aocCombineCodes(rc, aocUnlockQHandle(context, qh));
  }
  if (rc != 0 && rc != xecSTOP_ALL) rc = lrcE_OBJECT_DAMAGED;
  return rc == 0 ? aqmRebuildSoftLog(context, qh, h, record) : rc;
}

// The LSN the backward walk reads after this record.
LSN next_of(const ALRH *record) {
  if ((record->LogRecdOwnr & 0xF00u) == almOWNER_STORE && record->LogRecdType == kCompensation) {
    LSN next;
    std::memcpy(&next, reinterpret_cast<const uint8_t *>(record) + sizeof(ALRH) + 4, sizeof next);
    return next;
  }
  return record->PrevLSN;
}

// One transaction of the in-doubt pass: its reservation, then its records newest first.
ReturnCode rebuild_transaction(DapContext *context, HSHMEMB h, TCB *tcb, ALRH *record) {
  ReturnCode rc = 0;
  if (xstIsNullHQC(tcb->SpaceHandle)) {
    rc = almAllocateSpaceHdl(context, &tcb->SpaceHandle);
    if (rc == 0) rc = almReserveSpace(context, tcb->SpaceHandle, atmSTART_RESERVATION, almRESERVE_PRIVILEGED);
  }
  for (LSN at = tcb->ReplayLSN; rc == 0 && !hlgIsNullLSN(at); at = next_of(record)) {
    rc = almRetrieveLog(context, at, record, static_cast<uint16_t>(kBufferBytes));
    if (rc != 0) {
      if (!passed(rc)) {
        xcsFFSTUnexpectedRC(KJFN_atmRecoveryIndoubtPass, 2, rc);
        rc = lrcE_UNEXPECTED_ERROR;
      }
      break;
    }
    if ((record->LogRecdOwnr & 0xF00u) != almOWNER_STORE) continue;
    rc = rebuild_from(context, h, record);
    if (rc != 0) return broke_pass(rc, record);
  }
  return rc;
}

// A failed commit or rollback of the undo pass: the transaction and its soft log go into the report.
void report_outcome(uint32_t probe, ReturnCode rc, const TCB *tcb) {
  void *log = nullptr;
  const HSHMEMB copy = tcb->SoftLog[tcb->CurrentCopy & 1u];
  uint32_t length = 0;
  if (copy.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&copy, &log) == 0 && log != nullptr) {
    const auto *primary = static_cast<const SoftLogPrimary *>(log);
    const uint32_t entries = tcb->SLECount < primary->Capacity ? tcb->SLECount : primary->Capacity;
    length = static_cast<uint32_t>(sizeof *primary + entries * sizeof(SLE));
  }
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmRecoveryUndoPass), probe, rc, xcsInserts(rc),
          xcsDumpList({{"TCB", tcb, sizeof *tcb}, {"SoftLog", log, length}}), 0, 0);
}

// Finishes one transaction from the step its state calls for.
ReturnCode finish(attTableContext *c, HSHMEMB h, TCB *tcb) {
  atmpSessionData *s = atmSessionData();
  const uint32_t state = tcb->TranState & attSTATE_MASK;
  uint32_t step = 0;
  switch (state) {
    case attSTATE_PREPARED:
      return 0;  // in doubt: its coordinator or an operator resolves it
    case attSTATE_COMMITTING:
      step = 0x702;
      break;
    case attSTATE_ACTIVE:
      step = 0x500;  // its rollback record is still to be written
      break;
    case attSTATE_ROLLING_BACK:
      step = 0x502;  // 771 is in the log already
      break;
    default:
      xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmRecoveryUndoPass), 2, lrcE_UNEXPECTED_ERROR, xcsInserts(tcb->TranState),
              xcsDumpList({{"TCB", tcb, sizeof *tcb}}), 0, 0);
      return lrcE_UNEXPECTED_ERROR;
  }
  s->Commit.Transaction = h;
  s->Commit.RemoveAfterRollback = 1;
  s->Commit.RecFlags = (s->Commit.RecFlags & ~attREC_LOW_MASK) | step;
  ReturnCode rc = state == attSTATE_COMMITTING ? atxPerformCommit(c, h, c->Thread->Rmid, 0)
                                               : atxPerformRollback(c, h, c->Thread->Rmid, 0);
  if (rc == arcI_XA_RBTIMEOUT) rc = 0;
  if (rc != 0) report_outcome(3, rc, tcb);
  return rc;
}

}  // namespace

extern "C" ReturnCode atmRecoveryIndoubtPass(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmRecoveryIndoubtPass);
  ReturnCode rc = 0;
  const TranTable *t = atmTable();
  const TranTableCell *anchor = t != nullptr ? atmCellAt(t->Slots[attORDER_SLOT].Anchor) : nullptr;
  if (anchor == nullptr) {
    rc = atmNoTable(KJFN_atmRecoveryIndoubtPass, 3);
  } else if (!xstEqualHQC(anchor->Order.Next, t->Slots[attORDER_SLOT].Anchor)) {
    ALRH *record = nullptr;
    if ((rc = xcsGetMemT(atmCOMPONENT, xtrFID_INDEX(KJFN_atmRecoveryIndoubtPass), kBufferBytes, &record)) != 0) {
      rc = aocStorageResult(KJFN_atmRecoveryIndoubtPass, 4, rc);
    } else {
      bool first = true;
      ReturnCode walk = atmWalkOrdered(KJFN_atmRecoveryIndoubtPass, [&](HSHMEMB h, TCB *tcb) {
        if (first) rc = almSetOldestTranLSN(context, tcb->FirstLSN);
        first = false;
        if (rc == 0) rc = rebuild_transaction(context, h, tcb, record);
        return rc == 0;
      });
      if (rc == 0) rc = walk;
      if (ReturnCode f = xcsFreeMem(atmCOMPONENT, record); f != 0) {
        xcsFFSTUnexpectedRC(KJFN_atmRecoveryIndoubtPass, 5, f);
        rc = aocCombineCodes(rc, passed(f) ? f : static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
      }
    }
  }
  xtrFNC_EXIT(KJFN_atmRecoveryIndoubtPass, rc);
  return rc;
}

extern "C" ReturnCode atmRecoveryUndoPass(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_atmRecoveryUndoPass);
  ReturnCode rc = 0;
  attTableContext c{};
  if (atmTable() == nullptr) {
    rc = atmNoTable(KJFN_atmRecoveryUndoPass, 4);
  } else if ((rc = attTableContextOf(context, &c)) == 0 && (rc = atmLockCommitMutex(context)) == 0) {
    // The walk notes the next entry before finishing this one, which takes it out of the list.
    ReturnCode walk = atmWalkOrdered(KJFN_atmRecoveryUndoPass, [&](HSHMEMB h, TCB *tcb) {
      rc = finish(&c, h, tcb);
      return rc == 0;
    });
    if (rc == 0) rc = walk;
    rc = aocCombineCodes(rc, atmUnlockCommitMutex(context, rc));
  }
  xtrFNC_EXIT(KJFN_atmRecoveryUndoPass, rc);
  return rc;
}
