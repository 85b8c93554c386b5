/*
 * The process-wide lock of the application library's threads: a connect holds
 * it from its look-up by thread until its block exists, and a disconnect
 * around its clear-up, so that the two never interleave between threads.
 */
#ifndef LOCAL_THREADS_H
#define LOCAL_THREADS_H

#include "xcs_types.h"

KJM_BEGIN_C

/*
 * Takes the lock (a recursive thread mutex, created on first use), waiting;
 * *taken is 1 when it is held, 0 otherwise. 0, a stop code, or 0x20800893
 * after a report.
 */
KJM_EXPORT ReturnCode zutLockLocalThreads(uint32_t *taken) KJM_NOEXCEPT;
/* Gives back one taking. 0, a stop code, or 0x20800893 after a report. */
KJM_EXPORT ReturnCode zutUnlockLocalThreads(void) KJM_NOEXCEPT;

KJM_END_C

#endif
