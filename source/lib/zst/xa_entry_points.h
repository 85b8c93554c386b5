/*
 * The queue manager as an X/Open XA resource manager of an outside
 * transaction manager: the library's xa_* entry points (which the switch load
 * file lib/zst/xa_switch hands to transaction managers), the registration
 * services ax_reg and ax_unreg for resource managers that join a unit of work
 * begun by KJBEGIN (reached through the module akjzaax), and the mapping of
 * the internal results of the function-table slots to XA return codes.
 *
 * Identifiers: the callers' struct xid_t (152 bytes, long fields) is taken
 * only when both lengths lie in 0..64; inside the library and on the wire it
 * is the 140-byte XID and the 148-byte XTranid of xa_bodies.h.
 *
 * Locks: xa_open and xa_close run under the process-wide local-threads lock
 * (local_threads.h) from their look-up to their end; the branch verbs take it
 * for the look-up of the connection by rmid and an implicit open, never across
 * a request. A connection block is used only by its own thread.
 *
 * None of these write a first-failure report or a message for a refusal: a
 * refused call leaves a trace record and its XA code.
 */
#ifndef ZST_XA_ENTRY_POINTS_H
#define ZST_XA_ENTRY_POINTS_H

#include "connection_blocks.h"
#include "lqm/coordinator/xa_interface.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* The registration function a transaction manager gives at xa_open (called as ax_reg is). */
typedef int32_t (*zstRegistrationFn)(int32_t rmid, void *xid, int32_t flags);

/*
 * xa_open: the open string names the queue manager (its first 48 characters,
 * blank-padded; blank is the default queue manager); agentModel is kept for
 * every later connect of the process; traceFlags bit 0 asks for the interface
 * trace of the call.
 */
KJM_EXPORT int zstXAOpen(char *openString, int rmid, long flags, int32_t agentModel,
                         zstRegistrationFn registration, int32_t traceFlags) KJM_NOEXCEPT;
KJM_EXPORT int zstXAClose(char *closeString, int rmid, long flags) KJM_NOEXCEPT;
KJM_EXPORT int zstXAStart(struct xid_t *xid, int rmid, long flags, int32_t traceFlags) KJM_NOEXCEPT;
KJM_EXPORT int zstXAEnd(struct xid_t *xid, int rmid, long flags) KJM_NOEXCEPT;
KJM_EXPORT int zstXAPrepare(struct xid_t *xid, int rmid, long flags) KJM_NOEXCEPT;
KJM_EXPORT int zstXACommit(struct xid_t *xid, int rmid, long flags) KJM_NOEXCEPT;
KJM_EXPORT int zstXARollback(struct xid_t *xid, int rmid, long flags) KJM_NOEXCEPT;
/* The number of identifiers placed in xids (never more than count), or an XA error. */
KJM_EXPORT int zstXARecover(struct xid_t *xids, long count, int rmid, long flags) KJM_NOEXCEPT;
/* Always XAER_NOTA after the checks: the queue manager makes no heuristic decision. */
KJM_EXPORT int zstXAForget(struct xid_t *xid, int rmid, long flags) KJM_NOEXCEPT;
/* Always XAER_INVAL after the checks: no call runs asynchronously. */
KJM_EXPORT int zstXAComplete(int *handle, int *retval, int rmid, long flags) KJM_NOEXCEPT;

/* ax_reg and ax_unreg for a unit of work begun by KJBEGIN: TM_OK, TMER_INVAL, TMER_PROTO, TMER_TMERR. */
KJM_EXPORT int zstAXReg(int rmid, struct xid_t *xid, long flags) KJM_NOEXCEPT;
KJM_EXPORT int zstAXUnreg(int rmid, long flags) KJM_NOEXCEPT;

/*
 * The XA return code of a slot's result. A lost connection (the stop codes,
 * reasons 2195, 2009 and 2162) is broken at once and gives XAER_RMFAIL; the
 * XA family of internal codes (low 16 bits 0x7500..0x759A) maps by its class;
 * an XA return code the queue manager answered with passes as it is; anything
 * else is XAER_RMERR.
 */
KJM_EXPORT int32_t zstXAUpdateStatus(PCD *pcd, ReturnCode rc) KJM_NOEXCEPT;
/* 0 for a usable connection; 0x20807594 (XAER_PROTO) for none, 0x20807593 (XAER_RMFAIL) for a broken one. */
KJM_EXPORT ReturnCode zstXACheckStatus(PCD *pcd, int32_t rmid, FunctionId fid) KJM_NOEXCEPT;

/*
 * The task models of a transaction server (an adapter outside the queue
 * manager calls them). zstTRAXInit: every later successful KJCONN of the
 * process calls callback with its handle. zst1PHASETaskAttach: a thread
 * without a connection puts the process in the one-phase task model, whose
 * every later KJCONN makes a one-phase task connection registering through
 * registration. zst1PHASECommit and zst1PHASERollback end the calling
 * thread's unit of work on such a connection (XA codes). zst1PHASETaskDetach:
 * zstTASK_COMMIT commits and disconnects; zstTASK_ROLLBACK rolls back; any
 * action other than commit then drops the thread's connection.
 * zst2PHASETaskDetach disconnects the thread's KJCONN connection. Each gives 0
 * but the two one-phase ends.
 */
#define zstTASK_COMMIT 4
#define zstTASK_ROLLBACK 5
KJM_EXPORT int32_t zstTRAXInit(void (*callback)(int32_t hconn)) KJM_NOEXCEPT;
KJM_EXPORT int32_t zst1PHASETaskAttach(int32_t agentModel, zstRegistrationFn registration) KJM_NOEXCEPT;
KJM_EXPORT int zst1PHASECommit(void) KJM_NOEXCEPT;
KJM_EXPORT int zst1PHASERollback(void) KJM_NOEXCEPT;
KJM_EXPORT int32_t zst1PHASETaskDetach(int32_t action) KJM_NOEXCEPT;
KJM_EXPORT int32_t zst2PHASETaskDetach(void) KJM_NOEXCEPT;

KJM_END_C

#endif
