/*
 * The XA call layer: every call the coordinator makes into a resource
 * manager goes through one wrapper per verb, which serialises calls to a
 * PROCESS resource manager within the process, traces the call at API
 * level, runs the resource manager's code under a trap point (a fault there
 * gives AKJ7624 and XAER_RMERR, and the process goes on), repairs the known
 * deviations of three products from the XA contract (by the vendor mark of
 * the connection's slot) and records {result, call number} in the
 * participant's call history of the current TransactionBlock. Rmid 0 is the
 * store's own branch (store_branch.h).
 *
 * Locks: the slot's serialisation mutex (the process thread mutex) around
 * the call of a PROCESS resource manager, so at most one thread of the
 * process is inside it; THREAD resource managers are called without a lock.
 * No coordinator mutex is held by this layer.
 *
 * A resource manager that calls back into the queue manager on the thread
 * of one of its XA calls (a nested call) is refused (tmiInsideXACall): the
 * calling thread already holds what the outer call holds, and going on
 * would change a unit of work in the middle of its own commit.
 *
 * Outside input: an XID a resource manager hands back in xa_recover is
 * taken only when both its lengths lie in 0..64; one that does not is
 * reported and handed on with both lengths -1, so nothing after compares,
 * copies or prints its data.
 */
#ifndef LQM_COORDINATOR_XA_CALL_LAYER_H
#define LQM_COORDINATOR_XA_CALL_LAYER_H

#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/transaction_blocks.h"

KJM_BEGIN_C

/* Open and close of resource manager rmid with its string (rmid > 0; the caller serialises a
   PROCESS one); the XA result, recorded only while the thread has a current transaction. */
KJM_EXPORT int32_t tmiXAOpen(DapContext *context, const char *openString, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiXAClose(DapContext *context, const char *closeString, int32_t rmid,
                              int32_t flags) KJM_NOEXCEPT;

/* Prepare, commit, rollback and forget of participant rmid of the current transaction block,
   under its XID: the XA result, always recorded. A slot that is not open gives XAER_RMFAIL
   without a call. */
KJM_EXPORT int32_t tmiXAPrepare(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiXACommit(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiXARollback(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiXAForget(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

/* Up to count prepared XIDs of resource manager rmid into xids: their number, or a negative
   XA error. Returned XIDs with a length outside 0..64 carry both lengths -1. */
KJM_EXPORT int32_t tmiXARecover(DapContext *context, XID *xids, int32_t count, int32_t rmid,
                                int32_t flags) KJM_NOEXCEPT;

/* Whether the calling thread is inside an XA call of a resource manager. */
KJM_EXPORT int tmiInsideXACall(void) KJM_NOEXCEPT;
/* For the coordinator's entry points: 0, or 0x20800850 (traced, not reported: the caller may
   try again once its XA call is over) when the thread is inside an XA call. */
KJM_EXPORT ReturnCode tmiNestedRefusal(FunctionId fid) KJM_NOEXCEPT;

KJM_END_C

#endif
