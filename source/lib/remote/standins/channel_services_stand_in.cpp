/*
 * STAND-IN for the channel library's ping (channel_services.h), until ping is
 * built; it answers as a queue manager that knows no channel to ping.
 *
 * No state, no locks, nothing on disk.
 */
#include "standins/channel_services.h"

#include "kjm_rc.h"

extern "C" ReturnCode rrxPingChannel(const char *, void *, void *, ChannelWorkArea *) noexcept {
  return rrcE_CHANNEL_NOT_FOUND;
}
