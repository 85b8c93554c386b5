// Stand-in for programs and processes: only the liveness test and the kill.
#include <signal.h>

#include <cerrno>

#include "processes.h"

extern "C" ReturnCode xcsCheckProcess(pid_t pid) noexcept {
  if (pid <= 0) return xecP_E_INVALID_PID;
  errno = 0;
  return (kill(pid, 0) == 0 || errno != ESRCH) ? 0u : static_cast<ReturnCode>(xecP_E_INVALID_PID);
}

extern "C" int xcsIsProcessAlive(pid_t pid) noexcept {
  errno = 0;
  return !(kill(pid, 0) != 0 && errno == ESRCH);
}

extern "C" ReturnCode xcsKillProgram(pid_t *pid) noexcept {
  if (pid == nullptr || *pid <= 0) return xecP_E_INVALID_PID;
  return kill(*pid, SIGKILL) == 0 ? 0u : static_cast<ReturnCode>(xecP_E_INVALID_PID);
}
