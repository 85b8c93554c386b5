// Recovery of in-doubt global units of work against copies of the test resource manager, with
// the store's branch and the log write faked (global_unit_fixture.h): a restart that rebuilt
// prepared units from the log commits what a resource manager still holds and takes the rest as
// complete; a backed-out unit waiting for a resource manager is finished when it answers again;
// a scan rolls back this queue manager's branches nobody knows, past a heuristic answer, and
// leaves running units and other queue managers' alone; an outcome a resource manager left
// pending while it stayed available is retried at the next begin that names it; resource
// managers known only from the log are classified at the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "global_unit_fixture.h"
#include "lqm/coordinator/indoubt_recovery.h"
#include "lqm/coordinator/resource_manager_open.h"
#include "lqm/coordinator/xa_xids.h"

namespace {

using kjmtest::Occurrences;
using kjmtest::StateLine;
using kjmtest::StoreNumbering;
using kjmtest::WriteFile;

class InDoubtRecovery : public kjmtest::GlobalUnitTest {
 protected:
  void TearDown() override {
    for (DapContext &c : others_) {
      tmiCloseAllResourceMgrs(&c, 0);
      tmiDeallocateThreadAnchor(&c);
    }
    GlobalUnitTest::TearDown();
  }
  // A second connection of this process.
  DapContext *Connection() {
    others_.push_back(kjmtest::NewContext(subpool_));
    EXPECT_EQ(tmiAllocateThreadAnchor(&others_.back()), 0u);
    return &others_.back();
  }
  RMConfigEntry &Entry(int32_t rmid) { return tmiRMConfigList()[rmid]; }
  // The forget records written since the mark, as the units' XIDs.
  std::vector<std::string> Forgotten() const {
    std::vector<std::string> out;
    for (const auto &r : StoreNumbering().log)
      if (r.type == 0x603u) out.push_back(Hex(r.xid));
    return out;
  }
  // The journal's calls of one kind that name the unit.
  size_t CountLines(const std::string &call, const XID &x) {
    size_t n = 0;
    const std::string journal = RawJournal();
    for (size_t at = 0, end; at < journal.size(); at = end + 1) {
      end = journal.find('\n', at);
      if (end == std::string::npos) end = journal.size();
      const std::string line = journal.substr(at, end - at);
      n += line.rfind(call + " ", 0) == 0 && line.size() > Hex(x).size() &&
           line.compare(line.size() - Hex(x).size(), std::string::npos, Hex(x)) == 0;
    }
    return n;
  }
  std::deque<DapContext> others_;
};

TEST_F(InDoubtRecovery, ARestartCommitsWhatAResourceManagerStillHoldsAndTakesTheRestAsCommitted) {
  Configure(1);
  ASSERT_EQ(StartPhase1(), 0u);
  const XID held = Own(1), gone = Own(2);
  ASSERT_EQ(Replay(0x601, Participants({{"RM1", 1}})), 0u);
  for (const XID *x : {&held, &gone}) ASSERT_EQ(Replay(0x602, Prepared(1, {{0, 2}, {1, 2}}), x), 0u);
  ASSERT_EQ(Listed(&tmiAnchor()->IndoubtList), 2u);
  // The store and RM1 still hold the first unit prepared; both finished the second before the
  // crash.
  StoreNumbering().prepared = {held};
  WriteFile(path("rm1.state"), StateLine(held));
  Mark();
  ASSERT_EQ(tmxStartup2(&context_), 0u);
  EXPECT_EQ(CountLines("xa_commit", held), 1u) << RawJournal();
  EXPECT_EQ(CountLines("xa_commit", gone), 0u) << "presumed complete: nothing is asked of RM1";
  EXPECT_EQ(Occurrences(RawJournal(), "xa_rollback"), 0u);
  EXPECT_EQ(StoreActions(), (std::vector<int64_t>{4})) << "the store commits only what it held";
  EXPECT_EQ(State(1), "");
  // Both settled: off the lists, each with its forget record, so no restart rebuilds them.
  EXPECT_EQ(Forgotten(), (std::vector<std::string>{Hex(held), Hex(gone)}));
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 0u);
}

// A backed-out unit whose RM2 could not be told: once RM2 answers again, its recovery rolls the
// branch back when RM2 still lists it, and takes it as rolled back when it does not.
class BackedOutInDoubt : public InDoubtRecovery, public ::testing::WithParamInterface<bool> {};

TEST_P(BackedOutInDoubt, IsFinishedWhenItsResourceManagerAnswersAgain) {
  const bool stillListed = GetParam();
  Configure(2);
  ASSERT_EQ(Start(), 0u);
  Script(1, "xa_prepare * return 101\n");
  Script(2, "xa_rollback * return -7\n");
  ASSERT_EQ(Begin({1, 2}), 0u);
  const XID unit = xid_;
  EXPECT_EQ(tmxSyncPoint(&context_, 4), lrcW_OUTCOME_PENDING);
  ASSERT_EQ(Listed(&tmiAnchor()->IndoubtList), 1u);
  EXPECT_EQ(Entry(2).Flags & tmiRM_AVAILABLE, 0u);
  EXPECT_EQ(State(2), StateLine(unit)) << "RM2 prepared the branch before RM1 refused";
  if (!stillListed) WriteFile(path("rm2.state"), "");
  Script(2, "");
  Mark();
  ASSERT_EQ(tmiOpenResourceMgr(&context_, 2, 0), 0u);
  EXPECT_NE(Logs().find("AKJ7625"), std::string::npos);
  EXPECT_EQ(CountLines("xa_rollback", unit), stillListed ? 1u : 0u) << RawJournal();
  EXPECT_EQ(CountLines("xa_commit", unit), 0u);
  EXPECT_EQ(State(2), "");
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 0u);
  EXPECT_TRUE(Forgotten().empty()) << "a unit never prepared has no decision in the log to forget";
}

INSTANTIATE_TEST_SUITE_P(Recovery, BackedOutInDoubt, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? std::string("StillListed") : std::string("NoLongerListed");
                         });

TEST_F(InDoubtRecovery, AScanRollsBackOwnBranchesNobodyKnowsPastAHeuristicAndLeavesTheOthersAlone) {
  // RM1 cannot be reached at the start; it answers at the next open, whose recovery scans it.
  Configure(1, ",unavailable=1");
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(Entry(1).Flags & tmiRM_AVAILABLE, 0u);
  DapContext *other = Connection();
  ASSERT_EQ(Begin({}, other), lrcW_PARTICIPANT_NOT_AVAILABLE);
  const XID running = xid_;
  // Another queue manager whose name begins with this one's, and another transaction manager.
  XID longer{}, foreign{};
  const std::string name = std::string(kjmtest::kQueueManager) + "0";
  tmiBuildOwnXID(&longer, name.c_str(), static_cast<uint32_t>(name.size()));
  foreign = Own(9);
  foreign.FormatId = 0x5445;
  std::vector<XID> unknown;
  std::string state = StateLine(running) + StateLine(longer) + StateLine(foreign);
  for (uint8_t tag = 11; tag <= 16; ++tag) {
    unknown.push_back(Own(tag));
    state += StateLine(unknown.back());
  }
  WriteFile(path("rm1.state"), state);
  // One presumed abort meets a heuristic hazard: reported, forgotten, and the scan goes on.
  Script(1, "xa_rollback @" + Hex(unknown[1]) + " return 8\nxa_forget @" + Hex(unknown[1]) + " return 0\n");
  Mark();
  ASSERT_EQ(tmiOpenResourceMgr(&context_, 1, 0), 0u);
  const std::string journal = RawJournal();
  EXPECT_EQ(Occurrences(journal, "xa_recover "), 2u) << journal;
  EXPECT_NE(journal.find("xa_recover rmid=1 flags=0x1000000 rc=5"), std::string::npos);
  EXPECT_NE(journal.find("xa_recover rmid=1 flags=0x0 rc=4"), std::string::npos);
  for (const XID &x : unknown) EXPECT_EQ(CountLines("xa_rollback", x), 1u) << Hex(x);
  EXPECT_EQ(CountLines("xa_forget", unknown[1]), 1u) << journal;
  for (const XID &x : {running, longer, foreign}) EXPECT_EQ(CountLines("xa_rollback", x), 0u) << Hex(x);
  EXPECT_EQ(State(1), StateLine(running) + StateLine(longer) + StateLine(foreign));
  const std::string logs = Logs();
  EXPECT_EQ(Occurrences(logs, "AKJ7607"), 1u);
  EXPECT_EQ(Occurrences(logs, "AKJ7609"), 1u);
  // The running unit is its connection's still, and ends as it would have.
  EXPECT_EQ(other->CoordinatorThread->CurrentTransaction != nullptr, true);
  EXPECT_EQ(tmxSyncPoint(other, 5), 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->TranList), 0u);
}

TEST_F(InDoubtRecovery, AnOutcomeLeftPendingByAnAvailableResourceManagerIsRetriedAtTheNextBeginNamingIt) {
  Configure(2);
  ASSERT_EQ(Start(), 0u);
  Script(1, "xa_commit 1 return 4\n");
  ASSERT_EQ(Begin({1, 2}), 0u);
  const XID pending = xid_;
  EXPECT_EQ(tmxSyncPoint(&context_, 4), lrcW_OUTCOME_PENDING);
  ASSERT_EQ(Listed(&tmiAnchor()->IndoubtList), 1u);
  EXPECT_NE(Entry(1).Flags & tmiRM_AVAILABLE, 0u) << "XA_RETRY is no failure of the resource manager";
  EXPECT_NE(Entry(1).Flags & tmiRM_RETRY, 0u);

  // A begin that does not name RM1 leaves the unit waiting.
  Mark();
  EXPECT_EQ(Begin({2}), lrcW_PARTICIPANT_NOT_AVAILABLE);
  EXPECT_EQ(tmxSyncPoint(&context_, 5), 0u);
  EXPECT_EQ(CountLines("xa_commit", pending), 0u);
  EXPECT_NE(Entry(1).Flags & tmiRM_RETRY, 0u);

  // One that names it commits the pending branch first, settles the unit and clears the mark.
  Mark();
  EXPECT_EQ(Begin({1, 2}), 0u);
  EXPECT_EQ(CountLines("xa_commit", pending), 1u) << RawJournal();
  EXPECT_EQ(Forgotten(), (std::vector<std::string>{Hex(pending)}));
  EXPECT_EQ(Entry(1).Flags & tmiRM_RETRY, 0u);
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), 0u);
  EXPECT_EQ(tmxSyncPoint(&context_, 4), 0u);
}

TEST_F(InDoubtRecovery, ResourceManagersKnownOnlyFromTheLogAreLeftOutWithoutInDoubtWorkAndReportedWithIt) {
  Configure(1);
  ASSERT_EQ(StartPhase1(), 0u);
  // OLD1 and OLD2 were removed from qm.ini; OLD1 is prepared in a unit of work still in doubt.
  ASSERT_EQ(Replay(0x601, Participants({{"RM1", 1}, {"OLD1", 2}, {"OLD2", 3}})), 0u);
  const XID unit = Own(5);
  ASSERT_EQ(Replay(0x602, Prepared(1, {{0, 2}, {1, 2}, {2, 2}}), &unit), 0u);
  WriteFile(path("rm1.state"), StateLine(unit));
  ASSERT_EQ(tmxStartup2(&context_), 0u);
  ASSERT_EQ(tmiAnchor()->EntryCount, 4);
  EXPECT_STREQ(Entry(2).Name, "OLD1");
  EXPECT_EQ(Entry(2).Flags & tmiRM_INACTIVE_CLEAN, 0u);
  EXPECT_STREQ(Entry(3).Name, "OLD2");
  EXPECT_NE(Entry(3).Flags & tmiRM_INACTIVE_CLEAN, 0u);
  const std::string logs = Logs();
  EXPECT_EQ(Occurrences(logs, "AKJ7623"), 1u) << logs;
  EXPECT_NE(logs.find("1 units of work are in doubt for resource manager OLD1"), std::string::npos) << logs;
  EXPECT_EQ(CountLines("xa_commit", unit), 1u) << "RM1 had its outcome";

  // The next checkpoint keeps OLD1, which the unit still names, and leaves OLD2 out.
  Mark();
  ASSERT_EQ(tmxCheckpoint(&context_, 0), 0u);
  ASSERT_EQ(RecordTypes(), (std::vector<uint32_t>{0x601, 0x602}));
  const std::string &body = StoreNumbering().log[0].body;
  std::vector<std::string> names;
  for (size_t at = sizeof(TMLogHeader); at + sizeof(TMLogParticipant) <= body.size(); at += sizeof(TMLogParticipant))
    names.emplace_back(body.c_str() + at);
  EXPECT_EQ(names, (std::vector<std::string>{"RM1", "OLD1"}));

  // Nothing reaches OLD1: a re-drive leaves the unit in doubt and says so.
  EXPECT_EQ(tmxResolveXATransactions(&context_), lrcW_S_INDOUBTS_REMAIN);
  EXPECT_EQ(Listed(&tmiAnchor()->IndoubtList), 1u);
}

}  // namespace
