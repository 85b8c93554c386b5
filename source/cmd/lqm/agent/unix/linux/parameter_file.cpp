/*
 * zlaReadAGParameters (agent_process.h): the agent's one read of the
 * parameter file the controller wrote for it (agent_parameter_file.h).
 *
 * The file is opened without following a link and is believed only when
 * fstat shows a regular file with one link owned by this process's user:
 * the handles in it decide which shared blocks the agent writes to. It is
 * removed only after a complete, well-formed read; a refused file stays for
 * whoever looks into it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent_process.h"
#include "ffst.h"
#include "os_error_reports.h"
#include "paths.h"
#include "trace.h"

namespace {

constexpr uint16_t kFunction = xtrFID_INDEX(KJFN_zlaReadAGParameters);

void corrupt(uint32_t probe, const char *path) {
  xcsFFST(zlaCOMPONENT, kFunction, probe, xecF_E_UNEXPECTED_RC, xcsInserts(0, 0, path),
          xcsDumpList({{"Corrupt Parameters File", path, static_cast<uint32_t>(std::strlen(path))}}), 0, 0);
}

}  // namespace

extern "C" ReturnCode zlaReadAGParameters(const char *directory, const char *prefix, const char *file,
                                          AgentParameters *parameters) noexcept {
  xtrFNC_ENTRY(KJFN_zlaReadAGParameters);
  ReturnCode rc = xecSTOP;
  char path[XCS_MAX_PATH];
  const int n = std::snprintf(path, sizeof path, "%s/qmgrs/%s/%s/%s", prefix, directory, zxaPARAMETERS_DIRECTORY,
                              file);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path || std::strchr(file, '/') != nullptr) {
    // Too long for any path, or not a name in the startprm directory.
    zutFFSTOnOSError(ENAMETOOLONG, zlaCOMPONENT, kFunction, 5, "open", file);
  } else {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
      zutFFSTOnOSError(errno, zlaCOMPONENT, kFunction, 5, "open", path);
    } else if (fstat(fd, &st) != 0) {
      zutFFSTOnOSError(errno, zlaCOMPONENT, kFunction, 5, "fstat", path);
    } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
      corrupt(8, path);
    } else {
      AgentParameters p{};
      ssize_t got;
      do {
        got = read(fd, &p, sizeof p);
      } while (got < 0 && errno == EINTR);
      char extra;
      if (got < 0) {
        zutFFSTOnOSError(errno, zlaCOMPONENT, kFunction, 6, "read", path);
      } else if (got != static_cast<ssize_t>(sizeof p) || read(fd, &extra, 1) != 0) {
        corrupt(7, path);
      } else if (std::memcmp(p.StrucId, zxaPARAMETERS_EYE, 4) != 0) {
        corrupt(8, path);
      } else {
        *parameters = p;
        rc = 0;
      }
    }
    if (fd >= 0) close(fd);
    if (rc == 0 && unlink(path) != 0) xtrPARMS(KJFN_zlaReadAGParameters, 0, "unlink %s: errno %d", path, errno);
  }
  xtrFNC_EXIT(KJFN_zlaReadAGParameters, rc);
  return rc;
}
