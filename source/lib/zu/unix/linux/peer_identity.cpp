/*
 * The sender's side of the proof of identity (peer_identity.h), Linux layer.
 *
 * No shared records and no locks: one socket per proof, owned by the caller
 * until zutEndIdentityProof. A path longer than a socket address can hold is
 * reached through the directory's descriptor (/proc/self/fd/N/zxcident), so
 * the depth of the data path never matters. Every wait is bounded: the
 * connect is non-blocking and retried for at most a few seconds while the
 * controller's backlog is full.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "directory_tree.h"
#include "paths.h"
#include "peer_identity.h"
#include "trace.h"

namespace {

constexpr int kConnectTries = 200;            // 10 ms apart: two seconds at most
constexpr long kRetryNanoseconds = 10000000;

// The address of the socket in dirFd's directory, by the descriptor when the
// whole path would not fit.
bool socket_address(const char *directory, int dirFd, sockaddr_un *address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  int n = std::snprintf(address->sun_path, sizeof address->sun_path, "%s/%s", directory, zutIDENTITY_SOCKET);
  if (n > 0 && static_cast<size_t>(n) < sizeof address->sun_path) return true;
  n = std::snprintf(address->sun_path, sizeof address->sun_path, "/proc/self/fd/%d/%s", dirFd, zutIDENTITY_SOCKET);
  return n > 0 && static_cast<size_t>(n) < sizeof address->sun_path;
}

}  // namespace

extern "C" ReturnCode zutProveIdentity(const char *prefix, const char *dirName, HSHMEMB link, const void *body,
                                       uint32_t length, int *fd) noexcept {
  xtrFNC_ENTRY(KJFN_zutProveIdentity);
  ReturnCode rc = 0;
  int s = -1, dirFd = -1;
  if (fd != nullptr) *fd = -1;
  char directory[XCS_MAX_PATH];
  sockaddr_un address;
  if (length > zutIDENTITY_CLAIM_BODY || (length != 0 && body == nullptr)) {
    rc = KJRC_UNEXPECTED_ERROR;
  } else if (fd == nullptr || zutCreateRootDirName(prefix, dirName, directory, sizeof directory) != 0 ||
      std::strlen(directory) + sizeof zutIDENTITY_DIRECTORY + 1 > sizeof directory) {
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  } else {
    std::strcat(directory, "/" zutIDENTITY_DIRECTORY);
    dirFd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // No directory: no queue manager of this tree can be listening, nor start to.
    if (dirFd < 0) rc = lpiRC_FILE_TREE_CREATION_ERROR;
    else if (s < 0 || !socket_address(directory, dirFd, &address)) rc = KJRC_Q_MGR_NOT_AVAILABLE;
  }
  if (rc == 0) {
    // A full backlog refuses at once (EAGAIN): the controller drains it each turn.
    int r = -1;
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
      r = connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address);
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
      const timespec pause = {0, kRetryNanoseconds};
      nanosleep(&pause, nullptr);
    }
    zutIdentityClaim claim;
    std::memset(&claim, 0, sizeof claim);
    std::memcpy(claim.StrucId, zutIDENTITY_CLAIM_EYE, 4);
    claim.Version = zutIDENTITY_CLAIM_VERSION;
    claim.Link = link;
    claim.BodyLength = length;
    if (length != 0) std::memcpy(claim.Body, body, length);
    if (r != 0 || send(s, &claim, sizeof claim, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof claim)) {
      xtrPARMS(KJFN_zutProveIdentity, 0, "%s: errno %d", directory, errno);
      rc = KJRC_Q_MGR_NOT_AVAILABLE;
    }
  }
  if (dirFd >= 0) close(dirFd);
  if (rc == 0) {
    *fd = s;
  } else if (s >= 0) {
    close(s);
  }
  xtrFNC_EXIT(KJFN_zutProveIdentity, rc);
  return rc;
}

extern "C" void zutEndIdentityProof(int fd) noexcept {
  if (fd >= 0) close(fd);
}
