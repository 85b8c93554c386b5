// Loopback TCP for the benchmarks that measure a channel against the bare
// wire: whole reads and writes, a listening socket on a port the system
// chose, and a connected no-delay socket to it.
#ifndef BENCH_LOOPBACK_SOCKETS_H
#define BENCH_LOOPBACK_SOCKETS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace kjmbench {

inline bool read_all(int fd, void *to, size_t n) {
  char *p = static_cast<char *>(to);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    // The queue manager's libraries catch signals (a child's end among them): a read they cut short goes on.
    if (r < 0 && errno == EINTR) continue;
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
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A socket listening on loopback; its port in *port.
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

// The next connection on the listening socket, with no-delay; -1 on failure.
inline int accept_no_delay(int listening) {
  int fd = accept(listening, nullptr, nullptr);
  int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}
// A connection to the loopback port, with no-delay; -1 on failure.
inline int connect_no_delay(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A thread that listens once, accepts one connection with no-delay and runs serve on it; the
// connection is closed when serve returns, and the destructor waits for that.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int fd)> serve) {
    listen_ = listen_loopback(&port_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = accept_no_delay(listen_);
      if (fd < 0) return;
      serve(fd);
      close(fd);
    });
  }
  ~LoopbackPeer() {
    thread_.join();
    close(listen_);
  }
  LoopbackPeer(const LoopbackPeer &) = delete;
  LoopbackPeer &operator=(const LoopbackPeer &) = delete;
  uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kjmbench

#endif
