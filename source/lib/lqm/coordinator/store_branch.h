/*
 * The coordinator's calls into its participants: the queue manager's own
 * store as resource manager 0 (its branch of a global unit of work, run by
 * the store's transaction manager under the unit of work's XTranid), the
 * call history each participant of a TransactionBlock keeps, and the open
 * and close of resource managers for a connection.
 *
 * External resource managers: this build opens none for a connection. An
 * open of one answers "not available" (0x10007604) without loading its
 * switch, so no external resource manager ever becomes a participant, and a
 * call to one whose slot is not open is taken as XAER_RMFAIL without
 * calling it. A global unit of work therefore spans the store's branch only.
 *
 * Everything here runs on the connection's thread and takes no lock: the
 * thread anchor and its current block belong to the connection.
 */
#ifndef LQM_COORDINATOR_STORE_BRANCH_H
#define LQM_COORDINATOR_STORE_BRANCH_H

#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/transaction_blocks.h"

KJM_BEGIN_C

/* The options the store's branch sets in the context while the connection is in a global unit
   of work: coordinated (0x40), and the two bits the store's transaction code reads. */
#define tmiCONTEXT_GLOBAL_OPTIONS 0x1C0u
#define tmiCONTEXT_COORDINATOR_OPEN 0x20u

/* The XA return code of a store code: 0x75xx codes unwrapped by class, any other XAER_RMERR. */
KJM_EXPORT int32_t tmiXACodeOf(ReturnCode rc) KJM_NOEXCEPT;
/* Records {xa, call} in the participant's four-pair history (the index wraps at 4). */
KJM_EXPORT void tmiRecordCall(struct TransactionBlock *block, int32_t rmid, int32_t xa, int32_t call) KJM_NOEXCEPT;

/* The store's branch (rmid always 0). Open, close, start and end give internal codes
   (0, 0x20800817, 0x20800836, 0x20800893, the stop codes; the open also 0x20800850; the end
   0x10807611 when the branch can only roll back); prepare, commit and rollback XA codes. */
KJM_EXPORT ReturnCode tmiDAPXAOpen(DapContext *context, const char *openString, int32_t rmid,
                                   int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiDAPXAClose(DapContext *context, const char *closeString, int32_t rmid,
                                    int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiDAPXAStart(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiDAPXAEnd(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiDAPXAPrepare(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiDAPXACommit(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiDAPXARollback(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

/* The prepare, commit, rollback and forget of participant rmid of the current block, recorded
   in its history: the store's branch for rmid 0, XAER_RMFAIL for a slot that is not open. */
KJM_EXPORT int32_t tmiXAPrepare(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiXACommit(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiXARollback(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiXAForget(DapContext *context, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

/* Open and close of one resource manager for the connection (open option bit 0x1: the
   application opened it itself), and of all of them. */
KJM_EXPORT ReturnCode tmiOpenResourceMgr(DapContext *context, int32_t rmid, int32_t openOption) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiCloseResourceMgr(DapContext *context, int32_t rmid, int32_t unload) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiOpenAllResourceMgrs(DapContext *context, int32_t openOption) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiCloseAllResourceMgrs(DapContext *context, int32_t unload) KJM_NOEXCEPT;

KJM_END_C

#endif
