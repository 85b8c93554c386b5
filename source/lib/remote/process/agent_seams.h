/*
 * The one place each where a channel process passes to an agent entry:
 *  - rriCallResponder: an accepted conversation passes from the listener to
 *    the channel responder rrxResponder (queue manager name, conversation, as
 *    thread), which owns the conversation from then on and closes and frees
 *    it before it returns;
 *  - rriCallCaller: the channel program runkjchl runs its channel through the
 *    caller agent entry rriCallerEntry (channel name, work area): 0 after a
 *    normal end, else 0x20009999 with the failure in the work area.
 */
#ifndef REMOTE_PROCESS_AGENT_SEAMS_H
#define REMOTE_PROCESS_AGENT_SEAMS_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

struct Conversation;

KJM_EXPORT ReturnCode rriCallResponder(const char qmName[48], struct Conversation *conv,
                                       int32_t asThread) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriCallCaller(const char channelName[20], ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#endif
