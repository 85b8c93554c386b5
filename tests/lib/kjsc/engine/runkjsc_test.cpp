// runkjsc as a user runs it: the script on standard input, the echo, the
// replies, the messages and the summary on standard output, compared with
// golden text (TZ=UTC), and the exit status the run's severity. Verify-only
// runs need no queue manager; the others run against one the test starts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "queue_manager_fixture.h"

extern char **environ;

namespace {

using kjmtest::QueueManagerFixture;

struct Outcome {
  int status;
  std::string output;
};

class Runkjsc : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(LinkStaged("runkjsc"));
    setenv("TZ", "UTC", 1);
  }

  // runkjsc with the arguments, standard input from the file (or the descriptor), both output streams into one file.
  pid_t StartScript(const std::vector<std::string> &args, const std::string &input, const std::string &output,
                    int inputFd = -1, int otherEnd = -1) {
    std::vector<std::string> words{install_ + "/bin/runkjsc"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inputFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
      posix_spawn_file_actions_addclose(&actions, otherEnd);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  Outcome Script(const std::vector<std::string> &args, const std::string &script) {
    const std::string input = path("script.in"), output = path("script.out");
    kjmtest::WriteFile(input, script);
    const int status = Wait(StartScript(args, input, output));
    return {status, kjmtest::ReadFile(output)};
  }
  // A script, its arguments, the file of its golden output (under data/) and its exit status.
  struct Case {
    const char *golden;
    std::vector<std::string> args;
    std::string script;
    int status;
  };
  // KJM_UPDATE_GOLDEN=1 writes the outputs as the new golden files, to be read before they are committed.
  void RunCases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.golden);
      const Outcome o = Script(c.args, c.script);
      const std::string golden = std::string(KJM_TEST_DATA_DIR) + "/" + c.golden + ".txt";
      if (std::getenv("KJM_UPDATE_GOLDEN") != nullptr) kjmtest::WriteFile(golden, o.output);
      EXPECT_EQ(o.output, kjmtest::ReadFile(golden));
      EXPECT_EQ(o.status, c.status);
    }
  }
  // A running queue manager with the default queues a define takes its attributes from.
  void StartWithDefaults() {
    Create();
    Start();
    ASSERT_EQ(Steps("defaults,processdefaults"), 0);
  }
};

}  // namespace

TEST_F(Runkjsc, LinesJoinIntoCommandsAndTheRunEndsAtEndOrTheEndOfTheInput) {
  const std::string longComment = "*" + std::string(1023, 'x');
  std::string tooLong = "DELETE QLOCAL(A) DESCR('+\n";
  for (int i = 0; i < 17; ++i) tooLong += std::string(1000, 'y') + "+\n";
  tooLong += "')\nDELETE QLOCAL(B) X\n";
  RunCases({
      {"input-comments-only", {"-v"}, "* one\n\n   \t\n* two\n", 0},
      // "+" leaves one blank between the pieces, "-" the next line's leading blanks too.
      {"input-plus", {"-v"}, "DELETE QLOCAL(A) +\n      X\n", 10},
      {"input-minus", {"-v"}, "DELETE QLOCAL(A) -\n      X\n", 10},
      {"input-plus-blanks-and-comments", {"-v"}, "DELETE QLOCAL(A) +   \n* between\n\n PURGE;\nDELETE QLOCAL(B)\n", 0},
      {"input-end", {"-v"}, "DELETE QLOCAL(A)\nend\nDELETE QLOCAL(B)\n", 0},
      {"input-end-blanks", {"-v"}, "End  \nDELETE QLOCAL(B)\n", 0},
      {"input-end-semicolon", {"-v"}, "END;\nDELETE QLOCAL(B)\n", 0},
      {"input-endx", {"-v"}, "ENDX\n", 10},
      // The rest of a line beyond 1024 characters is no line of its own.
      {"input-long-line", {"-v"}, longComment + "ABCDEF\n", 0},
      {"input-end-in-continuation", {"-v"}, "DELETE QLOCAL(A)\nDELETE QLOCAL(B) +\n", 10},
      // A command beyond the command buffer is refused and counted; the next one is read.
      {"input-too-long", {"-v", "-e"}, tooLong, 10},
      {"input-no-echo", {"-v", "-e"}, "DELETE QLOCAL(A)\nDEFINE QLOCAL(B) MAXDEPTH(700000)\n", 10},
      // Channel passwords never show: neither in the echo, across lines, nor in the text of an error.
      {"input-password", {"-v"},
       "DEFINE CHANNEL(C) CHLTYPE(SDR) CONNAME(h) XMITQ(T) PASSWORD(secret)\n"
       "DEFINE CHANNEL(C) CHLTYPE(SDR) CONNAME(h) XMITQ(T) PASSWORD('se+\ncret') BADWORD\n",
       10},
  });
}

// A read that keeps failing (standard input a directory) ends the input after three tries.
TEST_F(Runkjsc, AReadThatKeepsFailingEndsTheInput) {
  const std::string output = path("script.out");
  const int status = Wait(StartScript({"-v"}, root(), output));
  EXPECT_EQ(kjmtest::ReadFile(output), "No commands read.\nNo commands have a syntax error.\n");
  EXPECT_EQ(status, 0);
}

// The help shows as much of the command's syntax as was recognised.
TEST_F(Runkjsc, SyntaxErrorsShowTheSyntaxOfWhatWasRecognised) {
  RunCases({
      {"help-verbs", {"-v"}, "FOO QLOCAL(A)\n", 10},
      {"help-delete-objects", {"-v"}, "DELETE QMODEL(A) X\n", 10},
      {"help-alter-channel-types", {"-v"}, "ALTER CHANNEL(X) BATCHSZ(5)\n", 10},
      // A question mark asks for the help alone, and is no error.
      {"help-alter-server-channel", {"-v"}, "ALTER CHANNEL(X) CHLTYPE(SVR) ?\n", 0},
      {"help-resume", {"-v"}, "RESUME QMGR X\nRESUME CHANNEL(A)\n", 10},
      {"help-define-qremote", {"-v"}, "DEFINE QREMOTE(A) XMITQ(T) XMITQ(U)\n", 10},
      {"help-define-process", {"-v"}, "DEFINE PROCESS(P) ?\n", 0},
      {"help-display-qcluster", {"-v"}, "DISPLAY QCLUSTER(A) BADWORD\n", 10},
      {"help-missing-keyword", {"-v"}, "DEFINE CHANNEL(C) CHLTYPE(SVR)\n", 10},
  });
}

// Commands run on the script's own connection; replies print in two columns of items, failures as messages.
TEST_F(Runkjsc, CommandsRunOnTheQueueManagerAndPrintTheirRepliesAndFailures) {
  StartWithDefaults();
  if (HasFatalFailure()) return;
  const std::string descr(60, 'd');
  RunCases({
      {"run-define", {"-m", kjmtest::kQM}, "DEFINE QLOCAL(A)\n", 0},
      {"run-display", {"-m", kjmtest::kQM},
       "DEFINE QLOCAL(B) MAXDEPTH(7) DESCR('" + descr + "')\n"
       "DISPLAY QLOCAL(A) MAXDEPTH GET PUT DESCR TRIGTYPE SHARE USAGE DEFPSIST\n"
       "DISPLAY QLOCAL(B) MAXDEPTH DESCR CURDEPTH\n"
       "DISPLAY QUEUE(*) TYPE(QLOCAL) MAXDEPTH\n",
       0},
      {"run-missing-queue", {"-m", kjmtest::kQM}, "DELETE QLOCAL(NONE)\n", 10},
      {"run-failures", {"-m", kjmtest::kQM},
       "DEFINE QLOCAL(A)\nDEFINE QLOCAL(C) MAXDEPTH(700000)\nDEFINE QLOCAL(C) MAXDPTH(5)\nDEFINE QLOCAL(C) ?\n"
       "CLEAR QLOCAL(B)\n",
       10},
      // A valid command whose processor this version lacks is refused, and the script goes on.
      {"run-not-built", {"-m", kjmtest::kQM}, "DISPLAY CHSTATUS(C)\nDELETE QLOCAL(A)\n", 10},
      // A process and a namelist defined, displayed and deleted; the names given over three lines.
      {"run-process-namelist", {"-m", kjmtest::kQM},
       "DEFINE PROCESS(P1) APPLICID('/bin/p1') DESCR('a process') APPLTYPE(UNIX)\n"
       "DISPLAY PROCESS(P1) DESCR APPLICID APPLTYPE USERDATA ENVRDATA\n"
       "DEFINE NAMELIST(NL1) DESCR('three names') NAMES(FIRST.NAME, +\n"
       "  SECOND.NAME, +\n"
       "  THIRD.NAME)\n"
       "DISPLAY NAMELIST(NL1) DESCR NAMES NAMCOUNT\n"
       "DISPLAY NAMELIST(NL*) NAMCOUNT\n"
       "DELETE PROCESS(P1)\n"
       "DELETE NAMELIST(NL1)\n"
       "DISPLAY PROCESS(P1)\n",
       10},
      // The queue manager changed, displayed and pinged; its repository role taken up and given up.
      {"run-queue-manager", {"-m", kjmtest::kQM},
       "ALTER QMGR REPOS(CLA) DESCR('a repository')\nDISPLAY QMGR REPOS DESCR\nALTER QMGR REPOS(' ')\n"
       "DISPLAY QMGR REPOS\nPING QMGR\n",
       0},
  });
  // The default queue manager, named in the machine's file: a run without -m reaches it, and indirect
  // mode sends from it.
  kjmtest::WriteFile(path("kjs.ini"), kjmtest::ReadFile(path("kjs.ini")) +
                                          "DefaultQueueManager:\n   Name=" + kjmtest::kQM + "\n");
  RunCases({
      {"run-default-queue-manager", {}, "DELETE QLOCAL(B)\n", 0},
      {"run-indirect", {"-w", "5", "-m", "OTHER.QM"}, "DEFINE QLOCAL(A)\n", 20},
  });
  End();
}

// What stops a run before its first command: the command line, the queue manager, indirect mode.
TEST_F(Runkjsc, ARunThatCannotStartSaysWhyAndEndsWithSeverity20) {
  RunCases({
      {"start-verify-indirect", {"-v", "-w", "5"}, "DEFINE QLOCAL(A)\n", 20},
      {"start-bad-option", {"-q"}, "DEFINE QLOCAL(A)\n", 20},
      {"start-no-queue-manager", {"-m", "NO.SUCH.QM"}, "DEFINE QLOCAL(A)\n", 20},
  });
}

// A queue manager that ends under a running script: the command that meets it says so, and no further
// command is read.
TEST_F(Runkjsc, AQueueManagerEndedDuringAScriptEndsTheRunAfterTheCommandThatMetIt) {
  StartWithDefaults();
  if (HasFatalFailure()) return;
  const std::string output = path("script.out");
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t script = StartScript({"-m", kjmtest::kQM}, "", output, pipeFds[0], pipeFds[1]);
  close(pipeFds[0]);
  const int feed = pipeFds[1];
  const auto write_all = [&](const std::string &text) {
    ASSERT_EQ(write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  write_all("DEFINE QLOCAL(A)\n");
  ASSERT_TRUE(kjmtest::Eventually(
      [&] { return kjmtest::ReadFile(output).find("AKJ8006") != std::string::npos; }, std::chrono::seconds(60)));
  // An immediate end, waited for.
  ASSERT_EQ(Run({"kjmdemo", "-e", "1", "-w", kjmtest::kQM}), 0);
  EXPECT_EQ(Wait(controller_), 0);
  controller_ = -1;
  write_all("DISPLAY QLOCAL(A)\nDEFINE QLOCAL(B)\n");
  close(feed);
  const int status = Wait(script);
  const std::string out = kjmtest::ReadFile(output);
  const size_t second = out.find("     2 : DISPLAY QLOCAL(A)\n");
  ASSERT_NE(second, std::string::npos) << out;
  const std::string rest = out.substr(second + std::strlen("     2 : DISPLAY QLOCAL(A)\n"));
  const std::string summary = "2 command(s) read.\nNo commands have a syntax error.\n"
                              "One valid command could not be processed.\n";
  bool named = false;
  for (const char *message : {"AKJ8145: ", "AKJ8146: ", "AKJ8156: "}) named = named || rest.rfind(message, 0) == 0;
  EXPECT_TRUE(named) << rest;
  ASSERT_GE(rest.size(), summary.size());
  EXPECT_EQ(rest.substr(rest.find('\n') + 1), summary);
  EXPECT_EQ(out.find("DEFINE QLOCAL(B)"), std::string::npos) << out;
  EXPECT_EQ(status, 10);
}

// The README's first script, run as it is written there, prints what the README shows.
TEST_F(Runkjsc, TheReadmesFirstScriptPrintsWhatTheReadmeShows) {
  Create();
  Start();
  if (HasFatalFailure()) return;
  const std::string readme = kjmtest::ReadFile(std::string(KJM_SOURCE_DIR) + "/README.md");
  // The create command's default objects are there: the script is the README's first command.
  const std::string first = "    printf 'DEFINE QLOCAL(TEST.Q) REPLACE +";
  const size_t from = readme.find(first);
  ASSERT_NE(from, std::string::npos) << "the README has no first script";
  const size_t shown = readme.find("\n\n", from);
  const size_t outFrom = readme.find("\n\n", shown + 2);
  const size_t outTo = readme.find("\n\n", outFrom + 2);
  ASSERT_NE(outTo, std::string::npos);
  auto unindented = [](const std::string &block) {
    std::string out;
    for (size_t at = 0; at < block.size();) {
      size_t end = block.find('\n', at);
      if (end == std::string::npos) end = block.size();
      out += block.substr(at + std::min<size_t>(4, end - at), end - at - std::min<size_t>(4, end - at)) + "\n";
      at = end + 1;
    }
    return out;
  };
  std::string commands = unindented(readme.substr(from, shown - from));
  const std::string expected = unindented(readme.substr(outFrom + 2, outTo - outFrom - 2));
  for (size_t at; (at = commands.find("build/stage/bin/")) != std::string::npos;)
    commands.replace(at, std::strlen("build/stage/bin/"), install_ + "/bin/");
  for (size_t at; (at = commands.find("QM1")) != std::string::npos;) commands.replace(at, 3, kjmtest::kQM);
  const std::string file = path("first.out");
  std::string shell = "/bin/sh", dashC = "-c";
  char *argv[] = {shell.data(), dashC.data(), commands.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(Wait(pid), 0) << commands;
  const std::string output = kjmtest::ReadFile(file);
  ASSERT_GE(output.size(), expected.size()) << output;
  EXPECT_EQ(output.substr(output.size() - expected.size()), expected) << commands;
  End();
}

// An interrupt while a line is read ends the input: the run ends with its summary, not killed.
TEST_F(Runkjsc, AnInterruptWhileALineIsReadEndsTheInput) {
  const std::string output = path("script.out");
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t script = StartScript({"-v"}, "", output, pipeFds[0], pipeFds[1]);
  close(pipeFds[0]);
  const std::string first = "DELETE QLOCAL(A)\n";
  ASSERT_EQ(write(pipeFds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The run waits for its next line: the interrupt is caught, and the process sits in read (0).
  const std::string proc = "/proc/" + std::to_string(script);
  ASSERT_TRUE(kjmtest::Eventually(
      [&] {
        const std::string st = kjmtest::ReadFile(proc + "/status");
        const size_t caught = st.find("SigCgt:\t");
        const bool catches = caught != std::string::npos &&
                             (std::stoull(st.substr(caught + 8, 16), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
        return catches && kjmtest::ReadFile(output).find("DELETE QLOCAL(A)") != std::string::npos &&
               kjmtest::ReadFile(proc + "/syscall").rfind("0 ", 0) == 0;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(kill(script, SIGINT), 0);
  const int status = Wait(script);
  close(pipeFds[1]);
  EXPECT_EQ(kjmtest::ReadFile(output),
            "     1 : DELETE QLOCAL(A)\n\nOne command read.\nNo commands have a syntax error.\n");
  EXPECT_EQ(status, 0);
}
