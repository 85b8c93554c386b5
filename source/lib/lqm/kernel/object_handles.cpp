/*
 * Object handles (object_handles.h): allocation and freeing, and the local
 * queue manager's name a new handle's reply-to cache starts from.
 *
 * The handle list is the connection thread's own; it takes no lock. The
 * list's intent makes a link or unlink interrupted by the death of the
 * process repairable: every allocation and free repairs it first.
 */
#include "lqm/kernel/object_handles.h"

#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

// The local queue manager's name from its object's attributes, else the session anchor's.
extern "C" void kqiLocalQMgrName(char out[48]) noexcept {
  // The blanks are the answer when the process has no session anchor. With an anchor, one of the
  // two copies below overwrites the full 48 bytes.
  std::memset(out, ' ', 48);
  const SessionAnchor *anchor = labpSessionAnchor;
  if (anchor == nullptr) return;
  void *address = nullptr;
  HSHMEMB object = anchor->Dap.QMgrObject;
  if (xcsHSHMEMBtoPTRFn(&object, &address) == 0 && address != nullptr)
    std::memcpy(out, static_cast<const QHandle *>(address)->Attributes.QMgr.ObjectName, 48);
  else
    std::memcpy(out, anchor->QMName, 48);
}

// The comparison covers 48 bytes, so the name must be blank-padded. Without a session anchor the
// local name is blank, and then a blank name matches.
extern "C" int kqiIsLocalQMgr(const char name[48]) noexcept {
  char local[48];
  kqiLocalQMgrName(local);
  return std::memcmp(name, local, sizeof local) == 0 ? 1 : 0;
}

namespace {

// Stop codes pass unchanged so that callers still recognise them. The other failures are recorded
// with the allocator's own code before translation, as the kernel code returned no longer shows
// it.
ReturnCode allocation_result(ReturnCode rc) {
  switch (rc) {
    case 0:
    case xecSTOP:
    case xecSTOP_ALL: return rc;
    case xecS_E_NO_MEM:
    case xecS_E_TOO_BIG: xcsFFSTUnexpectedRC(KJFN_kqiAllocateObjectHandle, 1, rc); return krcE_STORAGE_NOT_AVAILABLE;
    case xecS_E_UNABLE_TO_EXTEND:
      xcsFFSTUnexpectedRC(KJFN_kqiAllocateObjectHandle, 1, rc);
      return krcE_RESOURCE_PROBLEM;
    default: xcsFFSTUnexpectedRC(KJFN_kqiAllocateObjectHandle, 1, rc); return krcE_UNEXPECTED_ERROR;
  }
}

void fill(ObjectHandle *h, HQC self, int32_t objectType, const char objectName[48], const char objectQMgrName[48]) {
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->StrucId, kqiHANDLE_EYE, 4);
  h->Self = self;
  h->ObjectType = objectType;
  std::memcpy(h->ObjectName, objectName, 48);
  std::memcpy(h->ObjectQMgrName, objectQMgrName, 48);
  // These names are blank-padded rather than zero-filled, in the form kqiLocalQMgrName and
  // kqiIsLocalQMgr use.
  for (auto &name : h->ReplyToCache) std::memset(name, ' ', sizeof name);
  kqiLocalQMgrName(h->ReplyToCache[2]);
  h->BrowseCursor = NULL_HQC;
  h->Queue = NULL_HSHMEMB;
  h->Put.NextSequence = 1;
  h->Get.NextSequence = 1;
  // The zero left by the memset would read as a chosen default, so "none chosen" needs its own
  // value.
  h->Cluster.DefPriority = -1;
  h->Cluster.DefPersistence = -1;
  for (int32_t i = 0; i < kqiPATH_LENGTH; ++i) {
    QPathElement &e = h->Path[i];
    std::memcpy(e.StrucId, kqiPATH_ELEMENT_EYE, 4);
    e.InUse = 0;
    e.Index = i;
    e.Queue = NULL_HSHMEMB;
  }
  h->Closed = 1;
}

}  // namespace

// Converting the HQC is not enough: the eye-catcher is compared too, so a cell marked "?HOB" by
// kqiFreeObjectHandle is refused although its address can still be reached.
extern "C" ObjectHandle *kqiHandleAddress(HQC handle) noexcept {
  void *address = nullptr;
  if (xstIsNullHQC(handle) || xcsHQCtoPTRFn(handle, &address) != 0 || address == nullptr) return nullptr;
  ObjectHandle *h = static_cast<ObjectHandle *>(address);
  return std::memcmp(h->StrucId, kqiHANDLE_EYE, 4) == 0 ? h : nullptr;
}

extern "C" ReturnCode kqiAllocateObjectHandle(KernelConnection *connection, const KJOD *objDesc, HQC *handle,
                                              const char objectName[48], const char objectQMgrName[48]) noexcept {
  xtrFNC_ENTRY(KJFN_kqiAllocateObjectHandle);
  *handle = NULL_HQC;
  KernelAnchor *anchor = kqiAnchor();
  HQC cell = NULL_HQC;
  void *address = nullptr;
  // A missing anchor is reported before the pool is touched, as the pool is reached only through
  // the anchor.
  ReturnCode rc = anchor == nullptr ? kqiUnexpected(KJFN_kqiAllocateObjectHandle, 2, xecC_E_NOT_INIT)
                                    : allocation_result(xcsAllocateQuickCell(anchor->HandlePool, &cell));
  if (rc == 0) rc = lcsCellAddress(KJFN_kqiAllocateObjectHandle, 3, cell, &address);
  if (rc == 0) {
    // The cell is filled before it is linked. The link lies inside the record, so the memset in
    // fill would wipe it if the order were reversed, and a walk of the list would meet an
    // unformatted cell.
    fill(static_cast<ObjectHandle *>(address), cell, objDesc->ObjectType, objectName, objectQMgrName);
    rc = kqiListRepair(KJFN_kqiAllocateObjectHandle, &connection->Handles);
    if (rc == 0) rc = kqiListAppend(KJFN_kqiAllocateObjectHandle, &connection->Handles, cell);
    // A cell that could not be linked goes back to the pool, and the caller's handle stays null.
    if (rc != 0) xcsFreeQuickCell(anchor->HandlePool, cell);
  }
  if (rc == 0) *handle = cell;
  xtrFNC_EXIT(KJFN_kqiAllocateObjectHandle, rc);
  return rc;
}

extern "C" ReturnCode kqiFreeObjectHandle(KernelConnection *connection, HQC handle) noexcept {
  xtrFNC_ENTRY(KJFN_kqiFreeObjectHandle);
  KernelAnchor *anchor = kqiAnchor();
  ObjectHandle *h = kqiHandleAddress(handle);
  ReturnCode rc = anchor == nullptr || h == nullptr ? kqiUnexpected(KJFN_kqiFreeObjectHandle, 3, xecS_E_INVALID_HQC)
                                                    : kqiListRepair(KJFN_kqiFreeObjectHandle, &connection->Handles);
  // Unlinking comes before freeing, so the list does not lead to a cell the pool may hand out
  // again.
  if (rc == 0) rc = kqiListRemove(KJFN_kqiFreeObjectHandle, &connection->Handles, handle);
  if (rc == 0) {
    // The mark must be stored while the cell is still owned; after the free below, h is not used
    // again.
    std::memcpy(h->StrucId, kqiHANDLE_FREED_EYE, 4);
    const ReturnCode freed = xcsFreeQuickCell(anchor->HandlePool, handle);
    if (freed != 0) {
      // The probe tells a bad pool or handle (1) from other failures (2). By then the handle is
      // unlinked and marked, so a second free of it ends at probe 3.
      const bool badHandle = freed == xecC_E_NOT_INIT || freed == xecS_E_INVALID_HQCB || freed == xecS_E_INVALID_HQC;
      rc = kqiUnexpected(KJFN_kqiFreeObjectHandle, badHandle ? 1 : 2, freed);
    }
  }
  xtrFNC_EXIT(KJFN_kqiFreeObjectHandle, rc);
  return rc;
}
