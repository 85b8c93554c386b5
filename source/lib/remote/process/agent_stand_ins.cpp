/*
 * STAND-IN for the caller agent entry rriCallerEntry, as a weak definition:
 * the real entry, once linked into the channel library, takes its place
 * without a change here (then this file goes). It answers 0x20009553 (not
 * supported) and writes no report: the channel program writes the code it
 * gets. It records the code, what is missing and the channel name in the
 * work area. The
 * seam that calls it (agent_seams.cpp) stays.
 *
 * No state, no locks, nothing on disk.
 */
#include "conversations/conversations.h"
#include "kjm_rc.h"
#include "process/agent_seams.h"

extern "C" __attribute__((weak)) ReturnCode rriCallerEntry(const char *channelName, ChannelWorkArea *wa) noexcept {
  (void)rrxError(&wa->Error, rrcE_NOT_SUPPORTED, 0, 0, -1, "caller agent", 20, channelName, 0, nullptr);
  return rrcE_NOT_SUPPORTED;
}
