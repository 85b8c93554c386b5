/*
 * A scripted execution controller and agent for the IPC client's tests, each
 * in a child process of its own and serving real IPC links, as the real ones
 * will: the controller makes the queue manager's IPC subpool, "IPCCSet",
 * "IPCCPSet" with its pre-built link and an agent's set inside "IPCCSet" (and,
 * for a threaded agent, a connection set beside it), answers start-agent and
 * end-agent requests; the agent answers the call requests on its set.
 *
 * The agent ends at the file "stop-agent", the controller at "stop".
 *
 * Both write what they receive as lines to the file "events" under the data
 * root, and the controller keeps the body of the last start-agent request in
 * "zmsa.bin", so that the test sees exactly what crossed the links.
 *
 * The agent keeps the body of each internal-service request in "<id>.bin"
 * (say "ZVDE.bin") and answers it with what the test wrote to "reply-<id>".
 *
 * What the script does is chosen by words in the child's arguments:
 *   threaded    the reply says AgentConnect 1 and names a connection set
 *   config      the reply carries one resource-manager configuration record
 *   small       the agent's set has no room for a 64 KiB packet until its owner adds
 *               its extension set
 *   hang        the agent never answers a commit
 *   hangxa      the agent never answers an xa_prepare
 *
 * An XA request ("ZX") is kept as "XA<code>.bin" (say "XA3004.bin") and
 * answered with what the test wrote to "reply-XA<code>", by default XA_OK.
 */
#ifndef KJM_SCRIPTED_QUEUE_MANAGER_H
#define KJM_SCRIPTED_QUEUE_MANAGER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../zc/ipc_fixture.h"
#include "../zst/application_fixture.h"
#include "zi/call_bodies.h"
#include "zi/control_bodies.h"
#include "ztm/thread_associations.h"

namespace kjmtest {

constexpr int32_t kScriptPacketData = 65536;
constexpr uint32_t kScriptServerHconn = 42;

inline bool HasWord(int argc, char **argv, const char *word) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], word) == 0) return true;
  return false;
}

inline void Event(const std::string &root, const std::string &line) {
  int fd = open((root + "/events").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!write(fd, l.data(), l.size());
  close(fd);
}

inline void Save(const std::string &path, const void *data, size_t length) {
  int fd = open((path + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)!write(fd, data, length);
  close(fd);
  rename((path + ".tmp").c_str(), path.c_str());
}

// The byte the scripted data has at a position of a body.
inline uint8_t ScriptByte(uint64_t at) { return static_cast<uint8_t>(at * 131u + 7u); }

inline HSHMEMB MakeReply(const HSHMEMB &link, const char *id, uint32_t code, uint32_t length, int32_t compCode = 0,
                         int32_t reason = 0) {
  HSHMEMB p = NULL_HSHMEMB;
  if (zcpCreatePacket(link, length, &p) != 0) return NULL_HSHMEMB;
  auto *r = BodyOf<IpcReplyHeader>(p);
  std::memset(r, 0, length);
  std::memcpy(r->Identifier, id, 4);
  r->Code = code;
  r->CompCode = compCode;
  r->Reason = reason;
  return p;
}

// The controller's socket for proofs of identity, as a controller opens it before
// it serves: the scripted one takes each proof and believes every request.
inline int ListenForProofs(const std::string &root) {
  const std::string file = root + "/qmgrs/QM1/@ipcc/zxcident";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (file.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, file.c_str(), file.size());
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  unlink(file.c_str());
  if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || listen(s, 64) != 0) {
    close(s);
    return -1;
  }
  return s;
}
inline void TakeProofs(int listener) {
  for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
}

// The controller: args root, then script words.
KJM_CHILD(scripted_controller) {
  const std::string root = argv[1];
  const pid_t test = getppid();
  const bool threaded = HasWord(argc, argv, "threaded"), small = HasWord(argc, argv, "small");
  SubpoolHandle hsp{};
  if (xcsInitialize(xcsINIT_CREATE, kIpcAttributes, "QM1/@ipcc", root.c_str(), &hsp) != 0) return 10;
  IpcHandle ipcc = zcpNULL_IPC_HANDLE, ipccp = zcpNULL_IPC_HANDLE, agent = zcpNULL_IPC_HANDLE,
            conn = zcpNULL_IPC_HANDLE;
  HSHMEMB server = NULL_HSHMEMB;
  const uint32_t agentOptions = zcpIPC_CACHED_PACKETS | (small ? zcpIPC_EXTENSION : 0);
  // An agent's set lives inside "IPCCSet": a small one leaves no room for a 64 KiB packet.
  if (zcpCreateIPC(hsp, "IPCCSet", zcpNULL_IPC_HANDLE, 1, &ipcc, small ? 64u << 10 : 8u << 20,
                   zcpIPC_PREBUILT_LINK, 0, kPacketSize,
                   kPacketSize, 10) != 0 ||
      zcpCreateIPC(hsp, "IPCCPSet", zcpNULL_IPC_HANDLE, 1, &ipccp, 256u << 10, zcpIPC_PREBUILT_LINK, 0,
                   kPacketSize, kPacketSize, 10) != 0 ||
      zcpConnectLink(hsp, nullptr, 0, ipccp, zcpLINK_SERVER, 1, &server) != 0 ||
      zcpCreateIPC(hsp, nullptr, ipcc, 1, &agent, small ? 48u << 10 : 2u << 20, agentOptions,
                   small ? 1u << 20 : 0, kPacketSize, kPacketSize, -1) != 0)
    return 11;
  if (threaded && zcpCreateIPC(hsp, nullptr, ipcc, 1, &conn, 2u << 20, zcpIPC_CACHED_PACKETS, 0, kPacketSize,
                               kPacketSize, -1) != 0)
    return 12;
  const int proofs = ListenForProofs(root);
  if (proofs < 0) return 13;
  const std::string handles = Words(agent) + " " + (threaded ? Words(conn) : std::string("-"));
  Save(root + "/sets", handles.data(), handles.size());
  ChildSignal("ready");
  std::vector<HSHMEMB> clientLinks;
  while (!Stopped(root + "/stop", test)) {
    TakeProofs(proofs);
    HSHMEMB req = NULL_HSHMEMB;
    if (zcpReceiveOnLink(server, &req, nullptr, 1) != 0) continue;
    const auto *h = BodyOf<IpcRequestHeader>(req);
    const uint32_t code = h->Code;
    HSHMEMB reply = NULL_HSHMEMB;
    if (code == ipcZMSA) {
      Save(root + "/zmsa.bin", h, PacketAt(req)->BodyLength);
      Event(root, "ZMSA");
      HSHMEMB own = NULL_HSHMEMB, agentLink = NULL_HSHMEMB;
      zcpCreateClientLink(agent, &own, 10, 1);
      if (threaded) zcpCreateClientLink(conn, &agentLink, 10, 1);
      clientLinks.push_back(own);
      if (threaded) clientLinks.push_back(agentLink);
      const bool config = HasWord(argc, argv, "config");
      const uint32_t configLength = config ? ztmRM_CONFIG_RECORD_LENGTH : 0;
      reply = MakeReply(server, "ZRSA", ipcZRSA, ziSTART_AGENT_REPLY_LENGTH + configLength);
      auto *r = BodyOf<ziStartAgentReply>(reply);
      r->ConnToken = 0x70C0;
      r->AgentSet = agent;
      r->ConnectSet = threaded ? conn : agent;
      r->ECPid = getpid();
      std::string pid = ReadFile(root + "/agent.pid");
      r->AgentPid = std::atoi(pid.c_str());
      std::memcpy(r->QMName, "QM1", 3);
      r->AgentTag = 17;
      r->OwnLink = own;
      r->AgentLink = threaded ? agentLink : NULL_HSHMEMB;
      r->AgentBlock = own; // any block: it only travels back in "ZMST"
      r->AgentConnect = threaded ? 1 : 0;
      r->ConfigLength = configLength;
      if (config) {
        RMConfigRecord rm{};
        std::memcpy(rm.StrucId, "TRME", 4);
        std::memcpy(rm.Name, "LEDGER", 6);
        rm.RMId = 1;
        std::memset(rm.OpenString, 'x', sizeof rm.OpenString); // never terminated: the receiver must cope
        rm.Flags = ztmRM_DYNAMIC_REGISTRATION;
        // The records follow the reply's fixed 388 bytes, as the controller writes them.
        std::memcpy(reinterpret_cast<uint8_t *>(r) + ziSTART_AGENT_REPLY_LENGTH, &rm, sizeof rm);
      }
    } else if (code == ipcZMEN) {
      const auto *e = BodyOf<ziEndAgentRequest>(req);
      Event(root, "ZMEN token=" + std::to_string(e->ConnToken) + " tag=" + std::to_string(e->AgentTag) +
                      " pid=" + std::to_string(e->ProcessId));
      reply = MakeReply(server, "ZREN", ipcZREN, sizeof(IpcReplyHeader));
    }
    zcpDeletePacket(server, req);
    if (reply.Set.Valid != 0 && zcpSendOnLink(server, NULL_HSHMEMB, reply) != 0) zcpDeletePacket(server, reply);
  }
  for (const HSHMEMB &l : clientLinks) zcpDeleteClientLink(l);
  zcpDisconnectLink(server, 0);
  if (threaded) zcpDeleteIPC(conn, 0);
  zcpDeleteIPC(agent, 0);
  zcpDeleteIPC(ipccp, 1);
  zcpDeleteIPC(ipcc, 1);
  return xcsTerminate(hsp, xcsTERM_DESTROY) == 0 ? 0 : 13;
}

// The agent's answers on one server link.
class ScriptedAgent {
 public:
  ScriptedAgent(const std::string &root, const HSHMEMB &server, bool hang, bool hangXA, pid_t test)
      : root_(root), server_(server), hang_(hang), hangXA_(hangXA), test_(test) {}

  void Serve() {
    while (!Stopped(root_ + "/stop-agent", test_)) {
      HSHMEMB req = NULL_HSHMEMB;
      if (zcpReceiveOnLink(server_, &req, nullptr, 1) != 0) continue;
      Handle(req);
    }
  }

 private:
  void Reply(const char *id, uint32_t code, uint32_t length = sizeof(IpcReplyHeader),
             const void *outputs = nullptr, uint32_t outputLength = 0) {
    HSHMEMB p = MakeReply(server_, id, code, length);
    if (outputs != nullptr) std::memcpy(BodyOf<uint8_t>(p) + sizeof(IpcReplyHeader), outputs, outputLength);
    if (zcpSendOnLink(server_, NULL_HSHMEMB, p) != 0) zcpDeletePacket(server_, p);
  }

  void Handle(HSHMEMB req) {
    const auto *h = BodyOf<IpcRequestHeader>(req);
    const uint32_t code = h->Code, length = PacketAt(req)->BodyLength;
    std::string id(h->Identifier, 4);
    if (code == ipcZMSX) return Segment(req);
    std::vector<uint8_t> body(BodyOf<uint8_t>(req), BodyOf<uint8_t>(req) + length);
    zcpDeletePacket(server_, req);
    if (code == ipcZMCM && hang_) {
      // Held until the test kills the agent, outside any wait on the set: a
      // waiter killed inside one leaves an event that can no longer be destroyed.
      Event(root_, "ZMCM held");
      while (getppid() == test_) usleep(100000);
      _exit(0);
    }
    switch (code) {
      case ipcZMCO: {
        Event(root_, "ZMCO");
        const int32_t out[] = {static_cast<int32_t>(kScriptServerHconn), 819, 100 << 20, kScriptPacketData, 5};
        return Reply("ZRCO", ipcZRCO, sizeof(ziConnectReply), out, sizeof out);
      }
      case ipcZMST: {
        const auto *st = reinterpret_cast<const ziConnectThreadRequest *>(body.data());
        Event(root_, "ZMST set=" + Words(st->ConnectSet) + " block=" + Words(st->AgentBlock));
        return Reply("ZRST", ipcZRST);
      }
      case ipcZMET:
        Event(root_, "ZMET");
        return;
      case ipcZMCP: {
        const auto *cp = reinterpret_cast<const ziCreatePacketRequest *>(body.data());
        Event(root_, "ZMCP size=" + std::to_string(cp->Size));
        HSHMEMB made = NULL_HSHMEMB;
        if (zcpAllocIPCExtent(server_) != 0 || zcpCreatePacket(server_, cp->Size, &made) != 0) made = NULL_HSHMEMB;
        return Reply("ZRCP", ipcZRCP, sizeof(ziCreatePacketReply), &made, sizeof made);
      }
      case ipcZMPU:
        Joined(body);
        return Reply("ZRPU", ipcZRPU, sizeof(ziPutReply), body.data() + 28, ziMD_LENGTH + ziPMO_LENGTH);
      case ipcZMGE:
        return Get(body);
      default:
        if (id.compare(0, 2, "ZV") == 0) return Scripted(id, code, body, sizeof(IpcReplyHeader));
        if (id.compare(0, 2, "ZX") == 0) return XA(code, body);
        Event(root_, id);
        return Reply(("ZR" + id.substr(2)).c_str(), code == ipcZMCL || code == ipcZMCM ? code + 1001 : code + 1000,
                     code == ipcZMCL ? sizeof(ziCloseReply) : sizeof(IpcReplyHeader));
    }
  }

  // An internal-service or XA request: its body kept in "<stem>.bin"; the reply is the file
  // "reply-<stem>" when the test wrote one (CompCode, Reason, then the bytes that follow the reply
  // header), else the reply header alone; it is never shorter than least bytes.
  void Scripted(const std::string &stem, uint32_t code, const std::vector<uint8_t> &body, uint32_t least) {
    Save(root_ + "/" + stem + ".bin", body.data(), body.size());
    Event(root_, stem);
    const IpcCodeEntry *e = zcpFindRequestCode(code);
    const std::string script = ReadFile(root_ + "/reply-" + stem);
    int32_t codes[2] = {0, 0};
    if (script.size() >= sizeof codes) std::memcpy(codes, script.data(), sizeof codes);
    const uint32_t rest = script.size() >= sizeof codes ? static_cast<uint32_t>(script.size() - sizeof codes) : 0;
    const uint32_t length = std::max<uint32_t>(sizeof(IpcReplyHeader) + rest, least);
    HSHMEMB p = MakeReply(server_, e->Reply, e->ReplyCode, length, codes[0], codes[1]);
    if (rest > 0) std::memcpy(BodyOf<uint8_t>(p) + sizeof(IpcReplyHeader), script.data() + sizeof codes, rest);
    if (zcpSendOnLink(server_, NULL_HSHMEMB, p) != 0) zcpDeletePacket(server_, p);
  }

  // An XA request: kept as "XA<code>.bin" and answered from "reply-XA<code>", by default with
  // XA_OK and no outputs (a recover with none, a registration with a zero XID).
  void XA(uint32_t code, const std::vector<uint8_t> &body) {
    if (code == ipcZXPR && hangXA_) {
      Event(root_, "ZXPR held");
      while (getppid() == test_) usleep(100000);
      _exit(0);
    }
    const uint32_t least = code == ipcZXRE ? 28u : code == ipcZXST_REGISTER ? 164u : 24u;
    Scripted("XA" + std::to_string(code), code, body, least);
  }

  // A put's body, whole: its header, and data that is the script's pattern.
  void Joined(const std::vector<uint8_t> &body) {
    ziPutRequest head;
    std::memcpy(&head, body.data(), sizeof head);
    bool pattern = true;
    for (size_t i = sizeof head; i < body.size() && pattern; ++i) pattern = body[i] == ScriptByte(i - sizeof head);
    Event(root_, "ZMPU hconn=" + std::to_string(head.Header.Connection) + " length=" +
                     std::to_string(head.BufferLength) + (pattern ? " data=ok" : " data=bad"));
  }

  void Segment(HSHMEMB req) {
    const auto *s = BodyOf<IpcSegmentHeader>(req);
    Event(root_, "ZMSX flags=" + std::to_string(s->Flags) + " length=" + std::to_string(s->Length) +
                     " total=" + std::to_string(s->Total));
    const uint8_t *data = reinterpret_cast<const uint8_t *>(s + 1);
    pieces_.insert(pieces_.end(), data, data + s->Length);
    if ((s->Flags & zcpSEGMENT_LAST) == 0) {
      auto *a = BodyOf<IpcSegmentHeader>(req);
      std::memcpy(a->Identifier, "ZRSX", 4);
      a->Code = ipcZRSX;
      if (zcpSendOnLink(server_, NULL_HSHMEMB, req) != 0) zcpDeletePacket(server_, req);
      return;
    }
    zcpDeletePacket(server_, req);
    std::vector<uint8_t> whole;
    whole.swap(pieces_);
    Joined(whole);
    Reply("ZRPU", ipcZRPU, sizeof(ziPutReply), whole.data() + 28, ziMD_LENGTH + ziPMO_LENGTH);
  }

  // A get's reply: the head and 3 x 60000 bytes of data, in segments of 64 KiB.
  void Get(const std::vector<uint8_t> &body) {
    ziGetRequest req;
    std::memcpy(&req, body.data(), sizeof req);
    constexpr uint32_t kData = 180000, kRoom = 65536;
    std::vector<uint8_t> whole(sizeof(ziGetReply) + kData);
    auto *head = reinterpret_cast<ziGetReply *>(whole.data());
    std::memcpy(head->Header.Identifier, "ZRGE", 4);
    head->Header.Code = ipcZRGE;
    std::memcpy(head->Md, req.Md, ziMD_LENGTH);
    std::memcpy(head->Gmo, req.Gmo, ziGMO_LENGTH);
    head->DataLength = kData;
    for (uint32_t i = 0; i < kData; ++i) whole[sizeof(ziGetReply) + i] = ScriptByte(i);
    HSHMEMB p = NULL_HSHMEMB;
    if (zcpCreatePacket(server_, kRoom + 32, &p) != 0) return;
    uint32_t sent = 0, segments = 0;
    while (sent < whole.size()) {
      auto *s = BodyOf<IpcSegmentHeader>(p);
      const uint32_t n = std::min<uint32_t>(kRoom, whole.size() - sent);
      std::memset(s, 0, sizeof *s);
      std::memcpy(s->Identifier, "ZMSX", 4);
      s->Code = ipcZMSX;
      s->Flags = (sent == 0 ? zcpSEGMENT_FIRST : 0) | (sent + n == whole.size() ? zcpSEGMENT_LAST : 0);
      s->Length = n;
      s->Total = whole.size();
      std::memcpy(s + 1, whole.data() + sent, n);
      sent += n;
      ++segments;
      if (zcpSendOnLink(server_, NULL_HSHMEMB, p) != 0) return;
      if (sent == whole.size()) break;
      p = NULL_HSHMEMB;
      if (zcpReceiveOnLink(server_, &p, nullptr, 10) != 0 || BodyOf<IpcSegmentHeader>(p)->Code != ipcZRSX) {
        Event(root_, "ZRGE no request for the next segment");
        return;
      }
    }
    Event(root_, "ZRGE segments=" + std::to_string(segments));
  }

  std::string root_;
  HSHMEMB server_;
  bool hang_, hangXA_;
  pid_t test_;
  std::vector<uint8_t> pieces_;
};

// The agent: args root, then script words; serves its set (and the connection
// set of a threaded agent) until "stop-agent". It is stopped before the
// controller, as a controller ends its agents before it takes their sets down.
KJM_CHILD(scripted_agent) {
  const std::string root = argv[1];
  const pid_t test = getppid();
  const bool hang = HasWord(argc, argv, "hang"), hangXA = HasWord(argc, argv, "hangxa");
  std::string pid = std::to_string(getpid());
  Save(root + "/agent.pid", pid.data(), pid.size());
  SubpoolHandle hsp{};
  if (xcsInitialize(xcsINIT_CONNECT, kIpcAttributes, "QM1/@ipcc", root.c_str(), &hsp) != 0) return 20;
  const std::string sets = ReadFile(root + "/sets");
  const size_t blank = sets.find(' ');
  const IpcHandle agent = FromWords<IpcHandle>(sets.substr(0, blank).c_str());
  const std::string connWords = sets.substr(blank + 1);
  HSHMEMB server = NULL_HSHMEMB, connServer = NULL_HSHMEMB;
  if (zcpConnectLink(hsp, nullptr, 1, agent, zcpLINK_SERVER, -1, &server) != 0) return 21;
  std::thread connThread;
  if (connWords != "-") {
    const IpcHandle conn = FromWords<IpcHandle>(connWords.c_str());
    if (zcpConnectLink(hsp, nullptr, 0, conn, zcpLINK_SERVER, -1, &connServer) != 0) return 22;
    connThread = std::thread([&] { ScriptedAgent(root, connServer, hang, hangXA, test).Serve(); });
  }
  ChildSignal("ready");
  ScriptedAgent(root, server, hang, hangXA, test).Serve();
  if (connThread.joinable()) connThread.join();
  if (connServer.Set.Valid != 0) zcpDisconnectLink(connServer, 0);
  zcpDisconnectLink(server, 1);
  return xcsTerminate(hsp, xcsTERM_DISCONNECT) == 0 ? 0 : 23;
}

// A test against the scripted controller and agent, started by Start with script words.
class ScriptedQueueManagerTest : public KjmTest {
 protected:
  void Start(const std::vector<std::string> &words = {}) {
    mkdir(path("qmgrs/QM1").c_str(), 0777);
    kjmtest::WriteFile(path("kjs.ini"), kjmtest::MachineFile(root()));
    std::vector<std::string> args = {root()};
    args.insert(args.end(), words.begin(), words.end());
    controller_.push_back(Child::Start("scripted_controller", args));
    ASSERT_TRUE(controller_.back().WaitFor("ready"));
    agent_.push_back(Child::Start("scripted_agent", args));
    ASSERT_TRUE(agent_.back().WaitFor("ready"));
  }
  void TearDown() override {
    // The agents first: the controller's sets go only once nobody uses them.
    kjmtest::WriteFile(path("stop-agent"), "");
    for (Child &c : agent_) c.Wait();
    kjmtest::WriteFile(path("stop"), "");
    for (Child &c : controller_) EXPECT_EQ(c.Wait(), 0) << "the controller could not take its sets down";
    KjmTest::TearDown();
  }

  KJHCONN Connect() {
    std::string name = "QM1";
    name.resize(48, ' ');
    KJHCONN h = KJHC_UNUSABLE_HCONN;
    int32_t cc = -1, rs = -1;
    KJCONN(name.c_str(), &h, &cc, &rs);
    EXPECT_EQ(cc, KJCC_OK);
    EXPECT_EQ(rs, KJRC_NONE);
    return h;
  }
  void Disconnect(KJHCONN *h, int32_t expectCompCode = KJCC_OK) {
    int32_t cc = -1, rs = -1;
    KJDISC(h, &cc, &rs);
    EXPECT_EQ(cc, expectCompCode) << "reason " << rs;
  }
  std::vector<std::string> Events() {
    std::vector<std::string> lines;
    std::istringstream in(kjmtest::ReadFile(path("events")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool Seen(const std::string &prefix) {
    for (const std::string &l : Events())
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  // The lines that begin with the prefix.
  std::vector<std::string> Lines(const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &l : Events())
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }

  // The last line that begins with the prefix, or "" (a missing line fails the test, not the process).
  std::string Last(const std::string &prefix) {
    const std::vector<std::string> lines = Lines(prefix);
    return lines.empty() ? std::string() : lines.back();
  }

  int32_t Put(KJHCONN h, int32_t length) { return kjmtest::PutPattern(h, length, kjmtest::ScriptByte); }

  std::vector<Child> controller_, agent_;
};

}  // namespace kjmtest

#endif
