/*
 * The channel services the control commands call beside the definition files
 * (definitions/channel_definitions.h), the status table
 * (status/channel_status_table.h) and the synchronisation store
 * (sync/channel_sync_store.h), which this header brings in for them: the stop
 * of a channel and the exit status of a channel process; the dead-letter put
 * of a channel process is the delivery's (receiver/message_delivery.h).
 *
 * Job control and the listener interface (process/), and the reset, resolve
 * and delete of a channel and its ping (control/channel_operations.h) are real
 * and come in through this header, as does the stop by name
 * (control/channel_stop.cpp). Start and the initiator's services are still stand-ins (channel_services_stand_in.cpp): they answer
 * as an installation without running channels (rrcE_CHANNEL_NOT_FOUND; no
 * comms manager) and write no report; the housekeeping has nothing to do,
 * and a trigger or channel command message finds no channel to start.
 */
#ifndef REMOTE_CHANNEL_SERVICES_H
#define REMOTE_CHANNEL_SERVICES_H

#include <stdint.h>

#include "kjmc.h"
#include "control/channel_operations.h"
#include "control/channel_stop.h"
#include "definitions/channel_definitions.h"
#include "process/job_control.h"
#include "process/listeners.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"
#include "receiver/message_delivery.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/* The client channel table, as rrxOpenChannelDef names it. */
#define rrxCLIENT_TABLE "*"

#define rrxDEFINITION_VERSION 6

/* ---- channel operations ---- */
/* The stop by name that rrxStopChannel (control/channel_stop.h) makes without an adoption. */
KJM_EXPORT ReturnCode rriStopChannelByName(const char name[20], int32_t ending, int32_t stopType,
                                           ChannelWorkArea *wa) KJM_NOEXCEPT;

/* byCommand 1: a start asked for by a command. */
KJM_EXPORT ReturnCode rrxStartChannel(const char name[20], int32_t byCommand, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxStartChannelInitiator(const char queueName[48], ChannelWorkArea *wa) KJM_NOEXCEPT;

/* ---- the channel initiator's services ---- */
/*
 * The initiator's housekeeping: dead owners, retry timers, channels waiting for a
 * free slot. Clears the entry's WakeCount and sets *waitMs to the time to the next
 * retry or check. Non-zero: the initiator must end.
 */
KJM_EXPORT ReturnCode riiCheckChannels(ChannelWorkArea *wa, InitiatorEntry *entry, int32_t *waitMs,
                                       int32_t debug) KJM_NOEXCEPT;
/* Chooses and starts the channel that serves the transmission queue a trigger message names. */
KJM_EXPORT ReturnCode riiTriggerMessage(ChannelWorkArea *wa, const KJMD *descriptor, const void *message,
                                        int32_t length, int32_t debug) KJM_NOEXCEPT;
/* Starts the channel or channels a channel command message names. */
KJM_EXPORT ReturnCode rriReadChannelCommand(ChannelWorkArea *wa, const KJMD *descriptor, const void *message,
                                            int32_t length, int32_t debug) KJM_NOEXCEPT;

KJM_END_C

#endif
