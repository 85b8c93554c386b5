// A loopback TCP proxy between a client and a listener that reads each
// transmission segment whole, counts the segments of each type going each
// way, and ends both connections at the segment a test names: the first one of
// a type in one direction, before it is passed on (type 0: never). Everything
// before that segment goes through unchanged. Each connection has a thread
// of its own; only the first segment of the type is cut, on whichever
// connection carries it first.
#ifndef KJM_TESTS_CONTROL_CUTTING_PROXY_H
#define KJM_TESTS_CONTROL_CUTTING_PROXY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kjmtest {

class CuttingProxy {
 public:
  enum Direction { kToServer = 0, kToClient = 1 };

  // Cuts at the first segment of the type going the direction; the proxy listens on port().
  CuttingProxy(uint16_t serverPort, Direction direction, uint8_t type)
      : server_(serverPort), direction_(direction), type_(type) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listen_, 4) == 0) {
      socklen_t l = sizeof a;
      getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &l);
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  CuttingProxy(const CuttingProxy &) = delete;
  CuttingProxy &operator=(const CuttingProxy &) = delete;

  uint16_t port() const { return port_; }
  // True once the cut was made.
  bool cut() const { return cut_; }
  // The segments of the type passed on in the direction.
  int Seen(Direction direction, uint8_t type) const { return seen_[direction][type]; }

 private:
  static constexpr size_t kHeader = 28;

  // The next whole segment on the socket into *segment; false at its end.
  static bool ReadSegment(int fd, std::string *segment) {
    segment->assign(kHeader, '\0');
    if (!ReadAll(fd, segment->data(), kHeader)) return false;
    const auto *h = reinterpret_cast<const uint8_t *>(segment->data());
    const uint32_t length = (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7];
    if (length < kHeader || length > (64u << 20)) return false;
    segment->resize(length);
    return ReadAll(fd, segment->data() + kHeader, length - kHeader);
  }
  static bool ReadAll(int fd, char *to, size_t n) {
    while (n > 0) {
      const ssize_t r = read(fd, to, n);
      if (r <= 0) return false;
      to += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool WriteAll(int fd, const std::string &s) {
    for (size_t at = 0; at < s.size();) {
      const ssize_t w = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    return true;
  }
  int Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
  }
  // Each connection relayed on a thread of its own; they end with the proxy.
  void Serve() {
    std::vector<std::thread> relays;
    for (int client; (client = Accept()) >= 0;) {
      relays.emplace_back([this, client] {
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server_);
        if (connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) Relay(client, server);
        close(server);
        close(client);
      });
    }
    for (std::thread &t : relays) t.join();
  }
  // Segments both ways until either end closes or the cut.
  void Relay(int client, int server) {
    const int from[2] = {client, server}, to[2] = {server, client};
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int d = 0; d < 2; ++d) {
        if ((p[d].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        std::string segment;
        if (!ReadSegment(from[d], &segment)) return;
        if (type_ != 0 && d == direction_ && static_cast<uint8_t>(segment[9]) == type_ && !cut_.exchange(true)) return;
        ++seen_[d][static_cast<uint8_t>(segment[9])];
        if (!WriteAll(to[d], segment)) return;
      }
    }
  }

  uint16_t server_;
  Direction direction_;
  uint8_t type_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, cut_{false};
  std::atomic<int> seen_[2][256] = {};
  std::thread thread_;
};

}  // namespace kjmtest

#endif
