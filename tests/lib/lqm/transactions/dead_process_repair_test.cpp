// Repair after a dead process, on its own: a repair that dies itself stops the queue
// manager, a dead holder with nothing recorded hands the mutex on, and an operation the
// repair cannot resume breaks the commit record (the repair of a unit of work's commit
// through the store: tests/lib/lqm/store/transaction_recovery_test.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../transaction_fixture.h"
#include "lqm/transactions/dead_process_repair.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::LocalId;
using kjmtest::TableOps;
using kjmtest::TransactionTest;
using kjmtest::Transactions;

// argv: root, identifier low word, RecFlags (hex), crash point or "-". Takes the commit mutex,
// records the operation on the entry and, unless a point kills it in the repair, waits to be killed.
KJM_CHILD(commit_holder) {
  if (std::string(argv[4]) != "-") setenv("KJM_CRASH_POINT", argv[4], 1);
  DapContext context{};
  if (!kjmtest::JoinTable(argv, &context)) return 11;
  Transactions().realReaper = true;
  const TableOps ops{&context};
  HSHMEMB h = NULL_HSHMEMB;
  if (ops.Find(LocalId(0, static_cast<uint32_t>(std::atoi(argv[2]))), &h) != 0) return 12;
  if (atmLockCommitMutex(&context) != 0) return 13;
  atmpSessionData *s = atmSessionData();
  s->Commit.Transaction = h;
  s->Commit.RemoveAfterRollback = 1;
  s->Commit.RecFlags = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16));
  // With a point armed the repair runs here, and dies there.
  if (std::string(argv[4]) != "-") atmReaper(&context);
  ChildSignal("held");
  for (;;) pause();
}

class DeadProcessRepair : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    Transactions().realReaper = true;
    // A dead holder's mutexes are reported as they are handed on.
    AllowFfst("XC027042");
    AllowFfst("XC027048");
    AllowFfst("XC027049");
  }
  // Runs the holder and kills it once it holds the commit mutex (or lets the point kill it).
  void DiesHolding(uint32_t n, const std::string &recFlags, const std::string &point = "-") {
    Child child = Child::Start("commit_holder", {root(), std::to_string(n), recFlags, point});
    if (point == "-") {
      ASSERT_TRUE(child.WaitFor("held"));
      child.Kill();
    }
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  size_t Entries() {
    std::vector<TCB *> tcbs;
    EXPECT_TRUE(kjmtest::TableIsWhole(&tcbs));
    return tcbs.size();
  }
};

TEST_F(DeadProcessRepair, ADeadHolderWithNothingRecordedHandsTheMutexOnWithoutARepair) {
  ASSERT_NE(Begin(LocalId(0, 1)), nullptr);
  DiesHolding(1, "0");
  const size_t reaps = Transactions().Count("atmReaper");
  ASSERT_EQ(atmLockCommitMutex(&context_), 0u);
  EXPECT_EQ(Transactions().Count("atmReaper"), reaps);
  EXPECT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(DeadProcessRepair, AProcessKilledWhileItRepairedStopsTheQueueManager) {
  ASSERT_NE(Begin(LocalId(0, 1)), nullptr);
  DiesHolding(1, "702", "atm-reaper-running");
  ExpectFfst("AT010002");  // the earlier repair's bit
  EXPECT_EQ(atmLockCommitMutex(&context_), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_NE(Session()->Commit.RecFlags & attREC_BROKEN, 0u);
  EXPECT_EQ(aocThreadAnchor(&context_)->LockFlags, 0u) << "the mutex is not held after the refusal";
  // Once broken, every later unit-of-work action answers 0x40406110.
  ExpectFfst("AT008002");
  EXPECT_EQ(atmLockCommitMutex(&context_), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(Entries(), 1u) << "the transaction is left for the restart passes";
  Session()->Commit.RecFlags = 0;
}

TEST_F(DeadProcessRepair, AnOperationTheRepairCannotFinishBreaksTheCommitRecord) {
  HSHMEMB h = NULL_HSHMEMB;
  ASSERT_NE(Begin(LocalId(0, 1), 10, &h), nullptr);
  ExpectFfst("AT010003");
  ExpectFfst("AT010007");
  atmpSessionData *s = Session();
  s->Commit.Transaction = h;
  s->Commit.RecFlags = 0x800;  // a transaction being marked dead
  EXPECT_EQ(atmLockCommitMutex(&context_), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_NE(s->Commit.RecFlags & attREC_BROKEN, 0u);
  EXPECT_EQ(s->Commit.RecFlags & attREC_REPAIRING, 0u);
  s->Commit.RecFlags = 0;
}

}  // namespace
