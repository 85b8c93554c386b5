// Messages waiting on the cluster transmission queue for a channel that cannot run, moved by a
// running repository manager when request 1006 names the channel. Another process places the
// messages on the transmission queue as the kernel stores them (the transmission header in front,
// the channel in the correlation identifier, the cluster mark in the accounting token) and puts
// the requests; what was moved is read back by browsing the transmission queue, the dead-letter
// queue and the error log.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "application.h"
#include "definitions/channel_definitions.h"
#include "cache/cache_internal.h"
#include "cache/workload_choice.h"
#include "cluster_cache_records.h"
#include "crash_points.h"
#include "exit_status.h"
#include "lqm/kernel/report_messages.h"
#include "lqm/kernel/transmission_headers.h"
#include "message_reallocation.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

constexpr const char *kXmitQ = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";
constexpr const char *kDeadQ = "SYSTEM.DEAD.LETTER.QUEUE";

// The cache the next start restores: APP.Q on QMB and on QMC, both channels running (no start
// command is sent for them); INHIBITED.Q on QMB, put-inhibited.
KJM_CHILD(prepare_cache) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &h) != 0 || rfxOwnCache(&wa, h) != 0) return 11;
  ClusterRecord c = kjmtest::CacheCluster("C");
  // As published: expiring in 30 days, so that the maintenance keeps them.
  c.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
  for (auto [name, state] : {std::pair{"QMB", 3}, std::pair{"QMC", 3}}) {
    rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(name, std::string("TO.") + name);
    m.Wdr.ChannelState = state;
    ClusterRecord r = c;
    if (rfxAddCLQMGR(&wa, h, 0, &m, &r, nullptr) != 0) return 12;
  }
  for (auto [queue, qmgr, inhibited] : {std::tuple{"APP.Q", "QMB", 0}, std::tuple{"APP.Q", "QMC", 0},
                                        std::tuple{"INHIBITED.Q", "QMB", 1}}) {
    rfxCLUSTER_Q q = kjmtest::CacheQueue(queue, qmgr);
    q.Wqr.InhibitPut = inhibited;
    q.Wqr.DefBind = 1;  // bind not fixed: chosen at each put
    ClusterRecord r = c;
    if (rfxAddCLQ(&wa, h, 0, &q, &r, nullptr) != 0) return 13;
  }
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  if (cc != KJCC_OK) return 14;
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 15;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// One message as the kernel leaves it on the transmission queue for a channel.
struct Waiting {
  const char *channel;
  const char *queue;
  int mark;          // first byte of the accounting token
  size_t size;       // application data bytes
  bool noReplyQueue; // a request without a reply-to queue: its put again fails (2027)
};

// The rows: channel, then what waits for it. Each message's data starts "<channel>#<n>#".
const std::vector<Waiting> &Rows() {
  static const std::vector<Waiting> rows = [] {
    std::vector<Waiting> r = {
        {"TO.UNMARKED", "APP.Q", 0, 20, false},
        {"TO.BIG", "APP.Q", 1, 6000, false},
        {"TO.FAILS", "APP.Q", 1, 20, false},
        {"TO.FAILS", "APP.Q", 1, 20, true},
        {"TO.FAILS", "APP.Q", 1, 20, false},
        {"TO.DEAD", "NO.SUCH.Q", 1, 20, false},
        {"TO.DEAD", "INHIBITED.Q", 1, 20, false},
        {"TO.DEAD", "FULL.Q", 1, 20, false},
    };
    for (int i = 0; i < 250; ++i) r.push_back({"TO.MANY", "APP.Q", 1, 20, false});
    r.push_back({"TO.LAST", "APP.Q", 1, 20, false});
    return r;
  }();
  return rows;
}
// The channels the requests name, in order; the last one's move says the others are done.
const std::vector<const char *> kRequests = {"TO.EMPTY", "TO.UNMARKED", "TO.BIG", "TO.FAILS",
                                             "TO.DEAD",  "TO.MANY",     "TO.LAST"};

std::string Payload(const Waiting &w, int n) {
  std::string s = std::string(w.channel) + "#" + std::to_string(n) + "#";
  while (s.size() < w.size) s += static_cast<char>('a' + s.size() % 26);
  return s;
}

// A repository request naming a channel, as the channel code writes it: the name as the one
// string parameter.
bool PutChannelRequest(Application &app, int32_t code, const char *channel) {
  uint8_t message[36 + 40] = {};
  KJCFH h{};
  h.Type = KJCFT_COMMAND;
  h.StrucLength = 36;
  h.Version = 1;
  h.Command = code;
  h.MsgSeqNumber = 1;
  h.Control = 1;
  h.ParameterCount = 1;
  std::memcpy(message, &h, sizeof h);
  KJCFST p{};
  p.Type = KJCFT_STRING;
  p.StrucLength = 40;
  p.Parameter = 3501;
  p.StringLength = 20;
  std::memcpy(message + 36, &p, 20);
  std::memcpy(message + 56, Padded(channel, 20).data(), 20);
  KJOD od = Application::Descriptor(rrmCOMMAND_QUEUE);
  KJMD md = KJMD_DEFAULT;
  md.Persistence = KJPER_PERSISTENT;
  std::memcpy(md.Format, "KJADMIN ", 8);
  KJPMO pmo = Application::PutOptions(KJPMO_NO_SYNCPOINT);
  int32_t cc = 0, reason = 0;
  KJPUT1(app.hconn, &od, &md, &pmo, sizeof message, message, &cc, &reason);
  return cc == KJCC_OK;
}

// argv[1]: the one channel whose messages and request to place, or "all".
KJM_CHILD(place_messages) {
  const std::string only = argv[1];
  const auto chosen = [&](const char *channel) { return only == "all" || only == channel; };
  Application app;
  if (app.Connect().compCode != 0) return 10;
  app.queue = kXmitQ;
  if (app.Open(KJOO_OUTPUT | KJOO_SET_ALL_CONTEXT).compCode != 0) return 11;
  std::map<std::string, int> numbers;
  for (const Waiting &w : Rows()) {
    if (!chosen(w.channel)) continue;
    KJMD inner = KJMD_DEFAULT;
    std::memcpy(inner.Format, "KJSTR   ", 8);
    if (w.noReplyQueue) inner.MsgType = KJMT_REQUEST;
    KJXQH x{};
    std::memcpy(x.StrucId, "XQH ", 4);
    x.Version = 1;
    std::memcpy(x.RemoteQName, Padded(w.queue, 48).data(), 48);
    std::memset(x.RemoteQMgrName, ' ', 48);
    inner.Version = KJMD_VERSION_1;
    std::memcpy(x.MsgDesc, &inner, sizeof x.MsgDesc);
    std::string data(reinterpret_cast<const char *>(&x), sizeof x);
    data += Payload(w, numbers[w.channel]++);
    KJMD md = KJMD_DEFAULT;
    md.Version = KJMD_VERSION_2;
    std::memcpy(md.Format, "KJXMIT  ", 8);
    std::memcpy(md.CorrelId, Padded(w.channel, 24).data(), 24);
    md.AccountingToken[0] = static_cast<uint8_t>(w.mark);
    if (app.Put(data, KJPMO_NO_SYNCPOINT | KJPMO_SET_ALL_CONTEXT, KJPER_PERSISTENT, &md).compCode != 0) return 12;
  }
  app.Close();
  // The requests, as a channel that ended puts them.
  for (const char *channel : kRequests)
    if (chosen(channel) && !PutChannelRequest(app, 1006, channel)) return 13;
  return 0;
}

// Every message on the queue as "<channel or reason> <data after the header>" lines into argv[2];
// the transmission queue's by correlation identifier, the dead-letter queue's by reason.
KJM_CHILD(list_queue) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  const bool dead = std::string(argv[1]) == kDeadQ;
  app.queue = argv[1];
  if (app.Open(KJOO_BROWSE).compCode != 0) return 11;
  std::string out;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
    std::string data;
    KJMD md;
    if (app.Get(options | KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode != 0) break;
    std::string key;
    size_t skip = 0;
    if (dead) {
      int32_t reason = 0;
      if (data.size() >= 12) std::memcpy(&reason, data.data() + 8, 4);
      key = std::to_string(reason) + ":" + std::string(data.size() >= 60 ? data.substr(12, 48) : "");
      skip = sizeof(KJDLH);
    } else {
      key = std::string(reinterpret_cast<const char *>(md.CorrelId), 20);
      skip = sizeof(KJXQH);
    }
    while (!key.empty() && key.back() == ' ') key.pop_back();
    for (char &c : key)
      if (c == ' ') c = '_';
    out += key + " " + (data.size() > skip ? data.substr(skip) : "") + "\n";
  }
  std::ofstream(argv[2]) << out;
  return 0;
}

// The dead-letter queue named, and FULL.Q defined with no room for a message.
KJM_CHILD(local_objects) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (app.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, kDeadQ).compCode != 0) return 11;
  return app.Define("FULL.Q", {{KJIA_MAX_Q_DEPTH, 0}}).compCode == 0 ? 0 : 12;
}

// ---- request 1027 ----

// Automatically defined cluster-senders whose channel an earlier deletion could not delete: GONE
// (its definition is there now) and STUCK (no definition at all); KEPT is in use and not marked.
// The definitions of TO.GONE and TO.KEPT are written, and the cache the next start restores.
KJM_CHILD(prepare_deletes) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa) != 0) return 11;
  for (const char *name : {"TO.GONE", "TO.KEPT"}) {
    ChannelDefinitionRecord d;
    rriDefaultDefinition(&d);
    std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
    d.ChannelType = rrxCT_CLUSSDR;
    d.TransportType = 2;
    std::memcpy(d.ConnectionName, Padded("elsewhere(1414)", 264).data(), 264);
    // In no cluster of its own: the reconcile makes no hand-defined cluster-sender of it.
    d.ClusterNameKind = 1;
    std::memcpy(d.ClusterName, Padded("", 48).data(), 48);
    if (rrxWriteChannelDef(file, &d, &wa) != 0) return 12;
  }
  if (rrxCloseChannelDef(file, &wa) != 0) return 13;
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &h) != 0 || rfxOwnCache(&wa, h) != 0) return 14;
  ClusterRecord c = kjmtest::CacheCluster("C", rfxQMF_CLUSSDR_AUTO);
  c.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
  for (auto [name, marked] : {std::pair{"GONE", true}, std::pair{"STUCK", true}, std::pair{"KEPT", false}}) {
    rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(name, std::string("TO.") + name,
                                            rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | (marked ? rfxQMF_TBD : 0));
    ClusterRecord r = c;
    if (rfxAddCLQMGR(&wa, h, 0, &m, &r, nullptr) != 0) return 15;
  }
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  if (cc != KJCC_OK) return 16;
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 17;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The running cache's queue managers ("<name> live|gone tbd?") and whether each channel is still
// defined ("def <channel> yes|no"), into argv[1].
KJM_CHILD(deletes_state) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  std::string out;
  auto line = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
    std::string name(m->Wdr.QMgrName, 48);
    name.erase(name.find_last_not_of(' ') + 1);
    *static_cast<std::string *>(user) += name + ((m->State & rfxSTATE_LIVE) != 0 ? " live" : " gone") +
                                         ((m->Wdr.QMgrFlags & rfxQMF_TBD) != 0 ? " tbd" : "") + "\n";
    return 0;
  };
  if (rfxEnumCLQMGR(&wa, h, 0, line, &out, 0) != 0) return 12;
  if (rfxDisconnectCache(&wa, h) != 0) return 13;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, &wa) != 0) return 14;
  for (const char *name : {"TO.GONE", "TO.KEPT", "TO.STUCK"}) {
    std::vector<uint8_t> buffer(UINT16_MAX);
    uint16_t length = UINT16_MAX;
    const ReturnCode rc = rrxReadChannelDef(file, Padded(name, 20).data(), 0, &length, buffer.data(), &wa);
    out += std::string("def ") + name + (rc == 0 ? " yes" : " no") + "\n";
  }
  (void)rrxCloseChannelDef(file, &wa);
  std::ofstream(argv[1]) << out;
  return app.Disconnect().compCode == 0 ? 0 : 15;
}

// argv[1]: the code, argv[2]: the channel.
KJM_CHILD(channel_request) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  return PutChannelRequest(app, std::atoi(argv[1]), argv[2]) ? 0 : 11;
}

class MessageReallocation : public QueueManagerFixture {
 protected:
  void TearDown() override {
    for (const char *v : {xcsCRASH_POINT_VARIABLE, xcsCRASH_PROGRAM_VARIABLE, xcsCRASH_STOP_VARIABLE,
                          xcsCRASH_ONCE_VARIABLE, xcsCRASH_MARK_VARIABLE})
      unsetenv(v);
    QueueManagerFixture::TearDown();
  }
  // The cache made, the dead-letter queue named, and the queue manager started as in production.
  void Prepare() {
    Create();
    Start();
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("prepare_cache").Wait()), 0);
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("local_objects").Wait()), 0);
    End();
    ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
    ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find("AKJ9410") != std::string::npos; })) << ErrorLog();
  }
  // Messages moved to the two instances.
  size_t Moved() {
    const auto xmit = Listed(kXmitQ);
    return xmit.count("TO.QMB") + xmit.count("TO.QMC");
  }
  // "<key> <data>" lines of the queue.
  std::multimap<std::string, std::string> Listed(const char *queue) {
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("list_queue", {queue, path("list.txt")}).Wait()), 0);
    std::multimap<std::string, std::string> out;
    std::ifstream in(path("list.txt"));
    for (std::string line; std::getline(in, line);) {
      const size_t blank = line.find(' ');
      out.emplace(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return out;
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(MessageReallocation, MessagesOfAChannelThatCannotRunArePutAgainOrDeadLetteredAndTheRestStay) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("place_messages", {"all"}).Wait()), 0);
  // The requests are served in order: once the last channel's message has gone, all are done.
  ASSERT_TRUE(kjmtest::Eventually([&] { return Listed(kXmitQ).count("TO.LAST") == 0 || ErrorLog().find("AKJ9411") != std::string::npos; }, std::chrono::seconds(120)))
      << ErrorLog();
  const auto xmit = Listed(kXmitQ);
  const auto dead = Listed(kDeadQ);
  const std::string log = ErrorLog();

  // Every moved message went to one of the two instances, exactly once.
  const auto instance = [](const std::string &key) { return key == "TO.QMB" || key == "TO.QMC"; };
  std::map<std::string, int> moved;
  for (auto [key, data] : xmit) {
    EXPECT_TRUE(instance(key) || key == "TO.UNMARKED" || key == "TO.FAILS") << key << " " << data.substr(0, 30);
    if (instance(key)) ++moved[data.substr(0, data.find('#', data.find('#') + 1) + 1)];
  }
  for (auto [payload, n] : moved) EXPECT_EQ(n, 1) << payload;
  struct Row {
    const char *what, *payload;
    int there;  // moved copies on the instances
  } rows[] = {
      {"a message without the cluster mark stays", "TO.UNMARKED#0#", 0},
      {"one above 4096 bytes is moved", "TO.BIG#0#", 1},
      {"the first of three, moved again after the rollback", "TO.FAILS#0#", 1},
      {"the second of three, whose put fails", "TO.FAILS#1#", 0},
      {"the third of three, moved one at a time", "TO.FAILS#2#", 1},
      {"the first of 250", "TO.MANY#0#", 1},
      {"the last of 250", "TO.MANY#249#", 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(moved.count(r.payload) != 0 ? moved[r.payload] : 0, r.there);
  }
  int many = 0;
  for (auto [payload, n] : moved) many += payload.rfind("TO.MANY#", 0) == 0 ? n : 0;
  EXPECT_EQ(many, 250);
  // The big one whole, byte for byte.
  bool whole = false;
  for (auto [key, data] : xmit)
    if (instance(key) && data.rfind("TO.BIG#0#", 0) == 0) whole = data == Payload(Rows()[1], 0);
  EXPECT_TRUE(whole);
  // What stays: the unmarked message and the one whose put failed, on their own channels.
  EXPECT_EQ(xmit.count("TO.UNMARKED"), 1u);
  ASSERT_EQ(xmit.count("TO.FAILS"), 1u);
  EXPECT_EQ(xmit.find("TO.FAILS")->second.rfind("TO.FAILS#1#", 0), 0u);
  // Its put failed twice: in the batch, and again when the operation went on one at a time.
  EXPECT_EQ(Count(log, "AKJ9511"), 2u) << log;

  // An unknown, a put-inhibited and a full destination: the dead-letter queue, with the reason and
  // the destination, and AKJ9544 once.
  ASSERT_EQ(dead.size(), 3u) << log;
  EXPECT_EQ(dead.count("2085:NO.SUCH.Q"), 1u);
  EXPECT_EQ(dead.count("2268:INHIBITED.Q"), 1u);  // every instance put-inhibited
  EXPECT_EQ(dead.count("2053:FULL.Q"), 1u);
  EXPECT_EQ(Count(log, "AKJ9544"), 1u) << log;
  EXPECT_NE(log.find("TO.DEAD"), std::string::npos);

  // No request restarted the repository manager.
  EXPECT_EQ(Count(log, "AKJ9448"), 0u);
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

// 250 movable messages: the operation commits 100 and 100; the last 50 wait for the commit of the
// request by the main loop. The repository manager is stopped between the two, and what others
// see then is read.
TEST_F(MessageReallocation, TwoHundredAndFiftyMovesAreCommittedByHundredsAndTheRestWithTheRequest) {
  setenv(xcsCRASH_POINT_VARIABLE, "rrm-request-processed", 1);
  setenv(xcsCRASH_PROGRAM_VARIABLE, "akjrrmfa", 1);
  setenv(xcsCRASH_STOP_VARIABLE, "1", 1);
  setenv(xcsCRASH_ONCE_VARIABLE, "1", 1);
  setenv(xcsCRASH_MARK_VARIABLE, PointMetFile().c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("place_messages", {"TO.MANY"}).Wait()), 0);
  pid_t stopped = -1;
  ASSERT_TRUE(kjmtest::Eventually([&] {
    for (pid_t p : PointMet() ? Processes() : std::vector<pid_t>{}) {
      if (kjmtest::ReadFile("/proc/" + std::to_string(p) + "/comm") != "akjrrmfa\n") continue;
      const std::string stat = kjmtest::ReadFile("/proc/" + std::to_string(p) + "/stat");
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') stopped = p;
    }
    return stopped > 0;
  })) << ErrorLog();
  // Handled, not yet committed: two batches moved, the last 50 neither here nor there for others.
  EXPECT_EQ(Moved(), 200u);
  EXPECT_EQ(Listed(kXmitQ).count("TO.MANY"), 0u);
  kill(stopped, SIGCONT);
  EXPECT_TRUE(kjmtest::Eventually([&] { return Moved() == 250; })) << Moved();
  EXPECT_EQ(Listed(kXmitQ).count("TO.MANY"), 0u);
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

}  // namespace

namespace {

TEST_F(MessageReallocation, AChannelMarkedToBeDeletedGoesWithItsQueueManagerAtTheRetryAndOnlyThen) {
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("prepare_deletes").Wait()), 0);
  End();
  // The start's restore of the cache asks for the retry of each marked channel.
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  // A request for a channel that is not marked deletes nothing.
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("channel_request", {"1027", "TO.KEPT"}).Wait()), 0);
  const auto state = [&] {
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("deletes_state", {path("deletes.txt")}).Wait()), 0);
    return kjmtest::ReadFile(path("deletes.txt"));
  };
  ASSERT_TRUE(kjmtest::Eventually([&] { return state().find("GONE gone") != std::string::npos; })) << state()
                                                                                                      << ErrorLog();
  // GONE's channel could be deleted now, and its queue manager went with it; so did STUCK's, whose
  // channel no definition file ever held (an automatic cluster sender has only its status to
  // lose); KEPT and its channel are untouched.
  EXPECT_EQ(state(),
            "GONE gone tbd\n"
            "KEPT live\n"
            "STUCK gone tbd\n"
            "def TO.GONE no\n"
            "def TO.KEPT yes\n"
            "def TO.STUCK no\n");
  EXPECT_EQ(Count(ErrorLog(), "AKJ9448"), 0u) << "a retry that failed again restarted the repository manager";
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

}  // namespace

// ---- across queue managers ----
//
// RUN.QM sends to two instances of APP.Q, on QMB and QMC, each behind its listener and cluster-
// receiver, through the cluster senders TO.QMB and TO.QMC its cache knows. A batch of five goes to
// QMC and its sender is killed after QMC committed it: the batch is in doubt on RUN.QM. QMC's
// listener is then killed and ten more wait for TO.QMC; request 1006 gives them to QMB, and the
// batch in doubt stays for the channel's resynchronisation with QMC after a restart.

namespace {

constexpr const char *kQMB = "QMB", *kQMC = "QMC";

bool ConnectTo(const std::string &qm, Application *app) {
  int32_t cc = 0, reason = 0;
  KJCONN(Padded(qm, 48).c_str(), &app->hconn, &cc, &reason);
  return cc == KJCC_OK;
}

ChannelWorkArea WorkAreaOf(const std::string &qm, const Application &app) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, qm.c_str());
  wa.Hconn = static_cast<int32_t>(app.hconn);
  return wa;
}

// A cluster channel of the test: over TCP to the port (a receiver: none), batches of 50, no retry.
ChannelDefinitionRecord ClusterChannel(const std::string &name, int32_t type, const std::string &port) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  d.TransportType = 2;
  const std::string conname = port.empty() ? "" : "127.0.0.1(" + port + ")";
  std::memcpy(d.ConnectionName, Padded(conname, 264).data(), 264);
  std::memcpy(d.ShortConnectionName, Padded(conname, 20).data(), 20);
  d.ClusterNameKind = 1;
  std::memcpy(d.ClusterName, Padded("C", 48).data(), 48);
  d.BatchSize = 50;
  d.DiscInterval = 20;  // nominal seconds: the test's time scale makes it two
  d.SeqNumberWrap = 999999999;
  d.HeartbeatInterval = 300;
  d.ShortRetryCount = 0;
  d.LongRetryCount = 0;
  return d;
}

}  // namespace

// argv: queue manager. Its instance APP.Q and its cluster-receiver TO.<queue manager>.
KJM_CHILD(define_instance) {
  Application app;
  if (!ConnectTo(argv[1], &app) || app.Define("APP.Q").compCode != 0) return 10;
  ChannelWorkArea wa = WorkAreaOf(argv[1], app);
  ChannelDefinitionRecord d = ClusterChannel(std::string("TO.") + argv[1], rrxCT_CLUSRCVR, "");
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa) != 0) return 11;
  const bool written = rrxWriteChannelDef(file, &d, &wa) == 0;
  (void)rrxCloseChannelDef(file, &wa);
  return written ? 0 : 12;
}

// argv: QMB's port, QMC's port. RUN.QM's cache as the next start restores it: QMB and QMC with
// their cluster senders, APP.Q on both (bind not fixed).
KJM_CHILD(cluster_of_two) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &h) != 0 || rfxOwnCache(&wa, h) != 0) return 11;
  ClusterRecord c = kjmtest::CacheCluster("C", rfxQMF_CLUSSDR_AUTO);
  c.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
  for (auto [qm, port] : {std::pair{kQMB, argv[1]}, std::pair{kQMC, argv[2]}}) {
    const std::string channel = std::string("TO.") + qm;
    rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(qm, channel);
    const ChannelDefinitionRecord d = ClusterChannel(channel, rrxCT_CLUSSDR, port);
    std::memcpy(m.ChannelDef, &d, sizeof m.ChannelDef);
    ClusterRecord r = c;
    if (rfxAddCLQMGR(&wa, h, 0, &m, &r, nullptr) != 0) return 12;
    rfxCLUSTER_Q q = kjmtest::CacheQueue("APP.Q", qm);
    q.Wqr.DefBind = 1;
    ClusterRecord qr = c;
    qr.Flags = 0;
    if (rfxAddCLQ(&wa, h, 0, &q, &qr, nullptr) != 0) return 13;
  }
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  if (cc != KJCC_OK) return 14;
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 15;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// argv: first, count. Messages "TO.QMC#<n>#" for APP.Q waiting for TO.QMC, as the kernel's cluster
// resolution leaves them on RUN.QM's cluster transmission queue.
KJM_CHILD(wait_for_qmc) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  app.queue = kXmitQ;
  if (app.Open(KJOO_OUTPUT | KJOO_SET_ALL_CONTEXT).compCode != 0) return 11;
  for (int n = std::atoi(argv[1]), end = n + std::atoi(argv[2]); n < end; ++n) {
    KJMD inner = KJMD_DEFAULT;
    inner.Version = KJMD_VERSION_1;
    inner.Persistence = KJPER_PERSISTENT;
    std::memcpy(inner.Format, "KJSTR   ", 8);
    KJXQH x{};
    std::memcpy(x.StrucId, "XQH ", 4);
    x.Version = 1;
    std::memcpy(x.RemoteQName, Padded("APP.Q", 48).data(), 48);
    std::memset(x.RemoteQMgrName, ' ', 48);
    std::memcpy(x.MsgDesc, &inner, sizeof x.MsgDesc);
    std::string data(reinterpret_cast<const char *>(&x), sizeof x);
    data += "TO.QMC#" + std::to_string(n) + "#";
    KJMD md = KJMD_DEFAULT;
    md.Version = KJMD_VERSION_2;
    std::memcpy(md.Format, "KJXMIT  ", 8);
    std::memcpy(md.CorrelId, Padded("TO.QMC", 24).data(), 24);
    md.AccountingToken[0] = 1;
    // Persistent: the channel sends it under its unit of work, which a kill leaves in doubt.
    md.Persistence = KJPER_PERSISTENT;
    if (app.Put(data, KJPMO_NO_SYNCPOINT | KJPMO_SET_ALL_CONTEXT, KJPER_PERSISTENT, &md).compCode != 0) return 12;
  }
  return app.Disconnect().compCode == 0 ? 0 : 13;
}

// argv: queue manager object, public channel state. What RUN.QM's cache says of the channel to it.
KJM_CHILD(cached_channel_state) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  struct Scope {
    std::string name;
    int32_t state;
    bool found;
  } scope{Padded(argv[1], 48), std::atoi(argv[2]), false};
  auto set = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *s = static_cast<Scope *>(user);
    auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
    if (std::memcmp(m->Wdr.QMgrName, s->name.data(), 48) != 0) return 0;
    m->Wdr.ChannelState = s->state;
    s->found = true;
    return 0;
  };
  if (rfxEnumCLQMGR(&wa, h, 0, set, &scope, 0) != 0 || !scope.found) return 12;
  if (rfxDisconnectCache(&wa, h) != 0) return 13;
  return app.Disconnect().compCode == 0 ? 0 : 14;
}

// argv: queue manager, queue, file. The data of every message there (browsed), a line each.
KJM_CHILD(browse_data) {
  Application app;
  if (!ConnectTo(argv[1], &app)) return 10;
  app.queue = argv[2];
  if (app.Open(KJOO_BROWSE).compCode != 0) return 11;
  std::string out;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
    std::string data;
    KJMD md;
    if (app.Get(options | KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode != 0) break;
    out += data + "\n";
  }
  std::ofstream(argv[3]) << out;
  return app.Disconnect().compCode == 0 ? 0 : 12;
}

namespace {

class ReallocationAcrossQueueManagers : public MessageReallocation {
 protected:
  void SetUp() override {
    MessageReallocation::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char *p : {"runkjlsr", "runkjchl"}) ASSERT_NO_FATAL_FAILURE(LinkStaged(p));
    setenv("KJM_CHANNEL_TIME_SCALE", "0.1", 1);
  }
  void TearDown() override {
    for (auto &[qm, pid] : listeners_)
      if (pid > 0) {
        kill(pid, SIGTERM);
        Wait(pid);
      }
    if (running_) (void)Run({"endkjm", "-w", kjmtest::kQM});
    for (auto &[qm, pid] : instances_) {
      controller_ = pid;
      End(qm);
    }
    controller_ = -1;
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    MessageReallocation::TearDown();
  }
  // The instance's queue manager started with its objects and listener; its port.
  std::string Instance(const std::string &qm) {
    Create(qm);
    Start(qm);
    instances_[qm] = controller_;
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("define_instance", {qm}).Wait()), 0);
    const pid_t listener = Spawn({"runkjlsr", "-m", qm, "-t", "TCP", "-p", "0"}, "", path("listener." + qm + ".out"));
    listeners_[qm] = listener;
    const std::string portFile = path("qmgrs/" + DirectoryOf(qm) + "/listener." + std::to_string(listener) + ".port");
    EXPECT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(portFile).empty(); }));
    const int port = std::atoi(kjmtest::ReadFile(portFile).c_str());
    return port > 0 ? std::to_string(port) : "";
  }
  std::vector<std::string> Data(const std::string &qm, const std::string &queue) {
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("browse_data", {qm, queue, path("data.txt")}).Wait()), 0);
    std::vector<std::string> lines;
    std::ifstream in(path("data.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The payloads "TO.QMC#<n>#" among the lines (the transmission header cut off), sorted.
  static std::vector<int> Numbers(const std::vector<std::string> &lines) {
    std::vector<int> out;
    for (const std::string &l : lines) {
      const size_t at = l.find("TO.QMC#");
      if (at != std::string::npos) out.push_back(std::atoi(l.c_str() + at + 7));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<int> Range(int first, int count) {
    std::vector<int> out;
    for (int i = first; i < first + count; ++i) out.push_back(i);
    return out;
  }
  std::map<std::string, pid_t> listeners_, instances_;
  bool running_ = false;
};

TEST_F(ReallocationAcrossQueueManagers, MessagesForAQueueManagerThatCannotBeReachedGoToTheOtherAndABatchInDoubtStays) {
  AllowKilledQueueManagerReports();
  AllowFfst("RM271001");
  const std::string portB = Instance(kQMB), portC = Instance(kQMC);
  ASSERT_FALSE(portB.empty() || portC.empty());
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("cluster_of_two", {portB, portC}).Wait()), 0);
  End();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  running_ = true;
  ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find("AKJ9410") != std::string::npos; })) << ErrorLog();

  // Five for QMC, sent and committed there; the sender killed before it commits its side.
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("wait_for_qmc", {"0", "5"}).Wait()), 0);
  EXPECT_NE(Wait(Spawn({"runkjchl", "-c", "TO.QMC", "-m", kjmtest::kQM}, "channel-sender-answered",
                       path("qmc.out"))),
            0);
  ASSERT_TRUE(PointMet()) << kjmtest::ReadFile(path("qmc.out")) << ErrorLog() << "waiting "
                         << Listed(kXmitQ).size() << " on QMC " << Data(kQMC, "APP.Q").size();
  ASSERT_EQ(Numbers(Data(kQMC, "APP.Q")), Range(0, 5));

  // QMC can no longer be reached; ten more wait for it. The cache is told that its channel retries
  // (so that the workload choice passes it by: a running cache learns no channel state by itself),
  // and request 1006 comes as the channel writes it when it ends retrying.
  kill(listeners_[kQMC], SIGKILL);
  Wait(listeners_[kQMC]);
  listeners_[kQMC] = -1;
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("wait_for_qmc", {"5", "10"}).Wait()), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("cached_channel_state", {kQMC, std::to_string(rfxCHANNEL_RETRYING)}).Wait()),
            0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("channel_request", {"1006", "TO.QMC"}).Wait()), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Listed(kXmitQ).count("TO.QMB") == 10; })) << ErrorLog();
  // The batch in doubt was not among them: it is QMC's already.
  EXPECT_EQ(Listed(kXmitQ).count("TO.QMC"), 0u);

  std::string said;
  EXPECT_TRUE(kjmtest::Eventually([&] {
    return RunWithOutput({"runkjchl", "-c", "TO.QMB", "-m", kjmtest::kQM}, &said) == 0;
  }, std::chrono::seconds(120))) << said << ErrorLog();
  EXPECT_EQ(Numbers(Data(kQMB, "APP.Q")), Range(5, 10));

  // After a restart, with QMC listening again, the channel's resynchronisation completes the batch
  // in doubt as QMC committed it: it leaves the transmission queue and stays QMC's alone.
  ASSERT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  listeners_[kQMC] = Spawn({"runkjlsr", "-m", kQMC, "-t", "TCP", "-p", portC}, "", path("listener.again.out"));
  EXPECT_TRUE(kjmtest::Eventually([&] {
    return RunWithOutput({"runkjchl", "-c", "TO.QMC", "-m", kjmtest::kQM}, &said) == 0;
  }, std::chrono::seconds(120))) << said << ErrorLog();
  EXPECT_TRUE(Numbers(Data(kjmtest::kQM, kXmitQ)).empty());
  EXPECT_EQ(Numbers(Data(kQMC, "APP.Q")), Range(0, 5));
  EXPECT_EQ(Numbers(Data(kQMB, "APP.Q")), Range(5, 10));
  EXPECT_EQ(Count(ErrorLog(), "AKJ9448"), 0u);
}

}  // namespace
