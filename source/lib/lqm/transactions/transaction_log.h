/*
 * What the store's transaction manager does with the log: the redo of its
 * own records at restart (which rebuilds the transaction table as it stood),
 * the transaction-table records of a checkpoint, the oldest LSN a logged
 * transaction still needs, the reduction of the log's head past old
 * transactions, and the bookkeeping of each transaction's last LSN.
 *
 * Records: the TCB's FirstLSN, LastLSN, ReplayLSN and flag 0x80000 (an
 * update of LastLSN in progress: ReplayLSN holds the new value), the
 * table's RecFlags and entry in work. The record layouts are in
 * transaction_log_records.h.
 *
 * Locks: the replay takes the table mutex per record; the checkpoint and the
 * head reduction take the commit mutex, then the table mutex; the LastLSN
 * update after redo takes the transaction's data mutex. A process that dies
 * between the two copies of a LastLSN update leaves flag 0x80000 set: the
 * next reader finishes the copy from ReplayLSN.
 */
#ifndef LQM_TRANSACTIONS_TRANSACTION_LOG_H
#define LQM_TRANSACTIONS_TRANSACTION_LOG_H

#include "lqm/transactions/transaction_log_records.h"
#include "lqm/transactions/transaction_table.h"

KJM_BEGIN_C

/* atmEnquireTranLastLSN options */
#define atmLASTLSN_KEEP_MUTEX 0x1u
#define atmLASTLSN_REPAIR_QUEUE 0x2u
#define atmLASTLSN_AS_IS 0x4u /* read even while a queue operation is marked in progress */

/*
 * Redo of one record of owner 0x300 under the table mutex: rebuilds, moves,
 * changes the state of or removes the entry the record names. Records of a
 * transaction without an entry (other than its start) change nothing. An
 * impossible transition, type 775 or an unknown type: 0x20800893 with a
 * report, and the redo pass stops. 0x40406110 when the mutex cannot be had.
 */
KJM_EXPORT ReturnCode atmReplayLogRecord(DapContext *context, const ALRH *record) KJM_NOEXCEPT;

/*
 * Re-creates the entries a transaction-table record lists, or renumbers those
 * that exist in the same state (the caller holds the table mutex). Entries
 * with a null FirstLSN are skipped. 0; 0x20800893 (no table, a state that
 * differs, a count beyond 91); the storage and stop codes.
 */
KJM_EXPORT ReturnCode attReinstateTranTable(attTableContext *context, const atmTranTableBody *body) KJM_NOEXCEPT;

/*
 * Writes the transaction table into the log as records 773 of at most 91
 * entries each (one with no entry when nothing is logged), under the commit
 * and the table mutex. *oldest the FirstLSN of the first logged transaction
 * in the table's order, the null LSN when none is logged. Without a
 * transaction table nothing is written and *oldest is null.
 */
KJM_EXPORT ReturnCode atmCheckpoint(DapContext *context, LSN *oldest) KJM_NOEXCEPT;

/* The FirstLSN of the first logged transaction in the table's order, else the null LSN. */
KJM_EXPORT ReturnCode atmQueryOldestTranLSN(DapContext *context, LSN *lsn) KJM_NOEXCEPT;

/*
 * Brings the logged transactions whose FirstLSN lies before *target past it
 * (only the first one unless all): an active one is rolled back (its next
 * store operation gets 0x208007d3), a prepared one is re-imaged (soft-log
 * image records, then record 776) and moved to the table's tail. 0; the
 * storage, resource, unexpected and stop codes; 0x40406110 for an entry in
 * another state.
 */
KJM_EXPORT ReturnCode atmReduceLogHead(DapContext *context, const LSN *target, uint32_t all) KJM_NOEXCEPT;

/*
 * The transaction's LastLSN, finishing an update a dead process left half
 * done. The data mutex is taken (after the repair of a queue left in
 * operation with atmLASTLSN_REPAIR_QUEUE) and kept with atmLASTLSN_KEEP_MUTEX.
 * Without atmLASTLSN_AS_IS, an operation still marked once the mutex is held
 * (a dead holder's, not repaired) gives 0x40406110.
 */
KJM_EXPORT ReturnCode atmEnquireTranLastLSN(DapContext *context, HSHMEMB tcb, uint32_t options,
                                            LSN *lsn) KJM_NOEXCEPT;
/*
 * Records a new LastLSN and ends the transaction's queue operation. Before
 * the redo pass has ended only LastLSN is written; after it under the data
 * mutex, which is released on return also when the caller held it.
 */
KJM_EXPORT ReturnCode atmUpdateTranLastLSN(DapContext *context, HSHMEMB tcb, const LSN *lsn) KJM_NOEXCEPT;
/* Sets ReplayLSN, without a mutex (redo only); always 0. */
KJM_EXPORT ReturnCode atmUpdateTranReplayLSN(DapContext *context, HSHMEMB tcb, const LSN *lsn) KJM_NOEXCEPT;

KJM_END_C

#endif
