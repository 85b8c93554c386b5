/*
 * The two primitives every built-in converter reduces its work to: runs of
 * 32-bit (or 16-bit) integers from the message's integer encoding to the
 * requested one, and runs of characters from one CCSID to another through the
 * code-page services; blank padding of output areas; the converter of plain
 * character formats; and KJXCNVC, which exits call for characters.
 *
 * UCS-2 byte order follows the integer encoding of its side (normal = big
 * endian), unless a byte-order mark says otherwise; the code-page converter
 * reads and writes UCS-2 little-endian, so big-endian data is swapped on the
 * way in and out.
 *
 * No records, no locks. The private copy of a big-endian UCS-2 source lives
 * only for one call.
 */
#include <algorithm>
#include <cstring>

#include "code_page_conversion.h"
#include "code_pages.h"
#include "control_blocks.h"
#include "data_conversion.h"
#include "ffst.h"
#include "kjm_rc.h"
#include "messages.h"
#include "private_storage.h"
#include "trace.h"
#include "zst/connection_blocks.h"

namespace {

// The low four bits carry the integer order: 1 is high byte first, 2 low byte first, and other
// values are refused where an order is needed. Higher bits are masked off, so 0x111 counts as 1.
int32_t integer_encoding(int32_t encoding) { return encoding & 0xF; }
bool valid_integer_encoding(int32_t encoding) {
  return integer_encoding(encoding) == 1 || integer_encoding(encoding) == 2;
}

// What the code-page converter's codes mean to an application, and the
// catalogue message some of them carry (0 none).
struct CodeMapping {
  ReturnCode code;
  int32_t compCode, reason;
  ReturnCode message;
};
constexpr CodeMapping kCodeMap[] = {
    {0, 0, 0, 0},
    {0x00806181, 0, 0, 0}, // the pages are the same: the data was copied
    {0x10806055, 1, 2120, 0},
    {0x10806199, 1, 2190, 0},
    {0x20006048, 1, 2150, 0},
    {0x20806197, 1, 2143, 0},
    {0x20806198, 1, 2144, 0},
    {0x20006037, 2, 2071, 0},
    {0x20006050, 2, 2111, 0x20006050},
    {0x20006053, 2, 2115, 0x20006053},
    {0x20006047, 2, 2119, 0x20006047},
    {0x20006180, 2, 2119, 0x20006180},
};

// A code missing from the table counts as a failure, 2 with 2119 and no message. The fallback is
// static because a reference to it is returned.
const CodeMapping &mapping_of(ReturnCode rc) {
  static constexpr CodeMapping other{0, 2, 2119, 0};
  for (const CodeMapping &m : kCodeMap)
    if (m.code == rc) return m;
  return other;
}

}  // namespace

// The cast to a signed 16-bit value extends the sign: bytes FF FE in encoding 1 give -2. With an
// encoding other than 1 or 2 the value is left untouched.
int32_t vwb_admin_extract_short(const uint8_t *p, int32_t *value, int32_t encoding) noexcept {
  switch (integer_encoding(encoding)) {
    case 1: *value = static_cast<int16_t>(p[0] << 8 | p[1]); return 0;
    case 2: *value = static_cast<int16_t>(p[1] << 8 | p[0]); return 0;
    default: return 2112;
  }
}

// The low 16 bits are kept: 0x12345 in encoding 1 is written as 23 45. A bad encoding is 2116
// here, the target's reason, where extraction gives 2112, the source's.
int32_t vwb_admin_insert_short(int32_t value, uint8_t *p, int32_t encoding) noexcept {
  const auto v = static_cast<uint16_t>(value);
  switch (integer_encoding(encoding)) {
    case 1: p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); return 0;
    case 2: p[1] = uint8_t(v >> 8); p[0] = uint8_t(v); return 0;
    default: return 2116;
  }
}

// Zero and negative CCSIDs such as -1 are turned away before the unsigned cast. A CCSID whose type
// cannot be queried also counts as not UCS-2.
bool vxtIsUCS2(int32_t ccsid) noexcept {
  uint32_t type[2] = {};
  return ccsid > 0 && xcsQueryCCSIDType(static_cast<uint32_t>(ccsid), type) == 0 && type[0] == xxxENC_UCS2;
}

// The last byte of an odd length stays where it is: length 5 swaps bytes 0 with 1 and 2 with 3.
void vxtByteSwap(uint8_t *b, int32_t length) noexcept {
  for (int32_t i = 0; i + 1 < length; i += 2) std::swap(b[i], b[i + 1]);
}

void dcMapConverterCode(ReturnCode rc, int32_t *compCode, int32_t *reason) noexcept {
  const CodeMapping &m = mapping_of(rc);
  *compCode = m.compCode;
  *reason = m.reason;
}

// The display's own return code is dropped, so trouble in logging does not change the outcome of
// the conversion.
void dcIssueMessage(KJHCONN hconn, ReturnCode message, uint32_t first, uint32_t second) noexcept {
  (void)xcsDisplayMessageForSubpool(dcConnectionSubpool(hconn), message, xcsInserts(first, second),
                                    xcsDEST_ERRLOG_1);
}

int32_t dcProcessCcsid() noexcept {
  return CSCtrl != nullptr && CSCtrl->ProcessCcsid != 0 ? static_cast<int32_t>(CSCtrl->ProcessCcsid) : 850;
}

// An integer encoding is checked just for a side that is UCS-2. On completion code 2 dataLength is
// not written, so a caller that reads it regardless must set it beforehand, as vwb_string does.
void vxtConvertCharsFn(KJHCONN hconn, uint32_t options, int32_t sourceCcsid, int32_t sourceEncoding,
                       int32_t sourceLength, const uint8_t *source, int32_t targetCcsid, int32_t targetEncoding,
                       int32_t targetLength, uint8_t *target, int32_t *dataLength, int32_t *compCode,
                       int32_t *reason) noexcept {
  const bool sourceUcs2 = vxtIsUCS2(sourceCcsid), targetUcs2 = vxtIsUCS2(targetCcsid);
  int32_t cc = 0, rs = 0, converted = 0;
  if (targetUcs2 && !valid_integer_encoding(targetEncoding)) cc = 2, rs = 2116;
  // Tested second, so when both encodings are bad the source's 2112 replaces the target's 2116.
  if (sourceUcs2 && !valid_integer_encoding(sourceEncoding)) cc = 2, rs = 2112;
  if (cc == 0) {
    // An odd trailing byte is no whole UCS-2 character: a source of 7 bytes counts as 6.
    const int32_t even = sourceUcs2 ? sourceLength & ~1 : sourceLength;
    bool sourceLittle = integer_encoding(sourceEncoding) == 2, mark = false;
    if (sourceUcs2 && sourceLength >= 2) {
      if (source[0] == 0xFE && source[1] == 0xFF) sourceLittle = false, mark = true;
      if (source[0] == 0xFF && source[1] == 0xFE) sourceLittle = true, mark = true;
    }
    const bool targetLittle = integer_encoding(targetEncoding) == 2;
    if (sourceCcsid == targetCcsid) {
      converted = std::min(even, targetLength);
      std::memmove(target, source, static_cast<size_t>(converted));
      if (converted < even) cc = 1, rs = 2120;
      // The swap includes a leading byte-order mark, which therefore stays true to the new order:
      // FE FF becomes FF FE.
      if (sourceUcs2 && sourceLittle != targetLittle) vxtByteSwap(target, converted);
      if (sourceUcs2 && (sourceLength & 1) != 0 && targetLength > even) target[even] = 0;
    } else {
      const uint8_t *data = source;
      int32_t length = sourceLength;
      // A target that is not UCS-2 must not receive the mark as a character, so it is skipped. A
      // source of nothing but the mark then has length 0 and succeeds with no output.
      if (sourceUcs2 && mark && !targetUcs2) data += 2, length -= 2;
      void *copy = nullptr;
      ReturnCode rc = 0;
      // The source belongs to the caller and is const, so the swap works on a copy. If storage
      // cannot be had, rc skips the conversion and goes through the same code map.
      if (sourceUcs2 && !sourceLittle && length > 0) {
        rc = xcsGetMem(kDcComponent, xtrFID_INDEX(KJFN_vxtConvertCharsFn), static_cast<uint32_t>(length), 0, &copy);
        if (rc == 0) {
          std::memcpy(copy, data, static_cast<size_t>(length));
          vxtByteSwap(static_cast<uint8_t *>(copy), length);
          data = static_cast<const uint8_t *>(copy);
        }
      }
      // Goes in as the room in the target and comes back as the count of bytes made; a negative
      // room becomes 0.
      uint32_t produced = static_cast<uint32_t>(std::max(targetLength, 0));
      if (rc == 0 && length > 0) {
        rc = xcsConvertString(static_cast<uint32_t>(sourceCcsid), static_cast<uint32_t>(targetCcsid),
                              reinterpret_cast<const char *>(data), static_cast<uint32_t>(length),
                              reinterpret_cast<char *>(target), &produced, options);
      } else if (rc == 0) {
        produced = 0;
      }
      if (copy != nullptr) (void)xcsFreeMem(kDcComponent, copy);
      const CodeMapping &m = mapping_of(rc);
      cc = m.compCode;
      rs = m.reason;
      if (m.message != 0)
        dcIssueMessage(hconn, m.message, static_cast<uint32_t>(sourceCcsid), static_cast<uint32_t>(targetCcsid));
      // Capped to the room, so that the swap below stays inside the target: a count of 12 with
      // room for 8 becomes 8.
      converted = static_cast<int32_t>(std::min(produced, static_cast<uint32_t>(std::max(targetLength, 0))));
      // Warnings are swapped too, because truncated output is still handed to the caller.
      if (cc != 2 && targetUcs2 && !targetLittle) vxtByteSwap(target, converted);
    }
  }
  if (cc != 2) *dataLength = converted;
  *compCode = cc;
  *reason = rs;
}

// Fills from the position up to last with blanks and then moves the position there. On an error
// both stay as they were; an empty range returns 0 before the type or encoding is looked at.
int32_t vwb_space_pad(uint8_t **position, uint8_t *last, uint32_t ccsidType, int32_t targetEncoding) noexcept {
  uint8_t *p = *position;
  const ptrdiff_t length = last - p;
  if (length <= 0) return 0;
  switch (ccsidType) {
    case xxxENC_HOST: std::memset(p, 0x40, static_cast<size_t>(length)); break;
    case xxxENC_PC:
    case xxxENC_EUC:
    case xxxENC_UTF8:
    case xxxENC_EUC_CT: std::memset(p, 0x20, static_cast<size_t>(length)); break;
    case xxxENC_UCS2: {
      if (!valid_integer_encoding(targetEncoding)) return 2116;
      // Blanks here are two bytes wide, so an odd gap cannot be filled with whole ones.
      if ((length & 1) != 0) return 2144;
      const bool little = integer_encoding(targetEncoding) == 2;
      for (ptrdiff_t i = 0; i < length; i += 2) {
        p[i] = little ? 0x20 : 0x00;
        p[i + 1] = little ? 0x00 : 0x20;
      }
      break;
    }
    default:
      // An unknown type is reported, and the report's code itself is returned in place of a reason
      // number.
      xcsFFST(kDcComponent, xtrFID_INDEX(KJFN_vwb_space_pad), 1, 0x40806106, xcsInserts(ccsidType),
              xcsDumpList({{"Bad encoding", &ccsidType, sizeof ccsidType}}), 0, 0);
      return static_cast<int32_t>(0x40806106);
  }
  *position = last;
  return 0;
}

// Converts the rest of the input as one string and advances the cursors in the work block.
int32_t vwb_string(DcWork &w) noexcept {
  xtrFNC_ENTRY(KJFN_vwb_string);
  const int32_t inputLength = w.inLeft(), room = w.outLeft();
  int32_t converted = 0, cc = 0, rs = 0;
  vxtConvertCharsFn(w.hconn, xcsCONV_USE_DEFAULTS, w.msgCcsid, w.msgEncoding, inputLength, w.in, w.reqCcsid,
                    w.reqEncoding, room, w.out, &converted, &cc, &rs);
  const bool accepted = (w.appOptions & kDcAcceptTruncated) != 0;
  const bool truncated = rs == 2120 || rs == 2190;
  if (converted < inputLength || (truncated && accepted)) {
    // Output not filled is cleared: 10 bytes in, 6 converted and room for 20 clears bytes 6 to 9.
    // An accepted truncation clears to the end of the room.
    const int32_t end = truncated && accepted ? room : std::min(inputLength, room);
    if (end > converted) std::memset(w.out + converted, 0, static_cast<size_t>(end - converted));
  }
  if (cc == 0 || (truncated && accepted)) {
    w.in = w.inEnd;
    // Moves past the converted bytes, not the cleared ones.
    w.out += converted;
  }
  int32_t result = rs;
  // A truncation already recorded as 2079 is not replaced by the substitution warning 2150.
  if (w.reason == 2079 && rs == 2150) result = 2079;
  if (truncated) result = accepted ? 2079 : 2190;
  xtrFNC_EXIT(KJFN_vwb_string, static_cast<uint32_t>(result));
  return result;
}

// A handle that does not lead to a verified PCD gives the null subpool, so callers need no check
// of their own.
SubpoolHandle dcConnectionSubpool(KJHCONN hconn) noexcept {
  PCD *pcd = zstHandleToPCD(static_cast<uint32_t>(hconn));
  if (pcd == nullptr || zstVerifyPCD(pcd) != 0) return xcsIC_NULL_SUBPOOL;
  return pcd->Subpool;
}

extern "C" void KJXCNVC(KJHCONN hconn, int32_t options, int32_t sourceCcsid, int32_t sourceLength,
                        const char *sourceBuffer, int32_t targetCcsid, int32_t targetLength, char *targetBuffer,
                        int32_t *dataLength, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(KJFN_KJXCNVC);
  PCD *pcd = zstHandleToPCD(static_cast<uint32_t>(hconn));
  if (pcd == nullptr || zstVerifyPCD(pcd) != 0) {
    *compCode = 2;
    *reason = 2018;
  } else {
    const auto o = static_cast<uint32_t>(options);
    // Bits 4 to 7 of the options hold the source encoding and bits 8 to 11 the target's; the rest
    // goes to the converter. 0x121 means source 2, target 1 and options 0x001.
    vxtConvertCharsFn(hconn, o & ~0xFF0u, sourceCcsid, static_cast<int32_t>((o >> 4) & 0xF), sourceLength,
                      reinterpret_cast<const uint8_t *>(sourceBuffer), targetCcsid,
                      static_cast<int32_t>((o >> 8) & 0xF), targetLength, reinterpret_cast<uint8_t *>(targetBuffer),
                      dataLength, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_KJXCNVC, static_cast<uint32_t>(*reason));
}
