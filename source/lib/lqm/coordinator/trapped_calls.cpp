/*
 * Calls under a trap point (trapped_calls.h). The frame lives only in this
 * function, which holds no object with a destructor between the jump point
 * and the pop, as the recovery stack requires.
 */
#include "lqm/coordinator/trapped_calls.h"

#include <csetjmp>

#include "control_blocks.h"
#include "recovery.h"
#include "signals.h"
#include "threads.h"

extern "C" int tmiCallTrapped(intptr_t (*fn)(void *), void *argument, intptr_t *result, ReturnCode *pushed) noexcept {
  xehRecoveryFrame frame;
  *pushed = 0;
  if (sigsetjmp(frame.Env, 1) != 0) {
    // The handler has popped the point; the code that faulted may have left the signal
    // handling of the process changed, so it is set up again.
    const ThreadControlBlock *t = xihQueryThreadEntry();
    const int signal =
        t != nullptr && t->Recovery.LastSignal != 0 ? static_cast<int>(t->Recovery.LastSignal) : tmiTRAP_UNKNOWN_SIGNAL;
    (void)xehTrapSignalsF();
    return signal;
  }
  if ((*pushed = xehPushRecovery(&frame)) != 0) return tmiTRAP_NOT_PUSHED;
  *result = fn(argument);
  (void)xehPopRecovery(&frame);
  return 0;
}
