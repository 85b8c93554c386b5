// The command-support inquiry through its exported name, in a child process
// connected to a running queue manager: its replies put on the driver's reply
// queue as the command server would put them, read back and compared.
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_driver.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Checks;
using kjmtest::CommandDriver;
using kjmtest::QueueManagerFixture;
using kjmtest::Reply;
using kjmtest::RequestBuilder;

// Checks the command-support inquiry by sending it requests and comparing the replies as text. A
// child process builds each request and passes it through Inquire, which calls the exported
// function and collects the parsed replies with their byte lengths. The child first checks which
// sections a request selects, then the refusals, then the contents and order of the lists in one
// full reply. Summaries, Ints and Shape turn replies into short strings, so a difference can be
// read directly. The fixture test at the end brings up the queue manager, runs the child and
// accepts only exit status 0.
struct Got {
  std::vector<Reply> replies;
  std::vector<size_t> lengths;
};

// The inquiry of the request, then the final reply the command server sends after a failure.
Got Inquire(CommandDriver &driver, const std::string &request) {
  Got got;
  driver.WithContext(request, [&](PcfCommandContext &context) {
    // The bytes are copied into 32-bit words so that the header pointer is properly aligned, with
    // the size rounded up to whole words. The inquiry is still given the exact byte count, not the
    // rounded one.
    std::vector<int32_t> words((request.size() + 3) / 4);
    std::memcpy(words.data(), request.data(), request.size());
    auto *header = reinterpret_cast<KJCFH *>(words.data());
    context.Command = header->Command;
    int32_t cc = -1, rc = -1;
    const int32_t returned =
        pcmInquireCommandSupport(&context, static_cast<int32_t>(request.size()), header, &cc, &rc);
    // Only a failed inquiry gets this extra reply, built from the cc and rc it handed back. After
    // a success the inquiry has already sent its own last reply, and a second one would break the
    // one-reply checks below.
    if (returned != 1 || cc != KJCC_OK) {
      int32_t putReason = 0, second = 0;
      pcmSendNonDataReplyMsg(&context, cc, rc, 0, 0, KJCFC_LAST, &putReason, &second);
    }
    // Reading starts after the final reply is put, so a refusal yields both replies in order. Both
    // vectors grow together: lengths[i] is the size in bytes of the message parsed into
    // replies[i].
    for (const kjmtest::Message &m : driver.Drain(CommandDriver::kReplyQueue)) {
      got.replies.push_back(kjmtest::ParseReply(m.data.data(), static_cast<int32_t>(m.data.size())));
      got.lengths.push_back(m.data.size());
    }
  });
  return got;
}

std::string Summaries(const Got &got) {
  std::string out;
  for (const Reply &r : got.replies) out += (out.empty() ? "" : "; ") + r.Summary();
  return out;
}

// An empty list gives an empty string, which is what the row for 1048 expects.
std::string Ints(const std::vector<int32_t> &v) {
  std::string out;
  for (int32_t i : v) out += (out.empty() ? "" : ",") + std::to_string(i);
  return out;
}

// The parameters of a reply, in order, each "id(count)".
std::string Shape(const Reply &r, size_t from, size_t n) {
  std::string out;
  // The range stops at the end of the reply, so asking for two lists of a reply that holds one
  // gives a single identifier, as the "[5]" case relies on.
  for (size_t i = from; i < from + n && i < r.parameters.size(); ++i)
    out += (out.empty() ? "" : " ") + std::to_string(r.parameters[i].id);
  return out;
}

constexpr int32_t kCommandSupport = 0;  // the context's command code: the inquiry has none of its own

KJM_CHILD(command_support) {
  CommandDriver driver;
  // A nonzero return fails the parent test, so a driver that does not start is not mistaken for a
  // run without differences.
  if (!driver.Start()) return 100;
  Checks checks;

  // Which sections come, in which order, and the whole reply's size.
  struct Choice {
    const char *what;
    std::string request;
    int32_t parameters;  // ParameterCount of the one reply
    size_t length;
    std::string first;   // the identifiers of its first two lists
  };
  // The sizes add up from a 36-byte header and 16 + 4n bytes for a list of n integers. List 1024
  // has 37 values, so 16 + 148 = 164; section 5 is one list of 56 pairs, so 16 + 448 = 464. The
  // full reply is 36 + 164 + 3232 + 2776 + 464 = 6672 bytes, and its 113 parameters are 1 + 48 +
  // 63 + 1 for sections 2 to 5.
  const std::vector<Choice> choices = {
      {"no parameter: all four sections", RequestBuilder(kCommandSupport).bytes(), 113, 6672, "1024 1025"},
      {"[1]: all four", RequestBuilder(kCommandSupport).IntList(1023, {1}).bytes(), 113, 6672, "1024 1025"},
      {"[3, 2]: 2 before 3", RequestBuilder(kCommandSupport).IntList(1023, {3, 2}).bytes(), 49, 36 + 164 + 3232,
       "1024 1025"},
      {"[5, 4]: 4 before 5", RequestBuilder(kCommandSupport).IntList(1023, {5, 4}).bytes(), 64, 36 + 2776 + 464,
       "-1 1"},
      {"[5]", RequestBuilder(kCommandSupport).IntList(1023, {5}).bytes(), 1, 36 + 464, "1064"},
  };
  for (const Choice &c : choices) {
    const Got got = Inquire(driver, c.request);
    // The checks after this index the first reply and its length, so any other count is reported
    // with the summaries and the case is skipped.
    if (got.replies.size() != 1) {
      checks.Equal(Summaries(got), "one reply", c.what);
      continue;
    }
    const Reply &r = got.replies[0];
    checks.Expect(r.header.Type == KJCFT_RESPONSE && r.header.Control == KJCFC_LAST && r.header.CompCode == 0 &&
                      r.header.Reason == 0 && r.header.MsgSeqNumber == 1,
                  std::string(c.what) + ": one last reply, 0/0");
    checks.Equal(std::to_string(r.header.ParameterCount) + " " + std::to_string(got.lengths[0]),
                 std::to_string(c.parameters) + " " + std::to_string(c.length), std::string(c.what) + ": size");
    checks.Equal(Shape(r, 0, 2), c.first, std::string(c.what) + ": first lists");
  }

  // Requests refused with their reasons.
  struct Refusal {
    const char *what;
    std::string request;
    std::string replies;
  };
  // Each refusal expects two replies: the inquiry's own, with the specific reason, then the final
  // one that Inquire sends. Where the first carries a parameter, 1014 repeats the offending value
  // (6, or the doubled 2) and 1012 the identifier that was not accepted (1002).
  const std::vector<Refusal> refusals = {
      {"[6]", RequestBuilder(kCommandSupport).IntList(1023, {6}).bytes(), "2/2067 1014=6; 2/3008!"},
      {"[2, 2]", RequestBuilder(kCommandSupport).IntList(1023, {2, 2}).bytes(), "2/3026 1014=2; 2/3008!"},
      {"two parameters", RequestBuilder(kCommandSupport).IntList(1023, {2}).IntList(1023, {3}).bytes(),
       "2/3020; 2/3008!"},
      {"a count of -1", RequestBuilder(kCommandSupport).Count(-1).bytes(), "2/3019; 2/3008!"},
      {"another list", RequestBuilder(kCommandSupport).IntList(1002, {2}).bytes(), "2/3047 1012=1002; 2/3008!"},
      {"bytes left over", RequestBuilder(kCommandSupport).IntList(1023, {2}).Trailing(kjmtest::Word(0)).bytes(),
       "2/3016; 2/3008!"},
  };
  for (const Refusal &f : refusals) checks.Equal(Summaries(Inquire(driver, f.request)), f.replies, f.what);

  // The telling lists of the full reply.
  const Got all = Inquire(driver, RequestBuilder(kCommandSupport).bytes());
  // Adding 1 keeps the result nonzero even if every earlier check passed, and leaving here
  // protects the reference to the first reply below.
  if (all.replies.size() != 1) return checks.failures() + 1;
  const Reply &r = all.replies[0];
  // Section 4 holds some parameters more than once (one rule per command): the n-th list of an identifier.
  auto list = [&](int32_t id, int nth = 1) -> std::string {
    // The counter drops only when the identifier matches. For list(20, 2) the first list 20 takes
    // nth to 1 and the second takes it to 0, and that one is returned. "(none)" keeps a missing
    // list apart from one that is present but empty.
    for (const kjmtest::Parameter &p : r.parameters)
      if (p.id == id && --nth == 0) return Ints(p.ints);
    return "(none)";
  };
  struct Row {
    int32_t id;
    int nth;
    std::string values;
  };
  const std::string localAttributes =
      "2013,2012,2019,2008,2023,2029,2030,9,10,6,5,15,13,22,23,4,8,16,21,12,24,28,29,26,40,41,42,43,44,54,46,34,"
      "45,61";
  // In section 4, a kind of 1 is followed by pairs of low and high bounds, and a single permitted
  // number is a pair with equal ends. List 1 therefore reads: all commands, ranges, then 1 to 1, 4
  // to 4, 5 to 5, 6 to 6, 9 to 9 and 65536 to 999999999. A kind of 2 is followed by the permitted
  // values themselves, as in 1023 with 1 to 5, which agrees with the refusal of 6 above.
  const std::vector<Row> rows = {
      {1024, 1, "21,3,8,1,9,22,4,10,23,5,11,24,12,6,38,25,20,47,7,19,13,2,18,27,17,39,26,40,28,30,29,42,32,33,34,35,36"},
      // Section 3.
      {1029, 1, "2016"},
      {1038, 1, "2016,20,1007"},
      {1039, 1, "1017,3014"},
      {1048, 1, ""},
      {1057, 1, "2016,3001,3002,20,1006,1005," + localAttributes},
      {1076, 1, "2010,2009,2020"},
      {1055, 1, "1060,1061,1062,1063,1067,1066,1056,1057,1059,1058"},
      // Section 4: command (-1 all), kind (1 ranges, 2 values), values.
      {-1, 1, "-1,1,0,999999999"},
      {1, 1, "-1,1,1,1,4,4,5,5,6,6,9,9,65536,999999999"},
      {6, 1, "-1,1,0,9"},
      {15, 1, "-1,1,0,640000"},
      {20, 1, "-1,2,1,3,6,2"},
      {20, 2, "13,2,1001,1,3,6,2"},
      {20, 3, "18,2,1001,1,3,6,2"},
      {1502, 1, "-1,1,1,9999"},
      {1512, 1, "-1,1,16,32768"},
      {1509, 1, "-1,1,100,999999999"},
      {1001, 1, "-1,2,1009,2014,2006,2025,2026,2033,2034,2035,2036,2003,2015,2004,2005,2027,2028,2032,25,11,33,47,"
                "48,49,50,53,52,55,56,58,13,2,14,31,32,30,34"},
      {1023, 1, "-1,2,1,2,3,4,5"},
      // Section 5: the 56 pairs.
      {1064, 1, "2001,256,2019,48,2002,48,2006,48,2007,128,2008,48,2011,64,2012,48,2013,64,2014,64,2015,48,2016,48,"
                "2017,48,2018,48,2023,64,2021,128,2025,48,3014,16384,3007,20,3003,48,3001,48,3008,20,3004,48,3002,"
                "48,3501,20,3506,264,3502,64,3507,20,3503,8,3509,128,3514,32,3511,128,3516,32,3508,128,3513,32,"
                "3510,128,3515,32,3504,64,2024,48,3505,48,2003,48,2004,12,2005,8,3517,12,3518,12,3527,12,3524,8,"
                "3525,12,3528,8,3529,12,3530,28,3531,16,3532,16,2009,64,3006,48,3005,48"},
  };
  for (const Row &row : rows)
    checks.Equal(list(row.id, row.nth), row.values, "list " + std::to_string(row.id) + " #" + std::to_string(row.nth));
  // Every structure is an integer list, and the identifiers of section 3 come in their order.
  bool allLists = true;
  for (const kjmtest::Parameter &p : r.parameters) allLists = allLists && p.type == KJCFT_INTEGER_LIST;
  checks.Expect(allLists, "every structure an integer list");
  // Index 0 is list 1024, the whole of section 2, so section 3 is the 48 lists from index 1.
  checks.Equal(Shape(r, 1, 48),
               "1025 1026 1027 1028 1029 1030 1031 1032 1033 1034 1035 1036 1037 1038 1039 1040 1068 1041 1065 1042 "
               "1043 1044 1045 1046 1047 1048 1049 1050 1051 1052 1053 1054 1055 1056 1057 1058 1059 1060 1061 "
               "1062 1063 1067 1066 1076 1077 1078 1079 1080",
               "the lists of section 3");
  return checks.failures();
}

class CommandSupport : public QueueManagerFixture {};

}  // namespace

TEST_F(CommandSupport, TheInterfaceIsDescribedFromItsFourSections) {
  Create();
  Start();
  // The child connects to the queue manager, so it starts after Start() and is waited for before
  // End(). The name must match the one given to KJM_CHILD.
  kjmtest::Child child = kjmtest::Child::Start("command_support");
  const int status = child.Wait();
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
  // ended by a signal fails the test too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the differences are on standard error";
  End();
}
