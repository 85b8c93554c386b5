/*
 * Repair after a dead process (dead_process_repair.cpp): the commit repair
 * that the next taker of the commit mutex runs, and the therapy the
 * persistence layer runs when it meets a queue still locked by a
 * transaction operation. Both answer 0, the codes of the operation they
 * resume, or 0x40406110 once the commit record is broken.
 */
#ifndef LQM_TRANSACTIONS_DEAD_PROCESS_REPAIR_H
#define LQM_TRANSACTIONS_DEAD_PROCESS_REPAIR_H

#include "session_anchor.h"

KJM_BEGIN_C

/* Finishes the prepare, commit or rollback the commit recovery record names (commit mutex held). */
KJM_EXPORT ReturnCode atmReaper(DapContext *context) KJM_NOEXCEPT;
/* Makes the table and the commit record whole: repairs through both mutexes, table first. */
KJM_EXPORT ReturnCode atmTherapy(DapContext *context) KJM_NOEXCEPT;

KJM_END_C

#endif
