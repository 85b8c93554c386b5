// The process and namelist commands as requests on the command queue of a
// running command server, the replies read off the reply queue: create (with
// the attributes of the default objects), copy, change, inquire and delete; the
// names inquiries; the messages handed to the repository sender for namelists
// (as the fake preloaded into the server records them); a process damaged on
// disk among the others. Each table row is one request and the summaries of all
// its replies, the server's final reply last ("!"). What only the script
// engine sees, the error inserts handed to its formatter, goes through the
// processors in the child itself (formatter mode).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_driver.h"
#include "command_server_fixture.h"
#include "zst/internal_services.h"

namespace {

using kjmtest::Checks;
using kjmtest::CommandDriver;
using kjmtest::Mode;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::RequestBuilder;
using kjmtest::Word;

// One table row, used by the process and bad-request children. An expected text that starts with
// '*' is a marker for the loop and not a summary to compare as it stands: the process loop strips
// it and leaves out dates and times, the bad-request loop knows the whole word "*unchanged".
struct Case {
  const char *what;
  std::string request;
  std::string expected;  // the summaries of every reply
  // Rows go through the command server unless they say otherwise; the few that override this need
  // the processors reached without the server's own header check, or the inserts given to the
  // formatter.
  Mode mode = Mode::CommandQueue;
};

// Puts the object's name first, because the processors want it ahead of the attributes: a change
// process with DESCR before the name is answered with 3015. The caller chains its other parameters
// after this one and ends with bytes(), which the row keeps as a string of its own.
RequestBuilder Named(int32_t command, int32_t nameId, const std::string &name) {
  RequestBuilder b(command);
  b.Str(nameId, name, 48);
  return b;
}
RequestBuilder Process(int32_t command, const std::string &name) { return Named(command, KJCA_PROCESS_NAME, name); }
// The command and the name's id are independent here, so a row can pair them wrongly on purpose:
// this helper with KJCMD_DELETE_PROCESS sends a namelist name to the process delete and expects
// 3015 naming 2010.
RequestBuilder Namelist(int32_t command, const std::string &name) {
  return Named(command, KJCA_NAMELIST_NAME, name);
}
// The first id and name go into the request first, whatever they are. A proper copy gives the FROM
// name and then the TO name; the out-of-order rows pass the two ids swapped and expect a 3035 for
// each.
RequestBuilder Copy(int32_t command, int32_t fromId, const std::string &from, int32_t toId, const std::string &to) {
  RequestBuilder b(command);
  b.Str(fromId, from, 48).Str(toId, to, 48);
  return b;
}

// A define through the internal service interface, with a blank like object (every attribute given).
bool DefineDirectly(CommandDriver &driver, uint32_t type, const std::string &name, std::vector<int32_t> selectors,
                    std::vector<int32_t> ints, std::string chars) {
  // Value-initialised, so every field not set below is zero.
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = type;
  // Names in the selector are 48 bytes, blank padded and without a terminator, so a shorter name
  // has to be padded before the copy.
  std::memcpy(s.ObjectName, Padded(name, 48).data(), 48);
  std::memset(s.AlternateUser.UserIdentifier, ' ', 12);
  // One slot per selector: the interface reports refusals by selector index, as the fake's define
  // does when it fills the array up to selectorCount, so this must not be shorter than the
  // selector list.
  std::vector<int32_t> errors(selectors.size(), 0);
  std::string like = Padded("", 48);
  int32_t cc = 0, rc = 0;
  // The values follow the order of the selectors, integers from one array and characters from the
  // other, with no separators. For the default process, selector 1 takes the 6, and 2001, 2007,
  // 2011 and 2021 take 256 + 128 + 64 + 128 = 576 bytes. A field padded to the wrong width would
  // shift every field after it.
  lpiSPIDefine(driver.hconn(), 1, &s, like.data(), static_cast<int32_t>(selectors.size()), selectors.data(),
               static_cast<int32_t>(ints.size()), ints.data(), static_cast<int32_t>(chars.size()), chars.data(),
               errors.data(), &cc, &rc);
  // The reason goes to stderr because the caller only learns true or false. Any completion code
  // other than 0 counts as failure, a warning too.
  if (cc != 0) std::fprintf(stderr, "define %s: %d\n", name.c_str(), rc);
  return cc == 0;
}

// The default objects a create takes its attributes from, when the queue manager has none yet.
bool Prepare(CommandDriver &driver) {
  // The order matters: the defines use the driver's connection, so Start comes first, and the
  // first failure stops the rest. The namelist's characters are a 64-byte DESCR and then its names
  // as a count word, a length word and the names themselves: 64 + 4 + 4 + 48 = 120 bytes for the
  // single DEFAULT.NAME.
  return driver.Start() &&
         DefineDirectly(driver, 2, "SYSTEM.DEFAULT.PROCESS", {1, 2001, 2007, 2011, 2021}, {6},
                        Padded("default.app", 256) + Padded("default env", 128) + Padded("the default process", 64) +
                            Padded("default user", 128)) &&
         DefineDirectly(driver, 1024, "SYSTEM.DEFAULT.NAMELIST", {2009, 2020}, {},
                        Padded("the default namelist", 64) + Word(1) + Word(48) + Padded("DEFAULT.NAME", 48));
}

// The parameters of a reply, without the dates and times, which change.
std::string Steady(const kjmtest::Reply &r) {
  // Works on a copy, since the summary is made from the reply's own parameter list and the
  // caller's reply must keep its dates. The completion code, the reason and the last-reply mark
  // come through untouched, and the remaining parameters keep their order.
  kjmtest::Reply copy = r;
  std::vector<kjmtest::Parameter> kept;
  for (const kjmtest::Parameter &p : copy.parameters)
    if (p.id != KJCA_ALTERATION_DATE && p.id != KJCA_ALTERATION_TIME) kept.push_back(p);
  copy.parameters = kept;
  return copy.Summary();
}

// ---- processes ----------------------------------------------------------------------

KJM_CHILD(processes) {
  CommandDriver driver;
  // 100 marks a failed set-up; it lies above the number of checks made here, so it can't be
  // mistaken for the count of failures returned at the end.
  if (!Prepare(driver)) return 100;
  Checks checks;
  // The rows build on each other and must stay in this order. P1 has to exist for the 4001 row and
  // the copy. P3 is copied before P1 is changed, so the full inquiry shows P1 with "changed" and
  // type 4 but P3 still with "default env" and type 6. P9 is refused at 257 characters, one more
  // than P2's accepted 256, and so never shows up in P*. The first delete of P3 makes the second
  // one fail and brings the names count from 3 down to 2.
  const std::vector<Case> cases = {
      {"a create takes what it is not given from SYSTEM.DEFAULT.PROCESS",
       Process(KJCMD_CREATE_PROCESS, "P1").Str(KJCA_APPL_ID, "/bin/p1").Str(KJCA_PROCESS_DESC, "first").bytes(),
       "0/0!"},
      {"a create of every attribute with replace",
       Process(KJCMD_CREATE_PROCESS, "P2").Str(KJCA_PROCESS_DESC, "second").Str(KJCA_APPL_ID, std::string(256, 'a'))
           .Str(KJCA_USER_DATA, "u2").Str(KJCA_ENV_DATA, "e2").Int(KJIA_APPL_TYPE, 3).Int(KJIACF_REPLACE, 1).bytes(),
       "0/0!"},
      {"an existing process without replace: 4001", Process(KJCMD_CREATE_PROCESS, "P1").bytes(), "2/4001; 2/3008!"},
      {"a copy takes the other's attributes and its own",
       Copy(KJCMD_COPY_PROCESS, KJCACF_FROM_PROCESS_NAME, "P1", KJCACF_TO_PROCESS_NAME, "P3")
           .Str(KJCA_USER_DATA, "u3").bytes(),
       "0/0!"},
      {"a change", Process(KJCMD_CHANGE_PROCESS, "P1").Str(KJCA_ENV_DATA, "changed").Int(KJIA_APPL_TYPE, 4).bytes(),
       "0/0!"},
      {"a change with force: 3014 naming 1005", Process(KJCMD_CHANGE_PROCESS, "P1").Int(KJIACF_FORCE, 1).bytes(),
       "2/3014 1012=1005; 2/3008!"},
      {"a change of an unknown process: 2085", Process(KJCMD_CHANGE_PROCESS, "NOPE").Str(KJCA_USER_DATA, "x").bytes(),
       "2/2085; 2/3008!"},
      {"an APPLICID longer than 256: 3011",
       Process(KJCMD_CREATE_PROCESS, "P9").Str(KJCA_APPL_ID, std::string(257, 'a')).bytes(),
       "2/3011 1012=2001; 2/3008!"},
      {"every attribute of each process, one reply per process, the last marked",
       Process(KJCMD_INQUIRE_PROCESS, "P*").bytes(),
       "*0/0 2011=\"first\" 2001=\"/bin/p1\" 2021=\"default user\" 2007=\"changed\" 2012=\"P1\" 1=4; "
       "0/0 2011=\"second\" 2001=\"" + std::string(256, 'a') + "\" 2021=\"u2\" 2007=\"e2\" 2012=\"P2\" 1=3; "
       "0/0! 2011=\"first\" 2001=\"/bin/p1\" 2021=\"u3\" 2007=\"default env\" 2012=\"P3\" 1=6"},
      {"a list of attributes returns those and the name",
       Process(KJCMD_INQUIRE_PROCESS, "P2").IntList(KJIACF_PROCESS_ATTRS, {KJCA_USER_DATA, KJIA_APPL_TYPE}).bytes(),
       "0/0! 2021=\"u2\" 2012=\"P2\" 1=3"},
      {"a generic name with a list", Process(KJCMD_INQUIRE_PROCESS, "P*").IntList(KJIACF_PROCESS_ATTRS, {1}).bytes(),
       "0/0 2012=\"P1\" 1=4; 0/0 2012=\"P2\" 1=3; 0/0! 2012=\"P3\" 1=6"},
      {"no process of the name: 2085", Process(KJCMD_INQUIRE_PROCESS, "Q*").bytes(), "2/2085; 2/3008!"},
      {"a queue selector in the list: 2067 naming it",
       Process(KJCMD_INQUIRE_PROCESS, "P1").IntList(KJIACF_PROCESS_ATTRS, {KJCA_Q_DESC}).bytes(),
       "2/2067 1014=2013; 2/3008!"},
      {"the names of a generic name", Process(KJCMD_INQUIRE_PROCESS_NAMES, "P*").bytes(), "0/0! 3012=[3]"},
      {"no names: Count 0", Process(KJCMD_INQUIRE_PROCESS_NAMES, "Z*").bytes(), "0/0! 3012=[0]"},
      {"names with two parameters: 3020",
       Process(KJCMD_INQUIRE_PROCESS_NAMES, "P*").IntList(KJIACF_PROCESS_ATTRS, {1}).bytes(), "2/3020; 2/3008!"},
      {"a delete", Process(KJCMD_DELETE_PROCESS, "P3").bytes(), "0/0!"},
      {"a delete of an unknown process names it for the formatter", Process(KJCMD_DELETE_PROCESS, "P3").bytes(),
       "2/2085 <P3>; 2/3008!", Mode::Formatter},
      {"what is left", Process(KJCMD_INQUIRE_PROCESS_NAMES, "P*").bytes(), "0/0! 3012=[2]"},
  };
  // A failed row does not stop the table, so one early failure can bring others with it; the first
  // one reported is the one to look at.
  for (const Case &c : cases) {
    const Outcome o = driver.Run(c.request, c.mode);
    std::string got = o.Summaries();
    std::string expected = c.expected;
    // Only the inquiry of every attribute has the marker, because its replies carry the alteration
    // date and time, which differ from run to run.
    if (expected[0] == '*') {
      // Dates and times left out, the last set of replies has no final reply of the caller.
      expected.erase(0, 1);
      // The summaries are put together again from the filtered replies, joined by "; " as
      // Summaries() joins them, so the expected text keeps one format for both kinds of row.
      got.clear();
      for (const kjmtest::Reply &r : o.replies) got += (got.empty() ? "" : "; ") + Steady(r);
    }
    checks.Equal(got, expected, std::string(c.what) + "\n  " + o.Transcript());
  }

  // The names inquiry's names, and the dates and times of an inquiry.
  const Outcome names = driver.Run(Process(KJCMD_INQUIRE_PROCESS_NAMES, "P*").bytes(), Mode::CommandQueue);
  // Null when there is no reply at all or the reply lacks the list; the check below tests the
  // pointer before it uses it, so a missing reply is reported with its transcript. The pointer
  // refers into the outcome above, which has to outlive it.
  const kjmtest::Parameter *list = names.replies.empty() ? nullptr : names.replies[0].Find(KJCACF_PROCESS_NAMES);
  // The table's summaries give only the number of names, as in 3012=[2]; this looks at the names
  // themselves. They come back at their full 48 characters, hence the padding, and P3 must be
  // absent after its delete.
  checks.Expect(list != nullptr && list->strings == std::vector<std::string>{Padded("P1", 48), Padded("P2", 48)},
                "the names in order\n  " + names.Transcript());
  const Outcome one = driver.Run(Process(KJCMD_INQUIRE_PROCESS, "P1").bytes(), Mode::CommandQueue);
  // The values Steady leaves out are checked here for their form instead of their content.
  const kjmtest::Parameter *date = one.replies.empty() ? nullptr : one.replies[0].Find(KJCA_ALTERATION_DATE);
  const kjmtest::Parameter *time = one.replies.empty() ? nullptr : one.replies[0].Find(KJCA_ALTERATION_TIME);
  // A date is 12 characters with '-' after a four-digit year, so a ten-character date is followed
  // by two blanks; a time is 8 characters in the form hh.mm.ss. The null tests come first and
  // protect the indexing.
  checks.Expect(date != nullptr && date->text.size() == 12 && date->text[4] == '-' && time != nullptr &&
                    time->text.size() == 8 && time->text[2] == '.',
                "ALTDATE and ALTTIME\n  " + one.Transcript());

  // An APPLICID the interface refuses is named in its error reply.
  kjmtest::RefuseNextServerDefine("P7", KJCA_APPL_ID, KJRCCF_ATTR_VALUE_ERROR);
  // The refusal was armed just before this and is used up by the first define of P7, so nothing
  // may define P7 in between. The request has to go over the command queue, because the fake is
  // loaded into the command server.
  const Outcome refused =
      driver.Run(Process(KJCMD_CREATE_PROCESS, "P7").Str(KJCA_PROCESS_DESC, "d").Str(KJCA_APPL_ID, "bad").bytes(),
                 Mode::CommandQueue);
  // Both DESCR and APPLID were sent, but the fake sets an error only at the index of 2001, so the
  // reply must turn that index back into the right parameter id and must not name 2011.
  checks.Equal(refused.Summaries(), "2/4005 1012=2001; 2/3008!", "a refused APPLICID\n  " + refused.Transcript());
  return checks.failures();
}

// ---- namelists --------------------------------------------------------------------

std::vector<std::string> Names(int count, char fill) {
  // Each name is distinct through its number and filled up to exactly 48 characters: with 'x', N0
  // is followed by 46 of them and N255 by 44. As the fill is not a blank, a name cut short or
  // shifted by one byte would be noticed when the list is read back.
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string n = "N" + std::to_string(i);
    names.push_back(n + std::string(48 - n.size(), fill));
  }
  return names;
}

// The repository sender's latest message: its command, then each parameter as "id=value" or id[count].
std::string RepositoryMessage() {
  const std::string m = kjmtest::ServerRepositoryMessage();
  // Less than a header cannot be parsed. "none" matches no row's expected text, so a recorded call
  // without a usable message fails its step.
  if (m.size() < KJCFH_STRUC_LENGTH) return "none";
  // The sender is handed its message in the reply buffer, with the same header and parameter
  // structures as a reply, so the reply parser can read it.
  const kjmtest::Reply r = kjmtest::ParseReply(m.data(), static_cast<int32_t>(m.size()));
  std::string out = std::to_string(r.header.Command) + ":";
  for (const kjmtest::Parameter &p : r.parameters) {
    out += " " + std::to_string(p.id);
    // Strings appear by id alone, which keeps the dates and times in 2027 and 2028 out of the
    // comparison. Lists show their count and integers their value, so NL1 gives "34: 2009
    // 5500[256] 2027 2028 2010 19=256".
    if (p.type == KJCFT_STRING_LIST)
      out += "[" + std::to_string(p.strings.size()) + "]";
    else if (p.type == KJCFT_INTEGER)
      out += "=" + std::to_string(p.value);
  }
  return out;
}

// Follows each request to two places: the replies on the queue and the message handed to the
// repository sender. The steps come first, then NL1 is read back whole, then the message for the
// delete of NL3 is compared byte by byte.
KJM_CHILD(namelists) {
  CommandDriver driver;
  if (!Prepare(driver)) return 100;
  Checks checks;
  // Kept in a variable because the same list is sent in the first step and compared with what NL1
  // returns after the table.
  const std::vector<std::string> full = Names(256, 'x');
  // The default command queue takes messages of 9000 bytes; 256 names of 48 need an administrator's room.
  if (driver.SetQueueInteger(CommandDriver::kCommandQueue, KJIA_MAX_MSG_LENGTH, 65536) != 0) return 102;
  // There is no mode in this row type: the repository calls are recorded by the fake inside the
  // command server, so every step has to go through the command queue.
  struct Step {
    const char *what;
    std::string request;
    std::string expected;
    std::string repository;  // the sender's latest message after the step, "" for no call
  };
  // These steps also depend on their order. NL2 is refused, which leaves NL1, NL3 and NL4 and
  // makes the names inquiry return 3. NL3 starts with the default's one name, is changed to ONLY,
  // and is then the source of NL4, whose own three names replace the copied one. The number before
  // the colon is the command code in the message, different for create, change, copy and delete.
  // The names travel to the repository under id 5500, but an inquiry returns them under 2020.
  const std::vector<Step> steps = {
      {"256 names of 48 characters with a DESCR",
       Namelist(KJCMD_CREATE_NAMELIST, "NL1").Str(KJCA_NAMELIST_DESC, "full").StrList(KJCA_NAMES, full, 48).bytes(),
       "0/0!", "34: 2009 5500[256] 2027 2028 2010 19=256"},
      {"258 names: the unpacker's internal error",
       Namelist(KJCMD_CREATE_NAMELIST, "NL2").Str(KJCA_NAMELIST_DESC, "over").StrList(KJCA_NAMES, Names(258, 'y'), 48)
           .bytes(),
       "2/2195 1013=327683; 2/3008!", ""},
      {"a create takes the default namelist's names", Namelist(KJCMD_CREATE_NAMELIST, "NL3").bytes(), "0/0!",
       "34: 2009 5500[1] 2027 2028 2010 19=1"},
      {"NAMES as one string is a list of one",
       Namelist(KJCMD_CHANGE_NAMELIST, "NL3").Str(KJCA_NAMES, "ONLY").bytes(), "0/0!",
       "32: 2009 5500[1] 2027 2028 2010 19=1"},
      {"a copy with names of its own",
       Copy(KJCMD_COPY_NAMELIST, KJCACF_FROM_NAMELIST_NAME, "NL3", KJCACF_TO_NAMELIST_NAME, "NL4")
           .StrList(KJCA_NAMES, {"A", "B", "C"}, 1).Int(KJIACF_REPLACE, 1).bytes(),
       "0/0!", "33: 2009 5500[3] 2027 2028 2010 19=3"},
      {"a change of an unknown namelist tells nothing",
       Namelist(KJCMD_CHANGE_NAMELIST, "NOPE").Str(KJCA_NAMELIST_DESC, "x").bytes(), "2/2085; 2/3008!", ""},
      {"a list where the namelist's names are asked for: exactly NAMCOUNT of them",
       Namelist(KJCMD_INQUIRE_NAMELIST, "NL4").IntList(KJIACF_NAMELIST_ATTRS, {KJCA_NAMES, KJIA_NAME_COUNT}).bytes(),
       "0/0! 2020=[3] 2010=\"NL4\" 19=3", ""},
      {"a namelist's names inquiry", Namelist(KJCMD_INQUIRE_NAMELIST_NAMES, "NL*").bytes(), "0/0! 3013=[3]", ""},
      {"a generic name: one reply per namelist, the last marked",
       Namelist(KJCMD_INQUIRE_NAMELIST, "NL*").IntList(KJIACF_NAMELIST_ATTRS, {KJIA_NAME_COUNT}).bytes(),
       "0/0 2010=\"NL1\" 19=256; 0/0 2010=\"NL3\" 19=1; 0/0! 2010=\"NL4\" 19=3", ""},
      {"none of the name", Namelist(KJCMD_INQUIRE_NAMELIST_NAMES, "XX*").bytes(), "0/0! 3013=[0]", ""},
      {"a delete: 35 with the name and an empty list", Namelist(KJCMD_DELETE_NAMELIST, "NL4").bytes(), "0/0!",
       "35: 2010 5500[0]"},
      {"a delete of one that is gone: 2085, nothing told", Namelist(KJCMD_DELETE_NAMELIST, "NL4").bytes(),
       "2/2085; 2/3008!", ""},
  };
  for (const Step &s : steps) {
    // Must come before the request: otherwise a refused step, which expects "", would find the
    // call recorded for an earlier step.
    kjmtest::ForgetServerRepositoryCalls();
    const Outcome o = driver.Run(s.request, Mode::CommandQueue);
    checks.Equal(o.Summaries(), s.expected, std::string(s.what) + "\n  " + o.Transcript());
    // The recorded calls decide first; the message is looked at only when there was a call, so a
    // step that told the repository nothing compares as an empty string.
    checks.Equal(kjmtest::ServerRepositoryCalls().empty() ? "" : RepositoryMessage(), s.repository,
                 std::string(s.what) + ": the repository");
  }

  // The whole namelist read back: DESCR, NAMES, ALTDATE, ALTTIME, the name, NAMCOUNT, the names as given.
  const Outcome o = driver.Run(Namelist(KJCMD_INQUIRE_NAMELIST, "NL1").bytes(), Mode::CommandQueue);
  checks.Expect(o.replies.size() == 1, "one reply\n  " + o.Transcript());
  // The check above only records a failure and goes on, so the indexing needs this guard of its
  // own.
  if (!o.replies.empty()) {
    const kjmtest::Reply &r = o.replies[0];
    // Ids only, each followed by a blank, which is why the expected text ends with one.
    std::string ids;
    for (const kjmtest::Parameter &p : r.parameters) ids += std::to_string(p.id) + " ";
    checks.Equal(ids, "2009 2020 2027 2028 2010 19 ", "the order of the attributes");
    const kjmtest::Parameter *names = r.Find(KJCA_NAMES);
    // Compares count, order and all 48 characters of each name, where the table saw only the
    // count.
    checks.Expect(names != nullptr && names->strings == full, "the 256 names as given");
    const kjmtest::Parameter *count = r.Find(KJIA_NAME_COUNT);
    checks.Expect(count != nullptr && count->value == 256, "NAMCOUNT 256");
    // The first 20 characters end inside the next id, 2020, so this checks the completion code,
    // the last-reply mark and DESCR, and stays independent of how the names are summarised.
    checks.Equal(Steady(r).substr(0, 20), "0/0! 2009=\"full\" 202", "DESCR");
  }

  // The delete message exactly: a string of 68 bytes, an empty list of 24.
  driver.Run(Namelist(KJCMD_DELETE_NAMELIST, "NL3").bytes(), Mode::CommandQueue);
  // The table's last message was also a delete, for NL4, and has the same shape; the name NL3 is
  // what shows that this message belongs to the delete just run.
  const std::string m = kjmtest::ServerRepositoryMessage();
  // The string has five words before its text, 5 × 4 + 48 = 68. The list has six words and no
  // text, 6 × 4 = 24, and still gives 48 as the length of a name although its count is 0.
  const std::string expected = Word(KJCFT_STRING) + Word(68) + Word(KJCA_NAMELIST_NAME) + Word(0) + Word(48) +
                               Padded("NL3", 48) + Word(KJCFT_STRING_LIST) + Word(24) + Word(5500) + Word(0) +
                               Word(0) + Word(48);
  // The size, header plus 68 + 24 = 92, is tested first, so substr is never asked to start beyond
  // the end of a short message.
  checks.Expect(m.size() == KJCFH_STRUC_LENGTH + 92 && m.substr(KJCFH_STRUC_LENGTH) == expected,
                "the delete's two parameters, " + std::to_string(m.size()) + " bytes");
  return checks.failures();
}

// ---- bad requests across the fifteen processors ------------------------------------

std::string Structure(int32_t type, int32_t length, int32_t id, const std::string &rest) {
  // The length is written as given and not worked out from the rest, so the caller must count it:
  // the row with type 99 passes 16 for three words and one more word of content.
  return Word(type) + Word(length) + Word(id) + rest;
}

// Sends each processor requests it must refuse, then inquires the objects those requests aimed at.
// A refusal is one or more replies with the reason, followed by the final 3008; a copy with both
// names in the wrong place gets a 3035 for each.
KJM_CHILD(bad_requests) {
  CommandDriver driver;
  if (!Prepare(driver)) return 100;
  Checks checks;
  // The targets the rows aim at. The closing inquiries ask for P* and N* and accept only PB and NB
  // with DESCR "kept", so they notice a changed attribute, a delete that went through and a copy
  // that left a PC or NC behind.
  if (driver.Run(Process(KJCMD_CREATE_PROCESS, "PB").Str(KJCA_PROCESS_DESC, "kept").bytes(), Mode::CommandQueue)
              .compCode != 0 ||
      driver.Run(Namelist(KJCMD_CREATE_NAMELIST, "NB").Str(KJCA_NAMELIST_DESC, "kept").bytes(), Mode::CommandQueue)
              .compCode != 0)
    return 101;
  // Count() sets the number in the header without adding structures, and the processors answer
  // 3020 from that number before they miss the parameters. The values are one above each limit:
  // create process takes a name, five attributes and replace, 7 in all, so 8 is refused; change
  // has no replace and fails at 7, copy has a second name and fails at 9. Trailing(Word(0)) leaves
  // four bytes after the last counted parameter, which must give 3016 before the otherwise valid
  // request is carried out.
  const std::vector<Case> cases = {
      // too few
      {"create process, none", RequestBuilder(KJCMD_CREATE_PROCESS).bytes(), "2/3019; 2/3008!"},
      {"change process, none", RequestBuilder(KJCMD_CHANGE_PROCESS).bytes(), "2/3019; 2/3008!"},
      {"copy process, one", Process(KJCMD_COPY_PROCESS, "PB").bytes(), "2/3019; 2/3008!"},
      {"delete process, none", RequestBuilder(KJCMD_DELETE_PROCESS).bytes(), "2/3019; 2/3008!"},
      {"inquire process, none", RequestBuilder(KJCMD_INQUIRE_PROCESS).bytes(), "2/3019; 2/3008!"},
      {"process names, none", RequestBuilder(KJCMD_INQUIRE_PROCESS_NAMES).bytes(), "2/3019; 2/3008!"},
      {"create namelist, none", RequestBuilder(KJCMD_CREATE_NAMELIST).bytes(), "2/3019; 2/3008!"},
      {"change namelist, none", RequestBuilder(KJCMD_CHANGE_NAMELIST).bytes(), "2/3019; 2/3008!"},
      {"copy namelist, one", Namelist(KJCMD_COPY_NAMELIST, "NB").bytes(), "2/3019; 2/3008!"},
      {"delete namelist, none", RequestBuilder(KJCMD_DELETE_NAMELIST).bytes(), "2/3019; 2/3008!"},
      {"inquire namelist, none", RequestBuilder(KJCMD_INQUIRE_NAMELIST).bytes(), "2/3019; 2/3008!"},
      {"namelist names, none", RequestBuilder(KJCMD_INQUIRE_NAMELIST_NAMES).bytes(), "2/3019; 2/3008!"},
      // The queue manager's processors take no parameter at all, so only a negative count is too few. The
      // server refuses such a header before any processor (3006, its one reply), so the processors' own
      // check is reached from the script engine's side only.
      {"change queue manager, -5", RequestBuilder(KJCMD_CHANGE_Q_MGR).Count(-5).bytes(), "2/3019; 2/3008!",
       Mode::Server},
      {"inquire queue manager, -5", RequestBuilder(KJCMD_INQUIRE_Q_MGR).Count(-5).bytes(), "2/3019; 2/3008!",
       Mode::Server},
      {"ping queue manager, -5", RequestBuilder(KJCMD_PING_Q_MGR).Count(-5).bytes(), "2/3019; 2/3008!", Mode::Server},
      {"ping queue manager, -5, through the server", RequestBuilder(KJCMD_PING_Q_MGR).Count(-5).bytes(), "2/3006!"},
      // too many
      {"create process, 8", Process(KJCMD_CREATE_PROCESS, "PB").Count(8).bytes(), "2/3020; 2/3008!"},
      {"change process, 7", Process(KJCMD_CHANGE_PROCESS, "PB").Count(7).bytes(), "2/3020; 2/3008!"},
      {"copy process, 9", Process(KJCMD_COPY_PROCESS, "PB").Count(9).bytes(), "2/3020; 2/3008!"},
      {"delete process, 2", Process(KJCMD_DELETE_PROCESS, "PB").Int(KJIACF_PURGE, 1).bytes(), "2/3020; 2/3008!"},
      {"inquire process, 3", Process(KJCMD_INQUIRE_PROCESS, "PB").Count(3).bytes(), "2/3020; 2/3008!"},
      {"create namelist, 5", Namelist(KJCMD_CREATE_NAMELIST, "NB").Count(5).bytes(), "2/3020; 2/3008!"},
      {"change namelist, 4", Namelist(KJCMD_CHANGE_NAMELIST, "NB").Count(4).bytes(), "2/3020; 2/3008!"},
      {"copy namelist, 6", Namelist(KJCMD_COPY_NAMELIST, "NB").Count(6).bytes(), "2/3020; 2/3008!"},
      {"delete namelist, 2", Namelist(KJCMD_DELETE_NAMELIST, "NB").Count(2).bytes(), "2/3020; 2/3008!"},
      {"inquire namelist, 3", Namelist(KJCMD_INQUIRE_NAMELIST, "NB").Count(3).bytes(), "2/3020; 2/3008!"},
      {"namelist names, 2", Namelist(KJCMD_INQUIRE_NAMELIST_NAMES, "NB").Count(2).bytes(), "2/3020; 2/3008!"},
      {"change queue manager, 24", RequestBuilder(KJCMD_CHANGE_Q_MGR).Count(24).bytes(), "2/3020; 2/3008!"},
      {"inquire queue manager, 2",
       RequestBuilder(KJCMD_INQUIRE_Q_MGR).IntList(KJIACF_Q_MGR_ATTRS, {2014}).IntList(KJIACF_Q_MGR_ATTRS, {2015})
           .bytes(),
       "2/3020; 2/3008!"},
      {"ping queue manager, 1", RequestBuilder(KJCMD_PING_Q_MGR).Int(KJIACF_FORCE, 1).bytes(), "2/3020; 2/3008!"},
      // out of order
      {"copy process, the names the other way round",
       Copy(KJCMD_COPY_PROCESS, KJCACF_TO_PROCESS_NAME, "PC", KJCACF_FROM_PROCESS_NAME, "PB").bytes(),
       "2/3035 1012=3003; 2/3035 1012=3004; 2/3008!"},
      {"copy namelist, the names the other way round",
       Copy(KJCMD_COPY_NAMELIST, KJCACF_TO_NAMELIST_NAME, "NC", KJCACF_FROM_NAMELIST_NAME, "NB").bytes(),
       "2/3035 1012=3005; 2/3035 1012=3006; 2/3008!"},
      {"change process, an attribute before the name",
       RequestBuilder(KJCMD_CHANGE_PROCESS).Str(KJCA_PROCESS_DESC, "new").Str(KJCA_PROCESS_NAME, "PB", 48).bytes(),
       "2/3015 1012=2011; 2/3008!"},
      {"inquire namelist, the list before the name",
       RequestBuilder(KJCMD_INQUIRE_NAMELIST).IntList(KJIACF_NAMELIST_ATTRS, {19}).Str(KJCA_NAMELIST_NAME, "NB", 48)
           .bytes(),
       "2/3013 1012=1004; 2/3008!"},
      // repeated
      {"change process, DESCR twice",
       Process(KJCMD_CHANGE_PROCESS, "PB").Str(KJCA_PROCESS_DESC, "a").Str(KJCA_PROCESS_DESC, "b").bytes(),
       "2/3018 1012=2011; 2/3008!"},
      {"change namelist, DESCR twice",
       Namelist(KJCMD_CHANGE_NAMELIST, "NB").Str(KJCA_NAMELIST_DESC, "a").Str(KJCA_NAMELIST_DESC, "b").bytes(),
       "2/3018 1012=2009; 2/3008!"},
      {"create process, APPLTYPE twice",
       Process(KJCMD_CREATE_PROCESS, "PB").Int(KJIA_APPL_TYPE, 1).Int(KJIA_APPL_TYPE, 2).Int(KJIACF_REPLACE, 1).bytes(),
       "2/3017 1012=1; 2/3008!"},
      {"inquire process, a selector twice",
       Process(KJCMD_INQUIRE_PROCESS, "PB").IntList(KJIACF_PROCESS_ATTRS, {1, 1}).bytes(),
       "2/3026 1014=1; 2/3008!"},
      {"change queue manager, TRIGINT twice",
       RequestBuilder(KJCMD_CHANGE_Q_MGR).Int(KJIA_TRIGGER_INTERVAL, 5).Int(KJIA_TRIGGER_INTERVAL, 6).bytes(),
       "2/3017 1012=25; 2/3008!"},
      {"copy namelist, NAMES twice",
       Copy(KJCMD_COPY_NAMELIST, KJCACF_FROM_NAMELIST_NAME, "NB", KJCACF_TO_NAMELIST_NAME, "NC")
           .StrList(KJCA_NAMES, {"A"}, 1).StrList(KJCA_NAMES, {"B"}, 1).bytes(),
       "2/3018 1012=2020; 2/3008!"},
      {"inquire queue manager, a selector twice",
       RequestBuilder(KJCMD_INQUIRE_Q_MGR).IntList(KJIACF_Q_MGR_ATTRS, {2014, 2014}).bytes(), "2/3026 1014=2014; 2/3008!"},
      // unknown
      {"process names, an integer for the name", RequestBuilder(KJCMD_INQUIRE_PROCESS_NAMES).Int(KJIA_APPL_TYPE, 1)
                                                     .bytes(),
       "2/3014 1012=1; 2/3008!"},
      {"delete process, a namelist's name", Namelist(KJCMD_DELETE_PROCESS, "NB").bytes(), "2/3015 1012=2010; 2/3008!"},
      {"create namelist, a process's DESCR",
       Namelist(KJCMD_CREATE_NAMELIST, "NB").Str(KJCA_PROCESS_DESC, "x").Int(KJIACF_REPLACE, 1).bytes(),
       "2/3015 1012=2011; 2/3008!"},
      {"change namelist, force", Namelist(KJCMD_CHANGE_NAMELIST, "NB").Int(KJIACF_FORCE, 1).bytes(),
       "2/3014 1012=1005; 2/3008!"},
      {"copy process, a queue's MAXDEPTH",
       Copy(KJCMD_COPY_PROCESS, KJCACF_FROM_PROCESS_NAME, "PB", KJCACF_TO_PROCESS_NAME, "PC").Int(15, 5).bytes(),
       "2/3014 1012=15; 2/3008!"},
      {"inquire namelist, a process selector",
       Namelist(KJCMD_INQUIRE_NAMELIST, "NB").IntList(KJIACF_NAMELIST_ATTRS, {KJCA_APPL_ID}).bytes(),
       "2/2067 1014=2001; 2/3008!"},
      {"inquire process, the namelist's list",
       Process(KJCMD_INQUIRE_PROCESS, "PB").IntList(KJIACF_NAMELIST_ATTRS, {1}).bytes(), "2/3047 1012=1004; 2/3008!"},
      {"change queue manager, QMNAME", RequestBuilder(KJCMD_CHANGE_Q_MGR).Str(KJCA_Q_MGR_NAME, "OTHER", 48).bytes(),
       "2/3015 1012=2015; 2/3008!"},
      {"inquire queue manager, a process selector",
       RequestBuilder(KJCMD_INQUIRE_Q_MGR).IntList(KJIACF_Q_MGR_ATTRS, {KJCA_APPL_ID}).bytes(),
       "2/2067 1014=2001; 2/3008!"},
      {"delete namelist, an unknown structure type",
       RequestBuilder(KJCMD_DELETE_NAMELIST).Raw(Structure(99, 16, 2010, Word(0))).bytes(),
       "2/3013 1012=2010; 2/3008!"},
      // bytes left over
      {"create process", Process(KJCMD_CREATE_PROCESS, "PB").Str(KJCA_PROCESS_DESC, "new").Trailing(Word(0)).bytes(),
       "2/3016; 2/3008!"},
      {"change process", Process(KJCMD_CHANGE_PROCESS, "PB").Str(KJCA_PROCESS_DESC, "new").Trailing(Word(0)).bytes(),
       "2/3016; 2/3008!"},
      {"copy process",
       Copy(KJCMD_COPY_PROCESS, KJCACF_FROM_PROCESS_NAME, "PB", KJCACF_TO_PROCESS_NAME, "PC").Trailing(Word(0)).bytes(),
       "2/3016; 2/3008!"},
      {"delete process", Process(KJCMD_DELETE_PROCESS, "PB").Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      {"inquire process", Process(KJCMD_INQUIRE_PROCESS, "PB").Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      {"process names", Process(KJCMD_INQUIRE_PROCESS_NAMES, "PB").Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      {"create namelist",
       Namelist(KJCMD_CREATE_NAMELIST, "NB").Str(KJCA_NAMELIST_DESC, "new").Int(KJIACF_REPLACE, 1).Trailing(Word(0))
           .bytes(),
       "2/3016; 2/3008!"},
      {"change namelist",
       Namelist(KJCMD_CHANGE_NAMELIST, "NB").Str(KJCA_NAMELIST_DESC, "new").Trailing(Word(0)).bytes(),
       "2/3016; 2/3008!"},
      {"copy namelist",
       Copy(KJCMD_COPY_NAMELIST, KJCACF_FROM_NAMELIST_NAME, "NB", KJCACF_TO_NAMELIST_NAME, "NC").Trailing(Word(0))
           .bytes(),
       "2/3016; 2/3008!"},
      {"delete namelist", Namelist(KJCMD_DELETE_NAMELIST, "NB").Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      {"inquire namelist", Namelist(KJCMD_INQUIRE_NAMELIST, "NB").Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      {"namelist names", Namelist(KJCMD_INQUIRE_NAMELIST_NAMES, "NB").Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      {"change queue manager",
       RequestBuilder(KJCMD_CHANGE_Q_MGR).Str(KJCA_Q_MGR_DESC, "new").Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      {"inquire queue manager", RequestBuilder(KJCMD_INQUIRE_Q_MGR).Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      {"ping queue manager", RequestBuilder(KJCMD_PING_Q_MGR).Trailing(Word(0)).bytes(), "2/3016; 2/3008!"},
      // and nothing was changed, copied or deleted
      {"the process as it was",
       Process(KJCMD_INQUIRE_PROCESS, "P*").IntList(KJIACF_PROCESS_ATTRS, {KJCA_PROCESS_DESC, KJIA_APPL_TYPE}).bytes(),
       "0/0! 2011=\"kept\" 2012=\"PB\" 1=6"},
      {"the namelist as it was",
       Namelist(KJCMD_INQUIRE_NAMELIST, "N*").IntList(KJIACF_NAMELIST_ATTRS, {KJCA_NAMELIST_DESC}).bytes(),
       "0/0! 2009=\"kept\" 2010=\"NB\""},
      {"the queue manager as it was",
       RequestBuilder(KJCMD_INQUIRE_Q_MGR).IntList(KJIACF_Q_MGR_ATTRS, {KJCA_Q_MGR_DESC, KJIA_TRIGGER_INTERVAL}).bytes(),
       "*unchanged"},
  };
  for (const Case &c : cases) {
    const Outcome o = driver.Run(c.request, c.mode);
    // The queue manager's own description and trigger interval are not fixed by this test, so
    // there is no text to compare; the row asks only that the refused values did not get in.
    if (c.expected == "*unchanged") {
      // "new" is the description from the bytes-left-over row, 5 and 6 are the intervals from the
      // repeated TRIGINT row. The reply count and the null tests come first because the later
      // terms use what they protect. The description must not begin with "new", so trailing blanks
      // in the reply make no difference.
      const bool kept = o.replies.size() == 1 && o.replies[0].Find(KJCA_Q_MGR_DESC) != nullptr &&
                        o.replies[0].Find(KJCA_Q_MGR_DESC)->text.find("new") != 0 &&
                        o.replies[0].Find(KJIA_TRIGGER_INTERVAL) != nullptr &&
                        o.replies[0].Find(KJIA_TRIGGER_INTERVAL)->value != 5 &&
                        o.replies[0].Find(KJIA_TRIGGER_INTERVAL)->value != 6;
      checks.Expect(kept, std::string(c.what) + "\n  " + o.Transcript());
      continue;
    }
    checks.Equal(o.Summaries(), c.expected, std::string(c.what) + "\n  " + o.Transcript());
  }
  return checks.failures();
}

// ---- a damaged process --------------------------------------------------------------

// Defined through the processors in the child itself: the server is not started before the damage.
KJM_CHILD(define_damage_candidates) {
  CommandDriver driver;
  if (!Prepare(driver)) return 100;
  // Three processes, so that the one damaged later, DMG3, is the last that DMG* finds, with two
  // sound ones before it.
  for (const char *p : {"DMG1", "DMG2", "DMG3"})
    if (driver.Run(Process(KJCMD_CREATE_PROCESS, p).Str(KJCA_PROCESS_DESC, p).bytes()).compCode != 0) return 101;
  return 0;
}

// Runs after the restart and needs only a connection: the default objects and the three processes
// were defined by the earlier child and are kept by the queue manager.
KJM_CHILD(inquire_damaged) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // Asking for attribute 1 alone keeps dates and times out of the replies, so the summaries can be
  // compared as they are.
  const Outcome o = driver.Run(Process(KJCMD_INQUIRE_PROCESS, "DMG*").IntList(KJIACF_PROCESS_ATTRS, {1}).bytes(),
                               Mode::CommandQueue);
  // DMG1 and DMG2 are answered normally and without the last-reply mark. DMG3 gets 2101 together
  // with its name, so the caller learns which process failed, and the mark moves to the closing
  // 3008.
  checks.Equal(o.Summaries(), "0/0 2012=\"DMG1\" 1=6; 0/0 2012=\"DMG2\" 1=6; 2/2101 2012=\"DMG3\"; 2/3008!",
               o.Transcript());
  return checks.failures();
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ProcessNamelistCommands : public kjmtest::CommandServerFixture {};

TEST_F(ProcessNamelistCommands, ProcessesAreCreatedCopiedChangedInquiredAndDeleted) {
  Create();
  Start();
  StartServer();
  // The text must match the name given to KJM_CHILD. The child connects to the queue manager and
  // sends to the server's queue, so both have to be running by now, and the server is ended before
  // the queue manager.
  RunChild("processes");
  EndServer();
  End();
}

TEST_F(ProcessNamelistCommands, NamelistsCarryTheirNamesAndEveryChangeReachesTheRepositorySender) {
  // Announced before anything runs, because the step that creates NL2 makes the server write this
  // report.
  ExpectFfst("PC005003");  // the unpacker's report of 258 names that do not fit
  Create();
  Start();
  StartServer();
  RunChild("namelists");
  EndServer();
  End();
}

TEST_F(ProcessNamelistCommands, EveryProcessorAnswersABadRequestWithItsReasonAndChangesNothing) {
  // A new queue manager matters here: the closing inquiries expect P* and N* to match nothing but
  // the child's own two objects.
  Create();
  Start();
  StartServer();
  RunChild("bad_requests");
  EndServer();
  End();
}

TEST_F(ProcessNamelistCommands, ADamagedLastProcessIsNamedAndTheSetEndsWith3008) {
  AllowFfst("AO069004");  // the catalogue's report of the process file it cannot read
  Create();
  Start();
  // No command server is running yet; this child's requests go through the processors in its own
  // process.
  RunChild("define_damage_candidates");
  End();
  // The process file overwritten in its middle while the queue manager is down.
  const std::string file = path(std::string("qmgrs/") + kjmtest::kDir + "/procdef/DMG3");
  std::string bytes = kjmtest::ReadFile(file);
  // A fatal assertion leaves the test at once, so the loop below never writes past the end of a
  // short or empty file.
  ASSERT_GT(bytes.size(), 200u) << file;
  // Bytes 0 to 199 are replaced and the rest is written back as it was, so the file keeps its
  // length and only its content is wrong.
  for (size_t i = 0; i < 200; ++i) bytes[i] = static_cast<char>(0xA5);
  kjmtest::WriteFile(file, bytes);
  // Started again only after the file is written, so the inquiry meets the damaged content; the
  // server follows, as the inquiry goes through its queue.
  Start();
  StartServer();
  RunChild("inquire_damaged");
  EndServer();
  End();
}

}  // namespace
