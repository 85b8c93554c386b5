// The cluster repository manager akjrrmfa as the queue manager runs it: its start and end with the
// queue manager, its command line, and the checks every request on the command queue passes.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "application.h"
#include "exit_status.h"
#include "kjm_rc.h"
#include "cache/cache_internal.h"
#include "repository_requests.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

RequestHeader Sound(int32_t command) { return {1, 36, 1, command, 1, 1, 0, 0, 0}; }

// ---- the checks, without a queue manager ------------------------------------------------------

TEST(RepositoryRequestChecks, EachFieldIsCheckedInOrder) {
  struct Case {
    const char *what;
    const char *format;
    int32_t RequestHeader::*field;
    int32_t value;
    int32_t length;
    int32_t failed;
  } cases[] = {
      {"sound, 36 bytes, no parameters", "KJADMIN ", nullptr, 0, 36, 0},
      {"another format", "KJSTR   ", nullptr, 0, 36, 1},
      {"shorter than the header", "KJADMIN ", nullptr, 0, 35, 2},
      {"StrucLength", "KJADMIN ", &RequestHeader::StrucLength, 40, 36, 3},
      {"Type", "KJADMIN ", &RequestHeader::Type, 2, 36, 4},
      {"Version", "KJADMIN ", &RequestHeader::Version, 2, 36, 5},
      {"MsgSeqNumber 2", "KJADMIN ", &RequestHeader::MsgSeqNumber, 2, 36, 6},
      {"Control 0", "KJADMIN ", &RequestHeader::Control, 0, 36, 7},
      {"ParameterCount negative", "KJADMIN ", &RequestHeader::ParameterCount, -1, 36, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RequestHeader h = Sound(1000);
    if (c.field != nullptr) h.*c.field = c.value;
    EXPECT_EQ(rrmCheckRequest(c.format, &h, c.length), c.failed);
  }
  EXPECT_EQ(rrmCheckRequest("KJADMIN ", nullptr, 36), 2);
}

// ---- the program -----------------------------------------------------------------------------

class RepositoryManager : public QueueManagerFixture {
 protected:
  std::string Program() const { return std::string(KJM_STAGE_DIR) + "/bin/akjrrmfa"; }
  size_t Running() const {
    size_t n = 0;
    for (pid_t p : Processes()) {
      const std::string comm = kjmtest::ReadFile("/proc/" + std::to_string(p) + "/comm");
      if (comm == "akjrrmfa\n") ++n;
    }
    return n;
  }
  size_t Count(const std::string &text, const std::string &what) const {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(RepositoryManager, AnUnknownOptionIsALogicErrorWithStatus20) {
  const std::string command = Program() + " -x > " + path("out.txt") + " 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 20);
  EXPECT_NE(kjmtest::ReadFile(path("out.txt")).find("Logic Error"), std::string::npos);
}

// Connects to the running queue manager's cache as a reader: 0 when its header has flag argv[1] set.
KJM_CHILD(cache_flag_set) {
  const uint32_t flag = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, kjmtest::kQM);
  wa.Hconn = static_cast<int32_t>(app.hconn);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 0) != 0) return 11;
  const bool set = (h->Header->Flags & flag) != 0;
  if (rfxDisconnectCache(&wa, h) != 0) return 12;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return set ? 0 : 1;
}

TEST_F(RepositoryManager, StartsWithTheQueueManagerOwnsAReadyCacheAndEndsAtTheEndCommand) {
  Create();
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  EXPECT_EQ(Running(), 1u);
  ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find("AKJ9410") != std::string::npos; }))
      << ErrorLog();
  EXPECT_EQ(kjmtest::ExitCode(Child::Start("cache_flag_set", {std::to_string(rfxHF_READY)}).Wait()), 0);
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
  const std::string log = ErrorLog();
  EXPECT_EQ(Count(log, "AKJ9410"), 1u) << log;
  EXPECT_EQ(Count(log, "AKJ9411"), 1u) << log;
  EXPECT_EQ(Count(log, "AKJ9448"), 0u) << log;
  EXPECT_EQ(Count(log, "AKJ5008"), 0u) << "the repository manager ended of itself: " << log;
  EXPECT_EQ(Running(), 0u);
}

}  // namespace
