/*
 * The store's side of a unit of work's sync point (sync_point.cpp): the
 * fields of a soft-log entry the store fills and reads, and the entries the
 * transaction manager and the object lock call.
 *
 * SLE operation word (the store's meaning):
 *   0x1 put; 0x2 get; 0x4 the put stays when the unit of work is rolled
 *   back (put option 0x8); 0x8 scratch-pad update; 0x10 the update stays on
 *   rollback; bits 8 to 15 of a get: the message's chain priority.
 * SLE state word: 0x1 allocated, 0x2 queue and index filled in, 0x4 the
 * operation is complete (every walk skips an entry without it), 0x8 logged.
 */
#ifndef LQM_STORE_SYNC_POINT_H
#define LQM_STORE_SYNC_POINT_H

#include "lqm/store/store_memory.h"
#include "lqm/transactions/soft_logs.h"

KJM_BEGIN_C

struct QHandle;

#define aqsSLE_OP_PUT 0x1u
#define aqsSLE_OP_GET 0x2u
#define aqsSLE_OP_STAYS 0x4u
#define aqsSLE_OP_PAD 0x8u
#define aqsSLE_OP_PAD_STAYS 0x10u
/* The state bit the transaction table calls atmSLE_REBUILT: to the store, the operation finished. */
#define aqsSLE_COMPLETE 0x4u

/* The transaction manager's sync-point actions. */
#define aqsSYNC_PREPARE 3u
#define aqsSYNC_COMMIT 4u
#define aqsSYNC_ROLLBACK 5u

/*
 * Applies action to every complete entry of the transaction's soft log,
 * queue by queue. The caller holds the object lock of every queue named.
 * 0, or 0x40406110 after a report: the queue manager is to stop.
 */
KJM_EXPORT ReturnCode aqmSyncPoint(DapContext *context, HSHMEMB tcb, uint32_t action) KJM_NOEXCEPT;
/* 0 (no finished store work), 0x2080709A (there is some), or a recovery's or lock's code. */
KJM_EXPORT ReturnCode aqmQueryActive(DapContext *context, HSHMEMB tcb) KJM_NOEXCEPT;
/* The file part of an entry's rollback: 0 or 0x40406110 after a report (a broken soft log). */
KJM_EXPORT ReturnCode aqhRollbackAction(StoreOpContext *op, struct QHandle *qh, SLE *entry) KJM_NOEXCEPT;
/* An entry's prepare, commit or rollback in memory and the owed links: 0, 0x40406110, or the callees' codes. */
KJM_EXPORT ReturnCode aqhSyncPointAction(StoreOpContext *op, struct QHandle *qh, SLE *entry,
                                         uint32_t action) KJM_NOEXCEPT;
/*
 * Of the in-memory completion of a sync point's step (recoveryBits
 * aqsR_CLEAR_COMPLETE): the soft-log entry QControl's operation record
 * names loses its complete bit, so a sync point driven again skips it.
 */
KJM_EXPORT void aqsClearEntryComplete(StoreOpContext *op) KJM_NOEXCEPT;
/* aqmDoRecoverQueue is declared with the transaction manager's neighbours. */

KJM_END_C

#endif
