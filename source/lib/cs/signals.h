/* Signal handling of a process: synchronous traps and the asynchronous signal monitor. */
#ifndef SIGNALS_H
#define SIGNALS_H

#include <signal.h>

#include "xcs_types.h"

KJM_BEGIN_C

typedef void (*xcsSignalHandler)(int signal);

/* One {handler, signal} pair given to registerAsyHandler and unregisterAsyHandler. */
typedef struct xehAsyHandlerPair {
  xcsSignalHandler Handler;
  int Signal;
} xehAsyHandlerPair;

/* The caller's record of xcsSaveSigActionsF: the first word is set to 1 when the
   thread has a block. */
typedef struct xcsSigSaveRecord {
  uint32_t ThreadHasBlock;
} xcsSigSaveRecord;

/* startMonitor 1 in processes that own signal handling, 0 in application processes. */
KJM_EXPORT ReturnCode xehInitialize(uint32_t startMonitor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehTerminate(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehInitialiseAsySignalHandling(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehTerminateAsySignalHandling(void) KJM_NOEXCEPT;

/* Install and remove the exception handler for the calling thread (and, on the
   first and last call, for the process). */
KJM_EXPORT ReturnCode xehTrapSignalsF(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehUnTrapSignalsF(void) KJM_NOEXCEPT;
/* The same while the private services are not yet initialised: the previous
   actions are not kept, and the last untrap puts the default actions back. */
KJM_EXPORT ReturnCode xehTrapSignalsUninitialisedF(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehUnTrapSignalsUninitialisedF(void) KJM_NOEXCEPT;

/* The signal monitor: 0x10806159 when one exists (start) or none runs (stop). */
KJM_EXPORT ReturnCode xehStartAsySignalMonitor(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehStopAsySignalMonitor(void) KJM_NOEXCEPT;
/* Calls the newest handler registered for the signal; 1 when one was called, else 0. */
KJM_EXPORT int xehHandleAsySignal(int signal) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode registerAsyHandler(const xehAsyHandlerPair *entries, uint32_t count,
                                         FunctionId caller) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode unregisterAsyHandler(const xehAsyHandlerPair *entries, uint32_t count,
                                           FunctionId caller) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xcsRegisterSIGHUPhandler(xcsSignalHandler handler) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsUnregisterSIGHUPhandler(xcsSignalHandler handler) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsRegisterSIGINThandler(xcsSignalHandler handler) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsUnregisterSIGINThandler(xcsSignalHandler handler) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsRegisterSIGTERMhandler(xcsSignalHandler handler) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsUnregisterSIGTERMhandler(xcsSignalHandler handler) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsRegisterSIGQUIThandler(xcsSignalHandler handler) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsUnregisterSIGQUIThandler(xcsSignalHandler handler) KJM_NOEXCEPT;
/* One SIGCHLD handler per process; xecS_E_NONE when it cannot be registered. */
KJM_EXPORT ReturnCode xcsRegisterSIGCHLDhandler(xcsSignalHandler handler) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsUnregisterSIGCHLDhandler(xcsSignalHandler handler) KJM_NOEXCEPT;

/* Bracket every interface call of an application: the system's actions are in
   force from the outermost save to the matching restore. */
KJM_EXPORT ReturnCode xcsSaveSigActionsF(xcsSigSaveRecord *record) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsRestoreSigActionsF(void) KJM_NOEXCEPT;
/* Puts the application's actions back at once, whatever the counts say. */
KJM_EXPORT ReturnCode xcsRestoreContextForce(void) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xehBlockSignalF(FunctionId caller, int signal, sigset_t *previous) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehUnblockSignalF(FunctionId caller, int signal) KJM_NOEXCEPT;
/* Blocks every signal but SIGSEGV, SIGBUS, SIGILL and SIGFPE. */
KJM_EXPORT ReturnCode xehBlockSignalsF(FunctionId caller, sigset_t *previous) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehUnblockSignalsF(FunctionId caller, const sigset_t *mask) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehBlockAsySignalsOnThread(sigset_t *previous) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehUnblockAsySignalsOnThread(const sigset_t *mask) KJM_NOEXCEPT;

KJM_END_C

#endif
