/*
 * The kernel's crash-safe lists (kernel_lists.h), on the cell links the
 * catalogue and the store use for theirs.
 *
 * A process killed between the stores of an insertion or removal leaves the
 * intent at state 2 (or the list untouched, when it died before the intent
 * was armed); the next holder of the list's lock repairs it before anything
 * else. The crash points name the moment after the links changed and before
 * the intent is cleared, the one place a repair has work to do; each carries
 * the function index of the caller, so a test can kill a process in the one
 * list it means ("kernel-list-insert-linked-008": a connect).
 */
#include "lqm/kernel/kernel_lists.h"

#include "crash_points.h"
#include "quick_cells.h"

#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
#include <cstdio>
namespace {
void list_point(const char *what, FunctionId fid) {
  char name[48];
  std::snprintf(name, sizeof name, "kernel-list-%s-%03u", what, static_cast<unsigned>(xtrFID_INDEX(fid)));
  xcsCrashPoint(name);
}
}  // namespace
#else
namespace {
inline void list_point(const char *, FunctionId) {}
}  // namespace
#endif

extern "C" void kqiListInit(KernelListHeader *list, HQC sentinel, void *sentinelCell, uint32_t linkOffset) noexcept {
  list->Intent.Stage = kqiINTENT_IDLE;
  list->Intent.LinkOffset = linkOffset;
  list->Intent.Prev = list->Intent.Next = list->Intent.Cell = NULL_HQC;
  lcsLinkAnchorInit(sentinel, sentinelCell, linkOffset);
  list->Sentinel = sentinel;
  list->LinkOffset = linkOffset;
}

extern "C" ReturnCode kqiListRepair(FunctionId, KernelListHeader *list) noexcept {
  // A cell that cannot be reached is reported where it is looked up.
  return list->Intent.Stage == kqiINTENT_IDLE ? 0 : lcsLinkRecover(&list->Intent);
}

extern "C" ReturnCode kqiListAppend(FunctionId fid, KernelListHeader *list, HQC element) noexcept {
  void *sentinel = nullptr;
  ReturnCode rc = lcsCellAddress(fid, 91, list->Sentinel, &sentinel);
  if (rc == 0) {
    const HQC last = lcsLinksOf(sentinel, list->LinkOffset)->Prev;
    rc = lcsLinkAdd(&list->Intent, list->LinkOffset, last, list->Sentinel, element, kqiINTENT_REMOVE);
  }
  if (rc == 0) {
    list_point("insert-linked", fid);
    lcsLinkComplete(&list->Intent);
  }
  return rc;
}

extern "C" ReturnCode kqiListRemove(FunctionId fid, KernelListHeader *list, HQC element) noexcept {
  ReturnCode rc = lcsLinkRemove(&list->Intent, list->LinkOffset, element, kqiINTENT_REMOVE);
  if (rc == 0) {
    list_point("remove-unlinked", fid);
    lcsLinkComplete(&list->Intent);
  }
  return rc;
}

extern "C" ReturnCode kqiListNext(FunctionId fid, const KernelListHeader *list, HQC current, HQC *next,
                                  void **cell) noexcept {
  *cell = nullptr;
  *next = list->Sentinel;
  void *at = nullptr;
  ReturnCode rc = lcsCellAddress(fid, 92, current, &at);
  if (rc == 0) {
    const HQC following = lcsLinksOf(at, list->LinkOffset)->Next;
    void *address = nullptr;
    rc = lcsCellAddress(fid, 93, following, &address);
    if (rc == 0 && lcsLinksOf(address, list->LinkOffset)->Kind != kqiLINK_SENTINEL) {
      *next = following;
      *cell = address;
    }
  }
  return rc;
}
