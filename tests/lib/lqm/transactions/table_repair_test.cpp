// The repair of the transaction table: a process killed at every step of a start, an
// end, a move and a soft-log swap leaves a table the next locker of the table mutex
// makes whole; a repair that dies breaks the table for good; the repair's other
// operations and its trap.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include "../transaction_fixture.h"
#include "control_blocks.h"
#include "threads.h"

namespace {

using kjmtest::Child;
using kjmtest::LocalId;
using kjmtest::TableIsWhole;
using kjmtest::TableOps;
using kjmtest::TransactionTest;
using kjmtest::Transactions;
using kjmtest::XaId;

// The entries the cases work on.
const XTranid kStarted = LocalId(9, 500);
const XTranid kEnded = LocalId(9, 501);
const XTranid kMoved = LocalId(9, 502);
const XTranid kSwapped = LocalId(9, 503);
constexpr LSN kImageFirst = {{0, 0, 0, 0, 0, 0, 0x10, 0}};
constexpr LSN kImageRecord = {{0, 0, 0, 0, 0, 0, 0x20, 0}};

// argv: root, crash point, what the child does. The armed point kills it on the way.
KJM_CHILD(table_change) {
  setenv("KJM_CRASH_POINT", argv[2], 1);
  DapContext context{};
  if (!kjmtest::JoinTable(argv, &context)) return 11;
  const TableOps ops{&context};
  const std::string what = argv[3];
  HSHMEMB h = NULL_HSHMEMB;
  if (what == "start") return ops.Start(kStarted, 10, &h) == 0 ? 12 : 13;
  if (what == "repair") return ops.Lock() == 0 ? 14 : 15;
  if (ops.Find(what == "end" ? kEnded : what == "move" ? kMoved : kSwapped, &h) != 0) return 16;
  if (what == "end") return ops.End(h) == 0 ? 17 : 18;
  if (what == "move") return ops.Move(h) == 0 ? 19 : 20;
  // The log-head reduction's swap of a prepared transaction's soft log.
  if (ops.Lock() != 0) return 21;
  attTableContext t = ops.Table();
  atmpSessionData *s = atmSessionData();
  if (attDuplicateSoftLog(&t, h) != 0) return 22;
  s->ImageFirstLSN = kImageFirst;
  s->ImageRecordLSN = kImageRecord;
  s->EntryInWork = h;
  const ReturnCode rc = attSwapSoftLog(&t, h);
  ops.Unlock(rc);
  return 23;
}

class TableRepair : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    // A dead holder's mutexes are reported as they are handed on.
    AllowFfst("XC027042");
    AllowFfst("XC027048");
    AllowFfst("XC027049");
  }
  // Runs the child to the point; true when the point killed it.
  bool KilledAt(const std::string &point, const std::string &what) {
    Child child = Child::Start("table_change", {root(), point, what});
    const int status = child.Wait();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  void EndAll() {
    std::vector<TCB *> entries;
    ASSERT_TRUE(TableIsWhole(&entries));
    for (TCB *e : entries) ASSERT_EQ(ops_.End(e->Self), 0u);
  }
};

struct Case {
  const char *point;
  const char *what;
};

// Every step of each change; the four marked * fall between a step value and the
// clearing of the operation record it follows, where a repair must not undo a
// list change that is complete.
constexpr Case kCases[] = {
    {"att-allocate-0x100", "start"}, {"att-allocate-0x200", "start"}, {"att-add-chain", "start"},
    {"att-add-order", "start"},      {"att-add-0x201", "start"} /* * */, {"att-add-0x300", "start"},
    {"att-remove-chain", "end"},     {"att-remove-order", "end"},     {"att-remove-0x301", "end"} /* * */,
    {"att-remove-0x100", "end"},     {"att-move-unlinked", "move"},   {"att-move-0x901", "move"} /* * */,
    {"att-move-linked", "move"},     {"att-move-0x903", "move"} /* * */, {"att-move-0x904", "move"},
    {"att-swap-0xA00", "swap"},      {"att-swap-current", "swap"},   {"att-swap-released", "swap"},
    {"att-swap-0x900", "swap"},
};

TEST_F(TableRepair, AProcessKilledAtAnyStepOfAChangeLeavesATableTheNextLockerMakesWhole) {
  ExpectFfst("AT057002"); /* the repair reports what it found */
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.point);
    const std::string what = c.what;
    // Two bystanders, and the entry the child works on at the head of the ordered list.
    HSHMEMB target = NULL_HSHMEMB;
    if (what == "end") {
      ASSERT_NE(Begin(kEnded, 10, &target), nullptr);
    }
    if (what == "move") {
      ASSERT_NE(Begin(kMoved, 10, &target), nullptr);
    }
    if (what == "swap") {
      TCB *tcb = Begin(kSwapped, 10, &target);
      ASSERT_NE(tcb, nullptr);
      tcb->TranState = attSTATE_PREPARED | attF_LOGGED;
    }
    TCB *a = Begin(LocalId(0, 600)), *b = Begin(LocalId(0, 601));
    ASSERT_NE(b, nullptr);
    const TCB *entry = attTCBAddress(target);
    const TranNum firstNumber = entry != nullptr ? entry->FirstNumber : TranNum{};

    ASSERT_TRUE(KilledAt(c.point, what));
    EXPECT_NE(Session()->RecFlags & attREC_LOW_MASK, 0u) << "the child left its change recorded";
    if (std::string(c.point) == "att-move-unlinked") {
      EXPECT_EQ(Session()->OrderOperation.Stage, lcsSTAGE_LINK) << "died while unlinking";
    }

    ASSERT_EQ(ops_.Lock(), 0u) << "the lock repairs";
    std::vector<TCB *> entries;
    ASSERT_TRUE(TableIsWhole(&entries));
    EXPECT_EQ(Session()->RecFlags, 0u);
    if (what == "start" || what == "end") {
      // An unfinished start is rolled on into its removal; an end is finished.
      EXPECT_EQ(entries, (std::vector<TCB *>{a, b}));
    } else {
      ASSERT_EQ(entries.size(), 3u);
      EXPECT_EQ(entries.back(), entry) << "moved once, to the tail";
      EXPECT_TRUE(entry->FirstNumber == firstNumber);
      EXPECT_GT(atmCompareTranNums(entry->Number, b->Number), 0) << "renumbered";
    }
    if (what == "swap") {
      EXPECT_EQ(entry->CurrentCopy, 1u);
      EXPECT_EQ(entry->SoftLog[0].Set.Valid, 0u) << "the old copy is freed";
      EXPECT_NE(entry->SoftLog[1].Set.Valid, 0u);
      EXPECT_TRUE(xstEqualHQC(entry->DataMutex, Session()->NewSoftLogMutex));
      EXPECT_EQ(hlgLSNValue(entry->FirstLSN), hlgLSNValue(kImageFirst));
      EXPECT_EQ(hlgLSNValue(entry->LastLSN), hlgLSNValue(kImageRecord));
      // The copy now in force works: its mutex can be had.
      EXPECT_EQ(atmAcquireDataMutex(&context_, target), 0u);
      EXPECT_EQ(atmReleaseDataMutex(&context_, target), 0u);
    }
    HSHMEMB found = NULL_HSHMEMB;
    attTableContext t = ops_.Table();
    EXPECT_EQ(attLookupTransaction(&t, &kStarted, &found), static_cast<ReturnCode>(arcE_XAER_NOTA));
    EXPECT_EQ(attLookupTransaction(&t, &kEnded, &found), static_cast<ReturnCode>(arcE_XAER_NOTA));
    ASSERT_EQ(ops_.Unlock(), 0u);
    EndAll();
  }
}

TEST_F(TableRepair, AChildKilledAtRecFlags0x200LeavesAnEntryTheNextTableLockerRemovesAndDeallocates) {
  ExpectFfst("AT057002");
  TCB *a = Begin(LocalId(0, 1)), *b = Begin(XaId(1, "g", "b"));
  ASSERT_TRUE(KilledAt("att-allocate-0x200", "start"));
  // Built, not yet linked: the entry in work holds the child's identifier.
  EXPECT_EQ(Session()->RecFlags, attREC_ADD);
  TCB *left = attTCBAddress(Session()->EntryInWork);
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(atmSameTransaction(&left->Tranid, &kStarted));
  std::vector<TCB *> entries;
  std::vector<TranTableCell *> order;
  ASSERT_TRUE(kjmtest::ListOf(attORDER_SLOT, &order));
  EXPECT_EQ(order.size(), 2u);

  ASSERT_EQ(ops_.Lock(), 0u);
  EXPECT_TRUE(TableIsWhole(&entries));
  EXPECT_EQ(entries, (std::vector<TCB *>{a, b})) << "the chains and the ordered list are as before";
  EXPECT_TRUE(xstEqualHSHMEMB(Thread()->SpareTCB, left->Self)) << "the repairer keeps the TCB as its spare";
  EXPECT_NE(Thread()->SpareSoftLog.Set.Valid, 0u);
  EXPECT_FALSE(xstIsNullHQC(Thread()->SpareCell));
  ASSERT_EQ(ops_.Unlock(), 0u);
}

TEST_F(TableRepair, ARepairThatDiesBreaksTheTableAndEveryLaterLockGivesStopAll) {
  ExpectFfst("AT057001"); /* an earlier repair died */
  ExpectFfst("AT078002"); /* the table is broken */
  ASSERT_NE(Begin(LocalId(0, 1)), nullptr);
  ASSERT_TRUE(KilledAt("att-allocate-0x200", "start"));
  ASSERT_TRUE(KilledAt("att-repair-running", "repair"));
  EXPECT_EQ(Session()->RecFlags, attREC_REPAIRING | attREC_ADD);
  EXPECT_EQ(ops_.Lock(), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_NE(Session()->RecFlags & attREC_BROKEN, 0u);
  EXPECT_EQ(aocThreadAnchor(&context_)->LockFlags & aocLOCK_TRANSACTION_TABLE, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ops_.Lock(), static_cast<ReturnCode>(xecSTOP_ALL)) << "still broken";
  TranNum n{};
  EXPECT_EQ(atmAllocTranNum(&context_, &n), static_cast<ReturnCode>(xecSTOP_ALL));
  // The mutex itself is free: a process that stops the queue manager is not blocked.
  EXPECT_EQ(xcsRequestMutexSem(Session()->TableMutex, 0), 0u);
  EXPECT_EQ(xcsReleaseMutexSem(Session()->TableMutex), 0u);
}

TEST_F(TableRepair, AnUnfinishedStartRecordIsWrittenAgainWithTheEntrysIdentifier) {
  ExpectFfst("AT057002");
  HSHMEMB h = NULL_HSHMEMB;
  const XTranid id = XaId(3, "global", "branch");
  ASSERT_NE(Begin(id, 10, &h), nullptr);
  Session()->EntryInWork = h;
  attSetRecFlags(Session(), attREC_START_WRITTEN);
  ASSERT_EQ(ops_.Lock(), 0u);
  EXPECT_EQ(Transactions().Count("atxPerformStart"), 1u);
  EXPECT_TRUE(atmSameTransaction(&Transactions().startedTranid, &id));
  EXPECT_EQ(Session()->RecFlags, 0u);
  ASSERT_EQ(ops_.Unlock(), 0u);
  // A start that fails keeps its record for the next repair; the lock fails with it.
  attSetRecFlags(Session(), attREC_START);
  Transactions().performStart = lrcE_RESOURCE_PROBLEM;
  EXPECT_EQ(ops_.Lock(), static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM));
  EXPECT_EQ(Session()->RecFlags, attREC_START) << "neither repairing nor broken";
  Transactions().performStart = 0;
  EXPECT_EQ(ops_.Lock(), 0u);
  EXPECT_EQ(ops_.Unlock(), 0u);
}

TEST_F(TableRepair, ARecordedStateTheRepairCannotCompleteBreaksTheTable) {
  ExpectFfst("AT057002");
  ExpectFfst("AT057006"); /* an operation it does not know */
  ExpectFfst("AT057003"); /* an operation that made no progress */
  ExpectFfst("AT078002");
  for (uint32_t recorded : {0x700u, 0x0005u}) {
    SCOPED_TRACE(recorded);
    Session()->RecFlags = recorded;
    EXPECT_EQ(ops_.Lock(), static_cast<ReturnCode>(xecSTOP_ALL));
    EXPECT_NE(Session()->RecFlags & attREC_BROKEN, 0u);
    EXPECT_EQ(Session()->RecFlags & attREC_REPAIRING, 0u) << "the repair ended";
    EXPECT_EQ(ops_.Lock(), static_cast<ReturnCode>(xecSTOP_ALL));
    Session()->RecFlags = 0;
  }
}

TEST_F(TableRepair, AFaultInsideTheRepairIsTrappedAndBreaksTheTable) {
  ExpectFfst("AT057002");
  ExpectFfst("AT057004");
  AllowFfst("XC130004");
  HSHMEMB h = NULL_HSHMEMB;
  ASSERT_NE(Begin(LocalId(0, 1), 10, &h), nullptr);
  char *page = static_cast<char *>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(page, MAP_FAILED);
  Transactions().faultAt = page;
  Session()->EntryInWork = h;
  attSetRecFlags(Session(), attREC_START);
  EXPECT_EQ(ops_.Lock(), static_cast<ReturnCode>(xecSTOP_ALL));
  munmap(page, 4096);
  Transactions().faultAt = nullptr;
  EXPECT_NE(Session()->RecFlags & attREC_BROKEN, 0u);
  EXPECT_EQ(aocThreadAnchor(&context_)->LockFlags & aocLOCK_TRANSACTION_TABLE, 0u);
  EXPECT_EQ(xihQueryThreadEntry()->Recovery.Top, -1) << "the point is gone";
  EXPECT_EQ(ops_.Lock(), static_cast<ReturnCode>(xecSTOP_ALL));
  ExpectFfst("AT078002");
  Session()->RecFlags = 0;
}

}  // namespace
