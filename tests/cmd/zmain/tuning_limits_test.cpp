// The limits of the tuning parameters: defaults for words not given, steps
// rounded toward zero, minimums and maximums, the extension size that follows
// the initial set size, and the agent-class words.
#include <gtest/gtest.h>

#include "kjm_test.h"
#include "tuning_limits.h"

namespace {

// Stored in a word it is cast to uint32_t and becomes 0xFFFFFFFF, and the rows that use it expect
// the default of that word.
constexpr int32_t kNotGiven = -1;

// A table with no word given, so that a test sets just the words it is about and the limits must
// supply the rest.
TuningParameters Unset() {
  TuningParameters t;
  for (uint32_t &w : t.Word) w = zutTUNING_NOT_GIVEN;
  return t;
}

class TuningLimits : public kjmtest::KjmTest {};

// A row gives one word and the value expected of it. Read together, the heartbeat rows show the
// order of the rules: 599 is rounded down to 595, while 0 and -7 end at the minimum 10, so the
// bounds have the last say over the rounding.
TEST_F(TuningLimits, EachWordIsDefaultedRoundedAndBounded) {
  const struct {
    uint32_t word;
    // Signed, so that a row can give a negative such as -7; the cast to the unsigned word and back
    // keeps the value.
    int32_t given, expected;
  } cases[] = {
      {zutTUNING_EC_HEARTBEAT_LEN, kNotGiven, 10},
      {zutTUNING_EC_HEARTBEAT_LEN, 13, 10},
      {zutTUNING_EC_HEARTBEAT_LEN, 1000, 600},
      {zutTUNING_EC_HEARTBEAT_LEN, 0, 10},
      {zutTUNING_EC_HEARTBEAT_LEN, -7, 10},
      {zutTUNING_EC_HEARTBEAT_LEN, 599, 595},
      {zutTUNING_EC_END_IPCC_WAIT_LEN, kNotGiven, 100},
      {zutTUNING_EC_END_IPCC_WAIT_LEN, 59, 60},
      {zutTUNING_EC_END_IPCC_WAIT_LEN, 125, 120},
      {zutTUNING_EC_END_AGENT_WAIT_LEN, kNotGiven, 36},
      {zutTUNING_EC_END_AGENT_WAIT_LEN, 7, 8},
      {zutTUNING_EC_END_AGENT_WAIT_LEN, 103, 100},
      {zutTUNING_EC_END_PAUSE_LEN, kNotGiven, 5},
      {zutTUNING_EC_END_PAUSE_LEN, 0, 1},
      {zutTUNING_EC_END_PAUSE_LEN, 7, 7},
      {zutTUNING_EC_END_PAUSE_LEN, 11, 10},
      {zutTUNING_IPCC_SEND_SIZE, kNotGiven, 8192},
      {zutTUNING_IPCC_SEND_SIZE, 10000, 8192},
      {zutTUNING_IPCC_RECEIVE_SIZE, 1, 4096},
      {zutTUNING_IPCC_RECEIVE_SIZE, 300000, 262144},
      {zutTUNING_IPCC_INIT_SET_SIZE, kNotGiven, 100000},
      {zutTUNING_IPCC_INIT_SET_SIZE, 50000, 40000},
      {zutTUNING_IPCC_EC_SET_SIZE, kNotGiven, 1000000},
      {zutTUNING_IPCC_EC_SET_SIZE, 5000000, 4000000},
      {zutTUNING_IPCC_EC_PRIM_SET_SIZE, kNotGiven, 64000},
      {zutTUNING_IPCC_EC_PRIM_SET_SIZE, 7999, 8000},
      {zutTUNING_AGENT_HEARTBEAT_LEN, kNotGiven, 10},
      {zutTUNING_APPL_HEARTBEAT_LEN, 601, 600},
      {zutTUNING_CLWL_MAX_CALLS, kNotGiven, 100},
      {zutTUNING_CLWL_MAX_CALLS, 9, 10},
      {zutTUNING_CLWL_MAX_CALLS, 123457, 100000},
      {zutTUNING_REFRESH_TIME, kNotGiven, 2332800},
      {zutTUNING_REFRESH_TIME, 0, 1},
      {zutTUNING_SUB_LIFETIME, kNotGiven, 2592000},
      {zutTUNING_PUB_LIFETIME, 40000000, 31536000},
      {zutTUNING_GRACE_TIME, kNotGiven, 5184000},
      {zutTUNING_MAINTAIN_TIME, kNotGiven, 3600},
      {zutTUNING_MAINTAIN_TIME, 12345, 12345},
  };
  for (const auto &c : cases) {
    // A fresh table for each row, or a word limited by an earlier row would still be there.
    TuningParameters t = Unset();
    t.Word[c.word] = static_cast<uint32_t>(c.given);
    ASSERT_EQ(zxcApplyTuningLimits(&t), 0u);
    EXPECT_EQ(static_cast<int32_t>(t.Word[c.word]), c.expected) << "word " << c.word << " given " << c.given;
    // The word now holds the limited value, and limiting it again must not move it: 599 became 595
    // and has to stay 595.
    EXPECT_EQ(zxcTuningValue(&t, c.word), c.expected) << "limited again, word " << c.word;
  }
}

// The extension is rounded to whole initial sets after the initial size has itself been limited.
// With 50000/90000 the initial size becomes 40000 and the extension 2 x 40000 = 80000; rounding by
// the given 50000 would leave 50000.
TEST_F(TuningLimits, TheExtensionSizeFollowsTheLimitedInitialSetSize) {
  const struct {
    // An extension of 30000 is raised to one initial set of 40000, and the default 1100000 becomes
    // 27 x 40000 = 1080000. The maximum comes last: 4500000 is no multiple of 1000000.
    int32_t init, extension, expectedInit, expectedExtension;
  } cases[] = {
      {kNotGiven, kNotGiven, 100000, 1100000},
      {50000, 90000, 40000, 80000},
      {40000, 30000, 40000, 40000},
      {50000, kNotGiven, 40000, 1080000},
      {1000000, 9000000, 1000000, 4500000},
  };
  for (const auto &c : cases) {
    TuningParameters t = Unset();
    t.Word[zutTUNING_IPCC_INIT_SET_SIZE] = static_cast<uint32_t>(c.init);
    t.Word[zutTUNING_IPCC_EXTENSION_SIZE] = static_cast<uint32_t>(c.extension);
    // Before anything is written, the value of one word already is the one it gets.
    EXPECT_EQ(zxcTuningValue(&t, zutTUNING_IPCC_EXTENSION_SIZE), c.expectedExtension) << c.init << "/" << c.extension;
    ASSERT_EQ(zxcApplyTuningLimits(&t), 0u);
    EXPECT_EQ(static_cast<int32_t>(t.Word[zutTUNING_IPCC_INIT_SET_SIZE]), c.expectedInit);
    EXPECT_EQ(static_cast<int32_t>(t.Word[zutTUNING_IPCC_EXTENSION_SIZE]), c.expectedExtension)
        << c.init << "/" << c.extension;
  }
}

// The three words of a class depend on one another: class 0 gives 70 for the first and 10 for the
// second, and the first comes out as 10, no higher than the second.
TEST_F(TuningLimits, AgentClassWordsAreLimitedPerClass) {
  TuningParameters t = Unset();
  // Classes: not given, beyond the three, the third.
  t.Word[zutTUNING_AGENT_CLASS_MAP + 1] = 7;
  // The third class is index 2, the highest one, so it stays, while the 7 above is brought down to
  // it.
  t.Word[zutTUNING_AGENT_CLASS_MAP + 2] = 2;
  // Class index 0 given (70,10,0); class 1 (0,100,20000); class 2 not given.
  const uint32_t first = zutTUNING_AGENT_CLASS_LIMIT, second = first + 3, third = first + 6;
  t.Word[first] = 70;
  t.Word[second] = 10;
  t.Word[third] = 0;
  t.Word[first + 1] = 0;
  t.Word[second + 1] = 100;
  t.Word[third + 1] = 20000;
  ASSERT_EQ(zxcApplyTuningLimits(&t), 0u);
  // Rows are classes and columns are limits, the other way round from the table's own layout. The
  // last row, with nothing given, shows the defaults.
  const uint32_t expected[][3] = {{10, 10, 1}, {1, 64, 9999}, {63, 64, 500}};
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(t.Word[first + c], expected[c][0]) << "class " << c;
    EXPECT_EQ(t.Word[second + c], expected[c][1]) << "class " << c;
    EXPECT_EQ(t.Word[third + c], expected[c][2]) << "class " << c;
  }
  EXPECT_EQ(t.Word[zutTUNING_AGENT_CLASS_MAP], 0u);
  EXPECT_EQ(t.Word[zutTUNING_AGENT_CLASS_MAP + 1], 2u);
  EXPECT_EQ(t.Word[zutTUNING_AGENT_CLASS_MAP + 2], 2u);
}

// Applying the limits must not write to these words, neither to bound a given value nor to fill in
// a default.
TEST_F(TuningLimits, ThePlugSetSizeAndTheWordsOfOthersAreLeftAsGiven) {
  TuningParameters t = Unset();
  t.Word[zutTUNING_EC_PLUG_MEM_SET_SIZE] = 5000;
  t.Word[0] = 12345;  // KernelMemSetSize: the kernel's
  ASSERT_EQ(zxcApplyTuningLimits(&t), 0u);
  EXPECT_EQ(t.Word[zutTUNING_EC_PLUG_MEM_SET_SIZE], 5000u);
  // The value asked for is limited although the stored word is not: 5000 stays in the table and
  // 4096 is returned.
  EXPECT_EQ(zxcTuningValue(&t, zutTUNING_EC_PLUG_MEM_SET_SIZE), 4096);
  EXPECT_EQ(t.Word[0], 12345u);
  // A word left out stays marked as not given, so its owner can still tell that nobody set it.
  EXPECT_EQ(t.Word[16], zutTUNING_NOT_GIVEN);  // KJGETHeartBeatLen
}

}  // namespace
