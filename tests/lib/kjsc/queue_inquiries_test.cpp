// The queue inquiries through the command driver against a running queue
// manager: inquire queue of generic names with its attribute lists and
// cluster filters, the cluster cache's queues (the queue manager's cache not
// yet ready for readers, and one the test fills), inquire queue names, reset queue statistics, a queue
// damaged on disk among the others, and the trace of a request that carries a
// channel password.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_driver.h"
#include "common_services.h"
#include "control_blocks.h"
#include "queue_manager_fixture.h"
#include "repository_notification.h"
#include "trace.h"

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

// Starts an inquire queue request with the generic name as its first parameter, blank-filled to
// 48. The builder comes back by value, so a case chains the optional parameters on it and ends
// with bytes().
RequestBuilder Inquire(const std::string &name) {
  RequestBuilder b(KJCMD_INQUIRE_Q);
  b.Str(KJCA_Q_NAME, name, 48);
  return b;
}

// The name and then the type open the request; attributes such as a base queue or a cluster name
// are chained after them.
RequestBuilder Create(const std::string &name, int32_t type) {
  RequestBuilder b(KJCMD_CREATE_Q);
  b.Str(KJCA_Q_NAME, name, 48).Int(KJIA_Q_TYPE, type);
  return b;
}

// Runs a definition that a child needs as groundwork. A refusal prints its transcript and returns
// false, and the callers then leave with 100 or 101, so a broken setup is not mistaken for a
// failed check.
bool Define(CommandDriver &driver, const std::string &request) {
  const Outcome o = driver.Run(request);
  if (o.compCode != 0) std::fprintf(stderr, "define: %s\n", o.Transcript().c_str());
  return o.compCode == 0;
}

// The queues of the generic name A*, one of each type, and one of another name.
bool DefineQueues(CommandDriver &driver) {
  // The chain stops at the first definition refused. A1 alone has a cluster name, X, which the
  // cluster filter cases rely on, and B1 lies outside A* so that an inquiry ignoring the name
  // would show an extra reply.
  return Define(driver, Create("A1", KJQT_LOCAL).Str(KJCA_Q_DESC, "the local one").Str(KJCA_CLUSTER_NAME, "X").bytes()) &&
         Define(driver, Create("A2", KJQT_ALIAS).Str(KJCA_BASE_Q_NAME, "A1").bytes()) &&
         Define(driver, Create("A3", KJQT_REMOTE).Str(KJCA_REMOTE_Q_NAME, "R").bytes()) &&
         Define(driver, Create("A4", KJQT_MODEL).bytes()) && Define(driver, Create("B1", KJQT_LOCAL).bytes());
}

// The queue name without its blank fill. A reply with no queue name, such as a bare error reply,
// gives "?". For a name of blanks alone find_last_not_of returns npos, npos + 1 is 0, and the
// result is empty.
std::string NameOf(const kjmtest::Reply &r) {
  const kjmtest::Parameter *p = r.Find(KJCA_Q_NAME);
  if (p == nullptr) return "?";
  std::string t = p->text;
  t.erase(t.find_last_not_of(' ') + 1);
  return t;
}

// The names, parameter counts, Control flags and sequence numbers of a set of replies.
std::string Shape(const Outcome &o) {
  // Each reply becomes name/parameters/Control/sequence number: "A3/15/1/3" is queue A3 with 15
  // parameters, marked as the last, number 3. An error reply without parameters in fourth place
  // reads "?/0/0/4".
  std::string out;
  for (const kjmtest::Reply &r : o.replies)
    out += (out.empty() ? "" : " ") + NameOf(r) + "/" + std::to_string(r.parameters.size()) + "/" +
           std::to_string(r.header.Control) + "/" + std::to_string(r.header.MsgSeqNumber);
  return out;
}

// The queues defined at the start serve all the cases, which run one after another over the same
// driver, so a refused request must leave the driver fit for the next one. The child returns its
// number of failed checks, and RunChild accepts nothing but 0.
KJM_CHILD(generic_inquiries) {
  CommandDriver driver;
  if (!driver.Start() || !DefineQueues(driver)) return 100;
  Checks checks;
  // One reply per match with the attributes of its own type, only the last marked, numbered from 1.
  const Outcome all = driver.Run(Inquire("A*").Int(KJIA_Q_TYPE, KJQT_ALL).bytes());
  // The parameter counts are fixed by type: 44 for a local queue, 14 for an alias, 15 for a remote
  // and 37 for a model. An attribute added to one of these types changes its count here and in the
  // cases below.
  checks.Equal(Shape(all), "A1/44/0/1 A2/14/0/2 A3/15/0/3 A4/37/1/4", "A* of every type\n  " + all.Transcript());
  for (const kjmtest::Reply &r : all.replies)
    checks.Expect(r.header.Type == KJCFT_RESPONSE && r.header.Command == KJCMD_INQUIRE_Q && r.header.CompCode == 0 &&
                      r.format == "KJADMIN " && r.msgType == 2,
                  "each reply is a response to 13: " + r.Summary());
  // A failed check does not end the child, so an empty set has to be kept away from the subscript;
  // the comparison of shapes has already counted that failure.
  if (!all.replies.empty()) {
    const kjmtest::Reply &a1 = all.replies[0];
    checks.Expect(a1.Find(KJIA_Q_TYPE) != nullptr && a1.Find(KJIA_Q_TYPE)->value == KJQT_LOCAL, "A1 is local");
    const kjmtest::Parameter *d = a1.Find(KJCA_Q_DESC);
    checks.Expect(d != nullptr && d->text == Padded("the local one", 64), "A1's DESCR, blank-filled to 64");
    const kjmtest::Parameter *date = a1.Find(KJCA_CREATION_DATE);
    checks.Expect(date != nullptr && date->stringLength == 12 && date->text[4] == '-' && date->text.substr(10) == "  ",
                  "the creation date is 12 characters, two blanks last");
  }
  // The expected text is a Shape for the first table and a Summaries string for the two tables
  // after it, so a case cannot be moved between them unchanged.
  struct Case {
    const char *what;
    std::string request;
    std::string expected;
  };
  // The queue name comes back even when the list leaves it out, so a list of one attribute gives 2
  // parameters for A1, and 1 for A2 when an alias has no such attribute. With the cluster filter *
  // the model queue A4 drops out, and the last mark moves to A3 as number 3.
  const std::vector<Case> cases = {
      {"one type only", Inquire("A*").Int(KJIA_Q_TYPE, KJQT_ALIAS).bytes(), "A2/14/1/1"},
      {"an attribute list of [13]: 13 and the queue name",
       Inquire("A1").IntList(KJIACF_Q_ATTRS, {KJIA_MAX_MSG_LENGTH}).bytes(), "A1/2/1/1"},
      {"[1009] is every attribute", Inquire("A1").IntList(KJIACF_Q_ATTRS, {KJIACF_ALL}).bytes(), "A1/44/1/1"},
      {"an attribute an alias lacks is left out", Inquire("A2").IntList(KJIACF_Q_ATTRS, {13}).bytes(), "A2/1/1/1"},
      {"a cluster name filter: the queues of that cluster, never a model queue",
       Inquire("A*").Str(KJCA_CLUSTER_NAME, "X").bytes(), "A1/44/1/1"},
      {"a cluster filter of * takes every cluster, still no model queue",
       Inquire("A*").Str(KJCA_CLUSTER_NAME, "*").bytes(), "A1/44/0/1 A2/14/0/2 A3/15/1/3"},
      {"the parameters after the name in any order",
       Inquire("A*").IntList(KJIACF_Q_ATTRS, {3}).Int(KJIA_Q_TYPE, KJQT_LOCAL).bytes(), "A1/2/1/1"},
  };
  for (const Case &c : cases) {
    const Outcome o = driver.Run(c.request);
    checks.Equal(Shape(o), c.expected, std::string(c.what) + "\n  " + o.Transcript());
  }
  // Each summary is completion code/reason, then the parameters as identifier=value, with "!" on
  // the last reply. "2/2067 1014=1009; 2/3008!" is thus an error naming the value 1009, followed
  // by the closing 3008. The Raw cases write type, length, identifier and count by hand: 16 bytes
  // hold those four words, and 20 bytes leave room for one value where a count of 2 needs 24.
  const std::vector<Case> failures = {
      {"a name that matches nothing: 2085", Inquire("Z*").bytes(), "2/2085; 2/3008!"},
      {"[1009, 13]: 2067 for 1009", Inquire("A1").IntList(KJIACF_Q_ATTRS, {1009, 13}).bytes(),
       "2/2067 1014=1009; 2/3008!"},
      {"[13, 9999]: 2067 for 9999", Inquire("A1").IntList(KJIACF_Q_ATTRS, {13, 9999}).bytes(),
       "2/2067 1014=9999; 2/3008!"},
      {"[13, 13]: 3026 for 13", Inquire("A1").IntList(KJIACF_Q_ATTRS, {13, 13}).bytes(), "2/3026 1014=13; 2/3008!"},
      {"[0]: 2067", Inquire("A1").IntList(KJIACF_Q_ATTRS, {0}).bytes(), "2/2067 1014=0; 2/3008!"},
      {"a list of another parameter: 3047", Inquire("A1").IntList(KJIACF_Q_MGR_ATTRS, {13}).bytes(),
       "2/3047 1012=1001; 2/3008!"},
      {"a list of negative count: 3027", Inquire("A1").Raw(Word(5) + Word(16) + Word(1002) + Word(-1)).bytes(),
       "2/3027 1012=1002; 2/3008!"},
      {"a list too short for its count: 3028", Inquire("A1").Raw(Word(5) + Word(20) + Word(1002) + Word(2) + Word(3)).bytes(),
       "2/3028 1012=1002; 2/3008!"},
      {"two lists: 3017", Inquire("A1").IntList(1002, {3}).IntList(1002, {13}).bytes(), "2/3017 1012=1002; 2/3008!"},
      {"the type twice: 3017", Inquire("A1").Int(20, 1).Int(20, 1).bytes(), "2/3017 1012=20; 2/3008!"},
      {"type 4: 3022", Inquire("A1").Int(KJIA_Q_TYPE, 4).bytes(), "2/3022 1012=20; 2/3008!"},
      {"type 9: an internal error",
       Inquire("A1").Int(KJIA_Q_TYPE, 9).bytes(), "2/2195 1013=" + std::to_string(0x130007) + "; 2/3008!"},
      {"six parameters: 3020", Inquire("A1").Int(20, 1).Int(1083, 1).Str(2029, "X").Str(2030, "Y").Int(9, 9).bytes(),
       "2/3020; 2/3008!"},
      {"a parameter no inquiry takes: 3014", Inquire("A1").Int(KJIA_MAX_Q_DEPTH, 1).bytes(), "2/3014 1012=15; 2/3008!"},
      {"an invalid generic name: the object list's refusal", Inquire("A**").bytes(), "2/4008; 2/3008!"},
      {"type 7 with a cache not ready for readers: the repository is unavailable",
       Inquire("A*").Int(KJIA_Q_TYPE, KJQT_CLUSTER).bytes(), "2/33844; 2/3008!"},
  };
  for (const Case &c : failures) {
    const Outcome o = driver.Run(c.request);
    checks.Equal(o.Summaries(), c.expected, std::string(c.what) + "\n  " + o.Transcript());
  }
  // CLUSINFO with that cache: the replies sent while walking the local queues stay sent, the one
  // held back for the last of the set (the model queue A4) is dropped, and the command fails with 33844.
  const Outcome info = driver.Run(Inquire("A*").Int(KJIACF_CLUSTER_INFO, 1).bytes());
  // The error reply takes number 4, which A4 would have had, so the numbers run on without a gap
  // and the closing reply is 5.
  checks.Equal(Shape(info), "A1/44/0/1 A2/14/0/2 A3/15/0/3 ?/0/0/4 ?/0/1/5", "CLUSINFO\n  " + info.Transcript());
  if (info.replies.size() == 5) checks.Equal(info.replies[3].Summary(), "2/33844", "the cache is unavailable");

  // Names only: a KJCFSL of every match in the list's order, Count 0 for none.
  const Outcome names = driver.Run(RequestBuilder(KJCMD_INQUIRE_Q_NAMES).Str(KJCA_Q_NAME, "A*", 48).bytes());
  checks.Equal(names.Summaries(), "0/0! 3011=[4]", "names of A*\n  " + names.Transcript());
  if (names.replies.size() == 1 && names.replies[0].parameters.size() == 1) {
    const kjmtest::Parameter &list = names.replies[0].parameters[0];
    checks.Expect(list.type == KJCFT_STRING_LIST && list.stringLength == 48, "a string list of 48-byte names");
    // Comparing the whole vector checks the order and the blank fill of each name as well as the
    // names themselves.
    checks.Expect(list.strings == std::vector<std::string>{Padded("A1", 48), Padded("A2", 48), Padded("A3", 48),
                                                            Padded("A4", 48)},
                  "the four names");
  }
  // A name without a match is a success with an empty list here, whereas the inquiry of attributes
  // above fails with 2085. The request with the type given twice is refused for its number of
  // parameters, 3020, and not as a duplicate, 3017.
  const std::vector<Case> nameCases = {
      {"names of no match: Count 0", RequestBuilder(18).Str(2016, "Z*", 48).bytes(), "0/0! 3011=[0]"},
      {"names of one type", RequestBuilder(18).Str(2016, "A*", 48).Int(20, KJQT_REMOTE).bytes(), "0/0! 3011=[1]"},
      {"names of type 7: 3022", RequestBuilder(18).Str(2016, "*", 48).Int(20, KJQT_CLUSTER).bytes(),
       "2/3022 1012=20; 2/3008!"},
      {"names with three parameters: 3020", RequestBuilder(18).Str(2016, "*", 48).Int(20, 1).Int(20, 1).bytes(),
       "2/3020; 2/3008!"},
      {"names with another parameter: 3014", RequestBuilder(18).Str(2016, "*", 48).Int(15, 1).bytes(),
       "2/3014 1012=15; 2/3008!"},
  };
  for (const Case &c : nameCases) {
    const Outcome o = driver.Run(c.request);
    checks.Equal(o.Summaries(), c.expected, std::string(c.what) + "\n  " + o.Transcript());
  }
  // More names than a reply buffer holds: the reply takes a buffer of its own.
  for (int i = 0; i < 350; ++i)
    if (!Define(driver, Create("MANY." + std::to_string(1000 + i), KJQT_LOCAL).bytes())) return 101;
  // 350 names of 48 bytes take 16800 bytes, more than the 16384 of the reply buffer before any
  // header is counted.
  const Outcome many = driver.Run(RequestBuilder(18).Str(2016, "MANY.*", 48).bytes());
  checks.Equal(many.Summaries(), "0/0! 3011=[350]", "350 names, beyond the 16 KB reply buffer");
  // The same queues through the attribute inquiry give a reply each, so here it is the holding
  // back of the last reply and the numbering that are tried over a long set.
  const Outcome manyFull = driver.Run(Inquire("MANY.*").IntList(KJIACF_Q_ATTRS, {3}).bytes());
  checks.Expect(manyFull.replies.size() == 350 && manyFull.replies.back().header.Control == 1 &&
                    manyFull.replies.back().header.MsgSeqNumber == 350,
                "350 data replies numbered to the last: " + std::to_string(manyFull.replies.size()));
  return checks.failures();
}

// The cluster cache's queues, as a cache the test fills gives them.
KJM_CHILD(cluster_queues) {
  // The expected dates and times below are in UTC; the zone is set before the driver starts, so
  // the result does not depend on the machine's own zone.
  setenv("TZ", "UTC", 1);
  CommandDriver driver;
  if (!driver.Start() || !DefineQueues(driver)) return 100;
  Checks checks;
  // The five numbers return in this order as parameters 59, 10, 6, 5 and 61: here 1, 0, 4, 1 and
  // 0. Parameter 59 is the queue's own type, while 20 is 7 in every reply from the cache.
  kjmtest::FakeClusterQueue a{"CQA", "QM2", "QM2_ID", "in two clusters", 1, 0, 4, 1, 0, {}};
  // Whether a record shows is its state, not its flags: another queue manager's instance (no
  // Local flag) shows, a deleted record does not even when it is flagged Local.
  a.entries = {{"CL1", 962787787, rfxSTATE_LIVE, 0},
               {"CL2", 0, rfxSTATE_LIVE, rfxQF_LOCAL},
               {"CL3", 962787787, rfxSTATE_DELETED, rfxQF_LOCAL}};
  kjmtest::FakeClusterQueue b{"CQB", "QM3", "QM3_ID", "an alias", 2, 1, 0, 0, 1, {}};
  // One second before the year 2000 in UTC, expected as 1999-12-31 and 23.59.59. The state and
  // flags are left to their defaults, and the record still shows.
  b.entries = {{"CL1", 946684799}};
  kjmtest::FakeClusterQueue other{"OTHER", "QM2", "QM2_ID", "not matched", 1, 0, 0, 0, 0, {}};
  other.entries = {{"CL1", 1}};
  // Republished: its newer record of CL1 replaced the older one, which stays in the chain as
  // Changed until the cache is collected.
  kjmtest::FakeClusterQueue renewed{"RENEWED", "QM2", "QM2_ID", "republished", 1, 0, 0, 0, 0, {}};
  renewed.entries = {{"CL1", 5}, {"CL1", 1}};
  // The queues are handed over out of name order, CQB before CQA, yet the replies are expected
  // with CQA first.
  kjmtest::ArmFakeClusterCache({b, other, a, renewed});

  const Outcome o = driver.Run(Inquire("CQ*").Int(KJIA_Q_TYPE, KJQT_CLUSTER).bytes());
  // CQA has three records and gives two replies, for CL1 and CL2, since CL3 is deleted; CQB gives
  // the third. The time 0 of the CL2 record comes back as a blank date and a blank time, not as a
  // date in 1970.
  checks.Equal(o.Summaries(),
               "0/0 2013=\"in two clusters\" 2029=\"CL1\" 2016=\"CQA\" 2031=\"QM2\" 2032=\"QM2_ID\" "
               "2037=\"2000-07-05\" 2038=\"09.03.07\" 2027=\"2001-02-03\" 2028=\"04.05.06\" 59=1 20=7 10=0 6=4 5=1 61=0; "
               "0/0 2013=\"in two clusters\" 2029=\"CL2\" 2016=\"CQA\" 2031=\"QM2\" 2032=\"QM2_ID\" "
               "2037=\"\" 2038=\"\" 2027=\"2001-02-03\" 2028=\"04.05.06\" 59=1 20=7 10=0 6=4 5=1 61=0; "
               "0/0! 2013=\"an alias\" 2029=\"CL1\" 2016=\"CQB\" 2031=\"QM3\" 2032=\"QM3_ID\" "
               "2037=\"1999-12-31\" 2038=\"23.59.59\" 2027=\"2001-02-03\" 2028=\"04.05.06\" 59=2 20=7 10=1 6=0 5=0 61=1",
               "one reply per cluster of each queue, none for an entry not valid\n  " + o.Transcript());
  if (o.replies.size() == 3) {
    // The summaries show the date without its blank fill, so the 12 characters, ten of date and
    // two blanks, are checked on the parameter itself.
    const kjmtest::Parameter *date = o.replies[0].Find(KJCA_CLUSTER_DATE);
    checks.Expect(date != nullptr && date->text == "2000-07-05  " && date->stringLength == 12, "CLUSDATE of 12");
    checks.Expect(o.replies[0].header.MsgSeqNumber == 1 && o.replies[2].header.MsgSeqNumber == 3, "numbered 1 to 3");
  }
  struct Case {
    const char *what;
    std::string request;
    std::string names;
  };
  // A queue is named once for each cluster it shows in, so CL* gives CQA twice. With parameter
  // 1083 the type selects on the queue's own type: an alias request finds CQB, whose 59 is 2, and
  // a model request finds nothing. The filter X matches no record of the cache, which leaves the
  // local A1.
  const std::vector<Case> cases = {
      {"a cluster filter", Inquire("CQ*").Int(20, 7).Str(KJCA_CLUSTER_NAME, "CL1").bytes(), "CQA CQB"},
      {"a generic cluster filter", Inquire("*").Int(20, 7).Str(KJCA_CLUSTER_NAME, "CL*").bytes(),
       "CQA CQA CQB OTHER RENEWED"},
      {"a replaced record shows no more", Inquire("RENEWED").Int(20, 7).bytes(), "RENEWED"},
      {"an alias type asks for cluster queue type 2", Inquire("CQ*").Int(20, KJQT_ALIAS).Int(1083, 1).bytes(),
       "CQB"},
      {"CLUSINFO with every type: the local queues first", Inquire("A1").Int(1083, 1).IntList(1002, {20}).bytes(),
       "A1"},
      {"CLUSINFO across both", Inquire("*").Int(1083, 1).Str(KJCA_CLUSTER_NAME, "X").bytes(), "A1"},
      {"a model type never matches a cluster queue", Inquire("CQ*").Int(20, KJQT_MODEL).Int(1083, 1).bytes(), ""},
      {"an attribute list picks from the cluster table", Inquire("CQB").Int(20, 7).IntList(1002, {59}).bytes(), "CQB"},
  };
  for (const Case &c : cases) {
    const Outcome r = driver.Run(c.request);
    std::string names;
    for (const kjmtest::Reply &reply : r.replies)
      if (reply.header.CompCode == 0) names += (names.empty() ? "" : " ") + NameOf(reply);
    // A set that ends in an error is turned into "fail:" and its summaries, so data replies
    // followed by a failure cannot pass as a good result. The next line must come after this one:
    // it takes back the mark for a case that expects no names, and then just for the exact 2085
    // answer.
    if (r.replies.empty() || r.replies.back().header.CompCode != 0) names = "fail:" + r.Summaries();
    if (c.names.empty() && r.Summaries() == "2/2085; 2/3008!") names = "";
    checks.Equal(names, c.names, std::string(c.what) + "\n  " + r.Transcript());
  }
  // The names alone do not show which attributes were sent, so the same request runs again and its
  // whole summary is compared.
  const Outcome picked = driver.Run(Inquire("CQB").Int(20, 7).IntList(1002, {59}).bytes());
  checks.Equal(picked.Summaries(), "0/0! 2016=\"CQB\" 59=2", "59 and the queue name");
  kjmtest::DisarmFakeClusterCache();
  return checks.failures();
}

// Resets the statistics twice over queues whose depth is known. The second run shows which values
// start again from 0 and which start from the current depth.
KJM_CHILD(statistics) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  for (const char *q : {"T1", "T2"})
    if (!Define(driver, Create(q, KJQT_LOCAL).bytes())) return 101;
  // T3 matches T* as well, but as an alias it must give no reply: the set has two replies for
  // three matching names.
  if (!Define(driver, Create("T3", KJQT_ALIAS).Str(KJCA_BASE_Q_NAME, "T1").bytes())) return 101;
  // Three messages on T1 and one on T2, none of them taken off again, so T1's highest depth is 3
  // at the first reset and its current depth is still 3 at the second.
  for (int i = 0; i < 3; ++i) driver.Put("T1", "m");
  driver.Put("T2", "m");
  RequestBuilder reset(KJCMD_RESET_Q_STATS);
  reset.Str(KJCA_Q_NAME, "T*", 48);
  const Outcome first = driver.Run(reset.bytes());
  checks.Expect(first.replies.size() == 2, "one reply per local queue: " + first.Transcript());
  for (size_t i = 0; i < first.replies.size(); ++i) {
    const kjmtest::Reply &r = first.replies[i];
    std::string ids;
    for (const auto &p : r.parameters) ids += std::to_string(p.id) + " ";
    checks.Equal(ids, "2016 37 38 36 35 ", "the five parameters in order");
    checks.Expect(r.header.Control == (i + 1 == first.replies.size() ? 1 : 0), "only the last has Control 1");
    checks.Expect(r.header.MsgSeqNumber == static_cast<int32_t>(i + 1), "numbered from 1");
  }
  if (first.replies.size() == 2) {
    checks.Equal(NameOf(first.replies[0]) + " " + NameOf(first.replies[1]), "T1 T2", "the local queues");
    checks.Expect(first.replies[0].Find(KJIA_HIGH_Q_DEPTH)->value == 3, "T1 has been 3 deep");
  }
  // The statistics were reset: nothing put since, the depth as the highest.
  const Outcome second = driver.Run(reset.bytes());
  // The counts of messages put and got are back at 0, but the highest depth is 3 and not 0,
  // because it restarts from the three messages still on T1.
  checks.Expect(second.replies.size() == 2 && second.replies[0].Find(KJIA_MSG_ENQ_COUNT)->value == 0 &&
                    second.replies[0].Find(KJIA_MSG_DEQ_COUNT)->value == 0 &&
                    second.replies[0].Find(KJIA_HIGH_Q_DEPTH)->value == 3,
                "after the reset: " + second.Transcript());
  const Outcome none = driver.Run(RequestBuilder(17).Str(2016, "Z*", 48).bytes());
  checks.Equal(none.Summaries(), "2/2085; 2/3008!", "no match");
  // The command takes the queue name and nothing else; even a valid type is refused by the number
  // of parameters.
  const Outcome two = driver.Run(RequestBuilder(17).Str(2016, "T*", 48).Int(20, 1).bytes());
  checks.Equal(two.Summaries(), "2/3020; 2/3008!", "two parameters");
  return checks.failures();
}

class QueueInquiries : public QueueManagerFixture {
 protected:
  // Runs one child to its end. WEXITSTATUS has a meaning just for a child that exited, so
  // WIFEXITED is tested first and a child ended by a signal fails too. EXPECT lets the test go on
  // to End() after a failure.
  void RunChild(const char *name) {
    Child child = Child::Start(name);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << ": the differences are on standard error (status " << status << ")";
  }
};

TEST_F(QueueInquiries, GenericNamesGiveOneReplyPerQueueWithTheAttributesOfItsType) {
  ExpectFfst("PC019007");  // the request's queue type 9
  Create();
  Start();
  RunChild("generic_inquiries");
  End();
}

// The cache that is not ready is checked in generic_inquiries, which arms no fake cache; the child
// run here covers the cache that the test fills.
TEST_F(QueueInquiries, ClusterQueuesGiveOneReplyPerQueueAndClusterAndACacheNotReadyIsUnavailable) {
  Create();
  Start();
  RunChild("cluster_queues");
  End();
}

TEST_F(QueueInquiries, ResetStatisticsAnswersEveryLocalQueueOfAGenericName) {
  Create();
  Start();
  RunChild("statistics");
  End();
}

}  // namespace

namespace {

// A child of its own, because the queue manager has to stop between the definitions and the
// inquiry for the file to be altered. DMG2, the one to be damaged, stands between two good queues,
// so there is a reply on either side of the error.
KJM_CHILD(define_damage_candidates) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  for (const char *q : {"DMG1", "DMG2", "DMG3"})
    if (!Define(driver, Create(q, KJQT_LOCAL).Str(KJCA_Q_DESC, q).bytes())) return 101;
  return 0;
}

KJM_CHILD(inquire_damaged) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // The held reply of DMG1 goes when DMG3 matches; the error reply in between takes the current number too.
  const Outcome o = driver.Run(Inquire("DMG*").IntList(KJIACF_Q_ATTRS, {KJIA_CURRENT_Q_DEPTH}).bytes());
  // The set ends with DMG3's data reply, so an error for one queue in the middle brings no closing
  // 3008 and does not fail the inquiry as a whole.
  checks.Equal(o.Summaries(), "2/2101 2016=\"DMG2\"; 0/0 2016=\"DMG1\" 3=0; 0/0! 2016=\"DMG3\" 3=0", o.Transcript());
  return checks.failures();
}

TEST_F(QueueInquiries, ADamagedQueueIsNamedInAnErrorReplyAndTheOthersAreStillReturned) {
  AllowFfst("AQ122016");  // the store's report of the queue file it cannot read
  Create();
  Start();
  RunChild("define_damage_candidates");
  End();
  // The middle of the queue file's header overwritten while the queue manager is down.
  const std::string file = path(std::string("qmgrs/") + kjmtest::kDir + "/queues/DMG2/q");
  std::string bytes = kjmtest::ReadFile(file);
  // The loop below writes bytes 100 to 399, so a shorter file has to end the test here and not be
  // written past its end.
  ASSERT_GT(bytes.size(), 400u);
  for (size_t i = 100; i < 400; ++i) bytes[i] = static_cast<char>(0xA5);
  kjmtest::WriteFile(file, bytes);
  // The same queue manager is started again without Create(), so that it meets the altered file.
  Start();
  RunChild("inquire_damaged");
  End();
}

}  // namespace

namespace {

// A distinctive text of 15 characters, so that a plain search of the trace files for it is
// conclusive. The string lists below carry it in elements of 16.
constexpr const char *kSecret = "S3CRET.PASSWORD";

// Requests that carry a channel password through the unpacking and the replies, with trace on.
KJM_CHILD(traced_password) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  auto *control = static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem);
  if (control == nullptr) return 101;
  // The options word is changed first and xtrForceEstablishTraceStatus called after it, both here
  // and when trace is turned off at the end; the three requests between them run with every option
  // on.
  control->GlobalOptions = xtrOPT_ALL;
  xtrForceEstablishTraceStatus();
  Checks checks;
  const Outcome create = driver.Run(
      Create("VISIBLE.Q", KJQT_LOCAL).Str(KJCACF_CHANNEL_PASSWORD, kSecret).Str(KJCA_Q_DESC, "VISIBLE.DESCR").bytes());
  checks.Equal(create.Summaries(), "2/3015 1012=3518; 2/3008!", "the password is no queue attribute");
  // The create request was refused, so no VISIBLE.Q exists, yet the answer is 3016 and not the
  // 2085 of a name without a match: the parameters are judged before the queues are looked up.
  const Outcome inquire = driver.Run(Inquire("VISIBLE*").StrList(KJCACF_CHANNEL_PASSWORD, {kSecret}, 16).bytes());
  checks.Equal(inquire.Summaries(), "2/3016; 2/3008!", "a string list is left unread by the inquiry");
  const Outcome change = driver.Run(RequestBuilder(KJCMD_CHANGE_Q).Str(KJCA_Q_NAME, "U9", 48).Int(20, 1)
                                        .StrList(KJCACF_CHANNEL_PASSWORD, {kSecret}, 16).bytes());
  checks.Equal(change.Summaries(), "2/3015 1012=3518; 2/3008!", "nor in a list");
  control->GlobalOptions = 0;
  xtrForceEstablishTraceStatus();
  return checks.failures();
}

TEST_F(QueueInquiries, AChannelPasswordNeverReachesATrace) {
  Create();
  Start();
  // Started here directly and not through RunChild, because the child's process identifier is
  // needed for the name of its trace file.
  Child child = Child::Start("traced_password");
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  End();
  const std::string own = kjmtest::ReadFile(path("trace/AKJ" + std::to_string(child.pid()) + ".TRC"));
  // An empty trace would satisfy the search for the password without proving anything. This check
  // and the two after it show that the request's strings were traced and that the password's place
  // was reached.
  ASSERT_FALSE(own.empty()) << "the driver's trace file";
  EXPECT_NE(own.find("Parm type KJCFT_STRING  Parameter (2013) String (VISIBLE.DESCR)"), std::string::npos)
      << "the other strings of the request are traced";
  // The mask is eight asterisks for a password of 15 characters, so it does not give the length
  // away either.
  EXPECT_NE(own.find("Parameter (3518) String (********)"), std::string::npos) << "the password's place is shown";
  std::vector<std::string> files;
  kjmtest::Files(path("trace"), &files);
  // Every file in the trace directory is searched, not just the driver's own, since other
  // processes may have traced the same request.
  for (const std::string &f : files)
    EXPECT_EQ(kjmtest::ReadFile(f).find(kSecret), std::string::npos) << f << " holds the password";
}

}  // namespace

namespace {

// A namelist of the names given, through the internal service interface.
bool DefineNamelist(CommandDriver &driver, const std::string &name, const std::vector<std::string> &names) {
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = 1024;
  std::memcpy(s.ObjectName, Padded(name, 48).data(), 48);
  std::memset(s.AlternateUser.UserIdentifier, ' ', 12);
  int32_t selectors[] = {2009, 2020}, errors[2] = {};
  // The character data follows the order of the selectors: 64 blanks for 2009, then for 2020 the
  // number of names, the length 48 and the names. Three names make 64 + 8 + 144 = 216 bytes. A new
  // selector needs its data at the matching place.
  std::string chars = Padded("", 64) + Word(static_cast<int32_t>(names.size())) + Word(48);
  for (const std::string &n : names) chars += Padded(n, 48);
  std::string like = Padded("", 48);
  int32_t cc = 0, rc = 0;
  lpiSPIDefine(driver.hconn(), 0, &s, like.data(), 2, selectors, 0, nullptr, static_cast<int32_t>(chars.size()),
               chars.data(), errors, &cc, &rc);
  if (cc != 0) std::fprintf(stderr, "namelist %s: %d (%d %d)\n", name.c_str(), rc, errors[0], errors[1]);
  return cc == 0;
}

// The cluster names that repository notification finds in an object's attributes, with the list it fills.
KJM_CHILD(cluster_names) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // The first definition refused ends the setup. NL3 is defined before the queue that names it,
  // while NL.MISSING is defined nowhere, and the queue naming it must still be accepted.
  if (!DefineNamelist(driver, "NL3", {"CLA", "CLB", "CLC"}) ||
      !Define(driver, Create("CLQ", KJQT_LOCAL).Str(KJCA_CLUSTER_NAME, "CL1").bytes()) ||
      !Define(driver, Create("NLQ", KJQT_LOCAL).Str(KJCA_CLUSTER_NAMELIST, "NL3").bytes()) ||
      !Define(driver, Create("MISSQ", KJQT_ALIAS).Str(KJCA_CLUSTER_NAMELIST, "NL.MISSING").bytes()) ||
      !Define(driver, Create("NOQ", KJQT_REMOTE).bytes()))
    return 101;
  struct Case {
    const char *queue;
    int32_t found;
    std::string cluster, namelist;
    int32_t count, length;
    std::vector<std::string> names;
  };
  // The length is 24 bytes and 48 for each name: 72 for one, 168 for three and 24 for none. A
  // namelist that does not exist still counts as found, with an empty list, whereas a queue with
  // neither attribute gives found 0 and leaves the list as it was, hence the -1 values.
  const std::vector<Case> cases = {
      {"CLQ", 1, "CL1", "", 1, 72, {"CL1"}},
      {"NLQ", 1, "", "NL3", 3, 168, {"CLA", "CLB", "CLC"}},
      {"MISSQ", 1, "", "NL.MISSING", 0, 24, {}},
      {"NOQ", 0, "", "", -1, -1, {}},
  };
  for (const Case &c : cases) {
    // The internal inquiry runs for the queue commands' codes: a change of the queue here.
    driver.WithContext(RequestBuilder(KJCMD_CHANGE_Q).bytes(), [&](PcfCommandContext &context) {
      const std::string name = Padded(c.queue, 48);
      // This must come before pcmFindClusterNames, which is given no queue name and works from
      // what the inquiry left in the context.
      checks.Expect(pcmGetObjectData(&context, name.data()) == 0, std::string(c.queue) + ": the inquiry runs");
      int32_t found = -1;
      char cluster[48], namelist[48];
      alignas(4) char area[pcmCLUSTER_LIST_AREA];
      auto *list = reinterpret_cast<KJCFSL *>(area);
      // Count and StrucLength start at -1, which no filled list has, so the NOQ case can tell an
      // untouched list from an empty one.
      list->Count = -1;
      list->StrucLength = -1;
      pcmFindClusterNames(&context, &found, cluster, namelist, list);
      checks.Expect(found == c.found, std::string(c.queue) + ": found " + std::to_string(found));
      checks.Equal(std::string(cluster, 48), Padded(c.cluster, 48), std::string(c.queue) + ": the cluster");
      checks.Equal(std::string(namelist, 48), Padded(c.namelist, 48), std::string(c.queue) + ": the namelist");
      checks.Expect(list->Count == c.count && list->StrucLength == c.length,
                    std::string(c.queue) + ": the list's Count " + std::to_string(list->Count) + " and length " +
                        std::to_string(list->StrucLength));
      // Skipped for NOQ: its list is not filled, and these fields then hold whatever was in the
      // area.
      if (c.count >= 0)
        checks.Expect(list->Type == KJCFT_STRING_LIST && list->Parameter == 5500 && list->StringLength == 48,
                      std::string(c.queue) + ": a list of 48-byte names under 5500");
      // Bounded by the expected names and by the returned Count, so a list that came back short is
      // not read beyond its names; the wrong Count has been reported above.
      for (size_t i = 0; i < c.names.size() && static_cast<int32_t>(i) < list->Count; ++i)
        checks.Equal(std::string(list->Strings + 48 * i, 48), Padded(c.names[i], 48), c.queue);
      checks.Expect(driver.Drain(CommandDriver::kReplyQueue).empty(), std::string(c.queue) + ": no reply sent");
    });
  }
  return checks.failures();
}

TEST_F(QueueInquiries, TheClusterNamesOfAQueueComeFromItsClusterOrItsNamelist) {
  Create();
  Start();
  RunChild("cluster_names");
  End();
}

}  // namespace

