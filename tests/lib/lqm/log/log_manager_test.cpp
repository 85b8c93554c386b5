// The log manager's write interface over a running log: records and their
// limits, space drawn from reservation handles, the full log, the margin of
// privileged records, the checkpoint triggers and the read of one record
// back by its LSN. The transaction manager's
// part (a unit of work's start record and its reservation) is played by the
// test.
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "event_semaphores.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_manager.h"
#include "log_manager_fixture.h"
#include "shared_memory_sets.h"

namespace kjmtest {
namespace {

// Drives almLogIt and the calls around it against a started log, and checks what they leave on
// disk, in the shared global block and in the logger's own account of space. A fixture test first
// calls Run, which makes the log, starts it and attaches the connection; the base fixture's
// teardown detaches and stops it again. Log then writes one-piece records, and return codes, the
// checkpoint event and the flags in global_ show the outcome. A failure report that a step
// provokes is announced before that step. The last test lets a child process write a unit of work
// and then reads the log.
TEST(LogConfigBlock, DefaultsDescribeASmallCircularLogAndTheFileCountIsCapped) {
  const LogConfig &d = almLogConfigDefaults;
  EXPECT_EQ(std::memcmp(d.StrucId, "HCFG", 4), 0);
  EXPECT_EQ(d.Version, 1u);
  EXPECT_EQ(d.PrimaryFiles, 3u);
  EXPECT_EQ(d.SecondaryFiles, 2u);
  EXPECT_EQ(d.FilePages, 1024u);
  EXPECT_EQ(d.BufferPages, 17u);
  EXPECT_EQ(d.SoftMaxPercent, 100u);
  EXPECT_EQ(d.LogType, almLOG_TYPE_CIRCULAR);
  // The two counts together may not pass 63, and only the secondary count gives way: 62+61 leaves
  // 63-62 = 1, 60+4 leaves 3, and 63 primaries leave 0. A sum within the limit, such as 3+2, stays
  // as it is.
  struct {
    uint16_t primary, secondary, expected;
  } cases[] = {{62, 61, 1}, {3, 2, 2}, {60, 3, 3}, {60, 4, 3}, {63, 5, 0}};
  for (const auto &c : cases) {
    LogConfig config = d;
    config.PrimaryFiles = c.primary;
    config.SecondaryFiles = c.secondary;
    almLimitLogFiles(&config);
    EXPECT_EQ(config.PrimaryFiles, c.primary);
    EXPECT_EQ(config.SecondaryFiles, c.expected) << c.primary << "+" << c.secondary;
  }
  EXPECT_STREQ(almRecordTypeName(0x101), "AQM Put Message");
  EXPECT_STREQ(almRecordTypeName(0x205), "Unknown type");
}

// Run has to come first in a test: EventPosted and the direct reads of the global block go through
// global_, which is null until then.
class LogManager : public LogManagerRunTest {
 protected:
  // A log of primary extents of 4 pages, the global block and this connection attached.
  void Run(uint16_t primary, uint32_t recordLimit = 1000, uint32_t byteLimit = 1u << 30) {
    LogConfig c = Config(primary, 0, 4, 8);
    // Up starts a log that already exists, so the files are made first; almGlobal is asked only
    // after Up has built the global block.
    Create(c);
    Up(c, 0, recordLimit, byteLimit);
    global_ = almGlobal();
    ASSERT_NE(global_, nullptr);
  }
  // Writes the string as one piece behind a header of type 0x101, so the record is sizeof(ALRH)
  // bytes longer than the string. extra is the space to leave reserved on the handle after the
  // write. The return code is passed on unchecked, because several tests expect a refusal.
  ReturnCode Log(const std::string &data, uint32_t flags, uint32_t extra = 0, SpaceHdl handle = NULL_HQC,
                 LSN *lsn = nullptr) {
    ALRH h = Header();
    const void *address = data.data();
    const uint32_t length = static_cast<uint32_t>(data.size());
    LSN ignored;
    return almLogIt(&context_, &h, flags, 1, &address, &length, extra, handle, lsn != nullptr ? lsn : &ignored);
  }
  // A wait of 0 only polls, so a test does not block here; a test that needs to see a new post
  // resets the event itself first.
  bool EventPosted() const { return xcsWaitEventSem(global_->CheckpointEvent, 0) == 0; }
  size_t Count7463() const {
    const std::string log = ErrorLog();
    size_t n = 0;
    for (size_t at = log.find("AKJ7463"); at != std::string::npos; at = log.find("AKJ7463", at + 1)) ++n;
    return n;
  }

  // Set by Run; the tests also change flags and counters through it to play the checkpoint
  // process.
  LogManagerGlobal *global_ = nullptr;
};

TEST_F(LogManager, RecordsOfUpTo16000BytesInUpTo8PiecesAreWrittenWithTheirHeader) {
  Run(3);
  // The header counts towards the limit: with it the record is exactly 16000 bytes, and the one
  // character added below makes 16001.
  const std::string data(16000 - sizeof(ALRH), 'd');
  LSN lsn;
  ASSERT_EQ(Log(data, almLOG_FORCE, 0, NULL_HQC, &lsn), 0u);
  ExpectFfst("AL004002");
  EXPECT_EQ(Log(data + "x", almLOG_FORCE), static_cast<ReturnCode>(arcE_BAD_PARAMETER)) << "one byte more";

  ALRH h = Header(0x108);
  // The ninth piece is there only to pass the limit of eight; the first eight come back from disk
  // joined without separators.
  const std::string parts[9] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  const void *addresses[9];
  uint32_t lengths[9];
  for (int i = 0; i < 9; ++i) {
    addresses[i] = parts[i].data();
    lengths[i] = static_cast<uint32_t>(parts[i].size());
  }
  LSN pieced;
  ASSERT_EQ(almLogIt(&context_, &h, almLOG_FORCE, 8, addresses, lengths, 0, NULL_HQC, &pieced), 0u);
  ExpectFfst("AL004003");
  EXPECT_EQ(almLogIt(&context_, &h, almLOG_FORCE, 9, addresses, lengths, 0, NULL_HQC, &pieced),
            static_cast<ReturnCode>(arcE_BAD_PARAMETER));

  // One piece without an address: the bytes right behind the header.
  struct {
    // A char array needs no alignment, so data starts directly at sizeof(ALRH), where a piece
    // without an address is looked for.
    ALRH header;
    char data[6];
  } inline_record{Header(0x105), {'i', 'n', 'l', 'i', 'n', 'e'}};
  const void *none = nullptr;
  const uint32_t six = 6;
  LSN inl;
  ASSERT_EQ(almLogIt(&context_, &inline_record.header, almLOG_FORCE, 1, &none, &six, 0, NULL_HQC, &inl), 0u);

  const std::vector<DiskRecord> disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), 3u) << "the refused records left nothing behind";
  ALRH onDisk;
  std::memcpy(&onDisk, disk[0].body.data(), sizeof onDisk);
  // Header left LogRecdLen at 0: almLogIt fills it in and counts the header.
  EXPECT_EQ(onDisk.LogRecdLen, 16000u);
  EXPECT_EQ(std::memcmp(onDisk.Eyecatcher, "ALRH", 4), 0);
  // The record's own LSN is still null on disk; almRetrieveLog puts it into the header when the
  // record is read.
  EXPECT_TRUE(hlgIsNullLSN(onDisk.ThisLSN));
  EXPECT_EQ(disk[0].lsn, hlgLSNValue(lsn));
  EXPECT_EQ(disk[1].body.substr(sizeof(ALRH)), "onetwothreefourfivesixseveneight");
  EXPECT_EQ(disk[2].body.substr(sizeof(ALRH)), "inline");
}

TEST_F(LogManager, ARecordIsReadBackByItsLsnWithItsLsnInTheHeader) {
  Run(3);
  LSN first, second;
  ASSERT_EQ(Log("the first record", almLOG_FORCE, 0, NULL_HQC, &first), 0u);
  ASSERT_EQ(Log(std::string(15000, 's'), 0, 0, NULL_HQC, &second), 0u);  // still in the write ring
  std::vector<uint8_t> buffer(almMAX_RECORD);
  // length is the buffer size the call is told; the last case names 1000 for a record of more than
  // 15000 bytes, while the real buffer stays large enough.
  struct {
    LSN lsn;
    uint16_t length;
    ReturnCode rc;
    const char *text;
  } cases[] = {
      {first, almMAX_RECORD, 0, "the first record"},
      {second, almMAX_RECORD, 0, nullptr},
      {hlgMakeLSN(hlgLSNValue(second) + 1000000), almMAX_RECORD, arcE_LOG_RECD_NOT_FOUND, nullptr},  // past the end
      {second, 1000, lrcE_UNEXPECTED_ERROR, nullptr},  // longer than the buffer: reported
  };
  ExpectFfst("AL005001");
  ExpectFfst("HL083113");  // the logger's own report of a read where no record starts
  for (const auto &c : cases) {
    SCOPED_TRACE(hlgLSNValue(c.lsn));
    // Cleared for each case, so a match cannot come from the record read before.
    std::fill(buffer.begin(), buffer.end(), 0);
    ASSERT_EQ(almRetrieveLog(&context_, c.lsn, buffer.data(), c.length), c.rc);
    if (c.rc != 0) continue;
    ALRH h;
    std::memcpy(&h, buffer.data(), sizeof h);
    EXPECT_EQ(hlgLSNValue(h.ThisLSN), hlgLSNValue(c.lsn));
    EXPECT_EQ(std::memcmp(h.Eyecatcher, "ALRH", 4), 0);
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer.data()) + sizeof h, h.LogRecdLen - sizeof h), c.text);
    }
  }
  // A connection without the log: nothing read, no report.
  ASSERT_EQ(almTerminate(&context_), 0u);
  EXPECT_EQ(almRetrieveLog(&context_, first, buffer.data(), almMAX_RECORD), static_cast<ReturnCode>(arcE_NOT_STARTED));
  // Attached again because the teardown's Down detaches this connection and expects 0.
  ASSERT_EQ(almInitialise(&context_), 0u);
}

TEST_F(LogManager, SpaceIsDrawnFromTheHandleAndGivenBackWhenTheWriteFails) {
  Run(3);
  SpaceHdl handle;
  ASSERT_EQ(almAllocateSpaceHdl(&context_, &handle), 0u);
  ASSERT_EQ(almReserveSpace(&context_, handle, 100, 0), 0u);
  SQLPDBCB *dbcb = hliControlBlock();
  ASSERT_NE(dbcb, nullptr);
  // Read after the reservation, so the 100 bytes on the handle are already part of usedBefore.
  const uint32_t usedBefore = dbcb->Used;

  // A record of 300 bytes takes 320 with the logger's header: 220 more are reserved.
  const std::string data(300 - sizeof(ALRH), 'r');
  ASSERT_EQ(Log(data, almLOG_USE_RESERVED, 50, handle), 0u);
  EXPECT_EQ(almSpaceHdlReserved(handle), 50u) << "only the extra bytes stay on the handle";
  // The record needs 320 bytes: 100 come off the handle and 220 are newly taken. The 50 extra are
  // reserved on top, so Used grows by 270.
  EXPECT_EQ(dbcb->Used, usedBefore + 220 + 50);

  // The same record when the logger refuses it.
  ASSERT_EQ(almReserveSpace(&context_, handle, 50, 0), 0u);
  ASSERT_EQ(almSpaceHdlReserved(handle), 100u);
  const uint32_t usedThen = dbcb->Used;
  ExpectFfst("HL006001");
  ExpectFfst("AL004005");
  // Set straight in the logger's control block to make it refuse the write; cleared right after,
  // or the writes further down would be refused as well.
  dbcb->StateFlags |= hlgSTATE_WRITES_REFUSED;
  EXPECT_EQ(Log(data, almLOG_USE_RESERVED, 30, handle), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  dbcb->StateFlags &= ~hlgSTATE_WRITES_REFUSED;
  // Neither the 220 bytes that were lacking nor the 30 extra may stay reserved, or each refused
  // write would take a little of the log's space for good.
  EXPECT_EQ(almSpaceHdlReserved(handle), 100u) << "the handle holds what it held before";
  EXPECT_EQ(dbcb->Used, usedThen) << "and the log's account too";

  ASSERT_EQ(Log(data, almLOG_USE_RESERVED | almLOG_RELEASE_AFTER, 0, handle), 0u);
  EXPECT_EQ(almSpaceHdlReserved(handle), 0u) << "released after the write";
  EXPECT_EQ(almReleaseSpace(&context_, handle, 10), 0u) << "nothing held, nothing asked of the logger";
  ASSERT_EQ(almReserveSpace(&context_, handle, 40, 0), 0u);
  EXPECT_EQ(almReleaseSpace(&context_, handle, 1000), 0u);
  EXPECT_EQ(almSpaceHdlReserved(handle), 0u) << "more than held releases what is held";
  EXPECT_EQ(almReleaseSpaceHdl(&context_, handle), 0u);

  ExpectFfst("AL004001");
  EXPECT_EQ(Log(data, almLOG_USE_RESERVED), static_cast<ReturnCode>(arcE_BAD_PARAMETER)) << "no handle to draw on";
}

TEST_F(LogManager, AFullCircularLogGivesResourceProblemAndOneMessagePerEpisode) {
  AllowFfst("HL006009");
  Run(2);
  const std::string data(2000, 'f');
  ReturnCode rc = 0;
  // hrcW_LOG_GETTING_FULL is only a warning: that record was written, so the loop counts it and
  // goes on until a write is refused.
  int written = 0;
  while ((rc = Log(data, 0)) == 0 || rc == hrcW_LOG_GETTING_FULL) ++written;
  EXPECT_EQ(rc, static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM));
  EXPECT_GT(written, 2);
  EXPECT_EQ(Count7463(), 1u);
  EXPECT_EQ(Log(data, 0), static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM));
  EXPECT_EQ(Count7463(), 1u) << "no second message while the episode lasts";
  EXPECT_NE(global_->Flags & almGLOBAL_LOG_FULL_REPORTED, 0u);
  EXPECT_TRUE(EventPosted()) << "a checkpoint is asked for to free space";

  // A privileged record may use the margin the logger holds back.
  const std::string commit(300, 'c');
  EXPECT_EQ(Log(commit, almLOG_PRIVILEGED | almLOG_FORCE), 0u);
}

TEST_F(LogManager, CheckpointEventIsPostedAtTheRecordAndByteThresholds) {
  Run(3, 5, 6000);
  const std::string small(100, 's');
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Log(small, almLOG_COUNT), 0u);
  EXPECT_FALSE(EventPosted()) << "five counted records reach the limit without passing it";
  // The limit has to be passed, not just reached: 5 > 5 is false, and this sixth record makes 6 >
  // 5.
  ASSERT_EQ(Log(small, almLOG_COUNT), 0u);
  EXPECT_TRUE(EventPosted());
  EXPECT_NE(global_->Flags & almGLOBAL_CHECKPOINT_REQUESTED, 0u);

  // While a checkpoint is requested, neither counter posts again.
  ASSERT_EQ(xcsResetEventSem(global_->CheckpointEvent), 0u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Log(small, almLOG_COUNT), 0u);
  EXPECT_FALSE(EventPosted());

  // The checkpoint process's end of an iteration; then bytes alone trigger.
  global_->Flags &= ~almGLOBAL_CHECKPOINT_REQUESTED;
  global_->RecordsSinceCheckpoint = 0;
  // Without the reset the small records written so far would count too, and fewer than four big
  // ones could pass the limit.
  global_->BytesSincePost = 0;
  const std::string big(1500, 'b');
  int writes = 0;
  // Three records make 5136 bytes, below 6000, and the fourth makes 6848. The cap of 10 ends the
  // loop should the event not come.
  while (!EventPosted() && writes < 10) {
    ASSERT_EQ(Log(big, 0), 0u);
    ++writes;
  }
  EXPECT_EQ(writes, 4) << "6000 bytes since the post are passed by the fourth record of 1712";
  EXPECT_EQ(global_->RecordsSinceCheckpoint, 0) << "uncounted records leave the record count";

  global_->Flags &= ~almGLOBAL_CHECKPOINT_REQUESTED;
  ASSERT_EQ(xcsResetEventSem(global_->CheckpointEvent), 0u);
  // The record count is 0 at this point, so the weight of 6 alone passes the limit of 5.
  EXPECT_EQ(almAdjustCheckPoint(&context_, 6), 0u);
  EXPECT_TRUE(EventPosted()) << "a weight counts like records";
}

TEST_F(LogManager, TheOldestTransactionLsnMovesTheLogsRestartPointAndAFullLogAsksForACheckpoint) {
  Run(3);
  LSN first{};
  ASSERT_EQ(Log("start", 0, 0, NULL_HQC, &first), 0u);
  hlgHandle reader = Attach();
  auto restart = [&] {
    LSN lsn{};
    EXPECT_EQ(hlgQueryLogRestartLSN(reader, hlgRESTART_OLDEST_TRANSACTION, &lsn), 0u);
    return hlgLSNValue(lsn);
  };
  ASSERT_EQ(almSetOldestTranLSN(&context_, first), 0u);
  EXPECT_EQ(restart(), hlgLSNValue(first));
  EXPECT_FALSE(EventPosted()) << "a log that is not full needs no checkpoint for it";
  // While the log is reported full, the head may move on: a checkpoint is asked for.
  global_->Flags |= almGLOBAL_LOG_FULL_REPORTED;
  ASSERT_EQ(almSetOldestTranLSN(&context_, LSN{}), 0u);
  EXPECT_EQ(restart(), 0u) << "no unit of work holds the log";
  EXPECT_TRUE(EventPosted());
  EXPECT_NE(global_->Flags & almGLOBAL_CHECKPOINT_REQUESTED, 0u);
  EXPECT_EQ(hlgTerminate(reader), 0u);

  // The copy shares the subpool, but being attached is recorded in the thread anchor; with an
  // anchor of zeros the connection counts as not attached.
  DapContext other = context_;
  std::vector<uint8_t> anchor(almTHREAD_ANCHOR_BYTES, 0);
  other.ThreadAnchor = anchor.data();
  EXPECT_EQ(almSetOldestTranLSN(&other, first), static_cast<ReturnCode>(arcE_NOT_STARTED)) << "not attached";
}

TEST_F(LogManager, AttachingIsIdempotentAndANotAttachedConnectionWritesNothing) {
  Run(3);
  // Reads the attach cell's address out of the anchor, null when not attached. The anchor is a
  // plain byte buffer, so the value is copied out and then turned into a pointer.
  const auto cell = [&] {
    zutLocalAddress a;
    std::memcpy(&a, threadAnchor_.data() + almTHREAD_ANCHOR_OFFSET, sizeof a);
    return zutFromLocalAddress(a);
  };
  void *first = cell();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(almInitialise(&context_), 0u);
  EXPECT_EQ(cell(), first) << "the first attach cell is kept";
  // One call detaches although almInitialise ran twice: attaches are not counted.
  EXPECT_EQ(almTerminate(&context_), 0u);
  EXPECT_EQ(cell(), nullptr);
  EXPECT_EQ(Log("x", 0), static_cast<ReturnCode>(arcE_NOT_STARTED));
  EXPECT_EQ(almInitialise(&context_), 0u);
}

// The transaction manager's part, played from another process: a unit of
// work starts with a reservation for the records that must finish it, and
// its commit draws on it with the margin.
KJM_CHILD(unit_of_work) {
  SubpoolHandle subpool{};
  // Each failing step returns a number of its own, which the parent sees as the exit status; 0
  // means that the unit of work went through.
  if (xcsInitialize(xcsINIT_CONNECT, zslMAIN_SUBPOOL_ATTRIBUTES, kLoggerQM, argv[1], &subpool) != 0) return 10;
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  if (xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, &set, &control, &mutex) != 0) return 11;
  void *sa = nullptr;
  xcsHSHMEMBtoPTRFn(&control, &sa);
  labpSessionAnchor = static_cast<SessionAnchor *>(sa);
  // The persistence layer's sets are joined in every process it runs in.
  HSHMEMS transactions = NULL_HSHMEMS;
  if (xcsConnectSharedMem(subpool, "TESTTRANS", 3, &transactions, &control, &mutex) != 0) return 19;
  std::vector<uint8_t> threadAnchor(almTHREAD_ANCHOR_BYTES, 0);
  DapContext context{};
  context.Subpool = subpool;
  context.ThreadAnchor = threadAnchor.data();
  if (almInitialise(&context) != 0) return 12;
  SpaceHdl tran;
  if (almAllocateSpaceHdl(&context, &tran) != 0) return 13;
  ALRH start{};
  std::memcpy(start.Eyecatcher, almALRH_EYE, 4);
  start.Version = 1;
  start.LogRecdOwnr = 0x300;
  start.LogRecdType = 0x301;
  start.Tranid.TranType = 1;
  LSN first, commit;
  // No pieces, so the record is the header alone. almLOG_USE_RESERVED is not given: the 432 bytes
  // go onto the handle for later and are still there in full afterwards.
  if (almLogIt(&context, &start, almLOG_STARTS_UNIT | almLOG_PRIVILEGED, 0, nullptr, nullptr, 432, tran, &first) != 0) return 14;
  if (almSpaceHdlReserved(tran) != 432) return 15;
  ALRH end = start;
  end.LogRecdType = 0x306;
  end.PrevLSN = first;
  // The commit takes its space from the 432 bytes reserved at the start, and almLOG_RELEASE_AFTER
  // gives back what it did not use, so the handle ends at 0.
  if (almLogIt(&context, &end, almLOG_FORCE | almLOG_USE_RESERVED | almLOG_PRIVILEGED | almLOG_RELEASE_AFTER, 0,
               nullptr, nullptr, 0, tran, &commit) != 0)
    return 16;
  if (almSpaceHdlReserved(tran) != 0) return 17;
  if (almReleaseSpaceHdl(&context, tran) != 0 || almTerminate(&context) != 0) return 18;
  return 0;
}

TEST_F(LogManager, AUnitOfWorkInAnotherProcessReservesAndCommitsOnItsReservation) {
  Run(3);
  auto child = Child::Start("unit_of_work", {root()});
  // The child has to be finished before the log is read, and WEXITSTATUS has a meaning only when
  // WIFEXITED holds.
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  SQLPDBCB *dbcb = hliControlBlock();
  LSN low;
  hlgHandle h = nullptr;
  ASSERT_EQ(hlgInitialise(kLoggerQM, root().c_str(), &h), 0u);
  // Neither process calls almSetOldestTranLSN: the write with almLOG_STARTS_UNIT moved the restart
  // point, and the commit leaves it there.
  ASSERT_EQ(hlgQueryLogRestartLSN(h, hlgRESTART_OLDEST_TRANSACTION, &low), 0u);
  EXPECT_EQ(hlgLSNValue(low), 14u) << "the unit's first record is the oldest-transaction restart point";
  EXPECT_EQ(hlgTerminate(h), 0u);
  const std::vector<DiskRecord> disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), 2u);
  ALRH commit;
  std::memcpy(&commit, disk[1].body.data(), sizeof commit);
  EXPECT_EQ(commit.LogRecdType, 0x306u);
  EXPECT_EQ(hlgLSNValue(commit.PrevLSN), disk[0].lsn) << "records of a unit are chained backwards";
  (void)dbcb;
}

}  // namespace
}  // namespace kjmtest
