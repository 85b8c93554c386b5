// What the channel tests share: a test data root with a queue manager's qm.ini,
// the common services started, and a partner on a loopback socket that the
// test scripts byte by byte.
#ifndef TESTS_REMOTE_CHANNEL_FIXTURE_H
#define TESTS_REMOTE_CHANNEL_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common_services.h"
#include "control_blocks.h"
#include "conversations/conversations.h"
#include "kjm_test.h"

namespace channeltest {

class ChannelTest : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
  }
  void TearDown() override {
    if (CSCtrl != nullptr && CSCtrl->Initialised) xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }

  // Registers a queue manager in kjs.ini (optionally as the default) with this qm.ini text.
  void DefineQueueManager(const std::string &name, const std::string &qmIni, bool isDefault = false) {
    std::string kjs = kjmtest::ReadFile(path("kjs.ini"));
    kjs += "QueueManager:\n   Name=" + name + "\n   Prefix=" + root() + "\n   Directory=" + name + "\n";
    if (isDefault) kjs += "DefaultQueueManager:\n   Name=" + name + "\n";
    kjmtest::WriteFile(path("kjs.ini"), kjs);
    std::string dir = path("qmgrs/" + name);
    mkdir(dir.c_str(), 0755);
    kjmtest::WriteFile(dir + "/qm.ini", qmIni);
  }


 public:
  // Parameters for a TCP conversation of queue manager qm to the connection name.
  static CommsParms Parms(const std::string &qm, const std::string &connection) {
    CommsParms p;
    ccxInitCommsParms(&p, qm.c_str());
    p.TransportType = ccxTRANSPORT_TCP;
    std::memcpy(p.ConnectionName, connection.data(), connection.size());
    return p;
  }

 protected:
  SubpoolHandle mini_{};
};

// A listening loopback socket on a port the system chose.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  int Accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  std::string Name() const { return "127.0.0.1(" + std::to_string(port_) + ")"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Reads exactly n bytes (or fewer at end of stream).
inline std::string ReadBytes(int fd, size_t n) {
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, &s[got], n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  s.resize(got);
  return s;
}

inline void WriteBytes(int fd, const std::string &s) {
  size_t put = 0;
  while (put < s.size()) {
    ssize_t w = write(fd, s.data() + put, s.size() - put);
    if (w <= 0) break;
    put += static_cast<size_t>(w);
  }
}

// A 28-byte header (and filler) of a segment of the given total length.
inline std::string Segment(uint32_t length, const char *eye = "TSH ") {
  std::string s(length < 28 ? 28 : length, '\0');
  std::memcpy(&s[0], eye, 4);
  s[4] = static_cast<char>(length >> 24);
  s[5] = static_cast<char>(length >> 16);
  s[6] = static_cast<char>(length >> 8);
  s[7] = static_cast<char>(length);
  s[8] = 2;
  s[9] = 4;
  for (size_t i = 28; i < s.size(); ++i) s[i] = static_cast<char>(i * 7);
  return s;
}

}  // namespace channeltest

#endif
