// Global units of work begun by the application with KJBEGIN, through the application library
// and a running queue manager whose qm.ini names two XAResourceManager stanzas: the test
// resource manager (SIDE, rmid 1: its journal, its side store, its script) and PostgreSQL
// through our switch (PG, rmid 2). The applications are children of this binary: they load the
// switches and start, end and roll back their branches in their own process, as the library
// does for them, and do their work in the branches (a line in the side store, a row in
// PostgreSQL) beside a persistent message.
//
// The journal lines of the test resource manager carry the process that called
// (KJM_TEST_RM_PIDS), so that a test tells the application's calls from the queue manager's.
//
// The crash test (KJM_CRASH_RUNS=n takes every step of the commit, the suite two) kills the
// queue manager at a step of its commit and starts it again: the message, the line and the row
// are then all there or none, as the step says, and nothing stays prepared anywhere.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exit_status.h"
#include "application.h"
#include "crash_points.h"
#include "module_loading.h"
#include "postgresql_server.h"
#include "zst/connection_blocks.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Outcome;
using kjmtest::QueueManagerFixture;

#ifdef KJM_TEST_POSTGRESQL_SWITCH
constexpr const char *kPostgresSwitch = KJM_TEST_POSTGRESQL_SWITCH;
#else
constexpr const char *kPostgresSwitch = "";
#endif
constexpr const char *kQueue = "Q.GLOBAL";
constexpr int kSideRmid = 1;
constexpr int kPostgresRmid = 2;
constexpr int32_t kInput = KJOO_INPUT_AS_Q_DEF | KJOO_OUTPUT | KJOO_BROWSE;

std::string Root() { return std::getenv("AKJ_DATA_ROOT"); }
std::string SideSwitch() { return Root() + "/siderm.so"; }
std::string PostgresSwitch() { return Root() + "/pgxa.so"; }
std::string Script() { return Root() + "/side.script"; }

void Record(const std::string &name, const Outcome &o) {
  kjmtest::RecordResult(name + "-cc", o.compCode);
  kjmtest::RecordResult(name + "-rs", o.reason);
}

// The work of a unit in the three resource managers: a persistent message, a side-store line, a row.
struct Work {
  int (*write)(const char *) = nullptr;
  int (*execute)(int, const char *) = nullptr;

  // The switches the library loaded for the application: the same modules, found by name.
  bool Find() {
    void *side = dlopen(SideSwitch().c_str(), RTLD_NOW | RTLD_NOLOAD);
    void *pg = dlopen(PostgresSwitch().c_str(), RTLD_NOW | RTLD_NOLOAD);
    write = side != nullptr ? reinterpret_cast<int (*)(const char *)>(dlsym(side, "kjmTestRMWrite")) : nullptr;
    execute = pg != nullptr ? reinterpret_cast<int (*)(int, const char *)>(dlsym(pg, "kjmpgExecute")) : nullptr;
    return write != nullptr && execute != nullptr;
  }
  // The unit's work; side: whether the side store takes part.
  bool Do(Application &app, int serial, bool side = true) {
    const std::string n = std::to_string(serial);
    if (app.Put("u" + n, KJPMO_SYNCPOINT, KJPER_PERSISTENT).compCode != 0) return false;
    if (side && write(n.c_str()) != 0) return false;
    return execute(kPostgresRmid, ("INSERT INTO t VALUES (" + n + ")").c_str()) == 0;
  }
};

// The test resource manager's journal lines of this process that begin with the call's name.
long OwnCalls(const std::string &call, const std::string &with = "") {
  std::istringstream in(kjmtest::ReadFile(Root() + "/side.journal"));
  const std::string mine = " pid=" + std::to_string(getpid());
  long n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(call + " ", 0) == 0 && line.size() >= mine.size() &&
        line.compare(line.size() - mine.size(), mine.size(), mine) == 0 && line.find(with) != std::string::npos)
      ++n;
  return n;
}

// How many loads of the switch file the process's module table holds.
long Loads(const std::string &file) {
  int32_t count = 0;
  xcsQueryModuleTable(file.c_str(), &count);
  return count;
}

bool Connected(Application &app) { return app.Connect().compCode == 0 && app.Open(kInput).compCode == 0; }

// Commit and back-out of units in all three, a second begin, and a branch the side store
// refuses at its start.
KJM_CHILD(begin_cases) {
  Application app;
  app.queue = kQueue;
  Work work;
  if (!Connected(app)) return 10;
  Record("begin-1", app.Begin());
  if (!work.Find() || !work.Do(app, 1)) return 11;
  Record("commit-1", app.Commit());
  Record("begin-2", app.Begin());
  if (!work.Do(app, 2)) return 12;
  Record("back-2", app.Back());
  // Two begins loaded each switch once and opened each resource manager once in this process.
  kjmtest::RecordResult("side-loads", Loads(SideSwitch()));
  kjmtest::RecordResult("pg-loads", Loads(PostgresSwitch()));
  kjmtest::RecordResult("side-opens", OwnCalls("xa_open"));
  kjmtest::RecordResult("side-starts", OwnCalls("xa_start"));
  // The side store rolls its branch back at its start: the commit becomes a back-out.
  kjmtest::WriteFile(Script(), "xa_start * return 100\n");
  Record("begin-4", app.Begin());
  std::remove(Script().c_str());
  if (!work.Do(app, 4, false)) return 13;
  Record("commit-4", app.Commit());
  Record("disc", app.Disconnect());
  kjmtest::RecordResult("side-closes", OwnCalls("xa_close"));
  kjmtest::RecordResult("side-loads-after", Loads(SideSwitch()));
  kjmtest::RecordResult("pg-loads-after", Loads(PostgresSwitch()));
  return 0;
}

// A side store whose xa_open faults: the unit goes on with PostgreSQL alone.
KJM_CHILD(open_fault) {
  Application app;
  app.queue = kQueue;
  Work work;
  kjmtest::WriteFile(Script(), "xa_open * fault\n");
  if (!Connected(app)) return 10;
  Record("begin-5", app.Begin());
  std::remove(Script().c_str());
  if (!work.Find() || !work.Do(app, 5, false)) return 11;
  Record("commit-5", app.Commit());
  kjmtest::RecordResult("side-starts", OwnCalls("xa_start"));
  Record("disc", app.Disconnect());
  return 0;
}

// A unit whose agent dies under it: the next call breaks the connection, which rolls the
// branches back here, closes the resource managers and unloads their switches.
KJM_CHILD(broken_connection) {
  Application app;
  app.queue = kQueue;
  Work work;
  if (!Connected(app)) return 10;
  Record("begin-6", app.Begin());
  if (!work.Find() || !work.Do(app, 6)) return 11;
  PCD *pcd = zstHandleToPCD(static_cast<uint32_t>(app.hconn));
  kjmtest::RecordResult("agent", pcd != nullptr ? pcd->AgentPid : 0);
  kjmtest::ChildSignal("begun");
  while (access((Root() + "/go").c_str(), F_OK) != 0) usleep(10000);
  Record("put-after", app.Put("late", KJPMO_SYNCPOINT, KJPER_PERSISTENT));
  kjmtest::RecordResult("side-ends-failed", OwnCalls("xa_end", "flags=0x20000000"));
  kjmtest::RecordResult("side-rollbacks", OwnCalls("xa_rollback"));
  kjmtest::RecordResult("side-closes", OwnCalls("xa_close"));
  kjmtest::RecordResult("side-loads-after", Loads(SideSwitch()));
  kjmtest::RecordResult("pg-loads-after", Loads(PostgresSwitch()));
  Record("disc", app.Disconnect());
  return 0;
}

// One unit of work in all three, committed: the crash tests' application.
KJM_CHILD(crash_unit) {
  Application app;
  app.queue = kQueue;
  Work work;
  if (!Connected(app)) return 10;
  if (app.Begin().compCode != 0) return 11;
  if (!work.Find() || !work.Do(app, std::atoi(argv[1]))) return 12;
  kjmtest::ChildSignal("committing");
  Record("commit", app.Commit());
  app.Disconnect();
  return 0;
}

KJM_CHILD(define_global_queue) { return kjmtest::DefineLocalQueue(kQueue); }

// The messages on the queue, each recorded as "message-<serial>".
KJM_CHILD(global_queue_contents) { return kjmtest::RecordQueueContents(kQueue); }

class ApplicationGlobalUnits : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (kPostgresSwitch[0] == '\0') GTEST_SKIP() << "the PostgreSQL switch was not built: libpq is missing";
    std::string why;
    server_ = kjmtest::PostgresServer::Start(path("pg"), &why);
    if (server_ == nullptr) GTEST_SKIP() << "PostgreSQL cannot start here: " << why;
    ASSERT_TRUE(server_->Sql("CREATE TABLE t (k bigint PRIMARY KEY)"));
    setenv("KJM_TEST_RM_PIDS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(Create());
    std::filesystem::copy_file(KJM_TEST_RESOURCE_MANAGER, path("siderm.so"));
    std::filesystem::copy_file(kPostgresSwitch, path("pgxa.so"));
    const std::string stanzas =
        "XAResourceManager:\n   Name=SIDE\n   SwitchFile=" + path("siderm.so") + "\n   XAOpenString=state=" +
        path("side.state") + ",store=" + path("side.store") + ",journal=" + path("side.journal") +
        ",script=" + path("side.script") + "\nXAResourceManager:\n   Name=PG\n   SwitchFile=" + path("pgxa.so") +
        "\n   XAOpenString=" + server_->OpenString() + "\n";
    const std::string ini = path(std::string("qmgrs/") + kjmtest::kDir + "/qm.ini");
    kjmtest::WriteFile(ini, kjmtest::ReadFile(ini) + stanzas);
  }
  void TearDown() override {
    QueueManagerFixture::TearDown();
    server_.reset();
    unsetenv("KJM_TEST_RM_PIDS");
  }
  static int Exit(Child &child) {
    const int status = child.Wait();
    return kjmtest::ExitCode(status);
  }
  void DefineQueue() {
    Child define = Child::Start("define_global_queue");
    ASSERT_EQ(Exit(define), 0);
  }
  // The serials of the messages on the queue, the rows and the side store's lines.
  std::set<long> Messages() {
    std::remove(path("results").c_str());
    Child contents = Child::Start("global_queue_contents");
    EXPECT_EQ(Exit(contents), 0);
    std::set<long> out;
    for (const auto &[name, value] : kjmtest::RecordedResults(root()))
      if (name.rfind("message-", 0) == 0) out.insert(std::atol(name.c_str() + 8));
    return out;
  }
  std::set<long> Rows() { return Numbers(Sql("SELECT k FROM t ORDER BY k")); }
  std::set<long> SideStore() { return Numbers(kjmtest::ReadFile(path("side.store"))); }
  std::string Sql(const std::string &sql) {
    std::string out;
    EXPECT_TRUE(server_->Sql(sql, &out)) << out;
    return out;
  }
  static std::set<long> Numbers(const std::string &text) {
    std::set<long> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.insert(std::atol(word.c_str()));
    return out;
  }
  std::unique_ptr<kjmtest::PostgresServer> server_;
};

TEST_F(ApplicationGlobalUnits, KJBEGINCoordinatesTheQueueManagerAndTheResourceManagersTheApplicationOpens) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(DefineQueue());

  Child cases = Child::Start("begin_cases");
  ASSERT_EQ(Exit(cases), 0);
  auto r = kjmtest::RecordedResults(root());
  kjmtest::ExpectRecorded(r, {{"begin-1-cc", 0}, {"begin-1-rs", 0}, {"commit-1-cc", 0}, {"commit-1-rs", 0},
                              {"begin-2-cc", 0}, {"back-2-cc", 0}, {"back-2-rs", 0},
                              // a second begin reloads nothing and reopens nothing
                              {"side-loads", 1}, {"pg-loads", 1}, {"side-opens", 1}, {"side-starts", 2},
                              // the side store's XA_RBROLLBACK at its start: the commit backs out
                              {"begin-4-cc", 0}, {"commit-4-cc", KJCC_WARNING}, {"commit-4-rs", KJRC_BACKED_OUT},
                              // the disconnect closes what this process opened and unloads it
                              {"disc-cc", 0}, {"side-closes", 1}, {"side-loads-after", 0}, {"pg-loads-after", 0}});

  // The side store faults inside xa_open: AKJ7624, and the unit goes on without it. The fault
  // handler writes its own report of the trapped signal.
  ExpectFfst("XC130004");
  std::remove(path("results").c_str());
  Child fault = Child::Start("open_fault");
  ASSERT_EQ(Exit(fault), 0);
  r = kjmtest::RecordedResults(root());
  kjmtest::ExpectRecorded(r, {{"begin-5-cc", KJCC_WARNING}, {"begin-5-rs", KJRC_PARTICIPANT_NOT_AVAILABLE},
                              {"commit-5-cc", 0}, {"commit-5-rs", 0}, {"side-starts", 0}, {"disc-cc", 0}});
  EXPECT_NE(ErrorLog().find("AKJ7624"), std::string::npos) << "the fault in xa_open is reported";
  EXPECT_EQ(ErrorLog().find("AKJ7605"), std::string::npos) << "and is no unexpected result";

  // The agent of a connection with a unit under way dies. The controller reports the dead agent,
  // takes over the mutexes it held and ends its connection, backing the store's branch out.
  for (const char *p : {"ZX005015", "XC027042", "XC027048", "XC027049", "AT001003"}) AllowFfst(p);
  std::remove(path("results").c_str());
  Child broken = Child::Start("broken_connection");
  ASSERT_TRUE(broken.WaitFor("begun"));
  const long agent = kjmtest::RecordedResults(root())["agent"];
  ASSERT_GT(agent, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(agent), SIGKILL), 0);
  kjmtest::WriteFile(path("go"), "");
  ASSERT_EQ(Exit(broken), 0);
  r = kjmtest::RecordedResults(root());
  kjmtest::ExpectRecorded(r, {{"begin-6-cc", 0}, {"put-after-cc", KJCC_FAILED},
                              {"put-after-rs", KJRC_CONNECTION_BROKEN}, {"side-ends-failed", 1},
                              {"side-rollbacks", 1}, {"side-closes", 1}, {"side-loads-after", 0},
                              {"pg-loads-after", 0}, {"disc-cc", 0}});

  // What each resource manager holds: the committed units, in all three or none of them.
  EXPECT_EQ(Messages(), (std::set<long>{1, 5}));
  EXPECT_EQ(Rows(), (std::set<long>{1, 5}));
  EXPECT_EQ(SideStore(), (std::set<long>{1})) << "the side store took part in unit 1 only";
  EXPECT_EQ(Sql("SELECT gid FROM pg_prepared_xacts"), "");
  End();
}

// The steps of the commit the queue manager is killed at, and whether the unit was decided.
struct Step {
  const char *point;
  bool committed;
};
constexpr Step kSteps[] = {{"coordinator-prepare-record-due", false},
                           {"coordinator-prepare-record-forced", true},
                           {"coordinator-committed-rmid-2", true},
                           {"coordinator-committed-rmid-1", true},
                           {"coordinator-committed-rmid-0", true},
                           {"coordinator-forget-record-due", true}};

TEST_F(ApplicationGlobalUnits, AQueueManagerKilledDuringTheCommitLeavesTheUnitEverywhereOrNowhere) {
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
  GTEST_SKIP() << "the crash points are built only with KJM_CRASH_POINTS";
#endif
  // Killed holders leave their locks to the next taker, killed log writers their requests; the
  // controller reports the agent that died at the step; the repair after a dead process reports
  // the operation it found.
  for (const char *p : {"XC027042", "XC027048", "XC027049", "HL006005", "HL004001", "HL011001", "AT010003",
                        "AT057002", "ZX005015", "ZX005018"})
    AllowFfst(p);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(DefineQueue());
  End();
  // The suite takes the step before the decision and the one right after it; KJM_CRASH_RUNS every one.
  const size_t steps = std::getenv("KJM_CRASH_RUNS") != nullptr ? std::size(kSteps) : 2;
  std::set<long> committed;
  for (size_t i = 0; i < steps; ++i) {
    const Step &step = kSteps[i];
    const long serial = static_cast<long>(i) + 1;
    SCOPED_TRACE(step.point);
    std::remove(PointMetFile().c_str());
    controller_ = Spawn({"akjzxma0", "-m", kjmtest::kQM, "-c"}, step.point);
    ASSERT_TRUE(kjmtest::Eventually([&] { return Run({"kjmdemo", "-s", "", kjmtest::kQM}) == 0; },
                                    std::chrono::seconds(120)));
    Child unit = Child::Start("crash_unit", {std::to_string(serial)});
    ASSERT_TRUE(unit.WaitFor("committing"));
    ASSERT_TRUE(kjmtest::Eventually([&] { return PointMet(); }, std::chrono::seconds(60)))
        << "the commit never reached the point";
    // The agent is gone: the rest of the queue manager goes as a power cut would take it.
    unit.Kill(SIGKILL);
    unit.Wait();
    KillAll();
    ASSERT_NO_FATAL_FAILURE(Start());
    if (step.committed) committed.insert(serial);
    EXPECT_EQ(Messages(), committed) << "the queue";
    EXPECT_EQ(SideStore(), committed) << "the side store";
    EXPECT_EQ(Rows(), committed) << "PostgreSQL";
    EXPECT_EQ(Sql("SELECT gid FROM pg_prepared_xacts"), "") << "PostgreSQL keeps nothing prepared";
    EXPECT_EQ(kjmtest::ReadFile(path("side.state")), "") << "the side store keeps nothing prepared";
    End();
  }
}

}  // namespace
