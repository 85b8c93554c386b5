/*
 * Publishing to repositories: every request this repository manager sends to
 * another queue manager's repository manager is put, with one KJPUT1, to
 * that queue manager's SYSTEM.CLUSTER.COMMAND.QUEUE; the ways of naming the
 * receiver are declared with the other sending steps in pending_publishing.h.
 * This header holds the set of queue managers the request in hand reached,
 * the error messages of failed puts and the callbacks for queue managers that
 * wait for a full repository.
 */
#ifndef CMD_REMOTE_PUBLISHING_TO_REPOSITORIES_H
#define CMD_REMOTE_PUBLISHING_TO_REPOSITORIES_H

#include <stddef.h>
#include <stdint.h>

#include "pending_publishing.h"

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

/* The scope of rrmQmgrAwaitsRepos and rrmPubtoAwaitingQmgrs: its second word is the cluster's name. */
typedef struct AwaitingScope {
  void *Reserved;
  const char *Cluster;
} AwaitingScope;

#ifdef __cplusplus
extern "C" {
#endif

/* Adds the object to the set of the request in hand, once: 0 or rrmRC_NO_STORAGE (the old set stays). */
ReturnCode rrmAddtoPubSet(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object) noexcept;
/* Empties the set for a new request. */
void rrmClearPubSet(RepositoryContext *ctx) noexcept;
/* Frees the set; the context has none afterwards. */
void rrmFreePubSet(RepositoryContext *ctx) noexcept;

/*
 * Records the error message of a failed put: for a destination that could not
 * be resolved (2085, 2188, 2189, 2266, 2267, 2270) AKJ9435 with text1 when it
 * names an identifier, else AKJ9436 with text2 (a cluster); any other reason
 * AKJ9511. 0.
 */
ReturnCode rrmProduceMessage(ChannelWorkArea *wa, RepositoryContext *ctx, const char *text1, const char *text2,
                             int32_t isIdentifier, int32_t compCode, int32_t reason) noexcept;

/*
 * Callbacks of rfxEnumCLQMGR; the user data is the context, whose scope
 * pointer addresses an AwaitingScope. rrmQmgrAwaitsRepos marks a live queue
 * manager whose live record of the cluster is not this queue manager's own
 * (flag Local) as waiting (AwaitsRepos on record and object); it is called
 * when this queue manager stops being a full repository of the cluster.
 * rrmPubtoAwaitingQmgrs sends each waiting one this queue manager's
 * cluster-receivers of the cluster and, once one was sent, no longer marks it.
 */
int32_t rrmQmgrAwaitsRepos(ChannelWorkArea *wa, void *object, void *context) noexcept;
int32_t rrmPubtoAwaitingQmgrs(ChannelWorkArea *wa, void *object, void *context) noexcept;

#ifdef __cplusplus
}
#endif

#endif
