/*
 * Applying a validated change of attributes: the queue update
 * (kqiUpdateQAttrs) with its refusal or forcing of a change that affects open
 * handles, the cell registration that follows a change of scope, the stamped
 * write through the persistence layer, the wake-up of waiting getters
 * (kqiTickleOnSet) and the trigger re-check (kqiCheckChangedTrigger); and the
 * whole change of a process, namelist or the queue manager (kqiSetNonQueue).
 *
 * Locks: kqiUpdateQAttrs is entered with the catalogue lock and the queue's
 * object lock. The catalogue lock goes first, unless the initiation queue
 * changed, when it is held until the record is written; the object lock is
 * held while waiters are woken and handed to the trigger re-check, which
 * releases it. An alias's lock is released before its target's is taken, so
 * two object locks are never held together. kqiSetNonQueue holds the object
 * lock alone.
 *
 * Crash: the record is written once, by apiUpdateObject, which logs it first;
 * a change that dies before that write leaves the object as it was. A forced
 * change raises the queue's change count only once its record is written, so
 * open handles are never invalidated by a change that did not happen. The
 * only write undone is that of a scope change whose cell registration fails.
 */
#include <cstring>

#include "dates.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/catalogue/persistence_areas.h"
#include "private_storage.h"
#include "trace.h"

namespace {

bool differs(const char *a, const char *b) { return std::memcmp(a, b, kqaNAME_LENGTH) != 0; }
bool starts_blank(const char *field) { return field[0] == ' ' || field[0] == '\0'; }

// The codes a queue load may answer that the update hands on without a report.
bool load_code_expected(ReturnCode rc) {
  return rc == lrcE_Q_SPACE_NOT_AVAILABLE || rc == krcE_OBJECT_DAMAGED || rc == krcE_STORAGE_NOT_AVAILABLE ||
         rc == krcE_RESOURCE_PROBLEM || rc == krcE_UNEXPECTED_ERROR || xcsIsStopCode(rc);
}

// The codes of the write and the cell registration that the update returns without a report.
bool update_code_expected(ReturnCode rc) {
  return rc == 0 || load_code_expected(rc) || rc == lrcE_Q_ALREADY_IN_CELL || rc == lrcE_CELL_DIR_NOT_AVAILABLE;
}

// A change of QueueUsage must not reach messages already queued: the depth of a
// queue the store has not loaded is read by loading it for the moment.
ReturnCode holds_messages(DapContext *context, QHandle *qh, LocalQAttrs *n, LocalQAttrs *o, bool *holds) {
  if (o->CurrentDepth == -1) {
    ReturnCode rc = apiLoadQueue(context, qh->Self);
    if (rc != 0) {
      if (!load_code_expected(rc)) xcsFFSTUnexpectedRC(KJFN_kqiUpdateQAttrs, 1, rc);
      return rc;
    }
    // Only the depth comes from the live record: its trigger attributes are the change's own.
    o->CurrentDepth = n->CurrentDepth = qh->Attributes.Local.CurrentDepth;
    rc = apiUnloadQueue(context, qh->Self);
    if (xcsIsStopCode(rc)) return rc;
    kqaLiveQueueFields live{};
    kqiLiveQueueFields(qh, &live);
    *live.LoadedByKernel = 0;
  }
  *holds = o->CurrentDepth > 0;
  return 0;
}

// Whether a change by administration pulls the ground from under the queue's open handles.
ReturnCode affects_open_handles(DapContext *context, QHandle *qh, void *newRecord, void *oldRecord, bool *affects) {
  kqaLiveQueueFields live{};
  kqiLiveQueueFields(qh, &live);
  const bool open = *live.OpenHandleCount > 0;
  ReturnCode rc = 0;
  *affects = false;
  switch (static_cast<QueueAttrsCommon *>(oldRecord)->QueueType) {
    case kqaQT_LOCAL: {
      auto *n = static_cast<LocalQAttrs *>(newRecord);
      auto *o = static_cast<LocalQAttrs *>(oldRecord);
      const bool usage = n->QueueUsage != o->QueueUsage;
      *affects = (o->Shareable == 1 && n->Shareable == 0 && o->InputOpenCount > 1) || (usage && open);
      if (!*affects && usage) rc = holds_messages(context, qh, n, o, affects);
      break;
    }
    case kqaQT_ALIAS:
      *affects = open && differs(static_cast<AliasQAttrs *>(newRecord)->TargetQueueName,
                                 static_cast<AliasQAttrs *>(oldRecord)->TargetQueueName);
      break;
    case kqaQT_REMOTE: {
      auto *n = static_cast<RemoteQAttrs *>(newRecord);
      auto *o = static_cast<RemoteQAttrs *>(oldRecord);
      *affects = open && (differs(n->RemoteQueueName, o->RemoteQueueName) ||
                          differs(n->RemoteQMgrName, o->RemoteQMgrName) || differs(n->XmitQueueName, o->XmitQueueName));
      break;
    }
    case kqaQT_MODEL: break;
    default:
      xcsFFST(13, xtrFID_INDEX(KJFN_kqiUpdateQAttrs), 2, xecF_E_UNEXPECTED_SWITCH,
              xcsInserts(static_cast<uint32_t>(static_cast<QueueAttrsCommon *>(oldRecord)->QueueType)), nullptr,
              0, 0);
      rc = krcE_UNEXPECTED_ERROR;
      break;
  }
  return rc;
}

// Stamps and writes the new record, following a change of scope in the cell.
ReturnCode write_queue(DapContext *context, QHandle *qh, QueueAttrsCommon *n, QueueAttrsCommon *o) {
  const bool scoped = n->QueueType != kqaQT_MODEL;
  ReturnCode rc = 0;
  if (scoped && o->NameScope == 2 && n->NameScope == 1) rc = kpiDeletePublicQueue(context, qh->Self, 0);
  if (rc != 0) return rc;
  xcsQueryDateTime(1, n->AlterationDate, n->AlterationTime);
  rc = apiUpdateObject(context, qh->Self, n);
  if (rc == 0 && scoped && o->NameScope == 1 && n->NameScope == 2) {
    const ReturnCode declared = kqiDeclarePublicQueue(context, qh->Self);
    if (declared != 0) {
      // The cell refused the name: the old record stands again.
      rc = aocCombineCodes(declared, apiUpdateObject(context, qh->Self, o));
    }
  }
  return rc;
}

ReturnCode wake_reason(bool affects, const QueueAttrsCommon *n, const QueueAttrsCommon *o) {
  if (affects) return krcE_OBJECT_CHANGED;
  if (n->GetInhibited == 1 && o->GetInhibited != 1) return krcE_GET_INHIBITED;
  return 0;
}

// Puts allowed again on what may be an initiation queue: the queues naming it
// may have trigger messages due that it could not take.
ReturnCode puts_reenabled(DapContext *context, KernelConnection *connection, uint32_t applicationFlag, QHandle *qh,
                          const LocalQAttrs *n, bool *locked) {
  ReturnCode rc = 0;
  if (!*locked) {
    if (applicationFlag != 0) {
      rc = apiLockQHandle(context, qh->Self, kqaLOCK_OBJECT);
      *locked = rc == 0 || rc == arcW_OBJECT_WOUNDED;
    } else {
      HSHMEMB again = NULL_HSHMEMB;
      rc = apiEnquireObject(context, n->Q.ObjectName, apiOT_QUEUE, nullptr, &again, kqaLOCK_OBJECT);
      if (rc == 0 && !kqaSameBlock(again, qh->Self)) {
        // Deleted and defined anew meanwhile: not the queue this change wrote.
        apiUnlockQHandle(context, again, kqaLOCK_OBJECT);
        return 0;
      }
      *locked = rc == 0 || rc == arcW_OBJECT_WOUNDED;
    }
    if (rc == arcW_OBJECT_WOUNDED) return krcE_OBJECT_DAMAGED;
    // The change is written: a queue that cannot be had again only misses the re-evaluation.
    if (rc != 0) return xcsIsStopCode(rc) ? rc : 0;
  }
  if (qh->Attributes.Local.InputOpenCount != 0) {
    rc = kqiTriggersFromInitQ(context, connection, qh);
    if (rc == 0) *locked = false;
    if (!xcsIsStopCode(rc)) rc = 0;
  }
  return rc;
}

// Wakes the getters that opened an alias's target through the alias.
void wake_through_alias(DapContext *context, QHandle *alias, const AliasQAttrs *o, ReturnCode reason) {
  HSHMEMB target = NULL_HSHMEMB;
  const ReturnCode rc = apiEnquireObject(context, o->TargetQueueName, apiOT_QUEUE, nullptr, &target, kqaLOCK_OBJECT);
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) return; /* a target that is not there has no waiters */
  if (QHandle *tq = kqaQHandleAt(target); rc == 0 && tq != nullptr) kqiTickleOnSet(tq, kqaTICKLE_ALIAS, alias, reason);
  apiUnlockQHandle(context, target, kqaLOCK_OBJECT);
}

}  // namespace

extern "C" ReturnCode kqiUpdateQAttrs(DapContext *context, KernelConnection *connection, uint32_t applicationFlag,
                                      QHandle *qh, void *newRecord, void *oldRecord, uint32_t force) noexcept {
  xtrFNC_ENTRY(KJFN_kqiUpdateQAttrs);
  auto *n = static_cast<QueueAttrsCommon *>(newRecord);
  auto *o = static_cast<QueueAttrsCommon *>(oldRecord);
  const int32_t queueType = o->QueueType;
  bool catalogueLocked = true, objectLocked = true;
  // A new initiation queue changes the catalogue's count of triggerers: keep the catalogue until written.
  if (queueType != kqaQT_LOCAL || !differs(static_cast<LocalQAttrs *>(newRecord)->InitiationQueueName,
                                           static_cast<LocalQAttrs *>(oldRecord)->InitiationQueueName)) {
    apiUnlockQHandle(context, qh->Self, kqaLOCK_CATALOGUE);
    catalogueLocked = false;
  }

  bool affects = false;
  ReturnCode rc = 0;
  if (applicationFlag == 0) {
    rc = affects_open_handles(context, qh, newRecord, oldRecord, &affects);
    if (rc == 0 && affects && force == 0) rc = krcE_OBJECT_OPEN;
  }
  if (rc == 0) {
    rc = write_queue(context, qh, n, o);
    if (!update_code_expected(rc)) xcsFFSTUnexpectedRC(KJFN_kqiUpdateQAttrs, 4, rc);
  }
  if (catalogueLocked) apiUnlockQHandle(context, qh->Self, kqaLOCK_CATALOGUE);

  if (rc == 0) {
    kqaLiveQueueFields live{};
    kqiLiveQueueFields(qh, &live);
    // Open handles see the forced change at their next call, through the path check.
    if (affects) ++*live.ChangeCount;
    const ReturnCode reason = wake_reason(affects, n, o);
    if (queueType == kqaQT_LOCAL) {
      auto *nl = static_cast<LocalQAttrs *>(newRecord);
      auto *ol = static_cast<LocalQAttrs *>(oldRecord);
      if (reason != 0) kqiTickleOnSet(qh, kqaTICKLE_QUEUE, nullptr, reason);
      if (nl->TriggerEnabled == 1 && nl->TriggerKind != 0) {
        kqiCheckChangedTrigger(context, connection, applicationFlag, qh, newRecord, oldRecord);
        objectLocked = false;
      }
      if (ol->Q.PutInhibited != 0 && nl->Q.PutInhibited == 0)
        rc = puts_reenabled(context, connection, applicationFlag, qh, nl, &objectLocked);
    } else if (queueType == kqaQT_ALIAS) {
      apiUnlockQHandle(context, qh->Self, kqaLOCK_OBJECT);
      objectLocked = false;
      if (reason != 0) wake_through_alias(context, qh, static_cast<AliasQAttrs *>(oldRecord), reason);
    }
  }
  if (objectLocked) apiUnlockQHandle(context, qh->Self, kqaLOCK_OBJECT);
  xtrFNC_EXIT(KJFN_kqiUpdateQAttrs, rc);
  return rc;
}

extern "C" ReturnCode kqiCheckChangedTrigger(DapContext *context, KernelConnection *connection,
                                             uint32_t applicationFlag, QHandle *qh, void *newRecord,
                                             void *oldRecord) noexcept {
  xtrFNC_ENTRY(KJFN_kqiCheckChangedTrigger);
  auto *n = static_cast<LocalQAttrs *>(newRecord);
  auto *o = static_cast<LocalQAttrs *>(oldRecord);
  const bool priorityChanged = n->TriggerMessagePriority != o->TriggerMessagePriority;
  const bool unchanged = o->TriggerEnabled == 1 && n->TriggerKind == o->TriggerKind && !priorityChanged &&
                         !(n->TriggerKind == 3 && o->TriggerKind == 3 && n->TriggerThreshold != o->TriggerThreshold) &&
                         !(o->Q.GetInhibited == 1 && n->Q.GetInhibited == 0);
  if (unchanged) {
    apiUnlockQHandle(context, qh->Self, kqaLOCK_OBJECT);
  } else {
    // The store counts eligible messages against the live priority; the evaluation needs that count.
    if (priorityChanged) n->TriggerEligibleCount = qh->Attributes.Local.TriggerEligibleCount;
    kqiTriggerOnSet(context, connection, applicationFlag, qh, newRecord);
  }
  xtrFNC_EXIT(KJFN_kqiCheckChangedTrigger, 0);
  return 0;
}

namespace {

struct Tickle {
  uint32_t tickleClass;
  QHandle *alias;
  ReturnCode reason;
};

void wake(const kqaWaiter *waiter, void *argument) {
  const auto *t = static_cast<const Tickle *>(argument);
  if (t->tickleClass == kqaTICKLE_ALIAS) {
    kqaHandleFields h{};
    kqiHandleFields(waiter->Handle, &h);
    if (t->alias == nullptr || !kqaSameBlock(h.Path[0].Queue, t->alias->Self)) return;
  }
  *waiter->State = t->reason;
  // A post that finds the event posted already has woken the waiter just the same.
  xcsPostEventSem(waiter->Event);
}

}  // namespace

extern "C" ReturnCode kqiTickleOnSet(QHandle *qh, uint32_t tickleClass, QHandle *alias, ReturnCode reason) noexcept {
  xtrFNC_ENTRY(KJFN_kqiTickleOnSet);
  ReturnCode rc = 0;
  kqaLiveQueueFields live{};
  kqiLiveQueueFields(qh, &live);
  const bool local = qh->Attributes.Queue.QueueType == kqaQT_LOCAL;
  if (*live.WaiterState != 0 && ((local && qh->Attributes.Local.InputOpenCount != 0) || *live.OpenStateCount != 0)) {
    Tickle t{tickleClass, alias, reason};
    rc = kqiWalkWaiters(qh, wake, &t);
  }
  xtrFNC_EXIT(KJFN_kqiTickleOnSet, rc);
  return rc;
}

namespace {

uint32_t type_of_kind(uint32_t kind) {
  switch (kind) {
    case kqaKIND_PROCESS: return apiOT_PROCESS;
    case kqaKIND_QMGR: return apiOT_Q_MGR;
    case kqaKIND_NAMELIST: return apiOT_NAMELIST;
    default: return 0;
  }
}

// The queue manager's own rules, and whether the change needs to be forced past open handles.
ReturnCode qmgr_rules(QHandle *qh, const QMgrAttrs *n, const QMgrAttrs *o, uint32_t force, bool *raise) {
  if (!starts_blank(n->RepositoryName) && !starts_blank(n->RepositoryNamelist)) return lrcE_DIR_BROKER_SET_ERROR;
  if (!differs(n->DefaultXmitQueueName, o->DefaultXmitQueueName)) return 0;
  kqaLiveQueueFields live{};
  kqiLiveQueueFields(qh, &live);
  if (*live.OpenHandleCount <= 1) return 0;
  if (force == 0) return krcE_OBJECT_OPEN;
  *raise = true;
  return 0;
}

void stamp(uint32_t kind, void *record) {
  char *date = nullptr, *time = nullptr;
  switch (kind) {
    case kqaKIND_PROCESS:
      date = static_cast<ProcessAttrs *>(record)->AlterationDate;
      time = static_cast<ProcessAttrs *>(record)->AlterationTime;
      break;
    case kqaKIND_QMGR:
      date = static_cast<QMgrAttrs *>(record)->AlterationDate;
      time = static_cast<QMgrAttrs *>(record)->AlterationTime;
      break;
    default:
      date = static_cast<NamelistAttrs *>(record)->AlterationDate;
      time = static_cast<NamelistAttrs *>(record)->AlterationTime;
      break;
  }
  xcsQueryDateTime(1, date, time);
}

}  // namespace

extern "C" ReturnCode kqiSetNonQueue(DapContext *context, KernelConnection *connection, const char name[48],
                                     uint32_t objectKind, int32_t selectorCount, const int32_t *selectors,
                                     int32_t intAttrCount, const int32_t *intAttrs, int32_t charAttrLength,
                                     const char *charAttrs, int32_t *attrErrors, uint32_t force) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetNonQueue);
  ReturnCode rc = 0;
  char *names = nullptr;
  const uint32_t type = type_of_kind(objectKind);
  QHandleAttributes record;
  std::memset(&record, 0, sizeof record);
  if (type == 0) {
    xcsFFST(13, xtrFID_INDEX(KJFN_kqiSetNonQueue), 2, xecF_E_UNEXPECTED_SWITCH, xcsInserts(objectKind), nullptr, 0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  } else if (objectKind == kqaKIND_NAMELIST) {
    // One half receives the names, the other keeps them as they were.
    void *buffer = nullptr;
    rc = xcsGetMem(13, xtrFID_INDEX(KJFN_kqiSetNonQueue), 2 * kqaNAMES_BUFFER_LENGTH, 0, &buffer);
    if (rc != 0) {
      if (!xcsIsStopCode(rc)) {
        xcsFFSTUnexpectedRC(KJFN_kqiSetNonQueue, 1, rc);
        rc = krcE_UNEXPECTED_ERROR;
      }
    } else {
      names = static_cast<char *>(buffer);
      kqaSetNamesOf(&record, names);
    }
  }
  HSHMEMB block = NULL_HSHMEMB;
  if (rc == 0) {
    rc = kqaEnquireObject(context, name, type, &record, &block, kqaLOCK_OBJECT, KJFN_kqiSetNonQueue, 1);
  }
  if (rc == 0) {
    QHandleAttributes old;
    std::memcpy(&old, &record, sizeof old);
    if (names != nullptr) std::memcpy(names + kqaNAMES_BUFFER_LENGTH, names, kqaNAMES_BUFFER_LENGTH);
    QHandle *qh = kqaQHandleAt(block);
    bool raise = false;
    rc = qh != nullptr ? kqiSelectorsToAttrs(context, connection, 0, objectKind, &record, selectorCount, selectors,
                                             intAttrCount, intAttrs, charAttrLength, charAttrs, attrErrors)
                       : krcE_UNEXPECTED_ERROR;
    if (rc == 0 && selectorCount != 0) {
      stamp(objectKind, &record);
      if (objectKind == kqaKIND_QMGR) rc = qmgr_rules(qh, &record.QMgr, &old.QMgr, force, &raise);
      if (rc == 0) rc = apiUpdateObject(context, block, &record);
      if (rc == 0 && raise) {
        kqaLiveQueueFields live{};
        kqiLiveQueueFields(qh, &live);
        ++*live.ChangeCount;
      }
      // The connection's copy follows the queue manager's length once the new one stands.
      if (rc == 0 && objectKind == kqaKIND_QMGR && record.QMgr.MaxMessageLength != old.QMgr.MaxMessageLength) {
        kqaConnectionFields conn{};
        kqiConnectionFields(connection, &conn);
        *conn.MaxMessageLength = record.QMgr.MaxMessageLength;
      }
    }
    apiUnlockQHandle(context, block, kqaLOCK_OBJECT);
  }
  if (names != nullptr) xcsFreeMem(13, names);
  xtrFNC_EXIT(KJFN_kqiSetNonQueue, rc);
  return rc;
}
