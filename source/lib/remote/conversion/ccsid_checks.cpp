/*
 * The CCSID pair of a session's conversion, kept in a one-entry cache so that
 * the code-page service is asked once per pair rather than once per segment,
 * and the text and eye-catcher steps that use the pair's classification.
 * State of one session, used by the thread that runs it; nothing locked.
 */
#include <algorithm>

#include "code_page_conversion.h"
#include "code_pages.h"
#include "conversion/conversion_primitives.h"
#include "kjm_rc.h"

namespace {

constexpr uint8_t kEbcdicUpper[26] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4,
                                      0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9};

ReturnCode own_compatible(uint32_t first, uint32_t second) { return xcsCCSIDCompatible(first, second); }
ReturnCode own_query(uint32_t ccsid, uint32_t type[2]) { return xcsQueryCCSIDType(ccsid, type); }
ReturnCode own_convert(uint32_t from, uint32_t to, const char *source, uint32_t sourceLength, char *target,
                       uint32_t *targetLength, uint32_t options) {
  return xcsConvertString(from, to, source, sourceLength, target, targetLength, options);
}
constexpr CodePageService kOwnService = {own_compatible, own_query, own_convert};

bool failure(ReturnCode rc) {
  uint32_t cls = rc & 0xF0000000u;
  return cls == 0x20000000u || cls == 0x40000000u;
}

}  // namespace

namespace rrv {

const CodePageService &service(const ChannelConversionState *state) {
  return state != nullptr && state->Service != nullptr ? *state->Service : kOwnService;
}

ReturnCode text(ChannelWorkArea *wa, const ConversionContext *ctx, uint32_t from, uint32_t to, uint8_t *p,
                int64_t n, uint32_t options) {
  if (n <= 0 || from == to) return 0;
  uint32_t produced = static_cast<uint32_t>(n);
  char *field = reinterpret_cast<char *>(p);
  ReturnCode rc =
      service(ctx->State).Convert(from, to, field, static_cast<uint32_t>(n), field, &produced, options);
  if (failure(rc)) {
    rrxError(&wa->Error, rc, static_cast<int32_t>(from), static_cast<int32_t>(to), 0, nullptr, 0, nullptr, 0,
             nullptr);
    return rc;
  }
  // A field keeps its width: what a shorter conversion leaves is blank in the target's family.
  if (produced < static_cast<uint32_t>(n)) {
    bool ascii = ctx->State == nullptr || ctx->State->Cache.TargetNotEbcdic != 0;
    std::memset(p + produced, ascii ? 0x20 : 0x40, static_cast<size_t>(n - produced));
  }
  return 0;
}

void eye_catcher(uint8_t *p, const char ascii[4], bool targetNotEbcdic) {
  for (int i = 0; i < 4; ++i) {
    char c = ascii[i];
    if (targetNotEbcdic)
      p[i] = static_cast<uint8_t>(c);
    else
      p[i] = c == ' ' ? 0x40 : kEbcdicUpper[c - 'A'];
  }
}

Direction structure_direction(const ConversionContext *ctx, uint32_t from, int32_t fromEncoding) {
  Direction d{};
  d.from = from;
  d.to = ctx->TargetCcsid;
  d.swap = (fromEncoding & 0xF) != (ctx->TargetEncoding & 0xF);
  d.text = from != ctx->TargetCcsid;
  const CcsidPairCache *c = ctx->State != nullptr ? &ctx->State->Cache : nullptr;
  bool known = c != nullptr && c->Valid != 0 &&
               ((c->First == from && c->Second == d.to) || (c->First == d.to && c->Second == from));
  d.ids = d.text && !(known && c->Compatible != 0);
  d.fieldwise = known && c->SourceMultiKind != 0;
  return d;
}

}  // namespace rrv

extern "C" void rrxInitConversionState(ChannelConversionState *state, uint32_t localCcsid,
                                       int32_t partnerEncoding) noexcept {
  std::memset(state, 0, sizeof *state);
  std::memcpy(state->StrucId, "RCNV", 4);
  state->LocalCcsid = localCcsid;
  state->PartnerEncoding = partnerEncoding;
}

extern "C" int32_t SAMECCSIDS(ChannelConversionState *state, uint32_t sourceCcsid, uint32_t targetCcsid) noexcept {
  CcsidPairCache &c = state->Cache;
  if (c.Valid == 0) return 0;
  if (c.First == sourceCcsid && c.Second == targetCcsid) {
    c.TargetNotEbcdic = c.SecondNotEbcdic;
    c.SourceMultiKind = c.FirstMultiKind;
    return 1;
  }
  if (c.First == targetCcsid && c.Second == sourceCcsid) {
    c.TargetNotEbcdic = c.FirstNotEbcdic;
    c.SourceMultiKind = c.SecondMultiKind;
    return 1;
  }
  return 0;
}

extern "C" ReturnCode CheckCCSIDType(ChannelWorkArea *wa, ChannelConversionState *state, uint32_t sourceCcsid,
                                     uint32_t targetCcsid) noexcept {
  const CodePageService &s = rrv::service(state);
  CcsidPairCache &c = state->Cache;
  std::memset(&c, 0, sizeof c);
  c.First = sourceCcsid;
  c.Second = targetCcsid;
  ReturnCode rc = s.Compatible(sourceCcsid, targetCcsid);
  auto record = [&](uint32_t code) {
    rrxError(&wa->Error, code, static_cast<int32_t>(sourceCcsid), static_cast<int32_t>(targetCcsid), 0, nullptr, 0,
             nullptr, 0, nullptr);
  };
  if (rc == 0) {
    c.Compatible = 1;
  } else if (rc == xecX_W_INCOMPATIBLE_CCSIDS) {
    c.Compatible = 0;
  } else {
    // A pair the service does not know is this side's CCSID failure for the operator;
    // the service's own code goes back to the caller.
    record(rc == xecX_E_FROM_CCSID || rc == xecX_E_TO_CCSID ? rrcE_INVALID_CCSID : rc);
    return rc;
  }
  uint32_t first[2] = {};
  uint32_t second[2] = {};
  for (auto [ccsid, type] : {std::pair{sourceCcsid, first}, std::pair{targetCcsid, second}}) {
    rc = s.QueryType(ccsid, type);
    if (rc != 0) {
      record(rc);
      return rc;
    }
  }
  c.FirstNotEbcdic = first[0] != xxxENC_HOST;
  c.FirstMultiKind = first[0] == xxxENC_PC || first[0] == xxxENC_EUC;
  c.SecondNotEbcdic = second[0] != xxxENC_HOST;
  c.SecondMultiKind = second[0] == xxxENC_PC || second[0] == xxxENC_EUC;
  c.Valid = 1;
  return 0;
}
