/*
 * Bag handles on a 64-bit machine: a program holds a 32-bit KJHBAG, which
 * cannot carry a bag's address here. Each bag instead gets a slot of the
 * process's handle table, and its handle is the slot number with the slot's
 * generation:
 *
 *   bit 31     0 (a handle is never negative: -1 and -2 stay reserved)
 *   bits 30-18 generation, 1 to 8191 (never 0, so no handle is 0)
 *   bits 17-0  slot number
 *
 * Ending a handle clears its slot and moves the slot's generation on, so the
 * old handle names nothing from then on; freed slots are reused oldest first,
 * so an old handle could only match again after its slot has been given out
 * 8191 times more. A deleted, stale or made-up handle is therefore found out
 * by a lookup here and never leads to memory.
 *
 * The table is shared by the process's threads (each bag belongs to one
 * thread, but two threads may create bags at once) and is guarded by one
 * mutex, held only for the lookup or the change of one slot. Nothing of it
 * outlives the process.
 */
#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "bags.h"

namespace {

constexpr uint32_t kSlotBits = 18;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerations = 1u << (31 - kSlotBits);
constexpr uint32_t kNoSlot = UINT32_MAX;

struct Slot {
  DataBag *Bag;
  uint32_t Generation;
  uint32_t NextFree;
};

std::mutex tableLock;
// Held by another thread at a fork, it would block the child's first bag.
[[maybe_unused]] const int forkHandlerInstalled = pthread_atfork(nullptr, nullptr, [] { new (&tableLock) std::mutex; });
std::vector<Slot> slots;
uint32_t freeHead = kNoSlot;
uint32_t freeTail = kNoSlot;

KJHBAG handle_of(uint32_t slot, uint32_t generation) {
  return static_cast<KJHBAG>((generation << kSlotBits) | slot);
}

}  // namespace

extern "C" int32_t zaiRegisterBag(DataBag *bag, KJHBAG *handle) noexcept {
  std::lock_guard<std::mutex> guard(tableLock);
  uint32_t slot;
  if (freeHead != kNoSlot) {
    slot = freeHead;
    freeHead = slots[slot].NextFree;
    if (freeHead == kNoSlot) freeTail = kNoSlot;
  } else {
    if (slots.size() > kSlotMask) return KJRC_STORAGE_NOT_AVAILABLE;
    try {
      slots.push_back(Slot{nullptr, 1, kNoSlot});
    } catch (const std::bad_alloc &) {
      return KJRC_STORAGE_NOT_AVAILABLE;
    }
    slot = static_cast<uint32_t>(slots.size() - 1);
  }
  slots[slot].Bag = bag;
  slots[slot].NextFree = kNoSlot;
  *handle = handle_of(slot, slots[slot].Generation);
  return 0;
}

extern "C" DataBag *zaiBagFromHandle(KJHBAG handle) noexcept {
  if (handle <= 0) return nullptr;
  const uint32_t value = static_cast<uint32_t>(handle);
  const uint32_t slot = value & kSlotMask, generation = value >> kSlotBits;
  std::lock_guard<std::mutex> guard(tableLock);
  if (slot >= slots.size() || slots[slot].Bag == nullptr || slots[slot].Generation != generation) return nullptr;
  return slots[slot].Bag;
}

extern "C" void zaiForgetBag(KJHBAG handle) noexcept {
  if (handle <= 0) return;
  const uint32_t value = static_cast<uint32_t>(handle);
  const uint32_t slot = value & kSlotMask, generation = value >> kSlotBits;
  std::lock_guard<std::mutex> guard(tableLock);
  if (slot >= slots.size() || slots[slot].Bag == nullptr || slots[slot].Generation != generation) return;
  Slot &s = slots[slot];
  s.Bag = nullptr;
  s.Generation = s.Generation + 1 == kGenerations ? 1 : s.Generation + 1;
  s.NextFree = kNoSlot;
  if (freeTail == kNoSlot)
    freeHead = slot;
  else
    slots[freeTail].NextFree = slot;
  freeTail = slot;
}
