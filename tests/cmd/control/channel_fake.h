// The fake channel library (fakes/channel_library_fake.cpp) for the programs a control test
// runs: its directory, and the environment that preloads it into what the test spawns.
#ifndef KJM_TESTS_CONTROL_CHANNEL_FAKE_H
#define KJM_TESTS_CONTROL_CHANNEL_FAKE_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue_manager_fixture.h"

namespace kjmtest {

// Anyone may record into it: the programs may run as other users.
inline bool MakeChannelFakeDir(const std::string &dir) {
  return mkdir(dir.c_str(), 0777) == 0 && chmod(dir.c_str(), 01777) == 0;
}

// While it lives, what the test spawns has the fake preloaded, recording into dir.
class ChannelFakePreload {
 public:
  explicit ChannelFakePreload(const std::string &dir, const char *module) {
    setenv("LD_PRELOAD", module, 1);
    setenv("KJM_FAKE_CHANNELS", dir.c_str(), 1);
    const char *given = std::getenv("ASAN_OPTIONS");
    saved_ = given != nullptr ? given : "";
    setenv("ASAN_OPTIONS", (saved_.empty() ? "" : saved_ + ":").append("verify_asan_link_order=0").c_str(), 1);
  }
  ~ChannelFakePreload() {
    unsetenv("LD_PRELOAD");
    if (saved_.empty()) unsetenv("ASAN_OPTIONS");
    else setenv("ASAN_OPTIONS", saved_.c_str(), 1);
  }
  ChannelFakePreload(const ChannelFakePreload &) = delete;
  ChannelFakePreload &operator=(const ChannelFakePreload &) = delete;

 private:
  std::string saved_;
};

// A control test of a program run with the fake: the staged program linked into the install tree
// under the name given, the channel clock scaled, and the fake's directory in fake_.
class ChannelProgramFixture : public QueueManagerFixture {
 protected:
  ChannelProgramFixture(const char *program, const char *linkName) : program_(program), link_(linkName) {}
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(LinkStaged(program_, link_));
    setenv("KJM_CHANNEL_TIME_SCALE", "0.05", 1);
    fake_ = path("channels");
    ASSERT_TRUE(MakeChannelFakeDir(fake_));
  }
  void TearDown() override {
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    QueueManagerFixture::TearDown();
  }
  // The calls the fake recorded so far, in order.
  std::vector<std::string> RecordedCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(fake_ + "/calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  std::string fake_;

 private:
  const char *program_;
  const char *link_;
};

}  // namespace kjmtest

#endif
