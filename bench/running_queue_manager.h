// A queue manager of the build's stage tree run for a benchmark, as a user runs one:
// made (and its TEST.Q defined) by kjmdemo -k, started by akjzxma0 -c, ended by
// kjmdemo -e 0 and deleted by dltkjm, in the benchmark's private data root,
// whose kjs.ini and code-page tables it lays out first (the root given to the
// product user the control commands work as, bench_commands.h). The programs
// come from AKJ_INSTALL_ROOT/bin.
#ifndef BENCH_RUNNING_QUEUE_MANAGER_H
#define BENCH_RUNNING_QUEUE_MANAGER_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_baselines.h"
#include "bench_commands.h"
#include "bench_root.h"

extern char **environ;

namespace kjmbench {

// Starts the program with no signal blocked or caught (whatever this process's threads block),
// its standard output on out when given.
inline pid_t spawn(const std::vector<std::string> &args, int out = -1) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The child's exit status; a wait that another child's SIGCHLD interrupts (the common services
// catch it without SA_RESTART) goes on.
inline int wait_for(pid_t pid) {
  int status = 0;
  pid_t got = -1;
  do {
    got = pid > 0 ? waitpid(pid, &status, 0) : -1;
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class RunningQueueManager {
 public:
  // name: the queue manager's; directory: its directory's name (dots as '!').
  RunningQueueManager(const Root &root, const char *name, const char *directory)
      : root_(root.dir()), name_(name), directory_(directory) {}
  ~RunningQueueManager() { End(); }

  // Lays out the root, makes the queue manager and starts it; false with a message when it does not run.
  bool Start(const char *who) {
    setenv("KJSNOAUT", "1", 1);
    for (const char *d : {"/qmgrs", "/log", "/exits"}) make_dirs(root_ + d);
    // Queue managers made here live in this root; a second one of the root keeps the first's stanza.
    std::stringstream ini;
    ini << std::ifstream(root_ + "/kjs.ini").rdbuf();
    const bool made = ini.str().find("QueueManager:") != std::string::npos;
    if (FILE *f = made ? nullptr : std::fopen((root_ + "/kjs.ini").c_str(), "w")) {
      std::fprintf(f, "AllQueueManagers:\n   DefaultPrefix=%s\n%s", root_.c_str(), machineStanzas_.c_str());
      std::fclose(f);
    }
    if (!GiveRootToCommands(root_)) {
      std::fprintf(stderr, "%s: the data root cannot be given to the product user kjm\n", who);
      return false;
    }
    // The queue manager's processes convert their texts through the tables of the data root.
    std::error_code ignored;
    for (const auto &e : std::filesystem::directory_iterator(install() + "/lib/iconv", ignored))
      if (e.path().extension() == ".tbl")
        std::filesystem::copy_file(e.path(), root_ + "/conv/table/" + e.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    devnull_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Made, its queue defined, ended and kept; then started again for the measurements.
    if (wait_for(spawn({bin() + "kjmdemo", "-k", name_}, devnull_)) != 0) {
      std::fprintf(stderr, "%s: kjmdemo could not make the queue manager\n", who);
      return false;
    }
    controller_ = spawn({bin() + "akjzxma0", "-m", name_, "-c"}, devnull_);
    const auto startBy = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!running() && std::chrono::steady_clock::now() < startBy)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!running()) std::fprintf(stderr, "%s: the queue manager did not start\n", who);
    return running();
  }
  // Stanzas for kjs.ini beside AllQueueManagers, written by the root's first Start (a LogDefaults
  // stanza for a benchmark that keeps more messages on its queues than the default log holds).
  void MachineStanzas(const std::string &text) { machineStanzas_ = text; }
  // A controlled end, then the queue manager deleted.
  void End() {
    if (controller_ <= 0) return;
    wait_for(spawn({bin() + "kjmdemo", "-e", "0", name_}, devnull_));
    // The common services of this process may reap its children themselves: the controller's end is
    // that its process is gone.
    wait_for(controller_);
    const auto endBy = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (kill(controller_, 0) == 0 && std::chrono::steady_clock::now() < endBy)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wait_for(spawn({bin() + "dltkjm", name_}, devnull_));
    controller_ = -1;
  }
  std::string LogDirectory() const { return root_ + "/log/" + directory_ + "/"; }
  static std::string install() { return std::getenv("AKJ_INSTALL_ROOT"); }
  static std::string bin() { return install() + "/bin/"; }

 private:
  bool running() const {
    std::ifstream in(root_ + "/qmgrs/" + directory_ + "/qmstatus.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("Running") != std::string::npos;
  }
  std::string root_, name_, directory_, machineStanzas_;
  pid_t controller_ = -1;
  int devnull_ = -1;
};

// The processor time, in seconds, of this process, of every process it started (with what each
// reaped) and of the queue manager's programs (the controller's agents and writers) that descend
// from it or were handed to init (not those of another queue manager of the same stage, such as
// the tests' while they run), by who spent it: a program of the stage by its name, this program and the
// processes it started under "applications". Far steadier than a rate on a machine whose disk
// changes its pace: the time the waits of many processes spend on the processor shows in it
// directly, and where a commit's time goes shows beside it.
struct CpuSpent {
  double User = 0, System = 0;  // seconds
  double Total() const { return User + System; }
};
using CpuByProgram = std::unordered_map<std::string, CpuSpent>;

inline CpuByProgram ProcessTreeSecondsByProgram() {
  std::error_code ignored;
  const std::string programs =
      std::filesystem::weakly_canonical(std::string(std::getenv("AKJ_INSTALL_ROOT")) + "/bin", ignored).string() + "/";
  struct Entry {
    ProcStat Stat;
    std::string Program;  // the stage's program it runs, "" for none
  };
  std::unordered_map<pid_t, Entry> all;
  for (const auto &e : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
    Entry entry{};
    if (!ReadProcStat(pid, &entry.Stat)) continue;
    char exe[4096];
    const ssize_t n = readlink((e.path() / "exe").c_str(), exe, sizeof exe - 1);
    const std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    if (path.rfind(programs, 0) == 0) entry.Program = path.substr(programs.size());
    all.emplace(pid, std::move(entry));
  }
  const pid_t self = getpid();
  CpuByProgram seconds;
  for (const auto &[pid, entry] : all) {
    bool counted = (!entry.Program.empty() && entry.Stat.Parent == 1) || pid == self;
    for (pid_t up = entry.Stat.Parent; !counted && up > 1;) {
      if (up == self) counted = true;
      const auto parent = all.find(up);
      up = parent != all.end() ? parent->second.Stat.Parent : 0;
    }
    const ProcStat &s = entry.Stat;
    if (counted) {
      CpuSpent &spent = seconds[entry.Program.empty() ? "applications" : entry.Program];
      spent.User += TicksToSeconds(static_cast<double>(s.User) + static_cast<double>(s.ChildrenUser));
      spent.System += TicksToSeconds(static_cast<double>(s.System) + static_cast<double>(s.ChildrenSystem));
    }
  }
  return seconds;
}

inline double TotalSeconds(const CpuByProgram &seconds) {
  double total = 0;
  for (const auto &[who, s] : seconds) total += s.Total();
  return total;
}

inline double ProcessTreeSeconds() { return TotalSeconds(ProcessTreeSecondsByProgram()); }

// What each program spent between two readings, per operation, in microseconds, most first: "who
// total (sys part)", the part in the kernel (system calls: futexes, the disk's writes and syncs).
inline std::string CpuSharesText(const CpuByProgram &before, const CpuByProgram &after, double operations) {
  struct Share {
    double Total, System;
    std::string Who;
  };
  std::vector<Share> shares;
  for (const auto &[who, s] : after) {
    const auto b = before.find(who);
    const CpuSpent was = b != before.end() ? b->second : CpuSpent{};
    if (operations > 0 && s.Total() - was.Total() > 0)
      shares.push_back({(s.Total() - was.Total()) * 1e6 / operations, (s.System - was.System) * 1e6 / operations, who});
  }
  std::sort(shares.begin(), shares.end(), [](const Share &a, const Share &b) { return a.Total > b.Total; });
  std::string text;
  for (const Share &share : shares) {
    char b[128];
    std::snprintf(b, sizeof b, "%s%s %.0f (sys %.0f)", text.empty() ? "" : ", ", share.Who.c_str(), share.Total,
                  share.System);
    text += b;
  }
  return text;
}

}  // namespace kjmbench

#endif
