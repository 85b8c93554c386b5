// Creating and deleting a log: the files as they lie on disk afterwards.
#include <sys/stat.h>

#include <cstring>

#include "logger/logger_interface.h"
#include "logger_fixture.h"

namespace kjmtest {
namespace {

// Creates and deletes logs with hlgCreateLog and hlgDeleteLog in the fixture's directories, then
// reads the control file and the extents straight from disk to check headers, modes, sizes and
// names. Config() supplies the settings, so the expected numbers follow from its small page and
// file counts. Tests of refused creations also look at what is left on disk, and register the
// expected FFST probe before the call that may raise it.
class LogCreation : public LoggerTest {
 protected:
  // Fields not set here keep the values of almLogConfigDefaults. Changing a default argument
  // changes the sizes, counts and LSNs the first test expects.
  LogConfig Config(uint32_t type, uint16_t primary = 3, uint16_t pages = 4) const {
    LogConfig c = almLogConfigDefaults;
    c.LogType = type;
    c.PrimaryFiles = primary;
    c.SecondaryFiles = 2;
    c.FilePages = pages;
    return c;
  }
};

TEST_F(LogCreation, CircularAndLinearLogsGetTheirControlFileAndChainedExtents) {
  for (uint32_t type : {almLOG_TYPE_CIRCULAR, almLOG_TYPE_LINEAR}) {
    SCOPED_TRACE(type);
    const LogConfig config = Config(type);
    ASSERT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &config), 0u);

    LFH copies[2];
    ASSERT_TRUE(ReadBothCopies(ControlFile(), copies));
    // Within a copy the two counters must agree for it to count as whole. Copy 1 carries 3 against
    // 2 in copy 0, so it is the successor and ReadHeader must choose it.
    EXPECT_EQ(copies[0].counter1, 2u);
    EXPECT_EQ(copies[0].counter2, 2u);
    EXPECT_EQ(copies[1].counter1, 3u);
    EXPECT_EQ(copies[1].counter2, 3u);
    LFH lfh;
    int chosen = -1;
    ASSERT_TRUE(ReadHeader(ControlFile(), &lfh, &chosen));
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(lfh.hflag1, type == almLOG_TYPE_LINEAR ? 0x0011u : 0x0001u);
    EXPECT_EQ(hlgLSNValue(lfh.nextlsn), 14u);
    EXPECT_EQ(hlgLSNValue(lfh.headlsn), 14u);
    EXPECT_EQ(hlgLSNValue(lfh.minbufflsn), 14u);
    EXPECT_TRUE(hlgIsNullLSN(lfh.lowtranlsn));
    EXPECT_EQ(lfh.FormatVersion, 2u);
    EXPECT_EQ(lfh.logtype, 10u);
    EXPECT_EQ(lfh.logactive, 3u);
    EXPECT_EQ(lfh.loginactive, 2u);
    EXPECT_EQ(lfh.logsize, 4u);
    EXPECT_EQ(lfh.FileCount, 3u);
    // Comes to 16384, the bytes in the four pages of one extent.
    EXPECT_EQ(lfh.softmax, 4u * 100u * 4096u / 100u);
    EXPECT_EQ(lfh.FirstArchNum, 0xFFFFFFFFu);
    // Slots 0 to 2 hold the primary extents. The two secondary ones are only counted in
    // loginactive; creation makes no file and no table entry for them.
    EXPECT_EQ(lfh.Extents[3].ExtNum, hlgFREE_SLOT);
    EXPECT_EQ(Mode(ControlFile()), 0660u);
    EXPECT_EQ(Mode(logDir_ + "active"), 0770u);

    // The first extent has no predecessor, so its PId must be 0. Each later PId must equal the CId
    // of the extent before it, and LastEID closes the chain after the loop.
    uint32_t previous = 0;
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(lfh.Extents[i].ExtNum, i);
      XHDR copy[2];
      ASSERT_TRUE(ReadBothCopies(Extent(i), copy)) << i;
      // The other way round from the control file: here copy 0 has the higher counter, so the
      // fields are checked in copy 0.
      EXPECT_EQ(copy[0].Chk1, 3u);
      EXPECT_EQ(copy[0].Chk2, 3u);
      EXPECT_EQ(copy[1].Chk1, 2u);
      const XHDR &h = copy[0];
      EXPECT_EQ(h.state, hlgXHDR_FORMATTED);
      EXPECT_EQ(std::memcmp(h.Signature, "AKJLOG", 6), 0);
      EXPECT_EQ(h.ExtNum, i);
      EXPECT_EQ(h.ExtSize, 4u);
      EXPECT_EQ(h.PageCount, 4u);
      EXPECT_EQ(h.LogID, lfh.LogId);
      EXPECT_EQ(h.PId, previous) << "each extent names the one formatted before it";
      // LSNs run on from extent to extent and count page bytes only, without the headers: 0,
      // 16384, 32768.
      EXPECT_EQ(hlgLSNValue(h.firstlsn), i * 4u * 4096u);
      previous = h.CId;
      struct stat st;
      ASSERT_EQ(stat(Extent(i).c_str(), &st), 0);
      // Two header copies, 4096 bytes apart, fill the first 8192 bytes; the four pages follow,
      // 24576 bytes in all.
      EXPECT_EQ(st.st_size, 8192 + 4 * 4096);
      EXPECT_EQ(st.st_mode & 0777, 0660u) << "data files are not executable";
    }
    EXPECT_EQ(lfh.LastEID, previous);
    EXPECT_FALSE(Exists(logDir_ + "active/akjhlcrt.sem")) << "the creation marker is gone once complete";

    // Deleting also clears the way for the next log type, because creation refuses a directory
    // that already holds a log.
    ASSERT_EQ(hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()), 0u);
    EXPECT_TRUE(Names(logDir_).empty());
  }
}

TEST_F(LogCreation, MissingDirectoryIsAnInvalidLocationWithMessage6710) {
  ExpectFfst("HL004002");
  const LogConfig config = Config(almLOG_TYPE_CIRCULAR);
  const std::string missing = root() + "/no/such/dir/";
  EXPECT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), missing.c_str(), &config),
            static_cast<ReturnCode>(hrcE_LOCATION_INVALID));
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("AKJ6710"), std::string::npos) << log;
  EXPECT_NE(log.find(missing), std::string::npos) << "the message names the path";
  // The topmost missing level is checked, so creation must not make parent directories on its way
  // to failing.
  EXPECT_FALSE(Exists(root() + "/no"));
}

TEST_F(LogCreation, PathTooLongForTheControlBlockIsRefusedNotCut) {
  ExpectFfst("HL004002");
  const LogConfig config = Config(almLOG_TYPE_CIRCULAR);
  // The loop below pads the path until it is one character longer than hlgMAX_LOG_PATH, the
  // shortest length that must be refused.
  std::string deep = root() + "/";
  while (deep.size() <= hlgMAX_LOG_PATH) deep += "d";
  // A missing directory gives the same return code, so the directory is made first to leave the
  // length as the reason for the refusal.
  mkdir(deep.c_str(), 0700);
  EXPECT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), deep.c_str(), &config), static_cast<ReturnCode>(hrcE_LOCATION_INVALID));
  EXPECT_TRUE(Names(deep).empty()) << "nothing made under a path that would have been cut";
}

TEST_F(LogCreation, OnlyCircularAndLinearLogsAreMade) {
  ExpectFfst("HL004001");
  const LogConfig config = Config(almLOG_TYPE_USER_EXIT);
  EXPECT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &config), static_cast<ReturnCode>(hrcE_BAD_PARAMETER));
  // The refusal must leave nothing behind, neither a control file nor an extent directory.
  EXPECT_TRUE(Names(logDir_).empty());
}

TEST_F(LogCreation, AnExistingLogIsNotOverwritten) {
  AllowFfst("HL052052");
  const LogConfig config = Config(almLOG_TYPE_CIRCULAR);
  ASSERT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &config), 0u);
  LFH before;
  ASSERT_TRUE(ReadHeader(ControlFile(), &before));
  AllowFfst("HL004004");
  EXPECT_NE(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &config), 0u);
  LFH after;
  ASSERT_TRUE(ReadHeader(ControlFile(), &after));
  // The whole header is compared, counters included, so even a rewrite with the same settings
  // would show.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the control file is made exclusively";
  // The failed second creation must not clean up extents that belong to the first log.
  EXPECT_TRUE(Exists(Extent(0)));
}

TEST_F(LogCreation, DeleteRemovesOnlyTheExtentsOfThatLog) {
  const LogConfig config = Config(almLOG_TYPE_LINEAR, 2);
  ASSERT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &config), 0u);
  // An extent of another log that found its way into the directory.
  XHDR foreign[2];
  ASSERT_TRUE(ReadBothCopies(Extent(1), foreign));
  const std::string stranger = logDir_ + "active/S0000007.LOG";
  {
    // Starting from a real extent keeps the stranger valid in everything but its LogID and number,
    // so only the LogID can save it from deletion.
    const std::string content = ReadFile(Extent(1));
    WriteFile(stranger, content);
    const int fd = open(stranger.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Both copies are changed, so whichever one a reader chooses names the other log. XOR with a
    // nonzero constant gives a different LogID whatever the original was.
    for (int copy = 0; copy < 2; ++copy) {
      XHDR h = foreign[copy];
      h.LogID ^= 0x5A5A5A5Au;
      h.ExtNum = 7;
      ASSERT_EQ(pwrite(fd, &h, sizeof h, copy * 4096), static_cast<ssize_t>(sizeof h));
    }
    close(fd);
  }
  WriteFile(logDir_ + "active/notes.txt", "kept");
  ASSERT_EQ(hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()), 0u);
  // The exact list also shows that the log's own S0000000.LOG and S0000001.LOG are gone, while the
  // directory stays because it is not empty.
  EXPECT_EQ(Names(logDir_ + "active"), (std::vector<std::string>{"S0000007.LOG", "notes.txt"}));
  EXPECT_FALSE(Exists(ControlFile()));
}

TEST_F(LogCreation, DeleteOfALogWithADamagedControlFileRemovesItsWholeExtentDirectory) {
  const LogConfig config = Config(almLOG_TYPE_CIRCULAR);
  ASSERT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &config), 0u);
  // Neither copy's counters agree.
  std::string damaged(7580, 'x');
  // The file is 4096 + 3484 bytes, just enough for both copies. Offset 3480 is counter2, so one
  // differing byte there makes it disagree with counter1, which is all 'x'. With no readable LogId
  // there is nothing to match extents against.
  damaged[3480] = damaged[4096 + 3480] = 'y';
  WriteFile(ControlFile(), damaged);
  AllowFfst("HL081083");
  ASSERT_EQ(hlgDeleteLog(kLoggerQM, root().c_str(), logDir_.c_str()), 0u);
  EXPECT_TRUE(Names(logDir_).empty());
}

// An extent directory left behind without a control file: what a creation
// or a formatting cut short leaves (the creation marker, extents with no
// valid header) does not keep a new log out and is removed; an extent with a
// valid header is another log's, and the directory is refused.
TEST_F(LogCreation, CreationOverALeftExtentDirectoryRemovesUnfinishedExtentsAndRefusesAnotherLogs) {
  const LogConfig config = Config(almLOG_TYPE_CIRCULAR, 2);
  const std::string active = logDir_ + "active/";
  mkdir(active.c_str(), 0770);
  WriteFile(active + hlgCREATION_MARKER_NAME, "1");
  WriteFile(active + "S0000000.LOG", "");                  // created, nothing written
  // The length 2 is given because the literal contains a zero byte that would otherwise end it.
  // The 40 bytes stop short of a 68-byte XHDR.
  WriteFile(active + "S0000004.LOG", std::string("\x01\x00", 2) + std::string(38, 'x'));  // the first header torn
  {
    // Both headers written, never marked formatted.
    XHDR unfinished{};
    // Chk1 and Chk2 are both zero and so agree; what marks this extent as unfinished is its state,
    // which is never set.
    std::memcpy(unfinished.Signature, hlgXHDR_SIGNATURE, 6);
    unfinished.FormatVersion = hlgFORMAT_VERSION;
    unfinished.ExtNum = 5;
    std::string file(8192, '\0');
    std::memcpy(file.data(), &unfinished, sizeof unfinished);
    std::memcpy(file.data() + 4096, &unfinished, sizeof unfinished);
    WriteFile(active + "S0000005.LOG", file);
  }
  WriteFile(active + "notes.txt", "kept");
  ASSERT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &config), 0u);
  // S0000000.LOG is in the list again because the new log made its own; the marker and extents 4
  // and 5 are gone, and the unrelated file is kept.
  EXPECT_EQ(Names(active), (std::vector<std::string>{"S0000000.LOG", "S0000001.LOG", "notes.txt"}));
  XHDR h;
  ASSERT_TRUE(ReadHeader(Extent(0), &h));
  EXPECT_EQ(h.state, hlgXHDR_FORMATTED);

  // The control file lost, the extents of that log stay theirs.
  ASSERT_EQ(unlink(ControlFile().c_str()), 0);
  const std::string before = ReadFile(Extent(0));
  AllowFfst("HL052052");
  AllowFfst("HL004004");
  EXPECT_EQ(hlgCreateLog(kLoggerQM, root().c_str(), logDir_.c_str(), &config), static_cast<ReturnCode>(hrcE_UNEXPECTED_ERROR));
  EXPECT_FALSE(Exists(ControlFile()));
  // Compared with == inside EXPECT_TRUE so that a failure does not print the whole binary extent.
  EXPECT_TRUE(ReadFile(Extent(0)) == before);
}

}  // namespace
}  // namespace kjmtest
