// Fuzz target: a received repository request through the publication decoder and the exit-list
// reader. The first byte picks the tables (queue, queue manager or subscription) and the request
// code in hand; the rest is the message. Whatever the decoder accepts is walked again on its own
// terms here: every parameter and every 5500 name lies inside the message, and the exit lists
// written behind the object stay within the length their reader gave.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "publication_format.h"

namespace {

int32_t Word(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The message's parameters all lie inside it with lengths that fit their StrucLength.
bool Sound(const uint8_t *m, int64_t length) {
  if (length < 36) return false;
  int64_t at = 36;
  for (int32_t i = 0, n = Word(m + 32); i < n; ++i) {
    if (length - at < 12) return false;
    const int64_t type = Word(m + at), size = Word(m + at + 4);
    if (size < 12 || size % 4 != 0 || at + size > length) return false;
    if (type == 4 && (size < 20 || Word(m + at + 16) < 0 || 20 + int64_t{Word(m + at + 16)} > size)) return false;
    if (type == 6 && (size < 24 || Word(m + at + 16) < 0 || Word(m + at + 20) < 0 ||
                      24 + int64_t{Word(m + at + 16)} * Word(m + at + 20) > size))
      return false;
    at += size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static ChannelWorkArea wa;
  static RepositoryContext ctx;
  static bool ready = false;
  if (!ready) {
    rrxInitWorkArea(&wa, "QM1");
    rrmInitContext(&ctx);
    ready = true;
  }
  const uint8_t pick = data[0];
  std::vector<uint8_t> message(data + 1, data + size);
  const auto length = static_cast<int32_t>(message.size());
  ctx.CurrentRequest = (pick & 0x4) != 0 ? 1001 : 1005;

  std::vector<uint8_t> object(sizeof(rfxCLUSTER_Q_MGR), 0);
  ClusterRecord record{};
  rrmCOMMON common{};
  const char *names = nullptr;
  int32_t count = 0;
  uint32_t mask[3];
  ReturnCode rc;
  switch (pick % 3) {
    case 0:
      rc = rrmExtrObj(&wa, &ctx, message.data(), length, object.data(), rrmTable_CLQMGR, rrmTable_CLQMGR_Size,
                      &record, rrmTable_CLQMGR_CLUS, rrmTable_CLQMGR_CLUS_Size, &names, &count, mask);
      break;
    case 1:
      rc = rrmExtrObj(&wa, &ctx, message.data(), length, object.data(), rrmTable_CLQ, rrmTable_CLQ_Size, &record,
                      rrmTable_CLQ_CLUS, rrmTable_CLQ_CLUS_Size, &names, &count, mask);
      break;
    default:
      rc = rrmExtrObj(&wa, &ctx, message.data(), length, &common, rrmTable_COMMON, rrmTable_COMMON_Size,
                      object.data(), rrmTable_QRY_OBJ, rrmTable_QRY_OBJ_Size, &names, &count, mask);
  }
  if (rc != 0 && rc != rrmRC_MALFORMED_REQUEST) std::abort();
  if (rc == 0) {
    if (!Sound(message.data(), length)) std::abort();
    if (names != nullptr) {
      const auto *first = reinterpret_cast<const uint8_t *>(names);
      if (count < 0 || first < message.data() || first + int64_t{count} * 48 > message.data() + length) std::abort();
    }
  }
  int32_t total = 0;
  const uint8_t *parms[rrmEXIT_LISTS];
  int32_t lengths[rrmEXIT_LISTS];
  if (rrmExitListsLength(message.data(), length, &total, parms, lengths) == 0) {
    if (!Sound(message.data(), length) || total < rrmEXIT_LISTS) std::abort();
    // One guard byte behind the room the reader asked for: it must stay as it is.
    std::vector<uint8_t> qmgr(sizeof(rfxCLUSTER_Q_MGR) + static_cast<size_t>(total) + 1, 0xEE);
    (void)rrmExtrExitLists(&wa, parms, lengths, qmgr.data());
    if (qmgr.back() != 0xEE || reinterpret_cast<rfxCLUSTER_Q_MGR *>(qmgr.data())->TailLength != uint32_t(total))
      std::abort();
  }
  return 0;
}
