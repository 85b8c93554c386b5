/*
 * Dates, times and unique tags: the fixed text forms of the current date and
 * time, the clock in milliseconds, a microsecond sleep, and UniqueTag.
 */
#ifndef DATES_H
#define DATES_H

#include "xcs_types.h"

KJM_BEGIN_C

#define xcsTIME_LOCAL 1
#define xcsTIME_UNIVERSAL 2

typedef struct UniqueTag {
  uint32_t Epoch;
  uint32_t Counter;
} UniqueTag;

KJM_EXPORT ReturnCode xcsQueryDateTime(uint16_t kind, char date[12], char time[8]) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsQueryDateTime2(uint16_t kind, char *date, char *time, uint16_t dateLength,
                                        uint16_t timeLength) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsQueryPutDateTime(char date[8], char time[8]) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsQueryTime(uint32_t words[2]) KJM_NOEXCEPT;
/*
 * A tag unique within the subpool (within the process for the mini handle).
 * xecC_E_NOT_INIT before xcsInitialize; xecI_E_NO_SUCH_SUBPOOL for the null
 * handle or a subpool the process is not connected to; xecU_E_TIME_ERROR when
 * a new run cannot read the clock; the spin lock's code when it fails.
 */
KJM_EXPORT ReturnCode xcsGetUniqueTag(UniqueTag *tag, SubpoolHandle subpool) KJM_NOEXCEPT;
KJM_EXPORT void xcsUSleep(uint32_t microseconds) KJM_NOEXCEPT;

/*
 * The put date (YYYYMMDD) and put time (HHMMSSTH) of a moment given as seconds
 * and microseconds since 1 January 1970, universal time; Gregorian calendar.
 */
KJM_EXPORT void xcsFormatPutDateTime(int64_t seconds, uint32_t microseconds, char date[8],
                                     char time[8]) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(UniqueTag) == 8, "UniqueTag is 8 bytes");
#endif

#endif
