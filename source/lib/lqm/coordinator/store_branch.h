/*
 * The store's branch of a global unit of work: the queue manager's own
 * store as resource manager 0, run by the store's transaction manager under
 * the unit of work's XTranid, reached through the persistence interface; the
 * call history each participant of a TransactionBlock keeps; and the XA code
 * of a store code.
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
   of work: coordinated (0x40), 0x80, which the store's transaction code reads, and 0x100, the
   store's unforced prepare: the coordinator's forced prepare record follows it in the same log,
   and the store's prepare leaves the queue files alone until its commit or rollback. */
#define tmiCONTEXT_GLOBAL_OPTIONS 0x1C0u
/* Set for the store's commit of a prepared branch only: the coordinator's decision is on disk, and
   the branch's commit record is forced outside the store's commit mutex, in a shared disk write. */
#define tmiCONTEXT_DECISION_LOGGED 0x200u
#define tmiCONTEXT_COORDINATOR_OPEN 0x20u
/* Set with tmiCONTEXT_DECISION_LOGGED for the commit written right behind the decision record,
   before the one force that takes both to disk: the branch's commit comes back with its record
   written and its force owed, and tmiStoreFinishCommit ends it once that force is made. */
#define tmiCONTEXT_COMMIT_FORCE_LEFT 0x400u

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
/* The store's work of the commit left owing its force (tmiCONTEXT_COMMIT_FORCE_LEFT): XA_OK, or
   the XA code of its failure. The caller has forced the log past the commit record. */
KJM_EXPORT int32_t tmiStoreFinishCommit(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiDAPXARollback(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;

/* The store's forget (an internal error: its branch never ends heuristically, XAER_NOTA) and
   its recover (the number of prepared XIDs the store's enquiry delivered into xids). */
KJM_EXPORT int32_t tmiDAPXAForget(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags) KJM_NOEXCEPT;
KJM_EXPORT int32_t tmiDAPXARecover(DapContext *context, XID *xids, int32_t count, int32_t rmid,
                                   int32_t flags) KJM_NOEXCEPT;

KJM_END_C

#endif
