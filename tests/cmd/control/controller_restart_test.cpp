// A queue manager whose execution controller was killed (SIGKILL) while
// applications were connected: a new start succeeds while those applications
// still run, they get 2009 (connection broken) on their next call, and the
// new queue manager serves new applications and ends cleanly. All real
// processes; the applications reach the queue manager through libkjm only.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../source/cmd/control/demo_messages.h"
#include "kjmc.h"
#include "queue_manager_fixture.h"
#include "test_queue_application.h"

namespace {

using kjmdemo::DatagramDescriptor;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;

// An application connected before the kill: args root, tag. Opens TEST.Q,
// signals "connected", waits for root/<tag>.go, then puts a message and
// writes "cc rs" of the put, then of the disconnect, to root/answers/<tag>.
KJM_CHILD(connected_application) {
  const std::string root = argv[1], tag = argv[2];
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  KJHOBJ q = 0;
  int32_t cc = 0, rs = 0;
  if (!kjmtest::OpenTestQueue(&h, &q, &rs).empty()) return 10;
  kjmtest::ChildSignal("connected");
  while (access((root + "/" + tag + ".go").c_str(), F_OK) != 0) usleep(10000);
  KJMD md = DatagramDescriptor();
  KJPMO pmo{};
  std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
  pmo.Version = KJPMO_VERSION_2;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  char data[] = "after the controller died";
  KJPUT(h, q, &md, &pmo, sizeof data, data, &cc, &rs);
  std::string answer = std::to_string(cc) + " " + std::to_string(rs);
  KJDISC(&h, &cc, &rs);
  answer += " " + std::to_string(cc) + " " + std::to_string(rs);
  std::ofstream(root + "/answers/" + tag) << answer << "\n";
  return 0;
}

class ControllerRestart : public QueueManagerFixture {};

TEST_F(ControllerRestart, AfterAKilledControllerANewStartSucceedsAndTheOldConnectionsGet2009) {
  Create();
  Start();
  ASSERT_EQ(Steps("define"), 0);
  mkdir(path("answers").c_str(), 0777);
  std::vector<Child> apps;
  for (const char *tag : {"first", "second"}) {
    apps.push_back(Child::Start("connected_application", {root(), tag}));
    ASSERT_TRUE(apps.back().WaitFor("connected", std::chrono::seconds(60))) << tag;
  }
  const pid_t killed = controller_;
  // A mutex its processes held when they ended is taken over, with the warning, by the
  // first request for it, a request that does not wait included.
  AllowFfst("XC027042");
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  Wait(killed);
  controller_ = -1;
  // The applications still run and still hold what they attached.
  for (Child &app : apps) ASSERT_EQ(kill(app.pid(), 0), 0);
  Start();
  EXPECT_EQ(Steps("put,commit,get,commit"), 0) << "the new queue manager serves a new application";
  for (const char *tag : {"first", "second"}) kjmtest::WriteFile(path(std::string(tag) + ".go"), "");
  for (size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(apps[i].Wait(), 0);
    const std::string tag = i == 0 ? "first" : "second";
    int32_t putCC = -1, putReason = -1, discCC = -1, discReason = -1;
    std::istringstream(kjmtest::ReadFile(path("answers/" + tag))) >> putCC >> putReason >> discCC >> discReason;
    EXPECT_EQ(putCC, KJCC_FAILED) << tag;
    EXPECT_EQ(putReason, KJRC_CONNECTION_BROKEN) << tag;
  }
  EXPECT_EQ(Steps("put,commit,get,commit"), 0) << "the old applications' end leaves the new queue manager whole";
  End();
}

}  // namespace
