/*
 * Redo of the catalogue's log records (catalogue_redo.h): the restart's redo
 * pass and the media recovery of one object replay Create Object, Create
 * Complete, Delete Object and Update Attributes onto the catalogue table,
 * the catalogue file and the objects' files.
 *
 * Redo never fails on a record whose object is gone (a later record deleted
 * it) and never re-creates a temporary dynamic queue. A creation replayed in
 * the restart leaves its object flagged 0x4 and the stage word at 0x1 until
 * its Create Complete is replayed; whatever is still incomplete when the
 * pass ends is undone by the reaper that the start runs after the pass.
 *
 * Locks: none. The restart's redo runs before any connection works on the
 * queue manager, and a media recovery holds the object it rebuilds.
 *
 * Crash: every step rewrites what the records say (a file made again with
 * replacement, a catalogue entry written again), so a pass that dies is run
 * again from the same checkpoint by the next start with the same result.
 */
#include <cstddef>
#include <cstring>

#include "ffst.h"
#include "shared_memory_sets.h"
#include "quick_cells.h"
#include "lqm/catalogue/catalogue_log_records.h"
#include "lqm/catalogue/catalogue_redo.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_data_files.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/kernel/live_queues.h"
#include "trace.h"

namespace {

constexpr uint32_t kLowMask = 0xFFFFu;
constexpr uint32_t kMediaReplay = 0x1u;   /* ReplayFlags: one object's media recovery runs */
constexpr uint32_t kObjectReplayed = 0x2u; /* ReplayFlags: a record of that object was replayed */
constexpr uint32_t kTemporaryMark = 0x2u;  /* Create Object body word 64 */
constexpr uint32_t kSecurityVersion = 2;   /* the first body version that carries a security identity */
constexpr uint32_t kReplaceFile = 0x2u;    /* aocPerformCreation: create the file, replacing one there */
constexpr uint32_t kKernelMarkerOffset = 544u; /* "LOCD" at QHandle offset 1504 */
constexpr uint32_t kRedoDelete = aocDELETE_ENTRY | aocDELETE_UNLINK | aocDELETE_AUTHORITY | aocDELETE_STORE; /* 27 */
constexpr uint32_t kMediaLSNs = 0x206u;
constexpr uint32_t kMediaStatus = 0x207u;

ReturnCode unexpected(uint32_t probe, ReturnCode rc, const ALRH *record = nullptr) {
  if (aocAlwaysPassed(rc)) return rc;
  DumpTripletList *dumps = nullptr;
  if (record != nullptr) {
    const uint32_t length = record->LogRecdLen < sizeof(ALRH) + almMAX_RECORD ? record->LogRecdLen : sizeof(ALRH);
    dumps = xcsDumpList({{"LogRcd", record, static_cast<uint16_t>(length)}});
  }
  xcsFFSTUnexpectedRC(KJFN_aocReplayLogRecord, probe, rc, dumps);
  return lrcE_UNEXPECTED_ERROR;
}

bool media_replay(const DapContext *context, uint32_t *flags) {
  const DapThreadAnchor *anchor = aocThreadAnchor(context);
  *flags = anchor != nullptr ? anchor->ReplayFlags : 0;
  return (*flags & kMediaReplay) != 0;
}

// The body of a record, when the record is long enough to hold length bytes of it.
const uint8_t *body_of(const ALRH *record, uint32_t length) {
  if (record->LogRecdLen < sizeof(ALRH) || record->LogRecdLen - sizeof(ALRH) < length) return nullptr;
  return reinterpret_cast<const uint8_t *>(record + 1);
}

ReturnCode short_record(const ALRH *record) {
  xcsFFST(3, xtrFID_INDEX(KJFN_aocReplayLogRecord), 1, lrcE_UNEXPECTED_ERROR, xcsInserts(record->LogRecdType),
          xcsDumpList({{"LogRcd", record, sizeof(ALRH)}}), 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

bool same_qid(const QID &a, const QID &b) { return a.Hash == b.Hash && a.Counter == b.Counter; }

// The object of a record's QID: 0 found, 0x10007472 found damaged, 0x20800825 gone, or a failure.
ReturnCode by_qid(DapContext *context, const ALRH *record, QHandle **qh) {
  const ReturnCode rc = aotLocateEntryByQid(context, record->Qid.Hash, record->Qid.Counter, qh, 0);
  return rc == 0 || rc == arcW_OBJECT_WOUNDED || rc == arcE_OBJECT_NOT_FOUND ? rc : unexpected(2, rc);
}

// The record a scratch pad gets when redo makes it again: its contents come from the store's own records.
void default_pad(QHandle *qh) {
  ScratchPadAttrs &p = qh->Attributes.ScratchPad;
  std::memcpy(p.EyeCatcher, aocPAD_DEFAULT_EYE, 4);
  p.Version = 1;
  std::memcpy(p.ObjectName, qh->Name, kqaNAME_LENGTH);
  p.DataLength = aocPAD_DEFAULT_DATA_LENGTH;
  p.NumRecords = aocPAD_DEFAULT_RECORDS;
}

// The QHandle filled from the Create Object body, as a creation would have built it.
void fill_from_record(QHandle *qh, const ALRH *record, const CreateObjectBody &b, bool media) {
  std::memcpy(qh->Name, b.Name, kqaNAME_LENGTH);
  qh->NameLength = b.NameLength;
  qh->ObjectType = b.ObjectType;
  // A namelist keeps its names block; everything else of the record is zero until its attributes are replayed.
  const HSHMEMB names = qh->Attributes.Namelist.NamesBlock;
  std::memset(qh->Attributes.Bytes, 0, sizeof qh->Attributes.Bytes);
  qh->AttributesLength = b.AttributesLength;
  if ((b.ObjectType & kLowMask) == apiOT_NAMELIST) qh->Attributes.Namelist.NamesBlock = names;
  if ((b.ObjectType & kLowMask) == apiOT_SCRATCH_PAD) default_pad(qh);
  kpiInitLiveQ(qh->Self);
  std::memcpy(qh->Kernel + kKernelMarkerOffset, aotKERNEL_MARKER, 4);
  qh->Qid = record->Qid;
  void *cell = nullptr;
  if (media && xcsHQCtoPTRFn(qh->Cell, &cell) == 0 && cell != nullptr) static_cast<TableCell *>(cell)->Qid = record->Qid;
  qh->EntryIndex = b.EntryIndex;
  std::memset(qh->FileName, 0, sizeof qh->FileName);
  std::memcpy(qh->FileName, b.RealName, strnlen(b.RealName, sizeof qh->FileName - 1));
  std::memset(qh->Directory, 0, sizeof qh->Directory);
  std::memcpy(qh->Directory, b.Directory, strnlen(b.Directory, sizeof qh->Directory - 1));
  qh->Store.Flags = 0;
  qh->TranLockWord = 0;
  const uint32_t temporary = (b.Temporary & kTemporaryMark) != 0 ? aocF_TEMPORARY : 0u;
  qh->Flags = media ? qh->Flags | temporary : aocF_CREATING | aocF_NOT_LIVE | temporary;
}

// Makes the object of a Create Object record again: a new QHandle in the restart, the damaged one in media replay.
ReturnCode recreate(DapContext *context, const ALRH *record, const CreateObjectBody &b, QHandle *found, bool media,
                    uint32_t replayFlags) {
  if (b.AttributesLength > kqaMAX_RECORD_LENGTH) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aocReplayLogRecord), 3, lrcE_UNEXPECTED_ERROR, xcsInserts(b.AttributesLength),
            xcsDumpList({{"LogRcd", record, sizeof(ALRH) + sizeof b}}), 0, 0);
    return lrcE_UNEXPECTED_ERROR;
  }
  const bool namelist = (b.ObjectType & kLowMask) == apiOT_NAMELIST;
  QHandle *qh = found;
  ReturnCode rc = 0;
  if (!media) {
    rc = aotAllocateEntry(context, &qh);
    if (rc == 0 && namelist) rc = aotAllocateNames(context, &qh->Attributes.Namelist);
  }
  if (rc == 0) {
    fill_from_record(qh, record, b, media);
    if (!media) {
      rc = aotAddEntry(context, qh);
      aotCompleteChange(context);
    }
  }
  if (rc != 0) {
    // Never linked: nothing else would free it.
    if (!media && qh != nullptr) {
      if (namelist) aotDeallocateNames(context, &qh->Attributes.Namelist);
      aotDeallocateEntry(context, qh);
    }
    return unexpected(4, rc);
  }
  UserContext creator{};
  std::memcpy(creator.UserIdentifier, b.UserIdentifier, sizeof creator.UserIdentifier);
  if (b.Version >= kSecurityVersion) std::memcpy(creator.Further, b.SecurityId, sizeof creator.Further);
  rc = aocPerformCreation(context, qh, &creator, (replayFlags & kObjectReplayed) == 0 ? kReplaceFile : 0u);
  if (rc == lrcE_Q_SPACE_NOT_AVAILABLE) rc = lrcE_RESOURCE_PROBLEM;
  rc = unexpected(5, rc);
  if (rc == 0 && !media) qh->MediaLSN = record->ThisLSN;
  return rc;
}

ReturnCode replay_create(DapContext *context, const ALRH *record) {
  const uint8_t *body = body_of(record, offsetof(CreateObjectBody, SecurityId));
  if (body == nullptr) return short_record(record);
  CreateObjectBody b{};
  std::memcpy(&b, body, record->LogRecdLen - sizeof(ALRH) < sizeof b ? record->LogRecdLen - sizeof(ALRH) : sizeof b);
  uint32_t flags = 0;
  const bool media = media_replay(context, &flags);
  QHandle *qh = nullptr;
  ReturnCode rc = aouLocateEntry(context, b.Name, b.NameLength, b.ObjectType & kLowMask, &qh);
  const bool damaged = rc == arcW_OBJECT_WOUNDED;
  if (rc == 0 || damaged) {
    if (!media) {
      // The object is in the catalogue already: its creation is replayed as being made again.
      if (same_qid(qh->Qid, record->Qid)) {
        DapSessionData *s = aocSessionData();
        s->UpdateObject = qh->Self;
        s->CatalogueUpdateInProgress |= aocUPDATE_CREATED;
        qh->Flags |= aocF_CREATING;
        qh->MediaLSN = record->ThisLSN;
        // A redo that died after the catalogue entry and before the file: the file is made again, else the
        // object's later records would find no file and a completed creation would end damaged.
        if (!damaged && aodCheckFile(context, qh) == arcE_OBJECT_MISSING) {
          ReturnCode rc2 = aodCreate(context, qh, aodCREATE_REPLACE);
          if (rc2 == lrcE_Q_SPACE_NOT_AVAILABLE) rc2 = lrcE_RESOURCE_PROBLEM;
          return unexpected(11, rc2);
        }
      }
      return damaged ? static_cast<ReturnCode>(arcE_OBJECT_DAMAGED) : 0u;
    }
    if (!damaged) return 0;
  } else if (rc == arcE_OBJECT_NOT_FOUND) {
    if (media) return 0;
    qh = nullptr;
  } else {
    return unexpected(6, rc);
  }
  if ((b.Temporary & kTemporaryMark) != 0) return 0;
  return recreate(context, record, b, qh, media, flags);
}

ReturnCode replay_complete(DapContext *context, const ALRH *record) {
  uint32_t flags = 0;
  const bool media = media_replay(context, &flags);
  QHandle *qh = nullptr;
  ReturnCode rc = by_qid(context, record, &qh);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;
  if (rc == arcW_OBJECT_WOUNDED) {
    aocCompleteCreation(context, qh, media ? 0u : aocCREATE_CLEAR_DAMAGE);
    return media ? 0u : static_cast<ReturnCode>(arcE_OBJECT_DAMAGED);
  }
  if (rc == 0 && (qh->Flags & aocF_CREATING) != 0)
    rc = unexpected(7, aocCompleteCreation(context, qh, media ? 0u : aocCREATE_CLEAR_DAMAGE));
  return rc;
}

ReturnCode replay_delete(DapContext *context, const ALRH *record) {
  QHandle *qh = nullptr;
  ReturnCode rc = by_qid(context, record, &qh);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;  // already deleted
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) rc = unexpected(8, aocDeleteObject(context, qh, kRedoDelete));
  return rc;
}

ReturnCode replay_update(DapContext *context, const ALRH *record) {
  const uint8_t *body = body_of(record, sizeof(UpdateAttributesHead));
  if (body == nullptr) return short_record(record);
  UpdateAttributesHead head;
  std::memcpy(&head, body, sizeof head);
  QHandle *qh = nullptr;
  ReturnCode rc = by_qid(context, record, &qh);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) return rc;
  const uint32_t available = record->LogRecdLen - static_cast<uint32_t>(sizeof(ALRH) + sizeof head);
  if (head.AttributesLength > qh->AttributesLength || head.AttributesLength > available) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aocReplayLogRecord), 9, lrcE_UNEXPECTED_ERROR,
            xcsInserts(head.AttributesLength, qh->AttributesLength),
            xcsDumpList({{"LogRcd", record, sizeof(ALRH) + sizeof head}, {"QHandle", qh, sizeof *qh}}), 0, 0);
    return lrcE_UNEXPECTED_ERROR;
  }
  const uint8_t *attributes = body + sizeof head;
  const bool namelist = (qh->ObjectType & kLowMask) == apiOT_NAMELIST;
  const HSHMEMB names = qh->Attributes.Namelist.NamesBlock;
  std::memcpy(qh->Attributes.Bytes, attributes, head.AttributesLength);
  if (namelist) {
    qh->Attributes.Namelist.NamesBlock = names;
    void *block = nullptr;
    uint32_t length = available - head.AttributesLength;
    if (length > aotNAMES_BLOCK_LENGTH) length = aotNAMES_BLOCK_LENGTH;
    if (length > 0 && names.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&names, &block) == 0 && block != nullptr)
      std::memcpy(block, attributes + head.AttributesLength, length);
  }
  qh->Flags = (qh->Flags & ~aocF_STAGE_MASK) | aocF_STAGE_FILE_DUE;
  rc = aocObjectDoctor(context, qh, 0);
  return rc == arcE_OBJECT_DAMAGED ? rc : unexpected(10, rc);
}

}  // namespace

extern "C" ReturnCode aocReplayLogRecord(DapContext *context, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aocReplayLogRecord);
  ReturnCode rc = 0;
  switch (record->LogRecdType) {
    case aocREC_CREATE_OBJECT: rc = replay_create(context, record); break;
    case aocREC_CREATE_COMPLETE: rc = replay_complete(context, record); break;
    case aocREC_DELETE_OBJECT: rc = replay_delete(context, record); break;
    case aocREC_UPDATE_ATTRIBUTES: rc = replay_update(context, record); break;
    case kMediaLSNs: rc = aomReplayMediaLSNs(context, record); break;
    case kMediaStatus: rc = aomReplayMediaStatus(context, record); break;
    default:
      xcsFFST(3, xtrFID_INDEX(KJFN_aocReplayLogRecord), 0, xecF_E_UNEXPECTED_SWITCH, xcsInserts(record->LogRecdType),
              xcsDumpList({{"LogRcd", record, sizeof(ALRH)}}), 0, 0);
      rc = lrcE_UNEXPECTED_ERROR;
      break;
  }
  xtrFNC_EXIT(KJFN_aocReplayLogRecord, rc);
  return rc;
}
