// First-failure reports: the report's format, its file, its messages and the
// rules that keep reports whole and in the right process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common_services.h"
#include "control_blocks.h"
#include "ffst.h"
#include "kjm_test.h"
#include "started_test.h"
#include "messages.h"
#include "product_group.h"
#include "threads.h"
#include "trace.h"

namespace {

// Writes first-failure reports through xcsFFST and its short form, then reads the files back and
// checks their text. reports_of splits a file into reports, field picks out a header value, and
// masked removes what changes between runs so that a report can be compared with a stored one. The
// fixture clears the copy setting before it starts the services and can reset the thread's trace
// data, since a report prints the stack and history of its thread. Child processes are used where
// locking, file names or a fork matter.
const std::string kRule =
    "+-----------------------------------------------------------------------------+";

// Line ends are dropped, and a last line without one is still returned.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The reports of a file, each as its lines.
std::vector<std::vector<std::string>> reports_of(const std::string &text) {
  // A report begins at a rule whose second following line carries the title. The rule that closes
  // a header lacks that title, so it starts nothing. Lines before the first report are dropped.
  std::vector<std::vector<std::string>> reports;
  std::vector<std::string> lines = lines_of(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == kRule && i + 2 < lines.size() &&
        lines[i + 2].rfind("| Veltrane First Failure Symptom Report", 0) == 0)
      reports.emplace_back();
    if (!reports.empty()) reports.back().push_back(lines[i]);
  }
  return reports;
}

// The value of a header field, without its frame and padding.
std::string field(const std::vector<std::string> &report, const std::string &name) {
  // The first line starting with the name wins. From "| Probe Id          :- XC003001   |" the
  // text after ":- " is taken, and the blanks and the frame are then stripped from its end,
  // leaving XC003001.
  for (const std::string &line : report) {
    if (line.rfind("| " + name, 0) != 0) continue;
    std::string v = line.substr(line.find(":- ") + 3);
    while (!v.empty() && (v.back() == ' ' || v.back() == '|')) v.pop_back();
    return v;
  }
  // A marker and not an empty string, so that a missing field can be told from one without a
  // value.
  return "<absent>";
}

class Ffst : public kjmtest::StartedTest {
 protected:
  // Calls the base fixture's SetUp directly and then StartServices, so that KJSFFST is already
  // gone when the services start.
  void SetUp() override {
    KjmTest::SetUp();
    unsetenv("KJSFFST");
    StartServices();
  }
  // The name holds only the last five digits of the process number, padded with zeros: process
  // 1234567 gives AKJ34567.0.FDC. Two processes can thus share a name, which the locking test
  // relies on. The second number counts up when a name can't be used.
  std::string report_path(pid_t pid, int n = 0) const {
    char name[64];
    std::snprintf(name, sizeof name, "errors/AKJ%05d.%d.FDC", static_cast<int>(pid % 100000), n);
    return path(name);
  }
  // Starts the thread's stack and history afresh, so that a report shows only
  // what the test traced.
  static ThreadControlBlock *fresh_thread() {
    // This overwrites the live trace data of the calling thread, so it must be called before the
    // first traced entry of a test and not between an entry and its exit.
    ThreadControlBlock *t = xihPeekThreadEntry();
    std::memset(t->Trace.History, 0, sizeof t->Trace.History);
    std::memset(t->Trace.Stack, 0, sizeof t->Trace.Stack);
    t->Trace.HistoryIndex = 0;
    t->Trace.StackDepth = 0;
    return t;
  }
};

// Replaces what differs from run to run (time, machine, build, user, process,
// catalogue text, addresses) by markers.
std::string masked(const std::string &report) {
  // These header values are masked by field name; addresses are masked by pattern further down,
  // because they can stand on any line.
  static const char *kMasked[] = {"Date/Time", "Host Name", "Build Date", "UserID", "Process",
                                  "Probe Description"};
  std::string out;
  bool inDescription = false;
  for (const std::string &line : lines_of(report)) {
    // The description may take more or fewer lines depending on its text, so its continuation
    // lines are dropped altogether. The first line that isn't indented like one ends the skipping.
    if (inDescription && line.rfind("|   ", 0) == 0) continue;  // continued description
    inDescription = false;
    std::string l = line;
    for (const char *name : kMasked) {
      if (l.rfind(std::string("| ") + name, 0) == 0) {
        l = l.substr(0, l.find(":- ") + 3) + "<masked>";
        inDescription = std::strcmp(name, "Probe Description") == 0;
      }
    }
    l = std::regex_replace(l, std::regex("0x[0-9a-f]+"), "<addr>");
    out += l + "\n";
  }
  return out;
}

TEST_F(Ffst, ReportMatchesTheGoldenFile) {
  ExpectFfst("XC035007");
  // Aligned to 16 so that the 64 bytes fill exactly four dump lines: the first is printed and the
  // other three are suppressed.
  alignas(16) static unsigned char zeros[64] = {};
  alignas(16) static unsigned char mixed[48] = {};
  // The 19 bytes start at offset 3 and run to offset 21, so they begin in the middle of a dump
  // line and cross into the next. They include control characters as well as printable text.
  std::memcpy(mixed + 3, "Veltrane dump\x01\x02\x7f ok", 19);
  // The third area has no title and a length of 0, which covers the empty entry.
  DumpTripletList *dumps = xcsDumpList({{"Sixty-four zero bytes", zeros, sizeof zeros},
                                        {"Part of a line", mixed + 3, 19},
                                        {nullptr, mixed, 0}});
  ASSERT_NE(dumps, nullptr);
  // Without the reset, entries traced by the fixture would appear in the report and the golden
  // file could not match.
  ThreadControlBlock *t = fresh_thread();
  std::snprintf(t->QMName, sizeof t->QMName, "QM1");

  // Three entries are still open when the report is written: xcsInitialize, xcsCreateThread and
  // function (12, 7). The pairs closed in between belong to the history only, one with an error
  // code and one with a numeric return value.
  xtrCEI_ENTRY(KJFN_xcsInitialize);
  xtrCEI_ENTRY(KJFN_xppInitialize);
  xtrCEI_EXIT(KJFN_xppInitialize, 0);
  xtrCEI_ENTRY(KJFN_GetSubpoolsLock);
  xtrCEI_EXIT(KJFN_GetSubpoolsLock, xecSTOP);
  xtrFNC_ENTRY(xtrFID(13, 5));
  xtrFNC_EXIT(xtrFID(13, 5), 0x20800893u);
  xtrCEI_ENTRY(KJFN_xcsCreateThread);
  xtrFNC_ENTRY(xtrFID(12, 7));

  // The first three arguments form the probe identifier announced above: component 23, index 35
  // and probe 7 give XC035007. The missing second comment checks that a gap between comments is
  // handled.
  xcsFFST(23, 35, 7, xecF_E_UNEXPECTED_RC,
          xcsInserts(0x20806074u, 42, "first comment", nullptr, "third comment"), dumps, 0, 0);
  xtrFNC_EXIT(xtrFID(12, 7), 0);
  xtrCEI_EXIT(KJFN_xcsCreateThread, 0);
  xtrCEI_EXIT(KJFN_xcsInitialize, 0);
  // The name sits in the thread's control block, which outlives this report, so it is cleared
  // again.
  t->QMName[0] = '\0';

  const std::string text = kjmtest::ReadFile(report_path(getpid()));
  auto reports = reports_of(text);
  ASSERT_EQ(reports.size(), 1u) << text;
  const auto &r = reports[0];
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08d", static_cast<int>(getpid()));
  EXPECT_EQ(field(r, "Process"), pid);

  // The run of three equal zero lines is named by its first and last lines.
  char run[96];
  // Lines are named by their start addresses, so the last suppressed line is at offset 48 and not
  // 63.
  std::snprintf(run, sizeof run, "%p to %p suppressed, lines same as above",
                static_cast<void *>(zeros + 16), static_cast<void *>(zeros + 48));
  EXPECT_NE(text.find(run), std::string::npos) << text;

  std::string golden = std::string(KJM_TEST_DATA_DIR) + "/ffst_report.golden";
  std::string got = masked(text);
  // With this variable set the golden file is rewritten before the comparison, which then passes;
  // the new file has to be checked by eye.
  if (std::getenv("KJM_UPDATE_GOLDEN") != nullptr) kjmtest::WriteFile(golden, got);
  EXPECT_EQ(got, kjmtest::ReadFile(golden));

  // The file is kept to its owner and the product group.
  struct stat st;
  ASSERT_EQ(stat(report_path(getpid()).c_str(), &st), 0);
  // Group members may read the report if the product group exists; without it only the owner may.
  EXPECT_EQ(st.st_mode & 0777, xcsProductGroup(nullptr) ? 0640u : 0600u);
  gid_t gid;
  // The group is compared only when running as root, since an ordinary user can't give a file to a
  // group it doesn't belong to.
  if (xcsProductGroup(&gid) && geteuid() == 0) {
    EXPECT_EQ(st.st_gid, gid);
  }

  // Both error-log messages were issued: the report's own and "report written on QM".
  std::string log = kjmtest::ReadFile(path("errors/AKJERR01.LOG"));
  EXPECT_NE(log.find("AKJ6118"), std::string::npos) << log;
  EXPECT_NE(log.find("AKJ6184"), std::string::npos) << log;
}

TEST_F(Ffst, HeaderFieldsFollowTheCode) {
  // The severity follows the top digit of the code: 4 gives "1", 2 gives "2", 1 gives "3" and 0
  // gives "4". The type ends in the low four hex digits, so 0x20006119 gives MSGAKJ6119, unless
  // bit 23 is set or the code is 0 or 1, which give INCORROUT. A nonzero first insert is named as
  // the minor code.
  const struct {
    uint32_t rc;
    uint32_t arith1;
    const char *type;
    const char *severity;
    const char *minor;
    const char *message;  // the catalogue message the description comes from
  } cases[] = {
      {0x20006119u, 0, "MSGAKJ6119", "2", "OK", "AKJ6119"},
      {0x20806074u, 0, "INCORROUT", "2", "OK", "AKJ6125"},  // bit 23: no message of its own
      {0x20806003u, 0, "INCORROUT", "2", "OK", "AKJ6125"},
      {0x40406110u, 0, "HALT6110", "1", "OK", "AKJ6110"},
      {0x40406109u, 0, "HALT6109", "1", "OK", "AKJ6109"},
      {0x10806113u, 0, "INCORROUT", "3", "OK", "AKJ6125"},
      {0x10006183u, 0, "MSGAKJ6183", "3", "OK", "AKJ6183"},
      {0x00000893u, 0, "MSGAKJ0893", "4", "OK", "AKJ6090"},  // no text of its own: the stand-in message
      {0u, 0, "INCORROUT", "4", "OK", "AKJ6125"},
      {1u, 0, "INCORROUT", "4", "OK", "AKJ6125"},
      {0x20006118u, 0x20806074u, "MSGAKJ6118", "2", "xecT_E_INVALID_FUNCTION", "AKJ6118"},
  };
  for (const auto &c : cases) {
    // One announcement per report, since all the cases share the same probe.
    AllowFfst("XC003001");
    xcsFFST(23, 3, 1, c.rc, xcsInserts(c.arith1), nullptr, 0, 0);
  }
  auto reports = reports_of(kjmtest::ReadFile(report_path(getpid())));
  ASSERT_EQ(reports.size(), std::size(cases)) << "every report is appended to file 0";
  // Reports are appended in the order of the calls, so report i belongs to case i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &r = reports[i];
    SCOPED_TRACE(testing::Message() << std::hex << cases[i].rc);
    EXPECT_EQ(field(r, "Probe Id"), "XC003001");
    EXPECT_EQ(field(r, "Component"), "xcsFFST");
    EXPECT_EQ(field(r, "Probe Type"), cases[i].type);
    EXPECT_EQ(field(r, "Probe Severity"), cases[i].severity);
    EXPECT_EQ(field(r, "Minor Errorcode"), cases[i].minor);
    EXPECT_NE(field(r, "Probe Description").find(cases[i].message), std::string::npos);
    EXPECT_EQ(field(r, "Arith2"), "<absent>");
    EXPECT_EQ(field(r, "Comment1"), "<absent>");
  }
  // "HALT6110" is followed by four blanks, "MSGAKJ6119" by two.
  std::string text = kjmtest::ReadFile(report_path(getpid()));
  // The type is padded to 12 characters: 8 + 4 here and 10 + 2 on the next line.
  EXPECT_NE(text.find("Probe Type        :- HALT6110    "), std::string::npos);
  EXPECT_NE(text.find("Probe Type        :- MSGAKJ6119  "), std::string::npos);
}

TEST_F(Ffst, LongDescriptionIsBrokenAtABlankInsideTheFrame) {
  ExpectFfst("XC003002");
  const char *comment = "a comment long enough that the description cannot fit on one line";
  // The same inserts go into the report and into the expected message, so the test doesn't depend
  // on the catalogue's wording.
  MessageInserts in = xcsInserts(7, 8, comment, comment);
  xcsFFST(23, 3, 2, xecF_E_UNEXPECTED_SYSTEM_RC, in, nullptr, 0, 0);
  char expected[256];
  xcsGetMessage(xecF_E_UNEXPECTED_SYSTEM_RC, 6, in, expected, sizeof expected, nullptr, nullptr);
  std::string want = expected;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  // 21 is the length of "Probe Description :- " and 75 the width of the text inside the frame. A
  // shorter message would fit on one line and the test would prove nothing.
  ASSERT_GT(want.size() + 21, 75u) << "the catalogue text is too short to need a break";

  auto reports = reports_of(kjmtest::ReadFile(report_path(getpid())));
  ASSERT_EQ(reports.size(), 1u);
  std::string joined;
  bool in_description = false;
  for (const std::string &line : reports[0]) {
    if (line.rfind("| Probe Description :- ", 0) == 0) {
      in_description = true;
      ASSERT_EQ(line.size(), 79u) << "a broken line ends at its frame: " << line;
      EXPECT_EQ(line.back(), '|');
      // A framed line is 79 wide: two characters of frame, 75 of text and two of frame.
      joined = line.substr(2, 75);
      continue;
    }
    if (!in_description) continue;
    if (line.rfind("|   ", 0) != 0) break;
    EXPECT_GE(line.size(), 79u);
    EXPECT_EQ(line.substr(77, 2), " |") << line;
    // Continuation lines are indented by two more blanks, so their text starts at column 4 and has
    // 73 characters.
    joined += " " + line.substr(4, 73);
  }
  // The pieces, with the blanks the breaks took, give back the whole text.
  std::string squeezed = std::regex_replace(joined, std::regex(" +"), " ");
  std::string wantSqueezed =
      std::regex_replace("Probe Description :- " + want, std::regex("[ \n]+"), " ");
  while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
  EXPECT_EQ(squeezed, wantSqueezed);
}

TEST_F(Ffst, StackOfSixtyPrintsFiftyAndHistoryKeepsTheLast200) {
  ExpectFfst("XC003003");
  // The counts below hold only if the stack and history start empty.
  fresh_thread();
  for (int i = 0; i < 60; ++i) xtrCEI_ENTRY(KJFN_xppInitialize);
  // 60 entries, xcsFFST's own entry, then the report.
  xcsFFST(23, 3, 3, xecSTOP, xcsInserts(), nullptr, 0, 0);
  for (int i = 0; i < 60; ++i) xtrCEI_EXIT(KJFN_xppInitialize, 0);

  auto reports = reports_of(kjmtest::ReadFile(report_path(getpid())));
  ASSERT_EQ(reports.size(), 1u);
  const auto &r = reports[0];
  auto at = std::find(r.begin(), r.end(), "KJM Function Stack");
  auto history = std::find(r.begin(), r.end(), "KJM Trace History");
  ASSERT_NE(at, r.end());
  ASSERT_NE(history, r.end());
  // The difference between the two headings also counts the first heading and the empty line,
  // hence the 2.
  EXPECT_EQ(history - at - 2, 50) << "50 stack lines and an empty line";
  size_t entries = 0;
  for (auto it = history + 1; it != r.end() && it->find(" --> ") != std::string::npos; ++it) ++entries;
  // The 60 entries made here plus the one xcsFFST traces for itself; the exits come after the
  // report and aren't in it.
  EXPECT_EQ(entries, 61u);
  // The indentation grows by one per entry, from 20.
  EXPECT_EQ(history[1], std::string(20, ' ') + " --> xppInitialize");
  EXPECT_EQ(history[2], std::string(21, ' ') + " --> xppInitialize");
}

TEST_F(Ffst, DumpListsHoldElevenAreasAndRejectUnknownActions) {
  DumpTripletList *list = nullptr;
  char area[4] = {};
  // Starting a list also stores its first area, so the loop adds ten more to reach eleven.
  ASSERT_EQ(xcsBuildDumpPtr(&list, xcsDUMP_NEW, "a", area, 4), 0u);
  EXPECT_EQ(xihPeekThreadEntry()->DumpListStarted, 1u);
  for (int i = 1; i < 11; ++i) ASSERT_EQ(xcsBuildDumpPtr(&list, xcsDUMP_ADD, "b", area, 4), 0u);
  EXPECT_EQ(xcsBuildDumpPtr(&list, xcsDUMP_ADD, "c", area, 4),
            static_cast<ReturnCode>(xecF_W_TOO_MANY_TRIPLETS));
  // The refused twelfth area leaves the list and its count unchanged, so it can still be used.
  EXPECT_EQ(list->Count, 11u);
  EXPECT_EQ(xcsBuildDumpPtr(&list, 3, "d", area, 4), static_cast<ReturnCode>(xecF_E_INVALID_PARAMETER));
  EXPECT_EQ(xcsBuildDumpPtr(&list, xcsDUMP_FREE, nullptr, nullptr, 0), 0u);
  // Freeing also clears the caller's pointer and the thread's mark that a list was started.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(xihPeekThreadEntry()->DumpListStarted, 0u);
}

TEST_F(Ffst, ProbeIdentifiersCarryLettersIndexAndProbe) {
  // Two letters for the component, then three digits each for index and probe; component 99 yields
  // the letters UN. An index of 1000 overflows its three digits: the hundreds come to 10, and '0'
  // + 10 is the character ':', which keeps the identifier at eight characters.
  const struct {
    uint32_t component, index, probe;
    const char *id;
  } cases[] = {{23, 3, 1, "XC003001"}, {24, 326, 210, "XY326210"}, {12, 0, 0, "IN000000"},
               {99, 5, 6, "UN005006"}, {23, 1000, 1, ":00001"}};
  for (const auto &c : cases) {
    char id[9];
    xcsFormatProbeId(c.component, c.index, c.probe, id);
    // Searched for and not compared, because the last case leaves out the component letters.
    EXPECT_NE(std::string(id).find(c.id), std::string::npos) << id;
  }
}

TEST_F(Ffst, ShortFormTakesTheFunctionFromTheNewestHistoryWord) {
  ExpectFfst("XC035000");
  fresh_thread();
  // The call below names no function, so this entry must be the newest trace word when it is made.
  // It supplies the Component field.
  xtrCEI_ENTRY(KJFN_xcsCreateThread);
  alignas(16) char area[16] = "short form area";
  EXPECT_EQ(xcsAssertCFailed("assertion text", 12, "more text"), 2195u);
  xtrCEI_EXIT(KJFN_xcsCreateThread, 0);
  (void)area;
  auto reports = reports_of(kjmtest::ReadFile(report_path(getpid())));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(field(reports[0], "Component"), "xcsCreateThread");
  EXPECT_EQ(field(reports[0], "Comment1"), "assertion text");
  EXPECT_EQ(field(reports[0], "Comment2"), "more text");
  // The number is shown twice, in decimal and in hexadecimal: 12 and c.
  EXPECT_EQ(field(reports[0], "Arith1"), "12 c");
}

TEST_F(Ffst, NoReportComesFromAForkedChildBeforeItExecs) {
  pid_t pid = fork();
  if (pid == 0) {
    // The exec of a child program failed: the parent will report from the status.
    int forked = xcsInForkedChild();
    // Made in the child on purpose: the call must return without creating a file under the child's
    // process number.
    xcsFFST(23, 3, 9, xecSTOP, xcsInserts(), nullptr, 0, 0);
    // _exit ends the child at once, without running the exit handlers and the rest of the test
    // program it copied from the parent.
    _exit(forked == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The answer in the parent must stay 0, or its own reports would be suppressed as well.
  EXPECT_EQ(xcsInForkedChild(), 0);
  EXPECT_EQ(access(report_path(pid).c_str(), F_OK), -1) << "the child wrote a report";
}

KJM_CHILD(report_when_told) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 1;
  // Signalled only after the start has finished, so the parent can take the lock before this
  // process writes its report.
  kjmtest::ChildSignal("ready");
  // Waits for the test to hold this process's report file.
  std::string go = std::string(std::getenv("AKJ_DATA_ROOT")) + "/go";
  while (access(go.c_str(), F_OK) != 0) usleep(1000);
  xcsFFST(23, 3, 4, xecSTOP, xcsInserts(), nullptr, 0, 0);
  kjmtest::ChildSignal("reported");
  xcsTerminate(h, xcsTERM_NO_SUBPOOL);
  return 0;
}

TEST_F(Ffst, AReportWaitsWhileAnotherProcessWritesTheSameFile) {
  ExpectFfst("XC003004");
  kjmtest::Child child = kjmtest::Child::Start("report_when_told");
  ASSERT_TRUE(child.WaitFor("ready"));
  // Another process whose pid ends in the same five digits is writing a report.
  int fd = open(report_path(child.pid()).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
  ASSERT_GE(fd, 0);
  // The zeroed structure matters: an open-file-description lock requires a process id of 0, and a
  // length of 0 extends the lock to the end of the file however far it grows.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  kjmtest::WriteFile(path("go"), "");
  // While the lock is held the child must stay inside xcsFFST, so no signal may arrive within the
  // 300 ms.
  EXPECT_FALSE(child.WaitFor("reported", std::chrono::milliseconds(300)));
  ASSERT_EQ(write(fd, "other report\n", 13), 13);
  // Closing the only descriptor releases the lock and lets the child write.
  close(fd);
  ASSERT_TRUE(child.WaitFor("reported"));
  EXPECT_EQ(child.Wait(), 0);
  std::string text = kjmtest::ReadFile(report_path(child.pid()));
  // The text must start with the other report, followed directly by the rule of the child's:
  // nothing is overwritten or mixed.
  EXPECT_EQ(text.rfind("other report\n" + kRule + "\n", 0), 0u) << text;
}

// The stranger plants report names 0 to 2 of this process (its own file,
// a link to argv[1], a FIFO); then this process, root, writes a report.
KJM_CHILD(report_over_planted) {
  char base[64];
  std::snprintf(base, sizeof base, "%s/errors/AKJ%05d", std::getenv("AKJ_DATA_ROOT"),
                static_cast<int>(getpid() % 100000));
  // Built before the fork, because getpid would give the planter's own number there and the names
  // would not be those this process uses for its report.
  const std::string name = base;
  pid_t planter = fork();
  if (planter == 0) {
    if (!kjmtest::BecomeStranger()) _exit(9);
    int fd = open((name + ".0.FDC").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    // The mode given to open is reduced by the umask, so fchmod sets it again in full.
    bool planted = fd >= 0 && fchmod(fd, 0666) == 0;
    planted = planted && symlink(argv[1], (name + ".1.FDC").c_str()) == 0;
    planted = planted && mkfifo((name + ".2.FDC").c_str(), 0666) == 0;
    _exit(planted ? 0 : 8);
  }
  int status = 0;
  // Any failure to plant the names ends with 7, so the report is tried only when all three are in
  // place.
  if (waitpid(planter, &status, 0) != planter || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 7;
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 10;
  static const char secret[] = "memory of a root process";
  xcsFFST(23, 3, 6, xecSTOP, xcsInserts(), xcsDumpList({{"Secret", secret, sizeof secret}}), 0, 0);
  kjmtest::ChildSignal("reported");
  xcsTerminate(h, xcsTERM_NO_SUBPOOL);
  return 0;
}

TEST_F(Ffst, AReportPassesOverNamesAnotherUserPlantedForTheNextNumber) {
  ExpectFfst("XC003006");
  const std::string stolen = path("stolen");
  kjmtest::Child child = kjmtest::Child::Start("report_over_planted", {stolen});
  // The time limit is needed because opening a FIFO for writing can block for as long as nobody
  // reads from it.
  const bool reported = child.WaitFor("reported", std::chrono::seconds(30));
  EXPECT_TRUE(reported) << "the report was held by a planted name";
  // A child that is stuck would otherwise make the wait below endless.
  if (!reported) child.Kill();
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The FIFO and the link go before the end of the test reads every report file.
  unlink(report_path(child.pid(), 1).c_str());
  unlink(report_path(child.pid(), 2).c_str());

  struct stat st;
  // lstat looks at the name itself and would not follow a link. The planted file must still be
  // there and empty.
  ASSERT_EQ(lstat(report_path(child.pid(), 0).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the report went into the stranger's file";
  EXPECT_NE(access(stolen.c_str(), F_OK), 0) << "the link was followed";
  // Numbers 0 to 2 are taken, so the report must be in number 3, owned by the reporting user and
  // closed to all others.
  const std::string mine = report_path(child.pid(), 3);
  ASSERT_EQ(stat(mine.c_str(), &st), 0) << "the next free number holds the report";
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_NE(kjmtest::ReadFile(mine).find("Probe Id          :- XC003006"), std::string::npos);
}

TEST_F(Ffst, KJSFFSTCopiesTheReportToStandardError) {
  ExpectFfst("XC003005");
  setenv("KJSFFST", "", 1);
  // Capturing starts before the report and ends after it, so the text holds what the call wrote to
  // standard error.
  testing::internal::CaptureStderr();
  xcsFFST(23, 3, 5, xecSTOP, xcsInserts(), nullptr, 0, 0);
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("KJSFFST");
  // The copy must equal the whole file, which works because this test writes a single report.
  EXPECT_EQ(err, kjmtest::ReadFile(report_path(getpid())));
}

}  // namespace
