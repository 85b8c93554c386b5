/*
 * The three mutexes of the store's transaction manager, taken in this order:
 * the commit mutex (the object catalogue's mutex, lock flag 4), the
 * transaction-table mutex (the table block's mutex, lock flag 8) and a
 * transaction's data mutex (the mutex of its soft-log copy in force).
 * Object mutexes may be taken under the commit mutex, never while the table
 * mutex is held.
 *
 * A mutex taken over from a holder that died counts as taken; what it
 * guarded is made whole before the caller sees it: the commit repair when
 * the commit RecFlags is not zero, the table repair when the table RecFlags
 * is not zero, the queue recovery when the data mutex's transaction has a
 * queue operation in progress. After a failed lock the mutex is not held and
 * the lock flag is clear.
 */
#ifndef LQM_TRANSACTIONS_TRANSACTION_MUTEXES_H
#define LQM_TRANSACTIONS_TRANSACTION_MUTEXES_H

#include "lqm/transactions/transaction_table.h"

KJM_BEGIN_C

/*
 * Takes the commit mutex without time limit and runs the commit repair when
 * the commit RecFlags asks for it. 0; 0x40406110 (and the commit RecFlags
 * marked broken) when the mutex cannot be had, the record is broken or the
 * repair fails so; 0x20800817, 0x20800836, 0x20800893, 0x40406109.
 */
KJM_EXPORT ReturnCode atmLockCommitMutex(DapContext *context) KJM_NOEXCEPT;
/* Clears lock flag 4 and releases; a work result of 0x40406110 marks the commit record broken. */
KJM_EXPORT ReturnCode atmUnlockCommitMutex(DapContext *context, ReturnCode workResult) KJM_NOEXCEPT;

/*
 * Takes the transaction-table mutex without time limit and runs the table
 * repair when RecFlags is not zero. 0; 0x40406110 when the mutex cannot be
 * had or the table is (or becomes) broken; the codes of the repair.
 */
KJM_EXPORT ReturnCode atmLockTTMutex(DapContext *context) KJM_NOEXCEPT;
/*
 * Clears lock flag 8 and releases the table mutex; when the work under it
 * ended with 0x40406110 the table is marked broken first. 0 or 0x20800893.
 */
KJM_EXPORT ReturnCode atmUnlockTTMutex(DapContext *context, ReturnCode workResult) KJM_NOEXCEPT;

/* The next TranNum, under the table mutex: 0, or 0x20800836 with the counter unchanged at its end. */
KJM_EXPORT ReturnCode atmAllocTranNum(DapContext *context, TranNum *number) KJM_NOEXCEPT;

/* Takes the transaction's data mutex unless this thread holds it. 0 or 0x40406110. */
KJM_EXPORT ReturnCode atmAcquireDataMutex(DapContext *context, HSHMEMB tcb) KJM_NOEXCEPT;
/*
 * Takes the data mutex; with repair, a queue operation left in progress is
 * first recovered under the queue's lock. 0, or 0x40406110 (the mutex not
 * held) while the mark stays set.
 */
KJM_EXPORT ReturnCode atmRecoverDataMutex(DapContext *context, HSHMEMB tcb, uint32_t repair) KJM_NOEXCEPT;
/* Releases the data mutex the caller holds. 0 or 0x20800893. */
KJM_EXPORT ReturnCode atmReleaseDataMutex(DapContext *context, HSHMEMB tcb) KJM_NOEXCEPT;

KJM_END_C

#endif
