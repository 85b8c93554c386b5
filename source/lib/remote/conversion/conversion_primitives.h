/*
 * The small steps every converter of the folder takes: bounded reads and swaps
 * of integers in a stated byte order, text converted in place through the
 * session's code-page service, and eye-catchers in ASCII or EBCDIC. Private to
 * the folder.
 */
#ifndef REMOTE_CONVERSION_PRIMITIVES_H
#define REMOTE_CONVERSION_PRIMITIVES_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "conversion/segment_conversion.h"

namespace rrv {

inline bool big_endian(int32_t encoding) { return (encoding & 0xF) == 1; }

inline uint32_t get32(const uint8_t *p, bool big) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return big ? __builtin_bswap32(v) : v;
}
inline void put32(uint8_t *p, uint32_t v, bool big) {
  if (big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void swap32(uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void swap16(uint8_t *p) {
  uint8_t t = p[0];
  p[0] = p[1];
  p[1] = t;
}
// count words from offset, each swapped only when it lies inside limit.
inline void swap_words(uint8_t *base, int64_t offset, int64_t count, int64_t limit) {
  for (int64_t i = 0; i < count; ++i) {
    int64_t at = offset + 4 * i;
    if (at >= 0 && at + 4 <= limit) swap32(base + at);
  }
}

// One direction of conversion for one structure.
struct Direction {
  uint32_t from;
  uint32_t to;
  bool swap;       // integer orders differ
  bool text;       // code pages differ
  bool ids;        // identifier fields converted (text and the pair not compatible)
  bool fieldwise;  // free text converted field by field
};

const CodePageService &service(const ChannelConversionState *state);

// Converts n bytes at p from d.from to d.to in place; a failure of class 0x20
// or 0x40 is recorded with both CCSIDs and returned, others are let pass.
ReturnCode text(ChannelWorkArea *wa, const ConversionContext *ctx, uint32_t from, uint32_t to, uint8_t *p,
                int64_t n, uint32_t options);

// "TSH " and the other eye-catchers in the target's family.
void eye_catcher(uint8_t *p, const char ascii[4], bool targetNotEbcdic);

Direction structure_direction(const ConversionContext *ctx, uint32_t from, int32_t fromEncoding);

}  // namespace rrv

#endif
