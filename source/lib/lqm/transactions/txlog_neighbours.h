/*
 * What the log records' layer, the associations and the restart passes of
 * the transaction manager call in code built beside them whose headers are
 * not in yet: the store's resource-manager verbs (open, close, end,
 * rollback, the soft-log duplicate record), the store's soft-log image and
 * rebuild, and the log manager's read of one record.
 * The declarations carry their owners' signatures; each goes once its
 * owner's header is in. The verbs have weak stand-ins in
 * txlog_verb_standins.cpp; the store's image is left to the program, as the
 * library leaves every entry point of a layer not built yet.
 */
#ifndef LQM_TRANSACTIONS_TXLOG_NEIGHBOURS_H
#define LQM_TRANSACTIONS_TXLOG_NEIGHBOURS_H

#include "lqm/transactions/transaction_table.h"

KJM_BEGIN_C

KJM_EXPORT ReturnCode atxOpen(attTableContext *c, const char *info, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxClose(attTableContext *c, const char *info, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxEnd(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxRollback(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags,
                                  uint32_t remove) KJM_NOEXCEPT;
/* The resumable halves of prepare, commit and rollback: they carry on from the commit RecFlags' step. */
KJM_EXPORT ReturnCode atxPerformPrepare(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxPerformCommit(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxPerformRollback(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
/* Record 776 for the LSN; *prevLSN is replaced by the new record's LSN (table mutex held). */
KJM_EXPORT ReturnCode atxLogDuplicateSoftLog(attTableContext *c, HSHMEMB tcb, LSN recorded, LSN *prevLSN) KJM_NOEXCEPT;
/* The store's rebuild of a transaction's soft log from one of its records, and from an image record. */
KJM_EXPORT ReturnCode aqmRebuildSoftLog(DapContext *context, struct QHandle *qh, HSHMEMB tcb,
                                        const ALRH *record) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmRebuildSLImage(DapContext *context, HSHMEMB tcb, const ALRH *record) KJM_NOEXCEPT;
/* The log record at lsn into the buffer, its ThisLSN set; 0x20807431 when no record starts there. */
KJM_EXPORT ReturnCode almRetrieveLog(const DapContext *context, LSN lsn, void *buffer, uint16_t length) KJM_NOEXCEPT;
/* The store writes the transaction's soft log as image records into its second copy. */
KJM_EXPORT ReturnCode aqmSoftLogImage(DapContext *context, HSHMEMB tcb, LSN *first, LSN *last) KJM_NOEXCEPT;

KJM_END_C

#endif
