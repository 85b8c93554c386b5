// The log's configuration: the LogDefaults and Log stanzas as kjs.ini and
// qm.ini are read, the create command's values, the Log stanza of a new
// qm.ini, the LogDefaults lines, and what creation, start-up and deletion
// take from the kept values.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common_services.h"
#include "configuration_files.h"
#include "kjm_test.h"
#include "lqm/log/log_stanzas.h"
#include "running_checks.h"
#include "session_anchors.h"

namespace {

// Feeds hand-made stanza lines to the two stanza readers and checks what becomes of the values
// they keep. Those kept values are the state the calls share: the readers and alnVoilaCommandLine
// fill them, and the line builders and alnApplyKeptValues take from them. A value counts only when
// its given flag is set; built-in defaults yield to LogDefaults, and those to the Log stanza or
// the command line. The fixture makes a fresh session for each test, so a test starts with nothing
// kept. kDir is the directory name that ends a default log path.
constexpr const char *kDir = "QM!DIR";

class LogStanzas : public kjmtest::KjmTest {
 protected:
  // The session anchor is made in the queue manager's subpool, so that subpool comes first; mini_
  // is a connection without a name, used for the stanza contexts. TearDown undoes the three in
  // reverse order.
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, "QMLOG", root().c_str(), &qm_), 0u);
    ASSERT_EQ(zslCreateSessionAnchor(qm_, root().c_str(), "QMLOG", kDir, 128, &anchor_), 0u);
  }
  void TearDown() override {
    // Still null when SetUp stopped before the anchor was made.
    if (anchor_ != nullptr) {
      EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    }
    xcsTerminate(qm_, xcsTERM_DESTROY);
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }

  // One stanza handed to its reader as the file readers hand it: its header and attribute lines.
  int32_t Read(bool defaults, const std::vector<std::pair<const char *, const char *>> &lines,
               ReturnCode *status = nullptr, uint32_t action = zutACTION_READ) {
    // Sized in full at once, with one element more than the attributes for the header, because the
    // next pointers refer to elements of this vector.
    std::vector<StanzaLine> list(lines.size() + 1);
    std::vector<std::string> texts;
    // The lines hold pointers into these strings, and a short string may keep its characters
    // inside the string object, so the vector must not reallocate. One header and at most two
    // texts for each line fit in size * 2 + 1.
    texts.reserve(lines.size() * 2 + 1);
    texts.push_back(defaults ? "LogDefaults" : "Log");
    list[0] = StanzaLine{texts.back().data(), nullptr, nullptr, xcsLINE_HEADER, 1, nullptr};
    for (size_t i = 0; i < lines.size(); ++i) {
      texts.push_back(lines[i].first);
      char *key = texts.back().data();
      // Stays null for a key given without a value, a case the readers have to report as a bad
      // value.
      char *value = nullptr;
      if (lines[i].second != nullptr) {
        texts.push_back(lines[i].second);
        value = texts.back().data();
      }
      list[i + 1] = StanzaLine{key, value, nullptr, xcsLINE_ATTRIBUTE, static_cast<uint32_t>(i + 2), nullptr};
      list[i].next = &list[i + 1];
    }
    zutStanzaContext ctx;
    // The file kind follows the stanza, so the context fits the reader unless a test passes
    // another action to provoke a refusal.
    zutInitStanzaContext(&ctx, mini_, "test.ini", "QMLOG", xcsINI_READ, action,
                         defaults ? zutFILE_MACHINE : zutFILE_QM);
    const int32_t result = defaults ? alnLogDefaultsStanzaReadCB(&ctx, &list[0], &list[0], &list.back())
                                    : alnLogStanzaReadCB(&ctx, &list[0], &list[0], &list.back());
    if (status != nullptr) *status = ctx.Status;
    return result;
  }
  // The lines of a built list as "key=value", the header as "[name]".
  static std::vector<std::string> Texts(const StanzaLine *first) {
    std::vector<std::string> out;
    for (const StanzaLine *l = first; l != nullptr; l = l->next)
      out.push_back(l->type == xcsLINE_HEADER ? "[" + std::string(l->key) + "]"
                                               : std::string(l->key) + "=" + (l->value ? l->value : ""));
    return out;
  }
  // Builds the Log stanza of a new qm.ini from whatever is kept at the moment, so a test can call
  // it again after each read to see what changed.
  std::vector<std::string> NewQmIniLines() {
    zutStanzaContext ctx;
    zutInitStanzaContext(&ctx, mini_, "qm.ini", "QMLOG", xcsINI_EDIT, zutACTION_BUILD, zutFILE_QM);
    ctx.DirName = kDir;
    StanzaLine *first = nullptr;
    EXPECT_EQ(alnLogBuildLineList(&ctx, &first), 0u);
    std::vector<std::string> texts = Texts(first);
    // Texts has copied the strings, so the list, which the caller has to free, can go.
    alnwFreeStanzaLines(first);
    return texts;
  }
  // The machine error log with its line breaks undone.
  std::string ErrorLog() const {
    // A long message is broken over several lines with spaces in front of the later ones. A line
    // break and the spaces after it become one space here, so a search finds a phrase that was
    // split.
    const std::string text = kjmtest::ReadFile(path("errors/AKJERR01.LOG"));
    std::string flat;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') {
        flat += text[i];
        continue;
      }
      while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
      flat += ' ';
    }
    return flat;
  }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::string DefaultLogPath() const { return root() + "/log/" + kDir + "/"; }

  SubpoolHandle mini_{};
  SubpoolHandle qm_{};
  SessionAnchor *anchor_ = nullptr;
};

TEST_F(LogStanzas, EachKeyKeepsOnlyValuesInItsRangeAndReportsTheRest) {
  // Each pair is the longest accepted path and one character more: 974 for LogDefaultPath, which
  // still has the directory name to come, and 1023 for LogPath.
  const std::string path974(974, 'p'), path975(975, 'p'), path1023(1023, 'q'), path1024(1024, 'q');
  // The numbers stand at both ends of each range and one step outside. 65539 is 65536 + 3 and
  // would pass as 3 if cut to 16 bits, so the range has to be checked on the full number. A
  // trailing space or a plus sign also makes a number invalid, and LogType is compared with case.
  struct Case {
    bool defaults;
    const char *key;
    std::string value;
    int flag;
    bool accepted;
  } cases[] = {
      {false, "LogPrimaryFiles", "1", alnFLAG_PRIMARY, false},    {false, "LogPrimaryFiles", "2", alnFLAG_PRIMARY, true},
      {false, "LogPrimaryFiles", "62", alnFLAG_PRIMARY, true},    {false, "LogPrimaryFiles", "63", alnFLAG_PRIMARY, false},
      {false, "LogPrimaryFiles", "3a", alnFLAG_PRIMARY, false},   {false, "LogPrimaryFiles", "3 ", alnFLAG_PRIMARY, false},
      {false, "LogPrimaryFiles", "+3", alnFLAG_PRIMARY, false},   {false, "LogPrimaryFiles", "65539", alnFLAG_PRIMARY, false},
      {true, "LogSecondaryFiles", "0", alnFLAG_SECONDARY, false}, {true, "LogSecondaryFiles", "1", alnFLAG_SECONDARY, true},
      {true, "LogSecondaryFiles", "61", alnFLAG_SECONDARY, true}, {true, "LogSecondaryFiles", "62", alnFLAG_SECONDARY, false},
      {false, "LogFilePages", "63", alnFLAG_PAGES, false},        {false, "LogFilePages", "64", alnFLAG_PAGES, true},
      {false, "LogFilePages", "16384", alnFLAG_PAGES, true},      {false, "LogFilePages", "16385", alnFLAG_PAGES, false},
      {true, "LogBufferPages", "3", alnFLAG_BUFFERS, false},      {true, "LogBufferPages", "4", alnFLAG_BUFFERS, true},
      {true, "LogBufferPages", "32", alnFLAG_BUFFERS, true},      {true, "LogBufferPages", "33", alnFLAG_BUFFERS, false},
      {false, "LogType", "LINEAR", alnFLAG_TYPE, true},           {false, "LogType", "linear", alnFLAG_TYPE, false},
      {true, "LogType", "CIRCULAR", alnFLAG_TYPE, true},          {true, "LogType", "ARCHIVED", alnFLAG_TYPE, false},
      {true, "LogDefaultPath", path974, alnFLAG_PATH, true},      {true, "LogDefaultPath", path975, alnFLAG_PATH, false},
      {false, "LogPath", path1023, alnFLAG_PATH, true},           {false, "LogPath", path1024, alnFLAG_PATH, false},
      {true, "LogPath", "/x", alnFLAG_PATH, false},               {false, "LogDefaultPath", "/x", alnFLAG_PATH, false},
  };
  for (const Case &c : cases) {
    // The error log grows from case to case, so only the increase is compared.
    const size_t invalid = Count(ErrorLog(), "AKJ7076"), unknown = Count(ErrorLog(), "AKJ7075");
    ReturnCode status = 9;
    // A bad value does not fail the stanza: the reader reports it, sets no flag for it and returns
    // the same code and status as for a good one.
    ASSERT_EQ(Read(c.defaults, {{c.key, c.value.c_str()}}, &status), xcsSTANZA_KEEP_CONTINUE) << c.key;
    EXPECT_EQ(status, 0u);
    const LogStanzaValues *v = alnKeptValues();
    ASSERT_NE(v, nullptr);
    // Each stanza has flags of its own, so the same key can be given in both without one hiding
    // the other.
    const uint32_t *given = c.defaults ? v->DefaultsGiven : v->LogGiven;
    EXPECT_EQ(given[c.flag], c.accepted ? 1u : 0u) << c.key << "=" << c.value;
    // The path keys belong to one stanza each: the other's is an unknown key, not a bad value.
    const bool foreign = std::strcmp(c.key, c.defaults ? "LogPath" : "LogDefaultPath") == 0;
    EXPECT_EQ(Count(ErrorLog(), "AKJ7076"), invalid + (c.accepted || foreign ? 0 : 1)) << c.key << "=" << c.value;
    EXPECT_EQ(Count(ErrorLog(), "AKJ7075"), unknown + (foreign ? 1 : 0)) << c.key;
  }
  const LogStanzaValues *v = alnKeptValues();
  ASSERT_NE(v, nullptr);
  // The slash makes 1024 characters. The Log stanzas read after that case cleared the flag but
  // left this text, so a kept field must not be used without looking at its flag.
  EXPECT_STREQ(v->LogPath, (path1023 + "/").c_str()) << "a LogPath is kept with its '/'";
}

TEST_F(LogStanzas, AStanzaIsReadLineByLineAndAReadReplacesWhatTheLastOneKept) {
  // The lower-case type and the LogPrimaryFiles without a value are the two bad values counted
  // below; LogColour is the one unknown key.
  ASSERT_EQ(Read(false, {{"LogType", "LINEAR"}, {"LogType", "linear"}, {"LogPrimaryFiles", nullptr},
                         {"LogColour", "blue"}, {"LogPrimaryFiles", "7"}, {"LogPrimaryFiles", "8"}}),
            xcsSTANZA_KEEP_CONTINUE);
  const LogStanzaValues *v = alnKeptValues();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->LogGiven[alnFLAG_TYPE], 1u);
  EXPECT_EQ(v->Log.LogType, 2u) << "an invalid LogType after a valid one leaves the valid one";
  EXPECT_EQ(v->Log.PrimaryFiles, 8u) << "a later line overwrites an earlier one";
  const std::string log = ErrorLog();
  EXPECT_EQ(Count(log, "AKJ7076"), 2u) << log;
  EXPECT_EQ(Count(log, "AKJ7075"), 1u) << log;
  EXPECT_NE(log.find("Line 5 of test.ini: the key 'LogColour' is not known"), std::string::npos) << log;

  // v is not fetched again: the second read works on the same kept block.
  ASSERT_EQ(Read(false, {{"LogBufferPages", "9"}}), xcsSTANZA_KEEP_CONTINUE);
  EXPECT_EQ(v->LogGiven[alnFLAG_TYPE], 0u) << "a second read of the stanza forgets the first";
  EXPECT_EQ(v->LogGiven[alnFLAG_PRIMARY], 0u);
  EXPECT_EQ(v->LogGiven[alnFLAG_BUFFERS], 1u);
}

TEST_F(LogStanzas, AReaderCalledForTheWrongFileOrModeRefusesTheStanza) {
  // The file is the right one for each reader here; only the action is wrong.
  struct Case {
    bool defaults;
    uint32_t action;
    const char *probe;
  } cases[] = {{false, zutACTION_BUILD, "AL068001"}, {true, zutACTION_BUILD, "AL067001"}};
  for (const Case &c : cases) {
    ExpectFfst(c.probe);
    ReturnCode status = 0;
    EXPECT_EQ(Read(c.defaults, {{"LogPrimaryFiles", "3"}}, &status, c.action), xcsSTANZA_ABANDON);
    EXPECT_EQ(status, 0x7047u);
  }
  EXPECT_EQ(alnKeptValues(), nullptr) << "nothing kept";
  // The wrong stanza name for the file, as a reader of the other file would pass it.
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, mini_, "kjs.ini", nullptr, xcsINI_READ, zutACTION_READ, zutFILE_MACHINE);
  char name[] = "Log";
  // A stanza of nothing but its header, which is therefore passed as the first and the last line
  // too.
  StanzaLine header{name, nullptr, nullptr, xcsLINE_HEADER, 1, nullptr};
  EXPECT_EQ(alnLogDefaultsStanzaReadCB(&ctx, &header, &header, &header), xcsSTANZA_ABANDON);
  EXPECT_EQ(ctx.Status, 0x7047u);
  ExpectFfst("AL070001");
  // Here the action fits and the file does not: Log lines are asked for in the machine's file. On
  // refusal the list pointer stays null.
  zutInitStanzaContext(&ctx, mini_, "qm.ini", nullptr, xcsINI_EDIT, zutACTION_BUILD, zutFILE_MACHINE);
  StanzaLine *first = nullptr;
  EXPECT_EQ(alnLogBuildLineList(&ctx, &first), 0x20800893u);
  EXPECT_EQ(first, nullptr);
}

TEST_F(LogStanzas, ANewQmIniGetsTheDefaultsOverlaidByLogDefaultsAndThenByTheCommandLine) {
  // With nothing kept, the numbers and the type are those of almLogConfigDefaults.
  EXPECT_EQ(NewQmIniLines(), (std::vector<std::string>{"[Log]", "LogPrimaryFiles=3", "LogSecondaryFiles=2",
                                                       "LogFilePages=1024", "LogType=CIRCULAR", "LogBufferPages=17",
                                                       "LogPath=" + DefaultLogPath()}));
  // The 63-file limit is the log's: the file says what was asked for.
  ASSERT_EQ(Read(true, {{"LogPrimaryFiles", "40"}, {"LogSecondaryFiles", "40"}, {"LogDefaultPath", "/logs"},
                        {"LogBufferPages", "20"}}),
            xcsSTANZA_KEEP_CONTINUE);
  // 40 + 40 passes the limit of 63, which almLimitLogFiles would meet by cutting the secondary
  // count to 23; the lines still carry both 40s.
  EXPECT_EQ(NewQmIniLines(), (std::vector<std::string>{"[Log]", "LogPrimaryFiles=40", "LogSecondaryFiles=40",
                                                       "LogFilePages=1024", "LogType=CIRCULAR", "LogBufferPages=20",
                                                       "LogPath=/logs/" + std::string(kDir) + "/"}));
  LogConfig c = almLogConfigDefaults;
  c.PrimaryFiles = 5;
  c.FilePages = 2048;
  c.LogType = almLOG_TYPE_LINEAR;
  // Marks primary files, pages, type and path as given. c also carries the defaults of 2 secondary
  // files and 17 buffer pages, but without their flags these must not replace the 40 and 20 from
  // LogDefaults.
  uint32_t given[alnGIVEN_FLAGS] = {1, 0, 0, 1, 1, 0, 1};
  ASSERT_EQ(alnVoilaCommandLine(&c, "/cmd/logs", given), 0u);
  EXPECT_EQ(NewQmIniLines(), (std::vector<std::string>{"[Log]", "LogPrimaryFiles=5", "LogSecondaryFiles=40",
                                                       "LogFilePages=2048", "LogType=LINEAR", "LogBufferPages=20",
                                                       "LogPath=/cmd/logs/" + std::string(kDir) + "/"}));
}

TEST_F(LogStanzas, CreationStartUpAndDeletionEachTakeTheirOwnKeptValues) {
  // The two stanzas complete each other: primary files and pages come from this one, the other
  // values from Log, whose LogPath wins over LogDefaultPath.
  ASSERT_EQ(Read(true, {{"LogPrimaryFiles", "4"}, {"LogFilePages", "128"}, {"LogDefaultPath", "/logs/"}}),
            xcsSTANZA_KEEP_CONTINUE);
  ASSERT_EQ(Read(false, {{"LogSecondaryFiles", "6"}, {"LogType", "LINEAR"}, {"LogBufferPages", "8"}, {"LogPath", "/x/y"}}),
            xcsSTANZA_KEEP_CONTINUE);
  // A value that a purpose does not take is left as the caller had it, which is why start-up shows
  // 1024 pages instead of the kept 128. Deletion takes only the path.
  struct Case {
    alnPurpose purpose;
    uint16_t primary, secondary, pages, buffers;
    uint32_t type;
    const char *path;
  } cases[] = {
      {alnFOR_CREATION, 4, 6, 128, 8, almLOG_TYPE_LINEAR, "/x/y/"},
      {alnFOR_NEW_FILE, 4, 6, 128, 8, almLOG_TYPE_LINEAR, "/x/y/"},
      // An existing log keeps the pages and the type it was made with.
      {alnFOR_STARTUP, 4, 6, 1024, 8, almLOG_TYPE_CIRCULAR, "/x/y/"},
      {alnFOR_DELETION, 3, 2, 1024, 17, almLOG_TYPE_CIRCULAR, "/x/y/"},
  };
  for (const Case &k : cases) {
    // Fresh defaults in each round, or values applied for one purpose would show up in the next.
    LogConfig c = almLogConfigDefaults;
    char path[alnLOG_PATH_BYTES];
    ASSERT_EQ(alnApplyKeptValues(k.purpose, kDir, &c, path), 0u);
    EXPECT_EQ(c.PrimaryFiles, k.primary) << k.purpose;
    EXPECT_EQ(c.SecondaryFiles, k.secondary) << k.purpose;
    EXPECT_EQ(c.FilePages, k.pages) << k.purpose;
    EXPECT_EQ(c.BufferPages, k.buffers) << k.purpose;
    EXPECT_EQ(c.LogType, k.type) << k.purpose;
    EXPECT_STREQ(path, k.path) << k.purpose;
  }
  // Without a Log path the default path's directory gets the queue manager's directory name.
  ASSERT_EQ(Read(false, {{"LogSecondaryFiles", "6"}}), xcsSTANZA_KEEP_CONTINUE);
  LogConfig c = almLogConfigDefaults;
  char path[alnLOG_PATH_BYTES];
  ASSERT_EQ(alnApplyKeptValues(alnFOR_DELETION, kDir, &c, path), 0u);
  EXPECT_STREQ(path, ("/logs/" + std::string(kDir) + "/").c_str());
}

TEST_F(LogStanzas, TheLogDefaultsLinesHoldOnlyTheGivenValuesInKeyOrder) {
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, mini_, "kjs.ini", nullptr, xcsINI_EDIT, zutACTION_BUILD, zutFILE_MACHINE);
  // Starts as not null, so the null checked below must have been written by the builder.
  StanzaLine *first = reinterpret_cast<StanzaLine *>(1);
  ASSERT_EQ(alnLogDefaultsBuildLineList(&ctx, &first), 0u);
  EXPECT_EQ(first, nullptr) << "nothing kept, nothing built";
  ASSERT_EQ(Read(true, {{"LogFilePages", "256"}}), xcsSTANZA_KEEP_CONTINUE);
  ASSERT_EQ(alnLogDefaultsBuildLineList(&ctx, &first), 0u);
  EXPECT_EQ(Texts(first), (std::vector<std::string>{"[LogDefaults]", "LogFilePages=256"}));
  // Freed before the next build overwrites first, the only pointer to the list.
  alnwFreeStanzaLines(first);
  // The keys are given out of order, but the built lines follow one fixed order. LogDefaultPath is
  // written as it was read, with neither slash nor directory name added.
  ASSERT_EQ(Read(true, {{"LogDefaultPath", "/logs"}, {"LogBufferPages", "9"}, {"LogType", "LINEAR"},
                        {"LogSecondaryFiles", "5"}, {"LogFilePages", "64"}, {"LogPrimaryFiles", "4"}}),
            xcsSTANZA_KEEP_CONTINUE);
  ASSERT_EQ(alnLogDefaultsBuildLineList(&ctx, &first), 0u);
  EXPECT_EQ(Texts(first), (std::vector<std::string>{"[LogDefaults]", "LogPrimaryFiles=4", "LogSecondaryFiles=5",
                                                    "LogFilePages=64", "LogType=LINEAR", "LogBufferPages=9",
                                                    "LogDefaultPath=/logs"}));
  alnwFreeStanzaLines(first);
  ExpectFfst("AL069001");
  // Only the file kind changes in a context that worked until now: LogDefaults lines do not belong
  // in qm.ini.
  ctx.FileKind = zutFILE_QM;
  EXPECT_EQ(alnLogDefaultsBuildLineList(&ctx, &first), 0x20800893u);
}

TEST_F(LogStanzas, TheCommandLineKeepsNothingWithoutFlagsAndNoPathThatQmIniCouldNotHold) {
  LogConfig c = almLogConfigDefaults;
  uint32_t none[alnGIVEN_FLAGS] = {};
  // Without its flag a null path is accepted, and with no flag at all not even an empty block of
  // kept values appears.
  ASSERT_EQ(alnVoilaCommandLine(&c, nullptr, none), 0u);
  EXPECT_EQ(alnKeptValues(), nullptr);
  uint32_t path[alnGIVEN_FLAGS] = {0, 0, 0, 0, 0, 0, 1};
  // A line break in the path would start another line in qm.ini, here one that sets LogType. The
  // paths with '#' or ';' and the empty one are refused with the same code.
  for (const char *bad : {"/logs\nLogType=LINEAR", "/logs#x", "/a;b", ""})
    EXPECT_EQ(alnVoilaCommandLine(&c, bad, path), 0x20007064u) << bad;
  // A path of 974 characters is accepted as LogDefaultPath in a stanza, but not here.
  EXPECT_EQ(alnVoilaCommandLine(&c, std::string(974, 'l').c_str(), path), 0x20007064u) << "974 characters";
  ASSERT_EQ(alnVoilaCommandLine(&c, "/cmd/", path), 0u);
  ASSERT_NE(alnKeptValues(), nullptr);
  // The path is kept complete, with directory name and closing slash, and the slash at the end of
  // the given path is not doubled.
  EXPECT_STREQ(alnKeptValues()->LogPath, ("/cmd/" + std::string(kDir) + "/").c_str());
}

}  // namespace
