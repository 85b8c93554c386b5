/*
 * Recovery points: a stretch of code that may fault on shared memory another
 * process left damaged records a point first; a synchronous fault inside it
 * returns to the innermost point instead of ending the process.
 *
 *   xehRecoveryFrame frame;
 *   if (sigsetjmp(frame.Env, 1) != 0) {
 *     // fault path: the handler has popped the point and restored the
 *     // function-stack depth; undo what can be undone
 *     return xecSTOP_ALL;
 *   }
 *   if ((rc = xehPushRecovery(&frame)) != 0) return rc;
 *   ... the work that may fault ...
 *   xehPopRecovery(&frame);
 *
 * Locals read on the fault path must be volatile, and no object with a
 * destructor may live in the frame between sigsetjmp and the pop.
 */
#ifndef RECOVERY_H
#define RECOVERY_H

#include <setjmp.h>
#include <signal.h>

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct xehRecoveryFrame {
  sigjmp_buf Env;
  uint32_t SavedState;
} xehRecoveryFrame;

/* Copies the frame's context onto the thread's stack; 0x20806095 when nine are there. */
KJM_EXPORT ReturnCode xehPushRecovery(xehRecoveryFrame *frame) KJM_NOEXCEPT;
/* Removes the innermost point; 0x20806096 when there is none. */
KJM_EXPORT ReturnCode xehPopRecovery(xehRecoveryFrame *frame) KJM_NOEXCEPT;

/*
 * The handler of SIGSEGV, SIGFPE and SIGBUS (and, through the signal monitor,
 * of SIGHUP, SIGINT, SIGQUIT and SIGTERM, with no information or context):
 * resumes the thread at its innermost recovery point, or condemns and ends the
 * process. It returns only when it passes a fault on to the application.
 */
KJM_EXPORT void xehExceptionHandler(int signal, siginfo_t *info, void *context) KJM_NOEXCEPT;

/* For applications that are ending abnormally: condemns the process. */
KJM_EXPORT void akjAbnormalTerminationCleanup(void) KJM_NOEXCEPT;

KJM_END_C

#endif
