/*
 * The catalogue lock with the repair of what a dead holder left, the
 * catalogue's filtered lookups, object file names, and the damage mark.
 *
 * Locks: the catalogue lock is the CatalogueSet's mutex (the process area's
 * catalogue mutex); it is taken before any object mutex. A holder that dies
 * hands it on with xecL_W_SEM_OWNER_DIED; whoever takes it next, after a
 * death or not, first completes or undoes what the session area records:
 * a catalogue update in progress goes to the reaper, else a pending relink
 * of the table is rolled back, so the table shows every object as it was
 * before the change that did not complete.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "trace.h"

namespace {

// The codes the catalogue passes from the common services unchanged.
bool passed(ReturnCode rc) {
  return rc == 0 || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR ||
         xcsIsStopCode(rc);
}

struct FileKind {
  uint32_t type;
  const char *directory;
  const char *fixedName; /* null: the object's own name */
  const char *subName;
};
constexpr FileKind kFileKinds[] = {
    {apiOT_QUEUE, "queues", nullptr, "q"},      {apiOT_PROCESS, "procdef", nullptr, nullptr},
    {apiOT_Q_MGR, "qmanager", "QMANAGER", nullptr}, {apiOT_AUTH_ADMIN, "auth", "QAADMIN", nullptr},
    {apiOT_CATALOGUE, "qmanager", "QKJMOBJCAT", nullptr}, {apiOT_SCRATCH_PAD, "scratch", nullptr, nullptr},
    {apiOT_NAMELIST, "namelist", nullptr, nullptr},
};

const char *type_word(uint32_t type) {
  switch (type & 0xFFFFu) {
    case apiOT_QUEUE: return "queue";
    case apiOT_PROCESS: return "process";
    case apiOT_Q_MGR: return "qmgr";
    case apiOT_SCRATCH_PAD: return "scratchpad";
    case apiOT_NAMELIST: return "namelist";
    default: return nullptr;
  }
}

}  // namespace

extern "C" ReturnCode aouLockObjectCatalogue(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aouLockObjectCatalogue);
  ReturnCode rc = 0;
  DapThreadAnchor *anchor = aocThreadAnchor(context);
  DapProcessData *process = aocProcessData();
  DapSessionData *session = aocSessionData();
  if (anchor == nullptr || process == nullptr || session == nullptr) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aouLockObjectCatalogue), 2, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    if (anchor->LockFlags != 0)
      xcsFFST(3, xtrFID_INDEX(KJFN_aouLockObjectCatalogue), 1, lrcE_UNEXPECTED_ERROR, xcsInserts(),
              xcsDumpList({{"LockFlags", &anchor->LockFlags, 4}, {"QLockCount", &anchor->ObjectLockCount, 4}}), 0,
              0);
    rc = aocRequestMutex(process->CatalogueMutex);
    if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
      rc = 0;
      anchor->LockFlags |= aocLOCK_CATALOGUE;
      if (session->CatalogueUpdateInProgress != 0) {
        rc = aocReaper(context);
        if (rc != 0) rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
      } else {
        rc = lcsLinkRecover(&session->ChainUpdate);
      }
    } else if (!passed(rc)) {
      xcsFFSTUnexpectedRC(KJFN_aouLockObjectCatalogue, 0, rc);
      rc = lrcE_UNEXPECTED_ERROR;
    }
  }
  xtrFNC_EXIT(KJFN_aouLockObjectCatalogue, rc);
  return rc;
}

extern "C" ReturnCode aouUnlockObjectCatalogue(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aouUnlockObjectCatalogue);
  ReturnCode rc = 0;
  DapProcessData *process = aocProcessData();
  rc = process != nullptr ? xcsReleaseMutexSem(process->CatalogueMutex) : lrcE_UNEXPECTED_ERROR;
  if (DapThreadAnchor *anchor = aocThreadAnchor(context)) anchor->LockFlags &= ~aocLOCK_CATALOGUE;
  if (!passed(rc)) {
    xcsFFSTUnexpectedRC(KJFN_aouUnlockObjectCatalogue, 0, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_aouUnlockObjectCatalogue, rc);
  return rc;
}

extern "C" ReturnCode aouLocateEntry(DapContext *context, const char *name, uint32_t nameLength, uint32_t objectType,
                                     QHandle **qh) noexcept {
  xtrFNC_ENTRY(KJFN_aouLocateEntry);
  ReturnCode rc = aotLocateEntryByName(context, name, nameLength, objectType, qh);
  if (!passed(rc) && rc != arcW_OBJECT_WOUNDED && rc != arcE_OBJECT_NOT_FOUND) {
    xcsFFSTUnexpectedRC(KJFN_aouLocateEntry, 0, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_aouLocateEntry, rc);
  return rc;
}

extern "C" ReturnCode aouLocateMultipleEntryNames(DapContext *context, const char *generic, uint32_t genericLength,
                                                  uint32_t objectType, char **names, uint32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_aouLocateMultipleEntryName);
  ReturnCode rc = 0;
  char *array = nullptr;
  uint32_t found = 0, capacity = 0;
  QHandle *qh = nullptr;
  const uint32_t prefixLength = genericLength > 0 ? genericLength - 1 : 0;
  *names = nullptr;
  for (;;) {
    rc = aotLocateNextEntry(context, generic, prefixLength, objectType, &qh);
    if (rc != 0) break;
    if (found == capacity) {
      void *grown = array;
      const uint32_t bytes = (capacity + aouNAMES_GROWTH) * kqaNAME_LENGTH;
      rc = grown == nullptr ? xcsGetMem(3, xtrFID_INDEX(KJFN_aouLocateMultipleEntryName), bytes, 0, &grown)
                            : xcsReallocMem(3, xtrFID_INDEX(KJFN_aouLocateMultipleEntryName), bytes, 0, &grown);
      if (rc != 0) {
        rc = aocStorageResult(KJFN_aouLocateMultipleEntryName, 1, rc);
        break;
      }
      array = static_cast<char *>(grown);
      capacity += aouNAMES_GROWTH;
    }
    std::memcpy(array + found * kqaNAME_LENGTH, qh->Name, kqaNAME_LENGTH);
    ++found;
  }
  if (rc == arcE_OBJECT_NOT_FOUND) rc = 0;
  if (rc == 0 && found > 0) {
    *names = array;
  } else if (array != nullptr) {
    xcsFreeMem(3, array);
  }
  *count = rc == 0 ? found : 0;
  xtrFNC_EXIT(KJFN_aouLocateMultipleEntryName, rc);
  return rc;
}

extern "C" ReturnCode aouObtainRealName(DapContext *context, const char *name, uint32_t nameLength,
                                        uint32_t objectType, uint32_t qidHash, uint32_t qidCounter, char *buffer,
                                        uint32_t bufferLength) noexcept {
  xtrFNC_ENTRY(KJFN_aouObtainRealName);
  ReturnCode rc = arcE_BAD_PARAMETER;
  if (buffer != nullptr && bufferLength > adhNAME_BUFFER_LENGTH - 1) {
    std::memset(buffer, 0, bufferLength);
    for (const FileKind &k : kFileKinds) {
      if (k.type != (objectType & 0xFFFFu)) continue;
      const char *n = k.fixedName != nullptr ? k.fixedName : name;
      const uint32_t l = k.fixedName != nullptr ? static_cast<uint32_t>(std::strlen(k.fixedName)) : nameLength;
      char path[adhNAME_BUFFER_LENGTH];
      rc = adhTranslateName(context, k.directory, n, l, k.subName, qidHash, qidCounter, path);
      std::memcpy(buffer, path, sizeof path);
      break;
    }
  }
  xtrFNC_EXIT(KJFN_aouObtainRealName, rc);
  return rc;
}

extern "C" ReturnCode aocMarkDamagedObject(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aocMarkDamagedObject);
  ReturnCode rc = 0;
  if ((qh->Flags & aocF_DAMAGED) == 0) {
    const char *word = type_word(qh->ObjectType);
    if (word == nullptr) {
      xcsFFST(3, xtrFID_INDEX(KJFN_aocMarkDamagedObject), 0, xecF_E_UNEXPECTED_SWITCH, xcsInserts(qh->ObjectType),
              nullptr, 0, 0);
      rc = lrcE_UNEXPECTED_ERROR;
    } else {
      char name[kqaNAME_LENGTH + 1] = {};
      for (uint32_t i = 0; i < kqaNAME_LENGTH && qh->Name[i] != ' ' && qh->Name[i] != '\0'; ++i) name[i] = qh->Name[i];
      if (name[0] == '\0' && labpSessionAnchor != nullptr)
        std::snprintf(name, sizeof name, "%s", labpSessionAnchor->QMNameString);
      xcsDisplayMessageForSubpool(context->Subpool, arcW_OBJECT_WOUNDED, xcsInserts(0, 0, name, word), 0xF0000010u);
      qh->Flags |= aocF_DAMAGED;
      // Getters waiting on a damaged local queue must fail rather than wait on.
      if (qh->ObjectType == apiOT_LOCAL_QUEUE) kpiTickleOnDamage(context, qh->Self);
    }
  }
  xtrFNC_EXIT(KJFN_aocMarkDamagedObject, rc);
  return rc;
}
