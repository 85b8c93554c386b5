/*
 * zxcCreateParmFile (agent_pool.h): the agent parameter file
 * (agent_parameter_file.h) in the queue manager's startprm directory.
 *
 * Whatever has the file's name already (an old file of the same number, or
 * something planted there) is unlinked first and the file is created with
 * O_EXCL|O_NOFOLLOW, so the write never goes through a link; mode 0600 keeps
 * the handles from other users. The file lives only until the agent has read
 * it, so it is not synced. A crash in the middle leaves a partial file that
 * the agent refuses and the next agent of that number replaces.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent_parameter_file.h"
#include "agent_pool.h"
#include "ec_resources.h"
#include "os_error_reports.h"
#include "paths.h"
#include "status_files.h"
#include "trace.h"

extern "C" ReturnCode zxcCreateParmFile(const char *fileName, ECAnchor *ec, const AgentAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCreateParmFile);
  ReturnCode rc = 0;
  constexpr uint16_t kFunction = xtrFID_INDEX(KJFN_zxcCreateParmFile);
  const SessionAnchor *session = zxcSessionAnchorOf(ec);
  char tail[64], path[XCS_MAX_PATH];
  std::snprintf(tail, sizeof tail, "%s/%s", zxaPARAMETERS_DIRECTORY, fileName);
  AgentParameters p{};
  std::memcpy(p.StrucId, zxaPARAMETERS_EYE, 4);
  p.AnchorSet = anchor->OwnSet;
  p.AnchorBlock = anchor->OwnBlock;
  p.SessionSet = ec->SessionSet;
  if (zxcQueueManagerPath(session->Prefix, session->DirName, tail, path, sizeof path) != 0) {
    zutFFSTOnOSError(ENAMETOOLONG, 34, kFunction, 20, "open", tail);
    rc = xecSTOP;
  } else {
    if (unlink(path) != 0 && errno != ENOENT) xtrPARMS(KJFN_zxcCreateParmFile, 0, "unlink %s: errno %d", path, errno);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      zutFFSTOnOSError(errno, 34, kFunction, 20, "open", path);
      rc = xecSTOP;
    } else {
      ssize_t written;
      do {
        written = write(fd, &p, sizeof p);
      } while (written < 0 && errno == EINTR);
      if (written != static_cast<ssize_t>(sizeof p)) {
        zutFFSTOnOSError(written < 0 ? errno : EIO, 34, kFunction, 21, "write", path);
        rc = xecSTOP;
      }
      if (close(fd) != 0 && rc == 0) {
        zutFFSTOnOSError(errno, 34, kFunction, 22, "close", path);
        rc = xecSTOP;
      }
      if (rc != 0) unlink(path);
    }
  }
  xtrFNC_EXIT(KJFN_zxcCreateParmFile, rc);
  return rc;
}
