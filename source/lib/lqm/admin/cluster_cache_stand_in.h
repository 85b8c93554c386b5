/*
 * The cluster-cache calls that attribute inquiry makes for a queue reached
 * through a cluster, and the channels' work area they take, as stand-ins
 * until the cluster cache and the channels are built: the cache answers that
 * it cannot be attached, so an inquiry through a cluster mark fails as an
 * object damaged and nothing else changes. The real cache replaces this file.
 *
 * ChannelWorkArea ("RWRK", 1088 bytes), as far as the kernel fills it:
 *   offset size
 *        0    4  "RWRK"
 *        4    4  connection handle, -1 for none
 *        8   16  subpool of the caller
 *       24   48  queue manager name, blank
 *       72   28  channel-status set
 *      100  988  the channels' own fields
 *
 * rfxClusterQueue: the fields of a cluster-cache queue record the kernel reads.
 */
#ifndef LQM_ADMIN_CLUSTER_CACHE_STAND_IN_H
#define LQM_ADMIN_CLUSTER_CACHE_STAND_IN_H

#include "shared_memory_handles.h"

KJM_BEGIN_C

#define rrxWORK_AREA_EYE "RWRK"
#define rrxWORK_AREA_LENGTH 1088u

typedef struct ChannelWorkArea {
  char StrucId[4];
  int32_t ConnectionHandle;
  SubpoolHandle Subpool;
  char QMgrName[48];
  HSHMEMS StatusSet;
  uint8_t Channels[988];
} ChannelWorkArea;

#define rfxQUEUE_REFRESH_REQUESTED 0x2u

typedef struct rfxClusterQueue {
  char QName[48];
  char Description[64];
  int32_t PutInhibited;
  int32_t DefaultPriority;
  int32_t DefaultPersistence;
  int32_t DefaultBinding;
  uint32_t Flags;
} rfxClusterQueue;

/* 0x20009422 while the cache cannot be attached or is not ready; 2071 short of storage. */
KJM_EXPORT ReturnCode rfxConnectCache(ChannelWorkArea *work, void **cacheHandle, uint32_t option) KJM_NOEXCEPT;
/* *count in: records wanted; out: records found, registered in *registration. */
KJM_EXPORT ReturnCode rfxQueryCLQ(ChannelWorkArea *work, void *cacheHandle, uint32_t zero1, uint32_t zero2,
                                  const char name[48], uint32_t zero3, int32_t *count, rfxClusterQueue **records,
                                  void **registration) KJM_NOEXCEPT;
/* keep -1: release every registration of the process. */
KJM_EXPORT ReturnCode rfxDeregister(ChannelWorkArea *work, void *cacheHandle, int32_t keep,
                                    void *registration) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ChannelWorkArea) == rrxWORK_AREA_LENGTH && offsetof(ChannelWorkArea, Subpool) == 8 &&
                  offsetof(ChannelWorkArea, QMgrName) == 24 && offsetof(ChannelWorkArea, StatusSet) == 72,
              "ChannelWorkArea layout");
#endif

#endif
