/*
 * The checks that every public form of the bag library makes of its caller's
 * arguments: the result pair, probes of buffers and outputs, and the lookup of
 * a bag handle. Internal to the folder; nothing here locks beyond the handle
 * table's own short lock.
 */
#ifndef KJAI_BAG_CHECKS_H
#define KJAI_BAG_CHECKS_H

#include <unistd.h>

#include <cstring>

#include "bags.h"
#include "platform_wrappers.h"

namespace zai {

inline void set_result(int32_t *compCode, int32_t *reason, int32_t cc, int32_t rc) {
  *compCode = cc;
  *reason = rc;
}

// Sets completion code 2 with the reason; false, so that a check can end with it.
inline bool fail(int32_t *compCode, int32_t *reason, int32_t rc) {
  set_result(compCode, reason, 2, rc);
  return false;
}

inline bool writable(const void *address, size_t length) {
  return address != nullptr && xcsCheckPointer(address, length, xcsCHECK_WRITE) == 0;
}
inline bool readable(const void *address, size_t length) {
  return address != nullptr && xcsCheckPointer(address, length, 0) == 0;
}

// The bag a handle names, or null with 2320 (KJHB_NONE included).
inline DataBag *checked_bag(KJHBAG handle, int32_t *compCode, int32_t *reason) {
  DataBag *bag = handle == KJHB_NONE ? nullptr : zaiBagFromHandle(handle);
  if (bag == nullptr || std::memcmp(bag->StrucId, "ZABG", 4) != 0) {
    fail(compCode, reason, KJRC_HBAG_ERROR);
    return nullptr;
  }
  return bag;
}

// A bag that may be changed: checked, and not a system bag (2315).
inline DataBag *changeable_bag(KJHBAG handle, int32_t *compCode, int32_t *reason) {
  DataBag *bag = checked_bag(handle, compCode, reason);
  if (bag != nullptr && bag->SystemBag) {
    fail(compCode, reason, KJRC_SYSTEM_BAG_NOT_ALTERABLE);
    return nullptr;
  }
  return bag;
}

// The length of a NUL-terminated string whose every byte up to the NUL can be
// read, probed a page at a time; false when a byte before the NUL cannot.
inline bool readable_c_string(const char *text, int32_t *length) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t total = 0;
  const char *at = text;
  if (at == nullptr) return false;
  while (true) {
    const size_t room = page - (reinterpret_cast<uintptr_t>(at) % page);
    if (!readable(at, room)) return false;
    if (const void *nul = std::memchr(at, '\0', room)) {
      total += static_cast<size_t>(static_cast<const char *>(nul) - at);
      break;
    }
    total += room;
    at += room;
    if (total > static_cast<size_t>(INT32_MAX)) return false;
  }
  if (total > static_cast<size_t>(INT32_MAX)) return false;
  *length = static_cast<int32_t>(total);
  return true;
}

}  // namespace zai

#endif
