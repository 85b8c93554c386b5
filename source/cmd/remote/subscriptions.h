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

/* The scope of this file's enumeration callbacks; a caller fills what the callback reads. */
typedef struct rrmSubScope {
  RepositoryContext *Context;
  const char *Cluster;    /* 48 characters */
  const char *Identifier; /* 48: the subscriber, the hosting queue manager or the object sought */
  const char *Name;       /* 48: a subscribed or queue name */
  const char *Channel;    /* 20: a channel name sought */
  uint32_t Kind;          /* a subscription kind (rrmSUB_KIND bits) */
  int32_t Count;          /* out: the objects counted or sent */
  int32_t Answer;         /* out: 1 when the callback found what it looked for */
  void *Found;            /* out: the object found */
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

/* Callbacks over CLSUB. */
/* Removes (rfxDeleteCLSUB option 1) every subscription of the scope's Cluster. */
int32_t rrmRemoveAllSubs(ChannelWorkArea *wa, void *subscription, void *scope) noexcept;
/* Removes each subscription not Local from the scope's Identifier in the scope's Cluster. */
int32_t rrmRemoveSubsByUuid(ChannelWorkArea *wa, void *subscription, void *scope) noexcept;

/* Callbacks over rfxCLUSTER_Q_MGR. */
/* Subscribes to the object's identifier on every cluster (rrmSubscribeToACLQMGR). */
int32_t rrmMakeSubsForQmgr(ChannelWorkArea *wa, void *qmgr, void *scope) noexcept;

#ifdef __cplusplus
}
#endif

#endif
