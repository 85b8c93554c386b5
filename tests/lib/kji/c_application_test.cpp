// The public header and the library as an application in C sees them: a
// program that includes only kjmc.h and links only libkjm, built with
// -Wall -Werror, calls every verb (the build proves the first half, this test
// runs it for the second).
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "kjm_test.h"
#include "kjmc.h"

extern char **environ;

namespace {

using kjmtest::KjmTest;

TEST_F(KjmTest, CProgramLinkedOnlyWithTheLibraryCallsEveryVerb) {
  std::string program = KJM_TEST_C_PROGRAM;
  char *args[] = {program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the program ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "verb number " << WEXITSTATUS(status) << " answered otherwise";
}

// The header as C++ sees it: the same layouts as the C compile asserts.
static_assert(sizeof(KJCNO) == 24 && sizeof(KJBO) == 12 && sizeof(KJOD) == 344 && sizeof(KJPMO) == 160,
              "kjmc.h compiles as C++ with the layouts C gets");

}  // namespace
