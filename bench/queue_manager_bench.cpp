// Messages per second through the application library against a running queue
// manager (the controller, the agent, the log writer and the checkpoint process
// as real processes), with 1 KiB messages: non-persistent puts and gets of one
// application (in batches of 32 that stay in the queue's buffer, then to the
// queue's greatest depth), and persistent put + commit of 1 and 64 applications (processes).
// Each figure stands beside the machine's limit measured in the same run, and the ratio:
// the non-persistent ones beside the round trip of a word between two processes through
// shared memory, the persistent ones beside the raw fdatasync rate of the log's directory.
//
// The queue manager is made and its queue defined by kjmdemo -k, started again
// with akjzxma0 -c, ended by kjmdemo -e 0 and deleted by dltkjm, all from the
// build's stage tree, in a private data root. KJM_BENCH_SECONDS sets each
// measurement's length (default 3).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "running_queue_manager.h"
#include "demo_messages.h"
#include "kjmc.h"

extern char **environ;

namespace {

constexpr const char *kQM = "BENCH.QM";
constexpr const char *kDirectory = "BENCH!QM";
constexpr int32_t kLength = 1024;
constexpr int kApplications = 64;
// Non-persistent messages a queue keeps in its buffer region (64 KiB by default, three 512-byte
// units a message of 1 KiB) before the store places further ones in the queue's file.
constexpr int kBufferedBatch = 32;

using Clock = std::chrono::steady_clock;

using kjmdemo::Padded;
using kjmdemo::DatagramDescriptor;

using kjmbench::spawn;
using kjmbench::wait_for;

// One application's connection and its handle of TEST.Q.
struct Application {
  KJHCONN hconn = 0;
  KJHOBJ hobj = 0;
  std::vector<uint8_t> data = std::vector<uint8_t>(kLength, 'm');

  bool start() {
    int32_t cc = -1, rs = -1;
    KJCONN(Padded(kQM, 48).c_str(), &hconn, &cc, &rs);
    if (cc != 0) {
      std::fprintf(stderr, "queue_manager_bench: connect: CompCode %d, Reason %d\n", cc, rs);
      return false;
    }
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, Padded("TEST.Q", 48).data(), 48);
    KJOPEN(hconn, &od, KJOO_OUTPUT | KJOO_INPUT_AS_Q_DEF, &hobj, &cc, &rs);
    if (cc != 0) std::fprintf(stderr, "queue_manager_bench: open: CompCode %d, Reason %d\n", cc, rs);
    return cc == 0;
  }
  bool put(int32_t persistence, bool syncpoint) {
    KJMD md = DatagramDescriptor(persistence);
    KJPMO pmo{};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_2;
    pmo.Options = (syncpoint ? KJPMO_SYNCPOINT : KJPMO_NO_SYNCPOINT) | KJPMO_NEW_MSG_ID;
    int32_t cc = -1, rs = -1;
    KJPUT(hconn, hobj, &md, &pmo, kLength, data.data(), &cc, &rs);
    return cc == 0;
  }
  bool commit() {
    int32_t cc = -1, rs = -1;
    KJCMIT(hconn, &cc, &rs);
    return cc == 0;
  }
  // False once the queue is empty or the get fails.
  bool get() {
    KJMD md = DatagramDescriptor();
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = KJGMO_NO_SYNCPOINT;
    int32_t length = 0, cc = -1, rs = -1;
    KJGET(hconn, hobj, &md, &gmo, kLength, data.data(), &length, &cc, &rs);
    return cc == 0;
  }
  void end() {
    int32_t cc = -1, rs = -1;
    if (hobj != 0) KJCLOSE(hconn, &hobj, 0, &cc, &rs);
    if (hconn != 0) KJDISC(&hconn, &cc, &rs);
  }
};

double seconds_of_run() {
  const char *v = std::getenv("KJM_BENCH_SECONDS");
  const double s = v != nullptr ? std::atof(v) : 3.0;
  return s > 0 ? s : 3.0;
}

// Persistent put + commit until the deadline; the count goes to standard output.
int child_committer(double seconds) {
  Application a;
  if (!a.start()) return 1;
  uint64_t n = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && a.put(KJPER_PERSISTENT, true) && a.commit()) ++n;
  a.end();
  std::printf("%llu\n", static_cast<unsigned long long>(n));
  return 0;
}

// Round trips per second of the hand-over through watched shared words
// (kjmbench::SpinHandOver), for about half a second.
double RawHandOversPerSecond() {
  kjmbench::SpinHandOver handOver;
  if (!handOver.Ready()) return 0;
  uint64_t n = 0;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::milliseconds(500);
  while (Clock::now() < end) {
    for (int i = 0; i < 1000; ++i) handOver.RoundTrip();
    n += 1000;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// A figure beside the machine's limit for it (limit: "fdatasync" or "hand-over") and the ratio;
// and, when given, the processor time every process of the run spent per operation.
void print(const char *what, double rate, double raw, const char *limit = "fdatasync", double cpuMicros = -1) {
  std::printf("%-44s %10.0f /s   raw %s %8.0f /s   ratio %7.2f", what, rate, limit, raw, raw > 0 ? rate / raw : 0);
  if (cpuMicros >= 0) std::printf("   cpu %6.0f us each", cpuMicros);
  std::printf("\n");
}

// The processor time, in seconds, of this process, of every process it started (with what each
// reaped) and of the queue manager's programs (the controller's agents and writers), whatever
// their parent is now. Far steadier than a rate on a machine whose disk changes its pace: the
// time the waits of many processes spend on the processor shows in it directly.
double ProcessTreeSeconds() {
  std::error_code ignored;
  const std::string programs =
      std::filesystem::weakly_canonical(std::string(std::getenv("AKJ_INSTALL_ROOT")) + "/bin", ignored).string() + "/";
  struct Entry {
    kjmbench::ProcStat Stat;
    bool Program;
  };
  std::unordered_map<pid_t, Entry> all;
  for (const auto &e : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
    Entry entry{};
    if (!kjmbench::ReadProcStat(pid, &entry.Stat)) continue;
    char exe[4096];
    const ssize_t n = readlink((e.path() / "exe").c_str(), exe, sizeof exe - 1);
    entry.Program = n > 0 && std::string(exe, static_cast<size_t>(n)).rfind(programs, 0) == 0;
    all.emplace(pid, entry);
  }
  const pid_t self = getpid();
  double ticks = 0;
  for (const auto &[pid, entry] : all) {
    bool counted = entry.Program || pid == self;
    for (pid_t up = entry.Stat.Parent; !counted && up > 1;) {
      if (up == self) counted = true;
      const auto parent = all.find(up);
      up = parent != all.end() ? parent->second.Stat.Parent : 0;
    }
    const kjmbench::ProcStat &s = entry.Stat;
    if (counted) ticks += static_cast<double>(s.User + s.System) + static_cast<double>(s.ChildrenUser + s.ChildrenSystem);
  }
  return kjmbench::TicksToSeconds(ticks);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--committer") == 0) return child_committer(std::atof(argv[2]));
  kjmbench::PrepareForCommands("queue_manager_bench");
  kjmbench::Root root;
  if (root.dir().empty()) {
    std::fprintf(stderr, "queue_manager_bench: no data root\n");
    return 1;
  }
  const double seconds = seconds_of_run();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';

  kjmbench::RunningQueueManager qm(root, kQM, kDirectory);
  int rc = qm.Start("queue_manager_bench") ? 0 : 1;
  // The disk's rate on this kind of machine moves by several times within seconds: each persistent
  // figure stands beside the mean of the rates measured just before and just after it.
  const std::string logDir = qm.LogDirectory();
  double raw = kjmbench::RawFdatasyncPerSecond(logDir, 1);
  auto raw_around = [&] {
    const double after = kjmbench::RawFdatasyncPerSecond(logDir, 1);
    const double mean = (raw + after) / 2;
    raw = after;
    return mean;
  };

  // 64 applications first: processes started before this one connects, so that they inherit
  // nothing of its connection.
  if (rc == 0) {
    // The figures move with what else the machine runs: its load stands beside them.
    double load[3] = {};
    const int loads = getloadavg(load, 3);
    std::printf("1 KiB messages, %.1f s each, queue manager %s, load average %.2f %.2f %.2f\n", seconds, kQM,
                loads > 0 ? load[0] : 0.0, loads > 1 ? load[1] : 0.0, loads > 2 ? load[2] : 0.0);
    auto t0 = Clock::now();
    int pipes[2];
    const double cpuBefore = ProcessTreeSeconds();
    if (pipe2(pipes, O_CLOEXEC) == 0) {
      std::vector<pid_t> children;
      char length[32];
      std::snprintf(length, sizeof length, "%.3f", seconds);
      t0 = Clock::now();
      for (int i = 0; i < kApplications; ++i) children.push_back(spawn({self, "--committer", length}, pipes[1]));
      close(pipes[1]);
      std::string counts;
      char buffer[512];
      // The common services of this process catch SIGCHLD: a read it interrupts is made again, or
      // the pipe would close under the applications still running and SIGPIPE end them unreported.
      for (;;) {
        const ssize_t got = read(pipes[0], buffer, sizeof buffer);
        if (got > 0) counts.append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR) break;
      }
      close(pipes[0]);
      // The application library may reap its process's children itself: the counts tell who ran.
      for (pid_t c : children) wait_for(c);
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      uint64_t total = 0;
      int reported = 0;
      std::istringstream in(counts);
      for (unsigned long long v; in >> v; ++reported) total += v;
      const double cpu = ProcessTreeSeconds() - cpuBefore;
      print("persistent put + commit, 64 applications", total / (elapsed > seconds ? seconds : elapsed), raw_around(),
            "fdatasync", total > 0 ? cpu * 1e6 / static_cast<double>(total) : 0);
      if (reported != kApplications) std::printf("(%d of the 64 applications did not report)\n", kApplications - reported);
    }
  }

  Application a;
  if (rc == 0 && !a.start()) {
    std::fprintf(stderr, "queue_manager_bench: the application could not connect\n");
    rc = 1;
  }
  if (rc == 0) {
    // The messages the 64 applications left are persistent: got outside syncpoint each would
    // force the log, and the gets measured are of the non-persistent messages put here only.
    while (a.get()) {
    }
    // Batches that the queue's buffer holds: the put and get paths themselves, and beside
    // them the same to the queue's greatest depth, where the store writes most messages to
    // the queue file and reads them back.
    uint64_t puts = 0, gets = 0;
    double putSeconds = 0, getSeconds = 0;
    bool failed = false;
    const auto batchesEnd = Clock::now() + std::chrono::duration<double>(seconds);
    while (!failed && Clock::now() < batchesEnd) {
      auto t0 = Clock::now();
      int n = 0;
      while (n < kBufferedBatch && a.put(KJPER_NOT_PERSISTENT, false)) ++n;
      putSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
      puts += static_cast<uint64_t>(n);
      t0 = Clock::now();
      int m = 0;
      while (m < n && a.get()) ++m;
      getSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
      gets += static_cast<uint64_t>(m);
      failed = n < kBufferedBatch || m < n;
    }
    if (failed) std::printf("(a put or get of the batches failed)\n");
    const double handOvers = RawHandOversPerSecond();
    print("non-persistent put, 1 application", putSeconds > 0 ? puts / putSeconds : 0, handOvers, "hand-over");
    print("non-persistent get, 1 application", getSeconds > 0 ? gets / getSeconds : 0, handOvers, "hand-over");
    puts = gets = 0;
    auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && a.put(KJPER_NOT_PERSISTENT, false)) ++puts;
    putSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    while (a.get()) ++gets;
    getSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    char what[64];
    std::snprintf(what, sizeof what, "  the same to depth %llu, put", static_cast<unsigned long long>(puts));
    print(what, puts / putSeconds, handOvers, "hand-over");
    print("  the same, get", gets / getSeconds, handOvers, "hand-over");

    uint64_t commits = 0;
    raw = kjmbench::RawFdatasyncPerSecond(logDir, 1);
    const double cpuBefore = ProcessTreeSeconds();
    t0 = Clock::now();
    const auto end2 = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end2 && a.put(KJPER_PERSISTENT, true) && a.commit()) ++commits;
    const double committing = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ProcessTreeSeconds() - cpuBefore;
    print("persistent put + commit, 1 application", commits / committing, raw_around(), "fdatasync",
          commits > 0 ? cpu * 1e6 / static_cast<double>(commits) : 0);
    a.end();

  }

  qm.End();
  return rc;
}
