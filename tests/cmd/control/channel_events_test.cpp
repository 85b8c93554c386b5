// Channel events against a running queue manager: a child of this binary raises
// them through the channel library and reads them back from the event queue.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "application.h"
#include "channel_connection.h"
#include "definitions/definition_fields.h"
#include "private_storage.h"
#include "channel_checks.h"
#include "events/channel_events.h"
#include "exit_status.h"
#include "kjm_rc.h"
#include "kjmcf.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

using Checks = kjmtest::ChannelChecks;

// One parameter as it was read: the integer's value or the string, with the lengths it came with.
struct Parameter {
  // For an integer, stringLength stays 0 and text empty; for a string, value stays 0. A check on
  // the wrong kind of parameter therefore sees a zero or an empty text, not leftovers.
  int32_t type = 0, id = 0, strucLength = 0, stringLength = 0, value = 0;
  std::string text;
};

// When no usable message arrives, found stays false, the header is all zeros and the parameter
// list is empty, so comparisons of reason or ids fail cleanly.
struct Event {
  bool found = false;
  KJMD md{};
  KJCFH header{};
  std::vector<Parameter> parameters;
  // Gives the first parameter with this id, or null when the event lacks it. The pointer leads
  // into the parameters vector, so it is good only while this Event lives and its list is
  // unchanged.
  const Parameter *Find(int32_t id) const {
    for (const Parameter &p : parameters)
      if (p.id == id) return &p;
    return nullptr;
  }
  // Keeps the order of the message, so one comparison with a list of ids checks the order, a
  // missing parameter and an extra one together.
  std::vector<int32_t> Ids() const {
    std::vector<int32_t> ids;
    for (const Parameter &p : parameters) ids.push_back(p.id);
    return ids;
  }
};

// A connection, its work area, and the event queue open for input.
struct Raiser : kjmtest::ChannelConnection {
  Application queue;
  bool Open() {
    // The null name leaves the work area's queue-manager name blank, which the first event of
    // event_cases depends on.
    if (!Connect(nullptr)) return false;
    // A process has one connection: the event queue is read through the work area's.
    queue.hconn = app.hconn;
    queue.queue = rrxEVENT_QUEUE;
    return queue.Open(KJOO_INPUT_SHARED).compCode == 0;
  }
  // Takes one message off the event queue and decodes it. Messages come back in turn, so a test
  // has to read each event it raises before it checks the next one.
  Event Next() {
    Event e;
    std::string data;
    if (queue.Get(KJGMO_NO_SYNCPOINT, &data, 0, &e.md).compCode != 0 || data.size() < sizeof e.header) return e;
    e.found = true;
    std::memcpy(&e.header, data.data(), sizeof e.header);
    // The parameters follow the header directly; the header's own length says where the first
    // begins.
    size_t at = e.header.StrucLength;
    // Both the count in the header and the bytes really received limit the loop. An integer
    // parameter is the shortest accepted, with four 32-bit fields, or 16 bytes.
    for (int32_t i = 0; i < e.header.ParameterCount && at + 16 <= data.size(); ++i) {
      Parameter p;
      int32_t fixed[5] = {};
      // A string has five fixed fields, an integer four. When an integer ends the message only 16
      // bytes are left, so the copy is cut to what remains and the fifth field stays zero.
      std::memcpy(fixed, data.data() + at, std::min<size_t>(sizeof fixed, data.size() - at));
      p.type = fixed[0];
      p.strucLength = fixed[1];
      p.id = fixed[2];
      if (p.type == KJCFT_INTEGER) {
        p.value = fixed[3];
      } else {
        p.stringLength = fixed[4];
        // The text starts after the 20 fixed bytes and is taken by its own length, which leaves
        // out any padding behind it.
        p.text.assign(data.data() + at + 20, static_cast<size_t>(p.stringLength));
      }
      // The step is the structure's length, not the string's: "ABC" takes 20 + 3 = 23 bytes, but
      // its structure is 24 long, and the next parameter starts there.
      at += static_cast<size_t>(p.strucLength);
      e.parameters.push_back(p);
    }
    return e;
  }
};

// Builds a status entry with just a state and two names; all else is zero. The names fill their
// fields with blanks and no terminator, so an empty argument gives an all-blank field.
ChannelStatusEntry Entry(uint8_t state, const std::string &xmitq, const std::string &connection) {
  ChannelStatusEntry entry;
  std::memset(&entry, 0, sizeof entry);
  std::memcpy(entry.Status.Definition.XmitQName, Padded(xmitq, 48).data(), 48);
  std::memcpy(entry.Status.Definition.ConnectionName, Padded(connection, 264).data(), 264);
  entry.Status.State = state;
  return entry;
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// Each event's header and parameters, in order, with their values.
KJM_CHILD(event_cases) {
  // The number of failed checks becomes the child's exit status, so 0 means every check held; 100
  // reports that the connection or the event queue could not be opened.
  Checks c;
  Raiser r;
  if (!r.Open()) return 100;
  const std::string channel = Padded("ABC", 20);

  // A blank queue-manager name is inquired first; no entry: the two names only.
  c.Code(rriEvent(rrxEV_STARTED, 0, channel.c_str(), nullptr, &r.wa, nullptr), 0, "2282");
  c.Expect(std::string(r.wa.QMgrName, 48) == Padded(kjmtest::kQM, 48), "the name inquired into the work area");
  Event e = r.Next();
  c.Expect(e.found, "an event for 2282");
  c.Expect(std::memcmp(e.md.Format, KJFMT_EVENT, 8) == 0 && e.md.Encoding == 546 &&
               e.md.MsgType == KJMT_DATAGRAM,
           "an event's descriptor");
  c.Expect(e.header.Type == KJCFT_EVENT && e.header.StrucLength == 36 && e.header.Version == 1 &&
               e.header.Command == rrxCMD_CHANNEL_EVENT && e.header.MsgSeqNumber == 1 && e.header.Control == 1 &&
               e.header.CompCode == 0 && e.header.Reason == rrxEV_STARTED && e.header.ParameterCount == 2,
           "the header of 2282, " + std::to_string(e.header.ParameterCount) + " parameters");
  // With no status entry there is no transmission queue or connection name to report, so only the
  // queue manager and the channel appear.
  c.Expect(e.Ids() == std::vector<int32_t>{2015, 3501}, "2015 and 3501 only");
  if (const Parameter *p = e.Find(2015)) c.Expect(p->text == kjmtest::kQM, "the queue manager's name: " + p->text);
  if (const Parameter *p = e.Find(3501))
    c.Expect(p->text == "ABC" && p->stringLength == 3 && p->strucLength == 24 && p->type == KJCFT_STRING,
             "a three-letter name: length " + std::to_string(p->stringLength) + ", " + std::to_string(p->strucLength));

  // A stop of a retrying channel after a failure: qualifier 9 and the recorded failure.
  rrxError(&r.wa.Error, rrcE_REMOTE_QM_UNAVAILABLE, 5, 6, -1, "host.two", -1, "TCP", -1, "connect");
  ChannelStatusEntry retrying = Entry(rrxCS_RETRYING, "XQ.ONE", "host.two(1414)");
  c.Code(rriEvent(rrxEV_STOPPED, 0, channel.c_str(), nullptr, &r.wa, &retrying), 0, "2283");
  e = r.Next();
  // The event itself is put successfully, with return code 0; completion code 2 in its header
  // describes the channel's failure.
  c.Expect(e.header.Reason == rrxEV_STOPPED && e.header.CompCode == 2, "2283 failed: " + std::to_string(e.header.CompCode));
  // The entry supplies 3505 and 3506; the error record supplies 1013 with its integers 1070 and
  // 1071 and its texts 3026 to 3028.
  c.Expect(e.Ids() == std::vector<int32_t>{2015, 3501, 3505, 3506, 1020, 1013, 1070, 1071, 3026, 3027, 3028},
           "the parameters of 2283");
  // Indexing a map with an id that never came yields 0 or an empty string, so a missing parameter
  // fails the comparison below without a null pointer.
  std::map<int32_t, int32_t> ints;
  std::map<int32_t, std::string> texts;
  // Both branches are cast to void because the two assignments have different types, which a
  // conditional expression could not otherwise combine.
  for (const Parameter &p : e.parameters) (p.type == KJCFT_INTEGER ? (void)(ints[p.id] = p.value) : (void)(texts[p.id] = p.text));
  c.Expect(ints[1020] == 9 && ints[1013] == static_cast<int32_t>(rrcE_REMOTE_QM_UNAVAILABLE) && ints[1070] == 5 &&
               ints[1071] == 6,
           "qualifier " + std::to_string(ints[1020]) + ", code " + Hex(static_cast<uint32_t>(ints[1013])));
  c.Expect(texts[3505] == "XQ.ONE" && texts[3506] == "host.two(1414)" && texts[3026] == "host.two" &&
               texts[3027] == "TCP" && texts[3028] == "connect",
           "the names and texts: " + texts[3505] + "/" + texts[3506] + "/" + texts[3026]);

  // The qualifier without one given, by state and recorded code; one given is kept.
  struct Qualifier {
    const char *what;
    uint8_t state;
    ReturnCode recorded;
    int32_t given;
    int32_t wanted;
    int32_t compCode;
  };
  // The stopped state gives 10. For an ended channel the recorded code decides: an error gives 8
  // with completion 2, a warning 7 with completion 1, no code 7 with completion 0. The last row
  // passes 10 for a retrying channel, which got 9 above when none was given, and 10 must survive.
  const Qualifier qualifiers[] = {
      {"stopped", rrxCS_STOPPED, 0, 0, 10, 0},
      {"ended after an error", rrxCS_INACTIVE, rrcE_CONNECTION_CLOSED, 0, 8, 2},
      {"ended after a warning", rrxCS_INACTIVE, rrcW_CHANNEL_NOT_ACTIVE, 0, 7, 1},
      {"ended well", rrxCS_RUNNING, 0, 0, 7, 0},
      {"given", rrxCS_RETRYING, 0, 10, 10, 0},
  };
  for (const Qualifier &q : qualifiers) {
    // Clears the code of the row before; otherwise the warning of the third row would still be
    // recorded when "ended well" expects completion 0.
    rrxInitErrorRecord(&r.wa.Error);
    if (q.recorded != 0) rrxError(&r.wa.Error, q.recorded, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    ChannelStatusEntry entry = Entry(q.state, "", "");
    c.Code(rriEvent(rrxEV_STOPPED_BY_USER, q.given, channel.c_str(), nullptr, &r.wa, &entry), 0, q.what);
    e = r.Next();
    // This event carries the qualifier alone after the two names, even in the rows where an error
    // or warning is recorded.
    c.Expect(e.header.Reason == rrxEV_STOPPED_BY_USER && e.header.CompCode == q.compCode &&
                 e.Ids() == std::vector<int32_t>{2015, 3501, 1020},
             std::string(q.what) + ": 2279 without names, completion " + std::to_string(e.header.CompCode));
    const Parameter *p = e.Find(1020);
    c.Expect(p != nullptr && p->value == q.wanted,
             std::string(q.what) + ": qualifier " + std::to_string(p != nullptr ? p->value : -1));
  }

  // A failed auto-definition refused by its exit: the public reason and the exit's number.
  rrxInitErrorRecord(&r.wa.Error);
  rrxError(&r.wa.Error, rrcE_CHAD_SUPPRESSED_BY_EXIT, 77, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  c.Code(rriEvent(rrxEV_AUTO_DEFINE_FAILED, rrxCT_RECEIVER, channel.c_str(), nullptr, &r.wa, nullptr), 0, "2234");
  e = r.Next();
  c.Expect(e.Ids() == std::vector<int32_t>{2015, 3501, 1013, 1070, 1511}, "the parameters of 2234");
  // The recorded internal code comes out as public reason 4085, 77 is the first integer given to
  // rrxError, and 3 is the channel type passed as the event's second argument.
  c.Expect(e.Find(1013) && e.Find(1013)->value == 4085 && e.Find(1070)->value == 77 && e.Find(1511)->value == 3,
           "2234 carries 4085, the exit's number and the type");

  // A conversion error: its reason and the format.
  rrxInitErrorRecord(&r.wa.Error);
  // For this event the second argument is the conversion's reason, 2110. The format goes in padded
  // to eight characters and comes back as "KJSTR", without its blanks.
  c.Code(rriEvent(rrxEV_CONVERSION_ERROR, 2110, channel.c_str(), "KJSTR   ", &r.wa, nullptr), 0, "2284");
  e = r.Next();
  c.Expect(e.Ids() == std::vector<int32_t>{2015, 3501, 1072, 3533} && e.Find(1072)->value == 2110 &&
               e.Find(3533)->text == "KJSTR",
           "the parameters of 2284");

  // An unknown code puts nothing; neither does a work area without a connection.
  c.Code(rriEvent(9999, 0, channel.c_str(), nullptr, &r.wa, nullptr), rrcE_BAD_PARAMETER, "9999");
  // The handle is kept aside because the later events, and the clean-up of the connection, use the
  // same work area.
  const int32_t hconn = r.wa.Hconn;
  r.wa.Hconn = -1;
  c.Code(rriEvent(rrxEV_STARTED, 0, channel.c_str(), nullptr, &r.wa, nullptr), 0, "not connected");
  r.wa.Hconn = hconn;
  // One read covers both calls: all earlier events have been taken off the queue, so anything
  // found here would come from one of these two.
  c.Expect(!r.Next().found, "nothing put for 9999 or without a connection");

  // The older event level reports an operator's stop as a stop.
  setenv("KJCHLEV50", "1", 1);
  ChannelStatusEntry stopped = Entry(rrxCS_STOPPED, "", "");
  c.Code(rriEvent(rrxEV_STOPPED_BY_USER, 0, channel.c_str(), nullptr, &r.wa, &stopped), 0, "2279 as 2283");
  // Removed straight after the call, so that the setting affects this one event.
  unsetenv("KJCHLEV50");
  e = r.Next();
  // The qualifier is still 10, from the stopped state. The presence of 3026 shows that the longer
  // parameter list of 2283 was used, since 2279 above had no such parameter.
  c.Expect(e.header.Reason == rrxEV_STOPPED && e.Find(1020) && e.Find(1020)->value == 10 && e.Find(3026),
           "KJCHLEV50 turns 2279 into 2283: " + std::to_string(e.header.Reason));
  return c.failures;
}

// An auto-defined receiver raises 2233 when the request asks for events, and nothing when it does not.
KJM_CHILD(auto_definition_events) {
  Checks c;
  Raiser r;
  if (!r.Open()) return 100;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &r.wa) != 0) return 101;
  // The asking request goes first, and each pass uses its own channel name, so the second also has
  // to define a channel instead of finding the one just made.
  for (int32_t events : {1, 0}) {
    AutoDefinitionRequest request{};
    request.ChannelType = rrxCT_RECEIVER;
    std::memset(request.ExitName, ' ', sizeof request.ExitName);
    request.Events = events;
    rriPad(request.PartnerQMgrName, 48, "PARTNER.QM", 48);
    const std::string name = Padded(events == 1 ? "AUTO.ONE" : "AUTO.TWO", 20);
    ChannelDefinitionRecord *d = nullptr;
    // The definition must succeed in both passes; asking for events changes only what is reported.
    c.Code(rriGetChannelDef(file, name.c_str(), 0, &request, &d, &r.wa), 0, "auto-definition " + name);
    // The returned definition belongs to the caller and is freed here; it stays null when none was
    // returned.
    if (d != nullptr) xcsFreeMem(20, d);
    const Event e = r.Next();
    if (events == 0) {
      c.Expect(!e.found, "no event unless asked");
      continue;
    }
    c.Expect(e.header.Reason == rrxEV_AUTO_DEFINED && e.header.CompCode == 0 &&
                 e.Ids() == std::vector<int32_t>{2015, 3501, 1511} && e.Find(1511)->value == rrxCT_RECEIVER &&
                 e.Find(3501)->text == "AUTO.ONE",
             "2233 for the new receiver: " + std::to_string(e.header.Reason));
  }
  // A failed close exits with 102 in place of the failure count; the failures themselves are
  // already on standard error.
  return rrxCloseChannelDef(file, &r.wa) == 0 ? c.failures : 102;
}

class ChannelEvents : public QueueManagerFixture {};

// The child connects to the queue manager started here, so it starts after Start() and is waited
// for before End().
TEST_F(ChannelEvents, EachEventCarriesItsHeaderAndParametersInOrder) {
  AllowFfst("RM086001");  // the unknown event code
  Create();
  Start();
  Child child = Child::Start("event_cases", {});
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0) << "the differences are on standard error";
  End();
}

TEST_F(ChannelEvents, AnAutoDefinedChannelIsReportedWhenTheRequestAsks) {
  Create();
  Start();
  Child child = Child::Start("auto_definition_events", {});
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0) << "the differences are on standard error";
  End();
}

// Needs no queue manager, as it calls the mapping directly. Several codes may share a reason, such
// as the two giving 4032; 0x20006026 comes back unchanged, and 0, no code at all, gives 2195.
TEST(ChannelEventReasons, InternalCodesMapToTheirPublicReasons) {
  const struct {
    uint32_t code;
    int32_t reason;
  } cases[] = {
      {0x10009533, 4064}, {0x10809904, 4043}, {0x20006026, 0x20006026}, {0x20009201, 4009}, {0x20009205, 4013},
      {0x20009209, 4017}, {0x20009210, 2195}, {0x20009211, 4018},       {0x20009403, 4085}, {0x20009502, 3034},
      {0x20009519, 4032}, {0x20809901, 4032}, {0x20009532, 4063},       {0x20009536, 4065}, {0x20009541, 3049},
      {0x20809903, 4042}, {0x20009513, 2195}, {0, 2195},
  };
  for (const auto &c : cases) EXPECT_EQ(MapChannelReason(c.code), c.reason) << std::hex << c.code;
}

// "A B" in eight characters has length 3: the blank inside counts, the five after it do not. An
// all-blank field gives 0, and a full one its whole size.
TEST(ChannelEventReasons, AFieldsLengthLeavesOutTrailingBlanksOnly) {
  EXPECT_EQ(GetLen(8, "A B     "), 3);
  EXPECT_EQ(GetLen(4, "    "), 0);
  EXPECT_EQ(GetLen(4, "ABCD"), 4);
}

}  // namespace
