/*
 * The recovery point of the transaction manager's repairs (repair_traps.h).
 *
 * No state, no locks. The frame that sets the jump point holds nothing with
 * a destructor, so the jump back from the signal handler skips none.
 */
#include "lqm/transactions/repair_traps.h"

#include <csetjmp>

#include "control_blocks.h"
#include "recovery.h"
#include "signals.h"
#include "threads.h"

__attribute__((noinline)) ReturnCode atmRunTrapped(
    ReturnCode (*work)(void *), void *arg, ReturnCode (*failed)(void *, atmTrapFailure, ReturnCode)) noexcept {
  xehRecoveryFrame frame;
  if (sigsetjmp(frame.Env, 1) != 0) {
    // Resumed from a fault inside the work: the handler has popped the point.
    if (ThreadControlBlock *t = xihQueryThreadEntry())
      t->Recovery.State = t->Recovery.Top < 0 ? xehSTATE_NONE : xehSTATE_ACTIVE;
    if (CSCtrl != nullptr && CSCtrl->Initialised)
      xehTrapSignalsF();
    else
      xehTrapSignalsUninitialisedF();
    return failed(arg, atmTRAP_FAULT, xecSTOP_ALL);
  }
  ReturnCode rc = xehPushRecovery(&frame);
  if (rc != 0) return failed(arg, atmTRAP_PUSH, rc);
  rc = work(arg);
  if (ReturnCode p = xehPopRecovery(&frame); p != 0) rc = failed(arg, atmTRAP_POP, p);
  return rc;
}
