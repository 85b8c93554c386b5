/*
 * What the repository manager's handlers call to publish, send and place
 * subscriptions on every cluster. The sending steps are built in
 * publishing_to_repositories.cpp, the subscriptions in subscriptions.cpp and
 * the placing on every cluster in queue_manager_subscriptions.cpp; their
 * declarations stay here for the handlers that call them.
 *
 * Two steps are not built yet: the quiescing of a channel, which keeps what it
 * is given and answers as done, and the recipient check, which does its work
 * and also keeps its call; the change of this queue manager's full-repository
 * role keeps each request it handles as well. The calls kept are in process memory
 * (rrmRecordedCall / rrmRecordedCount, for tests that drive the handlers
 * themselves). When the environment variable AKJ_RECORD_PUBLISHING is set to a
 * non-empty value at start, each is also appended as one line to
 * "publishing.rec" in the queue manager's directory, so that a test reads what
 * a running repository manager did:
 *   <function> code=<n> name=<name> id=<identifier> cluster=<cluster> target=<identifier>
 * (fields trimmed of trailing blanks, empty when not given).
 */
#ifndef CMD_REMOTE_PENDING_PUBLISHING_H
#define CMD_REMOTE_PENDING_PUBLISHING_H

#include <stddef.h>
#include <stdint.h>

#include "publication_format.h"

/* The information codes of the sending steps. */
#define rrmRC_NO_REPOSITORY 0x00009420u    /* 37920: no full repository of the cluster could be addressed */
#define rrmRC_NOT_ALL_REACHED 0x00009418u  /* 37912 */
#define rrmRC_NOT_FOR_US 0x20009412u       /* AKJ9412: the request is for another queue manager */

/* The two full repositories an object was last sent to; the same 104 bytes close every cluster record. */
typedef struct RepositorySlot {
  char Identifier[48];
  int32_t Found; /* 1 when the slot holds a repository */
} RepositorySlot;
typedef struct RepositoryPair {
  RepositorySlot Slot[2];
} RepositoryPair;
static_assert(sizeof(RepositoryPair) == 104 && sizeof(RepositoryPair) == sizeof(((ClusterRecord *)0)->Repository),
              "repository pair");

/* The objects of the first and second repository reached, held between the messages of one request. */
typedef struct DestinationPair {
  rfxCLUSTER_Q_MGR *First;
  rfxCLUSTER_Q_MGR *Second;
  int32_t Chosen;
} DestinationPair;

/* One kept call. */
typedef struct rrmRecordedCall {
  char Function[32];
  int32_t Code;
  char Name[48];
  char Identifier[48];
  char Cluster[48];
  char Target[48];
} rrmRecordedCall;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the list ---- */
/* Starts the file of kept calls in the queue manager's directory when AKJ_RECORD_PUBLISHING is set. */
void rrmOpenRecorder(const char *qmgrDirectory) noexcept;
int32_t rrmRecordedCount(void) noexcept;
const rrmRecordedCall *rrmRecordedCallAt(int32_t index) noexcept;
void rrmClearRecorded(void) noexcept;
/* Keeps one call; any of the texts may be null (48 characters each, blank-padded or NUL-ended). */
void rrmRecordCall(RepositoryContext *ctx, const char *function, int32_t code, const char *name,
                   const char *identifier, const char *cluster, const char *target) noexcept;

/* ---- publishing to repositories (publishing_to_repositories.cpp) ---- */
ReturnCode rrmPubRepos1(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object) noexcept;
ReturnCode rrmPutToAKnownUuid(ChannelWorkArea *wa, RepositoryContext *ctx, const char identifier[48]) noexcept;
ReturnCode rrmPubRepos2(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48], RepositoryPair *pair,
                        int32_t stamp, int32_t firstKnown, DestinationPair *destinations) noexcept;
ReturnCode rrmPubReposCon(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48], int32_t report,
                          DestinationPair *destinations) noexcept;

/*
 * An information code of the sending steps (no full repository, none reached) that the caller
 * takes as success after logging it: the record the step left in the work area is cleared too, so
 * that it is not taken later for a failure of the request or of a maintenance pass.
 */
static inline void rrmForgetInformation(ChannelWorkArea *wa, ReturnCode rc) {
  if ((rc == rrmRC_NO_REPOSITORY || rc == rrmRC_NOT_ALL_REACHED) && wa->Error.Code == rc) rrxInitErrorRecord(&wa->Error);
}

/* ---- subscriptions (subscriptions.cpp) ---- */
/* The Local subscription with that identifier, neither Changed nor Removed, or null (real lookup). */
ReturnCode rrmFindSub(ChannelWorkArea *wa, RepositoryContext *ctx, const uint32_t identifier[2],
                      CLSUB **record) noexcept;
/* This queue manager's cluster-receivers whose record for the cluster is live (real count). */
ReturnCode rrmCountClusCRD(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                           int32_t *count) noexcept;
ReturnCode rrmPublishForSub(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, CLSUB *record) noexcept;
ReturnCode rrmSatSubClq(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q *queue,
                        const char cluster[48]) noexcept;
ReturnCode rrmSatSubClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *qmgr,
                           ClusterRecord *record, uint32_t flags) noexcept;
ReturnCode rrmPutSubTo2ReposMgrs(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, CLSUB *record,
                                 RepositoryPair *pair, DestinationPair *destinations) noexcept;
ReturnCode rrmSubscribeToACLQ(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48],
                              const char cluster[48]) noexcept;
ReturnCode rrmSubRepos1(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *repository,
                        const char cluster[48]) noexcept;
ReturnCode rrmSubRepos2(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48], RepositoryPair *pair,
                        DestinationPair *destinations) noexcept;
ReturnCode rrmSubToCSD(ChannelWorkArea *wa, RepositoryContext *ctx, CLSUB *record, int32_t code,
                       rfxCLUSTER_Q_MGR *repository) noexcept;
ReturnCode rrmMakeAllSubsToCSD(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                               rfxCLUSTER_Q_MGR *repository) noexcept;
ReturnCode rrmCheck2ReposSub(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                             rfxCLUSTER_Q_MGR *repository, int32_t *answer) noexcept;
ReturnCode rrmUpdWaitSub(ChannelWorkArea *wa, RepositoryContext *ctx, const char identifier[48],
                         const char cluster[48]) noexcept;
ReturnCode rrmCheckForCSA(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                          const char subscriber[48], int32_t on) noexcept;
ReturnCode rrmSendCRD(ChannelWorkArea *wa, RepositoryContext *ctx, ClusterRecord *record, rfxCLUSTER_Q_MGR *target,
                      int32_t *sent) noexcept;
ReturnCode rrmSendCSA(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48], rfxCLUSTER_Q_MGR *target,
                      int32_t *count, const char *excluded) noexcept;
ReturnCode rrmSendQ(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48], rfxCLUSTER_Q_MGR *target,
                    int32_t *count, const char *excluded) noexcept;

/* ---- the cluster queue managers' placing of subscriptions (real, queue_manager_subscriptions.cpp) ---- */
ReturnCode rrmSubOnAllClusters(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, CLSUB *subscription) noexcept;
ReturnCode rrmSubscribeToACLQMGR(ChannelWorkArea *wa, RepositoryContext *ctx, const char identifier[48],
                                 int32_t *made) noexcept;
/* 1 when the name is one of the count 48-character names (index set), else 0 (real). */
int32_t rrmInClusList(const char name[48], const char (*list)[48], int32_t count, int32_t *index) noexcept;
/* 1 when this queue manager is a full repository of the cluster (real). */
int32_t rrmClusRepos(const RepositoryContext *ctx, const char cluster[48]) noexcept;

/* ---- per-cluster callbacks of becoming and ending a full repository ---- */
/* The scope of the callbacks over one cluster: the context, then the cluster's 48-character name. */
typedef struct rrmClusterScope {
  RepositoryContext *Context;
  const char *Cluster;
} rrmClusterScope;



/* ---- repository requests ---- */
/*
 * The request is for this queue manager when its destination identifier is this queue manager's
 * or begins "SYSTEM.TEMPUUID."; the context then takes its origin, sender and channel. Otherwise
 * AKJ9412 (destination, origin) goes to the error log and 0x20009412 is answered (real).
 */
ReturnCode rrmCheckRecipient(ChannelWorkArea *wa, RepositoryContext *ctx, const rrmCOMMON *common) noexcept;
ReturnCode rrmQuiesceChannel(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *qmgr,
                             const char cluster[48]) noexcept;

#ifdef __cplusplus
}
#endif

#endif
