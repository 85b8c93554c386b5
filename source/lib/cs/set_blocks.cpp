/*
 * Blocks of a set: allocation with growth by further extents, freeing, the
 * translation of block handles into addresses of this process (with the
 * per-thread cache), and the service of extend requests.
 *
 * The translation cache: each thread keeps 32 slots {Shmid, generation,
 * attach address}, chosen by Shmid modulo 32; the process keeps one
 * generation counter per slot, moved on whenever an extent leaves any of its
 * ConnExtentLists. A hit compares two words and adds; it takes no lock.
 *
 * Locks: SetListMutex only to find the ConnSet (and for cache refills); the
 * allocation itself under the set's ExtentList lock and the extents' locks;
 * the chain update under the chain lock, never held while another lock is
 * requested. Growth by the creator's user creates the extent under the
 * ExtentList lock, so two processes never add the same extent number; a
 * process of another user holds no lock while it waits for one.
 *
 * Crash: a new extent is entered in the ExtentList only once its header is
 * complete. A block allocated but not yet chained when its allocator dies is
 * lost to the scan and to the mutex clean-up, not to the set's destruction
 * (which removes whole extents).
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "block_allocation.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "extents.h"
#include "ffst.h"
#include "handle_cache.h"
#include "recovery.h"
#include "shared_memory_sets.h"
#include "subpool_control_block.h"
#include "thread_mutexes.h"
#include "thread_blocks.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr uint32_t kCreatorRounds = 6;
constexpr uint32_t kWaiterRounds = 61;
constexpr uint32_t kWaitsPerRound = 10;
constexpr auto kWaitStep = std::chrono::microseconds(100000);

inline uint32_t cache_slot(int32_t shmid) {
  return static_cast<uint32_t>(shmid) % XIH_EXTENT_CACHE_SLOTS;
}


bool scanning() { return CSCtrl != nullptr && (CSCtrl->Flags & xihFLAG_SCAN_MEMORY_BLOCKS) != 0; }

// The last set this thread looked up, valid while no set has joined or left the
// process's list since (xihConnSetGeneration): a block's allocation and freeing
// then take no process lock at all.
struct ConnSetCopy {
  uint32_t Generation;
  const ProcessControlBlock *Process;
  ConnSet Set;
};
thread_local ConnSetCopy lastSet __attribute__((tls_model("initial-exec"))) = {};

// The ConnSet of a set, looked up under SetListMutex.
ReturnCode find_conn_set(int32_t setId, ConnSet *out) {
  if (CSCtrl == nullptr || CSCtrl->SetListMutex == nullptr) return xecI_S_NOT_INIT;
  const uint32_t generation = xihConnSetGeneration.load(std::memory_order_acquire);
  if (lastSet.Generation == generation && lastSet.Process == CSCtrl && lastSet.Set.SetId == setId) {
    *out = lastSet.Set;
    return 0;
  }
  xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
  if (guard.rc != 0) return guard.rc;
  ConnSet *s = nullptr;
  ReturnCode rc = xihGetSetConnDetailsFromListByID(setId, &s);
  if (rc == 0) {
    *out = *s;
    lastSet = ConnSetCopy{generation, CSCtrl, *s};
  }
  return rc;
}

// The most extents a set grows to.
uint32_t extent_limit() {
#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
  static const uint32_t limit = [] {
    const char *v = std::getenv(xstEXTENT_LIMIT_VARIABLE);
    const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 && n < xstMAX_EXTENTS ? static_cast<uint32_t>(n) : uint32_t{xstMAX_EXTENTS};
  }();
  return limit;
#else
  return xstMAX_EXTENTS;
#endif
}

// Creates extent number highwater of the set with the given size; the caller
// holds the ExtentList lock. A set that has all its extents is full: the
// request that wanted the room fails alone (an application's define of one
// queue too many comes here), with no report, and the queue manager goes on.
ReturnCode add_extent(SetControlBlock *set, ConnExtentList *cel, const char *prefix,
                      const char *subpoolName, uint32_t attributes, uint32_t size, FunctionId fid,
                      uint32_t probe) {
  ReturnCode rc = 0;
  uint32_t highwater = set->Extents.Highwater;
  if (highwater >= extent_limit()) return xecS_E_NO_MEM;
  char name[xstEXTENT_FILE_NAME_MAX];
  if (xstBuildExtentFileName(prefix, subpoolName, set->Name, highwater, name, sizeof name) != 0) {
    xcsFFSTUnexpectedRC(fid, probe, xecS_E_INVALID_NAME);
    return xecSTOP;
  }
  int32_t shmid = -1;
  void *address = nullptr;
  const bool kept = (set->Options & xcsMEM_SET_KEPT) != 0;
  rc = kept ? xstCreateKeptExtent(name, size, &shmid, &address, cel)
            : xstCreateExtent(name, attributes, size, &shmid, &address, cel);
  // A kept set's new extent is for the same two users and group as its first,
  // before anyone can find it on the list.
  if (rc == 0 && kept) {
    if (const int error = xstShareKeptExtentAccess(set->SetId, shmid); error != 0) {
      xcsFFSTSystemCall(fid, probe, "shmctl", error);
      xstDestroyExtentBySHMID(cel, shmid);
      rc = xecSTOP;
    }
  }
  if (rc == 0) {
    // Complete before it is listed: others attach it as soon as it is there.
    static_cast<ExtentHeader *>(address)->SetId = set->SetId;
    rc = xstAddExtentToList(&set->Extents, address);
  }
  return rc;
}

// One round of growth by the set creator's user.
ReturnCode grow_as_creator(HSHMEMS hsms, SetControlBlock *set, ConnExtentList *cel,
                           const char *prefix, const char *subpoolName, uint32_t size) {
  SubpoolControlBlock *subpool = nullptr;
  xihHANDLEtoSUBPOOLFn(hsms.Subpool, &subpool);
  if (subpool != nullptr) {
    prefix = subpool->Prefix;
    subpoolName = subpool->Name;
  }
  if (prefix == nullptr || subpoolName == nullptr) {
    xcsFFSTUnexpectedRC(KJFN_xstAllocBlockInSharedMemSet, 1, xecI_E_NO_SUCH_SUBPOOL);
    return xecSTOP;
  }
  ReturnCode rc = xstSerialiseExtentList(&set->Extents);
  if (rc == 0) {
    rc = add_extent(set, cel, prefix, subpoolName, hsms.Subpool.Attributes, size,
                    KJFN_xstAllocBlockInSharedMemSet, 2);
    ReturnCode r = xstReleaseSerialisationOnExtentList(&set->Extents);
    if (rc == 0) rc = r;
  }
  return rc;
}

// One round for a process of another user: ask, then wait about a second for
// the queue manager's processes to serve the request.
ReturnCode ask_for_extent(SetControlBlock *set, uint32_t size) {
  if (xstSerialiseExtentList(&set->Extents) != 0) return xecS_E_NEED_TO_BE_OWNER;
  if (size > set->RequestedExtentSize) set->RequestedExtentSize = size;
  uint32_t counter = set->ExtendCounter;
  set->ExtendRequest = 1;
  xstReleaseSerialisationOnExtentList(&set->Extents);
  for (uint32_t i = 0; i < kWaitsPerRound; ++i) {
    std::this_thread::sleep_for(kWaitStep);
    if (xstSerialiseExtentList(&set->Extents) != 0) return xecS_E_NEED_TO_BE_OWNER;
    bool served = set->ExtendCounter != counter;
    xstReleaseSerialisationOnExtentList(&set->Extents);
    if (served) break;
  }
  return 0;
}

ReturnCode translate_miss(const HSHMEMB *phsmb, void **address, uint32_t slot) {
  xtrCEI_ENTRY(KJFN_xcsHSHMEMBtoPTR);
  ReturnCode rc = 0;
  if (CSCtrl == nullptr || CSCtrl->SetListMutex == nullptr) {
    rc = xecI_S_NOT_INIT;
  } else {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSet *set = nullptr;
    rc = guard.rc;
    if (rc == 0) rc = xihGetSetConnDetailsFromListByBH(phsmb, &set);
    if (rc == 0) {
      // The generation is read before the lookup: an extent removed meanwhile
      // leaves the slot behind the counter, so it is refilled on next use.
      uint32_t generation = __atomic_load_n(&CSCtrl->ExtentCacheGenerations[slot], __ATOMIC_ACQUIRE);
      void *header = nullptr, *attach = nullptr;
      rc = xstExtractBlockHdrAddrFromBH(phsmb, set->Extents, &header, &attach);
      if (rc != 0) {
        xcsFFSTUnexpectedRC(KJFN_xcsHSHMEMBtoPTR, 1, rc,
                            xcsDumpList({{"Set Control Block", set->ControlBlock, sizeof(SetControlBlock)},
                                         {"Block Handle", phsmb, sizeof *phsmb}}));
      } else {
        if (ThreadControlBlock *t = xihQueryThreadEntry(); t != nullptr)
          t->ExtentCache[slot] = XihExtentCacheSlot{generation, phsmb->Shmid, attach};
        *address = static_cast<char *>(header) + sizeof(BlockHeader);
        xtrPARMS(KJFN_xcsHSHMEMBtoPTR, 0, "address(%p)", *address);
      }
    }
  }
  if (rc != 0)
    xtrPARMS(KJFN_xcsHSHMEMBtoPTR, 0, "rc(%d), address(NULL_POINTER)", static_cast<int>(rc));
  xtrCEI_EXIT(KJFN_xcsHSHMEMBtoPTR, rc);
  return rc;
}

// A chain member that cannot be addressed: the chain is damaged.
ReturnCode report_member(SetControlBlock *set, ConnExtentList *cel, const HSHMEMB *block,
                         const HSHMEMB *member, const HSHMEMS *hsms, ReturnCode rc) {
  xcsFFSTUnexpectedRC(KJFN_xstFreeBlockFromSharedMemSet, 1, rc,
                      xcsDumpList({{"handle of block being deleted", block, sizeof *block},
                                   {"handle on list", member, sizeof *member},
                                   {"set handle", hsms, sizeof *hsms},
                                   {"connected extent list anchor", cel, sizeof *cel},
                                   {"connected extent list entries", cel->Extents,
                                    static_cast<uint32_t>(cel->ExtentCount * sizeof(ConnExtent))},
                                   {"set control block", set, sizeof *set}}));
  return xecSTOP;
}

ReturnCode member_at(const HSHMEMB &handle, ConnExtentList *cel, BlockHeader **member) {
  void *header = nullptr;
  ReturnCode rc = xstBlockHeaderHere(&handle, cel, &header, nullptr);
  *member = static_cast<BlockHeader *>(header);
  return rc;
}

// The member whose link names the block, by a walk from the newest: used when
// the block's own record of its newer neighbour cannot be trusted.
ReturnCode walk_for_newer(SetControlBlock *set, ConnExtentList *cel, const HSHMEMB *block,
                          const HSHMEMS *hsms, BlockHeader **newer, HSHMEMB *newerHandle) {
  *newer = nullptr;
  HSHMEMB cur = set->ChainHead;
  while (cur.Set.Valid != 0) {
    BlockHeader *member = nullptr;
    if (ReturnCode rc = member_at(cur, cel, &member); rc != 0)
      return report_member(set, cel, block, &cur, hsms, rc);
    if (xstEqualHSHMEMB(member->Link, *block)) {
      *newer = member;
      *newerHandle = cur;
      return 0;
    }
    cur = member->Link;
  }
  return 0;
}

// Unlinks a block from the set's chain; run under a recovery point. The
// chain is singly linked from the newest member, and every member also
// records its newer neighbour, so a block leaves without a walk.
ReturnCode unlink_from_chain(SetControlBlock *set, ConnExtentList *cel, const HSHMEMB *block,
                             BlockHeader *gone, const HSHMEMS *hsms) {
  if (gone->ChainState == xstCHAIN_NONE) return 0;  // not on the chain: nothing to unlink
  const HSHMEMB older = gone->Link;
  ReturnCode rc = 0;
  BlockHeader *olderHeader = nullptr;
  if (older.Set.Valid != 0 && (rc = member_at(older, cel, &olderHeader)) != 0)
    return report_member(set, cel, block, &older, hsms, rc);
  if (xstEqualHSHMEMB(set->ChainHead, *block)) {
    set->ChainHead = older;
    if (olderHeader != nullptr) olderHeader->ChainState = xstCHAIN_NEWEST;
  } else {
    BlockHeader *newer = nullptr;
    HSHMEMB newerHandle{gone->NewerOffset, gone->NewerShmid, block->Set};
    if (gone->ChainState == xstCHAIN_BEHIND && member_at(newerHandle, cel, &newer) == 0 &&
        !(newer->ChainState != xstCHAIN_NONE && xstEqualHSHMEMB(newer->Link, *block)))
      newer = nullptr;
    if (newer == nullptr || gone->ChainState != xstCHAIN_BEHIND)
      rc = walk_for_newer(set, cel, block, hsms, &newer, &newerHandle);
    if (rc == 0 && newer != nullptr) {
      newer->Link = older;
      if (olderHeader != nullptr) {
        olderHeader->NewerOffset = newerHandle.Offset;
        olderHeader->NewerShmid = newerHandle.Shmid;
        olderHeader->ChainState = xstCHAIN_BEHIND;
      }
    }
  }
  if (rc == 0) {
    gone->ChainState = xstCHAIN_NONE;
    gone->Link = NULL_HSHMEMB;
  }
  return rc;
}

ReturnCode unlink_under_recovery(SetControlBlock *set, ConnExtentList *cel, const HSHMEMB *block,
                                 BlockHeader *gone, const HSHMEMS *hsms) {
  xehRecoveryFrame frame;
  // The signal mask is not saved with the context (that is a system call on every
  // free): the jump back leaves only the fault's own signal blocked, which the
  // handler blocks for its length, and that is given back here.
  if (sigsetjmp(frame.Env, 0) != 0) {
    if (const ThreadControlBlock *t = xihPeekThreadBlock(); t != nullptr && t->Recovery.LastSignal != 0) {
      sigset_t fault;
      sigemptyset(&fault);
      sigaddset(&fault, static_cast<int>(t->Recovery.LastSignal));
      pthread_sigmask(SIG_UNBLOCK, &fault, nullptr);
    }
    return xecSTOP_ALL;
  }
  ReturnCode rc = xehPushRecovery(&frame);
  if (rc == 0) {
    rc = unlink_from_chain(set, cel, block, gone, hsms);
    xehPopRecovery(&frame);
  }
  return rc;
}

}  // namespace

ReturnCode xstExtentHere(int32_t shmid, int32_t setId, ConnExtentList *cel, void **extent) noexcept {
  // The thread's translation cache knows where the extent is attached in this process.
  const uint32_t slot = cache_slot(shmid);
  ThreadControlBlock *t = xihPeekThreadBlock();
  if (t != nullptr && t->ExtentCache[slot].Shmid == shmid && t->ExtentCache[slot].Address != nullptr &&
      t->ExtentCache[slot].Generation == __atomic_load_n(&CSCtrl->ExtentCacheGenerations[slot], __ATOMIC_ACQUIRE)) {
    *extent = t->ExtentCache[slot].Address;
    return 0;
  }
  // Read before the lookup: an extent removed meanwhile leaves the slot stale.
  const uint32_t generation = __atomic_load_n(&CSCtrl->ExtentCacheGenerations[slot], __ATOMIC_ACQUIRE);
  ReturnCode rc = xstFindOrConnectExtent(shmid, setId, cel, extent);
  if (rc == 0 && t != nullptr) t->ExtentCache[slot] = XihExtentCacheSlot{generation, shmid, *extent};
  return rc;
}

ReturnCode xstBlockHeaderHere(const HSHMEMB *hsmb, ConnExtentList *cel, void **header, void **attach) noexcept {
  void *at = nullptr;
  ReturnCode rc = xstExtentHere(hsmb->Shmid, hsmb->Set.Shmid, cel, &at);
  if (rc != 0) {
    rc = xecS_E_INVALID_HSMB;
  } else if (uint64_t{hsmb->Offset} + sizeof(BlockHeader) > static_cast<ExtentHeader *>(at)->TotalSize ||
             hsmb->Offset < sizeof(ExtentHeader)) {
    // A header outside its extent cannot be read in this process.
    rc = xecS_E_INVALID_HSMB;
  } else {
    *header = static_cast<char *>(at) + hsmb->Offset;
    if (attach != nullptr) *attach = at;
  }
  return rc;
}

extern "C" ReturnCode xstExtractBlockHdrAddrFromBH(const HSHMEMB *hsmb, ConnExtentList *cel,
                                                   void **header, void **attach) noexcept {
  xtrCEI_ENTRY(KJFN_xstExtractBlockHdrAddrFromBH);
  ReturnCode rc = xstBlockHeaderHere(hsmb, cel, header, attach);
  xtrCEI_EXIT(KJFN_xstExtractBlockHdrAddrFromBH, rc);
  return rc;
}

extern "C" ReturnCode xstCvtBHToAddrInExtent(const HSHMEMB *hsmb, ConnExtentList *cel,
                                             void **data) noexcept {
  xtrCEI_ENTRY(KJFN_xstCvtBHToAddrInExtent);
  void *header = nullptr;
  ReturnCode rc = xstExtractBlockHdrAddrFromBH(hsmb, cel, &header, nullptr);
  if (rc == 0) *data = static_cast<char *>(header) + sizeof(BlockHeader);
  xtrCEI_EXIT(KJFN_xstCvtBHToAddrInExtent, rc);
  return rc;
}

extern "C" ReturnCode xcsHSHMEMBtoPTRFn(const HSHMEMB *phsmb, void **address) noexcept {
  if (phsmb->Set.Valid == 0) {
    *address = nullptr;
    return 0;
  }
  const uint32_t slot = cache_slot(phsmb->Shmid);
  if (const ThreadControlBlock *t = xihPeekThreadBlock(); t != nullptr) {
    const XihExtentCacheSlot &c = t->ExtentCache[slot];
    if (c.Shmid == phsmb->Shmid &&
        c.Generation == __atomic_load_n(&CSCtrl->ExtentCacheGenerations[slot], __ATOMIC_ACQUIRE)) {
      *address = static_cast<char *>(c.Address) + phsmb->Offset + sizeof(BlockHeader);
      return 0;
    }
  }
  return translate_miss(phsmb, address, slot);
}

extern "C" ReturnCode xcsPTRtoHSHMEMB(const void *address, HQC *out) noexcept {
  ReturnCode rc = xecS_E_NOT_CONNECTED;
  if (CSCtrl == nullptr || CSCtrl->ConnectedSets == nullptr) {
    rc = xecI_S_NOT_INIT;
  } else {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSetList *l = CSCtrl->ConnectedSets;
    const char *p = static_cast<const char *>(address);
    for (uint32_t i = l->Count; guard.rc == 0 && i-- > 0 && rc != 0;) {
      ConnExtentList *cel = l->Entries[i]->Extents;
      pthread_mutex_lock(&cel->ExtentsLock);
      for (uint32_t k = 0; k < cel->ExtentCount && rc != 0; ++k) {
        const char *at = static_cast<const char *>(cel->Extents[k].Address);
        const auto *h = reinterpret_cast<const ExtentHeader *>(at);
        if (at <= p && p < at + h->TotalSize) {
          out->Offset = static_cast<uint32_t>(p - at - sizeof(BlockHeader));
          out->Block.Offset = 0;
          out->Block.Shmid = cel->Extents[k].ExtentUNIXshmid;
          out->Block.Set.Offset = 0;
          out->Block.Set.Subpool.Offset = 0;
          rc = 0;
        }
      }
      pthread_mutex_unlock(&cel->ExtentsLock);
    }
  }
  return rc;
}

extern "C" ReturnCode xstAllocBlockInSharedMemSet(HSHMEMS hsms, SetControlBlock *set,
                                                  uint32_t blksize, MemBlockOptions options,
                                                  ConnExtentList *cel, const char *prefix,
                                                  const char *subpoolName, HSHMEMB *phsmb,
                                                  HMTX *phmtx) noexcept {
  xtrCEI_ENTRY(KJFN_xstAllocBlockInSharedMemSet);
  HSHMEMB block = NULL_HSHMEMB;
  ReturnCode rc = xstAllocBlockInAnExtentOnList(&set->Extents, blksize, options, hsms, cel, &block, phmtx);
  if (rc == xecS_E_NO_MEM && (set->Options & xcsMEM_SET_MAY_GROW) != 0) {
    const uint64_t wanted = uint64_t{blksize > set->ExtentSize ? blksize : set->ExtentSize} + xstBLOCK_OVERHEAD;
    if (wanted <= UINT32_MAX) {
      const bool creator = geteuid() == set->Creator;
      const uint32_t rounds = creator ? kCreatorRounds : kWaiterRounds;
      for (uint32_t round = 0; round < rounds && rc == xecS_E_NO_MEM; ++round) {
        ReturnCode g = creator ? grow_as_creator(hsms, set, cel, prefix, subpoolName,
                                                 static_cast<uint32_t>(wanted))
                               : ask_for_extent(set, static_cast<uint32_t>(wanted));
        if (g != 0 && g != xecS_E_NO_MEM) {
          rc = g;
          break;
        }
        rc = xstAllocBlockInAnExtentOnList(&set->Extents, blksize, options, hsms, cel, &block, phmtx);
      }
    }
  }
  if (rc == 0) {
    void *header = nullptr;
    rc = xstBlockHeaderHere(&block, cel, &header, nullptr);
    if (rc != 0) {
      xcsFFSTUnexpectedRC(KJFN_xstAllocBlockInSharedMemSet, 3, rc);
    } else if ((rc = xllOSSpinLockLock(&set->ChainLock, -1)) == 0) {
      auto *fresh = static_cast<BlockHeader *>(header);
      fresh->Link = set->ChainHead;
      fresh->ChainState = xstCHAIN_NEWEST;
      BlockHeader *previous = nullptr;
      // A newest member that cannot be addressed keeps its old state; its own
      // unlink then finds its neighbour by a walk.
      if (set->ChainHead.Set.Valid != 0 && member_at(set->ChainHead, cel, &previous) == 0) {
        previous->NewerOffset = block.Offset;
        previous->NewerShmid = block.Shmid;
        previous->ChainState = xstCHAIN_BEHIND;
      }
      set->ChainHead = block;
      xllOSSpinLockUnlock(&set->ChainLock);
    }
  }
  if (rc == 0) *phsmb = block;
  xtrCEI_EXIT(KJFN_xstAllocBlockInSharedMemSet, rc);
  return rc;
}

namespace {

// The body of xstAllocateMemBlock, which xcsAllocateMemBlock runs without the inner
// layer's trace records: it is the path of every block a verb allocates.
ReturnCode allocate_mem_block(HSHMEMS hsms, uint32_t blksize, MemBlockOptions options, HSHMEMB *phsmb,
                              HMTX *phmtx) {
  ReturnCode rc = 0;
  ConnSet set{};
  if (blksize == 0) {
    rc = xecS_E_BLOCKSIZEZERO;
  } else if (blksize == 1) {
    rc = xecS_E_MUST_BE_FINITE;
  } else if (hsms.Valid != 1) {
    rc = xecS_E_INVALID_HSMS;
  } else if (uint64_t{blksize} + xstBLOCK_OVERHEAD > UINT32_MAX - 3u) {
    // Block and header would wrap a u32: no extent can hold that much.
    rc = xecS_E_NO_MEM;
  } else {
    rc = find_conn_set(hsms.Shmid, &set);
  }
  if (rc == 0) {
    if (phmtx != nullptr) *phmtx = NULL_HMTX;
    rc = xstAllocBlockInSharedMemSet(hsms, set.ControlBlock, blksize, options, set.Extents, nullptr,
                                     nullptr, phsmb, phmtx);
    if (rc == 0 && scanning()) rc = xstScanMemBlocksInSet(set.ControlBlock, set.Extents);
    xtrPARMS(KJFN_xstAllocateMemBlock, 0,
             "hsms.Shmid:%ld hsms.Offset:%ld blksize:%ld phsmb->Shmid:%ld phsmb->Offset:%ld",
             static_cast<long>(hsms.Shmid), static_cast<long>(hsms.Offset), static_cast<long>(blksize),
             static_cast<long>(phsmb->Shmid), static_cast<long>(phsmb->Offset));
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode xstAllocateMemBlock(HSHMEMS hsms, uint32_t blksize, MemBlockOptions options,
                                          HSHMEMB *phsmb, HMTX *phmtx) noexcept {
  xtrCEI_ENTRY(KJFN_xstAllocateMemBlock);
  ReturnCode rc = allocate_mem_block(hsms, blksize, options, phsmb, phmtx);
  xtrCEI_EXIT(KJFN_xstAllocateMemBlock, rc);
  return rc;
}

extern "C" ReturnCode xcsAllocateMemBlock(HSHMEMS hsms, uint32_t blksize, MemBlockOptions options,
                                          HSHMEMB *phsmb, HMTX *phmtx) noexcept {
  xtrCEI_ENTRY(KJFN_xcsAllocateMemBlock);
  ReturnCode rc = allocate_mem_block(hsms, blksize, options, phsmb, phmtx);
  if (rc == xecS_E_NONE) rc = xecS_E_NO_MEM;
  xtrCEI_EXIT(KJFN_xcsAllocateMemBlock, rc);
  return rc;
}

extern "C" ReturnCode xstFreeBlockFromSharedMemSet(HSHMEMS hsms, SetControlBlock *set,
                                                   ConnExtentList *cel, HSHMEMB hsmb) noexcept {
  xtrCEI_ENTRY(KJFN_xstFreeBlockFromSharedMemSet);
  void *header = nullptr;
  ReturnCode rc = xstBlockHeaderHere(&hsmb, cel, &header, nullptr);
  if (rc == 0) {
    rc = xllOSSpinLockLock(&set->ChainLock, -1);
    if (rc == 0) {
      rc = unlink_under_recovery(set, cel, &hsmb, static_cast<BlockHeader *>(header), &hsms);
      xllOSSpinLockUnlock(&set->ChainLock);
    }
  }
  if (rc == 0) rc = xstFreeBlockInExtent(hsmb.Shmid, cel, hsmb);
  xtrCEI_EXIT(KJFN_xstFreeBlockFromSharedMemSet, rc);
  return rc;
}

namespace {

// The body of xstFreeMemBlock, run by xcsFreeMemBlock without the inner layer's records.
ReturnCode free_mem_block(HSHMEMS hsms, HSHMEMB hsmb) {
  ReturnCode rc = 0;
  ConnSet set{};
  if (hsmb.Set.Valid != 1) {
    rc = xecS_E_INVALID_HSMB;
  } else if (hsms.Valid != 1) {
    rc = xecS_E_INVALID_HSMS;
  } else {
    xtrPARMS(KJFN_xstFreeMemBlock, 0, "hsms.Shmid:%ld hsms.Offset:%ld hsmb.Shmid:%ld hsmb.Offset:%ld",
             static_cast<long>(hsms.Shmid), static_cast<long>(hsms.Offset),
             static_cast<long>(hsmb.Shmid), static_cast<long>(hsmb.Offset));
    rc = find_conn_set(hsmb.Set.Shmid, &set);
    if (rc == xecS_E_NOT_CONNECTED || (rc == 0 && !xstEqualHSHMEMS(set.Hsms, hsms))) {
      // The block must be freed through its own set: the wrong one would corrupt both.
      HSHMEMS derived = rc == 0 ? set.Hsms : NULL_HSHMEMS;
      xcsFFSTUnexpectedRC(KJFN_xstFreeMemBlock, 1, xecS_E_HSMS_HSMB_MISMATCH,
                          xcsDumpList({{"Supplied block handle", &hsmb, sizeof hsmb},
                                       {"Supplied set handle", &hsms, sizeof hsms},
                                       {"Derived set handle", &derived, sizeof derived}}));
      rc = xecSTOP;
    }
  }
  if (rc == 0 && scanning()) rc = xstScanMemBlocksInSet(set.ControlBlock, set.Extents);
  if (rc == 0) rc = xstFreeBlockFromSharedMemSet(hsms, set.ControlBlock, set.Extents, hsmb);
  return rc;
}

}  // namespace

extern "C" ReturnCode xstFreeMemBlock(HSHMEMS hsms, HSHMEMB hsmb) noexcept {
  xtrCEI_ENTRY(KJFN_xstFreeMemBlock);
  ReturnCode rc = free_mem_block(hsms, hsmb);
  xtrCEI_EXIT(KJFN_xstFreeMemBlock, rc);
  return rc;
}

extern "C" ReturnCode xcsFreeMemBlock(HSHMEMS hsms, HSHMEMB hsmb) noexcept {
  xtrCEI_ENTRY(KJFN_xcsFreeMemBlock);
  ReturnCode rc = free_mem_block(hsms, hsmb);
  xtrCEI_EXIT(KJFN_xcsFreeMemBlock, rc);
  return rc;
}

extern "C" ReturnCode xcsCheckExtendMemory(SubpoolHandle hsp) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCheckExtendMemory);
  ReturnCode rc = 0;
  SubpoolControlBlock *subpool = nullptr;
  xihHANDLEtoSUBPOOLFn(hsp, &subpool);
  if (subpool == nullptr || CSCtrl->SetListMutex == nullptr) {
    rc = xecI_E_NO_SUCH_SUBPOOL;
  } else if ((rc = xcsRequestThreadMutexSem(CSCtrl->SetListMutex, 1)) == 0) {
    int32_t cursor = -1;
    ConnSet *s = nullptr;
    while (rc == 0 && xihGetNextSetConnDetailsFromList(&cursor, &s) == 0) {
      SetControlBlock *set = s->ControlBlock;
      if (set->ExtendRequest != 1 || set->Subpool.Shmid != subpool->Handle.Shmid ||
          set->Subpool.Offset != subpool->Handle.Offset)
        continue;
      if ((rc = xstSerialiseExtentList(&set->Extents)) != 0) {
        xcsFFSTUnexpectedRC(KJFN_xcsCheckExtendMemory, 1, rc);
        break;
      }
      if (set->ExtendRequest == 1) {
        ReturnCode c = add_extent(set, s->Extents, subpool->Prefix, subpool->Name,
                                  subpool->Attributes, set->RequestedExtentSize,
                                  KJFN_xcsCheckExtendMemory, 3);
        // A failed extent is reported, not returned: the waiter gives up on its own.
        // A full set is no failure of this process; its waiter gets no room.
        if (c != 0 && c != xecS_E_NO_MEM) xcsFFSTUnexpectedRC(KJFN_xcsCheckExtendMemory, 2, c);
        set->ExtendRequest = 0;
        ++set->ExtendCounter;
      }
      if ((rc = xstReleaseSerialisationOnExtentList(&set->Extents)) != 0)
        xcsFFSTUnexpectedRC(KJFN_xcsCheckExtendMemory, 4, rc);
    }
    xcsReleaseThreadMutexSem(CSCtrl->SetListMutex);
  }
  xtrCEI_EXIT(KJFN_xcsCheckExtendMemory, rc);
  return rc;
}
