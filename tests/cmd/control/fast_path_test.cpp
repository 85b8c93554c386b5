// The fast path against a running queue manager, every party a real process:
// who may connect (the product's user and group only, as the kernel reports
// the process), what a connection leaves in the controller's list and in the
// process, what a verb meets once the queue manager ends immediately or
// preemptively, a process whose identity changes after its connect, and a
// fast-path application killed with SIGKILL in a put and in a commit, or
// faulting in a verb under a fault handler of its own that never returns,
// whose work the controller and the queue manager repair while others go on.
//
// The queue manager runs as user and group "kjm" here, as it is installed, so
// that a trusted application shares its files; the applications are children
// of this binary that make themselves what each case needs (the test runs as
// root; without root or without the user the tests skip). The children write
// what they saw into files of a directory every user may write.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exit_status.h"
#include "application.h"
#include "crash_points.h"
#include "kjm_rc.h"
#include "plug_services.h"
#include "session_anchor.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Outcome;
using kjmtest::Path;
using std::chrono::seconds;

constexpr int32_t kLook = KJOO_BROWSE | KJOO_INQUIRE;
// The controller's heartbeat (ECHeartBeatLen, 10 seconds) and a margin for a loaded machine.
constexpr auto kWithinHeartbeat = seconds(15);
constexpr uid_t kStranger = 65534;

std::string Code(const Outcome &o) { return std::to_string(o.compCode) + " " + std::to_string(o.reason); }

// System V segments this process has attached.
int SysvMappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find("SYSV") != std::string::npos ? 1 : 0;
  return n;
}

int FastPathCount() { return labpSessionAnchor != nullptr ? static_cast<int>(labpSessionAnchor->EC.FastPathCount) : -1; }

// The process has ended (a zombie not yet reaped), without reaping it.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 1, 3, " Z ") == 0 || line.compare(close + 1, 3, " X ") == 0;
}

bool Become(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

void Say(const std::string &file, const std::string &text) {
  std::ofstream(file, std::ios::app) << text << "\n";
}

Application FastOpened(const std::string &queue, int32_t options) {
  Application a;
  a.path = Path::FastPath;
  a.queue = queue;
  if (a.Connect().compCode == 0) a.Open(options);
  return a;
}

// ---- the applications --------------------------------------------------------------------------

// argv: file, uid, gid. A fast-path connect as that user and group: its codes, the controller's count of
// fast-path connections seen from here, the segments attached after the connect and after its end.
KJM_CHILD(identity_connect) {
  const uid_t uid = static_cast<uid_t>(std::atol(argv[2]));
  const gid_t gid = static_cast<gid_t>(std::atol(argv[3]));
  if (uid != 0 && !Become(uid, gid)) return 20;
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  Outcome o;
  kjmtest::FastConnect(kjmtest::kQM, &h, &o.compCode, &o.reason);
  const int count = FastPathCount();
  const int attached = SysvMappings();
  if (o.compCode == 0) {
    Outcome d;
    KJDISC(&h, &d.compCode, &d.reason);
  }
  Say(argv[1], Code(o) + " count " + std::to_string(count) + " attached " + std::to_string(attached) +
                   " after " + std::to_string(SysvMappings()));
  return 0;
}

// One thread's connection, driven step by step by the main thread.
struct Stepper {
  std::mutex m;
  std::condition_variable cv;
  int step = 0;
  void Set(int s) {
    std::lock_guard<std::mutex> l(m);
    step = s;
    cv.notify_all();
  }
  void WaitFor(int s) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return step >= s; });
  }
};

// argv: file. Two threads with a fast-path connection each, ended one after the other; between
// the steps, the controller's count, the process's anchors and its services.
KJM_CHILD(two_connections) {
  if (!kjmtest::BecomeProduct()) return 20;
  Stepper a, b;
  auto connection = [](Stepper &s) {
    Application app;
    app.path = Path::FastPath;
    const Outcome c = app.Connect();
    s.Set(c.compCode == 0 ? 1 : 9);
    s.WaitFor(2);
    app.Disconnect();
    s.Set(3);
  };
  std::thread first(connection, std::ref(a));
  a.WaitFor(1);
  std::thread second(connection, std::ref(b));
  b.WaitFor(1);
  if (a.step != 1 || b.step != 1) {
    Say(argv[1], "connect failed");
    a.Set(2), b.Set(2);
    first.join(), second.join();
    return 1;
  }
  auto state = [&](const char *when) {
    Say(argv[1], std::string(when) + " count " + std::to_string(FastPathCount()) + " session " +
                     (labpSessionAnchor != nullptr ? "1" : "0") + " process " + (labpProcessAnchor != nullptr ? "1" : "0") +
                     " names " + (zfpPlugProcess.NameService != nullptr ? "1" : "0"));
  };
  state("both");
  const ProcessAnchor *anchor = labpProcessAnchor;
  a.Set(2);
  a.WaitFor(3);
  state("one");
  Say(argv[1], std::string("same anchor ") + (labpProcessAnchor == anchor ? "1" : "0"));
  b.Set(2);
  b.WaitFor(3);
  state("none");
  first.join(), second.join();
  // A connection made afterwards finds itself alone in the controller's list.
  Application again;
  again.path = Path::FastPath;
  const Outcome c = again.Connect();
  // The queue managers of the tests run in create mode without a repository manager: the gate lets them by.
  const ECAnchor &ec = labpSessionAnchor->EC;
  Say(argv[1], "again " + Code(c) + " count " + std::to_string(FastPathCount()) + " create " +
                   std::to_string(ec.CreateMode != 0 ? 1 : 0) + " repository " +
                   std::to_string((ec.ResourceFlags & zxcRES_REPOSITORY_CONNECTED) != 0 ? 1 : 0));
  again.Disconnect();
  return 0;
}

// argv: file, other queue manager. A fast-path connection to the test's queue manager on one
// thread, then one to the other queue manager on another: the second's codes.
KJM_CHILD(two_queue_managers) {
  Application first = FastOpened("TEST.Q", KJOO_OUTPUT);
  if (first.hobj == 0) return 10;
  Outcome second;
  std::thread([&] {
    KJHCONN h = KJHC_UNUSABLE_HCONN;
    kjmtest::FastConnect(argv[2], &h, &second.compCode, &second.reason);
  }).join();
  const Outcome still = first.Put("still", KJPMO_NO_SYNCPOINT);
  Say(argv[1], Code(second) + " count " + std::to_string(FastPathCount()) + " " + Code(still));
  first.Disconnect();
  return 0;
}

// argv: file. A fast-path put waits for the queue manager to leave the running status, then two more
// puts and the disconnect: their codes.
KJM_CHILD(ending_verbs) {
  Application a = FastOpened("TEST.Q", KJOO_OUTPUT);
  if (a.hobj == 0) return 10;
  kjmtest::ChildSignal("connected");
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (__atomic_load_n(&labpSessionAnchor->Status.Status, __ATOMIC_ACQUIRE) == zapSTATUS_RUNNING &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Outcome first = a.Put("late 1", KJPMO_NO_SYNCPOINT);
  const Outcome second = a.Put("late 2", KJPMO_NO_SYNCPOINT);
  const Outcome disc = a.Disconnect();
  Say(argv[1], Code(first) + " " + Code(second) + " " + Code(disc));
  return 0;
}

// A capability to change ids, kept in the permitted and effective sets.
bool Keep(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0].permitted = data[0].effective = 1u << capability;
  return syscall(SYS_capset, &header, data) == 0;
}

// argv: file, "user" or "group". Connected on the fast path as the product, the process becomes another
// user or takes another group (it kept the right to that one alone): its next verbs' codes.
KJM_CHILD(identity_change) {
  const passwd *pw = getpwnam("kjm");
  const group *gr = getgrnam("kjm");
  if (pw == nullptr || gr == nullptr) return 20;
  const bool user = std::strcmp(argv[2], "user") == 0;
  if (prctl(PR_SET_KEEPCAPS, 1) != 0 || !Become(pw->pw_uid, gr->gr_gid) || !Keep(user ? CAP_SETUID : CAP_SETGID))
    return 21;
  Application a = FastOpened("TEST.Q", KJOO_OUTPUT);
  if (a.hobj == 0) return 10;
  const Outcome before = a.Put("before", KJPMO_NO_SYNCPOINT);
  if ((user ? setresuid(kStranger, kStranger, kStranger) : setresgid(kStranger, kStranger, kStranger)) != 0) return 22;
  const Outcome after = a.Put("after", KJPMO_NO_SYNCPOINT);
  const Outcome next = a.Put("next", KJPMO_NO_SYNCPOINT);
  Say(argv[1], Code(before) + " " + Code(after) + " " + Code(next));
  return 0;
}

// argv: queue, "put" or "commit". On the fast path: a persistent put outside a unit of work, or a unit
// of two persistent puts and its commit; the armed point ends the process inside.
KJM_CHILD(killed_worker) {
  Application a = FastOpened(argv[1], KJOO_OUTPUT);
  if (a.hobj == 0) return 10;
  if (std::strcmp(argv[2], "put") == 0) {
    a.Put("new 1", KJPMO_NO_SYNCPOINT, KJPER_PERSISTENT);
  } else {
    a.Put("new 1", KJPMO_SYNCPOINT, KJPER_PERSISTENT);
    a.Put("new 2", KJPMO_SYNCPOINT, KJPER_PERSISTENT);
    a.Commit();
  }
  return 1;  // the point was not met
}

// An application's own fault handler that never gives the thread back.
void NeverReturns(int) {
  for (;;) pause();
}

// argv: queue. A process with a SIGSEGV handler of its own that never returns, which asks for the
// faults met in its calls to be passed on to it, opens the queue on the fast path; the armed
// point faults inside the open, while the queue's lock is held.
KJM_CHILD(faulting_opener) {
  struct sigaction own {};
  own.sa_handler = NeverReturns;
  sigemptyset(&own.sa_mask);
  if (sigaction(SIGSEGV, &own, nullptr) != 0 || setenv("KJS_PASS_ON_SYNC", "1", 1) != 0) return 20;
  Application a = FastOpened(argv[1], KJOO_OUTPUT);
  return a.hobj == 0 ? 10 : 1;  // the point was not met
}

// argv: file, queue, path. One unit: a persistent put of "done <n>" and its commit, acknowledged.
KJM_CHILD(committer) {
  Application a;
  a.path = kjmtest::PathNamed(argv[3]);
  a.queue = argv[2];
  if (a.Connect().compCode != 0 || a.Open(KJOO_OUTPUT | KJOO_INPUT_AS_Q_DEF).compCode != 0) return 10;
  const Outcome p = a.Put("done", KJPMO_SYNCPOINT, KJPER_PERSISTENT);
  const Outcome c = a.Commit();
  Say(argv[1], "committed " + Code(p) + " " + Code(c));
  return a.Disconnect().compCode == 0 ? 0 : 11;
}

// argv: file, queue. Through an agent: the queue's handles held open by others, then every message browsed.
KJM_CHILD(look) {
  Application a;
  a.queue = argv[2];
  if (a.Connect().compCode != 0 || a.Open(kLook).compCode != 0) return 10;
  std::vector<int32_t> counts(3, -1);
  a.Inquire({KJIA_OPEN_INPUT_COUNT, KJIA_OPEN_OUTPUT_COUNT, KJIA_CURRENT_Q_DEPTH}, &counts, nullptr);
  std::string seen;
  for (int32_t options = KJGMO_BROWSE_FIRST | KJGMO_NO_SYNCPOINT;; options = KJGMO_BROWSE_NEXT | KJGMO_NO_SYNCPOINT) {
    std::string text;
    if (a.Get(options, &text).compCode != 0) break;
    seen += text + ";";
  }
  std::ofstream(argv[1], std::ios::trunc) << "open " << counts[0] << " " << counts[1] << " depth " << counts[2]
                                           << " saw " << seen << "\n";
  a.Disconnect();
  return 0;
}

// argv: file, queue. Through an agent: takes every message, closes the queue and deletes it.
KJM_CHILD(empty_and_delete) {
  Application a;
  a.queue = argv[2];
  if (a.Connect().compCode != 0 || a.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 10;
  while (a.Get(KJGMO_NO_SYNCPOINT).compCode == 0) {
  }
  a.Close();
  Say(argv[1], "deleted " + Code(a.Delete()));
  a.Disconnect();
  return 0;
}

KJM_CHILD(define_queue) {
  Application a;
  if (a.Connect().compCode != 0) return 10;
  return a.Define(argv[1]).compCode == 0 && a.Disconnect().compCode == 0 ? 0 : 11;
}

// ---- the tests --------------------------------------------------------------------------------

class FastPath : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    kjmtest::AllowSharedComponents();
    RunQueueManagerAsProduct();
    if (HasFatalFailure() || IsSkipped()) return;
    out_ = path("out");
    ASSERT_EQ(mkdir(out_.c_str(), 0777), 0);
    chmod(out_.c_str(), 0777);
    const passwd *pw = getpwnam("kjm");
    const group *gr = getgrnam("kjm");
    kjmUid_ = pw->pw_uid;
    kjmGid_ = gr->gr_gid;
  }
  static int Exit(Child &child) {
    const int status = child.Wait();
    return kjmtest::ExitCode(status);
  }
  std::string File(const std::string &name) const { return out_ + "/" + name; }
  std::string Lines(const std::string &name) const {
    std::string s = kjmtest::ReadFile(File(name));
    return s;
  }
  void CreateAndStart() {
    Create();
    Start();
    ASSERT_EQ(Steps("define"), 0);
  }
  // What an agent's application sees of the queue once the controller has ended a dead application's
  // connection (its handles closed: "open 0 0 ..."), or the last look within a heartbeat.
  std::string LookOnceClosed(const std::string &queue) {
    std::string seen;
    const bool closed = kjmtest::Eventually(
        [&] {
          const std::string file = File("look." + queue);
          Child look = Child::Start("look", {file, queue});
          if (Exit(look) != 0) return false;
          seen = kjmtest::ReadFile(file);
          return seen.rfind("open 0 0 ", 0) == 0;
        },
        kWithinHeartbeat);
    EXPECT_TRUE(closed) << seen;
    return seen;
  }
  // Others go on with the queue: a fast-path and an agent's application each commit a put on it
  // (into the file "after"), and it is emptied and deleted (into "deleted").
  void OthersGoOn(const std::string &queue) {
    for (const char *p : {"fastpath", "agent"}) {
      Child after = Child::Start("committer", {File("after"), queue, p});
      EXPECT_EQ(Exit(after), 0) << p;
    }
    Child empty = Child::Start("empty_and_delete", {File("deleted"), queue});
    EXPECT_EQ(Exit(empty), 0);
  }
  std::string out_;
  uid_t kjmUid_ = 0;
  gid_t kjmGid_ = 0;
};

TEST_F(FastPath, OnlyTheProductsUserAndGroupConnectAndARefusedConnectLeavesNothingAttached) {
  CreateAndStart();
  struct Row {
    const char *who;
    uid_t uid;
    gid_t gid;
    const char *codes;
  };
  const std::vector<Row> rows = {
      {"root", 0, 0, "2 2012 count -1"},
      {"a stranger", kStranger, kStranger, "2 2012 count -1"},
      {"the product's user in another group", kjmUid_, kStranger, "2 2012 count -1"},
      {"another user in the product's group", kStranger, kjmGid_, "2 2012 count -1"},
      {"the product's user and group", kjmUid_, kjmGid_, "0 0 count 1"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.who);
    const std::string file = File(std::to_string(r.uid) + "." + std::to_string(r.gid));
    Child c = Child::Start("identity_connect", {file, std::to_string(r.uid), std::to_string(r.gid)});
    ASSERT_EQ(Exit(c), 0);
    const std::string line = kjmtest::ReadFile(file);
    EXPECT_EQ(line.rfind(r.codes, 0), 0u) << line;
    // Refused, nothing of the queue manager's is attached; admitted, it is, and its end lets go of it all.
    const bool refused = std::string(r.codes).rfind("2 ", 0) == 0;
    EXPECT_NE(line.find(refused ? "attached 0 after 0" : "after 0"), std::string::npos) << line;
  }
  End();
}

TEST_F(FastPath, EachClearUpRemovesItsOwnEntryAndOnlyTheLastConnectionEndsWhatTheProcessMade) {
  CreateAndStart();
  Child c = Child::Start("two_connections", {File("two")});
  ASSERT_EQ(Exit(c), 0) << Lines("two");
  const std::string lines = Lines("two");
  // The name service is started with the first connection when the queue manager has one.
  const bool names = lines.find("both count 2 session 1 process 1 names 1") != std::string::npos;
  EXPECT_NE(lines.find(std::string("both count 2 session 1 process 1 names ") + (names ? "1" : "0")), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(std::string("one count 1 session 1 process 1 names ") + (names ? "1" : "0")), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("same anchor 1"), std::string::npos) << lines;
  EXPECT_NE(lines.find("none count -1 session 0 process 0 names 0"), std::string::npos) << lines;
  // A connect while the queue manager runs in create mode is not held back by the repository gate.
  EXPECT_NE(lines.find("again 0 0 count 1 create 1 repository 0"), std::string::npos) << lines;
  End();
}

TEST_F(FastPath, AProcessWorksWithOneQueueManagerAtATimeOnTheFastPath) {
  const std::string other = "OTHER.QM";
  Create();
  Create(other);
  Start();
  ASSERT_EQ(Steps("define"), 0);
  const pid_t otherController = Spawn({"akjzxma0", "-m", other, "-c"});
  ASSERT_TRUE(kjmtest::Eventually([&] { return Run({"kjmdemo", "-s", "", other}) == 0; }, seconds(120)));
  Child c = Child::Start("two_queue_managers", {File("two"), other});
  EXPECT_EQ(Exit(c), 0);
  // The second is refused and the first goes on, alone in its queue manager's list.
  EXPECT_EQ(Lines("two"), "2 2059 count 1 0 0\n");
  EXPECT_EQ(Run({"kjmdemo", "-e", "0", other}), 0);
  EXPECT_EQ(Wait(otherController), 0);
  End();
}

// After an immediate end began a verb gets 2162 and the next 2009; a preemptive end breaks the
// connection the same way.
TEST_F(FastPath, AVerbAfterAnImmediateOrPreemptiveEndBeganBreaksTheConnection) {
  // A preemptive end leaves the reports of what it cut short.
  for (const char *p : {"XC027042", "ZX005015", "ZX005022", "HL006005", "AT010003"}) AllowFfst(p);
  Create();
  for (const char *mode : {"1", "2"}) {
    SCOPED_TRACE(std::string("end mode ") + mode);
    Start();
    if (mode[0] == '1') {
      ASSERT_EQ(Steps("define"), 0);
    }
    const std::string file = File(std::string("ending") + mode);
    Child c = Child::Start("ending_verbs", {file});
    ASSERT_TRUE(c.WaitFor("connected"));
    const pid_t end = Spawn({"kjmdemo", "-e", mode, kjmtest::kQM});
    EXPECT_EQ(Exit(c), 0);
    EXPECT_EQ(kjmtest::ReadFile(file), "2 2162 2 2009 0 0\n");
    Wait(end);
    // Either end is an end asked for: the controller exits 0, and under the sanitizer with nothing leaked.
    EXPECT_EQ(Wait(controller_), 0);
    controller_ = -1;
  }
}

// A thread whose ids cannot change is not asked again at each verb; one that kept the right to change
// its user or only its group is, and either change cuts it off.
TEST_F(FastPath, AProcessWhoseIdentityChangesAfterItsConnectIsCutOff) {
  CreateAndStart();
  for (const char *kind : {"user", "group"}) {
    SCOPED_TRACE(kind);
    const std::string name = std::string("change.") + kind;
    Child c = Child::Start("identity_change", {File(name), kind});
    ASSERT_EQ(Exit(c), 0);
    EXPECT_EQ(Lines(name), "0 0 2 2035 2 2009\n");
  }
  End();
}

/*
 * A fast-path application killed with SIGKILL inside a persistent put (holding the queue's lock) and
 * inside a commit (between its commit record and the record's force, which the commit owes once it
 * has given its mutexes back): within a
 * heartbeat the controller has ended its connection (its handle closed), the queue holds every
 * acknowledged commit once and of the killed work all or nothing, and others go on: a fast-path and
 * an agent's application commit on the same queue, and it can be emptied and deleted.
 */
TEST_F(FastPath, AnApplicationKilledInAPutOrACommitIsRepairedWhileOthersGoOn) {
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
  GTEST_SKIP() << "the crash points are built only with KJM_CRASH_POINTS";
#endif
  // The controller reports the dead application; the next taker of what it held, the hand-over.
  for (const char *p : {"ZX005022", "XC027042", "XC027048", "XC027049", "AT010003", "AT010006"}) AllowFfst(p);
  CreateAndStart();
  struct Row {
    const char *kind, *point;
    std::vector<std::string> whole;  // what the killed work adds when it is kept
  };
  const std::vector<Row> rows = {
      {"put", "store-put-logged", {"new 1;"}},
      {"commit", "atx-commit-force-owed", {"new 1;new 2;"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string("killed in a ") + r.kind + " at " + r.point);
    const std::string queue = std::string("KILLED.") + r.kind;
    Child define = Child::Start("define_queue", {queue});
    ASSERT_EQ(Exit(define), 0);
    Child before = Child::Start("committer", {File("acked"), queue, "fastpath"});
    ASSERT_EQ(Exit(before), 0);
    unlink(PointMetFile().c_str());
    setenv(xcsCRASH_POINT_VARIABLE, r.point, 1);
    setenv(xcsCRASH_MARK_VARIABLE, PointMetFile().c_str(), 1);
    Child killed = Child::Start("killed_worker", {queue, r.kind});
    unsetenv(xcsCRASH_POINT_VARIABLE);
    unsetenv(xcsCRASH_MARK_VARIABLE);
    EXPECT_EQ(Exit(killed), 128 + SIGKILL);
    EXPECT_TRUE(PointMet());
    // Its handle is closed once the controller has ended its connection.
    const std::string seen = LookOnceClosed(queue);
    const std::string nothing = "depth 1 saw done;\n";
    const std::string whole = "depth " + std::to_string(1 + (r.kind == std::string("put") ? 1 : 2)) + " saw done;" +
                              r.whole[0] + "\n";
    EXPECT_TRUE(seen == "open 0 0 " + nothing || seen == "open 0 0 " + whole) << seen;
    // Others go on: on the fast path and through an agent, on the same queue.
    OthersGoOn(queue);
  }
  EXPECT_EQ(Lines("acked"), "committed 0 0 0 0\ncommitted 0 0 0 0\n");
  EXPECT_EQ(Lines("after"), "committed 0 0 0 0\ncommitted 0 0 0 0\ncommitted 0 0 0 0\ncommitted 0 0 0 0\n");
  EXPECT_EQ(Lines("deleted"), "deleted 0 0\ndeleted 0 0\n");
  EXPECT_NE(Status().find("Running"), std::string::npos) << Status();
  End();
}

/*
 * A fault inside a fast-path verb, with the queue's lock held, in a process whose own SIGSEGV
 * handler never returns and which asks for faults in its calls to be passed on: handed to that
 * handler, the lock would stay with a live thread for ever. The process is ended instead; the
 * controller ends its connection, the queue's open counts are as before, and others use the
 * queue, commit on it and delete it.
 */
TEST_F(FastPath, AFaultInAVerbIsNotLeftInTheApplicationsHandlerWithTheQueueManagersLockHeld) {
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
  GTEST_SKIP() << "the crash points are built only with KJM_CRASH_POINTS";
#endif
  // The fault's own report, the controller's of the dead application, the hand-over of its lock.
  for (const char *p : {"XC130006", "XC130003", "ZX005022", "XC027042", "XC027048", "XC027049", "AT010003", "AT010006"})
    AllowFfst(p);
  CreateAndStart();
  const std::string queue = "FAULTED.Q";
  Child define = Child::Start("define_queue", {queue});
  ASSERT_EQ(Exit(define), 0);
  unlink(PointMetFile().c_str());
  setenv(xcsCRASH_POINT_VARIABLE, "kernel-magic-inc-element", 1);
  setenv(xcsCRASH_MARK_VARIABLE, PointMetFile().c_str(), 1);
  setenv(xcsCRASH_FAULT_VARIABLE, "1", 1);
  Child faulted = Child::Start("faulting_opener", {queue});
  unsetenv(xcsCRASH_POINT_VARIABLE);
  unsetenv(xcsCRASH_MARK_VARIABLE);
  unsetenv(xcsCRASH_FAULT_VARIABLE);
  const bool ended = kjmtest::Eventually([&] { return Ended(faulted.pid()); }, seconds(120));
  EXPECT_TRUE(ended) << "the application is still in its own handler";
  if (!ended) faulted.Kill(SIGKILL);
  // Ended as a fault the system owns ends a process: the signal's number as its status.
  EXPECT_EQ(Exit(faulted), SIGSEGV);
  EXPECT_TRUE(PointMet());
  // Its open is undone: nothing else was in the queue.
  EXPECT_EQ(LookOnceClosed(queue), "open 0 0 depth 0 saw \n");
  OthersGoOn(queue);
  EXPECT_EQ(Lines("after"), "committed 0 0 0 0\ncommitted 0 0 0 0\n");
  EXPECT_EQ(Lines("deleted"), "deleted 0 0\n");
  EXPECT_NE(Status().find("Running"), std::string::npos) << Status();
  End();
}

}  // namespace
