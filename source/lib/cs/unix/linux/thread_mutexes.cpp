/*
 * Thread mutexes: a static pool of 200 recursive, process-private mutexes.
 *
 * Lock order: the pool latch (ThreadMutexLatch) guards only the in-use flags at
 * create and destroy; requests and releases never take it. The holder and count
 * of an entry are read without a lock in the recursion test: only the holder can
 * make them name the calling thread, and only the holder changes them.
 *
 * The latch starts statically initialised and pthread_once initialises it once
 * more before first use. It is never initialised again after that: an
 * unlocked default mutex reads as all zero bytes, so a "still zero" test
 * cannot tell a latch never made from a free one, and initialising a latch
 * another thread has just locked would let two creators take the same entry.
 *
 * Nothing here survives the process, so a crash leaves nothing to repair.
 */
#include <pthread.h>

#include <cerrno>

#include "ffst.h"
#include "thread_mutexes.h"
#include "trace.h"

struct xcsThreadMutexEntry {
  pthread_mutex_t Mutex;
  pthread_t Holder;
  uint32_t Count; /* unmatched requests of the holder, 0 when free */
  uint32_t InUse;
};

namespace {

xcsThreadMutexEntry xgtThreadMutexes[xcsTHREAD_MUTEX_POOL_SIZE];
pthread_mutex_t ThreadMutexLatch = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t latchOnce = PTHREAD_ONCE_INIT;

void init_routine() {
  int err = pthread_mutex_init(&ThreadMutexLatch, nullptr);
  if (err != 0) xcsFFSTSystemCall(KJFN_xcsCreateThreadMutexSem, 4, "pthread_mutex_init", err);
}

/*
 * A forked child has only the thread that forked. A mutex another thread held
 * at the fork would stay held in the child for ever (the initialisation lock,
 * the set-list mutex, the error log's): every entry held by another thread is
 * made free again, and so is the latch. What such a holder guarded belongs to
 * the parent; the child starts the common services afresh after xcsClearCS.
 * The forking thread's own holds stay: that thread goes on to release them.
 */
void free_other_threads_holds_in_child() {
  pthread_mutex_init(&ThreadMutexLatch, nullptr);
  const pthread_t self = pthread_self();
  // An entry with no recorded holder may still be locked: another thread may
  // have forked us between its lock and recording itself, or between clearing
  // its record and its unlock. Only the forking thread's recorded holds are
  // certainly its own.
  for (auto &entry : xgtThreadMutexes) {
    if (entry.InUse != 0 && !(entry.Count != 0 && pthread_equal(entry.Holder, self))) {
      pthread_mutex_init(&entry.Mutex, nullptr);
      entry.Count = 0;
      entry.Holder = pthread_t{};
    }
  }
}

[[maybe_unused]] const int forkHandlerInstalled = pthread_atfork(nullptr, nullptr, free_other_threads_holds_in_child);

bool in_pool(const xcsThreadMutexEntry *m) {
  auto p = reinterpret_cast<uintptr_t>(m);
  auto first = reinterpret_cast<uintptr_t>(&xgtThreadMutexes[0]);
  auto end = reinterpret_cast<uintptr_t>(&xgtThreadMutexes[xcsTHREAD_MUTEX_POOL_SIZE]);
  return p >= first && p < end && (p - first) % sizeof(xcsThreadMutexEntry) == 0;
}

// A report raised while the latch is held is written only after it is released:
// writing a report can start the common services, which create a thread mutex.
struct LatchedReport {
  uint32_t probe = 0;
  ReturnCode code = 0;
  uint32_t arith = 0;
  const char *call = nullptr;  // a failed system call, else null
  int error = 0;
  void emit(FunctionId fid) const {
    if (probe == 0) return;
    if (call != nullptr)
      xcsFFSTSystemCall(fid, probe, call, error);
    else
      xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, code, xcsInserts(arith), nullptr, 0, 0);
  }
};

uint32_t handle_word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

extern "C" ReturnCode xcsCreateThreadMutexSem(ThreadMutex *pmtx, uint32_t owned) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCreateThreadMutexSem);
  ReturnCode rc = 0;
  int err = pthread_once(&latchOnce, init_routine);
  if (err != 0) {
    xcsFFSTSystemCall(KJFN_xcsCreateThreadMutexSem, 1, "pthread_once", err);
    rc = xecSTOP;
  }
  if (rc == 0 && (err = pthread_mutex_lock(&ThreadMutexLatch)) != 0) {
    xcsFFSTSystemCall(KJFN_xcsCreateThreadMutexSem, 4, "pthread_mutex_lock", err);
    rc = xecSTOP;
  } else if (rc == 0) {
    LatchedReport report;
    if (*pmtx == nullptr) {
      xcsThreadMutexEntry *free = nullptr;
      for (auto &entry : xgtThreadMutexes) {
        if (entry.InUse == 0) {
          free = &entry;
          break;
        }
      }
      if (free == nullptr) {
        rc = xecL_E_TOO_MANY_HANDLES;
      } else if ((err = pthread_mutex_init(&free->Mutex, nullptr)) != 0) {
        report = {1, 0, 0, "pthread_mutex_init", err};
        rc = xecSTOP;
      } else {
        free->InUse = 1;
        free->Count = 0;
        if (owned == 1) {
          if ((err = pthread_mutex_lock(&free->Mutex)) != 0) {
            report = {5, 0, 0, "pthread_mutex_lock", err};
            rc = xecSTOP;
          } else {
            free->Holder = pthread_self();
            free->Count = 1;
          }
        }
        if (rc == 0) *pmtx = free;
      }
    } else if (!in_pool(*pmtx) || (*pmtx)->InUse == 0) {
      report = {2, xecF_E_INVALID_PARAMETER_VALUE, handle_word(*pmtx)};
      rc = xecSTOP;
    }
    pthread_mutex_unlock(&ThreadMutexLatch);
    report.emit(KJFN_xcsCreateThreadMutexSem);
  }
  xtrCEI_EXIT(KJFN_xcsCreateThreadMutexSem, rc);
  return rc;
}

extern "C" ReturnCode xcsDestroyThreadMutexSem(ThreadMutex *pmtx) noexcept {
  xtrCEI_ENTRY(KJFN_xcsDestroyThreadMutexSem);
  ReturnCode rc = 0;
  pthread_once(&latchOnce, init_routine);
  int err = pthread_mutex_lock(&ThreadMutexLatch);
  if (err != 0) {
    xcsFFSTSystemCall(KJFN_xcsDestroyThreadMutexSem, 2, "pthread_mutex_lock", err);
    rc = xecSTOP;
  } else {
    LatchedReport report;
    ThreadMutex m = *pmtx;
    if (m != nullptr && in_pool(m) && m->InUse == 1) {
      pthread_mutex_destroy(&m->Mutex);
      m->InUse = 0;
      m->Count = 0;
      *pmtx = nullptr;
    } else {
      report = {1, xecL_E_INVALID_HANDLE, handle_word(m)};
      rc = xecL_E_INVALID_HANDLE;
    }
    pthread_mutex_unlock(&ThreadMutexLatch);
    report.emit(KJFN_xcsDestroyThreadMutexSem);
  }
  xtrCEI_EXIT(KJFN_xcsDestroyThreadMutexSem, rc);
  return rc;
}

namespace {

ReturnCode report_handle(FunctionId fid, uint32_t probe, ReturnCode code, ThreadMutex m) {
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, code,
          xcsInserts(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m))), nullptr, 0, 0);
  return code;
}

}  // namespace

extern "C" ReturnCode xcsRequestThreadMutexSem(ThreadMutex m, uint32_t wait) noexcept {
  xtrCEI_ENTRY(KJFN_xcsRequestThreadMutexSem);
  ReturnCode rc = 0;
  int err;
  if (m == nullptr) {
    rc = report_handle(KJFN_xcsRequestThreadMutexSem, 1, xecL_E_INVALID_HANDLE, m);
  } else if (!in_pool(m) || m->InUse == 0) {
    rc = report_handle(KJFN_xcsRequestThreadMutexSem, 3, xecL_E_INVALID_HANDLE, m);
  } else if (m->Count != 0 && pthread_equal(m->Holder, pthread_self())) {
    ++m->Count;
  } else if (wait == 1) {
    if ((err = pthread_mutex_lock(&m->Mutex)) != 0) {
      xcsFFSTSystemCall(KJFN_xcsRequestThreadMutexSem, 4, "pthread_mutex_lock", err);
      rc = xecSTOP;
    }
  } else if (wait == 0) {
    err = pthread_mutex_trylock(&m->Mutex);
    if (err == EBUSY) {
      rc = xecL_W_TIMEOUT;
    } else if (err != 0) {
      xcsFFSTSystemCall(KJFN_xcsRequestThreadMutexSem, 5, "pthread_mutex_trylock", err);
      rc = xecSTOP;
    }
  } else {
    xcsFFST(xtrFID_COMPONENT(KJFN_xcsRequestThreadMutexSem),
            xtrFID_INDEX(KJFN_xcsRequestThreadMutexSem), 6, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(wait), nullptr, 0, 0);
    rc = xecL_E_INVALID_PARAM;
  }
  // Obtained now (not a recursion, not a failure): record the holder.
  if (rc == 0 && m != nullptr && m->Count == 0) {
    m->Holder = pthread_self();
    m->Count = 1;
  }
  xtrCEI_EXIT(KJFN_xcsRequestThreadMutexSem, rc);
  return rc;
}

extern "C" ReturnCode xcsReleaseThreadMutexSem(ThreadMutex m) noexcept {
  xtrCEI_ENTRY(KJFN_xcsReleaseThreadMutexSem);
  ReturnCode rc = 0;
  if (m == nullptr) {
    rc = report_handle(KJFN_xcsReleaseThreadMutexSem, 1, xecL_E_INVALID_HANDLE, m);
  } else if (!in_pool(m) || m->InUse == 0) {
    rc = report_handle(KJFN_xcsReleaseThreadMutexSem, 2, xecL_E_INVALID_HANDLE, m);
  } else if (m->Count == 0 || !pthread_equal(m->Holder, pthread_self())) {
    rc = report_handle(KJFN_xcsReleaseThreadMutexSem, 2, xecL_E_NOT_OWNER, m);
  } else if (--m->Count == 0) {
    m->Holder = pthread_t{};
    int err = pthread_mutex_unlock(&m->Mutex);
    if (err == EPERM) {
      rc = report_handle(KJFN_xcsReleaseThreadMutexSem, 4, xecL_E_NOT_OWNER, m);
    } else if (err != 0) {
      xcsFFSTSystemCall(KJFN_xcsReleaseThreadMutexSem, 5, "pthread_mutex_unlock", err);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(KJFN_xcsReleaseThreadMutexSem, rc);
  return rc;
}

extern "C" ReturnCode xcsRelinquishThreadMutexSems(void) noexcept {
  xtrCEI_ENTRY(KJFN_xcsRelinquishThreadMutexSems);
  xcsFFST(xtrFID_COMPONENT(KJFN_xcsRelinquishThreadMutexSems),
          xtrFID_INDEX(KJFN_xcsRelinquishThreadMutexSems), 1, xecSTOP, xcsInserts(), nullptr, 0, 0);
  xtrCEI_EXIT(KJFN_xcsRelinquishThreadMutexSems, xecSTOP);
  return xecSTOP;
}

extern "C" ReturnCode xcsWaitThreadMutexCondition(ThreadMutex m, pthread_cond_t *cond) noexcept {
  ReturnCode rc = 0;
  if (m == nullptr || !in_pool(m) || m->InUse == 0) {
    rc = report_handle(KJFN_xcsReleaseThreadMutexSem, 6, xecL_E_INVALID_HANDLE, m);
  } else if (m->Count != 1 || !pthread_equal(m->Holder, pthread_self())) {
    // Waiting with a recursive hold would give the mutex to another thread while
    // the caller still counts on it.
    rc = report_handle(KJFN_xcsReleaseThreadMutexSem, 7, xecL_E_NOT_OWNER, m);
  } else {
    m->Holder = pthread_t{};
    m->Count = 0;
    int err = pthread_cond_wait(cond, &m->Mutex);
    m->Holder = pthread_self();
    m->Count = 1;
    if (err != 0) {
      xcsFFSTSystemCall(KJFN_xcsReleaseThreadMutexSem, 8, "pthread_cond_wait", err);
      rc = xecSTOP;
    }
  }
  return rc;
}
