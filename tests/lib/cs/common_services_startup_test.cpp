// Entering and leaving the common services.
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common_services.h"
#include "control_blocks.h"
#include "ffst.h"
#include "kjm_test.h"
#include "messages.h"
#include "semaphore_sets.h"
#include "threads.h"

namespace {

// Starts and ends the common services in this process and in child processes, and checks what
// CSCtrl, the thread entry and the reports show afterwards. A successful xcsInitialize adds a
// connection that xcsTerminate takes away; the last one clears Initialised but leaves the block,
// which is why tests still read CSCtrl after terminating. The later tests turn to the subpools
// lock, a System V semaphore keyed on kjs.ini. Children announce their progress with named signals
// that the parent waits for, and their exit codes tell which step failed.
class CommonServices : public kjmtest::KjmTest {};

// The handle of a start without a shared subpool. A Shmid of -1 is no valid segment id, so there
// is nothing shared to detach from.
bool is_mini(const SubpoolHandle &h) {
  return h.Kind == 2 && h.Offset == 0 && h.Attributes == 0 && h.Shmid == -1;
}

TEST_F(CommonServices, PrivateInitialisationBuildsTheProcessBlock) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  EXPECT_TRUE(is_mini(h));
  ASSERT_NE(CSCtrl, nullptr);
  EXPECT_EQ(std::memcmp(CSCtrl->StrucId, "XIH ", 4), 0);
  EXPECT_EQ(CSCtrl->Pid, getpid());
  EXPECT_EQ(CSCtrl->Initialised, 1u);
  EXPECT_EQ(CSCtrl->ThreadsSupported, 1u);
  EXPECT_EQ(CSCtrl->ConnectionCount, 1u);
  EXPECT_EQ(CSCtrl->RealUid, getuid());
  struct passwd *pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // strnlen stops at eight bytes, so a name that fills the field without a terminating zero is
  // still read correctly.
  EXPECT_EQ(std::string(CSCtrl->UserName, strnlen(CSCtrl->UserName, 8)), pw->pw_name);
  EXPECT_STREQ(CSCtrl->MiniPrefix, root().c_str()) << "no prefix given: the data root";
  ThreadControlBlock *t = xihPeekThreadEntry();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Tid, 1u);
  EXPECT_EQ(t->ConnectionCount, 1u);

  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 0u) << "the last connection ends the private services";
  EXPECT_EQ(CSCtrl->ConnectionCount, 0u);
}

TEST_F(CommonServices, InvalidSubpoolKindsFailWithAReport) {
  ExpectFfst("XC001001");
  // Each value sets more than one of the top five bits, for example 0x3000 = 0x2000 + 0x1000.
  // Single bits are proper kinds: 0x800 starts the client kind in another test.
  for (uint16_t attributes : {0x1800, 0xF800, 0x3000, 0x6000}) {
    SubpoolHandle h{};
    EXPECT_EQ(xcsInitialize(xcsINIT_CONNECT, attributes, "QM1", root().c_str(), &h),
              static_cast<ReturnCode>(xecI_S_FAIL))
        << std::hex << attributes;
    // The refusal may come before or after the block is made, so both outcomes are accepted as
    // long as nothing is left running.
    EXPECT_TRUE(CSCtrl == nullptr || CSCtrl->Initialised == 0);
  }
}

TEST_F(CommonServices, SharedKindWithoutPrefixOrWithAnEscapingNameFailsAndLeavesNothingRunning) {
  struct {
    const char *name;
    const char *prefix;
  } cases[] = {{"QM1", nullptr}, {"../QM1", root().c_str()}, {"QM1/../../x", root().c_str()},
               {"/tmp/QM1", root().c_str()}, {"", root().c_str()}};
  for (const auto &c : cases) {
    SubpoolHandle h{};
    EXPECT_EQ(xcsInitialize(xcsINIT_CREATE, 0x2203, c.name, c.prefix, &h),
              static_cast<ReturnCode>(xecI_S_FAIL))
        << c.name;
    // Unlike the test for invalid kinds, this one requires the block to exist after the failure;
    // what must be gone are the running services and the connection.
    ASSERT_NE(CSCtrl, nullptr);
    EXPECT_EQ(CSCtrl->Initialised, 0u);
    EXPECT_EQ(CSCtrl->ConnectionCount, 0u);
  }
  struct stat st;
  // Below qmgrs, "QM1/../../x" climbs out of QM1 and out of qmgrs and ends at x in the data root,
  // so that is the place to look.
  EXPECT_NE(stat(path("x").c_str(), &st), 0) << "nothing made outside qmgrs";
}

TEST_F(CommonServices, MiniHandleWithDisconnectActsAsEndWithoutSubpool) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DISCONNECT), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 0u);
  EXPECT_EQ(CSCtrl->ConnectionCount, 0u);
}

TEST_F(CommonServices, QuiescePrintsItsLineAndChangesNothing) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  // Capturing has to begin before the call and stop right after it, so that the comparison sees
  // this one line and nothing else.
  testing::internal::CaptureStdout();
  EXPECT_EQ(xcsTerminate(xcsIC_NULL_SUBPOOL, xcsTERM_QUIESCE), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "I'd quiesce the subpool now, if I knew how!\n");
  EXPECT_EQ(CSCtrl->Initialised, 1u);
  EXPECT_EQ(CSCtrl->ConnectionCount, 1u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

TEST_F(CommonServices, UnknownTerminateTypeIsAnInvalidScope) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  // A refused type takes no connection away, so the terminate with h below is still needed and
  // still succeeds.
  EXPECT_EQ(xcsTerminate(xcsIC_NULL_SUBPOOL, 9), static_cast<ReturnCode>(xecI_S_INVALID_SCOPE));
  EXPECT_EQ(CSCtrl->Initialised, 1u) << "a failed terminate leaves the private services";
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

TEST_F(CommonServices, TerminateWithoutInitialiseIsNotInitialised) {
  // Terminating leaves the block in place, so the null check makes sure that no earlier start in
  // this process has already made one.
  ASSERT_EQ(CSCtrl, nullptr);
  EXPECT_EQ(xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL),
            static_cast<ReturnCode>(xecC_E_NOT_INIT));
}

// Private and client starts feed the same counts, for the process and for the thread: two starts
// give 2, the first terminate leaves 1 and the services running, and the second brings 0 and ends
// them.
TEST_F(CommonServices, ConnectionsCountPerThreadAndTheLastEndsTheServices) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0x800, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(CSCtrl->ClientInitialised, 1u);
  EXPECT_EQ(CSCtrl->ConnectionCount, 2u);
  EXPECT_EQ(xihPeekThreadEntry()->ConnectionCount, 2u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 1u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 0u);
  // A later start reuses the block and issues new thread ids (the signal
  // monitor of the first start took some too).
  uint32_t first = 1;
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 1u);
  // Only "greater" can be checked, because other threads draw ids from the same sequence.
  EXPECT_GT(xihPeekThreadEntry()->Tid, first);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

TEST_F(CommonServices, ScanSwitchNeedsExactlyON) {
  const struct {
    // ON comes first on purpose for the check: the block is reused by the later starts, so a flag
    // that was not cleared at start-up would show in the "on" case.
    const char *value;
    bool on;
  } cases[] = {{"ON", true}, {"on", false}, {"On", false}, {"ONE", false}, {nullptr, false}};
  for (const auto &c : cases) {
    if (c.value)
      setenv("AKJ_SCAN_MEMORY_BLOCKS", c.value, 1);
    else
      unsetenv("AKJ_SCAN_MEMORY_BLOCKS");
    SubpoolHandle h{};
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
    EXPECT_EQ((CSCtrl->Flags & xihFLAG_SCAN_MEMORY_BLOCKS) != 0, c.on) << (c.value ? c.value : "unset");
    EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  }
  unsetenv("AKJ_SCAN_MEMORY_BLOCKS");
}

TEST_F(CommonServices, SignalOverrideNeedsAPositiveNumber) {
  const struct {
    const char *value;
    // Zero, negative values and text fall back to 14. The unset case follows 12, so it also shows
    // that an override does not outlive its start.
    int signal;
  } cases[] = {{"0", 14}, {"-3", 14}, {"abc", 14}, {"12", 12}, {nullptr, 14}};
  for (const auto &c : cases) {
    if (c.value)
      setenv("KJS_SIGNAL_OVERRIDE", c.value, 1);
    else
      unsetenv("KJS_SIGNAL_OVERRIDE");
    SubpoolHandle h{};
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
    EXPECT_EQ(SemopSig2Use, c.signal) << (c.value ? c.value : "unset");
    EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  }
  unsetenv("KJS_SIGNAL_OVERRIDE");
}

TEST_F(CommonServices, SetWorkingDirectorySavesAndChanges) {
  char saved[1024];
  char here[1024];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // The old directory is stored even when the path is empty and no change follows.
  EXPECT_EQ(xcsSetWorkingDirectory("", saved), 0u);
  EXPECT_STREQ(saved, here);
  char now[1024];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, here) << "an empty path changes nothing";
  EXPECT_EQ(xcsSetWorkingDirectory(nullptr, saved), 0u);
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, root().c_str()) << "a null path means the data root";
  // Puts the process back where it began, since the working directory is shared by all code that
  // runs later in it. A null second argument means that the old directory is not wanted.
  EXPECT_EQ(xcsSetWorkingDirectory(here, nullptr), 0u);
}

TEST_F(CommonServices, SetWorkingDirectoryToAMissingPathFails) {
  ExpectFfst("XY323211");
  char saved[1024];
  EXPECT_EQ(xcsSetWorkingDirectory(path("no/such/dir").c_str(), saved),
            static_cast<ReturnCode>(xecSTOP));
}

TEST_F(CommonServices, MissingKjsIniMakesTheSubpoolsLockFail) {
  ExpectFfst("XY326210");
  // The lock's semaphore key is derived from kjs.ini, so without the file no key can be formed.
  unlink(path("kjs.ini").c_str());
  SubpoolHandle h{};
  // The process-private kind shares nothing and needs no lock.
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(GetSubpoolsLock(), static_cast<ReturnCode>(xecSTOP));
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

TEST_F(CommonServices, ClearCSForgetsAnInheritedBlock) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  // fork copies the block but only the calling thread, so the child holds a block whose Pid and
  // threads belong to its parent.
  pid_t pid = fork();
  if (pid == 0) {
    // The child sees its parent's block, discards it and starts afresh.
    bool inherited = CSCtrl != nullptr && CSCtrl->Pid != getpid();
    xcsClearCS();
    bool cleared = CSCtrl == nullptr;
    SubpoolHandle c{};
    bool again = xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &c) == 0 && CSCtrl->Pid == getpid();
    bool ended = xcsTerminate(c, xcsTERM_NO_SUBPOOL) == 0;
    // _exit skips the exit handlers and buffered output copied from the parent. The results travel
    // in the exit status because a test failure recorded in the child would not reach the parent.
    _exit(inherited && cleared && again && ended ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child cleared only its own copy, so the parent's block and connection still stand and are
  // ended normally.
  EXPECT_EQ(CSCtrl->Pid, getpid());
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

KJM_CHILD(hold_subpools_lock) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 1;
  if (GetSubpoolsLock() != 0) return 2;
  kjmtest::ChildSignal("locked");
  // Keeps the lock held until the parent kills the process; it is not released here, which is the
  // point of the child.
  pause();
  return 0;
}

TEST_F(CommonServices, SubpoolsLockOfAKilledHolderIsGivenBack) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  kjmtest::Child child = kjmtest::Child::Start("hold_subpools_lock");
  ASSERT_TRUE(child.WaitFor("locked"));
  // While the child holds it, the lock's semaphore reads 1.
  ASSERT_EQ(AccessSubpoolsLock(), 0u);
  ASSERT_GE(CSCtrl->SubpoolsLockSemId, 0);
  EXPECT_EQ(semctl(CSCtrl->SubpoolsLockSemId, 0, GETVAL), 1);
  child.Kill(SIGKILL);
  // Waiting until the child is gone comes before taking the lock, because the kernel reverses its
  // semaphore change when the process exits.
  child.Wait();
  EXPECT_EQ(GetSubpoolsLock(), 0u) << "the kernel undid the dead holder's lock";
  EXPECT_EQ(ReleaseSubpoolsLock(), 0u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

// The stranger takes the machine-wide subpools lock as any process could (the
// set is open to every user) and keeps it.
KJM_CHILD(stranger_holds_subpools_lock) {
  if (!kjmtest::BecomeStranger()) return 9;
  const std::string kjsIni = std::string(std::getenv("AKJ_DATA_ROOT")) + "/kjs.ini";
  // The same file, letter and semaphore count as the services use lead to the same set. Without
  // IPC_EXCL an existing set is opened, and if there is none it is created.
  const int id = semget(xcsFtok(kjsIni.c_str(), 'S'), 2, IPC_CREAT | 0666);
  // Both operations happen in one atomic step: wait until semaphore 0 is zero, then raise it to 1.
  // Zero thus means free and 1 held, and SEM_UNDO takes the 1 back when the holder dies.
  sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
  if (id < 0 || semop(id, take, 2) != 0) return 8;
  kjmtest::ChildSignal("locked");
  for (;;) pause();
}

// Starts the private and client kinds, then tries to create the subpool QM1
// under argv[1], while another process holds the subpools lock.
KJM_CHILD(start_under_held_lock) {
  // The process-private and client kinds share nothing: they need no lock.
  for (uint16_t attributes : {uint16_t{0}, uint16_t{xcsATTR_CLIENT}}) {
    SubpoolHandle h{};
    if (xcsInitialize(xcsINIT_CONNECT, attributes, nullptr, nullptr, &h) != 0) return 10;
    if (xcsTerminate(h, xcsTERM_NO_SUBPOOL) != 0) return 11;
  }
  // Sent before the shared attempt, so the parent can tell a private start that blocked from a
  // shared start whose wait did not end.
  kjmtest::ChildSignal("private started");
  // A shared subpool waits for the lock, then gives up with a report naming the holder.
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CREATE, 0x2203, "QM1", argv[1], &h) != xecSTOP) return 12;
  kjmtest::ChildSignal("done");
  return 0;
}

TEST_F(CommonServices, AHeldSubpoolsLockStopsOnlyWhatSharesSubpoolsAndOnlyForItsWait) {
  ExpectFfst("XY324193");
  kjmtest::Child stranger = kjmtest::Child::Start("stranger_holds_subpools_lock");
  ASSERT_TRUE(stranger.WaitFor("locked"));
  // A child gets its environment when it starts, so the variable is set just around this one
  // start; the stranger is already running without it.
  setenv("AKJ_SUBPOOLS_LOCK_WAIT", "1", 1);
  kjmtest::Child starter = kjmtest::Child::Start("start_under_held_lock", {root()});
  unsetenv("AKJ_SUBPOOLS_LOCK_WAIT");
  EXPECT_TRUE(starter.WaitFor("private started", std::chrono::seconds(30))) << "the private kinds waited";
  const bool done = starter.WaitFor("done", std::chrono::seconds(30));
  EXPECT_TRUE(done) << "the wait was not bounded";
  // Without the kill, Wait() would hang on a starter that is still waiting for the lock.
  if (!done) starter.Kill();
  const int status = starter.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string reports;
  for (const char *n : {"0", "1"}) {
    char name[64];
    // Report names carry the last five digits of the process id, padded with zeros: 1234567 gives
    // 34567 and 42 gives 00042. Two sequence numbers are read and joined, so the search does not
    // depend on which report names the holder.
    std::snprintf(name, sizeof name, "errors/AKJ%05d.%s.FDC", static_cast<int>(starter.pid() % 100000), n);
    reports += kjmtest::ReadFile(path(name));
  }
  // The space after the id keeps a shorter number from matching the start of a longer one, such as
  // 123 in 1234.
  EXPECT_NE(reports.find("Arith1            :- " + std::to_string(stranger.pid()) + " "), std::string::npos)
      << reports;
  EXPECT_NE(reports.find("MSGAKJ6148"), std::string::npos);
  const std::string log = kjmtest::ReadFile(path("errors/AKJERR01.LOG"));
  EXPECT_NE(log.find("AKJ6148"), std::string::npos) << log;
  // The stranger has to outlive the starter's whole attempt; killed sooner, it would free the lock
  // and the shared start could go through.
  stranger.Kill();
  stranger.Wait();
}

}  // namespace

namespace {

KJM_CHILD(message_under_subpools_lock) {
  // The private services have ended (the block stays); a message written while
  // this thread holds the subpools lock starts them for the call, and that start
  // takes the lock again.
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 1;
  if (xcsTerminate(h, xcsTERM_NO_SUBPOOL) != 0) return 2;
  // Taken after the last terminate: the lock works from the block that stayed behind, although no
  // connection is left.
  if (GetSubpoolsLock() != 0) return 3;
  char text[512];
  xcsGetMessage(xecF_E_UNEXPECTED_RC, 2, xcsInserts(), text, sizeof text, nullptr, nullptr);
  if (ReleaseSubpoolsLock() != 0) return 4;
  kjmtest::ChildSignal("done");
  // Given back for real: taking it again does not wait.
  if (GetSubpoolsLock() != 0 || ReleaseSubpoolsLock() != 0) return 5;
  return 0;
}

// The thread that holds the lock must be able to take it again, because waiting for the semaphore
// to reach zero would mean waiting for itself. A child process with a time limit turns such a hang
// into a failed test.
TEST_F(CommonServices, TheSubpoolsLockHolderMayStartTheServicesUnderIt) {
  kjmtest::Child child = kjmtest::Child::Start("message_under_subpools_lock");
  bool done = child.WaitFor("done", std::chrono::seconds(20));
  EXPECT_TRUE(done) << "the nested start waited on itself";
  if (!done) child.Kill(SIGKILL);
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CommonServices, GivingBackALockNotHeldChangesNothing) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  // A release without a hold is refused and must leave the semaphore alone. The readings below
  // confirm it: taking the lock gives exactly 1, and giving it back returns to 0.
  EXPECT_EQ(ReleaseSubpoolsLock(), static_cast<ReturnCode>(xecC_E_NOT_INIT));
  ASSERT_EQ(GetSubpoolsLock(), 0u);
  EXPECT_EQ(semctl(CSCtrl->SubpoolsLockSemId, 0, GETVAL), 1);
  EXPECT_EQ(ReleaseSubpoolsLock(), 0u);
  EXPECT_EQ(semctl(CSCtrl->SubpoolsLockSemId, 0, GETVAL), 0);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

}  // namespace
