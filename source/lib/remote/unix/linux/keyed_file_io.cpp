/*
 * The Linux file calls of the keyed record files (keyed_file_io.h). Holds no
 * state. A crash in rfxCreate leaves at most the private file "<path>.<pid>.new",
 * which nothing reads; the next creation by that process id overwrites it.
 */
#include "keyed_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "durable_files.h"
#include "keyed_file/keyed_record_file.h"
#include "product_group.h"

namespace {

// Zero means success to the callers, so a failure that left errno at 0 is reported as EIO.
ReturnCode error_number() { return errno != 0 ? static_cast<ReturnCode>(errno) : static_cast<ReturnCode>(EIO); }

// Takes or drops a lock on the whole file: l_start and l_len stay 0, which reaches to the end
// however far the file grows. The lock belongs to the open file description, so two separate opens
// exclude each other even within one process. The zero fill matters as well, since these commands
// require l_pid to be 0.
ReturnCode set_lock(int fd, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return error_number();
  }
  return 0;
}

// Syncing a file does not make its directory entry durable, so the directory is synced itself.
// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
ReturnCode sync_directory_of(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = xcsIoOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return error_number();
  ReturnCode rc = xcsIoFsync(fd) == 0 ? 0 : error_number();
  xcsIoClose(fd);
  return rc;
}

}  // namespace

// Returns a descriptor or a negative value with errno set, not a ReturnCode. It never creates the
// file; that is left to rfxCreate.
extern "C" int rfxOpen(const char *path, int update) noexcept {
  return xcsIoOpen(path, (update ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
}

extern "C" ReturnCode rfxClose(int fd) noexcept { return xcsIoClose(fd) == 0 ? 0 : error_number(); }

extern "C" ReturnCode rfxReadAt(int fd, int64_t offset, void *buffer, size_t length) noexcept {
  auto *p = static_cast<char *>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, p + done, length - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_number();
    }
    // The file ended before length bytes. This has its own code so that callers can tell it from
    // an I/O error.
    if (n == 0) return rflRC_SHORT_READ;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes both pieces back to back from offset, going on after partial writes. An error can leave a
// part already written.
extern "C" ReturnCode rfxWrite2At(int fd, int64_t offset, const void *first, size_t firstLength,
                                  const void *second, size_t secondLength) noexcept {
  struct iovec iov[2] = {{const_cast<void *>(first), firstLength}, {const_cast<void *>(second), secondLength}};
  // With no second piece its entry is left out, which lets rfxWriteAt pass null.
  int count = secondLength > 0 ? 2 : 1;
  int index = 0;
  while (index < count) {
    ssize_t n = xcsIoPwritev(fd, &iov[index], count - index, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_number();
    }
    if (n == 0) return static_cast<ReturnCode>(EIO);
    offset += n;
    size_t left = static_cast<size_t>(n);
    // Skips the pieces written in full, then trims the one cut short. With lengths 4 and 8 and n =
    // 6, the first is skipped, left becomes 2, and the second goes on at its byte 2 with 6 to go.
    while (index < count && left >= iov[index].iov_len) {
      left -= iov[index].iov_len;
      ++index;
    }
    if (index < count) {
      iov[index].iov_base = static_cast<char *>(iov[index].iov_base) + left;
      iov[index].iov_len -= left;
    }
  }
  return 0;
}

extern "C" ReturnCode rfxWriteAt(int fd, int64_t offset, const void *buffer, size_t length) noexcept {
  return rfxWrite2At(fd, offset, buffer, length, nullptr, 0);
}

extern "C" ReturnCode rfxSync(int fd) noexcept { return xcsIoFsync(fd) == 0 ? 0 : error_number(); }

extern "C" ReturnCode rfxFileSize(int fd, int64_t *size) noexcept {
  struct stat st;
  if (fstat(fd, &st) != 0) return error_number();
  *size = static_cast<int64_t>(st.st_size);
  return 0;
}

// Waits until the lock is free. A write lock needs a descriptor opened for writing, so open the
// file with update set.
extern "C" ReturnCode rfxLock(int fd) noexcept { return set_lock(fd, F_WRLCK); }
extern "C" ReturnCode rfxUnlock(int fd) noexcept { return set_lock(fd, F_UNLCK); }

// The content is written and synced under a private name before link gives it the real one, so no
// reader finds a half-written file at path. A 0 result does not mean that this content is in
// place: an existing file also counts as success.
extern "C" ReturnCode rfxCreate(const char *path, const void *content, size_t length) noexcept {
  std::string target(path);
  std::string fresh = target + "." + std::to_string(static_cast<long>(getpid())) + ".new";
  int fd = xcsIoOpen(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return error_number();
  ReturnCode rc = 0;
  (void)fchmod(fd, 0660);  // whatever the umask
  gid_t gid;
  if (xcsProductGroup(&gid)) (void)fchown(fd, static_cast<uid_t>(-1), gid);  // kept to the creator's group else
  rc = rfxWriteAt(fd, 0, content, length);
  if (rc == 0) rc = rfxSync(fd);
  // Closing can report a late write error, but it must not hide an earlier one.
  if (xcsIoClose(fd) != 0 && rc == 0) rc = error_number();
  // link() refuses to replace, so a file another process made meanwhile (and may have written) stays.
  if (rc == 0 && link(fresh.c_str(), target.c_str()) != 0 && errno != EEXIST) rc = error_number();
  // Only the private name goes; after a successful link the file lives on under the target name.
  xcsIoUnlink(fresh.c_str());
  ReturnCode synced = sync_directory_of(target);
  return rc != 0 ? rc : synced;
}

extern "C" ReturnCode rfxReadKeyFile(const char *path, uint8_t *key, size_t length) noexcept {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // refuses it.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return error_number();
  struct stat st;
  ReturnCode rc = 0;
  if (fstat(fd, &st) != 0)
    rc = error_number();
  else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(length))
    rc = EINVAL;
  else
    rc = rfxReadAt(fd, 0, key, length);
  // The file can shrink between fstat and the read, which then counts as a wrong size too. On
  // failure the key buffer may be partly filled.
  if (rc == rflRC_SHORT_READ) rc = EINVAL;
  close(fd);
  return rc;
}
