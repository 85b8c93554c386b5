// The channel operation commands as requests on the command queue of a running
// command server, with the fake channel library preloaded into the server: what
// each processor refuses, what it hands the channel library (the fake records
// every call), how a channel function's failure reaches the requester, and who
// may run them (the fake answers the password and group look-ups from the
// test's own databases).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_driver.h"
#include "command_server_fixture.h"
#include "report_files.h"

// Sends requests to a command server and compares the replies, the channel calls the fake recorded
// and, for definition commands, the stored files and repository calls. Each test creates and
// starts a queue manager; those that need the server start it with the fake loaded and then run a
// KJM_CHILD body by name, whose return value is its count of failures. Tests, children and the
// fake meet in the directory named by KJM_FAKE_CHANNELS: some files there steer the fake and
// "calls" collects what it was asked. Reading that record empties it, so steps empty it before
// they run. Rows of a table share the server and the stored definitions and depend on their order.
extern char **environ;

namespace {

using kjmtest::Checks;
using kjmtest::CommandDriver;
using kjmtest::Mode;
using kjmtest::Outcome;
using kjmtest::RequestBuilder;
using kjmtest::Word;

// Needs KJM_FAKE_CHANNELS to be set, which the fixture does in SetUp: a string cannot be made from
// a null pointer.
std::string Fake(const char *file) { return std::string(std::getenv("KJM_FAKE_CHANNELS")) + "/" + file; }
void Arm(const char *file, const std::string &text) { kjmtest::WriteFile(Fake(file), text); }
// The result of unlink is ignored, so a switch that was never armed can be cleared as well.
void Disarm(const char *file) { unlink(Fake(file).c_str()); }
// The channel calls since the last time, "; "-separated; the status-table releases left out.
std::string Calls() {
  // The record is read and then removed, so the next call reports only what came in between.
  std::string all = kjmtest::ReadFile(Fake("calls")), out;
  Disarm("calls");
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    const std::string line = all.substr(at, end - at);
    // A last line without a newline is still taken: end is npos, the substring runs to the end of
    // the text and the loop stops.
    at = end == std::string::npos ? all.size() : end + 1;
    // The "group" look-ups are left out too, so a step's expected calls do not depend on how the
    // requester was checked.
    if (line == "release" || line.rfind("group ", 0) == 0) continue;
    out += (out.empty() ? "" : "; ") + line;
  }
  return out;
}

// The databases of a requester "root" whose primary group is kjm.
const std::string kRootInKjm = "user root 995\ngroup kjm 995 -\n";

// An empty channel leaves the name parameter out altogether, which is a different request from one
// with a blank name.
RequestBuilder Op(int32_t command, const std::string &channel = "TO.PEER") {
  RequestBuilder b(command);
  if (!channel.empty()) b.Str(KJCACH_CHANNEL_NAME, channel);
  return b;
}

// Each step sends one request and compares the reply summary and the calls that reached the
// channel library. Returns 100 when the driver cannot start, otherwise the number of failed
// checks.
KJM_CHILD(operations) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // Gives the requester authority for the whole table, so that a refusal comes from the request or
  // from the fake.
  Arm("accounts", kRootInKjm);
  struct Step {
    const char *what;
    std::string request;
    // One "compCode/reason" for each reply, then its parameters as id=value; "; " separates
    // replies and "!" marks the last. "*" asks only for a refusal.
    std::string replies;
    // "" is a check too: the request must be refused before the library is called.
    std::string calls;
    std::string fail = "";  // "<call> <hex code>": what the fake answers
    // Position of the echoed data byte the fake alters: 9 is the tenth byte, and the reply gives
    // it back as 1018=9.
    std::string corrupt = "";
  };
  // Two sums to follow in the rows. DATALEN 17 is rounded up to 20, and less the 4-byte length
  // word the ping carries 16. The fake takes its codes in hex while replies show decimal, so
  // 20006026 comes back as 536895526 and 20089954 as 1013=537434452.
  const std::vector<Step> steps = {
      // Ping: the data count's bounds, the send area's length word (the count rounded up to 4, less the word).
      {"ping with the default 64 bytes", Op(KJCMD_PING_CHANNEL).bytes(), "0/0!", "ping TO.PEER 60"},
      {"DATALEN 15: 3031", Op(KJCMD_PING_CHANNEL).Int(KJIACH_DATA_COUNT, 15).bytes(), "2/3031 1012=1512; 2/3008!",
       ""},
      {"DATALEN 32769: 3031", Op(KJCMD_PING_CHANNEL).Int(KJIACH_DATA_COUNT, 32769).bytes(),
       "2/3031 1012=1512; 2/3008!", ""},
      {"DATALEN 16", Op(KJCMD_PING_CHANNEL).Int(KJIACH_DATA_COUNT, 16).bytes(), "0/0!", "ping TO.PEER 12"},
      {"DATALEN 17 sends a 20-byte area", Op(KJCMD_PING_CHANNEL).Int(KJIACH_DATA_COUNT, 17).bytes(), "0/0!",
       "ping TO.PEER 16"},
      {"DATALEN 8193: storage of its own", Op(KJCMD_PING_CHANNEL).Int(KJIACH_DATA_COUNT, 8193).bytes(), "0/0!",
       "ping TO.PEER 8192"},
      {"DATALEN 32768", Op(KJCMD_PING_CHANNEL).Int(KJIACH_DATA_COUNT, 32768).bytes(), "0/0!", "ping TO.PEER 32764"},
      {"an echo differing at the tenth data byte: 3032 at 9", Op(KJCMD_PING_CHANNEL).bytes(),
       "2/3032 1018=9; 2/3008!", "ping TO.PEER 60", "", "9"},
      {"the data-too-large warning is an error", Op(KJCMD_PING_CHANNEL).bytes(), "2/4043; 2/3008!",
       "ping TO.PEER 60", "ping 10809904"},
      {"a receiver cannot be pinged: 4030", Op(KJCMD_PING_CHANNEL).bytes(), "2/4030; 2/3008!", "ping TO.PEER 60",
       "ping 20009512"},
      {"ping of a name longer than 20: refused by the unpacker, no call",
       Op(KJCMD_PING_CHANNEL, std::string(21, 'N')).bytes(), "*", ""},
      {"ping with a string where the count goes: no call",
       Op(KJCMD_PING_CHANNEL).Str(KJIACH_DATA_COUNT, "64").bytes(), "*", ""},
      {"ping with 4 bytes left over: 3016", Op(KJCMD_PING_CHANNEL).Trailing(Word(0)).bytes(), "2/3016; 2/3008!", ""},
      {"ping without a name: 3019", RequestBuilder(KJCMD_PING_CHANNEL).bytes(), "2/3019; 2/3008!", ""},
      // Reset.
      {"reset without SEQNUM resets to 1", Op(KJCMD_RESET_CHANNEL).bytes(), "0/0!", "reset TO.PEER 1"},
      {"reset to 999999999", Op(KJCMD_RESET_CHANNEL).Int(KJIACH_MSG_SEQUENCE_NUMBER, 999999999).bytes(), "0/0!",
       "reset TO.PEER 999999999"},
      {"reset to 0: 3030", Op(KJCMD_RESET_CHANNEL).Int(KJIACH_MSG_SEQUENCE_NUMBER, 0).bytes(),
       "2/3030 1012=1514; 2/3008!", ""},
      {"reset of a client connection: 3034", Op(KJCMD_RESET_CHANNEL).bytes(), "2/3034; 2/3008!", "reset TO.PEER 1",
       "reset 20009502"},
      // Start.
      {"start", Op(KJCMD_START_CHANNEL).bytes(), "0/0!", "start TO.PEER 1"},
      {"start of a running channel: 4031", Op(KJCMD_START_CHANNEL).bytes(), "2/4031; 2/3008!", "start TO.PEER 1",
       "start 20009514"},
      {"start with two parameters: 3020", Op(KJCMD_START_CHANNEL).Int(KJIACF_QUIESCE, 1).bytes(),
       "2/3020; 2/3008!", ""},
      // Stop.
      {"stop quiesces by default", Op(KJCMD_STOP_CHANNEL).bytes(), "0/0!", "stop TO.PEER 0 0"},
      {"stop FORCE", Op(KJCMD_STOP_CHANNEL).Int(KJIACF_QUIESCE, 0).bytes(), "0/0!", "stop TO.PEER 0 1"},
      {"stop MODE 2: 3029", Op(KJCMD_STOP_CHANNEL).Int(KJIACF_QUIESCE, 2).bytes(), "2/3029 1012=1008; 2/3008!",
       ""},
      {"stop of a channel not running: 4064", Op(KJCMD_STOP_CHANNEL).bytes(), "2/4064; 2/3008!", "stop TO.PEER 0 0",
       "stop 10009533"},
      // Start channel initiator.
      {"initiator without a name: SYSTEM.CHANNEL.INITQ", RequestBuilder(KJCMD_START_CHANNEL_INIT).bytes(), "0/0!",
       "initiator SYSTEM.CHANNEL.INITQ"},
      {"initiator of a queue", RequestBuilder(KJCMD_START_CHANNEL_INIT).Str(KJCA_INITIATION_Q_NAME, "MY.INITQ").bytes(),
       "0/0!", "initiator MY.INITQ"},
      {"initiator of a blank name: 4008",
       RequestBuilder(KJCMD_START_CHANNEL_INIT).Str(KJCA_INITIATION_Q_NAME, " ", 48).bytes(),
       "2/4008 1012=2008; 2/3008!", ""},
      {"initiator of a generic name: 4008",
       RequestBuilder(KJCMD_START_CHANNEL_INIT).Str(KJCA_INITIATION_Q_NAME, "MY.*").bytes(),
       "2/4008 1012=2008; 2/3008!", ""},
      {"initiator whose queue is in use: 4027", RequestBuilder(KJCMD_START_CHANNEL_INIT).bytes(), "2/4027; 2/3008!",
       "initiator SYSTEM.CHANNEL.INITQ", "initiator 20009509"},
      // Start listener: the block "CCXP", the type, the name field blank for the library to fill.
      {"listener without a type: TCP", RequestBuilder(KJCMD_START_CHANNEL_LISTENER).bytes(), "0/0!",
       "listener CCXP 2 1"},
      {"listener of LU62", RequestBuilder(KJCMD_START_CHANNEL_LISTENER).Int(KJIACH_XMIT_PROTOCOL_TYPE, 1).bytes(),
       "0/0!", "listener CCXP 1 1"},
      {"listener type 7: 4005", RequestBuilder(KJCMD_START_CHANNEL_LISTENER).Int(KJIACH_XMIT_PROTOCOL_TYPE, 7).bytes(),
       "2/4005 1012=1501; 2/3008!", ""},
      {"a process limit reaches the requester as the code itself", RequestBuilder(KJCMD_START_CHANNEL_LISTENER).bytes(),
       "2/536895526; 2/3008!", "listener CCXP 2 1", "listener 20006026"},
      {"an unknown code: 2195 with the code", RequestBuilder(KJCMD_START_CHANNEL_LISTENER).bytes(),
       "2/2195 1013=537434452; 2/3008!", "listener CCXP 2 1", "listener 20089954"},
      // Resolve.
      {"resolve COMMIT", Op(KJCMD_RESOLVE_CHANNEL).Int(KJIACH_IN_DOUBT, 1).bytes(), "0/0!", "resolve TO.PEER 1"},
      {"resolve BACKOUT", Op(KJCMD_RESOLVE_CHANNEL).Int(KJIACH_IN_DOUBT, 2).bytes(), "0/0!", "resolve TO.PEER 0"},
      {"resolve with action 3: 3053", Op(KJCMD_RESOLVE_CHANNEL).Int(KJIACH_IN_DOUBT, 3).bytes(),
       "2/3053 1012=1516; 2/3008!", ""},
      {"resolve without an action: 3053", Op(KJCMD_RESOLVE_CHANNEL).bytes(), "2/3053 1012=1516; 2/3008!", ""},
      {"resolve with the action first: 3035",
       RequestBuilder(KJCMD_RESOLVE_CHANNEL).Int(KJIACH_IN_DOUBT, 1).Str(KJCACH_CHANNEL_NAME, "TO.PEER").bytes(),
       "2/3035 1012=3501; 2/3008!", ""},
      {"resolve of a running channel: 4031", Op(KJCMD_RESOLVE_CHANNEL).Int(KJIACH_IN_DOUBT, 1).bytes(),
       "2/4031; 2/3008!", "resolve TO.PEER 1", "resolve 20009514"},
  };
  for (const Step &s : steps) {
    // Drops what an earlier step left in the record.
    Calls();
    // Both switches are set or cleared in every step, so an armed failure cannot carry over to the
    // next row.
    if (s.fail.empty()) Disarm("fail"); else Arm("fail", s.fail + "\n");
    if (s.corrupt.empty()) Disarm("ping-corrupt"); else Arm("ping-corrupt", s.corrupt + "\n");
    const Outcome o = driver.Run(s.request, Mode::CommandQueue);
    // For "*" the step accepts any first reason, as long as the command failed as a whole with at
    // least two replies.
    if (s.replies == "*")
      checks.Expect(o.compCode == KJCC_FAILED && o.reason == KJRCCF_COMMAND_FAILED && o.replies.size() >= 2,
                    std::string(s.what) + ": refused\n  " + o.Transcript());
    else
      checks.Equal(o.Summaries(), s.replies, std::string(s.what) + "\n  " + o.Transcript());
    // Compared for refused requests as well, which is how the rows prove that nothing reached the
    // library.
    checks.Equal(Calls(), s.calls, std::string(s.what) + ": the channel calls");
  }
  Disarm("fail");
  Disarm("ping-corrupt");
  return checks.failures();
}

// Who may run a channel command: each row's databases, the requester's identifier, and whether it passed.
KJM_CHILD(authority) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  std::string many;
  // Every entry is 12 bytes, "member", five digits and a comma, so 48000 bytes stand before the
  // name that matters.
  for (int i = 0; i < 4000; ++i) many += "member" + std::to_string(10000 + i) + ",";
  struct Row {
    const char *what;
    std::string accounts;
    std::string user;
    bool passes;
  };
  // "user" lines give a name and its primary group number, "group" lines a name, a number and the
  // members. A requester passes when the primary group is kjm's 995 or when kjm lists the whole
  // name: the 12-letter prefix of a 13-letter member does not.
  const std::vector<Row> rows = {
      {"primary group kjm", "user alice 995\ngroup kjm 995 -\n", "alice", true},
      {"a member of kjm only", "user alice 100\ngroup users 100 -\ngroup kjm 995 bob,alice\n", "alice", true},
      {"a member without a password entry", "group kjm 995 alice\n", "alice", true},
      {"neither", "user alice 100\ngroup users 100 -\ngroup kjm 995 bob\n", "alice", false},
      {"no databases entry at all", "group kjm 995 -\n", "alice", false},
      {"a 12-character prefix of a member's name",
       "user abcdefghijkl 100\ngroup users 100 -\ngroup kjm 995 abcdefghijklm\n", "abcdefghijkl", false},
      {"the member of 12 characters itself", "user abcdefghijkl 100\ngroup users 100 -\ngroup kjm 995 abcdefghijkl\n",
       "abcdefghijkl", true},
      {"a member listed last of 4000, beyond any fixed buffer",
       "user alice 100\ngroup users 100 -\ngroup kjm 995 " + many + "alice\n", "alice", true},
  };
  for (const Row &row : rows) {
    // The databases and the requester are both in place before the row's first request.
    Arm("accounts", row.accounts);
    driver.RequestUser(row.user);
    for (const int32_t command : {KJCMD_START_CHANNEL, KJCMD_STOP_CHANNEL, KJCMD_RESOLVE_CHANNEL}) {
      RequestBuilder b = Op(command);
      // Resolve without an action is refused with 3053, which would hide the answer on authority.
      if (command == KJCMD_RESOLVE_CHANNEL) b.Int(KJIACH_IN_DOUBT, 1);
      Calls();
      const Outcome o = driver.Run(b.bytes(), Mode::CommandQueue);
      const std::string what = std::string(row.what) + ", command " + std::to_string(command);
      if (row.passes) {
        checks.Equal(o.Summaries(), "0/0!", what + "\n  " + o.Transcript());
      } else {
        // An unauthorized requester gets 2035 and then the closing 3008, and the check after it
        // makes sure that the library was not called.
        checks.Equal(o.Summaries(), "2/2035; 2/3008!", what + "\n  " + o.Transcript());
        checks.Equal(Calls(), "", what + ": no channel call");
      }
    }
  }
  // Ends the impersonation before the last check, which is about the caller's kind and not about a
  // user.
  driver.RequestUser("");
  // The listener's flag check comes before anything: a caller that is neither the server nor the formatter.
  const Outcome direct = driver.Run(RequestBuilder(KJCMD_START_CHANNEL_LISTENER).bytes(), Mode::Server);
  // The request itself is valid: sent through the command queue in the operations table, the same
  // bytes are answered 0/0.
  checks.Equal(direct.Summaries(), "2/3007 1021=31; 2/3008!", "the listener from the test driver");
  return checks.failures();
}

}  // namespace

// A stored definition in the fake's files (channel_definition_store.cpp).
struct Definition {
  // Tests fill this struct by position, as in {"CSDR", kClusterSender, "", {}, 0, "NL1"}, so a new
  // field belongs at the end.
  std::string name;
  int32_t type;
  std::string password = "";
  std::vector<std::string> msgExits = {};
  // With bit 0 clear, cluster holds the name of a namelist: CSDR is stored with 0 and "NL1", and
  // is reported with a blank cluster and NL1 as its namelist.
  int32_t clusterKind = 0;
  std::string cluster = "";
  bool brokenLists = false;  // the exit lists lack their end bytes
};
// Declared outside the unnamed namespace, because a declaration inside it would name a different
// function and not the one that channel_definition_store.cpp defines.
void Store(const std::string &dir, const Definition &d);
// A definition as a command wrote it into the fake's files (channel_definition_store.cpp).
struct StoredDefinition {
  bool exists = false;
  int32_t type = 0, transport = 0, batchSize = 0, discInterval = 0, heartbeat = 0, longMcaUserLength = 0;
  int32_t clusterKind = 0;
  // exitLists is the raw text of the six lists with their end bytes; Visible makes it readable.
  std::string xmitQ, connName, description, mcaUser, longMcaUser, cluster, exitLists;
};
StoredDefinition Stored(const std::string &file);

namespace {

// Takes a table name under the fake's directory. The inner call finds the global Store through the
// type of its argument d, which lives in the global namespace. A braced list has no type to look
// up, so a test that passes a full directory has to write ::Store.
void Store(const char *table, const Definition &d) { Store(Fake(table), d); }

// The channel types of the definitions.
constexpr int32_t kSender = 1, kReceiver = 3, kClientConnection = 6, kClusterSender = 9;

// Names come back at fixed width, padded with blanks or zero bytes. Text of padding alone becomes
// "".
std::string Trimmed(std::string t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  return t;
}

RequestBuilder Inquire(const std::string &name) {
  RequestBuilder b(KJCMD_INQUIRE_CHANNEL);
  b.Str(KJCACH_CHANNEL_NAME, name);
  return b;
}
// Answered by a single reply with a list of names (3512), where Inquire gets one reply for each
// definition.
RequestBuilder Names(const std::string &name) {
  RequestBuilder b(KJCMD_INQUIRE_CHANNEL_NAMES);
  b.Str(KJCACH_CHANNEL_NAME, name);
  return b;
}

// Stores a few definitions, inquires them all once and examines single attributes, then runs a
// table of narrower requests, and last inquires a definition whose exit lists are damaged.
KJM_CHILD(inquiries) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // The two exits have 1 and 8 characters on purpose, so the reply has to pad the shorter one.
  Store("defs", {"SDR1", kSender, "secret", {"A", "ABCDEFGH"}});
  Store("defs", {"SDR2", kSender, ""});
  Store("defs", {"RCV1", kReceiver, "secret"});
  Store("defs", {"CSDR", kClusterSender, "", {}, 0, "NL1"});
  Store("client", {"CLNT1", kClientConnection, "secret", {"X"}});
  // Kept out of "defs" for now, so that the generic inquiries and the count of names below do not
  // meet it.
  Store("damaged", {"BADX", kSender, "secret", {"E1"}, 0, "", true});

  // Every definition, then the client table's, one reply each, only the last marked.
  const Outcome all = driver.Run(Inquire("*").Int(KJIACH_CHANNEL_TYPE, 5).bytes(), Mode::CommandQueue);
  std::string order;
  for (const kjmtest::Reply &r : all.replies) {
    const kjmtest::Parameter *name = r.Find(KJCACH_CHANNEL_NAME);
    order += (name != nullptr ? Trimmed(name->text) : "?") + (r.header.Control == KJCFC_LAST ? "!" : "") + " ";
  }
  // The names come back sorted within a table and not as they were stored. CLNT1 sorts before CSDR
  // but follows all of "defs", which shows that the client table is read second.
  checks.Equal(order, "CSDR RCV1 SDR1 SDR2 CLNT1! ", "type 5: the definitions, then the client table\n  " +
                                                           all.Transcript());
  // Returns a pointer into all, valid as long as that outcome lives, or null when no reply carries
  // the name.
  auto reply = [&](const std::string &name) -> const kjmtest::Reply * {
    for (const kjmtest::Reply &r : all.replies)
      if (const kjmtest::Parameter *p = r.Find(KJCACH_CHANNEL_NAME); p != nullptr && Trimmed(p->text) == name)
        return &r;
    return nullptr;
  };
  const kjmtest::Reply *sdr1 = reply("SDR1"), *sdr2 = reply("SDR2"), *rcv1 = reply("RCV1"), *csdr = reply("CSDR"),
                       *clnt = reply("CLNT1");
  // Skipping the block hides nothing: if one of the five replies were absent, the order check
  // above would already have failed.
  if (sdr1 != nullptr && sdr2 != nullptr && rcv1 != nullptr && csdr != nullptr && clnt != nullptr) {
    const kjmtest::Parameter *pw1 = sdr1->Find(KJCACF_CHANNEL_PASSWORD), *pw2 = sdr2->Find(KJCACF_CHANNEL_PASSWORD);
    // "secret" has 6 characters and 12 asterisks come back, so the reply does not give away the
    // length.
    checks.Equal(pw1 != nullptr ? pw1->text : "none", "************", "a password comes back as 12 asterisks");
    checks.Equal(pw2 != nullptr ? pw2->text : "none", std::string(12, ' '), "a blank password comes back blank");
    checks.Expect(rcv1->Find(3505) == nullptr && rcv1->Find(3517) == nullptr, "a receiver: no XMITQ, no USERID");
    checks.Expect(clnt->Find(3509) == nullptr && clnt->Find(3514) == nullptr,
                  "a client connection: no MSGEXIT, no MSGDATA");
    const kjmtest::Parameter *exits = sdr1->Find(3509);
    // Both entries take the width of the longest, 8, so "A" arrives with seven blanks.
    checks.Expect(exits != nullptr && exits->type == KJCFT_STRING_LIST && exits->stringLength == 8 &&
                      exits->strings == std::vector<std::string>{"A       ", "ABCDEFGH"},
                  "exits of 1 and 8 characters: a list of two, 8 long, the short one padded");
    // Without exits the type changes too: a plain string of one blank, not an empty list.
    const kjmtest::Parameter *none = sdr2->Find(3509);
    checks.Expect(none != nullptr && none->type == KJCFT_STRING && none->text == " ", "no exit: \" \"");
    const kjmtest::Parameter *cluster = csdr->Find(KJCA_CLUSTER_NAME), *namelist = csdr->Find(KJCA_CLUSTER_NAMELIST);
    checks.Expect(cluster != nullptr && cluster->text == " " && namelist != nullptr && Trimmed(namelist->text) == "NL1",
                  "a cluster sender with CLUSNL: CLUSTER \" \", CLUSNL the namelist");
    checks.Expect(csdr->Find(1565) == nullptr, "a cluster sender has no NETPRTY");
  }

  struct Step {
    const char *what;
    std::string request;
    std::string replies;
    // False in the rows whose parameters are refused: those must fail before any definition is
    // opened.
    bool opens;  // the definitions were opened
  };
  // The "*" row for names expects 4, the definitions in "defs"; the client connection is not
  // counted. CLNT1 answers a request for 1502 with its name alone. A missing exact name is 2085
  // for the inquiry but 4032 for the names.
  const std::vector<Step> steps = {
      {"BATCHSZ alone: the name and the batch size", Inquire("SDR*").IntList(1015, {1502}).bytes(),
       "0/0 3501=\"SDR1\" 1502=50; 0/0! 3501=\"SDR2\" 1502=50", true},
      {"an exact name", Inquire("RCV1").IntList(1015, {1502}).bytes(), "0/0! 3501=\"RCV1\" 1502=50", true},
      {"an exact name that does not exist: 2085", Inquire("NOPE").bytes(), "2/2085; 2/3008!", true},
      {"the client table only", Inquire("*").Int(KJIACH_CHANNEL_TYPE, 6).IntList(1015, {1502}).bytes(),
       "0/0! 3501=\"CLNT1\"", true},
      {"type 10: 3034", Inquire("*").Int(KJIACH_CHANNEL_TYPE, 10).bytes(), "2/3034 1012=1511; 2/3008!", false},
      {"four parameters: 3020", Inquire("*").Int(KJIACH_CHANNEL_TYPE, 1).IntList(1015, {1502}).Int(1, 1).bytes(),
       "2/3020; 2/3008!", false},
      {"a string after the name is left over: 3016", Inquire("*").Str(3505, "XQ").bytes(), "2/3016; 2/3008!", false},
      {"bytes left over: 3016", Inquire("*").Trailing(Word(0)).bytes(), "2/3016; 2/3008!", false},
      {"a name that is no name: 4044", Inquire("A B").bytes(), "2/4044 1012=3501; 2/3008!", false},
      {"names of \"*\": the definitions only", Names("*").bytes(), "0/0! 3512=[4]", true},
      {"names that match nothing: an empty list", Names("ZZ*").bytes(), "0/0! 3512=[0]", true},
      {"names of a missing exact name: 4032", Names("NOPE").bytes(), "2/4032; 2/3008!", true},
      {"names of type 10: 3034", Names("*").Int(KJIACH_CHANNEL_TYPE, 10).bytes(), "2/3034 1012=1511; 2/3008!",
       false},
  };
  for (const Step &s : steps) {
    Calls();
    const Outcome o = driver.Run(s.request, Mode::CommandQueue);
    checks.Equal(o.Summaries(), s.replies, std::string(s.what) + "\n  " + o.Transcript());
    // Only whether an open was recorded is compared, not the whole list of calls.
    checks.Equal(Calls().find("open") != std::string::npos ? "opened" : "not opened",
                 s.opens ? "opened" : "not opened", std::string(s.what) + ": the definitions");
  }

  // Exit lists that cannot be read: the reply goes without exits, and the report's dump of the
  // definition shows no password.
  std::rename(Fake("damaged/BADX").c_str(), Fake("defs/BADX").c_str());
  // BADX was moved into "defs" just before, after the table had finished counting names there. Its
  // inquiry still succeeds, with the exit parameters left out.
  const Outcome damaged = driver.Run(Inquire("BADX").bytes(), Mode::CommandQueue);
  checks.Expect(damaged.replies.size() == 1 && damaged.replies[0].header.CompCode == 0 &&
                    damaged.replies[0].Find(3509) == nullptr && damaged.replies[0].Find(3510) == nullptr,
                "damaged exit lists: one reply without exits\n  " + damaged.Transcript());
  return checks.failures();
}

// ---- channel definition commands -----------------------------------------------------

constexpr int32_t kServer = 2, kClusterReceiver = 8, kReplace = 1006, kChannelTable = 1526;

// Name first, then type: a request with the two swapped is refused with 3035 for each.
RequestBuilder Define(int32_t command, const std::string &name, int32_t type) {
  RequestBuilder b(command);
  b.Str(KJCACH_CHANNEL_NAME, name).Int(KJIACH_CHANNEL_TYPE, type);
  return b;
}
RequestBuilder Create(const std::string &name, int32_t type) { return Define(KJCMD_CREATE_CHANNEL, name, type); }
RequestBuilder Change(const std::string &name, int32_t type) { return Define(KJCMD_CHANGE_CHANNEL, name, type); }
// Takes two names, the existing definition under 3007 and the new one under 3008, before the type.
RequestBuilder Copy(const std::string &from, const std::string &to, int32_t type) {
  RequestBuilder b(KJCMD_COPY_CHANNEL);
  b.Str(3007, from).Str(3008, to).Int(KJIACH_CHANNEL_TYPE, type);
  return b;
}
// Carries no type. Rows add kChannelTable to choose the table; without it the delete goes to
// "defs".
RequestBuilder Delete(const std::string &name) {
  RequestBuilder b(KJCMD_DELETE_CHANNEL);
  b.Str(KJCACH_CHANNEL_NAME, name);
  return b;
}

// Exit lists with their item ends shown as "." and their list ends as "|", then a blank.
std::string Visible(std::string lists) {
  // Byte 2 ends an item and byte 1 ends a list, so exits A, B and an empty one read "A.B..|".
  for (char &c : lists) c = c == '\x02' ? '.' : c == '\x01' ? '|' : c;
  return lists + " ";
}

// The writes and deletes among the channel calls since the last time.
std::string Changes() {
  // Empties the whole record, including the calls it leaves out, so a Calls() right after it finds
  // none of them.
  const std::string all = Calls();
  std::string out;
  for (size_t from = 0; from < all.size();) {
    const size_t end = all.find("; ", from);
    const std::string call = all.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (call.rfind("write ", 0) == 0 || call.rfind("delete ", 0) == 0) out += (out.empty() ? "" : "; ") + call;
    // Steps over the two characters "; ", or to the end after the last call.
    from = end == std::string::npos ? all.size() : end + 2;
  }
  return out;
}

// The repository sender's latest message: its command, then each parameter as "id" or "id=value".
std::string RepositoryMessage() {
  const std::string m = kjmtest::ServerRepositoryMessage();
  // Shorter than a header means there is no message to parse, and the header must not be read from
  // it.
  if (m.size() < KJCFH_STRUC_LENGTH) return "none";
  const kjmtest::Reply r = kjmtest::ParseReply(m.data(), static_cast<int32_t>(m.size()));
  // A deleted cluster receiver reads "24: 3501=CR.C 1511=8".
  std::string out = std::to_string(r.header.Command) + ":";
  for (const kjmtest::Parameter &p : r.parameters)
    out += " " + std::to_string(p.id) + "=" + (p.type == KJCFT_INTEGER ? std::to_string(p.value) : Trimmed(p.text));
  return out;
}

// The 36 attributes of a cluster receiver, each with a value it accepts.
RequestBuilder &AllClusterReceiverAttributes(RequestBuilder &b) {
  // Works on the caller's builder and returns it, so rows can go on adding parameters. Each of the
  // six lines adds six attributes.
  b.Int(1501, 2).Str(3502, "copied").Str(3506, "h(1)").Str(3507, " ").Str(3503, "m").Str(3504, "t");
  b.Int(1502, 50).Int(1503, 6000).Int(1505, 10).Int(1504, 60).Int(1507, 10).Int(1506, 1200);
  b.Str(3508, "s").Str(3513, "d").Str(3509, "e1").Str(3514, "d1").Str(3510, "e2").Str(3515, "d2");
  b.Str(3511, "e3").Str(3516, "d3").Int(1509, 999999).Int(1510, 4194304).Int(1508, 1).Int(1515, 0);
  b.Str(3527, "mu").Int(1517, 1).Str(3534, "mr").Str(3535, "md").Int(1544, 10).Int(1545, 1000);
  // The cluster gets a name and the namelist a blank, because a request that names both is refused
  // with 3089.
  b.Int(1562, 2).Int(1563, 300).Int(1564, 0).Int(1565, 5).Str(KJCA_CLUSTER_NAME, "X").Str(KJCA_CLUSTER_NAMELIST, " ");
  return b;
}

KJM_CHILD(definitions) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  Arm("accounts", kRootInKjm);
  // The padded form is 128 long, the width the string lists are sent with.
  const std::string name125(125, 'n'), padded125 = name125 + "   ";
  // Eight names of 125 make 1000 characters, which is refused; seven of them and one of 124 make
  // 999, which passes. Padding is not counted.
  std::vector<std::string> thousand(8, padded125), nineHundredNinetyNine(7, padded125);
  nineHundredNinetyNine.push_back(std::string(124, 'n'));
  struct Step {
    const char *what;
    std::string request;
    std::string replies;
    // A delete is listed even when the fake refuses it, since the call was made.
    std::string changes;           // the definitions written and deleted
    std::string repository = "";   // the server's repository calls
  };
  // Adds the connection name that the cluster rows need, so that they are not refused for its
  // absence.
  auto cs = [](RequestBuilder b) { return b.Str(3506, "h(1414)").bytes(); };
  // Both definitions lack their end bytes and differ in the number of exits. One exit leaves fewer
  // than six lists, and two leave a list that never ends; the server reports these apart, as
  // probes 5 and 4.
  Store("defs", {"BAD.SHORT", kSender, "secret", {"E1"}, 0, "", true});
  Store("defs", {"BAD.OPEN", kSender, "secret", {"E1", "E2"}, 0, "", true});
  // For the defaults, follow 1502: the first create sets 20, the change leaves it alone and sets
  // 1503 to 100 and 1501 to 2, and TO.B then shows 20, 100 and 2 without asking for them. In the
  // replies on damaged lists 2818053 is hex 2B0005: 2B is 43 and 5 the probe, as in report
  // PC043005.
  const std::vector<Step> steps = {
      // The template and the defaults of a type.
      {"a sender while SYSTEM.DEF.SENDER is missing: 4032", Create("TO.A", kSender).Str(3506, "h").Str(3505, "XQ").bytes(),
       "2/4032; 2/3008!", ""},
      {"SYSTEM.DEF.SENDER from the template", Create("SYSTEM.DEF.SENDER", kSender).Int(1502, 20).bytes(), "0/0!",
       "write SYSTEM.DEF.SENDER 1"},
      {"its defaults changed", Change("SYSTEM.DEF.SENDER", kSender).Int(1503, 100).Int(1501, 2).bytes(), "0/0!",
       "write SYSTEM.DEF.SENDER 1"},
      {"a sender takes them", Create("TO.B", kSender).Str(3506, "h(1414)").Str(3505, "B").bytes(), "0/0!",
       "write TO.B 1"},
      {"the same name without replace: 4042", Create("TO.B", kSender).Str(3506, "h").Str(3505, "B").bytes(),
       "2/4042; 2/3008!", ""},
      {"with replace and the same type: replaced",
       Create("TO.B", kSender).Int(kReplace, 1).Str(3506, "h(1414)").Str(3505, "B").Str(3502, "again").bytes(),
       "0/0!", "write TO.B 1"},
      {"SYSTEM.DEF.RECEIVER", Create("SYSTEM.DEF.RECEIVER", kReceiver).bytes(), "0/0!",
       "write SYSTEM.DEF.RECEIVER 3"},
      {"with replace and another type: 3034", Create("TO.B", kReceiver).Int(kReplace, 1).bytes(), "2/3034; 2/3008!",
       ""},
      {"change with the wrong type: 3034", Change("TO.B", kReceiver).bytes(), "2/3034; 2/3008!", ""},
      {"two bad values: both reported, nothing written",
       Change("TO.B", kSender).Int(1502, 0).Int(1563, 1000000).bytes(),
       "2/3037 1012=1502; 2/4077 1012=1563; 2/3008!", ""},
      // Exits.
      {"MSGEXIT A, B and blanks", Change("TO.B", kSender).StrList(3509, {"A  ", "B  ", "   "}, 3).bytes(), "0/0!",
       "write TO.B 1"},
      {"exit names of 1000 characters: 3067", Change("TO.B", kSender).StrList(3510, thousand, 128).bytes(),
       "2/3067 1012=3510; 2/3008!", ""},
      {"999 characters pass, and a single RCVEXIT is a list of one",
       Change("TO.B", kSender).StrList(3510, nineHundredNinetyNine, 128).Str(3511, "R1  ").bytes(), "0/0!",
       "write TO.B 1"},
      {"MCAUSER abc@xyz", Change("TO.B", kSender).Str(3527, "abc@xyz").bytes(), "0/0!", "write TO.B 1"},
      // Required names.
      {"a sender without CONNAME: 4061", Create("TO.C", kSender).Str(3505, "XQ").bytes(), "2/4061; 2/3008!", ""},
      {"with a blank CONNAME: 4062 only", Create("TO.C", kSender).Str(3506, " ").Str(3505, "XQ").bytes(),
       "2/4062 1012=3506; 2/3008!", ""},
      {"without XMITQ: 4045", Create("TO.C", kSender).Str(3506, "h").bytes(), "2/4045; 2/3008!", ""},
      {"SYSTEM.DEF.SERVER", Create("SYSTEM.DEF.SERVER", kServer).bytes(), "0/0!", "write SYSTEM.DEF.SERVER 2"},
      {"a server needs no CONNAME", Create("SV.A", kServer).Str(3505, "XQ").bytes(), "0/0!", "write SV.A 2"},
      // Client connections go to the client channel table.
      {"SYSTEM.DEF.CLNTCONN", Create("SYSTEM.DEF.CLNTCONN", kClientConnection).bytes(), "0/0!",
       "write SYSTEM.DEF.CLNTCONN 6"},
      {"a client connection with QMNAME", Create("CC.A", kClientConnection).Str(3506, "h").Str(2015, "QM1").bytes(),
       "0/0!", "write CC.A 6"},
      {"a sender with QMNAME: 3015", Create("TO.D", kSender).Str(2015, "QM1").bytes(), "2/3015 1012=2015; 2/3008!",
       ""},
      // Cluster channels.
      {"SYSTEM.DEF.CLUSRCVR", Create("SYSTEM.DEF.CLUSRCVR", kClusterReceiver).bytes(), "0/0!",
       "write SYSTEM.DEF.CLUSRCVR 8"},
      {"CLUSTER and CLUSNL: 3089",
       cs(Create("CR.A", kClusterReceiver).Str(KJCA_CLUSTER_NAME, "X").Str(KJCA_CLUSTER_NAMELIST, "NL1")),
       "2/3089 1013=0; 2/3008!", ""},
      {"a cluster receiver with CLUSNL only", cs(Create("CR.B", kClusterReceiver).Str(KJCA_CLUSTER_NAMELIST, "NL1")),
       "0/0!", "write CR.B 8", "notify 1001; send 23"},
      {"SYSTEM.DEF.CLUSSDR", Create("SYSTEM.DEF.CLUSSDR", kClusterSender).bytes(), "0/0!",
       "write SYSTEM.DEF.CLUSSDR 9"},
      {"a cluster sender given a cluster: 1001", cs(Create("CS.A", kClusterSender).Str(KJCA_CLUSTER_NAME, "X")),
       "0/0!", "write CS.A 9", "notify 1001; send 23"},
      {"moved from X to blank: 1005", Change("CS.A", kClusterSender).Str(KJCA_CLUSTER_NAME, " ").bytes(), "0/0!",
       "write CS.A 9", "send 1005"},
      {"changed again outside a cluster: nothing sent", Change("CS.A", kClusterSender).Str(3502, "d").bytes(),
       "0/0!", "write CS.A 9"},
      // Exit lists of a stored definition that cannot be read: reported with the definition, its password
      // masked, and nothing written.
      {"a base whose exit lists are shorter than six: probe 5", Change("BAD.SHORT", kSender).bytes(),
       "2/2195 1013=2818053; 2/3008!", ""},
      {"a base with a list not ended: probe 4", Change("BAD.OPEN", kSender).bytes(), "2/2195 1013=2818052; 2/3008!",
       ""},
      // The shapes of the requests.
      {"change with only a name: 3019", RequestBuilder(KJCMD_CHANGE_CHANNEL).Str(KJCACH_CHANNEL_NAME, "TO.B").bytes(),
       "2/3019; 2/3008!", ""},
      {"the type before the name: two 3035",
       RequestBuilder(KJCMD_CHANGE_CHANNEL).Int(KJIACH_CHANNEL_TYPE, 1).Str(KJCACH_CHANNEL_NAME, "TO.B").bytes(),
       "2/3035 1012=3501; 2/3035 1012=1511; 2/3008!", ""},
      {"type 5: 3034", Create("X", 5).bytes(), "2/3034 1012=1511; 2/3008!", ""},
      {"a receiver with XMITQ: 4052", Create("RC.A", kReceiver).Str(3505, "XQ").bytes(), "2/4052 1012=3505; 2/3008!",
       ""},
      {"a receiver with DISCINT: 4054", Create("RC.A", kReceiver).Int(1503, 1).bytes(), "2/4054 1012=1503; 2/3008!",
       ""},
      {"a receiver with USERID: 3015", Create("RC.A", kReceiver).Str(3517, "u").bytes(), "2/3015 1012=3517; 2/3008!",
       ""},
      {"copy of a cluster receiver with 40 parameters",
       [&] {
         // A named builder is needed because the helper takes a reference that cannot bind to a
         // temporary.
         RequestBuilder b = Copy("CR.B", "CR.C", kClusterReceiver);
         // Two names, the type, 36 attributes and the replace flag make 40 parameters, which pass.
         return AllClusterReceiverAttributes(b).Int(kReplace, 0).bytes();
       }(),
       "0/0!", "write CR.C 8", "notify 1001; send 22"},
      {"with 41: 3020",
       [&] {
         RequestBuilder b = Copy("CR.B", "CR.D", kClusterReceiver);
         // One more parameter makes 41, and the count alone is refused: nothing is written under
         // CR.D.
         return AllClusterReceiverAttributes(b).Int(kReplace, 0).Int(1, 1).bytes();
       }(),
       "2/3020; 2/3008!", ""},
      {"copy to a name that is none: 4044", Copy("TO.B", "A B", kSender).bytes(), "2/4044 1012=3008; 2/3008!", ""},
      // Delete.
      {"delete with CHLTABLE 3: 3062", Delete("TO.B").Int(kChannelTable, 3).bytes(), "2/3062 1012=1526; 2/3008!", ""},
      {"a cluster receiver in use: 4031, nothing sent", Delete("CR.C").bytes(), "2/4031; 2/3008!", "delete defs CR.C",
       "", },
      {"in doubt: 4025", Delete("CR.C").bytes(), "2/4025; 2/3008!", "delete defs CR.C"},
      {"unknown: 4032", Delete("NOPE").bytes(), "2/4032; 2/3008!", "delete defs NOPE"},
      {"a cluster receiver: 1005", Delete("CR.C").bytes(), "0/0!", "delete defs CR.C", "send 24"},
      {"a plain sender: nothing sent", Delete("TO.B").bytes(), "0/0!", "delete defs TO.B"},
      {"from the client table", Delete("CC.A").Int(kChannelTable, 2).bytes(), "0/0!", "delete client CC.A"},
  };
  for (const Step &s : steps) {
    Calls();
    // The server's repository calls have a record of their own, which must be emptied for each
    // step as well.
    kjmtest::ForgetServerRepositoryCalls();
    const std::string what = s.what;
    // The row's label selects the failure to arm: "4031" or "4025" in its text makes the fake
    // refuse the delete. Rewording a label, or using these numbers in another one, changes the
    // test.
    if (what.find("4031") != std::string::npos)
      Arm("fail", "delete 20009514\n");
    else if (what.find("4025") != std::string::npos)
      Arm("fail", "delete 20009507\n");
    else
      Disarm("fail");
    const Outcome o = driver.Run(s.request, Mode::CommandQueue);
    checks.Equal(o.Summaries(), s.replies, what + "\n  " + o.Transcript());
    checks.Equal(Changes(), s.changes, what + ": the definitions changed");
    // Compared in every row, so a plain sender or a refused command that notified the repository
    // would be caught.
    checks.Equal(kjmtest::ServerRepositoryCalls(), s.repository, what + ": the repository");
    // What was written, and what the repository was sent.
    const StoredDefinition sdr = Stored(Fake("defs/SYSTEM.DEF.SENDER"));
    // Read again after every step, though only a few labels look at the content. A definition not
    // stored yet leaves exists false.
    const StoredDefinition b = Stored(Fake("defs/TO.B"));
    if (what == "SYSTEM.DEF.SENDER from the template")
      checks.Expect(sdr.exists && sdr.batchSize == 20 && sdr.discInterval == 6000 && sdr.transport == 1 &&
                        sdr.heartbeat == 300 && sdr.exitLists == std::string(6, '\x01') &&
                        sdr.longMcaUser == std::string(64, ' '),
                    "the template's values and the one given");
    if (what == "a sender takes them")
      checks.Expect(b.batchSize == 20 && b.discInterval == 100 && b.transport == 2 && b.connName == "h(1414)" &&
                        b.xmitQ == "B",
                    "the default's values and the ones given");
    if (what == "MSGEXIT A, B and blanks")
      checks.Equal(Visible(b.exitLists), "A.B..|||||| ", what + ": the exit lists");
    if (what.rfind("999 characters", 0) == 0)
      checks.Equal(Visible(b.exitLists.substr(7)), [&] {
        // The 7 bytes skipped are the message exits "A.B..|" and one empty list. Then come the
        // seven names of 125 and the one of 124 in the list of send exits, an empty list, the
        // single receive exit R1 as a list of one, and an empty list again.
        std::string send;
        for (int i = 0; i < 7; ++i) send += name125 + ".";
        return send + std::string(124, 'n') + ".||R1.|| ";
      }(),
                   what + ": the send and receive exits");
    if (what == "MCAUSER abc@xyz")
      checks.Expect(b.mcaUser == "abc" + std::string(9, ' ') && b.longMcaUser == "abc@xyz" + std::string(57, ' ') &&
                        b.longMcaUserLength == 7,
                    "MCAUSER: the short identifier before the @, the long one whole");
    if (what == "a cluster receiver with CLUSNL only") {
      // The name is the namelist's and bit 0 stays clear to say so.
      const StoredDefinition cr = Stored(Fake("defs/CR.B"));
      checks.Expect(cr.cluster == "NL1" && (cr.clusterKind & 1) == 0, "CLUSNL only: the namelist, bit 0 clear");
    }
    if (what == "a client connection with QMNAME")
      checks.Expect(Stored(Fake("client/CC.A")).exists && !Stored(Fake("defs/CC.A")).exists,
                    "a client connection goes to the client channel table");
    if (what.rfind("moved from X", 0) == 0 || what == "a cluster receiver: 1005")
      checks.Equal(RepositoryMessage(),
                   what == "a cluster receiver: 1005" ? "24: 3501=CR.C 1511=8" : "1005: 3501=CS.A 1511=9",
                   what + ": the removed channel");
  }
  // Leaves no armed failure behind in the shared directory.
  Disarm("fail");
  return checks.failures();
}

// The channel library's refusal of a definition file it cannot read: its code in 1013, nothing written.
KJM_CHILD(no_definition_file) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  Calls();
  // The request is otherwise complete, with connection name and transmission queue, so the
  // unreadable file is what refuses it.
  const Outcome o = driver.Run(Create("TO.V", kSender).Str(3506, "h").Str(3505, "B").bytes(), Mode::CommandQueue);
  // 536909141 is hex 20009555, the same number that the script program shows as message AKJ9555.
  checks.Equal(o.Summaries(), "2/2195 1013=536909141; 2/3008!", "a define on an unreadable definition file\n  " +
                                                                  o.Transcript());
  checks.Equal(Changes(), "", "nothing written");
  return checks.failures();
}

// Adds to the command server fixture a directory for the fake's files and a link to runkjsc.
// Children are run by name with the server up, while Script runs commands in the script program,
// with the fake or with the channel library itself.
class ChannelCommands : public kjmtest::CommandServerFixture {
 protected:
  void SetUp() override {
    CommandServerFixture::SetUp();
    // A fatal failure or a skip in the base only returns from its SetUp, so without this line the
    // set-up would go on with a half-made fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string fake = path("channel-fake");
    ASSERT_EQ(mkdir(fake.c_str(), 0777), 0);
    // Goes into this process's own environment, where Fake() and the copy that Script makes will
    // find it.
    setenv("KJM_FAKE_CHANNELS", fake.c_str(), 1);
    const std::string staged = std::string(KJM_STAGE_DIR) + "/bin/runkjsc";
    ASSERT_EQ(access(staged.c_str(), X_OK), 0) << "runkjsc is not built";
    ASSERT_EQ(symlink(staged.c_str(), (install_ + "/bin/runkjsc").c_str()), 0);
  }
  void TearDown() override {
    // Cleared so that a later test cannot write into this test's directory.
    unsetenv("KJM_FAKE_CHANNELS");
    CommandServerFixture::TearDown();
  }
  // The reports that dump a definition ("secret" its password) show it masked; false when none dumps one.
  bool DumpsMaskThePassword() {
    // Reported to the caller, because the checks below would also hold if no report dumped a
    // definition at all.
    bool dumped = false;
    for (const std::string &f : kjmtest::ReportFiles(path(""))) {
      const std::string report = kjmtest::ReadFile(path("errors/" + f));
      if (report.find("Channel Definition") == std::string::npos) continue;
      dumped = true;
      EXPECT_EQ(report.find("secret"), std::string::npos) << f;
      // A dump may show bytes in hex: 73656372 are the letters "secr", the start of the password.
      EXPECT_EQ(report.find("73656372"), std::string::npos) << f;
    }
    return dumped;
  }
  // runkjsc against the queue manager with the fake channel library preloaded, both output streams into one.
  Ran Script(const std::string &script, bool fake = true) {
    std::vector<std::string> env;
    // Both variables are taken out first, so the entries added below are the only ones of their
    // name.
    for (char **e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    if (fake) env.push_back(std::string("LD_PRELOAD=") + KJM_TEST_CHANNEL_FAKE);
    // Options already set are kept in front. The added one stops the sanitizer from refusing to
    // run when a preloaded library comes before its runtime.
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    std::vector<char *> envp;
    // The pointers are taken only after env has its last entry, since adding to it could move the
    // strings they point to.
    for (std::string &e : env) envp.push_back(e.data());
    // The environment array must end with a null pointer.
    envp.push_back(nullptr);
    return RunScript({"-e", "-m", kjmtest::kQM}, script, envp.data());
  }
};

TEST_F(ChannelCommands, OperationsCheckTheirParametersAndHandTheChannelLibraryWhatWasAsked) {
  Create();
  Start();
  // Loads the fake into the server, which is where the channel functions are called for requests
  // from the queue.
  StartServer(KJM_TEST_CHANNEL_FAKE);
  RunChild("operations");
  EndServer();
  End();
}

// The rows need only the account files and the requester's name to change, so one server answers
// them all.
TEST_F(ChannelCommands, OnlyKjmAdministratorsNamedWholeMayRunChannelOperations) {
  Create();
  Start();
  StartServer(KJM_TEST_CHANNEL_FAKE);
  RunChild("authority");
  EndServer();
  End();
}

TEST_F(ChannelCommands, DefinitionInquiriesReplyPerDefinitionWithPasswordsMasked) {
  Create();
  Start();
  StartServer(KJM_TEST_CHANNEL_FAKE);
  // Announced before the child runs, because the damaged BADX definition makes the server write
  // this report.
  ExpectFfst("PC057000");  // the damaged exit lists
  RunChild("inquiries");
  EndServer();
  End();
  // The report dumps the definition with its credentials masked.
  EXPECT_TRUE(DumpsMaskThePassword()) << "no report dumped the damaged definition";
}

TEST_F(ChannelCommands, DefinitionCommandsCheckTheRequestAndWriteWhatItAsksOnTheTypesBase) {
  Create();
  Start();
  StartServer(KJM_TEST_CHANNEL_FAKE);
  // One report is expected for each of BAD.SHORT and BAD.OPEN.
  ExpectFfst("PC043005");  // the stored definitions whose exit lists cannot be read
  ExpectFfst("PC043004");
  RunChild("definitions");
  EndServer();
  End();
  // Looked at once server and queue manager have ended, when the reports are written.
  EXPECT_TRUE(DumpsMaskThePassword()) << "no report dumped the damaged definitions";
}

// Through a script: a define the parser completes reaches the definitions and shows in a display; one
// it refuses reaches nothing. A definition file the channel library cannot read refuses the define.
TEST_F(ChannelCommands, ScriptsDefineChannelsAndAnUnreadableDefinitionFileRefusesThem) {
  Create();
  Start();
  // Written by full path from the test itself. No server has been started yet: the script program
  // handles these commands on its own.
  kjmtest::WriteFile(path("channel-fake/accounts"), kRootInKjm);
  ::Store(path("channel-fake/defs"), {"SYSTEM.DEF.SENDER", kSender});
  const Ran defined = Script("DEFINE CHANNEL(TO.S) CHLTYPE(SDR) CONNAME('h(1414)') XMITQ(B)\n"
                             "DISPLAY CHANNEL(TO.S) CONNAME XMITQ\n");
  EXPECT_NE(defined.output.find("AKJ8014"), std::string::npos) << defined.output;
  EXPECT_NE(defined.output.find("CHANNEL(TO.S)"), std::string::npos) << defined.output;
  EXPECT_NE(defined.output.find("CONNAME(h(1414))"), std::string::npos) << defined.output;
  EXPECT_NE(defined.output.find("XMITQ(B)"), std::string::npos) << defined.output;
  // Removes the calls of the good define, so that the check for "open" sees only the next script.
  unlink(path("channel-fake/calls").c_str());
  const Ran parsed = Script("DEFINE CHANNEL(TO.T) CHLTYPE(SDR) CONNAME('h(1414)')\n");
  // The define lacks XMITQ, so the parser answers with its own message and the definitions are
  // never opened.
  EXPECT_NE(parsed.output.find("AKJ8421"), std::string::npos) << parsed.output;
  EXPECT_EQ(kjmtest::ReadFile(path("channel-fake/calls")).find("open"), std::string::npos);

  // The channel library's own open, of a definition file that is not one.
  std::string file;
  // Searches the whole tree by file name, so the test does not depend on where the queue manager
  // keeps the file.
  for (const auto &e : std::filesystem::recursive_directory_iterator(path("")))
    if (e.path().filename() == "AKJRFCDA.DAT") file = e.path().string();
  ASSERT_FALSE(file.empty()) << "the queue manager has no definition file";
  const std::string unreadable = "not a file of channel definitions\n";
  // Overwritten only now: the text is no definition file, and it is kept to compare at the end.
  kjmtest::WriteFile(file, unreadable);
  // An empty file works as a switch here: with it present the fake leaves the open to the channel
  // library.
  kjmtest::WriteFile(path("channel-fake/library-open"), "");
  const Ran refused = Script("DEFINE CHANNEL(TO.U) CHLTYPE(SDR) CONNAME('h(1414)') XMITQ(B)\n");
  // The library's code shows as its own message, with the file it could not read.
  EXPECT_NE(refused.output.find("AKJ9555"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("AKJRFCDA.DAT"), std::string::npos) << refused.output;
  // The refused define must not get as far as a write.
  EXPECT_EQ(kjmtest::ReadFile(path("channel-fake/calls")).find("write"), std::string::npos);
  // The same file is now met through a server, to see the refusal as a reply instead of a message.
  StartServer(KJM_TEST_CHANNEL_FAKE);
  RunChild("no_definition_file");
  EndServer();
  End();
  // Both refusals, by script and by server, must leave the file byte for byte as it was.
  EXPECT_EQ(kjmtest::ReadFile(file), unreadable) << "the define changed the definition file";
}

// The script program runs a command as whoever started it: that user is checked as a requester would be.
TEST_F(ChannelCommands, AScriptRunsChannelOperationsOnlyForAnAdministrator) {
  Create();
  Start();
  // root is neither in kjm by primary group nor listed as a member, so the script's user must be
  // refused even though it is root.
  kjmtest::WriteFile(path("channel-fake/accounts"), "user root 0\ngroup root 0 -\ngroup kjm 995 kjm\n");
  const Ran refused = Script("START CHANNEL(TO.PEER)\n");
  EXPECT_NE(refused.output.find("AKJ8135"), std::string::npos) << refused.output;
  EXPECT_EQ(kjmtest::ReadFile(path("channel-fake/calls")).find("start"), std::string::npos);
  // Only the accounts change between the two runs of the same command, so they account for the
  // different outcome.
  kjmtest::WriteFile(path("channel-fake/accounts"), kRootInKjm);
  const Ran run = Script("START CHANNEL(TO.PEER)\n");
  EXPECT_NE(kjmtest::ReadFile(path("channel-fake/calls")).find("start TO.PEER 1"), std::string::npos) << run.output;
  // The script's parser checks the lower bound itself and answers with a message, where the same
  // count in a request gets 3031 from the server.
  const Ran parsed = Script("PING CHANNEL(X) DATALEN(15)\n");
  EXPECT_NE(parsed.output.find("AKJ8412"), std::string::npos) << parsed.output;
  // With the channel library itself: the default definitions the queue manager was created with, and
  // an operation the stand-in answers as for a channel it does not know.
  const Ran display = Script("DISPLAY CHANNEL(SYSTEM.DEF.SENDER) ALL\nSTART CHANNEL(SYSTEM.DEF.SENDER)\n", false);
  EXPECT_NE(display.output.find("CHANNEL(SYSTEM.DEF.SENDER)"), std::string::npos) << display.output;
  EXPECT_NE(display.output.find("CHLTYPE(SDR)"), std::string::npos) << display.output;
  End();
}

}  // namespace
