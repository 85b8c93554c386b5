// The reconcile of the cache with this queue manager's own definitions, run by a process connected
// to a running queue manager that defines the objects through administration: what becomes of the
// repository attributes, which queues are published with which cluster type, and which of the
// objects the cache held before (marked as a restore marks them) go as no longer defined.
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
#include "cache_reconcile.h"
#include "cluster_cache_records.h"
#include "cluster_queue_changes.h"
#include "exit_status.h"
#include "fake_cluster_puts.h"
#include "queue_manager_fixture.h"
#include "repository_run.h"
#include "status/channel_status_table.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

constexpr int32_t kAliasQueueType = 0x40001;
constexpr int32_t kNamelistType = 1024;

std::string Trim(const char *text, size_t length) {
  std::string s(text, strnlen(text, length));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A cache set this process owns with a repository context over it, as the repository manager
// holds them; given up without the checkpoint, the connection then ended.
struct OwnedCache {
  ChannelWorkArea wa;
  RepositoryContext ctx;
  bool ok = false;
  explicit OwnedCache(KJHCONN hconn) : wa(kjmtest::CacheWorkArea(hconn, kjmtest::kQM)) {
    rrmInitContext(&ctx);
    kjmtest::CacheField(ctx.QMgrId, 48, "SELF_ID");
    ok = rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &ctx.Cache) == 0 && rfxOwnCache(&wa, ctx.Cache) == 0;
    // This process is no repository manager the queue manager started: its puts to other queue
    // managers are resolved over its own cache.
    fakeputs::kernel() = fakeputs::Kernel{};
    fakeputs::kernel().Cache = ctx.Cache;
  }
  bool Close(KJHCONN *hconn) {
    std::free(ctx.PubBuffer);
    rrmFreePubSet(&ctx);
    ctx.PubBuffer = nullptr;
    const bool dropped = kjmtest::DropWithoutCheckpoint(&wa, ctx.Cache);
    int32_t cc = 0, reason = 0;
    KJDISC(hconn, &cc, &reason);
    return dropped;
  }
};

// An object's live records: cluster:state, ":nr" while marked Not Reconciled, each ended by a comma.
std::string RecordsText(void *object, const uint32_t &first) {
  std::string text;
  for (ClusterRecord *r = rfi::first_record(object, first); r != nullptr; r = rfi::next_record(r))
    if ((r->State & rfxSTATE_GONE) == 0)
      text += Trim(r->ClusterName, 48) + ":" + std::to_string(r->State) +
              ((r->Flags & rfxNOT_RECONCILED) != 0 ? ":nr" : "") + ",";
  return text;
}

// The calls of the function kept by the recorder since it was last cleared.
std::vector<const rrmRecordedCall *> Recorded(const char *function) {
  std::vector<const rrmRecordedCall *> calls;
  for (int32_t i = 0; i < rrmRecordedCount(); ++i)
    if (std::strcmp(rrmRecordedCallAt(i)->Function, function) == 0) calls.push_back(rrmRecordedCallAt(i));
  return calls;
}

// The requests asked of a cluster's full repositories since the last clear, reached or not: one
// each, the second put of a pair left out.
std::vector<kjmtest::cluster::ClusterMessage> AskedOfRepositories() {
  std::vector<kjmtest::cluster::ClusterMessage> asked;
  for (const fakeputs::Sent &p : fakeputs::kernel().Tried) {
    kjmtest::cluster::ClusterMessage m;
    if (p.Mode == 0x5200u && !p.Second && kjmtest::cluster::DecodeClusterRequest(p.Body.data(), p.Body.size(), &m))
      asked.push_back(m);
  }
  return asked;
}

void ClearKept() {
  rrmClearRecorded();
  fakeputs::kernel().Tried.clear();
  fakeputs::kernel().Puts.clear();
}

kjmtest::Outcome DefineNamelist(Application &app, const std::string &name, const std::vector<std::string> &names) {
  std::vector<int32_t> selectors = {KJCA_NAMELIST_DESC, KJCA_NAMES};
  std::string text = Padded("", 64);
  const int32_t head[2] = {static_cast<int32_t>(names.size()), 48};
  text.append(reinterpret_cast<const char *>(head), sizeof head);
  for (const auto &n : names) text += Padded(n, 48);
  ObjectSelector s = Application::Selector(name, kNamelistType);
  std::string like = Padded("", 48);
  std::vector<int32_t> errors(selectors.size(), 0);
  kjmtest::Outcome o;
  lpiSPIDefine(app.hconn, lpiOPTION_NONE, &s, like.data(), static_cast<int32_t>(selectors.size()), selectors.data(),
               0, nullptr, static_cast<int32_t>(text.size()), text.data(), errors.data(), &o.compCode, &o.reason);
  return o;
}

kjmtest::Outcome DefineAlias(Application &app, const std::string &name, const std::string &cluster) {
  return app.DefineObject(kAliasQueueType, name,
                          {{KJIA_INHIBIT_GET, 0}, {KJIA_INHIBIT_PUT, 0}, {KJIA_DEF_PRIORITY, 0},
                           {KJIA_DEF_PERSISTENCE, 0}, {KJIA_SCOPE, 1}, {KJIA_DEF_BIND, 0}},
                          {{KJCA_Q_DESC, "alias", 64}, {KJCA_BASE_Q_NAME, "L.Q", 48}, {KJCA_CLUSTER_NAME, cluster, 48},
                           {KJCA_CLUSTER_NAMELIST, "", 48}});
}

kjmtest::Outcome DefineRemote(Application &app, const std::string &name, const std::string &remoteName,
                              const std::string &cluster) {
  return app.DefineObject(kjmtest::kRemoteQueueType, name,
                          {{KJIA_DEF_PERSISTENCE, 1}, {KJIA_DEF_PRIORITY, 0}, {KJIA_INHIBIT_PUT, 0}, {KJIA_SCOPE, 1},
                           {KJIA_DEF_BIND, 0}},
                          {{KJCA_Q_DESC, "", 64}, {KJCA_REMOTE_Q_MGR_NAME, "QM9", 48},
                           {KJCA_REMOTE_Q_NAME, remoteName, 48}, {KJCA_XMIT_Q_NAME, "", 48},
                           {KJCA_CLUSTER_NAME, cluster, 48}, {KJCA_CLUSTER_NAMELIST, "", 48}});
}

// The repository attributes, a row a line into argv[1]: the name and namelist set, then the
// becoming-a-repository requests the reconcile made (code:cluster) and whether the part's cache
// header flag is set.
KJM_CHILD(repository_rows) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (DefineNamelist(app, "NL.REPOS", {"NLA", "NLB"}).compCode != 0) return 11;
  OwnedCache own(app.hconn);
  if (!own.ok) return 12;
  ChannelWorkArea &wa = own.wa;
  RepositoryContext &ctx = own.ctx;
  struct Row {
    const char *name, *namelist;
  };
  // Administration refuses a name and a namelist together (3089), so the name's precedence over
  // a namelist is not reachable from here.
  const Row rows[] = {{"", "NL.REPOS"}, {"NAMED", ""}, {"", ""}, {"", "NL.MISSING"}};
  std::string out;
  for (const Row &r : rows) {
    for (auto [selector, value] : {std::pair<int32_t, const char *>{KJCA_REPOSITORY_NAME, ""},
                                   {KJCA_REPOSITORY_NAMELIST, r.namelist}, {KJCA_REPOSITORY_NAME, r.name}})
      if (const kjmtest::Outcome o = app.SetQMgr(selector, value); o.compCode != 0) {
        std::ofstream(argv[1]) << out << "set " << selector << " to " << value << ": " << o.reason << "\n";
        return 13;
      }
    ctx.Cache->Header->Flags &= ~rfxHF_REC_QMGR;
    ClearKept();
    const ReturnCode rc = rfxReconcile(&wa, &ctx, rfxREC_QMGR);
    out += std::string(r.name) + "|" + r.namelist + " rc=" + std::to_string(rc) + " ";
    for (const rrmRecordedCall *c : Recorded("rrmRecoBecomeEnd"))
      out += std::to_string(c->Code) + ":" + Trim(c->Cluster, 48) + ",";
    out += " list=";
    for (int32_t i = 0; i < ctx.Record.FullRepositoryCount; ++i)
      out += Trim(ctx.Record.FullRepositoryClusters[i], 48) + ",";
    out += (ctx.Cache->Header->Flags & rfxHF_REC_QMGR) != 0 ? " ran\n" : " not-run\n";
  }
  std::ofstream(argv[1]) << out;
  return own.Close(&app.hconn) ? 0 : 15;
}

// The queues of a cache after a reconcile, into argv[1]: each queue with its cluster type, its
// live records (cluster, state, "nr" while marked Not Reconciled) and the publications made.
KJM_CHILD(queue_reconcile) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (DefineNamelist(app, "NL.TWO", {"ALPHA", "BETA"}).compCode != 0) return 11;
  if (app.Define("L.Q", {}, {{KJCA_CLUSTER_NAME, "ALPHA", 48}}).compCode != 0) return 12;
  if (app.Define("NL.Q", {}, {{KJCA_CLUSTER_NAMELIST, "NL.TWO", 48}}).compCode != 0) return 13;
  if (app.Define("MISSING.NL.Q", {}, {{KJCA_CLUSTER_NAMELIST, "NL.NONE", 48}}).compCode != 0) return 14;
  if (app.Define("NO.CLUSTER.Q").compCode != 0) return 15;
  if (DefineAlias(app, "A.Q", "ALPHA").compCode != 0) return 16;
  if (DefineRemote(app, "R.Q", "THERE.Q", "ALPHA").compCode != 0) return 17;
  if (DefineRemote(app, "QMA.Q", "", "ALPHA").compCode != 0) return 18;

  OwnedCache own(app.hconn);
  if (!own.ok) return 20;
  ChannelWorkArea &wa = own.wa;
  RepositoryContext &ctx = own.ctx;
  CacheHandle *h = ctx.Cache;
  rfxCLUSTER_Q_MGR me = kjmtest::CacheQMgr("SELF", "TO.SELF", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  rfxCLUSTER_Q_MGR *cached = nullptr;
  ClusterRecord alpha = kjmtest::CacheCluster("ALPHA"), beta = kjmtest::CacheCluster("BETA");
  if (rfxAddCLQMGR(&wa, h, 0, &me, &alpha, &cached) != 0 || rfxAddCLQMGR(&wa, h, 0, cached, &beta, nullptr) != 0)
    return 21;
  h->Header->Flags |= rrmHF_HEARD_FROM_FULL;
  // As a restore leaves them: this queue manager's queues of the hardened records, marked until a
  // definition re-establishes them. GONE.Q has no definition any more; L.Q still has one.
  h->Header->Flags |= rrmHF_RECONCILE_PENDING;
  for (const char *name : {"GONE.Q", "L.Q"}) {
    rfxCLUSTER_Q q = kjmtest::CacheQueue(name, "SELF");
    q.Wqr.QFlags = rfxQF_LOCAL;
    ClusterRecord none{};
    if (rrmRecoClq(&wa, &ctx, &q, &none, Padded("ALPHA", 48).data(), 1, rrmCHANGE_ADD, rrmORIGIN_HERE) != 0)
      return 22;
  }
  ClearKept();
  const ReturnCode rc = rfxReconcile(&wa, &ctx, rfxREC_CLQ);
  std::string out = "rc=" + std::to_string(rc) + " pending=" +
                    std::to_string((h->Header->Flags & rrmHF_RECONCILE_PENDING) != 0) +
                    " ran=" + std::to_string((h->Header->Flags & rfxHF_REC_CLQ) != 0) + "\n";
  struct Scope {
    std::string *out;
  } scope{&out};
  auto line = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *q = static_cast<rfxCLUSTER_Q *>(body);
    std::string &o = *static_cast<Scope *>(user)->out;
    o += Trim(q->Wqr.QName, 48) + " type=" + std::to_string(q->Wqr.QType) + " desc=" + Trim(q->Wqr.QDesc, 64) +
         ((q->Wqr.QFlags & rfxNOT_RECONCILED) != 0 ? " nr" : "") + " records=";
    o += RecordsText(&q->Wqr, q->Wqr.ClusterRecOffset) + "\n";
    return 0;
  };
  if (rfxEnumCLQ(&wa, h, 0, line, &scope, 0) != 0) return 23;
  for (const auto &m : AskedOfRepositories()) out += "pub " + std::to_string(m.Code) + " " + m.Name + " " + m.Cluster + "\n";
  std::ofstream(argv[1]) << out;
  return own.Close(&app.hconn) ? 0 : 24;
}

// The channel states copied from the status table, then a damaged entry: the walk ends with
// AKJ9543 and the other parts of the same reconcile still run. Into argv[1].
KJM_CHILD(status_reconcile) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (app.Define("L.Q", {}, {{KJCA_CLUSTER_NAME, "ALPHA", 48}}).compCode != 0) return 11;
  OwnedCache own(app.hconn);
  if (!own.ok) return 12;
  ChannelWorkArea &wa = own.wa;
  RepositoryContext &ctx = own.ctx;
  CacheHandle *h = ctx.Cache;
  ClusterRecord alpha = kjmtest::CacheCluster("ALPHA");
  rfxCLUSTER_Q_MGR me = kjmtest::CacheQMgr("SELF", "TO.SELF", rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF);
  rfxCLUSTER_Q_MGR peer = kjmtest::CacheQMgr("PEER", "TO.PEER");
  rfxCLUSTER_Q_MGR *cachedPeer = nullptr;
  if (rfxAddCLQMGR(&wa, h, 0, &me, &alpha, nullptr) != 0 || rfxAddCLQMGR(&wa, h, 0, &peer, &alpha, &cachedPeer) != 0)
    return 13;
  h->Header->Flags |= rrmHF_HEARD_FROM_FULL;

  if (rrxAccessStatusTable(1, &wa) != 0) return 14;
  ChannelDefinitionRecord d{};
  std::memcpy(d.ChannelName, Padded("TO.PEER", 20).data(), 20);
  d.Version = 6;
  d.ChannelType = rrxCT_CLUSSDR;
  d.TransportType = 2;
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, rrxADD_CALLER, &e, &wa) != 0) return 15;
  e->Status.State = rrxCS_RUNNING;
  const uint32_t entryAt = static_cast<uint32_t>(reinterpret_cast<uint8_t *>(e) - reinterpret_cast<uint8_t *>(wa.StatusTable));
  std::string out;
  out += "rc=" + std::to_string(rfxReconcile(&wa, &ctx, rfxREC_CHANNEL_STATUS));
  out += " state=" + std::to_string(cachedPeer->Wdr.ChannelState);
  out += " attached=" + std::to_string(wa.StatusTable != nullptr) + "\n";

  // The entry's eye-catcher overwritten: the walk stops, the queue part behind it runs.
  cachedPeer->Wdr.ChannelState = 0;
  if (rrxAccessStatusTable(0, &wa) != 0) return 16;
  auto *damaged = reinterpret_cast<ChannelStatusEntry *>(reinterpret_cast<uint8_t *>(wa.StatusTable) + entryAt);
  std::memcpy(damaged->StrucId, "XXXX", 4);
  (void)rrxReleaseStatusTable(&wa);
  ClearKept();
  h->Header->Flags &= ~(rfxHF_REC_CHANNEL_STATUS | rfxHF_REC_CLQ);
  out += "rc=" + std::to_string(rfxReconcile(&wa, &ctx, rfxREC_CHANNEL_STATUS | rfxREC_CLQ));
  out += " state=" + std::to_string(cachedPeer->Wdr.ChannelState);
  out += " status-ran=" + std::to_string((h->Header->Flags & rfxHF_REC_CHANNEL_STATUS) != 0);
  out += " queues-ran=" + std::to_string((h->Header->Flags & rfxHF_REC_CLQ) != 0);
  // The subscription to the queue's name placed alongside (1002) is no publication.
  for (const auto &m : AskedOfRepositories())
    if (m.Code != 1002) out += " pub=" + m.Name;
  out += "\n";
  if (rrxAccessStatusTable(0, &wa) != 0) return 17;
  std::memcpy(damaged->StrucId, "RSTE", 4);
  (void)rriDeleteStatusEntry(damaged, &wa);
  (void)rrxReleaseStatusTable(&wa);
  std::ofstream(argv[1]) << out;
  return own.Close(&app.hconn) ? 0 : 18;
}

// The channels named by the messages waiting on the cluster transmission queue, into argv[1]: the
// requests the reconcile wrote (queue:command:channel) and the state it left on the queue managers.
KJM_CHILD(xmitq_reconcile) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  app.queue = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";
  // Two messages for a channel whose queue manager has gone, one for each of two live ones.
  for (const char *channel : {"TO.GONE", "TO.IDLE", "TO.GONE", "TO.RUNNING"}) {
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.CorrelId, Padded(channel, 24).data(), 24);
    if (app.PutOne("waiting", "", &md).compCode != 0) return 11;
  }
  OwnedCache own(app.hconn);
  if (!own.ok) return 12;
  ChannelWorkArea &wa = own.wa;
  RepositoryContext &ctx = own.ctx;
  CacheHandle *h = ctx.Cache;
  ClusterRecord alpha = kjmtest::CacheCluster("ALPHA");
  rfxCLUSTER_Q_MGR idle = kjmtest::CacheQMgr("IDLE", "TO.IDLE"), running = kjmtest::CacheQMgr("RUN", "TO.RUNNING");
  running.Wdr.ChannelState = 3;
  rfxCLUSTER_Q_MGR *cachedIdle = nullptr, *cachedRunning = nullptr;
  if (rfxAddCLQMGR(&wa, h, 0, &idle, &alpha, &cachedIdle) != 0 ||
      rfxAddCLQMGR(&wa, h, 0, &running, &alpha, &cachedRunning) != 0)
    return 13;
  const ReturnCode rc = rfxReconcile(&wa, &ctx, rfxREC_XMITQ);
  std::string out = "rc=" + std::to_string(rc) +
                    " ran=" + std::to_string((h->Header->Flags & rfxHF_REC_XMITQ) != 0) +
                    " idle=" + std::to_string(cachedIdle->Wdr.ChannelState) +
                    " running=" + std::to_string(cachedRunning->Wdr.ChannelState) + "\n";
  for (const char *queue : {"SYSTEM.CLUSTER.COMMAND.QUEUE", "SYSTEM.CHANNEL.INITQ"}) {
    Application q;
    q.hconn = app.hconn;
    q.queue = queue;
    if (q.Open(KJOO_INPUT_SHARED).compCode != 0) return 14;
    std::string data;
    while (q.Get(KJGMO_NO_SYNCPOINT, &data).compCode == 0) {
      if (data.size() < 56 + 20) return 15;
      int32_t command = 0;
      std::memcpy(&command, data.data() + 12, 4);
      out += std::string(queue) + ":" + std::to_string(command) + ":" + Trim(data.data() + data.size() - 20, 20) + "\n";
    }
    q.Close();
  }
  std::ofstream(argv[1]) << out;
  return own.Close(&app.hconn) ? 0 : 16;
}

// The cluster channels of the definition file as queue managers of a cache, into argv[1]: each
// with its identity, flags (0x1 Local, 0x2 Repos, 0x4 CLUSRCVR Def, 0x8 CLUSSDR Def), state and
// records.
KJM_CHILD(channel_reconcile) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  OwnedCache own(app.hconn);
  if (!own.ok) return 14;
  ChannelWorkArea &wa = own.wa;
  RepositoryContext &ctx = own.ctx;
  struct Channel {
    const char *name;
    int32_t type;
    const char *connection;
    int32_t kind;  // 1 a cluster name, 0 a namelist's
    const char *cluster;
  };
  const Channel channels[] = {{"TO.FULL", rrxCT_CLUSSDR, "fullhost(1414)", 1, "ALPHA"},
                              {"TO.ME", rrxCT_CLUSRCVR, "myhost(1414)", 1, "ALPHA"},
                              {"TO.NL", rrxCT_CLUSSDR, "nlhost(1414)", 0, "NL.NONE"},
                              {"TO.PLAIN", rrxCT_SENDER, "plainhost(1414)", 1, ""}};
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa) != 0) return 11;
  for (const Channel &c : channels) {
    ChannelDefinitionRecord d;
    rriDefaultDefinition(&d);
    std::memcpy(d.ChannelName, Padded(c.name, 20).data(), 20);
    d.ChannelType = c.type;
    d.TransportType = 2;
    std::memcpy(d.XmitQName, Padded(c.type == rrxCT_SENDER ? "XQ" : "", 48).data(), 48);
    std::memcpy(d.ConnectionName, Padded(c.connection, 264).data(), 264);
    d.ClusterNameKind = c.kind;
    std::memcpy(d.ClusterName, Padded(c.cluster, 48).data(), 48);
    if (rrxWriteChannelDef(file, &d, &wa) != 0) return 12;
  }
  if (rrxCloseChannelDef(file, &wa) != 0) return 13;

  CacheHandle *h = ctx.Cache;
  // What an earlier definition of TO.NL left, marked as a restore marks it.
  rfxCLUSTER_Q_MGR old = kjmtest::CacheQMgr("OLDNL", "TO.NL",
                                            rfxQMF_LOCAL | rfxQMF_CLUSSDR_DEF | rfxQMF_REPOS | rfxNOT_RECONCILED);
  ClusterRecord alpha = kjmtest::CacheCluster("ALPHA", rfxQMF_CLUSSDR_DEF | rfxQMF_REPOS | rfxNOT_RECONCILED);
  if (rfxAddCLQMGR(&wa, h, 0, &old, &alpha, nullptr) != 0) return 15;
  const ReturnCode rc = rfxReconcile(&wa, &ctx, rfxREC_CLQMGR);
  std::string out = "rc=" + std::to_string(rc) + " ran=" +
                    std::to_string((h->Header->Flags & rfxHF_REC_CLQMGR) != 0) + "\n";
  auto line = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
    std::string &o = *static_cast<std::string *>(user);
    char flags[16];
    std::snprintf(flags, sizeof flags, "%#x", m->Wdr.QMgrFlags & (rfxQMF_LOCAL | rfxQMF_REPOS | rfxQMF_CLUSRCVR_DEF |
                                                                 rfxQMF_CLUSSDR_DEF | rfxNOT_RECONCILED));
    o += Trim(reinterpret_cast<const char *>(m->ChannelDef), 20) + "|" + Trim(m->Wdr.QMgrIdentifier, 48) + "|" +
         Trim(m->Wdr.QMgrName, 48) + "|" + flags + "|state=" + std::to_string(m->State) + "|";
    o += RecordsText(&m->Wdr, m->Wdr.ClusterRecOffset) + "\n";
    return 0;
  };
  if (rfxEnumCLQMGR(&wa, h, 0, line, &out, 0) != 0) return 16;
  std::ofstream(argv[1]) << out;
  return own.Close(&app.hconn) ? 0 : 17;
}

class CacheReconcile : public QueueManagerFixture {
 protected:
  // The child run against the started queue manager, which is ended again; it writes its file.
  void RunChild(const char *child, const char *file) {
    Create();
    Start();
    ASSERT_EQ(kjmtest::ExitCode(Child::Start(child, {path(file)}).Wait()), 0)
        << kjmtest::ReadFile(path(file)) << ErrorLog();
    End();
  }
  std::string Reports() const { return kjmtest::cluster::FilesOf(path("errors")); }
};

TEST_F(CacheReconcile, TheRepositoryNameOrNamelistNamesTheFullRepositoryClustersAndAnUnreadableNamelistIsLogged) {
  ASSERT_NO_FATAL_FAILURE(RunChild("repository_rows", "rows.txt"));
  EXPECT_EQ(kjmtest::ReadFile(path("rows.txt")),
            // The namelist: a full repository for each of its names; the name: for that cluster.
            "|NL.REPOS rc=0 1011:NLA,1011:NLB, list=NLA,NLB, ran\n"
            "NAMED| rc=0 1011:NAMED, list=NAMED, ran\n"
            // Neither: a full repository for no cluster.
            "| rc=0 1012:, list= ran\n"
            // A namelist that cannot be opened: nothing requested, the list as it was.
            "|NL.MISSING rc=0  list= ran\n");
  EXPECT_NE(Reports().find("AKJ9509"), std::string::npos) << Reports();
}

TEST_F(CacheReconcile, QueuesArePublishedByTheirDefinitionsAndWhatNoDefinitionReestablishedGoes) {
  ASSERT_NO_FATAL_FAILURE(RunChild("queue_reconcile", "queues.txt"));
  const std::string text = kjmtest::ReadFile(path("queues.txt"));
  SCOPED_TRACE(text);
  EXPECT_NE(text.find("rc=0 pending=0 ran=1\n"), std::string::npos);
  // Re-established: the mark is gone from the object and its record.
  EXPECT_NE(text.find("L.Q type=1 desc= records=ALPHA:1,\n"), std::string::npos);
  // Every name of the namelist is a cluster of the queue.
  EXPECT_NE(text.find("NL.Q type=1 desc= records="), std::string::npos);
  EXPECT_NE(text.find("pub 1000 NL.Q ALPHA\n"), std::string::npos);
  EXPECT_NE(text.find("pub 1000 NL.Q BETA\n"), std::string::npos);
  // An alias is type 2; a remote definition 3, or 4 (a queue-manager alias) without a remote name.
  EXPECT_NE(text.find("A.Q type=2 desc=alias records=ALPHA:1,\n"), std::string::npos);
  EXPECT_NE(text.find("R.Q type=3 desc= records=ALPHA:1,\n"), std::string::npos);
  EXPECT_NE(text.find("QMA.Q type=4 desc= records=ALPHA:1,\n"), std::string::npos);
  // A namelist that does not exist skips the queue; a queue in no cluster is no cluster queue.
  EXPECT_EQ(text.find("MISSING.NL.Q"), std::string::npos);
  EXPECT_EQ(text.find("NO.CLUSTER.Q"), std::string::npos);
  // Not re-established by any definition: deleted as this queue manager's own deletion, published.
  EXPECT_NE(text.find("GONE.Q type=1 desc= records=ALPHA:8,\n"), std::string::npos);
  EXPECT_NE(text.find("pub 1004 GONE.Q ALPHA\n"), std::string::npos);
  EXPECT_EQ(text.find(" nr"), std::string::npos);
  EXPECT_EQ(text.find(":nr"), std::string::npos);
}

TEST_F(CacheReconcile, ChannelStatesAreCopiedAndADamagedStatusEntryEndsOnlyItsOwnPart) {
  ExpectFfst("RM286001");
  ASSERT_NO_FATAL_FAILURE(RunChild("status_reconcile", "status.txt"));
  EXPECT_EQ(kjmtest::ReadFile(path("status.txt")),
            // Running (2 in the table) is public status 3; the table is released again.
            "rc=0 state=3 attached=0\n"
            "rc=0 state=0 status-ran=1 queues-ran=1 pub=L.Q\n");
  // The process that ran the reconcile writes to the system's error log.
  EXPECT_NE(Reports().find("AKJ9543: The channel status table is damaged."), std::string::npos) << Reports();
  EXPECT_NE(Reports().find("Status Table corruption"), std::string::npos);
}

TEST_F(CacheReconcile, AMessageWaitingForAChannelWithoutItsQueueManagerAsksOnceForReallocation) {
  ASSERT_NO_FATAL_FAILURE(RunChild("xmitq_reconcile", "xmitq.txt"));
  EXPECT_EQ(kjmtest::ReadFile(path("xmitq.txt")),
            // The idle channel is asked to start and counted as starting; the running one is left.
            "rc=0 ran=1 idle=2 running=3\n"
            "SYSTEM.CLUSTER.COMMAND.QUEUE:1006:TO.GONE\n"
            "SYSTEM.CHANNEL.INITQ:28:TO.IDLE\n");
}

TEST_F(CacheReconcile, ClusterChannelsBecomeThisQueueManagersObjectsAndAChannelWithoutItsNamelistIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(RunChild("channel_reconcile", "channels.txt"));
  EXPECT_EQ(kjmtest::ReadFile(path("channels.txt")),
            "rc=0 ran=1\n"
            // Its namelist does not exist: the definition is skipped and the object made from it
            // earlier is deleted as not reconciled.
            "TO.NL|OLDNL_ID|OLDNL|0xb|state=8|ALPHA:8,\n"
            // The cluster-receiver under this queue manager's own identity.
            "TO.ME|SELF_ID|RUN.QM|0x5|state=1|ALPHA:1,\n"
            // The hand-defined cluster-sender: a temporary identity from its connection name,
            // CLUSSDR Def and Repos. The plain sender is no cluster channel.
            "TO.FULL|SYSTEM.TEMPUUID.fullhost(1414)|SYSTEM.TEMPQMGR.fullhost(1414)|0xb|state=1|ALPHA:1,\n")
      << Reports();
  EXPECT_EQ(Reports().find("Probe Id"), std::string::npos) << Reports();
}

}  // namespace
