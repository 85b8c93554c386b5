/*
 * The administrative changes of this queue manager's cluster membership that
 * reach the repository manager as requests: suspend (1010) and resume (1009)
 * of its membership of clusters, becoming (1011) or ceasing to be (1012) a
 * full repository, and the force-removal (1016) of another queue manager from
 * a cluster, from the reset command here or forwarded by another repository.
 */
#ifndef CMD_REMOTE_SUSPEND_RESUME_H
#define CMD_REMOTE_SUSPEND_RESUME_H

#include <stdint.h>

#include "pending_publishing.h"
#include "repository_requests.h"

/* The scope of the callbacks over one cluster: the context, then the cluster's 48-character name. */
typedef struct rrmClusterScope {
  RepositoryContext *Context;
  const char *Cluster;
} rrmClusterScope;

/* The scope of rrmBecEndClqMgr over this queue manager's cluster-receivers. */
typedef struct rrmBecEndScope {
  RepositoryContext *Context;
  const char (*Names)[48];
  int32_t Count;
  int32_t Changed;   /* out: records changed */
  int32_t Direction; /* 0 become, 1 end */
  int32_t EndAll;    /* ending every cluster: the object loses Repos too */
} rrmBecEndScope;

#ifdef __cplusplus
extern "C" {
#endif

/* Handler of 1009 (resume) and 1010 (suspend): 0 when consumed, else a code. */
ReturnCode rrmSuspendResume(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                            int32_t length) noexcept;
/*
 * Adds (suspend 1) or removes (0) each of the count names in the chain of suspended clusters,
 * keeping every block but the last full, then writes the QmgrRecord, changed or not.
 */
ReturnCode rrmUpdateSuspendList(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names, int32_t count,
                                int32_t suspend) noexcept;

/* Handler of 1011 (become a full repository of the listed clusters) and 1012 (of none). */
ReturnCode rrmBecomeEnd(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                        int32_t length) noexcept;
/* Publishes this queue manager's receivers as repository of the clusters, serves the waiting ones. */
ReturnCode rrmDoBecome(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names, int32_t count) noexcept;
/* The first phase of ending: receivers republished, subscriptions dropped, others marked waiting. */
ReturnCode rrmDoEnd(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names, int32_t count, int32_t endAll,
                    int32_t *changed) noexcept;
/* The second phase: what a full repository held of others dropped, and subscriptions made afresh. */
ReturnCode rrmDoEnd2(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names, int32_t count,
                     int32_t changed) noexcept;
/* Enumeration callback over this queue manager's cluster-receivers (scope rrmBecEndScope). */
int32_t rrmBecEndClqMgr(ChannelWorkArea *wa, void *object, void *scope) noexcept;
/* Enumeration callback over the cluster queues (scope rrmClusterScope): subscribes to each name. */
int32_t rrmQSubscribeOnEndRepos(ChannelWorkArea *wa, void *object, void *scope) noexcept;
/* Enumeration callback (scope rrmClusterScope): another queue manager's queue leaves the cluster. */
int32_t rrmRemoveRemoteCLQ(ChannelWorkArea *wa, void *object, void *scope) noexcept;
/* Enumeration callback (scope rrmClusterScope): a learnt queue manager's record of the cluster goes. */
int32_t rrmRefreshCLQMGR(ChannelWorkArea *wa, void *object, void *scope) noexcept;
/* Enumeration callback (scope: the context): clears context flag 1 when a receiver cluster is no repository cluster. */
int32_t rrmReposForAll(ChannelWorkArea *wa, void *object, void *scope) noexcept;

/* Handler of 1016. */
ReturnCode rrmForceRemove(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                          int32_t length) noexcept;
/* Strikes the named queue manager out of the cluster here and tells the other full repositories. */
ReturnCode rrmForceRemove2(ChannelWorkArea *wa, RepositoryContext *ctx, const char qmgr[48], const char cluster[48],
                           rrmCOMMON *common) noexcept;

#ifdef __cplusplus
}
#endif

#endif
