// The store's records written through the log manager over a running log
// (the writer program started, the connection attached): every record of a
// put, its part and its compensation is taken, each draws on space the put
// reserved beforehand, and what is left goes back.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "logger/logger_interface.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/store_log_records.h"
#include "store_fixture.h"

namespace {

using kjmtest::Log;
using kjmtest::StoreTest;

class StoreOnARunningLog : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    logDir_ = path("log/QM1/");
    mkdir(path("log").c_str(), 0770);
    mkdir(logDir_.c_str(), 0770);
    LogConfig c = almLogConfigDefaults;
    c.PrimaryFiles = 3;
    c.SecondaryFiles = 0;
    c.FilePages = 16;
    c.BufferPages = 8;
    ASSERT_EQ(hlgCreateLog(kjmtest::kQueueManager, root().c_str(), logDir_.c_str(), &c), 0u);
    const std::string programs = std::string(KJM_STAGE_DIR) + "/bin/";
    ASSERT_EQ(hlgStartLog(kjmtest::kQueueManager, root().c_str(), logDir_.c_str(), programs.c_str(), &c), 0u);
    logStarted_ = true;
    ASSERT_EQ(alsInitGlobal(&context_, aocSessionData()->TransactionSet, 1000, 100, 1u << 30, 1), 0u);
    globalMade_ = true;
    ASSERT_EQ(almInitialise(&context_), 0u);
    ASSERT_EQ(almAllocateSpaceHdl(&context_, &Anchor()->Store.SpaceHdl), 0u);
    Log().forward = true;
    qh_ = NewLoadedQueue("Q.LOGGED", true);
    op_ = Op(qh_);
  }
  void TearDown() override {
    Log().forward = false;
    if (globalMade_) {
      EXPECT_EQ(almReleaseSpaceHdl(&context_, Anchor()->Store.SpaceHdl), 0u);
      EXPECT_EQ(almTerminate(&context_), 0u);
      EXPECT_EQ(alsTermGlobal(&context_), 0u);
    }
    if (logStarted_) {
      EXPECT_EQ(hlgStopLog(kjmtest::kQueueManager, root().c_str()), 0u);
    }
    StoreTest::TearDown();
  }
  ReturnCode Put(uint32_t index, uint16_t units, uint32_t second, uint16_t secondUnits, const std::string &data) {
    NewExtent(op_, index, units, second);
    if (second != 0) NewExtent(op_, second, secondUnits);
    MessageHeader mh{};
    mh.MsgDesc.Expiry = -1;
    adtQMSGD detail{};
    detail.SpaceIndex = index;
    detail.Details.Persistence = 1;
    detail.Details.DataLength = static_cast<uint32_t>(data.size());
    PutRequest r{};
    r.Header = &mh;
    r.DataLength = detail.Details.DataLength;
    r.PieceCount = 1;
    r.PieceAddress[0] = data.data();
    r.PieceLength[0] = r.DataLength;
    op_.Control->SpcFlags = 0;
    const ReturnCode rc = aqqWriteMsg(&op_, qh_, &op_.Control->Chains[0], &detail, &r);
    Spc *s = nullptr;
    aqtIdxToSpcFn(&op_, index, &s);
    s->Flags |= aqsSPC_PRESENT | aqsSPC_PERSISTENT | aqsSPC_LINKED;
    s->Older = op_.Control->Chains[0].Newest;
    op_.Control->Chains[0].Newest = index;
    if (op_.Control->Chains[0].Oldest == 0) op_.Control->Chains[0].Oldest = index;
    qh_->Store.RecoveryBits = 0;
    return rc;
  }

  std::string logDir_;
  bool logStarted_ = false;
  bool globalMade_ = false;
  QHandle *qh_ = nullptr;
  StoreOpContext op_{};
};

TEST_F(StoreOnARunningLog, EveryRecordOfAPutIsTakenAndDrawsOnTheSpaceThePutReserved) {
  Log().records.clear();
  // 20000 bytes in one extent: a 257 of exactly 16000 bytes and a run; 17000 in two:
  // a part of 16000 bytes, a run and a 257.
  ASSERT_EQ(Put(1, 40, 0, 0, std::string(20000, 'a')), 0u);
  EXPECT_EQ(almSpaceHdlReserved(Anchor()->Store.SpaceHdl), 0u) << "the 257 gave back what was left";
  ASSERT_EQ(Put(41, 2, 43, 40, std::string(17000, 'b')), 0u);
  EXPECT_EQ(almSpaceHdlReserved(Anchor()->Store.SpaceHdl), 0u);
  ASSERT_EQ(Log().records.size(), 5u);
  EXPECT_EQ(Log().records[1].length(), 16000u);
  EXPECT_EQ(Log().records[2].length(), 16000u);
  EXPECT_EQ(Log().uncovered, 0u) << "each record found its space reserved before any data was written";
  for (size_t i = 1; i < Log().records.size(); ++i) EXPECT_GT(Log().records[i].lsn, Log().records[i - 1].lsn);
  EXPECT_EQ(hlgLSNValue(Anchor()->Store.LastLSN), Log().records.back().lsn);
  // The rollback of the second put is compensated through the privileged margin.
  Spc *s = nullptr;
  aqtIdxToSpcFn(&op_, 41, &s);
  s->Flags &= ~aqsSPC_PERSISTENT;
  ASSERT_EQ(aqqDeQueueMsg(&op_, qh_, aqqACTION_UNDO_PUT, s), 0u);
  ASSERT_EQ(Log().OfType(aqlT_CLR).size(), 1u);
  // Header, purge and depth records of the queue itself.
  aocSessionData()->State |= aocSTATE_RECOVERY_PASSES_DONE;
  ASSERT_EQ(aqqPurgeQueue(&op_, qh_), 0u);
  EXPECT_EQ(Log().OfType(aqlT_PURGE).size(), 1u);
  EXPECT_EQ(Log().OfType(aqlT_QDEPTH).size(), 1u);
}

}  // namespace
