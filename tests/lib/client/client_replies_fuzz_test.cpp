// The client's reply handling under a repeatable fuzz run (libFuzzer runs the same target).
#include "../../fuzz/targets/client_replies.cpp"

#include "../../fuzz/fuzz_driver.h"
#include "kjm_test.h"

namespace {

class ClientRepliesFuzz : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    AllowFfst("CO051001");  // the dump of a stream out of step
  }
};

// Builds one seed: a segment of 44 bytes plus data, with verb and size in front. The declared
// length is stored separately from the real size, so the two can disagree.
fuzzdriver::Input Reply(uint8_t verb, uint8_t size, uint8_t type, uint32_t length, int32_t cc, int32_t rs,
                        const fuzzdriver::Input &data) {
  fuzzdriver::Input s = fuzzdriver::Segment(44 + static_cast<uint32_t>(data.size()), type, 0x30);
  // Stored high byte first whatever the host's order: 521 becomes 00 00 02 09. The two codes after
  // it are copied in the host's own order.
  for (int i = 0; i < 4; ++i) s[28 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  std::memcpy(&s[32], &cc, 4);
  std::memcpy(&s[36], &rs, 4);
  if (!data.empty()) std::memcpy(&s[44], data.data(), data.size());
  // Inserted last, because the offsets used above count from the start of the segment.
  s.insert(s.begin(), {verb, size});
  return s;
}

fuzzdriver::Input Ints(std::initializer_list<int32_t> v) {
  fuzzdriver::Input out(v.size() * 4);
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

TEST_F(ClientRepliesFuzz, EveryReplyEndsTheCallWithAReasonAndStaysInsideTheApplicationsStorage) {
  fuzzdriver::Input get(364 + 72 + 4 + 37, 'g'), open(168 + 4, 'o'), put(364 + 128 + 4, 'p');
  std::memcpy(&get[364 + 72], "\x00\x10\x00\x00", 4);
  // Some seeds declare more than they carry: the third says 156 bytes but holds 44 + 24, and the
  // sixth says 712 but holds 44 + 496.
  std::vector<fuzzdriver::Input> seeds = {
      Reply(0, 2, 0x95, 44 + 477, 0, 0, get),
      Reply(0, 0, 0x95, 44, 2, 2033, {}),
      Reply(1, 2, 0x99, 44 + 12 + 100, 0, 0, Ints({30, 30, 500, 1, 2, 3})),
      Reply(2, 1, 0x93, 44 + 172, 0, 0, open),
      Reply(3, 2, 0x96, 44 + 496, 0, 0, put),
      Reply(4, 2, 0x97, 44 + 668, 0, 0, put),
      Reply(5, 2, 0x9A, 44, 0, 0, {}),
      Reply(5, 2, 0x09, 28, 0, 0, {}),
      Reply(0, 2, 0x05, 36, 0, 0, Ints({8, 0x20009209})),
      {},
  };
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(1500, 500000));
}

}  // namespace
