/*
 * Quick cells: fixed-size cells carved out of blocks of a shared memory set,
 * one bit each in their block's bitmap, for small shared records that come
 * and go often (semaphore control blocks, waiter blocks, the subpool's
 * process list). A pool is named by its HQCB, a cell by its HQC.
 *
 * QuickCellBlock ("XSQB", the data of a block of the pool's set, 88 bytes):
 *   offset size
 *        0    4  "XSQB"; "coal" once the pool is destroyed
 *        4    4  cells per extent
 *        8    4  cell size, a multiple of 4
 *       12    8  pool lock (SpinLock)
 *       20   28  HSHMEMS of the set that holds the pool
 *       48   36  first extent: HSHMEMB of the newest QuickCellExtent, head of
 *                the pool's extent chain
 *       84    4  bottleneck reported: 1 once the performance report was raised
 *
 * QuickCellExtent ("XSQE", the data of another block of the same set):
 *        0    4  "XSQE"
 *        4    4  cells
 *        8    4  slot size: cell size + 36
 *       12   36  next: HSHMEMB of the next older extent, NULL_HSHMEMB for the oldest
 *       48    4  offset of the first slot from the start of this record
 *       52  4*w  bitmap, w = ceil(cells / 32) words: bit i mod 32 of word i div 32
 *                is 1 while cell i is free; a new extent's words are all ones,
 *                the bits that name no cell included, and those never change
 *        ...     at most 4 bytes of padding
 *        ...     the slots: a copy of this extent's HSHMEMB (36 bytes), then the
 *                cell's data
 * The first slot is placed so that the data of its cell is 8-byte aligned in
 * every process (extents are attached page-aligned); when the slot size is a
 * multiple of 8, which a cell size of 4 more than a multiple of 8 gives, every
 * cell's data is, so that records with 8-byte fields can live in cells.
 *
 * An HQC's Offset counts from the start of its extent block's data (the
 * QuickCellExtent record) to the cell's data.
 *
 * Locks: the pool lock around every change of a pool, taken before any lock
 * of the set layer (which the growth and release of extents take inside it).
 * While it is held the thread runs under a recovery point with asynchronous
 * signals blocked. Crash: a holder that dies leaves the lock to the next
 * requester (spin-lock takeover); the pool's words are each written in one
 * store, so the worst left behind is a cell marked used that nobody holds or
 * an extent allocated and not yet linked, both lost until the set is destroyed.
 */
#ifndef QUICK_CELLS_H
#define QUICK_CELLS_H

#include "shared_memory_handles.h"
#include "spin_locks.h"

KJM_BEGIN_C

#define xstQCB_EYE "XSQB"
#define xstQCE_EYE "XSQE"
#define xstQCB_FREED_EYE "coalFREE" /* the first four characters mark a destroyed pool */
/* An allocation that walks more than this many full extents flags a bottleneck. */
#define xstQC_BOTTLENECK_EXTENTS 100u
#define xstQC_BOTTLENECK_BYTES 10000u

typedef struct QuickCellBlock {
  char StrucId[4];
  uint32_t CellsPerExtent;
  uint32_t CellSize;
  SpinLock Lock;
  HSHMEMS Set;
  HSHMEMB FirstExtent;
  uint32_t BottleneckReported;
} QuickCellBlock;

typedef struct QuickCellExtent {
  char StrucId[4];
  uint32_t Cells;
  uint32_t SlotSize;
  HSHMEMB Next;
  uint32_t SlotsOffset;
  /* the bitmap words follow */
} QuickCellExtent;

KJM_EXPORT ReturnCode xcsAllocateQuickCellBlock(HSHMEMS hsms, uint32_t qc_size,
                                                uint32_t num_of_qcells, HQCB *phqcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsAllocateQuickCell(HQCB hqcb, HQC *phqc) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsFreeQuickCell(HQCB hqcb, HQC hqc) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsFreeQuickCellBlock(HSHMEMS hsms, HQCB hqcb) KJM_NOEXCEPT;
/* NULL_HQC gives a null address and 0; a cell whose extent cannot be addressed 0x20806062. */
KJM_EXPORT ReturnCode xcsHQCtoPTRFn(HQC hqc, void **address) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xstAllocateQuickCellExtent(HSHMEMS hsms, uint32_t cellSize, uint32_t cells,
                                                 HSHMEMB *phsmb) KJM_NOEXCEPT;
/* 0x20006035 when the extent has no free cell. */
KJM_EXPORT ReturnCode xstAllocateCell(HSHMEMB extent, QuickCellExtent *data, HQC *phqc) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xstFreeCell(QuickCellExtent *data, void *slot) KJM_NOEXCEPT;

/* "<Shmid>_<offset>" of a cell or of an address in an attached extent ("<BadPtr>" for
   none), for traces; both write one static buffer that the next call overwrites. */
KJM_EXPORT const char *xllDisplayHQCasString(HQC hqc) KJM_NOEXCEPT;
KJM_EXPORT const char *xllDisplayHSHMEMBasString(const void *address) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(QuickCellBlock) == 88 && alignof(QuickCellBlock) == 4, "QuickCellBlock size");
static_assert(offsetof(QuickCellBlock, CellsPerExtent) == 4 && offsetof(QuickCellBlock, CellSize) == 8 &&
                  offsetof(QuickCellBlock, Lock) == 12 && offsetof(QuickCellBlock, Set) == 20 &&
                  offsetof(QuickCellBlock, FirstExtent) == 48 &&
                  offsetof(QuickCellBlock, BottleneckReported) == 84,
              "QuickCellBlock layout");
static_assert(sizeof(QuickCellExtent) == 52 && offsetof(QuickCellExtent, Next) == 12 &&
                  offsetof(QuickCellExtent, SlotsOffset) == 48,
              "QuickCellExtent layout");
static_assert(std::is_standard_layout_v<QuickCellBlock> && std::is_standard_layout_v<QuickCellExtent>,
              "quick-cell records are plain");
#endif

#endif
