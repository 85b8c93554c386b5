/*
 * Opening files in directories that other users can write (see
 * shared_directory_files.h).
 *
 * A new name is taken with O_EXCL, so nothing of another user's is ever
 * created over. An existing name is opened without O_CREAT (a sticky
 * directory's protection of other users' files then does not refuse a file
 * every user shares), with O_NOFOLLOW and O_NONBLOCK: a link fails with ELOOP,
 * a FIFO without a reader with ENXIO, and what does open is checked through
 * its descriptor, so nothing can be swapped in between the check and the use.
 * No locks, no shared state.
 */
#include "unix/linux/shared_directory_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A name that another process creates or removes while we look gets a few
// more tries before the caller is told.
constexpr int kAttempts = 4;

enum class Opened { Acceptable, Refused, Gone };

Opened judge(int fd, xcsFileOwner owner) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Opened::Refused;
  // Removed or replaced (a rename over the name) since it was opened: the name
  // is looked up again.
  if (st.st_nlink == 0) return Opened::Gone;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Opened::Refused;
  switch (owner) {
    case xcsFileOwner::Anyone:
      return Opened::Acceptable;
    case xcsFileOwner::UsOrRoot:
      return st.st_uid == geteuid() || st.st_uid == 0 ? Opened::Acceptable : Opened::Refused;
    case xcsFileOwner::Us:
      return st.st_uid == geteuid() ? Opened::Acceptable : Opened::Refused;
  }
  return Opened::Refused;
}

}  // namespace

int xcsOpenInSharedDirectory(const char *path, int flags, mode_t mode, xcsFileOwner owner,
                             bool *created, int *error) noexcept {
  const int base = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  *created = false;
  *error = 0;
  for (int attempt = 0; fd < 0 && attempt < kAttempts;) {
    fd = open(path, base | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      *created = true;
      break;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EEXIST) {
      *error = e;
      return -1;
    }
    fd = open(path, base);
    if (fd < 0) {
      e = errno;
      if (e == EINTR) continue;
      ++attempt;
      if (e == ENOENT) continue;  // removed since: try to create it again
      *error = e;
      return -1;
    }
    const Opened judged = judge(fd, owner);
    if (judged != Opened::Acceptable) {
      close(fd);
      fd = -1;
      if (judged == Opened::Gone) {
        ++attempt;
        continue;
      }
      *error = EEXIST;
      return -1;
    }
  }
  if (fd < 0) {
    *error = ENOENT;
    return -1;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    *error = errno;
    close(fd);
    return -1;
  }
  return fd;
}
