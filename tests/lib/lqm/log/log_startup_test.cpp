// The log manager's start and stop: the checkpoint tuning values settled,
// the log started in the data root's log directory, Stop Queue Manager only
// after this start's redo pass, and the errors of a second start and of a
// stop without a start.
#include <cstring>
#include <string>
#include <vector>

#include "log_manager_fixture.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_restart.h"

namespace kjmtest {
namespace {

class LogManagerStart : public LogManagerRunTest {
 protected:
  uint32_t *Tuning() { return labpSessionAnchor->Tuning.Word; }
  // The record types from the log's restart point on, read with a connection of its own.
  // The types of the records from the restart point on; *last the whole last one.
  std::vector<uint32_t> TypesInLog(std::string *last = nullptr) {
    std::vector<uint32_t> types;
    hlgHandle h = Attach();
    LSN lsn{};
    EXPECT_LT(hlgQueryLogRestartLSN(h, hlgRESTART_CHECKPOINT, &lsn), 0x20000000u);
    if (hlgScanLogBegin(h, lsn, 0) == 0) {
      std::vector<char> buffer(16000);
      while (hlgScanLogRecord(h, buffer.data(), 16000, 0, &lsn) == 0) {
        ALRH r;
        std::memcpy(&r, buffer.data(), sizeof r);
        types.push_back(r.LogRecdType);
        if (last != nullptr) last->assign(buffer.data(), r.LogRecdLen);
      }
      hlgScanLogEnd(h);
    }
    hlgTerminate(h);
    return types;
  }
};

TEST_F(LogManagerStart, TheCheckpointTuningValuesAreSettled) {
  constexpr uint32_t kNotGiven = 0xFFFFFFFFu;
  struct Case {
    uint32_t max, min, wait;
    uint32_t expectMax, expectMin, expectWait;
  } cases[] = {
      {kNotGiven, kNotGiven, kNotGiven, 1000, 100, 30},
      {12345, 2005, 7, 10000, 2000, 5},
      {1550, static_cast<uint32_t>(-5), 61, 1500, 0, 60},
      {999, 15, 33, 1000, 10, 30},
      {1000, 1500, 5, 1000, 1000, 5},
  };
  aocSessionData()->State |= aocSTATE_CREATING;
  for (const Case &c : cases) {
    Tuning()[22] = c.max;
    Tuning()[23] = c.min;
    Tuning()[24] = c.wait;
    ASSERT_EQ(almStartup(&context_), 0u);
    EXPECT_EQ(Tuning()[22], c.expectMax) << c.max;
    EXPECT_EQ(Tuning()[23], c.expectMin) << c.min;
    EXPECT_EQ(Tuning()[24], c.expectWait) << c.wait;
    EXPECT_EQ(almGlobal()->RecordLimit, c.expectMax);
    EXPECT_EQ(almGlobal()->QuietRecordMinimum, c.expectMin);
    EXPECT_EQ(almGlobal()->Flags & almGLOBAL_LOG_STARTED, 0u) << "a queue manager being created has no log yet";
    ASSERT_EQ(almShutdown(&context_, 0), 0u);
  }
}

TEST_F(LogManagerStart, AStartRunsTheLogAndTheStopWritesStopQueueManagerOnlyAfterTheRedoPass) {
  ExpectFfst("AL000002");
  ExpectFfst("AL001001");
  Create(Config(3, 0, 8, 8));
  ASSERT_EQ(almStartup(&context_), 0u);
  EXPECT_NE(almGlobal()->Flags & almGLOBAL_LOG_STARTED, 0u);
  EXPECT_NE(aocSessionData()->State & aocSTATE_LOG_UP, 0u);
  // 45% of the log as it runs: the three primary files and the default two secondary ones.
  EXPECT_EQ(almGlobal()->ByteLimit, (3u + 2u) * 8u * 45u / 100u * 4096u);
  EXPECT_EQ(almStartup(&context_), static_cast<ReturnCode>(arcE_ALREADY_STARTED));
  ASSERT_EQ(almInitialise(&context_), 0u);
  LSN start{}, oldest{};
  ASSERT_EQ(almBeginCheckPoint(&context_, &start, &oldest), 0u);
  ASSERT_EQ(almEndCheckPoint(&context_, start, oldest), 0u);
  ASSERT_EQ(almTerminate(&context_), 0u);
  // No redo pass in this start: no Stop record.
  ASSERT_EQ(almShutdown(&context_, 0), 0u);
  EXPECT_EQ(aocSessionData()->State & aocSTATE_LOG_UP, 0u);
  EXPECT_EQ(almShutdown(&context_, 0), static_cast<ReturnCode>(arcE_NOT_STARTED));
  LogConfig c = Config(3, 0, 8, 8);
  ASSERT_EQ(Start(&c), 0u);
  EXPECT_EQ(TypesInLog(), (std::vector<uint32_t>{almTYPE_START_CHECKPOINT, almTYPE_END_CHECKPOINT}));
  ASSERT_EQ(Stop(), 0u);
  // With it: Stop Queue Manager, forced, behind the checkpoint.
  aocSessionData()->State |= aocSTATE_REDO_DONE;
  ASSERT_EQ(almStartup(&context_), 0u);
  ASSERT_EQ(almShutdown(&context_, 3), 0u);
  ASSERT_EQ(Start(&c), 0u);
  std::string stop;
  EXPECT_EQ(TypesInLog(&stop),
            (std::vector<uint32_t>{almTYPE_START_CHECKPOINT, almTYPE_END_CHECKPOINT, almTYPE_STOP_QUEUE_MANAGER}));
  // Its body: version 1, the GMT date and time as text, zero, the stop mode.
  ASSERT_EQ(stop.size(), sizeof(ALRH) + 28u);
  AlmStopQueueManager body;
  std::memcpy(&body, stop.data() + sizeof(ALRH), sizeof body);
  EXPECT_EQ(body.Version, 1u);
  EXPECT_EQ(body.Zero, 0u);
  EXPECT_EQ(body.StopMode, 3u);
  for (char ch : std::string(body.Date, 8) + std::string(body.Time, 8)) EXPECT_TRUE(ch >= '0' && ch <= '9') << ch;
  ASSERT_EQ(Stop(), 0u);
}

TEST_F(LogManagerStart, AStartWithoutALogIsALogNotAvailable) {
  AllowFfst("HL006005");
  ASSERT_EQ(almStartup(&context_), static_cast<ReturnCode>(arcE_LOG_NOT_AVAILABLE));
  EXPECT_EQ(almGlobal(), nullptr) << "a failed start leaves the log manager down";
  EXPECT_EQ(aocSessionData()->State & aocSTATE_LOG_UP, 0u);
}

}  // namespace
}  // namespace kjmtest
