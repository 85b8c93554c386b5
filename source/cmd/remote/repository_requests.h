/*
 * The repository manager's context, the request checks and the dispatch of
 * RepositoryRequest messages by their command code.
 */
#ifndef CMD_REMOTE_REPOSITORY_REQUESTS_H
#define CMD_REMOTE_REPOSITORY_REQUESTS_H

#include <stddef.h>
#include <stdint.h>

#include "cache/cluster_cache.h"
#include "kjmc.h"
#include "kjmcf.h"
#include "work_area/channel_work_area.h"

#define rrmCOMMAND_QUEUE "SYSTEM.CLUSTER.COMMAND.QUEUE"
#define rrmTRANSMIT_QUEUE "SYSTEM.CLUSTER.TRANSMIT.QUEUE"

/* Context flags. */
#define rrmFULL_REPOSITORY 0x01u
#define rrmRECONCILE_AT_START 0x02u
#define rrmRECONCILE_WHEN_EMPTY 0x04u
#define rrmDEBUG 0x08u
#define rrmRESTARTING 0x10u
#define rrmDUPLICATES_DONE 0x20u
#define rrmREFRESH 0x40u

/* The work area's stop flag: request 1022, or the queue manager ending. */
#define rrmSTOP_FLAG 0x8000u

/* Cache header flag while a request is being processed. */
#define rrmREQUEST_IN_PROGRESS 0x4000u

/* The request that ends the repository manager after its commit. */
#define rrmEND_REQUEST 1022
/* Dead-letter reason of a request that fails the checks. */
#define rrmBAD_REQUEST_REASON 280

/*
 * The request that makes a test build's repository manager meet a fault
 * (repository_test_faults.cpp); a product build has no handler for it.
 */
#define rrmTEST_FAULT_REQUEST 1999
#define rrmTEST_FAULT_CODE 0x20009999u
#define rrmFAULT_ALWAYS 1
#define rrmFAULT_FIRST_TIME 2
#define rrmFAULT_WORK 3
#define rrmFAULT_MANY 4
#define rrmFAULT_WORK_THEN_FAIL 5
#define rrmFAULT_WORK_AND_FAIL 6

/* Header of a structured command, the front of every request. */
typedef KJCFH RequestHeader;
static_assert(sizeof(RequestHeader) == 36, "structured command header");

/* The queue manager record "WDR RCID" on the repository queue. */
typedef struct QmgrRecord {
  char StrucId[4]; /* "RFQR" */
  int32_t Version; /* 1 */
  int32_t Length;  /* 12320 */
  int32_t WriteTime;
  uint32_t Flags;
  char FullRepositoryClusters[256][48];
  int32_t FullRepositoryCount;
  int32_t SuspendedCount;
  /* then SuspendedCount names of 48 characters */
} QmgrRecord;
static_assert(sizeof(QmgrRecord) == 12316 && offsetof(QmgrRecord, FullRepositoryCount) == 12308,
              "queue manager record");

/* The stored record's name on the repository queue, and its length at creation. */
#define rrmQMGR_RECORD_NAME "WDR RCID"
#define rrmQMGR_RECORD_LENGTH 12320
#define rrmSUSPENDED_PER_BLOCK 256

/* A block of the chain of suspended cluster names, process memory. */
typedef struct SuspendedBlock {
  int32_t Count;
  char Names[rrmSUSPENDED_PER_BLOCK][48];
  struct SuspendedBlock *Next;
} SuspendedBlock;

typedef struct RepositoryContext {
  char StrucId[4]; /* "RCLU" */
  int32_t TransmitQueue; /* -1 while not open */
  int32_t CommandQueue;  /* -1 while not open */
  uint8_t *Buffer;
  uint32_t BufferSize;
  KJMD Descriptor;
  int32_t DataLength;
  int32_t CurrentRequest;
  CacheHandle *Cache;
  char QMgrId[48];
  char OriginQMgr[48];
  char SenderQMgr[48];
  char Channel[20];
  uint32_t Flags;
  uint32_t StampHigh, StampLow;
  int32_t RepublishAge, SubscriptionLifetime, PublicationLifetime, MaintenanceInterval;
  int64_t LastMaintenance;
  int32_t GracePeriod;
  uint32_t SequenceFloor;
  uint32_t PublicationCount;
  QmgrRecord Record;          /* up to and including the count of suspended clusters */
  SuspendedBlock *Suspended;  /* the suspended clusters' names behind it, in order */
  /* The publication buffer: what rrmMakePCF built last, never the request buffer. */
  uint8_t *PubBuffer;
  uint32_t PubSize;
  int32_t PubLength;
  int32_t PubCode;
  int64_t PubExpiry; /* seconds since the epoch */
  /* The temporary identifier the last cluster-sender remake replaced. */
  char TempQMgrId[48];
  /* The queue managers the request in hand reached (publishing_to_repositories.h); null until the first. */
  struct PublicationSet *PubSet;
  /* The parameters of the enumeration in progress, for callbacks that are handed the context. */
  void *Scope;
} RepositoryContext;

#ifdef __cplusplus
extern "C" {
#endif

/* A fresh context: "RCLU", queues closed, the option defaults, flags 2 and 4. */
void rrmInitContext(RepositoryContext *ctx) noexcept;

/*
 * The checks every request passes, in order: the format "KJADMIN ", at least
 * 36 bytes, StrucLength 36, Type 1, Version 1, MsgSeqNumber 1, Control 1 and a
 * ParameterCount not negative. 0 for a sound request, else the number (1..8)
 * of the first check it fails.
 */
int32_t rrmCheckRequest(const char format[8], const void *data, int32_t length) noexcept;

/* Checks and dispatches the request in the context's buffer: 0 or the handler's code. */
ReturnCode rrmProcessMsg(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;

/*
 * Puts the request in hand on the dead-letter queue with reason 280 and logs
 * AKJ9434; when that put fails, logs its error and AKJ9438 (the request is
 * discarded with the unit of work's commit). 0 or the put's code.
 */
ReturnCode rrmDeadLetter(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;

#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
/* The armed test fault of a test build: *handled 1 and its code when the request is one. */
ReturnCode rrmTestFault(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t *handled) noexcept;
#endif

/* Request handlers and the work of the repository that is not built yet; each answers 0. */
ReturnCode rrmDispatchPending(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                              int32_t length) noexcept;
ReturnCode rrmMaintenance(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;
ReturnCode rfxReconcile(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t options) noexcept;
ReturnCode rrmRecreateCache(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;
/*
 * The queue manager record "WDR RCID": the write stores the first 12316 bytes
 * and the suspended names of every block, setting the write time; the read
 * splits the names again into blocks of at most 256. 0, 0x20809901 (no record)
 * or a code; a record whose counts do not fit its length is 0x20009421 with a
 * report.
 */
ReturnCode rrmWriteQmgrRec(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;
ReturnCode rrmReadQmgrRec(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;
/* Frees the chain of suspended names. */
void rrmFreeSuspended(RepositoryContext *ctx) noexcept;
/*
 * The start's read of the record: a missing one is made (zeros, "RFQR",
 * version 1, length 12320), written and committed; a found one's flag 2 sets
 * cache header flag 16, flag 1 cache header flag 64 and context flag 1.
 */
ReturnCode rrmLoadQmgrRecord(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;

#ifdef __cplusplus
}
#endif

#endif
