// Stand-in for starting, waiting for and signalling threads, and for the
// signal-monitor handshake. Weak: the thread module's own definitions take
// their place as soon as they exist.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "control_blocks.h"
#include "signals.h"
#include "threads.h"

namespace {

// Runs each created thread through start, which adopts it, calls its routine and then gives up its
// slot in a fixed table. A slot is in use while Running is 1, and waiting and signalling find it
// by Tid. tableLock guards the table and monitorStarted; tableChanged announces changes to either,
// so each waiter rechecks its own condition in a loop.
struct StandInThread {
  uint32_t Tid;
  pthread_t Thread;
  uint32_t Running;
};

constexpr int kThreads = 64;
StandInThread threads[kThreads];
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t tableChanged = PTHREAD_COND_INITIALIZER;
uint32_t monitorStarted = 0;

// Lives on the heap because xcsCreateThread may return before the new thread reads it. start frees
// it, or xcsCreateThread does when no thread was created.
struct StartBlock {
  xcsThreadRoutine Routine;
  void *Arg;
  uint32_t Tid;
};

void *start(void *p) {
  StartBlock block = *static_cast<StartBlock *>(p);
  std::free(p);
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (t != nullptr) {
    // The id the creator was given, so the thread's block and the table agree.
    t->Tid = block.Tid;
    t->Managed = 1;
    t->DetachAtEnd = 1;
    t->Recovery.State = t->Recovery.Top < 0 ? xehSTATE_NONE : xehSTATE_ACTIVE;
    CSCtrl->Initialised ? xehTrapSignalsF() : xehTrapSignalsUninitialisedF();
  }
  block.Routine(block.Arg);
  if (t != nullptr) {
    xehUnTrapSignalsF();
    t->Recovery.State = xehSTATE_INITIAL;
  }
  // Done after the routine returns, so xcsWaitThread wakes only once the work is finished.
  pthread_mutex_lock(&tableLock);
  for (auto &e : threads)
    if (e.Running && e.Tid == block.Tid) e.Running = 0;
  pthread_cond_broadcast(&tableChanged);
  pthread_mutex_unlock(&tableLock);
  pthread_detach(pthread_self());
  return nullptr;
}

}  // namespace

extern "C" __attribute__((weak)) ReturnCode xcsCreateThread(uint32_t *tid, uint16_t attribute,
                                                            xcsThreadRoutine routine,
                                                            void *arg) noexcept {
  if (CSCtrl == nullptr) return xecC_E_NOT_INIT;
  if (routine == nullptr) return xecP_E_INVALID_ROUTINE;
  if (attribute < 1 || attribute > 3) return xecP_E_INVALID_ATTR;
  auto *block = static_cast<StartBlock *>(std::malloc(sizeof(StartBlock)));
  if (block == nullptr) return xecS_E_NONE;
  pthread_mutex_lock(&xppThreadMutex);
  // With LastTid at 7 the new thread gets 8; a creation that fails later still uses the id up.
  uint32_t id = ++CSCtrl->LastTid;
  pthread_mutex_unlock(&xppThreadMutex);
  *block = StartBlock{routine, arg, id};
  *tid = id;
  // Held across pthread_create, so xcsThreadRaise cannot read slot->Thread before it is written.
  pthread_mutex_lock(&tableLock);
  StandInThread *slot = nullptr;
  for (auto &e : threads)
    if (!e.Running) {
      slot = &e;
      break;
    }
  ReturnCode rc = 0;
  if (slot == nullptr) {
    rc = xecP_E_PROC_LIMIT;
  } else {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 0x40000);
    slot->Tid = id;
    slot->Running = 1;
    int e = pthread_create(&slot->Thread, &attr, start, block);
    pthread_attr_destroy(&attr);
    if (e != 0) {
      slot->Running = 0;
      rc = e == EAGAIN ? static_cast<ReturnCode>(xecP_E_PROC_LIMIT) : xecP_E_NO_RESOURCE;
    }
  }
  pthread_mutex_unlock(&tableLock);
  if (rc != 0) std::free(block);
  return rc;
}

// An id with no running slot, whether ended or unknown, returns 0 at once.
extern "C" __attribute__((weak)) ReturnCode xcsWaitThread(uint32_t tid) noexcept {
  pthread_mutex_lock(&tableLock);
  for (;;) {
    bool running = false;
    for (auto &e : threads) running = running || (e.Running && e.Tid == tid);
    if (!running) break;
    pthread_cond_wait(&tableChanged, &tableLock);
  }
  pthread_mutex_unlock(&tableLock);
  return 0;
}

extern "C" __attribute__((weak)) ReturnCode xcsThreadRaise(int signal, uint32_t tid) noexcept {
  ReturnCode rc = xecP_E_INVALID_TID;
  pthread_mutex_lock(&tableLock);
  for (auto &e : threads)
    if (e.Running && e.Tid == tid) rc = pthread_kill(e.Thread, signal) == 0 ? 0u : xecP_E_INVALID_TID;
  pthread_mutex_unlock(&tableLock);
  return rc;
}

// Must run before the monitor is created: a reset after its post would lose the post and leave the
// waiter blocked.
extern "C" __attribute__((weak)) ReturnCode xppTestAndSetupInitCondition(void) noexcept {
  pthread_mutex_lock(&tableLock);
  monitorStarted = 0;
  pthread_mutex_unlock(&tableLock);
  return 0;
}

extern "C" __attribute__((weak)) ReturnCode xppWaitForAsySigMonThread(void) noexcept {
  pthread_mutex_lock(&tableLock);
  while (!monitorStarted) pthread_cond_wait(&tableChanged, &tableLock);
  pthread_mutex_unlock(&tableLock);
  return 0;
}

extern "C" __attribute__((weak)) ReturnCode xppPostAsySigMonThread(void) noexcept {
  pthread_mutex_lock(&tableLock);
  monitorStarted = 1;
  // Broadcast, because xcsWaitThread sleeps on the same condition and a single wake-up could go to
  // the wrong waiter.
  pthread_cond_broadcast(&tableChanged);
  pthread_mutex_unlock(&tableLock);
  return 0;
}
