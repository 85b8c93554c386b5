// Messages per second through the application library against a running queue
// manager (the controller, the agent, the log writer and the checkpoint process
// as real processes), with 1 KiB messages: non-persistent puts and gets of one
// application (in batches of 32 that stay in the queue's buffer, then to the
// queue's greatest depth), and persistent put + commit of 1 and 64 applications (processes).
// Each figure stands beside the machine's limit measured in the same run, and the ratio:
// the non-persistent ones beside the round trip of a word between two processes through
// shared memory, the persistent ones beside the raw fdatasync rate of the log's directory
// and beside the log writer's own pattern of writes (bench_baselines.h) with the bytes of
// as many commits in each write as there are applications, times the applications: the
// commits a second the disk allows when each write carries every waiting commit. A commit's
// log bytes are taken as kLogBytesPerCommit (its message, the put's and the commit's records).
//
// The fast path's rows: the same non-persistent put, get and persistent put + commit by 1 and
// by 8 applications, each on queues of its own (one for its puts and gets, one for its commits, so
// that no get meets a committer's persistent message), and by 8 on one shared queue, through an
// agent and on the fast path, and beside them the kernel's own puts and gets in process over the
// real store (kernel_messages_real_store, the real-store half of kernel_messages_bench, run by this
// program after its queue manager ended), timed apart in the same batches, a put beside a put and
// a get beside a get, in microseconds each, with the two targets: a fast-path put or get at most
// 1.3 times the kernel's own, and at least 3 times fewer microseconds than through an agent. A
// fast-path application must run as the product's user and group "kjm": started as root, the whole run becomes that
// user first (the queue manager too, whose files the fast path shares); otherwise the fast
// path's rows are left out.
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
#include "internal_services.h"
#include "kjmc.h"

extern char **environ;

namespace {

constexpr const char *kQM = "BENCH.QM";
constexpr const char *kDirectory = "BENCH!QM";
constexpr int32_t kLength = 1024;
constexpr int kApplications = 64;
// The log bytes of one persistent 1 KiB put and its commit (the put's record with the
// message and its descriptor, the unit's start and commit records), as unit_of_work_bench
// measures them for the same put.
constexpr uint32_t kLogBytesPerCommit = 1700;
// Non-persistent messages a queue keeps in its buffer region (64 KiB by default, three 512-byte
// units a message of 1 KiB) before the store places further ones in the queue's file.
constexpr int kBufferedBatch = 32;

using Clock = std::chrono::steady_clock;

using kjmdemo::Padded;
using kjmdemo::DatagramDescriptor;

using kjmbench::spawn;
using kjmbench::wait_for;

// The queues of the fast path's rows: one of each kind for every application, so that no application
// finds another's messages (the committers' persistent ones least of all) or waits for its lock, as each
// connection of the kernel's figure has its own; and one that all share, for the row that says so.
std::string own_queue(const char *kind, int application) { return std::string("BENCH.") + kind + "." + std::to_string(application); }
constexpr const char *kSharedQueue = "BENCH.SHARED";
constexpr int kPathApplications = 8;

// One application's connection and its handle of its queue: through an agent, or on the fast path.
struct Application {
  KJHCONN hconn = 0;
  KJHOBJ hobj = 0;
  bool fast = false;
  std::string queue = "TEST.Q";
  std::vector<uint8_t> data = std::vector<uint8_t>(kLength, 'm');

  bool start() {
    int32_t cc = -1, rs = -1;
    if (fast) {
      KJCNO cno = KJCNO_DEFAULT;
      cno.Options = KJCNO_FASTPATH_BINDING;
      KJCONNX(Padded(kQM, 48).c_str(), &cno, &hconn, &cc, &rs);
    } else {
      KJCONN(Padded(kQM, 48).c_str(), &hconn, &cc, &rs);
    }
    if (cc != 0) {
      std::fprintf(stderr, "queue_manager_bench: connect: CompCode %d, Reason %d\n", cc, rs);
      return false;
    }
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, Padded(queue, 48).data(), 48);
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
int child_committer(double seconds, bool fast, const char *queue) {
  Application a;
  a.fast = fast;
  a.queue = queue;
  if (!a.start()) return 1;
  uint64_t n = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && a.put(KJPER_PERSISTENT, true) && a.commit()) ++n;
  a.end();
  std::printf("%llu\n", static_cast<unsigned long long>(n));
  return 0;
}

// The calling thread's processor time in seconds: beside the wall's time of a batch, what the
// batch cost whatever else the machine runs.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Non-persistent puts and gets in batches the queue's buffer holds, until the deadline: "puts
// seconds gets seconds putProcessorSeconds getProcessorSeconds" to standard output.
int child_put_get(double seconds, bool fast, const char *queue) {
  Application a;
  a.fast = fast;
  a.queue = queue;
  if (!a.start()) return 1;
  uint64_t puts = 0, gets = 0;
  double putSeconds = 0, getSeconds = 0, putCpu = 0, getCpu = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  bool failed = false;
  while (!failed && Clock::now() < end) {
    // Each clock around the other, so that the wall's time holds no reading of the processor's.
    double c0 = thread_seconds();
    auto t0 = Clock::now();
    int n = 0;
    while (n < kBufferedBatch && a.put(KJPER_NOT_PERSISTENT, false)) ++n;
    putSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    putCpu += thread_seconds() - c0;
    c0 = thread_seconds();
    t0 = Clock::now();
    int m = 0;
    while (m < n && a.get()) ++m;
    getSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    getCpu += thread_seconds() - c0;
    puts += static_cast<uint64_t>(n);
    gets += static_cast<uint64_t>(m);
    // Another application may have taken some of this one's messages: only a failed put stops it.
    failed = n < kBufferedBatch;
  }
  a.end();
  std::printf("%llu %.6f %llu %.6f %.6f %.6f\n", static_cast<unsigned long long>(puts), putSeconds,
              static_cast<unsigned long long>(gets), getSeconds, putCpu, getCpu);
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

// The second limit of a persistent figure: the log's own write pattern with applications' commits in each write.
void print_log_limit(double rate, const std::string &logDir, int applications) {
  const double limit =
      kjmbench::RawLogPatternPerSecond(logDir, 1.0, kLogBytesPerCommit * static_cast<uint32_t>(applications)) *
      applications;
  std::printf("%-44s %10s     log's write pattern %6.0f /s   ratio %7.2f   load %.1f\n", "", "", limit,
              limit > 0 ? rate / limit : 0, kjmbench::LoadAverage());
}

// Where a persistent figure's processor time went: each program's share of a commit.
void print_cpu_shares(const kjmbench::CpuByProgram &before, const kjmbench::CpuByProgram &after, double commits) {
  std::printf("%-44s cpu us each: %s\n", "", kjmbench::CpuSharesText(before, after, commits).c_str());
}

// What count applications of a mode printed, each a line, read until all have ended; *elapsed the
// time from their start to the last one's end. Each works on its own queue of the kind, or all on
// the shared one when kind is null.
std::string run_applications(const char *self, const char *mode, int count, double seconds, bool fast,
                             const char *kind, double *elapsed) {
  int pipes[2];
  if (pipe2(pipes, O_CLOEXEC) != 0) return "";
  char length[32];
  std::snprintf(length, sizeof length, "%.3f", seconds);
  std::vector<pid_t> children;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i)
    children.push_back(spawn({self, mode, length, fast ? "fast" : "agent", kind != nullptr ? own_queue(kind, i) : kSharedQueue},
                             pipes[1]));
  close(pipes[1]);
  std::string out;
  char buffer[512];
  for (;;) {
    const ssize_t got = read(pipes[0], buffer, sizeof buffer);
    if (got > 0) out.append(buffer, static_cast<size_t>(got));
    else if (got == 0 || errno != EINTR) break;
  }
  close(pipes[0]);
  for (pid_t c : children) wait_for(c);
  *elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  return out;
}

// Microseconds each of the non-persistent puts and gets, and of the persistent put + commit, of
// a number of applications on a path.
struct PathFigures {
  double PutMicros = 0, GetMicros = 0, CommitMicros = 0;
  double PutCpuMicros = 0, GetCpuMicros = 0;  // the applications' processor time
  int Reported = 0;
};

PathFigures measure_path(const char *self, int count, double seconds, bool fast, bool shared) {
  PathFigures f;
  double elapsed = 0;
  std::istringstream pg(run_applications(self, "--putget", count, seconds, fast, shared ? nullptr : "PG", &elapsed));
  unsigned long long puts = 0, gets = 0, p = 0, g = 0;
  double putSeconds = 0, getSeconds = 0, putCpu = 0, getCpu = 0, ps = 0, gs = 0, pc = 0, gc = 0;
  while (pg >> p >> ps >> g >> gs >> pc >> gc) {
    puts += p, gets += g, putSeconds += ps, getSeconds += gs, putCpu += pc, getCpu += gc;
    ++f.Reported;
  }
  f.PutMicros = puts > 0 ? putSeconds * 1e6 / static_cast<double>(puts) : 0;
  f.GetMicros = gets > 0 ? getSeconds * 1e6 / static_cast<double>(gets) : 0;
  f.PutCpuMicros = puts > 0 ? putCpu * 1e6 / static_cast<double>(puts) : 0;
  f.GetCpuMicros = gets > 0 ? getCpu * 1e6 / static_cast<double>(gets) : 0;
  std::istringstream c(run_applications(self, "--committer", count, seconds, fast, shared ? nullptr : "PC", &elapsed));
  unsigned long long commits = 0;
  for (unsigned long long v; c >> v;) commits += v;
  // Each application's own time per unit: the applications run side by side for the run's length.
  f.CommitMicros = commits > 0 ? seconds * count * 1e6 / static_cast<double>(commits) : 0;
  return f;
}

// The kernel's own non-persistent 1 KiB puts and gets in process over the real store, timed apart
// in batches of 32 put and then got as the applications' are, by 1 and by 8 connections (threads),
// from kernel_messages_real_store beside this program: microseconds of one put or get of each
// connection's own, 0 when it wrote no figures. It writes them once measured: an end that fails
// after that (a first-failure report of its shutdown) is said beside them and does not hide them,
// but fails this run as a report of this program's own would (*failed).
struct KernelFigures {
  // [0] one connection, [1] eight; by the wall's clock and by the thread's processor time.
  double PutMicros[2] = {0, 0}, GetMicros[2] = {0, 0};
  double PutCpuMicros[2] = {0, 0}, GetCpuMicros[2] = {0, 0};
};
KernelFigures kernel_figures(const std::string &self, const std::string &dir, bool *failed) {
  const std::string program = self.substr(0, self.rfind('/')) + "/kernel_messages_real_store";
  const std::string figures = dir + "/kernel.figures";
  const pid_t pid = spawn({program, figures, "--benchmark_filter=BM_KernelBatches/0/", "--benchmark_min_time=0.5"},
                          open("/dev/null", O_WRONLY | O_CLOEXEC));
  KernelFigures k;
  const int status = wait_for(pid);
  *failed = status != 0;
  if (*failed)
    std::printf("(kernel_messages_real_store ended with %d; its figures are used if it wrote them, and the run fails)\n",
                status);
  std::ifstream in(figures);
  std::string name;
  double real = 0, cpu = 0, bytes = 0;
  while (in >> name >> real >> cpu >> bytes) {
    // The benchmark library gives a threaded run's time per iteration of all threads together: each
    // connection's own time, as the applications' rows give theirs, is that times the threads.
    for (int lanes : {1, 8}) {
      const std::string threads = "/manual_time/threads:" + std::to_string(lanes);
      // Each iteration of its is a batch of as many messages as kBufferedBatch (kjmbench::kKernelBatch).
      const double micros = real * lanes / 1000 / kBufferedBatch;
      if (name == "BM_KernelBatches/0/0/0" + threads) k.PutMicros[lanes > 1] = micros;
      if (name == "BM_KernelBatches/0/1/0" + threads) k.GetMicros[lanes > 1] = micros;
      if (name == "BM_KernelBatches/0/0/1" + threads) k.PutCpuMicros[lanes > 1] = micros;
      if (name == "BM_KernelBatches/0/1/1" + threads) k.GetCpuMicros[lanes > 1] = micros;
    }
  }
  return k;
}

// The queues of the fast path's rows, like TEST.Q (replaced when there), through the internal service
// interface on a connection of this process; false with a message when one cannot be defined.
bool define_path_queues() {
  KJHCONN hconn = 0;
  int32_t cc = -1, rs = -1;
  KJCONN(Padded(kQM, 48).c_str(), &hconn, &cc, &rs);
  if (cc != 0) {
    std::fprintf(stderr, "queue_manager_bench: connect to define the queues: CompCode %d, Reason %d\n", cc, rs);
    return false;
  }
  std::vector<std::string> names = {kSharedQueue};
  for (int i = 0; i < kPathApplications; ++i)
    for (const char *kind : {"PG", "PC"}) names.push_back(own_queue(kind, i));
  std::string like = Padded("TEST.Q", 48);
  bool ok = true;
  for (const std::string &name : names) {
    ObjectSelector s{};
    std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    s.Version = zsqOBJECT_SELECTOR_VERSION;
    s.ObjectType = 0x10001; /* a local queue */
    std::memcpy(s.ObjectName, Padded(name, 48).data(), 48);
    std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
    int32_t error = 0;
    lpiSPIDefine(hconn, lpiOPTION_REPLACE, &s, like.data(), 0, nullptr, 0, nullptr, 0, nullptr, &error, &cc, &rs);
    if (cc != 0) {
      std::fprintf(stderr, "queue_manager_bench: define %s: CompCode %d, Reason %d\n", name.c_str(), cc, rs);
      ok = false;
      break;
    }
  }
  KJDISC(&hconn, &cc, &rs);
  return ok;
}

void print_micros(const char *what, double agent, double fast, double kernel) {
  std::printf("%-52s agent %8.2f us   fast path %8.2f us   kernel %8.2f us   fast/kernel %5.2f   agent/fast %6.2f\n",
              what, agent, fast, kernel, kernel > 0 ? fast / kernel : 0, fast > 0 ? agent / fast : 0);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--committer") == 0)
    return child_committer(std::atof(argv[2]), std::strcmp(argv[3], "fast") == 0, argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "--putget") == 0)
    return child_put_get(std::atof(argv[2]), std::strcmp(argv[3], "fast") == 0, argv[4]);
  // The System V namespace and the product user need root: before the run becomes that user.
  kjmbench::PrepareForCommands("queue_manager_bench");
  const bool product = kjmbench::BecomeProductUser();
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
    const auto cpuBefore = kjmbench::ProcessTreeSecondsByProgram();
    if (pipe2(pipes, O_CLOEXEC) == 0) {
      std::vector<pid_t> children;
      char length[32];
      std::snprintf(length, sizeof length, "%.3f", seconds);
      t0 = Clock::now();
      for (int i = 0; i < kApplications; ++i)
        children.push_back(spawn({self, "--committer", length, "agent", "TEST.Q"}, pipes[1]));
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
      const auto cpuAfter = kjmbench::ProcessTreeSecondsByProgram();
      const double cpu = kjmbench::TotalSeconds(cpuAfter) - kjmbench::TotalSeconds(cpuBefore);
      const double rate = total / (elapsed > seconds ? seconds : elapsed);
      print("persistent put + commit, 64 applications", rate, raw_around(), "fdatasync",
            total > 0 ? cpu * 1e6 / static_cast<double>(total) : 0);
      print_log_limit(rate, logDir, kApplications);
      print_cpu_shares(cpuBefore, cpuAfter, static_cast<double>(total));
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
    const auto cpuBefore = kjmbench::ProcessTreeSecondsByProgram();
    t0 = Clock::now();
    const auto end2 = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end2 && a.put(KJPER_PERSISTENT, true) && a.commit()) ++commits;
    const double committing = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto cpuAfter = kjmbench::ProcessTreeSecondsByProgram();
    const double cpu = kjmbench::TotalSeconds(cpuAfter) - kjmbench::TotalSeconds(cpuBefore);
    print("persistent put + commit, 1 application", commits / committing, raw_around(), "fdatasync",
          commits > 0 ? cpu * 1e6 / static_cast<double>(commits) : 0);
    print_log_limit(commits / committing, logDir, 1);
    print_cpu_shares(cpuBefore, cpuAfter, static_cast<double>(commits));
    a.end();

    // The fast path's rows beside the agent's, by 1 and by 8 applications (processes).
    if (!product) {
      std::printf("(the fast path's rows are left out: the run is not the product's user \"kjm\" and cannot become it)\n");
    } else if (!define_path_queues()) {
      std::printf("(the fast path's rows are left out: their queues could not be defined)\n");
    } else {
      // 1 and 8 applications each on queues of their own, then 8 on the one shared queue.
      struct Row {
        int Count;
        bool Shared;
      };
      const Row rows[] = {{1, false}, {kPathApplications, false}, {kPathApplications, true}};
      std::vector<PathFigures> agent, fast;
      for (const Row &r : rows) {
        agent.push_back(measure_path(self, r.Count, seconds, false, r.Shared));
        fast.push_back(measure_path(self, r.Count, seconds, true, r.Shared));
      }
      qm.End();
      bool kernelFailed = false;
      const KernelFigures kernel = kernel_figures(self, root.dir(), &kernelFailed);
      if (kernelFailed) rc = 1;
      std::printf("\n1 KiB messages through an agent and on the fast path, beside the kernel's own put or get in "
                  "process (each timed apart, in the same batches), each application's and connection's own time, "
                  "load average %.2f; \"processor time\" is the application's or the connection's thread's own "
                  "(an agent's not in it), which other work on the machine leaves as it is:\n",
                  kjmbench::LoadAverage());
      for (size_t i = 0; i < std::size(rows); ++i) {
        const int count = rows[i].Count;
        // The kernel's figure has a queue for each connection: beside the shared queue's row it has none.
        const bool own = !rows[i].Shared;
        const double kernelPut = own ? kernel.PutMicros[count > 1] : 0;
        const double kernelGet = own ? kernel.GetMicros[count > 1] : 0;
        char who[48];
        std::snprintf(who, sizeof who, "%d application%s%s", count, count > 1 ? "s" : "",
                      rows[i].Shared ? ", one queue" : "");
        char what[80];
        std::snprintf(what, sizeof what, "non-persistent put, %s", who);
        print_micros(what, agent[i].PutMicros, fast[i].PutMicros, kernelPut);
        print_micros("  processor time", agent[i].PutCpuMicros, fast[i].PutCpuMicros,
                     own ? kernel.PutCpuMicros[count > 1] : 0);
        std::snprintf(what, sizeof what, "non-persistent get, %s", who);
        print_micros(what, agent[i].GetMicros, fast[i].GetMicros, kernelGet);
        print_micros("  processor time", agent[i].GetCpuMicros, fast[i].GetCpuMicros,
                     own ? kernel.GetCpuMicros[count > 1] : 0);
        std::snprintf(what, sizeof what, "persistent put + commit, %s", who);
        print_micros(what, agent[i].CommitMicros, fast[i].CommitMicros, 0);
        if (agent[i].Reported != count || fast[i].Reported != count)
          std::printf("(of %d applications %d through an agent and %d on the fast path reported)\n", count,
                      agent[i].Reported, fast[i].Reported);
      }
      std::printf("targets: a non-persistent put or get on the fast path at most 1.30 x the kernel's, and at least "
                  "3 x fewer microseconds than through an agent\n");
    }
  }

  qm.End();
  return rc;
}
