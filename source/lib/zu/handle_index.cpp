/*
 * Handle indexes (handle_index.h).
 *
 * Records: up to zutHANDLE_INDEXES indexes of the process, each a table of
 * handle slots (handle_slots.h) in private storage of component 33.
 *
 * Locks: each index has a process-private latch, held only while its slots are
 * searched or changed; a latch over the index words serialises their
 * creation (taken after an index's latch, never before). Nothing here
 * outlives the process.
 */
#include <atomic>
#include <mutex>

#include "ffst.h"
#include "handle_index.h"
#include "handle_slots.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 33;
struct HandleIndex {
  std::mutex Latch;
  std::atomic<bool> InUse{false}; // set once, under the index words' latch
  zutHandleSlots Slots = zutHANDLE_SLOTS_EMPTY;
};

HandleIndex Indexes[zutHANDLE_INDEXES];
std::mutex IndexWordsLatch;

// The index a word names, or null for a word no zutInitHandleIdx gave.
HandleIndex *index_of(uint32_t word) {
  if (word == 0 || word > zutHANDLE_INDEXES) return nullptr;
  HandleIndex *x = &Indexes[word - 1];
  return x->InUse.load(std::memory_order_acquire) ? x : nullptr;
}

}  // namespace

extern "C" ReturnCode zutInitHandleIdx(uint32_t *index) noexcept {
  xtrFNC_ENTRY(KJFN_zutInitHandleIdx);
  ReturnCode rc = 0;
  std::lock_guard<std::mutex> words(IndexWordsLatch);
  if (index_of(*index) == nullptr) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < zutHANDLE_INDEXES && word == 0; ++i)
      if (!Indexes[i].InUse.load(std::memory_order_relaxed)) word = i + 1;
    if (word == 0) {
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_zutInitHandleIdx), 1, xecF_E_UNEXPECTED_RC,
              xcsInserts(zutHANDLE_INDEXES), nullptr, 0, 0);
      rc = zapE_UNEXPECTED_ERROR;
    } else {
      Indexes[word - 1].InUse.store(true, std::memory_order_release);
      *index = word;
    }
  }
  xtrFNC_EXIT(KJFN_zutInitHandleIdx, rc);
  return rc;
}

extern "C" ReturnCode zutAddHandleToIdx(uint32_t index, void *block) noexcept {
  xtrFNC_ENTRY(KJFN_zutAddHandleToIdx);
  ReturnCode rc = 0;
  HandleIndex *x = index_of(index);
  if (x == nullptr || block == nullptr) {
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_zutAddHandleToIdx), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(index), nullptr, 0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    std::lock_guard<std::mutex> latch(x->Latch);
    if (zutSlotFind(&x->Slots, block) == zutNO_SLOT) {
      uint32_t handle = 0;
      rc = zutSlotAdd(&x->Slots, block, kComponent, KJFN_zutAddHandleToIdx, &handle);
      if (rc == zutSLOTS_FULL) {
        xcsFFST(kComponent, xtrFID_INDEX(KJFN_zutAddHandleToIdx), 2, xecF_E_UNEXPECTED_RC,
                xcsInserts(x->Slots.Capacity), nullptr, 0, 0);
        rc = zapE_UNEXPECTED_ERROR;
      } else if (rc != 0 && rc != lrcE_STORAGE_NOT_AVAILABLE) {
        xcsFFSTUnexpectedRC(KJFN_zutAddHandleToIdx, 3, rc);
        rc = zapE_UNEXPECTED_ERROR;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zutAddHandleToIdx, rc);
  return rc;
}

extern "C" ReturnCode zutDelHandleFromIdx(uint32_t index, void *block) noexcept {
  xtrFNC_ENTRY(KJFN_zutDelHandleFromIdx);
  if (HandleIndex *x = index_of(index)) {
    std::lock_guard<std::mutex> latch(x->Latch);
    uint32_t i = zutSlotFind(&x->Slots, block);
    if (i != zutNO_SLOT) zutSlotRemove(&x->Slots, i); // every handle given for this entry is dead now
  }
  xtrFNC_EXIT(KJFN_zutDelHandleFromIdx, 0);
  return 0;
}

extern "C" void *zutIndexToHandle(uint32_t index, uint32_t handle) noexcept {
  xtrFNC_ENTRY(KJFN_zutIndexToHandle);
  const void *block = nullptr;
  if (HandleIndex *x = index_of(index)) {
    std::lock_guard<std::mutex> latch(x->Latch);
    uint32_t i = zutSlotLookup(&x->Slots, handle);
    if (i != zutNO_SLOT) block = zutSlotBlock(&x->Slots, i);
  }
  xtrFNC_EXIT(KJFN_zutIndexToHandle, block != nullptr ? 0 : 1);
  return const_cast<void *>(block);
}

extern "C" uint32_t zutHandleToIndex(uint32_t index, const void *block) noexcept {
  xtrFNC_ENTRY(KJFN_zutHandleToIndex);
  uint32_t handle = zutHANDLE_NONE;
  if (HandleIndex *x = index_of(index)) {
    std::lock_guard<std::mutex> latch(x->Latch);
    uint32_t i = zutSlotFind(&x->Slots, block);
    if (i != zutNO_SLOT) handle = zutSlotHandle(&x->Slots, i);
  }
  xtrFNC_EXIT(KJFN_zutHandleToIndex, handle);
  return handle;
}
