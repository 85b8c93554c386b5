/*
 * The persistence interface's entry points that the kernel calls: start and
 * stop of the store, a connection's attach and detach, the object locks with
 * their repair, finding an object by name, the connection's unit of work and
 * object lists. Every entry point takes the caller's DapContext first and
 * returns an internal return code; objects travel as the block handle of
 * their QHandle, by value.
 *
 * The object types and the XA open and close that the server side uses stay
 * in zs/persistence_interface.h, which this header includes, so a file of this
 * folder that names "persistence_interface.h" sees both.
 */
#ifndef LQM_CATALOGUE_PERSISTENCE_INTERFACE_H
#define LQM_CATALOGUE_PERSISTENCE_INTERFACE_H

#include "shared_memory_handles.h"
#include "zs/persistence_interface.h"

KJM_BEGIN_C

/* The 148-byte transaction identifier of the store's transaction manager. */
typedef struct XTranid XTranid;
/* A user identity of 52 bytes (zs/kernel_interface.h). */
struct UserContext;
/* A shared list of object names built for a connection. */
struct ObjectList;

/* Lock flags of apiLockQHandle and apiUnlockQHandle. */
#define apiLOCK_OBJECT 0x1u
#define apiLOCK_CATALOGUE 0x2u
#define apiLOCK_BOTH 0x3u
/* apiUnlockQHandle only: changes the probe of the report of a failed release. */
#define apiUNLOCK_ALTERNATE_PROBE 0x4u

/* Lock modes of apiEnquireObject: what stays held on return. */
#define apiENQUIRE_NO_LOCK 0x0u
#define apiENQUIRE_OBJECT_LOCK 0x1u
#define apiENQUIRE_CATALOGUE_LOCK 0x2u

/* Stop modes of apiShutdown. */
#define apiSTOP_CONTROLLED 0u
#define apiSTOP_IMMEDIATE 1u
#define apiSTOP_PREEMPTIVE 2u

/* Start of the queue manager's persistence, restart passes included. */
KJM_EXPORT ReturnCode apiStartup(DapContext *context, const char *qmName, const char *queueLocation,
                                 const char *processLocation) KJM_NOEXCEPT;
/* 0x20807411 while objects are still in use. */
KJM_EXPORT ReturnCode apiShutdown(DapContext *context, uint32_t mode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiInitialise(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiTerminate(DapContext *context) KJM_NOEXCEPT;
/*
 * The end of a connection whose process died, whose thread anchor (a block
 * of the QueueSet) is named: its units of work ended by the transaction
 * manager in a connection of the caller's made for it (atmEndDeadConnection:
 * backed out, committed when the commit record was written, prepared ones
 * kept in doubt), the store's log-space handle given back and the anchor
 * freed. context gives the subpool and options. 0, or the first failure
 * (the anchor is then kept, its units left for the restart).
 */
KJM_EXPORT ReturnCode apiEndDeadConnection(DapContext *context, HSHMEMB threadAnchor) KJM_NOEXCEPT;
/*
 * Creation of a queue manager's store from its 816-byte queue-manager record
 * (the creator's 52-byte identity owns its objects): the log, the catalogue,
 * the authority admin object and the queue-manager object. 0, 0x20007001,
 * 0x20007002, 0x20007017, 0x20007064, 0x20007065, 0x20800808, 0x20807410 or
 * a common code; nothing stays started.
 */
KJM_EXPORT ReturnCode apiConfigure(DapContext *context, const void *qmgrAttrs, const char *queueLocation,
                                   const char *processLocation, const struct UserContext *creator) KJM_NOEXCEPT;
/*
 * Deletion of the store of the queue manager named (48 characters): 0,
 * 0x10807470 when some files stayed, 0x20007002, 0x20007010 another queue
 * manager's store, 0x20807426, the log deletion's code, or a common code.
 */
KJM_EXPORT ReturnCode apiDeconfigure(DapContext *context, const char *qmName, const char *queueLocation,
                                     const char *processLocation) KJM_NOEXCEPT;

/*
 * Takes the object mutex (flag 0x1) and the catalogue lock (0x2), repairing
 * what a dead process left half done first; 0x10007472 leaves the locks held
 * on an object marked damaged. A failure after the object mutex was taken
 * leaves it held: the caller unlocks.
 */
KJM_EXPORT ReturnCode apiLockQHandle(DapContext *context, HSHMEMB qhandle, uint32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiUnlockQHandle(DapContext *context, HSHMEMB qhandle, uint32_t flags) KJM_NOEXCEPT;

/* Finds an object by its 48-character name: 0 or 0x10007472 with the handle
   (and the attribute record when a buffer is given), 0x20800825 when unknown. */
KJM_EXPORT ReturnCode apiEnquireObject(DapContext *context, const char *name, uint32_t objectType,
                                       void *attributes, HSHMEMB *qhandle, uint32_t lockMode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiDeleteObjectList(DapContext *context, struct ObjectList *list) KJM_NOEXCEPT;
/* Deletes a definition; the caller holds the catalogue lock and the object's, and the
   catalogue lock is released when the deletion succeeds. */
KJM_EXPORT ReturnCode apiDeleteObject(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;
/* *inUse is 1 when uncommitted work uses the local queue, else 0. */
KJM_EXPORT ReturnCode apiCheckObjectInUse(DapContext *context, HSHMEMB qhandle, uint32_t *inUse) KJM_NOEXCEPT;

/*
 * Dynamic queues. Raise: from the locked model (0x80001), a provisional local
 * queue named from the 48-character pattern (a '*' becomes a time stamp),
 * with the catalogue lock held on success; the model's lock is released in
 * every case but 0x20807401; 0x208007DB for a bad pattern, 0x20800834 when no
 * name is free. Create: makes the raised queue permanent for the creator's
 * identity (52 bytes) and returns it locked; the catalogue lock is released
 * in every case; 0x20807422 when the user is unknown, 0x20807423 when no
 * queue identifier is left. Delete: a dynamic queue's definition and file;
 * the caller holds the catalogue lock and the queue's. Delete zombie:
 * discards a raised or deleted queue (flagged not live) under the caller's
 * catalogue lock, which is released on success.
 */
KJM_EXPORT ReturnCode apiRaiseZombieQueue(DapContext *context, HSHMEMB model, const char dynamicQName[48],
                                          HSHMEMB *qhandle, char queueName[48]) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiCreateDynamicQueue(DapContext *context, HSHMEMB model, HSHMEMB qhandle,
                                            const struct UserContext *creator) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiDeleteDynamicQueue(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiDeleteZombieQueue(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;

/* A queue's messages into shared memory (the queue locked) and out again; close drops its
   file and memory in this process. */
KJM_EXPORT ReturnCode apiLoadQueue(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiUnloadQueue(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiCloseQueue(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;
/* A browse cursor on the queue, and its end. */
KJM_EXPORT ReturnCode apiBrowseCreate(DapContext *context, HSHMEMB qhandle, HQC *cursor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiBrowseDelete(DapContext *context, HSHMEMB qhandle, HQC cursor) KJM_NOEXCEPT;

/*
 * The connection's unit of work in the store. Without a transaction
 * identifier (rmid 0x7FFFFFFF, flags 0) a rollback reported for a commit
 * becomes 0x108007D3.
 */
KJM_EXPORT ReturnCode apiSyncPoint(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags,
                                   int32_t action) KJM_NOEXCEPT;
/* 0x2080709A while the connection has an active local unit of work, else 0. */
KJM_EXPORT ReturnCode apiQueryActive(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiRollbackAssociations(DapContext *context) KJM_NOEXCEPT;

/* ---- messages ---- */

struct MessageHeader;

/* Put flags of apiPutMessage. */
#define apiPUT_IN_UNIT 0x2u
#define apiPUT_OUTSIDE_UNIT 0x4u
#define apiPUT_TRIGGER 0x8u
#define apiPUT_GENERATED 0x20u

/*
 * Stores a message on the locked queue: the MessageHeader (540 bytes, or 968
 * with the transmission header behind it), then 1 to 4 further areas in
 * order, and the data bytes to keep for a later report. 0; 0x10800801 (stored,
 * priority above the queue's maximum); 0x20800805, 0x20800808, 0x208007EE,
 * 0x208007D3, 0x208007E8, 0x20800818, 0x20800835 or a common code.
 */
KJM_EXPORT ReturnCode apiPutMessage(DapContext *context, HSHMEMB qhandle, uint32_t putFlags,
                                    struct MessageHeader *header, uint32_t headerLength, uint32_t areaCount,
                                    const void *const *areas, const uint32_t *lengths,
                                    int32_t reportLength) KJM_NOEXCEPT;
/*
 * Gets (or, with a browse option, browses through the cursor) the first
 * message of the locked queue that matches the header's descriptor under the
 * match options, inside the temporary unit of work when the mark is set. The
 * header and up to bufferLength bytes of data are returned, *dataLength the
 * message's full length; when the store needs the whole data for a report it
 * returns it in *fullCopy (private storage of component 4, which the caller
 * frees) with *fullLength, else null. 0, 0x1080081F, 0x108008C3, 0x108008C4;
 * 0x10800820 (left on the queue); 0x208007F1; 0x00807479 (an expired message
 * that asked for a report: header and data returned); 0x208008CF; or the
 * codes of the get's failure table.
 */
KJM_EXPORT ReturnCode apiGetMessage(DapContext *context, HSHMEMB qhandle, HQC cursor, int32_t bufferLength,
                                    uint32_t getOptions, uint32_t matchOptions, int32_t temporaryUnit,
                                    struct MessageHeader *header, void *buffer, int32_t *dataLength,
                                    void **fullCopy, int32_t *fullLength) KJM_NOEXCEPT;
/* Releases the message lock of the browse cursor on the locked queue. */
KJM_EXPORT ReturnCode apiBrowseUnlock(DapContext *context, HSHMEMB qhandle, HQC cursor) KJM_NOEXCEPT;

/* The connection's store unit of work exists (or is started): 0, 0x20800818 while transactions are not up. */
KJM_EXPORT ReturnCode apiSyncPointCheck(DapContext *context) KJM_NOEXCEPT;
/* 0, 0x20800818 while transactions are not up, 0x208008CF while a global unit of work runs. */
KJM_EXPORT ReturnCode apiQuerySyncFree(DapContext *context) KJM_NOEXCEPT;
/* Marks the connection's unit of work to be backed out only. */
KJM_EXPORT ReturnCode apiMarkForRollback(DapContext *context) KJM_NOEXCEPT;
/*
 * The store's transactions for the display and resolve commands and the XA
 * recover call (LIBH/LIBR, lqm/transactions/transaction_listing.h), the
 * current TranNum of an identifier (0x20807596 when the store has none) and
 * a new TranNum: passed through to the transaction manager.
 */
KJM_EXPORT ReturnCode apiEnquireTransactions(DapContext *context, uint32_t stateMask, uint32_t length,
                                             uint32_t options, void *buffer, int32_t *count) KJM_NOEXCEPT;
/* The resolve command's commit (4) or rollback (5) of a prepared local transaction that a
   TranListRecord names. */
KJM_EXPORT ReturnCode apiResolveTransaction(DapContext *context, const void *record, int32_t action) KJM_NOEXCEPT;
struct XTranid;
struct TranNum;
KJM_EXPORT ReturnCode apiTranNumFromXTranid(DapContext *context, const struct XTranid *tranid,
                                            struct TranNum *number) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiAllocateTranNum(DapContext *context, struct TranNum *number) KJM_NOEXCEPT;

KJM_END_C

#endif
