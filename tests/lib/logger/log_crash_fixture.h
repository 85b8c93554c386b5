/*
 * The base of the tests that cut the power of a queue manager writing its
 * log, or kill it, and start the log again on what is left (log_crash_test,
 * log_many_writers_crash_test): the log in memory where the machine has a
 * tmpfs, the durable-write journal of its tree, the log read straight from
 * its files as the recovery read will read it, the log's own recovery over
 * it, and the start, stop and second start that must find the same log.
 *
 * What a run acknowledged is the test's own model: RestartAndCheck takes the
 * check of the files against it as a function.
 */
#ifndef KJM_LOG_CRASH_FIXTURE_H
#define KJM_LOG_CRASH_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crash_helper.h"
#include "crash_points.h"
#include "durable_files.h"
#include "durable_image.h"
#include "log_writer_fixture.h"

namespace kjmtest {

constexpr uint64_t kFirstLSN = hlgPAGE_HEADER;

inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Bytes that vary: a torn sector of a repeated word could pass the pages' XOR checksum.
inline std::string VariedBytes(uint64_t seed, size_t size) {
  std::string body(size, '\0');
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t word = Mix(seed + at);
    std::memcpy(body.data() + at, &word, std::min<size_t>(8, size - at));
  }
  return body;
}

// The LSN that follows a record of bytes (its header included) placed from lsn.
inline uint64_t NextLSN(uint64_t lsn, uint64_t bytes) {
  for (;;) {
    const uint64_t offset = lsn % hlgPAGE_SIZE;
    const uint64_t room = hlgPAGE_DATA_END - offset;
    if (bytes < room) return lsn + bytes;
    bytes -= room;
    lsn = lsn - offset + hlgPAGE_SIZE + hlgPAGE_HEADER;
  }
}

inline std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIx64, v);
  return text;
}

inline bool Written(ReturnCode rc) { return rc == 0 || rc == hrcW_LOG_GETTING_FULL; }

struct ScannedRecord {
  uint64_t lsn;
  std::string body;
};

// The log as the recovery read will find it: from the control file's restart point on.
struct LogScan {
  std::string failure;
  uint64_t restart = 0;
  uint64_t end = 0;  // the LSN after the last whole record
  std::vector<ScannedRecord> records;

  std::string Text() const {
    std::string t = failure.empty() ? "" : failure + ": ";
    t += std::to_string(records.size()) + " records from " + Hex(restart) + " to " + Hex(end) + " (";
    for (const ScannedRecord &r : records) t += Hex(r.lsn) + " ";
    return t + ")";
  }

  bool operator==(const LogScan &o) const {
    if (failure != o.failure || restart != o.restart || end != o.end || records.size() != o.records.size()) return false;
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i].lsn != o.records[i].lsn || records[i].body != o.records[i].body) return false;
    return true;
  }
};

inline bool ValidFor(const LogPage &page, uint64_t pageStart) {
  if (page.used == 0 || page.used > hlgPAGE_DATA) return false;
  if (hlgLSNValue(page.pageLSN) != pageStart + hlgPAGE_HEADER + page.used - 1) return false;
  LogPage copy = page;
  return sqlpgsum(&copy) == page.checksum;
}

// What a run must find when the log starts again.
struct RunExpectation {
  LogConfig config{};
  // The last acknowledgement was a clean stop: the start must find the log consistent.
  bool stopped = false;
  /*
   * The files against what the run acknowledged; "" when they hold.
   * consistent: the start found the log stopped cleanly (every record placed
   * before the stop is on disk).
   */
  std::function<std::string(const LogScan &, bool consistent)> check;
};

class LogCrashTest : public LogRunTest {
 protected:
  void SetUp() override {
    LogRunTest::SetUp();
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the durable image and the crash points are built only with KJM_CRASH_POINTS";
#endif
    // The log lives in memory where the machine has a tmpfs: a simulated cut
    // never needs the disk, and its syncs then cost nothing.
    char logs[] = "/dev/shm/kjmlog.XXXXXX";
    logs_ = mkdtemp(logs) != nullptr ? logs : root() + "/log";
    logDir_ = logs_ + "/QM1/";
    mkdir(logDir_.c_str(), 0770);
    journal_ = DurableJournal(path("journal"), logs_ + "/QM1");
    seed_ = kjmtest::CrashSeed();
    random_.seed(seed_);
    programs_ = ProgramDir();
  }

  void TearDown() override {
    if (logs_.rfind("/dev/shm/", 0) == 0 && std::getenv("KJM_KEEP_ROOT") == nullptr) RemoveTree(logs_);
    LogRunTest::TearDown();
  }

  ReturnCode StartFrom(LogConfig *c) {
    return hlgStartLog(kLoggerQM, root().c_str(), logDir_.c_str(), programs_.c_str(), c);
  }

  // After processes of the queue manager died: its shared resources are made
  // anew, as a queue manager's start after a crash makes them.
  void RenewQueueManager() {
    ASSERT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    labpSessionAnchor = nullptr;
    ASSERT_EQ(xcsTerminate(subpool_, xcsTERM_DESTROY), 0u);
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, kLoggerQM, root().c_str(), &subpool_), 0u);
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, root().c_str(), kLoggerQM, kLoggerQM, zapSTATUS_STARTING, &anchor_), 0u);
  }

  LogScan ScanLog() const {
    LogScan s;
    LFH l;
    if (!ReadHeader(ControlFile(), &l)) {
      s.failure = "no valid copy of the control file";
      return s;
    }
    const uint64_t base = hlgLSNValue(l.baselsn);
    const uint64_t extent = uint64_t{l.logsize} * hlgPAGE_SIZE;
    s.restart = hlgLSNValue(l.minbufflsn);
    if (extent == 0 || l.FileCount == 0 || l.FileCount > hlgMAX_EXTENTS || s.restart < base ||
        s.restart >= base + extent * l.FileCount) {
      s.failure = "the control file's restart point " + Hex(s.restart) + " lies outside its extents";
      return s;
    }
    std::string stream;
    std::vector<std::pair<size_t, uint64_t>> pieces;  // stream offset, LSN there
    const uint64_t d = s.restart - base;
    uint32_t page = static_cast<uint32_t>(d % extent / hlgPAGE_SIZE);
    size_t skip = d % hlgPAGE_SIZE >= hlgPAGE_HEADER ? d % hlgPAGE_SIZE - hlgPAGE_HEADER : 0;
    bool more = true;
    for (uint32_t slot = static_cast<uint32_t>(d / extent); more && slot < l.FileCount; ++slot, page = 0) {
      const std::string file = Extent(l.Extents[slot].ExtNum);
      XHDR h;
      if (!ReadHeader(file, &h)) {
        s.failure = "no valid header in extent " + std::to_string(l.Extents[slot].ExtNum) + " of slot " +
                    std::to_string(slot);
        return s;
      }
      bool headerChecked = false;
      for (; more && page < h.ExtSize; ++page) {
        const uint64_t start = base + slot * extent + uint64_t{page} * hlgPAGE_SIZE;
        // The page of this place, or its newer copy one position on (for an
        // extent's last page, the page after it).
        LogPage best{};
        bool found = false;
        for (uint32_t at : {page, page + 1}) {
          LogPage p;
          if (at <= h.ExtSize && ReadPage(file, at, &p) && ValidFor(p, start) && (!found || p.used > best.used)) {
            best = p;
            found = true;
          }
        }
        if (!found) {
          more = false;
          break;
        }
        if (!headerChecked && hlgLSNValue(h.firstlsn) != base + slot * extent) {
          s.failure = "extent " + std::to_string(h.ExtNum) + " holds pages of LSN " + Hex(start) +
                      " but its header says it begins at " + Hex(hlgLSNValue(h.firstlsn));
          return s;
        }
        headerChecked = true;
        if (skip > best.used) {
          s.failure = "the restart point " + Hex(s.restart) + " lies beyond the data of its page";
          return s;
        }
        pieces.emplace_back(stream.size(), start + hlgPAGE_HEADER + skip);
        stream.append(reinterpret_cast<const char *>(best.data) + skip, best.used - skip);
        skip = 0;
        if (best.used < hlgPAGE_DATA) more = false;
      }
    }
    auto lsn_at = [&](size_t offset) {
      size_t k = 0;
      while (k + 1 < pieces.size() && pieces[k + 1].first <= offset) ++k;
      return pieces[k].second + (offset - pieces[k].first);
    };
    s.end = s.restart;
    for (size_t at = 0; at + sizeof(HLRH) <= stream.size();) {
      HLRH header;
      std::memcpy(&header, stream.data() + at, sizeof header);
      if (std::memcmp(header.Eyecatcher, hlgHLRH_EYE, 4) != 0 || header.Version != hlgHLRH_VERSION ||
          header.lrecsize < sizeof header || at + header.lrecsize > stream.size())
        break;
      const uint64_t lsn = lsn_at(at);
      s.records.push_back({lsn, stream.substr(at + sizeof header, header.lrecsize - sizeof header)});
      s.end = NextLSN(lsn, header.lrecsize);
      at += header.lrecsize;
    }
    return s;
  }

  // The control file's extent table, for a failure's message.
  std::string LayoutText() const {
    LFH l;
    if (!ReadHeader(ControlFile(), &l)) return "no control file";
    std::string t = "base " + Hex(hlgLSNValue(l.baselsn)) + " head " + Hex(hlgLSNValue(l.headlsn)) + ", extents";
    for (uint32_t i = 0; i < l.FileCount && i < hlgMAX_EXTENTS; ++i) {
      XHDR h;
      const bool read = ReadHeader(Extent(l.Extents[i].ExtNum), &h);
      t += " " + std::to_string(l.Extents[i].ExtNum) + "@" + (read ? Hex(hlgLSNValue(h.firstlsn)) : "?");
    }
    return t;
  }

  /*
   * The log's own crash recovery over a log started with recovery pending:
   * the scan from the restart point must return what the test read from the
   * files (scan), each record with its LSN and bytes, up to the same end, and
   * the log then takes a forced record there. expected: the log as it must lie
   * after that. "" when every check holds.
   */
  std::string Recover(const LogScan &scan, LogScan *expected) {
    hlgHandle h = Attach();
    if (h == nullptr) return "no handle after the start with recovery pending";
    std::string failure;
    LSN restart{};
    if (!Written(hlgQueryLogRestartLSN(h, hlgRESTART_CHECKPOINT, &restart)) || hlgLSNValue(restart) != scan.restart)
      failure = "the log's restart point is not the control file's " + Hex(scan.restart);
    ReturnCode rc = failure.empty() ? hlgScanLogBegin(h, restart, 0) : 0;
    if (failure.empty() && rc != 0) failure = "the recovery scan could not begin: " + Hex(rc);
    if (failure.empty()) {
      std::vector<char> buffer(16000);
      size_t k = 0;
      for (;; ++k) {
        LSN lsn{};
        rc = hlgScanLogRecord(h, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, &lsn);
        if (rc != 0) break;
        if (k >= scan.records.size()) {
          failure = "recovery found a record at " + Hex(hlgLSNValue(lsn)) + " after the last one in the files";
          break;
        }
        const ScannedRecord &r = scan.records[k];
        if (hlgLSNValue(lsn) != r.lsn || std::memcmp(buffer.data(), r.body.data(), r.body.size()) != 0) {
          failure = "recovery read " + Hex(hlgLSNValue(lsn)) + " where the files hold the record at " + Hex(r.lsn);
          break;
        }
      }
      if (failure.empty() && rc != hrcI_END_OF_LOG) failure = "the recovery scan ended with " + Hex(rc);
      if (failure.empty() && k != scan.records.size())
        failure = "recovery ended after " + std::to_string(k) + " records, the files hold " +
                  std::to_string(scan.records.size()) + " (the next at " + Hex(scan.records[k].lsn) + "; " +
                  LayoutText() + ")";
      hlgScanLogEnd(h);
    }
    if (failure.empty()) {
      // With the margin, as the checkpoint that follows a queue manager's
      // recovery: a log cut while it was full starts full.
      const std::string body = "after recovery";
      const void *address = body.data();
      const uint32_t length = static_cast<uint32_t>(body.size());
      LSN lsn{};
      if (const ReturnCode w = hlgWriteLogRecord(h, 1, &address, &length, hlgWRITE_FORCE | hlgWRITE_MARGIN, 0, &lsn);
          !Written(w))
        failure = "no record can be written after recovery: " + Hex(w) + " (" + LayoutText() + ")";
      else if (hlgLSNValue(lsn) != scan.end)
        failure = "after recovery the next record went to " + Hex(hlgLSNValue(lsn)) + ", not to the end " + Hex(scan.end);
      expected->records.push_back({scan.end, body});
      expected->end = NextLSN(scan.end, sizeof(HLRH) + body.size());
    }
    hlgTerminate(h);
    return failure;
  }

  /*
   * Starts the log as a queue manager's start after the cut does, checks it,
   * runs its crash recovery when the start left it pending (and the restart
   * point is a record's), or else writes a record after the end the clean
   * start positioned it at, stops it, starts and checks it again. "" when
   * every check holds.
   */
  std::string RestartAndCheck(const RunExpectation &run, bool *recoveryPending) {
    LogConfig c = run.config;
    const ReturnCode first = StartFrom(&c);
    if (first != 0 && first != hrcI_CRASH_REC_REQUIRED) {
      std::ostringstream o;
      o << "the start after the cut failed with " << std::hex << first;
      return o.str();
    }
    *recoveryPending = first != 0;
    if (run.stopped && first != 0) {
      Stop();
      return "a log stopped cleanly starts with crash recovery pending";
    }
    const LogScan scan = ScanLog();
    std::string failure = scan.failure.empty() ? run.check(scan, first == 0) : scan.failure;
    LogScan expected = scan;
    // A scan begins at a record: over a log with none from its restart point on, recovery waits for one.
    const bool recovered = failure.empty() && first != 0 && !scan.records.empty() && scan.records[0].lsn == scan.restart;
    if (recovered) failure = Recover(scan, &expected);
    if (failure.empty() && first == 0) {
      // Positioned at its end: the next record follows the last one on disk.
      hlgHandle h = Attach();
      LSN next{}, lsn{};
      const std::string body = "after the restart";
      const void *address = body.data();
      const uint32_t length = static_cast<uint32_t>(body.size());
      if (h == nullptr || !Written(hlgQueryLogRestartLSN(h, hlgRESTART_NEXT, &next)) ||
          !Written(hlgWriteLogRecord(h, 1, &address, &length, hlgWRITE_FORCE | hlgWRITE_MARGIN, 0, &lsn)))
        failure = "no record can be written after a clean start";
      else if (hlgLSNValue(next) != scan.end || hlgLSNValue(lsn) != scan.end)
        failure = "the start put the next record at " + Hex(hlgLSNValue(lsn)) + ", not at the end " + Hex(scan.end);
      if (h != nullptr) hlgTerminate(h);
      expected.records.push_back({scan.end, body});
      expected.end = NextLSN(scan.end, sizeof(HLRH) + body.size());
    }
    const ReturnCode stopped = Stop();
    if (failure.empty() && stopped != 0) failure = "the stop after the restart failed";
    if (!failure.empty()) return failure;
    // A second start finds the same log; after recovery, stopped cleanly.
    c = run.config;
    const ReturnCode second = StartFrom(&c);
    const LogScan again = ScanLog();
    Stop();
    if (second != (recovered ? 0u : first)) return "the second start answered " + Hex(second);
    if (!(again == expected))
      return "the second start found another log than the first: " + again.Text() + " instead of " + expected.Text();
    return "";
  }

  // The runs of a series, for its closing line and a failure's message.
  struct Tally {
    int runs = 0, cut = 0, completed = 0, pending = 0, crashPoints = 0;
    size_t kept = 0, lost = 0, torn = 0;
    std::string Text() const {
      std::ostringstream o;
      o << runs << " runs: " << cut << " cut, " << completed << " ran to their end, " << crashPoints
        << " at named crash points, " << pending << " started with recovery pending; calls not durable: " << kept
        << " kept, " << lost << " lost, " << torn << " torn";
      return o.str();
    }
  };

  /*
   * Arms a run's cut in its helper's environment: at one of the named crash
   * points, or, for a power cut, at a random file call of those a whole run
   * makes. What it armed, for messages ("" for a kill the test makes itself).
   */
  template <size_t N>
  std::string ArmCut(bool powerCut, bool named, const char *const (&points)[N], CrashHelper::Environment *env) {
    if (named) {
      const std::string point = points[random_() % N];
      env->emplace_back(xcsCRASH_POINT_VARIABLE, point);
      env->emplace_back(xcsCRASH_GROUP_VARIABLE, "1");
      return "at the crash point " + point;
    }
    if (!powerCut) return "";
    const std::string cut = std::to_string(1 + random_() % (expectedCalls_ + 1));
    env->emplace_back(xcsDURABLE_CUT_VARIABLE, cut);
    return "at call " + cut;
  }

  /*
   * What the end of a run leaves for its checks: a run that was cut is made
   * the image of a power cut (when it was one) and the queue manager's
   * resources are made anew, as its next start makes them; a run that went
   * to its end calibrates the random cut points of the next ones.
   */
  void SettleRun(bool killed, bool named, bool powerCut, const TreeSnapshot &before, size_t acks, Tally *tally) {
    if (killed) {
      ++tally->cut;
      if (named) ++tally->crashPoints;
      if (powerCut) {
        const CutSummary summary = journal_.ApplyPowerCut(before, random_);
        tally->kept += summary.kept;
        tally->lost += summary.lost;
        tally->torn += summary.torn;
      }
      RenewQueueManager();
    } else {
      ++tally->completed;
      if (powerCut && !named) expectedCalls_ = std::max(expectedCalls_, journal_.Recorded());
      if (!powerCut) expectedAcks_ = std::max(expectedAcks_, acks);
    }
  }

  std::string logs_;
  std::string programs_;  // the program directory the log's starts use
  uint64_t expectedCalls_ = 150;  // file calls of a whole run, as far as seen
  size_t expectedAcks_ = 0;       // acknowledgements of a whole run, as far as seen
  DurableJournal journal_;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

}  // namespace kjmtest

#endif
