/*
 * The machine-wide subpools lock: semaphore 0 of a System V set of two keyed by
 * xcsFtok of the data root's kjs.ini with the letter 'S' (semaphore 1 is the
 * spin locks' fix lock). Every operation on semaphore 0 carries SEM_UNDO, so the
 * lock of a process that dies is given back by the kernel: a crash leaves
 * nothing to repair.
 *
 * Lock order: taken after the process's initialisation lock and before every
 * lock of the subpool, set and semaphore code.
 *
 * The set is mode 0666: every user's processes create and join subpools, so
 * any process on the machine can take the lock and keep it. A taker waits
 * AKJ_SUBPOOLS_LOCK_WAIT seconds (60 when unset) and then gives up with a
 * report naming the holder, rather than hang every later start for good.
 *
 * A thread that holds the lock may take it again: a first-failure report raised
 * under it writes catalogue messages, which may start the common services for
 * the length of the call, and that start takes the lock too. The nesting is
 * counted per thread; only the outermost give-back releases the semaphore, on
 * the set it was taken on (ending the private services underneath forgets the
 * set's identifier). A forked child holds nothing: the kernel's undo does not
 * follow it across fork, and neither does the count.
 */
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common_services.h"
#include "control_blocks.h"
#include "ffst.h"
#include "paths.h"
#include "trace.h"
#include "undo_locks.h"

namespace {

thread_local unsigned heldDepth = 0;
thread_local int heldSemId = -1;
pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;

void forget_held_lock() {
  heldDepth = 0;
  heldSemId = -1;
}

void install_fork_handler() { pthread_atfork(nullptr, nullptr, forget_held_lock); }

constexpr long kDefaultWaitSeconds = 60;
constexpr long kLongestWaitSeconds = 86400;

// The longest wait for the lock, in seconds.
long wait_seconds() {
  const char *text = secure_getenv("AKJ_SUBPOOLS_LOCK_WAIT");
  if (text == nullptr) return kDefaultWaitSeconds;
  char *end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) return kDefaultWaitSeconds;
  return value > kLongestWaitSeconds ? kLongestWaitSeconds : value;
}

// The lock was not had in time: who holds it, for the administrator.
void report_lock_held(int semid, long seconds) {
  // The last process that operated on semaphore 0 is the one that took it.
  const int holder = semctl(semid, 0, GETPID);
  char path[XCS_MAX_PATH];
  xcsBuildPath(xcsPATH_KJS_INI, nullptr, path, sizeof path);
  xcsFFST(xtrFID_COMPONENT(KJFN_GetSubpoolsLock), xtrFID_INDEX(KJFN_GetSubpoolsLock), 193,
          xecL_E_SUBPOOLS_LOCK_HELD,
          xcsInserts(static_cast<uint32_t>(holder > 0 ? holder : 0), static_cast<uint32_t>(seconds), path),
          xcsDumpList({{"SemID of the subpools lock", &semid, sizeof semid}}), 0, 0);
}

}  // namespace

extern "C" ReturnCode AccessSubpoolsLock(void) noexcept {
  xtrCEI_ENTRY(KJFN_AccessSubpoolsLock);
  ReturnCode rc = 0;
  char path[XCS_MAX_PATH];
  xcsBuildPath(xcsPATH_KJS_INI, nullptr, path, sizeof path);
  errno = 0;
  int32_t key = xcsFtok(path, 'S');
  if (key == -1) {
    int err = errno;
    xcsFFSTSystemCall(KJFN_AccessSubpoolsLock, 210, "xcsFtok", err,
                      xcsDumpList({{"Filename passed to xcsFtok", path,
                                    static_cast<uint32_t>(std::strlen(path) + 1)}}));
    rc = xecSTOP;
  } else {
    int id = -1;
    bool created = false;
    int err = xcsOpenLockSet(key, 2, 0666, path, KJFN_AccessSubpoolsLock, 212, &id, &created);
    if (err == EEXIST) {
      rc = xecSTOP;  // reported: the key is another program's
    } else if (err != 0) {
      xcsFFSTSystemCall(KJFN_AccessSubpoolsLock, 211, "semget", err,
                        xcsDumpList({{"Key", &key, sizeof key}}));
      rc = xecSTOP;
    } else if (CSCtrl != nullptr) {
      CSCtrl->SubpoolsLockSemId = id;
    }
  }
  xtrCEI_EXIT(KJFN_AccessSubpoolsLock, rc);
  return rc;
}

extern "C" ReturnCode GetSubpoolsLock(void) noexcept {
  xtrCEI_ENTRY(KJFN_GetSubpoolsLock);
  ReturnCode rc = 0;
  pthread_once(&forkHandlerOnce, install_fork_handler);
  if (heldDepth > 0) {
    ++heldDepth;
  } else {
    if (CSCtrl == nullptr) {
      rc = xecC_E_NOT_INIT;
    } else if (CSCtrl->SubpoolsLockSemId < 0) {
      rc = AccessSubpoolsLock();
    }
    if (rc == 0) {
      const long seconds = wait_seconds();
      int error = xcsTakeUndoLockWithin(CSCtrl->SubpoolsLockSemId, 0, seconds * 1000);
      if (error == EAGAIN) {
        report_lock_held(CSCtrl->SubpoolsLockSemId, seconds);
        rc = xecSTOP;
      } else if (error != 0) {
        xcsFFSTSystemCall(KJFN_GetSubpoolsLock, 192, "semop", error);
        rc = xecSTOP;
      } else {
        heldDepth = 1;
        heldSemId = CSCtrl->SubpoolsLockSemId;
      }
    }
  }
  xtrCEI_EXIT(KJFN_GetSubpoolsLock, rc);
  return rc;
}

extern "C" ReturnCode ReleaseSubpoolsLock(void) noexcept {
  xtrCEI_ENTRY(KJFN_ReleaseSubpoolsLock);
  ReturnCode rc = 0;
  if (heldDepth == 0) {
    // Not held by this thread: giving it back would take another's lock.
    rc = xecC_E_NOT_INIT;
  } else if (--heldDepth == 0) {
    int error = xcsGiveUndoLock(heldSemId, 0);
    heldSemId = -1;
    if (error != 0) {
      xcsFFSTSystemCall(KJFN_ReleaseSubpoolsLock, 200, "semop", error);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(KJFN_ReleaseSubpoolsLock, rc);
  return rc;
}
