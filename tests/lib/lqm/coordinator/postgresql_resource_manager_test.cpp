// PostgreSQL as a resource manager of the coordinator, through our XA switch over libpq and a
// server of the test's own: branches change a row as their outcome says, and a prepared branch
// outlives a killed application, a killed server and a restarted queue manager. Without a
// PostgreSQL that can start, the tests report themselves skipped.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>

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

// The switch as an application in its own process reaches it: loaded by name, its entry
// function, and the session's SQL.
struct Application {
  void *module = nullptr;
  xa_switch_t *sw = nullptr;
  Execute execute = nullptr;
  bool Load(const std::string &file) {
    module = dlopen(file.c_str(), RTLD_NOW);
    if (module == nullptr) return false;
    auto start = reinterpret_cast<void *(*)()>(dlsym(module, "KJStart"));
    execute = reinterpret_cast<Execute>(dlsym(module, "kjmpgExecute"));
    sw = start != nullptr ? static_cast<xa_switch_t *>(start()) : nullptr;
    return sw != nullptr && execute != nullptr;
  }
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
