// Publishing to repositories: the set of queue managers a request reached, the messages of failed
// puts, and what the repository manager puts for other queue managers' repository managers, read
// back from the queues of a running queue manager.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "application.h"
#include "cache/cache_internal.h"
#include "cluster_cache_records.h"
#include "cluster_messages.h"
#include "cluster_requests.h"
#include "publishing_to_repositories.h"
#include "queue_manager_fixture.h"
#include "zst/connection_blocks.h"
#include "zst/queue_manager_services.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;
namespace cluster = kjmtest::cluster;

// ---- without a queue manager --------------------------------------------------------------------

TEST(PublicationSet, HoldsEachQueueManagerOnceAndDoublesWhenFull) {
  // A stand-in cache: objects at distinct offsets of one block behind a header.
  std::vector<uint8_t> block(64 * 4096);
  ClusterCacheHeader *header = reinterpret_cast<ClusterCacheHeader *>(block.data());
  CacheHandle cache{};
  cache.Header = header;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  ctx.Cache = &cache;
  auto object = [&](uint32_t i) { return reinterpret_cast<rfxCLUSTER_Q_MGR *>(block.data() + 4096 + 64 * i); };
  for (uint32_t i = 0; i < 1021; ++i) ASSERT_EQ(rrmAddtoPubSet(&wa, &ctx, object(i)), 0u);
  ASSERT_NE(ctx.PubSet, nullptr);
  EXPECT_EQ(ctx.PubSet->Size, 4096u);
  EXPECT_EQ(ctx.PubSet->Capacity, 1021u);
  EXPECT_EQ(ctx.PubSet->Used, 1021u);
  // Again: nothing added, so the full set does not grow.
  ASSERT_EQ(rrmAddtoPubSet(&wa, &ctx, object(7)), 0u);
  EXPECT_EQ(ctx.PubSet->Size, 4096u);
  EXPECT_EQ(ctx.PubSet->Used, 1021u);
  ASSERT_EQ(rrmAddtoPubSet(&wa, &ctx, object(1021)), 0u);
  EXPECT_EQ(ctx.PubSet->Size, 8192u);
  EXPECT_EQ(ctx.PubSet->Capacity, 2045u);
  EXPECT_EQ(ctx.PubSet->Used, 1022u);
  EXPECT_EQ(ctx.PublicationCount, 1022u);
  // What was held before the growth is still there, once.
  for (uint32_t i : {0u, 500u, 1020u}) {
    ASSERT_EQ(rrmAddtoPubSet(&wa, &ctx, object(i)), 0u);
    EXPECT_EQ(ctx.PubSet->Entries[i], static_cast<uint32_t>(4096 + 64 * i));
  }
  EXPECT_EQ(ctx.PubSet->Used, 1022u);
  rrmClearPubSet(&ctx);
  EXPECT_EQ(ctx.PubSet->Used, 0u);
  EXPECT_EQ(ctx.PublicationCount, 0u);
  ASSERT_EQ(rrmAddtoPubSet(&wa, &ctx, object(3)), 0u);
  EXPECT_EQ(ctx.PubSet->Used, 1u);
  rrmFreePubSet(&ctx);
  EXPECT_EQ(ctx.PubSet, nullptr);
}

TEST(FailedPutMessages, TheReasonChoosesTheMessageAndItsInserts) {
  const std::string id = cluster::Pad("QM2_ID", 48), clus = cluster::Pad("CL1", 48);
  struct Case {
    int32_t reason, isIdentifier;
    uint32_t code;
    int32_t number1, number2;
    const char *text1, *text2;
  } cases[] = {
      {2085, 1, 0x20009435u, 2, 2085, "QM2_ID", ""},
      {2188, 1, 0x20009435u, 2, 2188, "QM2_ID", ""},
      {2189, 1, 0x20009435u, 2, 2189, "QM2_ID", ""},
      {2266, 1, 0x20009435u, 2, 2266, "QM2_ID", ""},
      {2267, 1, 0x20009435u, 2, 2267, "QM2_ID", ""},
      {2270, 1, 0x20009435u, 2, 2270, "QM2_ID", ""},
      {2085, 0, 0x20009436u, 2, 2085, "", "CL1"},
      {2270, 0, 0x20009436u, 2, 2270, "", "CL1"},
      // Any other reason: the put itself failed, whatever the destination.
      {2051, 1, 0x20009511u, 2051, 0, "SYSTEM.CLUSTER.TRANSMIT.QUEUE", "QM1"},
      {2053, 0, 0x20009511u, 2053, 0, "SYSTEM.CLUSTER.TRANSMIT.QUEUE", "QM1"},
      {2296, 1, 0x20009511u, 2296, 0, "SYSTEM.CLUSTER.TRANSMIT.QUEUE", "QM1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.reason) + "/" + std::to_string(c.isIdentifier));
    ChannelWorkArea wa;
    rrxInitWorkArea(&wa, "QM1");
    RepositoryContext ctx;
    rrmInitContext(&ctx);
    EXPECT_EQ(rrmProduceMessage(&wa, &ctx, id.data(), clus.data(), c.isIdentifier, 2, c.reason), 0u);
    EXPECT_EQ(wa.Error.Code, c.code);
    EXPECT_EQ(wa.Error.Number1, c.number1);
    EXPECT_EQ(wa.Error.Number2, c.number2);
    EXPECT_EQ(std::string(wa.Error.Text1, wa.Error.Text1Length), c.text1);
    EXPECT_EQ(std::string(wa.Error.Text2, wa.Error.Text2Length), c.text2);
  }
}

// ---- the puts through a running queue manager ---------------------------------------------------

// The repository manager's side of one scenario: a connection, the queue manager's cache and a
// context whose publication buffer holds a queue publication of the scenario's cluster.
struct Publisher {
  Application app;
  ChannelWorkArea wa{};
  RepositoryContext ctx{};
  CacheHandle *cache = nullptr;
  std::string self;
  // Connected as the queue manager's repository manager, which the queue manager started in its
  // place: only its connection may route puts through the cache, which it owns.
  bool Connect() {
    InternalConnectOptions options{};
    std::memcpy(options.StrucId, "LCNO", 4);
    options.Version = zstLCNO_VERSION_1;
    options.Options = 0x80u | 0x8000u;
    options.ConnectionTag = -1;
    int32_t cc = KJCC_FAILED, reason = 0;
    for (int tries = 0; cc == KJCC_FAILED && tries < 300; ++tries) {
      lpiSPIKJConnect(kjmtest::Padded(kjmtest::kQM, 48).c_str(), &options, nullptr, &app.hconn, &cc, &reason);
      if (cc == KJCC_FAILED) usleep(100000);
    }
    if (cc == KJCC_FAILED) return false;
    wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
    rrmInitContext(&ctx);
    self = cluster::QMgrIdentifier(app.hconn);
    if (self.empty() || rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &cache) != 0 || rfxOwnCache(&wa, cache) != 0)
      return false;
    kjmtest::MarkCacheReady(cache);
    ctx.Cache = cache;
    std::memcpy(ctx.QMgrId, self.data(), 48);
    std::memset(ctx.OriginQMgr, ' ', 48);
    std::memset(ctx.SenderQMgr, ' ', 48);
    return true;
  }
  ~Publisher() {
    std::free(ctx.PubBuffer);
    rrmFreePubSet(&ctx);
    if (cache != nullptr) (void)kjmtest::DropWithoutCheckpoint(&wa, cache);
    // Until the queue manager ends: its end request, or its quiescing failing the wait.
    Application q;
    q.hconn = app.hconn;
    q.queue = rrmCOMMAND_QUEUE;
    if (q.Open(KJOO_INPUT_SHARED | KJOO_FAIL_IF_QUIESCING).compCode == 0)
      for (;;) {
        std::string request;
        const kjmtest::Outcome o = q.Get(KJGMO_WAIT | KJGMO_FAIL_IF_QUIESCING | KJGMO_NO_SYNCPOINT, &request, 500);
        int32_t command = 0;
        if (o.compCode != KJCC_FAILED && request.size() >= 16) std::memcpy(&command, request.data() + 12, 4);
        if (command == 1022 || (o.compCode == KJCC_FAILED && o.reason != 2033 && o.reason != 2080)) break;
      }
    if (app.hconn != KJHC_UNUSABLE_HCONN) app.Disconnect();
  }
  // A queue manager of the cluster: a full repository reached over a channel defined here
  // (flags Repos, InUse, CLUSSDR Def) unless said otherwise. Its definition carries the six
  // (empty) exit lists behind it, as one that is published again must.
  rfxCLUSTER_Q_MGR *Add(const std::string &name, const std::string &clusterName,
                        uint32_t flags = rfxQMF_REPOS | rfxQMF_INUSE | rfxQMF_CLUSSDR_DEF,
                        uint32_t recordFlags = rfxQMF_REPOS) {
    const rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(name, "TO." + name, flags);
    std::vector<uint8_t> area(sizeof m + 6, 0x01);
    std::memcpy(area.data(), &m, sizeof m);
    auto *body = reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data());
    body->TailLength = 6;
    ClusterRecord r = kjmtest::CacheCluster(clusterName, recordFlags);
    r.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
    rfxCLUSTER_Q_MGR *cached = nullptr;
    return rfxAddCLQMGR(&wa, cache, 0, body, &r, &cached) == 0 ? cached : nullptr;
  }
  // A queue publication of the cluster into the publication buffer; expiry as given.
  bool Build(const std::string &clusterName, int64_t expiry) {
    rfxCLUSTER_Q q = kjmtest::CacheQueue("PUB.Q", kjmtest::kQM);
    std::memcpy(q.Wqr.QMgrIdentifier, self.data(), 48);
    ClusterRecord r = kjmtest::CacheCluster(clusterName);
    r.Sequence = 9;
    rrmCOMMON common{};
    if (rrmMakePCF(&wa, &ctx, 1000, &common, &q, &r, cluster::Pad(clusterName, 48).c_str(), expiry) != 0)
      return false;
    ctx.PubExpiry = expiry;
    return true;
  }
  // The requests now on the cluster transmission queue, taken off it.
  std::vector<cluster::ClusterMessage> Take() {
    int32_t cc = 0, reason = 0;
    KJCMIT(app.hconn, &cc, &reason);
    auto messages = cluster::BrowseClusterMessages(app.hconn);
    Application q;
    q.hconn = app.hconn;
    q.queue = rrmTRANSMIT_QUEUE;
    if (q.Open(KJOO_INPUT_SHARED).compCode == 0) {
      while (q.Get(KJGMO_NO_SYNCPOINT).compCode == 0) {
      }
      q.Close();
    }
    return messages;
  }
  // A put to a local queue lands there: the connection resolves by its own names again.
  bool LocalPutStaysLocal() {
    Application q;
    q.hconn = app.hconn;
    q.queue = "LOCAL.Q";
    if (q.PutOne("probe").compCode != 0 || q.Open(KJOO_INPUT_SHARED).compCode != 0) return false;
    const bool got = q.Get(KJGMO_NO_SYNCPOINT).compCode == 0;
    q.Close();
    return got;
  }
  std::string Outcome(ReturnCode rc) {
    char text[64];
    std::snprintf(text, sizeof text, "rc=%#x error=%#x", rc, wa.Error.Code);
    rrxInitErrorRecord(&wa.Error);
    return text;
  }
};

// The waiting flag of the object and of each of its records of the cluster.
std::string Flags(const rfxCLUSTER_Q_MGR *q, const char *cluster) {
  std::string out = cluster::Text(q->Wdr.QMgrName, 48) + ":" + ((q->Wdr.QMgrFlags & rrmQMF_AWAITS_REPOS) ? "waits" : "-");
  for (const ClusterRecord *r = rfi::first_record(const_cast<KJWDR *>(&q->Wdr), q->Wdr.ClusterRecOffset); r != nullptr;
       r = rfi::next_record(const_cast<ClusterRecord *>(r)))
    if (cluster::Text(r->ClusterName, 48) == cluster) out += std::string("/") + ((r->Flags & rrmQMF_AWAITS_REPOS) ? "waits" : "-");
  return out;
}

std::string Targets(const std::vector<cluster::ClusterMessage> &messages) {
  std::string out;
  for (const auto &m : messages) out += (out.empty() ? "" : ",") + m.TargetQMgr;
  return out.empty() ? "none" : out;
}

// argv[1]: the scenario; one line per step into argv[2].
KJM_CHILD(publish) {
  Publisher p;
  if (!p.Connect()) return 10;
  if (p.app.Define("LOCAL.Q").compCode != 0) return 11;
  const std::string scenario = argv[1];
  const int64_t now = std::time(nullptr);
  std::string out;
  auto line = [&](const std::string &step, ReturnCode rc) {
    const auto sent = p.Take();
    out += step + " " + p.Outcome(rc) + " to=" + Targets(sent) + (p.LocalPutStaysLocal() ? "" : " LEAKED") + "\n";
    return sent;
  };
  if (scenario == "expiry") {
    rfxCLUSTER_Q_MGR *full = p.Add("FULL1", "CE");
    if (full == nullptr) return 12;
    const std::string fullId = cluster::Pad("FULL1_ID", 48), clus = cluster::Pad("CE", 48);
    for (int64_t expiry : {now, now - 60}) {
      const std::string when = expiry == now ? "now" : "past";
      if (!p.Build("CE", expiry)) return 13;
      line(when + " one", rrmPubRepos1(&p.wa, &p.ctx, full));
      line(when + " known", rrmPutToAKnownUuid(&p.wa, &p.ctx, fullId.data()));
      line(when + " two", rrmPubRepos2(&p.wa, &p.ctx, clus.data(), nullptr, 0, 0, nullptr));
      line(when + " con", rrmPubReposCon(&p.wa, &p.ctx, clus.data(), 1, nullptr));
    }
    for (int64_t expiry : {int64_t{0}, now + 100}) {
      if (!p.Build("CE", expiry)) return 13;
      const auto sent = line(expiry == 0 ? "unlimited" : "hundred", rrmPubRepos1(&p.wa, &p.ctx, full));
      for (const auto &m : sent) {
        const std::string lifetime = m.Expiry == -1 ? "unlimited" : m.Expiry > 0 && m.Expiry <= 1000 ? "within" : "wrong";
        out += "  " + m.TargetQueue + " " + m.Format + " per=" + std::to_string(m.Persistence) + " " + lifetime +
               " dest=" + m.Destination + " code=" + std::to_string(m.Code) + " name=" + m.Name + "\n";
      }
    }
  } else if (scenario == "repositories") {
    // One full repository: the first message reaches it, the second finds none and is silent.
    if (p.Add("ONLY", "C1") == nullptr || p.Add("FULLA", "C2") == nullptr || p.Add("FULLB", "C2") == nullptr) return 12;
    // Neither a queue manager without Repos nor this queue manager's own receiver is a choice.
    if (p.Add("PARTIAL", "C3", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO, 0) == nullptr) return 12;
    for (const char *name : {"C1", "C2", "C3"}) {
      if (!p.Build(name, now + 3600)) return 13;
      RepositoryPair pair{};
      DestinationPair destinations{nullptr, nullptr, 7};
      p.ctx.StampHigh = 5;
      p.ctx.StampLow = 0xFFFFFFFFu;
      const ReturnCode rc =
          rrmPubRepos2(&p.wa, &p.ctx, cluster::Pad(name, 48).c_str(), &pair, 1, 0, &destinations);
      const auto sent = line(name, rc);
      out += "  slots=" + cluster::Text(pair.Slot[0].Identifier, 48) + ":" + std::to_string(pair.Slot[0].Found) + "," +
             cluster::Text(pair.Slot[1].Identifier, 48) + ":" + std::to_string(pair.Slot[1].Found) +
             " first=" + (destinations.First ? cluster::Text(destinations.First->Wdr.QMgrName, 48) : "null") +
             " second=" + (destinations.Second ? cluster::Text(destinations.Second->Wdr.QMgrName, 48) : "null") +
             " word=" + std::to_string(destinations.Chosen) +
             " set=" + std::to_string(p.ctx.PubSet != nullptr ? p.ctx.PubSet->Used : 0) + "\n";
      for (const auto &m : sent) {
        int32_t high = -1, low = -1;
        (void)rrmLOCPCFIN(m.Body.data(), static_cast<int32_t>(m.Body.size()), 5002, &high);
        (void)rrmLOCPCFIN(m.Body.data(), static_cast<int32_t>(m.Body.size()), 5003, &low);
        out += "  " + m.TargetQMgr + " dest=" + m.Destination + " id=" + std::to_string(high) + "/" +
               std::to_string(static_cast<uint32_t>(low)) + "\n";
      }
      out += "  stamp=" + std::to_string(p.ctx.StampHigh) + "/" + std::to_string(p.ctx.StampLow) + "\n";
      rrmClearPubSet(&p.ctx);
    }
  } else if (scenario == "connected") {
    // This queue manager the only full repository of CS: its own receiver is no channel defined to one.
    rfxCLUSTER_Q_MGR *own = p.Add("SELFREC", "CS", rfxQMF_LOCAL | rfxQMF_REPOS | rfxQMF_INUSE | rfxQMF_CLUSRCVR_DEF,
                                  rfxQMF_LOCAL | rfxQMF_REPOS);
    if (own == nullptr) return 12;
    if (!p.Build("CS", now + 3600)) return 13;
    const std::string cs = cluster::Pad("CS", 48);
    line("only-self report", rrmPubReposCon(&p.wa, &p.ctx, cs.data(), 1, nullptr));
    line("only-self quiet", rrmPubReposCon(&p.wa, &p.ctx, cs.data(), 0, nullptr));
    // Two repositories over channels defined here, one automatic, one not in use, one deleted.
    rfxCLUSTER_Q_MGR *one = p.Add("REPA", "CR"), *two = p.Add("REPB", "CR");
    if (one == nullptr || two == nullptr || p.Add("AUTO", "CR", rfxQMF_REPOS | rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO) == nullptr ||
        p.Add("IDLE", "CR", rfxQMF_REPOS | rfxQMF_CLUSSDR_DEF) == nullptr || p.Add("NOTREP", "CR", rfxQMF_INUSE | rfxQMF_CLUSSDR_DEF, 0) == nullptr)
      return 12;
    if (!p.Build("CR", now + 3600)) return 13;
    const std::string cr = cluster::Pad("CR", 48);
    auto con = [&](const std::string &step, DestinationPair *skip) {
      line(step, rrmPubReposCon(&p.wa, &p.ctx, cr.data(), 1, skip));
      out += "  reached=" + std::to_string(p.cache->RepositoriesReached) + "\n";
    };
    con("both", nullptr);
    // The request in hand came from one of them: it is not sent its own publication back.
    cluster::Put(p.ctx.OriginQMgr, "REPA_ID", 48);
    con("origin REPA", nullptr);
    cluster::Put(p.ctx.OriginQMgr, "", 48);
    cluster::Put(p.ctx.SenderQMgr, "REPB_ID", 48);
    con("sender REPB", nullptr);
    cluster::Put(p.ctx.SenderQMgr, "", 48);
    // The repositories a partial repository chose already are skipped.
    DestinationPair skip{one, nullptr, 0};
    con("skip REPA", &skip);
    cluster::Put(p.ctx.OriginQMgr, "REPA_ID", 48);
    cluster::Put(p.ctx.SenderQMgr, "REPB_ID", 48);
    con("none left", nullptr);
    (void)two;
  } else if (scenario == "awaiting") {
    // This queue manager's receiver of CW, and queue managers of CW and CV that may wait for it.
    if (p.Add("SELF", "CW", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF | rfxQMF_INUSE, rfxQMF_LOCAL) == nullptr) return 12;
    struct Object {
      const char *name, *cluster;
      uint32_t recordFlags;
      int32_t addFlags;
    } objects[] = {
        {"OTHER", "CW", 0, 0},
        {"HEARD", "CW", rfxQMF_REPOS, 0},
        {"OWNREC", "CW", rfxQMF_LOCAL, 0},     // this queue manager's own record
        {"DELETED", "CW", 0, rfxADD_DELETED},  // deleted, kept until its grace period ends
        {"ELSEWHERE", "CX", 0, 0},             // in another cluster only
        {"LONELY", "CV", 0, 0},                // of a cluster this queue manager has no receiver in
    };
    std::vector<rfxCLUSTER_Q_MGR *> cached;
    for (const Object &o : objects) {
      rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(o.name, std::string("TO.") + o.name);
      ClusterRecord r = kjmtest::CacheCluster(o.cluster, o.recordFlags);
      r.ExpiryTime = static_cast<uint32_t>(now) + 2592000;
      rfxCLUSTER_Q_MGR *q = nullptr;
      if (rfxAddCLQMGR(&p.wa, p.cache, o.addFlags, &m, &r, &q) != 0 || q == nullptr) return 12;
      cached.push_back(q);
    }
    int kept = 0;
    p.ctx.Scope = &kept;
    for (const char *name : {"CW", "CV"}) {
      const std::string padded = cluster::Pad(name, 48);
      rrmClusterScope scope{&p.ctx, padded.c_str()};
      out += std::string(name) + " marked=" +
             std::to_string(rfxEnumCLQMGR(&p.wa, p.cache, 0, rrmQmgrAwaitsRepos, &scope, 0)) + "\n";
      for (rfxCLUSTER_Q_MGR *q : cached) out += "  " + Flags(q, name) + "\n";
      const int32_t sent =
          rfxEnumCLQMGR(&p.wa, p.cache, rrmQMF_AWAITS_REPOS | rfxQMF_CLUSSDR_AUTO, rrmPubtoAwaitingQmgrs, &scope, 0);
      std::vector<std::string> handed;
      for (const auto &m : p.Take())
        handed.push_back("  " + std::to_string(m.Code) + " " + m.Name + " cluster=" + m.Cluster + " to=" + m.TargetQMgr +
                         " dest=" + m.Destination + "\n");
      std::sort(handed.begin(), handed.end());
      out += std::string(name) + " sent=" + std::to_string(sent) + "\n";
      for (const auto &h : handed) out += h;
      for (rfxCLUSTER_Q_MGR *q : cached) out += "  " + Flags(q, name) + "\n";
    }
    out += std::string("scope=") + (p.ctx.Scope == &kept ? "kept" : "lost") + "\n";
  } else if (scenario == "failures") {
    rfxCLUSTER_Q_MGR *full = p.Add("FULLF", "CF");
    if (full == nullptr || !p.Build("CF", now + 3600)) return 12;
    const std::string fullId = cluster::Pad("FULLF_ID", 48), cf = cluster::Pad("CF", 48),
                      nobody = cluster::Pad("NOBODY_ID", 48);
    // A destination left the cluster: logged, and no failure of the request.
    line("unknown identifier", rrmPutToAKnownUuid(&p.wa, &p.ctx, nobody.data()));
    Application xmitq;
    xmitq.hconn = p.app.hconn;
    xmitq.queue = rrmTRANSMIT_QUEUE;
    if (xmitq.Open(KJOO_SET).compCode != 0 || xmitq.Set(KJIA_INHIBIT_PUT, KJQA_PUT_INHIBITED).compCode != 0) return 14;
    line("inhibited one", rrmPubRepos1(&p.wa, &p.ctx, full));
    line("inhibited known", rrmPutToAKnownUuid(&p.wa, &p.ctx, fullId.data()));
    line("inhibited two", rrmPubRepos2(&p.wa, &p.ctx, cf.data(), nullptr, 0, 0, nullptr));
    line("inhibited con", rrmPubReposCon(&p.wa, &p.ctx, cf.data(), 1, nullptr));
    if (xmitq.Set(KJIA_INHIBIT_PUT, KJQA_PUT_ALLOWED).compCode != 0) return 15;
    xmitq.Close();
    line("allowed known", rrmPutToAKnownUuid(&p.wa, &p.ctx, fullId.data()));
  } else {
    return 16;
  }
  std::ofstream(argv[2]) << out;
  return 0;
}

class Publishing : public QueueManagerFixture {
 protected:
  // The scenario run by the repository manager the queue manager starts, in its own start.
  std::string Scenario(const std::string &name) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    self[n > 0 ? n : 0] = '\0';
    const std::string script = install_ + "/bin/akjrrmfa", file = path(name + ".txt");
    EXPECT_EQ(unlink(script.c_str()), 0);
    kjmtest::WriteFile(script, "#!/bin/sh\nexec " + std::string(self) + " --kjm-child publish " + name + " " + file + "\n");
    EXPECT_EQ(chmod(script.c_str(), 0755), 0);
    EXPECT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
    EXPECT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(file).empty(); }));
    EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
    return kjmtest::ReadFile(file);
  }
};

TEST_F(Publishing, AnExpiredMessageIsNotSentAndALiveOneLeavesPersistentForTheCommandQueue) {
  Create();
  std::string want;
  for (const char *when : {"now", "past"})
    for (const char *step : {"one", "known", "two", "con"})
      want += std::string(when) + " " + step + " rc=0 error=0 to=none\n";
  want +=
      "unlimited rc=0 error=0 to=FULL1\n"
      "  SYSTEM.CLUSTER.COMMAND.QUEUE KJADMIN  per=1 unlimited dest=FULL1_ID code=1000 name=PUB.Q\n"
      "hundred rc=0 error=0 to=FULL1\n"
      "  SYSTEM.CLUSTER.COMMAND.QUEUE KJADMIN  per=1 within dest=FULL1_ID code=1000 name=PUB.Q\n";
  EXPECT_EQ(Scenario("expiry"), want);
}

TEST_F(Publishing, TwoFullRepositoriesAreChosenOneIsEnoughAndNoneIsReported) {
  Create();
  const std::string got = Scenario("repositories");
  EXPECT_NE(got.find("C1 rc=0 error=0 to=ONLY\n"
                     "  slots=ONLY_ID:1,:0 first=ONLY second=null word=0 set=1\n"
                     "  ONLY dest=ONLY_ID id="),
            std::string::npos)
      << got;
  // Two repositories, each once; the second message carries the next subscription identifier.
  const bool ab = got.find("C2 rc=0 error=0 to=FULLA,FULLB\n"
                           "  slots=FULLA_ID:1,FULLB_ID:1 first=FULLA second=FULLB word=0 set=2\n") != std::string::npos;
  const bool ba = got.find("C2 rc=0 error=0 to=FULLB,FULLA\n"
                           "  slots=FULLB_ID:1,FULLA_ID:1 first=FULLB second=FULLA word=0 set=2\n") != std::string::npos;
  EXPECT_TRUE(ab || ba) << got;
  EXPECT_NE(got.find(" id=5/4294967295\n  stamp=6/0\n"), std::string::npos) << got;
  EXPECT_NE(got.find("C3 rc=0x9420 error=0x9420 to=none\n  slots=:0,:0 first=null second=null word=7 set=0\n"),
            std::string::npos)
      << got;
}

TEST_F(Publishing, AFullRepositoryForwardsToTheOthersButNeverBackToWhereTheRequestCameFrom) {
  Create();
  const std::string got = Scenario("connected");
  auto step = [&](const std::string &name) {
    const size_t at = got.find(name + " ");
    return at == std::string::npos ? std::string() : got.substr(at, got.find('\n', got.find('\n', at) + 1) - at);
  };
  EXPECT_EQ(got.substr(0, got.find("both")),
            "only-self report rc=0x9418 error=0x9418 to=none\n"
            "only-self quiet rc=0 error=0 to=none\n");
  const std::string both = step("both");
  EXPECT_TRUE(both == "both rc=0 error=0 to=REPA,REPB\n  reached=2" || both == "both rc=0 error=0 to=REPB,REPA\n  reached=2")
      << got;
  EXPECT_EQ(step("origin REPA"), "origin REPA rc=0 error=0 to=REPB\n  reached=1");
  EXPECT_EQ(step("sender REPB"), "sender REPB rc=0 error=0 to=REPA\n  reached=1");
  EXPECT_EQ(step("skip REPA"), "skip REPA rc=0 error=0 to=REPB\n  reached=1");
  // Both found, neither sent to: no message, and no claim that none could be reached.
  EXPECT_EQ(step("none left"), "none left rc=0 error=0 to=none\n  reached=0");
}

TEST_F(Publishing, OnlyAnotherQueueManagersLiveRecordWaitsAndTheWaitingAreSentThisQueueManagersReceivers) {
  Create();
  // A waiting queue manager that was sent a receiver waits no longer; one that could be sent none
  // (no receiver of this queue manager in its cluster) still waits.
  EXPECT_EQ(Scenario("awaiting"),
            "CW marked=0\n"
            "  OTHER:waits/waits\n"
            "  HEARD:waits/waits\n"
            "  OWNREC:-/-\n"
            "  DELETED:-/-\n"
            "  ELSEWHERE:-\n"
            "  LONELY:-\n"
            "CW sent=0\n"
            "  1001 SELF cluster=CW to=HEARD dest=HEARD_ID\n"
            "  1001 SELF cluster=CW to=OTHER dest=OTHER_ID\n"
            "  OTHER:-/-\n"
            "  HEARD:-/-\n"
            "  OWNREC:-/-\n"
            "  DELETED:-/-\n"
            "  ELSEWHERE:-\n"
            "  LONELY:-\n"
            "CV marked=0\n"
            "  OTHER:-\n"
            "  HEARD:-\n"
            "  OWNREC:-\n"
            "  DELETED:-\n"
            "  ELSEWHERE:-\n"
            "  LONELY:waits/waits\n"
            "CV sent=0\n"
            "  OTHER:-\n"
            "  HEARD:-\n"
            "  OWNREC:-\n"
            "  DELETED:-\n"
            "  ELSEWHERE:-\n"
            "  LONELY:waits/waits\n"
            "scope=kept\n");
}

TEST_F(Publishing, AFailedPutIsReportedByItsReasonAndTheConnectionResolvesAsBeforeAfterwards) {
  Create();
  EXPECT_EQ(Scenario("failures"),
            "unknown identifier rc=0 error=0 to=none\n"
            "inhibited one rc=0x20009511 error=0x20009511 to=none\n"
            "inhibited known rc=0x20009511 error=0x20009511 to=none\n"
            "inhibited two rc=0x20009511 error=0x20009511 to=none\n"
            "inhibited con rc=0x20009511 error=0x20009511 to=none\n"
            "allowed known rc=0 error=0 to=FULLF\n");
  // The scenario's work area has no queue manager of its own: its subpool writes the machine's log.
  const std::string log = kjmtest::ReadFile(path("errors/AKJERR01.LOG"));
  EXPECT_NE(log.find("AKJ9435"), std::string::npos) << log;
  EXPECT_NE(log.find("NOBODY_ID"), std::string::npos) << log;
}

}  // namespace
