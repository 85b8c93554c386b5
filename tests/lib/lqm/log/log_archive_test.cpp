// The log formatter of a linear log across real processes: the staged writer
// and formatter (or the formatter loop in a child with a clock the test sets)
// and the sample archive exit, all run from a program directory of the test's
// own.
#include <signal.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../../logger/log_writer_fixture.h"
#include "durable_files.h"
#include "durable_image.h"
#include "ffst.h"
#include "logger/logger_codes.h"
#include "processes.h"
#include "lqm/log/log_archive.h"

namespace kjmtest {
namespace {

constexpr uint16_t kPages = 4;
constexpr uint32_t kStartClock = 100000;

std::string Self() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string ProbeId(uint32_t index, uint32_t probe) {
  char id[9];
  xcsFormatProbeId(hlgCOMPONENT, index, probe, id);
  return id;
}

// Messages waiting on a queue known by its decimal name; -1 when the queue is gone.
long QueueDepth(const char *name) {
  struct msqid_ds ds;
  return msgctl(std::atoi(name), IPC_STAT, &ds) == 0 ? static_cast<long>(ds.msg_qnum) : -1;
}

size_t LineCount(const std::string &text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class LogArchiveTest : public LogRunTest {
 protected:
  void SetUp() override {
    LogRunTest::SetUp();
    mkdir(path("exits").c_str(), 0770);
  }
  void TearDown() override {
    if (handle_ != nullptr) hlgTerminate(handle_);
    handle_ = nullptr;
    for (const char *v : {static_cast<const char *>(xcsDURABLE_JOURNAL_VARIABLE), static_cast<const char *>(xcsDURABLE_ROOT_VARIABLE),
                          "KJM_ARCHIVE_TEST_SECRET"})
      unsetenv(v);
    LogRunTest::TearDown();
  }

  /*
   * A program directory of the test's own: the staged writer, the staged
   * formatter (or, with a test clock, a script that runs the formatter loop
   * in this binary) and, unless left out, the sample exit as akjhexit.
   */
  std::string Programs(bool testClock, bool withExit = true) {
    const std::string dir = path(testClock ? "bin-clock/" : "bin/");
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(symlink((ProgramDir() + "akjhasmx").c_str(), (dir + "akjhasmx").c_str()), 0);
    if (testClock) {
      WriteFile(dir + "akjharmx", "#!/bin/sh\nexec '" + Self() + "' --kjm-child ClockFormatter \"$@\"\n");
      chmod((dir + "akjharmx").c_str(), 0755);
    } else {
      EXPECT_EQ(symlink((ProgramDir() + "akjharmx").c_str(), (dir + "akjharmx").c_str()), 0);
    }
    if (withExit) {
      EXPECT_EQ(symlink(KJM_SAMPLE_ARCHIVE_EXIT, (dir + "akjhexit").c_str()), 0);
    }
    return dir;
  }

  // A linear log; with the exit its control file is given USER EXIT, as the create path gives no such log.
  void MakeLog(bool userExit) {
    Create(Config(3, 2, kPages, 4, almLOG_TYPE_LINEAR));
    if (!userExit) return;
    LFH copies[2];
    ASSERT_TRUE(ReadBothCopies(ControlFile(), copies));
    const int fd = open(ControlFile().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; ++i) {
      copies[i].hflag1 |= hlgLFH_USER_EXIT;
      ASSERT_EQ(pwrite(fd, &copies[i], sizeof copies[i], i * 4096), static_cast<ssize_t>(sizeof copies[i]));
    }
    close(fd);
  }

  void StartFrom(const std::string &programs) {
    LogConfig c = Config(3, 2, kPages, 4, almLOG_TYPE_LINEAR);
    ASSERT_EQ(hlgStartLog(kLoggerQM, root().c_str(), logDir_.c_str(), programs.c_str(), &c), 0u);
    handle_ = Attach();
    ASSERT_NE(handle_, nullptr);
  }
  void StopLog() {
    ASSERT_EQ(hlgTerminate(handle_), 0u);
    handle_ = nullptr;
    ASSERT_EQ(Stop(), 0u);
  }
  SQLPDBCB *Dbcb() const { return handle_->Dbcb; }
  LoggerProcessAnchor *Anchor() const { return handle_->ProcessAnchor; }

  // Writes forced records until the writer has moved past the extent in that slot.
  void FillThroughSlot(uint32_t slot) {
    const std::string body(2000, 'r');
    for (int i = 0; i < 400 && __atomic_load_n(&Dbcb()->CurrentSlot, __ATOMIC_ACQUIRE) <= slot; ++i) {
      LSN lsn;
      const ReturnCode rc = Write(handle_, body + std::to_string(written_), hlgWRITE_FORCE, &lsn);
      ASSERT_TRUE(rc == 0 || rc == hrcW_LOG_GETTING_FULL) << std::hex << rc;
      ++written_;
    }
    ASSERT_GT(Dbcb()->CurrentSlot, slot);
  }

  std::string Calls() const { return ReadFile(path("exits/akjhexit.calls")); }
  void Answers(const std::string &codes) { WriteFile(path("exits/akjhexit.answers"), codes); }

  hlgHandle handle_ = nullptr;
  int written_ = 0;
};

// ---- the formatter loop with the test's clock, run by the script of Programs(true) ----

// The clock is the number in <root>/clock; every reading is noted in <root>/clock.seen as "value count".
uint32_t FileNow() {
  static unsigned long readings = 0;
  const std::string root = std::getenv("AKJ_DATA_ROOT");
  const uint32_t now = static_cast<uint32_t>(std::strtoul(ReadFile(root + "/clock").c_str(), nullptr, 10));
  const std::string seen = std::to_string(now) + " " + std::to_string(++readings) + "\n";
  const std::string tmp = root + "/clock.seen.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << seen;
  }
  rename(tmp.c_str(), (root + "/clock.seen").c_str());
  return now;
}
void ShortRest(uint32_t) {
  struct timespec pause = {0, 2000000};
  nanosleep(&pause, nullptr);
}

KJM_CHILD(ClockFormatter) {
  if (argc < 3) return 1;
  void *area = nullptr;
  if (hosInitialise(argv[1], argv[2], hosCONNECT, 0, &area) != 0) return 2;
  kjlz_krcbp = static_cast<LoggerProcessAnchor *>(area);
  const HlgArchiveClock clock{FileNow, ShortRest};
  hlgSetArchiveClock(&clock);
  const ReturnCode rc = kjlpgart();
  hosTerminate(area, 0);
  return rc == 0 ? 0 : 3;
}

std::pair<uint32_t, unsigned long> Seen(const std::string &root) {
  std::istringstream in(ReadFile(root + "/clock.seen"));
  uint32_t value = 0;
  unsigned long count = 0;
  in >> value >> count;
  return {value, count};
}

// ---- tests ----

TEST_F(LogArchiveTest, ExtentIsFormattedAheadWithBufferedZerosAndOneSyncBeforeItIsMarkedFormatted) {
  MakeLog(false);
  DurableJournal journal(path("journal"), logDir_);
  journal.Prepare();
  for (const auto &[name, value] : journal.Environment()) setenv(name.c_str(), value.c_str(), 1);
  StartFrom(Programs(false));
  ASSERT_EQ(Dbcb()->Live.FileCount, 3u);
  const std::string formatterQueue = Anchor()->FormatterQueues[hlgQUEUE_LOG_RETAIN];
  const std::string replyQueue = Dbcb()->ReplyQueueName;
  ASSERT_FALSE(formatterQueue.empty());
  ASSERT_FALSE(replyQueue.empty());

  // Filling the first extent asks for the fourth, which is ready before the log needs it.
  FillThroughSlot(0);
  XHDR ahead{};
  ASSERT_TRUE(Eventually([&] { return ReadHeader(Extent(3), &ahead) && ahead.state == hlgXHDR_FORMATTED; }));
  EXPECT_EQ(Dbcb()->Live.FileCount, 3u);
  EXPECT_EQ(ahead.ExtSize, kPages);
  EXPECT_EQ(ahead.LogID, Dbcb()->Live.LogId);
  struct stat st;
  ASSERT_EQ(stat(Extent(3).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192 + kPages * 4096);

  // The formatter's calls on that file: buffered zero writes, one sync, then the
  // two 68-byte header writes that mark it formatted, then the sync of its close.
  std::vector<JournalEntry> calls;
  for (const JournalEntry &e : journal.Records())
    if (e.inode == st.st_ino) calls.push_back(e);
  size_t firstSync = calls.size(), firstHeader = calls.size();
  size_t syncs = 0, zeroWrites = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const JournalEntry &e = calls[i];
    if (e.kind == xcsDR_WRITE) {
      EXPECT_EQ(e.flags & xcsDRF_DSYNC, 0u) << "write " << i << " was synchronous";
    }
    if (e.kind == xcsDR_SYNC && firstSync == calls.size()) firstSync = i;
    if (e.kind == xcsDR_WRITE && e.length == sizeof(XHDR) && firstHeader == calls.size()) firstHeader = i;
    if (e.kind == xcsDR_SYNC && firstHeader == calls.size()) ++syncs;
    if (e.kind == xcsDR_WRITE && e.length != sizeof(XHDR) && firstSync == calls.size()) ++zeroWrites;
  }
  ASSERT_LT(firstSync, calls.size());
  ASSERT_LT(firstHeader, calls.size());
  EXPECT_LT(firstSync, firstHeader);
  EXPECT_EQ(syncs, 1u) << "one sync between the zeros and the formatted mark";
  EXPECT_GE(zeroWrites, 3u);

  // The log grows into it: the writer takes the formatter's extent, chained to the last one.
  FillThroughSlot(2);
  ASSERT_EQ(Dbcb()->Live.FileCount, 4u);
  EXPECT_EQ(Dbcb()->Live.Extents[3].ExtNum, 3u);
  for (const JournalEntry &e : journal.Records()) {
    if (e.inode == st.st_ino && e.sequence > calls.back().sequence) {
      EXPECT_TRUE(e.kind != xcsDR_CREATE && e.kind != xcsDR_TRUNCATE) << "the writer formatted it again";
    }
  }
  const int records = written_;
  StopLog();

  XHDR previous{}, taken{};
  ASSERT_TRUE(ReadHeader(Extent(2), &previous));
  ASSERT_TRUE(ReadHeader(Extent(3), &taken));
  EXPECT_EQ(taken.PId, previous.CId);
  EXPECT_EQ(hlgLSNValue(taken.firstlsn), hlgLSNValue(previous.firstlsn) + kPages * 4096u);
  EXPECT_EQ(RecordsOnDisk().size(), static_cast<size_t>(records));
  // The stop removed the formatter's queue and the writer's reply queue.
  EXPECT_EQ(QueueDepth(formatterQueue.c_str()), -1);
  EXPECT_EQ(QueueDepth(replyQueue.c_str()), -1);
}

TEST_F(LogArchiveTest, ExitAskingForRetryRunsAgainNoSoonerThan300SecondsLaterAndIsAnsweredOnlyThen) {
  MakeLog(true);
  Answers("4 0");
  WriteFile(path("clock"), std::to_string(kStartClock));
  setenv("KJM_ARCHIVE_TEST_SECRET", "1", 1);
  StartFrom(Programs(true));
  const std::string replyQueue = Dbcb()->ReplyQueueName;

  FillThroughSlot(0);
  ASSERT_TRUE(Eventually([&] { return LineCount(Calls()) == 1; }));
  EXPECT_NE(Calls().find("rc=4"), std::string::npos);

  // 299 seconds on: the formatter looks at the clock and keeps the request.
  WriteFile(path("clock"), std::to_string(kStartClock + 299));
  unsigned long before = Seen(root()).second;
  ASSERT_TRUE(Eventually([&] {
    const auto [value, count] = Seen(root());
    return value == kStartClock + 299 && count >= before + 2;
  }));
  EXPECT_EQ(LineCount(Calls()), 1u);
  EXPECT_EQ(QueueDepth(replyQueue.c_str()), 0);

  // 300 seconds on it runs again, archives, and only now answers.
  WriteFile(path("clock"), std::to_string(kStartClock + 300));
  ASSERT_TRUE(Eventually([&] { return QueueDepth(replyQueue.c_str()) == 1; }));
  const std::string calls = Calls();
  EXPECT_EQ(LineCount(calls), 2u);
  EXPECT_NE(calls.find(std::string("ARCHIVE ") + Dbcb()->LogName + " " + logDir_ + "active/ S0000000.LOG"),
            std::string::npos)
      << calls;
  // The exit's environment is the formatter's own, not the queue manager's.
  EXPECT_NE(calls.find("env=3 PATH=/usr/bin:/bin rc=0"), std::string::npos) << calls;
  EXPECT_EQ(ReadFile(path("exits/archive/S0000000.LOG")), ReadFile(Extent(0)));
  StopLog();

  // The stop took the reply: the extent is marked archived, none is outstanding.
  XHDR h{};
  ASSERT_TRUE(ReadHeader(Extent(0), &h));
  EXPECT_NE(h.state & hlgXHDR_GIVE_UP, 0u);
  LFH l{};
  ASSERT_TRUE(ReadHeader(ControlFile(), &l));
  EXPECT_EQ(l.FirstArchNum, 0xFFFFFFFFu);
  EXPECT_EQ(l.hflag1 & hlgLFH_NO_RETRY, 0u);
}

TEST_F(LogArchiveTest, KilledFormatterLeavesTheWriterFormattingItsOwnExtentsAndNoQueueBehind) {
  // The stop takes the archive mutex the dead formatter held: both layers report the dead holder.
  AllowFfst("XC027049");
  AllowFfst(ProbeId(xtrFID_INDEX(KJFN_hosRequestMutexSem), 0));
  MakeLog(false);
  StartFrom(Programs(false));
  const std::string formatterQueue = Anchor()->FormatterQueues[hlgQUEUE_LOG_RETAIN];
  const pid_t formatter = Anchor()->FormatterPid;
  ASSERT_GT(formatter, 0);
  ASSERT_EQ(kill(formatter, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return xcsCheckProcessIdentity(formatter, hlgFormatterStart(*Anchor())) != 0; }));

  // The request for the fourth extent is never served; the writer makes it when the log needs it.
  FillThroughSlot(2);
  ASSERT_EQ(Dbcb()->Live.FileCount, 4u);
  const int records = written_;
  StopLog();
  XHDR previous{}, added{};
  ASSERT_TRUE(ReadHeader(Extent(2), &previous));
  ASSERT_TRUE(ReadHeader(Extent(3), &added));
  EXPECT_EQ(added.state, hlgXHDR_FORMATTED);
  EXPECT_EQ(added.PId, previous.CId);
  EXPECT_EQ(RecordsOnDisk().size(), static_cast<size_t>(records));
  EXPECT_EQ(QueueDepth(formatterQueue.c_str()), -1);
}

TEST_F(LogArchiveTest, ReplyForAnotherNumberIsRenamedToTheExpectedOneBeforeItJoinsTheTable) {
  // The fourth extent cannot be made (a directory holds its name), the fifth can.
  AllowFfst(ProbeId(xtrFID_INDEX(KJFN_sqlpgifl), 1));
  MakeLog(false);
  ASSERT_EQ(mkdir(Extent(3).c_str(), 0770), 0);
  StartFrom(Programs(false));
  FillThroughSlot(1);
  XHDR fifth{};
  ASSERT_TRUE(Eventually([&] { return ReadHeader(Extent(4), &fifth) && fifth.state == hlgXHDR_FORMATTED; }));
  ASSERT_EQ(Dbcb()->FormatRequestsOut, 2u);
  ASSERT_EQ(rmdir(Extent(3).c_str()), 0);

  // The log needs its fourth extent: the failed reply is passed over, the fifth is renamed.
  FillThroughSlot(2);
  ASSERT_GE(Dbcb()->Live.FileCount, 4u);
  EXPECT_EQ(Dbcb()->Live.Extents[3].ExtNum, 3u);
  // The numbers stay one apart from then on, and the log goes on growing.
  FillThroughSlot(3);
  ASSERT_EQ(Dbcb()->Live.FileCount, 5u);
  EXPECT_EQ(Dbcb()->Live.Extents[4].ExtNum, 4u);
  const int records = written_;
  StopLog();
  XHDR third{}, renamed{}, made{};
  ASSERT_TRUE(ReadHeader(Extent(2), &third));
  ASSERT_TRUE(ReadHeader(Extent(3), &renamed));
  ASSERT_TRUE(ReadHeader(Extent(4), &made));
  EXPECT_EQ(renamed.ExtNum, 3u);
  EXPECT_EQ(renamed.CId, fifth.CId) << "the formatter's extent, renamed";
  EXPECT_EQ(renamed.PId, third.CId);
  EXPECT_EQ(made.ExtNum, 4u);
  EXPECT_EQ(made.PId, renamed.CId);
  EXPECT_EQ(RecordsOnDisk().size(), static_cast<size_t>(records));
}

// With the archive exit, an extent the exit archived that has left the table
// (the head moved past it before its reply was taken) becomes the next extent
// the log needs: its file renamed to the new number, its header rewritten for
// it; records forced into it are read back after a restart.
TEST_F(LogArchiveTest, AnArchivedExtentThatLeftTheTableIsTakenBackAsTheNextExtent) {
  MakeLog(true);
  const std::string programs = Programs(false);
  StartFrom(programs);
  const std::string replyQueue = Dbcb()->ReplyQueueName;
  FillThroughSlot(0);
  ASSERT_TRUE(Eventually([&] { return QueueDepth(replyQueue.c_str()) >= 1; })) << "extent 0 archived, its reply waiting";
  struct stat archived;
  ASSERT_EQ(stat(Extent(0).c_str(), &archived), 0);

  // The head moves past extent 0: it leaves the table, its file kept (not known to be archived yet).
  LSN head;
  ASSERT_EQ(Write(handle_, "the head", hlgWRITE_FORCE, &head), 0u);
  ++written_;
  const ReturnCode moved = hlgSetLogRestartLSN(handle_, &head, hlgRESTART_CHECKPOINT);
  ASSERT_TRUE(moved == 0 || moved == hrcW_LOG_GETTING_FULL) << std::hex << moved;
  ASSERT_EQ(Dbcb()->Live.Extents[0].ExtNum, 1u);
  ASSERT_TRUE(Exists(Extent(0)));

  // The log fills its extents 1 and 2 and needs a fourth.
  FillThroughSlot(1);
  ASSERT_EQ(Dbcb()->Live.FileCount, 3u);
  EXPECT_EQ(Dbcb()->Live.Extents[2].ExtNum, 3u);
  EXPECT_FALSE(Exists(Extent(0)));
  struct stat reused;
  ASSERT_EQ(stat(Extent(3).c_str(), &reused), 0);
  EXPECT_EQ(reused.st_ino, archived.st_ino) << "the archived extent's file, renamed";
  LSN last;
  ASSERT_EQ(Write(handle_, "in the extent taken back", hlgWRITE_FORCE, &last), 0u);
  StopLog();

  XHDR before{}, taken{};
  ASSERT_TRUE(ReadHeader(Extent(2), &before));
  ASSERT_TRUE(ReadHeader(Extent(3), &taken));
  EXPECT_EQ(taken.ExtNum, 3u);
  EXPECT_EQ(taken.state, hlgXHDR_FORMATTED) << "no longer marked archived";
  EXPECT_EQ(taken.PId, before.CId);
  EXPECT_EQ(hlgLSNValue(taken.firstlsn), hlgLSNValue(before.firstlsn) + kPages * 4096u);
  EXPECT_GT(hlgLSNValue(last), hlgLSNValue(taken.firstlsn));
  StartFrom(programs);
  char body[64] = {};
  EXPECT_EQ(hlgReadLogRecord(handle_, body, sizeof body, 0, last), 0u);
  EXPECT_STREQ(body, "in the extent taken back");
  StopLog();
}

// A record in an extent that has left the table is read from the extent's
// file; once the file is gone (archived), the read fails and asks the exit
// for the copy, a read after the exit brought it back finds the record, and
// the copy goes again when it is closed.
TEST_F(LogArchiveTest, AnExtentThatLeftTheTableIsReadFromItsFileAndRetrievedThroughTheExitOnceGone) {
  // The read while the copy is not back yet: the extent cannot be opened.
  AllowFfst(ProbeId(xtrFID_INDEX(KJFN_sqlpgarl), 30));
  AllowFfst(ProbeId(xtrFID_INDEX(KJFN_sqlpgolf), 'N'));
  MakeLog(true);
  const std::string programs = Programs(false);
  StartFrom(programs);
  LSN early;
  const std::string body = "in the first extent";
  ASSERT_EQ(Write(handle_, body, hlgWRITE_FORCE, &early), 0u);
  FillThroughSlot(0);
  ASSERT_TRUE(Eventually([&] { return Calls().find("ARCHIVE") != std::string::npos; }));
  LSN head;
  ASSERT_EQ(Write(handle_, "the head", hlgWRITE_FORCE, &head), 0u);
  const ReturnCode moved = hlgSetLogRestartLSN(handle_, &head, hlgRESTART_CHECKPOINT);
  ASSERT_TRUE(moved == 0 || moved == hrcW_LOG_GETTING_FULL) << std::hex << moved;
  ASSERT_EQ(Dbcb()->Live.Extents[0].ExtNum, 1u) << "extent 0 has left the table";

  char buffer[64] = {};
  ASSERT_EQ(hlgReadLogRecord(handle_, buffer, sizeof buffer, 0, early), 0u) << "read from the file on disk";
  EXPECT_EQ(std::string(buffer), body);
  StopLog();

  // Gone from the extent directory, its copy in the archive.
  ASSERT_TRUE(Exists(path("exits/archive/S0000000.LOG")));
  if (Exists(Extent(0))) {
    ASSERT_EQ(unlink(Extent(0).c_str()), 0);
  }
  StartFrom(programs);
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(hlgReadLogRecord(handle_, buffer, sizeof buffer, 0, early), static_cast<ReturnCode>(hrcE_LOG_DAMAGED));
  EXPECT_NE(ErrorLog().find("AKJ6767"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return Calls().find("RETRIEVE") != std::string::npos && Exists(Extent(0)); }));
  ASSERT_TRUE(Eventually([&] { return hlgReadLogRecord(handle_, buffer, sizeof buffer, 0, early) == 0; }));
  EXPECT_EQ(std::string(buffer), body) << "read from the copy the exit brought back";
  StopLog();
  EXPECT_FALSE(Exists(Extent(0))) << "the copy goes when it is closed";
}

TEST_F(LogArchiveTest, CleanRestartClearsNoRetryAndArchivesEveryOutstandingExtentAgain) {
  ExpectFfst(ProbeId(xtrFID_INDEX(KJFN_kjlpgart), 20));
  MakeLog(true);
  Answers("16 0");
  const std::string programs = Programs(false);
  StartFrom(programs);
  FillThroughSlot(0);
  ASSERT_TRUE(Eventually([&] { return (__atomic_load_n(&Dbcb()->Live.hflag1, __ATOMIC_ACQUIRE) & hlgLFH_NO_RETRY) != 0; }));
  FillThroughSlot(1);
  StopLog();
  LFH l{};
  ASSERT_TRUE(ReadHeader(ControlFile(), &l));
  EXPECT_EQ(l.FirstArchNum, 0u);
  EXPECT_EQ(l.LastArchNum, 1u);

  // The next start asks again for both; the exit now archives them.
  StartFrom(programs);
  EXPECT_EQ(Dbcb()->Live.hflag1 & hlgLFH_NO_RETRY, 0u);
  ASSERT_TRUE(Eventually([&] { return LineCount(Calls()) == 3; }));
  StopLog();
  const std::string calls = Calls();
  EXPECT_NE(calls.find("S0000000.LOG env=3 PATH=/usr/bin:/bin rc=0"), std::string::npos) << calls;
  EXPECT_NE(calls.find("S0000001.LOG env=3 PATH=/usr/bin:/bin rc=0"), std::string::npos) << calls;
  ASSERT_TRUE(ReadHeader(ControlFile(), &l));
  EXPECT_EQ(l.FirstArchNum, 0xFFFFFFFFu);
  for (uint32_t n : {0u, 1u}) {
    XHDR h{};
    ASSERT_TRUE(ReadHeader(Extent(n), &h));
    EXPECT_NE(h.state & hlgXHDR_GIVE_UP, 0u) << "extent " << n;
  }
}

struct FailedExit {
  const char *name;
  bool exitPresent;
  const char *answers;
  uint32_t probe;
};

class LogArchiveFailureTest : public LogArchiveTest, public ::testing::WithParamInterface<FailedExit> {};

TEST_P(LogArchiveFailureTest, FailedArchiveAlertsSetsNoRetryAndNoFurtherArchiveIsSent) {
  const FailedExit &c = GetParam();
  ExpectFfst(ProbeId(xtrFID_INDEX(KJFN_kjlpgart), c.probe));
  MakeLog(true);
  Answers(c.answers);
  // An akjhexit on the starter's search path is never the one run.
  const std::string decoy = path("decoy/");
  mkdir(decoy.c_str(), 0755);
  WriteFile(decoy + "akjhexit", "#!/bin/sh\ntouch '" + path("decoy-ran") + "'\nexit 0\n");
  chmod((decoy + "akjhexit").c_str(), 0755);
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (decoy + ":" + oldPath).c_str(), 1);
  StartFrom(Programs(false, c.exitPresent));
  setenv("PATH", oldPath.c_str(), 1);
  const std::string archiveQueue = Anchor()->FormatterQueues[hlgQUEUE_USER_EXIT];

  FillThroughSlot(0);
  ASSERT_TRUE(Eventually([&] { return (__atomic_load_n(&Dbcb()->Live.hflag1, __ATOMIC_ACQUIRE) & hlgLFH_NO_RETRY) != 0; }));
  // The next filled extent joins the outstanding range, but no request goes out.
  FillThroughSlot(1);
  EXPECT_EQ(Dbcb()->Live.FirstArchNum, 0u);
  EXPECT_EQ(Dbcb()->Live.LastArchNum, 1u);
  EXPECT_EQ(QueueDepth(archiveQueue.c_str()), 0);
  StopLog();
  EXPECT_EQ(LineCount(Calls()), c.exitPresent ? 1u : 0u);
  EXPECT_FALSE(Exists(path("decoy-ran")));
  bool alerted = false;
  for (const std::string &id : FfstProbes()) alerted = alerted || id == ProbeId(xtrFID_INDEX(KJFN_kjlpgart), c.probe);
  EXPECT_TRUE(alerted);
}

INSTANTIATE_TEST_SUITE_P(Exits, LogArchiveFailureTest,
                         ::testing::Values(FailedExit{"Returns16", true, "16", 20},
                                           FailedExit{"Missing", false, "", 24}),
                         [](const ::testing::TestParamInfo<FailedExit> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kjmtest
