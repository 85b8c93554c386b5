/*
 * Calls into code the queue manager does not own (an XA switch's entry
 * function, a resource manager's XA entry points) under a trap point, so that
 * a synchronous fault inside them returns here instead of ending the process;
 * and the Linux layer's blocking of SIGALRM around an xa_open of a resource
 * manager that cannot bear the signal (lqm/unix/linux/xa_call_signals.cpp).
 *
 * Nothing here is shared or locked: the trap point lives on the calling
 * thread's recovery stack for the length of the call.
 */
#ifndef LQM_COORDINATOR_TRAPPED_CALLS_H
#define LQM_COORDINATOR_TRAPPED_CALLS_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

#define tmiTRAP_NOT_PUSHED (-2)
#define tmiTRAP_UNKNOWN_SIGNAL (-1)

/* Calls fn(argument) under a trap point: 0 when it returned (*result holds its value), the
   number of a synchronous signal raised inside it (-1 when the signal is not known; signal
   handling is set up again), or -2 when no trap point could be pushed (*pushed holds the
   code and fn was not called). */
KJM_EXPORT int tmiCallTrapped(intptr_t (*fn)(void *), void *argument, intptr_t *result,
                              ReturnCode *pushed) KJM_NOEXCEPT;

/* Blocks SIGALRM for the calling thread: whether it was blocked before (-1: the mask could
   not be read, nothing changed). tmsRestoreAlarm unblocks it unless it was blocked before. */
KJM_EXPORT int tmsBlockAlarm(void) KJM_NOEXCEPT;
KJM_EXPORT void tmsRestoreAlarm(int wasBlocked) KJM_NOEXCEPT;

KJM_END_C

#endif
