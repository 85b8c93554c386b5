// The catalogue's checkpoint and shutdown walks over objects made through the
// interface: which queues the store forces or shuts down, which media images
// are recorded under a linear log, which left-over objects are reclaimed, and
// when the checkpoint is ended; the log manager's two checkpoint records and
// the coordinator's checkpoint are played by the test.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lqm/catalogue/catalogue_redo.h"
#include "lqm/log/checkpoints.h"
#include "object_fixture.h"

namespace {
std::vector<std::string> steps;
ReturnCode endResult = 0;
}  // namespace

// Two different LSNs are handed out, so that a caller which swaps them or passes on stale ones is
// caught when the End Checkpoint step is compared.
extern "C" ReturnCode almBeginCheckPoint(const DapContext *, LSN *checkPoint, LSN *oldestTran) noexcept {
  steps.push_back("begin");
  *checkPoint = hlgMakeLSN(0x5000);
  *oldestTran = hlgMakeLSN(0x4000);
  return 0;
}
// The LSNs go into the step as decimal values: 0x5000 and 0x4000 from the begin call come out as
// "end 20480 16384".
extern "C" ReturnCode almEndCheckPoint(const DapContext *, LSN checkPoint, LSN oldestTran) noexcept {
  steps.push_back("end " + std::to_string(hlgLSNValue(checkPoint)) + " " + std::to_string(hlgLSNValue(oldestTran)));
  return endResult;
}
extern "C" ReturnCode tmxCheckpoint(DapContext *, uint32_t creating) noexcept {
  steps.push_back("coordinator " + std::to_string(creating));
  return 0;
}

namespace {

using kjmtest::CatalogueNeighbours;
using kjmtest::Fakes;
using kjmtest::Log;
using kjmtest::ObjectsTest;

// Gives each test three local queues, a scratch pad, a process definition and a queue manager
// object, so that a walk has both store objects and catalogue objects to choose from. The pointers
// are kept because the tests set flags and counts directly in the QHandles.
class ObjectCheckpoint : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the creations below would run on a half-built environment.
    if (HasFatalFailure()) return;
    steps.clear();
    endResult = 0;
    qmgr_ = NewObject("", apiOT_Q_MGR);
    ASSERT_NE(qmgr_, nullptr);
    for (const char *name : {"Q.A", "Q.B", "Q.C"}) queues_.push_back(Create(apiOT_LOCAL_QUEUE, name));
    pad_ = Create(apiOT_SCRATCH_PAD, "PAD.A");
    process_ = Create(apiOT_PROCESS, "PROC.A");
    ASSERT_NE(pad_, nullptr);
    ASSERT_NE(process_, nullptr);
    for (QHandle *q : queues_) ASSERT_NE(q, nullptr);
    // Drops whatever the creations above left in the fakes, so that a test sees only the effects
    // of its own walk.
    CatalogueNeighbours().calls.clear();
    Fakes().mediaImageSizes.clear();
  }
  // Switches one bit of the shared session state and leaves the others as they are, so a test can
  // change the kind of log between two walks over the same objects.
  void Linear(bool on) {
    DapSessionData *s = aocSessionData();
    s->State = on ? s->State | aocSTATE_LINEAR_LOG : s->State & ~aocSTATE_LINEAR_LOG;
  }
  QHandle *qmgr_ = nullptr, *pad_ = nullptr, *process_ = nullptr;
  std::vector<QHandle *> queues_;
};

// Only the unforced mark selects a queue: Q.B never has it and must not appear in the forced list,
// while Q.C has it but is damaged.
TEST_F(ObjectCheckpoint, OnlyWrittenQueuesAreForcedAndTheCheckpointEndsWithItsOwnLSNs) {
  queues_[0]->Store.Flags |= aqsF_UNFORCED;
  pad_->Store.Flags |= aqsF_UNFORCED;
  queues_[2]->Store.Flags |= aqsF_UNFORCED;
  queues_[2]->Flags |= aocF_DAMAGED;  // a damaged queue is left out and counts as done
  struct Case {
    bool linear;
    std::vector<uint32_t> images;
  };
  // A circular log expects no image at all; a linear one expects exactly two, in this order, the
  // second recorded with size 0.
  const Case cases[] = {{false, {}}, {true, {aocIMAGE_QMGR_SIZE, 0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.linear ? "linear log" : "circular log");
    Linear(c.linear);
    steps.clear();
    CatalogueNeighbours().checkpointed.clear();
    Fakes().mediaImageSizes.clear();
    // Marked again in each pass because a successful force clears the mark. Without this the
    // linear pass would find nothing to force and the expected PAD.A and Q.A would be missing.
    queues_[0]->Store.Flags |= aqsF_UNFORCED;
    pad_->Store.Flags |= aqsF_UNFORCED;
    ASSERT_EQ(aocPerformCheckpoint(&context_), 0u);
    EXPECT_EQ(steps, (std::vector<std::string>{"begin", "coordinator 0", "end 20480 16384"}));
    std::vector<std::string> forced = CatalogueNeighbours().checkpointed;
    // Sorted so that the test depends on which queues were forced and not on the order in which
    // the walk met them.
    std::sort(forced.begin(), forced.end());
    EXPECT_EQ(forced, (std::vector<std::string>{"PAD.A", "Q.A"}));
    EXPECT_EQ(Fakes().mediaImageSizes, c.images) << "the queue manager's image, then the catalogue's";
    EXPECT_EQ(Anchor()->LockFlags, 0u) << "every lock released";
    EXPECT_EQ(Anchor()->ObjectLockCount, 0u);
  }
  // Forced once, a queue is not forced again until it is written.
  CatalogueNeighbours().checkpointed.clear();
  // Nothing was marked since the last pass, except Q.C, whose mark is still set. The empty list
  // therefore also shows that a damaged queue is skipped again without making the checkpoint fail.
  ASSERT_EQ(aocPerformCheckpoint(&context_), 0u);
  EXPECT_TRUE(CatalogueNeighbours().checkpointed.empty());
}

// Two kinds of failure are told apart. An ordinary error is remembered while the walk goes on, and
// a stop code breaks it off; either way the End Checkpoint is withheld and the code comes back to
// the caller.
TEST_F(ObjectCheckpoint, AFailedStepLeavesTheCheckpointUnendedAndTheOtherQueuesStillForced) {
  // Set once for all the walks below. The second walk still finds a queue to force, so a failed
  // force must leave the mark in place for the next checkpoint. The scratch pad is not marked,
  // hence three forced queues and not four.
  for (QHandle *q : queues_) q->Store.Flags |= aqsF_UNFORCED;
  CatalogueNeighbours().checkpointQueue = lrcE_RESOURCE_PROBLEM;
  EXPECT_EQ(aocPerformCheckpoint(&context_), static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM));
  EXPECT_EQ(CatalogueNeighbours().checkpointed.size(), 3u) << "the walk went on past the failure";
  EXPECT_EQ(steps, (std::vector<std::string>{"begin", "coordinator 0"})) << "no End Checkpoint";

  // A stop code ends the walk at once.
  steps.clear();
  CatalogueNeighbours().checkpointed.clear();
  CatalogueNeighbours().checkpointQueue = xecSTOP_ALL;
  EXPECT_EQ(aocPerformCheckpoint(&context_), static_cast<ReturnCode>(xecSTOP_ALL));
  // The first of the three marked queues returns the stop code, so the other two are not reached.
  EXPECT_EQ(CatalogueNeighbours().checkpointed.size(), 1u);
  EXPECT_EQ(Anchor()->LockFlags, 0u);

  // A damaged queue manager under a linear log stops the queue manager.
  CatalogueNeighbours().checkpointQueue = 0;
  steps.clear();
  Linear(true);
  qmgr_->Flags |= aocF_DAMAGED;
  ExpectFfst("AO083005");
  EXPECT_EQ(aocPerformCheckpoint(&context_), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(steps, (std::vector<std::string>{"begin", "coordinator 0"}));
  EXPECT_TRUE(Fakes().mediaImageSizes.empty()) << "no catalogue image after a failure";
}

TEST_F(ObjectCheckpoint, ADeletedQueueNobodyUsesIsReclaimedAndOneWithUncommittedMessagesStays) {
  queues_[0]->Flags |= aocF_NOT_LIVE;
  queues_[1]->Flags |= aocF_NOT_LIVE;
  queues_[1]->Attributes.Local.StoreWord1 = 2;  // uncommitted messages
  queues_[2]->Flags |= aocF_NOT_LIVE | aocF_ZOMBIE;
  queues_[1]->Store.Flags |= aqsF_UNFORCED;
  ASSERT_EQ(aocPerformCheckpoint(&context_), 0u);
  EXPECT_EQ(Fakes().deleteZombieCalls, 1u);
  // The first four bytes of the control block tell its state: "LQH " while it is in use, ">QH "
  // once it has been freed.
  EXPECT_EQ(std::string(queues_[0]->StrucId, 4), ">QH ") << "reclaimed: its QHandle freed";
  EXPECT_EQ(std::string(queues_[1]->StrucId, 4), "LQH ") << "uncommitted messages keep it";
  EXPECT_EQ(std::string(queues_[2]->StrucId, 4), "LQH ") << "a zombie stays";
  EXPECT_TRUE(CatalogueNeighbours().checkpointed.empty()) << "a deleted queue is not forced";
}

TEST_F(ObjectCheckpoint, AShutdownDeletesTemporaryQueuesAndShutsDownEveryOtherQueueWithTheStopMode) {
  // The record is built by hand because the definition kind has to be temporary dynamic before the
  // object is created.
  std::vector<uint8_t> r = Record(apiOT_LOCAL_QUEUE, "AKJ.TEMP");
  reinterpret_cast<LocalQAttrs *>(r.data())->DefinitionKind = kqaDK_TEMPORARY_DYNAMIC;
  HSHMEMB h = NULL_HSHMEMB;
  ASSERT_EQ(apiCreateObject(&context_, r.data(), apiOT_LOCAL_QUEUE, &creator_, &h), 0u);
  ASSERT_EQ(apiUnlockQHandle(&context_, h, apiLOCK_OBJECT), 0u);
  // The path is worked out now, since the QHandle it comes from does not outlive the first
  // shutdown.
  const std::string tempFile = FileOf(aocQHandleOf(KJFN_apiCreateObject, h));
  // One queue still has uncommitted work: its code is passed on, the others are shut down all the same.
  CatalogueNeighbours().shutdownQueue = 0;
  queues_[1]->Attributes.Local.StoreWord1 = 0;
  // Each stop mode is paired with a kind of log: mode 0 runs with a circular log, mode 1 with a
  // linear one. The temporary queue goes in the first pass, so its log record and file are checked
  // only there.
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE("stop mode " + std::to_string(mode));
    Linear(mode == 1);
    CatalogueNeighbours().shutDown.clear();
    CatalogueNeighbours().shutdownForce.clear();
    Fakes().mediaImageSizes.clear();
    // Remembers where the log stood, so that Types(logged) lists only the records this shutdown
    // wrote.
    const size_t logged = Log().records.size();
    ASSERT_EQ(aocPerformShutdown(&context_, mode), 0u);
    std::vector<std::string> down = CatalogueNeighbours().shutDown;
    std::sort(down.begin(), down.end());
    EXPECT_EQ(down, (std::vector<std::string>{"PAD.A", "Q.A", "Q.B", "Q.C"}));
    // One entry for each of the four objects shut down, all carrying the mode given to the
    // shutdown; for mode 1 that is {1, 1, 1, 1}.
    EXPECT_EQ(CatalogueNeighbours().shutdownForce, std::vector<uint32_t>(4, mode));
    EXPECT_EQ(Fakes().mediaImageSizes, mode == 1 ? std::vector<uint32_t>{aocIMAGE_PROCESS_SIZE} : std::vector<uint32_t>{})
        << "a process definition's image under a linear log";
    if (mode == 0) {
      EXPECT_EQ(Types(logged), (std::vector<uint32_t>{aocREC_DELETE_OBJECT})) << "the temporary queue deleted";
      EXPECT_FALSE(kjmtest::FileExists(tempFile));
    }
  }
  CatalogueNeighbours().shutdownQueue = lrcE_Q_NOT_EMPTY;
  EXPECT_EQ(aocPerformShutdown(&context_, 0), static_cast<ReturnCode>(lrcE_Q_NOT_EMPTY));
  // The list was not cleared after the mode 1 pass, so its four entries are still there. Four more
  // show that the walk reached every queue although each one returned the error.
  EXPECT_EQ(CatalogueNeighbours().shutDown.size(), 4u + 4u);
}

// The old counts, 7 and 3, are deliberately wrong. Q.A and Q.B both name Q.C, so it must end at 2
// and not 9, and Q.A, which no queue names, must drop to 0. The recount is made with the catalogue
// locked.
TEST_F(ObjectCheckpoint, TriggererCountsAreCountedAgainFromTheInitiationQueueNames) {
  for (int i : {0, 1}) kqaSetCharField(queues_[i]->Attributes.Local.InitiationQueueName, 48, "Q.C");
  queues_[2]->TriggererCount = 7;
  queues_[0]->TriggererCount = 3;
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  EXPECT_EQ(aocSetTriggerers(&context_), 0u);
  ASSERT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
  EXPECT_EQ(queues_[2]->TriggererCount, 2u);
  EXPECT_EQ(queues_[0]->TriggererCount, 0u);
}

}  // namespace
