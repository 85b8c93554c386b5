// The kernel's cluster resolution on a running queue manager: applications (children of the test
// binary) open and put to cluster queues that the queue manager's cluster cache knows, filled by
// the cache's own calls from another child. What the kernel hands on is read back from the system
// queues: the messages on SYSTEM.CLUSTER.TRANSMIT.QUEUE (their correlation identifier names the
// chosen channel), the start commands on SYSTEM.CHANNEL.INITQ and the repository requests on
// SYSTEM.CLUSTER.COMMAND.QUEUE. The queue manager runs without its channel initiator and its
// repository manager, so those messages stay where the kernel put them.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "application.h"
#include "cache/cache_internal.h"
#include "cache/cluster_cache.h"
#include "cluster_cache_records.h"
#include "exit_status.h"
#include "kjm_rc.h"
#include "lqm/kernel/cluster_channel_start.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

constexpr const char *kCluster = "C";
constexpr const char *kXmitQ = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";
constexpr const char *kInitQ = "SYSTEM.CHANNEL.INITQ";
constexpr const char *kCommandQ = "SYSTEM.CLUSTER.COMMAND.QUEUE";

// ---- the cache, filled through its own calls ----------------------------------------------------

struct Cached {
  ChannelWorkArea wa;
  CacheHandle *cache = nullptr;
  Application app;
  bool Connect() {
    if (app.Connect().compCode != 0) return false;
    wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
    return rfxConnectCache(&wa, &cache, 1) == 0;
  }
  ~Cached() {
    if (cache != nullptr) (void)rfxDisconnectCache(&wa, cache);
    if (app.hconn != KJHC_UNUSABLE_HCONN) app.Disconnect();
  }
};

/*
 * argv: words "qmgr:NAME:STATE[:defined]" (a queue manager of cluster C with channel TO.NAME in
 * that channel state; "defined": a full repository this queue manager has a cluster sender
 * defined to, whose record is flagged Local as well), "queue:NAME:QMGR:BIND" (an instance of a cluster queue hosted there, its
 * default bind), "subs" (the repository allows subscriptions), "stale:NAME" (an unanswered
 * subscription to the queue, made long ago). The cache is then ready for readers.
 */
KJM_CHILD(fill_cache) {
  Cached c;
  if (!c.Connect()) return 10;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> w;
    std::string word = argv[i];
    for (size_t at = 0;;) {
      const size_t colon = word.find(':', at);
      w.push_back(word.substr(at, colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    ClusterRecord r = kjmtest::CacheCluster(kCluster);
    if (w[0] == "qmgr") {
      rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(w[1], "TO." + w[1]);
      m.Wdr.ChannelState = std::atoi(w[2].c_str());
      if (w.size() > 3 && w[3] == "defined") {
        m.Wdr.QMgrFlags |= rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF | rfxQMF_REPOS;
        r.Flags = rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF | rfxQMF_REPOS;
      }
      if (rfxAddCLQMGR(&c.wa, c.cache, 0, &m, &r, nullptr) != 0) return 11;
    } else if (w[0] == "queue") {
      rfxCLUSTER_Q q = kjmtest::CacheQueue(w[1], w[2]);
      q.Wqr.DefBind = std::atoi(w[3].c_str());
      q.Wqr.DefPriority = 4;
      q.Wqr.DefPersistence = 0;
      if (rfxAddCLQ(&c.wa, c.cache, 0, &q, &r, nullptr) != 0) return 12;
    } else if (w[0] == "subs") {
      // The copy of the repository manager's record flag that says it has heard from a full repository.
      rfi::set_flag(c.cache->Header, 0x10u);
    } else if (w[0] == "stale") {
      CLSUB s{};
      std::memcpy(s.StrucId, "RFSB", 4);
      s.Length = sizeof s;
      s.SubFlags = 0x4u | 0x20u;
      kjmtest::CacheField(s.SubName, 48, w[1]);
      kjmtest::CacheField(s.QMgrIdentifier, 48, "FULL_ID");
      kjmtest::CacheField(s.ClusterName, 48, kCluster);
      s.UpdateTime = static_cast<uint32_t>(std::time(nullptr)) - 3600;
      if (rfxAddCLSUB(&c.wa, c.cache, 0, &s, nullptr) != 0) return 13;
    } else {
      return 14;
    }
  }
  kjmtest::MarkCacheReady(c.cache);
  return 0;
}

// ---- what the kernel put on the system queues ---------------------------------------------------

struct Message {
  KJMD md;
  std::string data;
};

// The process's one connection, made at its first need (a second connect of a thread is refused).
KJHCONN Connection() {
  static Application app;
  if (app.hconn == KJHC_UNUSABLE_HCONN && app.Connect().compCode != 0) std::exit(90);
  return app.hconn;
}

// Every message on the queue, browsed.
std::vector<Message> Browse(const char *queue) {
  std::vector<Message> out;
  Application a;
  a.hconn = Connection();
  a.queue = queue;
  if (a.Open(KJOO_BROWSE).compCode != 0) return out;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
    Message m;
    if (a.Get(options, &m.data, 0, &m.md).compCode != 0) break;
    out.push_back(m);
  }
  a.Close();
  return out;
}

std::string Trimmed(const char *field, size_t length) {
  std::string s(field, strnlen(field, length));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The channels named by the start commands on the initiation queue, in order; "?" for a malformed one.
std::vector<std::string> StartCommands() {
  std::vector<std::string> out;
  for (const Message &m : Browse(kInitQ)) {
    ChannelStartRequest r{};
    const bool sound = m.data.size() == sizeof r && std::memcmp(m.md.Format, "KJADMIN ", 8) == 0;
    if (sound) std::memcpy(&r, m.data.data(), sizeof r);
    const bool fields = sound && r.Header.Type == 1 && r.Header.StrucLength == 36 && r.Header.Command == 200 &&
                        r.Header.ParameterCount == 1 && r.Header.Control == 1 && r.Type == 6 &&
                        r.StrucLength == 44 && r.Parameter == 3501 && r.Count == 1 && r.StringLength == 20 &&
                        m.md.Persistence == 0;
    out.push_back(fields ? Trimmed(r.ChannelName, 20) : "?");
  }
  return out;
}

// The repository requests on the command queue: "command/kind/name" each; "?" for a malformed one.
std::vector<std::string> RepositoryRequests(std::string *identifiers = nullptr) {
  std::vector<std::string> out;
  for (const Message &m : Browse(kCommandQ)) {
    RepositoryRequest r{};
    const bool sound = m.data.size() == sizeof r && std::memcmp(m.md.Format, "KJADMIN ", 8) == 0;
    if (sound) std::memcpy(&r, m.data.data(), sizeof r);
    const bool subscription = r.Header.Command == 1002 || r.Header.Command == 1003;
    const bool fields = sound && r.Header.Type == 1 && r.Header.ParameterCount == 5 && r.Origin.Type == 4 &&
                        r.Origin.StrucLength == 68 && r.Origin.Parameter == 5514 && r.Origin.StringLength == 48 &&
                        r.Destination.Parameter == 5502 && r.Kind.Type == 3 && r.Kind.StrucLength == 16 &&
                        r.Kind.Parameter == (subscription ? 5000 : 5023) &&
                        r.Name.Parameter == (subscription ? 5513 : 5516) && r.Time.Parameter == 5007 &&
                        r.Time.Value > 0 && std::memcmp(r.Origin.String, r.Destination.String, 48) == 0;
    if (identifiers != nullptr && fields) *identifiers = Trimmed(r.Origin.String, 48);
    out.push_back(fields ? std::to_string(r.Header.Command) + "/" + std::to_string(r.Kind.Value) + "/" +
                               Trimmed(r.Name.String, 48)
                         : "?");
  }
  return out;
}

// The channel each message on the cluster transmission queue is for (its correlation identifier).
std::vector<std::string> ChosenChannels() {
  std::vector<std::string> out;
  for (const Message &m : Browse(kXmitQ)) out.push_back(Trimmed(reinterpret_cast<const char *>(m.md.CorrelId), 24));
  return out;
}

void Record(const std::string &prefix, const std::vector<std::string> &items) {
  std::map<std::string, long> counts;
  for (const std::string &i : items) ++counts[i];
  kjmtest::RecordResult(prefix + ".count", static_cast<long>(items.size()));
  for (const auto &[item, n] : counts) kjmtest::RecordResult(prefix + "." + item, n);
}

// ---- the applications ---------------------------------------------------------------------------

/*
 * argv: queue, open options, puts, row name[, queue manager]. Opens the cluster queue (or the
 * queue on the cluster queue manager named) for output with the options
 * and puts that many messages outside syncpoint; records the outcomes and, per row, how the
 * messages on the cluster transmission queue went ("<row>.TO.QMB" ...) and how many times two
 * consecutive ones went to the same channel ("<row>.repeats"). The transmission queue is emptied
 * again after the row.
 */
KJM_CHILD(choosing_putter) {
  const std::string row = argv[4];
  Application a;
  a.hconn = Connection();
  a.queue = argv[1];
  const Outcome opened = a.Open(KJOO_OUTPUT | std::atoi(argv[2]), argc > 5 ? argv[5] : "");
  kjmtest::RecordResult(row + ".open", opened.reason);
  if (opened.compCode != 0) return 11;
  const int puts = std::atoi(argv[3]);
  for (int i = 0; i < puts; ++i)
    if (a.Put("m" + std::to_string(i), KJPMO_NO_SYNCPOINT).compCode != 0) return 12;
  a.Close();
  const std::vector<std::string> channels = ChosenChannels();
  Record(row, channels);
  long repeats = 0;
  for (size_t i = 1; i < channels.size(); ++i) repeats += channels[i] == channels[i - 1] ? 1 : 0;
  kjmtest::RecordResult(row + ".repeats", repeats);
  // Taken off again, so that the next row counts its own.
  a.queue = kXmitQ;
  if (a.Open(KJOO_INPUT_SHARED).compCode != 0) return 13;
  while (a.Get(KJGMO_NO_SYNCPOINT).compCode == 0) {
  }
  a.Close();
  return a.Disconnect().compCode;
}

/*
 * The start commands by syncpoint outcome: a put outside syncpoint to CQB (QMB), another one;
 * three puts under syncpoint to CQC (QMC), then commit; three under syncpoint to CQD (QMD), then
 * back out; one to CQR, whose queue manager's channel runs. Records the start commands seen after
 * each step ("<step>.count" and "<step>.<channel>").
 */
KJM_CHILD(starting_putter) {
  Application a;
  a.hconn = Connection();
  auto open = [&](const char *queue) {
    a.queue = queue;
    return a.Open(KJOO_OUTPUT).compCode == 0;
  };
  if (!open("CQB") || a.Put("b1", KJPMO_NO_SYNCPOINT).compCode != 0) return 11;
  Record("nosync", StartCommands());
  if (a.Put("b2", KJPMO_NO_SYNCPOINT).compCode != 0) return 12;
  Record("nosync-again", StartCommands());
  a.Close();
  if (!open("CQC")) return 13;
  for (int i = 0; i < 3; ++i)
    if (a.Put("c", KJPMO_SYNCPOINT).compCode != 0) return 14;
  Record("sync-before-commit", StartCommands());
  if (a.Commit().compCode != 0) return 15;
  Record("sync-committed", StartCommands());
  a.Close();
  if (!open("CQD")) return 16;
  for (int i = 0; i < 3; ++i)
    if (a.Put("d", KJPMO_SYNCPOINT).compCode != 0) return 17;
  if (a.Back().compCode != 0) return 18;
  Record("sync-backed-out", StartCommands());
  a.Close();
  if (!open("CQR") || a.Put("r", KJPMO_NO_SYNCPOINT).compCode != 0) return 19;
  Record("running", StartCommands());
  a.Close();
  // The queue CQB used again, by a handle of its own: its record is not new any more.
  if (!open("CQB") || a.Put("b3", KJPMO_NO_SYNCPOINT).compCode != 0) return 20;
  a.Close();
  Record("requests", RepositoryRequests());
  return a.Disconnect().compCode;
}

// argv: queue, label[, queue manager]. Opens it for output; records the reason as "open.<label>",
// then puts one message.
KJM_CHILD(opener) {
  Application a;
  a.queue = argv[1];
  if (a.Connect().compCode != 0) return 10;
  const Outcome o = a.Open(KJOO_OUTPUT, argc > 3 ? argv[3] : "");
  kjmtest::RecordResult(std::string("open.") + argv[2], o.reason);
  if (o.compCode == 0) {
    kjmtest::RecordResult(std::string("put.") + argv[2], a.Put("x", KJPMO_NO_SYNCPOINT).reason);
    a.Close();
  }
  return a.Disconnect().compCode;
}

/*
 * argv: queue, "ack" or "host". The repository's side of a subscription: waits for the request
 * 1002 for the queue on the command queue, takes it, and answers in the cache: an acknowledged
 * subscription, with an instance of the queue on QMB first for "host".
 */
KJM_CHILD(repository_answer) {
  const std::string queue = argv[1];
  // Connected first, so that the answer follows the request at once.
  Cached c;
  if (!c.Connect()) return 14;
  Application a;
  a.hconn = c.app.hconn;
  a.queue = kCommandQ;
  if (a.Open(KJOO_INPUT_SHARED).compCode != 0) return 10;
  std::string data;
  if (a.Get(KJGMO_NO_SYNCPOINT | KJGMO_WAIT, &data, 60000).compCode != 0) return 11;
  RepositoryRequest r{};
  if (data.size() != sizeof r) return 12;
  std::memcpy(&r, data.data(), sizeof r);
  if (r.Header.Command != 1002 || r.Kind.Value != 1 || Trimmed(r.Name.String, 48) != queue) return 13;
  a.Close();
  ClusterRecord cluster = kjmtest::CacheCluster(kCluster);
  if (std::string(argv[2]) == "host") {
    rfxCLUSTER_Q q = kjmtest::CacheQueue(queue, "QMB");
    if (rfxAddCLQ(&c.wa, c.cache, 0, &q, &cluster, nullptr) != 0) return 15;
  }
  CLSUB s{};
  std::memcpy(s.StrucId, "RFSB", 4);
  s.Length = sizeof s;
  s.SubFlags = 0x4u | 0x40u;
  kjmtest::CacheField(s.SubName, 48, queue);
  kjmtest::CacheField(s.QMgrIdentifier, 48, "FULL_ID");
  kjmtest::CacheField(s.ClusterName, 48, kCluster);
  s.UpdateTime = static_cast<uint32_t>(std::time(nullptr));
  if (rfxAddCLSUB(&c.wa, c.cache, 0, &s, nullptr) != 0) return 16;
  kjmtest::ChildSignal("answered");
  return 0;
}

// argv: prefix. Records the repository requests and the chosen channels as they are now.
KJM_CHILD(look) {
  const std::string prefix = argv[1];
  Record(prefix + ".requests", RepositoryRequests());
  Record(prefix + ".channels", ChosenChannels());
  return 0;
}

class ClusterResolution : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The subscription's wait of 10 seconds lasts 3.
    setenv("KJM_CHANNEL_TIME_SCALE", "0.3", 1);
  }
  void TearDown() override {
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    QueueManagerFixture::TearDown();
  }
  void Fill(const std::vector<std::string> &words) {
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("fill_cache", words).Wait()), 0);
  }
  int Run(const char *child, const std::vector<std::string> &args) {
    return kjmtest::ExitCode(Child::Start(child, args).Wait());
  }
  std::map<std::string, long> Results() const { return kjmtest::RecordedResults(root()); }
};

TEST_F(ClusterResolution, TheWorkloadChoiceBindsOnOpenOrChoosesAtEachPutAndPassesARetryingChannelBy) {
  Create();
  Start();
  // States: 0 inactive, 3 running, 5 retrying. CQ has instances on QMB and QMC; CQN on QMN and QMR,
  // whose channel is retrying; CQF by default binds not fixed; CQS on QMC and on QMS, a full
  // repository reached over a cluster sender defined here (its record flagged Local too).
  Fill({"qmgr:QMB:0", "qmgr:QMC:0", "qmgr:QMN:3", "qmgr:QMR:5", "qmgr:QMS:0:defined", "queue:CQ:QMB:0",
        "queue:CQ:QMC:0", "queue:CQN:QMN:1", "queue:CQN:QMR:1", "queue:CQF:QMB:1", "queue:CQF:QMC:1",
        "queue:CQS:QMS:1", "queue:CQS:QMC:1"});
  struct Row {
    const char *name, *queue;
    int32_t options;
    const char *qmgr;
  };
  const Row rows[] = {
      {"on-open", "CQ", KJOO_BIND_ON_OPEN, ""},
      {"not-fixed", "CQ", KJOO_BIND_NOT_FIXED, ""},
      {"default-not-fixed", "CQF", 0, ""},
      {"retrying", "CQN", KJOO_BIND_NOT_FIXED, ""},
      {"defined-sender", "CQS", KJOO_BIND_NOT_FIXED, ""},
      {"defined-on-open", "ANY.Q", KJOO_BIND_ON_OPEN, "QMS"},
      // A queue on a cluster queue manager named by the application, chosen at open or at each put.
      {"qmgr-on-open", "ANY.Q", KJOO_BIND_ON_OPEN, "QMC"},
      {"qmgr-not-fixed", "ANY.Q", KJOO_BIND_NOT_FIXED, "QMB"},
  };
  for (const Row &r : rows)
    ASSERT_EQ(Run("choosing_putter", {r.queue, std::to_string(r.options), "8", r.name, r.qmgr}), 0) << r.name;
  const auto got = Results();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string n = r.name;
    EXPECT_EQ(got.at(n + ".open"), 0);
    EXPECT_EQ(got.at(n + ".count"), 8) << "every message through the cluster transmission queue";
  }
  // Bind on open: all to the one instance chosen at the open.
  EXPECT_EQ(got.count("on-open.TO.QMB") + got.count("on-open.TO.QMC"), 1u);
  EXPECT_EQ(got.at("on-open.repeats"), 7);
  // Bind not fixed: each put its own choice, the instances in turn.
  for (const char *row : {"not-fixed", "default-not-fixed"}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(got.at(std::string(row) + ".TO.QMB"), 4);
    EXPECT_EQ(got.at(std::string(row) + ".TO.QMC"), 4);
    EXPECT_EQ(got.at(std::string(row) + ".repeats"), 0);
  }
  // The instance whose channel is retrying is passed by while the other's channel runs.
  EXPECT_EQ(got.at("retrying.TO.QMN"), 8);
  EXPECT_EQ(got.count("retrying.TO.QMR"), 0u);
  // A queue manager reached over a cluster sender defined here is another queue manager: its
  // messages go with its channel's name, as every other's.
  const auto seen = [&](const std::string &key) { return got.count(key) != 0 ? got.at(key) : 0L; };
  EXPECT_EQ(seen("defined-sender.TO.QMS"), 4);
  EXPECT_EQ(seen("defined-sender.TO.QMC"), 4);
  EXPECT_EQ(seen("defined-on-open.TO.QMS"), 8);
  EXPECT_EQ(got.at("qmgr-on-open.TO.QMC"), 8);
  EXPECT_EQ(got.at("qmgr-not-fixed.TO.QMB"), 8);
  End();
}

TEST_F(ClusterResolution, AStartCommandGoesAtOnceOrAtCommitNeverAfterABackOutAndAFirstUseAsksForARefresh) {
  Create();
  Start();
  Fill({"qmgr:QMB:0", "qmgr:QMC:0", "qmgr:QMD:0", "qmgr:QMR:3", "queue:CQB:QMB:0", "queue:CQC:QMC:0",
        "queue:CQD:QMD:0", "queue:CQR:QMR:0"});
  ASSERT_EQ(Run("starting_putter", {}), 0);
  const auto got = Results();
  kjmtest::ExpectRecorded(got, {
                                   // Outside syncpoint: at once, and once (the channel is starting then).
                                   {"nosync.count", 1},
                                   {"nosync.TO.QMB", 1},
                                   {"nosync-again.count", 1},
                                   // Three puts under syncpoint: one start, at the commit.
                                   {"sync-before-commit.count", 1},
                                   {"sync-committed.count", 2},
                                   {"sync-committed.TO.QMC", 1},
                                   // Backed out: none.
                                   {"sync-backed-out.count", 2},
                                   // A running channel is not started.
                                   {"running.count", 2},
                               });
  // The first use of each cached queue record asks the repository manager for a refresh of the
  // queue (1025, kind 4), the second use of CQB's does not.
  for (const char *queue : {"CQB", "CQC", "CQD", "CQR"})
    EXPECT_EQ(got.at(std::string("requests.1025/4/") + queue), 1) << queue;
  EXPECT_EQ(got.count("requests.?"), 0u) << "a malformed request";
  End();
}

TEST_F(ClusterResolution, AQueueTheCacheLacksIsSubscribedToOnceAndWaitedForUntilTheRepositoryAnswers) {
  Create();
  Start();
  Fill({"subs", "qmgr:QMB:0", "stale:CQS"});
  // Nothing answers: one request, the wait, then 2189.
  ASSERT_EQ(Run("opener", {"CQX", "unanswered"}), 0);
  // An unanswered subscription older than the wait: 2189 at once, no new request.
  ASSERT_EQ(Run("opener", {"CQS", "stale"}), 0);
  ASSERT_EQ(Run("look", {"unanswered"}), 0);
  // The repository's side takes each request and answers in the cache.
  struct Row {
    const char *queue, *answer;
    bool waiting;
  };
  const Row rows[] = {
      {"CQX", "ack", true},    // the repository knows no such queue: 2085 without a new request
      {"CQY", "host", false},  // hosted on QMB: the opener waits, then chooses it and puts
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.queue);
    Child repository = Child::Start("repository_answer", {r.queue, r.answer});
    // A request that waits already is answered before the open.
    if (r.waiting) {
      ASSERT_TRUE(repository.WaitFor("answered"));
    }
    ASSERT_EQ(Run("opener", {r.queue, r.queue}), 0);
    EXPECT_EQ(kjmtest::ExitCode(repository.Wait()), 0);
  }
  // A queue manager the cache lacks is subscribed to by its name.
  ASSERT_EQ(Run("opener", {"ANY.Q", "qmgr", "QMZ"}), 0);
  ASSERT_EQ(Run("look", {"answered"}), 0);
  kjmtest::ExpectRecorded(Results(), {
                                          {"open.unanswered", KJRC_CLUSTER_RESOLUTION_ERROR},
                                          {"open.stale", KJRC_CLUSTER_RESOLUTION_ERROR},
                                          {"open.qmgr", KJRC_CLUSTER_RESOLUTION_ERROR},
                                          {"unanswered.requests.count", 1},
                                          {"unanswered.requests.1002/1/CQX", 1},
                                          {"open.CQX", KJRC_UNKNOWN_OBJECT_NAME},
                                          {"open.CQY", 0},
                                          {"put.CQY", 0},
                                          // Each queue's subscription taken by the repository's side;
                                          // left are the refresh at the first use of CQY's record and
                                          // the unanswered subscription to QMZ.
                                          {"answered.requests.count", 2},
                                          {"answered.requests.1003/3/QMZ", 1},
                                          {"answered.requests.1025/4/CQY", 1},
                                          {"answered.channels.count", 1},
                                          {"answered.channels.TO.QMB", 1},
                                      });
  End();
}

}  // namespace
