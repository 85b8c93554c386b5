/*
 * The test harness every test of the project uses.
 *
 * KjmTest gives each test its own data root (with kjs.ini, errors/ and the other
 * directories) in a temporary directory, pointed to by AKJ_DATA_ROOT, so tests
 * run in parallel and their System V keys, which derive from files under the
 * root, never collide. At the end of the test it checks that
 *   - every first-failure report written under the root was declared with
 *     ExpectFfst or AllowFfst, and every ExpectFfst probe was written;
 *   - no System V shared-memory segment or semaphore set that the test's
 *     processes created (recorded by the test binary, or keyed from a file under
 *     the root and made after the test began) is left behind;
 * and then removes everything it made.
 *
 * Child processes: KJM_CHILD(name) defines a body that the test binary runs in a
 * separate process (it re-executes itself); Child::Start starts it, WaitFor
 * reads the named points it reports with ChildSignal, and Kill ends it.
 *
 * A second user: the tests run as root, and a child (or a process it forks)
 * becomes the local stranger, user and group 65534, with BecomeStranger, to
 * plant files and links or name what is not its own.
 *
 * Without the product group: HideProductGroup makes the group "kjm" look
 * absent to the processes the test starts from then on (the test binary
 * answers the group look-ups of the library itself); a process that has
 * looked the group up already keeps its answer.
 */
#ifndef KJM_TEST_H
#define KJM_TEST_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "product_user.h"

namespace kjmtest {

class KjmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's data root, and a path below it.
  const std::string &root() const { return root_; }
  std::string path(const std::string &relative) const { return root_ + "/" + relative; }

  // A report with this probe identifier (such as "XC001001") must be written.
  void ExpectFfst(const std::string &probe) { expected_.insert(probe); }
  // A report with this probe identifier may be written.
  void AllowFfst(const std::string &probe) { allowed_.insert(probe); }

  // Probe identifiers of the reports written so far, in file order.
  std::vector<std::string> FfstProbes() const;

  // Children started from now on see no product group "kjm".
  void HideProductGroup();

 private:
  std::string root_;
  // The System V objects that existed when the test began ('m' or 's', id):
  // keys come from inodes, so one that an earlier, killed run left can sit
  // under the key of a file this test makes, and it is not this test's.
  std::set<std::pair<char, int>> existing_;
  std::set<std::string> expected_;
  std::set<std::string> allowed_;
};

// Waits, bounded, until the predicate holds; whether it did.
template <typename P>
bool Eventually(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (predicate()) return true;
    struct timespec pause = {0, 5000000};
    nanosleep(&pause, nullptr);
  }
  return predicate();
}

// A test binary whose programs work as the product user "kjm" declares it once,
// at namespace scope, with any groups of its own its tests need; before the
// first test the harness makes them known to the binary and every program it
// starts (product_user.h). A header may declare it as an inline variable.
struct ProductUserNeed {
  explicit ProductUserNeed(std::vector<TestGroup> groups = {}, std::vector<TestUser> users = {});
};

// The local stranger of the security tests: user and group 65534.
constexpr uid_t kStranger = 65534;
// Drops this process (a child: it cannot go back) to the stranger with no
// supplementary groups; false when that is refused (the test runs without root).
bool BecomeStranger();
// The same, but with the product's group "kjm" as its one supplementary group:
// a user of the product who is no member of an application group.
bool BecomeStrangerOfTheProductGroup();

// Writes a file, creating it (mode 0644); fails the test on error.
void WriteFile(const std::string &path, const std::string &content);
// The whole content of a file, or "" when it cannot be read.
std::string ReadFile(const std::string &path);

// Results a child records for its test: "name value" lines of the file "results" under the data
// root. RecordedResults gives the last value of each name; ExpectRecorded checks the names given.
void RecordResult(const std::string &name, long value);
std::map<std::string, long> RecordedResults(const std::string &root);
void ExpectRecorded(const std::map<std::string, long> &got, const std::vector<std::pair<std::string, long>> &want);

using ChildMain = int (*)(int argc, char **argv);

struct ChildRegistrar {
  ChildRegistrar(const char *name, ChildMain body);
};

// In a child: reports that it reached a named point.
void ChildSignal(const std::string &point);

class Child {
 public:
  // Starts the KJM_CHILD body of that name with the arguments, in a new process.
  static Child Start(const std::string &name, const std::vector<std::string> &args = {});

  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();

  // Waits until the child reports the point; false when it ends or the time runs out.
  bool WaitFor(const std::string &point,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Kill(int signal = SIGKILL);
  // Waits for the child to end and returns its wait status.
  int Wait();
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int pipe_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace kjmtest

#define KJM_CHILD(name)                                                     \
  static int kjm_child_body_##name(int argc, char **argv);                  \
  static ::kjmtest::ChildRegistrar kjm_child_reg_##name(#name, kjm_child_body_##name); \
  static int kjm_child_body_##name([[maybe_unused]] int argc, [[maybe_unused]] char **argv)

#endif
