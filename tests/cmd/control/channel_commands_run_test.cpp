// The channel commands of runkjsc against a running queue manager and the real channel library:
// a stop of a channel that never ran is kept and shows in its status, a second one says the channel
// is not active, a start lifts the stop and runs the channel's program, a ping reaches for the
// partner, and a start of a channel defined nowhere says so. A recording program stands in for
// runkjchl, so that the start shows without a partner.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "application.h"
#include "command_output.h"
#include "recorded_starts.h"
#include "kjm_rc.h"

namespace {


class ChannelCommandsRun : public kjmtest::RecordedStartsFixture {
 protected:
  void SetUp() override {
    RecordedStartsFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(LinkStaged("runkjsc"));
    // runkjsc reads its script on standard input.
    const std::string script = path("install/bin/runkjsc-script");
    kjmtest::WriteFile(script, "#!/bin/sh\nin=$1\nshift\nexec \"$(dirname \"$0\")/runkjsc\" \"$@\" < \"$in\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // Channel operations are an administrator's: the commands run as the product's user, as installed.
    ASSERT_NO_FATAL_FAILURE(RunQueueManagerAsProduct());
    if (IsSkipped()) return;
    // Every message shows as its number and inserts.
    ASSERT_NO_FATAL_FAILURE(RemoveCatalogue());
    Create();
    Start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Steps("defaults,processdefaults"), 0);
  }
  // What the script showed; its exit status in *status.
  std::string Script(const std::string &script, int *status) {
    kjmtest::WriteFile(path("script.in"), script);
    *status = Wait(Spawn({"runkjsc-script", path("script.in"), "-m", kjmtest::kQM}, "", path("script.out")));
    return kjmtest::ReadFile(path("script.out"));
  }
};

TEST_F(ChannelCommandsRun, StartStopAndPingRunThroughTheChannelLibrary) {
  if (HasFatalFailure() || IsSkipped()) return;
  int status = -1;
  const std::string said = Script(
      "DEFINE QLOCAL(XQ.TO.PEER) USAGE(XMITQ)\n"
      "DEFINE CHANNEL(TO.PEER) CHLTYPE(SDR) CONNAME('127.0.0.1(1)') XMITQ(XQ.TO.PEER) TRPTYPE(TCP)\n"
      "STOP CHANNEL(TO.PEER)\n"
      "DISPLAY CHSTATUS(TO.PEER) STATUS\n"
      "STOP CHANNEL(TO.PEER)\n"
      "START CHANNEL(TO.PEER)\n"
      "PING CHANNEL(TO.PEER)\n"
      "START CHANNEL(NO.SUCH)\n",
      &status);
  // Each command's outcome is one message whose first insert is the command's code: 0x8006 queue and
  // 0x8014 channel defined, 0x8019 stop and 0x8018 start accepted, 0x8417 the status shown, the
  // library's own codes for the rest.
  std::vector<long> outcomes;
  for (const kjmtest::Message &m : kjmtest::Messages(said))
    if (m.id == 0x20008101 && outcomes.size() < 8) outcomes.push_back(m.arith1);
  const std::vector<long> expected = {0x8006, 0x8014, 0x8019, 0x8417, rrcW_CHANNEL_NOT_ACTIVE, 0x8018,
                                      // Nobody listens on the partner's port; the channel is defined nowhere.
                                      rrcE_HOST_NOT_AVAILABLE, urcMS_CHANNEL_NOT_FOUND};
  EXPECT_EQ(outcomes, expected) << said;
  EXPECT_NE(said.find("STATUS(STOPPED)"), std::string::npos) << said;
  EXPECT_EQ(status, 10) << said;
  // Only the start ran the channel's program, with the stop lifted.
  EXPECT_EQ(Started(1), Agent("TO.PEER"));
  End();
}

}  // namespace
