/*
 * Child processes of the slots, Linux layer: reaping without waiting and the
 * short sleeps between checks.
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

extern "C" void zlliSleepMilliseconds(uint32_t milliseconds) noexcept {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  for (;;) {
    errno = 0;
    if (nanosleep(&left, &left) == 0 || errno != EINTR) break;
  }
}
