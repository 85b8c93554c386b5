/*
 * Link fakes of what the transaction table calls in code that is not built
 * yet (lqm/transactions/transaction_neighbours.h): the start record of a
 * unit of work, the commit repair, the catalogue's plain object lock, the
 * store's queue recovery and the XA coordinator's current number. Each
 * records its calls and answers as the test sets it.
 *
 * The record lives in the process that calls them; a child has its own.
 */
#ifndef KJM_TRANSACTION_FAKES_H
#define KJM_TRANSACTION_FAKES_H

#include <cstdint>
#include <string>
#include <vector>

#include "lqm/transactions/transaction_identifiers.h"

namespace kjmtest {

struct TransactionFakes {
  std::vector<std::string> calls;
  ReturnCode performStart = 0;     // atxPerformStart; on 0 it clears the table's RecFlags low half
  XTranid startedTranid{};          // the identifier atxPerformStart was given last
  char *faultAt = nullptr;          // atxPerformStart writes here first (a fault inside the repair)
  ReturnCode reaper = 0;           // atmReaper; on 0 it clears the commit RecFlags low half
  bool realReaper = false;         // atmReaper goes on to the transaction manager's own
  ReturnCode lockQueue = 0;        // aocLockQHandle
  ReturnCode recoverQueue = 0;     // aqmDoRecoverQueue
  bool recoveryClearsMark = true;  // aqmDoRecoverQueue ends the transaction's queue operation
  uint32_t *markToClear = nullptr; // ... by clearing this word
  TranNum coordinatorNumber{0, 0}; // tmxCurrentTranNum
  ReturnCode coordinator = 0;

  size_t Count(const std::string &name) const;
};

TransactionFakes &Transactions();

}  // namespace kjmtest

#endif
