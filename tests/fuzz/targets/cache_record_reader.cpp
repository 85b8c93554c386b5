// Fuzz target: one cache record read back from the repository queue by the restore's check.
// A record it accepts lies wholly inside the bytes given: its length, its body with the tail the
// body names, and the count of cluster records behind it; anything else is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/cache_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> record(data, data + size);
  rfi::RecordShape shape;
  const char *why = rfi::check_record(record.data(), static_cast<uint32_t>(size), &shape);
  if (why != nullptr) return 0;
  if (size < 4 || shape.Length < 4 || shape.Length > size) std::abort();
  const uint32_t space = shape.Length - 4;
  uint32_t body = 0;
  switch (shape.Action) {
    case 'A':
    case 'B': {
      uint32_t tail = 0;
      std::memcpy(&tail, record.data() + 4 + offsetof(rfxCLUSTER_Q_MGR, TailLength), 4);
      body = static_cast<uint32_t>(sizeof(rfxCLUSTER_Q_MGR)) + tail;
      break;
    }
    case 'C':
    case 'D': body = sizeof(rfxCLUSTER_Q); break;
    case 'E':
    case 'F': body = sizeof(CLSUB); break;
    default: std::abort();
  }
  if (shape.Body < body || shape.Body > space) std::abort();
  if (shape.Action == 'A' || shape.Action == 'C') {
    const uint64_t end = 4ull + shape.Body + 4 + 232ull * shape.Records;
    if (end > shape.Length) std::abort();
  }
  return 0;
}
