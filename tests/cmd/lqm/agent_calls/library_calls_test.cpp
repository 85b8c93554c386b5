// The verbs as an application makes them, through the library, against an
// agent process that runs the call dispatcher, the server-side checks and
// the kernel; the application, the agent, the execution controller (scripted:
// it answers the start-agent and end-agent requests) and the queue manager's
// kernel (started by the test, its neighbours faked) are four processes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "library_agent_fixture.h"

extern char **environ;

namespace {

KJM_CHILD(library_agent) { return kjmtest::RunLibraryAgent(argv); }

class LibraryCalls : public kjmtest::LibraryAgentTest {
 protected:
  void SetUp() override {
    LibraryAgentTest::SetUp();
    if (HasFatalFailure()) return;
    QHandle *qh = NewQueue(kjmtest::kCallQueue);
    ASSERT_NE(qh, nullptr);
    kjmtest::PrepareQueue(qh);
    StartAgent();
  }

  // Runs the application; its lines by step name.
  std::map<std::string, std::string> RunApplication() {
    std::string program = KJM_TEST_VERB_APPLICATION, qm = "QM1", queue = kjmtest::kCallQueue;
    const std::string out = path("application.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char *args[] = {program.data(), qm.data(), queue.data(), nullptr};
    pid_t pid = -1;
    std::map<std::string, std::string> lines;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::istringstream in(kjmtest::ReadFile(out));
    for (std::string l; std::getline(in, l);) lines[l.substr(0, l.find(' '))] = l.substr(l.find(' ') + 1);
    return lines;
  }
};

TEST_F(LibraryCalls, EveryVerbFromConnectToBackOutWorksThroughTheLibraryAndTheAgent) {
  auto lines = RunApplication();
  const std::map<std::string, std::string> expected = {
      {"connect", "0 0"},
      {"open", "0 0"},
      {"put-folded", "0 0 format=KJHMDE  "},
      {"get-v2", "0 0 length=7 data=payload seq=3 flags=8 group=g format=KJSTR   "},
      {"get-v1", "0 0 length=79 format=KJHMDE   extension=MDE  seq=3 flags=8 inner=KJSTR    data=payload version=1"},
      {"put-too-long", "2 2031"},
      {"put-big", "0 0"},
      {"get-big", "0 0 length=100000 same=1"},
      {"backout", "0 0"},
      {"get-after-backout", "2 2033"},
      {"commit", "0 0"},
      {"get-after-commit", "0 0 data=committed"},
      {"close", "0 0"},
      {"disconnect", "0 0"},
  };
  for (const auto &[step, want] : expected) EXPECT_EQ(lines[step], want) << step;
  // Every request answered; after the disconnect the library's end-thread request ends the loop.
  std::vector<std::string> results;
  for (const std::string &e : kjmtest::Events(root()))
    if (e.rfind("result=", 0) == 0) results.push_back(e);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), "result=0 owed=0 end=1");
  results.pop_back();
  for (const std::string &e : results) EXPECT_EQ(e, "result=0 owed=0 end=0");
}

}  // namespace
