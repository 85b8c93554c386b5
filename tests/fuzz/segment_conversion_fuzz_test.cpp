// Conversion of segments, structures and header chains under a repeatable fuzz
// run (libFuzzer runs the same target).
#include "targets/segment_conversion.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class SegmentConversionFuzz : public kjmtest::KjmTest {};

fuzzdriver::Input WithSelector(uint8_t mode, uint8_t flags, fuzzdriver::Input body) {
  body.insert(body.begin(), {mode, flags});
  return body;
}

// A structure of n bytes from a big-endian partner: version, a length at 8, an encoding and CCSID at 12 and 16.
fuzzdriver::Input Structure(size_t n, uint32_t version, uint32_t length, const char *format = "KJSTR   ") {
  fuzzdriver::Input s(n, 0x40);
  auto be = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4 && at + 4 <= n; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  };
  be(4, version);
  be(8, length);
  be(12, 273);
  be(16, 500);
  if (n >= 28) std::memcpy(&s[20], format, 8);
  return s;
}

TEST_F(SegmentConversionFuzz, NoConverterReachesOutsideItsSegmentOrChangesWhatItRefuses) {
  using fuzzdriver::Segment;
  std::vector<fuzzdriver::Input> seeds;
  for (uint8_t type : {1, 2, 4, 5, 6, 8, 9, 0x81, 0x83, 0x85, 0x86, 0x87, 0x88, 0x89, 0x93, 0x95, 0x99}) {
    for (uint32_t length : {28u, 44u, 132u, 600u}) {
      fuzzdriver::Input s = Segment(length, type, rrtCF_FIRST);
      s[8] = rrtBYTE_ORDER_NORMAL;
      s[24] = 0x01;
      s[25] = 0xF4;  // 500, big-endian
      seeds.push_back(WithSelector(0, 3, s));
      seeds.push_back(WithSelector(1, 3, Segment(length, type, rrtCF_FIRST)));
    }
  }
  // Each converter with a structure of its own size and version, from the partner and from this side.
  const struct {
    uint8_t mode;
    size_t size;
    uint32_t version;
    uint32_t length;
  } structures[] = {{2, 400, 2, 0}, {3, 364, 2, 0}, {4, 100, 3, 0},   {5, 200, 2, 0},  {6, 460, 1, 0},
                    {7, 80, 2, 72}, {8, 200, 1, 200}, {9, 130, 1, 120}, {10, 180, 1, 0}, {11, 40, 1, 36}};
  for (const auto &st : structures)
    for (uint8_t flags : {1, 3})
      seeds.push_back(WithSelector(st.mode, flags, Structure(st.size, st.version, st.length)));
  for (uint8_t format = 0; format < 7; ++format)
    seeds.push_back(WithSelector(12, static_cast<uint8_t>(format | 8), Structure(300, 1, 120, "KJHRF2  ")));
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(60000, 20000000));
}

}  // namespace
