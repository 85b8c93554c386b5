// The commands that work on the files of a running queue manager's objects: dspkjfls shows the
// file of each object a name matches.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "queue_manager_fixture.h"

namespace {

using kjmtest::ReadFile;

struct Block {
  std::string kind, name, path;
};

// The blocks dspkjfls printed: a kind word and name, the file's path, an empty line.
std::vector<Block> Blocks(const std::string &out) {
  static const std::regex block("(CATALOGUE|QMGR|PROCESS|QALIAS|QLOCAL|QMODEL|QREMOTE|NAMELIST) *([^\n]*)\n(/[^\n]*)\n\n");
  std::vector<Block> blocks;
  for (std::sregex_iterator i(out.begin(), out.end(), block), end; i != end; ++i)
    blocks.push_back({(*i)[1].str(), (*i)[2].str(), (*i)[3].str()});
  return blocks;
}

class ObjectFileCommands : public kjmtest::QueueManagerFixture {
 protected:
  std::string QMgrDirectory() const { return path(std::string("qmgrs/") + kjmtest::kDir); }
};

TEST_F(ObjectFileCommands, DspkjflsShowsTheFileOfEachMatchingObjectAndEveryOutcomeExitsZero) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string out;
  const std::string qm = kjmtest::kQM;

  ASSERT_EQ(RunWithOutput({"dspkjfls", "-m", qm, "SYSTEM.DEFAULT.LOCAL.QUEUE"}, &out), 0);
  EXPECT_EQ(out.rfind("Display file names\n\n", 0), 0u) << out;
  std::vector<Block> blocks = Blocks(out);
  ASSERT_EQ(blocks.size(), 1u) << out;
  EXPECT_EQ(blocks[0].kind, "QLOCAL");
  EXPECT_EQ(blocks[0].name, "SYSTEM.DEFAULT.LOCAL.QUEUE");
  struct stat st;
  EXPECT_EQ(stat(blocks[0].path.c_str(), &st), 0) << blocks[0].path;
  EXPECT_EQ(blocks[0].path.rfind(QMgrDirectory() + "/", 0), 0u) << blocks[0].path;

  // Every kind of queue the generic name matches, aliases first.
  ASSERT_EQ(RunWithOutput({"dspkjfls", "-m", qm, "-t", "q", "SYSTEM.*"}, &out), 0);
  blocks = Blocks(out);
  ASSERT_GT(blocks.size(), 2u) << out;
  EXPECT_EQ(blocks.front().kind, "QALIAS") << out;
  const std::vector<std::string> order = {"QALIAS", "QLOCAL", "QMODEL", "QREMOTE"};
  size_t at = 0;
  for (const Block &b : blocks) {
    while (at < order.size() && order[at] != b.kind) ++at;
    ASSERT_LT(at, order.size()) << b.kind << " " << b.name << " out of order:\n" << out;
    EXPECT_EQ(b.name.rfind("SYSTEM.", 0), 0u) << b.name;
    EXPECT_EQ(stat(b.path.c_str(), &st), 0) << b.path;
  }

  // Every object: the catalogue and the queue manager first.
  ASSERT_EQ(RunWithOutput({"dspkjfls", "-m", qm, "*"}, &out), 0);
  blocks = Blocks(out);
  ASSERT_GT(blocks.size(), 2u) << out;
  EXPECT_EQ(blocks[0].kind + " " + blocks[0].name, "CATALOGUE Object catalogue") << out;
  EXPECT_EQ(blocks[1].kind, "QMGR") << out;

  ASSERT_EQ(RunWithOutput({"dspkjfls", "-m", qm, "-t", "qmgr", "ANY.NAME"}, &out), 0);
  blocks = Blocks(out);
  ASSERT_EQ(blocks.size(), 1u) << out;
  EXPECT_EQ(blocks[0].kind, "QMGR");
  EXPECT_EQ(blocks[0].name, "Queue manager object");
  EXPECT_EQ(stat(blocks[0].path.c_str(), &st), 0) << blocks[0].path;

  struct Refused {
    std::vector<std::string> words;
    const char *message;
    bool usage;
  } refused[] = {
      {{"dspkjfls", "-m", qm, "NO.SUCH.*"}, "No objects were processed.", false},
      {{"dspkjfls", "-m", qm, "-t", "queues", "SYSTEM.*"}, "Argument t of", true},
      {{"dspkjfls", "-m", qm, "A", "B"}, "The number of arguments is not right.", true},
      {{"dspkjfls", "-m", qm}, "The number of arguments is not right.", true},
      {{"dspkjfls", "-x", "SYSTEM.*"}, "Argument -x of", true},
      // Cut to 48 it would name another queue manager.
      {{"dspkjfls", "-m", qm + std::string(49 - qm.size(), 'X'), "SYSTEM.*"}, "The queue manager name is not valid or not known.", false},
  };
  for (const Refused &r : refused) {
    EXPECT_EQ(RunWithOutput(r.words, &out), 0) << r.words.back();
    EXPECT_NE(out.find(r.message), std::string::npos) << r.words.back() << ": " << out;
    EXPECT_EQ(out.find("Usage: dspkjfls") != std::string::npos, r.usage) << r.words.back() << ": " << out;
    EXPECT_TRUE(Blocks(out).empty()) << out;
  }
  EXPECT_EQ(RunWithOutput({"dspkjfls", "?"}, &out), 0);
  EXPECT_NE(out.find("Usage: dspkjfls"), std::string::npos) << out;
  End();
}

}  // namespace
