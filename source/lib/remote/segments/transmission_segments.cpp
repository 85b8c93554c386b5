/*
 * Building and reading transmission segment headers, initial data and status
 * data, and the sizes of call-interface structures in client call segments.
 * Stateless: nothing is locked or kept between calls.
 */
#include "transmission_segments.h"

#include <cstring>

#include "kjm_rc.h"

namespace {

constexpr uint8_t kTshAscii[4] = {'T', 'S', 'H', ' '};
// The same four characters in EBCDIC. rriIsSegmentHeader accepts either form on receipt, while
// rriBuildHeader writes just the ASCII one.
constexpr uint8_t kTshEbcdic[4] = {0xE3, 0xE2, 0xC8, 0x40};
constexpr uint8_t kIdAscii[4] = {'I', 'D', ' ', ' '};
constexpr uint8_t kIdEbcdic[4] = {0xC9, 0xC4, 0x40, 0x40};

constexpr int32_t kFailed = 2;
// Each structure has its own reason for a refused version, passed to size_of; the last three serve
// the record checks in with_records.
constexpr int32_t kReasonMd = 2026;
constexpr int32_t kReasonOd = 2044;
constexpr int32_t kReasonGmo = 2186;
constexpr int32_t kReasonPmo = 2173;
constexpr int32_t kReasonRecsPresent = 2154;
constexpr int32_t kReasonResponseRecords = 2156;
constexpr int32_t kReasonRecords = 2159;

// A partner's integer in the byte order its header names.
uint32_t read32(const uint8_t *p, bool bigEndian) {
  return bigEndian ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
                   : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
// Bytes 02 22 read as 546 when bigEndian is set; the reversed order holds the same number as 22
// 02.
uint16_t read16(const uint8_t *p, bool bigEndian) {
  return static_cast<uint16_t>(bigEndian ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
}

// Status code -> local return codes that produce it, and the code the receiver records.
struct StatusCode {
  // One row serves both directions: rriMakeErrorSegment searches Sent to find Code, and
  // rriAnalyseErrorSegment searches Code to find Recorded. Unused places in Sent are zero and must
  // be skipped in a search.
  uint32_t Code;
  uint32_t Sent[4];
  uint32_t Recorded;
  bool HasValue;
};
// Several local failures may share a row, so the mapping loses detail: 0x20009509, 0x20009511 and
// 0x20009565 all travel as 6 and are recorded by the receiver as rrcE_MSG_NOT_RECEIVED. Row 9 has
// no local codes, so it is understood on receipt but not sent. Codes 10 to 19 must stay out of the
// table, because both directions handle them as protocol-error details.
constexpr StatusCode kStatusCodes[] = {
    {1, {rrcE_CHANNEL_NOT_FOUND}, rrcE_REMOTE_CHANNEL_NOT_FOUND, false},
    {2, {rrcE_BAD_CHANNEL_TYPE}, rrcE_BAD_REMOTE_CHANNEL_TYPE, false},
    {3, {0x20009508}, rrcE_REMOTE_QM_UNAVAILABLE, false},
    {4, {rrcE_MSG_SEQUENCE_ERROR}, rrcE_MSG_SEQUENCE_ERROR, true},
    {5, {0x10009542}, rrcE_REMOTE_QM_TERMINATING, false},
    {6, {0x20009509, 0x20009511, 0x20009565}, rrcE_MSG_NOT_RECEIVED, false},
    {7, {rrcI_CHANNEL_CLOSED}, rrcI_CHANNEL_CLOSED, false},
    {8, {rrcI_DISCINTERVAL_EXPIRED}, rrcI_DISCINTERVAL_EXPIRED, false},
    {9, {}, rrcE_MSG_NOT_RECEIVED, false},
    {21, {rrcE_MSGWRAP_DIFFERENT}, rrcE_MSGWRAP_DIFFERENT, true},
    {22, {0x20009513, rrcE_CHANNEL_IN_USE, rrcE_CHANNEL_DISABLED, 0x20009573}, rrcE_REMOTE_CHANNEL_UNAVAILABLE, false},
    {23, {0x20009190, 0x20009536}, rrcI_CHANNEL_CLOSED, false},
};

bool is_status(uint8_t type) { return type == rrtSEG_STATUS || type == rrtSEG_HEARTBEAT; }

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// The returned 0 doubles as the size, so a caller can pass it straight on; no length table holds a
// 0, which keeps it distinct from a valid size.
int32_t refuse(int32_t *compCode, int32_t *reason, int32_t why) {
  *compCode = kFailed;
  *reason = why;
  return 0;
}

// Records given by an offset from the structure or by a pointer, not both.
bool locate(const void *base, int32_t offset, const void *pointer, const void **out) {
  if (offset != 0 && pointer != nullptr) return false;
  *out = offset != 0 ? static_cast<const uint8_t *>(base) + offset : pointer;
  return true;
}

}  // namespace

// Version 0 also yields 72, so a reader has to reject it separately.
extern "C" uint32_t rriInitialDataLength(uint32_t version) noexcept {
  return version <= 2 ? 72u : version == 3 ? 76u : 132u;
}

// Length and the reserved fields stay zero from the memset. A luwId that is not null must point to
// 8 bytes.
extern "C" void rriBuildHeader(TransmissionSegmentHeader *h, uint8_t type, uint8_t flags, const uint8_t *luwId,
                               uint16_t ccsid) noexcept {
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->StrucId, kTshAscii, 4);
  h->ByteOrder = rrtBYTE_ORDER_REVERSED;
  h->SegmentType = type;
  h->ControlFlags = flags;
  if (luwId != nullptr) std::memcpy(h->LuwId, luwId, sizeof h->LuwId);
  h->Encoding = rrtENCODING;
  h->Ccsid = ccsid;
}

extern "C" int32_t rriIsSegmentHeader(const uint8_t *segment, uint32_t length) noexcept {
  return length >= 4 && (std::memcmp(segment, kTshAscii, 4) == 0 || std::memcmp(segment, kTshEbcdic, 4) == 0);
}

// The names are blanked before any check, so out is fully set even when the segment is refused.
// Flags and numbers are then zero.
extern "C" ReturnCode rriReadInitialData(ChannelErrorRecord *error, const uint8_t *s, uint32_t length,
                                         InitialDataSegment *out) noexcept {
  std::memset(out, 0, sizeof *out);
  std::memset(out->ChannelName, ' ', sizeof out->ChannelName);
  std::memset(out->QMgrName, ' ', sizeof out->QMgrName);
  if (length < rrtTSH_LENGTH || !rriIsSegmentHeader(s, length) || s[9] != rrtSEG_INITIAL_DATA) {
    // A segment under 28 bytes is reported here too, whatever its type: 20 bytes of type 1 give
    // detail 10 with value 1. The type is taken as 0 when byte 9 was not received.
    uint8_t type = length > 9 ? s[9] : 0;
    rrxError(error, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, type, 0, nullptr, 0, nullptr, 0, nullptr);
    return rrcE_PROTOCOL_ERROR;
  }
  // Any value other than 1 is read as least significant byte first.
  const bool big = s[8] == rrtBYTE_ORDER_NORMAL;
  uint32_t version = length > 32 ? s[32] : 0;
  bool eye = length >= 32 && (std::memcmp(s + 28, kIdAscii, 4) == 0 || std::memcmp(s + 28, kIdEbcdic, 4) == 0);
  // The length is checked against the version the partner sent, before the fixed offsets below are
  // read. Version 3 in 74 bytes is refused with detail 18 and value 74, as it needs 76; bytes
  // beyond the required length are ignored.
  if (!eye || version == 0 || length < rriInitialDataLength(version)) {
    rrxError(error, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(length), 0, nullptr, 0,
             nullptr, 0, nullptr);
    return rrcE_PROTOCOL_ERROR;
  }
  // The header is copied raw: its Encoding and Ccsid keep the partner's byte order, unlike the
  // numbers converted below.
  std::memcpy(&out->Header, s, rrtTSH_LENGTH);
  std::memcpy(out->StrucId, s + 28, 4);
  // Only the stored version is capped. The tests below use the received one, so a version 7
  // segment is stored as 5 and still has its version 3 and 4 fields read.
  out->Version = static_cast<uint8_t>(version > rrtID_VERSION_OFFERED ? rrtID_VERSION_OFFERED : version);
  out->Flags = s[33];
  out->ErrorFlags = s[34];
  out->ErrorIndicators = s[35];
  out->BatchSize = read16(s + 38, big);
  out->MaxTransmissionSize = read32(s + 40, big);
  out->MaxMessageLength = read32(s + 44, big);
  out->SequenceWrap = read32(s + 48, big);
  std::memcpy(out->ChannelName, s + 52, sizeof out->ChannelName);
  if (version >= 3) {
    out->Flags2 = s[72];
    out->ErrorFlags2 = s[73];
    out->Ccsid = read16(s + 74, big);
  }
  if (version >= 4) {
    std::memcpy(out->QMgrName, s + 76, sizeof out->QMgrName);
    out->HeartbeatInterval = static_cast<int32_t>(read32(s + 124, big));
  }
  return 0;
}

// The segment must already hold its header, with *length at 28, because the data goes to fixed
// offsets from 28. The control flags are not changed here, and rriAnalyseErrorSegment ignores
// status data unless rrtCF_ERROR_DATA is set.
extern "C" int32_t rriMakeErrorSegment(ChannelWorkArea *wa, uint32_t *length, uint8_t *segment) noexcept {
  if (!is_status(segment[9])) return 0;
  const ChannelErrorRecord &e = wa->Error;
  uint32_t code = 0;
  uint32_t value = 0;
  bool hasValue = false;
  if (e.Code == rrcE_PROTOCOL_ERROR) {
    // A protocol error sends its detail as the code itself: initial data refused for a length of
    // 74 goes out as code 18 with value 74. A detail outside 10 to 19 produces no status data.
    if (e.Number1 >= 10 && e.Number1 <= 19) {
      code = static_cast<uint32_t>(e.Number1);
      value = static_cast<uint32_t>(e.Number2);
      hasValue = true;
    }
  } else {
    // The first matching row wins, because code is no longer 0 afterwards.
    for (const StatusCode &s : kStatusCodes)
      for (uint32_t sent : s.Sent)
        if (code == 0 && sent != 0 && sent == e.Code) {
          code = s.Code;
          hasValue = s.HasValue;
          // A sequence error is recorded as (received, expected); the partner is
          // told the number this side expected. A wrap difference carries this
          // side's own wrap value, recorded first.
          value = static_cast<uint32_t>(s.Code == 4 ? e.Number2 : e.Number1);
        }
  }
  if (code == 0) return 0;
  uint32_t dataLength = hasValue ? 12u : 8u;
  // All three words are written even when the length grows by only 8, so the buffer needs room for
  // 40 bytes. They are in machine order, which has to match the byte order in the header.
  put32(segment + 28, dataLength);
  put32(segment + 32, code);
  put32(segment + 36, hasValue ? value : 0u);
  *length += dataLength;
  return 1;
}

extern "C" ReturnCode rriAnalyseErrorSegment(ChannelWorkArea *wa, uint32_t length, const uint8_t *s) noexcept {
  // 36 bytes cover the header, the data length and the code; the value needs 40 and is checked
  // separately.
  if (length < 36 || !is_status(s[9]) || (s[10] & rrtCF_ERROR_DATA) == 0) return 0;
  const bool big = s[8] == rrtBYTE_ORDER_NORMAL;
  uint32_t dataLength = read32(s + 28, big);
  uint32_t code = read32(s + 32, big);
  // The stated length and the received length must both cover the value; otherwise it counts as 0.
  bool valueGiven = dataLength >= 12 && length >= 40;
  uint32_t value = valueGiven ? read32(s + 36, big) : 0;
  const ChannelSession *session = wa->Session;
  const char *name = session != nullptr ? session->ChannelName : nullptr;
  int32_t nameLength = session != nullptr ? static_cast<int32_t>(sizeof session->ChannelName) : 0;
  uint32_t recorded = 0;
  int32_t n1 = 0;
  int32_t n2 = 0;
  if (code >= 10 && code <= 19) {
    recorded = rrcE_REMOTE_PROTOCOL_ERROR;
    n1 = static_cast<int32_t>(code);
    n2 = static_cast<int32_t>(value);
  } else {
    // A code with no row leaves recorded at 0, so nothing is recorded and 0 is returned.
    for (const StatusCode &c : kStatusCodes)
      if (c.Code == code) recorded = c.Recorded;
    // The pair is put in the order this side uses. For code 4 the partner's expected number comes
    // first and this session's own number second; for code 21 this side's wrap comes first. If the
    // partner expected 12 and the session stands at 15, the record holds 12 and 15.
    if (code == 4) {
      n1 = static_cast<int32_t>(value);
      n2 = session != nullptr ? static_cast<int32_t>(session->SequenceNumber) : 0;
    } else if (code == 21) {
      n1 = session != nullptr ? static_cast<int32_t>(session->SequenceWrap) : 0;
      n2 = static_cast<int32_t>(value);
    }
  }
  if (recorded != 0) rrxError(&wa->Error, recorded, n1, n2, nameLength, name, 0, nullptr, 0, nullptr);
  return recorded;
}

namespace {

// The common rule of the four sizes: a table of lengths by version, the later
// versions only when the session allows them.
int32_t size_of(const ChannelSession *session, int32_t version, const int32_t *lengths, int32_t versions,
                int32_t reason, int32_t *compCode, int32_t *reason_out) {
  // A null session counts as not allowing later versions, so only version 1 passes. With the
  // option off, a version 2 KJGMO gives 0, completion code 2 and reason 2186; with it on, 80.
  bool later = session != nullptr && (session->Options & rrsOPT_LATER_STRUCTURES) != 0;
  if (version < 1 || version > versions || (version > 1 && !later)) return refuse(compCode, reason_out, reason);
  *compCode = 0;
  *reason_out = 0;
  return lengths[version - 1];
}

// Records and response records of a version-2 object descriptor or put options.
int32_t with_records(int32_t size, const void *base, int32_t count, int32_t recordOffset, const void *recordPointer,
                     int32_t responseOffset, const void *responsePointer, const void **records,
                     const void **responses, int32_t *compCode, int32_t *reason) {
  *records = nullptr;
  *responses = nullptr;
  // The codes already hold size_of's success, so only refusals change them. The returned size does
  // not include the records, which the caller finds through the two pointers.
  if (count < 0) return refuse(compCode, reason, kReasonRecsPresent);
  if (count == 0) return size;
  if (!locate(base, recordOffset, recordPointer, records)) return refuse(compCode, reason, kReasonRecords);
  // Response records are optional, but the records themselves are required once count is above 0.
  // A refusal here leaves *records already set, so the pointers count only when the size is not 0.
  if (!locate(base, responseOffset, responsePointer, responses))
    return refuse(compCode, reason, kReasonResponseRecords);
  if (*records == nullptr) return refuse(compCode, reason, kReasonRecsPresent);
  return size;
}

}  // namespace

extern "C" int32_t rriSizeofKJMD(const ChannelSession *session, const KJMD *md, int32_t *compCode,
                                 int32_t *reason) noexcept {
  static constexpr int32_t kLengths[] = {324, 364};
  return size_of(session, md->Version, kLengths, 2, kReasonMd, compCode, reason);
}

extern "C" int32_t rriSizeofKJGMO(const ChannelSession *session, const KJGMO *gmo, int32_t *compCode,
                                  int32_t *reason) noexcept {
  static constexpr int32_t kLengths[] = {72, 80, 100};
  return size_of(session, gmo->Version, kLengths, 3, kReasonGmo, compCode, reason);
}

extern "C" int32_t rriSizeofKJOD(const ChannelSession *session, const KJOD *od, const void **objectRecords,
                                 const void **responseRecords, int32_t *compCode, int32_t *reason) noexcept {
  static constexpr int32_t kLengths[] = {168, 200, 240};
  *objectRecords = nullptr;
  *responseRecords = nullptr;
  int32_t size = size_of(session, od->Version, kLengths, 3, kReasonOd, compCode, reason);
  // Version 1 returns before any record field is looked at, with both pointers null.
  if (size == 0 || od->Version < 2) return size;
  return with_records(size, od, od->RecsPresent, od->ObjectRecOffset, od->ObjectRecPtr, od->ResponseRecOffset,
                      od->ResponseRecPtr, objectRecords, responseRecords, compCode, reason);
}

extern "C" int32_t rriSizeofKJPMO(const ChannelSession *session, const KJPMO *pmo, const void **putRecords,
                                  const void **responseRecords, int32_t *compCode, int32_t *reason) noexcept {
  static constexpr int32_t kLengths[] = {128, 152};
  *putRecords = nullptr;
  *responseRecords = nullptr;
  int32_t size = size_of(session, pmo->Version, kLengths, 2, kReasonPmo, compCode, reason);
  if (size == 0 || pmo->Version < 2) return size;
  // With version 2, a count of 3 and a PutMsgRecOffset of 152, the result is 152 and *putRecords
  // points 152 bytes past pmo.
  return with_records(size, pmo, pmo->RecsPresent, pmo->PutMsgRecOffset, pmo->PutMsgRecPtr,
                      pmo->ResponseRecOffset, pmo->ResponseRecPtr, putRecords, responseRecords, compCode, reason);
}
