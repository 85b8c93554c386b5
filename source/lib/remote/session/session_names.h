/*
 * The blank-padded names of the session code (channel, queue manager and
 * connection names as the definitions and the initial data carry them).
 * C++ only; nothing here is exported.
 */
#ifndef REMOTE_SESSION_NAMES_H
#define REMOTE_SESSION_NAMES_H

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace rrs {

// All blanks or NULs: a name not given.
inline bool Blank(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return true;
}

// A name of n characters, blank padded, from a text that ends at fromLength or its first NUL.
inline void PutName(char *to, size_t n, const char *from, size_t fromLength) {
  std::memset(to, ' ', n);
  std::memcpy(to, from, std::min(n, strnlen(from, fromLength)));
}

}  // namespace rrs

#endif
