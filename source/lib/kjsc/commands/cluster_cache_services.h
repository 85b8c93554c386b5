/*
 * What the command processors use of the cluster cache: connecting to it,
 * walking its cluster queues and cluster queue managers, and the fields they
 * read of those records. Every call takes the channels' own work area
 * (work_area/channel_work_area.h), the one the cache's library is built with.
 *
 * The cache and the work area belong to the channels and the cluster cache
 * (libkjmr). Until those exist, libkjmu carries a stand-in of these calls
 * (cluster_cache_stand_in.cpp) whose connect always fails, so that every
 * cluster search of a command is answered 33844 (repository unavailable);
 * a program that links the real cache takes its calls instead, by name.
 *
 * The work area holds process-private pointers; it lives on the caller's
 * stack for one command.
 */
#ifndef KJSC_COMMANDS_CLUSTER_CACHE_SERVICES_H
#define KJSC_COMMANDS_CLUSTER_CACHE_SERVICES_H

#include "command_frame.h"
#include "definitions/channel_definitions.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/*
 * rfxCLUSTER_Q: a cluster queue record as the queue inquiry reads it. Its
 * cluster entries lie inside the record: FirstEntry and each entry's Next
 * are offsets from the record's start, 0 for none.
 */
typedef struct rfxCLUSTER_Q {
  char QName[48];
  char QMgrIdentifier[48];
  char Description[64];
  int32_t ClusterQType; /* 1 local, 2 alias, 3 remote, 4 queue-manager alias */
  int32_t DefBind;
  int32_t DefPersistence;
  int32_t DefPriority;
  int32_t PutInhibited;
  char QMgrName[48]; /* the queue manager that hosts the queue */
  char AlterationDate[12];
  char AlterationTime[8];
  uint32_t FirstEntry;
} rfxCLUSTER_Q;

/* One cluster a cluster queue is in. */
typedef struct rfxCLUSTER_ENTRY {
  char ClusterName[48];
  uint32_t Next;
  int32_t Time; /* when it was recorded, seconds since the epoch; 0 none */
  uint32_t Flags;
} rfxCLUSTER_ENTRY;
#define rfxENTRY_VALID 0x1u

/* The callback of rfxEnumCLQ: 0 to go on. */
typedef int32_t (*rfxCLQCallback)(ChannelWorkArea *area, rfxCLUSTER_Q *record, void *argument);

/*
 * rfxCLUSTER_Q_MGR: a cluster queue manager record as the command processors
 * read it. Its cluster records lie inside it, behind the channel definition
 * and its exit lists: FirstCluster and each record's Next are offsets from the
 * record's start, 0 for none.
 *   offset size
 *        0    4  Flags: rfxQMGR_* below
 *        4   48  QMgrIdentifier
 *       52   48  QMgrName
 *      100    4  ChannelState, a channel status value (3 running, ...)
 *      104    4  FirstCluster
 *      108   52  reserved
 *      160    4  StateFlags
 *      164 1780+ Definition: the cluster channel's definition and its exit lists
 */
#define rfxQMGR_CLUSRCVR 0x4u     /* the record stems from a cluster-receiver definition */
#define rfxQMGR_MANUAL 0x8u       /* a cluster-sender channel to it was defined by hand */
#define rfxQMGR_AUTOMATIC 0x10u   /* one was defined automatically */
#define rfxQMGR_NOT_SUSPENDED 0x20u
typedef struct rfxCLUSTER_Q_MGR {
  uint32_t Flags;
  char QMgrIdentifier[48];
  char QMgrName[48];
  int32_t ChannelState;
  uint32_t FirstCluster;
  uint8_t Reserved[52];
  uint32_t StateFlags;
  ChannelDefinitionRecord Definition;
} rfxCLUSTER_Q_MGR;

/* One cluster a queue manager belongs to. */
#define rfxCLUSTER_REPOSITORY 0x2u /* Flags: the queue manager is a repository for it */
#define rfxCLUSTER_LIVE 0x1u       /* State */
typedef struct rfxClusterRecord {
  char ClusterName[48];
  uint32_t Next;
  uint32_t Flags;
  int32_t UpdateTime; /* seconds since the epoch; 0 none */
  uint32_t State;
} rfxClusterRecord;

/* The callback of rfxEnumCLQMGR: 0 to go on. */
typedef int32_t (*rfxCLQMGRCallback)(ChannelWorkArea *area, rfxCLUSTER_Q_MGR *record, void *argument);

/* Connects the process to the queue manager's cluster cache: 0 with a handle, else a failure. */
KJM_EXPORT ReturnCode rfxConnectCache(ChannelWorkArea *area, void **cache, int32_t options) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxDisconnectCache(ChannelWorkArea *area, void *cache) KJM_NOEXCEPT;
/* Calls the callback for each live cluster queue, in name order, until it returns non-zero. */
KJM_EXPORT ReturnCode rfxEnumCLQ(ChannelWorkArea *area, void *cache, int32_t zero, rfxCLQCallback callback,
                                 void *argument, int32_t options) KJM_NOEXCEPT;

/*
 * Calls the callback for every cluster queue manager record not marked
 * deleted (flags filter 0: all), in ascending order of name, until it
 * returns non-zero.
 */
KJM_EXPORT ReturnCode rfxEnumCLQMGR(ChannelWorkArea *area, void *cache, int32_t flagsFilter,
                                    rfxCLQMGRCallback callback, void *argument, int32_t options) KJM_NOEXCEPT;

/* A work area for the queue manager and connection, as every caller fills it. */
void pcmPrepareWorkArea(ChannelWorkArea *area, const char qmName[48], KJHCONN hconn) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(rfxCLUSTER_Q) == 252 && offsetof(rfxCLUSTER_Q, ClusterQType) == 160 &&
                  offsetof(rfxCLUSTER_Q, QMgrName) == 180 && offsetof(rfxCLUSTER_Q, AlterationDate) == 228 &&
                  offsetof(rfxCLUSTER_Q, FirstEntry) == 248,
              "rfxCLUSTER_Q layout");
static_assert(sizeof(rfxCLUSTER_ENTRY) == 60 && offsetof(rfxCLUSTER_ENTRY, Next) == 48 &&
                  offsetof(rfxCLUSTER_ENTRY, Time) == 52 && offsetof(rfxCLUSTER_ENTRY, Flags) == 56,
              "cluster entry layout");
static_assert(offsetof(rfxCLUSTER_Q_MGR, QMgrIdentifier) == 4 && offsetof(rfxCLUSTER_Q_MGR, QMgrName) == 52 &&
                  offsetof(rfxCLUSTER_Q_MGR, ChannelState) == 100 && offsetof(rfxCLUSTER_Q_MGR, FirstCluster) == 104 &&
                  offsetof(rfxCLUSTER_Q_MGR, StateFlags) == 160 && offsetof(rfxCLUSTER_Q_MGR, Definition) == 164,
              "rfxCLUSTER_Q_MGR layout");
static_assert(sizeof(rfxClusterRecord) == 64 && offsetof(rfxClusterRecord, Next) == 48 &&
                  offsetof(rfxClusterRecord, State) == 60,
              "cluster record layout");
#endif

#endif
