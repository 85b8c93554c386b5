// Reading the log back: records from the ring and from disk, the edges of a
// random read, the scan, and crash recovery over images of a log cut while it
// ran: a clean end, a torn last record, a bad page at the tail and one in the
// middle.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "log_writer_fixture.h"

namespace kjmtest {
namespace {

std::string Body(int n, size_t size = 40) {
  std::string b = "r" + std::to_string(n) + ":";
  b.resize(size, static_cast<char>('a' + n % 26));
  return b;
}

class LogReading : public LogRunTest {
 protected:
  // Circular, 2 extents of 16 pages, a ring of 4 pages.
  LogConfig Small() const { return Config(2, 0, 16, 4); }

  // Every file of the log, as it lies on disk now.
  std::map<std::string, std::string> Image() const {
    std::map<std::string, std::string> files;
    files[ControlFile()] = ReadFile(ControlFile());
    for (const std::string &n : Names(logDir_ + "active")) files[logDir_ + "active/" + n] = ReadFile(logDir_ + "active/" + n);
    return files;
  }
  static void Restore(const std::map<std::string, std::string> &files) {
    for (const auto &[name, bytes] : files) {
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  // Page n (from the log's start) of an image's extent 0 or 1.
  std::string &PageOf(std::map<std::string, std::string> &files, uint32_t n) const { return files[Extent(n / 16)]; }
  static size_t PageOffset(uint32_t n) { return 8192 + size_t{n % 16} * 4096; }
  void ZeroPage(std::map<std::string, std::string> &files, uint32_t n) {
    std::string &f = PageOf(files, n);
    std::memset(f.data() + PageOffset(n), 0, 4096);
  }
  void FlipByte(std::map<std::string, std::string> &files, uint32_t n, size_t at = 100) {
    std::string &f = PageOf(files, n);
    f[PageOffset(n) + at] = static_cast<char>(f[PageOffset(n) + at] ^ 0x5A);
  }

  // Runs a log, writes the records (each forced), takes the image of the running log, stops.
  std::map<std::string, std::string> CrashImage(const std::vector<std::string> &bodies, std::vector<uint64_t> *lsns) {
    LogConfig c = Small();
    Create(c);
    EXPECT_EQ(Start(&c), 0u);
    hlgHandle h = Attach();
    for (const std::string &b : bodies) {
      LSN lsn;
      EXPECT_EQ(Write(h, b, hlgWRITE_FORCE, &lsn), 0u);
      lsns->push_back(hlgLSNValue(lsn));
    }
    auto image = Image();
    EXPECT_EQ(hlgTerminate(h), 0u);
    EXPECT_EQ(Stop(), 0u);
    return image;
  }

  /*
   * Writes 35 forced records of 3400 bytes, so that the end lies in the
   * third last page of two extents of 16, moving the restart point to record
   * restartAt (none when negative); the image of the running log, which is
   * then stopped. bodies empty when a step failed.
   */
  std::map<std::string, std::string> FillToThirdLastPage(hlgHandle h, int restartAt, std::vector<std::string> *bodies,
                                                         LSN *restart) {
    uint64_t last = 0;
    for (int i = 0; i < 35; ++i) {
      bodies->push_back(Body(i, 3400));
      LSN lsn;
      const ReturnCode rc = Write(h, bodies->back(), hlgWRITE_FORCE, &lsn);
      EXPECT_TRUE(rc == 0 || rc == hrcW_LOG_GETTING_FULL) << rc;
      if (i == restartAt) {
        *restart = lsn;
        EXPECT_LT(hlgSetLogRestartLSN(h, restart, hlgRESTART_CHECKPOINT), 0x20000000u);
      }
      last = hlgLSNValue(lsn);
    }
    EXPECT_EQ((last + 3420) / 4096, 29u) << "the end lies in the log's third last page";
    auto image = Image();
    EXPECT_EQ(hlgTerminate(h), 0u);
    EXPECT_EQ(Stop(), 0u);
    if (::testing::Test::HasFailure()) bodies->clear();
    return image;
  }

  // Starts the crashed log, scans it from its restart point to the end and
  // returns what the scan gave (LSN and body), the scan's last code in *end.
  std::vector<DiskRecord> Recover(hlgHandle *h, ReturnCode *end, size_t bodyBytes) {
    LogConfig c = Small();
    EXPECT_EQ(Start(&c), static_cast<ReturnCode>(hrcI_CRASH_REC_REQUIRED));
    *h = Attach();
    std::vector<DiskRecord> out;
    LSN restart;
    EXPECT_LT(hlgQueryLogRestartLSN(*h, hlgRESTART_CHECKPOINT, &restart), 0x20000000u);
    *end = hlgScanLogBegin(*h, restart, 0);
    if (*end != 0) return out;
    std::vector<char> buffer(16000);
    for (;;) {
      LSN lsn;
      *end = hlgScanLogRecord(*h, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, &lsn);
      if (*end != 0) break;
      out.push_back({hlgLSNValue(lsn), std::string(buffer.data(), bodyBytes)});
    }
    EXPECT_EQ(hlgScanLogEnd(*h), 0u);
    return out;
  }
};

TEST_F(LogReading, RecordsComeFromTheRingBeforeTheyAreWrittenAndFromDiskAfter) {
  LogConfig c = Small();
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  LSN first, second, big;
  ASSERT_EQ(Write(h, Body(1), 0, &first), 0u);
  ASSERT_EQ(Write(h, Body(2, 9000), 0, &big), 0u);
  ASSERT_EQ(Write(h, Body(3), 0, &second), 0u);
  ASSERT_TRUE(RecordsOnDisk().empty());
  char buffer[9000];
  ASSERT_EQ(hlgReadLogRecord(h, buffer, 40, 0, first), 0u) << "the first record of a new log, from the ring";
  EXPECT_EQ(std::string(buffer, 40), Body(1));
  ASSERT_EQ(hlgReadLogRecord(h, buffer, 40, 0, second), 0u) << "from the ring";
  EXPECT_EQ(std::string(buffer, 40), Body(3));
  ASSERT_EQ(hlgReadLogRecord(h, buffer, sizeof buffer, 0, big), 0u) << "over three ring pages";
  EXPECT_EQ(std::string(buffer, 9000), Body(2, 9000));
  ASSERT_EQ(Write(h, Body(4), hlgWRITE_FORCE), 0u);
  ASSERT_EQ(RecordsOnDisk().size(), 4u);
  // The ring pages go on to new records; the old ones are read back from disk.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Write(h, Body(10 + i, 3000), hlgWRITE_FORCE), 0u);
  std::memset(buffer, 0, sizeof buffer);
  ASSERT_EQ(hlgReadLogRecord(h, buffer, sizeof buffer, 0, big), 0u) << "through the read pages";
  EXPECT_EQ(std::string(buffer, 9000), Body(2, 9000));
  ASSERT_EQ(hlgReadLogRecord(h, buffer, 40, 0, first), 0u);
  EXPECT_EQ(std::string(buffer, 40), Body(1));
  // A buffer too small: the body's first bytes and a warning.
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(hlgReadLogRecord(h, buffer, 100, 0, big), static_cast<ReturnCode>(hrcW_LOG_RECD_TRUNCATED));
  EXPECT_EQ(std::string(buffer, 100), Body(2, 9000).substr(0, 100));
  EXPECT_EQ(buffer[100], 0);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
}

TEST_F(LogReading, AReadWhereNoRecordStartsOrAtTheEndIsRecordNotFound) {
  AllowFfst("HL083120");
  AllowFfst("HL083140");
  AllowFfst("HL083143");
  AllowFfst("HL083147");
  AllowFfst("HL083113");
  AllowFfst("HL007001");
  LogConfig c = Small();
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  LSN first, last;
  ASSERT_EQ(Write(h, Body(1), hlgWRITE_FORCE, &first), 0u);
  ASSERT_EQ(Write(h, Body(2), hlgWRITE_FORCE, &last), 0u);
  char buffer[64];
  struct Case {
    const char *what;
    uint64_t lsn;
  } cases[] = {
      {"inside a record", hlgLSNValue(first) + 5},
      {"at the end of the log", hlgLSNValue(last) + 60},
      {"beyond the end", hlgLSNValue(last) + 5000},
  };
  for (const Case &k : cases)
    EXPECT_EQ(hlgReadLogRecord(h, buffer, sizeof buffer, 0, hlgMakeLSN(k.lsn)),
              static_cast<ReturnCode>(hrcE_LOG_RECD_NOT_FOUND))
        << k.what;
  EXPECT_EQ(hlgScanLogBegin(h, hlgMakeLSN(hlgLSNValue(first) + 5), 0), static_cast<ReturnCode>(hrcE_LOG_RECD_NOT_FOUND));
  EXPECT_EQ(hlgScanLogEnd(h), static_cast<ReturnCode>(hrcE_SCAN_NOT_ACTIVE)) << "a failed begin leaves no scan";
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
}

TEST_F(LogReading, AScanReadsEveryRecordToTheEndAndOneScanIsOpenAtATime) {
  LogConfig c = Small();
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  std::vector<uint64_t> lsns;
  for (int i = 0; i < 30; ++i) {
    LSN lsn;
    ASSERT_EQ(Write(h, Body(i, 700), i % 4 == 0 ? hlgWRITE_FORCE : 0, &lsn), 0u);
    lsns.push_back(hlgLSNValue(lsn));
  }
  EXPECT_EQ(hlgScanLogBegin(h, hlgMakeLSN(lsns[0]), 1), static_cast<ReturnCode>(hrcE_BAD_PARAMETER));
  ASSERT_EQ(hlgScanLogBegin(h, hlgMakeLSN(lsns[0]), 0), 0u);
  EXPECT_EQ(hlgScanLogBegin(h, hlgMakeLSN(lsns[0]), 0), static_cast<ReturnCode>(hrcE_SCAN_ALREADY_ACTIVE));
  hlgHandle other = Attach();
  EXPECT_EQ(hlgScanLogBegin(other, hlgMakeLSN(lsns[0]), 0), static_cast<ReturnCode>(hrcE_SCAN_ALREADY_ACTIVE))
      << "one scan in the queue manager";
  EXPECT_EQ(hlgScanLogRecord(other, nullptr, 0, 0, nullptr), static_cast<ReturnCode>(hrcE_SCAN_NOT_ACTIVE));
  char buffer[1000];
  LSN lsn;
  // A truncated record stays the scan's next one unless the caller moves on.
  EXPECT_EQ(hlgScanLogRecord(h, buffer, 10, 0, &lsn), static_cast<ReturnCode>(hrcW_LOG_RECD_TRUNCATED));
  EXPECT_EQ(hlgLSNValue(lsn), lsns[0]);
  for (size_t i = 0; i < lsns.size(); ++i) {
    ASSERT_EQ(hlgScanLogRecord(h, buffer, sizeof buffer, 0, &lsn), 0u) << i;
    EXPECT_EQ(hlgLSNValue(lsn), lsns[i]);
    EXPECT_EQ(std::string(buffer, 700), Body(static_cast<int>(i), 700));
  }
  EXPECT_EQ(hlgScanLogRecord(h, buffer, sizeof buffer, 0, &lsn), static_cast<ReturnCode>(hrcI_END_OF_LOG));
  ASSERT_EQ(hlgScanLogEnd(h), 0u);
  EXPECT_EQ(hlgScanLogEnd(h), static_cast<ReturnCode>(hrcE_SCAN_NOT_ACTIVE));
  // Moving past a truncated record.
  ASSERT_EQ(hlgScanLogBegin(other, hlgMakeLSN(lsns[5]), 0), 0u);
  EXPECT_EQ(hlgScanLogRecord(other, buffer, 10, hlgSCAN_SKIP_TRUNCATED, &lsn), static_cast<ReturnCode>(hrcW_LOG_RECD_TRUNCATED));
  ASSERT_EQ(hlgScanLogRecord(other, buffer, sizeof buffer, 0, &lsn), 0u);
  EXPECT_EQ(hlgLSNValue(lsn), lsns[6]);
  ASSERT_EQ(hlgScanLogEnd(other), 0u);
  EXPECT_EQ(hlgTerminate(other), 0u);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
}

// ---- crash recovery ----

TEST_F(LogReading, RecoveryOfALogThatEndsAfterAWholeRecordKeepsEveryRecordAndAppendsBehindTheLast) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) bodies.push_back(Body(i, 900));
  std::vector<uint64_t> lsns;
  auto image = CrashImage(bodies, &lsns);
  Restore(image);
  hlgHandle h = nullptr;
  ReturnCode end = 0;
  std::vector<DiskRecord> got = Recover(&h, &end, 900);
  EXPECT_EQ(end, static_cast<ReturnCode>(hrcI_END_OF_LOG));
  ASSERT_EQ(got.size(), bodies.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].lsn, lsns[i]);
    EXPECT_EQ(got[i].body, bodies[i]);
  }
  LSN next;
  ASSERT_EQ(Write(h, Body(99), hlgWRITE_FORCE, &next), 0u) << "the log is open for writing";
  EXPECT_EQ(hlgLSNValue(next), lsns.back() + 920);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  std::vector<DiskRecord> disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), 13u);
  EXPECT_EQ(disk.back().body, Body(99));
}

TEST_F(LogReading, RecoveryCutsATornLastRecordOffItsFirstPageAndTheNextRecordTakesItsPlace) {
  std::vector<std::string> bodies = {Body(0, 1000), Body(1, 1000), Body(2, 9000)};
  std::vector<uint64_t> lsns;
  auto image = CrashImage(bodies, &lsns);
  // The big record runs from page 0 over pages 1 and 2; its last page (and
  // that page's copy one position on) never reached the disk.
  ASSERT_EQ(lsns[2] / 4096, 0u);
  const uint32_t lastPage = static_cast<uint32_t>((lsns[2] + 9020) / 4096);
  ASSERT_EQ(lastPage, 2u);
  ZeroPage(image, lastPage);
  ZeroPage(image, lastPage + 1);
  Restore(image);
  hlgHandle h = nullptr;
  ReturnCode end = 0;
  std::vector<DiskRecord> got = Recover(&h, &end, 1000);
  EXPECT_EQ(end, static_cast<ReturnCode>(hrcI_END_OF_LOG));
  ASSERT_EQ(got.size(), 2u) << "every whole record, not the torn one";
  EXPECT_EQ(got[1].body, bodies[1]);
  // Its bytes are gone from its first page on disk.
  LogPage page;
  ASSERT_TRUE(ReadPage(Extent(0), 0, &page));
  EXPECT_EQ(hlgLSNValue(page.pageLSN), lsns[2] - 1);
  EXPECT_EQ(page.used, lsns[2] - 14);
  LSN next;
  ASSERT_EQ(Write(h, Body(7), hlgWRITE_FORCE, &next), 0u);
  EXPECT_EQ(hlgLSNValue(next), lsns[2]) << "the next record starts where the torn one did";
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  std::vector<DiskRecord> disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), 3u);
  EXPECT_EQ(disk[2].body, Body(7));

  // A crash again right away: the same log comes back.
  LogConfig c = Small();
  ASSERT_EQ(Start(&c), 0u);
  h = Attach();
  char buffer[64];
  ASSERT_EQ(hlgReadLogRecord(h, buffer, 40, 0, next), 0u);
  EXPECT_EQ(std::string(buffer, 40), Body(7));
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
}

TEST_F(LogReading, AnEndInAnExtentsLastPageClearsTheNextExtentsFirstPage) {
  LogConfig c = Small();
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  // The log as it was when its last record ended in the first extent's last
  // page, and the second extent as a later write left it.
  std::map<std::string, std::string> early, late;
  size_t kept = 0;
  for (int i = 0; i < 90 && late.empty(); ++i) {
    LSN lsn;
    ASSERT_EQ(Write(h, Body(i, 900), hlgWRITE_FORCE, &lsn), 0u);
    const uint64_t endPage = (hlgLSNValue(lsn) + 919) / 4096;
    if (endPage == 15 && early.empty()) {
      early = Image();
      kept = static_cast<size_t>(i) + 1;
    }
    if (endPage == 16) late = Image();
  }
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  ASSERT_FALSE(early.empty());
  ASSERT_FALSE(late.empty());
  early[Extent(1)] = late[Extent(1)];
  Restore(early);
  ReturnCode end = 0;
  std::vector<DiskRecord> got = Recover(&h, &end, 900);
  EXPECT_EQ(end, static_cast<ReturnCode>(hrcI_END_OF_LOG));
  EXPECT_EQ(got.size(), kept);
  // The copy of the end's page lies past the first extent, so the next
  // position, the second extent's first page, is cleared.
  LogPage behind;
  ASSERT_TRUE(ReadPage(Extent(1), 0, &behind));
  const uint64_t low = uint64_t{16} * 4096 + 14;
  EXPECT_FALSE(behind.used != 0 && hlgLSNValue(behind.pageLSN) >= low && hlgLSNValue(behind.pageLSN) < low + 4078);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
}

TEST_F(LogReading, AnEndJustBeforeTheOldestPagesOfACircularLogClearsNoneOfThem) {
  // The restart point stays at the first record while the log fills all but
  // its last two positions: the positions after the end's copy wrap round to
  // the first pages, which the log still keeps.
  LogConfig c = Small();
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  std::vector<std::string> bodies;
  LSN restart{};
  auto image = FillToThirdLastPage(h, -1, &bodies, &restart);
  ASSERT_EQ(bodies.size(), 35u);
  Restore(image);
  ReturnCode end = 0;
  std::vector<DiskRecord> got = Recover(&h, &end, 3400);
  EXPECT_EQ(end, static_cast<ReturnCode>(hrcI_END_OF_LOG));
  ASSERT_EQ(got.size(), bodies.size());
  const ReturnCode rc = Write(h, Body(99), hlgWRITE_FORCE);
  EXPECT_TRUE(rc == 0 || rc == hrcW_LOG_GETTING_FULL) << rc;
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  const std::vector<DiskRecord> disk = RecordsOnDisk();
  ASSERT_EQ(disk.size(), bodies.size() + 1) << "the records of the first pages are still there";
  EXPECT_EQ(disk.front().body, bodies.front());
  EXPECT_EQ(disk.back().body, Body(99));
}

TEST_F(LogReading, AnEndInTheLastPagesOfALinearLogClearsNoPageOfItsFirstExtent) {
  // A linear log does not wrap round: with its restart point moved on into
  // the first extent, the positions after the end's copy are none of the
  // first extent's pages, which the log keeps whole.
  LogConfig c = Config(2, 0, 16, 4, almLOG_TYPE_LINEAR);
  Create(c);
  ASSERT_EQ(Start(&c), 0u);
  hlgHandle h = Attach();
  std::vector<std::string> bodies;
  LSN restart{};
  auto image = FillToThirdLastPage(h, 3, &bodies, &restart);
  ASSERT_EQ(bodies.size(), 35u);
  Restore(image);
  ASSERT_EQ(Start(&c), static_cast<ReturnCode>(hrcI_CRASH_REC_REQUIRED));
  h = Attach();
  LSN from;
  EXPECT_LT(hlgQueryLogRestartLSN(h, hlgRESTART_CHECKPOINT, &from), 0x20000000u);
  ASSERT_EQ(hlgLSNValue(from), hlgLSNValue(restart)) << "the restart point lies in the first extent, past its first pages";
  ASSERT_EQ(hlgScanLogBegin(h, from, 0), 0u);
  std::vector<char> buffer(16000);
  size_t scanned = 0;
  ReturnCode end = 0;
  for (LSN lsn; (end = hlgScanLogRecord(h, buffer.data(), static_cast<uint32_t>(buffer.size()), 0, &lsn)) == 0;)
    ++scanned;
  EXPECT_EQ(hlgScanLogEnd(h), 0u);
  EXPECT_EQ(end, static_cast<ReturnCode>(hrcI_END_OF_LOG));
  EXPECT_EQ(scanned, bodies.size() - 3);
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);
  EXPECT_TRUE(ReadFile(Extent(0)) == image[Extent(0)]) << "the first extent's pages were written over";
}

TEST_F(LogReading, ABadPageAtTheTailIsTheTornEndAndOneInTheMiddleIsADamagedLog) {
  AllowFfst("HL048022");
  AllowFfst("HL048042");
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) bodies.push_back(Body(i, 2000));
  std::vector<uint64_t> lsns;
  auto image = CrashImage(bodies, &lsns);
  const uint32_t lastPage = static_cast<uint32_t>((lsns.back() + 2019) / 4096);
  ASSERT_GE(lastPage, 9u);

  // The tail: the last page's checksum fails (and so does its copy).
  auto tail = image;
  FlipByte(tail, lastPage);
  FlipByte(tail, lastPage + 1, 50);
  Restore(tail);
  hlgHandle h = nullptr;
  ReturnCode end = 0;
  std::vector<DiskRecord> got = Recover(&h, &end, 2000);
  EXPECT_EQ(end, static_cast<ReturnCode>(hrcI_END_OF_LOG));
  ASSERT_FALSE(got.empty());
  ASSERT_LT(got.size(), bodies.size()) << "the records in the bad last page are the torn end";
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].body, bodies[i]);
  EXPECT_LT((got.back().lsn + 2019) / 4096, lastPage);
  // Behind the new end no page holds data of its own position any more (at
  // most the copy of the end's page lies one on): nothing of the bad page can
  // be read with the records that take its LSNs.
  for (uint32_t n = lastPage; n <= lastPage + 4; ++n) {
    LogPage behind;
    ASSERT_TRUE(ReadPage(Extent(n / 16), n % 16, &behind));
    const uint64_t low = uint64_t{n} * 4096 + 14;
    EXPECT_FALSE(behind.used != 0 && hlgLSNValue(behind.pageLSN) >= low && hlgLSNValue(behind.pageLSN) < low + 4078)
        << "page " << n;
  }
  EXPECT_EQ(hlgTerminate(h), 0u);
  ASSERT_EQ(Stop(), 0u);

  // The middle: a bad page with the log going on well beyond it.
  auto middle = image;
  FlipByte(middle, 3);
  Restore(middle);
  got = Recover(&h, &end, 2000);
  EXPECT_EQ(end, static_cast<ReturnCode>(hrcE_LOG_DAMAGED));
  EXPECT_LT(got.size(), bodies.size());
  if (h != nullptr) {
    hlgScanLogEnd(h);
    EXPECT_EQ(hlgTerminate(h), 0u);
  }
  Stop();
}

}  // namespace
}  // namespace kjmtest
