/*
 * The logger's directory operations (os_primitives.h) on Linux: making and
 * removing directories and trees, searching a directory by pattern, and
 * finding a file on a search path.
 *
 * Records: SqloFindHandle, one per open search, in the searching process's
 * private storage (it holds that process's directory stream). No locks.
 * Entries are read by name (d_name); entries are judged by lstat, so a
 * symbolic link is listed and removed as a file of its own and a tree
 * removal never follows one out of the tree. A removal that fails part way
 * leaves what it did not reach; running it again finishes it.
 */
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "durable_files.h"
#include "os_internal.h"
#include "platform_wrappers.h"
#include "private_storage.h"

// Wraps the Linux directory calls so that their failures come back as the logger's return codes. A
// search runs sqlofindf, then sqlofindn until hrcE_SQLO_EOF, then sqlofindclose; this handle
// carries the open stream, the directory and the pattern between those calls. sqlofindn filters
// names through sqlopmatch and builds the path for lstat with join. sqlodeletedir drives the same
// search one entry at a time, gives each entry to sqlodelete and calls itself for a directory.
struct SqloFindHandle {
  DIR *Stream;
  char Directory[sqloMAX_PATH];
  char Pattern[sqloMAX_NAME];
  uint32_t Zero;
};

namespace {

// dir + "/" + name into out; false when it does not fit.
bool join(char *out, size_t size, const char *dir, const char *name) {
  const size_t d = std::strlen(dir);
  const bool slash = d > 0 && dir[d - 1] == '/';
  // Counts the separator only when dir lacks one, plus the terminator: "/a" and "b" need 2 + 1 + 1
  // + 1 = 5 bytes, and so do "/a/" and "b" (3 + 0 + 1 + 1).
  const size_t need = d + (slash ? 0 : 1) + std::strlen(name) + 1;
  if (need > size) return false;
  std::memcpy(out, dir, d);
  size_t at = d;
  if (!slash) out[at++] = '/';
  std::strcpy(out + at, name);
  return true;
}

// stat follows links, so a dangling link counts as absent, a directory counts as present, and a
// failure of another kind also reads as absent.
bool exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace

extern "C" ReturnCode sqlomkdirp(const char *path, uint32_t mode) noexcept {
  xtrFNC_ENTRY(KJFN_sqlomkdirp);
  ReturnCode rc = 0;
  if (path == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (!sqloiPathFits(path)) {
    rc = hrcE_SQLO_PATH;
  } else if (xcsIoMkdir(path, mode != 0 ? mode : 0777u) != 0) {
    rc = sqloderr(sqloINDEX(KJFN_sqlomkdirp), errno);
  } else if (mode != 0 && chmod(path, mode) != 0) {
    // The mode applies exactly, whatever the umask that other threads share.
    rc = sqloderr(sqloINDEX(KJFN_sqlomkdirp), errno);
    // Takes back the directory whose mode could not be set, so a failure leaves none behind; rc is
    // computed first because this call may change errno.
    xcsIoRmdir(path);
  }
  xtrFNC_EXIT(KJFN_sqlomkdirp, rc);
  return rc;
}

// A missing directory gives hrcE_SQLO_PATH here, where table B would give hrcE_SQLO_FNEX for the
// same errno.
extern "C" ReturnCode sqlormdir(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_sqlormdir);
  ReturnCode rc = 0;
  if (path == nullptr) rc = hrcE_BAD_PARAMETER;
  else if (xcsIoRmdir(path) != 0) rc = errno == ENOENT ? hrcE_SQLO_PATH : sqloderr(sqloINDEX(KJFN_sqlormdir), errno);
  xtrFNC_EXIT(KJFN_sqlormdir, rc);
  return rc;
}

// Walks pattern and name together without ever backing up. A '*' at the end accepts the rest of
// the name, dots included; elsewhere it takes everything up to the next '.', '/' or the end.
// "S*.LOG" matches "S01.LOG": the star passes "01" and ".LOG" is then compared. "S*1" does not
// match "S01", because the star has already taken the 1.
extern "C" int sqlopmatch(const char *pattern, const char *name, uint32_t exactCase) noexcept {
  char cut[sqloMAX_NAME];
  const char *p = pattern;
  // "X*.*" means "X*": the '*' already covers the dot and what follows.
  if (const char *star = std::strstr(pattern, "*.*"); star != nullptr) {
    const size_t n = static_cast<size_t>(star - pattern) + 1;
    if (n >= sizeof cut) return 0;
    std::memcpy(cut, pattern, n);
    cut[n] = '\0';
    p = cut;
  }
  const char *s = name;
  while (*p != '\0') {
    if (*p == '*') {
      if (p[1] == '\0') return 1;
      while (*s != '\0' && *s != '.' && *s != '/') ++s;
      ++p;
      continue;
    }
    if (*s == '\0') return 0;
    // The casts matter because toupper is defined only for unsigned char values and EOF; a plain
    // char may be negative.
    const int a = exactCase ? static_cast<unsigned char>(*p) : std::toupper(static_cast<unsigned char>(*p));
    const int b = exactCase ? static_cast<unsigned char>(*s) : std::toupper(static_cast<unsigned char>(*s));
    if (a != b) return 0;
    ++p;
    ++s;
  }
  return *s == '\0';
}

// On entry *count is the room in entries, on return the number filled. Zero room returns 0 without
// reading. A partly filled batch is still a success; hrcE_SQLO_EOF comes only when a call finds
// nothing at all.
extern "C" ReturnCode sqlofindn(SqloFindHandle *handle, SqloFindEntry *entries, uint32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_sqlofindn);
  ReturnCode rc = 0;
  if (handle == nullptr || entries == nullptr || count == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (*count != 0) {
    const uint32_t wanted = *count;
    uint32_t filled = 0;
    union {
      struct dirent entry;
      char room[1040];
    } buffer;
    struct dirent *found = nullptr;
    while (filled < wanted && xcsReaddir(handle->Stream, &buffer.entry, &found) != nullptr) {
      const char *name = found->d_name;
      if (!sqlopmatch(handle->Pattern, name, 1)) continue;
      char full[sqloMAX_PATH];
      if (!join(full, sizeof full, handle->Directory, name)) {
        rc = hrcE_SQLO_PATH;  // a name that would not fit is refused, never cut
        break;
      }
      struct stat st;
      if (lstat(full, &st) != 0) {
        rc = sqloderr(sqloINDEX(KJFN_sqlofindn), errno);
        break;
      }
      const bool file = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
      // Directories with a leading dot are passed over, which keeps "." and ".." out of the
      // results; otherwise sqlodeletedir would descend into itself and its parent. Devices, FIFOs
      // and sockets are passed over too.
      if (!file && !(S_ISDIR(st.st_mode) && name[0] != '.')) continue;
      SqloFindEntry &e = entries[filled++];
      // Sizes beyond 32 bits are held at the maximum instead of wrapping: a 5 GB file reports
      // 4294967295.
      e.Size = st.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
      // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
      // 4096 bytes.
      const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512u;
      e.Allocated = allocated > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(allocated);
      const size_t n = std::strlen(name);
      // At most 255, so the length fits its byte and the name with its terminator fits the 256
      // bytes of Name.
      e.NameLength = static_cast<uint8_t>(n > 255 ? 255 : n);
      std::memcpy(e.Name, name, e.NameLength);
      e.Name[e.NameLength] = '\0';
    }
    *count = filled;
    if (rc == 0 && filled == 0) rc = hrcE_SQLO_EOF;
  }
  xtrFNC_EXIT(KJFN_sqlofindn, rc);
  return rc;
}

extern "C" ReturnCode sqlofindf(const char *pattern, SqloFindHandle **handle, SqloFindEntry *entries,
                                uint32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_sqlofindf);
  ReturnCode rc = 0;
  SqloFindHandle *h = nullptr;
  if (pattern == nullptr || handle == nullptr || entries == nullptr || count == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if ((rc = xcsGetMem(hlgCOMPONENT, sqloINDEX(KJFN_sqlofindf), sizeof(SqloFindHandle), 0,
                             reinterpret_cast<void **>(&h))) != 0) {
    rc = rc == xecS_E_NONE || rc == xecS_E_NO_MEM ? static_cast<ReturnCode>(hrcE_STORAGE_NOT_AVAILABLE) : rc;
  } else {
    // The zero fill also terminates Directory, since the memcpy below copies dirLength bytes and
    // no terminator.
    std::memset(h, 0, sizeof *h);
    const char *slash = std::strrchr(pattern, '/');
    const char *namePart = slash != nullptr ? slash + 1 : pattern;
    // "/var/log/S*.LOG" splits into "/var/log" (length 8) and "S*.LOG". Length 0 has two meanings,
    // told apart by slash: "/S*" searches "/", "S*" searches ".". A pattern ending in '/' has an
    // empty name part and searches for "*".
    const size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - pattern) : 0;
    if (dirLength >= sizeof h->Directory || std::strlen(namePart) >= sizeof h->Pattern) {
      rc = hrcE_SQLO_PATH;
    } else {
      if (slash == nullptr) std::strcpy(h->Directory, ".");
      else if (dirLength == 0) std::strcpy(h->Directory, "/");
      else std::memcpy(h->Directory, pattern, dirLength);
      std::strcpy(h->Pattern, namePart[0] != '\0' ? namePart : "*");
      h->Stream = opendir(h->Directory);
      if (h->Stream == nullptr) rc = sqloerr();
    }
    if (rc != 0) {
      xcsFreeMem(hlgCOMPONENT, h);
      h = nullptr;
    }
    *handle = h;
    // The handle is already with the caller, so it stays open even when this first read fails or
    // finds nothing; a non-null handle must go to sqlofindclose whatever the return code.
    if (rc == 0) rc = sqlofindn(h, entries, count);
  }
  xtrFNC_EXIT(KJFN_sqlofindf, rc);
  return rc;
}

extern "C" ReturnCode sqlofindclose(SqloFindHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_sqlofindclose);
  ReturnCode rc = 0;
  if (handle == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else {
    if (handle->Stream != nullptr) closedir(handle->Stream);
    xcsFreeMem(hlgCOMPONENT, handle);
  }
  xtrFNC_EXIT(KJFN_sqlofindclose, rc);
  return rc;
}

extern "C" ReturnCode sqlodeletedir(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_sqlodeletedir);
  ReturnCode rc = 0;
  char dir[sqloMAX_PATH];
  const size_t n = path != nullptr ? std::strlen(path) : 0;
  if (path == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (std::strcmp(path, "/dev/null") == 0) {
    rc = 0;
  } else if (n == 0 || n + (path[n - 1] == '/' ? 0 : 1) + 1 > sizeof dir) {
    rc = hrcE_SQLO_PATH;
  } else {
    std::memcpy(dir, path, n + 1);
    // The trailing slash makes sqlofindf use the pattern "*", so the whole directory is listed.
    if (dir[n - 1] != '/') std::strcpy(dir + n, "/");
    SqloFindHandle *search = nullptr;
    SqloFindEntry entry;
    uint32_t count = 1;
    rc = sqlofindf(dir, &search, &entry, &count);
    while (rc == 0) {
      char full[sqloMAX_PATH];
      if (!join(full, sizeof full, dir, entry.Name)) {
        rc = hrcE_SQLO_PATH;
        break;
      }
      rc = sqlodelete(full);
      // Each level of the tree keeps its own stream open and its path buffers on the stack until
      // the levels below it are done.
      if (rc == hrcE_SQLO_DDIR) rc = sqlodeletedir(full);
      if (rc != 0) break;
      // sqlofindn overwrites count, so the room of one entry is set again before each call.
      count = 1;
      rc = sqlofindn(search, &entry, &count);
    }
    // Running out of entries is the normal end, also for a directory that was empty from the
    // start. Other codes remain and keep sqlormdir from running.
    if (rc == hrcE_SQLO_EOF) rc = 0;
    if (search != nullptr) sqlofindclose(search);
    if (rc == 0) rc = sqlormdir(dir);
  }
  xtrFNC_EXIT(KJFN_sqlodeletedir, rc);
  return rc;
}

// The first hit wins: file as given when there is no pathList, then the current directory in mode
// 1, then the list from left to right. With a null out it only tells whether the file was found.
extern "C" ReturnCode sqlosearchpath(uint32_t mode, const char *pathList, const char *file, char *out,
                                     uint32_t outSize) noexcept {
  xtrFNC_ENTRY(KJFN_sqlosearchpath);
  ReturnCode rc = hrcE_SQLO_PATH;
  char answer[sqloMAX_PATH] = "";
  bool found = false;
  if (file == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else {
    if (pathList == nullptr && exists(file) && sqloiPathFits(file)) {
      std::strcpy(answer, file);
      found = true;
    }
    if (!found && mode == 1) {
      char cwd[sqloMAX_PATH];
      if (getcwd(cwd, sizeof cwd) == nullptr) {
        rc = sqloderr(sqloINDEX(KJFN_sqlosearchpath), errno);
        // Dropping the list keeps the loop from running, so the getcwd failure is what the caller
        // gets.
        pathList = nullptr;
      } else if (join(answer, sizeof answer, cwd, file) && exists(answer)) {
        found = true;
      }
    }
    for (const char *p = pathList; !found && p != nullptr && *p != '\0';) {
      const char *end = std::strchr(p, ':');
      const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
      // Empty and overlong elements are skipped: "/a::/b" tries "/a" and "/b", and the gap does
      // not stand for the current directory.
      if (n > 0 && n < sqloMAX_PATH) {
        char element[sqloMAX_PATH];
        std::memcpy(element, p, n);
        element[n] = '\0';
        if (join(answer, sizeof answer, element, file) && exists(answer)) found = true;
      }
      p = end != nullptr ? end + 1 : nullptr;
    }
    if (found) {
      rc = 0;
      if (out != nullptr) {
        if (std::strlen(answer) < outSize) std::strcpy(out, answer);
        else rc = hrcE_SQLO_MEM_SIZE;
      }
    }
  }
  xtrFNC_EXIT(KJFN_sqlosearchpath, rc);
  return rc;
}

extern "C" ReturnCode sqlochdir(uint32_t, const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_sqlochdir);
  ReturnCode rc = 0;
  if (path == nullptr) rc = hrcE_SQLO_PATH;
  else if (chdir(path) != 0) rc = sqloderr(sqloINDEX(KJFN_sqlochdir), errno);
  xtrFNC_EXIT(KJFN_sqlochdir, rc);
  return rc;
}

// *length goes in as the buffer's size and comes back as the path's length without the terminator,
// or as 1024 when getcwd fails.
extern "C" ReturnCode sqloqcurdrvdir(uint32_t, char *buffer, uint32_t *length) noexcept {
  xtrFNC_ENTRY(KJFN_sqloqcurdir);
  ReturnCode rc = 0;
  if (buffer == nullptr || length == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (getcwd(buffer, *length) == nullptr) {
    rc = sqloderr(sqloINDEX(KJFN_sqloqcurdir), errno);
    *length = sqloMAX_PATH;
  } else {
    *length = static_cast<uint32_t>(std::strlen(buffer));
  }
  xtrFNC_EXIT(KJFN_sqloqcurdir, rc);
  return rc;
}

/* Resolved by the system's path resolution instead of a change of the
   process's directory and back, which would move every other thread too. */
extern "C" ReturnCode sqloqualifydir(const char *path, char *buffer, uint32_t *length) noexcept {
  xtrFNC_ENTRY(KJFN_sqloqualifydir);
  ReturnCode rc = 0;
  char resolved[PATH_MAX];
  struct stat st;
  if (path == nullptr || buffer == nullptr || length == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (realpath(path, resolved) == nullptr || stat(resolved, &st) != 0) {
    rc = sqloderr(sqloINDEX(KJFN_sqloqualifydir), errno);
  } else if (!S_ISDIR(st.st_mode)) {
    rc = hrcE_SQLO_PATH;
  } else if (std::strlen(resolved) >= *length) {
    // The terminator must fit too: a resolved path of 8 characters needs *length of at least 9. On
    // failure *length stays as it was.
    rc = hrcE_SQLO_MEM_SIZE;
  } else {
    std::strcpy(buffer, resolved);
    *length = static_cast<uint32_t>(std::strlen(resolved));
  }
  xtrFNC_EXIT(KJFN_sqloqualifydir, rc);
  return rc;
}

// Linux has no drive letters, so both answers are 0; either pointer may be null.
extern "C" ReturnCode sqloqcurdrvname(char *drive, int32_t *number) noexcept {
  xtrFNC_ENTRY(KJFN_sqloqcurdisk);
  if (drive != nullptr) *drive = 0;
  if (number != nullptr) *number = 0;
  xtrFNC_EXIT(KJFN_sqloqcurdisk, 0);
  return 0;
}

extern "C" ReturnCode sqlogdev(void) noexcept {
  xtrFNC_ENTRY(KJFN_sqlogdev);
  xtrFNC_EXIT(KJFN_sqlogdev, 0);
  return 0;
}

// Succeeds without looking at the path, so a 0 says nothing about its form.
extern "C" ReturnCode sqlopathsyntax(const char *) noexcept {
  xtrFNC_ENTRY(KJFN_sqlopathsyntax);
  xtrFNC_EXIT(KJFN_sqlopathsyntax, 0);
  return 0;
}
