// Global units of work killed at every step of their two-phase commit, on a whole queue
// manager: created by crtkjm with the test resource manager (rmid 1) and, where PostgreSQL
// can start, our PostgreSQL switch (rmid 2) as XAResourceManager stanzas, started by
// kpiStartup in a helper process (the real log and its writer, the store, the transaction
// manager, the coordinator, the checkpoint process). Each unit begun with kpiKJBEGIN puts a
// persistent message under syncpoint, writes a line into the test resource manager's side
// store and inserts a row into PostgreSQL through the branches the helper starts as an
// application does, and is committed with kpiSyncPoint.
//
// Each run arms one step of the commit: before the prepare record, after the store's branch
// wrote its own (unforced) prepare record, after the decision (forced), after each participant's
// commit and inside the store's (its commit record written unforced, its queue work begun and
// done), before the forget record; or kills the helper's process group at a random moment. The next run restarts the queue manager on what the kill left (the store
// and the coordinator replay the log; recovery finishes the units in doubt) and reports what
// it holds before any new work. Every unit is then committed in the store, the side store and
// PostgreSQL, or in none of them; a unit killed before its prepare record is in none, one
// killed after it in all; and nothing is left in doubt: the coordinator's in-doubt list, the
// store's prepared branches, the test resource manager's and PostgreSQL's prepared
// transactions are all empty.
//
// InDoubtRestart kills one unit with its branches prepared, before and after its decision, and
// restarts on it: rolled back, or committed everywhere; with the last participant away at the
// restart the unit waits in doubt until the operator's resolve finds it back, and its forget
// record keeps a later restart from rebuilding it.
//
// KJM_CRASH_RUNS=n runs n kills of each variant (the suite runs the steps once each);
// KJM_CRASH_SEED repeats a series. PostgreSQL runs with fsync off here: right for process
// kills (the system keeps its pages), not for power cuts, which this test does not make.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../global_unit_participants.h"
#include "../message_fixture.h"
#include "../whole_queue_manager.h"
#include "configuration_files.h"
#include "crash_fixture.h"
#include "crash_helper.h"
#include "crash_points.h"
#include "demo_messages.h"
#include "kernel_interface.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/coordinator/coordinator_log_records.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/coordinator/xa_interface.h"
#include "lqm/coordinator/xa_xids.h"
#include "postgresql_server.h"

namespace {

// crtkjm creates the queue manager, as the product user.
kjmtest::ProductUserNeed productUser;


using kjmtest::CrashHelper;

constexpr const char *kQM = "QM1";
constexpr const char *kQueue = "Q.GLOBAL";
constexpr int kUnitsPerRun = 3;

#ifdef KJM_TEST_POSTGRESQL_SWITCH
constexpr const char *kPostgresSwitch = KJM_TEST_POSTGRESQL_SWITCH;
#else
constexpr const char *kPostgresSwitch = "";
#endif

std::string Data(uint64_t serial) { return "g" + std::to_string(serial); }

// ---- the queue manager's side ----

using kjmwhole::InDoubt;
using kjmwhole::Participant;

// What the restart left: "held <serials in the queue> / indoubt <coordinator's> <store's>".
std::string Held(DapContext *c, HQC hconn, HQC hobj) {
  std::string line = "held";
  for (;;) {
    const kjmtest::Got g = kjmtest::Get(c, hconn, hobj, KJGMO_BROWSE_NEXT, 0, 1024);
    if (g.compCode != 0) {
      if (g.reason != KJRC_NO_MSG_AVAILABLE) line += " browse-failed-" + std::to_string(g.reason);
      break;
    }
    line += " " + g.data.substr(1);
  }
  return line + InDoubt(c);
}

// The reported participant states of each in-doubt unit of work: " states 4,4,3" for one.
std::string InDoubtStates(DapContext *c) {
  std::vector<uint8_t> buffer(64 * 1024);
  uint32_t rms = 0, records = 0;
  if (tmxInquireXATransactions(c, static_cast<uint32_t>(buffer.size()), buffer.data(), 1, &rms, &records) !=
      lpiRC_END_OF_LIST)
    return " states ?";
  std::string out;
  for (uint32_t r = 0; r < records; ++r) {
    out += " states ";
    for (uint32_t e = 0; e < rms; ++e) {
      int32_t pair[2];
      std::memcpy(pair, buffer.data() + r * (156 + 8 * rms) + 156 + 8 * e, sizeof pair);
      out += (e == 0 ? "" : ",") + std::to_string(pair[1]);
    }
  }
  return out;
}

/*
 * argv: root, "define", "units", "look" or "resolve", first serial, rmids ("1" or "1,2"), the
 * side store's switch file, PostgreSQL's switch file (or "-"). Reads qm.ini as a start does, starts the
 * queue manager through the kernel, connects; "define" defines the queue and acknowledges
 * "defined"; "units" acknowledges what is held and runs kUnitsPerRun units, acknowledging
 * "p <serial>" before each commit and "d <serial> <CompCode> <Reason>" after it, then "end";
 * "look" acknowledges what is held with the in-doubt units' participant states; "resolve" does
 * too, then (once the test says go) resolves the units in doubt as the operator's command does,
 * acknowledges "resolved <code>" with what is in doubt then, puts and commits the message of serial
 * 0 in a local unit of work and acknowledges "forced <CompCode>". Then waits to be killed.
 */
KJM_CHILD(global_units) {
  kjmtest::HelperCloseAckPipeOnExec();
  if (!kjmtest::JoinQueueManager(argv)) return 10;
  const SubpoolHandle subpool = labpSessionAnchor->Set.Subpool;
  DapContext c = kjmtest::NewContext(subpool);
  if (const int32_t reason = kjmwhole::StartQueueManager(&c, argv[1], kQM); reason != 0) {
    std::fprintf(stderr, "the queue manager does not start: %d\n", reason);
    return 12;
  }
  HQC hconn = NULL_HQC;
  if (kjmwhole::ConnectQueueManager(&c, kQM, &hconn) != 0) return 14;
  int32_t compCode = -1, reason = -1;
  if (std::strcmp(argv[2], "define") == 0) {
    if (!kjmwhole::DefineLocalQueue(&c, kQueue)) return 15;
    kjmtest::HelperAck("defined");
    for (;;) pause();
  }
  if (std::strcmp(argv[2], "damage") == 0) {
    // The checkpoint process goes first: a checkpoint of its own after the record would move the
    // next restart's replay past it.
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      const std::string stat = kjmtest::ReadFile(entry.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (stat.find("(akjzllp0)") == std::string::npos || close == std::string::npos) continue;
      int pid = 0, group = 0, parent = 0;
      char state = 0;
      if (std::sscanf(stat.c_str(), "%d", &pid) == 1 &&
          std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) == 3 && group == getpgrp())
        kill(pid, SIGKILL);
    }
    // A participants record whose count says two entries and whose length holds one.
    TMLogHeader head{};
    std::memcpy(head.StrucId, "TLPH", 4);
    head.Version = 1;
    head.Flags = 3;
    head.Count = 2;
    TMLogParticipant one{};
    std::memcpy(one.Name, "SIDE", 4);
    const void *pieces[2] = {&head, &one};
    const uint32_t lengths[2] = {sizeof head, sizeof one};
    if (apiWriteLogRecord(&c, 0x600, 0x601, nullptr, 1, 2, pieces, lengths) != 0) return 27;
    kjmtest::HelperAck("damaged");
    for (;;) pause();
  }
  const HQC hobj = kjmwhole::OpenLocalQueue(&c, hconn, kQueue, &reason,
                                           KJOO_INPUT_SHARED | KJOO_BROWSE | KJOO_OUTPUT | KJOO_INQUIRE);
  if (xstEqualHQC(hobj, NULL_HQC)) return 16;
  const bool operatorMode = std::strcmp(argv[2], "look") == 0 || std::strcmp(argv[2], "resolve") == 0;
  kjmtest::HelperAck(Held(&c, hconn, hobj) + (operatorMode ? InDoubtStates(&c) : std::string()));
  // The test looks at the resource managers before any new unit changes them: it says when.
  const std::string go = std::string(argv[1]) + "/go";
  if (std::strcmp(argv[2], "look") == 0) for (;;) pause();
  for (int i = 0; i < 60000 && access(go.c_str(), F_OK) != 0; ++i) usleep(1000);
  if (std::strcmp(argv[2], "resolve") == 0) {
    // The operator's resolve, then a local unit of work whose forced commit takes every record
    // written before it to disk.
    const ReturnCode resolved = tmxResolveXATransactions(&c);
    kjmtest::HelperAck("resolved " + std::to_string(resolved) + InDoubt(&c) + InDoubtStates(&c));
    if (kjmwhole::PutMessage(&c, hconn, hobj, Data(0), kjmdemo::DatagramDescriptor(KJPER_PERSISTENT),
                             KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID) != 0)
      return 28;
    kjmwhole::SyncPoint(&c, hconn, kpiSYNC_COMMIT, &compCode, &reason);
    kjmtest::HelperAck("forced " + std::to_string(compCode));
    for (;;) pause();
  }
  std::vector<int32_t> rmids;
  for (std::istringstream in(argv[4]); in.good();) {
    int32_t r = 0;
    char comma = 0;
    if (in >> r) rmids.push_back(r);
    in >> comma;
  }
  Participant side, postgres;
  if (!kjmwhole::LoadParticipant(argv[5], &side) || side.write == nullptr) return 17;
  const bool withPostgres = rmids.size() > 1;
  if (withPostgres && (!kjmwhole::LoadParticipant(argv[6], &postgres) || postgres.execute == nullptr)) return 18;
  uint64_t serial = std::strtoull(argv[3], nullptr, 10);
  const zsqKernelHandle k = kqiKernelHandleOf(hconn);
  for (int unit = 0; unit < kUnitsPerRun; ++unit, ++serial) {
    XID xid{};
    int32_t started = 0, startedRmids[4] = {};
    kpiKJBEGIN(&c, k, static_cast<int32_t>(rmids.size()), rmids.data(), &xid, &started, startedRmids, &compCode,
               &reason);
    if (compCode != 0 || started != static_cast<int32_t>(rmids.size())) {
      std::fprintf(stderr, "begin: %d %d, %d started\n", compCode, reason, started);
      return 19;
    }
    xid_t p{};
    tmiXIDToPlatform(&xid, &p);
    // The application's side of its branches: started, worked in and ended in its own process.
    if (side.sw->xa_start_entry(&p, 1, TMNOFLAGS) != XA_OK) return 20;
    if (withPostgres && postgres.sw->xa_start_entry(&p, 2, TMNOFLAGS) != XA_OK) return 21;
    if (kjmwhole::PutMessage(&c, hconn, hobj, Data(serial), kjmdemo::DatagramDescriptor(KJPER_PERSISTENT),
                             KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID) != 0)
      return 22;
    if (side.write(std::to_string(serial).c_str()) != 0) return 23;
    const std::string insert = "INSERT INTO t VALUES (" + std::to_string(serial) + ")";
    if (withPostgres && postgres.execute(2, insert.c_str()) != 0) return 24;
    if (side.sw->xa_end_entry(&p, 1, TMSUCCESS) != XA_OK) return 25;
    if (withPostgres && postgres.sw->xa_end_entry(&p, 2, TMSUCCESS) != XA_OK) return 26;
    kjmtest::HelperAck("p " + std::to_string(serial));
    kjmwhole::SyncPoint(&c, hconn, kpiSYNC_COMMIT, &compCode, &reason);
    kjmtest::HelperAck("d " + std::to_string(serial) + " " + std::to_string(compCode) + " " + std::to_string(reason));
  }
  kjmtest::HelperAck("end");
  for (;;) pause();
}

// ---- the test's side ----

std::set<uint64_t> Serials(const std::string &text) {
  std::set<uint64_t> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.insert(std::strtoull(word.c_str(), nullptr, 10));
  return out;
}

std::string Text(const std::set<uint64_t> &s) {
  std::string out = "[";
  for (uint64_t n : s) out += (out.size() > 1 ? " " : "") + std::to_string(n);
  return out + "]";
}

// The steps of the commit a run stops at; "" a random moment. The store's branch: its prepare
// record written (unforced: the decision still to come); the decision written unforced, then the
// store's commit record behind it, one force taking both to disk; the store's work on the queue's
// files done after the other participants' commits. A restart re-drives a unit killed after its
// decision through the same steps: each is preceded by a step before the decision, which leaves
// nothing to re-drive, so that it meets the next run's own unit.
const char *const kCommittedByPostgres = "coordinator-committed-rmid-2";
const char *const kDue = "coordinator-prepare-record-due";
const char *const kStorePrepared = "atx-unforced-prepare-written";
const char *const kDecisionWritten = "coordinator-prepare-record-written";
const char *const kStoreCommitWritten = "atx-decided-commit-written";
const char *const kStoreCommitReturned = "coordinator-store-commit-written";
const char *const kSteps[] = {kDue, kStorePrepared, kDecisionWritten,
                              kDue, kStoreCommitWritten,
                              kDue, kStoreCommitReturned,
                              kDue, "coordinator-prepare-record-forced",
                              kDue, "coordinator-committed-rmid-1",
                              kDue, "atx-decided-commit-stored",
                              kDue, "coordinator-committed-rmid-0",
                              kDue, "coordinator-forget-record-due", ""};

// A kill at this step comes before the decision is on disk: the unit must be backed out.
bool BeforeDecision(const std::string &step) { return step == kDue || step == kStorePrepared; }
// Here the decision and the store's commit record are written and their force not yet made: the
// unit may end either way, as long as it ends the same way everywhere.
bool DecisionUnforced(const std::string &step) {
  return step == kDecisionWritten || step == kStoreCommitWritten || step == kStoreCommitReturned;
}

class GlobalUnitCrash : public kjmtest::CrashFixture, public ::testing::WithParamInterface<bool> {
 protected:
  GlobalUnitCrash() : CrashFixture(kQM) {}
  void SetUp() override {
    KjmTest::SetUp();
    if (HasFatalFailure()) return;
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the crash points are built only with KJM_CRASH_POINTS";
#endif
    withPostgres_ = GetParam();
    if (withPostgres_) {
      if (kPostgresSwitch[0] == '\0') GTEST_SKIP() << "the PostgreSQL switch was not built: libpq is missing";
      std::string why;
      server_ = kjmtest::PostgresServer::Start(path("pg"), &why);
      if (server_ == nullptr) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
      ASSERT_TRUE(server_->Sql("CREATE TABLE t (k bigint PRIMARY KEY)"));
    }
    // Killed holders leave their locks to the next taker, killed log writers their requests;
    // the repair after a dead process reports the operation it found.
    for (const char *p : {"XC027042", "HL006005", "HL004001", "HL011001", "AT010003", "AT057002"}) AllowFfst(p);
    setenv("KJSNOAUT", "1", 1);
    // crtkjm works as the product user, in a data root it may write.
    ASSERT_TRUE(kjmtest::GiveToProductUser(root()) && kjmtest::GiveToProductUser(path("kjs.ini")));
    ASSERT_EQ(kjmwhole::StagedCommand({"crtkjm", kQM}), 0);
    std::filesystem::copy_file(KJM_TEST_RESOURCE_MANAGER, path("siderm.so"));
    std::string stanzas = "XAResourceManager:\n   Name=SIDE\n   SwitchFile=" + path("siderm.so") +
                          "\n   XAOpenString=state=" + path("side.state") + ",store=" + path("side.store") + "\n";
    if (withPostgres_) {
      std::filesystem::copy_file(kPostgresSwitch, path("pgxa.so"));
      stanzas += "XAResourceManager:\n   Name=PG\n   SwitchFile=" + path("pgxa.so") +
                 "\n   XAOpenString=" + server_->OpenString() + "\n";
    }
    const std::string ini = path(std::string("qmgrs/") + kQM + "/qm.ini");
    kjmtest::WriteFile(ini, kjmtest::ReadFile(ini) + stanzas);
    SetUpCrash();
  }
  void TearDown() override {
    server_.reset();
    CrashFixture::TearDown();
  }

  CrashHelper Start(const std::string &mode, uint64_t serial, const CrashHelper::Environment &env) {
    return CrashHelper::Start("global_units",
                              {root(), mode, std::to_string(serial), withPostgres_ ? "1,2" : "1", path("siderm.so"),
                               withPostgres_ ? path("pgxa.so") : "-"},
                              env);
  }

  // What each resource manager holds committed, and what is still prepared outside the queue manager.
  std::set<uint64_t> SideStore() { return Serials(kjmtest::ReadFile(path("side.store"))); }
  std::set<uint64_t> Rows() {
    if (!withPostgres_) return {};
    std::string out;
    EXPECT_TRUE(server_->Sql("SELECT k FROM t ORDER BY k", &out));
    return Serials(out);
  }
  std::string PreparedOutside() {
    std::string left = kjmtest::ReadFile(path("side.state"));
    if (withPostgres_) {
      std::string out;
      EXPECT_TRUE(server_->Sql("SELECT gid FROM pg_prepared_xacts", &out));
      left += out;
    }
    return left;
  }

  // The queue defined by a queue manager's first run.
  void Define() {
    CrashHelper define = Start("define", 0, {});
    std::string line;
    ASSERT_TRUE(define.NextAck(&line, std::chrono::seconds(120)));
    ASSERT_EQ(line, "defined");
    define.KillGroup();
    define.Wait();
    Renew();
  }

  bool withPostgres_ = false;
  std::unique_ptr<kjmtest::PostgresServer> server_;
};

TEST_P(GlobalUnitCrash, EveryUnitIsCommittedEverywhereOrNowhereAndNothingTheLogDecidesStaysInDoubt) {
  Define();
  if (HasFatalFailure()) return;
  std::vector<std::string> steps(std::begin(kSteps), std::end(kSteps));
  if (withPostgres_) steps.insert(steps.begin() + 3, {kDue, kCommittedByPostgres});
  std::set<uint64_t> committed;
  uint64_t serial = 1, inFlight = 0;
  std::string stoppedAt;  // the step the last run was killed at, as its mark file says
  struct {
    int runs = 0, points = 0, moments = 0, restartsCut = 0, inFlightCommitted = 0, inFlightBackedOut = 0;
  } tally;
  // Every step once, then as many runs again at random steps as KJM_CRASH_RUNS asks beyond that.
  const int runs = std::max(kjmtest::CrashRuns(static_cast<int>(steps.size())), static_cast<int>(steps.size()));
  for (int run = 0; run <= runs && !HasFailure(); ++run) {
    const bool last = run == runs;
    const std::string point =
        last ? "" : run < static_cast<int>(steps.size()) ? steps[run] : steps[random_() % steps.size()];
    const std::string mark = path("mark");
    std::remove(mark.c_str());
    CrashHelper::Environment env = Point(point);
    if (!point.empty()) env.emplace_back(xcsCRASH_MARK_VARIABLE, mark);
    SCOPED_TRACE("run " + std::to_string(run) + " (KJM_CRASH_SEED=" + std::to_string(seed_) + ", " +
                 (last ? std::string("only looks") : point.empty() ? std::string("a random moment") : point) + ")");
    std::remove(path("go").c_str());
    CrashHelper helper = Start("units", serial, env);
    const uint64_t killAfter = point.empty() && !last ? 1 + random_() % (2 * kUnitsPerRun + 1) : 0;
    bool restarted = false, ended = false;
    uint64_t acks = 0;
    const auto take = [&](const std::string &line) {
      ++acks;
      if (line.rfind("held", 0) == 0) {
        restarted = true;
        const size_t slash = line.find(" / indoubt ");
        if (slash == std::string::npos) {
          ADD_FAILURE() << line;
          return;
        }
        const std::set<uint64_t> queue = Serials(line.substr(4, slash - 4));
        EXPECT_EQ(line.find("failed"), std::string::npos) << line;
        EXPECT_EQ(line.substr(slash), " / indoubt 0 0") << "the coordinator's in-doubt list and the store's prepared";
        EXPECT_EQ(PreparedOutside(), "") << "a resource manager still holds a prepared branch";
        const std::set<uint64_t> side = SideStore();
        EXPECT_EQ(side, queue) << "the side store " << Text(side) << ", the queue " << Text(queue);
        if (withPostgres_) {
          const std::set<uint64_t> rows = Rows();
          EXPECT_EQ(rows, queue) << "PostgreSQL " << Text(rows) << ", the queue " << Text(queue);
        }
        std::set<uint64_t> expected = committed;
        if (inFlight != 0 && queue.count(inFlight) != 0) {
          expected.insert(inFlight);
          ++tally.inFlightCommitted;
          EXPECT_FALSE(BeforeDecision(stoppedAt)) << "killed at " << stoppedAt << ", before its decision, yet committed";
          committed.insert(inFlight);
        } else if (inFlight != 0) {
          ++tally.inFlightBackedOut;
          EXPECT_TRUE(stoppedAt.empty() || BeforeDecision(stoppedAt) || DecisionUnforced(stoppedAt))
              << "the prepare record of unit " << inFlight << " was forced before " << stoppedAt
              << ", yet it was backed out";
        }
        EXPECT_EQ(queue, expected) << "acknowledged " << Text(committed);
        inFlight = 0;
        kjmtest::WriteFile(path("go"), "");
        if (last) ended = true;
      } else if (line[0] == 'p') {
        inFlight = std::strtoull(line.c_str() + 2, nullptr, 10);
        serial = std::max(serial, inFlight + 1);
      } else if (line[0] == 'd') {
        std::istringstream in(line.substr(2));
        uint64_t s = 0;
        int32_t cc = -1, rs = -1;
        in >> s >> cc >> rs;
        EXPECT_EQ(cc, 0) << line;
        if (cc == 0) committed.insert(s);
        inFlight = 0;
      } else if (line == "end") {
        ended = true;
      }
    };
    for (std::string line; !ended && helper.NextAck(&line, std::chrono::seconds(120));) {
      take(line);
      if (killAfter != 0 && acks == killAfter) {
        std::this_thread::sleep_for(std::chrono::microseconds(random_() % 20000));
        break;
      }
    }
    helper.KillGroup();
    // What the helper acknowledged before the kill reached it counts too.
    for (std::string line; !ended && helper.NextAck(&line, std::chrono::seconds(10));) take(line);
    const int status = helper.Wait();
    EXPECT_TRUE(WIFSIGNALED(status)) << "the helper ended with status " << status;
    // The step this run's own unit stopped at; a run killed while the restart recovered keeps
    // the step of the unit still to be checked.
    if (restarted) {
      std::istringstream marks(kjmtest::ReadFile(mark));
      stoppedAt.clear();
      std::getline(marks, stoppedAt);
    }
    if (!restarted) ++tally.restartsCut;
    ++(point.empty() ? tally.moments : tally.points);
    ++tally.runs;
    Renew();
  }
  std::printf("%d runs (%s): %d at commit steps, %d at random moments, %d cut during the restart; %zu units "
              "committed, %d in flight found committed, %d backed out\n",
              tally.runs, withPostgres_ ? "the test resource manager and PostgreSQL" : "the test resource manager",
              tally.points, tally.moments, tally.restartsCut, committed.size(), tally.inFlightCommitted,
              tally.inFlightBackedOut);
}

// A unit of work killed at its commit with its branches prepared, on the test resource manager
// alone or with PostgreSQL: the restart ends every branch as the log decided; a participant away
// at the restart (PostgreSQL stopped, or the test resource manager failing its first open) keeps
// the unit in doubt, listed with the participants' states, until the operator's resolve finds it
// back; and the unit's forget record keeps any later restart from rebuilding it.
class InDoubtRestart : public GlobalUnitCrash {
 protected:
  // The participant the run takes away: the last one, PostgreSQL or the side store.
  void Away() {
    if (withPostgres_) {
      ASSERT_TRUE(server_->Stop());
      return;
    }
    const std::string ini = path(std::string("qmgrs/") + kQM + "/qm.ini");
    std::string text = kjmtest::ReadFile(ini);
    const std::string open = ",store=" + path("side.store");
    if (text.find(open + ",unavailable=1") == std::string::npos)
      text.replace(text.find(open), open.size(), open + ",unavailable=1");
    kjmtest::WriteFile(ini, text);
  }
  void Back() {
    std::string why;
    if (withPostgres_) {
      ASSERT_TRUE(server_->Restart(&why)) << why;
    }
  }
  // A run killed at the point of its first unit's commit: what the helper acknowledged.
  void KilledAt(const std::string &point, uint64_t serial) {
    CrashHelper helper = Start("units", serial, Point(point));
    std::string line, acks;
    while (helper.NextAck(&line, std::chrono::seconds(120))) {
      acks += line + "\n";
      if (line.rfind("held", 0) == 0) kjmtest::WriteFile(path("go"), "");
    }
    helper.KillGroup();
    EXPECT_TRUE(WIFSIGNALED(helper.Wait())) << acks;
    EXPECT_EQ(acks, "held / indoubt 0 0\np " + std::to_string(serial) + "\n") << point;
    std::remove(path("go").c_str());
    Renew();
  }
  // What a restart holds and keeps in doubt, with the participants' states, before any new work.
  std::string Look() {
    CrashHelper look = Start("look", 10, {});
    std::string line = "no answer";
    EXPECT_TRUE(look.NextAck(&line, std::chrono::seconds(120)));
    look.KillGroup();
    look.Wait();
    Renew();
    return line;
  }
  // The prepared branches outside the queue manager: the side store's and PostgreSQL's.
  size_t PreparedBranches() {
    const std::string left = PreparedOutside();
    return static_cast<size_t>(std::count(left.begin(), left.end(), '\n'));
  }
};

TEST_P(InDoubtRestart, TheRestartEndsPreparedBranchesAsTheLogDecidedAndAnAbsentOneWaitsForTheOperator) {
  const size_t participants = withPostgres_ ? 2 : 1;
  Define();
  if (HasFatalFailure()) return;

  // Killed before its decision was logged: rolled back everywhere.
  KilledAt("coordinator-prepare-record-due", 1);
  EXPECT_EQ(PreparedBranches(), participants) << "the branches were prepared when the kill came";
  EXPECT_EQ(Look(), "held / indoubt 0 0");
  EXPECT_EQ(PreparedOutside(), "");
  EXPECT_TRUE(SideStore().empty());
  EXPECT_TRUE(Rows().empty());

  // Killed just after its decision was logged, with one participant away at the restart.
  KilledAt("coordinator-prepare-record-forced", 2);
  EXPECT_EQ(PreparedBranches(), participants);
  Away();
  if (HasFatalFailure()) return;
  {
    CrashHelper resolve = Start("resolve", 10, {});
    std::string line;
    ASSERT_TRUE(resolve.NextAck(&line, std::chrono::seconds(120)));
    // The store and the side store (rmids 0, 1) committed; the one away (the last rmid) prepared.
    EXPECT_EQ(line, withPostgres_ ? "held 2 / indoubt 1 0 states 4,4,3" : "held 2 / indoubt 1 0 states 4,3");
    EXPECT_EQ(SideStore(), withPostgres_ ? std::set<uint64_t>{2} : std::set<uint64_t>{});
    Back();
    if (HasFatalFailure()) return;
    EXPECT_EQ(PreparedBranches(), 1u) << "the one away still holds its branch";
    kjmtest::WriteFile(path("go"), "");
    ASSERT_TRUE(resolve.NextAck(&line, std::chrono::seconds(120)));
    EXPECT_EQ(line, "resolved 0 / indoubt 0 0");
    EXPECT_EQ(PreparedOutside(), "");
    EXPECT_EQ(SideStore(), std::set<uint64_t>{2});
    if (withPostgres_) {
      EXPECT_EQ(Rows(), std::set<uint64_t>{2});
    }
    ASSERT_TRUE(resolve.NextAck(&line, std::chrono::seconds(120)));
    EXPECT_EQ(line, "forced 0");
    resolve.KillGroup();
    resolve.Wait();
    std::remove(path("go").c_str());
    Renew();
  }

  // Away again at the next restart: the forget record says the unit is done, so none is rebuilt.
  Away();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Look(), "held 2 0 / indoubt 0 0");
  Back();
}

INSTANTIATE_TEST_SUITE_P(Participants, InDoubtRestart, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? std::string("TestResourceManagerAndPostgreSQL")
                                          : std::string("TestResourceManager");
                         });

// The record's check does not depend on the resource managers: the test resource manager alone.
class DamagedLog : public GlobalUnitCrash {};

TEST_P(DamagedLog, ADamagedParticipantsRecordIsReportedAndTheQueueManagerDoesNotStart) {
  for (const char *mode : {"define", "damage"}) {
    CrashHelper helper = Start(mode, 0, {});
    std::string line;
    ASSERT_TRUE(helper.NextAck(&line, std::chrono::seconds(120))) << mode;
    helper.KillGroup();
    helper.Wait();
    Renew();
  }
  // Every start after it meets the record in its redo pass and refuses, rather than guess.
  ExpectFfst("TM005001");
  ExpectFfst("KN002008");  // the kernel's start reports the failed persistence start
  for (int start = 0; start < 2; ++start) {
    CrashHelper helper = Start("units", 1, {});
    std::string line;
    EXPECT_FALSE(helper.NextAck(&line, std::chrono::seconds(120))) << line;
    const int status = helper.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 12) << "status " << status;
    Renew();
  }
}

INSTANTIATE_TEST_SUITE_P(TestResourceManager, DamagedLog, ::testing::Values(false));

INSTANTIATE_TEST_SUITE_P(Participants, GlobalUnitCrash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? std::string("TestResourceManagerAndPostgreSQL")
                                          : std::string("TestResourceManager");
                         });

}  // namespace
