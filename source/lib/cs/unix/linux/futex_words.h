/*
 * The kernel's futexes on 32-bit words in shared memory, for the semaphores of
 * the process-shared kinds: a plain word that sleepers wait on until it
 * changes, and a priority-inheritance lock word that holds its owner's kernel
 * thread id.
 *
 * Why the lock word: the kernel knows who owns it and who sleeps on it. A
 * sleeper that is killed is simply gone from the kernel's queue; an owner that
 * dies hands the word to the first sleeper at once, and a word left with a dead
 * owner's id is refused to the next locker with ESRCH, so that it can take it
 * over. Sleepers are served first come, first served, and an unlock hands the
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
 * waiter spends at most this much processor time before it sleeps.
 */
#define xcsMUTEX_SPIN_NANOS 20000u
#define xcsEVENT_SPIN_NANOS 50000u

/*
 * The longer watch after that spin, for a post that comes soon but later than
 * the spin: the reply to a request that waits on a disk write, the next request
 * of a busy peer. On a virtual machine the wake-up
 * of a sleeper whose processor idles can cost longer than such a wait itself,
 * and a chain of requests pays it at every hop. The watch yields the processor
 * between looks, so a thread that has work to do on it (often the very poster)
 * is not held up by the watcher.
 */
#define xcsEVENT_WATCH_NANOS 2000000u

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
   take the word over), EDEADLK (the caller owns it), or another error number. */
int xcsFutexLockPI(uint32_t *word, const timespec *deadline) noexcept;
/* Gives the lock word up, handing it to its first sleeper when there is one.
   0 or an error number (EPERM: the caller is not the owner). */
int xcsFutexUnlockPI(uint32_t *word) noexcept;

/* Whether the kernel has lock words at all (a kernel built without them answers ENOSYS):
   without them the process-shared kinds are not offered. */
bool xcsLockWordsWork() noexcept;

/* Whether a kernel thread id names no thread any more. */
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

#endif
