/*
 * The cache dump tool: rfdRepository runs one command of a driving program
 * against a running queue manager's cluster cache, reading it only, and does
 * every line of input and output through the program's own routine.
 *
 * CacheDumpRequest is this system's layout on x86-64: its three addresses are
 * 8-byte pointers, so the fields behind the first of them sit 4 bytes further
 * on (and 8 behind the third) than a 4-byte layout would put them:
 *   offset size
 *        0    4  Version, 1
 *        4    4  Reserved
 *        8    8  Output: (request, text, 0) shows a line; (request, prompt,
 *                buffer) shows a prompt and reads a line of at most
 *                rfdINPUT_LENGTH - 1 characters into buffer
 *       16    4  Hconn, -1 while not connected
 *       20    4  Unused
 *       24    8  WorkArea: the ChannelWorkArea the tool allocates
 *       32    8  Cache: the CacheHandle
 *       40    4  Command (rfdCMD_*)
 *       44    4  Detail flags (rfdDETAIL_*)
 *       48    4  Filter flags (rfdFILTER_*)
 *       52   52  QMgrName filter: length compared, then 48 characters
 *      104   52  UUID filter
 *      156   24  Channel filter: length, then 20 characters
 *      180   52  Cluster filter
 *      232   52  Queue filter
 *      284    4  FlagsMask for the enumerations
 *      288    8  Object: the queue manager name (connect) or a body (7 to 9)
 */
#ifndef REMOTE_CACHE_CACHE_DUMP_H
#define REMOTE_CACHE_CACHE_DUMP_H

#include <stdint.h>

#include "cache/cluster_cache.h"

KJM_BEGIN_C

#define rfdINPUT_LENGTH 256

enum {
  rfdCMD_CONNECT = 1,
  rfdCMD_DISCONNECT = 2,
  rfdCMD_SUMMARY = 3,
  rfdCMD_QUEUES = 4,
  rfdCMD_SUBSCRIPTIONS = 5,
  rfdCMD_QMGRS = 6,
  rfdCMD_ONE_QUEUE = 7,
  rfdCMD_ONE_SUBSCRIPTION = 8,
  rfdCMD_ONE_QMGR = 9,
  rfdCMD_FREE_CHAINS = 10,
  rfdCMD_REGISTRATIONS = 11,
  rfdCMD_AREA = 12,
  rfdCMD_FILTERS = 13,
  rfdCMD_DETAILS = 14,
  rfdCMD_CONSISTENCY = 15,
  rfdCMD_ALL = 16,
  rfdCMD_TRANSMISSION_QUEUE = 17
};

#define rfdFILTER_QMNAME 0x1u
#define rfdFILTER_UUID 0x2u
#define rfdFILTER_CHANNEL 0x4u
#define rfdFILTER_CLUSTER 0x8u
#define rfdFILTER_QUEUE 0x10u
#define rfdFILTER_ACTIVE 0x20u

#define rfdDETAIL_FLAGS 0x1u
#define rfdDETAIL_UUID 0x2u
#define rfdDETAIL_QMNAME 0x4u
#define rfdDETAIL_OFFSETS 0x8u
#define rfdDETAIL_TIMES 0x10u
#define rfdDETAIL_QUEUE 0x20u
#define rfdDETAIL_CHANNEL 0x40u
#define rfdDETAIL_STATE 0x80u
#define rfdDETAIL_CLUSTER 0x100u
#define rfdDETAIL_ATTRIBUTES 0x200u
#define rfdDETAIL_DESCRIPTION 0x400u
#define rfdDETAIL_ALL 0x7FFu

struct CacheDumpRequest;
typedef int32_t (*rfdOutputRoutine)(struct CacheDumpRequest *request, const char *text, char *buffer);

typedef struct CacheDumpFilter48 {
  int32_t Length;
  char Value[48];
} CacheDumpFilter48;

typedef struct CacheDumpRequest {
  int32_t Version;
  int32_t Reserved;
  rfdOutputRoutine Output;
  int32_t Hconn;
  int32_t Unused;
  ChannelWorkArea *WorkArea;
  CacheHandle *Cache;
  int32_t Command;
  uint32_t Detail;
  uint32_t Filter;
  CacheDumpFilter48 QMgrName;
  CacheDumpFilter48 Uuid;
  int32_t ChannelLength;
  char Channel[20];
  CacheDumpFilter48 Cluster;
  CacheDumpFilter48 Queue;
  uint32_t FlagsMask;
  void *Object;
} CacheDumpRequest;

/* Runs the request's command: 0, or the failure of a connect, or 2071 without storage. */
KJM_EXPORT ReturnCode rfdRepository(CacheDumpRequest *request) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(CacheDumpRequest, Output) == 8 && offsetof(CacheDumpRequest, Hconn) == 16 &&
                  offsetof(CacheDumpRequest, WorkArea) == 24 && offsetof(CacheDumpRequest, Cache) == 32 &&
                  offsetof(CacheDumpRequest, Command) == 40 && offsetof(CacheDumpRequest, QMgrName) == 52 &&
                  offsetof(CacheDumpRequest, Uuid) == 104 && offsetof(CacheDumpRequest, ChannelLength) == 156 &&
                  offsetof(CacheDumpRequest, Cluster) == 180 && offsetof(CacheDumpRequest, Queue) == 232 &&
                  offsetof(CacheDumpRequest, FlagsMask) == 284 && offsetof(CacheDumpRequest, Object) == 288 &&
                  sizeof(CacheDumpRequest) == 296,
              "CacheDumpRequest layout");
#endif

#endif
