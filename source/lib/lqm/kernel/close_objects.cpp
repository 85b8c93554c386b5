/*
 * Close (close_objects.h): kpiKJCLOSE, the close of one handle or
 * distribution list, the queue part, the deletion decision, the waiters of a
 * closing handle and the deletion of a dynamic queue.
 *
 * Records: the final queue's open counts (MagicRecord), its KernelLiveQueue
 * (deleted flag, provisional mark, loaded flag, waiter lists), the handle.
 *
 * Locks: the catalogue lock, then the queue's object lock, taken together;
 * the catalogue lock is given back at once unless the queue is to be
 * deleted. The waiter lists change under the object lock. A dynamic queue
 * is deleted under both locks: marked deleted first (other handles' gets and
 * puts see 2052 from then on), its definition deleted, then discarded when
 * its last path reference goes. A process that dies between the deletion
 * and the discard leaves a zombie the catalogue's walks reclaim once nothing
 * uses it.
 */
#include "lqm/kernel/close_objects.h"

#include <cstring>

#include "event_semaphores.h"
#include "ffst.h"
#include "lqm/admin/scratch_pad_handles.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/authority_checks.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/get_message.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/non_queue_objects.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/resolution_paths.h"
#include "lqm/kernel/triggers.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kLogicalOrder = 0x8000u;
constexpr uint32_t kMessageInProgress = 0x2u;
constexpr uint32_t kGroupInProgress = 0x8u;
constexpr int32_t kQualifierClose = 3;
constexpr uint32_t kErrorClassBit = 0x20000000u;

// The warning a close in the middle of a logical message or group earns.
ReturnCode incomplete_state(const ObjectHandle *h) {
  ReturnCode warning = 0;
  if ((h->Get.LastGetOptions & kLogicalOrder) != 0) {
    if ((h->Get.State & kMessageInProgress) != 0)
      warning = lrcW_INCOMPLETE_MSG;
    else if ((h->Get.State & kGroupInProgress) != 0)
      warning = lrcW_INCOMPLETE_GROUP;
  }
  const uint32_t putState = static_cast<uint32_t>(h->Put.State);
  if ((static_cast<uint32_t>(h->Put.LastPutOptions) & kLogicalOrder) != 0) {
    if ((putState & kMessageInProgress) != 0)
      warning = lrcW_INCOMPLETE_MSG;
    else if ((putState & kGroupInProgress) != 0 && warning != lrcW_INCOMPLETE_MSG)
      warning = lrcW_INCOMPLETE_GROUP;
  }
  return warning;
}

// Releases a registration the handle keeps in the cluster cache; a failure never fails the close.
void release_registration(DapContext *context, KernelConnection *c, int32_t *registration) {
  kqiReleaseRegistration(context, zutFromLocalAddress(c->CacheHandle), registration, KJFN_kqiCloseQueue, 1);
}

bool is_repository_queue(const char (&name)[48]) {
  static constexpr char kRepositoryQueue[] = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";
  constexpr size_t n = sizeof kRepositoryQueue - 1;
  if (std::memcmp(name, kRepositoryQueue, n) != 0) return false;
  for (size_t i = n; i < sizeof name; ++i)
    if (name[i] != ' ' && name[i] != '\0') return false;
  return true;
}

ReturnCode unlock(DapContext *context, uint32_t probe, HSHMEMB queue, uint32_t flags) {
  return kqiExpect(KJFN_kqiCloseQueue, probe, apiUnlockQHandle(context, queue, flags));
}

// Takes the catalogue lock and the queue's; on a failure gives back whatever of them it holds.
ReturnCode lock_both(DapContext *context, HSHMEMB queue, QHandle *qh) {
  ReturnCode rc = apiLockQHandle(context, queue, apiLOCK_BOTH);
  if (rc == arcW_OBJECT_WOUNDED) rc = 0;
  if (rc != 0) {
    uint32_t held = 0;
    if (xcsQueryMutexSem(qh->Mutex, &held) == 0 && held != 0) apiUnlockQHandle(context, queue, apiLOCK_OBJECT);
    if (kqiHoldsCatalogue() != 0) apiUnlockQHandle(context, queue, apiLOCK_CATALOGUE);
    rc = kqiExpect(KJFN_kqiCloseQueue, 2, rc);
  }
  return rc;
}

// The close of a permanent dynamic queue with a delete option: who may, and whether it is empty.
ReturnCode check_permanent_delete(DapContext *context, KernelConnection *c, ObjectHandle *h, QHandle *qh,
                                  int32_t closeOptions, int32_t *deleteQueue) {
  constexpr FunctionId fid = KJFN_kqiCheckForDelete;
  ReturnCode rc = 0;
  if (h->Owner == 0) {
    kqiSetAuthorityPath(context, qh->FileName);
    rc = kqiAuthorityChecks(context, &c->Identity, 0, h->ResolvedQName, apiOT_LOCAL_QUEUE, &h->OpenIdentity,
                            kqiAUTHORITY_DELETE, kqiAUTH_IGNORE_ALTERNATE | kqiAUTH_OBJECT_HELD);
    kqiSetAuthorityPath(context, nullptr);
  }
  uint32_t inUse = 0;
  if (rc == 0) rc = kqiExpect(fid, 1, apiCheckObjectInUse(context, qh->Self, &inUse));
  if (rc == 0 && inUse != 0) rc = lrcE_Q_NOT_EMPTY;
  if (rc == 0 && closeOptions == kqiCO_DELETE) {
    LocalQAttrs &attrs = qh->Attributes.Local;
    if (attrs.CurrentDepth == -1) {
      // The store counts a queue's messages only while it is loaded.
      rc = kqiExpect(fid, 2, apiLoadQueue(context, qh->Self), {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED});
      rc = kqiCombineCodes(rc, kqiExpect(fid, 3, apiUnloadQueue(context, qh->Self),
                                         {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED}));
      kqiLiveQueue(qh)->Loaded = 0;
    }
    if (rc == 0) {
      if (attrs.CurrentDepth != 0)
        rc = lrcE_Q_NOT_EMPTY;
      else
        *deleteQueue = 1;
    }
  } else if (rc == 0) {
    *deleteQueue = 1;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode kqiCheckForDelete(DapContext *context, KernelConnection *connection, ObjectHandle *handle,
                                        QHandle *qh, int32_t closeOptions, int32_t *deleteQueue) noexcept {
  constexpr FunctionId fid = KJFN_kqiCheckForDelete;
  xtrFNC_ENTRY(fid);
  *deleteQueue = 0;
  const LocalQAttrs &attrs = qh->Attributes.Local;
  const KernelLiveQueue *lq = kqiLiveQueue(qh);
  const bool provisional = lq->Provisional != 0;
  // A queue already deleted goes with the last path reference to it.
  const bool lastReference = provisional && lq->PathRefCount <= 1;
  xtrPARMS(fid, 0, "Options(%ld) Owner(%d) DeleteQueueOnLastClose(%ld) OpenCount(%ld) QType(%ld) QName(%.48s)",
           static_cast<long>(closeOptions), handle->Owner, static_cast<long>(provisional),
           static_cast<long>(lq->PathRefCount), static_cast<long>(attrs.Q.QueueType), qh->Name);
  ReturnCode rc = 0;
  if (attrs.Q.QueueType != kqaQT_LOCAL) {
    if (closeOptions != kqiCO_NONE) rc = krcE_OPTION_NOT_VALID_FOR_TYPE;
  } else {
    xtrPARMS(fid, 0, "DefinitionType(%ld) CurrentQDepth(%ld)", static_cast<long>(attrs.DefinitionKind),
             static_cast<long>(attrs.CurrentDepth));
    switch (attrs.DefinitionKind) {
      case kqaDK_PREDEFINED:
        if (closeOptions != kqiCO_NONE) rc = krcE_OPTION_NOT_VALID_FOR_TYPE;
        break;
      case kqaDK_TEMPORARY_DYNAMIC:
        if (handle->Owner != 0)
          *deleteQueue = 1;
        else if (closeOptions == kqiCO_NONE)
          *deleteQueue = lastReference ? 1 : 0;
        else
          rc = krcE_OPTION_NOT_VALID_FOR_TYPE;
        break;
      case kqaDK_PERMANENT_DYNAMIC:
        if (closeOptions != kqiCO_NONE && !provisional)
          rc = check_permanent_delete(context, connection, handle, qh, closeOptions, deleteQueue);
        if (rc == 0 && lastReference) *deleteQueue = 1;
        break;
      default: break;
    }
  }
  if (rc == 0 && *deleteQueue != 0 && !provisional) handle->DeleteAtClose = 1;
  if (rc != 0) {
    *deleteQueue = 0;
    rc = kqiCombineCodes(rc, unlock(context, 3, qh->Self, apiLOCK_BOTH));
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiClearWaitersOnClose(ObjectHandle *handle, QHandle *qh, int32_t deleting) noexcept {
  constexpr FunctionId fid = KJFN_kqiClearWaitersOnClose;
  xtrFNC_ENTRY(fid);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  ReturnCode rc = 0;
  if (lq->WaiterState != kqiWAITERS_NONE && (qh->Attributes.Local.InputOpenCount > 0 || lq->BrowseCount > 0)) {
    HQC own = NULL_HQC;
    KernelListHeader *ownList = nullptr;
    for (KernelListHeader *list : {&lq->Getters, &lq->Browsers}) {
      if (rc == 0) rc = kqiListRepair(fid, list);
      if (rc == 0)
        rc = kqiListWalk(fid, list, [&](HQC at, void *cell) {
          GetWaiter *w = static_cast<GetWaiter *>(cell);
          if (xstEqualHQC(w->Handle, handle->Self)) {
            own = at;
            ownList = list;
          } else if (deleting != 0) {
            // Nothing can satisfy a wait on a queue that goes.
            w->State = krcE_Q_DELETED;
            const ReturnCode posted = xcsPostEventSem(w->Event);
            if (posted != 0) xcsFFSTUnexpectedRC(fid, 1, posted);
          }
          return true;
        });
    }
    if (rc == 0 && ownList != nullptr) rc = kqiListRemove(fid, ownList, own);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiDeleteTemporaryQueue(DapContext *context, KernelConnection *connection,
                                              ObjectHandle *handle) noexcept {
  constexpr FunctionId fid = KJFN_kqiDeleteTemporaryQueue;
  xtrFNC_ENTRY(fid);
  const HSHMEMB queue = handle->Queue;
  QHandle *qh = kqiQHandleAt(queue);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  ReturnCode rc = 0;
  if (handle->DeleteAtClose != 0) {
    rc = kqiExpect(fid, 1, apiDeleteDynamicQueue(context, queue));
    if (rc == 0) lq->Provisional = 1;
  }
  if (rc != 0 || lq->Provisional == 0 || lq->PathRefCount > 1) {
    // Other handles still hold it: it goes at the close of the last of them.
    rc = kqiCombineCodes(rc, unlock(context, 4, queue, apiLOCK_BOTH));
  } else {
    const bool onPath = lq->PathRefCount > 0;
    rc = unlock(context, 5, queue, apiLOCK_OBJECT);
    if (rc == 0) rc = kqiDeleteQPath(context, connection, handle);
    if (rc == 0 && !onPath) {
      // Raised but never on a path (its open failed before the first step): no step's release
      // discards it, so this close does, under the catalogue lock it holds.
      handle->Closed = 1;
      rc = kqiExpect(fid, 6, apiDeleteZombieQueue(context, queue));
    }
    if (kqiHoldsCatalogue() != 0) rc = kqiCombineCodes(rc, unlock(context, 7, queue, apiLOCK_CATALOGUE));
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiCloseQueue(DapContext *context, KernelConnection *connection, ObjectHandle *handle,
                                    int32_t closeOptions) noexcept {
  constexpr FunctionId fid = KJFN_kqiCloseQueue;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  if (handle->Closed == 0) {
    // Read before the close clears the handle's open state.
    const bool ownsRepository = (handle->OpenOptions & kqiOO_INPUT_ANY) != 0 &&
                                (is_repository_queue(handle->ObjectName) || is_repository_queue(handle->ResolvedQName));
    release_registration(context, connection, &handle->Cluster.QMgrRegistration);
    release_registration(context, connection, &handle->Cluster.QueueRegistration);
    const HSHMEMB queue = handle->Queue;
    QHandle *qh = kqiQHandleAt(queue);
    rc = qh == nullptr ? kqiUnexpected(fid, 3, xecS_E_INVALID_HSMS) : lock_both(context, queue, qh);
    int32_t deleting = 0;
    if (rc == 0) rc = kqiCheckForDelete(context, connection, handle, qh, closeOptions, &deleting);
    if (rc == 0) {
      KernelLiveQueue *lq = kqiLiveQueue(qh);
      LocalQAttrs &attrs = qh->Attributes.Local;
      if (deleting != 0)
        lq->Deleted = 1;
      else
        rc = unlock(context, 4, queue, apiLOCK_CATALOGUE);
      // A message handed to this handle's waiter that its get never took (its process died in the
      // wait) goes on the queue before the waiter goes; a queue that goes needs none.
      if (deleting == 0) rc = kqiCombineCodes(rc, kqiPutBackHeld(context, connection, handle));
      rc = kqiCombineCodes(rc, kqiClearWaitersOnClose(handle, qh, deleting));
      if ((handle->OpenOptions & kqiOO_INPUT_ANY) != 0 && attrs.InputOpenCount == 1 && attrs.TriggerEnabled == 1 &&
          deleting == 0) {
        int32_t released = 0;
        rc = kqiCombineCodes(rc, kqiTriggerOnClose(context, connection, qh, &released));
        if (released != 0) rc = kqiCombineCodes(rc, kqiLockQueue(context, fid, 5, queue, &qh));
      }
      if ((handle->OpenOptions & kqiOO_BROWSE) != 0 && !xstIsNullHQC(handle->BrowseCursor)) {
        const HQC cursor = handle->BrowseCursor;
        handle->BrowseCursor = NULL_HQC;
        rc = kqiCombineCodes(rc, kqiExpect(fid, 6, apiBrowseDelete(context, queue, cursor), {krcE_OBJECT_DAMAGED}));
      }
      kqiUnsetOpenStateByMagic(connection, handle, qh);
      const bool noOpens = attrs.InputOpenCount == 0 && attrs.OutputOpenCount == 0 && lq->BrowseCount == 0;
      if (lq->Loaded != 0 && (deleting != 0 || noOpens)) {
        rc = kqiCombineCodes(rc, kqiExpect(fid, 7, apiUnloadQueue(context, queue),
                                           {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED}));
        lq->Loaded = 0;
        rc = kqiCombineCodes(rc, kqiExpect(fid, 8, apiCloseQueue(context, queue)));
      }
      if (attrs.InputOpenCount == 0 && lq->BrowseCount == 0 && lq->WaiterState != kqiWAITERS_NONE)
        rc = kqiCombineCodes(rc, kqiTermWaiters(qh));
      rc = kqiCombineCodes(rc, deleting != 0 ? kqiDeleteTemporaryQueue(context, connection, handle)
                                             : unlock(context, 9, queue, apiLOCK_OBJECT));
    }
    // The cache's owner gives the repository queue up only as it ends the cache, and destroys the
    // set right after: a handle this connection kept would outlive the set's memory and mutex.
    if (rc == 0 && ownsRepository) kqiReleaseConnectionCache(context, connection);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiCloseIt(DapContext *context, KernelConnection *connection, HQC *handle,
                                 int32_t closeOptions, int32_t *count) noexcept {
  constexpr FunctionId fid = KJFN_kqiCloseIt;
  xtrFNC_ENTRY(fid);
  *count = 0;
  ReturnCode held = 0;
  ObjectHandle *h = kqiHandleAddress(*handle);
  ObjectHandle *refused = nullptr;
  if (h == nullptr) {
    // Not a handle: reported, and nothing is closed or changed.
    xcsFFST(kqiCOMPONENT, xtrFID_INDEX(fid), 1, xecF_E_UNEXPECTED_RC, xcsInserts(),
            xcsDumpList({{"Hobj", handle, sizeof *handle}}), 0, 0);
  } else if (h->ObjectType == kqiOT_QUEUE) {
    if (h->ListCount > 0 && closeOptions != kqiCO_NONE) {
      held = krcE_OPTION_NOT_VALID_FOR_TYPE;
    } else {
      for (ObjectHandle *m = h; m != nullptr;) {
        ObjectHandle *next = static_cast<ObjectHandle *>(zutFromLocalAddress(m->NextInList));
        const HQC self = m->Self;
        if ((m->ListFlags & kqiHF_COPY) != 0) {
          held = kqiCombineCodes(held, kqiFreeObjectHandle(connection, self));
        } else {
          if (held == 0) held = incomplete_state(m);
          const ReturnCode closed = kqiCloseQueue(context, connection, m, closeOptions);
          if (closed == 0) {
            held = kqiCombineCodes(held, kqiDeleteQPath(context, connection, m));
            held = kqiCombineCodes(held, kqiFreeObjectHandle(connection, self));
          } else {
            // It stays open and alone; the members after it are closed and freed now.
            held = closed;
            refused = m;
            m->NextInList = zutToLocalAddress(nullptr);
            m->NextForSameQueue = zutToLocalAddress(nullptr);
          }
        }
        ++*count;
        m = next;
      }
    }
  } else if (h->ObjectType == kqaOT_SCRATCH_PAD) {
    // A pad left open: unloaded when it was the last handle, and the handle goes whatever the pad answers.
    held = kqaCloseScratchPad(context, connection, h);
    *count = 1;
  } else {
    held = kqiCloseNonQueue(h, closeOptions);
    if (held == 0) {
      held = kqiDeleteQPath(context, connection, h);
      held = kqiCombineCodes(held, kqiFreeObjectHandle(connection, *handle));
    }
    *count = 1;
  }
  if (h != nullptr && (held & kErrorClassBit) == 0) *handle = NULL_HQC;
  if (held == lrcE_NOT_AUTHORIZED && refused != nullptr) {
    EventRecord &e = connection->PendingEvent;
    e.Reason = KJRC_NOT_AUTHORIZED;
    e.ReasonQualifier = kQualifierClose;
    std::memcpy(e.UserIdentifier, refused->OpenIdentity.UserIdentifier, sizeof e.UserIdentifier);
    std::memcpy(e.ObjectName, refused->ObjectName, sizeof e.ObjectName);
    e.ObjectType = kqiOT_QUEUE;
    const ReturnCode raised = kqiErrorEvent(context, connection, nullptr, 0);
    if (xcsIsStopCode(raised)) held = raised;
  }
  xtrFNC_EXIT(fid, held);
  return held;
}

extern "C" ReturnCode kpiKJCLOSE(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle *pHobj,
                                 int32_t closeOptions, int32_t *pCount, int32_t *pCompCode,
                                 int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiKJCLOSE;
  xtrFNC_ENTRY(fid);
  *pCount = 0;
  KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn));
  ReturnCode rc = 0;
  if (c == nullptr) {
    rc = kqiUnexpected(fid, 1, xecS_E_INVALID_HQC);
  } else {
    HQC handle = kqiHQCOf(*pHobj);
    rc = kqiCloseIt(context, c, &handle, closeOptions, pCount);
    *pHobj = kqiKernelHandleOf(handle);
  }
  kqiCompleteVerb(fid, 10, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}
