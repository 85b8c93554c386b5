/*
 * The store's own resource manager, with verbs shaped after the XA
 * interface (xa_verbs.cpp): open and close, start and end of a connection's
 * association, prepare, commit and rollback in resumable steps, the start
 * record written when a transaction's first logged operation comes, the
 * soft-log duplicate record, the queue locks of a transaction at its sync
 * point and the marking of a transaction whose outcome cannot be applied.
 *
 * Every verb takes the pair {DapContext, the connection's atmpThreadData}
 * as an attTableContext and returns an internal code; a transaction is its
 * TCB handle by value.
 *
 * Commit recovery record (atmpSessionData.Commit): RecFlags bits 0-7 the
 * step, bits 8-15 the operation (5 rollback, 6 prepare, 7 commit, 8 mark
 * dead), 0x10000 repair running, 0x20000 broken; the transaction; the LSN of
 * the record the operation wrote last; 1 when a rollback removes the
 * transaction from the table. The operation is OR-ed into bits 8-15, which
 * are zero when it begins; every operation clears bits 0-15 when it ends.
 *
 * Log records (owner 0x300, a body of u32 1 and what follows; each carries
 * the transaction's XTranid and LastLSN as its previous LSN):
 *   769 start (+ SoftLogLimit)  options 0x20 (0x30 in repair), 432 bytes reserved
 *   770 prepare                 0x1, or 0 under DapContext option 0x100
 *   771 rollback begun          0x15: forced, charged to the reservation
 *   772 End Transaction         0x1d: as 771, the rest of the reservation released
 *   774 commit                  0x15
 *   776 soft-log duplicate      (+ the LSN recorded) 0, no space handle
 *
 * Queue transaction locks: the low three bits of a QHandle's TranLockWord
 * name the operation that holds the queue's object lock for a transaction
 * (0x1 a running connection's, 0x2 the repair's).
 *
 * Locks: the verbs run under the commit mutex (the catalogue mutex) the
 * caller took; start and end also under the table mutex; commit and
 * rollback take the table mutex only at their last step. The association
 * mutex is never waited for while either is held.
 *
 * Crash: each prepare, commit and rollback records its operation and step
 * before it changes the log, the entry or the queues; the next taker of the
 * commit mutex finishes it from the step (the repair after a dead process).
 */
#ifndef LQM_TRANSACTIONS_XA_VERBS_H
#define LQM_TRANSACTIONS_XA_VERBS_H

#include "lqm/transactions/soft_logs.h"
/* The verbs' callees: the thread-transaction associations and the transaction's LSNs. */
#include "lqm/transactions/transaction_associations.h"
#include "lqm/transactions/transaction_log.h"
#include "lqm/transactions/transaction_table.h"

KJM_BEGIN_C

/* XA flags */
#define atxTMNOFLAGS 0x00000000
#define atxTMJOIN 0x00200000
#define atxTMSUSPEND 0x02000000
#define atxTMSUCCESS 0x04000000
#define atxTMRESUME 0x08000000
#define atxTMFAIL 0x20000000
#define atxTMONEPHASE 0x40000000

/* The commit RecFlags: operations (bits 8-15) and flags */
#define atxOP_ROLLBACK 0x500u
#define atxOP_PREPARE 0x600u
#define atxOP_COMMIT 0x700u
#define atxOP_MARK_DEAD 0x800u
#define atxREC_STEP_MASK 0xFFu
#define atxREC_OPERATION_MASK 0xFF00u
#define atxREC_REPAIRING 0x10000u
#define atxREC_BROKEN 0x20000u

/* The open bit of both copies in the connection area. */
#define atxOPEN_BIT 0x80000000u
/* The connection area's flags: it has a current transaction. */
#define atxTHREAD_CURRENT 0x1u

/* QHandle TranLockWord: which operation holds the queue's lock for a transaction */
#define atxQLOCK_RUNNING 0x1u
#define atxQLOCK_REPAIR 0x2u
#define atxQLOCK_MASK 0x7u

/* Log record types (owner 0x300) */
#define atxREC_START 769u
#define atxREC_PREPARE 770u
#define atxREC_ROLLBACK_BEGUN 771u
#define atxREC_END_TRANSACTION 772u
#define atxREC_COMMIT 774u
#define atxREC_DUPLICATE_SOFT_LOG 776u
/* What a start record reserves for the later records of its transaction. */
#define atxSTART_RESERVATION 432u

/* DapContext options the verbs test */
/*
 * The prepare of a branch whose caller logs its own forced decision after it, in the same log
 * (the coordinator's prepare record): the store's prepare record is written unforced and the
 * prepare changes no queue file, so that nothing on disk gets ahead of the log; the unit's owed
 * links stay owed until its commit or rollback writes them behind a record on disk.
 */
#define atxCONTEXT_UNFORCED_PREPARE 0x100u
/*
 * The commit of a prepared branch whose decision to commit is on disk in the caller's own record
 * (the coordinator's): committed as the connection's own unit is, its record forced with the
 * mutexes given back (atxDeferCommitForce below), so that the commits of many connections share
 * one disk write; its store work (the owed links, the messages seen) follows the force.
 */
#define atxCONTEXT_DECISION_LOGGED 0x200u

/* ---- the resource manager (caller holds nothing) ---- */
KJM_EXPORT ReturnCode atxOpen(attTableContext *c, const char *info, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxClose(attTableContext *c, const char *info, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

/* ---- associations (caller holds the commit and table mutexes, or the table mutex alone for start) ---- */
KJM_EXPORT ReturnCode atxStart(attTableContext *c, XTranid id, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxEnd(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

/* ---- outcomes (caller holds the commit mutex) ---- */
KJM_EXPORT ReturnCode atxPrepare(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxCommit(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxRollback(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags,
                                  uint32_t remove) KJM_NOEXCEPT;
/*
 * Group commit, with nothing of a unit visible before its commit record is
 * on disk. While a thread has deferral on, its atxPerformCommit of a logged
 * unit writes the commit record unforced and stops after the record's LSN is
 * the unit's: the entry is left committing, with flag attF_COMMIT_FORCE_OWED,
 * and the commit recovery record cleared. The caller gives the commit mutex
 * back, forces the log to that LSN (almForceLog), sharing the disk write with
 * the commits of other connections, and takes the mutex again for
 * atxFinishCommit, which records the commit at its store step and carries it
 * out: queues locked, the store's commit (only now do other connections see
 * the messages), queues unlocked, the entry removed. Everything else
 * (repair, restart, head reduction, XA but for atxCONTEXT_DECISION_LOGGED)
 * commits forced in one hold as before.
 * atxTakeDeferredForce gives the owed LSN and the entry once (1), or 0.
 */
KJM_EXPORT void atxDeferCommitForce(uint32_t on) KJM_NOEXCEPT;
KJM_EXPORT uint32_t atxTakeDeferredForce(LSN *lsn, HSHMEMB *tcb) KJM_NOEXCEPT;
/* The store's part of a commit whose record is on disk (caller: the commit mutex, nothing recorded). */
KJM_EXPORT ReturnCode atxFinishCommit(attTableContext *c, HSHMEMB tcb) KJM_NOEXCEPT;
/*
 * For the holder of the commit mutex: the commit record of another
 * connection's local unit, whose association that connection ended itself:
 * written unforced, the entry left committing and owing its force with the
 * record's LSN as its LastLSN, as a deferring atxPerformCommit leaves its own
 * (the caller's own deferral is kept). A unit that is not active, still
 * associated, rollback only or not logged is refused (0x20800893 reported).
 */
KJM_EXPORT ReturnCode atxWriteCommitRecord(attTableContext *c, HSHMEMB tcb) KJM_NOEXCEPT;
/* The resumable halves: the operation is in the commit RecFlags; they carry on from its step. */
KJM_EXPORT ReturnCode atxPerformPrepare(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxPerformCommit(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxPerformRollback(attTableContext *c, HSHMEMB tcb, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

/*
 * atxPerformStart (declared with the table's neighbours, called by its
 * repair as well) runs by the table RecFlags: 0 makes a new transaction,
 * 0x400 writes the start record of the one in work, 0x401 files its LSN and
 * moves it to the tail. This form also hands back the TCB (caller: table mutex).
 */
KJM_EXPORT ReturnCode atxPerformStartTCB(attTableContext *c, const XTranid *id, int32_t rmid, int32_t flags,
                                         HSHMEMB *tcb) KJM_NOEXCEPT;
/* Writes the transaction's start record (table mutex held). */
KJM_EXPORT ReturnCode atxHardenStart(attTableContext *c, HSHMEMB tcb) KJM_NOEXCEPT;
/* Record 776 for the LSN; *prevLSN is replaced by the new record's LSN (table mutex held). */
KJM_EXPORT ReturnCode atxLogDuplicateSoftLog(attTableContext *c, HSHMEMB tcb, LSN recorded, LSN *prevLSN) KJM_NOEXCEPT;

/* ---- the queues of a transaction (commit mutex held) ---- */
KJM_EXPORT ReturnCode atxLockTranQHandles(attTableContext *c, HSHMEMB tcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxUnlockTranQHandles(attTableContext *c, HSHMEMB tcb, uint32_t unlock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atxMarkDeadTransaction(attTableContext *c, HSHMEMB tcb, uint32_t locked) KJM_NOEXCEPT;
/* A repair that cannot finish: lets go of the queues it locked itself and leaves the rest recorded. */
KJM_EXPORT void atxGiveUpRepair(attTableContext *c, HSHMEMB tcb) KJM_NOEXCEPT;

/* 1 when the connection's current transaction is that TCB. */
KJM_EXPORT int atxIsCurrent(const atmpThreadData *thread, HSHMEMB tcb) KJM_NOEXCEPT;

KJM_END_C

#endif
