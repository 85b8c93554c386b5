/*
 * Subscriptions of the repository manager: the CLSUB records a partial
 * repository keeps of what it subscribed to at the full repositories (flag
 * Local, one record per repository reached) and the records a full repository
 * keeps of its subscribers, the answers to a subscription and the forwarding
 * of publications to subscribers, and the sending of whole sets of
 * definitions to one queue manager.
 *
 * The cache enumeration callbacks here take (work area, object, scope), the
 * scope an rrmSubScope whose Context is the repository manager's; a callback
 * answers 0 to go on, -1 to stop without failure, or a failure code. Only the
 * repository manager's one thread calls them, as the cache's owner.
 *
 * The operations on subscriptions that this file does not own but calls
 * (rrmSubscribeToACLQMGR, the publishing to repositories) are declared in
 * pending_publishing.h, as are the declarations of this file's operations
 * that other handlers already call.
 */
#ifndef CMD_REMOTE_SUBSCRIPTIONS_H
#define CMD_REMOTE_SUBSCRIPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "cluster_queue_changes.h"
#include "pending_publishing.h"

/* CLSUB SubFlags beside those of cluster_queue_changes.h. */
#define rrmSUB_REPOS 0x2u             /* to the cluster's full repositories, name "*" */
#define rrmSUB_CLUSQMGRUUID 0x8u      /* by queue manager identifier (1003) */
#define rrmSUB_NO_CLUSSDR_AUTOS 0x4000u /* the subscriber has no automatic cluster-sender here: hold */
#define rrmSUB_KIND 0x1Cu

/* The request that carries a subscription of the kind: 1002 by queue name, else 1003. */
#define rrmSUB_REQUEST(flags) (((flags) & rrmSUB_CLUSQ) != 0 ? 1002 : 1003)

/* The object kinds of a scope. */
#define rrmOBJECT_QUEUE 1
#define rrmOBJECT_QMGR 5

/* The scope of this file's enumeration callbacks; a caller fills what the callback reads. */
typedef struct rrmSubScope {
  RepositoryContext *Context;
  const char *Cluster;          /* 48 characters */
  const char *Identifier;       /* 48: the subscriber, the hosting queue manager or the object sought */
  const char *Name;             /* 48: a subscribed or queue name */
  const char *Channel;          /* 20: a channel name sought */
  rfxCLUSTER_Q_MGR *Target;     /* the repository subscriptions go to, or the object left out */
  rfxCLUSTER_Q_MGR **QMgrs;     /* queue managers a queue may be hosted by */
  int32_t QMgrCount;
  int32_t ObjectKind;           /* rrmOBJECT_QUEUE, rrmOBJECT_QMGR, else subscriptions */
  uint32_t SubId[2];            /* a subscription identifier sought */
  uint32_t Kind;                /* a subscription kind (rrmSUB_KIND bits); the last one sent */
  char Remembered[48];          /* the name of the last subscription sent */
  int32_t Count;                /* out: the objects counted */
  int32_t Answer;               /* out: 1 when the callback found what it looked for */
  void *Found;                  /* out: the object found */
} rrmSubScope;

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A new subscription of this queue manager: zero-filled, "RFSB", version 1,
 * length 184, Local and No Ack, updated now and expiring after the
 * subscription lifetime, with the name and this queue manager's identifier.
 * The caller adds the kind and the cluster.
 */
void rrmInitSub(const RepositoryContext *ctx, const char name[48], CLSUB *record) noexcept;

/*
 * Callbacks over CLSUB.
 *   rrmRemoveAllSubs: removes (rfxDeleteCLSUB option 1) every subscription of the Cluster.
 *   rrmRemoveSubsByUuid: removes each subscription not Local from the Identifier in the Cluster.
 *   rrmEnumFindSubsID: finds the subscription with SubId that is neither Changed nor Removed.
 *   rrmMakeSubToCSD: sends one of this queue manager's subscriptions to the Target (see
 *     rrmMakeAllSubsToCSD).
 *   rrmEnumUpdWaitSub: acknowledges a waiting queue subscription in the Cluster once the queue
 *     hosted by the Identifier is known there.
 *   rrmFlagSubs, rrmCheckForSubs: hold, and release and answer, the subscriptions from the
 *     Identifier in the Cluster (see rrmCheckForCSA).
 */
int32_t rrmRemoveAllSubs(ChannelWorkArea *wa, void *subscription, void *scope) noexcept;
int32_t rrmRemoveSubsByUuid(ChannelWorkArea *wa, void *subscription, void *scope) noexcept;
int32_t rrmEnumFindSubsID(ChannelWorkArea *wa, void *subscription, void *scope) noexcept;
int32_t rrmMakeSubToCSD(ChannelWorkArea *wa, void *subscription, void *scope) noexcept;
int32_t rrmEnumUpdWaitSub(ChannelWorkArea *wa, void *subscription, void *scope) noexcept;
int32_t rrmFlagSubs(ChannelWorkArea *wa, void *subscription, void *scope) noexcept;
int32_t rrmCheckForSubs(ChannelWorkArea *wa, void *subscription, void *scope) noexcept;

/*
 * Callbacks over rfxCLUSTER_Q_MGR.
 *   rrmMakeSubsForQmgr: subscribes to the object's identifier on every cluster.
 *   rrmQmgrSubToCSD: subscribes at the Target to the object's identifier unless this queue
 *     manager has a live subscription of it.
 *   rrmScan2ReposSub: counts the repositories of the Cluster this queue manager announced itself
 *     to, other than the Target (see rrmCheck2ReposSub).
 *   rrmCountClqMgrInClus: counts the objects with a record in the Cluster neither Changed,
 *     Removed nor Deleted.
 *   rrmGetClqMgrUuCh: finds the object of the Identifier and Channel, neither Changed nor Removed.
 * Callbacks over rfxCLUSTER_Q.
 *   rrmQSubToCSD: subscribes at the Target to the queue's name (by queue manager name for a
 *     queue-manager alias) unless this queue manager has a live subscription of it.
 *   rrmGetClqUuQ: finds the queue of the Name hosted by the Identifier, neither Changed nor Removed.
 *   rrmCheckIfQmgrRequired: Answer 1 when a live queue is hosted by one of the QMgrs.
 * Over any kind: rrmCountObj counts the objects in state Live (by ObjectKind).
 */
int32_t rrmMakeSubsForQmgr(ChannelWorkArea *wa, void *qmgr, void *scope) noexcept;
int32_t rrmQmgrSubToCSD(ChannelWorkArea *wa, void *qmgr, void *scope) noexcept;
int32_t rrmScan2ReposSub(ChannelWorkArea *wa, void *qmgr, void *scope) noexcept;
int32_t rrmCountClqMgrInClus(ChannelWorkArea *wa, void *qmgr, void *scope) noexcept;
int32_t rrmGetClqMgrUuCh(ChannelWorkArea *wa, void *qmgr, void *scope) noexcept;
int32_t rrmQSubToCSD(ChannelWorkArea *wa, void *queue, void *scope) noexcept;
int32_t rrmGetClqUuQ(ChannelWorkArea *wa, void *queue, void *scope) noexcept;
int32_t rrmCheckIfQmgrRequired(ChannelWorkArea *wa, void *queue, void *scope) noexcept;
int32_t rrmCountObj(ChannelWorkArea *wa, void *object, void *scope) noexcept;

/* Hands out the context's current subscription identifier and moves the stamp on (the second word
 * counts up, carrying into the first). */
void rrmTakeSubscriptionId(RepositoryContext *ctx, uint32_t id[2]) noexcept;
/* Writes the subscription identifier (5002, 5003) and, when given, the destination (5502) into the
 * publication buffer: 0, or the identifier of the parameter missing, reported with the buffer. */
ReturnCode rrmStampSubscription(RepositoryContext *ctx, FunctionId fid, const uint32_t id[2],
                                const char *destination) noexcept;
/* The first-failure report of a publication that lacks a parameter its sending overwrites. */
void rrmMissingSegment(RepositoryContext *ctx, FunctionId fid, int32_t parameter) noexcept;

#ifdef __cplusplus
}
#endif

#endif
