/*
 * Log sequence number arithmetic (log_sequence_numbers.h): pure routines with
 * no locks and no state.
 */
#include "log_sequence_numbers.h"

#include <cstring>

#include "trace.h"

extern "C" void sqlpalsn(const LSN *lsn, uint32_t n, LSN *out) noexcept {
  *out = hlgMakeLSN(hlgLSNValue(*lsn) + n);
}

extern "C" void sqlpdlsn(const LSN *lsn, uint32_t n, LSN *out) noexcept {
  *out = hlgMakeLSN(hlgLSNValue(*lsn) - n);
}

extern "C" void sqlpslsn(const LSN *a, const LSN *b, uint32_t *out) noexcept {
  *out = static_cast<uint32_t>(hlgLSNValue(*a) - hlgLSNValue(*b));
}

extern "C" int sqlpclsn(const LSN *a, const LSN *b) noexcept { return std::memcmp(a->Bytes, b->Bytes, 8); }

extern "C" int hlgCompareLSNs(const LSN *a, const LSN *b) noexcept {
  xtrCEI_ENTRY(KJFN_hlgCompareLsns);
  const int result = sqlpclsn(a, b);
  xtrCEI_EXIT(KJFN_hlgCompareLsns, 0);
  return result;
}

/*
 * 64 by 32 bits in 32-bit steps: the high half divides directly, its
 * remainder shifted into the low half by long division, then the low half's
 * own quotient and remainder are added with one final correction. A divisor
 * of 0 has no quotient: both results are 0 rather than a trap.
 */
extern "C" ReturnCode hliBigFatDivide(const LSN *dividend, uint32_t divisor, LSN *quotient,
                                      uint32_t *remainder) noexcept {
  xtrFNC_ENTRY(KJFN_hliBigFatDivide);
  const uint64_t value = hlgLSNValue(*dividend);
  uint64_t q = 0;
  uint32_t r = 0;
  if (divisor != 0) {
    const uint32_t high = static_cast<uint32_t>(value >> 32);
    const uint32_t low = static_cast<uint32_t>(value);
    const uint32_t qHigh = high / divisor;
    uint32_t partial = high % divisor;
    uint32_t qShift = 0;
    for (int step = 0; step < 32; ++step) {
      const bool overflow = (partial & 0x80000000u) != 0;
      partial <<= 1;
      qShift <<= 1;
      if (overflow || partial >= divisor) {
        partial -= divisor;  // wraps back below the divisor when the doubling overflowed
        qShift |= 1u;
      }
    }
    q = (static_cast<uint64_t>(qHigh) << 32) + qShift + low / divisor;
    uint64_t rest = static_cast<uint64_t>(partial) + low % divisor;
    if (rest >= divisor) {
      rest -= divisor;
      ++q;
    }
    r = static_cast<uint32_t>(rest);
  }
  *quotient = hlgMakeLSN(q);
  *remainder = r;
  xtrFNC_EXIT(KJFN_hliBigFatDivide, 0);
  return 0;
}

extern "C" void sqlpgufn(char *name, uint32_t number) noexcept {
  number %= 10000000u;
  for (int i = 7; i >= 1; --i) {
    name[i] = static_cast<char>('0' + number % 10u);
    number /= 10u;
  }
}
