/*
 * Browse cursors and the ring that links a queue's cursors (store_memory.h).
 *
 * Records: 300-byte "AQHB" cells of the GlobalHeap's pool, linked into a
 * circular ring from an anchor cell whose handle QControl keeps.
 *
 * Locks: none of its own; the caller holds the queue's object lock, and the
 * pool is serialised by the quick-cell routines.
 *
 * Crash: every ring change sets opWord 2 and recoveryBits 0x4 and records
 * itself in QControl's repair record (stage 2: the cell is to be unlinked)
 * before the first neighbour changes, and moves opWord to 1 once the ring
 * is right. The operation guard then finishes or undoes it: a cursor whose
 * creation was cut short is unlinked again, one whose release was cut short
 * is unlinked for good.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/store_memory.h"
#include "quick_cells.h"
#include "trace.h"

namespace {

ReturnCode cursor_at(FunctionId fid, HQC handle, BrowseCursor **out) {
  void *address = nullptr;
  ReturnCode rc = lcsCellAddress(fid, 1, handle, &address);
  *out = static_cast<BrowseCursor *>(address);
  return rc;
}

}  // namespace

extern "C" ReturnCode aqsInitBrowseRing(StoreOpContext *op, QHandle *qh) noexcept {
  (void)qh;
  QControl *c = op->Control;
  if (c == nullptr || aqipGData == nullptr) return aocStorageResult(KJFN_aqsInitQHeap, 8, arcE_NOT_STARTED);
  if (!xstIsNullHQC(c->CursorAnchor)) return 0;
  HQC anchor = NULL_HQC;
  void *address = nullptr;
  ReturnCode rc = xcsAllocateQuickCell(aqipGData->CursorPool, &anchor);
  if (rc == 0 && (rc = xcsHQCtoPTRFn(anchor, &address)) != 0) xcsFreeQuickCell(aqipGData->CursorPool, anchor);
  if (rc != 0) return aocStorageResult(KJFN_aqsInitQHeap, 9, rc);
  auto *cell = static_cast<BrowseCursor *>(address);
  std::memset(cell, 0, sizeof *cell);
  cell->Self = anchor;
  lcsLinkAnchorInit(anchor, cell, aqsCURSOR_LINK_OFFSET);
  c->CursorLinkOffset = aqsCURSOR_LINK_OFFSET;
  c->CursorAnchor = anchor;
  return 0;
}

extern "C" ReturnCode aqsAllocBcid(StoreOpContext *op, QHandle *qh, HQC *out) noexcept {
  xtrFNC_ENTRY(KJFN_aqsAllocBcid);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  QControl *c = op->Control;
  HQC cell = NULL_HQC;
  BrowseCursor *cursor = nullptr, *anchor = nullptr;
  *out = NULL_HQC;
  if (c == nullptr || aqipGData == nullptr || xstIsNullHQC(c->CursorAnchor)) {
    rc = aocStorageResult(KJFN_aqsAllocBcid, 0, arcE_NOT_STARTED);
  } else if ((rc = xcsAllocateQuickCell(aqipGData->CursorPool, &cell)) != 0) {
    rc = aocStorageResult(KJFN_aqsAllocBcid, 1, rc);
  } else if ((rc = cursor_at(KJFN_aqsAllocBcid, cell, &cursor)) == 0 &&
             (rc = cursor_at(KJFN_aqsAllocBcid, c->CursorAnchor, &anchor)) == 0) {
    s->OpWord = aqsOP_CHANGING;
    s->RecoveryBits = aqsR_RING;
    lcsStoreFence();
    std::memset(cursor, 0, sizeof *cursor);
    cursor->StrucId[0] = '?';
    cursor->Self = cell;
    cursor->Owner = qh->Self;
    cursor->ResumePriority = static_cast<uint16_t>(aqipGData->HighestPriority);
    // A new cursor goes at the end of the ring; until it is complete, recovery unlinks it.
    rc = lcsLinkAdd(&c->Repair, aqsCURSOR_LINK_OFFSET, anchor->Links.Prev, c->CursorAnchor, cell, lcsSTAGE_UNLINK);
    if (rc == 0) {
      lcsStoreFence();
      s->OpWord = aqsOP_COMPLETING;
      lcsStoreFence();
      std::memcpy(cursor->StrucId, aqsCURSOR_EYE, 4);
      lcsLinkComplete(&c->Repair);
      s->RecoveryBits = 0;
      s->OpWord = aqsOP_IDLE;
      *out = cell;
    }
  }
  xtrFNC_EXIT(KJFN_aqsAllocBcid, rc);
  return rc;
}

extern "C" ReturnCode aqsReleaseBcid(StoreOpContext *op, QHandle *qh, HQC handle) noexcept {
  xtrFNC_ENTRY(KJFN_aqsReleaseBcid);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  QControl *c = op->Control;
  BrowseCursor *cursor = nullptr;
  if (c == nullptr || aqipGData == nullptr) {
    rc = aocStorageResult(KJFN_aqsReleaseBcid, 0, arcE_NOT_STARTED);
  } else if ((rc = cursor_at(KJFN_aqsReleaseBcid, handle, &cursor)) == 0) {
    s->OpWord = aqsOP_CHANGING;
    s->RecoveryBits = aqsR_RING;
    lcsStoreFence();
    rc = aqhUnlockBrowseMsg(op, qh, cursor);
    cursor->StrucId[0] = '?';
    // A removal once begun is finished by recovery.
    ReturnCode r = lcsLinkRemove(&c->Repair, aqsCURSOR_LINK_OFFSET, handle, lcsSTAGE_UNLINK);
    if (r == 0) {
      lcsStoreFence();
      s->OpWord = aqsOP_COMPLETING;
      lcsLinkComplete(&c->Repair);
      xcsFreeQuickCell(aqipGData->CursorPool, handle);
      lcsStoreFence();
      s->RecoveryBits = 0;
      s->OpWord = aqsOP_IDLE;
    } else {
      rc = r;
    }
  }
  xtrFNC_EXIT(KJFN_aqsReleaseBcid, rc);
  return rc;
}

extern "C" ReturnCode aqsRepairBrowseRing(StoreOpContext *op, QHandle *qh) noexcept {
  QControl *c = op->Control;
  if (c == nullptr) return 0;
  // opWord 1: the change had finished, only its record remains.
  if (qh->Store.OpWord == aqsOP_COMPLETING) {
    lcsLinkComplete(&c->Repair);
    return 0;
  }
  return lcsLinkRecover(&c->Repair);
}
