/*
 * Transaction identifiers at the coordinator's edges (xa_xids.h). No locks,
 * no shared state: each routine works on the records it is given.
 */
#include "lqm/coordinator/xa_xids.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char kOwnBqual[tmiOWN_BQUAL_LENGTH] = {0, 0, 0, 1};

// Takes long so that a platform length is tested before it is narrowed to int32_t; a 64-bit value
// of 2^32 + 8 would otherwise pass as 8.
bool part_valid(long length) { return length >= 0 && length <= tmiMAX_XID_PART; }

// The buffer must hold 2 * length + 1 characters. Each terminator is overwritten by the next pair,
// and the last store also ends the text when length is 0.
void hex(const char *data, int32_t length, char *out) {
  for (int32_t i = 0; i < length; ++i)
    std::snprintf(out + 2 * i, 3, "%02X", static_cast<unsigned char>(data[i]));
  out[2 * length] = '\0';
}

}  // namespace

extern "C" int tmiXIDLengthsValid(const XID *xid) noexcept {
  return xid != nullptr && part_valid(xid->GtridLength) && part_valid(xid->BqualLength) ? 1 : 0;
}

extern "C" int tmiXIDToPlatform(const XID *xid, struct xid_t *out) noexcept {
  // Cleared before the check, so a refused identifier leaves zeros and a short one leaves no stale
  // bytes after its data.
  std::memset(out, 0, sizeof *out);
  if (tmiXIDLengthsValid(xid) == 0) return -1;
  out->formatID = xid->FormatId;
  out->gtrid_length = xid->GtridLength;
  out->bqual_length = xid->BqualLength;
  // Two parts of at most 64 bytes make at most 128, the size of Data.
  std::memcpy(out->data, xid->Data, static_cast<size_t>(xid->GtridLength + xid->BqualLength));
  return 0;
}

extern "C" int tmiXIDFromPlatform(const struct xid_t *xid, XID *out) noexcept {
  std::memset(out, 0, sizeof *out);
  if (xid == nullptr || !part_valid(xid->gtrid_length) || !part_valid(xid->bqual_length) ||
      xid->formatID < INT32_MIN || xid->formatID > INT32_MAX)
    return -1;
  out->FormatId = static_cast<int32_t>(xid->formatID);
  out->GtridLength = static_cast<int32_t>(xid->gtrid_length);
  out->BqualLength = static_cast<int32_t>(xid->bqual_length);
  std::memcpy(out->Data, xid->data, static_cast<size_t>(out->GtridLength + out->BqualLength));
  return 0;
}

extern "C" int tmiXIDEqual(const XID *a, const XID *b) noexcept {
  // An invalid or null identifier equals nothing, not even itself.
  if (tmiXIDLengthsValid(a) == 0 || tmiXIDLengthsValid(b) == 0) return 0;
  // Both lengths must match because the parts lie end to end: "AB" with "C" and "A" with "BC" hold
  // the same bytes.
  return a->FormatId == b->FormatId && a->GtridLength == b->GtridLength && a->BqualLength == b->BqualLength &&
                 std::memcmp(a->Data, b->Data, static_cast<size_t>(a->GtridLength + a->BqualLength)) == 0
             ? 1
             : 0;
}

// The whole name, the lengths and the bqual are compared: a prefix test would let queue
// managers QM1 and QM10 sharing one resource manager take each other's units of work.
extern "C" int tmiIsOwnXID(const XID *xid, const char *qmName, uint32_t nameLength) noexcept {
  if (tmiXIDLengthsValid(xid) == 0 || xid->FormatId != tmiOWN_FORMAT_ID) return 0;
  if (xid->GtridLength != static_cast<int32_t>(tmiTAG_LENGTH + nameLength) ||
      xid->BqualLength != tmiOWN_BQUAL_LENGTH)
    return 0;
  // The tag is skipped, so an identifier with any tag value can match.
  return std::memcmp(xid->Data + tmiTAG_LENGTH, qmName, nameLength) == 0 &&
                 std::memcmp(xid->Data + xid->GtridLength, kOwnBqual, tmiOWN_BQUAL_LENGTH) == 0
             ? 1
             : 0;
}

// For the name QM1, GtridLength is 11 and the bqual starts at Data[11]; the tag stays zero.
extern "C" int tmiBuildOwnXID(XID *xid, const char *qmName, uint32_t nameLength) noexcept {
  std::memset(xid, 0, sizeof *xid);
  if (nameLength > tmiMAX_XID_PART - tmiTAG_LENGTH) return -1;
  xid->FormatId = tmiOWN_FORMAT_ID;
  xid->GtridLength = static_cast<int32_t>(tmiTAG_LENGTH + nameLength);
  xid->BqualLength = tmiOWN_BQUAL_LENGTH;
  std::memcpy(xid->Data + tmiTAG_LENGTH, qmName, nameLength);
  std::memcpy(xid->Data + xid->GtridLength, kOwnBqual, tmiOWN_BQUAL_LENGTH);
  return 0;
}

// Lengths are not checked and neither pointer may be null. Bytes compare as unsigned, so 0x80
// sorts after 0x7F.
extern "C" int tmiCompareXIDKeys(const XID *a, const XID *b) noexcept {
  return std::memcmp(a->Data, b->Data, tmiTAG_LENGTH);
}

extern "C" void tmiFormatXID(const XID *xid, char text[tmiXID_TEXT_LENGTH]) noexcept {
  if (tmiXIDLengthsValid(xid) == 0) {
    std::snprintf(text, tmiXID_TEXT_LENGTH, "invalid(%ld,%ld)", xid != nullptr ? static_cast<long>(xid->GtridLength) : 0L,
                  xid != nullptr ? static_cast<long>(xid->BqualLength) : 0L);
    return;
  }
  // At most 8 + 1 + 128 + 1 + 128 characters and a terminator, 267 in all, reach the text.
  char gtrid[2 * tmiMAX_XID_PART + 1], bqual[2 * tmiMAX_XID_PART + 1];
  hex(xid->Data, xid->GtridLength, gtrid);
  hex(xid->Data + xid->GtridLength, xid->BqualLength, bqual);
  std::snprintf(text, tmiXID_TEXT_LENGTH, "%08X:%s:%s", static_cast<uint32_t>(xid->FormatId), gtrid, bqual);
}

extern "C" void tmiXIDHexText(const XID *xid, char text[tmiXID_HEX_LENGTH]) noexcept {
  text[0] = '\0';
  if (tmiXIDLengthsValid(xid) == 0) return;
  // The three header fields appear in host byte order: on a little-endian machine the own FormatId
  // reads 4B4A4D00.
  hex(reinterpret_cast<const char *>(xid), 12 + xid->GtridLength + xid->BqualLength, text);
}
