// System V keys from files, and the fixed locations moved by the environment.
#include <sys/stat.h>

#include "common_services.h"
#include "kjm_test.h"
#include "paths.h"

namespace {

// Checks the System V key made from a file's device and inode, and the paths built from the data
// and install roots, including the fallback roots and the refusal of paths that do not fit.
class KeysAndPaths : public kjmtest::KjmTest {};

TEST_F(KeysAndPaths, KeyCarriesLetterDeviceAndInode) {
  std::string file = path("kjs.ini");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The low 30 bits are 12 of the device and 18 of the inode; the letter fills the top two. Device
  // 0x801 and inode 5 give 0x20040005 for 'S' and 0x60040005 for 'M'.
  uint32_t low = ((static_cast<uint32_t>(st.st_dev) & 0xFFF) << 18) |
                 (static_cast<uint32_t>(st.st_ino) & 0x3FFFF);
  const struct {
    int letter;
    uint32_t top;
  } cases[] = {{'S', 0}, {'M', 1}, {'X', 2}, {0, 2}};
  for (const auto &c : cases)
    EXPECT_EQ(static_cast<uint32_t>(xcsFtok(file.c_str(), c.letter)), (c.top << 30) | low) << c.letter;
  EXPECT_EQ(xcsFtok(path("missing").c_str(), 'S'), -1);
  EXPECT_EQ(xcsFtok(nullptr, 'S'), -1);
}

TEST_F(KeysAndPaths, LocationsFollowTheRoots) {
  char buf[XCS_MAX_PATH];
  ASSERT_EQ(xcsBuildPath(xcsPATH_KJS_INI, nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), root() + "/kjs.ini");
  ASSERT_EQ(xcsBuildPath(xcsPATH_ERRORS, "AKJ00001.0.FDC", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), root() + "/errors/AKJ00001.0.FDC");
  ASSERT_EQ(xcsBuildPath(xcsPATH_CONV_TABLE, nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), root() + "/conv/table");
  ASSERT_EQ(xcsBuildPath(xcsPATH_LIB, "akjzfu", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), std::string(KJM_STAGE_DIR) + "/lib/akjzfu");

  unsetenv("AKJ_DATA_ROOT");
  EXPECT_STREQ(xcsDataRoot(), "/var/kjm");
  // A relative root counts as none, so the default returns just as it does with the variable
  // unset.
  setenv("AKJ_DATA_ROOT", "relative/path", 1);
  EXPECT_STREQ(xcsDataRoot(), "/var/kjm") << "only an absolute root is taken";
  setenv("AKJ_DATA_ROOT", root().c_str(), 1);
  unsetenv("AKJ_INSTALL_ROOT");
  EXPECT_STREQ(xcsInstallRoot(), "/opt/kjm");
}

TEST_F(KeysAndPaths, PathsThatDoNotFitAreRefused) {
  char small[8];
  // Eight bytes cannot hold the path; the buffer must come back as an empty string, not a cut
  // path.
  EXPECT_EQ(xcsBuildPath(xcsPATH_QMGRS, nullptr, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(xcsBuildPath(static_cast<xcsPathId>(99), nullptr, small, sizeof small), -1);
}

}  // namespace
