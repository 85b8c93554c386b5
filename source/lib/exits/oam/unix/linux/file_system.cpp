/*
 * File-system calls of the authority files on Linux (file_system.h). A
 * removal is durable once the directory is synced; a crash before that
 * leaves the file, which the next delete of the object removes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_system.h"

int zfuRemoveFile(const char *path) {
  if (unlink(path) != 0) return errno;
  const std::string file = path;
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = fsync(fd) != 0 ? errno : 0;
  close(fd);
  return error;
}

bool zfuFileExists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

int zfuRestrictMode(FILE *file) { return fchmod(fileno(file), 0660) != 0 ? errno : 0; }
