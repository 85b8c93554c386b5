// The execution controller as a real process, "akjzxma0 -c -m QM": its start
// and its three ends with their messages, return code and status, the
// command line's refusals, garbage and strangers on its link, the
// supervision of its log writer and checkpoint process, the workload-manager
// server it starts, and a start outside create mode.
#include <sys/types.h>

#include "controller_program.h"

namespace kjmtest {
namespace {

using std::chrono::seconds;

// Runs the controller as a separate process and judges it from outside, by its wait status, its
// output and the files it leaves. A typical test starts it, waits for the started message in the
// error log, acts on it with a signal or through a child process that sends requests, and then
// collects its exit. The fixture follows one controller at a time, so a run must be collected with
// Exit before the next Start. Logs and output files outlive a run within a test, and a test that
// starts again removes those whose old text would satisfy a later check. Variables passed to Start
// change the behaviour of that run alone.
class ControllerRun : public ControllerProgramTest {
 protected:
  std::string Bin() const { return std::string(KJM_TEST_CONTROLLER_ROOT) + "/bin"; }
  std::string Err() const { return ReadFile(path("controller.err")); }
  std::string Out() const { return ReadFile(path("controller.out")); }
  // Signal 0 delivers nothing and only tests that the process exists. The check for a positive pid
  // matters because Recorded gives 0 when it finds no line, and kill would take 0 as the caller's
  // whole process group. A process that has ended but is not yet reaped still counts as alive.
  static bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }
};

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Runs the same queue manager through five ends in turn, so each round also shows that the one
// before left a state from which it can start again.
TEST_F(ControllerRun, EachEndGivesItsMessagesAndStatusAndACleanEndReturnsZero) {
  struct EndCase {
    const char *what;
    int mode;  // negative: that signal
    const char *status;
    bool quiesceMessage;
    const char *kernelStop;  // what the persistence stop saw, null for none
  } const cases[] = {
      {"controlled", 0, "Ended", true, "stopped 0"},
      {"immediate", 1, "EndedImmediately", false, "stopped 1"},
      {"preemptive", 2, "EndedPreemptive", false, nullptr},
      {"SIGTERM", -SIGTERM, "EndedPreemptive", false, nullptr},
      {"SIGINT", -SIGINT, "EndedPreemptive", false, nullptr},
  };
  for (const EndCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Started only searches this log for AKJ8003. With the last round's log still there it would
    // return at once, before the new controller is up.
    unlink(QMPath("errors/AKJERR01.LOG").c_str());
    // A "stopped" line of the controlled or immediate round would otherwise fail the check of the
    // preemptive rounds that follow.
    unlink(path("persistence.log").c_str());
    Start({"-c", "-m", kProgramQM});
    ASSERT_TRUE(Started()) << Err();
    EXPECT_EQ(Status(), "Running");
    // The pids are taken while the queue manager runs, to be checked again after its end.
    const pid_t writer = Recorded("writer"), checkpoint = Recorded("checkpoint");
    EXPECT_TRUE(Alive(writer) && Alive(checkpoint)) << ReadFile(path("persistence.log"));
    if (c.mode >= 0) {
      const ShutdownAnswer a = End(static_cast<uint32_t>(c.mode));
      EXPECT_EQ(a.CompCode, 0);
      EXPECT_EQ(a.Reason, 0);
      EXPECT_GT(a.ECPid, 0);
    } else {
      // A signal brings no reply, so these cases are judged by the exit and the files alone. The
      // sign is turned back here: -SIGTERM in the table becomes SIGTERM.
      ASSERT_EQ(kill(pid_, -c.mode), 0);
    }
    const int status = Exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Err();
    const std::string log = ErrorLog();
    EXPECT_TRUE(Contains(log, "AKJ8004")) << log;
    // Compared as a value, so the message must be present after a controlled end and absent after
    // the four others.
    EXPECT_EQ(Contains(log, "AKJ7030"), c.quiesceMessage) << log;
    EXPECT_EQ(Ecrc(), std::optional<uint32_t>(0));
    EXPECT_EQ(Status(), c.status);
    const std::string persistence = ReadFile(path("persistence.log"));
    if (c.kernelStop != nullptr) {
      EXPECT_TRUE(Contains(persistence, c.kernelStop)) << persistence;
    } else {
      EXPECT_FALSE(Contains(persistence, "stopped")) << "a preemptive end does not stop the kernel";
    }
    // The log writer and the checkpoint process end with the queue manager.
    EXPECT_TRUE(Eventually([&] { return !Alive(writer) && !Alive(checkpoint); }, seconds(10)));
  }
}

// Stops the controller between two steps of its start: the status file must already say Running
// while the log does not yet hold the started message. Then it checks that a new start copes with
// what the kill left.
TEST_F(ControllerRun, QmstatusSaysRunningBeforeTheStartedMessageIsWritten) {
  Start({"-c", "-m", kProgramQM}, {"KJM_CRASH_POINT=zxc-before-started-message"});
  const int status = Exit();
  // The crash point shows as a death by SIGKILL; an ordinary exit would mean that the run never
  // reached it.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << Err();
  EXPECT_EQ(Status(), "Running");
  EXPECT_FALSE(Contains(ErrorLog(), "AKJ8003"));
  // What the killed controller left, the next start takes over.
  for (const char *what : {"writer", "checkpoint"})
    if (Alive(Recorded(what))) kill(Recorded(what), SIGKILL);
  // The old log can stay here, because the check above showed that it holds no AKJ8003 that
  // Started could mistake for the new one.
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << Err();
  EXPECT_EQ(End(0).CompCode, 0);
  const int again = Exit();
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again << Err();
  EXPECT_EQ(Status(), "Ended");
}

TEST_F(ControllerRun, CommandLinesWithoutAUsableNameEndAtOnceAndWriteNoFiles) {
  // Names a default queue manager, so that the case with "-c" alone is refused although a default
  // exists.
  WriteFile(path("kjs.ini"), ReadFile(path("kjs.ini")) + "DefaultQueueManager:\n   Name=" + kProgramQM + "\n");
  // One character more than the 48 a name may have.
  const std::string longName(49, 'Q');
  struct CommandLine {
    std::vector<std::string> args;
    // An exit status carries one byte: 0x7048 arrives as 0x48, 0x7024 as 0x24 and 0x7061 as 0x61.
    int exit;  // the low 8 bits of the return code
    const char *standardError;
  } const cases[] = {
      {{"-c", "-m", longName}, 0x48, ""},
      {{"-c"}, 0x48, ""},  // the default queue manager is never taken for -m
      {{"-c", "-x", "-m", kProgramQM}, 0x24, "Argument -x of"},
      {{"-m", "NOSUCHQM"}, 0x61, ""},
  };
  for (const CommandLine &c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    // Start opens this file for appending, so the text of the previous case would still be in it.
    unlink(path("controller.err").c_str());
    Start(c.args);
    const int status = Exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit) << status;
    EXPECT_TRUE(Contains(Err(), c.standardError)) << Err();
    // ECRC and qmstatus.ini are what a start leaves under the queue manager's directory; neither
    // may exist after a refused command line.
    EXPECT_FALSE(Exists(std::string("qmgrs/") + kProgramQM + "/startprm/ECRC"));
    EXPECT_FALSE(Exists(std::string("qmgrs/") + kProgramQM + "/qmstatus.ini"));
  }
}

TEST_F(ControllerRun, AnUnknownShutdownModeIsAnswered2195AndTheQueueManagerRunsOn) {
  ExpectFfst("ZX020025");
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << Err();
  // The modes used for the three ends are 0, 1 and 2, so 3 is the first value beyond them.
  const ShutdownAnswer a = End(3);
  EXPECT_EQ(a.CompCode, 2);
  EXPECT_EQ(a.Reason, 2195);
  EXPECT_TRUE(Running());
  EXPECT_EQ(Status(), "Running");
  // A valid request must still work after the refused one, which shows that the controller went on
  // serving its link.
  EXPECT_EQ(End(0).CompCode, 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ControllerRun, MalformedPacketsAreAnswered9999AndTheQueueManagerRunsOn) {
  // One report of each kind: the rest within the minute are counted, not written.
  ExpectFfst("ZX004001");
  ExpectFfst("ZX006002");
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << Err();
  // The child sends five packets over one link: two with unknown text, one of 2 bytes, a shutdown
  // request of 12 bytes instead of 24, and an empty one. It waits for the outcome of each before
  // sending the next, so the link has to survive every one of them.
  Child sender = Child::Start("send_garbage", {root()});
  EXPECT_EQ(sender.Wait(), 0);
  // One line for each packet, holding the return code of the receive.
  EXPECT_EQ(ReadFile(path("garbage")), "9999\n9999\n9999\n9999\n9999\n");
  EXPECT_TRUE(Running());
  EXPECT_EQ(Status(), "Running");
  EXPECT_EQ(End(0).CompCode, 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Status(), "Ended");
}

TEST_F(ControllerRun, OnlyAProvedOwnerOrProductGroupMemberEndsTheQueueManager) {
  if (geteuid() != 0) GTEST_SKIP() << "the stranger needs root to become one";
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << Err();
  // A stranger's request with its own proof, and the owner's own without one.
  for (const std::vector<std::string> &how : {std::vector<std::string>{"stranger"}, {"noproof"}}) {
    SCOPED_TRACE(how[0]);
    // Both refusals use the preemptive mode, so a request let through by mistake would end the
    // queue manager without delay and fail the checks below.
    const ShutdownAnswer a = End(2, how);
    EXPECT_EQ(a.CompCode, 2);
    EXPECT_EQ(a.Reason, 2035);
    EXPECT_TRUE(Running());
  }
  const std::string log = ErrorLog();
  EXPECT_TRUE(Contains(log, "AKJ5011")) << log;
  EXPECT_TRUE(Contains(log, "user id " + std::to_string(kStranger))) << log;
  EXPECT_EQ(Status(), "Running");
  // The same user as in the "noproof" case, now with its proof, is obeyed.
  EXPECT_EQ(End(0).CompCode, 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The controller must notice the loss of a child by itself, report it, and take the preemptive way
// out, which also ends the log writer.
TEST_F(ControllerRun, AKilledCheckpointProcessEndsTheQueueManagerWithAKJ5008) {
  ExpectFfst("ZX005020");
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << Err();
  const pid_t checkpoint = Recorded("checkpoint"), writer = Recorded("writer");
  ASSERT_TRUE(Alive(checkpoint));
  ASSERT_EQ(kill(checkpoint, SIGKILL), 0);
  // No request wakes the controller: the exit of its child does.
  const int status = Exit();
  // The low byte of the full code 0x40406110, which the ECRC file checked below holds whole.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x10) << status;
  EXPECT_TRUE(Contains(ErrorLog(), "AKJ5008")) << ErrorLog();
  EXPECT_TRUE(Contains(Err(), "AKJ5008")) << Err();
  EXPECT_TRUE(Contains(Err(), std::to_string(checkpoint))) << Err();
  EXPECT_EQ(Ecrc(), std::optional<uint32_t>(0x40406110));
  EXPECT_EQ(Status(), "EndedUnexpectedly");
  EXPECT_FALSE(Contains(ReadFile(path("persistence.log")), "stopped")) << "the end is preemptive";
  EXPECT_TRUE(Eventually([&] { return !Alive(writer); }, seconds(10)));
}

TEST_F(ControllerRun, AKilledLogWriterEndsTheQueueManagerAndTheNextStartRecovers) {
  ExpectFfst("ZX005020");
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << Err();
  const pid_t writer = Recorded("writer");
  ASSERT_TRUE(Alive(writer));
  ASSERT_EQ(kill(writer, SIGKILL), 0);
  // No request wakes the controller: the exit of its child does.
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x10) << status;
  EXPECT_TRUE(Contains(ErrorLog(), "AKJ5008")) << ErrorLog();
  EXPECT_EQ(Status(), "EndedUnexpectedly");

  // Both files are cleared so that the started message and the recovery line can only come from
  // the second start.
  unlink(path("persistence.log").c_str());
  unlink(QMPath("errors/AKJERR01.LOG").c_str());
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << Err();
  // The log was not stopped: its start finds that crash recovery is due.
  EXPECT_TRUE(Contains(ReadFile(path("persistence.log")), "started recovery-pending"));
  EXPECT_TRUE(Alive(Recorded("writer")));
  EXPECT_EQ(End(0).CompCode, 0);
  const int again = Exit();
  EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again << Err();
  EXPECT_EQ(Status(), "Ended");
}

TEST_F(ControllerRun, TheWorkloadServerRunsInASessionOfItsOwnAndIsRestartedWithAKJ5010) {
  Start({"-c", "-m", kProgramQM}, {"KJM_TEST_WORKLOAD_EXIT=module(function) trailing words"});
  ASSERT_TRUE(Started()) << Err();
  const pid_t first = StandIn("akjzlwa0");
  ASSERT_GT(first, 0);
  EXPECT_EQ(ReadFile(path("akjzlwa0.args")), Bin() + "/akjzlwa0 -m " + kProgramQM + "\n");
  // A process whose session id is its own pid leads that session, so it is detached from the
  // controller's.
  EXPECT_EQ(getsid(first), first);
  char target[256] = "";
  const std::string fd1 = "/proc/" + std::to_string(first) + "/fd/1";
  // readlink adds no terminating zero. Reading one byte less than the buffer holds keeps the last
  // zero of the initialised array in place.
  EXPECT_GT(readlink(fd1.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  // Removed before the kill, not after it: StandIn would otherwise read the old pid, and a later
  // removal could delete the file of a server already restarted.
  unlink(path("akjzlwa0.pid").c_str());
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // The requests make the controller check its children, which is when it finds the server gone
  // and starts another.
  Poke();
  const pid_t second = StandIn("akjzlwa0");
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(LogHas("AKJ5010"));
  EXPECT_TRUE(Contains(Err(), "workload-manager server (process " + std::to_string(first))) << Err();
  EXPECT_EQ(End(0).CompCode, 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  kill(second, SIGKILL);
}

TEST_F(ControllerRun, DebuggingHooksOfTheWorkloadServerStartByArgumentsAndWaitWithABound) {
  // The command line expected in both builds, whether it is wrapped, printed or run directly.
  const std::string server = Bin() + "/akjzlwa0 -m " + kProgramQM;
#ifndef NDEBUG
  // The variable's words go in front of the server's command line, without a shell.
  Start({"-c", "-m", kProgramQM}, {"KJM_TEST_WORKLOAD_EXIT=module(function)", "AKJ_DEBUG_WAIT=1",
                                   "AKJ_DEBUG_WLMSERVER=" + Bin() + "/runkjchi --wrapped;true"});
  // No wait for Started: the server never becomes known, so the run ends by itself. 0x11 is the
  // low byte of 0x20805311.
  int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x11) << status << Err();
  // The text ";true" arrives as part of an argument. A shell would have split the line there and
  // run a second command.
  EXPECT_EQ(ReadFile(path("runkjchi.args")), Bin() + "/runkjchi --wrapped;true " + server + "\n");
  EXPECT_TRUE(Contains(Out(), "Waiting\n")) << Out();
  EXPECT_EQ(Ecrc(), std::optional<uint32_t>(0x20805311)) << "nobody made the server known in time";
  kill(StandIn("runkjchi"), SIGKILL);
  // The marker file asks for a start by hand.
  WriteFile(path("debug.wlm"), "");
  // Output is appended, so the first run's "Waiting" has to go before the second run is checked.
  unlink(path("controller.out").c_str());
  Start({"-c", "-m", kProgramQM}, {"KJM_TEST_WORKLOAD_EXIT=module(function)", "AKJ_DEBUG_WAIT=1"});
  status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x11) << status << Err();
  EXPECT_TRUE(Contains(Out(), "Start WLM Server under debugger ( " + server + " )\nWaiting\n")) << Out();
  // No server started under its own name in either run: the first ran the wrapper in its place,
  // the second only printed the command and waited.
  EXPECT_FALSE(Exists("akjzlwa0.pid"));
#else
  // A build without debugging hooks starts the server as always.
  WriteFile(path("debug.wlm"), "");
  // With the marker file and the variable both set, the plain server must still start; had the
  // variable been used, /bin/false would have run instead.
  Start({"-c", "-m", kProgramQM}, {"KJM_TEST_WORKLOAD_EXIT=module(function)", "AKJ_DEBUG_WLMSERVER=/bin/false"});
  ASSERT_TRUE(Started()) << Err();
  EXPECT_GT(StandIn("akjzlwa0"), 0);
  EXPECT_EQ(ReadFile(path("akjzlwa0.args")), server + "\n");
  EXPECT_EQ(End(0).CompCode, 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  kill(StandIn("akjzlwa0"), SIGKILL);
#endif
}

TEST_F(ControllerRun, AFailedKernelStartEndsTheRunWithItsReasonAndLeavesNothingRunning) {
  // A reason other than 2035 and 0x20007626 is reported by the controller too.
  ExpectFfst("ZX000001");
  Start({"-c", "-m", kProgramQM}, {"KJM_TEST_PERSISTENCE_START=fail"});
  // Collected directly, because the message that Started looks for never comes.
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x17) << status << Err();
  // Unlike a refused command line, a failed kernel start does leave its code in ECRC; the exit
  // status 0x17 is the low byte of 0x7017.
  EXPECT_EQ(Ecrc(), std::optional<uint32_t>(0x7017)) << "the kernel's reason: the log is not available";
  EXPECT_FALSE(Contains(ErrorLog(), "AKJ8003"));
  EXPECT_FALSE(Exists(std::string("qmgrs/") + kProgramQM + "/qmstatus.ini")) << "it never ran";
}

TEST_F(ControllerRun, TheStagedProgramReadsItsCommandLineBeforeItNeedsTheKernel) {
  // The product's own build: its kernel start waits for the persistence layer.
  const std::string program = std::string(KJM_STAGE_DIR) + "/bin/akjzxma0";
  std::string name(49, 'Q');
  char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("-m"), name.data(), nullptr};
  pid_t pid = 0;
  // Spawned directly because Start runs the test build. The fixture does not know this pid, so the
  // test has to reap the process itself.
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x48) << status;
}

TEST_F(ControllerRun, OutsideCreateModeAnImmediateEndWaitsForTheRepositoryManager) {
  // Chinit=Yes is what makes the run start runkjchi, checked below.
  WriteQmIni("", "QueueManagerStartup:\n   Chinit=Yes\n");
  Start({"-m", kProgramQM});
  ASSERT_TRUE(Started()) << Err();
  const pid_t repository = StandIn("akjrrmfa");
  ASSERT_GT(repository, 0);
  EXPECT_EQ(ReadFile(path("akjrrmfa.args")),
            Bin() + "/akjrrmfa -t2332800 -s2592000 -p2592000 -g5184000 -c3600 -m " + kProgramQM + "\n");
  EXPECT_GT(StandIn("runkjchi"), 0);
  EXPECT_EQ(ReadFile(path("runkjchi.args")), Bin() + "/runkjchi -m " + kProgramQM + "\n");
  // Not running until the repository manager connects: nothing says Running.
  EXPECT_EQ(Status(), "");
  // The request is answered as successful while the controller is still running, so the reply
  // confirms the acceptance of the end and not its completion.
  const ShutdownAnswer a = End(1);
  EXPECT_EQ(a.CompCode, 0);
  EXPECT_EQ(a.Reason, 0);
  // Longer than the 1-second pause of the clean-up, so a controller still running afterwards is
  // held up by something other than that pause.
  usleep(1500000);
  EXPECT_TRUE(Running()) << "the end waits for the repository manager";
  ASSERT_EQ(kill(repository, SIGKILL), 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Err();
  EXPECT_FALSE(Contains(ErrorLog(), "AKJ5008")) << "a repository manager asked to end is not reported";
  EXPECT_EQ(Ecrc(), std::optional<uint32_t>(0));
  EXPECT_TRUE(Contains(ReadFile(path("persistence.log")), "stopped 1"));
  kill(StandIn("runkjchi"), SIGKILL);
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty,
// since the search would then never move on.
size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The counterpart of the case above: here the repository manager dies without having been asked to
// end, so it is reported. Unlike the log writer or the checkpoint process, its loss does not end
// the queue manager.
TEST_F(ControllerRun, ADeadRepositoryManagerIsReportedOnceAndTheQueueManagerRunsOn) {
  ExpectFfst("ZX005025");
  Start({"-m", kProgramQM});
  ASSERT_TRUE(Started()) << Err();
  const pid_t repository = StandIn("akjrrmfa");
  ASSERT_GT(repository, 0);
  ASSERT_EQ(kill(repository, SIGKILL), 0);
  Poke();
  EXPECT_TRUE(LogHas("AKJ5008"));
  // Later checks neither report it again nor restart it, and requests are still served.
  Poke();
  Poke();
  EXPECT_TRUE(Running());
  // Counted after two further rounds of requests, each of which has the controller check its
  // children again.
  EXPECT_EQ(Count(Err(), "AKJ5008"), 1u) << Err();
  EXPECT_TRUE(Contains(Err(), std::to_string(repository))) << Err();
  const ShutdownAnswer a = End(0);
  EXPECT_EQ(a.CompCode, 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << Err();
  // Counted once more, since the end of the run must not repeat the report either.
  EXPECT_EQ(Count(Err(), "AKJ5008"), 1u) << Err();
  // The lost repository manager leaves no trace in the return code, and the controlled end still
  // stops the kernel in mode 0.
  EXPECT_EQ(Ecrc(), std::optional<uint32_t>(0));
  EXPECT_TRUE(Contains(ReadFile(path("persistence.log")), "stopped 0"));
}

}  // namespace
}  // namespace kjmtest
