// Checkpoints: the checkpoint file's two slots and its selector (written
// after the slot), short and missing files, and a checkpoint over a running
// log: its records, the file and the log's restart point.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "dates.h"
#include "log_manager_fixture.h"
#include "lqm/log/checkpoints.h"

namespace kjmtest {
namespace {

// Exercises the checkpoint calls at two levels. Two tests leave the log unstarted and work on the
// file alone, comparing what the reader returns with the bytes that Raw takes straight from disk.
// The third calls Run first, because it needs a logger handle and real records, then scans the log
// between the begin and end halves and again after them. The start and oldest LSNs filled in by
// the begin call must be handed on to the end call.
class CheckPoints : public LogManagerRunTest {
 protected:
  void SetUp() override {
    LogManagerRunTest::SetUp();
    file_ = root() + "/" + almCHECKPOINT_FILE_NAME;
  }
  void Run() {
    LogConfig c = Config(3, 0, 8, 8);
    Create(c);
    Up(c);
  }
  // The size check is non-fatal, so the copy is bounded by the bytes really read; after a short
  // file the rest of the result stays zero.
  CheckPointFile Raw() const {
    CheckPointFile f{};
    const std::string bytes = ReadFile(file_);
    EXPECT_EQ(bytes.size(), sizeof f);
    std::memcpy(&f, bytes.data(), bytes.size() < sizeof f ? bytes.size() : sizeof f);
    return f;
  }
  // Neighbouring values show up swapped fields: Lsns(100) gives 100, 101 and a zero third LSN.
  static CheckPointLSNs Lsns(uint64_t n) { return {hlgMakeLSN(n), hlgMakeLSN(n + 1), hlgMakeLSN(0)}; }

  std::string file_;
};

TEST_F(CheckPoints, TheFileGoesSlotOneTwoOneAndTheReaderTakesTheSelectedSlot) {
  CheckPointLSNs out{};
  EXPECT_EQ(alsReadCheckPoint(&context_, &out), static_cast<ReturnCode>(arcE_OBJECT_MISSING));
  // The selector counts from 1, hence the minus one when indexing Slots. The third write puts 300
  // over the 100 in slot 1, while slot 2 keeps 200.
  const uint32_t expected[] = {1, 2, 1};
  for (uint32_t i = 0; i < 3; ++i) {
    const CheckPointLSNs in = Lsns(100 * (i + 1));
    ASSERT_EQ(alsRecordCheckPoint(&context_, &in), 0u);
    const CheckPointFile f = Raw();
    EXPECT_EQ(f.Selector, expected[i]) << i;
    EXPECT_EQ(f.Version, 1u);
    EXPECT_EQ(hlgLSNValue(f.Slots[expected[i] - 1].CheckPoint), 100u * (i + 1));
    ASSERT_EQ(alsReadCheckPoint(&context_, &out), 0u);
    EXPECT_EQ(hlgLSNValue(out.CheckPoint), 100u * (i + 1));
    EXPECT_EQ(hlgLSNValue(out.OldestTran), 100u * (i + 1) + 1);
  }
  EXPECT_EQ(Mode(file_), 0660u);
  // A crash after the new slot and before its selector: the previous checkpoint stands.
  CheckPointFile torn = Raw();
  // The selector is still 1 here, so 999 lands in the slot not selected and the reader must go on
  // returning 300.
  torn.Slots[1] = Lsns(999);
  {
    std::ofstream o(file_, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(&torn), sizeof torn);
  }
  ASSERT_EQ(alsReadCheckPoint(&context_, &out), 0u);
  EXPECT_EQ(hlgLSNValue(out.CheckPoint), 300u);
  ASSERT_EQ(alsDeleteCheckPoint(&context_), 0u);
  EXPECT_FALSE(Exists(file_));
  EXPECT_EQ(alsDeleteCheckPoint(&context_), 0u) << "a missing file is no error";
}

TEST_F(CheckPoints, AShortFileHasNoDataForTheReaderAndIsEmptyForTheWriter) {
  {
    std::ofstream o(file_, std::ios::binary);
    o.write("0123456789", 10);
  }
  CheckPointLSNs out{};
  EXPECT_EQ(alsReadCheckPoint(&context_, &out), static_cast<ReturnCode>(arcW_NO_CHECKPT_DATA));
  const CheckPointLSNs in = Lsns(40);
  ASSERT_EQ(alsRecordCheckPoint(&context_, &in), 0u);
  const CheckPointFile f = Raw();
  EXPECT_EQ(f.Selector, 1u);
  EXPECT_EQ(f.Version, 1u);
  EXPECT_TRUE(hlgIsNullLSN(f.Slots[1].CheckPoint));
}

TEST_F(CheckPoints, ACheckpointWritesItsRecordsTheFileAndTheRestartPoint) {
  Run();
  aocSessionData()->State |= aocSTATE_STARTING;
  LSN start{}, oldest{};
  ASSERT_EQ(almBeginCheckPoint(&context_, &start, &oldest), 0u);
  EXPECT_TRUE(hlgIsNullLSN(oldest));
  hlgHandle h = almLoggerHandle(&context_);
  ASSERT_NE(h, nullptr);
  std::vector<char> buffer(16000);
  // Each scan leaves its final record here and in buffer; the checks on the end record further
  // down rely on that.
  ALRH last{};
  // The types of the records from an LSN to the end of the log.
  auto types_from = [&](uint64_t from) {
    std::vector<uint32_t> types;
    EXPECT_EQ(hlgScanLogBegin(h, hlgMakeLSN(from), 0), 0u);
    LSN lsn;
    // Any non-zero return ends the loop, so a failed read also shows up as a list that is too
    // short.
    while (hlgScanLogRecord(h, buffer.data(), 16000, 0, &lsn) == 0) {
      std::memcpy(&last, buffer.data(), sizeof last);
      types.push_back(last.LogRecdType);
    }
    EXPECT_EQ(hlgScanLogEnd(h), 0u);
    return types;
  };
  EXPECT_EQ(types_from(14), (std::vector<uint32_t>{almTYPE_START_QUEUE_MANAGER, almTYPE_START_CHECKPOINT}))
      << "a starting queue manager's first checkpoint";
  // Start Queue Manager's body: version 1, the GMT date and time as text, zero.
  ASSERT_EQ(hlgReadLogRecord(h, buffer.data(), 16000, 0, hlgMakeLSN(14)), 0u);
  ALRH startQM;
  std::memcpy(&startQM, buffer.data(), sizeof startQM);
  EXPECT_EQ(startQM.LogRecdLen, sizeof(ALRH) + 24u);
  AlmStartQueueManager body;
  std::memcpy(&body, buffer.data() + sizeof(ALRH), sizeof body);
  EXPECT_EQ(body.Version, 1u);
  EXPECT_EQ(body.Zero, 0u);
  // Neither array has room for a terminator, so strings are built from them with explicit lengths.
  char date[8], time[8];
  ASSERT_EQ(xcsQueryPutDateTime(date, time), 0u);
  // Only the year is compared, as the clock has moved on since the record was written.
  EXPECT_EQ(std::string(body.Date, 4), std::string(date, 4)) << "this year, as YYYYMMDD";
  for (char c : std::string(body.Date, 8) + std::string(body.Time, 8)) EXPECT_TRUE(c >= '0' && c <= '9') << c;
  ASSERT_EQ(almEndCheckPoint(&context_, start, oldest), 0u);
  CheckPointLSNs out{};
  ASSERT_EQ(alsReadCheckPoint(&context_, &out), 0u);
  EXPECT_EQ(hlgLSNValue(out.CheckPoint), hlgLSNValue(start));
  LSN restart;
  ASSERT_LT(hlgQueryLogRestartLSN(h, hlgRESTART_CHECKPOINT, &restart), 0x20000000u);
  EXPECT_EQ(hlgLSNValue(restart), hlgLSNValue(start));
  // The begin call returned the LSN of the Start Checkpoint record, so this scan leaves out the
  // Start Queue Manager record before it.
  EXPECT_EQ(types_from(hlgLSNValue(start)), (std::vector<uint32_t>{almTYPE_START_CHECKPOINT, almTYPE_END_CHECKPOINT}));
  CheckPointLSNs carried;
  // No other read may come between the scan above and this copy, or buffer would no longer hold
  // the End Checkpoint record.
  std::memcpy(&carried, buffer.data() + sizeof(ALRH), sizeof carried);
  EXPECT_EQ(hlgLSNValue(carried.CheckPoint), hlgLSNValue(start));
  EXPECT_EQ(last.LogRecdLen, sizeof(ALRH) + sizeof carried);
  // Not starting: no Start Queue Manager record.
  aocSessionData()->State &= ~aocSTATE_STARTING;
  LSN second{};
  ASSERT_EQ(almBeginCheckPoint(&context_, &second, &oldest), 0u);
  EXPECT_EQ(types_from(hlgLSNValue(second)), (std::vector<uint32_t>{almTYPE_START_CHECKPOINT}));
}

}  // namespace
}  // namespace kjmtest
