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
#include "command_server_block.h"
#include "common_services.h"
#include "queue_manager_fixture.h"
#include "queue_manager_services.h"
#include "shared_memory_sets.h"

namespace {

using kjmtest::Checks;
using kjmtest::Child;
using kjmtest::CommandDriver;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;
using kjmtest::Reply;
using kjmtest::RequestBuilder;
using kjmtest::Word;

constexpr const char *kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr const char *kTimeScale = "0.05";  // a 20 s get period lasts 1 s, the 60 s waits 3 s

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
      const bool passed = g.md.MsgId[0] == 'A' && g.md.MsgId[23] == 'A';
      checks.Expect(passed == c.msgIdPassed, std::string(c.what) + ": MsgId");
    }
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
      {"a coded character set the get converts", with(req(inquiry), [](Request &r) { r.ccsid = 1208; }),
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

// Sets an integer attribute of the command queue.
KJM_CHILD(set_queue) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  return driver.SetQueueInteger(kCommandQueue, std::atoi(argv[0]), std::atoi(argv[1]));
}

class CommandServer : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char *p : {"akjpcsea", "strkjcsv", "endkjcsv"}) {
      const std::string staged = std::string(KJM_STAGE_DIR) + "/bin/" + p;
      ASSERT_EQ(access(staged.c_str(), X_OK), 0) << p << " is not built";
      ASSERT_EQ(symlink(staged.c_str(), (install_ + "/bin/" + p).c_str()), 0);
    }
    setenv("KJM_CHANNEL_TIME_SCALE", kTimeScale, 1);
    unsetenv("KJCSVRESPEXPIRY");
  }
  void TearDown() override {
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    unsetenv("KJCSVRESPEXPIRY");
    QueueManagerFixture::TearDown();
  }
  struct Ran {
    int status;
    std::string output;
  };
  Ran Command(const std::vector<std::string> &words) {
    Ran r{};
    r.status = RunWithOutput(words, &r.output);
    return r;
  }
  void RunChild(const char *name, const std::vector<std::string> &args = {}) {
    Child child = Child::Start(name, args);
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << ": the differences are on standard error (status " << status << ")";
  }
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
  void ExpectStarted() {
    const Ran r = Command({"strkjcsv", kjmtest::kQM});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("The command server has started."), std::string::npos) << r.output;
  }
};

TEST_F(CommandServer, AnswersRequestsOnTheirReplyQueuesAndEveryBadRequestWithoutStopping) {
  Create();
  Start();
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
}  // namespace
