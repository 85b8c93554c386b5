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
 * The internal inquiry and the search are real (repository_data.cpp). The
 * sender and the notifier are not built yet: their stand-in
 * (repository_notification_stand_in.cpp) records each call it is given in
 * this process and sends nothing.
 *
 * All of it works in the context of the running command, on its thread.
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

/*
 * What the stand-in of the notifier and the sender was given, one record per
 * call, the latest pcmREPOSITORY_RECORDS of this process.
 */
#define pcmREPOSITORY_RECORDS 64
#define pcmREPOSITORY_NOTIFY 1
#define pcmREPOSITORY_SEND 2
typedef struct pcmRepositoryCall {
  int32_t Kind;          /* pcmREPOSITORY_NOTIFY or pcmREPOSITORY_SEND */
  int32_t BufferCommand; /* the Command of pReplyBuffer when called */
  int32_t RequestCode;   /* the request code it stands for */
  int32_t ListCount;     /* the list's Count; -1 without one */
  char ObjectName[48];   /* notify: the object; send: the first 2016 or 2010 string, else blanks */
} pcmRepositoryCall;
KJM_EXPORT const pcmRepositoryCall *pcmRepositoryCalls(uint32_t *count) KJM_NOEXCEPT;
/* The bytes of pReplyBuffer as the latest call of the sender was given them (header and parameters). */
KJM_EXPORT const char *pcmLastRepositoryMessage(int32_t *length) KJM_NOEXCEPT;
KJM_EXPORT void pcmForgetRepositoryCalls(void) KJM_NOEXCEPT;

KJM_END_C

#endif
