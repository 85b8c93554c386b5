/*
 * Spin locks: the cheapest lock the processes of a machine share. The lock is
 * embedded in the shared record it guards; a waiter that finds the recorded
 * holder dead takes the lock over under the fix lock (semaphore 1 of the
 * subpools lock set) and then repairs what the holder left half-changed.
 *
 * SpinLock (8 bytes, in shared memory):
 *   offset size
 *        0    1  lock byte: '1' (0x31) free, 0 held
 *        1    3  reserved, 0
 *        4    4  holder: process id of the holder, -1 none
 * The holder word decides: it is taken by a compare-exchange from -1 (or from
 * a dead holder's id) and given back by a store of -1; the byte follows it.
 */
#ifndef SPIN_LOCKS_H
#define SPIN_LOCKS_H

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct SpinLock {
  uint8_t Lock;
  uint8_t Reserved[3];
  int32_t Holder;
} SpinLock;

#define xllSPIN_FREE ((uint8_t)'1')
#define xllSPIN_HELD ((uint8_t)0)
#define xllSPIN_NO_HOLDER (-1)

/* The interface every other module calls (traced). */
KJM_EXPORT ReturnCode xllSpinLockInit(SpinLock *lock) KJM_NOEXCEPT;
/* timeout 0: one attempt (0x10806020 when busy); any other value: wait until obtained. */
KJM_EXPORT ReturnCode xllSpinLockRequest(SpinLock *lock, int32_t timeout) KJM_NOEXCEPT;
/* As xllSpinLockRequest, without re-establishing the trace status. */
KJM_EXPORT ReturnCode xllSpinLockSlowRequest(SpinLock *lock, int32_t timeout) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllSpinLockRelease(SpinLock *lock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllSpinLockTransferLock(SpinLock *lock, int32_t pid) KJM_NOEXCEPT;

/* The primitives behind them (only xllOSSpinLockInit traces). */
KJM_EXPORT ReturnCode xllOSSpinLockInit(SpinLock *lock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllOSSpinLockTry(SpinLock *lock, uint32_t *obtained) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllOSSpinLockLock(SpinLock *lock, int32_t timeout) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllOSSpinLockWaitLock(SpinLock *lock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllOSSpinLockRecoverLock(SpinLock *lock, int32_t deadPid,
                                               uint32_t *obtained) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllOSSpinLockUnlock(SpinLock *lock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllOSSpinLockTransferLock(SpinLock *lock, int32_t pid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllOSSpinLockLockForFix(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xllOSSpinLockReleaseForFix(void) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(SpinLock) == 8 && offsetof(SpinLock, Holder) == 4 && alignof(SpinLock) == 4,
              "SpinLock layout");
static_assert(std::is_standard_layout_v<SpinLock>, "SpinLock is a plain record");
#endif

#endif
