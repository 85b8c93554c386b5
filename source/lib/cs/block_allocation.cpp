/*
 * Block allocation inside the extents of a set: the free-chunk tree of each
 * extent, the block format (header, data, tail), allocation and freeing of
 * blocks, the scan that checks every block of a set, and block mutexes.
 *
 * Tree invariants: a search tree by offset; no node smaller than either child
 * (equal allowed), so the root is a largest chunk; free chunks never touch.
 * Allocation descends from the root towards the smallest child that is still
 * large enough; freeing finds both neighbours on the search path by offset.
 *
 * Locks: the set's ExtentList lock (the whole search over its extents) before
 * an extent's lock (every change of its tree); the chain lock for the walks of
 * the scan and of the mutex deletion.
 *
 * Crash: a process that dies inside a tree change holds the extent lock; the
 * next requester takes it over and finds the tree as the dead process left it
 * (a chunk may be lost or a node half-linked). Nothing repairs a tree today;
 * the scan finds damaged blocks, not damaged free space.
 */
#include <setjmp.h>

#include <cstdint>
#include <cstring>

#include "block_allocation.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "extents.h"
#include "ffst.h"
#include "handle_cache.h"
#include "private_storage.h"
#include "mutex_semaphores.h"
#include "recovery.h"
#include "shared_memory_sets.h"
#include "subpool_control_block.h"
#include "trace.h"

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMinBlockDump = 104;

inline FreeChunk *node(void *extent, uint32_t offset) {
  return reinterpret_cast<FreeChunk *>(static_cast<char *>(extent) + offset);
}

inline BlockTail *tail_of(const BlockHeader *b) {
  return reinterpret_cast<BlockTail *>(const_cast<char *>(reinterpret_cast<const char *>(b)) +
                                       b->Length - sizeof(BlockTail));
}


// The side of a pair of subtrees that moves up: B when A is smaller (or empty), else A.
inline bool right_moves_up(void *extent, uint32_t a, uint32_t b) {
  if (a == 0) return true;
  if (b == 0) return false;
  return node(extent, a)->Size < node(extent, b)->Size;
}

uint32_t mutex_kind(MemBlockOptions options) {
  if (options & xcsMEM_MUTEX_KIND_1) return 1;
  if (options & xcsMEM_MUTEX_KIND_2) return 2;
  if (options & xcsMEM_MUTEX_KIND_3) return 3;
  return 0;
}

/* ---- chain walks (run under a recovery point: no objects with destructors) ---- */

ReturnCode scan_chain(SetControlBlock *set, ConnExtentList *cel, void *) {
  HSHMEMB cur = set->ChainHead;
  while (cur.Set.Valid != 0) {
    void *header = nullptr, *attach = nullptr;
    ReturnCode rc = xstExtractBlockHdrAddrFromBH(&cur, cel, &header, &attach);
    if (rc != 0) {
      if (xcsIsStopCode(rc)) return rc;
      xcsFFSTUnexpectedRC(KJFN_xstScanMemBlocksInSet, 4, rc);
      return xecSTOP;
    }
    const auto *b = static_cast<const BlockHeader *>(header);
    const auto *extent = static_cast<const ExtentHeader *>(attach);
    const char *problem = nullptr;
    uint32_t probe = 0;
    bool headIntact = xstCheckHead(b) != 0;
    if (!headIntact) {
      problem = "invalid header eyecatcher";
      probe = 1;
    } else if (b->Length < xstBLOCK_OVERHEAD || b->Length % 4 != 0 ||
               uint64_t{cur.Offset} + b->Length > extent->TotalSize || !xstCheckTailEye(b)) {
      // A length that leads outside the extent has no tail where it points.
      problem = "invalid tail eyecatcher";
      probe = 2;
    } else if (!xstCheckTailBlock(b)) {
      problem = "invalid tail check block";
      probe = 3;
    }
    if (problem != nullptr) {
      uintptr_t at = reinterpret_cast<uintptr_t>(b);
      uintptr_t page = at & ~uintptr_t{kPage - 1};
      uint32_t blockLength = headIntact ? b->Length : static_cast<uint32_t>(page + kPage - at);
      if (blockLength < kMinBlockDump) blockLength = kMinBlockDump;
      if (blockLength > 0xFFFF) blockLength = 0xFFFF;
      xcsFFST(xtrFID_COMPONENT(KJFN_xstScanMemBlocksInSet), xtrFID_INDEX(KJFN_xstScanMemBlocksInSet),
              probe, xecSTOP_ALL, xcsInserts(0, 0, problem),
              xcsDumpList({{"Set", set, sizeof *set},
                           {"Block", b, blockLength},
                           {"Including Page", reinterpret_cast<const void *>(page), kPage}}),
              0, 0);
      return xecSTOP_ALL;
    }
    cur = b->Link;
  }
  return 0;
}

// The mutexes taken off a chain, to be deleted once the chain lock is given
// back: deleting a mutex may free a cell extent, which is a block of a set and
// needs that set's chain lock itself.
struct DetachedMutexes {
  HMTX *Items;
  uint32_t Count;
  uint32_t Capacity;
};

ReturnCode detach_chain_mutexes(SetControlBlock *set, ConnExtentList *cel, void *context) {
  auto *out = static_cast<DetachedMutexes *>(context);
  HSHMEMB cur = set->ChainHead;
  while (cur.Set.Valid != 0) {
    void *header = nullptr;
    ReturnCode rc = xstExtractBlockHdrAddrFromBH(&cur, cel, &header, nullptr);
    if (rc != 0) {
      if (xcsIsStopCode(rc)) return rc;
      xcsFFSTUnexpectedRC(KJFN_xstDestroySemsForBlocksInSet, 1, rc);
      return xecSTOP;
    }
    auto *b = static_cast<BlockHeader *>(header);
    if (!xstIsNullHQC(b->Mutex)) {
      if (out->Count == out->Capacity) {
        uint32_t grown = out->Capacity == 0 ? 64 : out->Capacity * 2;
        void *items = out->Items;
        rc = xcsReallocMem(23, KJFN_xstDestroySemsForBlocksInSet, grown * sizeof(HMTX), 0, &items);
        if (rc != 0) return rc;
        out->Items = static_cast<HMTX *>(items);
        out->Capacity = grown;
      }
      out->Items[out->Count++] = b->Mutex;
      b->Mutex = NULL_HMTX;
    }
    cur = b->Link;
  }
  return 0;
}

using ChainWalk = ReturnCode (*)(SetControlBlock *, ConnExtentList *, void *);

// A chain of another process's blocks may be damaged: a fault while walking
// it comes back here as 0x40406110 instead of ending the process.
ReturnCode walk_under_recovery(ChainWalk walk, SetControlBlock *set, ConnExtentList *cel,
                               void *context = nullptr) {
  xehRecoveryFrame frame;
  if (sigsetjmp(frame.Env, 1) != 0) return xecSTOP_ALL;
  ReturnCode rc = xehPushRecovery(&frame);
  if (rc == 0) {
    rc = walk(set, cel, context);
    xehPopRecovery(&frame);
  }
  return rc;
}

}  // namespace

/* ---- the tree ---------------------------------------------------------------------- */

extern "C" ReturnCode xstInsertChunk(void *extent, uint32_t offset, uint32_t size,
                                     uint32_t *link) noexcept {
  xtrCEI_ENTRY(KJFN_xstInsertChunk);
  while (*link != 0 && node(extent, *link)->Size >= size) {
    FreeChunk *n = node(extent, *link);
    link = offset < *link ? &n->Left : &n->Right;
  }
  uint32_t sub = *link;
  *link = offset;
  FreeChunk *fresh = node(extent, offset);
  fresh->Size = size;
  // What hung at the link is split by offset under the new node.
  uint32_t *left = &fresh->Left;
  uint32_t *right = &fresh->Right;
  while (sub != 0) {
    if (sub < offset) {
      *left = sub;
      left = &node(extent, sub)->Right;
      sub = *left;
    } else {
      *right = sub;
      right = &node(extent, sub)->Left;
      sub = *right;
    }
  }
  *left = 0;
  *right = 0;
  xtrCEI_EXIT(KJFN_xstInsertChunk, 0);
  return 0;
}

extern "C" ReturnCode xstDeleteChunk(void *extent, uint32_t *link) noexcept {
  xtrCEI_ENTRY(KJFN_xstDeleteChunk);
  FreeChunk *gone = node(extent, *link);
  uint32_t a = gone->Left;
  uint32_t b = gone->Right;
  while (a != 0 || b != 0) {
    if (right_moves_up(extent, a, b)) {
      *link = b;
      link = &node(extent, b)->Left;
      b = *link;
    } else {
      *link = a;
      link = &node(extent, a)->Right;
      a = *link;
    }
  }
  *link = 0;
  xtrCEI_EXIT(KJFN_xstDeleteChunk, 0);
  return 0;
}

extern "C" ReturnCode xstDemoteChunk(void *extent, uint32_t *link) noexcept {
  xtrCEI_ENTRY(KJFN_xstDemoteChunk);
  uint32_t self = *link;
  FreeChunk *n = node(extent, self);
  uint32_t a = n->Left;
  uint32_t b = n->Right;
  while ((a != 0 && node(extent, a)->Size > n->Size) || (b != 0 && node(extent, b)->Size > n->Size)) {
    if (right_moves_up(extent, a, b)) {
      *link = b;
      link = &node(extent, b)->Left;
      b = *link;
    } else {
      *link = a;
      link = &node(extent, a)->Right;
      a = *link;
    }
  }
  *link = self;
  n->Left = a;
  n->Right = b;
  xtrCEI_EXIT(KJFN_xstDemoteChunk, 0);
  return 0;
}

extern "C" ReturnCode xstAllocateChunk(void *extent, uint32_t *anchor, uint32_t *size,
                                       uint32_t *offset) noexcept {
  xtrCEI_ENTRY(KJFN_xstAllocateChunk);
  ReturnCode rc = 0;
  uint64_t rounded = (uint64_t{*size} + 3u) & ~uint64_t{3};
  if (rounded < xstMIN_CHUNK) rounded = xstMIN_CHUNK;
  const uint32_t request = rounded > UINT32_MAX ? 0u : static_cast<uint32_t>(rounded);
  if (request == 0 || *anchor == 0 || node(extent, *anchor)->Size < request) {
    xtrPARMS(KJFN_xstAllocateChunk, 0, "tree size:%lu ulReqSize:%lu",
             static_cast<unsigned long>(*anchor != 0 ? node(extent, *anchor)->Size : 0),
             static_cast<unsigned long>(rounded));
    rc = xecS_E_NO_MEM;
  } else {
    uint32_t *link = anchor;
    for (;;) {
      FreeChunk *n = node(extent, *link);
      bool leftFits = n->Left != 0 && node(extent, n->Left)->Size >= request;
      bool rightFits = n->Right != 0 && node(extent, n->Right)->Size >= request;
      if (!leftFits && !rightFits) break;
      if (leftFits && rightFits)
        link = node(extent, n->Right)->Size < node(extent, n->Left)->Size ? &n->Right : &n->Left;
      else
        link = leftFits ? &n->Left : &n->Right;
    }
    const uint32_t at = *link;
    FreeChunk *n = node(extent, at);
    if (n->Size - request > xstSPLIT_THRESHOLD) {
      // The caller takes the front; the rest stays where the node was.
      uint32_t restSize = n->Size - request, left = n->Left, right = n->Right;
      uint32_t restAt = at + request;
      FreeChunk *rest = node(extent, restAt);
      rest->Size = restSize;
      rest->Left = left;
      rest->Right = right;
      *link = restAt;
      if (left != 0 || right != 0) xstDemoteChunk(extent, link);
      *size = request;
    } else {
      *size = n->Size;
      xstDeleteChunk(extent, link);
    }
    *offset = at;
  }
  xtrCEI_EXIT(KJFN_xstAllocateChunk, rc);
  return rc;
}

extern "C" ReturnCode xstFreeChunk(void *extent, uint32_t *anchor, uint32_t size,
                                   uint32_t offset) noexcept {
  xtrCEI_ENTRY(KJFN_xstFreeChunk);
  uint32_t merges = 0;
  uint32_t *link = anchor;
  while (*link != 0 && merges < 2) {
    const uint32_t at = *link;
    FreeChunk *n = node(extent, at);
    if (at + n->Size == offset) {
      // The free neighbour below: the chunk grows down over it.
      uint32_t grown = n->Size;
      xstDeleteChunk(extent, link);
      offset = at;
      size += grown;
      if (++merges == 1) link = anchor;
    } else if (at == offset + size) {
      uint32_t grown = n->Size;
      xstDeleteChunk(extent, link);
      size += grown;
      if (++merges == 1) link = anchor;
    } else {
      link = offset < at ? &n->Left : &n->Right;
    }
  }
  xstInsertChunk(extent, offset, size, anchor);
  xtrCEI_EXIT(KJFN_xstFreeChunk, 0);
  return 0;
}

/* ---- the block format ------------------------------------------------------------------ */

extern "C" ReturnCode xstSetTail(BlockHeader *block) noexcept {
  BlockTail *t = tail_of(block);
  std::memcpy(t->StrucId, xstTAIL_EYE, 4);
  for (uint8_t i = 0; i < 16; ++i) t->Check[i] = i;
  return 0;
}

extern "C" int xstCheckHead(const BlockHeader *block) noexcept {
  return std::memcmp(block->StrucId, xstBLOCK_EYE, 4) == 0;
}

extern "C" int xstCheckTailEye(const BlockHeader *block) noexcept {
  return std::memcmp(tail_of(block)->StrucId, xstTAIL_EYE, 4) == 0;
}

extern "C" int xstCheckTailBlock(const BlockHeader *block) noexcept {
  const BlockTail *t = tail_of(block);
  for (uint8_t i = 0; i < 16; ++i)
    if (t->Check[i] != i) return 0;
  return 1;
}

extern "C" ReturnCode xstInitialiseBlock(void *extent, uint32_t offset, MemBlockOptions options,
                                         HMTX mutex, uint32_t length) noexcept {
  xtrCEI_ENTRY(KJFN_xstInitialiseBlock);
  auto *b = reinterpret_cast<BlockHeader *>(static_cast<char *>(extent) + offset);
  if (options & xcsMEM_ZERO_FILL) std::memset(static_cast<void *>(b), 0, length);
  std::memcpy(b->StrucId, xstBLOCK_EYE, 4);
  b->Link = NULL_HSHMEMB;
  b->Length = length;
  b->Mutex = mutex;
  b->ChainState = xstCHAIN_NONE;
  b->NewerOffset = 0;
  b->NewerShmid = -1;
  xstSetTail(b);
  xtrCEI_EXIT(KJFN_xstInitialiseBlock, 0);
  return 0;
}

/* ---- blocks in extents ------------------------------------------------------------------- */

namespace {

// The extent lock (xstSerialiseExtent) without its trace records: it is taken twice
// for every block allocated and freed.
inline ReturnCode lock_extent(void *extent) { return xllOSSpinLockLock(&static_cast<ExtentHeader *>(extent)->Lock, -1); }
inline ReturnCode unlock_extent(void *extent) { return xllOSSpinLockUnlock(&static_cast<ExtentHeader *>(extent)->Lock); }

}  // namespace

extern "C" ReturnCode xstAllocBlockInExtent(int32_t shmid, uint32_t blksize, MemBlockOptions options,
                                            ConnExtentList *cel, HSHMEMS set, HSHMEMB *block,
                                            HMTX *mutex) noexcept {
  xtrCEI_ENTRY(KJFN_xstAllocBlockInExtent);
  ReturnCode rc = 0;
  const uint64_t wanted = uint64_t{blksize} + xstBLOCK_OVERHEAD;
  void *extent = nullptr;
  uint32_t size = 0, offset = 0;
  bool haveChunk = false;
  HMTX created = NULL_HMTX;
  // A sum that does not fit in 32 bits is more than any extent holds.
  if (wanted > UINT32_MAX - 3u) rc = xecS_E_NO_MEM;
  if (rc == 0) rc = xstExtentHere(shmid, set.Valid ? set.Shmid : -1, cel, &extent);
  if (rc == 0) {
    auto *h = static_cast<ExtentHeader *>(extent);
    size = static_cast<uint32_t>(wanted);
    rc = lock_extent(extent);
    if (rc == 0) {
      rc = xstAllocateChunk(extent, &h->FreeRoot, &size, &offset);
      if (rc != 0 && rc != xecS_E_NO_MEM && !xcsIsStopCode(rc)) {
        xcsFFSTUnexpectedRC(KJFN_xstAllocBlockInExtent, 1, rc,
                            xcsDumpList({{"Anchor passed to xstAllocateChunk (after the call)",
                                          static_cast<char *>(extent) + h->FreeRoot,
                                          h->FreeRoot ? uint32_t{sizeof(FreeChunk)} : 0u}}));
        rc = xecSTOP;
      }
      haveChunk = rc == 0;
      // The chunk is out of the tree and this caller's alone: the mutex and the
      // format need no extent lock, and must not hold one while the mutex is made
      // in another set.
      ReturnCode r = unlock_extent(extent);
      if (rc == 0) rc = r;
    }
  }
  if (rc == 0 && (options & (xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_OWNED)) != 0) {
    SubpoolControlBlock *subpool = nullptr;
    xihHANDLEtoSUBPOOLFn(set.Subpool, &subpool);
    // Until the subpool is ready its start-up gives the blocks their mutexes.
    if (subpool != nullptr && subpool->State == xihSUBPOOL_STATE_READY) {
      ReturnCode m = xclCSCreateMutex(subpool, (options & xcsMEM_MUTEX_OWNED) ? 1u : 0u, &created,
                                      mutex_kind(options));
      if (m == 0 && created.Block.Set.Subpool.Shmid != subpool->Handle.Shmid) {
        xcsFFSTUnexpectedRC(KJFN_xstAllocBlockInExtent, 2, m,
                            xcsDumpList({{"Subpool Data", subpool, sizeof *subpool},
                                         {"Mutex Data", &created, sizeof created}}));
      } else if (m != 0) {
        created = NULL_HMTX;
        if (xcsIsStopCode(m)) {
          rc = m;
        } else {
          xcsFFSTUnexpectedRC(KJFN_xstAllocBlockInExtent, 3, m,
                              xcsDumpList({{"Subpool Data", subpool, sizeof *subpool},
                                           {"Mutex Data", &created, sizeof created}}));
          rc = xecSTOP;
        }
      }
    }
  }
  if (rc == 0) {
    xstInitialiseBlock(extent, offset, options, created, size);
    *block = HSHMEMB{offset, shmid, set};
    if (mutex != nullptr) *mutex = created;
  } else if (haveChunk) {
    auto *h = static_cast<ExtentHeader *>(extent);
    if (xstSerialiseExtent(extent) == 0) {
      xstFreeChunk(extent, &h->FreeRoot, size, offset);
      xstReleaseSerialisationOnExtent(extent);
    }
    if (!xstIsNullHQC(created)) xclDeleteMutexMem(created);
  }
  xtrCEI_EXIT(KJFN_xstAllocBlockInExtent, rc);
  return rc;
}

extern "C" ReturnCode xstAllocBlockInAnExtentOnList(ExtentList *list, uint32_t blksize,
                                                    MemBlockOptions options, HSHMEMS set,
                                                    ConnExtentList *cel, HSHMEMB *block,
                                                    HMTX *mutex) noexcept {
  xtrCEI_ENTRY(KJFN_xstAllocBlockInAnExtentOnList);
  ReturnCode rc = xllOSSpinLockLock(&list->Lock, -1);
  if (rc == 0) {
    rc = xecS_E_NO_MEM;
    // Newest first: the older extents are the fuller ones.
    for (uint32_t i = list->Highwater; i-- > 0 && rc == xecS_E_NO_MEM;)
      if (list->Ids[i] != -1) rc = xstAllocBlockInExtent(list->Ids[i], blksize, options, cel, set, block, mutex);
    ReturnCode r = xllOSSpinLockUnlock(&list->Lock);
    if (rc == 0 || rc == xecS_E_NO_MEM) rc = r != 0 ? r : rc;
  }
  xtrCEI_EXIT(KJFN_xstAllocBlockInAnExtentOnList, rc);
  return rc;
}

extern "C" ReturnCode xstFreeBlockInExtent(int32_t shmid, ConnExtentList *cel, HSHMEMB block) noexcept {
  xtrCEI_ENTRY(KJFN_xstFreeBlockInExtent);
  void *header = nullptr, *extent = nullptr;
  ReturnCode rc = xstBlockHeaderHere(&block, cel, &header, &extent);
  auto *b = static_cast<BlockHeader *>(header);
  if (rc == 0 && !xstCheckHead(b)) {
    // Freed already, or never a block: its length cannot be trusted.
    xcsFFSTUnexpectedRC(KJFN_xstFreeBlockInExtent, 1, xecS_E_INVALID_HSMB,
                        xcsDumpList({{"segid", &shmid, sizeof shmid},
                                     {"block header", b, sizeof *b}}));
    rc = xecSTOP;
  }
  if (rc == 0 && !xstIsNullHQC(b->Mutex)) {
    rc = xstDeleteBlockSem(b->Mutex);
    if (rc != 0 && rc != xecS_E_BLOCK_NOT_FREE) {
      xcsFFSTUnexpectedRC(KJFN_xstFreeBlockInExtent, 2, rc,
                          xcsDumpList({{"segid", &shmid, sizeof shmid},
                                       {"connected extent list anchor", cel, sizeof *cel},
                                       {"connected extent list entries", cel->Extents,
                                        static_cast<uint32_t>(cel->ExtentCount * sizeof(ConnExtent))},
                                       {"block header", b, sizeof *b}}));
      rc = xecSTOP;
    }
  }
  if (rc == 0) {
    auto *h = static_cast<ExtentHeader *>(extent);
    rc = lock_extent(extent);
    if (rc == 0) {
      rc = xstFreeChunk(extent, &h->FreeRoot, b->Length, block.Offset);
      if (rc != 0 && !xcsIsStopCode(rc)) {
        xcsFFSTUnexpectedRC(KJFN_xstFreeBlockInExtent, 3, rc,
                            xcsDumpList({{"Anchor passed to xstFreeChunk (after the call)",
                                          static_cast<char *>(extent) + h->FreeRoot,
                                          sizeof(FreeChunk)}}));
        rc = xecSTOP;
      }
      ReturnCode r = unlock_extent(extent);
      if (rc == 0) rc = r;
    }
  }
  xtrCEI_EXIT(KJFN_xstFreeBlockInExtent, rc);
  return rc;
}

extern "C" ReturnCode xstDeleteBlockSem(HMTX mutex) noexcept {
  uint32_t owned = 0;
  ReturnCode rc = xcsQueryMutexSem(mutex, &owned) != 0 ? static_cast<ReturnCode>(xecS_E_BLOCK_NOT_FREE) : 0u;
  if (rc == 0 && !owned) {
    ReturnCode r = xcsRequestMutexSem(mutex, 0);
    if (r == xecL_W_TIMEOUT)
      rc = xecS_E_BLOCK_NOT_FREE;
    else if (r != 0 && r != xecL_W_SEM_OWNER_DIED)
      rc = r;
  }
  if (rc == 0) rc = xclDeleteMutexMem(mutex);
  return rc;
}

extern "C" ReturnCode xstScanMemBlocksInSet(SetControlBlock *set, ConnExtentList *cel) noexcept {
  ReturnCode rc = xllSpinLockRequest(&set->ChainLock, -1);
  if (rc == 0) {
    rc = walk_under_recovery(scan_chain, set, cel);
    xllSpinLockRelease(&set->ChainLock);
  }
  return rc;
}

extern "C" ReturnCode xstDestroySemsForBlocksInSet(SetControlBlock *set, ConnExtentList *cel) noexcept {
  xtrCEI_ENTRY(KJFN_xstDestroySemsForBlocksInSet);
  DetachedMutexes detached{nullptr, 0, 0};
  ReturnCode rc = xllSpinLockRequest(&set->ChainLock, -1);
  if (rc == 0) {
    rc = walk_under_recovery(detach_chain_mutexes, set, cel, &detached);
    xllSpinLockRelease(&set->ChainLock);
  }
  // What was taken off the chain is deleted whatever stopped the walk.
  for (uint32_t i = 0; i < detached.Count; ++i) {
    ReturnCode r = xclDeleteMutexMem(detached.Items[i]);
    if (rc == 0) rc = r;
  }
  if (detached.Items != nullptr) xcsFreeMem(23, detached.Items);
  xtrCEI_EXIT(KJFN_xstDestroySemsForBlocksInSet, rc);
  return rc;
}
