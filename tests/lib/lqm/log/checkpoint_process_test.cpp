// The checkpoint loop over a running log, with the catalogue's checkpoint
// and the transaction manager's oldest unit of work played by the test: a
// checkpoint at once, one on request, none after a quiet interval, the head
// of a full log freed by rolling back the old unit of work, and the stop.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "log_manager_fixture.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_neighbours.h"

namespace {
std::atomic<uint32_t> performCalls{0};
std::atomic<uint32_t> reduceCalls{0};
std::atomic<uint64_t> oldestTran{0};
}  // namespace

// The catalogue's checkpoint: the log manager's two halves around nothing.
extern "C" ReturnCode aocPerformCheckpoint(DapContext *context) noexcept {
  LSN start{}, oldest{};
  ReturnCode rc = almBeginCheckPoint(context, &start, &oldest);
  if (rc == 0) rc = almEndCheckPoint(context, start, oldest);
  ++performCalls;
  return rc;
}
extern "C" ReturnCode atmQueryOldestTranLSN(DapContext *, LSN *lsn) noexcept {
  *lsn = hlgMakeLSN(oldestTran.load());
  return 0;
}
// Rolls the old unit of work back: it no longer holds the log.
extern "C" ReturnCode atmReduceLogHead(DapContext *context, const LSN *, uint32_t) noexcept {
  ++reduceCalls;
  oldestTran = 0;
  return almSetOldestTranLSN(context, LSN{});
}

namespace kjmtest {
namespace {

class CheckPointLoop : public LogManagerRunTest {
 protected:
  void SetUp() override {
    LogManagerRunTest::SetUp();
    if (HasFatalFailure()) return;
    performCalls = 0;
    reduceCalls = 0;
    oldestTran = 0;
    loopAnchor_.assign(almTHREAD_ANCHOR_BYTES, 0);
    loop_.Subpool = subpool_;
    loop_.ThreadAnchor = loopAnchor_.data();
    LogConfig c = Config(3, 0, 4, 8);
    Create(c);
    Up(c);
    ASSERT_EQ(almInitialise(&loop_), 0u);
    global_ = almGlobal();
    alsOverrideCheckPointWait(30);
  }
  void TearDown() override {
    alsOverrideCheckPointWait(0);
    if (thread_.joinable()) {
      almStopCheckPoint(&context_);
      thread_.join();
    }
    if (started_) {
      EXPECT_EQ(almTerminate(&loop_), 0u);
    }
    LogManagerRunTest::TearDown();
  }
  void RunLoop() {
    thread_ = std::thread([this] { loopResult_ = alsCheckPointLoop(&loop_); });
  }
  ReturnCode Log(size_t bytes, LSN *lsn) {
    ALRH h = Header(0x101);
    const std::string data(bytes, 'x');
    const void *address = data.data();
    const uint32_t length = static_cast<uint32_t>(data.size());
    return almLogIt(&context_, &h, almLOG_FORCE, 1, &address, &length, 0, NULL_HQC, lsn);
  }

  std::vector<uint8_t> loopAnchor_;
  DapContext loop_{};
  LogManagerGlobal *global_ = nullptr;
  std::thread thread_;
  std::atomic<ReturnCode> loopResult_{0xFFFFFFFFu};
};

TEST_F(CheckPointLoop, StoppingWithNoCheckpointProcessReturnsAtOnce) {
  EXPECT_EQ(almStopCheckPoint(&context_), 0u);
  EXPECT_EQ(global_->Flags & almGLOBAL_STOP_REQUESTED, 0u);
}

TEST_F(CheckPointLoop, TheLoopCheckpointsAtOnceAndOnRequestButNotAfterAQuietInterval) {
  RunLoop();
  ASSERT_TRUE(Eventually([] { return performCalls.load() == 1; })) << "the first iteration checkpoints at once";
  ASSERT_TRUE(Eventually([&] { return (global_->Flags & almGLOBAL_CHECKPOINT_REQUESTED) == 0; }));
  EXPECT_EQ(global_->RecordsSinceCheckpoint, 0);
  // Intervals end with no more than the quiet minimum of records: no checkpoint.
  global_->RecordsSinceCheckpoint = 100;
  global_->BytesSincePost = 5;
  ASSERT_TRUE(Eventually([&] { return global_->BytesSincePost == 0; })) << "an interval ended";
  global_->BytesSincePost = 5;
  ASSERT_TRUE(Eventually([&] { return global_->BytesSincePost == 0; })) << "and another";
  EXPECT_EQ(performCalls.load(), 1u);
  EXPECT_EQ(global_->RecordsSinceCheckpoint, 100) << "the count stays for the next interval";
  // One record more than the minimum: the next interval checkpoints.
  global_->RecordsSinceCheckpoint = 101;
  ASSERT_TRUE(Eventually([] { return performCalls.load() == 2; }));
  // A writer's request wakes it before the interval ends.
  alsOverrideCheckPointWait(600000);
  global_->BytesSincePost = 5;
  ASSERT_TRUE(Eventually([&] { return (global_->Flags & almGLOBAL_CHECKPOINT_REQUESTED) == 0; }));
  ASSERT_EQ(almAdjustCheckPoint(&context_, 1000), 0u);
  ASSERT_TRUE(Eventually([] { return performCalls.load() == 3; })) << "the record limit posts the loop";
  ASSERT_EQ(almStopCheckPoint(&context_), 0u);
  thread_.join();
  EXPECT_EQ(loopResult_.load(), 0u);
  // The checkpoint file names the last one.
  CheckPointLSNs last{};
  EXPECT_EQ(alsReadCheckPoint(&context_, &last), 0u);
  LSN restart;
  ASSERT_LT(hlgQueryLogRestartLSN(almLoggerHandle(&context_), hlgRESTART_CHECKPOINT, &restart), 0x20000000u);
  EXPECT_EQ(hlgLSNValue(last.CheckPoint), hlgLSNValue(restart));
}

TEST_F(CheckPointLoop, AFullLogHeldByAnOldUnitOfWorkIsFreedByRollingItBack) {
  // An old unit of work holds the log while records fill it.
  LSN first;
  ASSERT_LT(Log(1000, &first), 0x20000000u);
  oldestTran = hlgLSNValue(first);
  ASSERT_EQ(almSetOldestTranLSN(&context_, first), 0u);
  ReturnCode rc = 0;
  for (int i = 0; i < 60 && rc != hrcW_LOG_GETTING_FULL; ++i) {
    LSN lsn;
    const void *address = "y";
    const uint32_t length = 1000;
    std::string data(1000, 'y');
    address = data.data();
    rc = hlgWriteLogRecord(almLoggerHandle(&context_), 1, &address, &length, hlgWRITE_FORCE, 0, &lsn);
    ASSERT_LT(rc, 0x20000000u);
  }
  ASSERT_EQ(rc, static_cast<ReturnCode>(hrcW_LOG_GETTING_FULL));
  // A checkpoint moves the restart point beyond the old unit of work; the log stays full.
  ASSERT_EQ(aocPerformCheckpoint(&context_), 0u);
  global_->Flags |= almGLOBAL_LOG_FULL_REPORTED;
  RunLoop();
  ASSERT_TRUE(Eventually([] { return reduceCalls.load() >= 1; }));
  ASSERT_TRUE(Eventually([&] { return (global_->Flags & almGLOBAL_LOG_FULL_REPORTED) == 0; }));
  EXPECT_TRUE(Eventually([&] { return ErrorLog().find("AKJ7469") != std::string::npos; }));
  EXPECT_EQ(reduceCalls.load(), 1u);
}

}  // namespace
}  // namespace kjmtest
