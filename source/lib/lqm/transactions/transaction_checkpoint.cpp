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
 * checkpoint file still names the previous one.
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
      rc = passed(1, atmEnquireTranLastLSN(context, handles[k], 0, &e.LastLSN), 0);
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
