// Power cuts and kills of a queue manager that writes its log, at random
// points of a random workload: records written and forced, restart points
// moved (extents reclaimed and reused), secondary extents added, the log
// stopped and started again. After each cut the log is started again, read
// straight from its files and checked against what the queue manager had
// acknowledged; a second start must find the same.
//
// A simulated power cut rewrites the log's files to what the disk would
// keep (tests/crash/durable_image.h); a kill leaves them as the page cache
// has them. KJM_CRASH_RUNS=n makes each test run n of them (the suite runs
// a few dozen).
//
// What a start guarantees today, and what is checked: after a clean stop the
// start positions the log at its end (the next record follows the last);
// after a cut the start finds a valid control file and every extent it
// lists and leaves crash recovery pending; from the control file's restart
// point the pages, read as the recovery read will read them (checksum, page
// LSN, the newer copy of a partial page one position on), hold every
// acknowledged forced record, each once, with its bytes, in order, and
// nothing that was not written. The recovery scan that finds and cuts the
// end itself, and writing after a cut, come with the log's reading.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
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

constexpr int kSuiteRuns = 20;
constexpr int kRecordsPerRun = 60;
constexpr uint64_t kDirtyControlSeed = 7;

// The log's points where a crash is most telling (log_writer.cpp, log_creation.cpp).
constexpr const char *kLogCrashPoints[] = {
    "logger-control-file-before-pages",       "logger-reused-extent-pages",
    "logger-pages-before-written-lsn",        "logger-extent-header-before-pages",
    "logger-extent-header-after-full-extent", "logger-control-file-before-extent-deletion",
    "logger-partial-page-beyond-written",     "logger-extent-formatted-before-table",
    "logger-extent-zeroed-before-formatted",  "logger-stop-before-consistent",
    "logger-group-full-page-written",         "logger-group-before-sync",
    "logger-group-synced",
};

int Runs() { return kjmtest::CrashRuns(kSuiteRuns); }

// Record i of a run: its length and bytes follow from the run's seed alone, so
// that the test knows even a record the queue manager never acknowledged.
std::string RecordBody(uint64_t seed, uint64_t i) {
  const uint64_t h = Mix(seed * 1000003u + i);
  return VariedBytes(h, h % 10 == 0 ? 4000 + (h >> 8) % 4000 : 1 + (h >> 8) % 1200);
}

LogConfig RunConfig(uint64_t seed) {
  const uint64_t h = Mix(seed);
  LogConfig c = almLogConfigDefaults;
  c.PrimaryFiles = static_cast<uint16_t>(3 + h % 2);
  c.SecondaryFiles = static_cast<uint16_t>((h >> 4) % 3);
  c.FilePages = static_cast<uint16_t>(4 + (h >> 8) % 5);
  c.BufferPages = static_cast<uint16_t>(4 + (h >> 12) % 5);
  c.LogType = almLOG_TYPE_CIRCULAR;
  return c;
}

// ---- the queue manager's side ----

ReturnCode WriteRecord(hlgHandle h, const std::string &body, uint64_t split, bool forced, LSN *lsn) {
  // One to three pieces, as the log manager hands over a header and its parts.
  const void *addresses[3];
  uint32_t lengths[3];
  const uint16_t pieces = static_cast<uint16_t>(1 + split % 3);
  size_t at = 0;
  for (uint16_t i = 0; i < pieces; ++i) {
    const size_t n = i + 1 == pieces ? body.size() - at : (body.size() - at) / 2;
    addresses[i] = body.data() + at;
    lengths[i] = static_cast<uint32_t>(n);
    at += n;
  }
  return hlgWriteLogRecord(h, pieces, addresses, lengths, forced ? hlgWRITE_FORCE : 0, 0, lsn);
}

// argv: root, log directory, seed, records. Acknowledges "start <next LSN>", "w <index> <LSN> <forced>",
// "restart <LSN>" and "stop", each once the log returned it.
KJM_CHILD(log_workload) {
  const char *root = argv[1];
  const std::string logDir = argv[2];
  const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
  const uint64_t records = std::strtoull(argv[4], nullptr, 10);
  if (!JoinQueueManagerForLog(root)) return 10;
  hlgHandle h = nullptr;
  auto start = [&] {
    LogConfig c = RunConfig(seed);
    const ReturnCode rc = hlgStartLog(kLoggerQM, root, logDir.c_str(), ProgramDir().c_str(), &c);
    if (rc != 0) {
      std::fprintf(stderr, "log start: %08x\n", rc);
      return false;
    }
    LSN next{};
    if (hlgInitialise(kLoggerQM, root, &h) != 0 || !Written(hlgQueryLogRestartLSN(h, hlgRESTART_NEXT, &next)))
      return false;
    HelperAck("start " + Hex(hlgLSNValue(next)));
    return true;
  };
  auto stop = [&] {
    if (hlgTerminate(h) != 0 || hlgStopLog(kLoggerQM, root) != 0) return false;
    HelperAck("stop");
    return true;
  };
  if (!start()) return 11;
  std::mt19937_64 random(Mix(seed ^ 0x5EEDu));
  LSN lastForced{}, restart{};
  uint64_t sinceForced = 0;
  for (uint64_t i = 0; i < records; ++i) {
    const uint64_t roll = random() % 100;
    if (roll < 3 && i > 0) {
      if (!stop() || !start()) return 12;
    } else if ((roll < 50 || i % 4 == 3) && sqlpclsn(&lastForced, &restart) > 0) {
      // Only a forced record's LSN: its extent is the writer's already.
      if (!Written(hlgSetLogRestartLSN(h, &lastForced, hlgRESTART_CHECKPOINT))) return 13;
      restart = lastForced;
      HelperAck("restart " + Hex(hlgLSNValue(restart)));
    }
    // Every few records one is forced and the restart point soon follows it,
    // as checkpoints follow commits: the log never fills.
    const bool forced = random() % 100 < 30 || ++sinceForced >= 6;
    if (forced) sinceForced = 0;
    LSN lsn{};
    const ReturnCode rc = WriteRecord(h, RecordBody(seed, i), random(), forced, &lsn);
    if (!Written(rc)) {
      std::fprintf(stderr, "record %" PRIu64 ": %08x\n", i, rc);
      return 14;
    }
    if (forced) lastForced = lsn;
    HelperAck("w " + std::to_string(i) + " " + Hex(hlgLSNValue(lsn)) + (forced ? " f" : " u"));
  }
  return stop() ? 0 : 15;
}

// The log of the run over a copy: small extents, a ring of eight pages.
LogConfig RunOverCopyConfig() {
  LogConfig c = almLogConfigDefaults;
  c.PrimaryFiles = 3;
  c.SecondaryFiles = 0;
  c.FilePages = 8;
  c.BufferPages = 8;
  return c;
}

const std::string &RunOverCopyBody(size_t i) {
  static const std::string bodies[] = {VariedBytes(1, 200), VariedBytes(2, 200), VariedBytes(3, 9000),
                                       VariedBytes(4, 50)};
  return bodies[i];
}

// argv: root, log directory. Records 0 and 1 forced into the first page (the
// second one's copy goes one position on), record 2 unforced across three
// pages, record 3 forced: one write of three pages from the first page's own
// position, over that copy.
KJM_CHILD(log_run_over_copy) {
  const char *root = argv[1];
  if (!JoinQueueManagerForLog(root)) return 10;
  LogConfig c = RunOverCopyConfig();
  if (hlgStartLog(kLoggerQM, root, argv[2], ProgramDir().c_str(), &c) != 0) return 11;
  hlgHandle h = nullptr;
  if (hlgInitialise(kLoggerQM, root, &h) != 0) return 12;
  for (size_t i = 0; i < 4; ++i) {
    LSN lsn{};
    if (!Written(WriteRecord(h, RunOverCopyBody(i), 0, i != 2, &lsn))) return 13;
    HelperAck("w " + std::to_string(i));
  }
  return hlgTerminate(h) == 0 && hlgStopLog(kLoggerQM, root) == 0 ? 0 : 14;
}

// The log of the rewrite at an extent's end: extents of four pages.
LogConfig LastPageConfig() {
  LogConfig c = RunOverCopyConfig();
  c.FilePages = 4;
  return c;
}

// Record 0 unforced up to the middle of page 3, the first extent's last page;
// records 1 and 2 forced there (page 3 written partial, then again), record 3
// forced across into the second extent.
const std::string &LastPageBody(size_t i) {
  static const std::string bodies[] = {VariedBytes(5, 3 * hlgPAGE_DATA + 500 - sizeof(HLRH)), VariedBytes(6, 200),
                                       VariedBytes(7, 200), VariedBytes(8, 5000)};
  return bodies[i];
}

// argv: root, log directory. Writes the four records, acknowledging each.
KJM_CHILD(log_last_page_rewrite) {
  const char *root = argv[1];
  if (!JoinQueueManagerForLog(root)) return 10;
  LogConfig c = LastPageConfig();
  if (hlgStartLog(kLoggerQM, root, argv[2], ProgramDir().c_str(), &c) != 0) return 11;
  hlgHandle h = nullptr;
  if (hlgInitialise(kLoggerQM, root, &h) != 0) return 12;
  for (size_t i = 0; i < 4; ++i) {
    LSN lsn{};
    if (!Written(WriteRecord(h, LastPageBody(i), 0, i != 0, &lsn))) return 13;
    HelperAck("w " + std::to_string(i));
  }
  return hlgTerminate(h) == 0 && hlgStopLog(kLoggerQM, root) == 0 ? 0 : 14;
}

// argv: root, log directory. Record 0 forced, a clean stop and start, record
// 1 unforced, the restart point moved (the control file is dirty), record 2
// forced: the writer writes the control file, then the pages.
KJM_CHILD(log_dirty_control) {
  const char *root = argv[1];
  if (!JoinQueueManagerForLog(root)) return 10;
  hlgHandle h = nullptr;
  LSN first{};
  for (int session = 0; session < 2; ++session) {
    LogConfig c = RunConfig(kDirtyControlSeed);
    if (hlgStartLog(kLoggerQM, root, argv[2], ProgramDir().c_str(), &c) != 0) return 11;
    LSN next{};
    if (hlgInitialise(kLoggerQM, root, &h) != 0 || !Written(hlgQueryLogRestartLSN(h, hlgRESTART_NEXT, &next))) return 12;
    HelperAck("start " + Hex(hlgLSNValue(next)));
    if (session == 1) break;
    if (!Written(WriteRecord(h, RecordBody(kDirtyControlSeed, 0), 0, true, &first))) return 13;
    HelperAck("w 0 " + Hex(hlgLSNValue(first)) + " f");
    if (hlgTerminate(h) != 0 || hlgStopLog(kLoggerQM, root) != 0) return 14;
    HelperAck("stop");
  }
  LSN lsn{};
  if (!Written(WriteRecord(h, RecordBody(kDirtyControlSeed, 1), 0, false, &lsn))) return 15;
  HelperAck("w 1 " + Hex(hlgLSNValue(lsn)) + " u");
  if (!Written(hlgSetLogRestartLSN(h, &first, hlgRESTART_CHECKPOINT))) return 16;
  HelperAck("restart " + Hex(hlgLSNValue(first)));
  WriteRecord(h, RecordBody(kDirtyControlSeed, 2), 0, true, &lsn);
  return 17;  // the crash point comes first
}

// The rounds that fill a page written partial before. A case: pages per
// extent, the page that fills (N), how often it was written partial before
// (once: its newest copy lies in its own position; twice: one position on).
struct FillCase {
  uint16_t pages;
  uint32_t page;
  uint32_t partials;
};
constexpr FillCase kFillCases[] = {{8, 0, 1}, {8, 0, 2}, {4, 2, 1}, {4, 2, 2}};

LogConfig FillConfig(const FillCase &f) {
  LogConfig c = RunOverCopyConfig();
  c.FilePages = f.pages;
  return c;
}

/*
 * Record i of a case: record 0 unforced up to about 500 bytes into page N;
 * records 1 .. partials forced there (page N written partial); then forced:
 * one that fills page N and begins page N+1 (the round that writes the two,
 * N+1 one position beyond its own), a small one (N+1 written in its own
 * position, over the copy of N there), and one that fills N+1 and begins
 * N+2 (at an extent's end: into the next extent).
 */
std::string FillBody(const FillCase &f, uint64_t i) {
  const uint64_t h = Mix(f.page * 10 + f.partials) + i;
  if (i == 0) return VariedBytes(h, f.page * hlgPAGE_DATA + 500 - sizeof(HLRH));
  if (i <= f.partials || i == f.partials + 2) return VariedBytes(h, 200);
  return VariedBytes(h, i == f.partials + 1 ? 4000 : 5000);
}

uint64_t FillRecords(const FillCase &f) { return f.partials + 4; }

// argv: root, log directory, case index, records to write. Acknowledges as
// log_workload does; stops the log at the end.
KJM_CHILD(log_fill_round) {
  const char *root = argv[1];
  const FillCase &f = kFillCases[std::strtoul(argv[3], nullptr, 10)];
  const uint64_t records = std::strtoull(argv[4], nullptr, 10);
  if (!JoinQueueManagerForLog(root)) return 10;
  LogConfig c = FillConfig(f);
  if (hlgStartLog(kLoggerQM, root, argv[2], ProgramDir().c_str(), &c) != 0) return 11;
  hlgHandle h = nullptr;
  LSN next{};
  if (hlgInitialise(kLoggerQM, root, &h) != 0 || !Written(hlgQueryLogRestartLSN(h, hlgRESTART_NEXT, &next))) return 12;
  HelperAck("start " + Hex(hlgLSNValue(next)));
  for (uint64_t i = 0; i < records; ++i) {
    LSN lsn{};
    if (!Written(WriteRecord(h, FillBody(f, i), 0, i != 0, &lsn))) return 13;
    HelperAck("w " + std::to_string(i) + " " + Hex(hlgLSNValue(lsn)) + (i != 0 ? " f" : " u"));
  }
  if (hlgTerminate(h) != 0 || hlgStopLog(kLoggerQM, root) != 0) return 14;
  HelperAck("stop");
  return 0;
}

// ---- the test's side ----

// What the queue manager acknowledged in one run.
struct LogModel {
  uint64_t seed = 0;
  // The body of record i and the log's configuration: the random workload's unless a scripted run sets its own.
  std::function<std::string(uint64_t)> body;
  LogConfig config{};
  std::string Body(uint64_t i) const { return body ? body(i) : RecordBody(seed, i); }
  std::vector<uint64_t> lsn;  // of each acknowledged record, by index
  size_t durable = 0;         // records 0 .. durable - 1 were forced or stopped
  size_t atLastStop = 0;      // records when the log last stopped cleanly
  std::set<uint64_t> restartPoints{kFirstLSN};  // set, or about to be set
  uint64_t next = kFirstLSN;  // the LSN the next record must get
  bool stopped = false;       // the last acknowledgement is a clean stop
  size_t acks = 0;
  std::string failure;

  std::string transcript;     // the acknowledgements, for a failure's message

  void Ack(const std::string &line) {
    ++acks;
    transcript += (transcript.empty() ? "" : "; ") + line;
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "start") {
      uint64_t at = 0;
      in >> std::hex >> at;
      if (at != next && failure.empty())
        failure = "a start after a clean stop put the next record at " + Hex(at) + " instead of " + Hex(next);
      stopped = false;
    } else if (kind == "w") {
      size_t i = 0;
      uint64_t at = 0;
      std::string forced;
      in >> i >> std::hex >> at >> forced;
      if ((i != lsn.size() || at != next) && failure.empty())
        failure = "record " + std::to_string(i) + " got LSN " + Hex(at) + ", not the next one " + Hex(next);
      lsn.push_back(at);
      next = NextLSN(at, sizeof(HLRH) + Body(i).size());
      if (forced == "f") {
        durable = lsn.size();
        // The queue manager may set its restart point here before it can say so.
        restartPoints.insert(at);
      }
    } else if (kind == "restart") {
      uint64_t at = 0;
      in >> std::hex >> at;
      restartPoints.insert(at);
    } else if (kind == "stop") {
      durable = atLastStop = lsn.size();
      stopped = true;
    }
  }
};

class LogCrash : public LogCrashTest {
 protected:
  enum Mode { kPowerCut, kKill };

  void SetUp() override {
    LogCrashTest::SetUp();
    expectedAcks_ = kRecordsPerRun + 10;
  }

  // The log on disk against what was acknowledged; "" when it holds. *total: the records on disk with those before the restart point.
  static std::string Check(const LogModel &m, const LogScan &s, size_t durable, size_t *total) {
    if (!s.failure.empty()) return s.failure;
    if (m.restartPoints.count(s.restart) == 0) return "the restart point " + Hex(s.restart) + " is none the run set";
    size_t first = 0;
    if (s.restart != kFirstLSN) {
      while (first < m.lsn.size() && m.lsn[first] != s.restart) ++first;
      if (first == m.lsn.size()) return "the restart point " + Hex(s.restart) + " is no record's";
    }
    for (size_t k = 0; k < s.records.size(); ++k) {
      const size_t i = first + k;
      if (i > m.lsn.size()) return "record " + std::to_string(i) + " lies on disk but was never written";
      if (s.records[k].body != m.Body(i))
        return "the record at " + Hex(s.records[k].lsn) + " is not record " + std::to_string(i) + " as written";
      if (i < m.lsn.size() && s.records[k].lsn != m.lsn[i])
        return "record " + std::to_string(i) + " lies at " + Hex(s.records[k].lsn) + ", not at " + Hex(m.lsn[i]);
    }
    *total = first + s.records.size();
    if (first + s.records.size() < durable)
      return "records " + std::to_string(first + s.records.size()) + " to " + std::to_string(durable - 1) +
             " were forced or stopped but are not on disk (" + std::to_string(s.records.size()) +
             " records from the restart point " + Hex(s.restart) + ")";
    return "";
  }

  /*
   * What the start after a run must find of the model: from a start with
   * recovery pending, everything forced or stopped; from a consistent one
   * the records of its last stop (a stop that ended without its
   * acknowledgement stopped with every record), as no page is written after
   * a start before the control file says it is not consistent.
   */
  static RunExpectation Expect(const LogModel &m) {
    RunExpectation e;
    e.config = m.config;
    e.stopped = m.stopped;
    e.check = [&m](const LogScan &scan, bool consistent) {
      size_t total = 0;
      std::string failure = Check(m, scan, consistent ? m.atLastStop : m.durable, &total);
      if (failure.empty() && consistent && total != m.atLastStop && total != m.lsn.size())
        failure = "a log that starts consistent holds " + std::to_string(total) + " records, not the " +
                  std::to_string(m.atLastStop) + " of its last stop";
      return failure;
    };
    return e;
  }

  /*
   * One run: a fresh log, the workload in a helper, a cut at a random point
   * (power cut: the journal's cut; kill: SIGKILL to the group after a random
   * number of acknowledgements), or at a named crash point, then the checks.
   */
  std::string RunOnce(Mode mode, const std::string &skip, Tally *tally) {
    const uint64_t seed = random_();
    LogModel m;
    m.seed = seed;
    m.config = RunConfig(seed);
    if (hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()) != 0) return "the old log cannot be deleted";
    LogConfig c = RunConfig(seed);
    if (hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &c) != 0) return "no log can be created";
    journal_.Prepare();
    const TreeSnapshot before = SnapshotTree(logs_ + "/QM1");
    CrashHelper::Environment env;
    if (mode == kPowerCut) env = journal_.Environment(0, skip);
    const bool named = random_() % 4 == 0;
    std::string how = ArmCut(mode == kPowerCut, named, kLogCrashPoints, &env);
    CrashHelper helper = CrashHelper::Start(
        "log_workload", {root(), logDir_, std::to_string(seed), std::to_string(kRecordsPerRun)}, env);
    const size_t killAfter = mode == kKill && !named ? random_() % (expectedAcks_ + 1) : SIZE_MAX;
    if (killAfter != SIZE_MAX) how = "after " + std::to_string(killAfter) + " acknowledgements";
    std::string line;
    if (killAfter == 0) helper.KillGroup();
    while (helper.NextAck(&line)) {
      m.Ack(line);
      if (m.acks == killAfter) {
        // Somewhere in what follows the acknowledgement: at once, while the
        // next record is placed or forced, or later, while the log stops,
        // starts or its writer writes.
        const uint64_t dice = random_() % 10;
        if (dice >= 5) std::this_thread::sleep_for(std::chrono::microseconds(random_() % (dice >= 8 ? 3000 : 200)));
        helper.KillGroup();
      }
    }
    const int status = helper.Wait();
    ++tally->runs;
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      std::ostringstream o;
      o << "the workload ended with status " << std::hex << status;
      return o.str();
    }
    if (!m.failure.empty()) return m.failure + " [seed " + std::to_string(seed) + "; acknowledged: " + m.transcript + "]";
    SettleRun(killed, named, mode == kPowerCut, before, m.acks, tally);
    bool pending = false;
    const std::string failure = RestartAndCheck(Expect(m), &pending);
    if (pending) ++tally->pending;
    if (failure.empty()) return failure;
    return failure + " [seed " + std::to_string(seed) + ", " + (killed ? "cut " + how : "not cut") + ", " +
           std::to_string(m.acks) + " acknowledgements, " + std::to_string(m.lsn.size()) + " records, " +
           (pending ? "recovery pending" : "started consistent") + "; acknowledged: " + m.transcript + "]";
  }

  // Runs until n runs were cut, each checked; stops at the first failure.
  void RunMany(Mode mode, int n) {
    Tally tally;
    for (int guard = 0; tally.cut < n && guard < 4 * n + 10 && !HasFatalFailure(); ++guard) {
      const std::string failure = RunOnce(mode, "", &tally);
      ASSERT_EQ(failure, "") << "run " << tally.runs << " of seed " << seed_ << " (KJM_CRASH_SEED=" << seed_
                             << " repeats the series)";
    }
    EXPECT_GE(tally.cut, n) << tally.Text();
    std::printf("%s\n", tally.Text().c_str());
  }

  /*
   * A scripted helper's run over a new log with the journal armed (cut 0:
   * never cut); the records it acknowledged, the log as the run found it in
   * *before.
   */
  size_t RunScripted(const std::string &child, LogConfig c, uint64_t cut, TreeSnapshot *before) {
    EXPECT_EQ(hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()), 0u);
    EXPECT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &c), 0u);
    journal_.Prepare();
    *before = SnapshotTree(logs_ + "/QM1");
    CrashHelper helper = CrashHelper::Start(child, {root(), logDir_}, journal_.Environment(cut));
    size_t acks = 0;
    std::string line;
    while (helper.NextAck(&line)) ++acks;
    const int status = helper.Wait();
    if (cut == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    RenewQueueManager();
    return acks;
  }

};

TEST_F(LogCrash, EveryForcedRecordSurvivesPowerCutsAtRandomPoints) { RunMany(kPowerCut, Runs()); }

TEST_F(LogCrash, EveryForcedRecordSurvivesKillsAtRandomPoints) { RunMany(kKill, Runs()); }

TEST_F(LogCrash, AWriteTornOverTheCopyOfAPartialPageLeavesItsForcedRecords) {
  auto run = [&](uint64_t cut, TreeSnapshot *before) {
    return RunScripted("log_run_over_copy", RunOverCopyConfig(), cut, before);
  };
  // Uncut, the run shows the call to cut at: the write of several pages over
  // the copy's position (the first page's own position plus one).
  TreeSnapshot before;
  ASSERT_EQ(run(0, &before), 4u);
  const uint64_t copyAt = hlgEXTENT_HEADER_BYTES + hlgPAGE_SIZE;
  uint64_t cut = 0;
  for (const JournalEntry &e : journal_.Records())
    if (e.kind == xcsDR_WRITE && e.length > hlgPAGE_SIZE && e.value <= copyAt && copyAt < e.value + e.length)
      cut = e.sequence;
  ASSERT_NE(cut, 0u) << "no write of pages over the copy";
  ASSERT_EQ(run(cut, &before), 3u) << "cut in the write for record 3";
  std::mt19937_64 random(seed_);
  for (int replay = 0; replay < 100; ++replay) {
    SCOPED_TRACE(replay);
    journal_.ApplyPowerCut(before, random);
    const LogScan scan = ScanLog();
    ASSERT_EQ(scan.failure, "");
    ASSERT_GE(scan.records.size(), 2u) << "the forced records 0 and 1 were lost";
    for (size_t i = 0; i < scan.records.size(); ++i) EXPECT_TRUE(scan.records[i].body == RunOverCopyBody(i)) << i;
  }
}

TEST_F(LogCrash, APartialLastPageOfAnExtentRewrittenAndTornLeavesItsForcedRecords) {
  auto run = [&](uint64_t cut, TreeSnapshot *before) {
    return RunScripted("log_last_page_rewrite", LastPageConfig(), cut, before);
  };
  // Uncut, the run shows the writes to cut in: every write of the first
  // extent's last page, or of the place after it, once the page was written partial.
  TreeSnapshot before;
  ASSERT_EQ(run(0, &before), 4u);
  const uint64_t lastAt = hlgEXTENT_HEADER_BYTES + 3 * hlgPAGE_SIZE;
  std::vector<uint64_t> cuts;
  uint64_t firstExtent = 0;
  bool writtenPartial = false;
  for (const JournalEntry &e : journal_.Records()) {
    if (e.kind != xcsDR_WRITE || e.value + e.length <= lastAt || e.value > lastAt + hlgPAGE_SIZE) continue;
    if (firstExtent == 0) firstExtent = e.inode;
    if (e.inode != firstExtent) continue;
    if (writtenPartial) cuts.push_back(e.sequence);
    writtenPartial = true;
  }
  ASSERT_FALSE(cuts.empty()) << "the last page was never written again";
  std::mt19937_64 random(seed_);
  for (uint64_t cut : cuts) {
    SCOPED_TRACE("cut at call " + std::to_string(cut));
    const size_t acks = run(cut, &before);
    // Every record acknowledged was forced (record 0 with record 1).
    for (int replay = 0; replay < 50 && !HasFatalFailure(); ++replay) {
      SCOPED_TRACE(replay);
      journal_.ApplyPowerCut(before, random);
      const LogScan scan = ScanLog();
      ASSERT_EQ(scan.failure, "");
      ASSERT_GE(scan.records.size(), acks) << "forced records were lost";
      for (size_t i = 0; i < scan.records.size(); ++i) EXPECT_TRUE(scan.records[i].body == LastPageBody(i)) << i;
    }
  }
}

/*
 * The round that fills a page written partial before writes that page in its
 * own position and the next page one position beyond its own, which holds an
 * older copy of the full page, with one sync for both (the full page first
 * in the position after its own when its newest copy lay in its own). A
 * clean stop right after it leaves that layout for the start to read; a
 * power cut at each write and sync from that round on (the group's writes
 * torn at random) must leave every forced record, found by the test's
 * reading of the files and by the log's own recovery alike, and the log
 * must go on after it. In an extent's middle and at its end, where the next
 * page is the extent's last and its copy lies past the extent.
 */
TEST_F(LogCrash, TheRoundThatFillsAPageWritesTheNextOneBeyondItsOwnWithOneSyncAndSurvivesCutsAtEachWrite) {
  std::mt19937_64 random(seed_);
  for (size_t index = 0; index < std::size(kFillCases) && !HasFatalFailure(); ++index) {
    const FillCase &f = kFillCases[index];
    SCOPED_TRACE("page " + std::to_string(f.page) + " of extents of " + std::to_string(f.pages) + " pages, written " +
                 std::to_string(f.partials) + " times before it fills");
    auto run = [&](uint64_t records, uint64_t cut, TreeSnapshot *before, LogModel *m) {
      m->seed = index;
      m->config = FillConfig(f);
      m->body = [&f](uint64_t i) { return FillBody(f, i); };
      LogConfig c = FillConfig(f);
      EXPECT_EQ(hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()), 0u);
      EXPECT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &c), 0u);
      journal_.Prepare();
      *before = SnapshotTree(logs_ + "/QM1");
      CrashHelper helper = CrashHelper::Start(
          "log_fill_round", {root(), logDir_, std::to_string(index), std::to_string(records)}, journal_.Environment(cut));
      std::string line;
      while (helper.NextAck(&line)) m->Ack(line);
      const int status = helper.Wait();
      if (cut == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      EXPECT_EQ(m->failure, "") << m->transcript;
      RenewQueueManager();
    };
    // Stopped right after the round: the next page's only copy lies beyond its own.
    TreeSnapshot before;
    {
      LogModel m;
      run(f.partials + 2, 0, &before, &m);
      LogPage own, beyond;
      ASSERT_TRUE(ReadPage(Extent(0), f.page + 1, &own) && ReadPage(Extent(0), f.page + 2, &beyond));
      EXPECT_TRUE(ValidFor(own, uint64_t{f.page} * hlgPAGE_SIZE)) << "the next page's own position holds a copy of the full one";
      EXPECT_TRUE(ValidFor(beyond, uint64_t{f.page + 1} * hlgPAGE_SIZE)) << "the next page lies one position beyond its own";
      bool pending = false;
      EXPECT_EQ(RestartAndCheck(Expect(m), &pending), "");
      EXPECT_FALSE(pending);
    }
    LogModel whole;
    run(FillRecords(f), 0, &before, &whole);
    // The round shows in the journal: two writes of an extent through a
    // descriptor without O_DSYNC, then one sync. Its writes and its sync, and
    // the writes and syncs of the next rounds, are the points to cut at.
    const std::vector<JournalEntry> records = journal_.Records();
    std::vector<uint64_t> cuts;
    size_t groupWrites = 0, groupSyncs = 0, after = 0;
    for (const JournalEntry &e : records) {
      if (e.kind != xcsDR_WRITE && e.kind != xcsDR_SYNC) continue;
      const bool plain = e.kind == xcsDR_WRITE && (e.flags & xcsDRF_DSYNC) == 0 && e.length == hlgPAGE_SIZE;
      if (plain) ++groupWrites;
      if (e.kind == xcsDR_SYNC && groupWrites > groupSyncs * 2) ++groupSyncs;
      if (groupWrites > 0 && (groupSyncs == 0 || after++ < 6)) cuts.push_back(e.sequence);
    }
    ASSERT_GE(groupWrites, 2u) << "no round wrote two pages with one sync";
    ASSERT_GE(groupSyncs, 1u);
    // Each cut replayed a few times (KJM_CRASH_RUNS raises it): the group's writes torn or kept at random.
    const int replays = std::max(2, Runs() / 8);
    for (uint64_t cut : cuts) {
      SCOPED_TRACE("cut at call " + std::to_string(cut));
      LogModel m;
      run(FillRecords(f), cut, &before, &m);
      for (int replay = 0; replay < replays && !HasFatalFailure(); ++replay) {
        SCOPED_TRACE(replay);
        journal_.ApplyPowerCut(before, random);
        bool pending = false;
        ASSERT_EQ(RestartAndCheck(Expect(m), &pending), "") << m.transcript;
      }
    }
  }
}

TEST_F(LogCrash, AControlFileWrittenWhileTheLogRunsIsNeverTakenForAConsistentOne) {
  LogConfig c = RunConfig(kDirtyControlSeed);
  ASSERT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &c), 0u);
  CrashHelper helper = CrashHelper::Start("log_dirty_control", {root(), logDir_},
                                          {{xcsCRASH_POINT_VARIABLE, "logger-dirty-control-file-before-pages"},
                                           {xcsCRASH_GROUP_VARIABLE, "1"}});
  LogModel m;
  m.seed = kDirtyControlSeed;
  m.config = RunConfig(kDirtyControlSeed);
  std::string line;
  while (helper.NextAck(&line)) m.Ack(line);
  const int status = helper.Wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << ": " << m.transcript;
  ASSERT_EQ(m.lsn.size(), 2u) << m.transcript;
  RenewQueueManager();
  bool pending = false;
  // Record 1 was placed, not written: a start that took the log for consistent would put record 2 after it, over nothing.
  EXPECT_EQ(RestartAndCheck(Expect(m), &pending), "");
  EXPECT_TRUE(pending);
}

TEST_F(LogCrash, AWriterThatSkipsTheSyncOfItsPagesIsCaught) {
  // The extents' O_DSYNC ignored: the pages a forced record waited for may be
  // lost, and extent headers may disagree with the control file, which the
  // space release reports.
  AllowFfst("HL086204");
  Tally tally;
  std::string caught;
  for (int run = 0; run < 200 && caught.empty() && !HasFatalFailure(); ++run) caught = RunOnce(kPowerCut, "S*.LOG", &tally);
  EXPECT_NE(caught, "") << "no power cut showed the missing sync: " << tally.Text();
  std::printf("caught after %d runs: %s\n", tally.runs, caught.c_str());
  // A restart over what such a writer left may find its log damaged in any way, and report it.
  for (const std::string &probe : FfstProbes()) AllowFfst(probe);
}

}  // namespace
}  // namespace kjmtest
