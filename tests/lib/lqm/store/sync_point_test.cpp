// The store's side of a sync point: a soft log's entries applied to their
// queues at commit and rollback, the entries of operations that never
// finished skipped, a soft log that contradicts its queue stopping the
// queue manager, the activity query, and the repair of a queue a process
// died in, by the next process that touches it.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"
#include "../transaction_blocks.h"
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

// argv: root, queue, the transaction's block in hex, action, crash point. Drives the sync point until killed.
KJM_CHILD(sync_point_until_killed) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  aocThreadAnchor(&context)->Store.State = 1;
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 11;
  HSHMEMB tcb;
  auto *bytes = reinterpret_cast<unsigned char *>(&tcb);
  for (size_t i = 0; i < sizeof tcb; ++i) bytes[i] = static_cast<unsigned char>(std::stoul(std::string(argv[3] + 2 * i, 2), nullptr, 16));
  setenv("KJM_CRASH_POINT", argv[5], 1);
  kjmtest::ObjectLock lock(qh);
  return aqmSyncPoint(&context, tcb, static_cast<uint32_t>(std::atoi(argv[4]))) == 0 ? 0 : 12;
}

std::string Hex(const HSHMEMB &h) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto *bytes = reinterpret_cast<const unsigned char *>(&h);
  for (size_t i = 0; i < sizeof h; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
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
    const HSHMEMB tcb = kjmtest::NewTransactionBlock(entries, static_cast<uint32_t>(entries.size()) + 1, &blocks_);
    EXPECT_NE(tcb.Set.Valid, 0u);
    kjmtest::TCBOf(tcb)->Rebuilt = rebuilt;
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
  uint32_t UncommittedPut(QHandle *qh, const std::string &data, int32_t persistence = 0) {
    EXPECT_EQ(Put(qh, data, 5, persistence), 0u);
    const std::vector<uint32_t> chain = Chain(qh, 5);
    const uint32_t index = chain.back();
    SpcAt(qh, index)->Flags |= aqsSPC_PUT_UNCOMMITTED;
    ++qh->Attributes.Local.StoreWord1;
    return index;
  }

  // What a get inside a unit of work leaves: the message in its chain, marked as got, off the depth.
  void UncommittedGet(QHandle *qh, uint32_t index) {
    SpcAt(qh, index)->Flags |= aqsSPC_GOT_UNCOMMITTED;
    --qh->Attributes.Local.CurrentDepth;
    ++qh->Attributes.Local.StoreWord1;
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

TEST_F(SyncPoint, RollbackUndoesGetsNewestFirstLeavingTheQueueAsBefore) {
  // A soft log rebuilt at restart holds its entries newest first, and is walked the other way.
  for (const uint32_t rebuilt : {0u, 1u}) {
    SCOPED_TRACE(rebuilt != 0 ? "rebuilt at restart" : "begun normally");
    queue_ = NewLiveQueue("Q.SYNC.PUTGET." + std::to_string(rebuilt));
    ASSERT_NE(queue_, nullptr);
    ASSERT_EQ(Put(queue_, "older", 5, 0), 0u);
    const uint32_t older = Chain(queue_, 5).front();
    ASSERT_EQ(Put(queue_, "newer", 5, 0), 0u);
    const LocalQAttrs before = queue_->Attributes.Local;
    // Got in the unit of work: a committed message, and one put and then got in it.
    UncommittedGet(queue_, older);
    const uint32_t index = UncommittedPut(queue_, "put then got");
    UncommittedGet(queue_, index);
    std::vector<SLE> entries{Entry(queue_, older, 2), Entry(queue_, index, 1), Entry(queue_, index, 2)};
    if (rebuilt != 0) std::reverse(entries.begin(), entries.end());
    EXPECT_EQ(Sync(Transaction(entries, rebuilt), aqsSYNC_ROLLBACK), 0u);
    EXPECT_EQ(queue_->Store.OpWord, 0u);
    EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 0);
    EXPECT_EQ(queue_->Attributes.Local.CurrentDepth, before.CurrentDepth);
    EXPECT_EQ(Chain(queue_, 5).size(), 2u);
    EXPECT_EQ(SpcAt(queue_, older)->Flags & (aqsSPC_GOT_UNCOMMITTED | aqsSPC_PUT_UNCOMMITTED), 0u);
    // The got message is available again at its old place in its chain.
    EXPECT_EQ(Drain(queue_), (std::vector<std::string>{"older", "newer"}));
  }
}

TEST_F(SyncPoint, AQueueBeingDestroyedOnlyHasItsUncommittedCountLowered) {
  queue_ = NewLiveQueue("Q.SYNC.DESTROYING");
  ASSERT_NE(queue_, nullptr);
  const uint32_t index = UncommittedPut(queue_, "doomed");
  queue_->Attributes.Local.StoreWord1 = 2;
  queue_->Store.Flags |= aqsF_DESTROYING;
  const int32_t depth = queue_->Attributes.Local.CurrentDepth;
  EXPECT_EQ(Sync(Transaction({Entry(queue_, index, 1)}), aqsSYNC_ROLLBACK), 0u);
  EXPECT_EQ(Sync(Transaction({Entry(queue_, index, 1)}), aqsSYNC_COMMIT), 0u);
  EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 0);
  EXPECT_EQ(queue_->Attributes.Local.CurrentDepth, depth);
  EXPECT_NE(SpcAt(queue_, index)->Flags & aqsSPC_PUT_UNCOMMITTED, 0u) << "the message is left to the destroy";
  queue_->Store.Flags &= ~aqsF_DESTROYING;
}

TEST_F(SyncPoint, CommitOfAGetRemovesTheMessageForGood) {
  queue_ = NewLiveQueue("Q.SYNC.GETCMT");
  ASSERT_NE(queue_, nullptr);
  ASSERT_EQ(Put(queue_, "got", 5, 0), 0u);
  ASSERT_EQ(Put(queue_, "left", 5, 0), 0u);
  const uint32_t got = Chain(queue_, 5).front();
  UncommittedGet(queue_, got);
  EXPECT_EQ(Sync(Transaction({Entry(queue_, got, 2)}), aqsSYNC_COMMIT), 0u);
  EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 0);
  EXPECT_EQ(queue_->Attributes.Local.CurrentDepth, 1);
  EXPECT_EQ(Chain(queue_, 5).size(), 1u);
  EXPECT_EQ(Drain(queue_), (std::vector<std::string>{"left"}));
}

TEST_F(SyncPoint, RollbackOfAPersistentPutTakesItsRecordOutOfTheFileChain) {
  queue_ = NewLiveQueue("Q.SYNC.FILE");
  ASSERT_NE(queue_, nullptr);
  ASSERT_EQ(Put(queue_, "kept", 5, 1), 0u);
  const std::vector<SLE> entries{Entry(queue_, UncommittedPut(queue_, "gone", 1), 1),
                                 Entry(queue_, UncommittedPut(queue_, "stays", 1), 1 | 4)};
  EXPECT_EQ(Sync(Transaction(entries), aqsSYNC_ROLLBACK), 0u);
  EXPECT_EQ(queue_->Store.OpWord, 0u);
  // The file says the same as memory: a restart loads what the rollback left.
  Restart(queue_);
  EXPECT_EQ(Drain(queue_), (std::vector<std::string>{"kept", "stays"}));
}

TEST_F(SyncPoint, ADamagedQueueIsMarkedAndTheOtherQueuesEntriesAreStillApplied) {
  queue_ = NewLiveQueue("Q.SYNC.HEALTHY");
  QHandle *broken = NewLiveQueue("Q.SYNC.DAMAGED");
  ASSERT_NE(queue_, nullptr);
  ASSERT_NE(broken, nullptr);
  const std::vector<SLE> entries{Entry(broken, UncommittedPut(broken, "lost"), 1),
                                 Entry(queue_, UncommittedPut(queue_, "committed"), 1)};
  AllowFfst("AQ061001");  // the repair refuses the words
  // Words no operation of the store leaves: the queue's repair cannot trust them.
  broken->Store.OpWord = aqsOP_CHANGING;
  broken->Store.RecoveryBits = aqsR_PAD_UPDATE;
  ReturnCode rc;
  {
    kjmtest::ObjectLock other(broken);
    rc = Sync(Transaction(entries), aqsSYNC_COMMIT);
  }
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(broken->Flags & aocF_DAMAGED, 0u);
  EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 0);
  EXPECT_EQ(Drain(queue_), (std::vector<std::string>{"committed"}));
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

TEST_F(SyncPoint, AProcessKilledInsideASyncPointLeavesAQueueTheNextAccessRepairs) {
#if !KJM_CRASH_POINTS
  GTEST_SKIP() << "built without crash points";
#endif
  AllowFfst("XC027042");  // the object lock is taken over from its dead holder
  struct Case {
    const char *point;
    uint32_t action;
    bool applied; /* the dead process had reached the completion */
  } cases[] = {
      {"store-sync-changed", aqsSYNC_COMMIT, false},   {"store-sync-completing", aqsSYNC_COMMIT, true},
      {"store-sync-completed", aqsSYNC_COMMIT, true},  {"store-sync-changed", aqsSYNC_ROLLBACK, false},
      {"store-sync-completing", aqsSYNC_ROLLBACK, true}, {"store-sync-completed", aqsSYNC_ROLLBACK, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.action == aqsSYNC_COMMIT ? " commit" : " rollback"));
    const std::string name = "Q.SYNC.DIED." + std::to_string(++n);
    queue_ = NewLiveQueue(name);
    ASSERT_NE(queue_, nullptr);
    ASSERT_EQ(Put(queue_, "first", 5, 0), 0u);
    const uint32_t index = UncommittedPut(queue_, "in the unit of work");
    const HSHMEMB tcb = Transaction({Entry(queue_, index, 1)});
    Child child = Child::Start("sync_point_until_killed",
                               {root(), name, Hex(tcb), std::to_string(c.action), c.point});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_NE(queue_->Store.OpWord, 0u) << "the dead process left its step under way";
    {
      kjmtest::ObjectLock lock(queue_);
      ASSERT_EQ(aqmDoRecoverQueue(&context_, queue_), 0u);
    }
    EXPECT_EQ(queue_->Store.OpWord, 0u);
    EXPECT_EQ(queue_->Store.RecoveryBits, 0u);
    const uint32_t flags = SpcAt(queue_, index)->Flags & aqsSPC_PUT_UNCOMMITTED;
    if (c.applied) {
      EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 0);
      EXPECT_EQ(atmSoftLogEntry(attTCBAddress(tcb), 0)->Flags & aqsSLE_COMPLETE, 0u) << "applied once only";
    } else {
      EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 1) << "undone: still an uncommitted put";
      EXPECT_NE(flags, 0u);
      EXPECT_EQ(queue_->Attributes.Local.CurrentDepth, 2);
    }
    // The transaction manager drives the sync point again: what was applied is not applied twice.
    EXPECT_EQ(Sync(Transaction({Entry(queue_, index, 1, c.applied ? atmSLE_ALLOCATED | atmSLE_FILLED : kComplete)}),
                   c.action),
              0u);
    EXPECT_EQ(queue_->Attributes.Local.StoreWord1, 0);
    EXPECT_EQ(Drain(queue_), c.action == aqsSYNC_COMMIT
                                 ? (std::vector<std::string>{"first", "in the unit of work"})
                                 : (std::vector<std::string>{"first"}));
  }
}

}  // namespace
