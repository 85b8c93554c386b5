// The controller's command line and kjs.ini: options in any order, the
// name's limits, the default queue manager never taken for -m, and the
// refusal of an unknown option.
#include <string>
#include <vector>

#include "execution_controller.h"
#include "kjm_test.h"

namespace kjmtest {
namespace {

class CommandLine : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    WriteFile(path("kjs.ini"), "AllQueueManagers:\n   DefaultPrefix=" + root() +
                                   "\nDefaultQueueManager:\n   Name=QM1\nQueueManager:\n   Name=QM1\n   Prefix=" +
                                   root() + "\n   Directory=QM1!d\n");
  }
  struct Parsed {
    ReturnCode rc;
    std::string name, defaultName, prefix, directory;
    uint32_t create;
  };
  Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "akjzxma0");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char name[zutQM_NAME_LENGTH + 1], defaultName[zutQM_NAME_LENGTH + 1], directory[zutQM_NAME_LENGTH + 1];
    char prefix[zutPREFIX_LENGTH + 1];
    uint32_t create = 9;
    const ReturnCode rc =
        zxcGetECParms(static_cast<int>(args.size()), argv.data(), name, defaultName, prefix, directory, &create);
    return {rc, name, defaultName, prefix, directory, create};
  }
};

TEST_F(CommandLine, OptionsAreReadInAnyOrderAndTheNameIsAtMost48Characters) {
  struct Case {
    std::vector<std::string> args;
    ReturnCode rc;
    const char *name;
    uint32_t create;
  } const cases[] = {
      {{"-m", "QM1"}, 0, "QM1", 0},
      {{"-c", "-m", "QM1", "-c"}, 0, "QM1", 1},
      {{"-m", "OTHER", "-m", "QM1"}, 0, "QM1", 0},  // a second -m replaces the first
      {{"-m", std::string(48, 'Q')}, 0x7061, nullptr, 0},  // accepted, but kjs.ini does not know it
      {{"-m", std::string(49, 'Q')}, 0x7048, nullptr, 0},
      {{"-c"}, 0x7048, nullptr, 1},  // the default queue manager is never used in place of -m
      {{"-q", "-m", "QM1"}, 0x7024, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.create, c.create);
    if (c.name != nullptr) {
      EXPECT_EQ(p.name, c.name);
      EXPECT_EQ(p.defaultName, "QM1");
      EXPECT_EQ(p.prefix, root());
      EXPECT_EQ(p.directory, "QM1!d");
    }
  }
}

}  // namespace
}  // namespace kjmtest
