// The kernel's sync-point verb: a back-out or a failed commit puts the
// handles' saved group states back and a commit only drops the copies; a
// connection in a global unit of work goes to the coordinator, any other to
// the store's transaction manager; an XA caller gets XA return codes.
#include <gtest/gtest.h>

#include <cstring>

#include "../kernel_fixture.h"
#include "fakes/persistence_fakes.h"
#include "lqm/kernel/object_handles.h"

namespace {

using kjmtest::KernelTest;
using kjmtest::Persistence;

class SyncPointVerb : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    c_ = ConnectHere(&hconn_);
    ASSERT_NE(c_, nullptr);
    KJOD od{};
    od.ObjectType = 1;
    char name[48], qmgr[48];
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, "Q.GROUPS", 8);
    kqiLocalQMgrName(qmgr);
    ASSERT_EQ(kqiAllocateObjectHandle(c_, &od, &hobj_, name, qmgr), 0u);
    h_ = kqiHandleAddress(hobj_);
    ASSERT_NE(h_, nullptr);
  }
  // A handle that changed its group state under the unit of work, keeping the earlier one.
  void ChangedUnderTheUnitOfWork() {
    std::memcpy(h_->Get.GroupId, "get-now", 8);
    std::memcpy(h_->Get.SavedGroupId, "get-was", 8);
    h_->Get.NextSequence = 5;
    h_->Get.SavedNextSequence = 2;
    h_->Get.SavedFlags = 0x2;
    std::memcpy(h_->Put.GroupId, "put-now", 8);
    std::memcpy(h_->Put.SavedGroupId, "put-was", 8);
    h_->Put.NextSequence = 7;
    h_->Put.SavedNextSequence = 3;
    h_->Put.SavedFlags = 0x4;
  }
  int32_t SyncPoint(int32_t action, XID *xid = nullptr) {
    zsqKernelHandle k = kqiKernelHandleOf(hconn_);
    return kpiSyncPoint(&context_, &k, xid, kpiALL_RESOURCE_MANAGERS, 0, action, &compCode_, &reason_);
  }

  HQC hconn_ = NULL_HQC, hobj_ = NULL_HQC;
  KernelConnection *c_ = nullptr;
  ObjectHandle *h_ = nullptr;
  int32_t compCode_ = -1, reason_ = -1;
};

TEST_F(SyncPointVerb, ABackOutOrAFailedCommitPutsTheGroupStatesBackAndACommitOnlyDropsTheCopies) {
  AllowFfst("KN005005");  // the unexpected code of the failed commit
  const struct {
    const char *what;
    int32_t action;
    ReturnCode result;
    bool restored;
    int32_t compCode;
  } cases[] = {
      {"commit", kpiSYNC_COMMIT, 0, false, 0},
      {"back-out", kpiSYNC_ROLLBACK, 0, true, 0},
      {"commit that was backed out", kpiSYNC_COMMIT, lrcW_BACKED_OUT, true, 1},
      {"commit that failed", kpiSYNC_COMMIT, lrcE_UNEXPECTED_ERROR, true, 2},
  };
  for (const auto &k : cases) {
    ChangedUnderTheUnitOfWork();
    Persistence().syncPoint = k.result;
    SyncPoint(k.action);
    EXPECT_EQ(compCode_, k.compCode) << k.what;
    EXPECT_EQ(std::memcmp(h_->Get.GroupId, k.restored ? "get-was" : "get-now", 8), 0) << k.what;
    EXPECT_EQ(std::memcmp(h_->Put.GroupId, k.restored ? "put-was" : "put-now", 8), 0) << k.what;
    EXPECT_EQ(h_->Get.NextSequence, k.restored ? 2 : 5) << k.what;
    EXPECT_EQ(h_->Put.NextSequence, k.restored ? 3 : 7) << k.what;
    EXPECT_EQ(h_->Get.SavedFlags | h_->Put.SavedFlags, 0u) << k.what;
  }
  // Prepare leaves the copies for the outcome still to come.
  ChangedUnderTheUnitOfWork();
  Persistence().syncPoint = 0;
  SyncPoint(kpiSYNC_PREPARE);
  EXPECT_EQ(h_->Get.SavedFlags, 0x2u);
}

TEST_F(SyncPointVerb, AGlobalUnitOfWorkGoesToTheCoordinatorAndTheNextCommitToTheStoreAgain) {
  context_.Options |= 0x40u;
  SyncPoint(kpiSYNC_COMMIT);
  EXPECT_EQ(Persistence().Count("tmxSyncPoint"), 1u);
  EXPECT_EQ(Persistence().Count("apiSyncPoint"), 0u);
  context_.Options &= ~0x40u;
  SyncPoint(kpiSYNC_COMMIT);
  EXPECT_EQ(Persistence().Count("tmxSyncPoint"), 1u);
  EXPECT_EQ(Persistence().Last("apiSyncPoint"), kpiSYNC_COMMIT);
}

TEST_F(SyncPointVerb, AnXaCallerGetsTheXaReturnCodes) {
  XID xid{};
  xid.FormatId = 7;
  xid.GtridLength = 1;
  xid.BqualLength = 1;
  const struct {
    ReturnCode internal;
    int32_t xa;
  } cases[] = {{0, 0},
               {arcE_XAER_PROTO, -6},
               {arcE_XAER_NOTA, -4},
               {arcE_XAER_DUPID, -8},
               {arcW_XA_RDONLY, 3},
               {arcI_XA_RBROLLBACK, 100},
               {arcI_XA_RBTIMEOUT, 106},
               {lrcE_UNEXPECTED_ERROR, -3}};
  for (const auto &k : cases) {
    Persistence().syncPoint = k.internal;
    EXPECT_EQ(SyncPoint(kpiSYNC_PREPARE, &xid), k.xa) << std::hex << k.internal;
  }
}

}  // namespace
