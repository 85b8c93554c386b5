// Close: close options on predefined and dynamic queues, the deletion of temporary and
// permanent dynamic queues and what other handles and their waiters see, delete authority,
// the warnings of a close in the middle of a logical message or group, distribution lists,
// the close trigger, and disconnect closing what is left.
#include <gtest/gtest.h>

#include "../objects_fixture.h"
#include "event_semaphores.h"
#include "lqm/kernel/kernel_anchor.h"
#include "quick_cells.h"

namespace {

using kjmtest::Authority;
using kjmtest::Catalogue;
using kjmtest::Descriptor;
using kjmtest::Hooks;
using kjmtest::kInputShared;
using kjmtest::kOutput;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::Trimmed;

// Adds two helpers to the shared objects fixture: one makes a dynamic queue by opening its model,
// the other asks the catalogue whether a definition is still there. The tests use the second to
// tell a deleted definition from a queue block that lives on because a handle holds it.
class CloseObjects : public kjmtest::ObjectsTest {
 protected:
  // Opens the model for input: the creator's handle and the new queue.
  QHandle *OpenDynamic(const std::string &model, HQC *creator, std::string *name) {
    KJOD od = Descriptor(model);
    // The open turns this pattern into a full name and returns it in od.ObjectName, so callers
    // must go on with *name and not with the model's name.
    kqaSetCharField(od.DynamicQName, 48, "DYN.*");
    // An ASSERT macro cannot be used in a method that returns a value. After a failed open the
    // method can end with nullptr, which callers have to check before they use the queue.
    EXPECT_EQ(Open(&od, kInputShared, creator), (Outcome{0, 0}));
    *name = Trimmed(od.ObjectName);
    ObjectHandle *h = kqiHandleAddress(*creator);
    return h != nullptr ? static_cast<QHandle *>(zutFromLocalAddress(h->QueueBlock)) : nullptr;
  }
  bool Exists(const std::string &name) {
    HSHMEMB found = NULL_HSHMEMB;
    // Every return code but 0 counts as absent, so a lookup that fails for another reason also
    // reads as a queue that is gone.
    return apiEnquireObject(&context_, Padded(name).data(), apiOT_QUEUE, nullptr, &found, 0) == 0;
  }
};

TEST_F(CloseObjects, ADeleteOptionOnAPredefinedQueueIsRefusedAndTheHandleStays) {
  QHandle *q = DefineLocal("Q1");
  HQC h = NULL_HQC;
  ASSERT_EQ(Open("Q1", kOutput, &h), (Outcome{0, 0}));
  // A successful close sets the caller's handle to null, so a copy is needed to show that a
  // refused one left it untouched.
  const HQC kept = h;
  for (int32_t options : {kqiCO_DELETE, kqiCO_DELETE_PURGE}) {
    EXPECT_EQ(Close(&h, options), (Outcome{2, 2045}));
    EXPECT_TRUE(xstEqualHQC(h, kept));
    EXPECT_NE(kqiHandleAddress(h), nullptr);
    // The refusal has to come before any count is lowered; otherwise the real close at the end
    // would lower it twice.
    EXPECT_EQ(q->Attributes.Local.OutputOpenCount, 1);
    EXPECT_TRUE(NoLocksHeld()) << "a refusal gives back both locks";
  }
  int32_t count = 0;
  EXPECT_EQ(Close(&h, 0, &count), (Outcome{0, 0}));
  // The count is the number of queue handles the close went through: 1 for a plain queue, 2 for a
  // distribution list of two.
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(xstIsNullHQC(h));
  EXPECT_TRUE(Exists("Q1"));
}

// Deletion takes two steps. The creator's close removes the definition and wakes the waiters; the
// queue itself is discarded only when the last handle lets go of it.
TEST_F(CloseObjects, TheCreatorsCloseDeletesATemporaryDynamicQueueAndOtherHandlesGet2052) {
  DefineModel("MODEL.TEMP", kqaDK_TEMPORARY_DYNAMIC);
  HQC creator = NULL_HQC, other = NULL_HQC;
  std::string name;
  QHandle *dynamic = OpenDynamic("MODEL.TEMP", &creator, &name);
  ASSERT_NE(dynamic, nullptr);
  // The second handle is opened by the generated name, so it is an ordinary handle on the same
  // queue and keeps the queue in being after the creator has gone.
  ASSERT_EQ(Open(name, kInputShared, &other), (Outcome{0, 0}));
  ObjectHandle *otherHandle = kqiHandleAddress(other);

  // A getter of the other handle waits on the queue.
  KernelAnchor *anchor = KAnchor();
  HQC waiterCell = NULL_HQC;
  HEV event = NULL_HEV;
  ASSERT_EQ(xcsAllocateQuickCell(anchor->WaiterPool, &waiterCell), 0u);
  ASSERT_EQ(xcsCreateTypedEventSem(subpool_, xcsEVENT_DEFAULT_3, 0, &event), 0u);
  void *cell = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(waiterCell, &cell), 0u);
  GetWaiter *waiter = static_cast<GetWaiter *>(cell);
  // The record is filled by hand in place of a blocked get. State starts as "no message
  // available", so the change to krcE_Q_DELETED seen later can only come from the creator's close.
  std::memcpy(waiter->StrucId, kqiWAITER_EYE, 4);
  waiter->Self = waiterCell;
  waiter->Handle = other;
  waiter->Event = event;
  waiter->State = lrcE_NO_MSG_AVAILABLE;
  // The waiter is linked under the queue's object lock, and the lock is given back before the
  // close, so that the later check for held locks sees only what the close left.
  ASSERT_EQ(apiLockQHandle(&context_, dynamic->Self, apiLOCK_OBJECT), 0u);
  ASSERT_EQ(kqiLinkWaiter(dynamic, waiterCell), 0u);
  ASSERT_EQ(apiUnlockQHandle(&context_, dynamic->Self, apiLOCK_OBJECT), 0u);

  // No delete option is given: for a temporary dynamic queue the creator's plain close is enough.
  ASSERT_EQ(Close(&creator), (Outcome{0, 0}));
  EXPECT_TRUE(xstIsNullHQC(creator));
  EXPECT_FALSE(Exists(name)) << "the definition is gone at once";
  EXPECT_EQ(Catalogue().Count("apiDeleteDynamicQueue"), 1u);
  EXPECT_EQ(Catalogue().Count("apiDeleteZombieQueue"), 0u) << "still held by the other handle";
  EXPECT_EQ(waiter->State, krcE_Q_DELETED);
  // A timeout of 0 does not block, so a return of 0 means the event had already been posted by the
  // close.
  EXPECT_EQ(xcsWaitEventSem(event, 0), 0u) << "the waiter was woken";
  KJMD md{};
  // Both directions are checked, although this handle was opened for input only: the deleted queue
  // is reported for a put as well as for a get.
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, otherHandle, &md, kqiPATH_PUT), krcE_Q_DELETED);
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, otherHandle, &md, kqiPATH_GET), krcE_Q_DELETED);
  EXPECT_TRUE(NoLocksHeld());

  // The last handle's close discards the queue, and its own waiter goes with it.
  ASSERT_EQ(Close(&other), (Outcome{0, 0}));
  EXPECT_EQ(Catalogue().Count("apiDeleteZombieQueue"), 1u);
  EXPECT_TRUE(NoLocksHeld());
  // The test made the semaphore and took the cell from the pool itself, so it gives both back, and
  // only after the last close, when the queue that linked the cell has been discarded.
  xcsCloseEventSem(event);
  xcsFreeQuickCell(anchor->WaiterPool, waiterCell);
}

TEST_F(CloseObjects, APermanentDynamicQueueIsDeletedOnlyWhenEmptyUnlessPurged) {
  DefineModel("MODEL.PERM", kqaDK_PERMANENT_DYNAMIC);
  HQC h = NULL_HQC;
  std::string name;
  QHandle *dynamic = OpenDynamic("MODEL.PERM", &h, &name);
  ASSERT_NE(dynamic, nullptr);
  // The depth is written straight into the attributes; no message is put. The close decides from
  // this number alone, so 3 is enough to make the queue count as not empty.
  dynamic->Attributes.Local.CurrentDepth = 3;
  const HQC kept = h;
  EXPECT_EQ(Close(&h, kqiCO_DELETE), (Outcome{2, 2055}));
  EXPECT_TRUE(xstEqualHQC(h, kept));
  EXPECT_TRUE(Exists(name));
  EXPECT_TRUE(NoLocksHeld());
  // Uncommitted work on it refuses even the purge.
  dynamic->Attributes.Local.StoreWord1 = 1;
  EXPECT_EQ(Close(&h, kqiCO_DELETE_PURGE), (Outcome{2, 2055}));
  dynamic->Attributes.Local.StoreWord1 = 0;
  // The depth is still 3 here and only the store word is back to 0, so this success shows that the
  // purge passes over the depth but not over uncommitted work.
  EXPECT_EQ(Close(&h, kqiCO_DELETE_PURGE), (Outcome{0, 0}));
  EXPECT_TRUE(xstIsNullHQC(h));
  EXPECT_FALSE(Exists(name));
  // This was the only handle, so the definition and the queue go in the same close, unlike the
  // temporary queue that another handle still held.
  EXPECT_EQ(Catalogue().Count("apiDeleteZombieQueue"), 1u);

  // Closed without options it stays: permanent means it outlives its creator's handle.
  std::string kept2;
  dynamic = OpenDynamic("MODEL.PERM", &h, &kept2);
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  EXPECT_TRUE(Exists(kept2));
  EXPECT_EQ(kqiLiveQueue(dynamic)->PathRefCount, 0);
}

TEST_F(CloseObjects, ADepthNotYetCountedIsLearntByLoadingTheQueueOnce) {
  DefineModel("MODEL.PERM", kqaDK_PERMANENT_DYNAMIC);
  HQC h = NULL_HQC;
  std::string name;
  QHandle *dynamic = OpenDynamic("MODEL.PERM", &h, &name);
  ASSERT_NE(dynamic, nullptr);
  // A depth of -1 cannot be judged as empty or not empty, so the delete has to load the queue
  // first. The fake load then answers 0, which allows the deletion.
  dynamic->Attributes.Local.CurrentDepth = -1;
  Catalogue().depthOnLoad = 0;
  // The counts are taken as a starting point because the open may already have loaded the queue;
  // only the difference belongs to the close.
  const size_t loads = Catalogue().Count("apiLoadQueue"), unloads = Catalogue().Count("apiUnloadQueue");
  EXPECT_EQ(Close(&h, kqiCO_DELETE), (Outcome{0, 0}));
  EXPECT_EQ(Catalogue().Count("apiLoadQueue"), loads + 1);
  EXPECT_EQ(Catalogue().Count("apiUnloadQueue"), unloads + 1) << "unloaded by the decision, not again by the close";
  EXPECT_FALSE(Exists(name));
}

TEST_F(CloseObjects, DeletingAnotherUsersPermanentDynamicQueueNeedsDeleteAuthority) {
  DefineModel("MODEL.PERM", kqaDK_PERMANENT_DYNAMIC);
  HQC creator = NULL_HQC, other = NULL_HQC;
  std::string name;
  QHandle *dynamic = OpenDynamic("MODEL.PERM", &creator, &name);
  ASSERT_NE(dynamic, nullptr);
  // The creator's handle is closed first, so the deletion is asked through a handle that did not
  // create the queue and the authority check applies.
  ASSERT_EQ(Close(&creator), (Outcome{0, 0}));
  ASSERT_EQ(Open(name, kOutput, &other), (Outcome{0, 0}));
  Authority().Refuse("tester", name, 0x20000);
  // The opens recorded paths of their own. With the list cleared, the last entry must come from
  // the close.
  Authority().paths.clear();
  EXPECT_EQ(Close(&other, kqiCO_DELETE), (Outcome{2, 2035}));
  EXPECT_NE(kqiHandleAddress(other), nullptr);
  EXPECT_TRUE(Exists(name));
  EXPECT_EQ(Authority().paths.back(), "queues/DYN!0000000000000001") << "the queue's directory, not a cut name";
  ASSERT_FALSE(Hooks().events.empty());
  const EventRecord &e = Hooks().events.back();
  EXPECT_EQ(e.Reason, 2035);
  EXPECT_EQ(e.ReasonQualifier, 3);
  EXPECT_EQ(Trimmed(e.UserIdentifier, 12), "tester");
  EXPECT_EQ(Trimmed(e.ObjectName), name);
  EXPECT_TRUE(NoLocksHeld());
  // The refusal is still in force, yet a close without options succeeds: only the deletion needs
  // the authority.
  EXPECT_EQ(Close(&other), (Outcome{0, 0}));
  EXPECT_TRUE(Exists(name));
}

TEST_F(CloseObjects, AHandleClosedInTheMiddleOfALogicalMessageOrGroupIsClosedWithAWarning) {
  DefineLocal("Q1");
  // The first two columns set the get side, the next two the put side. With option 0x8000 on the
  // same side, state 0x2 gives 2242 and state 0x8 gives 2241. When both sides are unfinished, as
  // in the fifth row, a single reason is returned, 2242. The last row has both states but neither
  // option, so no warning comes.
  const struct {
    uint32_t getOptions, getState;
    int32_t putOptions, putState;
    int32_t reason;
  } cases[] = {
      {0x8000, 0x2, 0, 0, 2242},      {0x8000, 0x8, 0, 0, 2241},      {0, 0, 0x8000, 0x2, 2242},
      {0, 0, 0x8000, 0x8, 2241},      {0x8000, 0x2, 0x8000, 0x8, 2242}, {0x0, 0x2, 0, 0x8, 0},  // not in logical order
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    HQC h = NULL_HQC;
    ASSERT_EQ(Open("Q1", kInputShared | kOutput, &h), (Outcome{0, 0}));
    ObjectHandle *handle = kqiHandleAddress(h);
    // The state is written into the handle directly, which spares the test from getting and
    // putting half a group for each row.
    handle->Get.LastGetOptions = c.getOptions;
    handle->Get.State = c.getState;
    handle->Put.LastPutOptions = c.putOptions;
    handle->Put.State = c.putState;
    EXPECT_EQ(Close(&h), (Outcome{c.reason != 0 ? 1 : 0, c.reason}));
    EXPECT_TRUE(xstIsNullHQC(h)) << "a warning still closes";
  }
}

TEST_F(CloseObjects, ADistributionListIsClosedWholeAndOnlyWithoutOptions) {
  DefineLocal("Q1");
  DefineLocal("Q2");
  KJOD od = Descriptor("");
  KJOR records[2];
  KJRR responses[2];
  kqaSetCharField(records[0].ObjectName, 48, "Q1");
  kqaSetCharField(records[1].ObjectName, 48, "Q2");
  for (KJOR &r : records) kqaSetCharField(r.ObjectQMgrName, 48, "");
  od.RecsPresent = 2;
  HQC h = NULL_HQC;
  ASSERT_EQ(OpenList(&od, kOutput, &h, nullptr, records, responses), (Outcome{0, 0}));
  // The list handle is still open after this refusal, which the successful close that follows
  // depends on.
  EXPECT_EQ(Close(&h, kqiCO_DELETE), (Outcome{2, 2045}));
  int32_t count = 0;
  EXPECT_EQ(Close(&h, 0, &count), (Outcome{0, 0}));
  EXPECT_EQ(count, 2);
}

TEST_F(CloseObjects, ADistributionListMemberThatFailsToCloseStaysAloneAndTheOthersGo) {
  QHandle *queues[3] = {DefineLocal("Q1"), DefineLocal("Q2"), DefineLocal("Q3")};
  KJOD od = Descriptor("");
  KJOR records[3];
  KJRR responses[3];
  for (int i = 0; i < 3; ++i) {
    kqaSetCharField(records[i].ObjectName, 48, ("Q" + std::to_string(i + 1)).c_str());
    kqaSetCharField(records[i].ObjectQMgrName, 48, "");
  }
  od.RecsPresent = 3;
  HQC h = NULL_HQC;
  ASSERT_EQ(OpenList(&od, kOutput, &h, nullptr, records, responses), (Outcome{0, 0}));
  // The second queue's lock fails: an intent record that cannot be trusted stops it.
  kqiLiveQueue(queues[1])->Magic.Operation = kqiMAGIC_RECOVERING;
  ExpectFfst("KN031001");
  int32_t count = 0;
  EXPECT_EQ(Close(&h, 0, &count), (Outcome{2, static_cast<int32_t>(xecSTOP_ALL)}));
  // The count includes the member that failed: three were tried, though only two were closed.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(kqiLiveQueue(queues[0])->PathRefCount, 0);
  EXPECT_EQ(kqiLiveQueue(queues[1])->PathRefCount, 1);
  EXPECT_EQ(kqiLiveQueue(queues[2])->PathRefCount, 0);
  std::vector<HQC> left;
  // The callback returns true to carry on, so the walk collects each handle still on the
  // connection's list.
  kqiListWalk(0, &connection_->Handles, [&](HQC at, void *) {
    left.push_back(at);
    return true;
  });
  ASSERT_EQ(left.size(), 1u);
  ObjectHandle *survivor = kqiHandleAddress(left[0]);
  EXPECT_EQ(Trimmed(survivor->ObjectName), "Q2");
  EXPECT_EQ(zutFromLocalAddress(survivor->NextInList), nullptr) << "its successors are freed: it links to none";
  EXPECT_TRUE(NoLocksHeld());
  HQC again = left[0];
  // The survivor can be closed by its own address, without the list it was opened in, and this
  // takes the count of Q2 from 1 to 0.
  EXPECT_EQ(Close(&again), (Outcome{0, 0}));
  EXPECT_EQ(kqiLiveQueue(queues[1])->PathRefCount, 0);
}

TEST_F(CloseObjects, TheLastInputCloseOfATriggeredQueueEvaluatesTheCloseTrigger) {
  QHandle *q = DefineLocal("TRIGGERED.Q");
  // Two readers and one writer are opened. Closing the writer and then the first reader leaves one
  // input handle; only the close that takes the input handles from 1 to 0 evaluates the trigger.
  q->Attributes.Local.TriggerEnabled = 1;
  HQC reader = NULL_HQC, second = NULL_HQC, writer = NULL_HQC;
  ASSERT_EQ(Open("TRIGGERED.Q", kInputShared, &reader), (Outcome{0, 0}));
  ASSERT_EQ(Open("TRIGGERED.Q", kInputShared, &second), (Outcome{0, 0}));
  ASSERT_EQ(Open("TRIGGERED.Q", kOutput, &writer), (Outcome{0, 0}));
  EXPECT_EQ(Close(&writer), (Outcome{0, 0}));
  EXPECT_EQ(Close(&reader), (Outcome{0, 0}));
  EXPECT_TRUE(Hooks().closeTriggers.empty()) << "neither an output close nor a reader that is not the last";
  EXPECT_EQ(Close(&second), (Outcome{0, 0}));
  EXPECT_EQ(Hooks().closeTriggers, std::vector<std::string>{"TRIGGERED.Q"});
}

TEST_F(CloseObjects, DisconnectClosesTheHandlesLeftAndTheirTemporaryQueuesGo) {
  DefineModel("MODEL.TEMP", kqaDK_TEMPORARY_DYNAMIC);
  QHandle *q = DefineLocal("Q1");
  HQC h = NULL_HQC, plain = NULL_HQC;
  std::string name;
  ASSERT_NE(OpenDynamic("MODEL.TEMP", &h, &name), nullptr);
  ASSERT_EQ(Open("Q1", kOutput, &plain), (Outcome{0, 0}));
  // Neither handle was closed by the test. Disconnect has to run the full close for both: the
  // temporary queue is deleted with its creator's handle, and Q1 loses its output count and its
  // path reference.
  EXPECT_EQ(kjmtest::Disconnect(&context_, &hconn_), 0u);
  EXPECT_FALSE(Exists(name));
  EXPECT_EQ(Catalogue().Count("apiDeleteZombieQueue"), 1u);
  EXPECT_EQ(q->Attributes.Local.OutputOpenCount, 0);
  EXPECT_EQ(kqiLiveQueue(q)->PathRefCount, 0);
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(CloseObjects, ACloseOfWhatIsNoHandleChangesNothing) {
  DefineLocal("Q1");
  HQC h = NULL_HQC;
  ASSERT_EQ(Open("Q1", kOutput, &h), (Outcome{0, 0}));
  // The close below sets h to null, so the copy is what still names the freed handle.
  HQC stale = h;
  ASSERT_EQ(Close(&h), (Outcome{0, 0}));
  ExpectFfst("KN097001");
  // Starting from -1 shows that the close really writes the count, even when it closed nothing.
  // The caller gets 0 and 0, and the fault is told only in the report expected above.
  int32_t count = -1;
  EXPECT_EQ(Close(&stale, 0, &count), (Outcome{0, 0}));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(xstIsNullHQC(stale)) << "the caller's handle is left as it was";
}

}  // namespace
