// Cluster queue-manager changes fed to the repository manager that a running queue manager
// started: definitions of this queue manager's own channels and other queue managers'
// publications go on the command queue, and what the cache, the queue manager record, the error
// log and the sending steps hold afterwards is read by other processes.
#include <random>
#include <string>
#include <vector>

#include "running_repository.h"

namespace {

using namespace kjmtest::cluster;

class ClusterQueueManagers : public RunningRepository {};

TEST_F(ClusterQueueManagers, TemporaryIdentitiesNumbersAndAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartRepository());
  std::vector<Request> requests;
  requests.push_back({1001, Own("TO.HERE")});
  requests.push_back({1001, Own("TO.HERE")});  // unchanged: nothing stored
  requests.push_back({1001, Sender("TO.FULL1", "abcdefgh0123456789ABCDEFGHIJKLMNOPQRSTUV")});  // 40, no blanks
  Def padded = Sender("TO.FULL2", "host2(1415)");
  padded.xmitq = "MY.XMITQ";
  requests.push_back({1001, padded});
  Def remade = Sender("TO.FULL3", "host3(1414)");
  requests.push_back({1001, remade});
  remade.kind = CSA;  // the repository behind TO.FULL3 publishes itself
  remade.qmgr = "QM3";
  remade.sequence = 5;
  remade.repos = true;
  requests.push_back({1001, remade});
  Def pub = Publisher("QM6", "TO.QM6");
  pub.sequence = 10;
  requests.push_back({1001, pub});
  pub.sequence = 5;  // older: changes nothing
  pub.description = "older";
  requests.push_back({1001, pub});
  Def answer = Publisher("QM7", "TO.QM7");
  answer.sequence = 10;
  requests.push_back({1001, answer});
  answer.sequence = 3;  // an answer replaces it whatever its number
  requests.push_back({1026, answer});
  ASSERT_NO_FATAL_FAILURE(Feed(requests));
  const auto held = QueueManagers();

  const Held own = Only(held, "TO.HERE");
  EXPECT_EQ(own.Sequence(), 1u) << "the unchanged restatement stored nothing";
  EXPECT_EQ(own.flags & (rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF | rfxQMF_INUSE),
            rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF | rfxQMF_INUSE);

  struct Temporary {
    const char *channel, *suffix, *xmitq;
  } temporaries[] = {
      {"TO.FULL1", "0123456789ABCDEFGHIJKLMNOPQRSTUV", rrmTRANSMIT_QUEUE},
      {"TO.FULL2", "host2(1415)", "MY.XMITQ"},
  };
  for (const Temporary &t : temporaries) {
    SCOPED_TRACE(t.channel);
    const Held q = Only(held, t.channel);
    EXPECT_EQ(q.identifier, std::string("SYSTEM.TEMPUUID.") + t.suffix) << "the rest of the 48 blank";
    EXPECT_EQ(q.name, std::string("SYSTEM.TEMPQMGR.") + t.suffix);
    const uint32_t want = rfxQMF_LOCAL | rfxQMF_REPOS | rfxQMF_CLUSSDR_DEF;
    EXPECT_EQ(q.flags & want, want);
    EXPECT_EQ(q.Sequence(), 0u);
    EXPECT_EQ(q.xmitq, t.xmitq);
  }

  const Held real = Only(held, "TO.FULL3");
  EXPECT_EQ(real.identifier, "QM3_UUID") << "remade under the identity its repository published";
  EXPECT_EQ(real.name, "QM3");
  EXPECT_EQ(real.flags & (rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO), rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO);

  EXPECT_EQ(Only(held, "TO.QM6").Sequence(), 10u) << "an older publication changes nothing";
  EXPECT_EQ(Only(held, "TO.QM7").Sequence(), 3u) << "an answer replaces the record whatever its number";
  ExpectNoRestart();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterQueueManagers, OfTwoRecordsOfOneChannelNameTheNewerAlterationIsInUse) {
  ASSERT_NO_FATAL_FAILURE(StartRepository({"full=CL1"}));
  std::vector<Request> requests;
  int n = 0;
  for (const AlterationCase &c : AlterationCases()) {
    auto [a, b] = AlterationPublishers(c, "TO.DUP" + std::to_string(++n));
    requests.push_back({1001, a});
    requests.push_back({1001, b});
  }
  // A stored receiver of this queue manager loses InUse to a newer publisher of its name.
  Def newer = Publisher("QM2", "TO.MINE");
  newer.date = "2026-12-20";
  requests.push_back({1001, newer});
  Def mine = Own("TO.MINE");
  mine.date = "2026-12-10";
  requests.push_back({1001, mine});
  ASSERT_NO_FATAL_FAILURE(Feed(requests));
  const auto held = QueueManagers();
  n = 0;
  for (const AlterationCase &c : AlterationCases()) {
    SCOPED_TRACE(c.what);
    const std::string channel = "TO.DUP" + std::to_string(++n);
    EXPECT_EQ(held.count(channel), 2u);
    EXPECT_EQ(InUse(held, channel), std::vector<std::string>{c.inUse});
  }
  EXPECT_EQ(held.count("TO.MINE"), 2u);
  EXPECT_EQ(InUse(held, "TO.MINE"), std::vector<std::string>{"QM2_UUID"});
  ExpectNoRestart();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterQueueManagers, RequestsThatOnceRestartedTheRepositoryManagerAreConsumed) {
  ASSERT_NO_FATAL_FAILURE(StartRepository());
  std::vector<Request> requests;
  // A publisher that becomes a full repository while this queue manager has no receiver in its
  // cluster: the missing receiver is logged and the request goes on.
  Def pub = Publisher("QM2", "TO.NEWFULL");
  pub.cluster = "CL2";
  requests.push_back({1001, pub});
  pub.sequence = 2;
  pub.repos = true;
  requests.push_back({1001, pub});
  // A receiver deleted twice among two publishers of its name: the second delete finds no live
  // receiver.
  Def a = Publisher("QM4", "TO.SHARED");
  requests.push_back({1001, a});
  a.qmgr = "QM5";
  a.connection = "host5(1414)";
  a.date = "2026-12-05";
  requests.push_back({1001, a});
  requests.push_back({1001, Own("TO.SHARED")});
  requests.push_back({1005, Own("TO.SHARED")});
  requests.push_back({1005, Own("TO.SHARED")});
  ASSERT_NO_FATAL_FAILURE(Feed(requests));
  const auto held = QueueManagers();
  const std::string log = ErrorLog();
  EXPECT_EQ(Only(held, "TO.NEWFULL").flags & rfxQMF_REPOS, rfxQMF_REPOS);
  EXPECT_NE(log.find("AKJ9419"), std::string::npos) << log;
  EXPECT_EQ(held.count("TO.SHARED"), 2u) << "the two publishers stay";
  EXPECT_EQ(InUse(held, "TO.SHARED"), std::vector<std::string>{"QM5_UUID"});
  ExpectNoRestart();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterQueueManagers, OwnReceiversSetWhatSaysThisQueueManagerIsAFullRepositoryOrHeardFromOne) {
  ASSERT_NO_FATAL_FAILURE(StartRepository({"full=CL1", "record=1"}));
  ASSERT_NO_FATAL_FAILURE(Feed(1001, Own("TO.HERE.CL1")));
  EXPECT_EQ(RecordFlags() & 0x1u, 0x1u) << "a full repository of every cluster it has a receiver in";
  EXPECT_EQ(CacheFlags() & 0x40u, 0x40u);

  // A receiver in a cluster that is no repository cluster, though it serves CL1 as one.
  ASSERT_NO_FATAL_FAILURE(Feed(1001, Own("TO.HERE.CL2", "CL2")));
  EXPECT_EQ(RecordFlags() & 0x1u, 0u);
  EXPECT_EQ(CacheFlags() & 0x40u, 0u);

  // A full repository of CL2 heard of, and a sender to one: announced with 1017.
  Def full = Publisher("QM2", "TO.QM2");
  full.cluster = "CL2";
  full.repos = true;
  ASSERT_NO_FATAL_FAILURE(Feed({{1001, full}, {1001, Sender("TO.FULL", "full(1414)", "CL2")}}));
  EXPECT_EQ(RecordFlags() & 0x2u, 0x2u) << "this partial repository heard from a full one";
  EXPECT_EQ(CacheFlags() & 0x10u, 0x10u);
  // This queue manager's receiver of CL2 and the announcement go to the sender's repository.
  EXPECT_EQ(Lines(Published(), {"sent code=1001 name=" + std::string(kjmtest::kQM) + " ", "cluster=CL2",
                                "target=SYSTEM.TEMPUUID.full(1414)"}).size(), 1u)
      << Published();
  EXPECT_EQ(Lines(Published(), {"sent code=1017", "target=SYSTEM.TEMPUUID.full(1414)"}).size(), 1u)
      << Published();
  // The repository heard of is subscribed to by its identifier where this queue manager is none:
  // asked of CL2's full repositories, of which QM2, still waiting for this queue manager's receiver,
  // is no choice yet (AKJ9420).
  EXPECT_NE(Only(QueueManagers(), "TO.QM2").records["CL2"].second & rrmQMF_AWAITS_REPOS, 0u);
  EXPECT_NE(ErrorLog().find("AKJ9420: No full repository is defined for cluster CL2."), std::string::npos)
      << ErrorLog();

  // The sender's repository answers that it is none: AKJ9427.
  Def none = Sender("TO.FULL", "full(1414)", "CL2");
  none.kind = CSA;
  none.qmgr = "QM5";
  none.sequence = 4;
  ASSERT_NO_FATAL_FAILURE(Feed(1026, none));
  EXPECT_NE(ErrorLog().find("AKJ9427"), std::string::npos) << ErrorLog();

  // The last receiver gone: nothing says a full repository was heard.
  ASSERT_NO_FATAL_FAILURE(Feed({{1005, Own("TO.HERE.CL1")}, {1005, Own("TO.HERE.CL2", "CL2")}}));
  EXPECT_EQ(RecordFlags() & 0x2u, 0u);
  EXPECT_EQ(CacheFlags() & 0x10u, 0u);
  ExpectNoRestart();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterQueueManagers, ASenderDeletedOrRemadeLeavesWhatItsRepositoryPublished) {
  const std::string temp = "SYSTEM.TEMPUUID.host3(1414)";
  ASSERT_NO_FATAL_FAILURE(StartRepository({"sub=APP.Q|" + temp + "|CL1|4"}));
  Def csd = Sender("TO.QM3", "host3(1414)");
  Def csa = csd;
  csa.kind = CSA;
  csa.qmgr = "QM3";
  csa.sequence = 9;
  csa.repos = true;
  ASSERT_NO_FATAL_FAILURE(Feed({{1001, Own("TO.HERE")}, {1001, csd}, {1001, csa}}));
  Held q = Only(QueueManagers(), "TO.QM3");
  EXPECT_EQ(q.identifier, "QM3_UUID");
  EXPECT_EQ(q.name, "QM3");
  std::vector<std::string> placed;
  for (const std::string &s : Subscriptions())
    if (s.rfind("APP.Q|", 0) == 0) placed.push_back(s.substr(0, s.rfind('|')));
  EXPECT_EQ(placed, std::vector<std::string>{"APP.Q|QM3_UUID|CL1"})
      << "the subscription placed under the temporary identifier follows the real one";

  ASSERT_NO_FATAL_FAILURE(Feed(1005, csd));
  q = Only(QueueManagers(), "TO.QM3");
  EXPECT_EQ(q.identifier, "QM3_UUID");
  EXPECT_EQ(q.flags & (rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO | rfxQMF_LOCAL), rfxQMF_CLUSSDR_AUTO)
      << "the automatic record stays";
  EXPECT_EQ(q.Sequence(), 9u);
  ExpectNoRestart();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterQueueManagers, ARepositoryThatStopsBeingOneHasItsSubscriptionsPlacedElsewhere) {
  ASSERT_NO_FATAL_FAILURE(StartRepository({"sub=APP.Q|QM2_UUID|CL1|4", "sub=*|QM2_UUID|CL1|12"}));
  Def repository = Publisher("QM2", "TO.QM2");
  repository.sequence = 10;
  repository.repos = true;
  // The other full repository of CL1, reached over a channel defined here, which takes what QM2 held.
  Def csd = Sender("TO.QM7", "host7(1414)");
  Def other = csd;
  other.kind = CSA;
  other.qmgr = "QM7";
  other.sequence = 3;
  other.repos = true;
  ASSERT_NO_FATAL_FAILURE(Feed({{1001, Own("TO.HERE")}, {1001, repository}, {1001, csd}, {1001, other}}));
  repository.sequence = 11;
  repository.repos = false;
  ASSERT_NO_FATAL_FAILURE(Feed(1001, repository));
  EXPECT_NE(ErrorLog().find("AKJ9431"), std::string::npos) << ErrorLog();
  EXPECT_EQ(Lines(Published(), {"sent code=1002 name=APP.Q ", "cluster=CL1", "to=QM7 "}).size(), 1u)
      << Published();
  for (const std::string &s : Subscriptions()) EXPECT_EQ(s.find("|QM2_UUID|"), std::string::npos) << s;
  EXPECT_EQ(Only(QueueManagers(), "TO.QM2").records["CL1"].second & rfxQMF_REPOS, 0u);
  ExpectNoRestart();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

// A short random run of changes and deletes for one channel name: after every request one live
// record is InUse and at most one carries CLUSSDR Def (the long run is in-process).
TEST_F(ClusterQueueManagers, OneChannelNameEndsEveryRequestWithOneRecordInUse) {
  ASSERT_NO_FATAL_FAILURE(StartRepository({"full=CL1"}));
  std::mt19937 random(1229);
  uint32_t sequence[3] = {1, 1, 1};
  std::string steps;
  for (int step = 0; step < 16; ++step) {
    const int what = static_cast<int>(random() % 6);
    const int who = static_cast<int>(random() % 3);
    Def d = Own("TO.PROP");
    d.date = "2026-12-" + std::to_string(10 + random() % 5);
    d.time = "10.0" + std::to_string(random() % 3) + ".00";
    int32_t code = what % 2 == 0 ? 1001 : 1005;
    if (what == 2 || what == 3) {
      d.kind = CSD;
      d.connection = "full(1414)";
    } else if (what >= 4) {
      d.kind = CSA;
      d.qmgr = "QM" + std::to_string(who + 2);
      d.connection = "host" + std::to_string(who + 2) + "(1414)";
      d.repos = (random() % 2) == 0;
      d.sequence = sequence[who] += 1 + random() % 3;
    }
    steps += std::to_string(what) + ":" + std::to_string(who) + " ";
    ASSERT_NO_FATAL_FAILURE(Feed(code, d)) << steps;
    const auto held = QueueManagers();
    int inUse = 0, sdrDef = 0;
    for (auto [it, end] = held.equal_range("TO.PROP"); it != end; ++it) {
      inUse += (it->second.flags & rfxQMF_INUSE) != 0 ? 1 : 0;
      sdrDef += (it->second.flags & rfxQMF_CLUSSDR_DEF) != 0 ? 1 : 0;
    }
    if (held.count("TO.PROP") > 0) {
      EXPECT_EQ(inUse, 1) << steps;
    }
    EXPECT_LE(sdrDef, 1) << steps;
    if (HasFailure()) break;
  }
  ExpectNoRestart();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

}  // namespace
