// Crash helpers (crash_helper.h): started by fork and execve of the test
// binary with an environment built before the fork, in a process group of
// their own, reaped with every process of that group.
#include "crash_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

extern char **environ;

namespace kjmtest {

namespace {

constexpr const char *kAckVariable = "KJM_CRASH_ACK_FD";

}  // namespace

int CrashRuns(int suiteRuns) {
  const char *n = std::getenv("KJM_CRASH_RUNS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : suiteRuns;
}

uint64_t CrashSeed() {
  const char *seed = std::getenv("KJM_CRASH_SEED");
  return seed != nullptr ? std::strtoull(seed, nullptr, 10) : static_cast<uint64_t>(std::random_device{}());
}

namespace {

int ack_fd() {
  static const int fd = [] {
    const char *text = std::getenv(kAckVariable);
    const int n = text != nullptr ? std::atoi(text) : -1;
    // The programs the helper starts (the log writer) must not hold the pipe open.
    if (n >= 0) fcntl(n, F_SETFD, FD_CLOEXEC);
    return n;
  }();
  return fd;
}

}  // namespace

void HelperCloseAckPipeOnExec() { ack_fd(); }

void HelperAck(const std::string &line) {
  const int fd = ack_fd();
  if (fd < 0) return;
  const std::string text = line + "\n";
  for (size_t at = 0; at < text.size();) {
    const ssize_t w = write(fd, text.data() + at, text.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) _exit(120);  // the test is gone: nothing more may be acknowledged
    at += static_cast<size_t>(w);
  }
}

namespace {

// The command line that runs a KJM_CHILD body of this test binary: the strings, kept for execv's pointers.
struct ChildCommand {
  std::vector<std::string> store;
  std::vector<char *> argv;
  bool ok = false;
  ChildCommand(const std::string &body, const std::vector<std::string> &args) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    store = {self, "--kjm-child", body};
    store.insert(store.end(), args.begin(), args.end());
    for (std::string &a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ok = true;
  }
};

}  // namespace

pid_t HelperStartSibling(const std::string &body, const std::vector<std::string> &args) {
  const int fd = ack_fd();
  ChildCommand command(body, args);
  if (!command.ok) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only this sibling keeps the pipe across its exec; the helper's other programs do not.
    if (fd >= 0) fcntl(fd, F_SETFD, 0);
    execv(command.argv[0], command.argv.data());
    _exit(126);
  }
  return pid;
}

CrashHelper CrashHelper::Start(const std::string &body, const std::vector<std::string> &args,
                               const Environment &environment) {
  static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  EXPECT_TRUE(subreaper) << "cannot become the subreaper of the helpers' processes";
  CrashHelper h;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return h;
  }
  ChildCommand command(body, args);
  if (!command.ok) {
    ADD_FAILURE() << "readlink /proc/self/exe";
    return h;
  }
  std::vector<std::string> envStore;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == kAckVariable;
    for (const auto &[key, value] : environment) replaced = replaced || key == name;
    if (!replaced) envStore.push_back(entry);
  }
  for (const auto &[key, value] : environment) envStore.push_back(key + "=" + value);
  envStore.push_back(std::string(kAckVariable) + "=" + std::to_string(fds[1]));
  std::vector<char *> envp;
  for (std::string &e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    fcntl(fds[1], F_SETFD, 0);
    execve(command.argv[0], command.argv.data(), envp.data());
    _exit(126);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return h;
  }
  // Set from both sides, so that a kill of the group can never miss the child.
  setpgid(pid, pid);
  h.pid_ = pid;
  h.pipe_ = fds[0];
  return h;
}

CrashHelper::CrashHelper(CrashHelper &&o) noexcept { *this = std::move(o); }

CrashHelper &CrashHelper::operator=(CrashHelper &&o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(pipe_, o.pipe_);
  std::swap(buffered_, o.buffered_);
  std::swap(reaped_, o.reaped_);
  std::swap(gone_, o.gone_);
  std::swap(status_, o.status_);
  return *this;
}

CrashHelper::~CrashHelper() {
  if (pid_ > 0 && !gone_) {
    KillGroup();
    Wait();
  }
  if (pipe_ >= 0) close(pipe_);
}

bool CrashHelper::NextAck(std::string *line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pipe_ < 0) return false;
    pollfd p{pipe_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(pipe_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void CrashHelper::KillGroup() {
  // The group's id cannot have been taken while a member is left unreaped, and only this process reaps them.
  if (pid_ > 0 && !gone_) kill(-pid_, SIGKILL);
}

int CrashHelper::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || gone_) return pid_ <= 0 ? -1 : status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    int status = 0;
    const pid_t p = waitpid(-pid_, &status, WNOHANG);
    if (p == pid_) {
      status_ = status;
      reaped_ = true;
      continue;
    }
    if (p > 0) continue;
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) {
      gone_ = true;  // nothing of the group is left
      break;
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the helper's processes did not end in time: killed";
      kill(-pid_, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status_;
}

}  // namespace kjmtest
