// Pieces of the harness shared between its own files.
#ifndef KJM_TEST_INTERNAL_H
#define KJM_TEST_INTERNAL_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kjmtest::internal {

// Every System V object ('m' segment, 's' semaphore set) that a process of the
// test created under this data root, with its key and identifier.
struct RecordedObject {
  char kind;
  int32_t key;
  int id;
};
std::vector<RecordedObject> RecordedObjects(const std::string &root);
// Set in a process's environment: the product group's look-ups find nothing.
constexpr const char *kNoProductGroupVariable = "KJM_TEST_NO_PRODUCT_GROUP";
std::vector<pid_t> &LiveChildren();
// Makes the product user the test binary declared known (ProductUserNeed);
// "" or why it could not.
std::string ProvideDeclaredProductUser();
void KillAllChildren();
int RunChild(int argc, char **argv);

}  // namespace kjmtest::internal

#endif
