/*
 * The controller's socket for proofs of identity and its table of claims
 * (peer_identity_table.h), Linux layer.
 *
 * Records (process memory of the controller's main thread, no locks): the
 * listening socket and a descriptor of its directory; the accepted
 * connections whose claim has not arrived yet (at most kPending, each kept at
 * most kPendingSeconds); the claims (at most kClaims; the oldest goes when
 * more come). Each entry holds a pidfd of its process, so that an identity
 * is never carried over to a later process that was given the same id.
 *
 * Nothing here blocks: the socket is non-blocking and drained when a request
 * needs an identity and on every turn of the loop. A sender has sent its
 * claim before its request, so by the time the request is received the
 * claim is in the socket's queue or already read.
 *
 * A controller that dies leaves the socket file; the next start removes it
 * (only a socket: any other file of that name refuses the start).
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "directory_tree.h"
#include "ffst.h"
#include "paths.h"
#include "peer_identity.h"
#include "peer_identity_table.h"
#include "processes.h"
#include "product_group.h"
#include "shared_memory_sets.h"
#include "trace.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

constexpr int kBacklog = 64;
constexpr size_t kPending = 64;
constexpr size_t kClaims = 256;
constexpr time_t kPendingSeconds = 10;
constexpr mode_t kSocketMode = 0666;

struct Pending {
  int Fd = -1;
  int PidFd = -1;
  zxcPeerIdentity Peer{};
  time_t Since = 0;
};

struct Claim {
  bool Used = false;
  HSHMEMB Link{};
  uint32_t BodyLength = 0;
  uint8_t Body[zutIDENTITY_CLAIM_BODY]{};
  zxcPeerIdentity Peer{};
  int PidFd = -1;
  uint64_t Order = 0;
};

int listener = -1;
int directory = -1;
IpcHandle ipcSet{};
Pending pending[kPending];
Claim claims[kClaims];
uint64_t claimOrder = 0;

time_t now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

void close_fd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Whether the process the pidfd pins has ended.
bool has_ended(int pidfd) {
  pollfd p = {pidfd, POLLIN, 0};
  return pidfd < 0 || (poll(&p, 1, 0) != 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0);
}

bool same_link(const HSHMEMB &a, const HSHMEMB &b) { return a.Offset == b.Offset && a.Shmid == b.Shmid; }

// Whether the process's own group list (as the kernel keeps it) holds gid.
bool process_has_group(pid_t pid, gid_t gid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Groups:", 7) != 0) continue;
    for (char *p = line + 7; *p != '\0';) {
      char *end = nullptr;
      const unsigned long g = std::strtoul(p, &end, 10);
      if (end == p) break;
      if (static_cast<gid_t>(g) == gid) found = true;
      p = end;
    }
    break;
  }
  std::fclose(f);
  return found;
}

// The kernel's word on the process at the other end of a connection; false
// when it cannot be pinned or has already gone.
bool identify(int fd, zxcPeerIdentity *peer, int *pidfd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0) return false;
  *pidfd = -1;
  length = sizeof *pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, pidfd, &length) != 0) {
    // An older kernel: the pidfd opened now pins the process only if it is
    // the one that connected, which the start time read while it lives shows.
    *pidfd = static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0));
  }
  if (*pidfd < 0) return false;
  uint64_t start = 0;
  gid_t product = 0;
  const bool hasProduct = xcsProductGroup(&product) != 0;
  const bool groupListed = hasProduct && process_has_group(cred.pid, product);
  // Read from /proc by id: valid only if the pinned process still lived after.
  if (xcsQueryProcessStartTime(cred.pid, &start) != 0 || has_ended(*pidfd)) {
    close_fd(pidfd);
    return false;
  }
  peer->Pid = cred.pid;
  peer->Uid = cred.uid;
  peer->Gid = cred.gid;
  peer->StartTime = start;
  peer->InProductGroup = (hasProduct && (cred.gid == product || groupListed)) || xcsIsProductGroupMember(cred.uid);
  return true;
}

void drop_claim(Claim &c) {
  close_fd(&c.PidFd);
  c.Used = false;
}

void add_claim(const zutIdentityClaim &claim, const zxcPeerIdentity &peer, int pidfd) {
  const HSHMEMB &link = claim.Link;
  Claim *slot = nullptr;
  for (Claim &c : claims) {
    if (!c.Used) {
      slot = &c;
      break;
    }
    if (slot == nullptr || c.Order < slot->Order) slot = &c;
  }
  if (slot->Used) drop_claim(*slot);
  slot->Used = true;
  slot->Link = link;
  slot->BodyLength = claim.BodyLength;
  std::memcpy(slot->Body, claim.Body, claim.BodyLength);
  slot->Peer = peer;
  slot->PidFd = pidfd;
  slot->Order = ++claimOrder;
  xtrPARMS(KJFN_zxcTakePeerIdentity, 0, "claim of link %u.%d by pid %d uid %u", link.Offset, link.Shmid,
           static_cast<int>(peer.Pid), static_cast<unsigned>(peer.Uid));
}

// Reads the claim of one pending connection: true when it is done with.
bool read_claim(Pending &p) {
  zutIdentityClaim claim;
  const ssize_t n = recv(p.Fd, &claim, sizeof claim, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return now() - p.Since > kPendingSeconds;
  if (n == static_cast<ssize_t>(sizeof claim) && std::memcmp(claim.StrucId, zutIDENTITY_CLAIM_EYE, 4) == 0 &&
      claim.Version == zutIDENTITY_CLAIM_VERSION && claim.BodyLength <= zutIDENTITY_CLAIM_BODY &&
      !has_ended(p.PidFd)) {
    add_claim(claim, p.Peer, p.PidFd);
    p.PidFd = -1;
  }
  return true;
}

void finish(Pending &p) {
  close_fd(&p.Fd);
  close_fd(&p.PidFd);
}

// The claim that speaks for the request with this body from link, or null.
Claim *claim_for(HSHMEMB link, const uint8_t *body, uint32_t length) {
  // On the pre-built link only the process attached to it can be the sender.
  const IpcSetHeader *header = nullptr;
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&link, &address) == 0 && address != nullptr) {
    const auto *l = static_cast<const IpcLink *>(address);
    void *h = nullptr;
    // Only a client link of the controller's own set can carry a proved request.
    if (std::memcmp(l->StrucId, "ZCPL", 4) != 0 || l->Kind != zcpLINK_CLIENT || !same_link(l->Header, ipcSet.Header))
      return nullptr;
    if (xcsHSHMEMBtoPTRFn(&l->Header, &h) == 0 && h != nullptr &&
        static_cast<const IpcSetHeader *>(h)->PrebuiltLink.Set.Valid != 0 &&
        same_link(static_cast<const IpcSetHeader *>(h)->PrebuiltLink, link))
      header = static_cast<const IpcSetHeader *>(h);
  }
  if (address == nullptr) return nullptr;
  Claim *found = nullptr;
  uint32_t candidates = 0;
  for (Claim &c : claims) {
    if (!c.Used || !same_link(c.Link, link)) continue;
    if (c.BodyLength != length || std::memcmp(c.Body, body, length) != 0) continue;
    if (has_ended(c.PidFd)) {
      drop_claim(c);
      continue;
    }
    if (header != nullptr) {
      const uint64_t attached = (static_cast<uint64_t>(header->AttachedStartHigh) << 32) | header->AttachedStartLow;
      if (header->AttachedPid != c.Peer.Pid || attached != c.Peer.StartTime) continue;
    }
    ++candidates;
    found = &c;
  }
  return candidates == 1 ? found : nullptr;
}

}  // namespace

extern "C" ReturnCode zxcOpenIdentitySocket(const char *prefix, const char *dirName, IpcHandle set) noexcept {
  xtrFNC_ENTRY(KJFN_zxcOpenIdentitySocket);
  ReturnCode rc = 0;
  char path[XCS_MAX_PATH];
  const char *failed = nullptr;
  zxcCloseIdentitySocket();
  ipcSet = set;
  if (zutCreateRootDirName(prefix, dirName, path, sizeof path) != 0 ||
      std::strlen(path) + sizeof zutIDENTITY_DIRECTORY + 1 > sizeof path) {
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  } else {
    std::strcat(path, "/" zutIDENTITY_DIRECTORY);
    struct stat st;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int n = std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", path, zutIDENTITY_SOCKET);
    if ((directory = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
      failed = "open";
    } else if (fstatat(directory, zutIDENTITY_SOCKET, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               (!S_ISSOCK(st.st_mode) || unlinkat(directory, zutIDENTITY_SOCKET, 0) != 0)) {
      // Only a socket a dead controller left is ours to replace.
      failed = "unlinkat";
      if (!S_ISSOCK(st.st_mode)) errno = EEXIST;
    } else if ((listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) < 0) {
      failed = "socket";
    } else {
      if (n <= 0 || static_cast<size_t>(n) >= sizeof address.sun_path)
        n = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", directory,
                          zutIDENTITY_SOCKET);
      if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        failed = "bind";
      else if (fchmodat(directory, zutIDENTITY_SOCKET, kSocketMode, 0) != 0)
        failed = "fchmodat";
      else if (listen(listener, kBacklog) != 0)
        failed = "listen";
    }
    if (failed != nullptr) {
      xcsFFSTSystemCall(KJFN_zxcOpenIdentitySocket, 1, failed, errno);
      rc = lpiRC_FILE_TREE_CREATION_ERROR;
    }
  }
  if (rc != 0) {
    close_fd(&listener);
    close_fd(&directory);
  }
  xtrFNC_EXIT(KJFN_zxcOpenIdentitySocket, rc);
  return rc;
}

extern "C" void zxcCloseIdentitySocket(void) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCloseIdentitySocket);
  if (listener >= 0 && directory >= 0) unlinkat(directory, zutIDENTITY_SOCKET, 0);
  close_fd(&listener);
  close_fd(&directory);
  for (Pending &p : pending) finish(p);
  for (Claim &c : claims)
    if (c.Used) drop_claim(c);
  xtrFNC_EXIT(KJFN_zxcCloseIdentitySocket, 0);
}

void zxcCollectIdentityClaims() noexcept {
  if (listener < 0) return;
  for (Pending &p : pending)
    if (p.Fd >= 0 && read_claim(p)) finish(p);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    Pending *slot = nullptr;
    for (Pending &p : pending)
      if (p.Fd < 0) {
        slot = &p;
        break;
      }
    // With every slot taken, the oldest waiter makes room: a claim is sent
    // right after the connect, so it has had its chance.
    if (slot == nullptr) {
      slot = &pending[0];
      for (Pending &p : pending)
        if (p.Since < slot->Since) slot = &p;
      finish(*slot);
    }
    slot->Fd = fd;
    slot->Since = now();
    if (!identify(fd, &slot->Peer, &slot->PidFd) || read_claim(*slot)) finish(*slot);
  }
}

bool zxcTakePeerIdentity(HSHMEMB link, const void *body, uint32_t length, zxcPeerIdentity *peer) noexcept {
  xtrFNC_ENTRY(KJFN_zxcTakePeerIdentity);
  zxcCollectIdentityClaims();
  Claim *c = link.Set.Valid != 0 && length <= zutIDENTITY_CLAIM_BODY
                 ? claim_for(link, static_cast<const uint8_t *>(body), length)
                 : nullptr;
  if (c != nullptr) *peer = c->Peer;
  const bool found = c != nullptr;
  // One proof covers one request: every claim of the link is used up.
  for (Claim &k : claims)
    if (k.Used && link.Set.Valid != 0 && same_link(k.Link, link)) drop_claim(k);
  xtrPARMS(KJFN_zxcTakePeerIdentity, 0, "link %u.%d: %s pid %d uid %u", link.Offset, link.Shmid,
           found ? "verified" : "no proof", found ? static_cast<int>(peer->Pid) : 0,
           found ? static_cast<unsigned>(peer->Uid) : 0u);
  xtrFNC_EXIT(KJFN_zxcTakePeerIdentity, found ? 0 : 1);
  return found;
}

bool zxcMayAdministerQueueManager(const zxcPeerIdentity &peer) noexcept {
  return peer.Uid == geteuid() || peer.InProductGroup;
}
