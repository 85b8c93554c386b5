/*
 * STAND-INS for the channel responder entry rrxResponder and the caller
 * agent entry rriCallerEntry, as weak definitions: a real entry, once linked
 * into the channel library, takes the place of its stand-in without a change
 * here (then its definition goes from this file). Both answer 0x20009553
 * (not supported) and write no report: a partner's connection is not a
 * fault of this process, and the channel program writes the code it gets.
 * The responder's closes the conversation it was handed at once; the
 * caller's records the code with the channel name in the work area. The
 * seams that call them (agent_seams.cpp) stay.
 *
 * No state, no locks, nothing on disk.
 */
#include "conversations/conversations.h"
#include "kjm_rc.h"
#include "process/agent_seams.h"

extern "C" __attribute__((weak)) ReturnCode rrxResponder(const char *, Conversation *conv, int32_t) noexcept {
  (void)ccxFreeConv(conv, 0, 1);
  return rrcE_NOT_SUPPORTED;
}

extern "C" __attribute__((weak)) ReturnCode rriCallerEntry(const char *channelName, ChannelWorkArea *wa) noexcept {
  (void)rrxError(&wa->Error, rrcE_NOT_SUPPORTED, 0, 0, 20, channelName, 0, nullptr, 0, nullptr);
  return rrcE_NOT_SUPPORTED;
}
