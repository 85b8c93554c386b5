/*
 * The thread registry of a process: one ThreadControlBlock per thread, chained
 * in the ProcessControlBlock and found through a thread-specific-data key;
 * threads started by xcsCreateThread (ThreadMain), adoption of threads the
 * application created, end-of-thread routines, and the start-up handshake with
 * the asynchronous signal monitor.
 *
 * Locks: the registry lock (xppThreadMutex, process-private) guards the chain,
 * the small-id counter, every block's condition variable and the monitor's
 * handshake flag. A block's routine list has its own mutex, taken without the
 * registry lock; routines always run with both released, on the thread's own
 * block (the key's destructor hands the key its block back for them). A
 * routine may end the services: the block whose routines are running then
 * leaves the registry as an orphan, and the walk's owner frees it.
 *
 * Nothing here is shared between processes: a crash leaves nothing to repair.
 * A thread that ends without passing ThreadMain's or xcsExitThread's clean-up
 * (cancelled, or pthread_exit called directly) is taken out of the registry by
 * the key's destructor (destroy_thread).
 */
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connection_lists.h"
#include "control_blocks.h"
#include "ffst.h"
#include "private_storage.h"
#include "signals.h"
#include "futex_words.h"
#include "thread_blocks.h"
#include "threads.h"
#include "trace.h"

extern "C" {
pthread_cond_t xehAsyStarted = PTHREAD_COND_INITIALIZER;
uint32_t xehAsyStartedFlag = 0;
// The registry lock; condemning a process takes it by force (see processes).
pthread_mutex_t xppThreadMutex = PTHREAD_MUTEX_INITIALIZER;
}

__thread ThreadControlBlock *xihCurrentThreadBlock __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

constexpr uint16_t kComponent = 23;
constexpr int kWaitSeconds = 300;

pthread_once_t registryOnce = PTHREAD_ONCE_INIT;
pthread_key_t registryKey;
int registryKeyError = 0;
bool asyConditionInitialised = false;

// A thread detaches itself at most once, whichever clean-up path reaches it first.
thread_local bool threadDetached = false;

// The block whose end-of-thread routines this thread is running, if any.
thread_local ThreadControlBlock *walkedBlock = nullptr;

// The key's value, and beside it the same pointer where the hot paths read it in one
// load (xihPeekThreadEntry); both change together, only for the calling thread.
int set_thread_block(ThreadControlBlock *t) {
  const int e = pthread_setspecific(registryKey, t);
  if (e == 0) {
    xihCurrentThreadBlock = t;
    xtrCurrentTrace = t != nullptr ? &t->Trace : nullptr;
  }
  return e;
}

struct ThreadStartBlock {
  xcsThreadRoutine Routine;
  void *Arg;
  uint32_t Tid;
  int *Registered; // the creator's word: set to 1 (registered) or -1 (failed)
};

// Signalled (under the registry lock) when a new thread is in the registry or
// has failed to get there.
pthread_cond_t threadStarted = PTHREAD_COND_INITIALIZER;

// Tells the creator, which waits for it, how the new thread's start went.
void tell_creator(int *registered, int outcome) {
  pthread_mutex_lock(&xppThreadMutex);
  *registered = outcome;
  pthread_cond_broadcast(&threadStarted);
  pthread_mutex_unlock(&xppThreadMutex);
}

void destroy_thread(void *value);

void registry_once() { registryKeyError = pthread_key_create(&registryKey, destroy_thread); }

// A child forked while another thread held the registry lock (or waited on one
// of its conditions) would block on it for ever: the child's registry is built
// afresh after xcsClearCS, under locks of its own.
void reset_registry_locks_in_child() {
  pthread_mutex_init(&xppThreadMutex, nullptr);
  pthread_cond_init(&threadStarted, nullptr);
  pthread_cond_init(&xehAsyStarted, nullptr);
}

[[maybe_unused]] const int forkHandlerInstalled = pthread_atfork(nullptr, nullptr, reset_registry_locks_in_child);

void report_call(FunctionId fid, uint32_t probe, const char *call, int error) {
  xcsFFSTSystemCall(fid, probe, call, error);
}

bool lock_registry(FunctionId fid, uint32_t probe) {
  int e = pthread_mutex_lock(&xppThreadMutex);
  if (e != 0) report_call(fid, probe, "pthread_mutex_lock", e);
  return e == 0;
}

// A failed unlock is reported and the caller goes on.
bool unlock_registry(FunctionId fid, uint32_t probe) {
  int e = pthread_mutex_unlock(&xppThreadMutex);
  if (e != 0) report_call(fid, probe, "pthread_mutex_unlock", e);
  return e == 0;
}

void detach_self() {
  if (threadDetached) return;
  threadDetached = true;
  if (pthread_detach(pthread_self()) != 0)
    xtrPARMS(KJFN_xcsCreateThread, 2, "pthread_detach at the end of ThreadMain failed");
}

// Zeroes and fills a block for the calling thread; the small id and the links
// are set by the caller under the registry lock.
void fill_block(ThreadControlBlock *t, uint32_t managed) {
  std::memset(static_cast<void *>(t), 0, sizeof *t);
  std::memcpy(t->StrucId, "XIHT", 4);
  t->Length = sizeof *t;
  t->Managed = managed;
  t->Recovery.State = xehSTATE_INITIAL;
  t->Recovery.Top = -1;
  t->Self = pthread_self();
  t->KernelTid = static_cast<pid_t>(syscall(SYS_gettid));
}

// An orphan of an earlier registry is a block of ours: its parameter buffer is
// released before the block is rebuilt. Garbage is overwritten as it stands.
void forget_contents(ThreadControlBlock *t) {
  if (t->StrucId[0] == '!') std::free(t->Trace.ParmBuffer);
  t->Trace.ParmBuffer = nullptr;
}

void free_block(ThreadControlBlock *t) {
  std::free(t->Trace.ParmBuffer);
  std::free(t);
}

// The next small id; false when the counter would wrap to 0.
bool next_tid(uint32_t *tid) {
  if (CSCtrl->LastTid == UINT32_MAX) return false;
  *tid = ++CSCtrl->LastTid;
  return true;
}

void append_block(ThreadControlBlock *t) {
  t->Next = nullptr;
  t->Prev = CSCtrl->LastThread;
  if (CSCtrl->LastThread != nullptr)
    CSCtrl->LastThread->Next = t;
  else
    CSCtrl->FirstThread = t;
  CSCtrl->LastThread = t;
}

void unlink_block(ThreadControlBlock *t) {
  if (t->Prev != nullptr) t->Prev->Next = t->Next;
  else if (CSCtrl->FirstThread == t) CSCtrl->FirstThread = t->Next;
  if (t->Next != nullptr) t->Next->Prev = t->Prev;
  else if (CSCtrl->LastThread == t) CSCtrl->LastThread = t->Prev;
  t->Next = t->Prev = nullptr;
}

ThreadControlBlock *find_tid(uint32_t tid) {
  for (ThreadControlBlock *t = CSCtrl->FirstThread; t != nullptr; t = t->Next)
    if (t->Tid == tid) return t;
  return nullptr;
}

void trace_registered(ThreadControlBlock *t) {
  xtrPARMS(KJFN_xcsCreateThread, 0,
           "New thread registered for pCtl(%p) pCtl->xihPthreadT(%lx) pCtl->xihTid(%d)",
           static_cast<void *>(t), static_cast<unsigned long>(t->Self), static_cast<int>(t->Tid));
}

bool deadline_in(int seconds, struct timespec *ts) {
  errno = 0;
  if (clock_gettime(CLOCK_REALTIME, ts) != 0) return false;
  ts->tv_sec += seconds;
  return true;
}

// Unlinks the block, wakes its waiters and ends its condition; under the registry lock.
void retire_block_locked(ThreadControlBlock *t, FunctionId fid, uint32_t broadcastProbe,
                         uint32_t destroyProbe) {
  unlink_block(t);
  int e = pthread_cond_broadcast(&t->Ended);
  if (e != 0)
    report_call(fid, broadcastProbe, "pthread_cond_broadcast", e);
  else
    xtrPARMS(fid, 2, "pthread_cond_broadcast ok");
  e = pthread_cond_destroy(&t->Ended);
  if (e == EBUSY)
    xtrPARMS(fid, 2, "pthread_cond_destroy got EBUSY - waiter will destroy");
  else if (e != 0)
    report_call(fid, destroyProbe, "pthread_cond_destroy", e);
  else
    xtrPARMS(fid, 2, "pthread_cond_destroy ok");
}

void destroy_thread(void *value) {
  // The key no longer names the block (the key's own destructor, or xppTerminate).
  xihCurrentThreadBlock = nullptr;
  xtrCurrentTrace = nullptr;
  auto *t = static_cast<ThreadControlBlock *>(value);
  if (t == nullptr) return;
  if ((t->StrucId[0] == 'X' || t->StrucId[0] == '!') && t->Destructors != nullptr) {
    // The key was cleared before this destructor ran, yet the routines end the
    // thread's connections to the services, which count them in this very
    // block: without it they would adopt a fresh, empty block, the end of the
    // thread's last connection would fail and the process would stay
    // registered in its subpools for good.
    if (t->StrucId[0] == 'X') set_thread_block(t);
    xppRunDestructors(t);
    set_thread_block(nullptr);
  }
  pthread_mutex_lock(&xppThreadMutex);
  if (t->StrucId[0] == 'X' && CSCtrl != nullptr) {
    t->StrucId[0] = '?';
    unlink_block(t);
    pthread_cond_broadcast(&t->Ended);
    pthread_cond_destroy(&t->Ended);
  }
  pthread_mutex_unlock(&xppThreadMutex);
  // The sleeping-event release belongs to the event semaphores, which record
  // their own waiter; nothing of theirs is held through this block.
  if (t->Managed && t->DetachAtEnd && pthread_equal(t->Self, pthread_self())) detach_self();
  free_block(t);
}

// The body of every thread that xcsCreateThread starts. Not noexcept: a thread
// ended by cancellation or xcsExitThread unwinds through this frame. Left
// uninstrumented by the address sanitizer, whose guard zones in a frame that a
// cancellation unwinds without its epilogue would stay poisoned and fault the
// thread's own exit.
__attribute__((no_sanitize("address"))) void *ThreadMain(void *p) {
  ThreadStartBlock start = *static_cast<ThreadStartBlock *>(p);
  constexpr FunctionId fid = KJFN_xcsCreateThread;

  auto *t = static_cast<ThreadControlBlock *>(std::malloc(sizeof(ThreadControlBlock)));
  if (t == nullptr) {
    xcsFFST(kComponent, xtrFID_INDEX(fid), 12, xecSTOP, xcsInserts(), nullptr, 0, 0);
    xcsFreeMem(kComponent, p);
    tell_creator(start.Registered, -1);
    detach_self();
    return nullptr;
  }
  fill_block(t, 1);
  t->DetachAtEnd = 1;
  t->Tid = start.Tid;
  int e = pthread_cond_init(&t->Ended, nullptr);
  if (e != 0) {
    report_call(fid, 13, "pthread_cond_init", e);
    free_block(t);
    xcsFreeMem(kComponent, p);
    tell_creator(start.Registered, -1);
    detach_self();
    return nullptr;
  }
  e = set_thread_block(t);
  if (e != 0) {
    report_call(fid, 14, "pthread_setspecific", e);
    pthread_cond_destroy(&t->Ended);
    free_block(t);
    xcsFreeMem(kComponent, p);
    tell_creator(start.Registered, -1);
    detach_self();
    return nullptr;
  }
  trace_registered(t);
  xppInitialiseDestructorRegistrations(t, 1);
  e = pthread_mutex_lock(&xppThreadMutex);
  if (e != 0) {
    report_call(fid, 15, "pthread_mutex_lock", e);
    set_thread_block(nullptr);
    pthread_cond_destroy(&t->Ended);
    free_block(t);
    xcsFreeMem(kComponent, p);
    tell_creator(start.Registered, -1);
    detach_self();
    return nullptr;
  }
  append_block(t);
  *start.Registered = 1;
  pthread_cond_broadcast(&threadStarted);
  unlock_registry(fid, 16);

  xtrEstablishTraceStatus();
  t->Recovery.State = t->Recovery.Top < 0 ? xehSTATE_NONE : xehSTATE_ACTIVE;
  const bool initialised = CSCtrl != nullptr && CSCtrl->Initialised;
  if (initialised)
    xehTrapSignalsF();
  else
    xehTrapSignalsUninitialisedF();

  xcsFreeMem(kComponent, p);
  xtrPARMS(fid, 0, "Calling thread function (%p) with args(%p)",
           reinterpret_cast<void *>(start.Routine), start.Arg);
  start.Routine(start.Arg);
  xtrPARMS(fid, 0, "Returned from thread function (%p) for pCtl(%p)",
           reinterpret_cast<void *>(start.Routine), static_cast<void *>(t));

  // The routine may have ended the registry (its last xcsTerminate) and with it
  // this block; only the block the key holds now is ours to take apart.
  t = static_cast<ThreadControlBlock *>(pthread_getspecific(registryKey));
  if (t != nullptr && t->StrucId[0] == 'X') xppCleanupDestructorRegistrations(t);
  // The untrap reads the trap words to know whether it is the last one, so
  // they are cleared only after it.
  if (initialised)
    xehUnTrapSignalsF();
  else
    xehUnTrapSignalsUninitialisedF();
  if (t != nullptr && t->StrucId[0] == 'X') {
    t->Recovery.State = xehSTATE_INITIAL;
    t->SignalTrapNesting[0] = t->SignalTrapNesting[1] = 0;
    t->SignalWords[0] = t->SignalWords[1] = 0;
  }

  if (t != nullptr && t->StrucId[0] == 'X' && CSCtrl != nullptr) {
    if (lock_registry(fid, 17)) {
      xtrPARMS(fid, 2, "pthread_mutex_lock ok");
      retire_block_locked(t, fid, 18, 20);
      if (unlock_registry(fid, 19)) xtrPARMS(fid, 2, "pthread_mutex_unlock ok");
    }
    e = set_thread_block(nullptr);
    if (e != 0) {
      report_call(fid, 22, "pthread_setspecific", e);
    } else {
      xtrPARMS(fid, 2, "pthread_setspecific ok");
      free_block(t);
    }
  } else if (t != nullptr && t->StrucId[0] == '!') {
    // An orphan of an ended registry: nobody else will free it.
    set_thread_block(nullptr);
    free_block(t);
  }
  detach_self();
  return nullptr;
}

}  // namespace

extern "C" ThreadControlBlock *xihPeekThreadEntry(void) noexcept { return xihPeekThreadBlock(); }

extern "C" ThreadControlBlock *xihQueryThreadEntry(void) noexcept {
  if (CSCtrl == nullptr || CSCtrl->FirstThread == nullptr) return nullptr;
  auto *t = static_cast<ThreadControlBlock *>(pthread_getspecific(registryKey));
  if (t != nullptr) {
    if (t->StrucId[0] == 'X') return t;
    if (t->StrucId[0] == '?') return nullptr;
    forget_contents(t);
  } else {
    t = static_cast<ThreadControlBlock *>(std::malloc(sizeof(ThreadControlBlock)));
    if (t == nullptr) return nullptr;
  }
  fill_block(t, 0);
  if (pthread_cond_init(&t->Ended, nullptr) != 0) {
    set_thread_block(nullptr);
    free_block(t);
    return nullptr;
  }
  pthread_mutex_lock(&xppThreadMutex);
  // Looked at again under the lock: another thread may have ended the services
  // since the look above, and a block appended to the registry it orphaned
  // would stay linked into the next registry's list, its neighbours pointing
  // at it after it is freed.
  bool ok = CSCtrl != nullptr && CSCtrl->FirstThread != nullptr && next_tid(&t->Tid) && set_thread_block(t) == 0;
  if (ok) {
    xppInitialiseDestructorRegistrations(t, 0);
    append_block(t);
  }
  pthread_mutex_unlock(&xppThreadMutex);
  if (!ok) {
    set_thread_block(nullptr);
    pthread_cond_destroy(&t->Ended);
    free_block(t);
    return nullptr;
  }
  trace_registered(t);
  return t;
}

extern "C" ReturnCode xppInitialize(void) noexcept {
  constexpr FunctionId fid = KJFN_xppInitialize;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  ThreadControlBlock *t = nullptr;

  errno = 0;
  long shared = sysconf(_SC_THREAD_PROCESS_SHARED);
  xtrPARMS(fid, 0, "sysconf(_SC_THREAD_PROCESS_SHARED) returned %d and errno (%d)",
           static_cast<int>(shared), errno);
  // Linux answers with the POSIX version number rather than 1: any positive
  // value means that process-shared pthread objects work.
  // The process-shared kinds sleep on the kernel's lock words, so they need those too.
  if (shared > 0 && xcsLockWordsWork()) {
    CSCtrl->ProcessSharedPthreads = 1;
    xtrPARMS(fid, 0, "Platform supports process shared pthread option");
  } else {
    CSCtrl->ProcessSharedPthreads = 0;
    xtrPARMS(fid, 0, "Platform does not support process shared pthread option");
  }

  int e = pthread_once(&registryOnce, registry_once);
  if (e != 0) {
    report_call(fid, 1, "pthread_once", e);
    rc = xecSTOP;
  } else if (registryKeyError != 0) {
    report_call(fid, 14, "pthread_key_create", registryKeyError);
    rc = xecSTOP;
  }

  if (rc == 0) {
    CSCtrl->ThreadKey = registryKey;
    t = static_cast<ThreadControlBlock *>(pthread_getspecific(registryKey));
    if (t != nullptr) {
      forget_contents(t);
    } else {
      t = static_cast<ThreadControlBlock *>(std::malloc(sizeof(ThreadControlBlock)));
      if (t == nullptr) {
        report_call(fid, 2, "malloc", ENOMEM);
        rc = xecSTOP;
      }
    }
  }

  if (rc == 0 && lock_registry(fid, 15)) {
    fill_block(t, 1);
    uint32_t tid = 0;
    if (!next_tid(&tid)) {
      xcsFFST(kComponent, xtrFID_INDEX(fid), 5, xecF_E_UNEXPECTED_SYSTEM_RC,
              xcsInserts(0, 0, "Tid overflow!"), nullptr, 0, 0);
      rc = xecSTOP;
    }
    t->Tid = tid;
    if (rc == 0 && (e = pthread_cond_init(&t->Ended, nullptr)) != 0) {
      report_call(fid, 4, "pthread_cond_init", e);
      rc = xecSTOP;
    }
    if (rc == 0 && (e = set_thread_block(t)) != 0) {
      report_call(fid, 3, "pthread_setspecific", e);
      pthread_cond_destroy(&t->Ended);
      rc = xecSTOP;
    }
    if (rc == 0) {
      xppInitialiseDestructorRegistrations(t, 1);
      t->Next = t->Prev = nullptr;
      CSCtrl->FirstThread = CSCtrl->LastThread = t;
    }
    unlock_registry(fid, 16);
    if (rc != 0) {
      set_thread_block(nullptr);
      free_block(t);
    } else {
      trace_registered(t);
    }
  } else if (rc == 0) {
    rc = xecSTOP;
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xppTerminate(void) noexcept {
  constexpr FunctionId fid = KJFN_xppTerminate;
  xtrCEI_ENTRY(fid);
  // Traced now: the calling thread's block, which records it, goes below.
  xtrCEI_EXIT(fid, 0);
  if (CSCtrl != nullptr && CSCtrl->FirstThread != nullptr) {
    auto *self = static_cast<ThreadControlBlock *>(pthread_getspecific(registryKey));
    if (self != nullptr && self == walkedBlock) {
      // A routine of the block's own walk is what ends the services, and the
      // walk goes on through the block afterwards: it leaves the registry
      // (its waiters woken) as an orphan, which its walker frees.
      if (lock_registry(fid, 1)) {
        retire_block_locked(self, fid, 2, 3);
        self->StrucId[0] = '!';
        unlock_registry(fid, 4);
      }
    } else if (self != nullptr) {
      set_thread_block(nullptr);
      destroy_thread(self);
    }
    pthread_mutex_lock(&xppThreadMutex);
    for (ThreadControlBlock *t = CSCtrl->FirstThread; t != nullptr;) {
      ThreadControlBlock *next = t->Next;
      t->Next = t->Prev = nullptr;
      t->StrucId[0] = '!';
      t = next;
    }
    CSCtrl->FirstThread = CSCtrl->LastThread = nullptr;
    pthread_mutex_unlock(&xppThreadMutex);
  }
  return 0;
}

extern "C" ReturnCode xcsCreateThread(uint32_t *tid, uint16_t attribute, xcsThreadRoutine routine,
                                      void *arg) noexcept {
  constexpr FunctionId fid = KJFN_xcsCreateThread;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  pthread_attr_t attr;
  bool haveAttr = false;
  ThreadStartBlock *start = nullptr;

  xtrPARMS(fid, 0, "Attr(%d) pThread(%p) pArg(%x)", attribute, static_cast<void *>(tid),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if (CSCtrl->ThreadsSupported == 0) {
    rc = xecP_E_NOT_SUPPORTED;
  } else if (routine == nullptr) {
    rc = xecP_E_INVALID_ROUTINE;
  } else if (attribute != xcsTHREAD_ATTR_HIGH && attribute != xcsTHREAD_ATTR_LOW &&
             attribute != xcsTHREAD_ATTR_HIGH_ALT) {
    rc = xecP_E_INVALID_ATTR;
  }

  if (rc == 0) {
    int e = pthread_attr_init(&attr);
    if (e == ENOMEM) {
      report_call(fid, 9, "pthread_attr_init", e);
      rc = xecS_E_NONE;
    } else if (e != 0) {
      report_call(fid, 10, "pthread_attr_init", e);
      rc = xecSTOP;
    } else {
      haveAttr = true;
    }
  }

  if (rc == 0) {
    // Under the default time-sharing policy only priority 0 exists, so the
    // attribute's priority (63 or 1) is advisory: the thread inherits the
    // creator's scheduling and its creation never fails for it.
    int priority = attribute == xcsTHREAD_ATTR_LOW ? 1 : 63;
    xtrPARMS(fid, 2, "priority %d is advisory", priority);

    void *p = nullptr;
    ReturnCode mrc = xcsGetMem(kComponent, fid, sizeof(ThreadStartBlock), 0, &p);
    if (mrc != 0) {
      xcsFFSTUnexpectedRC(fid, 21, mrc);
      rc = xecS_E_NONE;
    } else {
      start = static_cast<ThreadStartBlock *>(p);
    }
  }

  if (rc == 0) {
    int e = pthread_attr_setstacksize(&attr, xcsTHREAD_STACK_SIZE);
    if (e != 0) {
      report_call(fid, 34, "pthread_attr_setstacksize", e);
      rc = xecSTOP;
    } else {
      xtrPARMS(fid, 2, "pthread_attr_setstacksize ok");
    }
  }

  if (rc == 0) {
    start->Routine = routine;
    start->Arg = arg;
    if (!lock_registry(fid, 15)) {
      rc = xecSTOP;
    } else {
      uint32_t next = 0;
      if (!next_tid(&next)) {
        xcsFFST(kComponent, xtrFID_INDEX(fid), 17, xecF_E_UNEXPECTED_SYSTEM_RC,
                xcsInserts(0, 0, "Tid overflow!"), nullptr, 0, 0);
        rc = xecSTOP;
      }
      start->Tid = next;
      if (rc == 0 && tid != nullptr) *tid = next;
      if (!unlock_registry(fid, 16)) rc = xecSTOP;
    }
  }

  int registered = 0;
  if (rc == 0) {
    start->Registered = &registered;
    pthread_t thread;
    int e = pthread_create(&thread, &attr, ThreadMain, start);
    if (e == 0) {
      // The id is waited for only once the thread is in the registry: until
      // then xcsWaitThread would take it for a thread that has already ended.
      pthread_mutex_lock(&xppThreadMutex);
      while (registered == 0) pthread_cond_wait(&threadStarted, &xppThreadMutex);
      pthread_mutex_unlock(&xppThreadMutex);
    }
    if (e != 0) {
      if (e == EAGAIN) {
        rc = xecP_E_PROC_LIMIT;
      } else if (e == ENOMEM) {
        rc = xecP_E_NO_RESOURCE;
      } else {
        report_call(fid, 11, "pthread_create", e);
        rc = xecF_E_UNEXPECTED_SYSTEM_RC;
      }
    } else {
      start = nullptr;  // ThreadMain owns it now
      xtrPARMS(fid, 0, "pthread_t from pthread_create is: (%lx), returning tid: (%x)",
               static_cast<unsigned long>(thread), tid != nullptr ? *tid : 0u);
    }
  }
  if (start != nullptr) xcsFreeMem(kComponent, start);
  if (haveAttr) pthread_attr_destroy(&attr);
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" void xcsExitThread(void *result) {
  constexpr FunctionId fid = KJFN_xcsExitThread;
  xtrCEI_ENTRY(fid);
  if (CSCtrl == nullptr || !CSCtrl->Initialised || CSCtrl->ThreadsSupported == 0) {
    xcsFFST(kComponent, xtrFID_INDEX(fid), 13, xecSTOP, xcsInserts(), nullptr, 0, 0);
    xtrCEI_EXIT(fid, xecSTOP);
    return;
  }
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (t != nullptr && t->PoolThread) {
    xtrPARMS(fid, 2, "It's a pool thread - xcsExitThread exiting");
    xtrCEI_EXIT(fid, 0);
    return;
  }
  bool detach = false;
  if (t != nullptr) {
    detach = t->Managed && t->DetachAtEnd;
    xppCleanupDestructorRegistrations(t);
    xtrCEI_EXIT(fid, 0);
    // A routine that ended the services has retired the block already.
    if (t->StrucId[0] == 'X' && lock_registry(fid, 1)) {
      retire_block_locked(t, fid, 2, 3);
      unlock_registry(fid, 4);
    }
    if (set_thread_block(nullptr) == 0) free_block(t);
  } else {
    xtrCEI_EXIT(fid, 0);
  }
  // A thread the application created may still be joined by it: only threads
  // started here are detached.
  if (detach) detach_self();
  pthread_exit(result);
}

extern "C" ReturnCode xcsKillThread(unsigned long osThread) noexcept {
  constexpr FunctionId fid = KJFN_xcsKillThread;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  // A registered thread whose kernel thread has gone must not be cancelled:
  // its pthread_t may already be reused.
  bool gone = false;
  if (CSCtrl != nullptr && pthread_mutex_lock(&xppThreadMutex) == 0) {
    for (ThreadControlBlock *t = CSCtrl->FirstThread; t != nullptr; t = t->Next) {
      if (static_cast<unsigned long>(t->Self) != osThread) continue;
      errno = 0;
      gone = syscall(SYS_tgkill, getpid(), t->KernelTid, 0) != 0 && errno == ESRCH;
      break;
    }
    pthread_mutex_unlock(&xppThreadMutex);
  }
  if (gone || pthread_cancel(static_cast<pthread_t>(osThread)) != 0) rc = xecP_E_INVALID_TID;
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xcsWaitThread(uint32_t tid) noexcept {
  constexpr FunctionId fid = KJFN_xcsWaitThread;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  xtrPARMS(fid, 0, "tid(%x)", tid);
  if (CSCtrl == nullptr) {
    xtrPARMS(fid, 2, "CSCtrl == NULL_POINTER");
    rc = xecI_S_NOT_INIT;
  } else if (int e = pthread_mutex_lock(&xppThreadMutex); e != 0) {
    xtrPARMS(fid, 2, "pthread_mutex_lock failed");
    report_call(fid, 1, "pthread_mutex_lock", e);
    rc = xecSTOP;
  } else {
    for (;;) {
      xtrPARMS(fid, 2, "top of loop");
      ThreadControlBlock *t = find_tid(tid);
      if (t == nullptr) {
        xtrPARMS(fid, 2, "pCtl == NULL_POINTER");
        break;
      }
      struct timespec deadline;
      if (!deadline_in(kWaitSeconds, &deadline)) {
        xtrPARMS(fid, 2, "clock_gettime failed");
        report_call(fid, 6, "clock_gettime", errno);
        rc = xecSTOP;
        break;
      }
      xtrPARMS(fid, 2, "calling pthread_cond_timedwait for pCtl(%p)", static_cast<void *>(t));
      e = pthread_cond_timedwait(&t->Ended, &xppThreadMutex, &deadline);
      if (e == 0) {
        xtrPARMS(fid, 2, "pthread_cond_timedwait ok");
      } else if (e == ETIMEDOUT || e == ETIME) {
        rc = xecL_W_TIMEOUT;
        break;
      } else {
        xtrPARMS(fid, 2, "pthread_cond_timedwait failed");
        report_call(fid, 2, "pthread_cond_timedwait", e);
        rc = xecSTOP;
        break;
      }
    }
    e = pthread_mutex_unlock(&xppThreadMutex);
    if (e != 0) {
      xtrPARMS(fid, 2, "pthread_mutex_unlock failed");
      report_call(fid, 3, "pthread_mutex_unlock", e);
      rc = xecSTOP;
    } else {
      xtrPARMS(fid, 2, "pthread_mutex_unlock ok");
    }
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" unsigned long *xcsThreadSelf(unsigned long *word) noexcept {
  xtrCEI_ENTRY(KJFN_xcsThreadSelf);
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (word != nullptr) *word = t != nullptr ? static_cast<unsigned long>(t->Self) : 1ul;
  xtrCEI_EXIT(KJFN_xcsThreadSelf, 0);
  return word;
}

extern "C" ReturnCode xcsThreadRaise(int signal, uint32_t tid) noexcept {
  constexpr FunctionId fid = KJFN_xcsThreadRaise;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  xtrPARMS(fid, 0, "tid(%d) sig(%d)", static_cast<int>(tid), signal);
  if (CSCtrl == nullptr) {
    xtrPARMS(fid, 2, "CSCtrl == NULL_POINTER");
    rc = xecI_S_NOT_INIT;
  } else if (!lock_registry(fid, 1)) {
    rc = xecSTOP;
  } else {
    xtrPARMS(fid, 2, "top of loop");
    ThreadControlBlock *t = find_tid(tid);
    if (t == nullptr) {
      xtrPARMS(fid, 2, "pCtl == NULL_POINTER");
      rc = xecP_E_INVALID_TID;
    } else {
      xtrPARMS(fid, 2, "calling pthread_kill for pCtl(%p)", static_cast<void *>(t));
      // The kernel thread id, not the pthread_t: a thread that has ended gives
      // ESRCH here instead of undefined behaviour.
      errno = 0;
      if (syscall(SYS_tgkill, getpid(), t->KernelTid, signal) == 0) {
        xtrPARMS(fid, 2, "thread kill ok");
      } else if (errno == ESRCH) {
        xtrPARMS(fid, 2, "thread kill got ESRCH");
        rc = xecP_E_INVALID_TID;
      } else {
        report_call(fid, 2, "pthread_kill", errno);
        rc = xecSTOP;
      }
    }
    if (!unlock_registry(fid, 3)) rc = xecSTOP;
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

namespace {
// What the registry says of a small thread id: whether it was given out yet, and whether its
// thread is registered and its kernel thread still there. False when the registry cannot be read.
bool look_at_thread(uint32_t tid, bool *given, bool *runs) {
  if (CSCtrl == nullptr || pthread_mutex_lock(&xppThreadMutex) != 0) return false;
  *given = tid != 0 && tid <= CSCtrl->LastTid;
  *runs = false;
  if (ThreadControlBlock *t = find_tid(tid); t != nullptr) {
    errno = 0;
    *runs = syscall(SYS_tgkill, getpid(), t->KernelTid, 0) == 0 || errno != ESRCH;
  }
  pthread_mutex_unlock(&xppThreadMutex);
  return true;
}
}  // namespace

extern "C" int xppIsThreadAlive(uint32_t tid) noexcept {
  bool given = false, runs = false;
  return look_at_thread(tid, &given, &runs) && runs ? 1 : 0;
}

extern "C" int xppHasThreadEnded(uint32_t tid) noexcept {
  bool given = false, runs = false;
  return look_at_thread(tid, &given, &runs) && given && !runs ? 1 : 0;
}

extern "C" ReturnCode xcsRegisterDestructor(xcsDestructorRoutine routine, uint16_t rmId, void *arg,
                                            DestructorRegistration *callerNode) noexcept {
  constexpr FunctionId fid = KJFN_xcsRegisterDestructor;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  xtrPARMS(fid, 0, "routine(%p) rmId(%d) arg(%p) callerAllocatedP(%p)",
           reinterpret_cast<void *>(routine), rmId, arg, static_cast<void *>(callerNode));
  ThreadControlBlock *t = xihQueryThreadEntry();
  DestructorRegistration *node = callerNode;
  if (t == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if (node != nullptr) {
    node->FreedByCS = 0;
  } else {
    errno = 0;
    node = static_cast<DestructorRegistration *>(std::malloc(sizeof *node));
    if (node == nullptr) {
      int err = errno != 0 ? errno : ENOMEM;
      report_call(fid, 1, "malloc", err);
      rc = static_cast<ReturnCode>(err);
    } else {
      node->FreedByCS = 1;
    }
  }
  if (rc == 0) {
    node->Routine = routine;
    node->RmId = rmId;
    node->Arg = arg;
    int e = pthread_mutex_lock(&t->DestructorMutex);
    if (e != 0) {
      report_call(fid, 2, "pthread_mutex_lock", e);
      if (node->FreedByCS) std::free(node);
      rc = static_cast<ReturnCode>(e);
    } else {
      node->Next = t->Destructors;
      t->Destructors = node;
      e = pthread_mutex_unlock(&t->DestructorMutex);
      if (e != 0) {
        report_call(fid, 3, "pthread_mutex_unlock", e);
        rc = static_cast<ReturnCode>(e);
      }
    }
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xcsUnregisterDestructor(xcsDestructorRoutine routine, uint16_t rmId,
                                              void *arg, uint32_t runIt) noexcept {
  constexpr FunctionId fid = KJFN_xcsUnregisterDestructor;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  xtrPARMS(fid, 0, "routine(%p) rmID(%d) arg(%p) runItFlag(%d)", reinterpret_cast<void *>(routine),
           rmId, arg, static_cast<int>(runIt));
  ThreadControlBlock *t = xihQueryThreadEntry();
  int e = 0;
  if (t == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if ((e = pthread_mutex_lock(&t->DestructorMutex)) != 0) {
    report_call(fid, 1, "pthread_mutex_lock", e);
    rc = static_cast<ReturnCode>(e);
  } else {
    // After each removal the walk starts again from the head: a routine run
    // with the mutex released may have changed the list.
    bool again = true;
    while (again && rc == 0) {
      again = false;
      DestructorRegistration **link = &t->Destructors;
      for (DestructorRegistration *p = *link; p != nullptr; link = &p->Next, p = *link) {
        if (p->Arg != arg || p->RmId != rmId || (routine != nullptr && p->Routine != routine))
          continue;
        *link = p->Next;
        xtrPARMS(fid, 2, "Found p(%p)", static_cast<void *>(p));
        if (runIt == 1) {
          xtrPARMS(fid, 2, "Running destructor p->routine(%p) p->rmID(%d) p->arg(%p)",
                   reinterpret_cast<void *>(p->Routine), p->RmId, p->Arg);
          if ((e = pthread_mutex_unlock(&t->DestructorMutex)) != 0)
            report_call(fid, 2, "pthread_mutex_unlock", e);
          p->Routine(p->RmId, p->Arg);
          if ((e = pthread_mutex_lock(&t->DestructorMutex)) != 0) {
            report_call(fid, 3, "pthread_mutex_lock", e);
            rc = static_cast<ReturnCode>(e);
          }
        }
        if (p->FreedByCS) {
          xtrPARMS(fid, 2, "Freeing p(%p)", static_cast<void *>(p));
          std::free(p);
        }
        again = true;
        break;
      }
    }
    if (rc == 0 && (e = pthread_mutex_unlock(&t->DestructorMutex)) != 0) {
      report_call(fid, 4, "pthread_mutex_unlock", e);
      rc = static_cast<ReturnCode>(e);
    }
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xppRunDestructors(ThreadControlBlock *t) noexcept {
  constexpr FunctionId fid = KJFN_xppRunDestructors;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  xtrPARMS(fid, 0, "tP(%p)", static_cast<void *>(t));
  ThreadControlBlock *const outerWalk = walkedBlock;
  walkedBlock = t;
  int e = pthread_mutex_lock(&t->DestructorMutex);
  if (e != 0) {
    report_call(fid, 1, "pthread_mutex_lock", e);
    rc = xecSTOP;
  } else {
    // Newest first; each routine runs with the list's mutex released so that it
    // may register or unregister routines itself.
    while (DestructorRegistration *p = t->Destructors) {
      t->Destructors = p->Next;
      pthread_mutex_unlock(&t->DestructorMutex);
      xtrPARMS(fid, 2, "Running destructor p->routine(%p) p->rmID(%d) p->arg(%p)",
               reinterpret_cast<void *>(p->Routine), p->RmId, p->Arg);
      p->Routine(p->RmId, p->Arg);
      pthread_mutex_lock(&t->DestructorMutex);
      if (p->FreedByCS) {
        xtrPARMS(fid, 2, "Freeing p(%p)", static_cast<void *>(p));
        std::free(p);
      }
    }
    xstThreadDestructor(0, nullptr);
    if ((e = pthread_mutex_unlock(&t->DestructorMutex)) != 0) {
      report_call(fid, 2, "pthread_mutex_unlock", e);
      rc = xecSTOP;
    }
  }
  walkedBlock = outerWalk;
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xppInitialiseDestructorRegistrations(ThreadControlBlock *t,
                                                           uint32_t traceIt) noexcept {
  constexpr FunctionId fid = KJFN_xppInitialiseDestructorRegistrations;
  if (traceIt) {
    xtrCEI_ENTRY(fid);
    xtrPARMS(fid, 0, "tP(%p)", static_cast<void *>(t));
  }
  ReturnCode rc = 0;
  int e = pthread_mutex_init(&t->DestructorMutex, nullptr);
  if (e != 0) {
    if (traceIt) report_call(fid, 1, "pthread_mutex_init", e);
    rc = xecSTOP;
  }
  t->Destructors = nullptr;
  if (traceIt) xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xppCleanupDestructorRegistrations(ThreadControlBlock *t) noexcept {
  constexpr FunctionId fid = KJFN_xppCleanupDestructorRegistrations;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  xtrPARMS(fid, 0, "tP(%p)", static_cast<void *>(t));
  if (t != nullptr && t->StrucId[0] == 'X') {
    rc = xppRunDestructors(t);
    int e = pthread_mutex_destroy(&t->DestructorMutex);
    if (e != 0) {
      report_call(fid, 3, "pthread_mutex_destroy", e);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xppTestAndSetupInitCondition(void) noexcept {
  constexpr FunctionId fid = KJFN_xppTestAndSetupInitCondition;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  xtrPARMS(fid, 2, "Running pthread_cond_init");
  pthread_mutex_lock(&xppThreadMutex);
  if (asyConditionInitialised) pthread_cond_destroy(&xehAsyStarted);
  int e = pthread_cond_init(&xehAsyStarted, nullptr);
  asyConditionInitialised = e == 0;
  // A monitor started again after an earlier one ended must be waited for anew.
  xehAsyStartedFlag = 0;
  pthread_mutex_unlock(&xppThreadMutex);
  if (e != 0) {
    report_call(fid, 36, "pthread_cond_init", e);
    rc = xecSTOP;
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xppWaitForAsySigMonThread(void) noexcept {
  constexpr FunctionId fid = KJFN_xppWaitForAsySigMonThread;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  xtrPARMS(fid, 2, "Entered xppWaitForAsySigMonThread");
  if (!lock_registry(fid, 37)) {
    rc = xecSTOP;
  } else {
    struct timespec deadline;
    if (!deadline_in(kWaitSeconds, &deadline)) {
      xtrPARMS(fid, 2, "clock_gettime failed");
      report_call(fid, 46, "clock_gettime", errno);
      rc = xecSTOP;
    }
    while (rc == 0 && xehAsyStartedFlag == 0) {
      xtrPARMS(fid, 2, "Doing pthread cond timed wait");
      int e = pthread_cond_timedwait(&xehAsyStarted, &xppThreadMutex, &deadline);
      if (e == 0) {
        xtrPARMS(fid, 2, "pthread cond timedwait signalled OK");
      } else if (e == EINTR) {
        continue;
      } else if (e == ETIMEDOUT || e == ETIME) {
        xtrPARMS(fid, 2, "Warning, waited 5 mins in pthread cond timed wait");
        report_call(fid, 45, "pthread_cond_timedwait", e);
        rc = xecSTOP;
      } else {
        report_call(fid, 38, "pthread_cond_timedwait", e);
        rc = xecSTOP;
      }
    }
    int e = pthread_mutex_unlock(&xppThreadMutex);
    if (e != 0) {
      report_call(fid, 40, "pthread_mutex_unlock", e);
      rc = static_cast<ReturnCode>(e);
    } else {
      xtrPARMS(fid, 2, "Mutex unlocked");
    }
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xppPostAsySigMonThread(void) noexcept {
  constexpr FunctionId fid = KJFN_xppPostAsySigMonThread;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  xtrPARMS(fid, 2, "In xppPostAsySigMonThread");
  xtrPARMS(fid, 2, "Locking Mutex");
  if (!lock_registry(fid, 41)) {
    rc = xecSTOP;
  } else {
    xtrPARMS(fid, 2, "Locked Mutex");
    xehAsyStartedFlag = 1;
    xtrPARMS(fid, 2, "About to run pthread cond signal");
    int e = pthread_cond_signal(&xehAsyStarted);
    if (e != 0) {
      report_call(fid, 42, "pthread_cond_signal", e);
      rc = xecSTOP;
    } else {
      xtrPARMS(fid, 2, "Finished successfully pthread cond signal");
    }
    e = pthread_mutex_unlock(&xppThreadMutex);
    if (e != 0) {
      report_call(fid, 43, "pthread_mutex_unlock", e);
      rc = static_cast<ReturnCode>(e);
    } else {
      xtrPARMS(fid, 2, "Mutex unlocked");
    }
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}
