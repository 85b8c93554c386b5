// Taking and giving back the undo-protected lock semaphores, and finding (or
// making) their sets under keys that others may have used before.
#include "undo_locks.h"

#include <signal.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "processes.h"
#include "trace.h"

namespace {

union semun {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// What a set found under a lock's key is.
enum class Found { Lock, Stale, Foreign };

Found judge_set(int semid, int nsems) {
  struct semid_ds ds;
  semun arg;
  arg.buf = &ds;
  if (semctl(semid, 0, IPC_STAT, arg) != 0) return Found::Foreign;
  const int count = static_cast<int>(ds.sem_nsems);
  bool lock = count == nsems, idle = true;
  for (int i = 0; i < count; ++i) {
    // The value, its last user and whether that one lives are read again until
    // the value and the user stand unchanged around the look at the user: a
    // holder that gives the lock back and ends between the reads would otherwise
    // show a held lock whose holder is gone, and a lock in use be taken for a
    // stale set and removed under the processes that have it open.
    int value = 0, last = 0;
    bool lastAlive = false;
    for (int again = 0; again < 100; ++again) {
      value = semctl(semid, i, GETVAL);
      last = semctl(semid, i, GETPID);
      lastAlive = last > 0 && xcsIsProcessAlive(last);
      if (semctl(semid, i, GETVAL) == value && semctl(semid, i, GETPID) == last) break;
    }
    if (value < 0 || value > 1 || (value == 1 && !lastAlive)) lock = false;
    if (lastAlive || semctl(semid, i, GETNCNT) > 0 || semctl(semid, i, GETZCNT) > 0) idle = false;
  }
  return lock ? Found::Lock : idle ? Found::Stale : Found::Foreign;
}

}  // namespace

int xcsOpenLockSet(int32_t key, int nsems, int mode, const char *file, FunctionId fid, uint32_t probe,
                   int *semid, bool *created) noexcept {
  *created = false;
  for (int attempt = 0;; ++attempt) {
    errno = 0;
    int id = semget(key, nsems, IPC_CREAT | IPC_EXCL | mode);
    if (id >= 0) {
      *semid = id;
      *created = true;
      return 0;
    }
    if (errno != EEXIST) return errno;
    errno = 0;
    id = semget(key, 0, 0);
    if (id < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return errno;
    }
    const Found found = judge_set(id, nsems);
    if (found == Found::Lock) {
      *semid = id;
      return 0;
    }
    errno = 0;
    if (found == Found::Stale && attempt == 0 && (semctl(id, 0, IPC_RMID) == 0 || errno == EINVAL || errno == EIDRM)) {
      xtr_text("A stale semaphore set under the lock's key was removed");
      continue;
    }
    char text[4096 + 128];
    std::snprintf(text, sizeof text, "key 0x%08x of %s is taken by semaphore set %d, not a lock set",
                  static_cast<unsigned>(key), file != nullptr ? file : "", id);
    xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsInserts(static_cast<uint32_t>(key), static_cast<uint32_t>(id), text), nullptr, 0, 0);
    return EEXIST;
  }
}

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
