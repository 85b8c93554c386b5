/*
 * The attribute records of the object kinds the queue manager keeps, and the
 * table of attribute selectors through which inquire, set and define name
 * their fields.
 *
 * The records are a file format: the persistence layer writes them unchanged
 * into object files and queue file headers, replays them from the log and
 * holds them in each object's QHandle, so every offset and size below is
 * fixed. Integers are 32-bit little-endian (this machine's order); character
 * fields are fixed-length, blank-padded (0x20) and never NUL-terminated;
 * dates are 12 characters ("%Y-%m-%d" and two blanks) and times 8 ("%H.%M.%S").
 * The records hold no pointers: a namelist's names travel beside its head, in
 * a block of their own while it lives in shared memory.
 *
 * Every record begins with the common head:
 *   offset size
 *        0    4  EyeCatcher ("LQMA" "LLQA" "LKJA" "LAQA" "LRQA" "LPRA" "LNRA" "LSPA")
 *        4    4  Version
 *        8   48  ObjectName
 *
 * Queue common part (local, model, alias and remote queues), bytes 0 to 219:
 *       56    4  QueueType: 1 local, 2 model, 3 alias, 6 remote (7 a cluster queue,
 *                only in a transient inquiry record)
 *       60   64  Description
 *      124    4  GetInhibited          128  4  PutInhibited
 *      132    4  DefaultPriority       136  4  DefaultPersistence
 *      140    4  NameScope (1 queue manager, 2 cell)
 *      144   48  ClusterOrNamelist     192  4  ClusterFlags (bit 0: a namelist name)
 *      196    4  DefaultBinding        200 12  AlterationDate   212  8  AlterationTime
 * LocalQAttrs and ModelQAttrs from 220 (576 bytes):
 *      220   48  ProcessName           268  4  MaxDepth
 *      272    4  MaxMessageLength      276  4  BackoutLimit
 *      280   48  BackoutQueueName      328  4  Shareable
 *      332    4  DefaultShareOption    336  4  HardenBackout
 *      340    4  DeliverySequence      344  4  RetentionPeriod
 *      348    4  DefinitionKind        352  4  QueueUsage
 *      356    4  InputOpenCount        360  4  OutputOpenCount
 *      364    4  CurrentDepth (-1 while the store has not loaded the queue)
 *      368   12  CreationDate          380  8  CreationTime
 *      388   48  InitiationQueueName   436  4  TriggerEnabled
 *      440    4  TriggerKind           444  4  TriggerMessagePriority
 *      448    4  TriggerThreshold      452 64  TriggerUserData
 *      516    4  DepthHighPercent      520  4  DepthLowPercent
 *      524    4  DepthMaxEventEnabled  528  4  DepthHighEventEnabled
 *      532    4  DepthLowEventEnabled  536  4  ServiceInterval
 *      540    4  ServiceIntervalEvent  544  4  DistListCapable
 *      548    4  StoreWord1 (the store's uncommitted-message count)
 *      552    4  TriggerEligibleCount  556  4  EnqueueCount (u32)
 *      560    4  DequeueCount (u32)    564  4  HighDepth
 *      568    8  StatsResetTime (two words of the time service; first -1 = never)
 * AliasQAttrs from 220 (268 bytes): 220 48 TargetQueueName.
 * RemoteQAttrs from 220 (364 bytes): 220 48 RemoteQueueName, 268 48
 *      RemoteQMgrName, 316 48 XmitQueueName.
 * QMgrAttrs (816 bytes):
 *       56   64  Description           120  4  PlatformCode (3)
 *      124    4  reserved              128  4  TriggerIntervalSetting
 *      132   48  DeadLetterQueueName   180  4  HighestPriority (9)
 *      184   48  CommandQueueName      232  4  QMgrCCSID
 *      236    4  HandleLimit           240  4  UncommittedLimit
 *      244    4  MaxMessageLength      248  4  SyncPointAvailable
 *      252   48  DefaultXmitQueueName  300  4  AuthorityEvents
 *      304    4  InhibitEvents         308  4  LocalEvents
 *      312    4  RemoteEvents          316  4  reserved (0)
 *      320    4  StartStopEvents       324  4  PerformanceEvents
 *      328    4  DistListCapable       332  4  ChannelAutoDefine
 *      336    4  ChannelAutoDefineEvents
 *      340  128  ChannelAutoDefineExit 468 128 WorkloadExit
 *      596   32  WorkloadExitData      628 48  RepositoryName
 *      676   48  RepositoryNamelist    724 12  CreationDate
 *      736    8  CreationTime          744 12  AlterationDate
 *      756    8  AlterationTime        764 48  QMgrUniqueId
 *      812    4  WorkloadLength
 * ProcessAttrs (656 bytes): 56 64 Description, 120 4 ApplicationType, 124 256
 *      ApplicationId, 380 128 EnvironmentData, 508 128 UserData, 636 12
 *      AlterationDate, 648 8 AlterationTime.
 * NamelistAttrs (152-byte head; NameCount names of NameLength bytes follow on
 *      disk): 56 64 Description, 120 12 AlterationDate, 132 8 AlterationTime,
 *      140 4 NameCount (0..256), 144 4 NameLength (1..48), 148 4 NamesLength.
 * ScratchPadAttrs (64 bytes): 56 4 DataLength, 60 4 NumRecords.
 */
#ifndef LQM_ADMIN_ATTRIBUTE_RECORDS_H
#define LQM_ADMIN_ATTRIBUTE_RECORDS_H

#include "xcs_types.h"

KJM_BEGIN_C

#define kqaNAME_LENGTH 48
#define kqaDESCRIPTION_LENGTH 64
#define kqaDATE_LENGTH 12
#define kqaTIME_LENGTH 8
#define kqaMAX_NAMES 256
#define kqaNAMES_BUFFER_LENGTH (kqaMAX_NAMES * kqaNAME_LENGTH) /* 12288 */

#define kqaQMGR_EYE "LQMA"
#define kqaLOCALQ_EYE "LLQA"
#define kqaMODELQ_EYE "LKJA"
#define kqaALIASQ_EYE "LAQA"
#define kqaREMOTEQ_EYE "LRQA"
#define kqaPROCESS_EYE "LPRA"
#define kqaNAMELIST_EYE "LNRA"
#define kqaSCRATCH_PAD_EYE "LSPA"

#define kqaQMGR_VERSION 4u
#define kqaQMGR_CREATION_VERSION 1u
#define kqaLOCALQ_VERSION 4u
#define kqaMODELQ_VERSION 4u
#define kqaALIASQ_VERSION 3u
#define kqaREMOTEQ_VERSION 3u
#define kqaPROCESS_VERSION 2u
#define kqaNAMELIST_VERSION 1u
#define kqaSCRATCH_PAD_VERSION 1u

/* QueueType */
#define kqaQT_LOCAL 1
#define kqaQT_MODEL 2
#define kqaQT_ALIAS 3
#define kqaQT_REMOTE 6
#define kqaQT_CLUSTER 7

/* DefinitionKind */
#define kqaDK_PREDEFINED 1
#define kqaDK_PERMANENT_DYNAMIC 2
#define kqaDK_TEMPORARY_DYNAMIC 3

typedef struct AttrsHead {
  char EyeCatcher[4];
  uint32_t Version;
  char ObjectName[kqaNAME_LENGTH];
} AttrsHead;

/* Bytes 0 to 219, shared by the four queue records. */
typedef struct QueueAttrsCommon {
  char EyeCatcher[4];
  uint32_t Version;
  char ObjectName[kqaNAME_LENGTH];
  int32_t QueueType;
  char Description[kqaDESCRIPTION_LENGTH];
  int32_t GetInhibited;
  int32_t PutInhibited;
  int32_t DefaultPriority;
  int32_t DefaultPersistence;
  int32_t NameScope;
  char ClusterOrNamelist[kqaNAME_LENGTH];
  int32_t ClusterFlags;
  int32_t DefaultBinding;
  char AlterationDate[kqaDATE_LENGTH];
  char AlterationTime[kqaTIME_LENGTH];
} QueueAttrsCommon;

#define kqaCLUSTER_FLAG_NAMELIST 0x1

typedef struct LocalQAttrs {
  QueueAttrsCommon Q;
  char ProcessName[kqaNAME_LENGTH];
  int32_t MaxDepth;
  int32_t MaxMessageLength;
  int32_t BackoutLimit;
  char BackoutQueueName[kqaNAME_LENGTH];
  int32_t Shareable;
  int32_t DefaultShareOption;
  int32_t HardenBackout;
  int32_t DeliverySequence;
  int32_t RetentionPeriod;
  int32_t DefinitionKind;
  int32_t QueueUsage;
  int32_t InputOpenCount;
  int32_t OutputOpenCount;
  int32_t CurrentDepth;
  char CreationDate[kqaDATE_LENGTH];
  char CreationTime[kqaTIME_LENGTH];
  char InitiationQueueName[kqaNAME_LENGTH];
  int32_t TriggerEnabled;
  int32_t TriggerKind;
  int32_t TriggerMessagePriority;
  int32_t TriggerThreshold;
  char TriggerUserData[64];
  int32_t DepthHighPercent;
  int32_t DepthLowPercent;
  int32_t DepthMaxEventEnabled;
  int32_t DepthHighEventEnabled;
  int32_t DepthLowEventEnabled;
  int32_t ServiceInterval;
  int32_t ServiceIntervalEvent;
  int32_t DistListCapable;
  int32_t StoreWord1;
  int32_t TriggerEligibleCount;
  uint32_t EnqueueCount;
  uint32_t DequeueCount;
  int32_t HighDepth;
  int32_t StatsResetTime[2];
} LocalQAttrs;

/* A model queue answers with the local record's layout. */
typedef LocalQAttrs ModelQAttrs;

typedef struct AliasQAttrs {
  QueueAttrsCommon Q;
  char TargetQueueName[kqaNAME_LENGTH];
} AliasQAttrs;

typedef struct RemoteQAttrs {
  QueueAttrsCommon Q;
  char RemoteQueueName[kqaNAME_LENGTH];
  char RemoteQMgrName[kqaNAME_LENGTH];
  char XmitQueueName[kqaNAME_LENGTH];
} RemoteQAttrs;

typedef struct QMgrAttrs {
  char EyeCatcher[4];
  uint32_t Version;
  char ObjectName[kqaNAME_LENGTH];
  char Description[kqaDESCRIPTION_LENGTH];
  int32_t PlatformCode;
  int32_t Reserved1;
  int32_t TriggerIntervalSetting;
  char DeadLetterQueueName[kqaNAME_LENGTH];
  int32_t HighestPriority;
  char CommandQueueName[kqaNAME_LENGTH];
  int32_t QMgrCCSID;
  int32_t HandleLimit;
  int32_t UncommittedLimit;
  int32_t MaxMessageLength;
  int32_t SyncPointAvailable;
  char DefaultXmitQueueName[kqaNAME_LENGTH];
  int32_t AuthorityEvents;
  int32_t InhibitEvents;
  int32_t LocalEvents;
  int32_t RemoteEvents;
  int32_t Reserved2;
  int32_t StartStopEvents;
  int32_t PerformanceEvents;
  int32_t DistListCapable;
  int32_t ChannelAutoDefine;
  int32_t ChannelAutoDefineEvents;
  char ChannelAutoDefineExit[128];
  char WorkloadExit[128];
  char WorkloadExitData[32];
  char RepositoryName[kqaNAME_LENGTH];
  char RepositoryNamelist[kqaNAME_LENGTH];
  char CreationDate[kqaDATE_LENGTH];
  char CreationTime[kqaTIME_LENGTH];
  char AlterationDate[kqaDATE_LENGTH];
  char AlterationTime[kqaTIME_LENGTH];
  char QMgrUniqueId[kqaNAME_LENGTH];
  int32_t WorkloadLength;
} QMgrAttrs;

typedef struct ProcessAttrs {
  char EyeCatcher[4];
  uint32_t Version;
  char ObjectName[kqaNAME_LENGTH];
  char Description[kqaDESCRIPTION_LENGTH];
  int32_t ApplicationType;
  char ApplicationId[256];
  char EnvironmentData[128];
  char UserData[128];
  char AlterationDate[kqaDATE_LENGTH];
  char AlterationTime[kqaTIME_LENGTH];
} ProcessAttrs;

typedef struct NamelistAttrs {
  char EyeCatcher[4];
  uint32_t Version;
  char ObjectName[kqaNAME_LENGTH];
  char Description[kqaDESCRIPTION_LENGTH];
  char AlterationDate[kqaDATE_LENGTH];
  char AlterationTime[kqaTIME_LENGTH];
  int32_t NameCount;
  int32_t NameLength;
  int32_t NamesLength;
} NamelistAttrs;

typedef struct ScratchPadAttrs {
  char EyeCatcher[4];
  uint32_t Version;
  char ObjectName[kqaNAME_LENGTH];
  int32_t DataLength;
  int32_t NumRecords;
} ScratchPadAttrs;

/* The stored sizes, by record kind. */
#define kqaQMGR_LENGTH 816u
#define kqaLOCALQ_LENGTH 576u
#define kqaMODELQ_LENGTH 576u
#define kqaALIASQ_LENGTH 268u
#define kqaREMOTEQ_LENGTH 364u
#define kqaPROCESS_LENGTH 656u
#define kqaNAMELIST_LENGTH 152u
#define kqaSCRATCH_PAD_LENGTH 64u
#define kqaMAX_RECORD_LENGTH kqaQMGR_LENGTH

/*
 * The stored length of the record of an ObjectType (0x10001 local, 0x20001
 * remote, 0x40001 alias, 0x80001 model, 2 process, 4 queue manager, 512
 * scratch pad, 1024 namelist head); 0 for any other type.
 */
KJM_EXPORT uint32_t kqaRecordLength(uint32_t objectType) KJM_NOEXCEPT;

/*
 * Fills a record of the type with its defaults' skeleton: zero integers,
 * blank character fields, its eye-catcher, version and the name (blank-padded
 * from its first NUL, at most 48 characters). The buffer holds at least
 * kqaRecordLength(objectType) bytes. 0, or 0x20807401 for another type.
 */
KJM_EXPORT ReturnCode kqaInitRecord(uint32_t objectType, void *record, const char *name) KJM_NOEXCEPT;

/* Copies text into a blank-padded field of length bytes, blanking from its first NUL on. */
KJM_EXPORT void kqaSetCharField(char *field, uint32_t length, const char *text) KJM_NOEXCEPT;

/*
 * A namelist record as callers of the persistence layer pass it: the 152-byte
 * head, 36 bytes the QHandle uses for its names block, and at byte 188 the
 * address (in the caller's process) of a names buffer of kqaNAMES_BUFFER_LENGTH
 * bytes holding NameCount names of NameLength bytes each. The address is not
 * 8-byte aligned there, so it is only ever copied in and out.
 */
#define kqaNAMES_ADDRESS_OFFSET 188u
KJM_EXPORT char *kqaNamesOf(const void *record) KJM_NOEXCEPT;
KJM_EXPORT void kqaSetNamesOf(void *record, char *names) KJM_NOEXCEPT;

/* ---- attribute selectors ------------------------------------------------- */

/* Integer selectors run 1..2000, character selectors 2001..4000. */
#define kqaFIRST_INTEGER_SELECTOR 1
#define kqaLAST_INTEGER_SELECTOR 2000
#define kqaFIRST_CHARACTER_SELECTOR 2001
#define kqaLAST_CHARACTER_SELECTOR 4000

/* Object kinds of the selector table, one bit each. */
#define kqaK_LOCAL 0x01u   /* local queue */
#define kqaK_MODEL 0x02u   /* model queue */
#define kqaK_ALIAS 0x04u   /* alias queue */
#define kqaK_REMOTE 0x08u  /* remote queue */
#define kqaK_PROCESS 0x10u
#define kqaK_NAMELIST 0x20u
#define kqaK_QMGR 0x40u
#define kqaK_QUEUES (kqaK_LOCAL | kqaK_MODEL | kqaK_ALIAS | kqaK_REMOTE)

/* A field offset of "none" in a selector entry. */
#define kqaNO_FIELD 0xFFFFu

/* The record kinds a selector can address (index of Offset[] in a selector entry). */
#define kqaREC_LOCAL 0  /* local and model queues */
#define kqaREC_ALIAS 1
#define kqaREC_REMOTE 2
#define kqaREC_PROCESS 3
#define kqaREC_NAMELIST 4
#define kqaREC_QMGR 5
#define kqaREC_KINDS 6

/*
 * One attribute selector: its number, its attribute and command keyword, the
 * length in the caller's character buffer (0 for an integer; for the namelist
 * names the length of one name), the field it reaches in each record kind
 * (kqaNO_FIELD where the kind has none; the namelist names live outside the
 * head and have none) with its width, and the object kinds that may inquire it, change it
 * through the application set verb and change it through administrative set
 * and define.
 */
typedef struct kqaSelector {
  int32_t Selector;
  const char *Attribute;
  const char *Keyword;
  uint16_t Length;
  uint16_t Offset[kqaREC_KINDS];
  uint16_t Width[kqaREC_KINDS]; /* the field's width in each kind, 0 where none */
  uint8_t Inquire;
  uint8_t AppSet;
  uint8_t AdminSet;
} kqaSelector;

/* The entry of a selector, or null when the number is no selector of the kernel. */
KJM_EXPORT const kqaSelector *kqaFindSelector(int32_t selector) KJM_NOEXCEPT;
/* The whole table, ascending by number, and its length. */
KJM_EXPORT const kqaSelector *kqaSelectorTable(uint32_t *count) KJM_NOEXCEPT;
/* The record kind (kqaREC_*) of an object kind bit (kqaK_*). */
KJM_EXPORT uint32_t kqaRecordKindOf(uint32_t kind) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>

static_assert(sizeof(AttrsHead) == 56, "the common head is 56 bytes");
static_assert(sizeof(QueueAttrsCommon) == 220 && offsetof(QueueAttrsCommon, QueueType) == 56 &&
                  offsetof(QueueAttrsCommon, Description) == 60 &&
                  offsetof(QueueAttrsCommon, GetInhibited) == 124 &&
                  offsetof(QueueAttrsCommon, PutInhibited) == 128 &&
                  offsetof(QueueAttrsCommon, DefaultPriority) == 132 &&
                  offsetof(QueueAttrsCommon, DefaultPersistence) == 136 &&
                  offsetof(QueueAttrsCommon, NameScope) == 140 &&
                  offsetof(QueueAttrsCommon, ClusterOrNamelist) == 144 &&
                  offsetof(QueueAttrsCommon, ClusterFlags) == 192 &&
                  offsetof(QueueAttrsCommon, DefaultBinding) == 196 &&
                  offsetof(QueueAttrsCommon, AlterationDate) == 200 &&
                  offsetof(QueueAttrsCommon, AlterationTime) == 212,
              "queue common part layout");
static_assert(sizeof(LocalQAttrs) == kqaLOCALQ_LENGTH && offsetof(LocalQAttrs, ProcessName) == 220 &&
                  offsetof(LocalQAttrs, MaxDepth) == 268 && offsetof(LocalQAttrs, MaxMessageLength) == 272 &&
                  offsetof(LocalQAttrs, BackoutLimit) == 276 && offsetof(LocalQAttrs, BackoutQueueName) == 280 &&
                  offsetof(LocalQAttrs, Shareable) == 328 && offsetof(LocalQAttrs, DefaultShareOption) == 332 &&
                  offsetof(LocalQAttrs, HardenBackout) == 336 && offsetof(LocalQAttrs, DeliverySequence) == 340 &&
                  offsetof(LocalQAttrs, RetentionPeriod) == 344 && offsetof(LocalQAttrs, DefinitionKind) == 348 &&
                  offsetof(LocalQAttrs, QueueUsage) == 352 && offsetof(LocalQAttrs, InputOpenCount) == 356 &&
                  offsetof(LocalQAttrs, OutputOpenCount) == 360 && offsetof(LocalQAttrs, CurrentDepth) == 364 &&
                  offsetof(LocalQAttrs, CreationDate) == 368 && offsetof(LocalQAttrs, CreationTime) == 380 &&
                  offsetof(LocalQAttrs, InitiationQueueName) == 388 &&
                  offsetof(LocalQAttrs, TriggerEnabled) == 436 && offsetof(LocalQAttrs, TriggerKind) == 440 &&
                  offsetof(LocalQAttrs, TriggerMessagePriority) == 444 &&
                  offsetof(LocalQAttrs, TriggerThreshold) == 448 && offsetof(LocalQAttrs, TriggerUserData) == 452 &&
                  offsetof(LocalQAttrs, DepthHighPercent) == 516 && offsetof(LocalQAttrs, DepthLowPercent) == 520 &&
                  offsetof(LocalQAttrs, DepthMaxEventEnabled) == 524 &&
                  offsetof(LocalQAttrs, DepthHighEventEnabled) == 528 &&
                  offsetof(LocalQAttrs, DepthLowEventEnabled) == 532 &&
                  offsetof(LocalQAttrs, ServiceInterval) == 536 &&
                  offsetof(LocalQAttrs, ServiceIntervalEvent) == 540 &&
                  offsetof(LocalQAttrs, DistListCapable) == 544 && offsetof(LocalQAttrs, StoreWord1) == 548 &&
                  offsetof(LocalQAttrs, TriggerEligibleCount) == 552 &&
                  offsetof(LocalQAttrs, EnqueueCount) == 556 && offsetof(LocalQAttrs, DequeueCount) == 560 &&
                  offsetof(LocalQAttrs, HighDepth) == 564 && offsetof(LocalQAttrs, StatsResetTime) == 568,
              "LocalQAttrs layout");
static_assert(sizeof(AliasQAttrs) == kqaALIASQ_LENGTH && offsetof(AliasQAttrs, TargetQueueName) == 220,
              "AliasQAttrs layout");
static_assert(sizeof(RemoteQAttrs) == kqaREMOTEQ_LENGTH && offsetof(RemoteQAttrs, RemoteQueueName) == 220 &&
                  offsetof(RemoteQAttrs, RemoteQMgrName) == 268 && offsetof(RemoteQAttrs, XmitQueueName) == 316,
              "RemoteQAttrs layout");
static_assert(sizeof(QMgrAttrs) == kqaQMGR_LENGTH && offsetof(QMgrAttrs, Description) == 56 &&
                  offsetof(QMgrAttrs, PlatformCode) == 120 && offsetof(QMgrAttrs, Reserved1) == 124 &&
                  offsetof(QMgrAttrs, TriggerIntervalSetting) == 128 &&
                  offsetof(QMgrAttrs, DeadLetterQueueName) == 132 && offsetof(QMgrAttrs, HighestPriority) == 180 &&
                  offsetof(QMgrAttrs, CommandQueueName) == 184 && offsetof(QMgrAttrs, QMgrCCSID) == 232 &&
                  offsetof(QMgrAttrs, HandleLimit) == 236 && offsetof(QMgrAttrs, UncommittedLimit) == 240 &&
                  offsetof(QMgrAttrs, MaxMessageLength) == 244 && offsetof(QMgrAttrs, SyncPointAvailable) == 248 &&
                  offsetof(QMgrAttrs, DefaultXmitQueueName) == 252 && offsetof(QMgrAttrs, AuthorityEvents) == 300 &&
                  offsetof(QMgrAttrs, InhibitEvents) == 304 && offsetof(QMgrAttrs, LocalEvents) == 308 &&
                  offsetof(QMgrAttrs, RemoteEvents) == 312 && offsetof(QMgrAttrs, Reserved2) == 316 &&
                  offsetof(QMgrAttrs, StartStopEvents) == 320 && offsetof(QMgrAttrs, PerformanceEvents) == 324 &&
                  offsetof(QMgrAttrs, DistListCapable) == 328 && offsetof(QMgrAttrs, ChannelAutoDefine) == 332 &&
                  offsetof(QMgrAttrs, ChannelAutoDefineEvents) == 336 &&
                  offsetof(QMgrAttrs, ChannelAutoDefineExit) == 340 && offsetof(QMgrAttrs, WorkloadExit) == 468 &&
                  offsetof(QMgrAttrs, WorkloadExitData) == 596 && offsetof(QMgrAttrs, RepositoryName) == 628 &&
                  offsetof(QMgrAttrs, RepositoryNamelist) == 676 && offsetof(QMgrAttrs, CreationDate) == 724 &&
                  offsetof(QMgrAttrs, CreationTime) == 736 && offsetof(QMgrAttrs, AlterationDate) == 744 &&
                  offsetof(QMgrAttrs, AlterationTime) == 756 && offsetof(QMgrAttrs, QMgrUniqueId) == 764 &&
                  offsetof(QMgrAttrs, WorkloadLength) == 812,
              "QMgrAttrs layout");
static_assert(sizeof(ProcessAttrs) == kqaPROCESS_LENGTH && offsetof(ProcessAttrs, Description) == 56 &&
                  offsetof(ProcessAttrs, ApplicationType) == 120 && offsetof(ProcessAttrs, ApplicationId) == 124 &&
                  offsetof(ProcessAttrs, EnvironmentData) == 380 && offsetof(ProcessAttrs, UserData) == 508 &&
                  offsetof(ProcessAttrs, AlterationDate) == 636 && offsetof(ProcessAttrs, AlterationTime) == 648,
              "ProcessAttrs layout");
static_assert(kqaNAMES_ADDRESS_OFFSET == kqaNAMELIST_LENGTH + 36 &&
                  kqaNAMES_ADDRESS_OFFSET + sizeof(void *) <= kqaMAX_RECORD_LENGTH,
              "a namelist record carries its names' address after the names block handle");
static_assert(sizeof(NamelistAttrs) == kqaNAMELIST_LENGTH && offsetof(NamelistAttrs, Description) == 56 &&
                  offsetof(NamelistAttrs, AlterationDate) == 120 && offsetof(NamelistAttrs, AlterationTime) == 132 &&
                  offsetof(NamelistAttrs, NameCount) == 140 && offsetof(NamelistAttrs, NameLength) == 144 &&
                  offsetof(NamelistAttrs, NamesLength) == 148,
              "NamelistAttrs layout");
static_assert(sizeof(ScratchPadAttrs) == kqaSCRATCH_PAD_LENGTH && offsetof(ScratchPadAttrs, DataLength) == 56 &&
                  offsetof(ScratchPadAttrs, NumRecords) == 60,
              "ScratchPadAttrs layout");
static_assert(std::is_standard_layout_v<QMgrAttrs> && std::is_trivially_copyable_v<QMgrAttrs> &&
                  std::is_standard_layout_v<LocalQAttrs> && std::is_trivially_copyable_v<LocalQAttrs> &&
                  std::is_standard_layout_v<AliasQAttrs> && std::is_standard_layout_v<RemoteQAttrs> &&
                  std::is_standard_layout_v<ProcessAttrs> && std::is_standard_layout_v<NamelistAttrs> &&
                  std::is_standard_layout_v<ScratchPadAttrs>,
              "attribute records are plain records");
static_assert(alignof(QMgrAttrs) == 4 && alignof(LocalQAttrs) == 4, "records are word-aligned");
#endif

#endif
