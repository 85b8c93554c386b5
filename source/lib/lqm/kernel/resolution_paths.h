/*
 * Resolution paths and queue-name resolution: how an open turns the
 * descriptor's (object name, queue-manager name) into the chain of objects
 * it passes through, one QPathElement of the handle for each, ending at the
 * queue messages go to or come from; how the path is undone; and the check
 * of the path that every get and put makes.
 *
 * A path holds at most five steps, filled from index 0, each a path
 * reference on its object (its KernelLiveQueue's count) with the object's
 * change count as it was when the step was taken. Aliases of aliases and
 * chains of remote definitions are refused, which bounds the path; the
 * longest is queue-manager alias, alias, remote definition, queue-manager
 * object, default transmission queue.
 *
 * Locks: only one object is locked at a time while a name is resolved: each
 * definition is unlocked before the next object is locked, and lookups that
 * only copy attributes take no lock. The queue the path ends at stays locked
 * when resolution returns; every failing resolver unlocks what it holds.
 * Path references change under the object's lock through its MagicRecord.
 * kqiDeleteQPath takes the catalogue lock (unless this process holds it) only
 * after every object lock is given back.
 *
 * Events: a failing step records its reason and names in the connection's
 * EventRecord; the open (or the get and put) raises the event.
 */
#ifndef LQM_KERNEL_RESOLUTION_PATHS_H
#define LQM_KERNEL_RESOLUTION_PATHS_H

#include "kernel_interface.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;
struct QHandle;
struct LocalQAttrs;

/* Kinds of kqiQPathCheckAndSet. */
#define kqiPATH_PUT 0           /* put: the final queue is locked here */
#define kqiPATH_GET 1           /* get: the final queue is locked here */
#define kqiPATH_GET_LOCKED 2    /* get with the final queue already locked */
#define kqiPATH_PUT_LOCKED 3    /* put with the final queue already locked */

/*
 * Builds the handle's path for the descriptor: the far resolution when the
 * handle's queue-manager name is not the local queue manager's, else the
 * here resolution. 0 with the final queue locked (*queue); 0x00807301 for a
 * model queue (locked, no step taken); or a failure, with every step undone.
 * On success (the model case too) the handle's direct word tells whether
 * fewer than two steps were taken.
 */
KJM_EXPORT ReturnCode kqiSetupQPath(DapContext *context, struct KernelConnection *connection, KJOD *objDesc,
                                    int32_t openOptions, struct ObjectHandle *handle, HSHMEMB *queue) KJM_NOEXCEPT;

/* The resolvers; steps is the number of path steps taken so far, moved on as steps are taken. */
KJM_EXPORT ReturnCode kqiResolveHereQName(DapContext *context, struct KernelConnection *connection,
                                          char queueName[48], KJOD *objDesc, int32_t openOptions,
                                          struct ObjectHandle *handle, HSHMEMB *queue,
                                          int32_t *steps) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiResolveFarQName(DapContext *context, struct KernelConnection *connection,
                                         char queueName[48], const char qmgrName[48], KJOD *objDesc,
                                         int32_t openOptions, struct ObjectHandle *handle, HSHMEMB *queue,
                                         int32_t *steps) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiResolveAliasQDefn(DapContext *context, struct KernelConnection *connection,
                                           char baseQName[48], KJOD *objDesc, int32_t openOptions,
                                           struct ObjectHandle *handle, HSHMEMB *queue,
                                           int32_t *steps) KJM_NOEXCEPT;
/* The remote definition is locked on entry and unlocked by the time this returns. */
KJM_EXPORT ReturnCode kqiResolveRemoteQ(DapContext *context, struct KernelConnection *connection,
                                        HSHMEMB definition, KJOD *objDesc, int32_t openOptions,
                                        struct ObjectHandle *handle, HSHMEMB *queue, int32_t *steps) KJM_NOEXCEPT;
/* The definition (remote queue or queue-manager alias) is locked on entry and unlocked at once. */
KJM_EXPORT ReturnCode kqiResolveToXmitQ(DapContext *context, struct KernelConnection *connection,
                                        HSHMEMB definition, KJOD *objDesc, int32_t openOptions,
                                        int32_t viaRemoteDefinition, struct ObjectHandle *handle, HSHMEMB *queue,
                                        int32_t *steps) KJM_NOEXCEPT;
/*
 * The queue manager's default transmission queue: its attribute record into
 * *attributes and a step on the queue-manager object. 0x20800825 when none
 * is named; 0x20800895, 0x20800896, 0x20800897 when it is unknown, not local
 * or not for transmission.
 */
KJM_EXPORT ReturnCode kqiResolveViaDefXmitQ(DapContext *context, struct KernelConnection *connection,
                                            struct ObjectHandle *handle, struct LocalQAttrs *attributes,
                                            int32_t *steps) KJM_NOEXCEPT;

/*
 * Gives back every step of the handle, last first, each under its object's
 * lock; a provisional dynamic queue whose last path reference went is then
 * discarded (under the catalogue lock). The result of the last discard, else 0.
 */
KJM_EXPORT ReturnCode kqiDeleteQPath(DapContext *context, struct KernelConnection *connection,
                                     struct ObjectHandle *handle) KJM_NOEXCEPT;

/*
 * The check of a get or put (kind kqiPATH_*): 0x208007F9 when an object on the
 * path was redefined since the open, 0x20800804 when one was deleted,
 * 0x208007E0 / 0x20800803 when the path is get / put inhibited, 0x20800835 for
 * a damaged final queue; a put's descriptor gets the queue's default priority
 * and persistence where it asks for them. Kinds 0 and 1 leave the final queue
 * locked on success.
 */
KJM_EXPORT ReturnCode kqiQPathCheckAndSet(DapContext *context, struct KernelConnection *connection,
                                          struct ObjectHandle *handle, KJMD *msgDesc, int32_t kind) KJM_NOEXCEPT;

/*
 * Takes the next path step on a locked object: its path reference (through
 * the MagicRecord) and its change count into the step. 0, or 0x20800893 after
 * a report when the path is full.
 */
KJM_EXPORT ReturnCode kqiTakePathStep(struct KernelConnection *connection, struct ObjectHandle *handle,
                                      struct QHandle *qh, int32_t *steps) KJM_NOEXCEPT;

/*
 * The queue whose defaults a message through the handle takes: the path's
 * first step, or its second when the first is the queue-manager object; null
 * when the path has none.
 */
KJM_EXPORT struct QHandle *kqiDefaultsQueue(const struct ObjectHandle *handle) KJM_NOEXCEPT;

/* 1 when this process and thread hold the catalogue lock. */
KJM_EXPORT int kqiHoldsCatalogue(void) KJM_NOEXCEPT;

/* Records a failing step's event data in the connection: reason, the handle's object name, type 1. */
KJM_EXPORT void kqiRecordPathEvent(struct KernelConnection *connection, const struct ObjectHandle *handle,
                                   int32_t reason, const char *baseObjectName, const char *xmitQName,
                                   int32_t queueType) KJM_NOEXCEPT;

KJM_END_C

#endif
