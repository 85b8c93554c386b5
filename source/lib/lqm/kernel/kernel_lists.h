/*
 * The kernel's shared lists: circular, doubly linked through a sentinel cell,
 * each change described first in the list's intent so that whoever next holds
 * the list's lock finishes or undoes the change of a process that died in it.
 * Lists of this kind: the anchor's connection and queue lists (the anchor
 * mutex), each connection's handle list (its own thread only) and each
 * queue's getter and browser lists (the queue's object lock).
 *
 * Every element, and the sentinel, carries a link (CellLinks: link word 1
 * sentinel, 2 member, 0 not linked; next; previous) at the list's link
 * offset. A list header (188 bytes):
 *   offset size
 *        0    4  link offset
 *        4   44  HQC of the sentinel
 *       48  140  the intent (LinkRecord): state 0 idle, 1 insertion prepared,
 *                2 removal or undone insertion; saved link offset; saved
 *                previous P, next N and element E
 *
 * Insertion (always at the tail: N the sentinel, P its previous) saves P, N,
 * E and gives E its link, sets state 2, points P and N at E and sets state 0;
 * removal saves P, N and E, sets state 2, unlinks E and joins P and N, and
 * sets state 0. Repair with state 2 joins P and N and leaves E unlinked, so an
 * interrupted insertion is undone and an interrupted removal completed; with
 * state 1 it links E between P and N. A walk goes from the sentinel along the
 * next handles until it meets a link word 1.
 *
 * Nothing here takes a lock: the caller holds the list's.
 */
#ifndef LQM_KERNEL_KERNEL_LISTS_H
#define LQM_KERNEL_KERNEL_LISTS_H

#include "lqm/catalogue/cell_links.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

#define kqiLINK_NONE lcsKIND_UNLINKED
#define kqiLINK_SENTINEL lcsKIND_HEAD
#define kqiLINK_MEMBER lcsKIND_MEMBER

#define kqiINTENT_IDLE lcsSTAGE_NONE
#define kqiINTENT_INSERT lcsSTAGE_LINK
#define kqiINTENT_REMOVE lcsSTAGE_UNLINK

typedef struct KernelListHeader {
  uint32_t LinkOffset;
  HQC Sentinel;
  LinkRecord Intent;
} KernelListHeader;

/* Makes the cell (at sentinelCell) the sentinel of an empty list and the header idle. */
KJM_EXPORT void kqiListInit(KernelListHeader *list, HQC sentinel, void *sentinelCell, uint32_t linkOffset) KJM_NOEXCEPT;
/* Finishes or undoes the change the intent describes. 0, or 0x40406110 (reported) when a cell of it
   cannot be reached. */
KJM_EXPORT ReturnCode kqiListRepair(FunctionId fid, KernelListHeader *list) KJM_NOEXCEPT;
/* Links the element at the tail (before the sentinel). 0 or 0x40406110. */
KJM_EXPORT ReturnCode kqiListAppend(FunctionId fid, KernelListHeader *list, HQC element) KJM_NOEXCEPT;
/* Unlinks the element. 0 or 0x40406110. */
KJM_EXPORT ReturnCode kqiListRemove(FunctionId fid, KernelListHeader *list, HQC element) KJM_NOEXCEPT;
/*
 * One step of a walk: the element after current (start with the sentinel).
 * At the end of the list *next is the sentinel and *cell null. 0, or
 * 0x40406110 (reported) when a cell cannot be reached.
 */
KJM_EXPORT ReturnCode kqiListNext(FunctionId fid, const KernelListHeader *list, HQC current, HQC *next,
                                  void **cell) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(KernelListHeader) == 188 && offsetof(KernelListHeader, Sentinel) == 4 &&
                  offsetof(KernelListHeader, Intent) == 48 && offsetof(KernelListHeader, Intent.LinkOffset) == 52 &&
                  offsetof(KernelListHeader, Intent.Prev) == 56 && offsetof(KernelListHeader, Intent.Next) == 100 &&
                  offsetof(KernelListHeader, Intent.Cell) == 144,
              "KernelListHeader layout");
static_assert(std::is_standard_layout_v<KernelListHeader>, "a list header is plain");

/*
 * Walks the list from the first element to the last, calling visit(element, cell) for each;
 * a visit that returns false ends the walk. 0 or 0x40406110.
 */
template <typename Visit>
ReturnCode kqiListWalk(FunctionId fid, const KernelListHeader *list, Visit visit) noexcept {
  HQC at = list->Sentinel;
  for (;;) {
    HQC next = NULL_HQC;
    void *cell = nullptr;
    const ReturnCode rc = kqiListNext(fid, list, at, &next, &cell);
    if (rc != 0 || cell == nullptr) return rc;
    if (!visit(next, cell)) return 0;
    at = next;
  }
}
#endif

#endif
