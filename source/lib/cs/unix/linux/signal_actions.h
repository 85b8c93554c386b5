/*
 * What the exception handler and the signal monitor share inside the library:
 * installing and putting back the actions of SIGSEGV, SIGFPE and SIGBUS, and
 * the monitor registrations of the exception handler. All of it works on
 * CSCtrl->Signals and is called only with a ProcessControlBlock.
 */
#ifndef SIGNAL_ACTIONS_H
#define SIGNAL_ACTIONS_H

#include <signal.h>

#include "control_blocks.h"
#include "xcs_types.h"

/* The three synchronous signals, in xehSAVED_* order. */
inline constexpr int xehSyncSignals[3] = {SIGSEGV, SIGFPE, SIGBUS};

/* The exception handler as the monitor calls it: no information, no context. */
void xehExceptionHandlerAsy(int signal) noexcept;

/*
 * Puts the system's action in force for the three signals. With keepPrevious,
 * the actions found are kept (once: while PreviousValid is set they already
 * are, and the ones found now are the system's own).
 */
ReturnCode xehInstallExceptionActions(bool keepPrevious, FunctionId caller) noexcept;
/* Puts back the kept actions, or the default ones when none were kept. */
ReturnCode xehRestoreExceptionActions(FunctionId caller) noexcept;

/* Registers or removes the exception handler for SIGINT, SIGQUIT, SIGTERM and SIGHUP. */
ReturnCode xehRegisterExceptionHandler(FunctionId caller) noexcept;
ReturnCode xehUnregisterExceptionHandler(FunctionId caller) noexcept;

/* Whether the process owns its signal handling, or handles asynchronous signals for the application. */
inline bool xehBlocksAsySignals(const ProcessControlBlock *p) {
  return p->ServerProcess != 0 || p->Signals.AsyHandling != 0;
}

#endif
