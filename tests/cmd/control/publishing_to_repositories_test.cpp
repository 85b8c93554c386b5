// The bookkeeping of publishing to repositories: the set of queue managers a request reached, the
// messages of failed puts, and the queue managers of the running queue manager's cache that wait
// for a full repository.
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
#include "cluster_requests.h"
#include "publishing_to_repositories.h"
#include "queue_manager_fixture.h"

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

// ---- queue managers waiting for a full repository, in the queue manager's cache --------------

std::string Flags(const rfxCLUSTER_Q_MGR *q, const char *cluster) {
  std::string out = cluster::Text(q->Wdr.QMgrName, 48) + ":" + ((q->Wdr.QMgrFlags & rrmQMF_AWAITS_REPOS) ? "waits" : "-");
  for (const ClusterRecord *r = rfi::first_record(const_cast<KJWDR *>(&q->Wdr), q->Wdr.ClusterRecOffset); r != nullptr;
       r = rfi::next_record(const_cast<ClusterRecord *>(r)))
    if (cluster::Text(r->ClusterName, 48) == cluster) out += std::string("/") + ((r->Flags & rrmQMF_AWAITS_REPOS) ? "waits" : "-");
  return out;
}

// Marks the waiting queue managers of cluster CW and hands them this queue manager's receivers;
// their flags and the receivers' targets into argv[1].
KJM_CHILD(awaiting) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  if (rfxConnectCache(&wa, &ctx.Cache, 1) != 0) return 11;
  const uint32_t expiry = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
  struct Object {
    const char *name, *cluster;
    uint32_t recordFlags;
    int32_t addFlags;
  } objects[] = {
      {"OTHER", "CW", 0, 0},
      {"HEARD", "CW", rfxQMF_REPOS, 0},
      {"OWNREC", "CW", rfxQMF_LOCAL, 0},           // this queue manager's own record
      {"DELETED", "CW", 0, rfxADD_DELETED},        // deleted, kept until its grace period ends
      {"ELSEWHERE", "CX", 0, 0},                   // in another cluster only
  };
  std::vector<rfxCLUSTER_Q_MGR *> cached;
  for (const Object &o : objects) {
    rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(o.name, std::string("TO.") + o.name);
    ClusterRecord r = kjmtest::CacheCluster(o.cluster, o.recordFlags);
    r.ExpiryTime = expiry;
    rfxCLUSTER_Q_MGR *q = nullptr;
    if (rfxAddCLQMGR(&wa, ctx.Cache, o.addFlags, &m, &r, &q) != 0 || q == nullptr) return 12;
    cached.push_back(q);
  }
  const std::string name = cluster::Pad("CW", 48);
  AwaitingScope scope{nullptr, name.c_str()};
  ctx.Scope = &scope;
  std::string out;
  out += "marked=" + std::to_string(rfxEnumCLQMGR(&wa, ctx.Cache, 0, rrmQmgrAwaitsRepos, &ctx, 0)) + "\n";
  for (rfxCLUSTER_Q_MGR *q : cached) out += Flags(q, "CW") + "\n";
  rrmClearRecorded();
  out += "sent=" +
         std::to_string(rfxEnumCLQMGR(&wa, ctx.Cache, rrmQMF_AWAITS_REPOS | rfxQMF_CLUSSDR_AUTO, rrmPubtoAwaitingQmgrs,
                                      &ctx, 0)) +
         "\n";
  std::vector<std::string> handed;
  for (int32_t i = 0; i < rrmRecordedCount(); ++i) {
    const rrmRecordedCall *c = rrmRecordedCallAt(i);
    handed.push_back(std::string(c->Function) + " cluster=" + cluster::Text(c->Cluster, 48) + " to=" +
                     cluster::Text(c->Target, 48) + "\n");
  }
  std::sort(handed.begin(), handed.end());
  for (const auto &h : handed) out += h;
  out += "scope=" + std::string(ctx.Scope == &scope ? "kept" : "lost") + "\n";
  std::ofstream(argv[1]) << out;
  (void)rfxDisconnectCache(&wa, ctx.Cache);
  return app.Disconnect().compCode == 0 ? 0 : 13;
}

class AwaitingRepository : public QueueManagerFixture {};

TEST_F(AwaitingRepository, OnlyAnotherQueueManagersLiveRecordWaitsAndOnlyTheWaitingAreSentReceivers) {
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("awaiting", {path("awaiting.txt")}).Wait()), 0);
  // A receiver handed on that reached nobody leaves the queue manager waiting.
  EXPECT_EQ(kjmtest::ReadFile(path("awaiting.txt")),
            "marked=0\n"
            "OTHER:waits/waits\n"
            "HEARD:waits/waits\n"
            "OWNREC:-/-\n"
            "DELETED:-/-\n"
            "ELSEWHERE:-\n"
            "sent=0\n"
            "rrmSendCRD cluster=CW to=HEARD_ID\n"
            "rrmSendCRD cluster=CW to=OTHER_ID\n"
            "scope=kept\n");
  End();
}

}  // namespace
