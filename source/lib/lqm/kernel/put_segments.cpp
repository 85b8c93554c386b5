/*
 * The store step of a put (kqiPutMsgSegments, put_message.h): one message
 * onto the target queue, or, when it allows segmentation and is too large
 * for the queue or the queue manager, the message cut into segments that
 * keep every header and command-format structure whole.
 *
 * Records: the MessageHeader (and the KJXQH behind it), the put's own header
 * pieces (a KJDH, a KJMDE, a dead-letter copy) and the data; the target
 * queue's attribute record, KernelLiveQueue and waiters, under its object
 * lock. The segment table is private storage of the put.
 *
 * Locks: the target queue's object lock from before the first segment until
 * the trigger check after the last, so no getter takes segments off while
 * the set is put (a waiting getter may still be handed one directly). A
 * unit of work of the put's own starts before the lock and ends after it.
 *
 * Crash: a persistent message cut outside the caller's unit of work is put
 * under a unit of work of its own, so a process that dies half-way leaves
 * an uncommitted unit that the dead-process repair or the restart rolls
 * back: no segment stays. Outside any unit of work a non-persistent set cut
 * by a death stays cut, as non-persistent messages die with the queue
 * manager anyway; a failure the put sees removes what it put.
 */
#include <algorithm>
#include <cstring>

#include "code_pages.h"
#include "ffst.h"
#include "private_storage.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/put_message_records.h"
#include "lqm/kernel/put_segments.h"
#include "lqm/kernel/transmission_headers.h"
#include "lqm/kernel/triggers.h"
#include "lqm/kernel/waiter_tickles.h"
#include "lqm/transactions/unit_of_work.h"
#include "crash_points.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr FunctionId kFid = KJFN_kqiPutMsgSegments;
constexpr uint32_t kMaxPieces = 4;
constexpr int32_t kReport = 4;
constexpr int32_t kPersistent = 1;
constexpr uint32_t kDeadLetterReserve = kqiDLH_LENGTH;
constexpr uint32_t kNeverCut = 16;
constexpr int32_t kSyncCommit = 4, kSyncBackOut = 5;
constexpr uint32_t kGetInUnit = 0x42u, kGetOutsideUnit = 0x44u;
constexpr uint32_t kMatchMsgId = 0x1u;
// Report options whose data a later segment cannot give, and what they become.
struct Reduction {
  uint32_t mask, withData, plain;
};
constexpr Reduction kReductions[] = {{0xE00000u, 0x600000u, 0x200000u},
                                     {0x3800u, 0x1800u, 0x800u},
                                     {0x700u, 0x300u, 0x100u},
                                     {0x7000000u, 0x3000000u, 0x1000000u}};

bool is_format(const char format[8], const char (&name)[9]) { return std::memcmp(format, name, 8) == 0; }
bool put_succeeded(ReturnCode rc) { return rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM; }

// One segment of a cut message: its length, and the identifier it was stored with.
struct SegmentEntry {
  uint32_t length;
  uint8_t msgId[24];
};

// The fields of the message a cut works on, wherever they travel: in the MessageHeader's descriptor,
// or, for a transmission queue, in the KJXQH (identifiers, report options) and the KJMDE piece.
struct MessageFields {
  KJMD *stored = nullptr;       // the descriptor stored with each segment
  KJMD *message = nullptr;      // the message's own (inside the KJXQH for a transmission queue)
  KJMDE *extension = nullptr;   // the KJMDE piece of a transmission message with message flags
  bool transmission = false;
  int32_t *flags = nullptr, *offset = nullptr, *originalLength = nullptr;
  uint8_t *dh = nullptr;        // a distribution header whose records carry message identifiers
  int32_t dhEncoding = 0;
  uint32_t dhRecords = 0, dhRecordLength = 0, dhRecordsAt = 0;
  kqiSegmentWalk walk{};        // the format in force where the data begins
  int32_t noFlags = 0, noOffset = 0;
};

ReturnCode storage(uint32_t probe, uint32_t length, void **out) {
  *out = nullptr;
  void *p = nullptr;
  const ReturnCode rc = xcsGetMem(kqiCOMPONENT, xtrFID_INDEX(kFid), length, 0, &p);
  if (rc != 0) return kqiStorageResult(kFid, probe, rc);
  *out = p;
  return 0;
}

// A distribution header of the message, with its records' message identifiers: its records, or
// nothing when it has none to renew or does not hold together within the bytes it lies in.
void note_distribution_header(MessageFields *f, uint8_t *at, uint32_t available, int32_t encoding) {
  if (available < kqiDH_MINIMUM || std::memcmp(at, "DH  ", 4) != 0) return;
  const uint32_t length = static_cast<uint32_t>(kqiHeaderInteger(at + 8, encoding));
  const uint32_t fields = static_cast<uint32_t>(kqiHeaderInteger(at + 32, encoding));
  const int32_t n = kqiHeaderInteger(at + 36, encoding);
  const uint32_t recordsAt = static_cast<uint32_t>(kqiHeaderInteger(at + 44, encoding));
  if (length < kqiDH_MINIMUM || length > available || n <= 0 || (fields & ~kqiPMR_VALID_FIELDS) != 0 ||
      (fields & kqiPMR_MSG_ID) == 0 || recordsAt < kqiDH_MINIMUM)
    return;
  const uint64_t recordLength = kqiPutMsgRecLength(fields);
  if (recordsAt + recordLength * static_cast<uint64_t>(n) > length) return;
  f->dh = at;
  f->dhEncoding = encoding;
  f->dhRecords = static_cast<uint32_t>(n);
  f->dhRecordLength = static_cast<uint32_t>(recordLength);
  f->dhRecordsAt = recordsAt;
}

/*
 * Finds the message's fields: the chain from the stored descriptor (or the
 * one inside the KJXQH) through the put's own pieces, each named by the
 * format before it, and the distribution header among them or at the front
 * of the data behind 72-byte descriptor extensions.
 */
void find_fields(MessageHeader *header, uint32_t headerLength, uint32_t pieceCount, const void *const *pieces,
                 const uint32_t *pieceLengths, uint8_t *data, uint32_t dataLength, MessageFields *f) {
  f->stored = &header->MsgDesc;
  f->transmission = headerLength > sizeof(MessageHeader);
  f->message = f->transmission
                   ? reinterpret_cast<KJMD *>(reinterpret_cast<uint8_t *>(header) + sizeof(MessageHeader) +
                                              kqiXQH_MSGDESC_OFFSET)
                   : f->stored;
  kqiSegmentWalk &w = f->walk;
  std::memcpy(w.Format, f->message->Format, sizeof w.Format);
  w.Encoding = f->message->Encoding;
  w.CodedCharSetId = f->message->CodedCharSetId;
  for (uint32_t i = 0; i < pieceCount; ++i) {
    // The pieces are the put's own copies, made writable by it.
    auto *p = static_cast<uint8_t *>(const_cast<void *>(pieces[i]));
    const uint32_t length = pieceLengths[i];
    if (is_format(w.Format, "KJHDIST ") && length >= kqiDH_MINIMUM) {
      note_distribution_header(f, p, length, w.Encoding);
      if (kqiFollowHeader(p, 20, 12, 16, w.Format, &w.Encoding, &w.CodedCharSetId) != 0) break;
    } else if (is_format(w.Format, kqiMDE_FORMAT) && length == kqiMDE_LENGTH) {
      if (f->transmission) f->extension = reinterpret_cast<KJMDE *>(p);
      if (kqiFollowHeader(p, 20, 12, 16, w.Format, &w.Encoding, &w.CodedCharSetId) != 0) break;
    } else if (is_format(w.Format, "KJDEAD  ") && length == kqiDLH_COPY_LENGTH) {
      // The copy's own extension names what follows the dead-letter header.
      if (kqiFollowHeader(p + kqiDLH_LENGTH, 20, 12, 16, w.Format, &w.Encoding, &w.CodedCharSetId) != 0) break;
    } else {
      break;
    }
  }
  if (f->dh == nullptr) {
    char format[8];
    std::memcpy(format, w.Format, sizeof format);
    int32_t encoding = w.Encoding, ccsid = w.CodedCharSetId;
    uint32_t at = 0;
    while (is_format(format, kqiMDE_FORMAT) && dataLength - at >= kqiMDE_LENGTH &&
           kqiHeaderInteger(data + at + 8, encoding) == kqiMDE_LENGTH &&
           kqiFollowHeader(data + at, 20, 12, 16, format, &encoding, &ccsid) == 0)
      at += kqiMDE_LENGTH;
    if (is_format(format, "KJHDIST ")) note_distribution_header(f, data + at, dataLength - at, encoding);
  }
  if (f->extension != nullptr) {
    f->flags = &f->extension->MsgFlags;
    f->offset = &f->extension->Offset;
    f->originalLength = &f->extension->OriginalLength;
  } else if (!f->transmission) {
    f->flags = &f->stored->MsgFlags;
    f->offset = &f->stored->Offset;
    f->originalLength = &f->stored->OriginalLength;
  } else {
    // A transmission message without an extension carries no message flags (it is never cut); its
    // own descriptor takes the original length.
    f->flags = &f->noFlags;
    f->offset = &f->noOffset;
    f->originalLength = &f->stored->OriginalLength;
  }
}

uint8_t *record_msg_id(const MessageFields &f, uint32_t i) {
  return f.dh + f.dhRecordsAt + static_cast<size_t>(i) * f.dhRecordLength;
}

// The largest piece of one structure or header that can start a segment; 0 when none can.
uint32_t whole_segment_size(uint32_t queueMax, uint32_t qmgrMax, uint32_t headerExtra) {
  const uint32_t smaller = std::min(queueMax, qmgrMax);
  int64_t available = static_cast<int64_t>(smaller) - headerExtra;
  // Room for a dead-letter header when the queue manager's maximum leaves none beyond the queue's.
  if (qmgrMax - queueMax < kDeadLetterReserve) {
    const int64_t reserved = available - kDeadLetterReserve;
    if (reserved < 0 || reserved > 15) available = reserved;
  }
  return available > 0 ? static_cast<uint32_t>(available / 16 * 16) : 0u;
}

/*
 * The store step of one message (or one segment) on the locked queue: the
 * early hand-over or the store's put, the service-interval time. The lock
 * stays.
 */
ReturnCode store_one(DapContext *context, ObjectHandle *target, uint32_t putFlags, MessageHeader *header,
                     uint32_t headerLength, uint32_t count, const void *const *all, const uint32_t *lengths,
                     int32_t reportLength, int32_t depth, int32_t *delivered) {
  QHandle *qh = kqiHandleQueue(target);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  *delivered = 0;
  ReturnCode rc = 0;
  // A queue without waiters, the common case, is known here from the block already locked.
  if (lq->WaiterState != kqiWAITERS_NONE)
    kqiTickleEarly(context, target->Queue, putFlags, headerLength, header, count, all, lengths, reportLength,
                   delivered);
  if (*delivered == 0)
    rc = apiPutMessage(context, target->Queue, putFlags, header, headerLength, count, all, lengths, reportLength);
  if (put_succeeded(rc) && depth == 0)
    std::memcpy(lq->ServiceIntervalTime, header->Kernel + kqiMH_PUT_TIME_OFFSET, sizeof lq->ServiceIntervalTime);
  return rc;
}

// A failed store step: the codes the put expects pass, any other is reported.
ReturnCode store_failure(uint32_t probe, ReturnCode rc) {
  return kqiExpect(kFid, probe, rc,
                   {lrcE_MSG_TOO_BIG_FOR_Q, lrcE_BACKED_OUT, lrcE_SYNCPOINT_LIMIT_REACHED, lrcE_MSG_TOO_BIG_FOR_Q_MGR,
                    lrcE_Q_FULL, lrcE_Q_SPACE_NOT_AVAILABLE, lrcE_SYNCPOINT_NOT_AVAILABLE, krcE_OBJECT_DAMAGED,
                    lrcE_UOW_NOT_AVAILABLE});
}

// Locks the target and makes the checks every store step makes: wounded, deleted, full for count more.
ReturnCode lock_target(DapContext *context, KernelConnection *c, ObjectHandle *target, uint32_t count,
                       QHandle **locked, bool *events) {
  QHandle *qh = nullptr;
  *locked = nullptr;
  ReturnCode rc = kqiLockQueue(context, kFid, 2, target->Queue, &qh);
  if (rc == 0 && ((qh->Flags & aocF_DAMAGED) != 0 || kqiLiveQueue(qh)->Deleted != 0)) {
    const ReturnCode refusal = (qh->Flags & aocF_DAMAGED) != 0 ? krcE_OBJECT_DAMAGED : krcE_Q_DELETED;
    return kqiCombineCodes(refusal, kqiUnlockQueue(context, kFid, 3, target->Queue));
  }
  if (rc != 0) return rc;
  const LocalQAttrs &q = qh->Attributes.Local;
  *events = q.DepthMaxEventEnabled == 1 || q.DepthHighEventEnabled == 1 || q.ServiceIntervalEvent != 0;
  if (static_cast<int64_t>(q.CurrentDepth) + count > q.MaxDepth) {
    if (*events) kqiSetPerformanceEvent(context, c, target, qh, kqiPERF_PUT, lrcE_Q_FULL);
    return kqiCombineCodes(lrcE_Q_FULL, kqiUnlockQueue(context, kFid, 4, target->Queue));
  }
  *locked = qh;
  return 0;
}

// After the last store step on the locked queue: the event, the trigger check or the release.
ReturnCode release_target(DapContext *context, KernelConnection *c, ObjectHandle *target, QHandle *qh, bool events,
                          ReturnCode rc, int32_t priority, uint32_t putFlags, int32_t count) {
  if (events) kqiSetPerformanceEvent(context, c, target, qh, kqiPERF_PUT, rc);
  if (put_succeeded(rc) && count > 0) {
    const ReturnCode released = qh->Attributes.Local.TriggerEnabled == 1
                                    ? kqiTriggerOnPut(context, c, qh, priority, putFlags, count)
                                    : kqiUnlockQueue(context, kFid, 5, target->Queue);
    return released != 0 ? released : rc;
  }
  const ReturnCode released = kqiUnlockQueue(context, kFid, 6, target->Queue);
  return kqiCombineCodes(put_succeeded(rc) ? rc : store_failure(7, rc), released);
}

// The single-message store step.
ReturnCode put_whole(DapContext *context, KernelConnection *c, ObjectHandle *target, uint32_t putFlags,
                     MessageHeader *header, uint32_t headerLength, const MessageFields &f, uint32_t count,
                     const void *const *all, const uint32_t *lengths, int32_t reportLength) {
  QHandle *qh = nullptr;
  bool events = false;
  ReturnCode rc = lock_target(context, c, target, 1, &qh, &events);
  if (rc != 0) return rc;
  const int32_t depth = qh->Attributes.Local.CurrentDepth;
  if (f.message->MsgType != kReport) {
    // What a get of the message returns as its data: every area behind the headers the store
    // keeps, less the extension that carries the length itself.
    int64_t length = 0;
    for (uint32_t i = 0; i < count; ++i) length += lengths[i];
    if (f.extension != nullptr) length -= kqiMDE_LENGTH;
    *f.originalLength = static_cast<int32_t>(length);
  }
  int32_t delivered = 0;
  rc = store_one(context, target, putFlags, header, headerLength, count, all, lengths, reportLength, depth,
                 &delivered);
  rc = release_target(context, c, target, qh, events, rc, f.stored->Priority, putFlags, 1);
  // The getter that has the message runs before this putter goes on.
  if (delivered != 0) xcsYield();
  return rc;
}

// Measures every segment of the data into the table; 0, or the size code of the maximum that binds
// when a header or structure cannot start a segment whole.
ReturnCode measure(const MessageFields &f, const uint8_t *data, uint32_t dataLength, uint32_t size,
                   ReturnCode tooBig, SegmentEntry **table, uint32_t *count) {
  *table = nullptr;
  *count = 0;
  kqiSegmentWalk walk = f.walk;
  uint32_t n = 0;
  for (uint32_t at = 0; at < dataLength; ++n) {
    const uint32_t length = kqiNextSegmentLength(&walk, data + at, dataLength - at, size);
    if (length == 0) return tooBig;
    at += length;
  }
  void *area = nullptr;
  ReturnCode rc = storage(8, n * static_cast<uint32_t>(sizeof(SegmentEntry)), &area);
  if (rc != 0) return rc;
  auto *entries = static_cast<SegmentEntry *>(area);
  walk = f.walk;
  uint32_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    entries[i].length = kqiNextSegmentLength(&walk, data + at, dataLength - at, size);
    at += entries[i].length;
  }
  *table = entries;
  *count = n;
  return 0;
}

/*
 * Takes off the queue again the segments a failed cut put (the queue still
 * locked): by message identifier, no data. Under the caller's unit of work a
 * removal that fails for want of the unit marks it to be backed out, and the
 * put fails with 0x208007D3; other failures are passed over.
 */
ReturnCode remove_segments(DapContext *context, KernelConnection *c, ObjectHandle *target, const SegmentEntry *table,
                           uint32_t count, bool inUnit) {
  ReturnCode rc = 0;
  // Taking back what this put added is no new work: the limit on uncommitted messages, which may be
  // what refused the segment, does not bind it.
  const uint32_t savedOptions = c->Options;
  c->Options |= kqiSPI_PRIVILEGED;
  for (uint32_t i = 0; i < count; ++i) {
    MessageHeader header{};
    KJMD &md = header.MsgDesc;
    std::memcpy(md.StrucId, KJMD_STRUC_ID, 4);
    md.Version = KJMD_VERSION_1;
    md.MsgType = 8;
    md.Expiry = -1;
    md.Encoding = 546;
    std::memset(md.Format, ' ', sizeof md.Format);
    md.Priority = -1;
    md.Persistence = 2;
    for (char *field : {md.ReplyToQ, md.ReplyToQMgr}) std::memset(field, ' ', 48);
    std::memcpy(md.MsgId, table[i].msgId, sizeof md.MsgId);
    int32_t dataLength = 0, fullLength = 0;
    void *fullCopy = nullptr;
    const ReturnCode got = apiGetMessage(context, target->Queue, NULL_HQC, 0, inUnit ? kGetInUnit : kGetOutsideUnit,
                                         kMatchMsgId, 0, &header, nullptr, &dataLength, &fullCopy, &fullLength);
    if (fullCopy != nullptr) xcsFreeMem(4, fullCopy);
    if (inUnit && (got == lrcE_SYNCPOINT_LIMIT_REACHED || got == krcE_RESOURCE_PROBLEM || got == krcE_OBJECT_DAMAGED ||
                   got == lrcE_BACKED_OUT)) {
      const ReturnCode marked = apiMarkForRollback(context);
      if (marked != 0 && !xcsIsStopCode(marked)) xcsFFSTUnexpectedRC(kFid, 9, marked);
      rc = lrcE_BACKED_OUT;
      break;
    }
    if (xcsIsStopCode(got)) {
      rc = got;
      break;
    }
  }
  c->Options = savedOptions;
  return rc;
}

// The report options of a later segment, which no report data of the message reaches.
int32_t reduced_report(int32_t report) {
  uint32_t r = static_cast<uint32_t>(report);
  for (const Reduction &x : kReductions)
    if ((r & x.mask) == x.withData) r = (r & ~x.mask) | x.plain;
  return static_cast<int32_t>(r);
}

/*
 * A message cut into segments: each segment carries the header pieces and
 * its slice of the data; every one after the first has new identifiers.
 */
ReturnCode put_cut(DapContext *context, KernelConnection *c, ObjectHandle *target, uint32_t putFlags,
                   MessageHeader *header, uint32_t headerLength, MessageFields &f, uint32_t pieceCount,
                   const void *const *pieces, const uint32_t *pieceLengths, const uint8_t *data, uint32_t dataLength,
                   uint32_t headerExtra, int32_t reportLength) {
  const QHandle *final = kqiHandleQueue(target);
  const int32_t queueMax = final->Attributes.Local.MaxMessageLength, qmgrMax = c->MaxMsgLength;
  if (queueMax < 16) return lrcE_MSG_TOO_BIG_FOR_Q;
  if (qmgrMax < 16) return lrcE_MSG_TOO_BIG_FOR_Q_MGR;
  const uint32_t size =
      whole_segment_size(static_cast<uint32_t>(queueMax), static_cast<uint32_t>(qmgrMax), headerExtra);
  // Maxima that leave no room for a segment beside the headers, or a header or command structure
  // larger than a segment: the message cannot be cut to fit, as a message larger than the maximum.
  const ReturnCode tooBig = queueMax <= qmgrMax ? lrcE_MSG_TOO_BIG_FOR_Q : lrcE_MSG_TOO_BIG_FOR_Q_MGR;
  if (size == 0) return tooBig;
  SegmentEntry *table = nullptr;
  uint32_t count = 0;
  ReturnCode rc = measure(f, data, dataLength, size, tooBig, &table, &count);
  if (rc != 0) return rc;

  // A persistent message outside the caller's unit of work is put whole or not at all: in a unit of
  // its own, which the limit on uncommitted messages does not bind.
  bool ownUnit = false;
  const uint32_t savedOptions = c->Options;
  if (f.stored->Persistence == kPersistent && (putFlags & kqiPMO_NO_SYNCPOINT) != 0) {
    rc = apiQuerySyncFree(context);
    if (rc == lrcE_UOW_NOT_AVAILABLE) {
      xcsFreeMem(kqiCOMPONENT, table);
      return rc;
    }
    rc = apiSyncPointCheck(context);
    if (rc != 0) {
      rc = kqiExpect(kFid, 11, rc, {lrcE_SYNCPOINT_NOT_AVAILABLE});
      xcsFreeMem(kqiCOMPONENT, table);
      return rc;
    }
    ownUnit = true;
    putFlags = (putFlags & ~kqiPMO_NO_SYNCPOINT) | kqiPMO_SYNCPOINT;
    c->Options |= kqiSPI_PRIVILEGED;
    rc = atmHardenCurrent(context);
  }
  const bool inUnit = (putFlags & kqiPMO_SYNCPOINT) != 0;

  // What the walk changes and puts back.
  uint8_t savedMsgId[24];
  std::memcpy(savedMsgId, f.message->MsgId, sizeof savedMsgId);
  const int32_t savedOffset = *f.offset, savedFlags = *f.flags;
  const int32_t savedOriginal = f.message->MsgType == kReport ? *f.originalLength : static_cast<int32_t>(dataLength);
  const int32_t savedReport = f.message->Report, savedStoredReport = f.stored->Report;
  uint8_t savedStoredIds[48];
  std::memcpy(savedStoredIds, f.stored->MsgId, 24);
  std::memcpy(savedStoredIds + 24, f.stored->CorrelId, 24);
  uint8_t *savedRecordIds = nullptr;
  if (rc == 0 && f.dh != nullptr) {
    void *area = nullptr;
    rc = storage(12, f.dhRecords * 24u, &area);
    savedRecordIds = static_cast<uint8_t *>(area);
    for (uint32_t i = 0; rc == 0 && i < f.dhRecords; ++i) std::memcpy(savedRecordIds + i * 24, record_msg_id(f, i), 24);
  }

  QHandle *qh = nullptr;
  bool events = false;
  if (rc == 0) rc = lock_target(context, c, target, count, &qh, &events);
  uint32_t stored = 0, put = 0;
  bool anyDelivered = false;
  ReturnCode warning = 0;
  if (rc == 0) {
    const int32_t depth = qh->Attributes.Local.CurrentDepth;
    const void *all[kMaxPieces];
    uint32_t lengths[kMaxPieces];
    for (uint32_t i = 0; i < pieceCount; ++i) {
      all[i] = pieces[i];
      lengths[i] = pieceLengths[i];
    }
    const bool endsMessage = (savedFlags & kqiMF_SEGMENT) == 0 || (savedFlags & kqiMF_LAST_SEGMENT) != 0;
    int32_t reportLeft = reportLength;
    uint32_t at = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
      const uint32_t length = table[i].length;
      all[pieceCount] = data + at;
      lengths[pieceCount] = length;
      int32_t flags = (savedFlags | kqiMF_SEGMENT) & ~kqiMF_LAST_SEGMENT;
      *f.originalLength = static_cast<int32_t>(length);
      if (i > 0) {
        kqiSetMsgID(f.message->MsgId, context, kqiPMO_NEW_MSG_ID);
        for (uint32_t r = 0; r < f.dhRecords; ++r) kqiSetMsgID(record_msg_id(f, r), context, kqiPMO_NEW_MSG_ID);
        if (f.transmission) {
          kqiSetMsgID(f.stored->MsgId, context, kqiPMO_NEW_MSG_ID);
          std::memcpy(f.stored->CorrelId, f.message->MsgId, sizeof f.stored->CorrelId);
        }
        if (reportLeft == 0) {
          f.message->Report = reduced_report(savedReport);
          if (f.transmission) f.stored->Report = reduced_report(savedStoredReport);
        }
      }
      if (i + 1 == count) {
        if (endsMessage) flags |= kqiMF_LAST_SEGMENT;
        *f.originalLength = static_cast<int32_t>(length) + (savedOriginal - static_cast<int32_t>(dataLength));
      }
      *f.flags = flags;
      int32_t delivered = 0;
      const ReturnCode one = store_one(context, target, putFlags, header, headerLength, pieceCount + 1, all, lengths,
                                       reportLeft, depth, &delivered);
      if (one == lrcW_PRIORITY_EXCEEDS_MAXIMUM && warning == 0) warning = one;
      if (!put_succeeded(one)) {
        rc = one;
        break;
      }
      ++put;
      if (delivered != 0) {
        anyDelivered = true;
      } else {
        std::memcpy(table[stored++].msgId, f.stored->MsgId, 24);
      }
      KJM_CRASH_POINT("kernel-put-between-segments");
      at += length;
      *f.offset += static_cast<int32_t>(length);
      reportLeft = std::max<int32_t>(reportLeft - static_cast<int32_t>(length), 0);
    }
    if (rc != 0 && !ownUnit && stored > 0) {
      const ReturnCode removed = remove_segments(context, c, target, table, stored, inUnit);
      if (removed != 0) rc = removed;
    }
    if (rc == 0) rc = warning;
    rc = release_target(context, c, target, qh, events, rc, f.stored->Priority, putFlags,
                        rc == 0 || put_succeeded(rc) ? static_cast<int32_t>(put) : 0);
  }

  // The message's own fields as the caller gave them; the identifier is the first segment's.
  std::memcpy(f.message->MsgId, savedMsgId, sizeof savedMsgId);
  *f.offset = savedOffset;
  *f.flags = savedFlags;
  *f.originalLength = savedOriginal;
  f.message->Report = savedReport;
  if (f.transmission) {
    f.stored->Report = savedStoredReport;
    std::memcpy(f.stored->MsgId, savedStoredIds, 24);
    std::memcpy(f.stored->CorrelId, savedStoredIds + 24, 24);
  }
  if (savedRecordIds != nullptr) {
    for (uint32_t i = 0; i < f.dhRecords; ++i) std::memcpy(record_msg_id(f, i), savedRecordIds + i * 24, 24);
    xcsFreeMem(kqiCOMPONENT, savedRecordIds);
  }
  xcsFreeMem(kqiCOMPONENT, table);

  if (ownUnit) {
    if (put_succeeded(rc)) {
      ReturnCode committed = apiSyncPoint(context, nullptr, kpiALL_RESOURCE_MANAGERS, 0, kSyncCommit);
      // A commit that backed out put nothing.
      if (committed == lrcW_BACKED_OUT) committed = lrcE_BACKED_OUT;
      committed = kqiExpect(kFid, 13, committed, {lrcE_BACKED_OUT});
      if (committed != 0) rc = committed;
    } else if (!xcsIsStopCode(rc)) {
      const ReturnCode backed = apiSyncPoint(context, nullptr, kpiALL_RESOURCE_MANAGERS, 0, kSyncBackOut);
      if (!kqiIsCommonCode(backed) && backed != lrcW_BACKED_OUT) xcsFFSTUnexpectedRC(kFid, 14, backed);
    }
    c->Options = savedOptions;
  }
  if (anyDelivered) xcsYield();
  return rc;
}

}  // namespace

extern "C" uint32_t kqiNextSegmentLength(kqiSegmentWalk *w, const uint8_t *data, uint32_t remaining,
                                         uint32_t size) noexcept {
  const uint32_t full = std::min(size, remaining);
  if (w->InData != 0) return full;
  uint32_t total = 0;
  for (;;) {
    const uint32_t left = remaining - total;
    if (left == 0) return total;
    const uint8_t *h = data + total;
    const int32_t encoding = w->Encoding;
    uint32_t length = 0, formatAt = 0, encodingAt = 0, ccsidAt = 0;
    bool last = false;
    if (is_format(w->Format, "KJADMIN ") || is_format(w->Format, "KJEVENT ") || is_format(w->Format, "KJPCF   ")) {
      // Command format: whole structures (the KJCFH first), as many as the segment holds.
      if (left < 8 || kqiHeaderInteger(h, encoding) == 0) break;
      const int32_t given = kqiHeaderInteger(h + 4, encoding);
      // A length that cannot be a structure's, or runs past the data: what is left is taken as data.
      if (given < kqiCFIN_MINIMUM || static_cast<uint32_t>(given) > left) break;
      length = static_cast<uint32_t>(given);
      if (total + length > size) return total;
      total += length;
      continue;
    }
    if (std::memcmp(w->Format, "KJH", 3) == 0) {
      if (left < kqiCHAINED_HEADER_FIXED) break;
      const int32_t given = kqiHeaderInteger(h + 8, encoding);
      if (given < kqiCHAINED_HEADER_FIXED || static_cast<uint32_t>(given) > left) break;
      length = static_cast<uint32_t>(given);
      formatAt = 20, encodingAt = 12, ccsidAt = 16;
    } else if (is_format(w->Format, "KJDEAD  ")) {
      if (left < kqiDLH_LENGTH) break;
      length = kqiDLH_LENGTH, formatAt = 116, encodingAt = 108, ccsidAt = 112;
    } else if (is_format(w->Format, "KJXMIT  ")) {
      if (left < kqiXQH_LENGTH) break;
      length = kqiXQH_LENGTH, formatAt = 136, encodingAt = 128, ccsidAt = 132;
    } else if (is_format(w->Format, "KJTRIG  ")) {
      if (left < 8) break;
      length = kqiHeaderInteger(h + 4, encoding) == 1 ? kqiTM_LENGTH : kqiTMC2_LENGTH;
      if (left < length) break;
      last = true;
    } else {
      break;
    }
    if (total + length > size) return total;
    total += length;
    if (last || kqiFollowHeader(h, formatAt, encodingAt, ccsidAt, w->Format, &w->Encoding, &w->CodedCharSetId) != 0) {
      w->InData = 1;
      return full;
    }
  }
  // The data itself, or what cannot be read as a header: the segment takes the full size.
  w->InData = 1;
  return full;
}

extern "C" ReturnCode kqiPutMsgSegments(DapContext *context, KernelConnection *c, ObjectHandle *target,
                                        uint32_t putFlags, MessageHeader *header, uint32_t headerLength,
                                        uint32_t pieceCount, const void *const *pieces, const uint32_t *pieceLengths,
                                        uint32_t areaCount, const void *const *areas, const uint32_t *areaLengths,
                                        int32_t reportLength) noexcept {
  xtrFNC_ENTRY(kFid);
  ReturnCode rc = 0;
  const void *all[kMaxPieces];
  uint32_t lengths[kMaxPieces];
  const uint32_t count = pieceCount + areaCount;
  if (count == 0 || count > kMaxPieces || areaCount == 0) rc = kqiUnexpected(kFid, 1, count);
  uint64_t headerExtra = headerLength - sizeof(MessageHeader), dataLength = 0;
  if (rc == 0) {
    for (uint32_t i = 0; i < pieceCount; ++i) {
      all[i] = pieces[i];
      lengths[i] = pieceLengths[i];
      headerExtra += pieceLengths[i];
    }
    for (uint32_t i = 0; i < areaCount; ++i) {
      all[pieceCount + i] = areas[i];
      lengths[pieceCount + i] = areaLengths[i];
      dataLength += areaLengths[i];
    }
  }
  MessageFields f;
  // The data is the server's copy of the caller's, which the put may renumber and puts back.
  auto *data = areaCount == 1 && rc == 0 ? static_cast<uint8_t *>(const_cast<void *>(areas[0])) : nullptr;
  if (rc == 0)
    find_fields(header, headerLength, pieceCount, pieces, pieceLengths, data,
                data != nullptr ? static_cast<uint32_t>(dataLength) : 0u, &f);
  const QHandle *final = rc == 0 ? kqiHandleQueue(target) : nullptr;
  if (rc == 0 && final == nullptr) rc = kqiUnexpected(kFid, 15, xecS_E_INVALID_HSMS);
  bool cut = false;
  if (rc == 0 && (*f.flags & kqiMF_SEGMENTATION_ALLOWED) != 0 && data != nullptr && dataLength > kNeverCut) {
    // The smaller of the two limits, compared unsigned: a queue-manager maximum below the reserve
    // leaves the queue's.
    const uint32_t qmgrLimit = static_cast<uint32_t>(c->MaxMsgLength) - kDeadLetterReserve;
    const uint32_t limit = std::min(qmgrLimit, static_cast<uint32_t>(final->Attributes.Local.MaxMessageLength));
    cut = headerExtra + dataLength > limit;
  }
  if (rc == 0 && cut) {
    rc = put_cut(context, c, target, putFlags, header, headerLength, f, pieceCount, pieces, pieceLengths, data,
                 static_cast<uint32_t>(dataLength), static_cast<uint32_t>(headerExtra), reportLength);
  } else if (rc == 0) {
    rc = put_whole(context, c, target, putFlags, header, headerLength, f, count, all, lengths, reportLength);
  }
  xtrFNC_EXIT(kFid, rc);
  return rc;
}
