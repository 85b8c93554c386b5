/*
 * Small read-only helpers of the transaction manager's files that walk the
 * transaction table from outside its own file: the table block and a cell in
 * this process, and the refusal when either is missing. Internal; C++ only.
 *
 * No state, no locks: the caller holds whatever the walk needs.
 */
#ifndef LQM_TRANSACTIONS_TRANSACTION_WALK_H
#define LQM_TRANSACTIONS_TRANSACTION_WALK_H

#include "ffst.h"
#include "lqm/transactions/transaction_table.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"

/* The table block of this queue manager in this process, null when there is none. */
inline TranTable *atmTable() noexcept {
  const atmpSessionData *s = atmSessionData();
  void *p = nullptr;
  if (s == nullptr || s->TableBlock.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&s->TableBlock, &p) != 0) return nullptr;
  return static_cast<TranTable *>(p);
}

/* A table cell in this process, null for a null or unknown handle. */
inline TranTableCell *atmCellAt(const HQC &h) noexcept {
  void *p = nullptr;
  if (xstIsNullHQC(h) || xcsHQCtoPTRFn(h, &p) != 0) return nullptr;
  return static_cast<TranTableCell *>(p);
}

/* No table where one must be, or a list that names what is not there: a report and 0x20800893. */
inline ReturnCode atmNoTable(FunctionId fid, uint32_t probe) noexcept {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), probe, lrcE_UNEXPECTED_ERROR, xcsInserts(), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

/* Calls visit(handle, tcb) for each entry of the ordered list, head first, until it answers false. */
template <typename F>
ReturnCode atmWalkOrdered(FunctionId fid, F visit) noexcept {
  const TranTable *t = atmTable();
  const TranTableCell *anchor = t != nullptr ? atmCellAt(t->Slots[attORDER_SLOT].Anchor) : nullptr;
  if (anchor == nullptr) return atmNoTable(fid, 90);
  for (const TranTableCell *c = atmCellAt(anchor->Order.Next);; ) {
    if (c == nullptr) return atmNoTable(fid, 91);
    if (c->Order.Kind == lcsKIND_HEAD) return 0;
    const HQC next = c->Order.Next;  // the visitor may end the entry
    TCB *tcb = attTCBAddress(c->Transaction);
    if (tcb == nullptr) return atmNoTable(fid, 92);
    if (!visit(c->Transaction, tcb)) return 0;
    c = atmCellAt(next);
  }
}

#endif
