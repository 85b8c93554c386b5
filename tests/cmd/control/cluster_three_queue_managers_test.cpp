// Three queue managers of one cluster, every part a real process (three_queue_managers.h): what
// one queue manager's applications put on its cluster transmission queue for another's repository
// manager crosses the cluster channel, and the receiving end lets through only what one
// repository sends another, and only over a cluster channel. A request that only this queue manager's own processes may make is
// dead-lettered on arrival and changes nothing; requests a stranger crafts and sends leave the
// other queue manager's repository manager running with its cache whole.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_requests.h"
#include "three_queue_managers.h"

namespace {

using kjmtest::Application;
using kjmtest::BrowsedMessage;
using kjmtest::Child;
using kjmtest::Padded;

constexpr char kTransmitQ[] = "SYSTEM.CLUSTER.TRANSMIT.QUEUE", kCommandQ[] = "SYSTEM.CLUSTER.COMMAND.QUEUE";
constexpr char kDeadQ[] = "SYSTEM.DEAD.LETTER.QUEUE", kArrivals[] = "ARRIVALS";
constexpr int32_t kNotAuthorized = 2035;

// The codes only this queue manager's command processors, kernel, channels and controller send.
constexpr int32_t kLocalOnly[] = {1006, 1009, 1010, 1011, 1012, 1015, 1019, 1022, 1025, 1027};

void Put32(std::string *s, int32_t v) { s->append(reinterpret_cast<const char *>(&v), 4); }

// A repository request: its header and, for the channel requests, the channel's name (3501).
std::string Request(int32_t code, const std::string &channel) {
  const bool named = code == 1006 || code == 1027;
  std::string r;
  for (int32_t v : {1, 36, 1, code, 1, 1, 0, 0, named ? 1 : 0}) Put32(&r, v);
  if (named) {
    for (int32_t v : {4, 40, 3501, 0, 20}) Put32(&r, v);
    r += Padded(channel, 20);
  }
  return r;
}

// One message put on the cluster transmission queue for the cluster sender to carry: its
// transmission header names the queue and queue manager at the far end.
bool PutForChannel(KJHCONN hconn, const std::string &channel, const std::string &qmgr, const std::string &queue,
                   const char *format, const std::string &data) {
  KJMD inner = KJMD_DEFAULT;
  inner.Version = KJMD_VERSION_1;
  inner.MsgType = KJMT_DATAGRAM;
  inner.Persistence = KJPER_PERSISTENT;
  inner.Encoding = KJENC_NATIVE;
  std::memcpy(inner.Format, format, 8);
  std::string message(428, '\0');
  std::memcpy(message.data(), "XQH ", 4);
  const int32_t version = 1;
  std::memcpy(message.data() + 4, &version, 4);
  std::memcpy(message.data() + 8, Padded(queue, 48).data(), 48);
  std::memcpy(message.data() + 56, Padded(qmgr, 48).data(), 48);
  std::memcpy(message.data() + 104, &inner, 324);
  message += data;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(kTransmitQ, 48).data(), 48);
  KJMD md = KJMD_DEFAULT;
  md.Persistence = KJPER_PERSISTENT;
  std::memcpy(md.Format, "KJXMIT  ", 8);
  // The cluster sender takes the messages whose correlation identifier is its channel's name.
  std::memset(md.CorrelId, ' ', sizeof md.CorrelId);
  std::memcpy(md.CorrelId, Padded(channel, 20).data(), 20);
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  int32_t cc = 0, rs = 0;
  KJPUT1(hconn, &od, &md, &pmo, static_cast<int32_t>(message.size()), message.data(), &cc, &rs);
  if (cc != KJCC_OK) std::fprintf(stderr, "put to %s: %d %d\n", kTransmitQ, cc, rs);
  return cc == KJCC_OK;
}

// QMA's identifier, read by a connection of its own (a thread is connected to one queue manager at
// a time); empty when it cannot be read.
std::string QmaIdentifier() {
  Application qma;
  if (!kjmtest::ConnectTo("QMA", &qma)) return "";
  const std::string id = kjmtest::cluster::QMgrIdentifier(qma.hconn);
  return qma.Disconnect().compCode == KJCC_OK ? id : "";
}

// A sound publication for the destination of the cluster receiver TO.<qmgr> of another queue
// manager of the cluster, with the request code given.
std::string Publication(int32_t code, const std::string &qmgr, const std::string &destination) {
  kjmtest::cluster::Def publisher = kjmtest::cluster::Publisher(qmgr, "TO." + qmgr);
  publisher.cluster = kjmtest::kClusterName;
  const std::vector<uint8_t> b = kjmtest::cluster::Build(code, publisher, destination);
  return std::string(b.begin(), b.end());
}

// argv: the text of the control message. On QMC, for QMA over TO.QMA: each local-only request,
// then the control message for QMA's queue ARRIVALS.
KJM_CHILD(send_local_only_requests) {
  Application app;
  if (!kjmtest::ConnectTo("QMC", &app)) return 10;
  for (int32_t code : kLocalOnly)
    if (!PutForChannel(app.hconn, "TO.QMA", "QMA", kCommandQ, "KJADMIN ", Request(code, "TO.QMB"))) return 11;
  return PutForChannel(app.hconn, "TO.QMA", "QMA", kArrivals, "KJSTR   ", argv[1]) ? 0 : 12;
}

// argv: the text of the control message. On QMC, through its remote queues for QMA over the plain
// sender QMC.TO.QMA: a sound publication of another queue manager's cluster receiver (a code that one
// repository does send another) and a 1022, then the control message for ARRIVALS.
KJM_CHILD(send_over_plain_channel) {
  const std::string destination = QmaIdentifier();
  Application app;
  if (destination.empty() || !kjmtest::ConnectTo("QMC", &app)) return 10;
  const auto put = [&](const std::string &queue, const char *format, const std::string &data) {
    KJMD md = kjmtest::DatagramDescriptor(KJPER_PERSISTENT);
    std::memcpy(md.Format, format, 8);
    app.queue = queue;
    return app.PutOne(data, "", &md).compCode == KJCC_OK;
  };
  return put("QMA.COMMANDS", "KJADMIN ", Publication(1001, "QMX", destination)) &&
                 put("QMA.COMMANDS", "KJADMIN ", Request(1022, "")) && put("QMA.ARRIVALS", "KJSTR   ", argv[1])
             ? 0
             : 11;
}

// argv: seed, count, the text of the control message, the name of the round's queue manager. As the
// stranger of the product group on QMC: first a sound publication for QMA of another queue manager's cluster receiver (TO.QMX), then count
// requests for QMA's repository manager, each a sound publication or a request of a code repositories
// send one another with random parameters, and either with random damage (a field, a length, a byte,
// the end cut off), then a sound publication of the round's queue manager and the control message.
KJM_CHILD(send_fuzzed_requests) {
  if (!kjmtest::BecomeStrangerOfTheProductGroup()) return 9;
  const std::string destination = QmaIdentifier();
  Application app;
  if (destination.empty() || !kjmtest::ConnectTo("QMC", &app)) return 10;
  if (!PutForChannel(app.hconn, "TO.QMA", "QMA", kCommandQ, "KJADMIN ", Publication(1001, "QMX", destination)))
    return 6;
  std::mt19937 random(static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)));
  const int count = std::atoi(argv[2]);
  constexpr int32_t kCodes[] = {1000, 1001, 1002, 1003, 1004, 1005, 1016, 1017, 1021, 1023, 1026};
  // Parameters of the kinds a repository's requests carry: integers, strings, string lists.
  const int32_t kIds[] = {2015, 2016, 2032, 5000, 5001, 5007, 5500, 5501, 5502, 5513, 5514, 5515, 5516, 1084, 59,
                          2029, 3501, 5024};
  for (int i = 0; i < count; ++i) {
    std::string r;
    const int32_t parameters = static_cast<int32_t>(random() % 8);
    // Half of them start from a sound publication of a queue manager, which carries the deepest
    // structures (the queue-manager record, the channel definition, the cluster record).
    const bool fromSound = random() % 2 == 0;
    if (fromSound) {
      constexpr int32_t kPublished[] = {1001, 1005, 1026};
      r = Publication(kPublished[random() % std::size(kPublished)], "QMX", destination);
    } else {
      for (int32_t v : {1, 36, 1, kCodes[random() % std::size(kCodes)], 1, 1, 0, 0, parameters}) Put32(&r, v);
    }
    for (int32_t p = 0; !fromSound && p < parameters; ++p) {
      const int32_t id = kIds[random() % std::size(kIds)];
      switch (random() % 3) {
        case 0:
          for (int32_t v : {3, 16, id, static_cast<int32_t>(random())}) Put32(&r, v);
          break;
        case 1: {
          const int32_t length = static_cast<int32_t>(random() % 80);
          for (int32_t v : {4, (length + 20 + 3) / 4 * 4, id, 0, length}) Put32(&r, v);
          r += std::string(static_cast<size_t>((length + 3) / 4 * 4), static_cast<char>('A' + random() % 26));
          break;
        }
        default: {
          const int32_t n = static_cast<int32_t>(random() % 4), length = 48;
          for (int32_t v : {6, n * length + 24, id, 0, n, length}) Put32(&r, v);
          r += std::string(static_cast<size_t>(n * length), 'C');
        }
      }
    }
    // The damage: a word of the header or of a parameter set to a hostile value, bytes flipped, or
    // the end cut off.
    const int32_t hostile[] = {0, -1, 1, 3, 36, 0x7fffffff, static_cast<int32_t>(0x80000000), 65536,
                               static_cast<int32_t>(r.size()) + 4};
    for (int d = 1 + static_cast<int>(random() % 3); d > 0; --d) {
      switch (random() % 3) {
        case 0: {
          // Past the header's request code and its fixed fields: its count or a parameter's words.
          const size_t word = 8 + random() % ((r.size() - 32) / 4);
          const int32_t v = hostile[random() % std::size(hostile)];
          std::memcpy(r.data() + word * 4, &v, 4);
          break;
        }
        case 1:
          if (r.size() > 36) r[36 + random() % (r.size() - 36)] ^= static_cast<char>(1 + random() % 255);
          break;
        default:
          if (r.size() > 37) r.resize(36 + random() % (r.size() - 36));
      }
    }
    if (r.size() < 36) r.resize(36, '\0');
    if (!PutForChannel(app.hconn, "TO.QMA", "QMA", kCommandQ, "KJADMIN ", r)) return 11;
  }
  // Last a sound publication of the round's own queue manager: once it is in QMA's cache, the
  // repository manager has done with everything before it.
  if (!PutForChannel(app.hconn, "TO.QMA", "QMA", kCommandQ, "KJADMIN ", Publication(1001, argv[4], destination)))
    return 13;
  return PutForChannel(app.hconn, "TO.QMA", "QMA", kArrivals, "KJSTR   ", argv[3]) ? 0 : 12;
}

// argv: queue manager, queue. Exit 0 when the queue is empty, 1 when it holds a message.
KJM_CHILD(queue_empty) {
  Application app;
  if (!kjmtest::ConnectTo(argv[1], &app)) return 10;
  app.queue = argv[2];
  if (app.Open(KJOO_BROWSE).compCode != 0) return 11;
  std::string data;
  return app.Get(KJGMO_BROWSE_FIRST | KJGMO_NO_SYNCPOINT, &data).compCode == KJCC_OK ? 1 : 0;
}

class ClusterOfThree : public kjmtest::ThreeQueueManagers {
 protected:
  void SetUp() override {
    ThreeQueueManagers::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ScriptSucceeds("QMA", std::string("DEFINE QLOCAL(") + kArrivals + ")\n");
    // Each repository manager has started and owns its cache.
    for (const char *qm : {"QMA", "QMB", "QMC"})
      ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog(qm).find("AKJ9410") != std::string::npos; },
                                      std::chrono::seconds(60)))
          << qm << ": " << ErrorLog(qm);
  }
  // The queue manager's cache dump without what changes as channels start, end and carry messages:
  // each channel line keeps only the channel's name, not its state or its choice count.
  static std::string WithoutChannelStates(const std::string &dump) {
    std::string kept;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(" Channel(", 0) == 0) line = line.substr(0, line.find(')') + 1);
      kept += line + "\n";
    }
    return kept;
  }
  // The queue manager's cache once the members given are each known by their own identity, the
  // temporary one of a cluster sender defined here replaced by the identity its repository
  // published; channel states left out.
  std::string SettledCache(const std::string &qm, const std::vector<std::string> &members) {
    std::string dump;
    EXPECT_TRUE(kjmtest::Eventually([&] {
      dump = CacheDump(qm);
      if (dump.find("SYSTEM.TEMP") != std::string::npos) return false;
      for (const std::string &m : members)
        if (dump.find("Qm(" + Padded(m, 48) + ") Live ") == std::string::npos) return false;
      return true;
    }, std::chrono::seconds(120)))
        << qm << " has not settled:\n" << dump << ErrorLog(qm);
    return WithoutChannelStates(dump);
  }
  // QMC's cluster sender to QMA run until it ends at its disconnect interval, then the control
  // message is on QMA: everything sent before it has been delivered or dead-lettered.
  void CarryToQMA(const std::string &control) {
    std::string said;
    EXPECT_TRUE(kjmtest::Eventually([&] { return RunWithOutput({"runkjchl", "-c", "TO.QMA", "-m", "QMC"}, &said) == 0; },
                                    std::chrono::seconds(120)))
        << said << ErrorLog("QMC") << ErrorLog("QMA");
    bool arrived = false;
    EXPECT_TRUE(kjmtest::Eventually([&] {
      for (const BrowsedMessage &m : Browse("QMA", kArrivals)) arrived = arrived || m.data == control;
      return arrived;
    })) << ErrorLog("QMA");
  }
  // QMA's repository manager has taken every request off its command queue.
  void ExpectCommandQueueTaken() {
    EXPECT_TRUE(kjmtest::Eventually(
        [&] { return kjmtest::ExitCode(Child::Start("queue_empty", {"QMA", kCommandQ}).Wait()) == 0; },
        std::chrono::seconds(60)))
        << ErrorLog("QMA");
  }
  // The dead-lettered messages on QMA for its command queue: their requests' codes, in order.
  std::vector<int32_t> DeadLetteredCodes(int32_t reason) {
    std::vector<int32_t> codes;
    for (const BrowsedMessage &m : Browse("QMA", kDeadQ)) {
      if (m.data.size() < 172 + 16 || m.data.compare(0, 4, "DLH ") != 0) continue;
      int32_t why = 0, code = 0;
      std::memcpy(&why, m.data.data() + 8, 4);
      if (why != reason || m.data.substr(12, 48) != Padded(kCommandQ, 48)) continue;
      std::memcpy(&code, m.data.data() + 172 + 12, 4);
      codes.push_back(code);
    }
    return codes;
  }
};

// Each local-only code, sent from QMC over the cluster channel, is dead-lettered on QMA with reason
// 2035 and its destination, the command queue: the repository manager never sees it (a 1022 would
// end it, a 1027 delete QMA's cluster sender), and QMA's cache is as it was.
TEST_F(ClusterOfThree, LocalOnlyRequestsFromAnotherQueueManagerAreDeadLetteredAndChangeNothing) {
  ExpectCommandQueueTaken();
  const pid_t repository = RepositoryManager("QMA");
  ASSERT_GT(repository, 0);
  // QMC's own publication of its receiver travels on the same channel as the requests and may
  // reach QMA with them: what is compared is the cache without QMC's entry.
  auto withoutQMC = [&](const std::string &dump) {
    std::string kept;
    bool skipping = false;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Qm(", 0) == 0) skipping = line.rfind("Qm(QMC ", 0) == 0;
      if (!skipping) kept += line + "\n";
    }
    return kept;
  };
  const std::string before = withoutQMC(SettledCache("QMA", {"QMA", "QMB"}));
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("send_local_only_requests", {"control local-only"}).Wait()), 0);
  CarryToQMA("control local-only");
  EXPECT_EQ(DeadLetteredCodes(kNotAuthorized), std::vector<int32_t>(std::begin(kLocalOnly), std::end(kLocalOnly)));
  ExpectCommandQueueTaken();
  EXPECT_EQ(RepositoryManager("QMA"), repository) << ErrorLog("QMA");
  EXPECT_EQ(withoutQMC(WithoutChannelStates(CacheDump("QMA"))), before);
  const std::string log = ErrorLog("QMA");
  EXPECT_EQ(log.find("AKJ9449"), std::string::npos) << "the repository manager restarted: " << log;
  EXPECT_EQ(log.find("AKJ9411"), std::string::npos) << "the repository manager ended: " << log;
  // The cluster sender whose deletion a 1027 asked for still stands.
  const std::string shown = Script("QMA", "DISPLAY CHANNEL(TO.QMB) CHLTYPE\n");
  EXPECT_NE(shown.find("CHLTYPE(CLUSSDR)"), std::string::npos) << shown;
}

// Over a plain sender and receiver (a remote queue on QMC naming QMA's command queue) not even a
// request of a code repositories send one another gets through: it and a 1022 are dead-lettered on
// QMA with reason 2035, and the cache does not learn the published queue manager.
TEST_F(ClusterOfThree, RequestsOverAChannelThatIsNoClusterChannelAreDeadLettered) {
  ExpectCommandQueueTaken();
  const pid_t repository = RepositoryManager("QMA");
  ASSERT_GT(repository, 0);
  const std::string before = SettledCache("QMA", {"QMA", "QMB", "QMC"});
  ScriptSucceeds("QMA", "DEFINE CHANNEL(QMC.TO.QMA) CHLTYPE(RCVR) TRPTYPE(TCP)\n");
  ScriptSucceeds("QMC", "DEFINE QLOCAL(QMA.XQ) USAGE(XMITQ)\n"
                        "DEFINE QREMOTE(QMA.COMMANDS) RNAME(" + std::string(kCommandQ) + ") RQMNAME(QMA) XMITQ(QMA.XQ)\n"
                        "DEFINE QREMOTE(QMA.ARRIVALS) RNAME(" + kArrivals + ") RQMNAME(QMA) XMITQ(QMA.XQ)\n"
                        "DEFINE CHANNEL(QMC.TO.QMA) CHLTYPE(SDR) TRPTYPE(TCP) CONNAME(" + Address("QMA") +
                        ") XMITQ(QMA.XQ) DISCINT(20)\n");
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("send_over_plain_channel", {"control plain"}).Wait()), 0);
  std::string said;
  EXPECT_TRUE(kjmtest::Eventually(
      [&] { return RunWithOutput({"runkjchl", "-c", "QMC.TO.QMA", "-m", "QMC"}, &said) == 0; },
      std::chrono::seconds(120)))
      << said << ErrorLog("QMC") << ErrorLog("QMA");
  bool arrived = false;
  EXPECT_TRUE(kjmtest::Eventually([&] {
    for (const BrowsedMessage &m : Browse("QMA", kArrivals)) arrived = arrived || m.data == "control plain";
    return arrived;
  })) << ErrorLog("QMA");
  EXPECT_EQ(DeadLetteredCodes(kNotAuthorized), (std::vector<int32_t>{1001, 1022}));
  ExpectCommandQueueTaken();
  EXPECT_EQ(RepositoryManager("QMA"), repository) << ErrorLog("QMA");
  EXPECT_EQ(WithoutChannelStates(CacheDump("QMA")), before);
}

// KJM_CRASH_RUNS rounds (default 4) of fuzzed requests that a stranger on QMC sends to QMA's
// repository manager: each round's are taken off the command queue by the same process, which
// neither ends nor restarts, and the cache passes its consistency check afterwards.
TEST_F(ClusterOfThree, FuzzedRequestsOfAStrangerLeaveTheOtherRepositoryManagerRunning) {
  if (geteuid() != 0) GTEST_SKIP() << "the stranger needs root to become it";
  const char *env = std::getenv("KJM_CRASH_RUNS");
  const int runs = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 4;
  // KJM_FUZZ_SEED replays the run of a seed a failure showed.
  const char *given = std::getenv("KJM_FUZZ_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // A report the repository manager writes is found when the test ends, after the trace is gone.
  std::printf("fuzz seed %u (KJM_FUZZ_SEED replays it)\n", seed);
  std::fflush(stdout);
  // The stranger reads the configuration of the queue manager it connects to as any user of the product does.
  chmod(root().c_str(), 0755);
  // What a repository manager writes for a request that lacks a part it needs: the cluster queue
  // changes, the cluster queue-manager changes, the subscriptions and their empty answers, the
  // announcements, the queries of everything and the force-removals.
  for (const char *probe : {"RM161001", "RM161002", "RM162000", "RM162001", "RM213001", "RM301001", "RM174001",
                            "RM212001", "RM330001"})
    AllowFfst(probe);
  ExpectCommandQueueTaken();
  const pid_t repository = RepositoryManager("QMA");
  ASSERT_GT(repository, 0);
  for (int round = 0; round < runs; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string control = "control fuzz " + std::to_string(round), closing = "QMR" + std::to_string(round);
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("send_fuzzed_requests",
                                             {std::to_string(seed + round), "40", control, closing})
                                    .Wait()),
              0);
    CarryToQMA(control);
    std::string qmgrs;
    EXPECT_TRUE(kjmtest::Eventually([&] {
      qmgrs = CacheDump("QMA", {6});
      return qmgrs.find("Channel(TO." + closing + " ") != std::string::npos ||
             RepositoryManager("QMA") != repository;
    }, std::chrono::seconds(60)))
        << qmgrs << ErrorLog("QMA");
    ASSERT_EQ(RepositoryManager("QMA"), repository) << ErrorLog("QMA");
  }
  const std::string log = ErrorLog("QMA");
  EXPECT_EQ(log.find("AKJ9449"), std::string::npos) << "the repository manager restarted: " << log;
  EXPECT_EQ(log.find("AKJ9411"), std::string::npos) << "the repository manager ended: " << log;
  const std::string check = CacheDump("QMA", {15});
  EXPECT_EQ(check.find("rror"), std::string::npos) << check;
  // QMA's own cluster receiver and its sender to QMB are still known to its cache, and so is the
  // queue manager of the sound publication: the requests did reach the repository manager.
  const std::string qmgrs = CacheDump("QMA", {6});
  for (const char *channel : {"TO.QMA", "TO.QMB", "TO.QMX"}) EXPECT_NE(qmgrs.find(channel), std::string::npos) << qmgrs;
}

// ---- cluster queues and the workload across the three ----

constexpr char kClusterQ[] = "CQ";

// argv: bind ("not-fixed" or "on-open"), count, text before each message's number, file. On QMA: count
// persistent messages put to CQ through one handle opened with that bind, committed in batches of 50;
// each message's identifier (hex) and data to the file, a line each.
KJM_CHILD(put_to_cluster_queue) {
  Application app;
  if (!kjmtest::ConnectTo(argc > 5 ? argv[5] : "QMA", &app)) return 10;
  app.queue = kClusterQ;
  const int32_t bind = std::string(argv[1]) == "on-open" ? KJOO_BIND_ON_OPEN : KJOO_BIND_NOT_FIXED;
  const kjmtest::Outcome open = app.Open(KJOO_OUTPUT | bind);
  if (open.compCode != KJCC_OK) {
    std::fprintf(stderr, "open %s: %d %d\n", kClusterQ, open.compCode, open.reason);
    return 11;
  }
  const int count = std::atoi(argv[2]);
  std::string lines;
  for (int i = 0; i < count; ++i) {
    KJMD md = kjmtest::DatagramDescriptor(KJPER_PERSISTENT);
    const std::string data = argv[3] + std::to_string(i);
    const kjmtest::Outcome put = app.Put(data, KJPMO_SYNCPOINT, KJPER_PERSISTENT, &md);
    if (put.compCode != KJCC_OK) {
      std::fprintf(stderr, "put %d: %d %d\n", i, put.compCode, put.reason);
      return 12;
    }
    lines += kjmtest::HexOf(std::string(reinterpret_cast<const char *>(md.MsgId), 24)) + " " + data + "\n";
    if ((i + 1) % 50 == 0 || i + 1 == count) {
      if (app.Commit().compCode != KJCC_OK) return 13;
    }
  }
  kjmtest::WriteFile(argv[4], lines);
  return 0;
}

// QMC's suspend from C by request stops its cluster receiver, as another process sees in the
// channel status; the resume lets it run again, and a forced suspend leaves it running.
TEST_F(ClusterOfThree, ASuspendByRequestStopsTheClusterReceiverAndTheResumeStartsIt) {
  const auto status = [&] { return Script("QMC", "DISPLAY CHSTATUS(TO.QMC) STATUS\n"); };
  const auto told = [&](const std::string &what) {
    const std::string log = ErrorLog("QMC");
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  ScriptSucceeds("QMC", std::string("SUSPEND QMGR CLUSTER(") + kjmtest::kClusterName + ")\n");
  std::string shown;
  EXPECT_TRUE(kjmtest::Eventually([&] { return (shown = status()).find("STATUS(STOPPED)") != std::string::npos; },
                                  std::chrono::seconds(60)))
      << shown << ErrorLog("QMC");
  EXPECT_EQ(told("AKJ9443"), 1u) << ErrorLog("QMC");
  ScriptSucceeds("QMC", std::string("RESUME QMGR CLUSTER(") + kjmtest::kClusterName + ")\n");
  EXPECT_TRUE(kjmtest::Eventually([&] { return told("AKJ9444") == 1; }, std::chrono::seconds(60))) << ErrorLog("QMC");
  shown = status();
  EXPECT_EQ(shown.find("STATUS(STOPPED)"), std::string::npos) << shown;
  ScriptSucceeds("QMC", std::string("SUSPEND QMGR CLUSTER(") + kjmtest::kClusterName + ") MODE(FORCE)\n");
  EXPECT_TRUE(kjmtest::Eventually([&] { return told("AKJ9443") == 2; }, std::chrono::seconds(60))) << ErrorLog("QMC");
  shown = status();
  EXPECT_EQ(shown.find("STATUS(STOPPED)"), std::string::npos) << shown;
  EXPECT_EQ(told("AKJ9449"), 0u) << "the repository manager restarted: " << ErrorLog("QMC");
}

// The state of QMC's cluster sender reaches QMC's running cache, where the choice among
// destinations reads it: stopped once it is stopped, no longer stopped once it is started again,
// and inactive once it has ended at its short disconnect interval (a channel left "stopping"
// there would rank below every running one and never be chosen again).
TEST_F(ClusterOfThree, AClusterSendersStateReachesTheRunningCache) {
  const auto shown = [&](const char *state) {
    std::istringstream in(CacheDump("QMC", {6}));
    for (std::string line; std::getline(in, line);)
      if (line.find("Channel(TO.QMA ") != std::string::npos && line.find(state) != std::string::npos) return true;
    return false;
  };
  // The stop is given once the channel has ended at its disconnect interval: a stop that meets the
  // channel while it is ending of itself can be lost with the ending's status entry.
  ASSERT_TRUE(kjmtest::Eventually(
      [&] {
        return shown(" Inactive ") &&
               Script("QMC", "DISPLAY CHSTATUS(TO.QMA) STATUS\n").find("AKJ8420") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << CacheDump("QMC", {6}) << Script("QMC", "DISPLAY CHSTATUS(TO.QMA) STATUS\n");
  ScriptSucceeds("QMC", "STOP CHANNEL(TO.QMA)\n");
  EXPECT_TRUE(kjmtest::Eventually([&] { return shown(" Stopped "); }, std::chrono::seconds(60)))
      << CacheDump("QMC", {6}) << Script("QMC", "DISPLAY CHSTATUS(TO.QMA) STATUS\n");
  ScriptSucceeds("QMC", "START CHANNEL(TO.QMA)\n");
  EXPECT_TRUE(kjmtest::Eventually([&] { return !shown(" Stopped "); }, std::chrono::seconds(60)))
      << CacheDump("QMC", {6}) << Script("QMC", "DISPLAY CHSTATUS(TO.QMA) STATUS\n");
  EXPECT_TRUE(kjmtest::Eventually([&] { return shown(" Inactive "); }, std::chrono::seconds(60)))
      << CacheDump("QMC", {6}) << Script("QMC", "DISPLAY CHSTATUS(TO.QMA) STATUS\n");
}

class ClusterQueues : public ClusterOfThree {
 protected:
  // The live instances of CQ that the queue manager's cache holds, a line each as the dump shows
  // them (a deleted one stays, keeping its number against older publications, until it expires).
  std::vector<std::string> Instances(const std::string &qm) {
    std::vector<std::string> lines;
    std::istringstream in(CacheDump(qm, {4}));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(std::string("QLOCAL(") + kClusterQ + " ", 0) == 0 && line.find(" Live ") != std::string::npos)
        lines.push_back(line);
    return lines;
  }
  // What DISPLAY CLUSQMGR shows on the queue manager for the member's SUSPEND attribute.
  std::string Suspended(const std::string &qm, const std::string &member) {
    const std::string said = Script(qm, "DISPLAY CLUSQMGR(" + member + ") SUSPEND\n");
    const size_t at = said.find("SUSPEND(");
    if (at == std::string::npos) return "";
    return said.substr(at + 8, said.find(')', at) - at - 8);
  }
  // The hosts DISPLAY QCLUSTER(CQ) CLUSQMGR shows on the queue manager.
  std::set<std::string> Hosts(const std::string &qm) {
    const std::string said = Script(qm, std::string("DISPLAY QCLUSTER(") + kClusterQ + ") CLUSQMGR\n");
    std::set<std::string> hosts;
    for (size_t at = said.find("CLUSQMGR("); at != std::string::npos; at = said.find("CLUSQMGR(", at + 1)) {
      const size_t end = said.find(')', at);
      std::string name = said.substr(at + 9, end - at - 9);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      hosts.insert(name);
    }
    return hosts;
  }
  // CQ defined on QMB and QMC, and both instances known to QMA.
  void DefineOnBAndC() { DefineOn({"QMB", "QMC"}, "QMA"); }
  // CQ defined on the hosts, and every instance known to the queue manager that is to put to it.
  void DefineOn(const std::set<std::string> &on, const std::string &knower) {
    for (const std::string &qm : on)
      ScriptSucceeds(qm, std::string("DEFINE QLOCAL(") + kClusterQ + ") CLUSTER(" + kjmtest::kClusterName +
                             ") DEFPSIST(YES)\n");
    std::set<std::string> hosts;
    // The hosts' caches too: the channel states a host's publication waits on are in its own.
    const auto hostCaches = [&] {
      std::string dumps;
      for (const std::string &qm : on) dumps += qm + "'s cache:\n" + CacheDump(qm);
      return dumps;
    };
    ASSERT_TRUE(kjmtest::Eventually([&] { return (hosts = Hosts(knower)) == on; }, std::chrono::seconds(120)))
        << knower << " knows CQ on " << hosts.size() << " queue managers\n"
        << CacheDump(knower) << hostCaches() << ErrorLog("QMA") << ErrorLog("QMB") << ErrorLog("QMC");
  }
  // The messages of the file put (identifier and data), and those of them that each of QMB's and
  // QMC's CQ holds, browsed until every one is in one place or the time is up.
  struct Arrivals {
    std::set<std::string> put;
    std::map<std::string, std::multiset<std::string>> on;
  };
  Arrivals WaitForArrivals(const std::string &file, const std::string &prefix,
                           const std::vector<std::string> &hosts = {"QMB", "QMC"}) {
    Arrivals a;
    std::istringstream in(kjmtest::ReadFile(file));
    for (std::string line; std::getline(in, line);) a.put.insert(line);
    kjmtest::Eventually([&] {
      size_t got = 0;
      for (const std::string &qm : hosts) {
        std::multiset<std::string> &here = a.on[qm];
        here.clear();
        for (const BrowsedMessage &m : Browse(qm, kClusterQ))
          if (m.data.rfind(prefix, 0) == 0) here.insert(kjmtest::HexOf(m.msgId) + " " + m.data);
        got += here.size();
      }
      return got >= a.put.size();
    }, std::chrono::seconds(180));
    return a;
  }
  // count messages put to CQ from QMA (or from) with the binding, waited for on the hosts and
  // each expected there once.
  void PutAndReceive(const std::string &binding, int count, const std::string &label, const std::string &file,
                     Arrivals *out, const std::vector<std::string> &hosts = {"QMB", "QMC"},
                     const std::string &from = "") {
    std::vector<std::string> args = {binding, std::to_string(count), label, file};
    if (!from.empty()) args.push_back(from);
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_to_cluster_queue", args).Wait()), 0);
    *out = WaitForArrivals(file, label, hosts);
    ExpectEachOnce(*out);
  }
  // Every message put is on exactly one of the two instances, as put (its identifier unchanged).
  void ExpectEachOnce(const Arrivals &a) {
    std::multiset<std::string> all;
    for (const auto &[qm, here] : a.on) all.insert(here.begin(), here.end());
    std::string where;
    for (const auto &[qm, here] : a.on) where += "on " + qm + " " + std::to_string(here.size()) + " ";
    EXPECT_EQ(all.size(), a.put.size()) << where << "\n" << ErrorLog("QMA");
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), a.put) << "a message arrived twice, changed or not at all";
  }
};

// CQ defined in the cluster on QMB and on QMC becomes known to QMA with both instances, each with the
// sequence number its host gave it; its delete on QMC takes that instance out of every cache.
TEST_F(ClusterQueues, AQueueDefinedOnTwoMembersIsKnownToTheThirdAndItsDeleteReachesEveryone) {
  ASSERT_NO_FATAL_FAILURE(DefineOnBAndC());
  const std::vector<std::string> instances = Instances("QMA");
  ASSERT_EQ(instances.size(), 2u) << CacheDump("QMA");
  for (const std::string &line : instances) EXPECT_EQ(line.find("Seq(0)"), std::string::npos) << line;
  ScriptSucceeds("QMC", std::string("DELETE QLOCAL(") + kClusterQ + ")\n");
  for (const char *qm : {"QMA", "QMB", "QMC"}) {
    SCOPED_TRACE(qm);
    std::set<std::string> hosts;
    const std::set<std::string> left = {"QMB"};
    EXPECT_TRUE(kjmtest::Eventually([&] { return (hosts = Hosts(qm)) == left; }, std::chrono::seconds(120)))
        << hosts.size() << " hosts\n" << CacheDump(qm) << ErrorLog(qm);
  }
  EXPECT_EQ(Instances("QMA").size(), 1u) << CacheDump("QMA");
}

// 1000 persistent messages put on QMA to CQ, bound at each put, alternate between QMB and QMC and
// arrive once each, their identifiers unchanged; bound at open, all go to one instance.
TEST_F(ClusterQueues, MessagesBoundAtEachPutAlternateAndMessagesBoundAtOpenStayTogether) {
  ASSERT_NO_FATAL_FAILURE(DefineOnBAndC());
  Arrivals spread;
  ASSERT_NO_FATAL_FAILURE(PutAndReceive("not-fixed", 1000, "not fixed ", path("put.1"), &spread));
  for (const char *qm : {"QMB", "QMC"}) {
    const long n = static_cast<long>(spread.on.at(qm).size());
    EXPECT_LE(std::labs(n - 500), 5) << qm << " took " << n;
  }
  Arrivals together;
  ASSERT_NO_FATAL_FAILURE(PutAndReceive("on-open", 1000, "on open ", path("put.2"), &together));
  EXPECT_TRUE(together.on.at("QMB").empty() || together.on.at("QMC").empty())
      << "QMB " << together.on.at("QMB").size() << ", QMC " << together.on.at("QMC").size();
}

// With QMC's listener gone, QMA's channel to QMC retries and the puts bound at each put go to QMB
// alone; once the listener is back and the channel runs, QMC takes its turn again.
TEST_F(ClusterQueues, AnInstanceWhoseChannelRetriesIsPassedOverUntilItRunsAgain) {
  ASSERT_NO_FATAL_FAILURE(DefineOnBAndC());
  // The channels to both hosts run: one round of puts reaches both.
  Arrivals first;
  ASSERT_NO_FATAL_FAILURE(PutAndReceive("not-fixed", 20, "first ", path("put.1"), &first));
  ASSERT_FALSE(first.on.at("QMC").empty());
  KillListener("QMC");
  // A message for QMC that finds no listener sends the channel to retrying.
  std::string status;
  EXPECT_TRUE(kjmtest::Eventually([&] {
    (void)Child::Start("put_to_cluster_queue", {"not-fixed", "2", "probe ", path("put.probe")}).Wait();
    status = Script("QMA", "DISPLAY CHSTATUS(TO.QMC) STATUS\n");
    return status.find("STATUS(RETRYING)") != std::string::npos;
  }, std::chrono::seconds(120))) << status;
  Arrivals passed;
  ASSERT_NO_FATAL_FAILURE(PutAndReceive("not-fixed", 100, "retrying ", path("put.2"), &passed));
  EXPECT_EQ(passed.on.at("QMB").size(), 100u) << "QMC took " << passed.on.at("QMC").size();
  ASSERT_NO_FATAL_FAILURE(Relisten("QMC"));
  EXPECT_TRUE(kjmtest::Eventually([&] {
    status = Script("QMA", "DISPLAY CHSTATUS(TO.QMC) STATUS\n");
    return status.find("STATUS(RETRYING)") == std::string::npos;
  }, std::chrono::seconds(120))) << status;
  Arrivals back;
  ASSERT_NO_FATAL_FAILURE(PutAndReceive("not-fixed", 100, "back ", path("put.3"), &back));
  EXPECT_GT(back.on.at("QMC").size(), 0u);
}


// While QMC is suspended from C by request its instance is passed over: the puts from QMA bound at
// each put all go to QMB; after the resume both instances take their turns again.
TEST_F(ClusterQueues, WhileQMCIsSuspendedPutsPreferTheOtherInstanceAndAfterTheResumeBothAgain) {
  ASSERT_NO_FATAL_FAILURE(DefineOnBAndC());
  const std::string suspended = Suspended("QMA", "QMC");
  ScriptSucceeds("QMC", std::string("SUSPEND QMGR CLUSTER(") + kjmtest::kClusterName + ")\n");
  std::string shown;
  ASSERT_TRUE(kjmtest::Eventually([&] { return (shown = Suspended("QMA", "QMC")) == "YES"; },
                                  std::chrono::seconds(120)))
      << "before: " << suspended << ", now: " << shown << "\n" << CacheDump("QMA") << ErrorLog("QMC");
  Arrivals passed;
  ASSERT_NO_FATAL_FAILURE(PutAndReceive("not-fixed", 100, "suspended ", path("put.1"), &passed));
  EXPECT_EQ(passed.on.at("QMB").size(), 100u) << "QMC took " << passed.on.at("QMC").size();
  ScriptSucceeds("QMC", std::string("RESUME QMGR CLUSTER(") + kjmtest::kClusterName + ")\n");
  ASSERT_TRUE(kjmtest::Eventually([&] { return (shown = Suspended("QMA", "QMC")) == "NO"; },
                                  std::chrono::seconds(120)))
      << shown << "\n" << CacheDump("QMA") << ErrorLog("QMC");
  // The resume starts QMC's receiver again; QMA's channel to it may still be retrying a while.
  Arrivals back;
  ASSERT_TRUE(kjmtest::Eventually([&] {
    const std::string file = path("put.back");
    if (kjmtest::ExitCode(Child::Start("put_to_cluster_queue", {"not-fixed", "20", "back ", file}).Wait()) != 0)
      return false;
    back = WaitForArrivals(file, "back ");
    return !back.on.at("QMC").empty();
  }, std::chrono::seconds(180))) << "QMC took none of the puts after the resume";
  EXPECT_GT(back.on.at("QMB").size(), 0u);
}

// A refresh of C on QMC throws away what it learned and learns it again: its puts to CQ, hosted on
// QMA and QMB, bound at each put, still reach both instances, each message once.
TEST_F(ClusterQueues, AfterARefreshOfTheClusterTheMembersPutsStillReachBothInstances) {
  // A partial repository learns of a cluster queue when an application of its own first uses it:
  // the open subscribes at the full repositories, which answer with every instance they hold.
  const std::set<std::string> both = {"QMA", "QMB"};
  std::set<std::string> hosts;
  const auto learnt = [&](const std::string &label) {
    return kjmtest::Eventually([&] {
      (void)Child::Start("put_to_cluster_queue", {"not-fixed", "1", label, path("put.probe"), "QMC"}).Wait();
      return (hosts = Hosts("QMC")) == both;
    }, std::chrono::seconds(120));
  };
  ASSERT_NO_FATAL_FAILURE(DefineOn(both, "QMA"));
  ASSERT_TRUE(learnt("before ")) << "QMC knows CQ on " << hosts.size() << " queue managers\n" << CacheDump("QMC");
  ScriptSucceeds("QMC", std::string("REFRESH CLUSTER(") + kjmtest::kClusterName + ")\n");
  ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog("QMC").find("AKJ9442") != std::string::npos; },
                                  std::chrono::seconds(60)))
      << ErrorLog("QMC");
  // What QMC had learnt of C is gone: the other members' instances (their queue managers stay,
  // since the refresh's own publications reached them).
  EXPECT_TRUE(Hosts("QMC").empty()) << CacheDump("QMC");
  ASSERT_TRUE(learnt("after ")) << "QMC knows CQ on " << hosts.size() << " queue managers after the refresh\n"
                                << CacheDump("QMC", {3, 4, 5, 6});
  Arrivals spread;
  ASSERT_NO_FATAL_FAILURE(PutAndReceive("not-fixed", 100, "refreshed ", path("put.1"), &spread, {"QMA", "QMB"}, "QMC"));
  // The instance on QMA is reached over the cluster sender QMC defined by hand, which the channel
  // initiator finds already running when the kernel asks for it.
  EXPECT_GT(spread.on.at("QMA").size(), 0u) << CacheDump("QMC");
  EXPECT_GT(spread.on.at("QMB").size(), 0u);
}

// With publications that live 40 seconds, are made again after 20 and are kept 10 past their
// expiry, QMC's cluster receiver stays known to QMA for many lifetimes, each time under a newer
// sequence number; once QMC has ended for good, QMA and QMB drop it after its grace period.
class ClusterExpiry : public ClusterQueues {
 protected:
  std::string RepositoryOptions() const override { return "-c 2 -p 40 -t 20 -s 40 -g 10"; }
  // The sequence number of QMC's record in C as the queue manager's cache shows it, -1 when none.
  // A record replaced by a newer one (Changed) may still stand beside it until it is collected.
  long Sequence(const std::string &qm) {
    const std::string dump = CacheDump(qm, {6});
    const size_t at = dump.find("Qm(QMC ");
    if (at == std::string::npos) return -1;
    const size_t end = std::min(dump.find("Qm(", at + 1), dump.size());
    const std::string cluster = std::string(" Cluster(") + kjmtest::kClusterName + " ";
    for (size_t line = dump.find(cluster, at); line != std::string::npos && line < end;
         line = dump.find(cluster, line + 1)) {
      const std::string text = dump.substr(line, dump.find('\n', line) - line);
      if (text.find(") Live ") != std::string::npos) return std::atol(text.c_str() + text.find("Seq(") + 4);
    }
    return -1;
  }
};

TEST_F(ClusterExpiry, AMembersRecordsAreRepublishedBeforeTheyExpireAndGoAGracePeriodAfterItsEnd) {
  long first = -1, seen = -1;
  ASSERT_TRUE(kjmtest::Eventually([&] { return (first = Sequence("QMA")) > 0; }, std::chrono::seconds(120)))
      << CacheDump("QMA", {6});
  // Two lifetimes on, the record is still live at QMA, republished at least twice meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(80);
  while (std::chrono::steady_clock::now() < until) {
    seen = Sequence("QMA");
    ASSERT_GT(seen, 0) << "QMA lost QMC while QMC runs\n" << CacheDump("QMA", {6}) << ErrorLog("QMA");
    sleep(2);
  }
  EXPECT_GE(seen, first + 2) << "republished " << seen - first << " times";
  KillListener("QMC");
  StopQM("QMC");
  for (const char *qm : {"QMA", "QMB"})
    EXPECT_TRUE(kjmtest::Eventually([&] { return Sequence(qm) < 0; }, std::chrono::seconds(180)))
        << qm << " still knows QMC\n" << CacheDump(qm, {6});
}

// ---- a request that claims to come from the queue manager it arrives at ----

// A string parameter of a repository request: its value padded to the parameter's length.
void PutString(std::string *r, int32_t id, const std::string &value, int32_t length) {
  for (int32_t v : {4, 20 + (length + 3) / 4 * 4, id, 0, length}) Put32(r, v);
  *r += Padded(value, static_cast<size_t>(length));
  r->append(static_cast<size_t>((length + 3) / 4 * 4 - length), '\0');
}

// A force-removal of the queue manager named removed from the cluster, addressed to destination
// and naming origin as the queue manager it comes from.
std::string ForceRemoval(const std::string &origin, const std::string &destination, const std::string &removed) {
  std::string r;
  for (int32_t v : {1, 36, 1, 1016, 1, 1, 0, 0, 5}) Put32(&r, v);
  PutString(&r, 5514, origin, 48);
  PutString(&r, 5502, destination, 48);
  for (int32_t v : {6, 24 + 48, 5500, 0, 1, 48}) Put32(&r, v);
  r += Padded(kjmtest::kClusterName, 48);
  PutString(&r, 5515, origin, 48);
  PutString(&r, 5501, removed, 48);
  return r;
}

// argv: the text of the control message. On QMC, for QMA over TO.QMA: a force-removal of QMB that
// claims to come from QMA itself, one of the absent QMZ that names QMC as where it comes from,
// then the control message for ARRIVALS.
KJM_CHILD(send_claimed_origins) {
  const std::string qma = QmaIdentifier();
  Application app;
  if (qma.empty() || !kjmtest::ConnectTo("QMC", &app)) return 10;
  const std::string qmc = kjmtest::cluster::QMgrIdentifier(app.hconn);
  if (qmc.empty()) return 11;
  if (!PutForChannel(app.hconn, "TO.QMA", "QMA", kCommandQ, "KJADMIN ", ForceRemoval(qma, qma, "QMB")) ||
      !PutForChannel(app.hconn, "TO.QMA", "QMA", kCommandQ, "KJADMIN ", ForceRemoval(qmc, qma, "QMZ")))
    return 12;
  return PutForChannel(app.hconn, "TO.QMA", "QMA", kArrivals, "KJSTR   ", argv[1]) ? 0 : 13;
}

// Identity comes from where a request came from: QMC's force-removal of QMB in QMA's name would be
// QMA's own operator's, so it is dead-lettered on QMA with reason 2035 and QMA still knows QMB as
// it did. The same request naming QMC, its true sender, reaches the repository manager, which runs on.
TEST_F(ClusterOfThree, ARequestClaimingTheReceivingQueueManagersIdentityIsDeadLettered) {
  // A forwarded removal lacks the queue-manager record a real one carries: the repository manager
  // reports it and goes on.
  AllowFfst("RM162000");
  ExpectCommandQueueTaken();
  const pid_t repository = RepositoryManager("QMA");
  ASSERT_GT(repository, 0);
  const auto qmb = [](const std::string &dump) {
    std::string kept;
    bool in = false;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Qm(", 0) == 0) in = line.rfind("Qm(QMB ", 0) == 0;
      if (in) kept += line + "\n";
    }
    return kept;
  };
  const std::string before = qmb(SettledCache("QMA", {"QMA", "QMB"}));
  ASSERT_NE(before.find("Live"), std::string::npos) << before;
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("send_claimed_origins", {"control claimed"}).Wait()), 0);
  CarryToQMA("control claimed");
  EXPECT_EQ(DeadLetteredCodes(kNotAuthorized), std::vector<int32_t>{1016});
  ExpectCommandQueueTaken();
  EXPECT_EQ(RepositoryManager("QMA"), repository) << ErrorLog("QMA");
  EXPECT_EQ(qmb(WithoutChannelStates(CacheDump("QMA"))), before) << ErrorLog("QMA");
  const std::string log = ErrorLog("QMA");
  EXPECT_EQ(log.find("AKJ9449"), std::string::npos) << "the repository manager restarted: " << log;
  EXPECT_EQ(log.find("AKJ9411"), std::string::npos) << "the repository manager ended: " << log;
}

}  // namespace
