// The cluster repository manager akjrrmfa as the queue manager runs it: its start and end with the
// queue manager, its command line, and the checks every request on the command queue passes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "exit_status.h"
#include "kjm_rc.h"
#include "cache/cache_internal.h"
#include "cache/cache_records.h"
#include "cluster_cache_records.h"
#include "crash_points.h"
#include "repository_requests.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

RequestHeader Sound(int32_t command) { return {1, 36, 1, command, 1, 1, 0, 0, 0}; }

// ---- the checks, without a queue manager ------------------------------------------------------

TEST(RepositoryRequestChecks, EachFieldIsCheckedInOrder) {
  struct Case {
    const char *what;
    const char *format;
    int32_t RequestHeader::*field;
    int32_t value;
    int32_t length;
    int32_t failed;
  } cases[] = {
      {"sound, 36 bytes, no parameters", "KJADMIN ", nullptr, 0, 36, 0},
      {"another format", "KJSTR   ", nullptr, 0, 36, 1},
      {"shorter than the header", "KJADMIN ", nullptr, 0, 35, 2},
      {"StrucLength", "KJADMIN ", &RequestHeader::StrucLength, 40, 36, 3},
      {"Type", "KJADMIN ", &RequestHeader::Type, 2, 36, 4},
      {"Version", "KJADMIN ", &RequestHeader::Version, 2, 36, 5},
      {"MsgSeqNumber 2", "KJADMIN ", &RequestHeader::MsgSeqNumber, 2, 36, 6},
      {"Control 0", "KJADMIN ", &RequestHeader::Control, 0, 36, 7},
      {"ParameterCount negative", "KJADMIN ", &RequestHeader::ParameterCount, -1, 36, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RequestHeader h = Sound(1000);
    if (c.field != nullptr) h.*c.field = c.value;
    EXPECT_EQ(rrmCheckRequest(c.format, &h, c.length), c.failed);
  }
  EXPECT_EQ(rrmCheckRequest("KJADMIN ", nullptr, 36), 2);
}

// ---- the program -----------------------------------------------------------------------------

class RepositoryManager : public QueueManagerFixture {
 protected:
  std::string Program() const { return std::string(KJM_STAGE_DIR) + "/bin/akjrrmfa"; }
  size_t Running() const {
    size_t n = 0;
    for (pid_t p : Processes()) {
      const std::string comm = kjmtest::ReadFile("/proc/" + std::to_string(p) + "/comm");
      if (comm == "akjrrmfa\n") ++n;
    }
    return n;
  }
  void RestoresTheSameCache(int pairs, int rounds);
  size_t Count(const std::string &text, const std::string &what) const {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(RepositoryManager, AnUnknownOptionIsALogicErrorWithStatus20) {
  const std::string command = Program() + " -x > " + path("out.txt") + " 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 20);
  EXPECT_NE(kjmtest::ReadFile(path("out.txt")).find("Logic Error"), std::string::npos);
}

// Connects to the running queue manager's cache as a reader: 0 when its header has flag argv[1] set.
KJM_CHILD(cache_flag_set) {
  const uint32_t flag = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  const bool set = (h->Header->Flags & flag) != 0;
  if (rfxDisconnectCache(&wa, h) != 0) return 12;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return set ? 0 : 1;
}

TEST_F(RepositoryManager, StartsWithTheQueueManagerOwnsAReadyCacheAndEndsAtTheEndCommand) {
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  EXPECT_EQ(Running(), 1u);
  ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find("AKJ9410") != std::string::npos; }))
      << ErrorLog();
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("cache_flag_set", {std::to_string(rfxHF_READY)}).Wait()), 0);
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
  const std::string log = ErrorLog();
  EXPECT_EQ(Count(log, "AKJ9410"), 1u) << log;
  EXPECT_EQ(Count(log, "AKJ9411"), 1u) << log;
  EXPECT_EQ(Count(log, "AKJ9448"), 0u) << log;
  EXPECT_EQ(Count(log, "AKJ5008"), 0u) << "the repository manager ended of itself: " << log;
  EXPECT_EQ(Running(), 0u);
}

// ---- requests on the command queue of a running repository manager ----------------------------

struct Request {
  const char *what;
  const char *format;
  int32_t command;
  int32_t RequestHeader::*field;
  int32_t value;
  int32_t length;
  bool deadLettered;
};

// Every request of the loop's table, in order: those that fail a check, those consumed without a
// dead letter, a sound one with no parameters, and one larger than the first request buffer.
const std::vector<Request> &Requests() {
  static const std::vector<Request> requests = {
      {"another format", "KJSTR   ", 1000, nullptr, 0, 36, true},
      {"shorter than the header", "KJADMIN ", 1000, nullptr, 0, 20, true},
      {"MsgSeqNumber 2", "KJADMIN ", 1000, &RequestHeader::MsgSeqNumber, 2, 36, true},
      {"Control 0", "KJADMIN ", 1000, &RequestHeader::Control, 0, 36, true},
      {"code 1013", "KJADMIN ", 1013, nullptr, 0, 36, false},
      {"code 2000", "KJADMIN ", 2000, nullptr, 0, 36, false},
      {"sound, no parameters", "KJADMIN ", 1000, nullptr, 0, 36, false},
      {"above the first buffer", "KJADMIN ", 1000, nullptr, 0, 40000, false},
  };
  return requests;
}

bool PutRequest(KJHCONN hconn, const char *format, const void *data, int32_t length) {
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(rrmCOMMAND_QUEUE, 48).data(), 48);
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.Format, format, 8);
  // As every sender puts its requests: they outlive a restart of the queue manager.
  md.Persistence = KJPER_PERSISTENT;
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  int32_t cc = 0, reason = 0;
  KJPUT1(hconn, &od, &md, &pmo, length, const_cast<void *>(data), &cc, &reason);
  return cc == KJCC_OK;
}

// Puts the table's requests (argv[1] "table"), 1022 followed by 1000 ("end"), or one 1000 ("one").
KJM_CHILD(put_requests) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (std::string(argv[1]) == "one") {
    RequestHeader one = Sound(1000);
    if (!PutRequest(app.hconn, "KJADMIN ", &one, 36)) return 11;
  } else if (std::string(argv[1]) == "end") {
    RequestHeader end = Sound(rrmEND_REQUEST), more = Sound(1000);
    if (!PutRequest(app.hconn, "KJADMIN ", &end, 36) || !PutRequest(app.hconn, "KJADMIN ", &more, 36)) return 11;
  } else {
    for (const Request &r : Requests()) {
      std::vector<uint8_t> data(static_cast<size_t>(std::max(r.length, 36)), 0);
      RequestHeader h = Sound(r.command);
      if (r.field != nullptr) h.*r.field = r.value;
      std::memcpy(data.data(), &h, sizeof h);
      if (!PutRequest(app.hconn, r.format, data.data(), r.length)) return 12;
    }
  }
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The messages on a queue, browsed.
KJM_CHILD(count_messages) {
  Application app;
  if (app.Connect().compCode != 0) return 200;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(argv[1], 48).data(), 48);
  KJHOBJ q = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(app.hconn, &od, KJOO_BROWSE, &q, &cc, &reason);
  if (cc != KJCC_OK) return 201;
  int n = 0;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT, ++n) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = options | KJGMO_ACCEPT_TRUNCATED_MSG;
    char none[1];
    int32_t length = 0;
    KJGET(app.hconn, q, &md, &gmo, 0, none, &length, &cc, &reason);
    if (cc == KJCC_FAILED && reason != KJRC_TRUNCATED_MSG_ACCEPTED) break;
  }
  KJCLOSE(app.hconn, &q, KJCO_NONE, &cc, &reason);
  KJDISC(&app.hconn, &cc, &reason);
  return n;
}

int Messages(const char *queue) { return kjmtest::ExitCode(Child::Start("count_messages", {queue}).Wait()); }

// The queue manager starts the repository manager through a script that adds the options and
// sends its standard output (the debug prints) to out.txt: the controller itself passes only the times and the name.
TEST_F(RepositoryManager, ItsDebugAndReconcileOptionsAsTheQueueManagerRunsIt) {
  AllowFfst("RM161001");  // the 1000 put carries no queue: consumed with AKJ9413 and a report of its mask
  struct Case {
    const char *options;
    bool debug;
    const char *firstWait;  // the first get's wait as the debug print gives it
  } cases[] = {
      {"-d Rrmdebug", true, "Waiting(0)"},  // no maintenance and no wait until reconciled
      {"-d Otherwrd", false, nullptr},     // any other word changes nothing
      {"-r -d Rrmdebug", true, "Waiting(3600000)"},  // the maintenance runs before the first get
  };
  Create();
  const std::string script = install_ + "/bin/akjrrmfa";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = path("out.txt");
    ASSERT_EQ(unlink(script.c_str()), 0);
    kjmtest::WriteFile(script, "#!/bin/sh\nexec " + Program() + " " + c.options + " \"$@\" > " + out + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
    ASSERT_TRUE(kjmtest::Eventually([&] { return Running() == 1; }));
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_requests", {"one"}).Wait()), 0);
    EXPECT_TRUE(kjmtest::Eventually([&] { return Messages(rrmCOMMAND_QUEUE) == 0; }));
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("cache_flag_set", {std::to_string(rfxHF_DEBUG)}).Wait()), c.debug ? 0 : 1);
    if (c.debug) {
      EXPECT_TRUE(kjmtest::Eventually(
          [&] { return kjmtest::ReadFile(out).find("Command 1000 received") != std::string::npos; }))
          << kjmtest::ReadFile(out);
    }
    EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
    const std::string printed = kjmtest::ReadFile(out);
    if (!c.debug) {
      // Only the job's banner.
      EXPECT_EQ(printed.find("ObjectMessages("), std::string::npos) << printed;
      EXPECT_EQ(printed.find("received"), std::string::npos) << printed;
    } else {
      const size_t first = printed.find("ObjectMessages(");
      ASSERT_NE(first, std::string::npos) << printed;
      EXPECT_EQ(printed.compare(printed.find("Waiting(", first), std::strlen(c.firstWait), c.firstWait), 0)
          << printed;
    }
  }
}

TEST_F(RepositoryManager, RequestsThatFailTheChecksAreDeadLetteredAndTheLoopGoesOn) {
  // The table's 1000s carry no queue: each is consumed with AKJ9413 and a report of its mask.
  AllowFfst("RM161001");
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_requests", {"table"}).Wait()), 0);
  size_t deadLettered = 0;
  for (const Request &r : Requests()) deadLettered += r.deadLettered ? 1 : 0;
  EXPECT_TRUE(kjmtest::Eventually([&] { return Messages(rrmCOMMAND_QUEUE) == 0; })) << "requests left waiting";
  // A queue manager made by crtkjm names no dead-letter queue: each failed put is reported, and the
  // log says the request was discarded, not that it went to the dead-letter queue.
  EXPECT_TRUE(kjmtest::Eventually([&] { return Count(ErrorLog(), "AKJ9438") == deadLettered; })) << ErrorLog();
  EXPECT_EQ(Count(ErrorLog(), "AKJ9565"), deadLettered) << ErrorLog();
  EXPECT_EQ(Count(ErrorLog(), "AKJ9434"), 0u) << ErrorLog();
  EXPECT_EQ(Running(), 1u) << "the repository manager did not go on";
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
  const std::string log = ErrorLog();
  EXPECT_EQ(Count(log, "AKJ9411"), 1u) << log;
  EXPECT_EQ(Count(log, "AKJ9448"), 0u) << "a request restarted the repository manager: " << log;
}

TEST_F(RepositoryManager, TheEndRequestEndsItAfterItsCommitWithMoreRequestsWaiting) {
  // The controller finds its repository manager ended before the queue manager's end; the 1000
  // behind the end carries no queue.
  AllowFfst("ZX005025");
  AllowFfst("RM161001");
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_requests", {"end"}).Wait()), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return Count(ErrorLog(), "AKJ9411") == 1; })) << ErrorLog();
  EXPECT_TRUE(kjmtest::Eventually([&] { return Running() == 0; }));
  (void)Run({"endkjm", "-i", kjmtest::kQM});
  KillAll();
  // The request behind the end is still there for the next start.
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return Messages(rrmCOMMAND_QUEUE) == 0; }));
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

// ---- the cache across a whole queue manager's kill ------------------------------------------

// The cache's contents in a form two caches compare by (argv[1] "owner": this process makes the
// set, owns it and fills it, under a create-mode start; else it reads the running set). The text
// goes to argv[2].
KJM_CHILD(cache_contents) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  CacheHandle *h = nullptr;
  const bool owner = std::string(argv[1]) == "owner";
  const int pairs = argc > 3 ? std::atoi(argv[3]) : 30, first = argc > 4 ? std::atoi(argv[4]) : 0;
  if (owner) {
    // The controller's set when the start made one (sized from the repository queue), else one.
    if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &h) != 0 || rfxOwnCache(&wa, h) != 0) return 11;
    for (int i = first; i < first + pairs; ++i) {
      const std::string name = "KQM" + std::to_string(i);
      rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(name, "TO." + name);
      ClusterRecord r = kjmtest::CacheCluster("ALPHA");
      // As published: expiring in 30 days, so that the maintenance keeps them.
      r.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 2592000;
      rfxCLUSTER_Q_MGR *cached = nullptr;
      if (rfxAddCLQMGR(&wa, h, 0, &m, &r, &cached) != 0) return 12;
      rfxCLUSTER_Q q = kjmtest::CacheQueue("KQ" + std::to_string(i), name);
      if (rfxAddCLQ(&wa, h, 0, &q, &r, nullptr) != 0) return 13;
      int32_t cc = 0, reason = 0;
      if (i % 50 == 49) KJCMIT(app.hconn, &cc, &reason);
      if (cc != KJCC_OK) return 14;
    }
    int32_t cc = 0, reason = 0;
    KJCMIT(app.hconn, &cc, &reason);
    if (cc != KJCC_OK) return 14;
  } else if (rfxConnectCache(&wa, &h, 0) != 0) {
    return 15;
  }
  std::string text;
  auto line = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *out = static_cast<std::string *>(user);
    auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
    *out += std::string(m->Wdr.QMgrName, 48) + std::to_string(m->State) + std::to_string(m->Wdr.QMgrFlags) + "\n";
    return 0;
  };
  auto queue = [](ChannelWorkArea *, void *body, void *user) -> int32_t {
    auto *out = static_cast<std::string *>(user);
    auto *q = static_cast<rfxCLUSTER_Q *>(body);
    *out += std::string(q->Wqr.QName, 48) + std::string(q->QMgrName, 48) + std::to_string(q->State) + "\n";
    return 0;
  };
  if (rfxEnumCLQMGR(&wa, h, 0, line, &text, 0) != 0 || rfxEnumCLQ(&wa, h, 0, queue, &text, 0) != 0) return 16;
  std::ofstream(argv[2]) << text;
  std::ofstream(std::string(argv[2]) + ".size") << h->Header->Size;
  if (owner) {
    // Given up without a checkpoint: what the next start restores are the object records.
    if (!kjmtest::DropWithoutCheckpoint(&wa, h)) return 17;
  } else if (rfxDisconnectCache(&wa, h) != 0) {
    return 18;
  }
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// Fills the cache with queue managers and queues as an owner under create-mode starts, `pairs` of
// each at a time, `rounds` times, each start sizing the set from what the earlier ones hardened;
// the next normal start restores it, and again after every process of the queue manager was killed.
void RepositoryManager::RestoresTheSameCache(int pairs, int rounds) {
  AllowKilledQueueManagerReports();
  Create();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    Start();
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("cache_contents", {"owner", path("before.txt"), std::to_string(pairs),
                                                                std::to_string(round * pairs)})
                                    .Wait()),
              0);
    End();
  }
  const std::string before = kjmtest::ReadFile(path("before.txt"));
  ASSERT_EQ(Count(before, "\n"), 2u * static_cast<size_t>(pairs * rounds));
  for (const char *round : {"started", "killed"}) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
    const std::string file = path(std::string(round) + ".txt");
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("cache_contents", {"reader", file}).Wait()), 0);
    EXPECT_EQ(kjmtest::ReadFile(file), before);
    if (rounds > 1) {
      EXPECT_GT(std::stoul(kjmtest::ReadFile(file + ".size")), 2u * 1024 * 1024) << "the set was not sized";
    }
    KillAll();
  }
}

TEST_F(RepositoryManager, TheCacheComesBackTheSameAfterTheWholeQueueManagerIsKilled) { RestoresTheSameCache(30, 1); }

// A cache grown over several runs beyond the two megabytes a set of a fixed size had.
TEST_F(RepositoryManager, ACacheGrownBeyondTwoMegabytesComesBackWhole) { RestoresTheSameCache(300, 4); }

// ---- the queue manager record ----------------------------------------------------------------

std::string Name(int i) { return Padded("CLUSTER." + std::to_string(i), 48); }

// Writes a record with 300 suspended names and reads it back; then one whose count claims names
// it does not hold. Exit codes name the step that failed.
KJM_CHILD(qmgr_record) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(app.hconn, kjmtest::kQM);
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &ctx.Cache) != 0 || rfxOwnCache(&wa, ctx.Cache) != 0) return 11;
  // None yet: the start's load makes it and commits.
  if (rrmReadQmgrRec(&wa, &ctx) != rrcE_NOT_FOUND) return 12;
  if (rrmLoadQmgrRecord(&wa, &ctx) != 0) return 13;
  if (std::memcmp(ctx.Record.StrucId, "RFQR", 4) != 0 || ctx.Record.Version != 1 ||
      ctx.Record.Length != rrmQMGR_RECORD_LENGTH)
    return 14;
  std::string names;
  for (int i = 0; i < 300; ++i) names += Name(i);
  SuspendedBlock *second = static_cast<SuspendedBlock *>(std::calloc(1, sizeof(SuspendedBlock)));
  SuspendedBlock *first = static_cast<SuspendedBlock *>(std::calloc(1, sizeof(SuspendedBlock)));
  // Blocks of 100 and 200, as the suspend list may have grown.
  first->Count = 100;
  std::memcpy(first->Names, names.data(), 100 * 48);
  second->Count = 200;
  std::memcpy(second->Names, names.data() + 100 * 48, 200 * 48);
  first->Next = second;
  ctx.Suspended = first;
  ctx.Record.Flags = 0x2;
  if (rrmWriteQmgrRec(&wa, &ctx) != 0) return 15;
  int32_t cc = 0, reason = 0;
  KJCMIT(app.hconn, &cc, &reason);
  uint8_t stored[12316 + 300 * 48 + 100];
  uint32_t length = sizeof stored;
  if (rfxReadRecord(&wa, ctx.Cache, rrmQMGR_RECORD_NAME, &length, stored) != 0 || length != 12316 + 300 * 48)
    return 16;
  QmgrRecord fixed;
  std::memcpy(&fixed, stored, sizeof fixed);
  if (fixed.SuspendedCount != 300 || fixed.Length != 12320 || fixed.Flags != 0x2 ||
      std::memcmp(stored + 12316, names.data(), names.size()) != 0)
    return 17;
  RepositoryContext back;
  rrmInitContext(&back);
  back.Cache = ctx.Cache;
  if (rrmReadQmgrRec(&wa, &back) != 0) return 18;
  const SuspendedBlock *b = back.Suspended;
  if (b == nullptr || b->Count != 256 || b->Next == nullptr || b->Next->Count != 44 || b->Next->Next != nullptr)
    return 19;
  if (std::memcmp(b->Names, names.data(), 256 * 48) != 0 || std::memcmp(b->Next->Names, names.data() + 256 * 48, 44 * 48) != 0)
    return 20;
  rrmFreeSuspended(&back);
  // A count the record cannot hold is refused, not read beyond.
  fixed.SuspendedCount = 5;
  if (rfxWriteRecord(&wa, ctx.Cache, rrmQMGR_RECORD_NAME, sizeof fixed, &fixed) != 0) return 21;
  KJCMIT(app.hconn, &cc, &reason);
  if (rrmReadQmgrRec(&wa, &back) != rrcE_INVALID_ACTION_CODE || back.Suspended != nullptr) return 22;
  rrmFreeSuspended(&ctx);
  if (!kjmtest::DropWithoutCheckpoint(&wa, ctx.Cache)) return 23;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

TEST_F(RepositoryManager, TheQueueManagerRecordKeepsItsSuspendedNamesAndRefusesCountsItCannotHold) {
  ExpectFfst("RM320001");
  Create();
  Start();
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("qmgr_record").Wait()), 0);
  End();
}

// ---- a get-inhibited command queue -------------------------------------------------------------

// Sets the command queue's get inhibition to argv[1].
KJM_CHILD(inhibit_gets) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded(rrmCOMMAND_QUEUE, 48).data(), 48);
  KJHOBJ q = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(app.hconn, &od, KJOO_SET, &q, &cc, &reason);
  if (cc != KJCC_OK) return 11;
  int32_t selector = KJIA_INHIBIT_GET, value = std::atoi(argv[1]);
  KJSET(app.hconn, q, 1, &selector, 1, &value, 0, nullptr, &cc, &reason);
  if (cc != KJCC_OK) return 12;
  KJCLOSE(app.hconn, &q, KJCO_NONE, &cc, &reason);
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

TEST_F(RepositoryManager, AGetInhibitedCommandQueueIsRetriedWithoutCountingAsAFailure) {
  AllowFfst("RM161001");  // the table's 1000s carry no queue
  // The restart waits of 600 seconds last 1.2.
  setenv("KJM_CHANNEL_TIME_SCALE", "0.002", 1);
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("inhibit_gets", {"1"}).Wait()), 0);
  End();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return Count(ErrorLog(), "AKJ9510") >= 3; })) << ErrorLog();
  EXPECT_GE(Count(ErrorLog(), "AKJ9449"), 2u) << "no restart in place";
  EXPECT_EQ(Running(), 1u);
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("cache_flag_set", {std::to_string(0x100u)}).Wait()), 1)
      << "an inhibited queue was counted as a failure";
  // Gets allowed again: the next retry takes the waiting request.
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("inhibit_gets", {"0"}).Wait()), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_requests", {"table"}).Wait()), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return Messages(rrmCOMMAND_QUEUE) == 0; }));
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
  EXPECT_EQ(Count(ErrorLog(), "AKJ9411"), 1u) << ErrorLog();
  unsetenv("KJM_CHANNEL_TIME_SCALE");
}

// ---- failures in the loop (the test builds' fault request) -----------------------------------

// The environment of a queue manager whose repository manager takes fault requests and meets a
// crash point (stops there when `stop`), leaving the mark file behind.
class RepositoryFaults : public RepositoryManager {
 protected:
  void SetUp() override {
    RepositoryManager::SetUp();
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "a build without test hooks has no fault request";
#endif
    setenv("KJM_REPOSITORY_FAULTS", "1", 1);
  }
  void TearDown() override {
    for (const char *v : {"KJM_REPOSITORY_FAULTS", "KJM_CHANNEL_TIME_SCALE", xcsCRASH_POINT_VARIABLE,
                          xcsCRASH_PROGRAM_VARIABLE, xcsCRASH_STOP_VARIABLE, xcsCRASH_ONCE_VARIABLE,
                          xcsCRASH_MARK_VARIABLE})
      unsetenv(v);
    RepositoryManager::TearDown();
  }
  void ArmPoint(const char *point) {
    setenv(xcsCRASH_POINT_VARIABLE, point, 1);
    setenv(xcsCRASH_PROGRAM_VARIABLE, "akjrrmfa", 1);
    setenv(xcsCRASH_STOP_VARIABLE, "1", 1);
    setenv(xcsCRASH_ONCE_VARIABLE, "1", 1);
    setenv(xcsCRASH_MARK_VARIABLE, PointMetFile().c_str(), 1);
  }
  // The repository manager, once it is stopped at the armed point.
  pid_t Stopped() {
    pid_t stopped = -1;
    kjmtest::Eventually([&] {
      if (!PointMet()) return false;
      for (pid_t p : Processes()) {
        if (kjmtest::ReadFile("/proc/" + std::to_string(p) + "/comm") != "akjrrmfa\n") continue;
        const std::string stat = kjmtest::ReadFile("/proc/" + std::to_string(p) + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') stopped = p;
      }
      return stopped > 0;
    });
    return stopped;
  }
  size_t Logged(const char *what) const { return Count(ErrorLog(), what); }
};

// A fault request: its mode, then the further integers it takes.
std::vector<uint8_t> FaultRequest(const std::vector<int32_t> &values) {
  RequestHeader h = Sound(rrmTEST_FAULT_REQUEST);
  h.ParameterCount = static_cast<int32_t>(values.size());
  std::vector<uint8_t> data(sizeof h + values.size() * sizeof(KJCFIN));
  std::memcpy(data.data(), &h, sizeof h);
  for (size_t i = 0; i < values.size(); ++i) {
    const KJCFIN value = {3, 16, static_cast<int32_t>(i + 1), values[i]};
    std::memcpy(data.data() + sizeof h + i * sizeof value, &value, sizeof value);
  }
  return data;
}

// argv: fault modes, one request each (a mode "4:count:first" with its integers); with "swap"
// first, takes the waiting request off the command queue before it puts them (as a restart wait
// lets it).
KJM_CHILD(put_faults) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  int first = 1;
  if (std::string(argv[1]) == "swap") {
    first = 2;
    app.queue = rrmCOMMAND_QUEUE;
    if (app.Open(KJOO_INPUT_SHARED).compCode != 0) return 11;
    if (app.Get(KJGMO_WAIT | KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG, nullptr, 5000).compCode == KJCC_FAILED)
      return 12;
  }
  for (int i = first; i < argc; ++i) {
    std::vector<int32_t> values;
    std::stringstream words(argv[i]);
    for (std::string word; std::getline(words, word, ':');) values.push_back(std::stoi(word));
    std::vector<uint8_t> data = FaultRequest(values);
    if (!PutRequest(app.hconn, "KJADMIN ", data.data(), static_cast<int32_t>(data.size()))) return 13;
  }
  return app.Disconnect().compCode == 0 ? 0 : 14;
}

// The dead-letter queue's fault requests with reason 280 and the command queue as destination.
KJM_CHILD(dead_lettered_faults) {
  Application app;
  if (app.Connect().compCode != 0) return 200;
  app.queue = "SYSTEM.DEAD.LETTER.QUEUE";
  if (app.Open(KJOO_BROWSE).compCode != 0) return 201;
  int n = 0;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
    std::string data;
    if (app.Get(options | KJGMO_NO_WAIT, &data).compCode == KJCC_FAILED) break;
    int32_t reason = 0;
    RequestHeader h = {};
    if (data.size() < 172 + sizeof h) continue;
    std::memcpy(&reason, data.data() + 8, 4);
    std::memcpy(&h, data.data() + 172, sizeof h);
    if (reason == rrmBAD_REQUEST_REASON && data.compare(12, 48, Padded(rrmCOMMAND_QUEUE, 48)) == 0 &&
        h.Command == rrmTEST_FAULT_REQUEST)
      ++n;
  }
  (void)app.Disconnect();
  return n;
}

KJM_CHILD(set_dead_letter_queue) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (app.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, "SYSTEM.DEAD.LETTER.QUEUE").compCode != 0) return 11;
  return app.Disconnect().compCode == 0 ? 0 : 12;
}

TEST_F(RepositoryFaults, AFailureRestartsInPlaceAndARequestThatFailsAgainIsDeadLettered) {
  // The restart waits of 600 seconds last 1.2.
  setenv("KJM_CHANNEL_TIME_SCALE", "0.002", 1);
  struct Case {
    const char *what;
    std::vector<std::string> modes;
    bool deadLetterQueue;
    size_t restarts, deadLettered, discarded;
  } cases[] = {
      // Each request fails the first time only: the commit between clears the restart count.
      {"failure, success, failure", {"2", "2"}, false, 2, 0, 0},
      {"fails again after its restart, no dead-letter queue", {"1"}, false, 1, 0, 1},
      {"fails again after its restart", {"1"}, true, 1, 1, 0},
  };
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Logged("AKJ9410") == 1; })) << ErrorLog();
  int deadLetterQueue = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.deadLetterQueue) {
      ASSERT_EQ(kjmtest::ExitCode(Child::Start("set_dead_letter_queue").Wait()), 0);
    }
    const size_t scheduled = Logged("AKJ9448"), restarted = Logged("AKJ9449"), dead = Logged("AKJ9434"),
                 discarded = Logged("AKJ9438");
    ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_faults", c.modes).Wait()), 0);
    EXPECT_TRUE(kjmtest::Eventually([&] { return Logged("AKJ9449") == restarted + c.restarts; })) << ErrorLog();
    EXPECT_TRUE(kjmtest::Eventually([&] { return Messages(rrmCOMMAND_QUEUE) == 0; })) << ErrorLog();
    EXPECT_TRUE(kjmtest::Eventually([&] { return Logged("AKJ9434") + Logged("AKJ9438") == dead + c.deadLettered + discarded + c.discarded; }));
    const std::string log = ErrorLog();
    EXPECT_EQ(Logged("AKJ9448"), scheduled + c.restarts) << log;
    EXPECT_NE(log.find("600"), std::string::npos) << "the restart's wait is not named";
    EXPECT_EQ(Logged("AKJ9434"), dead + c.deadLettered) << log;
    EXPECT_EQ(Logged("AKJ9438"), discarded + c.discarded) << "the log says what became of it: " << log;
    deadLetterQueue += static_cast<int>(c.deadLettered);
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("dead_lettered_faults").Wait()), deadLetterQueue);
    EXPECT_EQ(Running(), 1u) << "the repository manager did not go on";
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("cache_flag_set", {std::to_string(0x100u)}).Wait()), 1);
  }
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
  EXPECT_EQ(Logged("AKJ9411"), 1u) << ErrorLog();
}

// A request that changes the cache and then fails, every time: the restart after its first failure
// rebuilds the cache, and so does the dead-lettering after its second, so what it added is nowhere.
TEST_F(RepositoryFaults, ARequestDeadLetteredAfterItsSecondFailureLeavesNothingInTheCache) {
  setenv("KJM_CHANNEL_TIME_SCALE", "0.002", 1);
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Logged("AKJ9410") == 1; })) << ErrorLog();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("set_dead_letter_queue").Wait()), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_faults", {std::to_string(rrmFAULT_WORK_AND_FAIL)}).Wait()), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return Logged("AKJ9434") == 1; })) << ErrorLog();
  EXPECT_TRUE(kjmtest::Eventually([&] { return Messages(rrmCOMMAND_QUEUE) == 0; })) << ErrorLog();
  EXPECT_EQ(Logged("AKJ9449"), 1u) << ErrorLog();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("cache_contents", {"reader", path("after.txt")}).Wait()), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("after.txt")).find("FAULT.LOST.Q"), std::string::npos)
      << kjmtest::ReadFile(path("after.txt"));
  EXPECT_EQ(Running(), 1u) << "the repository manager did not go on";
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(RepositoryFaults, TwoFailuresWithoutACommitBetweenEndItForGood) {
  // The controller finds its repository manager gone and does not start it again.
  AllowFfst("ZX005025");
  // A restart wait of 12 seconds, in which the failed request is taken away and another put: long
  // enough for the swap on a loaded machine, where the repository manager must not have taken the
  // command queue again yet.
  setenv("KJM_CHANNEL_TIME_SCALE", "0.02", 1);
  ArmPoint("rrm-failed-for-good");
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_faults", {"1"}).Wait()), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Logged("AKJ9448") == 1; })) << ErrorLog();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_faults", {"swap", "1"}).Wait()), 0);
  // The second request fails the first time it is got: stopped where the flag is set.
  const pid_t stopped = Stopped();
  ASSERT_GT(stopped, 0) << ErrorLog();
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("cache_flag_set", {std::to_string(0x100u)}).Wait()), 0)
      << "no failure left in the cache";
  kill(stopped, SIGCONT);
  EXPECT_TRUE(kjmtest::Eventually([&] { return Running() == 0; }));
  const std::string log = ErrorLog();
  EXPECT_EQ(Logged("AKJ9449"), 1u) << "started again after the second failure: " << log;
  EXPECT_EQ(Logged("AKJ9411"), 1u) << log;
  EXPECT_EQ(Messages(rrmCOMMAND_QUEUE), 1) << "the second request's get was not backed out";
  (void)Run({"endkjm", "-i", kjmtest::kQM});
  KillAll();
}

TEST_F(RepositoryFaults, KilledInTheMiddleOfARequestItIsDoneOnceAfterTheRestart) {
  AllowKilledQueueManagerReports();
  AllowFfst("ZX005025");
  // The request adds a cluster queue to the cache (hardened in its unit of work) and puts one
  // message on the cluster transmission queue; the process is stopped with both done and not
  // committed, killed, and then the whole queue manager with it.
  ArmPoint("rrm-request-processed");
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_faults", {std::to_string(rrmFAULT_WORK)}).Wait()), 0);
  const pid_t stopped = Stopped();
  ASSERT_GT(stopped, 0) << ErrorLog();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("cache_contents", {"reader", path("during.txt")}).Wait()), 0);
  const std::string during = kjmtest::ReadFile(path("during.txt"));
  ASSERT_NE(during.find("FAULT.WORK.Q"), std::string::npos) << during;
  kill(stopped, SIGKILL);
  KillAll();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return Messages(rrmTRANSMIT_QUEUE) >= 1; })) << ErrorLog();
  EXPECT_EQ(Messages(rrmCOMMAND_QUEUE), 0);
  EXPECT_EQ(Messages(rrmTRANSMIT_QUEUE), 1) << "the request's work was done more than once";
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("cache_contents", {"reader", path("after.txt")}).Wait()), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("after.txt")), during);
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

// argv: file. Writes the repository queue's object records and checkpoint messages, counted.
KJM_CHILD(repository_records) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  app.queue = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";
  if (app.Open(KJOO_BROWSE).compCode != 0) return 11;
  int objects = 0, checkpoints = 0;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
    KJMD md;
    const kjmtest::Outcome o = app.Get(options | KJGMO_ACCEPT_TRUNCATED_MSG, nullptr, 0, &md);
    if (o.compCode == KJCC_FAILED) break;
    const std::string correl(reinterpret_cast<const char *>(md.CorrelId), 24);
    objects += correl == "CACHE_OBJECT_RECORD     " ? 1 : 0;
    checkpoints += correl == "CACHE_CHECKPOINT_RECORD " ? 1 : 0;
  }
  std::ofstream(argv[1]) << objects << " " << checkpoints;
  return app.Disconnect().compCode == 0 ? 0 : 12;
}

// Room for thousands of object records: the repository queue as the create command defines it,
// deep enough for them, and a message of no record kind of 3 MB on it, which the next start counts
// in the set's size as it counts every message there.
KJM_CHILD(room_for_records) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  app.queue = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";
  if (app.Open(KJOO_OUTPUT).compCode != 0) return 12;
  if (app.Put(std::string(3 * 1024 * 1024, 'x'), KJPMO_NO_SYNCPOINT, KJPER_PERSISTENT).compCode != 0) return 13;
  return app.Disconnect().compCode == 0 ? 0 : 14;
}

TEST_F(RepositoryFaults, MoreThan5000ObjectRecordsMakeACheckpoint) {
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("room_for_records").Wait()), 0);
  End();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  auto records = [&] {
    EXPECT_EQ(kjmtest::ExitCode(Child::Start("repository_records", {path("records.txt")}).Wait()), 0);
    return kjmtest::ReadFile(path("records.txt"));
  };
  // 5000 object records written since the start: no checkpoint yet.
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_faults", {"4:5000:0"}).Wait()), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return records() == "5000 0"; }, std::chrono::seconds(120))) << records();
  // One more: the next get writes the checkpoint, which takes the object records' place.
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("put_faults", {"4:1:5000"}).Wait()), 0);
  EXPECT_TRUE(kjmtest::Eventually([&] { return records().rfind("0 ", 0) == 0 && records() != "0 0"; },
                                  std::chrono::seconds(120)))
      << records();
  EXPECT_EQ(Messages(rrmCOMMAND_QUEUE), 0);
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

}  // namespace
