/*
 * Handle slots (handle_slots.h).
 */
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "handle_slots.h"
#include "private_storage.h"

struct zutHandleSlot {
  void *Block;         // null while the slot is free
  uint32_t Generation; // its low 16 bits are in the handle; changes when the slot is freed
  uint32_t NextFree;   // next slot to reuse after this one, zutNO_SLOT at the end
};

namespace {

// Slot numbers 1..0xFFFE go into a handle's low half; 0 and 0xFFFF never do.
constexpr uint32_t kMaxSlots = 0xFFFEu;
constexpr uint32_t kFirstCapacity = 8;

// Tables made one after another in a process still start apart, even where
// the system has no random numbers to give.
std::atomic<uint32_t> gTables{0};

// A table's first generation: random, so that handles are not predictable
// across processes, and different from table to table.
uint32_t new_seed() {
  uint16_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    random = static_cast<uint16_t>(static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(getpid()) * 0x9E37u);
  }
  // An odd multiplier permutes the 16-bit values: consecutive tables differ.
  return (random + gTables.fetch_add(1, std::memory_order_relaxed) * 0x9E37u) & 0xFFFFu;
}

void free_list_append(zutHandleSlots *t, uint32_t index) {
  t->Slots[index].NextFree = zutNO_SLOT;
  if (t->FreeTail == zutNO_SLOT) t->FreeHead = index;
  else
    t->Slots[t->FreeTail].NextFree = index;
  t->FreeTail = index;
}

// Doubles the slot array. 0, zutSLOTS_FULL, or the code of the failed resize.
ReturnCode grow(zutHandleSlots *t, uint16_t component, FunctionId fid) {
  if (t->Capacity >= kMaxSlots) return zutSLOTS_FULL;
  if (t->Slots == nullptr) t->Generation0 = new_seed();
  uint32_t capacity = t->Capacity == 0 ? kFirstCapacity : t->Capacity * 2;
  if (capacity > kMaxSlots) capacity = kMaxSlots;
  void *p = t->Slots;
  ReturnCode rc = xcsReallocMem(component, fid, capacity * sizeof(zutHandleSlot), 0, &p);
  if (rc == 0) {
    t->Slots = static_cast<zutHandleSlot *>(p);
    for (uint32_t i = t->Capacity; i < capacity; ++i) {
      t->Slots[i].Block = nullptr;
      t->Slots[i].Generation = t->Generation0;
      free_list_append(t, i);
    }
    t->Capacity = capacity;
  }
  return rc;
}

}  // namespace

uint32_t zutSlotLookup(const zutHandleSlots *t, uint32_t handle) noexcept {
  uint32_t number = handle & 0xFFFFu;
  if (number == 0 || number > t->Capacity) return zutNO_SLOT;
  const zutHandleSlot &slot = t->Slots[number - 1];
  if (slot.Block == nullptr || (slot.Generation & 0xFFFFu) != (handle >> 16)) return zutNO_SLOT;
  return number - 1;
}

uint32_t zutSlotFind(const zutHandleSlots *t, const void *block) noexcept {
  for (uint32_t i = 0; block != nullptr && i < t->Capacity; ++i)
    if (t->Slots[i].Block == block) return i;
  return zutNO_SLOT;
}

void *zutSlotBlock(const zutHandleSlots *t, uint32_t slot) noexcept { return t->Slots[slot].Block; }

uint32_t zutSlotHandle(const zutHandleSlots *t, uint32_t slot) noexcept {
  return ((t->Slots[slot].Generation & 0xFFFFu) << 16) | (slot + 1);
}

ReturnCode zutSlotAdd(zutHandleSlots *t, void *block, uint16_t component, FunctionId fid,
                      uint32_t *handle) noexcept {
  ReturnCode rc = 0;
  if (t->FreeHead == zutNO_SLOT) rc = grow(t, component, fid);
  if (rc == 0) {
    uint32_t index = t->FreeHead;
    zutHandleSlot &slot = t->Slots[index];
    t->FreeHead = slot.NextFree;
    if (t->FreeHead == zutNO_SLOT) t->FreeTail = zutNO_SLOT;
    slot.Block = block;
    ++t->InUse;
    *handle = zutSlotHandle(t, index);
  }
  return rc;
}

void zutSlotRemove(zutHandleSlots *t, uint32_t slot) noexcept {
  zutHandleSlot &s = t->Slots[slot];
  s.Block = nullptr;
  ++s.Generation; // every handle made for this slot so far is dead now
  --t->InUse;
  // The generation counts up from the table's first one without wrapping: once
  // all 65536 values have named the slot, the next would be its first again.
  if (s.Generation - t->Generation0 < 0x10000u) free_list_append(t, slot);
}

ReturnCode zutSlotsFree(zutHandleSlots *t, uint16_t component) noexcept {
  ReturnCode rc = xcsFreeMem(component, t->Slots);
  *t = zutHandleSlots zutHANDLE_SLOTS_EMPTY;
  return rc;
}
