// The agent's handling of call requests, across processes: the test process
// starts the kernel (its neighbours faked, the message store shared through a
// file) and stands for the application, sending request packets as the
// library lays them out; a child process stands for the agent's connection
// thread, handing each packet to the call dispatcher, which runs the
// server-side checks and the kernel. Forged bodies show that the agent checks
// every length before it trusts it.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include "call_requests.h"
#include "connection_loop.h"
#include "fakes/message_store_fakes.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "ipc_fixture.h"
#include "kernel_fixture.h"
#include "processes.h"
#include "zi/call_bodies.h"
#include "zi/xa_bodies.h"
#include "zi/control_bodies.h"

namespace {

using kjmtest::Child;
using kjmtest::Padded;

constexpr const char *kQueue = kjmtest::kCallQueue;
constexpr int32_t kMaxReplyData = kjmtest::kCallMaxReplyData;
constexpr int32_t kMaxMsgLength = kjmtest::kCallMaxMsgLength;
using kjmtest::kXAResult;

// The agent's connection thread: argv root, set handle, store file.
KJM_CHILD(connection_thread) {
  const std::string root = argv[1];
  DapContext context{};
  if (!kjmtest::JoinKernel(argv, &context)) return 10;
  if (!kjmtest::MessageStoreFake::Attach(argv[3], false)) return 11;
  const IpcHandle set = kjmtest::FromWords<IpcHandle>(argv[2]);
  HSHMEMB server = NULL_HSHMEMB;
  if (zcpConnectLink(context.Subpool, nullptr, 1, set, zcpLINK_SERVER, -1, &server) != 0) return 12;
  kjmtest::ChildSignal("ready");
  kjmtest::ServeConnection(root, context, server, set, getppid());
  zcpDisconnectLink(server, 0);
  return 0;
}

class CallRequests : public kjmtest::KernelTest {
 protected:
  void BeforeStart() override { kjmtest::PrepareQueueManager(qmgr_); }
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    QHandle *qh = NewQueue(kQueue);
    ASSERT_NE(qh, nullptr);
    kjmtest::PrepareQueue(qh);
    ASSERT_TRUE(kjmtest::MessageStoreFake::Attach(path("store"), true));
    // The agent's set lies inside the container, as an agent's set inside "IPCCSet":
    // it has only the room it was given.
    ASSERT_EQ(zcpCreateIPC(context_.Subpool, "AGENTSETS", zcpNULL_IPC_HANDLE, 1, &container_, containerSize_, 0, 0,
                           8192, 8192, 10),
              0u);
    ASSERT_EQ(zcpCreateIPC(context_.Subpool, nullptr, container_, 1, &set_, setSize_, setOptions_, extensionSize_,
                           8192, 8192, 10),
              0u);
    StartAgent();
  }
  void TearDown() override {
    StopAgent();
    zcpDeleteIPC(set_, 0);
    zcpDeleteIPC(container_, 1);
    kjmtest::MessageStoreFake::Detach();
    KernelTest::TearDown();
  }
  // The agent ends at its next heartbeat once the stop file is there, or has ended already.
  void StopAgent() {
    if (client_.Set.Valid != 0) zcpDeleteClientLink(client_);
    client_ = NULL_HSHMEMB;
    if (agent_) {
      kjmtest::WriteFile(path("stop-agent"), "");
      EXPECT_EQ(agent_->Wait(), 0);
      agent_.reset();
      unlink(path("stop-agent").c_str());
    }
  }
  void StartAgent() {
    StopAgent();
    unlink(path("events").c_str());
    agent_.emplace(Child::Start("connection_thread", {root(), kjmtest::Words(set_), path("store")}));
    ASSERT_TRUE(agent_->WaitFor("ready"));
    ASSERT_EQ(zcpCreateClientLink(set_, &client_, 10, 1), 0u);
    ASSERT_EQ(zcpAttachLink(context_.Subpool, nullptr, 0, set_, 10, &client_), 0u);
  }
  std::vector<std::string> Events() { return kjmtest::Events(root()); }
  // Waits until the agent's loop has ended (it writes "ended").
  bool AgentEnded() {
    for (int i = 0; i < 600; ++i) {
      const auto lines = Events();
      if (!lines.empty() && lines.back() == "ended") return true;
      usleep(10000);
    }
    return false;
  }

  // Sends the body in one packet, or in segments of piece bytes; the reply
  // body joined from its segments. The receive's code when it failed.
  ReturnCode Call(const std::string &body, std::string *reply, uint32_t piece = 0,
                  std::vector<std::string> *trail = nullptr) {
    reply->clear();
    HSHMEMB p = NULL_HSHMEMB;
    ReturnCode rc = 0;
    if (piece == 0) {
      if ((rc = zcpCreatePacket(client_, static_cast<uint32_t>(body.size()), &p)) != 0) return rc;
      std::memcpy(kjmtest::BodyOf<uint8_t>(p), body.data(), body.size());
      if ((rc = zcpSendOnLink(client_, NULL_HSHMEMB, p)) != 0) return rc;
    } else {
      if ((rc = zcpCreatePacket(client_, piece + 32, &p)) != 0) return rc;
      for (size_t sent = 0; sent < body.size();) {
        auto *s = kjmtest::BodyOf<IpcSegmentHeader>(p);
        if (s == nullptr) return xecSTOP;
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, body.size() - sent));
        std::memset(s, 0, sizeof *s);
        std::memcpy(s->Identifier, "ZMSX", 4);
        s->Code = ipcZMSX;
        s->Flags = (sent == 0 ? 1u : 0u) | (sent + n == body.size() ? 2u : 0u);
        s->Length = n;
        s->Total = static_cast<uint32_t>(body.size());
        std::memcpy(s + 1, body.data() + sent, n);
        sent += n;
        if ((rc = zcpSendOnLink(client_, NULL_HSHMEMB, p)) != 0) return rc;
        if (sent == body.size()) break;
        if ((rc = zcpReceiveOnLink(client_, &p, nullptr, 30)) != 0) return rc;
        const auto *a = kjmtest::BodyOf<IpcSegmentHeader>(p);
        if (trail != nullptr) trail->push_back(std::string(a->Identifier, 4) + " " + std::to_string(a->Code));
      }
    }
    for (;;) {
      if ((rc = zcpReceiveOnLink(client_, &p, nullptr, 30)) != 0) return rc;
      const IpcPacket *packet = kjmtest::PacketAt(p);
      const auto *h = kjmtest::BodyOf<IpcSegmentHeader>(p);
      if (h->Code != ipcZMSX) {
        reply->assign(reinterpret_cast<const char *>(h), packet->BodyLength);
        zcpDeletePacket(client_, p);
        return 0;
      }
      if (trail != nullptr)
        trail->push_back("ZMSX flags=" + std::to_string(h->Flags) + " length=" + std::to_string(h->Length) +
                         " total=" + std::to_string(h->Total));
      reply->append(reinterpret_cast<const char *>(h + 1), h->Length);
      if ((h->Flags & 2) != 0) {
        zcpDeletePacket(client_, p);
        return 0;
      }
      auto *back = kjmtest::BodyOf<IpcSegmentHeader>(p);
      std::memcpy(back->Identifier, "ZRSX", 4);
      back->Code = ipcZRSX;
      if ((rc = zcpSendOnLink(client_, NULL_HSHMEMB, p)) != 0) return rc;
    }
  }

  template <typename T>
  static T Head(const char *id, uint32_t code, uint32_t hconn) {
    T t{};
    auto *h = reinterpret_cast<IpcConnRequestHeader *>(&t);
    std::memcpy(h->Request.Identifier, id, 4);
    h->Request.Code = code;
    h->Connection = static_cast<int32_t>(hconn);
    return t;
  }
  template <typename T>
  static std::string Bytes(const T &t) {
    return std::string(reinterpret_cast<const char *>(&t), sizeof t);
  }
  template <typename T>
  static T Out(const std::string &reply) {
    T t{};
    std::memcpy(&t, reply.data(), std::min(sizeof t, reply.size()));
    return t;
  }

  uint32_t Connect() {
    ziConnectRequest c{};
    std::memcpy(c.Header.Identifier, "ZMCO", 4);
    c.Header.Code = ipcZMCO;
    c.ProcessId = getpid();
    std::memcpy(c.ProgramName, "call-test", 9);
    std::memcpy(c.UserName, "forged", 6);  // the agent takes the verified user instead
    c.AgentModel = 7;
    std::string reply;
    EXPECT_EQ(Call(Bytes(c), &reply), 0u);
    const auto r = Out<ziConnectReply>(reply);
    EXPECT_EQ(reply.size(), sizeof r);
    EXPECT_EQ(std::string(r.Header.Identifier, 4), "ZRCO");
    EXPECT_EQ(r.Header.Code, 2006u);
    EXPECT_EQ(r.Header.CompCode, 0) << r.Header.Reason;
    EXPECT_EQ(r.MaxPacketData, kMaxReplyData);
    EXPECT_EQ(r.MaxMsgLength, kMaxMsgLength);
    EXPECT_EQ(r.QMCCSID, 819);
    maxMsgLength_ = r.MaxMsgLength;
    return r.ServerHconn;
  }
  int32_t Open(uint32_t hconn, int32_t options, int32_t *hobj) {
    auto o = Head<ziOpenRequest>("ZMOP", ipcZMOP, hconn);
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, Padded(kQueue).data(), 48);
    std::memset(od.ObjectQMgrName, ' ', 48);
    std::memset(od.DynamicQName, ' ', 48);
    std::memset(od.AlternateUserId, ' ', 12);
    std::memcpy(o.Od, &od, sizeof od);
    o.Options = options;
    std::string reply;
    EXPECT_EQ(Call(Bytes(o), &reply), 0u);
    const auto r = Out<ziOpenReply>(reply);
    *hobj = r.Hobj;
    return r.Header.Reason;
  }
  std::string PutBody(uint32_t hconn, int32_t hobj, const std::string &data, int32_t options = KJPMO_NO_SYNCPOINT) {
    auto p = Head<ziPutRequest>("ZMPU", ipcZMPU, hconn);
    p.Hobj = hobj;
    p.BufferLength = static_cast<int32_t>(data.size());
    KJMD md = kjmtest::DefaultDescriptor();
    std::memcpy(p.Md, &md, sizeof md);
    KJPMO pmo{};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_1;
    pmo.Options = options;
    std::memcpy(p.Pmo, &pmo, sizeof pmo);
    return Bytes(p) + data;
  }
  std::string GetBody(uint32_t hconn, int32_t hobj, int32_t bufferLength, int32_t options = KJGMO_NO_SYNCPOINT) {
    auto g = Head<ziGetRequest>("ZMGE", ipcZMGE, hconn);
    g.Hobj = hobj;
    g.BufferLength = bufferLength;
    KJMD md = kjmtest::DefaultDescriptor();
    std::memcpy(g.Md, &md, sizeof md);
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = options;
    gmo.MatchOptions = 0;
    std::memcpy(g.Gmo, &gmo, sizeof gmo);
    return Bytes(g);
  }
  std::string Header(const char *id, uint32_t code, uint32_t hconn) {
    return Bytes(Head<IpcConnRequestHeader>(id, code, hconn));
  }

  // The agent's set: its size, options and extension, as a test's fixture gives them.
  uint32_t containerSize_ = 8u << 20, setSize_ = 4u << 20, setOptions_ = 0, extensionSize_ = 0;
  IpcHandle container_ = zcpNULL_IPC_HANDLE, set_ = zcpNULL_IPC_HANDLE;
  HSHMEMB client_ = NULL_HSHMEMB;
  std::optional<Child> agent_;
  int32_t maxMsgLength_ = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

TEST_F(CallRequests, EveryVerbFromConnectToBackOutRunsThroughTheServerSideChecksAndTheKernel) {
  const uint32_t hconn = Connect();
  ASSERT_NE(hconn, 0u);
  int32_t hobj = 0;
  ASSERT_EQ(Open(hconn, KJOO_OUTPUT | KJOO_INPUT_SHARED | KJOO_INQUIRE, &hobj), 0);
  std::string reply;

  ASSERT_EQ(Call(PutBody(hconn, hobj, "first message"), &reply), 0u);
  auto put = Out<ziPutReply>(reply);
  EXPECT_EQ(std::string(put.Header.Identifier, 4), "ZRPU");
  EXPECT_EQ(put.Header.CompCode, 0) << put.Header.Reason;
  KJMD putMd;
  std::memcpy(&putMd, put.Md, sizeof putMd);
  EXPECT_NE(std::string(reinterpret_cast<char *>(putMd.MsgId), 24), std::string(24, '\0')) << "the kernel's id";

  ASSERT_EQ(Call(GetBody(hconn, hobj, 100), &reply), 0u);
  auto got = Out<ziGetReply>(reply);
  EXPECT_EQ(got.Header.CompCode, 0) << got.Header.Reason;
  EXPECT_EQ(got.DataLength, 13);
  EXPECT_EQ(reply.substr(sizeof got, 13), "first message");

  // A put under syncpoint, backed out, is gone; one committed stays.
  ASSERT_EQ(Call(PutBody(hconn, hobj, "backed out", KJPMO_SYNCPOINT), &reply), 0u);
  EXPECT_EQ(Out<IpcReplyHeader>(reply).CompCode, 0) << Out<IpcReplyHeader>(reply).Reason;
  ASSERT_EQ(Call(Header("ZMBA", ipcZMBA, hconn), &reply), 0u);
  EXPECT_EQ(std::string(reply, 0, 4), "ZRBA");
  EXPECT_EQ(Out<IpcReplyHeader>(reply).Code, 2001u);
  EXPECT_EQ(Out<IpcReplyHeader>(reply).CompCode, 0) << Out<IpcReplyHeader>(reply).Reason;
  ASSERT_EQ(Call(PutBody(hconn, hobj, "committed", KJPMO_SYNCPOINT), &reply), 0u);
  ASSERT_EQ(Call(Header("ZMCM", ipcZMCM, hconn), &reply), 0u);
  EXPECT_EQ(std::string(reply, 0, 4), "ZRCM");
  EXPECT_EQ(Out<IpcReplyHeader>(reply).Code, 2005u);
  EXPECT_EQ(Out<IpcReplyHeader>(reply).CompCode, 0) << Out<IpcReplyHeader>(reply).Reason;
  ASSERT_EQ(Call(GetBody(hconn, hobj, 100), &reply), 0u);
  EXPECT_EQ(reply.substr(sizeof(ziGetReply), 9), "committed");
  ASSERT_EQ(Call(GetBody(hconn, hobj, 100), &reply), 0u);
  EXPECT_EQ(Out<IpcReplyHeader>(reply).Reason, KJRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(reply.size(), sizeof(ziGetReply) + 100) << "a failed get sends the head in its planned packet";

  auto close = Head<ziCloseRequest>("ZMCL", ipcZMCL, hconn);
  close.Hobj = hobj;
  ASSERT_EQ(Call(Bytes(close), &reply), 0u);
  EXPECT_EQ(Out<ziCloseReply>(reply).Header.CompCode, 0) << Out<ziCloseReply>(reply).Header.Reason;
  auto disc = Head<ziDisconnectRequest>("ZMDI", ipcZMDI, hconn);
  ASSERT_EQ(Call(Bytes(disc), &reply), 0u);
  EXPECT_EQ(Out<IpcReplyHeader>(reply).CompCode, 0) << Out<IpcReplyHeader>(reply).Reason;
  for (const std::string &e : Events()) EXPECT_EQ(e, "result=0 owed=0 end=0") << "every request answered";
}

TEST_F(CallRequests, GetReplyLongerThanMaxReplyDataByOneByteComesInSegments) {
  const uint32_t hconn = Connect();
  int32_t hobj = 0;
  ASSERT_EQ(Open(hconn, KJOO_OUTPUT | KJOO_INPUT_SHARED, &hobj), 0);
  const int32_t fits = kMaxReplyData - static_cast<int32_t>(sizeof(ziGetReply));
  for (int32_t bufferLength : {fits, fits + 1}) {
    const std::string data = Pattern(static_cast<size_t>(bufferLength));
    std::string reply;
    // The put is larger than a packet: it goes in segments, each but the last answered "ZRSX".
    std::vector<std::string> trail;
    ASSERT_EQ(Call(PutBody(hconn, hobj, data), &reply, 8000, &trail), 0u);
    EXPECT_EQ(Out<IpcReplyHeader>(reply).CompCode, 0) << Out<IpcReplyHeader>(reply).Reason;
    EXPECT_EQ(std::string(reply, 0, 4), "ZRPU");
    for (const std::string &t : trail) EXPECT_EQ(t, "ZRSX 2025");
    EXPECT_EQ(trail.size(), (sizeof(ziPutRequest) + data.size() + 7999) / 8000 - 1);

    trail.clear();
    ASSERT_EQ(Call(GetBody(hconn, hobj, bufferLength), &reply, 0, &trail), 0u);
    const auto got = Out<ziGetReply>(reply);
    EXPECT_EQ(std::string(got.Header.Identifier, 4), "ZRGE");
    EXPECT_EQ(got.Header.CompCode, 0) << got.Header.Reason;
    EXPECT_EQ(got.DataLength, bufferLength);
    EXPECT_EQ(reply.size(), sizeof got + data.size());
    EXPECT_TRUE(reply.compare(sizeof got, std::string::npos, data) == 0) << "the data joined whole";
    if (bufferLength == fits) {
      EXPECT_TRUE(trail.empty()) << "one packet";
    } else {
      // 65537 bytes in two equal pieces, the first with the reply's head.
      const std::string total = " total=" + std::to_string(kMaxReplyData + 1);
      EXPECT_EQ(trail, (std::vector<std::string>{"ZMSX flags=1 length=32769" + total,
                                                 "ZMSX flags=2 length=32768" + total}));
    }
  }
}

TEST_F(CallRequests, RequestCodesOfTheControllerOrTheMainThreadGet9999AndEndTheConnection) {
  ExpectFfst("ZL007005");
  const uint32_t hconn = Connect();
  std::string reply;
  EXPECT_EQ(Call(Header("ZMSA", ipcZMSA, hconn), &reply), static_cast<ReturnCode>(ipcZZZZ))
      << "the error answer in place of a reply";
  ASSERT_TRUE(AgentEnded());
  const auto events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "result=40406109 owed=0 end=0");
}

TEST_F(CallRequests, EndThreadRequestSendsNothingAndEndsTheLoop) {
  Connect();
  HSHMEMB p = NULL_HSHMEMB;
  ASSERT_EQ(zcpCreatePacket(client_, sizeof(IpcRequestHeader), &p), 0u);
  auto *h = kjmtest::BodyOf<IpcRequestHeader>(p);
  ASSERT_NE(h, nullptr);
  std::memcpy(h->Identifier, "ZMET", 4);
  h->Code = ipcZMET;
  h->Reserved = 0;
  ASSERT_EQ(zcpSendOnLink(client_, NULL_HSHMEMB, p), 0u);
  ASSERT_TRUE(AgentEnded());
  const auto events = Events();
  EXPECT_EQ(events[events.size() - 2], "result=0 owed=0 end=1");
  HSHMEMB none = NULL_HSHMEMB;
  EXPECT_EQ(zcpReceiveOnLink(client_, &none, nullptr, 0), static_cast<ReturnCode>(zrcC_E_TIMEOUT)) << "no reply";
}

TEST_F(CallRequests, LengthsAndCountsBeyondTheBodyAreRefusedAndEndOnlyThatConnection) {
  struct Case {
    const char *name;
    const char *probe;
    std::function<std::string(uint32_t hconn)> body;
    uint32_t piece;
  } cases[] = {
      {"open with more object records than it carries", "ZL012003",
       [this](uint32_t hconn) {
         auto o = Head<ziOpenRequest>("ZMOP", ipcZMOP, hconn);
         KJOD od{};
         od.Version = KJOD_VERSION_2;
         od.RecsPresent = 1000;
         std::memcpy(o.Od, &od, sizeof od);
         return Bytes(o);
       },
       0},
      {"put with more data than it carries", "ZL015003",
       [this](uint32_t hconn) {
         std::string b = PutBody(hconn, 1, "short");
         reinterpret_cast<ziPutRequest *>(b.data())->BufferLength = 1 << 20;
         return b;
       },
       0},
      {"put whose records would fill the reply beyond any message", "ZL015003",
       [this](uint32_t hconn) {
         std::string b = PutBody(hconn, 1, "");
         KJPMO pmo{};
         pmo.Version = KJPMO_VERSION_2;
         pmo.RecsPresent = 0x10000000;  // no put-message record fields: nothing in the request
         std::memcpy(reinterpret_cast<ziPutRequest *>(b.data())->Pmo, &pmo, sizeof pmo);
         return b;
       },
       0},
      {"get with a negative buffer", "ZL014003",
       [this](uint32_t hconn) { return GetBody(hconn, 1, -1); }, 0},
      {"get with a buffer beyond the longest message", "ZL014003",
       [this](uint32_t hconn) { return GetBody(hconn, 1, 0x7FFFFF00); }, 0},
      {"inquire with more selectors than any inquire may have", "ZL017003",
       [this](uint32_t hconn) {
         auto q = Head<ziInquireRequest>("ZMIN", ipcZMIN, hconn);
         q.SelectorCount = 300;
         return Bytes(q) + std::string(1200, '\0');
       },
       0},
      {"set with text beyond the body", "ZL018003",
       [this](uint32_t hconn) {
         auto q = Head<ziInquireRequest>("ZMSE", ipcZMSE, hconn);
         q.CharAttrLength = 4096;
         return Bytes(q);
       },
       0},
      {"a body shorter than its structures", "ZL013001",
       [this](uint32_t hconn) { return Header("ZMCL", ipcZMCL, hconn); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFfst(c.probe);
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    const uint32_t hconn = Connect();
    std::string reply;
    EXPECT_EQ(Call(c.body(hconn), &reply, c.piece), static_cast<ReturnCode>(ipcZZZZ));
    ASSERT_TRUE(AgentEnded());
    const auto events = Events();
    EXPECT_EQ(events[events.size() - 2], "result=40406109 owed=0 end=0");
  }
  // Another connection is served as before.
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  const uint32_t hconn = Connect();
  int32_t hobj = 0;
  EXPECT_EQ(Open(hconn, KJOO_OUTPUT, &hobj), 0);
}

TEST_F(CallRequests, XACommitOfTheNullTranidActsWithoutAnIdentifierAndBadXARequestsEndTheConnection) {
  Connect();
  ziXATranRequest commit{};
  std::memcpy(commit.Header.Identifier, "ZXCO", 4);
  commit.Header.Code = ipcZXCO;
  commit.Tran.Version = 2;
  commit.RMId = 3;
  std::string reply;
  ASSERT_EQ(Call(Bytes(commit), &reply), 0u);
  const auto r = Out<ziXAReply>(reply);
  EXPECT_EQ(std::string(r.Header.Identifier, 4), "ZYRC");
  EXPECT_EQ(r.Header.Code, 4001u);
  EXPECT_EQ(r.XAResult, kXAResult);
  // With an identifier, the XID inside the XTranid reaches the kernel.
  commit.Tran.TranType = 2;
  XID xid{};
  xid.FormatId = 77;
  std::memcpy(commit.Tran.Data, &xid, sizeof xid);
  ASSERT_EQ(Call(Bytes(commit), &reply), 0u);
  std::vector<std::string> sync;
  for (const std::string &e : Events())
    if (e.rfind("sync", 0) == 0) sync.push_back(e);
  EXPECT_EQ(sync, (std::vector<std::string>{"sync action=4 rmid=3 no xid", "sync action=4 rmid=3 xid format=77"}));

  struct Case {
    const char *name;
    std::string body;
  } cases[] = {
      {"a recover whose reply would not fit one packet",
       [] {
         ziXARecoverRequest q{};
         std::memcpy(q.Header.Identifier, "ZXRE", 4);
         q.Header.Code = ipcZXRE;
         q.Count = 1 << 20;
         return Bytes(q);
       }()},
      {"a code beyond the XA requests", Header("ZXST", 3011, 0)},
      {"a commit shorter than its identifier", Header("ZXCO", ipcZXCO, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    Connect();
    HSHMEMB p = NULL_HSHMEMB;
    ASSERT_EQ(zcpCreatePacket(client_, static_cast<uint32_t>(c.body.size()), &p), 0u);
    std::memcpy(kjmtest::BodyOf<uint8_t>(p), c.body.data(), c.body.size());
    ASSERT_EQ(zcpSendOnLink(client_, NULL_HSHMEMB, p), 0u);
    ASSERT_TRUE(AgentEnded());
    const auto events = Events();
    EXPECT_EQ(events[events.size() - 2], "result=40406109 owed=1 end=0") << "no reply";
  }
}

TEST_F(CallRequests, SegmentThatRunsPastTheAnnouncedTotalIsRefused) {
  ExpectFfst("ZL007001");
  const uint32_t hconn = Connect();
  const std::string body = PutBody(hconn, 1, std::string(20000, 'x'));
  HSHMEMB p = NULL_HSHMEMB;
  ASSERT_EQ(zcpCreatePacket(client_, 8032, &p), 0u);
  auto *s = kjmtest::BodyOf<IpcSegmentHeader>(p);
  ASSERT_NE(s, nullptr);
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->Identifier, "ZMSX", 4);
  s->Code = ipcZMSX;
  s->Flags = 1;
  s->Length = 8000;
  s->Total = 4000;  // less than the first piece
  std::memcpy(s + 1, body.data(), 8000);
  ASSERT_EQ(zcpSendOnLink(client_, NULL_HSHMEMB, p), 0u);
  HSHMEMB reply = NULL_HSHMEMB;
  EXPECT_EQ(zcpReceiveOnLink(client_, &reply, nullptr, 30), static_cast<ReturnCode>(ipcZZZZ));
  ASSERT_TRUE(AgentEnded());
}

TEST_F(CallRequests, ARequestMayAnnounceNoMoreThanTheQueueManagersMaxMsgLengthAndItsHeaders) {
  ExpectFfst("ZL007001");
  constexpr uint32_t kBound = static_cast<uint32_t>(kMaxMsgLength) + (1u << 20);
  // The first piece of a put announcing total; what the agent answers.
  auto first_piece = [&](uint32_t total, HSHMEMB *reply) {
    const uint32_t hconn = Connect();
    const std::string body = PutBody(hconn, 1, std::string(8000, 'x'));
    HSHMEMB p = NULL_HSHMEMB;
    EXPECT_EQ(zcpCreatePacket(client_, 8032, &p), 0u);
    auto *s = kjmtest::BodyOf<IpcSegmentHeader>(p);
    std::memset(s, 0, sizeof *s);
    std::memcpy(s->Identifier, "ZMSX", 4);
    s->Code = ipcZMSX;
    s->Flags = 1;
    s->Length = 8000;
    s->Total = total;
    std::memcpy(s + 1, body.data(), 8000);
    EXPECT_EQ(zcpSendOnLink(client_, NULL_HSHMEMB, p), 0u);
    return zcpReceiveOnLink(client_, reply, nullptr, 30);
  };
  // One byte past the bound: refused before anything is held for it, and the connection ends.
  HSHMEMB reply = NULL_HSHMEMB;
  EXPECT_EQ(first_piece(kBound + 1, &reply), static_cast<ReturnCode>(ipcZZZZ));
  ASSERT_TRUE(AgentEnded());
  // At the bound the agent takes it and asks for the next piece.
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_EQ(first_piece(kBound, &reply), 0u);
  EXPECT_EQ(kjmtest::BodyOf<IpcSegmentHeader>(reply)->Code, static_cast<uint32_t>(ipcZRSX));
  // What comes instead of the next piece ends the connection.
  ExpectFfst("ZL007003");
  auto *h = kjmtest::BodyOf<IpcRequestHeader>(reply);
  std::memcpy(h->Identifier, "ZMET", 4);
  h->Code = ipcZMET;
  ASSERT_EQ(zcpSendOnLink(client_, NULL_HSHMEMB, reply), 0u);
  EXPECT_TRUE(AgentEnded());
}

// An agent's set in a container of 64 KiB that may grow by an extension of 1 MiB.
class SmallSet : public CallRequests {
 protected:
  void SetUp() override {
    containerSize_ = setSize_ = 64u << 10;
    setOptions_ = zcpIPC_CACHED_PACKETS | zcpIPC_EXTENSION;
    extensionSize_ = 1u << 20;
    CallRequests::SetUp();
  }
};

TEST_F(SmallSet, CreatePacketRequestGivesTheApplicationAPacketLargerThanTheSetAlone) {
  Connect();
  ziCreatePacketRequest req{};
  std::memcpy(req.Header.Identifier, "ZMCP", 4);
  req.Header.Code = ipcZMCP;
  req.Size = 100000;  // more than the set alone holds
  std::string reply;
  ASSERT_EQ(Call(Bytes(req), &reply), 0u);
  const auto r = Out<ziCreatePacketReply>(reply);
  EXPECT_EQ(std::string(r.Header.Identifier, 4), "ZRCP");
  EXPECT_EQ(r.Header.Code, 2022u);
  ASSERT_EQ(r.Header.CompCode, 0) << r.Header.Reason;
  const IpcPacket *made = kjmtest::PacketAt(r.Packet);
  ASSERT_NE(made, nullptr);
  EXPECT_GE(made->BodyLength, 100000u);
  EXPECT_EQ(zcpDeletePacket(client_, r.Packet), 0u) << "the packet is the application's";
}

}  // namespace
