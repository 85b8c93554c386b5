// Asynchronous signals: the monitor, registered handlers, SIGCHLD and the saved
// actions of an application.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"
#include "started_test.h"
#include "recovery.h"
#include "signals.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;

// ---- server processes, across processes -----------------------------------------

std::atomic<int> newestRan{0};
void oldest_handler(int) { kjmtest::ChildSignal("oldest"); }
// Reports first and sets the flag last. The child's loop ends the process once the flag is set, so
// the other order could lose the message.
void newest_handler(int) {
  kjmtest::ChildSignal("newest");
  newestRan = 1;
}

// Stays until newest_handler has run. Only "two-handlers" registers that handler, so in the other
// two modes the loop has no end of its own and the process must be ended by the signal. The
// statuses 100 to 104 tell which step of the start failed.
KJM_CHILD(server_waits_for_signals) {
  // argv[1]: "plain", "restarted" (the monitor stopped and started again, which
  // empties its handler list) or "two-handlers".
  if (InitPrivateServices(0x2203) != 0) return 100;
  std::string mode = argv[1];
  if (mode == "restarted") {
    if (xehStopAsySignalMonitor() != 0) return 101;
    if (xehStartAsySignalMonitor() != 0) return 102;
  } else if (mode == "two-handlers") {
    // The order of the two calls decides which handler counts as the newest.
    if (xcsRegisterSIGTERMhandler(oldest_handler) != 0) return 103;
    if (xcsRegisterSIGTERMhandler(newest_handler) != 0) return 104;
  }
  // Sent after the handlers are in place, so the parent's SIGTERM cannot arrive too early.
  kjmtest::ChildSignal("ready");
  while (newestRan == 0) usleep(1000);
  TermPrivateServices();
  return 0;
}

class ServerSignals : public kjmtest::KjmTest,
                      public ::testing::WithParamInterface<const char *> {};

TEST_P(ServerSignals, SigtermThatNoComponentTakesEndsTheProcessWithStatus15) {
  auto child = kjmtest::Child::Start("server_waits_for_signals", {GetParam()});
  ASSERT_TRUE(child.WaitFor("ready"));
  child.Kill(SIGTERM);
  int status = child.Wait();
  // The process must have exited by itself with status 15, the number of SIGTERM. A death by the
  // signal's default action would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status;
}

INSTANTIATE_TEST_SUITE_P(Monitor, ServerSignals, ::testing::Values("plain", "restarted"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           // The parameter serves as the test's name too; GoogleTest accepts only
                           // letters, digits and underscores there.
                           return std::string(info.param);
                         });

class Signals : public kjmtest::KjmTest {};

TEST_F(Signals, OnlyTheNewestHandlerForASignalRuns) {
  auto child = kjmtest::Child::Start("server_waits_for_signals", {"two-handlers"});
  ASSERT_TRUE(child.WaitFor("ready"));
  child.Kill(SIGTERM);
  EXPECT_TRUE(child.WaitFor("newest"));
  // Status 0 shows that the handler's return let the process go on to its normal end, instead of
  // being ended with status 15.
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Asked after the child has ended, when it can send nothing more, so a short wait is enough.
  EXPECT_FALSE(child.WaitFor("oldest", 100ms));
}

// ---- the monitor and its handlers in an application process ---------------------

class ApplicationSignals : public kjmtest::StartedTest {
 protected:
};

// Goes through both states twice: running, stopped, stopped again, running, running again. The
// second call in a state gives the warning and changes nothing, and MonitorTid is 0 exactly while
// no monitor runs. The test leaves the monitor running, as it found it.
TEST_F(ApplicationSignals, StartingOrStoppingTwiceSaysAlreadyDone) {
  EXPECT_NE(CSCtrl->Signals.MonitorTid, 0) << "the first save registered and so started it";
  EXPECT_EQ(xehStartAsySignalMonitor(), static_cast<ReturnCode>(xecL_W_ALREADY_DONE));
  EXPECT_EQ(xehStopAsySignalMonitor(), 0u);
  EXPECT_EQ(CSCtrl->Signals.MonitorTid, 0);
  EXPECT_EQ(xehStopAsySignalMonitor(), static_cast<ReturnCode>(xecL_W_ALREADY_DONE));
  EXPECT_EQ(xehStartAsySignalMonitor(), 0u);
  EXPECT_EQ(xehStartAsySignalMonitor(), static_cast<ReturnCode>(xecL_W_ALREADY_DONE));
}

// Atomic because the handlers set them while the test's thread is polling.
std::atomic<int> firstChld{0}, secondChld{0};
void first_chld(int) { firstChld = 1; }
void second_chld(int) { secondChld = 1; }

TEST_F(ApplicationSignals, ASecondSigchldHandlerTakesEffectOnceTheFirstIsRemoved) {
  EXPECT_EQ(xcsRegisterSIGCHLDhandler(first_chld), 0u);
  EXPECT_EQ(xcsRegisterSIGCHLDhandler(second_chld), 0u) << "one per process: the call does nothing";
  // The second registration above returned 0 without taking effect, so the first handler has to go
  // before the second can be registered in earnest.
  EXPECT_EQ(xcsUnregisterSIGCHLDhandler(first_chld), 0u);
  EXPECT_EQ(xcsRegisterSIGCHLDhandler(second_chld), 0u);
  pid_t pid = fork();
  // The child ends at once, just to raise SIGCHLD in the parent; _exit keeps it from running the
  // test program's ending.
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kjmtest::Eventually([] { return secondChld.load() == 1; }));
  EXPECT_EQ(firstChld.load(), 0);
  int status = 0;
  // Would give -1 if the library or the handler had already collected the child.
  EXPECT_EQ(waitpid(pid, &status, 0), pid) << "the handler did not take the child's status";
  EXPECT_EQ(xcsUnregisterSIGCHLDhandler(second_chld), 0u);
}

TEST_F(ApplicationSignals, NestedSavesOnAThreadSaveAndRestoreOnce) {
  // A new thread starts with a nesting of 0, whatever the test's own thread has saved. The nesting
  // then goes 1, 2, 1, 0, and the process's count moves only at the outermost save and restore.
  std::thread([] {
    xcsSigSaveRecord record{};
    ThreadControlBlock *t = nullptr;
    EXPECT_EQ(xcsSaveSigActionsF(&record), 0u);
    EXPECT_EQ(record.ThreadHasBlock, 1u);
    t = xihPeekThreadEntry();
    ASSERT_NE(t, nullptr);
    // Read after the first save, so it includes this thread. That is why the last restore brings
    // it to one less.
    int32_t processCount = CSCtrl->Signals.SavedCount;
    EXPECT_EQ(xcsSaveSigActionsF(&record), 0u);
    EXPECT_EQ(t->SignalTrapNesting[xehTRAP_SAVED_COUNT], 2u);
    EXPECT_EQ(CSCtrl->Signals.SavedCount, processCount) << "the nested save stops at the thread";
    EXPECT_EQ(xcsRestoreSigActionsF(), 0u);
    EXPECT_EQ(CSCtrl->Signals.SavedCount, processCount);
    EXPECT_EQ(xcsRestoreSigActionsF(), 0u);
    EXPECT_EQ(t->SignalTrapNesting[xehTRAP_SAVED_COUNT], 0u);
    EXPECT_EQ(CSCtrl->Signals.SavedCount, processCount - 1);
    // The nesting is already 0; a further step down would take away a save that belongs to another
    // thread.
    EXPECT_EQ(xcsRestoreSigActionsF(), 0u) << "one restore too many does nothing";
    EXPECT_EQ(CSCtrl->Signals.SavedCount, processCount - 1);
    EXPECT_EQ(CSCtrl->Signals.SavedForCall, 1u) << "the start-up's save stays in force";
  }).join();
}

// ---- the application's own actions ----------------------------------------------

std::atomic<int> applicationTerm{0};
void application_term(int) { applicationTerm = 1; }
// Does nothing; it exists so that its address can be recognised after the restore.
void application_segv(int) {}

void install(int s, void (*h)(int)) {
  struct sigaction a;
  // Leaves the flags at 0, so the handler is of the plain kind that handler_is looks for.
  std::memset(&a, 0, sizeof a);
  a.sa_handler = h;
  sigemptyset(&a.sa_mask);
  sigaction(s, &a, nullptr);
}

bool handler_is(int s, void (*h)(int)) {
  struct sigaction a;
  sigaction(s, nullptr, &a);
  // The two handler fields may share storage, so the flag has to say which of them is valid before
  // the address is compared.
  return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == h;
}

bool exception_handler_in_force(int s) {
  struct sigaction a;
  sigaction(s, nullptr, &a);
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == xehExceptionHandler;
}

class ApplicationActions : public kjmtest::KjmTest,
                           public ::testing::WithParamInterface<bool> {};

// The application installs handlers for SIGSEGV and SIGTERM and leaves SIGFPE alone. The test can
// thus see a handler of its own come back, a default come back, and an asynchronous signal that is
// not touched at all.
TEST_P(ApplicationActions, OnlyTheSynchronousSignalsChangeAndComeBack) {
  const bool applicationHandlesSignals = GetParam();
  // Must be set before the services start, as that is when the actions are saved and replaced.
  if (applicationHandlesSignals) setenv("KJS_APPL_HANDLE_SIGNALS", "1", 1);
  install(SIGSEGV, application_segv);
  install(SIGTERM, application_term);
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  for (int s : {SIGSEGV, SIGFPE, SIGBUS}) EXPECT_TRUE(exception_handler_in_force(s)) << s;
  EXPECT_TRUE(handler_is(SIGTERM, application_term));
  if (applicationHandlesSignals) {
    EXPECT_EQ(CSCtrl->Signals.MonitorTid, 0) << "nothing registered, so no monitor";
    // With no monitor in the way the signal has to reach the application's own handler.
    kill(getpid(), SIGTERM);
    EXPECT_TRUE(kjmtest::Eventually([] { return applicationTerm.load() == 1; }));
  }
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  EXPECT_TRUE(handler_is(SIGSEGV, application_segv));
  EXPECT_TRUE(handler_is(SIGFPE, SIG_DFL));
  EXPECT_TRUE(handler_is(SIGTERM, application_term));
  // The environment belongs to the whole test program, so the setting would otherwise reach later
  // tests.
  unsetenv("KJS_APPL_HANDLE_SIGNALS");
}

INSTANTIATE_TEST_SUITE_P(Save, ApplicationActions, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "ApplicationHandlesSignals" : "Default");
                         });

}  // namespace
