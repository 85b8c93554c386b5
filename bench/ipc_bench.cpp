// Cost of the packet IPC between two processes: the round trip of a small
// request and its reply through an agent's set with cached packets, and the
// throughput of a 1 MiB body sent in pieces and answered with a small reply.
// In a private data root made for the run; the agent is this program started
// again. Beside them, in the same run, the machine's own ways of doing the same
// between two processes: a Unix-socket pair (a small message and its answer;
// 1 MiB in 8 KiB writes and a small answer), a futex hand-over and a hand-over
// through a shared word both sides watch; the table at the end compares.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_root.h"
#include "common_services.h"
#include "ipc_codes.h"
#include "ipc_segments.h"
#include "private_storage.h"
#include "shared_memory_sets.h"

extern char **environ;

namespace {

constexpr uint16_t kIpcAttributes = 0x4108;
constexpr const char *kIpcSubpool = "QM1/@ipcc";
constexpr uint32_t kPacketSize = 8192;
constexpr uint32_t kBigBody = 1u << 20;

kjmbench::Root *benchRoot = nullptr;
SubpoolHandle hsp{};
IpcHandle ipcc = zcpNULL_IPC_HANDLE, agent = zcpNULL_IPC_HANDLE;
HSHMEMB client = NULL_HSHMEMB;
pid_t agentPid = -1;

template <typename T>
std::string words(const T &h) {
  uint32_t w[sizeof(T) / 4];
  std::memcpy(w, &h, sizeof h);
  std::string text;
  for (size_t i = 0; i < sizeof h / 4; ++i) text += (i ? "," : "") + std::to_string(w[i]);
  return text;
}
template <typename T>
T from_words(const char *text) {
  uint32_t w[sizeof(T) / 4] = {};
  for (size_t i = 0; i < sizeof w / 4 && *text != '\0'; ++i) {
    char *end = nullptr;
    w[i] = static_cast<uint32_t>(std::strtoul(text, &end, 10));
    text = *end == ',' ? end + 1 : end;
  }
  T h;
  std::memcpy(&h, w, sizeof h);
  return h;
}

template <typename T>
T *body_of(const HSHMEMB &h) {
  void *p = nullptr;
  return xcsHSHMEMBtoPTRFn(&h, &p) == 0 ? static_cast<T *>(zcpPacketBody(static_cast<IpcPacket *>(p))) : nullptr;
}

bool send_header(const HSHMEMB &link, const char *id, uint32_t code, uint32_t length) {
  HSHMEMB p = NULL_HSHMEMB;
  if (zcpCreatePacket(link, length, &p) != 0) return false;
  auto *r = body_of<IpcRequestHeader>(p);
  std::memcpy(r->Identifier, id, 4);
  r->Code = code;
  r->Reserved = 0;
  if (zcpSendOnLink(link, NULL_HSHMEMB, p) == 0) return true;
  zcpDeletePacket(link, p);
  return false;
}

// One request and its reply, as the application library makes them.
bool round_trip(const char *id, uint32_t code) {
  HSHMEMB reply = NULL_HSHMEMB;
  return send_header(client, id, code, sizeof(IpcConnRequestHeader)) &&
         zcpReceiveOnLink(client, &reply, nullptr, 30) == 0 && zcpDeletePacket(client, reply) == 0;
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

bool set_up() {
  benchRoot = new kjmbench::Root();
  if (!benchRoot->started()) return false;
  const std::string &root = benchRoot->dir();
  if (xcsInitialize(xcsINIT_CREATE, kIpcAttributes, kIpcSubpool, root.c_str(), &hsp) != 0) return false;
  if (zcpCreateIPC(hsp, "IPCCSet", zcpNULL_IPC_HANDLE, 1, &ipcc, 4u << 20, zcpIPC_PREBUILT_LINK, 0, kPacketSize,
                   kPacketSize, 10) != 0 ||
      zcpCreateIPC(hsp, nullptr, ipcc, 1, &agent, 1u << 20, zcpIPC_CACHED_PACKETS, 0, kPacketSize, kPacketSize,
                   -1) != 0 ||
      zcpConnectLink(hsp, nullptr, 0, agent, zcpLINK_CLIENT, 30, &client) != 0)
    return false;
  std::string self = "/proc/self/exe", flag = "--ipc-agent", dir = root, handle = words(agent);
  char *args[] = {self.data(), flag.data(), dir.data(), handle.data(), nullptr};
  if (posix_spawn(&agentPid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return false;
  for (int i = 0; i < 30000 && !exists(root + "/ready"); ++i) usleep(1000);
  return exists(root + "/ready");
}

void tear_down() {
  if (agentPid > 0) {
    round_trip("ZMDI", ipcZMDI);
    int status = 0;
    waitpid(agentPid, &status, 0);
  }
  if (std::memcmp(agent.StrucId, "ZCPH", 4) == 0) {
    zcpDisconnectLink(client, 0);
    zcpDeleteIPC(agent, 0);
  }
  if (std::memcmp(ipcc.StrucId, "ZCPH", 4) == 0) zcpDeleteIPC(ipcc, 1);
  if (hsp.Kind != 0) xcsTerminate(hsp, xcsTERM_DESTROY);
  delete benchRoot;
}

void BM_SmallRequestRoundTrip(benchmark::State &state) {
  kjmbench::PeerCpu peer(agentPid);
  for (auto _ : state) {
    if (!round_trip("ZMIN", ipcZMIN)) {
      state.SkipWithError("request or reply");
      break;
    }
  }
  peer.Finish(state);
  state.SetLabel("cached packets, two processes");
}
BENCHMARK(BM_SmallRequestRoundTrip)->UseRealTime();

void BM_MiBBodyInPieces(benchmark::State &state) {
  std::vector<unsigned char> body(kBigBody, 0x5A);
  IpcConnRequestHeader h{};
  std::memcpy(h.Request.Identifier, "ZMPU", 4);
  h.Request.Code = ipcZMPU;
  std::memcpy(body.data(), &h, sizeof h);
  kjmbench::PeerCpu peer(agentPid);
  for (auto _ : state) {
    HSHMEMB reply = NULL_HSHMEMB;
    if (zcpSendSegments(client, NULL_HSHMEMB, body.data(), kBigBody, 30) != 0 ||
        zcpReceiveOnLink(client, &reply, nullptr, 30) != 0 || zcpDeletePacket(client, reply) != 0) {
      state.SkipWithError("pieces or reply");
      break;
    }
  }
  peer.Finish(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigBody);
  state.SetLabel("8192-byte packets");
}
BENCHMARK(BM_MiBBodyInPieces)->UseRealTime()->Unit(benchmark::kMillisecond);

/* ---- the baselines: the same work between two processes without the IPC ---------------- */

bool full_read(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool full_write(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A peer on the other end of a Unix-socket pair: answers every `in` bytes with `out`,
// until this end is closed.
pid_t socket_peer(int fd, int ours, size_t in, size_t out) {
  pid_t pid = fork();
  if (pid == 0) {
    close(ours);
    std::vector<char> buffer(in > out ? in : out);
    while (full_read(fd, buffer.data(), in) && full_write(fd, buffer.data(), out)) {
    }
    _exit(0);
  }
  return pid;
}

void socket_pair_run(benchmark::State &state, size_t request, size_t piece) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t peerPid = socket_peer(sv[1], sv[0], request, 64);
  close(sv[1]);
  std::vector<char> body(request, 0x5A);
  char reply[64];
  kjmbench::PeerCpu peer(peerPid);
  for (auto _ : state) {
    bool ok = true;
    for (size_t at = 0; ok && at < request; at += piece) ok = full_write(sv[0], body.data() + at, std::min(piece, request - at));
    if (!ok || !full_read(sv[0], reply, sizeof reply)) {
      state.SkipWithError("socket");
      break;
    }
  }
  peer.Finish(state);
  close(sv[0]);
  int status = 0;
  waitpid(peerPid, &status, 0);
}

void BM_UnixSocketRoundTrip(benchmark::State &state) {
  socket_pair_run(state, sizeof(IpcConnRequestHeader) + zcpPACKET_OVERHEAD, 1u << 20);
  state.SetLabel("baseline: a small message and its answer");
}
BENCHMARK(BM_UnixSocketRoundTrip)->UseRealTime();

void BM_UnixSocketMiB(benchmark::State &state) {
  socket_pair_run(state, kBigBody, kPacketSize);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigBody);
  state.SetLabel("baseline: 1 MiB in 8 KiB writes and an answer");
}
BENCHMARK(BM_UnixSocketMiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two processes passing a turn through a futex word: the kernel's cheapest sleep and
// wake. The word counts turns: odd is the peer's, even this side's.
void BM_FutexHandOverRoundTrip(benchmark::State &state) {
  auto *word = static_cast<uint32_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *word = 0;
  // Waits while the word holds `from`; returns what it holds then.
  auto wait_past = [](uint32_t *w, uint32_t from) {
    uint32_t v;
    while ((v = __atomic_load_n(w, __ATOMIC_ACQUIRE)) == from) syscall(SYS_futex, w, FUTEX_WAIT, v, nullptr, nullptr, 0);
    return v;
  };
  auto hand = [](uint32_t *w, uint32_t value) {
    __atomic_store_n(w, value, __ATOMIC_RELEASE);
    syscall(SYS_futex, w, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  };
  const pid_t peerPid = fork();
  if (peerPid == 0) {
    for (uint32_t mine = 0;;) {
      const uint32_t turn = wait_past(word, mine);
      if (__atomic_load_n(word + 1, __ATOMIC_ACQUIRE) != 0) _exit(0);
      mine = turn + 1;
      hand(word, mine);
    }
  }
  kjmbench::PeerCpu peer(peerPid);
  uint32_t turn = 0;
  for (auto _ : state) {
    hand(word, ++turn);
    turn = wait_past(word, turn);
  }
  peer.Finish(state);
  __atomic_store_n(word + 1, 1u, __ATOMIC_RELEASE);
  hand(word, turn + 1);
  int status = 0;
  waitpid(peerPid, &status, 0);
  munmap(word, 4096);
  state.SetLabel("reference: futex hand-over and back");
}
BENCHMARK(BM_FutexHandOverRoundTrip)->UseRealTime();

// Two processes passing a turn through a shared word that each watches without
// sleeping: the floor under the IPC's own spinning hand-over.
void BM_SpinHandOverRoundTrip(benchmark::State &state) {
  kjmbench::SpinHandOver handOver;
  if (!handOver.Ready()) {
    state.SkipWithError("no peer process");
    return;
  }
  kjmbench::PeerCpu peer(handOver.Peer());
  for (auto _ : state) handOver.RoundTrip();
  peer.Finish(state);
  state.SetLabel("reference: a word watched by both sides, there and back");
}
BENCHMARK(BM_SpinHandOverRoundTrip)->UseRealTime();

// The agent: a server link on the set; answers each request with a small reply,
// reassembling bodies that come in pieces, until a disconnect.
int agent_main(const char *root, const char *handle) {
  SubpoolHandle own{};
  if (xcsInitialize(xcsINIT_CONNECT, kIpcAttributes, kIpcSubpool, root, &own) != 0) return 1;
  const IpcHandle set = from_words<IpcHandle>(handle);
  HSHMEMB server = NULL_HSHMEMB;
  if (zcpConnectLink(own, nullptr, 1, set, zcpLINK_SERVER, -1, &server) != 0) return 2;
  if (FILE *f = std::fopen((std::string(root) + "/ready").c_str(), "w")) std::fclose(f);
  int rc = 0;
  for (bool more = true; more && rc == 0;) {
    HSHMEMB req = NULL_HSHMEMB;
    if (zcpReceiveOnLink(server, &req, nullptr, 60) != 0) {
      rc = 3;
      break;
    }
    const auto *r = body_of<IpcRequestHeader>(req);
    const uint32_t code = r->Code;
    if (code == ipcZMSX) {
      void *whole = nullptr;
      uint32_t length = 0;
      if (zcpReceiveSegments(server, req, 2 * kBigBody, 30, &whole, &length) != 0) rc = 4;
      else
        xcsFreeMem(26, whole);
    } else if (zcpDeletePacket(server, req) != 0) {
      rc = 5;
    }
    more = code != ipcZMDI;
    if (rc == 0 && !send_header(server, "ZRIN", code + 1000, sizeof(IpcReplyHeader))) rc = 6;
  }
  zcpDisconnectLink(server, 1);
  xcsTerminate(own, xcsTERM_DISCONNECT);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--ipc-agent") == 0) return agent_main(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "ipc_bench: cannot set up the IPC sets and the agent\n");
    tear_down();
    return 1;
  }
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const int missed = kjmbench::PrintBaselines(
      reporter, {{"small IPC request + reply, two processes", "BM_SmallRequestRoundTrip/real_time",
                  "Unix-socket pair", "BM_UnixSocketRoundTrip/real_time", false, 0.5},
                 {"small IPC request + reply (futex reference)", "BM_SmallRequestRoundTrip/real_time",
                  "futex hand-over", "BM_FutexHandOverRoundTrip/real_time", false, 0},
                 {"small IPC request + reply (spin reference)", "BM_SmallRequestRoundTrip/real_time",
                  "watched-word hand-over", "BM_SpinHandOverRoundTrip/real_time", false, 0},
                 {"1 MiB body in 8 KiB pieces", "BM_MiBBodyInPieces/real_time", "Unix-socket transfer",
                  "BM_UnixSocketMiB/real_time", true, 0.5}});
  benchmark::Shutdown();
  tear_down();
  return missed;
}
