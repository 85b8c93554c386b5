/*
 * The pthread object inside a SemaphoreControlBlock of the process-shared
 * mutex kind: a robust process-shared mutex that guards the mutex's queue of
 * sleeping waiters, so that a process killed while it holds it hands it to the
 * next locker instead of leaving every other process blocked for good. It is
 * held only for a few stores and never slept on.
 *
 * Nothing is locked here: the SCB is not yet listed while it is initialised.
 */
#include <pthread.h>

#include "ffst.h"
#include "semaphore_control_blocks.h"
#include "trace.h"

extern "C" ReturnCode xllInitSCBPthreadObjects(FunctionId fid, const uint32_t probes[6],
                                               SemaphoreControlBlock *scb) noexcept {
  xtrCEI_ENTRY(KJFN_xllInitSCBPthreadObjects);
  ReturnCode rc = 0;
  pthread_mutexattr_t ma;
  bool maMade = false;
  int r = pthread_mutexattr_init(&ma);
  if (r != 0) {
    xcsFFSTSystemCall(fid, probes[0], "pthread_mutexattr_init", r);
    rc = xecSTOP;
  } else {
    maMade = true;
  }
  if (rc == 0 && (r = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED)) != 0) {
    xcsFFSTSystemCall(fid, probes[1], "pthread_mutexattr_setpshared", r);
    rc = xecSTOP;
  }
  if (rc == 0 && (r = pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST)) != 0) {
    xcsFFSTSystemCall(fid, probes[1], "pthread_mutexattr_setrobust", r);
    rc = xecSTOP;
  }
  if (rc == 0 && (r = pthread_mutex_init(xllSCBMutex(scb), &ma)) != 0) {
    xcsFFSTSystemCall(fid, probes[2], "pthread_mutex_init", r);
    rc = xecSTOP;
  } else if (rc == 0) {
    xtr_text("pthread_mutex_init xllSCBPthreadMutex ok");
  }
  if (maMade) pthread_mutexattr_destroy(&ma);
  xtrCEI_EXIT(KJFN_xllInitSCBPthreadObjects, rc);
  return rc;
}
