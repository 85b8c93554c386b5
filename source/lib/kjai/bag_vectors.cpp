/*
 * zaiVECTOR: the item list of a bag. One storage block holds Capacity
 * element addresses followed by Capacity slots; address i always points at
 * slot i. Adding past the capacity doubles it with one new block into which
 * every slot is copied, so a bag grows 40, 80, 160 items and no item moves but
 * in that copy; removal moves the later slots down by one and never shrinks
 * the block.
 *
 * A vector belongs to one bag and so to one thread: nothing is locked. A
 * damaged vector (wrong eye-catcher) or a position outside it is a fault of
 * the bag code, not of a program: it gets a first-failure report and an
 * internal code.
 */
#include <cstring>

#include "bags.h"
#include "ffst.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr char kEye[4] = {'Z', 'V', 'E', 'C'};
constexpr uint64_t kMostStorage = UINT32_MAX - 64;

int32_t stride_of(int32_t elementSize) { return (elementSize + 7) & ~7; }

// The slot area of a storage block of the given capacity.
char *slots_of(void *storage, int32_t capacity) {
  return static_cast<char *>(storage) + static_cast<size_t>(capacity) * sizeof(void *);
}

void point_addresses(void *storage, int32_t capacity, int32_t stride) {
  void **addresses = static_cast<void **>(storage);
  char *slots = slots_of(storage, capacity);
  for (int32_t i = 0; i < capacity; ++i) addresses[i] = slots + static_cast<size_t>(i) * stride;
}

// A storage block for capacity elements of stride bytes, its addresses set; null when none.
void *new_storage(FunctionId fid, int32_t capacity, int32_t stride) {
  const uint64_t bytes = static_cast<uint64_t>(capacity) * (static_cast<uint64_t>(stride) + sizeof(void *));
  if (capacity <= 0 || bytes > kMostStorage) return nullptr;
  void *storage = nullptr;
  if (xcsGetMem(zaiCOMPONENT, fid, static_cast<uint32_t>(bytes), 0, &storage) != 0 || storage == nullptr)
    return nullptr;
  point_addresses(storage, capacity, stride);
  return storage;
}

bool vector_ok(FunctionId fid, const zaiVECTOR *vector) {
  if (vector != nullptr && std::memcmp(vector->StrucId, kEye, 4) == 0) return true;
  // The dump is the block's own length: more would read past it.
  xcsFFST(zaiCOMPONENT, xtrFID_INDEX(fid), 1, zrcAI_E_INVALID_VECTOR, xcsInserts(),
          vector == nullptr ? nullptr : xcsDumpList({{"Invalid zaiVECTOR", vector, sizeof(zaiVECTOR)}}), 0, 0);
  return false;
}

bool index_ok(FunctionId fid, const zaiVECTOR *vector, int32_t index) {
  if (index >= 0 && index < vector->Count) return true;
  xcsFFST(zaiCOMPONENT, xtrFID_INDEX(fid), 2, zrcAI_E_INVALID_INDEX,
          xcsInserts(static_cast<uint32_t>(index), static_cast<uint32_t>(vector->Count)),
          xcsDumpList({{"Invalid index", vector, sizeof(zaiVECTOR)}}), 0, 0);
  return false;
}

char *slot_at(const zaiVECTOR *vector, int32_t index) {
  return static_cast<char **>(vector->Storage)[index];
}

}  // namespace

extern "C" ReturnCode zaiVectorCreate(int32_t capacity, int32_t elementSize, zaiVECTOR **vector) noexcept {
  xtrFNC_ENTRY(KJFN_zaiVectorCreate);
  ReturnCode rc = 0;
  zaiVECTOR *v = nullptr;
  *vector = nullptr;
  const int32_t stride = elementSize > 0 ? stride_of(elementSize) : 0;
  if (capacity <= 0 || elementSize <= 0 || elementSize > INT32_MAX - 8) {
    rc = zrcAI_E_INSUFFICENT_STORAGE;
  } else if (xcsGetMemT(zaiCOMPONENT, KJFN_zaiVectorCreate, sizeof(zaiVECTOR), &v) != 0 || v == nullptr) {
    rc = zrcAI_E_INSUFFICENT_STORAGE;
  } else {
    std::memset(v, 0, sizeof *v);
    v->Storage = new_storage(KJFN_zaiVectorCreate, capacity, stride);
    if (v->Storage == nullptr) {
      xcsFreeMem(zaiCOMPONENT, v);
      rc = zrcAI_E_INSUFFICENT_STORAGE;
    } else {
      std::memcpy(v->StrucId, kEye, 4);
      v->Length = sizeof(zaiVECTOR);
      v->Capacity = capacity;
      v->ElementSize = elementSize;
      v->ElementStride = stride;
      *vector = v;
    }
  }
  xtrFNC_EXIT(KJFN_zaiVectorCreate, rc);
  return rc;
}

extern "C" ReturnCode zaiVectorAdd(zaiVECTOR *vector, const void *element) noexcept {
  xtrFNC_ENTRY(KJFN_zaiVectorAdd);
  ReturnCode rc = 0;
  if (!vector_ok(KJFN_zaiVectorAdd, vector)) {
    rc = zrcAI_E_INVALID_VECTOR;
  } else {
    if (vector->Count == vector->Capacity) {
      void *grown = vector->Capacity > INT32_MAX / 2
                        ? nullptr
                        : new_storage(KJFN_zaiVectorAdd, 2 * vector->Capacity, vector->ElementStride);
      if (grown == nullptr) {
        rc = zrcAI_E_INSUFFICENT_STORAGE;
      } else {
        std::memcpy(slots_of(grown, 2 * vector->Capacity), slots_of(vector->Storage, vector->Capacity),
                    static_cast<size_t>(vector->Count) * vector->ElementStride);
        xcsFreeMem(zaiCOMPONENT, vector->Storage);
        vector->Storage = grown;
        vector->Capacity *= 2;
      }
    }
    if (rc == 0) {
      std::memcpy(slot_at(vector, vector->Count), element, static_cast<size_t>(vector->ElementSize));
      vector->Count += 1;
    }
  }
  xtrFNC_EXIT(KJFN_zaiVectorAdd, rc);
  return rc;
}

extern "C" ReturnCode zaiVectorClear(zaiVECTOR *vector) noexcept {
  if (!vector_ok(KJFN_zaiVectorRemoveAt, vector)) return zrcAI_E_INVALID_VECTOR;
  vector->Count = 0;
  return 0;
}

extern "C" ReturnCode zaiVectorRemoveAt(zaiVECTOR *vector, int32_t index) noexcept {
  xtrFNC_ENTRY(KJFN_zaiVectorRemoveAt);
  ReturnCode rc = 0;
  if (!vector_ok(KJFN_zaiVectorRemoveAt, vector)) {
    rc = zrcAI_E_INVALID_VECTOR;
  } else if (!index_ok(KJFN_zaiVectorRemoveAt, vector, index)) {
    rc = zrcAI_E_INVALID_INDEX;
  } else {
    const int32_t after = vector->Count - index - 1;
    if (after > 0)
      std::memmove(slot_at(vector, index), slot_at(vector, index + 1),
                   static_cast<size_t>(after) * vector->ElementStride);
    vector->Count -= 1;
  }
  xtrFNC_EXIT(KJFN_zaiVectorRemoveAt, rc);
  return rc;
}

extern "C" ReturnCode zaiVectorSetAt(zaiVECTOR *vector, const void *element, int32_t index) noexcept {
  xtrFNC_ENTRY(KJFN_zaiVectorSetAt);
  ReturnCode rc = 0;
  if (!vector_ok(KJFN_zaiVectorSetAt, vector)) {
    rc = zrcAI_E_INVALID_VECTOR;
  } else if (!index_ok(KJFN_zaiVectorSetAt, vector, index)) {
    rc = zrcAI_E_INVALID_INDEX;
  } else {
    std::memcpy(slot_at(vector, index), element, static_cast<size_t>(vector->ElementSize));
  }
  xtrFNC_EXIT(KJFN_zaiVectorSetAt, rc);
  return rc;
}

extern "C" ReturnCode zaiVectorDestroy(zaiVECTOR *vector) noexcept {
  xtrFNC_ENTRY(KJFN_zaiVectorDestroy);
  ReturnCode rc = 0;
  if (!vector_ok(KJFN_zaiVectorDestroy, vector)) {
    rc = zrcAI_E_INVALID_VECTOR;
  } else {
    xcsFreeMem(zaiCOMPONENT, vector->Storage);
    vector->StrucId[0] = '?';
    xcsFreeMem(zaiCOMPONENT, vector);
  }
  xtrFNC_EXIT(KJFN_zaiVectorDestroy, rc);
  return rc;
}
