// The command server as users run it: strkjcsv starts akjpcsea for a running
// queue manager, applications (child processes on libkjm) put command
// messages on SYSTEM.ADMIN.COMMAND.QUEUE and read the replies off their reply
// queues, and endkjcsv ends the server. The waits of the server, the start
// and the end run on the test time scale (a get period of 1 s).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "command_driver.h"
#include "command_server_fixture.h"
#include "command_server_block.h"
#include "common_services.h"
#include "queue_manager_fixture.h"
#include "queue_manager_services.h"
#include "shared_memory_sets.h"

namespace {

using kjmtest::Checks;
using kjmtest::Eventually;
using kjmtest::Child;
using kjmtest::CommandDriver;
using kjmtest::Padded;
using kjmtest::Reply;
using kjmtest::RequestBuilder;
using kjmtest::Word;

constexpr const char *kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";

void fill(char *to, size_t n, const std::string &from) { std::memcpy(to, Padded(from, n).data(), n); }

KJOD queue(const std::string &name) { return kjmtest::QueueDescriptor(name); }

// A request as an application puts it: its own identity context, a MsgId of its own.
struct Request {
  std::string data;
  int32_t msgType = KJMT_REQUEST;
  int32_t report = 0;
  int32_t expiry = KJEI_UNLIMITED;
  int32_t ccsid = 0;
  std::string format = KJFMT_ADMIN;
  std::string user = "csvtester";
  std::string replyQueue = CommandDriver::kReplyQueue;
  char tag = 'A';  // MsgId 24 × tag, CorrelId 24 × (tag + 1)
};

int32_t Put(KJHCONN hconn, const Request &r) {
  KJOD od = queue(kCommandQueue);
  int32_t cc = 0, rc = 0;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  KJOPEN(hconn, &od, KJOO_OUTPUT | KJOO_SET_IDENTITY_CONTEXT, &hobj, &cc, &rc);
  if (cc != KJCC_OK) return rc;
  KJMD md = KJMD_DEFAULT;
  md.MsgType = r.msgType;
  md.Report = r.report;
  md.Expiry = r.expiry;
  md.CodedCharSetId = r.ccsid;
  std::memcpy(md.Format, Padded(r.format, 8).data(), 8);
  std::memset(md.MsgId, r.tag, 24);
  std::memset(md.CorrelId, r.tag + 1, 24);
  fill(md.ReplyToQ, 48, r.replyQueue);
  fill(md.UserIdentifier, 12, r.user);
  fill(md.ApplIdentityData, 32, "identity of the requester");
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_NO_SYNCPOINT | KJPMO_SET_IDENTITY_CONTEXT;
  std::string copy = r.data;
  KJPUT(hconn, hobj, &md, &pmo, static_cast<int32_t>(copy.size()), copy.data(), &cc, &rc);
  int32_t cc2 = 0, rc2 = 0;
  KJCLOSE(hconn, &hobj, KJCO_NONE, &cc2, &rc2);
  return rc;
}

struct Got {
  KJMD md{};
  Reply reply;
  std::string data;
};

// The messages of a queue correlated by the identifier, until the one marked last or the wait runs out.
std::vector<Got> Replies(KJHCONN hconn, const std::string &queueName, const unsigned char *correlId,
                         int32_t waitMs = 20000) {
  std::vector<Got> out;
  KJOD od = queue(queueName);
  int32_t cc = 0, rc = 0;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  KJOPEN(hconn, &od, KJOO_INPUT_AS_Q_DEF, &hobj, &cc, &rc);
  if (cc != KJCC_OK) return out;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    Got g;
    g.md = KJMD_DEFAULT;
    if (correlId != nullptr) std::memcpy(g.md.CorrelId, correlId, 24);
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = KJGMO_WAIT | KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG;
    gmo.WaitInterval = waitMs;
    gmo.MatchOptions = correlId != nullptr ? KJMO_MATCH_CORREL_ID : 0;
    int32_t length = 0;
    KJGET(hconn, hobj, &g.md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (cc == KJCC_FAILED) break;
    g.data.assign(buffer.data(), static_cast<size_t>(length));
    g.reply = kjmtest::ParseReply(buffer.data(), length);
    out.push_back(g);
    if (correlId == nullptr || g.reply.header.Control == KJCFC_LAST) break;
  }
  KJCLOSE(hconn, &hobj, KJCO_NONE, &cc, &rc);
  return out;
}

std::string Summaries(const std::vector<Got> &got) {
  std::string out;
  for (const Got &g : got) out += (out.empty() ? "" : "; ") + g.reply.Summary();
  return out;
}

std::string Inquire(const std::string &name) {
  return RequestBuilder(KJCMD_INQUIRE_Q).Str(KJCA_Q_NAME, name, 48).IntList(KJIACF_Q_ATTRS, {13, 15}).bytes();
}

std::string Trimmed(const char *text, size_t n) {
  std::string s(text, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// ---- requests and their replies ---------------------------------------------------

KJM_CHILD(requests) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  const KJHCONN hconn = driver.hconn();
  Checks checks;

  // The server defined its missing queue with its own attributes.
  {
    KJOD od = queue(kCommandQueue);
    int32_t cc = 0, rc = 0;
    KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
    KJOPEN(hconn, &od, KJOO_INQUIRE, &hobj, &cc, &rc);
    int32_t selectors[] = {KJIA_MAX_Q_DEPTH, KJIA_MAX_MSG_LENGTH, KJIA_DEF_INPUT_OPEN_OPTION, KJIA_RETENTION_INTERVAL,
                           KJIA_Q_DEPTH_LOW_LIMIT, KJIA_Q_DEPTH_MAX_EVENT, KJIA_HARDEN_GET_BACKOUT};
    int32_t values[7] = {};
    KJINQ(hconn, hobj, 7, selectors, 7, values, 0, nullptr, &cc, &rc);
    char text[160];
    std::snprintf(text, sizeof text, "%d %d %d %d %d %d %d", values[0], values[1], values[2], values[3], values[4],
                  values[5], values[6]);
    checks.Equal(text, "5000 4194304 2 999999999 40 1 1", "the command queue's attributes");
    KJCLOSE(hconn, &hobj, KJCO_NONE, &cc, &rc);
  }

  // Correlation: by MsgId, by CorrelId with 0x40, the MsgId passed on with 0x80; identity and format kept.
  struct Correlation {
    const char *what;
    int32_t report;
    char correlatedBy;  // the tag byte of the identifier the replies carry as CorrelId
    bool msgIdPassed;
  };
  const std::vector<Correlation> correlations = {
      {"by the request's MsgId", 0, 'A', false},
      {"by its CorrelId when Report has 0x40", KJRO_PASS_CORREL_ID, 'B', false},
      {"the MsgId passed on with 0x80", KJRO_PASS_MSG_ID, 'A', true},
  };
  for (const Correlation &c : correlations) {
    Request r;
    r.data = Inquire(kCommandQueue);
    r.report = c.report;
    checks.Expect(Put(hconn, r) == 0, std::string(c.what) + ": put");
    unsigned char correl[24];
    std::memset(correl, c.correlatedBy, 24);
    const std::vector<Got> got = Replies(hconn, CommandDriver::kReplyQueue, correl);
    checks.Equal(Summaries(got), "0/0! 2016=\"SYSTEM.ADMIN.COMMAND.QUEUE\" 15=5000 13=4194304", c.what);
    for (const Got &g : got) {
      checks.Equal(std::string(g.md.Format, 8), KJFMT_ADMIN, std::string(c.what) + ": format");
      checks.Equal(Trimmed(g.md.UserIdentifier, 12), "csvtester", std::string(c.what) + ": user");
      checks.Equal(Trimmed(g.md.ApplIdentityData, 32), "identity of the requester", std::string(c.what) + ": identity");
      checks.Expect(g.md.MsgType == KJMT_REPLY && g.reply.header.Command == KJCMD_INQUIRE_Q, c.what);
      // A new identifier begins "AKJ " too, and its tag may hold any byte: only all 24 tell.
      const bool passed = std::string(reinterpret_cast<const char *>(g.md.MsgId), 24) == std::string(24, 'A');
      checks.Expect(passed == c.msgIdPassed, std::string(c.what) + ": MsgId");
    }
  }

  // Another processor of the code table, reached through the same dispatch: the queue manager's inquiry.
  {
    Request r;
    r.data = RequestBuilder(KJCMD_INQUIRE_Q_MGR).IntList(KJIACF_Q_MGR_ATTRS, {KJIA_CODED_CHAR_SET_ID}).bytes();
    r.tag = 'Q';
    Put(hconn, r);
    unsigned char correl[24];
    std::memset(correl, 'Q', 24);
    const std::vector<Got> got = Replies(hconn, CommandDriver::kReplyQueue, correl);
    checks.Equal(Summaries(got), "0/0! 2015=\"RUN.QM\" 2=1208", "inquire queue manager");
  }

  // Bad requests: each answered (or kept on the dead-letter queue) and the server still serving.
  struct Bad {
    const char *what;
    Request request;
    std::string expected;    // the replies' summaries
    std::string format;      // the replies' format
    int32_t deadReason = 0;  // the dead-letter header's reason, when the request went there
  };
  auto req = [](std::string data) {
    Request r;
    r.data = std::move(data);
    return r;
  };
  auto with = [](Request r, auto change) {
    change(r);
    return r;
  };
  const std::string inquiry = Inquire(kCommandQueue);
  auto header = [](int32_t at, int32_t value) {
    std::string d = RequestBuilder(KJCMD_INQUIRE_Q).Str(KJCA_Q_NAME, kCommandQueue, 48).bytes();
    std::memcpy(d.data() + at, &value, 4);
    return d;
  };
  const std::vector<Bad> bads = {
      {"a blank user identifier", with(req(inquiry), [](Request &r) { r.user = ""; }), "2/2035!", KJFMT_ADMIN},
      {"a datagram", with(req(inquiry), [](Request &r) { r.msgType = KJMT_DATAGRAM; }), "", "", 2029},
      {"a text format", with(req("DISPLAY QUEUE(*)"), [](Request &r) { r.format = KJFMT_STRING; }), "2/3023!",
       KJFMT_STRING},
      // The get converts a request of another coded character set it knows; one it does not know is
      // answered with the get's warning before the coded character set is compared.
      {"a coded character set the get converts", with(req(inquiry), [](Request &r) { r.ccsid = 819; }),
       "0/0! 2016=\"SYSTEM.ADMIN.COMMAND.QUEUE\" 15=5000 13=4194304", KJFMT_ADMIN},
      {"a coded character set the get does not know", with(req(inquiry), [](Request &r) { r.ccsid = 9999; }),
       "2/2111!", KJFMT_ADMIN},
      {"a header of 40 bytes", req(header(4, 40) + Word(0)), "2/3002!", KJFMT_ADMIN},
      {"a parameter count of -1", req(header(32, -1)), "2/3006!", KJFMT_ADMIN},
      {"code 41", req(RequestBuilder(41).bytes()), "2/3007 1021=41; 2/3008!", KJFMT_ADMIN},
      {"code 75", req(RequestBuilder(75).bytes()), "2/3007 1021=75; 2/3008!", KJFMT_ADMIN},
      {"a reply queue that does not exist", with(req(inquiry), [](Request &r) { r.replyQueue = "NO.SUCH.Q"; }), "",
       "", 2085},
  };
  char tag = 'C';
  for (Bad b : bads) {
    b.request.tag = tag;
    tag = static_cast<char>(tag + 2);
    checks.Expect(Put(hconn, b.request) == 0, std::string(b.what) + ": put");
    unsigned char correl[24];
    std::memset(correl, b.request.tag, 24);
    if (b.deadReason == 0) {
      const std::vector<Got> got = Replies(hconn, CommandDriver::kReplyQueue, correl);
      checks.Equal(Summaries(got), b.expected, b.what);
      for (const Got &g : got) checks.Equal(std::string(g.md.Format, 8), b.format, std::string(b.what) + ": format");
    } else {
      // Nothing on the reply queue; the request behind a dead-letter header with the reason.
      const std::vector<Got> dead = Replies(hconn, CommandDriver::kDeadLetterQueue, nullptr, 10000);
      checks.Expect(dead.size() == 1, std::string(b.what) + ": one message on the dead-letter queue");
      if (dead.size() == 1) {
        int32_t reason = 0;
        std::memcpy(&reason, dead[0].data.data() + 8, 4);
        checks.Expect(dead[0].data.compare(0, 4, "DLH ") == 0 && reason == b.deadReason,
                      std::string(b.what) + ": dead-letter reason " + std::to_string(reason));
        checks.Expect(dead[0].data.size() == 172 + b.request.data.size() &&
                          dead[0].data.compare(172, std::string::npos, b.request.data) == 0,
                      std::string(b.what) + ": the request behind the header");
      }
      checks.Expect(Replies(hconn, CommandDriver::kReplyQueue, correl, 0).empty(), std::string(b.what) + ": no reply");
    }
    // Still serving.
    Request next = req(inquiry);
    next.tag = 'Z';
    Put(hconn, next);
    unsigned char z[24];
    std::memset(z, 'Z', 24);
    checks.Equal(Summaries(Replies(hconn, CommandDriver::kReplyQueue, z)),
                 "0/0! 2016=\"SYSTEM.ADMIN.COMMAND.QUEUE\" 15=5000 13=4194304",
                 std::string("after ") + b.what);
  }
  return checks.failures();
}

// One request of expiry 600: the expiry its reply was put with (the get shows what is left of it).
KJM_CHILD(expiry) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Request r;
  r.data = Inquire(kCommandQueue);
  r.expiry = 600;
  if (Put(driver.hconn(), r) != 0) return 101;
  unsigned char correl[24];
  std::memset(correl, 'A', 24);
  const std::vector<Got> got = Replies(driver.hconn(), CommandDriver::kReplyQueue, correl);
  if (got.empty()) return 102;
  std::printf("expiry=%d\n", got[0].md.Expiry);
  return 0;
}

// The status block as the server, the start and the end see it.
KJM_CHILD(block) {
  char directory[49] = {}, prefix[975] = {};
  if (lpiObtainQMDetails(nullptr, kjmtest::kQM, directory, prefix) != 0) return 100;
  SubpoolHandle subpool{};
  const std::string name = std::string(directory) + "/@ipcc";
  if (xcsInitialize(xcsINIT_CONNECT, 0x4108, name.c_str(), prefix, &subpool) != 0) return 101;
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  if (xcsConnectSharedMem(subpool, pcmCSV_STATUS_SET, 0, &set, &control, &mutex) != 0) return 102;
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&control, &address) != 0) return 103;
  const auto *b = static_cast<const CommandServerStatusBlock *>(address);
  std::printf("State=%d GetInhibited=%d Active=%s\n", b->State, b->GetInhibited, b->ActiveQMName);
  xcsDisconnectSharedMem(set);
  xcsTerminate(subpool, xcsTERM_DISCONNECT);
  return 0;
}

// Sets an integer attribute of the command queue: get inhibition through a handle of its own (the server
// cannot take a command while gets are inhibited), the others by the change command's processor.
// The create command's default objects hold the command queue: this takes it away, so that the server
// has to define it.
KJM_CHILD(delete_command_queue) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  ObjectSelector selector{};
  std::memcpy(selector.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  selector.Version = zsqOBJECT_SELECTOR_VERSION;
  selector.ObjectType = 1;
  std::memset(selector.ObjectName, ' ', 48);
  std::memcpy(selector.ObjectName, kCommandQueue, std::strlen(kCommandQueue));
  std::memset(selector.AlternateUser.UserIdentifier, ' ', 12);
  int32_t cc = 0, rc = 0;
  lpiSPIDelete(driver.hconn(), &selector, 0, &cc, &rc);
  if (cc != 0) std::fprintf(stderr, "delete of the command queue: %d\n", rc);
  return cc == 0 ? 0 : 104;
}

KJM_CHILD(set_queue) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  if (argc < 3) return 99;
  const int32_t selector = std::atoi(argv[1]), value = std::atoi(argv[2]);
  int32_t cc = 0, rc = 0;
  if (selector < 0) {
    // The queue manager's own attribute.
    ObjectSelector qmgr{};
    std::memcpy(qmgr.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    qmgr.Version = zsqOBJECT_SELECTOR_VERSION;
    qmgr.ObjectType = 4;
    std::memset(qmgr.ObjectName, ' ', 48);
    std::memset(qmgr.AlternateUser.UserIdentifier, ' ', 12);
    int32_t s = -selector, v = value, error = 0;
    char none[1] = {};
    lpiSPISet1(driver.hconn(), &qmgr, 0, 1, &s, 1, &v, 0, none, &error, &cc, &rc);
    if (cc != 0) std::fprintf(stderr, "queue manager set: %d (%d)\n", rc, error);
    return cc == 0 ? 0 : 104;
  }
  if (selector == KJIA_INHIBIT_GET) {
    KJOD od = queue(kCommandQueue);
    KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
    KJOPEN(driver.hconn(), &od, KJOO_SET, &hobj, &cc, &rc);
    int32_t s = selector, v = value;
    char none[1] = {};
    if (cc == KJCC_OK) KJSET(driver.hconn(), hobj, 1, &s, 1, &v, 0, none, &cc, &rc);
    int32_t cc2 = 0, rc2 = 0;
    KJCLOSE(driver.hconn(), &hobj, KJCO_NONE, &cc2, &rc2);
    return rc == 0 ? 0 : 101;
  }
  const kjmtest::Outcome o = driver.Run(RequestBuilder(KJCMD_CHANGE_Q)
                                           .Str(KJCA_Q_NAME, kCommandQueue, 48)
                                           .Int(KJIA_Q_TYPE, KJQT_LOCAL)
                                           .Int(selector, value)
                                           .bytes());
  if (o.compCode != 0) std::fprintf(stderr, "change: %s\n", o.Transcript().c_str());
  return o.compCode == 0 ? 0 : 103;
}

// A request of the size given (an inquiry and bytes after it), put ("put"), its replies read ("read"), or
// both ("both"): the summaries of the replies, or the put's reason; then the command queue's MAXDEPTH.
KJM_CHILD(big) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  if (argc < 3) return 99;
  const std::string mode = argv[2];
  if (mode != "read") {
    Request r;
    r.data = Inquire(kCommandQueue);
    r.data.resize(static_cast<size_t>(std::atol(argv[1])), '\0');
    if (const int32_t rc = Put(driver.hconn(), r); rc != 0) std::printf("put %d\n", rc);
  }
  if (mode != "put") {
    unsigned char correl[24];
    std::memset(correl, 'A', 24);
    std::printf("%s\n", Summaries(Replies(driver.hconn(), CommandDriver::kReplyQueue, correl)).c_str());
  }
  KJOD od = queue(kCommandQueue);
  int32_t cc = 0, rc = 0;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  KJOPEN(driver.hconn(), &od, KJOO_INQUIRE, &hobj, &cc, &rc);
  int32_t selector = KJIA_MAX_Q_DEPTH, depth = 0;
  KJINQ(driver.hconn(), hobj, 1, &selector, 1, &depth, 0, nullptr, &cc, &rc);
  std::printf("MAXDEPTH=%d\n", depth);
  KJCLOSE(driver.hconn(), &hobj, KJCO_NONE, &cc, &rc);
  return 0;
}

class CommandServer : public kjmtest::CommandServerFixture {
 protected:
  // What the child printed on its standard output.
  std::string ChildOutput(const char *name, const std::vector<std::string> &args = {}) {
    const std::string file = path(std::string(name) + ".out");
    fflush(stdout);
    const int saved = dup(1);
    FILE *f = fopen(file.c_str(), "w");
    dup2(fileno(f), 1);
    Child child = Child::Start(name, args);
    const int status = child.Wait();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " (status " << status << ")";
    return kjmtest::ReadFile(file);
  }
  // The server's process, or 0.
  pid_t Server() const {
    for (pid_t p : Processes()) {
      const std::string comm = kjmtest::ReadFile("/proc/" + std::to_string(p) + "/comm");
      if (comm == "akjpcsea\n") return p;
    }
    return 0;
  }
  std::string Block() { return ChildOutput("block"); }
  bool BlockShows(const std::string &text) {
    return Eventually([&] { return Block().find(text) != std::string::npos; }, std::chrono::seconds(60));
  }
  // The server answers an inquiry.
  bool Serves() { return ChildOutput("expiry").find("expiry=") != std::string::npos; }
  void SetCommandQueue(int32_t selector, int32_t value) {
    RunChild("set_queue", {std::to_string(selector), std::to_string(value)});
  }
  // Waits for a killed server to end, its wait status.
  static int Reap(pid_t server) {
    int status = 0;
    return waitpid(server, &status, 0) == server ? status : -1;
  }
  // A start after a server was killed: until the queue manager has noticed that the killed server's
  // connection is gone, its exclusive input keeps the command queue in use (AKJ8510), and the start says so.
  // The server of such a start ends after its report: a start made again before it has ended finds its
  // instance lock held and is told that a server is starting (AKJ8192).
  Ran StartAfterKill() {
    Ran r{};
    bool refused = false;
    EXPECT_TRUE(Eventually([&] {
      r = Command({"strkjcsv", kjmtest::kQM});
      const bool inUse = r.output.find("AKJ8510") != std::string::npos;
      const bool previousEnding = refused && r.output.find("AKJ8192") != std::string::npos;
      refused = refused || inUse;
      return !inUse && !previousEnding;
    }, std::chrono::seconds(60)));
    return r;
  }
  void ExpectStartedAfterKill() {
    const Ran r = StartAfterKill();
    EXPECT_EQ(r.status, 0) << r.output;
  }
};

TEST_F(CommandServer, AnswersRequestsOnTheirReplyQueuesAndEveryBadRequestWithoutStopping) {
  Create();
  Start();
  RunChild("delete_command_queue");
  ExpectStarted();
  EXPECT_NE(ChildOutput("block").find("State=1 GetInhibited=0 Active=RUN.QM"), std::string::npos);
  RunChild("requests");
  End();
}

TEST_F(CommandServer, RepliesExpireAsTheEnvironmentSays) {
  Create();
  Start();
  struct Case {
    const char *value;
    int low, high;  // the expiry left when the reply is got
  } cases[] = {{nullptr, -1, -1}, {"R", 400, 600}, {"r", 400, 600}, {"0", -1, -1}, {"50", 1, 50}};
  for (const Case &c : cases) {
    if (c.value != nullptr) setenv("KJCSVRESPEXPIRY", c.value, 1);
    ExpectStarted();
    const std::string out = ChildOutput("expiry");
    int expiry = -2;
    std::sscanf(out.c_str(), "expiry=%d", &expiry);
    EXPECT_TRUE(expiry >= c.low && expiry <= c.high) << (c.value ? c.value : "(unset)") << ": " << out;
    const Ran end = Command({"endkjcsv", kjmtest::kQM});
    EXPECT_EQ(end.status, 0) << end.output;
  }
  End();
}

// Starts and ends while another holds the block or the instance lock are refused at once, each with its reason.
TEST_F(CommandServer, OneServerRunsAndEveryOtherStartOrEndIsToldWhy) {
  // Long enough a wait for the steps between a start or an end and the moment it gives up.
  setenv("KJM_CHANNEL_TIME_SCALE", "0.25", 1);
  Create();
  Start();
  const std::string qm = kjmtest::kQM;
  struct Refusal {
    std::vector<std::string> words;
    const char *message;
  };
  auto refused = [&](const Refusal &r) {
    const Ran ran = Command(r.words);
    EXPECT_EQ(ran.status, 20) << r.words[0] << " " << r.words[1] << ": " << ran.output;
    EXPECT_NE(ran.output.find(r.message), std::string::npos) << r.words[0] << ": " << ran.output;
  };
  for (const Refusal &r : std::vector<Refusal>{{{"endkjcsv", qm}, "AKJ8196"},
                                               {{"endkjcsv", "-x", qm}, "Usage: endkjcsv"},
                                               {{"endkjcsv", "-c", qm, "x"}, "Usage: endkjcsv"},
                                               {{"endkjcsv", "?"}, "Usage: endkjcsv"},
                                               {{"endkjcsv", "-c"}, "AKJ8146"},  // one argument is the name
                                               {{"strkjcsv", "?"}, "Usage: strkjcsv"}})
    refused(r);

  ExpectStarted();
  refused({{"strkjcsv", qm}, "AKJ8195"});
  // Controlled ends in their spellings: both messages, exit 0, and the next start serves.
  for (const char *option : {"-C", "/c"}) {
    const Ran end = Command({"endkjcsv", option, qm});
    EXPECT_EQ(end.status, 0) << option << ": " << end.output;
    EXPECT_NE(end.output.find("AKJ8040"), std::string::npos) << end.output;
    EXPECT_NE(end.output.find("AKJ8028"), std::string::npos) << end.output;
    EXPECT_TRUE(BlockShows("State=2")) << Block();
    ExpectStarted();
  }
  EXPECT_TRUE(Serves());

  // A server busy with a message (stopped here): the end waits, holding the block meanwhile.
  const pid_t server = Server();
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  const pid_t ending = Spawn({"endkjcsv", qm}, "", path("ending.out"));
  EXPECT_TRUE(BlockShows("State=3"));
  refused({{"strkjcsv", qm}, "AKJ8193"});
  refused({{"endkjcsv", qm}, "AKJ8194"});
  refused({{"endkjcsv", "-i", qm}, "AKJ8194"});
  ASSERT_EQ(kill(server, SIGCONT), 0);
  EXPECT_EQ(Wait(ending), 0) << kjmtest::ReadFile(path("ending.out"));
  const std::string ended = kjmtest::ReadFile(path("ending.out"));
  EXPECT_TRUE(ended.find("AKJ8040") != std::string::npos && ended.find("AKJ8028") != std::string::npos) << ended;

  // A server that never reports its start: the start waits, holding the block, then gives up with State 1.
  const std::string bin = install_ + "/bin/akjpcsea";
  ASSERT_EQ(unlink(bin.c_str()), 0);
  kjmtest::WriteFile(bin, "#!/bin/sh\ntouch \"$AKJ_DATA_ROOT/silent-server\"\nexec sleep 60\n");
  ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
  const pid_t starting = Spawn({"strkjcsv", qm}, "", path("starting.out"));
  EXPECT_TRUE(Eventually([&] { return access(path("silent-server").c_str(), F_OK) == 0; }));
  refused({{"strkjcsv", qm}, "AKJ8192"});
  refused({{"endkjcsv", qm}, "AKJ8191"});
  EXPECT_EQ(Wait(starting), 20);
  EXPECT_NE(kjmtest::ReadFile(path("starting.out")).find("AKJ8514"), std::string::npos)
      << kjmtest::ReadFile(path("starting.out"));
  EXPECT_TRUE(BlockShows("State=1"));
  // The real server again: the lock is free, so it starts although State says running.
  ASSERT_EQ(unlink(bin.c_str()), 0);
  ASSERT_EQ(symlink((std::string(KJM_STAGE_DIR) + "/bin/akjpcsea").c_str(), bin.c_str()), 0);
  ExpectStarted();
  EXPECT_TRUE(Serves());
  End();
}

// A killed server's lock goes to the next; an immediate end kills the server that recorded itself, also one started by hand.
TEST_F(CommandServer, AKilledServerIsReplacedAndAnImmediateEndKillsOnlyTheServer) {
  AllowFfst("XC027042");  // the instance lock taken over from a killed server
  Create();
  Start();
  const std::string qm = kjmtest::kQM;
  ExpectStarted();
  pid_t server = Server();
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGKILL), 0);
  EXPECT_EQ(Reap(server), SIGKILL);
  ExpectStartedAfterKill();
  EXPECT_TRUE(Serves());

  // In the middle of a message (stopped here): killed, and the next start serves.
  server = Server();
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  Ran end = Command({"endkjcsv", "-i", qm});
  EXPECT_EQ(end.status, 0) << end.output;
  EXPECT_NE(end.output.find("AKJ8028"), std::string::npos) << end.output;
  EXPECT_EQ(Reap(server), SIGKILL);
  EXPECT_TRUE(BlockShows("State=2"));
  ExpectStartedAfterKill();
  EXPECT_TRUE(Serves());
  end = Command({"endkjcsv", qm});
  EXPECT_EQ(end.status, 0) << end.output;

  // By hand: it serves with State 4 and posts nothing; the immediate end kills it by its own record.
  const pid_t byHand = Spawn({"akjpcsea", qm, "DEBUG"});
  EXPECT_TRUE(BlockShows("State=4"));
  EXPECT_TRUE(Serves());
  end = Command({"endkjcsv", "-I", qm});
  EXPECT_EQ(end.status, 0) << end.output;
  EXPECT_EQ(Reap(byHand), SIGKILL);
  const Ran again = Command({"endkjcsv", "/i", qm});
  EXPECT_EQ(again.status, 20) << again.output;
  EXPECT_NE(again.output.find("AKJ8196"), std::string::npos) << again.output;

  // A debug build runs the server under the program AKJ_DEBUG_CSV names, by argument list (its words
  // split at blanks, no shell); the start has no process id of it, the immediate end the server's own.
  setenv("AKJ_DEBUG_CSV", "/usr/bin/env -u NO_SUCH_VARIABLE", 1);
  const Ran debug = StartAfterKill();
  unsetenv("AKJ_DEBUG_CSV");
  EXPECT_EQ(debug.status, 0) << debug.output;
  const bool printed = debug.output.find("/usr/bin/env -u NO_SUCH_VARIABLE akjpcsea RUN.QM &") != std::string::npos;
#ifdef NDEBUG
  EXPECT_FALSE(printed) << "a product build ignores AKJ_DEBUG_CSV: " << debug.output;
#else
  EXPECT_TRUE(printed) << debug.output;
#endif
  EXPECT_TRUE(Serves());
  server = Server();
  end = Command({"endkjcsv", "-i", qm});
  EXPECT_EQ(end.status, 0) << end.output;
  if (server > 0) {
    EXPECT_EQ(Reap(server), SIGKILL);
  }
  End();
}

// An existing command queue keeps its attributes; the server follows its get inhibition and its maximum length.
TEST_F(CommandServer, TheServerFollowsItsQueuesAttributes) {
  Create();
  Start();
  const std::string qm = kjmtest::kQM;
  // Messages above 4 MB for the connections made from here on.
  RunChild("set_queue", {std::to_string(-KJIA_MAX_MSG_LENGTH), "8388608"});
  ExpectStarted();
  SetCommandQueue(KJIA_INHIBIT_GET, 1);
  EXPECT_TRUE(BlockShows("GetInhibited=1")) << Block();
  SetCommandQueue(KJIA_INHIBIT_GET, 0);
  EXPECT_TRUE(BlockShows("GetInhibited=0")) << Block();
  EXPECT_TRUE(Serves());

  // A request of 6 MB once the maximum is raised to 8 MB is got whole: its bytes after the inquiry are
  // 3016, not a truncation. (The get that waits when the maximum changes has the old buffer: an answered
  // request ends it, and the next pass grows the buffer before its get.)
  SetCommandQueue(KJIA_MAX_MSG_LENGTH, 8388608);
  EXPECT_TRUE(Serves());
  const std::string grown = ChildOutput("big", {"6291456", "both"});
  EXPECT_NE(grown.find("2/3016; 2/3008!"), std::string::npos) << grown;

  // The same request waiting for a new server whose queue's maximum is 4 MB again: 3048 with its command
  // code. The existing queue keeps the attributes it was given.
  EXPECT_EQ(Command({"endkjcsv", qm}).status, 0);
  SetCommandQueue(KJIA_MAX_Q_DEPTH, 1234);
  EXPECT_NE(ChildOutput("big", {"6291456", "put"}).find("MAXDEPTH=1234"), std::string::npos);
  SetCommandQueue(KJIA_MAX_MSG_LENGTH, 4194304);
  ExpectStarted();
  const std::string truncated = ChildOutput("big", {"0", "read"});
  EXPECT_NE(truncated.find("2/3048!"), std::string::npos) << truncated;
  EXPECT_NE(truncated.find("MAXDEPTH=1234"), std::string::npos) << truncated;
  EXPECT_TRUE(Serves());
  End();
}
}  // namespace
