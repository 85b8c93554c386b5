// The files that tell how a run of the controller ended: qmstatus.ini,
// which only "Running" creates, and the 4-byte return-code file ECRC.
#include <sys/stat.h>

#include <string>

#include "configuration_files.h"
#include "directory_tree.h"
#include "kjm_test.h"
#include "stanza_files.h"
#include "status_files.h"

namespace {

constexpr const char *kRunning = "QueueManagerStatus:\n   CurrentStatus=Running\n";

class StatusFiles : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(zutCreateQMDirs("QM1", root().c_str()), 0u);
  }
  std::string File(const char *tail) const { return path(std::string("qmgrs/QM1/") + tail); }
  bool Exists(const char *tail) const {
    struct stat st;
    return stat(File(tail).c_str(), &st) == 0;
  }
  ReturnCode Update(uint32_t code) { return zxcUpdateStatusIniFile(root().c_str(), "QM1", code); }
};

TEST_F(StatusFiles, OnlyRunningCreatesTheStatusFile) {
  for (uint32_t code : {1u, 2u, 3u, 4u}) {
    EXPECT_EQ(Update(code), 0u) << code;
    EXPECT_FALSE(Exists("qmstatus.ini")) << code;
  }
  EXPECT_EQ(Update(zutQMSTATUS_RUNNING), 0u);
  EXPECT_EQ(kjmtest::ReadFile(File("qmstatus.ini")), kRunning);
  // A file without the stanza gets it only for "Running" too.
  kjmtest::WriteFile(File("qmstatus.ini"), "Other:\n   Key=1\n");
  EXPECT_EQ(Update(zutQMSTATUS_ENDED), 0u);
  EXPECT_EQ(kjmtest::ReadFile(File("qmstatus.ini")), "Other:\n   Key=1\n");
  EXPECT_EQ(Update(zutQMSTATUS_RUNNING), 0u);
  EXPECT_EQ(kjmtest::ReadFile(File("qmstatus.ini")), std::string("Other:\n   Key=1\n") + kRunning);
}

TEST_F(StatusFiles, EachEndReplacesTheCurrentStatus) {
  const struct {
    uint32_t code;
    const char *text;
  } cases[] = {{1, "Ended"}, {2, "EndedImmediately"}, {3, "EndedPreemptive"}, {4, "EndedUnexpectedly"},
               {0, "Running"}};
  ASSERT_EQ(Update(zutQMSTATUS_RUNNING), 0u);
  for (const auto &c : cases) {
    EXPECT_EQ(Update(c.code), 0u) << c.text;
    EXPECT_EQ(kjmtest::ReadFile(File("qmstatus.ini")),
              std::string("QueueManagerStatus:\n   CurrentStatus=") + c.text + "\n");
    // What the library reads back.
    zutStanzaContext ctx;
    zutInitStanzaContext(&ctx, xcsIC_MINI_SUBPOOL, File("qmstatus.ini").c_str(), "QM1", xcsINI_READ,
                         zutSTATUS_READ, zutFILE_QM);
    EXPECT_EQ(xcsBrowseIniCallback(File("qmstatus.ini").c_str(), xcsINI_READ, &ctx, "QueueManagerStatus",
                                   zutQMStatusCallback),
              0u);
    EXPECT_EQ(ctx.Status, 0u);
    EXPECT_EQ(ctx.QMStatus, c.code);
  }
}

TEST_F(StatusFiles, AStanzaWithAForeignKeyIsRefusedAndKept) {
  const std::string foreign = "QueueManagerStatus:\n   CurrentStatus=Running\n   Owner=someone\n";
  kjmtest::WriteFile(File("qmstatus.ini"), foreign);
  ExpectFfst("ZX043010");
  EXPECT_EQ(Update(zutQMSTATUS_ENDED), 0x7074u);
  EXPECT_EQ(kjmtest::ReadFile(File("qmstatus.ini")), foreign);
}

TEST_F(StatusFiles, AnEmptyStanzaGivesWayToRunningOnly) {
  kjmtest::WriteFile(File("qmstatus.ini"), "QueueManagerStatus:\n");
  EXPECT_EQ(Update(zutQMSTATUS_ENDED_PREEMPTIVE), 0u);
  EXPECT_EQ(kjmtest::ReadFile(File("qmstatus.ini")).find("CurrentStatus"), std::string::npos);
  kjmtest::WriteFile(File("qmstatus.ini"), "QueueManagerStatus:\n");
  EXPECT_EQ(Update(zutQMSTATUS_RUNNING), 0u);
  EXPECT_EQ(kjmtest::ReadFile(File("qmstatus.ini")), kRunning);
}

TEST_F(StatusFiles, ThePathFollowsThePrefixAndRefusesAStrayDirectoryName) {
  char buffer[1024];
  ASSERT_EQ(zxcQueueManagerPath("/var/kjm/", "QM1", "qmstatus.ini", buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "/var/kjm/qmgrs/QM1/qmstatus.ini");
  ASSERT_EQ(zxcQueueManagerPath("/var/kjm", "QM1", nullptr, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "/var/kjm/qmgrs/QM1");
  for (const char *dir : {"..", "a/b", ""})
    EXPECT_EQ(zxcQueueManagerPath("/var/kjm", dir, "qmstatus.ini", buffer, sizeof buffer), 0x7019u) << dir;
  EXPECT_EQ(zxcQueueManagerPath("/var/kjm", "QM1", "qmstatus.ini", buffer, 20), 0x7019u);
  EXPECT_EQ(Update(7), 0x20800893u);
  ExpectFfst("ZX043001");
}

TEST_F(StatusFiles, TheReturnCodeFileIsFourBytesLittleEndian) {
  const std::string ecrc = File("startprm/ECRC");
  kjmtest::WriteFile(ecrc, "stale contents of an earlier run");
  ASSERT_EQ(zxcWriteECRC(root().c_str(), "QM1", 0x20805311u), 0u);
  EXPECT_EQ(kjmtest::ReadFile(ecrc), std::string("\x11\x53\x80\x20", 4));
  ReturnCode read = 0;
  ASSERT_EQ(zxcReadECRC(root().c_str(), "QM1", &read), 0u);
  EXPECT_EQ(read, 0x20805311u);

  // A short file is no code; the result is left as it was.
  kjmtest::WriteFile(ecrc, std::string("\x01\x02", 2));
  read = 77;
  EXPECT_EQ(zxcReadECRC(root().c_str(), "QM1", &read), 0x7002u);
  EXPECT_EQ(read, 77u);
  EXPECT_EQ(zxcRemoveECRC(root().c_str(), "QM1"), 0u);
  EXPECT_EQ(zxcRemoveECRC(root().c_str(), "QM1"), 0u);
  EXPECT_EQ(zxcReadECRC(root().c_str(), "QM1", &read), 0x7002u);

  // Without its directory nothing is written.
  EXPECT_EQ(zxcWriteECRC(root().c_str(), "QM2", 0), 0x7002u);
}

}  // namespace
