/*
 * Thread mutexes: process-private recursive mutexes from a fixed pool of 200.
 * Creating one never allocates; a handle is a pointer into the pool.
 */
#ifndef THREAD_MUTEXES_H
#define THREAD_MUTEXES_H

#include <pthread.h>

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct xcsThreadMutexEntry *ThreadMutex;

#define xcsTHREAD_MUTEX_POOL_SIZE 200

KJM_EXPORT ReturnCode xcsCreateThreadMutexSem(ThreadMutex *pmtx, uint32_t owned) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsDestroyThreadMutexSem(ThreadMutex *pmtx) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsRequestThreadMutexSem(ThreadMutex mtx, uint32_t wait) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsReleaseThreadMutexSem(ThreadMutex mtx) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsRelinquishThreadMutexSems(void) KJM_NOEXCEPT;
/*
 * Waits on cond, giving the mutex up for the wait as pthread_cond_wait does. The
 * caller holds mtx exactly once; the recorded holder is cleared while it waits
 * and set again when it has the mutex back. Not traced: it runs inside locks
 * that are themselves not traced.
 */
KJM_EXPORT ReturnCode xcsWaitThreadMutexCondition(ThreadMutex mtx, pthread_cond_t *cond) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
/* Holds a thread mutex for a scope; the request's result is in rc. */
struct xcsThreadMutexGuard {
  ThreadMutex mtx;
  ReturnCode rc;
  explicit xcsThreadMutexGuard(ThreadMutex m) noexcept : mtx(m), rc(xcsRequestThreadMutexSem(m, 1)) {}
  ~xcsThreadMutexGuard() {
    if (rc == 0) xcsReleaseThreadMutexSem(mtx);
  }
  xcsThreadMutexGuard(const xcsThreadMutexGuard &) = delete;
  xcsThreadMutexGuard &operator=(const xcsThreadMutexGuard &) = delete;
};
#endif

#endif
