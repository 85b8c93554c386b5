/*
 * The Linux primitives of the object file layer (file_primitives.h).
 *
 * Transfers are positioned (pread, pwritev) from the position the file
 * control remembers or the one asked for, so that a transfer never depends on
 * the descriptor's own offset; after a failed call the remembered position is
 * unknown. Interrupted calls are repeated; nothing else is retried: a failed
 * write or sync is reported and returned, never passed over.
 *
 * Directories are created with mode 0770 and files with 0660 (a data file is
 * never a program), each then given its mode with fchmod or chmod, so the
 * process's umask is never touched.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "durable_files.h"
#include "ffst.h"
#include "lqm/unix/linux/file_primitives.h"
#include "platform_wrappers.h"
#include "trace.h"

namespace {

// The open and mkdir calls pass these modes through the process's umask, which can only take bits
// away, so the code below sets the same mode again with fchmod or chmod to get exactly 0770 and
// 0660.
constexpr mode_t kDirMode = 0770;
constexpr mode_t kFileMode = 0660;
// Not an errno value. adiCheckForEmptyDirectory returns it as its code, and adiCreateDir puts it
// in its error variable, where it must not equal a real errno such as ENOSPC.
constexpr uint32_t kNotEmpty = 0x7041;
// Caps how much of the first buffer of a failed write goes into the dump. A 1 MB buffer
// contributes its first 16384 bytes, a 100-byte one all of it.
constexpr uint32_t kDumpDataLimit = 16384;
constexpr uint32_t kRemoteLogLimit = 256;
// Added to a name's length in adiCheckFile, so that the name still fits its file system once the
// suffix is appended.
constexpr uint32_t kBackupSuffixLength = 4; /* ".bak" */

// File-system types whose files live on another machine.
constexpr int64_t kRemoteTypes[] = {
    0x6969,              /* NFS */
    0x517B,              /* SMB */
    0xFE534D42,          /* SMB2 */
    static_cast<int64_t>(0xFF534D42u), /* CIFS */
    0x65735546,          /* FUSE */
};

// Process-wide overrides read by adiCheckPath and adiCheckFile. Zero means that the file system's
// own answer is used. They are atomic because one thread may set them while another is in a check,
// and they stay in force until set again.
std::atomic<int64_t> g_typeOverride{0};
std::atomic<int64_t> g_nameMaxOverride{0};

/*
 * The report of a failed call: "Rc=<errno> from <call>" and the system's text
 * as inserts, the given areas dumped.
 */
void report(FunctionId fid, uint32_t probe, int error, const char *call, DumpTripletList *dumps,
            const char *text = nullptr) {
  // The failing errno arrives as a parameter and is not read here: the callers save it first,
  // since later library calls may overwrite errno. A given text replaces only the first insert;
  // the system's text for the error is the second in either case.
  char first[128], second[256];
  if (text != nullptr)
    std::snprintf(first, sizeof first, "%s", text);
  else
    std::snprintf(first, sizeof first, "Rc=%d from %s", error, call);
  xcsStrerror(error, second, sizeof second);
  // Ends the buffer whatever xcsStrerror left in it, so that the insert is a terminated string
  // even for a text of 256 characters or more.
  second[sizeof second - 1] = '\0';
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsInserts(static_cast<uint32_t>(error), 0, first, second), dumps, xcsFFST_OPT_SYSTEM_CALL, 0);
}

/*
 * A transfer at the position nobody knows (a control just opened, or one whose
 * last transfer failed, asked to go on where it is; or that offset itself):
 * every transfer here names its offset, and the descriptor's own position is
 * never moved, so it would be offset 0. It is a caller's fault, refused.
 */
ReturnCode refuse_unknown_position(FunctionId fid, const FileControl *ctl, uint32_t offset, uint32_t length) {
  // Probe 2 sets this refusal apart from a failed transfer, which the read and write functions
  // report under probe 1. No system call has been made, so EINVAL is supplied as the error number.
  report(fid, 2, EINVAL, "position",
         xcsDumpList({{"FileCtl", ctl, sizeof *ctl}, {"FilePosn", &offset, 4}, {"DataLen", &length, 4}}),
         "the file position is not known");
  return lrcE_UNEXPECTED_ERROR;
}

DumpTripletList *ctl_dump(const char *label, const FileControl *ctl) {
  return xcsDumpList({{label, ctl, sizeof *ctl}});
}

// The length includes the terminating zero, so the path must be a terminated string; it is read
// here with strlen.
DumpTripletList *path_dump(const char *label, const char *path) {
  return xcsDumpList({{label, path, static_cast<uint32_t>(std::strlen(path) + 1)}});
}

// The directory part of a path ("." for a bare name), a trailing "/" ignored.
void parent_of(const char *path, char *out, size_t size) {
  // Works on the copy, never on the caller's path. Examples: "/a/b/" gives "/a", "/a" gives "/",
  // "a" gives ".", and "/" stays "/".
  std::snprintf(out, size, "%s", path);
  size_t n = std::strlen(out);
  while (n > 1 && out[n - 1] == '/') out[--n] = '\0';
  char *slash = std::strrchr(out, '/');
  // The root case is separate because cutting at a leading slash would leave an empty string,
  // which names no directory.
  if (slash == nullptr)
    std::snprintf(out, size, ".");
  else if (slash == out)
    out[1] = '\0';
  else
    *slash = '\0';
}

}  // namespace

extern "C" void adiOverrideFileSystemType(int64_t type) noexcept { g_typeOverride.store(type); }
extern "C" void adiOverrideNameMax(int64_t limit) noexcept { g_nameMaxOverride.store(limit); }

// Opens an existing file for reading and writing; it never creates one, so ENOENT is an ordinary
// answer and goes back unreported. On success only Fd is written, and on failure the control is
// left as it was.
extern "C" ReturnCode adiOpenFile(FileControl *ctl) noexcept {
  xtrFNC_ENTRY(KJFN_adiOpenFile);
  ReturnCode rc = 0;
  int fd;
  do fd = xcsIoOpen(ctl->OSName, O_RDWR | O_CLOEXEC, 0);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ctl->Fd = fd;
  } else {
    const int e = errno;
    switch (e) {
      case ENOENT: rc = arcE_OBJECT_MISSING; break;
      case EROFS: rc = arcE_LOCATION_INVALID; break;
      case ENFILE:
      case EMFILE:
      case EFBIG:
      case ENOSPC:
        report(KJFN_adiOpenFile, 1, e, "open", ctl_dump("FileCtl", ctl));
        rc = lrcE_RESOURCE_PROBLEM;
        break;
      default:
        report(KJFN_adiOpenFile, 2, e, "open", ctl_dump("FileCtl", ctl));
        rc = lrcE_UNEXPECTED_ERROR;
        break;
    }
  }
  xtrFNC_EXIT(KJFN_adiOpenFile, rc);
  return rc;
}

extern "C" ReturnCode adiCreateFile(FileControl *ctl, uint32_t replace) noexcept {
  xtrFNC_ENTRY(KJFN_adiCreateFile);
  ReturnCode rc = 0;
  // Only the value 1 replaces: the existing file is emptied in place. With any other value O_EXCL
  // makes the existence test and the creation one atomic step, so of two concurrent creators one
  // gets arcE_OBJECT_EXISTS.
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (replace == 1 ? O_TRUNC : O_EXCL);
  int fd;
  do fd = xcsIoOpen(ctl->OSName, flags, kFileMode);
  while (fd < 0 && errno == EINTR);
  const char *call = "open";
  int e = fd < 0 ? errno : 0;
  // A failed fchmod joins the path of a failed open: errno is saved before the close can change
  // it, and fd goes back to -1 so that the switch below picks the return code and ctl->Fd is not
  // set.
  if (fd >= 0 && fchmod(fd, kFileMode) != 0) {
    e = errno;
    call = "chmod";
    xcsIoClose(fd);
    fd = -1;
  }
  if (fd >= 0) {
    ctl->Fd = fd;
  } else {
    switch (e) {
      // With O_CREAT a missing file is no error, so ENOENT here means that part of the directory
      // path is missing. That is why it maps to an invalid location and not to a missing object as
      // in adiOpenFile.
      case ENOENT:
      case EROFS: rc = arcE_LOCATION_INVALID; break;
      case EEXIST: rc = arcE_OBJECT_EXISTS; break;
      case ENFILE:
      case EMFILE:
        report(KJFN_adiCreateFile, 1, e, call, ctl_dump("FileCtl", ctl));
        rc = lrcE_RESOURCE_PROBLEM;
        break;
      case EFBIG:
      case ENOSPC:
        report(KJFN_adiCreateFile, 2, e, call, ctl_dump("FileCtl", ctl));
        rc = arcE_Q_SPACE_NOT_AVAILABLE;
        break;
      default:
        report(KJFN_adiCreateFile, 3, e, call, ctl_dump("FileCtl", ctl));
        rc = lrcE_UNEXPECTED_ERROR;
        break;
    }
  }
  xtrFNC_EXIT(KJFN_adiCreateFile, rc);
  return rc;
}

extern "C" ReturnCode adiCloseFile(FileControl *ctl) noexcept {
  xtrFNC_ENTRY(KJFN_adiCloseFile);
  ReturnCode rc = 0;
  // On Linux the descriptor is gone after any close, EINTR included: it is never closed twice.
  if (xcsIoClose(ctl->Fd) != 0 && errno != EBADF && errno != EINTR) {
    report(KJFN_adiCloseFile, 1, errno, "close", ctl_dump("FileCtl", ctl));
    rc = lrcE_UNEXPECTED_ERROR;
  }
  // Cleared after a failed close too, because the number may already belong to another file. A
  // second call on the same control then gets EBADF from the close, which counts as success.
  ctl->Fd = -1;
  xtrFNC_EXIT(KJFN_adiCloseFile, rc);
  return rc;
}

extern "C" ReturnCode adiDeleteFile(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_adiDeleteFile);
  ReturnCode rc = 0;
  // A file that is already gone counts as deleted, so a removal can be repeated after an
  // interruption. The directory entry is not synced here; a caller that needs the removal to last
  // calls adiSyncParentDir.
  if (xcsIoUnlink(path) != 0 && errno != ENOENT) {
    report(KJFN_adiDeleteFile, 1, errno, "remove", path_dump("FileName", path));
    rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_adiDeleteFile, rc);
  return rc;
}

// Reads until the length is met, the file ends or a call fails. With adhNO_POSITION the read goes
// on from ctl->Position and the offset argument serves only for the dump.
extern "C" ReturnCode adiReadFile(FileControl *ctl, uint32_t flags, void *buffer, uint32_t offset, uint32_t length,
                                  uint32_t *readLength) noexcept {
  xtrFNC_ENTRY(KJFN_adiReadFile);
  ReturnCode rc = 0;
  uint32_t start = (flags & adhNO_POSITION) != 0 ? ctl->Position : offset;
  uint32_t got = 0;
  int e = 0;
  if (start == adiPOSITION_UNKNOWN) rc = refuse_unknown_position(KJFN_adiReadFile, ctl, offset, length);
  auto *out = static_cast<char *>(buffer);
  while (rc == 0 && got < length) {
    // One pread may return less than asked, so the loop goes on from start + got. The sum is made
    // in off_t, which keeps it from wrapping at 32 bits where off_t is 64 bits wide.
    const ssize_t n = pread(ctl->Fd, out + got, length - got, static_cast<off_t>(start) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      char text[64];
      std::snprintf(text, sizeof text, "read --> %d, errno = %d", -1, e);
      report(KJFN_adiReadFile, 1, e, "read",
             xcsDumpList({{"FileCtl", ctl, sizeof *ctl}, {"FilePosn", &offset, 4}, {"DataLen", &length, 4},
                          {"*pReadLen", &got, 4}}),
             text);
      rc = lrcE_UNEXPECTED_ERROR;
    } else if (n == 0) {
      break;
    } else {
      got += static_cast<uint32_t>(n);
    }
  }
  if (rc != 0) {
    ctl->Position = adiPOSITION_UNKNOWN;
  } else {
    // Moves past the bytes that really came, even when the read is short. Asking for 1000 bytes at
    // 4096 with 600 left gives got = 600 and Position = 4696.
    ctl->Position = start + got;
    if (got < length) {
      // The end of the file is a warning for a caller that said it expects one with adhSHORT_READ.
      // For the others it is an error and is reported, with errno shown as 0 because no call
      // failed.
      if ((flags & adhSHORT_READ) != 0) {
        rc = arcW_EOF_REACHED;
      } else {
        char text[96];
        std::snprintf(text, sizeof text, "read --> %u, errno = %d, The disk may be full.", got, 0);
        report(KJFN_adiReadFile, 1, 0, "read",
               xcsDumpList({{"FileCtl", ctl, sizeof *ctl}, {"FilePosn", &offset, 4}, {"DataLen", &length, 4},
                            {"*pReadLen", &got, 4}}),
               text);
        rc = arcE_PAST_EOF;
      }
    }
  }
  // Set on every outcome, so after a failure it tells how many bytes at the start of the buffer
  // were filled; it is 0 when the position was refused.
  if (readLength != nullptr) *readLength = got;
  xtrFNC_EXIT(KJFN_adiReadFile, rc);
  return rc;
}

// Gathers the buffers into one consecutive range of the file. The bytes are in the file when it
// returns 0 but are not forced to disk; adiForceFile does that.
extern "C" ReturnCode adiWriteFile(FileControl *ctl, uint32_t flags, uint32_t offset, uint32_t count,
                                   const void *const *buffers, const uint32_t *lengths) noexcept {
  xtrFNC_ENTRY(KJFN_adiWriteFile);
  ReturnCode rc = 0;
  uint32_t start = (flags & adhNO_POSITION) != 0 ? ctl->Position : offset;
  // Returns before anything is changed: unlike a refused read, a refused write leaves
  // ctl->Position as it was.
  if (start == adiPOSITION_UNKNOWN) {
    const uint32_t length = count > 0 ? lengths[0] : 0;
    rc = refuse_unknown_position(KJFN_adiWriteFile, ctl, offset, length);
    xtrFNC_EXIT(KJFN_adiWriteFile, rc);
    return rc;
  }
  std::vector<iovec> iov;
  uint64_t wanted = 0;
  iov.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Empty buffers are left out, so that each entry has bytes to write. If all are empty, wanted
    // is 0, the loop does not run, and the call succeeds with Position at start.
    if (lengths[i] == 0) continue;
    iov.push_back(iovec{const_cast<void *>(buffers[i]), lengths[i]});
    wanted += lengths[i];
  }
  uint64_t written = 0;
  size_t first = 0;
  int e = 0;
  const char *failure = nullptr;
  while (written < wanted) {
    // The system refuses a vector longer than IOV_MAX, so a longer list goes in several calls.
    // With a limit of 1024, 2500 buffers need at least three.
    const int n = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    const ssize_t w = xcsIoPwritev(ctl->Fd, iov.data() + first, n, static_cast<off_t>(start + written));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      e = errno;
      failure = "write";
      break;
    }
    if (w == 0) break; /* short: nothing more would go */
    written += static_cast<uint64_t>(w);
    // Steps over what was written, which may end inside a buffer. With buffers of 100 and 50 bytes
    // and w = 120, the first is passed, left becomes 20, and the second is cut to its last 30
    // bytes; the next call writes those at start + 120.
    for (size_t left = static_cast<size_t>(w); left > 0 && first < iov.size();) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  if (failure != nullptr || written < wanted) {
    // The dump holds the lengths of all the buffers but data from the first alone, and count is
    // tested first because an empty list has no lengths[0].
    const uint32_t dataLength = count > 0 ? std::min(lengths[0], kDumpDataLimit) : 0;
    DumpTripletList *dumps =
        xcsDumpList({{"FileHdl", ctl, sizeof *ctl},
                     {"FilePosn", &offset, 4},
                     {"DataLens", lengths, count * 4},
                     {"Data", count > 0 ? buffers[0] : nullptr, dataLength}});
    if (failure != nullptr) {
      report(KJFN_adiWriteFile, 1, e, failure, dumps);
      rc = e == ENOSPC ? lrcE_RESOURCE_PROBLEM : lrcE_UNEXPECTED_ERROR;
      // After a failed call the position is given up even if earlier rounds wrote something, so
      // the next transfer must name its offset.
      ctl->Position = adiPOSITION_UNKNOWN;
    } else {
      report(KJFN_adiWriteFile, 1, 0, "write", dumps);
      rc = arcE_Q_SPACE_NOT_AVAILABLE;
      // A write that stopped without an error has a known end, so the position stays usable and
      // points just behind the last byte written.
      ctl->Position = start + static_cast<uint32_t>(written);
    }
  } else {
    ctl->Position = start + static_cast<uint32_t>(written);
  }
  xtrFNC_EXIT(KJFN_adiWriteFile, rc);
  return rc;
}

// Cuts or extends the file to the size; bytes gained by extending read as zeros. ctl->Position is
// not adjusted, so after a cut it may lie beyond the new end.
extern "C" ReturnCode adiSetFSize(FileControl *ctl, uint32_t size) noexcept {
  xtrFNC_ENTRY(KJFN_adiSetFSize);
  ReturnCode rc = 0;
  int r;
  do r = xcsIoFtruncate(ctl->Fd, static_cast<off_t>(size));
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int e = errno;
    report(KJFN_adiSetFSize, 1, e, "ftruncate", xcsDumpList({{"FileCtl", ctl, sizeof *ctl}, {"NewSize", &size, 4}}));
    rc = e == EFBIG || e == ENOSPC ? arcE_Q_SPACE_NOT_AVAILABLE : lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_adiSetFSize, rc);
  return rc;
}

extern "C" ReturnCode adiForceFile(FileControl *ctl) noexcept {
  xtrFNC_ENTRY(KJFN_adiForceFile);
  ReturnCode rc = 0;
  if (xcsIoFsync(ctl->Fd) != 0) {
    // Never retried: after a failed sync the kernel may have dropped the dirty pages.
    report(KJFN_adiForceFile, 1, errno, "fsync", ctl_dump("FileCtl", ctl));
    rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_adiForceFile, rc);
  return rc;
}

// Errors that only say the path cannot be used are a normal answer and go back unreported.
// Anything else, such as an I/O error, is reported as unexpected.
extern "C" ReturnCode adiCheckLocation(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_adiCheckLocation);
  ReturnCode rc = 0;
  struct stat st;
  if (stat(path, &st) != 0) {
    const int e = errno;
    switch (e) {
      case ENOENT:
      case EACCES:
      case ENOTDIR:
      case EINVAL:
      case ENAMETOOLONG:
      case ELOOP: rc = arcE_LOCATION_INVALID; break;
      default:
        report(KJFN_adiCheckLocation, 1, e, "stat", path_dump("PathName", path));
        rc = lrcE_UNEXPECTED_ERROR;
        break;
    }
  }
  xtrFNC_EXIT(KJFN_adiCheckLocation, rc);
  return rc;
}

// Answers two questions in order: whether the last name of the path is short enough for its file
// system, then whether a regular file exists there. A missing file gives arcE_OBJECT_MISSING,
// which is what a caller about to create it looks for.
extern "C" ReturnCode adiCheckFile(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_adiCheckFile);
  ReturnCode rc = 0;
  char directory[PATH_MAX];
  std::snprintf(directory, sizeof directory, "%s", path);
  const char *last = path;
  char *slash = std::strrchr(directory, '/');
  if (slash != nullptr && slash != directory) {
    *slash = '\0';
    // Points at the name behind the last slash, in the caller's own string. For "/a/b/c" the
    // directory becomes "/a/b" and last is "c".
    last = path + (slash - directory) + 1;
  }
  long limit = -1;
  int e = 0;
  // Only the presence of the variable is tested, not its value. The fixed limit of 256 then stands
  // in for the one pathconf would give, and the directory is merely checked with stat.
  if (std::getenv("KJREMLOG") != nullptr) {
    xtr_text("KJREMLOG is set");
    struct stat st;
    limit = kRemoteLogLimit;
    if (stat(directory, &st) != 0) e = errno;
  } else {
    // A directory not made yet will be made on the file system of its nearest existing
    // ancestor: that one's limit applies, so the first object of a kind is checked too.
    for (;;) {
      // pathconf returns -1 both for an error and for "no limit", and leaves errno alone in the
      // second case. Without this reset an old errno would turn "no limit" into an error.
      errno = 0;
      limit = pathconf(directory, _PC_NAME_MAX);
      e = limit < 0 ? errno : 0; /* -1 with errno 0: no limit */
      char *up = e == ENOENT ? std::strrchr(directory, '/') : nullptr;
      if (up == nullptr || up == directory) break;
      *up = '\0';
    }
    if (e == 0 && g_nameMaxOverride.load() > 0) limit = static_cast<long>(g_nameMaxOverride.load());
  }
  if (e != 0 && e != ENOENT) {
    report(KJFN_adiCheckFile, 1, e, "pathconf", path_dump("FileName", path));
    rc = lrcE_UNEXPECTED_ERROR;
  } else if (e == 0 && limit >= 0 && static_cast<size_t>(limit) < std::strlen(last) + kBackupSuffixLength) {
    // With a limit of 255 a name of 251 characters passes, since 251 + 4 = 255, and one of 252 is
    // refused. A negative limit means none and skips the test.
    rc = lrcE_S_OBJECT_NAME_ERROR;
  } else {
    struct stat st;
    if (stat(path, &st) == 0) {
      // A directory or special file under the name does not count as the object, so it gives the
      // same answer as no file at all.
      rc = S_ISREG(st.st_mode) ? 0 : arcE_OBJECT_MISSING;
    } else if (errno == ENOENT) {
      rc = arcE_OBJECT_MISSING;
    } else {
      e = errno;
      report(KJFN_adiCheckFile, 2, e, "stat", path_dump("FileName", path));
      rc = e == EFAULT ? arcE_LOCATION_INVALID : lrcE_UNEXPECTED_ERROR;
    }
  }
  xtrFNC_EXIT(KJFN_adiCheckFile, rc);
  return rc;
}

extern "C" ReturnCode adiCheckForEmptyDirectory(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_adiCheckForEmptyDirectory);
  // Starts from "not empty", so a directory that cannot be opened gets that answer too; only a
  // completed scan can turn it into 0.
  ReturnCode rc = kNotEmpty;
  if (DIR *d = opendir(path)) {
    uint32_t entries = 0;
    bool lostFound = false, other = false;
    dirent entry, *result = nullptr;
    while (xcsReaddir(d, &entry, &result) != nullptr) {
      ++entries;
      if (std::strcmp(entry.d_name, "lost+found") == 0)
        lostFound = true;
      else if (std::strcmp(entry.d_name, ".") != 0 && std::strcmp(entry.d_name, "..") != 0)
        other = true;
    }
    closedir(d);
    // The count includes "." and "..", so an empty directory has 2 entries. A third is accepted
    // only if it is lost+found, which some file systems keep in their root directory; this lets a
    // fresh mount point pass as empty.
    if (!other && (entries == 2 || (entries == 3 && lostFound))) rc = 0;
  }
  xtrFNC_EXIT(KJFN_adiCheckForEmptyDirectory, rc);
  return rc;
}

extern "C" ReturnCode adiCreateDir(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_adiCreateDir);
  ReturnCode rc = 0;
  int e = xcsIoMkdir(path, kDirMode) == 0 ? 0 : errno;
  // An existing directory is accepted if it is empty, which makes a repeated creation succeed; it
  // still gets its mode below. Otherwise e becomes 0x7041, and the report reads "Rc=28737 from
  // mkdir".
  if (e == EEXIST) e = adiCheckForEmptyDirectory(path) == 0 ? 0 : static_cast<int>(kNotEmpty);
  const char *call = "mkdir";
  if (e == 0 && chmod(path, kDirMode) != 0) {
    e = errno;
    call = "chmod";
  }
  if (e != 0) {
    report(KJFN_adiCreateDir, 1, e, call, path_dump("PathName", path));
    rc = e == ENOSPC ? arcE_Q_SPACE_NOT_AVAILABLE : lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_adiCreateDir, rc);
  return rc;
}

extern "C" ReturnCode adiDeleteDir(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_adiDeleteDir);
  ReturnCode rc = 0;
  if (xcsIoRmdir(path) != 0) {
    const int e = errno;
    switch (e) {
      // These three count as success and are not reported, so a return of 0 does not prove that
      // the directory was removed.
      case ENOENT:
      case EBUSY:
      case ENOTDIR: break;
      // POSIX lets a system give either error for a directory that still has entries, so both are
      // mapped to the same code.
      case EEXIST:
      case ENOTEMPTY: rc = arcE_OBJECT_EXISTS; break;
      default:
        report(KJFN_adiDeleteDir, 1, e, "rmdir", path_dump("PathName", path));
        rc = lrcE_UNEXPECTED_ERROR;
        break;
    }
  }
  xtrFNC_EXIT(KJFN_adiDeleteDir, rc);
  return rc;
}

extern "C" ReturnCode adiCheckPath(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_adiCheckPath);
  ReturnCode rc = 0;
  char directory[PATH_MAX];
  // The parent is examined because the path itself may not exist yet. The parent must exist, or
  // the answer is arcE_LOCATION_INVALID, the same code as for a remote file system.
  parent_of(path, directory, sizeof directory);
  struct statfs fs;
  // The override replaces the type only after statfs has succeeded, so a missing directory is
  // still found while an override is set.
  int64_t type = g_typeOverride.load();
  if (statfs(directory, &fs) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      rc = arcE_LOCATION_INVALID;
    } else {
      report(KJFN_adiCheckPath, 1, e, "statfs", path_dump("PathName", path));
      rc = lrcE_UNEXPECTED_ERROR;
    }
  } else {
    // A file system that says it has unlimited inodes is not therefore remote on Linux:
    // its type tells.
    if (type == 0) type = static_cast<int64_t>(static_cast<uint32_t>(fs.f_type));
    // The type was passed through uint32_t first, because a signed 32-bit f_type with its top bit
    // set would sign-extend to a negative number and not match entries such as 0xFF534D42.
    for (int64_t remote : kRemoteTypes)
      if (type == remote) rc = arcE_LOCATION_INVALID;
  }
  xtrFNC_EXIT(KJFN_adiCheckPath, rc);
  return rc;
}

extern "C" ReturnCode adiCheckPathIsLocal(const char *path) noexcept { return adiCheckPath(path); }

// Forces the directory that holds the path's entry. Syncing a file does not by itself make its
// name last, so this follows a creation, rename or removal that must survive a crash.
extern "C" ReturnCode adiSyncParentDir(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_adiSyncParentDir);
  ReturnCode rc = 0;
  char directory[PATH_MAX];
  parent_of(path, directory, sizeof directory);
  int fd;
  do fd = xcsIoOpen(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  while (fd < 0 && errno == EINTR);
  const char *call = "open";
  // A directory already gone has nothing left to make durable: its removal is its parent's entry.
  int e = fd < 0 && errno != ENOENT ? errno : 0;
  if (fd >= 0) {
    if (xcsIoFsync(fd) != 0) {
      e = errno;
      call = "fsync";
    }
    xcsIoClose(fd);
  }
  if (e != 0) {
    report(KJFN_adiSyncParentDir, 1, e, call, path_dump("PathName", directory));
    rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_adiSyncParentDir, rc);
  return rc;
}

namespace {

// The path of a file's replacement; false when it does not fit.
bool replacement_of(const char *path, char *out, size_t room) {
  // snprintf returns the length the whole string would need, so a result equal to the room already
  // means that the last character was cut off.
  return std::snprintf(out, room, "%s%s", path, adiREPLACEMENT_SUFFIX) < static_cast<int>(room);
}

// Writes the buffers from offset 0 of a new descriptor, whole: 0 or the error number (ENOSPC for a
// write that could go no further).
int write_whole(int fd, uint32_t count, const void *const *buffers, const uint32_t *lengths) {
  // Runs on across the buffers, while done starts again for each one: buffers of 100 and 50 bytes
  // are written at 0 and 100. An empty buffer makes no call.
  off_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char *p = static_cast<const char *>(buffers[i]);
    for (uint32_t done = 0; done < lengths[i];) {
      const iovec v{const_cast<char *>(p + done), lengths[i] - done};
      const ssize_t w = xcsIoPwritev(fd, &v, 1, at);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      // A write of 0 bytes sets no errno and would otherwise loop for ever.
      if (w == 0) return ENOSPC;
      done += static_cast<uint32_t>(w);
      at += w;
    }
  }
  return 0;
}

}  // namespace

// Puts new content under an existing name so that a crash leaves the old content or the new, not a
// mixture. The order is fixed: write the replacement, sync it, rename it over the file, sync the
// directory.
extern "C" ReturnCode adiReplaceFile(const char *path, uint32_t count, const void *const *buffers,
                                     const uint32_t *lengths) noexcept {
  xtrFNC_ENTRY(KJFN_adiReplaceFile);
  ReturnCode rc = 0;
  char fresh[PATH_MAX];
  const char *call = nullptr;
  int e = 0;
  int fd = -1;
  if (!replacement_of(path, fresh, sizeof fresh)) {
    call = "open";
    e = ENAMETOOLONG;
  }
  if (call == nullptr) {
    // O_TRUNC reuses a replacement left by an interrupted attempt. O_NOFOLLOW makes the open fail
    // on a symbolic link of that name, so its target is not overwritten.
    do fd = xcsIoOpen(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      call = "open";
      e = errno;
    } else if (fchmod(fd, kFileMode) != 0) {
      call = "chmod";
      e = errno;
    } else if ((e = write_whole(fd, count, buffers, lengths)) != 0) {
      call = "write";
    } else if (xcsIoFsync(fd) != 0) {
      call = "fsync";
      e = errno;
    }
    if (fd >= 0) xcsIoClose(fd);
  }
  // Only a whole and synced replacement takes the file's name: until then the old file stands.
  if (call == nullptr && xcsIoRename(fresh, path) != 0) {
    call = "rename";
    e = errno;
  }
  if (call != nullptr) {
    report(KJFN_adiReplaceFile, 1, e, call, path_dump("PathName", path));
    // The descriptor is already closed here; fd keeps its value only as the sign that the
    // replacement was opened and may be left behind. The file under the real name is not touched.
    if (fd >= 0) xcsIoUnlink(fresh);
    rc = e == ENOSPC || e == EFBIG ? arcE_Q_SPACE_NOT_AVAILABLE : lrcE_UNEXPECTED_ERROR;
  }
  // The rename lasts through a crash only once the directory is synced. If this step fails the
  // call returns an error, although the new content already stands under the name.
  if (rc == 0) rc = adiSyncParentDir(path);
  xtrFNC_EXIT(KJFN_adiReplaceFile, rc);
  return rc;
}

extern "C" ReturnCode adiRemoveReplacement(const char *path) noexcept {
  char fresh[PATH_MAX];
  // A path too long for the suffix returns 0, because adiReplaceFile refuses the same path and so
  // cannot have left a replacement for it.
  return replacement_of(path, fresh, sizeof fresh) ? adiDeleteFile(fresh) : 0u;
}
