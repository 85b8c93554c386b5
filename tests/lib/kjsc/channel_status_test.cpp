// The channel status inquiry as requests on the command queue of a running
// command server with the real channel library: the current status of entries
// that a child of this binary claims in the queue manager's status table (it
// owns them while it runs, as an agent would), the saved status of records it
// writes into the synchronisation store, the filters and attribute choices,
// and what a queue manager without a table or a synchronisation file answers.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "channel_status_entries.h"
#include "command_driver.h"
#include "command_server_fixture.h"

namespace {

using kjmtest::ChannelInstance;
using kjmtest::Checks;
using kjmtest::CommandDriver;
using kjmtest::Mode;
using kjmtest::Outcome;
using kjmtest::RequestBuilder;
using kjmtest::Word;

// Values of parameter 1523, the instance type: 1011 asks for the status held in the table, 1012
// for the saved records.
constexpr int32_t kCurrent = 1011, kSaved = 1012;
constexpr int32_t kSender = 1, kReceiver = 3, kServerConnection = 7;

// Begins an inquiry with the channel name as its first parameter. Callers chain filters and an
// attribute list onto it; "*" asks for all channels.
RequestBuilder Status(const std::string &name) {
  RequestBuilder b(KJCMD_INQUIRE_CHANNEL_STATUS);
  b.Str(KJCACH_CHANNEL_NAME, name);
  return b;
}

// The parameter identifiers of a reply, in order.
std::string Ids(const kjmtest::Reply &r) {
  std::string out;
  for (const kjmtest::Parameter &p : r.parameters) out += (out.empty() ? "" : " ") + std::to_string(p.id);
  return out;
}

// The channel names of the replies, "!" after the one marked last.
std::string Names(const Outcome &o) {
  std::string out;
  for (const kjmtest::Reply &r : o.replies) {
    // A reply without a channel name, such as an error reply, shows as "?", so it still takes its
    // place in the list.
    const kjmtest::Parameter *p = r.Find(KJCACH_CHANNEL_NAME);
    std::string name = p != nullptr ? p->text : "?";
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    out += (out.empty() ? "" : " ") + name + (r.header.Control == KJCFC_LAST ? "!" : "");
  }
  return out;
}

// A value as the summary shows it: the integer, or the string as it came (padding kept).
std::string Value(const kjmtest::Reply &r, int32_t id) {
  // An absent parameter gives "none", which differs from an empty string's pair of quotes. Going
  // through c_str() ends the text at its first zero byte, while blanks are kept.
  const kjmtest::Parameter *p = r.Find(id);
  if (p == nullptr) return "none";
  return p->type == KJCFT_INTEGER ? std::to_string(p->value) : "\"" + std::string(p->text.c_str()) + "\"";
}

// One request and the summary of its replies. "2/3065; 2/3008!" reads as completion code 2 with
// reason 3065, then 2 with 3008 in the reply marked last.
struct Step {
  const char *what;
  std::string request;
  std::string replies;  // "*": refused by the unpacker with replies of its own
};

// Sends the steps in order through the command queue. The transcript goes into the message, so a
// failing step shows what came back. For "*" the exact replies are left open: the command must
// fail with at least two replies, the first of them not "status not found".
void RunSteps(CommandDriver &driver, Checks &checks, const std::vector<Step> &steps) {
  for (const Step &s : steps) {
    const Outcome o = driver.Run(s.request, Mode::CommandQueue);
    if (s.replies == "*")
      checks.Expect(o.compCode == KJCC_FAILED && o.reason == KJRCCF_COMMAND_FAILED && o.replies.size() >= 2 &&
                        o.replies[0].header.Reason != KJRCCF_CHL_STATUS_NOT_FOUND,
                    std::string(s.what) + ": refused\n  " + o.Transcript());
    else
      checks.Equal(o.Summaries(), s.replies, std::string(s.what) + "\n  " + o.Transcript());
  }
}

// The parameter identifiers in the order a reply returns them. The first five, 3501 to 1511, are
// the key attributes, which come back whatever the request selects.
const std::string kAllCurrent =
    "3501 3505 3506 1523 1511 1528 1529 3531 1531 1532 3532 1527 3524 3525 1534 1535 1536 1537 1502 1563 1562 "
    "3528 3529 1538 1539 1540 1541 3530 1542 1543";
// The same order with eleven of the thirty identifiers gone: 1528, 1529, 3531, 1531, 1532, 3532,
// 1537, 1502, 1562, 1540 and 1541.
const std::string kAllServerConnection =
    "3501 3505 3506 1523 1511 1527 3524 3525 1534 1535 1536 1563 3528 3529 1538 1539 3530 1542 1543";

// Requests refused before any status is looked at: a queue manager whose table was never made.
KJM_CHILD(refusals) {
  CommandDriver driver;
  // A child answers through its exit status: 100 when the driver does not start, 101 when the test
  // data cannot be made, otherwise the number of failed checks.
  if (!driver.Start()) return 100;
  Checks checks;
  // The number of parameters counts with the name included. The step for 3020 sends six; the step
  // for 2195 sends five, which passes that check and gets as far as the fourth filter. The steps
  // expecting 3065 rely on nothing in this child having made a status table or a saved record.
  const std::vector<Step> steps = {
      {"no table yet: 3065", Status("*").bytes(), "2/3065; 2/3008!"},
      {"instance type 1013: 3064", Status("*").Int(1523, 1013).bytes(), "2/3064 1012=1523; 2/3008!"},
      {"no name: 3019", RequestBuilder(KJCMD_INQUIRE_CHANNEL_STATUS).bytes(), "2/3019; 2/3008!"},
      {"six parameters: 3020",
       Status("*").Str(3505, "Q").Str(3506, "H").Int(1523, kCurrent).IntList(1524, {1527}).Int(1523, kCurrent).bytes(),
       "2/3020; 2/3008!"},
      {"a name that is no name: 4044", Status("A B").bytes(), "2/4044 1012=3501; 2/3008!"},
      {"a name of 21 characters", Status(std::string(21, 'N')).bytes(), "*"},
      {"a parameter the inquiry does not take", Status("*").Str(3502, "D").bytes(), "*"},
      {"an attribute that is not a status field", Status("*").IntList(1524, {1503}).bytes(), "*"},
      {"bytes left over: 3016", Status("*").Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      {"a second attribute list is left over: 3016",
       Status("*").IntList(1524, {1527}).IntList(1524, {1535}).bytes(), "2/3016; 2/3008!"},
      {"four filters: 2195 with the probe", Status("*").Str(3505, "Q").Str(3505, "Q").Str(3506, "H").Int(1523, kCurrent).bytes(),
       "2/2195 1013=3407878; 2/3008!"},
      {"saved status without a synchronisation file: 3065", Status("*").Int(1523, kSaved).bytes(),
       "2/3065; 2/3008!"},
  };
  RunSteps(driver, checks, steps);
  return checks.failures();
}

// Claims six entries in this process and inquires them while it still runs. Returning earlier
// would take away the owner of the entries before the command server had read them.
KJM_CHILD(current) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // The sender's numbers nearly all differ, so a value returned under the wrong identifier shows
  // up as a mismatch.
  ChannelInstance sender{"SDR1", kSender, "XQ1", "host.one(1414)"};
  sender.indoubt = 'Y';
  sender.committed = 41;
  sender.current = 42;
  sender.batchMessages = 3;
  // The reply shows these eight bytes as sixteen hex digits, "01AB00107F80FE0F". The zero byte
  // inside proves that the value is not handled as a terminated string.
  sender.committedLuwid = {0x01, 0xAB, 0x00, 0x10, 0x7F, 0x80, 0xFE, 0x0F};
  sender.currentLuwid = {0xFF, 0, 0, 0, 0, 0, 0, 0x01};
  // In ChannelInstance's order: no last message yet, 7 messages, 1000 bytes sent, 200 received, 3
  // batches, the start time, 11 and 12 buffers, 5 long and 4 short retries left. The 0 in front
  // must come back as a blank time and date.
  sender.counters = {0, 7, 1000, 200, 3, 1700000000, 11, 12, 5, 4};
  sender.ownerThread = 0x1A;
  ChannelInstance serverConnection{"SVRC1", kServerConnection, "", "client.host"};
  // Here the last-message time is set, the counterpart to the sender's 0.
  serverConnection.counters = {1700000000, 9, 900, 800, 0, 1700000000, 13, 14, 0, 0};
  // SDR2 and SDR3 share state byte 5 and differ in having an agent and a stop request: the first
  // is reported as status 4, the second as 6.
  ChannelInstance stoppingAgent{"SDR2", kSender, "XQ2", "host.two"};
  stoppingAgent.state = 5;
  stoppingAgent.stopRequested = true;
  ChannelInstance stopped{"SDR3", kSender, "XQ3", "host.three"};
  stopped.state = 5;
  stopped.agent = false;
  // Two instances of one channel name, told apart by the connection name, which a later step
  // filters on.
  const ChannelInstance first{"RCV1", kReceiver, "", "partner.a"}, second{"RCV1", kReceiver, "", "partner.b"};
  const std::string made =
      kjmtest::PutStatusEntries(static_cast<int32_t>(driver.hconn()), kjmtest::kQM,
                                {sender, serverConnection, stoppingAgent, stopped, first, second});
  if (!made.empty()) {
    std::fprintf(stderr, "the status entries: %s\n", made.c_str());
    return 101;
  }

  // Every entry, in table order, the last marked; the command server asks for everything.
  const Outcome all = driver.Run(Status("*").bytes(), Mode::CommandQueue);
  checks.Equal(Names(all), "SDR1 SVRC1 SDR2 SDR3 RCV1 RCV1!", "\"*\": one reply per entry\n  " + all.Transcript());
  // The replies are indexed below, so their number is checked first; a wrong number has already
  // failed the comparison of names.
  if (all.replies.size() == 6) {
    const kjmtest::Reply &s = all.replies[0], &c = all.replies[1];
    checks.Equal(Ids(s), kAllCurrent, "a sender returns every field");
    checks.Equal(Ids(c), kAllServerConnection,
                 "a server connection: no in-doubt, sequence, batch or retry fields");
    // The job name is the process identifier and the thread number, each as eight hex digits, then
    // blanks. Process 4660 with thread 0x1A gives "000012340000001A" before the padding.
    char job[64];
    std::snprintf(job, sizeof job, "\"%08X%08X            \"", static_cast<unsigned>(getpid()), 0x1Au);
    // 1528 is 1 because indoubt is 'Y', and 1527 is 3 for the default state byte 2. The 50 under
    // 1502 has no field in ChannelInstance; it is there without the test setting it.
    const std::vector<std::pair<int32_t, std::string>> values = {
        {1523, "1011"}, {1511, "1"}, {1528, "1"}, {1529, "41"}, {3531, "\"01AB00107F80FE0F\""}, {1531, "3"},
        {1532, "42"}, {3532, "\"FF00000000000001\""}, {1527, "3"}, {3524, "\"        \""}, {3525, "\" \""},
        {1534, "7"}, {1535, "1000"}, {1536, "200"}, {1537, "3"}, {1502, "50"}, {1538, "11"}, {1539, "12"},
        {1540, "5"}, {1541, "4"}, {3530, job}, {1542, "3"}, {1543, "0"},
    };
    for (const auto &[id, expected] : values)
      checks.Equal(Value(s, id), expected, "the sender's " + std::to_string(id));
    // Value puts quotes around strings, so the eight characters of hh.mm.ss make ten, and the dots
    // stand at 3 and 6 instead of 2 and 5.
    const std::string started = Value(s, 3528), date = Value(s, 3529);
    checks.Expect(started.size() == 10 && started[3] == '.' && started[6] == '.', "the start time: " + started);
    // Twelve characters and two quotes make 14, and the year starts at position 1. 1700000000
    // falls in November 2023, so the year is the same in any time zone, while an exact hour would
    // not be.
    checks.Expect(date.size() == 14 && date.substr(1, 4) == "2023", "the start date: " + date);
    checks.Expect(Value(c, 3524) != "\"        \"", "a last-message time that is set is formatted");
    // 1543 reports the stop request and 1542 the agent: SDR2 has both, SDR3 neither.
    checks.Equal(Value(all.replies[2], 1527) + " " + Value(all.replies[2], 1543), "4 1", "state 5 with its agent");
    checks.Equal(Value(all.replies[3], 1527) + " " + Value(all.replies[3], 1542), "6 0", "state 5 without an agent");
  }

  // A request for one attribute gets the status 1527 added to its answer; a request for six gets
  // it when it is named among them. The filters narrow the entries, and a name without "*" must
  // match in full, so SDR does not find SDR1.
  const std::vector<Step> steps = {
      {"bytes sent alone: the key attributes, bytes sent and the status",
       Status("SDR1").IntList(1524, {1535}).bytes(),
       "0/0! 3501=\"SDR1\" 3505=\"XQ1\" 3506=\"host.one(1414)\" 1523=1011 1511=1 1527=3 1535=1000"},
      {"six attributes without the status: no status",
       Status("SDR1").IntList(1524, {1534, 1535, 1536, 1537, 1538, 1539}).bytes(),
       "0/0! 3501=\"SDR1\" 3505=\"XQ1\" 3506=\"host.one(1414)\" 1523=1011 1511=1 1534=7 1535=1000 1536=200 1537=3 "
       "1538=11 1539=12"},
      {"the status asked for among six", Status("SDR1").IntList(1524, {1527, 1534, 1535, 1536, 1537, 1538}).bytes(),
       "0/0! 3501=\"SDR1\" 3505=\"XQ1\" 3506=\"host.one(1414)\" 1523=1011 1511=1 1527=3 1534=7 1535=1000 1536=200 "
       "1537=3 1538=11"},
      {"a field a server connection does not return", Status("SVRC1").IntList(1524, {1537}).bytes(),
       "0/0! 3501=\"SVRC1\" 3505=\"\" 3506=\"client.host\" 1523=1011 1511=7 1527=3"},
      {"one instance of two by its connection name",
       Status("RCV1").Str(3506, "partner.b").IntList(1524, {1527}).bytes(),
       "0/0! 3501=\"RCV1\" 3505=\"\" 3506=\"partner.b\" 1523=1011 1511=3 1527=3"},
      {"the transmission queue filter", Status("SDR*").Str(3505, "XQ2").Int(1523, kCurrent).IntList(1524, {1543}).bytes(),
       "0/0! 3501=\"SDR2\" 3505=\"XQ2\" 3506=\"host.two\" 1523=1011 1511=1 1527=4 1543=1"},
      {"a filter nothing matches: 3065", Status("*").Str(3505, "NO.SUCH.XQ").bytes(), "2/3065; 2/3008!"},
      {"a generic name that matches nothing: 3065", Status("ZZ*").bytes(), "2/3065; 2/3008!"},
      {"an exact name is not a prefix", Status("SDR").bytes(), "2/3065; 2/3008!"},
  };
  RunSteps(driver, checks, steps);

  // Of a long list only the first 24 count, and the status wherever it is asked for.
  const std::vector<int32_t> longList = {3501, 3505, 1529, 3531, 1531, 1532, 3532, 3524, 3525, 1534, 1535, 1536, 1537,
                                         1502, 1563, 1562, 3528, 3529, 1538, 1539, 1540, 1541, 3530, 1542, 1543, 1527};
  const Outcome many = driver.Run(Status("SDR1").IntList(1524, longList).bytes(), Mode::CommandQueue);
  // With any other number of replies the transcript takes the place of the identifiers, so the
  // mismatch shows what arrived.
  checks.Equal(many.replies.size() == 1 ? Ids(many.replies[0]) : many.Transcript(),
               "3501 3505 3506 1523 1511 1529 3531 1531 1532 3532 1527 3524 3525 1534 1535 1536 1537 1502 1563 1562 "
               "3528 3529 1538 1539 1540 1541 3530 1542",
               "26 attributes: the 25th is not returned, the 26th, the status, is");
  return checks.failures();
}

// Writes three saved records through this child's connection, then inquires them through the
// command server. WriteSavedStatus commits each one, which the server needs to see them from its
// own connection.
KJM_CHILD(saved) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  ChannelInstance sender{"SDR1", kSender, "XQ1", "PARTNER.QM"};
  // Equal committed and current values, with the default indoubt of 'N', describe a channel whose
  // last batch is settled; the reply shows 1528=0.
  sender.committed = 17;
  sender.current = 17;
  sender.committedLuwid = {0x01, 0xAB, 0, 0, 0, 0, 0, 0x02};
  sender.currentLuwid = sender.committedLuwid;
  // These counters are filled in although a saved status does not return them, so their absence
  // from the reply is a result and not just a lack of data.
  sender.counters = {1700000000, 7, 1000, 200, 3, 1700000000, 11, 12, 5, 4};
  sender.state = 5;  // saved as stopped: shown stopped
  ChannelInstance serverConnection{"SVRC1", kServerConnection, "", "CLIENT.HOST"};
  serverConnection.state = 2;
  // This record is written like the others but must not turn up in the replies, as its partner
  // name is blank.
  const ChannelInstance unnamedPartner{"RCV0", kReceiver, "", ""};
  const std::string written = kjmtest::WriteSavedStatus(static_cast<int32_t>(driver.hconn()), kjmtest::kQM,
                                                        {sender, serverConnection, unnamedPartner});
  if (!written.empty()) {
    std::fprintf(stderr, "the saved records: %s\n", written.c_str());
    return 101;
  }
  const Outcome all = driver.Run(Status("*").Int(1523, kSaved).bytes(), Mode::CommandQueue);
  // Key order: the server connection's blank transmission queue sorts first; the record without a
  // partner is passed over.
  checks.Equal(Names(all), "SVRC1 SDR1!", "saved \"*\"\n  " + all.Transcript());
  // The summaries are compared in full, so an extra parameter would fail as well as a missing one.
  // The state byte 5 gives status 6, as for a table entry without an agent.
  if (all.replies.size() == 2) {
    checks.Equal(all.replies[0].Summary(),
                 "0/0 3501=\"SVRC1\" 3505=\"\" 3506=\"CLIENT.HOST\" 1523=1012 1511=7 1527=3",
                 "a saved server connection: the key attributes and the status");
    checks.Equal(all.replies[1].Summary(),
                 "0/0! 3501=\"SDR1\" 3505=\"XQ1\" 3506=\"PARTNER.QM\" 1523=1012 1511=1 1528=0 1529=17 "
                 "3531=\"01AB000000000002\" 1531=0 1532=17 3532=\"01AB000000000002\" 1527=6",
                 "a saved sender: its sequence fields, no counters");
  }
  // A single attribute brings the status with it here too: 1529 was asked for, and 1527 follows.
  const Outcome one = driver.Run(Status("SDR1").Int(1523, kSaved).IntList(1524, {1529}).bytes(), Mode::CommandQueue);
  checks.Equal(one.Summaries(),
               "0/0! 3501=\"SDR1\" 3505=\"XQ1\" 3506=\"PARTNER.QM\" 1523=1012 1511=1 1529=17 1527=6",
               "one saved record, one attribute");
  // The connection name filter applies to saved records as well. SDR1 exists, but with another
  // partner, so the answer is the same as for no record at all.
  const Outcome none = driver.Run(Status("SDR1").Int(1523, kSaved).Str(3506, "ELSEWHERE").bytes(),
                                  Mode::CommandQueue);
  checks.Equal(none.Summaries(), "2/3065; 2/3008!", "no saved record from that partner");
  return checks.failures();
}

}  // namespace

// Adds nothing to the fixture, so the tests below create, start and end the queue manager
// themselves.
class ChannelStatusInquiry : public kjmtest::CommandServerFixture {};

// Has a test to itself because its child expects neither a status table nor a synchronisation
// file, and the other two children make one or the other.
TEST_F(ChannelStatusInquiry, RefusesBadRequestsAndAnswersWithoutATableOrFile) {
  Create();
  Start();
  StartServer();
  // The expected report is announced before the child that causes it runs.
  ExpectFfst("PC052006");  // the fourth filter's consistency probe
  RunChild("refusals");
  EndServer();
  End();
}

// The server is started before the child, which attaches the status table only once it is running;
// the server has to find a table made after its own start.
TEST_F(ChannelStatusInquiry, CurrentStatusOfTheTableEntriesAnAgentOwns) {
  Create();
  Start();
  StartServer();
  RunChild("current");
  EndServer();
  End();
}

// The child writes the saved records itself, so no channel has to run for there to be something to
// inquire.
TEST_F(ChannelStatusInquiry, SavedStatusOfTheSynchronisationRecords) {
  Create();
  Start();
  StartServer();
  RunChild("saved");
  EndServer();
  End();
}
