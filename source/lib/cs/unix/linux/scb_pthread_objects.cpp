/*
 * The pthread objects inside a SemaphoreControlBlock of the process-shared
 * kinds: a robust process-shared mutex, so that a process killed while it
 * holds it hands it to the next locker instead of leaving every other process
 * blocked for good, and a process-shared condition variable whose timed waits
 * run on the monotonic clock, so that a change of the time of day neither
 * cuts a wait short nor stretches it.
 *
 * Nothing is locked here: the SCB is not yet listed while it is initialised.
 */
#include <pthread.h>
#include <time.h>

#include "ffst.h"
#include "semaphore_control_blocks.h"
#include "trace.h"

extern "C" ReturnCode xllInitSCBPthreadObjects(FunctionId fid, const uint32_t probes[6],
                                               SemaphoreControlBlock *scb) noexcept {
  xtrCEI_ENTRY(KJFN_xllInitSCBPthreadObjects);
  ReturnCode rc = 0;
  pthread_mutexattr_t ma;
  pthread_condattr_t ca;
  bool maMade = false, caMade = false, mutexMade = false;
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
    mutexMade = true;
    xtr_text("pthread_mutex_init xllSCBPthreadMutex ok");
  }
  if (rc == 0 && (r = pthread_condattr_init(&ca)) != 0) {
    xcsFFSTSystemCall(fid, probes[3], "pthread_condattr_init", r);
    rc = xecSTOP;
  } else if (rc == 0) {
    caMade = true;
  }
  if (rc == 0 && (r = pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED)) != 0) {
    xcsFFSTSystemCall(fid, probes[4], "pthread_condattr_setpshared", r);
    rc = xecSTOP;
  }
  if (rc == 0 && (r = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC)) != 0) {
    xcsFFSTSystemCall(fid, probes[4], "pthread_condattr_setclock", r);
    rc = xecSTOP;
  }
  if (rc == 0 && (r = pthread_cond_init(xllSCBCond(scb), &ca)) != 0) {
    xcsFFSTSystemCall(fid, probes[5], "pthread_cond_init", r);
    rc = xecSTOP;
  }
  if (caMade) pthread_condattr_destroy(&ca);
  if (maMade) pthread_mutexattr_destroy(&ma);
  if (rc != 0 && mutexMade) pthread_mutex_destroy(xllSCBMutex(scb));
  xtrCEI_EXIT(KJFN_xllInitSCBPthreadObjects, rc);
  return rc;
}
