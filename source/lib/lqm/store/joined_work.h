/*
 * The store's steps for a put or get inside the connection's unit of work
 * (joined_work.cpp), called by the in-memory put and get and by the
 * in-memory repair. The caller holds the queue's object lock.
 */
#ifndef LQM_STORE_JOINED_WORK_H
#define LQM_STORE_JOINED_WORK_H

#include "lqm/store/store_memory.h"
#include "lqm/store/sync_point.h"
#include "lqm/transactions/soft_logs.h"

KJM_BEGIN_C

struct QHandle;

/* Put request flags a joined put reads: the put stays on rollback; a put the queue manager makes. */
#define aqmPUT_STAYS_ON_ROLLBACK 0x8u
#define aqmPUT_GENERATED 0x20u

/* The operation joins the connection's transaction: 0, 0x20800818 without one, or a stop code. */
KJM_EXPORT ReturnCode aqhJoinUnitOfWork(StoreOpContext *op) KJM_NOEXCEPT;
/*
 * The transaction steps before the operation's change: the start record for
 * a persistent operation, the last LSN (the data mutex taken and kept), the
 * cross-link, and the soft-log entry (operation word, the message's first
 * unit). 0; 0x208007D3 (rollback only); 0x208007E8 (soft log full); the
 * callees' codes.
 */
KJM_EXPORT ReturnCode aqhJoinStep(StoreOpContext *op, struct QHandle *qh, uint32_t persistent, uint32_t allowance,
                                  uint32_t operation, uint32_t spaceIndex, SLE **entry) KJM_NOEXCEPT;
/* After the operation's log write: its LSN goes to the entry and, at completion, to the transaction. */
KJM_EXPORT void aqhRecordOperationLSN(StoreOpContext *op, SLE *entry) KJM_NOEXCEPT;
/* The repair's completion and undo of the bits above (0x2000, 0x4000, 0x10000, 0x20000). */
KJM_EXPORT ReturnCode aqhCompleteJoinedWork(StoreOpContext *op) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhUndoJoinedWork(StoreOpContext *op) KJM_NOEXCEPT;

KJM_END_C

#endif
