/*
 * Dynamic, temporary and zombie queues (dynamic_queues.h): the raise of a
 * queue from a model under a unique name, its creation, its deletion, the
 * discard of a zombie, the reclaim of a QHandle nobody uses, and the removal
 * of the temporary dynamic queues at start-up.
 *
 * Records: none of their own; the raised queue's QHandle in the catalogue
 * table, the catalogue entry, the queue file and the log records of a
 * creation and deletion (object_definitions.h).
 *
 * Locks: catalogue lock, then object mutexes. The raise releases the model's
 * mutex before it takes the catalogue lock and keeps that lock on success;
 * apiCreateDynamicQueue releases it in every case. A reclaim runs only with
 * the catalogue lock held.
 *
 * Crash: a raised queue has no catalogue entry, no file and no log record:
 * it dies with the shared memory or is discarded by its raiser. A creation
 * or deletion that dies half way is finished or undone by the reaper from
 * the stage word; a reclaim that dies after its unlink is rolled back from
 * the table's list-change record by the next catalogue lock, leaving the
 * zombie for the next walk.
 */
#include "lqm/catalogue/dynamic_queues.h"

#include <cstring>

#include "authority_interface.h"
#include "dates.h"
#include "ffst.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/store/store_interface.h"
#include "object_names.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kNameLength = kqaNAME_LENGTH;
constexpr uint32_t kQueueTypeOffset = 56u;
constexpr uint32_t kLastStampStart = kNameLength - aocDYNAMIC_STAMP_LENGTH; /* 32 */
constexpr char kRetryCharacters[] = {' ', '0', '1', '2', '3'};
static_assert(sizeof kRetryCharacters == aocDYNAMIC_ATTEMPTS, "one character per attempt");

constexpr auto always_passed = aocAlwaysPassed;

ReturnCode unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (always_passed(rc)) return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

// A deletion while the session area records an unfinished catalogue change would overwrite it.
bool change_pending(FunctionId fid) {
  const uint32_t stage = aocSessionData()->CatalogueUpdateInProgress;
  if (stage == 0) return false;
  xcsFFST(3, xtrFID_INDEX(fid), 0, arcT_FATAL_ERROR, xcsInserts(stage), nullptr, 0, 0);
  return true;
}

bool holds_catalogue(DapContext *context) {
  const DapThreadAnchor *a = aocThreadAnchor(context);
  return a != nullptr && (a->LockFlags & aocLOCK_CATALOGUE) != 0;
}

// Nobody uses a queue that is no longer a catalogue object: no operation, no uncommitted messages.
bool idle(const QHandle *qh) {
  return (qh->Flags & aocF_OPERATION) == 0 &&
         (qh->ObjectType != apiOT_LOCAL_QUEUE || qh->Attributes.Local.StoreWord1 == 0);
}

/*
 * The name of the raised queue: the pattern, its generic character replaced
 * by the date and time, and the retry character of the attempt after them
 * when there is room. *attempts is the number of names to try.
 */
ReturnCode dynamic_name(const char pattern[48], char name[48], uint32_t *retryAt, uint32_t *attempts) {
  int32_t star = -1;
  if (zapCheckValidName(pattern, zapNAME_GENERIC_ALLOWED, &star) != 0) return lrcE_DYNAMIC_Q_NAME_ERROR;
  std::memcpy(name, pattern, kNameLength);
  *retryAt = kNameLength;
  *attempts = 1;
  if (star < 0) return 0;
  const uint32_t p = static_cast<uint32_t>(star);
  if (p > kLastStampStart) return lrcE_DYNAMIC_Q_NAME_ERROR;
  char date[8], time[8];
  if (xcsQueryPutDateTime(date, time) != 0) return lrcE_DYNAMIC_Q_NAME_ERROR;
  std::memcpy(name + p, date, sizeof date);
  std::memcpy(name + p + sizeof date, time, sizeof time);
  if (p < kLastStampStart) {
    *retryAt = p + aocDYNAMIC_STAMP_LENGTH;
    *attempts = aocDYNAMIC_ATTEMPTS;
  }
  return 0;
}

// The first name of the pattern no queue has; 0x20800834 when every attempt is taken.
ReturnCode free_name(DapContext *context, const char pattern[48], char name[48]) {
  uint32_t retryAt = 0, attempts = 0;
  ReturnCode rc = dynamic_name(pattern, name, &retryAt, &attempts);
  for (uint32_t a = 0; rc == 0; ++a) {
    if (a == attempts) {
      rc = lrcE_OBJECT_ALREADY_EXISTS;
      break;
    }
    if (retryAt < kNameLength) name[retryAt] = kRetryCharacters[a];
    QHandle *taken = nullptr;
    const ReturnCode r = aouLocateEntry(context, name, kNameLength, apiOT_QUEUE, &taken);
    if (r == arcE_OBJECT_NOT_FOUND) break;
    // A damaged queue holds its name as well.
    if (r != 0 && r != arcW_OBJECT_WOUNDED) rc = unexpected(KJFN_aocCreateZombieQueue, 2, r);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode aocCreateZombieQueue(DapContext *context, QHandle *model, const char pattern[48],
                                           QHandle **out) noexcept {
  constexpr FunctionId fid = KJFN_aocCreateZombieQueue;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  *out = nullptr;
  if (model->ObjectType != apiOT_MODEL_QUEUE) {
    // The caller's lock stays: this is not a model the raise may let go of.
    rc = arcE_BAD_PARAMETER;
  } else if ((model->Flags & aocF_DAMAGED) != 0) {
    const ReturnCode r = aocReleaseObjectMutex(context, model);
    rc = r != 0 && (xcsIsStopCode(r) || (r >> 24) >= 0x21u) ? r : arcE_OBJECT_DAMAGED;
  } else {
    QHandleAttributes record;
    std::memcpy(record.Bytes, model->Attributes.Bytes, sizeof record.Bytes);
    std::memcpy(record.Head.EyeCatcher, aocDYNAMIC_RECORD_EYE, 4);
    record.Head.Version = aocDYNAMIC_RECORD_VERSION;
    const int32_t local = kqaQT_LOCAL;
    std::memcpy(record.Bytes + kQueueTypeOffset, &local, sizeof local);
    ReturnCode r = aocReleaseObjectMutex(context, model);
    if (r != 0) {
      xcsFFSTUnexpectedRC(fid, 1, r);
      rc = lrcE_UNEXPECTED_ERROR;
    } else if ((rc = aouLockObjectCatalogue(context)) == 0) {
      char name[kNameLength];
      QHandle *qh = nullptr;
      rc = free_name(context, pattern, name);
      if (rc == 0) {
        std::memcpy(record.Head.ObjectName, name, kNameLength);
        rc = aocCreateZombie(context, record.Bytes, apiOT_LOCAL_QUEUE, name, kNameLength, kqaLOCALQ_LENGTH, &qh);
      }
      if (rc == 0) {
        qh->Flags |= aocF_ZOMBIE;
        *out = qh;
      } else {
        rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
      }
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode apiRaiseZombieQueue(DapContext *context, HSHMEMB model, const char dynamicQName[48],
                                          HSHMEMB *qhandle, char queueName[48]) noexcept {
  xtrCEI_ENTRY(KJFN_apiRaiseZombieQueue);
  ReturnCode rc = 0;
  QHandle *mq = aocQHandleOf(KJFN_apiRaiseZombieQueue, model);
  QHandle *qh = nullptr;
  if (mq == nullptr) {
    rc = lrcE_UNEXPECTED_ERROR;
  } else if ((rc = aocCreateZombieQueue(context, mq, dynamicQName, &qh)) == 0) {
    *qhandle = qh->Self;
    std::memcpy(queueName, qh->Name, kNameLength);
  }
  if (!always_passed(rc) && rc != arcE_BAD_PARAMETER && rc != arcE_OBJECT_DAMAGED && rc != lrcE_DYNAMIC_Q_NAME_ERROR &&
      rc != lrcE_OBJECT_ALREADY_EXISTS && rc != lrcE_S_OS_OBJECT_EXISTS && rc != arcE_OUT_OF_QIDS)
    rc = unexpected(KJFN_apiRaiseZombieQueue, 0, rc);
  xtrCEI_EXIT(KJFN_apiRaiseZombieQueue, rc);
  return rc;
}

extern "C" ReturnCode aocCreateDynamicQueue(DapContext *context, QHandle *model, QHandle *qh,
                                            const UserContext *creator) noexcept {
  constexpr FunctionId fid = KJFN_aocCreateDynamicQueue;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  if (model->ObjectType != apiOT_MODEL_QUEUE || (qh->Flags & aocF_NOT_LIVE) == 0) {
    rc = arcE_BAD_PARAMETER;
  } else if ((model->Flags & aocF_DAMAGED) != 0) {
    rc = arcE_OBJECT_DAMAGED;
  } else if ((rc = aocUpdateTriggerers(context, qh->Attributes.Bytes, apiOT_LOCAL_QUEUE, qh->Name, qh)) != 0) {
    // Nothing made yet.
  } else if ((rc = aocTakeObjectMutex(context, qh, fid, nullptr)) != 0) {
    rc = unexpected(fid, 1, rc);
  } else {
    rc = aocPerformCreation(context, qh, creator, aocCREATE_LOG | aocCREATE_CLEAR_DAMAGE);
    if (rc == 0) rc = aqmUpdateQAttrs(context, qh, qh->Attributes.Bytes);
    if (rc == 0) rc = aocCompleteCreation(context, qh, aocCREATE_LOG | aocCREATE_CLEAR_DAMAGE);
    if (rc == 0) rc = gpiCopyAllObjectAuthority(context, nullptr, model->Name, qh->Name, apiOT_LOCAL_QUEUE);
    if (rc == 0) {
      EntityData entity;
      char user[12];
      aocCreatorEntity(creator, &entity, user);
      rc = gpiSetInitAuthority(context, nullptr, &entity, gpiENTITY_PRINCIPAL, qh->Name, apiOT_LOCAL_QUEUE);
    }
    // A half-made queue is the reaper's (from the stage word) and then its raiser's to discard.
    if (rc != 0) rc = aocCombineCodes(rc, unexpected(fid, 2, aocReleaseObjectMutex(context, qh)));
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode apiCreateDynamicQueue(DapContext *context, HSHMEMB model, HSHMEMB qhandle,
                                            const UserContext *creator) noexcept {
  xtrCEI_ENTRY(KJFN_apiCreateDynamicQueue);
  ReturnCode rc = 0;
  QHandle *mq = aocQHandleOf(KJFN_apiCreateDynamicQueue, model);
  QHandle *qh = aocQHandleOf(KJFN_apiCreateDynamicQueue, qhandle);
  rc = mq == nullptr || qh == nullptr ? lrcE_UNEXPECTED_ERROR : aocCreateDynamicQueue(context, mq, qh, creator);
  if (!always_passed(rc) && rc != arcE_BAD_PARAMETER && rc != arcE_OBJECT_DAMAGED && rc != arcE_FILE_ERROR &&
      rc != lrcE_Q_SPACE_NOT_AVAILABLE && rc != arcE_OUT_OF_QIDS && rc != arcE_USER_NOT_FOUND &&
      rc != lrcE_S_OS_OBJECT_EXISTS)
    rc = unexpected(KJFN_apiCreateDynamicQueue, 0, rc);
  // Taken by the raise; given back whatever happened.
  rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
  xtrCEI_EXIT(KJFN_apiCreateDynamicQueue, rc);
  return rc;
}

extern "C" ReturnCode aocDeleteDynamicQueue(DapContext *context, QHandle *qh) noexcept {
  constexpr FunctionId fid = KJFN_aocDeleteDynamicQueue;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  if (change_pending(fid)) {
    rc = lrcE_UNEXPECTED_ERROR;
  } else if ((qh->Flags & aocF_NOT_LIVE) == 0) {
    // Kept in the table as a zombie until its last user lets go of it.
    qh->Flags |= aocF_ZOMBIE;
    rc = unexpected(fid, 1, aocDeleteObject(context, qh, aocDELETE_DYNAMIC));
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode apiDeleteDynamicQueue(DapContext *context, HSHMEMB qhandle) noexcept {
  xtrCEI_ENTRY(KJFN_apiDeleteDynamicQueue);
  QHandle *qh = aocQHandleOf(KJFN_apiDeleteDynamicQueue, qhandle);
  const ReturnCode rc = qh != nullptr ? aocDeleteDynamicQueue(context, qh) : lrcE_UNEXPECTED_ERROR;
  xtrCEI_EXIT(KJFN_apiDeleteDynamicQueue, rc);
  return rc;
}

extern "C" ReturnCode aocDeleteZombieQueue(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aocDeleteZombieQueue);
  // Given up: neither a zombie nor, for a raised queue, one being created any more.
  qh->Flags &= ~(aocF_ZOMBIE | aocF_CREATING);
  if (idle(qh)) aocDeleteZombie(context, qh, nullptr, nullptr);
  xtrFNC_EXIT(KJFN_aocDeleteZombieQueue, 0);
  return 0;
}

extern "C" ReturnCode apiDeleteZombieQueue(DapContext *context, HSHMEMB qhandle) noexcept {
  xtrCEI_ENTRY(KJFN_apiDeleteZombieQueue);
  ReturnCode rc = 0;
  QHandle *qh = aocQHandleOf(KJFN_apiDeleteZombieQueue, qhandle);
  if (qh == nullptr || change_pending(KJFN_apiDeleteZombieQueue)) {
    rc = lrcE_UNEXPECTED_ERROR;
  } else if ((qh->Flags & aocF_NOT_LIVE) == 0) {
    rc = arcE_BAD_PARAMETER;
  } else {
    rc = aocDeleteZombieQueue(context, qh);
    if (rc == 0) rc = aouUnlockObjectCatalogue(context);
  }
  xtrCEI_EXIT(KJFN_apiDeleteZombieQueue, rc);
  return rc;
}

extern "C" ReturnCode aocDeleteZombie(DapContext *context, QHandle *qh, HQC *head, HQC *cursor) noexcept {
  constexpr FunctionId fid = KJFN_aocDeleteZombie;
  xtrFNC_ENTRY(fid);
  (void)head;
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  void *address = nullptr;
  if (cursor != nullptr) {
    // The walk goes on with the cell after the zombie's: its predecessor (or the head) is where it stands.
    if ((rc = lcsCellAddress(fid, 0, qh->Cell, &address)) == 0) *cursor = static_cast<TableCell *>(address)->Links.Prev;
  }
  if (rc == 0 && (rc = aotRemoveEntry(context, qh)) != 0) {
    lcsLinkRecover(&session->ChainUpdate);
    std::memset(&session->ChainUpdate, 0, sizeof session->ChainUpdate);
    rc = unexpected(fid, 1, rc);
  }
  if (rc == 0) {
    aotCompleteChange(context);
    // Only a queue the store accessed has a control to drop.
    if ((qh->ObjectType & 0xFFFFu) == apiOT_QUEUE && (qh->Store.Flags & aqsF_ACCESSED) != 0)
      aqmReleaseQueue(context, qh);
    if ((qh->ObjectType & 0xFFFFu) == apiOT_NAMELIST) aotDeallocateNames(context, &qh->Attributes.Namelist);
    aotDeallocateEntry(context, qh);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aocDeleteTemporaryQueues(DapContext *context) noexcept {
  constexpr FunctionId fid = KJFN_aocDeleteTemporaryQueues;
  xtrFNC_ENTRY(fid);
  const bool lock = !holds_catalogue(context);
  ReturnCode rc = lock ? aouLockObjectCatalogue(context) : 0;
  const bool locked = rc == 0;
  CatalogueBucket *buckets = rc == 0 ? aotBuckets() : nullptr;
  if (rc == 0 && buckets == nullptr) rc = unexpected(fid, 0, arcE_NOT_STARTED);
  for (uint32_t b = 0; rc == 0 && b < aotBUCKETS; ++b) {
    HQC cursor = buckets[b].Head;
    for (;;) {
      void *address = nullptr;
      if ((rc = lcsCellAddress(fid, 1, cursor, &address)) != 0) break;
      const HQC next = static_cast<TableCell *>(address)->Links.Next;
      if ((rc = lcsCellAddress(fid, 1, next, &address)) != 0) break;
      const auto *cell = static_cast<TableCell *>(address);
      if (cell->Links.Kind == lcsKIND_HEAD) break;
      QHandle *qh = nullptr;
      if (cell->QHandleBlock.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&cell->QHandleBlock, &address) != 0) {
        rc = unexpected(fid, 2, xecSTOP_ALL);
        break;
      }
      qh = static_cast<QHandle *>(address);
      if ((qh->Flags & aocF_TEMPORARY) == 0) {
        cursor = next;
        continue;
      }
      // The cursor stays on the cell before: the deletion unlinks this one, the walk goes on after it.
      if ((rc = aocDeleteObject(context, qh, aocDELETE_INTERFACE)) != 0) {
        rc = unexpected(fid, 3, rc);
        break;
      }
      // One kept in the table (an operation still marked on it) is stepped over, not met again.
      if ((rc = lcsCellAddress(fid, 1, cursor, &address)) == 0 &&
          std::memcmp(&static_cast<TableCell *>(address)->Links.Next, &next, sizeof next) == 0)
        cursor = next;
    }
  }
  if (lock && locked) rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
  xtrFNC_EXIT(fid, rc);
  return rc;
}
