// The receiver's reassembly, sequence rule and report header walk under a repeatable fuzz run
// (libFuzzer runs the same target).
#include "targets/message_reassembly.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class MessageReassemblyFuzz : public kjmtest::KjmTest {};

// A message segment: both headers, a transmission header and data (one "KJH" header at its front).
fuzzdriver::Input Message(uint32_t length, uint8_t flags, uint32_t index, uint32_t appLength) {
  fuzzdriver::Input s = fuzzdriver::Segment(length, rrtSEG_MESSAGE, flags);
  auto le = [&s](size_t at, uint32_t v) {
    if (at + 4 <= s.size()) std::memcpy(&s[at], &v, 4);
  };
  if (s.size() >= 48) std::memcpy(&s[28], "MSH ", 4);
  le(32, 1);
  le(36, appLength);
  le(40, index);
  le(44, length >= 48 ? length - 48 : 0);
  if (s.size() >= 476) {
    std::memcpy(&s[48], "XQH ", 4);
    std::memcpy(&s[48 + 104 + 32], "KJHRF2  ", 8);  // the inner descriptor's format
    le(48 + 104 + 24, 546);
    if (s.size() >= 476 + 36) {
      le(476 + 8, 36);
      le(476 + 12, 546);
      std::memcpy(&s[476 + 20], "KJHRF2  ", 8);
    }
  }
  return s;
}

fuzzdriver::Input Join(std::initializer_list<fuzzdriver::Input> parts, uint8_t first) {
  fuzzdriver::Input in = {first};
  for (const auto &p : parts) in.insert(in.end(), p.begin(), p.end());
  return in;
}

TEST_F(MessageReassemblyFuzz, EverySegmentIsAMessageAWaitOrAProtocolErrorWithItsDetail) {
  std::vector<fuzzdriver::Input> seeds = {
      Join({Message(476, 0x30, 0, 0)}, 4),
      Join({Message(475, 0x30, 0, 0)}, 4),
      Join({Message(600, 0x30, 0, 124)}, 1),
      Join({Message(1000, 0x10, 0, 1500), Message(1000, 0x00, 1, 1500), Message(476, 0x20, 2, 1500)}, 3),
      Join({Message(1000, 0x10, 0, 0xFFFFFFF0u), Message(600, 0x20, 1, 0xFFFFFFF0u)}, 5),
      Join({Message(1000, 0x10, 1, 600)}, 2),
      Join({fuzzdriver::Segment(28, rrtSEG_HEARTBEAT), Message(512, 0x31, 0, 36)}, 0x84),
      {},
  };
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(3000, 2000000));
}

}  // namespace
