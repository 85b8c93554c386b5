/*
 * Put group and segment state: where an application putting in logical
 * order (put option 0x8000) is in its group and in its logical message, kept
 * per object handle, checked against each new put, used to number the put,
 * and moved on after each successful put.
 *
 * PutGroupState of the ObjectHandle (object_handles.h):
 *   GroupId        the group or logical message open; zero bytes when none
 *   NextSequence   sequence number of the next message of the group (1)
 *   NextOffset     offset of the next segment of the logical message (0)
 *   State          0x2 a logical message is incomplete, 0x8 a group is
 *                  incomplete, 0x10 the message being completed is the
 *                  group's last
 *   LastPutOptions, LastPersistence  of the last successful put
 *   Saved...       the first four fields as they were at the first put of
 *                  the current unit of work (SavedFlags 0x4 while held); a
 *                  back-out puts them back, a commit drops them
 *
 * The state belongs to the thread that serves the handle's connection: no
 * lock. The handle lives in shared memory; a process that dies between two
 * of these stores leaves a handle its connection's clean-up closes.
 */
#ifndef LQM_KERNEL_PUT_GROUP_STATE_H
#define LQM_KERNEL_PUT_GROUP_STATE_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct ObjectHandle;

#define kqiPS_MESSAGE_OPEN 0x2
#define kqiPS_GROUP_OPEN 0x8
#define kqiPS_LAST_IN_GROUP 0x10
#define kqiPS_COPY_HELD 0x4u

/*
 * The put (its options, its normalised descriptor) against the handle's
 * state: 0; the warnings 0x108008C1, 0x108008C2, 0x108008C5, 0x10800889 for
 * a put without logical order after one with it; the failures 0x208008C1,
 * 0x208008C2, 0x208008C5, 0x20800889 for a logical put that does not fit
 * the group or message in progress.
 */
KJM_EXPORT ReturnCode kqiValidatePutGroupSegInfo(struct ObjectHandle *handle, KernelPutOptions *putOpts,
                                                 KJMD *msgDesc) KJM_NOEXCEPT;
/* A logical put's group identifier, sequence number and offset from the state. Returns 0. */
KJM_EXPORT ReturnCode kqiSetMDForGroupSegPut(struct ObjectHandle *handle, KernelPutOptions *putOpts,
                                             KJMD *msgDesc) KJM_NOEXCEPT;
/*
 * After a successful put of the message (its descriptor, the data length):
 * the state moves on; keepGroup non-zero keeps the state's group identifier
 * (a distribution list's destinations keep their own). Returns 0.
 */
KJM_EXPORT ReturnCode kqiUpdatePutGroupSegState(struct ObjectHandle *handle, uint32_t putOptions,
                                                const KJMD *msgDesc, int32_t keepGroup,
                                                int32_t dataLength) KJM_NOEXCEPT;

KJM_END_C

#endif
