// The cluster cache made durable on SYSTEM.CLUSTER.REPOSITORY.QUEUE against a running queue
// manager: the owner's object records and checkpoints, the restore into a new set, the named
// records, and what the restore does with records that do not fit the message they came in.
// The queue manager runs in create mode (no repository manager), so the child is the owner.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "application.h"
#include "cache/cache_records.h"
#include "cluster_cache_records.h"
#include "kjm_rc.h"
#include "kjmcf.h"

namespace {

using kjmtest::Application;
using kjmtest::CacheCluster;
using kjmtest::CacheQMgr;
using kjmtest::CacheQueue;
using kjmtest::Child;
using kjmtest::DropWithoutCheckpoint;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

ChannelWorkArea WorkArea(const Application &app) { return kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM); }

bool Commit(const Application &app) {
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  return cc == KJCC_OK;
}

// The owner's set, made afresh.
CacheHandle *OwnedSet(ChannelWorkArea *wa) {
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(wa, 4 * 1024 * 1024, &h) != 0) return nullptr;
  if (rfxOwnCache(wa, h) != 0) return nullptr;
  return h;
}

// Messages on a queue with this correlation identifier (all with an empty one).
int Count(const Application &app, const char *queue, const std::string &correl = "") {
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(queue, 48).data(), 48);
  KJHOBJ h = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(app.hconn, &od, KJOO_BROWSE, &h, &cc, &reason);
  if (cc == KJCC_FAILED) return -1;
  int n = 0;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
    KJMD md = KJMD_DEFAULT;
    if (!correl.empty()) std::memcpy(md.CorrelId, correl.data(), 24);
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = options | KJGMO_ACCEPT_TRUNCATED_MSG;
    gmo.MatchOptions = correl.empty() ? 0 : KJMO_MATCH_CORREL_ID;
    char none[1];
    int32_t length = 0;
    KJGET(app.hconn, h, &md, &gmo, 0, none, &length, &cc, &reason);
    if (cc == KJCC_FAILED && reason != KJRC_TRUNCATED_MSG_ACCEPTED) break;
    ++n;
  }
  KJCLOSE(app.hconn, &h, KJCO_NONE, &cc, &reason);
  return n;
}

const std::string kCheckpoint = "CACHE_CHECKPOINT_RECORD ";
const std::string kObject = "CACHE_OBJECT_RECORD     ";
constexpr const char *kRepository = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";

// What a cache holds, in a form two caches compare by: each object with its state and flags and
// each cluster record with its state, flags and sequence, in name order; records replaced or
// removed and waiting for the collection are not part of it.
std::string Digest(ChannelWorkArea *wa, CacheHandle *h) {
  std::map<std::string, std::string> lines;
  auto records = [](std::string &out, void *wr, uint32_t link) {
    for (ClusterRecord *r = rfi::first_record(wr, link); r != nullptr; r = rfi::next_record(r))
      if ((r->State & rfxSTATE_GONE) == 0)
        out += " [" + std::string(r->ClusterName, 48) + " " + std::to_string(r->State) + " " +
             std::to_string(r->Flags) + " " + std::to_string(r->Sequence) + "]";
  };
  struct Walk {
    std::map<std::string, std::string> *lines;
    decltype(records) *add;
  } walk{&lines, &records};
  rfxEnumCLQMGR(
      wa, h, 0,
      [](ChannelWorkArea *, void *body, void *user) -> int32_t {
        auto *w = static_cast<Walk *>(user);
        auto *b = static_cast<rfxCLUSTER_Q_MGR *>(body);
        std::string line = "Q " + std::to_string(b->State) + " " + std::to_string(b->Wdr.QMgrFlags) + " " +
                           std::string(reinterpret_cast<char *>(b->ChannelDef), 20) +
                           std::to_string(b->TailLength);
        (*w->add)(line, &b->Wdr, b->Wdr.ClusterRecOffset);
        (*w->lines)["M" + std::string(b->Wdr.QMgrName, 48) + std::to_string(b->State)] += line;
        return 0;
      },
      &walk, 0);
  rfxEnumCLQ(
      wa, h, 0,
      [](ChannelWorkArea *, void *body, void *user) -> int32_t {
        auto *w = static_cast<Walk *>(user);
        auto *b = static_cast<rfxCLUSTER_Q *>(body);
        std::string line = "C " + std::to_string(b->State) + " " + std::to_string(b->Wqr.QFlags);
        (*w->add)(line, &b->Wqr, b->Wqr.ClusterRecOffset);
        (*w->lines)["Q" + std::string(b->Wqr.QName, 48) + std::to_string(b->State)] += line;
        return 0;
      },
      &walk, 0);
  rfxEnumCLSUB(
      wa, h, 0,
      [](ChannelWorkArea *, void *body, void *user) -> int32_t {
        auto *w = static_cast<Walk *>(user);
        auto *b = static_cast<CLSUB *>(body);
        (*w->lines)["S" + std::string(b->SubName, 48)] +=
            std::to_string(b->State) + " " + std::to_string(b->Length) + " " + std::string(b->ClusterName, 48);
        return 0;
      },
      &walk, 0);
  std::string all;
  for (const auto &[key, line] : lines) all += key + ":" + line + "\n";
  return all;
}

// Enough queue managers with two clusters each that a checkpoint needs more than one message;
// a queue changed three times, a removed queue, and a subscription of odd length.
int Fill(ChannelWorkArea *wa, CacheHandle *h, int qmgrs) {
  for (int i = 0; i < qmgrs; ++i) {
    const std::string name = "QM" + std::to_string(i);
    rfxCLUSTER_Q_MGR m = CacheQMgr(name, "TO." + name);
    ClusterRecord one = CacheCluster("ALPHA", 0x1, 0, rfxSTATE_LIVE);
    ClusterRecord two = CacheCluster("BETA", 0x1, 0, rfxSTATE_LIVE);
    one.Sequence = static_cast<uint32_t>(i + 1);
    rfxCLUSTER_Q_MGR *cached = nullptr;
    if (rfxAddCLQMGR(wa, h, 0, &m, &one, &cached) != 0) return 1;
    if (rfxAddCLQMGR(wa, h, 0, cached, &two, &cached) != 0) return 2;
  }
  for (int change = 1; change <= 3; ++change) {
    rfxCLUSTER_Q q = CacheQueue("CHANGED.Q", "QM0");
    ClusterRecord r = CacheCluster("ALPHA");
    r.Sequence = static_cast<uint32_t>(change);
    if (rfxAddCLQ(wa, h, 0, &q, &r, nullptr) != 0) return 3;
  }
  rfxCLUSTER_Q gone = CacheQueue("REMOVED.Q", "QM1");
  ClusterRecord r = CacheCluster("ALPHA");
  rfxCLUSTER_Q *cachedQueue = nullptr;
  if (rfxAddCLQ(wa, h, 0, &gone, &r, &cachedQueue) != 0) return 4;
  if (rfxDeleteCLQ(wa, h, rfxDEL_REMOVE, cachedQueue, &r, nullptr) != 0) return 5;
  struct {
    CLSUB sub;
    uint8_t more[1];
  } odd{};
  std::memcpy(odd.sub.StrucId, "RFSB", 4);
  odd.sub.Length = sizeof(CLSUB) + 1;
  kjmtest::CacheField(odd.sub.SubName, 48, "ODD.SUB");
  kjmtest::CacheField(odd.sub.QMgrIdentifier, 48, "QM0_ID");
  kjmtest::CacheField(odd.sub.ClusterName, 48, "ALPHA");
  odd.more[0] = 0x5A;
  if (rfxAddCLSUB(wa, h, 0, &odd.sub, nullptr) != 0) return 6;
  return 0;
}

KJM_CHILD(harden_and_restore) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *h = OwnedSet(&wa);
  if (h == nullptr) return 11;
  constexpr int kQMgrs = 60;  // 60 records of 2420 bytes: more than one 100000-byte message
  if (int rc = Fill(&wa, h, kQMgrs); rc != 0) return 20 + rc;
  if (!Commit(app)) return 12;
  // One object record per object, however often it changed; the removed queue keeps its
  // earlier record and adds its removal.
  const int objects = kQMgrs + 1 + 1 + 1;
  if (const int n = Count(app, kRepository, kObject); n != objects + 1) {
    std::fprintf(stderr, "%d object records\n", n);
    return 13;
  }
  if (h->ObjectRecords != static_cast<uint32_t>(objects + 1)) return 14;
  const std::string before = Digest(&wa, h);

  // Restored from object records alone.
  if (!DropWithoutCheckpoint(&wa, h)) return 15;
  h = OwnedSet(&wa);
  if (h == nullptr || rfiRestoreCache(&wa, h, nullptr) != 0) return 16;
  if ((h->Header->Flags & rfxHF_RESTORED) == 0 || (h->Header->Flags & rfxHF_RESTORE) != 0) return 17;
  if (Digest(&wa, h) != before) {
    std::fprintf(stderr, "from object records:\n%s\nbefore:\n%s\n", Digest(&wa, h).c_str(), before.c_str());
    return 18;
  }

  // A checkpoint replaces every record, in several messages; its restore gives the same cache.
  if (rfiHardenCache(&wa, h) != 0) return 30;
  if (Count(app, kRepository, kObject) != 0 || h->ObjectRecords != 0) return 31;
  if (Count(app, kRepository, kCheckpoint) < 2) return 32;
  if (!DropWithoutCheckpoint(&wa, h)) return 33;
  h = OwnedSet(&wa);
  if (h == nullptr || rfiRestoreCache(&wa, h, nullptr) != 0) return 34;
  if (Digest(&wa, h) != before) {
    std::fprintf(stderr, "from the checkpoint:\n%s\nbefore:\n%s\n", Digest(&wa, h).c_str(), before.c_str());
    return 35;
  }
  // The subscription's odd body came back whole.
  CLSUB *subs[4] = {};
  int32_t count = 4, set = 0;
  if (rfxQueryCLSUB(&wa, h, 0, 0, Padded("ODD.SUB", 48).data(), &count, subs, &set) != 0 || count != 1 ||
      reinterpret_cast<uint8_t *>(subs[0])[sizeof(CLSUB)] != 0x5A)
    return 36;
  if (!DropWithoutCheckpoint(&wa, h)) return 37;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

KJM_CHILD(named_records) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *h = OwnedSet(&wa);
  if (h == nullptr) return 11;
  char none[8];
  uint32_t length = sizeof none;
  if (rfxReadRecord(&wa, h, "NOSUCHRC", &length, none) != rrcE_NOT_FOUND) return 12;
  const std::string first(100, 'a'), second(150, 'b');
  if (rfxWriteRecord(&wa, h, "TESTREC1", 100, first.data()) != 0 || !Commit(app)) return 13;
  if (rfxWriteRecord(&wa, h, "TESTREC1", 150, second.data()) != 0 || !Commit(app)) return 14;
  // Replaced, not added.
  if (Count(app, kRepository, "CACHE_RECORD    TESTREC1") != 1) return 15;
  char small[10];
  length = sizeof small;
  if (rfxReadRecord(&wa, h, "TESTREC1", &length, small) != rrcW_TRUNCATED || length != 150) return 16;
  char whole[200];
  length = sizeof whole;
  if (rfxReadRecord(&wa, h, "TESTREC1", &length, whole) != 0 || length != 150 ||
      std::string(whole, 150) != second)
    return 17;
  if (!DropWithoutCheckpoint(&wa, h)) return 18;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// A queue manager restored Live with TBD asks the repository manager once to retry its channel's delete.
KJM_CHILD(tbd_asks_again) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *h = OwnedSet(&wa);
  if (h == nullptr) return 11;
  rfxCLUSTER_Q_MGR m = CacheQMgr("QM.TBD", "TO.TBD", rfxQMF_INUSE | rfxQMF_TBD);
  ClusterRecord r = CacheCluster("ALPHA");
  if (rfxAddCLQMGR(&wa, h, 0, &m, &r, nullptr) != 0 || !Commit(app)) return 12;
  if (Count(app, "SYSTEM.CLUSTER.COMMAND.QUEUE") != 0) return 13;
  if (!DropWithoutCheckpoint(&wa, h)) return 14;
  h = OwnedSet(&wa);
  if (h == nullptr || rfiRestoreCache(&wa, h, nullptr) != 0) return 15;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded("SYSTEM.CLUSTER.COMMAND.QUEUE", 48).data(), 48);
  KJMD md = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  uint8_t message[200];
  int32_t length = 0, cc = 0, reason = 0;
  KJHOBJ q = 0;
  KJOPEN(app.hconn, &od, KJOO_INPUT_SHARED, &q, &cc, &reason);
  KJGET(app.hconn, q, &md, &gmo, sizeof message, message, &length, &cc, &reason);
  if (cc != KJCC_OK || length != 76 || std::memcmp(md.Format, "KJADMIN ", 8) != 0) return 16;
  KJCFH header;
  std::memcpy(&header, message, sizeof header);
  if (header.Command != 1027 || header.ParameterCount != 1) return 17;
  if (std::memcmp(message + 56, Padded("TO.TBD", 20).data(), 20) != 0) return 18;
  KJGET(app.hconn, q, &md, &gmo, sizeof message, message, &length, &cc, &reason);
  if (reason != 2033) return 19;
  KJCLOSE(app.hconn, &q, KJCO_NONE, &cc, &reason);
  if (!DropWithoutCheckpoint(&wa, h)) return 20;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// More object records than the repository manager lets stand before it checkpoints, on the
// repository queue as the create command defines it: every change is recorded, the checkpoint
// then replaces them all, and its restore gives the same cache. Each queue is added and removed
// again, two records that stay until the checkpoint, so the cache itself stays small.
KJM_CHILD(checkpoint_after_many_records) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *h = OwnedSet(&wa);
  if (h == nullptr) return 11;
  constexpr int kQueues = 2600, kBatch = 200;
  for (int i = 0; i < kQueues; ++i) {
    rfxCLUSTER_Q q = CacheQueue("MANY.Q" + std::to_string(i), "QM0");
    ClusterRecord r = CacheCluster("ALPHA");
    rfxCLUSTER_Q *cached = nullptr;
    ReturnCode rc = rfxAddCLQ(&wa, h, 0, &q, &r, &cached);
    if (rc == 0) rc = rfxDeleteCLQ(&wa, h, rfxDEL_REMOVE, cached, &r, nullptr);
    if (rc != 0) {
      std::fprintf(stderr, "queue %d: %x reason %d\n", i, static_cast<unsigned>(rc), wa.Error.Number1);
      return 12;
    }
    if ((i + 1) % kBatch == 0 && !Commit(app)) return 13;
  }
  if (!Commit(app)) return 14;
  if (h->ObjectRecords <= 5000 || Count(app, kRepository, kObject) != 2 * kQueues) return 15;
  const std::string before = Digest(&wa, h);
  if (const ReturnCode rc = rfiHardenCache(&wa, h); rc != 0) {
    std::fprintf(stderr, "checkpoint: %x\n", static_cast<unsigned>(rc));
    return 16;
  }
  if (Count(app, kRepository, kObject) != 0 || h->ObjectRecords != 0) return 17;
  if (!DropWithoutCheckpoint(&wa, h)) return 18;
  h = OwnedSet(&wa);
  if (h == nullptr || rfiRestoreCache(&wa, h, nullptr) != 0 || Digest(&wa, h) != before) return 19;
  if (!DropWithoutCheckpoint(&wa, h)) return 20;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// Records that do not fit what holds them: each is refused with 0x20009421, none is read beyond.
KJM_CHILD(bad_records) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *h = OwnedSet(&wa);
  if (h == nullptr) return 11;
  rfi::set_flag(h->Header, rfxHF_RESTORE);
  struct Case {
    const char *what;
    std::vector<uint8_t> record;
    uint32_t available;
  };
  auto record = [](char action, uint32_t length, uint32_t bodyBytes) {
    std::vector<uint8_t> r(std::max<uint32_t>(length, 4 + bodyBytes), 0);
    const uint16_t l = static_cast<uint16_t>(length);
    std::memcpy(r.data(), &l, 2);
    r[2] = static_cast<uint8_t>(action);
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown action", record('Z', 200, 196), 200});
  cases.push_back({"zero length", record('C', 0, 284), 300});
  cases.push_back({"length beyond the message", record('C', 300, 296), 100});
  cases.push_back({"queue body cut short", record('C', 100, 96), 100});
  std::vector<uint8_t> tail = record('A', 4 + 1944 + 4, 1948);
  const uint32_t huge = 60000;
  std::memcpy(tail.data() + 4 + 1820, &huge, 4);
  cases.push_back({"tail length beyond the record", tail, static_cast<uint32_t>(tail.size())});
  std::vector<uint8_t> many = record('C', 4 + 284 + 4 + 232, 284 + 4 + 232);
  const uint32_t n = 5;
  std::memcpy(many.data() + 4 + 284, &n, 4);
  cases.push_back({"record count beyond the record", many, static_cast<uint32_t>(many.size())});
  int failed = 0;
  for (Case &c : cases) {
    if (rfiRestoreObject(&wa, h, rfxADD_RESTORED, c.record.data(), c.available) != rrcE_INVALID_ACTION_CODE) {
      std::fprintf(stderr, "not refused: %s\n", c.what);
      ++failed;
    }
  }
  rfi::clear_flag(h->Header, rfxHF_RESTORE);
  if (failed != 0) return 12;
  // In a checkpoint message the walk stops at the bad record, keeps what came before, and the
  // cache counts as restored.
  rfxCLUSTER_Q q = CacheQueue("GOOD.Q", "QM0");
  q.State = rfxSTATE_LIVE;
  std::vector<uint8_t> message(4 + 284 + 4, 0);
  const uint16_t goodLength = static_cast<uint16_t>(message.size());
  std::memcpy(message.data(), &goodLength, 2);
  message[2] = 'C';
  std::memcpy(message.data() + 4, &q, sizeof q);
  message.resize(message.size() + 8, 0);  // then a record of length 0
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(kRepository, 48).data(), 48);
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.CorrelId, kCheckpoint.data(), 24);
  KJPMO pmo = KJPMO_DEFAULT;
  int32_t cc = 0, reason = 0;
  KJPUT1(app.hconn, &od, &md, &pmo, static_cast<int32_t>(message.size()), message.data(), &cc, &reason);
  if (cc != KJCC_OK || !Commit(app)) return 13;
  if (!DropWithoutCheckpoint(&wa, h)) return 14;
  h = OwnedSet(&wa);
  if (h == nullptr || rfiRestoreCache(&wa, h, nullptr) != rrcE_INVALID_ACTION_CODE) return 15;
  if ((h->Header->Flags & rfxHF_RESTORED) == 0) return 16;
  rfxCLUSTER_Q *found[4] = {};
  int32_t count = 4, set = 0;
  if (rfxQueryCLQ(&wa, h, 0, 0, Padded("GOOD.Q", 48).data(), nullptr, &count, found, &set) != 0 || count != 1)
    return 17;
  if (!DropWithoutCheckpoint(&wa, h)) return 18;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

class CacheHardening : public QueueManagerFixture {};

TEST_F(CacheHardening, ChangesAndCheckpointsRestoreToTheSameCache) {
  Create();
  Start();
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("harden_and_restore").Wait()), 0);
  End();
}

TEST_F(CacheHardening, NamedRecordsAreReplacedAndReadWithTheirLength) {
  Create();
  Start();
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("named_records").Wait()), 0);
  End();
}

TEST_F(CacheHardening, ALiveQueueManagerRestoredWithTbdPutsOneRetryRequest) {
  Create();
  Start();
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("tbd_asks_again").Wait()), 0);
  End();
}

TEST_F(CacheHardening, MoreObjectRecordsThanTheCheckpointWaitsForFitTheRepositoryQueue) {
  Create();
  Start();
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("checkpoint_after_many_records").Wait()), 0);
  End();
}

TEST_F(CacheHardening, RecordsThatDoNotFitStopTheRestoreWithTheirReport) {
  ExpectFfst("RM254001");
  Create();
  Start();
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("bad_records").Wait()), 0);
  End();
}

}  // namespace
