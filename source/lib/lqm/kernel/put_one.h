/*
 * Put-one: the kernel's put-one verb kpiKJPUT1 (declared in
 * kernel_interface.h), which opens an object for output, puts one message
 * and closes the handle again in one call, and the two preparations of the
 * command messages that the queue manager's own connections put by
 * put-one: a repository subscription (the chosen full repository filled in)
 * and a put by queue-manager identifier.
 *
 * The command message the preparations change (a KJCFH header and its
 * string parameters, KJCFST), as the caller's buffer holds it:
 *   KJCFH (36 bytes)            KJCFST (20 bytes and the string)
 *   offset size                 offset size
 *        0    4  Type                0    4  Type
 *        4    4  StrucLength         4    4  StrucLength: the whole parameter
 *        8    4  Version             8    4  Parameter
 *       12    4  Command            12    4  CodedCharSetId
 *       16   16  (sequence, control, completion, reason)
 *       32    4  ParameterCount     16    4  StringLength
 *                                   20    n  String
 *
 * Locks: none of its own; the open, put and close take theirs. The handle
 * put-one opens lives only for the call: whatever happens after the open,
 * it is closed before the verb returns.
 */
#ifndef LQM_KERNEL_PUT_ONE_H
#define LQM_KERNEL_PUT_ONE_H

#include "kernel_interface.h"

KJM_BEGIN_C

struct KernelConnection;

/* Parameters of the command messages that put-one fills in. */
#define kqiPCF_REPOSITORY_NAME 5502
#define kqiPCF_CHOSEN_QMGR_ID 5517

/*
 * A repository subscription: the first name of the connection's
 * repository-choice context into parameter 5502, the identifier of the queue
 * manager chosen for the put into 5517. 0, or 0x20800893 after a report for a
 * command outside the subscription commands, a missing parameter or one
 * that does not fit the buffer.
 */
KJM_EXPORT ReturnCode kqiSetReposSubPCFParms(DapContext *context, struct KernelConnection *connection,
                                             int32_t bufferLength, void *buffer) KJM_NOEXCEPT;
/* A put by queue-manager identifier: only parameter 5517, for its own list of commands. */
KJM_EXPORT ReturnCode kqiSetPutByUUIDParms(DapContext *context, struct KernelConnection *connection,
                                           int32_t bufferLength, void *buffer) KJM_NOEXCEPT;

KJM_END_C

#endif
