// Stand-in for programs and processes: only the liveness test and the kill.
#include <signal.h>

#include <cerrno>

#include "processes.h"

// Tests and kills processes with signals, and answers queries for the program name and a few
// mini-subpool values. Both liveness tests send signal 0, which checks the target without
// delivering anything. Just ESRCH counts as gone, so a process this one may not signal (EPERM) is
// still alive.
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
  // kill takes 0 and negative ids as process groups, so they are refused before SIGKILL could
  // reach more than one process.
  if (pid == nullptr || *pid <= 0) return xecP_E_INVALID_PID;
  return kill(*pid, SIGKILL) == 0 ? 0u : static_cast<ReturnCode>(xecP_E_INVALID_PID);
}

// The program name from /proc, and the values 6, 10 and 13 of the mini subpool only.
#include <cstdio>
#include <cstring>

#include "control_blocks.h"
#include "paths.h"

extern "C" int xihQueryProgramName(char *buffer, uint32_t length, uint16_t) noexcept {
  if (buffer == nullptr || length == 0) return -1;
  FILE *f = std::fopen("/proc/self/comm", "r");
  if (f == nullptr) return -1;
  bool ok = std::fgets(buffer, static_cast<int>(length), f) != nullptr;
  std::fclose(f);
  if (!ok) return -1;
  // Without a newline strcspn gives the string's length, so this rewrites the existing NUL.
  buffer[std::strcspn(buffer, "\n")] = '\0';
  return 0;
}

extern "C" ReturnCode xcsQueryValueForSubpool(SubpoolHandle subpool, uint16_t id, void *buffer,
                                              uint16_t *length) noexcept {
  if (subpool.Kind != xcsSUBPOOL_KIND_MINI || (id != 6 && id != 10 && id != 13))
    return xecU_E_ATTR_NOT_FOUND;
  char lib[XCS_MAX_PATH];
  const char *prefix = (CSCtrl != nullptr && CSCtrl->MiniPrefix[0]) ? CSCtrl->MiniPrefix : xcsDataRoot();
  if (id == 13) {
    if (xcsBuildPath(xcsPATH_LIB, nullptr, lib, sizeof lib) != 0) return xecU_E_ATTR_NOT_FOUND;
    prefix = lib;
  }
  size_t n = std::strlen(prefix) + 1;
  // n includes the NUL: a 9-character prefix needs *length of at least 10, and *length is then set
  // to 10.
  if (n > *length) return xecU_E_ATTR_NOT_FOUND;
  std::memcpy(buffer, prefix, n);
  *length = static_cast<uint16_t>(n);
  return 0;
}
