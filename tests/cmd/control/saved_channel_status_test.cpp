// Saved channel status against a running queue manager: children of this binary
// save status records on the synchronisation queue through the channel library,
// the queue manager is ended (or killed) and started again, and a further child
// restores them into the new status table.
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "channel_connection.h"
#include "channel_checks.h"
#include "exit_status.h"
#include "kjm_rc.h"
#include "saved_status/saved_channel_status.h"
#include "sync/channel_sync_store.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

using Checks = kjmtest::ChannelChecks;

struct Saver : kjmtest::ChannelConnection {
  // The saved messages of a channel, as the queue holds them.
  std::vector<std::string> Saved(const std::string &channel) {
    std::vector<std::string> found;
    // The process's one connection, shared with the work area.
    Application q;
    q.hconn = app.hconn;
    q.queue = rrxSAVED_STATUS_QUEUE;
    if (q.Open(KJOO_BROWSE).compCode != 0) return found;
    for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
      KJMD md{};
      std::string data;
      if (q.Get(options | KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode != 0) break;
      if (std::memcmp(md.MsgId, Padded(channel, 24).data(), 24) == 0 &&
          std::memcmp(md.CorrelId, rrxSAVED_STATUS_CORREL, 24) == 0 && md.Persistence == KJPER_PERSISTENT)
        found.push_back(data);
    }
    q.Close();
    return found;
  }
};

// The saved tail of a channel in the given state, with its sequence numbers.
std::string Tail(const std::string &channel, uint8_t state, uint32_t committed) {
  std::string tail(rrxSAVED_STATUS_LENGTH, '\0');
  ChannelSyncRecord r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.ChannelName, Padded(channel, 20).data(), 20);
  std::memcpy(r.XmitQName, Padded("XQ." + channel, 48).data(), 48);
  r.CommittedSequence = committed;
  r.CurrentSequence = committed + 1;
  std::memcpy(tail.data(), &r, rrxSYNC_STATUS_LENGTH);
  tail[rrxSAVED_STATE_OFFSET] = static_cast<char>(state);
  return tail;
}

ChannelDefinitionRecord Definition(const std::string &name, int32_t type) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  std::memcpy(d.ConnectionName, Padded("host.two(1414)", 264).data(), 264);
  if (type == rrxCT_SENDER) std::memcpy(d.XmitQName, Padded("XQ." + name, 48).data(), 48);
  return d;
}

// A later save replaces the earlier; a save without a record removes it.
KJM_CHILD(save_replaces) {
  Checks c;
  Saver s;
  if (!s.Connect()) return 100;
  const std::string name = Padded("CHL.SAVED", 20);
  c.Code(rriSaveChannelStatus(&s.wa, name.c_str(), Tail("CHL.SAVED", rrxCS_STOPPED, 10).data()), 0, "first save");
  c.Code(rriSaveChannelStatus(&s.wa, name.c_str(), Tail("CHL.SAVED", rrxCS_RETRYING, 11).data()), 0, "second save");
  c.Code(rriSaveChannelStatus(&s.wa, Padded("CHL.OTHER", 20).c_str(), Tail("CHL.OTHER", rrxCS_STOPPED, 3).data()), 0,
         "another channel's");
  std::vector<std::string> saved = s.Saved("CHL.SAVED");
  c.Expect(saved.size() == 1, "one message after two saves: " + std::to_string(saved.size()));
  if (!saved.empty())
    c.Expect(saved[0] == Tail("CHL.SAVED", rrxCS_RETRYING, 11), "the message is the second record");
  c.Code(rriSaveChannelStatus(&s.wa, name.c_str(), nullptr), 0, "save without a record");
  c.Expect(s.Saved("CHL.SAVED").empty(), "no saved status left");
  c.Expect(s.Saved("CHL.OTHER").size() == 1, "the other channel's stays");
  c.Code(rriSaveChannelStatus(&s.wa, Padded("CHL.OTHER", 20).c_str(), nullptr), 0, "the other removed");
  return c.failures;
}

// Defines the channels and saves their status as the queue manager ends: a channel deleted since first.
KJM_CHILD(save_before_restart) {
  Saver s;
  if (!s.Connect()) return 100;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &s.wa) != 0) return 101;
  for (const auto &[name, type] : std::vector<std::pair<std::string, int32_t>>{
           {"CHL.STOPPED", rrxCT_SENDER}, {"CHL.RETRY", rrxCT_REQUESTER}, {"CHL.RUNNING", rrxCT_RECEIVER}}) {
    ChannelDefinitionRecord d = Definition(name, type);
    if (rrxWriteChannelDef(file, &d, &s.wa) != 0) return 102;
  }
  if (rrxCloseChannelDef(file, &s.wa) != 0) return 103;
  const struct {
    const char *name;
    uint8_t state;
    uint32_t committed;
  } saved[] = {{"CHL.GONE", rrxCS_STOPPED, 1},
               {"CHL.STOPPED", rrxCS_STOPPED, 41},
               {"CHL.RETRY", rrxCS_RETRYING, 52},
               {"CHL.RUNNING", rrxCS_RUNNING, 63}};
  for (const auto &r : saved)
    if (rriSaveChannelStatus(&s.wa, Padded(r.name, 20).c_str(), Tail(r.name, r.state, r.committed).data()) != 0)
      return 104;
  return 0;
}

// argv: "restore" to restore first, else the table as the queue manager's start left it.
KJM_CHILD(restore_after_restart) {
  Checks c;
  Saver s;
  if (!s.Connect()) return 100;
  ChannelWorkArea &restore = s.wa;
  if (argc > 1 && std::string(argv[1]) == "restore")
    c.Code(rrxRestoreChannelStatus(&restore), 0, "the restore goes past the channel defined nowhere");
  else
    c.Code(rrxAccessStatusTable(0, &restore), 0, "the start made the status table");
  const struct {
    const char *name;
    int32_t state;  // -1: no entry
    uint32_t committed;
  } expected[] = {{"CHL.GONE", -1, 0}, {"CHL.STOPPED", rrxCS_STOPPED, 41}, {"CHL.RETRY", rrxCS_RETRYING, 52},
                  {"CHL.RUNNING", -1, 0}};
  for (const auto &e : expected) {
    HCHLSTATUS handle = nullptr;
    const ReturnCode rc = rrxAccessStatusEntry(Padded(e.name, 20).c_str(), &handle, &restore);
    if (e.state < 0) {
      c.Code(rc, rrcE_NOT_FOUND, std::string(e.name) + " has no entry");
      continue;
    }
    c.Code(rc, 0, std::string(e.name) + " has an entry");
    if (rc != 0) continue;
    ChannelStatus status;
    c.Code(rrxQueryStatusEntry(handle, &status, &restore), 0, "its status");
    ChannelSyncRecord sync;
    std::memcpy(&sync, status.Sync, rrxSYNC_STATUS_LENGTH);
    c.Expect(status.State == e.state && status.StopRequested == 0 && sync.CommittedSequence == e.committed &&
                 sync.CurrentSequence == e.committed + 1,
             std::string(e.name) + ": state " + std::to_string(status.State) + ", committed " +
                 std::to_string(sync.CommittedSequence));
    (void)rrxReleaseStatusEntry(handle, &restore);
  }
  return c.failures;
}

class SavedChannelStatus : public QueueManagerFixture {
 protected:
  int RunChild(const std::string &name, const std::vector<std::string> &args = {}) {
    Child child = Child::Start(name, args);
    return kjmtest::ExitCode(child.Wait());
  }
};

TEST_F(SavedChannelStatus, ASaveLeavesOneMessageAndASaveWithoutRecordRemovesIt) {
  Create();
  Start();
  EXPECT_EQ(RunChild("save_replaces"), 0) << "the differences are on standard error";
  End();
}

TEST_F(SavedChannelStatus, RetryingAndStoppedChannelsComeBackAfterARestartPastAChannelDefinedNowhere) {
  Create();
  Start();
  ASSERT_EQ(RunChild("save_before_restart"), 0);
  End();
  Start();
  EXPECT_EQ(RunChild("restore_after_restart", {"restore"}), 0) << "the differences are on standard error";
  std::string logs;
  for (const char *f : {"errors/AKJERR01.LOG", "qmgrs/RUN!QM/errors/AKJERR01.LOG"}) logs += kjmtest::ReadFile(path(f));
  EXPECT_NE(logs.find("CHL.GONE"), std::string::npos) << "the channel defined nowhere is logged: " << logs;
  End();
}

// The queue manager's own start restores the table before any initiator runs, after a normal end and
// after the queue manager was killed with the saved messages on its queue.
TEST_F(SavedChannelStatus, TheStartRestoresRetryingAndStoppedChannelsAlsoAfterAKill) {
  AllowKilledQueueManagerReports();
  Create();
  Start();
  ASSERT_EQ(RunChild("save_before_restart"), 0);
  End();
  Start();
  EXPECT_EQ(RunChild("restore_after_restart"), 0) << "after an end; the differences are on standard error";
  KillAll();
  Start();
  EXPECT_EQ(RunChild("restore_after_restart"), 0) << "after a kill; the differences are on standard error";
  End();
}

}  // namespace
