/*
 * Guarded updates: a change of shared records that other processes walk (a
 * quick-cell pool, the semaphore anchor's lists) runs under the records' spin
 * lock, with a recovery point pushed and asynchronous signals blocked, so that
 * a fault on damaged memory ends the request instead of the process, and no
 * signal handler runs while the lock is held.
 *
 * Order: lock, push, block; the body; pop, release, unblock. The body must
 * hold no object with a destructor: a fault leaves it by a long jump.
 */
#ifndef GUARDED_UPDATES_H
#define GUARDED_UPDATES_H

#include "spin_locks.h"
#include "xcs_types.h"

KJM_BEGIN_C

typedef ReturnCode (*xllGuardedBody)(void *context);

/*
 * Runs body(context) as a guarded update of the function fid. Reports use the
 * probes from probe on:
 *   probe     the lock was refused (the stop codes pass unreported): 0x40406110
 *   probe+1   no recovery point could be pushed (stack full, no thread block): 0x40406109
 *   probe+2   a fault inside the body: 0x40406110
 *   probe+3   the recovery point could not be popped: 0x40406109
 *   probe+4   the lock could not be released: 0x40406109
 * Otherwise the result is the body's.
 */
KJM_EXPORT ReturnCode xllRunGuarded(FunctionId fid, uint32_t probe, SpinLock *lock,
                                    xllGuardedBody body, void *context) KJM_NOEXCEPT;

/*
 * The same for work that something other than a spin lock serialises, which
 * the caller has taken already (a guard semaphore): push, block, the body,
 * pop, then release(context) when release is not null, then unblock. Probes
 * probe+1 to probe+3 as above; a failing release makes its code the result
 * when the body succeeded.
 */
KJM_EXPORT ReturnCode xllRunRecoverable(FunctionId fid, uint32_t probe, xllGuardedBody body,
                                        void *context, xllGuardedBody release) KJM_NOEXCEPT;

KJM_END_C

#endif
