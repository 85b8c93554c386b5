// The queue manager as a resource manager of an outside transaction manager: a small driver of
// our own loads the library's switch file (libkjmxa, the switch kjmxa_switch) and our PostgreSQL
// switch as any transaction manager loads switch files, and runs a global transaction over a
// running queue manager and a PostgreSQL server: a persistent message put and a row inserted
// under one XID, ended, prepared in both, its decision written to the driver's own log, then
// committed in both (or rolled back).
//
// The driver is killed with SIGKILL at each step of its two-phase commit; a driver started
// again opens both resource managers, lists what each holds prepared with xa_recover and
// finishes it as its log says (presumed abort without a decision). Every transaction ends with
// its message and its row both there or both gone, as its decision was, and nothing prepared
// is left in either.
//
// A transaction server's one-phase tasks, the other outside coordinator the library serves, run
// their units of work over the same queue manager.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exit_status.h"
#include "application.h"
#include "lqm/coordinator/xa_interface.h"
#include "postgresql_server.h"
#include "zst/xa_entry_points.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;

#ifdef KJM_TEST_POSTGRESQL_SWITCH
constexpr const char *kPostgresSwitch = KJM_TEST_POSTGRESQL_SWITCH;
#else
constexpr const char *kPostgresSwitch = "";
#endif
constexpr const char *kQueue = "Q.XA";
constexpr int kQueueManagerRmid = 1;
constexpr int kPostgresRmid = 2;
constexpr long kFormat = 0x544D;

std::string Root() { return std::getenv("AKJ_DATA_ROOT"); }

struct Switches {
  struct xa_switch_t *qm = nullptr, *pg = nullptr;
  int (*execute)(int, const char *) = nullptr;
};

// Both switch files loaded as a transaction manager loads them: by file and symbol.
bool Load(const std::string &postgresFile, Switches *s) {
  void *qm = dlopen(KJM_STAGE_DIR "/lib/libkjmxa.so", RTLD_NOW);
  void *pg = dlopen(postgresFile.c_str(), RTLD_NOW);
  if (qm == nullptr || pg == nullptr) return false;
  s->qm = static_cast<struct xa_switch_t *>(dlsym(qm, "kjmxa_switch"));
  auto start = reinterpret_cast<void *(*)()>(dlsym(pg, "KJStart"));
  s->pg = start != nullptr ? static_cast<struct xa_switch_t *>(start()) : nullptr;
  s->execute = reinterpret_cast<int (*)(int, const char *)>(dlsym(pg, "kjmpgExecute"));
  return s->qm != nullptr && s->pg != nullptr && s->execute != nullptr;
}

struct xid_t XidOf(long serial) {
  struct xid_t x{};
  const std::string gtrid = "tm-" + std::to_string(serial);
  x.formatID = kFormat;
  x.gtrid_length = static_cast<long>(gtrid.size());
  x.bqual_length = 1;
  std::memcpy(x.data, (gtrid + "q").data(), gtrid.size() + 1);
  return x;
}

long SerialOf(const struct xid_t &x) {
  const std::string gtrid(x.data, static_cast<size_t>(x.gtrid_length));
  return x.formatID == kFormat && gtrid.rfind("tm-", 0) == 0 ? std::atol(gtrid.c_str() + 3) : -1;
}

// The driver's log: the serials it decided to commit, each line synced before any commit.
std::string DecisionLog() { return Root() + "/tm-decisions"; }
void LogDecision(long serial) {
  const int fd = open(DecisionLog().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const std::string line = std::to_string(serial) + "\n";
  if (fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) fsync(fd);
  if (fd >= 0) close(fd);
}
bool Decided(long serial) {
  std::istringstream in(kjmtest::ReadFile(DecisionLog()));
  for (long s = 0; in >> s;)
    if (s == serial) return true;
  return false;
}

/*
 * argv: "run" or "recover", serial, the step to stop at ("-" for none), "commit" or "rollback",
 * PostgreSQL's open string, PostgreSQL's switch file. A run signals each step it has taken and
 * stays at the one it stops at until it is killed; a recovery lists and finishes what the two
 * resource managers hold prepared. Results go to the file "results".
 */
KJM_CHILD(tm_driver) {
  const std::string mode = argv[1], stop = argv[3], open = argv[5];
  const long serial = std::atol(argv[2]);
  const bool commit = std::strcmp(argv[4], "commit") == 0;
  Switches s;
  if (!Load(argv[6], &s)) return 10;
  std::string qmInfo = kjmtest::kQM, pgInfo = open;
  if (s.qm->xa_open_entry(qmInfo.data(), kQueueManagerRmid, TMNOFLAGS) != XA_OK) return 11;
  if (s.pg->xa_open_entry(pgInfo.data(), kPostgresRmid, TMNOFLAGS) != XA_OK) return 12;
  const auto step = [&](const char *name) {
    kjmtest::ChildSignal(name);
    if (stop == name)
      for (;;) pause();
  };
  if (mode == "recover") {
    std::map<long, std::set<int>> found;  // serial: the rmids that hold it prepared
    for (const auto &[rm, rmid, label] : {std::tuple{s.qm, kQueueManagerRmid, "qm"}, std::tuple{s.pg, kPostgresRmid, "pg"}}) {
      struct xid_t xids[16];
      const int n = rm->xa_recover_entry(xids, 16, rmid, TMSTARTRSCAN | TMENDRSCAN);
      kjmtest::RecordResult(std::string(label) + "-recover", n < 0 ? n : 0);
      for (int i = 0; i < n; ++i) {
        kjmtest::RecordResult(std::string(label) + "-prepared-" + std::to_string(SerialOf(xids[i])), 1);
        if (SerialOf(xids[i]) > 0) found[SerialOf(xids[i])].insert(rmid);
      }
    }
    for (const auto &[unit, rmids] : found) {
      struct xid_t x = XidOf(unit);
      for (int rmid : rmids) {
        struct xa_switch_t *rm = rmid == kQueueManagerRmid ? s.qm : s.pg;
        const int rc = Decided(unit) ? rm->xa_commit_entry(&x, rmid, TMNOFLAGS) : rm->xa_rollback_entry(&x, rmid, TMNOFLAGS);
        kjmtest::RecordResult("finished-" + std::to_string(unit) + "-" + std::to_string(rmid), rc);
      }
    }
  } else {
    struct xid_t x = XidOf(serial);
    if (s.qm->xa_start_entry(&x, kQueueManagerRmid, TMNOFLAGS) != XA_OK) return 13;
    if (s.pg->xa_start_entry(&x, kPostgresRmid, TMNOFLAGS) != XA_OK) return 14;
    // The application's work in the branches: the connection xa_open made, taken over by KJCONN.
    Application app;
    app.queue = kQueue;
    if (app.Connect().compCode != 0) return 15;
    if (app.Open(KJOO_OUTPUT).compCode != 0) return 16;
    const kjmtest::Outcome put = app.Put("m" + std::to_string(serial), KJPMO_SYNCPOINT, KJPER_PERSISTENT);
    if (put.compCode != 0) return 17;
    if (s.execute(kPostgresRmid, ("INSERT INTO t VALUES (" + std::to_string(serial) + ")").c_str()) != 0) return 18;
    if (s.qm->xa_end_entry(&x, kQueueManagerRmid, TMSUCCESS) != XA_OK) return 19;
    if (s.pg->xa_end_entry(&x, kPostgresRmid, TMSUCCESS) != XA_OK) return 20;
    step("ended");
    if (s.qm->xa_prepare_entry(&x, kQueueManagerRmid, TMNOFLAGS) != XA_OK) return 21;
    step("prepared-qm");
    if (s.pg->xa_prepare_entry(&x, kPostgresRmid, TMNOFLAGS) != XA_OK) return 22;
    step("prepared-pg");
    if (commit) {
      LogDecision(serial);
      step("decided");
      if (s.qm->xa_commit_entry(&x, kQueueManagerRmid, TMNOFLAGS) != XA_OK) return 23;
      step("committed-qm");
      if (s.pg->xa_commit_entry(&x, kPostgresRmid, TMNOFLAGS) != XA_OK) return 24;
    } else {
      if (s.qm->xa_rollback_entry(&x, kQueueManagerRmid, TMNOFLAGS) != XA_OK) return 25;
      if (s.pg->xa_rollback_entry(&x, kPostgresRmid, TMNOFLAGS) != XA_OK) return 26;
    }
    if (app.Close().compCode != 0 || app.Disconnect().compCode != 0) return 27;
  }
  std::string none;
  if (s.qm->xa_close_entry(none.data(), kQueueManagerRmid, TMNOFLAGS) != XA_OK) return 28;
  if (s.pg->xa_close_entry(none.data(), kPostgresRmid, TMNOFLAGS) != XA_OK) return 29;
  return 0;
}

KJM_CHILD(define_xa_queue) { return kjmtest::DefineLocalQueue(kQueue); }

// The messages on the queue, each recorded as "message-<serial>".
KJM_CHILD(xa_queue_contents) { return kjmtest::RecordQueueContents(kQueue); }

int Exit(Child &child) {
  const int status = child.Wait();
  return kjmtest::ExitCode(status);
}

// A transaction server's one-phase tasks: its callback hears of the connect, the first put under
// syncpoint registers through its function, and its commit, rollback and detach end the units.
int32_t registrations = 0;
int32_t registerTask(int32_t, void *, int32_t flags) {
  ++registrations;
  return flags == TMNOFLAGS ? 0 : -1;
}
KJHCONN announced = KJHC_UNUSABLE_HCONN;
void announce(int32_t hconn) { announced = hconn; }

KJM_CHILD(one_phase_tasks) {
  kjmtest::RecordResult("commit-without-connection", zst1PHASECommit());
  zstTRAXInit(announce);
  zst1PHASETaskAttach(7, registerTask);
  Application app;
  app.queue = kQueue;
  if (app.Connect().compCode != 0 || app.Open(KJOO_OUTPUT).compCode != 0) return 10;
  kjmtest::RecordResult("announced", announced == app.hconn ? 1 : 0);
  kjmtest::RecordResult("commit-without-unit", zst1PHASECommit());
  const auto put = [&](const char *data) { return app.Put(data, KJPMO_SYNCPOINT, KJPER_PERSISTENT).reason; };
  kjmtest::RecordResult("put-1", put("c1"));
  kjmtest::RecordResult("put-1-again", put("c2"));
  kjmtest::RecordResult("registrations", registrations);
  kjmtest::RecordResult("kjcmit", app.Commit().reason);
  kjmtest::RecordResult("commit", zst1PHASECommit());
  kjmtest::RecordResult("put-2", put("r9"));
  kjmtest::RecordResult("rollback", zst1PHASERollback());
  std::string open = kjmtest::kQM;
  kjmtest::RecordResult("xa-open", zstXAOpen(open.data(), 1, TMNOFLAGS, 7, nullptr, 0));
  kjmtest::RecordResult("put-3", put("c3"));
  kjmtest::RecordResult("registrations-after", registrations);
  kjmtest::RecordResult("detach-commit", zst1PHASETaskDetach(zstTASK_COMMIT));
  kjmtest::RecordResult("put-after-detach", put("never"));
  return 0;
}

class OutsideTransactionManager : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (kPostgresSwitch[0] == '\0') GTEST_SKIP() << "the PostgreSQL switch was not built: libpq is missing";
    std::string why;
    server_ = kjmtest::PostgresServer::Start(path("pg"), &why);
    if (server_ == nullptr) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
    ASSERT_TRUE(server_->Sql("CREATE TABLE t (k bigint PRIMARY KEY)"));
  }
  void TearDown() override {
    QueueManagerFixture::TearDown();
    server_.reset();
  }
  std::vector<std::string> DriverArgs(const std::string &mode, long serial, const std::string &stop, bool commit) {
    return {mode, std::to_string(serial), stop.empty() ? "-" : stop, commit ? "commit" : "rollback",
            server_->OpenString(), kPostgresSwitch};
  }
  std::set<long> Rows() {
    std::string out;
    EXPECT_TRUE(server_->Sql("SELECT k FROM t ORDER BY k", &out));
    std::set<long> rows;
    std::istringstream in(out);
    for (long k = 0; in >> k;) rows.insert(k);
    return rows;
  }
  std::unique_ptr<kjmtest::PostgresServer> server_;
};

TEST_F(OutsideTransactionManager, ADriverKilledAtEachStepOfItsCommitFindsThePreparedBranchesAndFinishesThem) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(Start());
  Child define = Child::Start("define_xa_queue");
  ASSERT_EQ(Exit(define), 0);
  struct Step {
    const char *stop;  // the step the driver is killed at; "" runs to its end
    bool commit;       // the driver's decision, once it makes one
    bool queueManagerPrepared, postgresPrepared;  // what the next driver finds
    bool committed;
  } steps[] = {
      // PostgreSQL prepares its branch at its end; the queue manager's is not prepared yet.
      {"ended", true, false, true, false},
      {"prepared-qm", true, true, true, false},
      {"prepared-pg", true, true, true, false},
      {"decided", true, true, true, true},
      {"committed-qm", true, false, true, true},
      {"", true, false, false, true},
      {"", false, false, false, false},
  };
  long serial = 0;
  for (const Step &step : steps) {
    ++serial;
    SCOPED_TRACE("transaction " + std::to_string(serial) + " stopped at " + (step.stop[0] ? step.stop : "its end"));
    std::remove(path("results").c_str());
    Child driver = Child::Start("tm_driver", DriverArgs("run", serial, step.stop, step.commit));
    if (step.stop[0] != '\0') {
      ASSERT_TRUE(driver.WaitFor(step.stop, std::chrono::seconds(120)));
      driver.Kill(SIGKILL);
      driver.Wait();
    } else {
      ASSERT_EQ(Exit(driver), 0);
    }
    Child recovery = Child::Start("tm_driver", DriverArgs("recover", serial, "", true));
    ASSERT_EQ(Exit(recovery), 0);
    const auto r = kjmtest::RecordedResults(root());
    const std::string unit = std::to_string(serial);
    kjmtest::ExpectRecorded(r, {{"qm-recover", 0}, {"pg-recover", 0}});
    EXPECT_EQ(r.count("qm-prepared-" + unit), step.queueManagerPrepared ? 1u : 0u) << "xa_recover of the queue manager";
    EXPECT_EQ(r.count("pg-prepared-" + unit), step.postgresPrepared ? 1u : 0u) << "xa_recover of PostgreSQL";
    EXPECT_EQ(r.size(), 2u + (step.queueManagerPrepared ? 2u : 0u) + (step.postgresPrepared ? 2u : 0u))
        << "nothing else is prepared, and each prepared branch is finished";
    if (step.queueManagerPrepared) kjmtest::ExpectRecorded(r, {{"finished-" + unit + "-1", XA_OK}});
    if (step.postgresPrepared) kjmtest::ExpectRecorded(r, {{"finished-" + unit + "-2", XA_OK}});
  }
  std::remove(path("results").c_str());
  Child contents = Child::Start("xa_queue_contents");
  ASSERT_EQ(Exit(contents), 0);
  const auto messages = kjmtest::RecordedResults(root());
  const std::set<long> rows = Rows();
  serial = 0;
  for (const Step &step : steps) {
    ++serial;
    EXPECT_EQ(messages.count("message-" + std::to_string(serial)), step.committed ? 1u : 0u)
        << "the message of transaction " << serial;
    EXPECT_EQ(rows.count(serial), step.committed ? 1u : 0u) << "the row of transaction " << serial;
  }
  std::string prepared;
  EXPECT_TRUE(server_->Sql("SELECT gid FROM pg_prepared_xacts", &prepared));
  EXPECT_EQ(prepared, "");
  End();
}

class TransactionServerTasks : public QueueManagerFixture {};

TEST_F(TransactionServerTasks, ATransactionServersOnePhaseTasksCommitAndRollBackTheirUnitsOfWork) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(Start());
  Child define = Child::Start("define_xa_queue");
  ASSERT_EQ(Exit(define), 0);
  Child tasks = Child::Start("one_phase_tasks");
  ASSERT_EQ(Exit(tasks), 0);
  kjmtest::ExpectRecorded(kjmtest::RecordedResults(root()),
                          {{"commit-without-connection", XAER_PROTO},
                           {"announced", 1},
                           {"commit-without-unit", XAER_PROTO},
                           {"put-1", 0},
                           {"put-1-again", 0},
                           {"registrations", 1},
                           {"kjcmit", KJRC_ENVIRONMENT_ERROR},
                           {"commit", XA_OK},
                           {"put-2", 0},
                           {"rollback", XA_OK},
                           {"xa-open", XAER_PROTO},
                           {"put-3", 0},
                           {"registrations-after", 3},
                           {"detach-commit", 0},
                           {"put-after-detach", KJRC_HCONN_ERROR}});
  std::remove(path("results").c_str());
  Child contents = Child::Start("xa_queue_contents");
  ASSERT_EQ(Exit(contents), 0);
  const auto messages = kjmtest::RecordedResults(root());
  EXPECT_EQ(messages.size(), 3u);
  for (const char *committed : {"message-1", "message-2", "message-3"})
    EXPECT_EQ(messages.count(committed), 1u) << committed;
  End();
}

}  // namespace
