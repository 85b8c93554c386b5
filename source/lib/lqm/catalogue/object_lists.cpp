/*
 * Object lists (object_lists.h): creation and deletion in the CatalogueSet,
 * the build by a (generic) name that merges new names into the sorted list,
 * the build for an initiation queue, and the enquiry.
 *
 * Locks: aolBuildObjectList takes the catalogue lock only for the table walk
 * and sorts and merges after releasing it; aolBuildInitQObjectList runs
 * under the caller's catalogue lock (apiBuildInitQObjectList takes it).
 *
 * Crash: a list is private to the connection that built it; a death leaves
 * its blocks in the CatalogueSet, and the connection's clean-up deletes them.
 * A build grows the names block before it copies, so a failure leaves the
 * list as it was or with the merged names, never half copied.
 */
#include "lqm/catalogue/object_lists.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "object_names.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kMaxCount = 0x7FFFFFFFu;

// The names block of the list in this process (null when it has none).
char *names_of(const ObjectList *list) {
  void *address = nullptr;
  if (list->Names.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&list->Names, &address) != 0) return nullptr;
  return static_cast<char *>(address);
}

// A names block of exactly capacity names.
ReturnCode new_names_block(FunctionId fid, uint32_t probe, uint32_t capacity, HSHMEMB *block) {
  void *address = nullptr;
  return aocAllocBlock(fid, probe, aocSessionData()->CatalogueSet, capacity * aolNAME_LENGTH, 0, block, nullptr,
                       &address);
}

// Replaces the list's names block by one of exactly capacity names, the old one freed.
ReturnCode grow(FunctionId fid, uint32_t probe, ObjectList *list, uint32_t capacity) {
  HSHMEMB block = NULL_HSHMEMB;
  ReturnCode rc = new_names_block(fid, probe, capacity, &block);
  if (rc == 0) {
    const HSHMEMB old = list->Names;
    list->Names = block;
    list->Capacity = capacity;
    if (old.Set.Valid != 0) {
      const ReturnCode r = xcsFreeMemBlock(aocSessionData()->CatalogueSet, old);
      if (r != 0) rc = aocStorageResult(fid, probe, r);
    }
  }
  return rc;
}

// Private storage of component 3 for n names: 0 or the mapped code after a report.
ReturnCode private_names(FunctionId fid, uint32_t probe, uint32_t n, char **out) {
  void *p = nullptr;
  ReturnCode rc = xcsGetMem(3, xtrFID_INDEX(fid), n * aolNAME_LENGTH, 0, &p);
  if (rc != 0) rc = aocStorageResult(fid, probe, rc);
  *out = static_cast<char *>(p);
  return rc;
}

ReturnCode free_private(FunctionId fid, uint32_t probe, char *p) {
  if (p == nullptr) return 0;
  const ReturnCode rc = xcsFreeMem(3, p);
  return rc == 0 ? 0 : aocStorageResult(fid, probe, rc);
}

// The two ascending runs into out; a name in both is copied once. Returns the names written.
uint32_t merge(const char *a, uint32_t na, const char *b, uint32_t nb, char *out) {
  uint32_t i = 0, j = 0, n = 0;
  while (i < na || j < nb) {
    const char *next;
    if (j == nb) {
      next = a + i++ * aolNAME_LENGTH;
    } else if (i == na) {
      next = b + j++ * aolNAME_LENGTH;
    } else {
      const int c = aolCompareNames(a + i * aolNAME_LENGTH, b + j * aolNAME_LENGTH);
      next = c <= 0 ? a + i * aolNAME_LENGTH : b + j * aolNAME_LENGTH;
      if (c <= 0) ++i;
      if (c >= 0) ++j;
    }
    std::memcpy(out + n++ * aolNAME_LENGTH, next, aolNAME_LENGTH);
  }
  return n;
}

int compare_for_qsort(const void *a, const void *b) { return aolCompareNames(a, b); }

// Codes the list routines leave as they are; anything else from below is reported as unexpected.
bool passed(ReturnCode rc) {
  return rc == 0 || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR ||
         xcsIsStopCode(rc);
}

}  // namespace

extern "C" int aolCompareNames(const void *first, const void *second) noexcept {
  return std::memcmp(first, second, aolNAME_LENGTH);
}

extern "C" ReturnCode aolCreateObjectList(DapContext *context, uint32_t objectType, ObjectList **out) noexcept {
  xtrFNC_ENTRY(KJFN_aolCreateObjectList);
  (void)context;
  ReturnCode rc = 0;
  *out = nullptr;
  DapSessionData *session = aocSessionData();
  HSHMEMB block = NULL_HSHMEMB, names = NULL_HSHMEMB;
  void *address = nullptr;
  if (session == nullptr) {
    rc = aocStorageResult(KJFN_aolCreateObjectList, 0, arcE_NOT_STARTED);
  } else if ((rc = aocAllocBlock(KJFN_aolCreateObjectList, 0, session->CatalogueSet, aolLIST_LENGTH, 0, &block,
                                 nullptr, &address)) == 0) {
    if ((rc = new_names_block(KJFN_aolCreateObjectList, 1, aolINITIAL_CAPACITY, &names)) != 0) {
      xcsFreeMemBlock(session->CatalogueSet, block);
    } else {
      auto *list = static_cast<ObjectList *>(address);
      std::memcpy(list->StrucId, aolLIST_EYE, 4);
      list->ObjectType = objectType;
      list->Count = 0;
      list->Capacity = aolINITIAL_CAPACITY;
      list->Self = block;
      list->Names = names;
      *out = list;
    }
  }
  xtrFNC_EXIT(KJFN_aolCreateObjectList, rc);
  return rc;
}

extern "C" ReturnCode aolDeleteObjectList(DapContext *context, ObjectList *list) noexcept {
  xtrFNC_ENTRY(KJFN_aolDeleteObjectList);
  (void)context;
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  if (session == nullptr || list == nullptr) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aolDeleteObjectList), 0, lrcE_UNEXPECTED_ERROR, xcsInserts(), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    const HSHMEMB names = list->Names;
    ReturnCode r = names.Set.Valid != 0 ? xcsFreeMemBlock(session->CatalogueSet, names) : 0;
    if (r != 0) {
      xcsFFST(3, xtrFID_INDEX(KJFN_aolDeleteObjectList), 0, r, xcsInserts(r), nullptr, 0, 0);
      rc = lrcE_UNEXPECTED_ERROR;
    } else {
      list->Names = NULL_HSHMEMB;
      // The mark tells a stale holder of the address that the list is gone.
      list->StrucId[0] = '?';
      const HSHMEMB self = list->Self;
      if ((r = xcsFreeMemBlock(session->CatalogueSet, self)) != 0) {
        xcsFFST(3, xtrFID_INDEX(KJFN_aolDeleteObjectList), 1, r, xcsInserts(r), nullptr, 0, 0);
        rc = lrcE_UNEXPECTED_ERROR;
      }
    }
  }
  xtrFNC_EXIT(KJFN_aolDeleteObjectList, rc);
  return rc;
}

extern "C" ReturnCode aolBuildObjectList(DapContext *context, ObjectList *list, const char name[48],
                                         uint32_t *count) noexcept {
  constexpr FunctionId fid = KJFN_aolBuildObjectList;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  int32_t star = -1;
  char *found = nullptr; /* private: the generic collection, or null for a specific name */
  const char *fresh = nullptr;
  uint32_t freshCount = 0;
  char *merged = nullptr;
  const ReturnCode check = zapCheckValidName(name, zapNAME_ALL_BLANK_ALLOWED | zapNAME_GENERIC_ALLOWED, &star);
  if (check == zapW_OBJECT_NAME_ERROR) {
    rc = arcE_BAD_PARAMETER;
  } else if (check != 0) {
    xcsFFST(3, xtrFID_INDEX(fid), 0, lrcE_UNEXPECTED_ERROR, xcsInserts(check),
            xcsDumpList({{"This is the name zapCheckValidName choked on", name, aolNAME_LENGTH}}), 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else if ((rc = aouLockObjectCatalogue(context)) == 0) {
    if (star < 0) {
      QHandle *qh = nullptr;
      rc = aouLocateEntry(context, name, aolNAME_LENGTH, list->ObjectType, &qh);
      if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
        // A damaged object is still listed: the inquiry shows it, the warning is not the caller's.
        rc = 0;
        fresh = name;
        freshCount = 1;
      } else if (rc == arcE_OBJECT_NOT_FOUND) {
        rc = 0;
      } else if (rc != lrcE_UNEXPECTED_ERROR) {
        xcsFFST(3, xtrFID_INDEX(fid), 2, rc, xcsInserts(rc), nullptr, 0, 0);
        rc = lrcE_UNEXPECTED_ERROR;
      }
      rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
    } else {
      rc = aouLocateMultipleEntryNames(context, name, static_cast<uint32_t>(star) + 1, list->ObjectType, &found,
                                       &freshCount);
      ReturnCode unlock = aouUnlockObjectCatalogue(context);
      if (!passed(unlock)) {
        xcsFFST(3, xtrFID_INDEX(fid), 1, unlock, xcsInserts(unlock), nullptr, 0, 0);
        unlock = lrcE_UNEXPECTED_ERROR;
      }
      rc = aocCombineCodes(rc, unlock);
      if (rc != 0) freshCount = 0;
      fresh = found;
      if (freshCount > 1) std::qsort(found, freshCount, aolNAME_LENGTH, compare_for_qsort);
    }
  }
  if (rc == 0 && static_cast<uint64_t>(list->Count) + freshCount > kMaxCount) rc = arcE_LIST_TOO_BIG;
  uint32_t total = 0;
  if (rc == 0 && freshCount > 0 &&
      (rc = private_names(fid, 3, list->Count + freshCount, &merged)) == 0) {
    const char *old = names_of(list);
    total = merge(old != nullptr ? old : "", old != nullptr ? list->Count : 0, fresh, freshCount, merged);
  }
  if (ReturnCode r = free_private(fid, 3, found); rc == 0) rc = r;
  // Grown to exactly what is needed: a list is built once and read, not grown again and again.
  if (rc == 0 && merged != nullptr && total > list->Capacity) rc = grow(fid, 4, list, total);
  if (rc == 0 && merged != nullptr) {
    std::memcpy(names_of(list), merged, static_cast<size_t>(total) * aolNAME_LENGTH);
    list->Count = total;
  }
  if (ReturnCode r = free_private(fid, 5, merged); rc == 0) rc = r;
  if (count != nullptr) *count = list->Count;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aolBuildInitQObjectList(DapContext *context, ObjectList *list, const char initQName[48],
                                              uint32_t *count) noexcept {
  constexpr FunctionId fid = KJFN_aolBuildInitQObjectList;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  QHandle *initq = nullptr;
  if (list->ObjectType != apiOT_LOCAL_QUEUE) {
    rc = arcE_LIST_WRONG_TYPE;
  } else if ((rc = aouLocateEntry(context, initQName, aolNAME_LENGTH, apiOT_QUEUE, &initq)) != 0) {
    // Unknown or damaged: the caller learns which.
  } else if (initq->ObjectType != apiOT_LOCAL_QUEUE) {
    rc = lrcE_S_Q_WRONG_TYPE;
  } else if (initq->TriggererCount == 0) {
    list->Count = 0;
  } else {
    char *names = nullptr;
    uint32_t found = initq->TriggererCount;
    if ((rc = private_names(fid, 1, found, &names)) == 0) {
      rc = aotScanForTriggerers(context, initQName, names, &found);
      if (rc == 0 && found > kMaxCount) rc = arcE_LIST_TOO_BIG;
      if (rc == 0 && list->Capacity < found) rc = grow(fid, 2, list, found);
      if (rc == 0) {
        if (found > 0) std::memcpy(names_of(list), names, static_cast<size_t>(found) * aolNAME_LENGTH);
        list->Count = found;
        // The scan is the truth: a count that drifted is put right here.
        initq->TriggererCount = found;
      }
      rc = aocCombineCodes(rc, free_private(fid, 1, names));
    }
  }
  if (count != nullptr) *count = list->Count;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aolEnquireObjectList(DapContext *context, ObjectList *list, char *buffer, uint32_t maxNames,
                                           uint32_t *objectType, uint32_t *count, char **names) noexcept {
  xtrFNC_ENTRY(KJFN_aolEnquireObjectList);
  (void)context;
  char *block = names_of(list);
  if (buffer != nullptr && maxNames != 0 && block != nullptr)
    std::memcpy(buffer, block, static_cast<size_t>(std::min(maxNames, list->Count)) * aolNAME_LENGTH);
  if (objectType != nullptr) *objectType = list->ObjectType;
  if (count != nullptr) *count = list->Count;
  if (names != nullptr) *names = block;
  xtrFNC_EXIT(KJFN_aolEnquireObjectList, 0);
  return 0;
}

// ---- the persistence interface ----

extern "C" ReturnCode apiCreateObjectList(DapContext *context, uint32_t objectType, ObjectList **list) noexcept {
  xtrCEI_ENTRY(KJFN_apiCreateObjectList);
  const ReturnCode rc = aolCreateObjectList(context, objectType, list);
  xtrCEI_EXIT(KJFN_apiCreateObjectList, rc);
  return rc;
}

extern "C" ReturnCode apiDeleteObjectList(DapContext *context, ObjectList *list) noexcept {
  xtrCEI_ENTRY(KJFN_apiDeleteObjectList);
  const ReturnCode rc = aolDeleteObjectList(context, list);
  xtrCEI_EXIT(KJFN_apiDeleteObjectList, rc);
  return rc;
}

extern "C" ReturnCode apiBuildObjectList(DapContext *context, ObjectList *list, const char name[48],
                                         uint32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_apiBuildObjectList);
  const ReturnCode rc = aolBuildObjectList(context, list, name, count);
  xtrPARMS(KJFN_apiBuildObjectList, 0, "ObjectName(%.48s) ObjectCount(%ld)", name,
           static_cast<long>(count != nullptr ? *count : 0));
  xtrFNC_EXIT(KJFN_apiBuildObjectList, rc);
  return rc;
}

extern "C" ReturnCode apiBuildInitQObjectList(DapContext *context, ObjectList *list, const char initQName[48],
                                              uint32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_apiBuildInitQObjectList);
  ReturnCode rc = aouLockObjectCatalogue(context);
  if (rc == 0) {
    rc = aolBuildInitQObjectList(context, list, initQName, count);
    rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
  }
  xtrPARMS(KJFN_apiBuildInitQObjectList, 0, "InitQName(%.48s) ObjectCount(%ld)", initQName,
           static_cast<long>(count != nullptr ? *count : 0));
  xtrFNC_EXIT(KJFN_apiBuildInitQObjectList, rc);
  return rc;
}

extern "C" ReturnCode apiEnquireObjectList(DapContext *context, ObjectList *list, char *buffer, uint32_t maxNames,
                                           uint32_t *objectType, uint32_t *count, char **names) noexcept {
  xtrCEI_ENTRY(KJFN_apiEnquireObjectList);
  const ReturnCode rc = aolEnquireObjectList(context, list, buffer, maxNames, objectType, count, names);
  xtrCEI_EXIT(KJFN_apiEnquireObjectList, rc);
  return rc;
}
