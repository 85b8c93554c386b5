// Subscriptions as the repository manager keeps them in its cache: the callbacks and operations
// driven in-process over a real cache set, as the handlers drive them.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include "cluster_cache_fixture.h"
#include "definitions/channel_definitions.h"
#include "cluster_requests.h"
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
    rrmClearRecorded();
  }
  void TearDown() override {
    h_->RepositoryQueue = -1;
    std::free(ctx_.PubBuffer);
    rrmFreeSuspended(&ctx_);
    rrmClearRecorded();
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
    rfxCLUSTER_Q_MGR m{};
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
  AddQMgr("QMC_UUID", rfxQMF_CLUSSDR_AUTO | rfxQMF_REPOS);
  AddQMgr("QM1_UUID", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  rrmSubScope scope{};
  scope.Context = &ctx_;
  ASSERT_EQ(rfxEnumCLQMGR(&wa_, h_, rfxQMF_CLUSSDR_AUTO, rrmMakeSubsForQmgr, &scope, 0), 0u);
  std::vector<std::string> asked;
  for (int32_t i = 0; i < rrmRecordedCount(); ++i)
    if (Text(rrmRecordedCallAt(i)->Function, 32) == "rrmSubscribeToACLQMGR")
      asked.push_back(Text(rrmRecordedCallAt(i)->Name, 48));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"QMB_UUID", "QMC_UUID"}));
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

}  // namespace
