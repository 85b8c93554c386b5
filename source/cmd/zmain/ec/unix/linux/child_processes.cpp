/*
 * The programs the controller starts, and its debugging hooks
 * (child_processes.h), Linux layer.
 *
 * posix_spawn builds the child without running any of the controller's code
 * in it (no fork of a process whose other threads hold locks) and reports a
 * failed exec as its result. The pidfd is opened right after the spawn; a
 * child that ended and was reaped in between has no pidfd and counts as
 * ended. Nothing is shared; the records are the callers'.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_processes.h"
#include "ffst.h"
#include "paths.h"
#include "platform_wrappers.h"
#include "processes.h"
#include "trace.h"

extern char **environ;

namespace {

ReturnCode spawn_code(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return xecP_E_PGM_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ENOEXEC: return xecP_E_ACCESS_DENIED;
    case EAGAIN: return xecP_E_PROC_LIMIT;
    case ENOMEM: return xecP_E_NO_RESOURCE;
    default:
      xcsFFSTSystemCall(KJFN_zxcSpawnProgram, 1, "posix_spawn", error);
      return xecSTOP;
  }
}

// Starts argv; quiet: its own session, standard files on /dev/null. A
// program path without a "/" (a wrapper named by a developer) is looked up
// in PATH.
ReturnCode spawn(const char *path, char *const argv[], bool quiet, zxcChild *child) {
  const bool search = std::strchr(path, '/') == nullptr;
  struct stat st;
  if (!search && stat(path, &st) != 0) return errno == EACCES ? xecP_E_ACCESS_DENIED : xecP_E_PGM_NOT_FOUND;
  if (!search && (!S_ISREG(st.st_mode) || faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0))
    return xecP_E_ACCESS_DENIED;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // The controller blocks the signals its monitor takes and ignores some:
  // the program starts with none blocked and every one at its default.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  if (quiet) {
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  const int e = search ? posix_spawnp(&pid, path, &actions, &attributes, argv, environ)
                       : posix_spawn(&pid, path, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (e != 0) return spawn_code(e);
  child->Pid = pid;
  child->PidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (xcsQueryProcessStartTime(pid, &child->StartTime) != 0) child->StartTime = 0;
  xtrPARMS(KJFN_zxcSpawnProgram, 0, "%s: pid %d pidfd %d", path, static_cast<int>(pid), child->PidFd);
  return 0;
}

#ifndef NDEBUG
constexpr int32_t kDefaultDebugWait = 300;
constexpr size_t kMaxWrapperWords = 32;

int32_t debug_wait_seconds() {
  const char *v = std::getenv("AKJ_DEBUG_WAIT");
  long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 && n <= 86400 ? static_cast<int32_t>(n) : kDefaultDebugWait;
}

#endif

}  // namespace

ReturnCode zxcSpawnProgram(const char *path, const char *const argv[], zxcChild *child) noexcept {
  xtrFNC_ENTRY(KJFN_zxcSpawnProgram);
  *child = zxcChild{};
  const ReturnCode rc = spawn(path, const_cast<char *const *>(argv), true, child);
  xtrFNC_EXIT(KJFN_zxcSpawnProgram, rc);
  return rc;
}

bool zxcChildAlive(const zxcChild &child) noexcept {
  if (child.Pid <= 0) return false;
  if (child.PidFd >= 0) {
    pollfd p = {child.PidFd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  return child.StartTime != 0 ? xcsCheckProcessIdentity(child.Pid, child.StartTime) == 0 : false;
}

void zxcKillChild(const zxcChild &child) noexcept {
  if (child.PidFd >= 0)
    syscall(SYS_pidfd_send_signal, child.PidFd, SIGKILL, nullptr, 0);
  else if (child.StartTime != 0)
    xcsKillProcessChecked(child.Pid, child.StartTime, SIGKILL);
}

void zxcForgetChild(zxcChild *child) noexcept {
  if (child->PidFd >= 0) close(child->PidFd);
  *child = zxcChild{};
}

void zxciReapOneChild() noexcept {
  int status = 0;
  (void)waitpid(-1, &status, WNOHANG);
}

bool zxcChildrenLeft() noexcept {
  siginfo_t info{};
  // Only looked at: the SIGCHLD handler reaps them and records each.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

void zxcAdoptProcess(pid_t pid, zxcChild *child) noexcept {
  zxcForgetChild(child);
  child->Pid = pid;
  if (pid > 0 && xcsQueryProcessStartTime(pid, &child->StartTime) != 0) child->StartTime = 0;
  if (pid > 0) child->PidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

const zxcChild &zxcChildRecord(pid_t pid, zxcChild *record) noexcept {
  if (pid != 0 && pid != record->Pid) zxcAdoptProcess(pid, record);
  return *record;
}

zxcDebugStartKind zxcDebugHook([[maybe_unused]] const char *variable,
                               [[maybe_unused]] const char *markerFile) noexcept {
#ifndef NDEBUG
  if (variable != nullptr && std::getenv(variable) != nullptr) return zxcDebugStartKind::Wrapper;
  char path[XCS_MAX_PATH];
  if (markerFile != nullptr && xcsBuildPath(xcsPATH_DATA_ROOT, markerFile, path, sizeof path) == 0) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return zxcDebugStartKind::ByHand;
    }
  }
#endif
  return zxcDebugStartKind::None;
}

ReturnCode zxcRunDebugStart([[maybe_unused]] const zxcDebugStart &start, [[maybe_unused]] const char *path,
                            [[maybe_unused]] const char *const argv[]) noexcept {
  xtrFNC_ENTRY(KJFN_zxcDebugStart);
  ReturnCode rc = xecP_E_PGM_NOT_FOUND;
#ifndef NDEBUG
  rc = 0;
  zxcChild wrapper;
  char words[1024] = "";
  const char *command[kMaxWrapperWords + 64];
  size_t n = 0;
  if (start.Kind == zxcDebugStartKind::Wrapper) {
    std::snprintf(words, sizeof words, "%s", start.Wrapper != nullptr ? start.Wrapper : "");
    char *save = nullptr;
    for (char *w = strtok_r(words, " \t", &save); w != nullptr && n < kMaxWrapperWords; w = strtok_r(nullptr, " \t", &save))
      command[n++] = w;
  }
  command[n++] = path;
  for (size_t i = 1; argv[i] != nullptr && n < sizeof command / sizeof command[0] - 1; ++i) command[n++] = argv[i];
  command[n] = nullptr;
  std::string line;
  for (size_t i = 0; command[i] != nullptr; ++i) line += std::string(i == 0 ? "" : " ") + command[i];
  if (start.Kind == zxcDebugStartKind::ByHand)
    std::printf(start.ByHand, line.c_str());
  else
    std::printf("%s\n", line.c_str());
  if (start.SayWaiting) std::printf("Waiting\n");
  std::fflush(stdout);
  if (start.Kind == zxcDebugStartKind::Wrapper) rc = spawn(command[0], const_cast<char *const *>(command), false, &wrapper);
  if (start.Started != nullptr) {
    const int32_t bound = debug_wait_seconds();
    for (int32_t waited = 0; rc == 0 && !start.Started(start.Context); ++waited) {
      if (waited >= bound || (start.Kind == zxcDebugStartKind::Wrapper && !zxcChildAlive(wrapper))) {
        rc = zrcC_E_TIMEOUT;
        break;
      }
      xcsSleep(1);
    }
    std::printf(rc == 0 ? "Running\n" : "Not started\n");
    std::fflush(stdout);
  }
  zxcForgetChild(&wrapper);
#endif
  xtrFNC_EXIT(KJFN_zxcDebugStart, rc);
  return rc;
}

ReturnCode zxcDebugRead([[maybe_unused]] const char *prompt, [[maybe_unused]] int32_t *number) noexcept {
  ReturnCode rc = zrcC_E_TIMEOUT;
#ifndef NDEBUG
  if (prompt != nullptr) {
    std::printf("%s", prompt);
    std::fflush(stdout);
  }
  // The developer answers on the controller's standard input, read a byte at a
  // time so that nothing meant for a later question is taken with this one.
  std::string text;
  const auto end = debug_wait_seconds() * 1000;
  for (int32_t waited = 0; waited < end;) {
    pollfd p = {0, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      waited += 100;
      continue;
    }
    char c = 0;
    if (ready < 0 || read(0, &c, 1) != 1) break;
    if (prompt == nullptr) {
      rc = 0;
      break;
    }
    if (c == '\n') {
      char *last = nullptr;
      const long value = std::strtol(text.c_str(), &last, 10);
      if (last != text.c_str() && value > 0 && value <= INT32_MAX) {
        *number = static_cast<int32_t>(value);
        rc = 0;
      }
      break;
    }
    if (text.size() < 32) text += c;
  }
#endif
  return rc;
}
