/*
 * The kernel's side of the cluster cache (cache/cluster_cache.h, in the
 * channel library): the work area every cache call takes, built by one
 * recipe, and the flag the kernel sets in a cached queue-manager record;
 *
 * and the stand-ins of one of the kernel's own parts that open and close
 * call before it is built:
 *
 *   - cluster resolution: the locked lookup of a queue name is the local one
 *     (no cluster queue can be chosen); a queue-manager name that is not
 *     known locally, or whose transmission queue is not there, is looked up
 *     in the cache and, when the cache knows it, reached through
 *     SYSTEM.CLUSTER.TRANSMIT.QUEUE, the choice made at the open whatever
 *     the bind asked; every other question is answered "not found"
 *     (0x20800825).
 *
 * Nothing here keeps state but the connection's cache handle (a CacheHandle
 * of the connection's process, connected at its first need). The locked
 * lookup takes the object lock it returns and gives it back on every
 * failure.
 */
#ifndef LQM_KERNEL_NEIGHBOUR_STANDINS_H
#define LQM_KERNEL_NEIGHBOUR_STANDINS_H

#include "cache/cluster_cache.h"
#include "kernel_interface.h"
#include "kjmcf.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

/* ---- the channels' work area ---------------------------------------------- */

/* Channel states the kernel reads in a queue-manager record, and writes (2). */
#define kqiCHANNEL_STARTING 2
#define kqiCHANNEL_RUNNING 3
#define kqiCHANNEL_RETRYING 5
#define kqiCHANNEL_STOPPED 6

/* The flag the kernel sets in a cached queue-manager record (its KJWDR flags) when it first uses it. */
#define kqiQMGR_REFRESH_REQUESTED 0x200u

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

#endif
