/*
 * Recovery of in-doubt global units of work with a resource manager: its
 * prepared XIDs (xa_recover, 5 at a time) matched with the in-doubt list,
 * own XIDs the coordinator knows nothing of rolled back (presumed abort),
 * prepared participants it no longer lists taken as complete (presumed
 * complete), and the in-doubt list re-driven. It runs at the second start
 * phase for every resource manager, whenever an open finds a resource
 * manager available again, and at a KJBEGIN naming a resource manager that
 * left an outcome pending while it stayed available (the retry mark, set by
 * the commit or back-out that met XA_RETRY or XAER_RMERR).
 *
 * Locks: the caller holds the in-doubt mutex (at start-up nothing else runs
 * yet); the transaction-list lookup takes the TM mutex inside it, so the
 * order is in-doubt mutex, then TM mutex. XA calls are made with the
 * in-doubt mutex held.
 */
#ifndef LQM_COORDINATOR_INDOUBT_RECOVERY_H
#define LQM_COORDINATOR_INDOUBT_RECOVERY_H

#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/transaction_blocks.h"

KJM_BEGIN_C

#define tmiRECOVER_BATCH 5

/* Opens and recovers every resource manager of the connection, then closes them all with
   their switches unloaded: the most severe result. */
KJM_EXPORT ReturnCode tmiRecoverAllResourceMgrs(DapContext *context, int32_t openOption) KJM_NOEXCEPT;
/* Recovery of one open resource manager: 0; 0x10007604 when it failed during the scan;
   0x20007605 for an answer of no meaning; the codes of the re-drive. */
KJM_EXPORT ReturnCode tmiRecoverResourceMgr(DapContext *context, int32_t rmid) KJM_NOEXCEPT;
/* Re-drives every in-doubt unit of work without an unexpected answer: 0, or 0x10007020 when
   some stay in doubt. */
KJM_EXPORT ReturnCode tmiResolveIndoubtList(DapContext *context) KJM_NOEXCEPT;
/* Re-drives one in-doubt block (the caller holds the in-doubt mutex) and, once settled, takes it
   off the in-doubt list and destroys it, with its forget record when it was prepared (*settled 1;
   the block is gone). A block that stays in doubt gives 0 with *settled 0; one that cannot be
   destroyed is put back on the in-doubt list. */
KJM_EXPORT ReturnCode tmiRedriveIndoubt(DapContext *context, struct TransactionBlock *block,
                                        int32_t *settled) KJM_NOEXCEPT;
/* For every resource manager open for the connection whose entry carries the retry mark: the mark
   cleared and, when any had it, the in-doubt list re-driven under the in-doubt mutex. 0 (in-doubt
   units remaining count as success), or the mutex's or the re-drive's failure. */
KJM_EXPORT ReturnCode tmiRetryCommits(DapContext *context) KJM_NOEXCEPT;
/* Marks rmid's entry for a retry of its pending outcomes (under the TM mutex): the mutex's code. */
KJM_EXPORT ReturnCode tmiMarkRetry(int32_t rmid) KJM_NOEXCEPT;
/* Entries known only from the log: inactive (flag 0x4) without prepared in-doubt work, else
   AKJ7623 with the count. */
KJM_EXPORT ReturnCode tmiProcessInactiveRMs(DapContext *context) KJM_NOEXCEPT;
/* The in-doubt units of work whose participant rmid is prepared (takes the in-doubt mutex). */
KJM_EXPORT ReturnCode tmiCheckForIndoubts(DapContext *context, int32_t rmid, int32_t *count) KJM_NOEXCEPT;

KJM_END_C

#endif
