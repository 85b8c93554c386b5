/*
 * The hash of object names and the null object identifier. No state.
 */
#include <cstring>

#include "lqm/catalogue/object_identifiers.h"
#include "trace.h"

extern "C" const QID NULL_QID = {aocQID_NULL_WORD, aocQID_NULL_WORD};

extern "C" ReturnCode aouHash(DapContext *, const void *name, uint32_t length, uint32_t *hash) noexcept {
  xtrFNC_ENTRY(KJFN_aouHash);
  const auto *bytes = static_cast<const uint8_t *>(name);
  uint32_t h = 0;
  uint32_t i = 0;
  // Little-endian words whatever the machine: the hash picks files and buckets
  // that outlive the process.
  for (; i + 4 <= length; i += 4)
    h ^= static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
         static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
  uint32_t tail = 0;
  for (uint32_t shift = 0; i < length; ++i, shift += 8) tail |= static_cast<uint32_t>(bytes[i]) << shift;
  h ^= tail;
  *hash = h * 0x7FFFFFC3u;
  xtrFNC_EXIT(KJFN_aouHash, 0);
  return 0;
}
