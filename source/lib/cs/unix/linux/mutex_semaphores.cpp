/*
 * Mutex semaphores (mutex_semaphores.h) of the three kinds: a System V
 * semaphore of the subpool's "msem" family (value 1 free, 0 held), the SCB's
 * own spin lock, and the process-shared kind, whose holder lives in the SCB
 * beside a lock word (futex_words.h) that the kernel hands from owner to
 * sleeper in arrival order.
 *
 * Records: the holder fields of the SCB (pid and small thread id, 0/0 free)
 * and, for the process-shared kind, its lock word (the holder's kernel thread
 * id) and the queue of WaiterBlocks of the threads asleep on it, which says
 * who waits. The holder fields are written by the thread that has just
 * obtained the mutex, by the holder when it releases (always before the
 * semaphore, lock or word is given back), and by a repairer that has made
 * sure the holder it saw is still recorded.
 *
 * Locks: the System V kind is ordered by its semaphore alone; its SCB spin
 * lock is taken only to repair a dead holder (waiting) or to decide about a
 * long wait (one try). The process-shared kind is ordered by its lock word:
 * a free word is taken by one exchange and given back by another, without a
 * system call; the SCB's robust pthread mutex guards only the queue of
 * sleepers, for a few stores before a thread sleeps and after it wakes, and is
 * never held across a sleep or a return to the caller. Creation takes the
 * anchor's mutex guard semaphore around the System V allocation, and never
 * while it holds the mutex list's spin lock. A request in a process's line
 * (xcsRequestMutexSemInLine) first waits in that process-local line, which it
 * leaves the moment it has the mutex (or has failed): the line is never held
 * while the mutex is, so it adds nothing to any lock order; a holder's own
 * request is refused before the line, never queued behind its waiters. A
 * process that dies takes its line with it; the mutex is handed on as ever.
 *
 * Crash: a holder that dies leaves its pid in the SCB (or, if it died between
 * its semaphore operation and its record, its pid as the semaphore's last
 * user). The next requester that sees it dead repairs a System V mutex: freed
 * on its behalf with a flag that turns the next success into 0x10806079. A
 * process-shared one needs no repairer: the kernel hands the word to the first
 * sleeper the moment its owner dies, or refuses a dead owner's word to the
 * next requester, which marks it free for the kernel to hand on (never to
 * itself: see the lock word below); whoever gets it finds the dead holder
 * still recorded and gets 0x10806079. A sleeper that dies is gone from the kernel's
 * queue at once and leaves only its WaiterBlock, which the next queue change
 * removes; a process that dies inside the queue lock leaves it to the next
 * locker. No release, close or tidy-up waits for anything a dead process left.
 */
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connection_lists.h"
#include "control_blocks.h"
#include "dates.h"
#include "futex_words.h"
#include "ffst.h"
#include "guarded_updates.h"
#include "mutex_semaphores.h"
#include "processes.h"
#include "semaphore_anchor.h"
#include "semaphore_control_blocks.h"
#include "semaphore_sets.h"
#include "subpool_control_block.h"
#include "thread_blocks.h"
#include "crash_points.h"
#include "threads.h"
#include "trace.h"
#include "waiter_blocks.h"

namespace {

constexpr FunctionId kCreate = KJFN_xclCSCreateMutex;
constexpr FunctionId kRequest = KJFN_xcsRequestMutexSem;
constexpr FunctionId kRelease = KJFN_xcsReleaseMutexSem;
constexpr FunctionId kClose = KJFN_xllCSCloseMutex;

constexpr int32_t kSysVSliceMs = 300000;     // a System V wait this long on a live holder is reported
// A System V wait looks this often for a taker that died between its semop and
// the recording of itself: nobody else would ever give that semaphore back.
constexpr int32_t kSysVRecheckMs = 200;
constexpr int32_t kPshareSliceMs = 300000;   // and a process-shared one
constexpr int32_t kCreateWaitMs = 10000;     // an owned creation waits this long for a closed SCB's word
// A close waits this long for the sleepers of the closed mutex to leave its word, a
// creation this long for a cell's word to come clean before it takes another cell.
constexpr int32_t kCloseWaitMs = 1000;
constexpr int32_t kCleanWaitMs = 100;
constexpr uint32_t kSettleMicros = 1000;
constexpr uint32_t kPollMicros = 10000;      // while a taker has not recorded itself
constexpr uint32_t kPollsBeforeReport = 200;
constexpr uint32_t kPollsBeforeGivingUp = 60000;
constexpr uint32_t kPlaceholderTid = 1;      // a holder known only as the semaphore's last user
constexpr uint32_t xllLINE_AHEAD_BIT = 0x80000000u;  // a line's word: a taker ahead of the line waits


struct Caller {
  uint32_t Pid;
  uint32_t Tid;  // 0 when the thread has no block: it holds nothing
};

inline __attribute__((always_inline)) Caller peek_caller() {
  const ThreadControlBlock *t = xihPeekThreadBlock();
  return Caller{static_cast<uint32_t>(CSCtrl->Pid), t != nullptr ? t->Tid : 0u};
}

// The mutexes this thread holds. A mutex's holder is two words, written one
// after the other by each taker and read unlocked by requesters, and thread
// numbers repeat from process to process: a requester can read the process of
// one holder beside the thread number of the next and take itself for the
// holder. Only the thread itself knows for certain which mutexes it holds. The
// entries are compared, never followed: a listed mutex may have been closed
// since, so its record must also still name the caller. A thread holding more
// than the slots hold is simply not warned of asking again for the rest.
constexpr uint32_t kHeldSlots = 32;
// Initial-exec: the library is loaded at program start, and the general model would cost
// a call into the dynamic linker on each use.
thread_local const SemaphoreControlBlock *tHeld[kHeldSlots] __attribute__((tls_model("initial-exec")));
thread_local uint32_t tHeldCount __attribute__((tls_model("initial-exec"))) = 0;

// Free takes by this thread, for the trace-state look of the free path.
constexpr uint32_t kTraceLookEvery = 16;
thread_local uint32_t tFreeTakes __attribute__((tls_model("initial-exec"))) = 0;

void note_held(const SemaphoreControlBlock *scb) {
  if (tHeldCount < kHeldSlots) tHeld[tHeldCount++] = scb;
}
void forget_held(const SemaphoreControlBlock *scb) {
  for (uint32_t i = tHeldCount; i-- > 0;) {
    if (tHeld[i] == scb) {
      tHeld[i] = tHeld[--tHeldCount];
      return;
    }
  }
}
void forget_all_held() { tHeldCount = 0; }

inline void record_holder(SemaphoreControlBlock *scb, const Caller &me) {
  scb->xllSCBOwningPID = me.Pid;
  scb->xllSCBOwningTID = me.Tid;
  note_held(scb);
}
inline void clear_holder(SemaphoreControlBlock *scb) {
  scb->xllSCBOwningPID = 0;
  scb->xllSCBOwningTID = 0;
}
// The holder record's words, each read once. Other threads and processes write
// them while a requester looks: a word the compiler were free to read twice
// (a plain field read in a race) could give one value to the test of whether
// the mutex is held and another to the holder looked for after it, such as a
// holder seen in the test and nobody (pid 0: "dead") in the look.
inline uint32_t holder_pid(const SemaphoreControlBlock *scb) {
  return __atomic_load_n(&scb->xllSCBOwningPID, __ATOMIC_RELAXED);
}
inline uint32_t holder_tid(const SemaphoreControlBlock *scb) {
  return __atomic_load_n(&scb->xllSCBOwningTID, __ATOMIC_RELAXED);
}
inline bool shows_holder(const SemaphoreControlBlock *scb, uint32_t pid, uint32_t tid) {
  return holder_pid(scb) == pid && holder_tid(scb) == tid;
}
inline bool caller_holds(const SemaphoreControlBlock *scb, const Caller &me) {
  if (me.Tid == 0 || !shows_holder(scb, me.Pid, me.Tid)) return false;
  for (uint32_t i = 0; i < tHeldCount; ++i)
    if (tHeld[i] == scb) return true;
  return false;
}

void report(FunctionId fid, uint32_t probe, ReturnCode code, SemaphoreControlBlock *scb,
            uint32_t arith1 = 0, uint32_t arith2 = 0) {
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, code, xcsInserts(arith1, arith2),
          xcsDumpList({{"SCB", scb, sizeof *scb}}), 0, 0);
}

/*
 * Whether a recorded holder has ended: its process is gone, or it was a thread
 * of this process that has ended. A record read while a holder writes it can
 * name this process beside the thread number of another process's holder: a
 * number no thread here has had yet is no dead holder, and the record may
 * well be its thread's by the time a repairer looks again.
 */
bool holder_dead(uint32_t pid, uint32_t tid, uint32_t myPid) {
  if (pid == 0 || !xcsIsProcessAlive(static_cast<pid_t>(pid))) return true;
  return pid == myPid && xppHasThreadEnded(tid);
}

/* A report prepared under the internal mutex, written once the request is out of it. */
struct PreparedReport {
  uint32_t Probe = 0;
  ReturnCode Code = 0;
  uint32_t Values[4] = {};
  SemaphoreControlBlock Scb;  // the SCB as it was (long-wait reports)
};

void prepare_takeover(PreparedReport *r, uint32_t probe, const Caller &me, uint32_t deadPid,
                      uint32_t deadTid) {
  r->Probe = probe;
  r->Code = xecL_W_SEM_OWNER_DIED;
  r->Values[0] = me.Pid;
  r->Values[1] = deadPid;
  r->Values[2] = me.Tid;
  r->Values[3] = deadTid;
}

void write_prepared(const PreparedReport &r) {
  if (r.Probe == 0) return;
  DumpTripletList *dumps =
      r.Probe == 28 ? xcsDumpList({{"Owning PID", &r.Values[0], sizeof r.Values[0]},
                                   {"Owning TID", &r.Values[1], sizeof r.Values[1]},
                                   {"SCB", &r.Scb, sizeof r.Scb}})
                    : xcsDumpList({{"PID taking over mutex sem", &r.Values[0], sizeof r.Values[0]},
                                   {"PID being taken over from", &r.Values[1], sizeof r.Values[1]},
                                   {"TID taking over mutex sem", &r.Values[2], sizeof r.Values[2]},
                                   {"TID being taken over from", &r.Values[3], sizeof r.Values[3]}});
  xcsFFST(xtrFID_COMPONENT(kRequest), xtrFID_INDEX(kRequest), r.Probe, r.Code, xcsInserts(r.Values[0], r.Values[1]),
          dumps, 0, 0);
}

/* What one request keeps from pass to pass. */
struct RequestState {
  uint32_t Poll = 1;
  int64_t WaitedMs = 0; /* in System V semaphore waits so far */
  bool LongWaitSeen = false;
  bool KillFailureReported = false;
  uint32_t SeenPid = 0;
  uint32_t SeenTid = 0;
};

/* ---- the process-shared kind: its lock word and its queue of sleepers ---------------- */

/*
 * The lock word, and who may change it how. Its states:
 *   0          free
 *   T          held by the thread whose kernel id is T, nobody asleep on it
 *   T|W        held by T; the kernel may have sleepers of it (W: xcsFUTEX_WAITERS)
 *   OD[|W]     free after its owner ended (OD: xcsFUTEX_OWNER_DIED); only the kernel
 *              hands it on from here
 *   T|OD[|W]   held by T, which had it from the kernel after an owner ended
 * Outside the kernel only three changes are ever made, each one compare-and-swap
 * on the exact value seen: 0 to T by T (a take), T to 0 by T (a give-up with
 * nobody asleep), and T[|W] to OD[|W] by anyone who has made sure that T has
 * ended or is not a thread of any program at all (a dead owner's word marked
 * free). Everything else is the kernel's, in a lock or unlock call: while it has
 * sleepers of the word it keeps its own record of them and of the owner beside
 * the word, and hands the word to the first of them when the owner gives it up
 * or ends. A word written to name a new owner anywhere else could be handed a
 * second time by the kernel to one of those sleepers, and two threads would hold
 * the mutex. Marking a dead owner's word free hands it to nobody: the kernel
 * gives it to a sleeper it already woke for it, or to the next locker.
 *
 * The word's memory is used by a new SCB only once the kernel can have no record
 * of it any more: a close waits (bounded) until nobody sleeps on the word, and
 * a creation starts from a clean word or takes another cell
 * (xllMakeCleanLockWord).
 */

inline HQC &queue_of(SemaphoreControlBlock *scb) { return scb->Kind.xllSCBWaitQueue; }

WaiterBlock *waiter_at(const HQC &h) {
  void *p = nullptr;
  if (xstIsNullHQC(h) || xcsHQCtoPTRFn(h, &p) != 0 || p == nullptr) return nullptr;
  auto *w = static_cast<WaiterBlock *>(p);
  return std::memcmp(w->StrucId, xllWAITER_EYE, 4) == 0 ? w : nullptr;
}

inline uint32_t load_word(SemaphoreControlBlock *scb) { return __atomic_load_n(xllSCBWord(scb), __ATOMIC_ACQUIRE); }
inline bool cas_word(SemaphoreControlBlock *scb, uint32_t *expected, uint32_t desired) {
  return __atomic_compare_exchange_n(xllSCBWord(scb), expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
inline uint32_t owner_of(uint32_t word) { return word & xcsFUTEX_TID_MASK; }

// Whether the cell still holds the SCB a request started on, not a closed one or a
// new one made in its place.
inline bool same_scb(SemaphoreControlBlock *scb, uint32_t incarnation) {
  return std::memcmp(scb->StrucId, xllSCB_EYE, 4) == 0 &&
         __atomic_load_n(xllSCBIncarnation(scb), __ATOMIC_ACQUIRE) == incarnation;
}

/*
 * Whether the owner a word names can never give it up: the thread has ended
 * (or waits to be reaped), or the id names a kernel thread (asked only after
 * the kernel refused the word for that), or it is the caller's own id while
 * the caller is not the holder: the id of an owner that ended was given to the
 * caller since. A dead owner's id given to another living thread is not seen
 * here; the kernel then waits for that thread, and the request goes on waiting
 * in its slices.
 */
bool owner_gone(SemaphoreControlBlock *scb, uint32_t owner, const Caller &me, uint32_t ktid,
                bool askIfKernelThread) {
  if (owner == 0) return false;
  if (owner == ktid) return !shows_holder(scb, me.Pid, me.Tid);
  return xcsKernelTidGone(owner) || (askIfKernelThread && xcsIsKernelThread(static_cast<pid_t>(owner)));
}

/* Marks a dead owner's word free for the kernel to hand on; the waiters bit stays. */
inline void mark_owner_gone(SemaphoreControlBlock *scb, uint32_t seen) {
  uint32_t expected = seen;
  cas_word(scb, &expected, (seen & xcsFUTEX_WAITERS) | xcsFUTEX_OWNER_DIED);
}

/*
 * Takes the word through the kernel, at most until the deadline: 0 held,
 * ETIMEDOUT, EDEADLK (the caller holds the mutex already), or another error
 * number. A word whose owner the kernel cannot find (ESRCH), finds to be a
 * kernel thread (EPERM) or finds to be the caller (EDEADLK) is marked free
 * once its owner is seen gone (*marked), and asked for again. EINVAL says the kernel's
 * record and the word disagree for a moment: an owner ended under sleepers and
 * the one it was handed to has not yet written itself into the word.
 */
int lock_word(SemaphoreControlBlock *scb, const timespec &deadline, const Caller &me, uint32_t ktid,
              bool *marked = nullptr) {
  for (;;) {
    const int r = xcsFutexLockPI(xllSCBWord(scb), &deadline);
    if (r == 0 || r == ETIMEDOUT) return r;
    if (r != ESRCH && r != EPERM && r != EDEADLK && r != EINVAL) return r;
    const uint32_t v = load_word(scb);
    const uint32_t owner = owner_of(v);
    if (owner == ktid && shows_holder(scb, me.Pid, me.Tid)) return EDEADLK;
    if (owner_gone(scb, owner, me, ktid, r == EPERM)) {
      mark_owner_gone(scb, v);
      if (marked != nullptr) *marked = true;
      continue;
    }
    // ESRCH and EDEADLK with another owner now: the word moved on; ask again. ESRCH
    // with the owner not yet seen gone: it is ending, past the point the kernel looks at.
    if (r == EINVAL || r == EPERM) {
      if (xcsDeadlinePassed(deadline)) return ETIMEDOUT;
      xcsUSleep(kSettleMicros);
    } else if (r == ESRCH && owner != 0) {
      sched_yield();
    }
  }
}

/* Gives the word up, to its first sleeper when the kernel has one: 0 or an error number. */
int give_up_word(SemaphoreControlBlock *scb, uint32_t ktid) {
  uint32_t expected = ktid;
  if (cas_word(scb, &expected, 0)) return 0;
  return xcsFutexUnlockPI(xllSCBWord(scb));
}

/*
 * Waits, at most ms, until the kernel has no sleeper of the word: true with the
 * word 0 or naming an owner nobody sleeps behind (which the caller may clear),
 * false when sleepers are still there at the end (or a living thread keeps the
 * word with sleepers behind it). Sleepers of a closed SCB pass the word on as
 * soon as they have it; this thread queues behind them and gives the word up
 * again when it gets it, so the last of them leaves it free.
 */
bool drain_word(SemaphoreControlBlock *scb, int32_t ms) {
  const uint32_t ktid = xcsKernelTid();
  const Caller me = Caller{static_cast<uint32_t>(CSCtrl->Pid), 0u};
  timespec deadline{};
  if (!xcsDeadlineAfter(ms, &deadline)) return false;
  for (;;) {
    const uint32_t v = load_word(scb);
    if ((v & xcsFUTEX_WAITERS) == 0) return true;
    if (owner_of(v) != ktid && lock_word(scb, deadline, me, ktid) != 0) return false;
    give_up_word(scb, ktid);
  }
}

/*
 * The queue of sleepers under the SCB's robust mutex. A locker that inherits the
 * mutex from a dead process finds the queue as that process left it: whole, since
 * every link is written before the block it names is used, or cut where a link
 * cannot be read; the prune below puts it right either way.
 */
class QueueLock {
 public:
  QueueLock(SemaphoreControlBlock *scb, FunctionId fid, uint32_t probe) noexcept : scb_(scb) {
    bool inherited = false;
    const int r = xllLockSCBMutex(scb, &inherited);
    if (r != 0) {
      xcsFFSTSystemCall(fid, probe, "pthread_mutex_lock", r, xcsDumpList({{"SCB", scb, sizeof *scb}}));
      return;
    }
    held_ = true;
    if (inherited) xtrPARMS(fid, 0, "xllSCBPthreadMutex inherited from a dead process pSCB:%p", static_cast<void *>(scb));
  }
  ~QueueLock() {
    if (held_) pthread_mutex_unlock(xllSCBMutex(scb_));
  }
  QueueLock(const QueueLock &) = delete;
  QueueLock &operator=(const QueueLock &) = delete;
  bool held() const noexcept { return held_; }

 private:
  SemaphoreControlBlock *scb_;
  bool held_ = false;
};

/* Queues the caller's WaiterBlock before it sleeps: 0, 0x20006035 (no block), 0x40406109. */
ReturnCode enqueue_sleeper(SemaphoreControlBlock *scb, const Caller &me, HQC *mine) {
  SubpoolControlBlock *subpool = nullptr;
  xihHANDLEtoSUBPOOLFn(scb->xllSCBSubpool, &subpool);
  QueueLock lock(scb, kRequest, 34);
  if (!lock.held()) return xecSTOP;
  // The append drops finished blocks; the blocks of ended processes go when a
  // sleeper leaves (below): asking the kernel about every sleeper on the way in
  // as well would double what each contended request costs, under this lock.
  *mine = subpool != nullptr ? xllCreateWaiter(subpool, scb) : NULL_HQC;
  WaiterBlock *w = waiter_at(*mine);
  if (w == nullptr) return xecS_E_NO_MEM;
  w->Pid = me.Pid;
  w->Tid = me.Tid;
  xllAddToTail(*mine, &queue_of(scb));
  return 0;
}

void dequeue_sleeper(SemaphoreControlBlock *scb, const HQC &mine) {
  QueueLock lock(scb, kRequest, 26);
  if (!lock.held()) return;
  xllUnqueueWaiter(mine, &queue_of(scb));
  xllPruneWaiters(&queue_of(scb));
}

/* ---- the process-shared kind: creation, take, release -------------------------------- */

ReturnCode init_pshare_mutex(SubpoolControlBlock *subpool, SemaphoreControlBlock *scb, bool owned,
                             const Caller &me) {
  xtrPARMS(kCreate, 0, "Initialising SemType xllPTHREADMUTEX pSCB:%p", static_cast<void *>(scb));
  const HQC reserved = xllCreateWaiter(subpool, scb);
  WaiterBlock *w = waiter_at(reserved);
  if (w == nullptr) return xecS_E_NONE;
  w->Flags = xllWAITER_RESERVED;
  scb->xllSCBWaiter = reserved;
  queue_of(scb) = NULL_HQC;
  static constexpr uint32_t probes[6] = {11, 12, 13, 14, 15, 16};
  ReturnCode rc = xllInitSCBPthreadObjects(kCreate, probes, scb);
  if (rc == 0) {
    if (owned) {
      xtr_text("requested initial state is 'locked'");
      // The cell's word is clean (xllAllocateSCB); a stale requester of the closed SCB
      // that took it meanwhile gives it up as soon as it sees the cell made again.
      const uint32_t ktid = xcsKernelTid();
      uint32_t expected = 0;
      int r = 0;
      if (!cas_word(scb, &expected, ktid)) {
        timespec deadline{};
        r = xcsDeadlineAfter(kCreateWaitMs, &deadline) ? lock_word(scb, deadline, me, ktid) : errno;
      }
      if (r != 0) {
        xcsFFSTSystemCall(kCreate, 17, "futex", r, xcsDumpList({{"SCB", scb, sizeof *scb}}));
        rc = xecSTOP;
      } else {
        record_holder(scb, me);
      }
    } else {
      xtr_text("requested initial state is 'unlocked'");
      clear_holder(scb);
    }
  }
  return rc;
}

/*
 * The take step of a process-shared mutex, a step of the request (not traced on
 * its own: it is the request's free path): one exchange on the lock word when
 * it is free; else a bounded spin while the word may come free without a
 * sleeper to hand it to, then a sleep in the kernel's queue of the word until
 * the deadline. The kernel hands the word over first come, first served, and
 * at once when its owner dies. Whoever gets the word and finds a holder still
 * recorded got it from a holder that died with it. A takeover report, when
 * there is one, goes to *prepared for the request to write.
 */
ReturnCode take_pshare(SemaphoreControlBlock *scb, int32_t timeout, const Caller &me, PreparedReport *prepared,
                       uint64_t watchNanos, const uint32_t *yieldTo) {
  const uint32_t ktid = xcsKernelTid();
  const uint32_t incarnation = __atomic_load_n(xllSCBIncarnation(scb), __ATOMIC_ACQUIRE);
  uint32_t seen = 0;
  bool waited = false;
  ReturnCode rc = xecL_W_TIMEOUT;
  if (cas_word(scb, &seen, ktid)) {
    rc = 0;
  } else if ((owner_of(seen) == ktid && shows_holder(scb, me.Pid, me.Tid)) || caller_holds(scb, me)) {
    report(kRequest, 16, xecSTOP, scb);
    return xecSTOP;
  } else if (timeout == 0) {
    // Not waiting: the kernel is asked only for a word whose owner has ended, which is
    // first marked free for it to hand over. An owner that has ended but is not yet
    // reaped (a zombie) holds nothing, as the kernel's own lock call finds; the look
    // at its state is made only for a word that is taken.
    for (int tries = 0; tries < 3 && rc != 0; ++tries) {
      const uint32_t owner = owner_of(seen);
      if (owner != 0 && !(owner == ktid || xcsKernelTidGone(owner))) break;
      if (owner != 0) mark_owner_gone(scb, seen);
      const int r = xcsFutexTryLockPI(xllSCBWord(scb));
      if (r == 0) rc = 0;
      else if (r != ESRCH && r != EDEADLK) break;
      seen = load_word(scb);
    }
  } else if (auto free_for_me = [&] {
               // A taker ahead of the line, while there is one, has a free word first.
               if (yieldTo != nullptr && (__atomic_load_n(yieldTo, __ATOMIC_ACQUIRE) & xllLINE_AHEAD_BIT) != 0)
                 return false;
               uint32_t v = load_word(scb);
               return v == 0 && cas_word(scb, &v, ktid);
             };
             watchNanos == 0 ? xcsSpinFor(xcsMUTEX_SPIN_NANOS, free_for_me)
                             : xcsSpinAndWatchSeated(xllSCBMutexSeats(scb), xllMUTEX_WATCH_SEATS,
                                                     xcsMUTEX_SPIN_NANOS, watchNanos, free_for_me)) {
    // A word given up by its holder with nobody asleep on it is free for whoever
    // looks first: no wake-up between the holder and the next. A line's spin and
    // yielding watch are for the holders of the mutex's own two seats: the line
    // of each process lets two of its threads past, so many processes in the
    // line of one mutex would be a hundred spinning and yielding threads,
    // keeping the holder from the processor; the others sleep at once. Two are
    // what one process's line needs; they are the mutex's own, not the
    // subpool's, so that waiters of events never take them, or the line's
    // watchers would sleep in the word's queue and each release would hand the
    // word to a sleeper that must first be woken. A request outside a line
    // spins as before: without a line in front, bounding its spin would put
    // the threads that lose it in the word's queue at once, and a short hold
    // would be handed each time to one of them asleep.
    rc = 0;
  } else {
    // An owner gone before anyone slept behind it is not looked for here: that
    // look reads /proc on every contended request, and the kernel's lock call
    // below answers ESRCH for a gone owner, whose word is then marked free.
    timespec deadline{};
    if (!xcsDeadlineAfter(timeout == -1 ? kPshareSliceMs : timeout, &deadline)) {
      xcsFFSTSystemCall(kRequest, 32, "clock_gettime", errno);
      return xecSTOP;
    }
    HQC mine = NULL_HQC;
    if ((rc = enqueue_sleeper(scb, me, &mine)) != 0) return rc;
    const uint32_t notedPid = holder_pid(scb), notedTid = holder_tid(scb);
    // A word marked free here was taken over at once, not handed on after a sleep.
    bool marked = false;
    const int r = lock_word(scb, deadline, me, ktid, &marked);
    if (r == 0) {
      rc = 0;
      waited = !marked;
    } else if (r == ETIMEDOUT) {
      xtr_text("futex lock ETIMEDOUT");
      rc = xecL_W_TIMEOUT;
      if (timeout == -1 && notedPid != 0 && shows_holder(scb, notedPid, notedTid) && scb->xllSCBLongWait != 1) {
        scb->xllSCBLongWait = 1;
        if (prepared->Probe == 0) {
          prepared->Probe = 28;
          prepared->Code = xecL_W_LONG_LOCK_WAIT;
          prepared->Values[0] = notedPid;
          prepared->Values[1] = notedTid;
          std::memcpy(static_cast<void *>(&prepared->Scb), scb, sizeof *scb);
        }
      }
    } else if (r == EDEADLK) {
      report(kRequest, 16, xecSTOP, scb);
      rc = xecSTOP;
    } else {
      xcsFFSTSystemCall(kRequest, 25, "futex", r, xcsDumpList({{"SCB", scb, sizeof *scb}}));
      rc = xecSTOP;
    }
    dequeue_sleeper(scb, mine);
  }
  if (rc != 0) return rc;

  if (!same_scb(scb, incarnation)) {
    // Closed while the caller slept: the word goes on to the next sleeper, who finds
    // the same.
    give_up_word(scb, ktid);
    return xecL_E_INVALID_HANDLE;
  }
  const uint32_t deadPid = scb->xllSCBOwningPID, deadTid = scb->xllSCBOwningTID;
  record_holder(scb, me);
  if (deadPid != 0) {
    // Holders clear themselves before they give the word up: this one never did.
    xtrPARMS(kRequest, 0, "xllPTHREADMUTEX sem owner died pSCB:%pPID(%d) TID(%d)", static_cast<void *>(scb),
             static_cast<int>(deadPid), static_cast<int>(deadTid));
    prepare_takeover(prepared, waited ? 48 : 42, me, deadPid, deadTid);
    rc = xecL_W_SEM_OWNER_DIED;
  }
  return rc;
}

/* A free word with no holder recorded, taken by one exchange: the whole free path. A word
   that comes free with a dead holder still recorded goes the long way, for its report. */
inline bool take_free_pshare(SemaphoreControlBlock *scb) {
  uint32_t expected = 0;
  if (!cas_word(scb, &expected, xcsKernelTid())) return false;
  if (scb->xllSCBOwningPID == 0 && scb->xllSCBOwningTID == 0) return true;
  give_up_word(scb, xcsKernelTid());
  return false;
}

/* The release step of a process-shared mutex, after the holder check. */
ReturnCode release_pshare(SemaphoreControlBlock *scb) {
  xtrPARMS(kRelease, 0, "Releasing SemType xllPTHREADMUTEX pSCB:%p", static_cast<void *>(scb));
  clear_holder(scb);
  const uint32_t ktid = xcsKernelTid();
  uint32_t expected = ktid;
  if (cas_word(scb, &expected, 0)) return 0;
  xtrPARMS(kRelease, 0, "awaking waiter for SCB:%p", static_cast<void *>(scb));
  if (const int r = xcsFutexUnlockPI(xllSCBWord(scb)); r != 0) {
    xcsFFSTSystemCall(kRelease, 23, "futex unlock", r, xcsDumpList({{"SCB", scb, sizeof *scb}}));
    return xecSTOP;
  }
  return 0;
}

/* A word this thread still owns from an SCB closed since (or made again in its cell). */
void give_up_stale_word(SemaphoreControlBlock *scb) {
  if (scb->xllSCBSemType != xllPTHREADMUTEX) return;
  const uint32_t ktid = xcsKernelTid();
  if (owner_of(load_word(scb)) == ktid) give_up_word(scb, ktid);
}

/* ---- creation of the System V kind ---------------------------------------------------- */

struct SysVCreation {
  SubpoolControlBlock *Subpool;
  SemaphoreAnchor *Anchor;
  SemaphoreControlBlock *Scb;
  Caller Me;
  bool Owned;
  bool Allocated;  // the SCB has a semaphore of the family
};

ReturnCode sysv_create_body(void *context) {
  auto &c = *static_cast<SysVCreation *>(context);
  char path[XCS_MAX_PATH];
  if (!xllBuildFamilyPath(c.Subpool, "msem", path, sizeof path)) {
    xcsFFSTUnexpectedRC(kCreate, 2, xecF_E_INVALID_PARAMETER_VALUE,
                        xcsDumpList({{"Subpool prefix", c.Subpool->Prefix, sizeof c.Subpool->Prefix}}));
    return xecSTOP;
  }
  SemaphoreControlBlock *scb = c.Scb;
  ReturnCode rc = xllAllocSemNum(c.Subpool, path, &c.Anchor->MutexSets, &scb->xllSCBSemKey,
                                 &scb->xllSCBSemId, &scb->xllSCBSemNum);
  if (rc != 0) return rc == xecS_E_NONE ? rc : static_cast<ReturnCode>(xecSTOP);
  c.Allocated = true;
  if (c.Owned)
    record_holder(scb, c.Me);
  else
    clear_holder(scb);
  rc = xllSemSetVal(scb->xllSCBSemId, scb->xllSCBSemNum, c.Owned ? 0 : 1);
  xtrPARMS(kCreate, 0, "pSCB:%p pSCB->xllSCBOwningPID:%lu, pSCB->xllSCBOwningTID:%lu", static_cast<void *>(scb),
           static_cast<unsigned long>(scb->xllSCBOwningPID), static_cast<unsigned long>(scb->xllSCBOwningTID));
  if (rc != 0) {
    // The semaphore goes back to its set: nobody else can know of it yet.
    xllFreeSem(c.Anchor->MutexSets, scb->xllSCBSemKey, scb->xllSCBSemId, scb->xllSCBSemNum);
    c.Allocated = false;
    return xecSTOP;
  }
  return 0;
}

ReturnCode release_mutex_guard(void *context) {
  auto &c = *static_cast<SysVCreation *>(context);
  return xllSemRel(c.Anchor->GuardId, xllGUARD_MUTEX_SEM) == 0 ? 0u : static_cast<ReturnCode>(xecSTOP);
}

SemaphoreAnchor *anchor_of(SemaphoreControlBlock *scb) {
  SubpoolControlBlock *subpool = nullptr;
  xihHANDLEtoSUBPOOLFn(scb->xllSCBSubpool, &subpool);
  return xllFindAnchor(subpool);
}

/* ---- the request --------------------------------------------------------------------- */

enum class Next { End, Pass };

/*
 * The unrecorded holder of a taken System V semaphore: its last user. Dead, it
 * is taken as the holder (*dead); alive (or unknown), the request polls.
 */
Next check_unrecorded(SemaphoreControlBlock *scb, int32_t timeout, RequestState &st, bool *dead,
                      ReturnCode *rc) {
  // Seen taken with no holder recorded, before its last user is looked at.
  KJM_CRASH_POINT("sysv-mutex-unrecorded-taker-seen");
  pid_t last = 0;
  if (xllSemGetPID(scb->xllSCBSemId, scb->xllSCBSemNum, &last) != 0) {
    report(kRequest, 22, xecSTOP, scb);
    *rc = xecSTOP;
    return Next::End;
  }
  xtrPARMS(kRequest, 0, "Checking PID which didn't update SCB:%lu", static_cast<unsigned long>(last));
  int result = 0, error = 0;
  if (last > 0) {
    errno = 0;
    result = kill(last, 0);
    error = errno;
    // A zombie has ended: it will never record itself either.
    if (result == 0 && !xcsIsProcessAlive(last)) {
      result = -1;
      error = ESRCH;
    }
  }
  // No process has id 0: a semaphore nobody operated on has no live taker.
  if (last <= 0 || (result == -1 && error == ESRCH)) {
    st.SeenPid = static_cast<uint32_t>(last > 0 ? last : 0);
    st.SeenTid = 0;
    *dead = true;
    return Next::Pass;
  }
  if (result == -1 && error != EPERM && !st.KillFailureReported) {
    st.KillFailureReported = true;
    const pid_t osPid = last;
    xcsFFST(xtrFID_COMPONENT(kRequest), xtrFID_INDEX(kRequest), 23, 0,
            xcsInserts(static_cast<uint32_t>(result), static_cast<uint32_t>(error)),
            xcsDumpList({{"SCB", scb, sizeof *scb}, {"OSPid", &osPid, sizeof osPid}}), 0, 0);
  }
  xcsUSleep(kPollMicros);
  if (timeout == 0 || (timeout > 0 && static_cast<uint64_t>(timeout) <= uint64_t{st.Poll} * 10u)) {
    report(kRequest, 36, xecL_W_TIMEOUT, scb, static_cast<uint32_t>(last));
    *rc = xecL_W_TIMEOUT;
    return Next::End;
  }
  if (st.Poll == kPollsBeforeReport)
    xcsFFST(xtrFID_COMPONENT(kRequest), xtrFID_INDEX(kRequest), 37, 0, xcsInserts(static_cast<uint32_t>(last)),
            xcsDumpList({{"SCB", scb, sizeof *scb}}), 0, 0);
  if (st.Poll == kPollsBeforeGivingUp) {
    report(kRequest, 38, xecSTOP, scb, static_cast<uint32_t>(last));
    *rc = xecSTOP;
    return Next::End;
  }
  ++st.Poll;
  *dead = false;
  return Next::Pass;
}

/*
 * Repairs a System V mutex whose holder died, under the SCB's spin lock so that
 * two requesters never repair at once, and only while the SCB still shows the
 * holder that was found dead. Always starts a new pass unless the lock fails.
 */
Next repair_sysv(SemaphoreControlBlock *scb, bool fromSemaphore, const Caller &me, RequestState &st,
                 ReturnCode *rc) {
  ReturnCode r = xllSpinLockRequest(&scb->xllSCBSpinLock, -1);
  if (r != 0) {
    xtr_text("xllSpinLockRequest failed");
    *rc = r;
    return Next::End;
  }
  if (!fromSemaphore) {
    if (shows_holder(scb, st.SeenPid, st.SeenTid)) {
      const uint32_t deadPid = st.SeenPid, deadTid = st.SeenTid;
      const pid_t osPid = static_cast<pid_t>(me.Pid);
      xcsFFST(xtrFID_COMPONENT(kRequest), xtrFID_INDEX(kRequest), 41, 0, xcsInserts(deadPid, deadTid),
              xcsDumpList({{"pSCB->xllSCBOwningPID", &deadPid, sizeof deadPid},
                           {"pSCB->xllSCBOwningTID", &deadTid, sizeof deadTid},
                           {"OSPid", &osPid, sizeof osPid}}),
              0, 0);
      clear_holder(scb);
      // A holder that had recorded itself may have left its work half done: its
      // taker is warned, whatever an unrecorded taker before it left in the flags.
      if ((scb->xllSCBFlags & xllSCB_FLAG_PLACEHOLDER) != 0)
        scb->xllSCBFlags = static_cast<uint8_t>((scb->xllSCBFlags | xllSCB_FLAG_OWNER_DIED) & ~xllSCB_FLAG_PLACEHOLDER);
      else
        scb->xllSCBFlags =
            static_cast<uint8_t>((scb->xllSCBFlags | xllSCB_FLAG_OWNER_DIED) & ~xllSCB_FLAG_OWNER_UNRECORDED);
      // The semaphore goes to whichever waiter or requester takes it next.
      if (xllSemRel(scb->xllSCBSemId, scb->xllSCBSemNum) != 0) *rc = xecSTOP;
    }
  } else {
    // The dead last user holds the semaphore only while it is still taken: one
    // that gave it back and died before anyone took it leaves its pid on a free
    // semaphore, and a record made for it there would be repaired into a second
    // release, for two holders at once. The value is read first: the dead
    // operate no more, so a last user that is still the dead one afterwards
    // means that nobody operated in between, and the value read was its own.
    int32_t value = 1;
    pid_t last = 0;
    if (xllSemGetVal(scb->xllSCBSemId, scb->xllSCBSemNum, &value) == 0 && value == 0 &&
        xllSemGetPID(scb->xllSCBSemId, scb->xllSCBSemNum, &last) == 0 &&
        static_cast<uint32_t>(last) == st.SeenPid &&
        (holder_pid(scb) == 0 || holder_tid(scb) == 0)) {
      xcsFFST(xtrFID_COMPONENT(kRequest), xtrFID_INDEX(kRequest), 40, 0, xcsInserts(st.SeenPid),
              xcsDumpList({{"SCB", scb, sizeof *scb}}), 0, 0);
      // Recorded now, it is repaired like any dead holder in the next pass; the flag
      // keeps the warning from the next holder, as nothing was under way. Unless a
      // warning is owed already: this taker died before it could repair what an
      // earlier holder left, and the next holder is still to be told of that.
      scb->xllSCBOwningPID = st.SeenPid;
      scb->xllSCBOwningTID = kPlaceholderTid;
      scb->xllSCBFlags |= xllSCB_FLAG_PLACEHOLDER;
      if ((scb->xllSCBFlags & xllSCB_FLAG_OWNER_DIED) == 0) scb->xllSCBFlags |= xllSCB_FLAG_OWNER_UNRECORDED;
    }
  }
  xllSpinLockRelease(&scb->xllSCBSpinLock);
  return *rc == xecSTOP ? Next::End : Next::Pass;
}

/* One pass of a request: its steps from the handle to the take. */
Next request_pass(const HMTX &hmtx, int32_t timeout, const Caller &me, RequestState &st,
                  SemaphoreControlBlock **pscb, PreparedReport *prepared, ReturnCode *rc, uint64_t watchNanos,
                  const uint32_t *yieldTo) {
  SemaphoreControlBlock *scb = xllResolveSCB(hmtx);
  *pscb = scb;
  if (scb == nullptr) {
    *rc = xecL_E_INVALID_HANDLE;
    return Next::End;
  }
  const uint32_t kind = scb->xllSCBSemType;

  if (kind == xllPTHREADMUTEX) {
    // The lock word knows its owner and the kernel its death: the take step makes the
    // held, holder and dead-holder tests itself, and only when the word is not free.
    xtrPARMS(kRequest, 0, "xcsRequestMutexSem QCNumber:%lu Offset:%lu Timeout:%ld PID:%lu Type:%ld",
             static_cast<unsigned long>(hmtx.QCNumber), static_cast<unsigned long>(hmtx.Offset),
             static_cast<long>(timeout), static_cast<unsigned long>(me.Pid), static_cast<long>(kind));
    *rc = take_pshare(scb, timeout, me, prepared, watchNanos, yieldTo);
    return Next::End;
  }
  if (kind == xllSPINMUTEX) {
    // The lock itself would wait for ever on a holder that is the caller.
    if (caller_holds(scb, me)) {
      report(kRequest, 16, xecSTOP, scb);
      *rc = xecSTOP;
      return Next::End;
    }
  } else {
    const uint32_t pid = holder_pid(scb), tid = holder_tid(scb);
    bool held = pid != 0 && tid != 0;
    if (!held && kind == xllSYSVMUTEX) {
      int32_t value = 1;
      if (ReturnCode r = xllSemGetVal(scb->xllSCBSemId, scb->xllSCBSemNum, &value); r != 0) {
        *rc = r;
        return Next::End;
      }
      held = value == 0;
    }
    if (held) {
      st.SeenPid = pid;
      st.SeenTid = tid;
      bool fromSemaphore = false;
      bool dead = false;
      if (kind == xllSYSVMUTEX && (pid == 0 || tid == 0)) {
        Next n = check_unrecorded(scb, timeout, st, &dead, rc);
        if (n == Next::End || !dead) return n;
        fromSemaphore = true;
      } else {
        if (st.SeenPid == me.Pid && st.SeenTid == me.Tid && caller_holds(scb, me)) {
          report(kRequest, 16, xecSTOP, scb);
          *rc = xecSTOP;
          return Next::End;
        }
        dead = holder_dead(st.SeenPid, st.SeenTid, me.Pid);
      }
      if (dead) {
        if (kind == xllSYSVMUTEX) return repair_sysv(scb, fromSemaphore, me, st, rc);
        report(kRequest, 24, xecF_E_UNEXPECTED_SWITCH, scb, kind);
        *rc = xecL_E_INVALID_HANDLE;
        return Next::End;
      }
    }
  }

  xtrPARMS(kRequest, 0, "xcsRequestMutexSem QCNumber:%lu Offset:%lu Timeout:%ld PID:%lu Type:%ld",
           static_cast<unsigned long>(hmtx.QCNumber), static_cast<unsigned long>(hmtx.Offset),
           static_cast<long>(timeout), static_cast<unsigned long>(me.Pid), static_cast<long>(kind));
  switch (kind) {
    case xllSYSVMUTEX: {
      // A wait goes in slices: each ends in a new pass, which finds a taker that
      // died before it recorded itself (and repairs the mutex) and a holder
      // that has kept it long (and reports it once).
      ReturnCode r;
      if (timeout == 0) {
        r = xllSemReq(scb->xllSCBSemId, scb->xllSCBSemNum, 0, -1);
      } else {
        const int64_t left = timeout > 0 ? int64_t{timeout} - st.WaitedMs : int64_t{kSysVRecheckMs};
        const int32_t slice = static_cast<int32_t>(left < kSysVRecheckMs ? left : kSysVRecheckMs);
        r = slice > 0 ? xllSemReq(scb->xllSCBSemId, scb->xllSCBSemNum, slice > xllSEM_SHORT_TIMEOUT ? slice
                                                                                                    : xllSEM_SHORT_TIMEOUT + 1,
                                  -1)
                      : static_cast<ReturnCode>(xecL_W_TIMEOUT);
        if (r == xecL_W_TIMEOUT) {
          st.WaitedMs += slice > 0 ? slice : 0;
          if (timeout > 0 && st.WaitedMs >= timeout) {
            *rc = xecL_W_TIMEOUT;
            return Next::End;
          }
          if (timeout == -1 && !st.LongWaitSeen && st.WaitedMs >= kSysVSliceMs) {
            const bool locked = xllSpinLockRequest(&scb->xllSCBSpinLock, 0) == 0;
            if (locked && st.SeenPid != 0 && shows_holder(scb, st.SeenPid, st.SeenTid)) {
              if (scb->xllSCBLongWait != 1) {
                scb->xllSCBLongWait = 1;
                const uint32_t pid = st.SeenPid, tid = st.SeenTid;
                xcsFFST(xtrFID_COMPONENT(kRequest), xtrFID_INDEX(kRequest), 27, xecL_W_LONG_LOCK_WAIT,
                        xcsInserts(pid, tid),
                        xcsDumpList({{"OwningPid", &pid, sizeof pid},
                                     {"OwningTid", &tid, sizeof tid},
                                     {"SCB", scb, sizeof *scb}}),
                        0, 0);
              }
              st.LongWaitSeen = true;
            }
            if (locked) xllSpinLockRelease(&scb->xllSCBSpinLock);
          }
          return Next::Pass;
        }
      }
      if (r == 0) KJM_CRASH_POINT("sysv-mutex-taken-unrecorded");
      if (r == 0) {
        record_holder(scb, me);
        xtrPARMS(kRequest, 0, "pSCB:%p pSCB->xllSCBOwningPID:%lu, pSCB->xllSCBOwningTID:%lu",
                 static_cast<void *>(scb), static_cast<unsigned long>(me.Pid), static_cast<unsigned long>(me.Tid));
        *rc = 0;
      } else {
        *rc = r == xecL_W_TIMEOUT || xcsIsStopCode(r) ? r : static_cast<ReturnCode>(xecSTOP);
      }
      return Next::End;
    }
    case xllSPINMUTEX: {
      ReturnCode r = xllSpinLockRequest(&scb->xllSCBSpinLock, timeout);
      if (r == 0) {
        // Holder fields are cleared before the lock is given back: any left means
        // the lock was taken over from a holder that died with it.
        const bool diedWithIt = scb->xllSCBOwningPID != 0;
        record_holder(scb, me);
        if (diedWithIt) r = xecL_W_SEM_OWNER_DIED;
      }
      *rc = r;
      return Next::End;
    }
    default:
      report(kRequest, 33, xecF_E_UNEXPECTED_SWITCH, scb, kind);
      *rc = xecL_E_INVALID_HANDLE;
      return Next::End;
  }
}

}  // namespace

void xllGiveUpPshareWord(SemaphoreControlBlock *scb) noexcept {
  const uint32_t ktid = xcsKernelTid();
  const uint32_t v = load_word(scb);
  const uint32_t owner = owner_of(v);
  if (owner == ktid)
    give_up_word(scb, ktid);
  else if (owner != 0 && xcsKernelTidGone(owner))
    mark_owner_gone(scb, v);
  // A living owner gives it up itself.
}

bool xllMakeCleanLockWord(SemaphoreControlBlock *scb) noexcept {
  // Whatever the cell held last, nobody may still be asleep on its word in the kernel;
  // a close waited for that already, so the wait here is for a cell that was never
  // closed as a mutex (memory of another use) or whose close gave up waiting.
  if (!drain_word(scb, kCleanWaitMs)) return false;
  __atomic_store_n(xllSCBWord(scb), 0u, __ATOMIC_RELEASE);
  return true;
}

extern "C" ReturnCode xclCSCreateMutex(SubpoolControlBlock *subpool, uint32_t owned, HMTX *phmtx,
                                       uint32_t selector) noexcept {
  xtrCEI_ENTRY(kCreate);
  ReturnCode rc = 0;
  uint32_t kind = 0;
  SemaphoreAnchor *anchor = nullptr;
  const ThreadControlBlock *t = nullptr;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if (selector > xclMUTEX_SPIN) {
    rc = xecL_E_INVALID_TYPE;
  } else {
    kind = selector == xclMUTEX_SPIN ? xllSPINMUTEX
                                     : (CSCtrl->ProcessSharedPthreads == 1 ? xllPTHREADMUTEX : xllSYSVMUTEX);
    *phmtx = NULL_HMTX;
    t = xihQueryThreadBlock();
    if ((anchor = xllFindAnchor(subpool)) == nullptr) rc = xecL_E_INVALID_HANDLE;
  }
  const bool isOwned = owned == 1;
  const Caller me{CSCtrl != nullptr ? static_cast<uint32_t>(CSCtrl->Pid) : 0u, t != nullptr ? t->Tid : 0u};
  if (rc == 0 && isOwned && t == nullptr) {
    // A holder without a thread number could never release it.
    xcsFFST(xtrFID_COMPONENT(kCreate), xtrFID_INDEX(kCreate), 7, xecSTOP, xcsInserts(kind), nullptr, 0, 0);
    rc = xecSTOP;
  }
  HQC cell = NULL_HQC;
  SemaphoreControlBlock *scb = nullptr;
  if (rc == 0) rc = xllAllocateSCB(subpool, anchor, kind, &cell, &scb);
  if (rc == 0) {
    SysVCreation c{subpool, anchor, scb, me, isOwned, false};
    switch (kind) {
      case xllSYSVMUTEX:
        if (xllSemReq(anchor->GuardId, xllGUARD_MUTEX_SEM, -1, -1) != 0) {
          rc = xecSTOP;
          break;
        }
        rc = xllRunRecoverable(kCreate, 3, sysv_create_body, &c, release_mutex_guard);
        break;
      case xllSPINMUTEX:
        if (isOwned) {
          if ((rc = xllSpinLockRequest(&scb->xllSCBSpinLock, -1)) == 0) record_holder(scb, me);
        }
        break;
      default:
        rc = init_pshare_mutex(subpool, scb, isOwned, me);
        break;
    }
    int linked = 0;
    if (rc == 0) rc = xllAppendSCB(anchor, cell, kind, phmtx, &linked);
    // A mutex nobody can find yet goes back to its pool, with its semaphore.
    if (rc != 0 && linked == 0) {
      if (c.Allocated) xllFreeSem(anchor->MutexSets, scb->xllSCBSemKey, scb->xllSCBSemId, scb->xllSCBSemNum);
      xllFreeSCB(anchor, cell, scb, 1);
    }
  }
  xtrCEI_EXIT(kCreate, rc);
  return rc;
}

namespace {

/*
 * A process's line for one mutex (xcsRequestMutexSemInLine). The word holds the
 * threads past the line (low half) and the threads asleep in it (high half);
 * every change is one compare-and-swap, and a thread that leaves wakes one
 * sleeper when there is any. A wake-up that finds the seats taken again (a
 * newcomer came first) sleeps again; the newcomer's leave wakes the next.
 */
constexpr uint32_t kLineSeats = 2;
constexpr uint32_t kLineSleeper = 0x10000u;
constexpr uint32_t kLineSleepers = 0x7FFF0000u;
// The line's threads past it spin and then sleep: a yielding watch of the
// word spends its whole length on the processor (see xcsEVENT_WATCH_NANOS).
constexpr uint64_t kLineWatchNanos = 0u;

// A line's generation while the first of its takers in that generation empties it.
constexpr uint32_t kLineEmptying = 0x80000000u;

void enter_line(xcsMutexLine *line) {
  // A child of a fork starts with an empty line: the threads the parent had in it are not in the child.
  // The first takers of a line in a generation (of a new line too, which starts in none) come at once:
  // one of them, that wins the generation by an exchange, empties the word, and the others wait until
  // it has. Were each to empty it, a later one would wipe the seats and sleepers counted meanwhile,
  // and the line's threads would sleep in it for good behind a count of seats nobody gives back.
  const uint32_t generation = xcsForkGeneration.load(std::memory_order_relaxed) & ~kLineEmptying;
  uint32_t seen = __atomic_load_n(&line->Generation, __ATOMIC_ACQUIRE);
  while (seen != generation) {
    if (seen == (generation | kLineEmptying)) {
      sched_yield();
      seen = __atomic_load_n(&line->Generation, __ATOMIC_ACQUIRE);
    } else if (__atomic_compare_exchange_n(&line->Generation, &seen, generation | kLineEmptying, false,
                                           __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      // Left by an earlier generation, or by a parent that forked while it emptied the line.
      __atomic_store_n(&line->Word, 0u, __ATOMIC_RELEASE);
      __atomic_store_n(&line->Generation, generation, __ATOMIC_RELEASE);
      break;
    }
  }
  uint32_t v = __atomic_load_n(&line->Word, __ATOMIC_ACQUIRE);
  for (;;) {
    if ((v & 0xFFFFu) < kLineSeats) {
      if (__atomic_compare_exchange_n(&line->Word, &v, v + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
      continue;
    }
    if (!__atomic_compare_exchange_n(&line->Word, &v, v + kLineSleeper, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      continue;
    // A leave after the count above changed the word, so this sleep does not begin.
    xcsFutexWait(&line->Word, v + kLineSleeper, nullptr);
    v = __atomic_sub_fetch(&line->Word, kLineSleeper, __ATOMIC_ACQ_REL);
  }
}

void leave_line(xcsMutexLine *line) {
  const uint32_t v = __atomic_sub_fetch(&line->Word, 1u, __ATOMIC_ACQ_REL);
  if ((v & kLineSleepers) != 0) xcsFutexWake(&line->Word, 1);
}

// Whether the line is to be passed: a process-shared mutex the caller does not hold already
// (a request by its holder is refused at once, never queued behind threads that wait for it).
bool lined(SemaphoreControlBlock *scb, const Caller &me) {
  if (scb == nullptr || scb->xllSCBSemType != xllPTHREADMUTEX) return false;
  if (owner_of(load_word(scb)) == xcsKernelTid()) return false;
  return !caller_holds(scb, me);
}

struct LineSeat {
  xcsMutexLine *line;
  explicit LineSeat(xcsMutexLine *l) : line(l) {
    if (line != nullptr) enter_line(line);
  }
  // Left as soon as the mutex is obtained (or the request has failed), so that the next
  // thread of the line watches the word while this one holds it.
  void Leave() {
    if (line != nullptr) leave_line(line);
    line = nullptr;
  }
  ~LineSeat() { Leave(); }
  LineSeat(const LineSeat &) = delete;
  LineSeat &operator=(const LineSeat &) = delete;
};

inline __attribute__((always_inline)) ReturnCode request(HMTX hmtx, int32_t timeout, xcsMutexLine *line,
                                                         uint32_t options, void (*beforeWait)(void *),
                                                         void *argument) {
  xtrCEI_ENTRY(kRequest);
  ReturnCode rc = 0;
  const ThreadControlBlock *t = nullptr;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if ((t = xihQueryThreadBlock()) == nullptr) {
    // Without a thread number the holder could not be recorded.
    xcsFFST(xtrFID_COMPONENT(kRequest), xtrFID_INDEX(kRequest), 50, xecSTOP, xcsInserts(), nullptr, 0, 0);
    rc = xecSTOP;
  } else if (SemaphoreControlBlock *scb = xllResolveSCB(hmtx);
             scb != nullptr && scb->xllSCBSemType == xllPTHREADMUTEX && take_free_pshare(scb)) {
    // The free path of the process-shared kind: one exchange, two stores.
    record_holder(scb, Caller{static_cast<uint32_t>(CSCtrl->Pid), t->Tid});
    xtrPARMS(kRequest, 0, "xcsRequestMutexSem QCNumber:%lu Offset:%lu Timeout:%ld PID:%lu Type:%ld",
             static_cast<unsigned long>(hmtx.QCNumber), static_cast<unsigned long>(hmtx.Offset),
             static_cast<long>(timeout), static_cast<unsigned long>(CSCtrl->Pid), static_cast<long>(xllPTHREADMUTEX));
    // The look at the trace control segment reads all its entries, which cost the free
    // path a third of its time: a thread that takes free mutexes in a row looks at every
    // sixteenth, so that a trace switched on reaches it within a few microseconds still.
    if ((++tFreeTakes & (kTraceLookEvery - 1)) == 0) xtrEstablishTraceStatus();
  } else {
    const Caller me{static_cast<uint32_t>(CSCtrl->Pid), t->Tid};
    RequestState st;
    if (beforeWait != nullptr) beforeWait(argument);
    const bool watched = line != nullptr && timeout == -1 && lined(scb, me);
    const bool ahead = watched && (options & xcsLINE_AHEAD) != 0;
    LineSeat seat(watched && !ahead ? line : nullptr);
    const uint64_t watch = watched ? kLineWatchNanos : 0u;
    // The seated watchers leave a free word to the taker ahead while it waits.
    if (ahead) __atomic_or_fetch(&line->Word, xllLINE_AHEAD_BIT, __ATOMIC_ACQ_REL);
    const uint32_t *yieldTo = seat.line != nullptr ? &line->Word : nullptr;
    for (;;) {
      SemaphoreControlBlock *scb = nullptr;
      PreparedReport prepared;
      Next n;
      do {
        n = request_pass(hmtx, timeout, me, st, &scb, &prepared, &rc, watch, yieldTo);
      } while (n == Next::Pass);
      if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) seat.Leave();
      xtrEstablishTraceStatus();
      if (scb != nullptr && (rc == 0 || rc == xecL_W_SEM_OWNER_DIED)) {
        // The caller holds the mutex: the flags are its to read and clear.
        const uint8_t flags = scb->xllSCBFlags;
        if ((rc == 0 && (flags & xllSCB_FLAG_OWNER_DIED) != 0 && (flags & xllSCB_FLAG_OWNER_UNRECORDED) == 0) ||
            (rc == xecL_W_SEM_OWNER_DIED && prepared.Probe == 0)) {
          rc = xecL_W_SEM_OWNER_DIED;
          report(kRequest, 49, xecL_W_SEM_OWNER_DIED, scb);
        }
        if (flags != 0)
          scb->xllSCBFlags &= static_cast<uint8_t>(
              ~(xllSCB_FLAG_OWNER_DIED | xllSCB_FLAG_OWNER_UNRECORDED | xllSCB_FLAG_PLACEHOLDER));
      }
      write_prepared(prepared);
      // An unlimited request whose slice ran out looks at the holder again.
      if (!(timeout == -1 && rc == xecL_W_TIMEOUT)) break;
    }
    if (ahead) __atomic_and_fetch(&line->Word, ~xllLINE_AHEAD_BIT, __ATOMIC_ACQ_REL);
  }
  xtrCEI_EXIT(kRequest, rc);
  return rc;
}

}  // namespace

extern "C" ReturnCode xcsRequestMutexSem(HMTX hmtx, int32_t timeout) noexcept {
  return request(hmtx, timeout, nullptr, 0, nullptr, nullptr);
}

extern "C" ReturnCode xcsRequestMutexSemInLine(HMTX hmtx, xcsMutexLine *line, uint32_t options,
                                              void (*beforeWait)(void *), void *argument) noexcept {
  return request(hmtx, -1, line, options, beforeWait, argument);
}

extern "C" ReturnCode xcsReleaseMutexSem(HMTX hmtx) noexcept {
  xtrCEI_ENTRY(kRelease);
  xtrPARMS(kRelease, 0, "hmtx:%p", static_cast<const void *>(&hmtx));
  ReturnCode rc = 0;
  SemaphoreControlBlock *scb = nullptr;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if ((scb = xllResolveSCB(hmtx)) == nullptr) {
    // Closed under its holder: the lock word is still the holder's to give up, or the
    // sleepers of the closed mutex (and a new one in its cell) would wait for it.
    if ((scb = xllResolveSCB(hmtx, false)) != nullptr) give_up_stale_word(scb);
    rc = xecL_E_INVALID_HANDLE;
  } else {
    const Caller me = peek_caller();
    uint32_t pid = holder_pid(scb), tid = holder_tid(scb);
    if (pid != me.Pid || tid != me.Tid || me.Tid == 0) {
      give_up_stale_word(scb);
      xtrPARMS(kRelease, 0,
               "pSCB:%p, pSCB->xllSCBOwningPID:%lu, CSCtrl->xihPID:%lu,pSCB->xllSCBOwningTID:%lu, xehThreadID:%lu",
               static_cast<void *>(scb), static_cast<unsigned long>(pid), static_cast<unsigned long>(me.Pid),
               static_cast<unsigned long>(tid), static_cast<unsigned long>(me.Tid));
      scb->xllSCBBadRelease = 1;
      xcsFFST(xtrFID_COMPONENT(kRelease), xtrFID_INDEX(kRelease), 18, xecL_E_NOT_OWNER, xcsInserts(pid, me.Pid),
              xcsDumpList({{"pSCB->xllSCBOwningPID", &pid, sizeof pid},
                           {"CSCtrl->xihPID", &me.Pid, sizeof me.Pid},
                           {"pSCB->xllSCBOwningTID", &tid, sizeof tid},
                           {"xehThreadID", &me.Tid, sizeof me.Tid}}),
              0, 0);
      rc = xecL_E_NOT_OWNER;
    } else {
      xtrPARMS(kRelease, 0, "Releasing pSCB:%p pSCB->xllSCBOwningPID(%d) pSCB->xllSCBOwningTID(%d)",
               static_cast<void *>(scb), static_cast<int>(pid), static_cast<int>(tid));
      if (scb->xllSCBLongWait != 0) {
        xcsFFST(xtrFID_COMPONENT(kRelease), xtrFID_INDEX(kRelease), 21, xecF_E_UNEXPECTED_RC,
                xcsInserts(xecL_W_LONG_LOCK_WAIT), xcsDumpList({{"SCB", scb, sizeof *scb}}), 0, 0);
        scb->xllSCBLongWait = 0;
      }
      if (scb->xllSCBBadRelease != 0) {
        xcsFFST(xtrFID_COMPONENT(kRelease), xtrFID_INDEX(kRelease), 35, 0, xcsInserts(pid, me.Pid),
                xcsDumpList({{"pSCB->xllSCBOwningPID", &pid, sizeof pid},
                             {"CSCtrl->xihPID", &me.Pid, sizeof me.Pid},
                             {"pSCB->xllSCBOwningTID", &tid, sizeof tid},
                             {"ThreadID", &me.Tid, sizeof me.Tid}}),
                0, 0);
        scb->xllSCBBadRelease = 0;
      }
      forget_held(scb);
      switch (scb->xllSCBSemType) {
        case xllSYSVMUTEX:
          clear_holder(scb);
          xtr_text("pSCB->xllSCBOwningPID = 0, pSCB->xllSCBOwningTID = 0");
          KJM_CRASH_POINT("sysv-mutex-cleared-unreleased");
          if (xllSemRel(scb->xllSCBSemId, scb->xllSCBSemNum) != 0) rc = xecSTOP;
          break;
        case xllSPINMUTEX:
          clear_holder(scb);
          xtr_text("pSCB->xllSCBOwningPID = 0, pSCB->xllSCBOwningTID = 0");
          rc = xllSpinLockRelease(&scb->xllSCBSpinLock);
          break;
        case xllPTHREADMUTEX:
          rc = release_pshare(scb);
          break;
        default:
          report(kRelease, 24, xecF_E_UNEXPECTED_SWITCH, scb, scb->xllSCBSemType);
          rc = xecL_E_INVALID_HANDLE;
          break;
      }
    }
  }
  xtrCEI_EXIT(kRelease, rc);
  return rc;
}

extern "C" ReturnCode xcsRelinquishMutexSems(SubpoolHandle hsp, uint16_t options) noexcept {
  xtrCEI_ENTRY(KJFN_xcsRelinquishMutexSems);
  ReturnCode rc = 0;
  SubpoolControlBlock *subpool = nullptr;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if (options != 0) {
    rc = xecL_E_INVALID_OPTIONS;
  } else if (xihHANDLEtoSUBPOOLFn(hsp, &subpool); subpool == nullptr) {
    rc = xecL_E_INVALID_HANDLE;
  } else {
    // A thread without a block has never held a mutex.
    const Caller me = peek_caller();
    if (me.Tid != 0 && xllReleaseAllMutex(subpool, me.Pid, me.Tid) != 0) rc = xecSTOP;
    // Those of other subpools are forgotten too: that only costs the warning.
    forget_all_held();
  }
  xtrCEI_EXIT(KJFN_xcsRelinquishMutexSems, rc);
  return rc;
}

extern "C" uint32_t xcsMutexSemsHeldByThread(void) noexcept { return tHeldCount; }

extern "C" ReturnCode xcsQueryMutexSem(HMTX hmtx, uint32_t *pOwned) noexcept {
  xtrCEI_ENTRY(KJFN_xcsQueryMutexSem);
  ReturnCode rc = 0;
  *pOwned = 0;
  SemaphoreControlBlock *scb = nullptr;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if ((scb = xllResolveSCB(hmtx)) == nullptr) {
    rc = xecL_E_INVALID_HANDLE;
  } else {
    const Caller me = peek_caller();
    if (caller_holds(scb, me)) *pOwned = 1;
  }
  xtrCEI_EXIT(KJFN_xcsQueryMutexSem, rc);
  return rc;
}

extern "C" ReturnCode xclDeleteMutexMem(HMTX hmtx) noexcept {
  xtrCEI_ENTRY(KJFN_xclDeleteMutexMem);
  ReturnCode rc = 0;
  if (CSCtrl == nullptr)
    rc = xecC_E_NOT_INIT;
  else if (xllResolveSCB(hmtx) == nullptr)
    rc = xecL_E_INVALID_HANDLE;
  else
    rc = xllCSCloseMutex(hmtx);
  xtrCEI_EXIT(KJFN_xclDeleteMutexMem, rc);
  return rc;
}

extern "C" ReturnCode xllCSCloseMutex(HMTX hmtx) noexcept {
  xtrCEI_ENTRY(kClose);
  ReturnCode rc = 0;
  SemaphoreControlBlock *scb = xllResolveSCB(hmtx);
  SemaphoreAnchor *anchor = scb != nullptr ? anchor_of(scb) : nullptr;
  uint32_t found = 0;
  bool keep = false, clear_pshare = false;
  if (scb == nullptr) {
    rc = xecL_E_INVALID_HANDLE;
  } else if (anchor == nullptr) {
    report(kClose, 1, xecL_E_INVALID_HANDLE, scb);
    rc = xecSTOP;
  } else if ((rc = xllUnlinkSCB(anchor, hmtx, 1, 1, &found)) != 0) {
    if (!xcsIsStopCode(rc)) rc = xecSTOP_ALL;
  } else if (found == 2) {
    rc = xecL_E_INVALID_HANDLE;
  } else if (found == 1) {
    forget_held(scb);
    // Every step runs, so the cell is freed whatever failed before.
    switch (scb->xllSCBSemType) {
      case xllSYSVMUTEX:
        if (xllFreeSem(anchor->MutexSets, scb->xllSCBSemKey, scb->xllSCBSemId, scb->xllSCBSemNum) != 0)
          rc = xecSTOP;
        break;
      case xllPTHREADMUTEX: {
        // Closed first, so that a sleeper that gets the word finds it closed and hands it
        // on; a closer that holds the mutex (as a block's deletion does) gives it up.
        clear_pshare = owner_of(load_word(scb)) == xcsKernelTid();
        if (clear_pshare) clear_holder(scb);
        scb->StrucId[0] = ' ';
        if (clear_pshare) give_up_word(scb, xcsKernelTid());
        // The cell goes back to the pool only once no sleeper is left on the word in the
        // kernel (the next SCB of the cell starts from a clean word). Sleepers leave at
        // once; a word that a living thread keeps with sleepers behind it (closed under
        // its holder) keeps its cell, which is lost until the subpool's set goes.
        if (!drain_word(scb, kCloseWaitMs)) {
          xtrPARMS(kClose, 0, "pSCB:%p kept: sleepers still on its word", static_cast<void *>(scb));
          keep = true;
        }
        break;
      }
      default:
        break;
    }
    if (!keep && xllFreeSCB(anchor, hmtx, scb, 1) != 0) rc = xecSTOP;
  }
  xtrCEI_EXIT(kClose, rc);
  return rc;
}
