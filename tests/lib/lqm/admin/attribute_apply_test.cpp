// Applying attribute changes: changes that affect open handles refused or
// forced, the wake-up of waiting getters, triggers, the cell scope, and the
// queue manager's own rules.
#include <cstring>
#include <string>
#include <vector>

#include "admin_fixture.h"

namespace kjmtest {
namespace {

// Alters and sets run here against four objects rebuilt for each test, and the outcome is read in
// three places: the catalogue record, the object's live words, and the counters in Admin(). A test
// first arranges live state, such as open count, waiters or stored depth, and then calls Alter,
// AlterLocal or Set. Option 0 asks for the change and 1 forces it past open handles. Open copies
// the object's change count into the handle's path, so a forced change that raises the count turns
// later calls on that handle into 2041. The base SetUp resets the fakes and has to run first.
class ApplyTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    if (HasFatalFailure()) return;
    local_ = Object("APP.LOCAL", apiOT_LOCAL_QUEUE);
    alias_ = Object("APP.ALIAS", apiOT_ALIAS_QUEUE);
    remote_ = Object("APP.REMOTE", apiOT_REMOTE_QUEUE);
    qmgr_ = Object("QM1", apiOT_Q_MGR);
    ASSERT_TRUE(local_ && alias_ && remote_ && qmgr_);
    LocalQAttrs &l = local_->Attributes.Local;
    l.Q.NameScope = 1;
    l.Shareable = 1;
    l.DefinitionKind = kqaDK_PREDEFINED;
    // The alias knows its target only as text here. A test that needs a handle resolved through
    // the alias adds the second path step itself.
    kqaSetCharField(alias_->Attributes.Alias.TargetQueueName, 48, "APP.LOCAL");
    alias_->Attributes.Alias.Q.NameScope = 1;
    anchor_->Tuning.Word[29] = 640000; /* MaxQDepthLimit */
  }
  Change AlterLocal(int32_t option, std::vector<int32_t> selectors, std::vector<int32_t> ints, std::string chars = {}) {
    return Alter(Selector(apiOT_LOCAL_QUEUE, "APP.LOCAL"), option, selectors, ints, chars);
  }
  uint32_t ChangeCount(QHandle *qh) { return static_cast<uint32_t>(LiveWord(qh, kLiveChangeCount)); }

  QHandle *local_ = nullptr, *alias_ = nullptr, *remote_ = nullptr, *qmgr_ = nullptr;
};

TEST_F(ApplyTest, AShareableQueueMadeExclusiveUnderTwoReadersNeedsForceAndThenInvalidatesTheirHandles) {
  FakeHandle *first = Open(local_, kqaOPEN_INQUIRE | kqaOPEN_SET | 0x2);
  FakeHandle *second = Open(local_, kqaOPEN_INQUIRE | 0x2);
  FakeWaiter *getter = Wait(local_, second);
  // Open leaves the input count alone and Wait has raised it to 1, so it is set to the two readers
  // by hand.
  local_->Attributes.Local.InputOpenCount = 2;
  const uint32_t before = ChangeCount(local_);

  // A refusal has to leave everything as it was: the record, the update counter, the change count
  // that keeps both handles valid, and the sleeping getter.
  Change r = AlterLocal(0, {23}, {0});
  EXPECT_EQ(r.compCode, 2);
  EXPECT_EQ(r.reason, 4004);
  EXPECT_EQ(local_->Attributes.Local.Shareable, 1) << "nothing written";
  EXPECT_EQ(Admin().updates, 0u);
  EXPECT_EQ(ChangeCount(local_), before);
  EXPECT_FALSE(Posted(getter));
  EXPECT_EQ(Inquire(first, {23}, 1, 0).reason, 0) << "the handles stand";

  r = AlterLocal(1, {23}, {0});
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(local_->Attributes.Local.Shareable, 0);
  EXPECT_EQ(ChangeCount(local_), before + 1);
  EXPECT_TRUE(Posted(getter));
  EXPECT_EQ(getter->state, krcE_OBJECT_CHANGED) << "the waiting getter returns 2041 at once";
  EXPECT_EQ(Inquire(second, {23}, 1, 0).reason, 2041) << "each handle fails its next call";
  // This handle was opened for set, so 2041 can only come from its outdated path; a handle without
  // that option gets 2040. The refused set must not write either, which the next check confirms.
  EXPECT_EQ(Set(first, {9}, {1}).reason, 2041);
  EXPECT_EQ(local_->Attributes.Local.Q.GetInhibited, 0);
}

TEST_F(ApplyTest, AForcedChangeWhoseWriteFailsLeavesTheHandlesValid) {
  FakeHandle *h = Open(local_, kqaOPEN_INQUIRE | 0x2);
  local_->Attributes.Local.InputOpenCount = 2;
  // The one queued answer makes the catalogue write fail. The change count may therefore rise only
  // after a successful write, or the handle below would get 2041 instead of reading the old value
  // 1.
  Admin().updateAnswers = {krcE_OBJECT_DAMAGED};
  EXPECT_EQ(AlterLocal(1, {23}, {0}).reason, 2101);
  EXPECT_EQ(Inquire(h, {23}, 1, 0).ints, std::vector<int32_t>{1});
}

TEST_F(ApplyTest, AChangeOfUsageMustNotReachOpenHandlesOrQueuedMessages) {
  struct {
    const char *name;
    bool open;
    int32_t storedDepth; /* -1: not loaded */
    int32_t loadedDepth;
    int32_t reason;
    // A load is expected only for a queue that is not open and whose stored depth is -1. The open
    // queue is refused on its open count alone, so its depth is never fetched.
    uint32_t loads;
  } const cases[] = {
      {"not open and empty", false, -1, 0, 0, 1},
      {"not open, holding a message", false, -1, 1, 4004, 1},
      {"loaded and empty", false, 0, 0, 0, 0},
      {"open", true, -1, 0, 4004, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Admin().loads = Admin().unloads = 0;
    LiveWord(local_, kLiveOpenCount) = c.open ? 1 : 0;
    local_->Attributes.Local.CurrentDepth = c.storedDepth;
    // An accepted row leaves the usage at 1, so it goes back to 0 to make the next row a real
    // change again.
    local_->Attributes.Local.QueueUsage = 0;
    Admin().loadDepth = c.loadedDepth;
    const Change r = AlterLocal(0, {12, 29}, {1, 3});
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(Admin().loads, c.loads);
    EXPECT_EQ(Admin().unloads, c.loads) << "a queue loaded to read its depth is unloaded again";
    EXPECT_EQ(LiveWord(local_, kLiveLoaded), 0);
    if (c.reason == 0) {
      EXPECT_EQ(local_->Attributes.Local.QueueUsage, 1);
      EXPECT_EQ(local_->Attributes.Local.TriggerThreshold, 3) << "the change's own trigger depth is kept";
    }
  }
  // The last row left the stored depth at -1 and loadDepth at 0, so the queue counts as empty and
  // the open handle is the only obstacle to force.
  LiveWord(local_, kLiveOpenCount) = 1;
  local_->Attributes.Local.QueueUsage = 0;
  EXPECT_EQ(AlterLocal(1, {12}, {1}).reason, 0) << "forced past the open handle";
}

TEST_F(ApplyTest, GetInhibitedWakesTheWaitingGettersWith2016) {
  FakeHandle *h = Open(local_, kqaOPEN_SET | 0x2);
  FakeWaiter *a = Wait(local_, h);
  FakeWaiter *b = Wait(local_, Open(local_, 0x2));
  ASSERT_EQ(Set(h, {9}, {1}).reason, 0) << "by the application's set";
  for (FakeWaiter *w : {a, b}) {
    EXPECT_TRUE(Posted(w));
    // Only the low 16 bits are compared, so the state may carry more in its upper half.
    EXPECT_EQ(w->state & 0xFFFFu, 2016u);
  }
  // Inhibited already, or gets allowed again: nobody is woken.
  a->state = b->state = lrcE_NO_MSG_AVAILABLE;
  // Without the reset, the post from the first wake-up could be taken for a new one below.
  xcsResetEventSem(a->event);
  // The two alters go from 1 to 1 and from 1 to 0. Only the step from 0 to 1 wakes getters.
  ASSERT_EQ(AlterLocal(0, {9}, {1}).reason, 0);
  ASSERT_EQ(AlterLocal(0, {9}, {0}).reason, 0);
  EXPECT_FALSE(Posted(a));
  EXPECT_EQ(a->state, lrcE_NO_MSG_AVAILABLE);
}

TEST_F(ApplyTest, AQueueWithoutWaiterListsWakesNobody) {
  FakeWaiter *w = Wait(local_, Open(local_, 0x2));
  // Wait set this word to 3. With 0 the queue has no waiter lists, so the waiter must be left
  // alone although the fake still has it registered.
  LiveWord(local_, kLiveWaiterState) = 0;
  ASSERT_EQ(AlterLocal(0, {9}, {1}).reason, 0);
  EXPECT_FALSE(Posted(w));
}

TEST_F(ApplyTest, GetInhibitedOnAnAliasWakesOnlyTheGettersThatOpenedThroughIt) {
  FakeHandle *throughAlias = Open(alias_, 0x2);
  // Step 0 is the alias that was opened and step 1 the queue it led to. Both getters wait on the
  // same local queue, so only the path tells them apart.
  throughAlias->fields.Path[1] = kqaPathStep{1, 0, local_->Self};
  FakeWaiter *viaAlias = Wait(local_, throughAlias);
  FakeWaiter *direct = Wait(local_, Open(local_, 0x2));
  ASSERT_EQ(Alter(Selector(apiOT_ALIAS_QUEUE, "APP.ALIAS"), 0, {9}, {1}, "").reason, 0);
  EXPECT_TRUE(Posted(viaAlias));
  EXPECT_EQ(viaAlias->state, krcE_GET_INHIBITED);
  EXPECT_FALSE(Posted(direct));
  EXPECT_EQ(local_->Attributes.Local.Q.GetInhibited, 0) << "the target itself is not inhibited";
  EXPECT_EQ(Admin().held[local_], 0u);
}

TEST_F(ApplyTest, ANewTargetOrRemoteDestinationNeedsForceOnlyWhileOpen) {
  struct {
    const char *name;
    uint32_t type;
    const char *object;
    QHandle *qh;
    int32_t selector;
  } const cases[] = {{"alias target", apiOT_ALIAS_QUEUE, "APP.ALIAS", alias_, 2002},
                     {"remote queue", apiOT_REMOTE_QUEUE, "APP.REMOTE", remote_, 2018},
                     {"remote queue manager", apiOT_REMOTE_QUEUE, "APP.REMOTE", remote_, 2017},
                     {"transmission queue", apiOT_REMOTE_QUEUE, "APP.REMOTE", remote_, 2024}};
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const ObjectSelector s = Selector(c.type, c.object);
    // No handle is opened in this test; the live open count alone decides whether force is needed.
    LiveWord(c.qh, kLiveOpenCount) = 0;
    // The running number makes every alter a real change of name: the first row uses APP.T1 to
    // APP.T3, the second APP.T4 to APP.T6.
    EXPECT_EQ(Alter(s, 0, {c.selector}, {}, Pad("APP.T" + std::to_string(++n), 48)).reason, 0);
    LiveWord(c.qh, kLiveOpenCount) = 1;
    EXPECT_EQ(Alter(s, 0, {c.selector}, {}, Pad("APP.T" + std::to_string(++n), 48)).reason, 4004);
    const uint32_t before = ChangeCount(c.qh);
    EXPECT_EQ(Alter(s, 1, {c.selector}, {}, Pad("APP.T" + std::to_string(++n), 48)).reason, 0);
    EXPECT_EQ(ChangeCount(c.qh), before + 1);
    EXPECT_EQ(Alter(s, 0, {2013}, {}, Pad("same destination", 64)).reason, 0) << "other changes need no force";
  }
}

TEST_F(ApplyTest, SwitchingTriggersOnReevaluatesThemWithTheLiveEligibleCount) {
  local_->Attributes.Local.TriggerEligibleCount = 5;
  ASSERT_EQ(AlterLocal(0, {24, 28}, {1, 1}).reason, 0);
  EXPECT_EQ(Admin().triggerOnSet, 1u);
  ASSERT_EQ(AlterLocal(0, {2013}, {}, Pad("unchanged triggers", 64)).reason, 0);
  EXPECT_EQ(Admin().triggerOnSet, 1u) << "nothing about triggering changed";
  ASSERT_EQ(AlterLocal(0, {26}, {4}).reason, 0);
  EXPECT_EQ(Admin().triggerOnSet, 2u);
  EXPECT_EQ(Admin().triggerEligibleSeen, 5);
  // The inhibit is planted in the record directly, so the alter that follows is a true change from
  // 1 to 0.
  local_->Attributes.Local.Q.GetInhibited = 1;
  ASSERT_EQ(AlterLocal(0, {9}, {0}).reason, 0);
  EXPECT_EQ(Admin().triggerOnSet, 3u) << "gets re-enabled";
}

TEST_F(ApplyTest, PutsReenabledOnAnOpenInitiationQueueReevaluateTheQueuesNamingIt) {
  local_->Attributes.Local.Q.PutInhibited = 1;
  FakeHandle *h = Open(local_, kqaOPEN_SET | 0x2);
  // Open does not raise the input count, so the reader is entered by hand. The re-evaluation
  // depends on it: with a count of 0, further down, the counter stays at 2.
  local_->Attributes.Local.InputOpenCount = 1;
  ASSERT_EQ(Set(h, {10}, {0}).reason, 0);
  EXPECT_EQ(Admin().triggersFromInitQ, 1u);
  // With the trigger re-check releasing the lock first, the lock is taken again.
  local_->Attributes.Local.Q.PutInhibited = 1;
  ASSERT_EQ(AlterLocal(0, {10, 24, 28}, {0, 1, 1}).reason, 0);
  EXPECT_EQ(Admin().triggerOnSet, 1u);
  EXPECT_EQ(Admin().triggersFromInitQ, 2u);
  local_->Attributes.Local.InputOpenCount = 0;
  local_->Attributes.Local.Q.PutInhibited = 1;
  ASSERT_EQ(AlterLocal(0, {10}, {0}).reason, 0);
  EXPECT_EQ(Admin().triggersFromInitQ, 2u) << "no trigger monitor has it open";
}

TEST_F(ApplyTest, ACellScopeTheNameServiceRefusesLeavesTheOldRecord) {
  Admin().declareAnswer = lrcE_CELL_DIR_NOT_AVAILABLE;
  // The priority 7 travels with the scope to show that the whole record is restored. Going to
  // scope 2, the record is written before the name is declared, so a refused declare has to undo
  // that write.
  Change r = AlterLocal(0, {45, 6}, {2, 7});
  EXPECT_EQ(r.reason, 4068);
  EXPECT_EQ(local_->Attributes.Local.Q.NameScope, 1);
  EXPECT_EQ(local_->Attributes.Local.Q.DefaultPriority, 0) << "the old record written back";
  Admin().declareAnswer = 0;
  ASSERT_EQ(AlterLocal(0, {45}, {2}).reason, 0);
  EXPECT_EQ(local_->Attributes.Local.Q.NameScope, 2);
  EXPECT_EQ(Admin().declares, 2u);

  // Leaving the cell runs the other way round: the name is deleted first and the record written
  // only if that succeeds, so a refusal leaves nothing to undo.
  Admin().deleteAnswer = lrcE_CELL_DIR_NOT_AVAILABLE;
  Admin().updates = 0;
  r = AlterLocal(0, {45}, {1});
  EXPECT_EQ(r.reason, 4068);
  EXPECT_EQ(Admin().updates, 0u) << "nothing written when the cell keeps the name";
  EXPECT_EQ(local_->Attributes.Local.Q.NameScope, 2);
}

TEST_F(ApplyTest, ANewInitiationQueueKeepsTheCatalogueLockedUntilWritten) {
  // This alter is the control: a new description is written without the catalogue lock, while the
  // new initiation queue name below is written under it.
  ASSERT_EQ(AlterLocal(0, {2013}, {}, Pad("other", 64)).reason, 0);
  EXPECT_EQ(Admin().catalogueHeldAtUpdate, 0u);
  ASSERT_EQ(AlterLocal(0, {2008}, {}, Pad("APP.INITQ", 48)).reason, 0);
  EXPECT_EQ(Admin().catalogueHeldAtUpdate, 1u);
}

TEST_F(ApplyTest, TheQueueManagersDefaultTransmissionQueueNeedsForceWhileOpenByOthers) {
  const ObjectSelector s = Selector(apiOT_Q_MGR, "QM1");
  // One open is tolerated on the queue manager, unlike on a queue, where a count of 1 already asks
  // for force. From 2 on, somebody else has it open.
  LiveWord(qmgr_, kLiveOpenCount) = 1;
  EXPECT_EQ(Alter(s, 0, {2025}, {}, Pad("XQ1", 48)).reason, 0);
  LiveWord(qmgr_, kLiveOpenCount) = 2;
  EXPECT_EQ(Alter(s, 0, {2025}, {}, Pad("XQ2", 48)).reason, 4004);
  EXPECT_EQ(std::string(qmgr_->Attributes.QMgr.DefaultXmitQueueName, 48), Pad("XQ1", 48));
  const uint32_t before = ChangeCount(qmgr_);
  EXPECT_EQ(Alter(s, 1, {2025}, {}, Pad("XQ2", 48)).reason, 0);
  EXPECT_EQ(ChangeCount(qmgr_), before + 1);
  EXPECT_EQ(Alter(s, 0, {2014}, {}, Pad("described", 64)).reason, 0);
  // The date of the run is not known in advance, so only the digits of the century are compared.
  EXPECT_EQ(std::string(qmgr_->Attributes.QMgr.AlterationDate, 2), "20");
}

}  // namespace
}  // namespace kjmtest
