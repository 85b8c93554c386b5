/*
 * Open (open_objects.h): kpiKJOPEN, one object (kqiOpenIt), a distribution
 * list, the queue part, the open options and the dynamic queue made from a
 * model.
 *
 * Records: the connection's handles (object_handles.h), the final queue's
 * open counts and input state through the MagicRecord, the loaded flag and
 * provisional mark of its KernelLiveQueue, the connection's EventRecord.
 *
 * Locks: the final queue is locked from the end of resolution to the end of
 * kqiOpenQueue; on a failure it is unlocked before the queue part of close
 * takes it again with the catalogue lock. A dynamic queue passes three
 * states: provisional (raised, marked, the handle its owner with
 * delete-at-close set), permanent, and held by the first path step
 * (delete-at-close cleared). A process that dies while the queue is
 * provisional leaves a zombie the catalogue reclaims; one that dies after it
 * became permanent leaves a dynamic queue nothing holds, which its next
 * close or the start of the queue manager (temporary queues) removes.
 */
#include "lqm/kernel/open_objects.h"

#include <cstddef>
#include <cstring>

#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/authority_checks.h"
#include "lqm/kernel/close_objects.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/non_queue_objects.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/public_queues.h"
#include "lqm/kernel/resolution_paths.h"
#include "lqm/kernel/triggers.h"
#include "object_names.h"
#include "queue_manager_names.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// What an open of a queue on another queue manager may not ask: input, browse, inquire, set, save all context.
constexpr int32_t kNotForOtherQMgr = kqiOO_INPUT_ANY | kqiOO_BROWSE | kqiOO_INQUIRE | kqiOO_SET | kqiOO_SAVE_ALL_CONTEXT;
// Object types in the event record: raise_open_event gives 1 to queues and 3 to the other types.
constexpr int32_t kEventObjectQueue = 1;
constexpr int32_t kEventObjectOther = 3;
constexpr int32_t kQualifierOpen = 2;
constexpr char kClusterXmitQ[] = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";

// Output must be asked for and nothing from the forbidden set with it: output alone passes, output
// with inquire fails, and so does an open with neither.
bool acceptable_for_other_qmgr(int32_t objectType, int32_t options) {
  return objectType == kqiOT_QUEUE && (options & kqiOO_OUTPUT) != 0 && (options & kNotForOtherQMgr) == 0;
}

// The identity an open acts for: the descriptor's alternate user when the options ask for one.
UserContext open_identity(const KernelConnection *c, const KJOD *od, int32_t options) {
  UserContext identity = c->Identity;
  if ((options & kqiOO_ALTERNATE_USER) != 0) kqiDescriptorIdentity(od, &identity);
  return identity;
}

// Stores only what is known where the name is refused; raise_open_event adds the queue manager
// name and raises the event.
void record_name_failure(KernelConnection *c, int32_t reason, const char name[48]) {
  EventRecord &e = c->PendingEvent;
  e.Reason = reason;
  std::memcpy(e.ObjectName, name, sizeof e.ObjectName);
  e.ObjectType = kEventObjectQueue;
}

// Completes the connection's event record for a failed open and raises the event.
ReturnCode raise_open_event(DapContext *context, KernelConnection *c, const KJOD *od, int32_t options,
                            const char name[48], const char qmgr[48], ReturnCode rc) {
  EventRecord &e = c->PendingEvent;
  // Only the authority refusal gets its reason here. Other failures keep the reason stored where
  // they were found, which is why kqiOpenIt clears it before each attempt.
  if (rc == lrcE_NOT_AUTHORIZED && od->ObjectType != kqiOT_Q_MGR) {
    e.Reason = KJRC_NOT_AUTHORIZED;
    e.ReasonQualifier = kQualifierOpen;
    e.OpenOptions = options;
    std::memcpy(e.UserIdentifier, (options & kqiOO_ALTERNATE_USER) != 0 ? od->AlternateUserId : c->Identity.UserIdentifier,
                sizeof e.UserIdentifier);
  }
  e.ObjectType = od->ObjectType == kqiOT_QUEUE ? kEventObjectQueue : kEventObjectOther;
  std::memcpy(e.ObjectName, name, sizeof e.ObjectName);
  std::memcpy(e.ObjectQMgrName, qmgr, sizeof e.ObjectQMgrName);
  // The open's own code is returned whatever raising the event gave, except for a stop code, which
  // must reach the caller.
  const ReturnCode raised = kqiErrorEvent(context, c, nullptr, 0);
  return xcsIsStopCode(raised) ? raised : rc;
}

// A destination's code as its response record carries it.
void response_of(ReturnCode rc, KJRR *response) {
  // A response record has room only for a completion code and a reason, so a stop code is traced
  // and then shown as an unexpected error with completion code 2.
  if (xcsIsStopCode(rc)) {
    xtrPARMS(KJFN_kqiOpenDistList, 0, "Destination stopped: %lx", static_cast<unsigned long>(rc));
    response->CompCode = 2;
    response->Reason = KJRC_UNEXPECTED_ERROR;
  } else {
    kqiCompleteVerb(KJFN_kqiOpenDistList, 1, rc, &response->CompCode, &response->Reason);
  }
}

// A destination that names the first opened one again: a copy of its handle that takes no counts.
ReturnCode copy_destination(KernelConnection *c, KJOD *od, const ObjectHandle *first, const KJOR &record,
                            int32_t otherQMgr, HQC *cell) {
  ReturnCode rc = kqiAllocateObjectHandle(c, od, cell, record.ObjectName, record.ObjectQMgrName);
  ObjectHandle *h = rc == 0 ? kqiHandleAddress(*cell) : nullptr;
  if (h != nullptr) {
    // Copies offsets 144 to 1463, from the object type up to the list fields. The copy keeps its
    // own eye-catcher, closed mark, link and HQC; overwriting the link would break the
    // connection's handle list.
    constexpr size_t from = offsetof(ObjectHandle, ObjectType), to = offsetof(ObjectHandle, NextInList);
    std::memcpy(reinterpret_cast<char *>(h) + from, reinterpret_cast<const char *>(first) + from, to - from);
    // The blank-name mark belongs to this destination, while the kernel-open mark is taken from
    // the first handle.
    h->ListFlags = kqiHF_COPY | (otherQMgr != 0 ? kqiHF_OTHER_QMGR : 0u) | (first->ListFlags & kqiHF_KERNEL_OPEN);
    // kqiOpenIt is not called for a copy, so the destination is counted here by the same rule.
    if (first->Transmission != 0)
      ++od->UnknownDestCount;
    else
      ++od->KnownDestCount;
  } else if (rc == 0) {
    rc = kqiUnexpected(KJFN_kqiOpenDistList, 2, xecS_E_INVALID_HQC);
  }
  return rc;
}

// Destinations that go to one transmission queue are put together (distribution-list puts).
void group_destinations(ObjectHandle *first, int32_t recsPresent) {
  for (ObjectHandle *h = first; h != nullptr; h = static_cast<ObjectHandle *>(zutFromLocalAddress(h->NextInList))) {
    // Set before the skip below, so that handles already taken into a group get the count too.
    h->ListCount = recsPresent;
    if ((h->ListFlags & kqiHF_GROUP_HANDLED) != 0) continue;
    // A handle not yet taken leads its own group, even when the group turns out to have no other
    // member.
    h->ListFlags |= kqiHF_GROUP_HANDLED | kqiHF_GROUP_LEADER;
    const QHandle *xq = kqiQHandleAt(h->Queue);
    char clusterXmit[48];
    // The constant is shorter than 48 characters and must be blank-padded before it can be
    // compared with a queue's name.
    kqaSetCharField(clusterXmit, sizeof clusterXmit, kClusterXmitQ);
    if (h->Transmission == 0 || xq == nullptr || xq->Attributes.Local.DistListCapable != 1 ||
        std::memcmp(xq->Name, clusterXmit, sizeof clusterXmit) == 0)
      continue;
    // Members are appended in list order. With destinations A, B and C, where A and C use one
    // transmission queue and B another, A leads and points to C, B leads alone, and C is skipped
    // when the outer loop reaches it.
    ObjectHandle *tail = h;
    // Starting after h is enough, as the outer loop has already marked the handles before it.
    for (ObjectHandle *m = static_cast<ObjectHandle *>(zutFromLocalAddress(h->NextInList)); m != nullptr;
         m = static_cast<ObjectHandle *>(zutFromLocalAddress(m->NextInList))) {
      if ((m->ListFlags & kqiHF_GROUP_HANDLED) != 0 || m->Transmission == 0 || !xstEqualHSHMEMB(m->Queue, h->Queue))
        continue;
      tail->NextForSameQueue = zutToLocalAddress(m);
      tail = m;
      m->ListFlags |= kqiHF_GROUP_HANDLED;
    }
  }
}

}  // namespace

// Settles the input choice, tests it against the queue's input state, then records the open.
// kqiOpenQueue calls it with the queue locked, so the state tested is still the one being changed.
extern "C" ReturnCode kqiSetOpenOptions(KernelConnection *connection, ObjectHandle *handle, QHandle *qh,
                                        int32_t openOptions) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetOpenOptions);
  const LocalQAttrs &attrs = qh->Attributes.Local;
  const KernelLiveQueue *lq = kqiLiveQueue(qh);
  int32_t options = openOptions;
  // The queue's default decides only the choice it stands for, shared or exclusive input: any other
  // bit its value holds is no option the caller asked for. A value that names exclusive input
  // (alone or with others) gives exclusive input, any other shared input; the result then meets the
  // same rules as an explicit choice.
  if ((options & kqiOO_INPUT_AS_Q_DEF) != 0)
    options = (options & ~kqiOO_INPUT_AS_Q_DEF) |
              ((attrs.DefaultShareOption & kqiOO_INPUT_EXCLUSIVE) != 0 ? kqiOO_INPUT_EXCLUSIVE : kqiOO_INPUT_SHARED);
  // Must follow the default's resolution. With Shareable 0 and a default of shared input, the
  // as-default option first becomes shared and then exclusive, so a second reader is refused.
  if ((options & kqiOO_INPUT_SHARED) != 0 && attrs.Shareable == 0)
    options = (options & ~kqiOO_INPUT_SHARED) | kqiOO_INPUT_EXCLUSIVE;
  ReturnCode rc = 0;
  // Exclusive input needs a queue without readers, while shared input is refused only by an
  // exclusive one. Opens for browse or output alone pass both tests.
  if (((options & kqiOO_INPUT_EXCLUSIVE) != 0 && lq->InputState != kqiINPUT_NONE) ||
      ((options & kqiOO_INPUT_ANY) != 0 && lq->InputState == kqiINPUT_EXCLUSIVE)) {
    rc = krcE_OBJECT_IN_USE;
  } else {
    rc = kqiSetOpenStateByMagic(connection, handle, qh, options);
  }
  xtrFNC_EXIT(KJFN_kqiSetOpenOptions, rc);
  return rc;
}

// Turns the locked model into a new queue and, on success, returns that queue locked. On failure
// the queue handle returned stays null, and kqiOpenQueue closes whatever the handle already
// records.
extern "C" ReturnCode kqiOpenModel(DapContext *context, KernelConnection *connection, ObjectHandle *handle,
                                   KJOD *objDesc, int32_t openOptions, HSHMEMB model, HSHMEMB *queue) noexcept {
  constexpr FunctionId fid = KJFN_kqiOpenModel;
  xtrFNC_ENTRY(fid);
  *queue = NULL_HSHMEMB;
  const QHandle *mq = kqiQHandleAt(model);
  ReturnCode rc = mq == nullptr ? kqiUnexpected(fid, 1, xecS_E_INVALID_HSMS) : 0;
  const UserContext identity = open_identity(connection, objDesc, openOptions);
  if (rc == 0) {
    // These bits go beyond what the open options say: display authority is added only when the
    // open does not itself ask to inquire. With QueueUsage 1, output without inquire asks for
    // display and set-all; output with inquire asks for set-all only.
    uint32_t bits = (openOptions & kqiOO_INQUIRE) != 0 ? 0u : kqiAUTHORITY_DISPLAY;
    if (mq->Attributes.Local.QueueUsage == 1 && (openOptions & kqiOO_OUTPUT) != 0) bits |= kqiAUTHORITY_SET_ALL;
    if ((openOptions & kqiOO_ALTERNATE_USER) != 0) bits |= kqiAUTHORITY_ALTERNATE_USER;
    // The path is set just for this one check and reset whatever the result, so that later checks
    // do not run against the model's file.
    kqiSetAuthorityPath(context, mq->FileName);
    rc = kqiOpenAuthorityChecks(context, connection, handle, objDesc, mq->Name, apiOT_MODEL_QUEUE, 0, bits,
                                kqiAUTH_IGNORE_ALTERNATE | kqiAUTH_OBJECT_HELD);
    kqiSetAuthorityPath(context, nullptr);
    // Nothing has been created yet, so a refusal only has to release the model.
    if (rc != 0) rc = kqiCombineCodes(rc, kqiUnlockQueue(context, fid, 2, model));
  }
  HSHMEMB created = NULL_HSHMEMB;
  char name[48];
  if (rc == 0) {
    handle->Owner = 1;
    rc = apiRaiseZombieQueue(context, model, objDesc->DynamicQName, &created, name);
    // Only a first handle that is no model queue keeps the model locked.
    if (rc == arcE_BAD_PARAMETER) rc = kqiCombineCodes(rc, kqiUnlockQueue(context, fid, 3, model));
  }
  QHandle *nq = nullptr;
  if (rc == 0) {
    // The name is the one the raise produced from the descriptor's dynamic name, not the model's
    // name.
    std::memcpy(handle->ResolvedQName, name, sizeof handle->ResolvedQName);
    nq = kqiQHandleAt(created);
    if (nq == nullptr) rc = kqiUnexpected(fid, 4, xecS_E_INVALID_HSMS);
  }
  if (rc == 0) {
    // From here a failure is undone by closing the handle. Delete-at-close, the queue and the open
    // mark must therefore be in place before the creation that may fail.
    handle->DeleteAtClose = 1;
    kqiLiveQueue(nq)->Provisional = 1;
    handle->Queue = created;
    handle->QueueBlock = zutToLocalAddress(nq);
    handle->Closed = 0;
    rc = apiCreateDynamicQueue(context, model, created, &identity);
  }
  if (rc == 0) {
    int32_t steps = 0;
    rc = kqiTakePathStep(connection, handle, nq, &steps);
    if (rc == 0) {
      handle->Direct = 1;
      // The provisional mark and delete-at-close are dropped only after the path step holds the
      // queue. Dropped earlier, a failed step would leave a queue that the close no longer
      // removes.
      kqiLiveQueue(nq)->Provisional = 0;
      handle->DeleteAtClose = 0;
      std::memcpy(handle->ObjectName, name, sizeof handle->ObjectName);
      kqiLocalQMgrName(handle->ResolvedQMgrName);
      // The caller's descriptor named the model; it now names the queue that was made, so the
      // caller can learn the generated name.
      std::memcpy(objDesc->ObjectName, name, sizeof objDesc->ObjectName);
      kqiLocalQMgrName(objDesc->ObjectQMgrName);
      *queue = created;
    } else {
      // Delete-at-close and the provisional mark stay set for the close that follows in
      // kqiOpenQueue, which needs the lock released first.
      rc = kqiCombineCodes(rc, kqiUnlockQueue(context, fid, 5, created));
    }
  }
  // Translated before the check below, whose list of expected codes holds the not-authorized code
  // but not this one. The caller is not told that the user is unknown.
  if (rc == arcE_USER_NOT_FOUND) rc = lrcE_NOT_AUTHORIZED;
  if (rc == arcE_OUT_OF_QIDS) rc = lrcE_RESOURCE_PROBLEM;
  rc = kqiExpect(fid, 6, rc,
                 {lrcE_DYNAMIC_Q_NAME_ERROR, lrcE_NOT_AUTHORIZED, lrcE_Q_SPACE_NOT_AVAILABLE, lrcE_SECURITY_ERROR,
                  lrcE_OBJECT_ALREADY_EXISTS});
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Resolves the name, makes a dynamic queue if a model was reached, then records the open, loads
// the queue and creates the cursor. A failure after resolution is undone at the end in one place,
// steered by the flags below.
extern "C" ReturnCode kqiOpenQueue(DapContext *context, KernelConnection *connection, int32_t put1Mode,
                                   KJOD *objDesc, int32_t openOptions, ObjectHandle *handle, uint32_t *kind) noexcept {
  constexpr FunctionId fid = KJFN_kqiOpenQueue;
  xtrFNC_ENTRY(fid);
  HSHMEMB final = NULL_HSHMEMB;
  // The built flag says there is a path to undo, and locked says this function must still release
  // the final queue. They differ after a failed kqiOpenModel, which leaves something to close but
  // no lock to release here.
  bool dynamic = false, locked = false, built = false;
  // Success and the model code both come back with the queue locked. Other codes leave both flags
  // false, so nothing is undone here for them.
  ReturnCode rc = kqiSetupQPath(context, connection, objDesc, openOptions, handle, &final);
  if (rc == 0) {
    built = locked = true;
  } else if (rc == krcI_MODEL_QUEUE) {
    built = true;
    // A single put and a distribution list may not create a queue from a model. The model is
    // unlocked at once, while built stays true so that the path is removed below.
    if ((put1Mode & kqiPUT1_MODE) != 0 || objDesc->RecsPresent > 0) {
      kqiRecordPathEvent(connection, handle, KJRC_Q_TYPE_ERROR, nullptr, nullptr, kqaQT_MODEL);
      rc = kqiCombineCodes(krcE_Q_TYPE_ERROR, kqiUnlockQueue(context, fid, 1, final));
    } else {
      HSHMEMB created = NULL_HSHMEMB;
      rc = kqiOpenModel(context, connection, handle, objDesc, openOptions, final, &created);
      // From here final means the new queue, or null after a failure, and no longer the model.
      final = created;
      dynamic = locked = rc == 0;
    }
  }
  QHandle *qh = rc == 0 ? kqiQHandleAt(final) : nullptr;
  if (rc == 0 && qh == nullptr) rc = kqiUnexpected(fid, 2, xecS_E_INVALID_HSMS);
  if (rc == 0) {
    // Stored before the options are set, because the close in the failure branch works from the
    // handle. For a dynamic queue this repeats what kqiOpenModel stored.
    handle->Queue = final;
    handle->QueueBlock = zutToLocalAddress(qh);
    handle->Closed = 0;
    handle->OpenIdentity = open_identity(connection, objDesc, openOptions);
    rc = kqiSetOpenOptions(connection, handle, qh, openOptions);
  }
  KernelLiveQueue *lq = qh != nullptr ? kqiLiveQueue(qh) : nullptr;
  // Taken from the handle and not from the parameter, as kqiSetOpenOptions may have replaced the
  // as-default or shared choice.
  const int32_t options = handle->OpenOptions;
  // Opens for inquire or set alone do not load the queue. The flag is tested and set under the
  // queue's lock, so two openers cannot both start the load.
  if (rc == 0 && (options & (kqiOO_INPUT_ANY | kqiOO_BROWSE | kqiOO_OUTPUT)) != 0 && lq->Loaded == 0) {
    lq->Loaded = 1;
    rc = kqiExpect(fid, 3, apiLoadQueue(context, final), {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED});
  }
  if (rc == 0 && (options & (kqiOO_INPUT_ANY | kqiOO_BROWSE)) != 0) rc = kqiInitWaiters(qh);
  if (rc == 0 && (options & kqiOO_BROWSE) != 0)
    rc = kqiExpect(fid, 4, apiBrowseCreate(context, final, &handle->BrowseCursor), {krcE_OBJECT_DAMAGED});
  if (rc == 0) {
    // Cleared before the call because both branches below give up the lock; a failure in either
    // must not lead to a second unlock in the failure branch.
    locked = false;
    // The first reader of an initiation queue lets the trigger monitor find the work that waited for it.
    rc = (options & kqiOO_INPUT_ANY) != 0 && qh->Attributes.Local.InputOpenCount == 1
             ? kqiTriggersFromInitQ(context, connection, qh)
             : kqiUnlockQueue(context, fid, 5, final);
  }
  if (rc != 0 && built) {
    // Nothing of a failed open stays: the lock goes first, as the close takes it with the catalogue's.
    if (locked) rc = kqiCombineCodes(rc, kqiUnlockQueue(context, fid, 6, final));
    rc = kqiCombineCodes(rc, kqiCloseQueue(context, connection, handle, kqiCO_NONE));
    // The path goes last, after the close has dealt with the queue the handle records.
    rc = kqiCombineCodes(rc, kqiDeleteQPath(context, connection, handle));
  }
  if (rc == 0) {
    *kind = kqiKIND_QUEUE | (handle->Transmission != 0 ? kqiKIND_TRANSMISSION : 0u) |
            (dynamic ? kqiKIND_DYNAMIC : 0u);
    // When the cluster choice is left to the put, the descriptor shows the target names held in
    // the cluster data instead of the handle's resolved names.
    const bool choiceAtPut = handle->Cluster.ChooseAtPut != 0;
    std::memcpy(objDesc->ResolvedQName, choiceAtPut ? handle->Cluster.TargetQName : handle->ResolvedQName,
                sizeof objDesc->ResolvedQName);
    std::memcpy(objDesc->ResolvedQMgrName, choiceAtPut ? handle->Cluster.TargetQMgrName : handle->ResolvedQMgrName,
                sizeof objDesc->ResolvedQMgrName);
    if (xtrTestAKJTrace(xtrREC_TEXT, kqiCOMPONENT)) {
      xtr_data(kqiCOMPONENT, xtrFID_INDEX(fid), handle, sizeof *handle);
      xtr_data(kqiCOMPONENT, xtrFID_INDEX(fid), qh, sizeof *qh);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Opens one destination: checks the name, allocates a handle, and opens the queue or other object.
// A failure frees the handle and may raise an event, and either outcome adds one to exactly one of
// the descriptor's three counts.
extern "C" ReturnCode kqiOpenIt(DapContext *context, int32_t put1Mode, int32_t otherQMgr,
                                KernelConnection *connection, KJOD *objDesc, int32_t openOptions, HQC *handle,
                                uint32_t *kind, const char objectName[48], const char qmgrName[48]) noexcept {
  constexpr FunctionId fid = KJFN_kqiOpenIt;
  xtrFNC_ENTRY(fid);
  xtrPARMS(fid, 0, "Put1Mode(%ld) fOtherQmgr(%ld)", static_cast<long>(put1Mode), static_cast<long>(otherQMgr));
  *handle = NULL_HQC;
  *kind = 0;
  char name[48], qmgr[48];
  // The caller may pass the descriptor's own name fields, as kpiKJOPEN does, and opening a model
  // overwrites them. The copies keep the names as asked for, for the handle and the event.
  std::memcpy(name, objectName, sizeof name);
  std::memcpy(qmgr, qmgrName, sizeof qmgr);
  const bool local = kqiIsLocalQMgr(qmgr) != 0;
  const int32_t type = objDesc->ObjectType;
  // Without this, a failure that stores no reason of its own would carry the reason of an earlier
  // verb.
  connection->PendingEvent.Reason = 0;
  ReturnCode rc = 0;
  // Cleared for refusals that are answered with a code alone, without an event.
  bool event = true;
  if (!local && type == kqiOT_Q_MGR) {
    rc = lrcE_UNKNOWN_OBJECT_Q_MGR;
    event = false;
  } else if (!local && !acceptable_for_other_qmgr(type, openOptions)) {
    rc = krcE_OPTION_NOT_VALID_FOR_TYPE;
    event = false;
  } else if (type == kqiOT_Q_MGR) {
    // A queue manager is opened by a blank name: 48 blanks pass, while a name beginning with a
    // letter is refused even if its characters are valid.
    if (zapCheckValidName(name, zapNAME_ALL_BLANK_ALLOWED, nullptr) != 0 || name[0] != ' ')
      rc = lrcE_NAME_NOT_VALID_FOR_TYPE;
  } else if (zapCheckValidName(name, 0, nullptr) != 0) {
    // A blank queue name sent to another queue manager has its own reason; other bad names are
    // reported as unknown objects.
    const bool remoteBlank = !local && type == kqiOT_QUEUE && name[0] == ' ';
    rc = remoteBlank ? lrcE_REMOTE_Q_NAME_ERROR : krcE_UNKNOWN_OBJECT_NAME;
    record_name_failure(connection, remoteBlank ? KJRC_REMOTE_Q_NAME_ERROR : KJRC_UNKNOWN_OBJECT_NAME, name);
  }
  HQC cell = NULL_HQC;
  ObjectHandle *h = nullptr;
  if (rc == 0) {
    rc = kqiAllocateObjectHandle(connection, objDesc, &cell, name, qmgr);
    h = rc == 0 ? kqiHandleAddress(cell) : nullptr;
    if (rc == 0 && h == nullptr) rc = kqiUnexpected(fid, 1, xecS_E_INVALID_HQC);
  }
  if (rc == 0) {
    if (otherQMgr != 0) h->ListFlags |= kqiHF_OTHER_QMGR;
    if ((put1Mode & kqiPUT1_REPORT) != 0) h->ListFlags |= kqiHF_KERNEL_OPEN;
    if (type == kqiOT_QUEUE) {
      rc = kqiOpenQueue(context, connection, put1Mode, objDesc, openOptions, h, kind);
      char owner[48];
      // The lookup runs only after the local open failed on the name, and only when the local
      // queue manager was meant. The same handle serves again, since kqiOpenQueue undoes its own
      // failed attempt.
      if (rc == krcE_UNKNOWN_OBJECT_NAME && local && kqiLookupPublicQueue(context, name, owner) == 0) {
        // A queue of the cell that another queue manager owns: the open goes there.
        KJOD copy = *objDesc;
        // The second attempt works on a copy, so its failure leaves the caller's descriptor
        // without the owner's name.
        std::memcpy(copy.ObjectQMgrName, owner, sizeof copy.ObjectQMgrName);
        std::memcpy(h->ObjectQMgrName, owner, sizeof h->ObjectQMgrName);
        if (!acceptable_for_other_qmgr(type, openOptions)) {
          rc = krcE_OPTION_NOT_VALID_FOR_TYPE;
          event = false;
        } else {
          // The unknown-name reason of the first attempt no longer applies; the second stores its
          // own if it fails.
          connection->PendingEvent.Reason = 0;
          rc = kqiOpenQueue(context, connection, put1Mode, &copy, openOptions, h, kind);
          if (rc == 0) {
            // The caller gets the resolved names and other results, but the queue manager name
            // stays the one the descriptor held before the redirect.
            std::memcpy(copy.ObjectQMgrName, objDesc->ObjectQMgrName, sizeof copy.ObjectQMgrName);
            *objDesc = copy;
          }
        }
      }
    } else {
      int32_t opened = 0;
      rc = kqiOpenNonQueue(context, connection, objDesc, openOptions, h, &opened);
      if (rc == 0) *kind = kqiKIND_NON_QUEUE;
    }
  }
  if (rc != 0 && h != nullptr) {
    // The cell is no longer valid after this, so the pointer is dropped and the caller's handle
    // stays null.
    rc = kqiCombineCodes(rc, kqiFreeObjectHandle(connection, cell));
    h = nullptr;
  }
  if (rc != 0 && event && !xcsIsStopCode(rc))
    rc = raise_open_event(context, connection, objDesc, openOptions, name, qmgr, rc);
  if (rc != 0) {
    ++objDesc->InvalidDestCount;
  } else {
    *handle = cell;
    if (h->Transmission != 0)
      ++objDesc->UnknownDestCount;
    else
      ++objDesc->KnownDestCount;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Opens the records in turn and chains the successes through NextInList, the first one being the
// handle returned. One failing record does not stop the rest; each gets its own response.
extern "C" ReturnCode kqiOpenDistList(DapContext *context, int32_t put1Mode, KernelConnection *connection,
                                      KJOD *objDesc, KJOR *records, KJRR *responses, int32_t openOptions,
                                      HQC *handle, uint32_t *kind, int32_t *count, int32_t *pCompCode,
                                      int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kqiOpenDistList;
  xtrFNC_ENTRY(fid);
  char savedName[48], savedQMgr[48];
  // The loop uses the descriptor's name fields as working space for each record, so they are saved
  // here and put back after it.
  std::memcpy(savedName, objDesc->ObjectName, sizeof savedName);
  std::memcpy(savedQMgr, objDesc->ObjectQMgrName, sizeof savedQMgr);
  *handle = NULL_HQC;
  *kind = 0;
  *count = 0;
  ObjectHandle *first = nullptr, *previous = nullptr;
  ReturnCode firstCode = 0, last = 0;
  bool allEqual = true;
  for (int32_t i = 0; i < objDesc->RecsPresent; ++i) {
    KJOR &record = records[i];
    zutBlankPad(record.ObjectName, sizeof record.ObjectName);
    zutBlankPad(record.ObjectQMgrName, sizeof record.ObjectQMgrName);
    ReturnCode rc = 0;
    if (zapCheckValidName(record.ObjectQMgrName, zapNAME_ALL_BLANK_ALLOWED, nullptr) != 0) rc = lrcE_UNKNOWN_OBJECT_Q_MGR;
    int32_t otherQMgr = 0;
    if (record.ObjectQMgrName[0] == ' ') {
      // The caller's record is filled in with the real name, so the blank has to be remembered
      // separately. Despite its name, otherQMgr is 1 for a name left blank, not for a remote one.
      kqiLocalQMgrName(record.ObjectQMgrName);
      otherQMgr = 1;
    }
    std::memcpy(objDesc->ObjectName, record.ObjectName, sizeof objDesc->ObjectName);
    std::memcpy(objDesc->ObjectQMgrName, record.ObjectQMgrName, sizeof objDesc->ObjectQMgrName);
    HQC cell = NULL_HQC;
    uint32_t destinationKind = 0;
    if (rc != 0) {
      // A record refused here does not reach kqiOpenIt, which would otherwise count it.
      ++objDesc->InvalidDestCount;
    } else if (first == nullptr || std::memcmp(record.ObjectName, first->ObjectName, 48) != 0 ||
               std::memcmp(record.ObjectQMgrName, first->ObjectQMgrName, 48) != 0) {
      rc = kqiOpenIt(context, put1Mode, otherQMgr, connection, objDesc, openOptions, &cell, &destinationKind,
                     record.ObjectName, record.ObjectQMgrName);
    } else {
      // Only repeats of the first opened destination are copied. For A, B, A, B the third record
      // becomes a copy, while the fourth is opened again in full.
      rc = copy_destination(connection, objDesc, first, record, otherQMgr, &cell);
      destinationKind = *kind;
    }
    response_of(rc, &responses[i]);
    if (rc == 0) {
      ObjectHandle *h = kqiHandleAddress(cell);
      ++*count;
      // The index is the record's position, not its place in the chain. If record 0 fails and
      // records 1 and 2 open, the count is 2 and the indexes are 1 and 2.
      h->IndexInList = i;
      if (first == nullptr) {
        first = h;
        *handle = cell;
        *kind = destinationKind;
      } else {
        previous->NextInList = zutToLocalAddress(h);
      }
      previous = h;
    }
    if (i == 0)
      firstCode = rc;
    else if (rc != firstCode)
      allEqual = false;
    last = rc;
  }
  std::memcpy(objDesc->ObjectName, savedName, sizeof savedName);
  std::memcpy(objDesc->ObjectQMgrName, savedQMgr, sizeof savedQMgr);
  // One shared result is reported as itself, success included. Otherwise the reason is "multiple":
  // codes 0 and X give completion code 1, while two different failures give 2 because nothing was
  // opened.
  if (allEqual) {
    kqiCompleteVerb(fid, 3, firstCode, pCompCode, pReason);
  } else {
    *pCompCode = *count > 0 ? 1 : 2;
    *pReason = KJRC_MULTIPLE_REASONS;
  }
  // Grouping waits until the chain is complete, since a leader looks for its members among the
  // handles after it.
  if (first != nullptr) group_destinations(first, objDesc->RecsPresent);
  xtrFNC_EXIT(fid, last);
  // This is only the last record's code; kpiKJOPEN ignores it and relies on the completion code
  // and reason.
  return last;
}

// The outcome travels in the completion code and reason; the return value is 0 on each path, even
// when the open fails.
extern "C" ReturnCode kpiKJOPEN(DapContext *context, zsqKernelHandle hconn, uint32_t connectOptions, KJOD *objDesc,
                                KJOR *objectRecords, KJRR *responseRecords, int32_t openOptions,
                                zsqKernelHandle *pHobj, uint32_t *pKind, int32_t *pCount, int32_t *pCompCode,
                                int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiKJOPEN;
  xtrFNC_ENTRY(fid);
  *pHobj = kqiKernelHandleOf(NULL_HQC);
  *pKind = 0;
  *pCount = 0;
  KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn));
  ReturnCode rc = c == nullptr ? kqiUnexpected(fid, 1, xecS_E_INVALID_HQC) : 0;
  // The connection is updated only when the options differ from those it already holds.
  if (rc == 0 && connectOptions != c->Options && kqiSPIConnectOptions(context, c, connectOptions) != 0) {
    // Refused options end the verb before anything is looked at.
    *pCompCode = 2;
    *pReason = KJRC_UNEXPECTED_ERROR;
    xtrFNC_EXIT(fid, krcE_UNEXPECTED_ERROR);
    return 0;
  }
  HQC opened = NULL_HQC;
  if (rc == 0) {
    // The counts are only incremented further down, so values left from an earlier open would be
    // added to.
    objDesc->KnownDestCount = objDesc->UnknownDestCount = objDesc->InvalidDestCount = 0;
    if (objDesc->RecsPresent > 0) {
      kqiOpenDistList(context, kqiPUT1_NONE, c, objDesc, objectRecords, responseRecords, openOptions, &opened,
                      pKind, pCount, pCompCode, pReason);
      *pHobj = kqiKernelHandleOf(opened);
      xtrFNC_EXIT(fid, *pReason);
      return 0;
    }
    zutBlankPad(objDesc->ObjectName, sizeof objDesc->ObjectName);
    zutBlankPad(objDesc->ObjectQMgrName, sizeof objDesc->ObjectQMgrName);
    // Padding comes first, so the check and the blank test see 48 defined characters. A bad queue
    // manager name skips kqiOpenIt, and so raises no event and counts no destination.
    if (rc == 0 && zapCheckValidName(objDesc->ObjectQMgrName, zapNAME_ALL_BLANK_ALLOWED, nullptr) != 0)
      rc = lrcE_UNKNOWN_OBJECT_Q_MGR;
    int32_t otherQMgr = 0;
    if (objDesc->ObjectQMgrName[0] == ' ') {
      // Filling in the local name lets kqiOpenIt tell local from remote by comparison alone.
      kqiLocalQMgrName(objDesc->ObjectQMgrName);
      otherQMgr = 1;
    }
    if (rc == 0)
      rc = kqiOpenIt(context, kqiPUT1_NONE, otherQMgr, c, objDesc, openOptions, &opened, pKind,
                     objDesc->ObjectName, objDesc->ObjectQMgrName);
    if (rc == 0) {
      *pCount = 1;
      *pHobj = kqiKernelHandleOf(opened);
    }
  }
  // A bad connection handle, a refused name and the result of a single open all meet here to be
  // turned into the completion code and reason.
  kqiCompleteVerb(fid, 10, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}
