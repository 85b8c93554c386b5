// A queue manager killed while it restarts: during the redo pass and during
// the start-up checkpoint. A helper runs the queue manager in a process group
// of its own with the real log and its writer: a first run defines queues, a
// process and a namelist, puts and gets persistent messages and deletes a
// queue after its start-up checkpoint, and is killed; the image keeps its log
// and its data files as that checkpoint left them, so that all of the work must
// come back from the log alone. From that image every restart must give the same
// files: one restart that runs through, and one killed at a file call or at
// a crash point of the redo pass or the checkpoint and then started again.
//
// KJM_CRASH_RUNS=n makes the killed restarts n (the suite runs a few dozen).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"
#include "crash_helper.h"
#include "crash_points.h"
#include "durable_files.h"
#include "durable_image.h"
#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/catalogue/catalogue_redo.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_neighbours.h"
#include "lqm/log/log_restart.h"
#include "lqm/store/store_interface.h"
#include "async_process_slots.h"
#include "quick_cells.h"

// ---- what the restart calls in layers not in this build, for a queue manager without units of work ----
extern "C" ReturnCode atmQueryOldestTranLSN(DapContext *, LSN *lsn) noexcept {
  *lsn = LSN{};
  return 0;
}
extern "C" ReturnCode atmReduceLogHead(DapContext *, const LSN *, uint32_t) noexcept { return 0; }
extern "C" ReturnCode kpiTickle(DapContext *, HSHMEMB, const uint8_t *, const uint8_t *, const uint8_t *, int32_t,
                                int32_t, uint32_t, uint32_t, uint32_t, uint32_t) noexcept {
  return 0;
}
extern "C" ReturnCode kpiTickleOnDamage(DapContext *, HSHMEMB) noexcept { return 0; }
extern "C" ReturnCode aqhFreeAllGroupCells(StoreOpContext *, QHandle *) noexcept { return 0; }
extern "C" ReturnCode kpiDeletePublicQueue(DapContext *, HSHMEMB, uint32_t) noexcept { return 0; }
namespace {

using kjmtest::CrashHelper;
using kjmtest::DurableJournal;

constexpr int kSuiteRuns = 24;
constexpr const char *kQM = "QM1";

int Runs() { return kjmtest::CrashRuns(kSuiteRuns); }

// The crash points of a restart, in the order a restart meets them.
constexpr const char *kRestartPoints[] = {"redo-record-replayed", "catalogue-create-entry-before-file",
                                          "catalogue-delete-file-before-entry", "checkpoint-objects-forced"};

std::string Location(const char *root) { return std::string(root) + "/qmgrs/" + kQM; }

// The start of a queue manager as its start-up runs it, in the process that starts it.
ReturnCode Start(DapContext *c, const std::string &location, bool fresh) {
  ReturnCode rc = aocCreatePersistenceSets(c);
  DapSessionData *s = aocSessionData();
  if (rc == 0) {
    std::snprintf(s->QueueLocation, sizeof s->QueueLocation, "%s", location.c_str());
    std::snprintf(s->ProcessLocation, sizeof s->ProcessLocation, "%s", location.c_str());
    rc = adhStartup(c);
  }
  if (rc == 0) rc = adhInitialise(c);
  if (rc == 0) rc = adhSetLocation(c, location.c_str());
  if (rc == 0) rc = aotCreateHashTable(c);
  if (rc == 0) rc = almStartup(c);
  if (rc == 0) rc = almInitialise(c);
  if (rc == 0) rc = aqmStartup(c);
  if (rc == 0) rc = aqmInitialise(c);
  UserContext creator{};
  std::memcpy(creator.UserIdentifier, "kjm         ", 12);
  if (rc == 0) rc = fresh ? aoiCreateIndex(c, &creator) : aoiLoadIndex(c);
  if (rc == 0 && !fresh) {
    rc = almPerformReDoPass(c, LSN{});
    if (rc == 0) kjmtest::HelperAck("redone");
  }
  if (rc == 0) {
    s->State |= aocSTATE_REDO_DONE;
    // The first catalogue lock of the start runs the reaper over a creation the log left incomplete.
    rc = aouLockObjectCatalogue(c);
    if (rc == 0) rc = aouUnlockObjectCatalogue(c);
  }
  if (rc == 0) rc = aocPerformCheckpoint(c);
  if (rc == 0) kjmtest::HelperAck("checkpointed");
  return rc;
}

QHandle *Define(DapContext *c, uint32_t type, const char *name) {
  std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH + 64, 0);
  if (kqaInitRecord(type, r.data(), name) != 0) return nullptr;
  if (type == apiOT_LOCAL_QUEUE) {
    auto *a = reinterpret_cast<LocalQAttrs *>(r.data());
    std::memset(a->InitiationQueueName, ' ', sizeof a->InitiationQueueName);
    a->Q.QueueType = kqaQT_LOCAL;
    a->DefinitionKind = kqaDK_PREDEFINED;
    a->MaxDepth = 5000;
    a->MaxMessageLength = 4194304;
  }
  UserContext creator{};
  std::memcpy(creator.UserIdentifier, "kjm         ", 12);
  HSHMEMB h = NULL_HSHMEMB;
  if (apiCreateObject(c, r.data(), type, &creator, &h) != 0) return nullptr;
  QHandle *qh = aocQHandleOf(KJFN_apiCreateObject, h);
  apiUnlockQHandle(c, h, apiLOCK_OBJECT);
  return qh;
}

// The first run's work after its start-up checkpoint: everything of it lives only in the log.
bool Work(DapContext *c) {
  QHandle *a = Define(c, apiOT_LOCAL_QUEUE, "Q.A");
  QHandle *b = Define(c, apiOT_LOCAL_QUEUE, "Q.B");
  QHandle *gone = Define(c, apiOT_LOCAL_QUEUE, "Q.GONE");
  if (a == nullptr || b == nullptr || gone == nullptr || Define(c, apiOT_PROCESS, "PROC.A") == nullptr ||
      Define(c, apiOT_NAMELIST, "NL.A") == nullptr)
    return false;
  for (QHandle *q : {a, b})
    if (aqmLoadQueue(c, q) != 0) return false;
  for (int i = 0; i < 8; ++i) {
    kjmtest::PutSpec p;
    p.data = "message " + std::to_string(i) + std::string(static_cast<size_t>(i) * 700, 'x');
    p.priority = i % 3 * 4;
    if (kjmtest::PutOn(c, i % 2 == 0 ? a : b, p) != 0) return false;
  }
  for (int i = 0; i < 2; ++i)
    if (kjmtest::GetFrom(c, a).rc != 0) return false;
  if (apiLockQHandle(c, gone->Self, apiLOCK_BOTH) != 0) return false;
  return apiDeleteObject(c, gone->Self) == 0;
}

// The last completed checkpoint the checkpoint file names.
uint64_t LastCheckpoint(DapContext *c) {
  CheckPointLSNs lsns{};
  return alsReadCheckPoint(c, &lsns) == 0 ? hlgLSNValue(lsns.CheckPoint) : 0;
}

/*
 * After a restart: messages put on both queues, then the checkpoint process
 * started, which checkpoints at once; acknowledged once both queues are
 * forced and the checkpoint file names a newer checkpoint, then stopped.
 */
bool CheckpointProcess(DapContext *c) {
  QHandle *queues[2] = {kjmtest::LocateQueue(c, "Q.A"), kjmtest::LocateQueue(c, "Q.B")};
  for (QHandle *q : queues) {
    ReturnCode rc = q == nullptr ? static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND) : aqmDoAccessQueue(c, q);
    if (rc == 0) rc = aqmLoadQueue(c, q);
    kjmtest::PutSpec p;
    p.data = "after the restart";
    if (rc == 0) rc = kjmtest::PutOn(c, q, p);
    if (rc != 0 || (q->Store.Flags & aqsF_UNFORCED) == 0) {
      std::fprintf(stderr, "a put before the checkpoint failed: %x\n", rc);
      return false;
    }
  }
  const uint64_t before = LastCheckpoint(c);
  if (const ReturnCode rc = alsInstallCheckPoint(c); rc != 0) {
    std::fprintf(stderr, "the checkpoint process does not start: %x\n", rc);
    return false;
  }
  const bool done = kjmtest::Eventually([&] {
    return LastCheckpoint(c) > before && (queues[0]->Store.Flags & aqsF_UNFORCED) == 0 &&
           (queues[1]->Store.Flags & aqsF_UNFORCED) == 0;
  });
  if (!done) {
    pid_t pid = 0;
    uint32_t active = 0;
    zllLookupAsyncProcess(zllCHECKPOINT_SLOT, &pid, &active);
    std::fprintf(stderr, "no checkpoint by the process %d (active %u): checkpoint %llx, before %llx, flags %x %x\n",
                 static_cast<int>(pid), active, static_cast<unsigned long long>(LastCheckpoint(c)),
                 static_cast<unsigned long long>(before), queues[0]->Store.Flags, queues[1]->Store.Flags);
    return false;
  }
  kjmtest::HelperAck("process checkpointed");
  return almStopCheckPoint(c) == 0;
}

// argv: root, "build", "restart" or "checkpointer". Starts the queue manager (a new one for build, which then works),
// acknowledging each step, and waits to be killed.
KJM_CHILD(queue_manager) {
  if (!kjmtest::JoinQueueManager(argv)) {
    std::fprintf(stderr, "the queue manager cannot be joined\n");
    return 10;
  }
  DapContext c = kjmtest::NewContext(labpSessionAnchor->Set.Subpool);
  const bool build = std::strcmp(argv[2], "build") == 0;
  const ReturnCode rc = Start(&c, Location(argv[1]), build);
  if (rc != 0) {
    std::fprintf(stderr, "the start failed: %x\n", rc);
    return 11;
  }
  if (std::strcmp(argv[2], "checkpointer") == 0) {
    if (!CheckpointProcess(&c)) return 13;
    kjmtest::HelperAck("stopped");
  }
  if (build) {
    // The parent keeps the files as the checkpoint left them before any work reaches them.
    const std::string go = std::string(argv[1]) + "/go";
    while (access(go.c_str(), F_OK) != 0) usleep(1000);
    if (!Work(&c)) return 12;
    kjmtest::HelperAck("worked");
  }
  for (;;) pause();
}

namespace fs = std::filesystem;

class RestartCrash : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the crash points and the journal are built only with KJM_CRASH_POINTS";
#endif
    Renew(false);
    fs::create_directories(path("log/QM1"));
    fs::create_directories(path("qmgrs/QM1"));
    LogConfig config = almLogConfigDefaults;
    config.PrimaryFiles = 3;
    config.SecondaryFiles = 1;
    config.FilePages = 16;
    config.BufferPages = 8;
    ASSERT_EQ(hlgCreateLog(kQM, root().c_str(), path("log/QM1/").c_str(), &config), 0u);
    journal_ = DurableJournal(path("journal"), root());
    // Killed holders leave their locks to the next taker; killed log writers their requests.
    for (const char *p : {"XC027042", "HL006005", "HL004001", "HL011001"}) AllowFfst(p);
    seed_ = kjmtest::CrashSeed();
    random_.seed(seed_);
  }
  void TearDown() override {
    if (anchor_ != nullptr) zslDestroySessionAnchor(&anchor_);
    labpSessionAnchor = nullptr;
    if (anchorMade_) xcsTerminate(subpool_, xcsTERM_DESTROY);
    KjmTest::TearDown();
  }
  // The queue manager's shared resources made anew, as a start after a crash makes them.
  void Renew(bool destroy = true) {
    if (destroy) {
      ASSERT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
      labpSessionAnchor = nullptr;
      ASSERT_EQ(xcsTerminate(subpool_, xcsTERM_DESTROY), 0u);
    }
    anchorMade_ = false;
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, kQM, root().c_str(), &subpool_), 0u);
    anchorMade_ = true;
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, root().c_str(), kQM, kQM, zapSTATUS_STARTING, &anchor_), 0u);
  }
  /*
   * Runs the queue manager until its last acknowledgement (then kills it) or
   * until the armed cut or point kills it; the acknowledgements it made.
   */
  std::vector<std::string> Run(const std::string &phase, const CrashHelper::Environment &env, size_t expectAcks) {
    CrashHelper helper = CrashHelper::Start("queue_manager", {root(), phase}, env);
    std::vector<std::string> acks;
    for (std::string line; acks.size() < expectAcks && helper.NextAck(&line);) {
      acks.push_back(line);
      if (phase == "build" && line == "checkpointed") {
        SaveImage();
        kjmtest::WriteFile(path("go"), "");
      }
      if (line == "redone") redoCalls_ = journal_.Recorded();
    }
    helper.KillGroup();
    const int status = helper.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << phase << " ended with status " << status;
    Renew();
    return acks;
  }
  // What holds the queue manager's state: the log, and the data directory's object trees and checkpoint
  // file (not the directories of its System V keys, which belong to the running resources).
  static constexpr const char *kState[] = {"log", "qmgrs/QM1/akjalchk.fil", "qmgrs/QM1/namelist",
                                           "qmgrs/QM1/procdef", "qmgrs/QM1/qmanager", "qmgrs/QM1/queues"};
  // The object files (the checkpoint file names LSNs, not state).
  std::map<std::string, std::string> DataFiles() {
    std::map<std::string, std::string> files;
    const fs::path base = path("qmgrs/QM1");
    for (const char *d : {"namelist", "procdef", "qmanager", "queues"})
      for (const auto &e : !fs::exists(base / d) ? fs::recursive_directory_iterator() : fs::recursive_directory_iterator(base / d))
        files[fs::relative(e.path(), base).string()] =
            e.is_regular_file() ? kjmtest::ReadFile(e.path().string()) : std::string("<dir>");
    return files;
  }
  // The image: the data files as the build's start-up checkpoint left them, and (SaveLog) the log as the kill left it.
  void SaveImage() {
    fs::remove_all(path("image"));
    for (const char *d : kState) {
      fs::create_directories(fs::path(path(std::string("image/") + d)).parent_path());
      if (fs::exists(path(d))) fs::copy(path(d), path(std::string("image/") + d), fs::copy_options::recursive);
    }
  }
  void SaveLog() {
    fs::remove_all(path("image/log"));
    fs::copy(path("log"), path("image/log"), fs::copy_options::recursive);
  }
  void RestoreImage() {
    for (const char *d : kState) {
      fs::remove_all(path(d));
      if (fs::exists(path(std::string("image/") + d)))
        fs::copy(path(std::string("image/") + d), path(d), fs::copy_options::recursive);
    }
  }
  static std::string Differences(const std::map<std::string, std::string> &want,
                                 const std::map<std::string, std::string> &got) {
    std::string out;
    for (const auto &[name, bytes] : want) {
      auto it = got.find(name);
      if (it == got.end()) out += " missing " + name + ";";
      else if (it->second != bytes) out += " differs " + name + ";";
    }
    for (const auto &[name, bytes] : got)
      if (want.count(name) == 0) out += " extra " + name + ";";
    return out;
  }

  SubpoolHandle subpool_{};
  bool anchorMade_ = false;
  SessionAnchor *anchor_ = nullptr;
  DurableJournal journal_;
  uint64_t redoCalls_ = 0; /* file calls a restart has made when its redo pass ends */
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

TEST_F(RestartCrash, ARestartKilledDuringRedoOrTheStartUpCheckpointGivesTheSameFilesAtTheNextStart) {
  // The image: a queue manager whose work since its only checkpoint is in its log alone.
  ASSERT_EQ(Run("build", {}, 2), (std::vector<std::string>{"checkpointed", "worked"}));
  SaveLog();
  RestoreImage();
  // The reference: a restart that runs through, its files as its start-up checkpoint left them.
  journal_.Prepare();
  ASSERT_EQ(Run("restart", journal_.Environment(), 2), (std::vector<std::string>{"redone", "checkpointed"}));
  const uint64_t calls = journal_.Recorded();
  const uint64_t redoCalls = redoCalls_;
  ASSERT_GT(redoCalls, 0u);
  ASSERT_GT(calls, redoCalls);
  const std::map<std::string, std::string> reference = DataFiles();
  ASSERT_TRUE(reference.count("queues/Q!A/q") == 1 && reference.count("queues/Q!GONE/q") == 0)
      << "the redo made Q.A and deleted Q.GONE again";
  struct {
    int duringRedo = 0, duringCheckpoint = 0, atPoints = 0;
  } tally;
  for (int run = 0; run < Runs(); ++run) {
    RestoreImage();
    journal_.Prepare();
    CrashHelper::Environment env;
    std::string how;
    if (run < static_cast<int>(std::size(kRestartPoints))) {
      how = std::string("at the crash point ") + kRestartPoints[run];
      env.emplace_back(xcsCRASH_POINT_VARIABLE, kRestartPoints[run]);
      env.emplace_back(xcsCRASH_GROUP_VARIABLE, "1");
      ++tally.atPoints;
    } else {
      // Half of the cuts in the redo pass, half in what follows it: the reaper and the start-up checkpoint.
      const uint64_t cut = run % 2 == 0 ? 1 + random_() % redoCalls : redoCalls + 1 + random_() % (calls - redoCalls);
      env = journal_.Environment(cut);
      how = "at file call " + std::to_string(cut) + " of " + std::to_string(calls);
    }
    const std::string where = " (KJM_CRASH_SEED=" + std::to_string(seed_) + ", killed " + how + ")";
    const std::vector<std::string> acks = Run("restart", env, 2);
    ASSERT_LT(acks.size(), 2u) << "the restart was not killed" << where;
    ++(acks.empty() ? tally.duringRedo : tally.duringCheckpoint);
    // The next start, left to run through, gives the files the uninterrupted restart gave.
    ASSERT_EQ(Run("restart", {}, 2), (std::vector<std::string>{"redone", "checkpointed"})) << where;
    ASSERT_EQ(Differences(reference, DataFiles()), "") << where;
  }
  std::printf("%d killed restarts: %d during the redo pass, %d during the start-up checkpoint, %d at crash points; "
              "a restart makes %llu file calls\n",
              Runs(), tally.duringRedo, tally.duringCheckpoint, tally.atPoints, static_cast<unsigned long long>(calls));
}

}  // namespace

namespace {

TEST_F(RestartCrash, TheCheckpointProcessForcesWrittenQueuesAndTheNextRestartStartsFromItsCheckpoint) {
  ASSERT_EQ(Run("build", {}, 2), (std::vector<std::string>{"checkpointed", "worked"}));
  const std::vector<std::string> acks = Run("checkpointer", {}, 4);
  ASSERT_EQ(acks, (std::vector<std::string>{"redone", "checkpointed", "process checkpointed", "stopped"}));
  // What the process's checkpoint forced is what the next start finds: nothing to redo but the checkpoint itself.
  const std::map<std::string, std::string> forced = DataFiles();
  ASSERT_EQ(Run("restart", {}, 2), (std::vector<std::string>{"redone", "checkpointed"}));
  EXPECT_EQ(Differences(forced, DataFiles()), "");
}

}  // namespace
