/*
 * Channel definitions: the ChannelDefinitionRecord, stored in a keyed record file
 * keyed by the 20-character channel name. A queue manager keeps its definitions in
 * "AKJRFCDA.DAT" in its directory; client applications read a client channel table of
 * the same format, "AKJCLCHL.TAB". Definitions read are always version 6 in memory;
 * records of versions 1 to 5 are converted as they are read and stored as version 6
 * when rewritten. The user identifier and password (24 bytes at 984) are stored
 * enciphered (credentials/stored_credentials.h).
 *
 * Locks: while the work area is attached to the channel status table, every read,
 * write and delete holds the definition mutex (the work area's copy) for that one
 * record; without a status table (clients, tools) none is taken. A ChannelDefFile
 * belongs to the thread that opened it.
 */
#ifndef REMOTE_DEFINITIONS_CHANNEL_DEFINITIONS_H
#define REMOTE_DEFINITIONS_CHANNEL_DEFINITIONS_H

#include <stdint.h>

#include "credentials/stored_credentials.h"
#include "keyed_file/keyed_record_file.h"
#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define rrxCHANNEL_NAME_LENGTH 20
#define rrxDEFINITION_FIXED_LENGTH 1780 /* the KJCD part of version 6 (1648) and the tail */
#define rrxDEFINITION_LENGTH 1788       /* fixed part and six empty exit lists, rounded */
#define rrxKJCD_LENGTH_V6 1648
#define rrxMAX_EXIT_LISTS_LENGTH 10000
#define rrxDEFINITION_FILE "AKJRFCDA.DAT"
#define rrxCLIENT_CHANNEL_TABLE "AKJCLCHL.TAB"

/* Channel types. */
#define rrxCT_SENDER 1
#define rrxCT_SERVER 2
#define rrxCT_RECEIVER 3
#define rrxCT_REQUESTER 4
#define rrxCT_CLNTCONN 6
#define rrxCT_SVRCONN 7
#define rrxCT_CLUSRCVR 8
#define rrxCT_CLUSSDR 9

/* rrxOpenChannelDef modes. */
#define rrxOPEN_READ 1
#define rrxOPEN_UPDATE 2

/*
 * ChannelDefinitionRecord (native integers; character fields blank-padded):
 *   offset size
 *        0   20  ChannelName (the key)
 *       20    4  Version of the KJCD part: 1..6; 6 after reading
 *       24    4  ChannelType
 *       28    4  TransportType: 1 LU 6.2, 2 TCP
 *       32   64  Description
 *       96   48  QMgrName (client connection: the queue manager, "*" any)
 *      144   48  XmitQName
 *      192   20  ShortConnectionName
 *      212   20  MCAName
 *      232    8  ModeName
 *      240   64  TpName
 *      304   24  BatchSize, DiscInterval, ShortRetryCount, ShortRetryInterval,
 *                LongRetryCount, LongRetryInterval
 *      328  128  SecurityExit
 *      456  384  MsgExit, SendExit, ReceiveExit (single exits, versions 1-3)
 *      840   16  SeqNumberWrap, MaxMsgLength, PutAuthority, DataConversion
 *      856   32  SecurityUserData
 *      888   96  MsgUserData, SendUserData, ReceiveUserData (versions 1-3)
 *      984   24  UserIdentifier and Password: the stored credentials
 *     1008   12  MCAUserIdentifier
 *     1020    4  MCAType: 1 process, 2 thread
 *     1024  264  ConnectionName
 *     1288   24  RemoteUserIdentifier, RemotePassword
 *     1312  160  MsgRetryExit (128) and MsgRetryUserData (32)
 *     1472   20  MsgRetryCount, MsgRetryInterval, HeartbeatInterval, BatchInterval,
 *                NonPersistentMsgSpeed
 *     1492    4  StrucLength of the KJCD part (1648 for version 6)
 *     1496    8  ExitNameLength (128), ExitDataLength (32)
 *     1504   12  MsgExitsDefined, SendExitsDefined, ReceiveExitsDefined
 *     1516   24  six exit array address slots: in memory only, always 0 on disk
 *     1540    8  cluster-name list address slot (0 on disk) and count
 *     1548    4  NetworkPriority
 *     1552    8  long MCA and remote user identifier lengths
 *     1560    8  their address slots (0 on disk)
 *     1568   80  MCA and remote security identifiers
 *     1648    4  ResetSequenceNumber
 *     1652    4  CredentialsEnciphered: 1 when the 24 bytes at 984 are stored enciphered
 *     1656    4  ExitListsLength: bytes of exit lists at 1780
 *     1660    4  ClusterNameKind: bit 0x1 a cluster name, clear a namelist name
 *     1664   48  ClusterName
 *     1712    4  LastWriteTime (seconds since the epoch)
 *     1716   64  LongMCAUserIdentifier, blank-padded
 *     1780  ...  the exit lists: six lists (message exits, their data, send exits, their
 *                data, receive exits, their data), each entry its text without trailing
 *                blanks and the byte 0x02, each list ended by 0x01
 * The address slots are four bytes: no address of this machine fits, so nothing here
 * ever stores one; the exit framework keeps a definition's arrays beside it.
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
  char RemoteUserIdentifier[12];
  char RemotePassword[12];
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
  uint32_t MsgExitPtr;
  uint32_t MsgUserDataPtr;
  uint32_t SendExitPtr;
  uint32_t SendUserDataPtr;
  uint32_t ReceiveExitPtr;
  uint32_t ReceiveUserDataPtr;
  uint32_t ClusterPtr;
  int32_t ClustersDefined;
  int32_t NetworkPriority;
  int32_t LongMCAUserIdLength;
  int32_t LongRemoteUserIdLength;
  uint32_t LongMCAUserIdPtr;
  uint32_t LongRemoteUserIdPtr;
  uint8_t MCASecurityId[40];
  uint8_t RemoteSecurityId[40];
  int32_t ResetSequenceNumber;
  int32_t CredentialsEnciphered;
  int32_t ExitListsLength;
  int32_t ClusterNameKind;
  char ClusterName[48];
  int32_t LastWriteTime;
  char LongMCAUserIdentifier[64];
  uint8_t ExitLists[8]; /* at least the six empty lists; ExitListsLength bytes in all */
} ChannelDefinitionRecord;

/* An open definition file or client channel table ("RCHN"; "?" first once freed). */
typedef struct ChannelDefFile {
  char StrucId[4];
  KeyedRecordFileHandle *File; /* null: definitions come from KJSERVER */
  int32_t Current;             /* 1 after a successful read */
  char CurrentKey[20];
  uint8_t Update;              /* opened for update */
  CredentialKey Key;           /* the key of the file's stored credentials */
  char Path[1024];
} ChannelDefFile;

/* What the responder asks of an auto-definition (auto-defined receivers and server connections). */
typedef struct AutoDefinitionRequest {
  int32_t ChannelType; /* 3 receiver, 7 server connection; others create nothing */
  char ExitName[128];  /* blank: none */
  int32_t Events;      /* 1: raise the auto-definition events */
  int32_t SeqNumberWrap;
  uint8_t PartnerVersion;
  char PartnerQMgrName[48];
} AutoDefinitionRequest;

KJM_EXPORT ReturnCode rrxOpenChannelDef(int32_t mode, int32_t reserved, const char *fileName,
                                        ChannelDefFile **handle, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxCloseChannelDef(ChannelDefFile *handle, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxReadChannelDef(ChannelDefFile *handle, const char *channelName, int32_t reserved,
                                        uint16_t *length, void *buffer, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxGetFirstChannelDef(ChannelDefFile *handle, const char *startName, uint16_t *length,
                                            void *buffer, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxGetNextChannelDef(ChannelDefFile *handle, uint16_t *length, void *buffer,
                                           ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxWriteChannelDef(ChannelDefFile *handle, ChannelDefinitionRecord *definition,
                                         ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriDeleteChannelDef(ChannelDefFile *handle, const char *channelName,
                                          ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxValidateChannel(ChannelDefinitionRecord *definition, ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * Reads a definition into storage of its own (*definition, freed with xcsFreeMem
 * component 20); when it is missing and a request is given, makes it from the
 * auto-definition templates and stores it.
 */
KJM_EXPORT ReturnCode rriGetChannelDef(ChannelDefFile *handle, const char *channelName, int32_t reserved,
                                       const AutoDefinitionRequest *request, ChannelDefinitionRecord **definition,
                                       ChannelWorkArea *wa) KJM_NOEXCEPT;

/* The version-6 defaults that an older record takes its missing fields from. */
KJM_EXPORT void rriDefaultDefinition(ChannelDefinitionRecord *definition) KJM_NOEXCEPT;
/* The auto-definition template: the defaults over TCP, type 0, blank texts, six empty exit lists. */
KJM_EXPORT void rriTemplateDefinition(ChannelDefinitionRecord *definition) KJM_NOEXCEPT;
/*
 * Overwrites the user identifier, password, remote user identifier and remote
 * password of a copy with asterisks: every trace, report and shared copy of a
 * definition goes through this first.
 */
KJM_EXPORT void rriMaskCredentials(ChannelDefinitionRecord *copy) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(ChannelDefinitionRecord, Version) == 20 && offsetof(ChannelDefinitionRecord, Description) == 32 &&
                  offsetof(ChannelDefinitionRecord, QMgrName) == 96 &&
                  offsetof(ChannelDefinitionRecord, XmitQName) == 144 &&
                  offsetof(ChannelDefinitionRecord, ShortConnectionName) == 192 &&
                  offsetof(ChannelDefinitionRecord, TpName) == 240 && offsetof(ChannelDefinitionRecord, BatchSize) == 304 &&
                  offsetof(ChannelDefinitionRecord, SecurityExit) == 328 &&
                  offsetof(ChannelDefinitionRecord, MsgExit) == 456 &&
                  offsetof(ChannelDefinitionRecord, SeqNumberWrap) == 840 &&
                  offsetof(ChannelDefinitionRecord, MsgUserData) == 888 &&
                  offsetof(ChannelDefinitionRecord, UserIdentifier) == 984 &&
                  offsetof(ChannelDefinitionRecord, MCAUserIdentifier) == 1008 &&
                  offsetof(ChannelDefinitionRecord, ConnectionName) == 1024 &&
                  offsetof(ChannelDefinitionRecord, RemoteUserIdentifier) == 1288 &&
                  offsetof(ChannelDefinitionRecord, MsgRetryExit) == 1312 &&
                  offsetof(ChannelDefinitionRecord, MsgRetryCount) == 1472 &&
                  offsetof(ChannelDefinitionRecord, HeartbeatInterval) == 1480 &&
                  offsetof(ChannelDefinitionRecord, StrucLength) == 1492 &&
                  offsetof(ChannelDefinitionRecord, MsgExitsDefined) == 1504 &&
                  offsetof(ChannelDefinitionRecord, MsgExitPtr) == 1516 &&
                  offsetof(ChannelDefinitionRecord, ClusterPtr) == 1540 &&
                  offsetof(ChannelDefinitionRecord, NetworkPriority) == 1548 &&
                  offsetof(ChannelDefinitionRecord, LongMCAUserIdLength) == 1552 &&
                  offsetof(ChannelDefinitionRecord, LongMCAUserIdPtr) == 1560 &&
                  offsetof(ChannelDefinitionRecord, MCASecurityId) == 1568 &&
                  offsetof(ChannelDefinitionRecord, ResetSequenceNumber) == 1648 &&
                  offsetof(ChannelDefinitionRecord, CredentialsEnciphered) == 1652 &&
                  offsetof(ChannelDefinitionRecord, ExitListsLength) == 1656 &&
                  offsetof(ChannelDefinitionRecord, ClusterName) == 1664 &&
                  offsetof(ChannelDefinitionRecord, LastWriteTime) == 1712 &&
                  offsetof(ChannelDefinitionRecord, LongMCAUserIdentifier) == 1716 &&
                  offsetof(ChannelDefinitionRecord, ExitLists) == rrxDEFINITION_FIXED_LENGTH &&
                  sizeof(ChannelDefinitionRecord) == rrxDEFINITION_LENGTH,
              "ChannelDefinitionRecord layout");
#endif

#endif
