// Segments and structures as a big-endian EBCDIC partner builds them, made
// byte by byte here rather than through the converters under test, and a
// code-page service that counts what it is asked.
#ifndef TESTS_REMOTE_CONVERSION_FIXTURE_H
#define TESTS_REMOTE_CONVERSION_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "code_page_conversion.h"
#include "code_pages.h"
#include "conversion/segment_conversion.h"
#include "ebcdic_partner.h"
#include "segments/transmission_segments.h"

namespace convtest {

using Bytes = std::vector<uint8_t>;

// The partner's characters, from the partner's own table (CCSID 500).
inline uint8_t Ebcdic(char c) { return ebcdictest::Ebcdic(c); }

struct Builder {
  Bytes b;
  bool big = true;
  bool ebcdic = true;
  explicit Builder(size_t n, bool bigEndian = true, bool ebcdicText = true)
      : b(n, 0), big(bigEndian), ebcdic(ebcdicText) {}
  Builder &u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + (big ? 3 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Builder &u16(size_t at, uint16_t v) {
    for (int i = 0; i < 2; ++i) b[at + (big ? 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  // Text blank-padded to n characters in the builder's code page.
  Builder &str(size_t at, const std::string &s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char c = i < s.size() ? s[i] : ' ';
      b[at + i] = ebcdic ? Ebcdic(c) : static_cast<uint8_t>(c);
    }
    return *this;
  }
  Builder &raw(size_t at, const Bytes &bytes) {
    std::memcpy(&b[at], bytes.data(), bytes.size());
    return *this;
  }
  // A segment header: length big-endian always, byte order, type, flags, encoding, CCSID.
  Builder &header(uint8_t type, uint8_t flags, uint16_t ccsid) {
    str(0, "TSH ", 4);
    uint32_t n = static_cast<uint32_t>(b.size());
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
    b[8] = big ? rrtBYTE_ORDER_NORMAL : rrtBYTE_ORDER_REVERSED;
    b[9] = type;
    b[10] = flags;
    u32(20, big ? 273 : 546);
    u16(24, ccsid);
    return *this;
  }
};

inline uint32_t Get32(const uint8_t *p, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[big ? 3 - i : i]) << (8 * i);
  return v;
}
inline uint16_t Get16(const uint8_t *p, bool big) {
  return static_cast<uint16_t>(big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
}
inline std::string Text(const Bytes &b, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char *>(&b[at]), n);
}

// A descriptor of the given version, format, encoding and CCSID of the data behind it.
inline void Descriptor(Builder &s, size_t at, const std::string &format, int32_t encoding, int32_t ccsid,
                       int32_t version = 1) {
  s.str(at, "MD  ", 4).u32(at + 4, static_cast<uint32_t>(version)).u32(at + 8, 0).u32(at + 12, 8);
  s.u32(at + 16, 0xFFFFFFFF).u32(at + 20, 0).u32(at + 24, static_cast<uint32_t>(encoding));
  s.u32(at + 28, static_cast<uint32_t>(ccsid)).str(at + 32, format, 8).u32(at + 40, 4).u32(at + 44, 1);
  s.str(at + 100, "REPLY.Q", 48).str(at + 148, "QM2", 48).str(at + 196, "APPUSER", 12);
  s.str(at + 276, "PUTTER", 28).str(at + 304, "20261228", 8).str(at + 312, "19300000", 8);
}

// Counts the questions asked of the code-page service, answering through the real one.
struct CountingService {
  static inline int compatible = 0;
  static inline int queries = 0;
  static inline ReturnCode compatibleAnswer = 0x7FFFFFFF;  // none: ask the real service
  static ReturnCode Compatible(uint32_t a, uint32_t b) {
    ++compatible;
    return compatibleAnswer != 0x7FFFFFFF ? compatibleAnswer : xcsCCSIDCompatible(a, b);
  }
  static ReturnCode Query(uint32_t c, uint32_t t[2]) {
    ++queries;
    return xcsQueryCCSIDType(c, t);
  }
  static ReturnCode Convert(uint32_t f, uint32_t t, const char *s, uint32_t n, char *o, uint32_t *on,
                            uint32_t opt) {
    return xcsConvertString(f, t, s, n, o, on, opt);
  }
  static void Reset() {
    compatible = 0;
    queries = 0;
    compatibleAnswer = 0x7FFFFFFF;
  }
  static constexpr CodePageService kService = {Compatible, Query, Convert};
};

}  // namespace convtest

#endif
