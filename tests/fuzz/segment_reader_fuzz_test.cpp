// The segment reader under a repeatable fuzz run (libFuzzer runs the same target).
#include "targets/segment_reader.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class SegmentReaderFuzz : public kjmtest::KjmTest {};

TEST_F(SegmentReaderFuzz, EveryStreamGivesWholeSegmentsOrAReaderCode) {
  AllowFfst("CO051001");  // the dump of a stream out of step
  using fuzzdriver::Segment;
  fuzzdriver::Input two = Segment(40, 4);
  fuzzdriver::Input big = Segment(5000, 4);
  two.insert(two.end(), big.begin(), big.end());
  std::vector<fuzzdriver::Input> seeds = {Segment(28, 5), Segment(36, 5, 2), Segment(132, 1), Segment(4094, 4),
                                          Segment(4095, 4), Segment(32766, 4), two, {}, {'T', 'S', 'H'}};
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(300, 200000));
}

}  // namespace
