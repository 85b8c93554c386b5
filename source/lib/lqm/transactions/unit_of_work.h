/*
 * The store transaction manager's entry routines for a connection's unit of
 * work (unit_of_work.cpp): the sync-point dispatcher, the implicit local
 * unit of work, what the store asks before it logs, the end of a unit of
 * work at disconnect, the resource manager's open and close, and the
 * manager's start, stop and per-connection set-up.
 *
 * Callers: the persistence interface (apiSyncPoint, apiSyncPointCheck,
 * apiInitialise, apiTerminate ...) for the kernel, which passes no
 * identifier, rmid INT_MAX (the connection's own) and no flags; the XA
 * coordinator's branch of the store, which passes an identifier, an rmid and
 * XA flags. Actions: 1 start, 2 end, 3 prepare, 4 commit, 5 rollback.
 *
 * DapContext options tested here: 0x1 local units of work, 0x2 commit in
 * one phase what is not prepared, 0x4 open the resource manager implicitly,
 * 0x8 prepared work stays in doubt when a connection ends, 0x20 the
 * coordinator opens its branch, 0x100 the prepare record is not forced.
 */
#ifndef LQM_TRANSACTIONS_UNIT_OF_WORK_H
#define LQM_TRANSACTIONS_UNIT_OF_WORK_H

#include "lqm/transactions/transaction_table.h"

KJM_BEGIN_C

#define atmCONTEXT_LOCAL_UOW 0x1u
#define atmCONTEXT_ONE_PHASE 0x2u
#define atmCONTEXT_IMPLICIT_OPEN 0x4u
#define atmCONTEXT_LEAVE_IN_DOUBT 0x8u
#define atmCONTEXT_COORDINATOR_OPEN 0x20u
/*
 * With atxCONTEXT_DECISION_LOGGED: the commit returns once its record is
 * written, the entry committing and owing its force; the caller forces the
 * log and ends the commit with action 6 (atmACTION_FINISH_COMMIT) on the
 * same thread, so that the force overlaps the caller's other work.
 */
#define atmCONTEXT_COMMIT_FORCE_LEFT 0x400u

/* Sync-point actions */
#define atmACTION_START 1
#define atmACTION_END 2
#define atmACTION_PREPARE 3
#define atmACTION_COMMIT 4
#define atmACTION_ROLLBACK 5
/* Ends the commit that a commit under atmCONTEXT_COMMIT_FORCE_LEFT left owing its force (0 if none). */
#define atmACTION_FINISH_COMMIT 6

KJM_EXPORT ReturnCode atmStartup(DapContext *context) KJM_NOEXCEPT;
/* forced 1: an immediate or preemptive stop, or the clean-up after a failed start. */
KJM_EXPORT ReturnCode atmShutdown(DapContext *context, uint32_t forced) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmInitialise(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmTerminate(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmRollbackAssociations(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmQueryActive(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmOpenRMI(DapContext *context, const char *info, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmCloseRMI(DapContext *context, const char *info, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmSyncPoint(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags,
                                   int32_t action) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmSyncPointCheck(DapContext *context) KJM_NOEXCEPT;
/*
 * Ends a commit whose record is written and whose force is owed (entry
 * committing, attF_COMMIT_FORCE_OWED, xa_verbs.h): the log forced to lsn,
 * then the store's commit under the commit mutex (taken here). 0, or the
 * force's failure: once the record is on disk the unit is committed, and a
 * failure of its store work is the queue manager's (see the routine).
 */
KJM_EXPORT ReturnCode atmFinishOwedCommit(DapContext *context, HSHMEMB tcb, const LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmMarkForRollback(DapContext *context) KJM_NOEXCEPT;
/* 0 and the current TCB; 0x10807478 while its start record is not written; 0x20800818. */
KJM_EXPORT ReturnCode atmGetTranDetails(DapContext *context, HSHMEMB *tcb) KJM_NOEXCEPT;
/* Writes the start record before the transaction's first logged operation; *lsn its LSN. */
KJM_EXPORT ReturnCode atmHardenTransaction(DapContext *context, HSHMEMB tcb, LSN *lsn) KJM_NOEXCEPT;
/* The current unit's start record, written ahead of a queue's mutex: 0, or a stop code. */
KJM_EXPORT ReturnCode atmHardenCurrent(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmQuerySyncFree(DapContext *context) KJM_NOEXCEPT;
/* Commits (action 4) or rolls back (5) the prepared local transaction a TranListRecord names by
   its first TranNum: 0x20807401 for a record without one, 0x20007055 none, 0x20807057 not prepared. */
KJM_EXPORT ReturnCode atmResolveTransaction(DapContext *context, const void *record, int32_t action) KJM_NOEXCEPT;

KJM_END_C

#endif
