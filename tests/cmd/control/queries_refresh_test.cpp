// Introductions between a queue manager and a full repository (1017, 1021), namelist changes
// (1019), the refresh of a cluster (1015) and the kernel's refresh mark (1025), served by a running
// repository manager: another process puts the requests on its command queue, and what it did is
// read back from the cache (by a reader process), from its error log and from the file in which it
// keeps what it handed to publishing and subscriptions.
#include <dirent.h>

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
#include "cluster_request_text.h"
#include "cluster_requests.h"
#include "definitions/channel_definitions.h"
#include "exit_status.h"
#include "fake_cluster_puts.h"
#include "kjm_rc.h"
#include "queries_namelists.h"
#include "queue_manager_changes.h"
#include "queue_manager_fixture.h"
#include "repository_run.h"
#include "subscriptions.h"

namespace {

using kjmtest::Application;
using kjmtest::CacheCluster;
using kjmtest::CacheField;
using kjmtest::CacheQMgr;
using kjmtest::CacheQueue;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;
using kjmtest::cluster::DefineNamelist;
using kjmtest::cluster::PutRequest;
using kjmtest::cluster::QMgrIdentifier;
using kjmtest::cluster::Text;

TEST(BlankPad, TheFirstNulAndEverythingAfterItBecomeBlanks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string("AB\0CD", 5), "AB   "},
      {std::string("\0XYZ", 4), "    "},
      {"ABCDE", "ABCDE"},
      {std::string("ABCD\0", 5), "ABCD "},
  };
  for (const Case &c : cases) {
    std::string text = c.in;
    rrmBlankPad(text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(text, c.out);
  }
  // Nothing beyond the length is touched.
  char buffer[6] = {'A', '\0', 'B', 'C', 'D', 'E'};
  rrmBlankPad(buffer, 4);
  EXPECT_EQ(std::string(buffer, 6), std::string("A   DE"));
}

// ---- requests as their senders build them ----------------------------------------------------

class Request {
 public:
  explicit Request(int32_t code) : code_(code) { bytes_.resize(36); }
  Request &Str(int32_t id, const std::string &text, size_t length) {
    const int32_t padded = static_cast<int32_t>((length + 3) / 4 * 4);
    word(KJCFT_STRING);
    word(20 + padded);
    word(id);
    word(0);
    word(static_cast<int32_t>(length));
    std::string s = text.size() == length ? text : Padded(text, length);
    s.resize(static_cast<size_t>(padded), ' ');
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    ++count_;
    return *this;
  }
  Request &Int(int32_t id, int32_t value) {
    word(KJCFT_INTEGER);
    word(16);
    word(id);
    word(value);
    ++count_;
    return *this;
  }
  Request &List(int32_t id, const std::vector<std::string> &names) {
    word(KJCFT_STRING_LIST);
    word(24 + 48 * static_cast<int32_t>(names.size()));
    word(id);
    word(0);
    word(static_cast<int32_t>(names.size()));
    word(48);
    for (const auto &n : names) {
      const std::string s = Padded(n, 48);
      bytes_.insert(bytes_.end(), s.begin(), s.end());
    }
    ++count_;
    return *this;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out = bytes_;
    const KJCFH h = {KJCFT_COMMAND, 36, 1, code_, 1, 1, 0, 0, count_};
    std::memcpy(out.data(), &h, sizeof h);
    return out;
  }

 private:
  void word(int32_t v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    bytes_.insert(bytes_.end(), p, p + 4);
  }
  int32_t code_;
  int32_t count_ = 0;
  std::vector<uint8_t> bytes_;
};

// The common block: origin and sender the same queue manager, addressed to this one.
Request Common(int32_t code, const std::string &from, const std::string &self, const std::vector<std::string> &clusters,
               const std::string &channel = "") {
  Request r(code);
  r.Str(5514, from, 48).Str(5502, self, 48).Str(5515, from, 48);
  if (!channel.empty()) r.Str(5517, channel, 20);
  r.List(5500, clusters);
  return r;
}

// ---- the queue manager's cache before the repository manager starts ---------------------------

constexpr const char *kAlpha = "ALPHA";  // a partial repository of it
constexpr const char *kFull = "FULL";    // a full repository of it
constexpr uint32_t kJoined = rrmQMF_JOINED;

// An alias of this queue manager in a cluster or a cluster namelist.
bool DefineAlias(Application &app, const std::string &name, const std::string &cluster, const std::string &namelist,
                 const std::string &description = "") {
  return app.DefineObject(0x40001, name, {{5, 0}, {6, 0}, {9, 0}, {10, 0}, {45, 1}, {61, 0}},
                          {{2013, description, 64}, {2002, "L.TARGET", 48}, {2029, cluster, 48}, {2030, namelist, 48}})
             .compCode == 0;
}

// This queue manager with a cluster-receiver TO.RUN.QM in ALPHA and FULL (through the namelist
// NL.RUN.QM) and full repository of FULL (its repository namelist NL.REPOS); QM2 known in ALPHA,
// FULL, GAMMA and BETA, QM4 waiting for a repository in FULL; other queue managers' queues in
// ALPHA, FULL and BETA; this queue manager's aliases in ALPHA and through NL.Q; subscriptions.
KJM_CHILD(prepare_cache) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &h) != 0 || rfxOwnCache(&wa, h) != 0) return 11;
  const std::string self = QMgrIdentifier(app.hconn);
  if (self.empty()) return 12;
  if (!DefineNamelist(app.hconn, "NL.RUN.QM", {kAlpha, kFull}) || !DefineNamelist(app.hconn, "NL.Q", {kAlpha}) ||
      !DefineNamelist(app.hconn, "NL.REPOS", {kFull}))
    return 13;
  if (app.SetQMgr(KJCA_REPOSITORY_NAMELIST, "NL.REPOS").compCode != 0) return 14;
  if (!DefineAlias(app, "L.ALPHA", kAlpha, "") || !DefineAlias(app, "NLQ.ALIAS", "", "NL.Q", "by namelist")) return 15;
  if (!kjmtest::cluster::DefineClusterReceiver(&wa, "NL.RUN.QM")) return 16;
  const uint32_t expiry = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
  auto record = [&](const char *cluster, uint32_t flags) {
    ClusterRecord r = CacheCluster(cluster, flags);
    r.ExpiryTime = expiry;
    r.Sequence = 5;
    return r;
  };
  // Published definitions: each carries its six (empty) exit lists behind it, as one sent on must.
  auto published = [](const rfxCLUSTER_Q_MGR &m) {
    std::vector<uint8_t> area(sizeof m + 6, 0x01);
    std::memcpy(area.data(), &m, sizeof m);
    reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data())->TailLength = 6;
    return area;
  };
  std::vector<uint8_t> meArea = published(CacheQMgr(kjmtest::kQM, "TO.RUN.QM", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF));
  auto *me = reinterpret_cast<rfxCLUSTER_Q_MGR *>(meArea.data());
  std::memcpy(me->Wdr.QMgrIdentifier, self.data(), 48);
  rfxCLUSTER_Q_MGR *cached = nullptr;
  ClusterRecord alpha = record(kAlpha, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF | kJoined);
  ClusterRecord full = record(kFull, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF | kJoined | rfxQMF_REPOS);
  if (rfxAddCLQMGR(&wa, h, 0, me, &alpha, &cached) != 0 || rfxAddCLQMGR(&wa, h, 0, cached, &full, nullptr) != 0)
    return 17;
  auto other = [&](const char *name, uint32_t objectFlags, std::vector<ClusterRecord> records) {
    std::vector<uint8_t> area =
        published(CacheQMgr(name, std::string("TO.") + name, rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | objectFlags));
    rfxCLUSTER_Q_MGR *at = nullptr;
    for (ClusterRecord &r : records)
      if (rfxAddCLQMGR(&wa, h, 0, at != nullptr ? at : reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data()), &r, &at) != 0)
        return false;
    return true;
  };
  if (!other("QM2", 0, {record(kAlpha, kJoined), record(kFull, kJoined), record("GAMMA", kJoined),
                        record("BETA", kJoined)}) ||
      !other("QM4", rrmQMF_AWAITS_REPOS, {record(kFull, kJoined | rrmQMF_AWAITS_REPOS)}))
    return 18;
  auto queue = [&](const char *name, const char *cluster) {
    rfxCLUSTER_Q q = CacheQueue(name, "QM2");
    ClusterRecord r = record(cluster, 0);
    return rfxAddCLQ(&wa, h, 0, &q, &r, nullptr) == 0;
  };
  if (!queue("R.ALPHA", kAlpha) || !queue("R.FULL", kFull) || !queue("R.BETA", "BETA")) return 19;
  auto subscription = [&](const char *name, const char *cluster, uint32_t word) {
    CLSUB s{};
    std::memcpy(s.StrucId, "RFSB", 4);
    s.Repository = 1;
    s.Length = sizeof s;
    s.SubFlags = rrmSUB_LOCAL | rrmSUB_CLUSQ | rrmSUB_ACK;
    CacheField(s.SubName, 48, name);
    std::memcpy(s.QMgrIdentifier, self.data(), 48);
    CacheField(s.ClusterName, 48, cluster);
    s.SubId[0] = s.SubId[1] = word;
    s.ExpiryTime = expiry;
    return rfxAddCLSUB(&wa, h, 0, &s, nullptr) == 0;
  };
  if (!subscription("SUB.ALPHA", kAlpha, 3) || !subscription("R.BETA", "BETA", 4)) return 20;
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  ctx.Cache = h;
  if (rrmLoadQmgrRecord(&wa, &ctx) != 0) return 21;
  CacheField(ctx.Record.FullRepositoryClusters[0], 48, kFull);
  ctx.Record.FullRepositoryCount = 1;
  ctx.Record.Flags = 0x2;
  if (rrmWriteQmgrRec(&wa, &ctx) != 0) return 22;
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  if (cc != KJCC_OK) return 23;
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 24;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The requests of one table, then a refresh of the cluster MARKER that says all were served.
KJM_CHILD(put_requests) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  const std::string self = QMgrIdentifier(app.hconn);
  if (self.empty()) return 11;
  const std::string table = argv[1];
  std::vector<std::vector<uint8_t>> out;
  auto from_qm2 = [&](int32_t code, const char *cluster, const std::string &channel = "TO.RUN.QM") {
    return Common(code, "QM2_ID", self, {cluster}, channel);
  };
  auto namelist = [&](const char *name, std::vector<std::string> names) {
    out.push_back(Common(1019, self, self, names).Str(2010, name, 48).Str(2015, kjmtest::kQM, 48).Bytes());
  };
  if (table == "refresh") {
    out.push_back(Common(1015, self, self, {kAlpha}).Bytes());
    out.push_back(Common(1015, self, self, {kFull}).Bytes());
  } else if (table == "introductions") {
    out.push_back(from_qm2(1017, kFull).Bytes());
    out.push_back(from_qm2(1017, kAlpha).Bytes());
    out.push_back(Common(1017, "QM9_ID", self, {kFull}, "TO.RUN.QM").Bytes());  // not known
    out.push_back(from_qm2(1017, "GAMMA").Bytes());                             // not in GAMMA
    out.push_back(from_qm2(1021, kFull).Str(3501, "TO.QM2", 20).Bytes());
    out.push_back(from_qm2(1021, kAlpha).Str(3501, "TO.QM2", 20).Bytes());
    out.push_back(from_qm2(1021, kFull).Str(3501, "TO.ELSEWHERE", 20).Bytes());  // no such asker
    out.push_back(from_qm2(1021, kFull).Bytes());                                 // 3501 missing
    // The kernel's refresh marks: a queue name without a subscription, one with, a queue manager's name.
    auto mark = [&](int32_t kind, const char *name) {
      out.push_back(Common(1025, self, self, {}).Int(5023, kind).Str(5516, name, 48).Bytes());
    };
    mark(rrmSUB_CLUSQ, "NEW.Q");
    mark(rrmSUB_CLUSQ, "R.BETA");
    mark(rrmSUB_CLUSQMGRNAME, "QM2");
  } else if (table == "namelists") {
    namelist("NL.Q", {kAlpha, "BETA"});
    namelist("NL.RUN.QM", {kAlpha, kFull, "GAMMA"});
    namelist("NL.REPOS", {kFull, "DELTA"});
    namelist("NL.OTHER", {"EPSILON"});
    namelist("NL.REPOS", {"DELTA"});
    namelist("NL.Q", {});
  }
  out.push_back(Common(1015, self, self, {"MARKER"}).Bytes());
  for (const auto &r : out)
    if (!PutRequest(app.hconn, r.data(), static_cast<int32_t>(r.size()))) return 12;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

std::string Flags(uint32_t f) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", f);
  return text;
}

// The running cache as lines, into argv[1]: queue managers, queues and subscriptions with their
// records that are neither changed nor removed.
KJM_CHILD(cache_text) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  std::string text;
  auto records = [](std::string *out, ClusterRecord *r) {
    for (; r != nullptr; r = rfi::next_record(r))
      if ((r->State & rfxSTATE_GONE) == 0)
        *out += "  R " + Text(r->ClusterName, 48) + " state=" + std::to_string(r->State) + " flags=" +
                Flags(r->Flags) + "\n";
  };
  struct Out {
    std::string *text;
    decltype(records) *recs;
  } out{&text, &records};
  auto qmgr = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *o = static_cast<Out *>(user);
    auto *q = static_cast<rfxCLUSTER_Q_MGR *>(body);
    *o->text += "M " + Text(q->Wdr.QMgrName, 48) + " flags=" + Flags(q->Wdr.QMgrFlags) + "\n";
    (*o->recs)(o->text, rfi::first_record(&q->Wdr, q->Wdr.ClusterRecOffset));
    return 0;
  };
  auto queue = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *o = static_cast<Out *>(user);
    auto *q = static_cast<rfxCLUSTER_Q *>(body);
    *o->text += "Q " + Text(q->Wqr.QName, 48) + " flags=" + Flags(q->Wqr.QFlags) +
                " type=" + std::to_string(q->Wqr.QType) + " desc=" + Text(q->Wqr.QDesc, 64) + "\n";
    (*o->recs)(o->text, rfi::first_record(&q->Wqr, q->Wqr.ClusterRecOffset));
    return 0;
  };
  auto sub = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *o = static_cast<Out *>(user);
    auto *s = static_cast<CLSUB *>(body);
    *o->text += "S " + Text(s->SubName, 48) + " " + Text(s->ClusterName, 48) + " flags=" + Flags(s->SubFlags) + "\n";
    return 0;
  };
  if (rfxEnumCLQMGR(&wa, h, 0, qmgr, &out, 0) != 0 || rfxEnumCLQ(&wa, h, 0, queue, &out, 0) != 0 ||
      rfxEnumCLSUB(&wa, h, 0, sub, &out, 0) != 0)
    return 12;
  std::ofstream(argv[1]) << text;
  if (rfxDisconnectCache(&wa, h) != 0) return 13;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The full-repository clusters of the queue manager record, a line each, into argv[1].
KJM_CHILD(repository_clusters) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &ctx.Cache) != 0 || rfxOwnCache(&wa, ctx.Cache) != 0) return 11;
  if (rrmReadQmgrRec(&wa, &ctx) != 0) return 12;
  std::string text;
  for (int32_t i = 0; i < ctx.Record.FullRepositoryCount; ++i) text += Text(ctx.Record.FullRepositoryClusters[i], 48) + "\n";
  std::ofstream(argv[1]) << text;
  rrmFreeSuspended(&ctx);
  if (!kjmtest::DropWithoutCheckpoint(&wa, ctx.Cache)) return 13;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// What a repository's end of its role and a refresh change on this queue manager's objects,
// applied directly to a cache this process owns; one line each into argv[1].
KJM_CHILD(own_objects) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  CacheField(ctx.QMgrId, 48, "SELF_ID");
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &ctx.Cache) != 0 || rfxOwnCache(&wa, ctx.Cache) != 0) return 11;
  CacheHandle *h = ctx.Cache;
  // This process is no repository manager the queue manager started: its puts to other queue
  // managers are resolved over its own cache.
  fakeputs::kernel().Cache = h;
  std::string out;
  // A repository announced to in two clusters: the flag goes per cluster, from the object with the last.
  rfxCLUSTER_Q_MGR repos = CacheQMgr("QM5", "TO.QM5");
  rfxCLUSTER_Q_MGR *cached = nullptr;
  const uint32_t announced = rfxQMF_CLUSSDR_AUTO | kJoined | rrmQMF_ANNOUNCED;
  ClusterRecord alpha = CacheCluster(kAlpha, announced), beta = CacheCluster("BETA", announced);
  repos.Wdr.QMgrFlags |= rrmQMF_ANNOUNCED;
  if (rfxAddCLQMGR(&wa, h, 0, &repos, &alpha, &cached) != 0 || rfxAddCLQMGR(&wa, h, 0, cached, &beta, &cached) != 0)
    return 12;
  auto flags_of = [&](const char *cluster) {
    ClusterRecord *r = rrmClqMgrInClus(cached, Padded(cluster, 48).data());
    return Flags(cached->Wdr.QMgrFlags) + "/" + (r != nullptr ? Flags(r->Flags) : std::string("none"));
  };
  for (const char *cluster : {kAlpha, "BETA", "BETA"}) {
    const std::string name = Padded(cluster, 48);
    rrmClusterScope scope{&ctx, name.data()};
    const int32_t rc = rrmRemoveDBAFlag(&wa, cached, &scope);
    out += std::string(cluster) + " rc=" + std::to_string(rc) + " " + flags_of(kAlpha) + " " + flags_of("BETA") + "\n";
  }
  // A repository of ALPHA stopped being one: the receiver's second slot moves into the first, the
  // second is sought anew, and the definition is published again.
  // With its six exit lists behind it, empty.
  std::vector<uint8_t> area(sizeof(rfxCLUSTER_Q_MGR) + 6, 0x01);
  auto &me = *reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data());
  me = CacheQMgr("SELF", "TO.SELF", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  me.TailLength = 6;
  CacheField(me.Wdr.QMgrIdentifier, 48, "SELF_ID");
  ClusterRecord mine = CacheCluster(kAlpha, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF | kJoined);
  mine.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
  RepositoryPair pair{};
  CacheField(pair.Slot[0].Identifier, 48, "QM5_ID");
  pair.Slot[0].Found = 1;
  CacheField(pair.Slot[1].Identifier, 48, "QM6_ID");
  pair.Slot[1].Found = 1;
  std::memcpy(mine.Repository, &pair, sizeof pair);
  rfxCLUSTER_Q_MGR *self = nullptr;
  if (rfxAddCLQMGR(&wa, h, 0, &me, &mine, &self) != 0) return 13;
  fakeputs::kernel().Tried.clear();
  const ReturnCode rc = rrmRemakeDBA(&wa, &ctx, Padded(kAlpha, 48).data(), cached);
  ClusterRecord *r = rrmClqMgrInClus(self, Padded(kAlpha, 48).data());
  if (r == nullptr) return 14;
  std::memcpy(&pair, r->Repository, sizeof pair);
  out += "remake rc=" + std::to_string(rc) + " slot1=" + Text(pair.Slot[0].Identifier, 48) + ":" +
         std::to_string(pair.Slot[0].Found) + " slot2=" + Text(pair.Slot[1].Identifier, 48) + ":" +
         std::to_string(pair.Slot[1].Found) + " sent=";
  // The requests put, reached or not, by the way they named their destination.
  for (const fakeputs::Sent &p : fakeputs::kernel().Tried) {
    kjmtest::cluster::ClusterMessage m;
    if (p.Second || !kjmtest::cluster::DecodeClusterRequest(p.Body.data(), p.Body.size(), &m)) continue;
    out += std::string(p.Mode == 0x5200u ? "repositories" : p.Mode == 0x5400u ? "identifier" : "object") + ":" +
           std::to_string(m.Code) + (p.Reached ? "" : "(none reached)") + ",";
  }
  out += "\n";
  std::ofstream(argv[1]) << out;
  std::free(ctx.PubBuffer);
  rrmFreePubSet(&ctx);
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 15;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

class QueriesRefresh : public QueueManagerFixture {
 protected:
  void TearDown() override {
    unsetenv("AKJ_RECORD_PUBLISHING");
    QueueManagerFixture::TearDown();
  }
  // The cache made, the repository manager running and keeping what it hands on; then the table.
  void Serve(const char *table) {
    Create();
    Start();
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("prepare_cache").Wait()), 0);
    End();
    setenv("AKJ_RECORD_PUBLISHING", "1", 1);
    ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
    ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find("AKJ9410") != std::string::npos; })) << ErrorLog();
    keptAt_ = Kept().size();
    sentAt_ = Sent().size();
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_requests", {table}).Wait()), 0);
    ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find("Cluster MARKER was refreshed") != std::string::npos; }))
        << ErrorLog() << Published();
  }
  // The calls the repository manager kept, and the requests it put for other queue managers.
  std::string Kept() const { return kjmtest::ReadFile(path("qmgrs/" + DirectoryOf(kjmtest::kQM) + "/publishing.rec")); }
  std::string Sent() const { return kjmtest::cluster::SentAndKept(path("sent.txt"), ""); }
  std::string Published() const { return Kept() + Sent(); }
  // What was kept and sent while the table was served.
  std::string Served() const { return Kept().substr(keptAt_) + Sent().substr(sentAt_); }
  std::string Cache() {
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("cache_text", {path("cache.txt")}).Wait()), 0);
    return kjmtest::ReadFile(path("cache.txt"));
  }
  // The object's block of the cache text: its line and its records.
  static std::string Object(const std::string &cache, const std::string &head) {
    const size_t at = cache.find(head + " flags=");
    if (at == std::string::npos) return "";
    size_t end = cache.find('\n', at);
    while (end != std::string::npos && cache.compare(end + 1, 4, "  R ") == 0) end = cache.find('\n', end + 1);
    return cache.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  size_t keptAt_ = 0, sentAt_ = 0;
};

TEST_F(QueriesRefresh, ARefreshDropsTheOtherQueueManagersObjectsOfTheClusterAndKeepsItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Serve("refresh"));
  const std::string cache = Cache(), served = Served(), log = ErrorLog();
  SCOPED_TRACE("cache:\n" + cache + "served:\n" + served);
  // A partial repository of ALPHA: the other queue managers' queues and records of ALPHA go, its
  // subscriptions there too; what BETA holds stays.
  EXPECT_EQ(Object(cache, "Q R.ALPHA").find("R ALPHA"), std::string::npos);
  EXPECT_NE(Object(cache, "Q R.BETA").find("R BETA state=1"), std::string::npos);
  const std::string qm2 = Object(cache, "M QM2");
  EXPECT_EQ(qm2.find("R ALPHA"), std::string::npos) << qm2;
  // Reached by the refresh's own publication of FULL (below): it knows of the refresh and stays.
  EXPECT_NE(qm2.find("R FULL state=1"), std::string::npos) << qm2;
  EXPECT_NE(qm2.find("R BETA state=1"), std::string::npos) << qm2;
  EXPECT_NE(qm2.find("R GAMMA state=1"), std::string::npos) << qm2;
  EXPECT_EQ(kjmtest::cluster::LinesWith(cache, {"S SUB.ALPHA "}).size(), 0u);
  EXPECT_EQ(kjmtest::cluster::LinesWith(cache, {"S R.BETA BETA"}).size(), 1u);
  // Its own: the alias in ALPHA and the cluster-receiver's records stay, reconciled and published afresh.
  const std::string alias = Object(cache, "Q L.ALPHA");
  EXPECT_NE(alias.find("R ALPHA state=1 flags=0x1"), std::string::npos) << alias;
  const std::string me = Object(cache, "M " + std::string(kjmtest::kQM));
  EXPECT_NE(me.find("R ALPHA state=1"), std::string::npos) << me;
  EXPECT_NE(me.find("R FULL state=1"), std::string::npos) << me;
  EXPECT_EQ(me.find("0x8000"), std::string::npos) << "a mark of the refresh stayed: " << me;
  // The alias is published afresh to ALPHA's full repositories, of which none is known here.
  EXPECT_NE(log.find("AKJ9420: No full repository is defined for cluster ALPHA."), std::string::npos) << log;
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"code=1000 name=L.ALPHA"}).size(), 0u);
  // Only a full repository of the cluster ends its role in it first, before the others are marked
  // waiting and dropped (no other full repository is reached over a channel defined here, so that
  // republication goes nowhere); the reconcile then re-establishes it as the repository it still
  // is, and the waiting queue managers are served with its receiver, once each.
  EXPECT_NE(me.find("R FULL state=1 flags=0x27"), std::string::npos) << me;
  for (const char *waiting : {"QM2", "QM4"})
    EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code=1001 name=RUN.QM ", "cluster=FULL",
                                                   std::string("to=") + waiting + " "}).size(), 1u)
        << waiting;
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code=1001", "cluster=ALPHA"}).size(), 0u);
  EXPECT_EQ(Object(cache, "Q R.FULL").find("R FULL"), std::string::npos);
  // QM4 was known in FULL alone; served by the refresh, it stays.
  EXPECT_NE(Object(cache, "M QM4").find("R FULL state=1"), std::string::npos) << Object(cache, "M QM4");
  // Each refresh reports its cluster, what it added and whom it told.
  EXPECT_EQ(kjmtest::cluster::LinesWith(log, {"AKJ9442", "Cluster ALPHA was refreshed"}).size(), 1u) << log;
  EXPECT_EQ(kjmtest::cluster::LinesWith(log, {"AKJ9442", "Cluster FULL was refreshed"}).size(), 1u) << log;
  EXPECT_EQ(kjmtest::cluster::Occurrences(log, "AKJ9448"), 0u) << "a request restarted the repository manager: " << log;
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(QueriesRefresh, AnAnnouncementIsAnsweredWithTheReceiverAndAQueryWithWhatTheAskerShouldKnow) {
  ExpectFfst("RM212001");  // the query without its channel name
  ASSERT_NO_FATAL_FAILURE(Serve("introductions"));
  const std::string cache = Cache(), served = Served(), log = ErrorLog();
  SCOPED_TRACE("cache:\n" + cache + "served:\n" + served);
  // 1017 in FULL, of which this queue manager is a full repository: its cluster-receiver and a
  // query back; in ALPHA only the receiver.
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code=1001 name=RUN.QM ", "target=QM2_ID"}).size(), 2u);
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code=1021", "cluster=FULL", "target=QM2_ID"}).size(), 1u);
  // From a queue manager not known: AKJ9426, and the loop goes on.
  EXPECT_EQ(kjmtest::cluster::LinesWith(log, {"AKJ9426", "QM9_ID"}).size(), 1u) << log;
  // Over a channel whose receiver is not in the cluster: AKJ9433, the asker told with 1026 and
  // marked as waiting for a repository of that cluster.
  EXPECT_EQ(kjmtest::cluster::LinesWith(log, {"AKJ9433", "TO.RUN.QM", "GAMMA"}).size(), 1u) << log;
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code=1026", "cluster=GAMMA", "target=QM2_ID"}).size(), 1u);
  EXPECT_NE(Object(cache, "M QM2").find("R GAMMA state=1 flags=0x420"), std::string::npos);
  // 1021 to a full repository: every queue manager and queue of the cluster but the asker's.
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code=1001 name=QM4 ", "cluster=FULL", "target=QM2_ID"}).size(), 1u);
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code=1001 name=QM2 "}).size(), 0u) << "not the asker's own";
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code=1000 ", "cluster=FULL"}).size(), 0u)
      << "FULL's one queue is the asker's own";
  // 1021 to a partial repository: it subscribes at the asker to everything of ALPHA, sends its
  // own queues, and subscribes there to each cached queue's name and each queue manager's identifier.
  const size_t partial = served.find("sent code=1003 name=* ");
  ASSERT_NE(partial, std::string::npos);
  const auto tail = served.substr(partial);
  EXPECT_EQ(kjmtest::cluster::LinesWith(tail, {"sent code=1003 name=* ", "cluster=ALPHA", "target=QM2_ID"}).size(), 1u);
  for (const char *queue : {"L.ALPHA", "NLQ.ALIAS"})
    EXPECT_EQ(kjmtest::cluster::LinesWith(tail, {std::string("sent code=1000 name=") + queue + " ", "cluster=ALPHA",
                                                 "target=QM2_ID"}).size(), 1u)
        << queue;
  for (const char *queue : {"L.ALPHA", "NLQ.ALIAS", "R.ALPHA"})
    EXPECT_EQ(kjmtest::cluster::LinesWith(tail, {std::string("sent code=1002 name=") + queue + " ", "target=QM2_ID"}).size(), 1u)
        << queue;
  for (const char *qmgr : {"QM2_ID", "QM4_ID"})
    EXPECT_EQ(kjmtest::cluster::LinesWith(tail, {std::string("sent code=1003 name=") + qmgr + " ", "target=QM2_ID"}).size(), 1u)
        << qmgr;
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code=1001 name=QM4 ", "cluster=ALPHA"}).size(), 0u);
  // An asker over a channel it does not have, and a query without the channel.
  EXPECT_EQ(kjmtest::cluster::LinesWith(log, {"AKJ9426", "TO.ELSEWHERE"}).size(), 1u) << log;
  EXPECT_EQ(kjmtest::cluster::Occurrences(log, "AKJ9413"), 1u) << log;
  // The kernel's marks: a name without a subscription gets one in every cluster; one with has
  // it marked, and its queues; a queue manager's name marks the object.
  // (ALPHA, the one cluster it subscribes in, has no full repository it could reach: AKJ9420.)
  EXPECT_NE(log.find("AKJ9420: No full repository is defined for cluster ALPHA."), std::string::npos) << log;
  EXPECT_EQ(kjmtest::cluster::LinesWith(cache, {"S R.BETA BETA flags=0x1205"}).size(), 1u) << cache;
  EXPECT_EQ(kjmtest::cluster::LinesWith(cache, {"Q R.BETA flags=0x2 "}).size(), 1u);
  EXPECT_EQ(kjmtest::cluster::LinesWith(cache, {"Q R.ALPHA flags=0 "}).size(), 1u);
  // (QM2 also waits for a repository of GAMMA since its announcement there.)
  EXPECT_EQ(kjmtest::cluster::LinesWith(cache, {"M QM2 flags=0x650"}).size(), 1u);
  EXPECT_EQ(kjmtest::cluster::Occurrences(log, "AKJ9448"), 0u) << "a request restarted the repository manager: " << log;
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(QueriesRefresh, ANamelistChangeFollowsIntoItsQueuesChannelsAndTheRepositoryRole) {
  ASSERT_NO_FATAL_FAILURE(Serve("namelists"));
  const std::string cache = Cache(), served = Served(), log = ErrorLog();
  SCOPED_TRACE("cache:\n" + cache + "served:\n" + served);
  // The alias of NL.Q joined BETA, then, the namelist emptied, left both clusters: a delete is
  // published where this queue manager has a cluster-receiver (ALPHA), not in BETA.
  const std::string alias = Object(cache, "Q NLQ.ALIAS");
  EXPECT_NE(alias.find("R ALPHA state=8"), std::string::npos) << alias;
  EXPECT_NE(alias.find("R BETA state=8"), std::string::npos) << alias;
  // (ALPHA's full repositories are none this queue manager could reach: AKJ9420, nothing sent.)
  EXPECT_NE(log.find("AKJ9420: No full repository is defined for cluster ALPHA."), std::string::npos) << log;
  EXPECT_NE(log.find("AKJ9419: No cluster-receiver channel is defined for cluster BETA."), std::string::npos) << log;
  // Only its clusters changed: the queue keeps its type (an alias) and what it was defined with.
  EXPECT_EQ(kjmtest::cluster::LinesWith(cache, {"Q NLQ.ALIAS flags=0x1 type=2 desc=by namelist"}).size(), 1u);
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"name=NLQ.ALIAS", "cluster=BETA"}).size(), 0u);
  // The alias in a cluster of its own is not touched.
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"name=L.ALPHA"}).size(), 0u);
  // The cluster-receiver of NL.RUN.QM joined GAMMA and stays in its other two.
  const std::string me = Object(cache, "M " + std::string(kjmtest::kQM));
  EXPECT_NE(me.find("R GAMMA state=1"), std::string::npos) << me;
  EXPECT_NE(me.find("R ALPHA state=1"), std::string::npos) << me;
  EXPECT_NE(me.find("R FULL state=1"), std::string::npos) << me;
  // The repository namelist: DELTA became (no receiver there, nothing to publish), then FULL
  // ended: the receiver republished without Repos, the others' records of FULL dropped and
  // everything of FULL subscribed to afresh; another namelist changes no role.
  EXPECT_NE(me.find("R FULL state=1 flags=0x25"), std::string::npos) << me;
  EXPECT_EQ(Object(cache, "M QM2").find("R FULL"), std::string::npos);
  // Subscribing afresh to FULL's full repositories finds none it could reach (QM4 waits for this
  // queue manager's receiver): logged, and the end of the role goes on without a restart.
  EXPECT_NE(log.find("AKJ9420: No full repository is defined for cluster FULL."), std::string::npos) << log;
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"sent code="}).size(), 0u) << served;
  EXPECT_EQ(kjmtest::cluster::LinesWith(served, {"EPSILON"}).size(), 0u);
  EXPECT_EQ(kjmtest::cluster::Occurrences(log, "AKJ9448"), 0u) << "a request restarted the repository manager: " << log;
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
  // The record keeps the new list.
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("repository_clusters", {path("clusters.txt")}).Wait()), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("clusters.txt")), "DELTA\n");
  End();
}

TEST_F(QueriesRefresh, TheAnnouncedFlagGoesPerClusterAndAnEndedRepositorysSlotIsFilledFromTheSecond) {
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("own_objects", {path("rows.txt")}).Wait()), 0);
  End();
  const std::vector<std::string> want = {
      // Cleared in ALPHA, the object keeps the flag that BETA's live record still carries.
      "ALPHA rc=0 0x2070/0x30 0x2070/0x2030",
      // Cleared in BETA too: the object loses it; a second time changes nothing.
      "BETA rc=0 0x70/0x30 0x70/0x30",
      "BETA rc=0 0x70/0x30 0x70/0x30",
      // QM5 ended: QM6 moves into the first slot, a second is sought (none reached here) with the
      // definition published again; no repository found, so no announcement (1017) goes out.
      "remake rc=0 slot1=QM6_ID:1 slot2=:0 sent=repositories:1001(none reached),",
  };
  std::string expected;
  for (const auto &w : want) expected += w + "\n";
  EXPECT_EQ(kjmtest::ReadFile(path("rows.txt")), expected);
}

}  // namespace
