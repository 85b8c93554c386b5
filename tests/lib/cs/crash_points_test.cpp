// Named crash points in a process of their own: an armed point ends the
// process with SIGKILL, an unarmed one does nothing, and a point met leaves
// its name in the mark file before the kill, for a test that cannot see the
// process end.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
    bool killed;
    const char *mark;     // the mark file's contents, nullptr none
  } cases[] = {
      {"second-point", true, true, "second-point\n"},
      {"other,first-point", true, true, "first-point\n"},
      {"second-point", false, true, nullptr},
      {"other", true, false, nullptr},
      {nullptr, true, false, nullptr},
  };
  int n = 0;
  for (const auto &k : cases) {
    const std::string file = path("mark." + std::to_string(n++));
    SCOPED_TRACE(std::string(k.armed != nullptr ? k.armed : "(none)") + (k.marked ? ", marked" : ""));
    if (k.armed != nullptr) setenv(xcsCRASH_POINT_VARIABLE, k.armed, 1);
    else unsetenv(xcsCRASH_POINT_VARIABLE);
    if (k.marked) setenv(xcsCRASH_MARK_VARIABLE, file.c_str(), 1);
    else unsetenv(xcsCRASH_MARK_VARIABLE);
    kjmtest::Child child = kjmtest::Child::Start("meets_two_points");
    const int status = child.Wait();
    unsetenv(xcsCRASH_POINT_VARIABLE);
    unsetenv(xcsCRASH_MARK_VARIABLE);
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

}  // namespace
#endif
