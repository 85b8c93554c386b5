/*
 * What the command processors use of the cluster cache and of the channels'
 * work area: connecting to the cache, walking its cluster queues, and the
 * fields they read of a cluster queue record.
 *
 * The cache and the work area belong to the channels and the cluster cache
 * (libkjmr). Until those exist, libkjmu carries a stand-in of these calls
 * (cluster_cache_stand_in.cpp) whose connect always fails, so that every
 * cluster search of a command is answered 33844 (repository unavailable);
 * a program that links the real cache takes its calls instead, by name.
 *
 * ChannelWorkArea holds process-private pointers; it lives on the caller's
 * stack for one command.
 */
#ifndef KJSC_COMMANDS_CLUSTER_CACHE_SERVICES_H
#define KJSC_COMMANDS_CLUSTER_CACHE_SERVICES_H

#include "command_frame.h"

KJM_BEGIN_C

#define rfxWORK_AREA_EYE "RWRK"
#define rfxERROR_RECORD_EYE "RERR"

/* ChannelErrorRecord: the first error a channel call records, in the layout of an ErrorInsertRecord. */
typedef ErrorInsertRecord ChannelErrorRecord;

/* ChannelConfig: thirteen words of the CHANNELS stanza; -1 in a word means its default. */
typedef struct ChannelConfig {
  int32_t Words[13];
} ChannelConfig;

/* ChannelWorkArea: the context of every channel, status-table and cluster-cache call. */
typedef struct ChannelWorkArea {
  char StrucId[4];
  ChannelErrorRecord Error;
  void *StatusTable;
  void *StatusMutex;
  int32_t StatusNesting;
  KJHCONN hConn; /* -1: none */
  SubpoolHandle Subpool;
  char QMgrName[48];
  ChannelConfig Config;
  uint32_t Flags; /* 0x4 debug output */
  char UserIdentifier[12];
} ChannelWorkArea;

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

/* Connects the process to the queue manager's cluster cache: 0 with a handle, else a failure. */
KJM_EXPORT ReturnCode rfxConnectCache(ChannelWorkArea *area, void **cache, int32_t options) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxDisconnectCache(ChannelWorkArea *area, void *cache) KJM_NOEXCEPT;
/* Calls the callback for each live cluster queue, in name order, until it returns non-zero. */
KJM_EXPORT ReturnCode rfxEnumCLQ(ChannelWorkArea *area, void *cache, int32_t zero, rfxCLQCallback callback,
                                 void *argument, int32_t options) KJM_NOEXCEPT;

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
#endif

#endif
