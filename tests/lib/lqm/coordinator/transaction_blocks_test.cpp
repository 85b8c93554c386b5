// Global transaction blocks: the pro-forma, creation and destruction with the TM mutex, the
// ordered insert of restart, the searches, and the lists' repair after a process died in a
// change, across real processes.
#include <gtest/gtest.h>

#include "coordinator_fixture.h"
#include "crash_points.h"
#include "quick_cells.h"

namespace {

using kjmtest::CoordinatorTest;
using kjmtest::StoreNumbering;

class TransactionBlocks : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    // An assertion that fails in the base's SetUp leaves only that function, so this one must look
    // for it before it starts a coordinator on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Start(), 0u);
  }
  TMAnchorBlock *A() { return tmiAnchor(); }
  // The blocks on a list, first to last; fails the test when the links do not agree.
  std::vector<TransactionBlock *> On(KernelListHeader *list) {
    std::vector<TransactionBlock *> out;
    // The list is a ring through its sentinel: the first member points back to it, and it points
    // back to the last. On an empty list it must therefore point to itself, which the check after
    // the walk covers.
    HQC previous = list->Sentinel;
    // Any other stage means a change was left half done, and the links could not be expected to
    // agree.
    EXPECT_EQ(list->Intent.Stage, 0u);
    kqiListWalk(0, list, [&](HQC at, void *cell) {
      auto *b = static_cast<TransactionBlock *>(cell);
      const CellLinks *l = lcsLinksOf(cell, list->LinkOffset);
      EXPECT_EQ(l->Kind, lcsKIND_MEMBER);
      EXPECT_TRUE(xstEqualHQC(l->Prev, previous));
      EXPECT_TRUE(xstEqualHQC(b->Self, at));
      out.push_back(b);
      previous = at;
      // Going on only below 1000 blocks makes a chain that runs in a circle end in a failed test
      // and not in an endless walk.
      return out.size() < 1000;
    });
    void *head = nullptr;
    xcsHQCtoPTRFn(list->Sentinel, &head);
    EXPECT_TRUE(xstEqualHQC(lcsLinksOf(head, list->LinkOffset)->Prev, previous));
    return out;
  }
  XID WithKey(uint8_t key) {
    XID x;
    tmiBuildOwnXID(&x, kjmtest::kQueueManager, 3);
    // Sets the tag that creation would choose, so that a test can fix a block's place in key order
    // or ask for an identifier that no block has.
    x.Data[7] = static_cast<char>(key);
    return x;
  }
};

TEST_F(TransactionBlocks, WithOnlyTheQueueManagerThePro_formaHasOneParticipantAndTheXidInPlace) {
  TMAnchorBlock *a = A();
  EXPECT_EQ(a->State, tmiSTATE_TRANSACTIONS_BUILT);
  // The size is 540 bytes and 56 for each participant. Without stanzas there is just the queue
  // manager.
  EXPECT_EQ(a->TranBlockSize, 540u + 56u);
  void *address = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(a->Proforma, &address), 0u);
  const auto *p = static_cast<const TransactionBlock *>(address);
  EXPECT_EQ(std::memcmp(p->StrucId, "TXTB", 4), 0);
  // The pro-forma is a pattern and on no list, so it has no handle of its own. For blocks on a
  // list, the walk above requires Self to be the handle they are reached by.
  EXPECT_TRUE(xstIsNullHQC(p->Self));
  EXPECT_EQ(p->State, tmiTRAN_NEW);
  EXPECT_EQ(p->ParticipantCount, 1);
  EXPECT_EQ(std::memcmp(p->Participants[0].StrucId, "TXPR", 4), 0);
  EXPECT_EQ(p->Participants[0].Rmid, 0);
  EXPECT_EQ(p->Participants[0].HistoryIndex, 3);
  EXPECT_EQ(p->Xid.FormatId, 0x004D4A4B);
  // The global part is the eight bytes kept for the tag and the three of QM1; the branch part has
  // four more. That gives the 15 bytes compared below, with the tag still zero.
  EXPECT_EQ(p->Xid.GtridLength, 11);
  EXPECT_EQ(p->Xid.BqualLength, 4);
  EXPECT_EQ(std::memcmp(p->Xid.Data, "\0\0\0\0\0\0\0\0QM1\0\0\0\1", 15), 0);
  EXPECT_EQ(p->Tranid.Version, 2u);
  EXPECT_EQ(p->Tranid.TranType, 2u);
  // The store's form of the identifier repeats the XID: the 12 bytes of its three leading fields
  // and then the 15 bytes of data.
  EXPECT_EQ(std::memcmp(p->Tranid.Data, &p->Xid, 12 + 15), 0);
  EXPECT_TRUE(On(&a->TranList).empty());
  EXPECT_TRUE(On(&a->IndoubtList).empty());
  EXPECT_STREQ(tmiCallName(tmiCALL_RECOVER), "xa_recover");
  EXPECT_STREQ(tmiCallName(13), "unknown");
}

TEST_F(TransactionBlocks, CreatedBlocksAreNumberedTaggedListedInOrderFoundAndDestroyed) {
  TransactionBlock *b[3] = {};
  for (auto &block : b) ASSERT_EQ(tmiCreateTransaction(&context_, &block), 0u);
  // New blocks go to the end, so the list has the order of creation.
  EXPECT_EQ(On(&A()->TranList), std::vector<TransactionBlock *>(b, b + 3));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b[i]->Number.Low, 100u + i);
    EXPECT_EQ(tmiIsOwnXID(&b[i]->Xid, kjmtest::kQueueManager, 3), 1);
    XTranid expected;
    // The store's form is built again from the block's own XID. A block that got its tag but kept
    // the form copied from the pro-forma would fail here.
    tmiBuildXTranid(&b[i]->Xid, &expected);
    EXPECT_EQ(std::memcmp(&expected, &b[i]->Tranid, sizeof expected), 0);
    if (i > 0) {
      EXPECT_LT(tmiCompareXIDKeys(&b[i - 1]->Xid, &b[i]->Xid), 0);  // tags ascend
    }
  }
  TransactionBlock *found = nullptr;
  ASSERT_EQ(tmiLockTMMutex(), 0u);
  EXPECT_EQ(tmiSearchTranList(&b[1]->Xid, &found), 0u);
  EXPECT_EQ(found, b[1]);
  const XID unknown = WithKey(200);
  EXPECT_EQ(tmiSearchTranList(&unknown, &found), trcW_TRAN_NOT_FOUND);
  // The pointer still held b[1] from the search before, so this shows that a failed search clears
  // it.
  EXPECT_EQ(found, nullptr);
  ASSERT_EQ(tmiUnlockTMMutex(), 0u);

  // Destruction clears the caller's pointer, so the address is kept to look at the block
  // afterwards. Its first byte is then overwritten, so that a stale pointer no longer finds a
  // valid structure id.
  TransactionBlock *middle = b[1];
  EXPECT_EQ(tmiDestroyTransaction(&context_, &b[1], 1), 0u);
  EXPECT_EQ(b[1], nullptr);
  EXPECT_EQ(middle->StrucId[0], '?');
  // The last argument, 1, asked for the forget record, and just one was written.
  EXPECT_EQ(std::count(StoreNumbering().calls.begin(), StoreNumbering().calls.end(), "log 1539"), 1);
  EXPECT_EQ(On(&A()->TranList), (std::vector<TransactionBlock *>{b[0], b[2]}));

  // A forget record that fails leaves the block where it was.
  StoreNumbering().forget = krcE_RESOURCE_PROBLEM;
  TransactionBlock *keep = b[0];
  // The record comes before the block is given up. When it fails, its return code is passed on,
  // the caller's pointer stays and the block is still listed, so the call can be made again.
  EXPECT_EQ(tmiDestroyTransaction(&context_, &b[0], 1), krcE_RESOURCE_PROBLEM);
  EXPECT_EQ(b[0], keep);
  EXPECT_EQ(On(&A()->TranList).size(), 2u);
  StoreNumbering().forget = 0;
  EXPECT_EQ(tmiDestroyTransaction(&context_, &b[0], 0), 0u);
  EXPECT_EQ(tmiDestroyTransaction(&context_, &b[2], 0), 0u);
  EXPECT_TRUE(On(&A()->TranList).empty());
}

TEST_F(TransactionBlocks, TheStoreTakesTheNumberOfTheContextsCurrentGlobalUnitOfWork) {
  TransactionBlock *b = nullptr;
  ASSERT_EQ(tmiCreateTransaction(&context_, &b), 0u);
  context_.CoordinatorThread->CurrentTransaction = b;
  TranNum number{};
  EXPECT_EQ(tmxCurrentTranNum(&context_, &number), 0u);
  EXPECT_TRUE(number == b->Number);
  // Cleared for the second question, and also before the block is destroyed, as the thread would
  // otherwise point to a block that is gone.
  context_.CoordinatorThread->CurrentTransaction = nullptr;
  ExpectFfst("TM003090");
  EXPECT_EQ(tmxCurrentTranNum(&context_, &number), krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(tmiDestroyTransaction(&context_, &b, 0), 0u);
}

TEST_F(TransactionBlocks, ABlockWhoseOutcomeIsPendingIsNotDestroyed) {
  TransactionBlock *b = nullptr;
  ASSERT_EQ(tmiCreateTransaction(&context_, &b), 0u);
  ASSERT_EQ(tmiLockIndoubtMutex(), 0u);
  // The block is now on both lists at once, each with links of its own.
  ASSERT_EQ(tmiAddToIndoubtList(b), 0u);
  ASSERT_EQ(tmiUnlockIndoubtMutex(), 0u);
  ExpectFfst("TM025001");
  // Either flag is enough by itself. A refusal must change nothing: the caller keeps the pointer
  // and both lists keep the block.
  for (uint32_t flag : {tmiTRANF_OUTCOME_PENDING, tmiTRANF_UNEXPECTED}) {
    b->Flags = flag;
    TransactionBlock *kept = b;
    EXPECT_EQ(tmiDestroyTransaction(&context_, &b, 0), krcE_UNEXPECTED_ERROR);
    EXPECT_EQ(b, kept);
    EXPECT_EQ(On(&A()->TranList).size(), 1u);
    EXPECT_EQ(On(&A()->IndoubtList).size(), 1u);
  }
  b->Flags = 0;
  // Taken off this list first, as destruction would otherwise leave the in-doubt list pointing to
  // a block that is gone.
  ASSERT_EQ(tmiRemoveFromIndoubtList(b), 0u);
  EXPECT_EQ(tmiDestroyTransaction(&context_, &b, 0), 0u);
}

TEST_F(TransactionBlocks, TheInDoubtListIsSearchedByXidOrTranNumAndAnotherKeyKindIsReported) {
  TransactionBlock *b[2] = {};
  for (auto &block : b) {
    ASSERT_EQ(tmiCreateTransaction(&context_, &block), 0u);
    ASSERT_EQ(tmiAddToIndoubtList(block), 0u);
  }
  TransactionBlock *found = nullptr;
  // The key comes as a plain address, so the kind alone tells the search whether an XID or a
  // TranNum lies there. The two must match.
  EXPECT_EQ(tmiSearchIndoubtList(tmiKEY_XID, &b[1]->Xid, &found), 0u);
  EXPECT_EQ(found, b[1]);
  const TranNum number = b[0]->Number;
  EXPECT_EQ(tmiSearchIndoubtList(tmiKEY_TRANNUM, &number, &found), 0u);
  EXPECT_EQ(found, b[0]);
  const TranNum none{7, 7};
  EXPECT_EQ(tmiSearchIndoubtList(tmiKEY_TRANNUM, &none, &found), trcW_TRAN_NOT_FOUND);
  ExpectFfst("TM074001");
  // A kind that is neither of the two is an error of the caller and is reported, unlike a key that
  // is merely not found.
  EXPECT_EQ(tmiSearchIndoubtList(3, &number, &found), krcE_UNEXPECTED_ERROR);
  for (auto &block : b) {
    ASSERT_EQ(tmiRemoveFromIndoubtList(block), 0u);
    ASSERT_EQ(tmiDestroyTransaction(&context_, &block, 0), 0u);
  }
}

TEST_F(TransactionBlocks, RestartInsertsInKeyOrderAndTakesTheStoresNumberWhenItHasOne) {
  const uint8_t keys[] = {5, 3, 5, 9};
  // The store knows the branch of the second 5.
  const XID known = WithKey(5);
  XTranid knownTranid;
  tmiBuildXTranid(&known, &knownTranid);
  std::vector<TransactionBlock *> made;
  for (size_t i = 0; i < 4; ++i) {
    // The store learns the identifier only before the third block. The first block with key 5 has
    // the same identifier but came while it was unknown, so it gets a new number.
    if (i == 2)
      StoreNumbering().known[std::string(reinterpret_cast<const char *>(&knownTranid), sizeof knownTranid)] = {1, 55};
    XID x = WithKey(keys[i]);
    TransactionBlock *b = nullptr;
    ASSERT_EQ(tmiRecreateTransaction(&context_, &x, &b), 0u);
    made.push_back(b);
  }
  // The keys arrive as 5, 3, 5, 9 and stand as 3, 5, 5, 9. The second 5 goes behind the first, so
  // equal keys keep the order in which they came.
  EXPECT_EQ(On(&A()->TranList), (std::vector<TransactionBlock *>{made[1], made[0], made[2], made[3]}));
  EXPECT_EQ(made[2]->Number.High, 1u);
  EXPECT_EQ(made[2]->Number.Low, 55u);
  EXPECT_EQ(made[0]->Number.Low, 100u);  // unknown to the store: a new number
  for (auto *b : made) ASSERT_EQ(tmiDestroyTransaction(&context_, &b, 0), 0u);
}

TEST_F(TransactionBlocks, EveryHalfDoneChangeAProcessLeftIsFinishedOrUndoneByTheNextListOperation) {
  TransactionBlock *b[3] = {};
  for (auto &block : b) ASSERT_EQ(tmiCreateTransaction(&context_, &block), 0u);
  KernelListHeader *list = &A()->TranList;
  // The links are reached directly, so that the test can write the states that a process dying
  // between two stores would leave.
  CellLinks *prev = &b[0]->TranLink, *mid = &b[1]->TranLink, *next = &b[2]->TranLink;
  // The stage decides the direction. Stage 2 ends with the middle block off the list, however many
  // links were written; stage 1 ends with it on the list.
  struct Case {
    const char *what;
    uint32_t stage;
    int doneLinks;  // how many of the neighbours' two links the dead process had written
    bool onList;    // where the middle block ends
  } cases[] = {{"an append or removal with no link written", 2, 0, false},
               {"one link written", 2, 1, false},
               {"both links written", 2, 2, false},
               {"an insert to be completed", 1, 1, true}};
  for (const Case &c : cases) {
    // Back to three linked blocks, then the state the dead process left around the middle one.
    list->Intent.Stage = 0;
    // All four links and the kind are set again, because the repair of the case before may have
    // taken the middle block out.
    prev->Next = b[1]->Self;
    mid->Prev = b[0]->Self;
    mid->Next = b[2]->Self;
    next->Prev = b[1]->Self;
    mid->Kind = lcsKIND_MEMBER;
    // The intent names the cell, both neighbours and the offset of the links.
    list->Intent.LinkOffset = tmiTRAN_LINK_OFFSET;
    list->Intent.Prev = b[0]->Self;
    list->Intent.Next = b[2]->Self;
    list->Intent.Cell = b[1]->Self;
    if (c.stage == 2) {  // unlinking: the neighbours point past the middle as far as written
      // After this store alone the list disagrees with itself: forwards b[0] leads to b[2], but
      // b[2] still points back to b[1].
      if (c.doneLinks >= 1) prev->Next = b[2]->Self;
      if (c.doneLinks >= 2) next->Prev = b[0]->Self;
    } else {  // linking: the neighbours were still joined when it died
      prev->Next = b[2]->Self;
      next->Prev = b[0]->Self;
    }
    // Set last, when the links and the rest of the intent describe the state to be repaired.
    list->Intent.Stage = c.stage;
    TransactionBlock *found = nullptr;
    // Any search would do. The first block is on the list in every case, so finding it is no proof
    // of the repair; the walk below checks the links.
    EXPECT_EQ(tmiSearchTranList(&b[0]->Xid, &found), 0u) << c.what;
    const std::vector<TransactionBlock *> expected =
        c.onList ? std::vector<TransactionBlock *>{b[0], b[1], b[2]} : std::vector<TransactionBlock *>{b[0], b[2]};
    EXPECT_EQ(On(list), expected) << c.what;
    // The repair must set the kind along with the links, or the block would count as a member of a
    // list it is not on.
    EXPECT_EQ(mid->Kind, c.onList ? lcsKIND_MEMBER : lcsKIND_UNLINKED) << c.what;
  }
  for (auto *block : {b[0], b[2]}) ASSERT_EQ(tmiDestroyTransaction(&context_, &block, 0), 0u);
}

// In a child: creates one block and, with a crash point armed, dies inside the list change.
KJM_CHILD(CreateOrDestroyAndDie) {
  DapContext context{};
  if (!kjmtest::JoinCoordinator(argv, &context)) return 1;
  TransactionBlock *b = nullptr;
  // The parent's word chooses the change. The exit codes, 4 and 5 included, all mean that the
  // process was not killed where it should have been.
  if (std::string(argv[2]) == "destroy") {
    TransactionBlock *victim = nullptr;
    if (tmiLockTMMutex() != 0) return 2;
    const KernelListHeader *list = &tmiAnchor()->TranList;
    // Takes the first block: returning false ends the walk after one cell.
    kqiListWalk(0, list, [&](HQC, void *cell) {
      victim = static_cast<TransactionBlock *>(cell);
      return false;
    });
    // Released before the destruction, which takes the mutex itself. Being killed in there is what
    // leaves the mutex with a dead owner.
    if (tmiUnlockTMMutex() != 0 || victim == nullptr) return 3;
    tmiDestroyTransaction(&context, &victim, 0);
    return 4;
  }
  tmiCreateTransaction(&context, &b);
  return 5;  // not reached: the crash point ends the process
}

TEST_F(TransactionBlocks, AProcessKilledInsideAListChangeLeavesTheListAsTheNextOperationRepairsIt) {
  AllowFfst("XC027042");  // the TM mutex taken over from its dead owner
  // The create's append (tmiAddTransaction, index 21), and a destroy's removal (index 23).
  const struct {
    // The half-done append is undone, so only the standing block remains: 1. The half-done removal
    // is finished: 0. The removal takes the standing block and must therefore be the last case.
    const char *what, *point;
    size_t after;
  } cases[] = {{"create", "kernel-list-insert-linked-021", 1}, {"destroy", "kernel-list-remove-unlinked-023", 0}};
  TransactionBlock *standing = nullptr;
  ASSERT_EQ(tmiCreateTransaction(&context_, &standing), 0u);
  for (const auto &c : cases) {
    setenv(xcsCRASH_POINT_VARIABLE, c.point, 1);
    kjmtest::Child child = kjmtest::Child::Start("CreateOrDestroyAndDie", {root(), c.what});
    const int status = child.Wait();
    // Unset before the assertion and before this process uses the lists again, so that the crash
    // point is meant for the child alone.
    unsetenv(xcsCRASH_POINT_VARIABLE);
    // Only death by SIGKILL shows that the crash point was reached; an ordinary exit fails here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.what << " " << status;
    EXPECT_NE(A()->TranList.Intent.Stage, 0u) << c.what;  // the change was cut short
    // The dead owner's mutex counts as taken, and the search repairs first.
    ASSERT_EQ(tmiLockTMMutex(), 0u) << c.what;
    TransactionBlock *found = nullptr;
    // No block has this key, so the answer is the same in both cases. The search is made for the
    // repair it does on its way.
    const XID unknown = WithKey(250);
    EXPECT_EQ(tmiSearchTranList(&unknown, &found), trcW_TRAN_NOT_FOUND);
    ASSERT_EQ(tmiUnlockTMMutex(), 0u);
    EXPECT_EQ(On(&A()->TranList).size(), c.after) << c.what;
    if (c.after == 1) {
      // The survivor must be the block that was there before, not the one the dead process was
      // adding.
      EXPECT_EQ(On(&A()->TranList)[0], standing);
    }
  }
}

}  // namespace
