/*
 * The translation of a block handle into an address of this process on the
 * hot paths of the common services: a hit in the calling thread's cache of
 * extent attachments (set_blocks.cpp) is two compares and an add, inline; a
 * miss is the full translation, xcsHSHMEMBtoPTRFn. Only code built into
 * libkjmcs may use it.
 */
#ifndef HANDLE_CACHE_H
#define HANDLE_CACHE_H

#include "block_allocation.h"
#include "connection_lists.h"
#include "shared_memory_sets.h"
#include "thread_blocks.h"

inline ReturnCode xstTranslateHere(const HSHMEMB *h, void **address) noexcept {
  if (h->Set.Valid == 0) {
    *address = nullptr;
    return 0;
  }
  const uint32_t slot = static_cast<uint32_t>(h->Shmid) % XIH_EXTENT_CACHE_SLOTS;
  if (const ThreadControlBlock *t = xihPeekThreadBlock(); t != nullptr) {
    const XihExtentCacheSlot &c = t->ExtentCache[slot];
    if (c.Shmid == h->Shmid &&
        c.Generation == __atomic_load_n(&CSCtrl->ExtentCacheGenerations[slot], __ATOMIC_ACQUIRE)) {
      *address = static_cast<char *>(c.Address) + h->Offset + sizeof(BlockHeader);
      return 0;
    }
  }
  return xcsHSHMEMBtoPTRFn(h, address);
}

/* As xstFindOrConnectExtent, through the thread's cache (set_blocks.cpp). */
ReturnCode xstExtentHere(int32_t shmid, int32_t setId, ConnExtentList *cel, void **extent) noexcept
    __attribute__((visibility("hidden")));
/* As xstExtractBlockHdrAddrFromBH, untraced, through the thread's cache. */
ReturnCode xstBlockHeaderHere(const HSHMEMB *hsmb, ConnExtentList *cel, void **header, void **attach) noexcept
    __attribute__((visibility("hidden")));

/* As xcsHQCtoPTRFn. */
inline ReturnCode xstTranslateCellHere(const HQC &h, void **address) noexcept {
  void *p = nullptr;
  if (h.Block.Set.Valid == 0) {
    *address = nullptr;
    return 0;
  }
  if (xstTranslateHere(&h.Block, &p) != 0 || p == nullptr) {
    *address = nullptr;
    return xecS_E_INVALID_HSMB;
  }
  *address = static_cast<char *>(p) + h.Offset;
  return 0;
}

#endif
