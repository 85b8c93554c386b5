// Catalogue messages, their delivery to standard error and to the rotating error
// logs, and the yes/no prompt.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common_services.h"
#include "control_blocks.h"
#include "dates.h"
#include "ffst.h"
#include "kjm_test.h"
#include "messages.h"

namespace {

// Exercises the message services from catalogue lookup to delivery. The first tests fetch texts
// and check inserts, layout, truncation and code page conversion; the later ones send messages to
// standard error or the error logs and read back what arrived. The catalogue, the size limit and
// the locale are chosen through environment variables, so a test sets these before the call that
// depends on them. Child processes stand in for concurrent writers and for a second user who
// plants files under the log names. The last tests feed the yes/no prompt through a replaced
// standard input.
class Messages : public kjmtest::KjmTest {
 protected:
  // The language and the log size limit of the shell that runs the tests must not leak in:
  // expected texts are those of the C locale, and the rotation tests count on 256000 bytes when
  // nothing is set.
  void SetUp() override {
    KjmTest::SetUp();
    setenv("LANG", "C", 1);
    unsetenv("NLSPATH");
    unsetenv("KJMAXERRORLOGSIZE");
  }
  // The small catalogue of the tests instead of the product's.
  static void UseTestCatalogue() { setenv("AKJ_INSTALL_ROOT", KJM_TEST_CATALOGUE_ROOT, 1); }

  // Number 1 is the log being written; 2 and 3 are the older generations that rotation moves it
  // to. The number has two digits, so 1 gives errors/AKJERR01.LOG under the test's root.
  std::string Log(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "errors/AKJERR%02d.LOG", n);
    return path(name);
  }
};

// A missing file gives -1, which keeps it apart from a log that exists but is empty, where the
// size is 0.
off_t size_of(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs fn with standard error going to a file and returns what was written.
template <typename Fn>
std::string capture_stderr(const std::string &file, Fn fn) {
  // The swap is made on descriptor 2 itself, so it catches output however it is written, by stdio
  // or by a plain write. The saved copy is put back after fn; a failed ASSERT inside a lambda only
  // leaves that lambda, so the restoring lines still run.
  int saved = dup(2);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  fn();
  dup2(saved, 2);
  close(saved);
  return kjmtest::ReadFile(file);
}

// Replaces standard input by a pipe holding text (then end of input).
void feed_stdin(const std::string &text) {
  // The whole text is written before anyone reads it, so it has to fit in the pipe's buffer.
  // Closing the write end, and the spare read descriptor after the dup2, leaves descriptor 0 as
  // the sole end: the reader sees end of input right after the text. clearerr drops an end-of-file
  // mark that an earlier prompt may have left on stdin.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  dup2(fds[0], 0);
  close(fds[0]);
  clearerr(stdin);
}

// The newline at the end of the text adds no empty last line, but blank lines inside are kept:
// "a\n\nb\n" gives "a", "" and "b". The layout tests index into the result and rely on this.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Undoes the line layout, so that a test can compare the words without knowing where the lines
// were broken. One final newline is dropped and each other newline becomes a blank, which fits
// breaks that replaced a single blank.
std::string joined(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  for (char &c : text)
    if (c == '\n') c = ' ';
  return text;
}

TEST_F(Messages, InsertsAreFilledByKindAndUnknownOnesStay) {
  UseTestCatalogue();
  char buffer[512];
  char *explanation = nullptr, *action = nullptr;
  // Two numbers come first, then three strings. The same first number must show as -5 in decimal
  // and as FFFFFFFB in hexadecimal, and 42 as 2A. The null second string counts as empty, which is
  // why the action below reads "Action for .".
  MessageInserts in = xcsInserts(static_cast<uint32_t>(-5), 42, "one", nullptr, "three");
  EXPECT_EQ(xcsGetMessage(0x20001001, xcsMSG_NO_PREFIX, in, buffer, sizeof buffer, &explanation, &action), 0u);
  EXPECT_EQ(joined(buffer), "n1=-5 n2=42 c1=one c2= c3=three code=20001001 x1=FFFFFFFB x2=2A keep=%9 pct=%% end");
  ASSERT_NE(explanation, nullptr);
  ASSERT_NE(action, nullptr);
  EXPECT_STREQ(explanation, "Explanation of one.\n");
  EXPECT_STREQ(action, "Action for .\n");
}

TEST_F(Messages, ControlWordChoosesPrefixAndFinalNewline) {
  UseTestCatalogue();
  // Value 2 asks for the number in front and 3 leaves it out; adding 4 drops the final newline.
  // Bits 8 and 16 are accepted without changing the text: 3 | 4 | 8 | 16 gives the same as 3 | 4
  // would, and 2 | 16 the same as 2.
  const struct {
    uint32_t control;
    const char *text;
  } cases[] = {
      {2, "AKJ1002: A message without explanation or action.\n"},
      {3, "A message without explanation or action.\n"},
      {2 | 4, "AKJ1002: A message without explanation or action."},
      {3 | 4 | 8 | 16, "A message without explanation or action."},
      {2 | 16, "AKJ1002: A message without explanation or action.\n"},
  };
  for (const auto &c : cases) {
    char buffer[256];
    char *explanation = nullptr, *action = nullptr;
    EXPECT_EQ(xcsGetMessage(0x00001002, c.control, xcsInserts(), buffer, sizeof buffer, &explanation, &action), 0u)
        << c.control;
    EXPECT_STREQ(buffer, c.text) << c.control;
    ASSERT_NE(explanation, nullptr);
    EXPECT_STREQ(explanation, "") << "no separator: no explanation";
    EXPECT_STREQ(action, "");
  }
  char buffer[64];
  // Refused are control words without the 2 (0 and 1) and those with a bit beyond the accepted
  // ones: 0x22 is a valid 2 plus 0x20, and 0x102 is 2 plus 0x100.
  for (uint32_t bad : {0u, 1u, 0x22u, 0x102u})
    EXPECT_EQ(xcsGetMessage(0x1002, bad, xcsInserts(), buffer, sizeof buffer, nullptr, nullptr),
              static_cast<ReturnCode>(xecE_E_INVALID_CONTROL)) << bad;
  EXPECT_EQ(xcsGetMessage(0x1002, 2, xcsInserts(), nullptr, 64, nullptr, nullptr),
            static_cast<ReturnCode>(xecE_E_INVALID_BUFFLEN));
  EXPECT_EQ(xcsGetMessage(0x1002, 2, xcsInserts(), buffer, 0, nullptr, nullptr),
            static_cast<ReturnCode>(xecE_E_INVALID_BUFFLEN));
}

TEST_F(Messages, CodesWithoutTextShowMessage6090) {
  UseTestCatalogue();
  char buffer[256];
  // The substitute text comes with a warning code, not with 0, so a caller can tell it from the
  // real message. It carries the full code asked for as its insert, while the number in front is
  // that of the substitute.
  EXPECT_EQ(xcsGetMessage(0x20806003, 2, xcsInserts(), buffer, sizeof buffer, nullptr, nullptr),
            static_cast<ReturnCode>(xecE_W_DEFAULT_TEXT_SUBSTITUTED));
  EXPECT_STREQ(buffer, "AKJ6090: No text for 20806003.\n") << "bit 23: no message of its own";
  EXPECT_EQ(xcsGetMessage(0x20001999, 2, xcsInserts(), buffer, sizeof buffer, nullptr, nullptr),
            static_cast<ReturnCode>(xecE_W_DEFAULT_TEXT_SUBSTITUTED));
  EXPECT_STREQ(buffer, "AKJ6090: No text for 20001999.\n") << "not in the catalogue";
}

TEST_F(Messages, TextIsLaidOutInLinesShorterThan80Columns) {
  UseTestCatalogue();
  char buffer[1024];
  ASSERT_EQ(xcsGetMessage(0x1003, 2, xcsInserts(), buffer, sizeof buffer, nullptr, nullptr), 0u);
  std::vector<std::string> lines = lines_of(buffer);
  EXPECT_GT(lines.size(), 1u);
  for (const auto &l : lines) EXPECT_LT(l.size(), 80u) << l;
  // Joining the lines again must give the original words, so the breaks may neither lose nor
  // double a blank.
  EXPECT_EQ(joined(buffer),
            "AKJ1003: one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
            "fifteen sixteen seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three "
            "twenty-four");

  ASSERT_EQ(xcsGetMessage(0x1004, 3, xcsInserts(), buffer, sizeof buffer, nullptr, nullptr), 0u);
  EXPECT_EQ(std::string(buffer), std::string(200, 'A') + "\n") << "no break point: not broken";

  char *explanation = nullptr;
  ASSERT_EQ(xcsGetMessage(0x1005, 3, xcsInserts(), buffer, sizeof buffer, &explanation, nullptr), 0u);
  lines = lines_of(buffer);
  ASSERT_GE(lines.size(), 6u) << buffer;
  // The catalogue text sets its own line breaks here, including an empty line. From the "alpha
  // beta" line on, a wrapped line starts with two blanks, and that indentation must not carry over
  // into the explanation.
  EXPECT_EQ(lines[0], "First");
  EXPECT_EQ(lines[1], "second");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "third");
  EXPECT_EQ(lines[4].rfind("alpha beta", 0), 0u);
  for (size_t i = 5; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << "continuation indented: " << lines[i];
    EXPECT_LT(lines[i].size(), 80u);
  }
  EXPECT_STREQ(explanation, "Back to the margin.\n") << "a new section ends the indentation";
}

TEST_F(Messages, TextThatDoesNotFitIsCutAndTerminated) {
  UseTestCatalogue();
  char buffer[32];
  // The filling of 'x' makes a stray write visible. The call is told 20 bytes of the 32: 19
  // characters and the terminator take indexes 0 to 19, so index 20 must still hold its 'x'. The
  // explanation and action find no room and come back as empty strings, not as null pointers.
  std::memset(buffer, 'x', sizeof buffer);
  char *explanation = nullptr, *action = nullptr;
  EXPECT_EQ(xcsGetMessage(0x1001, 3, xcsInserts(1, 2, "a", "b", "c"), buffer, 20, &explanation, &action),
            static_cast<ReturnCode>(xecE_W_TEXT_TRUNCATED));
  EXPECT_EQ(std::strlen(buffer), 19u);
  EXPECT_EQ(buffer[20], 'x') << "nothing written past the length";
  EXPECT_STREQ(explanation, "");
  EXPECT_STREQ(action, "");
}

TEST_F(Messages, WithoutACatalogueTheBuiltInTextCarriesTheInserts) {
  // The catalogue is looked for under the install root and in the current directory, so both have
  // to be without one before the built-in text appears.
  setenv("AKJ_INSTALL_ROOT", path("no-such-install").c_str(), 1);
  ASSERT_EQ(chdir(root().c_str()), 0) << "no ./akj.cat either";
  char buffer[512];
  EXPECT_EQ(xcsGetMessage(0x20001001, 2, xcsInserts(1, 2, "a", "b", "c"), buffer, sizeof buffer, nullptr, nullptr),
            static_cast<ReturnCode>(xecE_E_MSG_FILE_NOT_LOADED));
  EXPECT_EQ(joined(buffer),
            "AKJ1001: Veltrane was unable to open a message catalog to display an error message for "
            "message id hexadecimal 20001001, with inserts 1, 2, a, b, and c.");
  std::string shown = capture_stderr(path("stderr.txt"), [] {
    // The return code tells that the proper message could not be shown, although a text was
    // written. Callers cannot take a non-zero code to mean that nothing came out.
    EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, 0x20001001, xcsInserts(), xcsDEST_STDERR),
              static_cast<ReturnCode>(xecE_E_NO_DISP_MSG));
  });
  EXPECT_NE(shown.find("unable to open a message catalog"), std::string::npos) << "written all the same";
}

// The common services for the length of a test, in the process code page given
// (0: the one the locale gives).
class ServicesInCodePage {
 public:
  // The code page is overwritten after the start, because the start fills the field from the
  // locale. EXPECT is used since a constructor cannot hold googletest's ASSERT; after a failed
  // start the control block may be null, hence the check before writing to it.
  explicit ServicesInCodePage(uint32_t ccsid) {
    EXPECT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
    if (CSCtrl != nullptr && ccsid != 0) CSCtrl->ProcessCcsid = ccsid;
  }
  // Ending the services with the scope lets a loop open a new object on each turn, so a code page
  // forced in one case does not reach the next.
  ~ServicesInCodePage() { xcsTerminate(mini_, xcsTERM_NO_SUBPOOL); }

 private:
  SubpoolHandle mini_{};
};

// Puts all the reports in the directory into one string, in whatever order readdir gives them, so
// a search should not depend on which report comes first. A directory that cannot be opened gives
// an empty string.
std::string report_texts(const std::string &dir) {
  std::string all;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strstr(e->d_name, ".FDC") != nullptr) all += kjmtest::ReadFile(dir + "/" + e->d_name);
    closedir(d);
  }
  return all;
}

TEST_F(Messages, CatalogueTextIsConvertedToTheProcessCodePage) {
  setenv("AKJ_INSTALL_ROOT", KJM_TEST_UTF8_CATALOGUE_ROOT, 1);
  // One catalogue in UTF-8, three targets: the e with acute accent is E9 in 819, 82 in 850 and C3
  // A9 in 1208. The literals are split before a letter such as 'e' or 'a' because a hexadecimal
  // escape takes in every hex digit that follows; "\xDFe" would be read as one escape.
  const struct {
    uint32_t ccsid;
    std::string text, explanation, action;
  } cases[] = {
      {819, "Caf\xE9 cr\xE8me, \xC4 \xD6 \xDC \xDF for X.\n", "Gr\xFC\xDF" "e.\n", "Fa\xE7" "ade.\n"},
      {850, "Caf\x82 cr\x8Ame, \x8E \x99 \x9A \xE1 for X.\n", "Gr\x81\xE1" "e.\n", "Fa\x87" "ade.\n"},
      {1208, "Caf\xC3\xA9 cr\xC3\xA8me, \xC3\x84 \xC3\x96 \xC3\x9C \xC3\x9F for X.\n",
       "Gr\xC3\xBC\xC3\x9F" "e.\n", "Fa\xC3\xA7" "ade.\n"},
  };
  for (const auto &c : cases) {
    ServicesInCodePage services(c.ccsid);
    char buffer[512];
    char *explanation = nullptr, *action = nullptr;
    ASSERT_EQ(xcsGetMessage(0x1007, xcsMSG_NO_PREFIX, xcsInserts(0, 0, "X"), buffer, sizeof buffer,
                            &explanation, &action),
              0u)
        << c.ccsid;
    EXPECT_EQ(std::string(buffer), c.text) << c.ccsid;
    EXPECT_EQ(std::string(explanation), c.explanation) << c.ccsid;
    EXPECT_EQ(std::string(action), c.action) << c.ccsid;
  }
}

TEST_F(Messages, UtfEightLocaleReadsTheCatalogueOfCodePage819WithoutAReport) {
  UseTestCatalogue();
  // These variables take precedence over LANG, so one left set by the shell would hide the value
  // under test. The process's locale is put back to C as well, so that 1208 must come from the
  // environment the start finds and not from a locale set earlier.
  for (const char *v : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANGUAGE"}) unsetenv(v);
  setenv("LANG", "C.UTF-8", 1);
  std::setlocale(LC_ALL, "C");
  ServicesInCodePage services(0);
  ASSERT_NE(CSCtrl, nullptr);
  EXPECT_EQ(CSCtrl->ProcessCcsid, 1208u);
  char buffer[256];
  EXPECT_EQ(xcsGetMessage(0x1002, xcsMSG_PREFIX, xcsInserts(), buffer, sizeof buffer, nullptr, nullptr), 0u);
  EXPECT_STREQ(buffer, "AKJ1002: A message without explanation or action.\n");
}

TEST_F(Messages, TextThatCannotBeConvertedIsShownAsItStandsWithAReport) {
  setenv("AKJ_INSTALL_ROOT", KJM_TEST_UTF8_CATALOGUE_ROOT, 1);
  ExpectFfst("XC076001");
  ServicesInCodePage services(4711);  // no code page of the table
  char buffer[512];
  char *explanation = nullptr, *action = nullptr;
  EXPECT_EQ(xcsGetMessage(0x1007, xcsMSG_NO_PREFIX, xcsInserts(0, 0, "X"), buffer, sizeof buffer,
                          &explanation, &action),
            0u);
  EXPECT_STREQ(buffer, "Caf\xC3\xA9 cr\xC3\xA8me, \xC3\x84 \xC3\x96 \xC3\x9C \xC3\x9F for X.\n");
  EXPECT_STREQ(action, "Fa\xC3\xA7" "ade.\n") << "the later sections as they stand too";
  const std::string report = report_texts(path("errors"));
  EXPECT_NE(report.find("message information"), std::string::npos);
  EXPECT_NE(report.find("Cat CCSID 1208, "), std::string::npos) << report;
  EXPECT_NE(report.find("user CCSID 4711,"), std::string::npos);
  EXPECT_NE(report.find(" 20006053 "), std::string::npos) << "arith 1: the conversion's code";
  // The inner search finds the first report's heading and the outer one starts a character after
  // it, so a hit would be a second report. Three sections need converting, yet they must not cause
  // a report each.
  EXPECT_EQ(report.find("Probe Id          :- XC076001", report.find("Probe Id          :- XC076001") + 1),
            std::string::npos)
      << "one report for the message";
}

TEST_F(Messages, CatalogueOfAnUnknownCodePageIsCorruptedAndUsedAsItStands) {
  setenv("AKJ_INSTALL_ROOT", KJM_TEST_BAD_CCSID_CATALOGUE_ROOT, 1);
  ServicesInCodePage services(850);
  char buffer[256];
  // The code reports the damaged catalogue although the right text was delivered, so here a
  // non-zero result still comes with a usable buffer.
  EXPECT_EQ(xcsGetMessage(0x1002, xcsMSG_PREFIX, xcsInserts(), buffer, sizeof buffer, nullptr, nullptr),
            static_cast<ReturnCode>(xecE_E_MSG_FILE_CORRUPTED));
  EXPECT_STREQ(buffer, "AKJ1002: A message without explanation or action.\n")
      << "not converted from a code page that is none, so no report either";
  // A missing message still reports the catalogue, the stronger of the two.
  EXPECT_EQ(xcsGetMessage(0x1999, xcsMSG_PREFIX, xcsInserts(), buffer, sizeof buffer, nullptr, nullptr),
            static_cast<ReturnCode>(xecE_E_MSG_FILE_CORRUPTED));
}

TEST_F(Messages, ProductCatalogueHoldsItsCodePageHeadingsAndWords) {
  char buffer[600];
  const struct {
    uint32_t message;
    const char *text;
  } cases[] = {{xcsMSG_CATALOGUE_CCSID, "819\n"}, {0x6160, "EXPLANATION:\n"}, {0x6161, "ACTION:\n"},
               {0x6988, "yes\n"},                 {0x6989, "no\n"}};
  for (const auto &c : cases) {
    EXPECT_EQ(xcsGetMessage(c.message, 3, xcsInserts(), buffer, sizeof buffer, nullptr, nullptr), 0u);
    EXPECT_STREQ(buffer, c.text);
  }
  EXPECT_EQ(xcsGetCopyright(buffer, sizeof buffer), 0u);
  EXPECT_NE(std::string(buffer).find("Veltrane"), std::string::npos);
  char *explanation = nullptr, *action = nullptr;
  EXPECT_EQ(xcsGetMessage(xecU_E_INI_FILE_USER_ERROR, 2, xcsInserts(0, 0, "/r/qm.ini.tmp", "/r/qm.ini.bak"),
                          buffer, sizeof buffer, &explanation, &action),
            0u);
  EXPECT_EQ(std::string(buffer).rfind("AKJ6196: ", 0), 0u);
  EXPECT_NE(joined(buffer).find("/r/qm.ini.bak"), std::string::npos);
  EXPECT_NE(joined(buffer).find("/r/qm.ini.tmp"), std::string::npos);
  EXPECT_GT(std::strlen(explanation), 0u);
  EXPECT_GT(std::strlen(action), 0u);
}

TEST_F(Messages, MessageWithInsertsGoesToStandardErrorAndTheErrorLog) {
  const MessageInserts in = xcsInserts(12, 0, "/x/qm.ini", "Foo", "abc");
  const char *text = "Line 12 of /x/qm.ini: the value 'abc' of key 'Foo' is not valid.\n";
  std::string shown = capture_stderr(path("stderr.txt"), [&] {
    // The same message number is shown once as an error and once as a warning. Only the first gets
    // "AKJ7076: " in front, so the captured output is that prefix followed by the text twice.
    EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, 0x20007076u, in,
                                          xcsDEST_STDERR),
              0u);
    EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lrcW_INI_INVALID_VALUE, in, xcsDEST_STDERR), 0u);
  });
  EXPECT_EQ(shown, std::string("AKJ7076: ") + text + text)
      << "an error carries its number on standard error, a warning does not";

  // The clock is read before and after the entry is written, because the second may change in
  // between; the entry's date line has to equal one of the two stamps.
  char date1[64], time1[64], date2[64], time2[64];
  ASSERT_EQ(xcsQueryDateTime2(xcsTIME_LOCAL, date1, time1, sizeof date1, sizeof time1), 0u);
  ASSERT_EQ(xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lrcW_INI_INVALID_VALUE, in, xcsDEST_ERRLOG_10), 0u);
  ASSERT_EQ(xcsQueryDateTime2(xcsTIME_LOCAL, date2, time2, sizeof date2, sizeof time2), 0u);
  std::vector<std::string> lines = lines_of(kjmtest::ReadFile(Log(1)));
  ASSERT_GE(lines.size(), 7u);
  const std::string stamp1 = std::string(date1) + " " + time1, stamp2 = std::string(date2) + " " + time2;
  EXPECT_TRUE(lines[0] == stamp1 || lines[0] == stamp2) << lines[0];
  EXPECT_EQ(lines[1] + "\n", std::string("AKJ7076: ") + text);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "EXPLANATION:");
  auto action = std::find(lines.begin(), lines.end(), "ACTION:");
  ASSERT_NE(action, lines.end());
  // The explanation heading is at index 3, so an action heading beyond index 4 proves that at
  // least one line of explanation stands between them.
  EXPECT_GT(action - lines.begin(), 4);
  EXPECT_EQ(lines.back(), std::string(79, '-'));
  EXPECT_EQ(size_of(Log(2)), 0) << "the older logs exist, empty";
  EXPECT_EQ(size_of(Log(3)), 0);

  shown = capture_stderr(path("stderr.txt"), [&] {
    EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lrcW_INI_INVALID_VALUE, in, xcsDEST_STDERR_DATED), 0u);
  });
  EXPECT_NE(shown.find(std::string(" ") + text), std::string::npos);
  EXPECT_GT(shown.size(), std::strlen(text) + 4) << "date and time in front";

  EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lrcW_INI_INVALID_VALUE, in, 7),
            static_cast<ReturnCode>(xecE_S_INVALID_MTYPE));
}

TEST_F(Messages, MissingErrorsDirectoryIsCreatedOpenToEveryone) {
  // Without the directory the trace lock has no key file to be found by.
  AllowFfst("XY077001");
  // rmdir succeeds only on an empty directory, so this also shows that nothing has been logged
  // yet.
  ASSERT_EQ(rmdir(path("errors").c_str()), 0);
  UseTestCatalogue();
  ASSERT_EQ(xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, 0x1002, xcsInserts(), xcsDEST_ERRLOG_2), 0u);
  struct stat st;
  ASSERT_EQ(stat(path("errors").c_str(), &st), 0);
  // The mask compares the permission bits alone; a sticky bit on the directory would neither pass
  // nor fail the test.
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ASSERT_EQ(stat(Log(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  std::string log = kjmtest::ReadFile(Log(1));
  EXPECT_NE(log.find("AKJ1002: A message without explanation or action.\n" + std::string(79, '-')), std::string::npos)
      << "no explanation or action: no headings";
}

// Fills AKJERR01.LOG to the given size and writes one entry; returns whether it rotated.
bool rotates_at(const std::string &log1, const std::string &log2, off_t bytes) {
  // The second log is removed first, so if it has the filled size afterwards, it can only be the
  // old first log moved there. Without a rotation it is missing (-1) or empty (0), and neither
  // equals the sizes used.
  unlink(log2.c_str());
  kjmtest::WriteFile(log1, std::string(static_cast<size_t>(bytes), '.'));
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, 0x1002, xcsInserts(), xcsDEST_ERRLOG_4);
  return size_of(log2) == bytes;
}

TEST_F(Messages, ErrorLogRotatesOnlyWhenOverItsSizeLimit) {
  UseTestCatalogue();
  // A usable setting is taken as it is, one above 1000000 is cut to that, and zero, text or no
  // setting mean 256000. With "1000", a log of 1000 bytes is still appended to, while one of 1001
  // is rotated before the entry is written.
  const struct {
    const char *setting;
    off_t limit;
  } cases[] = {{"1000", 1000}, {"5000000", 1000000}, {"0", 256000}, {"abc", 256000}, {nullptr, 256000}};
  for (const auto &c : cases) {
    if (c.setting != nullptr)
      setenv("KJMAXERRORLOGSIZE", c.setting, 1);
    else
      unsetenv("KJMAXERRORLOGSIZE");
    EXPECT_FALSE(rotates_at(Log(1), Log(2), c.limit)) << (c.setting ? c.setting : "unset") << ": at the limit";
    EXPECT_TRUE(rotates_at(Log(1), Log(2), c.limit + 1)) << (c.setting ? c.setting : "unset") << ": one over";
    EXPECT_LT(size_of(Log(1)), 200) << "a new log holds only the new entry";
  }
}

TEST_F(Messages, RotationKeepsThreeGenerations) {
  UseTestCatalogue();
  setenv("KJMAXERRORLOGSIZE", "300", 1);
  // Each entry is over the limit on its own, so every entry starts a new 01.
  for (int i = 1; i <= 4; ++i) {
    std::string tag = "entry-" + std::to_string(i) + std::string(300, '+');
    ASSERT_EQ(xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, 0x1006, xcsInserts(0, 0, tag.c_str()),
                                          xcsDEST_ERRLOG_8),
              0u);
  }
  // Entry 1 goes to 01. Entry 2 moves it to 02 and entry 3 moves it on to 03. Entry 4 pushes it
  // out, leaving 4, 3 and 2 in logs 01, 02 and 03.
  EXPECT_NE(kjmtest::ReadFile(Log(1)).find("entry-4"), std::string::npos);
  EXPECT_NE(kjmtest::ReadFile(Log(2)).find("entry-3"), std::string::npos);
  EXPECT_NE(kjmtest::ReadFile(Log(3)).find("entry-2"), std::string::npos);
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(kjmtest::ReadFile(Log(n)).find("entry-1"), std::string::npos) << "the oldest is gone";
}

// The "-end" after the counter makes a cut entry recognisable: without it, "A-12" could be a whole
// tag or the torn start of "A-123". Exit code 2 means the services did not start, 3 that an entry
// was refused.
KJM_CHILD(log_writer) {
  // argv[1]: a tag, argv[2]: the number of entries.
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 2;
  kjmtest::ChildSignal("ready");
  int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    std::string tag = std::string(argv[1]) + "-" + std::to_string(i) + "-end";
    if (xcsDisplayMessageForSubpool(h, 0x1006, xcsInserts(0, 0, tag.c_str()), xcsDEST_ERRLOG_10) != 0) return 3;
  }
  xcsTerminate(h, xcsTERM_NO_SUBPOOL);
  return 0;
}

TEST_F(Messages, ConcurrentWritersNeitherLoseNorTearEntriesAcrossRotation) {
  UseTestCatalogue();
  // About 54000 bytes of entries: 01 is rotated twice and the three logs still
  // hold every entry.
  setenv("KJMAXERRORLOGSIZE", "20000", 1);
  // Two children with 200 entries each make 400 entries of about 135 bytes. Two rotations take a
  // little over 20000 bytes each and leave some 14000 in 01, below the limit. More entries could
  // bring a third rotation, which would drop the oldest log and make the test report lost entries.
  const int perChild = 200;
  std::vector<kjmtest::Child> children;
  for (const char *tag : {"A", "B"}) children.push_back(kjmtest::Child::Start("log_writer", {tag, std::to_string(perChild)}));
  for (auto &c : children) {
    int status = c.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Oldest log first, so the entries stand in the order they were written.
  std::string all = kjmtest::ReadFile(Log(3)) + kjmtest::ReadFile(Log(2)) + kjmtest::ReadFile(Log(1));
  EXPECT_GT(size_of(Log(3)), 20000) << "01 was rotated twice";
  EXPECT_GT(size_of(Log(2)), 20000);
  // Every entry whole: date line, message, dashes.
  std::regex entry(R"(([^\n]+)\nAKJ1006: Did you mean ([AB]-\d+-end)\?\n-{79}\n)");
  std::set<std::string> seen;
  size_t covered = 0;
  // The iterator skips whatever does not match, so torn pieces would go unnoticed by the matches
  // alone. Adding up the matched lengths and comparing them with the size of all the logs shows
  // that nothing lies between the entries.
  for (std::sregex_iterator it(all.begin(), all.end(), entry), end; it != end; ++it) {
    EXPECT_TRUE(seen.insert((*it)[2]).second) << "written twice: " << (*it)[2];
    covered += static_cast<size_t>(it->length());
  }
  EXPECT_EQ(covered, all.size()) << "nothing but whole entries";
  EXPECT_EQ(seen.size(), static_cast<size_t>(2 * perChild)) << "no entry lost";
}

constexpr uint16_t kQueueManagerSubpool = 0x2203;

// The stranger plants at argv[2] what argv[1] says: "fifo", a FIFO it also
// keeps open for reading ("reader"), a link to argv[3] ("link"), or a second
// name of a file of its own made at argv[3] ("hardlink").
KJM_CHILD(log_planter) {
  const std::string kind = argv[1];
  if (!kjmtest::BecomeStranger()) return 9;
  if (kind == "link") return symlink(argv[3], argv[2]) == 0 ? 0 : 8;
  if (kind == "hardlink") {
    // O_EXCL makes sure the file is one the stranger created and owns, not one that was already
    // there.
    const int fd = open(argv[3], O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 5;
    close(fd);
    return link(argv[3], argv[2]) == 0 ? 0 : 4;
  }
  if (mkfifo(argv[2], 0666) != 0) return 7;
  if (kind == "fifo") return 0;
  // Opening a FIFO for reading with O_NONBLOCK returns at once without a writer. While this reader
  // lives, a writer's open succeeds instead of blocking or failing, so the service cannot rely on
  // a failed open to notice the FIFO. The process pauses to keep the descriptor open until it is
  // killed.
  if (open(argv[2], O_RDONLY | O_NONBLOCK) < 0) return 6;
  kjmtest::ChildSignal("planted");
  for (;;) pause();
}

// Has the stranger plant it and waits until it is there (a reader keeps its FIFO open).
kjmtest::Child Plant(const char *kind, const std::string &planted, const std::string &target) {
  // Except for "reader", what is planted outlives the process, so waiting for its exit is enough.
  // A reader never exits by itself; the caller has to kill it and then wait for it.
  kjmtest::Child planter = kjmtest::Child::Start("log_planter", {kind, planted, target});
  if (std::strcmp(kind, "reader") == 0)
    EXPECT_TRUE(planter.WaitFor("planted"));
  else
    EXPECT_EQ(planter.Wait(), 0);
  return planter;
}

// Writes one entry (tag argv[2]) to the error log of the subpool QM1 under argv[1].
KJM_CHILD(queue_manager_log_writer) {
  SubpoolHandle h{};
  // It connects to a subpool that the test has created beforehand. The signal is sent as soon as
  // the entry is out, so the test can tell a writer held in open() from one that is merely ending.
  if (xcsInitialize(xcsINIT_CONNECT, kQueueManagerSubpool, "QM1", argv[1], &h) != 0) return 2;
  ReturnCode rc = xcsDisplayMessageForSubpool(h, 0x1006, xcsInserts(0, 0, argv[2]), xcsDEST_ERRLOG_4);
  kjmtest::ChildSignal("written");
  xcsTerminate(h, xcsTERM_DISCONNECT);
  return rc == 0 ? 0 : 3;
}

TEST_F(Messages, AFifoOrLinkPlantedUnderAQueueManagersLogSendsTheEntryToTheMachinesLog) {
  UseTestCatalogue();
  SubpoolHandle qm{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kQueueManagerSubpool, "QM1", root().c_str(), &qm), 0u);
  const std::string errors = path("qmgrs/QM1/errors");
  ASSERT_EQ(mkdir(errors.c_str(), 01777), 0);
  // mkdir's mode is reduced by the umask, so chmod sets it again: the stranger must be able to
  // create names in this directory.
  ASSERT_EQ(chmod(errors.c_str(), 01777), 0);
  const std::string elsewhere = path("elsewhere");
  const struct {
    const char *kind;
    // Each of the three log names is planted once, the older ones included, so a check of 01 alone
    // would not pass.
    const char *log;
  } cases[] = {{"fifo", "AKJERR03.LOG"}, {"reader", "AKJERR02.LOG"}, {"link", "AKJERR01.LOG"}};
  int reports = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string planted = errors + "/" + c.log;
    kjmtest::Child planter = Plant(c.kind, planted, elsewhere);
    const std::string tag = std::string("entry-") + c.kind;
    kjmtest::Child writer = kjmtest::Child::Start("queue_manager_log_writer", {root(), tag});
    const bool written = writer.WaitFor("written", std::chrono::seconds(30));
    EXPECT_TRUE(written) << "the writer was held in open()";
    if (!written) writer.Kill();
    EXPECT_EQ(writer.Wait(), 0);
    ++reports;
    EXPECT_NE(kjmtest::ReadFile(Log(1)).find("Did you mean " + tag), std::string::npos)
        << "the entry is not in the machine's log";
    // The link points to a name that does not exist. An open that followed it and created the file
    // would leave it there for access to find.
    EXPECT_NE(access(elsewhere.c_str(), F_OK), 0) << "the link was followed";
    planter.Kill();
    planter.Wait();
    unlink(planted.c_str());
  }
  const auto probes = FfstProbes();
  EXPECT_EQ(std::count(probes.begin(), probes.end(), "XC022001"), reports) << "one report for each refused entry";
  ExpectFfst("XC022001");
  EXPECT_EQ(xcsTerminate(qm, xcsTERM_DESTROY), 0u);
}

// The machine's logs are the last log there is: what a stranger plants under their
// names (a FIFO, one it keeps open, a link, a second name of a file of its own)
// sends the entry to standard error, without blocking the writer or writing where
// the planted name leads.
TEST_F(Messages, AFifoOrLinkPlantedUnderTheMachinesLogSendsTheEntryToStandardError) {
  UseTestCatalogue();
  const std::string errors = path("errors");
  mkdir(errors.c_str(), 01777);
  ASSERT_EQ(chmod(errors.c_str(), 01777), 0);
  const std::string elsewhere = path("elsewhere");
  const struct {
    const char *kind;
    const char *log;
  } cases[] = {{"fifo", "AKJERR03.LOG"}, {"reader", "AKJERR02.LOG"}, {"link", "AKJERR01.LOG"},
               {"hardlink", "AKJERR01.LOG"}};
  int reports = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string planted = errors + "/" + c.log;
    // The stranger's own file lies where it may write: in the errors directory.
    const bool second = std::strcmp(c.kind, "hardlink") == 0;
    const std::string target = second ? errors + "/strangers" : elsewhere;
    kjmtest::Child planter = Plant(c.kind, planted, target);
    const std::string tag = std::string("entry-") + c.kind;
    // The entry is written by the test process itself, because capture_stderr redirects this
    // process's descriptor 2.
    const std::string shown = capture_stderr(path("stderr.txt"), [&] {
      EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, 0x1006, xcsInserts(0, 0, tag.c_str()),
                                            xcsDEST_ERRLOG_4),
                0u);
    });
    ++reports;
    EXPECT_NE(shown.find("Did you mean " + tag), std::string::npos) << "the entry is lost: " << shown;
    // The hard link's target exists from the start, so it is its content that must stay empty; for
    // the other kinds the target must not have come into being.
    if (second)
      EXPECT_EQ(kjmtest::ReadFile(target), "") << "the stranger's file was written";
    else
      EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link was followed";
    planter.Kill();
    planter.Wait();
    // Link and hard link are both planted as AKJERR01.LOG, so the name has to be free again before
    // the next case, or the stranger's link() would fail.
    unlink(planted.c_str());
    unlink(target.c_str());
  }
  const auto probes = FfstProbes();
  EXPECT_EQ(std::count(probes.begin(), probes.end(), "XC022001"), reports) << "one report for each refused entry";
  ExpectFfst("XC022001");
}

TEST_F(Messages, YesNoPromptIgnoresEmptyLinesAndRepeatsOnOtherAnswers) {
  UseTestCatalogue();
  // The empty line is passed over in silence, "maybe" brings the request to answer yes or no, and
  // "y" ends the prompt. The question itself is therefore shown once.
  feed_stdin("\nmaybe\ny\n");
  ReturnCode rc = 0;
  std::string shown = capture_stderr(path("stderr.txt"), [&] {
    rc = xcsDisplayYesNoMessage(xcsIC_MINI_SUBPOOL, 0x1006, xcsInserts(0, 0, "this"));
  });
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecC_I_RESPONSE_YES)) << "\"y\" matches the yes word";
  EXPECT_EQ(shown, "Did you mean this?\nAnswer yes or no.\n");
}

TEST_F(Messages, YesNoPromptTakesNoInAnyCase) {
  UseTestCatalogue();
  feed_stdin("nO\n");
  ReturnCode rc = 0;
  capture_stderr(path("stderr.txt"), [&] { rc = xcsDisplayYesNoMessage(xcsIC_MINI_SUBPOOL, 0x1006, xcsInserts()); });
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecC_I_RESPONSE_NO));
}

TEST_F(Messages, YesNoPromptStopsAtEndOfInput) {
  UseTestCatalogue();
  // After the empty line the input ends. The prompt must return a code of its own then, neither
  // yes nor no, instead of reading on for ever.
  feed_stdin("\n");
  ReturnCode rc = 0;
  capture_stderr(path("stderr.txt"), [&] { rc = xcsDisplayYesNoMessage(xcsIC_MINI_SUBPOOL, 0x1006, xcsInserts()); });
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecSTOP));
}

}  // namespace
