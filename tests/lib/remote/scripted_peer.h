// A channel partner played from a script over loopback TCP: it listens (or
// calls a listening port), then runs its steps in order on a thread of its own,
// segment by segment: send these bytes, expect a segment that a check accepts,
// answer from what was received, stay silent, close. What it got and every
// step that did not go as scripted are kept for the test to look at, so a
// peer never throws or asserts on its own thread.
#ifndef TESTS_REMOTE_SCRIPTED_PEER_H
#define TESTS_REMOTE_SCRIPTED_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "ebcdic_partner.h"

namespace channeltest {

// Little-endian integers of a segment built by this system's byte order 2.
inline uint32_t Le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= s.size()) std::memcpy(&v, s.data() + at, 4);
  return v;
}
inline uint16_t Le16(const std::string &s, size_t at) {
  uint16_t v = 0;
  if (at + 2 <= s.size()) std::memcpy(&v, s.data() + at, 2);
  return v;
}
inline uint8_t Byte(const std::string &s, size_t at) { return at < s.size() ? static_cast<uint8_t>(s[at]) : 0; }
inline void PutLe32(std::string &s, size_t at, uint32_t v) {
  if (s.size() < at + 4) s.resize(at + 4, '\0');
  std::memcpy(&s[at], &v, 4);
}
inline void PutLe16(std::string &s, size_t at, uint16_t v) {
  if (s.size() < at + 2) s.resize(at + 2, '\0');
  std::memcpy(&s[at], &v, 2);
}
// Writes the big-endian segment length at offset 4 from the string's size.
inline std::string WithLength(std::string s) {
  if (s.size() < 8) s.resize(8, '\0');
  const uint32_t n = static_cast<uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}

// A check of one received segment: true when it matches; otherwise why it did not.
using SegmentCheck = std::function<bool(const std::string &segment, std::string *why)>;
// Bytes to send, made from everything received so far.
using Answer = std::function<std::string(const std::vector<std::string> &received)>;

class ScriptedPeer {
 public:
  ScriptedPeer() = default;
  ~ScriptedPeer() { Join(); }
  ScriptedPeer(const ScriptedPeer &) = delete;
  ScriptedPeer &operator=(const ScriptedPeer &) = delete;

  // ---- the script ----
  ScriptedPeer &Send(std::string bytes) {
    steps_.push_back({Step::kSend, std::move(bytes), nullptr, nullptr, 0, ""});
    return *this;
  }
  ScriptedPeer &Reply(Answer answer) {
    steps_.push_back({Step::kReply, "", nullptr, std::move(answer), 0, ""});
    return *this;
  }
  ScriptedPeer &Expect(std::string what, SegmentCheck check = nullptr) {
    steps_.push_back({Step::kExpect, "", std::move(check), nullptr, 0, std::move(what)});
    return *this;
  }
  // The partner must close within the time.
  ScriptedPeer &ExpectClosed(int ms = 10000) {
    steps_.push_back({Step::kExpectClosed, "", nullptr, nullptr, ms, "the end of the stream"});
    return *this;
  }
  ScriptedPeer &Pause(int ms) {
    steps_.push_back({Step::kPause, "", nullptr, nullptr, ms, ""});
    return *this;
  }
  ScriptedPeer &Close() {
    steps_.push_back({Step::kClose, "", nullptr, nullptr, 0, ""});
    return *this;
  }

  // ---- running it ----
  // Listens on a loopback port of the system's choice and plays the script to the first caller.
  void Listen() {
    listener_ = std::make_unique<Listener>();
    port_ = listener_->port();
    thread_ = std::thread([this] {
      pollfd p{listener_->fd(), POLLIN, 0};
      if (poll(&p, 1, timeoutMs_) <= 0) return Fail("no caller came");
      fd_ = listener_->Accept();
      Play();
    });
  }
  // Calls a listening loopback port and plays the script.
  void Call(uint16_t port) {
    thread_ = std::thread([this, port] {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return Fail("cannot call the port");
      Play();
    });
  }
  // Plays the script on a connected socket it then owns (a socketpair end, an accepted socket).
  void Adopt(int fd) {
    fd_ = fd;
    thread_ = std::thread([this] { Play(); });
  }
  // Waits for the script to end; true when every step went as scripted.
  bool Join() {
    if (thread_.joinable()) thread_.join();
    return Failures().empty();
  }

  uint16_t port() const { return port_; }
  std::string Name() const { return "127.0.0.1(" + std::to_string(port_) + ")"; }
  // How long a step waits for bytes before it fails.
  void SetTimeout(int ms) { timeoutMs_ = ms; }

  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }
  std::string Failures() {
    std::lock_guard<std::mutex> g(mutex_);
    return failures_;
  }

 private:
  struct Step {
    enum Kind { kSend, kReply, kExpect, kExpectClosed, kPause, kClose } kind;
    std::string bytes;
    SegmentCheck check;
    Answer answer;
    int ms;
    std::string what;
  };

  void Fail(const std::string &why) {
    std::lock_guard<std::mutex> g(mutex_);
    failures_ += why + "\n";
  }

  // 1 read, 0 end of stream, -1 time-out or error.
  int ReadFully(char *to, size_t n, int ms) {
    size_t got = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
      ssize_t r = read(fd_, to + got, n - got);
      if (r == 0) return 0;
      if (r < 0) return -1;
      got += static_cast<size_t>(r);
    }
    return 1;
  }

  // One whole segment as the length at offset 4 gives it; an empty string at the end of the stream.
  int ReadSegment(std::string *segment, int ms) {
    std::string s(8, '\0');
    int r = ReadFully(&s[0], 8, ms);
    if (r <= 0) return r;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>(s[4 + i]);
    if (n < 8 || n > (1u << 20)) {
      *segment = s;
      return 1;  // the check sees the bad header
    }
    s.resize(n);
    r = ReadFully(&s[8], n - 8, ms);
    if (r <= 0) return r;
    *segment = std::move(s);
    return 1;
  }

  void Write(const std::string &bytes) {
    size_t put = 0;
    while (put < bytes.size()) {
      ssize_t w = send(fd_, bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
      if (w <= 0) return Fail("the partner is gone before all bytes were sent");
      put += static_cast<size_t>(w);
    }
  }

  void Play() {
    for (size_t i = 0; i < steps_.size(); ++i) {
      Step &step = steps_[i];
      const std::string at = "step " + std::to_string(i + 1) + ": ";
      switch (step.kind) {
        case Step::kSend:
          Write(step.bytes);
          break;
        case Step::kReply: {
          Write(step.answer(Received()));
          break;
        }
        case Step::kPause:
          std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
          break;
        case Step::kClose:
          shutdown(fd_, SHUT_RDWR);
          break;
        case Step::kExpect: {
          std::string segment;
          int r = ReadSegment(&segment, timeoutMs_);
          if (r <= 0) {
            Fail(at + "expected " + step.what + ", got " + (r == 0 ? "the end of the stream" : "nothing in time"));
            return Finish();
          }
          {
            std::lock_guard<std::mutex> g(mutex_);
            received_.push_back(segment);
          }
          std::string why;
          if (step.check && !step.check(segment, &why)) Fail(at + "expected " + step.what + ": " + why);
          break;
        }
        case Step::kExpectClosed: {
          std::string segment;
          int r = ReadSegment(&segment, step.ms);
          if (r != 0) Fail(at + (r > 0 ? "expected the end of the stream, got a segment" : "the partner did not close"));
          if (r > 0) {
            std::lock_guard<std::mutex> g(mutex_);
            received_.push_back(segment);
          }
          break;
        }
      }
    }
    Finish();
  }
  void Finish() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::vector<Step> steps_;
  std::unique_ptr<Listener> listener_;
  int fd_ = -1;
  uint16_t port_ = 0;
  int timeoutMs_ = 30000;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::string failures_;
};

// Checks of the header fields that most scripts look at.
inline SegmentCheck TypeAndFlags(uint8_t type, uint8_t flags) {
  return [type, flags](const std::string &s, std::string *why) {
    if (s.size() < 28 || std::memcmp(s.data(), "TSH ", 4) != 0) {
      *why = "no segment header";
      return false;
    }
    if (Byte(s, 9) != type || Byte(s, 10) != flags) {
      *why = "type " + std::to_string(Byte(s, 9)) + " flags " + std::to_string(Byte(s, 10));
      return false;
    }
    return true;
  };
}


// The peer as a big-endian EBCDIC partner (byte order 1, encoding 273, CCSID 500 or 37) that cannot
// convert: what it sends is built with the partner's own tables, and its checks read what it gets
// the same way, so a segment our side failed to convert shows as such.
struct BigEndianEbcdic {
  uint32_t ccsid = 500;

  std::string Text(const std::string &text, size_t n) const { return ebcdictest::Field(text, n, ccsid); }
  // A segment header of the partner's; WithLength fills the length once the segment is whole.
  std::string Header(uint8_t type, uint8_t flags, const uint8_t *luw = nullptr) const {
    std::string h = Text("TSH ", 4);
    h.resize(28, '\0');
    h[8] = static_cast<char>(ebcdictest::kByteOrder);
    h[9] = static_cast<char>(type);
    h[10] = static_cast<char>(flags);
    if (luw != nullptr) std::memcpy(&h[12], luw, 8);
    ebcdictest::PutBe32(h, 20, ebcdictest::kEncoding);
    ebcdictest::PutBe16(h, 24, static_cast<uint16_t>(ccsid));
    return h;
  }
  std::string Bare(uint8_t type, uint8_t flags) const { return WithLength(Header(type, flags)); }
  // A message descriptor (version 1) of the partner's: format, persistence and the data's own
  // encoding and CCSID; identifiers are bytes and travel as they are.
  std::string Descriptor(const std::string &format, int32_t persistence, uint32_t dataEncoding,
                         uint32_t dataCcsid, const std::string &msgId) const {
    std::string md(324, '\0');
    md.replace(0, 4, Text("MD  ", 4));
    ebcdictest::PutBe32(md, 4, 1);
    ebcdictest::PutBe32(md, 12, 8);           // datagram
    ebcdictest::PutBe32(md, 16, 0xFFFFFFFFu);  // unlimited expiry
    ebcdictest::PutBe32(md, 24, dataEncoding);
    ebcdictest::PutBe32(md, 28, dataCcsid);
    md.replace(32, 8, Text(format, 8));
    ebcdictest::PutBe32(md, 40, 4);
    ebcdictest::PutBe32(md, 44, static_cast<uint32_t>(persistence));
    md.replace(48, 24, msgId.substr(0, 24) + std::string(24 - std::min<size_t>(24, msgId.size()), '\0'));
    md.replace(100, 48, Text("", 48));
    md.replace(148, 48, Text("", 48));
    md.replace(196, 12, Text("HOSTUSER", 12));
    md.replace(240, 32, Text("", 32));
    ebcdictest::PutBe32(md, 272, 2);
    md.replace(276, 28, Text("HOSTAPPL", 28));
    md.replace(304, 8, Text("20261229", 8));
    md.replace(312, 8, Text("10000000", 8));
    md.replace(320, 4, Text("", 4));
    return md;
  }
  // A message as it travels: the transmission header for queue at qmgr, the descriptor, the data.
  std::string Message(const std::string &queue, const std::string &qmgr, const std::string &md,
                      const std::string &data) const {
    std::string m = Text("XQH ", 4);
    ebcdictest::PutBe32(m, 4, 1);
    m += Text(queue, 48) + Text(qmgr, 48) + md;
    return m + data;
  }
  // One segment carrying a whole message.
  std::string Single(uint32_t sequence, uint8_t flags, const std::string &message, const uint8_t *luw = nullptr) const {
    std::string s = Header(4, flags, luw);
    s += Text("MSH ", 4);
    ebcdictest::PutBe32(s, 32, sequence);
    ebcdictest::PutBe32(s, 36, static_cast<uint32_t>(message.size() - 428));
    ebcdictest::PutBe32(s, 40, 0);
    ebcdictest::PutBe32(s, 44, static_cast<uint32_t>(message.size()));
    return WithLength(s + message);
  }
  // A version-5 offer of initial data of the partner's (flags and flags 2 as a channel offers them).
  std::string InitialData(uint8_t control, const std::string &channel, const std::string &qmgr, uint16_t batch = 50,
                          uint32_t mts = 32766, uint32_t mml = 4194304, uint32_t wrap = 999999999,
                          int32_t heartbeat = 300) const {
    std::string s = Header(1, control);
    s += Text("ID  ", 4);
    s.resize(132, '\0');
    s[32] = 5;
    s[33] = 0x05;
    ebcdictest::PutBe16(s, 38, batch);
    ebcdictest::PutBe32(s, 40, mts);
    ebcdictest::PutBe32(s, 44, mml);
    ebcdictest::PutBe32(s, 48, wrap);
    ebcdictest::PutText(s, 52, channel, 20, ccsid);
    s[72] = 0x04;
    ebcdictest::PutBe16(s, 74, static_cast<uint16_t>(ccsid));
    ebcdictest::PutText(s, 76, qmgr, 48, ccsid);
    ebcdictest::PutBe32(s, 124, static_cast<uint32_t>(heartbeat));
    return WithLength(s);
  }
  // A segment of the partner's form with this type and flags, as a partner that cannot convert needs it.
  SegmentCheck Is(uint8_t type, uint8_t flags) const {
    const BigEndianEbcdic self = *this;
    return [self, type, flags](const std::string &s, std::string *why) {
      if (s.size() < 28 || s.compare(0, 4, self.Text("TSH ", 4)) != 0) {
        *why = "no segment header in EBCDIC";
        return false;
      }
      // The byte order byte says how to read the rest; the encoding word is only swapped on the way.
      if (Byte(s, 8) != ebcdictest::kByteOrder || ebcdictest::Be16(s, 24) != self.ccsid) {
        *why = "byte order " + std::to_string(Byte(s, 8)) + " CCSID " + std::to_string(ebcdictest::Be16(s, 24));
        return false;
      }
      if (Byte(s, 9) != type || Byte(s, 10) != flags) {
        *why = "type " + std::to_string(Byte(s, 9)) + " flags " + std::to_string(Byte(s, 10));
        return false;
      }
      return true;
    };
  }
};

}  // namespace channeltest

#endif
