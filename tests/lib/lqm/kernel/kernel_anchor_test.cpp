// The kernel anchor: tuning words, start-up and its failures, stop and shut-down.
#include <gtest/gtest.h>

#include "../kernel_fixture.h"
#include "event_semaphores.h"
#include "private_storage.h"
#include "quick_cells.h"

namespace {

using kjmtest::KernelTest;
using kjmtest::Padded;
using kjmtest::Persistence;
using kjmtest::PersistenceTest;

// Exercises the start, stop and shut-down of the kernel, with the persistence layer replaced by
// fakes that record each call and return whatever code a test plants. The tuning words are checked
// twice, once by calling the settling routine directly and once through a real start that reads
// them from the session anchor. The failure tests start the kernel themselves, so they can plant a
// code first and then check what was undone. The stop tests put waiter cells on queues by hand and
// read each cell's state and event to see who was woken.
struct Tuning {
  int word;
  uint32_t given;
  uint32_t settled;
};

TEST(KernelTuning, EachWordIsDefaultedRoundedAndClampedAsTheKernelUsesIt) {
  // The set size goes to the nearest multiple of 65536: 200000 is 3.05 units and becomes 3, 100000
  // is 1.53 and becomes 2, and 16 units is the ceiling. The depth limit is cut down instead,
  // 640999 to 640000, and a value as low as 5000 gets the default rather than a minimum. The
  // heartbeat is settled to tens and multiplied by 1000, so 33 becomes 30000, within 10000 to
  // 600000. A word of 0xFFFFFFFF takes its default.
  const Tuning cases[] = {
      {kqiTUNE_KERNEL_SET_SIZE, 200000, 196608},
      {kqiTUNE_KERNEL_SET_SIZE, 100000, 131072},
      {kqiTUNE_KERNEL_SET_SIZE, 2000000, 1048576},
      {kqiTUNE_KERNEL_SET_SIZE, 0xFFFFFFFFu, 262144},
      {kqiTUNE_MAX_QDEPTH_LIMIT, 640999, 640000},
      {kqiTUNE_MAX_QDEPTH_LIMIT, 2000001, 2000000},
      {kqiTUNE_MAX_QDEPTH_LIMIT, 5000, 640000},
      {kqiTUNE_MAX_QDEPTH_LIMIT, 0xFFFFFFFFu, 640000},
      {kqiTUNE_GET_HEARTBEAT, 7, 10000},
      {kqiTUNE_GET_HEARTBEAT, 33, 30000},
      {kqiTUNE_GET_HEARTBEAT, 1000, 600000},
      {kqiTUNE_GET_HEARTBEAT, 0xFFFFFFFFu, 30000},
      {kqiTUNE_FAST_TRANSFER_BUFFER, static_cast<uint32_t>(-5), 0},
      {kqiTUNE_FAST_TRANSFER_BUFFER, 100000, 65536},
      {kqiTUNE_FAST_TRANSFER_BUFFER, 0xFFFFFFFFu, 4096},
  };
  for (const Tuning &c : cases) {
    TuningParameters t;
    // Each case starts with every word not given, so the one word set next is the only input that
    // differs from the defaults.
    for (uint32_t &w : t.Word) w = zutTUNING_NOT_GIVEN;
    t.Word[c.word] = c.given;
    kqiSettleTuning(&t);
    // The signed cast makes a failure message show -5 and -1 instead of their large unsigned
    // forms.
    EXPECT_EQ(t.Word[c.word], c.settled) << "word " << c.word << " given " << static_cast<int32_t>(c.given);
  }
}

class KernelStart : public KernelTest {
 protected:
  // The words must be in the session anchor before the kernel starts, because the start settles
  // them in place. The depth limit is left alone so that the test also sees a default filled in.
  void BeforeStart() override {
    TuningParameters &t = labpSessionAnchor->Tuning;
    t.Word[kqiTUNE_KERNEL_SET_SIZE] = 200000;
    t.Word[kqiTUNE_GET_HEARTBEAT] = 7;
    t.Word[kqiTUNE_FAST_TRANSFER_BUFFER] = static_cast<uint32_t>(-5);
  }
};

TEST_F(KernelStart, TheKernelStartsWithItsTuningWordsSettledInTheSessionAnchor) {
  const TuningParameters &t = labpSessionAnchor->Tuning;
  EXPECT_EQ(t.Word[kqiTUNE_KERNEL_SET_SIZE], 196608u);
  EXPECT_EQ(t.Word[kqiTUNE_GET_HEARTBEAT], 10000u);
  EXPECT_EQ(t.Word[kqiTUNE_FAST_TRANSFER_BUFFER], 0u);
  EXPECT_EQ(t.Word[kqiTUNE_MAX_QDEPTH_LIMIT], 640000u);
  // The recorded order is part of the contract: the coordinator's first phase comes before the
  // store's start, and the store is initialised before the coordinator is.
  EXPECT_EQ((std::vector<std::string>{"tmxStartup1", "apiStartup", "apiInitialise", "tmxInitialise"}),
            Persistence().Names());

  KernelAnchor *anchor = KAnchor();
  ASSERT_NE(anchor, nullptr);
  EXPECT_EQ(std::memcmp(anchor->StrucId, "KAB ", 4), 0);
  EXPECT_NE(labpSessionAnchor->KernelSet.Valid, 0u);
  EXPECT_EQ(anchor->SpareBlock.Set.Valid, 0u);
  for (const KernelListHeader *list : {&anchor->Connections, &anchor->Queues}) {
    // The links of a cell lie right behind its four-byte eye-catcher, which is why the same 4 is
    // passed to lcsLinksOf below.
    EXPECT_EQ(list->LinkOffset, 4u);
    EXPECT_EQ(list->Intent.Stage, 0u);
    void *cell = nullptr;
    ASSERT_EQ(xcsHQCtoPTRFn(list->Sentinel, &cell), 0u);
    const CellLinks *l = lcsLinksOf(cell, 4);
    EXPECT_EQ(l->Kind, 1u);
    // An empty list is a sentinel whose two links name itself, not a pair of null handles.
    EXPECT_TRUE(xstEqualHQC(l->Next, list->Sentinel) && xstEqualHQC(l->Prev, list->Sentinel));
  }
  // The waiter cells have no fast-transfer room: the word was negative.
  const QuickCellBlock *pool = nullptr;
  void *address = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&anchor->WaiterPool, &address), 0u);
  pool = static_cast<const QuickCellBlock *>(address);
  EXPECT_EQ(pool->CellSize, sizeof(GetWaiter));
}

// The persistence sets of a queue manager whose kernel the test starts itself.
class KernelStartFailure : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be asked
    // for here before going on with a half-built fixture.
    if (HasFatalFailure()) return;
    Persistence() = kjmtest::PersistenceFakes{};
    QHandle *qmgr = NewObject(kjmtest::kQueueManager, apiOT_Q_MGR);
    ASSERT_NE(qmgr, nullptr);
    // No kernel start has run at this point, so the test itself creates the queue manager object
    // and enters its handle in the session data.
    aocSessionData()->QMgrObject = qmgr->Self;
  }
  // kpiStartup returns 0 even when the start fails; the outcome is given only through compCode and
  // reason. A test that looked at the return value alone would miss every failure.
  void Start(int32_t *compCode, int32_t *reason) {
    EXPECT_EQ(kpiStartup(&context_, Padded(kjmtest::kQueueManager).c_str(), location_.c_str(), location_.c_str(),
                         compCode, reason),
              0u);
  }
  void ExpectNoKernelSet() {
    EXPECT_EQ(labpSessionAnchor->KernelSet.Valid, 0u);
    EXPECT_EQ(kqiAnchor(), nullptr);
  }
};

struct StartFailure {
  ReturnCode code;
  int32_t reason;
};

TEST_F(KernelStartFailure, AFailedPersistenceStartStopsTheCoordinatorAndLeavesNoKernelSet) {
  // Three outcomes are covered. Some codes map to a reason in the 0x7000 range, and 0x7042 is
  // folded into 0x7017. A public code keeps its low half, so 0x208007F3 gives 0x07F3, which is
  // 2035. The code 0x20007626 has no mapping and comes back whole as the reason.
  const StartFailure cases[] = {
      {0x20007017u, 0x7017}, {0x20007042u, 0x7017}, {0x20007064u, 0x7064},
      {0x20007626u, static_cast<int32_t>(0x20007626u)}, {0x208007F3u, 2035}, {0x20800817u, 2071},
      {0x20800893u, 2195},
  };
  for (const StartFailure &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    // Fresh fakes for each case keep a shut-down recorded by the previous case from satisfying the
    // check below.
    Persistence() = kjmtest::PersistenceFakes{};
    Persistence().startup = c.code;
    int32_t compCode = -1, reason = -1;
    Start(&compCode, &reason);
    EXPECT_EQ(compCode, 2);
    EXPECT_EQ(reason, c.reason);
    // The argument tells the two paths apart: 1 undoes a start that failed, while an ordinary
    // shut-down passes 0.
    EXPECT_EQ(Persistence().Last("tmxShutdown"), 1) << "the coordinator's first phase is undone";
    ExpectNoKernelSet();
  }
  // Only the code the start has no answer for is reported.
  ExpectFfst("KN002008");
  EXPECT_EQ(FfstProbes(), std::vector<std::string>{"KN002008"});

  // Nothing was left behind: the next start succeeds.
  Persistence() = kjmtest::PersistenceFakes{};
  int32_t compCode = -1, reason = -1;
  Start(&compCode, &reason);
  EXPECT_EQ(compCode, 0) << reason;
  EXPECT_EQ(kpiShutdown(&context_, 0), 0u);
  ExpectNoKernelSet();
}

TEST_F(KernelStartFailure, ACoordinatorThatDoesNotStartIsNotStoppedAndTheStoreIsNotStarted) {
  Persistence().coordinatorStartup = 0x20800817u;
  int32_t compCode = -1, reason = -1;
  Start(&compCode, &reason);
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(reason, 2071);
  // The single name proves both halves: no apiStartup followed the failed coordinator, and no
  // tmxShutdown was sent to it.
  EXPECT_EQ(Persistence().Names(), std::vector<std::string>{"tmxStartup1"});
  ExpectNoKernelSet();
}

TEST_F(KernelTest, ShutDownWhileTheStoreHasObjectsInUseKeepsTheKernelSet) {
  // The refusal must leave everything usable: the set stays valid and the coordinator is not
  // stopped, so the same call can be repeated once the objects are free and then completes.
  Persistence().shutdown = arcE_OBJECT_IN_USE;
  EXPECT_EQ(kpiShutdown(&context_, 0), 0x20807301u);
  EXPECT_NE(labpSessionAnchor->KernelSet.Valid, 0u);
  EXPECT_EQ(Persistence().Count("tmxShutdown"), 0u);
  Persistence().shutdown = 0;
  EXPECT_EQ(kpiShutdown(&context_, 0), 0u);
  EXPECT_EQ(labpSessionAnchor->KernelSet.Valid, 0u);
  EXPECT_EQ(Persistence().Last("tmxShutdown"), 0);
  EXPECT_EQ(kpiShutdown(&context_, 0), 0u) << "a second shut-down has nothing to do";
  // The kernel is already down here, so the fixture's flag is brought into line with that.
  kernel_ = false;
}

TEST_F(KernelTest, TheEndOfAConnectionBacksOutItsWorkGivesBackItsLocksAndDisconnectsIt) {
  HQC hconn = NULL_HQC;
  KernelConnection *c = ConnectHere(&hconn);
  ASSERT_NE(c, nullptr);
  // Connecting made persistence calls of its own; clearing them lets the counts at the end stand
  // for the termination alone.
  Persistence().calls.clear();
  // The fake now reports a unit of work still active, which gives the termination something to
  // back out.
  Persistence().queryActive = lrcE_S_STILL_ACTIVE;
  // The lock flag and a count of 2 are planted without taking a lock, so finding both at zero
  // afterwards shows that the termination clears the whole count, not one level.
  Anchor()->LockFlags = aocLOCK_OBJECT;
  Anchor()->ObjectLockCount = 2;
  zsqKernelHandle h;
  std::memcpy(&h, &hconn, sizeof h);
  int32_t compCode = -1, reason = -1;
  EXPECT_EQ(kpiTerminate(&context_, &h, &compCode, &reason), 0u);
  EXPECT_EQ(compCode, 0) << reason;
  EXPECT_EQ(Persistence().Last("apiSyncPoint"), 5) << "backed out";
  EXPECT_EQ(Anchor()->LockFlags, 0u);
  EXPECT_EQ(Anchor()->ObjectLockCount, 0u);
  EXPECT_TRUE(xstIsNullHQC(kjmtest::ToHQC(h)));
  // The thread left the kernel set: it sees the freed cell again once it is back.
  ASSERT_EQ(kpiInitialise(&context_, &compCode, &reason), 0u);
  ASSERT_EQ(compCode, 0);
  void *cell = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(hconn, &cell), 0u);
  c = static_cast<KernelConnection *>(cell);
  // Freeing overwrites the first character of the eye-catcher. The memory can still be reached
  // through the old handle, but kqiConnectionAddress refuses it.
  EXPECT_EQ(std::memcmp(c->StrucId, "?CON", 4), 0);
  EXPECT_EQ(kqiConnectionAddress(hconn), nullptr);
  EXPECT_EQ(Persistence().Count("apiTerminate"), 1u);
  EXPECT_EQ(Persistence().Count("tmxTerminate"), 1u);
  EXPECT_EQ(Persistence().Count("apiRollbackAssociations"), 1u);
  Persistence().queryActive = 0;
}

class KernelStop : public KernelTest {
 protected:
  // A waiter of the connection-less kind stop sees: a cell of the waiter pool with its own event.
  HQC NewWaiter(QHandle *qh, uint32_t getOptions, HEV *event) {
    HQC cell = NULL_HQC;
    EXPECT_EQ(xcsAllocateQuickCell(KAnchor()->WaiterPool, &cell), 0u);
    void *address = nullptr;
    EXPECT_EQ(xcsHQCtoPTRFn(cell, &address), 0u);
    GetWaiter *w = static_cast<GetWaiter *>(address);
    // Everything not set below must be zero, whatever the cell held before.
    std::memset(w, 0, sizeof *w);
    std::memcpy(w->StrucId, kqiWAITER_EYE, 4);
    w->Self = cell;
    // This is the state a waiter keeps until something wakes it, so finding it unchanged later
    // means the stop passed it by.
    w->State = lrcE_NO_MSG_AVAILABLE;
    w->GetOptions = getOptions;
    EXPECT_EQ(xcsCreateTypedEventSem(subpool_, xcsEVENT_DEFAULT_3, 0, event), 0u);
    // The waiter and the caller share one event: the stop posts it through the cell, the test
    // waits on its own copy of the handle and closes it.
    w->Event = *event;
    // The waiter lists belong to the queue and are changed under its object lock, here as in
    // QueueWithWaiterLists.
    EXPECT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    EXPECT_EQ(kqiLinkWaiter(qh, cell), 0u);
    EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    return cell;
  }
  GetWaiter *WaiterAt(HQC cell) {
    void *address = nullptr;
    xcsHQCtoPTRFn(cell, &address);
    return static_cast<GetWaiter *>(address);
  }
  QHandle *QueueWithWaiterLists(const std::string &name) {
    QHandle *qh = NewQueue(name);
    EXPECT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    EXPECT_EQ(kqiInitWaiters(qh), 0u);
    EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    // A stop skips queues that nobody has open for input or browse, so one opener is claimed for
    // the waiters to be considered.
    qh->Attributes.Local.InputOpenCount = 1;
    return qh;
  }
};

TEST_F(KernelStop, AQuiescingStopWakesOnlyTheWaitersThatAskedToFailAndAnImmediateOneWakesAll) {
  QHandle *qh = QueueWithWaiterLists("STOP.Q");
  HEV failing = NULL_HEV, staying = NULL_HEV;
  HQC a = NewWaiter(qh, kqiGMO_FAIL_IF_QUIESCING, &failing);
  HQC b = NewWaiter(qh, 0, &staying);

  int32_t compCode = -1, reason = -1;
  // The second argument selects the kind of stop: 0 quiesces and 1 is immediate. A woken waiter's
  // state holds the public reason in its low half, 0x0871 or 2161 for the first and 0x0872 or 2162
  // for the second.
  EXPECT_EQ(kpiStop(&context_, 0, &compCode, &reason), 0u);
  EXPECT_EQ(compCode, 0) << reason;
  EXPECT_EQ(WaiterAt(a)->State, 0x20800871u);
  // A timeout of 0 only polls: 0 means the event was posted, and 0x10806020 that it was not.
  EXPECT_EQ(xcsWaitEventSem(failing, 0), 0u) << "posted";
  EXPECT_EQ(WaiterAt(b)->State, lrcE_NO_MSG_AVAILABLE);
  EXPECT_EQ(xcsWaitEventSem(staying, 0), 0x10806020u) << "not posted";

  EXPECT_EQ(kpiStop(&context_, 1, &compCode, &reason), 0u);
  // Waking does not take a waiter off the list, so the second stop reaches it again and replaces
  // the earlier reason.
  EXPECT_EQ(WaiterAt(a)->State, 0x20800872u);
  EXPECT_EQ(WaiterAt(b)->State, 0x20800872u);
  EXPECT_EQ(xcsWaitEventSem(staying, 0), 0u);
  // Stage 0 means that no change of the list was left half done.
  EXPECT_EQ(kqiLiveQueue(qh)->Getters.Intent.Stage, 0u);
  xcsCloseEventSem(failing);
  xcsCloseEventSem(staying);
}

TEST_F(KernelStop, AQueueWithoutInputOpenersOrBrowsersIsNotWoken) {
  QHandle *qh = QueueWithWaiterLists("QUIET.Q");
  qh->Attributes.Local.InputOpenCount = 0;
  HEV event = NULL_HEV;
  HQC a = NewWaiter(qh, 0, &event);
  int32_t compCode = -1, reason = -1;
  EXPECT_EQ(kpiStop(&context_, 2, &compCode, &reason), 0u);
  EXPECT_EQ(WaiterAt(a)->State, lrcE_NO_MSG_AVAILABLE);
  xcsCloseEventSem(event);
}

TEST_F(KernelStop, TheQueueListIsCopiedWholeInListOrder) {
  std::vector<QHandle *> queues;
  // Queues join the list as their waiter lists are built, so creation order is the order expected
  // in the array.
  for (int i = 0; i < 120; ++i) queues.push_back(QueueWithWaiterLists("MANY." + std::to_string(i)));
  HSHMEMB *array = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(kqiSetupStop(KAnchor(), &array, &count), 0u);
  ASSERT_EQ(count, 120u);
  for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(xstEqualHSHMEMB(array[i], queues[i]->Self)) << i;
  // The array passes to the caller, who frees it under the kernel's component. The second call
  // shows that the set-up can be repeated after that.
  xcsFreeMem(kqiCOMPONENT, array);
  ASSERT_EQ(kqiSetupStop(KAnchor(), &array, &count), 0u);
  xcsFreeMem(kqiCOMPONENT, array);
}

}  // namespace
