/*
 * Open: the kernel's open verb and its inner routines, which turn an object
 * descriptor into an open ObjectHandle: a queue through its resolution path
 * (resolution_paths.h) with the open recorded on the queue the path ends at,
 * a dynamic queue made when the name is a model queue's, a process,
 * namelist or the queue manager as a non-queue handle
 * (non_queue_objects.h), and a distribution list as one handle per
 * destination.
 *
 * Counts kept on the final queue: the attribute record's open-input and
 * open-output counts, and in its KernelLiveQueue the browse count, the input
 * state (0 none, 1 shared, 2 exclusive) and the loaded flag. They change only
 * through the MagicRecord (kqiSetOpenStateByMagic), under the queue's lock.
 *
 * Locks: the final queue stays locked from the end of resolution to the end
 * of kqiOpenQueue, so the option checks, the counts, loading and the browse
 * cursor are atomic for other connections; the initiation-queue run of
 * triggers is the one step that continues under the lock and releases it
 * itself. A dynamic queue is raised and made permanent under the catalogue
 * lock, which the persistence layer takes and releases; the model's lock is
 * given up before that.
 *
 * A failure anywhere leaves no handle and no counts behind: the open state
 * is closed (kqiCloseQueue), the path undone, the handle freed.
 */
#ifndef LQM_KERNEL_OPEN_OBJECTS_H
#define LQM_KERNEL_OPEN_OBJECTS_H

#include "kernel_interface.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;
struct QHandle;

/* Open options beside those whose counts the intent record keeps (crash_safe_updates.h). */
#define kqiOO_INQUIRE 0x20
#define kqiOO_SET 0x40
#define kqiOO_SAVE_ALL_CONTEXT 0x80
#define kqiOO_SET_ALL_CONTEXT 0x800
#define kqiOO_ALTERNATE_USER 0x1000
/* The options that only modify an open: alternate user, fail if quiescing, the two binds. */
#define kqiOO_MODIFIERS 0xF000

/* Put1Mode of the inner routines: bits. */
#define kqiPUT1_NONE 0
#define kqiPUT1_MODE 0x1   /* put-one: no model queue */
#define kqiPUT1_REPORT 0x2 /* the kernel's own message (report, dead letter, event) */

/* The object-kind word. */
#define kqiKIND_NON_QUEUE 1u
#define kqiKIND_QUEUE 2u
#define kqiKIND_DYNAMIC 4u
#define kqiKIND_TRANSMISSION 8u

/*
 * Opens one object whose names were padded and defaulted: checks the names
 * and the options for another queue manager, allocates the handle, opens the
 * queue or non-queue object (asking the name service for a name unknown
 * here), raises the error event of a failure and counts the descriptor's
 * destinations. 0 with the handle and its kind, or a failure with no handle.
 */
KJM_EXPORT ReturnCode kqiOpenIt(DapContext *context, int32_t put1Mode, int32_t otherQMgr,
                                struct KernelConnection *connection, KJOD *objDesc, int32_t openOptions, HQC *handle,
                                uint32_t *kind, const char objectName[48], const char qmgrName[48]) KJM_NOEXCEPT;

/*
 * Opens each object record of the descriptor (RecsPresent of them) and fills
 * the response records; a destination that names the first opened one again
 * gets a copy of its handle. *handle is the first opened destination, *count
 * the number opened; CompCode and Reason the list's overall outcome. Returns
 * the last destination's code.
 */
KJM_EXPORT ReturnCode kqiOpenDistList(DapContext *context, int32_t put1Mode, struct KernelConnection *connection,
                                      KJOD *objDesc, KJOR *records, KJRR *responses, int32_t openOptions,
                                      HQC *handle, uint32_t *kind, int32_t *count, int32_t *pCompCode,
                                      int32_t *pReason) KJM_NOEXCEPT;

/* The queue part of an open on the allocated handle. */
KJM_EXPORT ReturnCode kqiOpenQueue(DapContext *context, struct KernelConnection *connection, int32_t put1Mode,
                                   KJOD *objDesc, int32_t openOptions, struct ObjectHandle *handle,
                                   uint32_t *kind) KJM_NOEXCEPT;

/*
 * Resolves the input options against the locked queue (the default input
 * option, shareability), refuses 0x208007FA when they conflict with the
 * queue's input state, and records the open (counts, options in the handle).
 */
KJM_EXPORT ReturnCode kqiSetOpenOptions(struct KernelConnection *connection, struct ObjectHandle *handle,
                                        struct QHandle *qh, int32_t openOptions) KJM_NOEXCEPT;

/*
 * Makes a dynamic queue from the locked model queue, named from the
 * descriptor's DynamicQName: checks authority on the model, raises the queue,
 * makes it permanent for the open identity and takes the path's first step
 * on it. 0 with the new queue locked (*queue); the descriptor's names become
 * the new queue's.
 */
KJM_EXPORT ReturnCode kqiOpenModel(DapContext *context, struct KernelConnection *connection,
                                   struct ObjectHandle *handle, KJOD *objDesc, int32_t openOptions, HSHMEMB model,
                                   HSHMEMB *queue) KJM_NOEXCEPT;

KJM_END_C

#endif
