// The traced library wrappers and the effective-rights check.
#include <dirent.h>
#include <grp.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "kjm_test.h"
#include "platform_wrappers.h"

namespace {

class PlatformWrappers : public kjmtest::KjmTest {};

TEST_F(PlatformWrappers, StrerrorCutsTheTextToTheBuffer) {
  char buffer[10];
  ASSERT_EQ(xcsStrerror(ENOENT, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(strerror(ENOENT)).substr(0, 10));
  char whole[64];
  ASSERT_EQ(xcsStrerror(99999, whole, sizeof whole), 0);
  EXPECT_STREQ(whole, "unknown value of errno");
}

TEST_F(PlatformWrappers, SetlocaleNeedsRoomForTheTerminator) {
  char exact[1], room[2];
  EXPECT_EQ(xcsSetlocale(LC_CTYPE, "C", exact, sizeof exact), -1);
  EXPECT_EQ(xcsSetlocale(LC_CTYPE, "C", room, sizeof room), 0);
  EXPECT_STREQ(room, "C");
  EXPECT_EQ(xcsSetlocale(LC_CTYPE, "no-such-locale", room, sizeof room), -1);
}

TEST_F(PlatformWrappers, LookupsWithoutAnEntryGiveMinusOne) {
  char buffer[4096];
  struct passwd pwd, *pr = nullptr;
  struct group grp, *gr = nullptr;
  EXPECT_EQ(xcsGetpwnam("no-such-user-kjm", &pwd, buffer, sizeof buffer, &pr), -1);
  EXPECT_EQ(xcsGetpwnam("root", &pwd, buffer, sizeof buffer, &pr), 0);
  EXPECT_EQ(pr->pw_uid, 0u);
  EXPECT_EQ(xcsGetpwuid(0, &pwd, buffer, sizeof buffer, &pr), 0);
  EXPECT_EQ(xcsGetgrgid(0, &grp, buffer, sizeof buffer, &gr), 0);
  EXPECT_EQ(xcsGetgrnam("no-such-group-kjm", &grp, buffer, sizeof buffer, &gr), -1);
  EXPECT_EQ(xcsGetgrgid(4000000000u, &grp, buffer, sizeof buffer, &gr), -1);
  EXPECT_EQ(xcsSetgrent(nullptr), 0);
  EXPECT_NE(xcsGetgrent(&grp, buffer, sizeof buffer, nullptr), nullptr);
  EXPECT_EQ(xcsEndgrent(nullptr), 0);
}

TEST_F(PlatformWrappers, ReaddirFillsTheCallersEntry) {
  kjmtest::WriteFile(path("log/a"), "");
  kjmtest::WriteFile(path("log/b"), "");
  DIR *d = opendir(path("log").c_str());
  ASSERT_NE(d, nullptr);
  std::set<std::string> names;
  struct dirent entry, *result = nullptr;
  while (xcsReaddir(d, &entry, &result) == &entry) {
    EXPECT_EQ(result, &entry);
    names.insert(entry.d_name);
  }
  EXPECT_EQ(result, nullptr);
  closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
  EXPECT_EQ(xcsReaddir(nullptr, &entry, &result), nullptr);
}

// The rights of user and group 65534 on files owned by root.
KJM_CHILD(rights_as_nobody) {
  if (setgroups(0, nullptr) != 0 || setegid(65534) != 0 || seteuid(65534) != 0) return 100;
  const struct {
    const char *file;
    uint32_t rights;
    int expected;
  } cases[] = {
      {"owner_only", xufRIGHT_READ, -1},     // 0700, another user's
      {"owner_only", 0, 0},                  // it exists
      {"group_read", xufRIGHT_READ, 0},      // 0740, group 65534
      {"group_read", xufRIGHT_WRITE, -1},
      {"other_rx", xufRIGHT_READ | xufRIGHT_EXECUTE, 0},  // 0705
      {"other_rx", xufRIGHT_WRITE, -1},
      {"missing", 0, -1},
  };
  int failures = 0;
  for (const auto &c : cases) {
    std::string p = std::string(argv[1]) + "/" + c.file;
    if (xufCheckEffectiveRights(p.c_str(), c.rights) != c.expected) ++failures;
  }
  // Back to the super-user: the leak checker at exit needs to read this process.
  if (seteuid(0) != 0 || setegid(0) != 0) return 101;
  return failures;
}

TEST_F(PlatformWrappers, EffectiveRightsFollowOwnerGroupAndOtherBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to start as the super-user";
  const std::string dir = path("rights");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const struct {
    const char *name;
    mode_t mode;
    gid_t group;
  } files[] = {{"owner_only", 0700, 0}, {"group_read", 0740, 65534}, {"other_rx", 0705, 0}};
  for (const auto &f : files) {
    std::string p = dir + "/" + f.name;
    kjmtest::WriteFile(p, "x");
    ASSERT_EQ(chown(p.c_str(), 0, f.group), 0);
    ASSERT_EQ(chmod(p.c_str(), f.mode), 0);
  }
  // The super-user may do everything with any file that exists.
  EXPECT_EQ(xufCheckEffectiveRights((dir + "/owner_only").c_str(), 7), 0);
  EXPECT_EQ(xufCheckEffectiveRights((dir + "/missing").c_str(), xufRIGHT_READ), -1);
  auto child = kjmtest::Child::Start("rights_as_nobody", {dir});
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed cases: " << WEXITSTATUS(status);
}

}  // namespace
