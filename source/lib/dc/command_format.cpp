/*
 * Conversion of structured command messages (formats KJADMIN, KJEVENT,
 * KJPCF): the header is checked and converted, then the parameters are walked
 * by their Type. Strings may change length in conversion, so the converter
 * rewrites each string's StringLength and StrucLength and moves what follows;
 * a string list is rewritten with one common length again.
 *
 * The walk never reads past the data it was handed nor writes past the
 * application's buffer: a StrucLength that runs past the input is cut at its
 * end, and every rewritten field lies inside what was written.
 *
 * No records, no locks; the two arrays of a multi-byte string list live only
 * for that parameter.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "code_page_conversion.h"
#include "code_pages.h"
#include "data_conversion.h"
#include "ffst.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr int32_t kHeaderLength = 36;

int32_t round4(int64_t n) { return static_cast<int32_t>((n + 3) & ~int64_t{3}); }

void report(DcWork &w, FunctionId fid, uint32_t probe, uint32_t code, int32_t index, int32_t value,
            const uint8_t *parameter) {
  const uint32_t have = parameter != nullptr ? static_cast<uint32_t>(std::clamp<ptrdiff_t>(w.inEnd - parameter, 0, 16)) : 0;
  xcsFFST(kDcComponent, xtrFID_INDEX(fid), probe, code,
          xcsInserts(static_cast<uint32_t>(index), static_cast<uint32_t>(value)),
          xcsDumpList({{"Message Descriptor", w.md, sizeof(KJMD)}, {"PCF structure", parameter, have}}), 0, 0);
}

int32_t read_at(const uint8_t *start, const uint8_t *end, ptrdiff_t offset, int32_t encoding, int32_t *value) {
  if (end - start < offset + 4) return 2119;
  return vwb_admin_extract(start + offset, value, encoding) == 0 ? 0 : 2119;
}

void write_at(uint8_t *start, const uint8_t *end, ptrdiff_t offset, int32_t value, int32_t encoding) {
  if (end - start >= offset + 4) (void)vwb_admin_insert(value, start + offset, encoding);
}

void zero(uint8_t *from, const uint8_t *to) {
  if (to > from) std::memset(from, 0, static_cast<size_t>(to - from));
}

bool truncated(int32_t reason) { return reason == 2120 || reason == 2190; }

int32_t vwb_admin_head(DcWork &w, int32_t *count) {
  xtrFNC_ENTRY(KJFN_vwb_admin_head);
  const uint8_t *h = w.in;
  const int32_t have = w.inLeft();
  int32_t result = 0;
  *count = 0;
  if (have < kHeaderLength) xtrPARMS(KJFN_vwb_admin_head, 0, "Buffer too small for complete PCF header. Len=%ld", static_cast<long>(have));
  if ((w.msgEncoding & 0xF) != 1 && (w.msgEncoding & 0xF) != 2) {
    report(w, KJFN_vwb_admin, 2, 0x20007923, 0, w.msgEncoding, h);
    result = 2112;
  } else {
    int32_t strucLength = have, version = 1;
    if (have >= 8) (void)vwb_admin_extract(h + 4, &strucLength, w.msgEncoding);
    if (have >= 12) (void)vwb_admin_extract(h + 8, &version, w.msgEncoding);
    if (have >= kHeaderLength) (void)vwb_admin_extract(h + 32, count, w.msgEncoding);
    if (strucLength != kHeaderLength) {
      report(w, KJFN_vwb_admin, 5, 0x20007924, 0, strucLength, h);
      result = 3002;
    } else if (version != 1) {
      report(w, KJFN_vwb_admin, 6, 0x20007925, 0, version, h);
      result = 3003;
    } else if (*count < 0) {
      report(w, KJFN_vwb_admin, 7, 0x20007926, 0, *count, h);
      result = 3006;
    } else {
      result = dcIntegerRun(w, 9);
    }
  }
  xtrFNC_EXIT(KJFN_vwb_admin_head, static_cast<uint32_t>(result));
  return result;
}

// The CCSID a string parameter's characters are held in.
int32_t vwb_admin_extract_ccsid(DcWork &w, const uint8_t *start, int32_t *ccsid, int32_t *field) {
  *field = 0;
  if (w.inEnd - start >= 16 && vwb_admin_extract(start + 12, field, w.msgEncoding) != 0) {
    report(w, KJFN_vwb_admin_extract_ccsid, 1, 0x20007934, 0, 0, start);
    return 2111;
  }
  if (*field != 0) {
    *ccsid = *field;
  } else if (w.msgCcsid == -1) {
    report(w, KJFN_vwb_admin_extract_ccsid, 2, 0x20007934, 0, w.msgCcsid, start);
    return 2111;
  } else {
    *ccsid = w.msgCcsid;
  }
  return 0;
}

int32_t vwb_admin_integer_list(DcWork &w) {
  int32_t r = dcIntegerRun(w, 4);
  if (r == 0) r = dcIntegerRun(w, w.inLeft() / 4);
  return r;
}

int32_t vwb_admin_string(DcWork &w, const uint8_t *start, int32_t index) {
  uint8_t *const outStart = w.out;
  int32_t result = dcIntegerRun(w, 5);
  int32_t source = 0, field = 0, stringLength = 0;
  if (result == 0) result = vwb_admin_extract_ccsid(w, start, &source, &field);
  if (result == 0 && w.inEnd - start >= 20) {
    if (read_at(start, w.inEnd, 16, w.msgEncoding, &stringLength) != 0 || stringLength < 0) {
      report(w, KJFN_vwb_admin_string, 4, 0x20007931, index, stringLength, start);
      result = 2119;
    } else {
      const int32_t length = std::min(stringLength, w.inLeft()), room = w.outLeft();
      int32_t converted = 0, cc = 0, rs = 0;
      if (w.msgUcs2 < 0) w.msgUcs2 = vxtIsUCS2(w.msgCcsid) ? 1 : 0;
      if (source == w.reqCcsid && source == w.msgCcsid && w.msgUcs2 == 0) {
        // Most strings of a command message are already in the requested CCSID.
        converted = std::min(length, room);
        std::memmove(w.out, w.in, static_cast<size_t>(converted));
        if (converted < length) cc = 1, rs = 2120;
      } else {
        vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS, source, w.msgEncoding, length, w.in, w.reqCcsid,
                          w.reqEncoding, room, w.out, &converted, &cc, &rs);
      }
      const bool accepted = (w.appOptions & kDcAcceptTruncated) != 0;
      if (converted < length) zero(w.out + converted, w.out + std::min(length, room));
      if (accepted && truncated(rs)) zero(w.out + converted, w.outEnd);
      if (cc == 0 || (accepted && truncated(rs))) {
        w.in += length;
        w.out += converted;
      } else {
        converted = 0;
      }
      const int32_t strucLength = 20 + round4(converted);
      write_at(outStart, w.outEnd, 16, converted, w.reqEncoding);
      write_at(outStart, w.outEnd, 4, strucLength, w.reqEncoding);
      uint8_t *fillEnd = std::min(outStart + strucLength, w.outEnd);
      zero(w.out, fillEnd);
      w.out = std::max(w.out, fillEnd);
      result = truncated(rs) && accepted ? 2079 : rs;
    }
  }
  if (field != 0) write_at(outStart, w.outEnd, 12, w.reqCcsid, w.reqEncoding);
  return result;
}

int32_t vwb_admin_string_list(DcWork &w, const uint8_t *start, int32_t index, int32_t handed) {
  xtrFNC_ENTRY(KJFN_vwb_admin_string_list);
  uint8_t *const outStart = w.out;
  int32_t result = dcIntegerRun(w, 6);
  int32_t source = 0, field = 0, count = 0, stringLength = 0;
  uint32_t sourceType[2] = {}, targetType[2] = {};
  if (result == 0) result = vwb_admin_extract_ccsid(w, start, &source, &field);
  if (result == 0 && w.inEnd - start >= 20 && (read_at(start, w.inEnd, 16, w.msgEncoding, &count) != 0 || count < 0)) {
    report(w, KJFN_vwb_admin_string_list, 4, 0x20007932, index, count, start);
    result = 2119;
  }
  if (result == 0 && w.inEnd - start >= 24) {
    if (read_at(start, w.inEnd, 20, w.msgEncoding, &stringLength) != 0 || stringLength < 0) {
      report(w, KJFN_vwb_admin_string_list, 5, 0x20007933, index, stringLength, start);
      result = 2119;
    } else if (stringLength > handed) {
      report(w, KJFN_vwb_admin_string_list, 6, 0x20007933, index, stringLength, start);
      result = 2119;
    }
  }
  if (result == 0 && xcsQueryCCSIDType(static_cast<uint32_t>(source), sourceType) != 0) result = 2111;
  if (result == 0 && xcsQueryCCSIDType(static_cast<uint32_t>(w.reqCcsid), targetType) != 0) result = 2115;
  const bool accepted = (w.appOptions & kDcAcceptTruncated) != 0;
  if (result == 0 && sourceType[1] == xxxCLASS_SBCS && targetType[1] == xxxCLASS_SBCS) {
    // Single-byte to single-byte keeps every length: one conversion of the whole list.
    const int32_t length = static_cast<int32_t>(std::min<int64_t>(int64_t{count} * stringLength, w.inLeft()));
    const int32_t target = std::min(length, w.outLeft());
    int32_t converted = 0, cc = 0, rs = 0;
    if (length > 0)
      vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS | xcsCONV_FILL_TARGET, source, w.msgEncoding, length, w.in,
                        w.reqCcsid, w.reqEncoding, target, w.out, &converted, &cc, &rs);
    w.in += length;
    w.out += target;
    uint8_t *aligned = std::min(outStart + round4(w.out - outStart), w.outEnd);
    zero(w.out, aligned);
    w.out = aligned;
    if (target < length || truncated(rs))
      result = w.truncation();
    else
      result = rs;
  } else if (result == 0 && count > 0) {
    void *lengthsMem = nullptr, *positionsMem = nullptr;
    if (xcsGetMem(kDcComponent, xtrFID_INDEX(KJFN_vwb_admin_string_list), static_cast<uint32_t>(count) * 4, 0,
                  &lengthsMem) != 0 ||
        xcsGetMem(kDcComponent, xtrFID_INDEX(KJFN_vwb_admin_string_list), static_cast<uint32_t>(count) * sizeof(uint8_t *),
                  0, &positionsMem) != 0) {
      result = 2071;
    } else {
      auto *lengths = static_cast<int32_t *>(lengthsMem);
      auto *positions = static_cast<uint8_t **>(positionsMem);
      uint8_t *const base = w.out;
      uint8_t *pos = base;
      int32_t common = 0, done = 0;
      for (int32_t i = 0; i < count && result == 0; ++i) {
        const int32_t length = std::min(stringLength, w.inLeft());
        int32_t converted = 0, cc = 0, rs = 0;
        vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS, source, w.msgEncoding, length, w.in, w.reqCcsid,
                          w.reqEncoding, static_cast<int32_t>(w.outEnd - pos), pos, &converted, &cc, &rs);
        if (truncated(rs) || (cc != 2 && pos + std::max(common, converted) > w.outEnd)) {
          result = w.truncation();
          break;
        }
        if (rs != 0) {
          result = rs;
          break;
        }
        common = std::max(common, converted);
        lengths[i] = converted;
        positions[i] = pos;
        uint8_t *padFrom = pos + converted;
        (void)vwb_space_pad(&padFrom, pos + common, targetType[0], w.reqEncoding);
        pos += common;
        w.in += length;
        done = i + 1;
      }
      // Strings written before the common length grew move, last first, to their slots.
      for (int32_t i = done - 1; i >= 0; --i) {
        uint8_t *slot = base + int64_t{i} * common;
        if (slot != positions[i]) std::memmove(slot, positions[i], static_cast<size_t>(lengths[i]));
        uint8_t *padFrom = slot + lengths[i];
        (void)vwb_space_pad(&padFrom, slot + common, targetType[0], w.reqEncoding);
      }
      w.out = base + int64_t{done} * common;
      const int32_t strucLength = 24 + round4(int64_t{count} * common);
      write_at(outStart, w.outEnd, 20, common, w.reqEncoding);
      write_at(outStart, w.outEnd, 4, strucLength, w.reqEncoding);
      uint8_t *end = std::min(outStart + strucLength, w.outEnd);
      zero(w.out, end);
      w.out = std::max(w.out, end);
    }
    if (lengthsMem != nullptr) (void)xcsFreeMem(kDcComponent, lengthsMem);
    if (positionsMem != nullptr) (void)xcsFreeMem(kDcComponent, positionsMem);
  }
  if (result == 2079 && !accepted) result = 2120;
  if (field != 0) write_at(outStart, w.outEnd, 12, w.reqCcsid, w.reqEncoding);
  xtrFNC_EXIT(KJFN_vwb_admin_string_list, static_cast<uint32_t>(result));
  return result;
}

// The words of a command message whose integers are reversed in conversion:
// its fixed parameter heads are reversed two words at a time, and the most
// common parameters are converted without the general walk when every check
// of the walk can be seen to pass from their head alone.
class ReversedWords {
 public:
  explicit ReversedWords(const DcWork &w) noexcept
      : fromReversed_((w.msgEncoding & 0xF) == 1),
        integerHead_(uint64_t{flip(3)} | (uint64_t{flip(16)} << 32)),
        plainStrings_(w.msgCcsid == w.reqCcsid && w.msgCcsid != -1 && w.msgUcs2 == 0) {}

  static bool Applies(const DcWork &w) noexcept {
    const int32_t from = w.msgEncoding & 0xF, to = w.reqEncoding & 0xF;
    return from != to && (from == 1 || from == 2) && (to == 1 || to == 2);
  }

  // Converts the parameter at the input when it is an integer of 16 bytes, or a string
  // already in the requested CCSID whose length lies inside its structure, with room for
  // the whole result: what the general walk makes of it. False when it is neither (nothing
  // is written then).
  bool Convert(DcWork &w) const noexcept {
    const uint8_t *const in = w.in;
    uint8_t *const out = w.out;
    if (w.inEnd - in < 16 || w.outEnd - out < 16) return false;
    uint64_t first, second;
    std::memcpy(&first, in, 8);
    std::memcpy(&second, in + 8, 8);
    if (first == integerHead_) {
      store_words(out, first, second);
      w.in = in + 16;
      w.out = out + 16;
      return true;
    }
    if (!plainStrings_ || w.inEnd - in < 20 || flip(static_cast<uint32_t>(first)) != 4) return false;
    const int64_t strucLength = static_cast<int32_t>(flip(static_cast<uint32_t>(first >> 32)));
    const int32_t ccsid = static_cast<int32_t>(flip(static_cast<uint32_t>(second >> 32)));
    uint32_t rawLength;
    std::memcpy(&rawLength, in + 16, 4);
    const int64_t length = static_cast<int32_t>(flip(rawLength));
    if (strucLength < 20 || strucLength > w.inEnd - in || (ccsid != 0 && ccsid != w.msgCcsid) || length < 0 ||
        length > strucLength - 20)
      return false;
    const int64_t written = 20 + ((length + 3) & ~int64_t{3});
    if (w.outEnd - out < written) return false;
    // The string keeps its characters; its structure shrinks to them, rounded to a word.
    store_words(out, (first & 0xFFFFFFFFu) | (uint64_t{flip(static_cast<uint32_t>(written))} << 32), second);
    const uint32_t stringLength = __builtin_bswap32(rawLength);
    std::memcpy(out + 16, &stringLength, 4);
    std::memmove(out + 20, in + 20, static_cast<size_t>(length));
    for (int64_t i = 20 + length; i < written; ++i) out[i] = 0;
    w.in = in + strucLength;
    w.out = out + written;
    return true;
  }

 private:
  // A word of the input as a value, or a value as the input would hold it.
  uint32_t flip(uint32_t word) const noexcept { return fromReversed_ ? __builtin_bswap32(word) : word; }
  // Each 32-bit word of the two reversed in place: every byte reversed, then the words back in order.
  static void store_words(uint8_t *out, uint64_t first, uint64_t second) noexcept {
    first = std::rotr(__builtin_bswap64(first), 32);
    second = std::rotr(__builtin_bswap64(second), 32);
    std::memcpy(out, &first, 8);
    std::memcpy(out + 8, &second, 8);
  }

  bool fromReversed_;
  uint64_t integerHead_;
  bool plainStrings_;
};

}  // namespace

int32_t vwb_admin(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_admin);
  const int32_t flags = w.md->MsgFlags;
  const bool segment = (flags & 2) != 0, last = (flags & 4) != 0;
  const bool header = !segment || w.md->Offset == 0;
  const bool checkEarly = segment && !(w.md->Offset == 0 && last);
  const int32_t handed = w.inLeft();
  int32_t result = 0, count = 0;
  w.msgUcs2 = vxtIsUCS2(w.msgCcsid) ? 1 : 0;
  if (header) result = vwb_admin_head(w, &count);
  if (result == 0) {
    // Parameters work in whole words of the output.
    const ptrdiff_t room = w.outEnd - w.out;
    uint8_t *cut = w.out + (room & ~ptrdiff_t{3});
    zero(cut, w.outEnd);
    w.outEnd = cut;
  }
  const bool reversed = ReversedWords::Applies(w);
  const ReversedWords words(w);
  for (int32_t index = 0; result == 0; ++index) {
    if (header && index >= count) break;
    if (w.inLeft() < 4) break;
    if (reversed && words.Convert(w)) continue;
    const uint8_t *start = w.in;
    int32_t type = 0, strucLength = 0;
    if (vwb_admin_extract(start, &type, w.msgEncoding) != 0) {
      result = 2112;
      break;
    }
    if (checkEarly && (type < 3 || type > 6)) {
      report(w, KJFN_vwb_admin, 3, 0x20007927, index, type, start);
      result = 2119;
      break;
    }
    if (w.inLeft() < 8) {
      strucLength = w.inLeft();
    } else {
      (void)vwb_admin_extract(start + 4, &strucLength, w.msgEncoding);
    }
    if (strucLength <= 0) {
      xtrPARMS(KJFN_vwb_admin, 1, "Bad length in PCF header @1. Len=%ld Index=%ld", static_cast<long>(strucLength),
               static_cast<long>(index));
      result = 2119;
      break;
    }
    const int32_t declared = strucLength;
    if (strucLength > w.inLeft()) {
      xtrPARMS(KJFN_vwb_admin, 2, "Incomplete PCF header @2. Len=%ld Index=%ld", static_cast<long>(strucLength),
               static_cast<long>(index));
      strucLength = w.inLeft();
    }
    // The parameter's converter sees the parameter's end as the input's end.
    const uint8_t *const inputEnd = w.inEnd;
    w.inEnd = start + strucLength;
    switch (type) {
      case 3:
        // An integer is 16 bytes by its layout. Converting 16 of a longer one would leave the output's
        // StrucLength naming bytes that were never written, so every later parameter would be read
        // from the wrong offset.
        if (declared > 16) {
          xtrPARMS(KJFN_vwb_admin, 1, "Bad integer length in PCF @3. Len=%ld Index=%ld", static_cast<long>(declared),
                   static_cast<long>(index));
          result = 2119;
        } else {
          result = dcIntegerRun(w, 4);
        }
        break;
      case 4: result = vwb_admin_string(w, start, index); break;
      case 5: result = vwb_admin_integer_list(w); break;
      case 6: result = vwb_admin_string_list(w, start, index, handed); break;
      default:
        report(w, KJFN_vwb_admin, 10, 0x20007927, index, type, start);
        result = 2119;
    }
    w.inEnd = inputEnd;
    w.in = start + strucLength;
  }
  xtrFNC_EXIT(KJFN_vwb_admin, static_cast<uint32_t>(result));
  return result;
}
