// Stand-in for dates and times: the locale forms only.
#include <time.h>

#include "dates.h"

// Formats one clock reading as separate date and time strings, in local time or UTC.
extern "C" ReturnCode xcsQueryDateTime2(uint16_t kind, char *date, char *time, uint16_t dateLength,
                                        uint16_t timeLength) noexcept {
  if (kind != xcsTIME_LOCAL && kind != xcsTIME_UNIVERSAL) return xecU_E_INVALID_OPTION;
  time_t now = ::time(nullptr);
  struct tm tm;
  if (kind == xcsTIME_LOCAL)
    localtime_r(&now, &tm);
  else
    gmtime_r(&now, &tm);
  // The trailing space makes even an empty locale form one character long, so a 0 result means the
  // text did not fit.
  if (dateLength == 0 || strftime(date, dateLength, "%x ", &tm) == 0) return xecU_E_TIME_ERROR;
  if (timeLength == 0 || strftime(time, timeLength, "%X ", &tm) == 0) return xecU_E_TIME_ERROR;
  return 0;
}
