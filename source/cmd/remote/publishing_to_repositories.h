/*
 * Publishing to repositories: every request this repository manager sends to
 * another queue manager's repository manager is put, with one KJPUT1, to
 * that queue manager's SYSTEM.CLUSTER.COMMAND.QUEUE. The kernel's cluster
 * resolution picks the destination from option bits set on the connection
 * around the put (by cache object, by identifier, or a full repository of a
 * cluster); the repository manager never names a transmission queue.
 *
 * The four ways of naming the receiver (rrmPubRepos1, rrmPutToAKnownUuid,
 * rrmPubRepos2, rrmPubReposCon) and the sending of whole sets of definitions
 * to one queue manager (rrmSendCRD, rrmSendCSA, rrmSendQ) are declared with
 * the other sending steps in pending_publishing.h; this header adds the set of
 * queue managers the request in hand reached, the error messages of failed
 * puts and the callbacks of the enumerations.
 */
#ifndef CMD_REMOTE_PUBLISHING_TO_REPOSITORIES_H
#define CMD_REMOTE_PUBLISHING_TO_REPOSITORIES_H

#include <stddef.h>
#include <stdint.h>

#include "pending_publishing.h"

/* The option bits that tell the kernel's put resolution how to choose the destination. */
#define rrmPUT_BY_OBJECT 0x7000u     /* the cluster queue manager object at the given offset */
#define rrmPUT_BY_IDENTIFIER 0x5400u /* the queue manager with the given identifier */
#define rrmPUT_TO_REPOSITORY 0x5200u /* a full repository of the cluster other than the given identifier */

#define rrmRC_PUT_FAILED 0x20009511u       /* AKJ9511 and the failed put's class */
#define rrmRC_UNRESOLVED_QMGR 0x20009435u  /* AKJ9435 */
#define rrmRC_UNRESOLVED_CLUSTER 0x20009436u /* AKJ9436 */

/*
 * The queue managers a publication of the request in hand reached, each once
 * (private storage of the repository manager, one block):
 *   offset size
 *        0    4  Size of the block in bytes (4096 at the start)
 *        4    4  Capacity: entries the block holds (1021 at the start)
 *        8    4  Used: entries in use, 0 again at every request
 *       12  4*n  the entries: offsets of cluster queue manager objects from the cache header
 * An entry is an offset rather than an address: the cache is mapped at another
 * address in every process and an offset fits the 32-bit entry.
 */
typedef struct PublicationSet {
  uint32_t Size;
  uint32_t Capacity;
  uint32_t Used;
  uint32_t Entries[1];
} PublicationSet;
static_assert(offsetof(PublicationSet, Entries) == 12, "publication set header");
#define rrmPUBSET_INITIAL_SIZE 4096u

/* The scope of rrmPubReposCon's enumeration, addressed by the context's scope pointer. */
typedef struct PublicationScope {
  const char *Cluster;
  int32_t Reached; /* repositories the message was put to */
  int32_t Found;   /* full repositories of the cluster found */
  DestinationPair *Skip;
} PublicationScope;

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the object to the set of the request in hand, once: 0 or rrmRC_NO_STORAGE (the old set stays). */
ReturnCode rrmAddtoPubSet(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object) noexcept;
/* Empties the set for a new request. */
void rrmClearPubSet(RepositoryContext *ctx) noexcept;
/* Frees the set; the context has none afterwards. */
void rrmFreePubSet(RepositoryContext *ctx) noexcept;
/* 1 when the object is in the set of the request in hand, else 0. */
int32_t rrmInPublicationSet(const RepositoryContext *ctx, const rfxCLUSTER_Q_MGR *object) noexcept;
/* The queue managers the request in hand reached so far. */
int32_t rrmPublicationSetCount(const RepositoryContext *ctx) noexcept;

/*
 * rrmPutToAKnownUuid that also says whether the queue manager was reached: *reached is 0 when the
 * identifier could not be resolved (logged, 0 returned, as rrmPutToAKnownUuid does) or the put
 * failed, 1 when the request went (or had expired and was not to go). A renewal sent to a
 * repository that has left the cluster is placed with another one, which it could not tell from
 * rrmPutToAKnownUuid's result.
 */
ReturnCode rrmPutToKnownUuidReached(ChannelWorkArea *wa, RepositoryContext *ctx, const char identifier[48],
                                    int32_t *reached) noexcept;

/*
 * Records the error message of a failed put: for a destination that could not
 * be resolved (2085, 2188, 2189, 2266, 2267, 2270) AKJ9435 with text1 when it
 * names an identifier, else AKJ9436 with text2 (a cluster); any other reason
 * AKJ9511. 0.
 */
ReturnCode rrmProduceMessage(ChannelWorkArea *wa, RepositoryContext *ctx, const char *text1, const char *text2,
                             int32_t isIdentifier, int32_t compCode, int32_t reason) noexcept;

/*
 * Callbacks of rfxEnumCLQMGR; the user data is an rrmClusterScope (the
 * context and the cluster). rrmQmgrAwaitsRepos marks a live queue
 * manager whose live record of the cluster is not this queue manager's own
 * (flag Local) as waiting (AwaitsRepos on record and object); it is called
 * when this queue manager stops being a full repository of the cluster.
 * rrmPubtoAwaitingQmgrs sends each waiting one this queue manager's
 * cluster-receivers of the cluster and, once one was sent, no longer marks it.
 */
int32_t rrmQmgrAwaitsRepos(ChannelWorkArea *wa, void *object, void *scope) noexcept;
/*
 * Callbacks of rfxEnumCLQMGR and rfxEnumCLQ whose user data is the context,
 * its scope pointer their parameters: rrmPubReposInClus puts the request in
 * hand to each full repository of the cluster reached over a channel defined
 * here; rrmPubObjToCSD sends one object to the target of rrmSendCRD,
 * rrmSendCSA or rrmSendQ.
 */
int32_t rrmPubReposInClus(ChannelWorkArea *wa, void *object, void *context) noexcept;
int32_t rrmPubObjToCSD(ChannelWorkArea *wa, void *object, void *context) noexcept;
int32_t rrmPubtoAwaitingQmgrs(ChannelWorkArea *wa, void *object, void *scope) noexcept;

#ifdef __cplusplus
}
#endif

#endif
