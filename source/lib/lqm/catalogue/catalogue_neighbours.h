/*
 * What the catalogue and the persistence interface call in the store and in
 * the store's transaction manager whose owners have not declared it yet, with
 * the signatures their owners specify. Each declaration goes to its owner's
 * header when that code arrives (a repeated declaration of the same signature
 * is harmless meanwhile); the catalogue's tests fake what is not built
 * (tests/lib/lqm/fakes/catalogue_fakes.*).
 */
#ifndef LQM_CATALOGUE_CATALOGUE_NEIGHBOURS_H
#define LQM_CATALOGUE_CATALOGUE_NEIGHBOURS_H

#include "lqm/catalogue/qhandles.h"
#include "lqm/log/alm_records.h"
#include "lqm/store/store_interface.h"
#include "lqm/store/store_log_records.h"

KJM_BEGIN_C

/* ---- the store: scratch pads and media images (its queues and messages: store_interface.h) ---- */

KJM_EXPORT ReturnCode aqmCreateScratchPad(DapContext *context, QHandle *qh, const void *attributes,
                                          const ObjectFileHandle *fileHandle, uint32_t logFlag) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDoAccessScratchPad(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDestroyScratchPad(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
/* The bytes of the queue's or pad's file that its media image must hold. */
KJM_EXPORT ReturnCode aqmImageSize(DapContext *context, struct QHandle *qh, uint32_t *size) KJM_NOEXCEPT;

/* ---- the store's transaction manager ---- */

KJM_EXPORT ReturnCode atmInitialise(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmTerminate(DapContext *context) KJM_NOEXCEPT;
/* Repairs the table and finishes the commits and rollbacks a dead process left, clearing
   the transaction lock words of their queues. */
KJM_EXPORT ReturnCode atmTherapy(DapContext *context) KJM_NOEXCEPT;
/* Ends the connection's local unit of work if one is in progress (commit, or backout when
   it was marked for rollback); 0 when there was none. */
KJM_EXPORT ReturnCode atmQueryActive(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmSyncPoint(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags,
                                   int32_t action) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmSyncPointCheck(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmQuerySyncFree(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmRollbackAssociations(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmMarkForRollback(DapContext *context) KJM_NOEXCEPT;

/* Redo of one record of the transaction manager (owner 0x300). */
KJM_EXPORT ReturnCode atmReplayLogRecord(DapContext *context, const ALRH *record) KJM_NOEXCEPT;
/* The transaction of an identifier: 0, or 0x20807596 when there is none. */
KJM_EXPORT ReturnCode atmLocateTransaction(DapContext *context, const XTranid *tranid, HSHMEMB *tcb) KJM_NOEXCEPT;
/* A replayed record's LSN, and the transaction's last LSN. */
KJM_EXPORT ReturnCode atmUpdateTranReplayLSN(DapContext *context, HSHMEMB tcb, const LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode atmUpdateTranLastLSN(DapContext *context, HSHMEMB tcb, const LSN *lsn) KJM_NOEXCEPT;

/* ---- the catalogue's redo and the media images ---- */

/* Redo of one catalogue record (owner 0x200): 0, 0x20800835 (the object is damaged) or a failure. */
KJM_EXPORT ReturnCode aocReplayLogRecord(DapContext *context, const ALRH *record) KJM_NOEXCEPT;
/* Writes the object's image of that many bytes of its file (the catalogue's own without a QHandle). */
KJM_EXPORT ReturnCode aomRecordMediaImage(DapContext *context, struct QHandle *qh, uint32_t objectType,
                                          uint32_t size) KJM_NOEXCEPT;
/* Rebuilds the object from its image and the log after it. */
KJM_EXPORT ReturnCode aomRebuildObject(DapContext *context, struct QHandle *qh, uint32_t objectType) KJM_NOEXCEPT;
/* Redo of one media record (owner 0x500) during an object's media recovery. */
KJM_EXPORT ReturnCode aomReplayLogRecord(DapContext *context, const ALRH *record) KJM_NOEXCEPT;

/* ---- the kernel ---- */

/* Removes a queue's registration with the name service. */
KJM_EXPORT ReturnCode kpiDeletePublicQueue(DapContext *context, HSHMEMB qhandle, uint32_t force) KJM_NOEXCEPT;

KJM_END_C

#endif
