// What the benchmarks that talk over loopback TCP share: whole reads and writes
// of a socket, and a listener on a port of the system's choice.
#ifndef BENCH_LOOPBACK_IO_H
#define BENCH_LOOPBACK_IO_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kjmbench {

inline bool read_all(int fd, void *to, size_t n) {
  char *p = static_cast<char *>(to);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
inline bool write_all(int fd, const void *from, size_t n) {
  const char *p = static_cast<const char *>(from);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
// A loopback listener (backlog 1); its port in *port.
inline int listen_loopback(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(fd, 1);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace kjmbench

#endif
