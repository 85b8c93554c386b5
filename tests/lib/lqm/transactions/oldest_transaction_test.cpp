// The log's oldest-transaction LSN as removals and moves of the transaction table keep
// it, over a running log: the first logged entry's FirstLSN, the null LSN when none is
// logged, and nothing before the redo pass has ended.
#include <gtest/gtest.h>

#include "../transaction_fixture.h"
#include "logger/logger_interface.h"
#include "lqm/log/log_manager.h"

namespace {

using kjmtest::LocalId;

class OldestTransaction : public kjmtest::LoggedTransactionTest {
 protected:
  // The LSN of a record written now.
  LSN Record() {
    ALRH h{};
    std::memcpy(h.Eyecatcher, almALRH_EYE, 4);
    h.Version = almALRH_VERSION;
    h.LogRecdOwnr = almOWNER_TRANSACTIONS;
    h.LogRecdType = 0x301;
    h.Qid = NULL_QID;
    const uint32_t body = 0;
    const void *address = &body;
    const uint32_t length = sizeof body;
    LSN lsn{};
    EXPECT_EQ(almLogIt(&context_, &h, 0, 1, &address, &length, 0, NULL_HQC, &lsn), 0u);
    return lsn;
  }
  TCB *Logged(uint32_t n, LSN first, HSHMEMB *h) {
    TCB *tcb = Begin(LocalId(0, n), 10, h);
    if (tcb != nullptr) {
      tcb->TranState |= attF_LOGGED;
      tcb->FirstLSN = first;
    }
    return tcb;
  }
};

TEST_F(OldestTransaction, RemovalsAndMovesKeepTheFirstLoggedEntrysLsnAndTheLastRemovalClearsIt) {
  const LSN l1 = Record(), l2 = Record();
  HSHMEMB a = NULL_HSHMEMB, b = NULL_HSHMEMB, c = NULL_HSHMEMB;
  TCB *ta = Logged(1, l1, &a);
  ASSERT_NE(Logged(2, l2, &b), nullptr);
  ASSERT_NE(Begin(LocalId(0, 3), 10, &c), nullptr);  // not logged
  ASSERT_NE(ta, nullptr);
  ASSERT_EQ(almSetOldestTranLSN(&context_, l1), 0u);

  // Before the redo pass has ended the restart passes own the restart point.
  ASSERT_EQ(ops_.End(b), 0u);
  EXPECT_EQ(Oldest(), hlgLSNValue(l1));
  aocSessionData()->State |= aocSTATE_REDO_DONE;

  // An entry behind the oldest leaves it; the oldest's move hands it to the next logged one.
  HSHMEMB d = NULL_HSHMEMB;
  ASSERT_NE(Logged(4, Record(), &d), nullptr);
  ASSERT_EQ(ops_.End(c), 0u);
  EXPECT_EQ(Oldest(), hlgLSNValue(l1)) << "the head's number is below the removed entry's";
  const LSN image = Record();
  ta->FirstLSN = image;  // as a soft-log swap leaves it before the move
  ASSERT_EQ(ops_.Move(a), 0u);
  EXPECT_EQ(Oldest(), hlgLSNValue(attTCBAddress(d)->FirstLSN)) << "the first logged entry from the head";
  ASSERT_EQ(ops_.End(d), 0u);
  EXPECT_EQ(Oldest(), hlgLSNValue(image));
  ASSERT_EQ(ops_.End(a), 0u);
  EXPECT_EQ(Oldest(), 0u) << "no logged entry is left";
}

TEST_F(OldestTransaction, AnEntryThatIsNotLoggedDoesNotHoldTheLog) {
  aocSessionData()->State |= aocSTATE_REDO_DONE;
  ASSERT_EQ(almSetOldestTranLSN(&context_, Record()), 0u);
  HSHMEMB a = NULL_HSHMEMB, b = NULL_HSHMEMB;
  ASSERT_NE(Begin(LocalId(0, 1), 10, &a), nullptr);
  ASSERT_NE(Begin(LocalId(0, 2), 10, &b), nullptr);
  ASSERT_EQ(ops_.End(a), 0u);
  EXPECT_EQ(Oldest(), 0u);
  ASSERT_EQ(ops_.Move(b), 0u);
  EXPECT_EQ(Oldest(), 0u);
}

}  // namespace
