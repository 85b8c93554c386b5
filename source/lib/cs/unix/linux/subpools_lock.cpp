/*
 * The machine-wide subpools lock: semaphore 0 of a System V set of two keyed by
 * xcsFtok of the data root's kjs.ini with the letter 'S' (semaphore 1 is the
 * spin locks' fix lock). Every operation on semaphore 0 carries SEM_UNDO, so the
 * lock of a process that dies is given back by the kernel: a crash leaves
 * nothing to repair.
 *
 * Lock order: taken after the process's initialisation lock and before every
 * lock of the subpool, set and semaphore code.
 */
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstring>

#include "common_services.h"
#include "control_blocks.h"
#include "ffst.h"
#include "paths.h"
#include "trace.h"
#include "undo_locks.h"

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
    errno = 0;
    int id = semget(key, 2, IPC_CREAT | 0666);
    if (id == -1) {
      int err = errno;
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
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if (CSCtrl->SubpoolsLockSemId == 0) {
    rc = AccessSubpoolsLock();
  }
  if (rc == 0) {
    int error = xcsTakeUndoLock(CSCtrl->SubpoolsLockSemId, 0);
    if (error != 0) {
      xcsFFSTSystemCall(KJFN_GetSubpoolsLock, 192, "semop", error);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(KJFN_GetSubpoolsLock, rc);
  return rc;
}

extern "C" ReturnCode ReleaseSubpoolsLock(void) noexcept {
  xtrCEI_ENTRY(KJFN_ReleaseSubpoolsLock);
  ReturnCode rc = 0;
  if (CSCtrl == nullptr || CSCtrl->SubpoolsLockSemId == 0) {
    rc = xecC_E_NOT_INIT;
  } else {
    int error = xcsGiveUndoLock(CSCtrl->SubpoolsLockSemId, 0);
    if (error != 0) {
      xcsFFSTSystemCall(KJFN_ReleaseSubpoolsLock, 200, "semop", error);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(KJFN_ReleaseSubpoolsLock, rc);
  return rc;
}
