/*
 * Resolution paths (resolution_paths.h): building a handle's path by the
 * here or the far resolution, taking and giving back its steps, and the
 * check of the path at each get and put.
 *
 * Records: the handle's QPathElements and the path-reference and change
 * counts in each object's KernelLiveQueue.
 *
 * Locks: a step is taken or given back under its object's lock through the
 * MagicRecord, so a process that dies between the two stores leaves a record
 * the next lock completes. Undoing a path locks one object at a time and
 * takes the catalogue lock for a discard only when no object lock is held.
 * A process that dies after giving back the last step of a provisional
 * queue but before discarding it leaves a zombie in the catalogue table,
 * which the catalogue's walks reclaim once nothing uses it.
 */
#include "lqm/kernel/resolution_paths.h"

#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/object_handles.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

bool is_queue(const QHandle *qh) { return (qh->ObjectType & 0xFFFFu) == apiOT_QUEUE; }

bool clustered(const QHandle *qh) {
  const char first = qh->Attributes.Queue.ClusterOrNamelist[0];
  return first != ' ' && first != '\0';
}

// The object whose defaults a put's descriptor takes: step 0, or step 1 past the queue-manager object.
}  // namespace

extern "C" QHandle *kqiDefaultsQueue(const ObjectHandle *h) noexcept {
  if (h->Path[0].InUse == 0) return nullptr;
  QHandle *qh = kqiQHandleAt(h->Path[0].Queue);
  if (qh != nullptr && qh->ObjectType == apiOT_Q_MGR)
    qh = h->Path[1].InUse != 0 ? kqiQHandleAt(h->Path[1].Queue) : nullptr;
  return qh;
}

extern "C" int kqiHoldsCatalogue(void) noexcept {
  const DapProcessData *process = aocProcessData();
  uint32_t held = 0;
  return process != nullptr && xcsQueryMutexSem(process->CatalogueMutex, &held) == 0 && held != 0 ? 1 : 0;
}

extern "C" void kqiRecordPathEvent(KernelConnection *connection, const ObjectHandle *handle, int32_t reason,
                                   const char *baseObjectName, const char *xmitQName, int32_t queueType) noexcept {
  EventRecord &e = connection->PendingEvent;
  e.Reason = reason;
  std::memcpy(e.ObjectName, handle->ObjectName, sizeof e.ObjectName);
  e.ObjectType = kqiOT_QUEUE;
  if (baseObjectName != nullptr) std::memcpy(e.BaseObjectName, baseObjectName, sizeof e.BaseObjectName);
  if (xmitQName != nullptr) std::memcpy(e.XmitQName, xmitQName, sizeof e.XmitQName);
  if (queueType >= 0) e.QueueType = queueType;
}

extern "C" ReturnCode kqiTakePathStep(KernelConnection *connection, ObjectHandle *handle, QHandle *qh,
                                      int32_t *steps) noexcept {
  if (*steps < 0 || *steps >= kqiPATH_LENGTH) {
    // Resolution refuses every chain that could pass five steps: a sixth is a fault of the resolver.
    xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kqiSetupQPath), 9, xecF_E_UNEXPECTED_RC,
            xcsInserts(static_cast<uint32_t>(*steps)), xcsDumpList({{"Hobj", handle, sizeof *handle}}), 0, 0);
    return krcE_UNEXPECTED_ERROR;
  }
  QPathElement &e = handle->Path[*steps];
  ReturnCode rc = kqiIncOpenCountByMagic(connection, handle, &e, qh);
  if (rc == 0) {
    e.ChangeCount = static_cast<int32_t>(kqiLiveQueue(qh)->ChangeCount);
    ++*steps;
  }
  return rc;
}

extern "C" ReturnCode kqiSetupQPath(DapContext *context, KernelConnection *connection, KJOD *objDesc,
                                    int32_t openOptions, ObjectHandle *handle, HSHMEMB *queue) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetupQPath);
  *queue = NULL_HSHMEMB;
  int32_t steps = 0;
  char qmgr[48];
  std::memcpy(qmgr, handle->ObjectQMgrName, sizeof qmgr);
  ReturnCode rc =
      kqiIsLocalQMgr(qmgr) == 0
          ? kqiResolveFarQName(context, connection, handle->ObjectName, qmgr, objDesc, openOptions, handle, queue,
                               &steps)
          : kqiResolveHereQName(context, connection, handle->ObjectName, objDesc, openOptions, handle, queue, &steps);
  if (rc == 0 || rc == krcI_MODEL_QUEUE) {
    handle->Direct = steps < 2 ? 1 : 0;
  } else {
    *queue = NULL_HSHMEMB;
    rc = kqiCombineCodes(rc, kqiDeleteQPath(context, connection, handle));
  }
  xtrFNC_EXIT(KJFN_kqiSetupQPath, rc);
  return rc;
}

extern "C" ReturnCode kqiDeleteQPath(DapContext *context, KernelConnection *connection,
                                     ObjectHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_kqiDeleteQPath);
  ReturnCode held = 0, discarded = 0;
  HSHMEMB remembered[kqiPATH_LENGTH];
  int32_t count = 0;
  for (int32_t i = kqiPATH_LENGTH - 1; i >= 0; --i) {
    QPathElement &e = handle->Path[i];
    if (e.InUse == 0) continue;
    const HSHMEMB object = e.Queue;
    QHandle *qh = nullptr;
    ReturnCode locked = kqiLockQueue(context, KJFN_kqiDeleteQPath, 1, object, &qh);
    if (locked == 0) {
      kqiDecOpenCountByMagic(connection, handle, &e, qh);
      const KernelLiveQueue *lq = kqiLiveQueue(qh);
      // The last reference to a queue that never became, or is no longer, permanent: it goes now.
      if (lq->Provisional != 0 && lq->PathRefCount == 0) remembered[count++] = object;
      locked = kqiUnlockQueue(context, KJFN_kqiDeleteQPath, 2, object);
    }
    held = kqiCombineCodes(held, locked);
  }
  for (int32_t i = 0; i < count; ++i) {
    ReturnCode rc = kqiHoldsCatalogue() != 0 ? 0 : kqiExpect(KJFN_kqiDeleteQPath, 3, apiLockQHandle(context, remembered[i], apiLOCK_CATALOGUE));
    if (rc == 0) {
      handle->Closed = 1;
      rc = kqiExpect(KJFN_kqiDeleteQPath, 4, apiDeleteZombieQueue(context, remembered[i]));
      // A discard that failed leaves the lock with us: the zombie stays for the catalogue's walks.
      if (rc != 0 && kqiHoldsCatalogue() != 0)
        rc = kqiCombineCodes(rc, kqiExpect(KJFN_kqiDeleteQPath, 5,
                                           apiUnlockQHandle(context, remembered[i], apiLOCK_CATALOGUE)));
    }
    discarded = rc;
  }
  const ReturnCode rc = kqiCombineCodes(discarded, held);
  xtrFNC_EXIT(KJFN_kqiDeleteQPath, rc);
  return rc;
}

extern "C" ReturnCode kqiQPathCheckAndSet(DapContext *context, KernelConnection *connection, ObjectHandle *handle,
                                          KJMD *msgDesc, int32_t kind) noexcept {
  xtrFNC_ENTRY(KJFN_kqiQPathCheckAndSet);
  ReturnCode rc = 0;
  bool putInhibited = false, getInhibited = false;
  const bool otherQMgr = (handle->ListFlags & kqiHF_OTHER_QMGR) != 0;
  const bool put = kind == kqiPATH_PUT || kind == kqiPATH_PUT_LOCKED;
  for (int32_t i = 0; rc == 0 && i < kqiPATH_LENGTH && handle->Path[i].InUse != 0; ++i) {
    const QPathElement &e = handle->Path[i];
    const QHandle *qh = kqiQHandleAt(e.Queue);
    if (qh == nullptr) {
      rc = kqiUnexpected(KJFN_kqiQPathCheckAndSet, 1, xecS_E_INVALID_HSMS);
      break;
    }
    const KernelLiveQueue *lq = kqiLiveQueue(const_cast<QHandle *>(qh));
    if (static_cast<int32_t>(lq->ChangeCount) != e.ChangeCount) {
      rc = krcE_OBJECT_CHANGED;
    } else if (lq->Deleted != 0) {
      rc = krcE_Q_DELETED;
    } else if (is_queue(qh)) {
      // A clustered queue reached with a blank queue-manager name: the cluster's choice deals with inhibited instances.
      if (qh->Attributes.Queue.PutInhibited == 1 && !(clustered(qh) && otherQMgr)) putInhibited = true;
      if (qh->Attributes.Queue.GetInhibited == 1) getInhibited = true;
    }
  }
  if (rc == 0 && !put && getInhibited) {
    rc = krcE_GET_INHIBITED;
    kqiRecordPathEvent(connection, handle, KJRC_GET_INHIBITED, nullptr, nullptr, -1);
  } else if (rc == 0 && put && putInhibited) {
    rc = krcE_PUT_INHIBITED;
    kqiRecordPathEvent(connection, handle, KJRC_PUT_INHIBITED, nullptr, nullptr, -1);
  }
  if (rc == 0 && put && msgDesc != nullptr && handle->Cluster.ChooseAtPut == 0 && handle->Cluster.ClusterRemote == 0) {
    if (const QHandle *first = kqiDefaultsQueue(handle)) {
      if (msgDesc->Priority == -1) msgDesc->Priority = first->Attributes.Queue.DefaultPriority;
      if (msgDesc->Persistence == 2) msgDesc->Persistence = first->Attributes.Queue.DefaultPersistence;
    }
  }
  if (rc == 0) {
    QHandle *final = kqiQHandleAt(handle->Queue);
    if (final == nullptr) {
      rc = kqiUnexpected(KJFN_kqiQPathCheckAndSet, 2, xecS_E_INVALID_HSMS);
    } else if (kind == kqiPATH_GET_LOCKED || kind == kqiPATH_PUT_LOCKED) {
      if ((final->Flags & aocF_DAMAGED) != 0) rc = krcE_OBJECT_DAMAGED;
    } else {
      rc = kqiLockQueue(context, KJFN_kqiQPathCheckAndSet, 3, handle->Queue, &final);
      const bool deleted = rc == 0 && kqiLiveQueue(final)->Deleted != 0;
      const bool damaged = rc == 0 && (final->Flags & aocF_DAMAGED) != 0;
      if (deleted || damaged)
        rc = kqiCombineCodes(deleted ? krcE_Q_DELETED : krcE_OBJECT_DAMAGED,
                             kqiUnlockQueue(context, KJFN_kqiQPathCheckAndSet, 4, handle->Queue));
    }
  }
  xtrFNC_EXIT(KJFN_kqiQPathCheckAndSet, rc);
  return rc;
}
