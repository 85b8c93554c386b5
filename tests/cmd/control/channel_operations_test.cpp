// Reset, resolve and delete of a channel, each made by a child process of the test connected to
// a running queue manager, against definitions, synchronisation records and status entries that
// other children made: a prepared batch of a killed sender is in doubt, a claimed entry is active.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "channel_checks.h"
#include "control/channel_operations.h"
#include "process/job_control.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "private_storage.h"
#include "queue_manager_fixture.h"
#include "status/channel_status_table.h"
#include "sync_records.h"
#include "sync/channel_sync_store.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;

constexpr char kXmitQ[] = "XQ";
constexpr char kRemote[] = "PARTNER.QM";

ChannelDefinitionRecord Definition(const std::string &name, int32_t type) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  std::memcpy(d.XmitQName, Padded(type == rrxCT_SENDER ? kXmitQ : "", 48).data(), 48);
  std::memcpy(d.ConnectionName, Padded(type == rrxCT_SENDER ? "127.0.0.1(1)" : "", 264).data(), 264);
  return d;
}

ChannelSyncRecord SyncRecord(const std::string &channel, char indoubt, uint32_t committed, uint32_t current) {
  ChannelSyncRecord r = kjmtest::SenderSyncRecord(kXmitQ, channel, kRemote, indoubt, committed, current);
  // Only the store's own records of a batch carry message identifiers.
  r.MessageCount = 0;
  return r;
}

// A child's connection and work area.
struct Connected {
  Application app;
  ChannelWorkArea wa;
  bool Open() {
    if (app.Connect().compCode != 0) return false;
    rrxInitWorkArea(&wa, kjmtest::kQM);
    wa.Hconn = static_cast<int32_t>(app.hconn);
    return true;
  }
  ~Connected() {
    (void)rrxReleaseStatusTable(&wa);
    int32_t cc = 0, rs = 0;
    if (app.hconn != KJHC_UNUSABLE_HCONN) KJDISC(&app.hconn, &cc, &rs);
  }
  ReturnCode Commit() {
    int32_t cc = 0, rs = 0;
    KJCMIT(app.hconn, &cc, &rs);
    return static_cast<ReturnCode>(rs);
  }
};

// The definitions: a sender, a receiver and a server connection, and a client connection in the table.
KJM_CHILD(define_channels) {
  Connected c;
  if (!c.Open()) return 10;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &c.wa) != 0) return 11;
  for (auto [name, type] : {std::pair<const char *, int32_t>{"TO.PEER", rrxCT_SENDER},
                            {"FROM.PEER", rrxCT_RECEIVER}, {"SVR.CONN", rrxCT_SVRCONN}}) {
    ChannelDefinitionRecord d = Definition(name, type);
    if (rrxWriteChannelDef(file, &d, &c.wa) != 0) return 12;
  }
  (void)rrxCloseChannelDef(file, &c.wa);
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, "*", &file, &c.wa) != 0) return 13;
  ChannelDefinitionRecord client = Definition("TO.SERVER", rrxCT_CLNTCONN);
  if (rrxWriteChannelDef(file, &client, &c.wa) != 0) return 14;
  (void)rrxCloseChannelDef(file, &c.wa);
  return 0;
}

// argv: committed number. The sender's record committed at that number, then a batch in doubt,
// prepared: the child waits to be killed with it.
KJM_CHILD(prepare_batch) {
  Connected c;
  if (!c.Open()) return 10;
  HCHLFILE file = nullptr;
  if (rrxOpenSync(rrxSYNC_OPEN_UPDATE, 0, &file, &c.wa) != 0) return 11;
  const uint32_t committed = static_cast<uint32_t>(std::atoi(argv[1]));
  ChannelSyncRecord before = SyncRecord("TO.PEER", 'N', committed, committed);
  if (rrxWriteSync(file, &before, rrxSYNC_RECEIVER, &c.wa) != 0 || c.Commit() != 0) return 12;
  if (argc > 2) {
    ChannelSyncRecord batch = SyncRecord("TO.PEER", 'Y', committed, committed + 1);
    if (rrxWriteSync(file, &batch, rrxSYNC_INDOUBT, &c.wa) != 0) return 13;
  }
  (void)rrxCloseSync(file, &c.wa);
  kjmtest::ChildSignal("prepared");
  if (argc > 2) pause();
  return 0;
}

// argv: file. An agent of the sender, active until the file appears.
KJM_CHILD(active_agent) {
  Connected c;
  if (!c.Open() || rrxAccessStatusTable(1, &c.wa) != 0) return 10;
  ChannelDefinitionRecord d = Definition("TO.PEER", rrxCT_SENDER);
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, rrxADD_CALLER, &e, &c.wa) != 0) return 11;
  e->Status.State = rrxCS_RUNNING;
  kjmtest::ChildSignal("active");
  while (access(argv[1], F_OK) != 0) usleep(10000);
  e->Status.State = rrxCS_STOPPING;
  return rriDeleteStatusEntry(e, &c.wa) == 0 ? 0 : 12;
}

// argv: file. A channel job with a running and a retrying channel and an initiator slot, ended as
// a job; what the table then holds, seen by the still living process: "<channel>:<state>/<active>"
// for each and whether the slot is free.
KJM_CHILD(job_with_entries) {
  ChannelErrorRecord job;
  if (cccJobStart("runkjchi", 0, &job) != 0) return 9;
  Connected c;
  if (!c.Open() || rrxAccessStatusTable(1, &c.wa) != 0) return 10;
  InitiatorEntry *slot = nullptr;
  if (rriAccessInitEntry(Padded("INIT.Q", 48).c_str(), 1, &slot, &c.wa) != 0 || slot == nullptr) return 11;
  for (auto [name, state] :
       {std::pair<const char *, uint8_t>{"SDR.RUN", rrxCS_RUNNING}, {"SDR.RETRY", rrxCS_RETRYING}}) {
    ChannelDefinitionRecord d = Definition(name, rrxCT_SENDER);
    ChannelStatusEntry *e = nullptr;
    if (rriAddStatusEntry(&d, rrxADD_CALLER, &e, &c.wa) != 0) return 12;
    e->Status.State = state;
  }
  if (cccJobEnd("runkjchi", 0) != 0) return 13;
  std::string said;
  for (const char *name : {"SDR.RUN", "SDR.RETRY"}) {
    HCHLSTATUS h = nullptr;
    ChannelStatus st;
    if (rrxAccessStatusEntry(Padded(name, 20).c_str(), &h, &c.wa) == 0 && rrxQueryStatusEntry(h, &st, &c.wa) == 0) {
      said += std::string(name) + ":" + std::to_string(st.State) + "/" + std::to_string(st.Active) + " ";
      (void)rrxReleaseStatusEntry(h, &c.wa);
    } else {
      said += std::string(name) + ":- ";
      rrxInitErrorRecord(&c.wa.Error);
    }
  }
  slot = nullptr;
  const ReturnCode found = rriAccessInitEntry(Padded("INIT.Q", 48).c_str(), 0, &slot, &c.wa);
  said += found == 0 && slot != nullptr ? "slot held" : "slot free";
  kjmtest::WriteFile(argv[1], said);
  return 0;
}

// argv: operation (reset, commit, backout, delete, delete-client), channel, number. Writes
// "<code hex> <definition there 0/1> <pending reset> <record: indoubt committed current, or ->" to argv[4].
KJM_CHILD(operate) {
  Connected c;
  if (!c.Open()) return 10;
  const std::string op = argv[1];
  const std::string name = Padded(argv[2], 20);
  ReturnCode rc = 0;
  if (op == "reset") rc = rrxResetChannel(name.c_str(), std::atoi(argv[3]), &c.wa);
  else if (op == "commit" || op == "backout") rc = rrxResolveChannel(name.c_str(), op == "commit" ? 1 : 0, &c.wa);
  else if (op == "delete") rc = rrxDeleteChannel(nullptr, name.c_str(), 0, &c.wa);
  else if (op == "delete-client") rc = rrxDeleteChannel("*", name.c_str(), 0, &c.wa);
  rrxInitErrorRecord(&c.wa.Error);
  char line[160];
  int there = 0;
  int32_t pending = -1;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_READ, 0, op == "delete-client" ? "*" : nullptr, &file, &c.wa) == 0) {
    ChannelDefinitionRecord *d = nullptr;
    if (rriGetChannelDef(file, name.c_str(), 0, nullptr, &d, &c.wa) == 0 && d != nullptr) {
      there = 1;
      pending = d->ResetSequenceNumber;
      xcsFreeMem(20, d);
    }
    (void)rrxCloseChannelDef(file, &c.wa);
  }
  std::string stored = "-";
  HCHLFILE sync = nullptr;
  if (rrxOpenSync(rrxSYNC_OPEN_UPDATE, 0, &sync, &c.wa) == 0) {
    ChannelSyncRecord key = SyncRecord(argv[2], 'N', 0, 0), got;
    SyncKeyRecord area;
    std::memcpy(&area, &key, sizeof area);
    area.PadNumber = 0;
    uint16_t length = sizeof got;
    if (rrxReadSync(sync, 0, sizeof area, &area, nullptr, 0, &length, &got, &c.wa) == 0)
      stored = std::string(1, got.Indoubt) + " " + std::to_string(got.CommittedSequence) + " " +
               std::to_string(got.CurrentSequence);
    (void)rrxCloseSync(sync, &c.wa);
  }
  std::snprintf(line, sizeof line, "%x %d %d %s", static_cast<unsigned>(rc), there, static_cast<int>(pending),
                stored.c_str());
  kjmtest::WriteFile(argv[4], line);
  return 0;
}

class ChannelOperations : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    AllowKilledQueueManagerReports();
    Create();
    Start();
    if (HasFatalFailure()) return;
    Child define = Child::Start("define_channels");
    ASSERT_EQ(kjmtest::ExitCode(define.Wait()), 0);
  }
  std::string Operate(const std::string &op, const std::string &channel, int number = 0) {
    const std::string out = path("operated");
    Child c = Child::Start("operate", {op, channel, std::to_string(number), out});
    EXPECT_EQ(kjmtest::ExitCode(c.Wait()), 0) << op;
    return kjmtest::ReadFile(out);
  }
  void Prepared(bool batch, int committed) {
    std::vector<std::string> args = {std::to_string(committed)};
    if (batch) args.push_back("batch");
    Child child = Child::Start("prepare_batch", args);
    ASSERT_TRUE(child.WaitFor("prepared"));
    if (batch) child.Kill();
    child.Wait();
    // The killed sender's prepared unit of work is the queue manager's to keep across a restart.
    if (batch) {
      KillAll();
      ASSERT_NO_FATAL_FAILURE(Start());
    }
  }
  std::string SyncFile() const {
    return kjmtest::ReadFile(path(std::string("qmgrs/") + kjmtest::kDir + "/" + rrxSYNC_FILE));
  }
};

std::string Hex(ReturnCode rc) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(rc));
  return text;
}

TEST_F(ChannelOperations, ResetResolveAndDeleteByTheTableOfCases) {
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepared(false, 7));
  struct Row {
    const char *what, *op, *channel;
    int number;
    std::string result;
  } rows[] = {
      {"a reset stores the number the sender takes next", "reset", "TO.PEER", 5, "0 1 5 N 7 7"},
      {"a server connection has no sequence", "reset", "SVR.CONN", 5, Hex(rrcE_BAD_CHANNEL_TYPE) + " 1 0 -"},
      {"no such channel", "reset", "NO.SUCH", 5, Hex(rrcE_CHANNEL_NOT_FOUND) + " 0 -1 -"},
      {"a receiver has no batch to resolve", "commit", "FROM.PEER", 0, Hex(rrcE_BAD_CHANNEL_TYPE) + " 1 0 -"},
      {"nothing in doubt: nothing changes", "commit", "TO.PEER", 0, "0 1 5 N 7 7"},
  };
  for (const Row &r : rows) EXPECT_EQ(Operate(r.op, r.channel, r.number), r.result) << r.what;

  // An active agent: neither resolved nor deleted.
  {
    Child agent = Child::Start("active_agent", {path("agent.end")});
    ASSERT_TRUE(agent.WaitFor("active"));
    EXPECT_EQ(Operate("commit", "TO.PEER"), Hex(rrcE_CHANNEL_IN_USE) + " 1 5 N 7 7");
    EXPECT_EQ(Operate("delete", "TO.PEER"), Hex(rrcE_CHANNEL_IN_USE) + " 1 5 N 7 7");
    kjmtest::WriteFile(path("agent.end"), "");
    EXPECT_EQ(kjmtest::ExitCode(agent.Wait()), 0);
  }

  // A batch in doubt: the delete refuses and the definition stays; backed out, the record is
  // at its committed number again and the delete removes definition and record.
  ASSERT_NO_FATAL_FAILURE(Prepared(true, 7));
  EXPECT_EQ(Operate("delete", "TO.PEER"), Hex(rrcE_CHANNEL_INDOUBT) + " 1 5 Y 7 8");
  EXPECT_EQ(Operate("backout", "TO.PEER"), "0 1 5 N 7 7");
  EXPECT_EQ(Operate("delete", "TO.PEER"), "0 0 -1 -");

  // The client channel table's delete touches neither the synchronisation file nor the status table.
  const std::string before = SyncFile();
  EXPECT_EQ(Operate("delete-client", "TO.SERVER"), "0 0 -1 -");
  EXPECT_EQ(SyncFile(), before);
  End();
}

TEST_F(ChannelOperations, AnEndedChannelJobKeepsItsRetryingEntryAndFreesItsRunningOneAndItsSlot) {
  if (HasFatalFailure() || IsSkipped()) return;
  Child job = Child::Start("job_with_entries", {path("entries")});
  ASSERT_EQ(kjmtest::ExitCode(job.Wait()), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("entries")), "SDR.RUN:- SDR.RETRY:4/0 slot free");
  End();
}

TEST_F(ChannelOperations, ResolveWithCommitOfABatchInDoubtTakesTheCurrentNumber) {
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Prepared(false, 3));
  ASSERT_NO_FATAL_FAILURE(Prepared(true, 3));
  EXPECT_EQ(Operate("reset", "TO.PEER", 1), "0 1 1 Y 3 4");
  EXPECT_EQ(Operate("commit", "TO.PEER"), "0 1 1 N 4 4");
  End();
}

}  // namespace
