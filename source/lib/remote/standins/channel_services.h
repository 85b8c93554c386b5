/*
 * The channel services the control commands call beside the definition files
 * (definitions/channel_definitions.h): the channel status table,
 * synchronisation records, the stop of a channel,
 * the exit status of a channel process and the dead-letter put of a channel
 * process. Declared here with the calls' names and arguments, so that the
 * full channel library replaces channel_services_stand_in.cpp without a
 * change to any caller.
 *
 * Until then the stand-in does for real what needs no channel (the dead-letter
 * put, the exit mapping) and answers the rest as an installation without any
 * channel would: no status table (rrcE_NOT_FOUND), no channel
 * (rrcE_CHANNEL_NOT_FOUND), no synchronisation file (rrcE_FILE_NOT_FOUND). It
 * writes no report for any of them: each is an answer a command can be given.
 */
#ifndef REMOTE_CHANNEL_SERVICES_H
#define REMOTE_CHANNEL_SERVICES_H

#include <stdint.h>

#include "kjmc.h"
#include "definitions/channel_definitions.h"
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

/* ChannelState: the state byte of a status entry. */
#define rrxCS_INACTIVE 0
#define rrxCS_RUNNING 2
#define rrxCS_STOPPED 5

/* ChannelSyncRecord: 336 bytes; the first 332 are its key. */
typedef struct ChannelSyncRecord {
  char XmitQName[48];
  char ChannelName[20];
  char ConnectionName[264];
  uint32_t Number; /* compared by the file's rebuild */
} ChannelSyncRecord;

/* A status entry as rrxGetNextStatusEntry copies it out. */
typedef struct ChannelStatusEntry {
  ChannelDefinitionRecord Definition;
  uint8_t ChannelState;
  uint8_t Reserved[3];
  int32_t Agent;         /* non-zero while an agent runs the channel */
  int32_t StopRequested;
  ChannelSyncRecord Sync;
  int32_t AgentPid;
  int32_t AgentTid;
} ChannelStatusEntry;

/* The file handle of rrxOpenSync; the status handle of rrxGetNextStatusEntry (0: from the start). */
typedef void *HCHLFILE;
typedef uint32_t HCHLSTATUS;

/* ---- status table and synchronisation ---- */
KJM_EXPORT ReturnCode rrxAccessStatusTable(int32_t mode, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxReleaseStatusTable(ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxGetNextStatusEntry(HCHLSTATUS *status, ChannelStatusEntry *entry,
                                            ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxReleaseStatusEntry(HCHLSTATUS status, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxOpenSync(int32_t mode, int32_t reserved, HCHLFILE *handle, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxReadSync(HCHLFILE handle, int32_t mode, int32_t recordLength, void *position,
                                  const char *channelName, int32_t flag, uint16_t *length, void *record,
                                  ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxCloseSync(HCHLFILE handle, ChannelWorkArea *wa) KJM_NOEXCEPT;

/* ---- channel operations ---- */
KJM_EXPORT ReturnCode rrxStopChannel(const char name[20], int32_t form, int32_t stopType,
                                     const ChannelDefinitionRecord *definition, int32_t reserved,
                                     ChannelWorkArea *wa, void *clusterCache) KJM_NOEXCEPT;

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

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ChannelSyncRecord) == 336, "a synchronisation record");
static_assert(sizeof(ListenerStartBlock) == 500 && offsetof(ListenerStartBlock, TransportType) == 4 &&
                  offsetof(ListenerStartBlock, QMgrName) == 12,
              "the listener start block");
#endif

#endif
