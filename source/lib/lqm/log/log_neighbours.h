/*
 * What the log manager's checkpoints and restart call in code around it
 * whose owners have not declared it yet: the catalogue's checkpoint, the
 * XA coordinator's replay of a record, and the
 * transaction manager's oldest unit of work, head reduction and checkpoint
 * record. Each declaration here goes to its owner's header when that code
 * arrives; the tests of this folder fake them.
 */
#ifndef LQM_LOG_LOG_NEIGHBOURS_H
#define LQM_LOG_LOG_NEIGHBOURS_H

#include "lqm/catalogue/persistence_entry_points.h" /* apiReplayLogRecord */
#include "lqm/log/alm_records.h"
#include "session_anchor.h"

KJM_BEGIN_C

/* One whole checkpoint: almBeginCheckPoint, the catalogue and queue work, almEndCheckPoint. */
KJM_EXPORT ReturnCode aocPerformCheckpoint(DapContext *context) KJM_NOEXCEPT;
/* The transaction table's records of a checkpoint; *lsn the oldest logged unit of work's first LSN. */
KJM_EXPORT ReturnCode atmCheckpoint(DapContext *context, LSN *lsn) KJM_NOEXCEPT;
/* The first LSN of the oldest active unit of work; the null LSN when none. */
KJM_EXPORT ReturnCode atmQueryOldestTranLSN(DapContext *context, LSN *lsn) KJM_NOEXCEPT;
/* Rolls back (or writes again further on) the units of work whose first record lies before *lsn
   (only the oldest unless all). */
KJM_EXPORT ReturnCode atmReduceLogHead(DapContext *context, const LSN *lsn, uint32_t all) KJM_NOEXCEPT;
/* Replays one record of the XA coordinator; xid null unless the record's unit of work is XA. */
KJM_EXPORT ReturnCode tmxReplayLogRecord(DapContext *context, uint32_t owner, uint32_t type, const void *xid,
                                         const void *data, uint32_t length) KJM_NOEXCEPT;

KJM_END_C

#endif
