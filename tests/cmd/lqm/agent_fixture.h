/*
 * The agent's tests run the test build of the controller (controller_program.h),
 * which starts the test build of akjzlaa0 from the same install tree, and
 * reach it as applications do:
 *   - "application": the library's connect (KJCONN) in a process of its own;
 *   - "raw_application": the start-agent, connect-application, request and
 *     end exchanges packet by packet, as the library makes them, so that a
 *     test can send what the library never would (a forged identity, the
 *     repository manager's option) and see every field of the replies;
 *   - "inspect": a look at the controller's anchor, the newest agent of class 0
 *     and its newest connection in the session anchor set, written as
 *     "key value" lines.
 */
#ifndef KJM_AGENT_FIXTURE_H
#define KJM_AGENT_FIXTURE_H

#include <fstream>
#include <map>

#include "../zmain/controller_program.h"
#include "agent_blocks.h"
#include "kjmc.h"
#include "session_anchor.h"
#include "zi/control_bodies.h"

namespace kjmtest {

constexpr uint32_t kRepositoryOption = 0x8000;

inline std::string Words(const std::map<std::string, std::string> &values) {
  std::string text;
  for (const auto &[k, v] : values) text += k + " " + v + "\n";
  return text;
}

inline std::map<std::string, std::string> ReadWords(const std::string &file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string k, v; in >> k >> v;) values[k] = v;
  return values;
}

inline bool Null(const HSHMEMB &b) { return b.Set.Valid == 0; }

template <typename T>
T *At(const HSHMEMB &block) {
  void *address = nullptr;
  if (Null(block) || xcsHSHMEMBtoPTRFn(&block, &address) != 0) return nullptr;
  return static_cast<T *>(address);
}

template <typename T>
T *BodyOf(const HSHMEMB &packet) {
  auto *p = At<IpcPacket>(packet);
  return p != nullptr ? static_cast<T *>(zcpPacketBody(p)) : nullptr;
}

// The library's connect: args root, tag. Writes "cc rs" to root/answers/<tag>,
// then, when connected, holds the connection until root/release-<tag> exists.
KJM_CHILD(application) {
  const std::string root = argv[1], tag = argv[2];
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  int32_t cc = -1, rs = -1;
  KJCONN(kProgramQM, &h, &cc, &rs);
  SaveText(root + "/answers/" + tag, std::to_string(cc) + " " + std::to_string(rs));
  if (cc != KJCC_FAILED) {
    while (ReadFile(root + "/release-" + tag).empty() && access((root + "/release-" + tag).c_str(), F_OK) != 0)
      usleep(10000);
    KJDISC(&h, &cc, &rs);
  }
  return 0;
}

/*
 * The packets of a connect, one by one: args root, tag, then words:
 *   stranger     run as user 65534
 *   forged       claim user 0 "root", process 1, in the request
 *   repository   set the repository manager's option
 *   noproof      prove no identity
 *   request      once connected, send one call request and record whether a reply came ("replied")
 *   late         the same once released, before the connection ends ("late")
 *   badpacket    once connected, send a packet of no request family ("bad")
 * A request's answer is recorded as "identifier/cc/reason", or "no" when none came.
 * Writes the reply's fields to root/answers/<tag> ("cc", "reason", "token",
 * "ecpid", "agentpid", "qmname", "tag", "threaded", "ownlink", "agentlink",
 * "sets", "zrst", "pid"), signals "answered" and waits for
 * root/release-<tag>; then ends the connection as the library does (end of
 * thread to the agent, end of agent to the controller).
 */
KJM_CHILD(raw_application) {
  const std::string root = argv[1], tag = argv[2];
  bool stranger = false, forged = false, repository = false, proof = true, request = false, late = false,
       badPacket = false;
  for (int i = 3; i < argc; ++i) {
    const std::string w = argv[i];
    stranger |= w == "stranger";
    forged |= w == "forged";
    repository |= w == "repository";
    proof &= w != "noproof";
    request |= w == "request";
    late |= w == "late";
    badPacket |= w == "badpacket";
  }
  if (stranger && !BecomeStranger()) return 9;
  std::map<std::string, std::string> out;
  out["pid"] = std::to_string(getpid());
  SubpoolHandle hsp{};
  HSHMEMB ec = NULL_HSHMEMB;
  if (!JoinController(root, &hsp, &ec)) return 10;
  int fd = -1;
  HSHMEMB packet = NULL_HSHMEMB;
  if (zcpCreatePacket(ec, sizeof(ziStartAgentRequest), &packet) != 0) return 12;
  auto *sa = BodyOf<ziStartAgentRequest>(packet);
  if (sa == nullptr) return 12;
  std::memset(sa, 0, sizeof *sa);
  std::memcpy(sa->Header.Identifier, "ZMSA", 4);
  sa->Header.Code = ipcZMSA;
  sa->UserId = forged ? 0 : getuid();
  sa->GroupId = forged ? 0 : getgid();
  sa->IdentitySet = 1;
  sa->ProcessId = forged ? 1 : getpid();
  sa->ThreadId = 1;
  std::memcpy(sa->UserName, forged ? "root" : "someone", forged ? 4 : 7);
  sa->Threaded = 1;
  sa->InternalOptions = repository ? kRepositoryOption : 0;
  if (proof && zutProveIdentity(root.c_str(), kProgramQM, ec, sa, sizeof *sa, &fd) != 0) return 11;
  if (zcpSendOnLink(ec, NULL_HSHMEMB, packet) != 0) return 13;
  if (zcpReceiveOnLink(ec, &packet, nullptr, 60) != 0) return 14;
  zutEndIdentityProof(fd);
  const ziStartAgentReply r = *BodyOf<ziStartAgentReply>(packet);
  zcpDeletePacket(ec, packet);
  out["cc"] = std::to_string(r.Header.CompCode);
  out["reason"] = std::to_string(r.Header.Reason);
  out["token"] = std::to_string(r.ConnToken);
  out["ecpid"] = std::to_string(r.ECPid);
  out["agentpid"] = std::to_string(r.AgentPid);
  const std::string padded = std::string(kProgramQM) + std::string(48 - std::strlen(kProgramQM), ' ');
  out["qmname"] = std::string(r.QMName, 48) == padded && std::string(r.QMName2, 48) == padded ? "padded" : "bad";
  out["tag"] = std::to_string(r.AgentTag);
  out["threaded"] = std::to_string(r.AgentConnect);
  out["ownlink"] = Null(r.OwnLink) ? "null" : "set";
  out["agentlink"] = Null(r.AgentLink) ? "null" : "set";
  out["sets"] = std::memcmp(r.AgentSet.StrucId, "ZCPH", 4) == 0 && std::memcmp(r.ConnectSet.StrucId, "ZCPH", 4) == 0
                    ? "valid"
                    : "invalid";
  HSHMEMB own = r.OwnLink, agent = r.AgentLink;
  bool connected = false;
  const bool attached = r.Header.CompCode == 0 && zcpAttachLink(hsp, nullptr, 1, r.AgentSet, 10, &own) == 0;
  if (attached && r.AgentConnect == 0) {
    // A one-connection agent takes the requests on its own link.
    agent = own;
    connected = true;
  } else if (attached && zcpCreatePacket(own, sizeof(ziConnectThreadRequest), &packet) == 0) {
    auto *st = BodyOf<ziConnectThreadRequest>(packet);
    if (st == nullptr) return 15;
    std::memset(st, 0, sizeof *st);
    std::memcpy(st->Header.Identifier, "ZMST", 4);
    st->Header.Code = ipcZMST;
    st->ConnectSet = r.ConnectSet;
    st->AgentBlock = r.AgentBlock;
    if (zcpSendOnLink(own, NULL_HSHMEMB, packet) == 0 && zcpReceiveOnLink(own, &packet, nullptr, 60) == 0) {
      const auto *z = BodyOf<IpcReplyHeader>(packet);
      out["zrst"] = std::string(z->Identifier, 4) + "/" + std::to_string(z->CompCode);
      zcpDeletePacket(own, packet);
      connected = z->CompCode == 0 && zcpAttachLink(hsp, nullptr, 0, r.ConnectSet, 10, &agent) == 0;
    }
  }
  // A request every agent answers, whatever it makes of it: "identifier/cc/reason" of the
  // reply, "no" when none came.
  auto ask = [&](const char *identifier, uint32_t code) -> std::string {
    if (zcpCreatePacket(agent, sizeof(ziCreatePacketRequest), &packet) != 0) return "no";
    auto *cp = BodyOf<ziCreatePacketRequest>(packet);
    if (cp == nullptr) return "no";
    std::memcpy(cp->Header.Identifier, identifier, 4);
    cp->Header.Code = code;
    cp->Header.Reserved = 0;
    cp->Size = 64;
    ReturnCode got = zcpSendOnLink(agent, NULL_HSHMEMB, packet);
    if (got != 0) zcpDeletePacket(agent, packet);
    HSHMEMB reply = NULL_HSHMEMB;
    if (got == 0) got = zcpReceiveOnLink(agent, &reply, nullptr, 30);
    if (got != 0) return "no";
    const auto *h = BodyOf<IpcReplyHeader>(reply);
    const std::string seen =
        std::string(h->Identifier, 4) + "/" + std::to_string(h->CompCode) + "/" + std::to_string(h->Reason);
    zcpDeletePacket(agent, reply);
    return seen;
  };
  if (request) out["replied"] = connected ? ask("ZMCP", ipcZMCP) : "no";
  if (badPacket) out["bad"] = connected ? ask("QQQQ", ipcZMCP) : "not connected";
  SaveText(root + "/answers/" + tag, Words(out));
  ChildSignal("answered");
  while (access((root + "/release-" + tag).c_str(), F_OK) != 0) usleep(10000);
  if (late) {
    out["late"] = connected ? ask("ZMCP", ipcZMCP) : "no";
    SaveText(root + "/answers/" + tag, Words(out));
  }
  if (connected && zcpCreatePacket(agent, sizeof(ziEndThreadRequest), &packet) == 0) {
    auto *et = BodyOf<ziEndThreadRequest>(packet);
    if (et == nullptr) return 16;
    std::memcpy(et->Identifier, "ZMET", 4);
    et->Code = ipcZMET;
    et->Reserved = 0;
    if (zcpSendOnLink(agent, NULL_HSHMEMB, packet) != 0) zcpDeletePacket(agent, packet);
  }
  if (connected && r.AgentConnect != 0) zcpDetachLink(agent, 0);
  if (attached) zcpDetachLink(own, 1);
  if (r.Header.CompCode == 0 && zcpCreatePacket(ec, sizeof(ziEndAgentRequest), &packet) == 0) {
    auto *en = BodyOf<ziEndAgentRequest>(packet);
    if (en == nullptr) return 17;
    std::memcpy(en->Header.Identifier, "ZMEN", 4);
    en->Header.Code = ipcZMEN;
    en->Header.Reserved = 0;
    en->ConnToken = r.ConnToken;
    en->AgentTag = r.AgentTag;
    en->ProcessId = forged ? 1 : getpid();
    en->ThreadId = 1;
    if (proof && zutProveIdentity(root.c_str(), kProgramQM, ec, en, sizeof *en, &fd) != 0) return 18;
    if (zcpSendOnLink(ec, NULL_HSHMEMB, packet) == 0 && zcpReceiveOnLink(ec, &packet, nullptr, 60) == 0)
      zcpDeletePacket(ec, packet);
    zutEndIdentityProof(fd);
  }
  zcpDisconnectLink(ec, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return 0;
}

// An end-agent request for another process's connection: args root, tag,
// token, process id, thread id, then "proof" to prove its own identity for
// it. Writes "cc rs" of the answer to root/answers/<tag>.
KJM_CHILD(end_agent) {
  const std::string root = argv[1], tag = argv[2];
  const bool proof = argc > 6 && std::string(argv[6]) == "proof";
  SubpoolHandle hsp{};
  HSHMEMB ec = NULL_HSHMEMB;
  if (!JoinController(root, &hsp, &ec)) return 10;
  HSHMEMB packet = NULL_HSHMEMB;
  if (zcpCreatePacket(ec, sizeof(ziEndAgentRequest), &packet) != 0) return 11;
  auto *en = BodyOf<ziEndAgentRequest>(packet);
  std::memset(en, 0, sizeof *en);
  std::memcpy(en->Header.Identifier, "ZMEN", 4);
  en->Header.Code = ipcZMEN;
  en->ConnToken = static_cast<uint32_t>(std::stoul(argv[3]));
  en->ProcessId = std::atoi(argv[4]);
  en->ThreadId = static_cast<uint32_t>(std::atoi(argv[5]));
  int fd = -1;
  if (proof && zutProveIdentity(root.c_str(), kProgramQM, ec, en, sizeof *en, &fd) != 0) return 12;
  HSHMEMB reply = NULL_HSHMEMB;
  if (zcpSendOnLink(ec, NULL_HSHMEMB, packet) != 0 || zcpReceiveOnLink(ec, &reply, nullptr, 60) != 0) return 13;
  const IpcReplyHeader r = *BodyOf<IpcReplyHeader>(reply);
  zcpDeletePacket(ec, reply);
  zutEndIdentityProof(fd);
  SaveText(root + "/answers/" + tag, std::to_string(r.CompCode) + " " + std::to_string(r.Reason));
  zcpDisconnectLink(ec, 1);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return 0;
}

// What the session anchor set shows: args root. Writes root/inspect.
KJM_CHILD(inspect) {
  const std::string root = argv[1];
  SubpoolHandle hsp{};
  if (xcsInitialize(xcsINIT_CONNECT, 0x2203, kProgramQM, root.c_str(), &hsp) != 0) return 10;
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  if (xcsConnectSharedMem(hsp, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, &set, &control, &mutex) != 0) return 11;
  const auto *s = At<SessionAnchor>(control);
  const ECAnchor &ec = s->EC;
  std::map<std::string, std::string> out;
  out["agents"] = std::to_string(ec.AgentCount[0]);
  out["connections"] = std::to_string(ec.ConnCount[0]);
  out["started"] = std::to_string(ec.AgentsStarted);
  out["status"] = std::to_string(s->Status.Status);
  out["chain"] = Null(ec.AgentChain[0]) ? "empty" : "set";
  for (const zxcChildExit &e : ec.ChildExitRing)
    if (e.Pid != 0) out["exit." + std::to_string(e.Pid)] = std::to_string(e.Status);
  if (const auto *a = At<AgentAnchor>(ec.AgentChain[0])) {
    out["agent.pid"] = std::to_string(a->Pid);
    out["agent.state"] = std::to_string(a->StateWord);
    out["agent.conncount"] = std::to_string(a->ConnCount);
    out["agent.threads"] = std::to_string(a->ThreadsStarted);
    out["agent.ended"] = std::to_string(a->ThreadsEnded);
    out["agent.threaded"] = std::to_string(a->Threaded);
    out["agent.next"] = Null(a->NextBlock) ? "null" : "set";
    int n = 0;
    for (HSHMEMB b = a->ConnList; !Null(b); ++n) {
      const auto *d = At<AgentConnectionData>(b);
      if (d == nullptr) break;
      const std::string k = "acd" + std::to_string(n) + ".";
      out[k + "uid"] = std::to_string(d->UserId);
      out[k + "gid"] = std::to_string(d->GroupId);
      out[k + "user"] = std::string(d->UserName, strnlen(d->UserName, sizeof d->UserName));
      out[k + "pid"] = std::to_string(d->ApplPid);
      out[k + "state"] = std::to_string(d->State);
      out[k + "result"] = std::to_string(static_cast<uint32_t>(d->Result));
      b = d->Next;
    }
    out["acds"] = std::to_string(n);
  }
  SaveText(root + "/inspect", Words(out));
  xcsDisconnectSharedMem(set);
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return 0;
}

class AgentTest : public ControllerProgramTest {
 protected:
  void SetUp() override {
    ControllerProgramTest::SetUp();
    mkdir(path("answers").c_str(), 0777);
    chmod(path("answers").c_str(), 0777);
  }
  void TearDown() override {
    for (Child &c : children_) c.Kill();
    children_.clear();
    ControllerProgramTest::TearDown();
  }

  std::map<std::string, std::string> Inspect() {
    unlink(path("inspect").c_str());
    Child c = Child::Start("inspect", {root()});
    EXPECT_EQ(c.Wait(), 0);
    return ReadWords(path("inspect"));
  }
  // Inspects until the predicate holds of what is seen (bounded); the last look.
  template <typename P>
  std::map<std::string, std::string> InspectUntil(P holds, std::chrono::seconds limit = std::chrono::seconds(60),
                                                  bool poke = false) {
    std::map<std::string, std::string> seen;
    Eventually(
        [&] {
          if (poke) Poke();
          seen = Inspect();
          return holds(seen);
        },
        limit);
    return seen;
  }

  // A raw application that has connected (or was refused): its answers.
  std::map<std::string, std::string> Raw(const std::string &tag, const std::vector<std::string> &words = {}) {
    std::vector<std::string> args = {root(), tag};
    args.insert(args.end(), words.begin(), words.end());
    children_.push_back(Child::Start("raw_application", args));
    EXPECT_TRUE(children_.back().WaitFor("answered", std::chrono::seconds(90))) << tag;
    return ReadWords(path("answers/" + tag));
  }
  void Release(const std::string &tag) { WriteFile(path("release-" + tag), "go"); }

  // The library's connect in a process of its own: "cc rs".
  std::pair<int32_t, int32_t> LibraryConnect(const std::string &tag) {
    children_.push_back(Child::Start("application", {root(), tag}));
    std::pair<int32_t, int32_t> answer{-1, -1};
    Eventually([&] { return !ReadFile(path("answers/" + tag)).empty(); }, std::chrono::seconds(90));
    std::istringstream(ReadFile(path("answers/" + tag))) >> answer.first >> answer.second;
    return answer;
  }

  // Ends the queue manager preemptively, once the (released) applications have gone, and waits for the controller.
  void EndNow() {
    // The applications leave first: one still attached to the controller's
    // set keeps the controller's clean-up waiting for it.
    for (Child &c : children_) c.Wait();
    const ShutdownAnswer a = End(2);
    EXPECT_EQ(a.CompCode, 0);
    const int status = Exit(std::chrono::seconds(120));
    EXPECT_TRUE(WIFEXITED(status)) << status;
  }

  static bool Gone(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }

  std::vector<Child> children_;
};

inline int Number(const std::map<std::string, std::string> &m, const std::string &k) {
  const auto it = m.find(k);
  return it == m.end() ? -1 : static_cast<int>(std::stoll(it->second));
}

}  // namespace kjmtest

#endif
