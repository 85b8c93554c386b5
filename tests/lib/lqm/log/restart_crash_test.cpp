// A queue manager killed while it restarts: during the redo pass, the
// in-doubt pass, the start-up checkpoint and the undo pass. A helper runs the queue manager in a process group
// of its own with the real log and its writer: a first run defines queues, a
// process and a namelist, puts and gets persistent messages and deletes a
// queue after its start-up checkpoint, commits one unit of work and leaves
// another in flight, and is killed; the image keeps its log
// and its data files as that checkpoint left them, so that all of the work must
// come back from the log alone. From that image every restart must give the same
// files: one restart that runs through, and one killed at a file call or at
// a crash point of the redo pass or the checkpoint and then started again.
// Every restart runs the in-doubt and undo passes, which roll the unit of
// work in flight back; after a restart killed in its undo pass, the next
// start must finish that rollback exactly once: the same files, and a log
// that no longer names the unit (a further start's redo rebuilds none).
//
// KJM_CRASH_RUNS=n makes the killed restarts n (the suite runs a few dozen).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"
#include "crash_fixture.h"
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
#include "lqm/transactions/restart_passes.h"
#include "lqm/transactions/transaction_walk.h"
#include "lqm/transactions/unit_of_work.h"
#include "async_process_slots.h"
#include "quick_cells.h"

// ---- what the restart calls in layers not in this build: the kernel's wake-ups, message groups, the name service ----
extern "C" ReturnCode kpiTickle(DapContext *, HSHMEMB, const uint8_t *, const uint8_t *, const uint8_t *, int32_t,
                                int32_t, uint32_t, uint32_t, uint32_t, uint32_t) noexcept {
  return 0;
}
extern "C" ReturnCode kpiTickleOnDamage(DapContext *, HSHMEMB) noexcept { return 0; }
extern "C" ReturnCode aqhFreeAllGroupCells(StoreOpContext *, QHandle *) noexcept { return 0; }
extern "C" ReturnCode kpiDeletePublicQueue(DapContext *, HSHMEMB, uint32_t) noexcept { return 0; }
namespace {

using kjmtest::CrashHelper;

constexpr int kSuiteRuns = 24;
constexpr const char *kQM = "QM1";

int Runs() { return kjmtest::CrashRuns(kSuiteRuns); }

// The crash points of a restart, in the order a restart meets them.
// The acknowledgements of a restart that runs through.
const std::vector<std::string> kRestarted = {"redone", "checkpointed", "undone"};

// The last two are met only in the undo pass, in the rollback of the unit in flight.
constexpr const char *kRestartPoints[] = {"redo-record-replayed",     "catalogue-create-entry-before-file",
                                          "catalogue-delete-file-before-entry", "checkpoint-objects-forced",
                                          "store-sync-changed",       "store-sync-completing"};

std::string Location(const char *root) { return std::string(root) + "/qmgrs/" + kQM; }

/*
 * Acknowledges a step of the start; with the journal armed, the number of
 * file calls made so far goes first into the file "calls.<step>" of the
 * root, so that the test learns where each step ends.
 */
void AckStep(const char *step) {
  if (const char *journal = std::getenv(xcsDURABLE_JOURNAL_VARIABLE)) {
    const std::string counter = kjmtest::ReadFile(std::string(journal) + "/" + xcsDURABLE_COUNTER_FILE);
    if (const char *root = std::getenv("AKJ_DATA_ROOT")) kjmtest::WriteFile(std::string(root) + "/calls." + step, counter);
  }
  kjmtest::HelperAck(step);
}

// The units of work the log still names: the logged entries redo rebuilt.
int LoggedUnits() {
  int n = 0;
  const ReturnCode rc = atmWalkOrdered(KJFN_atmRecoveryIndoubtPass, [&](HSHMEMB, TCB *tcb) {
    n += (tcb->TranState & attF_LOGGED) != 0 ? 1 : 0;
    return true;
  });
  return rc == 0 ? n : -1;
}

/*
 * The start of a queue manager as its start-up runs it, in the process that
 * starts it; with redoOnly, a start that ends after its redo pass and
 * acknowledges the units of work redo rebuilt.
 */
ReturnCode Start(DapContext *c, const std::string &location, bool fresh, bool redoOnly = false) {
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
  if (rc == 0) rc = atmStartup(c);
  if (rc == 0) rc = atmInitialise(c);
  UserContext creator{};
  std::memcpy(creator.UserIdentifier, "kjm         ", 12);
  if (rc == 0) rc = fresh ? aoiCreateIndex(c, &creator) : aoiLoadIndex(c);
  if (rc == 0 && !fresh) {
    rc = almPerformReDoPass(c, LSN{});
    if (rc == 0) AckStep("redone");
    if (rc == 0 && redoOnly) {
      kjmtest::HelperAck("units " + std::to_string(LoggedUnits()));
      return 0;
    }
  }
  if (rc == 0) {
    s->State |= aocSTATE_REDO_DONE;
    // The first catalogue lock of the start runs the reaper over a creation the log left incomplete.
    rc = aouLockObjectCatalogue(c);
    if (rc == 0) rc = aouUnlockObjectCatalogue(c);
  }
  if (rc == 0 && !fresh) rc = atmRecoveryIndoubtPass(c);
  if (rc == 0) rc = aocPerformCheckpoint(c);
  if (rc == 0) AckStep("checkpointed");
  if (rc == 0 && !fresh) {
    rc = atmRecoveryUndoPass(c);
    if (rc == 0) AckStep("undone");
  }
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
  if (apiDeleteObject(c, gone->Self) != 0) return false;
  // Two units of work: one committed, one in flight when the queue manager dies, which the undo pass rolls back.
  for (int unit = 0; unit < 2; ++unit) {
    if (apiSyncPointCheck(c) != 0) return false;
    for (int i = 0; i < 3; ++i) {
      kjmtest::PutSpec p;
      p.data = "unit " + std::to_string(unit) + " message " + std::to_string(i);
      p.options = KJPMO_SYNCPOINT;
      if (kjmtest::PutOn(c, b, p) != 0) return false;
    }
    if (kjmtest::GetFrom(c, a, KJGMO_SYNCPOINT).rc != 0) return false;
    if (unit == 0 && apiSyncPoint(c, nullptr, INT32_MAX, 0, 4) != 0) return false;
  }
  // A forced record behind the unit in flight, so that its records are on disk when the queue manager dies.
  return Define(c, apiOT_PROCESS, "PROC.LAST") != nullptr;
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

// argv: root, "build", "restart", "redo" (only the redo pass) or "checkpointer". Starts the queue manager (a new one for build, which then works),
// acknowledging each step, and waits to be killed.
KJM_CHILD(queue_manager) {
  if (!kjmtest::JoinQueueManager(argv)) {
    std::fprintf(stderr, "the queue manager cannot be joined\n");
    return 10;
  }
  DapContext c = kjmtest::NewContext(labpSessionAnchor->Set.Subpool);
  const bool build = std::strcmp(argv[2], "build") == 0;
  const ReturnCode rc = Start(&c, Location(argv[1]), build, std::strcmp(argv[2], "redo") == 0);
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

class RestartCrash : public kjmtest::CrashFixture {
 protected:
  RestartCrash() : CrashFixture(kQM) {}
  void SetUp() override {
    KjmTest::SetUp();
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the crash points and the journal are built only with KJM_CRASH_POINTS";
#endif
    SetUpCrash();
    fs::create_directories(path("log/QM1"));
    fs::create_directories(path("qmgrs/QM1"));
    LogConfig config = almLogConfigDefaults;
    config.PrimaryFiles = 3;
    config.SecondaryFiles = 1;
    config.FilePages = 16;
    config.BufferPages = 8;
    ASSERT_EQ(hlgCreateLog(kQM, root().c_str(), path("log/QM1/").c_str(), &config), 0u);
    // Killed holders leave their locks to the next taker; killed log writers their requests.
    for (const char *p : {"XC027042", "HL006005", "HL004001", "HL011001"}) AllowFfst(p);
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
  /*
   * The catalogue file as what it says: its counters and each used entry but
   * its slot, for a redo that makes and deletes an object again may take
   * another free slot than the first run did.
   */
  static std::string CatalogueContents(const std::string &bytes) {
    if (bytes.size() < sizeof(ObjCatHeader)) return "short catalogue";
    ObjCatHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::string out = std::string(header.StrucId, 4) + " counters";
    for (uint32_t counter : header.Counters) out += " " + std::to_string(counter);
    std::vector<std::string> entries;
    for (uint32_t n = 0; n < header.SegmentCount; ++n) {
      if (bytes.size() < aoiMapOffset(n) + sizeof(ObjCatSegmentMap)) return out + " short map";
      ObjCatSegmentMap map;
      std::memcpy(&map, bytes.data() + aoiMapOffset(n), sizeof map);
      for (uint32_t j = 0; j < aoiSLOTS; ++j) {
        if (map.Status[j] != aoiSLOT_USED) continue;
        if (bytes.size() < aoiEntryOffset(n * aoiSLOTS + j) + sizeof(ObjCatEntry)) return out + " short entry";
        ObjCatEntry e;
        std::memcpy(&e, bytes.data() + aoiEntryOffset(n * aoiSLOTS + j), sizeof e);
        e.Index = 0;
        entries.emplace_back(reinterpret_cast<const char *>(&e), sizeof e);
      }
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string &e : entries) out += " | " + e;
    return out;
  }
  // The object files (the checkpoint file names LSNs, not state).
  std::map<std::string, std::string> DataFiles() {
    std::map<std::string, std::string> files;
    const fs::path base = path("qmgrs/QM1");
    for (const char *d : {"namelist", "procdef", "qmanager", "queues"})
      for (const auto &e : !fs::exists(base / d) ? fs::recursive_directory_iterator() : fs::recursive_directory_iterator(base / d))
        files[fs::relative(e.path(), base).string()] =
            e.is_regular_file() ? kjmtest::ReadFile(e.path().string()) : std::string("<dir>");
    std::string &catalogue = files[std::string(aoiCATALOGUE_DIRECTORY) + "/" + aoiCATALOGUE_FILE];
    catalogue = CatalogueContents(catalogue);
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
      else if (it->second != bytes) {
        size_t at = 0;
        while (at < bytes.size() && at < it->second.size() && bytes[at] == it->second[at]) ++at;
        auto hex = [at](const std::string &b) {
          std::string h;
          char two[4];
          for (size_t i = at - at % 16; i < at - at % 16 + 32 && i < b.size(); ++i) {
            std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b[i]));
            h += two;
          }
          return h;
        };
        out += " differs " + name + " from byte " + std::to_string(at) + " (lengths " + std::to_string(bytes.size()) +
               ", " + std::to_string(it->second.size()) + "; " + hex(bytes) + " against " + hex(it->second) + ");";
      }
    }
    for (const auto &[name, bytes] : got)
      if (want.count(name) == 0) out += " extra " + name + ";";
    return out;
  }
};

TEST_F(RestartCrash, ARestartKilledInAnyOfItsPassesGivesTheSameFilesAtTheNextStartAndEndsItsRollbackOnce) {
  // The image: a queue manager whose work since its only checkpoint is in its log alone.
  ASSERT_EQ(Run("build", {}, 2), (std::vector<std::string>{"checkpointed", "worked"}));
  SaveLog();
  RestoreImage();
  // The reference: a restart that runs through, its files as its start-up checkpoint left them.
  journal_.Prepare();
  ASSERT_EQ(Run("restart", journal_.Environment(), 3), kRestarted);
  const uint64_t calls = journal_.Recorded();
  auto calls_at = [this](const char *step) {
    const std::string word = kjmtest::ReadFile(path(std::string("calls.") + step));
    uint64_t n = 0;
    if (word.size() >= sizeof n) std::memcpy(&n, word.data(), sizeof n);
    return n;
  };
  const uint64_t redoCalls = calls_at("redone"), checkpointCalls = calls_at("checkpointed");
  ASSERT_GT(redoCalls, 0u);
  ASSERT_GT(checkpointCalls, redoCalls);
  ASSERT_GT(calls, checkpointCalls) << "the undo pass writes";
  const std::map<std::string, std::string> reference = DataFiles();
  ASSERT_TRUE(reference.count("queues/Q!A/q") == 1 && reference.count("queues/Q!GONE/q") == 0)
      << "the redo made Q.A and deleted Q.GONE again";
  struct {
    int duringRedo = 0, duringCheckpoint = 0, duringUndo = 0, atPoints = 0;
  } tally;
  for (int run = 0; run < Runs(); ++run) {
    RestoreImage();
    journal_.Prepare();
    CrashHelper::Environment env;
    std::string how;
    if (run < static_cast<int>(std::size(kRestartPoints))) {
      how = std::string("at the crash point ") + kRestartPoints[run];
      env = Point(kRestartPoints[run]);
      ++tally.atPoints;
    } else {
      // A third of the cuts in each phase: the redo pass, the in-doubt pass and the start-up checkpoint, the undo pass.
      const uint64_t from[3] = {0, redoCalls, checkpointCalls}, to[3] = {redoCalls, checkpointCalls, calls};
      const int phase = run % 3;
      const uint64_t cut = from[phase] + 1 + random_() % (to[phase] - from[phase]);
      env = journal_.Environment(cut);
      how = "at file call " + std::to_string(cut) + " of " + std::to_string(calls);
    }
    const std::string where = " (KJM_CRASH_SEED=" + std::to_string(seed_) + ", killed " + how + ")";
    const std::vector<std::string> acks = Run("restart", env, 3);
    ASSERT_LT(acks.size(), 3u) << "the restart was not killed" << where;
    ++(acks.empty() ? tally.duringRedo : acks.size() == 1 ? tally.duringCheckpoint : tally.duringUndo);
    // The next start, left to run through, gives the files the uninterrupted restart gave.
    ASSERT_EQ(Run("restart", {}, 3), kRestarted) << where;
    ASSERT_EQ(Differences(reference, DataFiles()), "") << where;
    // A rollback the kill interrupted was finished once and for all: its end is in the log.
    if (acks.size() == 2) {
      ASSERT_EQ(Run("redo", {}, 2), (std::vector<std::string>{"redone", "units 0"})) << where;
    }
  }
  std::printf("%d killed restarts: %d during the redo pass, %d during the in-doubt pass or the start-up checkpoint, "
              "%d during the undo pass, %d at crash points; a restart makes %llu file calls\n",
              Runs(), tally.duringRedo, tally.duringCheckpoint, tally.duringUndo, tally.atPoints,
              static_cast<unsigned long long>(calls));
}

}  // namespace

namespace {

TEST_F(RestartCrash, TheCheckpointProcessForcesWrittenQueuesAndTheNextRestartStartsFromItsCheckpoint) {
  ASSERT_EQ(Run("build", {}, 2), (std::vector<std::string>{"checkpointed", "worked"}));
  const std::vector<std::string> acks = Run("checkpointer", {}, 5);
  ASSERT_EQ(acks, (std::vector<std::string>{"redone", "checkpointed", "undone", "process checkpointed", "stopped"}));
  // What the process's checkpoint forced is what the next start finds: nothing to redo but the checkpoint itself.
  const std::map<std::string, std::string> forced = DataFiles();
  ASSERT_EQ(Run("restart", {}, 3), kRestarted);
  EXPECT_EQ(Differences(forced, DataFiles()), "");
}

}  // namespace
