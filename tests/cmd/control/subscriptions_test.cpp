// Subscriptions as the repository manager keeps them in its cache: the callbacks and operations
// driven in-process over a real cache set, as the handlers drive them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include "publishing_to_repositories.h"
#include "cluster_cache_fixture.h"
#include "definitions/channel_definitions.h"
#include "cluster_messages.h"
#include "cluster_requests.h"
#include "fake_cluster_puts.h"
#include "fake_repository_queue.h"
#include "pending_publishing.h"
#include "queue_manager_changes.h"
#include "subscriptions.h"

namespace {

using namespace kjmtest::cluster;

class Subscriptions : public cachetest::ClusterCache {
 protected:
  void SetUp() override {
    setSize_ = 1024 * 1024;
    ClusterCache::SetUp();
    BecomeOwner(h_);
    rrmInitContext(&ctx_);
    Put(ctx_.QMgrId, "QM1_UUID", 48);
    ctx_.Cache = h_;
    ctx_.Flags &= ~(rrmRECONCILE_AT_START | rrmRECONCILE_WHEN_EMPTY);
    ctx_.SubscriptionLifetime = 3600;
    fakeputs::kernel() = fakeputs::Kernel{};
    fakeputs::kernel().Cache = h_;
  }
  void TearDown() override {
    h_->RepositoryQueue = -1;
    std::free(ctx_.PubBuffer);
    rrmFreePubSet(&ctx_);
    rrmFreeSuspended(&ctx_);
    ClusterCache::TearDown();
  }

  CLSUB *AddSub(uint32_t flags, const std::string &name, const std::string &qmgr, const std::string &cluster) {
    CLSUB sub{};
    rrmInitSub(&ctx_, Pad(name, 48).c_str(), &sub);
    sub.SubFlags = flags;
    Put(sub.QMgrIdentifier, qmgr, 48);
    Put(sub.ClusterName, cluster, 48);
    CLSUB *cached = nullptr;
    EXPECT_EQ(rfxAddCLSUB(&wa_, h_, 0, &sub, &cached), 0u);
    return cached;
  }
  // The subscriptions of a name in the states of the mask.
  std::vector<CLSUB *> Subs(const std::string &name, uint32_t states = rfxSTATE_LIVE) {
    CLSUB *items[32];
    int32_t n = 32;
    EXPECT_EQ(rfxQueryCLSUB(&wa_, h_, states, 0, Pad(name, 48).c_str(), &n, items, nullptr), 0u);
    return std::vector<CLSUB *>(items, items + std::min(n, 32));
  }
  rfxCLUSTER_Q_MGR *AddQMgr(const std::string &identifier, uint32_t flags, const std::string &cluster = "CL1",
                            uint32_t recordFlags = ~0u, const std::string &connection = "",
                            uint32_t recordState = rfxSTATE_LIVE) {
    // The six empty exit lists a published definition carries behind the object.
    std::vector<uint8_t> area(sizeof(rfxCLUSTER_Q_MGR) + 6, 0x01);
    std::memset(area.data(), 0, sizeof(rfxCLUSTER_Q_MGR));
    rfxCLUSTER_Q_MGR &m = *reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data());
    m.TailLength = 6;
    std::memcpy(m.Wdr.StrucId, "WDR ", 4);
    m.Wdr.Version = 1;
    m.Wdr.StrucLength = sizeof m.Wdr;
    m.Wdr.QMgrFlags = flags;
    Put(m.Wdr.QMgrIdentifier, identifier, 48);
    Put(m.Wdr.QMgrName, identifier.substr(0, identifier.find('_')), 48);
    Put(reinterpret_cast<char *>(m.ChannelDef), "TO." + identifier, 20);
    Put(reinterpret_cast<ChannelDefinitionRecord *>(m.ChannelDef)->ConnectionName, connection, 264);
    m.State = rfxSTATE_LIVE;
    ClusterRecord r{};
    Put(r.ClusterName, cluster, 48);
    r.Flags = recordFlags == ~0u ? flags : recordFlags;
    r.State = recordState;
    r.UpdateTime = static_cast<uint32_t>(std::time(nullptr));
    r.ExpiryTime = r.UpdateTime + 30 * 86400;
    rfxCLUSTER_Q_MGR *cached = nullptr;
    EXPECT_EQ(rfxAddCLQMGR(&wa_, h_, (recordState & rfxSTATE_DELETED) != 0 ? rfxADD_DELETED : 0, &m, &r, &cached),
              0u);
    return cached;
  }
  rfxCLUSTER_Q *AddQueue(const std::string &name, const std::string &host, const std::string &cluster = "CL1") {
    rfxCLUSTER_Q q = cachetest::Queue(name, host);
    Put(q.Wqr.QMgrIdentifier, host, 48);
    q.State = rfxSTATE_LIVE;
    ClusterRecord r = cachetest::Record(cluster);
    r.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 30 * 86400;
    rfxCLUSTER_Q *cached = nullptr;
    EXPECT_EQ(rfxAddCLQ(&wa_, h_, 0, &q, &r, &cached), 0u);
    return cached;
  }
  uint32_t FlagsOf(const std::string &name, const std::string &qmgr, const std::string &cluster) {
    for (CLSUB *s : Subs(name))
      if (Text(s->QMgrIdentifier, 48) == qmgr && Text(s->ClusterName, 48) == cluster) return s->SubFlags;
    return 0;
  }

  // The puts the resolution reached, as "<code> <name> to=<identifier>".
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (auto &p : fakeputs::kernel().Puts) {
      kjmtest::cluster::ClusterMessage m;
      if (kjmtest::cluster::DecodeClusterRequest(p.Body.data(), p.Body.size(), &m))
        out.push_back(std::to_string(m.Code) + " " + m.Name + " to=" + Text(p.To.data(), 48));
    }
    return out;
  }
  // The subscription identifier and destination of the message built last.
  std::string LastBuilt() {
    int32_t high = 0, low = 0;
    const int32_t length = ctx_.PubLength;
    EXPECT_EQ(rrmLOCPCFIN(ctx_.PubBuffer, length, 5002, &high), 0u);
    EXPECT_EQ(rrmLOCPCFIN(ctx_.PubBuffer, length, 5003, &low), 0u);
    const char *dest = rrmLOCPCFST(ctx_.PubBuffer, length, 5502);
    return "sub=" + std::to_string(static_cast<uint32_t>(high)) + "." + std::to_string(static_cast<uint32_t>(low)) +
           " dest=" + (dest != nullptr ? Text(dest, 48) : "none");
  }
  void ClearSent() {
    fakeputs::kernel().Puts.clear();
    fakeputs::kernel().Tried.clear();
  }
  // The subscriptions of a name as "<repository or subscriber> <flags> <5002>.<5003>".
  std::vector<std::string> Held(const std::string &name, const std::string &cluster = "CL1") {
    std::vector<std::string> out;
    for (CLSUB *s : Subs(name)) {
      if (Text(s->ClusterName, 48) != cluster) continue;
      char flags[16];
      std::snprintf(flags, sizeof flags, "%#x", s->SubFlags);
      out.push_back(Text(s->QMgrIdentifier, 48) + " " + flags + " " + std::to_string(s->SubId[0]) + "." +
                    std::to_string(s->SubId[1]));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // A queue manager the puts reach: an automatic sender in use, a full repository of the clusters named.
  rfxCLUSTER_Q_MGR *Reachable(const std::string &identifier, const std::string &cluster, bool repository) {
    const uint32_t flags = rfxQMF_CLUSSDR_AUTO | rfxQMF_INUSE | (repository ? rfxQMF_REPOS : 0u);
    return AddQMgr(identifier, flags, cluster);
  }

  RepositoryContext ctx_{};
};

TEST_F(Subscriptions, RemovalCallbacksRemoveOnlyTheSubscriptionsOfTheirScope) {
  AddSub(rrmSUB_LOCAL | rrmSUB_CLUSQ, "APP.Q", "FULL1_UUID", "CL1");
  AddSub(rrmSUB_CLUSQ, "APP.Q", "QMB_UUID", "CL1");
  AddSub(rrmSUB_CLUSQ, "APP.Q", "QMC_UUID", "CL1");
  AddSub(rrmSUB_CLUSQ, "APP.Q", "QMB_UUID", "CL2");
  auto holders = [&](uint32_t states) {
    std::vector<std::string> out;
    for (CLSUB *s : Subs("APP.Q", states))
      out.push_back(Text(s->QMgrIdentifier, 48) + "/" + Text(s->ClusterName, 48));
    std::sort(out.begin(), out.end());
    return out;
  };

  // QMB's subscriptions in CL1 go; its own in CL2, this queue manager's and QMC's stay.
  std::string qmb = Pad("QMB_UUID", 48), cl1 = Pad("CL1", 48), cl2 = Pad("CL2", 48);
  rrmSubScope scope{};
  scope.Context = &ctx_;
  scope.Identifier = qmb.c_str();
  scope.Cluster = cl1.c_str();
  ASSERT_EQ(rfxEnumCLSUB(&wa_, h_, 0, rrmRemoveSubsByUuid, &scope, 0), 0u);
  EXPECT_EQ(holders(rfxSTATE_REMOVED), (std::vector<std::string>{"QMB_UUID/CL1"}));
  EXPECT_EQ(holders(rfxSTATE_LIVE), (std::vector<std::string>{"FULL1_UUID/CL1", "QMB_UUID/CL2", "QMC_UUID/CL1"}));

  // A Local subscription is never taken for another's, even naming that identifier.
  AddSub(rrmSUB_LOCAL | rrmSUB_CLUSQ, "APP.Q", "QMB_UUID", "CL1");
  ASSERT_EQ(rfxEnumCLSUB(&wa_, h_, 0, rrmRemoveSubsByUuid, &scope, 0), 0u);
  EXPECT_EQ(Subs("APP.Q").size(), 4u);

  // Removing all of CL1 leaves only CL2's.
  scope = rrmSubScope{};
  scope.Context = &ctx_;
  scope.Cluster = cl1.c_str();
  ASSERT_EQ(rfxEnumCLSUB(&wa_, h_, 0, rrmRemoveAllSubs, &scope, 0), 0u);
  EXPECT_EQ(holders(rfxSTATE_LIVE), (std::vector<std::string>{"QMB_UUID/CL2"}));
  scope.Cluster = cl2.c_str();
  ASSERT_EQ(rfxEnumCLSUB(&wa_, h_, 0, rrmRemoveAllSubs, &scope, 0), 0u);
  EXPECT_TRUE(holders(rfxSTATE_LIVE).empty());
}

TEST_F(Subscriptions, ANewSubscriptionIsLocalUnacknowledgedAndExpiresAfterTheLifetime) {
  ctx_.SubscriptionLifetime = 1234;
  CLSUB sub;
  std::memset(&sub, 0x5A, sizeof sub);
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  rrmInitSub(&ctx_, Pad("APP.Q", 48).c_str(), &sub);
  EXPECT_EQ(std::string(sub.StrucId, 4), "RFSB");
  EXPECT_EQ(sub.Repository, 1u);
  EXPECT_EQ(sub.Length, 184u);
  EXPECT_EQ(sub.SubFlags, rrmSUB_LOCAL | rrmSUB_NO_ACK);
  EXPECT_EQ(std::string(sub.SubName, 48), Pad("APP.Q", 48));
  EXPECT_EQ(std::string(sub.QMgrIdentifier, 48), Pad("QM1_UUID", 48));
  EXPECT_EQ(std::string(sub.ClusterName, 48), std::string(48, '\0')) << "the caller names the cluster";
  EXPECT_GE(sub.UpdateTime, before);
  EXPECT_EQ(sub.ExpiryTime, sub.UpdateTime + 1234);
  EXPECT_EQ(sub.Sequence, 0u);
  EXPECT_EQ(sub.SubId[0] | sub.SubId[1] | sub.State, 0u);
}

TEST_F(Subscriptions, EachAutomaticClusterSenderGetsASubscriptionToItsIdentifier) {
  AddQMgr("QMB_UUID", rfxQMF_CLUSSDR_AUTO);
  AddQMgr("QMC_UUID", rfxQMF_CLUSSDR_AUTO | rfxQMF_REPOS | rfxQMF_INUSE);
  AddQMgr("QM1_UUID", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  rrmSubScope scope{};
  scope.Context = &ctx_;
  ASSERT_EQ(rfxEnumCLQMGR(&wa_, h_, rfxQMF_CLUSSDR_AUTO, rrmMakeSubsForQmgr, &scope, 0), 0u);
  // Each subscription asked of the cluster's full repositories (QMC the only one: reached once).
  std::vector<std::string> asked;
  for (const fakeputs::Sent &p : fakeputs::kernel().Tried) {
    kjmtest::cluster::ClusterMessage m;
    if (p.Mode == 0x5200u && !p.Second && kjmtest::cluster::DecodeClusterRequest(p.Body.data(), p.Body.size(), &m) &&
        m.Code == 1003)
      asked.push_back(m.Name + " to=" + Text(p.To.data(), p.To.size()));
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"QMB_UUID to=QMC_UUID", "QMC_UUID to=QMC_UUID"}));
}

TEST_F(Subscriptions, AnAnnouncementToTwoRepositoriesIsFoundByIdentifierOrTemporaryIdentityOfAnyCase) {
  const uint32_t announced = rfxQMF_REPOS | rrmQMF_ANNOUNCED;
  struct Other {
    std::string identifier;
    uint32_t recordFlags;
    std::string cluster = "CL1";
    std::string connection = "";
    uint32_t recordState = rfxSTATE_LIVE;
  };
  struct Case {
    const char *what;
    std::vector<Other> others;
    int32_t answer;
  } cases[] = {
      {"none", {}, 0},
      {"one repository told", {{"FR1_ID", announced}}, 0},
      {"two repositories told", {{"FR1_ID", announced}, {"FR2_ID", announced}}, 1},
      {"two, one not told", {{"FR1_ID", announced}, {"FR2_ID", rfxQMF_REPOS}}, 0},
      {"two, one told in another cluster", {{"FR1_ID", announced}, {"FR2_ID", announced, "CL2"}}, 0},
      {"two, one record deleted", {{"FR1_ID", announced}, {"FR2_ID", announced, "CL1", "", rfxSTATE_DELETED}}, 0},
      {"the given one under its real identity, told", {{"fr9_id", announced}}, 1},
      {"another sender of the same connection, told",
       {{"SYSTEM.TEMPUUID.OTHER", announced, "CL1", "HOST9(1414)"}}, 1},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cluster = "CL" + std::to_string(10 + ++n);
    // The given object: a hand-defined sender to FR9 whose identity is known.
    rfxCLUSTER_Q_MGR *given = AddQMgr("FR9_ID", rfxQMF_CLUSSDR_DEF | rfxQMF_REPOS, cluster, ~0u, "host9(1414)");
    for (const Other &o : c.others)
      AddQMgr(o.identifier, rfxQMF_CLUSSDR_AUTO | announced, o.cluster == "CL1" ? cluster : o.cluster + "x",
              o.recordFlags, o.connection, o.recordState);
    int32_t answer = -1;
    ASSERT_EQ(rrmCheck2ReposSub(&wa_, &ctx_, Pad(cluster, 48).c_str(), given, &answer), 0u);
    EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(Subscriptions, ASubscriberWithoutAutomaticSenderIsHeldAndReleasedWhenExactlyOneIsKnown) {
  AddSub(rrmSUB_CLUSQ, "APP.Q", "QMB_ID", "CL1");
  AddSub(rrmSUB_REPOS | rrmSUB_CLUSQMGRNAME, "*", "QMB_ID", "CL1");
  AddSub(rrmSUB_CLUSQ, "APP.Q", "QMB_ID", "CL2");
  AddSub(rrmSUB_CLUSQ, "APP.Q", "QMC_ID", "CL1");
  const std::string qmb = Pad("QMB_ID", 48), cl1 = Pad("CL1", 48);
  auto held = [&] {
    std::vector<std::string> out;
    for (const char *name : {"APP.Q", "*"})
      for (CLSUB *s : Subs(name))
        if ((s->SubFlags & rrmSUB_NO_CLUSSDR_AUTOS) != 0)
          out.push_back(std::string(name) + "/" + Text(s->QMgrIdentifier, 48) + "/" + Text(s->ClusterName, 48) +
                        ((s->SubFlags & rrmSUB_LOCAL) != 0 ? "/local" : ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  // The sender gone, none left: QMB's own subscriptions in CL1 are held, nobody else's.
  ASSERT_EQ(rrmCheckForCSA(&wa_, &ctx_, cl1.c_str(), qmb.c_str(), 1), 0u);
  const std::vector<std::string> qmbInCl1 = {"*/QMB_ID/CL1", "APP.Q/QMB_ID/CL1"};
  EXPECT_EQ(held(), qmbInCl1);
  // A sender only in another cluster, or one whose record there is deleted, is none here.
  AddQMgr("QMB_ID", rfxQMF_CLUSSDR_AUTO | rfxQMF_INUSE, "CL2");
  AddQMgr("QMB_ID", rfxQMF_CLUSSDR_AUTO | rfxQMF_INUSE, "CL1", ~0u, "", rfxSTATE_DELETED);
  ASSERT_EQ(rrmCheckForCSA(&wa_, &ctx_, cl1.c_str(), qmb.c_str(), 0), 0u);
  EXPECT_EQ(held(), qmbInCl1);
  // One known again: all of them released, the held "*" too (answered only by the repositories).
  rfxCLUSTER_Q_MGR *csa = AddQMgr("QMB_ID", rfxQMF_CLUSSDR_AUTO | rfxQMF_INUSE, "CL1");
  ASSERT_NE(csa, nullptr);
  ASSERT_EQ(rrmCheckForCSA(&wa_, &ctx_, cl1.c_str(), qmb.c_str(), 0), 0u);
  EXPECT_TRUE(held().empty()) << held()[0];
  // While one is known, a removal of another holds nothing.
  ASSERT_EQ(rrmCheckForCSA(&wa_, &ctx_, cl1.c_str(), qmb.c_str(), 1), 0u);
  EXPECT_TRUE(held().empty());
}

TEST_F(Subscriptions, AWaitingQueueSubscriptionIsAcknowledgedOnceItsHostIsKnownInTheCluster) {
  const uint32_t waiting = rrmSUB_LOCAL | rrmSUB_CLUSQ | rrmSUB_NO_ACK | rrmSUB_NO_ACK_QMGR_SUB;
  AddSub(waiting, "APP.Q", "FR1_ID", "CL1");
  AddSub(waiting, "APP.Q", "FR1_ID", "CL2");
  AddSub(waiting, "OTHER.Q", "FR1_ID", "CL1");
  AddSub(rrmSUB_LOCAL | rrmSUB_CLUSQ | rrmSUB_NO_ACK, "HOSTED.Q", "FR1_ID", "CL1");
  AddQueue("APP.Q", "QMB_ID", "CL1");
  AddQueue("OTHER.Q", "QMC_ID", "CL1");
  AddQueue("HOSTED.Q", "QMB_ID", "CL1");
  ASSERT_EQ(rrmUpdWaitSub(&wa_, &ctx_, Pad("QMB_ID", 48).c_str(), Pad("CL1", 48).c_str()), 0u);
  EXPECT_EQ(FlagsOf("APP.Q", "FR1_ID", "CL1"), rrmSUB_LOCAL | rrmSUB_CLUSQ | rrmSUB_ACK | rrmSUB_ACK_PUBS);
  EXPECT_EQ(FlagsOf("APP.Q", "FR1_ID", "CL2"), waiting) << "another cluster";
  EXPECT_EQ(FlagsOf("OTHER.Q", "FR1_ID", "CL1"), waiting) << "hosted by another queue manager";
  EXPECT_EQ(FlagsOf("HOSTED.Q", "FR1_ID", "CL1"), rrmSUB_LOCAL | rrmSUB_CLUSQ | rrmSUB_NO_ACK)
      << "not waiting for its queue manager";
}

TEST_F(Subscriptions, OnlyLiveClusterReceiverRecordsOfTheClusterAreCounted) {
  AddQMgr("QM1_UUID", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF, "CL1");
  AddQMgr("QM1_UUID", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF, "CL2", ~0u, "", rfxSTATE_DELETED);
  AddQMgr("QMB_ID", rfxQMF_CLUSSDR_AUTO, "CL1");
  for (const auto &[cluster, want] : {std::pair<std::string, int32_t>{"CL1", 1}, {"CL2", 0}, {"CL3", 0}}) {
    int32_t count = -1;
    ASSERT_EQ(rrmCountClusCRD(&wa_, &ctx_, Pad(cluster, 48).c_str(), &count), 0u);
    EXPECT_EQ(count, want) << cluster;
  }
}

// ---- sending, answering and forwarding, through the resolution of the puts ----------------------

TEST_F(Subscriptions, ASubscriptionAtTwoKnownRepositoriesIsRecordedForEachWithConsecutiveIdentifiers) {
  rfxCLUSTER_Q_MGR *fr1 = Reachable("FR1_ID", "CL1", true);
  rfxCLUSTER_Q_MGR *fr2 = Reachable("FR2_ID", "CL1", true);
  RepositoryPair pair{};
  Put(pair.Slot[0].Identifier, "FR1_ID", 48);
  Put(pair.Slot[1].Identifier, "FR2_ID", 48);
  pair.Slot[0].Found = pair.Slot[1].Found = 1;
  DestinationPair destinations{fr1, fr2, 0};
  // The second word at its end: the next identifier counts the first word up.
  ctx_.StampHigh = 5;
  ctx_.StampLow = 0xFFFFFFFFu;
  ASSERT_EQ(rrmSubRepos2(&wa_, &ctx_, Pad("CL1", 48).c_str(), &pair, &destinations), 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1003 * to=FR1_ID", "1003 * to=FR2_ID"}));
  EXPECT_EQ(Held("*"), (std::vector<std::string>{"FR1_ID 0x33 5.4294967295", "FR2_ID 0x33 6.0"}));
  // The next subscription takes the identifiers after those.
  ClearSent();
  CLSUB sub{};
  rrmInitSub(&ctx_, Pad("APP.Q", 48).c_str(), &sub);
  sub.SubFlags |= rrmSUB_CLUSQ;
  Put(sub.ClusterName, "CL1", 48);
  ASSERT_EQ(rrmPutSubTo2ReposMgrs(&wa_, &ctx_, 1002, &sub, &pair, &destinations), 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1002 APP.Q to=FR1_ID", "1002 APP.Q to=FR2_ID"}));
  EXPECT_EQ(Held("APP.Q"), (std::vector<std::string>{"FR1_ID 0x25 6.1", "FR2_ID 0x25 6.2"}));
  // One repository known: one message, one record.
  ClearSent();
  RepositoryPair one{};
  Put(one.Slot[0].Identifier, "FR2_ID", 48);
  one.Slot[0].Found = 1;
  DestinationPair first{fr2, nullptr, 0};
  rrmInitSub(&ctx_, Pad("B.Q", 48).c_str(), &sub);
  sub.SubFlags |= rrmSUB_CLUSQ;
  Put(sub.ClusterName, "CL1", 48);
  ASSERT_EQ(rrmPutSubTo2ReposMgrs(&wa_, &ctx_, 1002, &sub, &one, &first), 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1002 B.Q to=FR2_ID"}));
  EXPECT_EQ(Held("B.Q"), (std::vector<std::string>{"FR2_ID 0x25 6.3"}));
}

TEST_F(Subscriptions, ASubscriptionToTheRepositoriesAtOneGoesToItNamedAsDestination) {
  rfxCLUSTER_Q_MGR *fr1 = Reachable("FR1_ID", "CL1", true);
  Reachable("FR2_ID", "CL1", true);
  ctx_.StampHigh = 9;
  ctx_.StampLow = 1;
  ASSERT_EQ(rrmSubRepos1(&wa_, &ctx_, fr1, Pad("CL1", 48).c_str()), 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1003 * to=FR1_ID"}));
  EXPECT_EQ(Held("*"), (std::vector<std::string>{"FR1_ID 0x33 9.1"}));
}

TEST_F(Subscriptions, APublicationIsForwardedOnlyToSubscribersThatOutliveTheNextSecondAndCanBeReached) {
  for (const char *id : {"QMB_ID", "QMC_ID", "QMD_ID", "QME_ID"}) Reachable(id, "CL1", false);
  const uint32_t t = static_cast<uint32_t>(std::time(nullptr));
  struct Sub {
    const char *subscriber, *cluster;
    uint32_t flags, expiry, id;
  } subs[] = {
      {"QMB_ID", "CL1", rrmSUB_CLUSQ, t + 3600, 10},
      {"QMC_ID", "CL1", rrmSUB_CLUSQ, t + 1, 20},                             // expires within the second
      {"QMD_ID", "CL1", rrmSUB_CLUSQ | rrmSUB_NO_CLUSSDR_AUTOS, t + 3600, 30}, // held
      {"QME_ID", "CL2", rrmSUB_CLUSQ, t + 3600, 40},                          // another cluster
      {"QME_ID", "CL1", rrmSUB_CLUSQMGRNAME, t + 3600, 50},                   // another kind
  };
  for (const Sub &x : subs) {
    CLSUB *s = AddSub(x.flags, "APP.Q", x.subscriber, x.cluster);
    ASSERT_NE(s, nullptr);
    s->ExpiryTime = x.expiry;
    s->SubId[0] = x.id;
    s->SubId[1] = x.id + 1;
  }
  rfxCLUSTER_Q *queue = AddQueue("APP.Q", "QMH_ID", "CL1");
  ClusterRecord *record = rrmClqInClus(queue, Pad("CL1", 48).c_str());
  ASSERT_NE(record, nullptr);
  for (const auto &[message, forwarded] : {std::pair<int64_t, size_t>{t + 3600, 1}, {0, 1}, {t + 1, 0}}) {
    SCOPED_TRACE("message expiry now + " + std::to_string(message == 0 ? -1 : message - t));
    ClearSent();
    rrmCOMMON common{};
    ASSERT_EQ(rrmMakePCF(&wa_, &ctx_, 1000, &common, queue, record, Pad("CL1", 48).c_str(), message), 0u);
    ASSERT_EQ(rrmSatSubClq(&wa_, &ctx_, queue, Pad("CL1", 48).c_str()), 0u);
    EXPECT_EQ(Sent().size(), forwarded);
    if (forwarded == 1) {
      EXPECT_EQ(Sent()[0], "1000 APP.Q to=QMB_ID");
      EXPECT_EQ(LastBuilt(), "sub=10.11 dest=QMB_ID") << "the subscriber's identifier and its own";
    }
    EXPECT_EQ(ctx_.PubExpiry, message) << "the message's own expiry comes back";
  }
}

TEST_F(Subscriptions, ASubscriptionToEverythingIsAnsweredWithTheClustersFullRepositoriesAlone) {
  Reachable("QMB_ID", "CL1", false);
  Reachable("FR1_ID", "CL1", true);
  Reachable("FR2_ID", "CL1", true);
  Reachable("QMC_ID", "CL1", false);
  Reachable("FR3_ID", "CL2", true);
  // A full repository of CL2 that is only a member of CL1.
  rfxCLUSTER_Q_MGR *mixed = Reachable("FR4_ID", "CL2", true);
  ClusterRecord cl1 = cachetest::Record("CL1");
  cl1.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 30 * 86400;
  ASSERT_EQ(rfxAddCLQMGR(&wa_, h_, 0, mixed, &cl1, nullptr), 0u);
  CLSUB *all = AddSub(rrmSUB_REPOS | rrmSUB_CLUSQMGRNAME, "*", "QMB_ID", "CL1");
  all->SubId[0] = 3;
  all->SubId[1] = 4;
  ASSERT_EQ(rrmPublishForSub(&wa_, &ctx_, 1003, all), 0u);
  std::vector<std::string> sent = Sent();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"1001 FR1 to=QMB_ID", "1001 FR2 to=QMB_ID"}));
  EXPECT_EQ(LastBuilt(), "sub=3.4 dest=QMB_ID");

  // A queue subscription: the queues of the name not hosted by the subscriber; none, the empty answer.
  AddQueue("APP.Q", "QMC_ID", "CL1");
  AddQueue("APP.Q", "QMB_ID", "CL1");
  CLSUB *queue = AddSub(rrmSUB_CLUSQ, "APP.Q", "QMB_ID", "CL1");
  queue->SubId[0] = 7;
  queue->SubId[1] = 8;
  ClearSent();
  ASSERT_EQ(rrmPublishForSub(&wa_, &ctx_, 1002, queue), 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1000 APP.Q to=QMB_ID"}));
  EXPECT_EQ(LastBuilt(), "sub=7.8 dest=QMB_ID");
  CLSUB *none = AddSub(rrmSUB_CLUSQ, "NONE.Q", "QMB_ID", "CL1");
  none->SubId[0] = 9;
  none->SubId[1] = 10;
  ClearSent();
  ASSERT_EQ(rrmPublishForSub(&wa_, &ctx_, 1002, none), 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"1023 NONE.Q to=QMB_ID"}));
  EXPECT_EQ(LastBuilt(), "sub=9.10 dest=QMB_ID");
}

TEST_F(Subscriptions, ARepositoryGetsTheSubscriptionsThatAreNotPlacedTwiceOrWithItAlready) {
  rfxCLUSTER_Q_MGR *fr2 = Reachable("FR2_ID", "CL1", true);
  Reachable("FR1_ID", "CL1", true);
  const uint32_t local = rrmSUB_LOCAL;
  AddSub(local | rrmSUB_CLUSQ, "TWICE.Q", "FR1_ID", "CL1");
  AddSub(local | rrmSUB_CLUSQ, "TWICE.Q", "FR3_ID", "CL1");
  AddSub(local | rrmSUB_CLUSQ, "ONCE.Q", "FR1_ID", "CL1");
  AddSub(local | rrmSUB_CLUSQ, "THERE.Q", "FR2_ID", "CL1");
  AddSub(local | rrmSUB_CLUSQ, "ELSEWHERE.Q", "FR5_ID", "CL2");
  AddSub(local | rrmSUB_CLUSQMGRUUID, "QMX_ID", "FR1_ID", "CL1");
  AddSub(local | rrmSUB_CLUSQMGRNAME, "QMY", "FR1_ID", "CL1");
  AddSub(local | rrmSUB_REPOS | rrmSUB_CLUSQMGRNAME, "*", "FR1_ID", "CL1");
  AddSub(rrmSUB_CLUSQ, "OTHERS.Q", "QMB_ID", "CL1");
  ASSERT_EQ(rrmMakeAllSubsToCSD(&wa_, &ctx_, Pad("CL1", 48).c_str(), fr2), 0u);
  std::vector<std::string> names;
  for (const std::string &line : Sent()) names.push_back(line.substr(0, line.find(" to=")) + " " +
                                                         (line.find("to=FR2_ID") != std::string::npos ? "FR2" : "?"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1002 ELSEWHERE.Q FR2", "1002 ONCE.Q FR2", "1003 QMX_ID FR2",
                                             "1003 QMY FR2"}));
  std::vector<std::string> once;
  for (const std::string &h : Held("ONCE.Q")) once.push_back(h.substr(0, h.rfind(' ')));
  EXPECT_EQ(once, (std::vector<std::string>{"FR1_ID 0x5", "FR2_ID 0x25"})) << "recorded for the repository too";
}

}  // namespace
