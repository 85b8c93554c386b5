// Cluster queue-manager changes fed to the repository manager that a running queue manager
// started: definitions of this queue manager's own channels and other queue managers'
// publications go on the command queue, and what the cache holds afterwards is read by another
// process connected to it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "cluster_cache_records.h"
#include "cluster_requests.h"
#include "repository_requests.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;
using namespace kjmtest::cluster;

// The requests, in order: definitions, publications, duplicates and numbers a repository manager is fed.
std::vector<std::pair<int32_t, Def>> Requests() {
  std::vector<std::pair<int32_t, Def>> all;
  Def own;
  own.channel = "TO.HERE";
  all.push_back({1001, own});
  all.push_back({1001, own});  // unchanged: nothing stored
  Def csd;
  csd.kind = CSD;
  csd.channel = "TO.FULL1";
  csd.connection = "abcdefgh0123456789ABCDEFGHIJKLMNOPQRSTUV";  // 40, no blanks
  all.push_back({1001, csd});
  csd.channel = "TO.FULL2";
  csd.connection = "host2(1415)";
  csd.xmitq = "MY.XMITQ";
  all.push_back({1001, csd});
  csd.channel = "TO.FULL3";
  csd.connection = "host3(1414)";
  csd.xmitq = "";
  all.push_back({1001, csd});
  Def csa = csd;  // the repository behind TO.FULL3 publishes itself
  csa.kind = CSA;
  csa.qmgr = "QM3";
  csa.sequence = 5;
  csa.repos = true;
  all.push_back({1001, csa});
  Def dup;
  dup.kind = CSA;
  dup.channel = "TO.DUP";
  dup.qmgr = "QM4";
  dup.date = "2026-12-01";
  dup.time = "23.00.00";
  all.push_back({1001, dup});
  dup.qmgr = "QM5";
  dup.connection = "host5(1414)";
  dup.date = "2026-12-02";
  dup.time = "01.00.00";
  all.push_back({1001, dup});
  Def pub;
  pub.kind = CSA;
  pub.qmgr = "QM6";
  pub.channel = "TO.QM6";
  pub.sequence = 10;
  all.push_back({1001, pub});
  pub.sequence = 5;  // older: changes nothing
  pub.description = "older";
  all.push_back({1001, pub});
  pub.qmgr = "QM7";
  pub.channel = "TO.QM7";
  pub.sequence = 10;
  pub.description = "";
  all.push_back({1001, pub});
  pub.sequence = 3;  // an answer replaces it whatever its number
  all.push_back({1026, pub});
  return all;
}

// The requests that once failed and restarted the repository manager, with what follows them:
// a receiver deleted twice among two publishers of its name (the second finds no live receiver),
// a publisher that becomes a full repository while this queue manager has no receiver in its
// cluster, and this queue manager's last receiver deleted after a repository was heard.
std::vector<std::pair<int32_t, Def>> Faults() {
  std::vector<std::pair<int32_t, Def>> all;
  Def pub;
  pub.kind = CSA;
  pub.qmgr = "QM2";
  pub.channel = "TO.NEWFULL";
  pub.cluster = "CL2";
  pub.sequence = 1;
  all.push_back({1001, pub});
  pub.sequence = 2;
  pub.repos = true;
  all.push_back({1001, pub});
  Def a;
  a.kind = CSA;
  a.channel = "TO.SHARED";
  a.qmgr = "QM4";
  all.push_back({1001, a});
  a.qmgr = "QM5";
  a.connection = "host5(1414)";
  a.date = "2026-12-05";
  all.push_back({1001, a});
  Def own;
  own.channel = "TO.SHARED";
  all.push_back({1001, own});
  all.push_back({1005, own});
  all.push_back({1005, own});
  return all;
}

KJM_CHILD(feed_requests) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  const std::string here = QMgrIdentifier(app.hconn);
  if (here.empty()) return 11;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, kjmtest::Padded(rrmCOMMAND_QUEUE, 48).data(), 48);
  for (auto &[code, d] : std::string(argv[1]) == "faults" ? Faults() : Requests()) {
    if (d.kind == CRD) d.qmgr = kjmtest::kQM;
    std::vector<uint8_t> m = Build(code, d, here);
    if (m.empty()) return 12;
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.Format, "KJADMIN ", 8);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    int32_t cc = 0, reason = 0;
    KJPUT1(app.hconn, &od, &md, &pmo, static_cast<int32_t>(m.size()), m.data(), &cc, &reason);
    if (cc != KJCC_OK) return 13;
  }
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The messages waiting on the command queue.
KJM_CHILD(waiting_requests) {
  Application app;
  if (app.Connect().compCode != 0) return 200;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, kjmtest::Padded(rrmCOMMAND_QUEUE, 48).data(), 48);
  KJHOBJ q = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(app.hconn, &od, KJOO_INQUIRE, &q, &cc, &reason);
  if (cc != KJCC_OK) return 201;
  int32_t selector = KJIA_CURRENT_Q_DEPTH, depth = 0;
  KJINQ(app.hconn, q, 1, &selector, 1, &depth, 0, nullptr, &cc, &reason);
  KJCLOSE(app.hconn, &q, KJCO_NONE, &cc, &reason);
  KJDISC(&app.hconn, &cc, &reason);
  return depth;
}

// Every live queue manager of the running cache, one line each, to argv[1]:
// channel|identifier|name|flags (hex)|sequence of CL1|transmission queue
KJM_CHILD(cache_queue_managers) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  std::string text;
  auto line = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
    if (m->State != rfxSTATE_LIVE) return 0;
    uint32_t sequence = 0xFFFFFFFFu;
    for (ClusterRecord *r = rfi::first_record(&m->Wdr, m->Wdr.ClusterRecOffset); r != nullptr;
         r = rfi::next_record(r))
      if (r->State == rfxSTATE_LIVE && Text(r->ClusterName, 48) == "CL1") sequence = r->Sequence;
    auto *cd = reinterpret_cast<ChannelDefinitionRecord *>(m->ChannelDef);
    char flags[16];
    std::snprintf(flags, sizeof flags, "%x", m->Wdr.QMgrFlags & 0xFFFFu);
    *static_cast<std::string *>(user) += Text(cd->ChannelName, 20) + "|" + Text(m->Wdr.QMgrIdentifier, 48) + "|" +
                                         Text(m->Wdr.QMgrName, 48) + "|" + flags + "|" + std::to_string(sequence) +
                                         "|" + Text(cd->XmitQName, 48) + "\n";
    return 0;
  };
  if (rfxEnumCLQMGR(&wa, h, 0, line, &text, 0) != 0) return 12;
  char header[16];
  std::snprintf(header, sizeof header, "%x", h->Header->Flags);
  std::ofstream(argv[1]) << text;
  std::ofstream(std::string(argv[1]) + ".flags") << header;
  if (rfxDisconnectCache(&wa, h) != 0) return 13;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

struct Held {
  std::string identifier, name, xmitq;
  uint32_t flags = 0;
  uint32_t sequence = 0;
};

class ClusterQueueManagers : public QueueManagerFixture {
 protected:
  size_t Count(const std::string &text, const std::string &what) const {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::multimap<std::string, Held> Cache() {
    std::multimap<std::string, Held> held;
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("cache_queue_managers", {path("qmgrs.txt")}).Wait()), 0);
    std::istringstream in(kjmtest::ReadFile(path("qmgrs.txt")));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
      f.resize(6);
      held.insert({f[0], Held{f[1], f[2], f[5], static_cast<uint32_t>(std::stoul(f[3], nullptr, 16)),
                              static_cast<uint32_t>(std::stoul(f[4]))}});
    }
    return held;
  }
};

TEST_F(ClusterQueueManagers, TheRunningRepositoryManagerMergesIdentitiesNumbersAndDuplicates) {
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("feed_requests", {"tables"}).Wait()), 0);
  ASSERT_TRUE(kjmtest::Eventually(
      [&] { return kjmtest::ExitCode(Child::Start("waiting_requests", {}).Wait()) == 0; }))
      << "requests left waiting";
  const std::multimap<std::string, Held> held = Cache();
  auto only = [&](const std::string &channel) {
    EXPECT_EQ(held.count(channel), 1u) << channel;
    auto it = held.find(channel);
    return it != held.end() ? it->second : Held{};
  };

  const Held own = only("TO.HERE");
  EXPECT_EQ(own.sequence, 1u) << "the unchanged restatement stored nothing";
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
    const Held q = only(t.channel);
    EXPECT_EQ(q.identifier, std::string("SYSTEM.TEMPUUID.") + t.suffix);
    EXPECT_EQ(q.name, std::string("SYSTEM.TEMPQMGR.") + t.suffix);
    const uint32_t want = rfxQMF_LOCAL | rfxQMF_REPOS | rfxQMF_CLUSSDR_DEF;
    EXPECT_EQ(q.flags & want, want);
    EXPECT_EQ(q.sequence, 0u);
    EXPECT_EQ(q.xmitq, t.xmitq);
  }

  const Held remade = only("TO.FULL3");
  EXPECT_EQ(remade.identifier, "QM3_UUID") << "remade under the identity its repository published";
  EXPECT_EQ(remade.name, "QM3");
  EXPECT_EQ(remade.flags & (rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO), rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO);

  std::vector<std::string> inUse;
  for (auto [it, end] = held.equal_range("TO.DUP"); it != end; ++it)
    if ((it->second.flags & rfxQMF_INUSE) != 0) inUse.push_back(it->second.identifier);
  EXPECT_EQ(held.count("TO.DUP"), 2u);
  EXPECT_EQ(inUse, std::vector<std::string>{"QM5_UUID"}) << "a day later wins whatever the times";

  EXPECT_EQ(only("TO.QM6").sequence, 10u) << "an older publication changes nothing";
  EXPECT_EQ(only("TO.QM7").sequence, 3u) << "an answer replaces the record whatever its number";

  EXPECT_EQ(Count(ErrorLog(), "AKJ9448"), 0u) << "no request restarted it: " << ErrorLog();
  EXPECT_EQ(Count(ErrorLog(), "AKJ9415"), 0u) << ErrorLog();
  EXPECT_EQ(Count(ErrorLog(), "AKJ9416"), 0u) << ErrorLog();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterQueueManagers, RequestsThatOnceRestartedTheRepositoryManagerAreConsumed) {
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("feed_requests", {"faults"}).Wait()), 0);
  ASSERT_TRUE(kjmtest::Eventually(
      [&] { return kjmtest::ExitCode(Child::Start("waiting_requests", {}).Wait()) == 0; }))
      << "requests left waiting";
  const std::multimap<std::string, Held> held = Cache();
  const uint32_t header =
      static_cast<uint32_t>(std::stoul(kjmtest::ReadFile(path("qmgrs.txt.flags")), nullptr, 16));
  const std::string log = ErrorLog();
  // The new full repository: stored as one, and the missing receiver of ours only logged.
  ASSERT_EQ(held.count("TO.NEWFULL"), 1u);
  EXPECT_EQ(held.find("TO.NEWFULL")->second.flags & rfxQMF_REPOS, rfxQMF_REPOS);
  EXPECT_NE(log.find("AKJ9419"), std::string::npos) << log;
  // The receiver deleted twice among two publishers of its name: the name passes to the newer
  // publisher, and the second delete, which finds no live receiver, changes nothing.
  EXPECT_EQ(held.count("TO.SHARED"), 2u) << "the two publishers stay";
  std::vector<std::string> inUse;
  for (auto [it, end] = held.equal_range("TO.SHARED"); it != end; ++it)
    if ((it->second.flags & rfxQMF_INUSE) != 0) inUse.push_back(it->second.identifier);
  EXPECT_EQ(inUse, std::vector<std::string>{"QM5_UUID"});
  // With the last receiver gone, nothing says a full repository was heard.
  EXPECT_EQ(header & 0x10u, 0u);
  EXPECT_EQ(Count(log, "AKJ9448"), 0u) << "a request restarted the repository manager: " << log;
  EXPECT_EQ(Count(log, "AKJ9449"), 0u) << log;
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

}  // namespace
