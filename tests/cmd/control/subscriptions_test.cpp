// Subscriptions as the repository manager keeps them in its cache: the callbacks and operations
// driven in-process over a real cache set, as the handlers drive them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cluster_cache_fixture.h"
#include "cluster_requests.h"
#include "fake_repository_queue.h"
#include "pending_publishing.h"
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
  rfxCLUSTER_Q_MGR *AddQMgr(const std::string &identifier, uint32_t flags, const std::string &cluster = "CL1") {
    rfxCLUSTER_Q_MGR m{};
    std::memcpy(m.Wdr.StrucId, "WDR ", 4);
    m.Wdr.Version = 1;
    m.Wdr.StrucLength = sizeof m.Wdr;
    m.Wdr.QMgrFlags = flags;
    Put(m.Wdr.QMgrIdentifier, identifier, 48);
    Put(m.Wdr.QMgrName, identifier.substr(0, identifier.find('_')), 48);
    Put(reinterpret_cast<char *>(m.ChannelDef), "TO." + identifier, 20);
    m.State = rfxSTATE_LIVE;
    ClusterRecord r{};
    Put(r.ClusterName, cluster, 48);
    r.Flags = flags;
    r.UpdateTime = static_cast<uint32_t>(std::time(nullptr));
    r.ExpiryTime = r.UpdateTime + 30 * 86400;
    rfxCLUSTER_Q_MGR *cached = nullptr;
    EXPECT_EQ(rfxAddCLQMGR(&wa_, h_, 0, &m, &r, &cached), 0u);
    return cached;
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

}  // namespace
