/*
 * The channel services the control commands call beside the definition files
 * (definitions/channel_definitions.h), the status table
 * (status/channel_status_table.h) and the synchronisation store
 * (sync/channel_sync_store.h), which this header brings in for them: the stop
 * of a channel and the exit status of a channel process; the dead-letter put
 * of a channel process is the delivery's (receiver/message_delivery.h).
 *
 * The stop by name, the end of an agent that is a thread, and the operations
 * of the channel commands (ping, reset, start, resolve, the initiator and the
 * listener) are still stand-ins, and so is the delete's care of a channel's
 * status and synchronisation records
 * (channel_services_stand_in.cpp): they answer as an installation without
 * running channels (rrcE_CHANNEL_NOT_FOUND; no comms manager, no listener)
 * and write no report. So are the initiator's services: the job start and the
 * housekeeping have nothing to do, and a trigger or channel command message
 * finds no channel to start (rrcE_CHANNEL_NOT_FOUND). The exit mapping is real.
 */
#ifndef REMOTE_CHANNEL_SERVICES_H
#define REMOTE_CHANNEL_SERVICES_H

#include <stdint.h>

#include "kjmc.h"
#include "control/channel_stop.h"
#include "definitions/channel_definitions.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"
#include "receiver/message_delivery.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/* The client channel table, as rrxOpenChannelDef names it. */
#define rrxCLIENT_TABLE "*"

#define rrxDEFINITION_VERSION 6

/* ---- channel operations ---- */
/* The stop by name that rrxStopChannel (control/channel_stop.h) hands on while it is the stand-in's. */
KJM_EXPORT ReturnCode rriStopChannelByName(const char name[20], int32_t ending, int32_t stopType,
                                           ChannelWorkArea *wa) KJM_NOEXCEPT;

/*
 * Removes a channel's definition from the queue manager's definitions (table
 * null) or the client channel table (rrxCLIENT_TABLE): rrcE_CHANNEL_NOT_FOUND
 * when there is none; the file's failures as the definition calls give them.
 */
KJM_EXPORT ReturnCode rrxDeleteChannel(const char *table, const char name[20], int32_t reserved,
                                       ChannelWorkArea *wa) KJM_NOEXCEPT;

/*
 * ListenerStartBlock: what ccxStartListener is given (500 bytes).
 *   offset size
 *        0    4  "CCXP"
 *        4    2  transport type (unsigned 16-bit)
 *        6    6  0xFF
 *       12   48  blanks, the queue manager's name once ccxStartListener copied it
 *       60  440  0xFF
 */
typedef struct ListenerStartBlock {
  char StrucId[4];
  uint16_t TransportType;
  uint8_t Reserved1[6];
  char QMgrName[48];
  uint8_t Reserved2[440];
} ListenerStartBlock;

/*
 * Ping: the send area begins with a 32-bit length word L (the word included);
 * the first L bytes go out and the echo comes back into the receive area,
 * whose first word then holds the number of bytes returned.
 */
KJM_EXPORT ReturnCode rrxPingChannel(const char name[20], void *sendArea, void *receiveArea,
                                     ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxResetChannel(const char name[20], int32_t sequenceNumber, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* byCommand 1: a start asked for by a command. */
KJM_EXPORT ReturnCode rrxStartChannel(const char name[20], int32_t byCommand, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxStartChannelInitiator(const char queueName[48], ChannelWorkArea *wa) KJM_NOEXCEPT;
/* commit 1 commits the in-doubt batch, 0 backs it out. */
KJM_EXPORT ReturnCode rrxResolveChannel(const char name[20], int32_t commit, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode ccxStartListener(ListenerStartBlock *block, ChannelWorkArea *wa) KJM_NOEXCEPT;

/* ---- channel processes ---- */
/*
 * Ends a channel's agent: owner is the process of the entry (with its start
 * time, so that a reused id is never hit) and its thread. An agent that is a
 * thread of a process is ended through that process's job pipe, an agent that
 * is a process is killed. 0, or 0x20009550 when the agent cannot be ended.
 */
KJM_EXPORT ReturnCode cccJobKill(int32_t pid, uint64_t startTime, int32_t thread, int32_t throughPipe,
                                 ChannelWorkArea *wa) KJM_NOEXCEPT;
/* A channel process's exit status for its code: 0 below 0x1000000, 10 for a warning, 20 otherwise. */
KJM_EXPORT int32_t cccJobEnd(const char *program, ReturnCode code) KJM_NOEXCEPT;
/* ---- the channel initiator's services ---- */
/* cccJobStart's monitor flag: start the job-control monitor thread. */
#define cccJOB_MONITOR 1
/*
 * Registers the process as a channel job: checks the user, joins the machine-wide
 * subpool and, with monitor cccJOB_MONITOR, starts the job-control monitor.
 */
KJM_EXPORT ReturnCode cccJobStart(const char *program, int32_t monitor, ChannelErrorRecord *error) KJM_NOEXCEPT;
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

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ListenerStartBlock) == 500 && offsetof(ListenerStartBlock, TransportType) == 4 &&
                  offsetof(ListenerStartBlock, QMgrName) == 12,
              "the listener start block");
#endif

#endif
