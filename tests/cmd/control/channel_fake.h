// The fake channel library (fakes/channel_library_fake.cpp) for the programs a control test
// runs: its directory, and the environment that preloads it into what the test spawns.
#ifndef KJM_TESTS_CONTROL_CHANNEL_FAKE_H
#define KJM_TESTS_CONTROL_CHANNEL_FAKE_H

#include <sys/stat.h>

#include <cstdlib>
#include <string>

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

}  // namespace kjmtest

#endif
