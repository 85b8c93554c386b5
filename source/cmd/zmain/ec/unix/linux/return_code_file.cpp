/*
 * The return-code file "startprm/ECRC" (status_files.h), Linux layer.
 *
 * The file is the 4 bytes of the code as this machine stores it, written
 * with one write over a truncated file. A reader that finds fewer than 4
 * bytes (a controller that died while writing) takes it for no file; of a
 * longer one it takes the first 4, as the start command does. Only
 * the controller writes it, once, at its end; only the start command removes
 * it, before the controller starts, so no lock is needed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "paths.h"
#include "status_files.h"
#include "trace.h"

namespace {

constexpr mode_t kMode = 0664;

bool path_of(const char *prefix, const char *dirName, char *path, size_t length) {
  return zxcQueueManagerPath(prefix, dirName, zxcRETURN_CODE_FILE, path, length) == 0;
}

}  // namespace

extern "C" ReturnCode zxcWriteECRC(const char *prefix, const char *dirName, ReturnCode code) noexcept {
  xtrFNC_ENTRY(KJFN_zxcWriteECRC);
  ReturnCode rc = lpiRC_FILE_ERROR;
  char path[XCS_MAX_PATH];
  if (path_of(prefix, dirName, path, sizeof path)) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMode);
    if (fd >= 0) {
      unsigned char bytes[zxcRETURN_CODE_LENGTH];
      std::memcpy(bytes, &code, sizeof bytes);
      ssize_t n;
      do {
        n = write(fd, bytes, sizeof bytes);
      } while (n < 0 && errno == EINTR);
      if (close(fd) == 0 && n == static_cast<ssize_t>(sizeof bytes)) rc = 0;
    }
    xtrPARMS(KJFN_zxcWriteECRC, 0, "%s rc %x errno %d", path, code, rc == 0 ? 0 : errno);
  }
  xtrFNC_EXIT(KJFN_zxcWriteECRC, rc);
  return rc;
}

extern "C" ReturnCode zxcReadECRC(const char *prefix, const char *dirName, ReturnCode *code) noexcept {
  xtrFNC_ENTRY(KJFN_zxcReadECRC);
  ReturnCode rc = lpiRC_FILE_ERROR;
  char path[XCS_MAX_PATH];
  if (code != nullptr && path_of(prefix, dirName, path, sizeof path)) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      unsigned char bytes[zxcRETURN_CODE_LENGTH];
      size_t got = 0;
      for (ssize_t n = 1; n > 0 && got < sizeof bytes;) {
        n = read(fd, bytes + got, sizeof bytes - got);
        if (n > 0) got += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR) n = 1;
      }
      (void)close(fd);
      if (got == sizeof bytes) {
        std::memcpy(code, bytes, zxcRETURN_CODE_LENGTH);
        rc = 0;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zxcReadECRC, rc);
  return rc;
}

extern "C" ReturnCode zxcRemoveECRC(const char *prefix, const char *dirName) noexcept {
  xtrFNC_ENTRY(KJFN_zxcRemoveECRC);
  ReturnCode rc = lpiRC_FILE_ERROR;
  char path[XCS_MAX_PATH];
  if (path_of(prefix, dirName, path, sizeof path) && (unlink(path) == 0 || errno == ENOENT)) rc = 0;
  xtrFNC_EXIT(KJFN_zxcRemoveECRC, rc);
  return rc;
}
