/*
 * Crash-safe circular lists of quick cells (cell_links.h).
 *
 * A process killed at any store of lcsLinkAdd or lcsLinkRemove leaves either
 * the list as it was (nothing of the neighbours changed yet, the cell not yet
 * reachable) or a record whose stage, applied by lcsLinkRecover, gives the
 * list the recorded outcome. Nothing here takes a lock.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/cell_links.h"
#include "quick_cells.h"
#include "trace.h"

namespace {

ReturnCode links(FunctionId fid, uint32_t probe, HQC cell, uint32_t offset, CellLinks **out) {
  void *address = nullptr;
  ReturnCode rc = lcsCellAddress(fid, probe, cell, &address);
  *out = rc == 0 ? lcsLinksOf(address, offset) : nullptr;
  return rc;
}

// Points prev and next at each other (unlink) or at cell (link) and gives the cell its kind.
ReturnCode apply(FunctionId fid, const LinkRecord *r, bool link) {
  CellLinks *prev = nullptr, *next = nullptr, *cell = nullptr;
  ReturnCode rc = links(fid, 1, r->Prev, r->LinkOffset, &prev);
  if (rc == 0) rc = links(fid, 2, r->Next, r->LinkOffset, &next);
  if (rc == 0) rc = links(fid, 3, r->Cell, r->LinkOffset, &cell);
  if (rc != 0) return rc;
  if (link) {
    prev->Next = r->Cell;
    next->Prev = r->Cell;
    cell->Kind = lcsKIND_MEMBER;
  } else {
    prev->Next = r->Next;
    next->Prev = r->Prev;
    cell->Kind = lcsKIND_UNLINKED;
  }
  return 0;
}

// Describes the relink before any list store: stage 0 first, so a half-written record never applies.
void describe(LinkRecord *record, uint32_t linkOffset, HQC prev, HQC next, HQC cell) {
  record->Stage = lcsSTAGE_NONE;
  lcsStoreFence();
  record->Prev = prev;
  record->Next = next;
  record->Cell = cell;
  record->LinkOffset = linkOffset;
}

}  // namespace

extern "C" ReturnCode lcsCellAddress(FunctionId fid, uint32_t probe, HQC cell, void **address) noexcept {
  *address = nullptr;
  ReturnCode rc = xstIsNullHQC(cell) ? xecSTOP_ALL : xcsHQCtoPTRFn(cell, address);
  if (rc == 0 && *address == nullptr) rc = xecSTOP_ALL;
  if (rc != 0) {
    // A list whose cells cannot be reached is shared state gone wrong: the queue manager stops.
    xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, xecSTOP_ALL, xcsInserts(rc), nullptr, 0, 0);
    rc = xecSTOP_ALL;
  }
  return rc;
}

extern "C" ReturnCode lcsLinkAnchorInit(HQC anchor, void *anchorCell, uint32_t linkOffset) noexcept {
  xtrFNC_ENTRY(KJFN_lcsLinkAnchorInit);
  CellLinks *l = lcsLinksOf(anchorCell, linkOffset);
  l->Next = anchor;
  l->Prev = anchor;
  l->Kind = lcsKIND_HEAD;
  xtrFNC_EXIT(KJFN_lcsLinkAnchorInit, 0);
  return 0;
}

extern "C" ReturnCode lcsLinkAdd(LinkRecord *record, uint32_t linkOffset, HQC prev, HQC next, HQC cell,
                                 uint32_t stage) noexcept {
  xtrFNC_ENTRY(KJFN_lcsLinkAdd);
  CellLinks *p = nullptr, *n = nullptr, *c = nullptr;
  ReturnCode rc = links(KJFN_lcsLinkAdd, 1, prev, linkOffset, &p);
  if (rc == 0) rc = links(KJFN_lcsLinkAdd, 2, next, linkOffset, &n);
  if (rc == 0) rc = links(KJFN_lcsLinkAdd, 3, cell, linkOffset, &c);
  if (rc == 0) {
    describe(record, linkOffset, prev, next, cell);
    c->Kind = lcsKIND_MEMBER;
    c->Next = next;
    c->Prev = prev;
    lcsStoreFence();
    record->Stage = stage;
    lcsStoreFence();
    p->Next = cell;
    lcsStoreFence();
    n->Prev = cell;
  }
  xtrFNC_EXIT(KJFN_lcsLinkAdd, rc);
  return rc;
}

extern "C" ReturnCode lcsLinkRemove(LinkRecord *record, uint32_t linkOffset, HQC cell, uint32_t stage) noexcept {
  xtrFNC_ENTRY(KJFN_lcsLinkRemove);
  CellLinks *c = nullptr, *p = nullptr, *n = nullptr;
  ReturnCode rc = links(KJFN_lcsLinkRemove, 1, cell, linkOffset, &c);
  HQC prev = NULL_HQC, next = NULL_HQC;
  if (rc == 0) {
    prev = c->Prev;
    next = c->Next;
    rc = links(KJFN_lcsLinkRemove, 2, prev, linkOffset, &p);
  }
  if (rc == 0) rc = links(KJFN_lcsLinkRemove, 3, next, linkOffset, &n);
  if (rc == 0) {
    describe(record, linkOffset, prev, next, cell);
    lcsStoreFence();
    record->Stage = stage;
    lcsStoreFence();
    c->Kind = lcsKIND_UNLINKED;
    lcsStoreFence();
    p->Next = next;
    lcsStoreFence();
    n->Prev = prev;
  }
  xtrFNC_EXIT(KJFN_lcsLinkRemove, rc);
  return rc;
}

extern "C" ReturnCode lcsLinkRecover(LinkRecord *record) noexcept {
  xtrFNC_ENTRY(KJFN_lcsLinkRecover);
  ReturnCode rc = 0;
  if (record->Stage == lcsSTAGE_LINK || record->Stage == lcsSTAGE_UNLINK)
    rc = apply(KJFN_lcsLinkRecover, record, record->Stage == lcsSTAGE_LINK);
  if (rc == 0) {
    lcsStoreFence();
    record->Stage = lcsSTAGE_NONE;
  }
  xtrFNC_EXIT(KJFN_lcsLinkRecover, rc);
  return rc;
}

extern "C" void lcsLinkComplete(LinkRecord *record) noexcept {
  lcsStoreFence();
  record->Stage = lcsSTAGE_NONE;
}
