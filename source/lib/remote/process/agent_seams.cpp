/*
 * The calls of the agent entries (agent_seams.h). No state, no locks.
 */
#include "process/agent_seams.h"

#include "conversations/conversations.h"
#include "session/caller_agent.h"
#include "session/channel_responder.h"

extern "C" ReturnCode rriCallResponder(const char qmName[48], Conversation *conv, int32_t asThread) noexcept {
  return rrxResponder(qmName, conv, asThread);
}

extern "C" ReturnCode rriCallCaller(const char channelName[20], ChannelWorkArea *wa) noexcept {
  return rriCallerEntry(channelName, wa);
}
