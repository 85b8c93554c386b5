// Channel starts against a running queue manager without a partner: a recording program stands in
// for the caller agent's runkjchl and writes the argument list of each start as one line, and the
// command messages a start or a channel's end puts are read back from their queue.
#ifndef KJM_TESTS_CONTROL_RECORDED_STARTS_H
#define KJM_TESTS_CONTROL_RECORDED_STARTS_H

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application.h"
#include "kjm_rc.h"
#include "kjmcf.h"
#include "queue_manager_fixture.h"

namespace kjmtest {

// The command of a start request for cluster channels, whose parameter is a list of names.
constexpr int32_t kStartClusterChannels = 200;

inline std::string HexCode(ReturnCode rc) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(rc));
  return text;
}

// The messages of a queue, got: "<length>:<command>:<the channel name of its parameter>" each.
inline std::string CommandMessages(KJHCONN hconn, const char *queue) {
  Application q;
  q.hconn = hconn;
  q.queue = queue;
  std::string out;
  if (q.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return "?";
  for (std::string data; q.Get(KJGMO_NO_SYNCPOINT, &data).compCode == 0;) {
    KJCFH h{};
    if (data.size() >= sizeof h) std::memcpy(&h, data.data(), sizeof h);
    const size_t at = h.Command == kStartClusterChannels ? 36 + 24 : 36 + 20;
    out += (out.empty() ? "" : " ") + std::to_string(data.size()) + ":" + std::to_string(h.Command) + ":" +
           (data.size() >= at + 20 ? data.substr(at, 20) : "");
  }
  q.Close();
  return out;
}

class RecordedStartsFixture : public QueueManagerFixture {
 protected:
  // The recorder in place of the install tree's runkjchl; its record writable by any user.
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string recorder = path("install/bin/runkjchl");
    WriteFile(recorder, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" >> \"" + path("started") + "\"\necho >> \"" +
                            path("started") + "\"\n");
    ASSERT_EQ(chmod(recorder.c_str(), 0755), 0);
    WriteFile(path("started"), "");
    ASSERT_EQ(chmod(path("started").c_str(), 0666), 0);
  }
  int Do(const std::string &name, const std::vector<std::string> &args) {
    Child c = Child::Start(name, args);
    return ExitCode(c.Wait());
  }
  // A child's answer: what it wrote to the file named by its last argument.
  std::string Ask(const std::string &child, std::vector<std::string> args) {
    args.push_back(path("out"));
    EXPECT_EQ(Do(child, args), 0) << child;
    return ReadFile(path("out"));
  }
  // The argument lists of the starts since the last call, once there are as many as expected (the
  // recorder writes after its start).
  std::string Started(size_t expected) {
    std::string got;
    Eventually([&] {
      got = ReadFile(path("started"));
      size_t lines = 0;
      for (char ch : got) lines += ch == '\n';
      return lines >= expected;
    }, std::chrono::seconds(expected == 0 ? 1 : 10));
    WriteFile(path("started"), "");
    return got;
  }
  // One start's line: the path, "-c" and the name padded to 20, "-f" for the cluster cache's
  // definition, "-m" and the queue manager padded to 48.
  std::string Agent(const std::string &channel, bool cluster = false) {
    return path("install/bin/runkjchl") + "|-c|" + Padded(channel, 20) + (cluster ? "|-f" : "") + "|-m|" +
           Padded(kQM, 48) + "|\n";
  }
};

}  // namespace kjmtest

#endif
