// A whole running queue manager killed, every process of it with SIGKILL
// (the controller akjzxma0 started with -c, its agent, log writer and
// checkpoint process), while an application commits units of work through
// the application library, and again while the queue manager restarts; the
// start after that must give the same queue: every unit of work the
// application saw committed there once, nothing of a unit it did not see
// committed but the one in flight, and that one whole or not at all.
//
// Each run: a start (with, for half the runs, a named crash point armed in
// every process of the queue manager), an application that commits units of
// work on TEST.Q until the point or a kill at a random moment ends the queue
// manager, a restart ended by a kill at a random moment or at a named crash
// point, then a start that runs through and an application that takes every
// message off the queue under syncpoint and checks them against the units
// acknowledged.
//
// KJM_CRASH_RUNS=n runs n such runs (the suite runs two); KJM_CRASH_SEED
// repeats a series.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "crash_helper.h"
#include "crash_points.h"
#include "demo_messages.h"
#include "kjm_test.h"
#include "kjmc.h"
#include "queue_manager_fixture.h"

namespace {

using kjmdemo::Padded;
using kjmtest::CrashHelper;
using kjmtest::Eventually;

constexpr const char *kQM = "CRASH.QM";
constexpr const char *kQueue = "TEST.Q";
constexpr int kSuiteRuns = 2;
constexpr int kMaxUnits = 100000;                   // an application commits until the queue manager goes
constexpr auto kWorkWindow = std::chrono::milliseconds(300);  // a random kill falls inside this much work
constexpr auto kPointWindow = std::chrono::seconds(5);        // an armed point not met by then is missed

// Named points of a commit, and of a restart (the redo pass, the start-up checkpoint, the undo pass's rollback).
constexpr const char *kCommitPoints[] = {"atx-start-written", "store-put-logged", "store-get-dequeued",
                                         "atx-step-0x701",    "atx-step-0x702",   "atx-step-0x703",
                                         "att-remove-order"};
/*
 * Points inside the store's commit of a unit of work, after its commit
 * record, between one entry and the next: half the runs armed at a point of
 * the commit take one of these. The replay of the commit record ends the
 * unit, so no restart finishes its store commit: the redo of its records
 * alone must leave every message of it in the queue file's chain.
 */
constexpr const char *kPartialCommitPoints[] = {"store-sync-changed", "store-sync-completing"};
constexpr const char *kRestartPoints[] = {"redo-record-replayed", "checkpoint-objects-forced", "atx-step-0x501",
                                          "store-sync-changed", "atx-step-0x503"};

// The text of the m-th message a unit of work of a run puts.
std::string Text(int run, int unit, int m) {
  return "run " + std::to_string(run) + " unit " + std::to_string(unit) + " message " + std::to_string(m);
}

// Which units take a message: every third, the oldest on the queue.
bool Takes(int unit) { return unit % 3 == 0; }

// The queue after the first units of a run's units of work, oldest message first.
std::deque<std::string> Model(int run, int units) {
  std::deque<std::string> q;
  for (int k = 1; k <= units; ++k) {
    if (Takes(k) && !q.empty()) q.pop_front();
    for (int m = 1; m <= 2; ++m) q.push_back(Text(run, k, m));
  }
  return q;
}

std::string Joined(const std::deque<std::string> &q) {
  std::string out;
  for (const std::string &s : q) out += s + "; ";
  return out;
}

// ---- the application: KJCONN, KJOPEN, KJPUT and KJGET under syncpoint, KJCMIT ----

struct Application {
  KJHCONN hconn = 0;
  KJHOBJ hobj = 0;
  int32_t cc = 0, rs = 0;

  // Reports a failed call on the pipe; the test decides whether the kill explains it.
  bool ok(const char *call) {
    if (cc == 0) return true;
    kjmtest::HelperAck(std::string("failed ") + call + " " + std::to_string(rs));
    return false;
  }
  bool open(bool fastPath = false) {
    if (fastPath) {
      KJCNO cno = KJCNO_DEFAULT;
      cno.Version = KJCNO_VERSION_1;
      cno.Options = KJCNO_FASTPATH_BINDING;
      KJCONNX(Padded(kQM, 48).c_str(), &cno, &hconn, &cc, &rs);
    } else {
      KJCONN(Padded(kQM, 48).c_str(), &hconn, &cc, &rs);
    }
    if (!ok("connect")) return false;
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, Padded(kQueue, 48).data(), 48);
    KJOPEN(hconn, &od, KJOO_OUTPUT | KJOO_INPUT_AS_Q_DEF, &hobj, &cc, &rs);
    return ok("open");
  }
  bool put(const std::string &text) {
    KJMD md = kjmdemo::DatagramDescriptor(KJPER_PERSISTENT);
    KJPMO pmo{};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_2;
    pmo.Options = KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID;
    KJPUT(hconn, hobj, &md, &pmo, static_cast<int32_t>(text.size()), const_cast<char *>(text.data()), &cc, &rs);
    return ok("put");
  }
  // The next message under syncpoint; "" with rs 2033 when there is none.
  bool get(std::string *text) {
    KJMD md = kjmdemo::DatagramDescriptor();
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = KJGMO_SYNCPOINT;
    char data[256];
    int32_t length = 0;
    KJGET(hconn, hobj, &md, &gmo, sizeof data, data, &length, &cc, &rs);
    text->clear();
    if (cc != 0 && rs == KJRC_NO_MSG_AVAILABLE) return true;
    if (!ok("get")) return false;
    text->assign(data, static_cast<size_t>(length < 0 ? 0 : std::min<int32_t>(length, sizeof data)));
    return true;
  }
  bool commit() {
    KJCMIT(hconn, &cc, &rs);
    return ok("commit");
  }
  void close() {
    if (hobj != 0) KJCLOSE(hconn, &hobj, KJCO_NONE, &cc, &rs);
    if (hconn != 0) KJDISC(&hconn, &cc, &rs);
  }
};

/*
 * argv: run, "work" or "drain". Both acknowledge "open" once connected and
 * the queue is open. work: the run's units of work until a call fails, each
 * acknowledged "committed <k>" once its commit returned; a message a unit
 * takes that is not the oldest the units before it left is "wrong <text>".
 * drain: every message, "got <text>", then one commit, "drained".
 */
KJM_CHILD(application) {
  const int run = std::atoi(argv[1]);
  int gotten = 0;
  Application app;
  if (!app.open()) return 1;
  kjmtest::HelperAck("open");
  if (std::strcmp(argv[2], "work") == 0) {
    for (int k = 1; k <= kMaxUnits; ++k) {
      if (Takes(k)) {
        std::string text;
        if (!app.get(&text)) return 1;
        const std::deque<std::string> before = Model(run, k - 1);
        if (before.empty() || text != before.front()) {
          kjmtest::HelperAck("wrong " + text);
          return 1;
        }
      }
      for (int m = 1; m <= 2; ++m)
        if (!app.put(Text(run, k, m))) return 1;
      if (!app.commit()) return 1;
      kjmtest::HelperAck("committed " + std::to_string(k));
    }
  } else {
    // "batched": a commit every thousand gets, for more messages than one unit of work may hold.
    const bool batched = argc > 3 && std::strcmp(argv[3], "batched") == 0;
    for (std::string text;;) {
      if (!app.get(&text)) return 1;
      if (text.empty()) break;
      kjmtest::HelperAck("got " + text);
      if (batched && ++gotten % 1000 == 0 && !app.commit()) return 1;
    }
    if (!app.commit()) return 1;
    kjmtest::HelperAck("drained");
  }
  app.close();
  kjmtest::HelperAck("done");
  return 0;
}

/*
 * Several applications committing at once on the fast path, each in its own
 * process, so that a commit's store work is carried by whichever of them holds
 * the commit mutex: argv run, application and, optionally, how many units.
 * Each unit puts two messages of its own and commits, acknowledged
 * "committed <k>".
 */
constexpr int kPutters = 4;
// The holder killed while it carries another's commit or just after it, and a waiter killed while queued;
// the holder killed while it writes another's commit record or just after it, and a waiter killed with its
// record queued (which the holder of the moment may be writing).
constexpr const char *kCombinedPoints[] = {"atm-carrying-other-commit", "atm-carried-other-commit",
                                           "atm-commit-queued",         "atm-writing-other-record",
                                           "atm-wrote-other-record",    "atm-commit-record-queued"};

std::string PutText(int run, int application, int unit, int m) {
  return "run " + std::to_string(run) + " application " + std::to_string(application) + " unit " +
         std::to_string(unit) + " message " + std::to_string(m);
}

// The messages of an application's first units of a run.
std::multiset<std::string> PutTexts(int run, int application, int units) {
  std::multiset<std::string> texts;
  for (int k = 1; k <= units; ++k)
    for (int m = 1; m <= 2; ++m) texts.insert(PutText(run, application, k, m));
  return texts;
}

// The messages of one application among those drained.
std::multiset<std::string> Held(const std::deque<std::string> &got, int run, int application) {
  std::multiset<std::string> mine;
  for (const std::string &text : got)
    if (text.rfind("run " + std::to_string(run) + " application " + std::to_string(application) + " ", 0) == 0)
      mine.insert(text);
  return mine;
}

// Whether a process has ended (or is a zombie its parent has not reaped).
bool Ended(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string pid, name, state;
  return !(stat >> pid >> name >> state) || state == "Z" || state == "X";
}

KJM_CHILD(putter) {
  const int run = std::atoi(argv[1]);
  const int me = std::atoi(argv[2]);
  const int units = argc > 3 ? std::atoi(argv[3]) : kMaxUnits;
  // The fast path is the product user's alone.
  if (!kjmtest::BecomeProduct()) return 20;
  Application app;
  if (!app.open(true)) return 1;
  kjmtest::HelperAck("open");
  for (int k = 1; k <= units; ++k) {
    for (int m = 1; m <= 2; ++m)
      if (!app.put(PutText(run, me, k, m))) return 1;
    if (!app.commit()) return 1;
    kjmtest::HelperAck("committed " + std::to_string(k));
  }
  app.close();
  return 0;
}

// ---- the queue manager, as its user runs it ----

class QueueManagerCrash : public kjmtest::KilledQueueManagerFixture {
 protected:
  void SetUp() override {
    KilledQueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    seed_ = kjmtest::CrashSeed();
    random_.seed(seed_);
  }

  /*
   * Starts the controller (the point armed in it and every process it
   * starts) and waits until an application can connect; false when a
   * process of the queue manager ended first, as an armed point ends it.
   */
  bool Start(const std::string &point = "") {
    unlink(PointMetFile().c_str());
    controller_ = Spawn({"akjzxma0", "-m", kQM, "-c"}, point);
    known_.clear();
    // The probe, an application's connect, runs beside the watch: a connect to a queue manager that lost a
    // process can take long to fail.
    bool up = false, ended = false;
    pid_t probe = -1;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !up && !ended && std::chrono::steady_clock::now() < end;) {
      ended = OneEnded();
      if (!ended && probe < 0) probe = Spawn({"kjmdemo", "-s", "", kQM});
      int status = 0;
      if (!ended && waitpid(probe, &status, WNOHANG) == probe) {
        probe = -1;
        up = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (probe > 0) {
      kill(probe, SIGKILL);
      Wait(probe);
    }
    EXPECT_TRUE(up || ended) << where_ << ": the queue manager neither started nor ended";
    if (up) ended = OneEnded();  // every process of the running queue manager known
    return up && !ended;
  }

  /*
   * Whether a process of the queue manager met the armed point or, seen so
   * far, has ended; those running now become known. The point's mark tells
   * of a process that ended before it was seen (its parent reaps it at once).
   */
  bool OneEnded() {
    if (PointMet()) return true;
    for (pid_t p : known_) {
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string pid, name, state;
      if (!(stat >> pid >> name >> state) || state == "Z" || state == "X") return true;
    }
    for (pid_t p : Processes(true)) known_.insert(p);
    return false;
  }

  /*
   * Runs the application's units of work until the queue manager is killed:
   * at the moment given after the application opened the queue, or (a
   * negative moment) as soon as a process of it ends at the armed point.
   * The units the application saw committed; *missed when the point was
   * not met in time.
   */
  int Work(int run, std::chrono::microseconds moment, bool *missed) {
    CrashHelper app = CrashHelper::Start("application", {std::to_string(run), "work"});
    int committed = 0;
    *missed = false;
    std::string line;
    EXPECT_TRUE(app.NextAck(&line, std::chrono::seconds(120)) && line == "open") << where_ << ": " << line;
    if (moment.count() >= 0) {
      std::this_thread::sleep_for(moment);
    } else {
      const auto end = std::chrono::steady_clock::now() + kPointWindow;
      while (!OneEnded() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *missed = !OneEnded();
    }
    KillAll();
    while (app.NextAck(&line, std::chrono::seconds(120))) {
      if (line.rfind("committed ", 0) == 0) {
        committed = std::atoi(line.c_str() + 10);
      } else if (line.rfind("failed ", 0) == 0) {
        // A call may fail only because the queue manager went: a kill, or an armed point.
        const int reason = std::atoi(line.c_str() + line.rfind(' ') + 1);
        EXPECT_TRUE(reason == KJRC_CONNECTION_BROKEN || reason == KJRC_Q_MGR_NOT_AVAILABLE ||
                    reason == KJRC_Q_MGR_STOPPING || reason == KJRC_Q_MGR_QUIESCING)
            << where_ << ": the application's " << line;
      } else if (line != "done") {
        ADD_FAILURE() << where_ << ": the application says " << line;
      }
    }
    app.KillGroup();
    app.Wait();
    return committed;
  }
  // Every message on the queue, oldest first, taken off under syncpoint and committed.
  std::deque<std::string> Drain(int run, bool batched = false) {
    CrashHelper app = CrashHelper::Start("application", {std::to_string(run), "drain", batched ? "batched" : ""});
    std::deque<std::string> got;
    bool drained = false;
    for (std::string line; app.NextAck(&line, std::chrono::seconds(120));) {
      if (line.rfind("got ", 0) == 0) got.push_back(line.substr(4));
      else if (line == "drained") drained = true;
      else if (line != "done" && line != "open") ADD_FAILURE() << where_ << ": the draining application says " << line;
    }
    EXPECT_TRUE(drained) << where_;
    EXPECT_EQ(app.Wait(), 0) << where_;
    return got;
  }

  /*
   * A queue manager that combines commits (its processes take the choice
   * from the controller's environment), run as its product user so that
   * fast-path applications may share it, with the test queue defined.
   */
  void StartCombined() {
    kjmtest::AllowSharedComponents();
    setenv("KJM_COMBINED_COMMITS", "1", 1);
    ASSERT_NO_FATAL_FAILURE(RunQueueManagerAsProduct());
    if (IsSkipped()) return;
    ASSERT_EQ(Run({"crtkjm", kQM}), 0);
    ASSERT_TRUE(Start());
    ASSERT_EQ(Run({"kjmdemo", "-s", "define", kQM}), 0);
  }
  void TearDown() override {
    unsetenv("KJM_COMBINED_COMMITS");
    KilledQueueManagerFixture::TearDown();
  }
  // A controlled end after all of it, which leaves nothing behind (the harness checks the System V objects).
  void EndControlled() {
    EXPECT_EQ(Run({"kjmdemo", "-e", "0", kQM}), 0);
    // The stand-ins of the programs not built yet end at their stop files, not at the end request.
    for (const char *p : {"akjzlwa0", "akjrrmfa", "runkjchi"}) kjmtest::WriteFile(path(std::string(p) + ".stop"), "");
    EXPECT_EQ(Wait(controller_), 0);
    controller_ = -1;
  }

  std::set<pid_t> known_;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
  std::string where_;
};

TEST_F(QueueManagerCrash, KillsDuringCommitAndRestartKeepEveryAcknowledgedUnitOfWorkOnceAndNothingUncommitted) {
  ASSERT_EQ(Run({"crtkjm", kQM}), 0);
  ASSERT_TRUE(Start());
  ASSERT_EQ(Run({"kjmdemo", "-s", "define", kQM}), 0);
  // How long a start after a kill takes, for kills at random moments of one.
  KillAll();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Start());
  const auto startTime =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  struct {
    int atCommitPoints = 0, atRestartPoints = 0, commitPointsMissed = 0, restartPointsMissed = 0, inFlightKept = 0;
  } tally;
  const int runs = kjmtest::CrashRuns(kSuiteRuns);
  for (int run = 0; run < runs; ++run) {
    // Even runs: a named point of a commit armed; odd ones: a kill at a random moment of the work.
    const bool atPoint = run % 2 == 0;
    const bool partial = random_() % 2 == 0;
    const std::string commitPoint =
        !atPoint ? ""
        : partial ? kPartialCommitPoints[random_() % std::size(kPartialCommitPoints)]
                  : kCommitPoints[random_() % std::size(kCommitPoints)];
    const auto workKill = atPoint ? std::chrono::microseconds(-1)
                                  : std::chrono::microseconds(random_() % kWorkWindow.count() * 1000);
    // Runs 1 and 2 of every four: a named point of the restart; the others: a kill at a random moment of it.
    const bool restartAtPoint = run % 4 == 1 || run % 4 == 2;
    const std::string restartPoint = restartAtPoint ? kRestartPoints[random_() % std::size(kRestartPoints)] : "";
    const auto restartKill = std::chrono::microseconds(random_() % (startTime.count() + 1));
    where_ = "run " + std::to_string(run) + " (KJM_CRASH_SEED=" + std::to_string(seed_) + ", commit " +
             (atPoint ? "at the point " + commitPoint : "killed after " + std::to_string(workKill.count()) + " us") +
             ", restart " +
             (restartAtPoint ? "at the point " + restartPoint
                             : "killed after " + std::to_string(restartKill.count()) + " us") +
             ")";
    // The running queue manager has no point armed: one started with the point does the work.
    bool up = true;
    if (atPoint) {
      KillAll();
      up = Start(commitPoint);
    }
    int committed = 0;
    if (up) {
      bool missed = false;
      committed = Work(run, workKill, &missed);
      tally.atCommitPoints += atPoint ? 1 : 0;
      tally.commitPointsMissed += missed ? 1 : 0;
    }
    KillAll();
    // The restart, ended by its point or at its moment.
    if (restartAtPoint) {
      ++tally.atRestartPoints;
      if (Start(restartPoint)) ++tally.restartPointsMissed;
    } else {
      controller_ = Spawn({"akjzxma0", "-m", kQM, "-c"});
      std::this_thread::sleep_for(restartKill);
    }
    KillAll();
    // The next start gives the queue the acknowledged units left, and perhaps the one in flight, whole.
    ASSERT_TRUE(Start()) << where_;
    const std::deque<std::string> got = Drain(run);
    const std::deque<std::string> acknowledged = Model(run, committed);
    const std::deque<std::string> withInFlight = Model(run, committed + 1);
    if (got == withInFlight) ++tally.inFlightKept;
    ASSERT_TRUE(got == acknowledged || got == withInFlight)
        << where_ << ": " << committed << " units acknowledged; the queue held " << Joined(got) << " instead of "
        << Joined(acknowledged);
  }
  std::printf("%d runs: %d with a point of a commit armed (%d not met), %d with a point of the restart armed "
              "(%d not met), %d kept the unit in flight; a start takes %lld ms\n",
              runs, tally.atCommitPoints, tally.commitPointsMissed, tally.atRestartPoints, tally.restartPointsMissed,
              tally.inFlightKept, static_cast<long long>(startTime.count() / 1000));
  EndControlled();
}

/*
 * Commits carried for one another: one of several fast-path applications is
 * killed inside a combined hold (carrying another's commit, or queued to be
 * carried); the others must go on committing, each told its own outcome, and
 * after a kill of everything the restart must hold every acknowledged unit of
 * every application once, the unit in flight of each whole or not at all.
 * Every other run stops the process at the point instead and kills the whole
 * queue manager and every application there, as a power cut would.
 */
TEST_F(QueueManagerCrash, KilledInsideCombinedCommitsTheOthersGoOnAndEveryAcknowledgedUnitStaysOnce) {
  ASSERT_NO_FATAL_FAILURE(StartCombined());
  if (IsSkipped()) return;
  int met = 0;
  const int runs = kjmtest::CrashRuns(kSuiteRuns);
  for (int run = 0; run < runs; ++run) {
    const std::string point = kCombinedPoints[random_() % std::size(kCombinedPoints)];
    // Odd runs: the process stops at the point, holding what it holds, and everything is killed at once.
    const bool cut = run % 2 == 1;
    where_ = "run " + std::to_string(run) + " (KJM_CRASH_SEED=" + std::to_string(seed_) + ", " +
             (cut ? "everything killed at " : "one killed at ") + point + ")";
    unlink(PointMetFile().c_str());
    CrashHelper::Environment environment = {
        {xcsCRASH_POINT_VARIABLE, point}, {xcsCRASH_ONCE_VARIABLE, "1"}, {xcsCRASH_MARK_VARIABLE, PointMetFile()}};
    if (cut) environment.push_back({xcsCRASH_STOP_VARIABLE, "1"});
    std::vector<CrashHelper> apps;
    for (int a = 0; a < kPutters; ++a)
      apps.push_back(CrashHelper::Start("putter", {std::to_string(run), std::to_string(a)}, environment));
    std::vector<int> committed(kPutters, 0);
    std::vector<bool> gone(kPutters, false);
    auto failed = [&](int a, const std::string &line) {
      // Only the killed application's own calls, or everybody's once the queue manager is killed, may fail.
      ADD_FAILURE() << where_ << ": application " << a << " says " << line;
    };
    // A bounded read of each, so that no application's pipe fills while another's is read.
    auto read = [&](int a) {
      std::string line;
      for (int n = 0; n < 256 && !gone[a] && apps[a].NextAck(&line, std::chrono::milliseconds(3)); ++n) {
        if (line.rfind("committed ", 0) == 0) committed[a] = std::atoi(line.c_str() + 10);
        else if (line != "open") failed(a, line);
      }
    };
    auto ended = [&](int a) { return Ended(apps[a].pid()); };
    for (const auto end = std::chrono::steady_clock::now() + kPointWindow;
         !PointMet() && std::chrono::steady_clock::now() < end;)
      for (int a = 0; a < kPutters; ++a) read(a);
    if (PointMet()) ++met;
    if (PointMet() && !cut) {
      // The one the point killed is gone; every other one commits a good many units more.
      const bool killed = Eventually([&] {
        bool one = false;
        for (int a = 0; a < kPutters; ++a) {
          read(a);
          one = one || ended(a);
        }
        return one;
      });
      EXPECT_TRUE(killed) << where_ << ": the point was met, but no application ended";
      for (int a = 0; a < kPutters; ++a) {
        read(a);
        gone[a] = ended(a);
      }
      std::vector<int> before = committed;
      const bool onward = Eventually([&] {
        bool all = true;
        for (int a = 0; a < kPutters; ++a) {
          read(a);
          all = all && (gone[a] || committed[a] >= before[a] + 20);
        }
        return all;
      });
      std::string counts;
      for (int a = 0; a < kPutters; ++a)
        counts += " " + std::to_string(before[a]) + "->" + std::to_string(committed[a]) + (gone[a] ? " (killed)" : "");
      EXPECT_TRUE(onward) << where_ << ": an application was left waiting after another was killed in a commit:"
                          << counts;
    }
    KillAll();
    for (int a = 0; a < kPutters; ++a) {
      apps[a].KillGroup();
      std::string line;
      while (!gone[a] && apps[a].NextAck(&line, std::chrono::seconds(10))) {
        if (line.rfind("committed ", 0) == 0) committed[a] = std::atoi(line.c_str() + 10);
      }
      apps[a].Wait();
    }
    ASSERT_TRUE(Start()) << where_;
    const std::deque<std::string> got = Drain(run, true);
    for (int a = 0; a < kPutters; ++a) {
      const std::multiset<std::string> mine = Held(got, run, a);
      EXPECT_TRUE(mine == PutTexts(run, a, committed[a]) || mine == PutTexts(run, a, committed[a] + 1))
          << where_ << ": application " << a << " saw " << committed[a] << " units committed; the queue held "
          << mine.size() << " of its messages";
    }
  }
  std::printf("%d runs, %d met their point inside a combined commit\n", runs, met);
  EndControlled();
}

/*
 * One commit's store work fails while another application's thread carries
 * it inside a combined hold. Its record is on disk before it is queued, so
 * the restart finds it committed: its application must be told so, every
 * other application its own outcome, and none may be left waiting. A store
 * failure stops the queue manager (every later commit is refused, each
 * application ends at its first failed call); a release that reports a
 * failure after the store's commit keeps the step for the next taker's
 * repair, and the others go on committing. The restart then holds exactly
 * the units each application was told were committed (and, where the test
 * ended an application itself, perhaps the one in flight).
 */
TEST_F(QueueManagerCrash, CarriedCommitWhoseStoreWorkFailsIsToldTheOutcomeTheRestartFinds) {
  ASSERT_NO_FATAL_FAILURE(StartCombined());
  if (IsSkipped()) return;
  // The report of the release that failed after the store's commit (the store's failure: below).
  AllowFfst("AT004023");
  struct Case {
    const char *point;
    bool stops;
  };
  constexpr Case kCases[] = {{"atx-carried-store-commit-fails", true}, {"atx-carried-release-fails", false}};
  constexpr auto kFailWindow = std::chrono::seconds(60);
  int run = 0, met = 0;
  for (const Case &c : kCases) {
    ++run;
    where_ = std::string("run ") + std::to_string(run) + " (" + c.point + ")";
    unlink(PointMetFile().c_str());
    const CrashHelper::Environment environment = {
        {xcsFAIL_POINT_VARIABLE, c.point}, {xcsCRASH_ONCE_VARIABLE, "1"}, {xcsCRASH_MARK_VARIABLE, PointMetFile()}};
    std::vector<CrashHelper> apps;
    for (int a = 0; a < kPutters; ++a)
      apps.push_back(CrashHelper::Start("putter", {std::to_string(run), std::to_string(a)}, environment));
    std::vector<int> committed(kPutters, 0);
    std::vector<std::string> failure(kPutters);
    std::vector<bool> ended(kPutters, false);
    auto read = [&](int a) {
      std::string line;
      for (int n = 0; n < 256 && failure[a].empty() && apps[a].NextAck(&line, std::chrono::milliseconds(3)); ++n) {
        if (line.rfind("committed ", 0) == 0) committed[a] = std::atoi(line.c_str() + 10);
        else if (line != "open") failure[a] = line;
      }
    };
    auto gone = [&](int a) { return Ended(apps[a].pid()); };
    for (const auto end = std::chrono::steady_clock::now() + kFailWindow;
         !PointMet() && std::chrono::steady_clock::now() < end;)
      for (int a = 0; a < kPutters; ++a) read(a);
    const bool failed = PointMet();
    met += failed ? 1 : 0;
    if (failed && c.stops) {
      // Every application meets the refusal at its next commit and ends: none sleeps on a slot nobody posts.
      const bool all = Eventually([&] {
        bool every = true;
        for (int a = 0; a < kPutters; ++a) {
          read(a);
          ended[a] = ended[a] || (!failure[a].empty() && gone(a));
          every = every && ended[a];
        }
        return every;
      });
      std::string states;
      for (int a = 0; a < kPutters; ++a)
        states += " " + std::to_string(committed[a]) + (ended[a] ? " (" + failure[a] + ")" : " (still running)");
      EXPECT_TRUE(all) << where_ << ": an application was left waiting after a carried commit failed:" << states;
    } else if (failed) {
      // The failed release is repaired by the next taker; every application goes on and fails no call.
      const std::vector<int> before = committed;
      const bool onward = Eventually([&] {
        bool every = true;
        for (int a = 0; a < kPutters; ++a) {
          read(a);
          every = every && committed[a] >= before[a] + 20;
        }
        return every;
      });
      std::string counts;
      for (int a = 0; a < kPutters; ++a)
        counts += " " + std::to_string(before[a]) + "->" + std::to_string(committed[a]) +
                  (failure[a].empty() ? "" : " (" + failure[a] + ")");
      EXPECT_TRUE(onward) << where_ << ": the applications did not all go on committing:" << counts;
      for (int a = 0; a < kPutters; ++a) EXPECT_EQ(failure[a], "") << where_ << ": application " << a;
    }
    for (int a = 0; a < kPutters; ++a) {
      apps[a].KillGroup();
      std::string line;
      while (failure[a].empty() && apps[a].NextAck(&line, std::chrono::seconds(10)))
        if (line.rfind("committed ", 0) == 0) committed[a] = std::atoi(line.c_str() + 10);
      apps[a].Wait();
    }
    KillAll();
    ASSERT_TRUE(Start()) << where_;
    const std::deque<std::string> got = Drain(run, true);
    for (int a = 0; a < kPutters; ++a) {
      const std::multiset<std::string> mine = Held(got, run, a);
      // An application that ended at its own failed call was told every outcome: only those units are there.
      const bool toldAll = ended[a];
      EXPECT_TRUE(mine == PutTexts(run, a, committed[a]) || (!toldAll && mine == PutTexts(run, a, committed[a] + 1)))
          << where_ << ": application " << a << " was told " << committed[a] << " units committed"
          << (toldAll ? " and then " + failure[a] : "") << "; the queue held " << mine.size() << " of its messages";
    }
    // A stopping failure is reported where it happened and by every later taker of the broken mutex, in whichever
    // of their calls met it first, and by the connections ended after it.
    if (c.stops)
      for (const std::string &p : FfstProbes()) AllowFfst(p);
  }
  if (met == 0) GTEST_SKIP() << "no commit was carried for another application within the window";
  std::printf("%d of %zu cases met their failure inside a combined commit\n", met, std::size(kCases));
  EndControlled();
}

/*
 * Committers killed right after they claimed a waiter slot: more of them
 * than there are slots, in batches smaller than the slots. The clean-up
 * after each dead connection must end its unit and give its slot back, so
 * that every later committer still claims one and meets the point; a slot
 * left taken would, once all are, send every commit the old way. A slot
 * claimed for the store work follows the unit's forced commit record: the
 * clean-up commits the unit, and after each batch every killed committer's
 * unit comes off the queue once, whole. A slot claimed for the commit
 * record precedes it: the unit was never committed, and the clean-up backs
 * it out.
 */
TEST_F(QueueManagerCrash, CommittersKilledRightAfterClaimingASlotLeaveEverySlotForTheNext) {
  ASSERT_NO_FATAL_FAILURE(StartCombined());
  if (IsSkipped()) return;
  AllowFfst("ZX005022");  // the controller's report of each dead fast-path application
  struct Case {
    const char *point;
    bool committed;
  };
  constexpr Case kCases[] = {{"atm-commit-slot-claimed", true}, {"atm-commit-record-slot-claimed", false}};
  constexpr int kBatch = 128, kBatches = 3;  // 384 kills a case, beyond the queue's 256 slots
  // Killed last in a batch whose units are backed out: the clean-ups go through the dead connections in
  // turn, so once its committed unit is there, those before it were ended.
  constexpr int kSentinel = 10000;
  int run = 0;
  for (const Case &c : kCases) {
    ++run;
    auto kill_one = [&](int application, const char *point) {
      unlink(PointMetFile().c_str());
      CrashHelper app = CrashHelper::Start("putter", {std::to_string(run), std::to_string(application), "1"},
                                           {{xcsCRASH_POINT_VARIABLE, point},
                                            {xcsCRASH_ONCE_VARIABLE, "1"},
                                            {xcsCRASH_MARK_VARIABLE, PointMetFile()}});
      std::string line, said;
      while (app.NextAck(&line, std::chrono::seconds(60)))
        if (line != "open") said = line;
      app.Wait();
      return said;
    };
    for (int batch = 0, kill = 0; batch < kBatches; ++batch) {
      const int first = kill;
      for (; kill < first + kBatch; ++kill) {
        const std::string said = kill_one(kill, c.point);
        ASSERT_TRUE(PointMet()) << c.point << ": committer " << kill << " claimed no slot (it said \"" << said
                                << "\"): the slots of the killed ones before it were not given back";
      }
      const int sentinel = kSentinel + batch;
      if (!c.committed) {
        const std::string said = kill_one(sentinel, "atm-commit-slot-claimed");
        ASSERT_TRUE(PointMet()) << c.point << ": the batch's last committer claimed no slot (it said \"" << said << "\")";
      }
      // The clean-ups run behind the kills: the batch's units come off as each is committed.
      const size_t expected = 2u * (c.committed ? kBatch : 1);
      std::deque<std::string> got;
      Eventually([&] {
        const std::deque<std::string> more = Drain(run, true);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= expected;
      }, std::chrono::seconds(120));
      for (int k = first; k < kill; ++k)
        EXPECT_EQ(Held(got, run, k), c.committed ? PutTexts(run, k, 1) : std::multiset<std::string>{})
            << c.point << ": committer " << k;
      if (!c.committed) {
        EXPECT_EQ(Held(got, run, sentinel), PutTexts(run, sentinel, 1)) << c.point << ": batch " << batch;
      }
      EXPECT_EQ(got.size(), expected) << c.point << ": batch " << batch;
    }
  }
  EndControlled();
}

/*
 * A committer waits in its slot, queued to be carried, when the queue
 * manager is ended immediately. The end waits for the fast-path application
 * before it gives the queue back, so the committer, let go, still finds its
 * slot and carries its own commit: it is told the outcome the restart finds
 * and ends at a later call.
 */
TEST_F(QueueManagerCrash, CommitterQueuedAtAnImmediateEndIsToldTheOutcomeTheRestartFinds) {
  ASSERT_NO_FATAL_FAILURE(StartCombined());
  if (IsSkipped()) return;
  AllowFfst("ZX005022");
  constexpr int kRun = 1;
  unlink(PointMetFile().c_str());
  CrashHelper app = CrashHelper::Start("putter", {std::to_string(kRun), "0", "3"},
                                       {{xcsCRASH_POINT_VARIABLE, "atm-commit-queued"},
                                        {xcsCRASH_STOP_VARIABLE, "1"},
                                        {xcsCRASH_ONCE_VARIABLE, "1"},
                                        {xcsCRASH_MARK_VARIABLE, PointMetFile()}});
  ASSERT_TRUE(Eventually([&] { return PointMet(); })) << "the committer never queued its commit";
  EXPECT_EQ(Run({"kjmdemo", "-e", "1", kQM}), 0);
  for (const char *p : {"akjzlwa0", "akjrrmfa", "runkjchi"}) kjmtest::WriteFile(path(std::string(p) + ".stop"), "");
  kill(app.pid(), SIGCONT);
  int committed = 0;
  std::string failure;
  for (std::string line; failure.empty() && app.NextAck(&line, std::chrono::seconds(60));) {
    if (line.rfind("committed ", 0) == 0) committed = std::atoi(line.c_str() + 10);
    else if (line != "open") failure = line;
  }
  EXPECT_FALSE(failure.empty()) << "the committer let go at the end was still committing, or never answered";
  app.KillGroup();
  app.Wait();
  const int ended = Wait(controller_);
  controller_ = -1;
  KillAll();
  ASSERT_TRUE(Start());
  const std::deque<std::string> got = Drain(kRun, true);
  EXPECT_EQ(Held(got, kRun, 0), PutTexts(kRun, 0, committed))
      << "the committer was told " << committed << " units committed and then " << failure
      << " (the end's controller exited " << ended << ")";
  EndControlled();
}

}  // namespace
