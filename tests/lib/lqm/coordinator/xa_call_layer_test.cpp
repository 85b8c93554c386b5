// The XA call layer and resource-manager open and close against the test resource manager:
// code mapping, the call history, vendor mappings, faults inside a resource manager, the
// per-process open of PROCESS resource managers, availability, the retry of a switch that did
// not load, dynamic registration, recovery at start and at an open, and what an identifier from
// a resource manager may carry. The store's side is faked (its sync-point actions, the open and
// close of its branch and its listing of prepared branches).
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <atomic>
#include <deque>
#include <cstring>
#include <dirent.h>
#include <thread>
#include <vector>

#include "coordinator_fixture.h"
#include "fakes/persistence_fakes.h"
#include "lqm/coordinator/indoubt_recovery.h"
#include "lqm/coordinator/resource_manager_open.h"
#include "lqm/coordinator/store_branch.h"
#include "lqm/coordinator/xa_call_layer.h"
#include "lqm/coordinator/xa_xids.h"
#include "lqm/transactions/transaction_identifiers.h"
#include "transaction_interface.h"

namespace {

using kjmtest::CoordinatorTest;
using kjmtest::Occurrences;
using kjmtest::Persistence;
using kjmtest::Stanza;
using kjmtest::StateLine;
using kjmtest::StoreNumbering;

uint64_t fakeNow = 0;
ReturnCode FakeClock(uint32_t words[2]) {
  words[0] = static_cast<uint32_t>(fakeNow >> 32);
  words[1] = static_cast<uint32_t>(fakeNow);
  return 0;
}

class CallLayer : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    if (HasFatalFailure()) return;
    Persistence() = kjmtest::PersistenceFakes{};
  }
  void TearDown() override {
    for (DapContext &c : extra_) {
      tmiCloseAllResourceMgrs(&c, 0);
      tmiDeallocateThreadAnchor(&c);
    }
    tmiSetClock(nullptr);
    unsetenv("KJM_TEST_RM_START");
    if (mutex_ != nullptr) {
      if (SerialisationBlock *b = tmiSerialisationBlock()) {
        labpProcessAnchor->SerialisationBlock = zutToLocalAddress(nullptr);
        xcsFreeMem(tmiCOMPONENT, b);
      }
      labpProcessAnchor->ProcessMutex = zutToLocalAddress(nullptr);
    }
    CoordinatorTest::TearDown();
    if (mutex_ != nullptr) xcsDestroyThreadMutexSem(&mutex_);
  }
  // The open string of test resource manager `name`: its own state, journal and script.
  std::string Open(const std::string &name, const std::string &more = "") {
    return "   XAOpenString=state=" + path(name + ".state") + ",journal=" + path(name + ".journal") +
           ",script=" + path(name + ".script") + more + "\n";
  }
  std::string Rm(const std::string &name, const std::string &control = "THREAD", const std::string &more = "") {
    return Stanza(name, SwitchCopy(name + ".so"), Open(name, more) + "   ThreadOfControl=" + control + "\n");
  }
  void Script(const std::string &name, const std::string &lines) { kjmtest::WriteFile(path(name + ".script"), lines); }
  std::string Journal(const std::string &name) { return kjmtest::ReadFile(path(name + ".journal")); }
  size_t Calls(const std::string &name, const std::string &call) { return Occurrences(Journal(name), call + " "); }
  // A process thread mutex, as agents have: PROCESS resource managers are serialised by it.
  void WithProcessMutex() {
    ASSERT_EQ(xcsCreateThreadMutexSem(&mutex_, 0), 0u);
    labpProcessAnchor->ProcessMutex = zutToLocalAddress(mutex_);
  }
  DapContext &Connection() {
    extra_.push_back(kjmtest::NewContext(subpool_));
    DapContext &c = extra_.back();
    EXPECT_EQ(tmiAllocateThreadAnchor(&c), 0u);
    return c;
  }
  ReturnCode Begin(DapContext *c, std::vector<int32_t> rmids) {
    int32_t started = 0, startedRmids[8] = {};
    XID xid{};
    return tmxBeginTransaction(c, static_cast<int32_t>(rmids.size()), rmids.data(), &xid, &started, startedRmids, 0);
  }
  RMConfigEntry &Entry(int32_t rmid) { return tmiRMConfigList()[rmid]; }

  std::deque<DapContext> extra_;  // stable addresses
  ThreadMutex mutex_ = nullptr;
};

TEST(XACodes, StoreCodesBecomeTheXACodesTheirFamilyCarries) {
  const struct {
    ReturnCode store;
    int32_t xa;
  } table[] = {{0x20807596, XAER_NOTA},     {0x00807526, XA_RBTIMEOUT},  {0x10807503, XA_RDONLY},
               {0x20800893, XAER_RMERR},    {0, XA_OK},                  {0x10807504, XA_RETRY},
               {0x00807520, XA_RBROLLBACK}, {0x20807591, XAER_OUTSIDE},  {0x20807598, XAER_ASYNC},
               {0x20807593, XAER_RMFAIL},   {0x20807400, XAER_RMERR}};
  for (const auto &row : table) EXPECT_EQ(tmiXACodeOf(row.store), row.xa) << std::hex << row.store;
}

TEST_F(CallLayer, EachCallIsRecordedInTheParticipantsRingAndTheFifthOverwritesPairZero) {
  WriteQmIni(Rm("RM1"));
  ASSERT_EQ(Start(), 0u);
  // Opened before the unit of work begins, so the open is not in its history.
  ASSERT_EQ(tmiOpenResourceMgr(&context_, 1, 0), 0u);
  ASSERT_EQ(Begin(&context_, {1}), 0u);
  Script("RM1", "xa_prepare 1 return 3\nxa_prepare 2 return -4\nxa_prepare 3 return 101\nxa_prepare 4 return 0\n"
                "xa_prepare 5 return -6\n");
  const ParticipantEntry &p = context_.CoordinatorThread->CurrentTransaction->Participants[1];
  EXPECT_EQ(p.HistoryIndex, 3) << "a new block's first call lands in pair 0";
  const int32_t answers[] = {3, -4, 101, 0, -6};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(tmiXAPrepare(&context_, 1, 0), answers[i]);
    EXPECT_EQ(p.HistoryIndex, i % 4);
  }
  EXPECT_EQ(p.History[0].ReturnCode, -6);
  EXPECT_EQ(p.History[0].CallNumber, tmiCALL_PREPARE);
  EXPECT_EQ(p.History[1].ReturnCode, -4);
  EXPECT_EQ(p.History[3].ReturnCode, 0);
  EXPECT_EQ(tmxSyncPoint(&context_, 5), 0u);
}

struct VendorCase {
  const char *name;
  const char *switchName;
  const char *call;  // the script's name of the call
  int32_t answer;
  int32_t result;
};

class VendorMappings : public CallLayer, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorMappings, TheSwitchNameDecidesWhichAnswersAreRepaired) {
  const VendorCase &v = GetParam();
  setenv("KJM_TEST_RM_START", (std::string("name=") + v.switchName).c_str(), 1);
  WriteQmIni(Rm("RM1"));
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(Begin(&context_, {1}), 0u);
  Script("RM1", std::string(v.call) + " * return " + std::to_string(v.answer) + "\n");
  const std::string call = v.call;
  const int32_t got = call == "xa_prepare"  ? tmiXAPrepare(&context_, 1, 0)
                      : call == "xa_commit" ? tmiXACommit(&context_, 1, 0)
                                            : tmiXARollback(&context_, 1, 0);
  EXPECT_EQ(got, v.result);
  const ParticipantEntry &p = context_.CoordinatorThread->CurrentTransaction->Participants[1];
  EXPECT_EQ(p.History[p.HistoryIndex].ReturnCode, v.result) << "the history holds what the coordinator acts on";
  Script("RM1", "");
  EXPECT_EQ(tmxAbandonTransaction(&context_), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, VendorMappings,
    ::testing::Values(VendorCase{"OraclePrepareNotaIsATimeout", "Oracle XA", "xa_prepare", -4, 106},
                      VendorCase{"OracleRollbackNotaStays", "oracle xa", "xa_rollback", -4, -4},
                      VendorCase{"SybaseCommitRmerrIsRmfail", "SYBASE XA", "xa_commit", -3, -7},
                      VendorCase{"SybaseRollbackRmerrIsRmfail", "sybase xa", "xa_rollback", -3, -7},
                      VendorCase{"TqlRollbackNotaIsOk", "TQL XA", "xa_rollback", -4, 0},
                      VendorCase{"TqlPrepareNotaStays", "TQL XA", "xa_prepare", -4, -4},
                      VendorCase{"OtherNamesAreLeftAlone", "KJM test", "xa_rollback", -4, -4}),
    [](const ::testing::TestParamInfo<VendorCase> &info) { return info.param.name; });

TEST_F(CallLayer, AFaultInsideXACommitIsAKJ7624AndRmerrAndTheQueueManagerGoesOn) {
  WriteQmIni(Rm("RM1"));
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(Begin(&context_, {1}), 0u);
  Script("RM1", "xa_commit 1 fault\n");
  ExpectFfst("XC130004");  // the fault handler's own report
  EXPECT_EQ(tmiXACommit(&context_, 1, 0), XAER_RMERR);
  EXPECT_EQ(Occurrences(Logs(), "AKJ7624"), 1u);
  EXPECT_NE(Logs().find("xa_commit"), std::string::npos);
  EXPECT_EQ(tmiInsideXACall(), 0) << "the fault path leaves the nesting mark clear";
  // The process and the resource manager go on: the next call is made and answered.
  EXPECT_EQ(tmiXACommit(&context_, 1, 0), XA_OK);
  EXPECT_EQ(Calls("RM1", "xa_commit"), 1u) << "the faulted call never reached the journal";
  EXPECT_EQ(tmxSyncPoint(&context_, 5), 0u);
}

TEST_F(CallLayer, AProcessResourceManagerIsOpenedByTheFirstConnectionAndClosedByTheLast) {
  WithProcessMutex();
  WriteQmIni(Rm("RM1", "PROCESS", ",binding=process"));
  ASSERT_EQ(Start(), 0u);
  const size_t opensAtStart = Calls("RM1", "xa_open");
  DapContext *c[3] = {&Connection(), &Connection(), &Connection()};
  for (DapContext *x : c) ASSERT_EQ(tmiOpenResourceMgr(x, 1, 0), 0u);
  EXPECT_EQ(Calls("RM1", "xa_open"), opensAtStart + 1);
  EXPECT_EQ(tmiSerialisationBlock()->Entries[1].OpenCount, 3);
  // Closed by the last of the three only.
  const size_t closes = Calls("RM1", "xa_close");
  EXPECT_EQ(tmiCloseResourceMgr(c[0], 1, 0), 0u);
  EXPECT_EQ(tmiCloseResourceMgr(c[1], 1, 0), 0u);
  EXPECT_EQ(Calls("RM1", "xa_close"), closes);
  EXPECT_EQ(tmiCloseResourceMgr(c[2], 1, 0), 0u);
  EXPECT_EQ(Calls("RM1", "xa_close"), closes + 1);
  for (DapContext *x : c) ASSERT_EQ(tmiOpenResourceMgr(x, 1, 0), 0u);
  EXPECT_EQ(Calls("RM1", "xa_open"), opensAtStart + 2);

  // Three connections commit at once on three threads: the process's one session of the
  // resource manager sees one call at a time.
  for (DapContext *x : c) ASSERT_EQ(Begin(x, {1}), 0u);
  Script("RM1", "xa_prepare * sleep 30\n");
  std::vector<std::thread> threads;
  std::atomic<int> prepared{0};
  for (DapContext *x : c)
    threads.emplace_back([x, &prepared] { prepared += tmiXAPrepare(x, 1, 0) == XA_OK; });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(prepared.load(), 3);
  EXPECT_EQ(Occurrences(Journal("RM1"), "violation"), 0u) << Journal("RM1");

  // XAER_RMFAIL at a commit loses the process's open: the next prepare of any connection is
  // answered without a call, until a connection opens it again.
  Script("RM1", "xa_commit * return -7\n");
  EXPECT_EQ(tmiXACommit(c[0], 1, 0), XAER_RMFAIL);
  EXPECT_EQ(tmiSerialisationBlock()->Entries[1].OpenCount, 0);
  Script("RM1", "");
  const size_t prepares = Calls("RM1", "xa_prepare");
  EXPECT_EQ(tmiXAPrepare(c[1], 1, 0), XAER_RMFAIL);
  EXPECT_EQ(tmiXAPrepare(c[2], 1, 0), XAER_RMFAIL);
  EXPECT_EQ(Calls("RM1", "xa_prepare"), prepares);
  EXPECT_EQ(tmiCloseResourceMgr(c[2], 1, 0), 0u);
  EXPECT_EQ(tmiOpenResourceMgr(c[2], 1, 0), 0u);
  EXPECT_EQ(Calls("RM1", "xa_open"), opensAtStart + 3);
  EXPECT_EQ(tmiXAPrepare(c[1], 1, 0), XA_OK);
  for (DapContext *x : c) EXPECT_EQ(tmxAbandonTransaction(x), 0u);
}

TEST_F(CallLayer, TwoFailedOpensWriteAKJ7604OnceAndTheNextGoodOneAKJ7625AndRecovers) {
  // The start's recovery makes the first of the two failing opens.
  WriteQmIni(Rm("RM1", "THREAD", ",unavailable=2"));
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ((Entry(1).Flags & tmiRM_AVAILABLE), 0u);
  EXPECT_EQ(tmiOpenResourceMgr(&context_, 1, 0), trcW_RM_NOT_AVAILABLE);
  EXPECT_EQ(Occurrences(Logs(), "AKJ7604"), 1u);
  EXPECT_NE(Logs().find("(xa_open failed)"), std::string::npos);
  const size_t scans = Calls("RM1", "xa_recover");
  EXPECT_EQ(tmiOpenResourceMgr(&context_, 1, 0), 0u);
  EXPECT_EQ(Occurrences(Logs(), "AKJ7625"), 1u);
  EXPECT_NE((Entry(1).Flags & tmiRM_AVAILABLE), 0u);
  EXPECT_EQ(Calls("RM1", "xa_recover"), scans + 1) << "available again: its in-doubt work is recovered";
  EXPECT_EQ(tmiCloseResourceMgr(&context_, 1, 0), 0u);
  EXPECT_EQ(tmiOpenResourceMgr(&context_, 1, 0), 0u);
  EXPECT_EQ(Occurrences(Logs(), "AKJ7625"), 1u);
}

TEST_F(CallLayer, ASwitchThatDidNotLoadIsTriedAgainOnly900000msLaterWithAKJ7622Then) {
  WriteQmIni(Rm("RM1"));
  ASSERT_EQ(Start(), 0u);
  const std::string file = path("RM1.so");
  fakeNow = 1000000;
  tmiSetClock(FakeClock);
  // A file others may write is refused by the loader without opening it.
  chmod(file.c_str(), 0777);
  EXPECT_EQ(tmiOpenResourceMgr(&context_, 1, 0), trcE_SWITCH_LOAD_ERROR);
  EXPECT_EQ(Occurrences(Logs(), "AKJ7622"), 1u);
  EXPECT_NE((Entry(1).Flags & tmiRM_LOAD_FAILED), 0u);
  EXPECT_EQ((uint64_t{Entry(1).UnavailableSince[0]} << 32 | Entry(1).UnavailableSince[1]), fakeNow);
  chmod(file.c_str(), 0755);
  fakeNow += 899999;
  EXPECT_EQ(tmiOpenResourceMgr(&context_, 1, 0), trcE_SWITCH_LOAD_ERROR) << "not tried within the interval";
  EXPECT_EQ(Occurrences(Logs(), "AKJ7622"), 1u);
  // Due again, and failing again: a new message and a new interval.
  chmod(file.c_str(), 0777);
  fakeNow += 1;
  EXPECT_EQ(tmiOpenResourceMgr(&context_, 1, 0), trcE_SWITCH_LOAD_ERROR);
  EXPECT_EQ(Occurrences(Logs(), "AKJ7622"), 2u);
  chmod(file.c_str(), 0755);
  fakeNow += 899999;
  EXPECT_EQ(tmiOpenAllResourceMgrs(&context_, 0), trcW_RM_NOT_AVAILABLE) << "the open-all takes it as not available";
  fakeNow += 1;
  EXPECT_EQ(tmiOpenResourceMgr(&context_, 1, 0), 0u);
  EXPECT_EQ(Entry(1).Flags & tmiRM_LOAD_FAILED, 0u);
  EXPECT_EQ(Entry(1).UnavailableSince[0] | Entry(1).UnavailableSince[1], 0u);
  // A clock that went back counts as no time passed.
  EXPECT_EQ(Occurrences(Logs(), "AKJ7622"), 2u);
}

TEST_F(CallLayer, TheStoresRecoverPassesTheBufferOfTheCountAndTheScanOptions) {
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(tmiOpenResourceMgr(&context_, 0, 0), 0u);
  XID own{};
  tmiBuildOwnXID(&own, kjmtest::kQueueManager, static_cast<uint32_t>(std::strlen(kjmtest::kQueueManager)));
  StoreNumbering().prepared = {own};
  XID xids[5] = {};
  EXPECT_EQ(tmiXARecover(&context_, xids, 5, 0, static_cast<int32_t>(TMSTARTRSCAN)), 1);
  EXPECT_EQ(StoreNumbering().enquiryLength, 700u);
  EXPECT_EQ(StoreNumbering().enquiryOptions, 0x40092u | 0x10000u);
  EXPECT_EQ(tmiXIDEqual(&xids[0], &own), 1);
  EXPECT_EQ(tmiXARecover(&context_, xids, 5, 0, static_cast<int32_t>(TMENDRSCAN)), 0);
  EXPECT_EQ(StoreNumbering().enquiryOptions, 0x40092u | 0x20000u);
  EXPECT_EQ(tmiCloseResourceMgr(&context_, 0, 0), 0u);
}

TEST_F(CallLayer, AtStartOwnUnknownBranchesAreRolledBackAndOthersAndBadIdentifiersLeftAlone) {
  XID own{}, alien{};
  tmiBuildOwnXID(&own, kjmtest::kQueueManager, static_cast<uint32_t>(std::strlen(kjmtest::kQueueManager)));
  own.Data[0] = 7;
  // Another queue manager whose name starts with this one's.
  const std::string longer = std::string(kjmtest::kQueueManager) + "0";
  tmiBuildOwnXID(&alien, longer.c_str(), static_cast<uint32_t>(longer.size()));
  XID bad = own;
  bad.GtridLength = 65;
  kjmtest::WriteFile(path("RM1.state"), StateLine(alien) + StateLine(bad) + StateLine(own));
  AllowFfst("TM037003");
  WriteQmIni(Rm("RM1"));
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(FfstProbes(), (std::vector<std::string>{"TM037003"})) << "the identifier of 65 bytes is refused";
  const std::string journal = Journal("RM1");
  EXPECT_EQ(Calls("RM1", "xa_rollback"), 1u) << journal;
  char data[3];
  std::snprintf(data, sizeof data, "%02X", 7);
  EXPECT_NE(journal.find(std::string("xa_rollback rmid=1 flags=0x0 rc=0 ") + std::to_string(tmiOWN_FORMAT_ID) + ":" +
                         data),
            std::string::npos)
      << journal;
  EXPECT_EQ(Occurrences(kjmtest::ReadFile(path("RM1.state")), "\n"), 2u) << "the alien and the bad one stay";
  // The start closed what it opened, switches unloaded.
  EXPECT_EQ(Calls("RM1", "xa_close"), 1u);
  EXPECT_EQ(context_.CoordinatorThread->Slots[1].StateFlags, 0u);
}

TEST_F(CallLayer, ARecoveryScanOfFiveIsFollowedByAnotherAndOneOfFourIsNot) {
  std::string five;
  for (int i = 0; i < 5; ++i) {
    XID other{};
    tmiBuildOwnXID(&other, "OTHERQM", 7);
    other.Data[0] = static_cast<char>(i);
    five += StateLine(other);
  }
  kjmtest::WriteFile(path("RM1.state"), five);
  kjmtest::WriteFile(path("RM2.state"), five.substr(five.find('\n') + 1));
  WriteQmIni(Rm("RM1") + Rm("RM2"));
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(Calls("RM1", "xa_recover"), 2u);
  EXPECT_NE(Journal("RM1").find("xa_recover rmid=1 flags=0x1000000 rc=5"), std::string::npos);
  EXPECT_NE(Journal("RM1").find("xa_recover rmid=1 flags=0x0 rc=0"), std::string::npos);
  EXPECT_EQ(Calls("RM2", "xa_recover"), 1u);
  EXPECT_EQ(Calls("RM1", "xa_rollback") + Calls("RM2", "xa_rollback"), 0u) << "another queue manager's work";
}

TEST_F(CallLayer, TerminateClosesTheConnectionsResourceManagers) {
  WriteQmIni(Rm("RM1"));
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(tmiOpenResourceMgr(&context_, 1, 0), 0u);
  const size_t closes = Calls("RM1", "xa_close");
  EXPECT_EQ(tmxTerminate(&context_), 0u);
  EXPECT_EQ(Calls("RM1", "xa_close"), closes + 1);
  ASSERT_EQ(tmxInitialise(&context_), 0u);
}

TEST_F(CallLayer, OpenAndCloseStringsNeverReachReportsOrLogs) {
  WriteQmIni(Rm("RM1", "THREAD", ",password=Sesame42"));
  ASSERT_EQ(Start(), 0u);
  // An answer of no meaning to an open and to a close: reported, with the resource manager's
  // name and the call, not its strings.
  ExpectFfst("TM046002");
  ExpectFfst("TM047002");
  Script("RM1", "xa_open * return -5\nxa_close * return -6\n");
  EXPECT_EQ(tmiOpenResourceMgr(&context_, 1, 0), trcE_UNEXPECTED_RM_ERROR);
  Script("RM1", "xa_close * return -6\n");
  ASSERT_EQ(tmiOpenResourceMgr(&context_, 1, 0), 0u);
  EXPECT_EQ(tmiCloseResourceMgr(&context_, 1, 0), 0u) << "a failed close still counts as done";
  EXPECT_EQ((context_.CoordinatorThread->Slots[1].StateFlags & tmiSLOT_OPEN), 0u);
  EXPECT_EQ(Occurrences(Logs(), "AKJ7605"), 2u);
  std::string reports;
  DIR *d = opendir(path("errors").c_str());
  for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
    reports += kjmtest::ReadFile(path(std::string("errors/") + e->d_name));
  if (d != nullptr) closedir(d);
  EXPECT_EQ((reports + Logs()).find("Sesame42"), std::string::npos);
}

// The test resource manager's callback: a resource manager that calls back into the queue
// manager from inside one of its XA calls.
DapContext *callbackContext = nullptr;
ReturnCode callbackResult = 0, callbackListing = 0;
void RegisterFromInside() {
  XID xid{};
  callbackResult = tmxRegisterRM(callbackContext, 1, 0, &xid, 0);
  // The listing takes the in-doubt mutex, which a recovery holds across its XA calls.
  uint8_t buffer[512];
  uint32_t rms = 0, records = 0;
  callbackListing = tmxInquireXATransactions(callbackContext, sizeof buffer, buffer, 1, &rms, &records);
}

class Registration : public CallLayer {
 protected:
  void SetUp() override {
    CallLayer::SetUp();
    if (HasFatalFailure()) return;
    // RM1 and RM2 register dynamically, RM3 does not.
    setenv("KJM_TEST_RM_START", "RM1.so:register,RM2.so:register", 1);
    WriteQmIni(Rm("RM1") + Rm("RM2") + Rm("RM3"));
    ASSERT_EQ(Start(), 0u);
  }
  ReturnCode Reg(int32_t rmid) { return tmxRegisterRM(&context_, rmid, 0, &xid_, 0); }
  ReturnCode Unreg(int32_t rmid) { return tmxUnregisterRM(&context_, rmid, 0); }
  XID xid_{};
};

TEST_F(Registration, TheCasesOfAxRegAndAxUnreg) {
  EXPECT_EQ(Entry(1).Flags & tmiRM_DYNAMIC, tmiRM_DYNAMIC);
  EXPECT_EQ(Entry(3).Flags & tmiRM_DYNAMIC, 0u);
  // Refusals are reported: rmid 0 and one past the highest, a resource manager that does not
  // register dynamically, and unregistering what never registered.
  for (const char *probe : {"TM084001", "TM085001", "TM084002", "TM085003"}) AllowFfst(probe);
  EXPECT_EQ(Reg(0), trcE_TMER_INVAL);
  EXPECT_EQ(Reg(4), trcE_TMER_INVAL);
  EXPECT_EQ(Unreg(0), trcE_TMER_INVAL);
  EXPECT_EQ(Reg(3), trcE_TMER_TMERR);
  EXPECT_EQ(Unreg(1), trcE_TMER_PROTO);

  // Outside a unit of work: the null XID, and no KJBEGIN until it unregisters.
  ASSERT_EQ(Reg(1), 0u);
  EXPECT_EQ(xid_.FormatId, -1);
  EXPECT_EQ(Begin(&context_, {1, 2, 3}), lrcE_UOW_IN_PROGRESS);
  ASSERT_EQ(Unreg(1), 0u);
  EXPECT_EQ(Begin(&context_, {1, 2, 3}), 0u) << "the dynamic ones join later; RM3 was started";

  // Inside one: joins once, with the unit's XID; a second ax_reg and an ax_unreg of a joined
  // resource manager are protocol errors.
  AllowFfst("TM084004");
  ASSERT_EQ(Reg(2), 0u);
  const TransactionBlock *b = context_.CoordinatorThread->CurrentTransaction;
  EXPECT_EQ(tmiXIDEqual(&xid_, &b->Xid), 1);
  EXPECT_EQ(b->Participants[2].State, tmiPART_ACTIVE);
  EXPECT_EQ(Reg(2), trcE_TMER_PROTO);
  EXPECT_EQ(Unreg(2), trcE_TMER_PROTO);
  const ParticipantEntry &p = b->Participants[2];
  EXPECT_EQ(p.History[p.HistoryIndex].CallNumber, tmiCALL_AX_UNREG);
  EXPECT_EQ(p.History[p.HistoryIndex].ReturnCode, TMER_PROTO);
  EXPECT_EQ(tmxSyncPoint(&context_, 5), 0u);
}

TEST_F(Registration, AResourceManagerCallingBackFromInsideItsOwnCallIsRefusedWithoutAWait) {
  ASSERT_EQ(Begin(&context_, {1, 2, 3}), 0u);
  ASSERT_EQ(Reg(1), 0u);
  void *module = dlopen(path("RM1.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr) << "RM1 is loaded for the connection";
  auto set = reinterpret_cast<void (*)(void (*)())>(dlsym(module, "kjmTestRMSetCallback"));
  ASSERT_NE(set, nullptr);
  callbackContext = &context_;
  callbackResult = 0;
  set(RegisterFromInside);
  Script("RM1", "xa_prepare * callback\n");
  ASSERT_EQ(tmiLockIndoubtMutex(), 0u);
  EXPECT_EQ(tmiXAPrepare(&context_, 1, 0), XA_OK);
  ASSERT_EQ(tmiUnlockIndoubtMutex(), 0u);
  EXPECT_EQ(callbackResult, trcE_TMER_PROTO);
  EXPECT_EQ(callbackListing, lrcE_UOW_IN_PROGRESS);
  Script("RM1", "");
  set(nullptr);
  dlclose(module);
  EXPECT_EQ(tmxSyncPoint(&context_, 5), 0u);
}

}  // namespace
