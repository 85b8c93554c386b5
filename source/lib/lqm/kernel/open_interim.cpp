/*
 * The open branch's path check and error event, until it arrives
 * (open_interim.h).
 */
#include "lqm/kernel/open_interim.h"

#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/object_handles.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

QHandle *queue_at(HSHMEMB block) {
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&block, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
}

}  // namespace

// Walks the path first, then applies the inhibit rules and message defaults, and takes the final
// queue's lock last, so a call refused by the path takes no lock.
extern "C" ReturnCode kqiQPathCheckAndSet(DapContext *context, KernelConnection *, ObjectHandle *handle,
                                          KJMD *msgDesc, int32_t kind) noexcept {
  xtrFNC_ENTRY(KJFN_kqiQPathCheckAndSet);
  ReturnCode rc = 0;
  const bool put = kind == kqiPATH_PUT || kind == kqiPATH_PUT_LOCKED;
  // Inhibition is collected during the walk and judged after it, so a changed or deleted object
  // further along the path takes precedence over an inhibited step before it.
  bool putInhibited = false, getInhibited = false;
  for (int32_t i = 0; rc == 0 && i < kqiPATH_LENGTH && handle->Path[i].InUse != 0; ++i) {
    QHandle *qh = queue_at(handle->Path[i].Queue);
    if (qh == nullptr) {
      rc = kqiUnexpected(KJFN_kqiQPathCheckAndSet, 1, xecS_E_INVALID_HSMS);
    } else if (static_cast<int32_t>(kqiLiveQueue(qh)->ChangeCount) != handle->Path[i].ChangeCount) {
      rc = krcE_OBJECT_CHANGED;
    } else if (kqiLiveQueue(qh)->Deleted != 0) {
      rc = krcE_Q_DELETED;
    } else if ((qh->ObjectType & apiOT_QUEUE) != 0) {
      putInhibited = putInhibited || qh->Attributes.Queue.PutInhibited == 1;
      getInhibited = getInhibited || qh->Attributes.Queue.GetInhibited == 1;
    }
  }
  if (rc == 0 && !put && getInhibited) rc = krcE_GET_INHIBITED;
  if (rc == 0 && put && putInhibited) rc = krcE_PUT_INHIBITED;
  // Defaults come from the start of the path, not from the final queue. If step 0 is the queue
  // manager object and step 1 is in use, step 1 supplies them.
  if (rc == 0 && put && msgDesc != nullptr && handle->Path[0].InUse != 0) {
    const QHandle *first = queue_at(handle->Path[0].Queue);
    if (first != nullptr && first->ObjectType == apiOT_Q_MGR && handle->Path[1].InUse != 0)
      first = queue_at(handle->Path[1].Queue);
    // Priority -1 and persistence 2 ask for the default; other values, 0 included, stay as the
    // caller gave them.
    if (first != nullptr && msgDesc->Priority == -1) msgDesc->Priority = first->Attributes.Queue.DefaultPriority;
    if (first != nullptr && msgDesc->Persistence == 2)
      msgDesc->Persistence = first->Attributes.Queue.DefaultPersistence;
  }
  if (rc == 0) {
    QHandle *final = queue_at(handle->Queue);
    if (final == nullptr) {
      rc = kqiUnexpected(KJFN_kqiQPathCheckAndSet, 2, xecS_E_INVALID_HSMS);
    } else if (kind == kqiPATH_GET_LOCKED || kind == kqiPATH_PUT_LOCKED) {
      // The caller took this lock and still holds it after a refusal.
      if ((final->Flags & aocF_DAMAGED) != 0) rc = krcE_OBJECT_DAMAGED;
    } else {
      rc = kqiLockQueue(context, KJFN_kqiQPathCheckAndSet, 3, handle->Queue, &final);
      // The walk read the deleted mark before this lock was taken, so it is tested again now that
      // it is held. Deletion is reported ahead of damage, and the lock is given back on either
      // refusal.
      if (rc == 0 && (kqiLiveQueue(final)->Deleted != 0 || (final->Flags & aocF_DAMAGED) != 0)) {
        const ReturnCode refusal = kqiLiveQueue(final)->Deleted != 0 ? krcE_Q_DELETED : krcE_OBJECT_DAMAGED;
        rc = kqiCombineCodes(refusal, kqiUnlockQueue(context, KJFN_kqiQPathCheckAndSet, 4, handle->Queue));
      }
    }
  }
  xtrFNC_EXIT(KJFN_kqiQPathCheckAndSet, rc);
  return rc;
}

extern "C" ReturnCode kqiErrorEvent(DapContext *, KernelConnection *connection, ObjectHandle *, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_kqiErrorEvent);
  // Only the reason is cleared; the record's other fields keep their values. A null connection is
  // accepted.
  if (connection != nullptr) connection->PendingEvent.Reason = 0;
  xtrFNC_EXIT(KJFN_kqiErrorEvent, 0);
  return 0;
}
