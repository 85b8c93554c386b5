// Stopping channels by name against a running queue manager: children of this binary stop
// channels through the channel library while other children hold their entries, and read back
// the status table, the transmission queue, the event queue and the saved status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "channel_checks.h"
#include "channel_connection.h"
#include "control/channel_stop.h"
#include "events/channel_events.h"
#include "exit_status.h"
#include "kjm_rc.h"
#include "kjmcf.h"
#include "saved_status/saved_channel_status.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

// Tests drive child processes that each make their own connection to the queue manager, and
// compare the single line of text that a stop leaves in a file. The fixture creates and starts the
// queue manager and has a child define one sender and one receiver before a test body runs. Its
// stop helper then starts a child that stops a channel, gathers what the stop left behind and
// writes the line, which the helper returns. Status entries, saved records and events stay in the
// queue manager between stops, so within a test the order of stops decides the expected numbers.
constexpr char kXmitQ[] = "XQ.TO.PEER";
// The event parameter that says why a channel stopped.
constexpr int32_t kReasonQualifier = 1020;

// Name fields are fixed-width and copied at full width, so each value is padded to the exact size
// of its field first. Only a sender gets a transmission queue and a connection name; for a
// receiver both are filled from an empty string.
ChannelDefinitionRecord Definition(const std::string &name, int32_t type) {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  std::memcpy(d.XmitQName, Padded(type == rrxCT_SENDER ? kXmitQ : "", 48).data(), 48);
  std::memcpy(d.ConnectionName, Padded(type == rrxCT_SENDER ? "127.0.0.1(1)" : "", 264).data(), 264);
  return d;
}

KJM_CHILD(define_stop_channels) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  // The transmission usage matters: this is the queue that the sender's definition names and whose
  // get-inhibit attribute the stop is checked against.
  if (c.app.Define(kXmitQ, {{KJIA_USAGE, KJUS_TRANSMISSION}}).compCode != 0) return 12;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &c.wa) != 0) return 13;
  for (auto [name, type] :
       {std::pair<const char *, int32_t>{"TO.PEER", rrxCT_SENDER}, {"FROM.PEER", rrxCT_RECEIVER}}) {
    ChannelDefinitionRecord d = Definition(name, type);
    if (rrxWriteChannelDef(file, &d, &c.wa) != 0) return 14;
  }
  return rrxCloseChannelDef(file, &c.wa) == 0 ? 0 : 15;
}

// An agent of the sender: its entry active and running until it is killed.
KJM_CHILD(running_sender) {
  kjmtest::ChannelConnection c;
  if (!c.Connect() || rrxAccessStatusTable(1, &c.wa) != 0) return 10;
  ChannelDefinitionRecord d = Definition("TO.PEER", rrxCT_SENDER);
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, rrxADD_CALLER, &e, &c.wa) != 0) return 11;
  e->Status.State = rrxCS_RUNNING;
  // Signalled only once the entry exists and its state is set, so a parent that waits for this
  // word cannot stop the channel too early.
  kjmtest::ChildSignal("running");
  // pause() returns after a handled signal, hence the loop: the process never exits by itself from
  // here.
  for (;;) pause();
}

// The parameters of the last channel event: "<reason>/<qualifier>" and how many events there were.
std::string LastEvent(KJHCONN hconn, int *count) {
  // Browsing leaves the messages on the queue, so the count covers every event since the queue
  // manager was created, not just those of the latest stop. The result is "-" when the queue
  // cannot be opened or holds nothing.
  Application q;
  q.hconn = hconn;
  q.queue = rrxEVENT_QUEUE;
  std::string last = "-";
  *count = 0;
  if (q.Open(KJOO_BROWSE).compCode != 0) return last;
  for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
    std::string data;
    if (q.Get(options | KJGMO_NO_SYNCPOINT, &data).compCode != 0) break;
    ++*count;
    // A message too short for the header still counts as an event but leaves the text of the
    // previous one in place.
    if (data.size() < sizeof(KJCFH)) continue;
    KJCFH h;
    std::memcpy(&h, data.data(), sizeof h);
    int32_t qualifier = -1;
    // Walks the parameters after the header. Each is read as four 32-bit words: type, length,
    // identifier and, for an integer, the value. The length word gives the step to the next one,
    // so a 16-byte integer parameter moves the offset on by 16.
    for (size_t at = sizeof h; at + 16 <= data.size();) {
      int32_t word[4];
      std::memcpy(word, data.data() + at, sizeof word);
      if (word[0] == KJCFT_INTEGER && word[2] == kReasonQualifier) qualifier = word[3];
      // A zero length would keep the walk at the same offset for ever.
      if (word[1] <= 0) break;
      at += static_cast<size_t>(word[1]);
    }
    last = std::to_string(h.Reason) + "/" + std::to_string(qualifier);
  }
  q.Close();
  return last;
}

// argv: channel, stop type, out file. Stops it, then writes "<code> <state/active or -> <saved n>
// <get inhibited> <event> <events>".
KJM_CHILD(stop_channel) {
  kjmtest::ChannelConnection c;
  if (!c.Connect()) return 10;
  const std::string name = Padded(argv[1], 20);
  // The code is kept rather than checked, because a refused stop is an expected result in some
  // rows.
  const ReturnCode rc = rrxStopChannel(name.c_str(), rrxSTOP_FULL, std::atoi(argv[2]), nullptr, 0, &c.wa, nullptr);
  // Clears what the stop may have left in the shared work area before the next calls use it.
  rrxInitErrorRecord(&c.wa.Error);
  std::string entry = "-";
  HCHLSTATUS h = nullptr;
  ChannelStatus st;
  // When no entry is found the text stays "-", which is what the undefined channel's row expects.
  if (rrxAccessStatusEntry(name.c_str(), &h, &c.wa) == 0) {
    if (rrxQueryStatusEntry(h, &st, &c.wa) == 0)
      entry = std::to_string(st.State) + "/" + std::to_string(st.Active) + "/" + std::to_string(st.SavedState);
    (void)rrxReleaseStatusEntry(h, &c.wa);
  }
  rrxInitErrorRecord(&c.wa.Error);
  int saved = 0;
  {
    Application q;
    q.hconn = c.app.hconn;
    q.queue = rrxSAVED_STATUS_QUEUE;
    if (q.Open(KJOO_BROWSE).compCode == 0) {
      for (int32_t options = KJGMO_BROWSE_FIRST;; options = KJGMO_BROWSE_NEXT) {
        KJMD md{};
        std::string data;
        if (q.Get(options | KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode != 0) break;
        // Counts a record only if its message identifier begins with the padded channel name, its
        // length is exact and its state byte says stopped. The cast keeps a byte above 127 from
        // comparing as negative.
        if (std::memcmp(md.MsgId, name.data(), 20) == 0 && data.size() == rrxSAVED_STATUS_LENGTH &&
            static_cast<uint8_t>(data[rrxSAVED_STATE_OFFSET]) == rrxCS_STOPPED)
          ++saved;
      }
      q.Close();
    }
  }
  // Stays -1 if the queue cannot be opened, distinct from 0 (gets allowed) and 1 (gets inhibited).
  int32_t inhibited = -1;
  {
    Application q;
    q.hconn = c.app.hconn;
    q.queue = kXmitQ;
    if (q.Open(KJOO_INQUIRE).compCode == 0) {
      int32_t selector = KJIA_INHIBIT_GET;
      int32_t cc = 0, rs = 0;
      KJINQ(q.hconn, q.hobj, 1, &selector, 1, &inhibited, 0, nullptr, &cc, &rs);
      q.Close();
    }
  }
  int events = 0;
  const std::string event = LastEvent(c.app.hconn, &events);
  char line[200];
  std::snprintf(line, sizeof line, "%x %s %d %d %s %d", static_cast<unsigned>(rc), entry.c_str(), saved,
                static_cast<int>(inhibited), event.c_str(), events);
  kjmtest::WriteFile(argv[3], line);
  return 0;
}

class ChannelStop : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    // A fatal assertion in a called function only returns from that function, so the failure has
    // to be tested here and again after Create and Start.
    if (HasFatalFailure() || IsSkipped()) return;
    Create();
    Start();
    if (HasFatalFailure()) return;
    Child define = Child::Start("define_stop_channels");
    ASSERT_EQ(kjmtest::ExitCode(define.Wait()), 0);
  }
  // Returns a value, so it cannot use ASSERT macros; a failed child is recorded and the file is
  // read anyway.
  std::string Stop(const std::string &channel, int32_t type) {
    const std::string out = path("stopped");
    Child c = Child::Start("stop_channel", {channel, std::to_string(type), out});
    EXPECT_EQ(kjmtest::ExitCode(c.Wait()), 0) << channel;
    return kjmtest::ReadFile(out);
  }
};

// Same format as the child uses for its code, without prefix or padding, so that the strings
// compare equal.
std::string Hex(ReturnCode rc) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(rc));
  return text;
}

// The rows depend on their order. The third finds the entry the second made, so the event count
// goes 0, 1, 1, 2. The sender comes last because its stop leaves the queue inhibited, which any
// later row would report as 1.
TEST_F(ChannelStop, StopsByNameByTheTableOfCases) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string stopped = std::to_string(rrxCS_STOPPED);
  const std::string byUser = std::to_string(rrxEV_STOPPED_BY_USER) + "/" + std::to_string(rrxRQ_STOPPED_DISABLED);
  struct Row {
    const char *what, *channel;
    int32_t type;
    std::string result;
  } rows[] = {
      {"a channel defined nowhere", "NO.SUCH", rrxSTOP_QUIESCE, Hex(rrcE_CHANNEL_NOT_FOUND) + " - 0 0 - 0"},
      {"no entry: a stopped one is made and saved, the event raised", "FROM.PEER", rrxSTOP_QUIESCE,
       "0 " + stopped + "/0/" + stopped + " 1 0 " + byUser + " 1"},
      {"stopped again: not active, nothing more", "FROM.PEER", rrxSTOP_QUIESCE,
       Hex(rrcW_CHANNEL_NOT_ACTIVE) + " " + stopped + "/0/" + stopped + " 1 0 " + byUser + " 1"},
      {"a sender without an agent: its queue inhibited too", "TO.PEER", rrxSTOP_QUIESCE,
       "0 " + stopped + "/0/" + stopped + " 1 1 " + byUser + " 2"},
  };
  for (const Row &r : rows) EXPECT_EQ(Stop(r.channel, r.type), r.result) << r.what;
  End();
}

TEST_F(ChannelStop, AForcedStopEndsTheRunningAgentAndLeavesItsEntryStopped) {
  if (HasFatalFailure() || IsSkipped()) return;
  Child agent = Child::Start("running_sender");
  ASSERT_TRUE(agent.WaitFor("running"));
  const std::string stopped = std::to_string(rrxCS_STOPPED);
  // One event here, against two in the table's sender row, because this queue manager has seen no
  // earlier stop.
  EXPECT_EQ(Stop("TO.PEER", rrxSTOP_FORCE),
            "0 " + stopped + "/0/" + stopped + " 1 1 " + std::to_string(rrxEV_STOPPED_BY_USER) + "/" +
                std::to_string(rrxRQ_STOPPED_DISABLED) + " 1");
  const int status = agent.Wait();
  // True only for a process ended by a signal; an exit with one of the agent's own codes, 10 or
  // 11, would fail here.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the agent was ended through job control: " << status;
  End();
}

}  // namespace
