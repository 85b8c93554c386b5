/*
 * Attribute inquiry and change by selector, and the application of a change
 * to an object: the converters between selector lists and attribute records,
 * the path check of an open handle, the queue update with its wake-up and
 * trigger steps, and the change of a process, namelist or the queue manager.
 * The verbs themselves (kpiKJINQ, kpiSPIInq1, kpiKJSET, kpiSPISet1) are
 * declared with the kernel's other entry points in kernel_interface.h.
 *
 * Caller's areas: Selectors (Selectorcount numbers, any order, repeats
 * allowed); Intattrs, one element per integer selector in selector order;
 * Charattrs, the character values concatenated in selector order, each exactly
 * its selector's length, blank-padded and not NUL-terminated. AttrErrors, of
 * the administrative change, holds one public reason per selector, 0 for an
 * accepted one.
 *
 * Locks: inquiry reads a queue under its object lock; a queue change holds
 * the catalogue and object locks from before the record is copied until
 * kqiUpdateQAttrs releases them; kqiSetNonQueue holds the object lock for the
 * whole change. Every check runs on private copies and the record is written
 * once, at the end, so a failure or a crash before the write changes nothing.
 */
#ifndef LQM_ADMIN_ATTRIBUTE_SERVICES_H
#define LQM_ADMIN_ATTRIBUTE_SERVICES_H

#include "lqm/admin/admin_neighbours.h"
#include "lqm/admin/attribute_records.h"

KJM_BEGIN_C

/* Object kinds of the converters. */
#define kqaKIND_QUEUE 1u
#define kqaKIND_PROCESS 2u
#define kqaKIND_QMGR 4u
#define kqaKIND_NAMELIST 1024u
/* The object kind of an ObjectType: every queue type is 1. */
#define kqaKIND_OF_TYPE(type) ((type) & 0x407u)

/* Classes of kqiTickleOnSet: the queue itself, or through the alias given. */
#define kqaTICKLE_QUEUE 0x10001u
#define kqaTICKLE_ALIAS 0x40001u

/* Values that cannot be given on inquiry. */
#define kqaNOT_APPLICABLE (-1)
#define kqaNOT_APPLICABLE_CHAR '*'
#define kqaCOMMAND_LEVEL 510

/* The largest selector count the verbs accept. */
#define kqaMAX_SELECTORS 256

/*
 * Lays the values of the selectors into the caller's areas from the record
 * (the names area: NameCount names of NameLength bytes, for a namelist).
 * Returns 0, a warning (lrcW_SELECTOR_NOT_FOR_TYPE, lrcW_INT_ATTR_COUNT_TOO_SMALL,
 * lrcW_CHAR_ATTRS_TOO_SHORT, ranked in that order) with every value that fits
 * placed, or an error (krcE_SELECTOR_ERROR, or the code of a queue load) with the
 * values placed before it. qh (may be null) is the object's QHandle, which a
 * CurrentDepth of a queue not loaded yet loads.
 */
KJM_EXPORT ReturnCode kqiAttrsToSelectors(DapContext *context, KernelConnection *connection, uint32_t objectKind,
                                          void *record, const char *names, int32_t selectorCount,
                                          const int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                                          int32_t charAttrLength, char *charAttrs, QHandle *qh) KJM_NOEXCEPT;

/*
 * Validates the selectors' new values and merges them into the record (a
 * namelist's head with its names buffer at kqaNamesOf), filling AttrErrors
 * (selectorCount elements). applicationFlag 1 admits only what the set verb
 * may change. The record keeps the old value of every refused selector.
 */
KJM_EXPORT ReturnCode kqiSelectorsToAttrs(DapContext *context, KernelConnection *connection,
                                          uint32_t applicationFlag, uint32_t objectKind, void *record,
                                          int32_t selectorCount, const int32_t *selectors, int32_t intAttrCount,
                                          const int32_t *intAttrs, int32_t charAttrLength, const char *charAttrs,
                                          int32_t *attrErrors) KJM_NOEXCEPT;

/* 0, krcE_OBJECT_CHANGED or krcE_Q_DELETED for the first step of the handle's
   path that was changed or deleted since the open, krcE_UNEXPECTED_ERROR. */
KJM_EXPORT ReturnCode kqiQPathCheck(const ObjectHandle *handle) KJM_NOEXCEPT;

/*
 * Applies a validated change of a queue: refuses (krcE_OBJECT_OPEN) or forces
 * a change of administration that affects open handles, follows a change of
 * scope in the cell, stamps and writes the new record, wakes the waiters the
 * change concerns and re-evaluates triggers. Entered with the catalogue and
 * object locks held; returns with both released.
 */
KJM_EXPORT ReturnCode kqiUpdateQAttrs(DapContext *context, KernelConnection *connection, uint32_t applicationFlag,
                                      QHandle *qh, void *newRecord, void *oldRecord, uint32_t force) KJM_NOEXCEPT;
/* Re-evaluates the queue's triggers after a change that switched them on; releases the object lock. */
KJM_EXPORT ReturnCode kqiCheckChangedTrigger(DapContext *context, KernelConnection *connection,
                                             uint32_t applicationFlag, QHandle *qh, void *newRecord,
                                             void *oldRecord) KJM_NOEXCEPT;
/* Wakes the waiters of the queue (class kqaTICKLE_QUEUE) or those that opened it
   through the alias (kqaTICKLE_ALIAS) with the reason. Under the queue's object lock. */
KJM_EXPORT ReturnCode kqiTickleOnSet(QHandle *qh, uint32_t tickleClass, QHandle *alias,
                                     ReturnCode reason) KJM_NOEXCEPT;
/* The whole administrative change of a process, namelist or the queue manager (object kind 2, 1024 or 4). */
KJM_EXPORT ReturnCode kqiSetNonQueue(DapContext *context, KernelConnection *connection, const char name[48],
                                     uint32_t objectKind, int32_t selectorCount, const int32_t *selectors,
                                     int32_t intAttrCount, const int32_t *intAttrs, int32_t charAttrLength,
                                     const char *charAttrs, int32_t *attrErrors, uint32_t force) KJM_NOEXCEPT;

/*
 * A verb's outcome as CompCode and Reason: 0 is success; a code whose bits 12
 * to 15 are neither 0 nor 7 is unexpected (a first-failure report at the verb's
 * function and the probe, unless a stop code) and gives Reason 2195 (the stop
 * code itself for one) with CompCode 2; any other gives its low 16 bits, with
 * CompCode 1 for an information or warning code, else 2.
 */
KJM_EXPORT void kqaVerbOutcome(FunctionId verb, uint32_t probe, ReturnCode rc, int32_t *pCompCode,
                               int32_t *pReason) KJM_NOEXCEPT;

/* The connection and open handle a verb names, with a copy of the handle's fields. */
KJM_EXPORT ReturnCode kqaVerbHandle(zsqKernelHandle hconn, zsqKernelHandle hobj, KernelConnection **connection,
                                    ObjectHandle **handle, kqaHandleFields *fields) KJM_NOEXCEPT;

/*
 * Finds an object for administration (apiEnquireObject with the lock mode),
 * with the codes as the verbs pass them on: 0, krcE_UNKNOWN_OBJECT_NAME and
 * the pass-through codes (storage, resource, unexpected, the stop codes) as
 * they are; a wounded object unlocked and krcE_OBJECT_DAMAGED, as is a file
 * error of the persistence layer; anything else a first-failure report at the
 * function and probe given and krcE_UNEXPECTED_ERROR.
 */
KJM_EXPORT ReturnCode kqaEnquireObject(DapContext *context, const char name[48], uint32_t objectType, void *record,
                                       HSHMEMB *block, uint32_t lockMode, FunctionId fid,
                                       uint32_t probe) KJM_NOEXCEPT;

/* Whether a user context names nobody: its user identifier is blank. */
KJM_EXPORT int kqaNoUser(const UserContext *user) KJM_NOEXCEPT;
/*
 * Records the authority event of a refused administrative request on the
 * connection (reason 2035, event kind 4, the request's command code, its
 * alternate user or else the connection's) and raises it; kqiErrorEvent's code.
 */
KJM_EXPORT ReturnCode kqaAuthorityEvent(DapContext *context, KernelConnection *connection,
                                        const ObjectSelector *selector, int32_t command) KJM_NOEXCEPT;

/* The QHandle a block handle names in this process, null for none. */
KJM_EXPORT QHandle *kqaQHandleAt(HSHMEMB block) KJM_NOEXCEPT;
/* Whether two block handles name the same block. */
KJM_EXPORT int kqaSameBlock(HSHMEMB first, HSHMEMB second) KJM_NOEXCEPT;

KJM_END_C

#endif
