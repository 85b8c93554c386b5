/*
 * Object handles: the kernel's record of one open object of one connection,
 * a cell of the anchor's object-handle pool linked on the connection's handle
 * list and known to the caller by the cell's HQC, with the resolution path of
 * the open (up to five steps, each counted in its queue's path-reference
 * count).
 *
 * ObjectHandle ("KHOB"; "?HOB" once freed; 1492 bytes):
 *   offset size
 *        0    4  "KHOB"
 *        4    4  closed: 1 at allocation and after a non-queue close, 0 once
 *                an open completed
 *        8   92  link in the connection's handle list (link offset 8)
 *      100   44  own HQC
 *      144    4  object type: 1 queue, 2 process, 4 queue manager, 1024 namelist
 *      148   48  object name      196 48  object queue-manager name
 *      244    4  open options in force; 0 once the open state is removed
 *      248  260  path: five QPathElement
 *      508   36  HSHMEMB of the QHandle finally reached
 *      544    8  its address in the owning process
 *      552   48  resolved queue name        600 48  resolved queue-manager name
 *      648  192  reply-to cache: queue and queue-manager names last given and
 *                what they resolved to (the third the local queue manager at
 *                allocation, the others blank)
 *      840    4  direct: the path has a single step
 *      844   44  browse cursor, null until an open for browse
 *      888    4  transmission: the path ends on a transmission queue
 *      892    4  owner of the dynamic queue it holds  896 4  delete at close
 *      900   52  open identity
 *      952  132  saved context (SavedContext)
 *     1084   40  depth and service-interval events (2 x PerformanceEventRecord)
 *     1124   84  put group state          1208 88  get group state
 *     1296  168  cluster data
 *     1464   16  next in the distribution list, next for the same queue
 *     1480   12  index in the list, list count, handle flags (kqiHF_*: the
 *                distribution-list marks, and two of the open: the
 *                queue-manager name was left blank, the kernel opened it for
 *                a message of its own)
 *
 * QPathElement ("KQPE", 52 bytes): eye-catcher; in use (1 while counted in its
 * queue's path-reference count); change count seen; index 0 to 4 (fixed at
 * allocation); HSHMEMB of the step's QHandle, null while not in use. In use,
 * queue handle and the queue's count change only together, under a
 * MagicRecord.
 *
 * Locks: none. The handle list belongs to the connection's thread; its intent
 * makes allocation and freeing safe against the death of the process between
 * two stores (repaired by the next allocation, free or disconnect).
 */
#ifndef LQM_KERNEL_OBJECT_HANDLES_H
#define LQM_KERNEL_OBJECT_HANDLES_H

#include "kernel_interface.h"
#include "lqm/catalogue/cell_links.h"
#include "session_anchor.h"

KJM_BEGIN_C

struct KernelConnection;

#define kqiHANDLE_EYE "KHOB"
#define kqiHANDLE_FREED_EYE "?HOB"
#define kqiPATH_ELEMENT_EYE "KQPE"
#define kqiHANDLE_LINK_OFFSET 8u
#define kqiPATH_LENGTH 5

/* Object types of a handle. */
#define kqiOT_QUEUE 1
#define kqiOT_PROCESS 2
#define kqiOT_Q_MGR 4
#define kqiOT_NAMELIST 1024

/* Handle flags (the ListFlags word). */
#define kqiHF_GROUP_LEADER 0x1u  /* first destination of its group for the transmission queue */
#define kqiHF_GROUP_HANDLED 0x2u /* grouped already (leader or member) */
#define kqiHF_COPY 0x40u         /* shares the queue of an earlier destination; never opened itself */
#define kqiHF_OTHER_QMGR 0x100u  /* fOtherQmgr: the queue-manager name was left blank */
#define kqiHF_KERNEL_OPEN 0x200u /* opened by the kernel for a message of its own */

typedef struct QPathElement {
  char StrucId[4];
  int32_t InUse;
  int32_t ChangeCount;
  int32_t Index;
  HSHMEMB Queue;
} QPathElement;

/* The eight context fields a get saves for later pass-context puts. */
typedef struct SavedContext {
  int32_t Saved;
  char UserIdentifier[12];
  uint8_t AccountingToken[32];
  char ApplIdentityData[32];
  int32_t PutApplType;
  char PutApplName[28];
  char PutDate[8];
  char PutTime[8];
  char ApplOriginData[4];
} SavedContext;

typedef struct PerformanceEventRecord {
  int32_t Reason; /* 0: none pending */
  uint32_t SecondsSinceReset;
  int32_t HighestDepth;
  int32_t MessagesPut;
  int32_t MessagesGot;
} PerformanceEventRecord;

typedef struct PutGroupState {
  uint8_t GroupId[24];
  int32_t NextSequence;
  int32_t NextOffset;
  int32_t State;
  int32_t LastPutOptions;
  int32_t LastPersistence;
  uint8_t SavedGroupId[24];
  int32_t SavedNextSequence;
  int32_t SavedNextOffset;
  int32_t SavedState;
  uint32_t SavedFlags; /* 0x4: the copy is held */
} PutGroupState;

typedef struct GetGroupState {
  uint8_t GroupId[24];
  int32_t NextSequence;
  int32_t NextOffset;
  uint32_t State;
  uint32_t ReportClass;
  uint32_t LastGetOptions;
  uint8_t SavedGroupId[24];
  int32_t SavedNextSequence;
  int32_t SavedNextOffset;
  uint32_t SavedState;
  uint32_t SavedReportClass;
  uint32_t SavedFlags; /* 0x2: the backup is valid */
} GetGroupState;

typedef struct ClusterHandleData {
  int32_t ClusterRemote;
  int32_t ChooseAtPut;
  int32_t CanChooseLocalQueue;
  char ChannelName[20];
  char TargetQMgrName[48];
  char TargetQName[48];
  zutLocalAddress QMgrRecord;
  zutLocalAddress QueueRecord;
  int32_t QMgrRegistration;  /* the cache's registration of QMgrRecord, 0 for none */
  uint32_t Reserved1;
  int32_t QueueRegistration; /* of QueueRecord */
  uint32_t Reserved2;
  int32_t DefPriority;    /* -1 while no queue instance was chosen */
  int32_t DefPersistence; /* -1 likewise */
} ClusterHandleData;

typedef struct ObjectHandle {
  char StrucId[4];
  int32_t Closed;
  CellLinks Link;
  HQC Self;
  int32_t ObjectType;
  char ObjectName[48];
  char ObjectQMgrName[48];
  int32_t OpenOptions;
  QPathElement Path[kqiPATH_LENGTH];
  HSHMEMB Queue;
  zutLocalAddress QueueBlock;
  char ResolvedQName[48];
  char ResolvedQMgrName[48];
  char ReplyToCache[4][48];
  int32_t Direct;
  HQC BrowseCursor;
  int32_t Transmission;
  int32_t Owner;
  int32_t DeleteAtClose;
  UserContext OpenIdentity;
  SavedContext Context;
  PerformanceEventRecord DepthEvent;
  PerformanceEventRecord ServiceIntervalEvent;
  PutGroupState Put;
  GetGroupState Get;
  ClusterHandleData Cluster;
  zutLocalAddress NextInList;
  zutLocalAddress NextForSameQueue;
  int32_t IndexInList;
  int32_t ListCount;
  uint32_t ListFlags;
} ObjectHandle;

/*
 * Allocates a handle for the descriptor's object type, names it and links it at the tail
 * of the connection's handle list. 0 with the handle; 0x20800817 (no storage),
 * 0x20800836, 0x20800893 or a stop code, with the list unchanged.
 */
KJM_EXPORT ReturnCode kqiAllocateObjectHandle(struct KernelConnection *connection, const KJOD *objDesc,
                                              HQC *handle, const char objectName[48],
                                              const char objectQMgrName[48]) KJM_NOEXCEPT;
/* Unlinks the handle and frees its cell ("?HOB"). 0 or 0x20800893. */
KJM_EXPORT ReturnCode kqiFreeObjectHandle(struct KernelConnection *connection, HQC handle) KJM_NOEXCEPT;
/* The local queue manager's name, 48 characters blank-padded. */
KJM_EXPORT void kqiLocalQMgrName(char out[48]) KJM_NOEXCEPT;
/* 1 when the 48-character name is the local queue manager's. */
KJM_EXPORT int kqiIsLocalQMgr(const char name[48]) KJM_NOEXCEPT;
/* The handle's cell in this process, or null when the handle is null, unreachable or not "KHOB". */
KJM_EXPORT ObjectHandle *kqiHandleAddress(HQC handle) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(QPathElement) == 52 && offsetof(QPathElement, Index) == 12 && offsetof(QPathElement, Queue) == 16,
              "QPathElement layout");
static_assert(sizeof(SavedContext) == 132 && sizeof(PerformanceEventRecord) == 20 && sizeof(PutGroupState) == 84 &&
                  sizeof(GetGroupState) == 88 && sizeof(ClusterHandleData) == 168,
              "handle sub-records");
static_assert(sizeof(ObjectHandle) == 1492 && offsetof(ObjectHandle, Link) == kqiHANDLE_LINK_OFFSET &&
                  offsetof(ObjectHandle, Self) == 100 && offsetof(ObjectHandle, ObjectType) == 144 &&
                  offsetof(ObjectHandle, OpenOptions) == 244 && offsetof(ObjectHandle, Path) == 248 &&
                  offsetof(ObjectHandle, Queue) == 508 && offsetof(ObjectHandle, ReplyToCache) == 648 &&
                  offsetof(ObjectHandle, BrowseCursor) == 844 && offsetof(ObjectHandle, OpenIdentity) == 900 &&
                  offsetof(ObjectHandle, Context) == 952 && offsetof(ObjectHandle, Put) == 1124 &&
                  offsetof(ObjectHandle, Get) == 1208 && offsetof(ObjectHandle, Cluster) == 1296 &&
                  offsetof(ObjectHandle, NextInList) == 1464 && offsetof(ObjectHandle, ListFlags) == 1488,
              "ObjectHandle layout");
static_assert(std::is_standard_layout_v<ObjectHandle>, "a handle is a plain record");
#endif

#endif
