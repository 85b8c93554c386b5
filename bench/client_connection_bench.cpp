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
// The queue manager is run as the other benchmarks run theirs (running_queue_manager.h).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_baselines.h"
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

KJHCONN hconn = KJHC_UNUSABLE_HCONN;
KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;

void BM_ClientPutGetPair(benchmark::State &state) {
  std::vector<char> data(kData, 'c'), got(kData);
  int32_t cc = 0, rs = 0;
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
}
BENCHMARK(BM_ClientPutGetPair)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
  for (auto _ : state) {
    if (!kjmbench::write_all(fd, out.data(), kPutRequest) || !kjmbench::read_all(fd, in.data(), kPutReply) ||
        !kjmbench::write_all(fd, out.data(), kGetRequest) || !kjmbench::read_all(fd, in.data(), kGetReply)) {
      state.SkipWithError("the raw exchange broke");
      break;
    }
  }
  if (fd >= 0) close(fd);
}
BENCHMARK(BM_RawTcpRequestReplyPair)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The listener on a port the system chooses; the port, or empty when it did not start.
std::string start_listener(const std::string &root, pid_t *listener) {
  *listener = kjmbench::spawn({kjmbench::RunningQueueManager::bin() + "runkjlsr", "-m", kQM, "-t", "TCP", "-p", "0"});
  const std::string portFile = root + "/qmgrs/" + kDirectory + "/listener." + std::to_string(*listener) + ".port";
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(portFile);
    int port = 0;
    if (in >> port && port > 0) return std::to_string(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

bool open_queue() {
  int32_t cc = 0, rs = 0;
  KJCONN(padded(kQM, 48).c_str(), &hconn, &cc, &rs);
  if (cc == KJCC_FAILED) {
    std::fprintf(stderr, "client_connection_bench: the client connect failed, reason %d\n", rs);
    return false;
  }
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, padded(kQueue, 48).data(), 48);
  KJOPEN(hconn, &od, KJOO_OUTPUT | KJOO_INPUT_SHARED, &hobj, &cc, &rs);
  if (cc != KJCC_OK) std::fprintf(stderr, "client_connection_bench: the open failed, reason %d\n", rs);
  return cc == KJCC_OK;
}

}  // namespace

int main(int argc, char **argv) {
  kjmbench::PrepareForCommands("client_connection_bench");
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
    pid_t listener = -1;
    const std::string port = start_listener(root.dir(), &listener);
    if (port.empty()) {
      std::fprintf(stderr, "client_connection_bench: the listener did not start\n");
    } else {
      setenv("KJSERVER", (std::string(kChannel) + "/TCP/127.0.0.1(" + port + ")").c_str(), 1);
      const bool ready = open_queue();
      kjmbench::RecordingReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      int32_t cc = 0, rs = 0;
      if (hobj != KJHO_UNUSABLE_HOBJ) KJCLOSE(hconn, &hobj, KJCO_NONE, &cc, &rs);
      if (hconn != KJHC_UNUSABLE_HCONN) KJDISC(&hconn, &cc, &rs);
      (void)kjmbench::PrintBaselines(
          reporter, {{"1 KiB put+get pair, client connection", "BM_ClientPutGetPair/real_time",
                      "raw TCP request+reply pairs, same bytes", "BM_RawTcpRequestReplyPair/real_time", false, 2.5}});
      auto ours = reporter.results.find("BM_ClientPutGetPair/real_time"),
           raw = reporter.results.find("BM_RawTcpRequestReplyPair/real_time");
      if (ours != reporter.results.end() && raw != reporter.results.end())
        std::printf("per call: client %.0f /s, raw %.0f /s, %.2f x the raw rate (target >= 0.40 x)\n",
                    2e9 / ours->second.RealNs, 2e9 / raw->second.RealNs, raw->second.RealNs / ours->second.RealNs);
      status = ready ? 0 : 1;
    }
    if (listener > 0) {
      kill(listener, SIGTERM);
      kjmbench::wait_for(listener);
    }
  }
  benchmark::Shutdown();
  return status;
}
