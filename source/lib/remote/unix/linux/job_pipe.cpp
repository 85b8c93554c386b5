/*
 * The job pipe over abstract-namespace Unix-domain stream sockets, with the
 * kernel's word on who is at the other end (job_pipe.h).
 *
 * State: the product user's id, looked up once (a process that never asks
 * never looks). No locks; nothing to repair after a crash.
 */
#include "unix/linux/job_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "restricted_mode.h"

namespace {

// A process id of 1234 gives "kjm.jobpipe.1234". Both ends build the name from this one format, so
// a client needs nothing but the server's process id to find it.
constexpr const char *kNameFormat = "kjm.jobpipe.%ld";

// The address of a job pipe: the abstract namespace begins with a zero byte, and its length
// is what tells the kernel where the name ends.
socklen_t address_of(int32_t pid, struct sockaddr_un *address) {
  // The zero fill also supplies the leading zero byte of sun_path, because the name is copied in
  // from the second byte on.
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  char name[rrlJOB_PIPE_NAME_LENGTH];
  rrlJobPipeName(pid, name);
  const size_t length = std::strlen(name);
  std::memcpy(address->sun_path + 1, name, length);
  // For the 16-character name "kjm.jobpipe.1234" this is 2 + 1 + 16 = 19. Passing sizeof *address
  // instead would make the trailing zeros part of the name, and a peer that counts exactly would
  // not find it.
  return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + length);
}

// The outcome of the first call is kept for the life of the process, a failed lookup included. A
// uid of 0 is also root's, so callers must look at *known before they compare.
uid_t product_uid(bool *known) {
  static std::once_flag once;
  static uid_t uid = 0;
  static bool found = false;
  std::call_once(once, [] {
    struct passwd entry, *result = nullptr;
    char buffer[1024];
    if (getpwnam_r(xgrPRODUCT_USER_NAME, &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr) {
      uid = result->pw_uid;
      found = true;
    }
  });
  *known = found;
  return uid;
}

// For a Unix-domain stream socket the kernel records these credentials at connect and listen time.
// The client therefore sees the process that called listen, and the server sees the one that
// called connect.
bool peer_of(int fd, struct ucred *cred) {
  socklen_t length = sizeof *cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &length) == 0 && length == sizeof *cred;
}

}  // namespace

extern "C" void rrlJobPipeName(int32_t pid, char name[rrlJOB_PIPE_NAME_LENGTH]) noexcept {
  std::snprintf(name, rrlJOB_PIPE_NAME_LENGTH, kNameFormat, static_cast<long>(pid));
}

// The name stays taken while the socket is open, so a second call in the same process fails at
// "bind" with EADDRINUSE. *step is set only on failure.
extern "C" int rrlJobPipeListen(int *fd, const char **step) noexcept {
  *fd = -1;
  int s = -1;
  do s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  while (s < 0 && errno == EINTR);
  if (s < 0) {
    *step = "socket";
    return errno;
  }
  struct sockaddr_un address;
  const socklen_t length = address_of(static_cast<int32_t>(getpid()), &address);
  int rc = 0;
  do rc = bind(s, reinterpret_cast<struct sockaddr *>(&address), length);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(s);
    *step = "bind";
    return error;
  }
  do rc = listen(s, 5);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    close(s);
    *step = "listen";
    return error;
  }
  *fd = s;
  return 0;
}

extern "C" int rrlJobPipeAccept(int listenFd, int *fd) noexcept {
  int s = -1;
  // ECONNABORTED means that one client gave up before it was accepted; the listener is still good,
  // so the wait goes on.
  do s = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  while (s < 0 && (errno == EINTR || errno == ECONNABORTED));
  *fd = s;
  return s < 0 ? errno : 0;
}

extern "C" int rrlJobPipeConnect(int32_t pid, int *fd, const char **step) noexcept {
  *fd = -1;
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *step = "socket";
    return errno;
  }
  struct sockaddr_un address;
  const socklen_t length = address_of(pid, &address);
  int rc = 0;
  do rc = connect(s, reinterpret_cast<struct sockaddr *>(&address), length);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    close(s);
    *step = "connect";
    return error;
  }
  // The name is guessable: only the process it is named after may answer on it.
  struct ucred cred;
  // Unreadable credentials count as a mismatch. The check comes before *fd is set, so the caller
  // never holds a connection to another process.
  if (!peer_of(s, &cred) || cred.pid != pid) {
    close(s);
    *step = "connect";
    return EPERM;
  }
  *fd = s;
  return 0;
}

// *uid is filled in as soon as the credentials are read, so a caller has it for a refused peer
// too; it is left untouched when they cannot be read.
extern "C" int rrlJobPeerAllowed(int fd, uint32_t *uid) noexcept {
  struct ucred cred;
  if (!peer_of(fd, &cred)) return 0;
  *uid = cred.uid;
  bool known = false;
  const uid_t product = product_uid(&known);
  return cred.uid == 0 || cred.uid == geteuid() || (known && cred.uid == product) ? 1 : 0;
}

// A stream may deliver 8 bytes as 3 and then 5, so the loop asks for the rest each time. End of
// file after a partial read is also -1, and the bytes already read are not reported.
extern "C" int32_t rrlReadn(int fd, void *buffer, uint32_t count) noexcept {
  auto *p = static_cast<uint8_t *>(buffer);
  uint32_t got = 0;
  while (got < count) {
    const ssize_t n = read(fd, p + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(got);
}

extern "C" int32_t rrlWriten(int fd, const void *buffer, uint32_t count) noexcept {
  const auto *p = static_cast<const uint8_t *>(buffer);
  uint32_t put = 0;
  while (put < count) {
    // send with MSG_NOSIGNAL turns a vanished partner into an EPIPE error instead of a SIGPIPE
    // that could end the process. It works on sockets only. After a -1, part of the data may
    // already have been sent.
    const ssize_t n = send(fd, p + put, count - put, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    put += static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(put);
}

extern "C" void rrlJobPipeClose(int fd) noexcept {
  if (fd >= 0) close(fd);
}

// This acts on the socket, not the descriptor: duplicates from rrlDuplicateSocket see the end too,
// and each descriptor must still be closed.
extern "C" void rrlShutdownSocket(int fd) noexcept {
  if (fd < 0) return;
  struct linger l = {1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  (void)shutdown(fd, SHUT_RDWR);
}

extern "C" int rrlDuplicateSocket(int fd) noexcept { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0); }
