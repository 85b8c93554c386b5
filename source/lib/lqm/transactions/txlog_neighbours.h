/*
 * What the restart passes of the transaction manager call in code built
 * beside them whose headers are not in yet: the store's rebuild of a soft
 * log from the log (the soft-log rebuild of restart). The declarations carry
 * their owners' signatures; each goes once its owner's header is in; the
 * store's rebuild is left to the program, as the library leaves every entry
 * point of a layer not built yet. The log manager's read of one record is
 * declared in lqm/log/log_manager.h.
 */
#ifndef LQM_TRANSACTIONS_TXLOG_NEIGHBOURS_H
#define LQM_TRANSACTIONS_TXLOG_NEIGHBOURS_H

#include "lqm/catalogue/qhandles.h"
#include "lqm/log/alm_records.h"
#include "session_anchor.h"

KJM_BEGIN_C

/* The store's rebuild of a transaction's soft log from one of its records, and from an image record. */
KJM_EXPORT ReturnCode aqmRebuildSoftLog(DapContext *context, struct QHandle *qh, HSHMEMB tcb,
                                        const ALRH *record) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmRebuildSLImage(DapContext *context, HSHMEMB tcb, const ALRH *record) KJM_NOEXCEPT;

KJM_END_C

#endif
