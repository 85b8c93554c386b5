// A running queue manager (controller, agents, log writer, checkpoint
// process, all real processes) under load and malformed input: bursts of
// hundreds of connects at once, and random malformed requests from several
// applications to the controller and to agents. Whatever one connect or one
// request meets fails that connect or that connection alone: the queue
// manager keeps running and a well-formed application is served throughout.
// CI runs a size that takes seconds; KJM_LONG_TESTS=1 runs ten bursts and a
// minute of malformed requests.
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../source/cmd/control/demo_messages.h"
#include "common_services.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "ipc_sets.h"
#include "kjmc.h"
#include "peer_identity.h"
#include "queue_manager_fixture.h"
#include "test_queue_application.h"
#include "shared_memory_sets.h"
#include "zi/control_bodies.h"

namespace {

using kjmdemo::DatagramDescriptor;
using kjmdemo::Padded;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;
using std::chrono::seconds;

constexpr uint16_t kIpcAttributes = 0x4108;

bool LongRun() { return std::getenv("KJM_LONG_TESTS") != nullptr; }
bool Exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

void Save(const std::string &file, const std::string &text) {
  std::ofstream(file + ".new") << text;
  rename((file + ".new").c_str(), file.c_str());
}

// Burst: args root, tag, threads. Each thread connects, waits until every
// thread of the process has had its answer, and disconnects. Writes one
// "reason count" line per reason of the connects to root/answers/<tag>.
KJM_CHILD(connect_burst) {
  const std::string root = argv[1], tag = argv[2];
  const int threads = std::atoi(argv[3]);
  std::mutex lock;
  std::map<int32_t, int> reasons;
  std::atomic<int> answered{0};
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t)
    all.emplace_back([&] {
      KJHCONN h = KJHC_UNUSABLE_HCONN;
      int32_t cc = 0, rs = 0;
      KJCONN(Padded(kjmtest::kQM, 48).c_str(), &h, &cc, &rs);
      {
        std::lock_guard<std::mutex> g(lock);
        ++reasons[cc == 0 ? 0 : rs];
      }
      ++answered;
      for (int i = 0; i < 3000 && answered.load() < threads; ++i) usleep(10000);
      if (cc == 0) KJDISC(&h, &cc, &rs);
    });
  for (std::thread &t : all) t.join();
  std::string lines;
  for (const auto &[reason, count] : reasons) lines += std::to_string(reason) + " " + std::to_string(count) + "\n";
  Save(root + "/answers/" + tag, lines);
  return 0;
}

// The well-formed application: args root. Until root/witness.stop exists it
// puts and gets a message on its connection, and every tenth turn connects
// and disconnects once more beside it. Ends 1 with the failure in
// root/answers/witness, 0 after at least one turn without any.
KJM_CHILD(witness) {
  const std::string root = argv[1];
  auto failed = [&](const std::string &what, int32_t rs) {
    Save(root + "/answers/witness", what + " " + std::to_string(rs));
    return 1;
  };
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  KJHOBJ q = 0;
  int32_t cc = 0, rs = 0;
  if (const std::string step = kjmtest::OpenTestQueue(&h, &q, &rs); !step.empty()) return failed(step, rs);
  int turns = 0;
  for (; turns == 0 || !Exists(root + "/witness.stop"); ++turns) {
    const std::string data = "witness turn " + std::to_string(turns);
    KJMD md = DatagramDescriptor();
    KJPMO pmo{};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_2;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    KJPUT(h, q, &md, &pmo, static_cast<int32_t>(data.size()), const_cast<char *>(data.data()), &cc, &rs);
    if (cc != 0) return failed("put", rs);
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_3;
    gmo.Options = KJGMO_NO_SYNCPOINT | KJGMO_WAIT;
    gmo.WaitInterval = 30000;
    md = DatagramDescriptor();
    char buffer[64] = {};
    int32_t length = 0;
    KJGET(h, q, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rs);
    if (cc != 0 || std::string(buffer, static_cast<size_t>(length)) != data) return failed("get", rs);
    if (turns % 10 == 9) {
      // A connection is its thread's: the second one is made on a thread of its own.
      int32_t occ = 0, ors = 0;
      std::thread([&] {
        KJHCONN other = KJHC_UNUSABLE_HCONN;
        KJCONN(Padded(kjmtest::kQM, 48).c_str(), &other, &occ, &ors);
        if (occ == 0) KJDISC(&other, &occ, &ors);
      }).join();
      if (occ != 0) return failed("second connect", ors);
    }
    usleep(20000);
  }
  KJCLOSE(h, &q, 0, &cc, &rs);
  KJDISC(&h, &cc, &rs);
  Save(root + "/answers/witness", "served " + std::to_string(turns));
  return 0;
}

template <typename T>
T *BodyOf(const HSHMEMB &packet) {
  void *address = nullptr;
  if (packet.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&packet, &address) != 0) return nullptr;
  return static_cast<T *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
}

// One request on the link, proved for its body when prove; the reply's
// packet, or null when none came in time (or an error reply came).
HSHMEMB Ask(const std::string &root, HSHMEMB link, const std::string &body, bool prove) {
  HSHMEMB packet = NULL_HSHMEMB, reply = NULL_HSHMEMB;
  if (zcpCreatePacket(link, static_cast<uint32_t>(body.size()), &packet) != 0) return NULL_HSHMEMB;
  if (!body.empty()) std::memcpy(BodyOf<char>(packet), body.data(), body.size());
  int fd = -1;
  if (prove) zutProveIdentity(root.c_str(), kjmtest::kDir, link, body.data(), static_cast<uint32_t>(body.size()), &fd);
  if (zcpSendOnLink(link, NULL_HSHMEMB, packet) != 0) {
    zcpDeletePacket(link, packet);
  } else if (zcpReceiveOnLink(link, &reply, nullptr, 30) != 0) {
    reply = NULL_HSHMEMB;
  }
  zutEndIdentityProof(fd);
  return reply;
}

// Random bytes of the generator.
std::string Bytes(std::mt19937 &random, size_t n) {
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(random());
  return s;
}

std::string Header(const char *identifier, uint32_t code) {
  IpcRequestHeader h{};
  std::memcpy(h.Identifier, identifier, 4);
  h.Code = code;
  return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// A malformed request for the controller: random bytes, or one of its three
// requests with random fields; never a well-formed end from the owner.
std::string ControllerGarbage(std::mt19937 &random, bool owner) {
  static const uint32_t kCodes[] = {ipcZMSA, ipcZMEN, ipcZMSH, ipcZMST, 4242};
  const uint32_t code = kCodes[random() % 5];
  switch (random() % 4) {
    case 0: return Bytes(random, random() % 300);
    case 1: return Header("ZMxx", code) + Bytes(random, random() % 120);
    default:
      if (code == ipcZMSH && owner) return Header("ZMSH", ipcZMSH) + Bytes(random, random() % 8);
      return Header(code == ipcZMSA ? "ZMSA" : code == ipcZMEN ? "ZMEN" : "ZMSH", code) +
             Bytes(random, code == ipcZMSA ? 76 + random() % 40 : 16 + random() % 20);
  }
}

// Random requests to the controller: args root, seed, seconds, "stranger"
// to run as user 65534. Half of them are proved for their own body.
KJM_CHILD(controller_fuzzer) {
  const std::string root = argv[1];
  std::mt19937 random(static_cast<uint32_t>(std::atoi(argv[2])));
  const auto end = std::chrono::steady_clock::now() + seconds(std::atoi(argv[3]));
  const bool stranger = argc > 4 && std::string(argv[4]) == "stranger";
  if (stranger && !kjmtest::BecomeStranger()) return 9;
  SubpoolHandle hsp{};
  const std::string subpool = std::string(kjmtest::kDir) + "/@ipcc";
  if (xcsInitialize(xcsINIT_CONNECT, kIpcAttributes, subpool.c_str(), root.c_str(), &hsp) != 0) return 10;
  HSHMEMB link = NULL_HSHMEMB;
  if (zcpConnectLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, zcpLINK_CLIENT, 10, &link) != 0) return 11;
  int sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string body = ControllerGarbage(random, !stranger);
    // The owner's shutdowns carry a mode no end has; a stranger's are refused whatever they say.
    if (!stranger && body.size() >= 16 && std::memcmp(body.data(), "ZMSH", 4) == 0) {
      const uint32_t mode = 3 + random() % 1000;
      std::memcpy(&body[12], &mode, 4);
    }
    const HSHMEMB reply = Ask(root, link, body, random() % 2 == 0);
    if (reply.Set.Valid != 0) zcpDeletePacket(link, reply);
    ++sent;
  }
  zcpDisconnectLink(link, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return sent > 0 ? 0 : 12;
}

// An agent's connection made packet by packet, as the library makes it.
struct RawConnection {
  HSHMEMB Own = NULL_HSHMEMB, Agent = NULL_HSHMEMB;
  ziStartAgentReply Reply{};
};

bool RawConnect(const std::string &root, SubpoolHandle hsp, RawConnection *c) {
  HSHMEMB ec = NULL_HSHMEMB;
  if (zcpAttachLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, 10, &ec) != 0) return false;
  ziStartAgentRequest sa{};
  std::memcpy(sa.Header.Identifier, "ZMSA", 4);
  sa.Header.Code = ipcZMSA;
  sa.ProcessId = getpid();
  sa.ThreadId = 1;
  sa.Threaded = 1;
  const HSHMEMB reply = Ask(root, ec, std::string(reinterpret_cast<const char *>(&sa), sizeof sa), true);
  const auto *r = reply.Set.Valid != 0 ? BodyOf<ziStartAgentReply>(reply) : nullptr;
  if (r != nullptr) c->Reply = *r;
  if (reply.Set.Valid != 0) zcpDeletePacket(ec, reply);
  zcpDetachLink(ec, 1);
  if (r == nullptr || c->Reply.Header.CompCode != 0) return false;
  c->Own = c->Reply.OwnLink;
  if (zcpAttachLink(hsp, nullptr, 1, c->Reply.AgentSet, 10, &c->Own) != 0) return false;
  if (c->Reply.AgentConnect == 0) {
    c->Agent = c->Own;
    return true;
  }
  ziConnectThreadRequest st{};
  std::memcpy(st.Header.Identifier, "ZMST", 4);
  st.Header.Code = ipcZMST;
  st.ConnectSet = c->Reply.ConnectSet;
  st.AgentBlock = c->Reply.AgentBlock;
  const HSHMEMB zrst = Ask(root, c->Own, std::string(reinterpret_cast<const char *>(&st), sizeof st), false);
  const bool started = zrst.Set.Valid != 0 && BodyOf<IpcReplyHeader>(zrst)->CompCode == 0;
  if (zrst.Set.Valid != 0) zcpDeletePacket(c->Own, zrst);
  c->Agent = c->Reply.AgentLink;
  return started && zcpAttachLink(hsp, nullptr, 0, c->Reply.ConnectSet, 10, &c->Agent) == 0;
}

void RawDisconnect(const std::string &root, SubpoolHandle hsp, RawConnection *c) {
  if (c->Reply.AgentConnect != 0 && c->Agent.Set.Valid != 0) zcpDetachLink(c->Agent, 0);
  if (c->Own.Set.Valid != 0) zcpDetachLink(c->Own, 1);
  HSHMEMB ec = NULL_HSHMEMB;
  if (c->Reply.Header.CompCode == 0 && zcpAttachLink(hsp, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, 10, &ec) == 0) {
    ziEndAgentRequest en{};
    std::memcpy(en.Header.Identifier, "ZMEN", 4);
    en.Header.Code = ipcZMEN;
    en.ConnToken = c->Reply.ConnToken;
    en.AgentTag = c->Reply.AgentTag;
    en.ProcessId = getpid();
    en.ThreadId = 1;
    const HSHMEMB reply = Ask(root, ec, std::string(reinterpret_cast<const char *>(&en), sizeof en), true);
    if (reply.Set.Valid != 0) zcpDeletePacket(ec, reply);
    zcpDetachLink(ec, 1);
  }
  *c = RawConnection{};
}

// A malformed call for an agent: random bytes, a request of a real code with
// random contents, or a first segment announcing a random total.
std::string AgentGarbage(std::mt19937 &random) {
  static const char *const kIds[] = {"ZMBA", "ZMCL", "ZMCM", "ZMCO", "ZMGE", "ZMIN", "ZMOP",
                                     "ZMPU", "ZMP1", "ZMSE", "ZVxx", "ZXxx", "ZMCP", "ZMBG"};
  static const uint32_t kCodes[] = {ipcZMBA, ipcZMCL, ipcZMCM, ipcZMCO, ipcZMGE, ipcZMIN, ipcZMOP,
                                    ipcZMPU, ipcZMP1, ipcZMSE, 3001,    4001,    ipcZMCP, ipcZMBG};
  const size_t which = random() % (sizeof kCodes / sizeof kCodes[0]);
  switch (random() % 4) {
    case 0: return Bytes(random, 12 + random() % 600);
    case 1: {
      IpcSegmentHeader s{};
      std::memcpy(s.Identifier, "ZMSX", 4);
      s.Code = ipcZMSX;
      s.Flags = zcpSEGMENT_FIRST;
      s.Length = 64;
      s.Total = random();
      return std::string(reinterpret_cast<const char *>(&s), sizeof s) + Bytes(random, 64);
    }
    default: return Header(kIds[which], kCodes[which]) + Bytes(random, random() % 800);
  }
}

// Random calls to agents: args root, seed, seconds. Each connection takes
// requests until one ends it; then the next is made.
KJM_CHILD(agent_fuzzer) {
  const std::string root = argv[1];
  std::mt19937 random(static_cast<uint32_t>(std::atoi(argv[2])));
  const auto end = std::chrono::steady_clock::now() + seconds(std::atoi(argv[3]));
  SubpoolHandle hsp{};
  const std::string subpool = std::string(kjmtest::kDir) + "/@ipcc";
  if (xcsInitialize(xcsINIT_CONNECT, kIpcAttributes, subpool.c_str(), root.c_str(), &hsp) != 0) return 10;
  int connections = 0;
  while (std::chrono::steady_clock::now() < end) {
    RawConnection c;
    if (RawConnect(root, hsp, &c)) {
      ++connections;
      for (int i = 0; i < 50 && std::chrono::steady_clock::now() < end; ++i) {
        const HSHMEMB reply = Ask(root, c.Agent, AgentGarbage(random), false);
        if (reply.Set.Valid == 0) break;
        zcpDeletePacket(c.Agent, reply);
      }
    }
    RawDisconnect(root, hsp, &c);
  }
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return connections > 0 ? 0 : 11;
}

class ConnectLoad : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string answers = path("answers");
    ASSERT_EQ(mkdir(answers.c_str(), 0777), 0);
    chmod(answers.c_str(), 0777);
    chmod(root().c_str(), 0755);
    Create();
    Start();
    ASSERT_EQ(Steps("define"), 0);
    witness_ = std::make_unique<Child>(Child::Start("witness", {root()}));
  }
  void TearDown() override {
    if (witness_ != nullptr) {
      kjmtest::WriteFile(path("witness.stop"), "");
      witness_->Wait();
    }
    QueueManagerFixture::TearDown();
  }
  // The witness stops, and says it was served every turn.
  void ExpectWitnessServed() {
    kjmtest::WriteFile(path("witness.stop"), "");
    const int status = witness_->Wait();
    witness_.reset();
    const std::string said = kjmtest::ReadFile(path("answers/witness"));
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said.rfind("served ", 0), 0u) << said;
  }
  bool ControllerRuns() const { return controller_ > 0 && kill(controller_, 0) == 0; }
  // The reports written so far: probe and the process that wrote it.
  std::vector<std::pair<std::string, pid_t>> Reports() const {
    std::vector<std::pair<std::string, pid_t>> reports;
    DIR *d = opendir(path("errors").c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
      const std::string name = e->d_name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".FDC") != 0) continue;
      std::istringstream in(kjmtest::ReadFile(path("errors/" + name)));
      std::string probe;
      for (std::string line; std::getline(in, line);) {
        if (const size_t at = line.find("Probe Id          :- "); at != std::string::npos) probe = line.substr(at + 21, 8);
        if (const size_t at = line.find("Process           :- "); at != std::string::npos && !probe.empty())
          reports.emplace_back(probe, static_cast<pid_t>(std::atoi(line.c_str() + at + 21)));
      }
    }
    if (d != nullptr) closedir(d);
    return reports;
  }
  // The reports that malformed requests make where they are refused are
  // expected, and anything the hostile applications report of themselves;
  // a report of the common services or of the log by any other process still
  // fails the test.
  void AllowReportsOfMalformedRequests(const std::vector<pid_t> &hostile) {
    for (const auto &[probe, pid] : Reports()) {
      const bool foundation = probe.rfind("XC", 0) == 0 || probe.rfind("XY", 0) == 0 || probe.rfind("HL", 0) == 0;
      if (foundation && std::find(hostile.begin(), hostile.end(), pid) == hostile.end())
        ADD_FAILURE() << "report " << probe << " by process " << pid;
      AllowFfst(probe);
    }
  }
  std::unique_ptr<Child> witness_;
};

TEST_F(ConnectLoad, BurstsOfFiveHundredConnectsNeverEndTheQueueManager) {
  const int rounds = LongRun() ? 10 : 2;
  constexpr int kProcesses = 10, kThreads = 50;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("burst " + std::to_string(round));
    std::vector<Child> bursts;
    for (int p = 0; p < kProcesses; ++p)
      bursts.push_back(Child::Start("connect_burst", {root(), "burst" + std::to_string(p), std::to_string(kThreads)}));
    std::map<int32_t, int> reasons;
    for (int p = 0; p < kProcesses; ++p) {
      EXPECT_EQ(bursts[static_cast<size_t>(p)].Wait(), 0);
      std::istringstream lines(kjmtest::ReadFile(path("answers/burst" + std::to_string(p))));
      for (int32_t reason = 0, count = 0; lines >> reason >> count;) reasons[reason] += count;
    }
    ASSERT_TRUE(ControllerRuns()) << "the burst ended the queue manager";
    std::string seen;
    int answered = 0;
    for (const auto &[reason, count] : reasons) {
      seen += " " + std::to_string(reason) + "x" + std::to_string(count);
      answered += count;
    }
    EXPECT_EQ(answered, kProcesses * kThreads) << "every connect is answered";
    EXPECT_EQ(reasons[0], answered) << "reasons:" << seen;
  }
  ExpectWitnessServed();
  End();
}

TEST_F(ConnectLoad, RandomMalformedRequestsFromSeveralApplicationsNeverEndTheQueueManager) {
  if (geteuid() != 0) GTEST_SKIP() << "the stranger needs root to become one";
  const std::string duration = LongRun() ? "60" : "8";
  std::vector<Child> fuzzers;
  fuzzers.push_back(Child::Start("controller_fuzzer", {root(), "11", duration}));
  fuzzers.push_back(Child::Start("controller_fuzzer", {root(), "12", duration, "stranger"}));
  fuzzers.push_back(Child::Start("agent_fuzzer", {root(), "21", duration}));
  fuzzers.push_back(Child::Start("agent_fuzzer", {root(), "22", duration}));
  std::vector<pid_t> hostile;
  for (Child &f : fuzzers) hostile.push_back(f.pid());
  for (Child &f : fuzzers) EXPECT_EQ(f.Wait(), 0);
  ASSERT_TRUE(ControllerRuns()) << "malformed requests ended the queue manager";
  ExpectWitnessServed();
  End();
  AllowReportsOfMalformedRequests(hostile);
}

}  // namespace
