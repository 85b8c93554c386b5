// The intent record of a queue's open counts and open state: the four operations, their
// recovery by the next queue lock, a process killed at every store, and the queue list.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "../kernel_fixture.h"

namespace {

using kjmtest::Child;
using kjmtest::KernelTest;
using kjmtest::Padded;
using kjmtest::Persistence;

class CrashSafeUpdates : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    connection_ = ConnectHere(&hconn_);
    ASSERT_NE(connection_, nullptr);
    qh_ = NewQueue("COUNTED.Q");
    lq_ = kqiLiveQueue(qh_);
    hobj_ = kjmtest::AllocateHandle(connection_, "COUNTED.Q");
    handle_ = kqiHandleAddress(hobj_);
    ASSERT_NE(handle_, nullptr);
  }
  void Lock() { ASSERT_EQ(apiLockQHandle(&context_, qh_->Self, apiLOCK_OBJECT), 0u); }
  void Unlock() { ASSERT_EQ(apiUnlockQHandle(&context_, qh_->Self, apiLOCK_OBJECT), 0u); }
  struct Counts {
    int32_t input, output, browse, state, options;
    bool operator==(const Counts &) const = default;
  };
  Counts Now() const {
    return {qh_->Attributes.Local.InputOpenCount, qh_->Attributes.Local.OutputOpenCount, lq_->BrowseCount,
            lq_->InputState, handle_->OpenOptions};
  }

  HQC hconn_ = NULL_HQC, hobj_ = NULL_HQC;
  KernelConnection *connection_ = nullptr;
  ObjectHandle *handle_ = nullptr;
  QHandle *qh_ = nullptr;
  KernelLiveQueue *lq_ = nullptr;
};

TEST_F(CrashSafeUpdates, AnOpenForSharedInputAndBrowseCountsBothAndSetsSharedInput) {
  Lock();
  EXPECT_EQ(kqiSetOpenStateByMagic(connection_, handle_, qh_, kqiOO_INPUT_SHARED | kqiOO_BROWSE), 0u);
  EXPECT_EQ(Now(), (Counts{1, 0, 1, kqiINPUT_SHARED, kqiOO_INPUT_SHARED | kqiOO_BROWSE}));
  EXPECT_EQ(kqiUnsetOpenStateByMagic(connection_, handle_, qh_), 0u);
  EXPECT_EQ(Now(), (Counts{0, 0, 0, kqiINPUT_NONE, 0}));
  EXPECT_EQ(kqiSetOpenStateByMagic(connection_, handle_, qh_, kqiOO_INPUT_EXCLUSIVE | kqiOO_OUTPUT), 0u);
  EXPECT_EQ(Now(), (Counts{1, 1, 0, kqiINPUT_EXCLUSIVE, kqiOO_INPUT_EXCLUSIVE | kqiOO_OUTPUT}));
  EXPECT_EQ(lq_->Magic.Operation, 0);
  Unlock();
}

TEST_F(CrashSafeUpdates, APathStepTakesAndGivesBackTheQueueWithItsElement) {
  Lock();
  QPathElement &e = handle_->Path[2];
  EXPECT_EQ(kqiIncOpenCountByMagic(connection_, handle_, &e, qh_), 0u);
  EXPECT_EQ(lq_->PathRefCount, 1);
  EXPECT_EQ(e.InUse, 1);
  EXPECT_TRUE(xstEqualHSHMEMB(e.Queue, qh_->Self));
  EXPECT_EQ(lq_->Magic.PathIndex, 2);
  EXPECT_EQ(kqiDecOpenCountByMagic(connection_, handle_, &e, qh_), 0u);
  EXPECT_EQ(lq_->PathRefCount, 0);
  EXPECT_EQ(e.InUse, 0);
  EXPECT_EQ(e.Queue.Set.Valid, 0u);
  Unlock();
}

TEST_F(CrashSafeUpdates, ALeftOverRecordIsCompletedOnceWhateverStoreItStoppedAtAndTwiceGivesTheSame) {
  Lock();
  EXPECT_EQ(kqiIncOpenCountByMagic(connection_, handle_, &handle_->Path[0], qh_), 0u);
  Unlock();
  // A record left with operation 1 after the count was already raised: recovery gives the same count.
  lq_->Magic.Operation = kqiMAGIC_INC_OPEN_COUNT;
  Lock();
  EXPECT_EQ(Persistence().recoveries, 1u);
  EXPECT_EQ(lq_->PathRefCount, 1);
  EXPECT_EQ(lq_->Magic.Operation, 0);
  Unlock();
  // Applied twice: still the same.
  lq_->Magic.Operation = kqiMAGIC_INC_OPEN_COUNT;
  EXPECT_EQ(kpiRecoverByMagic(&context_, qh_->Self), 0u);
  lq_->Magic.Operation = kqiMAGIC_INC_OPEN_COUNT;
  EXPECT_EQ(kpiRecoverByMagic(&context_, qh_->Self), 0u);
  EXPECT_EQ(lq_->PathRefCount, 1);
  EXPECT_EQ(handle_->Path[0].InUse, 1);
  // A record written but never armed is not applied.
  lq_->Magic.NewPathRefCount = 7;
  EXPECT_EQ(kpiRecoverByMagic(&context_, qh_->Self), 0u);
  EXPECT_EQ(lq_->PathRefCount, 1);
}

TEST_F(CrashSafeUpdates, ARecoveryThatDiedAndACorruptOperationStopTheQueueManager) {
  const std::pair<int32_t, const char *> cases[] = {{kqiMAGIC_RECOVERING, "KN031001"}, {42, "KN031002"}};
  for (const auto &[operation, probe] : cases) {
    SCOPED_TRACE(operation);
    lq_->Magic.Operation = operation;
    EXPECT_EQ(apiLockQHandle(&context_, qh_->Self, apiLOCK_OBJECT), static_cast<ReturnCode>(xecSTOP_ALL));
    EXPECT_EQ(lq_->Magic.Operation, 0) << "the record is cleared";
    Unlock();
    ExpectFfst(probe);
  }
}

// The states before and after one operation, and the crash points of its stores.
struct Operation {
  const char *name; // the points' middle word
  int32_t code;
  // What the child does first, so that the operation has something to change.
  int32_t prepared;
};

constexpr Operation kOperations[] = {
    {"inc", kqiMAGIC_INC_OPEN_COUNT, kqiMAGIC_NONE},
    {"dec", kqiMAGIC_DEC_OPEN_COUNT, kqiMAGIC_INC_OPEN_COUNT},
    {"set", kqiMAGIC_SET_OPEN_STATE, kqiMAGIC_NONE},
    {"unset", kqiMAGIC_UNSET_OPEN_STATE, kqiMAGIC_SET_OPEN_STATE},
};
constexpr int32_t kChildOptions = kqiOO_INPUT_SHARED | kqiOO_BROWSE | kqiOO_OUTPUT;

void Perform(int32_t operation, KernelConnection *c, ObjectHandle *h, QHandle *qh) {
  switch (operation) {
    case kqiMAGIC_INC_OPEN_COUNT: kqiIncOpenCountByMagic(c, h, &h->Path[1], qh); break;
    case kqiMAGIC_DEC_OPEN_COUNT: kqiDecOpenCountByMagic(c, h, &h->Path[1], qh); break;
    case kqiMAGIC_SET_OPEN_STATE: kqiSetOpenStateByMagic(c, h, qh, kChildOptions); break;
    case kqiMAGIC_UNSET_OPEN_STATE: kqiUnsetOpenStateByMagic(c, h, qh); break;
    default: break;
  }
}

// argv: root, crash point, operation, prepared operation. Opens a handle on COUNTED.Q, prepares
// and then performs the operation under the queue's lock; the armed point kills it.
KJM_CHILD(magic_operation) {
  setenv("KJM_CRASH_POINT", argv[2], 1);
  DapContext context{};
  HQC hconn = NULL_HQC;
  KernelConnection *c = kjmtest::JoinAndConnect(argv, &context, &hconn);
  HSHMEMB queue = NULL_HSHMEMB;
  if (c == nullptr || apiEnquireObject(&context, Padded("COUNTED.Q").data(), apiOT_LOCAL_QUEUE, nullptr, &queue, 0) != 0)
    return 11;
  ObjectHandle *h = kqiHandleAddress(kjmtest::AllocateHandle(c, "COUNTED.Q"));
  if (h == nullptr) return 12;
  void *address = nullptr;
  xcsHSHMEMBtoPTRFn(&queue, &address);
  QHandle *qh = static_cast<QHandle *>(address);
  if (apiLockQHandle(&context, queue, apiLOCK_OBJECT) != 0) return 13;
  Perform(std::atoi(argv[4]), c, h, qh);
  Perform(std::atoi(argv[3]), c, h, qh);
  return 14;
}

TEST_F(CrashSafeUpdates, AProcessKilledAtEachStoreOfARecordLeavesCountsTheNextQueueLockCompletes) {
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  const char *steps[] = {"recorded", "armed", "", "", "applied"};
  for (const Operation &op : kOperations) {
    // The third and fourth points are named by what the operation has just stored.
    const bool path = op.code == kqiMAGIC_INC_OPEN_COUNT || op.code == kqiMAGIC_DEC_OPEN_COUNT;
    steps[2] = path ? "element" : "counts";
    steps[3] = path ? "count" : "options";
    for (int s = 0; s < 5; ++s) {
      const std::string point = std::string("kernel-magic-") + op.name + "-" + steps[s];
      SCOPED_TRACE(point);
      const int32_t recoveriesBefore = static_cast<int32_t>(Persistence().recoveries);
      Child child = Child::Start("magic_operation",
                                 {root(), point, std::to_string(op.code), std::to_string(op.prepared)});
      const int status = child.Wait();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

      // The dead child's handle: the last on its connection, the last on the anchor's list.
      std::vector<KernelConnection *> listed;
      ASSERT_TRUE(kjmtest::ConnectionsOnList(KAnchor(), &listed));
      HQC last = NULL_HQC;
      kqiListWalk(0, &listed.back()->Handles, [&](HQC at, void *) {
        last = at;
        return true;
      });
      ObjectHandle *h = kqiHandleAddress(last);
      ASSERT_NE(h, nullptr);
      Lock();
      EXPECT_EQ(static_cast<int32_t>(Persistence().recoveries), recoveriesBefore + (s == 0 ? 0 : 1));
      EXPECT_EQ(lq_->Magic.Operation, 0);
      const bool done = s > 0;  // armed: completed; only recorded: as if never begun
      const bool holds = op.code == kqiMAGIC_INC_OPEN_COUNT ? done
                         : op.code == kqiMAGIC_DEC_OPEN_COUNT ? !done
                                                               : false;
      if (path) {
        EXPECT_EQ(lq_->PathRefCount, holds ? 1 : 0);
        EXPECT_EQ(h->Path[1].InUse, holds ? 1 : 0);
        EXPECT_EQ(h->Path[1].Queue.Set.Valid != 0, holds);
      } else {
        const bool open = op.code == kqiMAGIC_SET_OPEN_STATE ? done : !done;
        EXPECT_EQ(Now().input, open ? 1 : 0);
        EXPECT_EQ(Now().output, open ? 1 : 0);
        EXPECT_EQ(Now().browse, open ? 1 : 0);
        EXPECT_EQ(Now().state, open ? kqiINPUT_SHARED : kqiINPUT_NONE);
        EXPECT_EQ(h->OpenOptions, open ? kChildOptions : 0);
      }
      // Leave the queue as the next case expects it: nothing held, nothing open.
      lq_->PathRefCount = 0;
      qh_->Attributes.Local.InputOpenCount = qh_->Attributes.Local.OutputOpenCount = 0;
      lq_->BrowseCount = 0;
      lq_->InputState = 0;
      Unlock();
    }
  }
}

TEST_F(CrashSafeUpdates, AQueueIsLinkedOnTheQueueListAndUnlinkingAQueueWithoutAnEntryChangesNothing) {
  Lock();
  EXPECT_EQ(kqiUnlinkByMagic(qh_), 0u);
  EXPECT_EQ(lq_->WaiterState, 0u) << "nothing to unlink";
  EXPECT_EQ(kqiLinkByMagic(qh_), 0u);
  EXPECT_EQ(lq_->WaiterState, kqiWAITERS_LISTED);
  void *cell = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(lq_->QueueEntry, &cell), 0u);
  QueueListEntry *entry = static_cast<QueueListEntry *>(cell);
  EXPECT_EQ(std::memcmp(entry->StrucId, "KBQE", 4), 0);
  EXPECT_TRUE(xstEqualHSHMEMB(entry->Queue, qh_->Self));
  // Linking again replaces the entry: the queue is on the list once.
  EXPECT_EQ(kqiLinkByMagic(qh_), 0u);
  int on = 0;
  kqiListWalk(0, &KAnchor()->Queues, [&](HQC, void *) {
    ++on;
    return true;
  });
  EXPECT_EQ(on, 1);
  ASSERT_EQ(xcsHQCtoPTRFn(lq_->QueueEntry, &cell), 0u);
  entry = static_cast<QueueListEntry *>(cell);
  EXPECT_EQ(kqiUnlinkByMagic(qh_), 0u);
  EXPECT_EQ(lq_->WaiterState, kqiWAITERS_BUILT);
  EXPECT_TRUE(xstIsNullHQC(lq_->QueueEntry));
  EXPECT_EQ(entry->StrucId[0], '>') << "a freed entry is marked";
  Unlock();
}

}  // namespace
