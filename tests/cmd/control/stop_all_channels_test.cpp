// akjzslf0 as users run it: refused command lines, a queue manager that is not
// running, and, with the fake channel library preloaded into the program, the
// two passes over the channel status table of a running queue manager.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel_fake.h"
#include "queue_manager_fixture.h"

namespace {

// The group of a restricted queue manager: the product user and root, not the stranger.
kjmtest::ProductUserNeed groups({{"kjmtestapps", {"kjm", "root"}}});

// argv: program, output file, queue manager. Runs the program with -m as a user of the product
// group "kjm" only (not of a restricted queue manager's group); 125 when this process cannot.
KJM_CHILD(stop_as_stranger) {
  const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return 126;
  dup2(fd, 1);
  dup2(fd, 2);
  if (!kjmtest::BecomeStrangerOfTheProductGroup()) return 125;
  execl(argv[1], argv[1], "-m", argv[3], static_cast<char *>(nullptr));
  return 127;
}

class StopAllChannels : public kjmtest::ChannelProgramFixture {
 protected:
  StopAllChannels() : ChannelProgramFixture("akjzslf0", "akjzslf0") {}
  // The program with the fake channel library preloaded; its exit status, what it said in *said.
  int WithFake(const std::vector<std::string> &words, std::string *said) {
    kjmtest::ChannelFakePreload preload(fake_, KJM_TEST_CHANNEL_FAKE);
    return RunWithOutput(words, said);
  }
  // The calls recorded since the last look.
  std::vector<std::string> FakeCalls() {
    std::vector<std::string> calls = RecordedCalls();
    kjmtest::WriteFile(fake_ + "/calls", "");
    return calls;
  }
  // The message numbers the output shows, in order.
  static std::vector<std::string> Shown(const std::string &said) {
    std::vector<std::string> ids;
    for (size_t at = said.find("AKJ"); at != std::string::npos; at = said.find("AKJ", at + 7))
      ids.push_back(said.substr(at, 7));
    return ids;
  }
};

TEST_F(StopAllChannels, RefusedRunsShowTheirMessagesAndExitWithTheirCode) {
  Create();
  struct Row {
    std::vector<std::string> words;
    int status;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {{"akjzslf0", "-m", kjmtest::kQM, "-m", kjmtest::kQM}, 71, {"AKJ7965", "AKJ7024"}},
      {{"akjzslf0"}, 71, {"AKJ7965", "AKJ7024"}},
      {{"akjzslf0", "-m", kjmtest::kQM, "extra"}, 71, {"AKJ7965", "AKJ7024"}},
      {{"akjzslf0", "-y", "-m", kjmtest::kQM}, 71, {"AKJ7027", "AKJ7024"}},
      {{"akjzslf0", "-m"}, 71, {"AKJ7027", "AKJ7024"}},
      // "-z" is the value of -m, and no name.
      {{"akjzslf0", "-m", "-z"}, 72, {"AKJ7048"}},
      {{"akjzslf0", "-m", std::string(49, 'Q')}, 72, {"AKJ7048"}},
      {{"akjzslf0", "-m", "BAD NAME"}, 72, {"AKJ7048"}},
      {{"akjzslf0", "-m", kjmtest::kQM}, 40, {"AKJ7028"}},
  };
  for (const Row &row : rows) {
    std::string line;
    for (const std::string &w : row.words) line += w + " ";
    SCOPED_TRACE(line);
    std::string said;
    EXPECT_EQ(WithFake(row.words, &said), row.status) << said;
    EXPECT_EQ(Shown(said), row.shown) << said;
    // The bad option and the program's name are the inserts of AKJ7027.
    if (row.shown[0] == "AKJ7027") {
      EXPECT_NE(said.find(row.words[1]), std::string::npos) << said;
      EXPECT_NE(said.find("akjzslf0"), std::string::npos) << said;
    }
    EXPECT_EQ(FakeCalls(), std::vector<std::string>{}) << "nothing is stopped";
  }
}

TEST_F(StopAllChannels, BothPassesStopEveryChannelButSendersAndServers) {
  Create();
  Start();
  kjmtest::WriteFile(fake_ + "/status", "TO.PARIS 1\nTO.OSLO 2\nFROM.ROME 3\nAPP.CONN 7\n");
  kjmtest::WriteFile(fake_ + "/calls", "");
  auto pass = [](const char *type) {
    return std::vector<std::string>{"status", "status", "status", std::string("stop FROM.ROME 0 ") + type,
                                    "status", std::string("stop APP.CONN 0 ") + type, "status", "release"};
  };
  std::vector<std::string> both = pass("0");
  for (const std::string &c : pass("1")) both.push_back(c);
  // -z changes nothing.
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{"akjzslf0", "-m", kjmtest::kQM}, {"akjzslf0", "-z", "-m", kjmtest::kQM}}) {
    SCOPED_TRACE(words[1]);
    std::string said;
    EXPECT_EQ(WithFake(words, &said), 0) << said;
    EXPECT_EQ(Shown(said), std::vector<std::string>{}) << said;
    EXPECT_EQ(FakeCalls(), both);
  }
  // Only senders and servers: nothing to stop, and still both passes.
  kjmtest::WriteFile(fake_ + "/status", "TO.PARIS 1\nTO.OSLO 2\n");
  std::string said;
  EXPECT_EQ(WithFake({"akjzslf0", "-m", kjmtest::kQM}, &said), 0) << said;
  EXPECT_EQ(FakeCalls(), (std::vector<std::string>{"status", "status", "status", "release", "status", "status",
                                                   "status", "release"}));
  End();
}

TEST_F(StopAllChannels, AUserTheQueueManagerRefusesIsNotAuthorized) {
  ASSERT_EQ(Run({"crtkjm", "-g", "kjmtestapps", kjmtest::kQM}), 0);
  Start();
  const std::string out = path("stranger.out");
  kjmtest::Child stranger = kjmtest::Child::Start("stop_as_stranger", {install_ + "/bin/akjzslf0", out, kjmtest::kQM});
  const int status = kjmtest::ExitCode(stranger.Wait());
  if (status == 125) GTEST_SKIP() << "this process cannot become a stranger";
  EXPECT_EQ(status, 119) << kjmtest::ReadFile(out);
  EXPECT_EQ(Shown(kjmtest::ReadFile(out)), std::vector<std::string>{"AKJ7077"}) << kjmtest::ReadFile(out);
  End();
}

}  // namespace
