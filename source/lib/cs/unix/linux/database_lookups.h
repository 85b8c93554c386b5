/*
 * Look-ups in the password and group databases through the reentrant calls,
 * with a work buffer that fits the entry: first the size the system suggests
 * (sysconf), then doubled while the call answers ERANGE, up to 1 MiB. A group
 * with many members needs more than any fixed buffer a caller would guess.
 * Header only: each caller passes the call it uses (the traced wrappers of
 * platform_wrappers.h, or the C library's own).
 */
#ifndef DATABASE_LOOKUPS_H
#define DATABASE_LOOKUPS_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace xcsdb {

constexpr size_t kLargestBuffer = size_t{1} << 20;

// The first buffer size for a look-up of that kind (_SC_GETGR_R_SIZE_MAX or _SC_GETPW_R_SIZE_MAX).
inline size_t FirstBufferSize(int sysconfName) {
  const long suggested = sysconf(sysconfName);
  return suggested > 0 && static_cast<size_t>(suggested) < kLargestBuffer ? static_cast<size_t>(suggested) : 1024;
}

/*
 * Runs lookup(key, entry, buffer, size, &result) until the buffer is large
 * enough. Returns 0 with *entry filled (its strings in *buffer) when found, -1
 * when there is no such entry, else the error number of the call.
 */
template <typename Entry, typename Key, typename Lookup>
int LookUp(Lookup lookup, Key key, int sysconfName, Entry *entry, std::vector<char> *buffer) {
  try {
    buffer->assign(FirstBufferSize(sysconfName), '\0');
  } catch (...) {
    return ENOMEM;
  }
  for (;;) {
    Entry *result = nullptr;
    errno = 0;
    int e = lookup(key, entry, buffer->data(), buffer->size(), &result);
    if (e == 0 && result != nullptr) return 0;
    if (e == -1 || (e == 0 && result == nullptr)) return -1;  // -1: the traced wrappers' "no entry"
    if (e != ERANGE || buffer->size() >= kLargestBuffer) return e;
    try {
      buffer->resize(buffer->size() * 2);
    } catch (...) {
      return ENOMEM;
    }
  }
}

}  // namespace xcsdb

#endif
