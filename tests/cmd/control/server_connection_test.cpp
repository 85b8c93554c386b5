// A client's calls served by the server-connection agent of a running queue
// manager: rrxResponder accepts a scripted client's session on a server
// connection and hands it to the agent, which makes each call on the
// queue manager. The client is played byte by byte: its user-id segment, then
// connect, open, put, get, close and disconnect. A client nobody
// vouches for, or a stranger claiming the queue manager's user, is refused
// with 2035 and an error-log entry; a get that waits on a heartbeat channel
// waits in slices with a heartbeat between them.
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel_checks.h"
#include "channel_connection.h"
#include "client_calls.h"
#include "common_services.h"
#include "control_blocks.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
#include "initial_data.h"
#include "kjm_rc.h"
#include "scripted_peer.h"
#include "session/channel_responder.h"

namespace {

using namespace clienttest;
using channeltest::Byte;
using channeltest::Id;
using channeltest::Le32;
using channeltest::ScriptedPeer;
using kjmtest::Child;
using kjmtest::Padded;
using Checks = kjmtest::ChannelChecks;

constexpr char kQueue[] = "SVR.Q";
constexpr int32_t kChannelMaxMsg = 1000;

ChannelDefinitionRecord Definition(const std::string &name, int32_t heartbeat) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = rrxCT_SVRCONN;
  d.TransportType = ccxTRANSPORT_TCP;
  d.MaxMsgLength = kChannelMaxMsg;
  d.HeartbeatInterval = heartbeat;
  return d;
}

KJM_CHILD(define_server_channels) {
  kjmtest::ChannelConnection c;
  if (!c.Connect() || c.app.Define(kQueue, {}).compCode != 0) return 100;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &c.wa) != 0) return 101;
  for (ChannelDefinitionRecord d : {Definition("SVC1", 300), Definition("SVC.HB", 1)})
    if (rrxWriteChannelDef(file, &d, &c.wa) != 0) return 102;
  // SVC.X turns every segment after its header in its send exit and back in its receive exit; its exit
  // lists lie behind the record.
  std::vector<uint64_t> room((rrxDEFINITION_FIXED_LENGTH + rrxMAX_EXIT_LISTS_LENGTH) / 8 + 1, 0);
  ChannelDefinitionRecord &turning = *reinterpret_cast<ChannelDefinitionRecord *>(room.data());
  turning = Definition("SVC.X", 300);
  const std::string exit = Padded(std::string(KJM_TEST_EXIT_MODULE) + "(TurnSegment)", 128);
  for (char *name : {turning.SendExit, turning.ReceiveExit}) std::memcpy(name, exit.data(), 128);
  turning.ExitListsLength = rriSingleExitsToLists(&turning);
  if (rrxWriteChannelDef(file, &turning, &c.wa) != 0) return 102;
  (void)rrxCloseChannelDef(file, &c.wa);
  return 0;
}

// Runs rrxResponder over the connection a client started by start(port) makes; the responder's code.
ReturnCode Respond(const std::function<void(uint16_t)> &start) {
  if (CSCtrl == nullptr || !CSCtrl->Initialised) {
    SubpoolHandle mini{};
    if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) return 0xFFFFFFFD;
  }
  channeltest::Listener listener;
  start(listener.port());
  pollfd p{listener.fd(), POLLIN, 0};
  if (poll(&p, 1, 30000) <= 0) return 0xFFFFFFFF;
  CommsParms parms;
  ccxInitCommsParms(&parms, kjmtest::kQM);
  parms.TransportType = ccxTRANSPORT_TCP;
  parms.u.Tcp.AcceptedSocket = listener.Accept();
  ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  Conversation *conv = nullptr;
  if (ccxNetworkInit(&parms, &conv, &error, 0) != 0 || ccxAcceptConv(&parms, conv) != 0) return 0xFFFFFFFE;
  return rrxResponder(Padded(kjmtest::kQM, 48).c_str(), conv, 1);
}

std::string Me() {
  const passwd *pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}
// The object handle the last reply carried.
int32_t Handle(const std::vector<std::string> &r) { return r.empty() ? -1 : static_cast<int32_t>(Le32(r.back(), 40)); }

// The client's whole session on SVC1: open, put, get, close and disconnect.
void CallsScript(ScriptedPeer &peer, bool claim) {
  peer.Send(ClientOffer("SVC1").Bytes()).Expect("acceptance");
  if (claim) peer.Send(UserId(Me()));
  peer.Send(Connect()).Expect("connect", Replied(0x91, 0, 0));
  peer.Send(Open(kQueue, KJOO_OUTPUT | KJOO_INPUT_SHARED | KJOO_INQUIRE)).Expect("open", Replied(0x93, 0, 0));
  peer.Reply([](const std::vector<std::string> &r) { return Put(Handle(r), "hello"); }).Expect("put", Replied(0x96, 0, 0));
  peer.Reply([](const std::vector<std::string> &r) { return Get(static_cast<int32_t>(Le32(r[r.size() - 2], 40)), 100); })
      .Expect("get", [](const std::string &s, std::string *why) {
        const size_t data = 44 + kMd1 + kGmo1 + 4;
        int32_t ccsid = 0;
        if (s.size() >= 44 + 32) std::memcpy(&ccsid, s.data() + 44 + 28, 4);  // the descriptor's CodedCharSetId
        *why = "type " + std::to_string(Byte(s, 9)) + " reason " + std::to_string(Reason(s)) + " length " +
               std::to_string(s.size()) + " ccsid " + std::to_string(ccsid);
        return Byte(s, 9) == 0x95 && Cc(s) == 0 && s.size() == data + 5 && s.substr(data) == "hello" &&
               Le32(s, data - 4) == 5 && ccsid == kClientCcsid;
      });
  peer.Reply([](const std::vector<std::string> &r) { return Close(static_cast<int32_t>(Le32(r[r.size() - 3], 40))); })
      .Expect("close", Replied(0x94, 0, 0));
  peer.Send(Bare(0x82)).Expect("disconnect", Replied(0x92, 0, 0)).Close();
}

// What the turning exits do to a segment, and undo: every byte after the header.
std::string Turned(std::string s) {
  for (size_t i = 28; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ 0x5A);
  return s;
}

// The client's session on SVC.X, turning what it sends after the acceptance and what it receives back.
// A segment either way that missed the agent's exits would not be read, or not match.
void TurnedScript(ScriptedPeer &peer) {
  auto turned = [](channeltest::SegmentCheck check) {
    return [check](const std::string &s, std::string *why) { return check(Turned(s), why); };
  };
  auto last = [](const std::vector<std::string> &r) { return std::vector<std::string>{Turned(r.back())}; };
  peer.Send(ClientOffer("SVC.X").Bytes()).Expect("acceptance").Send(Turned(UserId(Me())));
  peer.Send(Turned(Connect())).Expect("connect", turned(Replied(0x91, 0, 0)));
  peer.Send(Turned(Open(kQueue, KJOO_OUTPUT | KJOO_INPUT_SHARED))).Expect("open", turned(Replied(0x93, 0, 0)));
  peer.Reply([last](const std::vector<std::string> &r) { return Turned(Put(Handle(last(r)), "hello")); })
      .Expect("put", turned(Replied(0x96, 0, 0)));
  peer.Reply([](const std::vector<std::string> &r) {
        return Turned(Get(static_cast<int32_t>(Le32(Turned(r[r.size() - 2]), 40)), 100));
      })
      .Expect("get", turned([](const std::string &s, std::string *why) {
        *why = "type " + std::to_string(Byte(s, 9)) + " reason " + std::to_string(Reason(s));
        return Byte(s, 9) == 0x95 && Cc(s) == 0 && s.size() >= 5 && s.substr(s.size() - 5) == "hello";
      }));
  peer.Send(Turned(Bare(0x82))).Expect("disconnect", turned(Replied(0x92, 0, 0))).Close();
}

// A client nobody vouched for: its connect and every later call get 2035.
void RefusedScript(ScriptedPeer &peer, const std::string &claim) {
  peer.Send(ClientOffer("SVC1").Bytes()).Expect("acceptance");
  if (!claim.empty()) peer.Send(UserId(claim));
  peer.Send(Connect()).Expect("connect", Replied(0x91, KJCC_FAILED, KJRC_NOT_AUTHORIZED));
  peer.Send(Open(kQueue, KJOO_OUTPUT)).Expect("open", Replied(0x93, KJCC_FAILED, KJRC_NOT_AUTHORIZED));
  peer.Send(Put1(kQueue, "x")).Expect("put-one", Replied(0x97, KJCC_FAILED, KJRC_NOT_AUTHORIZED));
  peer.Send(Bare(0x82)).Expect("disconnect", Replied(0x92, KJCC_FAILED, KJRC_NOT_AUTHORIZED)).Close();
}

// A client of the version given that puts one message in a unit of work and then closes its conversation
// without a disconnect request: before version 4 a close is how such a client ends its unit.
void ClosingScript(ScriptedPeer &peer, uint8_t version) {
  channeltest::Id offer = ClientOffer("SVC1");
  offer.version = version;
  peer.Send(offer.Bytes()).Expect("acceptance").Send(UserId(Me()));
  peer.Send(Connect()).Expect("connect", Replied(0x91, 0, 0));
  peer.Send(Open(kQueue, KJOO_OUTPUT)).Expect("open", Replied(0x93, 0, 0));
  peer.Reply([](const std::vector<std::string> &r) {
        const std::string data = "in a unit";
        return Call(0x86, I32(Handle(r)) + Md() + Pmo(KJPMO_SYNCPOINT) + I32(static_cast<int32_t>(data.size())) + data);
      })
      .Expect("put", Replied(0x96, 0, 0));
  peer.Send(channeltest::Status(rrtCF_CLOSE)).Close();
}

// argv: queue. The messages a browse of it sees (the committed ones) as the exit status; 100 and up on
// a failure.
KJM_CHILD(committed_messages) {
  kjmtest::Application app;
  app.queue = argv[1];
  if (app.Connect().compCode != 0 || app.Open(KJOO_BROWSE).compCode != 0) return 100;
  int seen = 0;
  for (std::string data; app.Get(KJGMO_BROWSE_NEXT | KJGMO_NO_SYNCPOINT, &data).compCode == 0;) ++seen;
  return seen;
}

// argv: the case.
KJM_CHILD(serve_client) {
  Checks c;
  const std::string how = argv[1];
  ReturnCode rc = 0;
  bool played = false;
  std::string failures;
  if (how == "stranger") {
    // The client's socket is made by the stranger, who claims this process's user.
    pid_t client = -1;
    const std::string claim = Me();
    rc = Respond([&](uint16_t port) {
      client = fork();
      if (client == 0) {
        if (!kjmtest::BecomeStranger()) _exit(9);
        ScriptedPeer peer;
        RefusedScript(peer, claim);
        peer.Call(port);
        const bool ok = peer.Join();
        if (!ok) fprintf(stderr, "%s", peer.Failures().c_str());
        _exit(ok ? 0 : 1);
      }
    });
    int status = 0;
    waitpid(client, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 9) return 125;
    played = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    failures = "the stranger's script (its standard error)";
  } else {
    ScriptedPeer peer;
    if (how == "calls") CallsScript(peer, true);
    if (how == "turned") TurnedScript(peer);
    if (how == "no user") RefusedScript(peer, "");
    if (how == "close v3") ClosingScript(peer, 3);
    if (how == "close v5") ClosingScript(peer, 5);
    if (how == "heartbeats") {
      peer.Send(ClientOffer("SVC.HB", 1).Bytes()).Expect("acceptance").Send(UserId(Me()));
      peer.Send(Connect()).Expect("connect", Replied(0x91, 0, 0));
      peer.Send(Open(kQueue, KJOO_INPUT_SHARED)).Expect("open", Replied(0x93, 0, 0));
      // 2500 ms on a 1-second heartbeat: slices of 1000, 1000 and 500, a heartbeat after each of the first two.
      peer.Reply([](const std::vector<std::string> &r) { return Get(Handle(r), 10, KJGMO_WAIT | KJGMO_NO_SYNCPOINT, 2500); });
      for (int i = 0; i < 2; ++i) {
        peer.Expect("a heartbeat", [](const std::string &s, std::string *why) {
              *why = "type " + std::to_string(Byte(s, 9));
              return Byte(s, 9) == rrtSEG_HEARTBEAT;
            })
            .Reply([](const std::vector<std::string> &r) {
              std::string h = r.back().substr(0, 28);
              h[10] = 0;
              return channeltest::WithLength(h);
            });
      }
      peer.Expect("no message", Replied(0x95, KJCC_FAILED, KJRC_NO_MSG_AVAILABLE));
      peer.Send(Bare(0x82)).Expect("disconnect", Replied(0x92, 0, 0)).Close();
    }
    rc = Respond([&](uint16_t port) { peer.Call(port); });
    played = peer.Join();
    failures = peer.Failures();
  }
  c.Code(rc, 0, how);
  c.Expect(played, "the client's script: " + failures);
  return c.failures;
}

class ServerConnection : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Create();
    Start();
    ASSERT_EQ(Run("define_server_channels", {}), 0);
  }
  void TearDown() override {
    if (!IsSkipped() && !HasFatalFailure()) End();
    QueueManagerFixture::TearDown();
  }
  int Run(const std::string &name, const std::vector<std::string> &args) {
    Child child = Child::Start(name, args);
    return kjmtest::ExitCode(child.Wait());
  }
};

TEST_F(ServerConnection, AVerifiedClientsCallsAreMadeOnTheQueueManager) {
  EXPECT_EQ(Run("serve_client", {"calls"}), 0) << "the differences are on standard error";
}

TEST_F(ServerConnection, EverySegmentOfTheSessionPassesTheChannelsSendAndReceiveExits) {
  EXPECT_EQ(Run("serve_client", {"turned"}), 0) << "the differences are on standard error";
}

TEST_F(ServerConnection, AClientNobodyVouchesForIsRefusedAndLogged) {
  const struct {
    const char *how;
  } cases[] = {{"no user"}, {"stranger"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    const int code = Run("serve_client", {c.how});
    if (code == 125) GTEST_SKIP() << "this test cannot become the stranger";
    EXPECT_EQ(code, 0) << "the differences are on standard error";
  }
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("AKJ9557"), std::string::npos) << log;
  EXPECT_NE(log.find("2035"), std::string::npos) << log;
}

// A client that closes its conversation in a unit of work without a disconnect request: one of version 3,
// which has no disconnect request, has the unit committed; from version 4 on the close is no commit, and
// the unit ends with the connection, backed out.
TEST_F(ServerConnection, ACloseWithoutDisconnectCommitsOnlyBelowVersionFour) {
  const struct {
    const char *how;
    int committed;
  } cases[] = {{"close v3", 1}, {"close v5", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EQ(Run("serve_client", {c.how}), 0) << "the differences are on standard error";
    EXPECT_EQ(Run("committed_messages", {kQueue}), c.committed) << ErrorLog();
  }
}

TEST_F(ServerConnection, AGetWaitsInHeartbeatSlices) {
  EXPECT_EQ(Run("serve_client", {"heartbeats"}), 0) << "the differences are on standard error";
}

}  // namespace
