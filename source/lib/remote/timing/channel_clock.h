/*
 * The one clock of the channel code. Every fixed wait of the channels, the
 * transports and the client (a pause before reading what an out-of-step
 * partner sent, a receive time-out, a retry interval, a heartbeat) is asked of
 * it in milliseconds of nominal time, so that tests can shorten all of them at
 * once or take the waiting over entirely.
 *
 * Test builds (KJM_CRASH_POINTS) read KJM_CHANNEL_TIME_SCALE once per process:
 * a positive decimal factor applied to every nominal wait ("0.1" makes a 2 s
 * pause last 200 ms); a product build ignores it. rrxSetChannelClock installs a
 * clock of the caller's own (tests only); its waits see nominal times.
 *
 * Nothing here is shared between processes; the installed clock is read without
 * a lock and is installed before any channel thread runs.
 */
#ifndef REMOTE_CHANNEL_CLOCK_H
#define REMOTE_CHANNEL_CLOCK_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct ChannelClock {
  /* Nominal milliseconds since an arbitrary start; never goes back. */
  uint64_t (*NowMs)(void *context);
  /* Sleeps about that many nominal milliseconds. */
  void (*SleepMs)(void *context, uint64_t milliseconds);
  void *Context;
} ChannelClock;

/* Installs a clock, or the real one again for null. */
KJM_EXPORT void rrxSetChannelClock(const ChannelClock *clock) KJM_NOEXCEPT;
/* The nominal wait as real milliseconds under the test time scale (at least 1 for a wait above 0). */
KJM_EXPORT uint64_t rrxScaledMs(uint64_t nominalMs) KJM_NOEXCEPT;
/* Nominal now and sleep, through the installed clock. */
KJM_EXPORT uint64_t rrxClockNowMs(void) KJM_NOEXCEPT;
KJM_EXPORT void rrxClockSleepMs(uint64_t nominalMs) KJM_NOEXCEPT;

KJM_END_C

#endif
