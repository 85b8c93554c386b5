/*
 * Dates and times: the display, locale and put forms of the current date and
 * time, the clock in milliseconds and the microsecond sleep.
 *
 * Nothing here is shared: each call reads the clock and writes only the caller's
 * buffers, so there are no locks and nothing for a crash to leave behind.
 *
 * The put date is computed here rather than by the C library, because it must
 * not depend on the process's time zone or locale: days since 1970 are turned
 * into a Gregorian date counted in 400-year cycles from 1 March, so that the
 * leap day is the last day of a counted year.
 */
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "dates.h"
#include "ffst.h"
#include "trace.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysPer400Years = 146097;
// 1 January 1970 is day 719468 counted from 1 March of year 0.
constexpr int64_t kEpochFromMarch0 = 719468;
// March to February.
constexpr uint32_t kMonthLengths[12] = {31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31, 29};

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void two_digits(char *out, uint32_t value) {
  out[0] = static_cast<char>('0' + (value / 10) % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// The broken-down time of a kind: 1 local, 2 universal; false when it fails.
bool broken_down(uint16_t kind, time_t now, struct tm *tm) {
  errno = 0;
  return (kind == xcsTIME_LOCAL ? localtime_r(&now, tm) : gmtime_r(&now, tm)) != nullptr;
}

// Formats one text of a date-time query; the report names the function and probe.
bool format(FunctionId fid, uint32_t probe, char *buffer, size_t size, const char *form,
            const struct tm *tm) {
  errno = 0;
  size_t n = size > 0 ? strftime(buffer, size, form, tm) : 0;
  if (n == 0) {
    xcsFFSTSystemCall(fid, probe, "strftime", errno);
    return false;
  }
  return true;
}

}  // namespace

extern "C" void xcsFormatPutDateTime(int64_t seconds, uint32_t microseconds, char date[8],
                                     char time[8]) noexcept {
  int64_t days = floor_div(seconds, kSecondsPerDay);
  auto secondOfDay = static_cast<uint32_t>(seconds - days * kSecondsPerDay);
  two_digits(time, secondOfDay / 3600);
  two_digits(time + 2, secondOfDay / 60 % 60);
  two_digits(time + 4, secondOfDay % 60);
  two_digits(time + 6, (microseconds / 10000) % 100);

  int64_t r = days + kEpochFromMarch0;
  int64_t cycle = floor_div(r, kDaysPer400Years);
  auto dayOfCycle = static_cast<uint32_t>(r - cycle * kDaysPer400Years);  // 0..146096
  // Every fourth year is a leap year, except the hundredth unless it is the 400th.
  uint32_t yearOfCycle =
      (dayOfCycle - dayOfCycle / 1460 + dayOfCycle / 36524 - dayOfCycle / 146096) / 365;
  uint32_t dayOfYear = dayOfCycle - (365 * yearOfCycle + yearOfCycle / 4 - yearOfCycle / 100);
  uint32_t i = 0;
  while (i < 11 && dayOfYear >= kMonthLengths[i]) dayOfYear -= kMonthLengths[i++];
  uint32_t month = (i + 2) % 12 + 1;
  int64_t year = cycle * 400 + yearOfCycle + (month <= 2 ? 1 : 0);

  auto y = static_cast<uint32_t>(((year % 10000) + 10000) % 10000);
  two_digits(date, y / 100);
  two_digits(date + 2, y % 100);
  two_digits(date + 4, month);
  two_digits(date + 6, dayOfYear + 1);
}

extern "C" ReturnCode xcsQueryDateTime(uint16_t kind, char date[12], char time[8]) noexcept {
  xtrCEI_ENTRY(KJFN_xcsQueryDateTime);
  ReturnCode rc = 0;
  struct tm tm;
  char dateText[13];
  char timeText[9];
  if (kind != xcsTIME_LOCAL && kind != xcsTIME_UNIVERSAL) {
    rc = xecU_E_INVALID_OPTION;
  } else if (!broken_down(kind, ::time(nullptr), &tm)) {
    xcsFFSTSystemCall(KJFN_xcsQueryDateTime, 1, kind == xcsTIME_LOCAL ? "localtime_r" : "gmtime_r",
                      errno);
    rc = xecU_E_TIME_ERROR;
  } else if (!format(KJFN_xcsQueryDateTime, 1, dateText, sizeof dateText, "%Y-%m-%d  ", &tm)) {
    rc = xecU_E_TIME_ERROR;
  } else {
    std::memcpy(date, dateText, 12);
    if (!format(KJFN_xcsQueryDateTime, 2, timeText, sizeof timeText, "%H.%M.%S", &tm))
      rc = xecU_E_TIME_ERROR;
    else
      std::memcpy(time, timeText, 8);
  }
  xtrCEI_EXIT(KJFN_xcsQueryDateTime, rc);
  return rc;
}

extern "C" ReturnCode xcsQueryDateTime2(uint16_t kind, char *date, char *time, uint16_t dateLength,
                                        uint16_t timeLength) noexcept {
  xtrCEI_ENTRY(KJFN_xcsQueryDateTime2);
  ReturnCode rc = 0;
  struct tm tm;
  if (kind != xcsTIME_LOCAL && kind != xcsTIME_UNIVERSAL) {
    rc = xecU_E_INVALID_OPTION;
  } else if (!broken_down(kind, ::time(nullptr), &tm)) {
    xcsFFSTSystemCall(KJFN_xcsQueryDateTime2, 1, kind == xcsTIME_LOCAL ? "localtime_r" : "gmtime_r",
                      errno);
    rc = xecU_E_TIME_ERROR;
  } else if (!format(KJFN_xcsQueryDateTime2, 1, date, dateLength, "%x ", &tm) ||
             !format(KJFN_xcsQueryDateTime2, 2, time, timeLength, "%X ", &tm)) {
    rc = xecU_E_TIME_ERROR;
  }
  xtrCEI_EXIT(KJFN_xcsQueryDateTime2, rc);
  return rc;
}

extern "C" ReturnCode xcsQueryPutDateTime(char date[8], char time[8]) noexcept {
  xtrCEI_ENTRY(KJFN_xcsQueryPutDateTime);
  ReturnCode rc = 0;
  struct timeval now;
  errno = 0;
  if (gettimeofday(&now, nullptr) != 0)
    rc = xecU_E_TIME_ERROR;
  else
    xcsFormatPutDateTime(now.tv_sec, static_cast<uint32_t>(now.tv_usec), date, time);
  xtrCEI_EXIT(KJFN_xcsQueryPutDateTime, rc);
  return rc;
}

extern "C" ReturnCode xcsQueryTime(uint32_t words[2]) noexcept {
  xtrCEI_ENTRY(KJFN_xcsQueryTime);
  ReturnCode rc = 0;
  struct timeval now;
  errno = 0;
  if (gettimeofday(&now, nullptr) != 0) {
    rc = xecU_E_TIME_ERROR;
  } else {
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
    words[0] = static_cast<uint32_t>(ms >> 32);
    words[1] = static_cast<uint32_t>(ms);
  }
  xtrCEI_EXIT(KJFN_xcsQueryTime, rc);
  return rc;
}

extern "C" void xcsUSleep(uint32_t microseconds) noexcept {
  struct timeval wait;
  wait.tv_sec = static_cast<time_t>(microseconds / 1000000u);
  wait.tv_usec = static_cast<suseconds_t>(microseconds % 1000000u);
  // Linux leaves the time still to wait in the argument, so a signal does not
  // shorten the sleep.
  errno = 0;
  while (select(0, nullptr, nullptr, nullptr, &wait) == -1 && errno == EINTR) errno = 0;
}
