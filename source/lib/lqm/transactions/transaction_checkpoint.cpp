/*
 * The transaction manager's part of a checkpoint (transaction_log.h): the
 * transaction-table records 773 that let a redo pass starting at the
 * checkpoint re-create the transactions whose start records lie before it,
 * and the oldest LSN a logged transaction still needs.
 *
 * Records: read only (the table, its TCBs); the LastLSN read finishes an
 * update a dead process left half done. Locks: the commit mutex, then the
 * table mutex, for the whole checkpoint, so that no transaction starts,
 * ends or moves while the table is listed; the query takes the table mutex.
 * A checkpoint that dies leaves records the next checkpoint supersedes: the
 * checkpoint file still names the previous one. A queue operation a dead
 * process left in progress never stops a checkpoint: its queue is repaired
 * first (repair_left_operations), and one whose repair fails is listed with
 * the LastLSN it has. A commit listed between its commit record and its
 * store work (owing its force, or left for the restart's undo pass) is
 * marked: its store work then ends with a second commit
 * record, after this checkpoint, so that a restart from it ends the unit in
 * its redo, as it ends every other unit listed, and does not rebuild it from
 * records whose queue space the commit may have given to later messages.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/transaction_listing.h"
#include "lqm/transactions/transaction_log.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_walk.h"
#include "private_storage.h"
#include "trace.h"

namespace {

// The codes the checkpoint passes; any other is reported and becomes 0x20800893.
ReturnCode passed(uint32_t probe, ReturnCode rc, ReturnCode alsoPassed) {
  if (aocAlwaysPassed(rc) || rc == alsoPassed) return rc;
  xcsFFSTUnexpectedRC(KJFN_atmCheckpoint, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

/*
 * An entry with a queue operation in progress: a live one holds the data
 * mutex from the mark to its LSN and ends it soon; one whose process died
 * leaves the mark, and the data mutex to be handed over. The table mutex is
 * held; the mark is only read.
 */
bool in_operation(const TCB *tcb) {
  return (tcb->TranState & attF_LOGGED) != 0 && __atomic_load_n(&tcb->QueueOperationMark, __ATOMIC_ACQUIRE) == 1;
}

/*
 * Before the table is listed, the queue operations dead processes left half
 * done are finished or undone by the store's repair of their queues, as the
 * next operation on the queue would: the LastLSN each lists is then the one
 * of its latest record. The data mutex of each entry with an operation in
 * progress is taken with the repair (atmRecoverDataMutex): a live operation
 * has ended by then, a dead one's holder hands the mutex over and the queue
 * is repaired. The caller holds the commit mutex, so no entry found can end
 * meanwhile (commit and rollback take it), and queues may be locked under
 * it, but not under the table mutex: it is taken for each search only.
 * A repair that fails leaves its entry for the queue's next operation
 * (skipped here from then on); the checkpoint goes on with what the entry
 * records.
 */
void repair_left_operations(DapContext *context) {
  constexpr uint32_t kMost = 64;
  HSHMEMB tried[kMost];
  uint32_t triedCount = 0;
  while (triedCount < kMost) {
    HSHMEMB found = NULL_HSHMEMB;
    if (atmLockTTMutex(context) != 0) return;
    atmWalkOrdered(KJFN_atmCheckpoint, [&](HSHMEMB h, const TCB *tcb) {
      for (uint32_t k = 0; k < triedCount; ++k)
        if (xstEqualHSHMEMB(tried[k], h)) return true;
      if (!in_operation(tcb)) return true;
      found = h;
      return false;
    });
    atmUnlockTTMutex(context, 0);
    if (found.Set.Valid == 0) return;
    tried[triedCount++] = found;
    LSN lsn{};
    (void)atmEnquireTranLastLSN(context, found, atmLASTLSN_REPAIR_QUEUE, &lsn);
  }
}

// Lists the table into 773 records; *oldest the FirstLSN of the first logged entry.
ReturnCode write_table(DapContext *context, attTableContext *c, atmTranTableRecord *record, HSHMEMB *handles,
                       LSN *oldest) {
  XTranid null;
  atmBuildNullXTranid(&null);
  atmBuildLogHeader(atmLOG_TRAN_TABLE, &null, LSN{}, &record->Header);
  record->Body.Version = atmLOG_VERSION;
  bool first = true;
  HSHMEMB after = NULL_HSHMEMB;
  for (;;) {
    uint32_t listed = 0;
    ReturnCode rc = attListTransactions(c, after, TranNum{0, 0}, attSTATE_MASK, atmTABLE_ENTRIES_PER_RECORD, handles,
                                        nullptr, &listed);
    const bool last = rc == arcW_END_OF_LIST;
    if (rc != 0 && !last) return rc;
    uint32_t n = 0;
    for (uint32_t k = 0; k < listed; ++k) {
      const TCB *tcb = attTCBAddress(handles[k]);
      if ((tcb->TranState & attF_LOGGED) == 0) continue;
      atmTranTableEntry &e = record->Body.Entries[n++];
      e.Tranid = tcb->Tranid;
      e.TranState = tcb->TranState & attSTATE_MASK;
      e.SoftLogLimit = tcb->SoftLogLimit;
      e.FirstLSN = tcb->FirstLSN;
      // A commit between its record and its store work (one owing its force, or one the
      // restart's undo pass is yet to finish): that record lies before this checkpoint, so
      // its end must follow it (atxPerformCommit's second commit record).
      if ((tcb->TranState & attSTATE_MASK) == attSTATE_COMMITTING)
        __atomic_fetch_or(&const_cast<TCB *>(tcb)->TranState, attF_COMMIT_LISTED, __ATOMIC_ACQ_REL);
      rc = passed(1, atmEnquireTranLastLSN(context, handles[k], atmLASTLSN_AS_IS, &e.LastLSN), 0);
      if (rc != 0) return rc;
      if (first) *oldest = tcb->FirstLSN;
      first = false;
    }
    if (n > 0 || last) {
      record->Body.TranCount = n;
      const void *address = nullptr;
      const uint32_t length = atmTranTableRecordLength(n) - static_cast<uint32_t>(sizeof(ALRH));
      LSN lsn{};
      rc = passed(2, almLogIt(context, &record->Header, 0, 1, &address, &length, 0, NULL_HQC, &lsn),
                  arcE_LOGGING_ERROR);
      if (rc != 0) return rc;
    }
    if (last) return 0;
    after = handles[listed - 1];
  }
}

}  // namespace

extern "C" ReturnCode atmCheckpoint(DapContext *context, LSN *oldest) noexcept {
  xtrFNC_ENTRY(KJFN_atmCheckpoint);
  ReturnCode rc = 0;
  *oldest = LSN{};
  attTableContext c{};
  // A queue manager whose transaction manager is not up has no transaction to list.
  if (atmTable() != nullptr && (rc = attTableContextOf(context, &c)) == 0) {
    atmTranTableRecord *record = nullptr;
    HSHMEMB *handles = nullptr;
    rc = xcsGetMemT(atmCOMPONENT, xtrFID_INDEX(KJFN_atmCheckpoint), sizeof *record, &record);
    if (rc == 0)
      rc = xcsGetMemT(atmCOMPONENT, xtrFID_INDEX(KJFN_atmCheckpoint),
                      atmTABLE_ENTRIES_PER_RECORD * static_cast<uint32_t>(sizeof(HSHMEMB)), &handles);
    if (rc != 0) rc = aocStorageResult(KJFN_atmCheckpoint, 3, rc);
    if (rc == 0 && (rc = atmLockCommitMutex(context)) == 0) {
      repair_left_operations(context);
      if ((rc = atmLockTTMutex(context)) == 0) {
        LSN first{};
        rc = write_table(context, &c, record, handles, &first);
        if (rc == 0) *oldest = first;
        rc = aocCombineCodes(rc, atmUnlockTTMutex(context, rc));
      }
      rc = aocCombineCodes(rc, atmUnlockCommitMutex(context, rc));
    }
    if (handles != nullptr) xcsFreeMem(atmCOMPONENT, handles);
    if (record != nullptr) xcsFreeMem(atmCOMPONENT, record);
  }
  xtrFNC_EXIT(KJFN_atmCheckpoint, rc);
  return rc;
}

extern "C" ReturnCode atmQueryOldestTranLSN(DapContext *context, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_atmQueryOldestTranLSN);
  ReturnCode rc = 0;
  *lsn = LSN{};
  if (atmTable() != nullptr && (rc = atmLockTTMutex(context)) == 0) {
    rc = atmWalkOrdered(KJFN_atmQueryOldestTranLSN, [&](HSHMEMB, const TCB *tcb) {
      if ((tcb->TranState & attF_LOGGED) == 0) return true;
      *lsn = tcb->FirstLSN;
      return false;
    });
    rc = aocCombineCodes(rc, atmUnlockTTMutex(context, rc));
  }
  xtrFNC_EXIT(KJFN_atmQueryOldestTranLSN, rc);
  return rc;
}
