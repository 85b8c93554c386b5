/*
 * Cluster resolution: queue-name resolution consults the queue manager's
 * cluster cache (cache/cluster_cache.h, in the channel library) when a queue
 * or queue manager is not defined here, or a local queue is itself
 * clustered. The cache's workload choice picks the destination, at the open
 * (bind on open) or again at each put (bind not fixed); a destination on
 * another queue manager is reached through SYSTEM.CLUSTER.TRANSMIT.QUEUE,
 * each message's correlation identifier naming the cluster-sender channel,
 * which is started (cluster_channel_start.h). A name the cache lacks is
 * subscribed to at a full repository and waited for, up to ten seconds (on
 * the channels' time scale in test builds).
 *
 * Records: the connection's CacheHandle (private storage of its process),
 * connected at its first need and disconnected with the connection; the
 * cache records a handle keeps stay registered until it closes. The first
 * use of a cached queue (flag 0x2) or queue-manager record (0x200) is marked
 * in the record, with plain writes into shared memory: at worst two
 * connections both send the refresh request.
 *
 * Locks: no kernel lock is held while the cache is consulted; the locked
 * lookups return the queue they resolve to locked and unlock it on every
 * failure. The subscription wait sleeps the calling thread, holding no lock.
 */
#ifndef LQM_KERNEL_CLUSTER_RESOLUTION_H
#define LQM_KERNEL_CLUSTER_RESOLUTION_H

#include "cache/cluster_cache.h"
#include "cache/workload_choice.h"
#include "kernel_interface.h"
#include "kjmcf.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

/* ---- the channels' work area ---------------------------------------------- */

/* Channel states (public values) the kernel reads in a queue-manager record, and writes (2). */
#define kqiCHANNEL_STARTING 2
#define kqiCHANNEL_RUNNING 3
#define kqiCHANNEL_RETRYING 5
#define kqiCHANNEL_STOPPED 6

/* The flag the kernel sets in a cached queue-manager record (its KJWDR flags) when it first uses it. */
#define kqiQMGR_REFRESH_REQUESTED 0x200u

/* Cache header flags: subscriptions allowed; this queue manager holds the whole repository. */
#define kqiCACHE_SUBSCRIPTIONS_ALLOWED 0x10u
#define kqiCACHE_WHOLE_REPOSITORY 0x40u

/* Subscription flags: the kinds, not yet acknowledged, and the acknowledgements. */
#define kqiSUB_QUEUE 0x4u
#define kqiSUB_QMGR_NAME 0x10u
#define kqiSUB_NOT_ACKNOWLEDGED 0x20u
#define kqiSUB_ACKNOWLEDGED 0x11C0u

/* The open option that asks for a choice at each put. */
#define kqiOO_BIND_NOT_FIXED 0x8000

/* Exit reasons of a choice. */
#define kqiWLM_AT_OPEN 20
#define kqiWLM_AT_PUT 21
#define kqiWLM_DEAD_LETTER 22
#define kqiWLM_REPOSITORY 23
#define kqiWLM_REPOSITORY_DEAD_LETTER 24

/* The work area of a cache call, built by the one recipe every caller uses. */
KJM_EXPORT void kqiBuildChannelWorkArea(const DapContext *context, ChannelWorkArea *area) KJM_NOEXCEPT;
/*
 * The cache of a connection, *slot its handle (null until the first need; a word that need
 * not be 8-byte aligned):
 * connected then; null while the queue manager's cache is not there or not
 * ready, which the caller treats as a cache that knows nothing.
 */
KJM_EXPORT CacheHandle *kqiConnectionCache(const DapContext *context, zutLocalAddress *slot) KJM_NOEXCEPT;
/* Gives a registration of the cache back and clears it (0: none); an unexpected failure is reported as fid's probe. */
KJM_EXPORT void kqiReleaseRegistration(const DapContext *context, void *cache, int32_t *registration, FunctionId fid,
                                       uint32_t probe) KJM_NOEXCEPT;

/* ---- cluster resolution --------------------------------------------------- */

struct KernelConnection;
struct ObjectHandle;

/*
 * The locked lookup of a queue name with cluster resolution (the 48
 * characters may be replaced by SYSTEM.CLUSTER.TRANSMIT.QUEUE): 0 with the
 * final queue locked; 0x20800825 when neither this queue manager nor the
 * cluster knows it; 0x208007D1 for an alias refused (allowAlias 0); the
 * cluster's codes (0x2080088C, 0x2080088D, 0x208008DC, 0x108008F8 ...), a
 * common code.
 */
KJM_EXPORT ReturnCode kqiFastnetLockQueue(DapContext *context, struct KernelConnection *connection,
                                          char queueName[48], int32_t openOptions, KJOD *objDesc, HSHMEMB *queue,
                                          struct ObjectHandle *handle, int32_t allowAlias) KJM_NOEXCEPT;
/*
 * A queue-manager name unknown locally: the queue manager the cache knows
 * by the descriptor's queue-manager name (or a cluster queue-manager alias
 * of it), reached through SYSTEM.CLUSTER.TRANSMIT.QUEUE, chosen now or at
 * each put; *attributes that queue's record (not locked). 0x20800825 when the
 * cache does not know it or the options ask for more than output.
 */
KJM_EXPORT ReturnCode kqiFastnetFarNotFound(DapContext *context, struct KernelConnection *connection,
                                            char queueName[48], int32_t openOptions, KJOD *objDesc, HSHMEMB *queue,
                                            struct ObjectHandle *handle, void *attributes) KJM_NOEXCEPT;
/* No usable transmission queue for the remote queue manager: the same choice, always at open. */
KJM_EXPORT ReturnCode kqiFastnetXmitQNotFound(DapContext *context, struct KernelConnection *connection,
                                              char queueName[48], const char remoteQMgrName[48], int32_t openOptions,
                                              HSHMEMB *queue, struct ObjectHandle *handle,
                                              void *attributes) KJM_NOEXCEPT;
/* The lookup of the internal connections that choose a queue manager (options 0x200, 0x400, 0x2000). */
KJM_EXPORT ReturnCode kqiFastnetOpenRemote(DapContext *context, struct KernelConnection *connection,
                                           char queueName[48], int32_t openOptions, KJOD *objDesc, HSHMEMB *queue,
                                           struct ObjectHandle *handle) KJM_NOEXCEPT;
/*
 * The choice at each put of a handle that chooses at put; the chosen queue
 * manager's channel is listed (under syncpoint) or started now. 0; the
 * cluster's codes; 0x20800803 when the local instance was chosen and is
 * put-inhibited.
 */
KJM_EXPORT ReturnCode kqiFastnetSetResolvedQ(DapContext *context, struct KernelConnection *connection,
                                             struct ObjectHandle *handle, int32_t underSyncpoint, KJMD *msgDesc,
                                             int32_t length, void *data) KJM_NOEXCEPT;
/* The stored descriptor of a message through SYSTEM.CLUSTER.TRANSMIT.QUEUE: the channel's name as CorrelId. 0. */
KJM_EXPORT ReturnCode kqiFastnetSetCorrelId(struct ObjectHandle *handle, KJMD *msgDesc) KJM_NOEXCEPT;

/*
 * Single choices and checks (each connects the cache when the connection has
 * none yet; no cache is "not found", 0x20800825), and the same with the
 * subscription and wait when the cache lacks the name.
 */
KJM_EXPORT ReturnCode kqiFastnetChooseQueue(DapContext *context, struct KernelConnection *connection,
                                            const char queueName[48], rfxCLUSTER_Q_MGR **qmgr, rfxCLUSTER_Q **queue,
                                            int32_t exitReason, KJMD *msgDesc, int32_t length, void *data,
                                            int32_t canChooseLocal, int32_t sets[2]) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiFastnetChooseQmgr(DapContext *context, struct KernelConnection *connection,
                                           const char qmgrName[48], rfxCLUSTER_Q_MGR **qmgr, int32_t exitReason,
                                           KJMD *msgDesc, int32_t length, void *data, int32_t *viaAlias,
                                           int32_t *set) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiFastnetCheckQueue(DapContext *context, struct KernelConnection *connection,
                                           const char queueName[48]) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kqiFastnetCheckQmgr(DapContext *context, struct KernelConnection *connection,
                                          const char qmgrName[48]) KJM_NOEXCEPT;
/* The default bind of a queue known only to the cache: its first instance's, else the cluster transmission queue's. */
KJM_EXPORT ReturnCode kqiGetRemoteQueueBindAttr(DapContext *context, struct KernelConnection *connection,
                                                const char queueName[48], int32_t *bind) KJM_NOEXCEPT;

KJM_END_C

#endif
