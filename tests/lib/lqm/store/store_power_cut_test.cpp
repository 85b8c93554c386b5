// Power cuts while the store creates queue files and puts a message: the
// queue files are rewritten to what the disk would keep (tests/crash), the
// store's log records are redone onto them, and what the store acknowledged
// must be there. The log here is the tests' log fake, which keeps every
// record handed to it, as a log that forces each one would: what is tested
// is the store's side, that its files never need more than its records.
//
// KJM_CRASH_RUNS=n makes the creation test run n cuts (the suite runs a few dozen).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crash_helper.h"
#include "durable_files.h"
#include "durable_image.h"
#include "store_fixture.h"
#include "two_extent_put.h"

namespace {

using kjmtest::CrashHelper;
using kjmtest::DurableJournal;
using kjmtest::WordAt;

constexpr int kSuiteRuns = 25;
constexpr int kQueuesPerRun = 4;
constexpr uint32_t kLength = kjmtest::kTwoExtentLength;
constexpr uint32_t kHead = kjmtest::kTwoExtentHead;

int Runs() {
  const char *n = std::getenv("KJM_CRASH_RUNS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : kSuiteRuns;
}

std::string QueueName(int i) { return "Q.CUT." + std::to_string(i); }

// Bytes that vary, so that a torn sector shows.
std::string Message() {
  std::mt19937 random(kLength);
  std::string s(kLength, '\0');
  for (char &c : s) c = static_cast<char>(random());
  return s;
}

ReturnCode put_body(StoreOpContext *op, QHandle *qh, void *argument) {
  return kjmtest::PutInTwoExtents(op, qh, *static_cast<const std::string *>(argument));
}

// argv: root, count. Creates the file and the header of each queue Q.CUT.<i>, as a
// definition does; acknowledges "created <i>" once its creation returned.
KJM_CHILD(create_queue_files) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    QHandle *qh = kjmtest::LocateQueue(&context, QueueName(i).c_str());
    if (qh == nullptr) return 11;
    ObjectFileHandle h;
    adhBuildHandle(&h, qh->FileName, nullptr, qh->Qid);
    if (adhCreate(&context, &h, 0) != 0 || adhClose(&context, &h) != 0) return 12;
    StoreOpContext op;
    aqsBuildOpContext(&op, &context, qh);
    aqsDeriveHeapPointers(&op);
    if (aqqCreateQueue(&op, qh, qh->Attributes.Bytes, 1) != 0 || aqpClose(&op, qh) != 0) return 13;
    kjmtest::HelperAck("created " + std::to_string(i));
  }
  return 0;
}

// argv: root, queue name. Puts one message of kLength bytes; acknowledges "put".
KJM_CHILD(put_one_message) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  aocThreadAnchor(&context)->Store.State = 1;
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 11;
  std::string data = Message();
  StoreOpContext op;
  aqsBuildOpContext(&op, &context, qh);
  if (aqsRunGuarded(&op, qh, 11, put_body, &data) != 0) return 12;
  kjmtest::HelperAck("put");
  return 0;
}

class StorePowerCut : public kjmtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the durable image is built only with KJM_CRASH_POINTS";
#endif
    queues_dir_ = location_ + "/queues";
    mkdir(queues_dir_.c_str(), 0770);
    journal_ = DurableJournal(path("journal"), queues_dir_);
    log_ = path("store.log");
    const char *seed = std::getenv("KJM_CRASH_SEED");
    seed_ = seed != nullptr ? std::strtoull(seed, nullptr, 10) : static_cast<uint64_t>(std::random_device{}());
    random_.seed(seed_);
  }

  // A queue in the catalogue table with its control, its file not yet made.
  QHandle *DefineQueue(const std::string &name, bool logged) {
    QHandle *qh = NewObject(name, apiOT_LOCAL_QUEUE);
    if (qh == nullptr) return nullptr;
    std::snprintf(qh->FileName, sizeof qh->FileName, "queues/%s/q", name.c_str());
    qh->Store.Flags = aqsF_LOCAL_QUEUE | aqsF_NOT_TEMPORARY | (logged ? aqsF_LOGGED : 0);
    qh->Attributes.Local.Q.QueueType = kqaQT_LOCAL;
    qh->Attributes.Local.DefinitionKind = kqaDK_PREDEFINED;
    queues_.push_back(qh);
    StoreOpContext op = Op(qh);
    EXPECT_EQ(aqsInitQCtl(&op, qh), 0u);
    op.Control->Storage = kjmtest::SmallStorage();
    return qh;
  }

  std::string FileOf(const QHandle *qh) const { return location_ + "/" + qh->FileName; }

  // The environment of a helper: the journal armed (cut at that call, 0 never), the log fake's file.
  CrashHelper::Environment Environment(uint64_t cut, const std::string &skip = "") const {
    CrashHelper::Environment env = journal_.Environment(cut, skip);
    env.emplace_back(kjmtest::kLogFileVariable, log_);
    return env;
  }

  /*
   * Runs the creation helper cut at random calls; after each cut every queue
   * whose creation was acknowledged opens as a valid queue with nothing but its
   * file, and one whose creation was cut short is valid once its logged header
   * is redone. With skip, syncs of directories of that name are left out: an
   * acknowledged queue may then be lost, and the first run that shows it ends
   * the series with its message.
   */
  std::string RunCreations(const std::vector<QHandle *> &queues, int runs, const std::string &skip,
                            uint64_t *expectedCalls) {
    for (int run = 0; run < runs; ++run) {
      kjmtest::RemoveTree(queues_dir_);
      mkdir(queues_dir_.c_str(), 0770);
      std::remove(log_.c_str());
      journal_.Prepare();
      const kjmtest::TreeSnapshot before = kjmtest::SnapshotTree(queues_dir_);
      // The first run, uncut, shows how many calls the creations make.
      const uint64_t cut = *expectedCalls == 0 ? 0 : 1 + random_() % (*expectedCalls + 1);
      CrashHelper helper = CrashHelper::Start("create_queue_files", {root(), std::to_string(queues.size())},
                                              Environment(cut, skip));
      size_t created = 0;
      std::string line;
      while (helper.NextAck(&line)) ++created;
      const int status = helper.Wait();
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return "the creations ended with status " + std::to_string(status);
      if (killed) ++tally_.cut;
      else *expectedCalls = std::max(*expectedCalls, journal_.Recorded());
      tally_.created += created;
      journal_.ApplyPowerCut(before, random_);
      const std::vector<std::string> records = kjmtest::ReadLogFile(log_);
      const std::string where = " (run " + std::to_string(run) + ", cut at call " + std::to_string(cut) + ", " +
                                std::to_string(created) + " created)";
      for (size_t i = 0; i < queues.size(); ++i) {
        QHandle *qh = queues[i];
        struct stat st;
        const bool there = stat(FileOf(qh).c_str(), &st) == 0;
        StoreOpContext op = Op(qh);
        if (i < created) {
          if (!there) return QueueName(static_cast<int>(i)) + " was created but its file is gone" + where;
          const ReturnCode rc = aqqAccessQueue(&op, qh);
          aqpClose(&op, qh);
          if (rc != 0) return QueueName(static_cast<int>(i)) + " was created but does not open: " + std::to_string(rc) + where;
        } else if (i == created && there && (qh->Store.Flags & aqsF_LOGGED) != 0 && records.size() > (i + 1) / 2) {
          // Cut short after its header was logged (the logged queues are the even ones): redo makes it whole.
          const std::string &r = records[(i + 1) / 2];
          if (aqmReplayLog(&context_, qh, reinterpret_cast<const ALRH *>(r.data())) != 0)
            return "the redo of " + QueueName(static_cast<int>(i)) + " failed" + where;
          const ReturnCode rc = aqqAccessQueue(&op, qh);
          aqpClose(&op, qh);
          if (rc != 0) return QueueName(static_cast<int>(i)) + " does not open after its redo" + where;
          ++tally_.redone;
        }
      }
    }
    return "";
  }

  struct Tally {
    int cut = 0;
    size_t created = 0, redone = 0;
  } tally_;
  std::string queues_dir_;
  DurableJournal journal_;
  std::string log_;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

TEST_F(StorePowerCut, EveryAcknowledgedQueueFileIsThereAndValidAfterACut) {
  std::vector<QHandle *> queues;
  for (int i = 0; i < kQueuesPerRun; ++i) queues.push_back(DefineQueue(QueueName(i), i % 2 == 0));
  uint64_t expectedCalls = 0;
  EXPECT_EQ(RunCreations(queues, Runs(), "", &expectedCalls), "") << "KJM_CRASH_SEED=" << seed_;
  std::printf("%d runs, %d cut, %zu creations acknowledged, %zu cut short and redone\n", Runs(), tally_.cut,
              tally_.created, tally_.redone);
}

TEST_F(StorePowerCut, CreationsThatSkipTheSyncOfTheQueuesDirectoryAreCaught) {
  std::vector<QHandle *> queues;
  for (int i = 0; i < kQueuesPerRun; ++i) queues.push_back(DefineQueue(QueueName(i), i % 2 == 0));
  uint64_t expectedCalls = 0;
  std::string caught;
  for (int run = 0; run < 200 && caught.empty(); ++run)
    caught = RunCreations(queues, 1, "Q.CUT.*", &expectedCalls);
  EXPECT_NE(caught, "") << "no cut lost a queue whose directory was never synced";
  std::printf("caught: %s\n", caught.c_str());
}

TEST_F(StorePowerCut, APutCutAtAnyCallIsWholeAfterRedoOrNotLinkedAtAll) {
  // An uncut put shows how many calls a put makes; then a cut at each of them.
  uint64_t calls = 0;
  for (uint64_t cut = 0; cut == 0 || cut <= calls + 1; ++cut) {
    SCOPED_TRACE("cut at call " + std::to_string(cut));
    const std::string name = "Q.PUT." + std::to_string(cut);
    QHandle *live = NewLoadedQueue(name, true);
    ASSERT_NE(live, nullptr);
    std::remove(log_.c_str());
    journal_.Prepare();
    const kjmtest::TreeSnapshot before = kjmtest::SnapshotTree(queues_dir_);
    CrashHelper helper = CrashHelper::Start("put_one_message", {root(), name}, Environment(cut));
    std::string line;
    const bool acknowledged = helper.NextAck(&line);
    const int status = helper.Wait();
    if (cut == 0) {
      ASSERT_TRUE(acknowledged && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      calls = journal_.Recorded();
      ASSERT_GT(calls, 0u) << "the put's file calls were not journaled";
    } else {
      ASSERT_TRUE(acknowledged || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << status;
    }
    const std::vector<std::string> records = kjmtest::ReadLogFile(log_);
    bool logged = false;
    for (const std::string &r : records) logged = logged || static_cast<uint32_t>(WordAt(r, 16)) == aqlT_PUT;
    ASSERT_TRUE(logged || !acknowledged) << "an acknowledged put whose record is not in the log";
    // The queue manager restarts on what the disk kept: redo onto a queue with that file.
    QHandle *restarted = NewQueue(name + ".R");
    ASSERT_NE(restarted, nullptr);
    for (int replay = 0; replay < 20 && !HasFatalFailure(); ++replay) {
      SCOPED_TRACE("replay " + std::to_string(replay));
      journal_.ApplyPowerCut(before, random_);
      kjmtest::WriteFile(FileOf(restarted), kjmtest::ReadFile(FileOf(live)));
      Replay(restarted, records);
      const std::string redone = kjmtest::ReadFile(FileOf(restarted));
      if (logged) {
        ASSERT_EQ(WordAt(redone, kHead), 2048) << "a logged put is there after the cut";
        ASSERT_EQ(redone.substr(2048, 4), "AQRH");
        ASSERT_TRUE(kjmtest::TwoExtentMessageAt(redone) == Message()) << "and whole";
      } else {
        ASSERT_EQ(WordAt(redone, kHead), -1) << "an unlogged put is not linked";
      }
    }
  }
  std::printf("a put makes %llu file calls: cut after each, each cut replayed 20 times\n",
              static_cast<unsigned long long>(calls));
}

}  // namespace
