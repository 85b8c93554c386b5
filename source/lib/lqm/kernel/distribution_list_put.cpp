/*
 * The distribution-list put (distribution_list_put.h): kqiPutList and its
 * steps (kqiFindListDups, kqiVerDestForPutList, kqiCalcMsgSplitForList,
 * kqiSetGroupIdForList, kqiSetForList); the put of each message is
 * kqiPutMsgInList (put_message.h).
 *
 * The put's private table holds one entry per destination that opened, in
 * list order: its handle, its caller's put-message record, its check's
 * result, the message it travels in and its group identifier.
 */
#include "lqm/kernel/distribution_list_put.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "private_storage.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_group_state.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/put_message_records.h"
#include "lqm/kernel/report_messages.h"
#include "lqm/kernel/resolution_paths.h"
#include "lqm/kernel/transmission_headers.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr FunctionId kFid = KJFN_kqiPutList;
constexpr int32_t kTemporaryDynamic = 3;
constexpr int32_t kPersistent = 1;
constexpr uint32_t kObjectRecord = sizeof(KJOR);
// Room a message needs beside its data and its distribution header (the header pieces and the
// transmission header the put adds), as the split counts them.
constexpr int64_t kShareOverhead = 720, kSegmentOverhead = 548, kAloneOverhead = 500, kSegmentCost = 1088;
constexpr int32_t kEventObjectQueue = 1;

// Per-put marks of a destination.
constexpr uint32_t kLeads = 0x4u, kExamined = 0x8u, kEventDue = 0x10u, kAlone = 0x20u;

// Entries are built with placement new in raw storage and released without a destructor call, so
// members must stay trivially destructible. next holds a table index, not a pointer, and -1 ends a
// chain.
struct Destination {
  ObjectHandle *h = nullptr;
  uint8_t *record = nullptr;  // the caller's put-message record of its position, or null
  ReturnCode result = 0;
  int32_t maxLength = 0;
  uint32_t marks = 0;
  int32_t next = -1;  // the next destination of the shared message it leads or joins
  uint8_t groupId[24] = {};
};

// kqiPutList fills this by position with an aggregate initialiser, so the order of the members
// must match that list. d and n are set later, once the opened destinations have been counted.
// callerFields describes the layout of the caller's records and localFields the layout of the
// records in a shared message; an offset taken with one mask is wrong for the other.
struct ListPut {
  DapContext *context;
  KernelConnection *c;
  KernelPutOptions *opts;
  uint32_t options;  // the put options, with 0x40 when the descriptor names no identifier
  KJMD *md;          // the template every destination's descriptor starts from
  int32_t bufferLength;
  void *buffer;
  int32_t largest;
  uint32_t callerFields, localFields;
  Destination *d;
  int32_t n;
};

bool is_format(const char format[8], const char (&name)[9]) { return std::memcmp(format, name, 8) == 0; }
// The bit 0x20000000 marks an error code, as in 0x208008D2. Warnings lack it and so count as
// success; stop codes are tested separately.
bool failed(ReturnCode rc) { return (rc & 0x20000000u) != 0 || xcsIsStopCode(rc); }
bool logical(uint32_t options) { return (options & kqiPMO_LOGICAL_ORDER) != 0; }

// A destination's check passed: with no code, or with a group warning only.
bool passed(ReturnCode rc) {
  return rc == 0 || rc == lrcW_INCONSISTENT_PERSISTENCE || rc == lrcW_INCOMPLETE_GROUP || rc == lrcW_INCOMPLETE_MSG ||
         rc == lrcW_INCONSISTENT_UOW;
}
// A destination's put succeeded: the message is there, perhaps with a warning.
bool put_ok(ReturnCode rc) {
  return rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM || rc == lrcW_UNKNOWN_REPORT_OPTION || passed(rc);
}

ObjectHandle *next_of(const ObjectHandle *h) { return static_cast<ObjectHandle *>(zutFromLocalAddress(h->NextInList)); }

// Gives -1 for a handle that has no entry in the table; find_list_dups passes over such a handle.
int32_t index_of(const ListPut &p, const ObjectHandle *h) {
  for (int32_t i = 0; i < p.n; ++i)
    if (p.d[i].h == h) return i;
  return -1;
}

// A negative offset means the field is absent from the mask. The null result lets callers skip
// that field or fall back to the descriptor's value.
uint8_t *field_at(uint8_t *record, uint32_t fields, uint32_t field) {
  const int32_t at = kqiPutMsgRecOffset(fields, field);
  return at >= 0 ? record + at : nullptr;
}

// INT32_MIN stands for "no queue to ask". Two such handles compare equal in may_join, and the
// value can't be mistaken for kPersistent in verify_destination.
int32_t defaults_of(const ObjectHandle *h, bool priority) {
  const QHandle *qh = kqiDefaultsQueue(h);
  if (qh == nullptr) return INT32_MIN;
  return priority ? qh->Attributes.Queue.DefaultPriority : qh->Attributes.Queue.DefaultPersistence;
}

// The check of one destination for this message.
ReturnCode verify_destination(ListPut &p, Destination &dest, int64_t length) {
  constexpr FunctionId fid = KJFN_kqiVerDestForPutList;
  xtrFNC_ENTRY(fid);
  ObjectHandle *h = dest.h;
  ReturnCode rc = kqiQPathCheckAndSet(p.context, p.c, h, nullptr, kqiPATH_PUT_LOCKED);
  // The event isn't raised here. The mark is kept until kqiPutList goes through the positions
  // after the puts, and it rebuilds the connection's single pending event for each marked
  // destination.
  if (rc == krcE_PUT_INHIBITED) dest.marks |= kEventDue;
  if (rc == 0) {
    const QHandle *final = kqiHandleQueue(h);
    // Persistence 2 defers to the queue's default, so it has to be resolved before the test
    // against a temporary dynamic queue.
    const int32_t persistence = p.md->Persistence == 2 ? defaults_of(h, false) : p.md->Persistence;
    if (persistence == kPersistent && final != nullptr && final->Attributes.Local.DefinitionKind == kTemporaryDynamic)
      rc = lrcE_PERSISTENT_NOT_ALLOWED;
    // length is a by-value copy, so the transmission overhead counts for this destination alone.
    // The extension is added when the descriptor has any message flags set.
    if (h->Transmission != 0) length += p.md->MsgFlags == 0 ? kqiXQH_LENGTH : kqiXQH_LENGTH + kqiMDE_LENGTH;
    // The queue's limit is tested before the connection's, so a message that exceeds both is
    // reported as too big for the queue. dest.maxLength must therefore be set before this call.
    if (length > dest.maxLength)
      rc = lrcE_MSG_TOO_BIG_FOR_Q;
    else if (length > p.c->MaxMsgLength)
      rc = lrcE_MSG_TOO_BIG_FOR_Q_MGR;
  }
  // Group checks run last because they may return a warning, which passed() accepts; running them
  // after an error would replace the more serious code.
  if (rc == 0) rc = kqiValidatePutGroupSegInfo(h, p.opts, p.md);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Whether a later destination of the same transmission queue may travel in the first one's message.
bool may_join(const ListPut &p, const ObjectHandle *first, const ObjectHandle *other) {
  // One shared message has one descriptor, hence one priority and one persistence. Where the
  // descriptor leaves either to the queue, destinations with different defaults need separate
  // messages.
  if (p.md->Priority == -1 && defaults_of(first, true) != defaults_of(other, true)) return false;
  if (p.md->Persistence == 2 && defaults_of(first, false) != defaults_of(other, false)) return false;
  // In logical order the offset and sequence number come from the handle's put state. Destinations
  // at different points of their groups can't be described by the same descriptor.
  if (logical(p.options) && (p.md->MsgFlags & kqiMF_GROUP_OR_SEGMENT) != 0) {
    const PutGroupState &a = first->Put, &b = other->Put;
    if (a.State != b.State || a.NextOffset != b.NextOffset || a.NextSequence != b.NextSequence) return false;
  }
  return true;
}

/*
 * Examines every destination: its check, the destinations that share its
 * message, how many one message may carry. *largestShared the most in one
 * message, *localReports the destinations whose confirm-on-arrival report
 * is made here.
 */
void find_list_dups(ListPut &p, int32_t *largestShared, int32_t *localReports) {
  constexpr FunctionId fid = KJFN_kqiFindListDups;
  xtrFNC_ENTRY(fid);
  *largestShared = 0;
  *localReports = 0;
  int32_t segmentation = 0;
  for (int32_t i = 0; i < p.n; ++i) {
    p.d[i].marks = 0;
    p.d[i].next = -1;
  }
  // A message that may be segmented need not fit whole: the check uses the largest piece found by
  // the message verification plus a dead-letter header. Otherwise the whole buffer must fit.
  const int64_t length =
      (p.md->MsgFlags & kqiMF_SEGMENTATION_ALLOWED) != 0 ? static_cast<int64_t>(p.largest) + kqiDLH_LENGTH
                                                         : static_cast<int64_t>(p.bufferLength);
  for (int32_t i = 0; i < p.n; ++i) {
    Destination &first = p.d[i];
    // An earlier destination has already taken this one into its message, so its result and chain
    // are settled.
    if ((first.marks & kExamined) != 0) continue;
    const QHandle *final = kqiHandleQueue(first.h);
    first.maxLength = final != nullptr ? final->Attributes.Local.MaxMessageLength : 0;
    first.marks |= kExamined;
    first.result = verify_destination(p, first, length);
    // A destination that fails gets neither kLeads nor kAlone, so the put loop passes over it and
    // this result is what the caller sees.
    if (!passed(first.result)) continue;
    int32_t members = 1, tail = i;
    // Others are gathered behind a destination only when its check gave no code at all. One that
    // passed with a group warning keeps members at 1 and travels alone.
    if (first.result == 0) {
      for (ObjectHandle *m = static_cast<ObjectHandle *>(zutFromLocalAddress(first.h->NextForSameQueue)); m != nullptr;
           m = static_cast<ObjectHandle *>(zutFromLocalAddress(m->NextForSameQueue))) {
        const int32_t j = index_of(p, m);
        if (j < 0 || (p.d[j].marks & kExamined) != 0 || !may_join(p, first.h, m)) continue;
        Destination &other = p.d[j];
        other.maxLength = first.maxLength;
        // A candidate whose check gives any code, even a warning, is left unexamined. The outer
        // loop reaches it later and checks it again as the first of its own message.
        if (verify_destination(p, other, length) != 0) continue;
        other.marks |= kExamined;
        other.result = 0;
        p.d[tail].next = j;
        tail = j;
        ++members;
      }
    }
    // Reports are counted for local destinations here, and kqiPutList sizes its arrival records
    // from that count.
    if (members == 1) {
      first.marks |= kAlone;
      if (first.h->Transmission == 0) ++*localReports;
      *largestShared = std::max(*largestShared, 1);
      continue;
    }
    int32_t perMessage = members, segment = 0;
    // perMessage goes in as the number gathered and comes out as the number one message may carry.
    // The smaller of the queue's and the connection's limits applies.
    kqiCalcMsgSplitForList(std::min(first.maxLength, p.c->MaxMsgLength), p.md, p.callerFields, &perMessage,
                           &segment, p.buffer, p.bufferLength);
    if (segment != 0) segmentation = 1;
    perMessage = std::max(perMessage, 1);
    // Runs of at most perMessage destinations, each led by its first; a run of one travels alone.
    int32_t at = i;
    // The chain is cut in place. With five members and perMessage 2 the runs are 2, 2 and 1: two
    // leaders and a last destination marked kAlone, with a largest run of 2.
    while (at >= 0) {
      int32_t run = 1, last = at;
      while (run < perMessage && p.d[last].next >= 0) {
        last = p.d[last].next;
        ++run;
      }
      // The link must be read before it is cut, or the rest of the chain would be lost. The -1 is
      // what ends the walks in set_for_list and in the put loop.
      const int32_t following = p.d[last].next;
      p.d[last].next = -1;
      p.d[at].marks |= run == 1 ? kAlone : kLeads;
      *largestShared = std::max(*largestShared, run);
      at = following;
    }
  }
  xtrPARMS(fid, 0, "Segmentation(%ld) MaxDestsInMsg(%ld) LocalCOA(%ld)", static_cast<long>(segmentation),
           static_cast<long>(*largestShared), static_cast<long>(*localReports));
  xtrFNC_EXIT(fid, 0);
}

// Every destination's group identifier; 0x208008D2 when one without a record names a group of its own.
ReturnCode set_group_ids(ListPut &p) {
  constexpr FunctionId fid = KJFN_kqiSetGroupIdForList;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  const bool withRecords = (p.callerFields & kqiPMR_GROUP_ID) != 0;
  // This covers the whole table, including destinations whose check failed. An error doesn't end
  // the loop, but its code keeps kqiPutList from putting anything.
  for (int32_t i = 0; i < p.n; ++i) {
    Destination &dest = p.d[i];
    uint8_t *recordGroup = dest.record != nullptr && withRecords
                               ? field_at(dest.record, p.callerFields, kqiPMR_GROUP_ID)
                               : nullptr;
    if (logical(p.options)) {
      // current points into the handle's put state, so an identifier made here is kept there as
      // well as copied to the table and to the caller's record.
      uint8_t *current = dest.h->Put.GroupId;
      if (kqiIsNoIdentifier(current) != 0) kqiMakeIdentifier(current, p.context);
      std::memcpy(dest.groupId, current, sizeof dest.groupId);
      if (recordGroup != nullptr) std::memcpy(recordGroup, current, 24);
    } else if (recordGroup != nullptr) {
      // The identifier is made inside the caller's record, so the caller sees which group its
      // message joined.
      if (kqiIsNoIdentifier(recordGroup) != 0) kqiMakeIdentifier(recordGroup, p.context);
      std::memcpy(dest.groupId, recordGroup, sizeof dest.groupId);
    } else if (kqiIsNoIdentifier(p.md->GroupId) == 0) {
      // One group identifier for destinations that each start a group of their own cannot be.
      rc = lrcE_GROUP_ID_ERROR;
    } else {
      kqiMakeIdentifier(dest.groupId, p.context);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

/*
 * The KJDH of one shared message led by destination lead: an object record
 * and a put-message record per destination; the descriptor becomes the
 * shared message's. *length the header's length.
 */
void set_for_list(ListPut &p, int32_t lead, KJMD *md, uint8_t *area, uint32_t *length) {
  // The caller must supply an area large enough for the whole run; kqiPutList sizes it for the
  // largest one and reuses it for each shared message.
  constexpr FunctionId fid = KJFN_kqiSetForList;
  xtrFNC_ENTRY(fid);
  int32_t count = 0;
  for (int32_t j = lead; j >= 0; j = p.d[j].next) ++count;
  const uint32_t recordLength = kqiPutMsgRecLength(p.localFields);
  // All object records come first, then all put-message records. With three destinations, the
  // second one's object record is at sizeof(KJDH) + sizeof(KJOR) and its put-message record at
  // sizeof(KJDH) + 3 * sizeof(KJOR) + recordLength.
  const uint32_t objectsAt = sizeof(KJDH), recordsAt = objectsAt + static_cast<uint32_t>(count) * kObjectRecord;
  *length = recordsAt + static_cast<uint32_t>(count) * recordLength;
  KJDH dh{};
  std::memcpy(dh.StrucId, "DH  ", 4);
  dh.Version = 1;
  dh.StrucLength = static_cast<int32_t>(*length);
  // The header takes over the encoding, character set and format of the data that follows it. This
  // must happen before the end of the function changes the descriptor to describe the header
  // instead.
  dh.Encoding = md->Encoding;
  dh.CodedCharSetId = md->CodedCharSetId;
  std::memcpy(dh.Format, md->Format, 8);
  const bool newIds = (p.options & kqiPMO_NEW_MSG_ID) != 0 || kqiIsNoIdentifier(md->MsgId) != 0;
  // The flag is set only when the records have no message identifier field. When they have one,
  // the loop below fills in an identifier for each destination.
  dh.Flags = (p.localFields & kqiPMR_MSG_ID) == 0 && newIds ? kqiDH_NEW_MSG_IDS : 0;
  dh.PutMsgRecFields = static_cast<int32_t>(p.localFields);
  dh.RecsPresent = count;
  dh.ObjectRecOffset = static_cast<int32_t>(objectsAt);
  dh.PutMsgRecOffset = static_cast<int32_t>(recordsAt);
  std::memcpy(area, &dh, sizeof dh);
  int32_t k = 0;
  for (int32_t j = lead; j >= 0; j = p.d[j].next, ++k) {
    Destination &dest = p.d[j];
    auto *object = reinterpret_cast<KJOR *>(area + objectsAt + static_cast<uint32_t>(k) * kObjectRecord);
    std::memcpy(object->ObjectName, dest.h->ResolvedQName, 48);
    std::memcpy(object->ObjectQMgrName, dest.h->ResolvedQMgrName, 48);
    uint8_t *record = area + recordsAt + static_cast<uint32_t>(k) * recordLength;
    uint8_t *theirs = dest.record;
    // Yields null both when the destination has no caller's record and when that record lacks the
    // field; the branches below then use a new identifier or the descriptor's value.
    auto from = [&](uint32_t field) { return theirs != nullptr ? field_at(theirs, p.callerFields, field) : nullptr; };
    if (uint8_t *to = field_at(record, p.localFields, kqiPMR_MSG_ID)) {
      uint8_t *given = from(kqiPMR_MSG_ID);
      if (given != nullptr) {
        // The identifier is settled in the caller's record first and then copied, so the record
        // and the message carry the same value.
        kqiSetMsgID(given, p.context, p.options);
        std::memcpy(to, given, 24);
      } else {
        kqiMakeIdentifier(to, p.context);
      }
    }
    if (uint8_t *to = field_at(record, p.localFields, kqiPMR_CORREL_ID)) {
      uint8_t *given = from(kqiPMR_CORREL_ID);
      // With new correlation identifiers requested, the descriptor's value, already settled by
      // kqiPutList, replaces what the caller's record held, and the copy below then picks it up.
      if ((p.options & kqiPMO_NEW_CORREL_ID) != 0 && given != nullptr) std::memcpy(given, md->CorrelId, 24);
      std::memcpy(to, given != nullptr ? given : md->CorrelId, 24);
    }
    // set_group_ids fills dest.groupId only for a message in a group or segment. For others it is
    // still the zeros of the table entry.
    if (uint8_t *to = field_at(record, p.localFields, kqiPMR_GROUP_ID)) std::memcpy(to, dest.groupId, 24);
    if (uint8_t *to = field_at(record, p.localFields, kqiPMR_FEEDBACK)) {
      const uint8_t *given = from(kqiPMR_FEEDBACK);
      std::memcpy(to, given != nullptr ? given : reinterpret_cast<const uint8_t *>(&md->Feedback), 4);
    }
    if (uint8_t *to = field_at(record, p.localFields, kqiPMR_ACCOUNTING_TOKEN)) {
      const uint8_t *given = from(kqiPMR_ACCOUNTING_TOKEN);
      std::memcpy(to, given != nullptr ? given : md->AccountingToken, 32);
    }
  }
  // The shared message names its destinations' identifiers in the records; a receiver takes them from there.
  if ((p.localFields & kqiPMR_MSG_ID) != 0) std::memset(md->MsgId, 0, sizeof md->MsgId);
  // The test is on callerFields, not localFields. When the group field was added only for the
  // shared message, the descriptor keeps the group identifier of the leading destination.
  if ((p.callerFields & kqiPMR_GROUP_ID) != 0) std::memset(md->GroupId, 0, sizeof md->GroupId);
  // This comes after the record loop, which still reads the original CorrelId, and after MsgId may
  // have been cleared. With identifiers in the records both fields end up zero in the second case
  // of a MsgId field.
  if ((p.localFields & kqiPMR_CORREL_ID) != 0) std::memcpy(md->CorrelId, md->MsgId, sizeof md->CorrelId);
  std::memcpy(md->Format, "KJHDIST ", 8);
  md->CodedCharSetId = kqiQMgrCCSID();
  md->Encoding = kqiXMIT_ENCODING;
  xtrFNC_EXIT(fid, 0);
}

// The confirm-on-arrival record of a destination put on its own, in the report list's fields.
void add_arrival_record(uint32_t fields, const KJMD &md, uint8_t *record) {
  // record must have the layout that fields gives; a field missing from the mask is skipped. The
  // correlation identifier is the message's own when Report has 0x40, and its message identifier
  // otherwise.
  if (uint8_t *to = field_at(record, fields, kqiPMR_MSG_ID)) std::memcpy(to, md.MsgId, 24);
  if (uint8_t *to = field_at(record, fields, kqiPMR_CORREL_ID))
    std::memcpy(to, (md.Report & 0x40) != 0 ? md.CorrelId : md.MsgId, 24);
  if (uint8_t *to = field_at(record, fields, kqiPMR_GROUP_ID)) std::memcpy(to, md.GroupId, 24);
  if (uint8_t *to = field_at(record, fields, kqiPMR_FEEDBACK)) std::memcpy(to, &md.Feedback, 4);
  if (uint8_t *to = field_at(record, fields, kqiPMR_ACCOUNTING_TOKEN)) std::memcpy(to, md.AccountingToken, 32);
}

// The fields of the confirm-on-arrival records collected for a put under the unit of work.
uint32_t arrival_fields(const ListPut &p) {
  // Fields are needed where reports may differ between destinations. For example, with neither
  // 0x80 nor 0x40 in Report and only message identifiers in the caller's records, MSG_ID is
  // dropped and CORREL_ID added, because the message identifier is then reported as the
  // correlation identifier.
  uint32_t fields = p.localFields;
  const bool newIds = (p.options & kqiPMO_NEW_MSG_ID) != 0;
  if ((p.md->Report & 0x80) != 0) {
    if (newIds) fields |= kqiPMR_MSG_ID;
  } else {
    fields &= ~kqiPMR_MSG_ID;
  }
  if ((p.md->Report & 0x40) == 0) {
    if ((p.callerFields & kqiPMR_MSG_ID) != 0 || newIds) fields |= kqiPMR_CORREL_ID;
  } else if ((p.options & kqiPMO_NEW_CORREL_ID) != 0) {
    fields |= kqiPMR_CORREL_ID;
  }
  return fields;
}

// The length is 64 bits wide so that a product of count and record size can be checked before it
// is narrowed. On failure *out stays null, which the release loop of kqiPutList skips. A zero
// length still asks for one byte.
ReturnCode storage(uint32_t probe, uint64_t length, uint8_t **out) {
  *out = nullptr;
  if (length > UINT32_MAX) return kqiStorageResult(kFid, probe, xecS_E_TOO_BIG);
  void *area = nullptr;
  const ReturnCode rc = xcsGetMem(kqiCOMPONENT, xtrFID_INDEX(kFid), static_cast<uint32_t>(std::max<uint64_t>(length, 1)),
                                  0, &area);
  if (rc != 0) return kqiStorageResult(kFid, probe, rc);
  *out = static_cast<uint8_t *>(area);
  return 0;
}

}  // namespace

extern "C" uint32_t kqiLargestFrontHeader(const KJMD *md, const void *data, int32_t dataLength) noexcept {
  const auto *bytes = static_cast<const uint8_t *>(data);
  // Null data or a length that isn't positive gives a total of 0, so the walk is skipped and the
  // starting value is returned.
  const uint32_t total = bytes != nullptr && dataLength > 0 ? static_cast<uint32_t>(dataLength) : 0u;
  uint32_t largest = kqiLARGEST_HEADER_START, at = 0;
  char format[8];
  std::memcpy(format, md->Format, sizeof format);
  int32_t encoding = md->Encoding, ccsid = md->CodedCharSetId;
  // format, encoding and ccsid always describe the bytes at the current position. kqiFollowHeader
  // moves them on to what the header says comes next, and a nonzero result ends the walk.
  while (at < total) {
    const uint32_t left = total - at;
    const uint8_t *h = bytes + at;
    uint32_t length = 0, formatAt = 0, encodingAt = 0, ccsidAt = 0;
    if (is_format(format, "KJADMIN ") || is_format(format, "KJEVENT ") || is_format(format, "KJPCF   ")) {
      if (left < kqiCFH_LENGTH) break;
      int32_t count = INT32_MAX;
      uint32_t walked = 0;
      // At offset 0 the data opens with the command header, which gives the number of structures.
      // At any other offset that count isn't available, so the walk relies on the structure
      // lengths alone.
      if (md->Offset == 0) {
        const int32_t cfh = kqiHeaderInteger(h + 4, encoding);
        if (cfh < kqiCFH_LENGTH || static_cast<uint32_t>(cfh) > left) break;
        largest = std::max(largest, static_cast<uint32_t>(cfh));
        count = kqiHeaderInteger(h + 32, encoding);
        walked = static_cast<uint32_t>(cfh);
      }
      // The structures as far as each fits what is left; one that does not ends the walk.
      while (left - walked >= kqiCFIN_MINIMUM && count > 0) {
        --count;
        const int32_t given = kqiHeaderInteger(h + walked + 4, encoding);
        // Rejecting lengths below the minimum keeps out zero and negative values, so walked grows
        // on each turn. The second test keeps walked within left, so the unsigned subtraction
        // can't wrap.
        if (given < kqiCFIN_MINIMUM || static_cast<uint32_t>(given) > left - walked) break;
        largest = std::max(largest, static_cast<uint32_t>(given));
        walked += static_cast<uint32_t>(given);
      }
      break;
    }
    bool last = false;
    if (std::memcmp(format, "KJH", 3) == 0) {
      // A chained header cut off before its fixed part counts with the bytes that are there; its
      // length field isn't read.
      if (left < kqiCHAINED_HEADER_FIXED) {
        largest = std::max(largest, left);
        break;
      }
      const int32_t given = kqiHeaderInteger(h + 8, encoding);
      // A length below the fixed part can't be followed: it would lead back into the same header
      // or, if negative, become a huge unsigned step.
      if (given < kqiCHAINED_HEADER_FIXED) break;
      length = static_cast<uint32_t>(given);
      formatAt = 20, encodingAt = 12, ccsidAt = 16;
    } else if (is_format(format, "KJDEAD  ")) {
      length = kqiDLH_LENGTH, formatAt = 116, encodingAt = 108, ccsidAt = 112;
    } else if (is_format(format, "KJXMIT  ")) {
      length = kqiXQH_LENGTH, formatAt = 136, encodingAt = 128, ccsidAt = 132;
    } else if (is_format(format, "KJTRIG  ")) {
      // Version 1 selects the shorter form's length; any other version, or fewer than eight bytes,
      // selects the other. The walk ends after either.
      length = left >= 8 && kqiHeaderInteger(h + 4, encoding) == 1 ? kqiTM_LENGTH : kqiTMC2_LENGTH;
      last = true;
    } else {
      break;
    }
    // A header that runs past the data counts with what is there.
    if (length > left) {
      largest = std::max(largest, left);
      break;
    }
    largest = std::max(largest, length);
    // The length is counted before the chain is followed, so a header whose successor can't be
    // determined still takes part in the maximum.
    if (last || kqiFollowHeader(h, formatAt, encodingAt, ccsidAt, format, &encoding, &ccsid) != 0) break;
    at += length;
  }
  return largest;
}

extern "C" ReturnCode kqiCalcMsgSplitForList(int32_t maxLength, const KJMD *md, uint32_t recordFields,
                                             int32_t *count, int32_t *segment, const void *data,
                                             int32_t dataLength) noexcept {
  constexpr FunctionId fid = KJFN_kqiCalcMsgSplitForList;
  xtrFNC_ENTRY(fid);
  // The arithmetic is done in 64 bits, since products of counts, records and data could exceed 32.
  // A negative data length counts as 0.
  const int64_t N = *count, D = std::max(dataLength, 0), M = maxLength;
  // R is what one more destination adds to a message: its put-message record and its object
  // record.
  const int64_t R = kqiPutMsgRecLength(recordFields & kqiPMR_VALID_FIELDS) + kObjectRecord;
  *segment = 0;
  // P1 is the number of destinations that fit beside the whole data, at least 1. If R were 100, M
  // 4000 and D 1280, it would be (4000 - 1280 - 720) / 100 = 20: 15 destinations would share one
  // message, and 50 without segmentation would go 20 at a time.
  const int64_t P1 = std::max<int64_t>((M - D - kShareOverhead) / R, 1);
  int64_t H = 0;
  // The header walk is done only when the destinations don't all fit, since the simple case
  // doesn't use its result.
  if (N > P1) H = kqiLargestFrontHeader(md, data, dataLength);
  if (N <= P1) {
    *count = static_cast<int32_t>(N);
  } else if ((md->MsgFlags & kqiMF_SEGMENTATION_ALLOWED) == 0 || H >= D || M - H - kSegmentOverhead < 2 * R) {
    // Maxima that leave no room for two destinations beside the largest header are no case for
    // segments: as many as fit whole.
    *count = static_cast<int32_t>(P1);
  } else {
    // A quarter of the range compares as worse than any real cost while leaving headroom. cost()
    // returns it before multiplying, so it can't overflow.
    constexpr int64_t kNever = INT64_MAX / 4;
    // Segments per message and the cost of k messages.
    auto segments = [&](int64_t k) -> int64_t {
      // spread + 1 is the number of destinations in the fullest of k messages. With N 10, k 3, M
      // 10000, D 20000 and R taken as 100, spread is 3, room is 9452 - 400 = 9052 and three
      // segments are needed. A spread of 0 means one destination per message, which needs no
      // distribution records.
      const int64_t spread = (N - 1) / k;
      const int64_t room = spread != 0 ? (M - kSegmentOverhead) - (spread + 1) * R : M - kAloneOverhead;
      return room > 0 ? (D - 1) / room + 1 : kNever;
    };
    auto cost = [&](int64_t k, int64_t P) -> int64_t {
      if (P >= kNever) return kNever;
      // The records are repeated in every segment, the data once per message, and each segment has
      // a fixed cost. For P 3, N 10, R 100, k 3 and D 20000 this gives 3000 + 60000 + 9792 =
      // 72792.
      return P * N * R + k * D + kSegmentCost * P * k;
    };
    // The messages needed when each segment carries D / P bytes of data.
    auto messages_for = [&](int64_t P) -> int64_t {
      // What a segment has left after its data holds the records. With M 10000, D 20000, P 3 and R
      // taken as 100, room is 2786, so 27 destinations fit and 60 need three messages. If not even
      // one record fits, the answer is one message per destination.
      const int64_t room = M - kSegmentOverhead - D / P;
      if (room < 0) return 1;
      const int64_t perSegment = room / R;
      return perSegment > 0 ? (N - 1) / perSegment + 1 : N;
    };
    // The low end has the smallest segments (each holding the largest header), the high end the largest.
    int64_t lowP = (D + H - 1) / H, lowK = messages_for(lowP);
    int64_t highP = M > kAloneOverhead ? (D - 1) / (M - kAloneOverhead) + 1 : D;
    int64_t highK = messages_for(highP);
    int64_t lowCost = cost(lowK, lowP), highCost = cost(highK, highP);
    // The search narrows both ends towards the cheapest number of messages, in at most 64 rounds.
    // It also stops once the segment counts of the ends are adjacent, as no further choice lies
    // between them.
    for (int guard = 0; guard < 64 && highK - lowK > 1 && lowP - highP > 1; ++guard) {
      // The loop condition puts k strictly between the ends, and lowK is at least 1, so k - 1 is
      // at least 1 and segments() doesn't divide by zero.
      const int64_t k = (lowK + highK) / 2;
      const int64_t pBelow = segments(k - 1), pAt = segments(k), pAbove = segments(k + 1);
      const int64_t below = cost(k - 1, pBelow), at = cost(k, pAt), above = cost(k + 1, pAbove);
      // The cost still falls beyond k, so the low end moves past it. The next branch is the mirror
      // case and moves the high end below k.
      if (at > above) {
        lowK = k + 1, lowP = pAbove, lowCost = above;
      } else if (at >= below) {
        highK = k - 1, highP = pBelow, highCost = below;
      } else if (at == above) {
        lowK = k + 1, lowP = pAbove, lowCost = above;
      } else if (above > below) {
        // Here k is cheaper than both neighbours, so it becomes one end and its cheaper neighbour
        // the other. The ends are then adjacent and the loop ends. With costs 10, 7 and 9 for k of
        // 3, 4 and 5, the last branch keeps 4 and 5, and 4 wins.
        lowK = k - 1, lowP = pBelow, lowCost = below;
        highK = k, highP = pAt, highCost = at;
      } else {
        lowK = k, lowP = pAt, lowCost = at;
        highK = k + 1, highP = pAbove, highCost = above;
      }
    }
    // Equal costs choose the high end. The number of messages is then turned back into
    // destinations per message, rounded up: ten destinations in three messages give a count of 4.
    const bool low = lowCost < highCost;
    const int64_t k = std::max<int64_t>(low ? lowK : highK, 1);
    *count = static_cast<int32_t>((N + k - 1) / k);
    *segment = (low ? lowP : highP) > 1 ? 1 : 0;
  }
  xtrFNC_EXIT(fid, 0);
  return 0;
}

extern "C" ReturnCode kqiPutList(DapContext *context, int32_t put1, KernelConnection *c, ObjectHandle *list,
                                 MessageHeader *header, KernelPutOptions *opts, int32_t bufferLength, void *buffer,
                                 int32_t reportFlag, int32_t *pCompCode, int32_t *pReason, void *putMsgRecords,
                                 KJRR *responses) noexcept {
  xtrFNC_ENTRY(kFid);
  KJMD *md = &header->MsgDesc;
  // A null list counts as having no positions and ends as a records-present error; the later steps
  // that follow the list run only while rc is 0.
  const int32_t positions = list != nullptr ? list->ListCount : 0;
  ReturnCode rc = positions <= 0 ? lrcE_RECS_PRESENT_ERROR : 0;
  /*
   * The caller's arrays hold as many records as its put options say, which need not be as many as
   * the list has destinations: only so many are read or written. Put-one's response records are the
   * open's, one per destination.
   */
  const int32_t recordsGiven = std::clamp(opts->RecsPresent, 0, std::max(positions, 0));
  const int32_t responsesGiven = put1 != 0 ? std::max(positions, 0) : recordsGiven;
  if (rc == 0) rc = kqiVerOptForPut(context, list, opts, md, put1);
  if (rc == 0) rc = kqiInitForPutPutList(context, header, put1, c, list, opts);
  int32_t largest = 0;
  if (rc == 0) rc = kqiVerMsgForPutPutList(list, bufferLength, buffer, md, &largest);
  int32_t reportLength = 0;
  if (rc == 0 && (md->Report & kqiRO_REPORT_LENGTH) != 0)
    kqiQueryReportLen(context, c, md, bufferLength, kqiRO_REPORT_LENGTH_MASK, buffer, &reportLength);

  ListPut p{context, c, opts, opts->Options, md, bufferLength, buffer, largest, 0, 0, nullptr, 0};
  // Only the private copy of the options changes; opts->Options stays as the caller gave it.
  if (kqiIsNoIdentifier(md->MsgId) != 0) p.options |= kqiPMO_NEW_MSG_ID;
  // Without records the mask is empty whatever the options say, so no field is looked up in a null
  // array.
  p.callerFields = putMsgRecords != nullptr ? opts->PutMsgRecFields & kqiPMR_VALID_FIELDS : 0u;
  // Destinations sharing a message may belong to different groups, so a message in a group or
  // segment gets a group field in its records even if the caller supplied none.
  p.localFields = p.callerFields | ((md->MsgFlags & kqiMF_GROUP_OR_SEGMENT) != 0 ? kqiPMR_GROUP_ID : 0u);
  const uint32_t callerLength = kqiPutMsgRecLength(p.callerFields);
  auto *records = static_cast<uint8_t *>(putMsgRecords);

  uint8_t *table = nullptr;
  if (rc == 0) {
    // Counts the handles that are linked, which can be fewer than the positions. The fill loop
    // below is bounded by this count, so it stays inside the table.
    for (ObjectHandle *d = list; d != nullptr && p.n < positions; d = next_of(d)) ++p.n;
    rc = storage(1, static_cast<uint64_t>(p.n) * sizeof(Destination), &table);
  }
  if (rc == 0) {
    p.d = reinterpret_cast<Destination *>(table);
    int32_t i = 0;
    for (ObjectHandle *d = list; d != nullptr && i < p.n; d = next_of(d), ++i) {
      new (&p.d[i]) Destination();
      p.d[i].h = d;
      // Records are found by position in the caller's list, not by table index. If the second of
      // three destinations didn't open, the second table entry has IndexInList 2 and uses the
      // third record.
      if (records != nullptr && callerLength > 0 && d->IndexInList >= 0 && d->IndexInList < recordsGiven)
        p.d[i].record = records + static_cast<size_t>(d->IndexInList) * callerLength;
    }
  }

  int32_t largestShared = 0, localReports = 0;
  uint8_t *dhArea = nullptr, *arrivals = nullptr;
  uint32_t arrivalFields = 0;
  int32_t arrivalCount = 0;
  uint32_t putFlags = opts->Options & (kqiPMO_SYNCPOINT | kqiPMO_NO_SYNCPOINT);
  // With neither option given, the put is treated as outside syncpoint, so no arrival records are
  // collected for it.
  if (putFlags == 0) putFlags = kqiPMO_NO_SYNCPOINT;
  if (rc == 0) {
    find_list_dups(p, &largestShared, &localReports);
    if (largestShared > 1)
      rc = storage(2, sizeof(KJDH) + static_cast<uint64_t>(largestShared) *
                                         (kqiPutMsgRecLength(p.localFields) + kObjectRecord),
                   &dhArea);
  }
  // Arrival records are gathered here for local destinations put under syncpoint, and become one
  // report list after the last put. find_list_dups must have run, as localReports sizes the array.
  const bool collect = rc == 0 && (md->Report & kqiRO_COA) != 0 && !is_format(md->Format, "KJDEAD  ") &&
                       localReports > 0 && (putFlags & kqiPMO_SYNCPOINT) != 0;
  if (collect) {
    arrivalFields = arrival_fields(p);
    rc = storage(3, static_cast<uint64_t>(localReports) * std::max(kqiPutMsgRecLength(arrivalFields), 1u), &arrivals);
  }

  // The descriptor is saved before the correlation identifier is settled and is put back after the
  // puts, so that change doesn't show in the caller's descriptor.
  const KJMD given = *md;
  if (rc == 0 && (md->MsgFlags & kqiMF_GROUP_OR_SEGMENT) != 0) rc = set_group_ids(p);
  if (rc == 0) kqiSetCorrelID(md->CorrelId, context, p.options);
  // Every message starts from this copy, taken after the correlation identifier is settled, so
  // changes made for one destination don't carry over to the next.
  const KJMD base = *md;
  const int32_t dataLength = bufferLength > 0 ? bufferLength : 0;
  // A failed put is recorded in the destination's result and not in rc, so the remaining
  // destinations are still put.
  for (int32_t i = 0; rc == 0 && i < p.n; ++i) {
    Destination &dest = p.d[i];
    // Neither mark means the destination failed its check or travels in the message of another one
    // that leads it.
    if ((dest.marks & (kLeads | kAlone)) == 0) continue;
    MessageHeader one = *header;
    KJMD &m = one.MsgDesc;
    m = base;
    kqiSetMDForGroupSegPut(dest.h, opts, &m);
    // The destination's own group identifier must go in after the group fields are set and before
    // set_for_list or kqiSetForSingle works on the descriptor.
    if ((m.MsgFlags & kqiMF_GROUP_OR_SEGMENT) != 0) std::memcpy(m.GroupId, dest.groupId, sizeof m.GroupId);
    if ((dest.marks & kLeads) != 0) {
      uint32_t dhLength = 0;
      set_for_list(p, i, &m, dhArea, &dhLength);
      const ReturnCode result = kqiPutMsgInList(context, c, dest.h, &one, p.options, putFlags, reportFlag, dhArea,
                                                dhLength, bufferLength, buffer, reportLength);
      // One put served the whole run, so its result applies to each member. Each member's handle
      // has its own put state, and all of them must advance or they would no longer agree at the
      // next message.
      for (int32_t j = i; j >= 0; j = p.d[j].next) {
        p.d[j].result = result;
        if (put1 == 0 && put_ok(result)) kqiUpdatePutGroupSegState(p.d[j].h, p.options, &m, 1, dataLength);
      }
      continue;
    }
    if (dest.record != nullptr) kqiSetForSingle(p.options, p.callerFields, dest.record, &m);
    const ReturnCode result = kqiPutMsgInList(context, c, dest.h, &one, p.options, putFlags, reportFlag, nullptr, 0,
                                              bufferLength, buffer, reportLength);
    dest.result = result;
    if (put1 == 0 && put_ok(result)) kqiUpdatePutGroupSegState(dest.h, p.options, &m, 0, dataLength);
    if (put_ok(result)) {
      // The identifiers are returned to the caller's record only after a successful put, from the
      // descriptor that went through that put.
      if (uint8_t *to = dest.record != nullptr ? field_at(dest.record, p.callerFields, kqiPMR_MSG_ID) : nullptr)
        std::memcpy(to, m.MsgId, 24);
      if ((p.options & kqiPMO_NEW_CORREL_ID) != 0)
        if (uint8_t *to = dest.record != nullptr ? field_at(dest.record, p.callerFields, kqiPMR_CORREL_ID) : nullptr)
          std::memcpy(to, m.CorrelId, 24);
      // The bound on arrivalCount matters because a run of one cut from a longer chain is also put
      // on its own but wasn't counted in localReports.
      if (collect && dest.h->Transmission == 0 && arrivalCount < localReports)
        add_arrival_record(arrivalFields,
                           m, arrivals + static_cast<size_t>(arrivalCount++) * kqiPutMsgRecLength(arrivalFields));
    }
  }
  if (rc == 0 && arrivalCount > 0)
    kqiPut1ReportList(context, c, list, arrivalCount, arrivalFields, arrivals, &base, kqiPMO_SYNCPOINT,
                      kqiREPORT_ARRIVAL, bufferLength, buffer);

  ReturnCode overall = rc;
  if (rc == 0) {
    // Responses and counts, position by position of the caller's object records.
    const ReturnCode own = p.n > 0 ? p.d[0].result : lrcE_OPEN_FAILED;
    // Put-one's response records hold the open's outcome of the destinations that did not open.
    int32_t ownCompCode = 0, ownReason = 0;
    // For put-one, the first opened destination's result is turned into a reason so that it can be
    // compared with the reasons the open left in the response records.
    if (put1 != 0) kqiCompleteVerb(kFid, 1, own, &ownCompCode, &ownReason);
    bool mixed = false, anySucceeded = false;
    int32_t next = 0;
    for (int32_t position = 0; position < positions; ++position) {
      // The table is in list order, so one forward index is enough. With positions 0 and 2 opened,
      // position 1 finds no entry and next stays at the entry for position 2.
      Destination *dest = next < p.n && p.d[next].h->IndexInList == position ? &p.d[next++] : nullptr;
      if (dest == nullptr) {
        ++opts->InvalidDestCount;
        if (put1 == 0) {
          if (responses != nullptr && position < responsesGiven)
            responses[position] = KJRR{KJCC_FAILED, KJRC_OPEN_FAILED};
          if (own != lrcE_OPEN_FAILED) mixed = true;
        } else if (responses != nullptr && position < responsesGiven && responses[position].Reason != ownReason) {
          mixed = true;
        }
        continue;
      }
      // The comparison is on the exact code, so two successes with different warnings also count
      // as mixed.
      if (dest->result != own) mixed = true;
      if ((dest->marks & kEventDue) != 0) {
        EventRecord &e = c->PendingEvent;
        e.Reason = KJRC_PUT_INHIBITED;
        std::memcpy(e.ObjectName, dest->h->ObjectName, sizeof e.ObjectName);
        e.ObjectType = kEventObjectQueue;
        const ReturnCode raised = kqiErrorEvent(context, c, dest->h, 1);
        // A stop code from the event replaces the overall result and ends the loop; the counts and
        // responses of later positions are then not filled in.
        if (xcsIsStopCode(raised)) {
          overall = raised;
          break;
        }
      }
      if (!failed(dest->result)) {
        anySucceeded = true;
        if (dest->h->Transmission != 0)
          ++opts->UnknownDestCount;
        else
          ++opts->KnownDestCount;
      } else {
        ++opts->InvalidDestCount;
      }
      if (responses != nullptr && position < responsesGiven) {
        if (xcsIsStopCode(dest->result))
          responses[position] = KJRR{KJCC_FAILED, KJRC_UNEXPECTED_ERROR};
        else
          kqiCompleteVerb(kFid, 2, dest->result, &responses[position].CompCode, &responses[position].Reason);
      }
    }
    // If all outcomes agree, that code is returned as it is. One success and one error give the
    // multiple-reasons warning; different errors with no success give the multiple-reasons error.
    if (!xcsIsStopCode(overall)) overall = !mixed ? own : anySucceeded ? lrcW_MULTIPLE_REASONS : lrcE_MULTIPLE_REASONS;
    *md = given;
    std::memset(opts->ResolvedQName, 0, sizeof opts->ResolvedQName);
    std::memset(opts->ResolvedQMgrName, 0, sizeof opts->ResolvedQMgrName);
  }
  // The destinations' checks may have left path events that no put raised: none stays for a later verb.
  c->PendingEvent.Reason = 0;
  // This is reached on failure too, and areas that were not obtained are still null.
  for (uint8_t *area : {table, dhArea, arrivals})
    if (area != nullptr) xcsFreeMem(kqiCOMPONENT, area);
  kqiCompleteVerb(kFid, 3, overall, pCompCode, pReason);
  // A failed put on an open list clears the handle's reply-to cache, so a later put doesn't start
  // from what this one left there. Put-one leaves it alone.
  if (*pCompCode == KJCC_FAILED && put1 == 0 && list != nullptr)
    std::memset(list->ReplyToCache, 0, sizeof list->ReplyToCache);
  xtrFNC_EXIT(kFid, overall);
  return overall;
}
