/*
 * The transaction table (transaction_table.h): its creation and deletion,
 * the allocation, adding, moving, removing and deallocation of entries, the
 * lookups and the oldest-transaction LSN.
 *
 * Records: the TranTable block, its TranTableCells, the TCBs, the table's
 * words of atmpSessionData and the spares of atmpThreadData. Locks: the
 * caller holds the transaction-table mutex for everything here.
 *
 * Crash: each operation writes RecFlags before its first list store and an
 * operation record (cell_links.h) before each list change, and ends by
 * naming its next step in RecFlags; the stores are fenced so that a process
 * that finds this one dead sees them in this order. Blocks and cells are
 * unhooked from the record that names them before they are freed or handed
 * to a spare, so a repeated step never frees or hands on one twice; a
 * process that dies between the two stores leaks the one block instead.
 * The repair is in table_repair.cpp.
 */
#include "lqm/transactions/transaction_table.h"

#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_neighbours.h"
#include "mutex_semaphores.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kChainOffset = offsetof(TranTableCell, Chain);
constexpr uint32_t kOrderOffset = offsetof(TranTableCell, Order);

ReturnCode unexpected_state(FunctionId fid, uint32_t probe, atmpSessionData *s) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), probe, xecSTOP_ALL, xcsInserts(s->RecFlags),
          xcsDumpList({{"RecFlags", &s->RecFlags, sizeof s->RecFlags}, {"SessionData", s, sizeof *s}}), 0, 0);
  return xecSTOP_ALL;
}

ReturnCode no_table(FunctionId fid, uint32_t probe) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), probe, lrcE_UNEXPECTED_ERROR, xcsInserts(), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

bool holds_table_mutex(const attTableContext *c) {
  const DapThreadAnchor *a = aocThreadAnchor(c->Dap);
  return a != nullptr && (a->LockFlags & aocLOCK_TRANSACTION_TABLE) != 0;
}

TranTable *table_of(const atmpSessionData *s) {
  void *p = nullptr;
  if (s == nullptr || s->TableBlock.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&s->TableBlock, &p) != 0) return nullptr;
  return static_cast<TranTable *>(p);
}

TranTableCell *cell_of(const HQC &h) {
  void *p = nullptr;
  if (xstIsNullHQC(h) || xcsHQCtoPTRFn(h, &p) != 0) return nullptr;
  return static_cast<TranTableCell *>(p);
}

HSHMEMS transaction_set() {
  const DapSessionData *d = aocSessionData();
  return d != nullptr ? d->TransactionSet : NULL_HSHMEMS;
}

// The entry and its cell, or a report (function fid) and 0x40406110: the table names what is not there.
ReturnCode entry_of(FunctionId fid, uint32_t probe, atmpSessionData *s, HSHMEMB h, TCB **tcb, TranTableCell **cell) {
  *tcb = attTCBAddress(h);
  *cell = *tcb != nullptr ? cell_of((*tcb)->TableCell) : nullptr;
  if (*cell != nullptr) return 0;
  return unexpected_state(fid, probe, s);
}

// What an operation on one entry works with, once its preconditions hold.
struct Step {
  atmpSessionData *s = nullptr;
  TranTable *t = nullptr;
  TCB *tcb = nullptr;
  TranTableCell *cell = nullptr;
  uint32_t step = 0;  // the low half of RecFlags
};

/*
 * The table, a RecFlags step between lowest and highest and the entry with
 * its cell, else the refusal (probes probe to probe + 2): no table
 * 0x20800893, another step or an entry the table cannot find 0x40406110.
 */
ReturnCode begin_step(FunctionId fid, uint32_t probe, HSHMEMB h, uint32_t lowest, uint32_t highest, Step *out) {
  out->s = atmSessionData();
  out->t = table_of(out->s);
  if (out->t == nullptr) return no_table(fid, probe);
  out->step = out->s->RecFlags & attREC_LOW_MASK;
  if (out->step < lowest || out->step > highest) return unexpected_state(fid, probe + 1, out->s);
  return entry_of(fid, probe + 2, out->s, h, &out->tcb, &out->cell);
}

// Calls visit for each entry of the ordered list, head first, until it answers false.
template <typename F>
ReturnCode walk_ordered(FunctionId fid, const TranTable *t, F visit) {
  const TranTableSlot &slot = t->Slots[attORDER_SLOT];
  const TranTableCell *anchor = cell_of(slot.Anchor);
  if (anchor == nullptr) return no_table(fid, 90);
  HQC at = anchor->Order.Next;
  for (;;) {
    TranTableCell *c = cell_of(at);
    if (c == nullptr) return no_table(fid, 91);
    if (c->Order.Kind == lcsKIND_HEAD) return 0;
    const HQC next = c->Order.Next;  // the visitor may free the cell's entry
    if (!visit(c)) return 0;
    at = next;
  }
}

// A handle's word taken out of the record that names it before its block goes.
template <typename H>
H take(H *field, const H &null) {
  const H h = *field;
  *field = null;
  lcsStoreFence();
  return h;
}

void free_block(FunctionId fid, uint32_t probe, HSHMEMB block) {
  const ReturnCode rc = xcsFreeMemBlock(transaction_set(), block);
  if (rc != 0 && !xcsIsStopCode(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
}

/*
 * Frees a TCB that has left the table. A joiner of its branch (atxStart's
 * join_branch) may hold its association mutex for the moment of its watch,
 * with neither the commit nor the table mutex held, and gives it up at once:
 * the block goes once it has, and the joiner's look-up no longer finds it.
 */
void free_tcb(const TCB *tcb, HSHMEMB h) {
  ReturnCode rc = xcsFreeMemBlock(transaction_set(), h);
  if (rc == xecS_E_BLOCK_NOT_FREE) {
    const HMTX association = tcb->AssociationMutex;
    const ReturnCode r = aocRequestMutex(association);
    if (r == 0 || r == xecL_W_SEM_OWNER_DIED) xcsReleaseMutexSem(association);
    rc = xcsFreeMemBlock(transaction_set(), h);
  }
  if (rc != 0 && !xcsIsStopCode(rc)) xcsFFSTUnexpectedRC(KJFN_attDeallocateTransaction, 4, rc);
}

// Frees both soft-log copies of an entry and the TCB itself (the table is going).
void free_entry(TCB *tcb) {
  for (HSHMEMB &copy : tcb->SoftLog) {
    if (copy.Set.Valid == 0) continue;
    attFreeSecondaries(copy);
    free_block(KJFN_attDeleteTranTable, 2, take(&copy, NULL_HSHMEMB));
  }
  tcb->StrucId[0] = '?';
  free_block(KJFN_attDeleteTranTable, 3, tcb->Self);
}

/*
 * The oldest-transaction LSN after the entry numbered compared left the
 * head or the list: the first logged entry's FirstLSN, the null LSN when
 * none is logged. Only once the redo pass is over: before, the restart
 * passes own the log's restart points.
 */
ReturnCode update_oldest(attTableContext *c, TranTable *t, FunctionId fid, TranNum compared) {
  const DapSessionData *d = aocSessionData();
  if (d == nullptr || (d->State & aocSTATE_REDO_DONE) == 0) return 0;
  const TCB *oldest = nullptr;
  ReturnCode rc = walk_ordered(fid, t, [&](TranTableCell *cell) {
    const TCB *e = attTCBAddress(cell->Transaction);
    if (e != nullptr && (e->TranState & attF_LOGGED) != 0) oldest = e;
    return oldest == nullptr;
  });
  if (rc == 0 && oldest == nullptr) {
    rc = almSetOldestTranLSN(c->Dap, LSN{});
  } else if (rc == 0 && atmCompareTranNums(oldest->Number, compared) >= 0) {
    rc = almSetOldestTranLSN(c->Dap, oldest->FirstLSN);
  }
  return rc;
}

// The cell of list slot k and its link, linked at the tail of that list.
ReturnCode link_at_tail(LinkRecord *record, TranTable *t, uint32_t slot, HQC cell) {
  const TranTableSlot &s = t->Slots[slot];
  TranTableCell *anchor = cell_of(s.Anchor);
  if (anchor == nullptr) return xecSTOP_ALL;
  const HQC tail = lcsLinksOf(anchor, s.LinkOffset)->Prev;
  // Stage 2: what a repair does to an interrupted link is to unlink the cell again.
  return lcsLinkAdd(record, s.LinkOffset, tail, s.Anchor, cell, lcsSTAGE_UNLINK);
}

}  // namespace

extern "C" atmpSessionData *atmSessionData(void) noexcept {
  DapSessionData *d = aocSessionData();
  return d != nullptr ? reinterpret_cast<atmpSessionData *>(d->TransactionData) : nullptr;
}

extern "C" atmpThreadData *atmThreadData(const DapContext *context) noexcept {
  DapThreadAnchor *a = aocThreadAnchor(context);
  return a != nullptr ? reinterpret_cast<atmpThreadData *>(a->Transactions) : nullptr;
}

extern "C" ReturnCode attTableContextOf(DapContext *context, attTableContext *out) noexcept {
  out->Dap = context;
  out->Thread = atmThreadData(context);
  if (out->Thread != nullptr && atmSessionData() != nullptr) return 0;
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmLockTTMutex), 20, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
  return arcE_NOT_STARTED;
}

extern "C" TCB *attTCBAddress(HSHMEMB tcb) noexcept {
  void *p = nullptr;
  if (tcb.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&tcb, &p) != 0 || p == nullptr) return nullptr;
  TCB *t = static_cast<TCB *>(p);
  return std::memcmp(t->StrucId, attTCB_EYE, 4) == 0 ? t : nullptr;
}

extern "C" void attResetSessionData(atmpSessionData *s) noexcept {
  s->TableBlock = NULL_HSHMEMB;
  s->CellPool = NULL_HQCB;
  s->TableMutex = s->ReservedMutex = NULL_HMTX;
  std::memset(&s->ChainOperation, 0, sizeof s->ChainOperation);
  std::memset(&s->OrderOperation, 0, sizeof s->OrderOperation);
  s->NextTranNum = TranNum{0, 1};
  s->RecFlags = 0;
  s->EntryInWork = NULL_HSHMEMB;
  s->ImageFirstLSN = s->ImageRecordLSN = LSN{};
  s->NewSoftLogMutex = NULL_HMTX;
  s->NewCopyIndex = 0;
}

extern "C" void attResetSpares(atmpThreadData *t) noexcept {
  t->SpareTCB = NULL_HSHMEMB;
  t->SpareSoftLogLimit = 0;
  t->SpareSoftLog = NULL_HSHMEMB;
  t->SpareSoftLogMutex = t->SpareAssociationMutex = NULL_HMTX;
  t->SpareCell = NULL_HQC;
  t->SpareAssociationCell = NULL_HQC;
}

extern "C" void attSetRecFlags(atmpSessionData *s, uint32_t low) noexcept {
  lcsStoreFence();
  s->RecFlags = (s->RecFlags & ~attREC_LOW_MASK) | low;
  lcsStoreFence();
}

extern "C" ReturnCode attNextTranNum(atmpSessionData *s, const TranNum *atLeast, TranNum *number) noexcept {
  TranNum current = s->NextTranNum;
  if (atLeast != nullptr && atmCompareTranNums(*atLeast, current) > 0) current = *atLeast;
  TranNum next{};
  if (!atmAdvanceTranNum(current, &next)) {
    // Nothing is stored: a number once given out could otherwise be given again.
    xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmAllocTranNum), 1, lrcE_RESOURCE_PROBLEM, xcsInserts(),
            xcsDumpList({{"NextTranNum", &s->NextTranNum, sizeof s->NextTranNum}}), 0, 0);
    return lrcE_RESOURCE_PROBLEM;
  }
  *number = current;
  s->NextTranNum = next;
  return 0;
}

extern "C" ReturnCode attCreateTranTable(attTableContext *) noexcept {
  xtrFNC_ENTRY(KJFN_attCreateTranTable);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  if (s == nullptr || s->TableBlock.Set.Valid != 0) {
    rc = no_table(KJFN_attCreateTranTable, 1);
  } else {
    const HSHMEMS set = transaction_set();
    HSHMEMB block = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    HQCB pool = NULL_HQCB;
    void *address = nullptr;
    rc = aocAllocBlock(KJFN_attCreateTranTable, 2, set, sizeof(TranTable), xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX, &block,
                       &mutex, &address);
    if (rc == 0) {
      rc = xcsAllocateQuickCellBlock(set, sizeof(TranTableCell), attCELLS_PER_EXTENT, &pool);
      if (rc != 0) {
        pool = NULL_HQCB;
        rc = aocStorageResult(KJFN_attCreateTranTable, 3, rc);
      }
    }
    TranTable *t = static_cast<TranTable *>(address);
    for (uint32_t k = 0; rc == 0 && k < attSLOTS; ++k) {
      HQC anchor = NULL_HQC;
      rc = xcsAllocateQuickCell(pool, &anchor);
      TranTableCell *cell = rc == 0 ? cell_of(anchor) : nullptr;
      if (rc != 0 || cell == nullptr) {
        rc = aocStorageResult(KJFN_attCreateTranTable, 4, rc != 0 ? rc : static_cast<ReturnCode>(xecF_E_UNEXPECTED_RC));
        break;
      }
      std::memset(cell, 0, sizeof *cell);
      std::memcpy(cell->StrucId, attCELL_EYE, 4);
      cell->Transaction = NULL_HSHMEMB;
      const uint32_t offset = k == attORDER_SLOT ? kOrderOffset : kChainOffset;
      lcsLinkAnchorInit(anchor, cell, offset);
      t->Slots[k].LinkOffset = offset;
      t->Slots[k].Anchor = anchor;
    }
    if (rc == 0) {
      s->TableBlock = block;
      s->CellPool = pool;
      s->TableMutex = mutex;
    } else {
      // The pool goes with its cells, anchors and all.
      if (pool.Set.Valid != 0) xcsFreeQuickCellBlock(set, pool);
      if (block.Set.Valid != 0) xcsFreeMemBlock(set, block);
    }
  }
  xtrFNC_EXIT(KJFN_attCreateTranTable, rc);
  return rc;
}

extern "C" ReturnCode attDeleteTranTable(attTableContext *) noexcept {
  xtrFNC_ENTRY(KJFN_attDeleteTranTable);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  TranTable *t = table_of(s);
  if (t == nullptr) {
    rc = no_table(KJFN_attDeleteTranTable, 1);
  } else {
    const HSHMEMB block = s->TableBlock;
    const HQCB pool = s->CellPool;
    // Nobody finds the table once its release has begun.
    s->TableBlock = NULL_HSHMEMB;
    s->CellPool = NULL_HQCB;
    s->TableMutex = NULL_HMTX;
    lcsStoreFence();
    rc = walk_ordered(KJFN_attDeleteTranTable, t, [](TranTableCell *cell) {
      if (TCB *e = attTCBAddress(cell->Transaction)) free_entry(e);
      return true;
    });
    const HSHMEMS set = transaction_set();
    ReturnCode r = xcsFreeQuickCellBlock(set, pool);
    if (r == 0) r = xcsFreeMemBlock(set, block);
    if (r != 0 && rc == 0) rc = aocStorageResult(KJFN_attDeleteTranTable, 4, r);
  }
  xtrFNC_EXIT(KJFN_attDeleteTranTable, rc);
  return rc;
}

extern "C" ReturnCode attAllocateTransaction(attTableContext *c, const XTranid *id, uint32_t softLogLimit,
                                             HSHMEMB *out) noexcept {
  xtrFNC_ENTRY(KJFN_attAllocateTransaction);
  ReturnCode rc = 0;
  atmpSessionData *s = atmSessionData();
  atmpThreadData *thread = c->Thread;
  *out = NULL_HSHMEMB;
  if (!holds_table_mutex(c)) {
    xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_attAllocateTransaction), 1, xecSTOP_ALL, xcsInserts(), nullptr, 0, 0);
    rc = xecSTOP_ALL;
  } else if (table_of(s) == nullptr) {
    rc = no_table(KJFN_attAllocateTransaction, 2);
  } else if (id->TranType != atmTRAN_LOCAL && id->TranType != atmTRAN_XA) {
    xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_attAllocateTransaction), 3, lrcE_UNEXPECTED_ERROR, xcsInserts(id->TranType),
            xcsDumpList({{"XTranid", id, sizeof *id}}), 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    // 1. The TCB: the connection's spare, else a new block with its own mutex.
    HSHMEMB h = NULL_HSHMEMB;
    HMTX association = NULL_HMTX;
    void *address = nullptr;
    if (thread->SpareTCB.Set.Valid != 0) {
      h = take(&thread->SpareTCB, NULL_HSHMEMB);
      association = take(&thread->SpareAssociationMutex, NULL_HMTX);
      xcsHSHMEMBtoPTRFn(&h, &address);
    } else {
      rc = aocAllocBlock(KJFN_attAllocateTransaction, 4, transaction_set(), sizeof(TCB), xcsMEM_BLOCK_MUTEX, &h,
                         &association, &address);
    }
    TCB *tcb = static_cast<TCB *>(address);
    if (rc == 0 && tcb == nullptr) rc = no_table(KJFN_attAllocateTransaction, 5);
    if (rc == 0) {
      std::memset(tcb, 0, sizeof *tcb);
      tcb->TableCell = NULL_HQC;
      tcb->SoftLog[0] = tcb->SoftLog[1] = NULL_HSHMEMB;
      tcb->QueueInOperation = NULL_HSHMEMB;
      tcb->SpaceHandle = NULL_HQC;
      tcb->DataMutex = NULL_HMTX;
      tcb->AssociationMutex = association;
      tcb->Self = h;
      std::memcpy(tcb->StrucId, attTCB_EYE, 4);
      s->EntryInWork = h;
      attSetRecFlags(s, attREC_DEALLOCATE);
      KJM_CRASH_POINT("att-allocate-0x100");

      // 2 and 3. Identity and number: a local identifier's own number when it is ahead of the counter.
      tcb->Version = attTCB_VERSION;
      tcb->Tranid = *id;
      TranNum number{};
      TranNum local = atmLocalTranNum(id);
      const bool isLocal = id->TranType == atmTRAN_LOCAL;
      if ((c->Dap->Options & atmOPTION_COORDINATOR) != 0) {
        if (isLocal && atmCompareTranNums(local, s->NextTranNum) > 0) s->NextTranNum = local;
        rc = tmxCurrentTranNum(c->Dap, &number);
        if (rc != 0 && !xcsIsStopCode(rc) && rc != lrcE_STORAGE_NOT_AVAILABLE && rc != lrcE_RESOURCE_PROBLEM &&
            rc != lrcE_UNEXPECTED_ERROR) {
          xcsFFSTUnexpectedRC(KJFN_attAllocateTransaction, 6, rc);
          rc = lrcE_UNEXPECTED_ERROR;
        }
      } else {
        rc = attNextTranNum(s, isLocal ? &local : nullptr, &number);
      }
      tcb->Number = tcb->FirstNumber = number;
      tcb->TranState = attSTATE_ACTIVE;
      tcb->SoftLogLimit = softLogLimit;

      // 4. The soft log: the spare primary block when it was made for the same limit.
      if (rc == 0) {
        HSHMEMB primary = NULL_HSHMEMB;
        HMTX mutex = NULL_HMTX;
        if (thread->SpareSoftLog.Set.Valid != 0 && thread->SpareSoftLogLimit == softLogLimit) {
          primary = take(&thread->SpareSoftLog, NULL_HSHMEMB);
          mutex = take(&thread->SpareSoftLogMutex, NULL_HMTX);
          void *p = nullptr;
          xcsHSHMEMBtoPTRFn(&primary, &p);
          auto *header = static_cast<SoftLogPrimary *>(p);
          header->Owner = h;
          header->FirstSecondary = NULL_HSHMEMB;
        } else {
          rc = attAllocSoftLogPrimary(KJFN_attAllocateTransaction, 7, h, atmPrimaryCapacity(softLogLimit),
                                      atmSecondaryCapacity(), &primary, &mutex);
        }
        if (rc == 0) {
          tcb->SoftLog[0] = primary;
          tcb->DataMutex = mutex;
        }
      }

      // 5. The cell: the connection's spare, else one from the table's pool.
      if (rc == 0) {
        HQC cellHandle = NULL_HQC;
        if (!xstIsNullHQC(thread->SpareCell)) {
          cellHandle = take(&thread->SpareCell, NULL_HQC);
        } else if ((rc = xcsAllocateQuickCell(s->CellPool, &cellHandle)) != 0) {
          rc = aocStorageResult(KJFN_attAllocateTransaction, 8, rc);
        }
        TranTableCell *cell = rc == 0 ? cell_of(cellHandle) : nullptr;
        if (cell != nullptr) {
          std::memset(cell, 0, sizeof *cell);
          std::memcpy(cell->StrucId, attCELL_EYE, 4);
          cell->Transaction = h;
          tcb->TableCell = cellHandle;
        } else if (rc == 0) {
          rc = no_table(KJFN_attAllocateTransaction, 9);
        }
      }

      // 6. Built: the next step links it.
      if (rc == 0) {
        attSetRecFlags(s, attREC_ADD);
        KJM_CRASH_POINT("att-allocate-0x200");
        *out = h;
      } else {
        attDeallocateTransaction(c, h);
      }
    }
  }
  xtrFNC_EXIT(KJFN_attAllocateTransaction, rc);
  return rc;
}

extern "C" ReturnCode attAddTransaction(attTableContext *, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_attAddTransaction);
  Step e;
  ReturnCode rc = begin_step(KJFN_attAddTransaction, 1, h, attREC_ADD, attREC_ADD_LINKED, &e);
  atmpSessionData *s = e.s;
  TranTable *t = e.t;
  TCB *tcb = e.tcb;
  TranTableCell *cell = e.cell;
  if (rc == 0 && e.step == attREC_ADD) {
    cell->Hash = atmTranidHash(&tcb->Tranid);
    rc = link_at_tail(&s->ChainOperation, t, atmTranidBucket(cell->Hash), tcb->TableCell);
    KJM_CRASH_POINT("att-add-chain");
    if (rc == 0) rc = link_at_tail(&s->OrderOperation, t, attORDER_SLOT, tcb->TableCell);
    KJM_CRASH_POINT("att-add-order");
    if (rc == 0) {
      attSetRecFlags(s, attREC_ADD_LINKED);
      KJM_CRASH_POINT("att-add-0x201");
    }
  }
  if (rc == 0) {
    lcsLinkComplete(&s->ChainOperation);
    lcsLinkComplete(&s->OrderOperation);
    attSetRecFlags(s, attREC_REMOVE);
    KJM_CRASH_POINT("att-add-0x300");
  }
  xtrFNC_EXIT(KJFN_attAddTransaction, rc);
  return rc;
}

extern "C" ReturnCode attRemoveTransaction(attTableContext *c, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_attRemoveTransaction);
  Step e;
  ReturnCode rc = begin_step(KJFN_attRemoveTransaction, 1, h, attREC_REMOVE, attREC_REMOVE_UNLINKED, &e);
  atmpSessionData *s = e.s;
  TranTable *t = e.t;
  TCB *tcb = e.tcb;
  if (rc == 0 && e.step == attREC_REMOVE) {
    // Stage 1: what a repair does to an interrupted unlink is to link the cell back.
    rc = lcsLinkRemove(&s->ChainOperation, kChainOffset, tcb->TableCell, lcsSTAGE_LINK);
    KJM_CRASH_POINT("att-remove-chain");
    if (rc == 0) rc = lcsLinkRemove(&s->OrderOperation, kOrderOffset, tcb->TableCell, lcsSTAGE_LINK);
    KJM_CRASH_POINT("att-remove-order");
    if (rc == 0) {
      attSetRecFlags(s, attREC_REMOVE_UNLINKED);
      KJM_CRASH_POINT("att-remove-0x301");
    }
  }
  if (rc == 0) {
    lcsLinkComplete(&s->ChainOperation);
    lcsLinkComplete(&s->OrderOperation);
    rc = update_oldest(c, t, KJFN_attRemoveTransaction, tcb->Number);
  }
  if (rc == 0) {
    attSetRecFlags(s, attREC_DEALLOCATE);
    KJM_CRASH_POINT("att-remove-0x100");
  }
  xtrFNC_EXIT(KJFN_attRemoveTransaction, rc);
  return rc;
}

extern "C" ReturnCode attMoveTransaction(attTableContext *c, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_attMoveTransaction);
  ReturnCode rc = 0;
  Step e;
  if (!holds_table_mutex(c)) {
    xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_attMoveTransaction), 1, xecSTOP_ALL, xcsInserts(), nullptr, 0, 0);
    rc = xecSTOP_ALL;
  } else {
    rc = begin_step(KJFN_attMoveTransaction, 2, h, attREC_MOVE, attREC_MOVE_RENUMBER, &e);
  }
  atmpSessionData *s = e.s;
  TranTable *t = e.t;
  TCB *tcb = e.tcb;
  // Resumes at whatever step RecFlags names; each step ends by naming the next.
  while (rc == 0 && (s->RecFlags & attREC_LOW_MASK) != 0) {
    switch (s->RecFlags & attREC_LOW_MASK) {
      case attREC_MOVE:
        rc = lcsLinkRemove(&s->OrderOperation, kOrderOffset, tcb->TableCell, lcsSTAGE_LINK);
        KJM_CRASH_POINT("att-move-unlinked");
        if (rc == 0) attSetRecFlags(s, attREC_MOVE_UNLINKED);
        KJM_CRASH_POINT("att-move-0x901");
        break;
      case attREC_MOVE_UNLINKED:
        lcsLinkComplete(&s->OrderOperation);
        attSetRecFlags(s, attREC_MOVE_LINK);
        break;
      case attREC_MOVE_LINK:
        rc = link_at_tail(&s->OrderOperation, t, attORDER_SLOT, tcb->TableCell);
        KJM_CRASH_POINT("att-move-linked");
        if (rc == 0) attSetRecFlags(s, attREC_MOVE_LINKED);
        KJM_CRASH_POINT("att-move-0x903");
        break;
      case attREC_MOVE_LINKED:
        lcsLinkComplete(&s->OrderOperation);
        rc = update_oldest(c, t, KJFN_attMoveTransaction, tcb->Number);
        if (rc == 0) attSetRecFlags(s, attREC_MOVE_RENUMBER);
        KJM_CRASH_POINT("att-move-0x904");
        break;
      default: {
        // The first TranNum stays: it is what the display and resolve commands know the entry by.
        TranNum number{};
        rc = attNextTranNum(s, nullptr, &number);
        if (rc == 0) tcb->Number = number;
        attSetRecFlags(s, 0);
        break;
      }
    }
  }
  xtrFNC_EXIT(KJFN_attMoveTransaction, rc);
  return rc;
}

namespace {

// A hold that carries other connections' commits (combined_commits.h) ends several units.
constexpr uint32_t kDeferredSpaces = 64u;
struct SpaceDeferral {
  bool On = false;
  uint32_t Count = 0;
  HQC Handles[kDeferredSpaces];
};
thread_local SpaceDeferral spaceDeferral;

void release_space(DapContext *context, HQC space) {
  if (ReturnCode r = almReleaseSpaceHdl(context, space); r != 0 && !xcsIsStopCode(r))
    xcsFFSTUnexpectedRC(KJFN_attDeallocateTransaction, 2, r);
}

}  // namespace

extern "C" void attDeferSpaceRelease(uint32_t on) noexcept { spaceDeferral.On = on != 0; }

extern "C" void attReleaseDeferredSpace(DapContext *context) noexcept {
  const uint32_t count = spaceDeferral.Count;
  spaceDeferral.Count = 0;
  for (uint32_t k = 0; k < count && k < kDeferredSpaces; ++k) release_space(context, spaceDeferral.Handles[k]);
}

extern "C" ReturnCode attDeallocateTransaction(attTableContext *c, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_attDeallocateTransaction);
  atmpSessionData *s = atmSessionData();
  atmpThreadData *thread = c->Thread;
  if (TCB *tcb = attTCBAddress(h)) {
    // 1. The cell: the connection's spare, or back to the pool.
    if (!xstIsNullHQC(tcb->TableCell)) {
      const HQC cell = take(&tcb->TableCell, NULL_HQC);
      if (xstIsNullHQC(thread->SpareCell)) {
        thread->SpareCell = cell;
      } else if (ReturnCode r = xcsFreeQuickCell(s->CellPool, cell); r != 0 && !xcsIsStopCode(r)) {
        xcsFFSTUnexpectedRC(KJFN_attDeallocateTransaction, 1, r);
      }
    }
    // 2. The log-space reservation of its completion records, now or once the mutexes are given back.
    if (!xstIsNullHQC(tcb->SpaceHandle)) {
      const HQC space = take(&tcb->SpaceHandle, NULL_HQC);
      if (spaceDeferral.On && spaceDeferral.Count < kDeferredSpaces)
        spaceDeferral.Handles[spaceDeferral.Count++] = space;
      else
        release_space(c->Dap, space);
    }
    // 3. The soft logs: the copy in force may stay with the connection for the same limit.
    for (uint32_t copy = 0; copy < 2; ++copy) {
      if (tcb->SoftLog[copy].Set.Valid == 0) continue;
      attFreeSecondaries(tcb->SoftLog[copy]);
      const bool inForce = copy == tcb->CurrentCopy;
      const HMTX mutex = tcb->DataMutex;
      const HSHMEMB primary = take(&tcb->SoftLog[copy], NULL_HSHMEMB);
      if (inForce && thread->SpareSoftLog.Set.Valid == 0) {
        tcb->DataMutex = NULL_HMTX;
        thread->SpareSoftLogMutex = mutex;
        thread->SpareSoftLogLimit = tcb->SoftLogLimit;
        lcsStoreFence();
        thread->SpareSoftLog = primary;
      } else {
        if (inForce) tcb->DataMutex = NULL_HMTX;
        free_block(KJFN_attDeallocateTransaction, 3, primary);
      }
    }
    // 4. The entry is no longer in work.
    attSetRecFlags(s, 0);
    // 5. The TCB itself, with the association mutex that came with it.
    if (thread->SpareTCB.Set.Valid == 0) {
      thread->SpareAssociationMutex = tcb->AssociationMutex;
      lcsStoreFence();
      thread->SpareTCB = h;
    } else {
      tcb->StrucId[0] = '?';
      free_tcb(tcb, h);
    }
  } else {
    attSetRecFlags(s, 0);
  }
  xtrFNC_EXIT(KJFN_attDeallocateTransaction, 0);
  return 0;
}

extern "C" ReturnCode attLookupTransaction(attTableContext *, const XTranid *id, HSHMEMB *out) noexcept {
  xtrFNC_ENTRY(KJFN_attLookupTransaction);
  ReturnCode rc = arcE_XAER_NOTA;
  TranTable *t = table_of(atmSessionData());
  *out = NULL_HSHMEMB;
  if (t == nullptr) {
    rc = no_table(KJFN_attLookupTransaction, 1);
  } else if (id->TranType == atmTRAN_LOCAL || id->TranType == atmTRAN_XA) {
    const uint32_t hash = atmTranidHash(id);
    const TranTableSlot &slot = t->Slots[atmTranidBucket(hash)];
    const TranTableCell *anchor = cell_of(slot.Anchor);
    HQC at = anchor != nullptr ? anchor->Chain.Next : NULL_HQC;
    for (const TranTableCell *cell = cell_of(at); cell != nullptr && cell->Chain.Kind != lcsKIND_HEAD;
         cell = cell_of(cell->Chain.Next)) {
      // The stored hash first: most cells of a chain differ there.
      const TCB *e = cell->Hash == hash ? attTCBAddress(cell->Transaction) : nullptr;
      if (e != nullptr && atmSameTransaction(&e->Tranid, id)) {
        *out = cell->Transaction;
        rc = 0;
        break;
      }
    }
  }
  xtrFNC_EXIT(KJFN_attLookupTransaction, rc);
  return rc;
}

extern "C" ReturnCode attLookupTranNum(attTableContext *, TranNum number, HSHMEMB *out) noexcept {
  xtrFNC_ENTRY(KJFN_attLookupTranNum);
  ReturnCode rc = arcE_XAER_NOTA;
  TranTable *t = table_of(atmSessionData());
  *out = NULL_HSHMEMB;
  if (t == nullptr) {
    rc = no_table(KJFN_attLookupTranNum, 1);
  } else {
    const ReturnCode r = walk_ordered(KJFN_attLookupTranNum, t, [&](TranTableCell *cell) {
      const TCB *e = attTCBAddress(cell->Transaction);
      if (e == nullptr || !(e->FirstNumber == number)) return true;
      *out = cell->Transaction;
      rc = 0;
      return false;
    });
    if (r != 0) rc = r;
  }
  xtrFNC_EXIT(KJFN_attLookupTranNum, rc);
  return rc;
}
