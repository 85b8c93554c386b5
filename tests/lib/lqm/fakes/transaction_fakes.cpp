/*
 * Fakes of the transaction table's neighbours (transaction_fakes.h).
 */
#include "transaction_fakes.h"

#include <dlfcn.h>

#include <algorithm>

#include "lqm/transactions/transaction_neighbours.h"
#include "lqm/transactions/transaction_table.h"
#include "mutex_semaphores.h"

namespace kjmtest {

// Built on first use, one per process; it holds both the answers to give and the names of the
// calls made, in order.
TransactionFakes &Transactions() {
  static TransactionFakes fakes;
  return fakes;
}

size_t TransactionFakes::Count(const std::string &name) const {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

}  // namespace kjmtest

using kjmtest::Transactions;

// The name and identifier are recorded first, so they are there to see even if the write below
// faults.
extern "C" ReturnCode atxPerformStart(DapContext *, const XTranid *id, int32_t, int32_t) noexcept {
  Transactions().calls.push_back("atxPerformStart");
  Transactions().startedTranid = *id;
  // Lets a test raise a memory fault inside the call by pointing faultAt at a page that cannot be
  // written. The volatile access keeps the compiler from dropping the store.
  if (Transactions().faultAt != nullptr) *static_cast<volatile char *>(Transactions().faultAt) = 1;
  // A successful start leaves the session's recovery flags at zero; a failing one leaves them as
  // they were.
  if (Transactions().performStart == 0) attSetRecFlags(atmSessionData(), 0);
  return Transactions().performStart;
}

extern "C" ReturnCode atmReaper(DapContext *context) noexcept {
  Transactions().calls.push_back("atmReaper");
  if (Transactions().realReaper)
    return reinterpret_cast<ReturnCode (*)(DapContext *)>(dlsym(RTLD_NEXT, "atmReaper"))(context);
  // Clears just the bits of the low mask, and only on success; the other recovery flags stay set.
  if (Transactions().reaper == 0) atmSessionData()->Commit.RecFlags &= ~attREC_LOW_MASK;
  return Transactions().reaper;
}

extern "C" ReturnCode aocLockQHandle(DapContext *, QHandle *qh) noexcept {
  Transactions().calls.push_back("aocLockQHandle");
  // A set result is returned without taking the mutex, so there is nothing to unlock after it.
  if (Transactions().lockQueue != 0) return Transactions().lockQueue;
  const ReturnCode rc = aocRequestMutex(qh->Mutex);
  // A dead holder's mutex counts as taken and the caller is told 0; nothing is recovered here.
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

extern "C" ReturnCode aocUnlockQHandle(DapContext *, QHandle *qh) noexcept {
  Transactions().calls.push_back("aocUnlockQHandle");
  return xcsReleaseMutexSem(qh->Mutex);
}

extern "C" ReturnCode aqmDoRecoverQueue(DapContext *, QHandle *qh) noexcept {
  Transactions().calls.push_back("aqmDoRecoverQueue");
  if (Transactions().recoverQueue == 0) {
    // Success clears the operation word, so the queue no longer shows an unfinished operation. On
    // failure both the word and the mark stay.
    qh->Store.OpWord = 0;
    if (Transactions().recoveryClearsMark && Transactions().markToClear != nullptr) *Transactions().markToClear = 0;
  }
  return Transactions().recoverQueue;
}

// The number is stored even when the answer is a failure code.
extern "C" ReturnCode tmxCurrentTranNum(DapContext *, TranNum *number) noexcept {
  Transactions().calls.push_back("tmxCurrentTranNum");
  *number = Transactions().coordinatorNumber;
  return Transactions().coordinator;
}
