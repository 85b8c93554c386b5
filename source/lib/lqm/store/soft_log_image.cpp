/*
 * The soft-log image of a transaction (queue_checkpoint.h): when the head of
 * the log is to move past the first record of a prepared transaction, its
 * soft log is written into the log as soft-log image records (266), so that
 * a restart rebuilds it from them (soft_log_rebuild.h) instead of from the
 * older records. The entries are copied into the transaction's other soft-log
 * copy, which the transaction manager made empty beforehand and makes current
 * afterwards; the copies of logged entries are stamped with the image record
 * that now stands for them.
 *
 * Locks: none; the transaction manager holds the transaction while it swaps
 * the copies.
 *
 * Crash: the copy in force is not touched, so a process that dies in the
 * middle leaves the transaction as it was; image records already written are
 * harmless, the next head reduction writes the image again.
 */
#include <cstring>

#include "ffst.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/queue_checkpoint.h"
#include "lqm/store/store_log_records.h"
#include "lqm/store/store_memory.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_table.h"
#include "trace.h"

namespace {

constexpr uint32_t kCreateFn = 88;
constexpr uint32_t kBatch = aqlMAX_ENTRIES; /* image entries of one record: 987 */

// Entry k of the copy that is not in force.
SLE *other_entry(const TCB *t, uint32_t k) {
  TCB other = *t;
  other.CurrentCopy ^= 1u;
  return atmSoftLogEntry(&other, k);
}

const QHandle *queue_of(const SLE *e) {
  void *address = nullptr;
  if (e->Queue.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&e->Queue, &address) != 0) return nullptr;
  return static_cast<const QHandle *>(address);
}

// Writes the batch as one image record and stamps its entries, firstEntry..lastEntry of the other copy.
ReturnCode write_batch(StoreOpContext *op, HSHMEMB tcb, const aqlSoftLogEntry *batch, uint32_t count,
                       uint32_t firstEntry, uint32_t lastEntry, LSN *firstImage) {
  const LSN before = op->Thread->LastLSN;
  LSN lsn{};
  ReturnCode rc = aqlLogSLImage(op, count, batch, &lsn);
  if (rc == 0) {
    if (hlgIsNullLSN(*firstImage)) *firstImage = lsn;
    rc = aqhUpdateSLImage(op, tcb, firstEntry, lastEntry, &before);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode aqhUpdateSLImage(StoreOpContext *op, HSHMEMB tcb, uint32_t firstEntry, uint32_t lastEntry,
                                       const LSN *previous) noexcept {
  xtrFNC_ENTRY(KJFN_aqhUpdateSLImage);
  const TCB *t = attTCBAddress(tcb);
  for (uint32_t k = firstEntry; t != nullptr && k <= lastEntry && k < t->SLECount; ++k) {
    if (SLE *e = other_entry(t, k)) {
      e->RecordLSN = op->Thread->LastLSN;
      e->PrevLSN = k == firstEntry ? *previous : op->Thread->LastLSN;
    }
  }
  xtrFNC_EXIT(KJFN_aqhUpdateSLImage, 0);
  return 0;
}

extern "C" ReturnCode aqhCreateSLImage(StoreOpContext *op, HSHMEMB tcb, LSN *first, LSN *last) noexcept {
  xtrFNC_ENTRY(KJFN_aqhCreateSLImage);
  ReturnCode rc = 0;
  const TCB *t = attTCBAddress(tcb);
  const DapSessionData *session = aocSessionData();
  LSN firstImage{};
  *first = LSN{};
  *last = LSN{};
  void *memory = nullptr;
  if (t == nullptr || op->Thread == nullptr) {
    xcsFFST(4, kCreateFn, 0, lrcE_UNEXPECTED_ERROR, xcsInserts(), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else if ((rc = xcsGetMem(4, kCreateFn, kBatch * sizeof(aqlSoftLogEntry), 0, &memory)) != 0) {
    rc = aocStorageResult(KJFN_aqhCreateSLImage, 1, rc);
  } else {
    op->Thread->LastLSN = session != nullptr ? session->NullLSN : LSN{};
    op->Thread->TranBlock = tcb;
    auto *batch = static_cast<aqlSoftLogEntry *>(memory);
    uint32_t count = 0, batchFirst = 0;
    for (uint32_t j = 0; rc == 0 && j < t->SLECount; ++j) {
      const SLE *from = atmSoftLogEntry(t, j);
      SLE *to = other_entry(t, j);
      if (from == nullptr || to == nullptr) {
        xcsFFST(4, kCreateFn, 2, lrcE_UNEXPECTED_ERROR, xcsInserts(j), xcsDumpList({{"TCB", t, sizeof *t}}), 0, 0);
        rc = lrcE_UNEXPECTED_ERROR;
        break;
      }
      *to = *from;
      if ((from->Flags & atmSLE_PERSISTENT) == 0) continue;
      const QHandle *qh = queue_of(from);
      if (count == 0) batchFirst = j;
      batch[count++] = aqlSoftLogEntry{qh != nullptr ? qh->Qid : QID{0xFFFFFFFFu, 0xFFFFFFFFu}, from->SpaceIndex,
                                       from->Operation};
      if (count == kBatch) {
        rc = write_batch(op, tcb, batch, count, batchFirst, j, &firstImage);
        count = 0;
      }
    }
    if (rc == 0 && count > 0) rc = write_batch(op, tcb, batch, count, batchFirst, t->SLECount - 1, &firstImage);
    if (const ReturnCode freed = xcsFreeMem(4, memory); freed != 0) {
      xcsFFST(4, kCreateFn, 3, freed, xcsInserts(freed), nullptr, 0, 0);
      rc = aocCombineCodes(rc, lrcE_UNEXPECTED_ERROR);
    }
    if (rc == 0) {
      *first = firstImage;
      *last = op->Thread->LastLSN;
    }
  }
  xtrFNC_EXIT(KJFN_aqhCreateSLImage, rc);
  return rc;
}
