// The kernel's cases through the real path: put, get, browse, wait, trigger,
// report and remote puts made by applications that reach a running queue
// manager only through the application library, served by an agent over the
// real store (the kernel's own tests run the same verbs over an in-memory
// store with hand-built arguments). One table of cases, run in order by one
// application in a child process; rows that need a second party (a getter
// that waits in another process, a second connection) make it themselves.
//
// The suite is parameterised over the path an application takes to the
// queue manager (application.h); today that is the agent, and a path that
// is added runs the same table unchanged.
//
// Beside the table: a getter killed while it waits, then messages put after
// it at three delays, persistent and not: every message is on the queue, and
// the persistent ones again after a restart.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "application.h"

namespace {

using kjmtest::Application;
using kjmtest::CharAttr;
using kjmtest::Child;
using kjmtest::IntAttr;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::Path;
using kjmtest::QueueManagerFixture;
using kjmtest::RunCases;
using kjmtest::VerbCase;

constexpr int32_t kNoSync = KJPMO_NO_SYNCPOINT;
constexpr int32_t kGetNoSync = KJGMO_NO_SYNCPOINT;
constexpr int32_t kAll = KJOO_INPUT_AS_Q_DEF | KJOO_OUTPUT | KJOO_BROWSE | KJOO_INQUIRE | KJOO_SET;
constexpr int32_t kReportCOA = 0x100, kReportCOD = 0x800, kReportExpiry = 0x200000;

std::string Trimmed(const char *text, size_t length) {
  std::string s(text, length);
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}
std::string Trimmed(const std::string &s) { return Trimmed(s.data(), s.size()); }

std::string IdText(const unsigned char id[24]) { return std::string(reinterpret_cast<const char *>(id), 24); }

// An application of the path, connected, on the queue, opened with the options (a thread has one
// connection: a second one needs a thread or a process of its own).
Application Opened(Path path, const std::string &queue, int32_t options, const std::string &qmgr = "") {
  Application a;
  a.path = path;
  a.queue = queue;
  if (a.Connect().compCode == 0) a.Open(options, qmgr);
  return a;
}

// A further handle on the application's own connection, on the queue.
Application Handle(const Application &on, const std::string &queue, int32_t options, const std::string &qmgr = "") {
  Application a = on;
  a.queue = queue;
  a.hobj = 0;
  a.Open(options, qmgr);
  return a;
}

// The next message of a queue through a handle of its own: its data, or "" with the reason in *reason.
std::string Take(const Application &on, const std::string &queue, KJMD *md = nullptr, int32_t *reason = nullptr) {
  Application a = Handle(on, queue, KJOO_INPUT_AS_Q_DEF);
  std::string data;
  const Outcome o = a.Get(kGetNoSync, &data, 0, md);
  if (reason != nullptr) *reason = o.reason;
  a.Close();
  return o.compCode == KJCC_FAILED ? std::string() : data;
}

// The two messages next on a transmission queue: what the first names, and the second (none, "").
std::string TwoTransmitted(const Application &on, const std::string &queue);

// What a transmission message names: "<queue>@<queue manager>: <the data behind the header>".
std::string Transmitted(const std::string &message) {
  if (message.size() < 428 || message.compare(0, 4, "XQH ") != 0) return "no transmission header in " + message;
  return Trimmed(message.substr(8, 48)) + "@" + Trimmed(message.substr(56, 48)) + ": " + message.substr(428);
}

std::string TwoTransmitted(const Application &on, const std::string &queue) {
  const std::string first = Transmitted(Take(on, queue));
  return first + " / " + Trimmed(Take(on, queue));
}

// A descriptor of a distribution list of two destinations, both CASES.Q here.
KJOD ListDescriptor(KJOR records[2], KJRR responses[2]) {
  for (int i = 0; i < 2; ++i) {
    std::memcpy(records[i].ObjectName, Padded("CASES.Q", 48).data(), 48);
    std::memcpy(records[i].ObjectQMgrName, Padded("", 48).data(), 48);
  }
  KJOD od = Application::Descriptor("");
  od.Version = KJOD_VERSION_2;
  od.RecsPresent = 2;
  od.ObjectRecPtr = records;
  od.ResponseRecPtr = responses;
  return od;
}

// A distribution header of n destinations with message identifiers in their records, then the data.
std::string DistributionMessage(int32_t n, const std::string &data) {
  struct Header {
    char StrucId[4];
    int32_t Version, StrucLength, Encoding, CodedCharSetId;
    char Format[8];
    int32_t Flags, PutMsgRecFields, RecsPresent, ObjectRecOffset, PutMsgRecOffset;
  } h{};
  static_assert(sizeof(Header) == 48, "the distribution header");
  std::memcpy(h.StrucId, "DH  ", 4);
  h.Version = 1;
  h.StrucLength = static_cast<int32_t>(sizeof h) + n * (96 + 24);
  h.Encoding = KJENC_NATIVE;
  h.CodedCharSetId = 0;
  std::memcpy(h.Format, "        ", 8);
  h.PutMsgRecFields = 0x1;
  h.RecsPresent = n;
  h.ObjectRecOffset = sizeof h;
  h.PutMsgRecOffset = static_cast<int32_t>(sizeof h) + n * 96;
  std::string out(reinterpret_cast<const char *>(&h), sizeof h);
  for (int32_t i = 0; i < n; ++i) out += Padded("FAR.Q" + std::to_string(i), 48) + Padded("QM2", 48);
  for (int32_t i = 0; i < n; ++i) out += Padded("destination-" + std::to_string(i), 24);
  return out + data;
}

// argv: path, queue, the data to get. Waits on the queue and gets it.
KJM_CHILD(waiting_getter) {
  Application a = Opened(kjmtest::PathNamed(argv[1]), argv[2], KJOO_INPUT_AS_Q_DEF);
  if (a.hobj == 0) return 10;
  kjmtest::ChildSignal("waiting");
  std::string data;
  const Outcome o = a.Get(kGetNoSync | KJGMO_WAIT, &data, 60000);
  std::fprintf(stderr, "waiting getter: CompCode %d Reason %d data \"%s\"\n", o.compCode, o.reason, data.c_str());
  return o.compCode == 0 && data == argv[3] ? 0 : 1;
}

// The put of a row while another process waits for it: the getter's exit, 0 when it got the data.
int PutToWaiter(Application &a, const std::string &data, int32_t persistence) {
  Child getter = Child::Start("waiting_getter", {kjmtest::PathName(a.path), a.queue, data});
  if (!getter.WaitFor("waiting")) return -1;
  // The getter's call reaches its agent and waits there well within this.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (a.Put(data, kNoSync, persistence).compCode != 0) return -2;
  const int status = getter.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<VerbCase> Definitions() {
  static std::deque<std::string> names;  // the rows' verbs, alive as long as the rows
  auto define = [](const std::string &name, std::vector<IntAttr> ints = {}, std::vector<CharAttr> chars = {}) {
    names.push_back("define " + name);
    return VerbCase{names.back().c_str(), 0, 0,
                    [=](Application &a, std::string *) { return a.Define(name, ints, chars); }, nullptr};
  };
  return {
      define("CASES.Q"),
      define("REPLY.Q"),
      define("DEAD.Q"),
      define("INIT.Q"),
      define("SMALL.Q", {{13, 100}}),
      define("SHARED.DEFAULT.Q", {{4, KJOO_INPUT_SHARED}}),
      define("ODD.DEFAULT.Q", {{4, KJOO_INPUT_SHARED | KJOO_OUTPUT | KJOO_SET}}),
      define("QM2.XMIT", {{12, 1}}),
      define("DEF.XMIT", {{12, 1}}),
      {"define process CASES.PROC", 0, 0, [](Application &a, std::string *) { return a.DefineProcess("CASES.PROC"); },
       nullptr},
      define("TRIG.Q", {{24, 1}, {28, 2}}, {{2008, "INIT.Q", 48}, {2012, "CASES.PROC", 48}}),
      {"define remote REMOTE.Q", 0, 0,
       [](Application &a, std::string *) { return a.DefineRemote("REMOTE.Q", "TARGET.Q", "QM2", "QM2.XMIT"); },
       nullptr},
      {"define queue-manager alias QM2.ALIAS", 0, 0,
       [](Application &a, std::string *) { return a.DefineRemote("QM2.ALIAS", "", "QM2", "QM2.XMIT"); }, nullptr},
      {"define remote REPLY.REMOTE", 0, 0,
       [](Application &a, std::string *) { return a.DefineRemote("REPLY.REMOTE", "THEIR.REPLY", "QM2", "QM2.XMIT"); },
       nullptr},
      {"name the dead-letter queue", 0, 0, [](Application &a, std::string *) { return a.SetQMgr(2006, "DEAD.Q"); },
       nullptr},
      {"name the default transmission queue", 0, 0,
       [](Application &a, std::string *) { return a.SetQMgr(2025, "DEF.XMIT"); }, nullptr},
  };
}

std::vector<VerbCase> Cases() {
  return {
      // ---- put and get
      {"open CASES.Q", 0, 0, [](Application &a, std::string *) {
         a.queue = "CASES.Q";
         return a.Open(kAll);
       }, nullptr},
      {"put and get, non-persistent, a new message identifier", 0, 0,
       [](Application &a, std::string *d) {
         KJMD md = kjmdemo::DatagramDescriptor();
         const Outcome put = a.Put("one", kNoSync, KJPER_NOT_PERSISTENT, &md);
         if (put.compCode != 0) return put;
         KJMD got{};
         const Outcome o = a.Get(kGetNoSync, d, 0, &got);
         *d += IdText(got.MsgId) == IdText(md.MsgId) && IdText(md.MsgId).compare(0, 4, "AKJ ") == 0 ? " AKJ" : " ?";
         return o;
       }, "one AKJ"},
      {"put and get, persistent", 0, 0, [](Application &a, std::string *d) {
         a.Put("two", kNoSync, KJPER_PERSISTENT);
         return a.Get(kGetNoSync, d);
       }, "two"},
      {"get from the empty queue", KJCC_FAILED, KJRC_NO_MSG_AVAILABLE,
       [](Application &a, std::string *) { return a.Get(kGetNoSync); }, nullptr},
      {"a blank reply-to queue manager comes back as this queue manager", 0, 0,
       [](Application &a, std::string *d) {
         KJMD md = kjmdemo::DatagramDescriptor();
         std::memcpy(md.ReplyToQ, Padded("REPLY.Q", 48).data(), 48);
         const Outcome o = a.Put("reply here", kNoSync, KJPER_NOT_PERSISTENT, &md);
         KJMD got{};
         a.Get(kGetNoSync, nullptr, 0, &got);
         *d = Trimmed(md.ReplyToQMgr, 48) + " " + Trimmed(got.ReplyToQMgr, 48);
         return o;
       }, "RUN.QM RUN.QM"},
      {"a reply-to queue naming a remote definition goes where it says", 0, 0,
       [](Application &a, std::string *d) {
         KJMD md = kjmdemo::DatagramDescriptor();
         std::memcpy(md.ReplyToQ, Padded("REPLY.REMOTE", 48).data(), 48);
         const Outcome o = a.Put("reply there", kNoSync, KJPER_NOT_PERSISTENT, &md);
         KJMD got{};
         a.Get(kGetNoSync, nullptr, 0, &got);
         *d = Trimmed(md.ReplyToQMgr, 48) + " " + Trimmed(got.ReplyToQ, 48) + "@" + Trimmed(got.ReplyToQMgr, 48);
         return o;
       }, "QM2 THEIR.REPLY@QM2"},
      {"a put in logical order is refused", KJCC_FAILED, KJRC_OPTIONS_ERROR,
       [](Application &a, std::string *) { return a.Put("grouped", kNoSync | KJPMO_LOGICAL_ORDER); }, nullptr},
      {"and the connection still serves", 0, 0, [](Application &a, std::string *d) {
         a.Put("after", kNoSync);
         return a.Get(kGetNoSync, d);
       }, "after"},
      {"an open of a distribution list is refused", KJCC_FAILED, KJRC_OD_ERROR,
       [](Application &a, std::string *) {
         KJOR records[2];
         KJRR responses[2] = {};
         KJOD od = ListDescriptor(records, responses);
         KJHOBJ list = 0;
         Outcome o;
         KJOPEN(a.hconn, &od, KJOO_OUTPUT, &list, &o.compCode, &o.reason);
         return o;
       }, nullptr},
      {"and a put-one to one", KJCC_FAILED, KJRC_OD_ERROR,
       [](Application &a, std::string *) {
         KJOR records[2];
         KJRR responses[2] = {};
         KJOD od = ListDescriptor(records, responses);
         KJMD md = kjmdemo::DatagramDescriptor();
         KJPMO pmo = Application::PutOptions(kNoSync);
         char data[] = "listed";
         Outcome o;
         KJPUT1(a.hconn, &od, &md, &pmo, 6, data, &o.compCode, &o.reason);
         return o;
       }, nullptr},
      {"and the connection still serves", 0, 0, [](Application &a, std::string *d) {
         a.Put("after the list", kNoSync);
         return a.Get(kGetNoSync, d);
       }, "after the list"},
      {"a message that allows segmentation is still held to the queue's maximum", KJCC_FAILED,
       KJRC_MSG_TOO_BIG_FOR_Q, [](Application &a, std::string *) {
         Application small = Handle(a, "SMALL.Q", KJOO_OUTPUT);
         KJMD md = kjmdemo::DatagramDescriptor();
         md.MsgFlags = KJMF_SEGMENTATION_ALLOWED;
         const Outcome o = small.Put(std::string(101, 's'), kNoSync, KJPER_NOT_PERSISTENT, &md);
         small.Close();
         return o;
       }, nullptr},
      {"the queue's default input option is shared: an exclusive open beside it is refused", KJCC_FAILED,
       KJRC_OBJECT_IN_USE, [](Application &a, std::string *) {
         Application first = Handle(a, "SHARED.DEFAULT.Q", KJOO_INPUT_AS_Q_DEF);
         Application second = a;
         second.queue = "SHARED.DEFAULT.Q";
         const Outcome o = second.Open(KJOO_INPUT_EXCLUSIVE);
         if (o.compCode == 0) second.Close();
         first.Close();
         return o;
       }, nullptr},
      {"a default that holds other option bits adds none: an input open cannot put", KJCC_FAILED,
       KJRC_NOT_OPEN_FOR_OUTPUT, [](Application &a, std::string *) {
         Application odd = Handle(a, "ODD.DEFAULT.Q", KJOO_INPUT_AS_Q_DEF);
         const Outcome o = odd.Put("never", kNoSync);
         odd.Close();
         return o;
       }, nullptr},

      // ---- browse
      {"browse first and next leave the messages for the get", 0, 0, [](Application &a, std::string *d) {
         a.Put("b1", kNoSync);
         a.Put("b2", kNoSync, KJPER_PERSISTENT);
         std::string first, second, third, got;
         a.Get(KJGMO_BROWSE_FIRST, &first);
         a.Get(KJGMO_BROWSE_NEXT, &second);
         const Outcome end = a.Get(KJGMO_BROWSE_NEXT, &third);
         a.Get(kGetNoSync, &got);
         *d = first + " " + second + " " + std::to_string(end.reason) + " " + got;
         return a.Get(kGetNoSync, &got);
       }, "b1 b2 2033 b1"},

      // ---- wait
      {"a getter waiting in another process gets a non-persistent message put here", 0, 0,
       [](Application &a, std::string *d) {
         *d = std::to_string(PutToWaiter(a, "waited for", KJPER_NOT_PERSISTENT));
         return Outcome{0, 0};
       }, "0"},
      {"and a persistent one", 0, 0, [](Application &a, std::string *d) {
         *d = std::to_string(PutToWaiter(a, "waited for, persistent", KJPER_PERSISTENT));
         return Outcome{0, 0};
       }, "0"},
      {"a get that waits on the empty queue ends with no message", KJCC_FAILED, KJRC_NO_MSG_AVAILABLE,
       [](Application &a, std::string *) { return a.Get(kGetNoSync | KJGMO_WAIT, nullptr, 200); }, nullptr},

      // ---- trigger
      {"an every trigger puts a trigger message on the initiation queue", 0, 0,
       [](Application &a, std::string *d) {
         Application monitor = Handle(a, "INIT.Q", KJOO_INPUT_SHARED);
         Application putter = Handle(a, "TRIG.Q", KJOO_OUTPUT);
         const Outcome put = putter.Put("trigger me", kNoSync);
         std::string tm;
         KJMD md{};
         const Outcome got = monitor.Get(kGetNoSync, &tm, 0, &md);
         putter.Close();
         monitor.Close();
         if (put.compCode != 0) return put;
         *d = tm.size() < 104 ? tm
                              : tm.substr(0, 4) + Trimmed(tm.substr(8, 48)) + " " + Trimmed(tm.substr(56, 48)) + " " +
                                    Trimmed(md.Format, 8);
         return got;
       }, "TM  TRIG.Q CASES.PROC KJTRIG"},

      // ---- reports
      {"confirm on arrival", 0, 0, [](Application &a, std::string *d) {
         KJMD md = kjmdemo::DatagramDescriptor();
         md.Report = kReportCOA;
         std::memcpy(md.ReplyToQ, Padded("REPLY.Q", 48).data(), 48);
         a.Put("arrived", kNoSync, KJPER_NOT_PERSISTENT, &md);
         a.Get(kGetNoSync);
         KJMD report{};
         int32_t reason = 0;
         Take(a, "REPLY.Q", &report, &reason);
         *d = std::to_string(reason) + " " + std::to_string(report.Feedback) +
              (IdText(report.CorrelId) == IdText(md.MsgId) ? " correlated" : " not correlated");
         return Outcome{0, 0};
       }, "0 259 correlated"},
      {"confirm on delivery", 0, 0, [](Application &a, std::string *d) {
         KJMD md = kjmdemo::DatagramDescriptor();
         md.Report = kReportCOD;
         std::memcpy(md.ReplyToQ, Padded("REPLY.Q", 48).data(), 48);
         a.Put("delivered", kNoSync, KJPER_PERSISTENT, &md);
         KJMD report{};
         int32_t before = 0, after = 0;
         Take(a, "REPLY.Q", &report, &before);
         a.Get(kGetNoSync);
         Take(a, "REPLY.Q", &report, &after);
         *d = std::to_string(before) + " " + std::to_string(after) + " " + std::to_string(report.Feedback);
         return Outcome{0, 0};
       }, "2033 0 260"},
      {"an expired message gives its expiry report and is gone", 0, 0, [](Application &a, std::string *d) {
         KJMD md = kjmdemo::DatagramDescriptor();
         md.Report = kReportExpiry;
         md.Expiry = 1;
         std::memcpy(md.ReplyToQ, Padded("REPLY.Q", 48).data(), 48);
         a.Put("short-lived", kNoSync, KJPER_NOT_PERSISTENT, &md);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         const Outcome gone = a.Get(kGetNoSync);
         KJMD report{};
         int32_t reason = 0;
         Take(a, "REPLY.Q", &report, &reason);
         *d = std::to_string(gone.reason) + " " + std::to_string(reason) + " " + std::to_string(report.Feedback);
         return Outcome{0, 0};
       }, "2033 0 258"},
      {"an expired message with a distribution header gives a report per destination", 0, 0,
       [](Application &a, std::string *d) {
         KJMD md = kjmdemo::DatagramDescriptor();
         md.Report = kReportExpiry | 0x80;  // pass the message identifiers: each destination's
         md.Expiry = 1;
         std::memcpy(md.Format, "KJHDIST ", 8);
         std::memcpy(md.ReplyToQ, Padded("REPLY.Q", 48).data(), 48);
         const Outcome put = a.Put(DistributionMessage(3, "listed"), kNoSync, KJPER_NOT_PERSISTENT, &md);
         if (put.compCode != 0) return put;
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         a.Get(kGetNoSync);
         for (int i = 0; i < 4; ++i) {
           KJMD report{};
           int32_t reason = 0;
           Take(a, "REPLY.Q", &report, &reason);
           *d += reason != 0 ? std::to_string(reason) : std::to_string(report.Feedback) + ":" + Trimmed(IdText(report.MsgId)) + " ";
         }
         return Outcome{0, 0};
       }, "258:destination-0 258:destination-1 258:destination-2 2033"},
      {"a report its reply queue cannot take goes to the dead-letter queue", 0, 0,
       [](Application &a, std::string *d) {
         KJMD md = kjmdemo::DatagramDescriptor();
         md.Report = kReportCOA;
         std::memcpy(md.ReplyToQ, Padded("NO.SUCH.Q", 48).data(), 48);
         a.Put("nobody to tell", kNoSync, KJPER_NOT_PERSISTENT, &md);
         a.Get(kGetNoSync);
         KJMD dead{};
         const std::string letter = Take(a, "DEAD.Q", &dead);
         int32_t reason = 0;
         if (letter.size() >= 172) std::memcpy(&reason, letter.data() + 8, 4);
         *d = letter.substr(0, 4) + std::to_string(reason) + " " + Trimmed(letter.size() >= 60 ? letter.substr(12, 48) : "") +
              " " + Trimmed(dead.Format, 8) + " " + std::to_string(dead.Feedback);
         return Outcome{0, 0};
       }, "DLH 2085 NO.SUCH.Q KJDEAD 259"},

      // ---- remote queues: one transmission message each, behind its header
      {"a put to a remote definition", 0, 0, [](Application &a, std::string *d) {
         Application remote = Handle(a, "REMOTE.Q", KJOO_OUTPUT);
         KJMD md = kjmdemo::DatagramDescriptor();
         std::memcpy(md.Format, "KJSTR   ", 8);
         const Outcome o = remote.Put("far away", kNoSync, KJPER_PERSISTENT, &md);
         remote.Close();
         *d = TwoTransmitted(a, "QM2.XMIT") + " / " + Trimmed(md.Format, 8);
         return o;
       }, "TARGET.Q@QM2: far away /  / KJSTR"},
      {"a put-one to a remote definition", 0, 0, [](Application &a, std::string *d) {
         Application remote = a;
         remote.queue = "REMOTE.Q";
         const Outcome o = remote.PutOne("far away, once");
         *d = TwoTransmitted(a, "QM2.XMIT");
         return o;
       }, "TARGET.Q@QM2: far away, once / "},
      {"a put through a queue-manager alias", 0, 0, [](Application &a, std::string *d) {
         Application alias = Handle(a, "ANY.Q", KJOO_OUTPUT, "QM2.ALIAS");
         const Outcome o = alias.Put("aliased", kNoSync);
         alias.Close();
         *d = TwoTransmitted(a, "QM2.XMIT");
         return o;
       }, "ANY.Q@QM2: aliased / "},
      {"a put to an unknown queue manager through the default transmission queue", 0, 0,
       [](Application &a, std::string *d) {
         Application far = Handle(a, "X.Q", KJOO_OUTPUT, "QM3");
         const Outcome o = far.Put("by default", kNoSync);
         far.Close();
         *d = TwoTransmitted(a, "QM2.XMIT") + " | " + TwoTransmitted(a, "DEF.XMIT");
         return o;
       }, "no transmission header in  /  | X.Q@QM3: by default / "},

      {"close", 0, 0, [](Application &a, std::string *) { return a.Close(); }, nullptr},
      {"disconnect", 0, 0, [](Application &a, std::string *) { return a.Disconnect(); }, nullptr},
  };
}

// argv: path. The definitions the cases need, then the cases, in order; the number that differed.
KJM_CHILD(kernel_cases) {
  Application app;
  app.path = kjmtest::PathNamed(argv[1]);
  if (app.Connect().compCode != 0) return 100;
  int failures = RunCases(app, Definitions());
  if (failures != 0) return 100 + failures;
  failures = RunCases(app, Cases());
  return failures;
}

// argv: path, queue. Opens the queue for input, says so and waits for a message without end.
KJM_CHILD(endless_getter) {
  Application a = Opened(kjmtest::PathNamed(argv[1]), argv[2], KJOO_INPUT_AS_Q_DEF);
  if (a.hobj == 0) return 10;
  kjmtest::ChildSignal("waiting");
  a.Get(kGetNoSync | KJGMO_WAIT, nullptr, KJWI_UNLIMITED);
  return 1;
}

// argv: path, queue, then pairs of persistence (0 or 1) and data. Puts each outside syncpoint.
KJM_CHILD(putter) {
  Application a = Opened(kjmtest::PathNamed(argv[1]), argv[2], KJOO_OUTPUT);
  if (a.hobj == 0) return 10;
  for (int i = 3; i + 1 < argc; i += 2)
    if (a.Put(argv[i + 1], kNoSync, std::atoi(argv[i]) == 1 ? KJPER_PERSISTENT : KJPER_NOT_PERSISTENT).compCode != 0)
      return 11;
  return a.Disconnect().compCode == 0 ? 0 : 12;
}

// argv: path, queue, file. Writes what the queue holds into the file, in order: "<data>;" each, browsed.
KJM_CHILD(browser) {
  Application a = Opened(kjmtest::PathNamed(argv[1]), argv[2], KJOO_BROWSE);
  if (a.hobj == 0) return 10;
  std::string all, data;
  for (int32_t options = KJGMO_BROWSE_FIRST; a.Get(options, &data).compCode == 0; options = KJGMO_BROWSE_NEXT)
    all += data + ";";
  kjmtest::WriteFile(argv[3], all);
  return a.Disconnect().compCode == 0 ? 0 : 11;
}

KJM_CHILD(define_queue) {
  Application a;
  a.path = kjmtest::PathNamed(argv[1]);
  if (a.Connect().compCode != 0) return 10;
  return a.Define(argv[2]).compCode == 0 && a.Disconnect().compCode == 0 ? 0 : 11;
}

class KernelCases : public QueueManagerFixture, public ::testing::WithParamInterface<Path> {
 protected:
  static int Exit(Child &child) {
    const int status = child.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const char *pathName() const { return kjmtest::PathName(GetParam()); }
  // What the queue holds, browsed by an application of its own: "<data>;" each, oldest first.
  std::string Held(const std::string &queue) {
    const std::string file = path("held-" + queue);
    unlink(file.c_str());
    Child browser = Child::Start("browser", {pathName(), queue, file});
    EXPECT_EQ(Exit(browser), 0);
    return kjmtest::ReadFile(file);
  }
};

TEST_P(KernelCases, TheKernelsCasesGiveTheSameAnswersThroughTheLibraryAnAgentAndTheRealStore) {
  Create();
  Start();
  Child cases = Child::Start("kernel_cases", {pathName()});
  EXPECT_EQ(Exit(cases), 0) << "the cases that differed are on standard error";
  End();
}

TEST_P(KernelCases, AGetterKilledWhileItWaitsLosesNoMessagePutAfterItAndAfterARestartThePersistentOnesAreThere) {
  Create();
  Start();
  // A queue for each round: a getter that finds a message waits for nothing.
  const std::vector<std::chrono::milliseconds> delays = {std::chrono::milliseconds(100),
                                                         std::chrono::milliseconds(1000),
                                                         std::chrono::milliseconds(5000)};
  std::vector<std::string> queues, all, persistent;
  for (size_t round = 0; round < delays.size(); ++round) {
    queues.push_back("WAIT.Q" + std::to_string(round + 1));
    Child define = Child::Start("define_queue", {pathName(), queues.back()});
    ASSERT_EQ(Exit(define), 0);
  }
  for (size_t round = 0; round < delays.size(); ++round) {
    SCOPED_TRACE("a put " + std::to_string(delays[round].count()) + " ms after the getter was killed");
    Child getter = Child::Start("endless_getter", {pathName(), queues[round]});
    ASSERT_TRUE(getter.WaitFor("waiting"));
    // Its call has reached its agent and waits there: the agent does not learn of the kill before
    // its next heartbeat.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    getter.Kill(SIGKILL);
    getter.Wait();
    std::this_thread::sleep_for(delays[round]);
    // Either kind first: the first put meets the dead waiter.
    const std::string n = std::to_string(round + 1);
    const bool plainFirst = round % 2 == 0;
    const std::string first = plainFirst ? "plain " + n : "persistent " + n;
    const std::string second = plainFirst ? "persistent " + n : "plain " + n;
    Child putter = Child::Start("putter", {pathName(), queues[round], plainFirst ? "0" : "1", first,
                                           plainFirst ? "1" : "0", second});
    ASSERT_EQ(Exit(putter), 0);
    all.push_back(first + ";" + second + ";");
    persistent.push_back("persistent " + n + ";");
  }
  for (size_t round = 0; round < delays.size(); ++round)
    EXPECT_EQ(Held(queues[round]), all[round]) << "every message put is on the queue";
  // The persistent messages after every process of the queue manager was killed and it started again.
  KillAll();
  Start();
  for (size_t round = 0; round < delays.size(); ++round) EXPECT_EQ(Held(queues[round]), persistent[round]);
  End();
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelCases, ::testing::Values(Path::Agent),
                         [](const ::testing::TestParamInfo<Path> &info) { return kjmtest::PathName(info.param); });

}  // namespace
