// A queue manager's whole life with real processes only: crtkjm creates the
// store, akjzxma0 runs the queue manager (with its agent, log writer and
// checkpoint process), kjmdemo is the application (it links only the
// application library and the common services) and sends the end request.
// The programs run from an install tree of the test's own (queue_manager_fixture.h).
#include "queue_manager_fixture.h"

namespace {

using kjmtest::QueueManagerFixture;

class QueueManagerRun : public QueueManagerFixture {};

TEST_F(QueueManagerRun, AQueueDefinedOverIpcCarriesAPersistentMessageAndAControlledEndLeavesNothingBehind) {
  Create();
  Start();
  EXPECT_EQ(Steps("define,incomplete,put,commit,get,empty,commit"), 0);
  End();
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("AKJ8003"), std::string::npos) << log;
  EXPECT_NE(log.find("AKJ8004"), std::string::npos) << log;
  EXPECT_NE(Status().find("CurrentStatus=Ended"), std::string::npos) << Status();
  EXPECT_TRUE(Processes().empty());
  // The harness checks that no report was written and no System V object is left.
}

struct Ending {
  const char *name;
  bool kill;
};

class QueueManagerRestart : public QueueManagerRun, public ::testing::WithParamInterface<Ending> {};

TEST_P(QueueManagerRestart, APersistentMessageCommittedBeforeTheEndIsThereAfterTheRestart) {
  Create();
  Start();
  // The first start's event found no event queue: nothing was put and nothing reported.
  ASSERT_EQ(Steps("eventqueue,define,put,commit"), 0);
  if (GetParam().kill) {
    // Every process of the queue manager at once, as a power cut would leave it.
    ASSERT_FALSE(Processes().empty());
    KillAll();
  } else {
    End();
  }
  Start();
  // A controlled end put its stop event (qualifier 6) before the restart's start event; a kill put none.
  EXPECT_EQ(Steps(GetParam().kill ? "event=2222" : "event=2223/6,event=2222"), 0);
  EXPECT_EQ(Steps("get,commit,empty"), 0);
  End();
}

INSTANTIATE_TEST_SUITE_P(Endings, QueueManagerRestart,
                         ::testing::Values(Ending{"Controlled", false}, Ending{"KilledEveryProcess", true}),
                         [](const ::testing::TestParamInfo<Ending> &info) { return info.param.name; });

}  // namespace
