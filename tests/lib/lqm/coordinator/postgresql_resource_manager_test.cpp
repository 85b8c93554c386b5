// PostgreSQL as a resource manager of the coordinator, through our XA switch over libpq and a
// server of the test's own: branches change a row as their outcome says, and a prepared branch
// outlives a killed application, a killed server and a restarted queue manager. Without a
// PostgreSQL that can start, the tests report themselves skipped.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coordinator_fixture.h"
#include "fakes/persistence_fakes.h"
#include "lqm/coordinator/resource_manager_open.h"
#include "lqm/coordinator/xa_call_layer.h"
#include "lqm/coordinator/xa_xids.h"
#include "postgresql_server.h"

namespace {

using kjmtest::CoordinatorTest;
using kjmtest::Stanza;

#ifdef KJM_TEST_POSTGRESQL_SWITCH
constexpr const char *kSwitch = KJM_TEST_POSTGRESQL_SWITCH;
#else
constexpr const char *kSwitch = "";
#endif

using Execute = int (*)(int, const char *);
using Connection = void *(*)(int);  // the session's libpq connection
using Statistics = uint64_t (*)(uint64_t *, uint64_t *);

// The switch as an application in its own process reaches it: loaded by name, its entry
// function, and the session's SQL.
struct Application {
  void *module = nullptr;
  xa_switch_t *sw = nullptr;
  Execute execute = nullptr;
  Connection connection = nullptr;
  Statistics statistics = nullptr;
  // libpq as the module has it, for an application's own commands on the session
  void *(*pqExec)(void *, const char *) = nullptr;
  int (*pqResultStatus)(const void *) = nullptr;
  void (*pqClear)(void *) = nullptr;
  bool Load(const std::string &file) {
    module = dlopen(file.c_str(), RTLD_NOW);
    if (module == nullptr) return false;
    auto start = reinterpret_cast<void *(*)()>(dlsym(module, "KJStart"));
    execute = reinterpret_cast<Execute>(dlsym(module, "kjmpgExecute"));
    connection = reinterpret_cast<Connection>(dlsym(module, "kjmpgConnection"));
    statistics = reinterpret_cast<Statistics>(dlsym(module, "kjmpgStatistics"));
    pqExec = reinterpret_cast<void *(*)(void *, const char *)>(dlsym(module, "PQexec"));
    pqResultStatus = reinterpret_cast<int (*)(const void *)>(dlsym(module, "PQresultStatus"));
    pqClear = reinterpret_cast<void (*)(void *)>(dlsym(module, "PQclear"));
    sw = start != nullptr ? static_cast<xa_switch_t *>(start()) : nullptr;
    return sw != nullptr && execute != nullptr && connection != nullptr && statistics != nullptr &&
           pqExec != nullptr && pqResultStatus != nullptr && pqClear != nullptr;
  }
  // One command on the session's connection as the application sends it itself: 0 or -1.
  int Raw(int rmid, const char *sql) {
    void *conn = connection(rmid);
    if (conn == nullptr) return -1;
    void *r = pqExec(conn, sql);
    const int status = pqResultStatus(r);
    pqClear(r);
    return status == 1 ? 0 : -1;  // PGRES_COMMAND_OK
  }
  uint64_t RoundTrips() const { return statistics(nullptr, nullptr); }
};

xid_t PlatformXid(const XID &x) {
  xid_t p{};
  tmiXIDToPlatform(&x, &p);
  return p;
}

class PostgresResourceManager : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    if (HasFatalFailure()) return;
    kjmtest::Persistence() = kjmtest::PersistenceFakes{};
    if (kSwitch[0] == '\0') GTEST_SKIP() << "the switch was not built: libpq is missing";
    std::string why;
    server_ = kjmtest::PostgresServer::Start(path("pg"), &why);
    if (server_ == nullptr) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
    ASSERT_TRUE(server_->Sql("CREATE TABLE t (k int PRIMARY KEY, v text)"));
    std::filesystem::copy_file(kSwitch, path("pgxa.so"));
    WriteQmIni(Stanza("PG", path("pgxa.so"), "   XAOpenString=" + server_->OpenString() + "\n"));
    ASSERT_EQ(Start(), 0u);
  }
  void TearDown() override {
    server_.reset();  // stopped while its directory is still there
    CoordinatorTest::TearDown();
  }
  std::string Rows() {
    std::string out;
    EXPECT_TRUE(server_->Sql("SELECT k, v FROM t ORDER BY k", &out));
    return out;
  }
  std::string Prepared() {
    std::string out;
    EXPECT_TRUE(server_->Sql("SELECT gid FROM pg_prepared_xacts ORDER BY gid", &out));
    return out;
  }
  // Begins a unit of work over the store's branch and PostgreSQL (rmid 1), and starts
  // PostgreSQL's branch in this process as the application does: its XID.
  xid_t BeginWithRow(Application &app, int key, const std::string &value) {
    int32_t started = 0, startedRmids[2] = {}, rmids[1] = {1};
    XID xid{};
    EXPECT_EQ(tmxBeginTransaction(&context_, 1, rmids, &xid, &started, startedRmids, 0), 0u);
    xid_t p = PlatformXid(xid);
    EXPECT_EQ(app.sw->xa_start_entry(&p, 1, TMNOFLAGS), XA_OK);
    const std::string insert = "INSERT INTO t VALUES (" + std::to_string(key) + ", '" + value + "')";
    app.execute(1, insert.c_str());
    return p;
  }
  std::unique_ptr<kjmtest::PostgresServer> server_;
};

TEST_F(PostgresResourceManager, BranchesThroughTheSwitchChangeTheRowExactlyAsTheirOutcomeSays) {
  Application app;
  ASSERT_TRUE(app.Load(path("pgxa.so"))) << dlerror();
  // The coordinator's begin opened PostgreSQL for the process; the application's calls below
  // use that session, as a PROCESS resource manager is shared.
  xid_t committed = BeginWithRow(app, 1, "committed");
  EXPECT_EQ(Rows(), "") << "nothing is visible before the commit";
  EXPECT_EQ(app.sw->xa_end_entry(&committed, 1, TMSUCCESS), XA_OK);
  EXPECT_NE(Prepared().find("kjm:"), std::string::npos) << "the ended branch is a prepared transaction";
  EXPECT_EQ(tmiXAPrepare(&context_, 1, TMNOFLAGS), XA_OK);
  EXPECT_EQ(Rows(), "");
  EXPECT_EQ(tmiXACommit(&context_, 1, TMNOFLAGS), XA_OK);
  EXPECT_EQ(Rows(), "1|committed\n");
  EXPECT_EQ(tmxAbandonTransaction(&context_), 0u);

  xid_t rolledBack = BeginWithRow(app, 2, "rolled back");
  EXPECT_EQ(app.sw->xa_end_entry(&rolledBack, 1, TMSUCCESS), XA_OK);
  EXPECT_EQ(tmiXAPrepare(&context_, 1, TMNOFLAGS), XA_OK);
  EXPECT_EQ(tmiXARollback(&context_, 1, TMNOFLAGS), XA_OK);
  EXPECT_EQ(tmxAbandonTransaction(&context_), 0u);

  // A branch rolled back before it ended never reaches the database's prepared list.
  xid_t early = BeginWithRow(app, 3, "rolled back early");
  EXPECT_EQ(tmiXARollback(&context_, 1, TMNOFLAGS), XA_OK);
  EXPECT_EQ(tmxAbandonTransaction(&context_), 0u);

  // A branch whose work failed (the key of the committed row again) can only roll back.
  xid_t failed = BeginWithRow(app, 1, "duplicate");
  EXPECT_EQ(app.sw->xa_end_entry(&failed, 1, TMSUCCESS), XA_RBROLLBACK);
  EXPECT_EQ(tmiXAPrepare(&context_, 1, TMNOFLAGS), XA_RBROLLBACK);
  EXPECT_EQ(tmxAbandonTransaction(&context_), 0u);

  // One phase, when the coordinator finds no other participant to prepare.
  xid_t onePhase = BeginWithRow(app, 4, "one phase");
  EXPECT_EQ(app.sw->xa_end_entry(&onePhase, 1, TMSUCCESS), XA_OK);
  EXPECT_EQ(tmiXACommit(&context_, 1, TMONEPHASE), XA_OK);
  EXPECT_EQ(tmiXACommit(&context_, 1, TMONEPHASE), XA_RBROLLBACK) << "nothing left to commit";
  EXPECT_EQ(tmxAbandonTransaction(&context_), 0u);

  EXPECT_EQ(Rows(), "1|committed\n4|one phase\n");
  EXPECT_EQ(Prepared(), "");
  (void)early;
}

// A branch's requests to PostgreSQL: its BEGIN travels with its first command, and the
// session that ended it prepares it with no request of its own, while a session elsewhere (a
// coordinator in another process: here a thread of its own, with a session of its own) looks
// for it and ends it as before. Each case is a branch of the application's session, ended,
// then prepared and committed by the session the case names.
TEST_F(PostgresResourceManager, ABranchCostsItsCommandsPrepareAndCommitAndAnySessionEndsItAsItsEndSaid) {
  Application app;
  ASSERT_TRUE(app.Load(path("pgxa.so"))) << dlerror();
  constexpr int kApp = 5;  // rmids of this test's own sessions, bound to their threads
  const std::string info = server_->OpenString() + " binding=thread";
  ASSERT_EQ(app.sw->xa_open_entry(const_cast<char *>(info.c_str()), kApp, TMNOFLAGS), XA_OK);
  struct Case {
    const char *name;
    std::vector<std::string> commands;  // each through kjmpgExecute; "raw:" through kjmpgConnection
    int ended;                          // xa_end's answer
    bool elsewhere;                     // prepared and committed by another session
    int prepared;                       // xa_prepare's answer
    uint64_t trips;                     // requests from xa_start to the commit, in this session
    const char *rows;                   // the table after the commit
  };
  const Case cases[] = {
      {"one insert, same session", {"INSERT INTO t VALUES (1, 'a')"}, XA_OK, false, XA_OK, 3, "1|a\n"},
      {"two inserts, same session", {"INSERT INTO t VALUES (2, 'b')", "INSERT INTO t VALUES (3, 'c')"}, XA_OK,
       false, XA_OK, 4, "1|a\n2|b\n3|c\n"},
      {"no command, same session", {}, XA_OK, false, XA_OK, 2, "1|a\n2|b\n3|c\n"},
      {"one insert, another session", {"INSERT INTO t VALUES (4, 'd')"}, XA_OK, true, XA_OK, 2,
       "1|a\n2|b\n3|c\n4|d\n"},
      {"no command, another session", {}, XA_OK, true, XA_OK, 1, "1|a\n2|b\n3|c\n4|d\n"},
      {"the application's own session handle", {"raw:INSERT INTO t VALUES (5, 'e')"}, XA_OK, false, XA_OK, 3,
       "1|a\n2|b\n3|c\n4|d\n5|e\n"},
      // A first command that fails as a whole leaves no transaction: the branch is doomed, a
      // later command is refused (it must not commit on its own), and nothing of it may be
      // prepared or committed.
      {"a first command that cannot run", {"INSERT INTO nowhere VALUES (", "INSERT INTO t VALUES (6, 'f')"},
       XA_RBROLLBACK, false, XA_RBROLLBACK, 4, "1|a\n2|b\n3|c\n4|d\n5|e\n"},
      {"a failed command after a good one", {"INSERT INTO t VALUES (7, 'g')", "INSERT INTO t VALUES (1, 'x')"},
       XA_RBROLLBACK, true, XA_RBROLLBACK, 3, "1|a\n2|b\n3|c\n4|d\n5|e\n"},
  };
  // The other session: its prepare and commit on a thread of its own.
  auto elsewhere = [&](xid_t x, int *prepared, int *committed) {
    std::thread t([&] {
      *prepared = app.sw->xa_open_entry(const_cast<char *>(info.c_str()), kApp, TMNOFLAGS);
      if (*prepared != XA_OK) return;
      *prepared = app.sw->xa_prepare_entry(&x, kApp, TMNOFLAGS);
      *committed = *prepared == XA_OK ? app.sw->xa_commit_entry(&x, kApp, TMNOFLAGS) : XA_OK;
      (void)app.sw->xa_close_entry(const_cast<char *>(""), kApp, TMNOFLAGS);
    });
    t.join();
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    xid_t x{};
    x.formatID = tmiOWN_FORMAT_ID;
    const std::string gtrid = "switch-branch-" + std::to_string(++n);
    x.gtrid_length = static_cast<long>(gtrid.size());
    x.bqual_length = 1;
    std::memcpy(x.data, (gtrid + "\1").data(), gtrid.size() + 1);
    const uint64_t before = app.RoundTrips();
    ASSERT_EQ(app.sw->xa_start_entry(&x, kApp, TMNOFLAGS), XA_OK);
    for (const std::string &sql : c.commands) {
      if (sql.rfind("raw:", 0) == 0)
        EXPECT_EQ(app.Raw(kApp, sql.c_str() + 4), 0);
      else
        (void)app.execute(kApp, sql.c_str());
    }
    ASSERT_EQ(app.sw->xa_end_entry(&x, kApp, TMSUCCESS), c.ended);
    int prepared = -99, committed = -99;
    if (c.elsewhere) {
      const uint64_t ours = app.RoundTrips();
      elsewhere(x, &prepared, &committed);
      EXPECT_EQ(app.RoundTrips() - ours, c.ended == XA_OK ? 2u : 1u) << "the other session looks and commits";
      EXPECT_EQ(app.RoundTrips() - before - (c.ended == XA_OK ? 2u : 1u), c.trips);
    } else {
      prepared = app.sw->xa_prepare_entry(&x, kApp, TMNOFLAGS);
      committed = prepared == XA_OK ? app.sw->xa_commit_entry(&x, kApp, TMNOFLAGS) : XA_OK;
      EXPECT_EQ(app.RoundTrips() - before, c.trips);
    }
    EXPECT_EQ(prepared, c.prepared);
    EXPECT_EQ(committed, XA_OK);
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(Prepared(), "") << "nothing is left prepared";
  }
  // The session is idle between branches: a command outside any branch commits on its own.
  EXPECT_EQ(app.execute(kApp, "INSERT INTO t VALUES (8, 'h')"), 0);
  EXPECT_NE(Rows().find("8|h"), std::string::npos);
  // A branch rolled back before its end leaves nothing, whether it sent no command, one
  // through the switch or one on the session's own connection (which must run in the branch,
  // not commit on its own).
  for (const char *how : {"none", "execute", "raw"}) {
    SCOPED_TRACE(how);
    xid_t x{};
    x.formatID = tmiOWN_FORMAT_ID;
    x.gtrid_length = static_cast<long>(std::strlen(how));
    std::memcpy(x.data, how, std::strlen(how));
    ASSERT_EQ(app.sw->xa_start_entry(&x, kApp, TMNOFLAGS), XA_OK);
    const char *insert = "INSERT INTO t VALUES (9, 'i')";
    const int sent = how[0] == 'e' ? app.execute(kApp, insert) : how[0] == 'r' ? app.Raw(kApp, insert) : 0;
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(app.sw->xa_rollback_entry(&x, kApp, TMNOFLAGS), XA_OK);
    EXPECT_EQ(Rows().find("9|i"), std::string::npos);
  }
  EXPECT_EQ(app.sw->xa_close_entry(const_cast<char *>(""), kApp, TMNOFLAGS), XA_OK);
}

// An application of another transaction manager (format 0x5445) and one of this queue
// manager, each leaving a prepared branch with one row, then killed.
KJM_CHILD(prepare_and_die) {
  Application app;
  if (!app.Load(argv[1])) return 2;
  if (app.sw->xa_open_entry(argv[2], 1, TMNOFLAGS) != XA_OK) return 3;
  for (int i = 0; i < 2; ++i) {
    xid_t x{};
    x.formatID = i == 0 ? 0x5445 : tmiOWN_FORMAT_ID;
    const std::string gtrid = i == 0 ? std::string("other-tm-branch") : std::string(8, 'T') + kjmtest::kQueueManager;
    x.gtrid_length = static_cast<long>(gtrid.size());
    x.bqual_length = 4;
    std::memcpy(x.data, gtrid.data(), gtrid.size());
    std::memcpy(x.data + gtrid.size(), "\0\0\0\1", 4);
    if (app.sw->xa_start_entry(&x, 1, TMNOFLAGS) != XA_OK) return 4;
    const std::string insert = "INSERT INTO t VALUES (" + std::to_string(10 + i) + ", 'prepared')";
    if (app.execute(1, insert.c_str()) != 0) return 5;
    if (app.sw->xa_end_entry(&x, 1, TMSUCCESS) != XA_OK) return 6;
  }
  kjmtest::ChildSignal("prepared");
  pause();
  return 0;
}

TEST_F(PostgresResourceManager, APreparedBranchIsListedAfterPostgresAndTheQueueManagerAreRestarted) {
  kjmtest::Child app = kjmtest::Child::Start("prepare_and_die", {path("pgxa.so"), server_->OpenString()});
  ASSERT_TRUE(app.WaitFor("prepared"));
  app.Kill();
  app.Wait();
  std::string why;
  ASSERT_TRUE(server_->Kill());
  ASSERT_TRUE(server_->Restart(&why)) << why;
  EXPECT_EQ(Rows(), "");
  // The queue manager starts again: its recovery rolls back its own branch that it knows
  // nothing of, and leaves the other transaction manager's alone.
  ASSERT_EQ(tmxTerminate(&context_), 0u);
  ASSERT_EQ(tmxShutdown(&context_, 0), 0u);
  tmiDeallocateThreadAnchor(&context_);
  ASSERT_EQ(Start(), 0u);
  const std::string left = Prepared();
  EXPECT_EQ(kjmtest::Occurrences(left, "\n"), 1u) << left;

  ASSERT_EQ(tmiOpenResourceMgr(&context_, 1, 0), 0u);
  XID listed[5] = {};
  ASSERT_EQ(tmiXARecover(&context_, listed, 5, 1, static_cast<int32_t>(TMSTARTRSCAN | TMENDRSCAN)), 1);
  EXPECT_EQ(listed[0].FormatId, 0x5445);
  EXPECT_EQ(std::string(listed[0].Data, static_cast<size_t>(listed[0].GtridLength)), "other-tm-branch");
  EXPECT_EQ(listed[0].BqualLength, 4);
  // Its transaction manager's decision still counts: committed, its row appears.
  Application app2;
  ASSERT_TRUE(app2.Load(path("pgxa.so")));
  xid_t other = PlatformXid(listed[0]);
  EXPECT_EQ(app2.sw->xa_commit_entry(&other, 1, TMNOFLAGS), XA_OK);
  EXPECT_EQ(Rows(), "10|prepared\n");
  EXPECT_EQ(Prepared(), "");
  EXPECT_EQ(tmiCloseResourceMgr(&context_, 1, 0), 0u);
}

}  // namespace
