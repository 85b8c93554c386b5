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

KJM_BEGIN_C

/* ---- the store: queue and scratch-pad lifecycle, a connection's attach ---- */

/* fileHandle: the 324-byte ObjectFileHandle the catalogue built, or null. */
KJM_EXPORT ReturnCode aqmCreateQueue(DapContext *context, QHandle *qh, const void *attributes,
                                     const ObjectFileHandle *fileHandle, uint32_t logFlag) KJM_NOEXCEPT;
/* releaseControl 1: the control is released before the file is destroyed. */
KJM_EXPORT ReturnCode aqmDestroyQueue(DapContext *context, QHandle *qh, uint32_t releaseControl) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmUpdateQAttrs(DapContext *context, QHandle *qh, const void *attributes) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmCreateScratchPad(DapContext *context, QHandle *qh, const void *attributes,
                                          const ObjectFileHandle *fileHandle, uint32_t logFlag) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDoAccessScratchPad(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDestroyScratchPad(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmInitialise(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmTerminate(DapContext *context) KJM_NOEXCEPT;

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

/* ---- the kernel ---- */

/* Removes a queue's registration with the name service. */
KJM_EXPORT ReturnCode kpiDeletePublicQueue(DapContext *context, HSHMEMB qhandle, uint32_t force) KJM_NOEXCEPT;

KJM_END_C

#endif
