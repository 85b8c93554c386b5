// The transaction manager's mutexes: the commit mutex and its repair, the lock order
// report, the data mutex taken over from a dead holder and the recovery of a queue
// operation it left in progress.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../transaction_fixture.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::LocalId;
using kjmtest::TableOps;
using kjmtest::TransactionTest;
using kjmtest::Transactions;

class TransactionMutexes : public TransactionTest {
 protected:
  uint32_t Flags() { return aocThreadAnchor(&context_)->LockFlags; }
};

TEST_F(TransactionMutexes, TheCommitMutexIsTheCataloguesAndALeftOverCommitRecordIsRepairedFirst) {
  ASSERT_EQ(atmLockCommitMutex(&context_), 0u);
  EXPECT_EQ(Flags(), aocLOCK_COMMIT);
  uint32_t owned = 0;
  ASSERT_EQ(xcsQueryMutexSem(aocProcessData()->CatalogueMutex, &owned), 0u);
  EXPECT_EQ(owned, 1u) << "the catalogue's mutex is the one held";
  EXPECT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
  EXPECT_EQ(Flags(), 0u);
  EXPECT_EQ(Transactions().Count("atmReaper"), 0u);

  Session()->Commit.RecFlags = 0x702;
  ASSERT_EQ(atmLockCommitMutex(&context_), 0u);
  EXPECT_EQ(Transactions().Count("atmReaper"), 1u);
  EXPECT_EQ(Session()->Commit.RecFlags, 0u);
  EXPECT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
}

TEST_F(TransactionMutexes, ACommitRepairThatFailsSoBreaksTheCommitRecordAndTheLockIsNotHeld) {
  ExpectFfst("AT008002");
  Session()->Commit.RecFlags = 0x502;
  Transactions().reaper = xecSTOP_ALL;
  EXPECT_EQ(atmLockCommitMutex(&context_), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_NE(Session()->Commit.RecFlags & attREC_BROKEN, 0u);
  EXPECT_EQ(Flags(), 0u);
  EXPECT_EQ(atmLockCommitMutex(&context_), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(Transactions().Count("atmReaper"), 1u) << "a broken record is not repaired again";
  // Other codes of the repair pass, and the record stays for the next taker.
  Session()->Commit.RecFlags = 0x502;
  Transactions().reaper = lrcE_STORAGE_NOT_AVAILABLE;
  EXPECT_EQ(atmLockCommitMutex(&context_), static_cast<ReturnCode>(lrcE_STORAGE_NOT_AVAILABLE));
  EXPECT_EQ(Session()->Commit.RecFlags, 0x502u);
  Transactions().reaper = 0x20806666u;
  EXPECT_EQ(atmLockCommitMutex(&context_), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  ExpectFfst("AT008003");
  Transactions().reaper = 0;
  ASSERT_EQ(atmLockCommitMutex(&context_), 0u);
  // Work that ends with stop-all under the mutex marks the record broken at the release.
  EXPECT_EQ(atmUnlockCommitMutex(&context_, xecSTOP_ALL), 0u);
  EXPECT_NE(Session()->Commit.RecFlags & attREC_BROKEN, 0u);
  Session()->Commit.RecFlags = 0;
}

TEST_F(TransactionMutexes, TakingTheCommitMutexWithAnotherLockHeldIsReportedAndGoesOn) {
  ExpectFfst("AT008006");
  ASSERT_EQ(ops_.Lock(), 0u);
  EXPECT_EQ(atmLockCommitMutex(&context_), 0u);
  EXPECT_EQ(Flags(), aocLOCK_COMMIT | aocLOCK_TRANSACTION_TABLE);
  EXPECT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
  EXPECT_EQ(ops_.Unlock(), 0u);
  EXPECT_EQ(Flags(), 0u);
}

// argv: root, identifier low word. Takes the entry's data mutex and waits to be killed.
KJM_CHILD(data_mutex_holder) {
  DapContext context{};
  if (!kjmtest::JoinTable(argv, &context)) return 11;
  const TableOps ops{&context};
  HSHMEMB h = NULL_HSHMEMB;
  if (ops.Find(LocalId(0, static_cast<uint32_t>(std::atoi(argv[2]))), &h) != 0) return 12;
  if (atmAcquireDataMutex(&context, h) != 0) return 13;
  attTCBAddress(h)->QueueOperationMark = 1;
  ChildSignal("held");
  for (;;) pause();
}

TEST_F(TransactionMutexes, TheDataMutexIsTakenOnceByItsHolderAndTakenOverFromAHolderThatDied) {
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 7), 10, &h);
  ASSERT_NE(tcb, nullptr);
  ASSERT_EQ(atmAcquireDataMutex(&context_, h), 0u);
  EXPECT_EQ(atmAcquireDataMutex(&context_, h), 0u) << "the holder asks again";
  ASSERT_EQ(atmReleaseDataMutex(&context_, h), 0u);

  Child child = Child::Start("data_mutex_holder", {root(), "7"});
  ASSERT_TRUE(child.WaitFor("held"));
  child.Kill();
  child.Wait();
  // Without repair the mutex is had, but a queue operation still in progress refuses the work.
  EXPECT_EQ(atmRecoverDataMutex(&context_, h, 0), static_cast<ReturnCode>(xecSTOP_ALL));
  ExpectFfst("AT024003");
  uint32_t owned = 1;
  ASSERT_EQ(xcsQueryMutexSem(tcb->DataMutex, &owned), 0u);
  EXPECT_EQ(owned, 0u) << "given back";
  tcb->QueueOperationMark = 0;
  EXPECT_EQ(atmAcquireDataMutex(&context_, h), 0u);
  EXPECT_EQ(atmReleaseDataMutex(&context_, h), 0u);
}

TEST_F(TransactionMutexes, ARepairOfTheDataMutexRecoversTheQueueLeftInOperationUnderItsLock) {
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 8), 10, &h);
  QHandle *qh = NewQueue("TRAN.Q");
  ASSERT_NE(qh, nullptr);
  tcb->QueueInOperation = qh->Self;
  tcb->QueueOperationMark = 1;
  qh->Store.OpWord = 3;
  Transactions().markToClear = &tcb->QueueOperationMark;
  ASSERT_EQ(atmRecoverDataMutex(&context_, h, 1), 0u);
  EXPECT_EQ(Transactions().calls,
            (std::vector<std::string>{"aocLockQHandle", "aqmDoRecoverQueue", "aocUnlockQHandle"}));
  uint32_t owned = 0;
  ASSERT_EQ(xcsQueryMutexSem(tcb->DataMutex, &owned), 0u);
  EXPECT_EQ(owned, 1u) << "held on return";
  ASSERT_EQ(atmReleaseDataMutex(&context_, h), 0u);

  // A queue the recovery finds damaged is marked so; the operation stays in progress.
  Transactions().calls.clear();
  Transactions().recoverQueue = lrcE_OBJECT_DAMAGED;
  tcb->QueueOperationMark = 1;
  qh->Store.OpWord = 3;
  EXPECT_EQ(atmRecoverDataMutex(&context_, h, 1), static_cast<ReturnCode>(xecSTOP_ALL));
  ExpectFfst("AT024003");
  EXPECT_NE(qh->Flags & aocF_DAMAGED, 0u);
  ASSERT_EQ(xcsQueryMutexSem(tcb->DataMutex, &owned), 0u);
  EXPECT_EQ(owned, 0u);
  // With no operation recorded in the queue there is nothing to recover.
  Transactions().calls.clear();
  Transactions().recoverQueue = 0;
  qh->Store.OpWord = 0;
  tcb->QueueOperationMark = 0;
  EXPECT_EQ(atmRecoverDataMutex(&context_, h, 1), 0u);
  EXPECT_TRUE(Transactions().calls.empty());
  EXPECT_EQ(atmReleaseDataMutex(&context_, h), 0u);
}

}  // namespace
