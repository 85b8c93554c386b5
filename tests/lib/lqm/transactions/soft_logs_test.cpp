// Soft logs: the settled sizes, where entries lie, the uncommitted-message limit of a
// connection bound by it, rollback-only transactions, and the second copy's
// duplicate, release and swap.
#include <gtest/gtest.h>

#include "../transaction_fixture.h"
#include "lqm/kernel/kernel_return_codes.h"

namespace {

using kjmtest::LocalId;
using kjmtest::TableIsWhole;
using kjmtest::TransactionTest;
using kjmtest::Disconnect;

// Given sizes are cut down to a multiple of 32 (primary) or 128 (secondary) and held within 32 to
// 1024 and 128 to 4096: 100 becomes 96 = 3 * 32, 200 becomes 128, and 20 is raised to 32.
TEST(SoftLogTuning, UnsetAndOutOfRangeSizesAreSettledToMultiplesWithinBounds) {
  struct {
    uint32_t primary, secondary, settledPrimary, settledSecondary;
  } cases[] = {
      {zutTUNING_NOT_GIVEN, zutTUNING_NOT_GIVEN, 128, 1024},
      {100, 200, 96, 128},
      {20, 10000, 32, 4096},
      {5000, 127, 1024, 128},
      {1024, 4096, 1024, 4096},
      {0, 0, 32, 128},
  };
  for (const auto &c : cases) {
    TuningParameters t{};
    // Zero counts as a given size, as the last case shows (0 settles to 32 and 128, not to the
    // defaults 128 and 1024), so the zeroed words must be marked as not given first.
    for (uint32_t &w : t.Word) w = zutTUNING_NOT_GIVEN;
    t.Word[atmTUNE_PRIMARY_ELEMENTS] = c.primary;
    t.Word[atmTUNE_SECONDARY_ELEMENTS] = c.secondary;
    atmSettleSoftLogTuning(&t);
    EXPECT_EQ(t.Word[atmTUNE_PRIMARY_ELEMENTS], c.settledPrimary) << c.primary;
    EXPECT_EQ(t.Word[atmTUNE_SECONDARY_ELEMENTS], c.settledSecondary) << c.secondary;
    // Settled once, settled for good.
    atmSettleSoftLogTuning(&t);
    EXPECT_EQ(t.Word[atmTUNE_PRIMARY_ELEMENTS], c.settledPrimary);
    EXPECT_EQ(t.Word[atmTUNE_SECONDARY_ELEMENTS], c.settledSecondary);
  }
}

// Works on the blocks directly: Next plays the store taking one entry, while Primary and
// Secondaries turn the handles kept in the TCB and the blocks into addresses the cases can
// compare.
class SoftLogs : public TransactionTest {
 protected:
  // Takes the next entry as the store does: under the data mutex, filled, then counted.
  ReturnCode Next(HSHMEMB h, uint32_t allowance = 0, SLE **out = nullptr) {
    TCB *tcb = attTCBAddress(h);
    ReturnCode rc = atmAcquireDataMutex(&context_, h);
    if (rc != 0) return rc;
    SLE *e = nullptr;
    // The allowance is the number of entries permitted beyond the transaction's own limit; it
    // matters only to a connection bound by that limit.
    rc = atmAllocNewSLE(&context_, h, allowance, &e);
    if (rc == 0) {
      e->Queue = NULL_HSHMEMB;
      // The count before its increment is the new entry's index. It is raised only once the entry
      // is filled, so a refused call leaves SLECount as it was.
      e->SpaceIndex = tcb->SLECount;
      e->Operation = 1;
      e->Flags = atmSLE_ALLOCATED;
      e->Flags |= atmSLE_FILLED;
      ++tcb->SLECount;
      if (out != nullptr) *out = e;
    }
    // Reached after a refusal too, so the next call can take the mutex again; the allocation's
    // return code is the one handed back.
    atmReleaseDataMutex(&context_, h);
    return rc;
  }
  // Gives null for a copy that does not exist, so a case can ask for copy 1 before or after a
  // duplicate.
  static SoftLogPrimary *Primary(const TCB *tcb, uint32_t copy) {
    void *p = nullptr;
    if (tcb->SoftLog[copy].Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&tcb->SoftLog[copy], &p) != 0) return nullptr;
    return static_cast<SoftLogPrimary *>(p);
  }
  static std::vector<SoftLogSecondary *> Secondaries(const SoftLogPrimary *p) {
    std::vector<SoftLogSecondary *> out;
    // The cap of 100 blocks ends the walk even if the chain loops; a handle that cannot be
    // converted ends it early, and the size checks of the callers then fail.
    for (HSHMEMB at = p->FirstSecondary; at.Set.Valid != 0 && out.size() < 100;) {
      void *s = nullptr;
      if (xcsHSHMEMBtoPTRFn(&at, &s) != 0) break;
      out.push_back(static_cast<SoftLogSecondary *>(s));
      at = out.back()->Next;
    }
    return out;
  }
  static char *Base(void *block) { return static_cast<char *>(block); }
};

TEST_F(SoftLogs, ALimitOfFiveGivesAPrimaryBlockOfFifteenAndEntryFifteenOpensTheFirstSecondaryBlock) {
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 1), 5, &h);
  ASSERT_NE(tcb, nullptr);
  SoftLogPrimary *p = Primary(tcb, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p->StrucId, "ATXP", 4), 0);
  EXPECT_EQ(p->HeaderLength, 96u);
  // The limit of 5 plus 10 more entries, which is below the configured primary size.
  EXPECT_EQ(p->Capacity, 15u);
  EXPECT_EQ(p->CapacityCopy, 15u);
  EXPECT_EQ(p->SecondaryCapacity, 1024u);
  EXPECT_TRUE(xstEqualHSHMEMB(p->Owner, h));
  EXPECT_TRUE(xstEqualHQC(tcb->DataMutex, tcb->DataMutex));
  for (uint32_t k = 0; k < 15; ++k) {
    SLE *e = nullptr;
    ASSERT_EQ(Next(h, atmSLE_GENERATED_ALLOWANCE, &e), 0u) << k;
    // Entries lie back to back after the 96-byte header: entry 2 is at 96 + 2 * sizeof(SLE).
    EXPECT_EQ(Base(e), Base(p) + 96 + k * sizeof(SLE)) << "entry " << k << " lies in the primary block";
    EXPECT_EQ(e->Index, k);
  }
  EXPECT_EQ(p->FirstSecondary.Set.Valid, 0u) << "no secondary block before it is needed";
  SLE *e = nullptr;
  ASSERT_EQ(Next(h, atmSLE_GENERATED_ALLOWANCE, &e), 0u);
  const std::vector<SoftLogSecondary *> chain = Secondaries(p);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(std::memcmp(chain[0]->StrucId, "ATXS", 4), 0);
  EXPECT_EQ(chain[0]->HeaderLength, 88u);
  EXPECT_EQ(chain[0]->Capacity, 1024u);
  EXPECT_TRUE(xstEqualHSHMEMB(chain[0]->Owner, h));
  EXPECT_EQ(Base(e), Base(chain[0]) + 88) << "entry 15 is the secondary block's position 0";
  // The lookup by index must reach the same address as the allocation: 15 less the primary's 15 is
  // position 0 of the first secondary block.
  EXPECT_EQ(atmSoftLogEntry(tcb, 15), e);
  EXPECT_EQ(atmSoftLogEntry(tcb, 3), reinterpret_cast<SLE *>(Base(p) + 96 + 3 * sizeof(SLE)));
}

class SmallSoftLogs : public SoftLogs {
 protected:
  // Small blocks, so that a few entries walk along several secondary blocks.
  void BeforeTable() override {
    // The smallest sizes that settling lets through, so it leaves them unchanged.
    labpSessionAnchor->Tuning.Word[atmTUNE_PRIMARY_ELEMENTS] = 32;
    labpSessionAnchor->Tuning.Word[atmTUNE_SECONDARY_ELEMENTS] = 128;
  }
};

TEST_F(SmallSoftLogs, AConnectionNotBoundByTheLimitGrowsItsSoftLogBlockByBlock) {
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 1), 10, &h);
  ASSERT_NE(tcb, nullptr);
  SoftLogPrimary *p = Primary(tcb, 0);
  EXPECT_EQ(p->Capacity, 20u) << "min(10 + 10, 32)";
  // No kernel connection: not bound, however far past the limit.
  const uint32_t total = 20 + 3 * 128 + 1;
  std::vector<SLE *> entries;
  for (uint32_t k = 0; k < total; ++k) {
    SLE *e = nullptr;
    ASSERT_EQ(Next(h, 0, &e), 0u) << k;
    entries.push_back(e);
  }
  const std::vector<SoftLogSecondary *> chain = Secondaries(p);
  // The primary block and three secondary ones hold 20 + 3 * 128 = 404 entries; the 405th, index
  // 404, opens the fourth.
  ASSERT_EQ(chain.size(), 4u);
  for (uint32_t k = 20; k < total; ++k) {
    // Index 147 gives block 0, position 127; index 148 gives block 1, position 0.
    const uint32_t block = (k - 20) / 128, position = (k - 20) % 128;
    EXPECT_EQ(Base(entries[k]), Base(chain[block]) + 88 + position * sizeof(SLE)) << k;
    EXPECT_EQ(atmSoftLogEntry(tcb, k), entries[k]);
  }
}

TEST_F(SoftLogs, ABoundConnectionGets2024AtItsEleventhOperationAndTheStoresOwnPutsTenMore) {
  HQC hconn = NULL_HQC;
  ASSERT_NE(ConnectHere(&hconn), nullptr);
  // The limit is applied through the connection found in the context. This structure is local to
  // the case, so the context's pointer to it is cleared before the case ends.
  PerConnData pcd{};
  std::memcpy(&pcd.KernelConnection, &hconn, sizeof hconn);
  context_.PerConnData = &pcd;

  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 1), 10, &h);
  ASSERT_NE(tcb, nullptr);
  // Indexes 0 to 9 use up the limit of 10 with no allowance.
  for (uint32_t k = 0; k < 10; ++k) ASSERT_EQ(Next(h), 0u) << k;
  const uint32_t before = tcb->SLECount;
  EXPECT_EQ(Next(h), static_cast<ReturnCode>(lrcE_SYNCPOINT_LIMIT_REACHED));
  EXPECT_EQ(tcb->SLECount, before) << "nothing was taken";
  int32_t compCode = 0, reason = 0;
  // Turns the internal return code into the completion code and reason an application sees.
  kqiCompleteVerb(KJFN_kpiRunawayActive, 99, lrcE_SYNCPOINT_LIMIT_REACHED, &compCode, &reason);
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(reason, 2024);
  // With the allowance of the store's own messages the entries go on up to 19.
  for (uint32_t k = 10; k < 20; ++k) ASSERT_EQ(Next(h, atmSLE_GENERATED_ALLOWANCE), 0u) << k;
  // Limit 10 plus allowance 10 makes 20 entries, so index 20 is refused even to the store.
  EXPECT_EQ(Next(h, atmSLE_GENERATED_ALLOWANCE), static_cast<ReturnCode>(lrcE_SYNCPOINT_LIMIT_REACHED));
  EXPECT_EQ(tcb->SLECount, 20u);
  // The transaction is unchanged and can still end.
  context_.PerConnData = nullptr;
  EXPECT_EQ(ops_.End(h), 0u);
  EXPECT_EQ(Disconnect(&context_, &hconn), 0u);
}

TEST_F(SoftLogs, APrivilegedConnectionIsNotBoundByTheLimit) {
  HQC hconn = NULL_HQC;
  ASSERT_NE(ConnectHere(&hconn, kqiSPI_PRIVILEGED), nullptr);
  PerConnData pcd{};
  std::memcpy(&pcd.KernelConnection, &hconn, sizeof hconn);
  context_.PerConnData = &pcd;
  HSHMEMB h = NULL_HSHMEMB;
  ASSERT_NE(Begin(LocalId(0, 1), 2, &h), nullptr);
  // Without the privilege the third call would be refused, as the limit is 2 and no allowance is
  // asked for.
  for (uint32_t k = 0; k < 40; ++k) ASSERT_EQ(Next(h), 0u) << k;
  context_.PerConnData = nullptr;
  EXPECT_EQ(Disconnect(&context_, &hconn), 0u);
}

TEST_F(SoftLogs, ARollbackOnlyTransactionGetsBackedOutForEveryNewOperation) {
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 1), 10, &h);
  ASSERT_NE(tcb, nullptr);
  // One operation succeeds first, so the refusals below come from the flag alone.
  ASSERT_EQ(Next(h), 0u);
  tcb->TranState |= attF_ROLLBACK_ONLY;
  EXPECT_EQ(Next(h), static_cast<ReturnCode>(lrcE_BACKED_OUT));
  // Asked twice because the refusal must not use up the flag.
  EXPECT_EQ(Next(h), static_cast<ReturnCode>(lrcE_BACKED_OUT));
  EXPECT_EQ(tcb->SLECount, 1u);
}

TEST_F(SmallSoftLogs, ADuplicateOfASoftLogWithThreeSecondaryBlocksHasThreeEmptyBlocksOfTheSameCapacity) {
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 1), 10, &h);
  ASSERT_NE(tcb, nullptr);
  // 281 entries: 20 in the primary block, 256 in two full secondary blocks and 5 in a third.
  for (uint32_t k = 0; k < 20 + 2 * 128 + 5; ++k) ASSERT_EQ(Next(h), 0u);
  SoftLogPrimary *current = Primary(tcb, 0);
  ASSERT_EQ(Secondaries(current).size(), 3u);

  // The table mutex is held over the duplicate and the release, up to the unlock at the end.
  ASSERT_EQ(ops_.Lock(), 0u);
  attTableContext t = ops_.Table();
  ASSERT_EQ(attDuplicateSoftLog(&t, h), 0u);
  SoftLogPrimary *copy = Primary(tcb, 1);
  ASSERT_NE(copy, nullptr);
  // The new copy's index and mutex wait in the session data; the TCB keeps its own mutex until a
  // swap.
  EXPECT_EQ(Session()->NewCopyIndex, 1u);
  EXPECT_FALSE(xstEqualHQC(Session()->NewSoftLogMutex, tcb->DataMutex)) << "the new copy has its own mutex";
  EXPECT_EQ(copy->Capacity, current->Capacity);
  EXPECT_EQ(copy->CapacityCopy, current->CapacityCopy);
  EXPECT_EQ(copy->SecondaryCapacity, current->SecondaryCapacity);
  EXPECT_TRUE(xstEqualHSHMEMB(copy->Owner, h));
  const std::vector<SoftLogSecondary *> blocks = Secondaries(copy);
  ASSERT_EQ(blocks.size(), 3u);
  for (SoftLogSecondary *s : blocks) {
    EXPECT_EQ(s->Capacity, 128u);
    EXPECT_TRUE(xstEqualHSHMEMB(s->Owner, h));
  }
  EXPECT_EQ(tcb->CurrentCopy, 0u) << "the copy in force stays in force";
  // Duplicating again first releases the earlier copy.
  ASSERT_EQ(attDuplicateSoftLog(&t, h), 0u);
  // Three blocks and not six: the second duplicate did not add to the first one's chain.
  EXPECT_EQ(Secondaries(Primary(tcb, 1)).size(), 3u);
  ASSERT_EQ(attReleaseSoftLog(&t, h), 0u);
  EXPECT_EQ(tcb->SoftLog[1].Set.Valid, 0u);
  EXPECT_EQ(attReleaseSoftLog(&t, h), 0u) << "nothing to release";
  ASSERT_EQ(ops_.Unlock(), 0u);
}

TEST_F(SoftLogs, ASwapMakesTheNewCopyCurrentFreesTheOldOneSetsTheLsnsAndMovesTheEntryToTheTail) {
  HSHMEMB h = NULL_HSHMEMB, other = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 1), 10, &h);
  ASSERT_NE(Begin(LocalId(0, 2), 10, &other), nullptr);
  ASSERT_NE(tcb, nullptr);
  tcb->TranState = attSTATE_PREPARED | attF_LOGGED;
  const HSHMEMB old = tcb->SoftLog[0];
  ASSERT_EQ(ops_.Lock(), 0u);
  attTableContext t = ops_.Table();
  ASSERT_EQ(attDuplicateSoftLog(&t, h), 0u);
  const HSHMEMB fresh = tcb->SoftLog[1];
  // The swap takes the new first and last LSN from the session data, so they are set before it is
  // called.
  Session()->ImageFirstLSN = hlgMakeLSN(0x1000);
  Session()->ImageRecordLSN = hlgMakeLSN(0x2000);
  Session()->EntryInWork = h;
  ASSERT_EQ(attSwapSoftLog(&t, h), 0u);
  ASSERT_EQ(ops_.Unlock(), 0u);
  EXPECT_EQ(tcb->CurrentCopy, 1u);
  EXPECT_TRUE(xstEqualHSHMEMB(tcb->SoftLog[1], fresh));
  EXPECT_EQ(tcb->SoftLog[0].Set.Valid, 0u);
  // The mutex changes together with the copy, so later callers lock the one that belongs to the
  // new blocks.
  EXPECT_TRUE(xstEqualHQC(tcb->DataMutex, Session()->NewSoftLogMutex));
  EXPECT_EQ(hlgLSNValue(tcb->FirstLSN), 0x1000u);
  EXPECT_EQ(hlgLSNValue(tcb->LastLSN), 0x2000u);
  std::vector<TCB *> entries;
  ASSERT_TRUE(TableIsWhole(&entries));
  EXPECT_EQ(entries.back(), tcb);
  // The two starts took numbers 1 and 2. The move to the tail gives the entry the next one, 3,
  // which keeps the list in ascending order, while FirstNumber still holds the number from its
  // start.
  EXPECT_TRUE(tcb->FirstNumber == (TranNum{0, 1}));
  EXPECT_TRUE(tcb->Number == (TranNum{0, 3}));
  (void)old;
  // The store goes on in the new copy.
  ASSERT_EQ(Next(h), 0u);
  // No entry was taken before the swap, so this is index 0, right after the header of copy 1.
  EXPECT_EQ(atmSoftLogEntry(tcb, 0), reinterpret_cast<SLE *>(Base(Primary(tcb, 1)) + 96));
}

}  // namespace
