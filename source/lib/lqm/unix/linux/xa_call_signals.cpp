/*
 * The signal mask of the thread around an xa_open of a resource manager
 * that cannot bear SIGALRM (trapped_calls.h).
 */
#include <pthread.h>
#include <signal.h>

#include "lqm/coordinator/trapped_calls.h"

extern "C" int tmsBlockAlarm(void) noexcept {
  sigset_t alarm, before;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (pthread_sigmask(SIG_BLOCK, &alarm, &before) != 0) return -1;
  return sigismember(&before, SIGALRM) == 1 ? 1 : 0;
}

extern "C" void tmsRestoreAlarm(int wasBlocked) noexcept {
  if (wasBlocked != 0) return;
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  (void)pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
}
