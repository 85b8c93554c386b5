// The initial-data reader under a repeatable fuzz run (libFuzzer runs the same target).
#include "targets/initial_data_reader.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class InitialDataReaderFuzz : public kjmtest::KjmTest {};

TEST_F(InitialDataReaderFuzz, EveryInitialDataSegmentReadsWholeOrIsAProtocolError) {
  std::vector<fuzzdriver::Input> seeds;
  for (uint8_t version : {1, 2, 3, 4, 5, 6}) {
    fuzzdriver::Input s = fuzzdriver::Segment(rriInitialDataLength(version), 1, 1);
    std::memcpy(&s[28], "ID  ", 4);
    s[32] = version;
    seeds.push_back(s);
  }
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(50000, 20000000));
}

}  // namespace
