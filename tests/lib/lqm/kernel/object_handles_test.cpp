// Object handles: allocation, the handle list, freeing, a death inside the list, and what
// disconnect gives back of the handles a connection still holds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "../kernel_fixture.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::KernelTest;
using kjmtest::Padded;

class ObjectHandles : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    connection_ = ConnectHere(&hconn_);
    ASSERT_NE(connection_, nullptr);
  }
  // Reports a null handle but still returns it, since a fatal assertion cannot be used in a
  // function that returns a value. Tests that go on to use the handle will meet the null.
  HQC Allocate(KernelConnection *c, const std::string &name) {
    const HQC h = kjmtest::AllocateHandle(c, name);
    EXPECT_FALSE(xstIsNullHQC(h));
    return h;
  }
  // Walks the connection's handles from first to last and checks the backward links on the way, so
  // each call proves both directions of the list. It also expects no list change to be under way
  // (intent stage 0).
  std::vector<HQC> OnList(KernelConnection *c) {
    std::vector<HQC> out;
    HQC previous = c->Handles.Sentinel;
    EXPECT_EQ(c->Handles.Intent.Stage, 0u);
    EXPECT_EQ(kqiListWalk(0, &c->Handles, [&](HQC at, void *cell) {
                const ObjectHandle *h = static_cast<ObjectHandle *>(cell);
                EXPECT_EQ(h->Link.Kind, 2u);
                EXPECT_TRUE(xstEqualHQC(h->Link.Prev, previous)) << "linked back to its predecessor";
                out.push_back(at);
                previous = at;
                return true;
              }),
              0u);
    // Closes the ring: the sentinel must point back to the last handle met. On an empty list
    // previous is still the sentinel, which must then point to itself.
    void *sentinel = nullptr;
    xcsHQCtoPTRFn(c->Handles.Sentinel, &sentinel);
    EXPECT_TRUE(xstEqualHQC(lcsLinksOf(sentinel, 8)->Prev, previous)) << "the sentinel's previous is the last";
    return out;
  }
  HQC hconn_ = NULL_HQC;
  KernelConnection *connection_ = nullptr;
};

TEST_F(ObjectHandles, AFreshHandleIsClosedWithAnUnusedPathAndTheLocalQueueManagerInItsReplyToCache) {
  HQC a = Allocate(connection_, "SOME.QUEUE");
  ObjectHandle *h = kqiHandleAddress(a);
  ASSERT_NE(h, nullptr);
  // A handle counts as closed from its allocation until an open succeeds.
  EXPECT_EQ(h->Closed, 1);
  EXPECT_EQ(h->ObjectType, kqiOT_QUEUE);
  EXPECT_EQ(std::string(h->ObjectName, 48), Padded("SOME.QUEUE"));
  // Each path step must be recognisable and know its own position before use, while none is in use
  // or refers to a queue.
  for (int32_t i = 0; i < kqiPATH_LENGTH; ++i) {
    EXPECT_EQ(std::memcmp(h->Path[i].StrucId, "KQPE", 4), 0);
    EXPECT_EQ(h->Path[i].InUse, 0);
    EXPECT_EQ(h->Path[i].Index, i);
    EXPECT_EQ(h->Path[i].Queue.Set.Valid, 0u);
  }
  EXPECT_EQ(std::string(h->ReplyToCache[0], 48), Padded(""));
  EXPECT_EQ(std::string(h->ReplyToCache[2], 48), Padded(kjmtest::kQueueManager));
  EXPECT_TRUE(xstIsNullHQC(h->BrowseCursor));
  EXPECT_EQ(h->Put.NextSequence, 1);
  EXPECT_EQ(h->Get.NextSequence, 1);
  EXPECT_EQ(h->Cluster.DefPriority, -1);
  EXPECT_EQ(h->Cluster.DefPersistence, -1);
  EXPECT_TRUE(xstEqualHQC(h->Self, a));
}

TEST_F(ObjectHandles, HandlesJoinTheTailAndFreeingTheMiddleOneJoinsItsNeighbours) {
  HQC a = Allocate(connection_, "A"), b = Allocate(connection_, "B"), c = Allocate(connection_, "C");
  EXPECT_EQ(OnList(connection_).size(), 3u);
  EXPECT_TRUE(xstEqualHQC(OnList(connection_).front(), a)) << "the first allocated is met first";
  // The address is taken before the free, because kqiHandleAddress gives null for b afterwards.
  // The test then reads the released block to see its marks: the changed eyecatcher and a link
  // kind of 0 where listed handles have 2.
  ObjectHandle *middle = kqiHandleAddress(b);
  EXPECT_EQ(kqiFreeObjectHandle(connection_, b), 0u);
  EXPECT_EQ(std::memcmp(middle->StrucId, "?HOB", 4), 0);
  EXPECT_EQ(middle->Link.Kind, 0u);
  const std::vector<HQC> left = OnList(connection_);
  ASSERT_EQ(left.size(), 2u);
  // A, B, C without B leaves A, C. OnList has also checked that C now points back to A.
  EXPECT_TRUE(xstEqualHQC(left[0], a) && xstEqualHQC(left[1], c));
  EXPECT_EQ(kqiHandleAddress(b), nullptr);
}

// argv: root, crash point. Connects, allocates a handle, and dies inside the handle list.
KJM_CHILD(handle_list_death) {
  // Set before any allocation, because with the insert point the child already dies while FIRST
  // joins the list.
  setenv("KJM_CRASH_POINT", argv[2], 1);
  DapContext context{};
  HQC hconn = NULL_HQC;
  KernelConnection *c = kjmtest::JoinAndConnect(argv, &context, &hconn);
  if (c == nullptr) return 11;
  if (xstIsNullHQC(kjmtest::AllocateHandle(c, "FIRST"))) return 12;
  const HQC second = kjmtest::AllocateHandle(c, "SECOND");
  if (xstIsNullHQC(second)) return 13;
  // Reached only with the remove point. Both handles are then on the list, and the death comes
  // while SECOND is being taken off.
  kqiFreeObjectHandle(c, second);
  // Coming this far means that the crash point was never met; the parent then sees an exit code
  // and not a signal.
  return 14;
}

TEST_F(ObjectHandles, ADeathInsideAHandleListIsUndoneOrCompletedByTheNextAllocation) {
  // argv point, and the handles that stay on the dead connection's list.
  const std::pair<const char *, std::vector<std::string>> cases[] = {
      {"kernel-list-insert-linked-093", {}},
      {"kernel-list-remove-unlinked-092", {"FIRST"}},
  };
  for (const auto &[point, staying] : cases) {
    SCOPED_TRACE(point);
    Child child = Child::Start("handle_list_death", {root(), point});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    std::vector<KernelConnection *> listed;
    ASSERT_TRUE(kjmtest::ConnectionsOnList(KAnchor(), &listed));
    // The child connected last, so its connection is expected at the end; the next check rules out
    // the test's own.
    KernelConnection *dead = listed.back();
    ASSERT_NE(dead, connection_);
    // Both deaths leave the same intent, so the repair takes one handle off in either case: FIRST,
    // which was half inserted, or SECOND, which was half removed.
    EXPECT_EQ(dead->Handles.Intent.Stage, kqiINTENT_REMOVE);
    // The connection's next allocation repairs the list first.
    HQC next = Allocate(dead, "NEXT");
    // OnList also shows that the repair has cleared the intent and mended the backward links.
    std::vector<std::string> names;
    for (HQC h : OnList(dead)) names.push_back(std::string(kqiHandleAddress(h)->ObjectName, 48));
    std::vector<std::string> expected;
    for (const std::string &s : staying) expected.push_back(Padded(s));
    // The new handle goes last: the insert case ends as NEXT alone, the remove case as FIRST,
    // NEXT.
    expected.push_back(Padded("NEXT"));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(kqiFreeObjectHandle(dead, next), 0u);
  }
}

TEST_F(ObjectHandles, DisconnectGivesBackTheOpenStateAndPathStepsOfTheHandlesLeft) {
  QHandle *qh = NewQueue("HELD.Q");
  HQC a = Allocate(connection_, "HELD.Q");
  HQC b = Allocate(connection_, "NEVER.OPENED");
  ObjectHandle *h = kqiHandleAddress(a);
  // The open is built by hand from the kernel's own steps, with the queue's object lock held while
  // its counts and states change.
  ASSERT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(kqiIncOpenCountByMagic(connection_, h, &h->Path[0], qh), 0u);
  h->Queue = qh->Self;
  EXPECT_EQ(kqiSetOpenStateByMagic(connection_, h, qh, kqiOO_INPUT_SHARED | kqiOO_BROWSE), 0u);
  h->Closed = 0;
  ASSERT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  EXPECT_EQ(lq->PathRefCount, 1);
  EXPECT_EQ(qh->Attributes.Local.InputOpenCount, 1);

  // Both addresses are fetched before the disconnect, since freed handles can no longer be looked
  // up. The second handle never had a queue, so disconnect must also cope with one that has
  // nothing to give back.
  ObjectHandle *never = kqiHandleAddress(b);
  EXPECT_EQ(kjmtest::Disconnect(&context_, &hconn_), 0u);
  EXPECT_EQ(lq->PathRefCount, 0);
  EXPECT_EQ(qh->Attributes.Local.InputOpenCount, 0);
  EXPECT_EQ(lq->BrowseCount, 0);
  EXPECT_EQ(lq->InputState, kqiINPUT_NONE);
  EXPECT_EQ(std::memcmp(h->StrucId, "?HOB", 4), 0);
  EXPECT_EQ(std::memcmp(never->StrucId, "?HOB", 4), 0);
  // No counted change may be left recorded as unfinished on the queue.
  EXPECT_EQ(lq->Magic.Operation, 0);
}

}  // namespace
