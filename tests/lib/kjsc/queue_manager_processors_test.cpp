// The queue manager commands as requests on the command queue of a running
// command server, the replies read off the reply queue: inquire (every
// attribute, a list, the name always), change (what the queue manager refuses,
// and the repository role the repository is told of, as the fake preloaded
// into the server records it) and ping.
#include <string>
#include <vector>

#include "command_driver.h"
#include "command_server_fixture.h"

namespace {

using kjmtest::Checks;
using kjmtest::CommandDriver;
using kjmtest::Mode;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::RequestBuilder;
using kjmtest::Word;

// Unlike the queue requests, these two begin with no parameter at all. Sent as they stand they are
// valid: the change alters nothing and the inquiry asks for every attribute.
RequestBuilder Change() { return RequestBuilder(KJCMD_CHANGE_Q_MGR); }
RequestBuilder Inquire() { return RequestBuilder(KJCMD_INQUIRE_Q_MGR); }

// The parameter identifiers of a reply, in order.
std::string Ids(const kjmtest::Reply &r) {
  // Each identifier is followed by a blank, the last one too, so the expected strings must end in
  // a blank.
  std::string ids;
  for (const kjmtest::Parameter &p : r.parameters) ids += std::to_string(p.id) + " ";
  return ids;
}

KJM_CHILD(queue_manager) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // The 34 identifiers in reply order, 15 of character attributes and then 19 of integer ones. The
  // order is compared as well as the set, so a new attribute belongs here at the place where the
  // reply carries it.
  const std::string all =
      "2014 2006 2025 2026 2033 2034 2035 2036 2003 2015 2004 2005 2027 2028 2032 "
      "25 11 33 47 48 49 50 53 52 55 56 58 13 2 14 31 32 30 34 ";

  // The inquiry: every attribute, a list and the name, [1009].
  struct Inquiry {
    const char *what;
    std::string request;
    std::string ids;
  };
  // The name, 2015, is added to a list that does not ask for it and stands where the full set has
  // it: after 2014, but before 13 and 2.
  const std::vector<Inquiry> inquiries = {
      {"no parameter: all 34", Inquire().bytes(), all},
      {"[1009]: all 34", Inquire().IntList(KJIACF_Q_MGR_ATTRS, {KJIACF_ALL}).bytes(), all},
      {"[2014]: DESCR and QMNAME", Inquire().IntList(KJIACF_Q_MGR_ATTRS, {KJCA_Q_MGR_DESC}).bytes(), "2014 2015 "},
      {"[13, 2]", Inquire().IntList(KJIACF_Q_MGR_ATTRS, {KJIA_MAX_MSG_LENGTH, KJIA_CODED_CHAR_SET_ID}).bytes(),
       "2015 13 2 "},
  };
  for (const Inquiry &q : inquiries) {
    const Outcome o = driver.Run(q.request, Mode::CommandQueue);
    const bool one = o.replies.size() == 1 && o.replies[0].header.Control == KJCFC_LAST &&
                     o.replies[0].header.CompCode == 0;
    // The identifiers are compared just for a single good reply, which also keeps the subscript
    // away from an empty set.
    checks.Expect(one, std::string(q.what) + ": one data reply, the last\n  " + o.Transcript());
    if (one) checks.Equal(Ids(o.replies[0]), q.ids, q.what);
  }
  // Asking for the name outright must not give it twice, once for the list and once as the
  // attribute that is always there.
  const Outcome named = driver.Run(Inquire().IntList(KJIACF_Q_MGR_ATTRS, {KJCA_Q_MGR_NAME}).bytes(), Mode::CommandQueue);
  checks.Equal(named.Summaries(), "0/0! 2015=\"" + std::string(kjmtest::kQM) + "\"", "the queue manager's name");

  // The steps run in order against one queue manager and build on each other, so moving one can
  // change what a later one expects. An empty calls string means that the repository must not be
  // told anything.
  struct Step {
    const char *what;
    std::string request;
    std::string expected;
    std::string calls;  // what the repository was handed
  };
  // Taking up a role gives a notify and a send of 1011, giving it up just a send of 1012. REPOS is
  // blanked before REPOSNL is set, so that step starts from no role. The refused changes ask for
  // interval 5, length 100 and CLC, while the accepted one sets interval 7, so the later inquiry
  // can tell them apart.
  const std::vector<Step> steps = {
      {"a change of nothing succeeds and tells nothing", Change().bytes(), "0/0!", ""},
      {"a DESCR", Change().Str(KJCA_Q_MGR_DESC, "the queue manager").bytes(), "0/0!", ""},
      {"read back", Inquire().IntList(KJIACF_Q_MGR_ATTRS, {KJCA_Q_MGR_DESC}).bytes(),
       "0/0! 2014=\"the queue manager\" 2015=\"" + std::string(kjmtest::kQM) + "\"", ""},
      {"REPOS from blank to a cluster: 1011", Change().Str(KJCA_REPOSITORY_NAME, "CLA").bytes(), "0/0!",
       "notify 1011; send 1011"},
      {"the same REPOS again: nothing", Change().Str(KJCA_REPOSITORY_NAME, "CLA").bytes(), "0/0!", ""},
      {"REPOS from one cluster to another: 1011", Change().Str(KJCA_REPOSITORY_NAME, "CLB").bytes(), "0/0!",
       "notify 1011; send 1011"},
      {"REPOS to blank: 1012", Change().Str(KJCA_REPOSITORY_NAME, " ").bytes(), "0/0!", "send 1012"},
      {"REPOSNL from blank: 1011", Change().Str(KJCA_REPOSITORY_NAMELIST, "NL").bytes(), "0/0!",
       "notify 1011; send 1011"},
      {"REPOSNL to blank: 1012", Change().Str(KJCA_REPOSITORY_NAMELIST, " ").bytes(), "0/0!", "send 1012"},
      {"a code page the queue manager refuses: 3086", Change().Int(KJIA_CODED_CHAR_SET_ID, 99999).bytes(),
       "2/3086; 2/3008!", ""},
      {"an attribute value it refuses: one reply naming the selector",
       Change().Int(KJIA_TRIGGER_INTERVAL, 5).Int(KJIA_MAX_MSG_LENGTH, 100).bytes(), "2/4005 1012=13; 2/3008!", ""},
      {"a refused change tells the repository nothing",
       Change().Str(KJCA_REPOSITORY_NAME, "CLC").Int(KJIA_MAX_MSG_LENGTH, 100).bytes(), "2/4005 1012=13; 2/3008!",
       ""},
      {"force is accepted", Change().Int(KJIACF_FORCE, 1).Int(KJIA_TRIGGER_INTERVAL, 7).bytes(), "0/0!", ""},
      {"nothing of the refused changes was made",
       Inquire().IntList(KJIACF_Q_MGR_ATTRS, {KJIA_TRIGGER_INTERVAL, KJIA_MAX_MSG_LENGTH, KJCA_REPOSITORY_NAME}).bytes(),
       "*", ""},
      {"ping", RequestBuilder(KJCMD_PING_Q_MGR).bytes(), "0/0!", ""},
      {"ping with a parameter: 3020", RequestBuilder(KJCMD_PING_Q_MGR).Int(KJIACF_FORCE, 1).bytes(), "2/3020; 2/3008!",
       ""},
      {"ping with 4 bytes after the header: 3016", RequestBuilder(KJCMD_PING_Q_MGR).Trailing(Word(0)).bytes(),
       "2/3016; 2/3008!", ""},
  };
  for (const Step &s : steps) {
    // Clears the record before each request, so the calls compared below belong to this step;
    // otherwise the 1011 of one change would be counted against the next step too.
    kjmtest::ForgetServerRepositoryCalls();
    const Outcome o = driver.Run(s.request, Mode::CommandQueue);
    // The "*" step has no fixed summary, because the length in force is not known here, just that
    // it is not the refused 100. The interval must be 7, from the accepted change, and the
    // repository name blank.
    if (s.expected == "*") {
      const kjmtest::Parameter *trigger = o.replies.empty() ? nullptr : o.replies[0].Find(KJIA_TRIGGER_INTERVAL);
      const kjmtest::Parameter *length = o.replies.empty() ? nullptr : o.replies[0].Find(KJIA_MAX_MSG_LENGTH);
      const kjmtest::Parameter *repos = o.replies.empty() ? nullptr : o.replies[0].Find(KJCA_REPOSITORY_NAME);
      checks.Expect(trigger != nullptr && trigger->value == 7 && length != nullptr && length->value != 100 &&
                        repos != nullptr && repos->text.find_first_not_of(' ') == std::string::npos,
                    std::string(s.what) + "\n  " + o.Transcript());
    } else {
      checks.Equal(o.Summaries(), s.expected, std::string(s.what) + "\n  " + o.Transcript());
    }
    checks.Equal(kjmtest::ServerRepositoryCalls(), s.calls, std::string(s.what) + ": the repository");
  }
  return checks.failures();
}

class QueueManagerProcessors : public kjmtest::CommandServerFixture {};

// The command server needs a running queue manager, so it starts after Start() and ends before
// End().
TEST_F(QueueManagerProcessors, InquireChangeAndPingTheQueueManagerAndTellTheRepositoryOfItsRole) {
  Create();
  Start();
  StartServer();
  RunChild("queue_manager");
  EndServer();
  End();
}

}  // namespace
