/*
 * The queue file header (queue_headers.h): creation, access with migration
 * of the older layouts, validation, destruction, and the rewrites of the
 * attribute area, the depth word and the chain heads.
 *
 * Records: the file's first 956 bytes; the QHandle's attribute record and the
 * QControl's storage copy, chain heads and attribute image. Locks: none of
 * its own; the caller holds the queue's object lock.
 *
 * Crash: a creation writes its header with a '?' eye-catcher and puts "AQQF"
 * in last, so a creation cut short reads as damaged (redo of its 264 record
 * brings back the complete header). An attribute rewrite runs under
 * recoveryBits 0x40 and a purge under 0x8 then 0x10; the operation guard
 * repeats them. A migration is logged (267) before the new header is written.
 */
#include <cstring>

#include "crash_points.h"
#include "dates.h"
#include "ffst.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/queue_headers.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_log_records.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

using aqs::Logged;
using aqs::SetWordAt;
using aqs::WordAt;

// Offsets inside a queue's attribute record.
constexpr uint32_t kVersion = 4;
constexpr uint32_t kQueueType = 56;
// Kept nonzero: aqqCreateQueue turns a 0 into 1, in the caller's record as well, and the short
// version 1 layout gets 1 when it is widened.
constexpr uint32_t kNonZeroWord = 140;
constexpr uint32_t kAlterationDate = 200;
constexpr uint32_t kAlterationTime = 212;
constexpr uint32_t kMaxDepth = 268;
constexpr uint32_t kMaxLength = 272;
constexpr uint32_t kHardenWord = 336;
constexpr uint32_t kDeliverySequence = 340;
constexpr uint32_t kDefinitionType = 348;
constexpr uint32_t kCurrentDepth = 364;
constexpr uint32_t kCreationDate = 368;
constexpr uint32_t kCreationTime = 380;
// aqqUpdateQAttrs compares this word in the new record with the one in memory; a difference asks
// for the depth to be recounted.
constexpr uint32_t kRecountWord = 444;
constexpr uint32_t kVersion4Words = 516;
constexpr uint32_t kDistListWord = 544;

// The "nothing here" value in several roles: an empty chain head, a depth that is not known, and
// the length word of some older headers.
constexpr int32_t kNone = -1;
constexpr uint32_t kDateProbe = 6; /* the date for a migrated record could not be read */
// Passed to Tuning as the default, so that a result equal to it means no override. Any other
// result, 0 included, replaces the stored cache size and is then range checked.
constexpr uint32_t kNotGiven = 0xFFFFFFFFu;

using aqs::Tuning;

// The record length the QHandle keeps, never beyond the header's area.
uint32_t record_length(const QHandle *qh) {
  return qh->AttributesLength < aqqATTRIBUTES_LENGTH ? qh->AttributesLength : aqqATTRIBUTES_LENGTH;
}

bool local_or_model(int32_t type) { return type == kqaQT_LOCAL || type == kqaQT_MODEL; }

// Fills the part of a header that is the same for each queue at the current layout, for creation
// and for widening version 1. Chain heads, attributes and storage block are left to the caller. A
// version 2 header does not pass through here and keeps the offsets it was read with, unless
// migrate_attributes rebuilds it.
void fixed_words(QHeader *h) {
  std::memcpy(h->StrucId, aqqHEADER_EYE, 4);
  h->Version = aqqHEADER_VERSION;
  h->Length = static_cast<int32_t>(aqqHEADER_LENGTH);
  h->CodedCharSetId = aqqQMgrCodedCharSetId();
  h->Encoding = aqqENCODING;
  h->FirstRecordOffset = aqsFILE_BASE;
  h->ChainHeadsOffset = aqqCHAIN_HEADS_OFFSET;
  h->AttributesOffset = aqqATTRIBUTES_OFFSET;
  h->StorageOffset = aqqSTORAGE_OFFSET;
}

// The current local date and time as the attribute records hold them.
ReturnCode now_stamp(FunctionId fid, uint32_t probe, char date[kqaDATE_LENGTH], char time[kqaTIME_LENGTH]) {
  // The query's own code goes only into the FFST; the caller gets lrcE_UNEXPECTED_ERROR. On
  // failure the two buffers must not be used.
  const ReturnCode rc = xcsQueryDateTime(xcsTIME_LOCAL, date, time);
  if (rc == 0) return 0;
  xcsFFST(4, xtrFID_INDEX(fid), probe, rc, xcsInserts(rc), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// Old 4-byte chain heads as links.
void widen_heads(QHeader *h, const int32_t *old) {
  // The high word follows the low one, as first_fault demands: 4096 becomes {4096, 0} and -1
  // becomes {-1, -1}.
  for (uint32_t i = 0; i < aqsPRIORITIES; ++i) h->ChainHeads[i] = FileLink{old[i], old[i] == kNone ? kNone : 0};
}

// What read_header leaves behind for aqqAccessQHeader's report. The old image also goes into the
// migration's log record, so it has to be taken before anything in the header is changed.
struct Access {
  uint8_t old[aqqHEADER_LENGTH] = {}; /* the header as the file held it */
  uint32_t oldLength = 0;
  bool migrated = false;
  uint32_t probe = 0;
  bool validation = false; /* the failure is the validator's own */
};

// Notes the probe and gives back the code, so that a check can record its place and leave in one
// statement.
ReturnCode damaged(Access *a, uint32_t probe) {
  a->probe = probe;
  return lrcE_OBJECT_DAMAGED;
}

// Moves the attribute record of an older level to the current one (bytes 144 to 499 up by 76).
ReturnCode migrate_attributes(QHeader *h, Access *a) {
  uint8_t *r = h->Attributes;
  // Type and version lie below byte 144, the part that does not move, so they can be read before
  // the level of the record is known.
  const int32_t type = WordAt(r, kQueueType);
  const int32_t version = WordAt(r, kVersion);
  const bool queue = local_or_model(type);
  // Local and model records are current at version 4, alias and remote records at 3. A record of
  // an unknown type is passed over here and refused by first_fault.
  if (!((queue && version < 4) || ((type == kqaQT_ALIAS || type == kqaQT_REMOTE) && version < 3))) return 0;
  // When the header itself was migrated, its old image is already held and h has changed since;
  // copying h again would lose what the file really contained.
  if (!a->migrated) {
    std::memcpy(a->old, h, sizeof *h);
    a->oldLength = aqqHEADER_LENGTH;
  }
  // Rebuild from the header's own offsets, which must lie inside it.
  if (h->ChainHeadsOffset > aqqHEADER_LENGTH - sizeof h->ChainHeads ||
      h->AttributesOffset > aqqHEADER_LENGTH - aqqATTRIBUTES_LENGTH ||
      h->StorageOffset > aqqHEADER_LENGTH - sizeof(StorageBlock))
    return damaged(a, aqqP_LENGTH);
  // Built aside and assigned to the header only at the end, so a failure to read the date leaves
  // the header as it was. The parts are fetched through the old offsets and land at the current
  // ones.
  QHeader rebuilt{};
  const uint8_t *from = reinterpret_cast<const uint8_t *>(h);
  std::memcpy(&rebuilt, h, offsetof(QHeader, ChainHeads));
  std::memcpy(rebuilt.ChainHeads, from + h->ChainHeadsOffset, sizeof rebuilt.ChainHeads);
  std::memcpy(rebuilt.Attributes, from + h->AttributesOffset, aqqATTRIBUTES_LENGTH);
  std::memcpy(&rebuilt.Storage, from + h->StorageOffset, sizeof rebuilt.Storage);
  rebuilt.ChainHeadsOffset = aqqCHAIN_HEADS_OFFSET;
  rebuilt.AttributesOffset = aqqATTRIBUTES_OFFSET;
  rebuilt.StorageOffset = aqqSTORAGE_OFFSET;
  r = rebuilt.Attributes;
  // Source and target overlap (144 to 499 onto 220 to 575), hence memmove. The depth word, for
  // example, goes from 288 to 364. The 76 bytes opened up at 144 to 219 still hold old data and
  // are filled below: a blank name, two zero words at 192 and 196, the date at 200 and the time at
  // 212.
  std::memmove(r + 220, r + 144, 356);
  std::memset(r + 144, ' ', kqaNAME_LENGTH);
  SetWordAt(r, 192, 0);
  SetWordAt(r, 196, 0);
  char date[kqaDATE_LENGTH];
  char time[kqaTIME_LENGTH];
  // The code is returned unreported, unlike in now_stamp, because aqqAccessQHeader raises the FFST
  // with this probe.
  if (const ReturnCode rc = xcsQueryDateTime(xcsTIME_LOCAL, date, time); rc != 0) {
    a->probe = kDateProbe;
    return rc;
  }
  std::memcpy(r + kAlterationDate, date, sizeof date);
  std::memcpy(r + kAlterationTime, time, sizeof time);
  if (queue) {
    // After the move this word holds what stood at 468 in the old record. That value is kept for a
    // version 3 record and cleared for a lower one.
    if (version < 3) SetWordAt(r, kDistListWord, 0);
    SetWordAt(r, kVersion, 4);
  } else {
    SetWordAt(r, kVersion, 3);
  }
  *h = rebuilt;
  // Set even when the header was already version 3 and only its record was old, so that
  // read_header logs and rewrites the header in that case too.
  a->migrated = true;
  return 0;
}

// Reads 12 bytes first, because the eye-catcher, version and length word decide how much to read
// and in which layout. The steps then run in a fixed order: bring the header to the current
// layout, migrate the attribute record, validate, log, write. A header that fails validation is
// therefore neither logged nor written back.
ReturnCode read_header(StoreOpContext *op, QHandle *qh, QHeader *h, Access *a) {
  uint8_t prefix[12];
  ReturnCode rc = aqpReadData(op, qh, aqpFILE, prefix, 0, sizeof prefix);
  if (rc != 0) {
    a->probe = aqqP_READ_PREFIX;
    return rc;
  }
  // Taken as unsigned so that a negative version becomes a huge one and fails the upper limit.
  const uint32_t version = static_cast<uint32_t>(WordAt(prefix, 4));
  const int32_t length = WordAt(prefix, 8);
  if (std::memcmp(prefix, aqqHEADER_EYE, 4) != 0 || version < 1 || version > aqqHEADER_VERSION)
    return damaged(a, aqqP_EYE_OR_VERSION);
  // Version 1 has two layouts, told apart by the length word: -1 means the full one,
  // aqqHEADER_V1_SHORT_WORD the short one. That word is a marker, so the number of bytes to read
  // comes from a constant.
  if (version == 1) {
    if (length != kNone && length != static_cast<int32_t>(aqqHEADER_V1_SHORT_WORD)) return damaged(a, aqqP_V1_LENGTH);
    a->oldLength = length == kNone ? aqqHEADER_V1_LENGTH : aqqHEADER_V1_SHORT_LENGTH;
    if ((rc = aqpReadData(op, qh, aqpFILE, a->old, 0, a->oldLength)) != 0) {
      a->probe = aqqP_READ_HEADER;
      return rc;
    }
    std::memset(h, 0, sizeof *h);
    fixed_words(h);
    if (length == kNone) {
      QHeaderV1 v1;
      std::memcpy(&v1, a->old, sizeof v1);
      widen_heads(h, v1.ChainHeads);
      std::memcpy(h->Attributes, v1.Attributes, sizeof v1.Attributes);
      h->Storage = v1.Storage;
    } else {
      QHeaderV1Short v1;
      std::memcpy(&v1, a->old, sizeof v1);
      widen_heads(h, v1.ChainHeads);
      uint8_t *r = h->Attributes;
      std::memcpy(r, v1.FirstAttributes, sizeof v1.FirstAttributes);
      // The short layout is read in two pieces with a gap between them in the current record. The
      // memset left the gap zero, and this word may not be zero.
      SetWordAt(r, kNonZeroWord, 1);
      std::memcpy(r + aqqV1_SHORT_MORE_AT, v1.MoreAttributes, sizeof v1.MoreAttributes);
      if (WordAt(r, kQueueType) == kqaQT_LOCAL) {
        // Eight words from 516 on; the last lands at 516 + 28 = 544, the distribution list word.
        // With the version set to 4 the record counts as current, so migrate_attributes does not
        // shift it a second time.
        static constexpr int32_t kAdded[] = {80, 20, 0, 0, 0, 999999999, 0, 0};
        for (uint32_t i = 0; i < 8; ++i) SetWordAt(r, kVersion4Words + 4 * i, kAdded[i]);
        SetWordAt(r, kVersion, 4);
      }
      // The short layout supplies no storage block, so a fixed one is used. It has to pass
      // first_fault: a granularity of 1024 is a multiple of 512, and a cache size of 512 is within
      // 1 to 65535.
      h->Storage = StorageBlock{aqqSTORAGE_VERSION, 1024, 0, 512, 2147483647u, 65536};
    }
    a->migrated = true;
  } else {
    // A version 2 header is read as 956 bytes whatever its length word says: a
    // longer length would overrun the header, so anything but -1 or 956 is damage.
    if (length != static_cast<int32_t>(aqqHEADER_LENGTH) && !(version == 2 && length == kNone))
      return damaged(a, aqqP_LENGTH);
    if ((rc = aqpReadData(op, qh, aqpFILE, h, 0, aqqHEADER_LENGTH)) != 0) {
      a->probe = aqqP_READ_HEADER;
      return rc;
    }
    // Copied before the version and length words are changed below, so that the log record and any
    // dump show the file's own bytes.
    std::memcpy(a->old, h, aqqHEADER_LENGTH);
    a->oldLength = aqqHEADER_LENGTH;
    a->migrated = version == 2;
  }
  // Matters for version 2, whose header was read straight into place and still carries its old
  // version and perhaps a length of -1.
  if (a->migrated) {
    h->Version = aqqHEADER_VERSION;
    h->Length = static_cast<int32_t>(aqqHEADER_LENGTH);
  }
  // Must come before validation, which accepts a local or model record only at version 4.
  if ((rc = migrate_attributes(h, a)) != 0) return rc;
  if ((rc = aqqValidateQHeader(op, qh, h)) != 0) {
    a->probe = aqqP_VALIDATE;
    // Tells aqqAccessQHeader that the validator has already raised an FFST for this fault.
    a->validation = true;
    return rc;
  }
  if (a->migrated) {
    LSN lsn;
    if (Logged(qh) &&
        (rc = aqlLogMigration(op, qh, 0, h, aqqHEADER_LENGTH, a->old, a->oldLength, &lsn)) != 0) {
      a->probe = aqqP_LOG_MIGRATION;
      return rc;
    }
    // Once this is on disk, the next access finds a current header and does not migrate again.
    if ((rc = aqpWriteData(op, qh, aqpFILE, h, 0, aqqHEADER_LENGTH)) != 0) {
      a->probe = aqqP_WRITE_MIGRATED;
      return rc;
    }
  }
  return 0;
}

// The sub-code serves as the probe, so reports of different faults can be told apart.
void report_fault(const QHandle *qh, const QHeader *h, uint32_t code) {
  xcsFFST(4, xtrFID_INDEX(KJFN_aqqValidateQHeader), code, lrcE_OBJECT_DAMAGED, xcsInserts(code),
          xcsDumpList({{"QHandle", qh, sizeof *qh}, {"QHeader", h, sizeof *h}}), 0, 0);
}

// The sub-code of the first fault of a version 3 header, 0 for none.
uint32_t first_fault(QHeader *h) {
  const StorageBlock &s = h->Storage;
  if (s.Version != aqqSTORAGE_VERSION) return aqqV_STORAGE_VERSION;
  // The override is stored through h while s refers to the same block, so the range check below
  // sees the new size. Validation thus changes the header: a migrated one is written back with the
  // override, an unmigrated one carries it in memory only.
  const uint32_t cache = Tuning(aqsTUNE_SET_MSG_CACHE_SIZE, kNotGiven);
  if (cache != kNotGiven) h->Storage.MsgCacheSize = cache;
  if (s.Granularity == 0 || s.Granularity % 512 != 0) return aqqV_GRANULARITY;
  if (s.MsgCacheSize == 0 || s.MsgCacheSize > 65535) return aqqV_CACHE_SIZE;
  if (s.SharedSet > 1) return aqqV_SHARED_SET;
  // Each head is either {-1, -1} for an empty chain or {offset, 0}. A pair such as {-1, 0} fails
  // on its words, and an offset must lie from aqsFILE_BASE up to, but not including, the maximum
  // file size.
  for (const FileLink &head : h->ChainHeads) {
    if (head.High != (head.Low == kNone ? kNone : 0)) return aqqV_HEAD_WORDS;
    if (head.Low != kNone && (head.Low < static_cast<int32_t>(aqsFILE_BASE) ||
                              static_cast<uint32_t>(head.Low) >= s.MaxFileSize))
      return aqqV_HEAD_RANGE;
  }
  uint8_t *r = h->Attributes;
  const int32_t type = WordAt(r, kQueueType);
  const int32_t version = WordAt(r, kVersion);
  auto eye = [r](const char *e) { return std::memcmp(r, e, 4) == 0; };
  // Eye-catcher and version must both fit the queue type. Alias and remote records leave from
  // inside the switch, because the fields checked after it are those of local and model records.
  switch (type) {
    case kqaQT_LOCAL:
      if (!eye(kqaLOCALQ_EYE) || version != 4) return aqqV_RECORD_KIND;
      break;
    case kqaQT_MODEL:
      if (!eye(kqaMODELQ_EYE) || version != 4) return aqqV_RECORD_KIND;
      break;
    case kqaQT_ALIAS:
    case kqaQT_REMOTE:
      if (!eye(type == kqaQT_ALIAS ? kqaALIASQ_EYE : kqaREMOTEQ_EYE) || (version != 3 && version != 1))
        return aqqV_RECORD_KIND;
      if (version == 1) SetWordAt(r, kVersion, 3);
      return 0;
    default: return aqqV_QUEUE_TYPE;
  }
  const int32_t harden = WordAt(r, kHardenWord);
  const int32_t sequence = WordAt(r, kDeliverySequence);
  const int32_t definition = WordAt(r, kDefinitionType);
  const int32_t maxLength = WordAt(r, kMaxLength);
  if (harden != 0 && harden != 1) return aqqV_HARDEN_WORD;
  if (sequence != 0 && sequence != 1) return aqqV_DELIVERY_SEQUENCE;
  // A model queue may not be predefined; only the dynamic definition types are accepted for it.
  if (definition < kqaDK_PREDEFINED || definition > kqaDK_TEMPORARY_DYNAMIC ||
      (type == kqaQT_MODEL && definition == kqaDK_PREDEFINED))
    return aqqV_DEFINITION_TYPE;
  if (WordAt(r, kMaxDepth) < 0) return aqqV_MAX_DEPTH;
  if (maxLength < 0 || static_cast<uint32_t>(maxLength) > s.MaxFileSize) return aqqV_MAX_LENGTH;
  return 0;
}

}  // namespace

// Gives 0 when there is no session, no valid queue manager object or no address for it. Header
// validation does not look at the character set, so a header made with 0 is still accepted.
extern "C" uint32_t aqqQMgrCodedCharSetId(void) noexcept {
  DapSessionData *session = aocSessionData();
  void *address = nullptr;
  if (session == nullptr || session->QMgrObject.Set.Valid == 0 ||
      xcsHSHMEMBtoPTRFn(&session->QMgrObject, &address) != 0 || address == nullptr)
    return 0;
  return static_cast<uint32_t>(static_cast<const QHandle *>(address)->Attributes.QMgr.QMgrCCSID);
}

// Not a pure check: first_fault may replace the cache size and raise an alias or remote record
// from version 1 to 3, so the caller should go on with the header as it comes back.
extern "C" ReturnCode aqqValidateQHeader(StoreOpContext *op, QHandle *qh, QHeader *header) noexcept {
  xtrFNC_ENTRY(KJFN_aqqValidateQHeader);
  (void)op;
  ReturnCode rc = 0;
  if (const uint32_t code = first_fault(header); code != 0) {
    report_fault(qh, header, code);
    rc = lrcE_OBJECT_DAMAGED;
  }
  xtrFNC_EXIT(KJFN_aqqValidateQHeader, rc);
  return rc;
}

extern "C" ReturnCode aqqAccessQHeader(StoreOpContext *op, QHandle *qh, QHeader *header) noexcept {
  xtrFNC_ENTRY(KJFN_aqqAccessQHeader);
  Access a;
  ReturnCode rc = read_header(op, qh, header, &a);
  // A validation failure of an unmigrated header has been reported by the validator with the same
  // contents. After a migration it is reported again, because only this dump has the old image
  // beside the new one.
  if (rc != 0 && !(a.validation && !a.migrated))
    xcsFFST(4, xtrFID_INDEX(KJFN_aqqAccessQHeader), a.probe, rc, xcsInserts(rc),
            xcsDumpList({{"QHandle", qh, sizeof *qh},
                         {"OldQHeader", a.old, a.oldLength},
                         {"NewQHeader", header, sizeof *header}}),
            0, 0);
  // The listed codes pass through unchanged; anything else becomes lrcE_UNEXPECTED_ERROR.
  switch (rc) {
    case 0:
    case lrcE_OBJECT_DAMAGED:
    case lrcE_STORAGE_NOT_AVAILABLE:
    case lrcE_RESOURCE_PROBLEM:
    case lrcE_UNEXPECTED_ERROR:
    case xecSTOP:
    case xecSTOP_ALL: break;
    default: rc = lrcE_UNEXPECTED_ERROR; /* reported above with its own code */
  }
  xtrFNC_EXIT(KJFN_aqqAccessQHeader, rc);
  return rc;
}

// Loads a queue from its file: the header goes through aqqAccessQHeader into a local copy, and the
// QHandle and QControl are filled only if that succeeds. Without a QControl the file is not read
// at all.
extern "C" ReturnCode aqqAccessQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqqAccessQueue);
  QHeader h;
  ReturnCode rc = op->Control == nullptr ? arcE_NOT_STARTED : aqqAccessQHeader(op, qh, &h);
  if (rc == 0) {
    std::memcpy(qh->Attributes.Bytes, h.Attributes, record_length(qh));
    if (qh->ObjectType == apiOT_LOCAL_QUEUE) {
      LocalQAttrs &l = qh->Attributes.Local;
      // Counts that belong to a running session start afresh instead of being taken from the file.
      // CurrentDepth is not among them: it stays as the record has it, which can be -1.
      l.InputOpenCount = l.OutputOpenCount = 0;
      l.StoreWord1 = 0;
      l.EnqueueCount = l.DequeueCount = 0;
      l.HighDepth = 0;
      l.TriggerEligibleCount = kNone;
      DapSessionData *session = aocSessionData();
      l.StatsResetTime[0] = session != nullptr ? static_cast<int32_t>(session->CatalogueLoadTime) : 0;
      l.StatsResetTime[1] = kNone;
    }
    QControl *c = op->Control;
    c->Storage = h.Storage;
    for (uint32_t i = 0; i < aqsPRIORITIES; ++i) {
      // The low word is enough, because validation has fixed the high word as 0, or as -1 for an
      // empty chain.
      c->Chains[i].FirstPersistent = h.ChainHeads[i].Low;
      c->Chains[i].FirstBufferWritten = kNone;
    }
    c->KnownFileLength = aqqHEADER_LENGTH;
  }
  xtrFNC_EXIT(KJFN_aqqAccessQueue, rc);
  return rc;
}

// Each step runs only if those before it succeeded. The caller's record is an output too: it
// receives the date and time stamps and the corrected nonzero word, so that it agrees with what
// was written. With log set to 0, or for a queue that is not logged, no create record is written.
extern "C" ReturnCode aqqCreateQueue(StoreOpContext *op, QHandle *qh, void *attributes, uint32_t log) noexcept {
  xtrFNC_ENTRY(KJFN_aqqCreateQueue);
  QHeader h{};
  fixed_words(&h);
  // The zeroed header would give {0, 0}, which is not an empty chain; only a low word of -1 is.
  for (FileLink &head : h.ChainHeads) head = FileLink{kNone, kNone};
  h.Storage = StorageBlock{aqqSTORAGE_VERSION, Tuning(aqsTUNE_Q_GRANULARITY, 512), 0,
                           Tuning(aqsTUNE_MSG_CACHE_SIZE, 512), Tuning(aqsTUNE_Q_FILE_SIZE, 2147483647u),
                           Tuning(aqsTUNE_Q_BUFFER_SIZE, 65536)};
  char date[kqaDATE_LENGTH];
  char time[kqaTIME_LENGTH];
  ReturnCode rc = now_stamp(KJFN_aqqCreateQueue, 0, date, time);
  const uint32_t length = record_length(qh);
  uint8_t *caller = static_cast<uint8_t *>(attributes);
  if (rc == 0) {
    // Done before the copy, so that the file and the caller's record both get the 1.
    if (WordAt(caller, kNonZeroWord) == 0) SetWordAt(caller, kNonZeroWord, 1);
    uint8_t *copy = h.Attributes;
    std::memcpy(copy, caller, length);
    // Only the copy bound for the file starts at depth 0; the caller's depth word is left alone.
    if (local_or_model(WordAt(copy, kQueueType)) && length >= kqaLOCALQ_LENGTH) SetWordAt(copy, kCurrentDepth, 0);
    // Only the local and model records have creation fields; a shorter record ends before them.
    for (uint8_t *r : {copy, caller}) {
      std::memcpy(r + kAlterationDate, date, sizeof date);
      std::memcpy(r + kAlterationTime, time, sizeof time);
      if (length >= kqaLOCALQ_LENGTH) {
        std::memcpy(r + kCreationDate, date, sizeof date);
        std::memcpy(r + kCreationTime, time, sizeof time);
      }
    }
    // The logged image is the complete header, attributes included: its redo
    // must bring back a usable queue, not one whose record is empty.
    LSN lsn;
    if (Logged(qh) && log != 0) rc = aqlLogQCreate(op, qh, &h, sizeof h, &lsn);
  }
  if (rc == 0) {
    // Has to follow the logging, as the log needs the intact eye-catcher. From here until the last
    // write, read_header refuses the file as damaged.
    h.StrucId[0] = '?';
    rc = aqpWriteData(op, qh, aqpFILE, &h, 0, sizeof h);
  }
  if (rc == 0) rc = aqqInitQAttrs(op, qh, h.Attributes);
  if (rc == 0) rc = aqpCheckPointQ(op, qh, aqqHEADER_LENGTH);
  KJM_CRASH_POINT("store-create-before-eye");
  // Forced, and placed after the checkpoint, so that the valid eye-catcher is written only when
  // the rest of the header has been dealt with.
  if (rc == 0) rc = aqpWriteData(op, qh, aqpFILE | aqpFORCE, aqqHEADER_EYE, 0, 4);
  xtrFNC_EXIT(KJFN_aqqCreateQueue, rc);
  return rc;
}

// Overwrites the first byte of the eye-catcher, after which read_header takes the file for
// damaged. The file itself is not removed here. A queue already flagged damaged is left untouched
// and the result is 0.
extern "C" ReturnCode aqqDestroyQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqqDestroyQueue);
  ReturnCode rc = 0;
  if ((qh->Flags & aocF_DAMAGED) == 0) {
    rc = aqpWriteData(op, qh, aqpFILE | aqpFORCE, "?", 0, 1);
    if (rc == 0) rc = aqpCheckPointQ(op, qh, aqqHEADER_LENGTH);
  }
  xtrFNC_EXIT(KJFN_aqqDestroyQueue, rc);
  return rc;
}

// Writes the record with neither a log record nor a force. Creation can afford this because its
// header image is already logged and a checkpoint follows; a later change goes through
// aqqSetQAttrs.
extern "C" ReturnCode aqqInitQAttrs(StoreOpContext *op, QHandle *qh, const void *attributes) noexcept {
  xtrFNC_ENTRY(KJFN_aqqInitQAttrs);
  ReturnCode rc = aqpWriteData(op, qh, aqpFILE, attributes, aqqATTRIBUTES_OFFSET, record_length(qh));
  xtrFNC_EXIT(KJFN_aqqInitQAttrs, rc);
  return rc;
}

// Prepares the image and the pending depth in the QControl, then lets aqqSetQAttrs apply them.
// Both are complete before the recovery bit is set, so a repair can run from the QControl alone.
extern "C" ReturnCode aqqUpdateQAttrs(StoreOpContext *op, QHandle *qh, const void *attributes) noexcept {
  xtrFNC_ENTRY(KJFN_aqqUpdateQAttrs);
  ReturnCode rc = arcE_NOT_STARTED;
  if (QControl *c = op->Control) {
    const uint32_t length = record_length(qh);
    std::memcpy(c->AttributesImage, attributes, length);
    uint32_t recount = 0;
    if (qh->ObjectType == apiOT_LOCAL_QUEUE) {
      const int32_t depth = qh->Attributes.Local.CurrentDepth;
      // The depth in the caller's record is ignored. For a loaded queue of depth 7 the file gets
      // -1 while 7 waits in PendingDepth; for one not loaded, the file gets the depth itself.
      SetWordAt(c->AttributesImage, kCurrentDepth, (qh->Store.Flags & aqsF_LOADED) != 0 ? kNone : depth);
      c->PendingDepth = depth;
      // Must be worked out here, while the QHandle still has the old record; aqqSetQAttrs
      // overwrites it.
      recount = WordAt(attributes, kRecountWord) != WordAt(qh->Attributes.Bytes, kRecountWord) ? 1 : 0;
    }
    rc = aqqSetQAttrs(op, qh, recount);
  }
  xtrFNC_EXIT(KJFN_aqqUpdateQAttrs, rc);
  return rc;
}

// Log first, then the file, then memory, so a failed log or write leaves the attributes in the
// QHandle as they were. Its input is the image and PendingDepth in the QControl, which
// aqqUpdateQAttrs fills.
extern "C" ReturnCode aqqSetQAttrs(StoreOpContext *op, QHandle *qh, uint32_t recount) noexcept {
  xtrFNC_ENTRY(KJFN_aqqSetQAttrs);
  ReturnCode rc = arcE_NOT_STARTED;
  StoreQueueSection *s = &qh->Store;
  if (QControl *c = op->Control) {
    const uint32_t length = record_length(qh);
    // Run as the guard's recovery of bit 0x40, the words of the operation being
    // repaired stay as they were for the steps after this one.
    const uint32_t opWord = s->OpWord;
    s->OpWord = aqsOP_CHANGING;
    s->RecoveryBits |= aqsR_ATTRS;
    // The bit has to be visible before any of the changes it covers; the second fence likewise
    // keeps the changes ahead of its clearing.
    lcsStoreFence();
    LSN lsn;
    rc = Logged(qh) ? aqlLogQAttrs(op, qh, c->AttributesImage, length, &lsn) : 0;
    if (rc == 0) {
      s->OpWord = aqsOP_COMPLETING;
      rc = aqpWriteData(op, qh, aqpFILE | aqpFORCE, c->AttributesImage, aqqATTRIBUTES_OFFSET, length);
    }
    if (rc == 0) {
      std::memcpy(qh->Attributes.Bytes, c->AttributesImage, length);
      if (qh->ObjectType == apiOT_LOCAL_QUEUE) {
        // The copy above may have put the file's -1 into the depth in memory, so the true depth is
        // restored before any recount.
        qh->Attributes.Local.CurrentDepth = c->PendingDepth;
        if (recount != 0 && (s->Flags & aqsF_LOADED) != 0) rc = aqhReCalculateDepth(op, qh, 0);
      }
    }
    lcsStoreFence();
    s->RecoveryBits &= ~aqsR_ATTRS;
    s->OpWord = opWord;
  }
  xtrFNC_EXIT(KJFN_aqqSetQAttrs, rc);
  return rc;
}

extern "C" ReturnCode aqqResetQDepth(StoreOpContext *op, QHandle *qh, int32_t depth) noexcept {
  xtrFNC_ENTRY(KJFN_aqqResetQDepth);
  const DapSessionData *session = aocSessionData();
  // While the recovery passes are still running, or without a session, the depth is written to the
  // file but not logged.
  const bool log = Logged(qh) && session != nullptr && (session->State & aocSTATE_RECOVERY_PASSES_DONE) != 0;
  LSN lsn;
  ReturnCode rc = log ? aqlLogQDepth(op, qh, depth, &lsn) : 0;
  if (rc == 0) {
    // Only the depth word in the file is changed; the depth in the QHandle is the caller's
    // concern. If the write fails, the caller gets that error, and the result of the second log
    // record is not looked at.
    rc = aqpWriteData(op, qh, aqpFILE, &depth, aqqDEPTH_OFFSET, sizeof depth);
    // The log now holds a depth the file lacks: its redo must leave the depth to be recounted.
    if (rc != 0 && log) aqlLogQDepth(op, qh, kNone, &lsn);
  }
  xtrFNC_EXIT(KJFN_aqqResetQDepth, rc);
  return rc;
}

// Empties the queue in its file: chain heads first, then a depth of -1, then a checkpoint. The
// counts in memory are left to aqsPurgeQueue.
extern "C" ReturnCode aqqPurgeQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqqPurgeQueue);
  StoreQueueSection *s = &qh->Store;
  FileLink heads[aqsPRIORITIES];
  for (FileLink &head : heads) head = FileLink{kNone, kNone};
  s->OpWord = aqsOP_CHANGING;
  s->RecoveryBits |= aqsR_PURGE;
  lcsStoreFence();
  LSN lsn;
  ReturnCode rc = Logged(qh) ? aqlLogPurge(op, qh, heads, &lsn) : 0;
  if (rc == 0) rc = aqpWriteData(op, qh, aqpFILE | aqpFORCE, heads, aqqCHAIN_HEADS_OFFSET, sizeof heads);
  if (rc == 0) rc = aqqResetQDepth(op, qh, kNone);
  if (rc == 0) rc = aqpCheckPointQ(op, qh, aqqHEADER_LENGTH);
  // Set before aqsR_PURGE is cleared, so that after a success there is no moment with neither bit
  // on. After a failure only the clearing happens. OpWord is not put back here.
  if (rc == 0) s->RecoveryBits |= aqsR_PURGED;
  lcsStoreFence();
  s->RecoveryBits &= ~aqsR_PURGE;
  xtrFNC_EXIT(KJFN_aqqPurgeQueue, rc);
  return rc;
}

extern "C" ReturnCode aqsPurgeQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqsPurgeQueue);
  const bool local = qh->ObjectType == apiOT_LOCAL_QUEUE;
  LocalQAttrs &l = qh->Attributes.Local;
  // The counts are marked unknown before the file is touched and become 0 only once the purge has
  // succeeded. If it fails, they stay at -1 and no stale depth is left in memory.
  if (local) {
    l.CurrentDepth = kNone;
    l.TriggerEligibleCount = kNone;
    l.StoreWord1 = 0;
  }
  ReturnCode rc = aqqPurgeQueue(op, qh);
  if (rc == 0) {
    if (local) l.CurrentDepth = l.TriggerEligibleCount = l.StoreWord1 = 0;
    rc = aqhResetQueue(op, qh);
    // With a linear log a new media image is recorded, after the reset, so that it shows the
    // emptied queue. Releasing the heap comes last and only if an unload is pending or a buffer
    // was appended; an earlier error skips it.
    const DapSessionData *session = aocSessionData();
    if (rc == 0 && session != nullptr && (session->State & aocSTATE_LINEAR_LOG) != 0)
      rc = aomRecordMediaImage(op->Dap, qh, apiOT_LOCAL_QUEUE, aqqHEADER_LENGTH);
    if (rc == 0 && (qh->Store.Flags & (aqsF_UNLOAD_PENDING | aqsF_BUFFER_APPENDED)) != 0)
      rc = aqsReleaseQHeap(op, qh);
  }
  xtrFNC_EXIT(KJFN_aqsPurgeQueue, rc);
  return rc;
}
