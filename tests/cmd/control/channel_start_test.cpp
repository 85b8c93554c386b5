// Starting channels against a running queue manager: children of this binary start channels and
// hand the initiator's trigger messages to the channel library, while a recording program stands
// in for the caller agent's runkjchl, so that what was started, with which arguments, shows.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "application.h"
#include "channel_connection.h"
#include "configuration/comms_configuration.h"
#include "events/channel_events.h"
#include "kjm_rc.h"
#include "kjmcf.h"
#include "session/caller_agent.h"
#include "control/channel_services.h"
#include "recorded_starts.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::HexCode;

static_assert(kjmtest::kStartClusterChannels == rrxCMD_START_CLUSTER_CHANNELS, "the start request the tests read");
using kjmtest::Padded;

constexpr char kXmitQ[] = "XQ.TO.PEER", kThreadXmitQ[] = "XQ.THREAD", kOwnInitQ[] = "MY.INITQ",
               kPlainQ[] = "PLAIN.Q";
constexpr const char *kChannels[] = {"A.STOPPED", "TO.PEER", "Z.SERVER.NOCON"};

ChannelDefinitionRecord Definition(const std::string &name, int32_t type, const std::string &xmitQ,
                                   const std::string &conname, int32_t mcaType = 1) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  d.MCAType = mcaType;
  std::memcpy(d.XmitQName, Padded(xmitQ, 48).data(), 48);
  std::memcpy(d.ConnectionName, Padded(conname, 264).data(), 264);
  return d;
}

KJM_CHILD(define_start_channels) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  if (c.app.Define(kXmitQ, {{KJIA_USAGE, KJUS_TRANSMISSION}}).compCode != 0 || c.app.Define(kOwnInitQ).compCode != 0 ||
      c.app.Define(kThreadXmitQ, {{KJIA_USAGE, KJUS_TRANSMISSION}}, {{KJCA_INITIATION_Q_NAME, kOwnInitQ, 48}})
              .compCode != 0 ||
      c.app.Define(kPlainQ).compCode != 0)
    return 11;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &c.wa) != 0) return 12;
  const ChannelDefinitionRecord all[] = {
      Definition("A.STOPPED", rrxCT_SENDER, kXmitQ, "127.0.0.1(1)"),
      Definition("TO.PEER", rrxCT_SENDER, kXmitQ, "127.0.0.1(1)"),
      Definition("Z.SERVER.NOCON", rrxCT_SERVER, kXmitQ, ""),
      Definition("TO.PEER.T", rrxCT_SENDER, kThreadXmitQ, "127.0.0.1(1)", rrxMCA_THREAD),
      Definition("NOT.XMIT", rrxCT_SENDER, kPlainQ, "127.0.0.1(1)"),
  };
  for (ChannelDefinitionRecord d : all)
    if (rrxWriteChannelDef(file, &d, &c.wa) != 0) return 13;
  return rrxCloseChannelDef(file, &c.wa) == 0 ? 0 : 14;
}

// argv: channel, state. Holds an active entry of the channel in that state until it is killed.
KJM_CHILD(hold_entry) {
  kjmtest::ChannelConnection c;
  if (!c.Connect() || rrxAccessStatusTable(1, &c.wa) != 0) return 10;
  ChannelDefinitionRecord d = Definition(argv[1], rrxCT_SENDER, kXmitQ, "127.0.0.1(1)");
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, rrxADD_CALLER, &e, &c.wa) != 0) return 11;
  e->Status.State = static_cast<uint8_t>(std::atoi(argv[2]));
  kjmtest::ChildSignal("held");
  for (;;) pause();
}

// Every entry of the test's channels freed, and the channel A.STOPPED given a stopped entry of its own
// (without the stop command's inhibit of the shared transmission queue).
KJM_CHILD(reset_entries) {
  kjmtest::ChannelConnection c;
  if (!c.Connect() || rrxAccessStatusTable(1, &c.wa) != 0 || rriLockStatusTable(&c.wa) != 0) return 10;
  for (const char *name : {"A.STOPPED", "TO.PEER", "Z.SERVER.NOCON", "TO.PEER.T", "NOT.XMIT"})
    (void)rriFreeChannelEntries(Padded(name, 20).c_str(), 0, &c.wa);
  rriUnlockStatusTable(&c.wa);
  ChannelDefinitionRecord d = Definition("A.STOPPED", rrxCT_SENDER, kXmitQ, "127.0.0.1(1)");
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, rrxADD_STOP_OR_RESTORE, &e, &c.wa) != 0 || e == nullptr) return 11;
  e->Status.State = rrxCS_STOPPED;
  e->Status.Active = 0;
  return 0;
}

// "<state>/<active>" of the channel's entry, or "-".
std::string EntryOf(const char *name, ChannelWorkArea *wa) {
  HCHLSTATUS h = nullptr;
  ChannelStatus st;
  std::string one = "-";
  if (rrxAccessStatusEntry(Padded(name, 20).c_str(), &h, wa) == 0) {
    if (rrxQueryStatusEntry(h, &st, wa) == 0) one = std::to_string(st.State) + "/" + std::to_string(st.Active);
    (void)rrxReleaseStatusEntry(h, wa);
  }
  rrxInitErrorRecord(&wa->Error);
  return one;
}

// The entries of the three channels on the shared transmission queue.
std::string Entries(ChannelWorkArea *wa) {
  std::string out;
  for (const char *name : kChannels) out += (out.empty() ? "" : " ") + EntryOf(name, wa);
  return out;
}

// The events of one reason on the event queue, all of which are got; with a second reason its count
// comes a hundredfold on top.
int EventCount(KJHCONN hconn, int32_t reason, int32_t second = 0) {
  Application q;
  q.hconn = hconn;
  q.queue = rrxEVENT_QUEUE;
  int n = 0;
  if (q.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return -1;
  for (std::string data; q.Get(KJGMO_NO_SYNCPOINT, &data).compCode == 0;) {
    KJCFH h{};
    if (data.size() >= sizeof h) std::memcpy(&h, data.data(), sizeof h);
    if (h.Reason == reason) ++n;
    if (second != 0 && h.Reason == second) n += 100;
  }
  q.Close();
  return n;
}

// argv: channel, by command, out. "<code> | <entries> | <initiation queue commands> | <started events>".
KJM_CHILD(start_channel) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  const ReturnCode rc = rrxStartChannel(Padded(argv[1], 20).c_str(), std::atoi(argv[2]), &c.wa);
  rrxInitErrorRecord(&c.wa.Error);
  kjmtest::WriteFile(argv[3], HexCode(rc) + " | " + Entries(&c.wa) + " | " + kjmtest::CommandMessages(c.app.hconn, kOwnInitQ) + " | " +
                                  std::to_string(EventCount(c.app.hconn, rrxEV_STARTED)));
  return 0;
}

// A trigger message as the queue manager makes it, handed to the channel library.
ReturnCode Trigger(ChannelWorkArea *wa, const std::string &userData, const std::string &triggerData,
                   const std::string &queue) {
  std::string tm(684, ' ');
  std::memcpy(tm.data(), "TM  ", 4);
  const int32_t version = 1;
  std::memcpy(tm.data() + 4, &version, 4);
  std::memcpy(tm.data() + 8, Padded(queue, 48).data(), 48);
  std::memcpy(tm.data() + 104, Padded(triggerData, 64).data(), 64);
  std::memcpy(tm.data() + 556, Padded(userData, 128).data(), 128);
  const ReturnCode rc = riiTriggerMessage(wa, nullptr, tm.data(), static_cast<int32_t>(tm.size()), 0);
  rrxInitErrorRecord(&wa->Error);
  return rc;
}

// argv: user data, trigger data, queue, out. "<code> | <entries>".
KJM_CHILD(trigger) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  const ReturnCode rc = Trigger(&c.wa, argv[1], argv[2], argv[3]);
  kjmtest::WriteFile(argv[4], HexCode(rc) + " | " + Entries(&c.wa));
  return 0;
}

// argv: how ("trigger" or "check"), out. Two channels due to start at once in one process, under
// the throttle its environment sets: each named by a trigger, or both retrying and overdue for one
// pass of the housekeeping. "<code> | <entries>[ | <wait in ms>]".
KJM_CHILD(throttled_starts) {
  kjmtest::ChannelConnection c;
  if (!c.Connect() || cccGetConfig(c.wa.QMgrName, &c.wa.Config, &c.wa.Error) != 0) return 10;
  const char *pair[] = {"TO.PEER", "Z.SERVER.NOCON"};
  if (std::strcmp(argv[1], "trigger") == 0) {
    ReturnCode rc = 0;
    for (const char *name : pair)
      if (rc == 0) rc = Trigger(&c.wa, name, "", kXmitQ);
    kjmtest::WriteFile(argv[2], HexCode(rc) + " | " + Entries(&c.wa));
    return 0;
  }
  // The first is the more overdue, so that it is the one started.
  int32_t overdue = 70;
  for (const char *name : pair) {
    ChannelDefinitionRecord d = Definition(name, rrxCT_SENDER, kXmitQ, "127.0.0.1(1)");
    ChannelStatusEntry *e = nullptr;
    if (rriAddStatusEntry(&d, rrxADD_STOP_OR_RESTORE, &e, &c.wa) != 0 || e == nullptr) return 11;
    e->Status.State = rrxCS_RETRYING;
    e->Status.Active = 0;
    e->Status.ShortRetriesLeft = 2;
    e->Status.StateTime = static_cast<int32_t>(time(nullptr)) - overdue;
    overdue = 61;
  }
  int32_t waitMs = -1;
  const ReturnCode rc = riiCheckChannels(&c.wa, nullptr, &waitMs, 0);
  kjmtest::WriteFile(argv[2], HexCode(rc) + " | " + Entries(&c.wa) + " | " + std::to_string(waitMs));
  return 0;
}

// argv: command, cluster flag, out. The command message for TO.PEER put on the own initiation queue.
KJM_CHILD(write_command) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  if (std::atoi(argv[2]) != 0) c.wa.Flags |= rrxWA_CLUSTER_DEF;
  ChannelDefinitionRecord d = Definition("TO.PEER", rrxCT_SENDER, kXmitQ, "127.0.0.1(1)");
  const ReturnCode rc = rriWriteChannelCommand(&d, Padded(kOwnInitQ, 48).c_str(), std::atoi(argv[1]), &c.wa);
  rrxInitErrorRecord(&c.wa.Error);
  kjmtest::WriteFile(argv[3], HexCode(rc) + " | " + kjmtest::CommandMessages(c.app.hconn, kOwnInitQ));
  return 0;
}

// The own initiation queue's initiator slot, as if an initiator served it and scanned long ago.
KJM_CHILD(claim_initiator_slot) {
  kjmtest::ChannelConnection c;
  InitiatorEntry *slot = nullptr;
  if (!c.Connect() || rriAccessInitEntry(Padded(kOwnInitQ, 48).c_str(), 1, &slot, &c.wa) != 0) return 10;
  slot->NextScanTime = 1;
  return 0;
}

// argv: channel, out. The caller agent runs the channel in this process; then "<agent's code> |
// <entries> | <feedback> <identifier> <the code the message carries> | <initiator wakes>".
KJM_CHILD(run_caller) {
  std::string result;
  {
    ChannelWorkArea wa;
    rrxInitWorkArea(&wa, kjmtest::kQM);
    result = HexCode(rriCallerEntry(Padded(argv[1], 20).c_str(), &wa));
  }
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  result += " | " + EntryOf(argv[1], &c.wa) + " |";
  Application q;
  q.hconn = c.app.hconn;
  q.queue = kOwnInitQ;
  if (q.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 11;
  KJMD md{};
  for (std::string data; q.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0;) {
    if (data.size() != 852 || std::memcmp(md.Format, "KJCHCOM ", 8) != 0) return 12;
    ChannelErrorRecord e;
    std::memcpy(&e, data.data() + 60, sizeof e);
    result += " " + std::to_string(md.Feedback) + " " + std::string(data.data() + 20, 7) +
              (data[27] == '\0' ? "" : "?") + " " + HexCode(e.Code) + " " + data.substr(0, 20);
  }
  InitiatorEntry *slot = nullptr;
  if (rriAccessInitEntry(Padded(kOwnInitQ, 48).c_str(), 0, &slot, &c.wa) != 0) return 13;
  result += " | " + std::to_string(slot->WakeCount);
  kjmtest::WriteFile(argv[2], result);
  return 0;
}

// argv: state, short retries left, long retries left, seconds since its state changed, owner ("dead",
// "live"), active slots ("-": as configured), out. TO.PEER's entry set so, then one pass of the
// initiator's housekeeping: "<state>/<short left>/<long left> <wait in ms> |<slot events raised>".
KJM_CHILD(check_channels) {
  kjmtest::ChannelConnection c;
  if (!c.Connect() || cccGetConfig(c.wa.QMgrName, &c.wa.Config, &c.wa.Error) != 0) return 10;
  ChannelDefinitionRecord d = Definition("TO.PEER", rrxCT_SENDER, kXmitQ, "127.0.0.1(1)");
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, rrxADD_STOP_OR_RESTORE, &e, &c.wa) != 0 || e == nullptr) return 11;
  if (rriLockStatusTable(&c.wa) != 0) return 12;
  e->Status.State = static_cast<uint8_t>(std::atoi(argv[1]));
  e->Status.Active = 0;
  e->Status.ShortRetriesLeft = std::atoi(argv[2]);
  e->Status.LongRetriesLeft = std::atoi(argv[3]);
  e->Status.StateTime = static_cast<int32_t>(time(nullptr)) - std::atoi(argv[4]);
  if (std::strcmp(argv[5], "dead") == 0) {
    e->Status.OwnerProcess = 0x7ffffff0;
    e->Status.OwnerStartTime[0] = e->Status.OwnerStartTime[1] = 1;
  }
  rriUnlockStatusTable(&c.wa);
  // The pass's own budget of active channels, as a CHANNELS stanza would give it.
  if (std::strcmp(argv[6], "-") != 0) {
    c.wa.Config.ActiveGiven = 1;
    c.wa.Config.MaxActiveChannels = std::atoi(argv[6]);
  }
  int32_t waitMs = -1;
  if (riiCheckChannels(&c.wa, nullptr, &waitMs, 0) != 0) return 13;
  // Each event the pass raised is got once: only the slot events are shown.
  std::string events;
  const int activated = EventCount(c.app.hconn, rrxEV_ACTIVATED, rrxEV_NOT_ACTIVATED);
  for (int n = activated % 100; n > 0; --n) events += " " + std::to_string(rrxEV_ACTIVATED);
  for (int n = activated / 100; n > 0; --n) events += " " + std::to_string(rrxEV_NOT_ACTIVATED);
  kjmtest::WriteFile(argv[7], std::to_string(e->Status.State) + "/" + std::to_string(e->Status.ShortRetriesLeft) +
                                  "/" + std::to_string(e->Status.LongRetriesLeft) + " " + std::to_string(waitMs) +
                                  " |" + events);
  return 0;
}

class ChannelStart : public kjmtest::RecordedStartsFixture {
 protected:
  void SetUp() override {
    RecordedStartsFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Create();
    Start();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Do("define_start_channels", {}), 0);
  }
};

TEST_F(ChannelStart, StartsByNameByTheTableOfCases) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string running = std::to_string(rrxCS_RUNNING), initial = "-";
  struct Row {
    const char *what, *channel, *byCommand, *holder, *holderState;
    std::string result, started;
  } rows[] = {
      {"a sender is started as the program, its event raised", "TO.PEER", "1", nullptr, nullptr,
       "0 | 5/0 - - |  | 1", Agent("TO.PEER")},
      {"a running sender is in use", "TO.PEER", "1", "TO.PEER", "2",
       HexCode(rrcE_CHANNEL_IN_USE) + " | 5/0 2/1 - |  | 0", ""},
      {"a stopped but owned sender runs again without a second agent", "TO.PEER", "1", "TO.PEER", "5",
       "0 | 5/0 " + running + "/1 - |  | 1", ""},
      {"a stopped inactive sender has its stop lifted and starts", "A.STOPPED", "0", nullptr, nullptr,
       "0 | - - - |  | 0", Agent("A.STOPPED")},
      {"a server without a connection name starts nothing", "Z.SERVER.NOCON", "1", nullptr, nullptr,
       "0 | 5/0 - - |  | 1", ""},
      {"a thread channel asked by a command is a start request for its initiator", "TO.PEER.T", "1", nullptr,
       nullptr, "0 | 5/0 - - | 76:28:" + Padded("TO.PEER.T", 20) + " | 1", ""},
      {"a queue that is no transmission queue", "NOT.XMIT", "1", nullptr, nullptr,
       HexCode(rrcE_NOT_TRANSMISSION_Q) + " | 5/0 - - |  | 1", ""},
      {"a channel defined nowhere", "NO.SUCH", "1", nullptr, nullptr, HexCode(rrcE_CHANNEL_NOT_FOUND) + " | 5/0 - - |  | 0",
       ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(Do("reset_entries", {}), 0);
    std::unique_ptr<Child> holder;
    if (r.holder != nullptr) {
      holder = std::make_unique<Child>(Child::Start("hold_entry", {r.holder, r.holderState}));
      ASSERT_TRUE(holder->WaitFor("held"));
    }
    EXPECT_EQ(Ask("start_channel", {r.channel, r.byCommand}), r.result);
    EXPECT_EQ(Started(r.started.empty() ? 0 : 1), r.started);
    if (holder != nullptr) {
      holder->Kill(SIGKILL);
      holder->Wait();
    }
  }
  End();
}

TEST_F(ChannelStart, ATriggerStartsTheChannelItNamesOrElseTheFirstOfItsQueueNotStopped) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string initializing = std::to_string(rrxCS_INITIALIZING);
  struct Row {
    const char *what, *userData, *triggerData, *queue;
    std::string result, started;
  } rows[] = {
      {"the user data names it", "TO.PEER", "Z.SERVER.NOCON", kXmitQ, "0 | 5/0 " + initializing + "/0 -",
       Agent("TO.PEER")},
      {"the trigger data names it", "", "TO.PEER", kXmitQ, "0 | 5/0 " + initializing + "/0 -", Agent("TO.PEER")},
      {"neither: the first in name order that is not stopped", "", "", kXmitQ, "0 | 5/0 " + initializing + "/0 -",
       Agent("TO.PEER")},
      {"no channel serves the queue", "", "", "XQ.NOBODY", HexCode(rrcE_CHANNEL_NOT_AVAILABLE) + " | 5/0 - -", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(Do("reset_entries", {}), 0);
    EXPECT_EQ(Ask("trigger", {r.userData, r.triggerData, r.queue}), r.result);
    EXPECT_EQ(Started(r.started.empty() ? 0 : 1), r.started);
  }
  End();
}

TEST_F(ChannelStart, CommandMessagesByTheTableOfCases) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string name = Padded("TO.PEER", 20);
  struct Row {
    const char *what, *command, *cluster;
    std::string result;
  } rows[] = {
      {"start channel", "28", "0", "0 | 76:28:" + name},
      {"start channel for a cluster definition: a list of one", "28", "1", "0 | 80:200:" + name},
      {"a repository command", "1006", "0", "0 | 76:1006:" + name},
      {"a command it does not write", "9999", "0", HexCode(rrcE_BAD_PARAMETER) + " | "},
  };
  for (const Row &r : rows) EXPECT_EQ(Ask("write_command", {r.command, r.cluster}), r.result) << r.what;
  // The refused command's report.
  ExpectFfst("RM064001");
  End();
}

// A sender whose partner is down ends in error: retrying, with a completion message of feedback
// 263 to the initiator whose scan is due, naming the error by "AKJ" and its code's digits.
TEST_F(ChannelStart, ASenderWhosePartnerIsDownEndsRetryingAndTellsItsInitiator) {
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_EQ(Do("reset_entries", {}), 0);
  ASSERT_EQ(Do("claim_initiator_slot", {}), 0);
  const std::string out = Ask("run_caller", {"TO.PEER.T"});
  // The code the message carries, and the identifier made of its four low digits.
  const size_t at = out.find("263 AKJ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string digits = out.substr(at + 7, 4), code = out.substr(at + 12, 8);
  EXPECT_EQ(code.substr(0, 4), "2000") << out;
  EXPECT_EQ(digits, code.substr(4)) << out;
  EXPECT_EQ(out.substr(0, out.find(" | 263")), HexCode(rrcE_ABNORMAL_CHANNEL_END) + " | " +
                                                   std::to_string(rrxCS_RETRYING) + "/0")
      << out;
  EXPECT_NE(out.find(Padded("TO.PEER.T", 20) + " | 1"), std::string::npos) << out;
  End();
}

// One housekeeping pass: a retrying channel starts again once its interval has passed, using a
// retry, and is stopped when none is left; an initializing one whose agent died a minute ago starts
// again; a restart pending starts at once; with no active slot left a due channel waits for one
// (event 2296) and starts once one is free (2295); the wait is the time to the next due entry, 2 s at least.
TEST_F(ChannelStart, TheHousekeepingRetriesAndStartsByTheTableOfCases) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string retrying = std::to_string(rrxCS_RETRYING), initializing = std::to_string(rrxCS_INITIALIZING);
  struct Row {
    const char *what;
    int32_t state;
    const char *shortLeft, *longLeft, *age, *owner, *slots;
    std::string result;
    bool started;
  } rows[] = {
      {"retrying, its interval passed", rrxCS_RETRYING, "2", "0", "61", "live", "-", initializing + "/1/0 60000 |",
       true},
      {"retrying, half its interval to go", rrxCS_RETRYING, "2", "0", "30", "live", "-", retrying + "/2/0 30000 |",
       false},
      {"retrying, due in a second: the least wait", rrxCS_RETRYING, "2", "0", "59", "live", "-",
       retrying + "/2/0 2000 |", false},
      {"retrying, short retries used up: a long one", rrxCS_RETRYING, "0", "3", "1201", "live", "-",
       initializing + "/0/2 60000 |", true},
      {"retrying with no retry left: stopped", rrxCS_RETRYING, "0", "0", "61", "live", "-",
       std::to_string(rrxCS_STOPPED) + "/0/0", false},
      {"initializing, its agent dead for a minute", rrxCS_INITIALIZING, "2", "0", "61", "dead", "-",
       initializing + "/1/0 60000 |", true},
      {"initializing, its agent alive", rrxCS_INITIALIZING, "2", "0", "61", "live", "-", initializing + "/2/0", false},
      {"restart pending", rrxCS_RESTART, "2", "0", "0", "live", "-", initializing + "/1/0 60000 |", true},
      {"retrying, due, no active slot: waits for one", rrxCS_RETRYING, "2", "0", "61", "live", "0",
       std::to_string(rrxCS_STARTING) + "/2/0", false},
      {"waiting for a slot when one is free: started", rrxCS_STARTING, "2", "0", "5", "live", "1",
       initializing + "/1/0 60000 | " + std::to_string(rrxEV_ACTIVATED), true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(Do("reset_entries", {}), 0);
    const std::string got =
        Ask("check_channels", {std::to_string(r.state), r.shortLeft, r.longLeft, r.age, r.owner, r.slots});
    // Rows without a wait of their own wait as long as the settings allow: their state and events are compared.
    if (r.result.find(' ') == std::string::npos)
      EXPECT_EQ(got.substr(0, got.find(' ')) + got.substr(got.find('|') + 1), r.result +
                (r.slots[0] == '0' ? " " + std::to_string(rrxEV_NOT_ACTIVATED) : ""));
    else
      EXPECT_EQ(got, r.result);
    EXPECT_EQ(Started(r.started ? 1 : 0), r.started ? Agent("TO.PEER") : "");
  }
  End();
}

// KJ_START_INTERVAL 5000 allows one start in five seconds: of two channels due at once the trigger
// starts the first and leaves the second restart pending, and the housekeeping starts the first and
// waits the five seconds for the second, which stays retrying.
TEST_F(ChannelStart, TheThrottleLeavesTheSecondOfTwoStartsForLater) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string initializing = std::to_string(rrxCS_INITIALIZING);
  struct Row {
    const char *how;
    std::string result;
  } rows[] = {
      {"trigger", "0 | 5/0 " + initializing + "/0 " + std::to_string(rrxCS_RESTART) + "/0"},
      {"check", "0 | 5/0 " + initializing + "/0 " + std::to_string(rrxCS_RETRYING) + "/0 | 5000"},
  };
  struct Interval {
    Interval() { setenv("KJ_START_INTERVAL", "5000", 1); }
    ~Interval() { unsetenv("KJ_START_INTERVAL"); }
  } interval;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.how);
    ASSERT_EQ(Do("reset_entries", {}), 0);
    EXPECT_EQ(Ask("throttled_starts", {r.how}), r.result);
    EXPECT_EQ(Started(1), Agent("TO.PEER"));
  }
  End();
}

}  // namespace
