// Code-page set-up: reading ccsid.tbl, the process CCSID, the CCSID queries,
// the conversion lock and the small utilities.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "code_pages.h"
#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"

namespace {

// Starts the common services against a chosen ccsid.tbl and LANG value, then reads the outcome
// from return codes, CSCtrl and the error log. Most tests run in the same order: describe() puts a
// table in place, start() makes initialisation read it, and queries or known() look at what was
// loaded. The table has to be written before start(), because set-up is what reads it. started_
// links start() and TearDown(), so a start that failed is not terminated. The codeset, lock and
// fclear tests call their utilities directly.
class CodePages : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    // The locale decides the process CCSID; these tests choose it.
    for (const char *v : {"LC_ALL", "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LC_NUMERIC", "LC_TIME",
                          "LC_MONETARY", "LANGUAGE"})
      unsetenv(v);
    // LC_ALL and the LC_ categories take precedence over LANG, so LANG decides only after the loop
    // has removed them.
    setenv("LANG", "C", 1);
    std::setlocale(LC_ALL, "C");
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(xcsTerminate(handle_, xcsTERM_NO_SUBPOOL), 0u);
    }
    KjmTest::TearDown();
  }

  // Reads the staged copy, not the one in the data root, so a test can put its own lines before or
  // after the shipped ones even when describe() has replaced the table.
  std::string shipped() const { return kjmtest::ReadFile(std::string(KJM_STAGE_DIR) + "/lib/iconv/ccsid.tbl"); }
  void describe(const std::string &content) { kjmtest::WriteFile(path("conv/table/ccsid.tbl"), content); }
  ReturnCode start() {
    ReturnCode rc = xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle_);
    // A test that terminates by itself must reset this flag, or TearDown() ends a connection that
    // is already gone.
    started_ = rc == 0;
    return rc;
  }
  std::string error_log() const { return kjmtest::ReadFile(path("errors/AKJERR01.LOG")); }

  SubpoolHandle handle_{};
  bool started_ = false;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Only the return code matters here. Before a successful start the query fails as well, so false
// means "not in the table" only once the services are up.
bool known(uint32_t ccsid) {
  uint32_t type[2];
  return xcsQueryCCSIDType(ccsid, type) == 0;
}

TEST_F(CodePages, ShippedTableStartsTheProcessInItsLocalesCodePage) {
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(CSCtrl->ProcessCcsid, 819u) << "locale C is ISO8859-1";
  EXPECT_EQ(CSCtrl->CodePages.DefaultEbcdicCcsid, 500u);
  EXPECT_EQ(CSCtrl->CodePages.DefaultAsciiCcsid, 850u);
  EXPECT_STREQ(CSCtrl->CodePages.NewlineSetting, "NL_TO_LF");
  EXPECT_EQ(error_log().find("AKJ6182"), std::string::npos) << "the shipped file has no bad line";
  uint32_t ccsid = 0;
  EXPECT_EQ(xcsGetQMCCSID(&ccsid), 0u);
  EXPECT_EQ(ccsid, 819u);

  // A UTF-8 locale works in code page 1208.
  EXPECT_EQ(xcsTerminate(handle_, xcsTERM_NO_SUBPOOL), 0u);
  started_ = false;
  setenv("LANG", "C.UTF-8", 1);
  // The C library stays in locale C while LANG says C.UTF-8, so 1208 has to come from the
  // environment.
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(CSCtrl->ProcessCcsid, 1208u);
}

// Needs no start, since the codeset is worked out from LANG alone. Names that match no entry, and
// an empty LANG, give ISO8859-1.
TEST_F(CodePages, CodesetFollowsTheLocaleTableInOrder) {
  struct Case {
    const char *lang;
    const char *codeset;
  } cases[] = {
      {"ja_JP.PCK", "ZEL-943"},  {"ja", "eucJP"},
      {"ja_JP.eucJP", "ZEL-943"},  // by its first two letters: ja_JP.PCK comes before ja
      {"de_CH", "ISO8859-1"},    {"de_DE.ISO8859-15", "ISO8859-15"},
      {"ru_RU", "ISO8859-5"},    {"zh_TW.BIG5", "ZEL-950"},
      {"zh_TW", "eucTW"},        {"POSIX", "ISO8859-1"},
      {"xx_YY", "ISO8859-1"},    {"", "ISO8859-1"},
      {"en_US.UTF-8", "UTF-8"},  {"C.utf8", "UTF-8"},
  };
  for (const auto &c : cases) {
    setenv("LANG", c.lang, 1);
    char codeset[32];
    xxxGetCodeset(codeset, sizeof codeset);
    EXPECT_STREQ(codeset, c.codeset) << c.lang;
  }
}

TEST_F(CodePages, FourBadLinesGiveThreeMessagesAndSetUpGoesOn) {
  describe("70000 70000 0 70000 1 2 0 IBM-70000\n"      // line 1: number out of range
           "5000 5000 300 5000 1 1 0 IBM-5000\n"        // line 2: single-byte with a DBCS part
           "99999999999999999999999 1 0 1 1 2 0 X\n" +  // line 3: beyond any number
           shipped() +
           "##P\n"
           "25 1 81 FE\n");  // P index beyond 20
  // The first three bad lines stand before the shipped text, so finding 819 proves that reading
  // continued past them.
  ASSERT_EQ(start(), 0u);
  std::string log = error_log();
  // Four bad lines but three messages: one goes unreported. The count would also rise if a shipped
  // line were rejected.
  EXPECT_EQ(count_of(log, "AKJ6182"), 3u) << log;
  EXPECT_NE(log.find("IBM-70000"), std::string::npos) << "the line is an insert";
  EXPECT_EQ(CSCtrl->ProcessCcsid, 819u);
  EXPECT_TRUE(known(500));
  EXPECT_FALSE(known(5000));
  EXPECT_FALSE(known(70000));
}

// The first long line has its # only after 1500 blanks and must pass without a message; the second
// begins like a proper CCSID line and accounts for the single AKJ6182. Both tails name ISO8859-1
// and precede the shipped text, so a tail taken as a line would make 4711 the process CCSID
// instead of 819.
TEST_F(CodePages, OverlongLinesAreSkippedWholeNeverSplit) {
  // Were the line cut at 1023 characters, its tail would read as a CCSID line.
  std::string tail = "4711 4711 0 4711 1 2 0 ISO8859-1";
  describe(std::string(1500, ' ') + "#" + std::string(1000, 'x') + " " + tail + "\n" +
           "4712 4712 0 4712 1 2 0 " + std::string(1100, 'y') + " " + tail + "\n" + shipped());
  ASSERT_EQ(start(), 0u);
  EXPECT_FALSE(known(4711));
  EXPECT_FALSE(known(4712));
  EXPECT_EQ(CSCtrl->ProcessCcsid, 819u) << "the shipped line, not one from a tail";
  EXPECT_EQ(count_of(error_log(), "AKJ6182"), 1u) << "the overlong CCSID line is rejected";
}

TEST_F(CodePages, FirstMatchingLineGivesProcessCcsidAndSubstitutionsChain) {
  describe("850 850 0 850 1 2 0 ISO8859-1\n"
           "819 819 0 819 1 2 0 ISO8859-1\n"
           "437 437 0 437 1 2 0 IBM-437\n"
           "500 500 0 500 1 1 0 IBM-500\n"
           "850 850 0 850 1 2 0 IBM-850\n"  // replaces the record, not the process CCSID
           "##MSC\n"
           "819 37\n"
           "850 437\n"
           "437 500\n");
  ASSERT_EQ(start(), 0u);
  // Locale C gives ISO8859-1, whose first line is 850, not 819. The substitutions then lead from
  // 850 to 437 and from 437 to 500, so "819 37" is not used.
  EXPECT_EQ(CSCtrl->ProcessCcsid, 500u);
  EXPECT_EQ(CSCtrl->CodePages.DefaultEbcdicCcsid, 0u);
  EXPECT_EQ(CSCtrl->CodePages.DefaultAsciiCcsid, 0u);
  uint32_t type[2];
  ASSERT_EQ(xcsQueryCCSIDType(850, type), 0u);
  // The answer holds the line's sixth field first and its fifth second: "1 2" in the table comes
  // back as 2, 1.
  EXPECT_EQ(type[0], 2u);
  EXPECT_EQ(type[1], 1u);
}

TEST_F(CodePages, NoDescriptionOrNoCcsidForTheCodesetFailsStartUp) {
  ExpectFfst("XC207003");
  unlink(path("conv/table/ccsid.tbl").c_str());
  EXPECT_EQ(start(), static_cast<ReturnCode>(xecI_S_FAIL));

  describe("437 437 0 437 1 2 0 IBM-437\n");
  EXPECT_EQ(start(), static_cast<ReturnCode>(xecI_S_FAIL));
  EXPECT_NE(error_log().find("AKJ6173"), std::string::npos);
  // After the failed start the query is refused before the null result pointer matters.
  EXPECT_EQ(xcsQueryCCSIDType(437, nullptr), static_cast<ReturnCode>(xecC_E_NOT_INIT));
}

TEST_F(CodePages, QueriesAnswerFromTheTree) {
  describe("5026 930 300 290 3 1 0 IBM-5026\n"
           "1279 1279 0 1279 1 1 0 IBM-1279\n" +
           shipped());
  uint32_t type[2];
  EXPECT_EQ(xcsQueryCCSIDType(500, type), static_cast<ReturnCode>(xecC_E_NOT_INIT));
  EXPECT_EQ(xcsCCSIDCompatible(37, 500), static_cast<ReturnCode>(xecC_E_NOT_INIT));
  ASSERT_EQ(start(), 0u);

  ASSERT_EQ(xcsQueryCCSIDType(1208, type), 0u);
  EXPECT_EQ(type[0], 5u);
  EXPECT_EQ(type[1], 3u);
  EXPECT_EQ(xcsQueryCCSIDType(4, type), static_cast<ReturnCode>(xecX_E_INVALID_CCSID));

  const ReturnCode no = xecX_W_INCOMPATIBLE_CCSIDS;
  // The error code tells which side is unknown: 4 as the first argument gives the FROM code, as
  // the second the TO code. Two equal numbers are compatible even when unknown, as {4, 4} shows.
  struct Case {
    uint32_t a, b;
    ReturnCode rc;
  } cases[] = {
      {37, 500, 0},      {930, 5026, 0},  {290, 930, 0},      {37, 290, no},
      {37, 1279, no},    {819, 1208, 0},  {954, 850, 0},      {819, 13488, no},
      {13488, 1200, 0},  {37, 819, no},   {4, 37, xecX_E_FROM_CCSID},
      {37, 4, xecX_E_TO_CCSID},            {4, 4, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(xcsCCSIDCompatible(c.a, c.b), c.rc) << c.a << " " << c.b;
}

TEST_F(CodePages, DoubleByteOnlyProcessCcsidCannotServeAQueueManager) {
  describe(shipped() + "819 13488\n");  // the file ends in the substitution section
  // Start-up accepts the substituted CCSID; only the queue manager query refuses it.
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(CSCtrl->ProcessCcsid, 13488u);
  uint32_t ccsid = 0;
  EXPECT_EQ(xcsGetQMCCSID(&ccsid), static_cast<ReturnCode>(xecX_E_INVALID_CCSID));
}

TEST_F(CodePages, WaitingWriterHoldsOffNewReaders) {
  ASSERT_EQ(start(), 0u);
  ConversionLock *lock = nullptr;
  ASSERT_EQ(xxxCreateConvLock(&lock), 0u);
  // This shared hold keeps the writer waiting. The reader starts only once writersWaiting shows
  // the writer queued; started earlier, it could share the lock with this thread and finish first.
  ASSERT_EQ(xxxGetConvLockShr(lock), 0u);

  std::atomic<int> step{0};
  std::vector<int> order;
  std::thread writer([&] {
    step = 1;
    ASSERT_EQ(xxxGetConvLockEx(lock), 0u);
    // order has no mutex of its own; the conversion lock keeps the two additions apart.
    order.push_back(1);
    ASSERT_EQ(xxxReleaseConvLockEx(lock), 0u);
  });
  while (step.load() != 1 || lock->writersWaiting == 0) std::this_thread::yield();
  std::thread reader([&] {
    step = 2;
    ASSERT_EQ(xxxGetConvLockShr(lock), 0u);
    order.push_back(2);
    ASSERT_EQ(xxxReleaseConvLockShr(lock), 0u);
  });
  while (step.load() != 2 || lock->readersWaiting == 0) std::this_thread::yield();
  EXPECT_TRUE(order.empty()) << "the writer waits for the first reader, the new reader for the writer";
  ASSERT_EQ(xxxReleaseConvLockShr(lock), 0u);
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(xxxDestroyConvLock(&lock), 0u);
  EXPECT_EQ(lock, nullptr);
}

TEST_F(CodePages, FclearWritesZerosInKilobytes) {
  int fd = open(path("zeros").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // 2500 is two blocks of 1024 and a rest of 452, and the result is that rest, not the total.
  EXPECT_EQ(fclear(fd, 2500), 452);
  close(fd);
  std::string content = kjmtest::ReadFile(path("zeros"));
  EXPECT_EQ(content, std::string(2500, '\0'));
  EXPECT_EQ(fclear(fd, 100), -1) << "a closed descriptor";
}

}  // namespace
