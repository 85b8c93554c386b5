/*
 * Key files of semaphore sets (semaphore_key_files.h): made for a new set by
 * xllGetSemSet, read by the purge.
 *
 * "ssem" is open to every user, so any name there may be a link, a FIFO or a
 * file of someone else's. The creator never writes or changes the mode of
 * anything but a regular file of its own; the purge derives the key from the
 * file it opened (never by following a link) and removes a set only when the
 * file and the set agree on who made what (see xllSetOfKeyFile).
 *
 * No locks: the creator holds its family's guard semaphore, the purge runs
 * under the machine-wide subpools lock.
 *
 * Crash: a creator killed between its set's creation and the record leaves a
 * file without a record; the purge removes the file and leaves the set, which
 * then outlives the subpool (ipcrm removes it). A creator killed before its
 * set exists leaves an empty file, which the purge removes.
 */
#include "unix/linux/semaphore_key_files.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common_services.h"
#include "unix/linux/shared_directory_files.h"

namespace {

union SemControl {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int xllCreateKeyFile(const char *file, mode_t mode, int *error) noexcept {
  bool created = false;
  int fd = xcsOpenInSharedDirectory(file, O_WRONLY, mode, xcsFileOwner::Us, &created, error);
  if (fd < 0 && *error != ENOENT) {
    // Not a file of ours: it goes (a link itself, never what it names), and the
    // name is made afresh.
    errno = 0;
    if (unlink(file) != 0 && errno != ENOENT) {
      *error = errno;
      return -1;
    }
    fd = xcsOpenInSharedDirectory(file, O_WRONLY, mode, xcsFileOwner::Us, &created, error);
  }
  if (fd >= 0 && !created && ftruncate(fd, 0) != 0) {
    *error = errno;
    close(fd);
    fd = -1;
  }
  return fd;
}

int xllRecordKeyFile(int fd, int32_t key, int32_t semid, uint32_t sems) noexcept {
  SemaphoreKeyRecord r;
  std::memcpy(r.StrucId, xllKEY_FILE_EYE, 4);
  r.Key = key;
  r.SemId = semid;
  r.Sems = sems;
  for (;;) {
    errno = 0;
    ssize_t w = pwrite(fd, &r, sizeof r, 0);
    if (w == static_cast<ssize_t>(sizeof r)) return 0;
    if (w < 0 && errno == EINTR) continue;
    return w < 0 ? errno : ENOSPC;
  }
}

xllKeySet xllSetOfKeyFile(const char *file, int32_t *key, int *semid, int *error) noexcept {
  *key = -1;
  *semid = -1;
  *error = 0;
  struct stat named;
  if (lstat(file, &named) != 0) {
    *error = errno;
    return *error == ENOENT ? xllKeySet::NoFile : xllKeySet::Failed;
  }
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1) return xllKeySet::NotOurs;
  int fd = open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return xllKeySet::NoFile;
    if (e == ELOOP || e == ENXIO || e == EACCES || e == EPERM) return xllKeySet::NotOurs;
    *error = e;
    return xllKeySet::Failed;
  }
  struct stat held;
  SemaphoreKeyRecord r;
  const bool readable = fstat(fd, &held) == 0 && same_file(named, held) && S_ISREG(held.st_mode) &&
                        held.st_nlink == 1 && pread(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
  *key = readable ? xcsFtokOfFd(fd, 'S') : -1;
  close(fd);
  if (!readable || *key == -1 || std::memcmp(r.StrucId, xllKEY_FILE_EYE, 4) != 0 || r.Key != *key)
    return xllKeySet::NotOurs;

  errno = 0;
  const int id = semget(*key, 0, 0);
  if (id < 0) {
    const int e = errno;
    if (e == ENOENT) return xllKeySet::NoSet;
    if (e == EACCES) return xllKeySet::NotOurs;
    *error = e;
    return xllKeySet::Failed;
  }
  struct semid_ds ds;
  SemControl arg;
  arg.buf = &ds;
  errno = 0;
  if (semctl(id, 0, IPC_STAT, arg) != 0) {
    const int e = errno;
    if (e == EINVAL || e == EIDRM) return xllKeySet::NoSet;  // removed meanwhile
    if (e == EACCES) return xllKeySet::NotOurs;
    *error = e;
    return xllKeySet::Failed;
  }
  if (id != r.SemId || ds.sem_perm.__key != *key || ds.sem_nsems != r.Sems || ds.sem_perm.cuid != held.st_uid)
    return xllKeySet::NotOurs;
  *semid = id;
  return xllKeySet::Ours;
}
