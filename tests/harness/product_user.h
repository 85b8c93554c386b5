/*
 * The product user and group "kjm" for the processes of a test or a
 * benchmark: the control commands work as that user, and a machine on which
 * tools/install-deps.sh has not run lacks it. Nothing here needs the test
 * harness, so benchmarks use it too.
 *
 * Without the user (or when groups or users of a test's own are asked for), the
 * calling process moves into a mount namespace of its own in which
 * /etc/passwd and /etc/group are copies with the entries added: the process
 * and every program it starts from then on see them, the machine does not.
 * It must be called while the process has a single thread, and needs root.
 */
#ifndef KJM_TESTS_PRODUCT_USER_H
#define KJM_TESTS_PRODUCT_USER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kjmtest {

// A group of a test's own: its name and its members.
struct TestGroup {
  std::string name;
  std::vector<std::string> members;
};

// A user of a test's own: its name, its id and its primary group's id.
struct TestUser {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// "" once kjm (and each group and user) is known; otherwise why it could not be made known.
std::string ProvideProductUser(const std::vector<TestGroup> &groups = {}, const std::vector<TestUser> &users = {});

// The product user's ids; false when the system does not know it.
bool ProductUser(uid_t *uid, gid_t *gid);

// Gives the directory or file to the product user (and its group), so that a
// command working as kjm may write there; true when done.
bool GiveToProductUser(const std::string &path);

}  // namespace kjmtest

#endif
