/*
 * The redo dispatcher (persistence_entry_points.h): each log record of the
 * restart's redo pass, or of one object's media recovery, goes to the owner
 * of its kind, and a record of a transaction moves that transaction's
 * replay and last LSNs.
 *
 * Locks: none. Redo runs before any connection works on the queue manager,
 * and a media recovery holds the object it rebuilds.
 *
 * Crash: redo only rewrites what the records say, so a pass that dies is run
 * again from the same checkpoint by the next start.
 */
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/store/store_log_records.h"
#include "trace.h"

namespace {

constexpr uint32_t kOwnerMask = 0xF00u;
constexpr uint32_t kMediaReplay = 0x1u;      /* ReplayFlags: one object's media recovery runs */
constexpr uint32_t kMediaStatus = 0x207u;    /* the catalogue's Media Status record */
constexpr uint32_t kEndTransaction = 0x304u; /* the transaction manager's records that end */
constexpr uint32_t kTransactionGone = 0x307u; /* or forget their transaction */
constexpr uint32_t kRecordLimit = sizeof(ALRH) + almMAX_RECORD;

constexpr auto always_passed = aocAlwaysPassed;

ReturnCode unexpected(uint32_t probe, ReturnCode rc) {
  if (always_passed(rc)) return rc;
  xcsFFSTUnexpectedRC(KJFN_apiReplayLogRecord, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

QHandle *object_of(DapContext *context, const ALRH *record) {
  QHandle *qh = nullptr;
  const ReturnCode rc = aotLocateEntryByQid(context, record->Qid.Hash, record->Qid.Counter, &qh, 0);
  return rc == 0 || rc == arcW_OBJECT_WOUNDED ? qh : nullptr;
}

ReturnCode replay_store(DapContext *context, const ALRH *record, bool media) {
  QHandle *qh = nullptr;
  ReturnCode rc = aotLocateEntryByQid(context, record->Qid.Hash, record->Qid.Counter, &qh, 0);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;  // the queue was deleted later in the log
  // A damaged queue is left as it is unless this replay is rebuilding it.
  if (rc == arcW_OBJECT_WOUNDED) rc = media ? 0u : arcE_OBJECT_DAMAGED;
  if (rc == 0) rc = aqmReplayLog(context, qh, record);
  return rc == arcE_OBJECT_DAMAGED ? rc : unexpected(0, rc);
}

// A record names a transaction when its identifier has a transaction's type and is not the null one.
bool names_transaction(const XTranid &id, const DapSessionData *session) {
  if (id.TranType != 1 && id.TranType != 2) return false;
  XTranid null{};
  std::memcpy(&null, session->NullXTranid, sizeof null);
  if (null.TranType != id.TranType) return true;
  return std::memcmp(id.Data, null.Data, id.TranType == 1 ? 8 : sizeof id.Data) != 0;
}

ReturnCode follow_transaction(DapContext *context, const ALRH *record) {
  HSHMEMB tcb = NULL_HSHMEMB;
  ReturnCode rc = atmLocateTransaction(context, &record->Tranid, &tcb);
  if (rc == 0) rc = atmUpdateTranReplayLSN(context, tcb, &record->ThisLSN);
  if (rc == 0) rc = atmUpdateTranLastLSN(context, tcb, &record->ThisLSN);
  if (rc == arcE_XAER_NOTA) return 0;
  return unexpected(2, rc);
}

}  // namespace

extern "C" ReturnCode apiReplayLogRecord(DapContext *context, const ALRH *record) noexcept {
  xtrCEI_ENTRY(KJFN_apiReplayLogRecord);
  const DapThreadAnchor *anchor = aocThreadAnchor(context);
  const bool media = anchor != nullptr && (anchor->ReplayFlags & kMediaReplay) != 0;
  ReturnCode rc = 0;
  switch (record->LogRecdOwnr & kOwnerMask) {
    case almOWNER_STORE:
      rc = replay_store(context, record, media);
      break;
    case almOWNER_CATALOGUE:
      // A rebuild writes its own media status; the old one describes the image being replaced.
      rc = media && record->LogRecdType == kMediaStatus ? 0u : aocReplayLogRecord(context, record);
      break;
    case almOWNER_TRANSACTIONS:
      rc = atmReplayLogRecord(context, record);
      break;
    case almOWNER_LOG_MANAGER:
      break;
    case almOWNER_MEDIA:
      if (media) rc = aomReplayLogRecord(context, record);
      break;
    default:
      rc = lrcE_UNEXPECTED_ERROR;
      break;
  }
  // Redo goes on past a damaged object: it is marked, and its later records find the mark.
  if (rc == arcE_OBJECT_DAMAGED) {
    if (QHandle *qh = object_of(context, record)) aocMarkDamagedObject(context, qh);
    rc = 0;
  }
  if (rc == 0) KJM_CRASH_POINT("redo-record-replayed");
  if (rc != 0) {
    const uint32_t length = record->LogRecdLen < kRecordLimit ? record->LogRecdLen : kRecordLimit;
    xcsFFST(3, xtrFID_INDEX(KJFN_apiReplayLogRecord), 1, rc, xcsInserts(rc, record->LogRecdType),
            xcsDumpList({{"Log Record", record, length}}), 0, 0);
  } else {
    const DapSessionData *session = aocSessionData();
    if (session != nullptr && (session->State & aocSTATE_REDO_DONE) == 0 &&
        record->LogRecdType != kEndTransaction && record->LogRecdType != kTransactionGone &&
        names_transaction(record->Tranid, session))
      rc = follow_transaction(context, record);
  }
  xtrCEI_EXIT(KJFN_apiReplayLogRecord, rc);
  return rc;
}
