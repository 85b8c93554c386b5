// A TCP proxy on loopback that knows the channels' segments: every segment begins with an 8-byte
// prefix whose big-endian word at offset 4 is the whole segment's length, and the proxy forwards
// segment by segment. A rule picks the k-th segment of one direction (optionally only those of one
// segment type) and holds it for a while, cuts both connections before it, resets both (RST, no
// orderly close) or corrupts one byte of it before passing it on. Each rule fires once; later
// connections pass untouched, so a channel that restarts after the fault runs clean.
//
// The proxy runs in the test process on its own threads: one accepts, two per connection copy.
#ifndef KJM_TESTS_SEGMENT_PROXY_H
#define KJM_TESTS_SEGMENT_PROXY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kjmtest {

class SegmentProxy {
 public:
  enum class Action { kHold, kCut, kReset, kCorrupt };
  enum Direction { kToResponder = 0, kToCaller = 1 };
  struct Rule {
    Direction direction;
    int nth;             // 1 for the first matching segment
    int segmentType;     // -1 any; else the byte at offset 9
    Action action;
    uint32_t offset = 0;  // kCorrupt: the byte flipped (cut to the segment)
    int holdMs = 0;       // kHold
  };

  explicit SegmentProxy(uint16_t targetPort) : target_(targetPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 16) != 0) return;
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~SegmentProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    close(listener_);
    std::vector<std::thread> copiers;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
      copiers.swap(copiers_);
    }
    for (auto &t : copiers) t.join();
    for (int fd : sockets_) close(fd);
  }
  SegmentProxy(const SegmentProxy &) = delete;
  SegmentProxy &operator=(const SegmentProxy &) = delete;

  uint16_t port() const { return port_; }
  void Arm(const Rule &rule) {
    std::lock_guard<std::mutex> hold(mutex_);
    rules_.push_back({rule, 0, false});
  }
  // Whether every armed rule has met its segment.
  bool Fired() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto &r : rules_)
      if (!r.fired) return false;
    return true;
  }
  int connections() const { return connections_.load(); }

 private:
  struct Armed {
    Rule rule;
    int seen;
    bool fired;
  };
  struct Pair {
    int from, to, peerFrom, peerTo;  // this direction's ends, and the other direction's
  };

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static bool ReadAll(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
      const ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
      const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      p += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }
  static void Abort(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    shutdown(fd, SHUT_RDWR);
  }

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int caller = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller < 0) continue;
      const int responder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(target_);
      if (connect(responder, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(caller);
        close(responder);
        continue;
      }
      ++connections_;
      std::lock_guard<std::mutex> hold(mutex_);
      sockets_.push_back(caller);
      sockets_.push_back(responder);
      copiers_.emplace_back([this, caller, responder] { Copy(kToResponder, caller, responder); });
      copiers_.emplace_back([this, caller, responder] { Copy(kToCaller, responder, caller); });
    }
  }

  // The rule this segment meets, if one does; counts it for every rule of its direction and type.
  bool Match(Direction d, uint8_t type, Rule *out) {
    std::lock_guard<std::mutex> hold(mutex_);
    bool hit = false;
    for (auto &r : rules_) {
      if (r.fired || r.rule.direction != d || (r.rule.segmentType >= 0 && r.rule.segmentType != type)) continue;
      if (++r.seen == r.rule.nth && !hit) {
        r.fired = true;
        *out = r.rule;
        hit = true;
      }
    }
    return hit;
  }

  void Copy(Direction d, int from, int to) {
    std::vector<uint8_t> segment;
    for (;;) {
      uint8_t prefix[8];
      if (!ReadAll(from, prefix, sizeof prefix)) break;
      const uint32_t length = (uint32_t{prefix[4]} << 24) | (uint32_t{prefix[5]} << 16) |
                              (uint32_t{prefix[6]} << 8) | prefix[7];
      if (length < sizeof prefix || length > (64u << 20)) break;
      segment.assign(prefix, prefix + sizeof prefix);
      segment.resize(length);
      if (!ReadAll(from, segment.data() + sizeof prefix, length - sizeof prefix)) break;
      Rule rule{};
      if (Match(d, length > 9 ? segment[9] : 0, &rule)) {
        if (rule.action == Action::kCut) {
          shutdown(from, SHUT_RDWR);
          shutdown(to, SHUT_RDWR);
          break;
        }
        if (rule.action == Action::kReset) {
          Abort(from);
          Abort(to);
          break;
        }
        if (rule.action == Action::kHold) std::this_thread::sleep_for(std::chrono::milliseconds(rule.holdMs));
        if (rule.action == Action::kCorrupt) segment[std::min<size_t>(rule.offset, length - 1)] ^= 0x5a;
      }
      if (!WriteAll(to, segment.data(), segment.size())) break;
    }
    // One direction ending ends the connection both ways, as a broken network does.
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<Armed> rules_;
  std::vector<int> sockets_;
  std::vector<std::thread> copiers_;
};

}  // namespace kjmtest

#endif
