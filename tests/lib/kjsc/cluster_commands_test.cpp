// Repository requests and the cluster commands. Changes of clustered queues,
// namelists, channels and the queue manager's repository role, and the four
// cluster request commands, leave their requests on
// SYSTEM.CLUSTER.COMMAND.QUEUE, where the tests get them and read them field
// by field. The requests go through a running command server, Inquire
// Cluster Queue Manager against the queue manager's cache before it is ready
// for readers and against one the test fills.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "command_driver.h"
#include "command_server_fixture.h"
#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
#include "repository_notification.h"

namespace {

using kjmtest::Checks;
using kjmtest::CommandDriver;
using kjmtest::Message;
using kjmtest::Mode;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::RequestBuilder;

// The children drain this queue before their first command and after each step, so that the
// requests they read belong to the step just run.
constexpr const char *kRequestQueue = "SYSTEM.CLUSTER.COMMAND.QUEUE";

// One structure of a request: its type, length and identifier, where it starts.
struct Structure {
  // The offset counts from the start of the message. The fields after type, length and identifier
  // are therefore read at at + 12 and beyond.
  int32_t type, length, id, at;
};
// Reads a word by copying, since a structure need not start at an aligned address. A word that
// would reach past the end of the message reads as 0.
int32_t WordAt(const std::string &m, size_t at) {
  int32_t v = 0;
  if (at + 4 <= m.size()) std::memcpy(&v, m.data() + at, 4);
  return v;
}
// Walks the parameters by their stated lengths, independently of ParseReply, so a wrong
// StrucLength shows up in the checks.
std::vector<Structure> Structures(const std::string &m) {
  std::vector<Structure> out;
  // The last word of the 36-byte header, at offset 32, is the number of parameters.
  const int32_t count = WordAt(m, 32);
  size_t at = KJCFH_STRUC_LENGTH;
  // Both the count and the bytes left limit the walk: a count that is too high ends at the last
  // structure whose first 12 bytes are there.
  for (int32_t i = 0; i < count && at + 12 <= m.size(); ++i) {
    const Structure s{WordAt(m, at), WordAt(m, at + 4), WordAt(m, at + 8), static_cast<int32_t>(at)};
    out.push_back(s);
    // A length below the smallest structure would move the walk by too little, or for 0 not at
    // all. The structure is still listed, so its length can be checked.
    if (s.length < KJCFIN_STRUC_LENGTH) break;
    at += static_cast<size_t>(s.length);
  }
  return out;
}

// A string of nothing but blanks has no last non-blank; npos + 1 wraps to 0, and the erase then
// empties the string.
std::string Trimmed(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// "1000 CQ1 59=1 [C]": the request code, the object's name, the integers the sender or the command placed,
// the queue manager a reset removes, and the cluster names.
std::string Summary(const Message &m) {
  // The requests have the same header and parameter layout as replies, so the reply parser serves
  // for them too.
  const kjmtest::Reply r = kjmtest::ParseReply(m.data.data(), static_cast<int32_t>(m.data.size()));
  std::string out = std::to_string(r.header.Command);
  for (const kjmtest::Parameter &p : r.parameters) {
    if (p.id == KJCA_Q_NAME || p.id == KJCA_NAMELIST_NAME || p.id == KJCACH_CHANNEL_NAME)
      out += " " + Trimmed(p.text);
    if (p.id == 5501) out += " 5501=" + Trimmed(p.text);
    // Other integers, such as the time stamp 5007, are left out so that the summary stays the same
    // from run to run.
    if (p.type == KJCFT_INTEGER && (p.id == 59 || p.id == 1084 || p.id == 1008))
      out += " " + std::to_string(p.id) + "=" + std::to_string(p.value);
    // The brackets appear even around an empty list: "[]" means a list without names, no brackets
    // mean no list at all.
    if (p.id == 5500) {
      out += " [";
      for (size_t i = 0; i < p.strings.size(); ++i) out += (i == 0 ? "" : ",") + Trimmed(p.strings[i]);
      out += "]";
    }
  }
  return out;
}

// An empty result means that no request was put, which is what the steps with "" expect.
std::string Summaries(const std::vector<Message> &messages) {
  std::string out;
  for (const Message &m : messages) out += (out.empty() ? "" : "; ") + Summary(m);
  return out;
}

// The seconds of the millisecond clock as the requests' time stamp counts them.
uint32_t Stamp() {
  const uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The halves of the 64-bit count are divided separately, and 2^32 / 1000 is cut from 4294967.296
  // to 4294967. 1700000000000 ms has the halves 395 and 3487918080 and gives 1696511965 + 3487918
  // = 1699999883, 117 below the true seconds. Plain division would put the bounds in
  // FrameDifferences ahead of the stamps in the requests.
  return static_cast<uint32_t>(ms >> 32) * 4294967u + static_cast<uint32_t>(ms) / 1000u;
}

// Asks the queue manager for attribute 2032 and pads it to 48, the width in which the requests
// carry it. Without a reply or the attribute the result is "", which the first check of
// queue_requests catches.
std::string QueueManagerIdentifier(CommandDriver &driver) {
  const Outcome o = driver.Run(RequestBuilder(KJCMD_INQUIRE_Q_MGR).IntList(KJIACF_Q_MGR_ATTRS, {2032}).bytes());
  const kjmtest::Parameter *p = o.replies.empty() ? nullptr : o.replies[0].Find(2032);
  return p != nullptr ? Padded(p->text, 48) : "";
}

// What every request carries whatever it asks: the datagram's descriptor, the header, and behind the
// object's parameters the name, the identifier four times, the time stamp and 0, then the list if any.
// The differences, "" for none.
std::string FrameDifferences(const Message &m, const std::string &qmid, uint32_t earliest) {
  // Failures are collected instead of ending the function, so one run names all the parts that
  // differ. The first parts need nothing but the descriptor and the header; the later ones depend
  // on finding the sender's block.
  std::string d;
  auto expect = [&d](bool ok, const std::string &what) {
    if (!ok) d += " [" + what + "]";
  };
  expect(m.md.MsgType == KJMT_DATAGRAM, "a datagram");
  // The range allows for up to 999 units spent on the queue before the message was read.
  expect(m.md.Expiry > 431000 && m.md.Expiry <= 432000, "Expiry 432000 less the time it waited");
  expect(m.md.Persistence == KJPER_PERSISTENT, "persistent");
  expect(std::string(m.md.Format, 8) == "KJADMIN ", "Format KJADMIN");
  expect(m.md.Priority == 0, "the queue's default priority");
  expect(m.md.Encoding == 546 && m.md.Report == 0 && m.md.Feedback == 0, "Encoding 546, no report or feedback");
  KJCFH h{};
  // The header starts out as zeros and the copy stops at the message's end, so a message that is
  // too short fails the comparison and is not read beyond its data.
  std::memcpy(&h, m.data.data(), std::min(m.data.size(), sizeof h));
  expect(h.Type == KJCFT_COMMAND && h.StrucLength == 36 && h.Version == 1 && h.MsgSeqNumber == 1 &&
             h.Control == KJCFC_LAST && h.CompCode == 0 && h.Reason == 0,
         "the header");
  const std::vector<Structure> s = Structures(m.data);
  // Structures gives up early on a message that is cut off or has a bad length, and then finds
  // fewer structures than the header announces.
  expect(static_cast<int32_t>(s.size()) == h.ParameterCount, "ParameterCount");
  // The sender's block: 2015 followed by 2032 (the queue manager's own attributes may carry a 2015 too).
  size_t k = 0;
  while (k + 1 < s.size() && !(s[k].id == KJCA_Q_MGR_NAME && s[k + 1].id == 2032)) ++k;
  // The order is fixed: the queue manager's name, its identifier under four different identifiers,
  // the time stamp, and the word that must be 0.
  const int32_t ids[] = {2015, 2032, 5514, 5515, 5502, 5007, 5001};
  // If the pair 2015, 2032 was not found, k has stopped at the end with fewer than seven
  // structures left, and the block counts as missing.
  bool identity = k + 7 <= s.size();
  for (int i = 0; identity && i < 7; ++i) {
    const Structure &p = s[k + static_cast<size_t>(i)];
    // The first five are strings of 20 bytes of fixed part and 48 of text, 68 in all; the last two
    // are integers of 16.
    identity = p.id == ids[i] && p.length == (i < 5 ? 68 : 16) && p.type == (i < 5 ? KJCFT_STRING : KJCFT_INTEGER);
    if (identity && i < 5) {
      const std::string text = m.data.substr(static_cast<size_t>(p.at) + 20, 48);
      // In a string structure the word at 12 is the character set, the word at 16 the length of
      // the text, and the text starts at 20. The first of the five must be the queue manager's
      // name, the other four its identifier.
      identity = WordAt(m.data, static_cast<size_t>(p.at) + 12) == 0 &&
                 WordAt(m.data, static_cast<size_t>(p.at) + 16) == 48 &&
                 text == (i == 0 ? Padded(kjmtest::kQM, 48) : qmid);
    }
  }
  expect(identity, "items a to g: 2015 the name, 2032 5514 5515 5502 the identifier, 5007, 5001");
  if (identity) {
    const uint32_t stamp = static_cast<uint32_t>(WordAt(m.data, static_cast<size_t>(s[k + 5].at) + 12));
    // The caller took earliest before its command, and Stamp() is read now, so the put must lie
    // between the two. A caller that passes 0 gives up the lower bound.
    expect(stamp >= earliest && stamp <= Stamp(), "5007 the time stamp of the put");
    expect(WordAt(m.data, static_cast<size_t>(s[k + 6].at) + 12) == 0, "5001 = 0");
    const size_t after = k + 7;
    // The seven items end the message, or are followed by one more structure, the list of cluster
    // names. A list that stands before the block is not seen here.
    expect(after == s.size() || (after + 1 == s.size() && s[after].id == 5500), "nothing behind but the list");
    // Five strings of 68 and two integers of 16 make 340 + 32 = 372 bytes.
    size_t end = static_cast<size_t>(s[k].at) + 372;
    if (after < s.size()) {
      const int32_t count = WordAt(m.data, static_cast<size_t>(s[after].at) + 16);
      // A string list has 24 bytes of fixed part, with the count at 16 and the length of one name
      // at 20. One name makes 72 bytes, three make 168.
      expect(s[after].length == 24 + 48 * count && WordAt(m.data, static_cast<size_t>(s[after].at) + 20) == 48 &&
                 WordAt(m.data, static_cast<size_t>(s[after].at) + 12) == 0,
             "the list: 24 + 48 a name, StringLength 48, CCSID 0");
      end += static_cast<size_t>(s[after].length);
    }
    // Comparing with the full message length catches stray bytes behind the last structure, which
    // a walk through the structures would pass over.
    expect(end == m.data.size(), "the length: the object's parameters + 372 + the list");
  }
  return d;
}

// Begins a queue command with the name and then the type; callers add the attributes that the step
// is about.
RequestBuilder Queue(int32_t command, const std::string &name, int32_t type = KJQT_LOCAL) {
  RequestBuilder b(command);
  b.Str(KJCA_Q_NAME, name, 48).Int(KJIA_Q_TYPE, type);
  return b;
}

// ---- queues and namelists, through the command server --------------------------------

KJM_CHILD(queue_requests) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // Clears away what is on the queue before the first step, so the counts below start from
  // nothing.
  driver.Drain(kRequestQueue);
  // Later calls compare with this value, so it is checked once here: an empty one would make the
  // frame checks meaningless.
  const std::string qmid = QueueManagerIdentifier(driver);
  checks.Expect(qmid.size() == 48 && qmid[0] != ' ', "the queue manager has an identifier");

  // The whole request of a new clustered queue.
  const uint32_t before = Stamp();
  const Outcome created = driver.Run(Queue(KJCMD_CREATE_Q, "CQ1").Str(KJCA_CLUSTER_NAME, "C").bytes(),
                                     Mode::CommandQueue);
  checks.Equal(created.Summaries(), "0/0!", "the create");
  // The request is read right after the reply to the create, so it must already be on the queue by
  // then.
  const std::vector<Message> one = driver.Drain(kRequestQueue);
  checks.Expect(one.size() == 1, "one request for the create, " + std::to_string(one.size()));
  // The detailed checks need exactly one message; any other number has been reported by the line
  // before.
  if (one.size() == 1) {
    const Message &m = one[0];
    checks.Equal(FrameDifferences(m, qmid, before), "", "the create's request");
    checks.Equal(Summary(m), "1000 CQ1 59=1 [C]", "the create's request");
    // The object's parameters are the queue's attributes as its inquiry returns them, then 59.
    const Outcome inquiry =
        driver.Run(RequestBuilder(KJCMD_INQUIRE_Q).Str(KJCA_Q_NAME, "CQ1", 48).bytes(), Mode::Server);
    // The expected identifiers come from an inquiry of the same queue, not from a fixed list, so
    // the check holds when a queue has more attributes to return.
    std::string attributes, sent;
    if (!inquiry.replies.empty())
      for (const kjmtest::Parameter &p : inquiry.replies[0].parameters) attributes += std::to_string(p.id) + " ";
    const std::vector<Structure> all = Structures(m.data);
    for (size_t i = 0; i + 1 < all.size() && !(all[i].id == KJCA_Q_MGR_NAME && all[i + 1].id == 2032); ++i)
      sent += std::to_string(all[i].id) + " ";
    // The walk stops at the sender's block, which starts with 2015 directly followed by 2032. What
    // lies before it must be the inquiry's attributes in the same order, closed by 59.
    checks.Equal(sent, attributes + "59 ", "the queue's attributes, then the cluster queue type");
  }

  // The replies to the requester and the requests left on the cluster queue are kept apart,
  // because each can be right while the other is wrong.
  struct Step {
    const char *what;
    std::string request;
    std::string replies;
    std::string requests;
  };
  // The steps build on one another: CQ1 comes from the create above, CA1 is made before it is
  // deleted, and NLC must exist for CQ2 to get three clusters. CQ1 must leave its cluster after
  // the step that changes it inside one. Moving a step changes what the later ones should leave.
  const std::vector<Step> steps = {
      {"an alias queue: cluster queue type 2",
       Queue(KJCMD_CREATE_Q, "CA1", KJQT_ALIAS).Str(KJCA_BASE_Q_NAME, "CQ1").Str(KJCA_CLUSTER_NAME, "C").bytes(),
       "0/0!", "1000 CA1 59=2 [C]"},
      {"a remote queue with a remote name: 3",
       Queue(KJCMD_CREATE_Q, "CR1", KJQT_REMOTE).Str(KJCA_REMOTE_Q_NAME, "THERE").Str(KJCA_REMOTE_Q_MGR_NAME, "QM2")
           .Str(KJCA_CLUSTER_NAME, "C").bytes(),
       "0/0!", "1000 CR1 59=3 [C]"},
      {"a remote queue without one, a queue-manager alias: 4",
       Queue(KJCMD_CREATE_Q, "CR2", KJQT_REMOTE).Str(KJCA_REMOTE_Q_MGR_NAME, "QM2").Str(KJCA_CLUSTER_NAME, "C")
           .bytes(),
       "0/0!", "1000 CR2 59=4 [C]"},
      {"a queue in no cluster: nothing", Queue(KJCMD_CREATE_Q, "PLAIN").bytes(), "0/0!", ""},
      {"a change that keeps the cluster", Queue(KJCMD_CHANGE_Q, "CQ1").Str(KJCA_Q_DESC, "d").bytes(), "0/0!",
       "1000 CQ1 59=1 [C]"},
      {"leaving the cluster hands the queue over: 1004 with its name",
       Queue(KJCMD_CHANGE_Q, "CQ1").Str(KJCA_CLUSTER_NAME, "", 48).bytes(), "0/0!", "1004 CQ1"},
      {"a clustered queue deleted: 1004", RequestBuilder(KJCMD_DELETE_Q).Str(KJCA_Q_NAME, "CA1", 48).bytes(), "0/0!",
       "1004 CA1"},
      {"a cluster namelist: 1019 with its names",
       RequestBuilder(KJCMD_CREATE_NAMELIST).Str(KJCA_NAMELIST_NAME, "NLC", 48)
           .StrList(KJCA_NAMES, {Padded("C1", 48), Padded("C2", 48), Padded("C3", 48)}, 48).bytes(),
       "0/0!", "1019 [C1,C2,C3] NLC"},
      {"a queue in the namelist's three clusters",
       Queue(KJCMD_CREATE_Q, "CQ2").Str(KJCA_CLUSTER_NAMELIST, "NLC").bytes(), "0/0!", "1000 CQ2 59=1 [C1,C2,C3]"},
      {"a queue in a namelist that is not there: an empty list, no error",
       Queue(KJCMD_CREATE_Q, "CQ3").Str(KJCA_CLUSTER_NAMELIST, "NOPE").bytes(), "0/0!", "1000 CQ3 59=1 []"},
      {"the namelist deleted: 1019 with an empty list",
       RequestBuilder(KJCMD_DELETE_NAMELIST).Str(KJCA_NAMELIST_NAME, "NLC", 48).bytes(), "0/0!", "1019 NLC []"},
      {"the queue manager becomes a repository: 1011",
       RequestBuilder(KJCMD_CHANGE_Q_MGR).Str(KJCA_REPOSITORY_NAME, "C").bytes(), "0/0!", "1011 [C]"},
      {"and gives it up: 1012", RequestBuilder(KJCMD_CHANGE_Q_MGR).Str(KJCA_REPOSITORY_NAME, " ").bytes(), "0/0!",
       "1012"},
  };
  for (const Step &s : steps) {
    // Taken anew for each step, so that a stamp left over from an earlier command would fall below
    // the bound.
    const uint32_t earliest = Stamp();
    const Outcome o = driver.Run(s.request, Mode::CommandQueue);
    checks.Equal(o.Summaries(), s.replies, std::string(s.what) + ": the replies\n  " + o.Transcript());
    const std::vector<Message> requests = driver.Drain(kRequestQueue);
    // An unexpected request fails here as much as a missing one, which covers the queue that is in
    // no cluster.
    checks.Equal(Summaries(requests), s.requests, std::string(s.what) + ": the requests");
    for (const Message &m : requests) checks.Equal(FrameDifferences(m, qmid, earliest), "", s.what);
    // The lists' exact lengths: one name 72, three 168, none 24.
    for (const Message &m : requests)
      for (const Structure &st : Structures(m.data))
        if (st.id == 5500) {
          // The steps use lists of none, one or three names, and the last branch stands for three.
          // A new step with two names needs its own length, 120.
          const int32_t count = WordAt(m.data, static_cast<size_t>(st.at) + 16);
          checks.Expect(st.length == (count == 0 ? 24 : count == 1 ? 72 : 168),
                        std::string(s.what) + ": the list's StrucLength " + std::to_string(st.length));
        }
  }
  return checks.failures();
}

// The identifier is inquired once per context and then reused; without a name nothing goes.
KJM_CHILD(identity) {
  // This child runs without a command server: it hands contexts straight to
  // pcmSendDataToRepository, which lets it set the name and identifier fields itself.
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  driver.Drain(kRequestQueue);
  const std::string qmid = QueueManagerIdentifier(driver);
  // A request of the queue manager giving up its role: the header alone, as its processor leaves it.
  auto give_up = [](PcfCommandContext &c) {
    // Request 1012 has no parameters of its own, so the count is 0 and the sender's block follows
    // the header directly.
    const KJCFH h{KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, 1012, 1, KJCFC_LAST, 0, 0, 0};
    // The sender takes the request from the context's reply buffer, so the header has to be there
    // before the call.
    std::memcpy(c.pReplyBuffer, &h, sizeof h);
    pcmSendDataToRepository(&c, nullptr);
  };
  driver.WithContext(RequestBuilder(KJCMD_CHANGE_Q_MGR).bytes(), [&](PcfCommandContext &c) {
    // A blank identifier makes the call look it up; the check that follows shows that the result
    // is kept in the context.
    std::memset(c.QMgrIdentifier, ' ', 48);
    give_up(c);
    checks.Equal(std::string(c.QMgrIdentifier, 48), qmid, "a blank identifier is inquired into the context");
    // The made-up value differs from the real identifier, so a second inquiry would show: it would
    // put the real one back into the request.
    std::memcpy(c.QMgrIdentifier, Padded("KEPT.IDENTIFIER", 48).data(), 48);
    give_up(c);
  });
  std::vector<Message> sent = driver.Drain(kRequestQueue);
  checks.Expect(sent.size() == 2, "two requests, " + std::to_string(sent.size()));
  if (sent.size() == 2) {
    // The earliest stamp is 0 because this check is about the identifier, not about the time of
    // the put.
    checks.Equal(FrameDifferences(sent[0], qmid, 0), "", "the first with the inquired identifier");
    checks.Equal(FrameDifferences(sent[1], Padded("KEPT.IDENTIFIER", 48), 0), "",
                 "the second with the context's, not inquired again");
  }
  driver.WithContext(RequestBuilder(KJCMD_CHANGE_Q_MGR).bytes(), [&](PcfCommandContext &c) {
    // Both forms of an empty name are tried in turn: zero bytes first, then 48 blanks. Neither may
    // put a request.
    std::memset(c.QMgrName, 0, sizeof c.QMgrName);
    give_up(c);
    std::memset(c.QMgrName, ' ', 48);
    give_up(c);
  });
  checks.Equal(Summaries(driver.Drain(kRequestQueue)), "", "an empty or blank queue manager name sends nothing");
  return checks.failures();
}

// Channels: the definition written, the change's request as the channel processors leave it.
KJM_CHILD(channel_requests) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  driver.Drain(kRequestQueue);
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, kjmtest::kQM);
  wa.Hconn = driver.hconn();  // the queue manager's own definitions
  ChannelDefFile *file = nullptr;
  // The file is opened for update before any definition is written. Failing here ends the child
  // with 101, failing to write a definition with 102.
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa) != 0) return 101;
  struct Channel {
    const char *name;
    int32_t type;
    const char *cluster;
  };
  // Type 9 is the cluster-sender and type 8 the cluster-receiver, both in cluster C; type 1 is an
  // ordinary sender with no cluster, which must leave no request.
  for (const Channel &c : {Channel{"TO.C", 9, "C"}, Channel{"C.HERE", 8, "C"}, Channel{"PLAIN.SDR", 1, ""}}) {
    ChannelDefinitionRecord d;
    // The template supplies the fields that are not set here, and the values for the test are laid
    // over it.
    rriTemplateDefinition(&d);
    d.ChannelType = c.type;
    rriPad(d.ChannelName, sizeof d.ChannelName, c.name, 20);
    rriPad(d.ConnectionName, sizeof d.ConnectionName, "peer(1414)", 264);
    // The transmission queue is named for the ordinary sender alone; the two cluster channels have
    // theirs left blank.
    rriPad(d.XmitQName, sizeof d.XmitQName, c.type == 1 ? "XQ" : "", 48);
    rriPad(d.ClusterName, sizeof d.ClusterName, c.cluster, 48);
    d.ClusterNameKind = 1;
    if (rrxWriteChannelDef(file, &d, &wa) != 0) {
      std::fprintf(stderr, "FAILED: %s not written: %.*s\n", c.name, wa.Error.Text1Length, wa.Error.Text1);
      return 102;
    }
  }
  // The definitions are written and the file is closed before the steps look the channels up.
  rrxCloseChannelDef(file, &wa);
  struct Step {
    const char *what;
    int32_t command;
    const char *channel;
    std::string requests;
  };
  // Create, change and copy all come out as request 1001. What differs is 1084: 1 for the
  // cluster-sender, 3 for the cluster-receiver.
  const std::vector<Step> steps = {
      {"a cluster-sender created: 1001, definition type 1", KJCMD_CREATE_CHANNEL, "TO.C", "1001 TO.C 1084=1 [C]"},
      {"a cluster-receiver changed: 3", KJCMD_CHANGE_CHANNEL, "C.HERE", "1001 C.HERE 1084=3 [C]"},
      {"a cluster channel copied", KJCMD_COPY_CHANNEL, "TO.C", "1001 TO.C 1084=1 [C]"},
      {"a channel in no cluster: nothing", KJCMD_CHANGE_CHANNEL, "PLAIN.SDR", ""},
      {"a channel that is not there: nothing", KJCMD_CHANGE_CHANNEL, "NO.SUCH", ""},
  };
  for (const Step &s : steps) {
    driver.WithContext(RequestBuilder(s.command).Str(KJCACH_CHANNEL_NAME, s.channel).bytes(),
                       [&](PcfCommandContext &c) {
                         // The command code is put into the buffer's header first, as the
                         // notification works on the context as a processor would leave it. The
                         // channel's name goes in separately, padded to 48.
                         reinterpret_cast<KJCFH *>(c.pReplyBuffer)->Command = s.command;
                         pcmNotifyRepository(&c, Padded(s.channel, 48).data());
                       });
    checks.Equal(Summaries(driver.Drain(kRequestQueue)), s.requests, s.what);
  }
  // A removed channel: the name and type its processor placed, sent as 1005 with the definition type.
  for (int32_t command : {KJCMD_DELETE_CHANNEL, 1005}) {
    // The context is always that of a delete; what varies is the command in the buffer. The
    // delete's own code and 1005 must both go out as 1005.
    driver.WithContext(RequestBuilder(KJCMD_DELETE_CHANNEL).bytes(), [&](PcfCommandContext &c) {
      RequestBuilder removed(command);
      // The channel's type is given here in place of a look-up, and comes out translated: type 9
      // becomes 1084=1, and no cluster list is sent.
      removed.Str(KJCACH_CHANNEL_NAME, "TO.C", 20).Int(KJIACH_CHANNEL_TYPE, 9);
      const std::string bytes = removed.bytes();
      std::memcpy(c.pReplyBuffer, bytes.data(), bytes.size());
      pcmSendDataToRepository(&c, nullptr);
    });
    checks.Equal(Summaries(driver.Drain(kRequestQueue)), "1005 TO.C 1084=1", "a removed channel, command " +
                                                                                 std::to_string(command));
  }
  return checks.failures();
}

// A request that cannot be put: the requester hears the put's reason; the change stands, and a cluster
// command that was not put has not been done.
KJM_CHILD(put_refused) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // With puts inhibited, the queue refuses the request while the rest of the command goes on
  // working, which separates the two results.
  if (driver.SetQueueInteger(kRequestQueue, KJIA_INHIBIT_PUT, 1) != 0) return 101;
  const Outcome o =
      driver.Run(Queue(KJCMD_CREATE_Q, "CQ9").Str(KJCA_CLUSTER_NAME, "C").bytes(), Mode::CommandQueue);
  // Two replies are expected: 2051 for the refused put, then success for the create. A failed
  // request does not undo the change.
  checks.Equal(o.Summaries(), "2/2051; 0/0!", "the put's reason, then the create's own result");
  // An inquiry confirms that CQ9 was made with its cluster name, and that the 0/0 was not just a
  // reply.
  const Outcome there =
      driver.Run(RequestBuilder(KJCMD_INQUIRE_Q).Str(KJCA_Q_NAME, "CQ9", 48)
                     .IntList(KJIACF_Q_ATTRS, {KJCA_CLUSTER_NAME}).bytes(),
                 Mode::CommandQueue);
  checks.Equal(there.Summaries(), "0/0! 2029=\"C\" 2016=\"CQ9\"", "the queue is there");
  // A refresh consists of nothing but its request, so here the refused put fails the whole
  // command, and 3008 follows the reason.
  const Outcome refresh =
      driver.Run(RequestBuilder(KJCMD_REFRESH_CLUSTER).Str(KJCA_CLUSTER_NAME, "C").bytes(), Mode::CommandQueue);
  checks.Equal(refresh.Summaries(), "2/2051; 2/3008!", "a refresh that was not put failed");
  // Puts are allowed again before the queue is read, so the child leaves the queue as it found it.
  if (driver.SetQueueInteger(kRequestQueue, KJIA_INHIBIT_PUT, 0) != 0) return 102;
  checks.Equal(Summaries(driver.Drain(kRequestQueue)), "", "nothing was put");
  return checks.failures();
}

// ---- the four cluster request commands ---------------------------------------------------

KJM_CHILD(cluster_requests) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  driver.Drain(kRequestQueue);
  const std::string qmid = QueueManagerIdentifier(driver);
  // List entries have a fixed width of 48, hence the padding.
  const std::vector<std::string> three = {Padded("CA", 48), Padded("CB", 48), Padded("CC", 48)};
  const Outcome nl = driver.Run(RequestBuilder(KJCMD_CREATE_NAMELIST).Str(KJCA_NAMELIST_NAME, "THREE", 48)
                                    .StrList(KJCA_NAMES, three, 48).bytes(),
                                Mode::CommandQueue);
  checks.Equal(nl.Summaries(), "0/0!", "the namelist");
  // Creating a namelist leaves a request of its own, 1019, which would otherwise be counted with
  // the first case.
  driver.Drain(kRequestQueue);
  // One character more than a cluster name can have, for the refresh that must fail with 3011.
  const std::string long49(49, 'N');
  // Adds the parameter order to what a step checks, because the place of the list depends on how
  // the clusters were named.
  struct Case {
    const char *what;
    std::string request;
    std::string replies;
    std::string requests;
    std::string ids;  // the request's parameters, "" not checked
  };
  // These give a new builder for each use, so that parameters added in one case cannot turn up in
  // the next.
  auto resume = [] { return RequestBuilder(KJCMD_RESUME_Q_MGR_CLUSTER); };
  auto suspend = [] { return RequestBuilder(KJCMD_SUSPEND_Q_MGR_CLUSTER); };
  auto refresh = [] { return RequestBuilder(KJCMD_REFRESH_CLUSTER); };
  auto reset = [] { return RequestBuilder(KJCMD_RESET_CLUSTER); };
  // A cluster given by name puts its list 5500 in front of the sender's block, while the names of
  // a namelist follow behind it. Suspend puts its mode 1008 before both, with 1 when none was
  // given. Refused commands leave no request, hence their empty last two strings.
  const std::vector<Case> cases = {
      {"resume with a namelist: its names after items a to g", resume().Str(KJCA_CLUSTER_NAMELIST, "THREE").bytes(),
       "0/0!", "1009 [CA,CB,CC]", "2015 2032 5514 5515 5502 5007 5001 5500"},
      {"resume with a cluster: the list first", resume().Str(KJCA_CLUSTER_NAME, "C").bytes(), "0/0!", "1009 [C]",
       "5500 2015 2032 5514 5515 5502 5007 5001"},
      {"resume with both", resume().Str(KJCA_CLUSTER_NAME, "C").Str(KJCA_CLUSTER_NAMELIST, "THREE").bytes(),
       "2/3020; 2/3008!", "", ""},
      {"resume with none", resume().bytes(), "2/3019; 2/3008!", "", ""},
      {"resume with another parameter", resume().Str(KJCA_Q_NAME, "Q").bytes(), "2/3015; 2/3008!", "", ""},
      {"suspend, the default mode QUIESCE", suspend().Str(KJCA_CLUSTER_NAME, "C").bytes(), "0/0!", "1010 1008=1 [C]",
       "1008 5500 2015 2032 5514 5515 5502 5007 5001"},
      {"suspend FORCE over a namelist", suspend().Str(KJCA_CLUSTER_NAMELIST, "THREE").Int(1008, 0).bytes(), "0/0!",
       "1010 1008=0 [CA,CB,CC]", "1008 2015 2032 5514 5515 5502 5007 5001 5500"},
      {"suspend with the mode alone: a blank namelist, its names an empty list", suspend().Int(1008, 1).bytes(),
       "0/0!", "1010 1008=1 []", "1008 2015 2032 5514 5515 5502 5007 5001 5500"},
      {"suspend MODE 2", suspend().Str(KJCA_CLUSTER_NAME, "C").Int(1008, 2).bytes(), "2/3029 1012=1008; 2/3008!",
       "", ""},
      {"suspend with both names", suspend().Str(KJCA_CLUSTER_NAME, "C").Str(KJCA_CLUSTER_NAMELIST, "THREE").bytes(),
       "2/3015 1012=2030; 2/3008!", "", ""},
      {"suspend with three parameters", suspend().Str(KJCA_CLUSTER_NAME, "C").Int(1008, 1).Int(1008, 1).Int(1008, 1)
                                            .bytes(),
       "2/3020 1012=2029; 2/3008!", "", ""},
      {"refresh", refresh().Str(KJCA_CLUSTER_NAME, "C").bytes(), "0/0!", "1015 [C]",
       "5500 2015 2032 5514 5515 5502 5007 5001"},
      {"refresh of a 49-character name", refresh().Str(KJCA_CLUSTER_NAME, long49).bytes(), "2/3011; 2/3008!", "",
       ""},
      {"refresh of a blank name", refresh().Str(KJCA_CLUSTER_NAME, "", 48).bytes(), "2/4008; 2/3008!", "", ""},
      {"refresh of a generic name", refresh().Str(KJCA_CLUSTER_NAME, "C*").bytes(), "2/4008; 2/3008!", "", ""},
      {"refresh with two parameters", refresh().Str(KJCA_CLUSTER_NAME, "C").Str(KJCA_CLUSTER_NAME, "D").bytes(),
       "2/3020; 2/3008!", "", ""},
      {"refresh with none", refresh().bytes(), "2/3019; 2/3008!", "", ""},
      {"reset, in any order", reset().Int(1086, 1).Str(KJCA_Q_MGR_NAME, "GONE.QM").Str(KJCA_CLUSTER_NAME, "C").bytes(),
       "0/0!", "1016 5501=GONE.QM [C]", "5501 5500 2015 2032 5514 5515 5502 5007 5001"},
      {"reset with ACTION 2", reset().Str(KJCA_CLUSTER_NAME, "C").Str(KJCA_Q_MGR_NAME, "GONE.QM").Int(1086, 2).bytes(),
       "2/3091 1012=1086; 2/3008!", "", ""},
      {"reset of a blank cluster sends nothing",
       reset().Str(KJCA_CLUSTER_NAME, "", 48).Str(KJCA_Q_MGR_NAME, "GONE.QM").Int(1086, 1).bytes(),
       "2/4008 1012=2029; 2/3008!", "", ""},
      {"reset with two parameters", reset().Str(KJCA_CLUSTER_NAME, "C").Int(1086, 1).bytes(),
       "2/3019 1012=2029; 2/3008!", "", ""},
  };
  for (const Case &c : cases) {
    const uint32_t earliest = Stamp();
    const Outcome o = driver.Run(c.request, Mode::CommandQueue);
    checks.Equal(o.Summaries(), c.replies, std::string(c.what) + ": the replies\n  " + o.Transcript());
    const std::vector<Message> requests = driver.Drain(kRequestQueue);
    checks.Equal(Summaries(requests), c.requests, std::string(c.what) + ": the requests");
    // A refused command ends here, since there is no message whose frame or parameters could be
    // checked.
    if (requests.size() != 1) continue;
    checks.Equal(FrameDifferences(requests[0], qmid, earliest), "", c.what);
    std::string ids;
    for (const Structure &s : Structures(requests[0].data)) ids += (ids.empty() ? "" : " ") + std::to_string(s.id);
    // The order is compared as well as the set, which is what tells a list in front from a list
    // behind.
    checks.Equal(ids, c.ids, std::string(c.what) + ": the parameters");
  }
  return checks.failures();
}

// What the test's script run left on the queue, written to the file given.
KJM_CHILD(requests_left) {
  // Needed as a child of its own: the script runs in another process, and the test itself holds no
  // connection with which to read the queue.
  CommandDriver driver;
  if (!driver.Start()) return 100;
  kjmtest::WriteFile(argv[1], Summaries(driver.Drain(kRequestQueue)));
  return 0;
}

// ---- Inquire Cluster Queue Manager ---------------------------------------------------

RequestBuilder ClusQMgr(const std::string &name = "*") {
  // The name parameter is put first in all requests; without an argument it is "*", which asks for
  // all queue managers.
  RequestBuilder b(KJCMD_INQUIRE_CLUSTER_Q_MGR);
  b.Str(KJCA_CLUSTER_Q_MGR_NAME, name);
  return b;
}

std::string Ids(const kjmtest::Reply &r) {
  std::string ids;
  for (const kjmtest::Parameter &p : r.parameters) ids += (ids.empty() ? "" : " ") + std::to_string(p.id);
  return ids;
}

KJM_CHILD(cluster_queue_managers) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  // Must come before anything is armed, because it wants the cache in the state in which the queue
  // manager left it.
  checks.Equal(driver.Run(ClusQMgr().bytes(), Mode::CommandQueue).Summaries(), "2/33844; 2/3008!",
               "a cache not ready for readers cannot be reached");

  // No state or time is given for C1, so its reply must show blanks for the time stamp, while C2
  // has both. The password must not appear in any reply.
  kjmtest::FakeClusterQMgr receiver;  // a cluster receiver in two clusters, the repository of the second
  receiver.name = "QMA";
  receiver.qmid = "QMA_1";
  receiver.channel = "TO.QMA";
  receiver.userid = "user";
  receiver.password = "secret";
  receiver.clusters = {{"C1"}, {"C2", rfxQMF_REPOS, rfxSTATE_LIVE, 981173106}};
  // Copying the receiver keeps its user and password; the name, identifier, channel, flags, type
  // and clusters are then replaced.
  kjmtest::FakeClusterQMgr sender = receiver;  // defined by hand and suspended
  sender.name = "QMB";
  sender.qmid = "QMB_1";
  sender.channel = "TO.QMB";
  sender.flags = rfxQMF_CLUSSDR_DEF;
  sender.channelType = 9;
  // A state of 0 is not a live membership, so GONE must not produce a reply, and QMB is left with
  // one.
  sender.clusters = {{"C1"}, {"GONE", 0, 0}};
  // Handed over with QMB first, so an answer that begins with QMA proves the sorting and not the
  // order of insertion.
  kjmtest::ArmServerClusterQMgrs({sender, receiver});

  const Outcome all = driver.Run(ClusQMgr().bytes(), Mode::CommandQueue);
  std::string order;
  for (const kjmtest::Reply &r : all.replies) {
    const kjmtest::Parameter *q = r.Find(2031), *c = r.Find(2029);
    // Each reply becomes "manager/cluster", with "?" for a missing part and "!" on the one marked
    // last, so one comparison covers content, order and end.
    order += (order.empty() ? "" : " ") + (q != nullptr ? Trimmed(q->text) : "?") + "/" +
             (c != nullptr ? Trimmed(c->text) : "?") + (r.header.Control == KJCFC_LAST ? "!" : "");
  }
  checks.Equal(order, "QMA/C1 QMA/C2 QMB/C1!", "one reply per queue manager and live cluster, in name order");
  if (all.replies.size() == 3) {
    // By the order just checked, reply 1 is QMA in C2 and reply 2 is QMB in C1.
    const kjmtest::Reply &rcvr = all.replies[1], &sdr = all.replies[2];
    // The two lists below are opposites: the first names what a receiver's record must leave out,
    // the second what a sender's must leave out.
    for (int32_t id : {3517, 3518, 1527})
      checks.Expect(rcvr.Find(id) == nullptr, "a cluster receiver never returns " + std::to_string(id));
    for (int32_t id : {1508, 3534, 3535, 1544, 1545, 3505})
      checks.Expect(sdr.Find(id) == nullptr, "a sender-type record never returns " + std::to_string(id));
    const kjmtest::Parameter *password = sdr.Find(3518);
    // The stored password has six characters, but twelve asterisks come back, so not even its
    // length can be read from the reply.
    checks.Expect(password != nullptr && password->text == "************", "the password as 12 asterisks");
    struct Field {
      const kjmtest::Reply *reply;
      int32_t id, value;
      const char *what;
    };
    // Pairs of records with opposite answers, so that a constant value could not pass: suspended
    // against not, repository against not, type 3 against type 1.
    for (const Field &f : {Field{&rcvr, 1084, 3, "a receiver's definition type 3"},
                           Field{&sdr, 1084, 1, "one defined by hand: 1"}, Field{&rcvr, 1087, 0, "not suspended"},
                           Field{&sdr, 1087, 1, "suspended"}, Field{&rcvr, 1085, 1, "the repository of C2"},
                           Field{&all.replies[0], 1085, 0, "no repository of C1"},
                           Field{&sdr, 1527, 3, "the channel's state"}}) {
      // A missing parameter fails the check in the same way as a wrong value.
      const kjmtest::Parameter *p = f.reply->Find(f.id);
      checks.Expect(p != nullptr && p->value == f.value, f.what);
    }
    // 981173106 seconds are 2001-02-03 04:05:06 UTC, the stamp given for C2. Reply 0 is QMA in C1,
    // which has none, and its date must be there but blank.
    const kjmtest::Parameter *date = rcvr.Find(2037), *time = rcvr.Find(2038), *blank = all.replies[0].Find(2037);
    checks.Expect(date != nullptr && time != nullptr && Trimmed(date->text) == "2001-02-03" &&
                      time->text == "04.05.06" && blank != nullptr && Trimmed(blank->text).empty(),
                  "the cluster's time stamp, blanks without one");
  }

  // The definition type from the record's flags.
  struct Kind {
    // The record flags and the value of 1084 that must follow from them.
    uint32_t flags;
    int32_t type;
  };
  // The two cluster-sender flags together give 4, not 1 or 2, so the combination has to be
  // recognised before either flag by itself.
  for (const Kind &k : {Kind{rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO, 4}, Kind{rfxQMF_CLUSSDR_AUTO, 2},
                        Kind{rfxQMF_CLUSRCVR_DEF, 3}, Kind{rfxQMF_CLUSSDR_DEF, 1}}) {
    kjmtest::FakeClusterQMgr q = sender;
    q.flags = k.flags;
    // Arming replaces the cache's content with this one record, so each round sees just the flags
    // under test.
    kjmtest::ArmServerClusterQMgrs({q});
    // Asking for 1084 alone keeps the reply small; QMB has one live cluster, so the first reply is
    // the one wanted.
    const Outcome o = driver.Run(ClusQMgr("QMB").IntList(1093, {1084}).bytes(), Mode::CommandQueue);
    const kjmtest::Parameter *p = o.replies.empty() ? nullptr : o.replies[0].Find(1084);
    checks.Expect(p != nullptr && p->value == k.type, "flags " + std::to_string(k.flags) + ": definition type " +
                                                          std::to_string(k.type) + "\n  " + o.Transcript());
  }
  // The rounds above left a single record behind, and the cases below need both queue managers
  // again.
  kjmtest::ArmServerClusterQMgrs({sender, receiver});

  struct Case {
    const char *what;
    std::string request;
    std::string result;  // the replies' parameter identifiers, or the summaries of a failure
  };
  // The name, the cluster and the channel come back whatever the list asks for. A search that
  // matches nothing fails with 2085, and five parameters are one too many.
  const std::vector<Case> cases = {
      {"the status alone: name, cluster, channel and status", ClusQMgr("QMB").IntList(1093, {1527}).bytes(),
       "2031 2029 3501 1527"},
      {"a generic name and a cluster", ClusQMgr("QM*").Str(KJCA_CLUSTER_NAME, "C2").IntList(1093, {2032}).bytes(),
       "2031 2029 3501 2032"},
      {"a channel that no record has", ClusQMgr().Str(KJCACH_CHANNEL_NAME, "NONE").bytes(), "2/2085; 2/3008!"},
      {"a name that no record has", ClusQMgr("QMZ").bytes(), "2/2085; 2/3008!"},
      {"five parameters", ClusQMgr().Str(KJCA_CLUSTER_NAME, "C").Str(KJCACH_CHANNEL_NAME, "X").IntList(1093, {1527})
                              .Int(1008, 1).bytes(),
       "2/3020; 2/3008!"},
  };
  for (const Case &c : cases) {
    const Outcome o = driver.Run(c.request, Mode::CommandQueue);
    // A success is shown by the identifiers of its first reply, a failure by its summaries.
    // Neither can be mistaken for the other, so one string serves for both kinds of case.
    std::string got = o.compCode == 0 && !o.replies.empty() ? Ids(o.replies[0]) : o.Summaries();
    checks.Equal(got, c.result, std::string(c.what) + "\n  " + o.Transcript());
  }

  // Exits as another queue manager defined them: as many as a reply holds, and more than it holds.
  kjmtest::FakeClusterQMgr exits = sender;
  // Two exits are the smallest number that shows a list in the reply; the second name is checked
  // to see that it was not lost.
  exits.msgExits = {"lib(one)", "lib(two)"};
  kjmtest::ArmServerClusterQMgrs({exits});
  const Outcome two = driver.Run(ClusQMgr("QMB").IntList(1093, {3509}).bytes(), Mode::CommandQueue);
  const kjmtest::Parameter *listed = two.replies.empty() ? nullptr : two.replies[0].Find(3509);
  checks.Expect(listed != nullptr && listed->strings.size() == 2 && Trimmed(listed->strings[1]) == "lib(two)",
                "two message exits as a list\n  " + two.Transcript());
  // 64 names of 128 characters make 8192 bytes, and the send exits add as many again: more than
  // the reply has room for.
  exits.msgExits.assign(64, std::string(128, 'm'));
  exits.sendExits.assign(64, std::string(128, 's'));
  kjmtest::ArmServerClusterQMgrs({exits});
  // This request selects no attributes, so both long lists are due in the reply. It must end in
  // 2195 and leave the server able to answer.
  checks.Equal(driver.Run(ClusQMgr("QMB").bytes(), Mode::CommandQueue).Summaries(), "2/2195; 2/3008!",
               "exits beyond the reply's room: an internal error, nothing written past the reply");
  // The test's records are taken out again before the child ends and the server is shut down.
  kjmtest::DisarmServerClusterCache();
  return checks.failures();
}

// Creates and starts the queue manager around each test, but not the command server: tests whose
// children work on contexts directly do without it.
class ClusterCommands : public kjmtest::CommandServerFixture {
 protected:
  void SetUp() override {
    CommandServerFixture::SetUp();
    // A fatal failure or a skip in the base leaves nothing to build on, and returning from the
    // base does not by itself stop this method.
    if (HasFatalFailure() || IsSkipped()) return;
    Create();
    Start();
  }
  void TearDown() override {
    // The queue manager is ended only if the test got through without a fatal failure or skip; the
    // base's own clearing up runs in either case.
    if (!HasFatalFailure() && !IsSkipped()) End();
    CommandServerFixture::TearDown();
  }
};

// The server must run before the child, whose commands go through the command queue, and is ended
// before TearDown ends the queue manager.
TEST_F(ClusterCommands, ClusteredQueuesAndNamelistsPutTheirRequestsWithTheSendersIdentity) {
  StartServer();
  RunChild("queue_requests");
  EndServer();
}

// No server is started, since the child calls the sending function itself.
TEST_F(ClusterCommands, TheIdentifierIsInquiredOnceAndNothingGoesWithoutAName) { RunChild("identity"); }

// Works without a server as well: the child writes the definitions through the channel library and
// makes the notification calls in its own process.
TEST_F(ClusterCommands, ClusterChannelsSendTheirDefinitionType) { RunChild("channel_requests"); }

// The child inhibits puts on the request queue, which belongs to the queue manager made for this
// test, so the other tests are not touched by it.
TEST_F(ClusterCommands, ARequestThatCannotBePutIsAnsweredWithThePutsReason) {
  StartServer();
  RunChild("put_refused");
  EndServer();
}

// All four commands share one child and one server, with the request queue drained between the
// cases.
TEST_F(ClusterCommands, ResumeSuspendRefreshAndResetCheckTheirParametersAndSendTheirRequests) {
  StartServer();
  RunChild("cluster_requests");
  EndServer();
}

TEST_F(ClusterCommands, InquireClusterQueueManagerRepliesPerClusterFromTheCache) {
  // Announced before the server starts, because the report comes from the server and not from the
  // child.
  ExpectFfst("PC057001");  // the exits that do not fit
  StartServer();
  RunChild("cluster_queue_managers");
  EndServer();
}

TEST_F(ClusterCommands, ScriptClusterCommandsPrintTheirMessagesAndPutTheirRequests) {
  // Without the script program there is nothing to run, so a failure here has to end the test at
  // once.
  ASSERT_NO_FATAL_FAILURE(LinkStaged("runkjsc"));
  // Both commands go in as one script. Nothing reads the queue in between, so both requests are
  // still there afterwards.
  const Ran run = RunScript({"-e", "-m", kjmtest::kQM}, "REFRESH CLUSTER(C)\nSUSPEND QMGR CLUSTER(C) MODE(FORCE)\n");
  const std::string &printed = run.output;
  // The exit status is looked at only after WIFEXITED, as it means nothing for a process ended by
  // a signal.
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << printed;
  EXPECT_NE(printed.find("AKJ8558"), std::string::npos) << printed;
  EXPECT_NE(printed.find("AKJ8557"), std::string::npos) << printed;
  const std::string left = path("requests.txt");
  // The child gets the path as its argument and leaves the summary in that file, since an exit
  // status could not carry the text.
  RunChild("requests_left", {left});
  // The requests stand in the order of the script's lines, and MODE(FORCE) arrives as 1008=0.
  EXPECT_EQ(kjmtest::ReadFile(left), "1015 [C]; 1010 1008=0 [C]");
}

}  // namespace
