// Commands per second of a command script: 10,000 "DEFINE QLOCAL(Qn) REPLACE"
// run by runkjsc (the program started, connected, every line echoed into
// /dev/null, every command parsed, run through the queue processor and its
// reply formatted) beside the same 10,000 defines made by this program with
// lpiSPIDefine on one connection (replace, like the default local queue, as
// the processor asks for them): the limit of the script's path. Then the same
// script verified only (runkjsc -v: read, echoed and parsed, nothing run), and the
// pace of the cluster check the queue processor makes around a replace.
//
// The queue manager is run as the other queue manager benchmarks run theirs
// (running_queue_manager.h) and given its default queues by kjmdemo -s
// defaults, all from the build's stage tree in a private data root. The limit is measured
// before and after the script and the mean taken, since the disk's pace moves.
// The commands cycle over 1,000 queues (Qn is Q(i mod 1000)): a queue manager's
// shared memory holds some 5,700 local queues today. KJM_SCRIPT_COMMANDS sets
// the number of commands (default 10000).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_root.h"
#include "running_queue_manager.h"
#include "internal_services.h"
#include "kjmc.h"


namespace {

constexpr const char *kQM = "SCRIPT.QM";
constexpr const char *kDirectory = "SCRIPT!QM";
using Clock = std::chrono::steady_clock;

// runkjsc of the stage with the arguments, standard input from the script, its output into /dev/null.
int run_script(std::vector<std::string> args, const std::string &script) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? kjmbench::wait_for(pid) : -1;
}

std::string padded(const std::string &s, size_t n) {
  std::string p = s.substr(0, n);
  p.resize(n, ' ');
  return p;
}

constexpr int kQueues = 1000;

// The defines of the script made on one connection: defines per second, 0 when one fails.
double DefinesPerSecond(int commands) {
  KJHCONN hconn = 0;
  int32_t cc = -1, rs = -1;
  KJCONN(padded(kQM, 48).c_str(), &hconn, &cc, &rs);
  if (cc != 0) {
    std::fprintf(stderr, "script_bench: connect: CompCode %d, Reason %d\n", cc, rs);
    return 0;
  }
  std::string like = padded("SYSTEM.DEFAULT.LOCAL.QUEUE", 48);
  const auto t0 = Clock::now();
  for (int i = 0; i < commands; ++i) {
    ObjectSelector s{};
    std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    s.Version = zsqOBJECT_SELECTOR_VERSION;
    s.ObjectType = 0x10001; /* a local queue */
    std::memcpy(s.ObjectName, padded("Q" + std::to_string(i % kQueues), 48).data(), 48);
    std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
    int32_t error = 0;
    lpiSPIDefine(hconn, lpiOPTION_REPLACE, &s, like.data(), 0, nullptr, 0, nullptr, 0, nullptr, &error, &cc, &rs);
    if (cc != 0) {
      std::fprintf(stderr, "script_bench: define Q%d: CompCode %d, Reason %d\n", i % kQueues, cc, rs);
      KJDISC(&hconn, &cc, &rs);
      return 0;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  KJDISC(&hconn, &cc, &rs);
  return commands / seconds;
}

// The cluster check the queue processor makes before and after a replace, alone on one connection:
// checks per second, 0 when one fails.
double ClusterChecksPerSecond(int commands) {
  KJHCONN hconn = 0;
  int32_t cc = -1, rs = -1;
  KJCONN(padded(kQM, 48).c_str(), &hconn, &cc, &rs);
  if (cc != 0) return 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < commands && cc == 0; ++i) {
    ObjectSelector s{};
    std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    s.Version = zsqOBJECT_SELECTOR_VERSION;
    s.ObjectType = 1; /* any queue */
    std::memcpy(s.ObjectName, padded("Q" + std::to_string(i % kQueues), 48).data(), 48);
    std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
    int32_t selectors[] = {KJCA_CLUSTER_NAME, KJCA_CLUSTER_NAMELIST};
    char names[96];
    lpiSPIInq1(hconn, &s, 2, selectors, 0, nullptr, sizeof names, names, &cc, &rs);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const bool ok = cc == 0;
  KJDISC(&hconn, &cc, &rs);
  return ok ? commands / seconds : 0;
}

// The script run by runkjsc with the options: commands per second, 0 when the run did not end with 0.
double ScriptPerSecond(const std::string &bin, const std::string &script, int commands, bool verifyOnly) {
  std::vector<std::string> args{bin + "runkjsc", verifyOnly ? "-v" : "-m"};
  if (!verifyOnly) args.push_back(kQM);
  const auto t0 = Clock::now();
  const int status = run_script(args, script);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (status != 0) {
    std::fprintf(stderr, "script_bench: runkjsc %s ended with %d\n", verifyOnly ? "-v" : "", status);
    return 0;
  }
  return commands / seconds;
}

}  // namespace

int main() {
  kjmbench::PrepareForCommands("script_bench");
  kjmbench::Root root;
  if (root.dir().empty()) {
    std::fprintf(stderr, "script_bench: no data root\n");
    return 1;
  }
  const char *count = std::getenv("KJM_SCRIPT_COMMANDS");
  const int commands = count != nullptr && std::atoi(count) > 0 ? std::atoi(count) : 10000;
  const std::string bin = kjmbench::RunningQueueManager::bin();
  const std::string script = root.dir() + "/defines.in";
  if (FILE *f = std::fopen(script.c_str(), "w")) {
    for (int i = 0; i < commands; ++i) std::fprintf(f, "DEFINE QLOCAL(Q%d) REPLACE\n", i % kQueues);
    std::fclose(f);
  }
  kjmbench::RunningQueueManager qm(root, kQM, kDirectory);
  if (!qm.Start("script_bench")) return 1;
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int defaults = kjmbench::wait_for(kjmbench::spawn({bin + "kjmdemo", "-s", "defaults", kQM}, devnull));
  close(devnull);
  if (defaults != 0) {
    std::fprintf(stderr, "script_bench: the default queues could not be defined\n");
    return 1;
  }
  // The queues made once: every measured define replaces one.
  if (DefinesPerSecond(kQueues) <= 0) return 1;
  const double before = DefinesPerSecond(commands);
  const double scripted = ScriptPerSecond(bin, script, commands, false);
  const double after = DefinesPerSecond(commands);
  const double limit = (before + after) / 2;
  const double verified = ScriptPerSecond(bin, script, commands, true);
  const double checks = ClusterChecksPerSecond(commands);
  std::printf("%d DEFINE QLOCAL(Qn) REPLACE through runkjsc %10.0f /s   lpiSPIDefine %10.0f /s   ratio %5.2f"
              "   (target 0.80)\n",
              commands, scripted, limit, limit > 0 ? scripted / limit : 0);
  std::printf("%d commands verified by runkjsc -v       %10.0f /s   target     20000 /s   ratio %5.2f\n", commands,
              verified, verified / 20000);
  std::printf("%d cluster checks (two attributes of Qn)     %10.0f /s   (a replace through runkjsc makes two)\n",
              commands, checks);
  return scripted > 0 && before > 0 && after > 0 && verified > 0 ? 0 : 1;
}
