/*
 * The workload choice: one destination among the candidates the cluster cache
 * knows for a cluster queue, a queue manager or a full repository, ranked by
 * put inhibition, locality, membership and channel state, then by network
 * priority and by how long ago each was chosen, and offered to the
 * cluster-workload exit (workload_exit.h).
 */
#ifndef REMOTE_CACHE_WORKLOAD_CHOICE_H
#define REMOTE_CACHE_WORKLOAD_CHOICE_H

#include "cache/workload_exit.h"

KJM_BEGIN_C

#define rfxCHOICE_CAPACITY 50
#define rfxNETWORK_PRIORITY_OFFSET 1548u /* in the cluster-receiver definition */

/* Rank terms. */
#define rfxRANK_PUT_ENABLED 0x1000000u
#define rfxRANK_LOCAL 0x100000u
#define rfxRANK_JOINED 0x10000u
#define rfxRANK_CHANNEL_BEST 0x4000u
#define rfxRANK_CHANNEL_MOVING 0x3000u
#define rfxRANK_CHANNEL_RETRYING 0x2000u
#define rfxRANK_CHANNEL_OTHER 0x1000u
#define rfxRANK_REPOSITORY_LOCAL 0x100u

/* The channel states a KJWDR holds: the public status values the channel programs publish. */
#define rfxCHANNEL_INACTIVE 0
#define rfxCHANNEL_BINDING 1
#define rfxCHANNEL_STARTING 2
#define rfxCHANNEL_RUNNING 3
#define rfxCHANNEL_STOPPING 4
#define rfxCHANNEL_RETRYING 5
#define rfxCHANNEL_STOPPED 6
#define rfxCHANNEL_INITIALIZING 13

#define rfxQMF_JOINED 0x20u
#define rfxQMF_AWAITS_REPOS 0x400u
#define rfxQMF_NOT_FOR_REPOS 0x4000u

/*
 * Chooses among n gathered candidates. With a queue array, both arrays hold
 * 2n entries: the ranked candidates are copied behind the gathered ones and
 * offered to the exit from there. The outputs are the gathered index and its
 * entries. 0, 0x20800825 (none), 0x208008dc (the best is put-inhibited), or
 * the exit call's failure.
 */
KJM_EXPORT ReturnCode rfiChooseOne(ChannelWorkArea *wa, CacheHandle *h, WLMCallHeader *header, KJWXP *parms,
                                   int32_t repository, int32_t n, rfxCLUSTER_Q_MGR **qmgrs, rfxCLUSTER_Q **queues,
                                   rfxCLUSTER_Q_MGR **chosenQMgr, rfxCLUSTER_Q **chosenQueue,
                                   int32_t *index) KJM_NOEXCEPT;
/* An instance of a cluster queue; each set keeps only the chosen object registered. */
KJM_EXPORT ReturnCode rfxChooseQ(ChannelWorkArea *wa, CacheHandle *h, const char name[48], WLMCallHeader *header,
                                 KJWXP *parms, rfxCLUSTER_Q_MGR **chosenQMgr, rfxCLUSTER_Q **chosenQueue,
                                 int32_t options, int32_t *qmgrSet, int32_t *queueSet) KJM_NOEXCEPT;
/* A queue manager by name (1) or identifier (2), or one hosting a queue-manager alias of the name. */
KJM_EXPORT ReturnCode rfxChooseQMGR(ChannelWorkArea *wa, CacheHandle *h, int32_t keyType, const char *key,
                                    WLMCallHeader *header, KJWXP *parms, rfxCLUSTER_Q_MGR **chosen, int32_t options,
                                    int32_t *alias, int32_t *noRefresh, int32_t *set) KJM_NOEXCEPT;
/* A full repository of the cluster other than the one identified. */
KJM_EXPORT ReturnCode rfxChooseReposQMGR(ChannelWorkArea *wa, CacheHandle *h, const char cluster[48],
                                         const char *excludeIdentifier, WLMCallHeader *header, KJWXP *parms,
                                         rfxCLUSTER_Q_MGR **chosen, int32_t *set) KJM_NOEXCEPT;

KJM_END_C

#endif
