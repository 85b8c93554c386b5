/*
 * The error logs of a queue manager (in its errors directory) and of the machine
 * (in the data root's): AKJERR01.LOG is written, AKJERR02.LOG and AKJERR03.LOG
 * are its predecessors. When 01 is over the size limit, 02 becomes 03 and 01
 * becomes 02 before the entry is written to a new 01.
 *
 * Locks: every writer holds lockf locks on all three files, taken in the order
 * 03, 02, 01 and waiting, from before the size check until after its entry, so
 * that rotation and writing never overlap between processes. Within a process
 * the caller serialises writers by its error-log mutex (record locks do not keep
 * a process's own threads apart).
 *
 * The directories are open to every user: a log is used only when it is a
 * regular file with one link, opened without following a link and without
 * blocking, so a FIFO or link planted under a log's name neither holds every
 * writer in open() nor takes the entries elsewhere. The caller then writes to
 * the next destination (a queue manager's logs give way to the machine's, and
 * the machine's to standard error).
 *
 * Crash: the locks go with the process. A writer killed between the two renames
 * leaves no 02 and the next entry starts a new 01 beside 03; nothing is lost but
 * that writer's entry.
 */
#include "unix/linux/error_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "processes.h"
#include "trace.h"
#include "unix/linux/shared_directory_files.h"

namespace xee {

namespace {

constexpr int kMaxRotations = 10;

void log_name(const char *dir, int number, char *path, size_t length) {
  std::snprintf(path, length, "%s/AKJERR%2.2u.LOG", dir, static_cast<unsigned>(number));
}

void close_all(ErrorLogs *logs) {
  for (int &fd : logs->fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void short_report(uint32_t probe, int error) {
  char text[128], comment[160];
  std::snprintf(comment, sizeof comment, "'%.50s' from %.20s.", strerror_r(error, text, sizeof text),
                probe == 11 || probe == 13 ? "lseek" : "lockf");
  MessageInserts in = xcsInserts(static_cast<uint32_t>(error), 0, comment);
  xcsFFSTS(probe, xecF_E_UNEXPECTED_SYSTEM_RC, &in, nullptr);
}

// One pass: open and lock 03, 02, 01. -1 failure, 0 done, 1 rotated (go again).
int open_pass(const char *dir, bool wide, uint32_t limit, bool report, ErrorLogs *logs) {
  const mode_t mode = wide ? 0666 : 0660;
  char path[XCS_MAX_PATH];
  for (int number = 3; number >= 1; --number) {
    log_name(dir, number, path, sizeof path);
    bool created = false;
    int error = 0;
    int fd = xcsOpenInSharedDirectory(path, O_WRONLY | O_APPEND, mode, xcsFileOwner::Anyone, &created,
                                      &error);
    if (fd < 0) {
      // The locks go first: the report writes to the error logs itself.
      close_all(logs);
      if (report)
        xcsFFSTSystemCall(KJFN_xcsDisplayMessageForSubpool, 1, "open", error,
                          xcsDumpList({{"File Name", path, static_cast<uint32_t>(std::strlen(path))}}));
      return -1;
    }
    logs->fd[number - 1] = fd;
    errno = 0;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
      const int e = errno;
      close_all(logs);
      short_report(11, e);
      return -1;
    }
    int r;
    do {
      errno = 0;
      r = lockf(fd, F_LOCK, 0);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      const int e = errno;
      close_all(logs);
      short_report(10, e);
      return -1;
    }
    logs->locked[number - 1] = end;
    (void)fchmod(fd, mode);  // a log another user made keeps its mode
  }

  // 01 may have been renamed to 02 by the previous holder between our open and
  // our lock; the entry belongs in the file that now bears the name.
  struct stat held, named;
  log_name(dir, 1, path, sizeof path);
  if (fstat(logs->fd[0], &held) != 0) {
    close_all(logs);
    return -1;
  }
  if (lstat(path, &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
    close_all(logs);
    return 1;
  }
  if (static_cast<uint64_t>(held.st_size) <= limit) return 0;

  char from[XCS_MAX_PATH], to[XCS_MAX_PATH];
  for (int number = 2; number >= 1; --number) {
    log_name(dir, number, from, sizeof from);
    log_name(dir, number + 1, to, sizeof to);
    errno = 0;
    if (rename(from, to) != 0 && errno != ENOENT) {
      const int e = errno;
      close_all(logs);
      xcsFFSTSystemCall(KJFN_xcsDisplayMessageForSubpool, 2, "rename", e,
                        xcsDumpList({{"Old File Name", from, static_cast<uint32_t>(std::strlen(from))},
                                     {"New File Name", to, static_cast<uint32_t>(std::strlen(to))}}));
      return -1;
    }
  }
  close_all(logs);
  return 1;
}

}  // namespace

uint32_t ErrorLogLimit() noexcept {
  const char *text = std::getenv("KJMAXERRORLOGSIZE");
  long value = text != nullptr ? std::atol(text) : 0;
  if (value <= 0) return kErrorLogDefaultSize;
  if (value > static_cast<long>(kErrorLogLargestSize)) return kErrorLogLargestSize;
  return static_cast<uint32_t>(value);
}

void ErrorLogDirectory(SubpoolHandle subpool, char *dir, size_t length, bool *wide) noexcept {
  char data[XCS_MAX_PATH];
  bool asked = false;
  *wide = true;
  const bool initialised = CSCtrl != nullptr && CSCtrl->Initialised;
  if (initialised && (subpool.Kind == xcsSUBPOOL_KIND_SHARED ||
                      (subpool.Kind == xcsSUBPOOL_KIND_SYSTEM && CSCtrl->SystemSubpool != nullptr))) {
    uint16_t size = sizeof data;
    if (xcsQueryValueForSubpool(subpool, 6, data, &size) == 0) {
      data[sizeof data - 1] = '\0';
      size_t n = std::strlen(data);
      if (n >= 6 && std::strcmp(data + n - 6, "/@ipcc") == 0) data[n - 6] = '\0';
      asked = std::snprintf(dir, length, "%s/errors", data) < static_cast<int>(length);
      *wide = (subpool.Attributes & 0x100u) != 0;
    }
  }
  if (!asked) {
    *wide = true;
    MachineErrorLogDirectory(dir, length);
  }
  struct stat st;
  if (stat(dir, &st) != 0) {
    const mode_t mode = *wide ? 0777 : 0770;
    if (mkdir(dir, mode) == 0) (void)chmod(dir, mode);
  }
}

void MachineErrorLogDirectory(char *dir, size_t length) noexcept {
  xcsBuildPath(xcsPATH_ERRORS, nullptr, dir, length);
}

ReturnCode OpenFiles(const char *dir, bool wide, bool report, ErrorLogs *logs) noexcept {
  for (int &fd : logs->fd) fd = -1;
  const uint32_t limit = ErrorLogLimit();
  for (int pass = 0; pass < kMaxRotations; ++pass) {
    int r = open_pass(dir, wide, limit, report, logs);
    if (r == 0) return 0;
    if (r < 0) break;
  }
  close_all(logs);
  return xecF_E_UNEXPECTED_SYSTEM_RC;
}

void xeiWrite(ErrorLogs *logs, const char *text, size_t length) noexcept {
  int fd = logs->fd[0];
  errno = 0;
  if (lseek(fd, 0, SEEK_END) < 0) {
    xcsFFSTSystemCall(KJFN_xcsDisplayMessageForSubpool, 3, "lseek", errno);
    return;
  }
  while (length > 0) {
    errno = 0;
    ssize_t w = write(fd, text, length);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      xcsFFSTSystemCall(KJFN_xcsDisplayMessageForSubpool, 3, "write", errno);
      return;
    }
    text += w;
    length -= static_cast<size_t>(w);
  }
}

ReturnCode CloseFiles(ErrorLogs *logs) noexcept {
  ReturnCode rc = 0;
  for (int i = 2; i >= 0; --i) {
    int fd = logs->fd[i];
    if (fd < 0) continue;
    errno = 0;
    if (lseek(fd, logs->locked[i], SEEK_SET) < 0) {
      short_report(13, errno);
      rc = xecF_E_UNEXPECTED_SYSTEM_RC;
    } else {
      errno = 0;
      if (lockf(fd, F_ULOCK, 0) != 0) {
        short_report(12, errno);
        rc = xecF_E_UNEXPECTED_SYSTEM_RC;
      }
    }
  }
  close_all(logs);  // closing releases whatever lock is left
  return rc;
}

}  // namespace xee
