// Power cuts and kills of a queue manager whose log many writers force at
// once: several processes of several threads each write and force records
// through a ring of few pages (it wraps all the time), while a checkpointer
// moves the restart point on, so that extents are reused (circular log),
// added at run time and given up again (secondary extents), or archived
// through the exit and taken back (linear log with the archive exit). After
// each cut the log is started again and read straight from its files: every
// forced record acknowledged, and every record before it, must be there at
// the LSN it was given, with its bytes, and the log's own recovery must find
// the same; no run may hang.
//
// The harness must also see a writer that leaves out a sync: writers built
// from the same code with one sync left out (tests/CMakeLists.txt) are run
// under the same cuts until one breaks the checks.
//
// KJM_CRASH_RUNS=n makes each series run n cuts (the suite runs a couple of dozen);
// KJM_LONG_TESTS=1 gives each run more writers and records.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_helper.h"
#include "crash_points.h"
#include "durable_files.h"
#include "durable_image.h"
#include "log_crash_fixture.h"

namespace kjmtest {
namespace {

constexpr int kSuiteRuns = 24;
constexpr uint32_t kProcesses = 2;
constexpr uint32_t kCheckpointer = 999;  // the writer number of the checkpointer's records
// The long run (KJM_LONG_TESTS=1) takes more writers and records, where a race
// of the writer with callers that wrap the ring shows within a few runs.
const bool kLong = std::getenv("KJM_LONG_TESTS") != nullptr;
const uint32_t kThreads = kLong ? 6 : 4;     // per process: eight writers forcing at once, and the checkpointer
const uint32_t kRecords = kLong ? 150 : 30;  // per writer
constexpr uint32_t kBodyMagic = 0x4D57524Bu;
// A run that does not end in this time has hung (a whole run takes well under a second).
constexpr auto kRunLimit = std::chrono::seconds(20);

// The log's points where a crash among many writers is most telling.
constexpr const char *kCrashPoints[] = {
    "logger-pages-before-written-lsn",      "logger-group-before-sync",
    "logger-group-synced",                  "logger-partial-page-beyond-written",
    "logger-extent-formatted-before-table", "logger-reused-extent-pages",
    "logger-control-file-before-pages",     "logger-control-file-before-extent-deletion",
};

int Runs() { return kjmtest::CrashRuns(kSuiteRuns); }

enum LogKind : uint32_t { kCircular = 0, kLinearWithExit = 1 };

// The log of a run: a ring of four or five pages, small extents, room for secondary ones.
LogConfig ManyConfig(uint64_t seed, LogKind kind) {
  const uint64_t h = Mix(seed ^ 0xC0FFEEu);
  LogConfig c = almLogConfigDefaults;
  c.PrimaryFiles = static_cast<uint16_t>(2 + h % 2);
  c.SecondaryFiles = static_cast<uint16_t>(2 + (h >> 4) % 2);
  c.FilePages = static_cast<uint16_t>(6 + (h >> 8) % 4);
  c.BufferPages = static_cast<uint16_t>(4 + (h >> 12) % 2);
  c.LogType = kind == kCircular ? almLOG_TYPE_CIRCULAR : almLOG_TYPE_LINEAR;
  return c;
}

/*
 * Writer w's record i: 16 bytes naming it (a word of its own, the writer, the
 * index, the length), then bytes that follow from the run's seed, so that the
 * test knows any record a writer may have placed, acknowledged or not.
 */
std::string WriterBody(uint64_t seed, uint32_t writer, uint32_t index) {
  const uint64_t h = Mix(seed * 1000003u + writer * 7919u + index);
  // The checkpointer's are small: they go into the space the log keeps for checkpoints.
  const uint32_t size = writer == kCheckpointer ? 16 + h % 100 : h % 8 == 0 ? 3000 + (h >> 8) % 3000 : 16 + (h >> 8) % 700;
  std::string body = VariedBytes(h, size);
  const uint32_t id[4] = {kBodyMagic, writer, index, size};
  std::memcpy(body.data(), id, sizeof id);
  return body;
}

// The writer and index a record names; false when it names none.
bool BodyId(const std::string &body, uint32_t *writer, uint32_t *index) {
  uint32_t id[4];
  if (body.size() < sizeof id) return false;
  std::memcpy(id, body.data(), sizeof id);
  *writer = id[1];
  *index = id[2];
  return id[0] == kBodyMagic && id[3] == body.size();
}

ReturnCode WriteBody(hlgHandle h, const std::string &body, uint32_t flags, LSN *lsn) {
  const void *address = body.data();
  const uint32_t length = static_cast<uint32_t>(body.size());
  return hlgWriteLogRecord(h, 1, &address, &length, flags, 0, lsn);
}

// Writes a record, again after a short pause while the log is full (the checkpointer frees it); its result.
ReturnCode WriteRetrying(hlgHandle h, const std::string &body, uint32_t flags, LSN *lsn) {
  ReturnCode rc = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    rc = WriteBody(h, body, flags, lsn);
    if (rc != hrcE_LOG_FULL) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return rc;
}

/*
 * Writers first .. first + count - 1, one thread each, in this process: each
 * writes its records, forcing most of them, and acknowledges each once the
 * log returned it ("w <writer> <index> <LSN> f|u"). 0 when every one wrote all.
 */
int RunWriters(const char *root, uint64_t seed, uint32_t first, uint32_t count, uint32_t records) {
  std::vector<int> results(count, 0);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      const uint32_t writer = first + t;
      hlgHandle h = nullptr;
      if (hlgInitialise(kLoggerQM, root, &h) != 0) {
        results[t] = 20;
        return;
      }
      std::mt19937_64 random(Mix(seed + writer));
      for (uint32_t i = 0; i < records && results[t] == 0; ++i) {
        const bool forced = random() % 100 < 70;
        LSN lsn{};
        const ReturnCode rc = WriteRetrying(h, WriterBody(seed, writer, i), forced ? hlgWRITE_FORCE : 0, &lsn);
        if (!Written(rc)) {
          std::fprintf(stderr, "writer %u record %u: %08x\n", writer, i, rc);
          results[t] = 21;
          break;
        }
        HelperAck("w " + std::to_string(writer) + " " + std::to_string(i) + " " + Hex(hlgLSNValue(lsn)) +
                  (forced ? " f" : " u"));
      }
      if (hlgTerminate(h) != 0 && results[t] == 0) results[t] = 22;
    });
  }
  for (std::thread &t : threads) t.join();
  for (int r : results)
    if (r != 0) return r;
  return 0;
}

// argv: root, seed, first writer, writer count, records: the writers of another process of the queue manager.
KJM_CHILD(log_writer_process) {
  return RunWriters(argv[1], std::strtoull(argv[2], nullptr, 10), static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                    static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                    static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)));
}

/*
 * argv: root, log directory, program directory, seed, kind. Starts the log
 * ("start <next LSN>"), runs kProcesses processes of kThreads writers (this
 * one and siblings) and a checkpointer that now and then forces a record of
 * its own and moves the restart point to it ("w 999 <k> <LSN> f", then
 * "restart <LSN>"), pausing at times so that the log fills and secondary
 * extents are added; stops the log at the end ("stop").
 */
KJM_CHILD(log_many_writers) {
  const char *root = argv[1];
  const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  const auto kind = static_cast<LogKind>(std::strtoul(argv[5], nullptr, 10));
  HelperCloseAckPipeOnExec();
  if (!JoinQueueManagerForLog(root)) return 10;
  LogConfig c = ManyConfig(seed, kind);
  ReturnCode rc = hlgStartLog(kLoggerQM, root, argv[2], argv[3], &c);
  if (rc != 0) {
    std::fprintf(stderr, "log start: %08x\n", rc);
    return 11;
  }
  hlgHandle h = nullptr;
  LSN next{};
  if (hlgInitialise(kLoggerQM, root, &h) != 0 || !Written(hlgQueryLogRestartLSN(h, hlgRESTART_NEXT, &next))) return 12;
  HelperAck("start " + Hex(hlgLSNValue(next)));
  std::vector<pid_t> siblings;
  for (uint32_t p = 1; p < kProcesses; ++p)
    siblings.push_back(HelperStartSibling("log_writer_process", {root, argv[4], std::to_string(p * kThreads),
                                                                 std::to_string(kThreads), std::to_string(kRecords)}));
  std::atomic<bool> done{false};
  int checkpointer = 0;
  std::thread checkpoints([&] {
    std::mt19937_64 random(Mix(seed ^ 0xC4EC));
    for (uint32_t k = 0; !done.load(); ++k) {
      LSN lsn{};
      rc = WriteRetrying(h, WriterBody(seed, kCheckpointer, k), hlgWRITE_FORCE | hlgWRITE_MARGIN, &lsn);
      if (!Written(rc)) {
        checkpointer = 30;
        break;
      }
      HelperAck("w " + std::to_string(kCheckpointer) + " " + std::to_string(k) + " " + Hex(hlgLSNValue(lsn)) + " f");
      if (!Written(hlgSetLogRestartLSN(h, &lsn, hlgRESTART_CHECKPOINT))) {
        checkpointer = 31;
        break;
      }
      HelperAck("restart " + Hex(hlgLSNValue(lsn)));
      const uint64_t pause = random() % 10;
      std::this_thread::sleep_for(std::chrono::microseconds(pause < 8 ? 150 * pause : 3000));
    }
  });
  int result = RunWriters(root, seed, 0, kThreads, kRecords);
  for (pid_t pid : siblings) {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      result = result != 0 ? result : 13;
  }
  done = true;
  checkpoints.join();
  if (result == 0) result = checkpointer;
  if (result != 0) return result;
  if (hlgTerminate(h) != 0 || hlgStopLog(kLoggerQM, root) != 0) return 14;
  HelperAck("stop");
  return 0;
}

// ---- the test's side ----

// What the queue manager acknowledged in one run of many writers.
struct ManyModel {
  struct Acked {
    uint64_t lsn;
    bool forced;
  };
  uint64_t seed = 0;
  LogConfig config{};
  std::map<std::pair<uint32_t, uint32_t>, Acked> acked;  // by writer and index
  std::set<uint64_t> restartPoints{kFirstLSN};            // set, or about to be set
  uint64_t lastForced = 0;                               // the highest LSN of a forced record acknowledged
  bool stopped = false;
  size_t acks = 0;
  std::string failure;

  void Ack(const std::string &line) {
    ++acks;
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "w") {
      uint32_t writer = 0, index = 0;
      uint64_t at = 0;
      std::string forced;
      in >> writer >> index >> std::hex >> at >> forced;
      acked[{writer, index}] = {at, forced == "f"};
      if (forced == "f") lastForced = std::max(lastForced, at);
      // The checkpointer may set its restart point here before it can say so.
      if (writer == kCheckpointer) restartPoints.insert(at);
    } else if (kind == "restart") {
      uint64_t at = 0;
      in >> std::hex >> at;
      restartPoints.insert(at);
    } else if (kind == "stop") {
      stopped = true;
    } else if (kind != "start" && failure.empty()) {
      failure = "an acknowledgement no writer makes: " + line;
    }
  }

  /*
   * The files against the acknowledgements: every record from the restart
   * point on is one a writer wrote, at the LSN it was given, each writer's in
   * its order; every record acknowledged before the last forced one
   * acknowledged (forcing writes everything before it) is there. A log that
   * starts consistent holds nothing written after its start, or, stopped
   * cleanly, every record acknowledged.
   */
  std::string Check(const LogScan &s, bool consistent) const {
    if (restartPoints.count(s.restart) == 0) return "the restart point " + Hex(s.restart) + " is none the run set";
    std::map<uint32_t, uint32_t> next;
    std::set<uint64_t> found;
    for (const ScannedRecord &r : s.records) {
      uint32_t writer = 0, index = 0;
      if (!BodyId(r.body, &writer, &index) || r.body != WriterBody(seed, writer, index))
        return "the record at " + Hex(r.lsn) + " is none a writer wrote";
      auto it = acked.find({writer, index});
      if (it != acked.end() && it->second.lsn != r.lsn)
        return "record " + std::to_string(index) + " of writer " + std::to_string(writer) + " lies at " + Hex(r.lsn) +
               ", not at " + Hex(it->second.lsn);
      auto n = next.find(writer);
      if (n != next.end() && index != n->second)
        return "writer " + std::to_string(writer) + "'s record " + std::to_string(index) + " at " + Hex(r.lsn) +
               " follows its record " + std::to_string(n->second - 1);
      next[writer] = index + 1;
      found.insert(r.lsn);
    }
    // Consistent with records written after the start: the stop ran to its end, with every record.
    const bool all = consistent && !s.records.empty();
    for (const auto &[id, a] : acked) {
      if (a.lsn < s.restart) continue;
      const bool required = all || stopped || a.lsn <= lastForced;
      if (required && found.count(a.lsn) == 0)
        return "record " + std::to_string(id.second) + " of writer " + std::to_string(id.first) + " at " + Hex(a.lsn) +
               (a.forced ? " was forced" : " lies before a forced record") + " but is not on disk (" + s.Text() + ")";
    }
    return "";
  }
};

class ManyWritersCrash : public LogCrashTest {
 protected:
  enum Mode { kPowerCut, kKill };

  void SetUp() override {
    LogCrashTest::SetUp();
    if (IsSkipped()) return;
    // Many writers fill a small log at times: each write that finds it full reports so, and waits for the checkpointer.
    AllowFfst("HL006009");
    expectedCalls_ = 400;
    expectedAcks_ = kProcesses * kThreads * kRecords + 40;
    mkdir(path("exits").c_str(), 0770);
    exitPrograms_ = Programs("exit", ProgramDir() + "akjhasmx");
  }

  // A program directory of the test's own: the writer given, the staged formatter and the sample archive exit.
  std::string Programs(const std::string &name, const std::string &writer) {
    const std::string dir = path("programs-" + name + "/");
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(symlink(writer.c_str(), (dir + "akjhasmx").c_str()), 0);
    EXPECT_EQ(symlink((ProgramDir() + "akjharmx").c_str(), (dir + "akjharmx").c_str()), 0);
    EXPECT_EQ(symlink(KJM_SAMPLE_ARCHIVE_EXIT, (dir + "akjhexit").c_str()), 0);
    return dir;
  }

  // A new log of that kind; a linear one gets the archive exit in its control file, as creation gives none.
  std::string MakeLog(const LogConfig &c, LogKind kind) {
    if (hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()) != 0) return "the old log cannot be deleted";
    RemoveTree(path("exits/archive"));
    if (hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &c) != 0) return "no log can be created";
    if (kind != kLinearWithExit) return "";
    LFH copies[2];
    if (!ReadBothCopies(ControlFile(), copies)) return "the new control file cannot be read";
    const int fd = open(ControlFile().c_str(), O_WRONLY);
    bool ok = fd >= 0;
    for (int i = 0; ok && i < 2; ++i) {
      copies[i].hflag1 |= hlgLFH_USER_EXIT;
      ok = pwrite(fd, &copies[i], sizeof copies[i], i * 4096) == static_cast<ssize_t>(sizeof copies[i]);
    }
    if (fd >= 0) close(fd);
    return ok ? "" : "the archive exit cannot be set in the control file";
  }

  /*
   * One run: a fresh log of a random kind, the many writers in helpers with
   * the writer of that program directory, a cut at a random point (power cut:
   * the journal's cut; kill: SIGKILL to the group after a random number of
   * acknowledgements) or at a named crash point, then the checks.
   */
  std::string RunOnce(Mode mode, const std::string &writerPrograms, bool circularOnly, Tally *tally) {
    const uint64_t seed = random_();
    const LogKind kind = circularOnly || random_() % 3 != 0 ? kCircular : kLinearWithExit;
    ManyModel m;
    m.seed = seed;
    m.config = ManyConfig(seed, kind);
    programs_ = kind == kCircular ? writerPrograms : exitPrograms_;
    if (std::string made = MakeLog(m.config, kind); !made.empty()) return made;
    journal_.Prepare();
    const TreeSnapshot before = SnapshotTree(logs_ + "/QM1");
    CrashHelper::Environment env;
    if (mode == kPowerCut) env = journal_.Environment(0);
    const bool named = random_() % 5 == 0;
    std::string how = ArmCut(mode == kPowerCut, named, kCrashPoints, &env);
    const auto started = std::chrono::steady_clock::now();
    CrashHelper helper = CrashHelper::Start(
        "log_many_writers", {root(), logDir_, programs_, std::to_string(seed), std::to_string(kind)}, env);
    const size_t killAfter = mode == kKill && !named ? random_() % (expectedAcks_ + 1) : SIZE_MAX;
    if (killAfter != SIZE_MAX) how = "after " + std::to_string(killAfter) + " acknowledgements";
    std::string line;
    bool hung = false;
    if (killAfter == 0) helper.KillGroup();
    for (;;) {
      const auto left = kRunLimit - (std::chrono::steady_clock::now() - started);
      if (left <= std::chrono::milliseconds(0)) {
        hung = true;
        break;
      }
      if (!helper.NextAck(&line, std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
        hung = std::chrono::steady_clock::now() - started >= kRunLimit;
        break;
      }
      m.Ack(line);
      if (m.acks == killAfter) {
        const uint64_t dice = random_() % 10;
        if (dice >= 5) std::this_thread::sleep_for(std::chrono::microseconds(random_() % (dice >= 8 ? 3000 : 200)));
        helper.KillGroup();
      }
    }
    if (hung) helper.KillGroup();
    const int status = helper.Wait();
    ++tally->runs;
    const std::string where = " [seed " + std::to_string(seed) + ", " + (kind == kCircular ? "circular" : "linear") +
                              " log, " + (how.empty() ? "not cut" : "cut " + how) + ", " + std::to_string(m.acks) +
                              " acknowledgements]";
    if (hung) return "the run hung: no end within " + std::to_string(kRunLimit.count()) + " seconds" + where;
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      std::ostringstream o;
      o << "the workload ended with status " << std::hex << status << where;
      return o.str();
    }
    if (!m.failure.empty()) return m.failure + where;
    SettleRun(killed, named, mode == kPowerCut, before, m.acks, tally);
    RunExpectation e;
    e.config = m.config;
    e.stopped = m.stopped;
    e.check = [&m](const LogScan &scan, bool consistent) { return m.Check(scan, consistent); };
    bool pending = false;
    const std::string failure = RestartAndCheck(e, &pending);
    if (pending) ++tally->pending;
    return failure.empty() ? failure : failure + where;
  }

  // Runs until n runs were cut, each checked; stops at the first failure.
  void RunMany(Mode mode, int n) {
    Tally tally;
    for (int guard = 0; tally.cut < n && guard < 4 * n + 10 && !HasFatalFailure(); ++guard) {
      const std::string failure = RunOnce(mode, ProgramDir(), false, &tally);
      ASSERT_EQ(failure, "") << "run " << tally.runs << " of seed " << seed_ << " (KJM_CRASH_SEED=" << seed_
                             << " repeats the series)";
    }
    EXPECT_GE(tally.cut, n) << tally.Text();
    std::printf("%s\n", tally.Text().c_str());
  }

  std::string exitPrograms_;
};

TEST_F(ManyWritersCrash, EveryForcedRecordOfManyWritersSurvivesPowerCutsAtRandomPoints) { RunMany(kPowerCut, Runs()); }

TEST_F(ManyWritersCrash, EveryForcedRecordOfManyWritersSurvivesKillsAtRandomPoints) { RunMany(kKill, Runs()); }

// A writer built from the log's own code with one sync left out loses
// forced records, or the files a restart needs, at some power cut: the
// harness must show it for each of the syncs that records made in an extent
// added at run time rely on, and for the one sync of a group of page writes.
struct OmittedSync {
  const char *name;  // the variant's directory (tests/CMakeLists.txt)
  const char *sync;
};
constexpr OmittedSync kOmittedSyncs[] = {
    {"directory_sync", "the sync of the extent directory after an extent is made at run time"},
    {"synchronous_writes", "the synchronous writes of an extent made at run time"},
    {"group_sync", "the one sync of a group of page writes"},
};
constexpr int kVariantRuns = 300;

TEST_F(ManyWritersCrash, AWriterWithoutOneOfItsSyncsIsCaught) {
  for (const OmittedSync &v : kOmittedSyncs) {
    SCOPED_TRACE(v.sync);
    const std::string programs = Programs(v.name, std::string(KJM_LOG_VARIANTS_DIR) + "/" + v.name + "/bin/akjhasmx");
    Tally tally;
    std::string caught;
    for (int run = 0; run < kVariantRuns && caught.empty() && !HasFatalFailure(); ++run)
      caught = RunOnce(kPowerCut, programs, true, &tally);
    EXPECT_NE(caught, "") << "no power cut showed the missing sync: " << tally.Text();
    std::printf("without %s, caught after %d runs: %s\n", v.sync, tally.runs, caught.c_str());
  }
  // A restart over what such a writer left may find its log damaged in any way, and report it.
  for (const std::string &probe : FfstProbes()) AllowFfst(probe);
}

}  // namespace
}  // namespace kjmtest
