/*
 * The owner identity of status entries on Linux: gettid for the thread, the
 * common services' process start time (from /proc/<pid>/stat) for the process.
 */
#include "unix/linux/owner_identity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "processes.h"

extern "C" int32_t rrlThreadNumber(void) noexcept { return static_cast<int32_t>(syscall(SYS_gettid)); }

extern "C" int32_t rrlProcessId(void) noexcept { return static_cast<int32_t>(getpid()); }

extern "C" uint64_t rrlProcessStartTime(void) noexcept {
  uint64_t started = 0;
  if (xcsQueryProcessStartTime(getpid(), &started) != 0) started = 0;
  return started;
}

extern "C" int rrlOwnerAlive(int32_t pid, uint64_t startTime) noexcept {
  if (pid <= 0) return 0;
  if (startTime == 0) return xcsCheckProcess(static_cast<pid_t>(pid)) == 0 ? 1 : 0;
  return xcsCheckProcessIdentity(static_cast<pid_t>(pid), startTime) == 0 ? 1 : 0;
}
