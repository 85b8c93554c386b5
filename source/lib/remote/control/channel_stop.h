/*
 * Stopping a channel: rrxStopChannel and rriStopChannel, which applies a stop
 * type to one status entry.
 *
 * The stop of one entry the adoption of an orphaned agent hands in (stop
 * types 4 and 5, status/channel_status_table.h), and the stop by name of the
 * stop command, the end of the queue manager and the repository manager.
 * A cluster sender's stop message and the cluster cache's lookup of a
 * channel not in the definition file are not made yet.
 *
 * Locks: the status table lock, taken with the caller's nesting (an adoption
 * holds it already); the definition read takes the definition mutex after it.
 */
#ifndef REMOTE_CONTROL_CHANNEL_STOP_H
#define REMOTE_CONTROL_CHANNEL_STOP_H

#include <stdint.h>

#include "status/channel_status_table.h"
#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* rrxStopChannel's second argument: whether the queue manager is ending. */
#define rrxSTOP_FULL 0
#define rrxSTOP_STATUS_ONLY 1

/* Stop types. */
#define rrxSTOP_QUIESCE 0      /* stop command, quiesce: stopped; the agent asked to end */
#define rrxSTOP_FORCE 1        /* stop command, force: stopped; the agent ended */
#define rrxSTOP_SAVE_STATUS 2  /* queue manager ending, first pass: status saved */
#define rrxSTOP_SAVE_AND_END 3 /* queue manager ending, second pass: the agent ended */
#define rrxSTOP_ADOPT 4        /* adoption, first step: the agent asked to end */
#define rrxSTOP_ADOPT_FORCE 5  /* adoption, after the timeout: the agent ended */

/*
 * Stops a channel. adopt: the status entry an adoption stops, or null for a
 * stop by name. Returns the code this stop recorded in the work area, 0 when
 * it recorded none.
 */
KJM_EXPORT ReturnCode rrxStopChannel(const char name[20], int32_t ending, int32_t stopType, ChannelStatusEntry *adopt,
                                     int32_t reserved, ChannelWorkArea *wa, void *clusterCache) KJM_NOEXCEPT;
/* Applies a stop type to one entry, the table lock held. Returns 0; a failure to end the agent is recorded. */
KJM_EXPORT ReturnCode rriStopChannel(ChannelStatusEntry *entry, int32_t reserved, int32_t stopType,
                                     ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#endif
