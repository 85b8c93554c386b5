// The log running with its writer process: start, forced and unforced
// records, several writing processes, extents filling, stop and restart,
// the debug start, a write failure, a request served once however the
// writer saw it, and the order of the control file and
// the pages of a reused extent across a crash.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "log_writer_fixture.h"
#include "async_process_slots.h"
#include "crash_points.h"
#include "processes.h"
#include "shared_memory_sets.h"

namespace kjmtest {
namespace {

class LogWriter : public LogRunTest {};

std::string Body(int process, int n, size_t size = 40) {
  std::string b = "p" + std::to_string(process) + "-r" + std::to_string(n) + ":";
  b.resize(size, static_cast<char>('a' + n % 26));
  return b;
}

// In a child: starts the test's log (circular, extents of 4 pages) as the process that runs it.
ReturnCode StartLogInChild(const char *root, uint16_t primary, uint16_t buffers) {
  LogConfig c = almLogConfigDefaults;
  c.PrimaryFiles = primary;
  c.SecondaryFiles = 0;
  c.FilePages = 4;
  c.BufferPages = buffers;
  const std::string logDir = std::string(root) + "/log/QM1/";
  return hlgStartLog(kLoggerQM, root, logDir.c_str(), ProgramDir().c_str(), &c);
}

TEST_F(LogWriter, ForcedRecordMakesEarlierUnforcedOnesDurableAndARestartAppendsToTheLastPage) {
  LogConfig c = Config();
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  EXPECT_EQ(c.BufferPages, 4u);
  EXPECT_EQ(c.PrimaryFiles, 3u);
  hlgHandle h = Attach();
  ASSERT_NE(h, nullptr);
  LSN first, second, third;
  ASSERT_EQ(Write(h, Body(0, 1), 0, &first), 0u);
  ASSERT_EQ(Write(h, Body(0, 2), 0, &second), 0u);
  EXPECT_EQ(hlgLSNValue(first), 14u) << "the first record of a new log";
  EXPECT_EQ(hlgLSNValue(second), 14u + 20 + 40);
  EXPECT_TRUE(RecordsOnDisk().empty()) << "unforced records wait in the ring";
  // Forcing up to the first one writes the second as well: everything placed before the call.
  ASSERT_EQ(hlgForceLog(h, &first), 0u);
  ASSERT_EQ(RecordsOnDisk().size(), 2u);
  const LSN beyond = hlgMakeLSN(hlgLSNValue(second) + 4096);
  EXPECT_EQ(hlgForceLog(h, &beyond), static_cast<ReturnCode>(hrcE_BAD_PARAMETER)) << "a record never placed";
  ASSERT_EQ(Write(h, Body(0, 3), hlgWRITE_FORCE, &third), 0u);
  std::vector<DiskRecord> disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), 3u);
  EXPECT_EQ(disk[0].lsn, hlgLSNValue(first));
  EXPECT_EQ(disk[2].lsn, hlgLSNValue(third));
  EXPECT_EQ(disk[1].body, Body(0, 2));
  LFH running;
  ASSERT_TRUE(ReadHeader(ControlFile(), &running));
  EXPECT_EQ(running.hflag1 & hlgLFH_CONSISTENT, 0u) << "not consistent once pages were written";
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);

  LFH stopped;
  ASSERT_TRUE(ReadHeader(ControlFile(), &stopped));
  EXPECT_EQ(stopped.hflag1 & hlgLFH_CONSISTENT, hlgLFH_CONSISTENT);
  EXPECT_EQ(hlgLSNValue(stopped.nextlsn), hlgLSNValue(third) + 60);

  // A restart continues in the partial last page.
  LogConfig again = Config();
  ASSERT_EQ(Start(&again), 0u);
  h = Attach();
  ASSERT_NE(h, nullptr);
  LSN fourth;
  ASSERT_EQ(Write(h, Body(0, 4), hlgWRITE_FORCE, &fourth), 0u);
  EXPECT_EQ(hlgLSNValue(fourth), hlgLSNValue(stopped.nextlsn));
  disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), 4u);
  EXPECT_EQ(disk[3].body, Body(0, 4));
  EXPECT_EQ(disk[3].lsn, hlgLSNValue(fourth)) << "in the same page, right behind the others";
  // The newest copy of a partial page may lie one position beyond its own.
  ASSERT_EQ(Write(h, Body(0, 5), hlgWRITE_FORCE), 0u);
  ASSERT_EQ(Write(h, Body(0, 6), hlgWRITE_FORCE), 0u);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  ASSERT_EQ(Start(&again), 0u);
  h = Attach();
  ASSERT_EQ(Write(h, Body(0, 7), hlgWRITE_FORCE), 0u);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(disk[i].body, Body(0, i + 1)) << i;
}

// Writers argv[2] .. argv[2]+argv[4]-1, one thread of this process each, with its own handle.
KJM_CHILD(forcer) {
  const int first = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const int threads = std::atoi(argv[4]);
  std::vector<int> results(threads, -1);
  auto writer = [&](int t) {
    const int me = first + t;
    hlgHandle h = nullptr;
    if (hlgInitialise(kLoggerQM, argv[1], &h) != 0) {
      results[t] = 10;
      return;
    }
    for (int n = 0; n < count; ++n) {
      const std::string body = Body(me, n, 30 + (n * 7) % 200);
      const void *address = body.data();
      const uint32_t length = static_cast<uint32_t>(body.size());
      LSN lsn;
      // Every third record is forced: half of them as they are written, half afterwards
      // through hlgForceLog, the way a commit forces once it has let its locks go.
      const bool forced = n % 3 == 2, later = forced && n % 2 == 1;
      if (hlgWriteLogRecord(h, 1, &address, &length, forced && !later ? hlgWRITE_FORCE : 0, 0, &lsn) != 0) {
        results[t] = 11;
        return;
      }
      if (later && hlgForceLog(h, &lsn) != 0) {
        results[t] = 15;
        return;
      }
      if (forced) {
        // Forced: the written LSN covers at least the record's first and last data bytes.
        LSN last;
        sqlpalsn(&lsn, length + 20 - 1, &last);
        if (sqlpclsn(&h->Dbcb->WrittenLSN, &last) < 0) {
          results[t] = 12;
          return;
        }
      }
    }
    const std::string closing = "end" + std::to_string(me);
    const void *address = closing.data();
    const uint32_t length = static_cast<uint32_t>(closing.size());
    LSN lsn;
    if (hlgWriteLogRecord(h, 1, &address, &length, hlgWRITE_FORCE, 0, &lsn) != 0) {
      results[t] = 13;
      return;
    }
    results[t] = hlgTerminate(h) == 0 ? 0 : 14;
  };
  ChildSignal("attached");
  if (threads == 1) {
    writer(0);
  } else {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(writer, t);
    for (std::thread &t : running) t.join();
  }
  for (int r : results)
    if (r != 0) return r;
  return 0;
}

// Several processes, and several threads of one process (whose thread numbers
// are those of the writer process's threads too), each forcing records.
TEST_F(LogWriter, SeveralWritersForceRecordsThatAreAllOnDiskWhenTheyReturn) {
  struct Case {
    int Processes, Threads, Records;
  };
  for (const Case k : {Case{4, 1, 60}, Case{1, 8, 40}}) {
    SCOPED_TRACE(std::to_string(k.Processes) + " processes of " + std::to_string(k.Threads) + " threads");
    LogConfig c = Config(3, 2, 16, 8);
    Create(c);
    ASSERT_EQ(Start(&c), 0u);
    std::vector<Child> children;
    for (int p = 0; p < k.Processes; ++p)
      children.push_back(Child::Start("forcer", {root(), std::to_string(p * k.Threads), std::to_string(k.Records),
                                                 std::to_string(k.Threads)}));
    for (Child &child : children) {
      const int status = child.Wait();
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const int writers = k.Processes * k.Threads;
    std::map<int, int> seen, ends;
    uint64_t previous = 0;
    for (const DiskRecord &r : RecordsOnDisk()) {
      EXPECT_GT(r.lsn, previous);
      previous = r.lsn;
      if (r.body.rfind("end", 0) == 0) {
        ++ends[std::atoi(r.body.c_str() + 3)];
        continue;
      }
      const int p = std::atoi(r.body.c_str() + 1);
      const int n = std::atoi(r.body.c_str() + r.body.find("-r") + 2);
      EXPECT_EQ(r.body, Body(p, n, r.body.size())) << "a record is never torn or interleaved";
      EXPECT_EQ(n, seen[p]) << "one writer's records in its order";
      ++seen[p];
    }
    for (int w = 0; w < writers; ++w) {
      EXPECT_EQ(seen[w], k.Records) << w;
      EXPECT_EQ(ends[w], 1) << "each writer's last forced record";
    }
    ASSERT_EQ(Stop(), 0u);
    ASSERT_EQ(hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()), 0u);
  }
}

// A writer that dies: the stop of the log notices it instead of waiting for
// ever, ends with a failure, and leaves the log for the next start's recovery,
// which finds every record forced before the death; a forcing caller meanwhile
// finds the log damaged instead of waiting for a write that never comes.
TEST_F(LogWriter, StopOfALogWhoseWriterDiedEndsWithAFailureAndTheNextStartRecovers) {
  // The stop reports the writer's end once in the engine and once at the interface.
  ExpectFfst("HL094128");
  ExpectFfst("HL001002");
  LogConfig c = Config();
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  ASSERT_NE(h, nullptr);
  std::vector<uint64_t> forced;
  for (int i = 0; i < 3; ++i) {
    LSN lsn;
    ASSERT_EQ(Write(h, Body(0, i), hlgWRITE_FORCE, &lsn), 0u);
    forced.push_back(hlgLSNValue(lsn));
  }
  ASSERT_EQ(Write(h, Body(0, 3), 0), 0u) << "placed, never written";
  const pid_t writer = h->ProcessAnchor->WriterPid;
  ASSERT_GT(writer, 0);
  ASSERT_EQ(kill(writer, SIGKILL), 0);
  EXPECT_EQ(Write(h, Body(0, 4), hlgWRITE_FORCE), static_cast<ReturnCode>(hrcE_LOG_DAMAGED));
  EXPECT_EQ(hlgTerminate(h), 0u);
  EXPECT_EQ(Stop(), static_cast<ReturnCode>(hrcE_UNEXPECTED_ERROR));

  LFH l;
  ASSERT_TRUE(ReadHeader(ControlFile(), &l));
  EXPECT_EQ(l.hflag1 & hlgLFH_CONSISTENT, 0u) << "left for recovery";
  LogConfig again = Config();
  ASSERT_EQ(Start(&again), static_cast<ReturnCode>(hrcI_CRASH_REC_REQUIRED));
  h = Attach();
  ASSERT_NE(h, nullptr);
  LSN restart;
  ASSERT_TRUE(hlgQueryLogRestartLSN(h, hlgRESTART_CHECKPOINT, &restart) == 0);
  ASSERT_EQ(hlgScanLogBegin(h, restart, 0), 0u);
  std::vector<uint64_t> found;
  char buffer[512];
  for (;;) {
    LSN lsn;
    const ReturnCode rc = hlgScanLogRecord(h, buffer, sizeof buffer, 0, &lsn);
    if (rc != 0) {
      EXPECT_EQ(rc, static_cast<ReturnCode>(hrcI_END_OF_LOG));
      break;
    }
    found.push_back(hlgLSNValue(lsn));
  }
  EXPECT_EQ(hlgScanLogEnd(h), 0u);
  ASSERT_GE(found.size(), forced.size());
  EXPECT_EQ(std::vector<uint64_t>(found.begin(), found.begin() + 3), forced);
  EXPECT_EQ(Write(h, Body(0, 5), hlgWRITE_FORCE), 0u) << "the log goes on after its recovery";
  EXPECT_EQ(hlgTerminate(h), 0u);
  EXPECT_EQ(Stop(), 0u);
}

// An unforced record that wraps the ring asks the writer for the pages but
// does not wait for them: its caller may hold a queue's mutex, and every
// connection of the queue would otherwise wait a disk round behind it. The
// writer is stopped while the records go round the ring; a watchdog lets it
// go on should a write wait after all, which the test then sees as records
// already on disk. Once the writer runs again every record is written, in
// order.
TEST_F(LogWriter, AnUnforcedRecordThatWrapsTheRingDoesNotWaitForTheWriter) {
  LogConfig c = Config(3, 0, 16, 8);
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  ASSERT_NE(h, nullptr);
  SQLPDBCB *dbcb = h->Dbcb;
  const uint32_t ringPages = dbcb->RingPages;
  ASSERT_GE(ringPages, 4u);
  std::vector<std::string> bodies;
  // Two pages in at least, so that the record which wraps finds the ring's first pages free.
  for (int i = 0; bodies.empty() || (__atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE) < 2 && i < 64); ++i) {
    bodies.push_back(Body(0, i, 3000));
    ASSERT_EQ(Write(h, bodies.back(), hlgWRITE_FORCE), 0u);
  }
  const uint32_t start = __atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE);
  ASSERT_GE(start, 2u);
  const pid_t writer = h->ProcessAnchor->WriterPid;
  ASSERT_GT(writer, 0);
  ASSERT_EQ(kill(writer, SIGSTOP), 0);

  std::mutex m;
  std::condition_variable cv;
  bool placed = false, released = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return placed; })) {
      released = true;
      kill(writer, SIGCONT);
    }
  });
  // Round the ring from the page after the forced record's to the page before it: every
  // page reached is free, so nothing but the wrap could make a record wait.
  const std::string big(1000, 'w');
  LSN wrapping{};
  bool wrapped = false;
  uint32_t previous = start;
  for (int i = 1; i < 200; ++i) {
    const uint32_t current = __atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE);
    if (wrapped && current + 1 >= start) break;
    bodies.push_back(big + std::to_string(i));
    LSN lsn;
    ASSERT_EQ(Write(h, bodies.back(), 0, &lsn), 0u) << i;
    const uint32_t now = __atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE);
    if (!wrapped && now < previous) {
      wrapped = true;
      wrapping = lsn;
    }
    previous = now;
  }
  LSN written;
  {
    std::lock_guard<std::mutex> lock(m);
    placed = true;
    written = dbcb->WrittenLSN;
  }
  cv.notify_all();
  watchdog.join();
  if (!released) {
    ASSERT_EQ(kill(writer, SIGCONT), 0);
  }
  ASSERT_TRUE(wrapped) << "the records went round the ring";
  EXPECT_FALSE(released) << "a record waited for the stopped writer";
  EXPECT_LT(hlgLSNValue(written), hlgLSNValue(wrapping)) << "the wrapping record returned before it was written";

  bodies.push_back("last");
  ASSERT_EQ(Write(h, bodies.back(), hlgWRITE_FORCE), 0u);
  const std::vector<DiskRecord> disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(disk[i].body, bodies[i]) << i;
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
}

// A writer killed while it formats a secondary extent leaves a file that no
// log can use, with no header or one never marked formatted: the deletion of
// the log removes it with the rest, and a new log can be made in the directory.
TEST_F(LogWriter, AWriterKilledWhileItFormatsAnExtentLeavesNothingThatKeepsANewLogOut) {
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
  GTEST_SKIP() << "the crash points are built only with KJM_CRASH_POINTS";
#endif
  // The writer's death reaches the record writer that asked for the extent, and the stop.
  AllowFfst("HL006004");
  AllowFfst("HL094128");
  AllowFfst("HL001002");
  for (const char *point : {"logger-extent-created-before-header", "logger-extent-zeroed-before-formatted"}) {
    SCOPED_TRACE(point);
    LogConfig c = Config(2, 2, 4, 4);
    Create(c);
    setenv(xcsCRASH_POINT_VARIABLE, point, 1);
    const ReturnCode started = Start(&c);
    unsetenv(xcsCRASH_POINT_VARIABLE);
    ASSERT_EQ(started, 0u);
    hlgHandle h = Attach();
    ASSERT_NE(h, nullptr);
    // Nothing moves the restart point: the log fills and the writer adds an extent.
    ReturnCode rc = 0;
    for (int i = 0; i < 40 && rc == 0; ++i) rc = Write(h, Body(0, i, 2000), hlgWRITE_FORCE);
    EXPECT_NE(rc, 0u) << "the writer never formatted a secondary extent";
    EXPECT_EQ(hlgTerminate(h), 0u);
    EXPECT_NE(Stop(), 0u);
    EXPECT_TRUE(Exists(Extent(2))) << "the extent the writer was formatting";
    ASSERT_EQ(hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()), 0u);
    EXPECT_TRUE(Names(logDir_).empty());
    LogConfig fresh = Config(2, 2, 4, 4);
    ASSERT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &fresh), 0u);
    ASSERT_EQ(hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()), 0u);
  }
}

// The stop after the writer moved on to another extent, its last page full:
// the log is consistent, its last page whole, and the next start appends the
// next record on the page after it.
TEST_F(LogWriter, StopAfterTheWriterMovedToAnotherExtentWithAFullLastPageLeavesTheLogWhole) {
  LogConfig c = Config(3, 0, 4, 4);
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  // One record of exactly five pages: the first extent and the first page of the second.
  const std::string five(5 * hlgPAGE_DATA - sizeof(HLRH), 'f');
  LSN lsn;
  ASSERT_EQ(Write(h, five, hlgWRITE_FORCE, &lsn), 0u);
  EXPECT_EQ(h->Dbcb->CurrentSlot, 1u);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  LFH l;
  ASSERT_TRUE(ReadHeader(ControlFile(), &l));
  EXPECT_EQ(l.hflag1 & hlgLFH_CONSISTENT, hlgLFH_CONSISTENT);
  EXPECT_EQ(hlgLSNValue(l.nextlsn), 5u * hlgPAGE_SIZE + hlgPAGE_HEADER);
  LogPage last;
  ASSERT_TRUE(ReadPage(Extent(1), 0, &last));
  EXPECT_EQ(last.used, hlgPAGE_DATA);
  EXPECT_EQ(hlgLSNValue(last.pageLSN), 5u * hlgPAGE_SIZE - 5) << "the last data byte of the fifth page";

  LogConfig again = Config(3, 0, 4, 4);
  ASSERT_EQ(Start(&again), 0u);
  h = Attach();
  LSN next;
  ASSERT_EQ(Write(h, Body(0, 1), hlgWRITE_FORCE, &next), 0u);
  EXPECT_EQ(hlgLSNValue(next), 5u * hlgPAGE_SIZE + hlgPAGE_HEADER);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  const std::vector<DiskRecord> disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_TRUE(disk[0].body == five);
  EXPECT_EQ(disk[1].body, Body(0, 1));
}

TEST_F(LogWriter, FillingAnExtentMovesWritingToTheNextAndWritesItsHeader) {
  LogConfig c = Config(3, 0, 4, 4);
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  const std::string big(1000, 'x');
  // More than one extent of 4 pages (16312 record bytes), through a ring of 4 pages.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Write(h, big, 0), 0u) << i;
  ASSERT_EQ(Write(h, "last", hlgWRITE_FORCE), 0u);
  XHDR second;
  ASSERT_TRUE(ReadHeader(Extent(1), &second));
  EXPECT_EQ(hlgLSNValue(second.firstlsn), 4u * 4096u) << "the LSN of the extent's first byte";
  const std::vector<DiskRecord> disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), 21u);
  EXPECT_GT(disk.back().lsn, 4u * 4096u) << "the last record lies in the second extent";
  EXPECT_EQ(disk.back().body, "last");
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
}

// A checkpoint may name a record the writer has not written yet, in the
// extent a circular log reuses next, whose header still holds the first LSN
// of its last round: the head moves there once the pages are written.
TEST_F(LogWriter, ARestartPointOnAnUnwrittenRecordInTheReusedExtentMovesTheHead) {
  LogConfig c = Config(3, 0, 4, 32);
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  const std::string big(1000, 'r');
  LSN lsn{}, inSecond{};
  for (int i = 0; i < 36; ++i) {
    const ReturnCode rc = Write(h, big, hlgWRITE_FORCE, &lsn);
    ASSERT_TRUE(rc == 0 || rc == hrcW_LOG_GETTING_FULL) << i;
    if (i == 20) inSecond = lsn;
  }
  ASSERT_LT(hlgSetLogRestartLSN(h, &inSecond, hlgRESTART_CHECKPOINT), 0x20000000u);
  // Unforced, past the end of the third extent into the first one's new round.
  for (int i = 0; i < 14; ++i) {
    const ReturnCode rc = Write(h, big, 0, &lsn);
    ASSERT_TRUE(rc == 0 || rc == hrcW_LOG_GETTING_FULL) << i;
  }
  ASSERT_GE(hlgLSNValue(lsn), 12u * 4096u) << "the last record lies in the reused extent";
  ASSERT_LT(hlgSetLogRestartLSN(h, &lsn, hlgRESTART_CHECKPOINT), 0x20000000u);
  ASSERT_EQ(Write(h, "after", hlgWRITE_FORCE), 0u);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  LFH lfh;
  ASSERT_TRUE(ReadHeader(ControlFile(), &lfh));
  EXPECT_EQ(lfh.Extents[0].ExtNum, 0u) << "the extent the restart point lies in is first";
  EXPECT_EQ(hlgLSNValue(lfh.baselsn), 12u * 4096u);
}

TEST_F(LogWriter, AStopEndsWhenTheExtentHeadersLostTheWritesOfTheirFirstLSNs) {
  LogConfig c = Config(3, 0, 4, 4);
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  const std::string body(2000, 'h');
  LSN last{};
  for (int i = 0; i < 18; ++i) {
    const ReturnCode rc = Write(h, body, hlgWRITE_FORCE, &last);
    ASSERT_TRUE(rc == 0 || rc == hrcW_LOG_GETTING_FULL) << i;
  }
  ASSERT_GT(hlgLSNValue(last), 8u * 4096u) << "the records reach the third extent";
  ASSERT_LT(hlgSetLogRestartLSN(h, &last, hlgRESTART_CHECKPOINT), 0x20000000u);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  // Every extent's header as a disk that lost its later writes has it: the
  // head lies beyond the end each of them claims.
  for (uint32_t n = 0; n < 3; ++n) {
    XHDR copies[2];
    ASSERT_TRUE(ReadBothCopies(Extent(n), copies));
    const int fd = open(Extent(n).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (int k = 0; k < 2; ++k) {
      copies[k].firstlsn = hlgMakeLSN(0);
      ASSERT_EQ(pwrite(fd, &copies[k], sizeof copies[k], k * 4096), static_cast<ssize_t>(sizeof copies[k]));
    }
    close(fd);
  }
  c = Config(3, 0, 4, 4);
  ASSERT_EQ(Start(&c), 0u);
  // The space release at the stop sends no extent round more than once (and
  // reports space given back that was never taken).
  ExpectFfst("HL086204");
  EXPECT_EQ(Stop(), 0u);
}

TEST_F(LogWriter, UsersAttachOnlyWhileTheLogRuns) {
  hlgHandle h = nullptr;
  EXPECT_EQ(hlgInitialise(kLoggerQM, root().c_str(), &h), static_cast<ReturnCode>(hrcE_NOT_STARTED));
  LogConfig c = Config();
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  LogConfig twice = Config();
  EXPECT_EQ(Start(&twice), static_cast<ReturnCode>(hrcE_ALREADY_STARTED));
  ASSERT_EQ(Stop(), 0u);
  EXPECT_EQ(hlgInitialise(kLoggerQM, root().c_str(), &h), static_cast<ReturnCode>(hrcE_NOT_STARTED));
}

TEST_F(LogWriter, StartWithAMissingExtentDirectoryIsAnInvalidLocation) {
  ExpectFfst("HL000004");
  LogConfig c = Config();
  Create(c);
  ASSERT_EQ(sqlodeletedir((logDir_ + "active").c_str()), 0u);
  EXPECT_EQ(Start(&c), static_cast<ReturnCode>(hrcE_LOCATION_INVALID));
  EXPECT_NE(ErrorLog().find("AKJ6710"), std::string::npos);
  hlgHandle h = nullptr;
  EXPECT_EQ(hlgInitialise(kLoggerQM, root().c_str(), &h), static_cast<ReturnCode>(hrcE_NOT_STARTED))
      << "no logger set is left behind";
}

KJM_CHILD(debug_start) {
  const std::string out = std::string(argv[1]) + "/debug.txt";
  FILE *f = std::fopen(out.c_str(), "w");
  if (f == nullptr) return 10;
  dup2(fileno(f), 1);
  setenv("KJSLOGDEBUG", "1", 1);
  if (!JoinQueueManagerForLog(argv[1])) return 11;
  const ReturnCode rc = StartLogInChild(argv[1], 3, 4);
  ChildSignal(rc == 0 ? "started" : "failed");
  return rc == 0 ? 0 : 13;
}

TEST_F(LogWriter, DebugStartPrintsTheCommandLineAndWaitsForTheProgramStartedByHand) {
  LogConfig c = Config();
  Create(c);
  auto child = Child::Start("debug_start", {root()});
  std::string line;
  ASSERT_TRUE(Eventually([&] {
    const std::string text = ReadFile(path("debug.txt"));
    const std::string heading = "User program invocation requested. Command line:\n";
    if (text.rfind(heading, 0) != 0 || text.find('\n', heading.size()) == std::string::npos) return false;
    line = text.substr(heading.size(), text.find('\n', heading.size()) - heading.size());
    return true;
  }));
  EXPECT_EQ(line, std::string(hlgWRITER_PROGRAM) + " " + kLoggerQM + " " + root());
  pid_t slot = 0;
  uint32_t active = 0;
  ASSERT_EQ(zllLookupAsyncProcess(1, &slot, &active), 0u);
  EXPECT_EQ(active, 0u) << "nothing was started";
  // Started by hand, as the one debugging it would.
  const pid_t writer = fork();
  if (writer == 0) {
    const std::string program = ProgramDir() + hlgWRITER_PROGRAM;
    execl(program.c_str(), hlgWRITER_PROGRAM, kLoggerQM, root().c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(child.WaitFor("started"));
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(Stop(), 0u);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer ended with the stop";
}

KJM_CHILD(limited_writer) {
  // Writes beyond 10000 bytes of any file fail (and do not kill the writer).
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {10000, 10000};
  setrlimit(RLIMIT_FSIZE, &limit);
  if (!JoinQueueManagerForLog(argv[1])) return 11;
  if (StartLogInChild(argv[1], 3, 4) != 0) return 13;
  hlgHandle h = nullptr;
  if (hlgInitialise(kLoggerQM, argv[1], &h) != 0) return 14;
  const std::string body = "never durable";
  const void *address = body.data();
  const uint32_t length = static_cast<uint32_t>(body.size());
  LSN lsn;
  const ReturnCode first = hlgWriteLogRecord(h, 1, &address, &length, hlgWRITE_FORCE, 0, &lsn);
  const ReturnCode second = hlgWriteLogRecord(h, 1, &address, &length, hlgWRITE_FORCE, 0, &lsn);
  std::printf("%08x %08x\n", first, second);
  std::fflush(stdout);
  // A forcing caller that asked while the failed write ran: its request is
  // answered, and then the writer of the unusable log sleeps, making no more rounds.
  SQLPDBCB *dbcb = h->Dbcb;
  const uint32_t before = __atomic_load_n(&dbcb->WriteCompletions, __ATOMIC_ACQUIRE);
  if (hosRequestMutexSem(kjlz_krcbp, &dbcb->WrittenMutex) != 0) return 17;
  dbcb->WritePending = 1;
  hosReleaseMutexSem(kjlz_krcbp, &dbcb->WrittenMutex);
  hosPostWaitPostArea(kjlz_krcbp, &dbcb->WriterRequest, hlgREQ_WRITE);
  bool idle = Eventually([&] {
    return __atomic_load_n(&dbcb->WriteCompletions, __ATOMIC_ACQUIRE) != before &&
           __atomic_load_n(&dbcb->WritePending, __ATOMIC_ACQUIRE) == 0;
  });
  // The request may be seen both pending and posted (a round each), and a post
  // of the failed write may still be waiting: a few rounds, where a writer that
  // spun on the request would make thousands while this process sleeps.
  usleep(200000);
  idle = idle && __atomic_load_n(&dbcb->WriteCompletions, __ATOMIC_ACQUIRE) - before <= 4;
  hlgTerminate(h);
  const ReturnCode stop = hlgStopLog(kLoggerQM, argv[1]);
  std::printf("stop %08x\n", stop);
  std::fflush(stdout);
  if (!idle) return 16;
  return first == 0x20806716u && second == hrcE_LOG_DAMAGED ? 0 : 15;
}

TEST_F(LogWriter, AFailedPageWriteMakesTheLogUnusableInsteadOfBeingIgnored) {
  AllowFfst("HL149037");  // the write's errno, which no table lists
  AllowFfst("HL092082");
  AllowFfst("HL092001");
  AllowFfst("HL006005");
  AllowFfst("XC027049");
  LogConfig c = Config();
  Create(c);
  auto child = Child::Start("limited_writer", {root()});
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the forced record failed with the write's failure (15 if not), every "
                                       "write after it failed, and the writer went to sleep (16 if not)";
  // A writer left running would hold the test's output open: it fails the test instead.
  pid_t writer = 0;
  uint32_t active = 1;
  ASSERT_EQ(zllLookupAsyncProcess(1, &writer, &active), 0u);
  EXPECT_EQ(active, 0u) << "the stop waited for the writer's end";
  uint64_t start = 0;
  if (active != 0 && writer > 0 && xcsQueryProcessStartTime(writer, &start) == 0)
    xcsKillProcessChecked(writer, start, SIGKILL);
  LFH lfh;
  ASSERT_TRUE(ReadHeader(ControlFile(), &lfh));
  EXPECT_EQ(lfh.hflag1 & hlgLFH_CONSISTENT, 0u) << "a log that lost a write is not stopped consistent";
}

KJM_CHILD(stop_with_unreceived_failure) {
  if (!JoinQueueManagerForLog(argv[1])) return 11;
  if (StartLogInChild(argv[1], 3, 4) != 0) return 13;
  hlgHandle h = nullptr;
  if (hlgInitialise(kLoggerQM, argv[1], &h) != 0) return 14;
  SQLPDBCB *dbcb = hliControlBlock();
  if (dbcb == nullptr) return 15;
  // A write failure the writer reported that no requester has received yet.
  __atomic_store_n(&dbcb->WriterError, static_cast<uint32_t>(hrcE_SQLO_DISK), __ATOMIC_RELEASE);
  hlgTerminate(h);
  const ReturnCode rc = hlgStopLog(kLoggerQM, argv[1]);
  ChildSignal("stopped");
  // The failure is not lost either: the stop reports it.
  return rc == hrcE_UNEXPECTED_ERROR ? 0 : 16;
}

TEST_F(LogWriter, StopReachesTheWriterWhileAFailureIsStillUnreceived) {
  ExpectFfst("HL094128");  // the stop received the failure
  ExpectFfst("HL001002");
  LogConfig c = Config();
  Create(c);
  auto child = Child::Start("stop_with_unreceived_failure", {root()});
  // Bounded only to name the fault: the stop returns as soon as the writer ends.
  ASSERT_TRUE(child.WaitFor("stopped")) << "the stop waited for a writer it never told";
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pid_t writer = 0;
  uint32_t active = 1;
  ASSERT_EQ(zllLookupAsyncProcess(1, &writer, &active), 0u);
  EXPECT_EQ(active, 0u) << "the writer was waited for";
}

// ---- a request the writer sees before its post ----

TEST_F(LogWriter, ARequestTheWriterSeesBeforeItsPostIsServedOnce) {
  LogConfig c = Config();
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  SQLPDBCB *dbcb = h->Dbcb;
  // The first page of the third extent, which these records never reach.
  const LSN unwritten = hlgMakeLSN(hlgLSNValue(dbcb->Live.baselsn) + 8 * 4096 + 100);
  // After a forced write the writer watches a while for the next request and
  // takes this one before its post arrives. A read of a page not written fails
  // in the writer: served a second time on the late post, its failure would be
  // left for the next record's write, and its reply for the next requester.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Write(h, Body(0, i), hlgWRITE_FORCE), 0u) << "after request " << i;
    ASSERT_EQ(hosRequestMutexSem(kjlz_krcbp, &dbcb->ReaderMutex), 0u);
    ASSERT_EQ(hosRequestMutexSem(kjlz_krcbp, &dbcb->ForceMutex), 0u);
    dbcb->ReadLSN = unwritten;
    dbcb->ReadPageCount = 1;
    dbcb->ReadTargetPage = 0;
    const ReturnCode read = sqlpgpst(dbcb, hlgREQ_READ);
    hosReleaseMutexSem(kjlz_krcbp, &dbcb->ForceMutex);
    hosReleaseMutexSem(kjlz_krcbp, &dbcb->ReaderMutex);
    ASSERT_EQ(read, static_cast<ReturnCode>(hrcE_SQLP_BADLSN)) << i;
    // Time for the writer to come to the late post before a write replaces its code.
    usleep(3000);
  }
  ASSERT_EQ(Write(h, Body(0, 99), hlgWRITE_FORCE), 0u);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  EXPECT_EQ(RecordsOnDisk().size(), 41u);
}

// ---- the control file before the pages of a reused extent ----

KJM_CHILD(reuse_run) {
  setenv(xcsCRASH_POINT_VARIABLE, "logger-reused-extent-pages", 1);
  if (!JoinQueueManagerForLog(argv[1])) return 11;
  if (StartLogInChild(argv[1], 3, 32) != 0) return 13;
  hlgHandle h = nullptr;
  if (hlgInitialise(kLoggerQM, argv[1], &h) != 0) return 14;
  const std::string big(1000, 'r');
  const void *address = big.data();
  const uint32_t length = static_cast<uint32_t>(big.size());
  LSN lsn{}, inSecond{};
  // Into the third extent, each record forced.
  for (int i = 0; i < 36; ++i) {
    const ReturnCode rc = hlgWriteLogRecord(h, 1, &address, &length, hlgWRITE_FORCE, 0, &lsn);
    if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) return 15;
    if (i == 20) inSecond = lsn;
  }
  // A checkpoint in the second extent frees the first, which goes round to the end.
  if (hlgSetLogRestartLSN(h, &inSecond, hlgRESTART_CHECKPOINT) >= 0x20000000u) return 17;
  ChildSignal("rotated");
  // Unforced records up to the end of the third extent and on, then one
  // forced record: one write request carries them all into the reused extent,
  // and the writer dies at its first page there.
  for (int i = 0; i < 14; ++i) {
    const ReturnCode rc = hlgWriteLogRecord(h, 1, &address, &length, 0, 0, &lsn);
    if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) return 18;
  }
  hlgWriteLogRecord(h, 1, &address, &length, hlgWRITE_FORCE, 0, &lsn);
  return 19;
}

TEST_F(LogWriter, ControlFileRecordsTheRotationBeforePagesGoIntoTheReusedExtent) {
  AllowFfst("XC027049");
  LogConfig c = Config(3, 0, 4, 32);
  Create(c);
  auto child = Child::Start("reuse_run", {root()});
  ASSERT_TRUE(child.WaitFor("rotated", std::chrono::seconds(20))) << "exit status " << child.Wait();
  pid_t writer = 0;
  uint32_t active = 0;
  ASSERT_EQ(zllLookupAsyncProcess(1, &writer, &active), 0u);
  ASSERT_GT(writer, 0);
  // The writer is killed at the crash point: wait until it has ended.
  ASSERT_TRUE(Eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(writer) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
  }));
  // Wake the child from its wait for the dead writer, so that it ends by
  // itself: a process killed inside an event wait would keep that event
  // from ever being destroyed.
  void *area = nullptr;
  ASSERT_EQ(hosInitialise(kLoggerQM, root().c_str(), hosCONNECT, 0, &area), 0u);
  kjlz_krcbp = static_cast<LoggerProcessAnchor *>(area);
  SQLPDBCB *dbcb = hliControlBlock();
  ASSERT_NE(dbcb, nullptr);
  // As the queue manager's monitor would on the writer's death: the log is unusable.
  dbcb->LogState = hrcE_SQLP_BADLOG;
  for (WaitPostArea *a : {&dbcb->WriteDone[0], &dbcb->WriteDone[1], &dbcb->WriterReply})
    hosPostWaitPostArea(area, a, hrcE_SQLP_BADLOG);
  child.Wait();
  hosTerminate(area, 0);
  kjlz_krcbp = nullptr;

  LFH lfh;
  ASSERT_TRUE(ReadHeader(ControlFile(), &lfh));
  EXPECT_EQ(lfh.Extents[0].ExtNum, 1u) << "the extent the checkpoint lies in is first";
  EXPECT_EQ(lfh.Extents[1].ExtNum, 2u);
  EXPECT_EQ(lfh.Extents[2].ExtNum, 0u) << "the freed extent was rotated to the end";
  EXPECT_EQ(hlgLSNValue(lfh.baselsn), 4u * 4096u);
  XHDR reused;
  ASSERT_TRUE(ReadHeader(Extent(0), &reused));
  EXPECT_EQ(hlgLSNValue(reused.firstlsn), 12u * 4096u) << "its header names its place in the new round";
  LogPage page;
  ASSERT_TRUE(ReadPage(Extent(0), 0, &page));
  EXPECT_LT(hlgLSNValue(page.pageLSN), 4u * 4096u) << "no page of the new round was written yet";
}

}  // namespace
}  // namespace kjmtest
