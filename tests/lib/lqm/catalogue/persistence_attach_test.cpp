// A connection's attach and detach through the persistence interface, in
// several processes at once; a failed attach leaves nothing attached; the
// unit-of-work forwarders while the transaction manager is down.
#include <cstring>
#include <string>
#include <vector>

#include "lqm/catalogue/persistence_interface.h"
#include "lqm/log/log_manager.h"
#include "object_fixture.h"

namespace {

using kjmtest::CatalogueNeighbours;
using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::ObjectsTest;

// Adds the log manager's global state, made in the session's transaction set, to the object
// fixture. It is ended before the base fixture's teardown, while the inherited context_ it is
// called with is still there.
class PersistenceAttach : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // log would be started on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(alsInitGlobal(&context_, aocSessionData()->TransactionSet, 1000, 100, 1u << 30, 0), 0u);
    logGlobal_ = true;
  }
  void TearDown() override {
    if (logGlobal_) alsTermGlobal(&context_);
    ObjectsTest::TearDown();
  }
  // Set only once alsInitGlobal has succeeded. TearDown runs even after a failed SetUp, and must
  // not end a log that was never begun.
  bool logGlobal_ = false;
};

// argv: root. Attaches two connections, checks the process's count, detaches both.
KJM_CHILD(attach_two) {
  // Each check that fails returns its own code, 10 to 20, which the parent prints, so the number
  // tells the step.
  if (!kjmtest::JoinQueueManager(argv)) return 10;
  DapContext first = kjmtest::NewContext(labpSessionAnchor->Set.Subpool);
  // Copied before the first attach, so that the second connection starts without an anchor and has
  // to get its own.
  DapContext second = first;
  if (ReturnCode rc = apiInitialise(&first); rc != 0) {
    std::fprintf(stderr, "apiInitialise %08x\n", rc);
    return 11;
  }
  DapProcessData *p = aocProcessData();
  void *control = zutFromLocalAddress(p->CatalogueSetControl);
  // The address is kept, because the second attach must raise the count and leave the catalogue
  // set where it is.
  if (control == nullptr || p->AttachCount != 1 || std::memcmp(p->StrucId, "APAB", 4) != 0) return 12;
  if (std::memcmp(static_cast<DapThreadAnchor *>(first.ThreadAnchor)->StrucId, "ATAB", 4) != 0) return 13;
  if (apiInitialise(&second) != 0) return 14;
  if (p->AttachCount != 2 || zutFromLocalAddress(p->CatalogueSetControl) != control) return 15;
  if (first.ThreadAnchor == second.ThreadAnchor) return 16;
  if (aotBuckets() == nullptr) return 17;
  ChildSignal("attached");
  if (apiTerminate(&second) != 0 || p->AttachCount != 1) return 18;
  // The count goes 1, 2, 1, 0: only the last detach may clear the catalogue's control pointer.
  if (apiTerminate(&first) != 0 || zutFromLocalAddress(p->CatalogueSetControl) != nullptr) return 19;
  if (first.ThreadAnchorBlock.Set.Valid != 0) return 20;
  ChildSignal("detached");
  return 0;
}

TEST_F(PersistenceAttach, ConnectionsAttachAndDetachInSeveralProcessesAtOnce) {
  std::vector<Child> children;
  // All four are started before the first wait, so that their attaches can overlap.
  for (int i = 0; i < 4; ++i) children.push_back(Child::Start("attach_two", {root()}));
  for (Child &c : children) {
    EXPECT_TRUE(c.WaitFor("attached"));
    EXPECT_TRUE(c.WaitFor("detached"));
    const int status = c.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  }
  EXPECT_EQ(aocProcessData()->AttachCount, 1u) << "the parent's own attach is untouched";
}

TEST_F(PersistenceAttach, AFailedAttachLeavesNothingAttached) {
  CatalogueNeighbours().storeInitialise = lrcE_STORAGE_NOT_AVAILABLE;
  DapContext c = kjmtest::NewContext(subpool_);
  EXPECT_EQ(apiInitialise(&c), static_cast<ReturnCode>(lrcE_STORAGE_NOT_AVAILABLE));
  EXPECT_EQ(c.ThreadAnchorBlock.Set.Valid, 0u);
  EXPECT_EQ(c.ThreadAnchor, nullptr);
  // The store is scripted to fail after the transaction manager has attached, so the way back must
  // detach it exactly once.
  EXPECT_EQ(CatalogueNeighbours().Count("atmTerminate"), 1u) << "the components attached are detached";
  EXPECT_EQ(aocProcessData()->AttachCount, 1u);
}

TEST_F(PersistenceAttach, UnitOfWorkCallsWithoutTheTransactionManagerAnswerWithoutCallingIt) {
  EXPECT_EQ(apiSyncPointCheck(&context_), static_cast<ReturnCode>(arcE_SYNCPOINT_NOT_AVAILABLE));
  EXPECT_EQ(apiQuerySyncFree(&context_), static_cast<ReturnCode>(arcE_SYNCPOINT_NOT_AVAILABLE));
  EXPECT_EQ(apiQueryActive(&context_), 0u);
  EXPECT_EQ(apiRollbackAssociations(&context_), 0u);
  // The two calls above that answer 0 must do so without asking a neighbour, just like the two
  // that fail.
  EXPECT_TRUE(CatalogueNeighbours().calls.empty());
  // A rollback reported for the connection's own unit of work.
  struct Case {
    ReturnCode tm;
    int32_t action;
    ReturnCode expected;
  };
  // With no identifier passed, the rollback code under action 4 becomes a backed-out warning,
  // while the timeout code under action 5 and the unknown transaction under action 4 both become
  // 0.
  const Case cases[] = {{arcI_XA_RBROLLBACK, 4, lrcW_BACKED_OUT}, {arcI_XA_RBTIMEOUT, 5, 0},
                        {arcE_XAER_NOTA, 4, 0}, {0, 4, 0}};
  for (const Case &k : cases) {
    CatalogueNeighbours().syncPoint = k.tm;
    EXPECT_EQ(apiSyncPoint(&context_, nullptr, 0x7FFFFFFF, 0, k.action), k.expected) << k.tm;
  }
  XTranid named{};
  // The code and action of the first case again, now with an identifier: it must not turn into
  // lrcW_BACKED_OUT.
  CatalogueNeighbours().syncPoint = arcI_XA_RBROLLBACK;
  EXPECT_EQ(apiSyncPoint(&context_, &named, 1, 0, 4), static_cast<ReturnCode>(arcI_XA_RBROLLBACK))
      << "the coordinator's calls get the code unchanged";
}

}  // namespace
