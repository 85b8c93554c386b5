/*
 * Event semaphores (event_semaphores.h) of two kinds: a System V semaphore of
 * the subpool's "esem" family (value 0 posted, 1 reset; a wait waits for
 * zero), and the process-shared kind: a state word (0 reset, 3 posted, 8
 * woken abnormally) under the SCB's robust pthread mutex, with waiters asleep
 * on its condition variable.
 *
 * Records: the SCB's state word and its inside fields, which name the thread
 * that holds the internal mutex and is not asleep (0 when none), so that a
 * post can tell that a process died there. The owner fields name the
 * creator and never change.
 *
 * Locks: for the process-shared kind every read and change of the state is
 * made under the internal mutex, except a post's first look at the inside
 * fields and the abnormal wake-up, which broadcast without it. A waiter gives
 * the mutex up only inside the condition wait. The System V kind takes no
 * lock of its own: the kernel orders the semaphore operations. Creation takes
 * the anchor's event guard semaphore around the System V allocation only.
 *
 * Crash: a process that dies holding the internal mutex leaves it to the next
 * locker (robust mutex). The next post reports it and answers 0x40406109
 * after waking the sleepers and repairing the lock; a wait or reset that
 * comes first repairs it silently, since the state word is written in one
 * store and is whole either way.
 */
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "code_pages.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "guarded_updates.h"
#include "processes.h"
#include "semaphore_anchor.h"
#include "semaphore_control_blocks.h"
#include "semaphore_sets.h"
#include "subpool_control_block.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr FunctionId kCreate = KJFN_xcsCreateEventSem;
constexpr FunctionId kClose = KJFN_xcsCloseEventSem;
constexpr FunctionId kPost = KJFN_xcsPostEventSem;
constexpr FunctionId kReset = KJFN_xcsResetEventSem;
constexpr FunctionId kWait = KJFN_xcsWaitEventSem;

constexpr int32_t kSliceMs = 60000;  // an unlimited wait looks at the state this often


inline uint32_t &inside_pid(SemaphoreControlBlock *scb) { return scb->Kind.Inside.xllSCBInsidePID; }
inline uint32_t &inside_tid(SemaphoreControlBlock *scb) { return scb->Kind.Inside.xllSCBInsideTID; }

void enter_inside(SemaphoreControlBlock *scb) {
  const ThreadControlBlock *t = xihPeekThreadEntry();
  inside_pid(scb) = static_cast<uint32_t>(CSCtrl->Pid);
  inside_tid(scb) = t != nullptr ? t->Tid : 0;
}
void leave_inside(SemaphoreControlBlock *scb) {
  inside_pid(scb) = 0;
  inside_tid(scb) = 0;
}

bool condemned() { return (__atomic_load_n(&CSCtrl->Flags, __ATOMIC_ACQUIRE) & xihFLAG_CONDEMNED) != 0; }

void report_scb(FunctionId fid, uint32_t probe, ReturnCode code, SemaphoreControlBlock *scb, uint32_t arith = 0) {
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, code, xcsInserts(arith),
          xcsDumpList({{"SCB", scb, sizeof *scb}}), 0, 0);
}

/* The SCB of a post or reset: eye-catcher and kind checked and reported. */
SemaphoreControlBlock *checked_event(FunctionId fid, const HEV &hev) {
  SemaphoreControlBlock *scb = xllResolveSCB(hev, false);
  if (scb == nullptr) return nullptr;
  if (std::memcmp(scb->StrucId, xllSCB_EYE, 4) != 0) {
    report_scb(fid, 0, xecF_E_INVALID_PARAMETER_VALUE, scb);
    return nullptr;
  }
  if (!xllIS_EVENT_KIND(scb->xllSCBSemType)) {
    report_scb(fid, 1, xecF_E_INVALID_PARAMETER_VALUE, scb, scb->xllSCBSemType);
    return nullptr;
  }
  return scb;
}

SemaphoreAnchor *anchor_of(SemaphoreControlBlock *scb) {
  SubpoolControlBlock *subpool = nullptr;
  xihHANDLEtoSUBPOOLFn(scb->xllSCBSubpool, &subpool);
  return xllFindAnchor(subpool);
}

void trace_handle(FunctionId fid, const char *what, const HEV &hev) {
  xtrPARMS(fid, 0, "%s shmid:%lu Offset:%lu QCNumber:%lu", what, static_cast<unsigned long>(hev.Block.Shmid),
           static_cast<unsigned long>(hev.Offset), static_cast<unsigned long>(hev.QCNumber));
}

/*
 * The internal mutex is left by a process that died inside it: reported, its
 * sleepers woken to look again, and the lock made usable for the next user.
 */
ReturnCode died_inside(SemaphoreControlBlock *scb, uint32_t deadPid) {
  xcsFFST(xtrFID_COMPONENT(kPost), xtrFID_INDEX(kPost), 5, xecL_W_SEM_OWNER_DIED, xcsInserts(deadPid),
          xcsDumpList({{"PID owning Semaphore ", &deadPid, sizeof deadPid}}), 0, 0);
  pthread_cond_broadcast(xllSCBCond(scb));
  bool inherited = false;
  if (xllLockSCBMutex(scb, &inherited) == 0) {
    if (inside_pid(scb) == deadPid) leave_inside(scb);
    pthread_mutex_unlock(xllSCBMutex(scb));
  }
  return xecSTOP;
}

/* ---- creation of the System V kind ---------------------------------------------------- */

struct SysVCreation {
  SubpoolControlBlock *Subpool;
  SemaphoreAnchor *Anchor;
  SemaphoreControlBlock *Scb;
  bool Posted;
  bool Allocated;
};

ReturnCode sysv_create_body(void *context) {
  auto &c = *static_cast<SysVCreation *>(context);
  char path[XCS_MAX_PATH];
  if (!xllBuildFamilyPath(c.Subpool, "esem", path, sizeof path)) {
    xcsFFSTUnexpectedRC(kCreate, 2, xecF_E_INVALID_PARAMETER_VALUE,
                        xcsDumpList({{"Subpool prefix", c.Subpool->Prefix, sizeof c.Subpool->Prefix}}));
    return xecSTOP;
  }
  SemaphoreControlBlock *scb = c.Scb;
  ReturnCode rc = xllAllocSemNum(c.Subpool, path, &c.Anchor->EventSets, &scb->xllSCBSemKey, &scb->xllSCBSemId,
                                 &scb->xllSCBSemNum);
  if (rc != 0) return rc == xecS_E_NONE ? rc : static_cast<ReturnCode>(xecSTOP);
  c.Allocated = true;
  if (xllSemSetVal(scb->xllSCBSemId, scb->xllSCBSemNum, c.Posted ? 0 : 1) != 0) return xecSTOP;
  return 0;
}

ReturnCode release_event_guard(void *context) {
  auto &c = *static_cast<SysVCreation *>(context);
  return xllSemRel(c.Anchor->GuardId, xllGUARD_EVENT_SEM) == 0 ? 0u : static_cast<ReturnCode>(xecSTOP);
}

/* ---- the process-shared wait ---------------------------------------------------------- */

bool deadline_after(int32_t ms, timespec *deadline) {
  errno = 0;
  if (clock_gettime(CLOCK_MONOTONIC, deadline) != 0) return false;
  deadline->tv_sec += ms / 1000;
  deadline->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return true;
}

ReturnCode pshare_wait(SemaphoreControlBlock *scb, int32_t timeout, int32_t slice) {
  xtr_text("Waiting for xllPTHREADEVENT event");
  bool inherited = false;
  int r = xllLockSCBMutex(scb, &inherited);
  if (r != 0) {
    xcsFFSTSystemCall(kWait, 1, "pthread_mutex_lock", r, xcsDumpList({{"SCB", scb, sizeof *scb}}));
    return xecSTOP;
  }
  // Inherited from a process that died inside: the inside fields are rewritten now.
  enter_inside(scb);
  ThreadControlBlock *t = xihQueryThreadEntry();
  ReturnCode rc = 0;
  bool haveDeadline = false;
  timespec deadline{};
  for (;;) {
    const uint32_t state = scb->xllSCBEventState;
    if (state == xllEVENT_POSTED || (state == xllEVENT_ABNORMAL && condemned())) {
      rc = 0;
      break;
    }
    if (!haveDeadline) {
      if (slice == 0)
        xtr_text("It's immediate return: set absTime for no wait at all");
      else
        xtr_text("It's a timed wait: set absTime to now+deltaTime");
      if (!deadline_after(slice, &deadline)) {
        xcsFFSTSystemCall(kWait, 2, "clock_gettime", errno);
        rc = xecSTOP;
        break;
      }
      haveDeadline = true;
    } else {
      xtr_text("Already set absTime: we are all set to go");
    }
    // The condemnation of this process finds the sleeper through its thread block.
    if (t != nullptr) t->SleepingEvent = scb;
    leave_inside(scb);
    r = pthread_cond_timedwait(xllSCBCond(scb), xllSCBMutex(scb), &deadline);
    if (r == EOWNERDEAD) r = pthread_mutex_consistent(xllSCBMutex(scb));
    enter_inside(scb);
    if (t != nullptr) t->SleepingEvent = nullptr;
    if (r == ETIMEDOUT || r == ETIME) {
      xtr_text(r == ETIMEDOUT ? "pthread_cond_timedwait returned ETIMEDOUT" : "pthread_cond_timedwait returned ETIME");
      if (timeout != -1) {
        rc = xecL_W_TIMEOUT;
        break;
      }
      haveDeadline = false;  // the next slice starts from the clock
      continue;
    }
    if (r != 0) {
      xcsFFSTSystemCall(kWait, 2, "pthread_cond_[timed]wait", r, xcsDumpList({{"SCB", scb, sizeof *scb}}));
      rc = xecSTOP;
      break;
    }
    if (scb->xllSCBEventState == xllEVENT_ABNORMAL && condemned()) {
      xtr_text("pthread_cond_[timed]wait signalled for process death");
      rc = xecSTOP;
      break;
    }
    xtr_text("pthread_cond_[timed]wait ok");
    // A wake-up without a post waits again until the same deadline.
  }
  xtr_text("Exited loop because it was a real POST or because of error");
  leave_inside(scb);
  if ((r = pthread_mutex_unlock(xllSCBMutex(scb))) != 0) {
    xcsFFSTSystemCall(kWait, 3, "pthread_mutex_unlock", r);
    rc = xecSTOP;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode xcsCreateTypedEventSem(SubpoolHandle hsp, EventSemType type, uint32_t initial,
                                             HEV *phev) noexcept {
  xtrCEI_ENTRY(kCreate);
  ReturnCode rc = 0;
  SubpoolControlBlock *subpool = nullptr;
  SemaphoreAnchor *anchor = nullptr;
  uint32_t kind = 0;
  const bool posted = initial == 1;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if (type < xcsEVENT_DEFAULT || type > xcsEVENT_DEFAULT_3) {
    rc = xecL_E_INVALID_TYPE;
  } else {
    *phev = NULL_HEV;
    xihHANDLEtoSUBPOOLFn(hsp, &subpool);
    if ((anchor = xllFindAnchor(subpool)) == nullptr) rc = xecL_E_INVALID_HANDLE;
    kind = type != xcsEVENT_SYSV && CSCtrl->ProcessSharedPthreads == 1 ? xllPTHREADEVENT : xllSYSVEVENT;
  }
  HQC cell = NULL_HQC;
  SemaphoreControlBlock *scb = nullptr;
  if (rc == 0) rc = xllAllocateSCB(subpool, anchor, kind, &cell, &scb);
  if (rc == 0) {
    SysVCreation c{subpool, anchor, scb, posted, false};
    if (kind == xllSYSVEVENT) {
      if (xllSemReq(anchor->GuardId, xllGUARD_EVENT_SEM, -1, -1) != 0)
        rc = xecSTOP;
      else
        rc = xllRunRecoverable(kCreate, 4, sysv_create_body, &c, release_event_guard);
    } else {
      xtr_text("Initialising SemType xllPTHREADEVENT");
      scb->xllSCBEventState = posted ? xllEVENT_POSTED : xllEVENT_RESET;
      leave_inside(scb);
      static constexpr uint32_t probes[6] = {11, 12, 9, 13, 14, 10};
      rc = xllInitSCBPthreadObjects(kCreate, probes, scb);
    }
    int linked = 0;
    if (rc == 0) rc = xllAppendSCB(anchor, cell, kind, phev, &linked);
    // An event nobody can find yet goes back to its pool, with its semaphore.
    if (rc != 0 && linked == 0) {
      if (c.Allocated) xllFreeSem(anchor->EventSets, scb->xllSCBSemKey, scb->xllSCBSemId, scb->xllSCBSemNum);
      xllFreeSCB(anchor, cell, scb, 0);
    }
    if (rc == 0)
      xtrPARMS(kCreate, 0, "shmid:%lu offset:%lu QCNumber:%lu", static_cast<unsigned long>(cell.Block.Shmid),
               static_cast<unsigned long>(cell.Offset), static_cast<unsigned long>(cell.QCNumber));
  }
  xtrCEI_EXIT(kCreate, rc);
  return rc;
}

extern "C" ReturnCode xcsPostEventSem(HEV hev) noexcept {
  xtrCEI_ENTRY(kPost);
  ReturnCode rc = 0;
  SemaphoreControlBlock *scb = nullptr;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if ((scb = checked_event(kPost, hev)) == nullptr) {
    rc = xecL_E_INVALID_HANDLE;
  } else {
    trace_handle(kPost, "xcsPostEventSem", hev);
    if (scb->xllSCBSemType == xllSYSVEVENT) {
      if (xllSemSetVal(scb->xllSCBSemId, scb->xllSCBSemNum, 0) != 0) rc = xecSTOP;
    } else {
      xtr_text("Posting xllPTHREADEVENT event");
      const uint32_t inside = __atomic_load_n(&inside_pid(scb), __ATOMIC_ACQUIRE);
      bool inherited = false;
      int r = 0;
      if (inside != 0 && xcsCheckProcess(static_cast<pid_t>(inside)) != 0) {
        // Changed meanwhile: another thread is posting, and the post is made.
        if (__atomic_load_n(&inside_pid(scb), __ATOMIC_ACQUIRE) == inside) rc = died_inside(scb, inside);
      } else if ((r = xllLockSCBMutex(scb, &inherited)) != 0) {
        xcsFFSTSystemCall(kPost, 4, "pthread_mutex_lock", r, xcsDumpList({{"SCB", scb, sizeof *scb}}));
        rc = xecSTOP;
      } else if (inherited) {
        // The one that died there had not yet named itself, or its id was taken
        // by another process since: the same as above.
        const uint32_t dead = inside_pid(scb);
        leave_inside(scb);
        pthread_mutex_unlock(xllSCBMutex(scb));
        rc = died_inside(scb, dead);
      } else {
        enter_inside(scb);
        scb->xllSCBEventState = xllEVENT_POSTED;
        if ((r = pthread_cond_broadcast(xllSCBCond(scb))) != 0) {
          xcsFFSTSystemCall(kPost, 2, "pthread_cond_broadcast", r);
          rc = xecSTOP;
        }
        leave_inside(scb);
        if ((r = pthread_mutex_unlock(xllSCBMutex(scb))) != 0) {
          xcsFFSTSystemCall(kPost, 3, "pthread_mutex_unlock", r);
          rc = xecSTOP;
        }
      }
    }
  }
  xtrCEI_EXIT(kPost, rc);
  return rc;
}

extern "C" ReturnCode xcsResetEventSem(HEV hev) noexcept {
  xtrCEI_ENTRY(kReset);
  ReturnCode rc = 0;
  SemaphoreControlBlock *scb = nullptr;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if ((scb = checked_event(kReset, hev)) == nullptr) {
    rc = xecL_E_INVALID_HANDLE;
  } else if (scb->xllSCBSemType == xllSYSVEVENT) {
    if (xllSemSetVal(scb->xllSCBSemId, scb->xllSCBSemNum, 1) != 0) rc = xecSTOP;
  } else {
    xtr_text("Resetting xllPTHREADEVENT event");
    bool inherited = false;
    int r = xllLockSCBMutex(scb, &inherited);
    if (r != 0) {
      xcsFFSTSystemCall(kReset, 1, "pthread_mutex_lock", r, xcsDumpList({{"SCB", scb, sizeof *scb}}));
      rc = xecSTOP;
    } else {
      enter_inside(scb);
      scb->xllSCBEventState = xllEVENT_RESET;
      leave_inside(scb);
      if ((r = pthread_mutex_unlock(xllSCBMutex(scb))) != 0) {
        xcsFFSTSystemCall(kReset, 3, "pthread_mutex_unlock", r);
        rc = xecSTOP;
      }
    }
  }
  xtrCEI_EXIT(kReset, rc);
  return rc;
}

extern "C" ReturnCode xcsWaitEventSem(HEV hev, int32_t timeout) noexcept {
  xtrCEI_ENTRY(kWait);
  ReturnCode rc = 0;
  SemaphoreControlBlock *scb = nullptr;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if ((scb = xllResolveSCB(hev)) == nullptr) {
    rc = xecL_E_INVALID_HANDLE;
  } else if (!xllIS_EVENT_KIND(scb->xllSCBSemType)) {
    report_scb(kWait, 6, xecF_E_UNEXPECTED_SWITCH, scb, scb->xllSCBSemType);
    rc = xecL_E_INVALID_HANDLE;
  } else {
    const int32_t slice = timeout == -1 ? kSliceMs : timeout;
    xtrPARMS(kWait, 0, "xcsWaitEventSem shmid:%lu Offset:%lu QCNumber:%lu TimeOut:%ld TimeOut_In:%ld",
             static_cast<unsigned long>(hev.Block.Shmid), static_cast<unsigned long>(hev.Offset),
             static_cast<unsigned long>(hev.QCNumber), static_cast<long>(slice), static_cast<long>(timeout));
    if (scb->xllSCBSemType == xllSYSVEVENT) {
      ReturnCode r = xllSemReq(scb->xllSCBSemId, scb->xllSCBSemNum, timeout, 0);
      rc = r == 0 || r == xecL_W_TIMEOUT || xcsIsStopCode(r) ? r : static_cast<ReturnCode>(xecSTOP);
    } else {
      rc = pshare_wait(scb, timeout, slice);
    }
    xtrEstablishTraceStatus();
  }
  xtrCEI_EXIT(kWait, rc);
  return rc;
}

extern "C" ReturnCode xcsCloseEventSem(HEV hev) noexcept {
  xtrCEI_ENTRY(kClose);
  ReturnCode rc = 0;
  SemaphoreControlBlock *scb = nullptr;
  SemaphoreAnchor *anchor = nullptr;
  uint32_t found = 0;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if ((scb = xllResolveSCB(hev, false)) == nullptr) {
    rc = xecL_E_INVALID_HANDLE;
  } else if ((anchor = anchor_of(scb)) == nullptr) {
    rc = xecL_E_INVALID_HANDLE;
  } else if ((rc = xllUnlinkSCB(anchor, hev, 0, 0, &found)) != 0) {
    if (!xcsIsStopCode(rc)) rc = xecSTOP_ALL;
  } else if (found == 0) {
    rc = xecL_E_INVALID_HANDLE;
  } else {
    trace_handle(kClose, "xcsCloseEventSem", hev);
    // Every step runs, so the cell is freed whatever failed before.
    switch (scb->xllSCBSemType) {
      case xllSYSVEVENT:
        if (xllFreeSem(anchor->EventSets, scb->xllSCBSemKey, scb->xllSCBSemId, scb->xllSCBSemNum) != 0)
          rc = xecSTOP;
        break;
      case xllPTHREADEVENT: {
        xtr_text("Closing xllPTHREADEVENT event");
        int r = pthread_cond_destroy(xllSCBCond(scb));
        if (r != 0) {
          report_scb(kClose, 11, static_cast<ReturnCode>(r), scb);
          rc = xecSTOP;
        }
        if ((r = pthread_mutex_destroy(xllSCBMutex(scb))) != 0) {
          xcsFFSTSystemCall(kClose, 12, "pthread_mutex_destroy", r);
          rc = xecSTOP;
        }
        break;
      }
      default:
        report_scb(kClose, 13, xecF_E_UNEXPECTED_SWITCH, scb, scb->xllSCBSemType);
        break;
    }
    if (xllFreeSCB(anchor, hev, scb, 0) != 0) rc = xecSTOP;
  }
  xtrCEI_EXIT(kClose, rc);
  return rc;
}

extern "C" ReturnCode xppPshareSCBAbnormalWakeup(uint32_t, SemaphoreControlBlock *scb) noexcept {
  if (scb == nullptr) return 0;
  __atomic_store_n(&scb->xllSCBEventState, xllEVENT_ABNORMAL, __ATOMIC_RELEASE);
  pthread_cond_broadcast(xllSCBCond(scb));
  xcsYield();
  return 0;
}
