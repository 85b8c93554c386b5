/*
 * The thread registry: one ThreadControlBlock per thread, chained in the
 * ProcessControlBlock and found through a thread-specific-data key.
 *
 * Lock: the registry lock (a process-private pthread mutex) guards the chain and
 * the small-thread-id counter. End-of-thread routines never run while it is held.
 * Nothing here is shared between processes; a crash leaves nothing to repair.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "control_blocks.h"
#include "ffst.h"
#include "threads.h"
#include "trace.h"

extern "C" {
pthread_mutex_t xppThreadMutex = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

pthread_once_t registryOnce = PTHREAD_ONCE_INIT;
pthread_key_t registryKey;
int registryKeyError = 0;

void destroy_thread(void *value);

void make_key() { registryKeyError = pthread_key_create(&registryKey, destroy_thread); }

// Fills a fresh block; the caller links it and takes its small id.
bool fill_block(ThreadControlBlock *t, uint32_t managed) {
  std::memset(static_cast<void *>(t), 0, sizeof *t);
  std::memcpy(t->StrucId, "XIHT", 4);
  t->Length = sizeof *t;
  t->Managed = managed;
  t->Recovery.State = xehSTATE_INITIAL;
  t->Recovery.Top = -1;
  t->Self = pthread_self();
  t->KernelTid = static_cast<pid_t>(syscall(SYS_gettid));
  pthread_mutex_init(&t->DestructorMutex, nullptr);
  return pthread_cond_init(&t->Ended, nullptr) == 0;
}

// Appends t to the registry with the next small id; false when ids are exhausted.
bool link_block(ThreadControlBlock *t) {
  pthread_mutex_lock(&xppThreadMutex);
  bool ok = CSCtrl->LastTid != UINT32_MAX;
  if (ok) {
    t->Tid = ++CSCtrl->LastTid;
    t->Prev = CSCtrl->LastThread;
    t->Next = nullptr;
    if (CSCtrl->LastThread != nullptr) CSCtrl->LastThread->Next = t;
    CSCtrl->LastThread = t;
    if (CSCtrl->FirstThread == nullptr) CSCtrl->FirstThread = t;
  }
  pthread_mutex_unlock(&xppThreadMutex);
  return ok;
}

void unlink_block(ThreadControlBlock *t) {
  if (CSCtrl == nullptr) return;
  if (t->Prev != nullptr) t->Prev->Next = t->Next;
  if (t->Next != nullptr) t->Next->Prev = t->Prev;
  if (CSCtrl->FirstThread == t) CSCtrl->FirstThread = t->Next;
  if (CSCtrl->LastThread == t) CSCtrl->LastThread = t->Prev;
  t->Next = t->Prev = nullptr;
}

void destroy_thread(void *value) {
  auto *t = static_cast<ThreadControlBlock *>(value);
  if (t == nullptr) return;
  if (t->StrucId[0] == 'X' && t->Destructors != nullptr) xppRunDestructors(t);
  pthread_mutex_lock(&xppThreadMutex);
  if (t->StrucId[0] == 'X' && CSCtrl != nullptr) {
    t->StrucId[0] = '?';
    unlink_block(t);
    pthread_cond_broadcast(&t->Ended);
    pthread_cond_destroy(&t->Ended);
  }
  pthread_mutex_unlock(&xppThreadMutex);
  std::free(t->Trace.ParmBuffer);
  std::free(t);
}

}  // namespace

extern "C" ThreadControlBlock *xihPeekThreadEntry(void) noexcept {
  if (CSCtrl == nullptr || CSCtrl->FirstThread == nullptr) return nullptr;
  auto *t = static_cast<ThreadControlBlock *>(pthread_getspecific(registryKey));
  return (t != nullptr && t->StrucId[0] == 'X') ? t : nullptr;
}

extern "C" ThreadControlBlock *xihQueryThreadEntry(void) noexcept {
  if (CSCtrl == nullptr || CSCtrl->FirstThread == nullptr) return nullptr;
  auto *t = static_cast<ThreadControlBlock *>(pthread_getspecific(registryKey));
  if (t != nullptr) {
    if (t->StrucId[0] == 'X') return t;
    if (t->StrucId[0] == '?') return nullptr;
    // An orphan of an earlier registry (or garbage) is rebuilt in place.
  } else {
    t = static_cast<ThreadControlBlock *>(std::malloc(sizeof(ThreadControlBlock)));
    if (t == nullptr) return nullptr;
  }
  if (!fill_block(t, 0)) {
    std::free(t);
    return nullptr;
  }
  if (pthread_setspecific(registryKey, t) != 0 || !link_block(t)) {
    pthread_setspecific(registryKey, nullptr);
    pthread_cond_destroy(&t->Ended);
    std::free(t);
    return nullptr;
  }
  return t;
}

extern "C" ReturnCode xppInitialize(void) noexcept {
  xtrCEI_ENTRY(KJFN_xppInitialize);
  ReturnCode rc = 0;
  // Linux answers with the POSIX version number, not 1: any positive value means
  // process-shared pthread objects are supported.
  CSCtrl->ProcessSharedPthreads = sysconf(_SC_THREAD_PROCESS_SHARED) > 0 ? 1 : 0;
  if (pthread_once(&registryOnce, make_key) != 0 || registryKeyError != 0) {
    xcsFFSTSystemCall(KJFN_xppInitialize, 14, "pthread_key_create", registryKeyError);
    rc = xecSTOP;
  }
  ThreadControlBlock *t = nullptr;
  if (rc == 0) {
    CSCtrl->ThreadKey = registryKey;
    t = static_cast<ThreadControlBlock *>(pthread_getspecific(registryKey));
    if (t == nullptr) t = static_cast<ThreadControlBlock *>(std::malloc(sizeof(ThreadControlBlock)));
    if (t == nullptr) {
      xcsFFSTSystemCall(KJFN_xppInitialize, 2, "malloc", ENOMEM);
      rc = xecSTOP;
    }
  }
  if (rc == 0 && !fill_block(t, 1)) {
    xcsFFSTSystemCall(KJFN_xppInitialize, 4, "pthread_cond_init", errno);
    std::free(t);
    rc = xecSTOP;
  }
  if (rc == 0) {
    pthread_mutex_lock(&xppThreadMutex);
    if (CSCtrl->LastTid == UINT32_MAX) {
      rc = xecSTOP;
    } else {
      t->Tid = ++CSCtrl->LastTid;
      CSCtrl->FirstThread = CSCtrl->LastThread = t;
    }
    pthread_mutex_unlock(&xppThreadMutex);
    if (rc == 0 && pthread_setspecific(registryKey, t) != 0) {
      xcsFFSTSystemCall(KJFN_xppInitialize, 3, "pthread_setspecific", errno);
      CSCtrl->FirstThread = CSCtrl->LastThread = nullptr;
      rc = xecSTOP;
    }
    if (rc != 0) {
      pthread_cond_destroy(&t->Ended);
      std::free(t);
    }
  }
  xtrCEI_EXIT(KJFN_xppInitialize, rc);
  return rc;
}

extern "C" ReturnCode xppTerminate(void) noexcept {
  if (CSCtrl == nullptr) return 0;
  auto *self = static_cast<ThreadControlBlock *>(pthread_getspecific(registryKey));
  if (self != nullptr) {
    destroy_thread(self);
    pthread_setspecific(registryKey, nullptr);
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
  return 0;
}

extern "C" ReturnCode xppRunDestructors(ThreadControlBlock *t) noexcept {
  xtrCEI_ENTRY(KJFN_xppRunDestructors);
  pthread_mutex_lock(&t->DestructorMutex);
  // Newest first; each routine runs with the list's mutex released so that it may
  // register or unregister routines itself.
  while (DestructorRegistration *d = t->Destructors) {
    t->Destructors = d->Next;
    pthread_mutex_unlock(&t->DestructorMutex);
    d->Routine(d->RmId, d->Arg);
    pthread_mutex_lock(&t->DestructorMutex);
    if (d->FreedByCS) std::free(d);
  }
  pthread_mutex_unlock(&t->DestructorMutex);
  xtrCEI_EXIT(KJFN_xppRunDestructors, 0);
  return 0;
}
