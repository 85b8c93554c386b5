/*
 * Listing and lookup of the store's transactions (transaction_listing.h):
 * the walk of the ordered list, the LIBH/LIBR enquiry with its per-connection
 * cursor, and the lookups by identifier.
 *
 * Records: the table's ordered list (read only), the connection's flags word
 * and scan cursor. Locks: the walk expects the table mutex held; the enquiry
 * takes the commit mutex, then the table mutex, for one batch; the lookups
 * take the table mutex. Nothing here changes shared state, so a process that
 * dies here leaves only its own scan open.
 */
#include "lqm/transactions/transaction_listing.h"

#include <cstring>

#include "ffst.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/transaction_walk.h"
#include "private_storage.h"
#include "trace.h"

namespace {

// The largest batch one call takes, whatever the caller's buffer would hold.
constexpr uint32_t kMaxBatch = 4096;

struct RecordShape {
  uint32_t length = 0;
  uint32_t fields = 0;
};

// The record length and field count the options select.
RecordShape shape_of(uint32_t options) {
  RecordShape r;
  const uint32_t lengthWord = (options & atmLIST_NO_LENGTHS) != 0 ? 0u : 4u;
  if ((options & atmLIST_EYECATCHER) != 0) r.length += 8;
  const struct {
    uint32_t option, size;
  } fields[] = {{atmLIST_TRANNUM, 8}, {atmLIST_XTRANID, sizeof(XTranid)}, {atmLIST_XID, atmXA_ID_BYTES},
                {atmLIST_STATE, 4}, {atmLIST_SLECOUNT, 4}};
  for (const auto &f : fields) {
    if ((options & f.option) == 0) continue;
    r.length += lengthWord + f.size;
    ++r.fields;
  }
  return r;
}

// Appends one field (its length word first unless option 2) at *at.
void put_field(uint8_t **at, uint32_t options, const void *data, uint32_t size) {
  if ((options & atmLIST_NO_LENGTHS) == 0) {
    std::memcpy(*at, &size, 4);
    *at += 4;
  }
  std::memcpy(*at, data, size);
  *at += size;
}

void put_record(uint8_t *at, uint32_t options, const TCB *tcb) {
  if ((options & atmLIST_EYECATCHER) != 0) {
    std::memcpy(at, atmLIST_RECORD_EYE, 4);
    const uint32_t low = options & 0xFFFFu;
    std::memcpy(at + 4, &low, 4);
    at += 8;
  }
  if ((options & atmLIST_TRANNUM) != 0) put_field(&at, options, &tcb->FirstNumber, sizeof tcb->FirstNumber);
  if ((options & atmLIST_XTRANID) != 0) put_field(&at, options, &tcb->Tranid, sizeof tcb->Tranid);
  if ((options & atmLIST_XID) != 0) put_field(&at, options, tcb->Tranid.Data, atmXA_ID_BYTES);
  if ((options & atmLIST_STATE) != 0) put_field(&at, options, &tcb->TranState, 4);
  if ((options & atmLIST_SLECOUNT) != 0) put_field(&at, options, &tcb->SLECount, 4);
}

}  // namespace

extern "C" ReturnCode attListTransactions(attTableContext *, HSHMEMB start, TranNum cursor, uint32_t stateMask,
                                          uint32_t max, HSHMEMB *handles, uint32_t *states,
                                          uint32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_attListTransactions);
  ReturnCode rc = 0;
  uint32_t n = 0;
  const TranTable *t = atmTable();
  const TranTableCell *anchor = t != nullptr ? atmCellAt(t->Slots[attORDER_SLOT].Anchor) : nullptr;
  const TranTableCell *at = nullptr;
  if (anchor == nullptr) {
    rc = atmNoTable(KJFN_attListTransactions, 1);
  } else if (const TCB *from = attTCBAddress(start); start.Set.Valid != 0) {
    const TranTableCell *cell = from != nullptr ? atmCellAt(from->TableCell) : nullptr;
    if (cell == nullptr) rc = atmNoTable(KJFN_attListTransactions, 2);
    else at = atmCellAt(cell->Order.Next);
  } else {
    at = atmCellAt(anchor->Order.Next);
    // Past what the previous batch returned: numbers ascend along the list.
    while (at != nullptr && at->Order.Kind != lcsKIND_HEAD) {
      const TCB *tcb = attTCBAddress(at->Transaction);
      if (tcb == nullptr || atmCompareTranNums(tcb->Number, cursor) > 0) break;
      at = atmCellAt(at->Order.Next);
    }
  }
  bool end = false;
  while (rc == 0 && n < max) {
    if (at == nullptr) {
      rc = atmNoTable(KJFN_attListTransactions, 3);
      break;
    }
    if (at->Order.Kind == lcsKIND_HEAD) {
      end = true;
      break;
    }
    const TCB *tcb = attTCBAddress(at->Transaction);
    if (tcb == nullptr) {
      rc = atmNoTable(KJFN_attListTransactions, 4);
      break;
    }
    if ((tcb->TranState & stateMask) != 0) {
      handles[n] = at->Transaction;
      if (states != nullptr) states[n] = tcb->TranState;
      ++n;
    }
    at = atmCellAt(at->Order.Next);
  }
  *count = n;
  if (rc == 0 && end) rc = arcW_END_OF_LIST;
  xtrFNC_EXIT(KJFN_attListTransactions, rc);
  return rc;
}

extern "C" ReturnCode atmEnquireTransactions(DapContext *context, uint32_t stateMask, uint32_t length,
                                             uint32_t options, void *buffer, int32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_atmEnquireTransactions);
  ReturnCode rc = 0;
  *count = 0;
  if (stateMask == 0) stateMask = attSTATE_PREPARED;
  attTableContext table{};
  atmpThreadData *thread = nullptr;
  const RecordShape shape = shape_of(options);
  const uint32_t headerLength = (options & atmLIST_NO_HEADER) != 0 ? 0u : atmLIST_HEADER_LENGTH;
  TranNum cursor{0, 0};
  if ((rc = attTableContextOf(context, &table)) == 0) {
    thread = table.Thread;
    if ((options & atmLIST_NEW_SCAN) == 0) {
      if ((thread->ScanFlags & atmTHREAD_SCAN_OPEN) == 0) rc = arcE_XAER_INVAL;
      cursor = thread->ScanCursor;
    }
    if (rc == 0 && (shape.fields == 0 || length < headerLength || length - headerLength < shape.length))
      rc = arcE_XAER_INVAL;
  }
  // A refused request changes nothing, an open scan included.
  const bool refused = rc != 0;
  HSHMEMB *handles = nullptr;
  uint32_t max = 0;
  if (rc == 0) {
    max = (length - headerLength) / shape.length;
    if (max > kMaxBatch) max = kMaxBatch;
    if ((rc = xcsGetMemT(atmCOMPONENT, xtrFID_INDEX(KJFN_atmEnquireTransactions), max * sizeof(HSHMEMB), &handles)) !=
        0)
      rc = aocStorageResult(KJFN_atmEnquireTransactions, 1, rc);
  }
  bool end = false;
  if (rc == 0 && (rc = atmLockCommitMutex(context)) == 0) {
    if ((rc = atmLockTTMutex(context)) == 0) {
      uint32_t listed = 0;
      rc = attListTransactions(&table, NULL_HSHMEMB, cursor, stateMask, max, handles, nullptr, &listed);
      if (rc == arcW_END_OF_LIST) end = true;
      if (rc == 0 || end) {
        auto *out = static_cast<uint8_t *>(buffer);
        if (headerLength != 0) {
          TranListHeader h{};
          std::memcpy(h.StrucId, atmLIST_HEADER_EYE, 4);
          h.HeaderLength = atmLIST_HEADER_LENGTH;
          h.RecordLength = shape.length;
          h.FieldCount = shape.fields;
          std::memcpy(out, &h, sizeof h);
        }
        uint32_t written = 0;
        for (uint32_t k = 0; k < listed; ++k) {
          const TCB *tcb = attTCBAddress(handles[k]);
          if ((options & atmLIST_XA_ONLY) != 0 && tcb->Tranid.TranType != atmTRAN_XA) {
            xtr_text("Non XA transaction ignored");
            continue;
          }
          put_record(out + headerLength + written * shape.length, options, tcb);
          ++written;
        }
        // The cursor moves past skipped entries too: they are not met again.
        if (!end && listed > 0) {
          thread->ScanCursor = attTCBAddress(handles[listed - 1])->Number;
          thread->ScanFlags |= atmTHREAD_SCAN_OPEN;
        }
        *count = static_cast<int32_t>(written);
      }
      rc = aocCombineCodes(rc, atmUnlockTTMutex(context, rc));
    }
    rc = aocCombineCodes(rc, atmUnlockCommitMutex(context, rc));
  }
  if (handles != nullptr) xcsFreeMem(atmCOMPONENT, handles);
  if (thread != nullptr && !refused && (rc != 0 || end || (options & atmLIST_END_SCAN) != 0))
    thread->ScanFlags &= ~atmTHREAD_SCAN_OPEN;
  xtrFNC_EXIT(KJFN_atmEnquireTransactions, rc);
  return rc;
}

namespace {

// The lookup under the table mutex, with the entry's current number read while it is held.
ReturnCode locate(DapContext *context, const XTranid *tranid, HSHMEMB *tcb, TranNum *number) {
  *tcb = NULL_HSHMEMB;
  attTableContext table{};
  ReturnCode rc = attTableContextOf(context, &table);
  if (rc == 0 && (rc = atmLockTTMutex(context)) != 0) {
    if (rc != xecSTOP_ALL) xcsFFSTUnexpectedRC(KJFN_atmLocateTransaction, 1, rc);
    rc = xecSTOP_ALL;
  } else if (rc == 0) {
    rc = attLookupTransaction(&table, tranid, tcb);
    if (rc == 0 && number != nullptr) *number = attTCBAddress(*tcb)->Number;
    rc = aocCombineCodes(rc, atmUnlockTTMutex(context, rc));
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode atmLocateTransaction(DapContext *context, const XTranid *tranid, HSHMEMB *tcb) noexcept {
  xtrFNC_ENTRY(KJFN_atmLocateTransaction);
  const ReturnCode rc = locate(context, tranid, tcb, nullptr);
  xtrFNC_EXIT(KJFN_atmLocateTransaction, rc);
  return rc;
}

extern "C" ReturnCode atmTranNumFromXTranid(DapContext *context, const XTranid *tranid, TranNum *number) noexcept {
  xtrFNC_ENTRY(KJFN_atmTranNumFromXTranid);
  HSHMEMB h = NULL_HSHMEMB;
  ReturnCode rc = locate(context, tranid, &h, number);
  if (rc != 0 && rc != arcE_XAER_NOTA && !aocAlwaysPassed(rc)) {
    xcsFFSTUnexpectedRC(KJFN_atmTranNumFromXTranid, 2, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_atmTranNumFromXTranid, rc);
  return rc;
}
