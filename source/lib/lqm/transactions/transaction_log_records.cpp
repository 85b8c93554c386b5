/*
 * The header of the transaction manager's log records
 * (transaction_log_records.h).
 *
 * No state, no locks.
 */
#include "lqm/transactions/transaction_log_records.h"

#include <cstring>

#include "lqm/catalogue/persistence_areas.h"

// Writes the header alone, clearing it first so that fields not set here read zero; a body behind
// it stays untouched.
extern "C" void atmBuildLogHeader(uint32_t type, const XTranid *id, LSN prevLSN, ALRH *h) noexcept {
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->Eyecatcher, almALRH_EYE, 4);
  h->Version = almALRH_VERSION;
  h->LogRecdOwnr = almOWNER_TRANSACTIONS;
  h->LogRecdType = type;
  if (id != nullptr) h->Tranid = *id;
  else atmBuildNullXTranid(&h->Tranid);
  const DapSessionData *d = aocSessionData();
  // Without session data the constant stands in, so the QID is still set.
  h->Qid = d != nullptr ? d->NullQid : NULL_QID;
  h->PrevLSN = prevLSN;
}

extern "C" uint32_t atmTranTableRecordLength(uint32_t count) noexcept {
  // Measured from the entries' offset, not the full struct's size: 2 entries give 200 + 2 x 172 =
  // 544 bytes, none gives 200.
  return static_cast<uint32_t>(offsetof(atmTranTableRecord, Body.Entries) + count * sizeof(atmTranTableEntry));
}
