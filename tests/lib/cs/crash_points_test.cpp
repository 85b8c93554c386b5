// Named crash points in a process of their own: an armed point ends the
// process with SIGKILL, an unarmed one does nothing, and a point met leaves
// its name in the mark file before the kill, for a test that cannot see the
// process end.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>

#include <fstream>
#include <string>

#include "crash_points.h"
#include "kjm_test.h"

#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
namespace {

// Meets "first-point", then "second-point", and ends with 3 if neither killed it.
KJM_CHILD(meets_two_points) {
  xcsCrashPoint("first-point");
  xcsCrashPoint("second-point");
  return 3;
}

class CrashPoints : public kjmtest::KjmTest {};

TEST_F(CrashPoints, AnArmedPointKillsItsProcessAndLeavesItsNameInTheMark) {
  const struct {
    const char *armed;    // KJM_CRASH_POINT, nullptr unset
    bool marked;          // KJM_CRASH_MARK set
    const char *program;  // KJM_CRASH_PROGRAM, nullptr unset, "" this test's own program
    int once;             // KJM_CRASH_ONCE: 0 unset, 1 set, 2 set with the mark made by an earlier process
    bool killed;
    const char *mark;     // the mark file's contents, nullptr none
  } cases[] = {
      {"second-point", true, nullptr, 0, true, "second-point\n"},
      {"other,first-point", true, nullptr, 0, true, "first-point\n"},
      {"second-point", false, nullptr, 0, true, nullptr},
      {"other", true, nullptr, 0, false, nullptr},
      {nullptr, true, nullptr, 0, false, nullptr},
      {"first-point", true, "", 0, true, "first-point\n"},
      {"first-point", true, "akjzlaa0", 0, false, nullptr},
      {"first-point", true, nullptr, 1, true, "first-point\n"},
      {"first-point", true, nullptr, 2, false, "earlier\n"},
  };
  int n = 0;
  for (const auto &k : cases) {
    const std::string file = path("mark." + std::to_string(n++));
    SCOPED_TRACE(std::string(k.armed != nullptr ? k.armed : "(none)") + (k.marked ? ", marked" : "") +
                 (k.program != nullptr ? std::string(", program ") + k.program : "") +
                 (k.once != 0 ? ", once" : ""));
    if (k.armed != nullptr) setenv(xcsCRASH_POINT_VARIABLE, k.armed, 1);
    else unsetenv(xcsCRASH_POINT_VARIABLE);
    if (k.marked) setenv(xcsCRASH_MARK_VARIABLE, file.c_str(), 1);
    else unsetenv(xcsCRASH_MARK_VARIABLE);
    if (k.once == 2) kjmtest::WriteFile(file, "earlier\n");
    if (k.once != 0)
      setenv(xcsCRASH_ONCE_VARIABLE, "1", 1);
    else
      unsetenv(xcsCRASH_ONCE_VARIABLE);
    if (k.program != nullptr)
      setenv(xcsCRASH_PROGRAM_VARIABLE, *k.program != '\0' ? k.program : program_invocation_short_name, 1);
    else
      unsetenv(xcsCRASH_PROGRAM_VARIABLE);
    kjmtest::Child child = kjmtest::Child::Start("meets_two_points");
    const int status = child.Wait();
    unsetenv(xcsCRASH_POINT_VARIABLE);
    unsetenv(xcsCRASH_MARK_VARIABLE);
    unsetenv(xcsCRASH_PROGRAM_VARIABLE);
    unsetenv(xcsCRASH_ONCE_VARIABLE);
    if (k.killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
    }
    if (k.mark != nullptr) {
      EXPECT_EQ(kjmtest::ReadFile(file), k.mark);
    } else {
      EXPECT_NE(access(file.c_str(), F_OK), 0) << "no mark without a point met or a file named";
    }
  }
}

TEST_F(CrashPoints, AStoppingPointFreezesItsProcessUntilItIsKilled) {
  const std::string file = path("mark.stop");
  setenv(xcsCRASH_POINT_VARIABLE, "first-point", 1);
  setenv(xcsCRASH_MARK_VARIABLE, file.c_str(), 1);
  setenv(xcsCRASH_STOP_VARIABLE, "1", 1);
  kjmtest::Child child = kjmtest::Child::Start("meets_two_points");
  for (const char *v : {xcsCRASH_POINT_VARIABLE, xcsCRASH_MARK_VARIABLE, xcsCRASH_STOP_VARIABLE}) unsetenv(v);
  auto state = [&] {
    std::ifstream stat("/proc/" + std::to_string(child.pid()) + "/stat");
    std::string pid, name, s;
    stat >> pid >> name >> s;
    return s;
  };
  EXPECT_TRUE(kjmtest::Eventually([&] { return state() == "T"; })) << "state " << state();
  EXPECT_EQ(kjmtest::ReadFile(file), "first-point\n");
  child.Kill(SIGKILL);
  const int status = child.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

}  // namespace
#endif
