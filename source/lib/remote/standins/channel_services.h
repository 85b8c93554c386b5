/*
 * The channel services the control commands call: channel definition files,
 * the channel status table, synchronisation records, the stop of a channel,
 * the exit status of a channel process and the dead-letter put of a channel
 * process. Declared here with the calls' names and arguments, so that the
 * full channel library replaces channel_services_stand_in.cpp without a
 * change to any caller.
 *
 * Until then the stand-in does for real what needs no channel (the dead-letter
 * put, the exit mapping) and answers the rest as an installation without any
 * channel would: no definition file (rrcE_FILE_NOT_FOUND, recorded in the work
 * area), no status table (rrcE_NOT_FOUND), no channel (rrcE_CHANNEL_NOT_FOUND),
 * no synchronisation file (rrcE_FILE_NOT_FOUND). It writes no report for any of
 * them: each is an answer a command can be given.
 *
 * The records below are those of the definition and status files: standard
 * layout, fixed-width fields, one layout on every machine of a kind.
 */
#ifndef REMOTE_CHANNEL_SERVICES_H
#define REMOTE_CHANNEL_SERVICES_H

#include <stdint.h>

#include "kjmc.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/* Channel types. */
#define rrxCT_SENDER 1
#define rrxCT_SERVER 2
#define rrxCT_RECEIVER 3
#define rrxCT_REQUESTER 4
#define rrxCT_CLNTCONN 6
#define rrxCT_SVRCONN 7
#define rrxCT_CLUSRCVR 8
#define rrxCT_CLUSSDR 9

/* rrxOpenChannelDef modes and tables. */
#define rrxOPEN_READ 1
#define rrxOPEN_UPDATE 2
#define rrxCLIENT_TABLE "*"

/* rrxStopChannel forms and stop types. */
#define rrxSTOP_FULL 0
#define rrxSTOP_STATUS_ONLY 1
#define rrxSTOP_QUIESCE 0
#define rrxSTOP_FORCE 1
#define rrxSTOP_SAVE_STATUS 2
#define rrxSTOP_SAVE_AND_END 3

#define rrxDEFINITION_VERSION 6
#define rrxDEFINITION_FIXED_LENGTH 1780

/*
 * ChannelDefinitionRecord: the fixed 1780 bytes of a channel definition
 * (version 6); the exit list follows them in a file. Offsets others rely on:
 *   offset  size  field
 *        0    20  ChannelName, blank-padded
 *       20     4  Version (6)
 *       24     4  ChannelType (rrxCT_*)
 *       28     4  TransportType
 *       32    64  Description
 *       96    48  QMgrName
 *      144    48  XmitQName
 *      192    20  ShortConnectionName
 *      212    20  MCAName
 *      232     8  ModeName
 *      240    64  TpName
 *      304    24  BatchSize, DiscInterval, Short/LongRetryCount and -Interval
 *      328   512  SecurityExit, MsgExit, SendExit, ReceiveExit (128 each)
 *      840    16  SeqNumberWrap, MaxMsgLength, PutAuthority, DataConversion
 *      856   128  SecurityUserData, MsgUserData, SendUserData, ReceiveUserData (32 each)
 *      984    12  UserIdentifier
 *      996    12  Password
 *     1008    12  MCAUserIdentifier
 *     1020     4  MCAType
 *     1024   264  ConnectionName
 *     1288   128  MsgRetryExit
 *     1416    32  MsgRetryUserData
 *     1448    20  MsgRetryCount, MsgRetryInterval, HeartbeatInterval,
 *                 BatchInterval, NonPersistentMsgSpeed
 *     1468     4  StrucLength
 *     1472     8  ExitNameLength, ExitDataLength
 *     1480    12  MsgExitsDefined, SendExitsDefined, ReceiveExitsDefined
 *     1492    48  the exit lists' handles in a process that read them (0 in a file)
 *     1540     4  SeqNumberReset
 *     1544     4  LongMCAUserIdLength
 *     1548     4  NetworkPriority
 *     1552    16  AlterationStamp
 *     1568    48  Cluster (a cluster or a namelist name)
 *     1616     4  ClusterFlags (bit 0: a cluster name)
 *     1620    64  LongMCAUserId
 *     1684    92  reserved, 0
 *     1776     4  ExitListLength: the bytes of the exit list behind the record
 */
typedef struct ChannelDefinitionRecord {
  char ChannelName[20];
  int32_t Version;
  int32_t ChannelType;
  int32_t TransportType;
  char Description[64];
  char QMgrName[48];
  char XmitQName[48];
  char ShortConnectionName[20];
  char MCAName[20];
  char ModeName[8];
  char TpName[64];
  int32_t BatchSize;
  int32_t DiscInterval;
  int32_t ShortRetryCount;
  int32_t ShortRetryInterval;
  int32_t LongRetryCount;
  int32_t LongRetryInterval;
  char SecurityExit[128];
  char MsgExit[128];
  char SendExit[128];
  char ReceiveExit[128];
  int32_t SeqNumberWrap;
  int32_t MaxMsgLength;
  int32_t PutAuthority;
  int32_t DataConversion;
  char SecurityUserData[32];
  char MsgUserData[32];
  char SendUserData[32];
  char ReceiveUserData[32];
  char UserIdentifier[12];
  char Password[12];
  char MCAUserIdentifier[12];
  int32_t MCAType;
  char ConnectionName[264];
  char MsgRetryExit[128];
  char MsgRetryUserData[32];
  int32_t MsgRetryCount;
  int32_t MsgRetryInterval;
  int32_t HeartbeatInterval;
  int32_t BatchInterval;
  int32_t NonPersistentMsgSpeed;
  int32_t StrucLength;
  int32_t ExitNameLength;
  int32_t ExitDataLength;
  int32_t MsgExitsDefined;
  int32_t SendExitsDefined;
  int32_t ReceiveExitsDefined;
  uint32_t ExitHandles[12];
  int32_t SeqNumberReset;
  int32_t LongMCAUserIdLength;
  int32_t NetworkPriority;
  char AlterationStamp[16];
  char Cluster[48];
  uint32_t ClusterFlags;
  char LongMCAUserId[64];
  uint8_t Reserved[92];
  uint32_t ExitListLength;
} ChannelDefinitionRecord;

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

/* The file handle of rrxOpenChannelDef and rrxOpenSync; the status handle of rrxGetNextStatusEntry (0: from the start). */
typedef void *HCHLFILE;
typedef uint32_t HCHLSTATUS;

/* ---- channel definitions ---- */
KJM_EXPORT ReturnCode rrxOpenChannelDef(int32_t mode, int32_t reserved, const char *table, HCHLFILE *handle,
                                        ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxReadChannelDef(HCHLFILE handle, const char name[20], int32_t unused, uint16_t *length,
                                        void *buffer, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxGetFirstChannelDef(HCHLFILE handle, const char *key, uint16_t *length, void *buffer,
                                            ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxGetNextChannelDef(HCHLFILE handle, uint16_t *length, void *buffer,
                                           ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxWriteChannelDef(HCHLFILE handle, const ChannelDefinitionRecord *definition,
                                         ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxCloseChannelDef(HCHLFILE handle, ChannelWorkArea *wa) KJM_NOEXCEPT;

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
static_assert(sizeof(ChannelDefinitionRecord) == rrxDEFINITION_FIXED_LENGTH, "the fixed bytes of a definition");
static_assert(offsetof(ChannelDefinitionRecord, Version) == 20 && offsetof(ChannelDefinitionRecord, ChannelType) == 24 &&
                  offsetof(ChannelDefinitionRecord, TransportType) == 28 &&
                  offsetof(ChannelDefinitionRecord, Description) == 32 &&
                  offsetof(ChannelDefinitionRecord, BatchSize) == 304 &&
                  offsetof(ChannelDefinitionRecord, MCAUserIdentifier) == 1008 &&
                  offsetof(ChannelDefinitionRecord, MCAType) == 1020 &&
                  offsetof(ChannelDefinitionRecord, MsgRetryCount) == 1448 &&
                  offsetof(ChannelDefinitionRecord, StrucLength) == 1468 &&
                  offsetof(ChannelDefinitionRecord, Cluster) == 1568 &&
                  offsetof(ChannelDefinitionRecord, ExitListLength) == 1776,
              "the offsets of the definition record");
static_assert(sizeof(ChannelSyncRecord) == 336, "a synchronisation record");
#endif

#endif
