// The queue definition commands and the frame's checks of their requests,
// through the command driver: request bytes put through the processors on a
// real connection to a running queue manager, every reply captured as the
// command server gets it off its reply queue (or, for the error inserts, as
// the script formatter is handed it). Each table row is one request and the
// summaries of all its replies, the caller's final reply last ("!").
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "command_driver.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Checks;
using kjmtest::Child;
using kjmtest::CommandDriver;
using kjmtest::Mode;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;
using kjmtest::RequestBuilder;
using kjmtest::Word;

struct Case {
  const char *what;
  std::string request;
  std::string expected;  // the summaries of every reply
  Mode mode = Mode::Server;
};

void RunTable(CommandDriver &driver, const std::vector<Case> &cases, Checks &checks) {
  for (const Case &c : cases) {
    const Outcome o = driver.Run(c.request, c.mode);
    checks.Equal(o.Summaries(), c.expected, std::string(c.what) + "\n  " + o.Transcript());
  }
}

// A request that names a queue and its type first, as create and change do.
RequestBuilder Named(int32_t command, const std::string &queue, int32_t type = KJQT_LOCAL) {
  RequestBuilder b(command);
  b.Str(KJCA_Q_NAME, queue, 48).Int(KJIA_Q_TYPE, type);
  return b;
}

// Every attribute of a local queue that a create takes: 27 integers and 7 strings.
RequestBuilder &AllLocalAttributes(RequestBuilder &b) {
  const int32_t ints[][2] = {{5, 0},  {6, 0},  {9, 0},  {10, 0}, {4, 2},  {8, 1},   {12, 0},  {13, 4194304},
                             {15, 5000}, {16, 0}, {21, 0}, {22, 0}, {23, 1}, {24, 0}, {26, 0}, {28, 1},
                             {29, 1}, {34, 0}, {40, 80}, {41, 20}, {42, 1}, {43, 0}, {44, 0}, {46, 0},
                             {54, 999999999}, {45, 1}, {61, 0}};
  for (const auto &i : ints) b.Int(i[0], i[1]);
  for (int32_t s : {2008, 2012, 2019, 2029, 2030}) b.Str(s, "", 48);
  b.Str(2013, "all of them", 64).Str(2023, "", 64);
  return b;
}

// A raw structure: a type, a StrucLength and a parameter, then what follows.
std::string Structure(int32_t type, int32_t length, int32_t id, const std::string &rest) {
  return Word(type) + Word(length) + Word(id) + rest;
}

bool Prepare(CommandDriver &driver) {
  if (!driver.Start()) return false;
  for (const auto &[queue, type] : {std::pair{"U1", KJQT_LOCAL}, {"U2", KJQT_LOCAL}, {"M1", KJQT_MODEL}}) {
    const Outcome o = driver.Run(Named(KJCMD_CREATE_Q, queue, type).Int(KJIACF_REPLACE, 1).bytes());
    if (o.compCode != 0) {
      std::fprintf(stderr, "preparing %s: %s\n", queue, o.Transcript().c_str());
      return false;
    }
  }
  return true;
}

// ---- the unpacking of parameters, through create and change --------------------------

KJM_CHILD(unpacking) {
  CommandDriver driver;
  if (!Prepare(driver)) return 100;
  Checks checks;
  const std::vector<Case> cases = {
      {"a StrucLength past the data: 3016 and no further checks",
       Named(KJCMD_CREATE_Q, "N1").Raw(Structure(3, 400, 15, Word(1))).Int(9999, 1).bytes(),
       "2/3016; 2/3008!"},
      {"an integer of 20 bytes: 3009, and the unpacking stops",
       Named(KJCMD_CREATE_Q, "N1").Raw(Structure(3, 20, 15, Word(1) + Word(0))).Int(9999, 1).bytes(),
       "2/3009 1012=15; 2/3008!"},
      {"a string of 22 bytes: 3010, and the unpacking stops",
       Named(KJCMD_CREATE_Q, "N1").Raw(Structure(4, 22, 2013, Word(0) + Word(2) + "AB")).Int(9999, 1).bytes(),
       "2/3010 1012=2013; 2/3008!"},
      {"a string whose length runs past its structure: 3010",
       Named(KJCMD_CREATE_Q, "N1").Raw(Structure(4, 24, 2013, Word(0) + Word(40) + "ABCD")).bytes(),
       "2/3010 1012=2013; 2/3008!"},
      {"an integer not accepted: 3014, and the next is still examined",
       Named(KJCMD_CREATE_Q, "N1").Int(KJIA_DEFINITION_TYPE, 1).Str(KJCA_BASE_Q_NAME, "T", 48).bytes(),
       "2/3014 1012=7; 2/3015 1012=2002; 2/3008!"},
      {"the same string twice: 3018 for the second",
       Named(KJCMD_CREATE_Q, "N1").Str(KJCA_Q_DESC, "one").Str(KJCA_Q_DESC, "two").bytes(),
       "2/3018 1012=2013; 2/3008!"},
      {"a string not accepted, twice: 3015 twice",
       Named(KJCMD_CREATE_Q, "N1").Str(KJCA_BASE_Q_NAME, "T").Str(KJCA_BASE_Q_NAME, "T").bytes(),
       "2/3015 1012=2002; 2/3015 1012=2002; 2/3008!"},
      {"the same integer twice: 3017",
       Named(KJCMD_CREATE_Q, "N1").Int(KJIA_MAX_Q_DEPTH, 1).Int(KJIA_MAX_Q_DEPTH, 2).bytes(),
       "2/3017 1012=15; 2/3008!"},
      {"force given as 2: 3012 naming 1005", Named(KJCMD_CHANGE_Q, "U1").Int(KJIACF_FORCE, 2).bytes(),
       "2/3012 1012=1005; 2/3008!"},
      {"force twice: 3017", Named(KJCMD_CHANGE_Q, "U1").Int(KJIACF_FORCE, 1).Int(KJIACF_FORCE, 0).bytes(),
       "2/3017 1012=1005; 2/3008!"},
      {"replace given as -1: 3025 naming 1006", Named(KJCMD_CREATE_Q, "N1").Int(KJIACF_REPLACE, -1).bytes(),
       "2/3025 1012=1006; 2/3008!"},
      {"force on a create: not accepted there", Named(KJCMD_CREATE_Q, "N1").Int(KJIACF_FORCE, 1).bytes(),
       "2/3014 1012=1005; 2/3008!"},
      {"force on a model queue's change: 3014 naming 1005",
       Named(KJCMD_CHANGE_Q, "M1", KJQT_MODEL).Int(KJIACF_FORCE, 1).bytes(), "2/3014 1012=1005; 2/3008!"},
      {"MAXDEPTH on an alias: 3014", Named(KJCMD_CREATE_Q, "N2", KJQT_ALIAS).Int(KJIA_MAX_Q_DEPTH, 5).bytes(),
       "2/3014 1012=15; 2/3008!"},
      {"a DESCR of 65 characters: 3011", Named(KJCMD_CREATE_Q, "N1").Str(KJCA_Q_DESC, std::string(65, 'd')).bytes(),
       "2/3011 1012=2013; 2/3008!"},
      {"an empty string: 3011", Named(KJCMD_CREATE_Q, "N1").Str(KJCA_Q_DESC, "").bytes(),
       "2/3011 1012=2013; 2/3008!"},
      {"an integer list where a parameter goes: 3013",
       Named(KJCMD_CREATE_Q, "N1").IntList(KJIACF_Q_ATTRS, {1}).bytes(), "2/3013 1012=1002; 2/3008!"},
      {"a structure of a type no one knows, too short to step over: 3013 and stop",
       Named(KJCMD_CREATE_Q, "N1").Raw(Structure(9, 4, 77, "")).Int(9999, 1).bytes(), "2/3013 1012=77; 2/3008!"},
      {"fewer parameters than a create's two: 3019", RequestBuilder(KJCMD_CREATE_Q).Str(KJCA_Q_NAME, "N1", 48).bytes(),
       "2/3019; 2/3008!"},
      {"a ParameterCount above the structures there are: 3016",
       Named(KJCMD_CREATE_Q, "N1").Count(3).bytes(), "2/3016; 2/3008!"},
      {"bytes left after the last parameter: 3016", Named(KJCMD_CREATE_Q, "N1").Trailing(Word(0)).bytes(),
       "2/3016; 2/3008!"},
      {"nothing of those requests was made: N1 is unknown",
       RequestBuilder(KJCMD_DELETE_Q).Str(KJCA_Q_NAME, "N1", 48).bytes(), "2/2085; 2/3008!"},
  };
  RunTable(driver, cases, checks);
  return checks.failures();
}

// ---- create, change and copy -----------------------------------------------------

KJM_CHILD(definitions) {
  CommandDriver driver;
  if (!Prepare(driver)) return 100;
  Checks checks;
  RequestBuilder full = Named(KJCMD_CREATE_Q, "FULL");
  AllLocalAttributes(full).Int(KJIACF_REPLACE, 0);
  RequestBuilder tooMany = Named(KJCMD_CREATE_Q, "FULL2");
  AllLocalAttributes(tooMany).Int(KJIACF_REPLACE, 0).Int(KJIA_MAX_Q_DEPTH, 3);
  RequestBuilder copyFull(KJCMD_COPY_Q);
  copyFull.Str(KJCACF_FROM_Q_NAME, "FULL", 48).Str(KJCACF_TO_Q_NAME, "COPY2", 48).Int(KJIA_Q_TYPE, KJQT_LOCAL);
  AllLocalAttributes(copyFull).Int(KJIACF_REPLACE, 0);
  const std::vector<Case> cases = {
      {"a local queue with 37 parameters (two leading, 34 attributes and replace)", full.bytes(), "0/0!"},
      {"38 parameters: 3020", tooMany.bytes(), "2/3020; 2/3008!"},
      {"the type before the name: 3035 naming 2016, then 3035 naming 20",
       RequestBuilder(KJCMD_CREATE_Q).Int(KJIA_Q_TYPE, 1).Str(KJCA_Q_NAME, "N3", 48).bytes(),
       "2/3035 1012=2016; 2/3035 1012=20; 2/3008!"},
      {"queue type 5: 3022 naming 20", Named(KJCMD_CREATE_Q, "N3", 5).bytes(), "2/3022 1012=20; 2/3008!"},
      {"queue type 4: 3022 naming 20", Named(KJCMD_CREATE_Q, "N3", 4).bytes(), "2/3022 1012=20; 2/3008!"},
      {"an alias of 13 parameters is at its limit",
       Named(KJCMD_CREATE_Q, "AL2", KJQT_ALIAS)
           .Str(2013, "d").Str(2002, "U1").Str(2029, "", 48).Str(2030, "", 48).Int(9, 0).Int(10, 0).Int(6, 1)
           .Int(5, 0).Int(45, 1).Int(61, 0).Int(KJIACF_REPLACE, 1).bytes(),
       "0/0!"},
      {"an alias of 14: 3020",
       Named(KJCMD_CREATE_Q, "AL3", KJQT_ALIAS)
           .Str(2013, "d").Str(2002, "U1").Str(2029, "", 48).Str(2030, "", 48).Int(9, 0).Int(10, 0).Int(6, 1)
           .Int(5, 0).Int(45, 1).Int(61, 0).Int(KJIACF_REPLACE, 1).Int(6, 2).bytes(),
       "2/3020; 2/3008!"},
      {"an existing queue without replace: the interface's 4001", Named(KJCMD_CREATE_Q, "U1").bytes(),
       "2/4001; 2/3008!"},
      {"with replace it is replaced", Named(KJCMD_CREATE_Q, "U1").Int(KJIACF_REPLACE, 1).bytes(), "0/0!"},
      {"values the interface refuses: one error reply per refused selector, naming it",
       Named(KJCMD_CREATE_Q, "N4").Int(KJIA_DEF_PRIORITY, 99).Int(KJIA_MAX_Q_DEPTH, 5).Int(KJIA_SHAREABILITY, 7).bytes(),
       "*refused"},
      {"a change of one attribute", Named(KJCMD_CHANGE_Q, "U1").Int(KJIA_MAX_Q_DEPTH, 77).bytes(), "0/0!"},
      {"a change of an unknown queue: 2085", Named(KJCMD_CHANGE_Q, "NOPE").Int(KJIA_MAX_Q_DEPTH, 7).bytes(),
       "2/2085; 2/3008!"},
      {"a copy with every attribute", copyFull.bytes(), "0/0!"},
      {"a copy of fewer than three parameters: 3019",
       RequestBuilder(KJCMD_COPY_Q).Str(KJCACF_FROM_Q_NAME, "U1", 48).Str(KJCACF_TO_Q_NAME, "C1", 48).bytes(),
       "2/3019; 2/3008!"},
      {"a copy with the names the other way round: two 3035",
       RequestBuilder(KJCMD_COPY_Q).Str(KJCACF_TO_Q_NAME, "C1", 48).Str(KJCACF_FROM_Q_NAME, "U1", 48)
           .Int(KJIA_Q_TYPE, KJQT_LOCAL).bytes(),
       "2/3035 1012=3001; 2/3035 1012=3002; 2/3008!"},
      {"a copy of a local queue", RequestBuilder(KJCMD_COPY_Q).Str(KJCACF_FROM_Q_NAME, "U1", 48)
                                       .Str(KJCACF_TO_Q_NAME, "C1", 48).Int(KJIA_Q_TYPE, KJQT_LOCAL)
                                       .Str(KJCA_Q_DESC, "a copy").bytes(),
       "0/0!"},
  };
  for (const Case &c : cases) {
    const Outcome o = driver.Run(c.request, c.mode);
    if (c.expected == "*refused") {
      // Each refused selector once, each with its own reason, then 3008.
      const bool shape = o.replies.size() >= 2 && o.replies.back().Summary() == "2/3008!";
      std::vector<int32_t> named;
      for (size_t i = 0; shape && i + 1 < o.replies.size(); ++i) {
        const kjmtest::Parameter *p = o.replies[i].Find(KJIACF_PARAMETER_ID);
        if (p != nullptr) named.push_back(p->value);
        checks.Expect(p != nullptr && o.replies[i].header.CompCode == 2 && o.replies[i].header.Reason != 0 &&
                          o.replies[i].header.Control == 0,
                      std::string(c.what) + ": " + o.Transcript());
      }
      checks.Expect(shape && !named.empty() && named.size() + 1 == o.replies.size(),
                    std::string(c.what) + ": " + o.Transcript());
      for (int32_t id : named) checks.Expect(id == 6 || id == 15 || id == 23, "a refused selector " + std::to_string(id));
      continue;
    }
    checks.Equal(o.Summaries(), c.expected, std::string(c.what) + "\n  " + o.Transcript());
  }
  // What was made is what was asked for: the full create's DESCR, the change's MAXDEPTH, the copy's attributes.
  const Outcome full2 = driver.Run(RequestBuilder(KJCMD_INQUIRE_Q).Str(KJCA_Q_NAME, "FULL", 48)
                                       .IntList(KJIACF_Q_ATTRS, {KJCA_Q_DESC, KJIA_MAX_Q_DEPTH}).bytes());
  checks.Equal(full2.Summaries(), "0/0! 2013=\"all of them\" 2016=\"FULL\" 15=5000", "the created queue");
  const Outcome changed = driver.Run(RequestBuilder(KJCMD_INQUIRE_Q).Str(KJCA_Q_NAME, "U1", 48)
                                         .IntList(KJIACF_Q_ATTRS, {KJIA_MAX_Q_DEPTH}).bytes());
  checks.Equal(changed.Summaries(), "0/0! 2016=\"U1\" 15=77", "the changed queue");
  const Outcome copied = driver.Run(RequestBuilder(KJCMD_INQUIRE_Q).Str(KJCA_Q_NAME, "C1", 48)
                                        .IntList(KJIACF_Q_ATTRS, {KJCA_Q_DESC, KJIA_MAX_Q_DEPTH}).bytes());
  checks.Equal(copied.Summaries(), "0/0! 2013=\"a copy\" 2016=\"C1\" 15=77", "the copy takes the rest from U1");
  return checks.failures();
}

// A define the interface refuses with 4005 and no reason for any selector: the processor's internal check.
KJM_CHILD(empty_error_array) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  kjmtest::RefuseNextDefine("EMPTY");
  const Outcome o = driver.Run(Named(KJCMD_CREATE_Q, "EMPTY").Int(KJIA_MAX_Q_DEPTH, 5).bytes());
  checks.Equal(o.Summaries(), "2/2195 1013=" + std::to_string(17 * 65536 + 5) + "; 2/3008!", o.Transcript());
  return checks.failures();
}

// ---- delete and clear --------------------------------------------------------------

KJM_CHILD(delete_and_clear) {
  CommandDriver driver;
  if (!Prepare(driver)) return 100;
  Checks checks;
  if (driver.Put("U2", "one") != 0 || driver.Put("U2", "two") != 0) return 101;
  auto name = [](int32_t command, const std::string &q) {
    RequestBuilder b(command);
    b.Str(KJCA_Q_NAME, q, 48);
    return b;
  };
  const std::vector<Case> cases = {
      {"delete of an unknown queue: 2085, its name in the error inserts", name(KJCMD_DELETE_Q, "NOSUCH.Q").bytes(),
       "2/2085 <NOSUCH.Q>; 2/3008!", Mode::Formatter},
      {"the same through the reply queue", name(KJCMD_DELETE_Q, "NOSUCH.Q").bytes(), "2/2085; 2/3008!"},
      {"purge given as 2: 3046 naming 1007", name(KJCMD_DELETE_Q, "U1").Int(KJIACF_PURGE, 2).bytes(),
       "2/3046 1012=1007; 2/3008!"},
      {"purge before the type: 3035 for each place",
       name(KJCMD_DELETE_Q, "U1").Int(KJIACF_PURGE, 1).Int(KJIA_Q_TYPE, 1).bytes(),
       "2/3035 1012=20; 2/3035 1012=1007; 2/3008!"},
      {"a type no queue has: 3022", name(KJCMD_DELETE_Q, "U1").Int(KJIA_Q_TYPE, 4).bytes(),
       "2/3022 1012=20; 2/3008!"},
      {"four parameters: 3020",
       name(KJCMD_DELETE_Q, "U1").Int(KJIA_Q_TYPE, 1).Int(KJIACF_PURGE, 1).Int(9, 9).bytes(), "2/3020; 2/3008!"},
      {"a queue of another type than named: the interface refuses", name(KJCMD_DELETE_Q, "U1").Int(KJIA_Q_TYPE, 3).bytes(),
       "2/4007; 2/3008!"},
      {"a queue with messages, not purged: the interface refuses", name(KJCMD_DELETE_Q, "U2").bytes(),
       "2/2055; 2/3008!"},
      {"clear with two parameters: 3020", name(KJCMD_CLEAR_Q, "U2").Int(KJIA_Q_TYPE, 1).bytes(), "2/3020; 2/3008!"},
      {"clear with bytes left over: 3016", name(KJCMD_CLEAR_Q, "U2").Trailing(Word(7)).bytes(), "2/3016; 2/3008!"},
      {"clear of an unknown queue: 2085 naming it", name(KJCMD_CLEAR_Q, "GONE").bytes(), "2/2085 <GONE>; 2/3008!",
       Mode::Formatter},
      {"clear removes every message", name(KJCMD_CLEAR_Q, "U2").bytes(), "0/0!"},
      {"then the delete without purge passes", name(KJCMD_DELETE_Q, "U2").Int(KJIA_Q_TYPE, 1).bytes(), "0/0!"},
      {"and the queue is gone", name(KJCMD_DELETE_Q, "U2").bytes(), "2/2085; 2/3008!"},
      {"a delete of any type with purge", name(KJCMD_DELETE_Q, "U1").Int(KJIACF_PURGE, 1).bytes(), "0/0!"},
  };
  RunTable(driver, cases, checks);
  return checks.failures();
}

// ---- replies that cannot be put ------------------------------------------------------

KJM_CHILD(dead_letters) {
  CommandDriver driver;
  if (!Prepare(driver)) return 100;
  Checks checks;
  checks.Expect(driver.InhibitReplies(1) == 0, "the reply queue is put-inhibited");
  // Two error replies and the final one: the first goes to the dead-letter queue, the rest are not put.
  const Outcome o =
      driver.Run(RequestBuilder(KJCMD_CREATE_Q).Int(KJIA_Q_TYPE, 1).Str(KJCA_Q_NAME, "N5", 48).bytes());
  checks.Expect(o.replies.empty(), "no reply reached the put-inhibited queue: " + o.Transcript());
  checks.Expect(driver.InhibitReplies(0) == 0, "puts allowed again");
  checks.Expect(driver.Drain(CommandDriver::kReplyQueue).empty(), "nothing later reached the reply queue");
  const std::vector<kjmtest::Message> dead = driver.Drain(CommandDriver::kDeadLetterQueue);
  checks.Expect(dead.size() == 1, "one reply on the dead-letter queue, got " + std::to_string(dead.size()));
  if (dead.size() == 1) {
    const kjmtest::Message &m = dead[0];
    checks.Equal(std::string(m.md.Format, 8), "KJDEAD  ", "the descriptor's format");
    checks.Expect(m.data.size() == 172 + 52, "a dead-letter header and the 52-byte error reply");
    int32_t reason = 0;
    if (m.data.size() >= 12) std::memcpy(&reason, m.data.data() + 8, 4);
    checks.Equal(m.data.substr(0, 4), "DLH ", "the header's identifier");
    checks.Expect(reason == KJRC_PUT_INHIBITED, "the header's reason is the put's: " + std::to_string(reason));
    checks.Equal(m.data.substr(12, 48), Padded(CommandDriver::kReplyQueue, 48), "its destination: the reply queue");
    checks.Equal(m.data.substr(116, 8), "KJADMIN ", "the header keeps the reply's own format");
    const kjmtest::Reply r = kjmtest::ParseReply(m.data.data() + 172, static_cast<int32_t>(m.data.size()) - 172);
    checks.Equal(r.Summary(), "2/3035! 1012=2016", "the first error reply, marked the last of its set");
  }
  // A later request is answered again, with the reply descriptor's own format.
  const Outcome next = driver.Run(RequestBuilder(KJCMD_DELETE_Q).Str(KJCA_Q_NAME, "NOPE", 48).bytes());
  checks.Equal(next.Summaries(), "2/2085; 2/3008!", "the next request");
  checks.Expect(!next.replies.empty() && next.replies[0].format == "KJADMIN ", "its replies are KJADMIN again");
  // When the dead-letter queue refuses the reply too, the error log says so and the reply is lost.
  checks.Expect(driver.SetQueueInteger(CommandDriver::kDeadLetterQueue, KJIA_INHIBIT_PUT, 1) == 0,
                "the dead-letter queue is put-inhibited");
  checks.Expect(driver.InhibitReplies(1) == 0, "and the reply queue");
  const Outcome lost = driver.Run(RequestBuilder(KJCMD_DELETE_Q).Str(KJCA_Q_NAME, "NOPE", 48).bytes());
  checks.Expect(lost.replies.empty() && driver.Drain(CommandDriver::kDeadLetterQueue).empty(), "nothing anywhere");
  driver.InhibitReplies(0);
  return checks.failures();
}

// Replies carry the request's message identifier when it asks for it (Report 128), else one of their own.
KJM_CHILD(reply_identifiers) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  const std::string request = RequestBuilder(KJCMD_DELETE_Q).Str(KJCA_Q_NAME, "NOPE", 48).bytes();
  const Outcome passed = driver.Run(request, Mode::Server, 128);
  checks.Expect(passed.replies.size() == 2, passed.Transcript());
  for (const kjmtest::Reply &r : passed.replies)
    checks.Equal(r.msgId, std::string(24, 'R'), "a reply of a request with Report 128");
  const Outcome own = driver.Run(request);
  checks.Expect(own.replies.size() == 2 && own.replies[0].msgId != own.replies[1].msgId &&
                    own.replies[0].msgId != std::string(24, 'R') && own.replies[0].msgId != std::string(24, '\0'),
                "each reply of another request has an identifier of its own");
  return checks.failures();
}

// ---- repository notification --------------------------------------------------------

KJM_CHILD(repository) {
  CommandDriver driver;
  if (!Prepare(driver)) return 100;
  Checks checks;
  // The requests the repository was sent, "1000 CQ1" each: the request code and the queue.
  auto calls = [&driver] {
    std::string out;
    for (const kjmtest::Message &m : driver.Drain("SYSTEM.CLUSTER.COMMAND.QUEUE")) {
      const kjmtest::Reply r = kjmtest::ParseReply(m.data.data(), static_cast<int32_t>(m.data.size()));
      const kjmtest::Parameter *q = r.Find(KJCA_Q_NAME);
      std::string name = q != nullptr ? q->text : "";
      name.erase(name.find_last_not_of(' ') + 1);
      out += (out.empty() ? "" : "; ") + std::to_string(r.header.Command) + " " + name;
    }
    return out;
  };
  calls();
  struct Step {
    const char *what;
    std::string request;
    std::string calls;
  };
  const std::vector<Step> steps = {
      {"a new clustered queue without replace: 1000 with its definition",
       Named(KJCMD_CREATE_Q, "CQ1").Str(KJCA_CLUSTER_NAME, "CL1").bytes(), "1000 CQ1"},
      {"a queue in no cluster: nothing", Named(KJCMD_CREATE_Q, "PLAIN").bytes(), ""},
      {"a change that keeps it in the cluster: 1000 again", Named(KJCMD_CHANGE_Q, "CQ1").Int(6, 3).bytes(),
       "1000 CQ1"},
      {"CLUSTER from a name to blanks: 1004 with the queue's name",
       Named(KJCMD_CHANGE_Q, "CQ1").Str(KJCA_CLUSTER_NAME, "", 48).bytes(), "1004 CQ1"},
      {"CLUSTER from blanks to a name: 1000", Named(KJCMD_CHANGE_Q, "CQ1").Str(KJCA_CLUSTER_NAME, "CL2").bytes(),
       "1000 CQ1"},
      {"replacing the clustered queue by one that is not: 1004",
       Named(KJCMD_CREATE_Q, "CQ1").Int(KJIACF_REPLACE, 1).Str(KJCA_CLUSTER_NAME, "", 48).bytes(),
       "1004 CQ1"},
      {"a cluster namelist counts as a cluster", Named(KJCMD_CHANGE_Q, "CQ1").Str(KJCA_CLUSTER_NAMELIST, "NL1").bytes(),
       "1000 CQ1"},
      {"deleting the clustered queue: its delete request, 12 turned into 1004",
       RequestBuilder(KJCMD_DELETE_Q).Str(KJCA_Q_NAME, "CQ1", 48).bytes(), "1004 CQ1"},
      {"a copy into a cluster",
       RequestBuilder(KJCMD_COPY_Q).Str(KJCACF_FROM_Q_NAME, "PLAIN", 48).Str(KJCACF_TO_Q_NAME, "CQ2", 48)
           .Int(KJIA_Q_TYPE, 1).Str(KJCA_CLUSTER_NAME, "CL1").bytes(),
       "1000 CQ2"},
      {"a failed change tells nothing", Named(KJCMD_CHANGE_Q, "CQ2").Int(KJIA_DEF_PRIORITY, 99).bytes(), ""},
      {"a model queue never does", Named(KJCMD_CREATE_Q, "M2", KJQT_MODEL).Str(KJCA_Q_DESC, "m").bytes(), ""},
  };
  for (const Step &s : steps) {
    const Outcome o = driver.Run(s.request);
    checks.Equal(calls(), s.calls, std::string(s.what) + "\n  " + o.Transcript());
  }
  return checks.failures();
}

class QueueCommands : public QueueManagerFixture {
 protected:
  void RunChild(const char *name) {
    Create();
    Start();
    Child child = Child::Start(name);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << ": the differences are on standard error (status " << status << ")";
    End();
  }
};

TEST_F(QueueCommands, EachRejectedParameterGetsItsOwnErrorReplyAndTheCommandEndsWith3008) { RunChild("unpacking"); }

TEST_F(QueueCommands, CreateChangeAndCopyCheckCountsOrderAndTypeAndReportEveryRefusedAttribute) {
  RunChild("definitions");
}

TEST_F(QueueCommands, ADefineRefusedWithoutAReasonPerAttributeIsAnInternalError) {
  ExpectFfst("PC017005");
  RunChild("empty_error_array");
}

TEST_F(QueueCommands, DeleteAndClearNameTheQueueTheyDoNotFind) { RunChild("delete_and_clear"); }

TEST_F(QueueCommands, AReplyThatCannotBePutGoesToTheDeadLetterQueueAndStopsTheRequestsReplies) {
  RunChild("dead_letters");
  EXPECT_NE(ErrorLog().find("AKJ8507: A reply to a command from SYSTEM.ADMIN.COMMAND.QUEUE"), std::string::npos)
      << "the reply the dead-letter queue refused too is logged:\n" << ErrorLog();
}

TEST_F(QueueCommands, RepliesCarryTheRequestsMessageIdentifierOnlyWhenItAsksForIt) { RunChild("reply_identifiers"); }

TEST_F(QueueCommands, ClusteredChangesReachTheRepositoryWithTheirRequestCodes) { RunChild("repository"); }

}  // namespace
