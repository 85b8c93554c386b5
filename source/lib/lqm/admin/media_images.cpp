/*
 * Media images and object file names: the kernel's side of recording an
 * object's media image, rebuilding a damaged object from it and naming the
 * files an object is stored in and the object stored under two file names
 * (kpiSPIRecordImage, kpiSPIRebuildObject, kpiSPIInqRealName,
 * kpiSPIInqKJName). The work itself
 * is the persistence layer's; here the authority is checked, the object is
 * found and locked, an object in use is refused, and a rebuilt queue's
 * cell-scope name is made to agree with its definition again.
 *
 * Locks (the persistence layer's, catalogue before object): recording holds
 * the object's lock (mode 1) across the whole image; rebuilding holds the
 * catalogue and the object (mode 3); the catalogue and the authority admin
 * object are reached under the catalogue lock alone (mode 2). Each verb
 * gives back what it took before it returns.
 *
 * A rebuild replaces the object's file with what the log holds from its
 * media image on. Before anything is touched, the log is read from the image
 * to its end (kqaCheckLogFromImage): when it no longer holds every record
 * after the image, the rebuild is refused with AKJ7042 in the error log, so
 * that a queue never comes back with fewer messages than were committed.
 * A crash during the rebuild leaves the object damaged with its image marked
 * missing; the next rebuild starts again from the same image.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/admin/persistence_adapter.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint32_t kCatalogueObject = 32;
constexpr uint32_t kAuthorityObject = 16;
constexpr uint32_t kScratchPad = 512;
constexpr uint32_t kBadTypeInsert = 28931;
constexpr uint32_t kKindLength = 7;

// The object types of an object lock; the catalogue and the authority admin object have the catalogue's.
bool object_locked_type(uint32_t type) {
  switch (type) {
    case apiOT_QUEUE:
    case apiOT_LOCAL_QUEUE:
    case apiOT_REMOTE_QUEUE:
    case apiOT_ALIAS_QUEUE:
    case apiOT_MODEL_QUEUE:
    case apiOT_PROCESS:
    case apiOT_Q_MGR:
    case kScratchPad:
    case apiOT_NAMELIST: return true;
    default: return false;
  }
}
bool catalogue_locked_type(uint32_t type) { return type == kCatalogueObject || type == kAuthorityObject; }

ReturnCode bad_type(FunctionId fid, uint32_t type) {
  xcsFFST(kqiCOMPONENT, xtrFID_INDEX(fid), 3, lrcE_UNEXPECTED_ERROR, xcsInserts(kBadTypeInsert, type), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The connection's own authority on the object (not the alternate user's): success and a damaged object go on.
ReturnCode own_authority(DapContext *context, KernelConnection *connection, const ObjectSelector *selector,
                         uint32_t bits) {
  kqaConnectionFields fields{};
  kqiConnectionFields(connection, &fields);
  ReturnCode rc = kqiAuthorityChecks(context, fields.User, 0, selector->ObjectName, selector->ObjectType,
                                     &selector->AlternateUser, bits, 0);
  return rc == krcE_OBJECT_DAMAGED ? 0u : rc;
}

// What holds the object while a verb works on it: its block and the lock mode, or the catalogue lock.
struct Held {
  HSHMEMB block = NULL_HSHMEMB;
  uint32_t mode = kqaLOCK_NONE;
  bool damaged = false;
};

/*
 * Finds and locks the object for the mode (a damaged one stays locked and is marked so), or takes the
 * catalogue lock for the catalogue and the authority admin object. Not found, no storage and the common
 * codes are returned; a type that names no object is reported.
 */
ReturnCode take(DapContext *context, FunctionId fid, const ObjectSelector *selector, uint32_t mode, Held *held) {
  const uint32_t type = selector->ObjectType;
  ReturnCode rc = 0;
  if (object_locked_type(type)) {
    char name[kqaNAME_LENGTH];
    std::memcpy(name, selector->ObjectName, sizeof name);
    rc = apiEnquireObject(context, name, type, nullptr, &held->block, mode);
    if (rc == arcW_OBJECT_WOUNDED) {
      held->damaged = true;
      rc = 0;
    }
    rc = kqiExpect(fid, 4, rc, {krcE_UNKNOWN_OBJECT_NAME});
    if (rc == 0) held->mode = mode;
  } else if (catalogue_locked_type(type)) {
    rc = apiLockQHandle(context, NULL_HSHMEMB, kqaLOCK_CATALOGUE);
    if (rc == arcW_OBJECT_WOUNDED) {
      held->damaged = true;
      rc = 0;
    }
    rc = kqiExpect(fid, 5, rc);
    if (rc == 0) held->mode = kqaLOCK_CATALOGUE;
  } else {
    rc = bad_type(fid, type);
  }
  return rc;
}

ReturnCode give_back(DapContext *context, FunctionId fid, Held *held, ReturnCode rc) {
  if (held->mode == kqaLOCK_NONE) return rc;
  const ReturnCode r = apiUnlockQHandle(context, held->block, held->mode);
  held->mode = kqaLOCK_NONE;
  return kqiCombineCodes(rc, kqiExpect(fid, 6, r));
}

// A found object that a handle holds open, or a local queue with uncommitted messages, is in use.
bool in_use(QHandle *qh) {
  kqaLiveQueueFields live{};
  kqiLiveQueueFields(qh, &live);
  if (live.OpenHandleCount != nullptr && *live.OpenHandleCount != 0) return true;
  return qh->ObjectType == apiOT_LOCAL_QUEUE && qh->Attributes.Local.StoreWord1 != 0;
}

// Copies value into a caller's buffer of *length bytes, blank-filled; *length becomes what was copied.
void fill(char *buffer, int32_t *length, const char *value, uint32_t valueLength) {
  const uint32_t room = *length > 0 ? static_cast<uint32_t>(*length) : 0u;
  const uint32_t n = valueLength < room ? valueLength : room;
  std::memset(buffer, ' ', room);
  std::memcpy(buffer, value, n);
  *length = static_cast<int32_t>(n);
}

}  // namespace

extern "C" ReturnCode kpiSPIRecordImage(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                        int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIRecordImage;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0 && selector->ObjectType != kScratchPad)
    rc = own_authority(context, connection, selector, kqaAUTH_DISPLAY);
  Held held;
  if (rc == 0) rc = take(context, fid, selector, kqaLOCK_OBJECT, &held);
  if (rc == 0 && held.damaged) rc = krcE_OBJECT_DAMAGED;
  if (rc == 0) {
    const uint32_t type = selector->ObjectType;
    rc = apiRecordMediaImage(context, held.mode == kqaLOCK_CATALOGUE ? NULL_HSHMEMB : held.block, type);
    // A queue deleted while its image waited for log space has nothing left to record: that is success.
    if (rc == lrcE_Q_DELETED) rc = 0;
    rc = kqiExpect(fid, 2, rc, {krcE_OBJECT_DAMAGED, lrcE_S_MEDIA_REC_DISALLOWED, lrcE_S_TEMPORARY_OBJECT});
  }
  rc = give_back(context, fid, &held, rc);
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kpiSPIRebuildObject(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                          int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIRebuildObject;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  const uint32_t type = selector->ObjectType;
  if (rc == 0 && type != kScratchPad) rc = own_authority(context, connection, selector, kqaAUTH_CREATE | kqaAUTH_DELETE);
  Held held;
  if (rc == 0) rc = take(context, fid, selector, kqaLOCK_BOTH, &held);
  QHandle *qh = nullptr;
  if (rc == 0 && held.mode != kqaLOCK_CATALOGUE) {
    qh = kqaQHandleAt(held.block);
    if (qh == nullptr) rc = kqiUnexpected(fid, 7, xecS_E_INVALID_HSMS);
    else if (in_use(qh))
      rc = krcE_OBJECT_OPEN;
  }
  // Nothing is destroyed unless the log can give back all of it.
  if (rc == 0) rc = kqaCheckLogFromImage(context, qh, type);
  if (rc == 0) {
    rc = apiRebuildObject(context, qh != nullptr ? held.block : NULL_HSHMEMB, type);
    rc = kqiExpect(fid, 8, rc, {lrcE_S_IMAGE_NOT_AVAILABLE, lrcE_S_MEDIA_REC_DISALLOWED, lrcE_S_MEDIA_REC_IN_PROGRESS,
                                lrcE_S_TEMPORARY_OBJECT, lrcW_S_NEVER_BEEN_BETTER, krcE_UNKNOWN_OBJECT_NAME});
  }
  if (rc == 0 && qh != nullptr && (qh->ObjectType & 0xFFFFu) == apiOT_QUEUE) {
    // The rebuilt definition says whether the cell knows the queue's name; what the cell answers is not reported.
    if (qh->Attributes.Queue.NameScope == 2) (void)kqiDeclarePublicQueue(context, held.block);
    else
      (void)kpiDeletePublicQueue(context, held.block, 1);
  }
  rc = give_back(context, fid, &held, rc);
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kpiSPIInqRealName(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                        char *name1, int32_t *pLength1, char *name2, int32_t *pLength2, char *kind,
                                        int32_t *pKindLength, int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIInqRealName;
  xtrFNC_ENTRY(fid);
  const int32_t length1 = *pLength1 > 0 ? *pLength1 : 0, length2 = *pLength2 > 0 ? *pLength2 : 0;
  void *work = nullptr;
  ReturnCode rc = kqiStorageResult(fid, 1, xcsGetMem(kqiCOMPONENT, xtrFID_INDEX(fid),
                                                     static_cast<uint32_t>(length1 + length2 + 2), 0, &work));
  KernelConnection *connection = nullptr;
  if (rc == 0) rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0) {
    kqaConnectionFields fields{};
    kqiConnectionFields(connection, &fields);
    const uint32_t bits = kqaAUTH_DISPLAY | (kqaNoUser(&selector->AlternateUser) ? 0u : kqaAUTH_ALTERNATE_USER);
    rc = kqiAuthorityChecks(context, fields.User, 0, selector->ObjectName, selector->ObjectType,
                            &selector->AlternateUser, bits, 0);
    if (rc == krcE_OBJECT_DAMAGED) rc = 0;
  }
  char *first = static_cast<char *>(work), *second = first + length1 + 1;
  uint32_t room1 = static_cast<uint32_t>(length1) + 1, room2 = static_cast<uint32_t>(length2) + 1;
  char kindText[kKindLength + 1] = {};
  uint32_t kindRoom = kKindLength + 1;
  if (rc == 0) {
    rc = kqaEnquireRealName(context, selector->ObjectName, selector->ObjectType, first, &room1, second, &room2,
                            kindText, &kindRoom);
    if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
    else if (rc == arcW_OUT_OF_SPACE)
      rc = lpiRC_FIELD_TOO_SHORT;
    else
      rc = kqiExpect(fid, 2, rc, {krcE_UNKNOWN_OBJECT_NAME});
  }
  if (rc == 0 || rc == lpiRC_FIELD_TOO_SHORT || rc == krcE_OBJECT_DAMAGED) {
    fill(name1, pLength1, first, static_cast<uint32_t>(strnlen(first, static_cast<size_t>(length1))));
    fill(name2, pLength2, second, static_cast<uint32_t>(strnlen(second, static_cast<size_t>(length2))));
    fill(kind, pKindLength, kindText, kKindLength);
  }
  if (work != nullptr) xcsFreeMem(kqiCOMPONENT, work);
  if (rc == lpiRC_FIELD_TOO_SHORT) {
    *pCompCode = KJCC_WARNING;
    *pReason = static_cast<int32_t>(lpiRC_FIELD_TOO_SHORT);
  } else if (rc == krcE_OBJECT_DAMAGED) {
    *pCompCode = KJCC_FAILED;
    *pReason = KJRC_OBJECT_DAMAGED;
  } else {
    kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  }
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kpiSPIInqKJName(DapContext *context, zsqKernelHandle hconn, const char *name1, int32_t length1,
                                      const char *name2, int32_t length2, char objectName[48], int32_t *pObjectType,
                                      int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIInqKJName;
  xtrFNC_ENTRY(fid);
  const uint32_t l1 = length1 > 0 ? static_cast<uint32_t>(length1) : 0u, l2 = length2 > 0 ? static_cast<uint32_t>(length2) : 0u;
  void *work = nullptr;
  ReturnCode rc = kqiStorageResult(fid, 1, xcsGetMem(kqiCOMPONENT, xtrFID_INDEX(fid), l1 + l2 + 2, 0, &work));
  KernelConnection *connection = nullptr;
  if (rc == 0) rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0) {
    // Each name ends at its first blank: the catalogue compares whole strings, never a blank-padded field.
    char *first = static_cast<char *>(work), *second = first + l1 + 1;
    const auto copy = [](char *to, const char *from, uint32_t length) {
      uint32_t n = 0;
      while (n < length && from[n] != ' ' && from[n] != '\0') {
        to[n] = from[n];
        ++n;
      }
      to[n] = '\0';
    };
    copy(first, name1, l1);
    copy(second, name2, l2);
    rc = kqiExpect(fid, 2, apiLockQHandle(context, NULL_HSHMEMB, kqaLOCK_CATALOGUE));
    if (rc == 0) {
      uint32_t type = 0;
      rc = apiEnquireKJName(context, first, second, objectName, &type);
      if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
      else
        rc = kqiExpect(fid, 3, rc, {krcE_UNKNOWN_OBJECT_NAME});
      if (rc == 0 || rc == krcE_OBJECT_DAMAGED) *pObjectType = static_cast<int32_t>(type);
      rc = kqiCombineCodes(rc, kqiExpect(fid, 4, apiUnlockQHandle(context, NULL_HSHMEMB, kqaLOCK_CATALOGUE)));
    }
  }
  if (work != nullptr) rc = kqiCombineCodes(rc, kqiExpect(fid, 5, xcsFreeMem(kqiCOMPONENT, work)));
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}
