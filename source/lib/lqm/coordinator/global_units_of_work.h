/*
 * The coordinator's commit decision and back-out of the current global
 * unit of work (global_units_of_work.cpp), shared by the end of a unit of
 * work at KJCMIT or KJBACK and by the re-drive of one in doubt. Both work on
 * the block given, which must be the thread anchor's current one while they
 * run, and give back the unit of work's outcome: 0, 0x108007D3 backed out,
 * 0x1080084C outcome pending, 0x2080084B mixed, 0x20007605 an answer the
 * protocol gives no meaning to.
 */
#ifndef LQM_COORDINATOR_GLOBAL_UNITS_OF_WORK_H
#define LQM_COORDINATOR_GLOBAL_UNITS_OF_WORK_H

#include "lqm/coordinator/transaction_blocks.h"

KJM_BEGIN_C

KJM_EXPORT ReturnCode tmiCommitTransaction(DapContext *context, struct TransactionBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiRollbackTransaction(DapContext *context, struct TransactionBlock *block) KJM_NOEXCEPT;
/* The messages of a heuristic outcome (mixed nonzero: AKJ7606/7607 and one AKJ7608/7609 per
   participant) and, unless the block is kept in doubt, the forget of every participant still
   holding a heuristic outcome: the most severe forget result. */
KJM_EXPORT ReturnCode tmiProcessMixedOutcome(DapContext *context, struct TransactionBlock *block,
                                             int32_t mixed) KJM_NOEXCEPT;
/* xa_forget of participant rmid's heuristic outcome, which then takes its final state. */
KJM_EXPORT ReturnCode tmiForgetOutcome(DapContext *context, struct TransactionBlock *block,
                                       int32_t rmid) KJM_NOEXCEPT;

KJM_END_C

#endif
