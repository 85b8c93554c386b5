/*
 * The receiver's reassembly of messages sent in several segments, and the
 * sequence-number rule every message meets. Pure routines over the caller's
 * MessageReassembly: no locks, no queue-manager calls; the buffer is private
 * storage of component 20 that stays across messages until housekeeping or
 * the session's end frees it. A crash leaves nothing behind: a half-gathered
 * message was never delivered and its batch was never confirmed.
 */
#include <cstring>

#include "kjm_fn.h"
#include "kjm_rc.h"
#include "private_storage.h"
#include "receiver/message_segments.h"
#include "segments/transmission_segments.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr uint32_t kBufferRounding = 4096;
// Room the buffer keeps beside the application length (the transmission header and some slack).
constexpr uint64_t kBufferExtra = 4524;
constexpr uint32_t kFreeAfterSmall = 9;

uint32_t le32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

ReturnCode protocol(MessageReassembly *ra, int32_t *detail, int32_t value) {
  ra->InProgress = 0;
  ra->Received = 0;
  *detail = value;
  return rrcE_PROTOCOL_ERROR;
}

}  // namespace

extern "C" void rriInitReassembly(MessageReassembly *ra) noexcept {
  std::memset(ra, 0, sizeof *ra);
  std::memcpy(ra->StrucId, "RRAS", 4);
}

extern "C" void rriFreeReassembly(MessageReassembly *ra) noexcept {
  if (ra->Buffer != nullptr) xcsFreeMem(kComponent, ra->Buffer);
  ra->Buffer = nullptr;
  ra->Size = 0;
  ra->InProgress = 0;
  ra->Received = 0;
  ra->SmallCount = 0;
}

extern "C" ReturnCode rriTakeSegment(MessageReassembly *ra, const uint8_t *segment, uint32_t length,
                                     uint64_t maxTotal, const uint8_t **message, uint32_t *messageLength,
                                     int32_t *detail, int32_t *number) noexcept {
  *message = nullptr;
  *messageLength = 0;
  *detail = 0;
  *number = 0;
  if (length < rrtTSH_LENGTH) return protocol(ra, detail, rrmERR_LENGTH);
  const uint8_t type = segment[9];
  const uint8_t flags = segment[10];
  if (type != rrtSEG_MESSAGE) {
    *number = type;
    return protocol(ra, detail, rrmERR_SEGMENT_TYPE);
  }
  if (!ra->InProgress) {
    if (length < rrmMIN_MESSAGE_SEGMENT) return protocol(ra, detail, rrmERR_LENGTH);
    if ((flags & rrtCF_LAST) != 0) {
      // The common case: delivered straight from the segment, nothing copied.
      *message = segment + rrmDATA_OFFSET;
      *messageLength = length - rrmDATA_OFFSET;
      return rrmMESSAGE_COMPLETE;
    }
    if (le32(segment + 40) != 0) return protocol(ra, detail, rrmERR_ORDER);
    // The partner's total is bounded before anything is allocated for it.
    const uint64_t total = static_cast<uint64_t>(le32(segment + 36)) + rrmXQH_LENGTH;
    const uint32_t piece = length - rrmDATA_OFFSET;
    if (total > maxTotal || total > UINT32_MAX - kBufferExtra || piece > total)
      return protocol(ra, detail, rrmERR_LENGTH);
    if (ra->Size < total) {
      const uint64_t size = (total - rrmXQH_LENGTH + kBufferExtra) / kBufferRounding * kBufferRounding;
      rriFreeReassembly(ra);
      void *p = nullptr;
      if (xcsGetMem(kComponent, xtrFID_INDEX(KJFN_rriReceiveData), static_cast<uint32_t>(size), 0, &p) != 0 ||
          p == nullptr)
        return rrcE_ALLOCATE_FAILED;
      ra->Buffer = static_cast<uint8_t *>(p);
      ra->Size = static_cast<uint32_t>(size);
    }
    ra->Expected = static_cast<uint32_t>(total);
    std::memcpy(ra->Buffer, segment + rrmDATA_OFFSET, piece);
    ra->Received = piece;
    ra->LastIndex = 0;
    ra->InProgress = 1;
    return rrmMORE_SEGMENTS;
  }
  if (length < rrmDATA_OFFSET) return protocol(ra, detail, rrmERR_LENGTH);
  const uint32_t piece = length - rrmDATA_OFFSET;
  if (piece > ra->Expected - ra->Received) return protocol(ra, detail, rrmERR_LENGTH);
  if (le32(segment + 40) != ra->LastIndex + 1) return protocol(ra, detail, rrmERR_ORDER);
  std::memcpy(ra->Buffer + ra->Received, segment + rrmDATA_OFFSET, piece);
  ra->Received += piece;
  ra->LastIndex += 1;
  if ((flags & rrtCF_LAST) == 0) return rrmMORE_SEGMENTS;
  if (ra->Received != ra->Expected) return protocol(ra, detail, rrmERR_LENGTH);
  ra->InProgress = 0;
  *message = ra->Buffer;
  *messageLength = ra->Received;
  return rrmMESSAGE_COMPLETE;
}

extern "C" void rriReassemblyHousekeeping(MessageReassembly *ra, uint32_t messageLength) noexcept {
  if (ra->Buffer == nullptr) return;
  if (messageLength < ra->Size / 2) {
    if (++ra->SmallCount > kFreeAfterSmall) rriFreeReassembly(ra);
  } else {
    ra->SmallCount = 0;
  }
}

extern "C" uint32_t rriExpectedSequence(uint32_t current, uint32_t wrap, uint32_t pendingReset) noexcept {
  if (pendingReset != 0) return pendingReset;
  const uint64_t next = static_cast<uint64_t>(current) + 1;
  return wrap != 0 && next > wrap ? 1u : static_cast<uint32_t>(next);
}

extern "C" int32_t rriSequenceAccepted(uint32_t received, uint32_t expected, int32_t clusterReceiver) noexcept {
  // A cluster receiver hears from whichever sender the cluster chose; it checks no order.
  if (clusterReceiver) return 1;
  return received != 0 && received == expected;
}
