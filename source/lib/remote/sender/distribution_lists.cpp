/*
 * The sending agent's expansion of distribution-list messages for a partner
 * without list support (distribution_lists.h).
 *
 * One private buffer holds the single message being built: the transmission
 * header copied from the list message and changed per destination, then the
 * data behind the distribution header. No state survives a call.
 *
 * Crash: the single messages are put in the batch's unit of work together
 * with the get of the list message; a crash before the commit backs both out
 * and the list message is got again by the next session.
 */
#include "sender/distribution_lists.h"

#include <cstring>
#include <memory>
#include <new>

#include "kjm_rc.h"
#include "sender/sender_dead_letter.h"
#include "session/channel_session.h"
#include "trace.h"

namespace {

constexpr uint32_t kXqhLength = 428;
constexpr uint32_t kRemoteQ = 8, kRemoteQMgr = 56;
constexpr uint32_t kInner = 104;  // the message's own descriptor inside the transmission header
constexpr uint32_t kDhMinimum = 48;
constexpr uint32_t kObjectRecord = sizeof(KJOR);
static_assert(kObjectRecord == 96 && KJMD_LENGTH_1 == 324 && kInner + KJMD_LENGTH_1 == kXqhLength,
              "object records of 96 bytes; the inner descriptor fills the transmission header");

// Put-message record fields, in the order a record holds them.
constexpr uint32_t kMsgId = 0x1, kCorrelId = 0x2, kGroupId = 0x4, kFeedback = 0x8, kAccounting = 0x10;
constexpr uint32_t kAllFields = 0x1F;
struct Field {
  uint32_t bit;
  uint32_t size;
};
constexpr Field kFields[] = {{kMsgId, 24}, {kCorrelId, 24}, {kGroupId, 24}, {kFeedback, 4}, {kAccounting, 32}};

// The KJDH fields this file reads, as offsets from the header's start.
constexpr uint32_t kDhLength = 8, kDhEncoding = 12, kDhCcsid = 16, kDhFormat = 20, kDhFlags = 28, kDhFields = 32,
                   kDhCount = 36, kDhObjects = 40, kDhRecords = 44;
constexpr uint32_t kNewMsgIds = 0x1;
// Where the group identifier lies in the KJMDE that begins the data of a "KJHMDE  " message.
constexpr uint32_t kMdeGroupId = 32, kMdeMinimum = 72;

int32_t native32(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint32_t word(const DistListView &h, uint32_t at) {
  uint32_t v;
  std::memcpy(&v, h.Header + at, 4);
  return h.BigEndian ? __builtin_bswap32(v) : v;
}

}  // namespace

extern "C" uint32_t rriDistRecordSize(uint32_t fields) noexcept {
  uint32_t n = 0;
  for (const Field &f : kFields)
    if ((fields & f.bit) != 0) n += f.size;
  return n;
}

extern "C" const uint8_t *rriDistField(const uint8_t *record, uint32_t fields, uint32_t bit) noexcept {
  if (record == nullptr || (fields & bit) == 0) return nullptr;
  uint32_t at = 0;
  for (const Field &f : kFields) {
    if (f.bit == bit) break;
    if ((fields & f.bit) != 0) at += f.size;
  }
  return record + at;
}

extern "C" const KJOR *rriDistObject(const DistListView *h, uint32_t i) noexcept {
  return reinterpret_cast<const KJOR *>(h->Header + h->Objects + static_cast<uint64_t>(i) * kObjectRecord);
}

extern "C" const uint8_t *rriDistRecord(const DistListView *h, uint32_t i) noexcept {
  return h->Fields == 0 ? nullptr : h->Header + h->Records + static_cast<uint64_t>(i) * h->RecordSize;
}

// Every length, count and offset is checked against what the message holds, in 64 bits so nothing wraps.
extern "C" int32_t rriReadDistHeader(const uint8_t *message, uint32_t length, DistListView *view) noexcept {
  DistListView h{};
  if (message == nullptr || view == nullptr || length < kXqhLength + kDhMinimum) return rrsRC_DH_ERROR;
  h.Header = message + kXqhLength;
  h.BigEndian = (native32(message + kInner + 24) & 0xF) == 1;
  if (std::memcmp(h.Header, "DH  ", 4) != 0 || word(h, 4) != 1) return rrsRC_DH_ERROR;
  h.Length = word(h, kDhLength);
  if (h.Length < kDhMinimum || h.Length > length - kXqhLength) return rrsRC_DH_ERROR;
  h.Count = word(h, kDhCount);
  h.Fields = word(h, kDhFields);
  h.Objects = word(h, kDhObjects);
  h.Records = word(h, kDhRecords);
  h.Flags = word(h, kDhFlags);
  h.Encoding = static_cast<int32_t>(word(h, kDhEncoding));
  h.Ccsid = static_cast<int32_t>(word(h, kDhCcsid));
  std::memcpy(h.Format, h.Header + kDhFormat, 8);
  if (h.Count == 0 || (h.Fields & ~kAllFields) != 0) return rrsRC_DH_ERROR;
  const uint64_t end = h.Length;
  if (h.Objects < kDhMinimum || h.Objects + static_cast<uint64_t>(h.Count) * kObjectRecord > end)
    return rrsRC_DH_ERROR;
  h.RecordSize = rriDistRecordSize(h.Fields);
  if (h.Fields != 0 &&
      (h.Records < kDhMinimum || h.Records + static_cast<uint64_t>(h.Count) * h.RecordSize > end))
    return rrsRC_DH_ERROR;
  *view = h;
  return 0;
}

extern "C" void rriFillSingleHeader(const DistListView *h, uint32_t i, uint8_t *single, uint32_t dataLength) noexcept {
  const KJOR *o = rriDistObject(h, i);
  std::memcpy(single + kRemoteQ, o->ObjectName, 48);
  std::memcpy(single + kRemoteQMgr, o->ObjectQMgrName, 48);
  KJMD inner;
  std::memcpy(&inner, single + kInner, KJMD_LENGTH_1);
  std::memcpy(inner.Format, h->Format, 8);
  inner.Encoding = h->Encoding;
  inner.CodedCharSetId = h->Ccsid;
  const uint8_t *r = rriDistRecord(h, i);
  if (const uint8_t *p = rriDistField(r, h->Fields, kMsgId))
    std::memcpy(inner.MsgId, p, 24);
  else if ((h->Flags & kNewMsgIds) != 0)
    std::memset(inner.MsgId, 0, 24);
  if (const uint8_t *p = rriDistField(r, h->Fields, kCorrelId)) std::memcpy(inner.CorrelId, p, 24);
  if (const uint8_t *p = rriDistField(r, h->Fields, kGroupId)) {
    // A version-1 descriptor has no group id of its own: only a KJMDE at the data's start can carry it.
    if (std::memcmp(inner.Format, KJFMT_MD_EXTENSION, 8) == 0 && dataLength >= kMdeMinimum)
      std::memcpy(single + kXqhLength + kMdeGroupId, p, 24);
  }
  if (const uint8_t *p = rriDistField(r, h->Fields, kFeedback)) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    inner.Feedback = static_cast<int32_t>(h->BigEndian ? __builtin_bswap32(v) : v);
  }
  if (const uint8_t *p = rriDistField(r, h->Fields, kAccounting)) std::memcpy(inner.AccountingToken, p, 32);
  std::memcpy(single + kInner, &inner, KJMD_LENGTH_1);
}

extern "C" int32_t rriIsDistListMessage(const uint8_t *message, uint32_t length) noexcept {
  return message != nullptr && length >= kXqhLength && std::memcmp(message, "XQH ", 4) == 0 &&
                 std::memcmp(message + kInner + 32, KJFMT_DIST_HEADER, 8) == 0
             ? 1
             : 0;
}

extern "C" int32_t rriCheckDistHeader(const uint8_t *message, uint32_t length) noexcept {
  DistListView h;
  return rriReadDistHeader(message, length, &h);
}

extern "C" ReturnCode rriExpandMsgList(ChannelWorkArea *wa, const KJMD *got, const uint8_t *message,
                                       uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_rriExpandMsgList);
  ReturnCode rc = 0;
  DistListView h;
  if (wa == nullptr || wa->Session == nullptr || got == nullptr || rriReadDistHeader(message, length, &h) != 0) {
    rc = rrcE_UNEXPECTED_RETURN_CODE;
    if (wa != nullptr) rrxError(&wa->Error, rc, rrsRC_DH_ERROR, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    xtrFNC_EXIT(KJFN_rriExpandMsgList, rc);
    return rc;
  }
  const uint32_t dataLength = length - kXqhLength - h.Length;
  const uint32_t singleLength = kXqhLength + dataLength;
  std::unique_ptr<uint8_t[]> single(new (std::nothrow) uint8_t[singleLength]);
  if (single == nullptr) {
    rc = rrcE_NO_STORAGE;
    rrxError(&wa->Error, rc, static_cast<int32_t>(singleLength), 0, 0, nullptr, 0, nullptr, 0, nullptr);
    xtrFNC_EXIT(KJFN_rriExpandMsgList, rc);
    return rc;
  }
  const uint8_t *data = message + kXqhLength + h.Length;
  for (uint32_t i = 0; i < h.Count && rc == 0; ++i) {
    // Fresh per destination: a group id written into the data belongs to one destination only.
    std::memcpy(single.get(), message, kXqhLength);
    std::memcpy(single.get() + kXqhLength, data, dataLength);
    rriFillSingleHeader(&h, i, single.get(), dataLength);
    KJMD md = *got;
    std::memcpy(md.MsgId, KJMI_NONE, sizeof md.MsgId);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Version = KJPMO_VERSION_2;
    pmo.Options = KJPMO_SYNCPOINT | KJPMO_SET_ALL_CONTEXT;
    int32_t cc = 0, rs = 0;
    KJPUT(wa->Hconn, wa->Session->XmitQueue, &md, &pmo, static_cast<int32_t>(singleLength), single.get(), &cc,
          &rs);
    xtr_parms("destination %u of %u put: %d %d", i + 1, h.Count, cc, rs);
    if (cc != KJCC_FAILED) continue;
    KJMD inner = KJMD_DEFAULT;
    std::memcpy(&inner, single.get() + kInner, KJMD_LENGTH_1);
    inner.Version = KJMD_VERSION_1;
    rc = rriSenderDeadLetter(wa, reinterpret_cast<const char *>(single.get() + kRemoteQMgr),
                             reinterpret_cast<const char *>(single.get() + kRemoteQ), &inner,
                             single.get() + kXqhLength, static_cast<int32_t>(dataLength), rs, 1);
  }
  xtrFNC_EXIT(KJFN_rriExpandMsgList, rc);
  return rc;
}
