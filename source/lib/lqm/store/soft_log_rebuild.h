/*
 * The restart rebuild of soft logs: soft logs live in shared memory and are
 * lost with the queue manager; the transaction manager's in-doubt pass reads
 * each unfinished unit of work's records newest first and hands the store's
 * to these entries, which re-create the soft-log entry of each, bring the
 * queue in line with an unfinished unit of work (a put's message
 * uncommitted, a got message reloaded as held by its get, a scratch pad
 * being updated) and reserve the log space its compensation will need.
 *
 * A rebuilt soft log holds its entries newest first; the sync point walks
 * a rebuilt transaction's entries accordingly.
 *
 * Locks: the in-doubt pass runs in the starting process before any
 * connection works; no object lock is taken here.
 */
#ifndef LQM_STORE_SOFT_LOG_REBUILD_H
#define LQM_STORE_SOFT_LOG_REBUILD_H

#include "lqm/log/alm_records.h"
#include "lqm/store/store_memory.h"

KJM_BEGIN_C

struct QHandle;

/* Compensation a rebuilt entry reserves on the transaction's handle. */
#define aqhREBUILD_RESERVE_PUT 244u
#define aqhREBUILD_RESERVE_GET 276u
#define aqhREBUILD_RESERVE_PAD 240u
/* Entries a rebuild may take beyond the transaction's soft-log limit. */
#define aqhREBUILD_ALLOWANCE 10u
/* The state of a rebuilt entry: allocated, filled, complete, logged. */
#define aqhREBUILT_STATE 0xFu

/*
 * Function 19: one put (257), get (259) or scratch-pad (268) record of the
 * transaction onto the queue its QID names. 0; 0x20807404; 0x20807401 (the
 * record is not the store's or not this transaction's); 0x20800835 (the
 * queue does not match its log); the codes of access, load and rebuild.
 */
KJM_EXPORT ReturnCode aqmRebuildSoftLog(DapContext *context, struct QHandle *qh, HSHMEMB tcb,
                                        const ALRH *record) KJM_NOEXCEPT;
/*
 * Function 27: a soft-log image record (266), its entries last to first.
 * A damaged queue under a linear log is rebuilt from its media image once;
 * under a circular log its entries are skipped. 0; 0x20807404; 0x20807401;
 * 0x20800835; the codes of the routines called.
 */
KJM_EXPORT ReturnCode aqmRebuildSLImage(DapContext *context, HSHMEMB tcb, const ALRH *record) KJM_NOEXCEPT;

/* Function 74: the entry of one record; 258 and 260 make none; 0x20800893 for another type. */
KJM_EXPORT ReturnCode aqhRebuildSoftLog(StoreOpContext *op, struct QHandle *qh, HSHMEMB tcb,
                                        const ALRH *record) KJM_NOEXCEPT;
/* Function 75: the put's message marked uncommitted; 0x20800835 when the queue does not match. */
KJM_EXPORT ReturnCode aqhFindSyncMsg(StoreOpContext *op, struct QHandle *qh, HSHMEMB tcb,
                                     const ALRH *record) KJM_NOEXCEPT;
/* Function 76: the got message reloaded from the file as held by its get. */
KJM_EXPORT ReturnCode aqhLoadSyncMsg(StoreOpContext *op, struct QHandle *qh, HSHMEMB tcb,
                                     const ALRH *record) KJM_NOEXCEPT;
/* Function 90: one image entry turned into the record it stands for, then rebuilt. */
KJM_EXPORT ReturnCode aqhRebuildSLImage(StoreOpContext *op, struct QHandle *qh, HSHMEMB tcb, const ALRH *header,
                                        const void *entry, uint32_t first) KJM_NOEXCEPT;
/* Function 78: 1 when the transaction holds a completed soft-log entry for this unit of the queue. */
KJM_EXPORT uint32_t aqhInTrans(StoreOpContext *op, HSHMEMB tcb, HSHMEMB queue, uint32_t index) KJM_NOEXCEPT;

KJM_END_C

#endif
