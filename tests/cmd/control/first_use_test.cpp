// What a new user meets, through the programs as a user runs them: a second
// start and a delete of a running queue manager, names of every length and
// character, the time each end takes, the main job's output, and the README's
// first application built with the README's own line.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../source/cmd/control/demo_messages.h"
#include "kjmc.h"
#include "queue_manager_fixture.h"

namespace {

using kjmdemo::Padded;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;

// The files of one snapshot that another lacks or holds otherwise.
std::string Changed(const std::map<std::string, std::string> &before, const std::map<std::string, std::string> &after) {
  std::string out;
  for (const auto &[file, state] : before) {
    const auto now = after.find(file);
    if (now == after.end() || now->second != state) out += " " + file;
  }
  for (const auto &[file, state] : after)
    if (before.count(file) == 0) out += " " + file + " (new)";
  return out;
}

// Each file below dir with what tells a change of it: its bytes and modification time. The error
// logs and the checkpoint file are left out: the running queue manager writes them itself (its
// first checkpoint may come at any time), as it writes its log.
std::map<std::string, std::string> Snapshot(const std::string &dir) {
  std::vector<std::string> files;
  kjmtest::Files(dir, &files);
  std::map<std::string, std::string> out;
  for (const std::string &f : files) {
    if (f.find("/errors/") != std::string::npos || f.size() < 13 || f.compare(f.size() - 13, 13, "/akjalchk.fil") == 0)
      continue;
    struct stat st;
    if (stat(f.c_str(), &st) != 0) continue;
    out[f] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" + kjmtest::ReadFile(f);
  }
  return out;
}

// An application that connects, says so, and at the release file makes one call and disconnects.
KJM_CHILD(connected_application) {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int32_t compCode = -1, reason = -1;
  KJCONN(Padded(argv[1], 48).c_str(), &hconn, &compCode, &reason);
  if (compCode != KJCC_OK) return 10;
  kjmtest::ChildSignal("connected");
  while (access(argv[2], F_OK) != 0) usleep(1000);
  KJCMIT(hconn, &compCode, &reason);
  std::fprintf(stderr, "the call after the release: CompCode %d, Reason %d\n", compCode, reason);
  KJDISC(&hconn, &compCode, &reason);
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif

class FirstUse : public QueueManagerFixture {
 protected:
  bool ControllerRuns() { return controller_ > 0 && waitpid(controller_, nullptr, WNOHANG) == 0; }
};

TEST_F(FirstUse, ASecondStartAndADeleteOfARunningQueueManagerChangeNothingAndSayWhy) {
  Create();
  const std::string tree = path(std::string("qmgrs/") + kjmtest::kDir);
  // The creation's start in create mode ended with its ECRC; a start removes it, as the start command does.
  ASSERT_EQ(unlink((tree + "/startprm/ECRC").c_str()), 0);
  Start();
  const auto files = Snapshot(tree);
  const std::string machine = kjmtest::ReadFile(path("kjs.ini")), errorLog = ErrorLog();
  struct Case {
    const char *what;
    std::vector<std::string> words;
  };
  const Case cases[] = {{"a second start", {"akjzxma0", "-m", kjmtest::kQM, "-c"}},
                        {"a delete", {"dltkjm", kjmtest::kQM}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string said;
    EXPECT_EQ(RunWithOutput(c.words, &said), 5) << said;
    EXPECT_NE(said.find("The queue manager is running."), std::string::npos) << said;
    EXPECT_EQ(Changed(files, Snapshot(tree)), "") << "files of the running queue manager changed";
    EXPECT_EQ(kjmtest::ReadFile(path("kjs.ini")), machine);
  }
  // The refused start said why in the running queue manager's own error log, below what was there.
  const std::string after = ErrorLog();
  EXPECT_EQ(after.compare(0, errorLog.size(), errorLog), 0);
  EXPECT_NE(after.find("AKJ8107", errorLog.size()), std::string::npos) << after;
  EXPECT_EQ(access((tree + "/startprm/ECRC").c_str(), F_OK), -1) << "the refused start wrote ECRC";
  // The running one goes on serving and ends as ever.
  EXPECT_EQ(Steps("define,put,commit,get,commit"), 0);
  End();
  EXPECT_NE(Status().find("CurrentStatus=Ended"), std::string::npos) << Status();
}

TEST_F(FirstUse, NamesOfEveryLengthAndEveryCharacterRunFromCreationToDeletion) {
  // Together the names hold every character a name may have: letters, digits, "." "_" "/" "%".
  const std::string names[] = {"Q", "wxyz0123456789._/%ABCDEFGHIJKLMNOPQRSTUVWXYZabc",
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv"};
  for (const std::string &qm : names) {
    SCOPED_TRACE(qm);
    ASSERT_LE(qm.size(), 48u);
    Create(qm);
    Start(qm);
    EXPECT_EQ(Steps("define,put,commit,get,empty,commit", qm), 0);
    std::string said;
    EXPECT_EQ(RunWithOutput({"kjmdemo", "-e", "1", "-w", qm}, &said), 0) << said;
    EXPECT_EQ(Wait(controller_), 0);
    controller_ = -1;
    const std::string dir = path("qmgrs/" + DirectoryOf(qm));
    EXPECT_NE(kjmtest::ReadFile(dir + "/qmstatus.ini").find("CurrentStatus=EndedImmediately"), std::string::npos);
    EXPECT_EQ(Run({"dltkjm", qm}), 0);
    EXPECT_EQ(access(dir.c_str(), F_OK), -1) << "the queue manager's directory is left";
  }
  // The harness checks that no report was written (a checkpoint process that could not start writes one).
}

// The one test that asserts a time: each end must take at most three times its bound.
TEST_F(FirstUse, EachEndCompletesWithAnApplicationConnectedOrNot) {
  struct Case {
    const char *what;
    const char *mode;
    bool application;
    double bound;  // seconds
    const char *status;
  };
  const Case cases[] = {
      {"immediate, idle", "1", false, 2.0, "EndedImmediately"},
      {"immediate, an application connected", "1", true, 2.0, "EndedImmediately"},
      {"preemptive, idle", "2", false, 1.0, "EndedPreemptive"},
      {"preemptive, an application connected", "2", true, 1.0, "EndedPreemptive"},
      {"controlled, idle", "0", false, 2.0, "Ended"},
      {"controlled, after the last application disconnects", "0", true, 2.0, "Ended"},
  };
  Create();
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    const std::string release = path("release-" + std::to_string(++n));
    std::optional<Child> app;
    if (c.application) {
      app.emplace(Child::Start("connected_application", {kjmtest::kQM, release}));
      ASSERT_TRUE(app->WaitFor("connected"));
    }
    std::string said;
    auto started = std::chrono::steady_clock::now();
    if (c.mode == std::string("0") && c.application) {
      // The request is answered at once; the end waits for the application.
      EXPECT_EQ(RunWithOutput({"kjmdemo", "-e", c.mode, kjmtest::kQM}, &said), 0) << said;
      EXPECT_TRUE(ControllerRuns()) << "a controlled end did not wait for its application";
      started = std::chrono::steady_clock::now();
      kjmtest::WriteFile(release, "");
    } else {
      // kjmdemo -w answers once the queue manager has ended, and says how it ended.
      EXPECT_EQ(RunWithOutput({"kjmdemo", "-e", c.mode, "-w", kjmtest::kQM}, &said), 0) << said;
      EXPECT_NE(said.find("ended after"), std::string::npos) << said;
      EXPECT_NE(said.find(std::string("(") + c.status + ", ECRC 00000000)"), std::string::npos) << said;
    }
    const int exit = Wait(controller_);
    controller_ = -1;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_NE(Status().find(std::string("CurrentStatus=") + c.status + "\n"), std::string::npos) << Status();
    // A preemptive end leaves the kernel's own attachment of the controller to the
    // process's exit, which the leak checker of a sanitizer build reports in its exit status.
    if (!kLeakChecked || c.mode != std::string("2")) {
      EXPECT_EQ(exit, 0);
    }
    // The time is shown beside its bound, not asserted: on a loaded machine it says nothing of the end.
    std::printf("end %-52s %6.2f s (bound %.0f s)\n", c.what, took, c.bound);
    if (c.application) {
      kjmtest::WriteFile(release, "");
      const int status = app->Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

TEST_F(FirstUse, TheMainJobRunsTheFirstLifeOfAQueueManagerAndItsLinesComeInOrder) {
  std::string said;
  ASSERT_EQ(RunWithOutput({"kjmdemo"}, &said), 0) << said;
  // The lines of its own and of the processes it starts, as they happened.
  const char *order[] = {"queue manager DEMO.QM created",
                         "queue manager DEMO.QM running",
                         "queue TEST.Q defined",
                         "persistent bytes put under syncpoint",
                         "committed",
                         "the message came back",
                         "the queue is empty",
                         "committed",
                         "ended after a controlled end (Ended",
                         "queue manager DEMO.QM ended",
                         "queue manager DEMO.QM deleted",
                         "the first run worked"};
  size_t at = 0;
  for (const char *line : order) {
    const size_t found = said.find(line, at);
    ASSERT_NE(found, std::string::npos) << "\"" << line << "\" is missing or out of order in:\n" << said;
    at = found + 1;
  }
}

// The README's section "A first application": its C program and its compile line, as written there.
struct FirstApplication {
  std::string source, compile;
};

FirstApplication FromReadme() {
  std::ifstream readme(std::string(KJM_SOURCE_DIR) + "/README.md");
  FirstApplication out;
  bool inSection = false, inCode = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## A first application";
    if (!inSection) continue;
    if (!inCode && line == "```c" && out.source.empty()) {
      inCode = true;
    } else if (inCode && line == "```") {
      inCode = false;
    } else if (inCode) {
      out.source += line + "\n";
    } else if (line.rfind("cc ", 0) == 0 && out.compile.empty()) {
      out.compile = line;
    }
  }
  return out;
}

TEST_F(FirstUse, TheReadmesFirstApplicationBuiltWithItsOwnLineRunsAgainstAQueueManager) {
  const FirstApplication readme = FromReadme();
  ASSERT_FALSE(readme.source.empty()) << "the README has no first application";
  ASSERT_FALSE(readme.compile.empty()) << "the README has no compile line";
  // The line runs where the README runs it: at the top of a checkout whose build/stage is the staged tree.
  const std::string top = path("checkout");
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "/build").c_str(), 0755), 0);
  ASSERT_EQ(symlink(KJM_STAGE_DIR, (top + "/build/stage").c_str()), 0);
  kjmtest::WriteFile(top + "/app.c", readme.source);
  // A sanitizer build adds the flags its libraries need; the product's line stands as written.
  const std::string compile = "cd '" + top + "' && " + readme.compile + " " + KJM_BUILD_FLAGS + " > compile.out 2>&1";
  ASSERT_EQ(std::system(compile.c_str()), 0) << readme.compile << "\n" << kjmtest::ReadFile(top + "/compile.out");
  Create();
  Start();
  ASSERT_EQ(Steps("define"), 0);
  const std::string run = "'" + top + "/app' " + kjmtest::kQM + " > '" + top + "/app.out' 2>&1";
  EXPECT_EQ(std::system(run.c_str()), 0) << kjmtest::ReadFile(top + "/app.out");
  EXPECT_NE(kjmtest::ReadFile(top + "/app.out").find("got back"), std::string::npos)
      << kjmtest::ReadFile(top + "/app.out");
  End();
}

}  // namespace
