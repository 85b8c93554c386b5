/*
 * The Linux layer of endkjcsv's immediate end: the recorded command server
 * is killed only while the process under its id still is an akjpcsea with
 * the recorded start time (a process id in shared memory may have been
 * given to another process since). The signal goes through a descriptor of
 * the process (xcsKillProcessChecked), so it cannot reach a newcomer.
 */
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "command_server_block.h"
#include "processes.h"
#include "server_process.h"

extern "C" ReturnCode pcmKillServerProcess(int32_t pid, uint64_t startTime) noexcept {
  if (pid <= 1 || startTime == 0) return xecP_E_INVALID_PID;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  char name[32] = {};
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return xecP_E_INVALID_PID;
  const bool read = std::fgets(name, sizeof name, f) != nullptr;
  std::fclose(f);
  name[std::strcspn(name, "\n")] = '\0';
  if (!read || std::strcmp(name, pcmCSV_PROGRAM) != 0) return xecP_E_INVALID_PID;
  return xcsKillProcessChecked(static_cast<pid_t>(pid), startTime, SIGKILL);
}
