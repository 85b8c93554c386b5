// The restore's check of cache records under a repeatable fuzz run (libFuzzer runs the same target).
#include "targets/cache_record_reader.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class CacheRecordReaderFuzz : public kjmtest::KjmTest {};

fuzzdriver::Input Record(char action, uint32_t body, uint32_t records) {
  // The length covers the 4-byte head, the body and, for actions A and C alone, a 4-byte count
  // plus 232 bytes a record: Record('A', 1944, 2) gives 4 + 1944 + 4 + 464 = 2416. It has to fit
  // the 16 bits written at the front.
  const uint32_t length = 4 + body + (action == 'A' || action == 'C' ? 4 + 232 * records : 0);
  fuzzdriver::Input r(length, 0);
  const uint16_t l = static_cast<uint16_t>(length);
  std::memcpy(r.data(), &l, 2);
  r[2] = static_cast<uint8_t>(action);
  if (action == 'A' || action == 'C') std::memcpy(r.data() + 4 + body, &records, 4);
  // For E and F the body size is also stored in the CLSUB's own Length; the rest of the body stays
  // zero.
  if (action == 'E' || action == 'F') std::memcpy(r.data() + 4 + offsetof(CLSUB, Length), &body, 4);
  return r;
}

TEST_F(CacheRecordReaderFuzz, EveryAcceptedRecordLiesInsideItsMessage) {
  const std::vector<fuzzdriver::Input> seeds = {Record('A', 1944, 2), Record('B', 1944, 0), Record('C', 284, 3),
                                                Record('D', 284, 0),  Record('E', 185, 0),  Record('F', 184, 0)};
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(50000, 20000000));
}

}  // namespace
