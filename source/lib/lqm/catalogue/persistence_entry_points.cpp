/*
 * The persistence interface's own entry points: a connection's attach and
 * detach, the unit of work's forwarders to the transaction manager, the log
 * write of the XA coordinator, damage by name, and the translation between
 * object names and stored file names.
 *
 * Locks: the catalogue mutex around the process's attach count (in
 * aocAttachContext and aocDetachContext); the catalogue lock for damage by
 * name and for real names, unless the caller holds it already.
 *
 * Crash: an attach that fails part way detaches what it attached; a process
 * that dies attached leaves its thread anchor in the QueueSet, where nothing
 * refers to it once its connections are gone.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/dead_connections.h"
#include "lqm/transactions/transaction_associations.h"
#include "lqm/transactions/transaction_listing.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/unit_of_work.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kLowMask = 0xFFFFu;

// Storage, resource, unexpected and stop codes pass every layer of the catalogue unchanged.
constexpr auto always_passed = aocAlwaysPassed;

ReturnCode filter(FunctionId fid, ReturnCode rc, std::initializer_list<ReturnCode> passed = {}) {
  if (always_passed(rc)) return rc;
  for (ReturnCode p : passed)
    if (rc == p) return rc;
  xcsFFSTUnexpectedRC(fid, 0, rc);
  return lrcE_UNEXPECTED_ERROR;
}

bool transactions_up() {
  DapSessionData *s = aocSessionData();
  return s != nullptr && (s->State & aocSTATE_TRANSACTIONS_UP) != 0;
}

// Holds the catalogue lock for the span of a call unless the thread holds the catalogue mutex already.
struct CatalogueHold {
  DapContext *context;
  bool taken = false;
  ReturnCode Take() {
    uint32_t owned = 0;
    DapProcessData *p = aocProcessData();
    ReturnCode rc = p != nullptr ? xcsQueryMutexSem(p->CatalogueMutex, &owned) : lrcE_UNEXPECTED_ERROR;
    if (rc != 0 || owned == 1) return rc;
    rc = aouLockObjectCatalogue(context);
    taken = rc == 0;
    return rc;
  }
  ReturnCode Release(ReturnCode rc) {
    if (taken) rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
    taken = false;
    return rc;
  }
};

}  // namespace

extern "C" ReturnCode apiInitialise(DapContext *context) noexcept {
  xtrCEI_ENTRY(KJFN_apiInitialise);
  ReturnCode rc = aocAttachContext(context);
  bool files = false, log = false, transactions = false;
  if (rc == 0) {
    rc = adhInitialise(context);
    files = rc == 0;
  }
  if (rc == 0) {
    rc = almInitialise(context);
    log = rc == 0;
  }
  if (rc == 0) {
    rc = atmInitialise(context);
    transactions = rc == 0;
  }
  if (rc == 0) rc = aqmInitialise(context);
  if (rc != 0 && aocThreadAnchor(context) != nullptr) {
    if (transactions) atmTerminate(context);
    if (log) almTerminate(context);
    if (files) adhTerminate(context);
    aocDetachContext(context);
  }
  rc = filter(KJFN_apiInitialise, rc);
  xtrCEI_EXIT(KJFN_apiInitialise, rc);
  return rc;
}

extern "C" ReturnCode apiTerminate(DapContext *context) noexcept {
  xtrCEI_ENTRY(KJFN_apiTerminate);
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  DapProcessData *process = aocProcessData();
  // A unit of work still in progress is ended first; when it cannot be, the connection keeps its anchor.
  if (aocThreadAnchor(context) != nullptr && transactions_up()) rc = atmQueryActive(context);
  if (rc == 0 && process != nullptr && zutFromLocalAddress(process->CatalogueSetControl) != nullptr) {
    xcsRelinquishMutexSems(context->Subpool, 0);
    if (aocThreadAnchor(context) != nullptr) {
      aqmTerminate(context);
      atmTerminate(context);
      almTerminate(context);
      adhTerminate(context);
    }
    rc = aocDetachContext(context);
  } else if (session != nullptr && (process == nullptr || process->AttachCount <= 1)) {
    // Other contexts of this process still use the process's one connection to each set.
    xcsDisconnectSharedMem(session->TransactionSet);
    xcsDisconnectSharedMem(session->QueueSet);
    xcsDisconnectSharedMem(session->CatalogueSet);
  }
  xtrCEI_EXIT(KJFN_apiTerminate, rc);
  return rc;
}

extern "C" ReturnCode apiEndDeadConnection(DapContext *context, HSHMEMB threadAnchor) noexcept {
  xtrCEI_ENTRY(KJFN_apiEndDeadConnection);
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  void *address = nullptr;
  DapThreadAnchor *dead = nullptr;
  if (session != nullptr && threadAnchor.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&threadAnchor, &address) == 0 &&
      address != nullptr && std::memcmp(static_cast<DapThreadAnchor *>(address)->StrucId, aocTHREAD_ANCHOR_EYE, 4) == 0)
    dead = static_cast<DapThreadAnchor *>(address);
  if (dead != nullptr && transactions_up()) {
    // A connection of this process of its own, so that the dead one's files, locks and log
    // attachment, which were its process's, are never used; prepared units stay in doubt.
    DapContext cleaner{};
    cleaner.Subpool = context->Subpool;
    cleaner.Subpool2 = context->Subpool2;
    cleaner.ThreadId = context->ThreadId;
    cleaner.Options = context->Options | atxCONTEXT_KEEP_PREPARED;
    rc = apiInitialise(&cleaner);
    if (rc == 0) {
      rc = atmEndDeadConnection(&cleaner, dead);
      // As apiTerminate, but for the thread's other mutexes, which are not the cleaner's to give back.
      aqmTerminate(&cleaner);
      atmTerminate(&cleaner);
      almTerminate(&cleaner);
      adhTerminate(&cleaner);
      rc = aocCombineCodes(rc, aocDetachContext(&cleaner));
    }
    // The store's log-space handle goes with it: a reservation left on it would hold log space.
    if (rc == 0 && !xstIsNullHQC(dead->Store.SpaceHdl)) {
      const HQC space = dead->Store.SpaceHdl;
      dead->Store.SpaceHdl = NULL_HQC;
      rc = almReleaseSpaceHdl(context, space);
    }
    if (rc == 0) {
      std::memcpy(dead->StrucId, "?TAB", 4);
      rc = xcsFreeMemBlock(session->QueueSet, threadAnchor);
      if (rc != 0 && !xcsIsStopCode(rc)) rc = aocStorageResult(KJFN_apiEndDeadConnection, 1, rc);
    }
  }
  rc = filter(KJFN_apiEndDeadConnection, rc);
  xtrCEI_EXIT(KJFN_apiEndDeadConnection, rc);
  return rc;
}

extern "C" ReturnCode apiSyncPoint(DapContext *context, XTranid *tranid, int32_t rmid, int32_t flags,
                                   int32_t action) noexcept {
  xtrCEI_ENTRY(KJFN_apiSyncPoint);
  ReturnCode rc = atmSyncPoint(context, tranid, rmid, flags, action);
  if (tranid == nullptr) {
    if (rc == arcE_XAER_NOTA) {
      rc = 0;
    } else if (rc == arcI_XA_RBROLLBACK || rc == arcI_XA_RBTIMEOUT) {
      // A commit that the transaction manager had to back out tells the caller so.
      rc = action == 4 ? lrcW_BACKED_OUT : 0u;
    } else {
      rc = filter(KJFN_apiSyncPoint, rc);
    }
  }
  xtrCEI_EXIT(KJFN_apiSyncPoint, rc);
  return rc;
}

extern "C" ReturnCode apiQueryActive(DapContext *context) noexcept {
  xtrCEI_ENTRY(KJFN_apiQueryActive);
  const ReturnCode rc = transactions_up() && aocThreadAnchor(context) != nullptr ? atmQueryActive(context) : 0u;
  xtrCEI_EXIT(KJFN_apiQueryActive, rc);
  return rc;
}

extern "C" ReturnCode apiRollbackAssociations(DapContext *context) noexcept {
  xtrCEI_ENTRY(KJFN_apiRollbackAssociations);
  const ReturnCode rc =
      transactions_up() && aocThreadAnchor(context) != nullptr ? atmRollbackAssociations(context) : 0u;
  xtrCEI_EXIT(KJFN_apiRollbackAssociations, rc);
  return rc;
}

extern "C" ReturnCode apiSyncPointCheck(DapContext *context) noexcept {
  xtrCEI_ENTRY(KJFN_apiSyncPointCheck);
  const ReturnCode rc = transactions_up() ? atmSyncPointCheck(context) : arcE_SYNCPOINT_NOT_AVAILABLE;
  xtrCEI_EXIT(KJFN_apiSyncPointCheck, rc);
  return rc;
}

extern "C" ReturnCode apiQuerySyncFree(DapContext *context) noexcept {
  xtrCEI_ENTRY(KJFN_apiQuerySyncFree);
  const ReturnCode rc = transactions_up() ? atmQuerySyncFree(context) : arcE_SYNCPOINT_NOT_AVAILABLE;
  xtrCEI_EXIT(KJFN_apiQuerySyncFree, rc);
  return rc;
}

extern "C" ReturnCode apiMarkForRollback(DapContext *context) noexcept {
  xtrCEI_ENTRY(KJFN_apiMarkForBackout);
  const ReturnCode rc = atmMarkForRollback(context);
  xtrCEI_EXIT(KJFN_apiMarkForBackout, rc);
  return rc;
}

// A null string reaches the transaction manager as an empty one.
extern "C" ReturnCode apiOpenRMI(DapContext *context, char *openString, int32_t rmid, int32_t flags) noexcept {
  xtrCEI_ENTRY(KJFN_apiOpenRMI);
  const ReturnCode rc = atmOpenRMI(context, openString != nullptr ? openString : "", rmid, flags);
  xtrCEI_EXIT(KJFN_apiOpenRMI, rc);
  return rc;
}

extern "C" ReturnCode apiCloseRMI(DapContext *context, char *closeString, int32_t rmid, int32_t flags) noexcept {
  xtrCEI_ENTRY(KJFN_apiCloseRMI);
  const ReturnCode rc = atmCloseRMI(context, closeString != nullptr ? closeString : "", rmid, flags);
  xtrCEI_EXIT(KJFN_apiCloseRMI, rc);
  return rc;
}

extern "C" ReturnCode apiEnquireTransactions(DapContext *context, uint32_t stateMask, uint32_t length,
                                             uint32_t options, void *buffer, int32_t *count) noexcept {
  xtrCEI_ENTRY(KJFN_apiEnquireTransactions);
  const ReturnCode rc = atmEnquireTransactions(context, stateMask, length, options, buffer, count);
  xtrCEI_EXIT(KJFN_apiEnquireTransactions, rc);
  return rc;
}

extern "C" ReturnCode apiResolveTransaction(DapContext *context, const void *record, int32_t action) noexcept {
  xtrCEI_ENTRY(KJFN_apiResolveTransaction);
  const ReturnCode rc = atmResolveTransaction(context, record, action);
  xtrCEI_EXIT(KJFN_apiResolveTransaction, rc);
  return rc;
}

extern "C" ReturnCode apiTranNumFromXTranid(DapContext *context, const XTranid *tranid, TranNum *number) noexcept {
  xtrCEI_ENTRY(KJFN_apiTranNumFromXTranid);
  const ReturnCode rc = atmTranNumFromXTranid(context, tranid, number);
  xtrCEI_EXIT(KJFN_apiTranNumFromXTranid, rc);
  return rc;
}

extern "C" ReturnCode apiAllocateTranNum(DapContext *context, TranNum *number) noexcept {
  xtrCEI_ENTRY(KJFN_apiAllocateTranNum);
  const ReturnCode rc = atmAllocTranNum(context, number);
  xtrCEI_EXIT(KJFN_apiAllocateTranNum, rc);
  return rc;
}

extern "C" ReturnCode apiWriteLogRecord(DapContext *context, uint32_t owner, uint32_t type, const XID *xid,
                                        uint32_t flags, uint32_t pieces, const void *const *addresses,
                                        const uint32_t *lengths) noexcept {
  xtrCEI_ENTRY(KJFN_apiWriteLogRecord);
  DapSessionData *s = aocSessionData();
  ALRH h{};
  std::memcpy(h.Eyecatcher, almALRH_EYE, 4);
  h.Version = almALRH_VERSION;
  h.LogRecdOwnr = owner;
  h.LogRecdType = type;
  h.Qid = NULL_QID;
  if (xid == nullptr) {
    if (s != nullptr) std::memcpy(&h.Tranid, s->NullXTranid, sizeof h.Tranid);
  } else {
    auto *t = reinterpret_cast<uint8_t *>(&h.Tranid);
    const uint32_t two = 2;
    std::memcpy(t, &two, 4);
    std::memcpy(t + 4, &two, 4);
    std::memcpy(t + 8, &xid->FormatId, 4);
    std::memcpy(t + 12, &xid->GtridLength, 4);
    std::memcpy(t + 16, &xid->BqualLength, 4);
    // Lengths come from the coordinator's own records; bounded all the same by what the identifier holds.
    int64_t n = static_cast<int64_t>(xid->GtridLength) + xid->BqualLength;
    if (n < 0) n = 0;
    if (n > static_cast<int64_t>(sizeof xid->Data)) n = sizeof xid->Data;
    std::memcpy(t + 20, xid->Data, static_cast<size_t>(n));
  }
  LSN lsn{};
  const ReturnCode rc = almLogIt(context, &h, flags & (almLOG_FORCE | almLOG_COUNT), pieces, addresses, lengths, 0,
                                 NULL_HQC, &lsn);
  xtrCEI_EXIT(KJFN_apiWriteLogRecord, rc);
  return rc;
}

extern "C" ReturnCode apiMarkDamagedObject(DapContext *context, const char *name, uint32_t objectType) noexcept {
  xtrCEI_ENTRY(KJFN_apiMarkDamagedObject);
  ReturnCode rc = 0;
  const uint32_t low = objectType & kLowMask;
  CatalogueHold hold{context};
  if (objectType != apiOT_Q_MGR && objectType != apiOT_AUTH_ADMIN && objectType != apiOT_CATALOGUE)
    rc = hold.Take();
  if (rc == 0) {
    if (low != apiOT_QUEUE && low != apiOT_PROCESS && low != apiOT_Q_MGR && low != apiOT_NAMELIST) {
      xtrPARMS(KJFN_apiMarkDamagedObject, 0, "Incorrect object type parameter '%lx'", static_cast<unsigned long>(low));
      rc = arcE_BAD_PARAMETER;
    } else {
      QHandle *qh = nullptr;
      const ReturnCode found =
          aocEnquireObject(context, name, kqaNAME_LENGTH, objectType, nullptr, &qh, aocENQUIRE_KEEP_OBJECT);
      rc = found == arcW_OBJECT_WOUNDED || found == arcE_OBJECT_NOT_FOUND ? found
                                                                           : filter(KJFN_apiMarkDamagedObject, found);
      if (rc == 0) rc = aocMarkDamagedObject(context, qh);
      // The enquiry left the object locked on these two answers, whatever the mark then
      // answered: the lock goes back on every path, and a failed mark stays the result.
      if (found == 0 || found == arcW_OBJECT_WOUNDED) rc = aocCombineCodes(rc, aocUnlockQHandle(context, qh));
    }
  }
  rc = hold.Release(rc);
  xtrCEI_EXIT(KJFN_apiMarkDamagedObject, rc);
  return rc;
}

extern "C" ReturnCode apiEnquireRealName(DapContext *context, const char *name, uint32_t objectType, char *location,
                                         uint32_t *locationLength, char *realName, uint32_t *realNameLength,
                                         char *kind, uint32_t *kindLength) noexcept {
  xtrCEI_ENTRY(KJFN_apiEnquireRealName);
  ReturnCode rc = 0;
  const uint32_t low = objectType & kLowMask;
  const bool named = low == apiOT_QUEUE || low == apiOT_PROCESS || low == apiOT_NAMELIST;
  CatalogueHold hold{context};
  if (objectType != apiOT_Q_MGR && objectType != apiOT_AUTH_ADMIN && objectType != apiOT_CATALOGUE) rc = hold.Take();
  if (rc == 0)
    rc = aocEnquireRealName(context, name, named ? kqaNAME_LENGTH : 0u, objectType, location, locationLength,
                            realName, realNameLength, kind, kindLength);
  rc = hold.Release(rc);
  xtrCEI_EXIT(KJFN_apiEnquireRealName, rc);
  return rc;
}

extern "C" ReturnCode apiEnquireKJName(DapContext *context, const char *directory, const char *storedName,
                                       char objectName[48], uint32_t *objectType) noexcept {
  xtrCEI_ENTRY(KJFN_apiEnquireKJName);
  const ReturnCode rc = aocEnquireKJName(context, directory, storedName, objectName, objectType);
  xtrCEI_EXIT(KJFN_apiEnquireKJName, rc);
  return rc;
}
