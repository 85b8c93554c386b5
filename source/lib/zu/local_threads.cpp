/*
 * zutLockLocalThreads and zutUnlockLocalThreads (local_threads.h).
 *
 * Records: LocalThreadMutex, one thread mutex of the process, created on first
 * use and kept until the process ends.
 *
 * Two threads may reach the first use together: the creation is serialised by
 * a process-private latch, so exactly one mutex is created and both use it.
 * Later uses read the published handle without the latch.
 */
#include <atomic>
#include <mutex>

#include "ffst.h"
#include "local_threads.h"
#include "thread_mutexes.h"
#include "trace.h"

namespace {

std::atomic<ThreadMutex> LocalThreadMutex{nullptr};
std::mutex LocalThreadMutexLatch;


// The mutex, created when missing; 0 or the creation's code.
ReturnCode local_mutex(ThreadMutex *mutex) {
  ReturnCode rc = 0;
  ThreadMutex m = LocalThreadMutex.load(std::memory_order_acquire);
  if (m == nullptr) {
    std::lock_guard<std::mutex> latch(LocalThreadMutexLatch);
    m = LocalThreadMutex.load(std::memory_order_relaxed);
    if (m == nullptr) {
      rc = xcsCreateThreadMutexSem(&m, 0);
      if (rc == 0) LocalThreadMutex.store(m, std::memory_order_release);
    }
  }
  *mutex = m;
  return rc;
}

ReturnCode unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (xcsIsStopCode(rc)) return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return zapE_UNEXPECTED_ERROR;
}

}  // namespace

extern "C" ReturnCode zutLockLocalThreads(uint32_t *taken) noexcept {
  xtrFNC_ENTRY(KJFN_zutLockLocalThreads);
  uint32_t held = 0;
  ThreadMutex mutex = nullptr;
  ReturnCode rc = local_mutex(&mutex);
  if (rc != 0) {
    rc = unexpected(KJFN_zutLockLocalThreads, 1, rc);
  } else if ((rc = xcsRequestThreadMutexSem(mutex, 1)) != 0) {
    rc = unexpected(KJFN_zutLockLocalThreads, 2, rc);
  } else {
    held = 1;
  }
  if (taken != nullptr) *taken = held;
  xtrFNC_EXIT(KJFN_zutLockLocalThreads, rc);
  return rc;
}

extern "C" ReturnCode zutUnlockLocalThreads(void) noexcept {
  xtrFNC_ENTRY(KJFN_zutUnlockLocalThreads);
  ReturnCode rc = xcsReleaseThreadMutexSem(LocalThreadMutex.load(std::memory_order_acquire));
  if (rc != 0) rc = unexpected(KJFN_zutUnlockLocalThreads, 1, rc);
  xtrFNC_EXIT(KJFN_zutUnlockLocalThreads, rc);
  return rc;
}
