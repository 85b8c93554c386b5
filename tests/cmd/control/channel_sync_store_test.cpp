// The channel synchronisation store against a running queue manager: records
// written by applications that are children of this binary into their pads,
// inside units of work that are committed, or prepared and left in doubt by a
// process killed with SIGKILL, across a restart of the queue manager.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "channel_checks.h"
#include "sync_records.h"
#include "exit_status.h"
#include "kjm_rc.h"
#include "sync/channel_sync_store.h"
#include "status/channel_status_table.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

using Checks = kjmtest::ChannelChecks;

// A child's connection, its work area and its open synchronisation file.
struct Store {
  Application app;
  ChannelWorkArea wa;
  HCHLFILE file = nullptr;
  bool Open() {
    if (app.Connect().compCode != 0) return false;
    rrxInitWorkArea(&wa, kjmtest::kQM);
    wa.Hconn = static_cast<int32_t>(app.hconn);
    return rrxOpenSync(rrxSYNC_OPEN_UPDATE, 0, &file, &wa) == 0;
  }
  ~Store() {
    if (file != nullptr) (void)rrxCloseSync(file, &wa);
    (void)rrxReleaseStatusTable(&wa);
    int32_t cc = 0, rs = 0;
    if (app.hconn != KJHC_UNUSABLE_HCONN) KJDISC(&app.hconn, &cc, &rs);
  }
  ReturnCode Commit() {
    int32_t cc = 0, rs = 0;
    KJCMIT(app.hconn, &cc, &rs);
    return static_cast<ReturnCode>(rs);
  }
  // The record of a key, read exactly.
  ReturnCode Read(const ChannelSyncRecord &key, ChannelSyncRecord *out) {
    SyncKeyRecord area;
    std::memcpy(&area, &key, sizeof area);
    area.PadNumber = 0;
    uint16_t length = sizeof *out;
    std::memset(out, 0, sizeof *out);
    return rrxReadSync(file, 0, sizeof area, &area, nullptr, 0, &length, out, &wa);
  }
  // What the pad itself holds, committed, as the queue manager reads it.
  char StoredIndoubt(int32_t pad) {
    char name[48];
    rriSyncPadName(pad, name);
    KJHOBJ h = -1;
    int32_t cc = 0, rs = 0;
    lpiSPIOpenScratchPad(app.hconn, name, &h, &cc, &rs);
    if (cc != 0) return '?';
    uint8_t block[rrxSYNC_PAD_BLOCK_LENGTH] = {};
    const int32_t length = rrxSYNC_STORED_LENGTH;
    std::memcpy(block + 8, &length, 4);
    int32_t size = sizeof block;
    lpiSPIQueryScratchPad(app.hconn, h, 1, &size, block, &cc, &rs);
    const char stored = cc == 0 ? static_cast<char>(block[32 + 340]) : '?';
    lpiSPICloseScratchPad(app.hconn, &h, &cc, &rs);
    return stored;
  }
};

ChannelSyncRecord SenderRecord(const std::string &channel, char indoubt, uint32_t committed, uint32_t current) {
  return kjmtest::SenderSyncRecord("XQ." + channel, channel, "PARTNER.QM", indoubt, committed, current);
}

// A fresh queue manager's first records, a committed batch, a move of a key.
KJM_CHILD(sync_first) {
  Checks c;
  Store s;
  if (!s.Open()) return 100;
  int32_t expected = rrxSYNC_FIRST_PAD;
  for (const char *channel : {"C1", "C2", "C3"}) {
    ChannelSyncRecord r = SenderRecord(channel, 'N', 0, 0);
    c.Code(rrxWriteSync(s.file, &r, rrxSYNC_RECEIVER, &s.wa), 0, std::string("write ") + channel);
    c.Code(s.Commit(), 0, "commit");
    c.Expect(r.PadNumber == expected, std::string(channel) + " has pad " + std::to_string(r.PadNumber));
    expected += 2;
  }

  // A sender's batch: in doubt in its pad, prepared, then committed; the read says it is done.
  ChannelSyncRecord batch = SenderRecord("C2", 'Y', 0, 5);
  c.Code(rrxWriteSync(s.file, &batch, rrxSYNC_INDOUBT, &s.wa), 0, "the in-doubt record of a batch");
  c.Code(s.Commit(), 0, "the batch's commit");
  c.Expect(s.StoredIndoubt(batch.PadNumber) == 'Y', "the pad still holds Y");
  ChannelSyncRecord got;
  c.Code(s.Read(batch, &got), 0, "read C2");
  c.Expect(got.Indoubt == 'N' && got.CommittedSequence == 5 && got.CurrentSequence == 5 &&
               std::memcmp(got.CommittedLuwid, got.CurrentLuwid, 8) == 0 && got.MessageCount == 0,
           "a committed batch reads N with committed = current: " + std::string(1, got.Indoubt) + " " +
               std::to_string(got.CommittedSequence));
  c.Expect(got.PadNumber == 6 && got.Length == rrxSYNC_STORED_LENGTH, "its pad and length");
  ChannelSyncRecord resolve = got;
  c.Code(rrxWriteSync(s.file, &resolve, rrxSYNC_RESOLVE, &s.wa), rrcE_RESOLVE_SCRATCHPAD_FAILED,
         "a resolution with nothing in doubt");
  c.Expect(s.wa.Error.Number1 == KJRC_UNEXPECTED_ERROR, "with 2195: " + std::to_string(s.wa.Error.Number1));
  rrxInitErrorRecord(&s.wa.Error);

  // A receiver's record keyed by the connection name moves to the partner's name once known.
  ChannelSyncRecord byAddress = kjmtest::SenderSyncRecord("", "RCVR.1", "10.1.2.3(1414)", 'N', 7, 7);
  c.Code(rrxWriteSync(s.file, &byAddress, rrxSYNC_RECEIVER, &s.wa), 0, "a record keyed by address");
  c.Code(s.Commit(), 0, "commit");
  ChannelSyncRecord moved = byAddress;
  std::memcpy(moved.RemoteName, Padded("PARTNER.QM", 264).data(), 264);
  moved.PadNumber = 0;
  c.Code(rrxWriteSync(s.file, &moved, rrxSYNC_KEY_MOVE, &s.wa), 0, "the record under its new key");
  c.Code(s.Commit(), 0, "commit");
  c.Code(rriDeleteSync(s.file, &byAddress, &s.wa), 0, "the old key deleted");
  c.Code(s.Read(byAddress, &got), rrcE_NOT_FOUND, "nothing under the old key");
  c.Code(s.Read(moved, &got), 0, "the new key");
  c.Expect(got.CommittedSequence == 7 && got.PadNumber == moved.PadNumber && got.PadNumber != byAddress.PadNumber,
           "the same record in a pad of its own");

  // A read in key order with the channel filter passes over the others.
  SyncKeyRecord area;
  std::memset(&area, 0, sizeof area);
  uint16_t length = sizeof got;
  c.Code(rrxReadSync(s.file, 1, sizeof area, &area, Padded("C3", 20).data(), 0, &length, &got, &s.wa), 0,
         "the next record of C3");
  c.Expect(std::memcmp(got.ChannelName, Padded("C3", 20).data(), 20) == 0, "it is C3's");
  c.Code(rrxReadSync(s.file, 1, sizeof area, &area, Padded("C3", 20).data(), 0, &length, &got, &s.wa),
         rrcE_NOT_FOUND, "and no other");
  length = 100;
  area.PadNumber = 0;
  std::memcpy(area.Key, &moved, sizeof area.Key);
  c.Code(rrxReadSync(s.file, 0, sizeof area, &area, nullptr, 0, &length, &got, &s.wa), rrcW_TRUNCATED,
         "a buffer too small");
  c.Expect(length == rrxSYNC_STORED_LENGTH, "the length needed");
  return c.failures;
}

// A sender's committed record, then its next batch prepared and left in doubt: killed meanwhile.
KJM_CHILD(sync_prepare) {
  Store s;
  if (!s.Open()) return 100;
  const uint32_t committed = static_cast<uint32_t>(std::atoi(argv[2]));
  ChannelSyncRecord before = SenderRecord(argv[1], 'N', committed, committed);
  if (rrxWriteSync(s.file, &before, rrxSYNC_RECEIVER, &s.wa) != 0 || s.Commit() != 0) return 101;
  ChannelSyncRecord batch = SenderRecord(argv[1], 'Y', committed, committed + 1);
  if (rrxWriteSync(s.file, &batch, rrxSYNC_INDOUBT, &s.wa) != 0) return 102;
  kjmtest::ChildSignal("prepared");
  pause();
  return 0;
}

// Reads the channel's record: argv[2] the in-doubt state, argv[3] the committed sequence number.
KJM_CHILD(sync_read) {
  Checks c;
  Store s;
  if (!s.Open()) return 100;
  ChannelSyncRecord got;
  const ReturnCode rc = s.Read(SenderRecord(argv[1], 'N', 0, 0), &got);
  if (argv[2][0] == '-') {
    c.Code(rc, rrcE_NOT_FOUND, std::string("no record of ") + argv[1]);
    return c.failures;
  }
  c.Code(rc, 0, std::string("read ") + argv[1]);
  c.Expect(got.Indoubt == argv[2][0], std::string(argv[1]) + " reads " + std::string(1, got.Indoubt));
  c.Expect(got.CommittedSequence == static_cast<uint32_t>(std::atoi(argv[3])),
           "committed " + std::to_string(got.CommittedSequence));
  if (got.Indoubt == 'N') c.Expect(got.CurrentSequence == got.CommittedSequence, "current = committed");
  return c.failures;
}

// The sender's resynchronisation (mode 4) with the partner's committed number argv[2]; argv[3] the result.
KJM_CHILD(sync_resolve) {
  Checks c;
  Store s;
  if (!s.Open()) return 100;
  ChannelSyncRecord r = SenderRecord(argv[1], 'Y', static_cast<uint32_t>(std::atoi(argv[2])), 0);
  const ReturnCode wanted = static_cast<ReturnCode>(std::strtoul(argv[3], nullptr, 16));
  const ReturnCode rc = rrxWriteSync(s.file, &r, rrxSYNC_RESOLVE, &s.wa);
  c.Code(rc, wanted, std::string("resolve ") + argv[1] + " (reason " + std::to_string(s.wa.Error.Number1) + ")");
  if (wanted != 0) c.Expect(s.wa.Error.Number1 == KJRC_UNEXPECTED_ERROR, "with 2195");
  return c.failures;
}

// Deletes the channel's record, backing out what is in doubt on its pad.
KJM_CHILD(sync_delete) {
  Checks c;
  Store s;
  if (!s.Open()) return 100;
  ChannelSyncRecord r = SenderRecord(argv[1], 'N', 0, 0);
  c.Code(rriDeleteSync(s.file, &r, &s.wa), 0, std::string("delete ") + argv[1]);
  ChannelSyncRecord got;
  c.Code(s.Read(r, &got), rrcE_NOT_FOUND, "read after the delete");
  return c.failures;
}

// A new record when the file has lost its control record while the pads remain.
KJM_CHILD(sync_lost_file) {
  Checks c;
  Store s;
  if (!s.Open()) return 100;
  ChannelSyncRecord r = SenderRecord("C9", 'N', 0, 0);
  c.Code(rrxWriteSync(s.file, &r, rrxSYNC_RECEIVER, &s.wa), rrcE_SYNC_FILE_ERROR, "a new key without the control record");
  return c.failures;
}

// Records of the older store, one of each layout, as messages on SYSTEM.CHANNEL.SYNCQ.
KJM_CHILD(sync_migrate) {
  Checks c;
  Store s;
  if (!s.Open()) return 100;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded("SYSTEM.CHANNEL.SYNCQ", 48).data(), 48);
  KJHOBJ q = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(s.app.hconn, &od, KJOO_OUTPUT | KJOO_INQUIRE, &q, &cc, &rs);
  if (cc != 0) return 101;
  // Where each layout keeps its in-doubt flag, Length and Msgids, and its size with one message id.
  struct Layout {
    uint32_t indoubt, length, msgids, size;
  } layouts[] = {{336, 338, 368, 396}, {336, 338, 420, 448}, {336, 338, 424, 452}, {340, 342, 424, 452}};
  auto put = [&](const std::string &message, int32_t pad) {
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.MsgId, &pad, sizeof pad);
    md.Persistence = KJPER_PERSISTENT;
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    KJPUT(s.app.hconn, q, &md, &pmo, static_cast<int32_t>(message.size()), const_cast<char *>(message.data()), &cc,
          &rs);
    c.Code(static_cast<ReturnCode>(rs), 0, "put an old record");
  };
  uint32_t number = 40;
  for (const Layout &l : layouts) {
    ++number;
    ChannelSyncRecord key =
        kjmtest::SenderSyncRecord("XQ.L" + std::to_string(number), "SYSTEM.DEF.SENDER", "OLD.QM", 'N', 0, 0);
    c.Code(rrxWriteSync(s.file, &key, rrxSYNC_NUMBER_ONLY, &s.wa), 0, "a pad number for an old record");
    std::string message(l.size - 24, '\0');
    std::memcpy(message.data(), &key, rrxSYNC_KEY_LENGTH);
    message[l.indoubt] = 'N';
    const uint16_t length = static_cast<uint16_t>(l.size - 24), ids = 0;
    std::memcpy(message.data() + l.length, &length, 2);
    std::memcpy(message.data() + l.msgids, &ids, 2);
    std::memcpy(message.data() + l.indoubt + 4, &number, 4);   // committed sequence number
    std::memcpy(message.data() + l.indoubt + 20, &number, 4);  // current sequence number
    put(message, key.PadNumber);
    ChannelSyncRecord got;
    const std::string what = "layout at " + std::to_string(l.indoubt) + "/" + std::to_string(l.size);
    c.Code(s.Read(key, &got), 0, "read " + what);
    c.Expect(got.Migrated == 1 && got.Indoubt == 'N' && got.Version == rrxSYNC_VERSION, what + ": migrated, N, version 3");
    c.Expect(got.CommittedSequence == number && got.CurrentSequence == number, what + ": its sequence numbers");
    c.Expect(got.ChannelType == rrxCT_SENDER && got.PadNumber == key.PadNumber, what + ": type from the definition");
    c.Expect(got.Length == rrxSYNC_STORED_LENGTH && got.Msgids == 0, what + ": length " + std::to_string(got.Length));
    c.Code(s.Read(key, &got), 0, "read again from its pad");
  }
  std::vector<int32_t> depth(1, -1);
  int32_t selector = KJIA_CURRENT_Q_DEPTH;
  KJINQ(s.app.hconn, q, 1, &selector, 1, depth.data(), 0, nullptr, &cc, &rs);
  c.Expect(depth[0] == 0, "the old messages are removed: " + std::to_string(depth[0]));

  // A layout none of these: reported and refused.
  setenv("KJSYNCFFST", "1", 1);
  ChannelSyncRecord bad = kjmtest::SenderSyncRecord("XQ.BAD", "SYSTEM.DEF.SENDER", "OLD.QM", 'N', 0, 0);
  c.Code(rrxWriteSync(s.file, &bad, rrxSYNC_NUMBER_ONLY, &s.wa), 0, "a pad number for a bad record");
  std::string message(400, 'X');
  std::memcpy(message.data(), &bad, rrxSYNC_KEY_LENGTH);
  put(message, bad.PadNumber);
  ChannelSyncRecord got;
  c.Code(s.Read(bad, &got), rrcE_SYNC_FILE_ERROR, "a record of no known layout");
  KJCLOSE(s.app.hconn, &q, KJCO_NONE, &cc, &rs);
  return c.failures;
}

class ChannelSyncStore : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    AllowKilledQueueManagerReports();
  }
  static int Exit(Child &child) { return kjmtest::ExitCode(child.Wait()); }
  void Prepared(const std::string &channel, const std::string &committed) {
    Child child = Child::Start("sync_prepare", {channel, committed});
    ASSERT_TRUE(child.WaitFor("prepared")) << channel;
    child.Kill();
    child.Wait();
  }
  int RunChild(const std::string &name, const std::vector<std::string> &args) {
    Child child = Child::Start(name, args);
    return Exit(child);
  }
};

TEST_F(ChannelSyncStore, APreparedBatchReadsInDoubtAfterItsSenderIsKilledAndTheQueueManagerRestarts) {
  Create();
  Start();
  EXPECT_EQ(RunChild("sync_first", {}), 0) << "the differences are on standard error";
  EXPECT_TRUE(kjmtest::ReadFile(path(std::string("qmgrs/") + kjmtest::kDir + "/" + rrxSYNC_FILE)).size() > 0)
      << "the file lies in the queue manager's directory";

  ASSERT_NO_FATAL_FAILURE(Prepared("C1", "10"));
  ASSERT_NO_FATAL_FAILURE(Prepared("C5", "30"));
  EXPECT_EQ(RunChild("sync_read", {"C1", "Y", "10"}), 0) << "in doubt once its sender was killed";

  KillAll();
  Start();
  EXPECT_EQ(RunChild("sync_read", {"C1", "Y", "10"}), 0) << "in doubt after the restart";
  // Neither number is the one the partner has: left in doubt, nothing resolved.
  EXPECT_EQ(RunChild("sync_resolve", {"C5", "99", "20009592"}), 0);
  EXPECT_EQ(RunChild("sync_read", {"C5", "Y", "30"}), 0);
  EXPECT_EQ(RunChild("sync_delete", {"C3"}), 0) << "a record is deleted with its pad";
  EXPECT_EQ(RunChild("sync_read", {"C3", "-"}), 0);

  // The file lost while the pads remain: no pad number is given twice.
  ASSERT_EQ(unlink(path(std::string("qmgrs/") + kjmtest::kDir + "/" + rrxSYNC_FILE).c_str()), 0);
  EXPECT_EQ(RunChild("sync_lost_file", {}), 0);
  End();
}

TEST_F(ChannelSyncStore, AResynchronisationResolvesThePreparedBatchByTheNumberThePartnerHas) {
  Create();
  Start();
  ASSERT_NO_FATAL_FAILURE(Prepared("C1", "10"));
  ASSERT_NO_FATAL_FAILURE(Prepared("C4", "20"));
  ASSERT_NO_FATAL_FAILURE(Prepared("C5", "30"));
  KillAll();
  Start();
  struct Case {
    const char *channel, *partnerCommitted, *rc, *indoubt, *committed;
  } cases[] = {
      {"C1", "11", "0", "N", "11"},  // the partner has the batch: committed
      {"C4", "20", "0", "N", "20"},  // the partner never had it: backed out
  };
  for (const Case &k : cases) {
    EXPECT_EQ(RunChild("sync_resolve", {k.channel, k.partnerCommitted, k.rc}), 0) << k.channel;
    EXPECT_EQ(RunChild("sync_read", {k.channel, k.indoubt, k.committed}), 0) << k.channel;
  }
  EXPECT_EQ(RunChild("sync_delete", {"C5"}), 0) << "an in-doubt record is backed out and deleted with its pad";
  EXPECT_EQ(RunChild("sync_read", {"C5", "-"}), 0);
  End();
}

TEST_F(ChannelSyncStore, RecordsOfTheOlderStoreMoveToPadsAtTheirFirstRead) {
  Create();
  Start();
  ExpectFfst("RM365365");
  EXPECT_EQ(RunChild("sync_migrate", {}), 0) << "the differences are on standard error";
  End();
}

}  // namespace
