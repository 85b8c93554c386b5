/*
 * The file side of code pages: reading a conversion table file whole, and the
 * two small utilities of the code-page module (yielding the processor and
 * writing zero bytes to a file).
 *
 * A table file is looked for in the data root's conv/table, where a site keeps
 * tables of its own, and then in the install root's lib/iconv, where the product
 * ships them. Nothing is locked here; the caller holds the conversion lock
 * exclusively while a table is read into the cache.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "code_page_conversion.h"
#include "code_pages.h"
#include "paths.h"
#include "private_storage.h"

namespace {

// No table of any layout comes near this; a bigger file is not a table.
constexpr off_t kMaxTableSize = 64 * 1024 * 1024;

int open_table(uint32_t from, uint32_t to) {
  char name[32];
  std::snprintf(name, sizeof name, "%04X%04X.tbl", static_cast<unsigned>(from & 0xFFFFu),
                static_cast<unsigned>(to & 0xFFFFu));
  char path[XCS_MAX_PATH];
  char shipped[64];
  std::snprintf(shipped, sizeof shipped, "iconv/%s", name);
  int fd = -1;
  if (xcsBuildPath(xcsPATH_CONV_TABLE, name, path, sizeof path) == 0) {
    errno = 0;
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0 && xcsBuildPath(xcsPATH_LIB, shipped, path, sizeof path) == 0) {
    errno = 0;
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  return fd;
}

}  // namespace

extern "C" ReturnCode xxxReadTableFile(uint32_t from, uint32_t to, unsigned char **table,
                                       uint32_t *size, uint32_t *opened) noexcept {
  ReturnCode rc = 0;
  *table = nullptr;
  *size = 0;
  *opened = 0;
  int fd = open_table(from, to);
  struct stat st;
  if (fd < 0) {
    rc = xecX_E_CONV_NOT_SUP;
  } else {
    *opened = 1;
    errno = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxTableSize)
      rc = xecX_E_CONV_NOT_SUP;
  }
  void *p = nullptr;
  if (rc == 0) rc = xcsGetMem(23, xtrFID_INDEX(KJFN_xcsConvertString), static_cast<uint32_t>(st.st_size), 0, &p);
  if (rc == 0) {
    auto *bytes = static_cast<unsigned char *>(p);
    size_t want = static_cast<size_t>(st.st_size), got = 0;
    while (got < want) {
      errno = 0;
      ssize_t n = read(fd, bytes + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != want) {
      xcsFreeMem(23, p);
      rc = xecX_E_CONV_NOT_SUP;
    } else {
      *table = bytes;
      *size = static_cast<uint32_t>(want);
    }
  }
  if (fd >= 0) close(fd);
  return rc;
}

extern "C" void xcsYield(void) noexcept { sched_yield(); }

extern "C" int fclear(int fd, uint32_t count) noexcept {
  static const char zeros[1024] = {};
  int result = 0;
  for (uint32_t i = 0; i < count / 1024; ++i) {
    errno = 0;
    result = static_cast<int>(write(fd, zeros, sizeof zeros));
    if (result < 0) return -1;
  }
  errno = 0;
  result = static_cast<int>(write(fd, zeros, count % 1024));
  return result < 0 ? -1 : result;
}
