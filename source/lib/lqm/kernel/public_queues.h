/*
 * Queue names of cell scope: which queue manager of the cell owns a queue
 * name, as the installable name service keeps it. Open asks when a name is
 * unknown on the local queue manager.
 */
#ifndef LQM_KERNEL_PUBLIC_QUEUES_H
#define LQM_KERNEL_PUBLIC_QUEUES_H

#include "session_anchor.h"

KJM_BEGIN_C

/*
 * The owner (48 characters) of a cell-wide queue name (48 characters): 0 when
 * the name service names one; 0x20800825 when no name service runs in this
 * process or it does not know the name.
 */
KJM_EXPORT ReturnCode kqiLookupPublicQueue(DapContext *context, const char queueName[48],
                                           char owner[48]) KJM_NOEXCEPT;

KJM_END_C

#endif
