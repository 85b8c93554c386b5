// The two-phase commit of global units of work over the store's branch and copies of the test
// resource manager, and the coordinator's log records: the order of prepares, the forced
// prepare record and commits, the one-phase and read-only cases, a refused prepare, an
// unreachable participant, heuristic outcomes, and the participants, prepare and forget
// records as checkpoints write them and the redo pass replays them. The store's side and the
// log write are faked (persistence_fakes.h, store_numbering_fakes.h); the fake log puts a line
// per record into the resource managers' journal, so that one file shows the order of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "global_unit_fixture.h"
#include "lqm/coordinator/store_branch.h"
#include "lqm/coordinator/xa_xids.h"
#include "transaction_interface.h"

namespace {

using kjmtest::Persistence;
using kjmtest::Stanza;
using kjmtest::StoreNumbering;
using kjmtest::WriteFile;

// {rmid, state} entries of a prepare record's body.
std::vector<std::pair<int32_t, int32_t>> Entries(const std::string &body) {
  std::vector<std::pair<int32_t, int32_t>> out;
  // The bytes are copied into local structs because a string's buffer promises no alignment for
  // them. The body must hold a whole header and Count entries behind it.
  TMLogHeader h{};
  std::memcpy(&h, body.data(), sizeof h);
  // Entries lie packed behind the header, so entry i starts at sizeof h + i * sizeof e. They come
  // back in the record's own order, which lets the tests compare order as well as content.
  for (uint32_t i = 0; i < h.Count; ++i) {
    TMLogPrepared e{};
    std::memcpy(&e, body.data() + sizeof h + i * sizeof e, sizeof e);
    out.emplace_back(e.Rmid, e.State);
  }
  return out;
}

TMLogHeader HeaderOf(const std::string &body) {
  TMLogHeader h{};
  std::memcpy(&h, body.data(), sizeof h);
  return h;
}

// Fixture for the tests that run a global unit up to its sync point. The fake log's settings
// outlive a test, so a journal path or a failing force left set would reach the next one. Both are
// cleared before the base teardown, which then runs with neither.
class TwoPhaseCommit : public kjmtest::GlobalUnitTest {
 protected:
  void TearDown() override {
    kjmtest::Log().journal.clear();
    kjmtest::Log().forceResult = 0;
    GlobalUnitTest::TearDown();
  }
};

// The reference case: everyone votes to commit, and the whole order of steps is checked in one
// list. The later tests each change one answer and can be read as differences from it.
TEST_F(TwoPhaseCommit, PreparesFromTheHighestRmidDownForcesThePrepareRecordBeforeAnyCommitAndForgetsLast) {
  Configure(2);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(Begin({1, 2}), 0u);
  Mark();
  // Here the store's actions and the log's forces go into the journal too. The other tests leave
  // these two paths unset, so their expected lists have no "store" or "force" lines and they check
  // the store through StoreActions() instead.
  Persistence().journal = kjmtest::Log().journal = path("journal");
  EXPECT_EQ(tmxSyncPoint(&context_, 4), 0u);
  // The store's branch: ended, prepared before the record (its entry says so); its commit record
  // written right behind the decision, one force taking both to disk before any participant
  // commits, and its commit ended (6) after the others'.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"store2 rmid=0 rc=0x0", "xa_prepare rmid=2 rc=0",
                                                 "xa_prepare rmid=1 rc=0", "store3 rmid=0 rc=0x0",
                                                 "log 0x602 flags=0x2", "store4 rmid=0 rc=0x0",
                                                 "force log=all rc=0", "xa_commit rmid=2 rc=0",
                                                 "xa_commit rmid=1 rc=0", "store6 rmid=0 rc=0x0",
                                                 "log 0x603 flags=0x2"}));
  EXPECT_EQ(StoreActions(), (std::vector<int64_t>{2, 3, 4, 6}));
  ASSERT_EQ(RecordTypes(), (std::vector<uint32_t>{0x602, 0x603}));
  const kjmtest::CoordinatorRecord &prepared = StoreNumbering().log[0];
  EXPECT_EQ(std::memcmp(prepared.body.data(), "TLPR", 4), 0);
  // Flags means different things by record type. In a prepare record, 1 marks one written at
  // prepare time and 0 a checkpoint's copy; in a participants record, 1 marks the first part of
  // the list and 2 the last.
  EXPECT_EQ(HeaderOf(prepared.body).Flags, 1u) << "written at prepare time";
  // Listed by ascending rmid, although the prepares ran 2, 1, 0. Rmid 0 is the store's own branch,
  // present with state 2 because it was prepared before the record was built.
  EXPECT_EQ(Entries(prepared.body), (std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_TRUE(prepared.hasXid);
  EXPECT_EQ(tmiXIDEqual(&prepared.xid, &xid_), 1);
  // The length 12 is given because the literal holds NUL bytes: without it the string would end
  // after "TLFG\1", at 5 bytes.
  EXPECT_EQ(StoreNumbering().log[1].body, std::string("TLFG\1\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 0u);
}

struct ReadOnlyCase {
  const char *name;
  // An empty script leaves the resource manager's normal answer, 0, as the second case below
  // relies on.
  const char *rm1, *rm2;                         // their xa_prepare scripts
  std::vector<std::string> journal;
  std::vector<int64_t> store;
  std::vector<std::pair<int32_t, int32_t>> entries;  // of the prepare record; none: no record
};

class ReadOnlyVotes : public TwoPhaseCommit, public ::testing::WithParamInterface<ReadOnlyCase> {};

// A participant that votes read-only (3) is finished at its prepare: it is sent no xa_commit and
// gets no entry in the record. When all the external ones vote so, only the store's branch is left
// to commit, and no decision has to be logged for anyone else.
TEST_P(ReadOnlyVotes, OnePhaseOnlyWhenEveryExternalParticipantReadOnly) {
  const ReadOnlyCase &c = GetParam();
  Configure(2);
  ASSERT_EQ(Start(), 0u);
  Script(1, c.rm1);
  Script(2, c.rm2);
  ASSERT_EQ(Begin({1, 2}), 0u);
  Mark();
  EXPECT_EQ(tmxSyncPoint(&context_, 4), 0u);
  EXPECT_EQ(Journal(), c.journal);
  EXPECT_EQ(StoreActions(), c.store);
  if (c.entries.empty()) {
    EXPECT_TRUE(StoreNumbering().log.empty()) << "a one-phase commit writes no record";
  } else {
    ASSERT_EQ(RecordTypes(), (std::vector<uint32_t>{0x602, 0x603}));
    EXPECT_EQ(Entries(StoreNumbering().log[0].body), c.entries) << "read-only participants are not listed";
  }
}

// With both voting 3, the store goes straight from ended (2) to committed (4). With rmid 2
// answering 0, the store must be prepared as well, giving 2, 3, 4, 6, and the record lists rmids 0
// and 2 but not 1.
INSTANTIATE_TEST_SUITE_P(
    Votes, ReadOnlyVotes,
    ::testing::Values(
        ReadOnlyCase{"EveryExternalParticipantReadOnly", "xa_prepare * return 3", "xa_prepare * return 3",
                     {"xa_prepare rmid=2 rc=3", "xa_prepare rmid=1 rc=3"}, {2, 4}, {}},
        // Rmid 1 is visited after rmid 2 prepared: its read-only vote does not make the commit one-phase.
        ReadOnlyCase{"ALowerRmidReadOnlyAfterAHigherPrepared", "xa_prepare * return 3", "",
                     {"xa_prepare rmid=2 rc=0", "xa_prepare rmid=1 rc=3", "log 0x602 flags=0x2",
                      "xa_commit rmid=2 rc=0", "log 0x603 flags=0x2"},
                     {2, 3, 4, 6}, {{0, 2}, {2, 2}}}),
    [](const ::testing::TestParamInfo<ReadOnlyCase> &info) { return info.param.name; });

TEST_F(TwoPhaseCommit, WithNoExternalParticipantTheStoresBranchCommitsInOnePhaseWithoutARecord) {
  Configure(1);
  ASSERT_EQ(Start(), 0u);
  // The return code is a warning: the unit has begun all the same, with the store's branch as its
  // participant, and the sync point below commits it. With no resource manager configured at all,
  // the warning is lrcW_NO_EXTERNAL_PARTICIPANTS instead.
  ASSERT_EQ(Begin({}), lrcW_PARTICIPANT_NOT_AVAILABLE) << "the configured one was not named";
  Mark();
  EXPECT_EQ(tmxSyncPoint(&context_, 4), 0u);
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(StoreActions(), (std::vector<int64_t>{2, 4}));
  EXPECT_TRUE(StoreNumbering().log.empty());
  EXPECT_EQ(Persistence().calls.back().name, "apiSyncPoint");
}

TEST_F(TwoPhaseCommit, APrepareRolledBackByTheMiddleRmidBacksOutTheOthersNeverPreparingTheLowerOnes) {
  Configure(3);
  ASSERT_EQ(Start(), 0u);
  // 101 is one of XA's rollback codes, by which a resource manager says it has already rolled the
  // branch back. That is why rmid 2 gets no xa_rollback below, while rmid 3 (prepared) and rmid 1
  // (still active) do.
  Script(2, "xa_prepare * return 101\n");
  ASSERT_EQ(Begin({1, 2, 3}), 0u);
  Mark();
  EXPECT_EQ(tmxSyncPoint(&context_, 4), lrcW_BACKED_OUT);
  // Rmid 2 rolled its branch back itself; rmid 1 and the store's branch were never prepared.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"xa_prepare rmid=3 rc=0", "xa_prepare rmid=2 rc=101",
                                                 "xa_rollback rmid=3 rc=0", "xa_rollback rmid=1 rc=0"}));
  // No 3 between 2 and 5: the store's branch is prepared after the external ones, so a refusal
  // among them comes before its turn.
  EXPECT_EQ(StoreActions(), (std::vector<int64_t>{2, 5}));
  EXPECT_TRUE(StoreNumbering().log.empty());
}

TEST_F(TwoPhaseCommit, APrepareRecordThatCannotBeWrittenBacksTheUnitOutBeforeAnyCommit) {
  Configure(2);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(Begin({1, 2}), 0u);
  Mark();
  // Set after the unit has begun, so that it is the sync point's own write that fails. The journal
  // still shows the attempt as "log 0x602", followed by a forget record before the rollbacks; on
  // replay a forget record removes the unit that a prepare record rebuilt.
  StoreNumbering().prepareRecord = krcE_RESOURCE_PROBLEM;
  const ReturnCode rc = tmxSyncPoint(&context_, 4);
  EXPECT_NE(rc, 0u);
  // Checked apart from the full list below so that a failure names the very step that broke the
  // rule: no participant may commit without a logged decision.
  for (const std::string &step : Journal()) EXPECT_EQ(step.find("xa_commit"), std::string::npos) << step;
  EXPECT_EQ(Journal(), (std::vector<std::string>{"xa_prepare rmid=2 rc=0", "xa_prepare rmid=1 rc=0",
                                                 "log 0x602 flags=0x2", "log 0x603 flags=0x2",
                                                 "xa_rollback rmid=2 rc=0", "xa_rollback rmid=1 rc=0"}));
  // The store had been prepared (3) by the time the record was refused, so it is rolled back (5)
  // and its commit (4) is not reached.
  EXPECT_EQ(StoreActions(), (std::vector<int64_t>{2, 3, 5}));
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 0u);
}

// Differs from the refused prepare record above in how far the store got. There its actions were
// 2, 3, 5 and backing out was still possible; here they are 2, 3, 4, with the commit record
// already written when the force fails, so a rollback could contradict the log.
TEST_F(TwoPhaseCommit, ADecisionThatCannotBeForcedTellsNoParticipantAndLeavesTheUnitToTheLog) {
  Configure(2);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(Begin({1, 2}), 0u);
  Mark();
  // Only the force fails: the 0x602 record itself is accepted and stays in the fake log, as the
  // check on RecordTypes() shows. The sync point hands the force's code back unchanged.
  kjmtest::Log().forceResult = xecSTOP_ALL;
  EXPECT_EQ(tmxSyncPoint(&context_, 4), xecSTOP_ALL);
  kjmtest::Log().forceResult = 0;
  // The store's commit record may be on disk behind the decision: nobody is told either way,
  // not even to roll back, and the block waits in doubt for the restart.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"xa_prepare rmid=2 rc=0", "xa_prepare rmid=1 rc=0",
                                                 "log 0x602 flags=0x2"}));
  EXPECT_EQ(StoreActions(), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(RecordTypes(), (std::vector<uint32_t>{0x602})) << "no forget record";
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), 1u);
}

TEST_F(TwoPhaseCommit, AParticipantUnreachableAtCommitLeavesTheUnitInDoubtWhileTheOthersCommit) {
  Configure(2);
  ASSERT_EQ(Start(), 0u);
  // -7 is XAER_RMFAIL. It comes after the decision is on disk, so it cannot turn the outcome: rmid
  // 1 is still told to commit, and rmid 2 is owed its commit later.
  Script(2, "xa_commit * return -7\n");
  ASSERT_EQ(Begin({1, 2}), 0u);
  Mark();
  EXPECT_EQ(tmxSyncPoint(&context_, 4), lrcW_OUTCOME_PENDING);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"xa_prepare rmid=2 rc=0", "xa_prepare rmid=1 rc=0",
                                                 "log 0x602 flags=0x2", "xa_commit rmid=2 rc=-7",
                                                 "xa_commit rmid=1 rc=0"}));
  EXPECT_EQ(StoreActions(), (std::vector<int64_t>{2, 3, 4, 6}));
  // The prepare record without a forget record behind it is what lets a restart rebuild the unit
  // and finish rmid 2. Writing 0x603 here would lose the decision.
  EXPECT_EQ(RecordTypes(), (std::vector<uint32_t>{0x602})) << "no forget record while an outcome is pending";
  ASSERT_EQ(Listed(&tmiAnchor()->IndoubtList), 1u);
  EXPECT_NE(Logs().find("AKJ7604"), std::string::npos) << "the resource manager is marked unavailable";
  EXPECT_EQ(tmiRMConfigList()[2].Flags & tmiRM_AVAILABLE, 0u);
}

struct HeuristicCase {
  const char *name;
  const char *script;  // rmid 2's
  ReturnCode result;
  std::vector<std::string> journal;
  // Message identifiers that must and must not appear in the logs; the second list catches a
  // report of the wrong kind of outcome.
  std::vector<std::string> messages, absent;
};

class HeuristicOutcomes : public TwoPhaseCommit, public ::testing::WithParamInterface<HeuristicCase> {};

// A heuristic answer means the resource manager settled the branch by itself and remembers it
// until it is told xa_forget. Unlike an unreachable participant, it leaves nothing to wait for, so
// the unit ends with its forget record and leaves the list.
TEST_P(HeuristicOutcomes, AreForgottenAndTheDamageReported) {
  const HeuristicCase &c = GetParam();
  Configure(2);
  ASSERT_EQ(Start(), 0u);
  Script(2, c.script);
  ASSERT_EQ(Begin({1, 2}), 0u);
  Mark();
  EXPECT_EQ(tmxSyncPoint(&context_, 4), c.result);
  EXPECT_EQ(Journal(), c.journal);
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 0u) << "heuristic damage alone does not keep the block";
  const std::string logs = Logs();
  for (const std::string &m : c.messages) EXPECT_NE(logs.find(m), std::string::npos) << m;
  for (const std::string &m : c.absent) EXPECT_EQ(logs.find(m), std::string::npos) << m;
}

// Under XA, 7 is a heuristic commit and 8 a heuristic hazard. The 7 agrees with the decision, so
// xa_forget follows at once, before rmid 1 is committed, and the result is 0. The 8 leaves the
// outcome unknown: xa_forget waits until the other commits are done, and the result is
// lrcE_OUTCOME_MIXED.
INSTANTIATE_TEST_SUITE_P(
    Answers, HeuristicOutcomes,
    ::testing::Values(
        HeuristicCase{"CommittedAsDecidedIsForgottenAtOnce", "xa_commit * return 7\nxa_forget * return 0\n", 0,
                      {"xa_prepare rmid=2 rc=0", "xa_prepare rmid=1 rc=0", "log 0x602 flags=0x2",
                       "xa_commit rmid=2 rc=7", "xa_forget rmid=2 rc=0", "xa_commit rmid=1 rc=0",
                       "log 0x603 flags=0x2"},
                      {},
                      {"AKJ7606", "AKJ7608"}},
        HeuristicCase{"HazardIsReportedThenForgotten", "xa_commit * return 8\nxa_forget * return 0\n",
                      lrcE_OUTCOME_MIXED,
                      {"xa_prepare rmid=2 rc=0", "xa_prepare rmid=1 rc=0", "log 0x602 flags=0x2",
                       "xa_commit rmid=2 rc=8", "xa_commit rmid=1 rc=0", "xa_forget rmid=2 rc=0",
                       "log 0x603 flags=0x2"},
                      {"AKJ7606", "AKJ7608"},
                      {"AKJ7607", "AKJ7609"}}),
    [](const ::testing::TestParamInfo<HeuristicCase> &info) { return info.param.name; });

// ---- the log records ----

class CoordinatorLogRecords : public TwoPhaseCommit {};

TEST_F(CoordinatorLogRecords, TenResourceManagersGiveTwoParticipantsRecordsWithoutTheirStrings) {
  Configure(10);
  ASSERT_EQ(Start(), 0u);
  Mark();
  ASSERT_EQ(tmxCheckpoint(&context_, 0), 0u);
  ASSERT_EQ(RecordTypes(), (std::vector<uint32_t>{0x601, 0x601}));
  const std::string &first = StoreNumbering().log[0].body, &second = StoreNumbering().log[1].body;
  EXPECT_EQ(HeaderOf(first).Flags, 1u);
  // A record holds at most 7 entries of 804 bytes behind a 16-byte header, so ten resource
  // managers split into 7 and 3: 5644 and 2428 bytes. The store's branch is not among them.
  EXPECT_EQ(HeaderOf(first).Count, 7u);
  EXPECT_EQ(first.size(), 16u + 7 * 804);
  EXPECT_EQ(HeaderOf(second).Flags, 2u);
  EXPECT_EQ(HeaderOf(second).Count, 3u);
  EXPECT_EQ(second.size(), 16u + 3 * 804);
  TMLogParticipant p{};
  // Skips the header and two entries, to offset 1624: the third entry of the second record is the
  // tenth resource manager.
  std::memcpy(&p, second.data() + 16 + 2 * 804, sizeof p);
  EXPECT_STREQ(p.Name, "RM10");
  EXPECT_EQ(p.Rmid, 10);
  EXPECT_EQ(std::string(p.SwitchFile), path("rm10.so"));
  EXPECT_EQ(p.OpenString[0], '\0') << "an open string may hold a password: the log does not keep it";
  EXPECT_FALSE(StoreNumbering().log[0].hasXid);
  // With 1 as the second argument the list comes out empty although ten resource managers are
  // configured.
  EXPECT_EQ(tmxCheckpoint(&context_, 1), 0u);
  EXPECT_EQ(StoreNumbering().log.back().body, Body(Header("TLPH", 3, 0))) << "while the queue manager is created";
}

TEST_F(CoordinatorLogRecords, NoResourceManagerGivesOneRecordAndACheckpointLogsEachPreparedUnit) {
  ASSERT_EQ(Start(), 0u);
  Mark();
  ASSERT_EQ(tmxCheckpoint(&context_, 0), 0u);
  ASSERT_EQ(RecordTypes(), (std::vector<uint32_t>{0x601}));
  // Flags 3 is 1 and 2 together: the first and the last part in one record. An empty list is still
  // written, since replay needs a complete list before it accepts prepare records.
  EXPECT_EQ(StoreNumbering().log[0].body, Body(Header("TLPH", 3, 0)));

  // A unit of work left prepared and in doubt (its store branch unreachable at commit).
  Persistence().syncPointAction = 4;
  Persistence().syncPointAnswer = arcE_XAER_RMFAIL;
  ASSERT_EQ(Begin({}), lrcW_NO_EXTERNAL_PARTICIPANTS);
  TransactionBlock *b = context_.CoordinatorThread->CurrentTransaction;
  // The states are set by hand because a unit with only the store's branch would otherwise commit
  // in one phase and leave nothing prepared for the checkpoint to log.
  b->Participants[0].State = tmiPART_PREPARED;
  b->State = tmiTRAN_PREPARED;
  ASSERT_EQ(tmxSyncPoint(&context_, 4), lrcW_OUTCOME_PENDING);
  Mark();
  ASSERT_EQ(tmxCheckpoint(&context_, 0), 0u);
  ASSERT_EQ(RecordTypes(), (std::vector<uint32_t>{0x601, 0x602}));
  EXPECT_EQ(HeaderOf(StoreNumbering().log[1].body).Flags, 0u) << "a checkpoint's copy, unforced";
  EXPECT_EQ(StoreNumbering().log[1].flags & 0x1u, 0u);
  EXPECT_EQ(tmiXIDEqual(&StoreNumbering().log[1].xid, &xid_), 1);
}

TEST_F(CoordinatorLogRecords, ReplayRebuildsPreparedUnitsMapsOldRmidsAndKeepsAGoneResourceManagerInactive) {
  Configure(1);
  ASSERT_EQ(StartPhase1(), 0u);
  // A prepare record before any participants record cannot be mapped: ignored.
  const XID early = Own(1), kept = Own(2), forgotten = Own(3);
  EXPECT_EQ(Replay(0x602, Prepared(1, {{0, 2}, {1, 2}}), &early), 0u);
  // Ignored means success with no change of state, so an early record does not stop the replay.
  EXPECT_EQ(tmiAnchor()->State, tmiSTATE_CREATED);
  // The log's list, in two records: RM1 was rmid 2 then, OLD rmid 1 and is gone from qm.ini.
  ASSERT_EQ(Replay(0x601, Body(Header("TLPH", 1, 1), Participant("OLD", 1))), 0u);
  EXPECT_EQ(tmiAnchor()->State, tmiSTATE_PARTICIPANTS_PARTIAL);
  ASSERT_EQ(Replay(0x601, Body(Header("TLPH", 2, 1), Participant("RM1", 2))), 0u);
  EXPECT_EQ(tmiAnchor()->State, tmiSTATE_PARTICIPANTS_COMPLETE);
  // Index 0 is the store's branch, 1 is RM1 from the configuration, and 2 is OLD, added from the
  // log. The logged rmids 1 and 2 therefore map crosswise to 2 and 1.
  ASSERT_EQ(tmiAnchor()->EntryCount, 3);
  const RMConfigEntry &gone = tmiRMConfigList()[2];
  EXPECT_STREQ(gone.Name, "OLD");
  EXPECT_EQ(gone.Rmid, 2) << "a new rmid, its index";
  EXPECT_EQ(gone.LoggedRmid, 1) << "the old one kept for mapping";
  EXPECT_EQ(gone.Flags, 0u) << "neither configured nor available";
  EXPECT_EQ(tmiRMConfigList()[1].LoggedRmid, 2);
  EXPECT_EQ(tmiAnchor()->ConfiguredCount, 1);

  // Prepared at prepare time (logged rmids 0, 1, 2) and again at a checkpoint: rebuilt once,
  // every participant prepared whatever the checkpoint saw, the second record checked.
  ASSERT_EQ(Replay(0x602, Prepared(1, {{0, 2}, {1, 2}, {2, 2}}), &kept), 0u);
  EXPECT_EQ(tmiAnchor()->State, tmiSTATE_TRANSACTIONS_BUILT);
  // The 3 logged for rmid 1 does not show in the rebuilt block. The record's participants match
  // the first one's, so it is accepted and adds no second block.
  ASSERT_EQ(Replay(0x602, Prepared(0, {{0, 2}, {1, 3}, {2, 2}}), &kept), 0u);
  ASSERT_EQ(Replay(0x602, Prepared(1, {{0, 2}, {2, 2}}), &forgotten), 0u);
  ASSERT_EQ(Listed(&tmiAnchor()->IndoubtList), 2u);
  TransactionBlock *b = nullptr;
  ASSERT_EQ(tmiSearchIndoubtList(tmiKEY_XID, &kept, &b), 0u);
  EXPECT_EQ(b->State, tmiTRAN_PREPARED);
  ASSERT_EQ(b->ParticipantCount, 3);
  EXPECT_EQ(b->Participants[0].State, tmiPART_PREPARED);
  EXPECT_EQ(b->Participants[1].State, tmiPART_PREPARED) << "logged as rmid 2, RM1 is rmid 1 now";
  EXPECT_EQ(b->Participants[2].State, tmiPART_PREPARED) << "logged as rmid 1, OLD is rmid 2 now";

  // A forget record removes its unit; one for a unit not rebuilt is ignored.
  ASSERT_EQ(Replay(0x603, std::string("TLFG\1\0\0\0\0\0\0\0", 12), &forgotten), 0u);
  EXPECT_EQ(Replay(0x603, std::string("TLFG\1\0\0\0\0\0\0\0", 12), &early), 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), 1u);
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 1u);

  // A second record that contradicts the first stops the queue manager.
  ExpectFfst("TM076003");
  // Logged rmid 5 stands where the first record had 2. Unlike a damaged record, which gives
  // krcE_UNEXPECTED_ERROR, two records that disagree about one unit give xecSTOP_ALL.
  EXPECT_EQ(Replay(0x602, Prepared(0, {{0, 2}, {1, 2}, {5, 2}}), &kept), xecSTOP_ALL);
}

TEST_F(CoordinatorLogRecords, DamagedRecordsAndRecordsOutOfSequenceAreReportedAndRefused) {
  ASSERT_EQ(StartPhase1(), 0u);
  const XID x = Own(4);
  struct Case {
    const char *what;
    uint32_t type;
    std::string body;
    const XID *xid;
    const char *probe;
  };
  const std::string one = Participant("RM9", 1);
  // One entry makes a body of 16 + 804 = 820 bytes. A count of 2 would need 1624, and the extra
  // "x" makes 821 where a count of 1 allows 820; a count of 8 is over the limit of 7.
  const std::vector<Case> cases = {
      {"the last part of a list that never began", 0x601, Body(Header("TLPH", 2, 0)), nullptr, "TM005002"},
      {"a count the length does not hold", 0x601, Body(Header("TLPH", 3, 2), one), nullptr, "TM005001"},
      {"a length the count does not explain", 0x601, Body(Header("TLPH", 3, 1), one + "x"), nullptr, "TM005001"},
      {"more entries than a record holds", 0x601, Body(Header("TLPH", 3, 8)), nullptr, "TM005001"},
      {"shorter than its header", 0x601, std::string("TLPH\1\0\0", 7), nullptr, "TM005001"},
      {"a type of no meaning", 0x604, Body(Header("TLPH", 3, 0)), nullptr, "TM008002"},
  };
  for (const Case &c : cases) {
    ExpectFfst(c.probe);
    EXPECT_EQ(Replay(c.type, c.body, c.xid), krcE_UNEXPECTED_ERROR) << c.what;
    // A refused record leaves the state as it was, so each case starts from the same point and
    // their order does not matter.
    EXPECT_EQ(tmiAnchor()->State, tmiSTATE_CREATED) << c.what;
  }
  ExpectFfst("TM008001");
  // Called directly because Replay() takes no owner argument.
  EXPECT_EQ(tmxReplayLogRecord(&context_, 0x300, 0x601, nullptr, "", 0), krcE_UNEXPECTED_ERROR) << "another owner";

  // A complete, if empty, list has to come first: before one, a prepare record is ignored with 0
  // and the checks below would not be reached.
  ASSERT_EQ(Replay(0x601, Body(Header("TLPH", 3, 0))), 0u);
  ExpectFfst("TM076001");
  ExpectFfst("TM076002");
  ExpectFfst("TM077001");
  std::string torn = Prepared(1, {{0, 2}});
  // One byte less leaves the header's count intact but its single entry incomplete.
  torn.resize(torn.size() - 1);
  EXPECT_EQ(Replay(0x602, torn, &x), krcE_UNEXPECTED_ERROR) << "a prepare record cut short";
  EXPECT_EQ(Replay(0x602, Prepared(1, {{0, 2}}), nullptr), krcE_UNEXPECTED_ERROR) << "without its XID";
  EXPECT_EQ(Replay(0x603, "TLFG", &x), krcE_UNEXPECTED_ERROR) << "a forget record cut short";
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), 0u);
}

TEST_F(CoordinatorLogRecords, WhatARunWritesTheNextStartReplaysIntoTheSameDecision) {
  Configure(2);
  ASSERT_EQ(Start(), 0u);
  Script(2, "xa_commit * return -7\n");
  ASSERT_EQ(Begin({1, 2}), 0u);
  ASSERT_EQ(tmxSyncPoint(&context_, 4), lrcW_OUTCOME_PENDING);
  Mark();
  ASSERT_EQ(tmxCheckpoint(&context_, 0), 0u);
  // A copy, because Mark() empties the fake's log. It did so just above, which is why only the
  // checkpoint's two records are here and not the sync point's own 0x602.
  const std::vector<kjmtest::CoordinatorRecord> written = StoreNumbering().log;
  ASSERT_EQ(written.size(), 2u);
  const XID decided = xid_;

  // The next start: a fresh coordinator replays the checkpoint's records.
  tmxTerminate(&context_);
  // The old coordinator is taken down completely, so whatever the search finds after the replay
  // can only have come from the records.
  tmxShutdown(&context_, 0);
  tmiDeallocateThreadAnchor(&context_);
  ASSERT_EQ(StartPhase1(), 0u);
  // Replayed in the order written: the participants record must precede the prepare record that is
  // mapped through it.
  for (const auto &r : written)
    ASSERT_EQ(Replay(r.type, r.body, r.hasXid ? &r.xid : nullptr), 0u) << std::hex << r.type;
  TransactionBlock *b = nullptr;
  ASSERT_EQ(tmiSearchIndoubtList(tmiKEY_XID, &decided, &b), 0u);
  EXPECT_EQ(b->State, tmiTRAN_PREPARED);
  EXPECT_EQ(b->Participants[0].State, tmiPART_PREPARED);
  // Rmid 1 had in fact committed before the restart. Replay sets it to prepared regardless, and
  // the recovery below finds out the truth from the resource manager.
  EXPECT_EQ(b->Participants[1].State, tmiPART_PREPARED);
  EXPECT_EQ(b->Participants[2].State, tmiPART_PREPARED);

  // The second phase's recovery: rmid 1 no longer lists the branch (it committed), so its
  // participant is complete; rmid 2 still holds it prepared and is told to commit.
  Script(2, "");
  Mark();
  ASSERT_EQ(tmxStartup2(&context_), 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 0u);
  const std::vector<std::string> steps = Journal();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "xa_commit rmid=2 rc=0"), steps.end());
  // rfind with position 0 matches only at the start of the line. Exactly one commit shows that
  // rmid 1 was not told a second time.
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const std::string &s) { return s.rfind("xa_commit", 0) == 0; }),
            1);
  // The forget record held back while the outcome was pending is written now, once no participant
  // is left to tell.
  EXPECT_EQ(RecordTypes(), (std::vector<uint32_t>{0x603}));
}

}  // namespace
