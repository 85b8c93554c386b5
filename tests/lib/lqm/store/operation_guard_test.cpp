// The queue operation guard: traps inside the store, nesting, and the repair of
// a step that a process left unfinished, within one process and across processes.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control_blocks.h"
#include "threads.h"
#include "quick_cells.h"
#include "store_fixture.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::Fakes;
using kjmtest::StoreTest;

// Set by the trap test to a page mapped with no access. It must be mapped before fault runs, since
// fault writes through it without a check.
char *g_inaccessible = nullptr;

// The write through a volatile pointer can't be optimised away, so it really hits the PROT_NONE
// page and raises the signal. The return of 0 is never reached there, so whatever Run reports
// comes from the guard.
ReturnCode fault(StoreOpContext *, QHandle *qh, void *) {
  qh->Store.OpWord = aqsOP_CHANGING; /* a step under way when the trap comes */
  *static_cast<volatile char *>(g_inaccessible) = 1;
  return 0;
}

// Does no work, so any change seen after running it was made by the start check or the guard,
// which is how the repair tests isolate the repair.
ReturnCode nothing(StoreOpContext *, QHandle *, void *) { return 0; }

// One instance is shared by all levels. depth counts the bodies entered on the way in; results is
// filled on the way out, so the innermost call comes first.
struct Nesting {
  uint32_t depth = 0;
  std::vector<ReturnCode> results;
};

// Each level enters the guard again with its own context. The inner result is recorded but not
// returned, so a refusal deep down doesn't turn the outer levels into failures. Bodies 1 to 8 each
// make one inner call; the eighth gets the refusal, which lands in results[0].
ReturnCode nest(StoreOpContext *op, QHandle *qh, void *argument) {
  auto *n = static_cast<Nesting *>(argument);
  // Stops the recursion should the guard ever let a ninth body in; otherwise a guard without a
  // limit would overflow the stack.
  if (++n->depth >= 9) return 0;
  StoreOpContext inner;
  aqsBuildOpContext(&inner, op->Dap, qh);
  ReturnCode rc = aqsRunGuarded(&inner, qh, 11, nest, argument);
  n->results.push_back(rc);
  return 0;
}

class OperationGuard : public StoreTest {
 protected:
  // A nonzero result from the start check is returned at once and the body is not entered, so an
  // expected refusal may come from either call.
  ReturnCode Run(QHandle *qh, aqsGuardedBody body, void *argument = nullptr) {
    StoreOpContext op;
    aqsBuildOpContext(&op, &context_, qh);
    ReturnCode rc = aqsCheckStarted(&op, 11, 0);
    return rc != 0 ? rc : aqsRunGuarded(&op, qh, 11, body, argument);
  }
};

TEST_F(OperationGuard, ATrapInsideTheStoreReturnsStopAllAndMarksTheQueueDamaged) {
  ExpectFfst("XC130004"); /* the trapped fault */
  ExpectFfst("AQ048000");
  QHandle *qh = NewQueue("Q.TRAP");
  g_inaccessible = static_cast<char *>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(g_inaccessible, MAP_FAILED);
  EXPECT_EQ(Run(qh, fault), static_cast<ReturnCode>(xecSTOP_ALL));
  munmap(g_inaccessible, 4096);
  EXPECT_NE(qh->Flags & aocF_DAMAGED, 0u);
  EXPECT_EQ(Fakes().tickleOnDamageCalls, 1u) << "its waiting getters are woken";
  EXPECT_EQ(xihQueryThreadEntry()->Recovery.Top, -1) << "the point is gone";
  EXPECT_EQ(Run(qh, nothing), static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED)) << "a damaged queue is refused";
  // The damaged flag is still set here. Only the restart mode differs from the refused run above,
  // so it alone accounts for the new result.
  Anchor()->Store.RestartMode = 1;
  EXPECT_EQ(Run(qh, nothing), 0u) << "during restart the work goes on";
}

TEST_F(OperationGuard, ANinthNestedEntryIsRefusedAndTheEightBelowGoOn) {
  ExpectFfst("AQ048001");
  QHandle *qh = NewQueue("Q.NEST");
  Nesting n;
  EXPECT_EQ(Run(qh, nest, &n), 0u);
  ASSERT_EQ(n.results.size(), 8u);
  EXPECT_EQ(n.results[0], static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR)) << "the ninth entry";
  for (size_t i = 1; i < n.results.size(); ++i) EXPECT_EQ(n.results[i], 0u) << i;
  EXPECT_EQ(n.depth, 8u) << "the ninth body never ran";
  EXPECT_EQ(xihQueryThreadEntry()->Recovery.Top, -1);
  EXPECT_EQ(qh->Store.OpWord, 0u);
}

TEST_F(OperationGuard, StaleRecoveryBitsWithNoOperationUnderWayAreOnlyCleared) {
  QHandle *qh = NewQueue("Q.STALE", true, aqsF_QUEUE_SET_HEAP);
  StoreOpContext op = Op(qh);
  // The heap and control have to be built first, or the flags checked below could not show that
  // they were kept.
  ASSERT_EQ(aqsInitQHeap(&op, qh), 0u);
  qh->Store.RecoveryBits = aqsR_HEAP | aqsR_QCTL;
  EXPECT_EQ(Run(qh, nothing), 0u);
  EXPECT_EQ(qh->Store.RecoveryBits, 0u);
  EXPECT_NE(qh->Store.Flags & aqsF_HEAP_BUILT, 0u) << "nothing was released";
  EXPECT_NE(qh->Store.Flags & aqsF_QCTL_BUILT, 0u);
  // With opWord set the same bits release the heap and the control of a half-made queue.
  qh->Store.OpWord = aqsOP_CHANGING;
  // The first run cleared the bits, so they are set again; OpWord is now what makes the
  // difference.
  qh->Store.RecoveryBits = aqsR_HEAP | aqsR_QCTL;
  EXPECT_EQ(Run(qh, nothing), 0u);
  EXPECT_EQ(qh->Store.Flags & (aqsF_HEAP_BUILT | aqsF_QCTL_BUILT), 0u);
  EXPECT_EQ(qh->Store.OpWord, 0u);
}

TEST_F(OperationGuard, AnInterruptedLoadPutsTheDepthSnapshotBack) {
  QHandle *qh = NewQueue("Q.LOAD");
  StoreOpContext op = Op(qh);
  // Six different values, so a field restored from the wrong slot shows up.
  const int32_t snapshot[6] = {7, 2, 9, 1, 40, 33};
  std::memcpy(op.Control->DepthSnapshot, snapshot, sizeof snapshot);
  // Differs from the snapshot's 7, so the check below passes only if the repair wrote the field.
  qh->Attributes.Local.CurrentDepth = 123;
  qh->Store.OpWord = aqsOP_CHANGING;
  qh->Store.RecoveryBits = aqsR_LOAD;
  EXPECT_EQ(Run(qh, nothing), 0u);
  const LocalQAttrs &a = qh->Attributes.Local;
  EXPECT_EQ(a.CurrentDepth, 7);
  EXPECT_EQ(a.TriggerEligibleCount, 2);
  EXPECT_EQ(a.HighDepth, 9);
  EXPECT_EQ(a.StoreWord1, 1);
  EXPECT_EQ(a.EnqueueCount, 40u);
  EXPECT_EQ(a.DequeueCount, 33u);
}

TEST_F(OperationGuard, ALinkRewriteCutShortGetsItsOldValueBack) {
  QHandle *qh = NewQueue("Q.LINK");
  StoreOpContext op = Op(qh);
  // The interrupted put had pointed the priority-0 chain head (offset 36) at its record.
  uint8_t link[8] = {0x00, 0x10, 0, 0, 0, 0, 0, 0};
  // Read as little-endian, the bytes are 0x1000, so the link holds offset 4096 before the repair.
  ASSERT_EQ(aqpWriteData(&op, qh, aqpFILE, link, 36, 8), 0u);
  op.Control->PendingOffset = 36;
  // As a 64-bit value, -1 is eight 0xFF bytes, which is what the file must hold afterwards.
  op.Control->PendingValue = -1;
  qh->Store.OpWord = aqsOP_CHANGING;
  qh->Store.RecoveryBits = aqsR_LINK | aqsR_LINK_LOGGED;
  EXPECT_EQ(Run(qh, nothing), 0u);
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, link, 36, 8), 0u);
  for (uint8_t b : link) EXPECT_EQ(b, 0xFF) << "no record: -1";
  // A link that pointed somewhere comes back as that offset, high word 0.
  op.Control->PendingValue = 8192;
  qh->Store.OpWord = aqsOP_CHANGING;
  // This time without aqsR_LINK_LOGGED: the link bit alone must be enough for the old value to be
  // written back.
  qh->Store.RecoveryBits = aqsR_LINK;
  EXPECT_EQ(Run(qh, nothing), 0u);
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, link, 36, 8), 0u);
  // 8192 is 0x2000, stored low byte first as 00 20.
  const uint8_t expected[8] = {0x00, 0x20, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(link, expected, 8), 0);
  // An interrupted attribute rewrite writes the image again, with a recount of the loaded queue.
  std::memcpy(op.Control->AttributesImage, "LLQA", 4);
  qh->Store.Flags |= aqsF_LOADED;
  // A deliberately wrong count: the queue holds no messages, so a recount must bring 9 down to 0.
  qh->Attributes.Local.TriggerEligibleCount = 9;
  qh->Store.OpWord = aqsOP_CHANGING;
  qh->Store.RecoveryBits = aqsR_ATTRS;
  EXPECT_EQ(Run(qh, nothing), 0u);
  char eye[4];
  ASSERT_EQ(aqpReadData(&op, qh, aqpFILE, eye, 116, 4), 0u);
  EXPECT_EQ(std::string(eye, 4), "LLQA");
  EXPECT_EQ(qh->Attributes.Local.TriggerEligibleCount, 0) << "counted again from the (empty) chains";
}

// ---- across processes ----------------------------------------------------

struct CursorWork {
  // The cells this process still holds. The list lives in its private memory and is lost when it
  // is killed.
  std::vector<HQC> *mine;
  std::minstd_rand *random;
};

// Holds at most four cells. With none it must allocate, which also keeps the modulo below from
// dividing by zero; with one to three an even draw allocates and an odd one releases; with four it
// releases.
ReturnCode cursor_step(StoreOpContext *op, QHandle *qh, void *argument) {
  auto *w = static_cast<CursorWork *>(argument);
  if (w->mine->size() < 4 && ((*w->random)() % 2 == 0 || w->mine->empty())) {
    HQC cell = NULL_HQC;
    ReturnCode rc = aqsAllocBcid(op, qh, &cell);
    if (rc == 0) w->mine->push_back(cell);
    return rc;
  }
  const size_t i = (*w->random)() % w->mine->size();
  const HQC cell = (*w->mine)[i];
  // Forgotten before the release, so the same cell is never picked twice.
  w->mine->erase(w->mine->begin() + static_cast<long>(i));
  return aqsReleaseBcid(op, qh, cell);
}

// argv: root, queue name. Makes and releases browse cursors in guarded operations until killed.
KJM_CHILD(cursor_churn) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  aocThreadAnchor(&context)->Store.State = 1;
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 11;
  std::vector<HQC> mine;
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  CursorWork work{&mine, &random};
  // Sent only after the setup is done, so the parent's kill falls in the loop and not in the
  // joining.
  ChildSignal("running");
  for (;;) {
    StoreOpContext op;
    aqsBuildOpContext(&op, &context, qh);
    if (aqsRunGuarded(&op, qh, 13, cursor_step, &work) != 0) return 12;
  }
}

TEST_F(OperationGuard, KillsInsideGuardedRingChangesAreRepairedByTheNextOperation) {
  QHandle *qh = NewQueue("Q.RING", true, aqsF_QUEUE_SET_HEAP);
  StoreOpContext op = Op(qh);
  ASSERT_EQ(aqsInitQHeap(&op, qh), 0u);
  std::minstd_rand random(777);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Child child = Child::Start("cursor_churn", {root(), "Q.RING"});
    ASSERT_TRUE(child.WaitFor("running"));
    // Waits 200 to 4199 microseconds, so the kills land at varying points of the ring changes.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 4000));
    // SIGKILL can't be caught, so the child gets no chance to tidy up.
    child.Kill(SIGKILL);
    // The child must be gone before the repair starts, or it could still be changing the ring.
    child.Wait();
    ASSERT_EQ(Run(qh, nothing), 0u) << "the next operation repairs what the dead one left";
    EXPECT_EQ(qh->Store.OpWord, 0u);
    EXPECT_EQ(qh->Store.RecoveryBits, 0u);
    StoreOpContext check = Op(qh);
    EXPECT_EQ(check.Control->Repair.Stage, 0u);
    // Every cell of the ring points back at the one before it, and the walk returns to the anchor.
    void *p = nullptr;
    ASSERT_EQ(xcsHQCtoPTRFn(check.Control->CursorAnchor, &p), 0u);
    // Starting with the anchor as the previous cell makes the first cell's back link checkable
    // too. In an empty ring Next is the anchor itself and the loop doesn't run.
    HQC at = static_cast<BrowseCursor *>(p)->Links.Next, before = check.Control->CursorAnchor;
    int steps = 0;
    // The cap ends the walk if a broken ring never leads back to the anchor; the check after the
    // loop then fails.
    for (; !xstEqualHQC(at, check.Control->CursorAnchor) && steps < 1000; ++steps) {
      ASSERT_EQ(xcsHQCtoPTRFn(at, &p), 0u);
      auto *cell = static_cast<BrowseCursor *>(p);
      EXPECT_TRUE(xstEqualHQC(cell->Links.Prev, before));
      EXPECT_EQ(cell->Links.Kind, lcsKIND_MEMBER);
      before = at;
      at = cell->Links.Next;
    }
    EXPECT_LT(steps, 1000);
  }
}

}  // namespace
