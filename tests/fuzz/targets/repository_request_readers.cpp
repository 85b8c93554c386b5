// Fuzz target: the readers of the cluster queue changes and subscription requests. The first byte
// picks the reader (a 1000, a 1004, another queue manager's cluster record, a subscription that
// must or need not list a cluster); the rest is the request. Each answer is read, damaged or
// lacking a part, and what a reader accepts carries every part its request requires, with the
// listed cluster names inside the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cluster_queue_changes.h"

namespace {

void CheckNames(const char *names, int32_t count, const std::vector<uint8_t> &m) {
  if (count < 0) std::abort();
  if (count == 0) return;
  const auto *first = reinterpret_cast<const uint8_t *>(names);
  if (first < m.data() || first + int64_t{count} * 48 > m.data() + m.size()) std::abort();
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
    std::memset(ctx.QMgrId, 'Q', sizeof ctx.QMgrId);
    ready = true;
  }
  const uint8_t pick = data[0];
  const std::vector<uint8_t> message(data + 1, data + size);
  const auto length = static_cast<int32_t>(message.size());
  int32_t verdict = -1;
  switch (pick % 5) {
    case 0:
    case 1: {
      const int32_t code = pick % 5 == 0 ? 1000 : 1004;
      ctx.CurrentRequest = code;
      rrmClqRequest in;
      verdict = rrmReadChangeClq(&wa, &ctx, code, message.data(), length, &in);
      if (verdict == rrmREAD_OK) {
        const uint32_t required = code == 1000 ? 0x3F70Fu : 0x130Au;
        if ((in.Mask[2] & required) != required) std::abort();
        if (in.Origin != rrmORIGIN_HERE && in.Origin != rrmORIGIN_ELSEWHERE) std::abort();
        CheckNames(in.Names, in.Count, message);
      }
      break;
    }
    case 2: {
      rrmClqRequest in{};
      verdict = rrmReadClqRecord(&wa, &ctx, message.data(), length, &in);
      if (verdict == rrmREAD_OK && (in.RecordMask[0] & 0x30000000u) != 0x30000000u) std::abort();
      break;
    }
    default: {
      ctx.CurrentRequest = 1002;
      rrmSubRequest in;
      const int32_t needCluster = pick % 5 == 3 ? 1 : 0;
      verdict = rrmReadSubscription(&wa, &ctx, message.data(), length, needCluster, &in);
      if (std::memcmp(in.Sub.StrucId, "RFSB", 4) != 0 || in.Sub.Length != sizeof(CLSUB)) std::abort();
      if (verdict == rrmREAD_OK) {
        if ((in.Mask[2] & 0x303u) != 0x303u) std::abort();
        if (needCluster != 0 && (in.Sub.SubFlags & rrmSUB_LOCAL) == 0 && in.Count < 1) std::abort();
        CheckNames(in.Names, in.Count, message);
      }
    }
  }
  if (verdict != rrmREAD_OK && verdict != rrmREAD_MALFORMED && verdict != rrmREAD_MISSING) std::abort();
  return 0;
}
