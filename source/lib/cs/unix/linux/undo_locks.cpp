// Taking and giving back the undo-protected lock semaphores.
#include "undo_locks.h"

#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

int xcsTakeUndoLock(int semid, unsigned short semaphore) noexcept {
  sembuf ops[2] = {{semaphore, 0, 0}, {semaphore, 1, SEM_UNDO}};
  int r;
  do {
    errno = 0;
    r = semop(semid, ops, 2);
  } while (r == -1 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

int xcsGiveUndoLock(int semid, unsigned short semaphore) noexcept {
  sembuf op = {semaphore, -1, SEM_UNDO};
  errno = 0;
  return semop(semid, &op, 1) == 0 ? 0 : errno;
}

int xcsTakeUndoLockWithin(int semid, unsigned short semaphore, long milliseconds) noexcept {
  sembuf ops[2] = {{semaphore, 0, 0}, {semaphore, 1, SEM_UNDO}};
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t deadline = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec + int64_t{milliseconds} * 1000000;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = deadline - (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
    if (left <= 0) return EAGAIN;
    timespec limit{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    errno = 0;
    if (semtimedop(semid, ops, 2, &limit) == 0) return 0;
    if (errno != EINTR && errno != EAGAIN) return errno;
  }
}
