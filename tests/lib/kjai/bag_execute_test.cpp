// Execute and the put and get of bags as an application in C runs them:
// kjm_test_bag_application (kjmbag.h, libkjm alone) against a queue manager
// run as users run one, with the real command server (strkjcsv) or with a
// responder thread of the program itself standing where the server would.
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "queue_manager_fixture.h"

namespace {

using kjmtest::QueueManagerFixture;

class BagExecute : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char *p : {"akjpcsea", "strkjcsv", "endkjcsv"}) {
      const std::string staged = std::string(KJM_STAGE_DIR) + "/bin/" + p;
      ASSERT_EQ(access(staged.c_str(), X_OK), 0) << p << " is not built";
      ASSERT_EQ(symlink(staged.c_str(), (install_ + "/bin/" + p).c_str()), 0);
    }
    ASSERT_EQ(symlink(KJM_TEST_BAG_APPLICATION, (install_ + "/bin/bag_application").c_str()), 0);
    // The server's get waits 1 s, not 20 s, so that its end is quick.
    setenv("KJM_CHANNEL_TIME_SCALE", "0.05", 1);
    // The server is a detached child of strkjcsv: as its orphan, this process reaps it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    QueueManagerFixture::TearDown();
  }
  // What the program printed; its exit status must be 0.
  std::string Program(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"bag_application"};
    words.insert(words.end(), args.begin(), args.end());
    std::string output;
    const int status = RunWithOutput(words, &output);
    EXPECT_EQ(status, 0) << output;
    return output;
  }
  static void ExpectLines(const std::string &output, const std::vector<std::string> &lines) {
    for (const std::string &line : lines) EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << "\nin:\n" << output;
  }
};

TEST_F(BagExecute, AnApplicationCreatesAndInquiresQueuesThroughTheCommandServer) {
  Create();
  Start();
  // Without a command server: refused before anything is sent, and no temporary queue is left.
  ExpectLines(Program({"noserver", kjmtest::kQM}),
              {"no server=2/2322", "another options item=2/2046", "two wait intervals=2/2090", "a bag of Type 8=2/2300"});
  std::string started;
  ASSERT_EQ(RunWithOutput({"strkjcsv", kjmtest::kQM}, &started), 0) << started;
  ExpectLines(Program({"sample", kjmtest::kQM}),
              {"create BAGS.SAMPLE.A=0/0", "create BAGS.SAMPLE.B=0/0", "inquire=0/0 nested=2 response=0/0",
               "inquire names=BAGS.SAMPLE.A,BAGS.SAMPLE.B", "replyqueues=0/0 nested=1 response=0/0"});
  EXPECT_EQ(Run({"endkjcsv", kjmtest::kQM}), 0);
  End();
}

TEST_F(BagExecute, RepliesAreNestedInArrivalOrderUntilTheLastOrTheWaitRunsOut) {
  Create();
  Start();
  struct Row {
    const char *scenario;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      // The second reply is longer than the first buffer: read again at its length.
      {"three", {"result=0/0 nested=3 response=0/0", "replies=1:0,2:6000,3:0", "replytoq=KJAI.REPLY."}},
      {"firstfails", {"result=1/3008 nested=2 response=0/0"}},
      {"bothfail", {"result=2/3008 nested=2 response=2/3008"}},
      // One reply not marked last and then nothing: a warning, the reply kept, the response's own items untouched.
      {"silent", {"result=1/2033 nested=1 response=0/0", "replies=1:0"}},
      {"ownreplyqueue", {"result=0/0 nested=1 response=0/0", "own reply queue get=2/2033 replytoq=own"}},
      {"waitforever", {"result=0/0 nested=1 response=0/0", "expiry=-1"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.scenario);
    ExpectLines(Program({"respond", kjmtest::kQM, row.scenario}), row.lines);
  }
  // A wait of 5 s: the request expires with it (50 tenths, less what passed before the responder's get).
  const std::string waited = Program({"respond", kjmtest::kQM, "wait5000"});
  const size_t at = waited.find("expiry=");
  ASSERT_NE(at, std::string::npos) << waited;
  const int expiry = std::atoi(waited.c_str() + at + 7);
  EXPECT_TRUE(expiry > 0 && expiry <= 50) << waited;
  End();
}

TEST_F(BagExecute, BagsArePutAndGotWholeWhateverTheirLength) {
  Create();
  Start();
  ExpectLines(Program({"messages", kjmtest::kQM}),
              {"put=0/0 need=5000", "put message=5000 same=1",
               "get10000=0/0 string=9944 items=1 options=4",
               // The get answers a message that conversion made longer than the buffer with the warning
               // 2120 (the message comes unconverted): the bag keeps what it held.
               "converted=1/2120 string=9944 items=1 options=16388",
               "nobag=0/0 string=-1 items=-1 options=4", "depth after nobag=0",
               "warning=1/2111 string=9944 items=1 options=16388",
               "text=2/2317 string=9944 items=1 options=4",
               "truncation accepted=2/2046 string=9944 items=1 options=64"});
  End();
}

}  // namespace
