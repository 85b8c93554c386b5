/*
 * How a queue manager and a full repository introduce themselves to each
 * other (1017, definitions available; 1021, query all), what follows when a
 * repository stops being one, and the change of a namelist (1019) that
 * clustered queues, cluster channels or the repository role name.
 */
#ifndef CMD_REMOTE_QUERIES_NAMELISTS_H
#define CMD_REMOTE_QUERIES_NAMELISTS_H

#include <stdint.h>

#include "pending_publishing.h"
#include "repository_requests.h"

#define rrmRC_UNKNOWN_OBJECT 0x20009426u      /* AKJ9426: the main loop commits and goes on */
#define rrmRC_NOT_IN_CLUSTER 0x20009433u      /* AKJ9433 */
#define rrmRC_QUEUE_NAMES_FAILED 0x20009600u

#ifdef __cplusplus
#include <vector>

/* Every queue name of this queue manager, 48 characters each. 0 or 0x20009600. */
ReturnCode rrmGetQueueNames(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t *count,
                            std::vector<char> *names) noexcept;

/*
 * Reads a request's common block and its own object; false when it was consumed here (damaged:
 * dead-lettered; lacking a required part, or with needNames no cluster: AKJ9413 and a
 * first-failure report with the label and the mask received).
 */
bool rrmReadRequest(ChannelWorkArea *wa, RepositoryContext *ctx, FunctionId fid, const char *label,
                    const void *request, int32_t length, uint32_t required, rrmCOMMON *common, void *object,
                    const rrmPARM *table, int32_t size, const char **names, int32_t *count, bool needNames) noexcept;

extern "C" {
#endif

/* Handlers of 1017, 1021 and 1019: 0 for a request consumed, else a code. */
ReturnCode rrmDBAvailable(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                          int32_t length) noexcept;
ReturnCode rrmQueryAllDB(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                         int32_t length) noexcept;
ReturnCode rrmChangeNamelist(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, const void *request,
                             int32_t length) noexcept;

/* A full repository of the cluster stopped being one: own cluster-receivers go to another. */
ReturnCode rrmRemakeDBA(ChannelWorkArea *wa, RepositoryContext *ctx, const char cluster[48],
                        rfxCLUSTER_Q_MGR *oldRepository) noexcept;
/* Enumeration callbacks; rrmRemoveDBAFlag's scope is an rrmClusterScope. */
int32_t rrmRePublishCRD(ChannelWorkArea *wa, void *object, void *scope) noexcept;
int32_t rrmRemoveDBAFlag(ChannelWorkArea *wa, void *object, void *scope) noexcept;

/* *isRepositoryNamelist 1 when the queue manager's repository namelist is the one named. */
ReturnCode rrmInquireQmgrNamelist(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48],
                                  int32_t *isRepositoryNamelist) noexcept;
/* This queue manager becomes or ends full repository so that it is one of exactly the names given. */
ReturnCode rrmChangeQmgrReposNL(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names,
                                int32_t count) noexcept;
/* Republishes the queues, and the cluster channels, whose cluster namelist is the one named. */
ReturnCode rrmInquireQueueNamelist(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48],
                                   const char *names, int32_t count) noexcept;
ReturnCode rrmInquireChannelNamelist(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48],
                                     const char *names, int32_t count) noexcept;
/* The queue's type and its cluster name and cluster namelist (96 characters). 0 or 0x20009600. */
ReturnCode rrmGetQueueAttrs(ChannelWorkArea *wa, const char name[48], int32_t *type, char clusters[96]) noexcept;

/* Replaces the first NUL and everything after it, up to the length, by blanks. */
void rrmBlankPad(char *text, int32_t length) noexcept;

#ifdef __cplusplus
}
#endif

#endif
