/*
 * Conversion of what a session sends to a partner that cannot convert it, and
 * the one conversion state both directions of the session share.
 *
 * Records owned: none; the state lives in the session block and belongs to
 * the thread that runs the channel.
 */
#include <cstring>

#include "kjm_rc.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"
#include "work_area/channel_work_area.h"

namespace {

constexpr uint32_t kXqhLength = 428;
constexpr uint32_t kInnerFormat = 104 + 32;

}  // namespace

extern "C" ChannelConversionState *rriSessionConversion(ChannelWorkArea *wa) noexcept {
  ChannelSession *s = wa->Session;
  ChannelConversionState *state = &s->Conversion;
  if (std::memcmp(state->StrucId, "RCNV", 4) != 0 || state->LocalCcsid != s->OwnCcsid ||
      state->PartnerEncoding != s->PartnerEncoding) {
    // A test's code-page service outlives a renegotiation; the cached pair does not.
    const CodePageService *service = std::memcmp(state->StrucId, "RCNV", 4) == 0 ? state->Service : nullptr;
    rrxInitConversionState(state, s->OwnCcsid, s->PartnerEncoding);
    state->Service = service;
  }
  state->ConvertsOutgoing = s->Converts;
  state->CallingSide = s->Caller;
  state->ProtocolLevel = s->Version;
  state->Session = s;
  return state;
}

extern "C" ReturnCode rriConvertOutgoing(ChannelWorkArea *wa, uint8_t *segment, uint32_t length) noexcept {
  ChannelSession *s = wa->Session;
  if (s == nullptr || s->Converts == 0 || length < rrtTSH_LENGTH) return 0;
  uint8_t order = 0;
  uint32_t prior = 0;
  const ReturnCode rc =
      rriConvert(wa, rriSessionConversion(wa), segment, length, s->PartnerByteOrder, s->PartnerCcsid, &order, &prior);
  if (rc == 0) return 0;
  // A structure refused without a record still fails the send: the partner could not read it.
  if (wa->Error.Code == 0) rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rc, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  return static_cast<ReturnCode>(wa->Error.Code);
}

extern "C" ReturnCode rriConvertOutgoingHeaders(ChannelWorkArea *wa, uint8_t *message, uint32_t length) noexcept {
  ChannelSession *s = wa->Session;
  if (s == nullptr || s->Converts == 0 || length < kInnerFormat + 8) return 0;
  if (message[kInnerFormat] != 'K' || message[kInnerFormat + 1] != 'J') return 0;
  ChannelConversionState *state = rriSessionConversion(wa);
  ConversionContext ctx;
  ReturnCode rc = rriXmitContext(state, message, static_cast<int32_t>(length), 1, s->PartnerCcsid, &ctx);
  if (rc != 0) return rc;
  const ChannelErrorRecord kept = wa->Error;
  int32_t remaining = static_cast<int32_t>(length - kXqhLength);
  uint8_t *data = message + kXqhLength;
  uint8_t *after = nullptr;
  rc = rriConvertMsgHdrs(wa, rrvHDRS_KEEP_XMIT, &ctx, &remaining, &data, &after);
  // The message goes as the walk left it; a code-page failure is no failure of the channel.
  wa->Error = kept;
  return rc;
}
