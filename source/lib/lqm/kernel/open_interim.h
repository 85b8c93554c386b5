/*
 * What put and get need of the kernel's open branch (the resolution path's
 * check and the error event) while that branch is not merged: the same
 * declarations, and bodies that do what its parts give. This file pair goes
 * as a whole when the open branch arrives; put and get then include
 * resolution_paths.h and neighbour_standins.h instead.
 */
#ifndef LQM_KERNEL_OPEN_INTERIM_H
#define LQM_KERNEL_OPEN_INTERIM_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;
struct ObjectHandle;

/* Kinds of kqiQPathCheckAndSet. */
#define kqiPATH_PUT 0        /* put: the final queue is locked here */
#define kqiPATH_GET 1        /* get: the final queue is locked here */
#define kqiPATH_GET_LOCKED 2 /* get with the final queue already locked */
#define kqiPATH_PUT_LOCKED 3 /* put with the final queue already locked */

/*
 * The check of a get or put: 0x208007F9 when an object on the path was
 * redefined since the open, 0x20800804 when one was deleted, 0x208007E0 /
 * 0x20800803 when the path is get / put inhibited, 0x20800835 for a damaged
 * final queue; a put's descriptor gets the queue's default priority and
 * persistence where it asks for them. Kinds 0 and 1 leave the final queue
 * locked on success.
 */
KJM_EXPORT ReturnCode kqiQPathCheckAndSet(DapContext *context, struct KernelConnection *connection,
                                          struct ObjectHandle *handle, KJMD *msgDesc, int32_t kind) KJM_NOEXCEPT;

/* Raises the error event of the connection's record (handle or null): 0, the record's reason cleared. */
KJM_EXPORT ReturnCode kqiErrorEvent(DapContext *context, struct KernelConnection *connection,
                                    struct ObjectHandle *handle, int32_t reserved) KJM_NOEXCEPT;

KJM_END_C

#endif
