/*
 * The cluster cache: one shared-memory set "AKJRFNCA" per queue manager that
 * holds the cluster queue managers, cluster queues and subscriptions the
 * queue manager knows, with their per-cluster records.
 *
 * Layout: the ClusterCacheHeader, the bucket array of the five hash tables,
 * then areas (a size word and the usable bytes) handed out by the allocator.
 * Every link stored in the set is a 32-bit byte offset, 0 for none: from the
 * header for links between objects (to an object's CacheObjectHeader), from
 * the body for a body's first ClusterRecord, from the record for the next.
 *
 * Locks: the cache mutex (the set's control-block mutex, held through the
 * CacheHandle, handle flag 0x1 while held) guards the allocator, both free
 * chains and the chain of registration areas. Objects and chains are changed
 * only by the owner (one thread) or by the creator before others connect;
 * readers take no lock: they announce each query in their registration area
 * and wait while a collection runs (header flag 0x8), and keep objects beyond
 * a query only through registrations. The fields readers follow (header
 * flags, Queries, chain links, the choice counter) are read with acquire and
 * written with release order.
 *
 * Crash: a process that dies leaves its registration area; the next
 * collection finds its pid (with its start time) gone and frees it. A
 * collector that dies leaves flag 0x8 set with its pid and start time in the
 * header; the first waiter that finds it dead clears the flag. A holder of
 * the cache mutex that dies hands it on; every change under it leaves both
 * free chains walkable at each store, at worst with an area lost to them.
 */
#ifndef REMOTE_CACHE_CLUSTER_CACHE_H
#define REMOTE_CACHE_CLUSTER_CACHE_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define rfxCACHE_SET_NAME "AKJRFNCA"
#define rfxBUCKETS 1021u
#define rfxTABLES 5

/* The tables, in the order of their counts and first indexes in the header. */
#define rfxTABLE_QUEUE 0
#define rfxTABLE_QMGR_NAME 1
#define rfxTABLE_QMGR_ID 2
#define rfxTABLE_CHANNEL 3
#define rfxTABLE_SUBSCRIPTION 4

/* Header flags. */
#define rfxHF_RESTORE 0x1u
#define rfxHF_DEBUG 0x2u
#define rfxHF_READY 0x4u
#define rfxHF_COLLECTING 0x8u
#define rfxHF_RESTORED 0x20u

/* Object states (bodies and ClusterRecords). */
#define rfxSTATE_LIVE 1u
#define rfxSTATE_CHANGED 2u
#define rfxSTATE_REMOVED 4u
#define rfxSTATE_DELETED 8u
#define rfxSTATE_GONE (rfxSTATE_CHANGED | rfxSTATE_REMOVED)

/* Queue flags (KJWQR), queue manager flags (KJWDR and their ClusterRecords). */
#define rfxQF_LOCAL 0x1u
#define rfxQF_REFRESH 0x2u
#define rfxQF_QMGR_ALIAS 0x4u
#define rfxQMF_LOCAL 0x1u
#define rfxQMF_REPOS 0x2u
#define rfxQMF_CLUSRCVR_DEF 0x4u
#define rfxQMF_CLUSSDR_DEF 0x8u
#define rfxQMF_CLUSSDR_AUTO 0x10u
#define rfxQMF_INUSE 0x40u
#define rfxQMF_TBD 0x800u
#define rfxNOT_RECONCILED 0x80000000u
#define rfxSF_LOCAL 0x1u
#define rfxSF_SAMENESS 0x1Cu

/* Flags of the adds and the deletes. */
#define rfxADD_RESTORED 0x1
#define rfxADD_IDENTITY 0x2
#define rfxADD_DELETED 0x4
#define rfxDEL_REMOVE 0x1
#define rfxDEL_BY_CONTENT 0x2
#define rfxDEL_ADD_UNKNOWN 0x4
#define rfxDEL_IN_QUERY 0x8
#define rfxDEL_NO_CHANNEL 0x10

/* Query options. */
#define rfxQO_NO_LOCAL 0x1
#define rfxQO_ALIASES 0x2
#define rfxQO_IN_QUERY 0x4
#define rfxQO_TBD 0x8
#define rfxQO_UNUSABLE 0x10
#define rfxEO_NO_QUERY 0x1

/* Handle flags. */
#define rfxCH_MUTEX_HELD 0x1u

/* The reason a query gives when it found only queue managers without InUse. */
#define rfxRC_NO_USABLE_DESTINATION 2296

/*
 * ClusterCacheHeader, at the start of the set; the bucket array follows it.
 *   offset size
 *        0    4  flags (rfxHF_*)
 *        4    4  size of the set
 *        8    4  high-water mark: offset of the first byte never handed out
 *       12    4  highest sequence number of this queue manager's own definitions
 *       16    4  choice counter
 *       20   20  bucket counts: queue, queue manager name, identifier, channel, subscription
 *       40   20  first bucket index of each table: 0, then the running sum
 *       60    4  head of the queue name-order chain
 *       64    4  head of the queue-manager name-order chain
 *       68    4  head of the subscription name-order chain
 *       72    4  head of the chain of RegistrationAreas
 *       76    4  head of the free chain in address order
 *       80    4  head of the free chain in size order
 *       84    4  restart count of the repository manager
 *       88    4  pid of the process whose collection set flag 0x8
 *       92    8  its start time (two words, low first)
 *      100       the bucket array: one offset per bucket of all five tables
 */
typedef struct ClusterCacheHeader {
  uint32_t Flags;
  uint32_t Size;
  uint32_t HighWater;
  uint32_t OwnSequence;
  uint32_t ChoiceCounter;
  uint32_t BucketCount[rfxTABLES];
  uint32_t FirstBucket[rfxTABLES];
  uint32_t QueueOrder;
  uint32_t QMgrOrder;
  uint32_t SubscriptionOrder;
  uint32_t Registrations;
  uint32_t FreeByAddress;
  uint32_t FreeBySize;
  uint32_t RestartCount;
  uint32_t CollectorPid;
  uint32_t CollectorStart[2];
} ClusterCacheHeader;

/* The workload queue record, 200 bytes, read by the cluster-workload exit. */
typedef struct KJWQR {
  char StrucId[4]; /* "WQR " */
  int32_t Version;
  int32_t StrucLength; /* 200 */
  uint32_t QFlags;
  char QName[48];
  char QMgrIdentifier[48];
  uint32_t ClusterRecOffset; /* first ClusterRecord, relative to this record */
  int32_t QType;             /* 1 local, 2 alias, 3 remote, 4 queue-manager alias */
  char QDesc[64];
  int32_t DefBind;
  int32_t DefPersistence;
  int32_t DefPriority;
  int32_t InhibitPut;
} KJWQR;

/* rfxCLUSTER_Q body, 284 bytes, a stored format. */
typedef struct rfxCLUSTER_Q {
  KJWQR Wqr;
  char QMgrName[48];
  uint32_t Sequence;
  uint32_t Unused1;
  char AlterationDate[12];
  uint32_t Unused2;
  char AlterationTime[8];
  uint32_t State;
} rfxCLUSTER_Q;

/* The workload destination record, 124 bytes. */
typedef struct KJWDR {
  char StrucId[4]; /* "WDR " */
  int32_t Version;
  int32_t StrucLength; /* 124 */
  uint32_t QMgrFlags;
  char QMgrIdentifier[48];
  char QMgrName[48];
  uint32_t ClusterRecOffset;
  int32_t ChannelState;
  uint32_t ChannelDefOffset; /* 164 in the cache */
} KJWDR;

#define rfxCHANNEL_DEF_LENGTH 1656

/* rfxCLUSTER_Q_MGR body, 1944 bytes, followed by TailLength bytes; a stored format. */
typedef struct rfxCLUSTER_Q_MGR {
  KJWDR Wdr;
  uint32_t ChlSeq;
  uint32_t Sequence;
  uint32_t Unused1;
  char AlterationDate[12];
  uint32_t Unused2;
  char AlterationTime[8];
  uint32_t State;
  uint8_t ChannelDef[rfxCHANNEL_DEF_LENGTH]; /* name at 0, description at 32, short connection at 192,
                                                connection name at 1024, NetworkPriority at 1548 */
  uint32_t TailLength;
  uint8_t Further[120];
} rfxCLUSTER_Q_MGR;

/* One cluster an object is a member of, 232 bytes. */
typedef struct ClusterRecord {
  char ClusterName[48];
  uint32_t Next; /* relative to this record */
  uint32_t Flags;
  uint32_t Sequence;
  uint32_t UpdateTime;
  uint32_t ExpiryTime;
  uint32_t SubId[2];
  char AddressedTo[48];
  uint32_t State;
  uint8_t Repository[104];
} ClusterRecord;

/* CLSUB body, at least 184 bytes. */
typedef struct CLSUB {
  char StrucId[4]; /* "RFSB" */
  uint32_t Repository;
  uint32_t Length;
  uint32_t SubFlags;
  char SubName[48];
  char QMgrIdentifier[48];
  char ClusterName[48];
  uint32_t Sequence;
  uint32_t UpdateTime;
  uint32_t ExpiryTime;
  uint32_t SubId[2];
  uint32_t State;
} CLSUB;

/* Object headers, each directly in front of its body in one area. */
typedef struct CacheQueueHeader {
  uint32_t Flags;
  uint8_t Identity[24];
  uint32_t Previous;
  uint32_t NextHash;
  uint32_t NextOrder;
  uint32_t Owner;
} CacheQueueHeader;

typedef struct CacheQMgrHeader {
  uint32_t Flags;
  uint8_t Identity[24];
  uint32_t Previous;
  uint32_t NextName;
  uint32_t NextIdentifier;
  uint32_t NextChannel;
  uint32_t NextOrder;
} CacheQMgrHeader;

typedef struct CacheSubHeader {
  uint32_t Flags;
  uint8_t Identity[24];
  uint32_t NextHash;
  uint32_t NextOrder;
} CacheSubHeader;

/*
 * RegistrationArea, one per connected process, an area of the set:
 *        0    4  Pid
 *        4    4  Next: the next area of the header's chain
 *        8    4  Queries: queries in progress
 *       12    4  NoRegs: registered pointers
 *       16    4  MaxRegs: slots for pointers (the slot space minus the set descriptors)
 *       20    4  Size: slots in the slot space
 *       24    4  FreeHandles: descriptors on the free list
 *       28    8  the process's start time (two words, low first), so that a pid
 *                taken over by another program is not taken for the owner
 *       36       Size slots of 32 bits
 */
typedef struct RegistrationArea {
  uint32_t Pid;
  uint32_t Next;
  uint32_t Queries;
  uint32_t NoRegs;
  uint32_t MaxRegs;
  uint32_t Size;
  uint32_t FreeHandles;
  uint32_t StartTime[2];
  uint32_t Slots[1];
} RegistrationArea;

#define rfxREG_FIELDS 9 /* words in front of the slots */
#define rfxREG_FIRST_SIZE 64
#define rfxREG_FIRST_MAX 52

/* A set descriptor: first slot, end slot, next descriptor, previous descriptor. */
typedef struct RegistrationSet {
  int32_t First;
  int32_t End;
  int32_t Next;
  int32_t Previous;
} RegistrationSet;

/* A process's handle of the cache, private storage. */
typedef struct CacheHandle {
  uint32_t Flags;
  ClusterCacheHeader *Header;
  HMTX Mutex;
  HSHMEMS Set;
  int32_t RepositoryQueue; /* -1 unless the owner */
  uint8_t *MsgBuffer;
  uint32_t MsgBufferSize;
  uint32_t OversizeChecks;
  uint8_t Identity[24];
  RegistrationArea *Regs;
  uint32_t ObjectRecords;
  uint32_t SubsAdded, SubsDeleted, QMgrsAdded, QMgrsDeleted, QueuesAdded, QueuesDeleted;
  uint32_t RepositoriesReached;
  int32_t SetConnected; /* 1 while the set is mapped through this handle */
} CacheHandle;

typedef int32_t (*rfxEnumCallback)(ChannelWorkArea *wa, void *body, void *userData);

/* ---- layout and allocator ---- */
KJM_EXPORT ReturnCode rfiAllocCacheArea(ChannelWorkArea *wa, CacheHandle *h, uint32_t unused, uint32_t size,
                                        void **area) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfiFreeCacheArea(ChannelWorkArea *wa, CacheHandle *h, uint32_t unused, void *area) KJM_NOEXCEPT;
KJM_EXPORT uint32_t GetHashKey(const void *key, uint32_t words, uint32_t buckets) KJM_NOEXCEPT;
KJM_EXPORT void SetQueues(ClusterCacheHeader *header, const char identifier[48], CacheQMgrHeader *qmgr) KJM_NOEXCEPT;
KJM_EXPORT void ResetChannelSequence(ClusterCacheHeader *header) KJM_NOEXCEPT;
/* The bytes a set needs for its repository records: (total + 1 MiB) in whole MiB, plus 1 MiB. */
KJM_EXPORT uint32_t rfiCacheSetSize(uint64_t repositoryBytes) KJM_NOEXCEPT;

/* ---- connecting, owning, registrations and collection ---- */
KJM_EXPORT ReturnCode rfxConnectCache(ChannelWorkArea *wa, CacheHandle **h, int32_t force) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxOwnCache(ChannelWorkArea *wa, CacheHandle *h) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxDisconnectCache(ChannelWorkArea *wa, CacheHandle *h) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxDestroyCache(ChannelWorkArea *wa, CacheHandle *h) KJM_NOEXCEPT;
/* rfxDestroyCache, but the set is removed only when no other process uses it: the repository
   manager's end, after which the connections still registered (the agent serving its own
   connection among them) let their areas go as usual and the set goes with the subpool. */
KJM_EXPORT ReturnCode rfxReleaseCache(ChannelWorkArea *wa, CacheHandle *h) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxRegister(ChannelWorkArea *wa, CacheHandle *h, int32_t count, void **objects,
                                  int32_t *set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxDeregister(ChannelWorkArea *wa, CacheHandle *h, int32_t except, int32_t *set) KJM_NOEXCEPT;
KJM_EXPORT void rfxCompressRegistration(CacheHandle *h) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxEnlargeRegistration(ChannelWorkArea *wa, CacheHandle *h, uint32_t size) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxWaitCollection(ChannelWorkArea *wa, CacheHandle *h) KJM_NOEXCEPT;
KJM_EXPORT void rfiEndQuery(CacheHandle *h) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxCheckRegister(ChannelWorkArea *wa, CacheHandle *h) KJM_NOEXCEPT;
KJM_EXPORT int32_t CheckFree(ClusterCacheHeader *header, uint32_t bodyOffset) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfiCheckMsgBuffer(ChannelWorkArea *wa, CacheHandle *h, uint32_t size) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfiFreeMsgBuffer(ChannelWorkArea *wa, CacheHandle *h) KJM_NOEXCEPT;

/*
 * The set made at queue-manager start: created in the work area's subpool (or
 * its connection's) with size bytes, header filled, the creator's own
 * registration area chained; connected to instead when it exists already.
 */
KJM_EXPORT ReturnCode rfiCreateCacheSet(ChannelWorkArea *wa, uint32_t size, CacheHandle **h) KJM_NOEXCEPT;
/* The controller's: sized from SYSTEM.CLUSTER.REPOSITORY.QUEUE on the work area's connection. */
KJM_EXPORT ReturnCode zxcCreateCacheShell(ChannelWorkArea *wa, CacheHandle **h) KJM_NOEXCEPT;

/* ---- objects ---- */
KJM_EXPORT ReturnCode rfxAddCLQ(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q *body,
                                ClusterRecord *record, rfxCLUSTER_Q **cached) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxDeleteCLQ(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q *body,
                                   ClusterRecord *record, rfxCLUSTER_Q **cached) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxQueryCLQ(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask,
                                  const char name[48], const char *identifier, int32_t *count,
                                  rfxCLUSTER_Q **array, int32_t *set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxAddCLQMGR(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q_MGR *body,
                                   ClusterRecord *record, rfxCLUSTER_Q_MGR **cached) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxDeleteCLQMGR(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, rfxCLUSTER_Q_MGR *body,
                                      ClusterRecord *record, rfxCLUSTER_Q_MGR **cached) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxQueryCLQMGR(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask,
                                     int32_t keyType, const char *key, int32_t *count, rfxCLUSTER_Q_MGR **array,
                                     int32_t options, int32_t *set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxQueryQCLQMGR(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, const char name[48],
                                      int32_t *count, rfxCLUSTER_Q_MGR **qmgrs, rfxCLUSTER_Q **queues,
                                      int32_t options, int32_t *noRefresh, int32_t *qmgrSet,
                                      int32_t *queueSet) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxAddCLSUB(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, CLSUB *body,
                                  CLSUB **cached) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxDeleteCLSUB(ChannelWorkArea *wa, CacheHandle *h, int32_t flags, CLSUB *body) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxQueryCLSUB(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask,
                                    const char name[48], int32_t *count, CLSUB **array, int32_t *set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxMatchQuery(ChannelWorkArea *wa, CacheHandle *h, uint32_t stateMask, uint32_t flagsMask,
                                    const char name[48], int32_t *count, CLSUB ***array) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxEnumCLQMGR(ChannelWorkArea *wa, CacheHandle *h, uint32_t flagsMask, rfxEnumCallback callback,
                                    void *userData, int32_t options) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxEnumCLQ(ChannelWorkArea *wa, CacheHandle *h, uint32_t flagsMask, rfxEnumCallback callback,
                                 void *userData, int32_t options) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxEnumCLSUB(ChannelWorkArea *wa, CacheHandle *h, uint32_t flagsMask, rfxEnumCallback callback,
                                   void *userData, int32_t options) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(ClusterCacheHeader) == 100 && offsetof(ClusterCacheHeader, BucketCount) == 20 &&
                  offsetof(ClusterCacheHeader, FirstBucket) == 40 && offsetof(ClusterCacheHeader, QueueOrder) == 60 &&
                  offsetof(ClusterCacheHeader, Registrations) == 72 && offsetof(ClusterCacheHeader, RestartCount) == 84,
              "ClusterCacheHeader layout");
static_assert(sizeof(KJWQR) == 200 && offsetof(KJWQR, QName) == 16 && offsetof(KJWQR, QMgrIdentifier) == 64 &&
                  offsetof(KJWQR, ClusterRecOffset) == 112 && offsetof(KJWQR, QDesc) == 120 &&
                  offsetof(KJWQR, InhibitPut) == 196,
              "KJWQR layout");
static_assert(sizeof(rfxCLUSTER_Q) == 284 && offsetof(rfxCLUSTER_Q, QMgrName) == 200 &&
                  offsetof(rfxCLUSTER_Q, Sequence) == 248 && offsetof(rfxCLUSTER_Q, AlterationDate) == 256 &&
                  offsetof(rfxCLUSTER_Q, AlterationTime) == 272 && offsetof(rfxCLUSTER_Q, State) == 280,
              "rfxCLUSTER_Q layout");
static_assert(sizeof(KJWDR) == 124 && offsetof(KJWDR, QMgrIdentifier) == 16 && offsetof(KJWDR, QMgrName) == 64 &&
                  offsetof(KJWDR, ClusterRecOffset) == 112 && offsetof(KJWDR, ChannelDefOffset) == 120,
              "KJWDR layout");
static_assert(sizeof(rfxCLUSTER_Q_MGR) == 1944 && offsetof(rfxCLUSTER_Q_MGR, ChlSeq) == 124 &&
                  offsetof(rfxCLUSTER_Q_MGR, Sequence) == 128 && offsetof(rfxCLUSTER_Q_MGR, State) == 160 &&
                  offsetof(rfxCLUSTER_Q_MGR, ChannelDef) == 164 && offsetof(rfxCLUSTER_Q_MGR, TailLength) == 1820,
              "rfxCLUSTER_Q_MGR layout");
static_assert(sizeof(ClusterRecord) == 232 && offsetof(ClusterRecord, Next) == 48 &&
                  offsetof(ClusterRecord, Sequence) == 56 && offsetof(ClusterRecord, AddressedTo) == 76 &&
                  offsetof(ClusterRecord, State) == 124,
              "ClusterRecord layout");
static_assert(sizeof(CLSUB) == 184 && offsetof(CLSUB, SubName) == 16 && offsetof(CLSUB, ClusterName) == 112 &&
                  offsetof(CLSUB, Sequence) == 160 && offsetof(CLSUB, State) == 180,
              "CLSUB layout");
static_assert(sizeof(CacheQueueHeader) == 44 && sizeof(CacheQMgrHeader) == 48 && sizeof(CacheSubHeader) == 36,
              "object headers keep bodies 4-aligned");
static_assert(offsetof(RegistrationArea, Slots) == rfxREG_FIELDS * 4 && sizeof(RegistrationSet) == 16,
              "RegistrationArea layout");
static_assert(std::is_standard_layout_v<ClusterCacheHeader> && std::is_standard_layout_v<RegistrationArea>,
              "cache records are plain");
#endif

#endif
