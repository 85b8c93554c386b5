/*
 * Log sequence numbers: the address of a byte in the recovery log.
 *
 * LSN (8 bytes, in files, shared memory and log records alike):
 *   an unsigned 64-bit byte address in log space, stored big-endian, so that
 *   comparing the 8 bytes with memcmp orders LSNs numerically. All zero is
 *   the null LSN (no LSN). Log space counts every byte of every page (page
 *   header and checksum included) but not the two header blocks in front of
 *   each extent's pages.
 *
 * The routines here are pure: no locks, no files, nothing to repair.
 */
#ifndef LOG_SEQUENCE_NUMBERS_H
#define LOG_SEQUENCE_NUMBERS_H

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct LSN {
  uint8_t Bytes[8]; /* most significant first */
} LSN;

/* out = lsn + n, carried through all 64 bits; out may be lsn. */
KJM_EXPORT void sqlpalsn(const LSN *lsn, uint32_t n, LSN *out) KJM_NOEXCEPT;
/* out = lsn - n, borrowed through all 64 bits; out may be lsn. */
KJM_EXPORT void sqlpdlsn(const LSN *lsn, uint32_t n, LSN *out) KJM_NOEXCEPT;
/* *out = the low 32 bits of a - b (differences of 4 GB or more wrap). */
KJM_EXPORT void sqlpslsn(const LSN *a, const LSN *b, uint32_t *out) KJM_NOEXCEPT;
/* memcmp of the 8 bytes: negative, zero or positive. */
KJM_EXPORT int sqlpclsn(const LSN *a, const LSN *b) KJM_NOEXCEPT;
/* The same as sqlpclsn, as an entry point of the logger interface. */
KJM_EXPORT int hlgCompareLSNs(const LSN *a, const LSN *b) KJM_NOEXCEPT;
/* 64-by-32-bit unsigned division of a big-endian dividend; always 0. */
KJM_EXPORT ReturnCode hliBigFatDivide(const LSN *dividend, uint32_t divisor, LSN *quotient,
                                      uint32_t *remainder) KJM_NOEXCEPT;
/* Writes number mod 10,000,000 as the seven digits after the 'S' of "S0000000.LOG". */
KJM_EXPORT void sqlpgufn(char *name, uint32_t number) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstring>
#include <type_traits>

static_assert(sizeof(LSN) == 8 && alignof(LSN) == 1, "an LSN is 8 bytes, aligned anywhere");
static_assert(std::is_standard_layout_v<LSN> && std::is_trivially_copyable_v<LSN>, "LSN is plain");

/* Conversions for C++ callers. */
inline uint64_t hlgLSNValue(const LSN &lsn) noexcept {
  uint64_t v = 0;
  for (uint8_t b : lsn.Bytes) v = (v << 8) | b;
  return v;
}
inline LSN hlgMakeLSN(uint64_t value) noexcept {
  LSN lsn;
  for (int i = 7; i >= 0; --i) {
    lsn.Bytes[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return lsn;
}
inline bool hlgIsNullLSN(const LSN &lsn) noexcept { return hlgLSNValue(lsn) == 0; }
inline constexpr LSN kNullLSN{};
#endif

#endif
