/*
 * The restart passes of the store's transactions, which the persistence
 * layer's start-up runs once, in the starting process, before any
 * application connects: after redo and the repair of half-done updates the
 * in-doubt pass (restart pass 2), then a checkpoint, then the undo pass
 * (restart pass 3).
 */
#ifndef LQM_TRANSACTIONS_RESTART_PASSES_H
#define LQM_TRANSACTIONS_RESTART_PASSES_H

#include "session_anchor.h"

KJM_BEGIN_C

/*
 * Reads each transaction's records backwards from its ReplayLSN (a store
 * compensation record names the next one to read) and has the store rebuild
 * its soft log; reserves the log space of its completion records and sets
 * the log's oldest-transaction LSN. 0 at once for an empty table, else the
 * first failure; 0x20800893 without a table.
 */
KJM_EXPORT ReturnCode atmRecoveryIndoubtPass(DapContext *context) KJM_NOEXCEPT;
/*
 * Under the commit mutex: commits each committing transaction, rolls back
 * each active or rolling-back one (removing it), leaves each prepared one in
 * doubt. 0, or the first failure; 0x20800893 without a table.
 */
KJM_EXPORT ReturnCode atmRecoveryUndoPass(DapContext *context) KJM_NOEXCEPT;

KJM_END_C

#endif
