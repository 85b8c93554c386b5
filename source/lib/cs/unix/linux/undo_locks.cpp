// Taking and giving back the undo-protected lock semaphores.
#include "undo_locks.h"

#include <sys/sem.h>

#include <cerrno>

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
