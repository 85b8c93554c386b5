// 1 KiB non-persistent put and get pairs over a client connection: this
// program links the client library alone and reaches a running queue
// manager's listener runkjlsr on loopback through KJSERVER and its default
// server-connection channel, whose agent makes each call. Beside it, measured
// by the same program in the same run: the same bytes as a raw TCP request and
// reply on loopback with no-delay against an echo thread of this process (a
// put request of the call's size answered by a reply of the put reply's size,
// then a get request answered by the get reply's): the limit of the wire
// without the agent and the queue manager. The target is at least 0.4 times
// the raw rate per call (a time of at most 2.5 times the raw one).
//
// The pairs run twice, through two listeners of the same queue manager: one whose
// server-connection agents make their calls through the queue manager's agent (the
// standard binding, KJ_CONNECT_TYPE=STANDARD in its environment) and one whose agents
// take the fast path (the CHANNELS stanza's KJIBindType=FASTPATH): the kernel runs on
// the agent's own thread in the listener, which saves the second hop of every call.
// The fast path needs the product's user, so a run started as root becomes kjm first
// (the queue manager, its listeners and the client alike); otherwise only the standard
// row is measured. The load average is printed beside the figures.
//
// The queue manager is run as the other benchmarks run theirs (running_queue_manager.h).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_baselines.h"
#include "bench_commands.h"
#include "bench_root.h"
#include "kjmc.h"
#include "loopback_sockets.h"
#include "running_queue_manager.h"

namespace {

constexpr const char *kQM = "CLI.QM";
constexpr const char *kDirectory = "CLI!QM";
constexpr const char *kQueue = "TEST.Q";
constexpr const char *kChannel = "SYSTEM.DEF.SVRCONN";
constexpr size_t kData = 1024;
// A call's wire form: the segment header and the call header, then its structures and data.
constexpr size_t kCallHeader = 44;
constexpr size_t kPutRequest = kCallHeader + sizeof(KJMD) + sizeof(KJPMO) + kData;
constexpr size_t kPutReply = kCallHeader + sizeof(KJMD) + sizeof(KJPMO);
constexpr size_t kGetRequest = kCallHeader + sizeof(KJMD) + sizeof(KJGMO) + 4;
constexpr size_t kGetReply = kGetRequest + kData;

std::string padded(const std::string &s, size_t n) {
  std::string p = s.substr(0, n);
  p.resize(n, ' ');
  return p;
}

// The processor time per pair of every process of the run (this one, the listeners and the queue
// manager's programs): on a loaded machine far steadier than the wall time, and it counts the hop to
// the queue manager's agent that the fast path saves.
void CountAllProcessorTime(benchmark::State &state, double before) {
  state.counters["all_cpu_ns"] =
      benchmark::Counter((kjmbench::ProcessTreeSeconds() - before) * 1e9, benchmark::Counter::kAvgIterations);
}

// Every repetition's wall time and processor time per pair, by benchmark: the medians are the figures.
class MedianReporter : public kjmbench::RecordingReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      const double scale = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      Figures &f = figures[r.benchmark_name()];
      f.wall.push_back(r.GetAdjustedRealTime() * scale);
      if (auto it = r.counters.find("all_cpu_ns"); it != r.counters.end()) f.cpu.push_back(it->second.value);
    }
    RecordingReporter::ReportRuns(runs);
  }
  struct Figures {
    std::vector<double> wall, cpu;
  };
  // The median of the benchmark's wall (or processor) times per pair, 0 when it did not run.
  double Median(const std::string &name, bool cpu) const {
    auto it = figures.find(name);
    if (it == figures.end()) return 0;
    std::vector<double> v = cpu ? it->second.cpu : it->second.wall;
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, Figures> figures;
};

// The listeners' ports by binding (0 standard, 1 fast path); empty when that listener did not start.
std::string ports[2];

// A client connection through the binding's listener, with the queue open for output and input.
struct ClientConnection {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  int32_t reason = 0;
  explicit ClientConnection(int binding) {
    setenv("KJSERVER", (std::string(kChannel) + "/TCP/127.0.0.1(" + ports[binding] + ")").c_str(), 1);
    int32_t cc = 0;
    KJCONN(padded(kQM, 48).c_str(), &hconn, &cc, &reason);
    if (cc == KJCC_FAILED) return;
    KJOD od = KJOD_DEFAULT;
    std::memcpy(od.ObjectName, padded(kQueue, 48).data(), 48);
    KJOPEN(hconn, &od, KJOO_OUTPUT | KJOO_INPUT_SHARED, &hobj, &cc, &reason);
  }
  ~ClientConnection() {
    int32_t cc = 0, rs = 0;
    if (hobj != KJHO_UNUSABLE_HOBJ) KJCLOSE(hconn, &hobj, KJCO_NONE, &cc, &rs);
    if (hconn != KJHC_UNUSABLE_HCONN) KJDISC(&hconn, &cc, &rs);
  }
  bool ready() const { return hobj != KJHO_UNUSABLE_HOBJ; }
};

// Range 0: the listener's binding, 0 standard, 1 fast path.
void BM_ClientPutGetPair(benchmark::State &state) {
  const int binding = static_cast<int>(state.range(0));
  if (ports[binding].empty()) {
    state.SkipWithError("that listener did not start");
    return;
  }
  ClientConnection c(binding);
  if (!c.ready()) {
    state.SkipWithError(("the connect or open failed, reason " + std::to_string(c.reason)).c_str());
    return;
  }
  const KJHCONN hconn = c.hconn;
  const KJHOBJ hobj = c.hobj;
  std::vector<char> data(kData, 'c'), got(kData);
  int32_t cc = 0, rs = 0;
  const double cpuBefore = kjmbench::ProcessTreeSeconds();
  for (auto _ : state) {
    KJMD md = KJMD_DEFAULT;
    KJPMO pmo = KJPMO_DEFAULT;
    md.Persistence = KJPER_NOT_PERSISTENT;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    KJPUT(hconn, hobj, &md, &pmo, static_cast<int32_t>(kData), data.data(), &cc, &rs);
    if (cc != KJCC_OK) {
      state.SkipWithError(("put failed, reason " + std::to_string(rs)).c_str());
      break;
    }
    KJMD gmd = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_NO_SYNCPOINT;
    int32_t length = 0;
    KJGET(hconn, hobj, &gmd, &gmo, static_cast<int32_t>(kData), got.data(), &length, &cc, &rs);
    if (cc != KJCC_OK || length != static_cast<int32_t>(kData)) {
      state.SkipWithError(("get failed, reason " + std::to_string(rs)).c_str());
      break;
    }
  }
  CountAllProcessorTime(state, cpuBefore);
}
BENCHMARK(BM_ClientPutGetPair)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The echo thread's end of the raw exchange: each request of one size answered with the other's.
class Echo : public kjmbench::LoopbackPeer {
 public:
  Echo()
      : LoopbackPeer([](int fd) {
          std::vector<char> in(kPutRequest), out(kGetReply, 'r');
          while (kjmbench::read_all(fd, in.data(), kPutRequest) && kjmbench::write_all(fd, out.data(), kPutReply) &&
                 kjmbench::read_all(fd, in.data(), kGetRequest) && kjmbench::write_all(fd, out.data(), kGetReply)) {
          }
        }) {}
};

void BM_RawTcpRequestReplyPair(benchmark::State &state) {
  Echo echo;
  const int fd = kjmbench::connect_no_delay(echo.port());
  std::vector<char> out(kPutRequest, 'p'), in(kGetReply);
  const double cpuBefore = kjmbench::ProcessTreeSeconds();
  for (auto _ : state) {
    if (!kjmbench::write_all(fd, out.data(), kPutRequest) || !kjmbench::read_all(fd, in.data(), kPutReply) ||
        !kjmbench::write_all(fd, out.data(), kGetRequest) || !kjmbench::read_all(fd, in.data(), kGetReply)) {
      state.SkipWithError("the raw exchange broke");
      break;
    }
  }
  CountAllProcessorTime(state, cpuBefore);
  if (fd >= 0) close(fd);
}
BENCHMARK(BM_RawTcpRequestReplyPair)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A listener on a port the system chooses, its agents on the standard binding or (fast) as the
// queue manager's stanza says; the port, or empty when it did not start.
std::string start_listener(const std::string &root, bool fast, pid_t *listener) {
  if (!fast) setenv("KJ_CONNECT_TYPE", "STANDARD", 1);
  *listener = kjmbench::spawn({kjmbench::RunningQueueManager::bin() + "runkjlsr", "-m", kQM, "-t", "TCP", "-p", "0"});
  unsetenv("KJ_CONNECT_TYPE");
  const std::string portFile = root + "/qmgrs/" + kDirectory + "/listener." + std::to_string(*listener) + ".port";
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(portFile);
    int port = 0;
    if (in >> port && port > 0) return std::to_string(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

// The server-connection agents of the queue manager's listeners take the fast path unless their
// environment says otherwise.
bool ask_fast_path(const std::string &root) {
  const std::string ini = root + "/qmgrs/" + kDirectory + "/qm.ini";
  std::ofstream out(ini, std::ios::app);
  out << "CHANNELS:\n   KJIBindType=FASTPATH\n";
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char **argv) {
  kjmbench::PrepareForCommands("client_connection_bench");
  const bool product = kjmbench::BecomeProductUser();
  benchmark::Initialize(&argc, argv);
  int status = 1;
  {
    kjmbench::Root root;
    if (root.dir().empty()) {
      std::fprintf(stderr, "client_connection_bench: no data root\n");
      return 1;
    }
    kjmbench::RunningQueueManager qm(root, kQM, kDirectory);
    if (!qm.Start("client_connection_bench")) return 1;
    pid_t listeners[2] = {-1, -1};
    ports[0] = start_listener(root.dir(), false, &listeners[0]);
    if (!product)
      std::printf("(the fast path's row is left out: the run is not the product's user \"kjm\" and cannot become it)\n");
    else if (!ask_fast_path(root.dir()))
      std::printf("(the fast path's row is left out: the queue manager's qm.ini cannot be written)\n");
    else
      ports[1] = start_listener(root.dir(), true, &listeners[1]);
    if (ports[0].empty()) {
      std::fprintf(stderr, "client_connection_bench: the listener did not start\n");
    } else {
      double load[3] = {};
      const int loads = getloadavg(load, 3);
      std::printf("load average %.2f %.2f %.2f\n", loads > 0 ? load[0] : 0.0, loads > 1 ? load[1] : 0.0,
                  loads > 2 ? load[2] : 0.0);
      MedianReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      // Medians over the repetitions (--benchmark_repetitions; one run gives its own figures).
      const std::string rawName = "BM_RawTcpRequestReplyPair/real_time";
      const double rawWall = reporter.Median(rawName, false), rawCpu = reporter.Median(rawName, true);
      const char *names[2] = {"standard agents", "fast-path agents"};
      double wall[2], cpu[2];
      std::printf("\n%-26s %12s %12s %14s %16s  %s\n", "1 KiB put+get pairs", "wall us", "all cpu us", "x raw time",
                  "per call x raw", "target");
      std::printf("%-26s %12.1f %12.1f %14s %16s\n", "raw TCP, same bytes", rawWall / 1e3, rawCpu / 1e3, "1.00", "1.00");
      for (int binding = 0; binding < 2; ++binding) {
        const std::string name = "BM_ClientPutGetPair/" + std::to_string(binding) + "/real_time";
        wall[binding] = reporter.Median(name, false);
        cpu[binding] = reporter.Median(name, true);
        if (wall[binding] <= 0 || rawWall <= 0) {
          std::printf("%-26s (not run)\n", names[binding]);
          continue;
        }
        const double rate = rawWall / wall[binding];
        std::printf("%-26s %12.1f %12.1f %14.2f %16.2f  >= 0.40 x per call%s\n", names[binding], wall[binding] / 1e3,
                    cpu[binding] / 1e3, wall[binding] / rawWall, rate, rate >= 0.4 ? "" : "  MISSED");
      }
      if (wall[0] > 0 && wall[1] > 0)
        std::printf("fast-path agents against standard ones: %.2f x the wall time, %.2f x the processor time of a pair\n",
                    wall[1] / wall[0], cpu[0] > 0 ? cpu[1] / cpu[0] : 0.0);
      if (getloadavg(load, 3) > 0) std::printf("load average after the run %.2f\n", load[0]);
      auto standard = reporter.results.find("BM_ClientPutGetPair/0/real_time"),
           fast = reporter.results.find("BM_ClientPutGetPair/1/real_time");
      // The run counts when the standard row was measured; the fast path's may be left out (above).
      status = standard != reporter.results.end() && (!product || fast != reporter.results.end()) ? 0 : 1;
    }
    for (pid_t listener : listeners) {
      if (listener <= 0) continue;
      kill(listener, SIGTERM);
      kjmbench::wait_for(listener);
    }
  }
  benchmark::Shutdown();
  return status;
}
