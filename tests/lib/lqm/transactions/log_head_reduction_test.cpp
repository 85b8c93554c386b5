// Reduction of the log's head past old transactions: a prepared one is written again
// (soft-log images, then one record 776) and moved to the tail starting at its first
// image, a commit owing its force is left to end on its own, and an entry in any other
// state stops the queue manager (the rollback of an active one through the store:
// tests/lib/lqm/store/transaction_recovery_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../transaction_fixture.h"
#include "fakes/neighbour_fakes.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/transaction_log.h"
#include "lqm/store/queue_checkpoint.h"

// The store's image of a soft log, faked: two image records (266) through the log.
static uint32_t imageCalls = 0;
extern "C" ReturnCode aqmSoftLogImage(DapContext *context, HSHMEMB h, LSN *first, LSN *last) noexcept {
  ++imageCalls;
  for (LSN *out : {first, last}) {
    ALRH r{};
    std::memcpy(r.Eyecatcher, almALRH_EYE, 4);
    r.Version = almALRH_VERSION;
    r.LogRecdOwnr = almOWNER_STORE;
    r.LogRecdType = 266;
    r.Tranid = attTCBAddress(h)->Tranid;
    const uint32_t body = 0;
    const void *address = &body;
    const uint32_t length = sizeof body;
    if (ReturnCode rc = almLogIt(context, &r, 0, 1, &address, &length, 0, NULL_HQC, out); rc != 0) return rc;
  }
  return 0;
}

namespace {

using kjmtest::LocalId;
using kjmtest::Log;
using kjmtest::TransactionTest;
using kjmtest::XaId;

class LogHeadReduction : public TransactionTest {
 protected:
  void SetUp() override {
    TransactionTest::SetUp();
    imageCalls = 0;
  }
  TCB *Old(const XTranid &id, uint32_t state, uint64_t first, HSHMEMB *h) {
    TCB *tcb = Begin(id, 10, h);
    if (tcb != nullptr) {
      tcb->TranState = (tcb->TranState & ~attSTATE_MASK) | state | attF_LOGGED;
      tcb->FirstLSN = tcb->LastLSN = hlgMakeLSN(first);
    }
    return tcb;
  }
  std::vector<TCB *> Order() {
    std::vector<TCB *> tcbs;
    EXPECT_TRUE(kjmtest::TableIsWhole(&tcbs));
    return tcbs;
  }
  const LSN target_ = hlgMakeLSN(0x900);
};

TEST_F(LogHeadReduction, APreparedOldestTransactionIsReimagedAndTheNextOldOneIsLeftForTheNextCall) {
  HSHMEMB prepared = NULL_HSHMEMB, second = NULL_HSHMEMB, young = NULL_HSHMEMB;
  ASSERT_NE(Begin(LocalId(0, 1)), nullptr);  // never logged: not in the way
  TCB *p = Old(XaId(1, "in", "doubt"), attSTATE_PREPARED, 0x100, &prepared);
  Old(XaId(1, "second", "old"), attSTATE_PREPARED, 0x200, &second);
  Old(LocalId(0, 4), attSTATE_ACTIVE, 0x1000, &young);
  ASSERT_NE(p, nullptr);

  ASSERT_EQ(atmReduceLogHead(&context_, &target_, 0), 0u);
  EXPECT_EQ(imageCalls, 1u);
  const auto images = Log().OfType(atmLOG_IMAGE);
  ASSERT_EQ(images.size(), 1u);
  const auto stored = Log().OfType(266);
  ASSERT_EQ(stored.size(), 2u);
  atmImageRecord r{};
  ASSERT_EQ(images[0]->length(), sizeof r);
  std::memcpy(&r, images[0]->bytes.data(), sizeof r);
  EXPECT_EQ(hlgLSNValue(r.Body.FirstLSN), stored[0]->lsn);
  EXPECT_EQ(hlgLSNValue(r.Header.PrevLSN), stored[1]->lsn) << "the backward chain runs through the images";
  EXPECT_TRUE(atmSameTransaction(&r.Header.Tranid, &p->Tranid));

  const auto order = Order();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), p) << "moved to the tail";
  EXPECT_EQ(hlgLSNValue(p->FirstLSN), stored[0]->lsn) << "it now starts at its first image record";
  EXPECT_EQ(hlgLSNValue(p->LastLSN), images[0]->lsn);
  EXPECT_EQ(p->TranState & attSTATE_MASK, attSTATE_PREPARED);
  EXPECT_EQ(hlgLSNValue(attTCBAddress(second)->FirstLSN), 0x200u) << "the younger old one waits for the next call";
  LSN oldest{};
  ASSERT_EQ(atmQueryOldestTranLSN(&context_, &oldest), 0u);
  EXPECT_EQ(hlgLSNValue(oldest), 0x200u);

  // With all set every old one goes, and the young one stays where it is.
  ASSERT_EQ(atmReduceLogHead(&context_, &target_, 1), 0u);
  EXPECT_EQ(Log().OfType(atmLOG_IMAGE).size(), 2u);
  ASSERT_EQ(atmQueryOldestTranLSN(&context_, &oldest), 0u);
  EXPECT_EQ(hlgLSNValue(oldest), 0x1000u);
  EXPECT_EQ((Thread()->OpenWord & 0x80000000u), 0u) << "the resource manager it opened is closed again";
}

TEST_F(LogHeadReduction, AnOldEntryInAnotherStateStopsTheQueueManager) {
  HSHMEMB h = NULL_HSHMEMB;
  Old(LocalId(0, 1), attSTATE_ROLLING_BACK, 0x100, &h);
  ExpectFfst("AT076001");
  EXPECT_EQ(atmReduceLogHead(&context_, &target_, 0), static_cast<ReturnCode>(xecSTOP_ALL));
  // Both mutexes were given back: a later lock works (the broken table says so at once).
  EXPECT_EQ(aocThreadAnchor(&context_)->LockFlags, 0u);
}

// A commit between its record and its store work (its force owed) ends on its own: the
// reduction leaves it and says the log's head cannot move yet, without a stop.
TEST_F(LogHeadReduction, AnOldCommitOwingItsForceIsLeftWithoutAStop) {
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Old(LocalId(0, 1), attSTATE_COMMITTING, 0x100, &h);
  ASSERT_NE(tcb, nullptr);
  tcb->TranState |= attF_COMMIT_FORCE_OWED;
  EXPECT_EQ(atmReduceLogHead(&context_, &target_, 0), static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM));
  EXPECT_EQ(aocThreadAnchor(&context_)->LockFlags, 0u);
  EXPECT_EQ(atmSessionData()->Commit.RecFlags, 0u) << "nothing broken";
  EXPECT_EQ(atmSessionData()->RecFlags, 0u);
  EXPECT_EQ(Order(), std::vector<TCB *>{tcb});
}

}  // namespace
