/*
 * Redo of the transaction manager's log records (transaction_log.h): each
 * record of owner 0x300 the redo pass meets rebuilds, changes or removes
 * the entry of its transaction, and a transaction-table record of a
 * checkpoint re-creates the entries whose start records lie before it.
 *
 * Records: the transaction table, the TCBs it rebuilds (flag 0x200000,
 * Rebuilt 1) and the table's RecFlags and entry in work. Locks: the table
 * mutex per record, although redo runs alone: a process that dies in the
 * middle of an add, remove or move leaves RecFlags for the table repair of
 * the next holder, and a restart that dies runs redo again from the same
 * checkpoint, which finds the same records.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/transactions/transaction_log.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "trace.h"

namespace {

// An impossible transition or record: a report that dumps the record, and 0x20800893.
ReturnCode impossible(FunctionId fid, uint32_t probe, const void *what, uint32_t length, const char *label) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), probe, lrcE_UNEXPECTED_ERROR, xcsInserts(),
          xcsDumpList({{label, what, length}}), 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The codes the reinstate passes as they are; any other is reported and becomes 0x20800893.
ReturnCode reinstate_code(uint32_t probe, ReturnCode rc) {
  if (aocAlwaysPassed(rc)) return rc;
  xcsFFSTUnexpectedRC(KJFN_attReinstateTranTable, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

/*
 * A rebuilt entry: allocated for the identifier, in the given state, with
 * its LSNs, marked logged and rebuilt, then added; the table's operation is
 * cleared once it is in.
 */
ReturnCode rebuild(attTableContext *c, const XTranid &id, uint32_t softLogLimit, uint32_t state, LSN first,
                   LSN last) {
  HSHMEMB h = NULL_HSHMEMB;
  ReturnCode rc = attAllocateTransaction(c, &id, softLogLimit, &h);
  if (rc == 0) {
    TCB *tcb = attTCBAddress(h);
    tcb->TranState = state | attF_LOGGED;
    tcb->FirstLSN = first;
    tcb->LastLSN = tcb->ReplayLSN = last;
    tcb->Rebuilt = 1;
    rc = attAddTransaction(c, h);
  }
  if (rc == 0) attSetRecFlags(atmSessionData(), 0);
  return rc;
}

// The entry leaves the table: removal recorded first, so a dead replay is finished by the repair.
ReturnCode remove_entry(attTableContext *c, HSHMEMB h) {
  atmpSessionData *s = atmSessionData();
  s->EntryInWork = h;
  attSetRecFlags(s, attREC_REMOVE);
  ReturnCode rc = attRemoveTransaction(c, h);
  if (rc == 0) rc = attDeallocateTransaction(c, h);
  return rc;
}

// The entry goes to the tail of the ordered list with a new number.
ReturnCode move_entry(attTableContext *c, HSHMEMB h) {
  atmpSessionData *s = atmSessionData();
  s->EntryInWork = h;
  attSetRecFlags(s, attREC_MOVE);
  return attMoveTransaction(c, h);
}

ReturnCode replay(attTableContext *c, const ALRH *record) {
  const auto *body = reinterpret_cast<const uint8_t *>(record) + sizeof(ALRH);
  const uint32_t type = record->LogRecdType;
  const uint32_t recordLength = record->LogRecdLen > sizeof(ALRH) + almMAX_RECORD ? sizeof(ALRH) : record->LogRecdLen;
  if (type == atmLOG_TRAN_TABLE) return attReinstateTranTable(c, reinterpret_cast<const atmTranTableBody *>(body));

  HSHMEMB h = NULL_HSHMEMB;
  ReturnCode rc = attLookupTransaction(c, &record->Tranid, &h);
  const bool found = rc == 0;
  if (rc == arcE_XAER_NOTA) rc = 0;
  if (rc != 0) return rc;
  TCB *tcb = found ? attTCBAddress(h) : nullptr;
  const uint32_t state = tcb != nullptr ? tcb->TranState & attSTATE_MASK : 0;
  auto set_state = [&](uint32_t s) { tcb->TranState = (tcb->TranState & ~attSTATE_MASK) | s; };

  switch (type) {
    case atmLOG_START:
      if (found) {
        // A start read twice (the checkpoint listed it, then redo met its record) is the same entry.
        if (state != attSTATE_ACTIVE) rc = impossible(KJFN_atmReplayLogRecord, 1, tcb, sizeof *tcb, "TCB");
      } else {
        atmStartBody start;
        std::memcpy(&start, body, sizeof start);
        rc = rebuild(c, record->Tranid, start.SoftLogLimit, attSTATE_ACTIVE, record->ThisLSN, record->ThisLSN);
      }
      break;
    case atmLOG_PREPARE:
      if (!found || state == attSTATE_PREPARED) break;
      if (state == attSTATE_ACTIVE) set_state(attSTATE_PREPARED);
      else rc = impossible(KJFN_atmReplayLogRecord, 2, tcb, sizeof *tcb, "TCB");
      break;
    case atmLOG_ROLLBACK:
      if (found) set_state(attSTATE_ROLLING_BACK);
      break;
    case atmLOG_END:
      if (found) rc = remove_entry(c, h);
      break;
    case atmLOG_COMMIT:
      if (!found) break;
      if (state == attSTATE_ROLLING_BACK) {
        rc = impossible(KJFN_atmReplayLogRecord, 3, tcb, sizeof *tcb, "TCB");
      } else {
        set_state(attSTATE_COMMITTING);
        rc = remove_entry(c, h);
      }
      break;
    case atmLOG_IMAGE:
      if (found) {
        atmImageBody image;
        std::memcpy(&image, body, sizeof image);
        // An image without image records: the record itself is the oldest the transaction needs.
        tcb->FirstLSN = hlgIsNullLSN(image.FirstLSN) ? record->ThisLSN : image.FirstLSN;
        tcb->LastLSN = tcb->ReplayLSN = record->ThisLSN;
        rc = move_entry(c, h);
      }
      break;
    default:
      rc = impossible(KJFN_atmReplayLogRecord, 4, record, recordLength, "Log Record");
      break;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode atmReplayLogRecord(DapContext *context, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_atmReplayLogRecord);
  attTableContext c{};
  ReturnCode rc = attTableContextOf(context, &c);
  if (rc == 0 && (rc = atmLockTTMutex(context)) != 0) {
    xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmReplayLogRecord), 5, xecSTOP_ALL, xcsInserts(rc), nullptr, 0, 0);
    rc = xecSTOP_ALL;
  } else if (rc == 0) {
    rc = replay(&c, record);
    rc = aocCombineCodes(rc, atmUnlockTTMutex(context, rc));
  }
  xtrFNC_EXIT(KJFN_atmReplayLogRecord, rc);
  return rc;
}

extern "C" ReturnCode attReinstateTranTable(attTableContext *c, const atmTranTableBody *body) noexcept {
  xtrFNC_ENTRY(KJFN_attReinstateTranTable);
  ReturnCode rc = 0;
  uint32_t count = 0;
  if (atmSessionData() == nullptr || atmSessionData()->TableBlock.Set.Valid == 0) {
    rc = impossible(KJFN_attReinstateTranTable, 1, nullptr, 0, "TranCount");
  } else {
    std::memcpy(&count, &body->TranCount, sizeof count);
    // A count the record cannot hold is a damaged record, not a table to rebuild from.
    if (count > atmTABLE_ENTRIES_PER_RECORD)
      rc = impossible(KJFN_attReinstateTranTable, 2, &body->TranCount, sizeof count, "TranCount");
  }
  for (uint32_t k = 0; rc == 0 && k < count; ++k) {
    atmTranTableEntry e;
    std::memcpy(&e, &body->Entries[k], sizeof e);
    if (hlgIsNullLSN(e.FirstLSN)) continue;
    HSHMEMB h = NULL_HSHMEMB;
    rc = attLookupTransaction(c, &e.Tranid, &h);
    if (rc == 0) {
      const TCB *tcb = attTCBAddress(h);
      if ((tcb->TranState & attSTATE_MASK) == e.TranState) {
        rc = reinstate_code(3, move_entry(c, h));
      } else {
        rc = impossible(KJFN_attReinstateTranTable, 4, &body->Entries[k], sizeof e, "TranTableEntry");
      }
    } else if (rc == arcE_XAER_NOTA) {
      rc = reinstate_code(5, rebuild(c, e.Tranid, e.SoftLogLimit, e.TranState & attSTATE_MASK, e.FirstLSN, e.LastLSN));
    } else {
      rc = reinstate_code(6, rc);
    }
  }
  xtrFNC_EXIT(KJFN_attReinstateTranTable, rc);
  return rc;
}
