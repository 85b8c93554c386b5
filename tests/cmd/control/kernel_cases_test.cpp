// The kernel's cases through the real path: put, get, browse, wait, trigger,
// report, remote and cluster puts, distribution lists, groups and segments and
// put-one, made by applications that reach a running queue manager only
// through the application library, served by an agent over the real store (the kernel's own tests run the same verbs over an in-memory
// store with hand-built arguments). One table of cases, run in order by one
// application in a child process; rows that need a second party (a getter
// that waits in another process, a second connection) make it themselves.
//
// The suite is parameterised over the path an application takes to the
// queue manager (application.h): through an agent, and on the fast path,
// where the same table runs unchanged in the application's own process.
//
// Beside the table: a getter killed while it waits, then messages put after
// it at three delays, persistent and not: every message is on the queue, and
// the persistent ones again after a restart.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "application.h"
#include "cluster_cache_records.h"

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

// Every message of a queue, in logical order when asked, through a handle of its own.
struct Got {
  std::string data;
  KJMD md{};
};
std::vector<Got> TakeAll(const Application &on, const std::string &queue, bool logical = false,
                         size_t room = 8192) {
  Application a = Handle(on, queue, KJOO_INPUT_AS_Q_DEF);
  std::vector<Got> all;
  std::vector<char> buffer(room);
  for (;;) {
    Got g;
    g.md = kjmdemo::DatagramDescriptor();
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_3;
    gmo.Options = kGetNoSync | (logical ? KJGMO_LOGICAL_ORDER : 0);
    int32_t length = 0;
    Outcome o;
    KJGET(a.hconn, a.hobj, &g.md, &gmo, static_cast<int32_t>(room), buffer.data(), &length, &o.compCode, &o.reason);
    if (o.compCode == KJCC_FAILED) break;
    g.data.assign(buffer.data(), std::min<size_t>(static_cast<size_t>(length), room));
    all.push_back(g);
  }
  a.Close();
  return all;
}

// The data lengths of the messages, blank-separated.
std::string Lengths(const std::vector<Got> &all) {
  std::string out;
  for (const Got &g : all) out += (out.empty() ? "" : " ") + std::to_string(g.data.size());
  return out;
}

int32_t IntAt(const std::string &data, size_t at) {
  int32_t v = 0;
  if (data.size() >= at + 4) std::memcpy(&v, data.data() + at, 4);
  return v;
}

// An object descriptor of a distribution list of the queues named (on this queue manager).
struct List {
  std::vector<KJOR> records;
  std::vector<KJRR> responses;
  KJOD od{};
  explicit List(const std::vector<std::string> &names) : records(names.size()), responses(names.size()) {
    for (size_t i = 0; i < names.size(); ++i) {
      std::memcpy(records[i].ObjectName, Padded(names[i], 48).data(), 48);
      std::memcpy(records[i].ObjectQMgrName, Padded("", 48).data(), 48);
    }
    od = Application::Descriptor("");
    od.Version = KJOD_VERSION_2;
    od.RecsPresent = static_cast<int32_t>(names.size());
    od.ObjectRecPtr = records.data();
    od.ResponseRecPtr = responses.data();
  }
  std::string Responses() const {
    std::string out;
    for (const KJRR &r : responses) out += (out.empty() ? "" : " ") + std::to_string(r.CompCode) + "/" + std::to_string(r.Reason);
    return out;
  }
};

// Opens the list for output and puts the data to it once; the open's and the put's outcomes.
std::string PutToList(Application &a, List &list, const std::string &data, std::vector<uint8_t> *records = nullptr,
                      int32_t fields = 0) {
  KJHOBJ h = 0;
  Outcome open;
  KJOPEN(a.hconn, &list.od, KJOO_OUTPUT, &h, &open.compCode, &open.reason);
  std::string out = "open " + std::to_string(open.compCode) + "/" + std::to_string(open.reason);
  if (open.compCode == KJCC_FAILED) return out;
  KJMD md = kjmdemo::DatagramDescriptor();
  KJPMO pmo = Application::PutOptions(kNoSync);
  pmo.RecsPresent = list.od.RecsPresent;
  pmo.ResponseRecPtr = list.responses.data();
  if (records != nullptr) {
    pmo.PutMsgRecFields = fields;
    pmo.PutMsgRecPtr = records->data();
  }
  std::string copy = data;
  Outcome put;
  KJPUT(a.hconn, h, &md, &pmo, static_cast<int32_t>(copy.size()), copy.data(), &put.compCode, &put.reason);
  Outcome closed;
  KJCLOSE(a.hconn, &h, KJCO_NONE, &closed.compCode, &closed.reason);
  return out + " put " + std::to_string(put.compCode) + "/" + std::to_string(put.reason) + " [" + list.Responses() +
         "]";
}

// What one message on a transmission queue carries behind its header: "<queue>@<qmgr> DH <n>: object names"
// for a distribution header, else "<queue>@<qmgr>: data".
std::string Shared(const Got &g) {
  const std::string &m = g.data;
  if (m.size() < 428 || m.compare(0, 4, "XQH ") != 0) return "no transmission header";
  std::string out = Trimmed(m.substr(8, 48)) + "@" + Trimmed(m.substr(56, 48));
  const std::string rest = m.substr(428);
  if (Trimmed(m.substr(136, 8)) != "KJHDIST" || rest.size() < 48 || rest.compare(0, 4, "DH  ") != 0)
    return out + ": " + rest;
  const int32_t n = IntAt(rest, 36), objects = IntAt(rest, 40);
  out += " DH " + std::to_string(n) + ":";
  for (int32_t i = 0; i < n && static_cast<size_t>(objects + (i + 1) * 96) <= rest.size(); ++i)
    out += " " + Trimmed(rest.substr(static_cast<size_t>(objects + i * 96), 48));
  return out;
}

// Runs the body on a connection of its own, in a thread of its own (a thread has one connection).
void OnOwnConnection(Path path, const std::function<void(Application &)> &body) {
  std::thread t([&] {
    Application b;
    b.path = path;
    if (b.Connect().compCode == 0) body(b);
    b.Disconnect();
  });
  t.join();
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
  return kjmtest::ExitCode(status);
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
      define("GROUP.Q"),
      define("SEG.Q", {{13, 1000}}),
      define("SEG1.Q", {{13, 32668}}),
      define("SEG2.Q", {{13, 32568}}),
      define("SMALL2.Q", {{13, 100}}),
      define("DL.XMIT", {{12, 1}, {34, 1}}),
      define("NODL.XMIT", {{12, 1}}),
      define("DLS.XMIT", {{12, 1}, {34, 1}, {13, 1000}}),
      // SYSTEM.CLUSTER.TRANSMIT.QUEUE (usage transmission) is one of the create command's default objects.
      {"define the remote queues of the lists", 0, 0, [](Application &a, std::string *) {
         Outcome o;
         for (int i = 1; i <= 3 && o.compCode <= 0; ++i) {
           const std::string n = std::to_string(i);
           o = a.DefineRemote("DL.R" + n, "T" + n, "QM2", "DL.XMIT");
           if (o.compCode == 0) o = a.DefineRemote("ND.R" + n, "T" + n, "QM2", "NODL.XMIT");
         }
         return o.compCode == 0 ? a.DefineRemote("DLS.R", "TS", "QM2", "DLS.XMIT") : o;
       }, nullptr},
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
      // ---- units of work: what each party sees before and after the commit or back-out
      {"a put under the unit of work is seen only once committed", KJCC_FAILED, KJRC_NO_MSG_AVAILABLE,
       [](Application &a, std::string *d) {
         for (int32_t persistence : {KJPER_NOT_PERSISTENT, KJPER_PERSISTENT}) {
           const Outcome put = a.Put(persistence == KJPER_PERSISTENT ? "p" : "n", KJPMO_SYNCPOINT, persistence);
           if (put.compCode != 0) return put;
           *d += a.Get(kGetNoSync).reason == KJRC_NO_MSG_AVAILABLE ? "unseen " : "seen ";
           const Outcome c = a.Commit();
           if (c.compCode != 0) return c;
           std::string got;
           const Outcome g = a.Get(kGetNoSync, &got);
           if (g.compCode != 0) return g;
           *d += got + " ";
         }
         return a.Get(kGetNoSync);
       }, "unseen n unseen p "},
      {"a backed-out put is gone and a backed-out get is back, a committed get gone", KJCC_FAILED,
       KJRC_NO_MSG_AVAILABLE,
       [](Application &a, std::string *d) {
         a.Put("kept", kNoSync, KJPER_PERSISTENT);
         a.Put("dropped", KJPMO_SYNCPOINT, KJPER_PERSISTENT);
         std::string got;
         a.Get(KJGMO_SYNCPOINT, &got);
         *d += got + " ";
         const Outcome b = a.Back();
         if (b.compCode != 0) return b;
         got.clear();
         a.Get(KJGMO_SYNCPOINT, &got);
         *d += got + " ";
         const Outcome c = a.Commit();
         if (c.compCode != 0) return c;
         return a.Get(kGetNoSync);
       }, "kept kept "},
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
      // ---- groups put in logical order
      {"logical puts of a group are numbered 1 to 3 in one group; a plain put while one is open warns", 0, 0,
       [](Application &a, std::string *d) {
         Application g = Handle(a, "GROUP.Q", KJOO_OUTPUT);
         const int32_t flags[] = {KJMF_MSG_IN_GROUP, KJMF_MSG_IN_GROUP, KJMF_MSG_IN_GROUP | KJMF_LAST_MSG_IN_GROUP,
                                  KJMF_MSG_IN_GROUP};
         for (int32_t f : flags) {
           KJMD md = kjmdemo::DatagramDescriptor();
           md.MsgFlags = f;
           const Outcome o = g.Put("member", kNoSync | KJPMO_LOGICAL_ORDER, KJPER_NOT_PERSISTENT, &md);
           if (o.compCode != 0) return o;
         }
         const Outcome plain = g.Put("plain", kNoSync);
         KJMD next = kjmdemo::DatagramDescriptor();
         next.MsgFlags = KJMF_MSG_IN_GROUP;
         g.Put("next", kNoSync | KJPMO_LOGICAL_ORDER, KJPER_NOT_PERSISTENT, &next);
         const Outcome closed = g.Close();
         const std::vector<Got> all = TakeAll(a, "GROUP.Q");
         if (all.size() != 6) return Outcome{-1, static_cast<int32_t>(all.size())};
         for (size_t i = 0; i < 6; ++i) *d += std::to_string(all[i].md.MsgSeqNumber) + " ";
         const std::string g0 = IdText(all[0].md.GroupId);
         *d += IdText(all[1].md.GroupId) == g0 && IdText(all[2].md.GroupId) == g0 ? "one group, " : "groups differ, ";
         *d += IdText(all[3].md.GroupId) != g0 ? "the fourth starts another; " : "the fourth in the same; ";
         *d += "plain " + std::to_string(plain.compCode) + "/" + std::to_string(plain.reason) + ", ";
         *d += IdText(all[5].md.GroupId) != IdText(all[3].md.GroupId) ? "then a new group; " : "then the old group; ";
         *d += "close " + std::to_string(closed.compCode) + "/" + std::to_string(closed.reason);
         return Outcome{0, 0};
       }, "1 2 3 1 1 1 one group, the fourth starts another; plain 1/2241, then a new group; close 1/2241"},

      // ---- distribution lists
      {"three destinations on a transmission queue that takes lists travel as one message, else as three", 0, 0,
       [](Application &a, std::string *d) {
         List shared({"DL.R1", "DL.R2", "DL.R3"}), apart({"ND.R1", "ND.R2", "ND.R3"});
         *d = PutToList(a, shared, "listed") + " | ";
         for (const Got &g : TakeAll(a, "DL.XMIT")) *d += Shared(g) + " ; ";
         *d += "| " + PutToList(a, apart, "apart") + " |";
         for (const Got &g : TakeAll(a, "NODL.XMIT")) *d += " " + Shared(g) + ";";
         return Outcome{0, 0};
       }, "open 0/0 put 0/0 [0/0 0/0 0/0] | T1@QM2 DH 3: T1 T2 T3 ; | open 0/0 put 0/0 [0/0 0/0 0/0] | "
          "T1@QM2: apart; T2@QM2: apart; T3@QM2: apart;"},
      {"a list with one destination that does not open gives 1/2136 with its response record 2/2137", 0, 0,
       [](Application &a, std::string *d) {
         List list({"CASES.Q", "NO.SUCH.Q"});
         *d = PutToList(a, list, "half");
         *d += " " + Take(a, "CASES.Q");
         return Outcome{0, 0};
       }, "open 1/2136 put 1/2136 [0/0 2/2137] half"},
      // The library hands back response records only with the multiple-reasons code.
      {"destinations that all fail for one reason give that reason", 0, 0, [](Application &a, std::string *d) {
         List list({"SMALL.Q", "SMALL2.Q"});
         *d = PutToList(a, list, std::string(101, 'x'));
         return Outcome{0, 0};
       }, "open 0/0 put 2/2030 [0/0 0/0]"},
      {"put-message records get a distinct message identifier each, the one each message carries", 0, 0,
       [](Application &a, std::string *d) {
         List list({"CASES.Q", "REPLY.Q", "GROUP.Q"});
         std::vector<uint8_t> records(3 * 24, 0);
         *d = PutToList(a, list, "identified", &records, KJPMRF_MSG_ID);
         std::set<std::string> ids;
         int matched = 0;
         const char *queues[] = {"CASES.Q", "REPLY.Q", "GROUP.Q"};
         for (int i = 0; i < 3; ++i) {
           const std::string id(reinterpret_cast<const char *>(records.data() + i * 24), 24);
           ids.insert(id);
           KJMD got{};
           Take(a, queues[i], &got);
           if (IdText(got.MsgId) == id && id.compare(0, 4, "AKJ ") == 0) ++matched;
         }
         *d += " distinct " + std::to_string(ids.size()) + " matched " + std::to_string(matched);
         return Outcome{0, 0};
       }, "open 0/0 put 0/0 [0/0 0/0 0/0] distinct 3 matched 3"},
      {"destinations whose distribution header would not fit are split: two in one message, the last alone", 0, 0,
       [](Application &a, std::string *d) {
         // 1000 bytes of message: (1000 - 10 - 720) / 96 = 2 destinations beside 10 bytes of data.
         List list({"DLS.R", "DLS.R", "DLS.R"});
         *d = PutToList(a, list, "ten bytes!") + " |";
         for (const Got &g : TakeAll(a, "DLS.XMIT")) *d += " " + Shared(g) + ";";
         return Outcome{0, 0};
       }, "open 0/0 put 0/0 [0/0 0/0 0/0] | TS@QM2 DH 2: TS TS; TS@QM2: ten bytes!;"},
      {"a put-one to a distribution list", 0, 0, [](Application &a, std::string *d) {
         List list({"CASES.Q", "NO.SUCH.Q"});
         KJMD md = kjmdemo::DatagramDescriptor();
         KJPMO pmo = Application::PutOptions(kNoSync);
         char data[] = "once, listed";
         Outcome o;
         KJPUT1(a.hconn, &list.od, &md, &pmo, 12, data, &o.compCode, &o.reason);
         *d = std::to_string(o.compCode) + "/" + std::to_string(o.reason) + " [" + list.Responses() + "] " +
              Take(a, "CASES.Q");
         return Outcome{0, 0};
       }, "1/2136 [0/0 2/2085] once, listed"},

      // ---- segmentation
      {"the kernel cuts a message into segments that leave room for a dead-letter header when the maxima are close",
       0, 0, [](Application &a, std::string *d) {
         // The queue manager's maximum 100 above the queue's: 172 bytes are kept back (32668 - 172 down to
         // 16: 32496); 200 above: none are (32568 down to 16: 32560).
         const Outcome set = a.SetQMgrInt(13, 32768);
         if (set.compCode != 0) return set;
         std::string ids;
         // A connection made after the change reads the queue manager's new maximum.
         OnOwnConnection(a.path, [&](Application &b) {
           for (const char *queue : {"SEG1.Q", "SEG2.Q"}) {
             Application seg = Handle(b, queue, KJOO_OUTPUT);
             KJMD md = kjmdemo::DatagramDescriptor();
             md.MsgFlags = KJMF_SEGMENTATION_ALLOWED;
             const Outcome o = seg.Put(std::string(70000, 's'), kNoSync, KJPER_NOT_PERSISTENT, &md);
             ids += std::to_string(o.compCode) + "/" + std::to_string(o.reason) + " offset " + std::to_string(md.Offset) +
                    " flags " + std::to_string(md.MsgFlags) + " " + IdText(md.MsgId) + ";";
             seg.Close();
           }
         });
         std::vector<Got> all;
         for (const char *queue : {"SEG1.Q", "SEG2.Q"})
           for (Got &g : TakeAll(a, queue, true, 32768)) all.push_back(g);
         a.SetQMgrInt(13, 4194304);
         *d = Lengths(all);
         for (const Got &g : all) *d += " " + std::to_string(g.md.Offset) + ":" + std::to_string(g.md.MsgFlags);
         // The caller's descriptor after each put: the first segment's identifier, its own offset and flags.
         if (all.size() == 6) {
           const std::string first = IdText(all[0].md.MsgId), second = IdText(all[3].md.MsgId);
           const bool kept = ids.find(first) != std::string::npos && ids.find(second) != std::string::npos;
           const bool fresh = IdText(all[1].md.MsgId) != first && IdText(all[4].md.MsgId) != second;
           *d += kept ? " caller has the first's id" : " caller's id differs";
           *d += fresh ? ", later ones new" : ", later ones repeat it";
           *d += ids.find("0/0 offset 0 flags 1 ") != std::string::npos ? ", offset 0 flags 1" : ", changed";
         }
         return Outcome{0, 0};
       }, "32496 32496 5008 32560 32560 4880 0:3 32496:3 64992:7 0:3 32560:3 65120:7 caller has the first's id, "
          "later ones new, offset 0 flags 1"},
      {"a command-format message is cut between its structures, never inside one", 0, 0,
       [](Application &a, std::string *d) {
         // A header of 36 bytes and ten integer-list structures of 200 bytes: segments of at most 992.
         std::string pcf(36, '\0');
         const int32_t header[] = {1, 36, 1, 1, 1, 1, 0, 0, 10};
         std::memcpy(pcf.data(), header, sizeof header);
         for (int i = 0; i < 10; ++i) {
           std::string p(200, static_cast<char>('a' + i));
           const int32_t fields[] = {5, 200, 1000 + i, 46};
           std::memcpy(p.data(), fields, sizeof fields);
           pcf += p;
         }
         Application seg = Handle(a, "SEG.Q", KJOO_OUTPUT);
         KJMD md = kjmdemo::DatagramDescriptor();
         md.MsgFlags = KJMF_SEGMENTATION_ALLOWED;
         std::memcpy(md.Format, "KJPCF   ", 8);
         const Outcome o = seg.Put(pcf, kNoSync, KJPER_NOT_PERSISTENT, &md);
         seg.Close();
         *d = Lengths(TakeAll(a, "SEG.Q", true));
         return o;
       }, "836 800 400"},
      {"a persistent message cut under the caller's unit of work whose second segment fails leaves none", 0, 0,
       [](Application &a, std::string *d) {
         // One uncommitted message is the unit's limit: the second segment is refused; the first is
         // taken back within the unit, which the limit does not stop, so the commit has nothing of it.
         a.SetQMgrInt(33, 1);
         OnOwnConnection(a.path, [&](Application &b) {
           Application seg = Handle(b, "SEG.Q", KJOO_OUTPUT);
           KJMD md = kjmdemo::DatagramDescriptor(KJPER_PERSISTENT);
           md.MsgFlags = KJMF_SEGMENTATION_ALLOWED;
           const Outcome o = seg.Put(std::string(2500, 'p'), KJPMO_SYNCPOINT, KJPER_PERSISTENT, &md);
           const Outcome c = b.Commit();
           *d = "put " + std::to_string(o.compCode) + "/" + std::to_string(o.reason) + " commit " +
                std::to_string(c.compCode) + "/" + std::to_string(c.reason);
         });
         a.SetQMgrInt(33, 10000);
         *d += " left " + std::to_string(TakeAll(a, "SEG.Q").size());
         return Outcome{0, 0};
       }, "put 2/2024 commit 0/0 left 0"},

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

      {"a remote message keeps the version-1 part of its descriptor behind the header, no extension", 0, 0,
       [](Application &a, std::string *d) {
         Application remote = Handle(a, "REMOTE.Q", KJOO_OUTPUT);
         KJMD md = kjmdemo::DatagramDescriptor();
         std::memcpy(md.Format, "KJSTR   ", 8);
         md.CodedCharSetId = 1208;
         md.Report = kReportCOA;
         std::memcpy(md.ReplyToQ, Padded("REPLY.Q", 48).data(), 48);
         const Outcome o = remote.Put("far, plain", kNoSync, KJPER_NOT_PERSISTENT, &md);
         remote.Close();
         const std::vector<Got> all = TakeAll(a, "QM2.XMIT");
         if (all.size() != 1) return Outcome{-1, static_cast<int32_t>(all.size())};
         const Got &g = all[0];
         int32_t reason = 0;
         Take(a, "REPLY.Q", nullptr, &reason);
         *d = std::to_string(g.data.size()) + " " + Trimmed(g.md.Format, 8) + " v" + std::to_string(IntAt(g.data, 108)) +
              " " + Trimmed(g.data.substr(136, 8)) + " " + g.data.substr(428) +
              (IdText(g.md.CorrelId) == IdText(md.MsgId) ? " correl=msgid" : " correl?") +
              (IdText(g.md.MsgId) != IdText(md.MsgId) ? " own id" : " same id") +
              " report " + std::to_string(g.md.Report & kReportCOA) + "/" + std::to_string(IntAt(g.data, 112) & kReportCOA) +
              " local report " + std::to_string(reason) + " caller " + Trimmed(md.Format, 8) + " " +
              std::to_string(md.CodedCharSetId);
         return o;
       }, "438 KJXMIT v1 KJSTR far, plain correl=msgid own id report 0/256 local report 2033 caller KJSTR 1208"},
      {"a remote message in a group carries its group fields in an extension behind the header", 0, 0,
       [](Application &a, std::string *d) {
         Application remote = Handle(a, "REMOTE.Q", KJOO_OUTPUT);
         KJMD md = kjmdemo::DatagramDescriptor();
         std::memcpy(md.Format, "KJSTR   ", 8);
         md.MsgFlags = KJMF_MSG_IN_GROUP | KJMF_LAST_MSG_IN_GROUP;
         const Outcome o = remote.Put("far, grouped", kNoSync, KJPER_NOT_PERSISTENT, &md);
         remote.Close();
         const std::vector<Got> all = TakeAll(a, "QM2.XMIT");
         if (all.size() != 1 || all[0].data.size() < 500) return Outcome{-1, static_cast<int32_t>(all.size())};
         const std::string &m = all[0].data;
         *d = Trimmed(m.substr(136, 8)) + " " + std::to_string(IntAt(m, 128)) + " | " + m.substr(428, 4) +
              std::to_string(IntAt(m, 432)) + " " + Trimmed(m.substr(448, 8)) + " flags " + std::to_string(IntAt(m, 492)) +
              (m.substr(460, 24) == IdText(md.GroupId) ? " group" : " no group") + " | " + m.substr(500);
         return o;
       }, "KJHMDE 546 | MDE 2 KJSTR flags 24 group | far, grouped"},
      // A relay passes on a message that came from a partner in EBCDIC (CCSID 500) with its transmission
      // header unconverted: "XQH " there is E7 D8 C8 40, and the header's descriptor names EBCDIC blanks.
      {"a transmission header in the character set of its descriptor is taken onto a transmission queue", 0, 0,
       [](Application &a, std::string *d) {
         Outcome o;
         for (const char *id : {"\xE7\xD8\xC8\x40", "\xE7\xD8\xE7\x40"}) {
           KJMD md = kjmdemo::DatagramDescriptor();
           KJMD inner = md;
           inner.CodedCharSetId = 500;
           std::memcpy(inner.Format, std::string(8, '\x40').data(), 8);
           std::string message(428, '\0');
           message.replace(0, 4, id);
           const int32_t version = 1;
           std::memcpy(&message[4], &version, 4);
           std::memcpy(&message[104], &inner, 324);
           message += "relayed";
           Application xmit = Handle(a, "QM2.XMIT", KJOO_OUTPUT);
           md.Version = KJMD_VERSION_2;
           std::memcpy(md.Format, "KJXMIT  ", 8);
           md.CodedCharSetId = 500;
           o = xmit.Put(message, kNoSync, KJPER_NOT_PERSISTENT, &md);
           xmit.Close();
           *d += std::to_string(o.compCode) + "/" + std::to_string(o.reason) + " ";
         }
         const std::vector<Got> all = TakeAll(a, "QM2.XMIT");
         *d += std::to_string(all.size());
         if (all.size() == 1) *d += " " + std::to_string(all[0].data.size()) + " " + all[0].data.substr(428);
         return Outcome{0, 0};
       }, "0/0 2/2260 1 435 relayed"},
      // The expiry a transmission message carries twice must agree; a mismatch is the application's
      // mistake, refused with its reason alone: no first-failure report (the harness fails on any).
      {"a transmission message whose header's expiry differs from its descriptor's is refused without a report",
       0, 0, [](Application &a, std::string *d) {
         auto message = [](const KJMD &md, int32_t innerExpiry) {
           KJMD inner = md;
           inner.Expiry = innerExpiry;
           std::memcpy(inner.Format, "KJSTR   ", 8);
           std::string m(428, '\0');
           m.replace(0, 4, "XQH ");
           const int32_t version = 1;
           std::memcpy(&m[4], &version, 4);
           std::memcpy(&m[104], &inner, 324);
           return m + "expiring";
         };
         KJMD md = kjmdemo::DatagramDescriptor();
         md.Version = KJMD_VERSION_2;
         std::memcpy(md.Format, "KJXMIT  ", 8);
         md.Expiry = 6000;
         Application xmit = Handle(a, "QM2.XMIT", KJOO_OUTPUT);
         Outcome o = xmit.Put(message(md, 50), kNoSync, KJPER_NOT_PERSISTENT, &md);
         *d = std::to_string(o.compCode) + "/" + std::to_string(o.reason);
         Application one = a;
         one.queue = "QM2.XMIT";
         o = one.PutOne(message(md, KJEI_UNLIMITED), "", &md);
         *d += " " + std::to_string(o.compCode) + "/" + std::to_string(o.reason);
         o = xmit.Put(message(md, 6000), kNoSync, KJPER_NOT_PERSISTENT, &md);
         *d += " " + std::to_string(o.compCode) + "/" + std::to_string(o.reason);
         xmit.Close();
         const std::vector<Got> all = TakeAll(a, "QM2.XMIT");
         *d += " " + std::to_string(all.size());
         if (all.size() == 1) *d += " " + all[0].data.substr(428);
         return Outcome{0, 0};
       }, "2/2013 2/2013 0/0 1 expiring"},
      {"two puts to cluster queue managers on one connection open the cluster transmission queue once", 0, 0,
       [](Application &a, std::string *d) {
         std::string refused;
         Outcome o;
         for (const char *qmgr : {"QMC1", "QMC2"}) {
           Application far = Handle(a, "C.Q", KJOO_OUTPUT, qmgr);
           o = far.Put(std::string("to ") + qmgr, kNoSync);
           far.Close();
           if (o.compCode != 0) break;
         }
         *d = std::to_string(o.compCode) + "/" + std::to_string(o.reason);
         // The connection holds the queue open past its puts, until it ends.
         OnOwnConnection(a.path, [&](Application &b) {
           const Outcome del = b.DeleteQueue("SYSTEM.CLUSTER.TRANSMIT.QUEUE");
           refused = " delete while held " + std::to_string(del.compCode) + "/" + std::to_string(del.reason);
         });
         *d += refused;
         for (const Got &g : TakeAll(a, "SYSTEM.CLUSTER.TRANSMIT.QUEUE"))
           *d += " | " + Shared(g) + " " + Trimmed(IdText(g.md.CorrelId));
         return Outcome{0, 0};
       }, "0/0 delete while held 2/4004 | C.Q@QMC1: to QMC1 TO.QMC1 | C.Q@QMC2: to QMC2 TO.QMC2"},

      // ---- put-one
      {"a put-one with a blank queue-manager name puts here", 0, 0, [](Application &a, std::string *d) {
         Application one = a;
         one.queue = "CASES.Q";
         const Outcome o = one.PutOne("once, here");
         *d = Take(a, "CASES.Q");
         return o;
       }, "once, here"},
      {"a put-one to a queue-manager name with an invalid character opens nothing", KJCC_FAILED,
       KJRC_UNKNOWN_OBJECT_Q_MGR, [](Application &a, std::string *) {
         Application one = a;
         one.queue = "CASES.Q";
         return one.PutOne("never", "BAD*NAME");
       }, nullptr},
      {"a put-one that passes identity context takes it from the context handle", 0, 0,
       [](Application &a, std::string *d) {
         Application setter = Handle(a, "GROUP.Q", KJOO_OUTPUT | KJOO_SET_IDENTITY_CONTEXT);
         KJMD md = kjmdemo::DatagramDescriptor();
         std::memcpy(md.ApplIdentityData, Padded("GIVEN IDENTITY", 32).data(), 32);
         std::memcpy(md.UserIdentifier, Padded("someone", 12).data(), 12);
         const Outcome set = setter.Put("identified", kNoSync | KJPMO_SET_IDENTITY_CONTEXT, KJPER_NOT_PERSISTENT, &md);
         setter.Close();
         if (set.compCode != 0) return set;
         Application saver = Handle(a, "GROUP.Q", KJOO_INPUT_AS_Q_DEF | KJOO_SAVE_ALL_CONTEXT);
         saver.Get(kGetNoSync);
         KJOD od = Application::Descriptor("CASES.Q");
         KJMD passed = kjmdemo::DatagramDescriptor();
         KJPMO pmo = Application::PutOptions(kNoSync | KJPMO_PASS_IDENTITY_CONTEXT);
         pmo.Context = saver.hobj;
         char data[] = "passed on";
         Outcome o;
         KJPUT1(a.hconn, &od, &passed, &pmo, 9, data, &o.compCode, &o.reason);
         saver.Close();
         KJMD got{};
         const std::string taken = Take(a, "CASES.Q", &got);
         *d += taken + " " + Trimmed(got.ApplIdentityData, 32) + " " + Trimmed(got.UserIdentifier, 12);
         return o;
       }, "passed on GIVEN IDENTITY someone"},

      {"close", 0, 0, [](Application &a, std::string *) { return a.Close(); }, nullptr},
      {"disconnect", 0, 0, [](Application &a, std::string *) { return a.Disconnect(); }, nullptr},
  };
}

// argv: path. Two cluster queue managers in the controller's cache, which is then ready for readers.
KJM_CHILD(cluster_qmgrs) {
  Application app;
  app.path = kjmtest::PathNamed(argv[1]);
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, kjmtest::kQM);
  wa.Hconn = static_cast<int32_t>(app.hconn);
  CacheHandle *cache = nullptr;
  if (rfxConnectCache(&wa, &cache, 1) != 0) return 11;
  for (const char *name : {"QMC1", "QMC2"}) {
    rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr(name, std::string("TO.") + name);
    if (rfxAddCLQMGR(&wa, cache, 0, &m, nullptr, nullptr) != 0) return 12;
  }
  kjmtest::MarkCacheReady(cache);
  if (rfxDisconnectCache(&wa, cache) != 0) return 13;
  return app.Disconnect().compCode;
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

// argv: path, queue. Defines the queue with a maximum message length of 1000.
KJM_CHILD(define_segment_queue) {
  Application a;
  a.path = kjmtest::PathNamed(argv[1]);
  if (a.Connect().compCode != 0) return 10;
  return a.Define(argv[2], {{13, 1000}}).compCode == 0 && a.Disconnect().compCode == 0 ? 0 : 11;
}

// argv: path, queue. Puts 2500 persistent bytes that may be cut, outside syncpoint; 0 when the put
// succeeded, 1 when it failed (its agent killed in the middle, say).
KJM_CHILD(segmented_putter) {
  Application a = Opened(kjmtest::PathNamed(argv[1]), argv[2], KJOO_OUTPUT);
  if (a.hobj == 0) return 10;
  KJMD md = kjmdemo::DatagramDescriptor(KJPER_PERSISTENT);
  md.MsgFlags = KJMF_SEGMENTATION_ALLOWED;
  const Outcome o = a.Put(std::string(2500, 'p'), kNoSync, KJPER_PERSISTENT, &md);
  std::fprintf(stderr, "segmented put: CompCode %d Reason %d\n", o.compCode, o.reason);
  return o.compCode == 0 ? 0 : 1;
}

class KernelCases : public QueueManagerFixture, public ::testing::WithParamInterface<Path> {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (GetParam() == Path::FastPath) {
      kjmtest::AllowSharedComponents();
      RunQueueManagerAsProduct();
    }
  }
  static int Exit(Child &child) {
    const int status = child.Wait();
    return kjmtest::ExitCode(status);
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
  // The queue managers of a cluster that the cache knows.
  Child known = Child::Start("cluster_qmgrs", {pathName()});
  ASSERT_EQ(Exit(known), 0);
  Child cases = Child::Start("kernel_cases", {pathName()});
  EXPECT_EQ(Exit(cases), 0) << "the cases that differed are on standard error";
  End();
}

TEST_P(KernelCases, AGetterKilledWhileItWaitsLosesNoMessagePutAfterItAndAfterARestartThePersistentOnesAreThere) {
  // On the fast path the killed getter is the application itself: the controller may find it
  // gone at a heartbeat before anything else ends its connection, and says so.
  if (GetParam() == Path::FastPath) AllowFfst("ZX005022");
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

TEST_P(KernelCases, APersistentMessageCutIntoSegmentsIsThereWholeOrNotAtAllAfterItsAgentIsKilledBetweenThem) {
  Create();
  // The agents, or on the fast path the application itself, die at their first segment's end:
  // the message's unit of work is left open. The controller reports the agent it lost (a
  // fast-path application's death it may not have seen before the kill of everything).
  const bool fast = GetParam() == Path::FastPath;
  if (fast) AllowFfst("ZX005022");
  else
    ExpectFfst("ZX005015");
  // The dead one held the queue it put to; the controller's clean-up of its connection takes
  // that mutex over, as any taker after a dead holder does.
  for (const char *takeover : {"XC027042", "XC027048", "XC027049"}) AllowFfst(takeover);
  controller_ = Spawn({"akjzxma0", "-m", kjmtest::kQM, "-c"}, fast ? "" : "kernel-put-between-segments");
  ASSERT_GT(controller_, 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Run({"kjmdemo", "-s", "", kjmtest::kQM}) == 0; }, std::chrono::seconds(120)));
  Child define = Child::Start("define_segment_queue", {pathName(), "SEG.Q"});
  ASSERT_EQ(Exit(define), 0);
  if (fast) {
    setenv(xcsCRASH_POINT_VARIABLE, "kernel-put-between-segments", 1);
    setenv(xcsCRASH_MARK_VARIABLE, PointMetFile().c_str(), 1);
  }
  Child killed = Child::Start("segmented_putter", {pathName(), "SEG.Q"});
  unsetenv(xcsCRASH_POINT_VARIABLE);
  unsetenv(xcsCRASH_MARK_VARIABLE);
  EXPECT_EQ(Exit(killed), fast ? 128 + SIGKILL : 1) << "the put does not succeed when its server side dies";
  EXPECT_TRUE(PointMet()) << "the point between the segments was met";
  KillAll();
  Start();
  EXPECT_EQ(Held("SEG.Q"), "") << "no segment of the message survives";
  // Not killed, the same put is all there after every process is killed and the queue manager starts again.
  Child whole = Child::Start("segmented_putter", {pathName(), "SEG.Q"});
  EXPECT_EQ(Exit(whole), 0);
  KillAll();
  Start();
  EXPECT_EQ(Held("SEG.Q"), std::string(992, 'p') + ";" + std::string(992, 'p') + ";" + std::string(516, 'p') + ";");
  End();
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelCases, ::testing::Values(Path::Agent, Path::FastPath),
                         [](const ::testing::TestParamInfo<Path> &info) { return kjmtest::PathName(info.param); });

}  // namespace
