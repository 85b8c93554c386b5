// XA switch loading: one load per file and process with a use count, unloading rules, the
// vendor a switch's name tells, refused files, and the switch boundary with the test resource
// manager (open, recover, close) and its identifiers.
#include <gtest/gtest.h>

#include "coordinator_fixture.h"
#include "module_loading.h"

namespace {

using kjmtest::CoordinatorTest;
using kjmtest::Occurrences;

// Each test begins with an empty list. The calls take the address of its head, since the first
// load sets the head and the last unload clears it. Load and Unload pass no mutex; the first test
// calls the functions directly to pass one.
class SwitchLoading : public CoordinatorTest {
 protected:
  // A failed assertion leaves a test before its own unsetenv, so both variables are removed here
  // as well.
  void TearDown() override {
    unsetenv(tmsDONT_UNLOAD_VARIABLE);
    unsetenv("KJM_TEST_RM_START");
    CoordinatorTest::TearDown();
  }
  xa_switch_t *Load(const std::string &file) { return tmsLoadXASwitch(subpool_, file.c_str(), &list_, nullptr); }
  ReturnCode Unload(const std::string &file) { return tmsUnloadXASwitch(subpool_, file.c_str(), &list_, nullptr); }
  static int32_t Opened(const std::string &file) {
    // Zero is the answer if the query stores nothing. Its return code is not looked at, so a file
    // that is not in the table is no error here.
    int32_t count = 0;
    xcsQueryModuleTable(file.c_str(), &count);
    return count;
  }
  SwitchLoadEntry *list_ = nullptr;
};

TEST_F(SwitchLoading, OneFileLoadedTwiceIsOpenedOnceAndUnloadedWithTheSecondUnload) {
  const std::string rm = SwitchCopy("rm.so");
  ThreadMutex mutex = nullptr;
  ASSERT_EQ(xcsCreateThreadMutexSem(&mutex, 0), 0u);
  xa_switch_t *first = tmsLoadXASwitch(subpool_, rm.c_str(), &list_, mutex);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name, "KJM test resource manager");
  // The second load gives the same switch and only raises the use count to 2, while the list keeps
  // its single entry.
  EXPECT_EQ(tmsLoadXASwitch(subpool_, rm.c_str(), &list_, mutex), first);
  ASSERT_NE(list_, nullptr);
  EXPECT_EQ(std::memcmp(list_->StrucId, "TSLE", 4), 0);
  EXPECT_EQ(list_->UseCount, 2);
  EXPECT_EQ(list_->Next, nullptr);
  EXPECT_EQ(list_->Vendor, tmsVENDOR_NONE);
  EXPECT_EQ(Opened(rm), 1);  // one dlopen

  // The first unload takes the count from 2 to 1 and must leave the module open, as the other user
  // still holds its switch.
  EXPECT_EQ(tmsUnloadXASwitch(subpool_, rm.c_str(), &list_, mutex), 0u);
  EXPECT_EQ(list_->UseCount, 1);
  EXPECT_EQ(Opened(rm), 1);
  EXPECT_EQ(tmsUnloadXASwitch(subpool_, rm.c_str(), &list_, mutex), 0u);
  EXPECT_EQ(list_, nullptr);
  EXPECT_EQ(Opened(rm), 0);
  xcsDestroyThreadMutexSem(&mutex);
}

TEST_F(SwitchLoading, TwoNamesOfOneLibraryAreTwoEntriesAppendedInOrder) {
  const std::string rm = SwitchCopy("rm.so");
  // The same file spelled another way. Entries are matched by the name as given, so this load does
  // not raise the count of the first entry but appends one of its own.
  const std::string other = path("./rm.so");
  ASSERT_NE(Load(rm), nullptr);
  ASSERT_NE(Load(other), nullptr);
  ASSERT_NE(list_, nullptr);
  ASSERT_NE(list_->Next, nullptr);
  EXPECT_STREQ(list_->SwitchFile, rm.c_str());
  EXPECT_STREQ(list_->Next->SwitchFile, other.c_str());
  // The second entry goes first, so it is removed from behind the head. The next unload then
  // removes the head itself.
  EXPECT_EQ(Unload(other), 0u);
  EXPECT_EQ(Unload(rm), 0u);
  EXPECT_EQ(list_, nullptr);
}

TEST_F(SwitchLoading, NothingIsUnloadedWhileTheEnvironmentAsksNotToOrTheSwitchIsOracles) {
  // The first case shows that the variable counts by being set, even with an empty value. The
  // second runs without it, so only the vendor told by the switch's name can keep the module.
  const struct {
    const char *what, *start;
    bool dontUnload;
  } cases[] = {{"AKJ_DONT_UNLOAD_XA_SWITCH empty", "", true},
               {"an Oracle switch in mixed case", "name=My oRaClE xa", false}};
  int n = 0;
  for (const auto &c : cases) {
    // Each case needs a file of its own, rm0.so and then rm1.so, because the module of the case
    // before is still open and would be counted.
    const std::string rm = SwitchCopy("rm" + std::to_string(n++) + ".so");
    if (c.dontUnload) setenv(tmsDONT_UNLOAD_VARIABLE, "", 1);
    setenv("KJM_TEST_RM_START", c.start, 1);
    ASSERT_NE(Load(rm), nullptr) << c.what;
    EXPECT_EQ(Unload(rm), 0u);
    EXPECT_EQ(list_, nullptr) << c.what;  // the entry goes ...
    EXPECT_EQ(Opened(rm), 1) << c.what;   // ... the module stays
    // Loaded again, it gets a new entry of its own.
    ASSERT_NE(Load(rm), nullptr);
    // The count is 1 and not 2: the earlier count went away with its entry, although the module
    // had stayed.
    EXPECT_EQ(list_->UseCount, 1);
    EXPECT_EQ(Unload(rm), 0u);
    // If the variable were left set, the Oracle case would pass for the wrong reason.
    unsetenv(tmsDONT_UNLOAD_VARIABLE);
  }
}

TEST(SwitchVendor, TheFirst31CharactersOfTheNameInAnyCaseTellTheVendor) {
  // With two vendors in a name, Sybase wins over Oracle and TQL wins over Oracle, wherever they
  // stand. Behind 28 digits only ORA falls within the first 31 characters, so no vendor is found;
  // behind 24 digits the word ends at character 30 and counts.
  const struct {
    const char *name;
    uint32_t vendor;
  } cases[] = {{"my sybase rm", tmsVENDOR_SYBASE},
               {"SYBASE and ORACLE", tmsVENDOR_SYBASE},
               {"Tql switch", tmsVENDOR_TQL},
               {"Oracle_XA", tmsVENDOR_ORACLE},
               {"ORACLE and tql", tmsVENDOR_TQL},
               {"plain", tmsVENDOR_NONE},
               {"0123456789012345678901234567ORACLE", tmsVENDOR_NONE},
               {"012345678901234567890123ORACLE", tmsVENDOR_ORACLE}};
  for (const auto &c : cases) EXPECT_EQ(tmsVendorOf(c.name), c.vendor) << c.name;
}

TEST_F(SwitchLoading, AFileOthersMayWriteIsRefusedAndOneOnlyItsOwnerWritesIsLoaded) {
  // 0775 lets the group write and 0757 all others, and each is refused. 0755 and 0700 leave
  // writing to the owner and load.
  const struct {
    mode_t mode;
    bool loads;
  } cases[] = {{0755, true}, {0775, false}, {0757, false}, {0700, true}};
  for (const auto &c : cases) {
    const std::string rm = SwitchCopy("mode.so", c.mode);
    xa_switch_t *sw = Load(rm);
    EXPECT_EQ(sw != nullptr, c.loads) << std::oct << c.mode;
    if (sw != nullptr) {
      EXPECT_EQ(Unload(rm), 0u);
    }
    // Holds on both paths: a refused file leaves no module open, and a loaded one has just been
    // unloaded.
    EXPECT_EQ(Opened(rm), 0);
  }
}

TEST_F(SwitchLoading, UnloadingAFileNotLoadedIsReported) {
  ExpectFfst("TM079003");
  EXPECT_EQ(Unload(path("never.so")), trcE_SWITCH_NOT_LOADED);
}

// The boundary: identifiers cross it in the switch's form and come back checked.
class SwitchBoundary : public SwitchLoading {
 protected:
  // The three files lie in the test's directory. The child gets the same string, so both processes
  // share one state file and one journal.
  std::string OpenString() const {
    return "state=" + path("rm.state") + ",journal=" + path("rm.journal") + ",script=" + path("rm.script");
  }
  static XID Own(const char *qm, uint8_t tag) {
    XID x;
    tmiBuildOwnXID(&x, qm, static_cast<uint32_t>(std::strlen(qm)));
    // Byte 7 is the last of the eight in front of the queue manager's name. The tag there tells
    // the branches of one queue manager apart.
    x.Data[7] = static_cast<char>(tag);
    return x;
  }
};

// In a child: loads the switch, opens the resource manager and prepares one branch of QM1's.
KJM_CHILD(PrepareOneBranch) {
  // The process's list of loaded switches, kept for its life as a thread anchor keeps it.
  static SwitchLoadEntry *list = nullptr;
  // Each step that fails has its own exit code, which the parent prints with the status.
  if (!kjmtest::JoinQueueManager(argv, false)) return 1;
  xa_switch_t *sw = tmsLoadXASwitch(labpSessionAnchor->Set.Subpool, argv[2], &list, nullptr);
  if (sw == nullptr) return 2;
  // The entry takes a char pointer that is not const, so it gets a copy it may write to.
  std::string info = argv[3];
  if (sw->xa_open_entry(info.data(), 1, TMNOFLAGS) != XA_OK) return 3;
  XID own;
  tmiBuildOwnXID(&own, "QM1", 3);
  // The parent builds the same identifier with tag 9 to recognise this branch.
  own.Data[7] = 9;
  struct xid_t platform;
  if (tmiXIDToPlatform(&own, &platform) != 0) return 4;
  // XA wants the work ended before it is prepared. The chain keeps that order and stops at the
  // first call that fails.
  if (sw->xa_start_entry(&platform, 1, TMNOFLAGS) != XA_OK || sw->xa_end_entry(&platform, 1, TMSUCCESS) != XA_OK ||
      sw->xa_prepare_entry(&platform, 1, TMNOFLAGS) != XA_OK)
    return 5;
  // Ends with the branch neither committed nor rolled back and the resource manager not closed, so
  // the branch stays in doubt.
  return 0;
}

TEST_F(SwitchBoundary, PreparedBranchesOutliveTheProcessAndComeBackThroughRecoverChecked) {
  const std::string rm = SwitchCopy("rm.so");
  kjmtest::Child child = kjmtest::Child::Start("PrepareOneBranch", {root(), rm, OpenString()});
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Two more lines in the resource manager's state: QM10's branch and one of lengths no
  // resource manager may give.
  XID qm10 = Own("QM10", 3);
  struct xid_t p10;
  ASSERT_EQ(tmiXIDToPlatform(&qm10, &p10), 0);
  std::string state = kjmtest::ReadFile(path("rm.state"));
  char line[400];
  std::snprintf(line, sizeof line, "%ld %ld %ld ", p10.formatID, p10.gtrid_length, p10.bqual_length);
  state += line;
  for (int i = 0; i < 128; ++i) {
    // Without the cast, a byte above 7F could be a negative char and print as eight digits instead
    // of two.
    std::snprintf(line, sizeof line, "%02X", static_cast<unsigned char>(p10.data[i]));
    state += line;
  }
  // XA allows each part at most 64 bytes, so 65 and -1 are both out of range. The format id is the
  // queue manager's own, so the refusal cannot be put down to a foreign format.
  state += "\n" + std::to_string(tmiOWN_FORMAT_ID) + " 65 -1 00\n";
  kjmtest::WriteFile(path("rm.state"), state);

  xa_switch_t *sw = Load(rm);
  ASSERT_NE(sw, nullptr);
  std::string info = OpenString();
  ASSERT_EQ(sw->xa_open_entry(info.data(), 1, TMNOFLAGS), XA_OK);
  struct xid_t found[8];
  // Both flags together begin and end the scan in one call, which is enough as the eight places
  // hold all three branches.
  const int n = sw->xa_recover_entry(found, 8, 1, TMSTARTRSCAN | TMENDRSCAN);
  ASSERT_EQ(n, 3);
  std::vector<XID> usable;
  int refused = 0;
  for (int i = 0; i < n; ++i) {
    XID x;
    if (tmiXIDFromPlatform(&found[i], &x) == 0)
      usable.push_back(x);
    else
      ++refused;
  }
  EXPECT_EQ(refused, 1);
  ASSERT_EQ(usable.size(), 2u);
  const XID mine = Own("QM1", 9);
  EXPECT_TRUE(tmiXIDEqual(&usable[0], &mine));
  EXPECT_EQ(tmiIsOwnXID(&usable[0], "QM1", 3), 1);
  // QM10 shares the resource manager: its branch is not QM1's, nor QM1's QM10's.
  EXPECT_EQ(tmiIsOwnXID(&usable[1], "QM1", 3), 0);
  EXPECT_EQ(tmiIsOwnXID(&usable[1], "QM10", 4), 1);
  EXPECT_EQ(tmiIsOwnXID(&usable[0], "QM10", 4), 0);
  EXPECT_EQ(sw->xa_close_entry(const_cast<char *>(""), 1, TMNOFLAGS), XA_OK);
  EXPECT_EQ(Unload(rm), 0u);

  // The journal names every call, in order.
  const std::string journal = kjmtest::ReadFile(path("rm.journal"));
  std::vector<std::string> calls;
  // Takes the first word of each line, which is the name of the call. A last line without a line
  // feed ends the loop too.
  for (size_t at = 0; at < journal.size();) {
    const size_t end = journal.find('\n', at);
    calls.push_back(journal.substr(at, journal.find(' ', at) - at));
    at = end == std::string::npos ? journal.size() : end + 1;
  }
  // The first four calls are the child's and the other three this process's, so the journal is
  // carried on and not begun anew at the second open.
  const std::vector<std::string> expected = {"xa_open", "xa_start", "xa_end", "xa_prepare",
                                             "xa_open", "xa_recover", "xa_close"};
  EXPECT_EQ(calls, expected);
}

TEST_F(SwitchBoundary, TheTestResourceManagerAnswersAsItsScriptSays) {
  const std::string rm = SwitchCopy("rm.so");
  // A line names the call, which of its calls is meant (or * for each one) and what to do. Here
  // the second open gives -7, which is XAER_RMFAIL, each recover gives -3, XAER_RMERR, and the
  // first close is delayed but still succeeds.
  kjmtest::WriteFile(path("rm.script"), "xa_open 2 return -7\nxa_recover * return -3\nxa_close 1 sleep 1\n");
  xa_switch_t *sw = Load(rm);
  ASSERT_NE(sw, nullptr);
  std::string info = OpenString();
  EXPECT_EQ(sw->xa_open_entry(info.data(), 1, TMNOFLAGS), XA_OK);
  EXPECT_EQ(sw->xa_open_entry(info.data(), 1, TMNOFLAGS), XAER_RMFAIL);
  struct xid_t found[2];
  EXPECT_EQ(sw->xa_recover_entry(found, 2, 1, TMSTARTRSCAN), XAER_RMERR);
  EXPECT_EQ(sw->xa_close_entry(const_cast<char *>(""), 1, TMNOFLAGS), XA_OK);
  // The journal holds return codes too. Only the second open has -7, so the first was not touched
  // by the script.
  EXPECT_EQ(Occurrences(kjmtest::ReadFile(path("rm.journal")), "rc=-7"), 1u);
  EXPECT_EQ(Unload(rm), 0u);
}

}  // namespace
