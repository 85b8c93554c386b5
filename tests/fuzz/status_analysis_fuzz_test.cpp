// Status analysis under a repeatable fuzz run (libFuzzer runs the same target).
#include "targets/status_analysis.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class StatusAnalysisFuzz : public kjmtest::KjmTest {};

TEST_F(StatusAnalysisFuzz, EveryStatusSegmentGivesARecordedCodeOrNothing) {
  using fuzzdriver::Segment;
  std::vector<fuzzdriver::Input> seeds;
  for (uint8_t type : {5, 9}) {
    for (uint32_t code : {1u, 4u, 8u, 10u, 19u, 21u, 22u, 23u, 77u}) {
      // Code 4 and codes from 10 up get 40 bytes, the others 36. The length stored at 28 counts
      // from itself to the end: 40 - 28 = 12, or 36 - 28 = 8. In the longer form bytes 36 to 39
      // keep the fill from Segment.
      fuzzdriver::Input s = Segment(code == 4 || code >= 10 ? 40 : 36, type, 2);
      uint32_t dataLength = s.size() == 40 ? 12 : 8;
      std::memcpy(&s[28], &dataLength, 4);
      std::memcpy(&s[32], &code, 4);
      seeds.push_back(s);
    }
  }
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(50000, 20000000));
}

}  // namespace
