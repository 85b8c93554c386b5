/*
 * The channel initiator's throttle of channel starts and its two settings,
 * read once per process from the environment:
 *   KJ_START_INTERVAL  least milliseconds between two starts (unset or 0: no limit)
 *   KJ_CHIN_MIN_WAIT   least seconds the initiator's housekeeping waits (2)
 *
 * The throttle's state (the second of the last counted start and the starts
 * counted in it) is the process's own: initiators serving other queues
 * throttle their own starts. No locks beyond the process's own mutex;
 * nothing shared, nothing on disk.
 */
#ifndef REMOTE_INITIATOR_CHANNEL_START_THROTTLE_H
#define REMOTE_INITIATOR_CHANNEL_START_THROTTLE_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

#define rriNO_START_INTERVAL (-1)
#define rriDEFAULT_MIN_WAIT 2

typedef struct StartThrottle {
  int32_t IntervalMs; /* rriNO_START_INTERVAL: every start allowed */
  int32_t LastSecond; /* seconds since the epoch of the last counted start */
  int32_t Count;      /* starts counted in LastSecond, for intervals below a second */
} StartThrottle;

/* 0: a start may happen at now; else the seconds to wait (at least 1). Counts an allowed start. */
KJM_EXPORT int32_t rriCheckStartAt(StartThrottle *throttle, int32_t now) KJM_NOEXCEPT;
/* Reads the two settings once (verbose: prints them). */
KJM_EXPORT void SetPerformanceVariables(int32_t verbose) KJM_NOEXCEPT;
/* The process's throttle at the current time. */
KJM_EXPORT int32_t CheckChannelStart(int32_t verbose) KJM_NOEXCEPT;
/* Whether KJ_START_INTERVAL set a limit, and the least wait of the housekeeping in seconds. */
KJM_EXPORT int32_t rriStartIntervalSet(void) KJM_NOEXCEPT;
KJM_EXPORT int32_t rriMinimumWait(void) KJM_NOEXCEPT;

KJM_END_C

#endif
