/*
 * The exception handler of SIGSEGV, SIGFPE and SIGBUS, and the trapping of
 * signals per thread.
 *
 * A synchronous fault inside a recovery point (or a pointer probe) resumes the
 * thread there; any other fault the system owns is reported, condemns the
 * process (its shared resources are released for others) and ends it. In
 * application processes faults that are not the system's go to the actions the
 * application had installed before the system put in its own.
 *
 * State: each thread's RecoveryStack and trap words (touched only by that thread
 * and the handler running on it), and CSCtrl->Signals, whose trap count and kept
 * actions change only on the first and last trap of the process. No lock is
 * taken on the fault path except by the condemnation of the process.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "mutex_semaphores.h"
#include "processes.h"
#include "recovery.h"
#include "signal_actions.h"
#include "signals.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr xehAsyHandlerPair kAsyPairs[4] = {{xehExceptionHandlerAsy, SIGINT},
                                            {xehExceptionHandlerAsy, SIGQUIT},
                                            {xehExceptionHandlerAsy, SIGTERM},
                                            {xehExceptionHandlerAsy, SIGHUP}};

bool carries_dumps(int s) { return s == SIGQUIT || s == SIGFPE || s == SIGBUS || s == SIGSEGV; }

bool is_asynchronous(int s) { return s == SIGHUP || s == SIGINT || s == SIGQUIT || s == SIGTERM; }

int saved_index(int s) {
  switch (s) {
    case SIGSEGV:
      return xehSAVED_SEGV;
    case SIGFPE:
      return xehSAVED_FPE;
    case SIGBUS:
      return xehSAVED_BUS;
    default:
      return -1;
  }
}

void report(uint32_t probe, int s, siginfo_t *info, void *context) {
  DumpTripletList *dumps = nullptr;
  if (info != nullptr && carries_dumps(s)) {
    dumps = xcsDumpList({{"Code (siginfo_t) structure", info, 128},
                         {"si_code from siginfo", &info->si_code, 4},
                         {"SCP (ucontext_t) structure", context, context != nullptr ? 512u : 0u}});
  }
  xcsFFST(xtrFID_COMPONENT(KJFN_xehExceptionHandler), xtrFID_INDEX(KJFN_xehExceptionHandler), probe,
          xecSTOP, xcsInserts(static_cast<uint32_t>(s)), dumps, 0, 0);
}

// Ends the process after a fault nobody takes. In signal context (info given)
// exit would run atexit handlers and stdio flushing on top of whatever lock the
// faulting code held, and hang instead of ending; _exit gives the same status.
[[noreturn]] void finish(int s, siginfo_t *info) {
  if (std::getenv("AKJ_ABORT_ON_EXCEPTION") != nullptr) std::abort();
  if (info != nullptr) _exit(s);
  std::exit(s);
}

// Passes the signal to the action the application had for it. A thread that
// holds a queue manager's mutex (a fast-path verb faulting in the kernel) is
// not handed to it: an application's handler may never return, or jump back
// into the application, and every other process would then wait for that
// mutex for ever. Ended here, its mutexes pass to their next requesters, who
// repair what it left half done, as after any holder's death.
void interpretSavedSigaction(int s, siginfo_t *info, void *context) {
  int i = saved_index(s);
  if (CSCtrl != nullptr && i >= 0 && CSCtrl->Signals.PreviousValid && xcsMutexSemsHeldByThread() == 0) {
    const struct sigaction &a = CSCtrl->Signals.PreviousActions[i];
    if (a.sa_flags & SA_SIGINFO) {
      if (a.sa_sigaction != nullptr && a.sa_sigaction != xehExceptionHandler) {
        a.sa_sigaction(s, info, context);
        return;
      }
    } else if (a.sa_handler == SIG_IGN) {
      return;
    } else if (a.sa_handler != SIG_DFL && a.sa_handler != nullptr) {
      a.sa_handler(s);
      return;
    }
  }
  xppCondemnProcess();
  finish(s, info);
}

ReturnCode install_one(int s, const struct sigaction *action, struct sigaction *previous,
                       FunctionId caller) {
  errno = 0;
  if (sigaction(s, action, previous) != 0) {
    int e = errno;
    xcsFFST(xtrFID_COMPONENT(caller), xtrFID_INDEX(caller), 1, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsInserts(static_cast<uint32_t>(e), static_cast<uint32_t>(s), "sigaction", "errno"),
            nullptr, xcsFFST_OPT_SYSTEM_CALL, 0);
    return xecSTOP;
  }
  return 0;
}

ReturnCode trap(bool keepPrevious) {
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (CSCtrl == nullptr || t == nullptr) return xecI_S_NOT_INIT;
  if (t->SignalTrapNesting[xehTRAP_TRAPPED]) return 0;
  ReturnCode rc = 0;
  XehProcessSignals &ps = CSCtrl->Signals;
  t->SignalTrapNesting[xehTRAP_TRAPPED] = 1;
  // Asynchronous signals go to the monitor alone; every other thread keeps them blocked.
  if (xehBlocksAsySignals(CSCtrl))
    rc = xehBlockAsySignalsOnThread(&t->SignalPreviousMask);
  else
    pthread_sigmask(SIG_SETMASK, nullptr, &t->SignalPreviousMask);
  if (ps.TrapCount++ > 0) return rc;
  t->SignalWords[xehWORD_CHANGING_ACTIONS] = 1;
  if (rc == 0 && (CSCtrl->ServerProcess || !ps.PreviousValid))
    rc = xehInstallExceptionActions(keepPrevious, KJFN_xehExceptionHandler);
  t->SignalWords[xehWORD_CHANGING_ACTIONS] = 0;
  if (rc == 0 && xehBlocksAsySignals(CSCtrl) && ps.HandlingOpen)
    rc = xehRegisterExceptionHandler(KJFN_xehExceptionHandler);
  return rc;
}

ReturnCode untrap() {
  ThreadControlBlock *t = xihPeekThreadEntry();
  if (CSCtrl == nullptr || t == nullptr) return xecI_S_NOT_INIT;
  if (!t->SignalTrapNesting[xehTRAP_TRAPPED]) return 0;
  ReturnCode rc = 0;
  XehProcessSignals &ps = CSCtrl->Signals;
  t->SignalTrapNesting[xehTRAP_TRAPPED] = 0;
  if (ps.TrapCount > 0 && --ps.TrapCount > 0) return 0;
  // The actions of an interface call in progress stay until its restore.
  if (ps.SavedForCall) return 0;
  t->SignalWords[xehWORD_CHANGING_ACTIONS] = 1;
  if (xehBlocksAsySignals(CSCtrl) && ps.HandlingOpen)
    rc = xehUnregisterExceptionHandler(KJFN_xehExceptionHandler);
  ReturnCode r = xehRestoreExceptionActions(KJFN_xehExceptionHandler);
  if (rc == 0) rc = r;
  t->SignalWords[xehWORD_CHANGING_ACTIONS] = 0;
  if (xehBlocksAsySignals(CSCtrl)) {
    r = xehUnblockAsySignalsOnThread(&t->SignalPreviousMask);
    if (rc == 0) rc = r;
  }
  return rc;
}

}  // namespace

void xehExceptionHandlerAsy(int s) noexcept { xehExceptionHandler(s, nullptr, nullptr); }

ReturnCode xehInstallExceptionActions(bool keepPrevious, FunctionId caller) noexcept {
  XehProcessSignals &ps = CSCtrl->Signals;
  ReturnCode rc = 0;
  bool keep = keepPrevious && !ps.PreviousValid;
  for (int i = 0; i < 3 && rc == 0; ++i)
    rc = install_one(xehSyncSignals[i], &ps.ExceptionAction, keep ? &ps.PreviousActions[i] : nullptr,
                     caller);
  if (keep && rc == 0) ps.PreviousValid = 1;
  if (rc == 0) ps.ExceptionInstalled = 1;
  return rc;
}

ReturnCode xehRestoreExceptionActions(FunctionId caller) noexcept {
  XehProcessSignals &ps = CSCtrl->Signals;
  ReturnCode rc = 0;
  ps.ExceptionInstalled = 0;
  struct sigaction deflt;
  std::memset(&deflt, 0, sizeof deflt);
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  for (int i = 0; i < 3; ++i) {
    ReturnCode r = install_one(xehSyncSignals[i], ps.PreviousValid ? &ps.PreviousActions[i] : &deflt,
                               nullptr, caller);
    if (rc == 0) rc = r;
  }
  ps.PreviousValid = 0;
  return rc;
}

ReturnCode xehRegisterExceptionHandler(FunctionId caller) noexcept {
  return registerAsyHandler(kAsyPairs, 4, caller);
}

ReturnCode xehUnregisterExceptionHandler(FunctionId caller) noexcept {
  return unregisterAsyHandler(kAsyPairs, 4, caller);
}

extern "C" void xehExceptionHandler(int s, siginfo_t *info, void *context) noexcept {
  const int savedErrno = errno;
  ThreadControlBlock *t = xihPeekThreadEntry();
  if (t == nullptr) {
    report(1, s, info, context);
  } else {
    RecoveryStack &rs = t->Recovery;
    rs.LastSignal = static_cast<uint32_t>(s);
    // A recovery point or a probe is only ever set by the system's own code, so
    // a fault inside one is the system's business on any thread.
    const bool business = t->DetachAtEnd != 0 || t->SignalTrapNesting[xehTRAP_TRAPPED] != 0 ||
                          t->SignalTrapNesting[xehTRAP_SAVED_COUNT] > 0 ||
                          rs.State == xehSTATE_POINTER_PROBE ||
                          (rs.State == xehSTATE_ACTIVE && rs.Top >= 0);
    if (!business && !is_asynchronous(s)) {
      interpretSavedSigaction(s, info, context);
      errno = savedErrno;
      return;
    }
    switch (rs.State) {
      case xehSTATE_ACTIVE:
        if (rs.Top < 0) {
          report(5, s, info, context);
          xppCondemnProcess();
        } else {
          int32_t slot = rs.Top--;
          if (carries_dumps(s)) report(4, s, info, context);
          t->Trace.StackDepth = rs.Depths[slot];
          // The context was saved with its signal mask, so the jump unblocks s.
          siglongjmp(rs.Points[slot], -1);
        }
        break;
      case xehSTATE_POINTER_PROBE:
        if (!rs.Quiet && carries_dumps(s)) report(2, s, info, context);
        // The probe saves no signal mask (a system call on every probe of the
        // call path): the interrupted code's mask goes back here instead, which
        // unblocks s as a saved mask would.
        if (context != nullptr) pthread_sigmask(SIG_SETMASK, &static_cast<const ucontext_t *>(context)->uc_sigmask, nullptr);
        siglongjmp(rs.ProbeContext, -1);
      case xehSTATE_NONE:
        if (carries_dumps(s)) report(3, s, info, context);
        xppCondemnProcess();
        break;
      default:
        if (carries_dumps(s)) report(6, s, info, context);
        xppCondemnProcess();
        break;
    }
  }
  if (CSCtrl != nullptr && !CSCtrl->ServerProcess && std::getenv("KJS_PASS_ON_SYNC") != nullptr) {
    interpretSavedSigaction(s, info, context);
    errno = savedErrno;
    return;
  }
  finish(s, info);
}

extern "C" ReturnCode xehTrapSignalsF(void) noexcept { return trap(true); }
extern "C" ReturnCode xehTrapSignalsUninitialisedF(void) noexcept { return trap(false); }
extern "C" ReturnCode xehUnTrapSignalsF(void) noexcept { return untrap(); }
extern "C" ReturnCode xehUnTrapSignalsUninitialisedF(void) noexcept { return untrap(); }

extern "C" void akjAbnormalTerminationCleanup(void) noexcept {
  xtr_text("akjAbnormalTerminationCleanup: condemning the process");
  xppCondemnProcess();
  xtr_text("akjAbnormalTerminationCleanup: process condemned");
}
