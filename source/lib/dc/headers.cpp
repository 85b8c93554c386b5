/*
 * Converters of the formats that are a header describing the data behind it:
 * dead-letter, trigger, reference, bridge (and its variable strings), gateway
 * and both rules-and-formatting headers. A header is converted field by field
 * (characters by CCSID, integers by encoding, binary fields not at all) and
 * the data behind it is then converted through KJXDX by the format, encoding
 * and CCSID the header names.
 *
 * A header whose variable text changes length in conversion is rewritten so
 * that its length field matches its bytes again (reference header, version-1
 * rules-and-formatting header): the text after it moves, never the other way.
 *
 * No records, no locks.
 */
#include <algorithm>
#include <cstring>

#include "code_page_conversion.h"
#include "code_pages.h"
#include "data_conversion.h"
#include "ffst.h"
#include "trace.h"

namespace {

// Converts messages made of a header and the data behind it, writing the result into the output
// buffer as it goes. A header's fixed part is described by a table of fields that a common walk
// converts in order, advancing the input and output positions of one DcWork. Shared checks run
// before any byte is converted, and variable text is handled after the fixed part. A complete
// header then hands the rest to KJXDX, which may come back to another converter for a nested
// header. The outcome goes into the exit parameter block, except for the trigger and
// variable-string converters, which return a reason that vwaConvert puts there.
enum class Kind : char { Chars, Ints, Bytes };
struct Field {
  Kind kind;
  int32_t n;
};
// The input ended inside a fixed part. It is negative so that it cannot be taken for a reason
// code, and it has to be turned into 0 before it leaves a converter.
constexpr int32_t kIncomplete = -1;

// Ints count words and the other kinds count bytes, so the offsets follow from the order: 4 + 8 +
// 48 + 48 puts the encoding at 108, the CCSID at 112 and the format at 116, the offsets
// vwb_dead_letter passes.
constexpr Field kDeadLetter[] = {{Kind::Chars, 4}, {Kind::Ints, 2},  {Kind::Chars, 48}, {Kind::Chars, 48},
                                 {Kind::Ints, 2},  {Kind::Chars, 8}, {Kind::Ints, 1},   {Kind::Chars, 28},
                                 {Kind::Chars, 8}, {Kind::Chars, 8}};
constexpr Field kTrigger[] = {{Kind::Chars, 4},  {Kind::Ints, 1},    {Kind::Chars, 48},  {Kind::Chars, 48},
                              {Kind::Chars, 64}, {Kind::Ints, 1},    {Kind::Chars, 256}, {Kind::Chars, 128},
                              {Kind::Chars, 128}};
// The last 11 integers begin at offset 64: four pairs of string length and string offset up to 96,
// then three more words.
constexpr Field kReference[] = {{Kind::Chars, 4}, {Kind::Ints, 4},   {Kind::Chars, 8},
                                {Kind::Ints, 1},  {Kind::Chars, 8},  {Kind::Bytes, 24}, {Kind::Ints, 11}};
constexpr Field kBridge[] = {{Kind::Chars, 4}, {Kind::Ints, 4},   {Kind::Chars, 8}, {Kind::Ints, 1},
                             {Kind::Chars, 8}, {Kind::Chars, 8},  {Kind::Chars, 8}, {Kind::Chars, 8},
                             {Kind::Bytes, 16}, {Kind::Chars, 1}, {Kind::Chars, 1}, {Kind::Chars, 1},
                             {Kind::Chars, 1}};
constexpr Field kGateway[] = {{Kind::Chars, 4},  {Kind::Ints, 4},   {Kind::Chars, 8}, {Kind::Ints, 1},
                              {Kind::Chars, 3},  {Kind::Chars, 1},  {Kind::Chars, 48}, {Kind::Chars, 12},
                              {Kind::Chars, 8},  {Kind::Chars, 2},  {Kind::Bytes, 2}};
constexpr Field kRules1[] = {{Kind::Chars, 4}, {Kind::Ints, 4}, {Kind::Chars, 8}, {Kind::Ints, 1}};
// One integer more than kRules1: the CCSID of the name/value text, at offset 32.
constexpr Field kRules2[] = {{Kind::Chars, 4}, {Kind::Ints, 4}, {Kind::Chars, 8}, {Kind::Ints, 2}};

template <size_t N>
constexpr int32_t length_of(const Field (&fields)[N]) {
  int32_t total = 0;
  for (const Field &f : fields) total += f.kind == Kind::Ints ? 4 * f.n : f.n;
  return total;
}
// The converters use these totals and field offsets as plain numbers, so a changed table has to be
// matched there too. A change that keeps the total, such as two fields swapped, is not caught
// here.
static_assert(length_of(kDeadLetter) == 172 && length_of(kTrigger) == 684 && length_of(kReference) == 108 &&
              length_of(kBridge) == 84 && length_of(kGateway) == 108 && length_of(kRules1) == 32 &&
              length_of(kRules2) == 36);

// The sum is made in 64 bits so that adding 3 cannot overflow: 13 becomes 16, and 16 stays 16.
int32_t round4(int64_t n) { return static_cast<int32_t>((n + 3) & ~int64_t{3}); }
// These are the character converter's reasons for output that did not fit. 2079 is not among them,
// since the converters here produce it themselves once the application accepts truncation.
bool truncated(int32_t reason) { return reason == 2120 || reason == 2190; }
void zero(uint8_t *from, const uint8_t *to) {
  if (to > from) std::memset(from, 0, static_cast<size_t>(to - from));
}

void report(DcWork &w, FunctionId fid, uint32_t probe, uint32_t code, int32_t value, const uint8_t *header,
            int32_t length) {
  // The dump stops at the end of the input: a 684-byte header of which 100 bytes arrived is dumped
  // as 100 bytes.
  const auto have = static_cast<uint32_t>(std::clamp<ptrdiff_t>(w.inEnd - header, 0, length));
  xcsFFST(kDcComponent, xtrFID_INDEX(fid), probe, code, xcsInserts(static_cast<uint32_t>(value)),
          xcsDumpList({{"Message Descriptor", w.md, sizeof(KJMD)}, {"Trigger message", header, have}}), 0, 0);
}

// When the CCSID is not positive or the query fails, known is false and the class returned means
// nothing, so callers have to test both.
uint32_t width_class(int32_t ccsid, bool *known) {
  uint32_t type[2] = {};
  *known = ccsid > 0 && xcsQueryCCSIDType(static_cast<uint32_t>(ccsid), type) == 0;
  return type[1];
}

// The checks every header converter makes before it converts a byte.
int32_t common_checks(DcWork &w, FunctionId fid, int32_t version, int32_t length, bool checkVersion = true) {
  const uint8_t *h = w.in;
  int32_t result = 0;
  bool known = false;
  // Equal CCSIDs skip the class tests here and below. The call has to stand left of !known,
  // because it is what sets known. A refused target gives 2115 without a report, while faults of
  // the message itself are reported.
  if (w.msgCcsid != w.reqCcsid && (width_class(w.reqCcsid, &known) == xxxCLASS_DBCS || !known)) {
    // Past this test the message's integer encoding is a valid one, which is why later extracts
    // from the input header can ignore their return code.
    result = 2115;
  } else if ((w.msgEncoding & 0xF) != 1 && (w.msgEncoding & 0xF) != 2) {
    report(w, fid, 1, 0x20007923, w.msgEncoding, h, length);
    result = 2112;
  } else if (w.msgCcsid != w.reqCcsid && (width_class(w.msgCcsid, &known) == xxxCLASS_DBCS || !known)) {
    report(w, fid, 2, 0x20007935, w.msgCcsid, h, length);
    result = 2111;
  } else if (checkVersion && w.inLeft() >= 8) {
    int32_t v = 0;
    (void)vwb_admin_extract(h + 4, &v, w.msgEncoding);
    if (v != version) {
      report(w, fid, 3, 0x20007925, v, h, length);
      result = 2119;
    }
  }
  return result;
}

// Characters of a fixed field: exactly n bytes of output, blank-filled.
int32_t convert_chars(DcWork &w, int32_t n) {
  if (w.inLeft() < n) return kIncomplete;
  // The target is never larger than the field, so text that grows in conversion is cut at n bytes
  // and the fields after it keep their offsets. Such a cut alone is no error. Only output too
  // short for the whole field gives the truncation code: a 48-byte field with 20 bytes left writes
  // 20.
  const int32_t room = std::min(n, w.outLeft());
  int32_t converted = 0, cc = 0, rs = 0;
  vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS | xcsCONV_FILL_TARGET, w.msgCcsid, w.msgEncoding, n, w.in,
                    w.reqCcsid, w.reqEncoding, room, w.out, &converted, &cc, &rs);
  if (cc == 2 || (rs != 0 && !truncated(rs))) return rs;
  w.in += n;
  w.out += room;
  return room < n ? w.truncation() : 0;
}

template <size_t N>
int32_t walk(DcWork &w, const Field (&fields)[N]) {
  for (const Field &f : fields) {
    int32_t r = 0;
    switch (f.kind) {
      case Kind::Chars: r = convert_chars(w, f.n); break;
      case Kind::Ints:
        // dcIntegerRun would convert just the whole integers present and return 0, so a short
        // input has to be noticed before the call.
        if (w.inLeft() < 4 * f.n) return kIncomplete;
        r = dcIntegerRun(w, f.n);
        break;
      case Kind::Bytes: {
        if (w.inLeft() < f.n) return kIncomplete;
        const int32_t n = std::min(f.n, w.outLeft());
        std::memmove(w.out, w.in, static_cast<size_t>(n));
        w.in += f.n;
        w.out += n;
        if (n < f.n) r = w.truncation();
        break;
      }
    }
    if (r != 0) return r;
  }
  return 0;
}

// The block of a header that ends without chaining.
void finish_unchained(DcWork &w, const uint8_t *outStart, int32_t result) {
  KJDXP *b = w.dxp;
  if (result == kIncomplete) result = 0;
  b->ExitResponse = KJXDR_OK;
  b->CompCode = 0;
  b->Reason = result;
  b->DataLength = static_cast<int32_t>(w.out - outStart);
  if (result != 0) {
    b->CompCode = 1;
    b->ExitResponse = result == 2079 ? KJXDR_OK : KJXDR_CONVERSION_FAILED;
  }
}

// A header's format field in the process's CCSID; the converter's code.
ReturnCode format_for_process(const uint8_t *field, int32_t fromCcsid, char name[8]) {
  uint32_t length = 8;
  std::memset(name, ' ', 8);
  ReturnCode rc = xcsConvertString(static_cast<uint32_t>(fromCcsid), static_cast<uint32_t>(dcProcessCcsid()),
                                   reinterpret_cast<const char *>(field), 8, name, &length,
                                   xcsCONV_USE_DEFAULTS | xcsCONV_FILL_TARGET);
  // This code counts as success, and the name is used as converted.
  if (rc == 0x00806181) rc = 0;
  return rc;
}

// Rewrite: the header names the encoding and CCSID of the data behind it, and both fields are set
// to the requested values once that data is converted. Bridge: the data behind is in the message's
// own encoding and CCSID, and the header's fields are left alone.
enum class Chain { Rewrite, Bridge };

// Converts the data behind a complete header through KJXDX. The block's data
// length counts the header at its new length.
void chain(DcWork &w, uint8_t *outHeader, const uint8_t *inHeader, int32_t oldLength, int32_t newLength,
           int32_t formatOffset, int32_t encodingOffset, Chain kind, int32_t *nestedLength = nullptr) {
  KJDXP *block = w.dxp;
  char name[8];
  ReturnCode rc = format_for_process(inHeader + formatOffset, w.msgCcsid, name);
  // Second try from the format field already converted into the output, provided all 8 bytes lie
  // inside the buffer.
  if (rc != 0 && outHeader + formatOffset + 8 <= w.outEnd)
    rc = format_for_process(outHeader + formatOffset, w.reqCcsid, name);
  if (rc == 0x20006053 || rc == 0x20006050 || rc == 0x20006047) {
    dcIssueMessage(w.hconn, rc, static_cast<uint32_t>(w.reqCcsid), static_cast<uint32_t>(dcProcessCcsid()));
    if (kind == Chain::Bridge) {
      finish_unchained(w, outHeader, 2119);
      return;
    }
    // The data behind stays as it was.
    const int32_t rest = w.inLeft(), n = std::min(rest, w.outLeft());
    std::memmove(w.out, w.in, static_cast<size_t>(n));
    w.in += n;
    w.out += n;
    // The header's encoding and CCSID fields are not rewritten on this path, so they still
    // describe the bytes copied.
    finish_unchained(w, outHeader, n < rest ? w.truncation() : 0);
    return;
  }
  KJDXP nested = *block;
  // The nested block counts just the data behind the header: a 500-byte message with a 172-byte
  // header leaves 328. On success the header's new length is added back, 328 + 172 = 500 if
  // neither part changed size.
  nested.DataLength = block->DataLength - oldLength;
  KJMD md;
  // KJXDX gets a copy of the descriptor, so the format, encoding and CCSID set for the nested data
  // do not alter the one in w.
  std::memcpy(&md, w.md, sizeof md);
  std::memcpy(md.Format, name, 8);
  if (kind == Chain::Bridge) {
    md.Encoding = w.msgEncoding;
    md.CodedCharSetId = w.msgCcsid;
  } else {
    (void)vwb_admin_extract(outHeader + encodingOffset, &md.Encoding, w.reqEncoding);
    (void)vwb_admin_extract(outHeader + encodingOffset + 4, &md.CodedCharSetId, w.reqEncoding);
  }
  // w.in and w.out stay where they are after this call; how much was written is known from the
  // nested data length alone.
  KJXDX(&nested, &md, w.inLeft(), const_cast<uint8_t *>(w.in), w.outLeft(), w.out);
  if (nested.ExitResponse == KJXDR_OK) {
    // KJXDX copies data of blank format without converting it, so the header has to go on naming
    // the old encoding and CCSID.
    if (kind == Chain::Rewrite && std::memcmp(name, "        ", 8) != 0) {
      (void)vwb_admin_insert(w.reqEncoding, outHeader + encodingOffset, w.reqEncoding);
      (void)vwb_admin_insert(w.reqCcsid, outHeader + encodingOffset + 4, w.reqEncoding);
    }
    block->DataLength = nested.DataLength + newLength;
    if (nestedLength != nullptr) *nestedLength = nested.DataLength;
  }
  // The header itself is complete by now, so the nested outcome is the outcome of the whole. On
  // failure the block's data length stays as it came in, and nestedLength is not set.
  block->ExitResponse = nested.ExitResponse;
  block->CompCode = nested.CompCode;
  block->Reason = nested.Reason;
}

// The end of a header converter: the data behind a complete header is chained,
// anything else ends the conversion here.
void chain_or_finish(DcWork &w, uint8_t *outHeader, const uint8_t *inHeader, int32_t result, int32_t oldLength,
                     int32_t newLength, int32_t formatOffset, int32_t encodingOffset, Chain kind) {
  if (result == 0 && w.inLeft() > 0 && w.outLeft() > 0)
    chain(w, outHeader, inHeader, oldLength, newLength, formatOffset, encodingOffset, kind);
  else
    finish_unchained(w, outHeader, result);
}

// The shape shared by the dead-letter and gateway headers: fields, then the data behind.
template <size_t N>
void fixed_header(DcWork &w, FunctionId fid, const Field (&fields)[N], int32_t formatOffset, int32_t encodingOffset) {
  const int32_t length = length_of(fields);
  const uint8_t *inHeader = w.in;
  uint8_t *outHeader = w.out;
  int32_t result = common_checks(w, fid, 1, length);
  if (result == 0) result = walk(w, fields);
  chain_or_finish(w, outHeader, inHeader, result, length, length, formatOffset, encodingOffset, Chain::Rewrite);
}

}  // namespace

void vwb_dead_letter(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_dead_letter);
  fixed_header(w, KJFN_vwb_dead_letter, kDeadLetter, 116, 108);
  xtrFNC_EXIT(KJFN_vwb_dead_letter, static_cast<uint32_t>(w.dxp->Reason));
}

void vwb_sap_header(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_sap_header);
  fixed_header(w, KJFN_vwb_sap_header, kGateway, 20, 12);
  xtrFNC_EXIT(KJFN_vwb_sap_header, static_cast<uint32_t>(w.dxp->Reason));
}

// Takes two layouts, told apart by the first four characters: "TMC " is all characters and is
// converted as one string, "TM  " has integers and goes through the field table. No data is
// chained behind either.
int32_t vwb_trigger(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_trigger);
  int32_t result = common_checks(w, KJFN_vwb_trigger, 0, 684, false);
  // Zeroed so that input too short to hold an identifier or a version matches none of the literals
  // and ends in 2119. The spare bytes keep id terminated for the trace.
  char id[8] = {}, version[8] = {};
  if (result == 0 && w.inLeft() >= 4) {
    uint32_t n = 4;
    (void)xcsConvertString(static_cast<uint32_t>(w.msgCcsid), static_cast<uint32_t>(dcProcessCcsid()),
                           reinterpret_cast<const char *>(w.in), 4, id, &n, 3);
  }
  if (result != 0) {
  } else if (std::memcmp(id, "TMC ", 4) == 0) {
    uint32_t n = 4;
    if (w.inLeft() >= 8)
      (void)xcsConvertString(static_cast<uint32_t>(w.msgCcsid), static_cast<uint32_t>(dcProcessCcsid()),
                             reinterpret_cast<const char *>(w.in + 4), 4, version, &n, 3);
    if (std::memcmp(version, "   2", 4) != 0) {
      xtrPARMS(KJFN_vwb_trigger, 1, "TM Eyecatcher %s", id);
      result = 2119;
    } else {
      // A shorter message is converted as far as it goes: 500 bytes of input are converted as 500.
      const int32_t n732 = std::min(732, w.inLeft());
      const int32_t room = std::min(n732, w.outLeft());
      int32_t converted = 0, cc = 0, rs = 0;
      vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS | xcsCONV_FILL_TARGET, w.msgCcsid, w.msgEncoding, n732, w.in,
                        w.reqCcsid, w.reqEncoding, room, w.out, &converted, &cc, &rs);
      if (cc == 2 || (rs != 0 && !truncated(rs))) {
        result = rs;
      } else {
        w.in += n732;
        w.out += room;
        result = room < n732 ? w.truncation() : 0;
      }
    }
  } else if (std::memcmp(id, "TM  ", 4) == 0) {
    result = walk(w, kTrigger);
    // vwaConvert takes any nonzero return but 2079 for a failure, so the internal code must not
    // get out.
    if (result == kIncomplete) result = 0;
  } else if (w.inLeft() >= 8) {
    report(w, KJFN_vwb_trigger, 3, 0x20007925, 0, w.in, 684);
    result = 2119;
  } else {
    result = 2119;
  }
  xtrFNC_EXIT(KJFN_vwb_trigger, static_cast<uint32_t>(result));
  return result;
}

// Converts the fixed 108 bytes, then writes the four strings one after another behind them,
// whatever order or gaps they had in the input. Offsets, string lengths and the header length are
// rewritten to match, and the data behind is chained last.
void vwb_reference(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_reference);
  constexpr int32_t fixed = 108;
  const uint8_t *inHeader = w.in;
  uint8_t *outHeader = w.out;
  int32_t result = common_checks(w, KJFN_vwb_reference, 1, fixed);
  int32_t oldLength = 0;
  if (result == 0) {
    // With nothing to convert in the fixed part it is copied in one piece, but the strings below
    // are still packed anew.
    if (w.msgCcsid == w.reqCcsid && (w.msgEncoding & 0xF) == (w.reqEncoding & 0xF)) {
      if (w.inLeft() < fixed) {
        result = kIncomplete;
      } else {
        const int32_t n = std::min(fixed, w.outLeft());
        std::memmove(w.out, w.in, static_cast<size_t>(n));
        w.in += fixed;
        w.out += n;
        if (n < fixed) result = w.truncation();
      }
    } else {
      result = walk(w, kReference);
    }
  }
  if (result == 0) {
    (void)vwb_admin_extract(inHeader + 8, &oldLength, w.msgEncoding);
    // The header has to hold its fixed part and lie wholly within the input; the string bounds
    // below are checked against this length.
    if (oldLength < fixed || oldLength > static_cast<int32_t>(w.inEnd - inHeader)) {
      report(w, KJFN_vwb_reference, 4, 0x20007931, oldLength, inHeader, fixed);
      result = 2119;
    }
  }
  // The four strings, each rewritten at the output position with its new offset and length.
  for (int32_t i = 0; i < 4 && result == 0; ++i) {
    // Length fields are at 64, 72, 80 and 88, each with its offset field 4 bytes on.
    const int32_t lengthOffset = 64 + 8 * i;
    int32_t length = 0, offset = 0;
    (void)vwb_admin_extract(inHeader + lengthOffset, &length, w.msgEncoding);
    (void)vwb_admin_extract(inHeader + lengthOffset + 4, &offset, w.msgEncoding);
    // An absent string takes no output, and its two fields stay as the fixed part left them.
    if (length <= 0) continue;
    // The sum is made in 64 bits, as a large offset plus a length could overflow 32 and pass the
    // test.
    if (offset < fixed || int64_t{offset} + length > oldLength) {
      report(w, KJFN_vwb_reference, 5, 0x20007931, offset, inHeader, fixed);
      result = 2119;
      break;
    }
    (void)vwb_admin_insert(static_cast<int32_t>(w.out - outHeader), outHeader + lengthOffset + 4, w.reqEncoding);
    int32_t converted = 0, cc = 0, rs = 0;
    vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS, w.msgCcsid, w.msgEncoding, length, inHeader + offset,
                      w.reqCcsid, w.reqEncoding, w.outLeft(), w.out, &converted, &cc, &rs);
    const bool accepted = (w.appOptions & kDcAcceptTruncated) != 0;
    if ((rs != 0 && rs != 2120) || (rs == 2120 && !accepted)) {
      result = rs;
      break;
    }
    // The next string starts right here: if the first, at 108, converts to 12 bytes, the second
    // gets offset 120.
    w.out += converted;
    if (rs == 2120) {
      // With truncation accepted the rest of the buffer is cleared, so nothing the get left there
      // shows behind the cut string. 2079 also ends the loop.
      zero(w.out, w.outEnd);
      w.out = w.outEnd;
      result = 2079;
    }
    (void)vwb_admin_insert(converted, outHeader + lengthOffset, w.reqEncoding);
  }
  if (result == 0 || result == 2079) {
    // The header is filled with zeros to a multiple of 4, and the new length counts them: 121
    // bytes used become 124. The end of the output may cut this short.
    uint8_t *end = std::min(outHeader + round4(w.out - outHeader), w.outEnd);
    zero(w.out, end);
    w.out = end;
    const int32_t newLength = static_cast<int32_t>(w.out - outHeader);
    (void)vwb_admin_insert(newLength, outHeader + 8, w.reqEncoding);
    // The strings were read through their offsets without moving w.in, which still stands behind
    // the fixed part.
    w.in = inHeader + oldLength;
    if (result == 0 && w.inLeft() > 0 && w.outLeft() > 0) {
      // The word at 96 is read before chaining. If it is not zero it is replaced by the converted
      // length of the data behind; a zero stays zero.
      int32_t nested = 0, dataWord = 0;
      (void)vwb_admin_extract(outHeader + 96, &dataWord, w.reqEncoding);
      chain(w, outHeader, inHeader, oldLength, newLength, 20, 12, Chain::Rewrite, &nested);
      if (w.dxp->ExitResponse == KJXDR_OK && dataWord != 0)
        (void)vwb_admin_insert(nested, outHeader + 96, w.reqEncoding);
    } else {
      finish_unchained(w, outHeader, result);
    }
  } else {
    finish_unchained(w, outHeader, result);
  }
  xtrFNC_EXIT(KJFN_vwb_reference, static_cast<uint32_t>(w.dxp->Reason));
}

void vwb_ims_header(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_ims_header);
  const uint8_t *inHeader = w.in;
  uint8_t *outHeader = w.out;
  int32_t result = common_checks(w, KJFN_vwb_ims_header, 1, 84);
  if (result == 0) result = walk(w, kBridge);
  // With Chain::Bridge the encoding offset 12 is not used; only the format at 20 is read from the
  // header.
  chain_or_finish(w, outHeader, inHeader, result, 84, 84, 20, 12, Chain::Bridge);
  xtrFNC_EXIT(KJFN_vwb_ims_header, static_cast<uint32_t>(w.dxp->Reason));
}

// Converts a sequence of segments, each a 2-byte length, 2 bytes copied as they are, and text. The
// length counts all three parts, so it is at least 4. Converted segments are packed without gaps,
// each with a new length.
int32_t vwb_ims_var_string(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_ims_var_string);
  const bool accepted = (w.appOptions & kDcAcceptTruncated) != 0;
  int32_t result = 0;
  while (result == 0 && w.inLeft() >= 2) {
    int32_t ll = 0;
    if (vwb_admin_extract_short(w.in, &ll, w.msgEncoding) != 0 || ll < 4) {
      dcIssueMessage(w.hconn, 0x20007937, static_cast<uint32_t>(ll), 0);
      result = 2119;
      break;
    }
    // The length field is skipped now and filled in at the end of the round, when the size of the
    // converted text is known.
    uint8_t *segment = w.out;
    if (w.outLeft() < 2) {
      result = w.truncation();
      break;
    }
    w.in += 2;
    w.out += 2;
    const int32_t prefix = std::min(2, w.inLeft());
    const int32_t copied = std::min(prefix, w.outLeft());
    std::memmove(w.out, w.in, static_cast<size_t>(copied));
    w.in += prefix;
    w.out += copied;
    if (copied < prefix) {
      result = w.truncation();
      break;
    }
    // A length of 20 means 16 bytes of text, or fewer if the input ends first.
    const int32_t length = std::min(ll - 4, w.inLeft()), room = w.outLeft();
    int32_t converted = 0, cc = 0, rs = 0;
    vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS, w.msgCcsid, w.msgEncoding, length, w.in, w.reqCcsid,
                      w.reqEncoding, room, w.out, &converted, &cc, &rs);
    // Text that shrank leaves the tail of its old space cleared. w.out moves by the converted
    // bytes alone, so a following segment is written over these zeros.
    if (converted < length) zero(w.out + converted, w.out + std::min(length, room));
    if (accepted && truncated(rs)) zero(w.out + converted, w.outEnd);
    // If the conversion failed, the positions stay in front of the text and the segment's length
    // comes out as 4.
    if (cc == 0 || (accepted && truncated(rs))) {
      w.in += length;
      w.out += converted;
    }
    if (rs != 0) {
      result = truncated(rs) ? w.truncation() : rs;
    }
    const auto newLength = static_cast<int32_t>(w.out - segment);
    // The length has to stay positive in a signed 16-bit field, so 32767 is the limit: 20000 bytes
    // of text that double in conversion would need 40004 and end in 2190.
    if (newLength < 0x8000) {
      (void)vwb_admin_insert_short(newLength, segment, w.reqEncoding);
    } else {
      dcIssueMessage(w.hconn, 0x20007937, static_cast<uint32_t>(newLength), 0);
      result = 2190;
    }
  }
  xtrFNC_EXIT(KJFN_vwb_ims_var_string, static_cast<uint32_t>(result));
  return result;
}

void vwb_rf_header(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_rf_header);
  const uint8_t *inHeader = w.in;
  uint8_t *outHeader = w.out;
  int32_t result = common_checks(w, KJFN_vwb_rf_header, 1, 32);
  int32_t length = 0, newLength = 0;
  if (result == 0) result = walk(w, kRules1);
  if (result == 0 && (vwb_admin_extract(inHeader + 8, &length, w.msgEncoding) != 0 || length < 32)) {
    report(w, KJFN_vwb_rf_header, 4, 0x20007931, length, inHeader, 32);
    result = 2119;
  }
  if (result == 0) {
    // The length field may claim more than arrived; the text then ends with the input.
    const int32_t text = static_cast<int32_t>(std::min<int64_t>(length - 32, w.inLeft()));
    int32_t converted = 0, cc = 0, rs = 0;
    vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS, w.msgCcsid, w.msgEncoding, text, w.in, w.reqCcsid,
                      w.reqEncoding, w.outLeft(), w.out, &converted, &cc, &rs);
    const bool accepted = (w.appOptions & kDcAcceptTruncated) != 0;
    if ((rs != 0 && !truncated(rs)) || (truncated(rs) && !accepted)) {
      result = rs;
    } else if (truncated(rs)) {
      w.out += converted;
      zero(w.out, w.outEnd);
      w.out = w.outEnd;
      result = 2079;
    } else {
      // The length field keeps matching the text: shorter text is blank-padded
      // to the old length, longer text takes the next multiple of 4.
      uint32_t type[2] = {};
      (void)xcsQueryCCSIDType(static_cast<uint32_t>(w.reqCcsid), type);
      // With a length of 80 the old text area is 48 bytes: 40 converted bytes keep 80 and get 8
      // blanks, while 50 take 32 + 52 = 84.
      newLength = converted <= length - 32 ? length : 32 + round4(converted);
      w.out += converted;
      uint8_t *end = outHeader + newLength;
      if (end > w.outEnd) {
        end = w.outEnd;
        result = w.truncation();
      }
      // If blanks cannot be written the gap is filled with zeros, so that the header still reaches
      // its new length and the data behind starts where the length field says.
      if (vwb_space_pad(&w.out, end, type[0], w.reqEncoding) != 0) {
        zero(w.out, end);
        w.out = end;
      }
      if (newLength != length) (void)vwb_admin_insert(newLength, outHeader + 8, w.reqEncoding);
      // Skips the old header by its old length, not past the end of the input, where nothing would
      // be left to chain.
      w.in = inHeader + std::min<int64_t>(length, w.inEnd - inHeader);
    }
  }
  chain_or_finish(w, outHeader, inHeader, result, length, newLength, 20, 12, Chain::Rewrite);
  xtrFNC_EXIT(KJFN_vwb_rf_header, static_cast<uint32_t>(w.dxp->Reason));
}

// The name/value text keeps its own CCSID and only its integer encoding changes, so the header
// keeps its length and the length field needs no rewrite.
void vwb_rf_header_2(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_rf_header_2);
  const uint8_t *inHeader = w.in;
  uint8_t *outHeader = w.out;
  int32_t result = common_checks(w, KJFN_vwb_rf_header_2, 2, 36);
  int32_t length = 0, nameValueCcsid = 0;
  if (result == 0 && w.inLeft() >= 36) {
    uint32_t type[2] = {};
    (void)vwb_admin_extract(inHeader + 32, &nameValueCcsid, w.msgEncoding);
    // The name/value CCSID has to be UCS-2 or UTF-8. It is checked before the walk, so a refused
    // header leaves no converted bytes in the output.
    if (nameValueCcsid <= 0 || xcsQueryCCSIDType(static_cast<uint32_t>(nameValueCcsid), type) != 0 ||
        (type[0] != xxxENC_UCS2 && type[0] != xxxENC_UTF8)) {
      report(w, KJFN_vwb_rf_header_2, 5, 0x20007935, nameValueCcsid, inHeader, 36);
      result = 2111;
    }
  }
  if (result == 0) result = walk(w, kRules2);
  if (result == 0 && (vwb_admin_extract(inHeader + 8, &length, w.msgEncoding) != 0 || length < 36)) {
    report(w, KJFN_vwb_rf_header_2, 4, 0x20007931, length, inHeader, 36);
    result = 2119;
  }
  if (result == 0) {
    const int32_t whole = static_cast<int32_t>(std::min<int64_t>(length - 36, w.inLeft()));
    // A length of 50 leaves 14 bytes after the fixed part: an area of 12 and 2 bytes over.
    const int32_t area = whole & ~3;
    const uint8_t *areaEnd = w.in + area;
    const bool accepted = (w.appOptions & kDcAcceptTruncated) != 0;
    while (result == 0 && w.in < areaEnd) {
      DcWork item = w;
      item.inEnd = areaEnd;
      const uint8_t *lengthAt = w.in;
      result = dcIntegerRun(item, 1);
      w.in = item.in;
      w.out = item.out;
      if (result != 0) break;
      int32_t itemLength = 0;
      (void)vwb_admin_extract(lengthAt, &itemLength, w.msgEncoding);
      // A negative item length counts as 0, and one that runs past the area is cut to what the
      // area still holds.
      itemLength = std::clamp<int32_t>(itemLength, 0, static_cast<int32_t>(areaEnd - w.in));
      const int32_t room = std::min(itemLength, w.outLeft());
      int32_t converted = 0, cc = 0, rs = 0;
      if (itemLength > 0)
        vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS, nameValueCcsid, w.msgEncoding, itemLength, w.in,
                          nameValueCcsid, w.reqEncoding, room, w.out, &converted, &cc, &rs);
      // A shortage of output is made a truncation even if the converter reported nothing.
      if (room < itemLength && rs == 0) rs = 2120;
      if (rs != 0 && !(truncated(rs) && accepted)) {
        result = rs;
        break;
      }
      w.in += itemLength;
      w.out += converted;
      if (rs != 0) result = 2079;
    }
    if (result == 0) {
      // Bytes of the area that make no whole word.
      const int32_t rest = std::min(whole - area, w.outLeft());
      zero(w.out, w.out + rest);
      w.out += rest;
      // Only here, with every item converted, does the input move on to the data behind the
      // header; after a truncation nothing is chained.
      w.in = inHeader + std::min<int64_t>(length, w.inEnd - inHeader);
    }
  }
  chain_or_finish(w, outHeader, inHeader, result, length, length, 20, 12, Chain::Rewrite);
  xtrFNC_EXIT(KJFN_vwb_rf_header_2, static_cast<uint32_t>(w.dxp->Reason));
}
