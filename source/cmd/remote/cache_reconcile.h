/*
 * Reconciling the cache with this queue manager's own definitions: the
 * repository attributes of the queue manager, its cluster queues and, in
 * turn, what no definition re-established any more. Each part runs through
 * the ordinary change handling of cluster queues and queue managers, so a
 * reconciled object is stored, numbered and published as any change is.
 */
#ifndef CMD_REMOTE_CACHE_RECONCILE_H
#define CMD_REMOTE_CACHE_RECONCILE_H

#include <stdint.h>

#include "definitions/channel_definitions.h"
#include "repository_requests.h"

/* Options of rfxReconcile and the cache header flag each part sets when it has run. */
#define rfxREC_QMGR 0x1
#define rfxREC_CLQMGR 0x2
#define rfxREC_CLQ 0x4
#define rfxREC_CHANNEL_STATUS 0x8
#define rfxREC_XMITQ 0x10
#define rfxHF_REC_QMGR 0x200u
#define rfxHF_REC_CLQMGR 0x400u
#define rfxHF_REC_CLQ 0x800u
#define rfxHF_REC_CHANNEL_STATUS 0x1000u
#define rfxHF_REC_XMITQ 0x2000u

/* The requests by which this queue manager becomes a full repository of clusters, or of none. */
#define rfxBECOME_FULL 1011
#define rfxBECOME_PARTIAL 1012

#define rfxRC_OPEN_FAILED 0x20009509u
#define rfxRC_INQUIRE_FAILED 0x20009530u
#define rfxRC_STATUS_DAMAGED 0x20009543u
#define rfxRC_BROWSE_FAILED 0x20009510u

#ifdef __cplusplus
#include <vector>

/*
 * The next cluster channel definition (the first when first is non-zero: the file is opened into
 * *file) whose cluster or namelist field is set and, with a filter, equals it, as this queue
 * manager's object: a cluster-sender under its temporary identity with CLUSSDR Def and Repos, a
 * cluster-receiver under this queue manager's with CLUSRCVR Def. 0x20809901 at the end, the file
 * then closed and *file cleared.
 */
ReturnCode rfxGenCLQMGRFromChanDefns(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t first, const char *filter,
                                     ChannelDefFile **file, std::vector<uint8_t> *object) noexcept;

/*
 * The cluster queue of the queue definition named, as this queue manager publishes it, with the
 * definition's cluster name and cluster namelist; false when it is none that is ever published.
 */
bool rfxClusterQueueOf(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48], rfxCLUSTER_Q *q,
                       char cluster[48], char namelist[48]) noexcept;
/* A copy of a cached queue manager with its exit-list tail and no records, as a change to hand in. */
std::vector<uint8_t> rrmCopyCLQMGR(const rfxCLUSTER_Q_MGR *cached);

extern "C" {
#endif

/* The queue manager's repository name or namelist: full repository of those clusters, or of none. */
ReturnCode rfxReconcileQMGR(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;
/*
 * Every queue in a cluster or cluster namelist restated as this queue manager's own change (all
 * its clusters, or only the one given), then what still carries Not Reconciled removed.
 */
ReturnCode rfxReconcileCLQ(ChannelWorkArea *wa, RepositoryContext *ctx, CacheHandle *cache,
                           const char *cluster) noexcept;
/* Every cluster channel restated as this queue manager's object, then what keeps Not Reconciled removed. */
ReturnCode rfxReconcileCLQMGR(ChannelWorkArea *wa, RepositoryContext *ctx, CacheHandle *cache,
                              const char *cluster) noexcept;
int32_t DeleteCLQMGR(ChannelWorkArea *wa, void *object, void *context) noexcept;
int32_t DeleteCLQMGRCluster(ChannelWorkArea *wa, void *object, void *context) noexcept;
/* The channel states of the status table copied into the queue managers in use with those channels. */
ReturnCode rfxReconcileChannelStatus(ChannelWorkArea *wa, RepositoryContext *ctx, CacheHandle *cache) noexcept;
/*
 * The messages waiting on the cluster transmission queue, once per channel: for a channel no live
 * queue manager in use has any more, request 1006 so they are reallocated; an inactive one is started.
 */
ReturnCode rfxReconcileXmitQ(ChannelWorkArea *wa, RepositoryContext *ctx, CacheHandle *cache) noexcept;
/*
 * The names of a namelist into *buffer (grown to 48 x count when smaller than *size; the caller
 * frees it with xcsFreeMem). 0, 0x20009509 (open), 0x20009530 (inquiry) or the allocation's code.
 */
ReturnCode GetClusterNameListNames(ChannelWorkArea *wa, const char name[48], uint32_t *size, int32_t *count,
                                   char **buffer) noexcept;
/* Enumeration callbacks for a queue still marked Not Reconciled: own deletion, or removal from one cluster. */
int32_t DeleteCLQ(ChannelWorkArea *wa, void *object, void *context) noexcept;
int32_t DeleteCLQCluster(ChannelWorkArea *wa, void *object, void *context) noexcept;
/*
 * Makes the count names (1011) or none (1012) the clusters of which this queue manager is a full
 * repository, ending and becoming as the difference to the held list says (suspend_resume.cpp);
 * the request is kept through the recorder of publishing too (1011 once per cluster named, 1012
 * with no cluster).
 */
ReturnCode rrmRecoBecomeEnd(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t request, const char *clusters,
                            int32_t count) noexcept;

#ifdef __cplusplus
}
#endif

#endif
