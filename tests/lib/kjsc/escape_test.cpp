// The escape to another queue manager across real processes: escape requests
// put by an application (a child on libkjm) to the command server akjpcsea,
// runkjsc in indirect mode (-w) sending its commands to the queue manager's
// own command server or to a test responder that stands in for a target (one
// that answers late, one that takes plain text), and the text it prints.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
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

extern char **environ;

namespace {

using kjmtest::Checks;
using kjmtest::CommandDriver;
using kjmtest::Padded;
using kjmtest::Reply;
using kjmtest::RequestBuilder;
using kjmtest::Word;

constexpr const char *kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr const char *kPlainQueue = "SYSTEM.COMMAND.INPUT";

void fill(char *to, size_t n, const std::string &from) { std::memcpy(to, Padded(from, n).data(), n); }

KJHOBJ open_queue(KJHCONN hconn, const std::string &name, int32_t options) {
  KJOD od = kjmtest::QueueDescriptor(name);
  int32_t cc = 0, rc = 0;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  KJOPEN(hconn, &od, options, &hobj, &cc, &rc);
  return cc == KJCC_OK ? hobj : KJHO_UNUSABLE_HOBJ;
}

void close_queue(KJHCONN hconn, KJHOBJ hobj) {
  int32_t cc = 0, rc = 0;
  KJCLOSE(hconn, &hobj, KJCO_NONE, &cc, &rc);
}

// An escape text reply shows as "text" (its header's CompCode/Reason when not 0/0), the others by their summary;
// "!" marks the last. The texts go to *texts.
std::string Described(const std::vector<Reply> &replies, std::string *texts) {
  std::string out;
  for (const Reply &r : replies) {
    const kjmtest::Parameter *type = r.Find(KJIACF_ESCAPE_TYPE);
    const kjmtest::Parameter *text = r.Find(KJCACF_ESCAPE_TEXT);
    std::string one;
    if (type != nullptr && type->value == KJET_KJSC && text != nullptr && r.parameters.size() == 2 &&
        r.header.Command == KJCMD_ESCAPE) {
      one = "text";
      if (r.header.CompCode != 0) one += "(" + std::to_string(r.header.CompCode) + "/" + std::to_string(r.header.Reason) + ")";
      if (r.header.Control == KJCFC_LAST) one += "!";
      *texts += text->text + "\n";
    } else {
      one = r.Summary();
    }
    out += (out.empty() ? "" : "; ") + one;
  }
  return out;
}

std::string Escape(const std::string &text, int32_t type = KJET_KJSC) {
  return RequestBuilder(KJCMD_ESCAPE).Int(KJIACF_ESCAPE_TYPE, type).Str(KJCACF_ESCAPE_TEXT, text).bytes();
}

// Every escape request of the table, its replies and what their texts hold; numbered in order.
KJM_CHILD(escapes) {
  CommandDriver driver;
  if (!driver.Start()) return 100;
  Checks checks;
  struct Case {
    const char *what;
    std::string request;
    std::string replies;            // as Described shows them
    std::vector<std::string> texts;  // pieces the texts hold, in order
  };
  const std::vector<Case> cases = {
      {"display qmgr", Escape("DISPLAY QMGR QMNAME CCSID"), "text!", {"AKJ8408", "QMNAME(RUN.QM)", "CCSID(1208)"}},
      {"a define", Escape("DEFINE QLOCAL(ESC.A) DESCR('by escape')"), "text!", {"AKJ8006"}},
      {"what the define did", Escape("DISPLAY QLOCAL(ESC.A) DESCR"), "text!", {"AKJ8409", "DESCR(by escape)", "QUEUE(ESC.A)"}},
      // Each reply of a data processor is a text of its own; the last marks the end.
      {"two queues", Escape("DISPLAY QLOCAL(ESC.*)"), "text; text!", {"QUEUE(ESC.A)", "QUEUE(ESC.B)"}},
      {"a command that fails", Escape("DELETE QLOCAL(NO.SUCH.Q)"), "text(2/2085); 2/3008!",
       {"AKJ8147: The object was not found."}},
      {"a syntax error", Escape("DEFINE QLOCAL(ESC.C) MAXDPTH(5)"), "text; text; text; 2/3008!",
       {"AKJ8405", "DEFINE QLOCAL(ESC.C) M\n", "AKJ8427", "[ MAXDEPTH(integer) ]"}},
      // Not a command the escape runs.
      {"an escape inside", Escape("ESCAPE"), "text; text; text; 2/3008!", {"AKJ8405", "\nE\n", "AKJ8426", "DISPLAY"}},
      {"the text first", RequestBuilder(KJCMD_ESCAPE).Str(KJCACF_ESCAPE_TEXT, "DEFINE QLOCAL(ESC.BAD)").Int(KJIACF_ESCAPE_TYPE, 1).bytes(),
       "2/3035 1012=1017; 2/3035 1012=3014; 2/3008!", {}},
      {"escape type 2", Escape("DEFINE QLOCAL(ESC.BAD)", 2), "2/3054 1012=1017; 2/3008!", {}},
      {"one parameter", RequestBuilder(KJCMD_ESCAPE).Int(KJIACF_ESCAPE_TYPE, 1).bytes(), "2/3019; 2/3008!", {}},
      {"three parameters", RequestBuilder(KJCMD_ESCAPE).Int(KJIACF_ESCAPE_TYPE, 1).Str(KJCACF_ESCAPE_TEXT, "DEFINE QLOCAL(ESC.BAD)").Int(1, 1).bytes(),
       "2/3020; 2/3008!", {}},
      {"bytes left over", RequestBuilder(KJCMD_ESCAPE).Int(KJIACF_ESCAPE_TYPE, 1).Str(KJCACF_ESCAPE_TEXT, "DEFINE QLOCAL(ESC.BAD)").Trailing(Word(0)).bytes(),
       "2/3016; 2/3008!", {}},
      {"a text past its structure",
       RequestBuilder(KJCMD_ESCAPE).Int(KJIACF_ESCAPE_TYPE, 1)
           .Raw(Word(KJCFT_STRING) + Word(24) + Word(KJCACF_ESCAPE_TEXT) + Word(0) + Word(9) + "DEFI")
           .bytes(),
       "2/3010 1012=3014; 2/3008!", {}},
      {"an empty text", Escape(""), "2/3011 1012=3014; 2/3008!", {}},
      {"another identifier", RequestBuilder(KJCMD_ESCAPE).Int(KJIACF_ESCAPE_TYPE, 1).Str(2016, "ESC.BAD").bytes(),
       "2/3015 1012=2016; 2/3008!", {}},
      // None of the refused ones ran its command.
      {"nothing defined by them", Escape("DISPLAY QLOCAL(ESC.BAD)"), "text(2/2085); 2/3008!", {"AKJ8147"}},
  };
  // ESC.B is there before the table runs, for the display of two.
  checks.Equal(driver.Run(Escape("DEFINE QLOCAL(ESC.B)"), kjmtest::Mode::CommandQueue).Summaries().substr(0, 3),
               "0/0", "define ESC.B");
  for (const Case &c : cases) {
    const std::vector<Reply> replies = driver.Run(c.request, kjmtest::Mode::CommandQueue).replies;
    std::string texts;
    checks.Equal(Described(replies, &texts), c.replies, c.what);
    size_t at = 0;
    for (const std::string &piece : c.texts) {
      const size_t found = texts.find(piece, at);
      checks.Expect(found != std::string::npos, std::string(c.what) + ": \"" + piece + "\" in " + texts);
      if (found != std::string::npos) at = found;
    }
    // The replies are numbered from 1 and the last one's number is their count.
    for (size_t i = 0; i < replies.size(); ++i)
      checks.Expect(replies[i].header.MsgSeqNumber == static_cast<int32_t>(i + 1),
                    std::string(c.what) + ": reply " + std::to_string(i + 1) + " has number " +
                        std::to_string(replies[i].header.MsgSeqNumber));
  }
  return checks.failures();
}

// The owner grants the group nogroup connect, inquire and display on the queue manager (setkjaut takes no name for it).
KJM_CHILD(grant_connect) {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int32_t cc = 0, rc = 0;
  KJCONN(Padded(kjmtest::kQM, 48).c_str(), &hconn, &cc, &rc);
  if (cc == KJCC_FAILED) return 100;
  EntityDescriptor entity{};
  std::memcpy(entity.StrucId, lpiENTITY_DESCRIPTOR_EYE, 4);
  entity.Version = 1;
  entity.EntityName = "nogroup";
  std::string qm = Padded(kjmtest::kQM, 48);
  constexpr int32_t kGroup = 2, kQMgrType = 4, kConnect = 0x1, kInquire = 0x10, kDisplay = 0x40000;
  lpiSPISetObjectAuthority(hconn, qm.data(), &entity, kGroup, qm.data(), kQMgrType, kConnect | kInquire | kDisplay, &cc, &rc);
  int32_t cc2 = 0, rc2 = 0;
  KJDISC(&hconn, &cc2, &rc2);
  return rc == 0 ? 0 : 101;
}

/*
 * One escape of argv[3] by argv[2] ("owner" or "stranger"), its replies to the queue argv[4]: what they
 * show is printed, one line per reply (Described), then the texts.
 */
KJM_CHILD(escape_as) {
  const std::string who = argv[2];
  if (who == "stranger" && !kjmtest::BecomeStranger()) return 9;
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int32_t cc = 0, rc = 0;
  KJCONN(Padded(kjmtest::kQM, 48).c_str(), &hconn, &cc, &rc);
  if (cc == KJCC_FAILED) return 100;
  const KJHOBJ command = open_queue(hconn, kCommandQueue, KJOO_OUTPUT);
  if (command == KJHO_UNUSABLE_HOBJ) return 101;
  KJMD md = KJMD_DEFAULT;
  md.MsgType = KJMT_REQUEST;
  std::memcpy(md.Format, KJFMT_ADMIN, 8);
  fill(md.ReplyToQ, 48, argv[4]);
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  std::string request = Escape(argv[3]);
  KJPUT(hconn, command, &md, &pmo, static_cast<int32_t>(request.size()), request.data(), &cc, &rc);
  close_queue(hconn, command);
  if (cc != KJCC_OK) return 102;
  const KJHOBJ replies = open_queue(hconn, argv[4], KJOO_INPUT_AS_Q_DEF);
  if (replies == KJHO_UNUSABLE_HOBJ) return 103;
  std::vector<Reply> got;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    KJMD r = KJMD_DEFAULT;
    std::memcpy(r.CorrelId, md.MsgId, 24);
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_WAIT | KJGMO_NO_SYNCPOINT;
    gmo.WaitInterval = 30000;
    gmo.MatchOptions = KJMO_MATCH_CORREL_ID;
    int32_t length = 0;
    KJGET(hconn, replies, &r, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (cc != KJCC_OK) break;
    got.push_back(kjmtest::ParseReply(buffer.data(), length));
    if (got.back().header.Control == KJCFC_LAST) break;
  }
  close_queue(hconn, replies);
  KJDISC(&hconn, &cc, &rc);
  std::string texts;
  const std::string shown = Described(got, &texts) + "\n" + texts;
  // The parent made the file, writable for the stranger.
  const int fd = open((std::string(argv[1]) + "/escape_as.out").c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0 || write(fd, shown.data(), shown.size()) != static_cast<ssize_t>(shown.size())) return 104;
  close(fd);
  return 0;
}

/*
 * A target queue manager's command queue as a test responder answers it:
 * argv[1] the queue, argv[2] the requests to answer. An escape request is
 * answered by one escape text "reply to <its text>" (Control 1), a plain text
 * by KJCMD1 groups: "TWO" gets a group of two, "MORE" a group of one that
 * announces a further group (0 and 4), then that group of one. "LATE" is held
 * until the next request has come, and answered just before it.
 */
std::string PlainReply(int count, int second, int third, const std::string &text) {
  char head[80];
  std::snprintf(head, sizeof head, "%-18s%-17d%-17X%-17X", "KJCMD1 REPLY", count, second, third);
  return std::string(head) + text;
}

int32_t Answer(KJHCONN hconn, const KJMD &request, const char *format, const std::string &data) {
  KJOD od = kjmtest::QueueDescriptor(std::string(request.ReplyToQ, 48));
  std::memcpy(od.ObjectQMgrName, request.ReplyToQMgr, 48);
  int32_t cc = 0, rc = 0;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  KJOPEN(hconn, &od, KJOO_OUTPUT, &hobj, &cc, &rc);
  if (cc != KJCC_OK) return rc;
  KJMD md = KJMD_DEFAULT;
  md.MsgType = KJMT_REPLY;
  std::memcpy(md.Format, format, 8);
  std::memcpy(md.CorrelId, request.MsgId, 24);
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  std::string copy = data;
  KJPUT(hconn, hobj, &md, &pmo, static_cast<int32_t>(copy.size()), copy.data(), &cc, &rc);
  close_queue(hconn, hobj);
  return rc;
}

std::string EscapeReply(const std::string &text) {
  std::string data = RequestBuilder(KJCMD_ESCAPE).Int(KJIACF_ESCAPE_TYPE, 1).Str(KJCACF_ESCAPE_TEXT, text).bytes();
  KJCFH h;
  std::memcpy(&h, data.data(), sizeof h);
  h.Type = KJCFT_RESPONSE;
  h.Control = KJCFC_LAST;
  h.MsgSeqNumber = 1;
  std::memcpy(data.data(), &h, sizeof h);
  return data;
}

KJM_CHILD(responder) {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int32_t cc = 0, rc = 0;
  KJCONN(Padded(kjmtest::kQM, 48).c_str(), &hconn, &cc, &rc);
  if (cc == KJCC_FAILED) return 100;
  const KJHOBJ hobj = open_queue(hconn, argv[1], KJOO_INPUT_EXCLUSIVE);
  if (hobj == KJHO_UNUSABLE_HOBJ) return 101;
  kjmtest::ChildSignal("listening");
  const int requests = std::atoi(argv[2]);
  std::vector<char> buffer(1 << 16);
  bool holding = false;
  KJMD held{};
  std::string heldText;
  for (int i = 0; i < requests; ++i) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_WAIT | KJGMO_NO_SYNCPOINT;
    gmo.WaitInterval = 60000;
    int32_t length = 0;
    KJGET(hconn, hobj, &md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (cc != KJCC_OK) return 102;
    const bool escape = std::memcmp(md.Format, KJFMT_ADMIN, 8) == 0;
    std::string text;
    if (escape) {
      const Reply r = kjmtest::ParseReply(buffer.data(), length);
      if (const kjmtest::Parameter *p = r.Find(KJCACF_ESCAPE_TEXT)) text = p->text;
    } else {
      text.assign(buffer.data(), static_cast<size_t>(length));
    }
    if (holding) {
      Answer(hconn, held, KJFMT_ADMIN, EscapeReply("reply to " + heldText));
      holding = false;
    }
    if (text.rfind("LATE", 0) == 0) {
      held = md;
      heldText = text;
      holding = true;
    } else if (escape) {
      Answer(hconn, md, KJFMT_ADMIN, EscapeReply("reply to " + text));
    } else if (text == "TWO") {
      Answer(hconn, md, "KJCMD1  ", PlainReply(2, 1, 2, " first of two"));
      Answer(hconn, md, "KJCMD1  ", PlainReply(2, 1, 2, " second of two"));
    } else if (text == "MORE") {
      Answer(hconn, md, "KJCMD1  ", PlainReply(1, 0, 4, " a group that announces another"));
      Answer(hconn, md, "KJCMD1  ", PlainReply(1, 0, 0, " the further group"));
    }
  }
  close_queue(hconn, hobj);
  KJDISC(&hconn, &cc, &rc);
  return 0;
}

class Escape : public kjmtest::CommandServerFixture {
 protected:
  void SetUp() override {
    CommandServerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(LinkStaged("runkjsc"));
    setenv("TZ", "UTC", 1);
  }
  // A running queue manager that is the machine's default: indirect mode sends from it.
  void StartAsDefault() {
    Create();
    Start();
    kjmtest::WriteFile(path("kjs.ini"), kjmtest::ReadFile(path("kjs.ini")) + "DefaultQueueManager:\n   Name=" +
                                            kjmtest::kQM + "\n");
  }
  Ran Script(const std::vector<std::string> &args, const std::string &script) { return RunScript(args, script); }
  // Runs a script against the queue manager itself.
  Ran Direct(const std::string &script) { return Script({"-e", "-m", kjmtest::kQM}, script); }
  // No temporary reply queue of a run is left.
  void ExpectNoReplyQueueLeft() {
    const Ran r = Direct("DISPLAY QUEUE(AKJ.*)\n");
    EXPECT_EQ(r.output.find("QUEUE(AKJ."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("AKJ8147"), std::string::npos) << r.output;
  }
};

// A queue manager with its authorization service: the stranger (65534) may connect, put escape requests and
// use its own reply queue, and nothing more.
class EscapeWithAuthority : public Escape {
 protected:
  void SetUp() override {
    Escape::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    unsetenv("KJSNOAUT");
    if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
      GTEST_SKIP() << "the stranger 65534 is not \"nobody\" of the group \"nogroup\" here";
  }
  void Grant(const std::vector<std::string> &object, const std::vector<std::string> &authorities) {
    std::vector<std::string> words = {"setkjaut", "-m", kjmtest::kQM};
    words.insert(words.end(), object.begin(), object.end());
    words.insert(words.end(), {"-g", "nogroup"});
    words.insert(words.end(), authorities.begin(), authorities.end());
    std::string out;
    ASSERT_EQ(RunWithOutput(words, &out), 0) << out;
  }
  // What the child escape_as printed.
  std::string EscapeAs(const std::string &who, const std::string &text, const std::string &replyQueue) {
    const std::string file = path("escape_as.out");
    kjmtest::WriteFile(file, "");
    EXPECT_EQ(chmod(file.c_str(), 0666), 0);
    kjmtest::Child child = kjmtest::Child::Start("escape_as", {root(), who, text, replyQueue});
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << who << ": status " << status;
    return kjmtest::ReadFile(file);
  }
};

// What one run printed holds the pieces in order.
void ExpectInOrder(const std::string &output, const std::vector<std::string> &pieces) {
  size_t at = 0;
  for (const std::string &p : pieces) {
    const size_t found = output.find(p, at);
    EXPECT_NE(found, std::string::npos) << "\"" << p << "\" after offset " << at << " in:\n" << output;
    if (found != std::string::npos) at = found + p.size();
  }
}

}  // namespace

// The command server's escape processor runs one command text and answers with its text, and refuses a bad
// escape request with its codes without running anything.
TEST_F(Escape, TheServerRunsTheTextOfAnEscapeAndAnswersWithTextReplies) {
  Create();
  Start();
  StartServer();
  RunChild("escapes");
  EndServer();
  End();
}

// runkjsc -w against the queue manager's own command server: the remote replies printed, failures as their
// messages, a 3008 without text printing nothing, and the reply queue gone afterwards. A remote command
// that failed makes the run's severity 10, as a local one does.
TEST_F(Escape, AnIndirectRunPrintsTheTextOfTheRemoteReplies) {
  StartAsDefault();
  StartServer();
  struct Severity {
    const char *script;
    int status;
  } severities[] = {
      {"DISPLAY QMGR QMNAME\nDEFINE QLOCAL(ESC.OK)\n", 0},
      {"DELETE QLOCAL(NO.SUCH.Q)\n", 10},
      {"DEFINE QLOCAL(ESC.OK)\n", 10},
      {"DEFINE QLOKAL(ESC.SYNTAX)\n", 10},
  };
  for (const Severity &k : severities) {
    const Ran run = Script({"-w", "30", "-m", kjmtest::kQM}, k.script);
    EXPECT_EQ(run.status, k.status) << k.script << run.output;
    EXPECT_NE(run.output.find("command(s) got a reply.\n"), std::string::npos) << run.output;
  }
  Ran r = Script({"-w", "30", "-m", kjmtest::kQM},
                 "DISPLAY QMGR QMNAME\nDEFINE QLOCAL(ESC.A)\nDELETE QLOCAL(NO.SUCH.Q)\n");
  ExpectInOrder(r.output, {"     1 : DISPLAY QMGR QMNAME\n", "AKJ8408", "QMNAME(RUN.QM)",
                           "     2 : DEFINE QLOCAL(ESC.A)\n", "AKJ8006",
                           "     3 : DELETE QLOCAL(NO.SUCH.Q)\n", "AKJ8147",
                           "3 command(s) read.\n3 command(s) got a reply.\n"});
  // The final 3008 of the failed delete has no text.
  const size_t third = r.output.find("     3 : ");
  ASSERT_NE(third, std::string::npos);
  const std::string afterFailure = r.output.substr(r.output.find('\n', r.output.find("AKJ8147", third)) + 1);
  EXPECT_EQ(afterFailure, "3 command(s) read.\n3 command(s) got a reply.\n") << r.output;
  EXPECT_EQ(r.status, 10) << "the delete failed: " << r.output;
  EXPECT_NE(Direct("DISPLAY QLOCAL(ESC.A)\n").output.find("QUEUE(ESC.A)"), std::string::npos);
  ExpectNoReplyQueueLeft();

  // A target that is not known: nothing read, Severity 20, the queues closed.
  r = Script({"-w", "30", "-m", "NO.SUCH.QM"}, "DEFINE QLOCAL(ESC.B)\n");
  ExpectInOrder(r.output, {"AKJ8430", "No commands read.\n0 command(s) got a reply.\n"});
  EXPECT_EQ(r.output.find("DEFINE"), std::string::npos) << r.output;
  EXPECT_EQ(r.status, 20) << r.output;
  ExpectNoReplyQueueLeft();

  // A target behind a transmission queue: the request waits there for a channel, and no reply comes.
  ASSERT_EQ(Direct("DEFINE QLOCAL(OTHER.QM) USAGE(XMITQ)\n").status, 0);
  r = Script({"-w", "1", "-m", "OTHER.QM"}, "DISPLAY QMGR\n");
  ExpectInOrder(r.output, {"     1 : DISPLAY QMGR\n", "AKJ8416", "One command read.\n0 command(s) got a reply.\n"});
  EXPECT_EQ(r.status, 10) << r.output;
  EXPECT_NE(Direct("DISPLAY QLOCAL(OTHER.QM) CURDEPTH\n").output.find("CURDEPTH(1)"), std::string::npos);
  ExpectNoReplyQueueLeft();

  // A command that cannot be put.
  ASSERT_EQ(Direct("ALTER QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) PUT(DISABLED)\n").status, 0);
  r = Script({"-w", "30", "-m", kjmtest::kQM}, "DEFINE QLOCAL(ESC.B)\n");
  ExpectInOrder(r.output, {"     1 : DEFINE QLOCAL(ESC.B)\n", "AKJ9511", "SYSTEM.ADMIN.COMMAND.QUEUE", "(reason 2051)",
                           "One command read.\n0 command(s) got a reply.\n"});
  EXPECT_EQ(r.status, 20) << r.output;
  ASSERT_EQ(Direct("ALTER QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) PUT(ENABLED)\n").status, 0);
  ExpectNoReplyQueueLeft();
  EndServer();
  End();
}

// A reply that comes after the wait: the command says so, and the reply is printed at the end of the run
// under AKJ8422 and counted.
TEST_F(Escape, RepliesThatComeTooLateArePrintedAtTheEnd) {
  StartAsDefault();
  kjmtest::Child responder = kjmtest::Child::Start("responder", {kCommandQueue, "2"});
  ASSERT_TRUE(responder.WaitFor("listening"));
  const Ran r = Script({"-w", "5", "-m", kjmtest::kQM}, "LATE ONE\nPROMPT ONE\n");
  ExpectInOrder(r.output, {"     1 : LATE ONE\n", "AKJ8416", "     2 : PROMPT ONE\n", "reply to PROMPT ONE\n",
                           "Replies to earlier commands follow:\n", "reply to LATE ONE\n",
                           "2 command(s) read.\n2 command(s) got a reply.\n"});
  EXPECT_EQ(r.status, 10) << r.output;
  const int status = responder.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ExpectNoReplyQueueLeft();
  End();
}

// A plain-text target answers in KJCMD1 groups: a group ends with its announced count, 0 and 4 announce a
// further group, and every plain-text command leaves Severity 10.
TEST_F(Escape, APlainTextTargetAnswersInGroupsOfReplies) {
  StartAsDefault();
  ASSERT_EQ(Direct(std::string("DEFINE QLOCAL(") + kPlainQueue + ")\n").status, 0);
  kjmtest::Child responder = kjmtest::Child::Start("responder", {kPlainQueue, "2"});
  ASSERT_TRUE(responder.WaitFor("listening"));
  const Ran r = Script({"-w", "30", "-x", "-m", kjmtest::kQM}, "TWO\nMORE\n");
  ExpectInOrder(r.output, {"     1 : TWO\n", "KJCMD1 REPLY", " first of two\n", " second of two\n",
                           "     2 : MORE\n", " a group that announces another\n", " the further group\n",
                           "2 command(s) read.\n2 command(s) got a reply.\n"});
  EXPECT_EQ(r.output.find("AKJ8416"), std::string::npos) << r.output;
  EXPECT_EQ(r.status, 10) << r.output;
  const int status = responder.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  End();
}

// An escape runs its command with the requester's authority, never the server's: the stranger's define is
// refused and defines nothing, while the owner's, through the same server, is made.
TEST_F(EscapeWithAuthority, AnEscapeRunsItsCommandWithTheRequestersAuthority) {
  Create();
  Start();
  StartServer();
  ASSERT_EQ(Direct("DEFINE QLOCAL(STRANGER.REPLY)\nDEFINE QLOCAL(OWNER.REPLY)\n").status, 0);
  {
    kjmtest::Child grant = kjmtest::Child::Start("grant_connect");
    ASSERT_EQ(grant.Wait(), 0);
  }
  Grant({"-t", "queue", "-n", kCommandQueue}, {"+put"});
  Grant({"-t", "queue", "-n", "STRANGER.REPLY"}, {"+put", "+get", "+passid"});

  const std::string stranger = EscapeAs("stranger", "DEFINE QLOCAL(STRANGER.Q)", "STRANGER.REPLY");
  EXPECT_EQ(stranger.substr(0, stranger.find('\n')), "text(2/2035); 2/3008!") << stranger;
  EXPECT_NE(stranger.find("AKJ8135"), std::string::npos) << stranger;
  EXPECT_NE(Direct("DISPLAY QLOCAL(STRANGER.Q)\n").output.find("AKJ8147"), std::string::npos);

  const std::string owner = EscapeAs("owner", "DEFINE QLOCAL(OWNER.Q)", "OWNER.REPLY");
  EXPECT_EQ(owner.substr(0, owner.find('\n')), "text!") << owner;
  EXPECT_NE(owner.find("AKJ8006"), std::string::npos) << owner;
  EXPECT_NE(Direct("DISPLAY QLOCAL(OWNER.Q)\n").output.find("QUEUE(OWNER.Q)"), std::string::npos);
  EndServer();
  End();
}
