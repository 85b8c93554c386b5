/*
 * The channel services the control commands call beside the definition files
 * (definitions/channel_definitions.h), the status table
 * (status/channel_status_table.h) and the synchronisation store
 * (sync/channel_sync_store.h), which this header brings in for them: the stop
 * of a channel, the exit status of a channel process and the dead-letter put
 * of a channel process.
 *
 * The stop is still a stand-in (channel_services_stand_in.cpp): it answers
 * as an installation without running channels (rrcE_CHANNEL_NOT_FOUND) and
 * writes no report. The exit mapping and the dead-letter put are real.
 */
#ifndef REMOTE_CHANNEL_SERVICES_H
#define REMOTE_CHANNEL_SERVICES_H

#include <stdint.h>

#include "kjmc.h"
#include "definitions/channel_definitions.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/* The client channel table, as rrxOpenChannelDef names it. */
#define rrxCLIENT_TABLE "*"

/* rrxStopChannel forms and stop types. */
#define rrxSTOP_FULL 0
#define rrxSTOP_STATUS_ONLY 1
#define rrxSTOP_QUIESCE 0
#define rrxSTOP_FORCE 1
#define rrxSTOP_SAVE_STATUS 2
#define rrxSTOP_SAVE_AND_END 3

#define rrxDEFINITION_VERSION 6

/* ---- channel operations ---- */
KJM_EXPORT ReturnCode rrxStopChannel(const char name[20], int32_t form, int32_t stopType,
                                     const ChannelDefinitionRecord *definition, int32_t reserved,
                                     ChannelWorkArea *wa, void *clusterCache) KJM_NOEXCEPT;

/* ---- channel processes ---- */
/* A channel process's exit status for its code: 0 below 0x1000000, 10 for a warning, 20 otherwise. */
KJM_EXPORT int32_t cccJobEnd(const char *program, ReturnCode code) KJM_NOEXCEPT;
/*
 * Puts the message on the queue manager's dead-letter queue behind a dead-letter
 * header naming the queue it was meant for and the reason, with one KJPUT1 on
 * the work area's connection. 0, or the put's reason.
 */
KJM_EXPORT ReturnCode rriAddDLQMessage(ChannelWorkArea *wa, const char qmName[48], const char queueName[48],
                                       const KJMD *descriptor, const void *data, int32_t length, int32_t reason,
                                       int32_t reserved) KJM_NOEXCEPT;

KJM_END_C

#endif
