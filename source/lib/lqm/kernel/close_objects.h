/*
 * Close: the kernel's close verb and its parts. A close gives back the
 * handle's open state and path on every queue it holds, releases its browse
 * cursor and cluster registrations, wakes the waiters a deleted queue can no
 * longer satisfy, lets the last input opener's close fire a trigger, and
 * deletes a dynamic queue when the close options and the queue's definition
 * type call for it. Disconnect closes every handle left the same way with no
 * options; a failed open closes its half-made open state with the queue part.
 *
 * Close options: 0 none, 1 delete, 2 delete and purge.
 *
 * Locks: the queue's object lock and the catalogue lock are taken together
 * (catalogue first) for the deletion decision; the catalogue lock is kept
 * only while the queue is to be deleted. The queue's waiter lists change
 * under its object lock, the anchor's queue list under the anchor mutex
 * inside it. A deleted dynamic queue that other handles still hold is marked
 * deleted (their gets and puts then fail with 2052) and discarded by the
 * close of its last path reference.
 */
#ifndef LQM_KERNEL_CLOSE_OBJECTS_H
#define LQM_KERNEL_CLOSE_OBJECTS_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;
struct QHandle;

#define kqiCO_NONE 0
#define kqiCO_DELETE 1
#define kqiCO_DELETE_PURGE 2

/*
 * Closes one handle or one distribution list: *count the handles closed,
 * *handle null unless the outcome is of the error class. A cell that is not a
 * handle gives a report and 0 (the caller's handle unchanged).
 */
KJM_EXPORT ReturnCode kqiCloseIt(DapContext *context, struct KernelConnection *connection, HQC *handle,
                                 int32_t closeOptions, int32_t *count) KJM_NOEXCEPT;
/* The queue part of a close (nothing unless the handle's closed word is 0). */
KJM_EXPORT ReturnCode kqiCloseQueue(DapContext *context, struct KernelConnection *connection,
                                    struct ObjectHandle *handle, int32_t closeOptions) KJM_NOEXCEPT;
/*
 * Whether the close deletes the queue (object and catalogue locked): *deleteQueue.
 * A failure (0x208007FD, 0x20800807, an authority refusal) releases both locks.
 */
KJM_EXPORT ReturnCode kqiCheckForDelete(DapContext *context, struct KernelConnection *connection,
                                        struct ObjectHandle *handle, struct QHandle *qh, int32_t closeOptions,
                                        int32_t *deleteQueue) KJM_NOEXCEPT;
/* Removes the handle's waiter; a queue being deleted wakes every other waiter with 2052. */
KJM_EXPORT ReturnCode kqiClearWaitersOnClose(struct ObjectHandle *handle, struct QHandle *qh,
                                             int32_t deleting) KJM_NOEXCEPT;
/* Deletes the closing handle's dynamic queue and releases the locks (object and catalogue). */
KJM_EXPORT ReturnCode kqiDeleteTemporaryQueue(DapContext *context, struct KernelConnection *connection,
                                              struct ObjectHandle *handle) KJM_NOEXCEPT;

KJM_END_C

#endif
