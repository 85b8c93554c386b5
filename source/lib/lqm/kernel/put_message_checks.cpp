/*
 * Put message checks (put_message_checks.h).
 *
 * Every integer is read with memcpy at an offset already known to lie
 * inside the data left, so a header at any alignment, or cut short, is
 * never read beyond the buffer. Lengths are taken unsigned once they are
 * known to be at least the fixed part of their header.
 *
 * Records read: the caller's buffer and descriptor; the attribute record of
 * the handle's first queue (its usage), read without its lock, which the
 * put takes later. Nothing shared is written.
 */
#include "lqm/kernel/put_message_checks.h"

#include <algorithm>
#include <cstring>

#include "code_page_conversion.h"
#include "control_blocks.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message_records.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr int32_t kReport = 4;
constexpr int32_t kDefaultProcessCCSID = 850;
constexpr int32_t kInheritCCSID = -2;

bool is_format(const char format[8], const char (&name)[9]) { return std::memcmp(format, name, 8) == 0; }

// The chained headers the walk remembers, at their offset in the buffer with the encoding of
// their integers.
struct Remembered {
  int64_t at = -1;
  int32_t encoding = 0;
  uint32_t length = 0;
  int32_t ccsid = 0;  // the character set in force where the header starts
  bool found() const { return at >= 0; }
};

struct Walk {
  uint8_t *data = nullptr;
  uint32_t at = 0;
  uint32_t remaining = 0;
  char format[8];
  int32_t encoding = 0;
  int32_t ccsid = 0;
  uint32_t largest = kqiLARGEST_HEADER_START;
  Remembered dist, mde, ref, lx, xqh;

  const uint8_t *here() const { return data + at; }
  int32_t integer(uint32_t offset) const { return kqiHeaderInteger(here() + offset, encoding); }
  void skip(uint32_t length) {
    length = std::min(length, remaining);
    at += length;
    remaining -= length;
  }
};

// What a header step decided: go on to the next header, or stop the walk.
enum class Next { Continue, Stop };

// Moves the walk past a header it checked, onto the format, encoding and character set that
// header gives for what follows it. A name that cannot be converted stops the walk quietly.
Next follow(Walk &w, uint32_t length, uint32_t formatAt, uint32_t encodingAt, uint32_t ccsidAt) {
  w.largest = std::max(w.largest, length);
  const uint8_t *h = w.here();
  char format[8];
  std::memcpy(format, w.format, sizeof format);
  int32_t encoding = w.encoding, ccsid = w.ccsid;
  const bool converted = kqiFollowHeader(h, formatAt, encodingAt, ccsidAt, format, &encoding, &ccsid) == 0;
  w.skip(length);
  if (!converted) return Next::Stop;
  std::memcpy(w.format, format, sizeof w.format);
  w.encoding = encoding;
  w.ccsid = ccsid;
  return Next::Continue;
}

// One chained "KJH" header; *stop when the walk ends here without an error.
ReturnCode chained_header(Walk &w, bool report, Next *next) {
  const bool dist = is_format(w.format, "KJHDIST "), mde = is_format(w.format, "KJHMDE  ");
  const bool ref = is_format(w.format, "KJHREF  "), lx = is_format(w.format, "KJHLX   ");
  const ReturnCode refusal = dist ? lrcE_DIST_HEADER_ERROR
                             : mde ? lrcE_MDE_ERROR
                             : ref ? lrcE_RMH_ERROR
                             : lx  ? lrcE_IIH_ERROR
                                   : lrcE_HEADER_ERROR;
  *next = Next::Stop;
  if (w.remaining < kqiCHAINED_HEADER_FIXED) return report ? 0 : refusal;
  const int32_t version = w.integer(4);
  const int32_t given = w.integer(8);
  // A length shorter than the fixed part (0 or negative among them) would hold the walk on
  // the same bytes or read the next format from beyond the header: wrong in itself.
  if (given < kqiCHAINED_HEADER_FIXED) return refusal;
  const uint32_t length = static_cast<uint32_t>(given);
  if (dist && length < kqiDH_MINIMUM) return refusal;
  if (mde) {
    if (version < 2 || (version == 2 && length != kqiMDE_LENGTH)) return refusal;
    const int32_t own = kqiProcessCCSID();
    if ((w.ccsid == 0 || w.ccsid == kInheritCCSID || w.ccsid == own) && std::memcmp(w.here(), "MDE ", 4) != 0)
      return refusal;
  }
  if (ref && version == 1 && length < kqiRMH_MINIMUM) return refusal;
  if (lx && version == 1 && length != kqiIIH_LENGTH) return refusal;
  if (length > w.remaining) return report ? 0 : refusal;
  Remembered *keep = dist ? &w.dist : mde ? &w.mde : ref ? &w.ref : lx ? &w.lx : nullptr;
  if (keep != nullptr) *keep = Remembered{w.at, w.encoding, length};
  *next = follow(w, length, 20, 12, 16);
  return 0;
}

// Command-format data, checked only in segments: a KJCFH in the first segment, then the
// parameter structures until the count (first segment) or the data (other segments) runs out.
ReturnCode command_data(Walk &w, const KJMD *md, bool report) {
  if ((md->MsgFlags & kqiMF_SEGMENT) == 0) return 0;
  const bool first = md->Offset == 0;
  const bool only = first && (md->MsgFlags & kqiMF_LAST_SEGMENT) != 0;
  int32_t count = 0, cfhVersion = 0;
  if (first) {
    const int32_t given = w.remaining >= kqiCFH_LENGTH ? w.integer(4) : 0;
    if (given < kqiCFH_LENGTH || static_cast<uint32_t>(given) > w.remaining) return report ? 0 : lrcE_CFH_ERROR;
    count = w.integer(32);
    cfhVersion = w.integer(8);
    w.skip(static_cast<uint32_t>(given));
  }
  for (;;) {
    if (first && count <= 0) break;
    if (!only && w.remaining == 0) break;
    const int32_t given = w.remaining >= kqiCFIN_MINIMUM ? w.integer(4) : 0;
    if (given < kqiCFIN_MINIMUM || static_cast<uint32_t>(given) > w.remaining) {
      if (!report) return lrcE_CFIN_ERROR;
      w.skip(w.remaining);
      break;
    }
    if (first && cfhVersion < 2) {
      const int32_t type = w.integer(0);
      if (type < 3 || type > 6) return lrcE_CFH_ERROR;
    }
    w.largest = std::max(w.largest, static_cast<uint32_t>(given));
    w.skip(static_cast<uint32_t>(given));
    if (first) --count;
  }
  return w.remaining > 0 ? lrcE_PCF_ERROR : 0;
}

// The walk over the headers at the front of the data.
ReturnCode walk_headers(Walk &w, const KJMD *md) {
  const bool report = md->MsgType == kReport;
  while (w.remaining > 0) {
    Next next = Next::Stop;
    ReturnCode rc = 0;
    if (is_format(w.format, "KJXMIT  ")) {
      if (w.remaining < kqiXQH_LENGTH) return report ? 0 : lrcE_XQH_ERROR;
      w.xqh = Remembered{w.at, w.encoding, kqiXQH_LENGTH, w.ccsid};
      constexpr uint32_t md0 = kqiXQH_MSGDESC_OFFSET;
      next = follow(w, kqiXQH_LENGTH, md0 + offsetof(KJMD, Format), md0 + offsetof(KJMD, Encoding),
                    md0 + offsetof(KJMD, CodedCharSetId));
    } else if (is_format(w.format, "KJDEAD  ")) {
      if (w.remaining < kqiDLH_VERSION_1_MINIMUM || (w.integer(4) == 1 && w.remaining < kqiDLH_LENGTH))
        return report ? 0 : lrcE_DLH_ERROR;
      w.largest = std::max<uint32_t>(w.largest, kqiDLH_LENGTH);
      w.skip(kqiDLH_LENGTH);
    } else if (is_format(w.format, "KJTRIG  ")) {
      if (w.remaining < 8) return report ? 0 : lrcE_TM_ERROR;
      const bool v1 = w.integer(4) == 1;
      const uint32_t length = v1 ? kqiTM_LENGTH : kqiTMC2_LENGTH;
      if (w.remaining < length) return report ? 0 : v1 ? lrcE_TM_ERROR : lrcE_TMC_ERROR;
      w.largest = std::max(w.largest, length);
      w.skip(length);
    } else if (std::memcmp(w.format, "KJH", 3) == 0) {
      rc = chained_header(w, report, &next);
    } else if (is_format(w.format, "KJADMIN ") || is_format(w.format, "KJEVENT ") || is_format(w.format, "KJPCF   ")) {
      rc = command_data(w, md, report);
    }
    if (rc != 0 || next == Next::Stop) return rc;
  }
  return 0;
}

// A distribution header at the front of a message: its identifier, counts, flags and the two
// record arrays inside its length, not overlapping.
ReturnCode check_distribution_header(const Walk &w) {
  const uint8_t *h = w.data + w.dist.at;
  auto integer = [&](uint32_t offset) { return kqiHeaderInteger(h + offset, w.dist.encoding); };
  const int32_t recs = integer(36);
  const uint32_t fields = static_cast<uint32_t>(integer(32));
  const uint32_t flags = static_cast<uint32_t>(integer(28));
  const uint64_t length = w.dist.length;
  const int64_t objects = integer(40), records = integer(44);
  if (std::memcmp(h, "DH  ", 4) != 0 || integer(4) != 1 || recs <= 0 || (fields & ~0x1Fu) != 0 || (flags & ~0x1u) != 0)
    return lrcE_DIST_HEADER_ERROR;
  const uint64_t recordLength = kqiPutMsgRecLength(fields);
  const uint64_t n = static_cast<uint64_t>(recs);
  if (length < (recordLength + sizeof(KJOR)) * n + kqiDH_MINIMUM) return lrcE_DIST_HEADER_ERROR;
  if (objects < kqiDH_MINIMUM || records < kqiDH_MINIMUM) return lrcE_DIST_HEADER_ERROR;
  const uint64_t objectsEnd = static_cast<uint64_t>(objects) + sizeof(KJOR) * n;
  const uint64_t recordsEnd = static_cast<uint64_t>(records) + recordLength * n;
  if (objectsEnd > length || recordsEnd > length) return lrcE_DIST_HEADER_ERROR;
  if (records > objects && static_cast<uint64_t>(records) < objectsEnd) return lrcE_DIST_HEADER_ERROR;
  if (objects > records && static_cast<uint64_t>(objects) < recordsEnd) return lrcE_DIST_HEADER_ERROR;
  return 0;
}

void default_ccsid(const Walk &w, const Remembered &r) {
  if (!r.found()) return;
  uint8_t *field = w.data + r.at + 16;
  if (kqiHeaderInteger(field, r.encoding) != 0) return;
  int32_t value = kqiQMgrCCSID();
  const int32_t native = kqiHeaderInteger(&value, r.encoding);  // the same swap both ways
  std::memcpy(field, &native, sizeof native);
}

// A transmission header's identifier. A nested header keeps the character set of the queue
// manager that built it (a channel passes it on unconverted), so one in force other than this
// process's is read through a conversion, as the format names are.
bool transmission_identifier(const Walk &w) {
  const char *id = reinterpret_cast<const char *>(w.data + w.xqh.at);
  if (std::memcmp(id, "XQH ", 4) == 0) return true;
  const int32_t own = kqiProcessCCSID(), ccsid = w.xqh.ccsid;
  if (ccsid == 0 || ccsid == kInheritCCSID || ccsid == own) return false;
  char out[4];
  uint32_t outLength = sizeof out;
  return xcsConvertString(static_cast<uint32_t>(ccsid), static_cast<uint32_t>(own), id, sizeof out, out, &outLength,
                          0) == 0 &&
         outLength == sizeof out && std::memcmp(out, "XQH ", 4) == 0;
}

// The queue of the handle's first path step (the second behind the queue-manager object) is a
// transmission queue.
bool first_queue_transmits(const ObjectHandle *handle) {
  if (handle == nullptr) return false;
  for (int32_t i = 0; i < 2 && i < kqiPATH_LENGTH; ++i) {
    const QPathElement &step = handle->Path[i];
    if (step.InUse == 0) return false;
    void *address = nullptr;
    HSHMEMB block = step.Queue;
    if (xcsHSHMEMBtoPTRFn(&block, &address) != 0 || address == nullptr) return false;
    const QHandle *qh = static_cast<const QHandle *>(address);
    if (qh->ObjectType == apiOT_Q_MGR && i == 0) continue;
    return qh->ObjectType == apiOT_LOCAL_QUEUE && qh->Attributes.Local.QueueUsage == 1;
  }
  return false;
}

}  // namespace

extern "C" int32_t kqiHeaderInteger(const void *at, int32_t encoding) noexcept {
  uint32_t v = 0;
  std::memcpy(&v, at, sizeof v);
  const int32_t order = encoding & 0xF;
  if (order != 0 && order != 2) v = __builtin_bswap32(v);
  return static_cast<int32_t>(v);
}

extern "C" int32_t kqiFollowHeader(const uint8_t *header, uint32_t formatAt, uint32_t encodingAt, uint32_t ccsidAt,
                                   char format[8], int32_t *encoding, int32_t *ccsid) noexcept {
  char next[8];
  std::memcpy(next, header + formatAt, sizeof next);
  const int32_t nextEncoding = kqiHeaderInteger(header + encodingAt, *encoding);
  const int32_t nextCcsid = kqiHeaderInteger(header + ccsidAt, *encoding);
  const int32_t own = kqiProcessCCSID();
  if (*ccsid != 0 && *ccsid != own) {
    char out[8];
    uint32_t outLength = sizeof out;
    if (xcsConvertString(static_cast<uint32_t>(*ccsid), static_cast<uint32_t>(own), next, sizeof next, out,
                         &outLength, 0) != 0 ||
        outLength != sizeof out)
      return 1;
    std::memcpy(next, out, sizeof next);
  }
  std::memcpy(format, next, sizeof next);
  if (nextCcsid != kInheritCCSID) *ccsid = nextCcsid;
  *encoding = nextEncoding;
  return 0;
}

extern "C" int32_t kqiProcessCCSID(void) noexcept {
  return CSCtrl != nullptr && CSCtrl->ProcessCcsid != 0 ? static_cast<int32_t>(CSCtrl->ProcessCcsid)
                                                        : kDefaultProcessCCSID;
}

extern "C" const QMgrAttrs *kqiQMgrAttributes(void) noexcept {
  const SessionAnchor *anchor = labpSessionAnchor;
  if (anchor == nullptr) return nullptr;
  void *address = nullptr;
  HSHMEMB object = anchor->Dap.QMgrObject;
  if (xcsHSHMEMBtoPTRFn(&object, &address) != 0 || address == nullptr) return nullptr;
  return &static_cast<const QHandle *>(address)->Attributes.QMgr;
}

extern "C" int32_t kqiQMgrCCSID(void) noexcept {
  const QMgrAttrs *qmgr = kqiQMgrAttributes();
  return qmgr != nullptr ? qmgr->QMgrCCSID : 0;
}

extern "C" QHandle *kqiHandleQueue(const ObjectHandle *handle) noexcept {
  // The address the open kept saves a translation on every put and get.
  if (auto *qh = static_cast<QHandle *>(zutFromLocalAddress(handle->QueueBlock))) return qh;
  void *address = nullptr;
  HSHMEMB block = handle->Queue;
  return xcsHSHMEMBtoPTRFn(&block, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
}

extern "C" ReturnCode kqiVerMsgForPutPutList(ObjectHandle *handle, int32_t bufferLength, void *buffer,
                                             const KJMD *md, int32_t *largestHeader) noexcept {
  xtrFNC_ENTRY(KJFN_kqiVerMsgForPutPutList);
  const uint32_t length = bufferLength > 0 ? static_cast<uint32_t>(bufferLength) : 0u;
  Walk w;
  w.data = static_cast<uint8_t *>(buffer);
  w.remaining = buffer != nullptr ? length : 0u;
  std::memcpy(w.format, md->Format, sizeof w.format);
  w.encoding = md->Encoding;
  w.ccsid = md->CodedCharSetId;
  ReturnCode rc = md->Version >= KJMD_VERSION_2 && w.remaining > 0 ? walk_headers(w, md) : 0;
  if (rc == 0 && w.dist.found()) rc = check_distribution_header(w);
  if (rc == 0) {
    for (const Remembered *r : {&w.mde, &w.dist, &w.ref, &w.lx}) default_ccsid(w, *r);
    if (w.xqh.found() && (!transmission_identifier(w) ||
                          kqiHeaderInteger(w.data + w.xqh.at + 4, w.xqh.encoding) != 1))
      rc = lrcE_XQH_ERROR;
  }
  const bool segment = (md->MsgFlags & kqiMF_SEGMENT) != 0, last = (md->MsgFlags & kqiMF_LAST_SEGMENT) != 0;
  if (rc == 0 && segment && !last && md->MsgType != kReport &&
      (length == 0 || (w.dist.at == 0 && length <= w.dist.length)))
    rc = lrcE_SEGMENT_LENGTH_ZERO;
  if (rc == 0 && segment && !last && static_cast<int64_t>(md->Offset) + w.remaining >= kqiMAX_SEGMENT_OFFSET)
    rc = lrcE_OFFSET_ERROR;
  if (rc == 0 && (md->MsgFlags & kqiMF_TRANSMISSION_ONLY) != 0 && !first_queue_transmits(handle))
    rc = lrcE_MSG_FLAGS_ERROR;
  if (largestHeader != nullptr) *largestHeader = static_cast<int32_t>(std::min(w.largest, length));
  xtrFNC_EXIT(KJFN_kqiVerMsgForPutPutList, rc);
  return rc;
}
