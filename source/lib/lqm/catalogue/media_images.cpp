/*
 * Writing media images (media_images.h): an object's file copied into the
 * log behind a Media Create record, the catalogue's entries as Catalogue
 * Image records, the Media LSNs records that say where each image starts,
 * and the Media Status record that marks an image missing.
 *
 * Locks: the caller holds the object's mutex for an image (a queue's is let
 * go while the image waits for log space, flag 0x40 keeping the queue from
 * being reclaimed meanwhile); the checkpoint's collection takes the
 * catalogue lock, then the media lock. The media lock is taken inside a
 * recovery point only, so a fault while it is held lets it go.
 *
 * Crash: the media LSN moves only after the last piece of an image is
 * logged; a death before leaves the previous image in force and the pieces
 * already logged unused. The collection buffer is this process's own and
 * dies with it.
 */
#include <cstring>
#include <vector>

#include "ffst.h"
#include "mutex_semaphores.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/media_images.h"
#include "lqm/catalogue/catalogue_log_records.h"
#include "lqm/catalogue/object_data_files.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/queue_checkpoint.h"
#include "lqm/transactions/repair_traps.h"
#include "trace.h"

namespace {

constexpr uint32_t kLowMask = 0xFFFFu;
constexpr QID kCatalogueQid{aoiCATALOGUE_HASH, aoiFIXED_COUNTER};
constexpr QID kAuthorityQid{aoiAUTH_ADMIN_HASH, aoiFIXED_COUNTER};

bool is_local_queue(const QHandle *qh) { return (qh->ObjectType & kLowMask) == apiOT_QUEUE; }
bool is_store_object(const QHandle *qh) {
  const uint32_t low = qh->ObjectType & kLowMask;
  return low == apiOT_QUEUE || low == apiOT_SCRATCH_PAD;
}

// The log's codes as the media code passes them: the always-passed codes, anything else reported.
ReturnCode logged(FunctionId fid, uint32_t probe, ReturnCode rc) { return aocExpect(fid, probe, rc, {}); }

ReturnCode log_record(const DapContext *context, FunctionId fid, uint32_t probe, ALRH *h, uint32_t flags,
                      uint32_t pieces, const void *const *addresses, const uint32_t *lengths, SpaceHdl space,
                      LSN *lsn) {
  LSN local{};
  return logged(fid, probe,
                almLogIt(context, h, flags, pieces, addresses, lengths, 0, space, lsn != nullptr ? lsn : &local));
}

/* ---- the collection of media LSNs: this process's, used under the media lock only ---- */

struct Collection {
  bool started;
  uint32_t count;
  LSN oldest;
  struct {
    MediaLSNsHead head;
    MediaLSNEntry entries[aomMEDIA_LSN_ENTRIES];
  } record;
};
Collection collection{};

ReturnCode flush(DapContext *context) {
  Collection &c = collection;
  c.record.head.Version = 2;
  c.record.head.Count = c.count;
  ALRH h = aocRecordHeader(almOWNER_CATALOGUE, aomREC_MEDIA_LSNS, NULL_QID, LSN{});
  const void *a[] = {&c.record};
  const uint32_t l[] = {static_cast<uint32_t>(sizeof c.record.head + c.count * sizeof(MediaLSNEntry))};
  c.count = 0;
  return log_record(context, KJFN_aomAddMediaLSN, 2, &h, 0, 1, a, l, NULL_HQC, nullptr);
}

ReturnCode add(DapContext *context, QID qid, const LSN &lsn, bool missing) {
  Collection &c = collection;
  if (hlgIsNullLSN(lsn)) return 0;
  c.record.entries[c.count] = MediaLSNEntry{qid, lsn, missing ? 1u : 0u};
  ++c.count;
  if (hlgIsNullLSN(c.oldest) || hlgCompareLSNs(&lsn, &c.oldest) < 0) c.oldest = lsn;
  return c.count == aomMEDIA_LSN_ENTRIES ? flush(context) : 0u;
}

/* ---- the media lock ---- */

struct Locked {
  DapContext *context;
  ReturnCode (*work)(DapContext *, void *);
  void *arg;
  HMTX mutex;
};

ReturnCode locked_work(void *arg) {
  auto *l = static_cast<Locked *>(arg);
  ReturnCode rc = aocRequestMutex(l->mutex);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;  // a dead holder's collection died with its process
  if (rc != 0) return aocExpect(KJFN_aomLockMedia, 2, rc, {});
  rc = l->work(l->context, l->arg);
  const ReturnCode r = xcsReleaseMutexSem(l->mutex);
  return aocCombineCodes(rc, aocExpect(KJFN_aomUnlockMedia, 1, r, {}));
}

ReturnCode lock_failed(void *arg, atmTrapFailure why, ReturnCode reason) {
  auto *l = static_cast<Locked *>(arg);
  uint32_t owned = 0;
  if (xcsQueryMutexSem(l->mutex, &owned) == 0 && owned == 1) xcsReleaseMutexSem(l->mutex);
  collection.started = false;
  if (why == atmTRAP_FAULT) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aomLockMedia), 3, xecSTOP_ALL, xcsInserts(), nullptr, 0, 0);
    return xecSTOP_ALL;
  }
  xcsFFST(3, xtrFID_INDEX(KJFN_aomLockMedia), why == atmTRAP_PUSH ? 1 : 4, reason, xcsInserts(reason), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

/* ---- an object's image ---- */

struct Image {
  DapContext *context;
  QHandle *qh; /* null for the authority admin object */
  uint32_t type;
  uint32_t size;
  SpaceHdl space;
  uint32_t half; /* half a log file: the largest portion reserved at once (0: no limit) */
  uint32_t need; /* log space still to reserve */
  ObjectFileHandle file;
  bool open;
  LSN mediaLSN;
};

uint32_t portion(const Image &im) { return im.half != 0 && im.half < im.need ? im.half : im.need; }

ReturnCode reserve_portion(Image *im) {
  const uint32_t bytes = portion(*im);
  if (bytes == 0) return 0;
  const ReturnCode rc = almReserveSpace(im->context, im->space, bytes, 0);
  if (rc == 0) im->need -= bytes;
  return logged(KJFN_aomRecordMediaImage, 3, rc);
}

ReturnCode open_file(Image *im) {
  ReturnCode rc = adhOpen(im->context, &im->file);
  if (rc == arcE_OBJECT_MISSING && im->qh == nullptr) {
    // The authority admin object's content is fixed: a lost file is made again before it is imaged.
    rc = adhCreate(im->context, &im->file, 0);
    if (rc == 0) {
      const struct {
        char eye[4];
        uint32_t version;
      } record = {{'L', 'A', 'D', 'M'}, 1};
      rc = adhWrite(im->context, &im->file, 0, &record, 0, sizeof record);
      if (rc == 0) rc = adhForce(im->context, &im->file);
    }
  }
  im->open = rc == 0;
  return rc;
}

void close_file(Image *im) {
  if (im->open) adhClose(im->context, &im->file);
  im->open = false;
}

// While a queue's image waits for log space its mutex is let go: whatever the queue became meanwhile is checked.
ReturnCode reserve_unlocked(Image *im, uint32_t written, uint32_t *remaining) {
  QHandle *qh = im->qh;
  qh->Flags |= aocF_OPERATION;
  close_file(im);
  aocReleaseObjectMutex(im->context, qh);
  ReturnCode rc = reserve_portion(im);
  if (aocTakeObjectMutex(im->context, qh, KJFN_aomRecordMediaImage, nullptr) != 0) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aomRecordMediaImage), 4, xecSTOP_ALL, xcsInserts(), nullptr, 0, 0);
    return xecSTOP_ALL;
  }
  if ((qh->Flags & aocF_NOT_LIVE) != 0) {
    // Deleted meanwhile: flag 0x40 is cleared under the catalogue lock, which frees it for reclaiming. The
    // caller's mutex stays held, as every caller lets it go itself.
    aocReleaseObjectMutex(im->context, qh);
    ReturnCode r = aouLockObjectCatalogue(im->context);
    if (aocTakeObjectMutex(im->context, qh, KJFN_aomRecordMediaImage, nullptr) != 0) return xecSTOP_ALL;
    qh->Flags &= ~aocF_OPERATION;
    if (r == 0) r = aouUnlockObjectCatalogue(im->context);
    return xcsIsStopCode(r) ? r : static_cast<ReturnCode>(lrcE_Q_DELETED);
  }
  qh->Flags &= ~aocF_OPERATION;
  if (rc != 0) return rc;
  if ((qh->Flags & aocF_DAMAGED) != 0) return arcE_OBJECT_DAMAGED;
  uint32_t size = im->size;
  rc = aqmImageSize(im->context, qh, &size);
  if (rc == 0 && size != im->size) {
    // Messages came or went: the rest of the image follows the file as it is now.
    const uint32_t before = aomCalculateReserveSpace(im->size), after = aomCalculateReserveSpace(size);
    im->need = after >= before ? im->need + (after - before) : (im->need > before - after ? im->need - (before - after) : 0);
    *remaining = size > written ? size - written : 0;
    im->size = size;
  }
  if (rc == 0) rc = open_file(im);
  return rc;
}

ReturnCode write_pieces(Image *im, LSN prev) {
  std::vector<uint8_t> buffer(aomIMAGE_PIECE);
  ReturnCode rc = open_file(im);
  uint32_t written = 0, remaining = im->size;
  while (rc == 0 && remaining > 0) {
    uint32_t piece = remaining < aomIMAGE_PIECE ? remaining : aomIMAGE_PIECE;
    if (almSpaceHdlReserved(im->space) < piece + aomPIECE_OVERHEAD && im->need > 0) {
      rc = im->qh != nullptr && is_local_queue(im->qh) ? reserve_unlocked(im, written, &remaining) : reserve_portion(im);
      if (rc != 0 || remaining == 0) break;
      piece = remaining < aomIMAGE_PIECE ? remaining : aomIMAGE_PIECE;
    }
    uint32_t got = 0;
    rc = adhRead(im->context, &im->file, 0, buffer.data(), written, piece, &got);
    if (rc != 0) break;
    MediaImageHead head{1, written, piece};
    ALRH h = aocRecordHeader(almOWNER_MEDIA, aomREC_MEDIA_IMAGE, im->qh != nullptr ? im->qh->Qid : kAuthorityQid, prev);
    const void *a[] = {&head, buffer.data()};
    const uint32_t l[] = {sizeof head, piece};
    rc = log_record(im->context, KJFN_aomRecordMediaImage, 5, &h, almLOG_USE_RESERVED, 2, a, l, im->space, &prev);
    if (rc == 0 && written == 0 && im->qh == nullptr) im->mediaLSN = prev;
    written += piece;
    remaining -= piece;
  }
  close_file(im);
  return rc;
}

// The Create Object record that makes the object again as it is now.
ReturnCode log_media_create(Image *im) {
  const QHandle *qh = im->qh;
  MediaCreateBody m{};
  m.Version = 1;
  m.Create = aocRecordHeader(almOWNER_CATALOGUE, aocREC_CREATE_OBJECT, qh->Qid, LSN{});
  m.Create.LogRecdLen = sizeof m.Create + sizeof m.Body;
  CreateObjectBody &b = m.Body;
  b.Version = 2;
  std::memcpy(b.Name, qh->Name, kqaNAME_LENGTH);
  b.NameLength = qh->NameLength;
  b.ObjectType = qh->ObjectType;
  b.AttributesLength = qh->AttributesLength;
  b.Temporary = (qh->Flags & aocF_TEMPORARY) != 0 ? 2 : 0;
  std::memcpy(b.UserIdentifier, aomCREATOR_USER, sizeof b.UserIdentifier);
  std::memcpy(b.RealName, qh->FileName, sizeof b.RealName - 1);
  std::memcpy(b.Directory, qh->Directory, sizeof b.Directory < sizeof qh->Directory ? sizeof b.Directory - 1
                                                                                        : sizeof qh->Directory - 1);
  b.EntryIndex = qh->EntryIndex;
  ALRH h = aocRecordHeader(almOWNER_MEDIA, aomREC_MEDIA_CREATE, qh->Qid, LSN{});
  const void *a[] = {&m};
  const uint32_t l[] = {sizeof m};
  return log_record(im->context, KJFN_aomRecordMediaImage, 2, &h, 0, 1, a, l, NULL_HQC, &im->mediaLSN);
}

ReturnCode store_media_lsn(DapContext *context, void *arg) {
  auto *im = static_cast<Image *>(arg);
  uint32_t mode = aomADD_START | aomADD_END;
  if (im->qh != nullptr) {
    im->qh->MediaLSN = im->mediaLSN;
    mode |= aomADD_OBJECT;
  } else {
    aocSessionData()->AuthorityMediaLSN = im->mediaLSN;
    mode |= aomADD_AUTHORITY;
  }
  return aomAddMediaLSN(context, im->qh, mode);
}

ReturnCode record_image(DapContext *context, QHandle *qh, uint32_t type, uint32_t size) {
  const bool authority = type == apiOT_AUTH_ADMIN;
  const DapSessionData *s = aocSessionData();
  Image im{context, authority ? nullptr : qh, type, size, NULL_HQC, s->LogFileBytes / 2, aomCalculateReserveSpace(size),
           {}, false, LSN{}};
  ReturnCode rc = logged(KJFN_aomRecordMediaImage, 1, almAllocateSpaceHdl(context, &im.space));
  if (rc != 0) return rc;
  rc = reserve_portion(&im);
  if (rc == 0 && im.qh != nullptr && is_store_object(im.qh) && (im.qh->Store.Flags & aqsF_UNFORCED) != 0) {
    rc = aqmCheckPointQueue(context, im.qh);
    if (rc == lrcE_Q_SPACE_NOT_AVAILABLE) rc = lrcE_RESOURCE_PROBLEM;
  }
  if (rc == 0) {
    if (authority) {
      char real[adhNAME_BUFFER_LENGTH + 1];
      rc = aouObtainRealName(context, "", 0, apiOT_AUTH_ADMIN, aoiAUTH_ADMIN_HASH, aoiFIXED_COUNTER, real, sizeof real);
      adhBuildHandle(&im.file, real, nullptr, kAuthorityQid);
    } else {
      aodBuildHandle(im.qh, &im.file);
      rc = log_media_create(&im);
    }
  }
  if (rc == 0) rc = write_pieces(&im, im.mediaLSN);
  if (rc == 0) rc = aomDoLockMedia(context, store_media_lsn, &im);
  return aocCombineCodes(rc, logged(KJFN_aomRecordMediaImage, 6, almReleaseSpaceHdl(context, im.space)));
}

/* ---- the catalogue's image ---- */

ReturnCode store_catalogue_lsn(DapContext *context, void *arg) {
  aocSessionData()->CatalogueMediaLSN = *static_cast<const LSN *>(arg);
  return aomAddMediaLSN(context, nullptr, aomADD_START | aomADD_CATALOGUE | aomADD_END);
}

/* ---- the checkpoint's collection ---- */

ReturnCode collect_visit(DapContext *context, QHandle *qh, void *) {
  if ((qh->Flags & (aocF_TEMPORARY | aocF_NOT_LIVE)) != 0) return 0;
  return aomAddMediaLSN(context, qh, aomADD_OBJECT);
}

ReturnCode collect_all(DapContext *context, void *arg) {
  ReturnCode rc = aomAddMediaLSN(context, nullptr, aomADD_START | aomADD_CATALOGUE);
  if (rc == 0) rc = aomAddMediaLSN(context, nullptr, aomADD_AUTHORITY);
  if (rc == 0) rc = aotWalkTable(context, KJFN_aomRecordMediaLSNs, collect_visit, nullptr);
  *static_cast<LSN *>(arg) = collection.oldest;
  // The collection ends whatever happened, so that the next one starts clean.
  return aocCombineCodes(rc, aomAddMediaLSN(context, nullptr, aomADD_END));
}

}  // namespace

extern "C" uint32_t aomCalculateReserveSpace(uint32_t size) noexcept {
  const uint32_t whole = size / aomIMAGE_PIECE, rest = size % aomIMAGE_PIECE;
  return size + (whole + (rest != 0 ? 1u : 0u)) * aomPIECE_OVERHEAD;
}

extern "C" ReturnCode aomDoLockMedia(DapContext *context, ReturnCode (*work)(DapContext *, void *), void *arg) noexcept {
  xtrFNC_ENTRY(KJFN_aomLockMedia);
  ReturnCode rc = 0;
  DapProcessData *process = aocProcessData();
  if (process == nullptr) {
    rc = aocExpect(KJFN_aomLockMedia, 0, arcE_NOT_STARTED, {});
  } else {
    Locked l{context, work, arg, process->MediaMutex};
    rc = atmRunTrapped(locked_work, &l, lock_failed);
  }
  xtrFNC_EXIT(KJFN_aomLockMedia, rc);
  return rc;
}

extern "C" ReturnCode aomAddMediaLSN(DapContext *context, const QHandle *qh, uint32_t mode) noexcept {
  xtrFNC_ENTRY(KJFN_aomAddMediaLSN);
  ReturnCode rc = 0;
  Collection &c = collection;
  DapSessionData *s = aocSessionData();
  if ((mode & aomADD_START) != 0) {
    c.started = true;
    c.count = 0;
    c.oldest = LSN{};
  }
  if (!c.started || s == nullptr) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aomAddMediaLSN), 1, lrcE_UNEXPECTED_ERROR, xcsInserts(mode), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    if (rc == 0 && (mode & aomADD_OBJECT) != 0 && qh != nullptr)
      rc = add(context, qh->Qid, qh->MediaLSN, (qh->Flags & aocF_MEDIA_MISSING) != 0);
    if (rc == 0 && (mode & aomADD_CATALOGUE) != 0) rc = add(context, kCatalogueQid, s->CatalogueMediaLSN, false);
    if (rc == 0 && (mode & aomADD_AUTHORITY) != 0) rc = add(context, kAuthorityQid, s->AuthorityMediaLSN, false);
    if ((mode & aomADD_END) != 0) {
      if (rc == 0 && c.count > 0) rc = flush(context);
      c.started = false;
      c.count = 0;
    }
  }
  xtrFNC_EXIT(KJFN_aomAddMediaLSN, rc);
  return rc;
}

extern "C" ReturnCode aomRecordMediaLSNs(DapContext *context, LSN *oldest) noexcept {
  xtrFNC_ENTRY(KJFN_aomRecordMediaLSNs);
  *oldest = LSN{};
  ReturnCode rc = aouLockObjectCatalogue(context);
  if (rc == 0) {
    rc = aomDoLockMedia(context, collect_all, oldest);
    rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
  }
  rc = aocExpect(KJFN_aomRecordMediaLSNs, 0, rc, {});
  xtrFNC_EXIT(KJFN_aomRecordMediaLSNs, rc);
  return rc;
}

extern "C" ReturnCode aomRecordCatalogue(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aomRecordCatalogue);
  ReturnCode rc = 0;
  if (aocLogUp()) {
    struct {
      CatalogueImageHead head;
      ObjCatEntry entries[aomCATALOGUE_ENTRIES];
    } record{};
    LSN prev{}, first{};
    uint32_t cursor = 1;
    ObjCatEntry entry{}; /* the walk goes on from the entry it returned last */
    for (bool end = false; rc == 0 && !end;) {
      uint32_t n = 0;
      while (n < aomCATALOGUE_ENTRIES) {
        const ReturnCode r = aoiGetNextEntry(context, &cursor, &entry);
        if (r == arcW_END_OF_LIST) {
          end = true;
          break;
        }
        if (r != 0) {
          rc = aocExpect(KJFN_aomRecordCatalogue, 1, r, {});
          break;
        }
        record.entries[n++] = entry;
      }
      if (rc != 0 || n == 0) break;
      record.head = CatalogueImageHead{1, n};
      ALRH h = aocRecordHeader(almOWNER_MEDIA, aomREC_CATALOGUE_IMAGE, kCatalogueQid, prev);
      const void *a[] = {&record};
      const uint32_t l[] = {static_cast<uint32_t>(sizeof record.head + n * sizeof(ObjCatEntry))};
      rc = log_record(context, KJFN_aomRecordCatalogue, 2, &h, 0, 1, a, l, NULL_HQC, &prev);
      if (rc == 0 && hlgIsNullLSN(first)) first = prev;
    }
    if (rc == 0 && !hlgIsNullLSN(first)) rc = aomDoLockMedia(context, store_catalogue_lsn, &first);
  }
  xtrFNC_EXIT(KJFN_aomRecordCatalogue, rc);
  return rc;
}

extern "C" ReturnCode aomRecordMediaImage(DapContext *context, QHandle *qh, uint32_t objectType,
                                          uint32_t size) noexcept {
  xtrFNC_ENTRY(KJFN_aomRecordMediaImage);
  ReturnCode rc = 0;
  if (objectType == apiOT_CATALOGUE)
    rc = aomRecordCatalogue(context);
  else if (aocLogUp())
    rc = record_image(context, qh, objectType, size);
  rc = aocExpect(KJFN_aomRecordMediaImage, 0, rc, {lrcE_Q_DELETED, arcE_OBJECT_DAMAGED});
  xtrFNC_EXIT(KJFN_aomRecordMediaImage, rc);
  return rc;
}

extern "C" ReturnCode aomRecordMediaStatus(DapContext *context, QHandle *qh, uint32_t status) noexcept {
  xtrFNC_ENTRY(KJFN_aomRecordMediaStatus);
  MediaStatusBody b{1, status};
  ALRH h = aocRecordHeader(almOWNER_CATALOGUE, aomREC_MEDIA_STATUS, qh->Qid, LSN{});
  const void *a[] = {&b};
  const uint32_t l[] = {sizeof b};
  // The mark is set before the record is written: a checkpoint taken in between (the checkpoint process
  // does not wait for this object's lock) must carry it, since a restart replays only what follows it.
  const uint32_t before = qh->Flags;
  if ((status & aomSTATUS_MISSING) != 0) qh->Flags |= aocF_MEDIA_MISSING;
  ReturnCode rc = log_record(context, KJFN_aomRecordMediaStatus, 1, &h, almLOG_FORCE, 1, a, l, NULL_HQC, nullptr);
  if (rc != 0)
    qh->Flags = (qh->Flags & ~aocF_MEDIA_MISSING) | (before & aocF_MEDIA_MISSING);
  else if ((status & aomSTATUS_MISSING) == 0)
    qh->Flags &= ~aocF_MEDIA_MISSING;
  xtrFNC_EXIT(KJFN_aomRecordMediaStatus, rc);
  return rc;
}
