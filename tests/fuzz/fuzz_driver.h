// Runs a fuzz target without libFuzzer: every seed once, then inputs made from
// the seeds by a fixed-seed mutator (byte flips, cuts, insertions, splices and
// the length and eye-catcher fields rewritten), so a run is repeatable. The
// count is small for CI; KJM_LONG_TESTS makes it a long run.
#ifndef TESTS_FUZZ_DRIVER_H
#define TESTS_FUZZ_DRIVER_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzzdriver {

using Input = std::vector<uint8_t>;

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : state_(seed | 1) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

  Input Mutate(const std::vector<Input> &seeds) {
    Input in = seeds[Below(seeds.size())];
    for (size_t steps = 1 + Below(4); steps > 0; --steps) {
      switch (Below(7)) {
        case 0:  // flip a byte
          if (!in.empty()) in[Below(in.size())] ^= static_cast<uint8_t>(1 + Below(255));
          break;
        case 1:  // cut the tail
          in.resize(Below(in.size() + 1));
          break;
        case 2: {  // insert random bytes
          Input extra(Below(64));
          for (auto &b : extra) b = static_cast<uint8_t>(Next());
          in.insert(in.begin() + static_cast<long>(Below(in.size() + 1)), extra.begin(), extra.end());
          break;
        }
        case 3: {  // splice another seed behind
          const Input &other = seeds[Below(seeds.size())];
          in.insert(in.end(), other.begin(), other.end());
          break;
        }
        case 4:  // a length field at a segment boundary, big-endian at 4..7
          if (in.size() >= 8) {
            static const uint32_t lengths[] = {0, 1, 8, 27, 28, 29, 36, 40, 72, 76, 132, 4094, 4095, 32766, 32767, 0xFFFFFFFF};
            uint32_t v = (Next() & 1) ? lengths[Below(16)] : static_cast<uint32_t>(Next());
            in[4] = static_cast<uint8_t>(v >> 24);
            in[5] = static_cast<uint8_t>(v >> 16);
            in[6] = static_cast<uint8_t>(v >> 8);
            in[7] = static_cast<uint8_t>(v);
          }
          break;
        case 5:  // the eye-catcher in one of its forms, or none
          if (in.size() >= 4) {
            static const char *eyes[] = {"TSH ", "\xE3\xE2\xC8\x40", "TSH\0", "XXXX"};
            std::memcpy(in.data(), eyes[Below(4)], 4);
          }
          break;
        default:  // a small integer somewhere: versions, types, flags, counts
          if (!in.empty()) in[Below(in.size())] = static_cast<uint8_t>(Below(12));
          break;
      }
    }
    if (in.size() > 70000) in.resize(70000);
    return in;
  }

 private:
  uint64_t state_;
};

inline long Iterations(long ci, long longRun) {
  const char *l = std::getenv("KJM_LONG_TESTS");
  return l != nullptr && l[0] != '\0' && std::strcmp(l, "0") != 0 ? longRun : ci;
}

inline void Run(const std::vector<Input> &seeds, long iterations, uint64_t seed = 0x9E3779B97F4A7C15ull) {
  for (const Input &s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  Mutator m(seed);
  for (long i = 0; i < iterations; ++i) {
    Input in = m.Mutate(seeds);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
}

// A segment of the given length: header, type, flags and a body.
inline Input Segment(uint32_t length, uint8_t type, uint8_t flags = 0) {
  Input s(length < 28 ? 28 : length, 0);
  std::memcpy(s.data(), "TSH ", 4);
  s[4] = static_cast<uint8_t>(length >> 24);
  s[5] = static_cast<uint8_t>(length >> 16);
  s[6] = static_cast<uint8_t>(length >> 8);
  s[7] = static_cast<uint8_t>(length);
  s[8] = 2;
  s[9] = type;
  s[10] = flags;
  for (size_t i = 28; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

}  // namespace fuzzdriver

#endif
