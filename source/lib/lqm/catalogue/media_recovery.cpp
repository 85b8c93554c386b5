/*
 * Media recovery (media_images.h): an object, the authority admin object or
 * the catalogue rebuilt from its media image and the log after it, and the
 * replay of the media records that such a rebuild reads.
 *
 * A rebuild: one log scan from the object's media LSN (one at a time per
 * queue manager, the logger's rule), the image marked missing while the
 * object is remade (once the restart's redo pass is over), the object's
 * present state and file deleted, its records replayed (the Media Create
 * record makes it again, the Media Image records refill its file, later
 * records bring it up to date), its creation completed, the image marked
 * present again.
 *
 * Locks: the caller holds the object's mutex; an object's rebuild takes the
 * catalogue lock too (letting the mutex go and taking it again, in the lock
 * order) unless the caller holds it, since the replay of a creation moves
 * the catalogue's stage word. The catalogue's rebuild runs while the
 * catalogue is loaded. Replay takes no lock.
 *
 * Crash: a rebuild that dies leaves the object damaged with its image marked
 * missing (a forced Media Status record), so the restart that follows keeps
 * it damaged until it is rebuilt again from the same image.
 */
#include <cstring>

#include "ffst.h"
#include "messages.h"
#include "lqm/catalogue/catalogue_redo.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/media_images.h"
#include "lqm/catalogue/object_data_files.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/log/log_restart.h"
#include "lqm/store/queue_checkpoint.h"
#include "lqm/store/store_interface.h"
#include "trace.h"

namespace {

constexpr uint32_t kLowMask = 0xFFFFu;
constexpr QID kCatalogueQid{aoiCATALOGUE_HASH, aoiFIXED_COUNTER};
constexpr QID kAuthorityQid{aoiAUTH_ADMIN_HASH, aoiFIXED_COUNTER};
constexpr uint32_t kMediaCreateHead = sizeof(ALRH) + 4; /* the outer header and the version word */

bool same_qid(const QID &a, const QID &b) { return a.Hash == b.Hash && a.Counter == b.Counter; }
bool store_object(const QHandle *qh) {
  const uint32_t low = qh->ObjectType & kLowMask;
  return low == apiOT_QUEUE || low == apiOT_SCRATCH_PAD;
}

// What a rebuild passes as it is; anything else is reported with the step's probe.
ReturnCode rebuild_code(FunctionId fid, uint32_t probe, ReturnCode rc) {
  return aocExpect(fid, probe, rc, {lrcE_S_IMAGE_NOT_AVAILABLE, arcE_OBJECT_NOT_FOUND});
}

// The scan's start: an image no longer in the log cannot rebuild anything.
ReturnCode open_scan(DapContext *context, FunctionId fid, const LSN &lsn, bool *open) {
  ReturnCode rc = almVerifyLog(context, lsn);
  if (rc == arcE_LOG_RECD_NOT_FOUND) rc = lrcE_S_IMAGE_NOT_AVAILABLE;
  *open = rc == 0;
  return rebuild_code(fid, 1, rc);
}

ReturnCode close_scan(DapContext *context, FunctionId fid, bool open, ReturnCode rc) {
  if (!open) return rc;
  return aocCombineCodes(rc, aocExpect(fid, 9, almReleaseLog(context), {}));
}

const char *type_word(uint32_t type) {
  switch (type & kLowMask) {
    case apiOT_QUEUE: return "queue";
    case apiOT_PROCESS: return "process";
    case apiOT_NAMELIST: return "namelist";
    case apiOT_Q_MGR: return "qmgr";
    case apiOT_CATALOGUE: return "catalogue";
    case apiOT_SCRATCH_PAD: return "scratchpad";
    default: return "";
  }
}

void tell_recreated(DapContext *context, const QHandle *qh, uint32_t type) {
  char name[kqaNAME_LENGTH + 1] = {};
  const bool ownName = qh != nullptr && (type & kLowMask) != apiOT_Q_MGR;
  if (ownName) {
    size_t n = 0;
    while (n < kqaNAME_LENGTH && qh->Name[n] != ' ' && qh->Name[n] != '\0') ++n;
    std::memcpy(name, qh->Name, n);
  } else if (labpSessionAnchor != nullptr) {
    std::snprintf(name, sizeof name, "%s", labpSessionAnchor->QMNameString);
  }
  xcsDisplayMessageForSubpool(context->Subpool, lrcI_CSPRC_OBJECT_RECREATED, xcsInserts(0, 0, name, type_word(type)),
                              xcsDEST_ERRLOG_2);
}

ObjectFileHandle authority_file(DapContext *context, ReturnCode *rc) {
  char real[adhNAME_BUFFER_LENGTH + 1] = {};
  *rc = aouObtainRealName(context, "", 0, apiOT_AUTH_ADMIN, aoiAUTH_ADMIN_HASH, aoiFIXED_COUNTER, real, sizeof real);
  ObjectFileHandle h;
  adhBuildHandle(&h, real, nullptr, kAuthorityQid);
  return h;
}

ReturnCode rebuild_authority(DapContext *context) {
  constexpr FunctionId fid = KJFN_aomRebuildObject;
  const LSN lsn = aocSessionData()->AuthorityMediaLSN;
  bool open = false;
  ReturnCode rc = open_scan(context, fid, lsn, &open);
  if (rc == 0) {
    ObjectFileHandle h = authority_file(context, &rc);
    if (rc == 0) rc = adhCreate(context, &h, 1);
    if (rc == 0) rc = adhClose(context, &h);
    rc = rebuild_code(fid, 2, rc);
  }
  if (rc == 0) rc = rebuild_code(fid, 3, almRebuildObject(context, kAuthorityQid, apiOT_AUTH_ADMIN, lsn, 0));
  return close_scan(context, fid, open, rc);
}

/*
 * The replay of an object's creation and deletion moves the catalogue's stage word, which only the holder
 * of the catalogue lock may touch: another process taking the lock meanwhile would take the rebuild for a
 * change a dead process left and undo it. The lock is taken in its order, the object's mutex (which the
 * caller holds) let go first; *took when this call took it. An object deleted meanwhile ends the rebuild.
 */
ReturnCode lock_catalogue(DapContext *context, QHandle *qh, bool *took) {
  *took = false;
  const DapThreadAnchor *anchor = aocThreadAnchor(context);
  if (anchor != nullptr && (anchor->LockFlags & aocLOCK_CATALOGUE) != 0) return 0;
  aocReleaseObjectMutex(context, qh);
  ReturnCode rc = aouLockObjectCatalogue(context);
  *took = rc == 0;
  if (aocTakeObjectMutex(context, qh, KJFN_aomRebuildObject, nullptr) != 0) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aomRebuildObject), 12, xecSTOP_ALL, xcsInserts(), nullptr, 0, 0);
    return xecSTOP_ALL;
  }
  if (rc == 0 && (qh->Flags & aocF_NOT_LIVE) != 0) rc = arcE_OBJECT_NOT_FOUND;
  return rc;
}

ReturnCode rebuild_object(DapContext *context, QHandle *qh, uint32_t type) {
  constexpr FunctionId fid = KJFN_aomRebuildObject;
  const bool queue = (qh->ObjectType & kLowMask) == apiOT_QUEUE;
  if (qh->ObjectType == apiOT_LOCAL_QUEUE) {
    // The messages the rebuild brings back are all committed ones: no uncommitted count survives it.
    qh->Attributes.Local.StoreWord1 = 0;
    qh->Store.Flags &= ~aqsF_KERNEL_LOADED;
  }
  bool open = false, marked = false, locked = false;
  ReturnCode rc = rebuild_code(fid, 13, lock_catalogue(context, qh, &locked));
  const LSN lsn = qh->MediaLSN;
  const DapSessionData *s = aocSessionData();
  if (rc == 0 && (s->State & aocSTATE_REDO_DONE) != 0) {
    rc = rebuild_code(fid, 4, aomRecordMediaStatus(context, qh, aomSTATUS_MISSING));
    marked = rc == 0;
  }
  if (rc == 0) rc = open_scan(context, fid, lsn, &open);
  if (rc == 0) rc = rebuild_code(fid, 5, aocDeleteObject(context, qh, aocDELETE_STORE));
  if (rc == 0) rc = rebuild_code(fid, 6, almRebuildObject(context, qh->Qid, type, lsn, 0));
  // The file was deleted above: without it again the scan found no record that makes the object.
  if (rc == 0 && aodCheckFile(context, qh) == arcE_OBJECT_MISSING) rc = lrcE_S_IMAGE_NOT_AVAILABLE;
  if (rc == 0) rc = rebuild_code(fid, 7, aocCompleteCreation(context, qh, aocCREATE_CLEAR_DAMAGE));
  // The store's destruction left the queue unaccessed: it is accessed again (its header read back into
  // memory, as a start does) before its depth is recounted.
  if (rc == 0 && queue) rc = rebuild_code(fid, 8, aqmDoAccessQueue(context, qh));
  if (rc == 0 && queue) rc = rebuild_code(fid, 11, aqmInvalidateQDepth(context, qh));
  if (rc == 0 && marked) rc = rebuild_code(fid, 10, aomRecordMediaStatus(context, qh, 0));
  // A rebuild that did not complete leaves the object damaged, whatever the replay made of its flags.
  if (rc != 0 && rc != arcE_OBJECT_NOT_FOUND) qh->Flags |= aocF_DAMAGED;
  rc = close_scan(context, fid, open, rc);
  if (locked) rc = aocCombineCodes(rc, aocExpect(fid, 14, aouUnlockObjectCatalogue(context), {}));
  return rc;
}

ReturnCode shutdown_visit(DapContext *context, QHandle *qh, void *) {
  if ((qh->ObjectType & kLowMask) != apiOT_QUEUE && (qh->ObjectType & kLowMask) != apiOT_SCRATCH_PAD) return 0;
  const ReturnCode rc = aqmShutdownQueue(context, qh, 1);
  // Whatever the store says of one queue, the table is emptied all the same; only a stop ends it.
  return xcsIsStopCode(rc) ? rc : 0u;
}

// A record's body when the record holds length bytes of it.
const uint8_t *body_of(const ALRH *record, uint32_t length) {
  if (record->LogRecdLen < sizeof(ALRH) || record->LogRecdLen - sizeof(ALRH) < length) return nullptr;
  return reinterpret_cast<const uint8_t *>(record + 1);
}

ReturnCode bad_record(FunctionId fid, uint32_t probe, const ALRH *record) {
  const uint32_t length = record->LogRecdLen < almMAX_RECORD ? record->LogRecdLen : almMAX_RECORD;
  xcsFFST(3, xtrFID_INDEX(fid), probe, lrcE_UNEXPECTED_ERROR, xcsInserts(record->LogRecdType, record->LogRecdLen),
          xcsDumpList({{"LogRcd", record, static_cast<uint16_t>(length < sizeof(ALRH) ? sizeof(ALRH) : length)}}), 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// Writes an image piece into a file and forces it: the rebuilt file must outlive the next crash.
ReturnCode write_piece(DapContext *context, const ObjectFileHandle *h, const MediaImageHead &head, const uint8_t *bytes) {
  ReturnCode rc = adhOpen(context, h);
  if (rc == 0) {
    rc = adhWrite(context, h, 0, bytes, head.Offset, head.Length);
    if (rc == 0) rc = adhForce(context, h);
    rc = aocCombineCodes(rc, adhClose(context, h));
  }
  return rc;
}

ReturnCode replay_create(DapContext *context, const ALRH *record) {
  const uint8_t *body = body_of(record, 4 + sizeof(ALRH) + offsetof(CreateObjectBody, SecurityId));
  if (body == nullptr || record->LogRecdLen > kMediaCreateHead + sizeof(ALRH) + sizeof(CreateObjectBody))
    return bad_record(KJFN_aomReplayLogRecord, 3, record);
  struct {
    ALRH h;
    CreateObjectBody b;
  } create{};
  std::memcpy(&create, body + 4, record->LogRecdLen - kMediaCreateHead);
  create.h.LogRecdLen = record->LogRecdLen - kMediaCreateHead;
  create.h.ThisLSN = record->ThisLSN;
  return aocReplayLogRecord(context, &create.h);
}

}  // namespace

extern "C" ReturnCode aomRebuildCatalogue(DapContext *context) noexcept {
  constexpr FunctionId fid = KJFN_aomRebuildCatalogue;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  if (aotBuckets() != nullptr) {
    rc = aotWalkTable(context, fid, shutdown_visit, nullptr);
    if (rc == 0) rc = aotDeleteHashTable(context);
    if (rc == 0) rc = aotCreateHashTable(context);
    rc = rebuild_code(fid, 1, rc);
  }
  UserContext creator{};
  std::memcpy(creator.UserIdentifier, aomCREATOR_USER, sizeof creator.UserIdentifier);
  if (rc == 0) {
    rc = aoiDeleteIndex(context);
    if (rc == arcE_OBJECT_MISSING) rc = 0;
    if (rc == 0) rc = aoiCreateIndex(context, &creator);
    rc = rebuild_code(fid, 2, rc);
  }
  const LSN lsn = aocSessionData()->CatalogueMediaLSN;
  bool open = false;
  if (rc == 0) rc = open_scan(context, fid, lsn, &open);
  if (rc == 0) rc = rebuild_code(fid, 3, almRebuildObject(context, kCatalogueQid, apiOT_CATALOGUE, lsn, 0));
  rc = close_scan(context, fid, open, rc);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aomRebuildObject(DapContext *context, QHandle *qh, uint32_t objectType) noexcept {
  xtrFNC_ENTRY(KJFN_aomRebuildObject);
  ReturnCode rc = 0;
  if (objectType == apiOT_CATALOGUE) {
    rc = aomRebuildCatalogue(context);
  } else if (objectType == apiOT_AUTH_ADMIN) {
    rc = rebuild_authority(context);
  } else if (qh == nullptr) {
    rc = aocExpect(KJFN_aomRebuildObject, 0, arcE_BAD_PARAMETER, {});
  } else {
    rc = rebuild_object(context, qh, objectType);
  }
  if (rc == 0 && objectType != apiOT_AUTH_ADMIN) tell_recreated(context, qh, objectType);
  rc = rebuild_code(KJFN_aomRebuildObject, 0, rc);
  xtrFNC_EXIT(KJFN_aomRebuildObject, rc);
  return rc;
}

extern "C" ReturnCode aomReplayMediaImage(DapContext *context, QHandle *qh, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aomReplayMediaImage);
  ReturnCode rc = 0;
  const uint8_t *body = body_of(record, sizeof(MediaImageHead));
  MediaImageHead head{};
  if (body != nullptr) std::memcpy(&head, body, sizeof head);
  // A length the record does not hold would write bytes from past its end into the file.
  if (body == nullptr || head.Length > aomIMAGE_PIECE ||
      head.Length > record->LogRecdLen - sizeof(ALRH) - sizeof(MediaImageHead)) {
    rc = bad_record(KJFN_aomReplayMediaImage, 1, record);
  } else {
    ObjectFileHandle h;
    if (qh != nullptr) {
      aodBuildHandle(qh, &h);
    } else {
      h = authority_file(context, &rc);
    }
    if (rc == 0) rc = write_piece(context, &h, head, body + sizeof head);
    // The record in memory is read again from the rewritten file: by the object doctor, or for a queue or a
    // scratch pad by the store's next access, since the doctor keeps no store object's record.
    if (rc == 0 && qh != nullptr && !store_object(qh))
      qh->Flags = (qh->Flags & ~aocF_STAGE_MASK) | aocF_STAGE_INCOMPLETE;
    rc = aocExpect(KJFN_aomReplayMediaImage, 2, rc, {});
  }
  xtrFNC_EXIT(KJFN_aomReplayMediaImage, rc);
  return rc;
}

extern "C" ReturnCode aomReplayCatalogue(DapContext *context, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aomReplayCatalogue);
  ReturnCode rc = 0;
  const uint8_t *body = body_of(record, sizeof(CatalogueImageHead));
  CatalogueImageHead head{};
  if (body != nullptr) std::memcpy(&head, body, sizeof head);
  const uint32_t room = body == nullptr ? 0u
                                        : (record->LogRecdLen - static_cast<uint32_t>(sizeof(ALRH) + sizeof head)) /
                                              static_cast<uint32_t>(sizeof(ObjCatEntry));
  if (body == nullptr || head.Count > aomCATALOGUE_ENTRIES || head.Count > room) {
    rc = bad_record(KJFN_aomReplayCatalogue, 1, record);
  } else {
    for (uint32_t i = 0; rc == 0 && i < head.Count; ++i) {
      ObjCatEntry entry;
      std::memcpy(&entry, body + sizeof head + i * sizeof entry, sizeof entry);
      rc = aocExpect(KJFN_aomReplayCatalogue, 2, aoiEnsureEntry(context, &entry), {});
    }
  }
  xtrFNC_EXIT(KJFN_aomReplayCatalogue, rc);
  return rc;
}

extern "C" ReturnCode aomReplayLogRecord(DapContext *context, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aomReplayLogRecord);
  ReturnCode rc = 0;
  switch (record->LogRecdType) {
    case aomREC_MEDIA_IMAGE:
      if (same_qid(record->Qid, kAuthorityQid)) {
        rc = aomReplayMediaImage(context, nullptr, record);
      } else {
        QHandle *qh = nullptr;
        rc = aotLocateEntryByQid(context, record->Qid.Hash, record->Qid.Counter, &qh, 0);
        if (rc == 0 || rc == arcW_OBJECT_WOUNDED) rc = aomReplayMediaImage(context, qh, record);
        else if (rc == arcE_OBJECT_NOT_FOUND) rc = 0;
      }
      break;
    case aomREC_CATALOGUE_IMAGE:
      rc = aomReplayCatalogue(context, record);
      break;
    case aomREC_MEDIA_CREATE:
      rc = replay_create(context, record);
      break;
    default:
      xcsFFST(3, xtrFID_INDEX(KJFN_aomReplayLogRecord), 1, xecF_E_UNEXPECTED_SWITCH, xcsInserts(record->LogRecdType),
              xcsDumpList({{"LogRcd", record, sizeof(ALRH)}}), 0, 0);
      rc = lrcE_UNEXPECTED_ERROR;
      break;
  }
  rc = aocExpect(KJFN_aomReplayLogRecord, 2, rc, {arcE_OBJECT_DAMAGED});
  xtrFNC_EXIT(KJFN_aomReplayLogRecord, rc);
  return rc;
}

extern "C" ReturnCode aomReplayMediaLSNs(DapContext *context, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aomReplayMediaLSNs);
  ReturnCode rc = 0;
  const uint8_t *body = body_of(record, sizeof(MediaLSNsHead));
  MediaLSNsHead head{};
  if (body != nullptr) std::memcpy(&head, body, sizeof head);
  const uint32_t width = head.Version == 1 ? aomMEDIA_LSN_ENTRY_V1 : static_cast<uint32_t>(sizeof(MediaLSNEntry));
  const uint32_t room =
      body == nullptr ? 0u : (record->LogRecdLen - static_cast<uint32_t>(sizeof(ALRH) + sizeof head)) / width;
  DapSessionData *s = aocSessionData();
  if (body == nullptr || head.Count > room || s == nullptr) {
    rc = bad_record(KJFN_aomReplayMediaLSNs, 1, record);
  } else {
    for (uint32_t i = 0; rc == 0 && i < head.Count; ++i) {
      MediaLSNEntry e{};
      std::memcpy(&e, body + sizeof head + i * width, width);
      if (same_qid(e.Qid, kCatalogueQid)) {
        s->CatalogueMediaLSN = e.MediaLSN;
      } else if (same_qid(e.Qid, kAuthorityQid)) {
        s->AuthorityMediaLSN = e.MediaLSN;
      } else {
        QHandle *qh = nullptr;
        const ReturnCode r = aotLocateEntryByQid(context, e.Qid.Hash, e.Qid.Counter, &qh, 0);
        if (r == 0 || r == arcW_OBJECT_WOUNDED) {
          qh->MediaLSN = e.MediaLSN;
          if (head.Version >= 2 && (e.Flags & 0x1u) != 0) qh->Flags |= aocF_DAMAGED | aocF_MEDIA_MISSING;
        } else if (r != arcE_OBJECT_NOT_FOUND) {
          rc = aocExpect(KJFN_aomReplayMediaLSNs, 2, r, {});
        }
      }
    }
  }
  xtrFNC_EXIT(KJFN_aomReplayMediaLSNs, rc);
  return rc;
}

extern "C" ReturnCode aomReplayMediaStatus(DapContext *context, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aomReplayMediaStatus);
  ReturnCode rc = 0;
  const uint8_t *body = body_of(record, sizeof(MediaStatusBody));
  if (body == nullptr) {
    rc = bad_record(KJFN_aomReplayMediaStatus, 1, record);
  } else {
    MediaStatusBody b;
    std::memcpy(&b, body, sizeof b);
    QHandle *qh = nullptr;
    const ReturnCode r = aotLocateEntryByQid(context, record->Qid.Hash, record->Qid.Counter, &qh, 0);
    if (r == 0 || r == arcW_OBJECT_WOUNDED) {
      if ((b.Status & aomSTATUS_MISSING) != 0)
        qh->Flags |= aocF_DAMAGED | aocF_MEDIA_MISSING;
      else
        qh->Flags &= ~(aocF_DAMAGED | aocF_MEDIA_MISSING);
    } else if (r != arcE_OBJECT_NOT_FOUND) {
      rc = aocExpect(KJFN_aomReplayMediaStatus, 2, r, {});
    }
  }
  xtrFNC_EXIT(KJFN_aomReplayMediaStatus, rc);
  return rc;
}
