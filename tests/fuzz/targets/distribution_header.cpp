// Fuzz target: a partner's distribution-list message (transmission header,
// distribution header, data) read through the checked view both the sending
// and the receiving agent use, then every destination's single message made
// from it, each over a buffer of exactly its size so that any access past it
// is seen. A header the view accepts has every record inside it and inside the
// message; one it refuses gives 2135 and leaves the view untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kjmc.h"
#include "sender/distribution_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> message(data, data + size);
  const uint32_t length = static_cast<uint32_t>(size);
  DistListView view;
  std::memset(&view, 0xA5, sizeof view);
  const DistListView before = view;
  const int32_t rc = rriReadDistHeader(message.data(), length, &view);
  if (rc != 0) {
    if (rc != rrsRC_DH_ERROR || std::memcmp(&view, &before, sizeof view) != 0) std::abort();
    return 0;
  }
  const uint64_t end = static_cast<uint64_t>(rrsDH_AT) + view.Length;
  if (view.Count == 0 || end > size || view.Objects < 48 ||
      view.Objects + static_cast<uint64_t>(view.Count) * sizeof(KJOR) > view.Length)
    std::abort();
  if (view.Fields != 0 && view.Records + static_cast<uint64_t>(view.Count) * view.RecordSize > view.Length) std::abort();
  const uint32_t dataLength = static_cast<uint32_t>(size - end);
  // Enough destinations to reach the last record, not so many that a run is slow.
  for (uint32_t i = 0; i < view.Count; i = i < 8 ? i + 1 : i * 2 + 1) {
    std::vector<uint8_t> single(rrsDH_AT + dataLength);
    std::memcpy(single.data(), message.data(), rrsDH_AT);
    if (dataLength > 0) std::memcpy(single.data() + rrsDH_AT, message.data() + end, dataLength);
    rriFillSingleHeader(&view, i, single.data(), dataLength);
    if (std::memcmp(single.data() + 8, rriDistObject(&view, i)->ObjectName, 48) != 0) std::abort();
  }
  const uint32_t last = view.Count - 1;
  std::vector<uint8_t> single(rrsDH_AT + dataLength);
  std::memcpy(single.data(), message.data(), rrsDH_AT);
  rriFillSingleHeader(&view, last, single.data(), dataLength);
  return 0;
}
