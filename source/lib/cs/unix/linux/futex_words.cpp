/*
 * The futex calls behind futex_words.h.
 *
 * The thread id cache: each thread keeps its kernel thread id with the fork
 * generation it was read in; a fork moves the generation on in the child, so
 * the one thread that runs there reads its new id on its next use.
 *
 * The lock word's timed sleep asks for the monotonic clock (FUTEX_LOCK_PI2);
 * a kernel without it is asked with the same deadline moved to the time of day.
 */
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "futex_words.h"
#include "processes.h"

#ifndef FUTEX_LOCK_PI2
#define FUTEX_LOCK_PI2 13
#endif

namespace {

std::atomic<int> lockPi2{1};  // cleared once the kernel answers ENOSYS

void after_fork_in_child() { xcsForkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct ForkHandler {
  ForkHandler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }
} forkHandler;

long futex(uint32_t *word, int op, uint32_t value, const timespec *timeout, uint32_t value3) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, value3);
}

// The deadline on the time of day, for kernels whose lock word knows only that clock.
timespec realtime_deadline(const timespec &monotonic) {
  timespec nowMono{}, nowReal{};
  clock_gettime(CLOCK_MONOTONIC, &nowMono);
  clock_gettime(CLOCK_REALTIME, &nowReal);
  int64_t left = (static_cast<int64_t>(monotonic.tv_sec) - nowMono.tv_sec) * 1000000000 +
                 (monotonic.tv_nsec - nowMono.tv_nsec);
  if (left < 0) left = 0;
  int64_t ns = nowReal.tv_nsec + left % 1000000000;
  timespec out{static_cast<time_t>(nowReal.tv_sec + left / 1000000000 + ns / 1000000000),
               static_cast<long>(ns % 1000000000)};
  return out;
}

}  // namespace

std::atomic<uint32_t> xcsForkGeneration{1};
thread_local uint32_t xcsCachedTidGeneration __attribute__((tls_model("initial-exec"))) = 0;
thread_local uint32_t xcsCachedTid __attribute__((tls_model("initial-exec"))) = 0;

uint32_t xcsReadKernelTid() noexcept {
  const uint32_t generation = xcsForkGeneration.load(std::memory_order_relaxed);
  xcsCachedTid = static_cast<uint32_t>(syscall(SYS_gettid));
  xcsCachedTidGeneration = generation;
  return xcsCachedTid;
}

int xcsFutexWait(uint32_t *word, uint32_t expected, const timespec *deadline) noexcept {
  // FUTEX_WAIT_BITSET takes an absolute deadline on the monotonic clock.
  long r = futex(word, FUTEX_WAIT_BITSET, expected, deadline, FUTEX_BITSET_MATCH_ANY);
  if (r == 0) return 0;
  const int e = errno;
  return e == EAGAIN ? 0 : e;
}

void xcsFutexWake(uint32_t *word, int n) noexcept { futex(word, FUTEX_WAKE, static_cast<uint32_t>(n), nullptr, 0); }

int xcsFutexLockPI(uint32_t *word, const timespec *deadline) noexcept {
  for (;;) {
    long r;
    if (lockPi2.load(std::memory_order_relaxed) != 0) {
      r = futex(word, FUTEX_LOCK_PI2, 0, deadline, 0);
      if (r != 0 && errno == ENOSYS) {
        lockPi2.store(0, std::memory_order_relaxed);
        continue;
      }
    } else if (deadline != nullptr) {
      const timespec real = realtime_deadline(*deadline);
      r = futex(word, FUTEX_LOCK_PI, 0, &real, 0);
    } else {
      r = futex(word, FUTEX_LOCK_PI, 0, nullptr, 0);
    }
    if (r == 0) return 0;
    const int e = errno;
    // EAGAIN: the owner is on its way out; the kernel asks to be asked again.
    if (e == EAGAIN || e == EINTR) continue;
    return e;
  }
}

int xcsFutexTryLockPI(uint32_t *word) noexcept {
  for (;;) {
    if (futex(word, FUTEX_TRYLOCK_PI, 0, nullptr, 0) == 0) return 0;
    const int e = errno;
    if (e == EINTR) continue;
    return e == EAGAIN ? EWOULDBLOCK : e;
  }
}

int xcsFutexUnlockPI(uint32_t *word) noexcept {
  long r = futex(word, FUTEX_UNLOCK_PI, 0, nullptr, 0);
  return r == 0 ? 0 : errno;
}

bool xcsLockWordsWork() noexcept {
  uint32_t word = 0;  // owned by nobody: a kernel that has lock words refuses the unlock
  errno = 0;
  return !(futex(&word, FUTEX_UNLOCK_PI, 0, nullptr, 0) != 0 && errno == ENOSYS);
}

bool xcsKernelTidGone(uint32_t tid) noexcept {
  // The owner is a thread: one that has ended holds nothing, even the first thread
  // of a process whose other threads run on.
  return tid == 0 || !xcsIsThreadRunning(static_cast<pid_t>(tid));
}

uint32_t xcsWatchSeatCount() noexcept {
  static const uint32_t seats = [] {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    const uint32_t k = n > 12 ? static_cast<uint32_t>(n / 4) : 3u;
    return k > xcsWATCH_SEATS_MAX ? xcsWATCH_SEATS_MAX : k;
  }();
  return seats;
}

namespace {

constexpr uint32_t kSeatNumberBits = 4;                        // the seat's number
constexpr uint32_t kSeatTaken = 1u << kSeatNumberBits;         // keeps a ticket nonzero
constexpr uint32_t kSeatStampShift = kSeatNumberBits + 1;
constexpr uint32_t kSeatStampMask = 0xFFFFu >> kSeatStampShift;  // 11 bits: wraps after about 8.6 s
static_assert(xcsWATCH_SEATS_MAX <= (1u << kSeatNumberBits) && 2 * xcsWATCH_SEAT_LEASE <= kSeatStampMask,
              "a ticket holds its seat's number, and a lease is well inside the stamp's range");

uint32_t seat_stamp() {
  // The coarse clock is enough for a lease of a second and costs no more than a load.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return static_cast<uint32_t>(ns >> 22) & kSeatStampMask;
}

}  // namespace

uint32_t xcsTakeWatchSeat(uint16_t *seats, uint32_t count) noexcept {
  if (seats == nullptr) return 0;
  const uint32_t stamp = seat_stamp();
  for (uint32_t i = 0; i < count && i < xcsWATCH_SEATS_MAX; ++i) {
    uint16_t v = __atomic_load_n(&seats[i], __ATOMIC_RELAXED);
    const uint32_t age = (stamp - (static_cast<uint32_t>(v) >> kSeatStampShift)) & kSeatStampMask;
    if (v != 0 && age <= xcsWATCH_SEAT_LEASE) continue;
    const auto ticket = static_cast<uint16_t>((stamp << kSeatStampShift) | kSeatTaken | i);
    // A lost race leaves the seat to the winner: the next one is looked at.
    if (__atomic_compare_exchange_n(&seats[i], &v, ticket, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return ticket;
  }
  return 0;
}

void xcsGiveWatchSeat(uint16_t *seats, uint32_t ticket) noexcept {
  if (seats == nullptr || ticket == 0) return;
  auto v = static_cast<uint16_t>(ticket);
  // Taken over while this holder was away: the seat is its new holder's.
  __atomic_compare_exchange_n(&seats[ticket & (kSeatTaken - 1)], &v, static_cast<uint16_t>(0), false,
                              __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

bool xcsDeadlineAfter(int32_t ms, timespec *deadline) noexcept {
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

bool xcsDeadlinePassed(const timespec &deadline) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}
