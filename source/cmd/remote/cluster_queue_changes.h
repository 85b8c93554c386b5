/*
 * Cluster queue changes: the queue definitions forwarded by the command
 * processors (1000, 1004 sent by this queue manager), the publications of
 * other repositories (the same codes from others) and the repository's own
 * restatements (change kinds 4 and 5) decide, per cluster, which copy of a
 * queue the cache holds, with which sequence number and expiry, and publish
 * it onwards. The subscription requests 1002, 1003 and the empty answer 1023
 * are served here too.
 */
#ifndef CMD_REMOTE_CLUSTER_QUEUE_CHANGES_H
#define CMD_REMOTE_CLUSTER_QUEUE_CHANGES_H

#include <stdint.h>

#include "pending_publishing.h"

/* Change kinds. */
#define rrmCHANGE_ADD 1
#define rrmCHANGE_DELETE 2
#define rrmCHANGE_RESTATE 4
#define rrmCHANGE_REMOVE_ONE 5
/* Origins. */
#define rrmORIGIN_HERE 1
#define rrmORIGIN_ELSEWHERE 2

/* Per-cluster steps and record steps of the update table. */
#define rrmSTEP_NONE 1
#define rrmSTEP_LOCAL 2
#define rrmSTEP_REMOTE 3
#define rrmREC_NONE 1
#define rrmREC_DELETE_ALL 2
#define rrmREC_DELETE_UNLISTED 3
#define rrmREC_REMOTE_DELETE 4
#define rrmREC_DELETE_LISTED 5

#define rrmRC_INVALID_COMBINATION 0x20009415u /* AKJ9415: restarts the repository manager */
#define rrmRC_CACHE_UPDATE_FAILED 0x20009416u /* AKJ9416 */

/* The window within which a smaller sequence number counts as wrapped round: ninety days of seconds. */
#define rrmSEQUENCE_WINDOW 7776000u

/* Subscription flags as this code sets them. */
#define rrmSUB_LOCAL 0x1u
#define rrmSUB_CLUSQ 0x4u
#define rrmSUB_CLUSQMGRNAME 0x10u
#define rrmSUB_NO_ACK 0x20u
#define rrmSUB_ACK_NO_PUBS 0x40u
#define rrmSUB_ACK_PUBS 0x80u
#define rrmSUB_REFRESH 0x200u
#define rrmSUB_ACK 0x1000u
#define rrmSUB_NO_ACK_QMGR_SUB 0x2000u

/* Cache header flags: a partial repository that has heard from a full one; a full repository. */
#define rrmHF_HEARD_FROM_FULL 0x10u
#define rrmHF_FULL_REPOSITORY 0x40u
#define rrmHF_RECONCILE_PENDING 0x20u

/* What a request reader found: read, damaged (dead-letter it), or lacking a required parameter. */
#define rrmREAD_OK 0
#define rrmREAD_MALFORMED 1
#define rrmREAD_MISSING 2

/* A queue change as read from a 1000 or 1004, process memory. */
typedef struct rrmClqRequest {
  rfxCLUSTER_Q Queue;
  ClusterRecord Record;
  rrmCOMMON Common;
  const char *Names; /* the listed clusters, inside the request */
  int32_t Count;
  uint32_t Mask[3];
  uint32_t RecordMask[3];
  int32_t Origin;
} rrmClqRequest;

/* A subscription request as read from a 1002, 1003 or 1023. */
typedef struct rrmSubRequest {
  CLSUB Sub;
  rrmCOMMON Common;
  const char *Names;
  int32_t Count;
  uint32_t Mask[3];
} rrmSubRequest;

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The request readers, without side effects: the queue, common block, origin and presence of a
 * 1000 or 1004; the cluster record of another queue manager's publication (both words of the
 * subscription identifier required); a subscription request (a cluster required from another
 * queue manager when needCluster). Each answers rrmREAD_OK, rrmREAD_MALFORMED or rrmREAD_MISSING.
 */
int32_t rrmReadChangeClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                         int32_t length, rrmClqRequest *out) noexcept;
int32_t rrmReadClqRecord(ChannelWorkArea *wa, RepositoryContext *ctx, const void *request, int32_t length,
                         rrmClqRequest *out) noexcept;
int32_t rrmReadSubscription(ChannelWorkArea *wa, RepositoryContext *ctx, const void *request, int32_t length,
                            int32_t needCluster, rrmSubRequest *out) noexcept;

/* 1 when a is newer than b: greater, or within the window past a wrap of b. */
int32_t rrmSeqNewer(uint32_t a, uint32_t b) noexcept;

/* The update table: 0, or 0x20009415 for a combination it does not hold. */
ReturnCode rrmCalcUpdates(int32_t kind, int32_t origin, int32_t currentExists, int32_t clusterCount,
                          int32_t *perCluster, int32_t *recordStep) noexcept;

ReturnCode rrmGetCurClq(ChannelWorkArea *wa, RepositoryContext *ctx, const rfxCLUSTER_Q *newQueue, int32_t *found,
                        rfxCLUSTER_Q **current) noexcept;
/* The object's record for the cluster that is neither Changed nor Removed (it may be Deleted), or null. */
ClusterRecord *rrmClqInClus(rfxCLUSTER_Q *queue, const char cluster[48]) noexcept;
ClusterRecord *rrmClqMgrInClus(rfxCLUSTER_Q_MGR *qmgr, const char cluster[48]) noexcept;
/* 1 when both exist and carry the same definition. */
int32_t rrmCmpClq(const rfxCLUSTER_Q *newQueue, const rfxCLUSTER_Q *current) noexcept;

ReturnCode rrmRecoClq(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q *newQueue, ClusterRecord *record,
                      const char *clusterNames, int32_t clusterCount, int32_t kind, int32_t origin) noexcept;
/* Operation 1 stores, 2 deletes; then publishes the stored copy. */
ReturnCode rrmUpdateClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation, rfxCLUSTER_Q *object,
                        ClusterRecord *record, rfxCLUSTER_Q **stored) noexcept;
ReturnCode rrmPubForClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation, rfxCLUSTER_Q *queue,
                        ClusterRecord *record) noexcept;
ReturnCode rrmPubClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation, rfxCLUSTER_Q *queue,
                     ClusterRecord *record) noexcept;
/*
 * The cluster queues of a query (name, hosting identifier or null, state mask) in an array this
 * allocates (room for 100 first, then what the query reports); the caller frees it with xcsFreeMem.
 */
ReturnCode rrmMatchCLQs(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48], const char *identifier,
                        uint32_t stateMask, int32_t *count, rfxCLUSTER_Q ***array) noexcept;

/* Handlers: 1000 and 1004; 1002 and 1003; 1023. Each answers 0 for a request consumed. */
ReturnCode rrmChangeClq(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                        int32_t length) noexcept;
ReturnCode rrmQueryObject(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                          int32_t length) noexcept;
ReturnCode rrmEmptyQuery(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                         int32_t length) noexcept;

#ifdef __cplusplus
}
#endif

#endif
