/*
 * The logger's file operations (os_primitives.h) on Linux.
 *
 * No locks and no state. A created file gets its mode by fchmod after the
 * open, never by changing the process umask, which other threads share.
 * Every flush and write failure is returned; none is retried as if it had
 * not happened (a failed fsync may have dropped the data it was to write).
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "durable_files.h"
#include "os_internal.h"

extern char **environ;

namespace {

constexpr uint32_t kDispositionMask = 0x3u;
constexpr uint32_t kAccessMask = 0xCu;

int open_flags(uint32_t flags) {
  int f = O_CLOEXEC;
  switch (flags & kDispositionMask) {
    case sqloCREATE_NEW: f |= O_CREAT | O_EXCL; break;
    case sqloCREATE_REPLACE: f |= O_CREAT | O_TRUNC; break;
    case sqloOPEN_OR_CREATE: f |= O_CREAT; break;
    default: break;
  }
  switch (flags & kAccessMask) {
    case sqloWRITE_ONLY: f |= O_WRONLY; break;
    case sqloREAD_WRITE: f |= O_RDWR; break;
    default: f |= O_RDONLY; break;
  }
  if (flags & sqloSYNC) f |= O_DSYNC;
  return f;
}

// The directory that holds a path that fits ("." for a bare name).
void parent_of(const char *path, char out[sqloMAX_PATH]) {
  std::snprintf(out, sqloMAX_PATH, "%s", path);
  size_t n = std::strlen(out);
  while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
  char *slash = std::strrchr(out, '/');
  if (slash == nullptr)
    std::snprintf(out, sqloMAX_PATH, ".");
  else if (slash == out)
    out[1] = '\0';
  else
    *slash = '\0';
}

// Grows a file at its position with zero bytes; false with errno on a failed write.
bool write_zeros(int fd, uint64_t count) {
  static const char zeros[4096] = {};
  while (count > 0) {
    const size_t n = count < sizeof zeros ? static_cast<size_t>(count) : sizeof zeros;
    const ssize_t w = xcsIoWrite(fd, zeros, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    count -= static_cast<uint64_t>(w);
  }
  return true;
}

}  // namespace

bool sqloiPathFits(const char *path) noexcept { return path != nullptr && std::strlen(path) < sqloMAX_PATH; }

ReturnCode sqloiMissingPathCode(const char *path) noexcept {
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) return hrcE_SQLO_FNEX;
  char dir[sqloMAX_PATH];
  const size_t n = static_cast<size_t>(slash - path);
  if (n >= sizeof dir) return hrcE_SQLO_PATH;
  std::memcpy(dir, path, n);
  dir[n] = '\0';
  const int fd = open(dir, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hrcE_SQLO_PATH;
  close(fd);
  return hrcE_SQLO_FNEX;
}

extern "C" ReturnCode sqloopenp(const char *path, uint32_t flags, uint32_t mode, int32_t *fd) noexcept {
  xtrFNC_ENTRY(KJFN_sqloopenp);
  xtrPARMS(KJFN_sqloopenp, 0, "path:%s flags:0x%x mode:0%o", path != nullptr ? path : "(null)", flags, mode);
  ReturnCode rc = 0;
  if (fd != nullptr) *fd = -1;
  if (path == nullptr || fd == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (!sqloiPathFits(path)) {
    rc = hrcE_SQLO_PATH;
  } else {
    const uint32_t disposition = flags & kDispositionMask;
    bool existed = false;
    if (disposition == sqloCREATE_REPLACE || disposition == sqloOPEN_OR_CREATE) existed = access(path, F_OK) == 0;
    int d;
    do {
      d = xcsIoOpen(path, open_flags(flags), mode != 0 ? mode : 0666u);
    } while (d < 0 && errno == EINTR);
    if (d >= 0) {
      const bool created = disposition == sqloCREATE_NEW || (disposition != sqloOPEN_EXISTING && !existed);
      if (created && mode != 0 && fchmod(d, mode) != 0) {
        const int e = errno;
        xcsIoClose(d);
        rc = sqloderr(sqloINDEX(KJFN_sqloopenp), e);
      } else {
        *fd = d;
        rc = existed ? sqloFILE_EXISTED : 0;
      }
    } else {
      switch (errno) {
        case ENOENT: rc = sqloiMissingPathCode(path); break;
        case EACCES:
        case EROFS: rc = hrcE_SQLO_ACCD; break;
        case ETXTBSY:
        case EAGAIN: rc = hrcE_SQLO_SHAR; break;
        default: rc = sqloderr(sqloINDEX(KJFN_sqloopenp), errno);
      }
    }
  }
  xtrFNC_EXIT(KJFN_sqloopenp, rc);
  return rc;
}

/*
 * A flush failure is the file's data lost: EIO and ENOSPC are returned (the
 * descriptor is closed all the same). Only a descriptor that cannot be
 * synced at all (EINVAL, EROFS: not a disk file) closes without complaint.
 */
extern "C" ReturnCode sqloclose(int32_t fd) noexcept {
  xtrFNC_ENTRY(KJFN_sqloclose);
  ReturnCode rc = 0;
  if (xcsIoFsync(fd) != 0) {
    if (errno == EIO) rc = hrcE_SQLO_DERR;
    else if (errno == ENOSPC || errno == EDQUOT) rc = hrcE_SQLO_DISK;
  }
  if (xcsIoClose(fd) != 0 && errno != EINTR && rc == 0) rc = sqloderr(sqloINDEX(KJFN_sqloclose), errno);
  xtrFNC_EXIT(KJFN_sqloclose, rc);
  return rc;
}

namespace {

// The flush of a file's data, fsync or fdatasync, with one table of codes for both.
ReturnCode flush_file(int32_t fd, int (*call)(int)) {
  xtrFNC_ENTRY(KJFN_sqlobufreset);
  ReturnCode rc = 0;
  if (call(fd) != 0) rc = errno == EDQUOT ? hrcE_SQLO_DISK : sqloderr(sqloINDEX(KJFN_sqlobufreset), errno);
  xtrFNC_EXIT(KJFN_sqlobufreset, rc);
  return rc;
}

}  // namespace

extern "C" ReturnCode sqlobufreset(int32_t fd) noexcept { return flush_file(fd, xcsIoFsync); }

extern "C" ReturnCode sqlodatasync(int32_t fd) noexcept { return flush_file(fd, xcsIoFdatasync); }

/*
 * By its path, so that the durable image's journal knows the new descriptor's
 * file; the inode check makes sure that a file renamed or replaced meanwhile
 * is never written in place of the one the caller has open.
 */
extern "C" ReturnCode sqloopensame(const char *path, int32_t like, int32_t *fd) noexcept {
  xtrFNC_ENTRY(KJFN_sqloopenp);
  ReturnCode rc = sqloopenp(path, sqloOPEN_EXISTING | sqloREAD_WRITE, 0, fd);
  if (rc == 0) {
    struct stat mine, theirs;
    if (fstat(*fd, &mine) != 0 || fstat(like, &theirs) != 0 || mine.st_dev != theirs.st_dev ||
        mine.st_ino != theirs.st_ino) {
      xcsIoClose(*fd);
      *fd = -1;
      rc = hrcE_SQLO_FNEX;
    }
  }
  xtrFNC_EXIT(KJFN_sqloopenp, rc);
  return rc;
}

extern "C" ReturnCode sqloread(int32_t fd, void *buffer, uint32_t length, int32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_sqloread);
  ReturnCode rc = 0;
  uint32_t got = 0;
  ssize_t n = 0;
  while (got < length) {
    n = read(fd, static_cast<char *>(buffer) + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  if (n < 0) {
    rc = sqloderr(sqloINDEX(KJFN_sqloread), errno);
  } else if (got < length) {
    rc = hrcE_SQLO_EOF;
  }
  if (count != nullptr) *count = n < 0 ? -1 : static_cast<int32_t>(got);
  xtrFNC_EXIT(KJFN_sqloread, rc);
  return rc;
}

extern "C" ReturnCode sqlowrite(int32_t fd, const void *buffer, uint32_t length, int32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_sqlowrite);
  ReturnCode rc = 0;
  uint32_t put = 0;
  ssize_t n = 0;
  while (put < length) {
    n = xcsIoWrite(fd, static_cast<const char *>(buffer) + put, length - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<uint32_t>(n);
  }
  if (n < 0) {
    const int e = errno;
    if (e == EBADF) {
      // Open but not for writing, or not open at all.
      rc = fcntl(fd, F_GETFL) >= 0 ? hrcE_SQLO_ACCD : sqloderr(sqloINDEX(KJFN_sqlowrite), errno);
    } else if (e == ENXIO || e == EDQUOT) {
      rc = hrcE_SQLO_DISK;
    } else {
      rc = sqloderr(sqloINDEX(KJFN_sqlowrite), e);
    }
  } else if (put < length) {
    rc = hrcE_SQLO_DISK;
  }
  if (count != nullptr) *count = n < 0 ? -1 : static_cast<int32_t>(put);
  xtrFNC_EXIT(KJFN_sqlowrite, rc);
  return rc;
}

extern "C" ReturnCode sqloseek(int32_t fd, int32_t offset, uint32_t origin, int32_t *position) noexcept {
  xtrFNC_ENTRY(KJFN_sqloseek);
  ReturnCode rc = 0;
  off_t at = -1;
  if (origin == sqloSEEK_SET) {
    at = lseek(fd, offset <= 0 ? 0 : offset, SEEK_SET);
  } else if (origin == sqloSEEK_CUR || origin == sqloSEEK_END) {
    at = lseek(fd, offset, origin == sqloSEEK_CUR ? SEEK_CUR : SEEK_END);
    if (at < 0 && errno == EINVAL) at = lseek(fd, 0, SEEK_SET);  // before the start: the start
  } else {
    rc = hrcE_BAD_PARAMETER;
  }
  if (rc == 0 && at < 0) rc = sqloderr(sqloINDEX(KJFN_sqloseek), errno);
  if (rc == 0 && position != nullptr) *position = static_cast<int32_t>(at);
  xtrFNC_EXIT(KJFN_sqloseek, rc);
  return rc;
}

extern "C" ReturnCode sqlochgfileptr(int32_t fd, int32_t offset, uint32_t origin, int32_t *position) noexcept {
  xtrFNC_ENTRY(KJFN_sqlochgfileptr);
  ReturnCode rc = 0;
  struct stat st;
  int64_t target = 0;
  if (origin > sqloSEEK_END) {
    rc = hrcE_BAD_PARAMETER;
  } else if (fstat(fd, &st) != 0) {
    rc = sqloderr(sqloINDEX(KJFN_sqlochgfileptr), errno);
  } else {
    int64_t base = 0;
    if (origin == sqloSEEK_CUR) {
      const off_t cur = lseek(fd, 0, SEEK_CUR);
      if (cur < 0) rc = sqloderr(sqloINDEX(KJFN_sqlochgfileptr), errno);
      base = cur;
    } else if (origin == sqloSEEK_END) {
      base = st.st_size;
    }
    target = base + offset;
    if (rc == 0) {
      if (target <= 0) target = 0;
      if (target <= st.st_size) {
        if (lseek(fd, static_cast<off_t>(target), SEEK_SET) < 0) rc = sqloderr(sqloINDEX(KJFN_sqlochgfileptr), errno);
      } else if (lseek(fd, 0, SEEK_END) < 0) {
        rc = sqloderr(sqloINDEX(KJFN_sqlochgfileptr), errno);
      } else if (!write_zeros(fd, static_cast<uint64_t>(target - st.st_size))) {
        rc = sqloderr(sqloINDEX(KJFN_sqlochgfileptr), errno);
      }
    }
  }
  if (rc == 0 && position != nullptr) *position = static_cast<int32_t>(target);
  xtrFNC_EXIT(KJFN_sqlochgfileptr, rc);
  return rc;
}

extern "C" ReturnCode sqlonewsize(int32_t fd, uint32_t size) noexcept {
  xtrFNC_ENTRY(KJFN_sqlonewsize);
  ReturnCode rc = 0;
  if (xcsIoFtruncate(fd, static_cast<off_t>(size)) != 0) {
    switch (errno) {
      case EMFILE:
      case EBADF:
      case EAGAIN:
      case EACCES:
      case EROFS: rc = hrcE_SQLO_ACCD; break;
      default: rc = sqloderr(sqloINDEX(KJFN_sqlonewsize), errno);
    }
  }
  xtrFNC_EXIT(KJFN_sqlonewsize, rc);
  return rc;
}

extern "C" ReturnCode sqloflock(int32_t fd, uint8_t kind, uint8_t mode) noexcept {
  xtrFNC_ENTRY(KJFN_sqloflock);
  ReturnCode rc = 0;
  if (kind < 1 || kind > 3 || mode != 1) {
    rc = hrcE_BAD_PARAMETER;
  } else {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = kind == 1 ? F_WRLCK : kind == 2 ? F_RDLCK : F_UNLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) rc = sqloderr(sqloINDEX(KJFN_sqloflock), errno);
  }
  xtrFNC_EXIT(KJFN_sqloflock, rc);
  return rc;
}

/*
 * Deleted by its own directory entry: a symbolic link is removed itself and
 * never followed, so a link planted in a log directory cannot make a deletion
 * reach a file or tree elsewhere; nothing is opened, so a FIFO or device
 * there cannot block it.
 */
extern "C" ReturnCode sqlodelete(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_sqlodelete);
  ReturnCode rc = 0;
  struct stat st;
  if (path == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (std::strcmp(path, "/dev/null") == 0) {
    rc = 0;
  } else if (!sqloiPathFits(path)) {
    rc = hrcE_SQLO_PATH;
  } else if (lstat(path, &st) != 0) {
    rc = errno == ENOENT ? sqloiMissingPathCode(path)
                         : errno == EACCES ? hrcE_SQLO_ACCD : sqloderr(sqloINDEX(KJFN_sqlodelete), errno);
  } else if (S_ISDIR(st.st_mode)) {
    rc = hrcE_SQLO_DDIR;
  } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    rc = hrcE_SQLO_SHAR;
  } else if (xcsIoUnlink(path) != 0) {
    rc = sqloderr(sqloINDEX(KJFN_sqlodelete), errno);
  }
  xtrFNC_EXIT(KJFN_sqlodelete, rc);
  return rc;
}

extern "C" ReturnCode sqlomove(const char *source, const char *target) noexcept {
  xtrFNC_ENTRY(KJFN_sqlomove);
  ReturnCode rc = 0;
  struct stat st;
  int32_t fd = -1;
  if (source == nullptr || target == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (!sqloiPathFits(source) || !sqloiPathFits(target)) {
    rc = hrcE_SQLO_PATH;
  } else if (lstat(source, &st) != 0) {
    rc = errno == ENOENT ? sqloiMissingPathCode(source) : sqloderr(sqloINDEX(KJFN_sqlomove), errno);
  } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    rc = hrcE_SQLO_SHAR;
  } else if ((rc = sqloopenp(target, sqloOPEN_OR_CREATE | sqloREAD_WRITE | sqloSYNC, 0660u, &fd)) <= sqloFILE_EXISTED) {
    // An existing target ends the move with 1 and both files as they were.
    if (fd >= 0) xcsIoClose(fd);
    if (rc == 0 && xcsIoRename(source, target) != 0) {
      switch (errno) {
        case ENOENT: rc = hrcE_SQLO_PATH; break;
        case EACCES:
        case EROFS: rc = hrcE_SQLO_ACCD; break;
        case EXDEV: {
          // Another file system: the system's move program copies it, run
          // from its fixed place with the two paths as its own arguments.
          char *const argv[] = {const_cast<char *>("mv"), const_cast<char *>(source), const_cast<char *>(target),
                                nullptr};
          pid_t pid = -1;
          const int e = posix_spawn(&pid, "/bin/mv", nullptr, nullptr, argv, environ);
          int status = 0;
          if (e != 0) {
            rc = sqloderr(sqloINDEX(KJFN_sqlomove), e);
          } else {
            pid_t w;
            do {
              w = waitpid(pid, &status, 0);
            } while (w < 0 && errno == EINTR);
            if (w < 0) rc = sqloderr(sqloINDEX(KJFN_sqlomove), errno);
            else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = sqloderr(sqloINDEX(KJFN_sqlomove), EXDEV);
          }
          break;
        }
        default: rc = sqloderr(sqloINDEX(KJFN_sqlomove), errno);
      }
    }
    // A move is a change of two directory entries: it is durable only once
    // both directories are synced (an archived extent must not come back
    // under its old name after a crash, nor vanish from both).
    char targetDir[sqloMAX_PATH], sourceDir[sqloMAX_PATH];
    parent_of(target, targetDir);
    parent_of(source, sourceDir);
    if (rc == 0) rc = sqlosyncdir(targetDir);
    if (rc == 0 && std::strcmp(targetDir, sourceDir) != 0) rc = sqlosyncdir(sourceDir);
  }
  xtrFNC_EXIT(KJFN_sqlomove, rc);
  return rc;
}

extern "C" ReturnCode sqlosyncdir(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_sqlobufreset);
  ReturnCode rc = 0;
  if (path == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else {
    const int fd = xcsIoOpen(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
      rc = errno == ENOENT ? hrcE_SQLO_PATH : sqloderr(sqloINDEX(KJFN_sqlobufreset), errno);
    } else {
      if (xcsIoFsync(fd) != 0 && errno != EINVAL) rc = errno == EIO ? hrcE_SQLO_DERR : sqloderr(sqloINDEX(KJFN_sqlobufreset), errno);
      xcsIoClose(fd);
    }
  }
  xtrFNC_EXIT(KJFN_sqlobufreset, rc);
  return rc;
}

extern "C" ReturnCode sqloumask(void) noexcept {
  xtrFNC_ENTRY(KJFN_sqloumask);
  umask(077);
  xtrFNC_EXIT(KJFN_sqloumask, 0);
  return 0;
}
