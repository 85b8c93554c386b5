/*
 * Cluster queue managers as the repository manager keeps them: a queue
 * manager seen through one cluster channel, in three kinds of definition
 * that meet under one channel name:
 *   CRD  this queue manager's own cluster-receiver (CLUSRCVR Def);
 *   CSD  a cluster-sender the administrator defined towards a full
 *        repository (CLUSSDR Def), under a temporary identity made from its
 *        connection name until that repository publishes itself;
 *   CSA  the record of another queue manager built from its published
 *        cluster-receiver (CLUSSDR Auto).
 * Changes are merged per cluster by sequence number (rrmRecoClqMgr), one
 * record of a channel name carries InUse and at most one CLUSSDR Def
 * (rrmSetDupClqMgr), and what follows a stored change is decided by
 * rrmPubForClqMgr.
 */
#ifndef CMD_REMOTE_QUEUE_MANAGER_CHANGES_H
#define CMD_REMOTE_QUEUE_MANAGER_CHANGES_H

#include <stdint.h>

#include "pending_publishing.h"
#include "repository_requests.h"

/* Queue-manager flags beyond the cache's own names (object and cluster record alike). */
#define rrmQMF_JOINED 0x20u
#define rrmQMF_REFRESH 0x200u
#define rrmQMF_AWAITS_REPOS 0x400u
#define rrmQMF_ANNOUNCED 0x2000u
#define rrmQMF_STORED_MARK 0x4000u
#define rrmQMF_SUSPENDED_BY_REQUEST 0x1000u

/* Change flags: built by the receive step of one request, passed to storing, duplicates and publication. */
#define rrmCF_REMAKE_CSD 0x1u
#define rrmCF_MERGE_CSD 0x2u
#define rrmCF_PUBLISH 0x8u
#define rrmCF_KEEP_AUTO 0x10u
#define rrmCF_CSD_NOT_IN_USE 0x20u
#define rrmCF_NO_LONGER_REPOS 0x40u
#define rrmCF_NEW_REPOS 0x80u
#define rrmCF_CSD_NOT_REPOS 0x100u
#define rrmCF_UNSOLICITED 0x200u
#define rrmCF_PUBLISHER_REPOS 0x400u
#define rrmCF_REMOTE_DELETE_NEWER 0x800u
#define rrmCF_REMOTE_CREATED 0x1000u
#define rrmCF_SEVERAL_AUTO 0x2000u
#define rrmCF_OWN_RECEIVER 0x4000u
#define rrmCF_REMAKE_ANNOUNCEMENT 0x8000u
#define rrmCF_NOT_PUBLISHED 0x10000u
#define rrmCF_STAYS_AUTO 0x40000u

/* Operations of rrmUpdateClqMgr. */
#define rrmOP_STORE 1
#define rrmOP_DELETE 2
#define rrmOP_RESTATE 4

/* Change kinds and origins. */
#define rrmKIND_CHANGE 1
#define rrmKIND_DELETE 2
#define rrmKIND_RESTATE 4
#define rrmKIND_REMOVE 5
#define rrmORIGIN_LOCAL 1
#define rrmORIGIN_REMOTE 2

/* Duplicate actions. */
#define rrmDUP_NOTHING 0x80u
#define rrmDUP_GIVE_IN_USE 0x100u
#define rrmDUP_KEEP_IN_USE 0x200u
#define rrmDUP_GIVE_SDR_DEF 0x400u
#define rrmDUP_KEEP_SDR_DEF 0x800u
/* rrmCalcDupAct: a key the table does not hold. */
#define rrmDUP_NO_ACTION_KEY 999

/* Codes. */
#define rrmRC_NO_RECEIVER_IN_CLUSTER 0x00009419u /* 37913, AKJ9419 */
#define rrmRC_INVALID_UPDATE 0x20009415u
#define rrmRC_REMAKE_FAILED 0x20009425u

/* Prefixes of a cluster-sender's temporary identity. */
#define rrmTEMP_UUID_PREFIX "SYSTEM.TEMPUUID."
#define rrmTEMP_QMGR_PREFIX "SYSTEM.TEMPQMGR."

#ifdef __cplusplus
extern "C" {
#endif

/* Handler of 1001, 1005 and 1026; the force removal calls it with 1016. 0 when consumed, else a code. */
ReturnCode rrmChangeClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                           int32_t length) noexcept;
/* Applies one change of the kind and origin to the listed clusters. */
ReturnCode rrmRecoClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *newObject,
                         ClusterRecord *record, const char *clusterNames, int32_t clusterCount, int32_t kind,
                         int32_t origin) noexcept;
/* The current record among those of the new object's channel name, and change flags 0x1, 0x2, 0x2000, 0x4000. */
ReturnCode rrmGetCurClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *newObject, int32_t kind,
                           int32_t *found, rfxCLUSTER_Q_MGR **current, uint32_t *changeFlags) noexcept;
/* Stores (1, 4) or deletes (2) the object with its record, then duplicates and publication. */
ReturnCode rrmUpdateClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation, uint32_t changeFlags,
                           uint32_t oldRecordFlags, uint32_t requestFlags, rfxCLUSTER_Q_MGR *newObject,
                           rfxCLUSTER_Q_MGR *object, ClusterRecord *record, rfxCLUSTER_Q_MGR **stored,
                           int32_t *count, uint32_t currentFlags) noexcept;
/* 1 when both carry the same definition. */
int32_t rrmCmpClqMgr(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) noexcept;
/* 1 when both lead to the same destination (connection, mode and program names without case, transport). */
int32_t rrmCmpClqMgrDest(const rfxCLUSTER_Q_MGR *held, const rfxCLUSTER_Q_MGR *newObject) noexcept;
/*
 * The queue managers whose channel name (keyType 3), name (1) or identifier
 * (2) is the key, of the given states, into an array it allocates (room for
 * 100 first, then what the query reports); the caller frees *array. Only
 * objects with every bit of flagsMask are taken. A key beginning "*" takes
 * every queue manager of those states and flags that is known by its
 * cluster-receiver or its automatic cluster-sender, whatever its names.
 */
ReturnCode rrmMatchCLQMGRs(ChannelWorkArea *wa, RepositoryContext *ctx, uint32_t stateMask, int32_t keyType,
                           const char *key, int32_t *count, rfxCLUSTER_Q_MGR ***array,
                           uint32_t flagsMask = 0) noexcept;
/* Collects the objects whose state is in StateMask and whose flags share a bit with FlagMask; Count
 * goes on past Capacity so that the caller can retry with room for all. */
typedef struct rrmQARScope {
  rfxCLUSTER_Q_MGR **Items;
  int32_t Capacity;
  int32_t Count;
  uint32_t StateMask;
  uint32_t FlagMask;
} rrmQARScope;
int32_t rrmGenQARList(ChannelWorkArea *wa, void *body, void *data) noexcept;

/*
 * A cluster-sender's temporary identifier and name: the prefixes followed by
 * the last 32 characters of the connection name up to its end (first blank or
 * NUL, else the end of its 264 characters), or its first 32 characters when
 * the end lies within them; blank-padded to 48.
 */
void rrmTempIdentity(const char connectionName[264], char identifier[48], char name[48]) noexcept;

/* ---- duplicates ---- */
/* 1 when a's alteration stamp is newer than b's: a missing date is never newer. */
int32_t NewerAlteration(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) noexcept;
/* The duplicate action of the change: 0, or rrmDUP_NO_ACTION_KEY when the key is not in the table. */
int32_t rrmCalcDupAct(int32_t operation, uint32_t changeFlags, uint32_t requestFlags, uint32_t *action) noexcept;
/* Decides which record of the stored object's channel name is InUse and which keeps CLUSSDR Def. */
ReturnCode rrmSetDupClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation, uint32_t changeFlags,
                           uint32_t oldRecordFlags, uint32_t requestFlags, rfxCLUSTER_Q_MGR *stored) noexcept;

/* ---- temporary identities and summary flags ---- */
/* Remakes a hand-defined cluster-sender under the identity its repository published. */
ReturnCode rrmRemakeCSD(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *temporary,
                        rfxCLUSTER_Q_MGR *published, rfxCLUSTER_Q_MGR **result) noexcept;
/* Replaces the temporary identifier by the real one wherever this queue manager recorded it in the cluster. */
ReturnCode rrmReplaceTempUuid(ChannelWorkArea *wa, RepositoryContext *ctx, const char temporary[48],
                              const char real[48], const char cluster[48]) noexcept;
/* Sets the object's summary flags from the cluster records of recordsOf (often the object itself). */
ReturnCode rrmUpdateBaseFlags(rfxCLUSTER_Q_MGR *object, const rfxCLUSTER_Q_MGR *recordsOf) noexcept;

/* ---- what follows a stored change ---- */
ReturnCode rrmPubForClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation, uint32_t changeFlags,
                           uint32_t oldRecordFlags, uint32_t requestFlags, rfxCLUSTER_Q_MGR *newObject,
                           rfxCLUSTER_Q_MGR *stored, ClusterRecord *record, int32_t *count) noexcept;
/* Publishes a queue manager with 1001 (operation 1) or 1005; *published 1 when it went out. */
ReturnCode rrmPubClqMgr(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t operation, rfxCLUSTER_Q_MGR *object,
                        ClusterRecord *record, uint32_t oldRecordFlags, int32_t *published) noexcept;
/* Places again what had been placed with a repository that is no longer one. */
ReturnCode rrmRemakeNoLongerRepos(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object,
                                  ClusterRecord *record, int32_t remakeAnnouncement) noexcept;
/*
 * What this queue manager placed with oldRepository in the cluster, placed with others: every live
 * subscription of its own (one to everything is deleted; rrmRemakeSub is the step for one) and
 * every queue published there (rrmRemakeQPub). No repository found is logged, not returned.
 */
ReturnCode rrmRemakePlacings(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                             const char oldRepository[48]) noexcept;
/* The data of rrmRemakeSub and rrmRemakeQPub: the cluster and the repository no longer reached in it. */
typedef struct rrmRemakeSubScope {
  RepositoryContext *Context;
  const char *Cluster;    /* 48 characters */
  const char *Repository; /* 48 characters: the identifier of the repository that is no longer one */
  int32_t NoRepository;   /* set when no other repository was found for something */
} rrmRemakeSubScope;
int32_t rrmRemakeSub(ChannelWorkArea *wa, void *body, void *data) noexcept;
int32_t rrmRemakeQPub(ChannelWorkArea *wa, void *body, void *data) noexcept;
/* This queue manager's subscriptions placed in a cluster it has just joined; rrmRemakeSubNewClus per subscription. */
ReturnCode rrmRemakeAllSubsNewClus(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48]) noexcept;
int32_t rrmRemakeSubNewClus(ChannelWorkArea *wa, void *body, void *data) noexcept;
/* The repository announcements: this queue manager's receiver and 1017 to the repository. */
ReturnCode rrmInitCSD(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object,
                      ClusterRecord *record) noexcept;
ReturnCode rrmInitCRD(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object, ClusterRecord *record,
                      int32_t options) noexcept;
/* 1 when no live CSD of this queue manager with the identifier has a live record in the record's cluster. */
ReturnCode rrmCheckForUnsolicitedCSA(ChannelWorkArea *wa, RepositoryContext *ctx, const char identifier[48],
                                     const ClusterRecord *record, int32_t *unsolicited) noexcept;
/* Brings QmgrRecord flag 1 and the cache header into line with context flag 1. */
ReturnCode rrmUpdReposMgrForEveryClus(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept;
/* Sends the message just built: to the other full repositories, the listed ones, or two of the cluster. */
ReturnCode rrmPubPCF(ChannelWorkArea *wa, RepositoryContext *ctx, ClusterRecord *record, RepositoryPair *pair,
                     int32_t options, const char (*list)[48], int32_t listCount) noexcept;
/* Stops (start 0) or starts (1) a cluster-receiver's channel. */
typedef ReturnCode (*rrmChannelAction)(ChannelWorkArea *wa, const char channel[20], int32_t start);
/* The scope of rrmSusResClqMgr over this queue manager's cluster-receivers. */
typedef struct rrmSusResScope {
  RepositoryContext *Context;
  const char (*Names)[48];
  int32_t Count;
  int32_t Suspend;          /* 1 suspend, 0 resume */
  int32_t Forced;           /* a forced suspend neither marks the records nor stops the channel */
  int32_t NotFullyResumed;  /* out: a resumed record had not been suspended by request */
  rrmChannelAction Channel; /* null: the channel services' stop and start */
} rrmSusResScope;
/* Enumeration callback: applies a suspend or resume to one CRD; 0, or the code that stops the walk. */
int32_t rrmSusResClqMgr(ChannelWorkArea *wa, void *object, void *scope) noexcept;
/* 1 when the cluster is suspended; *position block x 256 + index. */
int32_t rrmInSusList(const RepositoryContext *ctx, const char name[48], int32_t *position) noexcept;

#ifdef __cplusplus
}
#endif

#endif
