// Agents of a running queue manager killed in the middle of their work: at a
// step of a commit or a back-out, inside a persistent put, holding a unit of
// work and an open handle, between a commit record and its force. The queue
// manager goes on without a restart: a new application connects within a
// heartbeat and finds every queue as the outcome says, checkpoints go on,
// the dead agent's handles are closed and its units backed out, and nothing
// of a unit is seen before its commit record is on disk.
//
// The points are armed in the agents alone (KJM_CRASH_PROGRAM) and kill only
// the first agent that meets them (KJM_CRASH_ONCE): the controller, which
// passes the same points when it finishes a dead agent's commit, and the
// agents of the applications that look afterwards go on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "crash_helper.h"
#include "crash_points.h"
#include "kjm_rc.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Application;
using kjmtest::CrashHelper;
using kjmtest::Eventually;
using kjmtest::HelperAck;
using kjmtest::Outcome;

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int32_t kCurrentDepth = 3;
constexpr int32_t kInput = KJOO_INPUT_AS_Q_DEF | KJOO_OUTPUT | KJOO_BROWSE | KJOO_INQUIRE;
// The controller's heartbeat (ECHeartBeatLen, 10 seconds unless qm.ini says otherwise), and a margin for a
// loaded machine: the queues must be right within it.
constexpr auto kHeartbeat = seconds(10);
constexpr auto kWithinHeartbeat = kHeartbeat + seconds(5);

std::string Code(const Outcome &o) { return std::to_string(o.compCode) + " " + std::to_string(o.reason); }

Application Opened(const std::string &queue, int32_t options) {
  Application a;
  a.queue = queue;
  if (Outcome o = a.Connect(); o.compCode != 0) {
    HelperAck("connect " + Code(o));
    std::exit(1);
  }
  if (Outcome o = a.Open(options); o.compCode != 0) {
    HelperAck("open " + Code(o));
    std::exit(1);
  }
  return a;
}

// ---- the applications: children of this binary, through the application library only ----

// argv: queue. Defines it.
KJM_CHILD(define) {
  Application a;
  a.queue = argv[1];
  if (a.Connect().compCode != 0) return 1;
  const Outcome o = a.Define(argv[1]);
  HelperAck("defined " + Code(o));
  a.Disconnect();
  return 0;
}

// argv: queue, text. A persistent message put outside any unit of work.
KJM_CHILD(seed) {
  Application a = Opened(argv[1], KJOO_OUTPUT);
  HelperAck("seeded " + Code(a.Put(argv[2], KJPMO_NO_SYNCPOINT, KJPER_PERSISTENT)));
  a.Disconnect();
  return 0;
}

/*
 * argv: queue, "commit", "back" or "hold". In one unit of work: the oldest
 * message got, "new 1" and "new 2" put, persistent; then the commit or the
 * back-out, or nothing (the unit and the handle are held until the end).
 */
KJM_CHILD(worker) {
  Application a = Opened(argv[1], kInput);
  std::string got;
  const Outcome g = a.Get(KJGMO_SYNCPOINT, &got);
  HelperAck("got " + Code(g) + " " + got);
  for (const char *text : {"new 1", "new 2"}) HelperAck("put " + Code(a.Put(text, KJPMO_SYNCPOINT, KJPER_PERSISTENT)));
  const std::string action = argv[2];
  if (action == "hold") {
    HelperAck("holding");
    for (;;) pause();
  }
  HelperAck("ended " + Code(action == "commit" ? a.Commit() : a.Back()));
  return 0;
}

// argv: queue. Every message browsed, oldest first ("saw <text>"), then the depth ("depth <n>").
KJM_CHILD(look) {
  Application a;
  a.queue = argv[1];
  HelperAck("connecting");
  const Outcome c = a.Connect();
  HelperAck("connected " + Code(c));
  if (c.compCode != 0 || a.Open(KJOO_BROWSE | KJOO_INQUIRE).compCode != 0) return 1;
  for (int32_t options = KJGMO_BROWSE_FIRST | KJGMO_NO_SYNCPOINT;; options = KJGMO_BROWSE_NEXT | KJGMO_NO_SYNCPOINT) {
    std::string text;
    if (a.Get(options, &text).compCode != 0) break;
    HelperAck("saw " + text);
  }
  std::vector<int32_t> depth(1, -1);
  a.Inquire({kCurrentDepth}, &depth, nullptr);
  HelperAck("depth " + std::to_string(depth[0]));
  a.Disconnect();
  return 0;
}

// argv: queue. Takes every message outside a unit of work, closes the queue and deletes it.
KJM_CHILD(empty_and_delete) {
  Application a = Opened(argv[1], KJOO_INPUT_AS_Q_DEF);
  while (a.Get(KJGMO_NO_SYNCPOINT).compCode == 0) {
  }
  a.Close();
  HelperAck("deleted " + Code(a.Delete()));
  a.Disconnect();
  return 0;
}

// argv: queue, units. Each unit: a persistent put and its commit, then the get of it and its commit.
KJM_CHILD(filler) {
  Application a = Opened(argv[1], kInput);
  const int units = std::atoi(argv[2]);
  for (int k = 1; k <= units; ++k) {
    const Outcome p = a.Put("filler " + std::to_string(k), KJPMO_SYNCPOINT, KJPER_PERSISTENT);
    const Outcome c = a.Commit();
    const Outcome g = a.Get(KJGMO_SYNCPOINT);
    const Outcome d = a.Commit();
    for (const Outcome &o : {p, c, g, d}) {
      if (o.compCode != 0) {
        HelperAck("failed " + Code(o));
        return 1;
      }
    }
    if (k % 200 == 0) HelperAck("filled " + std::to_string(k));
  }
  HelperAck("filled");
  a.Disconnect();
  return 0;
}

// argv: queue, "browse" or "get". Waits for the first message, browsing or under syncpoint; then holds it.
KJM_CHILD(waiter) {
  const bool browse = std::strcmp(argv[2], "browse") == 0;
  Application a = Opened(argv[1], browse ? KJOO_BROWSE : KJOO_INPUT_AS_Q_DEF);
  HelperAck("waiting");
  std::string text;
  const Outcome o = a.Get(KJGMO_WAIT | (browse ? KJGMO_BROWSE_FIRST | KJGMO_NO_SYNCPOINT : KJGMO_SYNCPOINT), &text,
                          120000);
  HelperAck("woken " + Code(o) + " " + text);
  for (;;) pause();
}

class KilledAgent : public kjmtest::KilledQueueManagerFixture {
 protected:
  void SetUp() override {
    KilledQueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    setenv(xcsCRASH_PROGRAM_VARIABLE, "akjzlaa0", 1);
    setenv(xcsCRASH_ONCE_VARIABLE, "1", 1);
  }
  void TearDown() override {
    for (const char *v : {xcsCRASH_PROGRAM_VARIABLE, xcsCRASH_ONCE_VARIABLE, xcsCRASH_STOP_VARIABLE}) unsetenv(v);
    KilledQueueManagerFixture::TearDown();
  }

  // One connection per agent (qm.ini): killing one agent ends one application's connection only.
  void OneConnectionPerAgent() {
    std::ofstream(path(std::string("qmgrs/") + kjmtest::kDir + "/qm.ini"), std::ios::app)
        << "TuningParameters:\n   AgentClassLimit1=(1,1,500)\n";
  }
  /*
   * Starts the queue manager with the point armed in its agents (with
   * freeze, the agent that meets it is stopped there, not killed) and waits
   * until an application can connect.
   */
  void StartArmed(const std::string &point, bool freeze = false) {
    unlink(PointMetFile().c_str());
    if (freeze)
      setenv(xcsCRASH_STOP_VARIABLE, "1", 1);
    else
      unsetenv(xcsCRASH_STOP_VARIABLE);
    controller_ = Spawn({"akjzxma0", "-m", kjmtest::kQM, "-c"}, point);
    ASSERT_GT(controller_, 0);
    ASSERT_TRUE(Eventually([&] { return Run({"kjmdemo", "-s", "", kjmtest::kQM}) == 0; }, seconds(120)))
        << "the queue manager did not start";
  }

  // The acknowledgements of a helper until it ends; each line once.
  static std::vector<std::string> Acks(CrashHelper &h, milliseconds limit = seconds(60)) {
    std::vector<std::string> lines;
    for (std::string line; h.NextAck(&line, limit);) lines.push_back(line);
    h.Wait();
    return lines;
  }
  static std::string One(const char *body, const std::vector<std::string> &args) {
    CrashHelper h = CrashHelper::Start(body, args);
    const std::vector<std::string> lines = Acks(h);
    return lines.empty() ? "" : lines.back();
  }
  void Define(const std::string &queue) { ASSERT_EQ(One("define", {queue}), "defined 0 0") << queue; }
  void Seed(const std::string &queue, const std::string &text) {
    ASSERT_EQ(One("seed", {queue, text}), "seeded 0 0") << queue;
  }

  // What a new application finds: the messages browsed and the depth, or why its connect failed.
  struct Look {
    std::string connect;
    std::vector<std::string> messages;
    int depth = -1;
  };
  static Look LookAt(const std::string &queue) {
    CrashHelper h = CrashHelper::Start("look", {queue});
    Look l;
    for (const std::string &line : Acks(h)) {
      if (line.rfind("connected ", 0) == 0) l.connect = line.substr(10);
      else if (line.rfind("saw ", 0) == 0) l.messages.push_back(line.substr(4));
      else if (line.rfind("depth ", 0) == 0) l.depth = std::atoi(line.c_str() + 6);
    }
    return l;
  }
  /*
   * New applications look until they find the queue as wanted or the time
   * runs out; every connect must succeed (a wedged queue manager answered
   * 2009 to all of them). The last look.
   */
  Look LookUntil(const std::string &queue, const std::vector<std::string> &messages, milliseconds limit) {
    Look l;
    for (const auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
      l = LookAt(queue);
      EXPECT_EQ(l.connect, "0 0") << where_ << ": a new application could not connect";
      if (l.connect != "0 0" || (l.messages == messages && l.depth == static_cast<int>(messages.size()))) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return l;
  }
  // A controlled end, and how long it took.
  void EndTimed() {
    const auto begun = steady_clock::now();
    EXPECT_EQ(Run({"kjmdemo", "-e", "0", kjmtest::kQM}), 0);
    // The stand-ins of the programs not built yet end at their stop files, not at the end request.
    for (const char *p : {"akjzlwa0", "akjrrmfa", "runkjchi"}) kjmtest::WriteFile(path(std::string(p) + ".stop"), "");
    EXPECT_EQ(Wait(controller_), 0);
    controller_ = -1;
    std::printf("the controlled end took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(steady_clock::now() - begun).count()));
  }
  // The agent processes of the queue manager.
  std::vector<pid_t> Agents() const {
    std::vector<pid_t> out;
    for (pid_t p : Processes(true)) {
      std::string name;
      std::getline(std::ifstream("/proc/" + std::to_string(p) + "/comm"), name);
      if (name == "akjzlaa0") out.push_back(p);
    }
    return out;
  }

  std::string where_;
};

std::string Joined(const std::vector<std::string> &v) {
  std::string out;
  for (const std::string &s : v) out += "[" + s + "]";
  return out;
}

struct KillStep {
  const char *point;
  const char *action;
  bool committed;  // the outcome: a commit begun is finished, a back-out begun too
};

constexpr KillStep kKillSteps[] = {
    {"atx-step-0x700", "commit", true},         {"atx-step-0x701", "commit", true},
    {"atx-commit-force-owed", "commit", true},  {"atx-commit-forced", "commit", true},
    {"atx-step-0x702", "commit", true},         {"atx-step-0x703", "commit", true},
    {"atx-step-0x704", "commit", true},         {"atx-step-0x500", "back", false},
    {"atx-step-0x501", "back", false},          {"atx-step-0x502", "back", false},
    {"atx-step-0x503", "back", false},          {"atx-step-0x504", "back", false},
};

// One queue manager's life per step, so that the steps run side by side.
class KilledAgentStep : public KilledAgent, public ::testing::WithParamInterface<KillStep> {};

TEST_P(KilledAgentStep, AnAgentKilledAtThisStepOfACommitOrBackOutLeavesEveryQueueAsTheOutcomeSays) {
  const KillStep &k = GetParam();
  Create();
  where_ = std::string(k.action) + " killed at " + k.point;
  SCOPED_TRACE(where_);
  StartArmed(k.point);
  const std::string queue = "KILLED.Q";
  Define(queue);
  Seed(queue, "old");
  CrashHelper worker = CrashHelper::Start("worker", {queue, k.action});
  std::vector<std::string> acks = Acks(worker);
  ASSERT_GE(acks.size(), 3u) << Joined(acks);
  EXPECT_EQ(acks[0], "got 0 0 old");
  EXPECT_EQ(acks.back(), "ended 2 " + std::to_string(KJRC_CONNECTION_BROKEN)) << "the agent died at the point";
  EXPECT_TRUE(PointMet());
  const auto killed = steady_clock::now();
  const std::vector<std::string> outcome =
      k.committed ? std::vector<std::string>{"new 1", "new 2"} : std::vector<std::string>{"old"};
  const Look l = LookUntil(queue, outcome, kWithinHeartbeat);
  EXPECT_EQ(Joined(l.messages), Joined(outcome));
  EXPECT_EQ(l.depth, static_cast<int>(outcome.size())) << "nothing uncommitted is counted";
  EXPECT_LT(steady_clock::now() - killed, kWithinHeartbeat);
  // The queue manager goes on: a new unit of work commits (the point is spent) and the status says so.
  const std::vector<std::string> more = [&] {
    CrashHelper h = CrashHelper::Start("worker", {queue, "commit"});
    return Acks(h);
  }();
  EXPECT_EQ(more.empty() ? "" : more.back(), "ended 0 0") << Joined(more);
  EXPECT_NE(Status().find("Running"), std::string::npos) << Status();
  // A controlled end after the kill leaves nothing behind (the harness checks the System V objects).
  EndTimed();
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledAgentStep, ::testing::ValuesIn(kKillSteps),
                         [](const ::testing::TestParamInfo<KillStep> &info) {
                           std::string name = std::string(info.param.point) + "_" + info.param.action;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });


/*
 * The restart points of the log's control file (both copies), read as they
 * are: each checkpoint that completes moves them on.
 */
std::set<uint64_t> CheckpointPoints(const std::string &root) {
  std::vector<std::string> files;
  kjmtest::Files(root, &files);
  std::set<uint64_t> out;
  for (const std::string &f : files) {
    if (f.size() < 12 || f.compare(f.size() - 12, 12, "akjhlctl.lfh") != 0) continue;
    std::ifstream in(f, std::ios::binary);
    for (const std::streamoff copy : {std::streamoff{0}, std::streamoff{4096}}) {
      unsigned char lsn[8] = {};
      in.seekg(copy + 36);  // minbufflsn: the restart point of the last checkpoint, big-endian
      if (!in.read(reinterpret_cast<char *>(lsn), sizeof lsn)) continue;
      uint64_t v = 0;
      for (unsigned char b : lsn) v = v << 8 | b;
      out.insert(v);
    }
  }
  return out;
}

TEST_F(KilledAgent, AnAgentKilledInAPersistentPutStopsNoCheckpointAndItsPutIsBackedOut) {
  where_ = "put killed after its record";
  Create();
  StartArmed("store-put-logged");
  Define("PUT.Q");
  Define("FILL.Q");
  CrashHelper worker = CrashHelper::Start("worker", {"PUT.Q", "hold"});
  std::vector<std::string> acks;
  for (std::string line; (acks.empty() || acks.back() != "holding") && worker.NextAck(&line);) acks.push_back(line);
  worker.KillGroup();
  worker.Wait();
  ASSERT_TRUE(PointMet()) << Joined(acks);
  ASSERT_GE(acks.size(), 2u);
  EXPECT_EQ(acks[1], "put 2 " + std::to_string(KJRC_CONNECTION_BROKEN)) << Joined(acks);
  // The log filled through another queue: a checkpoint comes every thousand records or so.
  const std::set<uint64_t> before = CheckpointPoints(root());
  CrashHelper filler = CrashHelper::Start("filler", {"FILL.Q", "3000"});
  std::set<uint64_t> seen = before;
  std::string last;
  for (std::string line; filler.NextAck(&line, seconds(120));) {
    last = line;
    for (uint64_t p : CheckpointPoints(root())) seen.insert(p);
  }
  filler.Wait();
  EXPECT_EQ(last, "filled") << "every unit of the filler committed";
  for (uint64_t p : CheckpointPoints(root())) seen.insert(p);
  EXPECT_GE(seen.size(), before.size() + 3) << "several checkpoints ran";
  EXPECT_NE(Status().find("Running"), std::string::npos) << Status();
  const Look l = LookUntil("PUT.Q", {}, kWithinHeartbeat);
  EXPECT_EQ(Joined(l.messages), "") << "the killed unit's put is backed out";
  EXPECT_EQ(l.depth, 0);
  CrashHelper again = CrashHelper::Start("filler", {"FILL.Q", "10"});
  const std::vector<std::string> more = Acks(again);
  EXPECT_EQ(more.empty() ? "" : more.back(), "filled") << "units of work still commit";
  EndTimed();
}

TEST_F(KilledAgent, KilledAgentsUnitsAreBackedOutAndTheirHandlesAndWaitsEndedWithinAHeartbeat) {
  where_ = "agent killed holding a unit of work";
  Create();
  OneConnectionPerAgent();
  StartArmed("");
  Define("HELD.Q");
  Seed("HELD.Q", "old");
  CrashHelper worker = CrashHelper::Start("worker", {"HELD.Q", "hold"});
  std::vector<std::string> acks;
  for (std::string line; acks.empty() || acks.back() != "holding";) {
    ASSERT_TRUE(worker.NextAck(&line)) << Joined(acks);
    acks.push_back(line);
  }
  EXPECT_EQ(acks.front(), "got 0 0 old");
  // Another agent's connection waits in a get on another queue.
  Define("WAIT.Q");
  CrashHelper waiter = CrashHelper::Start("waiter", {"WAIT.Q", "get"});
  std::string line;
  ASSERT_TRUE(waiter.NextAck(&line) && line == "waiting") << line;
  // While the unit holds them, nobody sees the got message or the puts.
  const Look held = LookAt("HELD.Q");
  EXPECT_EQ(Joined(held.messages), "");
  const std::vector<pid_t> agents = Agents();
  ASSERT_GE(agents.size(), 2u);
  for (pid_t p : agents) kill(p, SIGKILL);
  const auto killed = steady_clock::now();
  const Look l = LookUntil("HELD.Q", {"old"}, kWithinHeartbeat);
  EXPECT_EQ(Joined(l.messages), "[old]") << "the got message is back, the puts are gone";
  EXPECT_EQ(l.depth, 1);
  EXPECT_LT(steady_clock::now() - killed, kWithinHeartbeat);
  // Their handles are closed: the queues can be deleted; the dead getter's wait takes nothing put since.
  Seed("WAIT.Q", "after");
  EXPECT_EQ(Joined(LookAt("WAIT.Q").messages), "[after]");
  EXPECT_EQ(One("empty_and_delete", {"HELD.Q"}), "deleted 0 0");
  EXPECT_EQ(One("empty_and_delete", {"WAIT.Q"}), "deleted 0 0");
  for (CrashHelper *h : {&worker, &waiter}) {
    h->KillGroup();
    h->Wait();
  }
  EndTimed();
}

/*
 * Idle agents killed while the controller is stopped stay unreaped, and no
 * supervision pass can mark them dead: the connect that reaches the
 * controller first must get a live agent, never one of them.
 */
TEST_F(KilledAgent, AConnectBeforeTheSupervisionSeesIdleAgentsKilledGetsALiveAgent) {
  where_ = "idle agents killed, the controller not yet told";
  Create();
  OneConnectionPerAgent();
  StartArmed("");
  Define("IDLE.Q");
  Seed("IDLE.Q", "kept");
  auto zombie = [](pid_t p) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(p) + "/stat"), stat);
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
  };
  const std::string found = "[connected 0 0][saw kept][depth 1]";
  // What the controller and the agents reported so far, for a failure to say.
  auto reports = [&] { return "reports " + Joined(FfstProbes()) + "; the queue manager's error log:\n" + ErrorLog(); };
  // Whether the controller's signal thread or its loop runs first once it goes on is chance: rounds.
  int rounds = 0;
  std::vector<std::string> attempts;
  for (int attempt = 0; attempt < 8 && rounds < 4; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::vector<pid_t> agents = Agents();
    ASSERT_GE(agents.size(), 1u);
    ASSERT_EQ(kill(controller_, SIGSTOP), 0);
    for (pid_t p : agents) kill(p, SIGKILL);
    EXPECT_TRUE(Eventually([&] {
      for (pid_t p : agents)
        if (!zombie(p)) return false;
      return true;
    })) << "the killed agents did not end";
    CrashHelper look = CrashHelper::Start("look", {"IDLE.Q"});
    std::string line;
    const bool connecting = look.NextAck(&line) && line == "connecting";
    if (!connecting) kill(controller_, SIGCONT);
    ASSERT_TRUE(connecting) << "the application did not start: " << line;
    // Time for its connect request to reach the controller's link before the controller goes on.
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_EQ(kill(controller_, SIGCONT), 0);
    const std::string seen = Joined(Acks(look));
    attempts.push_back(seen);
    if (seen == "[connected 2 2059]") {
      // Stopped at a random point, the controller may have held what a connect's start needs, so
      // the application found the queue manager unavailable before it asked for an agent: the
      // round did not happen. With the controller going again the next application connects.
      EXPECT_EQ(LookAt("IDLE.Q").connect, "0 0") << reports();
      continue;
    }
    EXPECT_EQ(seen, found) << reports();
    ++rounds;
  }
  EXPECT_EQ(rounds, 4) << "the attempts saw " << Joined(attempts) << "; " << reports();
  EndTimed();
}

/*
 * A commit stopped between its commit record and the force of it, with a
 * browser and a getter waiting on the queue in agents of their own: neither
 * sees the message while the record is not on disk, and the restart after a
 * kill of every process there agrees. With the agent killed there instead,
 * the clean-up after it forces the record and then commits: both see the
 * message then, and a restart after a kill of every process keeps it.
 */
TEST_F(KilledAgent, NothingOfAUnitIsSeenBeforeItsCommitRecordIsOnDisk) {
  Create();
  OneConnectionPerAgent();
  for (const bool frozen : {true, false}) {
    where_ = frozen ? "the agent stopped before the force" : "the agent killed before the force";
    SCOPED_TRACE(where_);
    StartArmed("atx-commit-force-owed", frozen);
    const std::string queue = frozen ? "STOPPED.Q" : "OWED.Q";
    Define(queue);
    CrashHelper browser = CrashHelper::Start("waiter", {queue, "browse"});
    CrashHelper getter = CrashHelper::Start("waiter", {queue, "get"});
    std::string line;
    ASSERT_TRUE(browser.NextAck(&line) && line == "waiting") << line;
    ASSERT_TRUE(getter.NextAck(&line) && line == "waiting") << line;
    // The worker finds the queue empty, puts its two messages and commits: its agent meets the point.
    CrashHelper committer = CrashHelper::Start("worker", {queue, "commit"});
    ASSERT_TRUE(Eventually([&] { return PointMet(); }, seconds(60)));
    std::string browsed, got;
    if (frozen) {
      // The record written, not forced: for as long as it stays so, nobody sees the unit.
      EXPECT_FALSE(browser.NextAck(&browsed, seconds(3))) << browsed;
      EXPECT_FALSE(getter.NextAck(&got, milliseconds(100))) << got;
    } else {
      // The clean-up after the agent forced the record first: what they see is on disk.
      EXPECT_TRUE(browser.NextAck(&browsed, kWithinHeartbeat));
      EXPECT_TRUE(getter.NextAck(&got, kWithinHeartbeat));
      // The browser may come after the getter, whose unit holds the first message.
      EXPECT_TRUE(browsed == "woken 0 0 new 1" || browsed == "woken 0 0 new 2") << browsed;
      EXPECT_EQ(got, "woken 0 0 new 1");
    }
    KillAll();
    for (CrashHelper *h : {&browser, &getter, &committer}) {
      h->KillGroup();
      h->Wait();
    }
    StartArmed("");
    const Look l = LookAt(queue);
    // The getter's unit never committed. Cut before the force, the restart has the unit whole or not at all.
    if (frozen)
      EXPECT_TRUE(l.messages.empty() || Joined(l.messages) == "[new 1][new 2]") << Joined(l.messages);
    else
      EXPECT_EQ(Joined(l.messages), "[new 1][new 2]") << "the restart keeps what the browser and the getter saw";
    if (frozen)
      KillAll();
    else
      EndTimed();
  }
}

}  // namespace
