/*
 * The caller agent and the end of every channel session.
 *
 *   rriCallerEntry  runs a channel this queue manager starts (sender, server,
 *                   requester, cluster-sender): definition, session, agent, end.
 *   rriCallerThread the same as the body of a thread that a starter gave a
 *                   CallerStartBlock (the thread frees the block).
 *   rriFreeSess     ends a session, caller's or responder's: backs out what is
 *                   not in doubt, tells the partner with a final status, closes
 *                   the conversation, the synchronisation file and the
 *                   transmission queue, saves the status and frees the entry.
 *
 * Everything belongs to the thread that runs the channel. A process that dies
 * mid-channel leaves its status entry to the table's dead-owner scan and its
 * unit of work to the queue manager (backed out, or in doubt when prepared).
 */
#ifndef REMOTE_CALLER_AGENT_H
#define REMOTE_CALLER_AGENT_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* What a starter hands rriCallerThread, allocated with xcsGetMem component 20. */
typedef struct CallerStartBlock {
  char QMgrName[48];
  char ChannelName[20];
  uint16_t Flags; /* ORed into the work area's flags */
  uint16_t Reserved;
} CallerStartBlock;
#ifdef __cplusplus
static_assert(sizeof(CallerStartBlock) == 72, "start block layout");
#endif

/* 0 after a normal end, else 0x20009999 with the failure in the work area (and the error log). */
KJM_EXPORT ReturnCode rriCallerEntry(const char channelName[20], ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Thread body: builds a thread's work area for the block, runs the channel, frees the block. */
KJM_EXPORT void *rriCallerThread(void *startBlock) KJM_NOEXCEPT;
/*
 * Ends the work area's session (none: nothing). The channel's failure stays
 * in the work area; a stop that was asked for is recorded as 0x10009528.
 * *initiatorFound (may be null) is 0: no completion message is written yet.
 * Returns the final status segment's send result, 0 as a rule.
 */
KJM_EXPORT ReturnCode rriFreeSess(int32_t ignored, const char channelName[20], ChannelWorkArea *wa,
                                  int32_t *initiatorFound) KJM_NOEXCEPT;

KJM_END_C

#endif
