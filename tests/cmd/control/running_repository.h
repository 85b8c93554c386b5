// A queue manager with its repository manager, fed cluster queue-manager requests on the command
// queue as their senders put them, and what followed read from other processes: the live queue
// managers and subscriptions of the running cache, the queue manager record on the repository
// queue, the error log, and the calls of the sending steps the repository manager kept.
//
// Include it in one file of a test binary: it defines the binary's child bodies.
#ifndef KJM_TEST_RUNNING_REPOSITORY_H
#define KJM_TEST_RUNNING_REPOSITORY_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "cluster_cache_records.h"
#include "cluster_queue_changes.h"
#include "cluster_requests.h"
#include "repository_requests.h"
#include "repository_run.h"

namespace kjmtest::cluster {

using Request = std::pair<int32_t, Def>;

inline std::vector<std::string> Split(const std::string &text, char by) {
  std::vector<std::string> f;
  std::stringstream in(text);
  for (std::string x; std::getline(in, x, by);) f.push_back(x);
  return f;
}

// One request a line, fields apart by '|', for the feeding process.
inline std::string RequestLine(const Request &r) {
  const Def &d = r.second;
  return std::to_string(r.first) + "|" + std::to_string(d.kind) + "|" + d.qmgr + "|" + d.channel + "|" + d.connection +
         "|" + d.description + "|" + d.xmitq + "|" + d.date + "|" + d.time + "|" + d.cluster + "|" +
         std::to_string(d.sequence) + "|" + (d.repos ? "1" : "0") + "|" + d.destination + "\n";
}
inline Request RequestOf(const std::string &line) {
  std::vector<std::string> f = Split(line, '|');
  f.resize(13);
  Def d;
  d.kind = static_cast<Kind>(std::stoi(f[1]));
  d.qmgr = f[2];
  d.channel = f[3];
  d.connection = f[4];
  d.description = f[5];
  d.xmitq = f[6];
  d.date = f[7];
  d.time = f[8];
  d.cluster = f[9];
  d.sequence = static_cast<uint32_t>(std::stoul(f[10]));
  d.repos = f[11] == "1";
  d.destination = f[12];
  return {std::stoi(f[0]), d};
}

// argv[1]: a file of request lines, put in order on the command queue. A receiver is this queue
// manager's; a request without a destination of its own is for this queue manager.
KJM_CHILD(feed_cluster_requests) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  const std::string here = QMgrIdentifier(app.hconn);
  if (here.empty()) return 11;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, kjmtest::Padded(rrmCOMMAND_QUEUE, 48).data(), 48);
  std::istringstream in(kjmtest::ReadFile(argv[1]));
  for (std::string line; std::getline(in, line);) {
    auto [code, d] = RequestOf(line);
    if (d.kind == CRD) d.qmgr = kjmtest::kQM;
    std::vector<uint8_t> m = Build(code, d, d.destination.empty() ? here : d.destination);
    if (m.empty()) return 12;
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.Format, "KJADMIN ", 8);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    int32_t cc = 0, reason = 0;
    KJPUT1(app.hconn, &od, &md, &pmo, static_cast<int32_t>(m.size()), m.data(), &cc, &reason);
    if (cc != KJCC_OK) return 13;
  }
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The running cache into argv[1]: each live queue manager a line
//   channel|identifier|name|flags|transmission queue|cluster:sequence:flags,...   (live records)
// each live subscription a line of argv[1].subs: name|queue manager|cluster|flags
// and the cache header's flags into argv[1].flags (all flags in hex).
KJM_CHILD(running_cache) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  struct Out {
    std::string qmgrs, subs;
    static std::string Hex(uint32_t v) {
      char text[16];
      std::snprintf(text, sizeof text, "%x", v);
      return text;
    }
  } out;
  auto qmgr = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *o = static_cast<Out *>(user);
    auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
    if (m->State != rfxSTATE_LIVE) return 0;
    std::string records;
    for (ClusterRecord *r = rfi::first_record(&m->Wdr, m->Wdr.ClusterRecOffset); r != nullptr;
         r = rfi::next_record(r))
      if (r->State == rfxSTATE_LIVE)
        records += Text(r->ClusterName, 48) + ":" + std::to_string(r->Sequence) + ":" + Out::Hex(r->Flags) + ",";
    auto *cd = reinterpret_cast<ChannelDefinitionRecord *>(m->ChannelDef);
    o->qmgrs += Text(cd->ChannelName, 20) + "|" + Text(m->Wdr.QMgrIdentifier, 48) + "|" + Text(m->Wdr.QMgrName, 48) +
                "|" + Out::Hex(m->Wdr.QMgrFlags) + "|" + Text(cd->XmitQName, 48) + "|" + records + "\n";
    return 0;
  };
  auto sub = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *o = static_cast<Out *>(user);
    auto *s = static_cast<CLSUB *>(body);
    if (s->State != rfxSTATE_LIVE) return 0;
    o->subs += Text(s->SubName, 48) + "|" + Text(s->QMgrIdentifier, 48) + "|" + Text(s->ClusterName, 48) + "|" +
               Out::Hex(s->SubFlags) + "\n";
    return 0;
  };
  if (rfxEnumCLQMGR(&wa, h, 0, qmgr, &out, 0) != 0 || rfxEnumCLSUB(&wa, h, 0, sub, &out, 0) != 0) return 12;
  std::ofstream(argv[1]) << out.qmgrs;
  std::ofstream(std::string(argv[1]) + ".subs") << out.subs;
  std::ofstream(std::string(argv[1]) + ".flags") << Out::Hex(h->Header->Flags);
  if (rfxDisconnectCache(&wa, h) != 0) return 13;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The flags of the queue manager record on the repository queue into argv[1] (hex), or nothing.
KJM_CHILD(queue_manager_record) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  app.queue = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";
  if (app.Open(KJOO_BROWSE).compCode != 0) return 11;
  std::string flags;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
    KJMD md;
    std::string data;
    const kjmtest::Outcome o = app.Get(options | KJGMO_ACCEPT_TRUNCATED_MSG, &data, 0, &md);
    if (o.compCode == KJCC_FAILED) break;
    if (std::memcmp(md.CorrelId + 16, rrmQMGR_RECORD_NAME, 8) != 0 || data.size() < offsetof(QmgrRecord, Flags) + 4)
      continue;
    uint32_t f = 0;
    std::memcpy(&f, data.data() + offsetof(QmgrRecord, Flags), 4);
    char text[16];
    std::snprintf(text, sizeof text, "%x", f);
    flags = text;
  }
  std::ofstream(argv[1]) << flags;
  return app.Disconnect().compCode == 0 ? 0 : 12;
}

// The cache made before the repository manager first runs: argv "full=CL1" names the cluster this
// queue manager is a full repository for (its repository attribute too), "record=flags" gives the queue manager record its
// flags (hex), "sub=name|repository|cluster|flags" adds a
// subscription of this queue manager (flags hex, Local added).
KJM_CHILD(prepare_running_cache) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &h) != 0 || rfxOwnCache(&wa, h) != 0) return 11;
  const std::string self = QMgrIdentifier(app.hconn);
  if (self.empty()) return 12;
  const uint32_t expiry = static_cast<uint32_t>(std::time(nullptr)) + 30 * 86400;
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  ctx.Cache = h;
  if (rrmLoadQmgrRecord(&wa, &ctx) != 0) return 13;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string value = a.substr(a.find('=') + 1);
    if (a.rfind("full=", 0) == 0) {
      // The repository attribute says the same as the record, or the reconcile at start would end it.
      if (value.find(',') != std::string::npos || app.SetQMgr(KJCA_REPOSITORY_NAME, value).compCode != 0) return 15;
      for (const std::string &cluster : Split(value, ','))
        kjmtest::CacheField(ctx.Record.FullRepositoryClusters[ctx.Record.FullRepositoryCount++], 48, cluster);
    } else if (a.rfind("record=", 0) == 0) {
      ctx.Record.Flags = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    } else if (a.rfind("sub=", 0) == 0) {
      std::vector<std::string> f = Split(value, '|');
      f.resize(4);
      CLSUB s{};
      std::memcpy(s.StrucId, "RFSB", 4);
      s.Repository = 1;
      s.Length = sizeof s;
      s.SubFlags = rrmSUB_LOCAL | static_cast<uint32_t>(std::stoul(f[3], nullptr, 16));
      kjmtest::CacheField(s.SubName, 48, f[0]);
      kjmtest::CacheField(s.QMgrIdentifier, 48, f[1]);
      kjmtest::CacheField(s.ClusterName, 48, f[2]);
      s.UpdateTime = static_cast<uint32_t>(std::time(nullptr));
      s.ExpiryTime = expiry;
      s.SubId[1] = static_cast<uint32_t>(i);
      if (rfxAddCLSUB(&wa, h, 0, &s, nullptr) != 0) return 14;
    } else {
      return 16;
    }
  }
  if (rrmWriteQmgrRec(&wa, &ctx) != 0) return 17;
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  if (cc != KJCC_OK) return 18;
  if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 19;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// A queue manager of the running cache, by its channel name.
struct Held {
  std::string identifier, name, xmitq;
  uint32_t flags = 0;
  std::map<std::string, std::pair<uint32_t, uint32_t>> records;  // cluster: sequence, flags
  uint32_t Sequence(const std::string &cluster = "CL1") const {
    auto it = records.find(cluster);
    return it != records.end() ? it->second.first : 0xFFFFFFFFu;
  }
};

class RunningRepository : public kjmtest::QueueManagerFixture {
 protected:
  void TearDown() override {
    unsetenv("AKJ_RECORD_PUBLISHING");
    QueueManagerFixture::TearDown();
  }
  // The queue manager created, its cache prepared as the arguments of prepare_running_cache say
  // (none: left to the repository manager), and started with its repository manager, which keeps
  // the calls of its sending steps.
  void StartRepository(const std::vector<std::string> &prepare = {}) {
    Create();
    if (!prepare.empty()) {
      Start();
      ASSERT_EQ(kjmtest::ExitCode(kjmtest::Child::Start("prepare_running_cache", prepare).Wait()), 0);
      End();
    }
    setenv("AKJ_RECORD_PUBLISHING", "1", 1);
    ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  }
  // Puts the requests on the command queue and waits until the repository manager is done with
  // them: a last request for another queue manager, which is consumed with a message naming it.
  void Feed(const std::vector<Request> &requests) {
    std::string lines;
    for (const Request &r : requests) lines += RequestLine(r);
    Def sentinel = Publisher("QMEND", "TO.QMEND");
    sentinel.destination = "SENTINEL." + std::to_string(++fed_);
    lines += RequestLine({1001, sentinel});
    kjmtest::WriteFile(path("requests.txt"), lines);
    ASSERT_EQ(kjmtest::ExitCode(kjmtest::Child::Start("feed_cluster_requests", {path("requests.txt")}).Wait()), 0);
    ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find(sentinel.destination + " ") != std::string::npos; }))
        << "requests left waiting: " << ErrorLog();
  }
  void Feed(int32_t code, const Def &d) { Feed(std::vector<Request>{{code, d}}); }

  std::multimap<std::string, Held> QueueManagers() {
    Dump();
    std::multimap<std::string, Held> held;
    std::istringstream in(kjmtest::ReadFile(path("cache.txt")));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f = Split(line, '|');
      f.resize(6);
      Held q{f[1], f[2], f[4], static_cast<uint32_t>(std::stoul(f[3], nullptr, 16)), {}};
      for (const std::string &r : Split(f[5], ',')) {
        std::vector<std::string> p = Split(r, ':');
        if (p.size() == 3)
          q.records[p[0]] = {static_cast<uint32_t>(std::stoul(p[1])), static_cast<uint32_t>(std::stoul(p[2], nullptr, 16))};
      }
      held.insert({f[0], q});
    }
    return held;
  }
  // The only live queue manager of the channel name (a failure when there are more or none).
  Held Only(const std::multimap<std::string, Held> &held, const std::string &channel) {
    EXPECT_EQ(held.count(channel), 1u) << channel;
    auto it = held.find(channel);
    return it != held.end() ? it->second : Held{};
  }
  // The identifiers of the channel name's live queue managers that are InUse.
  std::vector<std::string> InUse(const std::multimap<std::string, Held> &held, const std::string &channel) {
    std::vector<std::string> ids;
    for (auto [it, end] = held.equal_range(channel); it != end; ++it)
      if ((it->second.flags & rfxQMF_INUSE) != 0) ids.push_back(it->second.identifier);
    return ids;
  }
  // The live subscriptions, "name|queue manager|cluster|flags" each.
  std::vector<std::string> Subscriptions() {
    Dump();
    return Split(kjmtest::ReadFile(path("cache.txt.subs")), '\n');
  }
  uint32_t CacheFlags() {
    Dump();
    return static_cast<uint32_t>(std::stoul(kjmtest::ReadFile(path("cache.txt.flags")), nullptr, 16));
  }
  // The flags of the queue manager record as last written.
  uint32_t RecordFlags() {
    EXPECT_EQ(kjmtest::ExitCode(kjmtest::Child::Start("queue_manager_record", {path("record.txt")}).Wait()), 0);
    const std::string text = kjmtest::ReadFile(path("record.txt"));
    EXPECT_FALSE(text.empty()) << "no queue manager record";
    return text.empty() ? 0 : static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  }
  // The calls of the sending steps so far, one a line (see pending_publishing.h).
  std::string Published() const {
    return SentAndKept(path("sent.txt"), kjmtest::ReadFile(path("qmgrs/" + DirectoryOf(kjmtest::kQM) + "/publishing.rec")));
  }
  // The lines of the text holding every one of the words.
  static std::vector<std::string> Lines(const std::string &text, const std::vector<std::string> &words) {
    std::vector<std::string> found;
    for (const std::string &line : Split(text, '\n')) {
      bool all = true;
      for (const auto &w : words) all = all && line.find(w) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Nothing the repository manager met restarted it or failed a store.
  void ExpectNoRestart() {
    const std::string log = ErrorLog();
    for (const char *message : {"AKJ9448", "AKJ9449", "AKJ9415", "AKJ9416"})
      EXPECT_EQ(Count(log, message), 0u) << message << ": " << log;
  }

 private:
  void Dump() {
    EXPECT_EQ(kjmtest::ExitCode(kjmtest::Child::Start("running_cache", {path("cache.txt")}).Wait()), 0);
  }
  int fed_ = 0;
};

}  // namespace kjmtest::cluster

#endif
