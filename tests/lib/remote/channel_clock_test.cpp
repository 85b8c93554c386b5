// The channel clock: the test time scale shortens every nominal wait, and a
// clock a test installs takes the waits over.
#include "timing/channel_clock.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "kjm_test.h"

namespace {

class ChannelClockTest : public kjmtest::KjmTest {};

// The scale is read once per process, so it is tried in a fresh one.
KJM_CHILD(scaled_pause) {
  setenv("KJM_CHANNEL_TIME_SCALE", argv[1], 1);
  if (rrxScaledMs(2000) != static_cast<uint64_t>(std::atoll(argv[2]))) return 10;
  if (rrxScaledMs(0) != 0) return 11;
  long long expected = std::atoll(argv[2]);
  if (expected >= 2000) return 0;  // unscaled: the wait itself is not worth its time here
  auto start = std::chrono::steady_clock::now();
  rrxClockSleepMs(2000);
  auto took = std::chrono::steady_clock::now() - start;
  return took >= std::chrono::milliseconds(expected) ? 0 : 12;
}

TEST_F(ChannelClockTest, TheTestScaleShortensEveryNominalWait) {
  struct {
    const char *scale;
    const char *expected;
  } cases[] = {{"0.01", "20"}, {"0.0001", "1"}, {"nonsense", "2000"}, {"-3", "2000"}};
  for (const auto &c : cases) {
    kjmtest::Child child = kjmtest::Child::Start("scaled_pause", {c.scale, c.expected});
    int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.scale << " status " << status;
  }
}

uint64_t now = 0;
uint64_t FakeNow(void *) { return now; }
void FakeSleep(void *, uint64_t ms) { now += ms; }

TEST_F(ChannelClockTest, AnInstalledClockTakesTheWaitsOver) {
  const ChannelClock fake = {FakeNow, FakeSleep, nullptr};
  rrxSetChannelClock(&fake);
  auto start = std::chrono::steady_clock::now();
  rrxClockSleepMs(60000);
  EXPECT_EQ(rrxClockNowMs(), 60000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  rrxSetChannelClock(nullptr);
  uint64_t a = rrxClockNowMs();
  rrxClockSleepMs(20);
  EXPECT_GE(rrxClockNowMs(), a + 19);
}

}  // namespace
