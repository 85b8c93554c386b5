// Fuzz target: a partner's segment converted in place both ways, each structure
// converter on its own and the header walk from an arbitrary format, over a
// buffer of exactly the input's size so that any access past it is seen. A
// structure refused with its reason must be left untouched, and a converter
// that succeeds must step exactly what it says it took.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conversion/segment_conversion.h"
#include "kjm_rc.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"

namespace {

// A code-page service of its own, so the target needs no set-up: 500 is EBCDIC,
// everything else ASCII; 4321 is unknown; conversion is a byte mapping.
ReturnCode Compatible(uint32_t a, uint32_t b) {
  if (a == 4321 || b == 4321) return xecX_E_FROM_CCSID;
  return xecX_W_INCOMPATIBLE_CCSIDS;
}
ReturnCode Query(uint32_t ccsid, uint32_t type[2]) {
  type[0] = ccsid == 500 ? 1 : 2;
  type[1] = 1;
  return 0;
}
ReturnCode Convert(uint32_t, uint32_t, const char *source, uint32_t n, char *target, uint32_t *produced, uint32_t) {
  for (uint32_t i = 0; i < n && i < *produced; ++i) target[i] = static_cast<char>(source[i] ^ 0x55);
  *produced = n;
  return 0;
}
constexpr CodePageService kService = {Compatible, Query, Convert};

using Converter = ReturnCode (*)(ChannelWorkArea *, int32_t, ConversionContext *, int32_t *, uint8_t *, uint8_t **);
ReturnCode Dlh(ChannelWorkArea *w, int32_t, ConversionContext *c, int32_t *r, uint8_t *s, uint8_t **a) {
  return ConvertKJDLH(w, c, r, s, a);
}
ReturnCode Generic(ChannelWorkArea *w, int32_t, ConversionContext *c, int32_t *r, uint8_t *s, uint8_t **a) {
  return ConvertHeader(w, c, r, s, a);
}
const struct {
  Converter convert;
  ReturnCode reason;
  ReturnCode alsoReason;  // of a structure inside it
} kConverters[] = {
    {ConvertKJOD, rrvRC_OD_ERROR, 0},   {ConvertKJMD, rrvRC_MD_ERROR, 0},    {ConvertGMO, rrvRC_GMO_ERROR, 0},
    {ConvertPMO, rrvRC_PMO_ERROR, 0},   {ConvertKJXQH, rrvRC_XQH_ERROR, rrvRC_MD_ERROR},
    {ConvertKJMDE, rrvRC_MDE_ERROR, 0}, {ConvertKJDH, rrvRC_DH_ERROR, 0},    {ConvertKJWIH, rrvRC_WIH_ERROR, 0},
    {Dlh, rrvRC_DLH_ERROR, 0},          {Generic, rrvRC_HEADER_ERROR, 0},
};
const char *const kFormats[] = {"KJXMIT  ", "KJHDIST ", "KJHMDE  ", "KJHWIH  ", "KJDEAD  ", "KJHRF2  ", "KJSTR   "};

bool WalkReason(ReturnCode rc) {
  for (const auto &c : kConverters)
    if (rc == c.reason) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 13;
  const bool partnerForm = (data[1] & 1) != 0;
  ChannelSession session{};
  session.Options = (data[1] & 2) != 0 ? rrsOPT_LATER_STRUCTURES : 0;
  ChannelConversionState state;
  rrxInitConversionState(&state, 819, 273);
  state.Service = &kService;
  state.Session = &session;
  state.CallingSide = (data[1] >> 2) & 1;
  state.ProtocolLevel = (data[1] >> 3) & 7;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  std::vector<uint8_t> buffer(data + 2, data + size);
  const std::vector<uint8_t> original = buffer;

  if (mode < 2) {
    uint8_t order = 0;
    uint32_t ccsid = 0;
    ReturnCode rc = rriConvert(&wa, &state, buffer.data(), static_cast<uint32_t>(buffer.size()),
                               mode == 0 ? rrtBYTE_ORDER_REVERSED : rrtBYTE_ORDER_NORMAL, mode == 0 ? 819 : 500,
                               &order, &ccsid);
    if (rc == 0 && buffer.size() >= 28 && buffer[8] != (mode == 0 ? 2 : 1)) std::abort();
    return 0;
  }

  ConversionContext ctx{};
  ctx.State = &state;
  ctx.LocalCcsid = 819;
  ctx.SegmentSourceCcsid = ctx.SourceCcsid = partnerForm ? 500 : 819;
  ctx.SegmentSourceEncoding = ctx.SourceEncoding = partnerForm ? 273 : 546;
  ctx.TargetCcsid = partnerForm ? 819 : 500;
  ctx.TargetEncoding = partnerForm ? 546 : 273;
  const int32_t length = static_cast<int32_t>(buffer.size());
  int32_t remaining = length;
  uint8_t *start = buffer.data();
  uint8_t *after = nullptr;

  if (mode == 12) {
    std::memcpy(ctx.Format, kFormats[data[1] % 7], 8);
    uint8_t *at = start;
    ReturnCode rc = rriConvertMsgHdrs(&wa, 1 + ((data[1] >> 3) & 1), &ctx, &remaining, &at, &after);
    if (rc != 0 && !WalkReason(rc) && rc != rrvRC_MD_ERROR) std::abort();
    if (remaining < 0 || after != at || after < start || after - start != length - remaining) std::abort();
    return 0;
  }

  const auto &c = kConverters[mode - 2];
  ReturnCode rc = c.convert(&wa, 1, &ctx, &remaining, start, &after);
  if (rc == 0) {
    if (remaining < 0 || after < start || after - start != length - remaining) std::abort();
  } else {
    if (rc != c.reason && rc != c.alsoReason) std::abort();
    if (remaining != length || buffer != original || wa.Error.Code != 0) std::abort();
  }
  return 0;
}
