// Suspending, resuming, becoming and ending a full repository, and force-removal, as a running
// repository manager serves them from the commands of runkjsc; what it did is read back from the
// cache (by a reader process), its error log and the file in which it keeps what it handed to
// publishing. The chain of suspended names is checked against the real repository queue.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "application.h"
#include "channel_connection.h"
#include "cache/cache_internal.h"
#include "cache/cache_records.h"
#include "cluster_cache_records.h"
#include "cluster_queue_changes.h"
#include "cluster_request_text.h"
#include "cluster_requests.h"
#include "exit_status.h"
#include "queue_manager_changes.h"
#include "queue_manager_fixture.h"
#include "repository_run.h"
#include "repository_requests.h"
#include "suspend_resume.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "pending_publishing.h"
#include "status/channel_status_table.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;

std::string Trim(const char *field, size_t length) {
  std::string s(field, strnlen(field, length));
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%#x", v);
  return b;
}

std::string Name(int i) { return "C" + std::to_string(i); }

// The names as the requests carry them, 48 characters each.
std::string Names(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += Padded(Name(i), 48);
  return out;
}

std::string Blocks(const RepositoryContext &ctx) {
  std::string out;
  for (const SuspendedBlock *b = ctx.Suspended; b != nullptr; b = b->Next) {
    out += std::to_string(b->Count);
    if (b->Count > 0) out += "[" + Trim(b->Names[0], 48) + ".." + Trim(b->Names[b->Count - 1], 48) + "]";
    out += " ";
  }
  return out;
}

// The chain of suspended names through the real repository queue: each row what the chain holds
// after the step, the length of the stored record and what a fresh read of it gives.
KJM_CHILD(suspend_blocks) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 1024 * 1024, &h) != 0 || rfxOwnCache(&wa, h) != 0) return 11;
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  ctx.Cache = h;
  if (rrmLoadQmgrRecord(&wa, &ctx) != 0) return 12;
  std::string out;
  auto step = [&](const char *what, const std::string &names, int32_t suspend) {
    const ReturnCode rc =
        rrmUpdateSuspendList(&wa, &ctx, names.data(), static_cast<int32_t>(names.size() / 48), suspend);
    // Written under the unit of work, as the repository manager does: read once committed.
    int32_t cc = 0, reason = 0;
    KJCMIT(app.hconn, &cc, &reason);
    uint8_t small[16];
    uint32_t length = sizeof small;
    (void)rfxReadRecord(&wa, h, rrmQMGR_RECORD_NAME, &length, small);
    RepositoryContext again;
    rrmInitContext(&again);
    again.Cache = h;
    const ReturnCode read = rrmReadQmgrRec(&wa, &again);
    out += std::string(what) + " rc=" + std::to_string(rc) + " count=" + std::to_string(ctx.Record.SuspendedCount) +
           " blocks=" + Blocks(ctx) + "stored=" + std::to_string(length) + " read=" + std::to_string(read) + " " +
           Blocks(again) + "flags=" + std::to_string(again.Record.Flags) + "\n";
    rrmFreeSuspended(&again);
  };
  step("300", Names(0, 300), 1);
  // Already there: no list changes, but the record is written (the mark set in memory is stored).
  ctx.Record.Flags |= 0x80;
  step("again", Names(0, 1) + Names(299, 1), 1);
  ctx.Record.Flags &= ~0x80u;
  step("resume not held", Names(500, 1), 0);
  step("resume 44", Names(256, 44), 0);
  step("add 257th", Names(300, 1), 1);
  step("resume first", Names(0, 1), 0);
  step("resume in block", Names(100, 1), 0);
  step("resume all", Names(0, 301), 0);
  std::ofstream(argv[1]) << out;
  rrmFreeSuspended(&ctx);
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 13;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

constexpr const char *kFull = "FULL";    // this queue manager is a full repository of it
constexpr const char *kAlpha = "ALPHA";  // a member only

// The cache the next start restores: this queue manager's receiver TO.RUN.QM in both clusters
// (defined, so that the reconcile keeps it), QM2 learnt over TO.QM2 in FULL with a queue there,
// a subscription of QM2's in FULL, QM3 learnt in ALPHA waiting for a full repository there, a
// subscription of this queue manager in ALPHA, and FULL the repository cluster (attribute and
// record alike).
KJM_CHILD(prepare_membership) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (app.SetQMgr(KJCA_REPOSITORY_NAME, kFull).compCode != 0) return 20;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &h) != 0 || rfxOwnCache(&wa, h) != 0) return 11;
  const std::string identifier = kjmtest::cluster::QMgrIdentifier(app.hconn);
  if (identifier.empty()) return 12;
  const char *self = identifier.data();
  int32_t cc = 0, reason = 0;
  if (kjmtest::cluster::DefineRunReceiver(app.hconn, &wa, kAlpha, kFull) != 0) return 13;
  const uint32_t expiry = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
  constexpr uint32_t kOwn = rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF;
  rfxCLUSTER_Q_MGR me = kjmtest::CacheQMgr(kjmtest::kQM, "TO.RUN.QM", kOwn);
  std::memcpy(me.Wdr.QMgrIdentifier, self, 48);
  me.Sequence = 5;
  ClusterRecord alpha = kjmtest::CacheCluster(kAlpha, kOwn | rrmQMF_JOINED);
  ClusterRecord full = kjmtest::CacheCluster(kFull, kOwn | rrmQMF_JOINED | rfxQMF_REPOS);
  alpha.ExpiryTime = full.ExpiryTime = expiry;
  alpha.Sequence = full.Sequence = 5;
  rfxCLUSTER_Q_MGR *cached = nullptr;
  if (rfxAddCLQMGR(&wa, h, 0, &me, &alpha, &cached) != 0 || rfxAddCLQMGR(&wa, h, 0, cached, &full, nullptr) != 0)
    return 15;
  rfxCLUSTER_Q_MGR qm2 = kjmtest::CacheQMgr("QM2", "TO.QM2");
  qm2.Sequence = 7;
  ClusterRecord qm2Full = kjmtest::CacheCluster(kFull, rfxQMF_CLUSSDR_AUTO | rfxQMF_INUSE);
  qm2Full.ExpiryTime = expiry;
  qm2Full.Sequence = 7;
  if (rfxAddCLQMGR(&wa, h, 0, &qm2, &qm2Full, nullptr) != 0) return 16;
  rfxCLUSTER_Q_MGR qm3 = kjmtest::CacheQMgr("QM3", "TO.QM3", rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | rrmQMF_AWAITS_REPOS);
  ClusterRecord qm3Alpha =
      kjmtest::CacheCluster(kAlpha, rfxQMF_CLUSSDR_AUTO | rfxQMF_INUSE | rrmQMF_AWAITS_REPOS);
  qm3Alpha.ExpiryTime = expiry;
  if (rfxAddCLQMGR(&wa, h, 0, &qm3, &qm3Alpha, nullptr) != 0) return 16;
  // Published definitions carry their six (empty) exit lists behind them.
  auto published = [](const rfxCLUSTER_Q_MGR &m) {
    std::vector<uint8_t> area(sizeof m + 6, 0x01);
    std::memcpy(area.data(), &m, sizeof m);
    reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data())->TailLength = 6;
    return area;
  };
  // ALPHA's two full repositories, which this member publishes to, and another full repository
  // of FULL reached over a channel defined here, which this full repository forwards to.
  struct Repository {
    const char *name, *cluster;
    uint32_t flags;
  } repositories[] = {{"FRA", kAlpha, rfxQMF_CLUSSDR_AUTO},
                      {"FRB", kAlpha, rfxQMF_CLUSSDR_AUTO},
                      {"FR2", kFull, rfxQMF_CLUSSDR_DEF}};
  for (const Repository &r : repositories) {
    std::vector<uint8_t> area = published(
        kjmtest::CacheQMgr(r.name, std::string("TO.") + r.name, rfxQMF_INUSE | rfxQMF_REPOS | r.flags));
    ClusterRecord record = kjmtest::CacheCluster(r.cluster, rfxQMF_REPOS);
    record.ExpiryTime = expiry;
    if (rfxAddCLQMGR(&wa, h, 0, reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data()), &record, nullptr) != 0) return 16;
  }
  rfxCLUSTER_Q queue = kjmtest::CacheQueue("Q2.Q", "QM2");
  ClusterRecord queueFull = kjmtest::CacheCluster(kFull);
  queueFull.Flags = 0;
  queueFull.ExpiryTime = expiry;
  if (rfxAddCLQ(&wa, h, 0, &queue, &queueFull, nullptr) != 0) return 17;
  CLSUB sub{};
  std::memcpy(sub.StrucId, "RFSB", 4);
  sub.Repository = 1;
  sub.Length = sizeof sub;
  sub.SubFlags = rrmSUB_CLUSQ;
  kjmtest::CacheField(sub.SubName, 48, "Q2.Q");
  kjmtest::CacheField(sub.QMgrIdentifier, 48, "QM2_ID");
  kjmtest::CacheField(sub.ClusterName, 48, kFull);
  sub.SubId[0] = 3;
  sub.ExpiryTime = expiry;
  if (rfxAddCLSUB(&wa, h, 0, &sub, nullptr) != 0) return 18;
  CLSUB mine = sub;
  mine.SubFlags = rrmSUB_LOCAL | rrmSUB_CLUSQ;
  kjmtest::CacheField(mine.SubName, 48, "WANTED.Q");
  std::memcpy(mine.QMgrIdentifier, self, 48);
  kjmtest::CacheField(mine.ClusterName, 48, kAlpha);
  mine.SubId[0] = 4;
  if (rfxAddCLSUB(&wa, h, 0, &mine, nullptr) != 0) return 18;
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  ctx.Cache = h;
  if (rrmLoadQmgrRecord(&wa, &ctx) != 0) return 19;
  kjmtest::CacheField(ctx.Record.FullRepositoryClusters[0], 48, kFull);
  ctx.Record.FullRepositoryCount = 1;
  ctx.Record.Flags = 0x2;
  if (rrmWriteQmgrRec(&wa, &ctx) != 0) return 19;
  KJCMIT(app.hconn, &cc, &reason);
  if (cc != KJCC_OK) return 21;
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 22;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The cache's queue managers, queues and subscriptions with their records, into argv[1].
KJM_CHILD(membership_text) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  std::string text;
  struct Out {
    std::string *text;
  } out{&text};
  (void)rfxEnumCLQMGR(
      &wa, h, 0,
      [](ChannelWorkArea *, void *body, void *user) -> int32_t {
        auto *o = static_cast<Out *>(user);
        auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
        *o->text += "M " + Trim(m->Wdr.QMgrName, 48) + " flags=" + Hex(m->Wdr.QMgrFlags) +
                    " seq=" + std::to_string(m->Sequence) + " state=" + std::to_string(m->State) + "\n";
        for (ClusterRecord *r = rfi::first_record(&m->Wdr, m->Wdr.ClusterRecOffset); r != nullptr;
             r = rfi::next_record(r))
          if ((r->State & rfxSTATE_GONE) == 0)
            *o->text += "  R " + Trim(r->ClusterName, 48) + " flags=" + Hex(r->Flags) +
                        " seq=" + std::to_string(r->Sequence) + " state=" + std::to_string(r->State) + "\n";
        return 0;
      },
      &out, 0);
  (void)rfxEnumCLQ(
      &wa, h, 0,
      [](ChannelWorkArea *, void *body, void *user) -> int32_t {
        auto *o = static_cast<Out *>(user);
        auto *q = static_cast<rfxCLUSTER_Q *>(body);
        for (ClusterRecord *r = rfi::first_record(&q->Wqr, q->Wqr.ClusterRecOffset); r != nullptr;
             r = rfi::next_record(r))
          if ((r->State & rfxSTATE_GONE) == 0)
            *o->text += "Q " + Trim(q->Wqr.QName, 48) + " " + Trim(r->ClusterName, 48) +
                        " state=" + std::to_string(r->State) + "\n";
        return 0;
      },
      &out, 0);
  (void)rfxEnumCLSUB(
      &wa, h, 0,
      [](ChannelWorkArea *, void *body, void *user) -> int32_t {
        auto *o = static_cast<Out *>(user);
        auto *s = static_cast<CLSUB *>(body);
        if ((s->State & rfxSTATE_GONE) == 0)
          *o->text += "S " + Trim(s->SubName, 48) + " " + Trim(s->ClusterName, 48) + "\n";
        return 0;
      },
      &out, 0);
  std::ofstream(argv[1]) << text;
  (void)rfxDisconnectCache(&wa, h);
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// Requests lacking a parameter they must carry, put on the command queue as a command would:
// a suspend without its mode and cluster, a force-removal from here without the name to remove.
KJM_CHILD(put_incomplete) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  const std::string identifier = kjmtest::cluster::QMgrIdentifier(app.hconn);
  if (identifier.empty()) return 11;
  const char *self = identifier.data();
  int32_t cc = 0, reason = 0;
  for (int32_t code : {1010, 1016}) {
    std::vector<uint8_t> m(sizeof(KJCFH));
    auto add = [&](int32_t id, const char *value, size_t length) {
      const KJCFST st{KJCFT_STRING, KJCFST_LENGTH(48), id, 0, 48};
      const size_t at = m.size();
      m.resize(at + KJCFST_LENGTH(48), ' ');
      std::memcpy(m.data() + at, &st, KJCFST_STRUC_LENGTH_FIXED);
      std::memcpy(m.data() + at + KJCFST_STRUC_LENGTH_FIXED, value, length);
    };
    int32_t count = 0;
    for (int32_t id : {5514, 5502, 5515}) add(id, self, 48), ++count;
    if (code == 1016) {
      const KJCFSL sl{KJCFT_STRING_LIST, KJCFSL_LENGTH(1, 48), 5500, 0, 1, 48};
      const size_t at = m.size();
      m.resize(at + KJCFSL_LENGTH(1, 48), ' ');
      std::memcpy(m.data() + at, &sl, KJCFSL_STRUC_LENGTH_FIXED);
      std::memcpy(m.data() + at + KJCFSL_STRUC_LENGTH_FIXED, Padded(kFull, 48).data(), 48);
      ++count;
    }
    const KJCFH h{KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, code, 1, KJCFC_LAST, 0, 0, count};
    std::memcpy(m.data(), &h, sizeof h);
    KJOD od = KJOD_DEFAULT;
    std::memcpy(od.ObjectName, Padded(rrmCOMMAND_QUEUE, 48).data(), 48);
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.Format, "KJADMIN ", 8);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    KJPUT1(app.hconn, &od, &md, &pmo, static_cast<int32_t>(m.size()), m.data(), &cc, &reason);
    if (cc != KJCC_OK) return 12;
  }
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The stop of a removed queue manager's channel, one queue manager object per row built in a set of
// this child's own; each row's channel is a cluster sender of the definition file that no agent
// runs, except the last, which is defined nowhere. argv: out file. Writes per row "<channel>
// <code> <error left> <state of its entry or ->".
KJM_CHILD(quiesce_channels) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  struct Row {
    const char *channel;
    std::vector<std::pair<uint32_t, uint32_t>> records;  // flags in C, D and so on; state
  } rows[] = {
      {"Q.ONLY", {{rfxQMF_CLUSSDR_AUTO, rfxSTATE_LIVE}}},
      {"Q.SHARED", {{rfxQMF_CLUSSDR_AUTO, rfxSTATE_LIVE}, {rfxQMF_CLUSSDR_AUTO, rfxSTATE_LIVE}}},
      {"Q.BYHAND", {{rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO, rfxSTATE_LIVE}}},
      {"Q.GONE", {{rfxQMF_CLUSSDR_AUTO, rfxSTATE_LIVE}, {rfxQMF_CLUSSDR_AUTO, rfxSTATE_DELETED}}},
      {"Q.NOWHERE", {{rfxQMF_CLUSSDR_AUTO, rfxSTATE_LIVE}}},
  };
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &c.wa) != 0) return 11;
  for (const Row &r : rows) {
    if (std::string(r.channel) == "Q.NOWHERE") continue;
    ChannelDefinitionRecord d;
    rriDefaultDefinition(&d);
    std::memcpy(d.ChannelName, Padded(r.channel, 20).data(), 20);
    d.ChannelType = rrxCT_CLUSSDR;
    std::memcpy(d.XmitQName, Padded("SYSTEM.CLUSTER.TRANSMIT.QUEUE", 48).data(), 48);
    std::memcpy(d.ConnectionName, Padded("127.0.0.1(1)", 264).data(), 264);
    if (rrxWriteChannelDef(file, &d, &c.wa) != 0) return 12;
  }
  if (rrxCloseChannelDef(file, &c.wa) != 0) return 13;
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  if (rfiCreateCacheSet(&c.wa, 1024 * 1024, &ctx.Cache) != 0 || rfxOwnCache(&c.wa, ctx.Cache) != 0) return 14;
  std::string out;
  for (const Row &r : rows) {
    rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(std::string("QM.") + r.channel, r.channel);
    rfxCLUSTER_Q_MGR *cached = nullptr;
    char cluster = 'C';
    for (const auto &[flags, state] : r.records) {
      ClusterRecord record = kjmtest::CacheCluster(std::string(1, cluster++), flags);
      if (rfxAddCLQMGR(&c.wa, ctx.Cache, 0, &m, &record, &cached) != 0 || cached == nullptr) return 15;
      if (state == rfxSTATE_DELETED && rfxDeleteCLQMGR(&c.wa, ctx.Cache, rfxDEL_NO_CHANNEL, cached, &record, &cached) != 0)
        return 17;
    }
    const ReturnCode rc = rrmQuiesceChannel(&c.wa, &ctx, cached, Padded("C", 48).c_str());
    char line[160];
    std::snprintf(line, sizeof line, "%s %x %x ", r.channel, static_cast<unsigned>(rc),
                  static_cast<unsigned>(c.wa.Error.Code));
    out += line;
    HCHLSTATUS entry = nullptr;
    ChannelStatus status;
    if (rrxAccessStatusEntry(Padded(r.channel, 20).c_str(), &entry, &c.wa) == 0 &&
        rrxQueryStatusEntry(entry, &status, &c.wa) == 0)
      out += std::to_string(status.State) + "\n";
    else
      out += "-\n";
    if (entry != nullptr) (void)rrxReleaseStatusEntry(entry, &c.wa);
    rrxInitErrorRecord(&c.wa.Error);
  }
  std::ofstream(argv[1]) << out;
  return rfxDestroyCache(&c.wa, ctx.Cache) == 0 ? 0 : 16;
}

class SuspendResume : public kjmtest::cluster::RepositoryRun {
 protected:
  // The cache made and restored, the repository manager running and keeping what it publishes.
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(LinkStaged("runkjsc"));
    const std::string script = path("install/bin/runkjsc-script");
    kjmtest::WriteFile(script, "#!/bin/sh\nin=$1\nshift\nexec \"$(dirname \"$0\")/runkjsc\" \"$@\" < \"$in\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(StartOver("prepare_membership"));
    // The reconcile of the first empty queue restates the repository attribute: the list held.
    ASSERT_TRUE(kjmtest::Eventually([&] {
      return Published().find("rrmRecoBecomeEnd code=1011") != std::string::npos;
    })) << ErrorLog() << Published();
  }
  std::string Script(const std::string &commands) {
    kjmtest::WriteFile(path("script.in"), commands);
    Wait(Spawn({"runkjsc-script", path("script.in"), "-m", kjmtest::kQM}, "", path("script.out")));
    return kjmtest::ReadFile(path("script.out"));
  }
  std::string Cache() { return Dumped("membership_text"); }
  // The lines of one object of the cache text: its line and its records' lines.
  static std::string Object(const std::string &cache, const std::string &head) {
    const size_t at = cache.find(head);
    if (at == std::string::npos) return "";
    size_t end = cache.find('\n', at);
    while (end != std::string::npos && cache.compare(end + 1, 2, "  ") == 0) end = cache.find('\n', end + 1);
    return cache.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
};

TEST_F(SuspendResume, TheSuspendedNamesKeepEveryBlockButTheLastFullOnTheRepositoryQueue) {
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("suspend_blocks", {path("rows.txt")}).Wait()), 0);
  End();
  const std::vector<std::string> want = {
      // 300 names: 256 and 44, stored behind the fixed 12316 bytes, read back the same way.
      "300 rc=0 count=300 blocks=256[C0..C255] 44[C256..C299] stored=26716 read=0 256[C0..C255] "
      "44[C256..C299] flags=0",
      // Suspended already: no list changes, the record is still written.
      "again rc=0 count=300 blocks=256[C0..C255] 44[C256..C299] stored=26716 read=0 256[C0..C255] "
      "44[C256..C299] flags=128",
      "resume not held rc=0 count=300 blocks=256[C0..C255] 44[C256..C299] stored=26716 read=0 256[C0..C255] "
      "44[C256..C299] flags=0",
      // The second block emptied is freed.
      "resume 44 rc=0 count=256 blocks=256[C0..C255] stored=24604 read=0 256[C0..C255] flags=0",
      // The 257th opens a second block; resuming the first moves it into the first block.
      "add 257th rc=0 count=257 blocks=256[C0..C255] 1[C300..C300] stored=24652 read=0 256[C0..C255] "
      "1[C300..C300] flags=0",
      "resume first rc=0 count=256 blocks=256[C1..C300] stored=24604 read=0 256[C1..C300] flags=0",
      "resume in block rc=0 count=255 blocks=255[C1..C300] stored=24556 read=0 255[C1..C300] flags=0",
      "resume all rc=0 count=0 blocks=stored=12316 read=0 flags=0",
  };
  std::string expected;
  for (const auto &w : want) expected += w + "\n";
  EXPECT_EQ(kjmtest::ReadFile(path("rows.txt")), expected);
}

TEST_F(SuspendResume, SuspendResumeAndForceRemoveFromTheCommandsChangeTheCacheAndTell) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string said = Script(
      "SUSPEND QMGR CLUSTER(ALPHA)\n"
      "SUSPEND QMGR CLUSTER(ALPHA)\n"
      "RESUME QMGR CLUSTER(ALPHA)\n"
      "RESET CLUSTER(ALPHA) QMNAME(QM3) ACTION(FORCEREMOVE)\n"
      "RESET CLUSTER(FULL) QMNAME(NOBODY) ACTION(FORCEREMOVE)\n"
      "RESET CLUSTER(FULL) QMNAME(QM2) ACTION(FORCEREMOVE)\n");
  ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find("AKJ9441") != std::string::npos; }))
      << said << ErrorLog();
  const std::string log = ErrorLog(), published = Published(), cache = Cache();
  SCOPED_TRACE("said:\n" + said + "log:\n" + log + "published:\n" + published + "cache:\n" + cache);
  // Told each time, the second suspend too.
  EXPECT_EQ(Count(log, "AKJ9443"), 2u);
  EXPECT_EQ(Count(log, "AKJ9444"), 1u);
  EXPECT_NE(log.find("ALPHA"), std::string::npos);
  // Resumed: the receiver's record in ALPHA joined again, FULL never touched; republished.
  EXPECT_EQ(Lines(cache, {"  R ALPHA flags=0x65 "}).size() + Lines(cache, {"  R ALPHA flags=0x25 "}).size(), 1u);
  EXPECT_GE(Lines(published, {"sent code=1001 name=RUN.QM ", "cluster=ALPHA", "to=FRA "}).size(), 2u);
  // Not a full repository of ALPHA: nothing removed; an unknown name: nothing either.
  EXPECT_EQ(Count(log, "AKJ9440"), 1u);
  EXPECT_EQ(Count(log, "AKJ9426"), 1u);
  EXPECT_EQ(Lines(cache, {"M QM3 "}).size(), 1u);
  // QM2 struck out of FULL: its record deleted with a number 10 above the held one, and the
  // removal handed on to the other repositories.
  EXPECT_EQ(Count(log, "AKJ9441"), 1u);
  // Its channel was defined automatically, so no definition file holds it: the delete of the
  // channel is done with its status, and the object is not left waiting to be deleted (TBD).
  const std::string qm2 = Object(cache, "M QM2 ");
  ASSERT_NE(qm2.find("flags=0x"), std::string::npos);
  EXPECT_EQ(std::stoul(qm2.substr(qm2.find("flags=") + 6), nullptr, 16) & rfxQMF_TBD, 0u);
  EXPECT_EQ(Lines(qm2, {"  R FULL ", "seq=17", "state=8"}).size(), 1u);
  EXPECT_EQ(Lines(published, {"sent code=1016", "cluster=FULL", "to=FR2 "}).size(), 1u);
  EXPECT_EQ(Count(log, "AKJ9448"), 0u) << "a request restarted the repository manager";
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

// A removed queue manager's channel is stopped unless a channel defined by hand or another cluster
// still needs it; a channel that cannot be stopped (defined nowhere) leaves no error behind for
// the removal that goes on.
TEST_F(SuspendResume, ARemovedQueueManagersChannelIsStoppedOnlyWhenNoOtherClusterNeedsIt) {
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("quiesce_channels", {path("quiesce.txt")}).Wait()), 0);
  const std::string stopped = std::to_string(rrxCS_STOPPED);
  char notFound[16];
  std::snprintf(notFound, sizeof notFound, "%x", static_cast<unsigned>(rrcE_CHANNEL_NOT_FOUND));
  EXPECT_EQ(kjmtest::ReadFile(path("quiesce.txt")),
            "Q.ONLY 0 0 " + stopped + "\n"          // only this cluster led over it
            "Q.SHARED 0 0 -\n"                       // cluster D still does
            "Q.BYHAND 0 0 -\n"                       // defined by hand
            "Q.GONE 0 0 " + stopped + "\n"          // D's record is deleted: it needs nothing
            "Q.NOWHERE " + std::string(notFound) + " 0 -\n");
  End();
}

// The receiver's record in ALPHA after each command: suspended by request (which stops its channel
// and lets a resume start it) unless the suspend was forced, joined again when resumed.
TEST_F(SuspendResume, AForcedSuspendIsNoSuspendByRequest) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  auto alpha = [&] {
    const std::vector<std::string> lines =
        Lines(Object(Cache(), "M " + std::string(kjmtest::kQM) + " "), {"  R ALPHA flags="});
    if (lines.size() != 1) return std::string("?");
    const uint32_t flags = static_cast<uint32_t>(std::stoul(lines[0].substr(lines[0].find("flags=") + 6), nullptr, 16));
    return std::string((flags & rrmQMF_JOINED) != 0 ? "joined" : "suspended") +
           ((flags & rrmQMF_SUSPENDED_BY_REQUEST) != 0 ? " by request" : "");
  };
  const struct {
    const char *command;
    const char *told;
    size_t times;
    const char *after;
  } steps[] = {
      {"SUSPEND QMGR CLUSTER(ALPHA)\n", "AKJ9443", 1, "suspended by request"},
      {"RESUME QMGR CLUSTER(ALPHA)\n", "AKJ9444", 1, "joined"},
      {"SUSPEND QMGR CLUSTER(ALPHA) MODE(FORCE)\n", "AKJ9443", 2, "suspended"},
      {"RESUME QMGR CLUSTER(ALPHA)\n", "AKJ9444", 2, "joined"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.command);
    const std::string said = Script(step.command);
    ASSERT_TRUE(kjmtest::Eventually([&] { return Count(ErrorLog(), step.told) == step.times; })) << said << ErrorLog();
    EXPECT_EQ(alpha(), step.after);
  }
  EXPECT_EQ(Count(ErrorLog(), "AKJ9448"), 0u) << ErrorLog();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(SuspendResume, ARequestLackingAParameterIsReportedAndConsumed) {
  ExpectFfst("RM236001");  // the suspend
  ExpectFfst("RM330001");  // the force-removal
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_incomplete").Wait()), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Count(ErrorLog(), "AKJ9413") == 2; })) << ErrorLog();
  const std::string reports = Reports();
  EXPECT_NE(reports.find("Invalid SUSPEND/RESUME message"), std::string::npos) << reports;
  EXPECT_NE(reports.find("Invalid FORCE_REMOVE message"), std::string::npos) << reports;
  EXPECT_NE(reports.find("Received mask"), std::string::npos);
  // Consumed: nothing changed, nothing restarted.
  EXPECT_EQ(Count(ErrorLog(), "AKJ9443"), 0u);
  EXPECT_EQ(Count(ErrorLog(), "AKJ9441"), 0u);
  EXPECT_EQ(Count(ErrorLog(), "AKJ9448"), 0u) << ErrorLog();
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(SuspendResume, BecomingAndEndingAFullRepositoryFromTheRepositoryAttribute) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // The reconcile's request named FULL, the list held: neither phase ran.
  for (const char *phase : {"rrmRemoveAllSubs", "rrmQmgrAwaitsRepos", "rrmPubtoAwaitingQmgrs", "sent code=1003 name=* "})
    EXPECT_EQ(Published().find(phase), std::string::npos) << Published();
  const std::string said = Script("ALTER QMGR REPOS(ALPHA)\n");
  ASSERT_TRUE(kjmtest::Eventually([&] {
    return Published().find("rrmRecoBecomeEnd code=1011 name= id= cluster=ALPHA") != std::string::npos;
  })) << said << ErrorLog() << Published();
  ASSERT_TRUE(kjmtest::Eventually([&] { return Published().find("target=QM3_ID") != std::string::npos; }))
      << said << ErrorLog() << Published();
  ASSERT_TRUE(kjmtest::Eventually([&] { return Published().find("sent code=1003 name=* ") != std::string::npos; }))
      << said << ErrorLog() << Published();
  const std::string log = ErrorLog(), published = Published(), cache = Cache();
  SCOPED_TRACE("said:\n" + said + "log:\n" + log + "published:\n" + published + "cache:\n" + cache);
  EXPECT_EQ(Lines(published, {"rrmRecoBecomeEnd code=1011 ", "cluster=ALPHA"}).size(), 1u);
  // The receiver: a repository's record in ALPHA, no longer in FULL.
  const std::string me = Object(cache, "M " + std::string(kjmtest::kQM) + " ");
  EXPECT_EQ(Lines(me, {"  R ALPHA flags=0x", "state=1"}).size(), 1u);
  for (const std::string &line : Lines(me, {"  R "})) {
    const uint32_t flags = static_cast<uint32_t>(std::stoul(line.substr(line.find("flags=") + 6), nullptr, 16));
    EXPECT_EQ((flags & rfxQMF_REPOS) != 0, line.find(" ALPHA ") != std::string::npos) << line;
  }
  // Becoming ALPHA: the receiver's ALPHA record a repository's, QM3 served, this queue manager's
  // subscription in ALPHA dropped.
  EXPECT_EQ(Lines(published, {"sent code=1001 name=RUN.QM ", "cluster=ALPHA", "target=QM3_ID"}).size(), 1u);
  EXPECT_EQ(cache.find("S WANTED.Q ALPHA"), std::string::npos);
  // Ending FULL: QM2 marked waiting, then its record and its queue there dropped, the
  // subscriptions held as a repository dropped, and subscriptions made afresh as a member.
  EXPECT_EQ(cache.find("S Q2.Q"), std::string::npos);
  EXPECT_EQ(cache.find("Q Q2.Q FULL"), std::string::npos);
  // QM2 was known only in FULL: without its record there the object goes, waiting to be deleted
  // (TBD) while the prepared cache has no automatic channel to delete with it.
  // Marked waiting first, it keeps the mark while it waits to go.
  const std::string qm2 = Object(cache, "M QM2 ");
  if (!qm2.empty()) {
    const uint32_t flags = static_cast<uint32_t>(std::stoul(qm2.substr(qm2.find("flags=") + 6), nullptr, 16));
    EXPECT_NE(flags & rfxQMF_TBD, 0u) << qm2;
    EXPECT_NE(flags & rrmQMF_AWAITS_REPOS, 0u) << qm2;
  }
  EXPECT_EQ(Lines(published, {"sent code=1003 name=* ", "cluster=FULL", "to=FR2 "}).size(), 1u);
  EXPECT_EQ(Count(log, "AKJ9448"), 0u) << "a request restarted the repository manager";
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

}  // namespace
