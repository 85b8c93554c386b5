// Fuzz target: a partner's stream of message segments (framed by the length at
// offset 4, as the conversation layer hands them out) taken one by one by the
// receiver's reassembly, the sequence rule applied to every finished message
// and the report's header walk run over its data. Every segment ends as a
// finished message inside what was received, a wait for more, or the protocol
// error with one of its details; the walk never reports more than the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kjm_rc.h"
#include "kjmc.h"
#include "receiver/message_delivery.h"
#include "receiver/message_segments.h"
#include "segments/transmission_segments.h"

namespace {

uint32_t Be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the maximum message length: small ones make the bound bite often.
  static const uint64_t kMaxLengths[] = {0, 100, 4096, 65536, 4194304, 104857600};
  const uint64_t maxTotal = kMaxLengths[data[0] % 6] + rrmXQH_LENGTH;
  MessageReassembly ra;
  rriInitReassembly(&ra);
  uint32_t current = data[0] & 0x80 ? 999999 : 0;
  size_t at = 1;
  while (at + rrtTSH_LENGTH <= size) {
    uint32_t n = Be32(data + at + 4);
    if (n < rrtTSH_LENGTH || n > size - at) n = static_cast<uint32_t>(size - at);
    // Each segment in a buffer of its own size, so that a read past it is seen.
    std::vector<uint8_t> segment(data + at, data + at + n);
    at += n;
    const uint8_t *message = nullptr;
    uint32_t length = 0;
    int32_t detail = -1, number = -1;
    const ReturnCode rc =
        rriTakeSegment(&ra, segment.data(), n, maxTotal, &message, &length, &detail, &number);
    if (rc == rrmMORE_SEGMENTS) {
      if (!ra.InProgress || ra.Expected > maxTotal || ra.Received > ra.Expected) std::abort();
      continue;
    }
    if (rc == rrcE_PROTOCOL_ERROR) {
      if ((detail != rrmERR_LENGTH && detail != rrmERR_ORDER && detail != rrmERR_SEGMENT_TYPE) || ra.InProgress)
        std::abort();
      continue;
    }
    if (rc == rrcE_ALLOCATE_FAILED) continue;
    if (rc != rrmMESSAGE_COMPLETE || length < rrmXQH_LENGTH || message == nullptr) std::abort();
    const bool inSegment = message >= segment.data() && message + length <= segment.data() + n;
    const bool inBuffer = ra.Buffer != nullptr && message == ra.Buffer && length <= ra.Size;
    if (!inSegment && !inBuffer) std::abort();
    uint32_t seq = 0;
    if (n >= 36) std::memcpy(&seq, segment.data() + 32, 4);
    const uint32_t expected = rriExpectedSequence(current, 999999, seq & 1 ? 5 : 0);
    if (expected == 0 || (rriSequenceAccepted(seq, expected, 0) && seq != expected)) std::abort();
    if (rriSequenceAccepted(seq, expected, 0)) current = seq;
    KJMD md = KJMD_DEFAULT;
    std::memcpy(&md, message + 104, 324);
    const int32_t dataLength = static_cast<int32_t>(length - rrmXQH_LENGTH);
    for (int32_t extra : {0, 100}) {
      const int32_t carried = GetKJHdrsLen(&md, dataLength, message + rrmXQH_LENGTH, extra);
      if (carried < 0 || carried > dataLength) std::abort();
    }
    rriReassemblyHousekeeping(&ra, length);
  }
  rriFreeReassembly(&ra);
  return 0;
}
