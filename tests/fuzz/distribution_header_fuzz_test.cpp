// The distribution-list header's checked view and the single messages made
// from it under a repeatable fuzz run (libFuzzer runs the same target).
#include "targets/distribution_header.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class DistributionHeaderFuzz : public kjmtest::KjmTest {};

// A list message of n destinations with put-message records of these fields, in either byte order.
fuzzdriver::Input List(uint32_t n, uint32_t fields, bool big, size_t data) {
  const uint32_t size = rriDistRecordSize(fields);
  const uint32_t length = 48 + n * (96 + size);
  fuzzdriver::Input m(rrsDH_AT + length + data, 0x41);
  auto put = [&](size_t at, uint32_t v) {
    if (big) v = __builtin_bswap32(v);
    std::memcpy(&m[at], &v, 4);
  };
  std::memcpy(&m[0], "XQH ", 4);
  // The descriptor itself is already in this machine's order; its encoding says how the list header is.
  const int32_t encoding = big ? 273 : 546;
  std::memcpy(&m[104 + 24], &encoding, 4);
  std::memcpy(&m[104 + 32], KJFMT_DIST_HEADER, 8);
  const size_t dh = rrsDH_AT;
  std::memcpy(&m[dh], "DH  ", 4);
  put(dh + 4, 1);
  put(dh + 8, length);
  put(dh + 28, 1);
  put(dh + 32, fields);
  put(dh + 36, n);
  put(dh + 40, 48);
  put(dh + 44, fields != 0 ? 48 + n * 96 : 0);
  std::memcpy(&m[dh + 20], KJFMT_MD_EXTENSION, 8);
  return m;
}

TEST_F(DistributionHeaderFuzz, AnAcceptedHeaderKeepsEveryRecordInsideAndARefusedOneGives2135) {
  std::vector<fuzzdriver::Input> seeds = {
      List(1, 0, false, 0),   List(3, KJPMRF_CORREL_ID, false, 100), List(2, 0x1F, true, 80),
      List(5, KJPMRF_GROUP_ID | KJPMRF_FEEDBACK, false, 72), List(1, 0x1F, false, 0), {},
  };
  // The seeds themselves are lists the view takes, so that the mutations start from accepted headers.
  for (size_t i = 0; i + 1 < seeds.size(); ++i) {
    DistListView v;
    EXPECT_EQ(rriReadDistHeader(seeds[i].data(), static_cast<uint32_t>(seeds[i].size()), &v), 0) << "seed " << i;
  }
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(20000, 20000000));
}

}  // namespace
