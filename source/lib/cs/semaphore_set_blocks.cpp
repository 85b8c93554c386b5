/*
 * The chains of SemaphoreSetBlocks of a subpool's mutex and event families:
 * handing out single semaphores first-fit from the oldest set, adding a set
 * (block, key file and System V set) when every set is full, and taking
 * semaphores back. The records are described in semaphore_sets.h.
 *
 * Locks: allocation runs under the family's guard semaphore (the caller's);
 * freeing does not, so the free-map words change only by atomic operations,
 * and a link is published by storing its validity word last: a walker that
 * holds no guard sees either the old end of the chain or a complete block.
 *
 * Crash: a block allocated for a set whose creation failed is freed again;
 * one whose creator dies before the link is set stays allocated, unlinked,
 * until the subpool's memory set goes.
 */
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "semaphore_anchor.h"
#include "semaphore_sets.h"
#include "shared_memory_sets.h"
#include "subpool_control_block.h"
#include "trace.h"

namespace {


// A link as it stands, its validity word read first so that the rest is complete.
HSHMEMB read_link(const HSHMEMB *link) {
  HSHMEMB h = NULL_HSHMEMB;
  if (__atomic_load_n(&link->Set.Valid, __ATOMIC_ACQUIRE) == 0) return h;
  h = *link;
  return h;
}

void publish_link(HSHMEMB *link, const HSHMEMB &to) {
  HSHMEMB staged = to;
  staged.Set.Valid = 0;
  *link = staged;
  __atomic_store_n(&link->Set.Valid, to.Set.Valid, __ATOMIC_RELEASE);
}

SemaphoreSetBlock *resolve_set_block(const HSHMEMB &h) {
  void *p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&h, &p) != 0 || p == nullptr) return nullptr;
  auto *b = static_cast<SemaphoreSetBlock *>(p);
  return std::memcmp(b->StrucId, xllSEM_SET_EYE, 4) == 0 ? b : nullptr;
}

}  // namespace

extern "C" ReturnCode xllFindSem(uint32_t freeMap[2], uint32_t *semnum) noexcept {
  xtrCEI_ENTRY(KJFN_xllFindSem);
  *semnum = xllSEM_NONE;
  for (uint32_t w = 0; w < 2 && *semnum == xllSEM_NONE; ++w) {
    uint32_t v = __atomic_load_n(&freeMap[w], __ATOMIC_RELAXED);
    while (v != 0) {
      const uint32_t bit = static_cast<uint32_t>(__builtin_clz(v));
      // A free that sets another bit of the word meanwhile must not be lost.
      if (__atomic_compare_exchange_n(&freeMap[w], &v, v & ~(0x80000000u >> bit), false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_RELAXED)) {
        *semnum = 32u * w + bit;
        break;
      }
    }
  }
  xtrCEI_EXIT(KJFN_xllFindSem, 0);
  return 0;
}

extern "C" ReturnCode xllAllocSemNum(SubpoolControlBlock *subpool, const char *familyDir, HSHMEMB *chainHead,
                                     int32_t *key, int32_t *semid, uint32_t *semnum) noexcept {
  xtrCEI_ENTRY(KJFN_xllAllocSemNum);
  ReturnCode rc = 0;
  *semnum = xllSEM_NONE;
  HSHMEMB *link = chainHead;
  uint32_t count = 1;
  bool found = false;
  for (HSHMEMB h = read_link(link); h.Set.Valid != 0; h = read_link(link), ++count) {
    SemaphoreSetBlock *b = resolve_set_block(h);
    if (b == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_xllAllocSemNum, 1, xecS_E_INVALID_HSMB,
                          xcsDumpList({{"Semaphore set block handle", &h, sizeof h}}));
      rc = xecSTOP;
      break;
    }
    uint32_t n = xllSEM_NONE;
    xllFindSem(b->FreeMap, &n);
    if (n != xllSEM_NONE) {
      *key = b->Key;
      *semid = b->SemId;
      *semnum = n;
      found = true;
      break;
    }
    link = &b->Next;
  }

  SemaphoreAnchor *anchor = nullptr;
  HSHMEMB fresh = NULL_HSHMEMB;
  SemaphoreSetBlock *b = nullptr;
  if (rc == 0 && !found) {
    if ((anchor = xllFindAnchor(subpool)) == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_xllAllocSemNum, 2, xecL_E_INVALID_HANDLE);
      rc = xecSTOP;
    } else if ((rc = xcsAllocateMemBlock(anchor->Set, sizeof(SemaphoreSetBlock), 0, &fresh, nullptr)) != 0) {
      if (rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC) {
        rc = xecS_E_NONE;
      } else if (!xcsIsStopCode(rc)) {
        xcsFFSTUnexpectedRC(KJFN_xllAllocSemNum, 3, rc);
        rc = xecSTOP;
      }
    } else {
      void *p = nullptr;
      if (xcsHSHMEMBtoPTRFn(&fresh, &p) != 0 || p == nullptr) {
        xcsFFSTUnexpectedRC(KJFN_xllAllocSemNum, 4, xecS_E_INVALID_HSMB);
        xcsFreeMemBlock(anchor->Set, fresh);
        rc = xecSTOP;
      } else {
        b = static_cast<SemaphoreSetBlock *>(p);
        std::memcpy(b->StrucId, xllSEM_SET_EYE, 4);
        b->Self = fresh;
        b->Next = NULL_HSHMEMB;
        b->Key = -1;
        b->SemId = -1;
        // Semaphore 0 is this caller's.
        b->FreeMap[0] = 0x7FFFFFFFu;
        b->FreeMap[1] = 0xFFFFFFFFu;
      }
    }
  }
  if (rc == 0 && !found) {
    char file[XCS_MAX_PATH + 16];
    std::snprintf(file, sizeof file, "%s/%u", familyDir, count);
    rc = xllGetSemSet(file, &b->Key, &b->SemId, xllSEMS_PER_SET, subpool);
    if (rc != 0) {
      if (rc != xecS_E_NONE) rc = xecSTOP;
      xcsFreeMemBlock(anchor->Set, fresh);
    } else {
      publish_link(link, fresh);
      *key = b->Key;
      *semid = b->SemId;
      *semnum = 0;
    }
  }
  xtrCEI_EXIT(KJFN_xllAllocSemNum, rc);
  return rc;
}

extern "C" ReturnCode xllFreeSem(HSHMEMB chainHead, int32_t key, int32_t semid, uint32_t semnum) noexcept {
  xtrCEI_ENTRY(KJFN_xllFreeSem);
  ReturnCode rc = xecSTOP;
  SemaphoreSetBlock *b = nullptr;
  for (HSHMEMB h = read_link(&chainHead); h.Set.Valid != 0; h = read_link(&b->Next)) {
    if ((b = resolve_set_block(h)) == nullptr) break;
    if (b->Key == key && b->SemId == semid) {
      if (semnum < xllSEMS_PER_SET) {
        __atomic_fetch_or(&b->FreeMap[semnum / 32u], 0x80000000u >> (semnum % 32u), __ATOMIC_ACQ_REL);
        rc = 0;
      }
      break;
    }
  }
  if (rc != 0)
    xcsFFST(xtrFID_COMPONENT(KJFN_xllFreeSem), xtrFID_INDEX(KJFN_xllFreeSem), 1, xecF_E_UNEXPECTED_RC,
            xcsInserts(static_cast<uint32_t>(key), static_cast<uint32_t>(semid)),
            xcsDumpList({{"Key", &key, sizeof key}, {"SemID", &semid, sizeof semid}, {"SemNum", &semnum, sizeof semnum}}),
            0, 0);
  xtrCEI_EXIT(KJFN_xllFreeSem, rc);
  return rc;
}
