/*
 * STAND-IN for the channel library's start and the channel
 * initiator's services (channel_services.h), until starting channels and the
 * caller agent are built; those replace this file and keep the calls.
 *
 * The operations answer as a queue manager without
 * running channels (no channel, no comms manager); a trigger message and a
 * channel command find no channel (recorded in the work area's error record,
 * which the initiator logs before its next get and goes on); the housekeeping
 * has no channel to look after. Nothing writes a report.
 *
 * No state, no locks, nothing on disk.
 */
#include "standins/channel_services.h"

#include <cstddef>
#include <cstring>

#include "configuration_files.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "trace.h"

namespace {

// The housekeeping's interval when no channel needs it: a minute.
constexpr int32_t kjmNoChannelCheckMs = 60000;

}  // namespace

// No channel is defined to the stand-in, so every operation on a named one finds none; there is no
// initiator program to start.
extern "C" ReturnCode rrxStartChannel(const char *, int32_t, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}

extern "C" ReturnCode rrxStartChannelInitiator(const char *, ChannelWorkArea *) noexcept {
  return rrcE_NO_COMMS_MANAGER;
}

extern "C" ReturnCode riiCheckChannels(ChannelWorkArea *, InitiatorEntry *entry, int32_t *waitMs, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_riiCheckChannels);
  if (entry != nullptr) entry->WakeCount = 0;
  // No retry timer can be due: the initiator waits for its next message.
  if (waitMs != nullptr) *waitMs = kjmNoChannelCheckMs;
  xtrFNC_EXIT(KJFN_riiCheckChannels, 0);
  return 0;
}

namespace {

ReturnCode no_channel(ChannelWorkArea *wa) {
  (void)rrxError(&wa->Error, rrcE_CHANNEL_NOT_FOUND, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  return rrcE_CHANNEL_NOT_FOUND;
}

}  // namespace

extern "C" ReturnCode riiTriggerMessage(ChannelWorkArea *wa, const KJMD *, const void *, int32_t, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_riiTriggerMessage);
  const ReturnCode rc = no_channel(wa);
  xtrFNC_EXIT(KJFN_riiTriggerMessage, rc);
  return rc;
}

extern "C" ReturnCode rriReadChannelCommand(ChannelWorkArea *wa, const KJMD *, const void *, int32_t, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rriReadChannelCommand);
  const ReturnCode rc = no_channel(wa);
  xtrFNC_EXIT(KJFN_rriReadChannelCommand, rc);
  return rc;
}
