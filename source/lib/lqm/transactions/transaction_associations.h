/*
 * Thread-transaction associations: a connection works for a transaction
 * only while it is associated with it. A start makes the association, a
 * join or resume makes it again, an end with TMSUSPEND puts it aside and
 * any other end removes it; a connection holds at most one current
 * association and any number of suspended ones.
 *
 * ThreadAssociation ("ATAR", 248 bytes, one quick cell of the session's
 * association pool, 20 cells per extent):
 *   offset size
 *        0    4  "ATAR"
 *        4   92  link (CellLinks): role 1 the list's anchor, 2 a member, 0 out of the list
 *       96    4  state: 0 set up or released, 1 current, 2 suspended
 *      100  148  the transaction's XTranid
 *
 * Each connection's list is circular and doubly linked through an anchor
 * cell (role 1, no eye-catcher, no transaction) that its initialisation
 * allocates; the connection's atmpThreadData keeps the anchor, the link
 * offset (4), the current association's cell and the operation record of a
 * link or unlink (a LinkRecord: stage 2 while linking, whose undo unlinks
 * the cell, 1 while unlinking, whose undo links it back).
 *
 * TCB words: flag 0x100000 (the transaction has an association) and the
 * rmid of the last connection that added one.
 *
 * Locks: a connection's list changes only on its own thread, under the
 * mutexes its verbs hold; RemoveAll takes the commit mutex itself and the
 * table mutex per lookup. Crash: a routine that finds the operation record
 * set first undoes the half-made step, and a cell whose linking it undoes
 * goes back to the pool.
 */
#ifndef LQM_TRANSACTIONS_TRANSACTION_ASSOCIATIONS_H
#define LQM_TRANSACTIONS_TRANSACTION_ASSOCIATIONS_H

#include "lqm/transactions/transaction_table.h"

KJM_BEGIN_C

#define atxASSOCIATION_EYE "ATAR"
#define atxASSOCIATION_CELLS_PER_EXTENT 20u

#define atxASSOC_IDLE 0u
#define atxASSOC_CURRENT 1u
#define atxASSOC_SUSPENDED 2u

/* The connection area's flags: it has a current transaction. */
#define atxTHREAD_HAS_CURRENT 0x1u
/* DapContext option: a connection that ends leaves its prepared transactions in doubt. */
#define atxCONTEXT_KEEP_PREPARED 0x8u
/* The XA end flag a connection that goes away ends its associations with. */
#define atxEND_TMFAIL 0x20000000

typedef struct ThreadAssociation {
  char StrucId[4];
  CellLinks Link;
  uint32_t State;
  XTranid Tranid;
} ThreadAssociation;

/* The link's offset inside a cell. */
#define atxASSOCIATION_LINK_OFFSET 4u

/*
 * A new current association of the connection with the transaction.
 * arcE_XAER_PROTO with a report when the connection has a current one, when
 * it already holds one with the transaction, or when the transaction is not
 * active; the pool's codes 0x20800817, 0x20800836, 0x20800893 with a report.
 */
KJM_EXPORT ReturnCode atxAssociationAdd(attTableContext *c, HSHMEMB tcb, int32_t rmid) KJM_NOEXCEPT;
/* Ends the connection's association: arcE_XAER_PROTO when it has none; 0x40406110 for another rmid. */
KJM_EXPORT ReturnCode atxAssociationRemove(attTableContext *c, HSHMEMB tcb, int32_t rmid) KJM_NOEXCEPT;
/* Puts the current association aside: arcE_XAER_PROTO when it is not current; 0x40406110 for another rmid. */
KJM_EXPORT ReturnCode atxAssociationSuspend(attTableContext *c, HSHMEMB tcb, int32_t rmid) KJM_NOEXCEPT;
/*
 * Makes a suspended association current again: arcE_XAER_PROTO when another
 * is current, when there is none or the transaction is not active;
 * 0x40406110 for another rmid.
 */
KJM_EXPORT ReturnCode atxAssociationResume(attTableContext *c, HSHMEMB tcb, int32_t rmid) KJM_NOEXCEPT;
/*
 * A connection that goes away: each transaction it is still associated
 * with is made rollback-only, ended with TMFAIL and rolled back, except,
 * with DapContext option 0x8, a prepared one, which stays in doubt with its
 * flags as they were. 0, or 0x40406110 with a report on any failure.
 */
KJM_EXPORT ReturnCode atxAssociationRemoveAll(attTableContext *c, int32_t rmid) KJM_NOEXCEPT;
/*
 * 0 when no connection is associated with the transaction; else with remove
 * 1 arcE_STILL_ACTIVE (no report), with remove 0 arcE_XAER_PROTO (report).
 */
KJM_EXPORT ReturnCode atxAssociationCheckIdle(attTableContext *c, HSHMEMB tcb, uint32_t remove) KJM_NOEXCEPT;
/* 0 when the connection holds no association, else arcE_XAER_PROTO (no report). */
KJM_EXPORT ReturnCode atxAssociationCheckActive(attTableContext *c) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(ThreadAssociation) == 248 && offsetof(ThreadAssociation, Link) == atxASSOCIATION_LINK_OFFSET &&
                  offsetof(ThreadAssociation, State) == 96 && offsetof(ThreadAssociation, Tranid) == 100,
              "ThreadAssociation layout");
static_assert(std::is_standard_layout_v<ThreadAssociation>, "an association cell is plain");
#endif

#endif
