/*
 * Programs and processes: starting programs (fork and exec), reaping the ones
 * started detached, testing and killing processes, the program name, and the
 * condemnation of a process that is about to end abnormally.
 *
 * The detached-children table holds the process ids this process started
 * detached and has not yet reaped. It is changed with atomic operations only,
 * because the reaper may run as a signal handler: an entry is 0 free, -1
 * reserved by a start in progress, or a process id. Only those ids are ever
 * waited for, so the application's own children keep their exit status.
 *
 * A child between fork and exec calls only async-signal-safe functions: the
 * argument vector, the environment and the signal mask are made before the
 * fork, and a failed exec is reported by the parent, which learns of it
 * through a close-on-exec pipe.
 *
 * Nothing here is shared with other processes; a crash leaves nothing behind
 * but children, which the system reparents.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "platform_wrappers.h"
#include "processes.h"
#include "signals.h"
#include "threads.h"
#include "trace.h"

struct SemaphoreControlBlock;

KJM_BEGIN_C
/* Wakes the waiters of a pthread-kind event abnormally (event semaphores). */
ReturnCode xppPshareSCBAbnormalWakeup(uint32_t unused, SemaphoreControlBlock *scb) KJM_NOEXCEPT;
KJM_END_C

namespace {

constexpr size_t kDetachedSlots = 1024;
std::atomic<pid_t> detachedChildren[kDetachedSlots];

constexpr pid_t kReserved = -1;

long reserve_detached_slot() {
  for (size_t i = 0; i < kDetachedSlots; ++i) {
    pid_t expected = 0;
    if (detachedChildren[i].compare_exchange_strong(expected, kReserved)) return static_cast<long>(i);
  }
  return -1;
}

// Collects every detached child that has ended. Safe in a signal handler and
// against a concurrent run: a slot is freed only by the one that saw its end.
void reap_detached_children() {
  for (auto &slot : detachedChildren) {
    pid_t pid = slot.load();
    if (pid <= 0) continue;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (r == pid) xtrPARMS(KJFN_xcsExecProgram, 0, "waitpid returned pid %d", static_cast<int>(r));
      slot.compare_exchange_strong(pid, 0);
    } else if (r < 0) {
      xtrPARMS(KJFN_xcsExecProgram, 0, "waitpid returned error %d", errno);
    }
  }
}

// The parts of /proc/<pid>/stat that tell one process from a later one with
// the same id: its state letter and its start time (clock ticks since boot).
bool read_proc_stat(pid_t pid, char *state, uint64_t *startTime, uint64_t *flags = nullptr,
                    uint64_t *threads = nullptr) {
  char path[40], buffer[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  errno = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const char *p = std::strrchr(buffer, ')');
  if (p == nullptr) return false;
  ++p;
  // Field 3 is the state, field 9 the kernel's flags, field 20 the threads the process
  // still has; the start time is field 22.
  int field = 2;
  uint64_t start = 0, bits = 0, count = 0;
  char st = '?';
  while (*p != '\0' && field < 22) {
    while (*p == ' ') ++p;
    ++field;
    if (field == 3) st = *p;
    if (field == 9)
      for (const char *q = p; *q >= '0' && *q <= '9'; ++q) bits = bits * 10 + static_cast<uint64_t>(*q - '0');
    if (field == 20)
      for (const char *q = p; *q >= '0' && *q <= '9'; ++q) count = count * 10 + static_cast<uint64_t>(*q - '0');
    if (field == 22) {
      for (; *p >= '0' && *p <= '9'; ++p) start = start * 10 + static_cast<uint64_t>(*p - '0');
      break;
    }
    while (*p != '\0' && *p != ' ') ++p;
  }
  if (field != 22) return false;
  *state = st;
  *startTime = start;
  if (flags != nullptr) *flags = bits;
  if (threads != nullptr) *threads = count;
  return true;
}

// Whether the process still runs. A refusal (EPERM) still says that it exists;
// a zombie has ended and only waits to be reaped: it holds nothing any more.
// The state is its first thread's, which is a zombie as well once that thread
// alone has ended: while the process still counts other threads, they may run
// on (its main thread returned through pthread_exit), or, killed, still finish
// the system call each is in, such as the semaphore operation that gives a
// mutex back.
// A thread asked after by its own id is judged by its own state alone.
bool still_runs(pid_t id, bool wholeProcess) {
  errno = 0;
  if (kill(id, 0) != 0 && errno == ESRCH) return false;
  char state = '?';
  uint64_t start = 0, threads = 0;
  if (!read_proc_stat(id, &state, &start, nullptr, &threads)) return true;
  if (state == 'X') return false;
  return state != 'Z' || (wholeProcess && threads > 1);
}
bool process_exists(pid_t pid) { return still_runs(pid, true); }

// The signal mask a child starts with: the one the thread had before trapping
// blocked the asynchronous signals for the monitor. A program started with
// them blocked would never see a terminate or an interrupt.
void child_signal_mask(sigset_t *mask) {
  pthread_sigmask(SIG_SETMASK, nullptr, mask);
  ThreadControlBlock *t = xihPeekThreadEntry();
  if (t != nullptr && t->SignalTrapNesting[xehTRAP_TRAPPED]) *mask = t->SignalPreviousMask;
}

char cachedProgramName[32];
std::atomic<int> programNameCached{0};

void copy_name(char *buffer, uint32_t length, const char *name) {
  size_t n = std::strlen(name);
  if (n > length - 1) n = length - 1;
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
}

}  // namespace

extern "C" ReturnCode xcsExecProgram(const char *program, uint16_t attribute, const char *arguments,
                                     char *const *environment, uint16_t kind, uint32_t,
                                     pid_t *pid) noexcept {
  xtrCEI_ENTRY(KJFN_xcsExecProgram);
  ReturnCode rc = 0;
  const char *argv[xcsEXEC_MAX_ARGUMENTS + 1];
  struct stat st;
  long slot = -1;

  if (attribute != xcsEXEC_NORMAL && attribute != xcsEXEC_LOWER_PRIORITY &&
      attribute != xcsEXEC_NORMAL_ALT) {
    rc = xecP_E_INVALID_ATTR;
  } else if (kind != xcsEXEC_DETACHED && kind != xcsEXEC_ATTACHED) {
    rc = xecP_E_INVALID_EXECFLAG;
  } else if (program == nullptr || pid == nullptr) {
    rc = xecP_E_PGM_NOT_FOUND;
  } else {
    errno = 0;
    if (stat(program, &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        rc = xecP_E_PGM_NOT_FOUND;
      } else if (errno == EACCES) {
        rc = xecP_E_ACCESS_DENIED;
      } else {
        xcsFFSTSystemCall(KJFN_xcsExecProgram, 4, "stat", errno);
        rc = xecF_E_UNEXPECTED_SYSTEM_RC;
      }
    } else if (!S_ISREG(st.st_mode) || xufCheckEffectiveRights(program, xufRIGHT_EXECUTE) != 0) {
      rc = xecP_E_ACCESS_DENIED;
    }
  }

  if (rc == 0) {
    size_t count = 0;
    for (const char *a = arguments; a != nullptr && *a != '\0'; a += std::strlen(a) + 1) {
      if (count == xcsEXEC_MAX_ARGUMENTS) {
        rc = xecS_E_NONE;
        break;
      }
      argv[count++] = a;
    }
    // A program started without even argument 0 may read past its argument vector.
    if (count == 0) argv[count++] = program;
    argv[count] = nullptr;
  }

  if (rc == 0 && kind == xcsEXEC_DETACHED) {
    ReturnCode r = xcsRegisterSIGCHLDhandler(xprChildTermHandler);
    if (r != 0 && r != xecL_W_ALREADY_DONE) {
      xcsFFSTUnexpectedRC(KJFN_xcsExecProgram, 15, r);
      rc = xecF_E_UNEXPECTED_SYSTEM_RC;
    } else if ((slot = reserve_detached_slot()) < 0) {
      // Every slot names a live detached child: one more could not be reaped.
      rc = xecP_E_PROC_LIMIT;
    }
  }

  int pipeFds[2] = {-1, -1};
  if (rc == 0) {
    xtrPARMS(KJFN_xcsExecProgram, 0, "xcsExecProgram: execv(e) parameter pszProgram: %s\n", program);
    errno = 0;
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      xcsFFSTSystemCall(KJFN_xcsExecProgram, 9, "pipe2", errno);
      rc = xecF_E_UNEXPECTED_SYSTEM_RC;
    }
  }

  if (rc == 0) {
    sigset_t childMask;
    child_signal_mask(&childMask);
    char *const *argvp = const_cast<char *const *>(argv);
    errno = 0;
    pid_t child = fork();
    if (child == 0) {
      // Only async-signal-safe calls from here to the exec.
      close(pipeFds[0]);
      if (kind == xcsEXEC_DETACHED) setsid();
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
      }
      if (attribute == xcsEXEC_LOWER_PRIORITY) {
        errno = 0;
        int now = getpriority(PRIO_PROCESS, 0);
        if (errno == 0) setpriority(PRIO_PROCESS, 0, now + 1);
      }
      sigprocmask(SIG_SETMASK, &childMask, nullptr);
      errno = 0;
      if (environment != nullptr)
        execve(program, argvp, environment);
      else
        execv(program, argvp);
      int e = errno;
      ssize_t w = write(pipeFds[1], &e, sizeof e);
      (void)w;
      _exit(e);
    }
    int forkErrno = errno;
    close(pipeFds[1]);
    if (child < 0) {
      close(pipeFds[0]);
      if (forkErrno == EAGAIN) {
        xcsFFST(23, xtrFID_INDEX(KJFN_xcsExecProgram), 8, xecP_E_PROC_LIMIT, xcsInserts(forkErrno),
                nullptr, 0, 0);
        rc = xecP_E_PROC_LIMIT;
      } else if (forkErrno == ENOMEM) {
        xcsFFST(23, xtrFID_INDEX(KJFN_xcsExecProgram), 7, xecP_E_NO_RESOURCE,
                xcsInserts(forkErrno), nullptr, 0, 0);
        rc = xecP_E_NO_RESOURCE;
      } else {
        xcsFFSTSystemCall(KJFN_xcsExecProgram, 6, "fork1", forkErrno);
        rc = xecF_E_UNEXPECTED_SYSTEM_RC;
      }
    } else {
      *pid = child;
      if (slot >= 0) {
        detachedChildren[slot].store(child);
        slot = -1;
      }
      // End of file: the exec closed the pipe. Four bytes: the child's errno.
      int childErrno = 0;
      ssize_t n;
      do {
        n = read(pipeFds[0], &childErrno, sizeof childErrno);
      } while (n < 0 && errno == EINTR);
      close(pipeFds[0]);
      if (n == static_cast<ssize_t>(sizeof childErrno)) {
        int32_t execRc = -1;
        int32_t execErrno = childErrno;
        xcsFFST(23, xtrFID_INDEX(KJFN_xcsExecProgram), 5, xecSTOP, xcsInserts(),
                xcsDumpList({{"execve RC", &execRc, 4}, {"errno", &execErrno, 4}}), 0, 0);
      }
      // A child that ended before it was in the table sent its SIGCHLD too early.
      if (kind == xcsEXEC_DETACHED) reap_detached_children();
    }
  }
  if (slot >= 0) detachedChildren[slot].store(0);
  xtrCEI_EXIT(KJFN_xcsExecProgram, rc);
  return rc;
}

extern "C" void xprChildTermHandler(int signal) noexcept {
  if (signal != SIGCHLD) return;
  int saved = errno;
  xtr_text("xprChildTermHandler calling waitpid");
  reap_detached_children();
  xtr_text("waitpid returned no more child processes");
  errno = saved;
}

extern "C" ReturnCode xcsKillProgram(pid_t *pid) noexcept {
  xtrCEI_ENTRY(KJFN_xcsKillProgram);
  ReturnCode rc = 0;
  // A negative id names a process group (-1 every process the user may signal).
  if (pid == nullptr || *pid <= 1 || *pid == getpid()) {
    rc = xecP_E_INVALID_PID;
  } else {
    errno = 0;
    if (kill(*pid, SIGKILL) != 0) {
      if (errno == ESRCH) {
        rc = xecP_E_INVALID_PID;
      } else {
        xcsFFSTSystemCall(KJFN_xcsKillProgram, 7, "kill", errno);
        rc = xecF_E_UNEXPECTED_SYSTEM_RC;
      }
    }
  }
  xtrCEI_EXIT(KJFN_xcsKillProgram, rc);
  return rc;
}

extern "C" ReturnCode xcsCheckProcess(pid_t pid) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCheckProcess);
  xtrPARMS(KJFN_xcsCheckProcess, 0, "pid(%d)", static_cast<int>(pid));
  ReturnCode rc = 0;
  if (pid <= 0) {
    rc = xecP_E_INVALID_PID;
  } else {
    if (!process_exists(pid)) rc = xecP_E_INVALID_PID;
  }
  xtrEstablishTraceStatus();
  xtrCEI_EXIT(KJFN_xcsCheckProcess, rc);
  return rc;
}

extern "C" int xcsIsProcessAlive(pid_t pid) noexcept { return pid > 0 && process_exists(pid); }

bool xcsIsThreadRunning(pid_t tid) noexcept { return tid > 0 && still_runs(tid, false); }

bool xcsIsKernelThread(pid_t pid) noexcept {
  constexpr uint64_t kKernelThreadFlag = 0x00200000u;  // PF_KTHREAD in the stat record's flags
  char state = '?';
  uint64_t start = 0, flags = 0;
  return pid > 0 && read_proc_stat(pid, &state, &start, &flags) && (flags & kKernelThreadFlag) != 0;
}

extern "C" ReturnCode xcsQueryProcessStartTime(pid_t pid, uint64_t *startTime) noexcept {
  xtrCEI_ENTRY(KJFN_xcsQueryProcessStartTime);
  ReturnCode rc = 0;
  char state;
  uint64_t start = 0;
  if (pid <= 0 || startTime == nullptr || !read_proc_stat(pid, &state, &start) || state == 'Z' ||
      state == 'X') {
    rc = xecP_E_INVALID_PID;
  } else {
    *startTime = start;
  }
  xtrCEI_EXIT(KJFN_xcsQueryProcessStartTime, rc);
  return rc;
}

extern "C" ReturnCode xcsCheckProcessIdentity(pid_t pid, uint64_t startTime) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCheckProcessIdentity);
  ReturnCode rc = 0;
  char state;
  uint64_t start = 0;
  // A zombie has ended: it holds nothing any more.
  if (pid <= 0 || !read_proc_stat(pid, &state, &start) || state == 'Z' || state == 'X' ||
      start != startTime)
    rc = xecP_E_INVALID_PID;
  xtrCEI_EXIT(KJFN_xcsCheckProcessIdentity, rc);
  return rc;
}

extern "C" ReturnCode xcsKillProcessChecked(pid_t pid, uint64_t startTime, int signal) noexcept {
  xtrCEI_ENTRY(KJFN_xcsKillProcessChecked);
  ReturnCode rc = 0;
  if (pid <= 1 || pid == getpid()) {
    rc = xecP_E_INVALID_PID;
  } else {
    // The descriptor pins the process that had the id when it was opened. If
    // the process now found under the id has the recorded start time, it
    // started before the descriptor was opened and is that same process, so
    // the signal cannot reach a newcomer that took over the id.
    errno = 0;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int openErrno = errno;
    char state;
    uint64_t start = 0;
    if (pidfd < 0 && openErrno == ESRCH) {
      rc = xecP_E_INVALID_PID;
    } else if (!read_proc_stat(pid, &state, &start) || start != startTime || state == 'Z' ||
               state == 'X') {
      rc = xecP_E_INVALID_PID;
    } else {
      errno = 0;
      int r = pidfd >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0))
                         : kill(pid, signal);
      if (r != 0) {
        if (errno == ESRCH) {
          rc = xecP_E_INVALID_PID;
        } else {
          xcsFFSTSystemCall(KJFN_xcsKillProcessChecked, 1, pidfd >= 0 ? "pidfd_send_signal" : "kill",
                            errno);
          rc = xecF_E_UNEXPECTED_SYSTEM_RC;
        }
      }
    }
    if (pidfd >= 0) close(pidfd);
  }
  xtrCEI_EXIT(KJFN_xcsKillProcessChecked, rc);
  return rc;
}

extern "C" int xihQueryProgramName(char *buffer, uint32_t length, uint16_t) noexcept {
  if (buffer == nullptr || length == 0) return -1;
  if (programNameCached.load(std::memory_order_acquire)) {
    copy_name(buffer, length, cachedProgramName);
    return 0;
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(getpid()));
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int rc = -1;
  int fd = openat(dir, "comm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char name[64];
    ssize_t n;
    do {
      n = read(fd, name, sizeof name - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n > 0) {
      name[n] = '\0';
      name[std::strcspn(name, "\n")] = '\0';
      copy_name(buffer, length, name);
      copy_name(cachedProgramName, sizeof cachedProgramName, name);
      programNameCached.store(1, std::memory_order_release);
      rc = 0;
    }
  }
  close(dir);
  return rc;
}

extern "C" void xppCondemnProcess(void) noexcept {
  xtr_text("xppCondemnProcess");
  if (CSCtrl == nullptr) {
    xtr_text("CSCtrl == NULL_POINTER");
    return;
  }
  __atomic_or_fetch(&CSCtrl->Flags, xihFLAG_CONDEMNED, __ATOMIC_SEQ_CST);
  int e = pthread_mutex_trylock(&xppThreadMutex);
  if (e == EBUSY) {
    // Its holder will not give it back in a process that is about to end.
    pthread_mutex_unlock(&xppThreadMutex);
    if (pthread_mutex_lock(&xppThreadMutex) != 0) {
      xtr_text("pthread_mutex_lock failed");
      return;
    }
  } else if (e != 0) {
    xtr_text("pthread_mutex_trylock failed");
    return;
  }
  for (ThreadControlBlock *t = CSCtrl->FirstThread; t != nullptr; t = t->Next) {
    if (t->SleepingEvent != nullptr)
      xppPshareSCBAbnormalWakeup(0, static_cast<SemaphoreControlBlock *>(t->SleepingEvent));
  }
  pthread_mutex_unlock(&xppThreadMutex);
  xtr_text("xppCondemnProcess done");
}
