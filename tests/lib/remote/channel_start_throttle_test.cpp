// The throttle of channel starts: how many starts a second a short interval lets through, and how
// long a long interval makes the next start wait.
#include <vector>

#include <gtest/gtest.h>

#include "initiator/channel_start_throttle.h"

namespace {

// Starts asked for at the given seconds: the throttle's answer to each.
std::vector<int32_t> Answers(int32_t intervalMs, const std::vector<int32_t> &at) {
  StartThrottle t{intervalMs, 0, 0};
  std::vector<int32_t> said;
  for (int32_t now : at) said.push_back(rriCheckStartAt(&t, now));
  return said;
}

TEST(ChannelStartThrottle, ShortAndLongIntervalsByTheTableOfCases) {
  const int32_t s = 1000000;
  struct Row {
    const char *what;
    int32_t intervalMs;
    std::vector<int32_t> at, answers;
  } rows[] = {
      {"no interval: every start", rriNO_START_INTERVAL, {s, s, s, s, s}, {0, 0, 0, 0, 0}},
      {"300 ms: three a second, the fourth waits a second", 300, {s, s, s, s, s + 1}, {0, 0, 0, 1, 0}},
      {"300 ms: a new second counts afresh", 300, {s, s, s, s + 1, s + 1, s + 1, s + 1}, {0, 0, 0, 0, 0, 0, 1}},
      {"999 ms: one a second", 999, {s, s, s + 1}, {0, 1, 0}},
      {"5000 ms: the wait is five less the seconds passed", 5000, {s, s, s + 1, s + 4, s + 5, s + 6},
       {0, 5, 4, 1, 0, 4}},
      {"1500 ms: one whole second is not enough, two are", 1500, {s, s + 1, s + 2}, {0, 0, 0}},
      {"a clock set back waits no longer than the interval", 5000, {s, s - 100}, {0, 0}},
  };
  for (const Row &r : rows) EXPECT_EQ(Answers(r.intervalMs, r.at), r.answers) << r.what;
}

}  // namespace
