// A child's wait status as a shell would give it: its exit code, or 128 plus
// the signal that ended it.
#ifndef KJM_TEST_EXIT_STATUS_H
#define KJM_TEST_EXIT_STATUS_H

#include <sys/wait.h>

namespace kjmtest {

inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace kjmtest

#endif
