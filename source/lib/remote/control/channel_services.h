/*
 * The channel services the control commands call beside the definition files
 * (definitions/channel_definitions.h), the status table
 * (status/channel_status_table.h) and the synchronisation store
 * (sync/channel_sync_store.h), which this header brings in for them: the stop
 * of a channel and the exit status of a channel process; the dead-letter put
 * of a channel process is the delivery's (receiver/message_delivery.h).
 *
 * Job control and the listener interface (process/), and the reset, resolve
 * and delete of a channel and its ping (control/channel_operations.h) are
 * real and come in through this header, as does the stop by name
 * (control/channel_stop.cpp). The start (control/channel_start.cpp) and the
 * channel initiator's services (initiator/channel_initiator.cpp) are declared
 * here.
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

/* MCAType of a definition whose agent runs as a thread. */
#define rrxMCA_THREAD 2
/* The command messages of starts and of the repository manager. */
#define rrxCMD_START_CLUSTER_CHANNELS 200
#define rrxCMD_REPOS_CHANNEL_ENDED 1006
#define rrxCMD_REPOS_CHANNEL_RESET 1007
#define rrxCMD_REPOS_CHANNEL_CHANGED 1027

/*
 * Starts a channel (control/channel_start.cpp): byCommand 1 when an
 * operator's start command asks, 0 for the initiator and the repository
 * manager. 0 or the recorded code.
 */
KJM_EXPORT ReturnCode rrxStartChannel(const char name[20], int32_t byCommand, ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * Runs a caller agent now: a thread of this process when asThread, else the
 * program runkjchl with "-c", the name padded to 20, "-f" for a cluster
 * definition and "-m" with the queue manager padded to 48. program must be
 * null or empty. *owner: the process that runs the agent.
 */
KJM_EXPORT ReturnCode rriStartChannel(const char *program, int32_t asThread, const char name[20], int32_t *owner,
                                      ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Puts a start request (28; 200 for a cluster definition) or repository command naming the channel. */
KJM_EXPORT ReturnCode rriWriteChannelCommand(const ChannelDefinitionRecord *definition, const char queue[48],
                                             int32_t command, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Starts the program runkjchi for an initiation queue that no initiator serves yet. */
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
/* Reports how an agent ended, by its channel completion message. */
KJM_EXPORT ReturnCode riiCompletionMessage(const KJMD *descriptor, const void *message, int32_t length) KJM_NOEXCEPT;
/* Starts the channel or channels a channel command message names. */
KJM_EXPORT ReturnCode rriReadChannelCommand(ChannelWorkArea *wa, const KJMD *descriptor, const void *message,
                                            int32_t length, int32_t debug) KJM_NOEXCEPT;

KJM_END_C

#endif
