/*
 * Spin locks in shared memory: the lock byte and the process id of its holder,
 * so that a waiter can tell when the holder died.
 *
 * The holder word decides: the lock is taken by one compare-exchange of the
 * holder from -1 to the taker's id, and given back by one store of -1, so that
 * the lock and the name of its holder change in the same instruction; the byte
 * follows it (0 once taken, '1' before the release). A take-over of a dead
 * holder's lock is the same compare-exchange from the dead id, serialised
 * machine-wide by the fix lock, semaphore 1 of the subpools lock set, taken
 * with SEM_UNDO so that the kernel gives it back when its holder dies too.
 * (A wider exchange of byte and holder together would not do: the records
 * that embed a lock are only word-aligned, and an eight-byte locked operation
 * that straddles a cache line is a split lock.)
 *
 * Crash: every state a kill can leave is one a waiter can take: holder -1 is
 * free whatever the byte says; a dead process's id is taken over. The taker of
 * a dead holder's lock holds whatever that process left half-changed; the users
 * of each lock repair that state.
 *
 * No uncontended request or release makes a system call.
 */
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common_services.h"
#include "control_blocks.h"
#include "ffst.h"
#include "processes.h"
#include "spin_locks.h"
#include "trace.h"
#include "undo_locks.h"

namespace {

constexpr int kSpinReads = 100;
constexpr uint32_t kSleepStepMicros = 100;
constexpr uint32_t kSleepCeilingMicros = 100000;
constexpr uint32_t kTracedCheckEvery = 1000;
constexpr unsigned short kFixLockSemaphore = 1;

inline int32_t own_pid() { return CSCtrl != nullptr ? CSCtrl->Pid : static_cast<int32_t>(getpid()); }

inline int32_t load_holder(const SpinLock *lock) {
  return __atomic_load_n(&lock->Holder, __ATOMIC_ACQUIRE);
}
inline void store_holder(SpinLock *lock, int32_t pid) {
  __atomic_store_n(&lock->Holder, pid, __ATOMIC_RELEASE);
}
// Takes the lock from the holder expected (-1: free; a dead process's id).
inline bool claim(SpinLock *lock, int32_t expected, int32_t pid) {
  if (!__atomic_compare_exchange_n(&lock->Holder, &expected, pid, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return false;
  __atomic_store_n(&lock->Lock, xllSPIN_HELD, __ATOMIC_RELAXED);
  return true;
}

void give_up_processor() { sched_yield(); }

void sleep_micros(uint32_t micros) {
  timespec ts{static_cast<time_t>(micros / 1000000u), static_cast<long>(micros % 1000000u) * 1000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" ReturnCode xllOSSpinLockInit(SpinLock *lock) noexcept {
  xtrCEI_ENTRY(KJFN_xllOSSpinLockInit);
  lock->Reserved[0] = lock->Reserved[1] = lock->Reserved[2] = 0;
  store_holder(lock, xllSPIN_NO_HOLDER);
  __atomic_store_n(&lock->Lock, xllSPIN_FREE, __ATOMIC_RELEASE);
  xtrCEI_EXIT(KJFN_xllOSSpinLockInit, 0);
  return 0;
}

extern "C" ReturnCode xllOSSpinLockTry(SpinLock *lock, uint32_t *obtained) noexcept {
  *obtained = claim(lock, xllSPIN_NO_HOLDER, own_pid()) ? 1u : 0u;
  return 0;
}

extern "C" ReturnCode xllOSSpinLockLockForFix(void) noexcept {
  xtrCEI_ENTRY(KJFN_xllOSSpinLockLockForFix);
  ReturnCode rc = 0;
  if (CSCtrl == nullptr) {
    rc = xecSTOP;
  } else if (CSCtrl->SubpoolsLockSemId < 0) {
    rc = AccessSubpoolsLock();
  }
  if (rc == 0) {
    int error = xcsTakeUndoLock(CSCtrl->SubpoolsLockSemId, kFixLockSemaphore);
    if (error != 0) {
      xcsFFSTSystemCall(KJFN_xllOSSpinLockLockForFix, 0, "semop", error);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(KJFN_xllOSSpinLockLockForFix, rc);
  return rc;
}

extern "C" ReturnCode xllOSSpinLockReleaseForFix(void) noexcept {
  xtrCEI_ENTRY(KJFN_xllOSSpinLockReleaseForFix);
  ReturnCode rc = 0;
  int error = 0;
  if (CSCtrl == nullptr || CSCtrl->SubpoolsLockSemId < 0) {
    rc = xecSTOP;
  } else if ((error = xcsGiveUndoLock(CSCtrl->SubpoolsLockSemId, kFixLockSemaphore)) != 0) {
    xcsFFSTSystemCall(KJFN_xllOSSpinLockReleaseForFix, 0, "semop", error);
    rc = xecSTOP;
  }
  xtrCEI_EXIT(KJFN_xllOSSpinLockReleaseForFix, rc);
  return rc;
}

extern "C" ReturnCode xllOSSpinLockRecoverLock(SpinLock *lock, int32_t deadPid,
                                               uint32_t *obtained) noexcept {
  *obtained = 0;
  ReturnCode rc = xllOSSpinLockLockForFix();
  if (rc == 0) {
    // Under the fix lock only one waiter can see the dead id still there; the
    // others find their own or another waiter's id and go back to waiting.
    if (claim(lock, deadPid, own_pid())) *obtained = 1;
    rc = xllOSSpinLockReleaseForFix();
  }
  return rc;
}

namespace {

// One look at the holder of a taken lock: a holder that has ended (a zombie
// included) hands the lock over. 0 with *obtained, or the recovery's code.
ReturnCode take_from_dead_holder(SpinLock *lock, bool traced, uint32_t *obtained) {
  *obtained = 0;
  const int32_t holder = load_holder(lock);
  if (holder == xllSPIN_NO_HOLDER) return 0;
  const bool gone = traced ? xcsCheckProcess(holder) != 0 : !xcsIsProcessAlive(holder);
  if (!gone) return 0;
  xllOSSpinLockTry(lock, obtained);
  if (*obtained != 0 || load_holder(lock) != holder) return 0;
  return xllOSSpinLockRecoverLock(lock, holder, obtained);
}

}  // namespace

extern "C" ReturnCode xllOSSpinLockWaitLock(SpinLock *lock) noexcept {
  uint32_t passes = 0;
  uint32_t sleepMicros = 0;
  for (;;) {
    uint32_t obtained = 0;
    xllOSSpinLockTry(lock, &obtained);
    if (obtained) return 0;

    const ReturnCode rc = take_from_dead_holder(lock, passes % kTracedCheckEvery == 0, &obtained);
    if (rc != 0) return rc;
    if (obtained) return 0;

    bool freed = false;
    for (int i = 0; i < kSpinReads && !freed; ++i) {
      freed = __atomic_load_n(&lock->Holder, __ATOMIC_RELAXED) == xllSPIN_NO_HOLDER;
      if (!freed) __builtin_ia32_pause();
    }
    if (freed) continue;

    ++passes;
    if (passes % 2 == 1) {
      give_up_processor();
    } else {
      if (sleepMicros < kSleepCeilingMicros) sleepMicros += kSleepStepMicros;
      sleep_micros(sleepMicros);
    }
  }
}

extern "C" ReturnCode xllOSSpinLockLock(SpinLock *lock, int32_t timeout) noexcept {
  if (timeout == 0) {
    // Not waiting, but judged as a wait would judge: a dead holder holds nothing.
    uint32_t obtained = 0;
    xllOSSpinLockTry(lock, &obtained);
    if (!obtained) {
      const ReturnCode rc = take_from_dead_holder(lock, false, &obtained);
      if (rc != 0) return rc;
    }
    return obtained ? 0u : static_cast<ReturnCode>(xecL_W_TIMEOUT);
  }
  // Every other timeout waits until the lock is obtained: callers rely on it.
  return xllOSSpinLockWaitLock(lock);
}

extern "C" ReturnCode xllOSSpinLockUnlock(SpinLock *lock) noexcept {
  // The byte first: once the holder is -1 the next taker writes the byte, and
  // a late '1' from here must not overwrite its 0.
  __atomic_store_n(&lock->Lock, xllSPIN_FREE, __ATOMIC_RELAXED);
  store_holder(lock, xllSPIN_NO_HOLDER);
  return 0;
}

extern "C" ReturnCode xllOSSpinLockTransferLock(SpinLock *lock, int32_t pid) noexcept {
  store_holder(lock, pid);
  return 0;
}

extern "C" ReturnCode xllSpinLockInit(SpinLock *lock) noexcept {
  xtrCEI_ENTRY(KJFN_xllSpinLockInit);
  ReturnCode rc = xllOSSpinLockInit(lock);
  xtrCEI_EXIT(KJFN_xllSpinLockInit, rc);
  return rc;
}

extern "C" ReturnCode xllSpinLockRequest(SpinLock *lock, int32_t timeout) noexcept {
  xtrCEI_ENTRY(KJFN_xllSpinLockRequest);
  ReturnCode rc = xllOSSpinLockLock(lock, timeout);
  xtrEstablishTraceStatus();
  xtrCEI_EXIT(KJFN_xllSpinLockRequest, rc);
  return rc;
}

extern "C" ReturnCode xllSpinLockSlowRequest(SpinLock *lock, int32_t timeout) noexcept {
  xtrCEI_ENTRY(KJFN_xllSpinLockSlowRequest);
  ReturnCode rc = xllOSSpinLockLock(lock, timeout);
  xtrCEI_EXIT(KJFN_xllSpinLockSlowRequest, rc);
  return rc;
}

extern "C" ReturnCode xllSpinLockRelease(SpinLock *lock) noexcept {
  xtrCEI_ENTRY(KJFN_xllSpinLockRelease);
  ReturnCode rc = xllOSSpinLockUnlock(lock);
  xtrCEI_EXIT(KJFN_xllSpinLockRelease, rc);
  return rc;
}

extern "C" ReturnCode xllSpinLockTransferLock(SpinLock *lock, int32_t pid) noexcept {
  xtrCEI_ENTRY(KJFN_xllSpinLockTransfer);
  ReturnCode rc = xllOSSpinLockTransferLock(lock, pid);
  xtrCEI_EXIT(KJFN_xllSpinLockTransfer, rc);
  return rc;
}
