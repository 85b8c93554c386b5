/*
 * The end of a unit of work begun by KJBEGIN, on the application's side:
 * ending the branches of the external resource managers before the queue
 * manager commits or backs out, backing out in place of a commit that may not
 * go ahead, marking ended branches for a local rollback when the queue
 * manager stops in the middle, the local rollback itself, and the close and
 * unload of the resource managers when the connection ends.
 *
 * All of it works on one connection's list, used only by its own thread.
 */
#ifndef ZTM_UNIT_OF_WORK_ENDS_H
#define ZTM_UNIT_OF_WORK_ENDS_H

#include "thread_associations.h"
#include "zst/connection_blocks.h"

KJM_BEGIN_C

/* A branch failed or was rolled back at xa_end; warning. */
#define ztmW_BRANCH_FAILED 0x10805357u
/* An xa_end gave an unexpected result; a first-failure report was written. */
#define ztmE_XA_UNEXPECTED 0x20805355u

/*
 * xa_end for every associated branch, with TMFAIL when fail is set (or the
 * environment names AKJ_MOD_TQLXA), else TMSUCCESS; every branch is tried.
 * 0; 0x10805353 (no list); 0x10805357 (a branch failed or rolled back; the
 * list is marked rollback-only); 0x20805355 (an unexpected result).
 */
KJM_EXPORT ReturnCode ztmDissociateParticipants(PCD *pcd, int32_t fail) KJM_NOEXCEPT;
/*
 * Backs the unit of work out in place of a commit through the RollbackInstead
 * slot; when that succeeds, the unit's marks are cleared and the codes are
 * CompCode 1, Reason 2003.
 */
KJM_EXPORT ReturnCode ztmRollbackInstead(PCD *pcd, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
/* Every ended branch is marked for rollback from this process. Always 0. */
KJM_EXPORT ReturnCode ztmMarkTranForLocalRollback(PCD *pcd) KJM_NOEXCEPT;
/*
 * Rolls back from this process every branch that is associated or marked:
 * ended with TMFAIL, then xa_rollback. 0; 0x10805353 (no list); 0x20805355 (an
 * unexpected result, after AKJ7605; the other branches are still rolled back).
 */
KJM_EXPORT ReturnCode ztmRollbackAssociations(PCD *pcd) KJM_NOEXCEPT;
/*
 * The connection's resource managers at its end (disconnect, or a broken
 * connection): the local rollback, then xa_close of each open one and the
 * unload of each switch. 0; the rollback's failure (nothing closed);
 * 0x20805355 (an unexpected xa_close); 0x20805352 (an unload failed).
 */
KJM_EXPORT ReturnCode ztmTidyUpXASessions(PCD *pcd) KJM_NOEXCEPT;

KJM_END_C

#endif
