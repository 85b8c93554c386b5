/*
 * The System V calls behind the semaphore sets of a subpool: creating a set
 * keyed by a file of its own, reading and setting a semaphore, and requesting
 * and releasing one. No lock of the common services is taken: the kernel
 * serialises every operation on a semaphore.
 *
 * A bounded request waits in semtimedop, which takes its limit into the
 * kernel: no helper thread and no interrupting signal are needed, so a
 * deadline cannot be lost between the test and the wait. Another signal that
 * interrupts the wait re-enters it for the time that is left; a request
 * never reports a timeout before its deadline has passed on the monotonic
 * clock.
 *
 * Crash: a set outlives its creator together with its key file, which records
 * the set it was made for; the purge at the subpool's next start removes both.
 * A key file moved aside on a key collision is removed before the creation
 * returns.
 */
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common_services.h"
#include "control_blocks.h"
#include "ffst.h"
#include "product_group.h"
#include "restricted_mode.h"
#include "semaphore_sets.h"
#include "shared_subpools.h"
#include "subpool_control_block.h"
#include "trace.h"
#include "unix/linux/semaphore_key_files.h"

/* The program declares the argument of semctl itself, as the system asks. */
union semun {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

extern "C" {
int SemopSig2Use = 14;
}

namespace {

constexpr int kMaxKeyAttempts = 50;

bool restricted_mode() {
  return CSCtrl != nullptr && CSCtrl->QMIniRead != 0 && CSCtrl->RestrictedMode != 0;
}

/*
 * In restricted mode a new set belongs to the product's user and the
 * configured application group, with the set's mode. When either cannot be
 * found the set stays with its creator (the hand-over traces why).
 */
void hand_semaphore_set_to_restricted_owner(int semid, mode_t mode) {
  (void)xgrChangeSemOwner(semid, static_cast<uint32_t>(mode));
}

mode_t set_mode(const SubpoolControlBlock *subpool, int *productGroup) {
  *productGroup = 0;
  return subpool != nullptr ? static_cast<mode_t>(xcsSubpoolAccessMode(subpool->Attributes, productGroup))
                            : 0660;
}

void report_semctl(FunctionId fid, uint32_t probe, const char *call, int error, const int32_t *semid,
                   const uint32_t *semnum) {
  xcsFFSTSystemCall(fid, probe, call, error,
                    xcsDumpList({{"SemID passed to semctl", semid, sizeof *semid},
                                 {"SemNum passed to semctl", semnum, sizeof *semnum}}));
}

void report_semop(FunctionId fid, uint32_t probe, const char *call, int error, const int32_t *semid,
                  const sembuf *op) {
  xcsFFSTSystemCall(fid, probe, call, error,
                    xcsDumpList({{"SemID passed to semop", semid, sizeof *semid},
                                 {"SemOps passed to semop", op, sizeof *op}}));
}

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Waits until the semaphore is granted or the deadline has passed.
ReturnCode timed_wait(int32_t semid, sembuf *op, int32_t timeout) {
  xtr_text("Timed wait required");
  op->sem_flg = 0;
  const int64_t deadline = monotonic_ns() + int64_t{timeout} * 1000000;
  for (;;) {
    const int64_t left = deadline - monotonic_ns();
    if (left <= 0) return xecL_W_TIMEOUT;
    timespec limit{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    errno = 0;
    if (semtimedop(semid, op, 1, &limit) == 0) return 0;
    const int error = errno;
    if (error == EAGAIN) continue;  // the kernel's limit ran out: the deadline decides
    if (error == EINTR) {
      xtr_text("semop interrupted by something");
      continue;
    }
    report_semop(KJFN_xllSemReq, 3, "semtimedop", error, &semid, op);
    return xecSTOP;
  }
}

// Removes the key files that collisions moved aside (attempts 0 to count-1).
void remove_moved_files(const char *file, int count) {
  char moved[XCS_MAX_PATH + 16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(moved, sizeof moved, "%s.%d", file, i);
    errno = 0;
    if (unlink(moved) == 0) {
      xtr_text("Removed a temporary file:");
    } else {
      xtr_text("Couldnt remove a temporary file:");
    }
    xtr_text(moved);
  }
}

}  // namespace

extern "C" void xllSignal(int signal, siginfo_t *, void *) noexcept {
  xtrCEI_ENTRY(KJFN_xllSignal);
  xtrPARMS(KJFN_xllSignal, 0, "SignalNumber(%d)", signal);
  xtrCEI_EXIT(KJFN_xllSignal, 0);
}

extern "C" ReturnCode xllGetSemSet(const char *file, int32_t *key, int32_t *semid, uint32_t nsems,
                                   const SubpoolControlBlock *subpool) noexcept {
  xtrCEI_ENTRY(KJFN_xllGetSemSet);
  ReturnCode rc = 0;
  int productGroup = 0;
  const mode_t mode = set_mode(subpool, &productGroup);
  const uint32_t fileLength = static_cast<uint32_t>(strlen(file));
  int attempt = 0;
  for (;;) {
    int error = 0;
    // The family directory may be open to every user: only a file of our own
    // is written or has its mode set, never what a planted link names.
    int fd = xllCreateKeyFile(file, mode, &error);
    if (fd < 0) {
      xcsFFSTSystemCall(KJFN_xllGetSemSet, 1, "open", error,
                        xcsDumpList({{"Filename passed to open", file, fileLength}}));
      rc = xecSTOP;
      break;
    }
    // The creation mode passed through the umask: the file gets the set's mode exactly.
    if (productGroup) xcsGiveFileToProductGroup(fd);
    errno = 0;
    if (fchmod(fd, mode) != 0) {
      xcsFFSTSystemCall(KJFN_xllGetSemSet, 2, "fchmod", errno,
                        xcsDumpList({{"Filename passed to fchmod", file, fileLength}}));
      close(fd);
      rc = xecSTOP;
      break;
    }
    *key = xcsFtokOfFd(fd, 'S');
    if (*key == -1) {
      xcsFFSTSystemCall(KJFN_xllGetSemSet, 4, "xcsFtok", errno,
                        xcsDumpList({{"Filename passed to xcsFtok", file, fileLength}}));
      close(fd);
      rc = xecSTOP;
      break;
    }
    // Always a new set: one left by somebody else under this key is never joined.
    errno = 0;
    *semid = semget(*key, static_cast<int>(nsems), static_cast<int>(mode) | IPC_CREAT | IPC_EXCL);
    if (*semid >= 0) {
      if (restricted_mode()) hand_semaphore_set_to_restricted_owner(*semid, mode);
      if (productGroup) xcsGiveIpcToProductGroup('s', *semid);
      // The purge removes a set only when its file names it.
      if ((error = xllRecordKeyFile(fd, *key, *semid, nsems)) != 0) {
        xcsFFSTSystemCall(KJFN_xllGetSemSet, 7, "write", error,
                          xcsDumpList({{"Filename passed to write", file, fileLength}}));
        semctl(*semid, 0, IPC_RMID);
        *semid = -1;
        rc = xecSTOP;
      }
      errno = 0;
      if (close(fd) != 0 && rc == 0) {
        xcsFFSTSystemCall(KJFN_xllGetSemSet, 3, "close", errno,
                          xcsDumpList({{"Filename passed to close", file, fileLength}}));
        rc = xecSTOP;
      }
      break;
    }
    const int semgetError = errno;
    close(fd);
    if (semgetError == EEXIST && attempt < kMaxKeyAttempts) {
      // Another set uses the key: a new file has another inode, and so another key.
      xtr_text("Duplicate key detected, will generate another one.");
      char moved[XCS_MAX_PATH + 16];
      std::snprintf(moved, sizeof moved, "%s.%d", file, attempt);
      errno = 0;
      if (rename(file, moved) != 0) {
        xcsFFSTSystemCall(KJFN_xllGetSemSet, 5, "rename", errno,
                          xcsDumpList({{"Filename passed to rename", file, fileLength}}));
        rc = xecSTOP;
        break;
      }
      ++attempt;
      continue;
    }
    if (semgetError == ENOSPC) {
      rc = xecS_E_NONE;  // the system has no semaphore identifiers left
      break;
    }
    xcsFFSTSystemCall(KJFN_xllGetSemSet, 6, "semget", semgetError,
                      xcsDumpList({{"key passed to semget", key, sizeof *key},
                                   {"Number of semaphores required", &nsems, sizeof nsems},
                                   {"Filename passed to xcsFtok", file, fileLength}}));
    rc = xecSTOP;
    break;
  }
  remove_moved_files(file, attempt);
  xtrCEI_EXIT(KJFN_xllGetSemSet, rc);
  return rc;
}

extern "C" ReturnCode xllSemSetVal(int32_t semid, uint32_t semnum, int32_t value) noexcept {
  xtrCEI_ENTRY(KJFN_xllSemSetVal);
  ReturnCode rc = 0;
  semun arg;
  arg.val = value;
  errno = 0;
  if (semctl(semid, static_cast<int>(semnum), SETVAL, arg) == -1) {
    report_semctl(KJFN_xllSemSetVal, 1, "semctl", errno, &semid, &semnum);
    rc = xecSTOP;
  }
  xtrCEI_EXIT(KJFN_xllSemSetVal, rc);
  return rc;
}

extern "C" ReturnCode xllSemGetVal(int32_t semid, uint32_t semnum, int32_t *value) noexcept {
  xtrCEI_ENTRY(KJFN_xllSemGetVal);
  ReturnCode rc = 0;
  errno = 0;
  int v = semctl(semid, static_cast<int>(semnum), GETVAL);
  if (v == -1) {
    report_semctl(KJFN_xllSemGetVal, 1, "semctl", errno, &semid, &semnum);
    rc = xecSTOP;
  } else {
    *value = v;
  }
  xtrCEI_EXIT(KJFN_xllSemGetVal, rc);
  return rc;
}

extern "C" ReturnCode xllSemGetPID(int32_t semid, uint32_t semnum, pid_t *pid) noexcept {
  xtrCEI_ENTRY(KJFN_xllSemGetPID);
  ReturnCode rc = 0;
  errno = 0;
  int v = semctl(semid, static_cast<int>(semnum), GETPID);
  if (v == -1) {
    report_semctl(KJFN_xllSemGetPID, 1, "semctl", errno, &semid, &semnum);
    rc = xecSTOP;
  } else {
    *pid = static_cast<pid_t>(v);
  }
  xtrCEI_EXIT(KJFN_xllSemGetPID, rc);
  return rc;
}

extern "C" ReturnCode xllSemReq(int32_t semid, uint32_t semnum, int32_t timeout, int16_t op) noexcept {
  xtrCEI_ENTRY(KJFN_xllSemReq);
  ReturnCode rc = 0;
  sembuf sb{static_cast<unsigned short>(semnum), op, 0};
  if (timeout >= 0) {
    sb.sem_flg = IPC_NOWAIT;
    errno = 0;
    if (semop(semid, &sb, 1) != 0) {
      const int error = errno;
      if (error == EAGAIN) {
        xtr_text("Sem not immediately available");
        rc = xecL_W_TIMEOUT;
        // So short a limit ends with the one try.
        if (timeout > xllSEM_SHORT_TIMEOUT) rc = timed_wait(semid, &sb, timeout);
      } else {
        report_semop(KJFN_xllSemReq, 1, "semop", error, &semid, &sb);
        rc = xecSTOP;
      }
    }
  } else {
    for (;;) {
      errno = 0;
      if (semop(semid, &sb, 1) == 0) break;
      const int error = errno;
      if (error == EINTR) {
        xtr_text("semop interrupted by something");
        continue;
      }
      report_semop(KJFN_xllSemReq, 2, "semop", error, &semid, &sb);
      rc = xecSTOP;
      break;
    }
  }
  xtrCEI_EXIT(KJFN_xllSemReq, rc);
  return rc;
}

extern "C" ReturnCode xllSemRel(int32_t semid, uint32_t semnum) noexcept {
  xtrCEI_ENTRY(KJFN_xllSemRel);
  ReturnCode rc = 0;
  sembuf sb{static_cast<unsigned short>(semnum), 1, 0};
  errno = 0;
  if (semop(semid, &sb, 1) != 0) {
    report_semop(KJFN_xllSemRel, 1, "semop", errno, &semid, &sb);
    rc = xecSTOP;
  }
  xtrCEI_EXIT(KJFN_xllSemRel, rc);
  return rc;
}
