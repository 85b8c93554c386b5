/*
 * Fakes of the persistence interface (persistence_fakes.h); the XA
 * coordinator's are in coordinator_fakes.cpp.
 */
#include "persistence_fakes.h"

#include <cstdio>
#include <cstring>

#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/live_queues.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"

namespace kjmtest {

// Built on first use, one per process. The entry points below read their answers from it and
// append their calls to it.
PersistenceFakes &Persistence() {
  static PersistenceFakes fakes;
  return fakes;
}

std::vector<std::string> PersistenceFakes::Names() const {
  std::vector<std::string> names;
  for (const PersistenceCall &c : calls) names.push_back(c.name);
  return names;
}

size_t PersistenceFakes::Count(const std::string &name) const {
  size_t n = 0;
  for (const PersistenceCall &c : calls) n += c.name == name ? 1 : 0;
  return n;
}

// Searches from the newest call back, so the latest argument wins. Calls that have no mode or
// action were recorded with 0, which keeps them apart from the -1 for no call.
int64_t PersistenceFakes::Last(const std::string &name) const {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->name == name) return it->argument;
  return -1;
}

}  // namespace kjmtest

using kjmtest::Persistence;

namespace {
// Notes the call and hands the result through, so an entry point can record and answer in one
// statement. Failing answers are recorded like successful ones.
ReturnCode record(const char *name, int64_t argument, ReturnCode result) {
  Persistence().calls.push_back({name, argument});
  return result;
}

// Turns a shared memory handle into this process's address for it, or null when the conversion
// fails. The handle is taken by value because the conversion wants a pointer to it.
QHandle *address_of(HSHMEMB block) {
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&block, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
}
}  // namespace

extern "C" ReturnCode apiStartup(DapContext *, const char *, const char *, const char *) noexcept {
  return record("apiStartup", 0, Persistence().startup);
}
extern "C" ReturnCode apiShutdown(DapContext *, uint32_t mode) noexcept {
  return record("apiShutdown", mode, Persistence().shutdown);
}
extern "C" ReturnCode apiInitialise(DapContext *) noexcept { return record("apiInitialise", 0, 0); }
extern "C" ReturnCode apiTerminate(DapContext *) noexcept { return record("apiTerminate", 0, 0); }

// Without apiLOCK_OBJECT only the handle is checked and no mutex is taken. The call is not added
// to calls; only the recoveries it starts are counted.
extern "C" __attribute__((weak)) ReturnCode apiLockQHandle(DapContext *context, HSHMEMB qhandle, uint32_t flags) noexcept {
  QHandle *qh = address_of(qhandle);
  if (qh == nullptr) return lrcE_UNEXPECTED_ERROR;
  if ((flags & apiLOCK_OBJECT) != 0) {
    const ReturnCode taken = aocRequestMutex(qh->Mutex);
    // The owner-died code still means that the mutex is now held, so it goes on to the check for
    // unfinished work.
    if (taken != 0 && taken != xecL_W_SEM_OWNER_DIED) return lrcE_UNEXPECTED_ERROR;
    // Looked at only under the mutex: no live holder can then be halfway through an update, so an
    // operation still marked here was left behind.
    if (kqiLiveQueue(qh)->Magic.Operation != kqiMAGIC_NONE) {
      ++Persistence().recoveries;
      return kpiRecoverByMagic(context, qhandle);
    }
  }
  return 0;
}

// Must be given the same flags as the lock, because the mutex is released only when apiLOCK_OBJECT
// is set.
extern "C" __attribute__((weak)) ReturnCode apiUnlockQHandle(DapContext *, HSHMEMB qhandle, uint32_t flags) noexcept {
  QHandle *qh = address_of(qhandle);
  if (qh == nullptr) return lrcE_UNEXPECTED_ERROR;
  if ((flags & apiLOCK_OBJECT) != 0 && xcsReleaseMutexSem(qh->Mutex) != 0) return lrcE_UNEXPECTED_ERROR;
  return 0;
}

extern "C" __attribute__((weak)) ReturnCode apiEnquireObject(DapContext *context, const char *name, uint32_t objectType,
                                                             void *attributes, HSHMEMB *qhandle,
                                                             uint32_t lockMode) noexcept {
  Persistence().calls.push_back({"apiEnquireObject", objectType});
  QHandle *qh = nullptr;
  // The catalogue lock covers the lookup alone and is released whether or not the name was found.
  // It is given up before the object mutex is requested, so this routine does not hold the two
  // together.
  ReturnCode rc = aouLockObjectCatalogue(context);
  if (rc == 0) {
    rc = aotLocateEntryByName(context, name, 48, objectType, &qh);
    aouUnlockObjectCatalogue(context);
  }
  if (rc == 0 && qhandle != nullptr) *qhandle = qh->Self;
  // The caller's buffer must have room for AttributesLength bytes, which is the object's own
  // length and not one the caller passes.
  if (rc == 0 && attributes != nullptr) std::memcpy(attributes, &qh->Attributes, qh->AttributesLength);
  // Comes last, so when the lock fails the handle and attributes have already been filled in.
  if (rc == 0 && (lockMode & apiENQUIRE_OBJECT_LOCK) != 0) rc = apiLockQHandle(context, qh->Self, apiLOCK_OBJECT);
  return rc;
}

extern "C" ReturnCode apiDeleteObjectList(DapContext *, ObjectList *) noexcept {
  return record("apiDeleteObjectList", 0, 0);
}
extern "C" ReturnCode apiSyncPoint(DapContext *, XTranid *, int32_t, int32_t, int32_t action) noexcept {
  // Lets one phase fail while the others succeed: with syncPointAction 2, action 2 gets
  // syncPointAnswer and action 1 gets syncPoint. The default of 0 matches none of the actions 1 to
  // 5.
  const ReturnCode rc = action == Persistence().syncPointAction ? Persistence().syncPointAnswer : Persistence().syncPoint;
  // The file is opened and closed for each line, so lines reach it at once and stay in call order
  // with those of another writer to the same file, such as almForceLog. If it cannot be opened,
  // the line is left out and the answer stays the same.
  if (!Persistence().journal.empty())
    if (FILE *j = std::fopen(Persistence().journal.c_str(), "a")) {
      std::fprintf(j, "store%d rmid=0 flags=- rc=0x%X\n", action, rc);
      std::fclose(j);
    }
  return record("apiSyncPoint", action, rc);
}
extern "C" ReturnCode apiQueryActive(DapContext *) noexcept {
  return record("apiQueryActive", 0, Persistence().queryActive);
}
extern "C" ReturnCode apiRollbackAssociations(DapContext *) noexcept {
  return record("apiRollbackAssociations", 0, 0);
}
