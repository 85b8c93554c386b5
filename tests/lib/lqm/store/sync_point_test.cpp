// The store's side of a sync point: a soft log's entries applied to their
// queues at commit and rollback, the entries of operations that never
// finished skipped, a soft log that contradicts its queue stopping the
// queue manager, the activity query, and the repair of a queue a process
// died in, by the next process that touches it.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"
#include "lqm/store/sync_point.h"
#include "lqm/transactions/transaction_neighbours.h"

namespace {

using kjmtest::Child;
using kjmtest::LiveQueueTest;
using kjmtest::PutSpec;

// argv: root, queue, crash point. Arms the point, then puts one message.
KJM_CHILD(put_until_killed) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  aocThreadAnchor(&context)->Store.State = 1;
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 11;
  setenv("KJM_CRASH_POINT", argv[3], 1);
  PutSpec p;
  p.data = "victim";
  return kjmtest::PutOn(&context, qh, p) == 0 ? 0 : 12;
}

constexpr uint32_t kComplete = atmSLE_ALLOCATED | atmSLE_FILLED | aqsSLE_COMPLETE;

class SyncPoint : public LiveQueueTest {
 protected:
  void TearDown() override {
    for (HSHMEMB &h : blocks_) xcsFreeMemBlock(aocSessionData()->QueueSet, h);
    LiveQueueTest::TearDown();
  }

  // A transaction's block with a soft log of the given entries (its only copy, no secondary blocks).
  HSHMEMB Transaction(const std::vector<SLE> &entries, uint32_t rebuilt = 0) {
    HSHMEMB tcb = NULL_HSHMEMB, log = NULL_HSHMEMB;
    const uint32_t capacity = static_cast<uint32_t>(entries.size()) + 1;
    EXPECT_EQ(xcsAllocateMemBlock(aocSessionData()->QueueSet, sizeof(TCB), 0, &tcb, nullptr), 0u);
    EXPECT_EQ(xcsAllocateMemBlock(aocSessionData()->QueueSet,
                                  static_cast<uint32_t>(sizeof(SoftLogPrimary) + capacity * sizeof(SLE)), 0, &log,
                                  nullptr),
              0u);
    blocks_.push_back(tcb);
    blocks_.push_back(log);
    void *p = nullptr;
    xcsHSHMEMBtoPTRFn(&log, &p);
    auto *primary = static_cast<SoftLogPrimary *>(p);
    std::memset(primary, 0, sizeof *primary);
    std::memcpy(primary->StrucId, atmSOFTLOG_PRIMARY_EYE, 4);
    primary->Capacity = primary->CapacityCopy = capacity;
    if (!entries.empty()) std::memcpy(primary + 1, entries.data(), entries.size() * sizeof(SLE));
    xcsHSHMEMBtoPTRFn(&tcb, &p);
    auto *t = static_cast<TCB *>(p);
    std::memset(t, 0, sizeof *t);
    std::memcpy(t->StrucId, attTCB_EYE, 4);
    t->Self = tcb;
    t->SoftLog[0] = log;
    t->SLECount = static_cast<uint32_t>(entries.size());
    t->Rebuilt = rebuilt;
    return tcb;
  }

  static SLE Entry(QHandle *qh, uint32_t index, uint32_t operation, uint32_t flags = kComplete) {
    SLE e{};
    e.Queue = qh->Self;
    e.SpaceIndex = index;
    e.Operation = operation;
    e.Flags = flags;
    return e;
  }

  /*
   * What a put inside a unit of work leaves (the put's own layer is not in
   * this build): a non-persistent message on the queue, marked as an
   * uncommitted put and counted as uncommitted. Its first unit.
   */
  uint32_t UncommittedPut(QHandle *qh, const std::string &data) {
    EXPECT_EQ(Put(qh, data, 5, 0), 0u);
    const std::vector<uint32_t> chain = Chain(qh, 5);
    const uint32_t index = chain.back();
    SpcAt(qh, index)->Flags |= aqsSPC_PUT_UNCOMMITTED;
    ++qh->Attributes.Local.StoreWord1;
    return index;
  }

  ReturnCode Sync(HSHMEMB tcb, uint32_t action) {
    kjmtest::ObjectLock lock(queue_);
    return aqmSyncPoint(&context_, tcb, action);
  }

  QHandle *queue_ = nullptr;
  std::vector<HSHMEMB> blocks_;
};

TEST_F(SyncPoint, CommitMakesUncommittedPutsAvailableInPutOrderAndRollbackRemovesThem) {
  queue_ = NewLiveQueue("Q.SYNC.PUTS");
  ASSERT_NE(queue_, nullptr);
  ASSERT_EQ(Put(queue_, "before", 5, 0), 0u);
  std::vector<SLE> entries;
  for (const char *data : {"one", "two", "three"}) entries.push_back(Entry(queue_, UncommittedPut(queue_, data), 1));
  EXPECT_EQ(Sync(Transaction(entries), aqsSYNC_PREPARE), 0u);
  EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 3) << "a prepare changes no message";
  EXPECT_EQ(Sync(Transaction(entries), aqsSYNC_COMMIT), 0u);
  EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 0);
  EXPECT_EQ(queue_->Store.OpWord, 0u);
  for (uint32_t i : Chain(queue_, 5)) EXPECT_EQ(SpcAt(queue_, i)->Flags & aqsSPC_PUT_UNCOMMITTED, 0u);
  EXPECT_EQ(Drain(queue_), (std::vector<std::string>{"before", "one", "two", "three"}));

  ASSERT_EQ(Put(queue_, "kept", 5, 0), 0u);
  const LocalQAttrs before = queue_->Attributes.Local;
  entries = {Entry(queue_, UncommittedPut(queue_, "gone"), 1), Entry(queue_, UncommittedPut(queue_, "stays"), 1 | 4)};
  EXPECT_EQ(Sync(Transaction(entries), aqsSYNC_ROLLBACK), 0u);
  EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 0);
  EXPECT_EQ(queue_->Attributes.Local.CurrentDepth, before.CurrentDepth + 1) << "only the put that stays is left";
  EXPECT_EQ(Drain(queue_), (std::vector<std::string>{"kept", "stays"}));
}

TEST_F(SyncPoint, EntriesOfUnfinishedOperationsAreSkipped) {
  queue_ = NewLiveQueue("Q.SYNC.SKIP");
  ASSERT_NE(queue_, nullptr);
  const uint32_t index = UncommittedPut(queue_, "pending");
  // Not complete: even an entry that names no message of the queue is left alone.
  const std::vector<SLE> entries{Entry(queue_, index + 1000, 0x2, atmSLE_ALLOCATED | atmSLE_FILLED),
                                 Entry(queue_, index, 1, atmSLE_ALLOCATED | atmSLE_FILLED)};
  EXPECT_EQ(Sync(Transaction(entries), aqsSYNC_COMMIT), 0u);
  EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 1);
  EXPECT_NE(SpcAt(queue_, index)->Flags & aqsSPC_PUT_UNCOMMITTED, 0u);
}

TEST_F(SyncPoint, ASoftLogThatContradictsItsQueueStopsTheQueueManager) {
  queue_ = NewLiveQueue("Q.SYNC.BROKEN");
  ASSERT_NE(queue_, nullptr);
  ASSERT_EQ(Put(queue_, "committed", 5, 0), 0u);
  const uint32_t index = Chain(queue_, 5).front();
  struct Case {
    const char *what;
    uint32_t operation, action;
    const char *probe;
  } cases[] = {
      {"commit of a put whose message is committed", 1, aqsSYNC_COMMIT, "AQ073001"},
      {"rollback of a put whose message is committed", 1, aqsSYNC_ROLLBACK, "AQ072001"},
      {"rollback of a get whose message was never got", 2, aqsSYNC_ROLLBACK, "AQ072002"},
      {"commit of an entry that is neither put nor get", 0x40, aqsSYNC_COMMIT, "AQ073003"},
  };
  AllowFfst("AQ020001");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AllowFfst(c.probe);
    EXPECT_EQ(Sync(Transaction({Entry(queue_, index, c.operation)}), c.action), 0x40406110u);
    EXPECT_EQ(queue_->Store.OpWord, 0u) << "the failed entry's step is undone";
  }
  EXPECT_EQ(Drain(queue_), (std::vector<std::string>{"committed"}));
}

TEST_F(SyncPoint, QueryActiveTellsWhetherFinishedStoreWorkExists) {
  queue_ = NewLiveQueue("Q.SYNC.ACTIVE");
  ASSERT_NE(queue_, nullptr);
  EXPECT_EQ(aqmQueryActive(&context_, Transaction({})), 0u);
  EXPECT_EQ(aqmQueryActive(&context_, Transaction({Entry(queue_, 1, 1, atmSLE_ALLOCATED)})), 0u);
  EXPECT_EQ(aqmQueryActive(&context_, Transaction({Entry(queue_, 1, 1, atmSLE_ALLOCATED | atmSLE_FILLED),
                                                   Entry(queue_, 1, 1)})),
            0x2080709Au);
}

TEST_F(SyncPoint, AQueueAProcessDiedInIsRepairedByTheNextProcessThatAsks) {
#if !KJM_CRASH_POINTS
  GTEST_SKIP() << "built without crash points";
#endif
  AllowFfst("XC027042");  // the object lock is taken over from its dead holder
  int n = 0;
  for (const char *point : {"store-put-written", "store-put-chained", "store-put-placed"}) {
    SCOPED_TRACE(point);
    const std::string name = "Q.SYNC.KILLED." + std::to_string(++n);
    QHandle *qh = NewLiveQueue(name);
    ASSERT_NE(qh, nullptr);
    ASSERT_EQ(Put(qh, "first", 5, 1), 0u);
    Child child = Child::Start("put_until_killed", {root(), name, point});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_NE(qh->Store.OpWord, 0u);
    // The activity query meets the dead operation's unfinished entry and has the queue repaired.
    EXPECT_EQ(aqmQueryActive(&context_, Transaction({Entry(qh, 0, 1, atmSLE_ALLOCATED | atmSLE_FILLED)})), 0u);
    EXPECT_EQ(qh->Store.OpWord, 0u);
    EXPECT_EQ(qh->Store.RecoveryBits, 0u);
    const bool completed = std::strcmp(point, "store-put-placed") == 0;
    EXPECT_EQ(qh->Attributes.Local.CurrentDepth, completed ? 2 : 1);
    EXPECT_EQ(Drain(qh), completed ? (std::vector<std::string>{"first", "victim"}) : (std::vector<std::string>{"first"}));
    // A repaired queue needs no second repair.
    kjmtest::ObjectLock lock(qh);
    EXPECT_EQ(aqmDoRecoverQueue(&context_, qh), 0u);
  }
}

}  // namespace
