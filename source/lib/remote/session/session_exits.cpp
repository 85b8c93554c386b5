/*
 * The exits of one session: the exit state made when the session starts, its
 * initialisation once the channel holds its status entry, the negotiated
 * values handed to it, the security exchange a session start runs, and the
 * termination and freeing when the session ends.
 *
 * Records owned: one block of private storage holding the ChannelExitState
 * and the session's own copy of the definition the exits see (the whole
 * record, exit-list text included), hung from the work area's Exits. It
 * belongs to the thread that runs the channel and takes no lock; a crash
 * leaves nothing behind, as the block is the process's own memory.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "conversations/conversations.h"
#include "exits/channel_exits.h"
#include "exits/security_exchange.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "private_storage.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
// The definition copy follows the state in the same block, aligned for its integers.
constexpr size_t kDefinitionOffset = (sizeof(ChannelExitState) + 15) & ~static_cast<size_t>(15);

}  // namespace

extern "C" ReturnCode rriMakeExits(ChannelWorkArea *wa, const ChannelDefinitionRecord *definition,
                                   const uint8_t *lists, int32_t listsLength) noexcept {
  ChannelSession *s = wa->Session;
  if (wa->Exits != nullptr) {
    // A call-back on the same work area keeps the exits its first session made.
    return 0;
  }
  const int32_t tail = lists != nullptr ? std::clamp(listsLength, 0, static_cast<int32_t>(rrxMAX_EXIT_LISTS_LENGTH)) : 0;
  const size_t recordBytes = rrxDEFINITION_FIXED_LENGTH + static_cast<size_t>(std::max(tail, 8));
  void *block = nullptr;
  ReturnCode rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_rriParseExits),
                            static_cast<uint32_t>(kDefinitionOffset + recordBytes), 0, &block);
  if (rc != 0) {
    rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return rc;
  }
  std::memset(block, 0, kDefinitionOffset + recordBytes);
  auto *state = static_cast<ChannelExitState *>(block);
  auto *copy = reinterpret_cast<ChannelDefinitionRecord *>(static_cast<uint8_t *>(block) + kDefinitionOffset);
  std::memcpy(copy, definition, rrxDEFINITION_FIXED_LENGTH);
  if (tail > 0) std::memcpy(copy->ExitLists, lists, static_cast<size_t>(tail));
  copy->ExitListsLength = tail;
  rrxInitExitState(state, s->PartnerQMgrName, s->Version, s->MaxTransmissionSize);
  state->StatusEntry = s->StatusEntry != nullptr ? 1 : 0;
  wa->Exits = state;
  rc = rriParseExits(copy, wa);
  return rc != 0 && wa->Error.Code != 0 ? wa->Error.Code : rc;
}

extern "C" ReturnCode rriStartExits(ChannelWorkArea *wa) noexcept {
  ChannelExitState *state = wa->Exits;
  ChannelSession *s = wa->Session;
  if (state == nullptr || state->Definition == nullptr) return 0;
  state->StatusEntry = s->StatusEntry != nullptr ? 1 : 0;
  const ReturnCode rc = rriInitExits(state->Definition, wa);
  if (rc != 0) return wa->Error.Code != 0 ? wa->Error.Code : rc;
  // An exit may lower the level this side offers; it never raises it.
  if (state->ProtocolLevel > 0 && state->ProtocolLevel < s->Version) s->Version = state->ProtocolLevel;
  return 0;
}

extern "C" void rriExitsAgreed(ChannelWorkArea *wa) noexcept {
  ChannelExitState *state = wa->Exits;
  const ChannelSession *s = wa->Session;
  if (state == nullptr || s == nullptr) return;
  std::memcpy(state->PartnerName, s->PartnerQMgrName, sizeof state->PartnerName);
  state->ProtocolLevel = state->ProtocolLevel > 0 ? std::min(state->ProtocolLevel, s->Version) : s->Version;
  state->DistListCapable = (s->Flags2 & rrtID2_DISTRIBUTION_LISTS) != 0 ? 1 : 0;
  state->MaxTransmissionSize = s->MaxTransmissionSize;
  state->StatusEntry = s->StatusEntry != nullptr ? 1 : 0;
}

extern "C" ReturnCode rriRunSecurity(ChannelWorkArea *wa, int32_t partnerAsked, int32_t userIdentity) noexcept {
  ChannelSession *s = wa->Session;
  uint8_t *buffer = nullptr;
  ReturnCode rc = rriInitSecurity(wa, 0, &buffer, partnerAsked, userIdentity);
  if (buffer != nullptr) ccxFreeMem(s->Conv, buffer);
  s->SecurityDone = 1;
  if (rc != 0 && rc != rrcW_BIND_COMPLETE && wa->Error.Code != 0) rc = wa->Error.Code;
  return rc;
}

extern "C" void rriEndExits(ChannelWorkArea *wa) noexcept {
  ChannelExitState *state = wa->Exits;
  if (state == nullptr) return;
  if (state->Definition != nullptr) {
    // Termination failures are logged as they happen; the session's own failure stays the one recorded.
    ChannelErrorRecord kept = wa->Error;
    (void)rriTermExits(state->Definition, wa);
    wa->Error = kept;
  }
  rrxFreeExitState(state);
  state->StrucId[0] = '?';
  wa->Exits = nullptr;
  xcsFreeMem(kComponent, state);
}

extern "C" ReturnCode rriSendThroughExits(ChannelWorkArea *wa, const uint8_t *segment, uint32_t *length,
                                          uint8_t **out) noexcept {
  *out = nullptr;
  const ChannelExitState *state = wa->Exits;
  if (state == nullptr || state->SendExitsEnabled == 0) return 0;
  Conversation *conv = wa->Session->Conv;
  // The exits work on a conversation buffer of their own: the caller's may be on its stack, and an
  // exit that returns more than fits has the buffer replaced.
  uint32_t room = std::max<uint32_t>(*length, ccxMIN_BUFFER);
  if (conv->MaxSendLength > 0) room = std::min<uint32_t>(room, conv->MaxSendLength);
  uint8_t *copy = nullptr;
  ReturnCode rc = ccxAllocMem(conv, 0, room, &copy);
  if (rc != 0) {
    rriCommsError(wa, rc);
    return wa->Error.Code != 0 ? wa->Error.Code : rc;
  }
  std::memcpy(copy, segment, *length);
  int32_t dataLength = static_cast<int32_t>(*length);
  rc = rriCallSndExit(wa, static_cast<int32_t>(room), &dataLength, &copy);
  if (rc != 0) {
    if (copy != nullptr) ccxFreeMem(conv, copy);
    return wa->Error.Code != 0 ? wa->Error.Code : rc;
  }
  *length = static_cast<uint32_t>(dataLength);
  *out = copy;
  return 0;
}

extern "C" ReturnCode rriReceiveThroughExits(ChannelWorkArea *wa, uint32_t *length, uint8_t **segment) noexcept {
  const ChannelExitState *state = wa->Exits;
  if (state == nullptr || state->ReceiveExitsEnabled == 0 || *segment == nullptr) return 0;
  Conversation *conv = wa->Session->Conv;
  int32_t dataLength = static_cast<int32_t>(*length);
  uint8_t *result = *segment;
  ReturnCode rc = rriCallRcvExit(wa, static_cast<int32_t>(*length), &dataLength, *segment, &result);
  if (rc != 0) return wa->Error.Code != 0 ? wa->Error.Code : rc;
  const uint32_t got = static_cast<uint32_t>(dataLength);
  if (result != *segment) {
    // The exit's buffer stays the exit's: its data comes into a conversation buffer the caller frees.
    if (got <= *length) {
      std::memmove(*segment, result, got);
    } else {
      uint8_t *larger = nullptr;
      if ((rc = ccxAllocMem(conv, 0, got, &larger)) != 0) {
        rriCommsError(wa, rc);
        return wa->Error.Code != 0 ? wa->Error.Code : rc;
      }
      std::memcpy(larger, result, got);
      ccxFreeMem(conv, *segment);
      *segment = larger;
    }
  }
  *length = got;
  return 0;
}
