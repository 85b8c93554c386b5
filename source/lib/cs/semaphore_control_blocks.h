/*
 * SemaphoreControlBlock ("XLSB"): the quick cell behind every HMTX and HEV, in
 * a pool of the subpool's semaphore anchor (semaphore_anchor.h). Any process
 * connected to the subpool reaches it through the handle and records in it
 * enough (holder, kind, flags) for a later user to repair a dead holder's
 * leavings.
 *
 *   offset size
 *        0    4  "XLSB"; first character blank once freed
 *        4   44  xllSCBNext: HQC of the next SCB of the same anchor list, null at the tail
 *       48    4  xllSCBSemKey (i32): key of the System V set (System V kinds)
 *       52    4  xllSCBSemId (i32): the set's identifier
 *       56    4  xllSCBSemNum: the semaphore's number in the set
 *       60    8  xllSCBSpinLock: the lock of a spin mutex; for a System V mutex the
 *                lock under which a dead holder is repaired
 *       68    4  xllSCBOwningPID: a mutex's holder (0 free), an event's creator
 *       72    4  xllSCBOwningTID: the holder's or creator's small thread id
 *       76    4  xllSCBSemType: the kind (below)
 *       80   16  xllSCBSubpool: SubpoolHandle of the owning subpool
 *       96    4  xllSCBLongWait
 *      100    4  xllSCBBadRelease
 *      104   44  xllSCBWaiter: HQC of the reserved WaiterBlock (process-shared mutexes)
 *      148    4  xllSCBEventState: 0 reset, 3 posted, 8 abnormal wake-up
 *      152    1  xllSCBFlags: 1 a dead holder's semaphore was released for it,
 *                2 that holder had never recorded itself (and no warning of an
 *                earlier dead holder is owed), 4 the holder recorded is a
 *                placeholder for such a taker, until its repair
 *      153    7  reserved, 0
 *      160   40  xllSCBPthreadMutex (process-shared mutex kind): a robust pthread
 *                mutex guarding the wait queue of sleeping waiters
 *      200   48  the place of xllSCBPthreadCond, which holds the futex words of the
 *                process-shared kinds instead of a condition variable:
 *                  +0  4  the semaphore word (xllSCBWord): for a mutex its lock word
 *                         (the holder's kernel thread id, 0 free, with the kernel's
 *                         waiters and owner-died bits), for an event its event word
 *                         (xllEVENT_WORD_* below)
 *                  +4  4  the cell's incarnation (xllSCBIncarnation), moved on by every
 *                         creation in the cell, so that a sleeper of a closed SCB
 *                         knows its cell from a new SCB in the same place
 *                  +8 36  the HSHMEMB of the subpool's semaphore anchor (xllSCBAnchorRef),
 *                         for the waits that look for a seat among its watchers
 *                 +44  4  for a mutex, the two seats of its yielding watchers (16 bits
 *                         each, futex_words.h; xllSCBMutexSeats), 0 free
 *      248   44  xllSCBWaitQueue: HQC of the first queued WaiterBlock (mutex); for an
 *                event the same place holds xllSCBInsidePID (248) and xllSCBInsideTID (252),
 *                which stay 0: the event has no internal lock to be inside of
 *      292       end: the cell size of the SCB pools
 *
 * The pthread mutex is kept as words and reached through xllSCBMutex: the
 * record has the 4-byte alignment of all shared records, and the pools place
 * their cells 8-byte aligned (quick_cells.h), which with the offsets above
 * gives it its own alignment. It is robust: a process that dies holding it
 * leaves it to the next locker, which is told so and repairs the queue
 * (xllLockSCBMutex). Nobody sleeps on it: sleepers sleep on the futex words,
 * which a dead process cannot leave in any state that blocks the living.
 *
 * The futex words outlive a close in one way: the incarnation moves on at each
 * creation in the cell, so that a sleeper of a closed SCB knows it. A mutex
 * cell's lock word starts clean (0) at every creation, whatever kind the cell
 * held; a close or creation that finds sleepers still on the word in the
 * kernel waits for them to leave, and a cell whose word does not come clean is
 * not used again (xllMakeCleanLockWord). An event's word keeps only its count
 * of posts, moved on, so that a sleeper of the closed event never takes the
 * new word for the one it slept on.
 *
 * Lists: the anchor keeps mutex SCBs and event SCBs in two lists, each under
 * its own spin lock, changed only as guarded updates (guarded_updates.h). A
 * creation fills the SCB completely before it links it, so a walker never
 * meets a half-made SCB; a close unlinks before it tears down, so a walker
 * never meets a freed one. A crash between the two leaves a lost cell.
 */
#ifndef SEMAPHORE_CONTROL_BLOCKS_H
#define SEMAPHORE_CONTROL_BLOCKS_H

#include <pthread.h>

#include "quick_cells.h"
#include "shared_memory_handles.h"
#include "spin_locks.h"

KJM_BEGIN_C

#define xllSCB_EYE "XLSB"

/* xllSCBSemType: bit 0x100 marks a mutex; the high 16 bits name the mechanism. */
#define xllSYSVMUTEX 0x10100u
#define xllSPINMUTEX 0x30101u
#define xllPTHREADMUTEX 0x40100u
#define xllSYSVEVENT 0x10000u
#define xllPTHREADEVENT 0x40000u

/* xllSCBFlags */
#define xllSCB_FLAG_OWNER_DIED 0x01u
#define xllSCB_FLAG_OWNER_UNRECORDED 0x02u
/* The holder recorded is a placeholder for an unrecorded taker found dead (until its repair). */
#define xllSCB_FLAG_PLACEHOLDER 0x04u

/* xllSCBEventState */
#define xllEVENT_RESET 0u
#define xllEVENT_POSTED 3u
#define xllEVENT_ABNORMAL 8u

/* The event word of a process-shared event: posted, someone sleeps, and a count of
   posts in the bits above, so that a sleeper sees a post even when a reset follows it
   before the sleeper runs. */
#define xllEVENT_WORD_POSTED 0x1u
#define xllEVENT_WORD_SLEEPERS 0x2u
#define xllEVENT_WORD_POST_STEP 0x4u

/* The SCB pools: cells of one SCB each, 64 to an extent. */
#define xllSCB_CELLS_PER_EXTENT 64u

typedef struct SemaphoreControlBlock {
  char StrucId[4];
  HQC xllSCBNext;
  int32_t xllSCBSemKey;
  int32_t xllSCBSemId;
  uint32_t xllSCBSemNum;
  SpinLock xllSCBSpinLock;
  uint32_t xllSCBOwningPID;
  uint32_t xllSCBOwningTID;
  uint32_t xllSCBSemType;
  SubpoolHandle xllSCBSubpool;
  uint32_t xllSCBLongWait;
  uint32_t xllSCBBadRelease;
  HQC xllSCBWaiter;
  uint32_t xllSCBEventState;
  uint8_t xllSCBFlags;
  uint8_t Reserved[7];
  uint32_t xllSCBPthreadMutexWords[10];
  uint32_t xllSCBPthreadCondWords[12];
  union {
    HQC xllSCBWaitQueue;
    struct {
      uint32_t xllSCBInsidePID;
      uint32_t xllSCBInsideTID;
    } Inside;
  } Kind;
} SemaphoreControlBlock;

#define xllSCB_CELL_SIZE ((uint32_t)sizeof(SemaphoreControlBlock))

/* Whether a kind word names a mutex or an event of a known mechanism. */
#define xllIS_MUTEX_KIND(k) ((k) == xllSYSVMUTEX || (k) == xllSPINMUTEX || (k) == xllPTHREADMUTEX)
#define xllIS_EVENT_KIND(k) ((k) == xllSYSVEVENT || (k) == xllPTHREADEVENT)

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>

inline pthread_mutex_t *xllSCBMutex(SemaphoreControlBlock *scb) noexcept {
  return reinterpret_cast<pthread_mutex_t *>(scb->xllSCBPthreadMutexWords);
}
/* The futex words of the process-shared kinds (see the layout above). */
inline uint32_t *xllSCBWord(SemaphoreControlBlock *scb) noexcept { return &scb->xllSCBPthreadCondWords[0]; }
inline uint32_t *xllSCBIncarnation(SemaphoreControlBlock *scb) noexcept {
  return &scb->xllSCBPthreadCondWords[1];
}

/* The anchor of the SCB's subpool, as a handle (the anchor's seats of the yielding watch). */
inline HSHMEMB *xllSCBAnchorRef(SemaphoreControlBlock *scb) noexcept {
  return reinterpret_cast<HSHMEMB *>(&scb->xllSCBPthreadCondWords[2]);
}

/* A mutex's own seats of the yielding watch: its line's watchers in every process. */
#define xllMUTEX_WATCH_SEATS 2u
inline uint16_t *xllSCBMutexSeats(SemaphoreControlBlock *scb) noexcept {
  return reinterpret_cast<uint16_t *>(&scb->xllSCBPthreadCondWords[11]);
}

static_assert(sizeof(HSHMEMB) == 36 && alignof(HSHMEMB) == 4, "the anchor handle fits the futex words' place");
static_assert(sizeof(pthread_mutex_t) <= sizeof(SemaphoreControlBlock::xllSCBPthreadMutexWords),
              "the pthread mutex fits its place");
static_assert(sizeof(SemaphoreControlBlock) == 292 && alignof(SemaphoreControlBlock) == 4,
              "SemaphoreControlBlock size");
static_assert(xllSCB_CELL_SIZE % 8 == 4, "SCB cells keep their pthread objects 8-byte aligned");
static_assert(offsetof(SemaphoreControlBlock, xllSCBNext) == 4 &&
                  offsetof(SemaphoreControlBlock, xllSCBSemKey) == 48 &&
                  offsetof(SemaphoreControlBlock, xllSCBSpinLock) == 60 &&
                  offsetof(SemaphoreControlBlock, xllSCBOwningPID) == 68 &&
                  offsetof(SemaphoreControlBlock, xllSCBSemType) == 76 &&
                  offsetof(SemaphoreControlBlock, xllSCBSubpool) == 80 &&
                  offsetof(SemaphoreControlBlock, xllSCBWaiter) == 104 &&
                  offsetof(SemaphoreControlBlock, xllSCBEventState) == 148 &&
                  offsetof(SemaphoreControlBlock, xllSCBFlags) == 152 &&
                  offsetof(SemaphoreControlBlock, xllSCBPthreadMutexWords) == 160 &&
                  offsetof(SemaphoreControlBlock, xllSCBPthreadCondWords) == 200 &&
                  offsetof(SemaphoreControlBlock, Kind) == 248,
              "SemaphoreControlBlock layout");
static_assert(std::is_standard_layout_v<SemaphoreControlBlock>, "the SCB is a plain record");

#include <cerrno>
#include <cstring>

#ifdef KJM_BUILDING_CS
#include "handle_cache.h"
#endif

struct SemaphoreAnchor;
struct SubpoolControlBlock;

/* The SCB a handle names in this process, or null when the handle does not resolve or
   (with checkEye) its cell does not hold "XLSB". */
inline SemaphoreControlBlock *xllResolveSCB(const HQC &h, bool checkEye = true) noexcept {
  void *p = nullptr;
#ifdef KJM_BUILDING_CS
  if (xstTranslateCellHere(h, &p) != 0 || p == nullptr) return nullptr;
#else
  if (xcsHQCtoPTRFn(h, &p) != 0 || p == nullptr) return nullptr;
#endif
  auto *scb = static_cast<SemaphoreControlBlock *>(p);
  return !checkEye || std::memcmp(scb->StrucId, xllSCB_EYE, 4) == 0 ? scb : nullptr;
}

/*
 * Locks the SCB's internal mutex. A process or thread that died holding it
 * leaves it to this locker: the mutex is made consistent at once and
 * *inherited is set, and the caller repairs what the dead one may have left
 * half-changed (the holder fields and queue of a mutex, the inside fields of
 * an event). 0 or the platform's error number.
 */
inline int xllLockSCBMutex(SemaphoreControlBlock *scb, bool *inherited) noexcept {
  int r = pthread_mutex_lock(xllSCBMutex(scb));
  if (r == EOWNERDEAD) {
    *inherited = true;
    r = pthread_mutex_consistent(xllSCBMutex(scb));
  }
  return r;
}

/*
 * For the tidy-up, which releases and closes on behalf of others: gives up the
 * lock word of a process-shared mutex whose holder fields were just cleared,
 * when this thread owns it or its owner is gone (a living owner gives it up
 * itself); and wakes every sleeper of a process-shared event that is being
 * closed, so that each finds it closed. Neither waits for anything.
 */
void xllGiveUpPshareWord(SemaphoreControlBlock *scb) noexcept;
/*
 * Makes a mutex cell's lock word clean (0) for the SCB about to be made in it,
 * once the kernel can have no sleeper of it left (waiting a little for that):
 * false when it still may, and the cell is not to be used.
 */
bool xllMakeCleanLockWord(SemaphoreControlBlock *scb) noexcept __attribute__((visibility("hidden")));
/* The seats of the yielding watch of the SCB's subpool (semaphore_anchor.h), or null
   when the SCB names no anchor this process can address: its waiters then sleep. */
uint16_t *xllWatchSeatsOf(SemaphoreControlBlock *scb) noexcept __attribute__((visibility("hidden")));
void xllWakeEventSleepers(SemaphoreControlBlock *scb) noexcept;

KJM_BEGIN_C
/*
 * The first steps of every creation: the family's cell pool when it has none
 * yet, a cell, and the fields all kinds share (the SCB is not listed yet).
 * Mutexes start free, events with the caller as creator. 0, 0x20006037 (no
 * shared memory), 0x40406109, 0x40406110.
 */
KJM_EXPORT ReturnCode xllAllocateSCB(SubpoolControlBlock *subpool, SemaphoreAnchor *anchor,
                                     uint32_t kind, HQC *phqc,
                                     SemaphoreControlBlock **pscb) KJM_NOEXCEPT;
/* Appends a filled SCB to its family's list and only then stores its handle in *out:
   0, 0x40406109, 0x40406110. *linked is 0 after a failure only when no link was
   written, so that the caller may give the cell back. */
KJM_EXPORT ReturnCode xllAppendSCB(SemaphoreAnchor *anchor, HQC hqc, uint32_t kind, HQC *out,
                                   int *linked) KJM_NOEXCEPT;
/*
 * Takes the SCB out of its family's list. *found: 0 not listed, 1 unlinked,
 * 2 listed but of a kind outside the family, which a mutex close leaves
 * where it is (keepForeign) and an event close unlinks all the same (1).
 * 0, 0x40406109, 0x40406110.
 */
KJM_EXPORT ReturnCode xllUnlinkSCB(SemaphoreAnchor *anchor, HQC hqc, int mutexFamily,
                                   int keepForeign, uint32_t *found) KJM_NOEXCEPT;
/* The end of a close: frees the reserved waiter, blanks the eye-catcher and returns the
   cell to its family's pool: 0 or 0x40406109. */
KJM_EXPORT ReturnCode xllFreeSCB(SemaphoreAnchor *anchor, HQC hqc, SemaphoreControlBlock *scb,
                                 int mutexFamily) KJM_NOEXCEPT;
/*
 * Initialises the SCB's robust process-shared mutex (the queue lock of a
 * process-shared mutex). A failing call is reported under fid with probes[i]
 * for call i (mutex attribute, its sharing and robustness, mutex); what was
 * made is undone, 0x40406109. probes[3..5] are not used: nothing sleeps on a
 * condition variable any more.
 */
KJM_EXPORT ReturnCode xllInitSCBPthreadObjects(FunctionId fid, const uint32_t probes[6],
                                               SemaphoreControlBlock *scb) KJM_NOEXCEPT;
KJM_END_C
#endif

#endif
