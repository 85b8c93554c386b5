// The exit codes of the control commands: both tables, and the message a
// command shows for its exit code.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common_services.h"
#include "exit_codes.h"
#include "kjm_test.h"

namespace {

// One call of a mapping function: the word is passed by address and overwritten, so in is its
// value before the call and out the value expected after it. Both tables below use it, in opposite
// directions.
struct Row {
  uint32_t in, out;
};

TEST(ExitCodes, ReturnAndReasonCodesMapToTheirExitCodes) {
  // Mostly the code's low digits become the exit code: 0x20007018 gives 0x18, or 24, and
  // 0x20007207 gives 0x207, or 519, so a result can exceed a byte. Reason codes give the same
  // result bare or under 0x2080: 2035 is 0x7F3, and 0x208007F3 also gives 119. The rest give 71,
  // as 0x10007005 does although 0x7005 gives 5.
  const Row rows[] = {
      {0, 0},          {0x7001, 1},      {0x7005, 5},         {0x70FE, 254},      {0x70FF, 71},
      {0x7000, 71},    {2035, 119},      {0x208007F3, 119},   {2056, 70},         {0x20800808, 70},
      {2058, 72},      {0x2080080A, 72}, {2059, 40},          {0x2080080B, 40},   {2071, 69},
      {0x20800817, 69}, {2085, 133},     {0x20800825, 133},   {2162, 49},         {0x20800872, 49},
      {0x10007020, 32}, {0x20007018, 24}, {0x20007022, 34},   {0x20007023, 35},   {0x20007055, 85},
      {0x20007069, 105}, {0x20007087, 135}, {0x20007090, 71}, {0x20007091, 145},  {0x20007094, 148},
      {0x20007097, 151}, {0x20007098, 71}, {0x20007207, 519}, {0x20807070, 112},  {0x40007072, 114},
      {0x20800893, 71}, {0x40406110, 71}, {0x10007005, 71},
  };
  for (const Row &r : rows) {
    uint32_t code = r.in;
    zutMapRCTo8bit(&code);
    EXPECT_EQ(code, r.out) << std::hex << r.in;
  }
}

TEST(ExitCodes, ExitCodesMapBackToTheMessagesThatTellOfThem) {
  // This is no inverse of the first table: 0x7005 maps to 5, but 5 maps back to 0x10008107. An
  // exit code without a message of its own is put under 0x20007000, as 200, or 0xC8, gives
  // 0x200070C8.
  const Row rows[] = {
      {0, 0},            {3, 0x8106},       {5, 0x10008107},   {7, 0x8109},       {8, 0x20008110},
      {0x10, 0x20008118}, {0x18, 0x20007018}, {0x20, 0x10007020}, {0x22, 0x20007022}, {0x23, 0x20007023},
      {0x28, 0x20008146}, {0x30, 0x7030},     {0x31, 0x10008108}, {0x45, 0x20008103}, {0x46, 0x20008153},
      {0x47, 0x20008101}, {0x48, 0x20007048}, {0x49, 0x8001},     {0x50, 0x8002},     {0x51, 0x8003},
      {0x52, 0x8004},     {0x55, 0x20007055}, {0x69, 0x20007069}, {0x70, 0x20807070}, {0x72, 0x40007072},
      {0x9B, 0x20008070}, {0x9C, 0x20008071}, {0x9D, 0x20008069}, {0x207, 0x20007207}, {200, 0x200070C8},
      {1, 0x20007001},
  };
  for (const Row &r : rows) {
    uint32_t code = r.in;
    zutMapRCFrom8bit(&code);
    EXPECT_EQ(code, r.out) << std::dec << r.in;
  }
}

class CommandErrors : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
  }
  void TearDown() override {
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }
  // Points descriptor 2 at a file for the one call and returns what was written. O_TRUNC keeps the
  // text of an earlier case out of the result, and the saved duplicate brings the real stderr
  // back.
  std::string Shown(uint32_t exitCode, ReturnCode reported) {
    int saved = dup(2);
    int fd = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    // Both numeric inserts are 0, so a number in the shown text must come from the reported code.
    zutDisplayCSPError(mini_, exitCode, reported, MessageInserts{{'X', 'M', 'S', 'A'}, 0, 0, nullptr, nullptr, nullptr});
    dup2(saved, 2);
    close(saved);
    return kjmtest::ReadFile(path("stderr"));
  }
  SubpoolHandle mini_{};
};

TEST_F(CommandErrors, ExitCodeShowsItsMessageOrTheReportedCodesOwn) {
  const struct {
    uint32_t exitCode;
    ReturnCode reported;
    const char *text;  // empty: nothing shown
  } cases[] = {
      {0, 0x20800893, ""},
      {5, 0, "The queue manager is running."},
      // A reported code that is a message of its own is that message.
      {71, 0x20007018, "The queue manager has ended, but processes are still connected to it."},
      // Otherwise the exit code's message, with the reported code as insert.
      {71, 0x20800893, "An unexpected error occurred (545261715)."},
      {71, 0x1234, "An unexpected error occurred (4660)."},
      {24, 0x20007018, "The queue manager has ended, but processes are still connected to it."},
  };
  for (const auto &c : cases) {
    const std::string shown = Shown(c.exitCode, c.reported);
    // Finding an empty string succeeds in every text, so silence needs a comparison of its own.
    if (*c.text == '\0') {
      EXPECT_EQ(shown, "") << c.exitCode;
    } else {
      EXPECT_NE(shown.find(c.text), std::string::npos) << c.exitCode << " " << std::hex << c.reported << ": " << shown;
    }
  }
}

}  // namespace
