/*
 * The files of first-failure reports: "AKJ%s.%d.FDC" in the data root's errors
 * directory (%s the last five digits of the process id), created 0640 with the
 * product group; the line writer with its retries; the host description; the
 * system-log line.
 *
 * The errors directory is open to every user and the names are predictable:
 * a report goes only into a file it creates, or into one that is a regular
 * file with one link of this user's (or root's); a name taken by anything else
 * (another user's file, a link, a FIFO) is passed over for the next number, so
 * a report and its memory dumps never land where another user can read them.
 *
 * Five digits of a Linux process id are not unique, so two processes can share
 * a report file: each holds a write lock on the whole file (an open-file-
 * description lock, so threads and descriptors of one process do not release
 * it early) for as long as it writes one report, and reports never interleave.
 * A writer that dies leaves a report cut short; the kernel drops its lock.
 */
#include <fcntl.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "ffst_files.h"
#include "paths.h"
#include "product_group.h"
#include "trace.h"
#include "unix/linux/shared_directory_files.h"

namespace {

constexpr int kMaxAttempts = 10;

bool lock_whole_file(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EINVAL) return false;
    // A kernel without open-file-description locks: a process lock will do,
    // since reports of one process are already serialised.
    if (fcntl(fd, F_SETLKW, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, const char *p, size_t n, int *attempts) {
  while (n > 0) {
    if (++*attempts > kMaxAttempts) return false;
    ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      --*attempts;  // progress: only failed or empty writes count
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == ENOSPC) {
      struct timespec pause = {2, 0};
      nanosleep(&pause, nullptr);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

int xcsOpenReportFile(char *path, size_t length) noexcept {
  const unsigned long pid = static_cast<unsigned long>(getpid());
  char digits[16];
  // Fifteen digits with leading zeros, of which the last five name the file.
  std::snprintf(digits, sizeof digits, "%015lu", pid);
  for (int n = 0; n < 20; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "AKJ%s.%d.FDC", digits + 10, n);
    if (xcsBuildPath(xcsPATH_ERRORS, name, path, length) != 0) break;
    bool created = false;
    int error = 0;
    int fd = xcsOpenInSharedDirectory(path, O_WRONLY | O_APPEND, 0640, xcsFileOwner::UsOrRoot,
                                      &created, &error);
    if (fd < 0) continue;
    xcsSetProductAccess(fd, 0640);
    if (lock_whole_file(fd)) return fd;
    close(fd);
  }
  if (length > 0) path[0] = '\0';
  return -1;
}

void xcsCloseReportFile(int fd) noexcept {
  if (fd >= 0) close(fd);  // closing the description drops its lock
}

bool xcsWriteReportLine(int fd, const char *line, size_t length) noexcept {
  int attempts = 0;
  return write_all(fd, line, length, &attempts) && write_all(fd, "\n", 1, &attempts);
}

void xcsHostDescription(char *buffer, size_t length) noexcept {
  struct utsname u;
  if (uname(&u) != 0) {
    std::snprintf(buffer, length, "Unknown");
    return;
  }
  char text[1024];
  if (std::strcmp(u.sysname, "AIX") == 0)
    std::snprintf(text, sizeof text, "%s (%s %s.%s)", u.nodename, u.sysname, u.version, u.release);
  else if (std::strcmp(u.sysname, "Linux") == 0 || std::strcmp(u.sysname, "SunOS") == 0 ||
           std::strcmp(u.sysname, "HP-UX") == 0)
    std::snprintf(text, sizeof text, "%s (%s %s)", u.nodename, u.sysname, u.release);
  else
    std::snprintf(text, sizeof text, "%s (%s Unknown)", u.nodename, u.sysname);
  std::snprintf(buffer, length, "%.256s", text);
}

extern "C" ReturnCode xcsReportError(uint16_t, uint16_t, uint32_t, const char *path,
                                     uint16_t) noexcept {
  xtrCEI_ENTRY(KJFN_xcsReportError);
  openlog("Veltrane", LOG_CONS, LOG_USER);
  syslog(LOG_ERR, "FFST record created in %s", path != nullptr ? path : "");
  closelog();
  xtrCEI_EXIT(KJFN_xcsReportError, 0);
  return 0;
}
