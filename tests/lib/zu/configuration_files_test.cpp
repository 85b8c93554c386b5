// kjs.ini and qm.ini: the text of a new qm.ini, the tuning parameters, the
// stanzas read and edited here, and the messages about bad lines.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common_services.h"
#include "configuration_files.h"
#include "kjm_test.h"
#include "queue_manager_names.h"
#include "running_checks.h"
#include "session_anchors.h"

namespace {

// What a tuning word holds when the stanza gave it no usable value, so a test can tell "not given"
// from a configured 0.
constexpr uint32_t kNone = zutTUNING_NOT_GIVEN;

// Fixture with the state the readers need: a connected subpool for the calls that take a handle,
// and a queue manager subpool with a session anchor. Define prepares a queue manager, Log and
// Count examine the messages, and Tuning gives access to the words that were read.
class ConfigurationFiles : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    // A value inherited from the caller's environment would leave the service stanzas out of each
    // new qm.ini and break the comparisons with Expected.
    unsetenv("KJSNOAUT");
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
    // The readers keep what they read in the session anchor of a queue manager.
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, "QMCFG", root().c_str(), &qm_), 0u);
    // The anchor is made from qm_, so that subpool has to exist first. TearDown goes the other way
    // round: anchor, qm_, then mini_.
    ASSERT_EQ(zslCreateSessionAnchor(qm_, root().c_str(), "QMCFG", "QMCFG", 128, &anchor_), 0u);
  }
  void TearDown() override {
    // One test sets the variable in this process, where it would otherwise still be set for the
    // tests that run after it.
    unsetenv("KJSNOAUT");
    // TearDown also runs when an ASSERT in SetUp stopped early, and then there may be no anchor to
    // destroy.
    if (anchor_ != nullptr) {
      EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    }
    xcsTerminate(qm_, xcsTERM_DESTROY);
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }

  // A queue manager known to kjs.ini with its directory, and its qm.ini path.
  std::string Define(const std::string &name, const std::string &dir) {
    // EXPECT and not ASSERT, because the method returns a value and a fatal assertion can only
    // stand in a void function. Only the stanza and the directory are made here; the tests write
    // qm.ini themselves or have it created.
    EXPECT_EQ(zutCreateQMStanza(mini_, name.c_str(), root().c_str(), dir.c_str()), 0u);
    mkdir(path("qmgrs/" + dir).c_str(), 0775);
    return path("qmgrs/" + dir + "/qm.ini");
  }
  // The machine error log with its line breaks undone.
  std::string Log() const {
    // Messages in the log are broken over lines with indented continuations. A line break and the
    // blanks after it become one blank, so "is not\n   known" turns into "is not known" and a test
    // can search for a whole phrase wherever the break fell.
    std::string text = kjmtest::ReadFile(path("errors/AKJERR01.LOG")), flat;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
        flat += ' ';
      } else {
        flat += text[i];
      }
    }
    return flat;
  }
  // Counts occurrences, overlapping ones too, since the search resumes one character further on:
  // "aa" occurs twice in "aaa". A prefix counts a family of messages, so "AKJ707" matches both
  // AKJ7075 and AKJ7076.
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Asks for the parameters afresh at each use, so a test sees the words as the latest read left
  // them.
  TuningParameters *Tuning() { return zutSessionTuningParameters(); }

  SubpoolHandle mini_{};
  SubpoolHandle qm_{};
  SessionAnchor *anchor_ = nullptr;
};

// Builds the complete text expected of a new qm.ini, byte for byte. Without services both the
// Service and the ServiceComponent stanza are missing; restricted is a whole stanza, or empty for
// a queue manager that is not in restricted mode.
std::string Expected(const std::string &root, const std::string &dir, bool services,
                     const std::string &restricted = "") {
  const std::string rule = "#*******************************************************************#\n";
  const std::string blank = "#*                                                                 *#\n";
  std::string text = rule + "#* Module Name: qm.ini                                             *#\n" +
                     "#* Type       : Veltrane queue manager configuration file          *#\n" +
                     "#  Function   : Define the configuration of a single queue manager *#\n" + blank +
                     rule + "#* Notes      :                                                    *#\n" +
                     "#* 1) This file defines the configuration of the queue manager     *#\n" + blank +
                     rule + "ExitPath:\n   ExitsDefaultPath=" + root + "/exits\n";
  if (services)
    text += "Service:\n   Name=AuthorizationService\n   EntryPoints=9\n"
            "ServiceComponent:\n   Service=AuthorizationService\n   Name=Veltrane.UNIX.auth.service\n"
            "   Module=" + std::string(KJM_STAGE_DIR) + "/lib/akjzfu\n   ComponentDataSize=0\n";
  // The two comment lines are there in either mode. With no restricted stanza they simply follow
  // each other.
  text += blank + restricted + blank;
  text += "Log:\n   LogPrimaryFiles=3\n   LogSecondaryFiles=2\n   LogFilePages=1024\n   LogType=CIRCULAR\n"
          "   LogBufferPages=17\n   LogPath=" + root + "/log/" + dir + "/\n";
  return text;
}

// Creates one qm.ini with and one without the authorization service, and compares file, warning
// and the later check for the service.
TEST_F(ConfigurationFiles, ANewQmIniHasExactlyItsTextAndKJSNOAUTLeavesOutTheServicesWithAWarning) {
  const struct {
    const char *name, *dir;
    // The case with noAuth has to stay last: the variable is set in the loop and not unset before
    // TearDown.
    bool noAuth;
  } cases[] = {{"QM.A", "QM!A", false}, {"QM.B", "QM!B", true}};
  for (const auto &c : cases) {
    if (c.noAuth) setenv("KJSNOAUT", "1", 1);
    const std::string qmIni = Define(c.name, c.dir);
    // The log grows through the whole test, so the warning is looked for as a difference from this
    // count.
    const size_t warnings = Count(Log(), "AKJ7120");
    ASSERT_EQ(zutCreateQMIniFile(mini_, c.name), 0u) << c.name;
    EXPECT_EQ(kjmtest::ReadFile(qmIni), Expected(root(), c.dir, !c.noAuth)) << c.name;
    // Counted before the next call, so that only messages from the creation are included.
    EXPECT_EQ(Count(Log(), "AKJ7120"), warnings + (c.noAuth ? 1 : 0)) << c.name;
    // Neither 0 nor 1, so the check below also proves that the call stored an answer. The other
    // tests start their output values at 9 for the same reason.
    uint32_t configured = 9;
    EXPECT_EQ(zutWarnIfNoAuthorizationService(mini_, c.name, &configured), 0u);
    EXPECT_EQ(configured, c.noAuth ? 0u : 1u) << "what the start of the queue manager calls";
  }
  EXPECT_NE(Log().find("Queue manager QM.B has no authorization service"), std::string::npos) << Log();
}

// Reading the qm.ini of QMOLD puts its application group into the session, and the file created
// afterwards for QMR takes the group from there.
TEST_F(ConfigurationFiles, AQueueManagerInRestrictedModeGetsItsStanzaBetweenTheCommentLines) {
  const std::string old = Define("QMOLD", "QMOLD");
  kjmtest::WriteFile(old, "RestrictedMode:\n   ApplicationGroup=" + std::string(40, 'g') +
                              "\n   Colour=blue\n   ApplicationGroup=apps\n");
  uint32_t chinit = 9;
  // Two of the three attribute lines are bad, yet the call is expected to return 0; they show only
  // in the log.
  ASSERT_EQ(zutReadQMIniFile(1, mini_, "QMOLD", &chinit), 0u);
  std::string log = Log();
  EXPECT_EQ(Count(log, "AKJ7076"), 1u) << "a group name that does not fit is refused, not cut";
  EXPECT_NE(log.find("the key 'Colour'"), std::string::npos) << log;
  zutRestrictedModeBlock *block = nullptr;
  ASSERT_EQ(zutSessionRestrictedModeBlock(0, &block), 0u);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(anchor_->RestrictedModeBlock.Set.Valid, 1u) << "a block of the session anchor's set";
  // The good line is taken although an earlier line with the same key was refused.
  EXPECT_STREQ(block->Group, "apps");
  EXPECT_EQ(block->SingleBlank, 0u);

  const std::string qmIni = Define("QMR", "QMR");
  ASSERT_EQ(zutCreateQMIniFile(mini_, "QMR"), 0u);
  EXPECT_EQ(kjmtest::ReadFile(qmIni),
            Expected(root(), "QMR", true, "RestrictedMode:\n   ApplicationGroup=apps\n"));
}

// One file mixes good and bad lines; the words, the message counts and the line numbers in the
// messages are then checked. Inserting a line into the text moves the numbers expected at the end.
TEST_F(ConfigurationFiles, TuningWordsAreStoredAsWrittenAndBadLinesAreReportedWithTheirInserts) {
  const std::string qmIni = Define("QMT", "QMT");
  kjmtest::WriteFile(qmIni,
                     "TuningParameters:\n"         // line 1
                     "   KernelMemSetSize=0x100\n"  // 2: not a number, not given, no message
                     "   ObjCatMemSetSize=256\n"
                     "   QueueMemSetSize=4000000000\n"  // 4: beyond any limit, kept for its consumer
                     "   NoSuchKey=1\n"                 // 5: AKJ7075
                     "   NoSuchText=abc\n"              // 6: not a number: not looked at
                     "   IPCCSendSize\n"                // 7: AKJ7076
                     "   AgentClassLimit2=(5,6,7)\n"
                     "   CLWLMaxCalls=7\n"
                     "QueueManagerStartup:\n"
                     "   Chinit=No\n");
  uint32_t chinit = 9;
  ASSERT_EQ(zutReadQMIniFile(0, mini_, "QMT", &chinit), 0u);
  EXPECT_EQ(chinit, 0u);
  const TuningParameters *t = Tuning();
  EXPECT_EQ(t->Word[0], kNone);
  EXPECT_EQ(t->Word[1], 256u);
  // More than a signed 32-bit number can hold but less than 4294967296, so the word must be read
  // and kept as unsigned.
  EXPECT_EQ(t->Word[2], 4000000000u);
  EXPECT_EQ(t->Word[8], kNone);
  // The items of a limit list lie three words apart. Item i, from 0, of AgentClassLimit2 goes to
  // word 39 + 3 * i, so 5, 6 and 7 land in words 39, 42 and 45.
  EXPECT_EQ(t->Word[39], 5u);
  EXPECT_EQ(t->Word[42], 6u);
  EXPECT_EQ(t->Word[45], 7u);
  EXPECT_EQ(t->Word[52], 7u);
  // Words next to those set above, which would show a value stored one place off.
  for (int w : {3, 34, 35, 38, 40, 41, 43, 44, 46, 47, 51}) EXPECT_EQ(t->Word[w], kNone) << w;

  const std::string log = Log();
  EXPECT_EQ(Count(log, "AKJ7075"), 1u) << log;
  EXPECT_EQ(Count(log, "AKJ7076"), 1u) << log;
  EXPECT_NE(log.find("Line 5 of " + qmIni + ": the key 'NoSuchKey' is not known"), std::string::npos) << log;
  EXPECT_NE(log.find("Line 7 of " + qmIni + ": the value '' of key 'IPCCSendSize' is not valid"),
            std::string::npos)
      << log;
}

TEST_F(ConfigurationFiles, EachKeyHasItsOwnWord) {
  // The position of a key in this array is the number of its word. The empty strings keep places
  // 35 to 46 for the four list keys, which are written separately below.
  const char *keys[] = {
      "KernelMemSetSize", "ObjCatMemSetSize", "QueueMemSetSize", "TransMemSetSize", "SetMsgCacheSize",
      "DefaultMsgCacheSize", "DefaultQBufferSize", "DefaultQGranularity", "IPCCSendSize", "IPCCReceiveSize",
      "IPCCECSetSize", "IPCCECPrimSetSize", "IPCCInitSetSize", "IPCCExtensionSize", "AgentHeartBeatLen",
      "ApplHeartBeatLen", "KJGETHeartBeatLen", "ECHeartBeatLen", "ECEndPauseLen", "ECEndAgentWaitLen",
      "ECEndIPCCWaitLen", "ECPlugMemSetSize", "CheckPointLogRecdMax", "CheckPointLogRecdMin",
      "CheckPointWaitLen", "TranPrimaryElements", "TranSecondaryElements", "DefaultQFileSize",
      "DefaultQMemSetSize", "MaxQDepthLimit", "TranMgrMemSetSize", "LogRecsPerUnloadPhase1",
      "LogRecsPerUnloadPhase2", "DefaultQGroupCellCount", "FastTransferBuffer",
      "", "", "", "", "", "", "", "", "", "", "", "", "RefreshTime",
      "SubLifetime", "PubLifetime", "GraceTime", "MaintainTime", "CLWLMaxCalls"};
  // A key added or dropped by mistake would shift the numbers of those after it.
  static_assert(sizeof keys / sizeof keys[0] == 53);
  std::string text = "TuningParameters:\n";
  // Each single key gets 1000 plus its word number, so a value in the wrong word tells which key
  // it came from.
  for (int w = 0; w < 53; ++w)
    if (keys[w][0] != '\0' && (w < 35 || w > 46)) text += std::string("   ") + keys[w] + "=" + std::to_string(1000 + w) + "\n";
  text += "   AgentClassMap=(3,2,1)\n   AgentClassLimit1=(1,4,7)\n   AgentClassLimit2=(2,5,8)\n"
          "   AgentClassLimit3=(3,6,9)\n";
  kjmtest::WriteFile(Define("QMK", "QMK"), text);
  ASSERT_EQ(zutReadQMIniFile(0, mini_, "QMK", nullptr), 0u);
  for (int w = 0; w < 53; ++w) {
    // Words 35 to 37 hold the map items less one: (3,2,1) gives 2, 1, 0, which is 37 - w. Words 38
    // to 46 hold the three limit lists interleaved, and the lists are chosen so that these words
    // read 1 to 9, which is w - 37.
    const uint32_t expected = w < 35 || w > 46 ? 1000u + w : w < 38 ? 37u - w : w - 37u;
    EXPECT_EQ(Tuning()->Word[w], expected) << w;
  }
  EXPECT_EQ(Count(Log(), "AKJ707"), 0u);
}

TEST_F(ConfigurationFiles, AgentClassMapItemsLandInWordsThirtyFiveToThirtySeven) {
  const std::string qmIni = Define("QMC", "QMC");
  // An item from 1 to 3 is stored less one. The 9 in (2,9,1) leaves only its own word not given,
  // while the x in (1,x,3) also ends the list. A short list repeats its last item, so (1,2) gives
  // 0, 1, 1. Without a parenthesis nothing is stored; text before it and blanks around items are
  // ignored.
  const struct {
    const char *value;
    uint32_t w35, w36, w37;
  } cases[] = {
      {"(2,9,1)", 1, kNone, 0},       {"(1,2)", 0, 1, 1},         {"2", kNone, kNone, kNone},
      {"(3)", 2, 2, 2},               {"(1,x,3)", 0, kNone, kNone}, {"no list", kNone, kNone, kNone},
      {" x(2, 3 ,1)", 1, 2, 0},
  };
  for (const auto &c : cases) {
    kjmtest::WriteFile(qmIni, std::string("TuningParameters:\n   AgentClassMap=") + c.value + "\n");
    // Each read has to start from words that are not given: the value "2" expects kNone in all
    // three, although the round before filled them.
    ASSERT_EQ(zutReadQMIniFile(0, mini_, "QMC", nullptr), 0u) << c.value;
    EXPECT_EQ(Tuning()->Word[35], c.w35) << c.value;
    EXPECT_EQ(Tuning()->Word[36], c.w36) << c.value;
    EXPECT_EQ(Tuning()->Word[37], c.w37) << c.value;
  }
  EXPECT_EQ(Count(Log(), "AKJ707"), 0u) << "a known key is no bad line";
}

TEST_F(ConfigurationFiles, TheChannelInitiatorFlagIsOnUnlessChinitSaysNo) {
  const std::string qmIni = Define("QMS", "QMS");
  // The flag is 1 unless the value is exactly "No". A wrong value or key is reported and leaves it
  // at 1; a second Chinit line is reported too, but the 0 from the first one stays.
  const struct {
    const char *text;
    ReturnCode rc;
    uint32_t chinit;
    const char *message;
  } cases[] = {
      {"Log:\n   LogPrimaryFiles=3\n", 0, 1, nullptr},
      {"QueueManagerStartup:\n   Chinit=Yes\n", 0, 1, nullptr},
      {"QueueManagerStartup:\n   Chinit=No\n", 0, 0, nullptr},
      {"QueueManagerStartup:\n   Chinit=no\n", 0x7072, 1, "AKJ7076"},
      {"QueueManagerStartup:\n   Chinit=No\n   Chinit=No\n", 0x7072, 0, "AKJ7076"},
      {"QueueManagerStartup:\n   Colour=No\n", 0x7072, 1, "AKJ7075"},
  };
  for (const auto &c : cases) {
    kjmtest::WriteFile(qmIni, c.text);
    const std::string before = Log();
    uint32_t chinit = 9;
    EXPECT_EQ(zutReadQMIniFile(1, mini_, "QMS", &chinit), c.rc) << c.text;
    EXPECT_EQ(chinit, c.chinit) << c.text;
    // Without an expected message only the return code and the flag are checked.
    if (c.message != nullptr) {
      EXPECT_EQ(Count(Log(), c.message), Count(before, c.message) + 1) << c.text;
    }
  }
}

TEST_F(ConfigurationFiles, TheMachineFileIsReadInOnePassUpToTheSoughtQueueManager) {
  const std::string kjs = path("kjs.ini");
  const std::string all = "AllQueueManagers:\n   DefaultPrefix=" + root() + "\n   ConvEBCDICNewline=NL_TO_LF\n";
  // The stanzas after QM2 are faulty on purpose: QM3 has no Directory and QM4 has an unknown key.
  // The one without a Name stands before QM1, so a search has to pass it.
  kjmtest::WriteFile(kjs, all +
                              "DefaultQueueManager:\n   Name=QM2\n"
                              "QueueManager:\n   Name=QM0\n   Prefix=/p0\n   Directory=QM0\n"
                              "QueueManager:\n   Prefix=/px\n   Directory=NONAME\n"
                              "QueueManager:\n   Name=QM1\n   Prefix=/p1\n   Directory=QM1\n"
                              "QueueManager:\n   Name=QM2\n   Prefix=/p2\n   Directory=QM!2\n"
                              "QueueManager:\n   Name=QM3\n   Prefix=/p3\n"
                              "QueueManager:\n   Name=QM4\n   Prefix=/p4\n   Colour=red\n   Directory=QM4\n");
  char prefix[975], directory[49], defaultPrefix[975], defaultQM[49];
  // Returns 0 because the faults lie below the stanza that is sought. One call yields the queue
  // manager's own values and both defaults.
  ASSERT_EQ(zutPreReadMachineIniFile(0, "QM2", prefix, directory, defaultPrefix, defaultQM), 0u);
  EXPECT_STREQ(prefix, "/p2");
  EXPECT_STREQ(directory, "QM!2");
  EXPECT_EQ(std::string(defaultPrefix), root());
  EXPECT_STREQ(defaultQM, "QM2");

  // No stanza matches, so the result is 0x7061 and not the code for a bad stanza, although the
  // file has some. The buffer still held "/p2" from the call before and must come back empty.
  EXPECT_EQ(zutPreReadMachineIniFile(0, "QM9", prefix, directory, nullptr, nullptr), 0x7061u);
  EXPECT_STREQ(prefix, "") << "a stanza without a Name is nobody's";
  EXPECT_EQ(zutPreReadMachineIniFile(0, "QM3", prefix, directory, nullptr, nullptr), 0x7072u);
  // QM3 does have a Prefix, but nothing of an incomplete stanza is handed out.
  EXPECT_STREQ(prefix, "");
  EXPECT_NE(Log().find("The QueueManager stanza at line"), std::string::npos) << Log();
  EXPECT_NE(Log().find("has no Directory attribute"), std::string::npos) << Log();
  EXPECT_EQ(zutPreReadMachineIniFile(0, "QM4", prefix, directory, nullptr, nullptr), 0x7072u);
  EXPECT_NE(Log().find("the key 'Colour'"), std::string::npos);

  // A prefix longer than the field is refused rather than cut.
  kjmtest::WriteFile(kjs, "AllQueueManagers:\n   DefaultPrefix=/" + std::string(974, 'p') + "\n");
  // The slash and 974 letters make 975 characters, which with the terminating null is one more
  // than the field holds. Null stands for the name and for the outputs that are not wanted.
  EXPECT_EQ(zutPreReadMachineIniFile(0, nullptr, nullptr, nullptr, defaultPrefix, nullptr), 0x7078u);
  EXPECT_STREQ(defaultPrefix, "");
  EXPECT_EQ(Count(Log(), "AKJ7076"), 1u);
}

// Runs as one sequence on a single kjs.ini, each step building on the stanzas the earlier ones
// left.
TEST_F(ConfigurationFiles, QueueManagerAndDefaultStanzasAreEditedInPlace) {
  ASSERT_EQ(zutCreateQMStanza(mini_, "QM1", "/p1", "QM1"), 0u);
  ASSERT_EQ(zutCreateQMStanza(mini_, "QM2", "/p2", "QM2"), 0u);
  ASSERT_EQ(zutCreateQMStanza(mini_, "QM1", "/new", "QM1.000"), 0u) << "replaces the old stanza";
  char prefix[975], directory[49];
  ASSERT_EQ(zutPreReadMachineIniFile(0, "QM1", prefix, directory, nullptr, nullptr), 0u);
  EXPECT_STREQ(prefix, "/new");
  EXPECT_STREQ(directory, "QM1.000");
  // The line end in the pattern keeps longer names such as QM10 from counting. No default queue
  // manager is defined yet, whose Name line would match as well.
  EXPECT_EQ(Count(kjmtest::ReadFile(path("kjs.ini")), "Name=QM1\n"), 1u);
  EXPECT_EQ(kjmtest::ReadFile(path("kjs.ini")).find("QueueManager:\n   Name=QM1\n   Prefix=/new\n   Directory=QM1.000\n") !=
                std::string::npos,
            true);

  // Deleting a stanza that exists is expected to give 0x7061, the same code a read gives for an
  // unknown name. The two reads that follow show that QM1 went and QM2 stayed.
  EXPECT_EQ(zutDeleteQMStanza(mini_, "QM1"), 0x7061u);
  EXPECT_EQ(zutPreReadMachineIniFile(0, "QM1", prefix, directory, nullptr, nullptr), 0x7061u);
  EXPECT_EQ(zutPreReadMachineIniFile(0, "QM2", prefix, directory, nullptr, nullptr), 0u);

  // Values that would start a line or a comment of their own are not written.
  EXPECT_EQ(zutCreateQMStanza(mini_, "QM3", "/p\nDirectory=..", "QM3"), 0x7072u);
  EXPECT_EQ(zutCreateQMStanza(mini_, "QM3", "/p", "QM3#x"), 0x7072u);
  // A refused call must leave no trace, not even the part of the stanza before the bad value.
  EXPECT_EQ(kjmtest::ReadFile(path("kjs.ini")).find("QM3"), std::string::npos);

  // Filled to 48 characters with blanks and without a terminating null, so it is compared by
  // length and not as a C string.
  char name[48];
  EXPECT_EQ(zutObtainDefaultQMName(name), 0x20007061u);
  ASSERT_EQ(zutDefineDefaultQM("QM2"), 0u);
  // Replaces the first default instead of adding a second stanza. QM1 has no stanza of its own by
  // now, and defining it as default still succeeds.
  ASSERT_EQ(zutDefineDefaultQM("QM1"), 0u);
  ASSERT_EQ(zutObtainDefaultQMName(name), 0u);
  EXPECT_EQ(std::string(name, 48), "QM1" + std::string(45, ' '));
  EXPECT_EQ(Count(kjmtest::ReadFile(path("kjs.ini")), "DefaultQueueManager:"), 1u);
  // The blank in the name is not noticed when the default is defined, only when it is obtained.
  ASSERT_EQ(zutDefineDefaultQM("Q M"), 0u);
  EXPECT_EQ(zutObtainDefaultQMName(name), 0x20807067u);
  ASSERT_EQ(zutUnDefineDefaultQM(), 0u);
  EXPECT_EQ(zutObtainDefaultQMName(name), 0x20007061u);
}

TEST_F(ConfigurationFiles, TheWorkloadExitModeIsFastOrSafeInCapitals) {
  // A missing stanza counts as SAFE, which is 0. Lower case is refused with 0x7072, and the mode
  // is still set to 0.
  const struct {
    const char *text;
    ReturnCode rc;
    uint32_t mode;
  } cases[] = {
      {"", 0, 0},
      {"ExitProperties:\n   CLWLMode=FAST\n", 0, 1},
      {"ExitProperties:\n   CLWLMode=SAFE\n", 0, 0},
      {"ExitProperties:\n   CLWLMode=fast\n", 0x7072, 0},
  };
  const std::string all = "AllQueueManagers:\n   DefaultPrefix=" + root() + "\n";
  for (const auto &c : cases) {
    kjmtest::WriteFile(path("kjs.ini"), all + c.text);
    uint32_t mode = 9;
    EXPECT_EQ(zutObtainWLMExitMode(0, mini_, &mode), c.rc) << c.text;
    EXPECT_EQ(mode, c.mode) << c.text;
  }
  EXPECT_NE(Log().find("the value 'fast' of key 'CLWLMode' is not valid"), std::string::npos) << Log();
}

TEST_F(ConfigurationFiles, TheStatusStanzaIsReadReplacedAndDropped) {
  const std::string file = path("qmgrs/qmstatus.ini");
  kjmtest::WriteFile(file, "QueueManagerStatus:\n   CurrentStatus=Running\n");
  // Carries the wanted action to the callback and the result back. It is initialised again before
  // each browse, since mode, action and result belong to one pass.
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, mini_, file.c_str(), "QM1", xcsINI_READ, zutSTATUS_READ, zutFILE_QM);
  ASSERT_EQ(xcsBrowseIniCallback(file.c_str(), xcsINI_READ, &ctx, "QueueManagerStatus", zutQMStatusCallback), 0u);
  EXPECT_EQ(ctx.Status, 0u);
  EXPECT_EQ(ctx.QMStatus, zutQMSTATUS_RUNNING);

  zutInitStanzaContext(&ctx, mini_, file.c_str(), "QM1", xcsINI_EDIT, zutSTATUS_WRITE, zutFILE_QM);
  // Set after the initialisation and before the browse, because the callback writes the status it
  // finds here.
  ctx.QMStatus = zutQMSTATUS_ENDED_IMMEDIATELY;
  ASSERT_EQ(xcsBrowseIniCallback(file.c_str(), xcsINI_EDIT, &ctx, "QueueManagerStatus", zutQMStatusCallback), 0u);
  EXPECT_EQ(kjmtest::ReadFile(file), "QueueManagerStatus:\n   CurrentStatus=EndedImmediately\n");

  kjmtest::WriteFile(file, "QueueManagerStatus:\n   CurrentStatus=Sleeping\n");
  zutInitStanzaContext(&ctx, mini_, file.c_str(), "QM1", xcsINI_READ, zutSTATUS_READ, zutFILE_QM);
  ASSERT_EQ(xcsBrowseIniCallback(file.c_str(), xcsINI_READ, &ctx, "QueueManagerStatus", zutQMStatusCallback), 0u);
  // The browse itself returned 0; an unknown status word shows only in the context, so a caller
  // has to look at both.
  EXPECT_EQ(ctx.Status, 0x7076u);

  // Dropping the stanza does not depend on its status being readable: the file still holds
  // "Sleeping", and header and attribute both go.
  zutInitStanzaContext(&ctx, mini_, file.c_str(), "QM1", xcsINI_EDIT, zutSTATUS_DELETE, zutFILE_QM);
  ASSERT_EQ(xcsBrowseIniCallback(file.c_str(), xcsINI_EDIT, &ctx, "QueueManagerStatus", zutQMStatusCallback), 0u);
  EXPECT_EQ(kjmtest::ReadFile(file), "");
}

TEST_F(ConfigurationFiles, LogDefaultsOfTheMachineFileShapeTheLogStanzaOfANewQmIni) {
  kjmtest::WriteFile(path("kjs.ini"), "AllQueueManagers:\n   DefaultPrefix=" + root() +
                                          "\nLogDefaults:\n   LogPrimaryFiles=5\n   LogFilePages=63\n"
                                          "   LogDefaultPath=/logs\n");
  // The bad page count is reported in the log, but the read as a whole still returns 0.
  EXPECT_EQ(zutReadMachineIniFile(0, mini_, nullptr), 0u);
  EXPECT_EQ(Count(Log(), "AKJ7076"), 1u) << "63 pages are too few";
  const std::string qmIni = Define("QML", "QML");
  ASSERT_EQ(zutCreateQMIniFile(mini_, "QML"), 0u);
  const std::string text = kjmtest::ReadFile(qmIni);
  // Shows where each value comes from: 5 primary files and the path /logs/ from LogDefaults, with
  // the directory name added, and 1024 pages as in a plain new file because 63 was refused.
  EXPECT_NE(text.find("Log:\n   LogPrimaryFiles=5\n   LogSecondaryFiles=2\n   LogFilePages=1024\n"
                      "   LogType=CIRCULAR\n   LogBufferPages=17\n   LogPath=/logs/QML/\n"),
            std::string::npos)
      << text;

  // Moved aside, not removed: the subpools lock is keyed from the file.
  ASSERT_EQ(rename(path("kjs.ini").c_str(), path("kjs.saved").c_str()), 0);
  EXPECT_EQ(zutReadMachineIniFile(0, mini_, nullptr), 0x20006166u) << "no report for a missing file";
  // Put back before TearDown, which still has to end both subpools.
  ASSERT_EQ(rename(path("kjs.saved").c_str(), path("kjs.ini").c_str()), 0);
}

}  // namespace
