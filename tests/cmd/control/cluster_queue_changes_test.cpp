// Cluster queue changes and subscription requests served by a running repository manager: the
// requests are put on its command queue by another process, and what it did is read back from the
// cache (by a reader process), from its error log and reports, and from the file in which it keeps
// what it handed to publishing. The rules of numbering and the update table are checked directly.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "publishing_to_repositories.h"
#include "application.h"
#include "cache/cache_internal.h"
#include "cluster_cache_records.h"
#include "cluster_messages.h"
#include "cluster_queue_changes.h"
#include "cluster_request_text.h"
#include "cluster_requests.h"
#include "exit_status.h"
#include "fake_cluster_puts.h"
#include "kjm_rc.h"
#include "queue_manager_fixture.h"
#include "repository_run.h"
#include "definitions/channel_definitions.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;

// ---- the rules, without a queue manager ---------------------------------------------------------

TEST(ClusterQueueRules, ANumberIsNewerWhenGreaterOrWithinTheWindowPastAWrap) {
  const uint32_t top = 0xFFFFFFFFu - 1000;  // less than the window below 2^32
  struct Case {
    uint32_t a, b;
    int32_t newer;
  } cases[] = {
      {2, 1, 1},          {1, 2, 0},       {7, 7, 0},
      {5, top, 1},        // wrapped round, within the window
      {8000000, top, 0},  // beyond the window's end (top + 7776000 − 2^32 = 7774999)
      {7774998, top, 1},  {7774999, top, 0}, {top, top, 0},
      {5, 100, 0},        // no wrap: a smaller number is older
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " against " + std::to_string(c.b));
    EXPECT_EQ(rrmSeqNewer(c.a, c.b), c.newer);
  }
}

TEST(ClusterQueueRules, TheUpdateTableHoldsItsFourteenRowsAndNothingElse) {
  struct Row {
    int32_t kind, origin, current, listed, perCluster, record;
  } rows[] = {
      {1, 1, 0, 0, 1, 1}, {1, 1, 0, 1, 2, 1}, {1, 1, 1, 0, 1, 2}, {1, 1, 1, 1, 2, 3}, {1, 2, 0, 1, 3, 1},
      {1, 2, 1, 1, 3, 1}, {2, 1, 0, 0, 1, 1}, {2, 1, 1, 0, 1, 2}, {2, 2, 0, 1, 1, 4}, {2, 2, 1, 1, 1, 4},
      {4, 1, 0, 1, 2, 1}, {4, 1, 1, 1, 2, 1}, {5, 1, 0, 1, 1, 5}, {5, 1, 1, 1, 1, 5},
  };
  int32_t valid = 0;
  for (int32_t kind : {0, 1, 2, 3, 4, 5, 6})
    for (int32_t origin : {1, 2})
      for (int32_t current : {0, 1})
        for (int32_t listed : {0, 1}) {
          SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(origin) + "/" + std::to_string(current) + "/" +
                       std::to_string(listed));
          const Row *want = nullptr;
          for (const Row &r : rows)
            if (r.kind == kind && r.origin == origin && r.current == current && r.listed == listed) want = &r;
          int32_t perCluster = -1, record = -1;
          const ReturnCode rc = rrmCalcUpdates(kind, origin, current, listed * 3, &perCluster, &record);
          if (want == nullptr) {
            EXPECT_EQ(rc, rrmRC_INVALID_COMBINATION);
            continue;
          }
          ++valid;
          EXPECT_EQ(rc, 0u);
          EXPECT_EQ(perCluster, want->perCluster);
          EXPECT_EQ(record, want->record);
        }
  EXPECT_EQ(valid, 14);
}

TEST(ClusterQueueRules, TwoQueuesAreTheSameDefinitionWhenTheirPublishedAttributesAgree) {
  const rfxCLUSTER_Q base = kjmtest::CacheQueue("APP.Q", "QM2");
  struct Case {
    const char *what;
    void (*change)(rfxCLUSTER_Q &);
    int32_t same;
  } cases[] = {
      {"unchanged", [](rfxCLUSTER_Q &) {}, 1},
      {"alteration time", [](rfxCLUSTER_Q &q) { kjmtest::CacheField(q.AlterationTime, 8, "10.00.00"); }, 1},
      {"description", [](rfxCLUSTER_Q &q) { kjmtest::CacheField(q.Wqr.QDesc, 64, "other"); }, 0},
      {"put inhibited", [](rfxCLUSTER_Q &q) { q.Wqr.InhibitPut = 1; }, 0},
      {"priority", [](rfxCLUSTER_Q &q) { q.Wqr.DefPriority = 4; }, 0},
      {"persistence", [](rfxCLUSTER_Q &q) { q.Wqr.DefPersistence = 1; }, 0},
      {"binding", [](rfxCLUSTER_Q &q) { q.Wqr.DefBind = 1; }, 0},
      {"type", [](rfxCLUSTER_Q &q) { q.Wqr.QType = 3; }, 0},
      {"Local flag", [](rfxCLUSTER_Q &q) { q.Wqr.QFlags |= rfxQF_LOCAL; }, 0},
      {"host", [](rfxCLUSTER_Q &q) { kjmtest::CacheField(q.Wqr.QMgrIdentifier, 48, "QM3_ID"); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rfxCLUSTER_Q other = base;
    c.change(other);
    EXPECT_EQ(rrmCmpClq(&other, &base), c.same);
  }
  EXPECT_EQ(rrmCmpClq(&base, nullptr), 0);
}

// ---- shared by the processes --------------------------------------------------------------------

constexpr const char *kFull = "FULL";    // this queue manager is a full repository of it
constexpr const char *kAlpha = "ALPHA";  // a partial repository of it, that has heard from a full one

using kjmtest::cluster::PutRequest;
using kjmtest::cluster::QMgrIdentifier;

// Makes, under a start without a repository manager, the cache the next start restores: this queue
// manager with cluster-receivers in both clusters, QM2 reached over TO.QM2 in FULL, a subscription of
// this queue manager waiting for its answer, and the record naming FULL as a repository cluster.
KJM_CHILD(prepare_cache) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  // The repository attribute says the same as the record, or the reconcile would end FULL.
  if (app.SetQMgr(KJCA_REPOSITORY_NAME, kFull).compCode != 0) return 20;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &h) != 0 || rfxOwnCache(&wa, h) != 0) return 11;
  const std::string self = QMgrIdentifier(app.hconn);
  if (self.empty()) return 12;
  // The cluster-receiver is defined too, so that the reconcile of the running repository manager
  // re-establishes it rather than deleting it as no longer defined.
  if (const int step = kjmtest::cluster::DefineRunReceiver(app.hconn, &wa, kAlpha, kFull); step != 0)
    return 17 + step;
  rfxCLUSTER_Q_MGR me = kjmtest::CacheQMgr(kjmtest::kQM, "TO.RUN.QM", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  std::memcpy(me.Wdr.QMgrIdentifier, self.data(), 48);
  rfxCLUSTER_Q_MGR *cached = nullptr;
  ClusterRecord alpha = kjmtest::CacheCluster(kAlpha, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  ClusterRecord full = kjmtest::CacheCluster(kFull, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  // Published now, so that the maintenance neither publishes them again nor lets them go.
  const uint32_t expiry = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
  alpha.ExpiryTime = full.ExpiryTime = expiry;
  if (rfxAddCLQMGR(&wa, h, 0, &me, &alpha, &cached) != 0 || rfxAddCLQMGR(&wa, h, 0, cached, &full, nullptr) != 0)
    return 13;
  rfxCLUSTER_Q_MGR qm2 = kjmtest::CacheQMgr("QM2", "TO.QM2");
  ClusterRecord qm2Full = kjmtest::CacheCluster(kFull);
  qm2Full.ExpiryTime = expiry;
  if (rfxAddCLQMGR(&wa, h, 0, &qm2, &qm2Full, nullptr) != 0) return 14;
  // Published definitions: each carries its six (empty) exit lists behind it.
  auto published = [](const rfxCLUSTER_Q_MGR &m) {
    std::vector<uint8_t> area(sizeof m + 6, 0x01);
    std::memcpy(area.data(), &m, sizeof m);
    reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data())->TailLength = 6;
    return area;
  };
  // The two full repositories of ALPHA, which this partial repository publishes to.
  for (const char *name : {"FRA", "FRB"}) {
    std::vector<uint8_t> fr =
        published(kjmtest::CacheQMgr(name, std::string("TO.") + name, rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | rfxQMF_REPOS));
    ClusterRecord frAlpha = kjmtest::CacheCluster(kAlpha, rfxQMF_REPOS);
    frAlpha.ExpiryTime = expiry;
    if (rfxAddCLQMGR(&wa, h, 0, reinterpret_cast<rfxCLUSTER_Q_MGR *>(fr.data()), &frAlpha, nullptr) != 0) return 14;
  }
  // Another full repository of FULL, reached over a channel defined here: what this full
  // repository stores of FULL it forwards there.
  std::vector<uint8_t> fr2 =
      published(kjmtest::CacheQMgr("FR2", "TO.FR2", rfxQMF_INUSE | rfxQMF_CLUSSDR_DEF | rfxQMF_REPOS));
  ClusterRecord fr2Full = kjmtest::CacheCluster(kFull, rfxQMF_REPOS);
  fr2Full.ExpiryTime = expiry;
  if (rfxAddCLQMGR(&wa, h, 0, reinterpret_cast<rfxCLUSTER_Q_MGR *>(fr2.data()), &fr2Full, nullptr) != 0) return 14;
  if (argc > 1 && std::string(argv[1]) == "answers") {
    // Another full repository of FULL, a partial one, and a queue the partial one hosts.
    std::vector<uint8_t> fr3 =
        published(kjmtest::CacheQMgr("FR3", "TO.FR3", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | rfxQMF_REPOS));
    ClusterRecord fr3Full = kjmtest::CacheCluster(kFull, rfxQMF_REPOS);
    std::vector<uint8_t> qm4 = published(kjmtest::CacheQMgr("QM4", "TO.QM4"));
    ClusterRecord qm4Full = kjmtest::CacheCluster(kFull);
    rfxCLUSTER_Q app = kjmtest::CacheQueue("APP.Q", "QM4");
    ClusterRecord appFull = kjmtest::CacheCluster(kFull);
    fr3Full.ExpiryTime = qm4Full.ExpiryTime = appFull.ExpiryTime = expiry;
    appFull.Sequence = 9;
    auto *fr3Body = reinterpret_cast<rfxCLUSTER_Q_MGR *>(fr3.data());
    auto *qm4Body = reinterpret_cast<rfxCLUSTER_Q_MGR *>(qm4.data());
    if (rfxAddCLQMGR(&wa, h, 0, fr3Body, &fr3Full, nullptr) != 0 ||
        rfxAddCLQMGR(&wa, h, 0, qm4Body, &qm4Full, nullptr) != 0 ||
        rfxAddCLQ(&wa, h, 0, &app, &appFull, nullptr) != 0)
      return 20;
  }
  CLSUB waiting{};
  std::memcpy(waiting.StrucId, "RFSB", 4);
  waiting.Repository = 1;
  waiting.Length = sizeof waiting;
  waiting.SubFlags = rrmSUB_LOCAL | rrmSUB_CLUSQ | rrmSUB_NO_ACK;
  kjmtest::CacheField(waiting.SubName, 48, "WAITING.Q");
  kjmtest::CacheField(waiting.QMgrIdentifier, 48, "QM3_ID");
  kjmtest::CacheField(waiting.ClusterName, 48, kAlpha);
  waiting.SubId[0] = 7;
  waiting.SubId[1] = 8;
  waiting.ExpiryTime = expiry;
  if (rfxAddCLSUB(&wa, h, 0, &waiting, nullptr) != 0) return 15;
  CLSUB subscribed = waiting;
  kjmtest::CacheField(subscribed.SubName, 48, "SUBBED.Q");
  subscribed.SubId[0] = subscribed.SubId[1] = 21;
  if (rfxAddCLSUB(&wa, h, 0, &subscribed, nullptr) != 0) return 15;
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  ctx.Cache = h;
  if (rrmLoadQmgrRecord(&wa, &ctx) != 0) return 16;
  kjmtest::CacheField(ctx.Record.FullRepositoryClusters[0], 48, kFull);
  ctx.Record.FullRepositoryCount = 1;
  ctx.Record.Flags = 0x2;  // heard from a full repository
  if (rrmWriteQmgrRec(&wa, &ctx) != 0) return 17;
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  if (cc != KJCC_OK) return 18;
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 19;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// What one request is made of.
struct Publication {
  const char *row;
  int32_t code;
  const char *queue;      // the queue, or the subscribed name
  const char *sender;     // "self" for this queue manager, else an identifier
  const char *dest;       // "self", or another identifier
  const char *cluster;    // nullptr: no cluster listed
  uint32_t sequence;
  const char *description;
  const char *channel;
  uint32_t subId;
};

// Builds the request as the sending repository would.
std::vector<uint8_t> Build(const Publication &p, const std::string &self) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, kjmtest::kQM);
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  const std::string sender = std::string(p.sender) == "self" ? self : Padded(p.sender, 48);
  std::memcpy(ctx.QMgrId, sender.data(), 48);
  rrmCOMMON common;
  std::memset(&common, ' ', sizeof common);
  const std::string dest = std::string(p.dest) == "self" ? self : Padded(p.dest, 48);
  std::memcpy(common.DestQMgrId, dest.data(), 48);
  kjmtest::CacheField(common.ChannelName, 20, p.channel != nullptr ? p.channel : "TO.QM2");
  const std::string cluster = Padded(p.cluster != nullptr ? p.cluster : "", 48);
  ReturnCode rc = 0;
  if (p.code == 1000 || p.code == 1004) {
    rfxCLUSTER_Q q = kjmtest::CacheQueue(p.queue, "QM2");
    std::memcpy(q.Wqr.QMgrIdentifier, sender.data(), 48);
    kjmtest::CacheField(q.Wqr.QDesc, 64, p.description != nullptr ? p.description : "");
    ClusterRecord r = kjmtest::CacheCluster(cluster);
    r.Sequence = p.sequence;
    r.SubId[0] = p.subId;
    r.SubId[1] = p.subId;
    // A publication answering a subscription carries a lifetime of its own (two hours) beside the
    // message's (one).
    r.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + (p.subId != 0 ? 7200 : 3600);
    rc = rrmMakePCF(&wa, &ctx, p.code, &common, &q, &r, cluster.c_str(), r.ExpiryTime);
  } else {
    CLSUB s{};
    s.SubFlags = p.code == 1002 ? rrmSUB_CLUSQ : rrmSUB_CLUSQMGRNAME;
    kjmtest::CacheField(s.SubName, 48, p.queue);
    s.Sequence = p.sequence;
    s.SubId[0] = p.subId;
    s.SubId[1] = p.subId + 1;
    rc = rrmMakePCF(&wa, &ctx, p.code, &common, &s, nullptr, cluster.c_str(), 0);
  }
  std::vector<uint8_t> m;
  if (rc == 0) m.assign(ctx.PubBuffer, ctx.PubBuffer + ctx.PubLength);
  std::free(ctx.PubBuffer);
  rrmFreePubSet(&ctx);
  if (p.cluster == nullptr && m.size() > 72) {
    // No cluster listed: the last parameter (5500) keeps no name.
    uint8_t *last = m.data() + m.size() - 72;
    const int32_t shorter = 24, none = 0;
    std::memcpy(last + 4, &shorter, 4);
    std::memcpy(last + 16, &none, 4);
    m.resize(m.size() - 48);
  }
  return m;
}

// The table of the publications test, in the order they are put.
const std::vector<Publication> &Publications() {
  static const std::vector<Publication> rows = {
      // Local definitions.
      {"local, in no cluster", 1000, "L.NONE", "self", "self", nullptr, 0, nullptr, nullptr, 0},
      {"local, first", 1000, "L.Q", "self", "self", kAlpha, 0, "first", nullptr, 0},
      {"local, unchanged", 1000, "L.Q", "self", "self", kAlpha, 0, "first", nullptr, 0},
      {"local, changed", 1000, "L.Q", "self", "self", kAlpha, 0, "second", nullptr, 0},
      // Publications of another queue manager.
      {"unheld cluster", 1000, "R.UNHELD", "QM2_ID", "self", kAlpha, 10, nullptr, nullptr, 0},
      {"addressed elsewhere", 1000, "R.ELSE", "QM2_ID", "OTHER_ID", kFull, 10, nullptr, nullptr, 0},
      {"subscribed to", 1000, "SUBBED.Q", "QM2_ID", "self", kAlpha, 40, "subbed", nullptr, 21},
      {"full, first", 1000, "R.FULL", "QM2_ID", "self", kFull, 100, "first", nullptr, 0},
      {"full, equal number", 1000, "R.FULL", "QM2_ID", "self", kFull, 100, "equal", nullptr, 0},
      {"full, older number", 1000, "R.FULL", "QM2_ID", "self", kFull, 99, "older", nullptr, 0},
      {"near the top", 1000, "R.WRAP", "QM2_ID", "self", kFull, 0xFFFFFFFFu - 1000, "top", nullptr, 0},
      {"beyond the window", 1000, "R.WRAP", "QM2_ID", "self", kFull, 8000000, "beyond", nullptr, 0},
      {"wrapped round", 1000, "R.WRAP", "QM2_ID", "self", kFull, 5, "wrapped", nullptr, 0},
      // Subscriptions.
      {"subscription", 1002, "APP.Q", "QM2_ID", "self", kFull, 5, nullptr, nullptr, 1},
      {"subscription repeated", 1002, "APP.Q", "QM2_ID", "self", kFull, 5, nullptr, nullptr, 1},
      {"subscription renewed", 1002, "APP.Q", "QM2_ID", "self", kFull, 6, nullptr, nullptr, 1},
      {"subscription in a partial cluster", 1002, "APP.P", "QM2_ID", "self", kAlpha, 5, nullptr, nullptr, 3},
      {"everything over its channel", 1003, "*", "QM2_ID", "self", kFull, 1, nullptr, "TO.QM2", 5},
      {"everything over another channel", 1003, "*", "QM2_ID", "self", kFull, 1, nullptr, "TO.NOBODY", 11},
      {"everything, partial", 1003, "*", "QM2_ID", "self", kAlpha, 1, nullptr, "TO.QM2", 13},
      {"empty answer", 1023, "WAITING.Q", "QM3_ID", "self", kAlpha, 1, nullptr, nullptr, 7},
      // Deletes: a local one lists no cluster and deletes every record; another's, the listed one.
      {"local delete", 1004, "L.Q", "self", "self", nullptr, 0, "second", nullptr, 0},
      {"remote delete", 1004, "R.FULL", "QM2_ID", "self", kFull, 101, "first", nullptr, 0},
      // Done: the marker's publication says every request before it was handled.
      {"marker", 1000, "MARKER.Q", "self", "self", kAlpha, 0, nullptr, nullptr, 0},
  };
  return rows;
}

// A 1000 carrying only its common parameters; and one whose first parameter's length is not a
// multiple of 4 (read past, it would run off its end).
std::vector<uint8_t> Bare(const std::string &self) {
  std::vector<uint8_t> m = Build({"", 1000, "BARE.Q", "QM2_ID", "self", kFull, 1, nullptr, nullptr, 0}, self);
  KJCFH h;
  std::memcpy(&h, m.data(), sizeof h);
  // Keep the common block (5514, 5502, 5515, 5517 and 5500) and nothing else.
  std::vector<uint8_t> out(m.begin(), m.begin() + 36);
  int32_t kept = 0;
  for (size_t at = 36; at + 12 <= m.size();) {
    int32_t length = 0, id = 0;
    std::memcpy(&length, m.data() + at + 4, 4);
    std::memcpy(&id, m.data() + at + 8, 4);
    if (id == 5514 || id == 5502 || id == 5515 || id == 5517 || id == 5500) {
      out.insert(out.end(), m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + length));
      ++kept;
    }
    at += static_cast<size_t>(length);
  }
  h.ParameterCount = kept;
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

std::vector<uint8_t> Malformed(const std::string &self) {
  std::vector<uint8_t> m = Build({"", 1000, "BAD.Q", "QM2_ID", "self", kFull, 1, nullptr, nullptr, 0}, self);
  const int32_t odd = 13;
  std::memcpy(m.data() + 36 + 4, &odd, 4);
  return m;
}

// argv[1]: "table" (the rows above with the two damaged ones before the marker) or "invalid".
KJM_CHILD(put_publications) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  const std::string self = QMgrIdentifier(app.hconn);
  if (self.empty()) return 11;
  std::vector<std::vector<uint8_t>> requests;
  if (std::string(argv[1]) == "invalid") {
    requests.push_back(Build({"", 1000, "R.NOCLUS", "QM2_ID", "self", nullptr, 3, nullptr, nullptr, 0}, self));
    requests.push_back(Build({"", 1000, "MARKER.Q", "self", "self", kAlpha, 0, nullptr, nullptr, 0}, self));
  } else {
    for (const Publication &p : Publications()) {
      if (std::string(p.row) == "marker") {
        requests.push_back(Bare(self));
        requests.push_back(Malformed(self));
      }
      requests.push_back(Build(p, self));
    }
  }
  for (const auto &r : requests)
    if (r.empty() || !PutRequest(app.hconn, r.data(), static_cast<int32_t>(r.size()))) return 12;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

std::string Trim(const char *text, size_t length) {
  std::string s(text, length);
  const size_t end = s.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// The running cache's queues, their records and the subscriptions as lines, into argv[1].
KJM_CHILD(cache_text) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  std::string text;
  // Each record's lifetime left, in whole hours.
  auto queue = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *out = static_cast<std::string *>(user);
    auto *q = static_cast<rfxCLUSTER_Q *>(body);
    const int64_t t = std::time(nullptr);
    *out += "Q " + Trim(q->Wqr.QName, 48) + " seq=" + std::to_string(q->Sequence) +
            " desc=" + Trim(q->Wqr.QDesc, 64) + "\n";
    for (ClusterRecord *r = rfi::first_record(&q->Wqr, q->Wqr.ClusterRecOffset); r != nullptr;
         r = rfi::next_record(r))
      if ((r->State & rfxSTATE_GONE) == 0)
        *out += "  R " + Trim(r->ClusterName, 48) + " seq=" + std::to_string(r->Sequence) +
                " state=" + std::to_string(r->State) +
                " life=" + std::to_string((int64_t{r->ExpiryTime} - t + 1800) / 3600) + "h\n";
    return 0;
  };
  auto sub = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *out = static_cast<std::string *>(user);
    auto *s = static_cast<CLSUB *>(body);
    char flags[16];
    std::snprintf(flags, sizeof flags, "%#x", s->SubFlags);
    *out += "S " + Trim(s->SubName, 48) + " " + Trim(s->QMgrIdentifier, 48) + " " + Trim(s->ClusterName, 48) +
            " flags=" + flags + " seq=" + std::to_string(s->Sequence) + "\n";
    return 0;
  };
  if (rfxEnumCLQ(&wa, h, 0, queue, &text, 0) != 0 || rfxEnumCLSUB(&wa, h, 0, sub, &text, 0) != 0) return 12;
  std::ofstream(argv[1]) << text;
  if (rfxDisconnectCache(&wa, h) != 0) return 13;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// Names the dead-letter queue (argv[1] "name"), or writes the reasons of its messages to argv[2].
KJM_CHILD(dead_letters) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (std::string(argv[1]) == "name")
    return app.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, "SYSTEM.DEAD.LETTER.QUEUE").compCode == 0 ? 0 : 11;
  app.queue = "SYSTEM.DEAD.LETTER.QUEUE";
  if (app.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 12;
  std::string reasons;
  for (;;) {
    std::string data;
    if (app.Get(KJGMO_NO_SYNCPOINT, &data).compCode != 0) break;
    int32_t reason = 0;
    if (data.size() >= 12) std::memcpy(&reason, data.data() + 8, 4);
    reasons += std::to_string(reason) + "\n";
  }
  app.Close();
  std::ofstream(argv[2]) << reasons;
  return 0;
}

// Changes the repository manager makes itself (restating a queue, removing it from one cluster),
// applied directly to a cache this process owns, one row a line into argv[1]: the code, the
// publications of the row (cluster:code:number) and the queue's records (cluster:number:state),
// numbers near the current time written as NOW+n.
KJM_CHILD(own_changes) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  kjmtest::CacheField(ctx.QMgrId, 48, "SELF_ID");
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &ctx.Cache) != 0 || rfxOwnCache(&wa, ctx.Cache) != 0) return 11;
  CacheHandle *h = ctx.Cache;
  fakeputs::kernel().Cache = h;
  rfxCLUSTER_Q_MGR me = kjmtest::CacheQMgr("SELF", "TO.SELF", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  rfxCLUSTER_Q_MGR *cached = nullptr;
  ClusterRecord alpha = kjmtest::CacheCluster("ALPHA"), beta = kjmtest::CacheCluster("BETA");
  if (rfxAddCLQMGR(&wa, h, 0, &me, &alpha, &cached) != 0 || rfxAddCLQMGR(&wa, h, 0, cached, &beta, nullptr) != 0)
    return 12;
  h->Header->Flags |= rrmHF_HEARD_FROM_FULL;
  h->Header->Flags &= ~rrmHF_RECONCILE_PENDING;  // as after the first reconcile, until said otherwise
  const uint32_t t0 = static_cast<uint32_t>(std::time(nullptr));
  auto number = [&](uint32_t n) {
    return n >= t0 - 5 && n <= t0 + 5000 ? "NOW+" + std::to_string(n - t0) : std::to_string(n);
  };
  std::string out;
  auto apply = [&](const char *queue, int32_t kind, std::vector<std::string> clusters, const char *description) {
    rfxCLUSTER_Q q = kjmtest::CacheQueue(queue, "SELF");
    q.Wqr.QFlags = rfxQF_LOCAL;
    kjmtest::CacheField(q.Wqr.QDesc, 64, description);
    ClusterRecord r{};
    std::string names;
    for (const auto &c : clusters) names += Padded(c, 48);
    const size_t first = fakeputs::kernel().Tried.size();
    const ReturnCode rc = rrmRecoClq(&wa, &ctx, &q, &r, names.data(), static_cast<int32_t>(clusters.size()), kind,
                                     rrmORIGIN_HERE);
    char code[16];
    std::snprintf(code, sizeof code, "%#x", rc);
    out += std::string(code) + " pubs=";
    // Each publication asked of the cluster's full repositories (none is known here: each is tried
    // and left, as with no repository to reach).
    for (size_t i = first; i < fakeputs::kernel().Tried.size(); ++i) {
      const fakeputs::Sent &p = fakeputs::kernel().Tried[i];
      kjmtest::cluster::ClusterMessage m;
      if (p.Mode != 0x5200u || p.Second || !kjmtest::cluster::DecodeClusterRequest(p.Body.data(), p.Body.size(), &m))
        continue;
      // The subscription to the queue's name placed alongside (1002) is no publication of the row.
      if (m.Code != 1002 && m.Code != 1003) out += m.Cluster + ":" + std::to_string(m.Code) + ":" + number(m.Sequence) + ",";
    }
    out += " records=";
    rfxCLUSTER_Q *current = nullptr;
    int32_t found = 0;
    (void)rrmGetCurClq(&wa, &ctx, &q, &found, &current);
    for (ClusterRecord *x = current != nullptr ? rfi::first_record(&current->Wqr, current->Wqr.ClusterRecOffset)
                                               : nullptr;
         x != nullptr; x = rfi::next_record(x))
      if ((x->State & rfxSTATE_GONE) == 0)
        out += Trim(x->ClusterName, 48) + ":" + number(x->Sequence) + ":" + std::to_string(x->State) +
               ((x->Flags & rfxNOT_RECONCILED) != 0 ? ":nr" : "") + ",";
    out += "\n";
  };
  apply("L.Q", rrmCHANGE_ADD, {"ALPHA"}, "d1");
  apply("L.Q", rrmCHANGE_ADD, {"ALPHA"}, "d1");
  apply("L.Q", rrmCHANGE_RESTATE, {"ALPHA"}, "d1");
  apply("L.Q", rrmCHANGE_ADD, {"ALPHA", "BETA"}, "d1");
  ctx.SequenceFloor = t0;  // a refresh
  apply("L.Q", rrmCHANGE_RESTATE, {"ALPHA"}, "d1");
  // The floor counts for restatements and removals, and for changes only while the first
  // reconcile is pending.
  ctx.Flags &= ~rrmRECONCILE_WHEN_EMPTY;
  ctx.SequenceFloor = t0 + 1000;
  apply("L.Q", rrmCHANGE_ADD, {"ALPHA", "BETA"}, "d2");
  apply("L.Q", rrmCHANGE_REMOVE_ONE, {"BETA"}, "d2");
  apply("L.Q", rrmCHANGE_ADD, {}, "d2");
  apply("GONE.Q", rrmCHANGE_DELETE, {}, "");
  apply("G.Q", rrmCHANGE_ADD, {"GAMMA"}, "");
  h->Header->Flags |= rrmHF_RECONCILE_PENDING;
  apply("NR.Q", rrmCHANGE_ADD, {"ALPHA"}, "");
  h->Header->Flags &= ~rrmHF_RECONCILE_PENDING;
  apply("NR.Q", rrmCHANGE_RESTATE, {"ALPHA"}, "");
  // Published while no full repository could be reached; by its delete one can, and the delete
  // reaching it is kept in the deleted record, which must stay deleted.
  apply("P.Q", rrmCHANGE_ADD, {"ALPHA"}, "");
  rfxCLUSTER_Q_MGR full = kjmtest::CacheQMgr("FR", "TO.FR", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | rfxQMF_REPOS);
  ClusterRecord fullIn = kjmtest::CacheCluster("ALPHA", rfxQMF_REPOS | rfxQMF_CLUSSDR_AUTO);
  if (rfxAddCLQMGR(&wa, h, 0, &full, &fullIn, nullptr) != 0) return 14;
  apply("P.Q", rrmCHANGE_DELETE, {}, "");
  std::ofstream(argv[1]) << out;
  std::free(ctx.PubBuffer);
  rrmFreePubSet(&ctx);
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 13;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// Queues of this queue manager defined in a cluster before the repository manager starts: an
// alias, a queue-manager alias (a remote definition without a remote queue name) and a local
// queue in no cluster.
KJM_CHILD(define_cluster_queues) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (app.DefineObject(0x40001, "RECO.ALIAS", {{5, 0}, {6, 0}, {9, 0}, {10, 0}, {45, 1}, {61, 0}},
                       {{2013, "", 64}, {2002, "L.Q", 48}, {2029, kAlpha, 48}, {2030, "", 48}})
          .compCode != 0)
    return 11;
  if (app.DefineObject(kjmtest::kRemoteQueueType, "RECO.QMALIAS", {{5, 0}, {6, 0}, {10, 0}, {45, 1}, {61, 0}},
                       {{2013, "", 64}, {2017, "QM9", 48}, {2018, "", 48}, {2024, "", 48}, {2029, kAlpha, 48},
                        {2030, "", 48}})
          .compCode != 0)
    return 12;
  if (app.Define("RECO.NONE").compCode != 0) return 13;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

class ClusterQueueChanges : public kjmtest::cluster::RepositoryRun {
 protected:
  void TearDown() override {
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    RepositoryRun::TearDown();
  }
  // The cache made and restored, the repository manager running and keeping what it publishes.
  void Prepare(const std::vector<std::string> &variant = {}) {
    ASSERT_NO_FATAL_FAILURE(StartOver("prepare_cache", variant));
  }
  std::string Cache() { return Dumped("cache_text"); }
};

TEST_F(ClusterQueueChanges, PublicationsAndSubscriptionsOnTheCommandQueueChangeTheCacheByTheirNumbers) {
  ExpectFfst("RM161001");  // the request without its queue's parameters
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("dead_letters", {"name"}).Wait()), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_publications", {"table"}).Wait()), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Published().find("name=MARKER.Q") != std::string::npos; }))
      << Published() << ErrorLog();
  const std::string published = Published(), cache = Cache(), log = ErrorLog();
  SCOPED_TRACE("published:\n" + published + "cache:\n" + cache);

  // Local definitions: one in no cluster changes nothing; the first is numbered 1 and published to
  // two repositories (a partial repository); the same again publishes nothing; a change takes 2.
  EXPECT_EQ(cache.find("L.NONE"), std::string::npos);
  EXPECT_EQ(Lines(published, {"name=L.NONE"}).size(), 0u);
  const auto local = Lines(published, {"sent code=1000 name=L.Q ", "cluster=ALPHA", "to=FRA "});
  ASSERT_EQ(local.size(), 2u);
  EXPECT_NE(local[0].find("seq=1"), std::string::npos);
  EXPECT_NE(local[1].find("seq=2"), std::string::npos);
  EXPECT_EQ(Lines(published, {"sent code=1000 name=L.Q ", "cluster=ALPHA", "to=FRB "}).size(), 2u);
  EXPECT_EQ(Lines(published, {"name=L.Q ", "seq=2"}).size(), 2u) << "once to each repository";

  // Deleted here: every record, with the next number, published as a delete.
  EXPECT_EQ(Lines(published, {"sent code=1004 name=L.Q ", "cluster=ALPHA", "seq=3"}).size(), 2u);
  EXPECT_NE(cache.find("  R ALPHA seq=3 state=8 life=720h\n"), std::string::npos);
  // Another queue manager's publication: for a cluster this partial repository holds no
  // subscription in, AKJ9428 and nothing stored; addressed elsewhere, AKJ9412.
  EXPECT_EQ(Count(log, "AKJ9428"), 1u) << log;
  EXPECT_EQ(cache.find("R.UNHELD"), std::string::npos);
  // One this partial repository subscribed to: stored with the number and lifetime sent, and the
  // hosting queue manager, not subscribed to before, subscribed to by identifier in ALPHA (FULL
  // holds everything here): the queue's subscription then waits for QM2's own publication.
  // Records of the full repository's cluster live as long as the message that brought them, and
  // this queue manager's own the publication lifetime (30 days).
  EXPECT_NE(cache.find("Q SUBBED.Q seq=40 desc=subbed\n  R ALPHA seq=40 state=1 life=2h\n"), std::string::npos);
  EXPECT_EQ(Lines(published, {"sent code=1003 name=QM2_ID ", "to=FRA "}).size(), 1u);
  EXPECT_EQ(Lines(published, {"sent code=1003 name=QM2_ID ", "cluster=ALPHA"}).size(), 2u);
  EXPECT_EQ(Lines(cache, {"S SUBBED.Q QM2_ID ALPHA flags=0x2025"}).size(), 1u);
  EXPECT_EQ(Count(log, "AKJ9412"), 1u) << log;
  EXPECT_EQ(cache.find("R.ELSE"), std::string::npos);
  // In the full repository's cluster: stored, forwarded to the other full repositories with this
  // queue manager as sender, and offered to the subscribers; an equal or older number is ignored.
  // Deleted later by QM2 with a newer number: the record marked, the delete forwarded.
  EXPECT_NE(cache.find("Q R.FULL seq=100 desc=first\n  R FULL seq=101 state=8 life=1h\n"), std::string::npos);
  EXPECT_EQ(Lines(published, {"sent code=1004 name=R.FULL", "seq=101", "to=FR2 "}).size(), 1u);
  EXPECT_EQ(Lines(published, {"sent code=1000 name=R.FULL", "cluster=FULL", "seq=100", "to=FR2 "}).size(), 1u);
  EXPECT_EQ(Lines(published, {"name=R.FULL", "to=QM2 "}).size(), 0u) << "R.FULL has no subscriber";
  EXPECT_EQ(Lines(published, {"name=R.FULL", "seq=99"}).size(), 0u);
  // Near the top of the numbers, 8000000 lies beyond the window and loses; 5 has wrapped round and wins.
  EXPECT_NE(cache.find("Q R.WRAP seq=5 desc=wrapped\n  R FULL seq=5 state=1 life=1h\n"), std::string::npos);
  EXPECT_EQ(Lines(published, {"sent code=1000 name=R.WRAP", "seq=8000000"}).size(), 0u);
  EXPECT_EQ(Lines(published, {"sent code=1000 name=R.WRAP", "to=FR2 seq=5"}).size(), 1u);

  // Subscriptions from QM2: stored and answered once; repeated, nothing; renewed with a higher
  // number, replaced without a second answer; in a cluster this queue manager is no full
  // repository of, AKJ9432.
  EXPECT_EQ(Lines(cache, {"S APP.Q QM2_ID FULL", "seq=6"}).size(), 1u);
  EXPECT_EQ(Lines(cache, {"S APP.Q QM2_ID FULL"}).size(), 1u);
  EXPECT_EQ(Lines(published, {"sent code=1023 name=APP.Q", "target=QM2_ID"}).size(), 1u)
      << "answered once, empty: no APP.Q is known";
  EXPECT_EQ(cache.find("S APP.P"), std::string::npos);
  EXPECT_EQ(Count(log, "AKJ9432"), 1u) << log;
  // Everything in a cluster: served only in the full repository's cluster over a channel of it.
  EXPECT_EQ(Lines(cache, {"S * QM2_ID FULL"}).size(), 1u);
  EXPECT_EQ(Lines(published, {"sent code=1023 name=*", "target=QM2_ID"}).size(), 1u)
      << "answered once, empty: this queue manager's receiver is no repository's here";
  EXPECT_EQ(Lines(cache, {"S * QM2_ID ALPHA"}).size(), 0u);

  // The empty answer: the waiting subscription is acknowledged without publications, by QM3.
  EXPECT_EQ(Lines(cache, {"S WAITING.Q QM3_ID ALPHA flags=0x1045"}).size(), 1u) << cache;

  // The request without its queue's parameters: AKJ9413 and a report with the mask received; the
  // damaged one dead-lettered with 280.
  EXPECT_EQ(Count(log, "AKJ9413"), 1u) << log;
  EXPECT_NE(Reports().find("Received mask"), std::string::npos);
  EXPECT_EQ(Count(log, "AKJ9434"), 1u) << log;
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("dead_letters", {"read", path("dlq.txt")}).Wait()), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("dlq.txt")), "280\n");
  EXPECT_EQ(cache.find("BAD.Q"), std::string::npos);
  EXPECT_EQ(cache.find("BARE.Q"), std::string::npos);

  EXPECT_EQ(Count(log, "AKJ9448"), 0u) << "a request restarted the repository manager: " << log;
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

// Another queue manager's change always names its clusters: one that names none is refused as
// damaged, never taken for an invalid change that restarts the repository manager (which would let
// anyone who can send to this queue manager keep it restarting).
TEST_F(ClusterQueueChanges, APublicationListingNoClusterIsDeadLetteredWithoutARestart) {
  // Were it to restart, the wait of 600 seconds scaled down.
  setenv("KJM_CHANNEL_TIME_SCALE", "0.002", 1);
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("dead_letters", {"name"}).Wait()), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_publications", {"invalid"}).Wait()), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Published().find("name=MARKER.Q") != std::string::npos; }))
      << Published() << ErrorLog();
  const std::string log = ErrorLog();
  EXPECT_EQ(Count(log, "AKJ9415"), 0u) << log;
  EXPECT_EQ(Count(log, "AKJ9448"), 0u) << log;
  EXPECT_EQ(Count(log, "AKJ9434"), 1u) << log;
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("dead_letters", {"read", path("dlq.txt")}).Wait()), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("dlq.txt")), "280\n");
  EXPECT_EQ(Cache().find("R.NOCLUS"), std::string::npos);
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
  unsetenv("KJM_CHANNEL_TIME_SCALE");
}

TEST_F(ClusterQueueChanges, TheRepositorysOwnChangesNumberFromTheHeldQueueOrTheRefreshFloor) {
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("own_changes", {path("rows.txt")}).Wait()), 0);
  End();
  const std::vector<std::string> want = {
      // A first definition is numbered 1; the same again publishes nothing; restated, 2.
      "0 pubs=ALPHA:1000:1, records=ALPHA:1:1,",
      "0 pubs= records=ALPHA:1:1,",
      "0 pubs=ALPHA:1000:2, records=ALPHA:2:1,",
      // A second cluster: a new record there only.
      "0 pubs=BETA:1000:3, records=BETA:3:1,ALPHA:2:1,",
      // After a refresh, a restatement takes the floor: the current time.
      "0 pubs=ALPHA:1000:NOW+0, records=BETA:3:1,ALPHA:NOW+0:1,",
      // A change without the reconcile pending counts on from the held number, not the floor.
      "0 pubs=ALPHA:1000:NOW+1,BETA:1000:NOW+1, records=BETA:NOW+1:1,ALPHA:NOW+1:1,",
      // Removed from one cluster: deleted there with the floor, published as a delete.
      "0 pubs=BETA:1004:NOW+1000, records=BETA:NOW+1000:8,ALPHA:NOW+1:1,",
      // Defined again in no cluster: every live record goes, numbered on from the queue's.
      "0 pubs=ALPHA:1004:NOW+2, records=BETA:NOW+1000:8,ALPHA:NOW+2:8,",
      // A delete of a queue never held changes nothing.
      "0 pubs= records=",
      // Stored for a cluster this queue manager has no cluster-receiver in, but not published.
      "0 pubs= records=GAMMA:1:1,",
      // Stored while the cache waits for its first reconcile, a record is marked; restated (with
      // the floor) after it, no longer.
      "0 pubs=ALPHA:1000:1, records=ALPHA:1:1:nr,",
      "0 pubs=ALPHA:1000:NOW+1000, records=ALPHA:NOW+1000:1,",
      // A delete that reached a full repository: the record stays deleted.
      "0 pubs=ALPHA:1000:1, records=ALPHA:1:1,",
      "0 pubs=ALPHA:1004:2, records=ALPHA:2:8,",
  };
  std::string expected;
  for (const auto &w : want) expected += w + "\n";
  EXPECT_EQ(kjmtest::ReadFile(path("rows.txt")), expected);
  EXPECT_NE(Reports().find("AKJ9419"), std::string::npos) << Reports();
}

TEST_F(ClusterQueueChanges, TheRunningRepositoryManagersFirstReconcilePublishesTheQueuesDefinedInACluster) {
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("define_cluster_queues").Wait()), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("prepare_cache").Wait()), 0);
  End();
  setenv("AKJ_RECORD_PUBLISHING", "1", 1);
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Published().find("name=RECO.QMALIAS") != std::string::npos; }))
      << Published() << ErrorLog();
  const std::string published = Published();
  EXPECT_EQ(Lines(published, {"sent code=1000 name=RECO.ALIAS ", "cluster=ALPHA", "to=FRA "}).size(), 1u) << published;
  EXPECT_EQ(Lines(published, {"sent code=1000 name=RECO.QMALIAS ", "cluster=ALPHA", "to=FRA "}).size(), 1u)
      << published;
  EXPECT_EQ(Lines(published, {"name=RECO.NONE"}).size(), 0u);
  // The own cluster-receiver is defined: re-established, not deleted.
  EXPECT_EQ(Lines(published, {"code=1005"}).size(), 0u) << published;
  EXPECT_EQ(Count(ErrorLog(), "AKJ9448"), 0u) << ErrorLog();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

// ---- subscribers served by the full repository --------------------------------------------------

// The requests of the subscriber QM5 and of QM4, which hosts APP.Q, in the order they are put: QM5
// joins FULL, subscribes to its full repositories and two queues; QM4 publishes APP.Q; QM5's
// automatic sender goes (its subscriptions are held) while APP.Q changes again, and comes back;
// last, a publication that expires within a second, and the marker.
KJM_CHILD(put_subscribers) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  const std::string self = QMgrIdentifier(app.hconn);
  if (self.empty()) return 11;
  auto csa = [&](int32_t code, uint32_t sequence) {
    kjmtest::cluster::Def d = kjmtest::cluster::Publisher("QM5", "TO.QM5");
    d.cluster = kFull;
    d.sequence = sequence;
    return kjmtest::cluster::Build(code, d, self);
  };
  auto sub = [&](int32_t code, const char *name, uint32_t id) {
    return Build({"", code, name, "QM5_UUID", "self", kFull, 1, nullptr, "TO.QM5", id}, self);
  };
  auto pub = [&](const char *queue, uint32_t sequence) {
    return Build({"", 1000, queue, "QM4_ID", "self", kFull, sequence, "by QM4", nullptr, 0}, self);
  };
  const std::vector<std::pair<std::vector<uint8_t>, int32_t>> requests = {
      {csa(1001, 1), 36000},        {sub(1003, "*", 31), 36000},       {sub(1002, "APP.Q", 33), 36000},
      {sub(1002, "SHORT.Q", 35), 36000}, {pub("APP.Q", 10), 36000},    {csa(1005, 2), 36000},
      {pub("APP.Q", 11), 36000},    {csa(1001, 3), 36000},             {pub("SHORT.Q", 10), 15},
      {sub(1002, "MARKER.Q", 37), 36000},
  };
  for (const auto &[r, expiry] : requests)
    if (r.empty() || !PutRequest(app.hconn, r.data(), static_cast<int32_t>(r.size()), expiry)) return 12;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The requests on the cluster transmission queue, one a line into argv[1]: <code> <name> to=<5502>.
KJM_CHILD(transmitted) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  std::string out;
  for (auto &m : kjmtest::cluster::BrowseClusterMessages(app.hconn))
    out += std::to_string(m.Code) + " " + m.Name + " to=" + m.Destination + "\n";
  std::ofstream(argv[1]) << out;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

TEST_F(ClusterQueueChanges, AFullRepositoryAnswersAndForwardsToASubscriberOnlyWhileItCanReachIt) {
  ASSERT_NO_FATAL_FAILURE(Prepare({"answers"}));
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_subscribers").Wait()), 0);
  // What went to other queue managers: the transmission queue's requests.
  auto sent = [&] {
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("transmitted", {path("transmitted.txt")}).Wait()), 0);
    return kjmtest::ReadFile(path("transmitted.txt"));
  };
  ASSERT_TRUE(kjmtest::Eventually([&] { return sent().find("1023 MARKER.Q to=QM5_UUID") != std::string::npos; }))
      << sent() << ErrorLog();
  const std::string out = sent(), cache = Cache();
  SCOPED_TRACE("sent:\n" + out + "cache:\n" + cache);

  // "*" is answered with the cluster's full repositories alone, once: QM4 and QM2 are none, and
  // the answer is not repeated when the subscriber comes back.
  EXPECT_EQ(Lines(out, {"1001 FR3 to=QM5_UUID"}).size(), 1u);
  EXPECT_EQ(Lines(out, {"1001 QM4 "}).size(), 0u);
  EXPECT_EQ(Lines(out, {"1001 QM2 "}).size(), 0u);
  // APP.Q: answered at once, forwarded when QM4 publishes it, not while QM5 has no automatic
  // sender, and answered again when its sender is known once more.
  EXPECT_EQ(Lines(out, {"1000 APP.Q to=QM5_UUID"}).size(), 3u);
  // SHORT.Q: nothing known when subscribed, nor when released (the second empty answer shows the
  // release); its publication expires within the next second and goes to nobody.
  EXPECT_EQ(Lines(out, {"1023 SHORT.Q to=QM5_UUID"}).size(), 2u);
  EXPECT_EQ(Lines(out, {"1000 SHORT.Q to=QM5_UUID"}).size(), 0u);
  // What this full repository stores of FULL goes on to the other full repository it has a
  // channel defined to, the short-lived publication too.
  EXPECT_EQ(Lines(out, {"1000 SHORT.Q to=FR2_ID"}).size(), 1u);
  EXPECT_EQ(Lines(out, {"1000 APP.Q to=FR2_ID"}).size(), 2u);
  // The subscriptions themselves stay QM5's, released again.
  EXPECT_EQ(Lines(cache, {"S APP.Q QM5_UUID FULL flags=0x24"}).size(), 1u);
  EXPECT_EQ(Lines(cache, {"S * QM5_UUID FULL flags=0x30"}).size(), 1u);
  EXPECT_EQ(Count(ErrorLog(), "AKJ9448"), 0u) << ErrorLog();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

}  // namespace
