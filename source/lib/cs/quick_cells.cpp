/*
 * Quick-cell pools: creation and destruction, allocation and freeing of cells,
 * growth by and release of extents, translation of cell handles, and the two
 * display functions of traces. The records are described in quick_cells.h.
 *
 * Locks: the pool lock (a guarded update, guarded_updates.h) around every
 * change of a pool; the set layer's locks are taken inside it when an extent
 * is added or freed. Translation takes no lock.
 *
 * Crash: a new extent is filled before the pool's first-extent handle names
 * it and unlinked before its block is freed, so a walker never meets a block
 * that is not an extent; a holder that dies in between leaves an unlinked
 * extent (lost until the set goes) or a cell marked used that nobody holds.
 */
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "guarded_updates.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// A slot is the handle of its extent followed by the caller's bytes, so this size is both the gap
// in front of each cell's data and the surplus of a slot over its cell.
constexpr uint32_t kHandleSize = sizeof(HSHMEMB);


// Rounds up to whole words: 32 cells need (32 + 31) / 32 = 1 word, 33 cells need 64 / 32 = 2.
inline uint32_t bitmap_words(uint32_t cells) { return (cells + 31u) / 32u; }
// The bitmap starts directly behind the extent's header. A set bit means a free cell.
inline uint32_t *bitmap_of(QuickCellExtent *e) { return reinterpret_cast<uint32_t *>(e + 1); }

// Codes of the set layer that a pool passes on as they are.
bool set_layer_code(ReturnCode rc) {
  switch (rc) {
    case xecS_E_NO_MEM:
    case xecS_E_TOO_BIG:
    case xecS_E_NOT_CONNECTED:
    case xecS_E_MEM_NOT_ALLOC:
    case xecS_E_NEED_TO_BE_OWNER:
    case xecSTOP:
    case xecSTOP_ALL:
      return true;
    default:
      return false;
  }
}

// The pool's block, when the handle names one: 0, or 0x20806060.
ReturnCode resolve_pool(const HQCB &hqcb, QuickCellBlock **pool, bool nullIsPool) {
  *pool = nullptr;
  // With nullIsPool a null handle answers 0 and leaves *pool null, so such a caller must test the
  // pointer as well as the code.
  if (hqcb.Set.Valid != 1) return nullIsPool && hqcb.Set.Valid == 0 ? 0 : xecS_E_INVALID_HQCB;
  void *p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&hqcb, &p) != 0 || p == nullptr) return xecS_E_INVALID_HQCB;
  auto *qcb = static_cast<QuickCellBlock *>(p);
  // Also turns away a pool already destroyed, as xcsFreeQuickCellBlock overwrites the eye-catcher
  // before it frees the block.
  if (std::memcmp(qcb->StrucId, xstQCB_EYE, 4) != 0) return xecS_E_INVALID_HQCB;
  *pool = qcb;
  return 0;
}

// An extent of a pool, checked by its eye-catcher.
QuickCellExtent *resolve_extent(const HSHMEMB &h) {
  void *p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&h, &p) != 0 || p == nullptr) return nullptr;
  auto *e = static_cast<QuickCellExtent *>(p);
  // Callers get null both for a handle that does not translate and for a block that is no extent;
  // they treat the two alike.
  return std::memcmp(e->StrucId, xstQCE_EYE, 4) == 0 ? e : nullptr;
}

// Comparing whole words works because the spare bits of the last word are set at creation and not
// cleared later. With 40 cells the second word has 8 real bits and 24 spare ones, and still reads
// 0xFFFFFFFF when all its cells are free.
bool all_free(QuickCellExtent *e) {
  const uint32_t *bits = bitmap_of(e);
  for (uint32_t w = 0; w < bitmap_words(e->Cells); ++w)
    if (bits[w] != 0xFFFFFFFFu) return false;
  return true;
}

/* ---- allocation ---------------------------------------------------------------- */

struct AllocateWork {
  // Carries arguments and result through the void pointer of xllRunGuarded. Cell reaches the
  // caller's handle only after the guarded run has returned 0.
  QuickCellBlock *Pool;
  HQC Cell;
};

// Runs under the pool lock. The first extent in the chain with a free cell serves the request;
// only when all are full does the pool grow by one extent.
ReturnCode allocate_body(void *context) {
  auto *w = static_cast<AllocateWork *>(context);
  QuickCellBlock *pool = w->Pool;
  constexpr FunctionId fid = KJFN_xcsAllocateQuickCell;
  uint32_t walked = 0;
  for (HSHMEMB h = pool->FirstExtent; h.Set.Valid != 0;) {
    QuickCellExtent *e = resolve_extent(h);
    if (e == nullptr) {
      xcsFFSTUnexpectedRC(fid, 5, xecS_E_INVALID_HSMB,
                          xcsDumpList({{"Quick cell extent handle", &h, kHandleSize}}));
      return xecSTOP;
    }
    ReturnCode rc = xstAllocateCell(h, e, &w->Cell);
    if (rc == 0) return 0;
    // xecS_E_NO_MEM from xstAllocateCell only says that this extent is full, so the walk goes on.
    // Another code is unexpected and ends the call.
    if (rc != xecS_E_NO_MEM) {
      xcsFFSTUnexpectedRC(fid, 6, rc);
      return xecSTOP;
    }
    // A long chain of small full extents makes every allocation walk it.
    if (++walked > xstQC_BOTTLENECK_EXTENTS && pool->BottleneckReported == 0 &&
        uint64_t{pool->CellsPerExtent} * pool->CellSize < xstQC_BOTTLENECK_BYTES) {
      // Set before the report and not cleared afterwards, so a pool reports its long chain once,
      // however many allocations walk it. The allocation itself carries on.
      pool->BottleneckReported = 1;
      xcsFFSTUnexpectedRC(fid, 7, xecL_W_PERFORMANCE_BOTTLENECK,
                          xcsDumpList({{"Quick cell block", pool, sizeof *pool}}));
    }
    h = e->Next;
  }

  HSHMEMB fresh = NULL_HSHMEMB;
  ReturnCode rc = xstAllocateQuickCellExtent(pool->Set, pool->CellSize, pool->CellsPerExtent, &fresh);
  if (rc != 0) {
    // Conditions such as a full set are the caller's to handle and pass through without a report;
    // codes outside the list are reported and become xecSTOP.
    if (set_layer_code(rc)) return rc;
    xcsFFSTUnexpectedRC(fid, 8, rc);
    return xecSTOP;
  }
  QuickCellExtent *e = resolve_extent(fresh);
  if (e == nullptr) {
    xcsFFSTUnexpectedRC(fid, 9, xecS_E_INVALID_HSMB);
    // The extent is not linked yet, so freeing it is all the undoing needed.
    xcsFreeMemBlock(pool->Set, fresh);
    return xecSTOP;
  }
  // The newest extent is the one most likely to have free cells: it goes first.
  e->Next = pool->FirstExtent;
  // Next has to hold the old chain before this store. In the other order a holder that died
  // between the two would cut every older extent off the pool.
  pool->FirstExtent = fresh;
  rc = xstAllocateCell(fresh, e, &w->Cell);
  if (rc != 0) {
    xcsFFSTUnexpectedRC(fid, 10, rc);
    // Takes the extent out of the chain again before its block goes, or the pool would start at a
    // freed block.
    pool->FirstExtent = e->Next;
    xcsFreeMemBlock(pool->Set, fresh);
    return xecSTOP;
  }
  return 0;
}

/* ---- freeing ------------------------------------------------------------------- */

struct FreeWork {
  QuickCellBlock *Pool;
  HQC Cell;
};

// Runs under the pool lock. It finds the extent from the cell's own handle, checks the handle
// against the extent's layout, sets the free bit and then decides whether the extent can go.
ReturnCode free_body(void *context) {
  auto *w = static_cast<FreeWork *>(context);
  QuickCellBlock *pool = w->Pool;
  const HQC &cell = w->Cell;
  QuickCellExtent *e = resolve_extent(cell.Block);
  if (e == nullptr) return xecS_E_INVALID_HQC;
  // A handle that names no slot of this extent would set another cell's bit.
  const uint64_t first = uint64_t{e->SlotsOffset} + kHandleSize;
  // Offset and number must agree. With first = 100 and SlotSize = 40, cell 2 has offset 180: 80 %
  // 40 is 0 and 80 / 40 is 2. Offset 190 leaves a remainder of 10, and offset 180 with number 3
  // contradicts itself; both are refused. The lower bound comes first because the unsigned
  // subtraction would wrap below it.
  if (cell.Offset < first || (cell.Offset - first) % e->SlotSize != 0 ||
      (cell.Offset - first) / e->SlotSize != cell.QCNumber || cell.QCNumber >= e->Cells)
    return xecS_E_INVALID_HQC;
  // The handle's offset points at the cell's data, while xstFreeCell wants the start of the slot,
  // one handle earlier.
  xstFreeCell(e, reinterpret_cast<char *>(e) + cell.Offset - kHandleSize);

  // The first extent stays even when empty, so freeing cells does not leave the pool without one,
  // and alternating allocate and free calls there do not create and release a block each time.
  if (xstEqualHSHMEMB(cell.Block, pool->FirstExtent) || !all_free(e)) return 0;
  // An empty extent behind the first is given back to the set.
  for (HSHMEMB h = pool->FirstExtent; h.Set.Valid != 0;) {
    QuickCellExtent *member = resolve_extent(h);
    if (member == nullptr) break;
    // The chain is singly linked, so the walk looks for the predecessor, whose Next must be
    // changed.
    if (xstEqualHSHMEMB(member->Next, cell.Block)) {
      member->Next = e->Next;
      // The cell is already free here; a failure to release the extent still becomes the result of
      // xcsFreeQuickCell.
      return xcsFreeMemBlock(pool->Set, cell.Block);
    }
    h = member->Next;
  }
  // Reached when the walk ends without a predecessor: the cell's extent is not in this pool's
  // chain, or the chain broke off at an extent that does not resolve.
  xcsFFST(xtrFID_COMPONENT(KJFN_xcsFreeQuickCell), xtrFID_INDEX(KJFN_xcsFreeQuickCell), 5, xecSTOP,
          xcsInserts(), xcsDumpList({{"Quick cell block", pool, sizeof *pool}, {"HQC", &cell, sizeof cell}}),
          0, 0);
  return xecSTOP_ALL;
}

/* ---- destruction --------------------------------------------------------------- */

struct DestroyWork {
  QuickCellBlock *Pool;
  HSHMEMS Set;
};

ReturnCode destroy_body(void *context) {
  auto *w = static_cast<DestroyWork *>(context);
  HSHMEMB h = w->Pool->FirstExtent;
  while (h.Set.Valid != 0) {
    QuickCellExtent *e = resolve_extent(h);
    // Without a readable extent there is no Next to follow, so the walk ends here. The result is
    // still 0 and the pool's own block is freed afterwards.
    if (e == nullptr) break;
    // Copied out first, because the extent may not be read once its block is freed.
    const HSHMEMB next = e->Next;
    // Nobody asks whether cells are still in use; their memory goes with the extent.
    xcsFreeMemBlock(w->Set, h);
    h = next;
  }
  w->Pool->FirstExtent = NULL_HSHMEMB;
  return 0;
}

// Shared by both display functions: a returned text lasts until the next call of either, so two
// results cannot be used in one print call.
char displayBuffer[64];

}  // namespace

/* ---- pools ----------------------------------------------------------------------- */

extern "C" ReturnCode xstAllocateQuickCellExtent(HSHMEMS hsms, uint32_t cellSize, uint32_t cells,
                                                 HSHMEMB *phsmb) noexcept {
  // Lays out one block as header, bitmap, up to 4 bytes of padding, then the slots. It links the
  // extent nowhere, which is left to the caller, and sets *phsmb only on success.
  xtrCEI_ENTRY(KJFN_xstAllocateQuickCellExtent);
  ReturnCode rc = 0;
  const uint32_t words = bitmap_words(cells);
  const uint64_t slotSize = uint64_t{cellSize} + kHandleSize;
  // 4 bytes of room to align the first cell's data to 8.
  const uint64_t size = sizeof(QuickCellExtent) + 4ull * words + 4 + slotSize * cells;
  HSHMEMB h = NULL_HSHMEMB;
  void *p = nullptr;
  // The length passed on has 32 bits. 70000 cells of 70000 bytes need over 4.9 billion bytes,
  // which the cast below would cut to a small block if it were not refused here.
  if (size > 0xFFFFFFFFull) {
    rc = xecS_E_TOO_BIG;
  } else if ((rc = xcsAllocateMemBlock(hsms, static_cast<uint32_t>(size), 0, &h, nullptr)) != 0) {
    if (!set_layer_code(rc)) {
      xcsFFSTUnexpectedRC(KJFN_xstAllocateQuickCellExtent, 1, rc);
      rc = xecSTOP;
    }
  } else if (xcsHSHMEMBtoPTRFn(&h, &p) != 0 || p == nullptr) {
    xcsFFSTUnexpectedRC(KJFN_xstAllocateQuickCellExtent, 2, xecS_E_INVALID_HSMB);
    xcsFreeMemBlock(hsms, h);
    rc = xecSTOP;
  } else {
    auto *e = static_cast<QuickCellExtent *>(p);
    std::memcpy(e->StrucId, xstQCE_EYE, 4);
    e->Cells = cells;
    e->SlotSize = static_cast<uint32_t>(slotSize);
    e->Next = NULL_HSHMEMB;
    uint32_t slots = static_cast<uint32_t>(sizeof(QuickCellExtent) + 4u * words);
    // Extents are attached page-aligned, so this alignment holds in every process.
    if ((reinterpret_cast<uintptr_t>(e) + slots + kHandleSize) % 8u != 0) slots += 4;
    // The padding serves the first cell's data. Cell n lies n * SlotSize further on and shares
    // that alignment only where this distance is a multiple of 8.
    e->SlotsOffset = slots;
    uint32_t *bits = bitmap_of(e);
    for (uint32_t w = 0; w < words; ++w) bits[w] = 0xFFFFFFFFu;
    *phsmb = h;
  }
  xtrCEI_EXIT(KJFN_xstAllocateQuickCellExtent, rc);
  return rc;
}

// Takes the lowest free cell. The caller must hold the pool lock or, as with a new extent, work
// under it; the cell's bytes are not cleared.
extern "C" ReturnCode xstAllocateCell(HSHMEMB extent, QuickCellExtent *data, HQC *phqc) noexcept {
  xtrCEI_ENTRY(KJFN_xstAllocateCell);
  ReturnCode rc = xecS_E_NO_MEM;
  uint32_t *bits = bitmap_of(data);
  const uint32_t words = bitmap_words(data->Cells);
  for (uint32_t w = 0; w < words; ++w) {
    // Skipping a zero word is also required by __builtin_ctz, whose result is undefined for 0.
    if (bits[w] == 0) continue;
    const uint32_t bit = static_cast<uint32_t>(__builtin_ctz(bits[w]));
    // If word 1 has bit 3 as its lowest set bit, this is cell 32 * 1 + 3 = 35.
    const uint32_t n = 32u * w + bit;
    // The bits past the last cell stay set: a word that has only them is full.
    if (n < data->Cells) {
      bits[w] &= ~(1u << bit);
      const uint32_t slot = data->SlotsOffset + n * data->SlotSize;
      std::memcpy(reinterpret_cast<char *>(data) + slot, &extent, kHandleSize);
      phqc->QCNumber = n;
      phqc->Offset = slot + kHandleSize;
      phqc->Block = extent;
      rc = 0;
    }
    // Right for a full extent too: spare bits exist only in the last word, so no word is left to
    // search.
    break;
  }
  xtrCEI_EXIT(KJFN_xstAllocateCell, rc);
  return rc;
}

extern "C" ReturnCode xstFreeCell(QuickCellExtent *data, void *slot) noexcept {
  xtrCEI_ENTRY(KJFN_xstFreeCell);
  // A slot 1400 bytes past the first, with SlotSize 40, is cell 35: bit 3 of word 1. Nothing is
  // checked here, so the caller must pass the exact start of a slot.
  const uint32_t n = static_cast<uint32_t>(
      (static_cast<char *>(slot) - (reinterpret_cast<char *>(data) + data->SlotsOffset)) / data->SlotSize);
  bitmap_of(data)[n / 32u] |= 1u << (n % 32u);
  xtrCEI_EXIT(KJFN_xstFreeCell, 0);
  return 0;
}

extern "C" ReturnCode xcsAllocateQuickCellBlock(HSHMEMS hsms, uint32_t qc_size, uint32_t num_of_qcells,
                                                HQCB *phqcb) noexcept {
  xtrCEI_ENTRY(KJFN_xcsAllocateQuickCellBlock);
  ReturnCode rc = 0;
  HSHMEMB h = NULL_HSHMEMB;
  HSHMEMB extent = NULL_HSHMEMB;
  void *p = nullptr;
  // Rounds up to a multiple of 4: 10 becomes 12, and 12 stays 12.
  const uint32_t cellSize = (qc_size + 3u) & ~3u;
  if (num_of_qcells == 0) {
    rc = xecS_E_INIT_ALLOCATION_ZERO;
  } else if (qc_size == 0) {
    rc = xecS_E_BLOCKSIZEZERO;
  } else if (cellSize < qc_size) {
    // The rounding has wrapped: 0xFFFFFFFE + 3 becomes 1 in 32 bits, which rounds down to 0.
    rc = xecS_E_TOO_BIG;
  } else if ((rc = xcsAllocateMemBlock(hsms, sizeof(QuickCellBlock), 0, &h, nullptr)) != 0) {
    if (!set_layer_code(rc)) {
      xcsFFSTUnexpectedRC(KJFN_xcsAllocateQuickCellBlock, 1, rc);
      rc = xecSTOP;
    }
  } else if (xcsHSHMEMBtoPTRFn(&h, &p) != 0 || p == nullptr) {
    xcsFFSTUnexpectedRC(KJFN_xcsAllocateQuickCellBlock, 2, xecS_E_INVALID_HSMB);
    xcsFreeMemBlock(hsms, h);
    rc = xecSTOP;
  } else {
    auto *qcb = static_cast<QuickCellBlock *>(p);
    std::memcpy(qcb->StrucId, xstQCB_EYE, 4);
    qcb->CellsPerExtent = num_of_qcells;
    qcb->CellSize = cellSize;
    qcb->Set = hsms;
    qcb->FirstExtent = NULL_HSHMEMB;
    qcb->BottleneckReported = 0;
    xllSpinLockInit(&qcb->Lock);
    // The first extent is made at once, so a pool is handed out only with room for num_of_qcells
    // cells.
    rc = xstAllocateQuickCellExtent(hsms, cellSize, num_of_qcells, &extent);
    if (rc != 0) {
      if (!set_layer_code(rc)) {
        xcsFFSTUnexpectedRC(KJFN_xcsAllocateQuickCellBlock, 3, rc);
        rc = xecSTOP;
      }
      // Gives the pool's block back, and *phqcb stays unset.
      xcsFreeMemBlock(hsms, h);
    } else {
      qcb->FirstExtent = extent;
      *phqcb = h;
      xtrPARMS(KJFN_xcsAllocateQuickCellBlock, 0,
               "hsms.Shmid:%ld hsms.Offset:%ld qc_size:%ld num_of_qcells:%ld hQCExtent shmid:%ld "
               "hQCExtent Offset:%lu",
               static_cast<long>(hsms.Shmid), static_cast<long>(hsms.Offset), static_cast<long>(qc_size),
               static_cast<long>(num_of_qcells), static_cast<long>(extent.Shmid),
               static_cast<unsigned long>(extent.Offset));
    }
  }
  xtrCEI_EXIT(KJFN_xcsAllocateQuickCellBlock, rc);
  return rc;
}

extern "C" ReturnCode xcsAllocateQuickCell(HQCB hqcb, HQC *phqc) noexcept {
  xtrCEI_ENTRY(KJFN_xcsAllocateQuickCell);
  AllocateWork work{nullptr, NULL_HQC};
  ReturnCode rc = resolve_pool(hqcb, &work.Pool, false);
  // The lock lies inside the pool's block, so the handle has to be resolved before the lock can be
  // taken.
  if (rc == 0) rc = xllRunGuarded(KJFN_xcsAllocateQuickCell, 1, &work.Pool->Lock, allocate_body, &work);
  if (rc == 0) {
    *phqc = work.Cell;
    xtrPARMS(KJFN_xcsAllocateQuickCell, 0,
             "QCNumber:%ld QC Offset:%ld hQCExtent shmid:%ld hQCExtent Offset:%lu",
             static_cast<long>(work.Cell.QCNumber), static_cast<long>(work.Cell.Offset),
             static_cast<long>(work.Cell.Block.Shmid), static_cast<unsigned long>(work.Cell.Block.Offset));
  }
  xtrCEI_EXIT(KJFN_xcsAllocateQuickCell, rc);
  return rc;
}

extern "C" ReturnCode xcsFreeQuickCell(HQCB hqcb, HQC hqc) noexcept {
  xtrCEI_ENTRY(KJFN_xcsFreeQuickCell);
  FreeWork work{nullptr, hqc};
  // A null pool handle is accepted here, unlike in allocation: nothing is freed and the result is
  // 0.
  ReturnCode rc = resolve_pool(hqcb, &work.Pool, true);
  if (rc == 0 && work.Pool != nullptr)
    rc = xllRunGuarded(KJFN_xcsFreeQuickCell, 1, &work.Pool->Lock, free_body, &work);
  xtrCEI_EXIT(KJFN_xcsFreeQuickCell, rc);
  return rc;
}

extern "C" ReturnCode xcsFreeQuickCellBlock(HSHMEMS hsms, HQCB hqcb) noexcept {
  xtrCEI_ENTRY(KJFN_xcsFreeQuickCellBlock);
  DestroyWork work{nullptr, hsms};
  ReturnCode rc = 0;
  if (hsms.Valid != 1) {
    rc = xecS_E_INVALID_HSMS;
  } else if ((rc = resolve_pool(hqcb, &work.Pool, false)) == 0) {
    rc = xllRunGuarded(KJFN_xcsFreeQuickCellBlock, 1, &work.Pool->Lock, destroy_body, &work);
    if (rc == 0) {
      // A stale handle to the pool is refused from now on.
      std::memcpy(work.Pool->StrucId, xstQCB_FREED_EYE, 4);
      // Done after the guarded run, because the lock is part of this block and must not vanish
      // while it is held.
      rc = xcsFreeMemBlock(hsms, hqcb);
    }
  }
  xtrCEI_EXIT(KJFN_xcsFreeQuickCellBlock, rc);
  return rc;
}

extern "C" ReturnCode xcsHQCtoPTRFn(HQC hqc, void **address) noexcept {
  // A null handle is no error.
  if (hqc.Block.Set.Valid == 0) {
    *address = nullptr;
    return 0;
  }
  void *p = nullptr;
  // Only the block is checked; the offset and cell number are taken as they stand.
  if (xcsHSHMEMBtoPTRFn(&hqc.Block, &p) != 0 || p == nullptr) {
    *address = nullptr;
    return xecS_E_INVALID_HSMB;
  }
  *address = static_cast<char *>(p) + hqc.Offset;
  return 0;
}

extern "C" const char *xllDisplayHQCasString(HQC hqc) noexcept {
  // Adds the block's offset to the cell's. The cast to 32 bits keeps a negative segment id from
  // printing as a 64-bit number: -1 gives 4294967295.
  std::snprintf(displayBuffer, sizeof displayBuffer, "%lu_%lu",
                static_cast<unsigned long>(static_cast<uint32_t>(hqc.Block.Shmid)),
                static_cast<unsigned long>(hqc.Offset + hqc.Block.Offset));
  return displayBuffer;
}

extern "C" const char *xllDisplayHSHMEMBasString(const void *address) noexcept {
  HQC where = NULL_HQC;
  // An address that cannot be translated still yields a printable text, so trace calls need no
  // test for null.
  if (xcsPTRtoHSHMEMB(address, &where) != 0) {
    std::snprintf(displayBuffer, sizeof displayBuffer, "<BadPtr>");
  } else {
    std::snprintf(displayBuffer, sizeof displayBuffer, "%lu_%lu",
                  static_cast<unsigned long>(static_cast<uint32_t>(where.Block.Shmid)),
                  static_cast<unsigned long>(where.Offset));
  }
  return displayBuffer;
}
