// The redo pass over a restarted log, with the owners' replay played by the
// test: every record from the last completed checkpoint reaches its owner
// (the XA coordinator's with the XID rebuilt), the restart points move, an
// older checkpoint in the file moves the start back, a log without a
// completed checkpoint or with a record of no known owner fails, a crashed
// log is opened for writing by the pass, and media recovery refuses a
// circular log.
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "log_manager_fixture.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_neighbours.h"
#include "lqm/log/log_restart.h"

namespace {
struct Replayed {
  uint32_t type;
  uint64_t lsn;
  bool xid;
  std::string data;
};
std::vector<Replayed> replayed;
uint64_t oldestTran = 0;
}  // namespace

extern "C" ReturnCode apiReplayLogRecord(DapContext *, const ALRH *r) noexcept {
  replayed.push_back({r->LogRecdType, hlgLSNValue(r->ThisLSN), false,
                      std::string(reinterpret_cast<const char *>(r + 1), r->LogRecdLen - sizeof(ALRH))});
  return 0;
}
extern "C" ReturnCode tmxReplayLogRecord(DapContext *, uint32_t, uint32_t type, const void *xid, const void *data,
                                         uint32_t length) noexcept {
  std::string d(static_cast<const char *>(data), length);
  if (xid != nullptr) d += "|" + std::string(static_cast<const char *>(xid) + 12, 5);
  replayed.push_back({type, 0, xid != nullptr, d});
  return 0;
}
extern "C" ReturnCode atmQueryOldestTranLSN(DapContext *, LSN *lsn) noexcept {
  *lsn = hlgMakeLSN(oldestTran);
  return 0;
}

namespace kjmtest {
namespace {

class RedoPass : public LogManagerRunTest {
 protected:
  void SetUp() override {
    LogManagerRunTest::SetUp();
    if (HasFatalFailure()) return;
    replayed.clear();
    oldestTran = 0;
    Create(Config(3, 0, 8, 8));
  }
  void Up(ReturnCode expected = 0) { LogManagerRunTest::Up(Config(3, 0, 8, 8), expected); }
  LSN Log(uint32_t type, const std::string &data, uint32_t tranType = 0) {
    struct {
      ALRH h;
      char data[200];
    } r{Header(type), {}};
    r.h.Tranid.TranType = tranType;
    if (tranType == 2) {
      const uint32_t xid[3] = {7, 3, 2};
      std::memcpy(r.h.Tranid.Data, xid, sizeof xid);
      std::memcpy(r.h.Tranid.Data + 12, "gtrbq", 5);
    }
    std::memcpy(r.data, data.data(), data.size());
    const void *address = nullptr;
    const uint32_t length = static_cast<uint32_t>(data.size());
    LSN lsn{};
    EXPECT_EQ(almLogIt(&context_, &r.h, almLOG_FORCE, 1, &address, &length, 0, NULL_HQC, &lsn), 0u);
    return lsn;
  }
  LSN CheckPoint() {
    LSN start{}, oldest{};
    EXPECT_EQ(almBeginCheckPoint(&context_, &start, &oldest), 0u);
    EXPECT_EQ(almEndCheckPoint(&context_, start, oldest), 0u);
    return start;
  }
  std::vector<uint32_t> Types() const {
    std::vector<uint32_t> t;
    for (const Replayed &r : replayed) t.push_back(r.type);
    return t;
  }
  LSN Restart(uint32_t type) {
    LSN l{};
    EXPECT_LT(hlgQueryLogRestartLSN(almLoggerHandle(&context_), type, &l), 0x20000000u);
    return l;
  }
};

TEST_F(RedoPass, EveryRecordFromTheLastCompletedCheckpointReachesItsOwnerAndTheRestartPointsMove) {
  Up();
  Log(0x101, "before");
  const LSN first = CheckPoint();
  const LSN put = Log(0x101, "put");
  Log(0x601, "xa", 2);
  Log(0x601, "local", 1);
  Log(0x305, "table");
  Down();
  Up();
  oldestTran = hlgLSNValue(put);
  ASSERT_EQ(almPerformReDoPass(&context_, LSN{}), 0u);
  EXPECT_EQ(Types(), (std::vector<uint32_t>{0x401, 0x402, 0x101, 0x601, 0x601, 0x305}));
  EXPECT_EQ(replayed[0].lsn, hlgLSNValue(first)) << "ThisLSN carries each record's own LSN";
  EXPECT_EQ(replayed[2].lsn, hlgLSNValue(put));
  EXPECT_EQ(replayed[2].data, "put");
  EXPECT_TRUE(replayed[3].xid);
  EXPECT_EQ(replayed[3].data, "xa|gtrbq") << "the coordinator gets the data and the XID";
  EXPECT_FALSE(replayed[4].xid);
  EXPECT_EQ(replayed[4].data, "local");
  EXPECT_NE(aocSessionData()->State & aocSTATE_REDO_DONE, 0u);
  EXPECT_EQ(hlgLSNValue(Restart(hlgRESTART_CHECKPOINT)), hlgLSNValue(first));
  EXPECT_EQ(hlgLSNValue(Restart(hlgRESTART_OLDEST_TRANSACTION)), hlgLSNValue(put));
}

TEST_F(RedoPass, AnOlderCheckpointInTheFileMovesTheStartBack) {
  // The older of the file's checkpoint and the log's restart point is where the scan starts; the newest
  // checkpoint completed after it is where the replay begins. Each of the two can name the first checkpoint
  // again after a cut: the file when its update was lost, the log's control when it was written before the
  // second checkpoint ended.
  for (const bool staleFile : {true, false}) {
    SCOPED_TRACE(staleFile ? "the file names the first checkpoint" : "the log names the first checkpoint");
    replayed.clear();
    Up();
    const LSN first = CheckPoint();
    // A unit of work keeps the first checkpoint in the log.
    ASSERT_EQ(almSetOldestTranLSN(&context_, first), 0u);
    Log(0x101, "between");
    CheckPointLSNs older{};
    ASSERT_EQ(alsReadCheckPoint(&context_, &older), 0u);
    const LSN second = CheckPoint();
    Log(0x101, "after");
    if (staleFile) ASSERT_EQ(alsRecordCheckPoint(&context_, &older), 0u);
    else ASSERT_EQ(hlgSetLogRestartLSN(almLoggerHandle(&context_), &first, hlgRESTART_CHECKPOINT), 0u);
    Down();
    Up();
    ASSERT_EQ(almPerformReDoPass(&context_, LSN{}), 0u);
    // The second checkpoint forced the files before its end: replaying "between" again would write an older
    // state into them that a restart cut before its own checkpoint could leave there, with the next redo
    // starting at the second checkpoint.
    EXPECT_EQ(Types(), (std::vector<uint32_t>{0x401, 0x402, 0x101}));
    EXPECT_EQ(replayed[0].lsn, hlgLSNValue(second));
    EXPECT_EQ(replayed[2].data, "after");
    EXPECT_EQ(hlgLSNValue(Restart(hlgRESTART_CHECKPOINT)), hlgLSNValue(second)) << "the last completed one";
    // The file follows the restart point before it moves: a crash now must not leave it naming a checkpoint
    // the log may drop.
    CheckPointLSNs named{};
    ASSERT_EQ(alsReadCheckPoint(&context_, &named), 0u);
    EXPECT_EQ(hlgLSNValue(named.CheckPoint), hlgLSNValue(second));
    Down();
  }
}

TEST_F(RedoPass, ARecordOfNoOwnerOrALogWithoutACompletedCheckpointFailsThePass) {
  ExpectFfst("AL008004");
  Up();
  CheckPoint();
  Log(0x701, "nobody's");
  EXPECT_EQ(almPerformReDoPass(&context_, LSN{}), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(hlgScanLogEnd(almLoggerHandle(&context_)), static_cast<ReturnCode>(hrcE_SCAN_NOT_ACTIVE))
      << "the pass ends its scan";

  // A Start Checkpoint with no End after it, from the restart point on.
  ExpectFfst("AL008006");
  ALRH h = Header(almTYPE_START_CHECKPOINT);
  LSN lone{};
  ASSERT_EQ(almLogIt(&context_, &h, almLOG_FORCE, 0, nullptr, nullptr, 0, NULL_HQC, &lone), 0u);
  ASSERT_EQ(hlgSetLogRestartLSN(almLoggerHandle(&context_), &lone, hlgRESTART_CHECKPOINT), 0u);
  ASSERT_EQ(alsDeleteCheckPoint(&context_), 0u);
  EXPECT_EQ(almPerformReDoPass(&context_, LSN{}), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_EQ(aocSessionData()->State & aocSTATE_REDO_DONE, 0u);
}

TEST_F(RedoPass, ThePassOverACrashedLogFindsItsEndAndOpensItForWriting) {
  Up();
  CheckPoint();
  Log(0x101, "acknowledged");
  std::map<std::string, std::string> image;
  image[ControlFile()] = ReadFile(ControlFile());
  for (const std::string &n : Names(logDir_ + "active")) image[logDir_ + "active/" + n] = ReadFile(logDir_ + "active/" + n);
  Down();
  for (const auto &[name, bytes] : image) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  Up(hrcI_CRASH_REC_REQUIRED);
  ASSERT_EQ(almPerformReDoPass(&context_, LSN{}), 0u);
  EXPECT_EQ(Types(), (std::vector<uint32_t>{0x401, 0x402, 0x101}));
  const LSN after = Log(0x101, "after the restart");
  EXPECT_FALSE(hlgIsNullLSN(after));
}

TEST_F(RedoPass, MediaRecoveryOfACircularLogHasNoImages) {
  Up();
  EXPECT_EQ(almVerifyLog(&context_, LSN{}), static_cast<ReturnCode>(arcE_LOG_RECD_NOT_FOUND));
  EXPECT_EQ(almReleaseLog(&context_), 0u) << "no scan open is no failure";
}

}  // namespace
}  // namespace kjmtest
