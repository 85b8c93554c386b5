/*
 * Child processes, Linux layer: the slots' reaping without waiting and their
 * short sleeps between checks, and the wait for a command that is run to its end.
 */
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

#include "async_process_slots.h"

extern "C" int zlliReapChild(pid_t pid) noexcept {
  int status = 0;
  pid_t got;
  do {
    errno = 0;
    got = waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  return got == pid ? 1 : 0;
}

extern "C" int zlliWaitChild(pid_t pid) noexcept {
  int status = 0;
  pid_t got;
  do {
    errno = 0;
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

extern "C" void zlliSleepMilliseconds(uint32_t milliseconds) noexcept {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  for (;;) {
    errno = 0;
    if (nanosleep(&left, &left) == 0 || errno != EINTR) break;
  }
}
