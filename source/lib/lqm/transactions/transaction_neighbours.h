/*
 * What the transaction table calls in code around it whose owners have not
 * declared it yet: the verbs of a unit of work (the start record, the commit
 * repair), the catalogue's plain object lock and the store's queue recovery
 * (the XA coordinator's number of its current global unit of work is in
 * coordinator_interface.h). Each
 * declaration here goes to its owner's header when that code arrives; the
 * tests of this folder fake them (tests/lib/lqm/fakes/transaction_fakes.*).
 */
#ifndef LQM_TRANSACTIONS_TRANSACTION_NEIGHBOURS_H
#define LQM_TRANSACTIONS_TRANSACTION_NEIGHBOURS_H

#include "lqm/catalogue/qhandles.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/transactions/transaction_identifiers.h"
#include "session_anchor.h"

KJM_BEGIN_C

/*
 * Writes the start record of the transaction the table's RecFlags 0x400
 * names (the verbs of a unit of work): the repair resumes a start that
 * did not finish with it.
 */
KJM_EXPORT ReturnCode atxPerformStart(DapContext *context, const XTranid *id, int32_t rmid,
                                      int32_t flags) KJM_NOEXCEPT;
/* Finishes the operation the commit recovery record names (the repair after a dead process). */
KJM_EXPORT ReturnCode atmReaper(DapContext *context) KJM_NOEXCEPT;

/* The catalogue's object mutex without repair, counted in the connection's lock flags. */
KJM_EXPORT ReturnCode aocLockQHandle(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocUnlockQHandle(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
/* Completes or undoes the queue operation a dead process left; 0x20800835 when the queue is damaged. */
KJM_EXPORT ReturnCode aqmDoRecoverQueue(DapContext *context, QHandle *qh) KJM_NOEXCEPT;

KJM_END_C

#endif
