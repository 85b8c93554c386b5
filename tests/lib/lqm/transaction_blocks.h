/*
 * A transaction's block as the store sees it, for the store's tests: a TCB
 * in the queue set with one soft-log copy of room for some entries, filled
 * with the given ones, without the transaction table around it; and the
 * second, empty copy a log-head reduction gives it.
 */
#ifndef KJM_TRANSACTION_BLOCKS_H
#define KJM_TRANSACTION_BLOCKS_H

#include <cstring>
#include <vector>

#include "lqm/catalogue/persistence_areas.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_table.h"
#include "shared_memory_sets.h"

namespace kjmtest {

// The block's TCB (its eye-catcher not yet written when it is new).
inline TCB *TCBOf(HSHMEMB h) {
  void *p = nullptr;
  xcsHSHMEMBtoPTRFn(&h, &p);
  return static_cast<TCB *>(p);
}

// An empty primary soft-log block of room for capacity entries (kept in blocks); its first entry, null on failure.
inline SLE *NewSoftLogCopy(uint32_t capacity, std::vector<HSHMEMB> *blocks, HSHMEMB *log) {
  *log = NULL_HSHMEMB;
  if (xcsAllocateMemBlock(aocSessionData()->QueueSet, static_cast<uint32_t>(sizeof(SoftLogPrimary) + capacity * sizeof(SLE)),
                          0, log, nullptr) != 0)
    return nullptr;
  blocks->push_back(*log);
  void *p = nullptr;
  xcsHSHMEMBtoPTRFn(log, &p);
  auto *primary = static_cast<SoftLogPrimary *>(p);
  std::memset(primary, 0, sizeof *primary);
  std::memcpy(primary->StrucId, atmSOFTLOG_PRIMARY_EYE, 4);
  primary->Capacity = primary->CapacityCopy = capacity;
  return reinterpret_cast<SLE *>(primary + 1);
}

// Allocates the TCB and its primary soft-log block (both kept in blocks, for the caller to free).
inline HSHMEMB NewTransactionBlock(const std::vector<SLE> &entries, uint32_t capacity, std::vector<HSHMEMB> *blocks) {
  HSHMEMB tcb = NULL_HSHMEMB, log = NULL_HSHMEMB;
  if (xcsAllocateMemBlock(aocSessionData()->QueueSet, sizeof(TCB), 0, &tcb, nullptr) != 0) return NULL_HSHMEMB;
  blocks->push_back(tcb);
  SLE *slot = NewSoftLogCopy(capacity, blocks, &log);
  if (slot == nullptr) return NULL_HSHMEMB;
  for (size_t k = 0; k < entries.size(); ++k) {
    slot[k] = entries[k];
    slot[k].Index = static_cast<uint32_t>(k);
  }
  TCB *t = TCBOf(tcb);
  std::memset(t, 0, sizeof *t);
  std::memcpy(t->StrucId, attTCB_EYE, 4);
  t->Self = tcb;
  t->SoftLog[0] = log;
  t->SLECount = static_cast<uint32_t>(entries.size());
  return tcb;
}

// Gives the transaction its second, empty soft-log copy of that capacity, as a log-head reduction makes it.
inline bool AddSecondCopy(HSHMEMB tcb, uint32_t capacity, std::vector<HSHMEMB> *blocks) {
  HSHMEMB log = NULL_HSHMEMB;
  if (NewSoftLogCopy(capacity, blocks, &log) == nullptr) return false;
  TCB *t = TCBOf(tcb);
  t->SoftLog[(t->CurrentCopy & 1u) ^ 1u] = log;
  return true;
}

}  // namespace kjmtest

#endif
