/*
 * The logger's process, signal and clock operations (os_primitives.h) on
 * Linux.
 *
 * A child's argument and environment vectors are built before the fork, so
 * the child only resets its signals, changes to "/" and executes. A child
 * that cannot execute writes its errno on a close-on-exec pipe, which a
 * successful exec closes unseen, so the parent tells "could not be run"
 * from "ran and failed" without a queue of its own to leak. No locks; the
 * thread's SIGCHLD state is restored on every path.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ffst.h"
#include "os_internal.h"
#include "signals.h"

extern char **environ;

namespace {

constexpr size_t kMaxVector = 128;

// Splits a list of NUL-ended strings (ended by an empty one) into a vector.
bool build_vector(const char *list, const char *first, char **vector) {
  size_t n = 0;
  if (first != nullptr) vector[n++] = const_cast<char *>(first);
  for (const char *p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
    if (n + 1 >= kMaxVector) return false;
    vector[n++] = const_cast<char *>(p);
  }
  vector[n] = nullptr;
  return true;
}

// The argument and environment vectors of a child, built before the fork.
ReturnCode build_vectors(const char *program, const char *arguments, const char *environment, char **argv,
                         char **envp) {
  if (program == nullptr) return hrcE_BAD_PARAMETER;
  if (!build_vector(arguments, arguments == nullptr ? program : nullptr, argv)) return hrcE_BAD_PARAMETER;
  if (environment != nullptr && !build_vector(environment, nullptr, envp)) return hrcE_BAD_PARAMETER;
  return 0;
}

// In a child only: every signal back to its default and none blocked.
void reset_signals_in_child() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a child only: executes the program; reports a failure on failureFd and ends.
[[noreturn]] void exec_in_child(const char *program, char **argv, char **envp, int failureFd) {
  if (chdir("/") == 0) {
    if (envp != nullptr) execve(program, argv, envp);
    else execvp(program, argv);
  }
  int e = errno;
  if (failureFd >= 0) {
    ssize_t w;
    do {
      w = write(failureFd, &e, sizeof e);
    } while (w < 0 && errno == EINTR);
  }
  _exit(e & 0xFF);
}

}  // namespace

extern "C" ReturnCode sqlowchd(pid_t pid, SqloChildResult *child) noexcept {
  xtrFNC_ENTRY(KJFN_sqlowchd);
  ReturnCode rc = 0;
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, WUNTRACED);
  } while (w < 0 && errno == EINTR);
  SqloChildResult result{0, 0};
  if (w < 0) {
    if (errno != ECHILD) rc = sqlouerr(sqloINDEX(KJFN_sqlowchd), 45, static_cast<uint32_t>(errno));
  } else if (WIFSTOPPED(status)) {
    result = {0x101, -1};
  } else {
    const int signal = status & 0x7F;
    if (signal == 0) result.Termination = 0;
    else if (signal == SIGKILL || signal == SIGSTOP || signal == SIGCONT) result.Termination = 0x102;
    else if (signal == SIGBUS || signal == SIGPWR) result.Termination = 0x100;
    else result.Termination = 0x101;
    result.ExitCode = (status >> 8) & 0xFF;
  }
  if (child != nullptr) *child = result;
  xtrFNC_EXIT(KJFN_sqlowchd, rc);
  return rc;
}

/*
 * The last argument is the descriptor on which the child reports a failed
 * exec (its errno, 4 bytes), or -1 for none: the pipe that takes the place
 * of a message queue for that one report.
 */
extern "C" ReturnCode sqloexecs(const char *program, const char *arguments, const char *environment,
                                int32_t failureFd, pid_t *pid) noexcept {
  xtrFNC_ENTRY(KJFN_sqloexecs);
  ReturnCode rc = 0;
  char *argv[kMaxVector];
  char *envp[kMaxVector];
  if (pid == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if ((rc = build_vectors(program, arguments, environment, argv, envp)) == 0) {
    const pid_t child = fork();
    if (child == 0) {
      reset_signals_in_child();
      exec_in_child(program, argv, environment != nullptr ? envp : nullptr, failureFd);
    }
    if (child < 0) {
      rc = errno == EAGAIN ? hrcE_SQLO_PROCESS_LIMIT
                           : errno == ENOMEM ? hrcE_SQLO_MEMORY_LIMIT : sqlouerr(sqloINDEX(KJFN_sqloexecs), 1, 0);
    } else {
      *pid = child;
    }
  }
  xtrFNC_EXIT(KJFN_sqloexecs, rc);
  return rc;
}

extern "C" ReturnCode sqloexec2(const char *program, const char *arguments, const char *environment,
                                uint32_t mode, uint32_t, uint32_t, pid_t *pid, SqloChildResult *child) noexcept {
  xtrFNC_ENTRY(KJFN_sqloexec2);
  ReturnCode rc = 0;
  if (mode != 6) {
    rc = sqloexecs(program, arguments, environment, -1, pid);
  } else {
    // The child's end must reach this wait, not a handler that reaps it first.
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    struct sigaction dfl, oldAction;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    dfl.sa_flags = SA_RESTART;
    sigemptyset(&dfl.sa_mask);
    const bool masked = pthread_sigmask(SIG_BLOCK, &block, &oldMask) == 0;
    const bool acted = sigaction(SIGCHLD, &dfl, &oldAction) == 0;
    if (!masked || !acted) rc = sqlouerr(sqloINDEX(KJFN_sqloexec2), 2, static_cast<uint32_t>(errno));
    int failure[2] = {-1, -1};
    if (rc == 0 && pipe2(failure, O_CLOEXEC) != 0) rc = hrcE_SQLO_NORES;
    pid_t started = -1;
    if (rc == 0) {
      rc = sqloexecs(program, arguments, environment, failure[1], &started);
      close(failure[1]);
      if (rc == 0) {
        if (pid != nullptr) *pid = started;
        rc = sqlowchd(started, child);
        int error = 0;
        ssize_t n;
        do {
          n = read(failure[0], &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof error)) {
          rc = error == ENOENT ? hrcE_SQLO_NOTFOUND
                               : error == EACCES ? hrcE_SQLO_ACCD
                                                 : sqlouerr(sqloINDEX(KJFN_sqloexec2), 1, static_cast<uint32_t>(error));
        }
      }
      close(failure[0]);
    }
    if (acted) sigaction(SIGCHLD, &oldAction, nullptr);
    if (masked) pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  }
  xtrFNC_EXIT(KJFN_sqloexec2, rc);
  return rc;
}

extern "C" ReturnCode sqloexec(const char *program, const char *arguments, const char *environment, uint32_t mode,
                               uint32_t, uint32_t, pid_t *pid) noexcept {
  xtrFNC_ENTRY(KJFN_sqloexec);
  ReturnCode rc = 0;
  char *argv[kMaxVector];
  char *envp[kMaxVector];
  if (pid == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if ((rc = build_vectors(program, arguments, environment, argv, envp)) == 0) {
    char **env = environment != nullptr ? envp : nullptr;
    const pid_t child = fork();
    if (child == 0) {
      reset_signals_in_child();
      if (mode == 4) {
        close(0);
        close(1);
        close(2);
        setsid();
        const pid_t grandchild = fork();
        if (grandchild != 0) _exit(0);
        for (int fd = 0, failed = 0; fd < 20 && failed < 16; ++fd)
          if (close(fd) != 0) ++failed;
      }
      exec_in_child(program, argv, env, -1);
    }
    if (child < 0) {
      const int e = errno;
      xcsFFST(hlgCOMPONENT, sqloINDEX(KJFN_sqloexec), 2, xecF_E_UNEXPECTED_RC, xcsInserts(xecSTOP_ALL),
              xcsDumpList({{"sqlt_system_error data", &e, sizeof e}, {"Last (unguaranteed) errno:", &e, sizeof e}}),
              0, 0);
      rc = hrcE_SQLO_NORES;
    } else if (mode == 4) {
      rc = sqlowchd(child, nullptr);
      *pid = 0;
    } else {
      *pid = child;
    }
  }
  xtrFNC_EXIT(KJFN_sqloexec, rc);
  return rc;
}

extern "C" void sqloexit(int32_t kind, int32_t status) noexcept {
  if (kind == -1) _exit(status);
  if (kind == -2) std::abort();
  std::exit(status);
}

extern "C" ReturnCode sqlogpid(SqloPidRecord *record) noexcept {
  if (record == nullptr) return sqlouerr(118, 48, static_cast<uint32_t>(-1));
  record->Pid = getpid();
  const pid_t parent = getppid();
  record->ParentPid = parent == 1 ? -1 : parent;
  record->Zero = 0;
  return 0;
}

extern "C" pid_t sqlogetmypid(void) noexcept { return getpid(); }

extern "C" ReturnCode sqlohsig(int signal, sqloSignalHandler handler, sqloSignalHandler *previous) noexcept {
  xtrFNC_ENTRY(KJFN_sqlohsig);
  ReturnCode rc = 0;
  // The terminating signals are the signal monitor's: their handlers run on
  // its thread, never in signal context.
  if (handler != nullptr && (signal == SIGHUP || signal == SIGINT || signal == SIGTERM || signal == SIGQUIT)) {
    const ReturnCode r = signal == SIGHUP    ? xcsRegisterSIGHUPhandler(handler)
                         : signal == SIGINT  ? xcsRegisterSIGINThandler(handler)
                         : signal == SIGTERM ? xcsRegisterSIGTERMhandler(handler)
                                             : xcsRegisterSIGQUIThandler(handler);
    if (r != 0 && r != xecL_W_ALREADY_DONE) rc = sqlouerr(sqloINDEX(KJFN_sqlohsig), 65, r);
  } else {
    struct sigaction act, old;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = handler != nullptr ? handler : SIG_DFL;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    if (sigaction(signal, &act, &old) != 0) {
      rc = sqlouerr(sqloINDEX(KJFN_sqlohsig), 65, static_cast<uint32_t>(errno));
    } else if (previous != nullptr) {
      *previous = old.sa_handler;
    }
  }
  xtrFNC_EXIT(KJFN_sqlohsig, rc);
  return rc;
}

extern "C" ReturnCode sqloGroupSignals(uint32_t group, sqloSignalHandler handler) noexcept {
  xtrFNC_ENTRY(KJFN_sqloGroupSignals);
  ReturnCode rc = 0;
  static constexpr int kGroup1[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGPIPE, SIGABRT};
  static constexpr int kGroup2[] = {SIGILL, SIGTRAP, SIGSYS, SIGBUS, SIGSEGV};
  static constexpr int kGroup4[] = {SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU};
  auto apply = [&](int s) { rc |= sqlohsig(s, handler, nullptr); };
  switch (group) {
    case 1: for (int s : kGroup1) apply(s); break;
    case 2: for (int s : kGroup2) apply(s); break;
    case 4: for (int s : kGroup4) apply(s); break;
    case 3:
      for (int s = 1; s <= 45; ++s) {
        // The C library keeps the first real-time signals for itself.
        if (s == SIGKILL || s == SIGSTOP || (s > 31 && s < SIGRTMIN)) continue;
        apply(s);
      }
      break;
    default: rc = hrcE_BAD_PARAMETER;
  }
  if (rc != 0) xtrPARMS(KJFN_sqloGroupSignals, 0, "sqloGroupSignals group %u rc 0x%08x", group, rc);
  xtrFNC_EXIT(KJFN_sqloGroupSignals, rc);
  return rc;
}

extern "C" ReturnCode sqlorest(uint32_t seconds) noexcept {
  xtrFNC_ENTRY(KJFN_sqlorest);
  ReturnCode rc = 0;
  struct timespec pause = {static_cast<time_t>(seconds), 0};
  if (nanosleep(&pause, nullptr) != 0) rc = sqlouerr(sqloINDEX(KJFN_sqlorest), 73, 4);
  xtrFNC_EXIT(KJFN_sqlorest, rc);
  return rc;
}

extern "C" ReturnCode sqlossig(int signal, pid_t pid) noexcept {
  xtrFNC_ENTRY(KJFN_sqlossig);
  ReturnCode rc = 0;
  if (kill(pid, signal) != 0)
    rc = errno == ESRCH ? hrcE_SQLO_PROC_NOT_FOUND : sqlouerr(sqloINDEX(KJFN_sqlossig), 48, static_cast<uint32_t>(errno));
  xtrFNC_EXIT(KJFN_sqlossig, rc);
  return rc;
}

extern "C" ReturnCode sqlogmt(uint32_t *seconds) noexcept {
  xtrFNC_ENTRY(KJFN_sqlogmt);
  ReturnCode rc = 0;
  if (seconds == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else {
    const time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) rc = sqlouerr(sqloINDEX(KJFN_sqlogmt), 1, static_cast<uint32_t>(errno));
    else *seconds = static_cast<uint32_t>(now);
  }
  xtrFNC_EXIT(KJFN_sqlogmt, rc);
  return rc;
}
