/*
 * xcsFtok: System V keys derived from a file's identity, never configured.
 *
 *   bits 31-30  0 for 'S', 1 for 'M', 2 for any other letter
 *   bits 29-18  low 12 bits of the file's device number
 *   bits 17-0   low 18 bits of the file's inode number
 *
 * The C library's ftok mixes the bits differently; every process of the system
 * must derive the same key from the same file, so this layout is fixed.
 */
#include <sys/stat.h>

#include <cerrno>

#include "common_services.h"

namespace {

int32_t key_of(const struct stat &st, int letter) {
  uint32_t top = letter == 'S' ? 0u : letter == 'M' ? 1u : 2u;
  uint32_t key = (top << 30) | ((static_cast<uint32_t>(st.st_dev) & 0xFFFu) << 18) |
                 (static_cast<uint32_t>(st.st_ino) & 0x3FFFFu);
  return static_cast<int32_t>(key);
}

}  // namespace

extern "C" int32_t xcsFtok(const char *path, int letter) noexcept {
  struct stat st;
  errno = 0;
  if (path == nullptr || stat(path, &st) != 0) return -1;
  return key_of(st, letter);
}

extern "C" int32_t xcsFtokOfFd(int fd, int letter) noexcept {
  struct stat st;
  errno = 0;
  if (fstat(fd, &st) != 0) return -1;
  return key_of(st, letter);
}
