// The child-process slots: the checkpoint program started, recorded and
// waited for; the debugging variable that starts nothing; the slow wait's one
// report; a recorded process whose id was taken over.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../zs/session_anchor_fixture.h"
#include "async_process_slots.h"

namespace {

using kjmtest::Child;
using namespace std::chrono_literals;

// Runs tests against the session anchor of the base fixture, with the install root pointed at a
// test checkpoint program. A test starts or registers a process in a numbered slot, then reads the
// slot back through the lookup call or directly in anchor_. The started program is followed
// through files in the test directory: checkpoint.args appears with its arguments once it runs,
// and creating checkpoint.stop lets it end, so that a wait can return.
class AsyncProcessSlots : public kjmtest::SessionAnchorTest {
 protected:
  void SetUp() override {
    kjmtest::SessionAnchorTest::SetUp();
    setenv("AKJ_INSTALL_ROOT", KJM_TEST_CHECKPOINT_ROOT, 1);
    // A value inherited from the caller's environment would make the start call print instead of
    // starting a process.
    unsetenv("KJSCHKPTDEBUG");
    std::memset(&context_, 0, sizeof context_);
    context_.Subpool = subpool_;
  }
  void TearDown() override {
    unsetenv("KJSCHKPTDEBUG");
    kjmtest::SessionAnchorTest::TearDown();
  }
  // Polls every 10 ms and tests existence only. False means the limit passed, which a test can
  // also use to show that a file does not appear.
  bool AwaitFile(const std::string &file, std::chrono::milliseconds limit = 30s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (access(file.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  size_t Reports(const std::string &probe) const {
    size_t n = 0;
    for (const std::string &p : FfstProbes()) n += p == probe ? 1 : 0;
    return n;
  }

  DapContext context_;
};

KJM_CHILD(sleeper) {
  // The parent waits for this signal before it records the pid. The loop is needed because pause
  // returns after a handled signal.
  kjmtest::ChildSignal("running");
  for (;;) pause();
}

TEST_F(AsyncProcessSlots, CheckpointProcessIsStartedRecordedAndWaitedFor) {
  pid_t pid = 0;
  ASSERT_EQ(zllStartAsyncProcess(&context_, 0, &pid), 0u);
  ASSERT_GT(pid, 0);
  pid_t recorded = 0;
  uint32_t active = 0;
  ASSERT_EQ(zllLookupAsyncProcess(0, &recorded, &active), 0u);
  EXPECT_EQ(recorded, pid);
  EXPECT_EQ(active, 1u);

  ASSERT_TRUE(AwaitFile(path("checkpoint.args")));
  EXPECT_EQ(kjmtest::ReadFile(path("checkpoint.args")), "akjzllp0 -mQM1 ?\n")
      << "the name follows -m in one argument";

  kjmtest::WriteFile(path("checkpoint.stop"), "");
  EXPECT_EQ(zllWaitForAsyncProcess(0, 30), 0u);
  ASSERT_EQ(zllLookupAsyncProcess(0, &recorded, &active), 0u);
  EXPECT_EQ(active, 0u);
  // Cleared so that ECHILD below can only come from waitpid.
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the wait reaped it";
  EXPECT_EQ(zllWaitForAsyncProcess(0, 30), 0u) << "an inactive slot returns at once";
}

TEST_F(AsyncProcessSlots, DebugVariablePrintsTheCommandLineAndStartsNothing) {
  setenv("KJSCHKPTDEBUG", "1", 1);
  // Recognisable values in an inactive slot: 4242 and 0 must both still be there after the call.
  anchor_->Slots[0] = AsyncProcessSlot{4242, 0};
  pid_t pid = 99;
  ReturnCode rc = 1;
  // Text already buffered must reach the real stdout before descriptor 1 is redirected. The second
  // flush, before the restore, puts the call's output in the file. Checks wait until stdout is
  // back, so their messages are not captured.
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 1);
  close(fd);
  rc = zllStartAsyncProcess(&context_, 0, &pid);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(kjmtest::ReadFile(path("stdout")),
            "User program invocation requested. Command line:\nakjzllp0 -mQM1 ?\n");
  EXPECT_EQ(anchor_->Slots[0].Pid, 4242);
  EXPECT_EQ(anchor_->Slots[0].Active, 0u);
  // This check passes only by running out its limit, so 300 ms replaces the default 30 s.
  EXPECT_FALSE(AwaitFile(path("checkpoint.args"), 300ms)) << "nothing was started";
}

TEST_F(AsyncProcessSlots, SlotsOutsideTheirRangeAreRefusedWithAReport) {
  for (const char *p : {"ZL033001", "ZL047001", "ZL074001", "ZL075001"}) ExpectFfst(p);
  pid_t pid = 0;
  uint32_t active = 0;
  EXPECT_EQ(zllStartAsyncProcess(&context_, 1, &pid), zapE_UNEXPECTED_ERROR) << "only the checkpoint slot starts";
  EXPECT_EQ(zllRegisterAsyncProcess(3, getpid()), zapE_UNEXPECTED_ERROR);
  EXPECT_EQ(zllLookupAsyncProcess(3, &pid, &active), zapE_UNEXPECTED_ERROR);
  // Unlike the other three calls, the wait returns 0 for a slot out of range, so only its report
  // shows the refusal.
  EXPECT_EQ(zllWaitForAsyncProcess(3, 1), 0u);
  // Slot 2 is the last one accepted, as 3 was refused above.
  EXPECT_EQ(zllRegisterAsyncProcess(2, getpid()), 0u);
  EXPECT_EQ(zllLookupAsyncProcess(2, &pid, &active), 0u);
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(active, 1u);
}

TEST_F(AsyncProcessSlots, SlowProcessGetsOneReportWhenTheTimeRunsOutAndIsStillWaitedFor) {
  ExpectFfst("ZL075003");
  pid_t pid = 0;
  ASSERT_EQ(zllStartAsyncProcess(&context_, 0, &pid), 0u);
  const auto start = std::chrono::steady_clock::now();
  // The wait blocks until the process ends, and this thread has to create the stop file, so it
  // runs on its own thread with 2 seconds allowed.
  std::thread waiter([] { zllWaitForAsyncProcess(0, 2); });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Reports("ZL075003"), 0u) << "not before the time allowed";
  while (Reports("ZL075003") == 0 && std::chrono::steady_clock::now() - start < 60s)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  // Leaves time for a wrongly repeated report to show up in the final count.
  std::this_thread::sleep_for(1s);
  uint32_t active = 0;
  ASSERT_EQ(zllLookupAsyncProcess(0, nullptr, &active), 0u);
  EXPECT_EQ(active, 1u) << "still waiting after the report";
  kjmtest::WriteFile(path("checkpoint.stop"), "");
  waiter.join();
  EXPECT_EQ(Reports("ZL075003"), 1u);
  ASSERT_EQ(zllLookupAsyncProcess(0, nullptr, &active), 0u);
  EXPECT_EQ(active, 0u);
}

TEST_F(AsyncProcessSlots, RecordedProcessWhoseIdWasTakenOverCountsAsEnded) {
  auto other = Child::Start("sleeper");
  ASSERT_TRUE(other.WaitFor("running"));
  ASSERT_EQ(zllRegisterAsyncProcess(1, other.pid()), 0u);
  // As if the recorded process had ended and a later one been given its id.
  anchor_->SlotStarts[1].Low += 1;
  // The sleeper is still running, so a return here means the pid alone did not count as a match:
  // the recorded start differs by one.
  EXPECT_EQ(zllWaitForAsyncProcess(1, 0), 0u);
  uint32_t active = 1;
  ASSERT_EQ(zllLookupAsyncProcess(1, nullptr, &active), 0u);
  EXPECT_EQ(active, 0u);
  EXPECT_TRUE(FfstProbes().empty());
  // The sleeper never exits by itself, so it must be killed before it is waited for.
  other.Kill(SIGKILL);
  other.Wait();
}

}  // namespace
