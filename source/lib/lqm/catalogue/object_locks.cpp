/*
 * Object locks with the repair of interrupted updates, the object doctor
 * and the reaper (object_locks.h).
 *
 * Locks: the catalogue lock (catalogue mutex) before object mutexes before
 * the transaction-table lock; apiLockQHandle gives up the object mutex while
 * the transaction manager repairs (atmTherapy takes the commit and table
 * locks itself) and takes it again afterwards. The reaper runs with the
 * catalogue lock held by its caller.
 *
 * Crash: every repair here is idempotent, so a process that dies repairing
 * leaves work the next locker repeats; only a reaper that dies at work (stage
 * bit 0x100 left set) cannot be trusted again and stops the queue manager.
 */
#include <csetjmp>
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_log_records.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_data_files.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/transactions/transaction_neighbours.h"
#include "dates.h"
#include "mutex_semaphores.h"
#include "recovery.h"
#include "control_blocks.h"
#include "shared_memory_sets.h"
#include "signals.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr uint32_t kLowMask = 0xFFFFu;

// Storage, resource, unexpected and stop codes pass every layer of the catalogue unchanged.
constexpr auto always_passed = aocAlwaysPassed;

ReturnCode unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

void count_lock(DapContext *context) {
  if (DapThreadAnchor *a = aocThreadAnchor(context)) {
    a->LockFlags |= aocLOCK_OBJECT;
    ++a->ObjectLockCount;
  }
}

void count_release(DapContext *context) {
  if (DapThreadAnchor *a = aocThreadAnchor(context)) {
    if (a->ObjectLockCount > 0) --a->ObjectLockCount;
    if (a->ObjectLockCount == 0) a->LockFlags &= ~aocLOCK_OBJECT;
  }
}

uint32_t magic_operation(const QHandle *qh) {
  uint32_t op;
  std::memcpy(&op, qh->Kernel + aocMAGIC_OPERATION_OFFSET, sizeof op);
  return op;
}

bool restarting() {
  DapSessionData *s = aocSessionData();
  return s == nullptr || (s->State & aocSTATE_REDO_DONE) == 0;
}

void set_stage(QHandle *qh, uint32_t stage) { qh->Flags = (qh->Flags & ~aocF_STAGE_MASK) | stage; }

void report_doctor(DapContext *context, QHandle *qh, uint32_t probe, ReturnCode rc, uint32_t logIt) {
  xcsFFST(3, xtrFID_INDEX(KJFN_aocObjectDoctor), probe, rc, xcsInserts(rc),
          xcsDumpList({{"Q Handle", qh, sizeof *qh}, {"Thread Data", context, 84}, {"Log It ?", &logIt, 4}}), 0, 0);
}

// Date and time as the records keep them: "yyyy-mm-dd  " and "hh.mm.ss".
void now(char date[kqaDATE_LENGTH], char time[kqaTIME_LENGTH]) { xcsQueryDateTime(xcsTIME_LOCAL, date, time); }

void blanks(uint8_t *record, uint32_t offset, uint32_t length) { std::memset(record + offset, ' ', length); }
void word(uint8_t *record, uint32_t offset, int32_t value) { std::memcpy(record + offset, &value, 4); }

}  // namespace

// A queue-manager record of version 1, 2 or 3 gains the fields of version 4.
extern "C" void aocUpgradeQMgrRecord(QHandle *qh) noexcept {
  uint8_t *r = qh->Attributes.Bytes;
  uint32_t version;
  std::memcpy(&version, r + 4, 4);
  if (version <= 2) {
    word(r, 328, 1);
    word(r, 332, 0);
    word(r, 336, 0);
    blanks(r, 340, 128);
  }
  blanks(r, 468, 128);
  blanks(r, 596, 32);
  blanks(r, 628, 48);
  blanks(r, 676, 48);
  char date[kqaDATE_LENGTH], time[kqaTIME_LENGTH];
  now(date, time);
  std::memcpy(r + 724, date, sizeof date);
  std::memcpy(r + 736, time, sizeof time);
  std::memcpy(r + 744, date, sizeof date);
  std::memcpy(r + 756, time, sizeof time);
  blanks(r, 764, 48);
  char id[48];
  uint32_t n = 0;
  for (; n < 26 && n < kqaNAME_LENGTH && qh->Attributes.QMgr.ObjectName[n] != ' ' &&
         qh->Attributes.QMgr.ObjectName[n] != '\0';
       ++n)
    id[n] = qh->Attributes.QMgr.ObjectName[n];
  id[n++] = '_';
  std::memcpy(id + n, date, 10);
  n += 10;
  id[n++] = '_';
  std::memcpy(id + n, time, sizeof time);
  n += sizeof time;
  std::memcpy(r + 764, id, n);
  word(r, 812, 100);
  word(r, 4, 4);
  qh->AttributesLength = kqaQMGR_LENGTH;
}

namespace {

// Stage 0x200: the record read from the file and checked. *upgraded: the file is to be rewritten.
ReturnCode reload(DapContext *context, QHandle *qh, uint32_t logIt, bool *upgraded) {
  const uint32_t type = qh->ObjectType & kLowMask;
  const bool qmgrAfterRestart = type == apiOT_Q_MGR && !restarting();
  ReturnCode rc = aodRead(context, qh);
  if (rc == arcE_OBJECT_MISSING || rc == arcE_FILE_ERROR) {
    if (qmgrAfterRestart) {
      report_doctor(context, qh, 1, rc, logIt);
      return xecSTOP_ALL;
    }
    aocMarkDamagedObject(context, qh);
    return arcE_OBJECT_DAMAGED;
  }
  if (rc != 0) return always_passed(rc) ? rc : unexpected(KJFN_aocObjectDoctor, 2, rc);
  const AttrsHead &head = qh->Attributes.Head;
  switch (type) {
    case apiOT_PROCESS:
      if (std::memcmp(head.EyeCatcher, kqaPROCESS_EYE, 4) != 0) {
        rc = arcE_OBJECT_DAMAGED;
      } else if (head.Version != kqaPROCESS_VERSION) {
        // Older records have no alteration stamp: memory shows the time of reading.
        now(qh->Attributes.Process.AlterationDate, qh->Attributes.Process.AlterationTime);
      }
      break;
    case apiOT_NAMELIST:
      if (std::memcmp(head.EyeCatcher, kqaNAMELIST_EYE, 4) != 0) rc = arcE_OBJECT_DAMAGED;
      break;
    case apiOT_Q_MGR:
      if (std::memcmp(head.EyeCatcher, kqaQMGR_EYE, 4) != 0) {
        rc = qmgrAfterRestart ? xecSTOP_ALL : arcE_OBJECT_DAMAGED;
      } else if (head.Version < kqaQMGR_VERSION) {
        aocUpgradeQMgrRecord(qh);
        *upgraded = true;
      }
      break;
    default: return unexpected(KJFN_aocObjectDoctor, 3, arcE_BAD_PARAMETER);
  }
  if (rc != 0) {
    report_doctor(context, qh, 4, rc, logIt);
    aocMarkDamagedObject(context, qh);
  }
  return rc;
}

// Stage 0x400: the record logged (when asked) and written to the file.
ReturnCode rewrite(DapContext *context, QHandle *qh, uint32_t logIt) {
  const bool qmgrAfterRestart = (qh->ObjectType & kLowMask) == apiOT_Q_MGR && !restarting();
  if (logIt == 1 && aocLogUp()) {
    ReturnCode r = aocLogUpdateAttributes(context, qh);
    if (r != 0) {
      if (r == arcE_LOGGING_ERROR) {
        report_doctor(context, qh, 5, r, logIt);
        r = xecSTOP_ALL;
      } else if (!always_passed(r)) {
        r = unexpected(KJFN_aocObjectDoctor, 5, r);
      }
      // The update was not logged, so it must not reach the file: memory goes back to what the file holds.
      set_stage(qh, aocF_STAGE_INCOMPLETE);
      return aocCombineCodes(r, aocObjectDoctor(context, qh, logIt));
    }
  }
  ReturnCode rc = aodWrite(context, qh);
  if (rc == arcE_FILE_ERROR || rc == lrcE_Q_SPACE_NOT_AVAILABLE || rc == arcE_OBJECT_MISSING) {
    if (qmgrAfterRestart) {
      report_doctor(context, qh, 6, rc, logIt);
      return xecSTOP_ALL;
    }
    aocMarkDamagedObject(context, qh);
    return arcE_OBJECT_DAMAGED;
  }
  if (rc == 0) set_stage(qh, aocF_STAGE_SYNCED);
  return rc;
}

// Undoes the table's half-done relink recorded in the session area.
ReturnCode roll_back_relink(DapSessionData *session) { return lcsLinkRecover(&session->ChainUpdate); }

ReturnCode reap(DapContext *context, DapSessionData *session) {
  const uint32_t stage = session->CatalogueUpdateInProgress;
  session->CatalogueUpdateInProgress = stage | aocUPDATE_REAPING;
  QHandle *qh = nullptr;
  void *address = nullptr;
  if (session->UpdateObject.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&session->UpdateObject, &address) == 0)
    qh = static_cast<QHandle *>(address);
  ReturnCode rc = 0;
  if (stage != 0 && stage != aocUPDATE_UNLINKED && qh == nullptr) {
    rc = xecSTOP_ALL;
  } else {
    switch (stage) {
      case 0: rc = roll_back_relink(session); break;
      case aocUPDATE_CREATED: {
        // The creation did not complete: it is undone, the QHandle kept marked deleted for a walk to reclaim.
        std::memset(&session->ChainUpdate, 0, sizeof session->ChainUpdate);
        const bool operation = (qh->Flags & aocF_OPERATION) != 0;
        qh->Flags |= aocF_OPERATION;
        rc = aocDeleteObject(context, qh, aocDELETE_INTERFACE);
        // No longer being created: what is left is a deleted object for the next walk to reclaim.
        qh->Flags &= ~aocF_CREATING;
        if (!operation) qh->Flags &= ~aocF_OPERATION;
        break;
      }
      case aocUPDATE_COMPLETING: rc = aocCompleteCreation(context, qh, aocCREATE_LOG | aocCREATE_CLEAR_DAMAGE); break;
      case aocUPDATE_DELETING:
        rc = roll_back_relink(session);
        if (rc == 0) rc = aocDeleteObject(context, qh, aocDELETE_INTERFACE);
        break;
      case aocUPDATE_UNLINKED: std::memset(&session->ChainUpdate, 0, sizeof session->ChainUpdate); break;
      default: rc = xecSTOP_ALL;
    }
  }
  if (rc != 0) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aocReaper), 3, xecSTOP_ALL, xcsInserts(rc, stage), nullptr, 0, 0);
    // Left for the next catalogue lock to try again.
    session->CatalogueUpdateInProgress = stage;
    return xecSTOP_ALL;
  }
  session->CatalogueUpdateInProgress = 0;
  session->UpdateObject = NULL_HSHMEMB;
  return 0;
}

}  // namespace

extern "C" QHandle *aocQHandleOf(FunctionId fid, HSHMEMB qhandle) noexcept {
  void *address = nullptr;
  const ReturnCode rc = qhandle.Set.Valid == 0 ? xecF_E_INVALID_PARAMETER_VALUE : xcsHSHMEMBtoPTRFn(&qhandle, &address);
  auto *qh = static_cast<QHandle *>(address);
  if (rc != 0 || qh == nullptr || std::memcmp(qh->StrucId, aotQHANDLE_EYE, 4) != 0) {
    xcsFFST(3, xtrFID_INDEX(fid), 30, xecF_E_UNEXPECTED_RC, xcsInserts(rc),
            xcsDumpList({{"QHandle handle", &qhandle, sizeof qhandle}}), 0, 0);
    return nullptr;
  }
  return qh;
}

extern "C" ReturnCode aocHash(DapContext *context, const void *bytes, uint32_t length, uint32_t *hash) noexcept {
  xtrFNC_ENTRY(KJFN_aocHash);
  // One hash for names and transaction identifiers: both pick buckets that outlive the process.
  const ReturnCode rc = aouHash(context, bytes, length, hash);
  xtrFNC_EXIT(KJFN_aocHash, rc);
  return rc;
}

extern "C" void aocCheckLockOrder(DapContext *context, FunctionId fid) noexcept {
  DapThreadAnchor *a = aocThreadAnchor(context);
  if (a == nullptr || a->LockFlags == 0) return;
  if ((a->LockFlags & (aocLOCK_CATALOGUE | aocLOCK_COMMIT)) != 0 && (a->LockFlags & aocLOCK_TRANSACTION_TABLE) == 0)
    return;
  xcsFFST(3, xtrFID_INDEX(fid), 9, lrcE_UNEXPECTED_ERROR, xcsInserts(),
          xcsDumpList({{"LockFlags", &a->LockFlags, 4}, {"QLockCount", &a->ObjectLockCount, 4}}), 0, 0);
}

extern "C" ReturnCode aocTakeObjectMutex(DapContext *context, QHandle *qh, FunctionId fid, int *inherited) noexcept {
  aocCheckLockOrder(context, fid);
  ReturnCode rc = aocRequestMutex(qh->Mutex);
  if (inherited != nullptr) *inherited = rc == xecL_W_SEM_OWNER_DIED;
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc == 0) count_lock(context);
  return rc;
}

extern "C" ReturnCode aocReleaseObjectMutex(DapContext *context, QHandle *qh) noexcept {
  const ReturnCode rc = xcsReleaseMutexSem(qh->Mutex);
  count_release(context);
  return rc;
}

extern "C" ReturnCode aocLockQHandle(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aocLockQHandle);
  aocCheckLockOrder(context, KJFN_aocLockQHandle);
  ReturnCode rc = aocRequestMutex(qh->Mutex);
  // Any warning but a time-out means the mutex is ours.
  if ((rc & 0xFF000000u) == 0x10000000u && rc != xecL_W_TIMEOUT) rc = 0;
  if (rc == 0) {
    count_lock(context);
  } else if (!always_passed(rc)) {
    rc = unexpected(KJFN_aocLockQHandle, 0, rc);
  }
  xtrFNC_EXIT(KJFN_aocLockQHandle, rc);
  return rc;
}

extern "C" ReturnCode aocUnlockQHandle(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aocUnlockQHandle);
  ReturnCode rc = aocReleaseObjectMutex(context, qh);
  if (!always_passed(rc)) rc = unexpected(KJFN_aocUnlockQHandle, 0, rc);
  xtrFNC_EXIT(KJFN_aocUnlockQHandle, rc);
  return rc;
}

extern "C" ReturnCode apiLockQHandle(DapContext *context, HSHMEMB qhandle, uint32_t flags) noexcept {
  xtrCEI_ENTRY(KJFN_apiLockQHandle);
  ReturnCode rc = 0;
  bool catalogue = false;
  QHandle *qh = (flags & apiLOCK_OBJECT) != 0 ? aocQHandleOf(KJFN_apiLockQHandle, qhandle) : nullptr;
  if ((flags & apiLOCK_OBJECT) != 0 && qh == nullptr) {
    rc = lrcE_UNEXPECTED_ERROR;
  } else if ((flags & apiLOCK_CATALOGUE) != 0) {
    rc = aouLockObjectCatalogue(context);
    catalogue = rc == 0;
  }
  if (rc == 0 && qh != nullptr) {
    rc = aocTakeObjectMutex(context, qh, KJFN_apiLockQHandle, nullptr);
    if (rc != 0) {
      rc = unexpected(KJFN_apiLockQHandle, 1, rc);
    } else if ((qh->TranLockWord & aocTRAN_LOCK_BITS) != 0) {
      // A commit or rollback died holding the queue: the transaction manager finishes it, without our mutex.
      ReturnCode r = aocReleaseObjectMutex(context, qh);
      if (r != 0) rc = unexpected(KJFN_apiLockQHandle, 2, r);
      if (rc == 0) rc = atmTherapy(context);
      if (rc == 0 && (rc = aocTakeObjectMutex(context, qh, KJFN_apiLockQHandle, nullptr)) != 0)
        rc = unexpected(KJFN_apiLockQHandle, 3, rc);
      if (rc == 0 && (qh->TranLockWord & aocTRAN_LOCK_BITS) != 0) {
        aocReleaseObjectMutex(context, qh);
        xcsFFST(3, xtrFID_INDEX(KJFN_apiLockQHandle), 4, xecSTOP_ALL, xcsInserts(qh->TranLockWord),
                xcsDumpList({{"QHandle", qh, sizeof *qh}}), 0, 0);
        rc = xecSTOP_ALL;
      }
    }
    if (rc == 0 && magic_operation(qh) != 0) rc = kpiRecoverByMagic(context, qh->Self);
    if (rc == 0) {
      const uint32_t type = qh->ObjectType & kLowMask;
      if ((qh->Flags & aocF_DAMAGED) != 0) {
        rc = arcW_OBJECT_WOUNDED;
      } else if (type == apiOT_QUEUE) {
        if (qh->Store.OpWord != 0) {
          rc = aqmDoRecoverQueue(context, qh);
          if (rc == arcE_OBJECT_DAMAGED) {
            aocMarkDamagedObject(context, qh);
            rc = arcW_OBJECT_WOUNDED;
          }
        }
      } else if (type != apiOT_SCRATCH_PAD && (qh->Flags & aocF_STAGE_MASK) != aocF_STAGE_SYNCED) {
        rc = aocObjectDoctor(context, qh, 1);
        if (rc == arcE_OBJECT_DAMAGED) rc = arcW_OBJECT_WOUNDED;
      }
    }
  }
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED && !always_passed(rc)) rc = unexpected(KJFN_apiLockQHandle, 5, rc);
  // A failure after the object mutex was taken leaves it for the caller's unlock; the catalogue lock goes now.
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED && catalogue) rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
  xtrCEI_EXIT(KJFN_apiLockQHandle, rc);
  return rc;
}

extern "C" ReturnCode apiUnlockQHandle(DapContext *context, HSHMEMB qhandle, uint32_t flags) noexcept {
  xtrCEI_ENTRY(KJFN_apiUnlockQHandle);
  ReturnCode rc = 0;
  if ((flags & apiLOCK_OBJECT) != 0) {
    QHandle *qh = aocQHandleOf(KJFN_apiUnlockQHandle, qhandle);
    ReturnCode r = qh != nullptr ? aocReleaseObjectMutex(context, qh) : lrcE_UNEXPECTED_ERROR;
    if (r != 0 && qh != nullptr) r = unexpected(KJFN_apiUnlockQHandle, (flags & apiUNLOCK_ALTERNATE_PROBE) ? 1 : 0, r);
    rc = r;
  }
  if ((flags & apiLOCK_CATALOGUE) != 0) rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
  xtrCEI_EXIT(KJFN_apiUnlockQHandle, rc);
  return rc;
}

extern "C" ReturnCode aocObjectDoctor(DapContext *context, QHandle *qh, uint32_t logIt) noexcept {
  xtrFNC_ENTRY(KJFN_aocObjectDoctor);
  ReturnCode rc = 0;
  for (;;) {
    const uint32_t stage = qh->Flags & aocF_STAGE_MASK;
    if (stage == aocF_STAGE_SYNCED) break;
    if (stage == aocF_STAGE_INCOMPLETE) {
      bool upgraded = false;
      rc = reload(context, qh, logIt, &upgraded);
      if (rc != 0) break;
      set_stage(qh, upgraded ? aocF_STAGE_FILE_DUE : aocF_STAGE_SYNCED);
      continue;
    }
    if (stage == aocF_STAGE_FILE_DUE) {
      rc = rewrite(context, qh, logIt);
      break;
    }
    xcsFFST(3, xtrFID_INDEX(KJFN_aocObjectDoctor), 0, xecF_E_UNEXPECTED_SWITCH, xcsInserts(stage),
            xcsDumpList({{"Q Handle", qh, sizeof *qh}}), 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
    break;
  }
  xtrFNC_EXIT(KJFN_aocObjectDoctor, rc);
  return rc;
}

extern "C" __attribute__((noinline)) ReturnCode aocReaper(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aocReaper);
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  xehRecoveryFrame frame;
  if (session == nullptr) {
    rc = unexpected(KJFN_aocReaper, 0, arcE_NOT_STARTED);
  } else if (sigsetjmp(frame.Env, 1) != 0) {
    // A trap during the repair: the stage keeps 0x100, so no later reaper trusts what this one left.
    if (ThreadControlBlock *t = xihQueryThreadEntry())
      t->Recovery.State = t->Recovery.Top < 0 ? xehSTATE_NONE : xehSTATE_ACTIVE;
    if (CSCtrl != nullptr && CSCtrl->Initialised)
      xehTrapSignalsF();
    else
      xehTrapSignalsUninitialisedF();
    xcsFFST(3, xtrFID_INDEX(KJFN_aocReaper), 1, xecSTOP_ALL, xcsInserts(), nullptr, 0, 0);
    rc = xecSTOP_ALL;
  } else if ((rc = xehPushRecovery(&frame)) != 0) {
    rc = unexpected(KJFN_aocReaper, 4, rc);
  } else {
    const uint32_t stage = session->CatalogueUpdateInProgress;
    if (stage != 0) {
      xtrPARMS(KJFN_aocReaper, 0, "Reaper called to recover incomplete operation");
      xcsFFST(3, xtrFID_INDEX(KJFN_aocReaper), 2, arcE_OPERATION_FAILED, xcsInserts(stage),
              xcsDumpList({{"CatalogueUpdateInProgress", &session->CatalogueUpdateInProgress, 4}}), 0, 0);
    }
    if ((stage & aocUPDATE_REAPING) != 0) {
      xcsFFST(3, xtrFID_INDEX(KJFN_aocReaper), 5, xecSTOP_ALL, xcsInserts(stage), nullptr, 0, 0);
      rc = xecSTOP_ALL;
    } else {
      rc = reap(context, session);
    }
    xehPopRecovery(&frame);
  }
  xtrFNC_EXIT(KJFN_aocReaper, rc);
  return rc;
}
