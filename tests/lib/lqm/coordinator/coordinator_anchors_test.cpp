// The coordinator's anchors: its set's size, the two start phases and the stop, through the
// kernel's start too, thread anchors and serialisation blocks, and the two mutexes.
#include <gtest/gtest.h>

#include "coordinator_fixture.h"
#include "kernel_fixture.h"
#include "lqm/kernel/kernel_anchor.h"

namespace {

using kjmtest::CoordinatorTest;
using kjmtest::Stanza;

// The results run from 65536 to 1048576. A size of 0 is raised to the lower end, 2000000 is cut to
// the upper, and 131071, one short of twice 65536, falls back to 65536. A size that fits, such as
// 262144, stays as it is.
TEST(CoordinatorSetSize, TranMgrMemSetSizeIsDefaultedRoundedDownAndClamped) {
  const struct {
    uint32_t given, settled;
  } cases[] = {{zutTUNING_NOT_GIVEN, 65536}, {70000, 65536},     {0, 65536},
               {2000000, 1048576},           {262144, 262144}, {131071, 65536}};
  for (const auto &c : cases) {
    TuningParameters t;
    // Every word is first marked as not given, so the size under test is the only tuning value
    // present.
    for (uint32_t &w : t.Word) w = zutTUNING_NOT_GIVEN;
    t.Word[tmiTUNE_SET_SIZE] = c.given;
    tmiSettleSetSize(&t);
    EXPECT_EQ(t.Word[tmiTUNE_SET_SIZE], c.settled) << c.given;
  }
}

TEST_F(CoordinatorTest, WithoutStanzasTheStartBuildsEntryZeroAndOneSlotAndTheStopRemovesTheSet) {
  // Set before phase one, which settles the size and stores the result in the same word.
  anchor_->Tuning.Word[tmiTUNE_SET_SIZE] = 70000;
  ASSERT_EQ(ReadQmIni(), 0u);
  ASSERT_EQ(tmxStartup1(&context_, "ignored"), 0u);
  EXPECT_EQ(anchor_->Tuning.Word[tmiTUNE_SET_SIZE], 65536u);  // written back
  TMAnchorBlock *a = tmiAnchor();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::memcmp(a->StrucId, "TMAB", 4), 0);
  EXPECT_EQ(a->State, tmiSTATE_CREATED);
  // Entry zero is built even with no stanzas, so EntryCount is 1 while ConfiguredCount, which
  // leaves it out, is 0.
  EXPECT_EQ(a->EntryCount, 1);
  EXPECT_EQ(a->ConfiguredCount, 0);
  EXPECT_EQ(a->HighestRmid, 0);
  EXPECT_NE(anchor_->CoordinatorSet.Valid, 0u);
  // Phase one has used up the pending configuration, so both halves of its address are zero again.
  EXPECT_EQ(anchor_->RMConfigPending.Low | anchor_->RMConfigPending.High, 0u);

  ASSERT_EQ(tmxStartup2(&context_), 0u);
  EXPECT_EQ(a->State, tmiSTATE_TRANSACTIONS_BUILT);
  // After phase two the starting context already has a thread anchor, before any tmxInitialise.
  // The initialise calls below must keep this same one.
  const TMThreadAnchor *ta = context_.CoordinatorThread;
  ASSERT_NE(ta, nullptr);
  EXPECT_EQ(std::memcmp(ta->StrucId, "TMTA", 4), 0);
  ASSERT_EQ(ta->SlotCount, 1u);
  EXPECT_EQ(ta->Slots[0].Rmid, 0);
  EXPECT_EQ(ta->Slots[0].StateFlags, tmiSLOT_SWITCH_LOADED);
  EXPECT_EQ(ta->Slots[0].SerialisationMutex, nullptr);
  EXPECT_EQ(tmiSerialisationBlock(), nullptr);

  // A second initialise of the same context keeps its one thread anchor.
  ASSERT_EQ(tmxInitialise(&context_), 0u);
  ASSERT_EQ(tmxInitialise(&context_), 0u);
  EXPECT_EQ(context_.CoordinatorThread, ta);
  // One terminate removes the anchor although initialise ran twice, so initialises are not counted
  // and need no matching number of terminates.
  EXPECT_EQ(tmxTerminate(&context_), 0u);
  EXPECT_EQ(context_.CoordinatorThread, nullptr);
  tmxTerminate(&context_);

  // The handle is copied first because the stop clears the one in the session anchor, and the
  // connect below needs it to show that the set no longer exists.
  HSHMEMS set = anchor_->CoordinatorSet;
  EXPECT_EQ(tmxShutdown(&context_, 0), 0u);
  EXPECT_EQ(anchor_->CoordinatorSet.Valid, 0u);
  EXPECT_EQ(tmiAnchor(), nullptr);
  // The set is gone, not only left.
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  EXPECT_NE(xcsConnectSharedMem(subpool_, nullptr, tmiSET_CLASS, &set, &control, &mutex), 0u);
  // With no set left the stop does nothing.
  EXPECT_EQ(tmxShutdown(&context_, 0), 0u);
}

TEST_F(CoordinatorTest, APhaseTwoAfterAnUnfinishedLoggedParticipantListStopsTheQueueManager) {
  ASSERT_EQ(ReadQmIni(), 0u);
  ASSERT_EQ(tmxStartup1(&context_, nullptr), 0u);
  // The state is forced by hand to stand for a participant list that was left half logged. Phase
  // two has to refuse it and, as the last check shows, leave the state as it found it.
  tmiAnchor()->State = tmiSTATE_PARTICIPANTS_PARTIAL;
  ExpectFfst("TM013002");
  EXPECT_EQ(tmxStartup2(&context_), xecSTOP_ALL);
  EXPECT_EQ(tmiAnchor()->State, tmiSTATE_PARTICIPANTS_PARTIAL);
}

TEST_F(CoordinatorTest, OnlyProcessResourceManagersInAProcessWithAThreadMutexGetASerialisationBlock) {
  const std::string rm = SwitchCopy("rm.so");
  WriteQmIni(Stanza("RMT", rm, "   ThreadOfControl=THREAD\n") + Stanza("RMP", rm, "   ThreadOfControl=PROCESS\n") +
             Stanza("RMD", rm));
  ASSERT_EQ(ReadQmIni(), 0u);
  ASSERT_EQ(tmxStartup1(&context_, nullptr), 0u);

  // A process without a thread mutex: no block, and PROCESS slots have no serialisation mutex.
  ASSERT_EQ(tmiAllocateThreadAnchor(&context_), 0u);
  EXPECT_EQ(tmiSerialisationBlock(), nullptr);
  // Index 0 is the built-in entry, which counts as THREAD; RMT, RMP and RMD follow in the order of
  // their stanzas. RMD has no ThreadOfControl line and gets the same flags as RMP, so PROCESS is
  // the default.
  const uint32_t flags[] = {tmiRM_CONFIGURED | tmiRM_AVAILABLE | tmiRM_THREAD,
                            tmiRM_CONFIGURED | tmiRM_AVAILABLE | tmiRM_THREAD,
                            tmiRM_CONFIGURED | tmiRM_AVAILABLE, tmiRM_CONFIGURED | tmiRM_AVAILABLE};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tmiRMConfigList()[i].Flags, flags[i]) << i;
  for (uint32_t i = 0; i < context_.CoordinatorThread->SlotCount; ++i)
    EXPECT_EQ(context_.CoordinatorThread->Slots[i].SerialisationMutex, nullptr);
  // The anchor is given back so that the next allocation builds its slots afresh, now with a
  // process mutex to find.
  ASSERT_EQ(tmiDeallocateThreadAnchor(&context_), 0u);

  // With one: the PROCESS slots (and only they) get it, and the process one block.
  ThreadMutex mutex = nullptr;
  ASSERT_EQ(xcsCreateThreadMutexSem(&mutex, 0), 0u);
  // The mutex is published in the process anchor before the allocation, which takes it from there
  // for the PROCESS slots.
  labpProcessAnchor->ProcessMutex = zutToLocalAddress(mutex);
  ASSERT_EQ(tmiAllocateThreadAnchor(&context_), 0u);
  const TMThreadAnchor *ta = context_.CoordinatorThread;
  ASSERT_EQ(ta->SlotCount, 4u);
  const ThreadMutex expected[] = {nullptr, nullptr, mutex, mutex};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ta->Slots[i].SerialisationMutex, expected[i]) << i;
  SerialisationBlock *block = tmiSerialisationBlock();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block->StrucId, "TXSB", 4), 0);
  // The block has an entry for all four resource managers, the THREAD ones too, although only the
  // PROCESS slots carry the mutex.
  ASSERT_EQ(block->Count, 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(block->Entries[i].Rmid, i);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(block->Entries[i].OpenCount, 0);
  // A second connection of the process shares the block.
  DapContext second = kjmtest::NewContext(subpool_);
  ASSERT_EQ(tmiAllocateThreadAnchor(&second), 0u);
  EXPECT_EQ(tmiSerialisationBlock(), block);
  tmiDeallocateThreadAnchor(&second);
  // The process anchor lets go of the block before the memory is freed, so that no later lookup
  // can return a freed address. The mutex is unhooked before it is destroyed for the same reason.
  labpProcessAnchor->SerialisationBlock = zutToLocalAddress(nullptr);
  xcsFreeMem(tmiCOMPONENT, block);
  labpProcessAnchor->ProcessMutex = zutToLocalAddress(nullptr);
  xcsDestroyThreadMutexSem(&mutex);
}

TEST_F(CoordinatorTest, OnlyThreadResourceManagersNeedNoSerialisationBlock) {
  const std::string rm = SwitchCopy("rm.so");
  WriteQmIni(Stanza("RMT", rm, "   ThreadOfControl=THREAD\n"));
  ASSERT_EQ(ReadQmIni(), 0u);
  ASSERT_EQ(tmxStartup1(&context_, nullptr), 0u);
  ThreadMutex mutex = nullptr;
  ASSERT_EQ(xcsCreateThreadMutexSem(&mutex, 0), 0u);
  // The process does have a mutex this time, so a missing block can only come from the lack of a
  // PROCESS resource manager. Entry zero is a THREAD one and doesn't call for a block either.
  labpProcessAnchor->ProcessMutex = zutToLocalAddress(mutex);
  ASSERT_EQ(tmiAllocateThreadAnchor(&context_), 0u);
  EXPECT_EQ(tmiSerialisationBlock(), nullptr);
  labpProcessAnchor->ProcessMutex = zutToLocalAddress(nullptr);
  xcsDestroyThreadMutexSem(&mutex);
}

TEST_F(CoordinatorTest, AnEntryWithoutItsConfiguredFlagOrItsRmidStopsTheQueueManager) {
  const std::string rm = SwitchCopy("rm.so");
  WriteQmIni(Stanza("RM1", rm) + Stanza("RM2", rm, "   XAOpenString=user=u,password=Tops3cret\n"));
  ASSERT_EQ(ReadQmIni(), 0u);
  ASSERT_EQ(tmxStartup1(&context_, nullptr), 0u);
  RMConfigEntry *list = tmiRMConfigList();
  // Each row breaks one rule and keeps the other: entry 1 has its right Rmid but lacks the
  // configured flag, and entry 2 has the flag but says 7 where its index is 2.
  const struct {
    int index;
    uint32_t flags;
    int32_t rmid;
  } cases[] = {{1, tmiRM_AVAILABLE, 1}, {2, tmiRM_CONFIGURED, 7}};
  ExpectFfst("TM028003");
  for (const auto &c : cases) {
    // The list is the live one that the allocation reads, so each entry is saved and put back.
    // Otherwise the second row would still meet the damage of the first.
    const RMConfigEntry saved = list[c.index];
    list[c.index].Flags = c.flags;
    list[c.index].Rmid = c.rmid;
    EXPECT_EQ(tmiAllocateThreadAnchor(&context_), xecSTOP_ALL) << c.index;
    // A refused allocation leaves the context with no thread anchor, not with a partly built one.
    EXPECT_EQ(context_.CoordinatorThread, nullptr);
    list[c.index] = saved;
  }
  // The report dumps the entry with its open string masked.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root())) {
    if (entry.path().extension() != ".FDC") continue;
    EXPECT_EQ(kjmtest::ReadFile(entry.path().string()).find("Tops3cret"), std::string::npos);
  }
}

// The kernel's start runs through the coordinator, with and without resource managers.
class KernelStartThroughCoordinator : public kjmtest::PersistenceTest {
 protected:
  // The fakes outlive a single test, so they are replaced with fresh ones before each start. The
  // start also needs a queue manager object known to the session and a stanza for its name, and
  // both are made here.
  void SetUp() override {
    PersistenceTest::SetUp();
    if (HasFatalFailure()) return;
    kjmtest::Persistence() = kjmtest::PersistenceFakes{};
    kjmtest::StoreNumbering() = kjmtest::StoreNumberingFakes{};
    QHandle *qmgr = NewObject(kjmtest::kQueueManager, apiOT_Q_MGR);
    ASSERT_NE(qmgr, nullptr);
    aocSessionData()->QMgrObject = qmgr->Self;
    ASSERT_EQ(zutCreateQMStanza(subpool_, kjmtest::kQueueManager, root().c_str(), kjmtest::kQueueManager), 0u);
  }
  void TearDown() override {
    // The configuration read from qm.ini is dropped before the base fixture takes down what lies
    // beneath it.
    tmiDiscardRMConfig();
    PersistenceTest::TearDown();
  }
  // Writes qm.ini, reads it into the session and only then starts the kernel, which depends on
  // what was read. The return code of kpiStartup is expected to be 0 even when the start fails:
  // the outcome is in compCode and reason, which callers set to -1 beforehand so that an untouched
  // value shows.
  void Start(const std::string &stanzas, int32_t *compCode, int32_t *reason) {
    kjmtest::WriteFile(location_ + "/qm.ini", "Log:\n   LogPrimaryFiles=3\n" + stanzas);
    uint32_t chinit = 0;
    ASSERT_EQ(zutReadQMIniFile(1, subpool_, kjmtest::kQueueManager, &chinit), 0u);
    EXPECT_EQ(kpiStartup(&context_, kjmtest::Padded(kjmtest::kQueueManager).c_str(), location_.c_str(),
                         location_.c_str(), compCode, reason),
              0u);
  }
};

TEST_F(KernelStartThroughCoordinator, AQueueManagerWithoutResourceManagersStartsAndStopsThroughIt) {
  int32_t compCode = -1, reason = -1;
  Start("", &compCode, &reason);
  ASSERT_EQ(compCode, 0) << reason;
  ASSERT_NE(tmiAnchor(), nullptr);
  EXPECT_EQ(tmiAnchor()->EntryCount, 1);
  EXPECT_NE(labpSessionAnchor->CoordinatorSet.Valid, 0u);
  // The persistence start-up's second phase.
  ASSERT_EQ(tmxStartup2(&context_), 0u);
  ASSERT_EQ(kpiInitialise(&context_, &compCode, &reason), 0u);
  EXPECT_EQ(compCode, 0) << reason;
  ASSERT_NE(context_.CoordinatorThread, nullptr);
  EXPECT_EQ(context_.CoordinatorThread->SlotCount, 1u);
  // The context was never terminated, so the shutdown itself has to remove its thread anchor along
  // with the set.
  EXPECT_EQ(kpiShutdown(&context_, 0), 0u);
  EXPECT_EQ(labpSessionAnchor->CoordinatorSet.Valid, 0u);
  EXPECT_EQ(tmiAnchor(), nullptr);
  EXPECT_EQ(context_.CoordinatorThread, nullptr);
}

TEST_F(KernelStartThroughCoordinator, AnUnloadableSwitchFailsTheStartWithItsMessageAndLeavesNoSet) {
  int32_t compCode = -1, reason = -1;
  Start(kjmtest::Stanza("RM1", path("missing.so")), &compCode, &reason);
  // The failure shows in the completion code of 2 and the reason. The checks that follow make sure
  // that the sets of both the coordinator and the kernel are gone again.
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(static_cast<uint32_t>(reason), trcE_XA_RM_INIT_FAILURE);
  EXPECT_EQ(kjmtest::Occurrences(kjmtest::ErrorLogs(root()), "AKJ7622"), 1u);
  EXPECT_EQ(labpSessionAnchor->CoordinatorSet.Valid, 0u);
  EXPECT_EQ(labpSessionAnchor->KernelSet.Valid, 0u);
  EXPECT_EQ(tmiAnchor(), nullptr);
  // The store was never started.
  EXPECT_EQ(kjmtest::Persistence().Count("apiStartup"), 0u);
}

// Takes the TM mutex and dies holding it.
KJM_CHILD(HoldTMMutexAndDie) {
  DapContext context{};
  // If joining or locking fails, the child ends without its signal, so the parent's wait for
  // "held" fails instead of testing a mutex that nobody holds.
  if (!kjmtest::JoinCoordinator(argv, &context) || tmiLockTMMutex() != 0) return 1;
  kjmtest::ChildSignal("held");
  // Keeps the process alive with the mutex held until the parent kills it. There is deliberately
  // no unlock.
  pause();
  return 0;
}

TEST_F(CoordinatorTest, AMutexWhoseOwnerDiedIsTakenWithoutAnError) {
  ASSERT_EQ(Start(), 0u);
  kjmtest::Child child = kjmtest::Child::Start("HoldTMMutexAndDie", {root()});
  ASSERT_TRUE(child.WaitFor("held"));
  child.Kill();
  // Waiting for the child makes sure that it has ended before the lock is tried, so the mutex
  // really has a dead owner and not one that is still going down.
  child.Wait();
  AllowFfst("XC027042");  // the mutex taken over from its dead owner
  EXPECT_EQ(tmiLockTMMutex(), 0u);
  // The unlock shows that the parent became a proper owner after the takeover. The in-doubt mutex,
  // which the child never took, must work as usual.
  EXPECT_EQ(tmiUnlockTMMutex(), 0u);
  EXPECT_EQ(tmiLockIndoubtMutex(), 0u);
  EXPECT_EQ(tmiUnlockIndoubtMutex(), 0u);
}

}  // namespace
