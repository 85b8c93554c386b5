// Queue manager directory trees: names, layout and modes, clashes, checks and
// deletion that never leaves the tree through a symbolic link.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "directory_tree.h"
#include "kjm_test.h"

namespace {

// Makes the trees of the queue manager argv[2] under the root argv[1] once the file argv[3]
// exists, and writes the directory name it got into the file argv[4].
KJM_CHILD(make_tree_when_told) {
  while (access(argv[3], F_OK) != 0) usleep(200);
  char dir[zutDIR_NAME_LENGTH + 1] = "";
  const ReturnCode rc = zutCreateMangledDirs(argv[2], argv[1], dir);
  kjmtest::WriteFile(argv[4], dir);
  return rc == 0 ? 0 : 1;
}

// Completes the machine tree under the root argv[1] once the file argv[2] exists.
KJM_CHILD(ensure_machine_tree_when_told) {
  while (access(argv[2], F_OK) != 0) usleep(200);
  return zutEnsureQMDirTree(argv[1]) == 0 ? 0 : 1;
}

class DirectoryTree : public kjmtest::KjmTest {
 protected:
  std::string qm(const std::string &dir, const std::string &sub = "") const {
    return path("qmgrs/" + dir) + (sub.empty() ? "" : "/" + sub);
  }
  static bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static unsigned ModeOf(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
  }
  static void MakeFullDir(const std::string &p) {
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
    kjmtest::WriteFile(p + "/something", "x");
  }
};

TEST_F(DirectoryTree, DotsAndSlashesAreMangledAndTheWholeTreeGetsItsModes) {
  char dir[zutDIR_NAME_LENGTH + 1];
  ASSERT_EQ(zutCreateMangledDirs("QM.A/B", root().c_str(), dir), 0u);
  EXPECT_STREQ(dir, "QM!A&B");
  const struct {
    const char *sub;
    unsigned mode;
  } tree[] = {
      {"", 0775},           {"dce", 0775},          {"plugcomp", 0775},
      {"isem", 0775},       {"esem", 0775},         {"msem", 0775},
      {"ssem", 01777},      {"shmem", 0775},        {"shmem/PerQUEUE", 0775},
      {"startprm", 0775},   {"errors", 01777},      {"auth", 0775},
      {"auth/queues", 0775}, {"auth/queues/@MANGLED", 0775},
      {"auth/procdef", 0775}, {"auth/procdef/@MANGLED", 0775},
      {"auth/namelist", 0775}, {"auth/namelist/@MANGLED", 0775},
      {"auth/qmanager", 0775}, {"auth/qmanager/@MANGLED", 0775},
      {"@ipcc", 0775},      {"@ipcc/isem", 0775},   {"@ipcc/esem", 0775},
      {"@ipcc/msem", 0775}, {"@ipcc/ssem", 01777},  {"@ipcc/shmem", 0775},
      {"@ipcc/shmem/PerQUEUE", 0775},
  };
  for (const auto &t : tree) EXPECT_EQ(ModeOf(qm(dir, t.sub)), t.mode) << t.sub;
  EXPECT_EQ(zutCheckIfInstalled(dir, root().c_str()), 0u);

  char rootDir[1100];
  ASSERT_EQ(zutCreateRootDirName(root().c_str(), dir, rootDir, sizeof rootDir), 0u);
  EXPECT_EQ(std::string(rootDir), qm(dir));

  EXPECT_EQ(zutDeleteQMDirs(dir, root().c_str(), nullptr), 0u);
  EXPECT_FALSE(Exists(qm(dir)));
}

TEST_F(DirectoryTree, AClashTriesTheFirstEightCharactersThenNumberedNamesUpToSixtyFour) {
  MakeFullDir(qm("ABCDEFGHIJ"));
  char dir[zutDIR_NAME_LENGTH + 1];
  ASSERT_EQ(zutCreateMangledDirs("ABCDEFGHIJ", root().c_str(), dir), 0u);
  EXPECT_STREQ(dir, "ABCDEFGH");
  ASSERT_EQ(zutCreateMangledDirs("ABCDEFGHIJ", root().c_str(), dir), 0u);
  EXPECT_STREQ(dir, "ABCDEFGH.000");

  for (int n = 1; n < 64; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "ABCDEFGH.%03d", n);
    MakeFullDir(qm(name));
  }
  EXPECT_EQ(zutCreateMangledDirs("ABCDEFGHIJ", root().c_str(), dir), 0x7019u);
  EXPECT_FALSE(Exists(qm("ABCDEFGH.064")));

  // A short name that is taken goes straight to the numbered names.
  MakeFullDir(qm("QM1"));
  ASSERT_EQ(zutCreateMangledDirs("QM1", root().c_str(), dir), 0u);
  EXPECT_STREQ(dir, "QM1.000");
}

// Two creations of one name at once must not both take the same directory: the second
// would build into (and, failing, remove) the first one's tree.
TEST_F(DirectoryTree, CreationsOfOneNameAtOnceEachMakeATreeOfTheirOwn) {
  constexpr int kRounds = 10, kCreators = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "RACE" + std::to_string(round), go = path("go" + std::to_string(round));
    std::vector<kjmtest::Child> creators;
    for (int i = 0; i < kCreators; ++i)
      creators.push_back(kjmtest::Child::Start(
          "make_tree_when_told", {root(), name, go, path("made" + std::to_string(round) + "." + std::to_string(i))}));
    kjmtest::WriteFile(go, "");
    std::set<std::string> dirs;
    for (int i = 0; i < kCreators; ++i) {
      EXPECT_EQ(creators[i].Wait(), 0);
      dirs.insert(kjmtest::ReadFile(path("made" + std::to_string(round) + "." + std::to_string(i))));
    }
    EXPECT_EQ(dirs.size(), static_cast<size_t>(kCreators)) << "two creations shared a directory";
    for (const std::string &d : dirs) EXPECT_EQ(zutCheckIfInstalled(d.c_str(), root().c_str()), 0u) << d;
  }
}

TEST_F(DirectoryTree, AnEmptyDirectoryOrOneWithOnlyLostAndFoundIsUsedAsItIs) {
  ASSERT_EQ(mkdir(qm("QM2").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(qm("QM2", "lost+found").c_str(), 0700), 0);
  char dir[zutDIR_NAME_LENGTH + 1];
  ASSERT_EQ(zutCreateMangledDirs("QM2", root().c_str(), dir), 0u);
  EXPECT_STREQ(dir, "QM2");
  EXPECT_EQ(ModeOf(qm("QM2")), 0775u) << "the mode is set again";
  EXPECT_EQ(zutCheckIfInstalled("QM2", root().c_str()), 0u);
}

TEST_F(DirectoryTree, ChecksFindAMissingQueueManagerOrSubdirectoryButNotDce) {
  ASSERT_EQ(zutCreateQMDirs("QM3", root().c_str()), 0u);
  EXPECT_EQ(zutCheckQMDirs("NONE", root().c_str()), 0x7010u);
  ASSERT_EQ(rmdir(qm("QM3", "dce").c_str()), 0);
  EXPECT_EQ(zutCheckIfInstalled("QM3", root().c_str()), 0u);

  ExpectFfst("ZT027001");
  ASSERT_EQ(rmdir(qm("QM3", "startprm").c_str()), 0);
  EXPECT_EQ(zutCheckQMDirs("QM3", root().c_str()), 0x7002u);
  ExpectFfst("ZT028001");
  ASSERT_EQ(rmdir(qm("QM3", "@ipcc/msem").c_str()), 0);
  EXPECT_EQ(zutCheckIPCCDirs("QM3", root().c_str()), 0x7002u);

  // An incomplete tree is completed where it lacks directories.
  EXPECT_EQ(zutAddMangledQMDirs("QM3", root().c_str()), 0u);
  EXPECT_EQ(zutCheckQMDirs("QM3", root().c_str()), 0u);
}

TEST_F(DirectoryTree, DeletingATreeRemovesLinksButNeverWhatTheyName) {
  const std::string outside = path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((outside + "/sub").c_str(), 0755), 0);
  kjmtest::WriteFile(outside + "/keep", "keep");
  kjmtest::WriteFile(outside + "/sub/keep", "keep");
  ASSERT_EQ(zutCreateQMDirs("QM4", root().c_str()), 0u);

  // Links a user who may write errors or ssem could plant, and links in place
  // of directories of the tree itself.
  ASSERT_EQ(symlink(outside.c_str(), qm("QM4", "errors/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), qm("QM4", "ssem/file").c_str()), 0);
  ASSERT_EQ(rmdir(qm("QM4", "shmem/PerQUEUE").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), qm("QM4", "shmem/PerQUEUE").c_str()), 0);
  ASSERT_EQ(rmdir(qm("QM4", "@ipcc/isem").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), qm("QM4", "@ipcc/isem").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), qm("QM4", "auth/queues/@MANGLED/deep").c_str()), 0);

  EXPECT_EQ(zutDeleteQMDirs("QM4", root().c_str(), nullptr), 0u);
  EXPECT_FALSE(Exists(qm("QM4")));
  EXPECT_EQ(kjmtest::ReadFile(outside + "/keep"), "keep");
  EXPECT_EQ(kjmtest::ReadFile(outside + "/sub/keep"), "keep");

  // The primitives alike: a link given as the directory is removed itself.
  const std::string link = path("qmgrs/link");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_EQ(zutEmptyDirectory(link.c_str()), 0x7021u);
  EXPECT_EQ(zutDeleteDirectory(link.c_str()), 0u);
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ(kjmtest::ReadFile(outside + "/sub/keep"), "keep");

  // An extra directory is deleted with its contents first.
  const std::string extra = path("log/QM4");
  ASSERT_EQ(mkdir(extra.c_str(), 0755), 0);
  kjmtest::WriteFile(extra + "/S0000000.LOG", "log");
  EXPECT_EQ(zutDeleteQMDirs("QM4", root().c_str(), (extra + "/").c_str()), 0u);
  EXPECT_FALSE(Exists(extra));
}

TEST_F(DirectoryTree, DirectoryNamesThatLeaveQmgrsAreRefused) {
  const std::string victim = path("victim");
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  kjmtest::WriteFile(victim + "/keep", "keep");
  for (const char *bad : {"../victim", "..", ".", "", "a/b"}) {
    EXPECT_EQ(zutCreateQMDirs(bad, root().c_str()), 0x7019u) << bad;
    EXPECT_EQ(zutDeleteQMDirs(bad, root().c_str(), nullptr), 0x7021u) << bad;
    EXPECT_EQ(zutCheckQMDirs(bad, root().c_str()), 0x7010u) << bad;
  }
  EXPECT_EQ(kjmtest::ReadFile(victim + "/keep"), "keep");
  EXPECT_FALSE(Exists(victim + "/isem"));
  char dir[zutDIR_NAME_LENGTH + 1];
  EXPECT_EQ(zutCreateMangledDirs("QM-1", root().c_str(), dir), 0x7019u) << "not a queue manager name";
}

TEST_F(DirectoryTree, TheMachineTreeIsCompletedWithItsSharedDirectoriesSticky) {
  ASSERT_EQ(zutEnsureQMDirTree(root().c_str()), 0u);
  EXPECT_EQ(ModeOf(path("qmgrs/@SYSTEM")), 0775u);
  for (const char *sub : {"isem", "esem", "msem", "shmem", "shmem/PerQUEUE"})
    EXPECT_EQ(ModeOf(path("qmgrs/@SYSTEM/") + sub), 0775u) << sub;
  EXPECT_EQ(ModeOf(path("qmgrs/@SYSTEM/ssem")), 01777u);
  EXPECT_EQ(ModeOf(path("qmgrs/@SYSTEM/errors")), 01777u);
  EXPECT_EQ(zutEnsureQMDirTree(root().c_str()), 0u) << "again: nothing is missing";
}

// Two creations complete the machine tree before either takes a lock: a directory
// the other made between the look and the mkdir (shmem with PerQUEUE already in
// it) must not fail the command.
TEST_F(DirectoryTree, CommandsCompletingTheMachineTreeAtOnceAllSucceed) {
  constexpr int kRounds = 20, kCommands = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string top = path("r" + std::to_string(round)), go = path("go" + std::to_string(round));
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    std::vector<kjmtest::Child> commands;
    for (int i = 0; i < kCommands; ++i)
      commands.push_back(kjmtest::Child::Start("ensure_machine_tree_when_told", {top, go}));
    kjmtest::WriteFile(go, "");
    for (kjmtest::Child &c : commands) EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(ModeOf(top + "/qmgrs/@SYSTEM/ssem"), 01777u);
    EXPECT_EQ(ModeOf(top + "/qmgrs/@SYSTEM/shmem/PerQUEUE"), 0775u);
  }
}

TEST_F(DirectoryTree, RestrictedModeKeepsSemaphoreDirectoriesToTheApplicationGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another owner";
  struct passwd *pw = getpwnam("kjm");
  struct group *gr = getgrnam("kjm");
  if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "no product user and group kjm";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = gr->gr_gid;
  ASSERT_EQ(zutCreateQMDirs("QM5", root().c_str()), 0u);
  ASSERT_EQ(zutSetGroupId(qm("QM5").c_str(), "kjm"), 0u);
  EXPECT_EQ(ModeOf(qm("QM5", "ssem")), 01770u);
  EXPECT_EQ(ModeOf(qm("QM5", "@ipcc/ssem")), 03770u);
  struct stat st;
  ASSERT_EQ(stat(qm("QM5", "@ipcc/ssem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);

  ExpectFfst("ZT063002");
  EXPECT_EQ(zutSetGroupId(qm("QM5").c_str(), "no-such-group-kjm"), 2195u);
}

// As root for a run of the create command, the group's change touches only the directories
// that run made: a link or another directory put in their place is refused, and what it
// names keeps its owner and mode.
TEST_F(DirectoryTree, RestrictedModeAsRootChangesOnlyTheDirectoriesThatWereMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another owner";
  if (getpwnam("kjm") == nullptr || getgrnam("kjm") == nullptr) GTEST_SKIP() << "no product user and group kjm";
  const std::string outside = path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  struct Case {
    const char *what;
    const char *replaced;  // below the queue manager's directory
    bool link;
  };
  const Case cases[] = {{"a link for @ipcc/ssem", "@ipcc/ssem", true},
                        {"a link for ssem", "ssem", true},
                        {"another directory for @ipcc/ssem", "@ipcc/ssem", false}};
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "QMG" + std::to_string(++n);
    ASSERT_EQ(zutCreateQMDirs(dir.c_str(), root().c_str()), 0u);
    zutGroupTreeIdentity made{};
    ASSERT_EQ(zutIdentifyGroupTree(qm(dir).c_str(), &made), 0u);
    const std::string replaced = qm(dir, c.replaced), other = path("other" + std::to_string(n));
    // Made before the original goes, so that it cannot get the original's inode.
    if (c.link) {
      ASSERT_EQ(symlink(outside.c_str(), other.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    }
    ASSERT_EQ(rmdir(replaced.c_str()), 0);
    ASSERT_EQ(rename(other.c_str(), replaced.c_str()), 0);
    EXPECT_EQ(zutSetGroupIdOfTree(qm(dir).c_str(), "kjm", &made), 2195u);
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777u, 0755u);
    EXPECT_EQ(ModeOf(qm(dir, "ssem")), c.link && std::string(c.replaced) == "ssem" ? 0777u : 01777u);
    if (!c.link) {
      EXPECT_EQ(ModeOf(replaced), 0755u);
    }
  }
  // The directories it made, unchanged, are changed.
  ASSERT_EQ(zutCreateQMDirs("QMG9", root().c_str()), 0u);
  zutGroupTreeIdentity made{};
  ASSERT_EQ(zutIdentifyGroupTree(qm("QMG9").c_str(), &made), 0u);
  EXPECT_EQ(zutSetGroupIdOfTree(qm("QMG9").c_str(), "kjm", &made), 0u);
  EXPECT_EQ(ModeOf(qm("QMG9", "@ipcc/ssem")), 03770u);
  AllowFfst("ZT063001");
  AllowFfst("ZT063006");
}

}  // namespace
