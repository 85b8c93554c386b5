/*
 * The kernel's futexes on 32-bit words in shared memory, for the semaphores of
 * the process-shared kinds: a plain word that sleepers wait on until it
 * changes, and a priority-inheritance lock word that holds its owner's kernel
 * thread id.
 *
 * Why the lock word: the kernel knows who owns it and who sleeps on it. A
 * sleeper that is killed is simply gone from the kernel's queue; an owner that
 * dies hands the word to the first sleeper at once, and a word left with a dead
 * owner's id is refused to the next locker with ESRCH, so that it can mark it
 * free (owner-died bit, no id) for the kernel to hand on. Sleepers are served first come, first served, and an unlock hands the
 * word straight to the first of them, so no newcomer can overtake the queue.
 * Nothing is registered with a dead process, so nothing a dead process left
 * can block a release, a post or a close.
 *
 * Both kinds of word are shared between processes (no private futexes), and all
 * waits end at an absolute deadline on the monotonic clock.
 *
 * No lock is taken here and nothing is traced: these are the steps of the
 * semaphore paths, which trace for them.
 */
#ifndef FUTEX_WORDS_H
#define FUTEX_WORDS_H

#include <sched.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

/* The lock word: the owner's kernel thread id, and the kernel's two flag bits. */
#define xcsFUTEX_WAITERS 0x80000000u
#define xcsFUTEX_OWNER_DIED 0x40000000u
#define xcsFUTEX_TID_MASK 0x3FFFFFFFu

/*
 * The bounded spins before a sleep. A sleep and its wake-up cost the sleeper
 * several microseconds of scheduler work on both sides, and far more when the
 * processor it slept on has to be woken too; a holder that gives a mutex back
 * within the spin, or a peer that answers within it, costs neither. An idle
 * waiter spends at most this much processor time before it sleeps; an event
 * waiter whose waits outlast the spin spins only now and then
 * (event_semaphores.cpp), so a wait nobody posts costs about the sleep's own
 * few tens of microseconds.
 */
#define xcsMUTEX_SPIN_NANOS 20000u
#define xcsEVENT_SPIN_NANOS 50000u

/*
 * The longer watch after that spin, for a post that comes soon but later than
 * the spin. It yields the processor between looks, but a yield on a processor
 * with nothing else to run returns at once: a watch spends all its time on the
 * processor. A commit's wait for its log write (a few hundred microseconds to
 * milliseconds) watched so cost more processor time than the rest of the
 * commit, and a wait nobody posts a hundred times its spin, so events do not
 * watch (0); the sleeper's wake-up is the price. The mechanism stays for a
 * caller that wants it for a wait known to be short.
 */
#define xcsEVENT_WATCH_NANOS 0u

/*
 * The seats of the yielding watch. A watcher that yields still runs: it is put
 * back on the run queue at once, so a few of them cost little, but dozens of
 * them (one per application waiting for its reply, every thread of a process
 * waiting for the log) keep the run queues full and take the processors from
 * the threads they wait for. So only the holder of a seat watches by yielding;
 * the others sleep on the word after the short pause-spin, and the poster
 * wakes them, which costs it a system call and them a wake-up, but never a
 * post: sleeping is always correct, watching is only quicker.
 *
 * A table of seats lies in shared memory beside what its holders watch (the
 * subpool's semaphore anchor for the events, the SCB for one mutex), one
 * 16-bit word a seat: 0 free, else the holder's ticket: the time it sat down
 * (monotonic, in units of 2^22 ns, 11 bits), a bit that keeps the ticket
 * nonzero and the seat's number. A watch lasts a few milliseconds at most, so
 * a seat held far longer than that belongs to a watcher that was killed (or
 * stopped) while watching: the next taker who finds no free seat takes it
 * over. A killed watcher thus costs speed for that long and nothing else; a
 * stopped one that comes back finds its ticket gone and leaves the seat to
 * its new holder.
 */
#define xcsWATCH_SEATS_MAX 16u
/* A seat held longer than this many units (about a second) is taken over: far
   beyond any watch, even one whose watcher was kept from the processor a while. */
#define xcsWATCH_SEAT_LEASE 256u

/* How many seats the subpool's table offers: a quarter of the processors, at
   least three (one application's request, its agent's log force and the log
   writer watch at once). */
uint32_t xcsWatchSeatCount() noexcept;
/* A free seat of the first count seats of the table (or one whose holder is long gone):
   its ticket, or 0 when every seat is taken and the caller is to sleep instead of yielding. */
uint32_t xcsTakeWatchSeat(uint16_t *seats, uint32_t count) noexcept;
/* Gives the seat of the ticket back (nothing when the ticket is 0 or was taken over). */
void xcsGiveWatchSeat(uint16_t *seats, uint32_t ticket) noexcept;

/* A seat held for a scope (none when the table is null or full). */
class xcsWatchSeat {
 public:
  xcsWatchSeat(uint16_t *seats, uint32_t count) noexcept : seats_(seats), ticket_(xcsTakeWatchSeat(seats, count)) {}
  ~xcsWatchSeat() { xcsGiveWatchSeat(seats_, ticket_); }
  xcsWatchSeat(const xcsWatchSeat &) = delete;
  xcsWatchSeat &operator=(const xcsWatchSeat &) = delete;
  bool Held() const noexcept { return ticket_ != 0; }

 private:
  uint16_t *seats_;
  uint32_t ticket_;
};

/* The calling thread's kernel thread id (cached per thread; right again after fork). */
extern std::atomic<uint32_t> xcsForkGeneration __attribute__((visibility("hidden")));
extern thread_local uint32_t xcsCachedTidGeneration __attribute__((tls_model("initial-exec"), visibility("hidden")));
extern thread_local uint32_t xcsCachedTid __attribute__((tls_model("initial-exec"), visibility("hidden")));
uint32_t xcsReadKernelTid() noexcept;
inline uint32_t xcsKernelTid() noexcept {
  if (xcsCachedTidGeneration == xcsForkGeneration.load(std::memory_order_relaxed)) [[likely]]
    return xcsCachedTid;
  return xcsReadKernelTid();
}

/* Sleeps while *word holds expected, at most until the deadline (null: no limit).
   0 woken (or the word had changed), ETIMEDOUT, EINTR. */
int xcsFutexWait(uint32_t *word, uint32_t expected, const timespec *deadline) noexcept;
/* Wakes up to n sleepers of the word. */
void xcsFutexWake(uint32_t *word, int n) noexcept;

/* Takes the lock word for the caller, sleeping at most until the deadline (null: no
   limit). 0 owned (from its unlocker, or from an owner that died while the caller
   slept), ETIMEDOUT, ESRCH (the owner recorded in the word is gone: the caller may
   mark the word free for the kernel), EPERM (the id names a kernel thread), EDEADLK
   (the id is the caller's), or another error number. */
int xcsFutexLockPI(uint32_t *word, const timespec *deadline) noexcept;
/* Takes the lock word for the caller only when the kernel can hand it over at once: 0
   owned, EWOULDBLOCK (held), ESRCH (its recorded owner is gone), EDEADLK, or another
   error number. */
int xcsFutexTryLockPI(uint32_t *word) noexcept;
/* Gives the lock word up, handing it to its first sleeper when there is one.
   0 or an error number (EPERM: the caller is not the owner). */
int xcsFutexUnlockPI(uint32_t *word) noexcept;

/* Whether the kernel has lock words at all (a kernel built without them answers ENOSYS):
   without them the process-shared kinds are not offered. */
bool xcsLockWordsWork() noexcept;

/* Whether a kernel thread id names no thread any more (or one that has ended and waits
   to be reaped). */
bool xcsKernelTidGone(uint32_t tid) noexcept;

/* The monotonic clock plus ms milliseconds (ms >= 0). false when the clock fails. */
bool xcsDeadlineAfter(int32_t ms, timespec *deadline) noexcept;
/* Whether the monotonic clock has passed the deadline. */
bool xcsDeadlinePassed(const timespec &deadline) noexcept;

/*
 * Looks until ready() answers true, for at most nanos: step() runs between the
 * clock's readings and answers whether ready() said true during it. Whether
 * ready() answered true.
 */
template <typename Ready, typename Step>
inline bool xcsLookFor(uint64_t nanos, Ready ready, Step step) noexcept {
  if (ready()) return true;
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (step()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t spent = static_cast<uint64_t>(now.tv_sec - start.tv_sec) * 1000000000u +
                           static_cast<uint64_t>(now.tv_nsec) - static_cast<uint64_t>(start.tv_nsec);
    if (spent >= nanos) return ready();
  }
}

/* The bounded spin before a sleep: ready() with a pause between reads, for at most spinNanos. */
template <typename Ready>
inline bool xcsSpinFor(uint64_t spinNanos, Ready ready) noexcept {
  return xcsLookFor(spinNanos, ready, [&] {
    for (int i = 0; i < 64; ++i) {
      __builtin_ia32_pause();
      if (ready()) return true;
    }
    return false;
  });
}

/* The yielding watch: ready() with the processor given up between reads, for at most watchNanos. */
template <typename Ready>
inline bool xcsWatchFor(uint64_t watchNanos, Ready ready) noexcept {
  return xcsLookFor(watchNanos, ready, [&] {
    sched_yield();
    return ready();
  });
}

/*
 * The spin and then the yielding watch, while a seat of the table is free;
 * false at once (the caller sleeps) when none is. The pause-spin takes a seat
 * too: a spinner holds its processor for the whole spin, and the spins of
 * dozens of waiters at once (every connection's wait for its log write) were
 * the larger part of the processor time of a commit. A lone waiter always
 * finds a seat, so its quick path is what it was.
 */
template <typename Ready>
inline bool xcsSpinAndWatchSeated(uint16_t *seats, uint32_t count, uint64_t spinNanos, uint64_t watchNanos,
                                  Ready ready) noexcept {
  xcsWatchSeat seat(seats, count);
  return seat.Held() && (xcsSpinFor(spinNanos, ready) || (watchNanos != 0 && xcsWatchFor(watchNanos, ready)));
}

#endif
