/*
 * Cell-scope queue names: a queue whose NameScope is 2 is known to the whole
 * cell through the installable name service, with this queue manager as its
 * owner. Definition declares the name, deletion and a change of scope remove
 * it again; the lookup itself is the kernel's (lqm/kernel/public_queues.cpp).
 *
 * Nothing is kept here and no lock is taken: the callers hold the queue's
 * object lock, so no other definition of the same queue races the insert or
 * delete. A crash between the catalogue change and the name service call
 * leaves the name service ahead of or behind the catalogue; the owner check
 * below keeps a stale entry from being taken for another queue manager's.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/kernel/public_queues.h"
#include "name_services.h"
#include "trace.h"

namespace {

constexpr int32_t kCellScope = 2;

// The queue's record when it is a queue that may carry a cell-scope name at all.
const QueueAttrsCommon *scoped_queue(HSHMEMB block) {
  const QHandle *qh = kqaQHandleAt(block);
  if (qh == nullptr || (qh->ObjectType & apiOT_QUEUE) == 0 || qh->ObjectType == apiOT_MODEL_QUEUE) return nullptr;
  return &qh->Attributes.Queue;
}

ServiceAnchor *name_service() {
  ServiceAnchor *service = zfpPlugProcess.NameService;
  return service != nullptr && service->First != nullptr && labpSessionAnchor != nullptr ? service : nullptr;
}

// The name service's answer as the kernel passes it: a service that is down or failing means
// the cell directory is not available; anything unforeseen is reported.
ReturnCode service_outcome(FunctionId fid, ReturnCode rc) {
  switch (rc) {
    case 0: return 0;
    case zrcF_SERVICE_NOT_AVAILABLE:
    case zrcF_SERVICE_ERROR: return lrcE_CELL_DIR_NOT_AVAILABLE;
    default:
      if (xcsIsStopCode(rc)) return rc;
      xcsFFSTUnexpectedRC(fid, 1, rc);
      return krcE_UNEXPECTED_ERROR;
  }
}

bool owned_here(const char owner[48]) { return std::memcmp(owner, labpSessionAnchor->QMName, 48) == 0; }

}  // namespace

extern "C" ReturnCode kqiDeclarePublicQueue(DapContext *context, HSHMEMB block) noexcept {
  xtrFNC_ENTRY(KJFN_kqiDeclarePublicQueue);
  ReturnCode rc = 0;
  const QueueAttrsCommon *q = scoped_queue(block);
  if (q != nullptr && q->NameScope == kCellScope) {
    ServiceAnchor *service = name_service();
    if (service == nullptr) {
      rc = lrcE_CELL_DIR_NOT_AVAILABLE;
    } else {
      rc = zfd_ns_pubq_insert(service, labpSessionAnchor->QMName, nullptr, q->ObjectName, labpSessionAnchor->QMName);
      if (rc == zrcF_ENTRY_EXISTS) {
        // Ours already (a define again after a crash) is fine; anyone else's name is not.
        char owner[48];
        std::memset(owner, ' ', sizeof owner);
        rc = kqiLookupPublicQueue(context, q->ObjectName, owner) == 0 && owned_here(owner) ? 0 : lrcE_Q_ALREADY_IN_CELL;
      } else {
        rc = service_outcome(KJFN_kqiDeclarePublicQueue, rc);
      }
    }
  }
  xtrFNC_EXIT(KJFN_kqiDeclarePublicQueue, rc);
  return rc;
}

extern "C" ReturnCode kpiDeletePublicQueue(DapContext *context, HSHMEMB block, uint32_t force) noexcept {
  xtrFNC_ENTRY(KJFN_kpiDeletePublicQueue);
  ReturnCode rc = 0;
  const QueueAttrsCommon *q = scoped_queue(block);
  ServiceAnchor *service = name_service();
  if (q != nullptr && (q->NameScope == kCellScope || force == 1) && service != nullptr) {
    char owner[48];
    std::memset(owner, ' ', sizeof owner);
    // Only our own entry goes: another queue manager's queue of the same name keeps its.
    if (kqiLookupPublicQueue(context, q->ObjectName, owner) == 0 && owned_here(owner)) {
      rc = zfd_ns_pubq_delete(service, labpSessionAnchor->QMName, nullptr, q->ObjectName);
      // A name already gone is what the delete wanted.
      if (rc == zrcF_NOT_FOUND || rc == krcE_UNKNOWN_OBJECT_NAME) rc = 0;
      rc = service_outcome(KJFN_kpiDeletePublicQueue, rc);
    }
  }
  xtrFNC_EXIT(KJFN_kpiDeletePublicQueue, rc);
  return rc;
}
