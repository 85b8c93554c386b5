// The repository's maintenance and the rebuild of its cache at a restart in place. The expiry
// table runs one pass at a fixed time over a real cache set of a real queue manager (so that a
// second either side of a threshold is exact); what a pass does inside the running repository
// manager (a failed pass, the rebuild after a failed request) is read from the running cache,
// from the error log and through the operator's dump program.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "publishing_to_repositories.h"
#include "application.h"
#include "cache/cache_internal.h"
#include "cluster_cache_records.h"
#include "cluster_queue_changes.h"
#include "cluster_requests.h"
#include "cluster_messages.h"
#include "exit_status.h"
#include "fake_cluster_puts.h"
#include "kjm_rc.h"
#include "maintenance.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;
using kjmtest::cluster::QMgrIdentifier;
constexpr auto Trim = kjmtest::cluster::Text;

constexpr uint32_t kDay = 86400;
constexpr uint32_t kRepublishAge = 2332800, kLifetime = 2592000;

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", v);
  return text;
}

// Times near t0 as t0+n or t0-n.
std::string Relative(uint32_t value, uint32_t t0) {
  const int64_t d = int64_t{value} - int64_t{t0};
  return d >= 0 ? "+" + std::to_string(d) : std::to_string(d);
}

CLSUB Subscription(const std::string &name, uint32_t flags, const std::string &repository,
                   const std::string &cluster, uint32_t expiry, uint32_t id) {
  CLSUB s{};
  std::memcpy(s.StrucId, "RFSB", 4);
  s.Repository = 1;
  s.Length = sizeof s;
  s.SubFlags = flags;
  kjmtest::CacheField(s.SubName, 48, name);
  kjmtest::CacheField(s.QMgrIdentifier, 48, repository);
  kjmtest::CacheField(s.ClusterName, 48, cluster);
  s.Sequence = 7;
  s.ExpiryTime = expiry;
  s.SubId[0] = s.SubId[1] = id;
  s.State = rfxSTATE_LIVE;
  return s;
}

// The cache's objects, records and subscriptions as lines, times relative to t0.
std::string CacheLines(ChannelWorkArea *wa, CacheHandle *h, uint32_t t0) {
  struct Scope {
    std::string text;
    uint32_t t0;
  } scope{"", t0};
  auto queue = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *s = static_cast<Scope *>(user);
    auto *q = static_cast<rfxCLUSTER_Q *>(body);
    s->text += "Q " + Trim(q->Wqr.QName, 48) + " seq=" + std::to_string(q->Sequence) +
               ((q->Wqr.QFlags & rfxQF_REFRESH) != 0 ? " refresh" : "") + "\n";
    for (ClusterRecord *r = rfi::first_record(&q->Wqr, q->Wqr.ClusterRecOffset); r != nullptr;
         r = rfi::next_record(r))
      if ((r->State & rfxSTATE_GONE) == 0)
        s->text += "  R " + Trim(r->ClusterName, 48) + " seq=" + std::to_string(r->Sequence) +
                   " expiry=" + Relative(r->ExpiryTime, s->t0) + "\n";
    return 0;
  };
  auto qmgr = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *s = static_cast<Scope *>(user);
    auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
    s->text += "M " + Trim(m->Wdr.QMgrName, 48) + " flags=" + Hex(m->Wdr.QMgrFlags) + "\n";
    for (ClusterRecord *r = rfi::first_record(&m->Wdr, m->Wdr.ClusterRecOffset); r != nullptr;
         r = rfi::next_record(r))
      if ((r->State & rfxSTATE_GONE) == 0)
        s->text += "  R " + Trim(r->ClusterName, 48) + " flags=" + Hex(r->Flags) +
                   " expiry=" + Relative(r->ExpiryTime, s->t0) + "\n";
    return 0;
  };
  auto sub = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *s = static_cast<Scope *>(user);
    auto *b = static_cast<CLSUB *>(body);
    s->text += "S " + Trim(b->SubName, 48) + " " + Trim(b->ClusterName, 48) + " flags=" + Hex(b->SubFlags) +
               " seq=" + std::to_string(b->Sequence) + " expiry=" + Relative(b->ExpiryTime, s->t0) + "\n";
    return 0;
  };
  if (rfxEnumCLQ(wa, h, 0, queue, &scope, 0) != 0 || rfxEnumCLQMGR(wa, h, 0, qmgr, &scope, 0) != 0 ||
      rfxEnumCLSUB(wa, h, 0, sub, &scope, 0) != 0)
    return "enumeration failed\n";
  return scope.text;
}

// The requests the pass left on the command queue (taken off it): code and channel name.
std::string CommandQueue(Application &app) {
  std::string out;
  app.queue = rrmCOMMAND_QUEUE;
  if (app.Open(KJOO_INPUT_SHARED).compCode != 0) return "open failed\n";
  for (;;) {
    std::string data;
    if (app.Get(KJGMO_NO_WAIT | KJGMO_NO_SYNCPOINT, &data).compCode == KJCC_FAILED) break;
    KJCFH h{};
    if (data.size() < sizeof h + 40) continue;
    std::memcpy(&h, data.data(), sizeof h);
    out += "C " + std::to_string(h.Command) + " " + Trim(data.data() + sizeof h + 20, 20) + "\n";
  }
  app.Close();
  return out;
}

// One pass at a fixed time over a cache this process owns. argv[1] "defaults", "short" (a
// subscription lifetime below the republish age), "full" (a full repository of ALPHA) or "sync"
// (no pass: the expiry of new subscriptions aligned with those held); the result goes to argv[2].
KJM_CHILD(expiry_pass) {
  const std::string mode = argv[1];
  const bool shortSubs = mode == "short";
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  const std::string self = QMgrIdentifier(app.hconn);
  if (self.empty()) return 11;
  std::memcpy(ctx.QMgrId, self.data(), 48);
  if (shortSubs) ctx.SubscriptionLifetime = 1000;
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &ctx.Cache) != 0 || rfxOwnCache(&wa, ctx.Cache) != 0) return 12;
  CacheHandle *h = ctx.Cache;
  // This process is no repository manager the queue manager started: its puts to other queue
  // managers are resolved over its own cache.
  fakeputs::kernel().Cache = h;
  // A partial repository that has heard from a full one publishes; the first reconcile is done.
  h->Header->Flags = (h->Header->Flags | rrmHF_HEARD_FROM_FULL) & ~rrmHF_RECONCILE_PENDING;
  const uint32_t t0 = static_cast<uint32_t>(std::time(nullptr));
  // Published `age` seconds ago: its record expires a publication lifetime after that.
  const uint32_t publishedAgo = t0 + kLifetime;
  auto queue = [&](const char *name, bool own, uint32_t expiry) {
    rfxCLUSTER_Q q = kjmtest::CacheQueue(name, own ? kjmtest::kQM : "QM2");
    if (own) {
      std::memcpy(q.Wqr.QMgrIdentifier, self.data(), 48);
      q.Wqr.QFlags = rfxQF_LOCAL;
    }
    q.Sequence = 3;
    ClusterRecord r = kjmtest::CacheCluster("ALPHA", own ? rfxQF_LOCAL : 0, t0 - 30 * kDay);
    r.Sequence = 3;
    r.ExpiryTime = expiry;
    return rfxAddCLQ(&wa, h, 0, &q, &r, nullptr) == 0;
  };
  auto qmgr = [&](const char *name, uint32_t flags, uint32_t recordFlags, uint32_t expiry) {
    rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(name, std::string("TO.") + name, flags);
    ClusterRecord r = kjmtest::CacheCluster("ALPHA", recordFlags, t0 - 90 * kDay);
    r.ExpiryTime = expiry;
    return rfxAddCLQMGR(&wa, h, 0, &m, &r, nullptr) == 0;
  };
  auto sub = [&](const CLSUB &s) {
    CLSUB copy = s;
    return rfxAddCLSUB(&wa, h, 0, &copy, nullptr) == 0;
  };
  bool made = true;
  ReturnCode synced = 0;
  if (mode == "full") {
    kjmtest::CacheField(ctx.Record.FullRepositoryClusters[0], 48, "ALPHA");
    ctx.Record.FullRepositoryCount = 1;
    const uint32_t ahead = t0 + kLifetime;
    auto held = [&](const char *name, const char *cluster, int32_t type, uint32_t qflags) {
      rfxCLUSTER_Q q = kjmtest::CacheQueue(name, "QM2");
      q.Wqr.QType = type;
      q.Wqr.QFlags = qflags;
      ClusterRecord r = kjmtest::CacheCluster(cluster, 0, t0);
      r.ExpiryTime = ahead;
      return rfxAddCLQ(&wa, h, 0, &q, &r, nullptr) == 0;
    };
    // All hosted by QM2, so that no queue QM4 hosts keeps a subscription to it wanted.
    made = made && held("REPO.Q", "ALPHA", 1, rfxQF_REFRESH);
    made = made && held("BETA.Q", "BETA", 1, 0);
    made = made && held("ALIAS.Q", "ALPHA", 4, 0);
    made = made && held("QM4", "ALPHA", 4, rfxQF_REFRESH);
    made = made && qmgr("QM4", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | rrmQMF_REFRESH, rfxQMF_CLUSSDR_AUTO, ahead);
    // The repository the subscriptions are placed with, which their renewal reaches.
    made = made && qmgr("QM2", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO, rfxQMF_CLUSSDR_AUTO, ahead);
    // Due and expired: kept only while this full repository holds what they name in ALPHA.
    made = made && sub(Subscription("REPO.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM2_ID", "ALPHA", t0, 1));
    made = made && sub(Subscription("BETA.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM2_ID", "ALPHA", t0, 2));
    made = made && sub(Subscription("ALIAS.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM2_ID", "ALPHA", t0, 3));
    made = made && sub(Subscription("QM4", rrmSUB_LOCAL | rrmSUB_CLUSQMGRNAME, "QM2_ID", "ALPHA", t0, 4));
    made = made && sub(Subscription("QM4_ID", rrmSUB_LOCAL | 0x8, "QM2_ID", "ALPHA", t0, 5));
    made = made && sub(Subscription("QM5", rrmSUB_LOCAL | rrmSUB_CLUSQMGRNAME, "QM2_ID", "ALPHA", t0, 6));
  } else if (mode == "sync") {
    made = made && sub(Subscription("S.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM2_ID", "ALPHA", t0 + 1000, 1));
    made = made && sub(Subscription("S.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM3_ID", "BETA", t0 + 1000, 2));
    // Another kind, and another queue manager's: neither is aligned.
    made = made && sub(Subscription("S.Q", rrmSUB_LOCAL | rrmSUB_CLUSQMGRNAME, "QM2_ID", "ALPHA", t0 + 1000, 3));
    made = made && sub(Subscription("S.Q", rrmSUB_CLUSQ, "QM2_ID", "GAMMA", t0 + 1000, 4));
    // Expiring earlier: the held ones come down to it; later: it takes theirs; none held: its own.
    CLSUB earlier = Subscription("S.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM4_ID", "DELTA", t0 + 500, 7);
    CLSUB later = Subscription("S.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM5_ID", "EPSILON", t0 + 900000, 8);
    CLSUB alone = Subscription("LONE.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM5_ID", "EPSILON", t0 + 900000, 9);
    if (made) {
      synced = rrmSynchronizeCLSUB(&wa, &ctx, &earlier);
      if (synced == 0) synced = rrmSynchronizeCLSUB(&wa, &ctx, &later);
      if (synced == 0) synced = rrmSynchronizeCLSUB(&wa, &ctx, &alone);
    }
    made = made && sub(earlier) && sub(later) && sub(alone);
  } else if (!shortSubs) {
    made = made && queue("OWN.YOUNG", true, publishedAgo - (kRepublishAge - 1));
    made = made && queue("OWN.DUE", true, publishedAgo - kRepublishAge);
    made = made && queue("OTHER.59", false, t0 - 59 * kDay);
    made = made && queue("OTHER.60", false, t0 - 60 * kDay);
    // This queue manager's cluster-receiver, with the six empty exit lists its definition carries.
    std::vector<uint8_t> area(sizeof(rfxCLUSTER_Q_MGR) + 8, 0x01);
    auto *me = reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data());
    *me = kjmtest::CacheQMgr(kjmtest::kQM, "TO.RUN.QM", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
    std::memcpy(me->Wdr.QMgrIdentifier, self.data(), 48);
    me->TailLength = 6;
    ClusterRecord mine = kjmtest::CacheCluster("ALPHA", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF, t0 - 27 * kDay);
    mine.ExpiryTime = publishedAgo - kRepublishAge;
    made = made && rfxAddCLQMGR(&wa, h, 0, me, &mine, nullptr) == 0;
    made = made && qmgr("BOTH", rfxQMF_INUSE | rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO,
                        rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO, t0 - 60 * kDay);
    made = made && qmgr("AUTO", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO, rfxQMF_CLUSSDR_AUTO, t0 - 60 * kDay);
    made = made && qmgr("QM2", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO, rfxQMF_CLUSSDR_AUTO, t0 + kLifetime);
    made = made && qmgr("AUTO59", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO, rfxQMF_CLUSSDR_AUTO, t0 - 59 * kDay);
    made = made && qmgr("TBD", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | rfxQMF_TBD, rfxQMF_CLUSSDR_AUTO, t0 - 60 * kDay);
    // Own subscriptions due for renewal: everything, a queue this queue manager hosts, and one
    // nobody needs any more; and another queue manager's, which goes at its expiry.
    const uint32_t due = t0 + kLifetime - kRepublishAge;
    made = made && sub(Subscription("*", rrmSUB_LOCAL | rrmSUB_CLUSQMGRNAME, "QM2_ID", "ALPHA", due, 1));
    made = made && sub(Subscription("OWN.YOUNG", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM2_ID", "ALPHA", due, 2));
    // By name: QM2 still hosts a live queue; QM9 hosts none and its subscription has expired.
    made = made && sub(Subscription("QM2", rrmSUB_LOCAL | rrmSUB_CLUSQMGRNAME, "QM2_ID", "ALPHA", due, 6));
    // Needed, but placed with a repository that has left the cluster, and no other is known: the
    // renewal reaches nobody, and the subscription made again elsewhere finds no taker.
    made = made && sub(Subscription("GONE.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ | rrmSUB_REFRESH, "GONE_ID", "ALPHA",
                                    due, 8));
    made = made && sub(Subscription("QM9", rrmSUB_LOCAL | rrmSUB_CLUSQMGRNAME, "QM3_ID", "ALPHA", t0, 7));
    made = made && sub(Subscription("NOBODY.Q", rrmSUB_LOCAL | rrmSUB_CLUSQ, "QM2_ID", "ALPHA", t0, 3));
    made = made && sub(Subscription("THEIRS.Q", rrmSUB_CLUSQ, "QM2_ID", "ALPHA", t0, 4));
    made = made && sub(Subscription("THEIRS.LATER", rrmSUB_CLUSQ, "QM2_ID", "ALPHA", t0 + 1, 5));
  } else {
    // With -s 1000 a subscription is never due before it expires: an expired one goes even though
    // it is needed ("*"), a live one stays untouched.
    made = made && sub(Subscription("*", rrmSUB_LOCAL | rrmSUB_CLUSQMGRNAME, "QM2_ID", "ALPHA", t0, 1));
    made = made && sub(Subscription("*", rrmSUB_LOCAL | rrmSUB_CLUSQMGRNAME, "QM3_ID", "BETA", t0 + 500, 2));
  }
  if (!made) return 13;
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  fakeputs::kernel().Tried.clear();
  const ReturnCode rc = mode == "sync" ? synced : rrmMaintenanceAt(&wa, &ctx, t0);
  std::string out = "rc=" + Hex(rc) + "\n" + CacheLines(&wa, h, t0) + CommandQueue(app);
  // The requests put for other queue managers, reached or not, by the way their destination was
  // named: to the cluster's repositories (one line a request), to an identifier, to a cache object.
  for (const fakeputs::Sent &p : fakeputs::kernel().Tried) {
    kjmtest::cluster::ClusterMessage m;
    if (p.Second || !kjmtest::cluster::DecodeClusterRequest(p.Body.data(), p.Body.size(), &m)) continue;
    const char *way = p.Mode == 0x5200u ? "repositories" : p.Mode == 0x5400u ? "identifier" : "object";
    out += std::string("P ") + way + " " + std::to_string(m.Code) + " " + m.Name + " " + m.Cluster + " " +
           (p.Mode == 0x5400u ? Trim(p.Named.data(), 48) : m.Destination) + "\n";
  }
  std::ofstream(argv[2]) << out;
  std::free(ctx.PubBuffer);
  rrmFreePubSet(&ctx);
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 14;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// What a child that built a cache under a start without a repository manager leaves for the
// next start to restore: the queue manager record, the changes committed, the cache given up
// without a checkpoint. 0, or the exit status of the step that failed (14 to 16).
int LeaveForTheNextStart(ChannelWorkArea *wa, RepositoryContext *ctx, KJHCONN hconn) {
  if (rrmLoadQmgrRecord(wa, ctx) != 0) return 14;
  int32_t cc = 0, reason = 0;
  KJCMIT(hconn, &cc, &reason);
  if (cc != KJCC_OK) return 15;
  return kjmtest::DropWithoutCheckpoint(wa, ctx->Cache) ? 0 : 16;
}

// The lines sorted, each ended, into the file.
void WriteSorted(const char *file, std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  std::ofstream(file) << out;
}

// Under a start without a repository manager: the cache the next start restores (this queue
// manager with a cluster-receiver, a queue of QM2 and a subscription of QM2's that expired a
// minute ago) and the queue manager record; with argv[1] "inhibit", puts to the repository queue
// are inhibited afterwards, so that the first change the repository manager hardens fails.
KJM_CHILD(prepare_cache) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &ctx.Cache) != 0 || rfxOwnCache(&wa, ctx.Cache) != 0) return 11;
  CacheHandle *h = ctx.Cache;
  const std::string self = QMgrIdentifier(app.hconn);
  if (self.empty()) return 12;
  const uint32_t t0 = static_cast<uint32_t>(std::time(nullptr));
  rfxCLUSTER_Q_MGR me = kjmtest::CacheQMgr(kjmtest::kQM, "TO.RUN.QM", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  std::memcpy(me.Wdr.QMgrIdentifier, self.data(), 48);
  ClusterRecord mine = kjmtest::CacheCluster("ALPHA", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF, t0);
  mine.ExpiryTime = t0 + kLifetime;
  rfxCLUSTER_Q_MGR qm2 = kjmtest::CacheQMgr("QM2", "TO.QM2");
  ClusterRecord theirs = kjmtest::CacheCluster("ALPHA", rfxQMF_CLUSSDR_AUTO, t0);
  theirs.ExpiryTime = t0 + kLifetime;
  rfxCLUSTER_Q q = kjmtest::CacheQueue("QM2.Q", "QM2");
  CLSUB expired = Subscription("EXPIRED.Q", rrmSUB_CLUSQ, "QM2_ID", "ALPHA", t0 - 60, 9);
  if (rfxAddCLQMGR(&wa, h, 0, &me, &mine, nullptr) != 0 || rfxAddCLQMGR(&wa, h, 0, &qm2, &theirs, nullptr) != 0 ||
      rfxAddCLQ(&wa, h, 0, &q, &theirs, nullptr) != 0 || rfxAddCLSUB(&wa, h, 0, &expired, nullptr) != 0)
    return 13;
  if (const int left = LeaveForTheNextStart(&wa, &ctx, app.hconn); left != 0) return left;
  int32_t cc = 0, reason = 0;
  if (argc > 1 && std::string(argv[1]) == "inhibit") {
    app.queue = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";
    if (app.Open(KJOO_SET).compCode != 0) return 17;
    int32_t selector = KJIA_INHIBIT_PUT, value = 1;
    KJSET(app.hconn, app.hobj, 1, &selector, 1, &value, 0, nullptr, &cc, &reason);
    if (cc != KJCC_OK) return 18;
    app.Close();
  }
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// Under a start without a repository manager: a partial repository of ALPHA that knows two full
// repositories, QM2 and QM3, and holds two subscriptions it still needs (both asked for by an
// application since their last renewal), due for renewal: WANTED.Q placed only with GONE, a full
// repository that has since left the cluster, and TWICE.Q placed with GONE and with QM2.
KJM_CHILD(prepare_renewal) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &ctx.Cache) != 0 || rfxOwnCache(&wa, ctx.Cache) != 0) return 11;
  CacheHandle *h = ctx.Cache;
  const uint32_t t0 = static_cast<uint32_t>(std::time(nullptr));
  for (const char *name : {"QM2", "QM3"}) {
    rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(name, std::string("TO.") + name,
                                            rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | rfxQMF_REPOS);
    ClusterRecord r = kjmtest::CacheCluster("ALPHA", rfxQMF_CLUSSDR_AUTO | rfxQMF_REPOS, t0);
    r.ExpiryTime = t0 + kLifetime;
    if (rfxAddCLQMGR(&wa, h, 0, &m, &r, nullptr) != 0) return 12;
  }
  // A day before expiry: due (three days ahead with the defaults), not yet expired.
  const uint32_t due = t0 + kDay;
  const uint32_t flags = rrmSUB_LOCAL | rrmSUB_CLUSQ | rrmSUB_REFRESH;
  CLSUB subs[] = {Subscription("WANTED.Q", flags, "GONE_ID", "ALPHA", due, 1),
                  Subscription("TWICE.Q", flags, "GONE_ID", "ALPHA", due, 2),
                  Subscription("TWICE.Q", flags, "QM2_ID", "ALPHA", due, 3)};
  for (CLSUB &s : subs)
    if (rfxAddCLSUB(&wa, h, 0, &s, nullptr) != 0) return 13;
  if (const int left = LeaveForTheNextStart(&wa, &ctx, app.hconn); left != 0) return left;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// A child's work on the running cache: connected, read by read (false when it failed), and
// disconnected. Exit status 10 without a connection, 11 without the cache, 12 when the read or the
// disconnect failed.
template <typename Read>
int WithRunningCache(Read read) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  const bool read_ok = read(&wa, h);
  if (rfxDisconnectCache(&wa, h) != 0 || !read_ok) return 12;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The live subscriptions of the running cache, one "name@holder/cluster" a line, sorted, into argv[1].
KJM_CHILD(held_subscriptions) {
  return WithRunningCache([&](ChannelWorkArea *wa, CacheHandle *h) {
    std::vector<std::string> lines;
    const ReturnCode rc = rfxEnumCLSUB(
        wa, h, 0,
        [](ChannelWorkArea *, void *body, void *user) -> int32_t {
          auto *b = static_cast<CLSUB *>(body);
          if (b->State == rfxSTATE_LIVE)
            static_cast<std::vector<std::string> *>(user)->push_back(Trim(b->SubName, 48) + "@" +
                                                                     Trim(b->QMgrIdentifier, 48) + "/" +
                                                                     Trim(b->ClusterName, 48));
          return 0;
        },
        &lines, 0);
    if (rc != 0) return false;
    WriteSorted(argv[1], lines);
    return true;
  });
}

// This queue manager's identifier, trimmed, into argv[1].
KJM_CHILD(self_identifier) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  std::ofstream(argv[1]) << Trim(QMgrIdentifier(app.hconn).c_str(), 48);
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The subscription requests on the cluster transmission queue, "code name -> queue manager" a line,
// sorted, into argv[1].
KJM_CHILD(sent_subscriptions) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  std::vector<std::string> lines;
  for (const kjmtest::cluster::ClusterMessage &m : kjmtest::cluster::BrowseClusterMessages(app.hconn))
    if (m.Code == 1002 || m.Code == 1003) lines.push_back(std::to_string(m.Code) + " " + m.Name + " -> " + m.TargetQMgr);
  WriteSorted(argv[1], lines);
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// Sets the repository queue's put inhibition (or argv[2]'s) to argv[1].
KJM_CHILD(inhibit_puts) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  app.queue = argc > 2 ? argv[2] : "SYSTEM.CLUSTER.REPOSITORY.QUEUE";
  if (app.Open(KJOO_SET).compCode != 0) return 11;
  int32_t selector = KJIA_INHIBIT_PUT, value = std::atoi(argv[1]), cc = 0, reason = 0;
  KJSET(app.hconn, app.hobj, 1, &selector, 1, &value, 0, nullptr, &cc, &reason);
  app.Close();
  KJDISC(&app.hconn, &cc, &reason);
  return cc == KJCC_OK ? 0 : 12;
}

// The running cache as lines into argv[1].
KJM_CHILD(running_cache) {
  return WithRunningCache([&](ChannelWorkArea *wa, CacheHandle *h) {
    std::ofstream(argv[1]) << CacheLines(wa, h, 0);
    return true;
  });
}

// Puts one request of code argv[1]; with a second argument, a fault request of that mode.
KJM_CHILD(put_request) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  struct {
    KJCFH header;
    KJCFIN value;
  } m{};
  m.header = {KJCFT_COMMAND, 36, 1, std::atoi(argv[1]), 1, 1, 0, 0, 0};
  int32_t length = 36;
  if (argc > 2) {
    m.header.ParameterCount = 1;
    m.value = {KJCFT_INTEGER, 16, 1, std::atoi(argv[2])};
    length += 16;
  }
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(rrmCOMMAND_QUEUE, 48).data(), 48);
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.Format, "KJADMIN ", 8);
  md.Persistence = KJPER_PERSISTENT;
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  int32_t cc = 0, reason = 0;
  KJPUT1(app.hconn, &od, &md, &pmo, length, &m, &cc, &reason);
  KJDISC(&app.hconn, &cc, &reason);
  return cc == KJCC_OK ? 0 : 11;
}

// The command queue's depth, as its exit status.
KJM_CHILD(command_depth) {
  Application app;
  if (app.Connect().compCode != 0) return 200;
  app.queue = rrmCOMMAND_QUEUE;
  if (app.Open(KJOO_INQUIRE).compCode != 0) return 201;
  int32_t selector = KJIA_CURRENT_Q_DEPTH, depth = 0, cc = 0, reason = 0;
  KJINQ(app.hconn, app.hobj, 1, &selector, 1, &depth, 0, nullptr, &cc, &reason);
  app.Close();
  KJDISC(&app.hconn, &cc, &reason);
  return cc == KJCC_OK ? depth : 202;
}

class ClusterMaintenance : public QueueManagerFixture {
 protected:
  void TearDown() override {
    for (const char *v : {"KJM_REPOSITORY_FAULTS", "KJM_CHANNEL_TIME_SCALE", "AKJ_RECORD_PUBLISHING"}) unsetenv(v);
    QueueManagerFixture::TearDown();
  }
  std::string Pass(const char *mode) {
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("expiry_pass", {mode, path("pass.txt")}).Wait()), 0);
    return kjmtest::ReadFile(path("pass.txt"));
  }
  // The installed repository manager, started by the queue manager with further options.
  void WithOptions(const std::string &options) {
    const std::string script = install_ + "/bin/akjrrmfa";
    const std::string program = std::string(KJM_STAGE_DIR) + "/bin/akjrrmfa";
    ASSERT_EQ(unlink(script.c_str()), 0);
    kjmtest::WriteFile(script, "#!/bin/sh\nexec " + program + " \"$@\" " + options + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }
  // The subscriptions of prepare_renewal once nothing is placed with the repository that left:
  // WANTED.Q with both repositories left, TWICE.Q with QM2 as before and with QM3 in GONE's place,
  // and, for each one made again, the record this queue manager keeps of it, which names itself.
  std::string PlacedElsewhere() {
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("self_identifier", {path("self.txt")}).Wait()), 0);
    const std::string self = "@" + kjmtest::ReadFile(path("self.txt")) + "/ALPHA\n";
    return "TWICE.Q@QM2_ID/ALPHA\nTWICE.Q@QM3_ID/ALPHA\nTWICE.Q" + self +
           "WANTED.Q@QM2_ID/ALPHA\nWANTED.Q@QM3_ID/ALPHA\nWANTED.Q" + self;
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(ClusterMaintenance, OwnObjectsAreRepublishedBeforeTheyExpireAndOthersGoAGracePeriodAfter) {
  Create();
  Start();
  const std::string got = Pass("defaults");
  End();
  const std::string want =
      "rc=0\n"
      // Another queue manager's queue: 59 days past its expiry it stays, at 60 days it goes.
      "Q OTHER.59 seq=3\n"
      "  R ALPHA seq=3 expiry=-5097600\n"
      // Published 27 days ago: again, numbered on, 30 days ahead; 27 days less a second: not yet.
      "Q OWN.DUE seq=4\n"
      "  R ALPHA seq=4 expiry=+2592000\n"
      "Q OWN.YOUNG seq=3\n"
      "  R ALPHA seq=3 expiry=+259201\n"
      // Gone from the cluster (AUTO, 60 days past its expiry): its channel, defined automatically
      // and so in no definition file, goes with it, and nothing is left to hand on.
      "M AUTO59 flags=0x50\n"
      "  R ALPHA flags=0x10 expiry=-5097600\n"
      // Known by hand and automatically: the object stays, only the automatic flag goes.
      "M BOTH flags=0x48\n"
      "  R ALPHA flags=0x8 expiry=-5184000\n"
      "M QM2 flags=0x50\n"
      "  R ALPHA flags=0x10 expiry=+2592000\n"
      // This queue manager's own cluster-receiver, due: published again.
      "M RUN.QM flags=0x5\n"
      "  R ALPHA flags=0x5 expiry=+2592000\n"
      // To be deleted: handed on, nothing touched.
      "M TBD flags=0x850\n"
      "  R ALPHA flags=0x10 expiry=-5184000\n"
      // Renewed: everything, and the queue hosted here; the rest expired and went.
      "S * ALPHA flags=0x11 seq=8 expiry=+2592000\n"
      // Its repository gone and no other known: only this queue manager's own record of the
      // subscription made again stays, not yet acknowledged by anyone.
      "S GONE.Q ALPHA flags=0x25 seq=0 expiry=+2592000\n"
      "S OWN.YOUNG ALPHA flags=0x5 seq=8 expiry=+2592000\n"
      "S QM2 ALPHA flags=0x11 seq=8 expiry=+2592000\n"
      "S THEIRS.LATER ALPHA flags=0x4 seq=7 expiry=+1\n"
      "C 1006 TO.AUTO\n"
      "C 1006 TO.BOTH\n"
      "C 1027 TO.TBD\n";
  EXPECT_EQ(got.substr(0, got.find("\nP ") + 1), want) << got;
  // The republication goes out as a 1000, and each renewal to the repository holding it.
  EXPECT_NE(got.find("P repositories 1000 OWN.DUE ALPHA"), std::string::npos) << got;
  EXPECT_EQ(got.find("P repositories 1000 OWN.YOUNG"), std::string::npos) << got;
  EXPECT_EQ(Count(got, "P identifier"), 4u) << got;
  EXPECT_NE(got.find("P identifier 1002 GONE.Q ALPHA GONE_ID\n"), std::string::npos) << got;
  EXPECT_NE(got.find("P repositories 1002 GONE.Q ALPHA"), std::string::npos) << got;
}

TEST_F(ClusterMaintenance, ASubscriptionLifetimeBelowTheRepublishAgeLetsOwnSubscriptionsExpire) {
  Create();
  Start();
  const std::string got = Pass("short");
  End();
  EXPECT_EQ(got, "rc=0\nS * BETA flags=0x11 seq=7 expiry=+500\n") << got;
}

TEST_F(ClusterMaintenance, AFullRepositoryRenewsTheSubscriptionsForWhatItHoldsInItsClusters) {
  Create();
  Start();
  const std::string got = Pass("full");
  End();
  const std::string want =
      "rc=0\n"
      "Q ALIAS.Q seq=0\n"
      "  R ALPHA seq=0 expiry=+2592000\n"
      "Q BETA.Q seq=0\n"
      "  R BETA seq=0 expiry=+2592000\n"
      // Renewed for QM4 by name: its queue-manager aliases and itself are no longer to be refreshed.
      "Q QM4 seq=0\n"
      "  R ALPHA seq=0 expiry=+2592000\n"
      // Renewed: no longer to be refreshed.
      "Q REPO.Q seq=0\n"
      "  R ALPHA seq=0 expiry=+2592000\n"
      "M QM2 flags=0x50\n"
      "  R ALPHA flags=0x10 expiry=+2592000\n"
      "M QM4 flags=0x50\n"
      "  R ALPHA flags=0x10 expiry=+2592000\n"
      // A queue of ALPHA, QM4 by name and by identifier: renewed. A queue only in BETA, a
      // queue-manager alias and a queue manager nobody holds: expired and gone.
      "S QM4 ALPHA flags=0x11 seq=8 expiry=+2592000\n"
      "S QM4_ID ALPHA flags=0x9 seq=8 expiry=+2592000\n"
      "S REPO.Q ALPHA flags=0x5 seq=8 expiry=+2592000\n";
  EXPECT_EQ(got.substr(0, got.find("\nP ") + 1), want) << got;
  EXPECT_EQ(Count(got, "P identifier"), 3u) << got;
}

TEST_F(ClusterMaintenance, SubscriptionsOfOneKindAndNameAreAlignedToTheEarliestExpiry) {
  Create();
  Start();
  const std::string got = Pass("sync");
  End();
  EXPECT_EQ(got,
            "rc=0\n"
            "S LONE.Q EPSILON flags=0x5 seq=7 expiry=+900000\n"
            "S S.Q EPSILON flags=0x5 seq=7 expiry=+500\n"
            "S S.Q DELTA flags=0x5 seq=7 expiry=+500\n"
            "S S.Q GAMMA flags=0x4 seq=7 expiry=+1000\n"
            "S S.Q ALPHA flags=0x11 seq=7 expiry=+1000\n"
            "S S.Q BETA flags=0x5 seq=7 expiry=+500\n"
            "S S.Q ALPHA flags=0x5 seq=7 expiry=+500\n")
      << got;
}

TEST_F(ClusterMaintenance, AFailedPassIsBackedOutLoggedAndClearedBeforeTheNextRequest) {
  // A pass every second; the first change it hardens (the removal of the expired subscription)
  // fails while the repository queue takes no puts.
  // The reconcile at start hardens this queue manager's own receiver too, and that put fails alike.
  AllowFfst("RM241000");
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("prepare_cache", {"inhibit"}).Wait()), 0);
  End();
  ASSERT_NO_FATAL_FAILURE(WithOptions("-c 1"));
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Count(ErrorLog(), "AKJ9511") >= 2; })) << ErrorLog();
  // Backed out and read again: the cache still holds what the repository queue holds.
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("running_cache", {path("failed.txt")}).Wait()), 0);
  EXPECT_NE(kjmtest::ReadFile(path("failed.txt")).find("S EXPIRED.Q"), std::string::npos)
      << kjmtest::ReadFile(path("failed.txt"));
  // A request in between is served in a unit of work of its own: no restart.
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_request", {"1013"}).Wait()), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return kjmtest::ExitCode(Child::Start("command_depth").Wait()) == 0; }));
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("inhibit_puts", {"0"}).Wait()), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] {
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("running_cache", {path("after.txt")}).Wait()), 0);
    return kjmtest::ReadFile(path("after.txt")).find("S EXPIRED.Q") == std::string::npos;
  })) << kjmtest::ReadFile(path("after.txt"));
  const std::string log = ErrorLog();
  EXPECT_EQ(Count(log, "AKJ9448"), 0u) << "a failed pass restarted the repository manager: " << log;
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
  // What the pass removed once it could is gone for good.
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  // The queue manager runs once its repository manager connects, which marks the cache ready for
  // readers only a little later.
  ASSERT_TRUE(kjmtest::Eventually(
      [&] { return kjmtest::ExitCode(Child::Start("running_cache", {path("again.txt")}).Wait()) == 0; }));
  EXPECT_EQ(kjmtest::ReadFile(path("again.txt")), kjmtest::ReadFile(path("after.txt")));
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterMaintenance, ARestartInPlaceRebuildsTheCacheFromTheRepositoryQueue) {
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
  GTEST_SKIP() << "a build without test hooks has no fault request";
#endif
  // The restart's wait of 600 seconds lasts 1.2.
  setenv("KJM_CHANNEL_TIME_SCALE", "0.002", 1);
  setenv("KJM_REPOSITORY_FAULTS", "1", 1);
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("prepare_cache").Wait()), 0);
  End();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find("AKJ9410") != std::string::npos; })) << ErrorLog();
  const std::string dump = std::string(KJM_STAGE_DIR) + "/bin/kjmcachedump -m " + kjmtest::kQM +
                           " -c 4 -c 5 -c 6 > ";
  // The first maintenance pass, which follows the reconcile of the first empty queue, has dropped
  // the expired subscription: the restart's own pass then finds nothing more to drop.
  ASSERT_TRUE(kjmtest::Eventually([&] {
    return std::system((dump + path("before.txt")).c_str()) == 0 &&
           kjmtest::ReadFile(path("before.txt")).find("EXPIRED.Q") == std::string::npos;
  })) << kjmtest::ReadFile(path("before.txt"));
  // The request adds a queue to the cache and then fails: the restart must not keep it.
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_request", {std::to_string(rrmTEST_FAULT_REQUEST),
                                                           std::to_string(rrmFAULT_WORK_THEN_FAIL)})
                                  .Wait()),
            0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Count(ErrorLog(), "AKJ9449") == 1; })) << ErrorLog();
  EXPECT_TRUE(kjmtest::Eventually([&] { return kjmtest::ExitCode(Child::Start("command_depth").Wait()) == 0; }));
  ASSERT_EQ(std::system((dump + path("after.txt")).c_str()), 0);
  const std::string before = kjmtest::ReadFile(path("before.txt")), after = kjmtest::ReadFile(path("after.txt"));
  EXPECT_NE(before.find("QM2.Q"), std::string::npos) << before;
  EXPECT_EQ(after.find("FAULT.LOST.Q"), std::string::npos) << after;
  EXPECT_EQ(after, before);
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterMaintenance, ARenewalThatReachesNoRepositoryIsPlacedWithAnotherFullRepository) {
  // The repository manager the queue manager starts renews through the kernel's own resolution: a
  // subscription placed with a repository that has left the cluster reaches nobody there, so it
  // goes to the full repositories that are still known, and nothing stays placed with the one gone.
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("prepare_renewal").Wait()), 0);
  End();
  ASSERT_NO_FATAL_FAILURE(WithOptions("-c 1"));
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  const std::string want = PlacedElsewhere();
  // Read until the pass has run (a reader may also come before the cache is ready for it).
  EXPECT_TRUE(kjmtest::Eventually([&] {
    return kjmtest::ExitCode(Child::Start("held_subscriptions", {path("held.txt")}).Wait()) == 0 &&
           kjmtest::ReadFile(path("held.txt")) == want;
  })) << kjmtest::ReadFile(path("held.txt"));
  // WANTED.Q goes to both repositories left; TWICE.Q is renewed with QM2 and placed again with the
  // one repository it was not held with.
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("sent_subscriptions", {path("sent.txt")}).Wait()), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("sent.txt")),
            "1002 TWICE.Q -> QM2\n"
            "1002 TWICE.Q -> QM3\n"
            "1002 WANTED.Q -> QM2\n"
            "1002 WANTED.Q -> QM3\n");
  // Why the renewal went elsewhere is in the error log.
  EXPECT_NE(ErrorLog().find("AKJ9435"), std::string::npos) << ErrorLog();
  EXPECT_EQ(Count(ErrorLog(), "AKJ9448"), 0u) << ErrorLog();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterMaintenance, ARenewalWhoseRemakeFailsTooStopsThePassUntilThePutsGoAgain) {
  // Nothing can be put for another queue manager: the renewal and the subscription made again
  // elsewhere both fail, the pass stops and is backed out, and the subscriptions stay placed as
  // they were until a later pass can put again.
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("prepare_renewal").Wait()), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("inhibit_puts", {"1", rrmTRANSMIT_QUEUE}).Wait()), 0);
  End();
  ASSERT_NO_FATAL_FAILURE(WithOptions("-c 1"));
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Count(ErrorLog(), "AKJ9511") >= 2; })) << ErrorLog();
  const std::string before =
      "TWICE.Q@GONE_ID/ALPHA\n"
      "TWICE.Q@QM2_ID/ALPHA\n"
      "WANTED.Q@GONE_ID/ALPHA\n";
  // The backed-out pass is followed by a rebuild of the cache from the repository queue, which a
  // reader may meet half done: read until it is over.
  EXPECT_TRUE(kjmtest::Eventually([&] {
    return kjmtest::ExitCode(Child::Start("held_subscriptions", {path("held.txt")}).Wait()) == 0 &&
           kjmtest::ReadFile(path("held.txt")) == before;
  })) << kjmtest::ReadFile(path("held.txt"));
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("inhibit_puts", {"0", rrmTRANSMIT_QUEUE}).Wait()), 0);
  const std::string after = PlacedElsewhere();
  EXPECT_TRUE(kjmtest::Eventually([&] {
    return kjmtest::ExitCode(Child::Start("held_subscriptions", {path("held.txt")}).Wait()) == 0 &&
           kjmtest::ReadFile(path("held.txt")) == after;
  })) << kjmtest::ReadFile(path("held.txt"));
  EXPECT_EQ(Count(ErrorLog(), "AKJ9448"), 0u) << "a failed pass restarted the repository manager: " << ErrorLog();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

}  // namespace
