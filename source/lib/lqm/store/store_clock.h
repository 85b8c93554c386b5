/*
 * The store's clock: milliseconds since 1970 as two words, high word first,
 * the form of a message's put time. Expiry reads it (the stamp test of a get
 * scan, the remaining expiry of a read); a test may put a clock of its own
 * in its place, per process.
 */
#ifndef LQM_STORE_STORE_CLOCK_H
#define LQM_STORE_STORE_CLOCK_H

#include "xcs_types.h"

KJM_BEGIN_C

typedef ReturnCode (*aqsClock)(uint32_t words[2]);

/* The current time: the clock set here, else the system's (xcsQueryTime). */
KJM_EXPORT ReturnCode aqsQueryTime(uint32_t words[2]) KJM_NOEXCEPT;
/* Replaces the clock in this process; null puts the system's back. */
KJM_EXPORT void aqsSetClock(aqsClock clock) KJM_NOEXCEPT;

KJM_END_C

#endif
