/*
 * Crash-safe circular lists of quick cells, shared by the catalogue table's
 * hash chains and the store's browse rings.
 *
 * Every member cell carries a link area at a fixed offset of its cell:
 * CellLinks (92 bytes):
 *   offset size
 *        0    4  kind: 1 the list's head (anchor), 2 a linked member, 0 unlinked
 *        4   44  HQC of the next cell
 *       48   44  HQC of the previous cell
 * An empty list is its head pointing to itself both ways.
 *
 * A relink is described beforehand in a LinkRecord (140 bytes, in shared
 * memory beside the list: the session area's list-change record, a QControl's
 * repair record):
 *        0    4  stage: 0 nothing pending; 1 recovery links the cell in
 *                between previous and next; 2 recovery unlinks it and joins
 *                previous and next
 *        4    4  offset of the link area inside the cells
 *        8   44  previous cell    52 44  next cell    96 44  the cell
 * The writer picks the stage recovery is to apply: an insertion that is to
 * be undone records 2, a removal that is to be undone records 1, a removal
 * that is to be finished records 2. Recovery is idempotent, so a process
 * that dies while repairing leaves work the next one can repeat.
 *
 * Locks: the caller holds whatever serialises the list (the catalogue lock,
 * the queue's object lock). The stores of a relink are ordered with fences:
 * the record first, then the cell, then the neighbours.
 */
#ifndef LQM_CATALOGUE_CELL_LINKS_H
#define LQM_CATALOGUE_CELL_LINKS_H

#include "shared_memory_handles.h"

KJM_BEGIN_C

#define lcsKIND_UNLINKED 0u
#define lcsKIND_HEAD 1u
#define lcsKIND_MEMBER 2u

#define lcsSTAGE_NONE 0u
#define lcsSTAGE_LINK 1u
#define lcsSTAGE_UNLINK 2u

typedef struct CellLinks {
  uint32_t Kind;
  HQC Next;
  HQC Prev;
} CellLinks;

typedef struct LinkRecord {
  uint32_t Stage;
  uint32_t LinkOffset;
  HQC Prev;
  HQC Next;
  HQC Cell;
} LinkRecord;

/* The link area of a cell at its address. */
static inline CellLinks *lcsLinksOf(void *cell, uint32_t linkOffset) {
  return (CellLinks *)((char *)cell + linkOffset);
}

/* Makes the cell at anchor (address anchorCell) an empty list's head. */
KJM_EXPORT ReturnCode lcsLinkAnchorInit(HQC anchor, void *anchorCell, uint32_t linkOffset) KJM_NOEXCEPT;
/* Links cell between prev and next, recording stage for recovery. 0 or 0x40406110 (a cell
   cannot be addressed). */
KJM_EXPORT ReturnCode lcsLinkAdd(LinkRecord *record, uint32_t linkOffset, HQC prev, HQC next, HQC cell,
                                 uint32_t stage) KJM_NOEXCEPT;
/* Unlinks cell from its neighbours, recording stage for recovery. 0 or 0x40406110. */
KJM_EXPORT ReturnCode lcsLinkRemove(LinkRecord *record, uint32_t linkOffset, HQC cell, uint32_t stage) KJM_NOEXCEPT;
/* Applies the record's stage (nothing for stage 0), then clears it. 0 or 0x40406110. */
KJM_EXPORT ReturnCode lcsLinkRecover(LinkRecord *record) KJM_NOEXCEPT;
/* The caller's change is complete: the record no longer applies. */
KJM_EXPORT void lcsLinkComplete(LinkRecord *record) KJM_NOEXCEPT;
/* The address of a cell, 0x40406110 with a report (function fid) when it cannot be had. */
KJM_EXPORT ReturnCode lcsCellAddress(FunctionId fid, uint32_t probe, HQC cell, void **address) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <atomic>
#include <cstddef>
static_assert(sizeof(CellLinks) == 92 && offsetof(CellLinks, Next) == 4 && offsetof(CellLinks, Prev) == 48,
              "CellLinks layout");
static_assert(sizeof(LinkRecord) == 140 && offsetof(LinkRecord, LinkOffset) == 4 && offsetof(LinkRecord, Prev) == 8 &&
                  offsetof(LinkRecord, Next) == 52 && offsetof(LinkRecord, Cell) == 96,
              "LinkRecord layout");
/*
 * Keeps the stores before it ahead of the stores after it, as another process
 * finding this one dead will see them: the intent records of the persistence
 * layer rely on that order.
 */
inline void lcsStoreFence() noexcept { std::atomic_thread_fence(std::memory_order_release); }
#endif

#endif
