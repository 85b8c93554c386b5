// Pieces of the harness shared between its own files.
#ifndef KJM_TEST_INTERNAL_H
#define KJM_TEST_INTERNAL_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kjmtest::internal {

// Every System V key ('m' segment, 's' semaphore set) that a process of the test
// created under this data root.
std::vector<std::pair<char, int32_t>> RecordedKeys(const std::string &root);
std::vector<pid_t> &LiveChildren();
void KillAllChildren();
int RunChild(int argc, char **argv);

}  // namespace kjmtest::internal

#endif
