// Thread-transaction associations: join, suspend and resume with their refusals, the
// checks the verbs make before an outcome and the undo of a half-made list step (the
// end of every association of a connection that goes away runs the store's rollback:
// tests/lib/lqm/store/transaction_recovery_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../transaction_fixture.h"
#include "lqm/transactions/transaction_associations.h"
#include "quick_cells.h"

namespace {

using kjmtest::LocalId;
using kjmtest::TransactionTest;
using kjmtest::XaId;

constexpr int32_t kRmid = 3;

class Associations : public TransactionTest {
 protected:
  // The association pool and this connection's list anchor, as the transaction manager's start
  // and the connection's initialisation make them.
  void SetUp() override {
    TransactionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(xcsAllocateQuickCellBlock(aocSessionData()->TransactionSet, sizeof(ThreadAssociation),
                                        atxASSOCIATION_CELLS_PER_EXTENT, &Session()->AssociationPool),
              0u);
    HQC anchor = NULL_HQC;
    ASSERT_EQ(xcsAllocateQuickCell(Session()->AssociationPool, &anchor), 0u);
    void *p = nullptr;
    ASSERT_EQ(xcsHQCtoPTRFn(anchor, &p), 0u);
    std::memset(p, 0, sizeof(ThreadAssociation));
    lcsLinkAnchorInit(anchor, p, atxASSOCIATION_LINK_OFFSET);
    Thread()->AssociationAnchor = anchor;
    Thread()->AssociationLinkOffset = atxASSOCIATION_LINK_OFFSET;
    Thread()->Rmid = kRmid;
    c_ = ops_.Table();
  }
  void TearDown() override {
    if (Session()->AssociationPool.Set.Valid != 0) {
      EXPECT_EQ(xcsFreeQuickCellBlock(aocSessionData()->TransactionSet, Session()->AssociationPool), 0u);
    }
    TransactionTest::TearDown();
  }
  static ThreadAssociation *At(const HQC &h) {
    void *p = nullptr;
    return xcsHQCtoPTRFn(h, &p) == 0 ? static_cast<ThreadAssociation *>(p) : nullptr;
  }
  // The states of the connection's cells in list order; empty when the list is not whole.
  std::vector<uint32_t> List() {
    std::vector<uint32_t> states;
    const HQC anchor = Thread()->AssociationAnchor;
    HQC previous = anchor;
    for (HQC at = At(anchor)->Link.Next; !xstEqualHQC(at, anchor); at = At(at)->Link.Next) {
      const ThreadAssociation *a = At(at);
      if (a->Link.Kind != lcsKIND_MEMBER || !xstEqualHQC(a->Link.Prev, previous) ||
          std::memcmp(a->StrucId, "ATAR", 4) != 0 || states.size() > 100)
        return {0xDEAD};
      states.push_back(a->State);
      previous = at;
    }
    if (!xstEqualHQC(At(anchor)->Link.Prev, previous)) return {0xDEAD};
    return states;
  }
  bool Current(HSHMEMB h) {
    return (Thread()->Flags & atxTHREAD_HAS_CURRENT) != 0 && xstEqualHSHMEMB(Thread()->CurrentTransaction, h);
  }
  HSHMEMB New(const XTranid &id, uint32_t state = attSTATE_ACTIVE) {
    HSHMEMB h = NULL_HSHMEMB;
    TCB *tcb = Begin(id, 10, &h);
    if (tcb != nullptr) tcb->TranState = (tcb->TranState & ~attSTATE_MASK) | state;
    return h;
  }
  uint32_t Flags(HSHMEMB h) { return attTCBAddress(h)->TranState; }
  size_t Entries() {
    std::vector<TCB *> tcbs;
    EXPECT_TRUE(kjmtest::TableIsWhole(&tcbs));
    return tcbs.size();
  }

  attTableContext c_{};
};

TEST_F(Associations, JoinSuspendAndResumeKeepOneCurrentAssociation) {
  const HSHMEMB a = New(XaId(1, "a", "1")), b = New(XaId(1, "b", "1"));
  ASSERT_EQ(atxAssociationAdd(&c_, a, kRmid), 0u);
  EXPECT_TRUE(Current(a));
  EXPECT_NE(Flags(a) & attF_ASSOCIATED, 0u);
  EXPECT_EQ(attTCBAddress(a)->AssociationRmid, static_cast<uint32_t>(kRmid));
  EXPECT_EQ(List(), (std::vector<uint32_t>{atxASSOC_CURRENT}));

  ASSERT_EQ(atxAssociationSuspend(&c_, a, kRmid), 0u);
  EXPECT_FALSE(Current(a));
  EXPECT_NE(Flags(a) & attF_ASSOCIATED, 0u) << "a suspended transaction stays associated";
  // Commit and a global prepare of a transaction suspended somewhere are refused.
  ExpectFfst("AT068001");
  EXPECT_EQ(atxAssociationCheckIdle(&c_, a, 0), static_cast<ReturnCode>(arcE_XAER_PROTO));
  EXPECT_EQ(atxAssociationCheckIdle(&c_, a, 1), static_cast<ReturnCode>(arcE_STILL_ACTIVE));
  EXPECT_EQ(atxAssociationCheckIdle(&c_, b, 0), 0u);

  ASSERT_EQ(atxAssociationAdd(&c_, b, kRmid), 0u);
  EXPECT_EQ(List(), (std::vector<uint32_t>{atxASSOC_SUSPENDED, atxASSOC_CURRENT}));
  ASSERT_EQ(atxAssociationSuspend(&c_, b, kRmid), 0u);
  ASSERT_EQ(atxAssociationResume(&c_, a, kRmid), 0u);
  EXPECT_TRUE(Current(a));
  EXPECT_EQ(List(), (std::vector<uint32_t>{atxASSOC_CURRENT, atxASSOC_SUSPENDED}));

  ASSERT_EQ(atxAssociationRemove(&c_, a, kRmid), 0u);
  EXPECT_FALSE(Current(a));
  EXPECT_EQ(Flags(a) & attF_ASSOCIATED, 0u);
  EXPECT_EQ(atxAssociationCheckActive(&c_), static_cast<ReturnCode>(arcE_XAER_PROTO)) << "b is still suspended";
  ASSERT_EQ(atxAssociationResume(&c_, b, kRmid), 0u);
  ASSERT_EQ(atxAssociationRemove(&c_, b, kRmid), 0u);
  EXPECT_EQ(List(), std::vector<uint32_t>{});
  EXPECT_EQ(atxAssociationCheckActive(&c_), 0u);
}

TEST_F(Associations, OutOfOrderRequestsAreRefused) {
  const HSHMEMB a = New(XaId(1, "a", "1")), b = New(XaId(1, "b", "1"));
  const HSHMEMB prepared = New(XaId(1, "p", "1"), attSTATE_PREPARED);
  ASSERT_EQ(atxAssociationAdd(&c_, a, kRmid), 0u);
  ExpectFfst("AT063001");
  ExpectFfst("AT065001");
  ExpectFfst("AT066001");
  ExpectFfst("AT066002");
  ExpectFfst("AT064001");
  struct Case {
    const char *what;
    ReturnCode (*call)(attTableContext *, HSHMEMB, int32_t);
    HSHMEMB tcb;
    bool suspendFirst;  // a is suspended before the call
  };
  const Case cases[] = {
      {"add while another is current", atxAssociationAdd, b, false},
      {"suspend of one that is not current", atxAssociationSuspend, b, false},
      {"resume while another is current", atxAssociationResume, a, false},
      {"add of one held suspended", atxAssociationAdd, a, true},
      {"resume of one never joined", atxAssociationResume, b, true},
      {"remove of one never joined", atxAssociationRemove, b, true},
      {"join of a prepared transaction", atxAssociationAdd, prepared, true},
  };
  for (const Case &k : cases) {
    if (k.suspendFirst && Current(a)) {
      ASSERT_EQ(atxAssociationSuspend(&c_, a, kRmid), 0u);
    }
    EXPECT_EQ(k.call(&c_, k.tcb, kRmid), static_cast<ReturnCode>(arcE_XAER_PROTO)) << k.what;
  }
  // A resume of a transaction prepared since it was suspended.
  attTCBAddress(a)->TranState = (Flags(a) & ~attSTATE_MASK) | attSTATE_PREPARED;
  EXPECT_EQ(atxAssociationResume(&c_, a, kRmid), static_cast<ReturnCode>(arcE_XAER_PROTO));
  EXPECT_FALSE(Current(a));
  EXPECT_EQ(List(), (std::vector<uint32_t>{atxASSOC_SUSPENDED}));

  // Another rmid on the transaction is shared state gone wrong.
  ExpectFfst("AT064020");
  EXPECT_EQ(atxAssociationRemove(&c_, a, kRmid + 1), static_cast<ReturnCode>(xecSTOP_ALL));
}

TEST_F(Associations, HalfMadeListStepsAreUndoneByTheNextRoutine) {
  const HSHMEMB a = New(LocalId(0, 1)), b = New(LocalId(0, 2));
  ASSERT_EQ(atxAssociationAdd(&c_, a, kRmid), 0u);
  ASSERT_EQ(atxAssociationSuspend(&c_, a, kRmid), 0u);
  ASSERT_EQ(atxAssociationAdd(&c_, b, kRmid), 0u);
  const HQC cell = Thread()->CurrentAssociation;
  ThreadAssociation *cb = At(cell);
  LinkRecord &op = Thread()->AssociationOperation;

  // An unlink that died after the state was set to 1: its role cleared and the previous cell
  // already past it. The cell comes back, with role 2.
  const HQC prev = cb->Link.Prev, next = cb->Link.Next;
  op.LinkOffset = atxASSOCIATION_LINK_OFFSET;
  op.Prev = prev;
  op.Next = next;
  op.Cell = cell;
  op.Stage = lcsSTAGE_LINK;
  cb->Link.Kind = lcsKIND_UNLINKED;
  At(prev)->Link.Next = next;
  ASSERT_EQ(atxAssociationCheckActive(&c_), static_cast<ReturnCode>(arcE_XAER_PROTO));
  EXPECT_EQ(op.Stage, lcsSTAGE_NONE);
  EXPECT_EQ(cb->Link.Kind, lcsKIND_MEMBER);
  EXPECT_EQ(List(), (std::vector<uint32_t>{atxASSOC_SUSPENDED, atxASSOC_CURRENT}));

  // A link that died half way: the cell leaves the list and goes back to the pool. The removed
  // association's cell stays with the connection as its spare, and is its next association's.
  ASSERT_EQ(atxAssociationRemove(&c_, b, kRmid), 0u);
  EXPECT_TRUE(xstEqualHQC(Thread()->SpareAssociationCell, cell)) << "the removed cell is the connection's spare";
  HQC orphan = NULL_HQC;
  ASSERT_EQ(xcsAllocateQuickCell(Session()->AssociationPool, &orphan), 0u);
  std::memcpy(At(orphan)->StrucId, "ATAR", 4);
  const HQC anchor = Thread()->AssociationAnchor;
  ASSERT_EQ(lcsLinkAdd(&op, atxASSOCIATION_LINK_OFFSET, At(anchor)->Link.Prev, anchor, orphan, lcsSTAGE_UNLINK), 0u);
  ASSERT_EQ(atxAssociationAdd(&c_, b, kRmid), 0u);
  EXPECT_EQ(List(), (std::vector<uint32_t>{atxASSOC_SUSPENDED, atxASSOC_CURRENT}));
  EXPECT_TRUE(xstEqualHQC(Thread()->CurrentAssociation, cell)) << "the spare is taken before the pool";
  EXPECT_TRUE(xstIsNullHQC(Thread()->SpareAssociationCell));
  HQC again = NULL_HQC;
  ASSERT_EQ(xcsAllocateQuickCell(Session()->AssociationPool, &again), 0u);
  EXPECT_TRUE(xstEqualHQC(again, orphan)) << "the undone cell went back to the pool, which handed it out again";
  EXPECT_EQ(xcsFreeQuickCell(Session()->AssociationPool, again), 0u);
}

}  // namespace
