// A queue manager with its command server: the install tree gains akjpcsea,
// strkjcsv and endkjcsv; the server's waits run on the test time scale (a get
// period of 1 s); this process is the subreaper of the server, which strkjcsv
// leaves an orphan. StartServer preloads the fake of fakes/command_server_fake.cpp,
// whose directory every child of the test reaches through the driver.
#ifndef KJM_TESTS_KJSC_COMMAND_SERVER_FIXTURE_H
#define KJM_TESTS_KJSC_COMMAND_SERVER_FIXTURE_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "queue_manager_fixture.h"

extern char **environ;

namespace kjmtest {

class CommandServerFixture : public QueueManagerFixture {
 protected:
  static constexpr const char *kTimeScale = "0.05";  // a 20 s get period lasts 1 s, the 60 s waits 3 s

  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char *p : {"akjpcsea", "strkjcsv", "endkjcsv"}) ASSERT_NO_FATAL_FAILURE(LinkStaged(p));
    setenv("KJM_CHANNEL_TIME_SCALE", kTimeScale, 1);
    unsetenv("KJCSVRESPEXPIRY");
    const std::string fake = path("server-fake");
    ASSERT_EQ(mkdir(fake.c_str(), 0777), 0);
    setenv("KJM_FAKE_COMMAND_SERVER", fake.c_str(), 1);
    // The server is a detached child of strkjcsv, which ends: as its orphan, this process can reap it
    // when it is killed, as init does on an installed system.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    unsetenv("KJCSVRESPEXPIRY");
    unsetenv("KJM_FAKE_COMMAND_SERVER");
    QueueManagerFixture::TearDown();
  }

  struct Ran {
    int status;
    std::string output;
  };
  Ran Command(const std::vector<std::string> &words) {
    Ran r{};
    r.status = RunWithOutput(words, &r.output);
    return r;
  }
  void ExpectStarted() {
    const Ran r = Command({"strkjcsv", kQM});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("The command server has started."), std::string::npos) << r.output;
  }
  // strkjcsv with the fake preloaded (and the module given after it), which the server it starts inherits.
  void StartServer(const std::string &alsoPreload = "") {
    const char *given = std::getenv("ASAN_OPTIONS");
    const std::string saved = given != nullptr ? given : "";
    const std::string preload =
        std::string(KJM_TEST_COMMAND_SERVER_FAKE) + (alsoPreload.empty() ? "" : ":" + alsoPreload);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // The fake comes first in the program's libraries, before the sanitizer's run time.
    setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("verify_asan_link_order=0").c_str(), 1);
    ExpectStarted();
    unsetenv("LD_PRELOAD");
    if (saved.empty())
      unsetenv("ASAN_OPTIONS");
    else
      setenv("ASAN_OPTIONS", saved.c_str(), 1);
  }
  // Runs a child of the test binary, which reports its differences on standard error.
  void RunChild(const char *name, const std::vector<std::string> &args = {}) {
    Child child = Child::Start(name, args);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << ": the differences are on standard error (status " << status << ")";
  }
  // runkjsc (staged with LinkStaged) with the arguments and the script on standard input, both output
  // streams into one file; in the environment given, else this process's.
  Ran RunScript(const std::vector<std::string> &args, const std::string &script, char *const *envp = nullptr) {
    const std::string input = path("script.in"), output = path("script.out");
    WriteFile(input, script);
    std::vector<std::string> words{install_ + "/bin/runkjsc"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp != nullptr ? envp : environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const int status = Wait(pid);
    return {status, ReadFile(output)};
  }
  void EndServer() {
    const Ran r = Command({"endkjcsv", kQM});
    EXPECT_EQ(r.status, 0) << r.output;
  }
};

}  // namespace kjmtest

#endif
