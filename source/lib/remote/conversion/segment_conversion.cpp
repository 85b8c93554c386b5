/*
 * rriConvert: one whole segment into the target byte order and CCSID, in
 * place, by segment type, with the call-interface structures of client call
 * segments and the headers of the message data they carry.
 *
 * Fixed fields are touched only where they lie inside the segment's length (a
 * short segment is refused later by the reader of its type); every structure
 * and count inside the segment is checked by its converter before use. State
 * of one session, used by the thread that runs it; nothing locked.
 */
#include "conversion/conversion_primitives.h"
#include "kjm_rc.h"
#include "segments/transmission_segments.h"

using rrv::big_endian;
using rrv::get32;
using rrv::put32;

namespace {

constexpr uint32_t kApiHeaderEnd = 44;  // the 16-byte call header from 28

struct Segment {
  ChannelWorkArea *wa;
  ChannelConversionState *state;
  uint8_t *s;
  int64_t length;
  uint8_t sourceOrder;
  uint8_t targetOrder;
  bool swap;
  bool text;
  bool compatible;
  bool targetNotEbcdic;
  ConversionContext ctx;

  void sw32(int64_t at) const {
    if (swap && at + 4 <= length) rrv::swap32(s + at);
  }
  void sw16(int64_t at) const {
    if (swap && at + 2 <= length) rrv::swap16(s + at);
  }
  ReturnCode txt(int64_t at, int64_t n) const {
    if (!text || at + n > length) return 0;
    return rrv::text(wa, &ctx, ctx.SegmentSourceCcsid, ctx.TargetCcsid, s + at, n, 1);
  }
  void eye(const char ascii[4]) const {
    if (length >= 32) rrv::eye_catcher(s + 28, ascii, targetNotEbcdic);
  }
  // A word of the segment as this machine reads it: before a swap from order 2, after one from order 1.
  uint32_t local(const uint8_t *p) const { return get32(p, sourceOrder == rrtBYTE_ORDER_NORMAL); }
};

ReturnCode initial_data(Segment &g) {
  uint8_t *s = g.s;
  bool errorData = (s[10] & rrtCF_ERROR_DATA) != 0 && g.length > 35 && (s[35] & rrtIDE_CONVERT) != 0;
  int version = g.length > 32 ? s[32] : 0;
  g.sw16(38);
  for (int at : {40, 44, 48}) g.sw32(at);
  if (version >= 3) g.sw16(74);
  if (version >= 4) {
    g.sw32(124);
    g.sw16(128);
  }
  // A partner that could not convert our initial data sends its answer back unconverted.
  if (!g.text || errorData) return 0;
  if (g.state->CallingSide == 0 || g.state->ConvertsOutgoing != 0)
    if (ReturnCode rc = g.txt(52, 20); rc != 0) return rc;
  if (version >= 4 && !g.compatible)
    if (ReturnCode rc = g.txt(76, 48); rc != 0) return rc;
  g.eye("ID  ");
  return 0;
}

ReturnCode message(Segment &g) {
  for (int at : {32, 36, 40, 44}) g.sw32(at);
  if ((g.s[10] & rrtCF_FIRST) != 0 && (g.swap || g.text)) {
    int32_t remaining = static_cast<int32_t>(g.length - 48);
    uint8_t *after = nullptr;
    if (ReturnCode rc = ConvertKJXQH(g.wa, 1, &g.ctx, &remaining, g.s + 48, &after); rc != 0) return rc;
  }
  if (g.text && !g.compatible) g.eye("MSH ");
  return 0;
}

// The 32-bit length word behind the call structures, and the message data after it.
struct Data {
  int64_t length = -1;  // -1: no valid length word
  uint8_t *at = nullptr;
};

Data length_word(Segment &g, uint8_t *p, int32_t remaining) {
  Data d;
  if (remaining < 4) return d;
  int64_t n = static_cast<int32_t>(g.local(p));
  g.sw32(p - g.s);
  if (n >= 0 && n <= remaining - 4) {
    d.length = n;
    d.at = p + 4;
  }
  return d;
}

ReturnCode walk(Segment &g, const Data &d) {
  if (d.length < 0) return rrvRC_DATA_LENGTH_ERROR;
  int32_t remaining = static_cast<int32_t>(d.length);
  uint8_t *data = d.at;
  uint8_t *after = nullptr;
  return rriConvertMsgHdrs(g.wa, rrvHDRS_ALL, &g.ctx, &remaining, &data, &after);
}

// Selector, integer and character counts of set and inquire, checked against what remains.
// A set request and an inquire reply carry the selectors, the integer attributes and (with text)
// the character attributes; an inquire request carries the selectors only, its two other counts
// saying what the reply is to hold.
ReturnCode attributes(Segment &g, bool withText, bool selectorsOnly = false) {
  int64_t remaining = g.length - kApiHeaderEnd;
  if (remaining < 12) return rrvRC_SELECTOR_COUNT_ERROR;
  uint8_t *p = g.s + kApiHeaderEnd;
  int64_t selectors = static_cast<int32_t>(g.local(p));
  int64_t integers = static_cast<int32_t>(g.local(p + 4));
  int64_t chars = static_cast<int32_t>(g.local(p + 8));
  remaining -= 12;
  if (selectors < 0 || selectors > remaining / 4) return rrvRC_SELECTOR_COUNT_ERROR;
  if (integers < 0 || (!selectorsOnly && integers > remaining / 4 - selectors)) return rrvRC_INT_ATTR_COUNT_ERROR;
  if (selectorsOnly && chars < 0) return rrvRC_CHAR_ATTR_LENGTH_ERROR;
  int64_t words = selectorsOnly ? selectors : selectors + integers;
  if (withText && (chars < 0 || chars > remaining - 4 * words)) return rrvRC_CHAR_ATTR_LENGTH_ERROR;
  for (int at : {44, 48, 52}) g.sw32(at);
  for (int64_t i = 0; i < words; ++i) g.sw32(56 + 4 * i);
  return withText ? g.txt(56 + 4 * words, chars) : 0;
}

ReturnCode client_call(Segment &g) {
  const uint8_t type = g.s[9];
  // Completion code and reason as this machine reads them, before the header words are swapped.
  int32_t compCode = g.length >= 36 ? static_cast<int32_t>(g.local(g.s + 32)) : 0;
  for (int at : {32, 36, 40}) g.sw32(at);
  if (g.length <= kApiHeaderEnd) return 0;

  ConversionContext &ctx = g.ctx;
  ctx.SourceCcsid = ctx.SegmentSourceCcsid;
  ctx.SourceEncoding = ctx.SegmentSourceEncoding;
  int32_t remaining = static_cast<int32_t>(g.length - kApiHeaderEnd);
  uint8_t *p = g.s + kApiHeaderEnd;
  auto structure = [&](auto converter) -> ReturnCode {
    uint8_t *after = p;
    ReturnCode rc = converter(g.wa, 1, &ctx, &remaining, p, &after);
    p = after;
    return rc;
  };
  ReturnCode rc = 0;
  switch (type) {
    case 0x81:
      if ((rc = g.txt(44, 76)) != 0) return rc;
      g.sw32(120);
      if (g.length >= 160) {
        g.sw32(156);
        g.sw32(160);
      }
      return 0;
    case 0x83:
    case 0x93:
      if ((rc = structure(ConvertKJOD)) != 0) return rc;
      if (remaining >= 4) g.sw32(p - g.s);
      return 0;
    case 0x84:
      g.sw32(44);
      return 0;
    case 0x85:
    case 0x95: {
      if ((rc = structure(ConvertKJMD)) != 0 || (rc = structure(ConvertGMO)) != 0) return rc;
      Data d = length_word(g, p, remaining);
      if (type == 0x95 && compCode != 2 && walk(g, d) != 0 && compCode == 0) {
        // The reply still goes to the application, warned that its headers are not as asked.
        bool big = g.targetOrder == rrtBYTE_ORDER_NORMAL;
        put32(g.s + 32, 1, big);
        put32(g.s + 36, rrvRC_FORMAT_ERROR, big);
      }
      return 0;
    }
    case 0x86:
    case 0x96: {
      if ((rc = structure(ConvertKJMD)) != 0 || (rc = structure(ConvertPMO)) != 0) return rc;
      Data d = length_word(g, p, remaining);
      // The queue manager checks the headers of what is put; a chain we cannot walk is its to refuse.
      if (type == 0x86) (void)walk(g, d);
      return 0;
    }
    case 0x87:
    case 0x97: {
      if ((rc = structure(ConvertKJOD)) != 0 || (rc = structure(ConvertKJMD)) != 0 ||
          (rc = structure(ConvertPMO)) != 0)
        return rc;
      Data d = length_word(g, p, remaining);
      if (type == 0x87) (void)walk(g, d);
      return 0;
    }
    case 0x88:
    case 0x99:
      return attributes(g, true);
    case 0x89:
      return attributes(g, false, true);
    default:
      return 0;
  }
}

ReturnCode protocol_error(ChannelWorkArea *wa) {
  rrxError(&wa->Error, rrcE_REMOTE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  return rrcE_REMOTE_PROTOCOL_ERROR;
}

}  // namespace

extern "C" ReturnCode rriConvert(ChannelWorkArea *wa, ChannelConversionState *state, uint8_t *segment,
                                 uint32_t length, uint8_t targetByteOrder, uint32_t targetCcsid,
                                 uint8_t *priorByteOrder, uint32_t *priorCcsid) noexcept {
  if (length < rrtTSH_LENGTH) return protocol_error(wa);
  const uint8_t order = segment[8];
  if ((order != rrtBYTE_ORDER_NORMAL && order != rrtBYTE_ORDER_REVERSED) ||
      (targetByteOrder != rrtBYTE_ORDER_NORMAL && targetByteOrder != rrtBYTE_ORDER_REVERSED))
    return protocol_error(wa);

  Segment g{};
  g.wa = wa;
  g.state = state;
  g.s = segment;
  g.length = length;
  g.sourceOrder = order;
  g.targetOrder = targetByteOrder;
  g.swap = order != targetByteOrder;
  int32_t partner = big_endian(state->PartnerEncoding) ? state->PartnerEncoding : rrvPARTNER_BIG_ENDIAN_ENCODING;
  int32_t sourceEncoding = rrvLOCAL_ENCODING;
  int32_t targetEncoding = rrvLOCAL_ENCODING;

  // The CCSID field is in the segment's own order; the target value is written
  // in the order the segment ends in.
  uint16_t ccsid;
  std::memcpy(&ccsid, segment + 24, 2);
  if (order == rrtBYTE_ORDER_NORMAL) ccsid = __builtin_bswap16(ccsid);
  uint16_t target = static_cast<uint16_t>(targetCcsid);
  if (targetByteOrder == rrtBYTE_ORDER_NORMAL) target = __builtin_bswap16(target);
  std::memcpy(segment + 24, &target, 2);
  if (g.swap) {
    if (order == rrtBYTE_ORDER_REVERSED)
      targetEncoding = partner;
    else
      sourceEncoding = partner;
    rrv::swap32(segment + 20);
    segment[8] = targetByteOrder;
  }
  *priorByteOrder = order;
  *priorCcsid = ccsid;

  ConversionContext &ctx = g.ctx;
  ctx.State = state;
  ctx.LocalCcsid = state->LocalCcsid;
  ctx.SegmentSourceCcsid = ctx.SourceCcsid = ccsid;
  ctx.SegmentSourceEncoding = ctx.SourceEncoding = sourceEncoding;
  ctx.TargetCcsid = targetCcsid;
  ctx.TargetEncoding = targetEncoding;

  g.text = ccsid != targetCcsid;
  if (g.text) {
    if (SAMECCSIDS(state, ccsid, targetCcsid) == 0) {
      if (ReturnCode rc = CheckCCSIDType(wa, state, ccsid, targetCcsid); rc != 0) return rc;
      (void)SAMECCSIDS(state, ccsid, targetCcsid);
    }
    g.compatible = state->Cache.Compatible != 0;
    g.targetNotEbcdic = state->Cache.TargetNotEbcdic != 0;
    rrv::eye_catcher(segment, "TSH ", g.targetNotEbcdic);
  }

  // A segment already in the target form keeps every byte but its CCSID field.
  if (!g.swap && !g.text) return 0;
  const uint8_t type = segment[9];
  switch (type) {
    case rrtSEG_INITIAL_DATA:
      return initial_data(g);
    case rrtSEG_RESYNC:
    case rrtSEG_RESET:
      g.sw32(28);
      g.sw32(32);
      return 0;
    case rrtSEG_MESSAGE:
      return message(g);
    case rrtSEG_STATUS:
    case rrtSEG_HEARTBEAT:
      if (g.swap) rrv::swap_words(segment, 28, (g.length - 28) / 4, g.length);
      return 0;
    case rrtSEG_SECURITY:
      g.sw32(28);
      return 0;
    case rrtSEG_USERID: {
      if (!g.text) return 0;
      if (ReturnCode rc = g.txt(32, 24); rc != 0) return rc;
      if (state->ProtocolLevel >= 5)
        if (ReturnCode rc = g.txt(56, 64); rc != 0) return rc;
      g.eye("UID ");
      return 0;
    }
    default:
      break;
  }
  bool request = type >= rrtSEG_API_FIRST && type <= rrtSEG_API_LAST;
  bool reply = type >= rrtSEG_API_FIRST + rrtSEG_API_REPLY && type <= rrtSEG_API_LAST + rrtSEG_API_REPLY;
  // Types between the requests and the replies carry nothing of the call interface.
  if (request || reply) return client_call(g);
  return 0;
}
