/*
 * Queue-name resolution (resolution_paths.h): the here resolution of a name
 * on the local queue manager, aliases, remote definitions, transmission
 * queues, the default transmission queue, and the far resolution of a name
 * on another queue manager. Cluster resolution is entered where a name is
 * unknown locally or a local queue is clustered (cluster_resolution.h).
 *
 * Locks: one object at a time. A definition is unlocked before the next
 * object is locked (a remote definition once its attributes are copied);
 * lookups that only copy attributes take no lock, so an object may vanish
 * between the lookup and the lock, which the lock's "not found" reports.
 * The final queue is returned locked; every failing resolver unlocks what it
 * holds. Nothing here changes shared state but through kqiTakePathStep.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/authority_checks.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/open_objects.h"
#include "lqm/kernel/resolution_paths.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// With one of these connection options set, the lookup by name on this queue manager is passed
// over: the here resolution calls kqiFastnetOpenRemote instead of kqiFastnetLockQueue, and the far
// resolution takes the queue-manager name as unknown without asking the catalogue.
constexpr uint32_t kChoosesQMgr = kqiSPI_REPOS_SUBSCRIPTION | kqiSPI_PUT_BY_QMGR_ID | kqiSPI_CHOSEN_AGAIN;
constexpr int32_t kUsageTransmission = 1;

// Names fill 48 bytes and need no terminator, so all 48 are read. Blanks and nulls both count as
// padding, in either order, and a null does not end the scan: a name with a letter after a null is
// not blank.
bool blank(const char *name) {
  for (int i = 0; i < 48; ++i)
    if (name[i] != ' ' && name[i] != '\0') return false;
  return true;
}

// The usage counts only for a local queue, so the type is tested with it. Callers use this on
// attributes copied without a lock: the answer decides whether to ask for authority, and
// final_xmit_queue tests the same two things again under the lock.
bool local_transmission(const LocalQAttrs &a) {
  return a.Q.QueueType == kqaQT_LOCAL && a.QueueUsage == kUsageTransmission;
}

// Gives back the lock of a failing step: the step's code, unless the unlock's is worse.
ReturnCode unlock_with(DapContext *context, FunctionId fid, uint32_t probe, HSHMEMB object, ReturnCode rc) {
  // The unlock happens whatever rc is, and the object must not be touched afterwards. Callers
  // return the combined code straight away, with *queue not set to this object.
  return kqiCombineCodes(rc, kqiUnlockQueue(context, fid, probe, object));
}

// A lookup's code as resolution passes it: these lookups treat even the stop codes as unexpected.
ReturnCode lookup_result(FunctionId fid, uint32_t probe, ReturnCode rc, std::initializer_list<ReturnCode> extra) {
  return xcsIsStopCode(rc) ? kqiUnexpected(fid, probe, rc) : kqiExpect(fid, probe, rc, extra);
}

// An authority check on a queue whose file directory the service may want to see.
ReturnCode check_on_queue(DapContext *context, KernelConnection *c, ObjectHandle *h, const KJOD *od,
                          const QHandle *qh, const char name[48], uint32_t type, int32_t options, int32_t flags) {
  // The path is set just around the check and cleared again whether or not it passes, so that a
  // later check on another object does not run with this queue's directory. Without a handle block
  // the check runs with a null path.
  kqiSetAuthorityPath(context, qh != nullptr ? qh->FileName : nullptr);
  const ReturnCode rc = kqiOpenAuthorityChecks(context, c, h, od, name, type, 1, static_cast<uint32_t>(options), flags);
  kqiSetAuthorityPath(context, nullptr);
  return rc;
}

/*
 * A locked local queue as the final queue (here and alias resolution): a
 * transmission queue opened for output needs set-all-context authority, the
 * step is taken and the resolved names set. The queue stays locked on success.
 */
ReturnCode final_local_queue(DapContext *context, FunctionId fid, KernelConnection *c, ObjectHandle *h,
                             const KJOD *od, int32_t options, HSHMEMB found, QHandle *qh, HSHMEMB *queue,
                             int32_t *steps) {
  ReturnCode rc = 0;
  // Putting straight on a transmission queue goes past the usual addressing, hence the extra
  // authority. The alternate-user bit is the one option carried over from the open, and the flag
  // says that the queue is already held, since the caller locked it.
  if (qh->Attributes.Local.QueueUsage == kUsageTransmission && (options & kqiOO_OUTPUT) != 0)
    rc = check_on_queue(context, c, h, od, qh, qh->Name, apiOT_LOCAL_QUEUE,
                        kqiOO_SET_ALL_CONTEXT | (options & kqiOO_ALTERNATE_USER),
                        kqiAUTH_IGNORE_ALTERNATE | kqiAUTH_OBJECT_HELD);
  // The path step comes after the authority check, so a refused open leaves no step for this
  // queue.
  if (rc == 0) rc = kqiTakePathStep(c, h, qh, steps);
  if (rc != 0) return unlock_with(context, fid, 20, found, rc);
  // When the cluster has sent the open to another queue manager, the resolved names in the handle
  // stay as they are. Writing the local names here would lose that destination.
  if (h->Cluster.ClusterRemote == 0) {
    std::memcpy(h->ResolvedQName, qh->Name, sizeof h->ResolvedQName);
    kqiLocalQMgrName(h->ResolvedQMgrName);
  }
  *queue = found;
  return 0;
}

/*
 * Steps 4 to 7 of the resolution to a transmission queue found by name (the
 * lookup's attributes and block in hand): the far path's authority check,
 * the lock, the type and usage checks and the final step. vanished is the
 * code (and reason) for a queue gone between the lookup and the lock.
 */
ReturnCode final_xmit_queue(DapContext *context, FunctionId fid, KernelConnection *c, ObjectHandle *h,
                            const KJOD *od, int32_t options, bool checkAuthority, const char xmit[48],
                            const LocalQAttrs &attrs, HSHMEMB lookedUp, ReturnCode vanished, int32_t vanishedReason,
                            HSHMEMB *queue, int32_t *steps) {
  // Only the far path asks for authority on the transmission queue itself; a remote definition was
  // already checked under the name the application opened. The check precedes the lock and so
  // rests on the lookup's copy of the attributes.
  ReturnCode rc = 0;
  if (checkAuthority && local_transmission(attrs))
    rc = check_on_queue(context, c, h, od, kqiQHandleAt(lookedUp), xmit, apiOT_LOCAL_QUEUE, options, 0);
  HSHMEMB found = NULL_HSHMEMB;
  if (rc == 0) {
    // The enquiry gets a copy of the name, because xmit is const here and is still needed
    // unchanged for the path events below.
    char name[48];
    std::memcpy(name, xmit, sizeof name);
    rc = apiEnquireObject(context, name, apiOT_QUEUE, nullptr, &found, apiENQUIRE_OBJECT_LOCK);
    if (rc == krcE_UNKNOWN_OBJECT_NAME) {
      // The queue was there at the lookup and is gone now. The caller chose the code: a
      // transmission queue named in a definition is reported as such, one found by the queue
      // manager's name as an unknown remote queue manager.
      rc = vanished;
      kqiRecordPathEvent(c, h, vanishedReason, nullptr, xmit, -1);
    } else if (rc == arcW_OBJECT_WOUNDED) {
      // A wounded object comes back locked, unlike one that is not found, so the lock has to be
      // given back here before the damage is reported.
      rc = unlock_with(context, fid, 21, found, krcE_OBJECT_DAMAGED);
    } else {
      rc = kqiExpect(fid, 22, rc);
    }
  }
  if (rc != 0) return rc;
  QHandle *qh = kqiQHandleAt(found);
  if (qh == nullptr) return unlock_with(context, fid, 23, found, kqiUnexpected(fid, 23, xecS_E_INVALID_HSMS));
  // Type and usage are tested afresh under the lock. The lookup held none, so the queue may have
  // been deleted and defined again as something else since then, and the cluster fallback may have
  // left a queue of the wrong kind to be reported here.
  if (qh->Attributes.Queue.QueueType != kqaQT_LOCAL) {
    kqiRecordPathEvent(c, h, KJRC_XMIT_Q_TYPE_ERROR, nullptr, xmit, qh->Attributes.Queue.QueueType);
    return unlock_with(context, fid, 24, found, lrcE_XMIT_Q_TYPE_ERROR);
  }
  if (qh->Attributes.Local.QueueUsage != kUsageTransmission) {
    kqiRecordPathEvent(c, h, KJRC_XMIT_Q_USAGE_ERROR, nullptr, xmit, -1);
    return unlock_with(context, fid, 25, found, lrcE_XMIT_Q_USAGE_ERROR);
  }
  // The mark tells later users of the handle that its messages go to a transmission queue.
  // kqiPut1Report, for one, reads it to turn down a dead-letter queue that resolves to another
  // queue manager.
  h->Transmission = 1;
  rc = kqiTakePathStep(c, h, qh, steps);
  if (rc != 0) return unlock_with(context, fid, 26, found, rc);
  *queue = found;
  return 0;
}

/* The default transmission queue, as kqiResolveViaDefXmitQ, with the block the lookup found. */
ReturnCode default_xmit_queue(DapContext *context, KernelConnection *c, ObjectHandle *h, LocalQAttrs *attrs,
                              HSHMEMB *block, int32_t *steps) {
  // This body serves kqiResolveViaDefXmitQ as well as two resolvers that call it directly, so its
  // probes carry that function's identifier in every case.
  constexpr FunctionId fid = KJFN_kqiResolveViaDefXmitQ;
  *block = NULL_HSHMEMB;
  const HSHMEMB qmgrObject = labpSessionAnchor != nullptr ? labpSessionAnchor->Dap.QMgrObject : NULL_HSHMEMB;
  QHandle *qmgr = nullptr;
  ReturnCode rc = kqiLockQueue(context, fid, 1, qmgrObject, &qmgr);
  char name[48];
  if (rc == 0) {
    // The name is copied while the queue manager object is locked and the lock is dropped before
    // the enquiry below, which keeps to one locked object at a time.
    std::memcpy(name, qmgr->Attributes.QMgr.DefaultXmitQueueName, sizeof name);
    rc = kqiUnlockQueue(context, fid, 2, qmgrObject);
  }
  // No default set is kept apart from a default that does not exist: this code makes the callers
  // report an unknown remote queue manager, while lrcE_UNKNOWN_DEF_XMIT_Q below passes through
  // them. The name is read only when the copy above was made, as rc is tested first.
  if (rc == 0 && blank(name)) rc = krcE_UNKNOWN_OBJECT_NAME;
  if (rc == 0) {
    // A lookup without a lock: the queue is only described in attrs and block. final_xmit_queue,
    // or the far resolver, locks it later and must allow for its being gone by then.
    rc = apiEnquireObject(context, name, apiOT_QUEUE, attrs, block, apiENQUIRE_NO_LOCK);
    if (rc == krcE_UNKNOWN_OBJECT_NAME) {
      rc = lrcE_UNKNOWN_DEF_XMIT_Q;
      kqiRecordPathEvent(c, h, KJRC_UNKNOWN_DEF_XMIT_Q, nullptr, name, -1);
    } else if (rc == arcW_OBJECT_WOUNDED) {
      rc = krcE_OBJECT_DAMAGED;
    } else if (rc == 0 && attrs->Q.QueueType != kqaQT_LOCAL) {
      rc = lrcE_DEF_XMIT_Q_TYPE_ERROR;
      kqiRecordPathEvent(c, h, KJRC_DEF_XMIT_Q_TYPE_ERROR, nullptr, name, -1);
    } else if (rc == 0 && attrs->QueueUsage != kUsageTransmission) {
      rc = lrcE_DEF_XMIT_Q_USAGE_ERROR;
      kqiRecordPathEvent(c, h, KJRC_DEF_XMIT_Q_USAGE_ERROR, nullptr, name, -1);
    } else {
      // A good default queue also comes this way, with rc 0, as do the codes that none of the
      // cases above names.
      rc = kqiExpect(fid, 3, rc);
    }
  }
  if (rc == 0) {
    // The queue-manager object stands on the path, so a change of its default is seen at put.
    rc = kqiLockQueue(context, fid, 4, qmgrObject, &qmgr);
    if (rc == 0) {
      // The step needs the object locked, hence the second lock. Both codes are combined so that a
      // failing unlock is reported even when the step went well.
      rc = kqiTakePathStep(c, h, qmgr, steps);
      rc = kqiCombineCodes(rc, kqiUnlockQueue(context, fid, 5, qmgrObject));
    }
  }
  return rc;
}

}  // namespace

// Finds the definition of the name, takes its path step under the lock and goes on by type: a
// local queue ends the search, an alias leads to its base queue, a remote definition to a
// transmission queue. On success *queue is locked and belongs to the caller.
extern "C" ReturnCode kqiResolveHereQName(DapContext *context, KernelConnection *connection, char queueName[48],
                                          KJOD *objDesc, int32_t openOptions, ObjectHandle *handle, HSHMEMB *queue,
                                          int32_t *steps) noexcept {
  constexpr FunctionId fid = KJFN_kqiResolveHereQName;
  xtrFNC_ENTRY(fid);
  *queue = NULL_HSHMEMB;
  ReturnCode rc = kqiOpenAuthorityChecks(context, connection, handle, objDesc, queueName,
                                         static_cast<uint32_t>(objDesc->ObjectType), 1,
                                         static_cast<uint32_t>(openOptions), 0);
  // An object unknown to the service may still be one the lookup finds (or the cluster knows).
  if (rc == krcE_UNKNOWN_OBJECT_NAME) rc = 0;
  HSHMEMB found = NULL_HSHMEMB;
  if (rc == 0) {
    // Both calls hand back a locked object in found, so each branch below must either pass that
    // lock on or give it back.
    rc = (connection->Options & kChoosesQMgr) != 0
             ? kqiFastnetOpenRemote(context, connection, queueName, openOptions, objDesc, &found, handle)
             : kqiFastnetLockQueue(context, connection, queueName, openOptions, objDesc, &found, handle, 1);
    // An unknown name is an ordinary outcome, recorded as a path event and passed on as it is; it
    // does not go through lookup_result.
    if (rc == krcE_UNKNOWN_OBJECT_NAME) {
      kqiRecordPathEvent(connection, handle, KJRC_UNKNOWN_OBJECT_NAME, nullptr, nullptr, -1);
    } else {
      rc = lookup_result(fid, 1, rc,
                         {lrcE_NOT_AUTHORIZED, lrcE_OPTIONS_ERROR, krcE_PUT_INHIBITED, lrcE_SECURITY_ERROR,
                          krcE_OBJECT_DAMAGED, lrcE_STOPPED_BY_CLUSTER_EXIT, lrcE_CLUSTER_RESOLUTION_ERROR,
                          lrcE_CLUSTER_PUT_INHIBITED, lrcW_CHANNEL_NOT_ACTIVATED});
    }
  }
  if (rc == 0) {
    QHandle *qh = kqiQHandleAt(found);
    // A block without an address gets type 0, which matches no queue type and so ends in the error
    // branch at the bottom rather than in a null access.
    const int32_t type = qh != nullptr ? qh->Attributes.Queue.QueueType : 0;
    if (type == kqaQT_LOCAL) {
      rc = final_local_queue(context, fid, connection, handle, objDesc, openOptions, found, qh, queue, steps);
    } else if (type == kqaQT_MODEL) {
      *queue = found;
      // The model queue is handed back locked although the code is not 0. Whoever gets
      // krcI_MODEL_QUEUE owns that lock: kqiResolveFarQName, which does not accept a model queue,
      // gives it back and clears *queue.
      rc = krcI_MODEL_QUEUE;
    } else if (type == kqaQT_ALIAS || type == kqaQT_REMOTE) {
      // The definition itself stands on the path as well as the queue it leads to, so an alias and
      // its local base queue make two steps.
      rc = kqiTakePathStep(connection, handle, qh, steps);
      if (rc != 0) {
        rc = unlock_with(context, fid, 2, found, rc);
      } else if ((openOptions & ~((kqiOO_INQUIRE | kqiOO_SET) | kqiOO_MODIFIERS)) == 0) {
        // Inquire and set reach the definition itself: its base or transmission queue is not looked at.
        std::memcpy(handle->ResolvedQName, qh->Name, sizeof handle->ResolvedQName);
        // The definition belongs to this queue manager, so the local name goes with it. For
        // example, an open for inquire alone leaves nothing once the inquire, set and modifier
        // bits are masked out and ends here; adding output leaves a bit and goes on to the target.
        kqiLocalQMgrName(handle->ResolvedQMgrName);
        *queue = found;
      } else if (type == kqaQT_ALIAS) {
        // The base name must be copied before the unlock: qh points into the shared definition,
        // which may change once the lock is gone.
        char base[48];
        std::memcpy(base, qh->Attributes.Alias.TargetQueueName, sizeof base);
        rc = kqiUnlockQueue(context, fid, 3, found);
        if (rc == 0)
          rc = kqiResolveAliasQDefn(context, connection, base, objDesc, openOptions, handle, queue, steps);
      } else {
        // The definition goes over still locked. kqiResolveRemoteQ reads it under that lock and
        // sees to the unlock, so it must not be unlocked here too.
        rc = kqiResolveRemoteQ(context, connection, found, objDesc, openOptions, handle, queue, steps);
      }
    } else {
      // A type that is no queue type means a bad handle block, so its first 576 bytes go into the
      // dump; with no block the length is 0.
      xcsFFST(kqiCOMPONENT, xtrFID_INDEX(fid), 4, xecF_E_UNEXPECTED_RC, xcsInserts(static_cast<uint32_t>(type)),
              xcsDumpList({{"Here's the bad QHandle", qh, qh != nullptr ? 576u : 0u}}), 0, 0);
      rc = unlock_with(context, fid, 5, found, krcE_UNEXPECTED_ERROR);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Resolves one level only: the base may be a local queue or a remote definition, and an alias of
// an alias ends in a type error. The alias must already be unlocked, and baseQName must be the
// caller's own copy, as the base queue is locked here.
extern "C" ReturnCode kqiResolveAliasQDefn(DapContext *context, KernelConnection *connection, char baseQName[48],
                                           KJOD *objDesc, int32_t openOptions, ObjectHandle *handle, HSHMEMB *queue,
                                           int32_t *steps) noexcept {
  constexpr FunctionId fid = KJFN_kqiResolveAliasQDefn;
  xtrFNC_ENTRY(fid);
  HSHMEMB found = NULL_HSHMEMB;
  ReturnCode rc = kqiFastnetLockQueue(context, connection, baseQName, openOptions, objDesc, &found, handle, 0);
  if (rc == lrcE_ALIAS_BASE_Q_TYPE_ERROR) {
    // Here the lookup itself turned the type down and gives no queue to read it from, so the event
    // carries -1; the same error found further down records the real type.
    kqiRecordPathEvent(connection, handle, KJRC_ALIAS_BASE_Q_TYPE_ERROR, baseQName, nullptr, -1);
  } else if (rc == krcE_UNKNOWN_OBJECT_NAME) {
    // The code is changed so that the application learns that the alias exists and its base queue
    // does not.
    rc = lrcE_UNKNOWN_ALIAS_BASE_Q;
    kqiRecordPathEvent(connection, handle, KJRC_UNKNOWN_ALIAS_BASE_Q, baseQName, nullptr, -1);
  } else {
    rc = kqiExpect(fid, 1, rc,
                   {krcE_PUT_INHIBITED, lrcE_CLUSTER_RESOLUTION_ERROR, lrcE_CLUSTER_PUT_INHIBITED,
                    krcE_OBJECT_DAMAGED, lrcE_STOPPED_BY_CLUSTER_EXIT, lrcW_CHANNEL_NOT_ACTIVATED});
  }
  if (rc == 0) {
    QHandle *qh = kqiQHandleAt(found);
    const int32_t type = qh != nullptr ? qh->Attributes.Queue.QueueType : 0;
    if (type == kqaQT_LOCAL) {
      rc = final_local_queue(context, fid, connection, handle, objDesc, openOptions, found, qh, queue, steps);
    } else if (type == kqaQT_REMOTE) {
      rc = kqiTakePathStep(connection, handle, qh, steps);
      // When the step fails the lock is given back here; otherwise it passes with the definition
      // to kqiResolveRemoteQ.
      rc = rc != 0 ? unlock_with(context, fid, 2, found, rc)
                   : kqiResolveRemoteQ(context, connection, found, objDesc, openOptions, handle, queue, steps);
    } else {
      kqiRecordPathEvent(connection, handle, KJRC_ALIAS_BASE_Q_TYPE_ERROR, baseQName, nullptr, type);
      rc = unlock_with(context, fid, 3, found, lrcE_ALIAS_BASE_Q_TYPE_ERROR);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Takes over the locked definition. Its checks read the attributes under that lock, the failing
// ones unlock it, and a good definition goes on, still locked, to kqiResolveToXmitQ, which copies
// what it needs and then unlocks it.
extern "C" ReturnCode kqiResolveRemoteQ(DapContext *context, KernelConnection *connection, HSHMEMB definition,
                                        KJOD *objDesc, int32_t openOptions, ObjectHandle *handle, HSHMEMB *queue,
                                        int32_t *steps) noexcept {
  constexpr FunctionId fid = KJFN_kqiResolveRemoteQ;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  const QHandle *qh = kqiQHandleAt(definition);
  if (qh == nullptr) {
    rc = kqiUnexpected(fid, 1, xecS_E_INVALID_HSMS);
  } else {
    const RemoteQAttrs &remote = qh->Attributes.Remote;
    // The messages of a remote queue lie on another queue manager, so it cannot be opened for
    // getting or browsing. This test comes first, before the definition's own names are judged.
    if ((openOptions & (kqiOO_INPUT_ANY | kqiOO_BROWSE)) != 0) {
      rc = krcE_OPTION_NOT_VALID_FOR_TYPE;
    } else if (blank(remote.RemoteQueueName)) {
      // A remote definition without a queue name is a queue-manager alias. kqiResolveFarQName uses
      // it as one, but it cannot be opened as a queue.
      rc = lrcE_REMOTE_Q_NAME_ERROR;
      kqiRecordPathEvent(connection, handle, KJRC_REMOTE_Q_NAME_ERROR, nullptr, nullptr, -1);
    } else if (blank(remote.RemoteQMgrName) || (kqiIsLocalQMgr(remote.RemoteQMgrName) != 0)) {
      // A remote definition that leads back here would loop; a local name is opened as a local queue.
      rc = lrcE_UNKNOWN_REMOTE_Q_MGR;
      kqiRecordPathEvent(connection, handle, KJRC_UNKNOWN_REMOTE_Q_MGR, nullptr, nullptr, -1);
    }
    if (rc != 0) {
      rc = unlock_with(context, fid, 2, definition, rc);
    } else {
      // The names are taken before the call below, which drops the lock on the definition. They
      // name the final destination; the transmission queue is only the way there and does not
      // appear in them.
      std::memcpy(handle->ResolvedQName, remote.RemoteQueueName, sizeof handle->ResolvedQName);
      std::memcpy(handle->ResolvedQMgrName, remote.RemoteQMgrName, sizeof handle->ResolvedQMgrName);
      // The 1 says that a remote definition led here, which spares the authority check on the
      // transmission queue.
      rc = kqiResolveToXmitQ(context, connection, definition, objDesc, openOptions, 1, handle, queue, steps);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Tries in turn the transmission queue the definition names or, without one, a queue called like
// the remote queue manager, then the cluster, then the default transmission queue. The definition
// comes in locked and is unlocked before the first lookup.
extern "C" ReturnCode kqiResolveToXmitQ(DapContext *context, KernelConnection *connection, HSHMEMB definition,
                                        KJOD *objDesc, int32_t openOptions, int32_t viaRemoteDefinition,
                                        ObjectHandle *handle, HSHMEMB *queue, int32_t *steps) noexcept {
  constexpr FunctionId fid = KJFN_kqiResolveToXmitQ;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  char xmit[48], remoteQMgr[48];
  bool named = false;
  if (const QHandle *qh = kqiQHandleAt(definition)) {
    const RemoteQAttrs &remote = qh->Attributes.Remote;
    // A named transmission queue rules out the default: with XmitQueueName TO.B and queue manager
    // B, a missing TO.B is an error, while with a blank XmitQueueName the queue B is looked for
    // and the default may stand in for it.
    named = !blank(remote.XmitQueueName);
    std::memcpy(xmit, named ? remote.XmitQueueName : remote.RemoteQMgrName, sizeof xmit);
    std::memcpy(remoteQMgr, remote.RemoteQMgrName, sizeof remoteQMgr);
  } else {
    rc = kqiUnexpected(fid, 1, xecS_E_INVALID_HSMS);
  }
  // Both names are copied by now, so the lock can go before another object is touched. The code of
  // a bad block is kept through the combination.
  rc = kqiCombineCodes(rc, kqiUnlockQueue(context, fid, 2, definition));
  LocalQAttrs attrs{};
  HSHMEMB lookedUp = NULL_HSHMEMB;
  if (rc == 0) {
    rc = apiEnquireObject(context, xmit, apiOT_QUEUE, &attrs, &lookedUp, apiENQUIRE_NO_LOCK);
    if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
    if (rc == krcE_UNKNOWN_OBJECT_NAME || (rc == 0 && !local_transmission(attrs))) {
      // The cluster may know the queue manager; on success the lookup describes its transmission queue.
      HSHMEMB chosen = NULL_HSHMEMB;
      const ReturnCode cluster = kqiFastnetXmitQNotFound(context, connection, xmit, remoteQMgr, openOptions,
                                                         &chosen, handle, &attrs);
      // If the cluster does not know the queue manager either, the first lookup's result stands.
      // That may be rc 0 with a queue that is no transmission queue, which final_xmit_queue then
      // reports with its exact type or usage error.
      if (cluster != krcE_UNKNOWN_OBJECT_NAME) {
        rc = cluster;
        lookedUp = chosen;
        // From here on the name must be that of the queue the cluster chose, because
        // final_xmit_queue finds and locks the queue by name.
        if (rc == 0) std::memcpy(xmit, attrs.Q.ObjectName, sizeof xmit);
      }
    }
    if (rc == krcE_UNKNOWN_OBJECT_NAME && !named) {
      // The default's attributes and block replace those of the failed lookup, so the steps after
      // this need not know which way the queue was found.
      rc = default_xmit_queue(context, connection, handle, &attrs, &lookedUp, steps);
      if (rc == krcE_UNKNOWN_OBJECT_NAME) {
        rc = lrcE_UNKNOWN_REMOTE_Q_MGR;
        kqiRecordPathEvent(connection, handle, KJRC_UNKNOWN_REMOTE_Q_MGR, nullptr, xmit, -1);
      } else if (rc == 0) {
        std::memcpy(xmit, attrs.Q.ObjectName, sizeof xmit);
      }
    } else if (rc == krcE_UNKNOWN_OBJECT_NAME) {
      rc = lrcE_UNKNOWN_XMIT_Q;
      kqiRecordPathEvent(connection, handle, KJRC_UNKNOWN_XMIT_Q, nullptr, xmit, -1);
    } else {
      rc = kqiExpect(fid, 3, rc, {krcE_OBJECT_DAMAGED, lrcE_STOPPED_BY_CLUSTER_EXIT, lrcE_CLUSTER_RESOLUTION_ERROR});
    }
  }
  // The authority check is asked for when a queue-manager alias led here, not a remote queue
  // definition. A queue that vanishes is reported in the same terms as one that was not found
  // above.
  if (rc == 0)
    rc = final_xmit_queue(context, fid, connection, handle, objDesc, openOptions, viaRemoteDefinition == 0, xmit,
                          attrs, lookedUp, named ? lrcE_UNKNOWN_XMIT_Q : lrcE_UNKNOWN_REMOTE_Q_MGR,
                          named ? KJRC_UNKNOWN_XMIT_Q : KJRC_UNKNOWN_REMOTE_Q_MGR, queue, steps);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiResolveViaDefXmitQ(DapContext *context, KernelConnection *connection, ObjectHandle *handle,
                                            LocalQAttrs *attributes, int32_t *steps) noexcept {
  xtrFNC_ENTRY(KJFN_kqiResolveViaDefXmitQ);
  HSHMEMB block = NULL_HSHMEMB;
  // The block stays behind: the caller gets a copy of the attributes and no lock, and must look
  // the queue up by the name in them.
  const ReturnCode rc = default_xmit_queue(context, connection, handle, attributes, &block, steps);
  xtrFNC_EXIT(KJFN_kqiResolveViaDefXmitQ, rc);
  return rc;
}

// Looks the queue manager's name up as if it were a queue. A transmission queue of that name ends
// the search; a remote definition of that name is an alias for a queue manager and sends the
// search on; otherwise the cluster and then the default transmission queue are tried.
extern "C" ReturnCode kqiResolveFarQName(DapContext *context, KernelConnection *connection, char queueName[48],
                                         const char qmgrName[48], KJOD *objDesc, int32_t openOptions,
                                         ObjectHandle *handle, HSHMEMB *queue, int32_t *steps) noexcept {
  constexpr FunctionId fid = KJFN_kqiResolveFarQName;
  xtrFNC_ENTRY(fid);
  *queue = NULL_HSHMEMB;
  LocalQAttrs attrs{};
  HSHMEMB lookedUp = NULL_HSHMEMB;
  char target[48];
  // target starts as the queue manager's name and may be replaced by the transmission queue chosen
  // for it. qmgrName stays as given, since it is needed for the resolved name.
  std::memcpy(target, qmgrName, sizeof target);
  // When the queue manager is to be chosen, the lookup is skipped and the unknown-name code set by
  // hand, which leads straight into the cluster branch below.
  ReturnCode rc = (connection->Options & kChoosesQMgr) != 0
                      ? krcE_UNKNOWN_OBJECT_NAME
                      : apiEnquireObject(context, target, apiOT_QUEUE, &attrs, &lookedUp, apiENQUIRE_NO_LOCK);
  if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
  if (rc == krcE_UNKNOWN_OBJECT_NAME) {
    rc = kqiFastnetFarNotFound(context, connection, queueName, openOptions, objDesc, &lookedUp, handle, &attrs);
    if (rc == krcE_UNKNOWN_OBJECT_NAME) {
      // Reached when neither the catalogue nor the cluster knows the name. With no default set
      // either, the queue manager is simply unknown.
      rc = default_xmit_queue(context, connection, handle, &attrs, &lookedUp, steps);
      if (rc == krcE_UNKNOWN_OBJECT_NAME) {
        rc = lrcE_UNKNOWN_REMOTE_Q_MGR;
        kqiRecordPathEvent(connection, handle, KJRC_UNKNOWN_REMOTE_Q_MGR, nullptr, nullptr, -1);
      }
    }
    // Both fallbacks describe their queue in attrs, and the lock below goes by name, so the name
    // has to follow.
    if (rc == 0) std::memcpy(target, attrs.Q.ObjectName, sizeof target);
  } else {
    rc = lookup_result(fid, 1, rc,
                       {lrcE_OPTIONS_ERROR, lrcE_STOPPED_BY_CLUSTER_EXIT, lrcE_CLUSTER_RESOLUTION_ERROR,
                        krcE_OBJECT_DAMAGED});
  }
  // A queue-manager alias is not checked here: it goes on to kqiResolveToXmitQ, which checks the
  // transmission queue, or to kqiResolveHereQName, which checks the queue name.
  if (rc == 0 && local_transmission(attrs))
    rc = check_on_queue(context, connection, handle, objDesc, kqiQHandleAt(lookedUp), target, apiOT_LOCAL_QUEUE,
                        openOptions, 0);
  HSHMEMB found = NULL_HSHMEMB;
  if (rc == 0) {
    rc = apiEnquireObject(context, target, apiOT_QUEUE, nullptr, &found, apiENQUIRE_OBJECT_LOCK);
    if (rc == krcE_UNKNOWN_OBJECT_NAME) {
      // The object vanished after the lookup, which looks to the application the same as a queue
      // manager that was never known.
      rc = lrcE_UNKNOWN_REMOTE_Q_MGR;
      kqiRecordPathEvent(connection, handle, KJRC_UNKNOWN_REMOTE_Q_MGR, nullptr, nullptr, -1);
    } else if (rc == arcW_OBJECT_WOUNDED) {
      rc = unlock_with(context, fid, 2, found, krcE_OBJECT_DAMAGED);
    } else {
      rc = kqiExpect(fid, 3, rc);
    }
  }
  if (rc == 0) {
    QHandle *qh = kqiQHandleAt(found);
    const int32_t type = qh != nullptr ? qh->Attributes.Queue.QueueType : 0;
    if (type == kqaQT_LOCAL) {
      if (qh->Attributes.Local.QueueUsage != kUsageTransmission) {
        kqiRecordPathEvent(connection, handle, KJRC_XMIT_Q_USAGE_ERROR, nullptr, target, -1);
        rc = unlock_with(context, fid, 4, found, lrcE_XMIT_Q_USAGE_ERROR);
      } else if ((rc = kqiTakePathStep(connection, handle, qh, steps)) != 0) {
        rc = unlock_with(context, fid, 5, found, rc);
      } else {
        handle->Transmission = 1;
        // Unless the cluster has already put its choice into the handle, the destination is what
        // the application asked for, not the transmission queue that carries the message.
        if (handle->Cluster.ClusterRemote == 0) {
          std::memcpy(handle->ResolvedQName, queueName, sizeof handle->ResolvedQName);
          std::memcpy(handle->ResolvedQMgrName, qmgrName, sizeof handle->ResolvedQMgrName);
        }
        *queue = found;
      }
    } else if (type == kqaQT_REMOTE) {
      // A queue-manager alias: it names a queue manager, never a queue.
      const RemoteQAttrs &alias = qh->Attributes.Remote;
      // A definition with a queue name is an ordinary remote queue whose name happens to equal the
      // queue manager's, so it cannot serve as an alias for one.
      if (!blank(alias.RemoteQueueName)) {
        kqiRecordPathEvent(connection, handle, KJRC_UNKNOWN_REMOTE_Q_MGR, nullptr, nullptr, -1);
        rc = unlock_with(context, fid, 6, found, lrcE_UNKNOWN_REMOTE_Q_MGR);
      } else if ((rc = kqiTakePathStep(connection, handle, qh, steps)) != 0) {
        rc = unlock_with(context, fid, 7, found, rc);
      } else if (!blank(alias.RemoteQMgrName) && !(kqiIsLocalQMgr(alias.RemoteQMgrName) != 0)) {
        // The alias changes the queue manager and leaves the queue name alone. With alias X for B,
        // opening Q on X resolves to Q on B. Both copies come before the call that unlocks the
        // alias.
        std::memcpy(handle->ResolvedQName, queueName, sizeof handle->ResolvedQName);
        std::memcpy(handle->ResolvedQMgrName, alias.RemoteQMgrName, sizeof handle->ResolvedQMgrName);
        rc = kqiResolveToXmitQ(context, connection, found, objDesc, openOptions, 0, handle, queue, steps);
      } else {
        // Read before the unlock, because alias refers into the locked definition.
        const bool blankTarget = blank(alias.RemoteQMgrName);
        rc = kqiUnlockQueue(context, fid, 8, found);
        // The flag marks an alias with no queue manager name at all; an alias that names this
        // queue manager does not set it.
        if (rc == 0 && blankTarget) handle->ListFlags |= kqiHF_OTHER_QMGR;
        // The alias leads back to this queue manager, so the queue name is resolved as a name
        // opened here, with its own authority check. The alias had to be unlocked first, as that
        // call locks other objects.
        if (rc == 0) rc = kqiResolveHereQName(context, connection, queueName, objDesc, openOptions, handle, queue, steps);
        if (rc == krcI_MODEL_QUEUE) {
          // A dynamic queue is made only for a name opened here, not for one reached by an alias.
          kqiRecordPathEvent(connection, handle, KJRC_Q_TYPE_ERROR, nullptr, nullptr, kqaQT_MODEL);
          rc = unlock_with(context, fid, 9, *queue, krcE_Q_TYPE_ERROR);
          *queue = NULL_HSHMEMB;
        }
      }
    } else {
      // A model queue, an alias queue or a block without an address ends here: none of them can
      // stand for a queue manager.
      kqiRecordPathEvent(connection, handle, KJRC_UNKNOWN_REMOTE_Q_MGR, nullptr, nullptr, -1);
      rc = unlock_with(context, fid, 10, found, lrcE_UNKNOWN_REMOTE_Q_MGR);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}
