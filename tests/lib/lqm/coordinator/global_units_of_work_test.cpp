// Global units of work over the store's branch: begin, the ends of commit and
// back-out with what the store answers, abandonment and trimming, and the
// in-doubt listing, re-drive and delivered outcomes behind the operator's
// commands. The store's side is faked: its sync-point actions, and the open
// and close of its branch.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coordinator_fixture.h"
#include "fakes/persistence_fakes.h"
#include "lqm/coordinator/store_branch.h"
#include "transaction_interface.h"

namespace {

using kjmtest::CoordinatorTest;
using kjmtest::Persistence;
using kjmtest::StoreNumbering;

constexpr uint32_t kRecordLength = 156 + 8; // one entry: the queue manager's own

class GlobalUnitsOfWork : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    if (HasFatalFailure()) return;
    Persistence() = kjmtest::PersistenceFakes{};
    ASSERT_EQ(Start(), 0u);
    context_.Options = 7;
  }
  ReturnCode Begin(std::vector<int32_t> rmids = {}) {
    int32_t started = -1, startedRmids[4] = {};
    return tmxBeginTransaction(&context_, static_cast<int32_t>(rmids.size()), rmids.data(), &xid_, &started,
                               startedRmids, 0);
  }
  // The store's sync-point actions so far, in order.
  std::vector<int64_t> Actions() const {
    std::vector<int64_t> out;
    for (const auto &c : Persistence().calls)
      if (c.name == "apiSyncPoint") out.push_back(c.argument);
    return out;
  }
  size_t Listed(KernelListHeader *list) {
    size_t n = 0;
    kqiListWalk(0, list, [&](HQC, void *) { return ++n < 100; });
    return n;
  }
  XID xid_{};
};

TEST_F(GlobalUnitsOfWork, BeginWithNoExternalResourceManagerStartsTheStoresBranchAndCoordinatesTheConnection) {
  EXPECT_EQ(Begin(), lrcW_NO_EXTERNAL_PARTICIPANTS);
  const TransactionBlock *b = context_.CoordinatorThread->CurrentTransaction;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->State, tmiTRAN_ACTIVE);
  EXPECT_EQ(b->Participants[0].State, tmiPART_ACTIVE);
  EXPECT_EQ(std::memcmp(&xid_, &b->Xid, sizeof xid_), 0);
  // The store opened its branch told that the coordinator replaces the implicit open.
  EXPECT_EQ(StoreNumbering().openOptions & tmiCONTEXT_COORDINATOR_OPEN, tmiCONTEXT_COORDINATOR_OPEN);
  EXPECT_EQ(context_.Options, tmiCONTEXT_GLOBAL_OPTIONS);
  EXPECT_EQ(Actions(), (std::vector<int64_t>{1}));
  EXPECT_EQ(Begin(), lrcE_UOW_IN_PROGRESS);
  EXPECT_EQ(tmxSyncPoint(&context_, 4), 0u);
}

TEST_F(GlobalUnitsOfWork, BeginNamingTheQueueManagersOwnRmidFailsBeforeAnythingIsOpened) {
  ExpectFfst("TM030001");
  EXPECT_EQ(Begin({0}), krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(context_.CoordinatorThread->CurrentTransaction, nullptr);
  EXPECT_TRUE(StoreNumbering().calls.empty() || StoreNumbering().calls.back() != "atmOpenRMI");
  EXPECT_EQ(context_.Options, 7u);
}

struct Ending {
  const char *name;
  int32_t action;
  int32_t storeAction;  // the action whose answer is set (0: none)
  ReturnCode storeAnswer;
  ReturnCode result;
  std::vector<int64_t> actions;
  bool inDoubt;
};

class GlobalEndings : public GlobalUnitsOfWork, public ::testing::WithParamInterface<Ending> {};

TEST_P(GlobalEndings, TheSyncPointEndsTheStoresBranchAsItsAnswersSayAndGivesTheConnectionBack) {
  const Ending &e = GetParam();
  ASSERT_EQ(Begin(), lrcW_NO_EXTERNAL_PARTICIPANTS);
  Persistence().syncPointAction = e.storeAction;
  Persistence().syncPointAnswer = e.storeAnswer;
  EXPECT_EQ(tmxSyncPoint(&context_, e.action), e.result);
  EXPECT_EQ(Actions(), e.actions);
  EXPECT_EQ(context_.CoordinatorThread->CurrentTransaction, nullptr);
  EXPECT_EQ(context_.Options, 7u) << "the close of the store's branch restores the connection's options";
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), e.inDoubt ? 1u : 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), e.inDoubt ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, GlobalEndings,
    ::testing::Values(Ending{"CommitIsOnePhase", 4, 0, 0, 0, {1, 2, 4}, false},
                      Ending{"BackOut", 5, 0, 0, 0, {1, 2, 5}, false},
                      Ending{"EndThatCanOnlyRollBackBacksTheCommitOut", 4, 2, arcI_XA_RBROLLBACK, lrcW_BACKED_OUT,
                             {1, 2, 5}, false},
                      Ending{"StoreRollingBackAtCommit", 4, 4, arcI_XA_RBROLLBACK, lrcW_BACKED_OUT, {1, 2, 4}, false},
                      Ending{"StoreUnreachableAtCommitLeavesItInDoubt", 4, 4, arcE_XAER_RMFAIL, lrcW_OUTCOME_PENDING,
                             {1, 2, 4}, true}),
    [](const ::testing::TestParamInfo<Ending> &info) { return info.param.name; });

TEST_F(GlobalUnitsOfWork, PrepareOrASyncPointWithoutAUnitOfWorkIsAnInternalErrorThatLeavesTheBlock) {
  ExpectFfst("TM048001");
  ExpectFfst("TM048002");
  EXPECT_EQ(tmxSyncPoint(&context_, 4), krcE_UNEXPECTED_ERROR);
  ASSERT_EQ(Begin(), lrcW_NO_EXTERNAL_PARTICIPANTS);
  EXPECT_EQ(tmxSyncPoint(&context_, 3), krcE_UNEXPECTED_ERROR);
  EXPECT_NE(context_.CoordinatorThread->CurrentTransaction, nullptr);
  EXPECT_EQ(tmxSyncPoint(&context_, 5), 0u);
}

TEST_F(GlobalUnitsOfWork, AbandonRollsTheStoresBranchBackAndATrimOutsideTheListAbandonsToo) {
  ASSERT_EQ(Begin(), lrcW_NO_EXTERNAL_PARTICIPANTS);
  EXPECT_EQ(tmxAbandonTransaction(&context_), 0u);
  EXPECT_EQ(Actions(), (std::vector<int64_t>{1, 2, 5}));
  EXPECT_EQ(context_.CoordinatorThread->CurrentTransaction, nullptr);
  EXPECT_EQ(context_.Options, 7u);

  ExpectFfst("TM083002");
  ASSERT_EQ(Begin(), lrcW_NO_EXTERNAL_PARTICIPANTS);
  const int32_t outside[] = {5};
  EXPECT_EQ(tmxRemoveParticipants(&context_, 1, outside), krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(context_.CoordinatorThread->CurrentTransaction, nullptr);
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 0u);
}

TEST_F(GlobalUnitsOfWork, TheInDoubtListingIsBoundedByTheBufferAndTheReDriveSettlesWhatIsInDoubt) {
  std::vector<uint8_t> buffer(kRecordLength * 2, 0xEE);
  uint32_t rms = 0, records = 9;
  EXPECT_EQ(tmxInquireXATransactions(&context_, kRecordLength - 1, buffer.data(), 1, &rms, &records),
            lpiRC_BUFFER_TOO_SMALL);
  EXPECT_EQ(rms, 1u);
  EXPECT_EQ(tmxInquireXATransactions(&context_, kRecordLength, buffer.data(), 1, &rms, &records), lpiRC_END_OF_LIST);
  EXPECT_EQ(records, 0u);

  // Two units of work whose commit the store could not take.
  Persistence().syncPointAction = 4;
  Persistence().syncPointAnswer = arcE_XAER_RMFAIL;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Begin(), lrcW_NO_EXTERNAL_PARTICIPANTS);
    ASSERT_EQ(tmxSyncPoint(&context_, 4), lrcW_OUTCOME_PENDING);
  }
  // A buffer of one record: one record and "more to come", then the second and the end.
  EXPECT_EQ(tmxInquireXATransactions(&context_, kRecordLength, buffer.data(), 1, &rms, &records), 0u);
  EXPECT_EQ(records, 1u);
  EXPECT_EQ(std::memcmp(buffer.data(), "LXTR", 4), 0);
  int32_t entry[2] = {};
  std::memcpy(entry, buffer.data() + 156, sizeof entry);
  EXPECT_EQ(entry[0], 0);
  EXPECT_EQ(entry[1], 2) << "the store's branch is still active";
  EXPECT_EQ(tmxInquireXATransactions(&context_, kRecordLength, buffer.data(), 0, &rms, &records), lpiRC_END_OF_LIST);
  EXPECT_EQ(records, 1u);

  // The operator speaks only for resource managers the queue manager cannot reach.
  TranNum number{};
  std::memcpy(&number, buffer.data() + 4, sizeof number);
  EXPECT_EQ(tmxDeliverOutcome(&context_, number, 0), lpiRC_RM_BAD_STATE);
  EXPECT_EQ(tmxDeliverOutcome(&context_, number, 7), lpiRC_RM_NOT_KNOWN);

  // Once the store takes the commit, the re-drive settles both; one-phase, they wrote no prepare
  // record, so no forget record is due.
  Persistence().syncPointAction = 0;
  EXPECT_EQ(tmxResolveXATransactions(&context_), 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 0u);
  size_t forgets = 0;
  for (const std::string &c : StoreNumbering().calls) forgets += c == "log 1539";
  EXPECT_EQ(forgets, 0u);
  EXPECT_EQ(context_.Options, 7u);
}

class DynamicRegistration : public GlobalUnitsOfWork {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    if (HasFatalFailure()) return;
    Persistence() = kjmtest::PersistenceFakes{};
    // Both copies of the test resource manager ask to register dynamically.
    setenv("KJM_TEST_RM_START", "register", 1);
    WriteQmIni(kjmtest::Stanza("RM1", SwitchCopy("rm1.so")) + kjmtest::Stanza("RM2", SwitchCopy("rm2.so")));
    ASSERT_EQ(Start(), 0u);
    unsetenv("KJM_TEST_RM_START");
    context_.Options = 7;
  }
};

TEST_F(DynamicRegistration, RegistrationOutsideAUnitOfWorkHoldsOffKJBEGINUntilItIsUndone) {
  ExpectFfst("TM084001");
  ExpectFfst("TM085003");
  XID xid{};
  EXPECT_EQ(tmxRegisterRM(&context_, 0, 0, &xid, 0), trcE_TMER_INVAL) << "the queue manager's own rmid";
  EXPECT_EQ(tmxUnregisterRM(&context_, 1, 0), trcE_TMER_PROTO) << "nothing registered";
  ASSERT_EQ(tmxRegisterRM(&context_, 1, 0, &xid, 0), 0u);
  EXPECT_EQ(xid.FormatId, -1) << "the null XID: no global unit of work";
  EXPECT_EQ(Begin(), lrcE_UOW_IN_PROGRESS);
  ASSERT_EQ(tmxUnregisterRM(&context_, 1, 0), 0u);
  // Begun without naming them: the resource managers that register dynamically join later.
  EXPECT_EQ(Begin(), lrcW_PARTICIPANT_NOT_AVAILABLE);
  EXPECT_EQ(tmxRegisterRM(&context_, 2, 0, &xid, 0), 0u) << "opened for the connection and joined";
  const ParticipantEntry &p = context_.CoordinatorThread->CurrentTransaction->Participants[2];
  EXPECT_EQ(p.State, tmiPART_ACTIVE);
  EXPECT_EQ(p.History[p.HistoryIndex].CallNumber, tmiCALL_AX_REG);
  EXPECT_EQ(p.History[p.HistoryIndex].ReturnCode, TM_OK);
  EXPECT_EQ(std::memcmp(&xid, &context_.CoordinatorThread->CurrentTransaction->Xid, sizeof xid), 0);
  EXPECT_EQ(tmxSyncPoint(&context_, 5), 0u);
}

}  // namespace
