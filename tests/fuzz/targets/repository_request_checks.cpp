// Fuzz target: a message on the cluster command queue through the repository manager's request
// checks: the first 8 bytes are the message's format, the rest its data. It passes only as a
// sound structured header, and a failing one names the first check it fails.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "repository_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  char format[8];
  std::memcpy(format, data, 8);
  std::vector<uint8_t> request(data + 8, data + size);
  const int32_t length = static_cast<int32_t>(size - 8);
  const int32_t failed = rrmCheckRequest(format, request.data(), length);
  if (failed < 0 || failed > 8) std::abort();
  if (failed == 0) {
    RequestHeader h;
    if (length < 36) std::abort();
    std::memcpy(&h, request.data(), sizeof h);
    if (std::memcmp(format, "KJADMIN ", 8) != 0 || h.StrucLength != 36 || h.Type != 1 || h.Version != 1 ||
        h.MsgSeqNumber != 1 || h.Control != 1 || h.ParameterCount < 0)
      std::abort();
  }
  return 0;
}
