// The execution controller as a real process, "akjzxma0 -c -m QM": its start
// and its three ends with their messages, return code and status, the
// command line's refusals, garbage and strangers on its link, and the
// supervision of its log writer and checkpoint process.
#include "controller_program.h"

namespace kjmtest {
namespace {

using std::chrono::seconds;

class ControllerRun : public ControllerProgramTest {};

TEST_F(ControllerRun, AControlledEndSaysAKJ7030AndAKJ8004AndEndsCleanly) {
  Start({"-c", "-m", kProgramQM});
  ASSERT_TRUE(Started()) << ReadFile(path("controller.err"));
  EXPECT_EQ(Status(), "Running");
  const ShutdownAnswer a = End(0);
  EXPECT_EQ(a.CompCode, 0);
  EXPECT_EQ(a.Reason, 0);
  const int status = Exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << ReadFile(path("controller.err"));
  EXPECT_GT(a.ECPid, 0);
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("AKJ7030"), std::string::npos) << log;
  EXPECT_NE(log.find("AKJ8004"), std::string::npos) << log;
  EXPECT_EQ(Ecrc(), std::optional<uint32_t>(0));
  EXPECT_EQ(Status(), "Ended");
  EXPECT_EQ(ReadFile(path("persistence.log")).substr(0, 16), "created\nstarted\n");
}

}  // namespace
}  // namespace kjmtest
