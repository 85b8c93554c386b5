// The logger's services layer across real processes: its shared set, its
// mutexes when a holder dies, wait/post areas, and the logger's anchors.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <thread>

#include "logger/logger_anchors.h"
#include "logger/logger_services.h"
#include "logger_fixture.h"

namespace kjmtest {
namespace {

// The caller's area of these tests.
struct TestArea {
  uint32_t Magic;
  uint32_t Echo;
  HosSem Mutex;
  WaitPostArea Request;
  WaitPostArea Reply;
};

class LoggerServices : public LoggerTest {
 protected:
  TestArea *Create() {
    void *area = nullptr;
    EXPECT_EQ(hosInitialise(kLoggerQM, root().c_str(), hosCREATE, sizeof(TestArea), &area), 0u);
    return static_cast<TestArea *>(area);
  }
};

TestArea *Join(char **argv) {
  void *area = nullptr;
  if (hosInitialise(kLoggerQM, argv[1], hosCONNECT, 0, &area) != 0) return nullptr;
  return static_cast<TestArea *>(area);
}

KJM_CHILD(reader) {
  TestArea *a = Join(argv);
  if (a == nullptr) return 10;
  if (a->Magic != 0x4D454D53u) return 11;
  a->Echo = a->Magic + 1;
  hosTerminate(a, 0);
  return 0;
}

TEST_F(LoggerServices, TwoProcessesShareTheSetAndTheFinalTerminationEndsIt) {
  TestArea *a = Create();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hosHeaderOf(a)->Started, 1u);
  a->Magic = 0x4D454D53u;
  auto child = Child::Start("reader", {root()});
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(a->Echo, 0x4D454D54u) << "the child wrote the same block";

  void *again = nullptr;
  EXPECT_EQ(hosInitialise(kLoggerQM, root().c_str(), hosCREATE, sizeof(TestArea), &again),
            static_cast<ReturnCode>(hrcE_ALREADY_STARTED));
  EXPECT_EQ(hosTerminate(a, hosFINAL), 0u);
  EXPECT_EQ(hosInitialise(kLoggerQM, root().c_str(), hosCONNECT, 0, &again), static_cast<ReturnCode>(hrcE_NOT_STARTED))
      << "no set is left to connect to";
}

// argv: root, then "leave" (leaves after a pause, a file written just before) or "stay" (until killed).
KJM_CHILD(lingerer) {
  TestArea *a = Join(argv);
  if (a == nullptr) return 10;
  ChildSignal("joined");
  if (std::string(argv[2]) != "leave") {
    for (;;) pause();
  }
  // Once the owner has begun its final termination, and longer than one slice of its wait.
  while (hosHeaderOf(a)->Started != 0) usleep(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  WriteFile(std::string(argv[1]) + "/leaving", "");
  hosTerminate(a, 0);
  return 0;
}

// The final termination of the set's owner, while another process is still
// connected: it waits until that one has left, or has died, destroys the set,
// and a new set can then be made under the same name.
TEST_F(LoggerServices, FinalTerminationWaitsForTheProcessesStillConnectedAndDestroysTheSet) {
  for (const std::string how : {"leave", "stay"}) {
    SCOPED_TRACE(how);
    TestArea *a = Create();
    ASSERT_NE(a, nullptr);
    auto child = Child::Start("lingerer", {root(), how});
    ASSERT_TRUE(child.WaitFor("joined"));
    std::thread killer;
    if (how == "stay") {
      killer = std::thread([&child] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        child.Kill(SIGKILL);
      });
    }
    EXPECT_EQ(hosTerminate(a, hosFINAL), 0u);
    if (killer.joinable()) killer.join();
    if (how == "leave") {
      EXPECT_TRUE(Exists(path("leaving"))) << "the owner returned while the other was still connected";
      EXPECT_EQ(child.Wait(), 0);
    } else {
      child.Wait();
    }
    void *again = nullptr;
    ASSERT_EQ(hosInitialise(kLoggerQM, root().c_str(), hosCREATE, sizeof(TestArea), &again), 0u)
        << "the set of the final termination was left behind";
    EXPECT_EQ(hosTerminate(again, hosFINAL), 0u);
  }
}

// The final termination by a thread that still holds a second logger handle (a queue
// manager's kernel stopping the log while a connection of its own is still open): the set stays
// for that handle, which can still use it, refused to new connections; the handle's own end then
// takes the set away, and a new log's set can be made.
TEST_F(LoggerServices, FinalTerminationLeavesTheSetToAHandleOfItsOwnThreadUntilThatEnds) {
  TestArea *a = Create();
  ASSERT_NE(a, nullptr);
  void *second = nullptr;
  ASSERT_EQ(hosInitialise(kLoggerQM, root().c_str(), hosCONNECT, 0, &second), 0u);
  EXPECT_EQ(hosTerminate(a, hosFINAL), 0u);
  auto *still = static_cast<TestArea *>(second);
  still->Echo = 7;
  EXPECT_EQ(still->Echo, 7u) << "the second handle's set is still there";
  void *again = nullptr;
  EXPECT_EQ(hosInitialise(kLoggerQM, root().c_str(), hosCONNECT, 0, &again), static_cast<ReturnCode>(hrcE_NOT_STARTED));
  EXPECT_EQ(hosTerminate(second, 0), 0u);
  ASSERT_EQ(hosInitialise(kLoggerQM, root().c_str(), hosCREATE, sizeof(TestArea), &again), 0u)
      << "the last handle's end left the set behind";
  EXPECT_EQ(hosTerminate(again, hosFINAL), 0u);
}

KJM_CHILD(holder) {
  TestArea *a = Join(argv);
  if (a == nullptr || hosRequestMutexSem(a, &a->Mutex) != 0) return 10;
  ChildSignal("held");
  for (;;) pause();
}

TEST_F(LoggerServices, MutexOfAKilledHolderIsHandedOnWithStopAllAndOneReport) {
  // The common services report the takeover too, and the release of a mutex not held.
  AllowFfst("XC027049");
  AllowFfst("XC028018");
  TestArea *a = Create();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(hosCreateMutexSem(a, &a->Mutex), 0u);
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto child = Child::Start("holder", {root()});
    ASSERT_TRUE(child.WaitFor("held"));
    child.Kill(SIGKILL);
    child.Wait();
    EXPECT_EQ(hosRequestMutexSem(a, &a->Mutex), static_cast<ReturnCode>(xecSTOP_ALL)) << "round " << round;
    // Taken over all the same: this thread holds it and can hand it on.
    EXPECT_EQ(hosReleaseMutexSem(a, &a->Mutex), 0u);
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(hosRequestMutexSem(a, &a->Mutex), 0u);
      ASSERT_EQ(hosReleaseMutexSem(a, &a->Mutex), 0u);
    }
  }
  EXPECT_EQ(hosReleaseMutexSem(a, &a->Mutex), static_cast<ReturnCode>(hrcE_SQLO_SEMA)) << "not held";
  int reports = 0;
  for (const std::string &p : FfstProbes()) reports += p == "HL032000";
  EXPECT_EQ(reports, kRounds) << "one logger report per dead holder";
  AllowFfst("HL032000");
  EXPECT_EQ(hosDeleteMutexSem(a, &a->Mutex), 0u);
  EXPECT_EQ(hosTerminate(a, hosFINAL), 0u);
}

KJM_CHILD(echo) {
  TestArea *a = Join(argv);
  if (a == nullptr) return 10;
  ChildSignal("joined");
  uint32_t value = 0;
  if (hosWaitWaitPostArea(a, &a->Request, -1, &value) != 0) return 11;
  if (hosPostWaitPostArea(a, &a->Reply, value ^ 0xFFFFFFFFu) != 0) return 12;
  hosTerminate(a, 0);
  return 0;
}

TEST_F(LoggerServices, WaitPostAreaCarriesA32BitValueAcrossProcesses) {
  TestArea *a = Create();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(hosCreateWaitPostArea(a, &a->Request), 0u);
  ASSERT_EQ(hosCreateWaitPostArea(a, &a->Reply), 0u);
  uint32_t value = 0;
  EXPECT_EQ(hosWaitWaitPostArea(a, &a->Reply, 0, &value), static_cast<ReturnCode>(hrcE_SQLO_SEM_TIMEOUT))
      << "not posted yet";
  auto child = Child::Start("echo", {root()});
  ASSERT_TRUE(child.WaitFor("joined"));
  ASSERT_EQ(hosPostWaitPostArea(a, &a->Request, 0xA5C3E781u), 0u);
  ASSERT_EQ(hosWaitWaitPostArea(a, &a->Reply, -1, &value), 0u);
  EXPECT_EQ(value, 0xA5C3E781u ^ 0xFFFFFFFFu);
  EXPECT_EQ(hosWaitWaitPostArea(a, &a->Reply, 0, &value), 0u) << "a post stays until reset";
  EXPECT_EQ(hosPostWaitPostArea(a, &a->Reply, 7), 0u) << "posting a posted area is no error";
  EXPECT_EQ(hosResetWaitPostArea(a, &a->Reply), 0u);
  EXPECT_EQ(hosWaitWaitPostArea(a, &a->Reply, 10, &value), static_cast<ReturnCode>(hrcE_SQLO_SEM_TIMEOUT));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(hosDeleteWaitPostArea(a, &a->Request), 0u);
  EXPECT_EQ(hosDeleteWaitPostArea(a, &a->Reply), 0u);
  EXPECT_EQ(hosTerminate(a, hosFINAL), 0u);
}

TEST_F(LoggerServices, ExecProgramInDebugModePrintsTheCommandLineAndStartsNothing) {
  void *area = Create();
  ASSERT_NE(area, nullptr);
  const std::string out = path("stdout.txt");
  fflush(stdout);
  const int saved = dup(1);
  FILE *f = fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), 1);
  setenv("KJSLOGDEBUG", "1", 1);
  pid_t pid = 99;
  const char args[] = "akjhasmx\0QM1\0/var/data\0";
  const ReturnCode rc = hosExecProgram(area, "/no/such/bin/akjhasmx", args, 0, &pid);
  unsetenv("KJSLOGDEBUG");
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  fclose(f);
  EXPECT_EQ(rc, static_cast<ReturnCode>(hrcW_USER_EXEC_REQUESTED));
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(ReadFile(out), "User program invocation requested. Command line:\nakjhasmx QM1 /var/data\n");

  ExpectFfst("HL040000");
  EXPECT_EQ(hosExecProgram(area, "/no/such/bin/akjhasmx", args, 0, &pid), static_cast<ReturnCode>(hrcE_PROGRAM_EXEC_FAILED));
  EXPECT_EQ(hosTerminate(area, hosFINAL), 0u);
}

TEST_F(LoggerServices, GlobalAnchorIsBuiltAndTakenDownWithItsSemaphores) {
  void *area = nullptr;
  ASSERT_EQ(hosInitialise(kLoggerQM, root().c_str(), hosCREATE, sizeof(LoggerProcessAnchor), &area), 0u);
  auto *anchor = static_cast<LoggerProcessAnchor *>(area);
  kjlz_krcbp = anchor;
  ASSERT_EQ(hliGlobalAnchorInit(anchor), 0u);
  EXPECT_EQ(anchor->GlobalPresent, 1u);
  auto *global = static_cast<HliGlobalAnchor *>(hosSharedMemAddress(&anchor->GlobalAnchor));
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(std::memcmp(global->StrucId, "DBCB", 4), 0);
  EXPECT_EQ(global->Dbcb.Set.Valid, 0u) << "no control block before the start";

  LogConfig config = almLogConfigDefaults;
  config.LogType = 2;
  EXPECT_EQ(hliConfigureLog(anchor, "/var/log/QM1/", &config), 0u);
  EXPECT_STREQ(global->LogPath, "/var/log/QM1/");
  EXPECT_EQ(global->LogType, 2u);
  EXPECT_EQ(global->Primary, 3u);
  EXPECT_EQ(global->BufferPages, 17u);
  config.LogType = 5;
  config.BufferPages = 8;
  ExpectFfst("HL020000");
  EXPECT_EQ(hliConfigureLog(anchor, "/var/log/QM1/", &config), static_cast<ReturnCode>(hrcE_BAD_PARAMETER));
  EXPECT_EQ(global->BufferPages, 8u) << "the buffer pages are stored in every case";
  const std::string tooLong(300, 'x');
  EXPECT_EQ(hliConfigureLog(anchor, tooLong.c_str(), &config), static_cast<ReturnCode>(hrcE_BAD_PARAMETER))
      << "a path that does not fit is refused, not cut";

  HliLocalAnchor *local = nullptr;
  ASSERT_EQ(hliCreateLocalAnchor(anchor, &local), 0u);
  EXPECT_EQ(local->ProcessAnchor, anchor);
  EXPECT_EQ(local->Dbcb, nullptr);
  EXPECT_EQ(hliDeleteLocalAnchor(local), 0u);
  EXPECT_EQ(hliGlobalAnchorTerm(anchor), 0u);
  EXPECT_EQ(anchor->GlobalPresent, 0u);
  EXPECT_EQ(hosTerminate(anchor, hosFINAL), 0u);
  kjlz_krcbp = nullptr;
}

}  // namespace
}  // namespace kjmtest
