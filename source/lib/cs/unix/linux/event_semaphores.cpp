/*
 * Event semaphores (event_semaphores.h) of two kinds: a System V semaphore of
 * the subpool's "esem" family (value 0 posted, 1 reset; a wait waits for
 * zero), and the process-shared kind: an event word in the SCB (futex_words.h)
 * that holds whether the event is posted, whether anyone sleeps on it, and a
 * count of posts, with the state word beside it for those who read it (0
 * reset, 3 posted, 8 woken abnormally).
 *
 * Records: the event word and the state word. The owner fields name the
 * creator and never change.
 *
 * Locks: none. Every change of the event word is one compare-and-swap; a
 * waiter marks itself asleep in the word before it sleeps on it, and a post
 * wakes the sleepers only when the word says there are any, all of them at
 * once. A wait returns when the word is posted or has seen a post since the
 * wait began, so a post that a reset follows at once still ends it. The
 * System V kind takes no lock of its own either: the kernel orders the
 * semaphore operations. Creation takes the anchor's event guard semaphore
 * around the System V allocation only.
 *
 * A waiter watches the word (yielding) before it sleeps only while it holds
 * one of the few seats of the subpool's table (futex_words.h, in the anchor),
 * taken and given back with one compare-and-swap each.
 *
 * Crash: there is no critical section to die in. A process killed at any
 * point leaves the word whole; a sleeper that dies is simply gone from the
 * kernel's queue, and the sleepers mark it leaves set costs the next post one
 * needless wake-up. A watcher that dies holding a seat leaves it taken until
 * its lease runs out; meanwhile one waiter fewer watches, and sleeps instead.
 * A close wakes every sleeper, which finds the event closed.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "code_pages.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "futex_words.h"
#include "guarded_updates.h"
#include "handle_cache.h"
#include "processes.h"
#include "semaphore_anchor.h"
#include "semaphore_control_blocks.h"
#include "semaphore_sets.h"
#include "subpool_control_block.h"
#include "thread_blocks.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr FunctionId kCreate = KJFN_xcsCreateEventSem;
constexpr FunctionId kClose = KJFN_xcsCloseEventSem;
constexpr FunctionId kPost = KJFN_xcsPostEventSem;
constexpr FunctionId kReset = KJFN_xcsResetEventSem;
constexpr FunctionId kWait = KJFN_xcsWaitEventSem;

constexpr int32_t kSliceMs = 60000;  // an unlimited wait looks at the state this often


inline uint32_t load_word(SemaphoreControlBlock *scb) { return __atomic_load_n(xllSCBWord(scb), __ATOMIC_ACQUIRE); }
inline bool cas_word(SemaphoreControlBlock *scb, uint32_t *expected, uint32_t desired) {
  return __atomic_compare_exchange_n(xllSCBWord(scb), expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
inline void set_state(SemaphoreControlBlock *scb, uint32_t state) {
  __atomic_store_n(&scb->xllSCBEventState, state, __ATOMIC_RELEASE);
}
inline uint32_t posts_of(uint32_t word) { return word / xllEVENT_WORD_POST_STEP; }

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

/* ---- the process-shared kind --------------------------------------------------------- */

/* A new event in a cell whose word may still have sleepers of a closed event: the count
   of posts moves on, so that none of them mistakes the new word for the one it slept on. */
void init_pshare_event(SemaphoreControlBlock *scb, bool posted) {
  xtr_text("Initialising SemType xllPTHREADEVENT");
  uint32_t v = load_word(scb);
  while (!cas_word(scb, &v, ((v & ~(xllEVENT_WORD_POSTED | xllEVENT_WORD_SLEEPERS)) + xllEVENT_WORD_POST_STEP) |
                                (posted ? xllEVENT_WORD_POSTED : 0u))) {
  }
  set_state(scb, posted ? xllEVENT_POSTED : xllEVENT_RESET);
  scb->Kind.Inside.xllSCBInsidePID = 0;
  scb->Kind.Inside.xllSCBInsideTID = 0;
}

/* Posts: one exchange; the sleepers are woken, all at once, only when there are any. */
void post_pshare(SemaphoreControlBlock *scb) {
  uint32_t v = load_word(scb);
  // Posted with nobody asleep: a second post changes nothing.
  if ((v & (xllEVENT_WORD_POSTED | xllEVENT_WORD_SLEEPERS)) != xllEVENT_WORD_POSTED) {
    while (!cas_word(scb, &v, ((v | xllEVENT_WORD_POSTED) + xllEVENT_WORD_POST_STEP) & ~xllEVENT_WORD_SLEEPERS)) {
    }
  }
  set_state(scb, xllEVENT_POSTED);
  if ((v & xllEVENT_WORD_SLEEPERS) != 0) xcsFutexWake(xllSCBWord(scb), INT_MAX);
}

void reset_pshare(SemaphoreControlBlock *scb) {
  uint32_t v = load_word(scb);
  while ((v & xllEVENT_WORD_POSTED) != 0 && !cas_word(scb, &v, v & ~xllEVENT_WORD_POSTED)) {
  }
  set_state(scb, xllEVENT_RESET);
}

// The events of the calling thread's last waits that slept longer than kSlowWaitNanos, each with
// the count of the waits on it that went to sleep at once. A few, not one: a committer waits in
// turn on the log's two write areas, one a round, and with one entry every wait found the other
// area's there and spun for nothing.
struct SlowEvent {
  const SemaphoreControlBlock *Event;
  uint32_t Waits;
};
constexpr uint32_t kSlowEvents = 4;
thread_local SlowEvent tSlow[kSlowEvents] = {};
thread_local uint32_t tSlowNext = 0;

SlowEvent *slow_entry(const SemaphoreControlBlock *scb) {
  for (SlowEvent &e : tSlow)
    if (e.Event == scb) return &e;
  return nullptr;
}
// A wait that outlasted its spin had the spin for nothing: the log writer's wait for the next
// force of a lone committer and that committer's wait for the disk (a few hundred microseconds
// each) spun it in full every time while the mark waited for four spins' length.
constexpr uint64_t kSlowWaitNanos = xcsEVENT_SPIN_NANOS;
constexpr uint32_t kProbeEvery = 16;

ReturnCode pshare_wait(SemaphoreControlBlock *scb, int32_t timeout, int32_t slice) {
  xtr_text("Waiting for xllPTHREADEVENT event");
  const uint32_t incarnation = __atomic_load_n(xllSCBIncarnation(scb), __ATOMIC_ACQUIRE);
  const uint32_t start = load_word(scb);
  // Posted, or posted since the wait began (a reset may have followed).
  auto ended = [&](uint32_t v) { return (v & xllEVENT_WORD_POSTED) != 0 || posts_of(v) != posts_of(start); };
  auto abnormal = [&] { return __atomic_load_n(&scb->xllSCBEventState, __ATOMIC_ACQUIRE) == xllEVENT_ABNORMAL && condemned(); };
  if (ended(start) || abnormal()) return 0;
  if (slice == 0) {
    xtr_text("It's immediate return: set absTime for no wait at all");
    return xecL_W_TIMEOUT;
  }
  // A close moves the word on too: whoever sees it moved looks whether it was closed.
  auto closed = [&] {
    return std::memcmp(scb->StrucId, xllSCB_EYE, 4) != 0 ||
           __atomic_load_n(xllSCBIncarnation(scb), __ATOMIC_ACQUIRE) != incarnation;
  };
  // The first slice runs from here, so that the spin and the watch below are
  // part of it and a timed wait ends when its caller asked, watched or not.
  timespec deadline{};
  if (!xcsDeadlineAfter(slice, &deadline)) {
    xcsFFSTSystemCall(kWait, 2, "clock_gettime", errno);
    return xecSTOP;
  }
  bool haveDeadline = true;
  // The short spin, then the longer watch, yielding, by the holders of the
  // subpool's few seats only: many waiters at once, in one process (the
  // callers that joined one log write) or in many (one application per reply),
  // would take the processors from the threads they wait for. The others sleep
  // at once; the post wakes them. An idle server's wait for work costs it once,
  // before it sleeps.
  const uint64_t bound =
      std::min<uint64_t>(xcsEVENT_WATCH_NANOS, static_cast<uint64_t>(std::max(slice, 0)) * 1000000u);
  // A thread whose last wait on this event outlasted its spin (a
  // server idle for work, a commit waiting for the disk) goes to sleep at
  // once: its spin would most likely be spent for nothing again. Every
  // kProbeEvery-th such wait spins still, so that posts coming quickly again
  // (a peer's answers once it runs) are caught by the spin again.
  SlowEvent *slow = slow_entry(scb);
  const bool spin = slow == nullptr || (++slow->Waits % kProbeEvery) == 0;
  if (spin && xcsSpinAndWatchSeated(xllWatchSeatsOf(scb), xcsWatchSeatCount(), xcsEVENT_SPIN_NANOS, bound,
                                    [&] { return ended(load_word(scb)) || abnormal(); }) &&
      !abnormal())
    return closed() ? static_cast<ReturnCode>(xecL_E_INVALID_HANDLE) : 0u;
  const timespec began = deadline;

  ThreadControlBlock *t = xihQueryThreadBlock();
  ReturnCode rc = 0;
  for (;;) {
    uint32_t v = load_word(scb);
    if (closed()) {
      rc = xecL_E_INVALID_HANDLE;  // closed while the caller slept
      break;
    }
    if (ended(v)) {
      rc = 0;
      break;
    }
    if (!haveDeadline) {
      xtr_text("It's a timed wait: set absTime to now+deltaTime");
      if (!xcsDeadlineAfter(slice, &deadline)) {
        xcsFFSTSystemCall(kWait, 2, "clock_gettime", errno);
        rc = xecSTOP;
        break;
      }
      haveDeadline = true;
    }
    // The sleeper says so in the word before it sleeps: a post that comes after this
    // sees it and wakes it, and one that came before changed the word, so the sleep
    // below does not begin.
    if ((v & xllEVENT_WORD_SLEEPERS) == 0 && !cas_word(scb, &v, v | xllEVENT_WORD_SLEEPERS)) continue;
    // The condemnation of this process finds the sleeper through its thread block.
    if (t != nullptr) {
      t->SleepingEvent = scb;
      // Ordered against the condemnation, which marks the process before it looks for sleepers.
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      if (condemned()) {
        t->SleepingEvent = nullptr;
        rc = xecSTOP;
        break;
      }
    }
    const int r = xcsFutexWait(xllSCBWord(scb), v | xllEVENT_WORD_SLEEPERS, &deadline);
    if (t != nullptr) t->SleepingEvent = nullptr;
    if (r == ETIMEDOUT) {
      xtr_text("futex wait returned ETIMEDOUT");
      if (!closed() && ended(load_word(scb))) {
        rc = 0;
        break;
      }
      if (timeout != -1) {
        rc = xecL_W_TIMEOUT;
        break;
      }
      haveDeadline = false;  // the next slice starts from the clock
      if (abnormal()) {
        rc = 0;
        break;
      }
      continue;
    }
    if (r != 0 && r != EINTR) {
      xcsFFSTSystemCall(kWait, 2, "futex wait", r, xcsDumpList({{"SCB", scb, sizeof *scb}}));
      rc = xecSTOP;
      break;
    }
    if (abnormal()) {
      xtr_text("futex wait signalled for process death");
      rc = xecSTOP;
      break;
    }
    // A wake-up without a post waits again until the same deadline.
  }
  xtr_text("Exited loop because it was a real POST or because of error");
  // A wait that ended within a spin's length makes the next wait spin again.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t slept = (now.tv_sec - began.tv_sec) * 1000000000LL + (now.tv_nsec - began.tv_nsec) +
                        static_cast<int64_t>(slice) * 1000000LL;
  if (slept > static_cast<int64_t>(kSlowWaitNanos)) {
    if (slow == nullptr) {
      slow = &tSlow[tSlowNext++ % kSlowEvents];
      *slow = SlowEvent{scb, 0};
    }
  } else if (slow != nullptr) {
    slow->Event = nullptr;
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
      init_pshare_event(scb, posted);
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
      post_pshare(scb);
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
    reset_pshare(scb);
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
      case xllPTHREADEVENT:
        // Nothing to destroy: the sleepers are woken to find the event closed.
        xtr_text("Closing xllPTHREADEVENT event");
        scb->StrucId[0] = ' ';
        xllWakeEventSleepers(scb);
        break;
      default:
        report_scb(kClose, 13, xecF_E_UNEXPECTED_SWITCH, scb, scb->xllSCBSemType);
        break;
    }
    if (xllFreeSCB(anchor, hev, scb, 0) != 0) rc = xecSTOP;
  }
  xtrCEI_EXIT(kClose, rc);
  return rc;
}

uint16_t *xllWatchSeatsOf(SemaphoreControlBlock *scb) noexcept {
  void *p = nullptr;
  if (xstTranslateHere(xllSCBAnchorRef(scb), &p) != 0 || p == nullptr) return nullptr;
  auto *anchor = static_cast<SemaphoreAnchor *>(p);
  return std::memcmp(anchor->StrucId, xllANCHOR_EYE, 4) == 0 ? anchor->WatchSeats : nullptr;
}

extern "C" uint32_t xcsTakeSemWatchSeat(HQC semaphore) noexcept {
  SemaphoreControlBlock *scb = CSCtrl != nullptr ? xllResolveSCB(semaphore) : nullptr;
  return scb != nullptr ? xcsTakeWatchSeat(xllWatchSeatsOf(scb), xcsWatchSeatCount()) : 0u;
}

extern "C" void xcsGiveSemWatchSeat(HQC semaphore, uint32_t ticket) noexcept {
  if (ticket == 0) return;
  // Closed meanwhile: the seat is given back all the same, the anchor outlives its SCBs.
  SemaphoreControlBlock *scb = CSCtrl != nullptr ? xllResolveSCB(semaphore, false) : nullptr;
  if (scb != nullptr) xcsGiveWatchSeat(xllWatchSeatsOf(scb), ticket);
}

void xllWakeEventSleepers(SemaphoreControlBlock *scb) noexcept {
  // Moved on, so that a sleeper about to sleep on the old value does not begin.
  __atomic_add_fetch(xllSCBWord(scb), xllEVENT_WORD_POST_STEP, __ATOMIC_ACQ_REL);
  xcsFutexWake(xllSCBWord(scb), INT_MAX);
}

extern "C" ReturnCode xppPshareSCBAbnormalWakeup(uint32_t, SemaphoreControlBlock *scb) noexcept {
  if (scb == nullptr) return 0;
  __atomic_store_n(&scb->xllSCBEventState, xllEVENT_ABNORMAL, __ATOMIC_RELEASE);
  xcsFutexWake(xllSCBWord(scb), INT_MAX);
  xcsYield();
  return 0;
}

extern "C" ReturnCode xcsWaitPostWord(uint32_t *word, uint32_t expected, int32_t timeout) noexcept {
  timespec deadline{};
  if (!xcsDeadlineAfter(timeout > 0 ? timeout : 1, &deadline)) return xecL_W_TIMEOUT;
  return xcsFutexWait(word, expected, &deadline) == 0 ? 0u : static_cast<ReturnCode>(xecL_W_TIMEOUT);
}

extern "C" void xcsPostWord(uint32_t *word) noexcept {
  __atomic_fetch_add(word, 1u, __ATOMIC_RELEASE);
  xcsFutexWake(word, INT_MAX);
}
