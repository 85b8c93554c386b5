// A client application over a client connection to a running queue manager,
// every part a real process: the queue manager, its listener runkjlsr (whose
// responder hands a server connection to the server-connection agent), and
// one program of verbs built twice, linked with the application library and
// with the client library alone. The client run reaches the listener once
// through KJSERVER and once through a client channel table under KJCHLLIB;
// both answer every row as the local run does. Every test runs twice: with the
// server-connection agents on the standard binding (each call through the queue
// manager's agent) and on the fast path (the CHANNELS stanza's KJIBindType=FASTPATH,
// the listener run as the product's user, the kernel on the agent's own thread).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "channel_connection.h"
#include "client_calls.h"
#include "conversations/conversations.h"
#include "cutting_proxy.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "queue_manager_fixture.h"
#include "scripted_peer.h"
#include "segments/transmission_segments.h"

namespace {

using kjmtest::Child;
using kjmtest::Padded;

constexpr char kChannel[] = "SVR.CH", kBeatingChannel[] = "SVR.HB";

constexpr int32_t kChannelMaxMsg = 100000;

// A server connection, or a client connection to the queue manager named (or "*") at the address.
ChannelDefinitionRecord Definition(int32_t type, const std::string &name = kChannel, const std::string &qm = "",
                                   const std::string &conname = "") {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  d.TransportType = ccxTRANSPORT_TCP;
  if (type == rrxCT_SVRCONN) d.MaxMsgLength = kChannelMaxMsg;
  if (type == rrxCT_CLNTCONN) {
    std::memcpy(d.QMgrName, Padded(qm, 48).data(), 48);
    std::memcpy(d.ConnectionName, Padded(conname, 264).data(), 264);
    std::memcpy(d.ShortConnectionName, Padded(conname, 20).data(), 20);
  }
  return d;
}

// "product": this process goes on as the product's user; "tester": as it is.
bool RunAs(const char *who) {
  uid_t uid = 0;
  gid_t gid = 0;
  return std::strcmp(who, "product") != 0 ||
         (kjmtest::ProductUser(&uid, &gid) && setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
          setresuid(uid, uid, uid) == 0);
}

// argv: "product" or "tester" (who defines them: the product's user when the queue manager runs as it, which
// its authorization service lets do anything), then queues. The queues the runs use and the
// server-connection channel.
KJM_CHILD(define_server_side) {
  if (!RunAs(argv[1])) return 99;
  ++argv;
  --argc;
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 100;
  for (int i = 1; i < argc; ++i)
    if (c.app.Define(argv[i], {}).compCode != 0) return 101;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &c.wa) != 0) return 102;
  ChannelDefinitionRecord d = Definition(rrxCT_SVRCONN), beating = Definition(rrxCT_SVRCONN, kBeatingChannel);
  beating.HeartbeatInterval = 30;
  const bool ok = rrxWriteChannelDef(file, &d, &c.wa) == 0 && rrxWriteChannelDef(file, &beating, &c.wa) == 0;
  (void)rrxCloseChannelDef(file, &c.wa);
  return ok ? 0 : 103;
}

// argv: "product" or "tester" as above, then a maximum message length. The server-connection channel
// altered to that length as an ALTER CHANNEL does it: read, changed, written back.
KJM_CHILD(alter_server_channel) {
  if (!RunAs(argv[1])) return 99;
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 100;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &c.wa) != 0) return 102;
  ChannelDefinitionRecord d;
  uint16_t length = sizeof d;
  bool ok = rrxReadChannelDef(file, Padded(kChannel, 20).data(), 0, &length, &d, &c.wa) == 0;
  d.MaxMsgLength = std::atoi(argv[2]);
  ok = ok && rrxWriteChannelDef(file, &d, &c.wa) == 0;
  (void)rrxCloseChannelDef(file, &c.wa);
  return ok ? 0 : 103;
}

// argv: directory, then channel, queue manager and connection name of each definition. A client
// channel table in the directory with those client-connection definitions.
KJM_CHILD(write_client_table) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 100;
  setenv("KJCHLLIB", argv[1], 1);
  unsetenv("KJCHLTAB");
  c.wa.Hconn = -1;  // a client table belongs to no queue manager
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, "*", &file, &c.wa) != 0) return 101;
  bool ok = true;
  for (int i = 2; ok && i + 2 < argc; i += 3) {
    ChannelDefinitionRecord d = Definition(rrxCT_CLNTCONN, argv[i], argv[i + 1], argv[i + 2]);
    ok = rrxWriteChannelDef(file, &d, &c.wa) == 0;
  }
  (void)rrxCloseChannelDef(file, &c.wa);
  return ok ? 0 : 102;
}

// argv: queue, file. "<depth> <committed>" into the file: the queue's depth, which counts messages of
// units not yet ended, and the messages a browse sees.
KJM_CHILD(queue_state) {
  kjmtest::Application app;
  if (app.Connect().compCode != 0) return 100;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(argv[1], 48).data(), 48);
  KJHOBJ h = KJHO_UNUSABLE_HOBJ;
  int32_t cc = 0, rs = 0, selector = KJIA_CURRENT_Q_DEPTH, depth = -1;
  KJOPEN(app.hconn, &od, KJOO_BROWSE | KJOO_INQUIRE, &h, &cc, &rs);
  if (cc != 0) return 101;
  KJINQ(app.hconn, h, 1, &selector, 1, &depth, 0, nullptr, &cc, &rs);
  int committed = 0;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT, ++committed) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = options | KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG;
    char byte;
    int32_t length = 0;
    KJGET(app.hconn, h, &md, &gmo, 1, &byte, &length, &cc, &rs);
    if (cc == KJCC_FAILED) break;
  }
  kjmtest::WriteFile(argv[2], std::to_string(depth) + " " + std::to_string(committed));
  return 0;
}

// argv: queue. One message put on the queue outside any unit of work.
KJM_CHILD(put_one) {
  kjmtest::Application app;
  if (app.Connect().compCode != 0) return 100;
  app.queue = argv[1];
  return app.Open(KJOO_OUTPUT).compCode == 0 && app.Put("waiting", KJPMO_NO_SYNCPOINT).compCode == 0 ? 0 : 101;
}

// argv: port, queue. The local stranger's client, which claims to be the product's user kjm: its
// connect, an open and its disconnect each get 2035. Exit 125 when this test cannot become the stranger.
KJM_CHILD(stranger_claims_product_user) {
  using namespace clienttest;
  if (!kjmtest::BecomeStranger()) return 125;
  channeltest::ScriptedPeer peer;
  peer.Send(ClientOffer(kChannel).Bytes()).Expect("acceptance").Send(UserId("kjm"));
  peer.Send(Connect()).Expect("connect", Replied(0x91, KJCC_FAILED, KJRC_NOT_AUTHORIZED));
  peer.Send(Open(argv[2], KJOO_OUTPUT)).Expect("open", Replied(0x93, KJCC_FAILED, KJRC_NOT_AUTHORIZED));
  peer.Send(Bare(0x82)).Expect("disconnect", Replied(0x92, KJCC_FAILED, KJRC_NOT_AUTHORIZED)).Close();
  peer.Call(static_cast<uint16_t>(std::atoi(argv[1])));
  if (peer.Join()) return 0;
  std::fprintf(stderr, "%s", peer.Failures().c_str());
  return 1;
}

// The binding the listener's server-connection agents connect with.
enum class Binding { kStandard, kFastPath };
void PrintTo(Binding b, std::ostream *os) { *os << (b == Binding::kFastPath ? "fast path" : "standard"); }

// argv: output file, program, its arguments. The program run as the local stranger, its output in the file.
// Exit 125 when this test cannot become the stranger.
KJM_CHILD(as_stranger) {
  const int out = open(argv[1], O_WRONLY | O_TRUNC);
  if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) return 124;
  if (!kjmtest::BecomeStranger()) return 125;
  execv(argv[2], argv + 2);
  return 126;
}

class ClientConnection : public kjmtest::QueueManagerFixture, public ::testing::WithParamInterface<Binding> {
 protected:
  bool FastPath() const { return GetParam() == Binding::kFastPath; }
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (withAuthority_) unsetenv("KJSNOAUT");
    // A fast-path connection is the product user's alone: the whole queue manager runs as it.
    if (FastPath() || withAuthority_) {
      ASSERT_NO_FATAL_FAILURE(RunQueueManagerAsProduct());
    }
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(LinkStaged("runkjlsr"));
    for (const char *binding : {"kjm", "kjic"}) {
      const std::string program = std::string(KJM_TEST_VERB_TABLE) + binding;
      ASSERT_EQ(symlink(program.c_str(), (path("install/bin/verbs_") + binding).c_str()), 0) << program;
    }
    setenv("KJM_CHANNEL_TIME_SCALE", "0.1", 1);
    unsetenv("KJSERVER");
    unsetenv("KJCHLLIB");
    unsetenv("KJCHLTAB");
    ASSERT_NO_FATAL_FAILURE(Create());
    if (FastPath()) {
      const std::string ini = path(std::string("qmgrs/") + kjmtest::kDir + "/qm.ini");
      kjmtest::WriteFile(ini, kjmtest::ReadFile(ini) + "CHANNELS:\n   KJIBindType=FASTPATH\n");
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    Child define = Child::Start("define_server_side", {runAsProduct_ ? "product" : "tester", "VERBS.LOCAL", "VERBS.SERVER", "VERBS.TABLE", "CUT.1", "CUT.2", "CUT.3", "CUT.4"});
    ASSERT_EQ(kjmtest::ExitCode(define.Wait()), 0);
    ASSERT_NO_FATAL_FAILURE(StartListener());
  }
  void StartListener() {
    listener_ = Spawn({"runkjlsr", "-m", kjmtest::kQM, "-t", "TCP", "-p", "0"}, "", path("listener.out"));
    const std::string portFile =
        path(std::string("qmgrs/") + kjmtest::kDir + "/listener." + std::to_string(listener_) + ".port");
    ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(portFile).empty(); }))
        << kjmtest::ReadFile(path("listener.out"));
    port_ = std::to_string(std::atoi(kjmtest::ReadFile(portFile).c_str()));
  }
  // The listener's exit status after a SIGTERM.
  int StopListener() {
    kill(listener_, SIGTERM);
    const int code = Wait(listener_);
    listener_ = -1;
    return code;
  }
  void TearDown() override {
    unsetenv("KJSERVER");
    unsetenv("KJCHLLIB");
    if (controller_ > 0) End();
    if (listener_ > 0) StopListener();
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    QueueManagerFixture::TearDown();
  }
  std::string Address(const std::string &port) const { return "127.0.0.1(" + port + ")"; }
  // A client channel table in its own directory: channel, queue manager and connection name of each entry.
  std::string Table(const std::string &name, const std::vector<std::string> &entries) {
    const std::string dir = path(name);
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::vector<std::string> args = {dir};
    args.insert(args.end(), entries.begin(), entries.end());
    Child c = Child::Start("write_client_table", args);
    EXPECT_EQ(kjmtest::ExitCode(c.Wait()), 0);
    return dir;
  }
  std::string Table(const std::string &name, const std::string &port) {
    return Table(name, {kChannel, kjmtest::kQM, Address(port)});
  }
  // The verb table's lines from the binding's run on the queue.
  std::vector<std::string> Run(const std::string &binding, const std::string &queue, const std::string &mode = "",
                               const std::string &qm = kjmtest::kQM) {
    std::vector<std::string> words = {"verbs_" + binding, qm, queue};
    if (!mode.empty()) words.push_back(mode);
    std::string out;
    EXPECT_EQ(RunWithOutput(words, &out), 0) << out;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(out.substr(at, end - at));
    return lines;
  }
  std::string Logs() const {
    return "queue manager's log:\n" + ErrorLog() + "\nsystem log:\n" + kjmtest::ReadFile(path("errors/AKJERR01.LOG")) +
           "\nlistener:\n" + kjmtest::ReadFile(path("listener.out"));
  }
  void ExpectSameRows(const std::vector<std::string> &local, const std::vector<std::string> &client,
                      const std::string &how) {
    for (size_t i = 0; i < local.size() || i < client.size(); ++i)
      EXPECT_EQ(i < client.size() ? client[i] : "(missing)", i < local.size() ? local[i] : "(missing)")
          << how << ", row " << i;
    if (HasFailure()) ADD_FAILURE() << Logs();
  }
  // The queue's depth and its committed messages.
  std::pair<int, int> QueueState(const std::string &queue) {
    Child c = Child::Start("queue_state", {queue, path("state")});
    if (kjmtest::ExitCode(c.Wait()) != 0) return {-1, -1};
    int depth = -1, committed = -1;
    std::sscanf(kjmtest::ReadFile(path("state")).c_str(), "%d %d", &depth, &committed);
    return {depth, committed};
  }
  // While it lives, the clients run as this test's user. Behind the proxy the listener's peer is the proxy's
  // socket, and the kernel's socket table names its owner, this process: a client claiming any other user
  // would be refused, rightly.
  class ClientsAsTester {
   public:
    explicit ClientsAsTester(ClientConnection *f) : f_(f), was_(f->runAsProduct_) { f->runAsProduct_ = false; }
    ~ClientsAsTester() { f_->runAsProduct_ = was_; }
    ClientsAsTester(const ClientsAsTester &) = delete;
    ClientsAsTester &operator=(const ClientsAsTester &) = delete;

   private:
    ClientConnection *f_;
    bool was_;
  };
  // Whether the listener has loaded the fast-path plug-in, which only a fast-path connect loads.
  bool ListenerLoadedFastPath() const {
    return kjmtest::ReadFile("/proc/" + std::to_string(listener_) + "/maps").find("/akjzif") != std::string::npos;
  }
  pid_t listener_ = -1;
  std::string port_;
  // The queue manager is made with its authorization service and run as the product's user.
  bool withAuthority_ = false;
};

// The same with the queue manager's authorization service, which answers for the user a connect adopted.
class ClientAuthority : public ClientConnection {
 protected:
  ClientAuthority() { withAuthority_ = true; }
};

INSTANTIATE_TEST_SUITE_P(Agents, ClientAuthority, ::testing::Values(Binding::kStandard, Binding::kFastPath),
                         [](const ::testing::TestParamInfo<Binding> &i) {
                           return i.param == Binding::kFastPath ? "FastPath" : "Standard";
                         });

INSTANTIATE_TEST_SUITE_P(Agents, ClientConnection, ::testing::Values(Binding::kStandard, Binding::kFastPath),
                         [](const ::testing::TestParamInfo<Binding> &i) {
                           return i.param == Binding::kFastPath ? "FastPath" : "Standard";
                         });

// The local run is the reference: these rows show it ran the table as meant.
TEST_P(ClientConnection, BothBindingsAnswerTheVerbTableAlikeThroughKjserverAndThroughATable) {
  const std::vector<std::string> local = Run("kjm", "VERBS.LOCAL");
  const std::vector<std::string> expected = {
      "connect 0 0 handle",
      "connect-again 1 2002 same handle",
      "open-unknown 2 2085",
      "open 0 0 handle",
      "inquire-empty 0 0 " + Padded("VERBS.LOCAL", 48) + "|0 0",
      "put-syncpoint 0 0",
      "inquire-uncommitted 0 0 " + Padded("VERBS.LOCAL", 48) + "|0 1",
      "back-out 0 0",
      "get-after-back-out 2 2033",
      "put-syncpoint-2 0 0",
      "commit 0 0",
      "inquire-committed 0 0 " + Padded("VERBS.LOCAL", 48) + "|0 1",
      "get-truncated 1 2080 9 comm",
      "get-accept-truncated 1 2079 9 comm",
      "put 0 0",
      "get-wait 0 0 10 waited for",
      "get-wait-empty 2 2033",
      "put-under-syncpoint 0 0",
      "get-syncpoint 0 0 8 got back",
      "back-out-get 0 0",
      "get-again 0 0 8 got back",
      "set-inhibit 0 0",
      "inquire-inhibited 0 0 " + Padded("VERBS.LOCAL", 48) + "|1 0",
      "put-inhibited 2 2051",
      "set-allow 0 0",
      "put-allowed 0 0",
      "close 0 0 handle cleared",
      "close-again 2 2019 handle kept",
      "disconnect 0 0 handle cleared",
      "commit-after-disconnect 2 2018",
  };
  ExpectSameRows(expected, local, "local binding");

  // The client runs print their queue's name where the local run prints its own.
  auto renamed = [&](std::vector<std::string> rows, const std::string &queue) {
    for (std::string &r : rows)
      if (size_t at = r.find(Padded("VERBS.LOCAL", 48)); at != std::string::npos) r.replace(at, 48, Padded(queue, 48));
    return rows;
  };
  // KJSERVER names the channel; the table beside it reaches nothing and is not read.
  setenv("KJCHLLIB", Table("dead-table", "1").c_str(), 1);
  setenv("KJSERVER", (std::string(kChannel) + "/TCP/" + Address(port_)).c_str(), 1);
  const std::vector<std::string> server = Run("kjic", "VERBS.SERVER");
  ExpectSameRows(renamed(local, "VERBS.SERVER"), server, "client through KJSERVER");
  unsetenv("KJSERVER");
  // The table under KJCHLLIB chooses the channel.
  setenv("KJCHLLIB", Table("table", port_).c_str(), 1);
  ExpectSameRows(renamed(local, "VERBS.TABLE"), Run("kjic", "VERBS.TABLE"), "client through the table");
  // The agents took the binding asked for: the plug-in is in the listener only when they took the fast path.
  EXPECT_EQ(ListenerLoadedFastPath(), FastPath());
}

// Handles start at 5 and no handle is given twice, not even a failed connect's; another thread's connect
// makes a connection of its own. Options 0 and 1 connect (the server runs every client as a standard
// binding), others are refused. The queue manager's maximum message length is the channel's, and a longer
// put is refused before it is sent; a put without a character set is stored with the client's, the one an
// inquire of the queue manager shows; a client begins no global unit of work. A message larger than a
// transmission segment goes and comes back in several, and a get with an empty buffer learns its length and
// descriptor and leaves the message.
TEST_P(ClientConnection, TheServerTakesTheClientsOptionsLimitAndCharacterSet) {
  using Proxy = kjmtest::CuttingProxy;
  Proxy proxy(static_cast<uint16_t>(std::atoi(port_.c_str())), Proxy::kToClient, 0);
  ClientsAsTester asTester(this);
  setenv("KJSERVER", (std::string(kChannel) + "/TCP/" + Address(std::to_string(proxy.port()))).c_str(), 1);
  const std::vector<std::string> expected = {
      "connect-options-0 0 0 handle 5",
      "connect-options-1 0 0 handle 6",
      "connect-options-2 2 2046 handle -1",
      "connect 0 0 handle 8",
      "connect-other-thread 0 0 handle 9",
      "begin 2 2012",
      "inquire-queue-manager 0 0 max " + std::to_string(kChannelMaxMsg),
      "open 0 0",
      "put-above-max 2 2010",
      "put-ccsid-0 0 0",
      "get-ccsid 0 0 the inquired one",
      "put-large 0 0",
      "get-empty-buffer 1 2080 50000 with its descriptor",
      "get-large 0 0 as put",
      "disconnect 0 0",
  };
  const std::vector<std::string> rows = Run("kjic", "VERBS.SERVER", "client");
  ExpectSameRows(expected, rows, "client rows");
  // Puts (0x86) and get replies (0x95): the large message took more than one segment each way.
  EXPECT_GE(proxy.Seen(Proxy::kToServer, 0x86), 3);
  EXPECT_GE(proxy.Seen(Proxy::kToClient, 0x95), 4);
}

// Each client conversation starts from the server-connection channel as it stands then: after an ALTER
// of its maximum message length the next client sees the new limit and is held to it.
TEST_P(ClientConnection, TheNextConversationTakesTheServerChannelAsAltered) {
  setenv("KJSERVER", (std::string(kChannel) + "/TCP/" + Address(port_)).c_str(), 1);
  auto limits = [&] {
    std::string shown;
    for (const std::string &row : Run("kjic", "VERBS.SERVER", "client"))
      if (row.rfind("inquire-queue-manager ", 0) == 0 || row.rfind("put-above-max ", 0) == 0) shown += row + "; ";
    return shown;
  };
  EXPECT_EQ(limits(), "inquire-queue-manager 0 0 max " + std::to_string(kChannelMaxMsg) + "; put-above-max 2 2010; ")
      << Logs();
  constexpr int32_t kAltered = 60000;
  Child alter = Child::Start("alter_server_channel", {runAsProduct_ ? "product" : "tester", std::to_string(kAltered)});
  ASSERT_EQ(kjmtest::ExitCode(alter.Wait()), 0);
  EXPECT_EQ(limits(), "inquire-queue-manager 0 0 max " + std::to_string(kAltered) + "; put-above-max 2 2010; ")
      << Logs();
}

// The candidates of a table are tried in name order; when none connects, the last one's reason is the
// connect's: the server's 2058 for a queue manager it is not, or 2059 for an address nobody answers.
TEST_P(ClientConnection, WhenEveryCandidateFailsTheLastOnesReasonIsTheConnects) {
  struct Case {
    const char *table, *first, *second;
    const char *row;
  } cases[] = {
      {"server-last", "AAA.DEAD", kChannel, "connect 2 2058 no handle"},
      {"dead-last", kChannel, "ZZZ.DEAD", "connect 2 2059 no handle"},
  };
  for (const Case &c : cases) {
    const std::string live = Address(port_), dead = Address("1");
    const bool firstLive = std::string(c.first) == kChannel;
    setenv("KJCHLLIB",
           Table(c.table, {c.first, "*", firstLive ? live : dead, c.second, "*", firstLive ? dead : live}).c_str(), 1);
    const std::vector<std::string> rows = Run("kjic", "VERBS.TABLE", "", "OTHER.QM");
    EXPECT_EQ(rows.empty() ? "" : rows[0], c.row) << c.table << "\n" << Logs();
  }
}

// A connection cut by the proxy at one segment: the client sees 2009 for the call it was in, and the
// queue manager ends what the client left. A unit cut before its commit request arrives is backed out,
// a message got in it goes back; a unit whose commit reply is lost is either wholly committed or wholly
// backed out, never partly; a put outside a unit whose reply is lost may have happened, which is all a
// client can know of it.
TEST_P(ClientConnection, ACutConnectionLeavesUnitsWholeAndTheClientSeesConnectionBroken) {
  using Proxy = kjmtest::CuttingProxy;
  struct Case {
    const char *queue, *mode;
    Proxy::Direction direction;
    uint8_t type;
    std::string lastRow;
    std::vector<int> committedAllowed;  // the committed messages once nothing is left in a unit
    bool preload;
  } cases[] = {
      {"CUT.1", "unit-put", Proxy::kToServer, 0x8A, "commit 2 2009", {0}, false},
      {"CUT.2", "unit-put", Proxy::kToClient, 0x9A, "commit 2 2009", {0, 2}, false},
      {"CUT.3", "unit-get", Proxy::kToServer, 0x8A, "commit 2 2009", {1}, true},
      {"CUT.4", "put", Proxy::kToClient, 0x96, "put 2 2009", {0, 1}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.queue);
    if (c.preload) {
      Child put = Child::Start("put_one", {c.queue});
      ASSERT_EQ(kjmtest::ExitCode(put.Wait()), 0);
    }
    Proxy proxy(static_cast<uint16_t>(std::atoi(port_.c_str())), c.direction, c.type);
    ClientsAsTester asTester(this);
    setenv("KJSERVER", (std::string(kChannel) + "/TCP/" + Address(std::to_string(proxy.port()))).c_str(), 1);
    const std::vector<std::string> rows = Run("kjic", c.queue, c.mode);
    EXPECT_TRUE(proxy.cut());
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[rows.size() - 2], c.lastRow);
    EXPECT_EQ(rows.back(), "disconnect 2 2009");
    // The server's agent ends the unit once it sees the connection go: then depth and committed agree.
    std::pair<int, int> state;
    EXPECT_TRUE(kjmtest::Eventually([&] {
      state = QueueState(c.queue);
      return state.first >= 0 && state.first == state.second;
    })) << state.first
        << " " << state.second;
    EXPECT_NE(std::find(c.committedAllowed.begin(), c.committedAllowed.end(), state.second), c.committedAllowed.end())
        << "committed " << state.second << "\n"
        << Logs();
  }
}

// A get that waits 120 seconds on a channel of 30-second heartbeats waits in four slices on the server,
// a heartbeat after each of the first three, each answered by the client; then no message. The channel
// time of the test is a tenth of real time.
TEST_P(ClientConnection, ALongGetWaitsInHeartbeatSlicesWithTheClientAnswering) {
  using Proxy = kjmtest::CuttingProxy;
  Proxy proxy(static_cast<uint16_t>(std::atoi(port_.c_str())), Proxy::kToClient, 0);
  ClientsAsTester asTester(this);
  setenv("KJSERVER", (std::string(kBeatingChannel) + "/TCP/" + Address(std::to_string(proxy.port()))).c_str(), 1);
  const std::vector<std::string> rows = Run("kjic", "VERBS.SERVER", "long-wait");
  const std::vector<std::string> expected = {"connect 0 0", "open 0 0", "get 2 2033", "disconnect 0 0"};
  ExpectSameRows(expected, rows, "long wait");
  EXPECT_EQ(proxy.Seen(Proxy::kToClient, rrtSEG_HEARTBEAT), 3);
  EXPECT_EQ(proxy.Seen(Proxy::kToServer, rrtSEG_HEARTBEAT), 3);
}

// A stranger on this machine who claims to be kjm reaches the listener: the kernel's socket table shows
// the claim false and the channel names no user of its own, so nothing runs as kjm.
TEST_P(ClientConnection, AStrangerClaimingTheProductUserIsRefused) {
  Child stranger = Child::Start("stranger_claims_product_user", {port_, "VERBS.SERVER"});
  const int code = kjmtest::ExitCode(stranger.Wait());
  if (code == 125) GTEST_SKIP() << "this test cannot become the stranger";
  EXPECT_EQ(code, 0) << "the differences are on standard error";
  EXPECT_NE(ErrorLog().find("AKJ9557"), std::string::npos) << Logs();
}

// A listener ended by SIGTERM ends in order whatever its responders were doing: it exits with status 0,
// and the queue manager's end afterwards finds no lock or link of it to repair (no first-failure report).
// Each case runs on a fresh listener and is judged by a queue manager end of its own.
TEST_P(ClientConnection, AListenerEndedBySigtermLeavesTheQueueManagerNothingToRepair) {
  using Proxy = kjmtest::CuttingProxy;
  struct Case {
    const char *what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"after a stranger's refused session",
       [this] {
         Child stranger = Child::Start("stranger_claims_product_user", {port_, "VERBS.SERVER"});
         const int code = kjmtest::ExitCode(stranger.Wait());
         EXPECT_TRUE(code == 0 || code == 125) << code;
         EXPECT_EQ(StopListener(), 0) << Logs();
       }},
      {"after a client of a channel that is not defined",
       [this] {
         setenv("KJSERVER", ("NO.SUCH.CHANNEL/TCP/" + Address(port_)).c_str(), 1);
         std::string out;
         (void)RunWithOutput({"verbs_kjic", kjmtest::kQM, "VERBS.SERVER", "put"}, &out);
         unsetenv("KJSERVER");
         EXPECT_EQ(out.find("connect 0 0"), std::string::npos) << out;
         EXPECT_EQ(StopListener(), 0) << Logs();
       }},
      {"after a client's whole session",
       [this] {
         setenv("KJSERVER", (std::string(kChannel) + "/TCP/" + Address(port_)).c_str(), 1);
         const std::vector<std::string> rows = Run("kjic", "VERBS.SERVER", "put");
         unsetenv("KJSERVER");
         ExpectSameRows({"connect 0 0", "open 0 0", "put 0 0", "disconnect 0 0"}, rows, "whole session");
         EXPECT_EQ(StopListener(), 0) << Logs();
       }},
      {"while a client waits in a get",
       [this] {
         Proxy proxy(static_cast<uint16_t>(std::atoi(port_.c_str())), Proxy::kToClient, 0);
         setenv("KJSERVER", (std::string(kChannel) + "/TCP/" + Address(std::to_string(proxy.port()))).c_str(), 1);
         pid_t client = -1;
         {
           ClientsAsTester asTester(this);
           client = Spawn({"verbs_kjic", kjmtest::kQM, "VERBS.SERVER", "long-wait"}, "", path("wait.out"));
         }
         unsetenv("KJSERVER");
         EXPECT_TRUE(kjmtest::Eventually([&] { return proxy.Seen(Proxy::kToServer, 0x85) == 1; }));
         EXPECT_EQ(StopListener(), 0) << Logs();
         EXPECT_EQ(Wait(client), 0);
         const std::string out = kjmtest::ReadFile(path("wait.out"));
         EXPECT_NE(out.find("get 2 2009"), std::string::npos) << out;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t reports = FfstProbes().size();
    c.run();
    End();
    const std::vector<std::string> probes = FfstProbes();
    EXPECT_EQ(probes.size(), reports) << "new first-failure report " << probes.back() << "\n" << Logs();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(StartListener());
  }
}

// A client's calls are checked as the user the kernel's socket table shows for it, whichever binding the
// agent uses: the listener runs as kjm, who may do anything, yet the local stranger (65534, with no
// authority on this queue manager) is refused at connect, and kjm's own client is not.
TEST_P(ClientAuthority, AClientsCallsAreCheckedAsItsOwnUserNotTheListeners) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "the stranger 65534 is not \"nobody\" here";
  setenv("KJSERVER", (std::string(kChannel) + "/TCP/" + Address(port_)).c_str(), 1);
  const std::string out = path("stranger.out");
  kjmtest::WriteFile(out, "");
  ASSERT_EQ(chmod(out.c_str(), 0666), 0);
  Child stranger = Child::Start(
      "as_stranger", {out, path("install/bin/verbs_kjic"), kjmtest::kQM, "VERBS.SERVER", "put"});
  const int code = kjmtest::ExitCode(stranger.Wait());
  if (code == 125) GTEST_SKIP() << "this test cannot become the stranger";
  EXPECT_EQ(code, 0) << kjmtest::ReadFile(out);
  const std::string rows = kjmtest::ReadFile(out);
  EXPECT_EQ(rows.substr(0, rows.find('\n')), "connect 2 2035") << rows << Logs();
  // The channel took the stranger as who it is (no AKJ9557 for a user it could not vouch for): the refusal is
  // the authorization service's, for that user.
  EXPECT_EQ(ErrorLog().find("AKJ9557"), std::string::npos) << Logs();
  ExpectSameRows({"connect 0 0", "open 0 0", "put 0 0", "disconnect 0 0"}, Run("kjic", "VERBS.SERVER", "put"),
                 "the product user's client");
  EXPECT_EQ(ListenerLoadedFastPath(), FastPath());
}

}  // namespace
