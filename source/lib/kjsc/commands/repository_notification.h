/*
 * Repository notification: how a processor that changed an object of a
 * cluster tells the cluster repository manager. It fetches the object's
 * attributes through an internal inquiry (pcmGetObjectData: the inquiry's
 * reply is left in pReplyBuffer), looks there for a cluster name or cluster
 * namelist (pcmFindClusterNames), and has the request in pReplyBuffer
 * completed and put on SYSTEM.CLUSTER.COMMAND.QUEUE
 * (pcmSendDataToRepository), or the whole sequence run for an object
 * (pcmNotifyRepository).
 *
 * The internal inquiry, the search and the queue manager's identifier live in
 * repository_data.cpp; the sender and the notifier in
 * repository_requests.cpp. The repository manager takes the requests off the
 * queue; nobody waits for it.
 *
 * All of it works in the context of the running command, on its thread, and
 * never changes the command's own CompCode and Reason: a failure here is an
 * error reply of its own, after the command's change has taken effect.
 */
#ifndef KJSC_COMMANDS_REPOSITORY_NOTIFICATION_H
#define KJSC_COMMANDS_REPOSITORY_NOTIFICATION_H

#include "command_frame.h"

KJM_BEGIN_C

/* The cluster-name list parameter (5500) and the room it is given: 256 names. */
#define pcmCLUSTER_NAMES_PARAMETER 5500
#define pcmCLUSTER_LIST_AREA (KJCFSL_STRUC_LENGTH_FIXED + 256 * 48)

/* Runs the internal inquiry of the object of the current request: 0, or 2071 when storage is short. */
KJM_EXPORT int32_t pcmGetObjectData(PcfCommandContext *context, const char objectName[48]) KJM_NOEXCEPT;
/*
 * Looks for a cluster name (2029, 2035) or cluster namelist (2030, 2036) of
 * the object in pReplyBuffer; the first one found ends the search. With a
 * list (pcmCLUSTER_LIST_AREA bytes), fills it with the cluster names.
 */
KJM_EXPORT void pcmFindClusterNames(PcfCommandContext *context, int32_t *found, char clusterName[48],
                                    char namelistName[48], KJCFSL *list) KJM_NOEXCEPT;
/* Fills the list with the names of a namelist (Count 0 when they cannot be read). */
KJM_EXPORT void pcmGetClusterNameListNames(PcfCommandContext *context, const char namelistName[48],
                                           KJCFSL *list) KJM_NOEXCEPT;
/* The request code the repository manager receives for the command code left in the buffer. */
KJM_EXPORT int32_t pcmRepositoryRequestCode(int32_t command) KJM_NOEXCEPT;

/*
 * Builds the repository request of a deleted namelist in pReplyBuffer: the
 * context's command, the namelist's name (2010) and an empty list of cluster
 * names (5500).
 */
KJM_EXPORT void pcmBuildDeleteReposNL(PcfCommandContext *context, const char namelistName[48]) KJM_NOEXCEPT;

/* Notifies the repository of the object when it belongs to a cluster. */
KJM_EXPORT void pcmNotifyRepository(PcfCommandContext *context, const char objectName[48]) KJM_NOEXCEPT;
/* Completes the request in pReplyBuffer and puts it; the list, when given, is its last parameter. */
KJM_EXPORT void pcmSendDataToRepository(PcfCommandContext *context, const KJCFSL *list) KJM_NOEXCEPT;

/* The queue manager's identifier into the context's QMgrIdentifier: 0, or the failure code (replied). */
KJM_EXPORT int32_t pcmFillInUUID(PcfCommandContext *context) KJM_NOEXCEPT;
/* Append the cluster queue type (59) or the cluster queue-manager definition type (1084) to pReplyBuffer. */
KJM_EXPORT void pcmFillInClusterQType(PcfCommandContext *context) KJM_NOEXCEPT;
KJM_EXPORT void pcmFillInClusterChannelType(PcfCommandContext *context) KJM_NOEXCEPT;
/* The first channel type (1511) in pReplyBuffer into *channelType; left as it is when there is none. */
KJM_EXPORT void pcmFindChlType(PcfCommandContext *context, int32_t unused, int32_t *channelType) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
namespace pcm {
// pcmSendDataToRepository, telling its caller the reason of a put that failed (0 when it was put or
// nothing was to be sent); the requester has had the error reply either way.
int32_t SendToRepository(PcfCommandContext *context, const KJCFSL *list) noexcept;
// The error reply (CompCode 2, not the last) these routines send; the command's own outcome is the caller's.
void RepositoryErrorReply(PcfCommandContext *context, int32_t reason) noexcept;
}  // namespace pcm
#endif

#endif
