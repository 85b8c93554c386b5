// Fuzz target: a partner's initial-data segment read by rriReadInitialData.
// It is accepted only when it is as long as its version needs, and then reads
// as a version this system speaks; anything else is a protocol error.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kjm_rc.h"
#include "segments/transmission_segments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> segment(data, data + size);
  ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  InitialDataSegment id;
  ReturnCode rc = rriReadInitialData(&error, segment.data(), static_cast<uint32_t>(size), &id);
  if (rc == 0) {
    if (id.Version < 1 || id.Version > rrtID_VERSION_OFFERED) std::abort();
    if (size < rriInitialDataLength(segment[32])) std::abort();
    if (error.Code != 0) std::abort();
  } else if (rc != rrcE_PROTOCOL_ERROR || error.Code != rc ||
             (error.Number1 != rrtDETAIL_WRONG_LENGTH && error.Number1 != rrtDETAIL_UNEXPECTED_TYPE)) {
    std::abort();
  }
  return 0;
}
