/*
 * Handle indexes (handle_index.h).
 *
 * Records: up to zutHANDLE_INDEXES indexes of the process, each an array of
 * slots {block address, generation} in private storage of component 33 that
 * doubles when full, and a queue of free slots, reused oldest first so that a
 * deleted entry's handles stay unmatched as long as possible.
 *
 * Locks: each index has a process-private latch, held only while its slots are
 * searched or changed; a latch over the index words serialises their
 * creation (taken after an index's latch, never before). Nothing here
 * outlives the process.
 *
 * Handle: the slot's generation (16 bits) above its number (1 to 0xFFFE).
 */
#include <atomic>
#include <mutex>

#include "ffst.h"
#include "handle_index.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 33;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
constexpr uint32_t kMaxSlots = 0xFFFEu;
constexpr uint32_t kFirstCapacity = 16;

struct Slot {
  const void *Block;   // null while free
  uint32_t Generation; // low 16 bits in the handle
  uint32_t NextFree;
};

struct HandleIndex {
  std::mutex Latch;
  std::atomic<bool> InUse{false}; // set once, under the index words' latch
  Slot *Slots = nullptr;
  uint32_t Capacity = 0;
  uint32_t FreeHead = kNoSlot;
  uint32_t FreeTail = kNoSlot;
  uint32_t Seed = 0; // the generation of its new slots
};

HandleIndex Indexes[zutHANDLE_INDEXES];
std::mutex IndexWordsLatch;
// Each index starts its generations elsewhere, so that handles of two indexes rarely coincide.
uint32_t NextSeed = 1;

// The index a word names, or null for a word no zutInitHandleIdx gave.
HandleIndex *index_of(uint32_t word) {
  if (word == 0 || word > zutHANDLE_INDEXES) return nullptr;
  HandleIndex *x = &Indexes[word - 1];
  return x->InUse.load(std::memory_order_acquire) ? x : nullptr;
}

uint32_t slot_of(const HandleIndex &x, uint32_t handle) {
  uint32_t number = handle & 0xFFFFu;
  if (number == 0 || number > x.Capacity) return kNoSlot;
  const Slot &s = x.Slots[number - 1];
  if (s.Block == nullptr || (s.Generation & 0xFFFFu) != (handle >> 16)) return kNoSlot;
  return number - 1;
}

uint32_t slot_holding(const HandleIndex &x, const void *block) {
  for (uint32_t i = 0; block != nullptr && i < x.Capacity; ++i)
    if (x.Slots[i].Block == block) return i;
  return kNoSlot;
}

void queue_free(HandleIndex &x, uint32_t i) {
  x.Slots[i].NextFree = kNoSlot;
  if (x.FreeTail == kNoSlot) x.FreeHead = i;
  else
    x.Slots[x.FreeTail].NextFree = i;
  x.FreeTail = i;
}

// 0, 1 when the index may not grow, or the resize's code.
ReturnCode grow(HandleIndex &x) {
  if (x.Capacity >= kMaxSlots) return 1;
  if (x.Slots == nullptr) {
    std::lock_guard<std::mutex> words(IndexWordsLatch);
    // An odd multiplier permutes the 16-bit values.
    x.Seed = (NextSeed++ * 0x9E37u) & 0xFFFFu;
  }
  uint32_t capacity = x.Capacity == 0 ? kFirstCapacity : x.Capacity * 2;
  if (capacity > kMaxSlots) capacity = kMaxSlots;
  void *p = x.Slots;
  ReturnCode rc = xcsReallocMem(kComponent, KJFN_zutAddHandleToIdx, capacity * sizeof(Slot), 0, &p);
  if (rc == 0) {
    x.Slots = static_cast<Slot *>(p);
    for (uint32_t i = x.Capacity; i < capacity; ++i) {
      x.Slots[i] = Slot{nullptr, x.Seed, kNoSlot};
      queue_free(x, i);
    }
    x.Capacity = capacity;
  }
  return rc;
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
    if (slot_holding(*x, block) == kNoSlot) {
      if (x->FreeHead == kNoSlot) rc = grow(*x);
      if (rc == 0) {
        uint32_t i = x->FreeHead;
        x->FreeHead = x->Slots[i].NextFree;
        if (x->FreeHead == kNoSlot) x->FreeTail = kNoSlot;
        x->Slots[i].Block = block;
      } else if (rc == 1) {
        xcsFFST(kComponent, xtrFID_INDEX(KJFN_zutAddHandleToIdx), 2, xecF_E_UNEXPECTED_RC,
                xcsInserts(x->Capacity), nullptr, 0, 0);
        rc = zapE_UNEXPECTED_ERROR;
      } else if (rc != lrcE_STORAGE_NOT_AVAILABLE) {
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
    uint32_t i = slot_holding(*x, block);
    if (i != kNoSlot) {
      x->Slots[i].Block = nullptr;
      ++x->Slots[i].Generation; // every handle given for this entry is dead now
      queue_free(*x, i);
    }
  }
  xtrFNC_EXIT(KJFN_zutDelHandleFromIdx, 0);
  return 0;
}

extern "C" void *zutIndexToHandle(uint32_t index, uint32_t handle) noexcept {
  xtrFNC_ENTRY(KJFN_zutIndexToHandle);
  const void *block = nullptr;
  if (HandleIndex *x = index_of(index)) {
    std::lock_guard<std::mutex> latch(x->Latch);
    uint32_t i = slot_of(*x, handle);
    if (i != kNoSlot) block = x->Slots[i].Block;
  }
  xtrFNC_EXIT(KJFN_zutIndexToHandle, block != nullptr ? 0 : 1);
  return const_cast<void *>(block);
}

extern "C" uint32_t zutHandleToIndex(uint32_t index, const void *block) noexcept {
  xtrFNC_ENTRY(KJFN_zutHandleToIndex);
  uint32_t handle = zutHANDLE_NONE;
  if (HandleIndex *x = index_of(index)) {
    std::lock_guard<std::mutex> latch(x->Latch);
    uint32_t i = slot_holding(*x, block);
    if (i != kNoSlot) handle = ((x->Slots[i].Generation & 0xFFFFu) << 16) | (i + 1);
  }
  xtrFNC_EXIT(KJFN_zutHandleToIndex, handle);
  return handle;
}
