// Resource-manager configuration: the XAResourceManager stanzas of qm.ini as the start reads
// them, the list in the coordinator's set with every switch checked, the inquiry, the
// configuration for applications and the map of logged rmids.
#include <gtest/gtest.h>

#include "coordinator_fixture.h"

namespace {

using kjmtest::CoordinatorTest;
using kjmtest::Occurrences;
using kjmtest::Stanza;

TEST_F(CoordinatorTest, EachBadStanzaIsReportedAndFailsTheStartWhileGoodOnesAreAccepted) {
  // The start of these cases only reads the stanzas. The file of 255 characters that follows does
  // not exist and is still accepted, so reading does not open switch files.
  const std::string rm = SwitchCopy("rm.so");
  // Each limit is met from both sides: a name may have 31 characters but not 32, and a switch file
  // 255 (the slash and 254 letters) but not 256.
  const std::string name31(31, 'N'), name32(32, 'N');
  const std::string file255 = "/" + std::string(254, 'f'), file256 = "/" + std::string(255, 'f');
  const std::string open256(256, 'o');
  struct Case {
    const char *what;
    std::string stanzas;
    ReturnCode rc;
    std::vector<std::string> messages;  // each once, in the error log
  };
  // A case lists each message it expects. Where a key is unknown, the bad ThreadOfControl behind
  // it would add AKJ7076 if it were read, so AKJ7075 alone proves that the walk ended at Colour.
  const Case cases[] = {
      {"name of 31", Stanza(name31, rm), 0, {}},
      {"name of 32", Stanza(name32, rm), lrcE_INVALID_QM_STANZA, {"AKJ7076"}},
      {"empty name", "XAResourceManager:\n   Name=\n   SwitchFile=" + rm + "\n", lrcE_INVALID_QM_STANZA, {"AKJ7076"}},
      {"switch file of 255", Stanza("RM1", file255), 0, {}},
      {"switch file of 256", Stanza("RM1", file256), lrcE_INVALID_QM_STANZA, {"AKJ7076"}},
      {"no name", "XAResourceManager:\n   SwitchFile=" + rm + "\n", lrcE_INVALID_QM_STANZA, {"AKJ7006"}},
      {"no switch file", "XAResourceManager:\n   Name=RM1\n", lrcE_INVALID_QM_STANZA, {"AKJ7006"}},
      {"the queue manager's own name", Stanza("Veltrane", rm), lrcE_INVALID_QM_STANZA, {"AKJ7601"}},
      {"a name twice", Stanza("RM1", rm) + Stanza("RM1", rm), lrcE_INVALID_QM_STANZA, {"AKJ7601"}},
      {"names differing in case", Stanza("RM1", rm) + Stanza("rm1", rm), 0, {}},
      {"an empty open string", Stanza("RM1", rm, "   XAOpenString=\n   XACloseString=\n"), 0, {}},
      {"an open string without value", Stanza("RM1", rm, "   XAOpenString\n"), lrcE_INVALID_QM_STANZA, {"AKJ7076"}},
      {"an open string of 256", Stanza("RM1", rm, "   XAOpenString=" + open256 + "\n"), lrcE_INVALID_QM_STANZA,
       {"AKJ7076"}},
      {"thread in lower case", Stanza("RM1", rm, "   ThreadOfControl=thread\n"), lrcE_INVALID_QM_STANZA, {"AKJ7076"}},
      {"an unknown key stops the walk",
       "XAResourceManager:\n   Name=RM1\n   Colour=blue\n   ThreadOfControl=bad\n", lrcE_INVALID_QM_STANZA,
       {"AKJ7075"}},
      {"a key twice takes the later value", Stanza("RM1", "/nowhere.so", "   SwitchFile=" + rm + "\n"), 0, {}},
  };
  for (const Case &c : cases) {
    // The logs grow from case to case, so their length is noted first and only the part added
    // behind it is searched.
    const std::string before = Logs();
    WriteQmIni(c.stanzas);
    EXPECT_EQ(ReadQmIni(), c.rc) << c.what;
    const std::string added = Logs().substr(before.size());
    // All four messages are counted in each case, also those it does not expect. For a name given
    // twice, std::count yields 1 for AKJ7601 and 0 for the other three, so an extra message fails
    // the case as much as a lacking one.
    for (const char *message : {"AKJ7006", "AKJ7075", "AKJ7076", "AKJ7601"}) {
      const size_t expected = std::count(c.messages.begin(), c.messages.end(), message);
      EXPECT_EQ(Occurrences(added, message), expected) << c.what << ": " << message;
    }
    // Drops what this case read, so that the names of one case cannot meet those of the next as
    // duplicates.
    tmiDiscardRMConfig();
  }
}

TEST_F(CoordinatorTest, AStanzaWithNeitherNameNorSwitchFileGetsBothMissingAttributeMessages) {
  WriteQmIni("XAResourceManager:\n   XAOpenString=x\n");
  EXPECT_EQ(ReadQmIni(), lrcE_INVALID_QM_STANZA);
  const std::string log = Logs();
  // The check goes on after the first missing attribute: one stanza gives two messages under the
  // same number, told apart by their text.
  EXPECT_EQ(Occurrences(log, "AKJ7006"), 2u);
  EXPECT_NE(log.find("no Name attribute"), std::string::npos);
  EXPECT_NE(log.find("no SwitchFile attribute"), std::string::npos);
}

TEST_F(CoordinatorTest, OpenAndCloseStringsNeverReachTheErrorLog) {
  const std::string rm = SwitchCopy("rm.so");
  // With 250 characters of filling the value passes the limit of 255, so the attribute is refused
  // and the message has a reason to speak of it.
  const std::string secret = "password=Tops3cret" + std::string(250, 'x');
  for (const char *key : {"XAOpenString", "XACloseString"}) {
    WriteQmIni(Stanza("RM1", rm, std::string("   ") + key + "=" + secret + "\n"));
    EXPECT_EQ(ReadQmIni(), lrcE_INVALID_QM_STANZA) << key;
    tmiDiscardRMConfig();
  }
  const std::string log = Logs();
  // One message for each of the two keys, since the log is read after both passes.
  EXPECT_EQ(Occurrences(log, "AKJ7076"), 2u);
  EXPECT_EQ(log.find("Tops3cret"), std::string::npos);
  // The asterisks prove that the message does show the attribute with its value masked. Without
  // this check, a message that left the attribute out would pass too.
  EXPECT_NE(log.find("********"), std::string::npos);
}

TEST_F(CoordinatorTest, StanzasBecomeEntriesInFileOrderBehindTheQueueManagersOwn) {
  const std::string rm = SwitchCopy("rm.so");
  WriteQmIni(Stanza("DB2X", rm, "   XAOpenString=db=one\n   XACloseString=bye\n   ThreadOfControl=THREAD\n") +
             Stanza("ORAX", rm));
  ASSERT_EQ(Start(), 0u);
  const TMAnchorBlock *a = tmiAnchor();
  // Entry 0 is the queue manager's own and the stanzas follow as 1 and 2. That makes three
  // entries, two configured ones and a highest rmid of 2. StaticCount leaves entry 0 out.
  EXPECT_EQ(a->EntryCount, 3);
  EXPECT_EQ(a->ConfiguredCount, 2);
  EXPECT_EQ(a->HighestRmid, 2);
  EXPECT_EQ(a->StaticCount, 2);
  const RMConfigEntry *list = tmiRMConfigList();
  // Entry 0 has logged rmid 0, while the configured ones begin with 0x7FFFFFFF and not with their
  // own rmid. The flags of DB2X, whose stanza asks for ThreadOfControl=THREAD, and of ORAX, whose
  // stanza does not, differ in 0x10.
  const struct {
    const char *name, *switchFile, *open, *close;
    int32_t logged;
    uint32_t flags;
  } expected[] = {{"Veltrane", "", "", "", 0, 0x13},
                  {"DB2X", rm.c_str(), "db=one", "bye", 0x7FFFFFFF, 0x13},
                  {"ORAX", rm.c_str(), "", "", 0x7FFFFFFF, 0x3}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::memcmp(list[i].StrucId, "TRME", 4), 0);
    EXPECT_STREQ(list[i].Name, expected[i].name);
    EXPECT_EQ(list[i].Rmid, i);
    EXPECT_STREQ(list[i].SwitchFile, expected[i].switchFile);
    EXPECT_STREQ(list[i].OpenString, expected[i].open);
    EXPECT_STREQ(list[i].CloseString, expected[i].close);
    EXPECT_EQ(list[i].LoggedRmid, expected[i].logged);
    EXPECT_EQ(list[i].Flags, expected[i].flags) << i;
    // The two halves are joined by OR, so the result is zero just when both are.
    EXPECT_EQ(list[i].UnavailableSince[0] | list[i].UnavailableSince[1], 0u);
  }
  // The thread has a slot for each entry, the queue manager's own included.
  EXPECT_EQ(context_.CoordinatorThread->SlotCount, 3u);

  // The inquiry: exactly n x 36 bytes suffice, one byte less is refused with the length.
  RMInfo info[3];
  // The pattern shows which bytes the inquiry writes. It must still stand after the refused call
  // and behind a copied name.
  std::memset(info, 0x5A, sizeof info);
  uint32_t count = 0, required = 0;
  // Three records need 3 x 36 = 108 bytes and 107 are offered. The call gives the length needed
  // and copies nothing, not even the records that would fit.
  EXPECT_EQ(tmxInquireResourceMgrs(nullptr, sizeof info - 1, info, &count, &required), lpiRC_BUFFER_TOO_SMALL);
  EXPECT_EQ(required, 108u);
  EXPECT_EQ(info[0].Name[0], 0x5A);
  ASSERT_EQ(tmxInquireResourceMgrs(nullptr, sizeof info, info, &count, &required), 0u);
  EXPECT_EQ(count, 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(info[i].Name, expected[i].name);
    EXPECT_EQ(info[i].Rmid, i);
  }
  // DB2X fills bytes 0 to 3 and its terminator byte 4, so byte 5 is the first one left alone.
  EXPECT_EQ(info[1].Name[5], 0x5A);  // bytes behind the terminator are not set

  // The configuration for applications: entries 1 and 2 as they are.
  void *records = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(tmxSetRMConfiguration(&records, &length), 0u);
  // The address lies inside the list itself, one entry in: applications get no copy, and the queue
  // manager's own entry is left out.
  EXPECT_EQ(records, &list[1]);
  EXPECT_EQ(length, 2 * 824u);

  // Logged rmids map to current ones.
  tmiRMConfigList()[2].LoggedRmid = 7;
  int32_t rmid = -1;
  EXPECT_EQ(tmiInquireNewRMId(7, &rmid), 0u);
  EXPECT_EQ(rmid, 2);
  EXPECT_EQ(tmiInquireNewRMId(0, &rmid), 0u);
  EXPECT_EQ(rmid, 0);
  EXPECT_EQ(tmiInquireNewRMId(5, &rmid), trcW_OLD_RMID_NOT_FOUND);
}

TEST_F(CoordinatorTest, WithoutStanzasTheInquiryGivesOneRecordAndApplicationsGetNone) {
  ASSERT_EQ(Start(), 0u);
  RMInfo info{};
  uint32_t count = 0, required = 0;
  ASSERT_EQ(tmxInquireResourceMgrs(nullptr, sizeof info, &info, &count, &required), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(info.Name, "Veltrane");
  EXPECT_EQ(info.Rmid, 0);
  // Both results start with values other than the expected ones, so the test sees that the call
  // itself sets them to null and zero.
  void *records = &info;
  uint32_t length = 1;
  EXPECT_EQ(tmxSetRMConfiguration(&records, &length), 0u);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(CoordinatorTest, TheConfigurationIsRefusedToApplicationsUntilTheListIsSettled) {
  ASSERT_EQ(ReadQmIni(), 0u);
  // Only the first step of the start runs here, which leaves the list in being but not yet
  // settled.
  ASSERT_EQ(tmxStartup1(&context_, nullptr), 0u);
  ExpectFfst("TM080001");
  void *records = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(tmxSetRMConfiguration(&records, &length), krcE_UNEXPECTED_ERROR);
}

TEST_F(CoordinatorTest, EverySwitchIsLoadedOnceAtStartAndRefusedWhenItCannotServe) {
  const std::string good = SwitchCopy("rm.so");
  // Mode 0775 lets the group write, which alone is enough for a refusal.
  const std::string shared = SwitchCopy("shared.so", 0775);
  struct Case {
    const char *what;
    std::string file;
    const char *start;  // KJM_TEST_RM_START
    ReturnCode rc;
    const char *message;
    uint32_t dynamic;  // flag 0x20 of entry 1
  } cases[] = {
      {"a missing file", path("missing.so"), "", trcE_XA_RM_INIT_FAILURE, "AKJ7622", 0},
      {"the queue manager's own switch", good, "name=Veltrane_XA_RMI", trcE_XA_RM_INIT_FAILURE, "AKJ7603", 0},
      {"no switch handed out", good, "null", trcE_XA_RM_INIT_FAILURE, "AKJ7622", 0},
      {"a group-writable file", shared, "", trcE_XA_RM_INIT_FAILURE, "AKJ7622", 0},
      {"dynamic registration", good, "register", 0, nullptr, tmiRM_DYNAMIC},
  };
  for (const Case &c : cases) {
    // Set before the start, because the switch is loaded and asked there. The last argument
    // replaces the value of the case before.
    setenv("KJM_TEST_RM_START", c.start, 1);
    WriteQmIni(Stanza("RM1", c.file));
    const std::string before = Logs();
    // Reading succeeds in all five cases, even for the missing file. It is tmxStartup1 that loads
    // the switch and refuses.
    ASSERT_EQ(ReadQmIni(), 0u);
    EXPECT_EQ(tmxStartup1(&context_, nullptr), c.rc) << c.what;
    const std::string added = Logs().substr(before.size());
    if (c.message != nullptr) {
      EXPECT_EQ(Occurrences(added, c.message), 1u) << c.what;
      EXPECT_NE(added.find("RM1"), std::string::npos) << c.what;
      EXPECT_EQ(anchor_->CoordinatorSet.Valid, 0u) << c.what;  // a refused start leaves no set
    } else {
      ASSERT_NE(tmiAnchor(), nullptr);
      EXPECT_EQ(tmiRMConfigList()[1].Flags & tmiRM_DYNAMIC, c.dynamic);
      // The only configured entry is dynamic, and the queue manager's own is not counted, so
      // nothing static remains.
      EXPECT_EQ(tmiAnchor()->StaticCount, 0);
      // Only the accepted start has built a set that must be taken down before the next case. A
      // refused one has cleared up after itself.
      tmxShutdown(&context_, 0);
    }
    // Each switch loaded was unloaded again.
    EXPECT_EQ(labpProcessAnchor->SwitchList.Low | labpProcessAnchor->SwitchList.High, 0u) << c.what;
  }
  // The environment belongs to the whole process, so the value would otherwise reach the tests
  // that follow.
  unsetenv("KJM_TEST_RM_START");
}

TEST_F(CoordinatorTest, AFaultInsideTheSwitchsEntryFunctionIsReportedAndTheStartRefused) {
  const std::string rm = SwitchCopy("rm.so");
  setenv("KJM_TEST_RM_START", "fault", 1);
  WriteQmIni(Stanza("RM1", rm));
  ASSERT_EQ(ReadQmIni(), 0u);
  ExpectFfst("TM078004");
  AllowFfst("XC130004");  // the trap's own report of the signal
  // The signal raised in the switch's code does not end the process: the start comes back with an
  // error, after one message for the signal and one for the switch that could not be loaded.
  EXPECT_EQ(tmxStartup1(&context_, nullptr), trcE_XA_RM_INIT_FAILURE);
  unsetenv("KJM_TEST_RM_START");
  const std::string log = Logs();
  EXPECT_EQ(Occurrences(log, "AKJ7612"), 1u);
  EXPECT_NE(log.find("Signal 11"), std::string::npos);
  EXPECT_EQ(Occurrences(log, "AKJ7622"), 1u);
  EXPECT_EQ(anchor_->CoordinatorSet.Valid, 0u);
}

}  // namespace
