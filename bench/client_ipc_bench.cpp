// Cost of a call through the application library's IPC client: the round trip
// of an empty call (a commit: a header-only request and its 20-byte reply) and
// a 1 MiB put, which travels in 64 KiB segments each acknowledged by the
// agent; beside them, measured by the same program, the machine's limit: a
// request and reply of the same sizes over a Unix stream socket to another
// process, and 1 MiB written through it with a small acknowledgement.
//
// The queue manager's side is this program started again: a scripted
// execution controller and agent in one process, serving real IPC links in a
// private data root made for the run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "common_services.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "kjmc.h"
#include "shared_memory_sets.h"
#include "zi/call_bodies.h"
#include "zi/control_bodies.h"

// main plays two parts: given --queue-manager and a directory it serves the IPC links, otherwise
// it forks the socket echo, starts itself again for the serving part, connects and runs four
// benchmarks. The two processes find each other through the data root, where a file named ready
// tells the parent that the links exist. The benchmarks share hconn and echoSocket and leave their
// seconds per operation in file-level variables, which main compares in pairs after the run.
// tear_down depends on order: it disconnects and closes the socket before it waits for the
// processes at the other ends.
extern char **environ;

namespace {

constexpr uint32_t kPacketSize = 8192;
constexpr int32_t kPacketData = 65536;
constexpr int32_t kMiB = 1 << 20;
// Taken from the IPC headers so that the socket exchange carries as many bytes as the empty call.
constexpr size_t kSmallRequest = sizeof(IpcConnRequestHeader), kSmallReply = sizeof(IpcReplyHeader);

kjmbench::Root *benchRoot = nullptr;
pid_t queueManager = -1, echo = -1;
int echoSocket = -1;
KJHCONN hconn = KJHC_UNUSABLE_HCONN;
// Zero means not measured, for instance when a filter left the benchmark out; main then skips that
// comparison.
double emptyCall = 0, socketRoundTrip = 0, miBPut = 0, socketMiB = 0; // seconds per operation

template <typename T>
T *body(const HSHMEMB &h) {
  // A packet is named by a handle, which must be turned into an address in this process before its
  // body can be read.
  void *p = nullptr;
  return xcsHSHMEMBtoPTRFn(&h, &p) == 0 && p != nullptr ? static_cast<T *>(zcpPacketBody(static_cast<IpcPacket *>(p)))
                                                       : nullptr;
}

bool reply(const HSHMEMB &link, const char *id, uint32_t code, uint32_t length, const void *out = nullptr,
           uint32_t outLength = 0) {
  // The packet belongs to this function until the send succeeds; a failed send leaves it here to
  // be deleted. The length covers header and payload together, so outLength may be at most length
  // less sizeof(IpcReplyHeader).
  HSHMEMB p = NULL_HSHMEMB;
  if (zcpCreatePacket(link, length, &p) != 0) return false;
  auto *r = body<IpcReplyHeader>(p);
  // Whatever the caller doesn't supply goes out as zeros: a ZRPU reply, for example, is zero
  // except for its identifier and code.
  std::memset(r, 0, length);
  std::memcpy(r->Identifier, id, 4);
  r->Code = code;
  if (out != nullptr) std::memcpy(r + 1, out, outLength);
  if (zcpSendOnLink(link, NULL_HSHMEMB, p) == 0) return true;
  zcpDeletePacket(link, p);
  return false;
}

// The agent: answers connect, commit, put (in segments), disconnect; quits at the end-thread request.
void agent_loop(HSHMEMB server) {
  for (bool more = true; more;) {
    HSHMEMB req = NULL_HSHMEMB;
    if (zcpReceiveOnLink(server, &req, nullptr, 60) != 0) break;
    auto *h = body<IpcSegmentHeader>(req);
    // Copied out now because h points into the packet, which is deleted before the later branches
    // choose their reply.
    const uint32_t code = h->Code, flags = h->Flags;
    // A middle segment is acknowledged by relabelling its own packet and sending it back, so it
    // isn't deleted here. A put of n segments thus gets n - 1 ZRSX packets, then one ZRPU for the
    // segment flagged last.
    if (code == ipcZMSX && (flags & zcpSEGMENT_LAST) == 0) {
      std::memcpy(h->Identifier, "ZRSX", 4);
      h->Code = ipcZRSX;
      if (zcpSendOnLink(server, NULL_HSHMEMB, req) != 0) break;
      continue;
    }
    zcpDeletePacket(server, req);
    if (code == ipcZMCO) {
      const int32_t out[] = {1, 819, 100 << 20, kPacketData, 0};
      reply(server, "ZRCO", ipcZRCO, sizeof(ziConnectReply), out, sizeof out);
    } else if (code == ipcZMSX || code == ipcZMPU) {
      reply(server, "ZRPU", ipcZRPU, sizeof(ziPutReply));
    } else if (code == ipcZMET) {
      more = false;
    } else {
      // A commit is answered here, since no branch names it: the reply is a bare header whose code
      // is the request's plus 1000.
      reply(server, "ZRXX", code + 1000, sizeof(IpcReplyHeader));
    }
  }
}

// The controller and the agent of one queue manager, until the application is done.
int queue_manager_main(const char *root) {
  SubpoolHandle hsp{};
  if (xcsInitialize(xcsINIT_CREATE, 0x4108, "QM1/@ipcc", root, &hsp) != 0) return 1;
  IpcHandle ipcc = zcpNULL_IPC_HANDLE, ipccp = zcpNULL_IPC_HANDLE, agent = zcpNULL_IPC_HANDLE;
  HSHMEMB controller = NULL_HSHMEMB, agentServer = NULL_HSHMEMB, own = NULL_HSHMEMB;
  // The order follows the handles: the agent set is created from ipcc, and both agent links need
  // the agent set.
  if (zcpCreateIPC(hsp, "IPCCSet", zcpNULL_IPC_HANDLE, 1, &ipcc, 8u << 20, zcpIPC_PREBUILT_LINK, 0, kPacketSize,
                   kPacketSize, 10) != 0 ||
      zcpCreateIPC(hsp, "IPCCPSet", zcpNULL_IPC_HANDLE, 1, &ipccp, 256u << 10, zcpIPC_PREBUILT_LINK, 0, kPacketSize,
                   kPacketSize, 10) != 0 ||
      zcpConnectLink(hsp, nullptr, 0, ipccp, zcpLINK_SERVER, 60, &controller) != 0 ||
      zcpCreateIPC(hsp, nullptr, ipcc, 1, &agent, 4u << 20, zcpIPC_CACHED_PACKETS, 0, kPacketSize, kPacketSize,
                   -1) != 0 ||
      zcpConnectLink(hsp, nullptr, 0, agent, zcpLINK_SERVER, -1, &agentServer) != 0 ||
      zcpCreateClientLink(agent, &own, 10, 1) != 0)
    return 2;
  // Written after the links are made, because set_up takes the file's existence as leave to
  // connect.
  if (FILE *f = std::fopen((std::string(root) + "/ready").c_str(), "w")) std::fclose(f);
  // The agent needs its own thread because both receive loops block, and the application talks to
  // both links.
  std::thread agentThread(agent_loop, agentServer);
  for (bool more = true; more;) {
    HSHMEMB req = NULL_HSHMEMB;
    if (zcpReceiveOnLink(controller, &req, nullptr, 60) != 0) break;
    const uint32_t code = body<IpcRequestHeader>(req)->Code;
    zcpDeletePacket(controller, req);
    if (code == ipcZMSA) {
      ziStartAgentReply r{};
      // One set serves both purposes, and one process is both controller and agent, hence the same
      // pid twice.
      r.AgentSet = r.ConnectSet = agent;
      r.ECPid = r.AgentPid = getpid();
      r.OwnLink = own;
      r.AgentLink = NULL_HSHMEMB;
      // reply writes the header itself, so the payload starts at ConnToken, the first field behind
      // it, and is shorter by the header's size.
      reply(controller, "ZRSA", ipcZRSA, ziSTART_AGENT_REPLY_LENGTH, &r.ConnToken,
            sizeof r - sizeof(IpcReplyHeader));
    } else {
      // The end request gets its answer too before the loop stops.
      reply(controller, "ZREN", ipcZREN, sizeof(IpcReplyHeader));
      more = code != ipcZMEN;
    }
  }
  // agent_loop uses agentServer until it ends, so the links and sets may go only after the join;
  // they are then released in reverse order of creation.
  agentThread.join();
  zcpDeleteClientLink(own);
  zcpDisconnectLink(agentServer, 0);
  zcpDisconnectLink(controller, 0);
  zcpDeleteIPC(agent, 0);
  zcpDeleteIPC(ipccp, 1);
  zcpDeleteIPC(ipcc, 1);
  xcsTerminate(hsp, xcsTERM_DESTROY);
  return 0;
}

// A single read or write on a stream may move fewer bytes than asked, so this repeats until n is
// used up. End of stream counts as failure, which is how echo_main learns that the parent has
// closed its end.
bool full_io(int fd, void *data, size_t n, bool write) {
  auto *p = static_cast<char *>(data);
  while (n > 0) {
    ssize_t done = write ? ::write(fd, p, n) : ::read(fd, p, n);
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

// The socket's far end: a length, that many bytes, and a reply of the small size.
void echo_main(int fd) {
  // The extra 4096 bytes leave room for the put header that BM_UnixSocketMiB sends with its 1 MiB;
  // a longer request ends the loop.
  std::vector<char> buffer(kMiB + 4096);
  char answer[kSmallReply] = {};
  for (uint32_t length = 0; full_io(fd, &length, sizeof length, false);) {
    if (length > buffer.size() || !full_io(fd, buffer.data(), length, false) ||
        !full_io(fd, answer, sizeof answer, true))
      break;
  }
  // Skips the exit handlers and stdio buffers inherited from the parent through fork.
  _exit(0);
}

// The length travels in host byte order, as both ends run on one machine. The cast is there
// because full_io takes one pointer type for both directions; writing doesn't change the data.
bool socket_exchange(const void *data, uint32_t length) {
  char answer[kSmallReply];
  return full_io(echoSocket, &length, sizeof length, true) &&
         full_io(echoSocket, const_cast<void *>(data), length, true) &&
         full_io(echoSocket, answer, sizeof answer, false);
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

bool set_up(const char *self) {
  benchRoot = new kjmbench::Root("QM1/@ipcc");
  if (!benchRoot->started()) return false;
  const std::string &root = benchRoot->dir();
  if (FILE *f = std::fopen((root + "/kjs.ini").c_str(), "w")) {
    std::fprintf(f, "AllQueueManagers:\n   DefaultPrefix=%s\nQueueManager:\n   Name=QM1\n   Prefix=%s\n"
                    "   Directory=QM1\n", root.c_str(), root.c_str());
    std::fclose(f);
  }
  std::string program = self, flag = "--queue-manager", dir = root;
  // Three arguments, matching the argc == 3 test by which main recognises the serving part.
  char *args[] = {program.data(), flag.data(), dir.data(), nullptr};
  if (posix_spawn(&queueManager, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return false;
  // Polls about once a millisecond, so it gives up after roughly 30 seconds.
  for (int i = 0; i < 30000 && !exists(root + "/ready"); ++i) usleep(1000);
  if (!exists(root + "/ready")) return false;
  std::string name = "QM1";
  name.resize(48, ' ');
  int32_t cc = -1, rs = -1;
  KJCONN(name.c_str(), &hconn, &cc, &rs);
  if (rs != 0) std::fprintf(stderr, "client_ipc_bench: connect gave %d/%d\n", cc, rs);
  return rs == 0;
}

// Also runs after a failed set_up, so each step first checks that its resource was obtained.
void tear_down() {
  if (hconn != KJHC_UNUSABLE_HCONN) {
    int32_t cc = -1, rs = -1;
    KJDISC(&hconn, &cc, &rs);
  }
  if (queueManager > 0) {
    int status = 0;
    waitpid(queueManager, &status, 0);
  }
  if (echoSocket >= 0) {
    // Closing comes before waiting: the echo process leaves its loop when its read meets the end
    // of the stream.
    close(echoSocket);
    int status = 0;
    waitpid(echo, &status, 0);
  }
  delete benchRoot;
}

// Runs the body per iteration and keeps the time of one operation.
template <typename F>
void timed(benchmark::State &state, double *perOperation, F body) {
  // The library may call a benchmark several times with growing iteration counts; the last
  // successful call's value stays. 1000 iterations in 0.005 s store 0.000005, printed as 5.00 us.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!body()) {
      state.SkipWithError("the exchange failed");
      return;
    }
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) *perOperation = spent.count() / static_cast<double>(state.iterations());
}

void BM_EmptyCallRoundTrip(benchmark::State &state) {
  timed(state, &emptyCall, [] {
    int32_t cc = -1, rs = -1;
    KJCMIT(hconn, &cc, &rs);
    return rs == 0;
  });
  state.SetLabel("KJCMIT through the IPC client");
}
// Real time, because much of a round trip is spent waiting for another process, which this
// thread's CPU time would miss.
BENCHMARK(BM_EmptyCallRoundTrip)->UseRealTime();

void BM_UnixSocketRoundTrip(benchmark::State &state) {
  char request[kSmallRequest] = {};
  timed(state, &socketRoundTrip, [&] { return socket_exchange(request, sizeof request); });
  state.SetLabel("16 bytes there, 20 back");
}
BENCHMARK(BM_UnixSocketRoundTrip)->UseRealTime();

void BM_MiBPut(benchmark::State &state) {
  std::vector<char> data(kMiB, 'x');
  KJMD md{};
  std::memcpy(md.StrucId, KJMD_STRUC_ID, 4);
  md.Version = KJMD_VERSION_2;
  KJPMO pmo{};
  std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
  pmo.Version = KJPMO_VERSION_2;
  timed(state, &miBPut, [&] {
    int32_t cc = -1, rs = -1;
    // No KJOPEN comes first: the scripted agent replies without reading the put's fields, so
    // handle 1 is just a number.
    KJPUT(hconn, 1, &md, &pmo, kMiB, data.data(), &cc, &rs);
    return rs == 0;
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
  state.SetLabel("KJPUT of 1 MiB in 64 KiB segments");
}
BENCHMARK(BM_MiBPut)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UnixSocketMiB(benchmark::State &state) {
  std::vector<char> data(kMiB + sizeof(ziPutRequest), 'x');
  timed(state, &socketMiB, [&] { return socket_exchange(data.data(), static_cast<uint32_t>(data.size())); });
  // Counts the payload without the put header, as BM_MiBPut does, so that both rates compare.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
  state.SetLabel("1 MiB and its put header there, 20 bytes back");
}
BENCHMARK(BM_UnixSocketMiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  // Must come first, or the serving process would itself fork an echo and run benchmarks.
  if (argc == 3 && std::strcmp(argv[1], "--queue-manager") == 0) return queue_manager_main(argv[2]);
  // The socket's far end starts first, before any thread of the common services exists.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  echo = fork();
  if (echo == 0) {
    // Were this copy left open, the echo process would hold its own peer open and not see the
    // stream end.
    close(pair[0]);
    echo_main(pair[1]);
  }
  close(pair[1]);
  echoSocket = pair[0];
  benchmark::Initialize(&argc, argv);
  if (!set_up(argv[0])) {
    std::fprintf(stderr, "client_ipc_bench: cannot set up the queue manager's side\n");
    tear_down();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (emptyCall > 0 && socketRoundTrip > 0)
    std::printf("empty call: %.2f us per round trip, Unix socket %.2f us: %.2f times the socket\n", emptyCall * 1e6,
                socketRoundTrip * 1e6, emptyCall / socketRoundTrip);
  // An operation moves 1 MiB, so the reciprocal of its seconds is MiB/s: 0.001 s prints as 1000 us
  // and 1000 MiB/s.
  if (miBPut > 0 && socketMiB > 0)
    std::printf("1 MiB put: %.0f us (%.0f MiB/s), Unix socket %.0f us (%.0f MiB/s): %.2f times the socket\n",
                miBPut * 1e6, 1 / miBPut, socketMiB * 1e6, 1 / socketMiB, miBPut / socketMiB);
  tear_down();
  return 0;
}
