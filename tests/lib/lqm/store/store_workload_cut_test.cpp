// Power cuts and kills in the middle of a stream of persistent puts and gets
// made outside units of work through the store's own entries. A helper runs
// the stream on a few queues and acknowledges each operation as it returns;
// the queue files are rewritten to what the disk would keep (tests/crash),
// the store's logged records are redone onto them and the queues reloaded.
// The log is the tests' log fake, which keeps every record as a forcing log
// would: what is tested is that the store's files never need more than its
// records. The queues carry over from run to run, as a queue manager that
// restarts again and again on what the last cut left.
//
// KJM_CRASH_RUNS=n runs n cuts (the suite runs a few dozen); KJM_CRASH_SEED repeats a series.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "crash_helper.h"
#include "durable_image.h"
#include "live_queue_fixture.h"

namespace {

using kjmtest::CrashHelper;
using kjmtest::DurableJournal;

constexpr int kSuiteRuns = 25;
constexpr int kQueues = 2;
constexpr int kStepsPerRun = 24;
constexpr size_t kDeepEnough = 40;  // messages on the queues together

int Runs() { return kjmtest::CrashRuns(kSuiteRuns); }

std::string QueueName(int i) { return "Q.WORK." + std::to_string(i); }

// The bytes of message serial: its serial first, then bytes that vary, so that a torn sector shows.
// Every seventh is longer than one log record holds, so that it is logged in parts.
std::string Content(uint64_t serial) {
  std::mt19937 random(static_cast<uint32_t>(serial * 2654435761u));
  const size_t length = serial % 7 == 3 ? 18000 + random() % 4000 : 16 + random() % 3000;
  std::string s = "m" + std::to_string(serial) + ":";
  s.resize(std::max(length, s.size()));
  for (size_t i = s.find(':') + 1; i < s.size(); ++i) s[i] = static_cast<char>(random());
  return s;
}

// The serial a message's bytes begin with; 0 when they do not.
uint64_t SerialOf(const std::string &data) {
  return data.size() > 1 && data[0] == 'm' ? std::strtoull(data.c_str() + 1, nullptr, 10) : 0;
}

struct Step {
  int queue;
  bool put;
  uint64_t serial;  // of the message a put puts
};

// The steps of a run, the same in the helper and in the test: puts are putPercent of them.
std::vector<Step> Plan(uint64_t seed, int run, int putPercent) {
  std::mt19937_64 random(seed ^ (static_cast<uint64_t>(run) * 0x9E3779B97F4A7C15ull));
  std::vector<Step> steps;
  for (int i = 0; i < kStepsPerRun; ++i) {
    const uint64_t r = random();
    steps.push_back({static_cast<int>(r % kQueues), static_cast<int>((r >> 8) % 100) < putPercent,
                     static_cast<uint64_t>(run) * 1000 + static_cast<uint64_t>(i) + 1});
  }
  return steps;
}

// argv: root, seed, run, percentage of puts. Makes the run's steps, acknowledging each:
// "put <serial>", "got <serial>" or "empty".
KJM_CHILD(run_workload) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  aocThreadAnchor(&context)->Store.State = 1;
  QHandle *queues[kQueues];
  for (int i = 0; i < kQueues; ++i)
    if ((queues[i] = kjmtest::LocateQueue(&context, QueueName(i).c_str())) == nullptr) return 11;
  for (const Step &s : Plan(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), std::atoi(argv[4]))) {
    if (s.put) {
      kjmtest::PutSpec p;
      p.data = Content(s.serial);
      if (kjmtest::PutOn(&context, queues[s.queue], p) != 0) return 12;
      kjmtest::HelperAck("put " + std::to_string(s.serial));
    } else {
      const kjmtest::Got g = kjmtest::GetFrom(&context, queues[s.queue]);
      if (g.rc == arcE_NO_MSG_AVAILABLE) {
        kjmtest::HelperAck("empty");
      } else {
        if (g.rc != 0) return 13;
        // A message not whole is acknowledged as such, for the test to report.
        const uint64_t serial = SerialOf(g.data);
        kjmtest::HelperAck("got " + std::to_string(g.data == Content(serial) ? serial : 0));
      }
    }
  }
  return 0;
}

class StoreWorkloadCut : public kjmtest::LiveQueueTest {
 protected:
  void SetUp() override {
    LiveQueueTest::SetUp();
    if (HasFatalFailure()) return;
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the durable image is built only with KJM_CRASH_POINTS";
#endif
    aocSessionData()->State |= aocSTATE_LOG_UP;
    AllowFfst("XC027042");  // a queue's lock taken over from the helper killed holding it
    queues_dir_ = location_ + "/queues";
    journal_ = DurableJournal(path("journal"), queues_dir_);
    log_ = path("store.log");
    seed_ = kjmtest::CrashSeed();
    random_.seed(seed_);
  }

  using Model = std::deque<uint64_t>;

  // The queue in get order, browsed; a message not whole shows as 0.
  std::vector<uint64_t> Contents(QHandle *qh) {
    std::vector<uint64_t> out;
    for (const std::string &data : Browsed(qh)) {
      const uint64_t serial = SerialOf(data);
      out.push_back(data == Content(serial) ? serial : 0);
    }
    return out;
  }

  /*
   * The queue manager restarts on what the disk kept: each queue's control
   * goes, the records logged for it are redone onto its file, and it is
   * accessed and loaded afresh.
   */
  std::string Restart(const std::vector<QHandle *> &queues, const std::vector<std::string> &records) {
    for (QHandle *qh : queues) {
      StoreOpContext op = Op(qh);
      aqpClose(&op, qh);
      if (aqsReleaseQCtl(&op, qh) != 0) return "the control of a queue cannot be released";
      qh->Store.Flags = aqsF_LOCAL_QUEUE | aqsF_NOT_TEMPORARY;
      for (const std::string &r : records) {
        ALRH h;
        std::memcpy(&h, r.data(), sizeof h);
        if (h.Qid.Hash != qh->Qid.Hash || h.Qid.Counter != qh->Qid.Counter) continue;
        if (aqmReplayLog(&context_, qh, reinterpret_cast<const ALRH *>(r.data())) != 0)
          return "the redo of a record of type " + std::to_string(h.LogRecdType) + " failed";
      }
      qh->Store.Flags = 0;
      ReturnCode rc = aqmDoAccessQueue(&context_, qh);
      if (rc == 0) rc = aqmLoadQueue(&context_, qh);
      if (rc != 0) return "a queue does not load after the redo: " + std::to_string(rc);
    }
    return "";
  }

  std::string queues_dir_;
  DurableJournal journal_;
  std::string log_;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

std::string Text(const std::vector<uint64_t> &serials) {
  std::string s = "[";
  for (uint64_t n : serials) s += (s.size() > 1 ? " " : "") + std::to_string(n);
  return s + "]";
}

TEST_F(StoreWorkloadCut, AcknowledgedPutsAndGetsOutsideUnitsOfWorkSurviveAnyCut) {
  std::vector<QHandle *> queues;
  for (int i = 0; i < kQueues; ++i) queues.push_back(NewLiveQueue(QueueName(i)));
  ASSERT_FALSE(HasFailure());
  std::vector<Model> model(kQueues);
  uint64_t expectedCalls = 0;
  struct {
    int cut = 0, killed = 0, finished = 0, inFlightDone = 0;
    size_t puts = 0, gets = 0, deepest = 0;
  } tally;
  for (int run = 0; run < Runs(); ++run) {
    std::remove(log_.c_str());
    journal_.Prepare();
    const kjmtest::TreeSnapshot before = kjmtest::SnapshotTree(queues_dir_);
    // The first run, uncut, shows about how many calls a run makes; a quarter of the rest are kills, not cuts.
    const uint64_t cut = expectedCalls == 0 ? 0 : 1 + random_() % (expectedCalls + 1);
    const bool powerLost = random_() % 4 != 0;
    // The queues fill to some depth and drain again, so that cuts find them both empty and long.
    size_t depth = 0;
    for (const Model &m : model) depth += m.size();
    const int putPercent = depth < kDeepEnough ? 75 : 25;
    const std::vector<Step> plan = Plan(seed_, run, putPercent);
    CrashHelper helper = CrashHelper::Start("run_workload",
                                            {root(), std::to_string(seed_), std::to_string(run), std::to_string(putPercent)},
                                            [&] {
                                              CrashHelper::Environment env = journal_.Environment(cut);
                                              env.emplace_back(kjmtest::kLogFileVariable, log_);
                                              return env;
                                            }());
    const std::string where = " (KJM_CRASH_SEED=" + std::to_string(seed_) + ", run " + std::to_string(run) +
                              ", cut at call " + std::to_string(cut) + (powerLost ? ", power lost)" : ", killed)");
    size_t done = 0;
    for (std::string line; helper.NextAck(&line); ++done) {
      ASSERT_LT(done, plan.size()) << "more acknowledgements than steps" << where;
      const Step &s = plan[done];
      Model &m = model[s.queue];
      if (s.put) {
        ASSERT_EQ(line, "put " + std::to_string(s.serial)) << where;
        m.push_back(s.serial);
        ++tally.puts;
      } else {
        ASSERT_EQ(line, m.empty() ? "empty" : "got " + std::to_string(m.front()))
            << "a get in the running queue manager" << where;
        if (!m.empty()) {
          m.pop_front();
          ++tally.gets;
        }
      }
    }
    const int status = helper.Wait();
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0 && done == plan.size()))
        << "the helper ended with status " << status << where;
    if (!killed) {
      expectedCalls = std::max(expectedCalls, journal_.Recorded());
      ++tally.finished;
    } else {
      ++(powerLost ? tally.cut : tally.killed);
    }
    if (powerLost) journal_.ApplyPowerCut(before, random_);
    ASSERT_EQ(Restart(queues, kjmtest::ReadLogFile(log_)), "") << where;

    // The step the cut came in may have been made or not: either is right, nothing else.
    for (int q = 0; q < kQueues; ++q) {
      const std::vector<uint64_t> found = Contents(queues[q]);
      const std::vector<uint64_t> without(model[q].begin(), model[q].end());
      std::vector<uint64_t> with = without;
      if (done < plan.size() && plan[done].queue == q) {
        if (plan[done].put) with.push_back(plan[done].serial);
        else if (!with.empty()) with.erase(with.begin());
      }
      ASSERT_TRUE(found == without || found == with)
          << QueueName(q) << " holds " << Text(found) << ", acknowledged " << Text(without) << where;
      if (found != without) ++tally.inFlightDone;
      model[q].assign(found.begin(), found.end());
      tally.deepest = std::max(tally.deepest, found.size());
    }
  }
  std::printf("%d runs: %d power cuts, %d kills, %d finished; %zu puts and %zu gets of a message acknowledged, "
              "%d unacknowledged steps found made; deepest queue %zu\n",
              Runs(), tally.cut, tally.killed, tally.finished, tally.puts, tally.gets, tally.inFlightDone, tally.deepest);
}

}  // namespace
