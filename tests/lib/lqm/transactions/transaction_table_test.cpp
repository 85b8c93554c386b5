// The transaction table: identifiers and numbers, lookups by identifier and by
// number, the counter and its end, moves, the spares a connection keeps, and
// the refusals of operations that find the table or its state not as they expect.
#include <gtest/gtest.h>

#include "../transaction_fixture.h"
#include "lqm/catalogue/object_locks.h"

namespace {

using kjmtest::LocalId;
using kjmtest::TableIsWhole;
using kjmtest::TransactionTest;
using kjmtest::Transactions;
using kjmtest::XaId;

TEST(TransactionIdentifiers, TwoIdentifiersAreOneTransactionByTypeAndTheirOwnBytesOnly) {
  const XTranid local = LocalId(0, 7);
  XTranid other = local;
  // Local numbers take the first 8 bytes of Data, so byte 20 lies outside them and the two still
  // match. Leftover bytes behind a short identifier must not make one transaction look like two.
  other.Data[20] = 9;  // beyond the number: not compared
  EXPECT_TRUE(atmSameTransaction(&local, &other));
  const XTranid xa = XaId(1, "g", "b");
  XTranid xa2 = xa;
  xa2.Data[139] = 1;  // the last byte of the XID is compared
  EXPECT_FALSE(atmSameTransaction(&xa, &xa2));
  EXPECT_FALSE(atmSameTransaction(&local, &xa));
  XTranid null1, null2;
  atmBuildNullXTranid(&null1);
  atmBuildNullXTranid(&null2);
  // The null type has no bytes of its own, so even a difference in the first byte of Data leaves
  // two null identifiers equal.
  null2.Data[0] = 5;
  EXPECT_TRUE(atmSameTransaction(&null1, &null2));
  EXPECT_EQ(null1.Version, 2u);
  EXPECT_EQ(null1.TranType, 0u);
}

TEST(TransactionIdentifiers, NumbersOrderByHighThenLowUnsignedAndTheCounterCarriesAndStopsAtAllOnes) {
  // Each row catches a different wrong comparison. 1:0 against 0:FFFFFFFF fails if the low word is
  // weighed first, and 80000000:0 against 1:0 fails if the high word is taken as signed, since it
  // would then be negative.
  struct {
    TranNum a, b;
    int sign;
  } order[] = {{{0, 1}, {0, 2}, -1}, {{1, 0}, {0, 0xFFFFFFFFu}, 1}, {{0x80000000u, 0}, {1, 0}, 1}, {{3, 3}, {3, 3}, 0}};
  for (const auto &c : order) {
    // The comparison promises a sign and not a particular value, so the result is reduced to -1, 0
    // or 1 before it is checked.
    const int got = atmCompareTranNums(c.a, c.b);
    EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, c.sign) << c.a.High << ":" << c.a.Low;
  }
  // A full low word carries into the high one, 0:FFFFFFFF to 1:0. All ones can be reached, as the
  // third row shows, but not left: the last row returns 0 and expects the output to keep the 7:7
  // it was given.
  struct {
    TranNum from, to;
    int ok;
  } steps[] = {{{0, 1}, {0, 2}, 1}, {{0, 0xFFFFFFFFu}, {1, 0}, 1}, {{0xFFFFFFFFu, 0xFFFFFFFEu}, {0xFFFFFFFFu, 0xFFFFFFFFu}, 1},
               {{0xFFFFFFFFu, 0xFFFFFFFFu}, {7, 7}, 0}};
  for (const auto &c : steps) {
    TranNum next{7, 7};
    EXPECT_EQ(atmAdvanceTranNum(c.from, &next), c.ok);
    EXPECT_TRUE(next == c.to) << next.High << ":" << next.Low;
  }
}

TEST(TransactionIdentifiers, ALocalNumberIsStoredAsTwoWordsHighFirst) {
  const XTranid id = LocalId(0x01020304u, 0x05060708u);
  uint32_t words[2];
  // The bytes are copied out as two native words, so this fixes the order of the words and leaves
  // the byte order within each word to the machine.
  std::memcpy(words, id.Data, 8);
  EXPECT_EQ(words[0], 0x01020304u);
  EXPECT_EQ(words[1], 0x05060708u);
  EXPECT_TRUE(atmLocalTranNum(&id) == (TranNum{0x01020304u, 0x05060708u}));
  // The hash runs over those 8 bytes as the catalogue hashes names.
  uint32_t expected = 0;
  aocHash(nullptr, id.Data, 8, &expected);
  EXPECT_EQ(atmTranidHash(&id), expected);
}

// Covers the life of one entry: both lookups lead to the same handle while it is in the table, and
// both miss after End. A removal that unhooked the entry from just one of the two search paths
// would fail here.
TEST_F(TransactionTest, AnEntryIsFoundByItsIdentifierAndByItsFirstNumberAndNotOnceRemoved) {
  HSHMEMB h = NULL_HSHMEMB;
  const XTranid id = LocalId(0, 1);
  TCB *tcb = Begin(id, 10, &h);
  ASSERT_NE(tcb, nullptr);
  EXPECT_EQ(std::memcmp(tcb->StrucId, "ATXN", 4), 0);
  EXPECT_TRUE(xstEqualHSHMEMB(tcb->Self, h));
  EXPECT_EQ(tcb->TranState, attSTATE_ACTIVE);
  EXPECT_TRUE(tcb->Number == (TranNum{0, 1}));
  EXPECT_TRUE(TableIsWhole());

  HSHMEMB found = NULL_HSHMEMB;
  EXPECT_EQ(ops_.Find(id, &found), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(found, h));
  EXPECT_EQ(ops_.FindNumber(TranNum{0, 1}, &found), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(found, h));
  // Nothing else is there, and a miss is no failure worth a report.
  EXPECT_EQ(ops_.Find(LocalId(0, 99), &found), static_cast<ReturnCode>(arcE_XAER_NOTA));
  // The variable still held the entry's handle from the lookup before, so this shows that a miss
  // clears the output. A caller can't go on with a stale handle after arcE_XAER_NOTA.
  EXPECT_EQ(found.Set.Valid, 0u);
  EXPECT_EQ(ops_.FindNumber(TranNum{1, 1}, &found), static_cast<ReturnCode>(arcE_XAER_NOTA));

  EXPECT_EQ(ops_.End(h), 0u);
  EXPECT_EQ(ops_.Find(id, &found), static_cast<ReturnCode>(arcE_XAER_NOTA));
  EXPECT_EQ(ops_.FindNumber(TranNum{0, 1}, &found), static_cast<ReturnCode>(arcE_XAER_NOTA));
  std::vector<TCB *> entries;
  EXPECT_TRUE(TableIsWhole(&entries));
  EXPECT_TRUE(entries.empty());
}

TEST_F(TransactionTest, ALocalAndAnXaIdentifierInOneBucketAreToldApartAndLocalsOfOneHashAreBothFound) {
  // An XA identifier in the bucket of local number 1, found by trying formats.
  const XTranid local = LocalId(0, 1);
  // The bucket is computed with the table's own hash and bucket functions, so the collision is
  // still found if either of them changes.
  const uint32_t bucket = atmTranidBucket(atmTranidHash(&local));
  XTranid xa{};
  // There is no upper limit on the formats tried: the loop ends at the first one whose hash falls
  // into the wanted bucket.
  for (int32_t format = 1;; ++format) {
    xa = XaId(format, "global", "branch");
    if (atmTranidBucket(atmTranidHash(&xa)) == bucket) break;
  }
  // Two local numbers whose words have the same exclusive-or: one hash for both.
  const XTranid twinA = LocalId(0x00000005u, 0x00000003u), twinB = LocalId(0x00000006u, 0x00000000u);
  // 5 xor 3 is 6, and 6 xor 0 is 6. The assertion keeps the test honest: if the hash changed so
  // that the twins no longer collided, the lookups below would pass without proving anything.
  ASSERT_EQ(atmTranidHash(&twinA), atmTranidHash(&twinB));

  HSHMEMB hl = NULL_HSHMEMB, hx = NULL_HSHMEMB, ha = NULL_HSHMEMB, hb = NULL_HSHMEMB;
  ASSERT_NE(Begin(local, 10, &hl), nullptr);
  ASSERT_NE(Begin(xa, 10, &hx), nullptr);
  ASSERT_NE(Begin(twinA, 10, &ha), nullptr);
  ASSERT_NE(Begin(twinB, 10, &hb), nullptr);
  EXPECT_TRUE(TableIsWhole());
  const std::pair<XTranid, HSHMEMB> cases[] = {{local, hl}, {xa, hx}, {twinA, ha}, {twinB, hb}};
  for (const auto &[id, expected] : cases) {
    HSHMEMB found = NULL_HSHMEMB;
    EXPECT_EQ(ops_.Find(id, &found), 0u);
    EXPECT_TRUE(xstEqualHSHMEMB(found, expected)) << id.TranType;
  }
  // The XA identifier with another branch qualifier is another transaction.
  HSHMEMB found = NULL_HSHMEMB;
  // The qualifier differs in its last letter alone and keeps its length, so a comparison that
  // stopped early would wrongly find the entry.
  EXPECT_EQ(ops_.Find(XaId(xa.Data[0], "global", "branci"), &found), static_cast<ReturnCode>(arcE_XAER_NOTA));
  for (HSHMEMB h : {hl, hx, ha, hb}) EXPECT_EQ(ops_.End(h), 0u);
  EXPECT_TRUE(TableIsWhole());
}

TEST_F(TransactionTest, ALocalIdentifierAheadOfTheCounterMakesItJumpAndTheEntryTakesExactlyThatNumber) {
  // The counter runs through the test like this: from 0:5 the identifier 2:40 pulls it to 2:41,
  // the identifier 0:3 is behind and is given 2:41, the XA branch is given 2:42, and the direct
  // allocation at the end is given 2:43. No number is skipped or handed out twice.
  Session()->NextTranNum = TranNum{0, 5};
  TCB *ahead = Begin(LocalId(2, 40));
  ASSERT_NE(ahead, nullptr);
  EXPECT_TRUE(ahead->Number == (TranNum{2, 40}));
  EXPECT_TRUE(ahead->FirstNumber == (TranNum{2, 40}));
  EXPECT_TRUE(Session()->NextTranNum == (TranNum{2, 41}));
  // One behind the counter changes nothing but takes the next number.
  TCB *behind = Begin(LocalId(0, 3));
  ASSERT_NE(behind, nullptr);
  EXPECT_TRUE(behind->Number == (TranNum{2, 41}));
  // An XA branch takes the next number too.
  TCB *xa = Begin(XaId(7, "g", "b"));
  ASSERT_NE(xa, nullptr);
  EXPECT_TRUE(xa->Number == (TranNum{2, 42}));
  TranNum n{};
  EXPECT_EQ(atmAllocTranNum(&context_, &n), 0u);
  EXPECT_TRUE(n == (TranNum{2, 43}));
}

TEST_F(TransactionTest, ABranchOfTheQueueManagersCoordinatorTakesTheGlobalUnitOfWorksNumber) {
  Transactions().coordinatorNumber = TranNum{0, 77};
  context_.Options |= atmOPTION_COORDINATOR;
  TCB *branch = Begin(XaId(1, "global", "store"));
  // The option is taken off before the first assertion because a failing ASSERT leaves the test at
  // once and would leave it set in the context.
  context_.Options &= ~atmOPTION_COORDINATOR;
  ASSERT_NE(branch, nullptr);
  EXPECT_TRUE(branch->Number == (TranNum{0, 77}));
  EXPECT_TRUE(branch->FirstNumber == (TranNum{0, 77}));
  // 0:1 is where the counter stood before the branch began. A number taken from the coordinator
  // must neither use up one of the store's own nor make the counter jump.
  EXPECT_TRUE(Session()->NextTranNum == (TranNum{0, 1})) << "the store's counter is not used";
  EXPECT_EQ(Transactions().Count("tmxCurrentTranNum"), 1u);
}

TEST_F(TransactionTest, AMoveRenumbersTheEntryToTheTailAndKeepsItsFirstNumberForLookups) {
  HSHMEMB h[3];
  // These identifiers are ahead of the counter, so the entries are numbered 0:100 to 0:102 and the
  // counter is left at 0:103, the number the move then gives to the first entry.
  for (uint32_t i = 0; i < 3; ++i) ASSERT_NE(Begin(LocalId(0, 100 + i), 10, &h[i]), nullptr);
  TCB *first = attTCBAddress(h[0]);
  const TranNum original = first->Number;
  ASSERT_EQ(ops_.Move(h[0]), 0u);
  std::vector<TCB *> entries;
  ASSERT_TRUE(TableIsWhole(&entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.back(), first) << "the moved entry is at the tail";
  // The new number must exceed that of every other entry, or the tail would no longer be the
  // highest number and the ordered list would be out of order.
  for (size_t i = 0; i + 1 < entries.size(); ++i) EXPECT_GT(atmCompareTranNums(first->Number, entries[i]->Number), 0);
  EXPECT_TRUE(first->FirstNumber == original);
  EXPECT_FALSE(first->Number == original);
  HSHMEMB found = NULL_HSHMEMB;
  EXPECT_EQ(ops_.FindNumber(original, &found), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(found, h[0]));
  EXPECT_EQ(ops_.FindNumber(first->Number, &found), static_cast<ReturnCode>(arcE_XAER_NOTA))
      << "the current number is not what commands know the entry by";
  // Numbers ascend along the ordered list.
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(atmCompareTranNums(entries[i - 1]->Number, entries[i]->Number), 0);
  // The flags are back at zero, so the move has left no unfinished step recorded for a later
  // holder of the table mutex to deal with.
  EXPECT_EQ(Session()->RecFlags, 0u);
}

TEST_F(TransactionTest, AnExhaustedCounterFailsWithResourceProblemAndLeavesEveryNumberAsItWas) {
  const TranNum end{0xFFFFFFFFu, 0xFFFFFFFFu};
  // The last number is given out; then the counter stands at its end.
  Session()->NextTranNum = TranNum{0xFFFFFFFFu, 0xFFFFFFFEu};
  HSHMEMB last = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 1), 10, &last);
  ASSERT_NE(tcb, nullptr);
  EXPECT_TRUE(tcb->Number == (TranNum{0xFFFFFFFFu, 0xFFFFFFFEu}));
  EXPECT_TRUE(Session()->NextTranNum == end);

  // A recognisable value, so that the check below can tell an output left alone from one that was
  // zeroed or partly written.
  TranNum n{1, 2};
  EXPECT_EQ(atmAllocTranNum(&context_, &n), static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM));
  EXPECT_TRUE(n == (TranNum{1, 2}));
  HSHMEMB none = NULL_HSHMEMB;
  EXPECT_EQ(ops_.Start(LocalId(0, 2), 10, &none), static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM));
  EXPECT_EQ(none.Set.Valid, 0u);
  // A local identifier at the very end cannot be numbered either.
  EXPECT_EQ(ops_.Start(LocalId(0xFFFFFFFFu, 0xFFFFFFFFu), 10, &none), static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM));
  // A move goes to the tail and keeps the number it had.
  EXPECT_EQ(ops_.Move(last), static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM));
  EXPECT_TRUE(tcb->Number == (TranNum{0xFFFFFFFFu, 0xFFFFFFFEu}));
  EXPECT_TRUE(Session()->NextTranNum == end);
  std::vector<TCB *> entries;
  EXPECT_TRUE(TableIsWhole(&entries));
  EXPECT_EQ(entries.size(), 1u) << "the failed starts left nothing behind";
  // Running out of numbers is an ordinary refusal. If it marked the table broken, the next lock
  // would fail and the transactions already in the table could not be finished.
  EXPECT_EQ(Session()->RecFlags & attREC_BROKEN, 0u);
  ExpectFfst("AT082001");
}

TEST_F(TransactionTest, ThreeEntriesEndedInARowLeaveOneSpareOfEachKindAndTheNextStartUsesThem) {
  HSHMEMB h[3];
  HSHMEMB primaries[3];
  HQC cells[3];
  for (int i = 0; i < 3; ++i) {
    TCB *tcb = Begin(LocalId(0, 10 + i), 10, &h[i]);
    ASSERT_NE(tcb, nullptr);
    // The soft log and cell handles are noted now because End may free the TCB they are read from.
    primaries[i] = tcb->SoftLog[0];
    cells[i] = tcb->TableCell;
  }
  // The order decides which parts are kept: the first End finds the spare places empty and fills
  // them from entry 0, and the other two find them taken.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ops_.End(h[i]), 0u);
  atmpThreadData *t = Thread();
  EXPECT_TRUE(xstEqualHSHMEMB(t->SpareTCB, h[0]));
  EXPECT_TRUE(xstEqualHSHMEMB(t->SpareSoftLog, primaries[0]));
  EXPECT_EQ(t->SpareSoftLogLimit, 10u);
  EXPECT_TRUE(xstEqualHQC(t->SpareCell, cells[0]));
  // The other two of each kind were freed: their TCBs no longer read as entries.
  EXPECT_EQ(attTCBAddress(h[1]), nullptr);
  EXPECT_EQ(attTCBAddress(h[2]), nullptr);

  HSHMEMB again = NULL_HSHMEMB;
  TCB *reused = Begin(LocalId(0, 20), 10, &again);
  ASSERT_NE(reused, nullptr);
  EXPECT_TRUE(xstEqualHSHMEMB(again, h[0]));
  EXPECT_TRUE(xstEqualHSHMEMB(reused->SoftLog[0], primaries[0]));
  EXPECT_TRUE(xstEqualHQC(reused->TableCell, cells[0]));
  // Taking a spare must empty its place. If the handle stayed there, a later start could be given
  // the same block while this entry still uses it.
  EXPECT_EQ(t->SpareTCB.Set.Valid, 0u);
  EXPECT_EQ(t->SpareSoftLog.Set.Valid, 0u);
  EXPECT_TRUE(xstIsNullHQC(t->SpareCell));
  EXPECT_EQ(reused->SLECount, 0u);
  EXPECT_TRUE(TableIsWhole());

  // A spare soft log made for another limit is not taken: its capacity would be wrong.
  ASSERT_EQ(ops_.End(again), 0u);
  TCB *other = Begin(LocalId(0, 21), 50);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(xstEqualHSHMEMB(other->SoftLog[0], primaries[0]));
  EXPECT_TRUE(xstEqualHSHMEMB(t->SpareSoftLog, primaries[0]));
}

TEST_F(TransactionTest, TheTablesNumbersAreTwoWordsHighFirstInTheEntryAndTheSessionData) {
  // The two words differ, so swapped halves would show, and an XA identifier is used because it
  // takes the counter's number as it stands.
  Session()->NextTranNum = TranNum{0x11111111u, 0x22222222u};
  TCB *tcb = Begin(XaId(1, "g", "b"));
  ASSERT_NE(tcb, nullptr);
  // Reads raw bytes at fixed offsets and not through the structures' fields, so a field that moves
  // or changes its word order fails here even though the code would still compile.
  const auto words_at = [](const void *base, size_t offset) {
    uint32_t w[2];
    std::memcpy(w, static_cast<const char *>(base) + offset, 8);
    return std::pair<uint32_t, uint32_t>(w[0], w[1]);
  };
  EXPECT_EQ(words_at(tcb, 192), std::make_pair(0x11111111u, 0x22222222u)) << "TranNum";
  EXPECT_EQ(words_at(tcb, 200), std::make_pair(0x11111111u, 0x22222222u)) << "first TranNum";
  EXPECT_EQ(words_at(Session(), 444), std::make_pair(0x11111111u, 0x22222223u)) << "the next TranNum";
  // In the session anchor itself, where other processes read it.
  EXPECT_EQ(words_at(labpSessionAnchor, 1008 + 444), std::make_pair(0x11111111u, 0x22222223u));
}

TEST_F(TransactionTest, OperationsRefuseAMissingTableAStateTheyDoNotExpectAndAMissingLock) {
  HSHMEMB h = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 1), 10, &h);
  ASSERT_NE(tcb, nullptr);
  attTableContext t = ops_.Table();
  // Without the table mutex, allocate and move stop at once.
  HSHMEMB out = NULL_HSHMEMB;
  const XTranid id = LocalId(0, 2);
  EXPECT_EQ(attAllocateTransaction(&t, &id, 10, &out), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(attMoveTransaction(&t, h), static_cast<ReturnCode>(xecSTOP_ALL));
  ExpectFfst("AT051001");
  ExpectFfst("AT071001");

  // With it, an add, a remove or a move at the wrong step is refused and the unlock marks the table broken.
  ASSERT_EQ(ops_.Lock(), 0u);
  // An entry already recorded as in work stands for an operation that has not finished. Add and
  // remove both refuse to start over it.
  Session()->EntryInWork = h;
  EXPECT_EQ(attAddTransaction(&t, h), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(attRemoveTransaction(&t, h), static_cast<ReturnCode>(xecSTOP_ALL));
  attSetRecFlags(Session(), 0x905);
  EXPECT_EQ(attMoveTransaction(&t, h), static_cast<ReturnCode>(xecSTOP_ALL));
  ExpectFfst("AT053002");
  ExpectFfst("AT054002");
  ExpectFfst("AT071003");
  // Cleared so that the unlock below starts from clean flags, and the broken mark seen after it
  // can come only from the xecSTOP_ALL passed to it.
  attSetRecFlags(Session(), 0);
  EXPECT_TRUE(TableIsWhole()) << "nothing was changed";
  EXPECT_EQ(ops_.Unlock(xecSTOP_ALL), 0u);
  EXPECT_NE(Session()->RecFlags & attREC_BROKEN, 0u);
  EXPECT_EQ(ops_.Lock(), static_cast<ReturnCode>(xecSTOP_ALL));
  ExpectFfst("AT078002");
  EXPECT_EQ(aocThreadAnchor(&context_)->LockFlags & aocLOCK_TRANSACTION_TABLE, 0u) << "not held after a failed lock";
  // The broken mark outlasts the unlock and makes further locks fail, so the test removes it by
  // hand.
  Session()->RecFlags = 0;

  // A second table is refused; without one, every operation fails and changes nothing.
  EXPECT_EQ(attCreateTranTable(&t), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  ExpectFfst("AT049001");
  ASSERT_EQ(attDeleteTranTable(&t), 0u);
  // The fixture's flag is kept in step with the table: cleared once the table is deleted, set
  // again when one is created.
  table_ = false;
  EXPECT_EQ(Session()->TableBlock.Set.Valid, 0u);
  // A missing table gives lrcE_UNEXPECTED_ERROR, which differs from the xecSTOP_ALL of a missing
  // lock or a wrong step above.
  EXPECT_EQ(attDeleteTranTable(&t), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_EQ(attLookupTransaction(&t, &id, &out), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_EQ(attLookupTranNum(&t, TranNum{0, 1}, &out), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_EQ(attAddTransaction(&t, h), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_EQ(attRemoveTransaction(&t, h), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  ExpectFfst("AT050001");
  ExpectFfst("AT055001");
  ExpectFfst("AT079001");
  ExpectFfst("AT053001");
  ExpectFfst("AT054001");
}

TEST_F(TransactionTest, OnlyLocalAndXaIdentifiersEnterTheTable) {
  XTranid null;
  atmBuildNullXTranid(&null);
  HSHMEMB h = NULL_HSHMEMB;
  EXPECT_EQ(ops_.Start(null, 10, &h), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  ExpectFfst("AT051003");
  HSHMEMB found = NULL_HSHMEMB;
  // Looking for a null identifier is a plain miss, while starting a transaction with one is an
  // error that gets a report.
  EXPECT_EQ(ops_.Find(null, &found), static_cast<ReturnCode>(arcE_XAER_NOTA));
  std::vector<TCB *> entries;
  EXPECT_TRUE(TableIsWhole(&entries));
  EXPECT_TRUE(entries.empty());
}

TEST_F(TransactionTest, DeletingTheTableFreesEveryEntryWithItsSoftLogs) {
  for (uint32_t i = 0; i < 20; ++i) ASSERT_NE(Begin(LocalId(0, 1 + i), 5), nullptr);
  HSHMEMB grown = NULL_HSHMEMB;
  TCB *tcb = Begin(LocalId(0, 50), 0, &grown);
  ASSERT_NE(tcb, nullptr);
  // One entry with secondary blocks in both copies.
  ASSERT_EQ(atmAcquireDataMutex(&context_, grown), 0u);
  // The count is raised here, by the caller, after each allocation. The data mutex is held over
  // the whole loop, so the entry's soft log and its count change together.
  for (uint32_t i = 0; i < 300; ++i) {
    SLE *e = nullptr;
    ASSERT_EQ(atmAllocNewSLE(&context_, grown, 0, &e), 0u);
    ++tcb->SLECount;
  }
  ASSERT_EQ(atmReleaseDataMutex(&context_, grown), 0u);
  ASSERT_EQ(ops_.Lock(), 0u);
  attTableContext t = ops_.Table();
  // The copy is made under the table mutex, so that the delete has two chains of blocks to free
  // for this entry.
  ASSERT_EQ(attDuplicateSoftLog(&t, grown), 0u);
  ASSERT_EQ(ops_.Unlock(), 0u);
  ASSERT_EQ(attDeleteTranTable(&t), 0u);
  table_ = false;
  EXPECT_EQ(Session()->TableBlock.Set.Valid, 0u);
  EXPECT_EQ(Session()->CellPool.Set.Valid, 0u);
  EXPECT_TRUE(xstIsNullHQC(Session()->TableMutex));
  EXPECT_EQ(attTCBAddress(grown), nullptr) << "the TCB was freed";
  // A new table starts empty.
  ASSERT_EQ(attCreateTranTable(&t), 0u);
  table_ = true;
  std::vector<TCB *> entries;
  EXPECT_TRUE(TableIsWhole(&entries));
  EXPECT_TRUE(entries.empty());
}

}  // namespace
