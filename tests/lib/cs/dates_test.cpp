// Dates and times: the put date and time, the display and locale forms, the
// millisecond clock and the microsecond sleep.
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common_services.h"
#include "dates.h"
#include "kjm_test.h"

namespace {

// Checks the date and time services in three ways: against fixed expected strings, against the C
// library's gmtime_r, and against the system clock read just before and just after the calls.
// put_date turns the unterminated output fields into a string that the calendar tests can compare.
// The remaining tests cover refused options, a buffer that is too small, and the shortest time a
// sleep may take.
class Dates : public kjmtest::KjmTest {};

// The two fields are exactly 8 characters with no terminator, so the strings must be built with
// explicit lengths.
std::string put_date(int64_t seconds, uint32_t micro) {
  char d[8], t[8];
  xcsFormatPutDateTime(seconds, micro, d, t);
  return std::string(d, 8) + " " + std::string(t, 8);
}

// The last two digits of the time are hundredths of a second, cut off and not rounded: 123456
// microseconds give 12, and 9999 give 00.
TEST_F(Dates, PutDateFollowsTheGregorianCalendar) {
  struct Case {
    int64_t seconds;
    uint32_t micro;
    const char *expected;
  } cases[] = {
      {0, 0, "19700101 00000000"},
      {-1, 990000, "19691231 23595999"},
      {946684799, 990000, "19991231 23595999"},
      {946684800, 0, "20000101 00000000"},
      {951782400 + 3600 * 13 + 61, 123456, "20000229 13010112"},
      {951868800, 9999, "20000301 00000000"},
      {2147472000LL + 11648, 0, "20380119 03140800"},
      {4107456000, 0, "21000228 00000000"},
      {4107542400 - 1, 0, "21000228 23595900"},  // no 29 February in 2100
      {4107542400, 0, "21000301 00000000"},
      {13574563200, 0, "24000229 00000000"},  // but in 2400
  };
  for (const auto &c : cases) EXPECT_EQ(put_date(c.seconds, c.micro), c.expected) << c.seconds;
}

TEST_F(Dates, PutDateAgreesWithTheCalendarEveryDayForFiveCenturies) {
  for (int64_t day = 0; day < 200000; ++day) {
    // The time of day shifts with the day so that hours, minutes and seconds vary too: day 1 adds
    // 7919 seconds, which is 02:11:59.
    int64_t seconds = day * 86400 + (day * 7919) % 86400;
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%04d%02d%02d %02d%02d%02d00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    ASSERT_EQ(put_date(seconds, 0), expected) << "day " << day;
  }
}

TEST_F(Dates, CurrentFormsMatchTheClock) {
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  char pd[8], pt[8], dd[12], dt[8];
  uint32_t words[2];
  ASSERT_EQ(xcsQueryPutDateTime(pd, pt), 0u);
  ASSERT_EQ(xcsQueryDateTime(xcsTIME_UNIVERSAL, dd, dt), 0u);
  ASSERT_EQ(xcsQueryTime(words), 0u);
  gettimeofday(&after, nullptr);

  // Midnight may pass between the two clock readings, so the date of either one is accepted.
  std::string putDate(pd, 8);
  EXPECT_TRUE(putDate == put_date(before.tv_sec, 0).substr(0, 8) ||
              putDate == put_date(after.tv_sec, 0).substr(0, 8));
  // "%Y-%m-%d  " and "%H.%M.%S"
  std::string display(dd, 12);
  EXPECT_EQ(display.substr(0, 4) + display.substr(5, 2) + display.substr(8, 2), putDate.substr(0, 8))
      << display;
  EXPECT_EQ(display.substr(10), "  ");
  EXPECT_EQ(dt[2], '.');
  EXPECT_EQ(dt[5], '.');

  // The first word is the high half of the millisecond count. Both bounds are cut to whole
  // milliseconds as well, so a call within the same millisecond still passes.
  uint64_t ms = (uint64_t{words[0]} << 32) | words[1];
  uint64_t low = uint64_t(before.tv_sec) * 1000 + uint64_t(before.tv_usec) / 1000;
  uint64_t high = uint64_t(after.tv_sec) * 1000 + uint64_t(after.tv_usec) / 1000;
  EXPECT_GE(ms, low);
  EXPECT_LE(ms, high);
}

TEST_F(Dates, UnknownKindWritesNothing) {
  char date[12], time[8], d2[32], t2[32];
  // The fill pattern shows whether a refused call touched the caller's buffers.
  std::memset(date, 'x', sizeof date);
  std::memset(time, 'x', sizeof time);
  std::memset(d2, 'x', sizeof d2);
  EXPECT_EQ(xcsQueryDateTime(3, date, time), static_cast<ReturnCode>(xecU_E_INVALID_OPTION));
  EXPECT_EQ(xcsQueryDateTime2(0, d2, t2, sizeof d2, sizeof t2), static_cast<ReturnCode>(xecU_E_INVALID_OPTION));
  EXPECT_EQ(std::string(date, 12), std::string(12, 'x'));
  EXPECT_EQ(std::string(time, 8), std::string(8, 'x'));
  EXPECT_EQ(d2[0], 'x');
}

TEST_F(Dates, LocaleFormsAreTerminatedAndATooSmallBufferIsReported) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  char date[64], time[64];
  ASSERT_EQ(xcsQueryDateTime2(xcsTIME_LOCAL, date, time, sizeof date, sizeof time), 0u);
  ASSERT_GT(std::strlen(date), 1u);
  EXPECT_EQ(date[std::strlen(date) - 1], ' ');
  EXPECT_EQ(time[std::strlen(time) - 1], ' ');

  // The report must be announced before the call that causes it.
  ExpectFfst("XC115001");
  char tiny[4];
  EXPECT_EQ(xcsQueryDateTime2(xcsTIME_LOCAL, tiny, time, sizeof tiny, sizeof time),
            static_cast<ReturnCode>(xecU_E_TIME_ERROR));
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

TEST_F(Dates, MicrosecondSleepWaitsAtLeastTheTimeGiven) {
  // The steady clock is used because a change of the system time cannot shorten or lengthen the
  // measured interval.
  auto start = std::chrono::steady_clock::now();
  xcsUSleep(1200000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1200000));
}

}  // namespace
