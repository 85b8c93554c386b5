// The tools that set up the product a user installs: the layout of the data
// root, which a second run of the set-up must leave as it found it, and the
// check that keeps the test hooks out of a product build.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kjm_test.h"

namespace {

class ProductTools : public kjmtest::KjmTest {
 protected:
  static std::string Tool(const std::string &name) { return std::string(KJM_SOURCE_DIR) + "/tools/" + name; }
  int Shell(const std::string &command) {
    const int status = std::system((command + " > '" + path("tool.out") + "' 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Layout(const std::string &site) {
    const std::string owner = std::to_string(getuid()) + ":" + std::to_string(getgid());
    return Shell("sh '" + Tool("layout-data-root.sh") + "' '" + KJM_STAGE_DIR + "' '" + site + "' " + owner);
  }
  static mode_t Mode(const std::string &p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // The name of a conversion table of the stage ("XXXXYYYY.tbl"), "" when it has none.
  static std::string FirstConversionTable() {
    std::string first;
    if (DIR *d = opendir((std::string(KJM_STAGE_DIR) + "/lib/iconv").c_str())) {
      while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() == 12 && n.compare(8, 4, ".tbl") == 0 && (first.empty() || n < first)) first = n;
      }
      closedir(d);
    }
    return first;
  }
  static uid_t Owner(const std::string &p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_uid;
  }
};

TEST_F(ProductTools, ASecondLayoutOfTheDataRootChangesOnlyWhatItMakes) {
  const std::string site = path("site");
  ASSERT_EQ(Layout(site), 0) << kjmtest::ReadFile(path("tool.out"));
  const struct {
    const char *path;
    mode_t mode;
  } made[] = {{"", 0775}, {"/errors", 01777}, {"/trace", 01777}, {"/qmgrs", 0775}, {"/qmgrs/@SYSTEM", 0775}, {"/log", 0775},
              {"/conv/table", 0775}, {"/kjs.ini", 0664}, {"/conv/table/ccsid.tbl", 0664},
              {"/AKJCRED.KEY", 0640}};
  for (const auto &m : made) EXPECT_EQ(Mode(site + m.path), m.mode) << m.path;
  EXPECT_NE(kjmtest::ReadFile(site + "/kjs.ini").find("DefaultPrefix=" + site), std::string::npos);
  // The credential key: 8 bytes of this installation's own, kept by a second layout.
  const std::string key = kjmtest::ReadFile(site + "/AKJCRED.KEY");
  EXPECT_EQ(key.size(), 8u);
  const std::string other = path("other");
  ASSERT_EQ(Layout(other), 0) << kjmtest::ReadFile(path("tool.out"));
  EXPECT_NE(kjmtest::ReadFile(other + "/AKJCRED.KEY"), key) << "a key per installation";

  // What a site and its running queue managers made of it since.
  ASSERT_EQ(chmod((site + "/qmgrs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((site + "/qmgrs/QM1").c_str(), 0750), 0);
  ASSERT_EQ(chown((site + "/qmgrs/QM1").c_str(), 65534, 65534), 0);
  kjmtest::WriteFile(site + "/kjs.ini", "QueueManager:\n   Name=QM1\n");
  kjmtest::WriteFile(site + "/conv/table/ccsid.tbl", "a site's own table\n");
  const std::string name = FirstConversionTable();
  ASSERT_FALSE(name.empty()) << "the stage has no conversion table";
  const std::string table = site + "/conv/table/" + name;
  kjmtest::WriteFile(table, "stale");

  ASSERT_EQ(Layout(site), 0) << kjmtest::ReadFile(path("tool.out"));
  EXPECT_EQ(Mode(site + "/qmgrs"), 0700u);
  EXPECT_EQ(Mode(site + "/qmgrs/QM1"), 0750u);
  EXPECT_EQ(Owner(site + "/qmgrs/QM1"), 65534u);
  EXPECT_EQ(kjmtest::ReadFile(site + "/kjs.ini"), "QueueManager:\n   Name=QM1\n");
  EXPECT_EQ(kjmtest::ReadFile(site + "/conv/table/ccsid.tbl"), "a site's own table\n");
  EXPECT_EQ(kjmtest::ReadFile(site + "/AKJCRED.KEY"), key);
  // A conversion table is the product's own: it follows the staged one.
  EXPECT_EQ(kjmtest::ReadFile(table), kjmtest::ReadFile(std::string(KJM_STAGE_DIR) + "/lib/iconv/" + name));
}

TEST_F(ProductTools, TheProductCheckFindsTheTestHooksOfATestBuildAndPassesALibraryWithout) {
  // This tree is a test build: its common services carry the crash points and the journal.
  EXPECT_EQ(Shell("sh '" + Tool("check-product.sh") + "' '" + KJM_STAGE_DIR + "'"), 1);
  EXPECT_NE(kjmtest::ReadFile(path("tool.out")).find("libkjmcs.so"), std::string::npos)
      << kjmtest::ReadFile(path("tool.out"));
  // A tree of a library that holds none of them passes.
  const std::string clean = path("clean");
  ASSERT_EQ(mkdir(clean.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((clean + "/lib").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((clean + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(symlink((std::string(KJM_STAGE_DIR) + "/lib/libkjmzse.so").c_str(), (clean + "/lib/libkjmzse.so").c_str()),
            0);
  EXPECT_EQ(Shell("sh '" + Tool("check-product.sh") + "' '" + clean + "'"), 0) << kjmtest::ReadFile(path("tool.out"));
}

}  // namespace
