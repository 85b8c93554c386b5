/*
 * Non-queue objects (non_queue_objects.h): open, close and delete of the
 * queue-manager object, process definitions and namelists.
 *
 * Records: the handle's first path step, counted in the object's
 * KernelLiveQueue, which is what refuses the deletion of an open object.
 *
 * Locks: the object's lock around the step (the MagicRecord makes the step
 * safe against a death between its stores); for a deletion the catalogue
 * lock and then the object's.
 */
#include "lqm/kernel/non_queue_objects.h"

#include <cstring>

#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/authority_checks.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/resolution_paths.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

}  // namespace

extern "C" ReturnCode kqiOpenNonQueue(DapContext *context, KernelConnection *connection, KJOD *objDesc,
                                      int32_t openOptions, ObjectHandle *handle, int32_t *opened) noexcept {
  constexpr FunctionId fid = KJFN_kqiOpenNonQueue;
  xtrFNC_ENTRY(fid);
  *opened = 0;
  // The queue-manager object has no name of its own in the descriptor: it is checked by the
  // queue manager's name, as every other check on it is.
  const bool qmgr = handle->ObjectType == kqiOT_Q_MGR;
  const char *name = qmgr ? handle->ObjectQMgrName : handle->ObjectName;
  ReturnCode rc = kqiOpenAuthorityChecks(context, connection, handle, objDesc, name,
                                         static_cast<uint32_t>(objDesc->ObjectType), 1,
                                         static_cast<uint32_t>(openOptions), 0);
  HSHMEMB found = NULL_HSHMEMB;
  if (rc == 0) {
    char lookup[48];
    std::memcpy(lookup, name, sizeof lookup);
    rc = apiEnquireObject(context, lookup, static_cast<uint32_t>(handle->ObjectType), nullptr, &found,
                          apiENQUIRE_OBJECT_LOCK);
    if (rc == arcW_OBJECT_WOUNDED) {
      rc = kqiCombineCodes(krcE_OBJECT_DAMAGED, kqiUnlockQueue(context, fid, 1, found));
    } else if (rc == 0) {
      QHandle *qh = kqiQHandleAt(found);
      int32_t steps = 0;
      rc = qh == nullptr ? kqiUnexpected(fid, 2, xecS_E_INVALID_HSMS) : kqiTakePathStep(connection, handle, qh, &steps);
      if (rc == 0) {
        handle->Queue = found;
        handle->QueueBlock = zutToLocalAddress(qh);
        handle->OpenOptions = openOptions;
        handle->Closed = 0;
        handle->Direct = 1;
      }
      rc = kqiCombineCodes(rc, kqiUnlockQueue(context, fid, 3, found));
      if (rc == 0) *opened = 1;
    } else {
      rc = kqiExpect(fid, 4, rc, {krcE_UNKNOWN_OBJECT_NAME});
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiCloseNonQueue(ObjectHandle *handle, int32_t closeOptions) noexcept {
  xtrFNC_ENTRY(KJFN_kqiCloseNonQueue);
  ReturnCode rc = 0;
  if (closeOptions != 0) {
    rc = krcE_OPTION_NOT_VALID_FOR_TYPE;
  } else {
    handle->Closed = 1;
    handle->OpenOptions = 0;
  }
  xtrFNC_EXIT(KJFN_kqiCloseNonQueue, rc);
  return rc;
}

extern "C" ReturnCode kqiDeleteNonQueue(DapContext *context, KernelConnection *, const char objectName[48],
                                        uint32_t objectType) noexcept {
  constexpr FunctionId fid = KJFN_kqiDeleteNonQueue;
  xtrFNC_ENTRY(fid);
  char name[48];
  std::memcpy(name, objectName, sizeof name);
  HSHMEMB found = NULL_HSHMEMB;
  ReturnCode rc = apiEnquireObject(context, name, objectType, nullptr, &found,
                                   apiENQUIRE_OBJECT_LOCK | apiENQUIRE_CATALOGUE_LOCK);
  // A damaged definition can still be deleted.
  if (rc == arcW_OBJECT_WOUNDED || rc == krcE_OBJECT_DAMAGED) rc = 0;
  rc = kqiExpect(fid, 1, rc, {krcE_UNKNOWN_OBJECT_NAME});
  if (rc == 0) {
    QHandle *qh = kqiQHandleAt(found);
    if (qh == nullptr) {
      rc = kqiCombineCodes(kqiUnexpected(fid, 2, xecS_E_INVALID_HSMS),
                           kqiExpect(fid, 3, apiUnlockQHandle(context, found, apiLOCK_BOTH)));
    } else if (kqiLiveQueue(qh)->PathRefCount != 0) {
      rc = kqiCombineCodes(krcE_OBJECT_OPEN, kqiExpect(fid, 4, apiUnlockQHandle(context, found, apiLOCK_BOTH)));
    } else {
      // A deletion that fails leaves both locks with us.
      rc = kqiExpect(fid, 5, apiDeleteObject(context, found));
      if (rc != 0) rc = kqiCombineCodes(rc, kqiExpect(fid, 6, apiUnlockQHandle(context, found, apiLOCK_BOTH)));
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}
