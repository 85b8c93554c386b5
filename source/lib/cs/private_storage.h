/*
 * Private storage: heap blocks framed by a 16-byte head and an identical 16-byte
 * tail (StorageTag) that record the allocating component and function and the
 * length, so that an overrun or underrun is caught at the next free or resize.
 */
#ifndef PRIVATE_STORAGE_H
#define PRIVATE_STORAGE_H

#include "xcs_types.h"

KJM_BEGIN_C

/*
 * StorageTag, at the head and (byte for byte the same) at the tail of a block:
 *   offset size
 *        0    4  "XSPG" while allocated; "?SPG" once freed or found damaged
 *        4    2  state: 0 in use, 1 freed, 2 damaged
 *        6    2  ComponentId of the allocator
 *        8    4  function number of the allocator
 *       12    4  length requested by the caller
 * The caller's bytes start at head + 16; the tail follows them directly (it may
 * be unaligned).
 */
typedef struct StorageTag {
  char StrucId[4];
  uint16_t State;
  uint16_t Component;
  uint32_t Function;
  uint32_t Length;
} StorageTag;

#define xcsTAG_IN_USE 0
#define xcsTAG_FREED 1
#define xcsTAG_DAMAGED 2

KJM_EXPORT ReturnCode xcsGetMem(uint16_t component, uint32_t function, uint32_t length,
                                uint16_t options, void **pointer) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsFreeMem(uint16_t component, void *pointer) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsReallocMem(uint16_t component, uint32_t function, uint32_t length,
                                    uint16_t options, void **pointer) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(StorageTag) == 16, "StorageTag is 16 bytes");
static_assert(offsetof(StorageTag, State) == 4 && offsetof(StorageTag, Component) == 6 &&
                  offsetof(StorageTag, Function) == 8 && offsetof(StorageTag, Length) == 12,
              "StorageTag layout");

/* Typed convenience over xcsGetMem for C++ callers. */
template <typename T>
inline ReturnCode xcsGetMemT(uint16_t component, uint32_t function, uint32_t length, T **out) noexcept {
  void *p = nullptr;
  ReturnCode rc = xcsGetMem(component, function, length, 0, &p);
  *out = static_cast<T *>(p);
  return rc;
}
#endif

#endif
