/*
 * Asynchronous signals: the signal-monitor thread, the handlers components
 * register with it, the SIGCHLD handler, the saving of the application's
 * actions around interface calls, and the start and end of signal handling.
 *
 * Hang-up, interrupt, quit, terminate and child exit are taken only by the
 * monitor (sigwait); every other thread of the system keeps them blocked.
 * SIGPWR only wakes the monitor when it is to stop. A terminating signal that
 * no handler takes ends the process with the signal number as exit status.
 *
 * State: CSCtrl->Signals and CSCtrl->SigchldRegistration. The handler list is
 * changed and walked only under the monitor mutex (a recursive thread mutex);
 * handlers run on the monitor thread holding it. The saved-actions counts are
 * per thread and per process; the process count is not locked, as the first
 * save and the last restore of an application are made by one thread at a time.
 * Nothing is shared with other processes: a crash leaves nothing to repair.
 */
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "private_storage.h"
#include "recovery.h"
#include "signal_actions.h"
#include "signals.h"
#include "threads.h"
#include "trace.h"

namespace {

// Carries a signal from sigwait on one thread to the newest handler registered for it, and counts
// the saves that decide when an application gets its own actions back. xehInitialize fills the
// monitored set before a monitor can start; registerAsyHandler starts the monitor on first need
// and links handlers into a list, which xehHandleAsySignal searches. The monitor id steers the
// thread's life: 0 for none, -1 while one is being created, a positive number for the running
// thread. Stopping sets it back to 0 and then wakes the thread to look at it. xehTerminate undoes
// all this and must find the control block still there to do so.
int32_t monitor_tid() { return __atomic_load_n(&CSCtrl->Signals.MonitorTid, __ATOMIC_ACQUIRE); }
void set_monitor_tid(int32_t v) { __atomic_store_n(&CSCtrl->Signals.MonitorTid, v, __ATOMIC_RELEASE); }

// Reports the code a lower call returned and replaces it with xecSTOP, so that callers can return
// the result directly. The probe number tells the failing places of one function apart.
ReturnCode report_rc(FunctionId fid, uint32_t probe, ReturnCode unexpected) {
  xcsFFSTUnexpectedRC(fid, probe, unexpected);
  return xecSTOP;
}

// The error is passed in rather than read from errno here, because the pthread calls and sigwait
// return their error number and leave errno out of it.
ReturnCode report_sys(FunctionId fid, uint32_t probe, const char *call, int error) {
  xcsFFSTSystemCall(fid, probe, call, error);
  return xecSTOP;
}

// On a non-zero return the mutex is not held, so the caller must skip both the list work and
// unlock_monitor.
ReturnCode lock_monitor(FunctionId fid, uint32_t probe) {
  ReturnCode r = xcsRequestThreadMutexSem(CSCtrl->Signals.MonitorMutex, 1);
  return r == 0 ? 0 : report_rc(fid, probe, r);
}

ReturnCode unlock_monitor(FunctionId fid, uint32_t probe) {
  ReturnCode r = xcsReleaseThreadMutexSem(CSCtrl->Signals.MonitorMutex);
  return r == 0 ? 0 : report_rc(fid, probe, r);
}

// The caller holds the monitor mutex. The head moves on before each entry is freed, so the list
// never starts at freed memory, and it ends empty.
void free_handlers() {
  XehProcessSignals &ps = CSCtrl->Signals;
  while (XehAsyHandlerEntry *e = ps.Handlers) {
    ps.Handlers = e->Next;
    xcsFreeMem(23, e);
  }
}

// The plain action of SIGCHLD and SIGPWR while the monitor runs: a signal whose
// action is "ignore" is thrown away before sigwait can see it.
void asy_action(int s) {
  // The signal may interrupt a thread between a failed call and its look at errno, so the value is
  // put back after the handlers have run.
  int saved = errno;
  xehHandleAsySignal(s);
  errno = saved;
}

void trace_set(FunctionId caller, const char *text, const sigset_t *set) {
  xtr_text(text);
  // One bit stands for one signal, so 16 bytes show the signals 1 to 128.
  xtr_data(23, xtrFID_INDEX(caller), set, 16);
}

ReturnCode set_mask(FunctionId caller, uint32_t probe, int how, const sigset_t *set,
                    sigset_t *previous) {
  // With previous null the old mask is not handed back; otherwise the caller keeps it to restore
  // the mask later.
  int e = pthread_sigmask(how, set, previous);
  return e == 0 ? 0 : report_sys(caller, probe, "pthread_sigmask", e);
}

// The monitor thread. arg names its small thread id, filled in before it runs
// and kept alive by the starter until this thread posts the handshake.
void xehAsySignalMonitor(void *arg) {
  xtrCEI_ENTRY(KJFN_xehAsySignalMonitor);
  // Taken into a local because the loop compares it long after the starter's variable has gone.
  const int32_t self = static_cast<int32_t>(*static_cast<const uint32_t *>(arg));
  XehProcessSignals &ps = CSCtrl->Signals;
  sigset_t oldMask;
  sigemptyset(&oldMask);
  // The result is kept until the end, where it decides whether oldMask holds a mask worth
  // restoring.
  ReturnCode rc = xehBlockAsySignalsOnThread(&oldMask);

  struct sigaction plain, oldChld, oldPwr;
  std::memset(&plain, 0, sizeof plain);
  plain.sa_handler = asy_action;
  sigemptyset(&plain.sa_mask);
  bool chldInstalled = false, pwrInstalled = false;
  errno = 0;
  // In the direct mode the SIGCHLD action belongs to xcsRegisterSIGCHLDhandler, and the monitor
  // leaves it alone. The two flags record what was really installed, so that the end puts back
  // only that.
  if (!ps.SigchldBySigaction) {
    if (sigaction(SIGCHLD, &plain, &oldChld) == 0) {
      chldInstalled = true;
    } else {
      report_sys(KJFN_xehAsySignalMonitor, 8, "sigaction", errno);
    }
  }
  if ((ps.SigchldBySigaction || chldInstalled)) {
    errno = 0;
    if (sigaction(SIGPWR, &plain, &oldPwr) == 0)
      pwrInstalled = true;
    else
      report_sys(KJFN_xehAsySignalMonitor, 8, "sigaction", errno);
  }

  // Posted once the mask and actions have been dealt with, and also when one of those steps
  // failed, since the starter is waiting for it either way.
  xppPostAsySigMonThread();

  for (;;) {
    if (CSCtrl == nullptr) break;
    // A value of -1 is accepted because the starter may not have stored the real id yet. For
    // thread 7 the loop goes on at -1 or 7 and ends at 0 or any other id. A stop that falls
    // between this look and sigwait is not lost: SIGPWR is blocked, so it stays pending and
    // sigwait returns it at once.
    int32_t id = monitor_tid();
    if (id != -1 && id != self) break;
    int s = 0;
    int e = sigwait(&ps.Monitored, &s);
    if (e == EINTR) continue;
    if (e != 0) {
      report_sys(KJFN_xehAsySignalMonitor, 9, "sigwait", e);
      break;
    }
    switch (s) {
      case SIGHUP:
      case SIGINT:
      case SIGQUIT:
      case SIGTERM:
        // Zero also comes back when handling is closed or the mutex cannot be had, and the process
        // then ends just as it does without a handler.
        if (!xehHandleAsySignal(s)) {
          xtr_text("terminating signal NOT handled - issuing exit");
          // std::exit runs the atexit functions and static destructors on this monitor thread. An
          // unhandled SIGTERM gives exit status 15.
          std::exit(s);
        }
        break;
      case SIGCHLD:
        // The result is ignored: a child's end that nobody registered for is no reason to end the
        // process.
        xehHandleAsySignal(s);
        break;
      case SIGPWR:
        break; // the stop: the monitor id is looked at again
      // Only reached if the monitored set gains a signal without a case here, so the two must be
      // changed together.
      default:
        xcsFFST(23, xtrFID_INDEX(KJFN_xehAsySignalMonitor), 10, xecF_E_INVALID_PARAMETER,
                xcsInserts(static_cast<uint32_t>(s)), nullptr, 0, 0);
        break;
    }
  }

  errno = 0;
  if (chldInstalled && sigaction(SIGCHLD, &oldChld, nullptr) != 0)
    report_sys(KJFN_xehAsySignalMonitor, 11, "sigaction", errno);
  errno = 0;
  if (pwrInstalled && sigaction(SIGPWR, &oldPwr, nullptr) != 0)
    report_sys(KJFN_xehAsySignalMonitor, 11, "sigaction", errno);
  // If blocking failed, oldMask is still the empty set from above, and setting it would unblock
  // every signal on this thread.
  if (rc == 0) {
    int e = pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    if (e != 0) report_sys(KJFN_xehAsySignalMonitor, 12, "pthread_sigmask", e);
  }
  xtrCEI_EXIT(KJFN_xehAsySignalMonitor, 0);
}

// The pair may live on the stack because registerAsyHandler copies both fields into its own entry.
// fid also serves as the caller under which failures are reported.
ReturnCode register_one(FunctionId fid, xcsSignalHandler handler, int s) {
  xtrCEI_ENTRY(fid);
  xehAsyHandlerPair pair = {handler, s};
  ReturnCode rc = registerAsyHandler(&pair, 1, fid);
  xtrCEI_EXIT(fid, rc);
  return rc;
}

ReturnCode unregister_one(FunctionId fid, xcsSignalHandler handler, int s) {
  xtrCEI_ENTRY(fid);
  xehAsyHandlerPair pair = {handler, s};
  ReturnCode rc = unregisterAsyHandler(&pair, 1, fid);
  xtrCEI_EXIT(fid, rc);
  return rc;
}

// The last restore of the process: the application's actions come back.
ReturnCode put_back_application_actions() {
  // Shared by the counted restore and the forced one. It looks at no count itself, so the caller
  // must have decided that the actions may go.
  ReturnCode rc = 0;
  XehProcessSignals &ps = CSCtrl->Signals;
  // The exception handler leaves the monitor's list before the actions are restored. A failure
  // here does not stop the restore; the first error is the one returned.
  if (ps.AsyHandling && ps.HandlingOpen) rc = xehUnregisterExceptionHandler(KJFN_xehTerminate);
  ReturnCode r = xehRestoreExceptionActions(KJFN_xehTerminate);
  if (rc == 0) rc = r;
  ps.SavedForCall = 0;
  return rc;
}

}  // namespace

// ---- the monitor ----------------------------------------------------------------

extern "C" ReturnCode xehInitialiseAsySignalHandling(void) noexcept {
  xtrCEI_ENTRY(KJFN_xehInitialiseAsySignalHandling);
  ReturnCode rc = 0;
  XehProcessSignals &ps = CSCtrl->Signals;
  // Any value but 0 means a monitor is running or being created, and emptying the list would take
  // its handlers away.
  if (monitor_tid() != 0) {
    xcsFFST(23, xtrFID_INDEX(KJFN_xehInitialiseAsySignalHandling), 0, xecSTOP,
            xcsInserts(xecX_S_REQUEST_FAILED), nullptr, 0, 0);
    rc = xecSTOP;
  } else {
    // Created held, so that nobody walks the list before it is empty.
    ReturnCode r = ps.MonitorMutex == nullptr ? xcsCreateThreadMutexSem(&ps.MonitorMutex, 1)
                                              : xcsRequestThreadMutexSem(ps.MonitorMutex, 1);
    if (r != 0) {
      rc = report_rc(KJFN_xehInitialiseAsySignalHandling, 1, r);
    } else {
      ps.Handlers = nullptr;
      rc = unlock_monitor(KJFN_xehInitialiseAsySignalHandling, 2);
      // Set last, when mutex and list are ready: the start, stop and handling calls turn away
      // while it is 0.
      if (rc == 0) ps.HandlingOpen = 1;
    }
  }
  xtrCEI_EXIT(KJFN_xehInitialiseAsySignalHandling, rc);
  return rc;
}

extern "C" ReturnCode xehTerminateAsySignalHandling(void) noexcept {
  xtrCEI_ENTRY(KJFN_xehTerminateAsySignalHandling);
  ReturnCode rc = 0;
  XehProcessSignals &ps = CSCtrl->Signals;
  if (ps.HandlingOpen) {
    ReturnCode r = xehStopAsySignalMonitor();
    // xecL_W_ALREADY_DONE only says that no monitor was running, which is a normal end for a
    // process that never needed one.
    if (r != 0 && r != xecL_W_ALREADY_DONE) rc = r;
    // A thread that still holds the mutex would find it gone under its feet.
    if (xcsRequestThreadMutexSem(ps.MonitorMutex, 0) == 0) {
      // Needed even after a stop, which empties the list only when it found a monitor.
      free_handlers();
      ps.HandlingOpen = 0;
      xcsReleaseThreadMutexSem(ps.MonitorMutex);
      xcsDestroyThreadMutexSem(&ps.MonitorMutex);
    } else {
      // The mutex stays in place with its holder. A later xehInitialiseAsySignalHandling finds the
      // pointer set and requests this mutex instead of creating another.
      ps.HandlingOpen = 0;
    }
  }
  xtrCEI_EXIT(KJFN_xehTerminateAsySignalHandling, rc);
  return rc;
}

// Returns 0 only after the new monitor has posted its handshake. xecL_W_ALREADY_DONE means that a
// monitor exists or is being created, and callers here count it as success.
extern "C" ReturnCode xehStartAsySignalMonitor(void) noexcept {
  xtrCEI_ENTRY(KJFN_xehStartAsySignalMonitor);
  ReturnCode rc = 0;
  bool started = false;
  uint32_t tid = 0;
  if (CSCtrl == nullptr || !CSCtrl->Signals.HandlingOpen) {
    rc = xecI_S_NOT_INIT;
  } else if (monitor_tid() == -1) {
    rc = xecL_W_ALREADY_DONE;
  } else if ((rc = lock_monitor(KJFN_xehStartAsySignalMonitor, 1)) == 0) {
    // Looked at again under the mutex, since another thread may have completed a start while this
    // one waited for it.
    if (monitor_tid() != 0) {
      rc = xecL_W_ALREADY_DONE;
    } else {
      ReturnCode r = xppTestAndSetupInitCondition();
      if (r != 0) {
        rc = report_rc(KJFN_xehStartAsySignalMonitor, 2, r);
      } else {
        // Stored before the thread exists. Were it still 0, a new monitor that reached its loop
        // before the real id was stored would take the 0 for a stop and end.
        set_monitor_tid(-1);
        // tid is both where the new id is put and the argument the monitor reads, so this frame
        // has to last until the wait below is over.
        r = xcsCreateThread(&tid, 1, xehAsySignalMonitor, &tid);
        if (r != 0) {
          // Back to 0, so that a later call can try again.
          set_monitor_tid(0);
          rc = report_rc(KJFN_xehStartAsySignalMonitor, 3, r);
        } else {
          set_monitor_tid(static_cast<int32_t>(tid));
          started = true;
        }
      }
    }
    ReturnCode r = unlock_monitor(KJFN_xehStartAsySignalMonitor, 4);
    if (rc == 0) rc = r;
  }
  // Waited for outside the mutex: the new thread's own trapping registers with it.
  if (started) {
    ReturnCode r = xppWaitForAsySigMonThread();
    if (rc == 0 && r != 0) rc = r;
  }
  xtrCEI_EXIT(KJFN_xehStartAsySignalMonitor, rc);
  return rc;
}

// Works in two steps: under the mutex it withdraws the id and the handlers, then without the mutex
// it wakes the thread and waits for its end. The handlers are gone afterwards, and a new monitor
// starts with none of them.
extern "C" ReturnCode xehStopAsySignalMonitor(void) noexcept {
  xtrCEI_ENTRY(KJFN_xehStopAsySignalMonitor);
  ReturnCode rc = 0;
  int32_t tid = 0;
  if (CSCtrl == nullptr || !CSCtrl->Signals.HandlingOpen) {
    rc = xecI_S_NOT_INIT;
  } else if ((rc = lock_monitor(KJFN_xehStopAsySignalMonitor, 1)) == 0) {
    tid = monitor_tid();
    if (tid == 0) {
      rc = xecL_W_ALREADY_DONE;
    } else {
      // Cleared before SIGPWR is raised, because the woken monitor decides by this value; in the
      // other order it could see its own id and go back to sleep.
      set_monitor_tid(0);
      free_handlers();
    }
    ReturnCode r = unlock_monitor(KJFN_xehStopAsySignalMonitor, 2);
    if (rc == 0) rc = r;
  }
  // Done outside the mutex, as the monitor may need it to finish a signal already taken, and
  // waiting for the thread while holding it would block both. An id of -1 names no thread to
  // signal or wait for.
  if (rc == 0 && tid > 0) {
    ReturnCode r = xcsThreadRaise(SIGPWR, static_cast<uint32_t>(tid));
    // An invalid id is let pass, since the monitor may have ended by itself. Other failures are
    // reported but do not change the result.
    if (r != 0 && r != xecP_E_INVALID_TID) report_rc(KJFN_xehStopAsySignalMonitor, 5, r);
    sched_yield();
    // A handler that stops the monitor runs on the monitor itself, which ends
    // once the handler returns.
    ThreadControlBlock *t = xihPeekThreadEntry();
    if (t == nullptr || t->Tid != static_cast<uint32_t>(tid)) xcsWaitThread(static_cast<uint32_t>(tid));
  }
  xtrCEI_EXIT(KJFN_xehStopAsySignalMonitor, rc);
  return rc;
}

// Returns 1 if a handler ran and 0 otherwise. The monitor calls it, and so does asy_action when a
// signal is delivered in the ordinary way.
extern "C" int xehHandleAsySignal(int s) noexcept {
  xtrCEI_ENTRY(KJFN_xehHandleAsySignal);
  int handled = 0;
  if (CSCtrl != nullptr && CSCtrl->Signals.HandlingOpen &&
      lock_monitor(KJFN_xehHandleAsySignal, 1) == 0) {
    // Newest first: the latest registration for a signal is the one that runs.
    for (XehAsyHandlerEntry *e = CSCtrl->Signals.Handlers; e != nullptr; e = e->Next) {
      if (e->Signal == s && e->Handler != nullptr) {
        e->Handler(s);
        handled = 1;
        // Leaves without reading e again: the handler may have unregistered itself or stopped the
        // monitor, and both free the entry. The recursive mutex is what lets a handler make such
        // calls.
        break;
      }
    }
    unlock_monitor(KJFN_xehHandleAsySignal, 2);
  }
  xtrCEI_EXIT(KJFN_xehHandleAsySignal, static_cast<uint32_t>(handled));
  return handled;
}

// Adds the pairs in order, each at the head of the list. If memory runs out part way, the pairs
// already linked stay registered although the call returns xecSTOP.
extern "C" ReturnCode registerAsyHandler(const xehAsyHandlerPair *entries, uint32_t count,
                                         FunctionId caller) noexcept {
  ReturnCode rc = 0;
  if (CSCtrl == nullptr) return xecI_S_NOT_INIT;
  XehProcessSignals &ps = CSCtrl->Signals;
  // The monitor is started before the mutex is taken here, because the start waits for the new
  // thread, which itself registers under that mutex. The flag saves later registrations the
  // attempt.
  if (!ps.MonitorActive) {
    ReturnCode r = xehStartAsySignalMonitor();
    if (r == 0 || r == xecL_W_ALREADY_DONE) {
      ps.MonitorActive = 1;
    } else {
      xcsFFSTUnexpectedRC(caller, 4, r);
      rc = xecSTOP;
    }
  }
  if (rc == 0 && (rc = lock_monitor(caller, 5)) == 0) {
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
      // A pair already present keeps its place and is not moved to the front. After registering A,
      // B and again A for SIGINT the list is B, A, and B is still the one that runs.
      bool present = false;
      for (XehAsyHandlerEntry *e = ps.Handlers; e != nullptr && !present; e = e->Next)
        present = e->Handler == entries[i].Handler && e->Signal == entries[i].Signal;
      if (present) continue;
      XehAsyHandlerEntry *e = nullptr;
      ReturnCode r = xcsGetMemT(23, caller, sizeof *e, &e);
      if (r != 0) {
        xcsFFSTUnexpectedRC(caller, 2, r);
        rc = xecSTOP;
      } else {
        e->Handler = entries[i].Handler;
        e->Signal = entries[i].Signal;
        e->Next = ps.Handlers;
        ps.Handlers = e;
      }
    }
    ReturnCode r = unlock_monitor(caller, 6);
    if (rc == 0) rc = r;
  }
  return rc;
}

// Succeeds when handling is closed or a pair is not found, so callers may unregister without
// knowing whether they registered.
extern "C" ReturnCode unregisterAsyHandler(const xehAsyHandlerPair *entries, uint32_t count,
                                           FunctionId caller) noexcept {
  ReturnCode rc = 0;
  if (CSCtrl == nullptr || !CSCtrl->Signals.HandlingOpen) return 0;
  XehProcessSignals &ps = CSCtrl->Signals;
  if ((rc = lock_monitor(caller, 7)) == 0) {
    for (uint32_t i = 0; i < count; ++i) {
      // link is the address of the pointer that leads to the entry, so the head is removed in the
      // same way as an entry further down. After a removal link stays where it is, because it
      // already leads to the next entry.
      for (XehAsyHandlerEntry **link = &ps.Handlers; *link != nullptr;) {
        XehAsyHandlerEntry *e = *link;
        if (e->Handler == entries[i].Handler && e->Signal == entries[i].Signal) {
          *link = e->Next;
          xcsFreeMem(23, e);
        } else {
          link = &e->Next;
        }
      }
    }
    rc = unlock_monitor(caller, 8);
  }
  return rc;
}

// These four signals may have several handlers stacked in the list. SIGCHLD below differs: it has
// one registration for the process, with a mode of its own.
extern "C" ReturnCode xcsRegisterSIGHUPhandler(xcsSignalHandler h) noexcept {
  return register_one(KJFN_xcsRegisterSIGHUPhandler, h, SIGHUP);
}
extern "C" ReturnCode xcsUnregisterSIGHUPhandler(xcsSignalHandler h) noexcept {
  return unregister_one(KJFN_xcsUnregisterSIGHUPhandler, h, SIGHUP);
}
extern "C" ReturnCode xcsRegisterSIGINThandler(xcsSignalHandler h) noexcept {
  return register_one(KJFN_xcsRegisterSIGINThandler, h, SIGINT);
}
extern "C" ReturnCode xcsUnregisterSIGINThandler(xcsSignalHandler h) noexcept {
  return unregister_one(KJFN_xcsUnregisterSIGINThandler, h, SIGINT);
}
extern "C" ReturnCode xcsRegisterSIGTERMhandler(xcsSignalHandler h) noexcept {
  return register_one(KJFN_xcsRegisterSIGTERMhandler, h, SIGTERM);
}
extern "C" ReturnCode xcsUnregisterSIGTERMhandler(xcsSignalHandler h) noexcept {
  return unregister_one(KJFN_xcsUnregisterSIGTERMhandler, h, SIGTERM);
}
extern "C" ReturnCode xcsRegisterSIGQUIThandler(xcsSignalHandler h) noexcept {
  return register_one(KJFN_xcsRegisterSIGQUIThandler, h, SIGQUIT);
}
extern "C" ReturnCode xcsUnregisterSIGQUIThandler(xcsSignalHandler h) noexcept {
  return unregister_one(KJFN_xcsUnregisterSIGQUIThandler, h, SIGQUIT);
}

// One handler at a time: while one is registered, a further call returns 0 and changes nothing,
// even for a different handler. Failures of any kind come back as xecS_E_NONE.
extern "C" ReturnCode xcsRegisterSIGCHLDhandler(xcsSignalHandler handler) noexcept {
  xtrCEI_ENTRY(KJFN_xcsRegisterSIGCHLDhandler);
  ReturnCode rc = 0;
  if (CSCtrl == nullptr) {
    rc = xecS_E_NONE;
  } else if (!CSCtrl->SigchldRegistration.Registered) {
    XehSigchldRegistration &reg = CSCtrl->SigchldRegistration;
    // In this mode SIGCHLD is not in the monitored set, so the handler runs as a real signal
    // handler on whichever thread takes the signal, not on the monitor.
    if (CSCtrl->Signals.SigchldBySigaction) {
      struct sigaction action;
      std::memset(&action, 0, sizeof action);
      action.sa_handler = handler;
      sigemptyset(&action.sa_mask);
      errno = 0;
      if (sigaction(SIGCHLD, &action, &reg.PreviousAction) != 0) {
        // Copied at once, before the calls that make up the report can change errno.
        int e = errno;
        xcsFFST(23, xtrFID_INDEX(KJFN_xcsRegisterSIGCHLDhandler), 1, xecF_E_UNEXPECTED_SYSTEM_RC,
                xcsInserts(static_cast<uint32_t>(e), SIGCHLD, "sigaction", "errno"), nullptr,
                xcsFFST_OPT_SYSTEM_CALL, 0);
        rc = xecS_E_NONE;
      }
    } else {
      xehAsyHandlerPair pair = {handler, SIGCHLD};
      if (registerAsyHandler(&pair, 1, KJFN_xcsRegisterSIGCHLDhandler) != 0) rc = xecS_E_NONE;
    }
    // Recorded only after success, so a failed registration can be tried again.
    if (rc == 0) {
      reg.Registered = 1;
      reg.Handler = handler;
    }
  }
  xtrCEI_EXIT(KJFN_xcsRegisterSIGCHLDhandler, rc);
  return rc;
}

extern "C" ReturnCode xcsUnregisterSIGCHLDhandler(xcsSignalHandler handler) noexcept {
  xtrCEI_ENTRY(KJFN_xcsUnregisterSIGCHLDhandler);
  ReturnCode rc = 0;
  if (CSCtrl != nullptr && CSCtrl->SigchldRegistration.Registered) {
    // In the direct mode the installed action stays: a child may still be out there.
    if (!CSCtrl->Signals.SigchldBySigaction) {
      xehAsyHandlerPair pair = {handler, SIGCHLD};
      if (unregisterAsyHandler(&pair, 1, KJFN_xcsUnregisterSIGCHLDhandler) != 0) rc = xecS_E_NONE;
    }
    // Cleared in both modes, and also when the removal from the list failed, so the next
    // registration is carried out and not skipped.
    CSCtrl->SigchldRegistration.Registered = 0;
    CSCtrl->SigchldRegistration.Handler = nullptr;
  }
  xtrCEI_EXIT(KJFN_xcsUnregisterSIGCHLDhandler, rc);
  return rc;
}

// ---- masks ----------------------------------------------------------------------

extern "C" ReturnCode xehBlockSignalF(FunctionId caller, int s, sigset_t *previous) noexcept {
  sigset_t set;
  sigemptyset(&set);
  // sigaddset refuses a number that is no valid signal. The mask is then unchanged and previous is
  // not filled in.
  if (sigaddset(&set, s) != 0) return report_sys(caller, 1, "sigaddset", errno);
  trace_set(caller, "xehBlockSignalF", &set);
  return set_mask(caller, 2, SIG_BLOCK, &set, previous);
}

extern "C" ReturnCode xehUnblockSignalF(FunctionId caller, int s) noexcept {
  sigset_t set;
  sigemptyset(&set);
  if (sigaddset(&set, s) != 0) return report_sys(caller, 1, "sigaddset", errno);
  trace_set(caller, "xehUnblockSignalF", &set);
  return set_mask(caller, 3, SIG_UNBLOCK, &set, nullptr);
}

extern "C" ReturnCode xehBlockSignalsF(FunctionId caller, sigset_t *previous) noexcept {
  // sigfillset leaves out the C library's own real-time signals (32 and 33).
  sigset_t set;
  sigfillset(&set);
  // These four stay deliverable because they arise from the running instruction: on Linux a fault
  // whose signal is blocked kills the process without running its handler.
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigdelset(&set, s);
  trace_set(caller, "xehBlockSignalsF", &set);
  return set_mask(caller, 4, SIG_BLOCK, &set, previous);
}

// Sets the whole mask to the one given instead of removing signals from it. The mask should be the
// one xehBlockSignalsF handed back, so that signals blocked before that call stay blocked.
extern "C" ReturnCode xehUnblockSignalsF(FunctionId caller, const sigset_t *mask) noexcept {
  trace_set(caller, "xehUnblockSignalsF", mask);
  return set_mask(caller, 5, SIG_SETMASK, mask, nullptr);
}

extern "C" ReturnCode xehBlockAsySignalsOnThread(sigset_t *previous) noexcept {
  // Without the control block there is no monitored set, and previous is left untouched. The set
  // must have been filled by xehInitialize.
  if (CSCtrl == nullptr) return xecI_S_NOT_INIT;
  return set_mask(KJFN_xehAsySignalMonitor, 13, SIG_BLOCK, &CSCtrl->Signals.Monitored, previous);
}

extern "C" ReturnCode xehUnblockAsySignalsOnThread(const sigset_t *mask) noexcept {
  return set_mask(KJFN_xehAsySignalMonitor, 14, SIG_SETMASK, mask, nullptr);
}

// ---- interface calls of an application --------------------------------------------

extern "C" ReturnCode xcsSaveSigActionsF(xcsSigSaveRecord *record) noexcept {
  ReturnCode rc = 0;
  ThreadControlBlock *t = xihQueryThreadEntry();
  // Filled in before the early returns, so the record is valid even when nothing is saved.
  if (record != nullptr) record->ThreadHasBlock = t != nullptr ? 1 : 0;
  if (t == nullptr || CSCtrl == nullptr) return 0;
  XehProcessSignals &ps = CSCtrl->Signals;
  // Only a thread's outermost call reaches the process count. With two nested calls on thread A
  // and one on thread B the thread counts are 2 and 1, SavedCount is 2, and the actions were
  // installed once.
  if (t->SignalTrapNesting[xehTRAP_SAVED_COUNT]++ > 0) return 0; // nested call on this thread
  if (ps.SavedCount++ > 0) return 0;                          // saved by another thread
  // Nothing is installed before signal start-up or while traps are in force, yet both counts have
  // gone up, so the matching restore still balances.
  if (!CSCtrl->SignalsInitialised || ps.TrapCount > 0) return 0;
  rc = xehInstallExceptionActions(true, KJFN_xehInitialize);
  if (rc == 0) {
    // Marked before the registration: it may start the monitor, whose own trap
    // must then leave these actions alone.
    ps.SavedForCall = 1;
    if (ps.AsyHandling) rc = xehRegisterExceptionHandler(KJFN_xehInitialize);
  }
  return rc;
}

extern "C" ReturnCode xcsRestoreSigActionsF(void) noexcept {
  ThreadControlBlock *t = xihPeekThreadEntry();
  // A thread count of 0 means there is no save to match, so an extra restore does nothing and the
  // count cannot drop below zero.
  if (t == nullptr || CSCtrl == nullptr || t->SignalTrapNesting[xehTRAP_SAVED_COUNT] == 0) return 0;
  if (--t->SignalTrapNesting[xehTRAP_SAVED_COUNT] > 0) return 0;
  ReturnCode rc = 0;
  // A trap still set on this thread is undone first, as TrapCount is looked at below.
  if (t->SignalTrapNesting[xehTRAP_TRAPPED]) rc = xehUnTrapSignalsF();
  XehProcessSignals &ps = CSCtrl->Signals;
  if (ps.SavedCount == 0 || --ps.SavedCount > 0) return rc;
  // SavedForCall is 0 when the first save installed nothing, and then there is nothing to put
  // back.
  if (ps.TrapCount > 0 || !ps.SavedForCall) return rc;
  ReturnCode r = put_back_application_actions();
  return rc != 0 ? rc : r;
}

// Puts the actions back whatever the counts say and leaves SavedCount as it is; xehTerminate
// clears it afterwards.
extern "C" ReturnCode xcsRestoreContextForce(void) noexcept {
  if (CSCtrl == nullptr) return 0;
  ReturnCode rc = 0;
  ThreadControlBlock *t = xihPeekThreadEntry();
  if (t != nullptr && t->SignalTrapNesting[xehTRAP_TRAPPED]) rc = xehUnTrapSignalsF();
  ReturnCode r = put_back_application_actions();
  return rc != 0 ? rc : r;
}

// ---- start and end --------------------------------------------------------------

extern "C" ReturnCode xehInitialize(uint32_t startMonitor) noexcept {
  xtrCEI_ENTRY(KJFN_xehInitialize);
  ReturnCode rc = 0;
  // The control block must exist already, as it is used here without a test.
  XehProcessSignals &ps = CSCtrl->Signals;
  ThreadControlBlock *t = xihQueryThreadEntry();

  // The variable's presence decides, not its value. It has to be read before the monitored set is
  // built, because it says whether SIGCHLD belongs there.
  ps.SigchldBySigaction = std::getenv("AKJ_SIGCHLD_SIGACTION") != nullptr;
  ps.AsyHandling = 1;
  if (std::getenv("KJS_APPL_HANDLE_SIGNALS") != nullptr) {
    xtr_text("KJS_APPL_HANDLE_SIGNALS environment variable detected");
    // This makes the save and restore calls leave out the exception handler's registration with
    // the monitor. It does not keep the monitor itself from starting.
    ps.AsyHandling = 0;
  }
  std::memset(&ps.ExceptionAction, 0, sizeof ps.ExceptionAction);
  ps.ExceptionAction.sa_sigaction = xehExceptionHandler;
  ps.ExceptionAction.sa_flags = SA_SIGINFO;
  sigemptyset(&ps.ExceptionAction.sa_mask);
  sigemptyset(&ps.Monitored);
  // Complete before any monitor starts, since that thread blocks this set and waits on it. SIGPWR
  // is included so that a stop reaches the monitor through sigwait.
  for (int s : {SIGPWR, SIGTERM, SIGQUIT, SIGHUP, SIGINT}) sigaddset(&ps.Monitored, s);
  if (!ps.SigchldBySigaction) sigaddset(&ps.Monitored, SIGCHLD);
  ps.SavedCount = 0;
  ps.TrapCount = 0;
  if (t != nullptr) t->SignalTrapNesting[xehTRAP_SAVED_COUNT] = 0;

  // Only the first start-up opens the handler list. If that fails the count is taken back, so the
  // next call tries again.
  if (ps.StartUps++ == 0) {
    rc = xehInitialiseAsySignalHandling();
    if (rc != 0) {
      --ps.StartUps;
    } else {
      CSCtrl->SignalsInitialised = 1;
      // A monitor that fails to start here is no error: MonitorActive stays 0, and the first
      // registration makes another attempt.
      if (startMonitor) {
        ReturnCode r = xehStartAsySignalMonitor();
        if (r == 0 || r == xecL_W_ALREADY_DONE)
          ps.MonitorActive = 1;
        else
          xtr_text("proactive xehStartAsySignalMonitor failed");
      }
    }
  }

  if (rc == 0) {
    // A server process traps signals from here until xehTerminate, while an application's process
    // goes through the same save that its interface calls make.
    if (CSCtrl->ServerProcess) {
      // Taken from the recovery stack: a Top below 0, such as -1, gives xehSTATE_NONE, and 0 or
      // above gives xehSTATE_ACTIVE.
      if (t != nullptr) t->Recovery.State = t->Recovery.Top < 0 ? xehSTATE_NONE : xehSTATE_ACTIVE;
      ReturnCode r = CSCtrl->Initialised ? xehTrapSignalsF() : xehTrapSignalsUninitialisedF();
      if (r != 0) rc = report_rc(KJFN_xehInitialize, 1, r);
    } else {
      // The extra count keeps the system's actions in force until signal end.
      xcsSigSaveRecord record;
      ReturnCode r = xcsSaveSigActionsF(&record);
      if (r != 0) rc = report_rc(KJFN_xehInitialize, 2, r);
      // From 0, the save makes the count 1 and this makes it 2. The matching restore of this
      // thread brings it down to 1, not 0, so the actions are not put back.
      ++ps.SavedCount;
    }
  }
  xtrCEI_EXIT(KJFN_xehInitialize, rc);
  return rc;
}

extern "C" ReturnCode xehTerminate(void) noexcept {
  xtrCEI_ENTRY(KJFN_xehTerminate);
  ReturnCode rc = 0;
  if (CSCtrl != nullptr) {
    XehProcessSignals &ps = CSCtrl->Signals;
    ThreadControlBlock *t = xihPeekThreadEntry();
    // Cleared first, so that a save made from now on installs nothing.
    CSCtrl->SignalsInitialised = 0;
    if (ps.StartUps > 0 && --ps.StartUps == 0) {
      // Reset so that a registration after a new start-up starts a monitor again.
      ps.MonitorActive = 0;
      rc = xehTerminateAsySignalHandling();
    }
    ReturnCode r;
    if (CSCtrl->ServerProcess) {
      if (t != nullptr) t->Recovery.State = xehSTATE_INITIAL;
      r = xehUnTrapSignalsF();
    } else {
      // Forced, because the extra count added at start-up would hold a counted restore back.
      r = xcsRestoreContextForce();
    }
    if (rc == 0 && r != 0) rc = r;
    // Neither way of undoing above is relied on to clear the counts, so they are set to 0 here for
    // the next start-up.
    ps.SavedCount = 0;
    ps.TrapCount = 0;
    if (t != nullptr) t->SignalTrapNesting[xehTRAP_SAVED_COUNT] = 0;
  }
  xtrCEI_EXIT(KJFN_xehTerminate, rc);
  return rc;
}
