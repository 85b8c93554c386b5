// The debugging hooks of the repository manager and the channel initiator,
// with the controller as a real process outside create mode: a developer
// starts the repository manager by hand and names its process on the
// controller's standard input, which the controller then watches as its
// repository manager; the channel initiator is started by a wrapper's words
// in front of its command line, or by hand once return is pressed. A build
// without debugging hooks starts both as always.
#include <spawn.h>
#include <sys/types.h>

#include "controller_program.h"

namespace kjmtest {
namespace {

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class DebuggingHooks : public ControllerProgramTest {
 protected:
  std::string Bin() const { return std::string(KJM_TEST_CONTROLLER_ROOT) + "/bin"; }
  std::string Out() const { return ReadFile(path("controller.out")); }
  bool OutHas(const std::string &text) const {
    return Eventually([&] { return Contains(Out(), text); }, std::chrono::seconds(30));
  }
  // Ends a queue manager whose repository manager is a stand-in, and the stand-ins.
  void EndWithStandIns() {
    EXPECT_EQ(End(1).CompCode, 0);
    kill(StandIn("akjrrmfa"), SIGKILL);
    const int status = Exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string Repository() const {
    return Bin() + "/akjrrmfa -t2332800 -s2592000 -p2592000 -g5184000 -c3600 -m " + kProgramQM;
  }
};

TEST_F(DebuggingHooks, ARepositoryManagerStartedByHandIsTheProcessTheDeveloperNames) {
#ifdef NDEBUG
  GTEST_SKIP() << "a build without debugging hooks";
#endif
  ExpectFfst("ZX005025");
  // The developer's own start of the program, its process id on the controller's standard input.
  std::string program = Bin() + "/akjrrmfa";
  char *argv[] = {program.data(), nullptr};
  pid_t repository = -1;
  ASSERT_EQ(posix_spawn(&repository, program.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(StandIn("akjrrmfa"), repository);
  WriteFile(path("input"), std::to_string(repository) + "\n");
  WriteFile(path("debug.rep"), "");
  Start({"-m", kProgramQM}, {"AKJ_DEBUG_WAIT=20"}, path("input"));
  ASSERT_TRUE(Started());
  EXPECT_TRUE(OutHas("Start Repository under debugger ( " + Repository() +
                     " )\nEnter PID of the Repository process:Repository PID is " + std::to_string(repository) + "\n"))
      << Out();
  // Watched as the repository manager: its death is reported.
  ASSERT_EQ(kill(repository, SIGKILL), 0);
  waitpid(repository, nullptr, 0);
  Poke();
  EXPECT_TRUE(LogHas("AKJ5008"));
  EXPECT_TRUE(Contains(ReadFile(path("controller.err")), std::to_string(repository)));
  EXPECT_EQ(End(1).CompCode, 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DebuggingHooks, TheChannelInitiatorStartsBehindAWrapperOrByHandOnceReturnIsPressed) {
  WriteQmIni("", "QueueManagerStartup:\n   Chinit=Yes\n");
  const std::string initiator = Bin() + "/runkjchi -m " + kProgramQM;
#ifndef NDEBUG
  // The wrapper's words in front of the command line, no shell between.
  Start({"-m", kProgramQM}, {"AKJ_DEBUG_CHI=" + Bin() + "/runkjchi --wrapped;true"});
  ASSERT_TRUE(Started());
  EXPECT_TRUE(OutHas(Bin() + "/runkjchi --wrapped;true " + initiator + "\n")) << Out();
  EXPECT_TRUE(Eventually([&] { return ReadFile(path("runkjchi.args")) == Bin() + "/runkjchi --wrapped;true " +
                                                                          initiator + "\n"; }))
      << ReadFile(path("runkjchi.args"));
  kill(StandIn("runkjchi"), SIGKILL);
  EndWithStandIns();
  // The marker file asks for a start by hand and waits for return.
  unlink(path("runkjchi.pid").c_str());
  unlink(path("controller.out").c_str());
  WriteFile(path("debug.chi"), "");
  WriteFile(path("input"), "\n");
  Start({"-m", kProgramQM}, {"AKJ_DEBUG_WAIT=20"}, path("input"));
  ASSERT_TRUE(Started());
  EXPECT_TRUE(OutHas("Start Channel Initiator manually then press <return>\n" + initiator + "\n")) << Out();
  EXPECT_TRUE(Eventually([&] { return Running() && StandIn("akjrrmfa") > 0; }));
  EXPECT_FALSE(Exists("runkjchi.pid")) << "the developer starts it";
  EndWithStandIns();
#else
  // Without debugging hooks the marker changes nothing.
  WriteFile(path("debug.chi"), "");
  Start({"-m", kProgramQM});
  ASSERT_TRUE(Started());
  EXPECT_GT(StandIn("runkjchi"), 0);
  EXPECT_EQ(ReadFile(path("runkjchi.args")), initiator + "\n");
  kill(StandIn("runkjchi"), SIGKILL);
  EndWithStandIns();
#endif
}

}  // namespace
}  // namespace kjmtest
