/*
 * Guarded updates of shared records (see guarded_updates.h).
 *
 * The recovery point is set in a function of its own, so that nothing of the
 * caller's frame is live across the long jump; what the fault path needs (the
 * saved signal mask and whether it was changed) lives in the caller's frame
 * and is reached through pointers.
 */
#include <csetjmp>
#include <csignal>

#include "ffst.h"
#include "guarded_updates.h"
#include "recovery.h"
#include "signals.h"
#include "trace.h"

namespace {


__attribute__((noinline)) ReturnCode run_under_recovery(FunctionId fid, uint32_t probe,
                                                        xllGuardedBody body, void *context,
                                                        sigset_t *saved, volatile int *blocked) {
  xehRecoveryFrame frame;
  if (sigsetjmp(frame.Env, 1) != 0) {
    // The handler has popped the point and put back the function-stack depth.
    xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe + 2, xecSTOP_ALL, xcsInserts(), nullptr,
            0, 0);
    return xecSTOP_ALL;
  }
  ReturnCode rc = xehPushRecovery(&frame);
  if (rc != 0) {
    xcsFFSTUnexpectedRC(fid, probe + 1, rc);
    return xecSTOP;
  }
  if (xehBlockSignalsF(fid, saved) == 0) *blocked = 1;
  rc = body(context);
  ReturnCode popped = xehPopRecovery(&frame);
  if (popped != 0) {
    xcsFFSTUnexpectedRC(fid, probe + 3, popped);
    rc = xecSTOP;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode xllRunGuarded(FunctionId fid, uint32_t probe, SpinLock *lock,
                                    xllGuardedBody body, void *context) noexcept {
  ReturnCode rc = xllSpinLockSlowRequest(lock, -1);
  if (rc != 0) {
    if (!xcsIsStopCode(rc)) {
      xcsFFSTUnexpectedRC(fid, probe, rc);
      rc = xecSTOP_ALL;
    }
    return rc;
  }
  sigset_t saved;
  volatile int blocked = 0;
  rc = run_under_recovery(fid, probe, body, context, &saved, &blocked);
  ReturnCode released = xllSpinLockRelease(lock);
  if (released != 0) {
    xcsFFSTUnexpectedRC(fid, probe + 4, released);
    if (rc == 0) rc = xecSTOP;
  }
  if (blocked) xehUnblockSignalsF(fid, &saved);
  return rc;
}

extern "C" ReturnCode xllRunRecoverable(FunctionId fid, uint32_t probe, xllGuardedBody body,
                                        void *context, xllGuardedBody release) noexcept {
  sigset_t saved;
  volatile int blocked = 0;
  ReturnCode rc = run_under_recovery(fid, probe, body, context, &saved, &blocked);
  if (release != nullptr) {
    ReturnCode released = release(context);
    if (released != 0 && rc == 0) rc = released;
  }
  if (blocked) xehUnblockSignalsF(fid, &saved);
  return rc;
}
