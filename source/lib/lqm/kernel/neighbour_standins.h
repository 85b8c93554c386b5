/*
 * Stand-ins for two neighbours of the kernel that are not built yet, in
 * this one place so that each goes as a whole when its subsystem arrives:
 *
 *   - the cluster cache: rfxConnectCache, rfxDisconnectCache, rfxRegister,
 *     rfxDeregister and the lookups (cluster_cache_standin.cpp). The
 *     stand-in cache knows the cluster queue managers qm.ini lists and no
 *     cluster queue or subscription;
 *   - the channels: the ChannelWorkArea every cache call takes, with the
 *     fields the kernel sets (the channel layer defines the rest);
 *
 * and, for the same reason, the entry points of two of the kernel's own
 * parts that open and close call before those parts are built:
 *
 *   - cluster resolution: the locked lookup of a queue name is the local one
 *     (no cluster queue can be chosen); a queue-manager name that is not
 *     known locally, or whose transmission queue is not there, is looked up
 *     in the cache and, when the cache knows it, reached through
 *     SYSTEM.CLUSTER.TRANSMIT.QUEUE, the choice made at the open whatever
 *     the bind asked; every other question is answered "not found"
 *     (0x20800825).
 *
 * Nothing here keeps state but the connection's cache handle. The locked
 * lookup takes the object lock it returns and gives it back on every
 * failure.
 */
#ifndef LQM_KERNEL_NEIGHBOUR_STANDINS_H
#define LQM_KERNEL_NEIGHBOUR_STANDINS_H

#include "kernel_interface.h"
#include "kjmcf.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

/* ---- channels ------------------------------------------------------------- */

#define kqiCHANNEL_WORK_AREA_EYE "RWRK"

/* The channel configuration as the work area carries it (all 0xFF but four words). */
typedef struct ChannelConfiguration {
  uint8_t Reserved[60];
  int32_t Loaded;      /* 0 */
  int32_t Retry;       /* 1 */
  int32_t ActiveGiven; /* 0 */
  int32_t Convert;     /* 1 */
} ChannelConfiguration;

/* 1088 bytes in all; the channel layer defines the fields behind these. */
typedef struct ChannelWorkArea {
  char StrucId[4];
  char QMgrName[48];
  ChannelConfiguration Configuration;
  int32_t ConnectionHandle; /* -1 */
  SubpoolHandle Subpool;
  HSHMEMS StatusTable;
  uint8_t ChannelFields[912];
} ChannelWorkArea;

/* Channel states the kernel reads in a queue-manager record, and writes (2). */
#define kqiCHANNEL_STARTING 2
#define kqiCHANNEL_RUNNING 3
#define kqiCHANNEL_RETRYING 5
#define kqiCHANNEL_STOPPED 6

/* The work area of a cache call, built by the one recipe every caller uses. */
KJM_EXPORT void kqiBuildChannelWorkArea(const DapContext *context, ChannelWorkArea *area) KJM_NOEXCEPT;

/* ---- cluster cache -------------------------------------------------------- */

/* 0 with a handle to the cache; 2071 when storage is short. */
KJM_EXPORT ReturnCode rfxConnectCache(ChannelWorkArea *area, void **cache, int32_t zero) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rfxDisconnectCache(ChannelWorkArea *area, void *cache) KJM_NOEXCEPT;
/* The fields of a cached cluster queue that the kernel reads. */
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

/* 0 with a count of 0: the cache holds no queue of that name. *count in: room in
   records (which may be null); out: queues found, registered in *registration. */
KJM_EXPORT ReturnCode rfxQueryCLQ(ChannelWorkArea *area, void *cache, uint32_t stateMask, uint32_t flagsMask,
                                  const char *queueName, uint32_t hosting, int32_t *count,
                                  rfxClusterQueue **records, void **registration) KJM_NOEXCEPT;
/* 0 with the number of queue managers of the name (key kind 1) and no registration. */
KJM_EXPORT ReturnCode rfxQueryCLQMGR(ChannelWorkArea *area, void *cache, int32_t zero, int32_t size, int32_t keyKind,
                                     const char *key, int32_t *count, void *records, int32_t zero2,
                                     void **registration) KJM_NOEXCEPT;
/*
 * The fields of a cached cluster queue manager (a KJWDR) that the kernel
 * reads; the kernel sets 0x200 in the flags when it first uses the record.
 */
#define rfxQMGR_REFRESH_REQUESTED 0x200u
typedef struct rfxClusterQMgr {
  uint32_t Flags;
  char QMgrIdentifier[48];
  char QMgrName[48];
  int32_t ChannelState;
  char ChannelName[20];
} rfxClusterQMgr;

/* 0x20800825: no instance of the queue. */
KJM_EXPORT ReturnCode rfxChooseQ(ChannelWorkArea *area, void *cache, const char *queueName, void *callHeader,
                                 void *exitParameters, void **qmgrRecord, void **queueRecord, int32_t noLocal,
                                 void **registrations) KJM_NOEXCEPT;
/* 0 with the record of the queue manager named (mode 1) or identified (mode 2); 0x20800825: none. */
KJM_EXPORT ReturnCode rfxChooseQMGR(ChannelWorkArea *area, void *cache, int32_t mode, const char *key,
                                    void *callHeader, void *exitParameters, void **qmgrRecord, int32_t *alias,
                                    int32_t zero1, int32_t zero2, void **registration) KJM_NOEXCEPT;
/* 0 with no registration: nothing to keep alive. */
KJM_EXPORT ReturnCode rfxRegister(ChannelWorkArea *area, void *cache, int32_t count, void **records,
                                  void **registration) KJM_NOEXCEPT;
/* 0: nothing was registered. */
KJM_EXPORT ReturnCode rfxDeregister(ChannelWorkArea *area, void *cache, int32_t which,
                                    void *registration) KJM_NOEXCEPT;

/* ---- cluster resolution --------------------------------------------------- */

struct KernelConnection;
struct ObjectHandle;
struct QHandle;

/*
 * The locked lookup of a queue name (48 characters; cluster resolution may
 * replace it): 0 with the queue locked and its block handle; 0x20800825 when
 * there is none; 0x208007D1 when the name is an alias and allowAlias is 0
 * (the alias is unlocked); 0x20800835 for a queue marked damaged (unlocked);
 * a common code.
 */
KJM_EXPORT ReturnCode kqiFastnetLockQueue(DapContext *context, struct KernelConnection *connection,
                                          char queueName[48], int32_t openOptions, KJOD *objDesc, HSHMEMB *queue,
                                          struct ObjectHandle *handle, int32_t allowAlias) KJM_NOEXCEPT;
/*
 * A queue-manager name unknown locally: the queue manager the cache knows
 * by the descriptor's queue-manager name, reached through
 * SYSTEM.CLUSTER.TRANSMIT.QUEUE (the handle marked transmission and
 * cluster-remote, *queue and *attributes that queue's); 0x20800825 when the
 * cache does not know it, the options ask for more than output, or the
 * cluster transmission queue is not there.
 */
KJM_EXPORT ReturnCode kqiFastnetFarNotFound(DapContext *context, struct KernelConnection *connection,
                                            char queueName[48], int32_t openOptions, KJOD *objDesc, HSHMEMB *queue,
                                            struct ObjectHandle *handle, void *attributes) KJM_NOEXCEPT;
/* No usable transmission queue for the remote queue manager: the same choice for that queue manager. */
KJM_EXPORT ReturnCode kqiFastnetXmitQNotFound(DapContext *context, struct KernelConnection *connection,
                                              char queueName[48], const char remoteQMgrName[48], int32_t openOptions,
                                              HSHMEMB *queue, struct ObjectHandle *handle,
                                              void *attributes) KJM_NOEXCEPT;
/* The lookup of the internal connections that choose a queue manager: 0x20800825. */
KJM_EXPORT ReturnCode kqiFastnetOpenRemote(DapContext *context, struct KernelConnection *connection,
                                           char queueName[48], int32_t openOptions, KJOD *objDesc, HSHMEMB *queue,
                                           struct ObjectHandle *handle) KJM_NOEXCEPT;


KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ChannelWorkArea) == 1088, "ChannelWorkArea is the channels' 1088-byte context");
static_assert(offsetof(rfxClusterQMgr, Flags) == 0, "the kernel marks a record's first word");
#endif

#endif
