// The workload-manager set: its flags and exit name as the queue manager's
// WorkloadExit gives them, no server when no exit is configured, the stop
// bit with the server's event, and its removal.
#include <cstring>

#include "auxiliary_processes.h"
#include "controller_fixture.h"
#include "event_semaphores.h"
#include "lqm/catalogue/qhandles.h"
#include "shared_memory_sets.h"
#include "workload_set.h"

namespace kjmtest {
namespace {

class WorkloadSet : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    WriteQmIni("");
    ASSERT_EQ(Create(), 0u);
  }
  void TearDown() override {
    if (ec_ != nullptr && Anchor()->WLMSet.Valid != 0) {
      EXPECT_EQ(zxcCleanupWLMServer(ec_), 0u);
    }
    if (ec_ != nullptr && Anchor()->Dap.QMgrObject.Set.Valid != 0) {
      xcsFreeMemBlock(ec_->SessionSet, Anchor()->Dap.QMgrObject);
    }
    ControllerTest::TearDown();
  }
  // The queue manager object as the persistence layer's start leaves it.
  void QueueManagerObject(const char *exit) {
    HSHMEMB block = NULL_HSHMEMB;
    ASSERT_EQ(xcsAllocateMemBlock(ec_->SessionSet, sizeof(QHandle), xcsMEM_ZERO_FILL, &block, nullptr), 0u);
    void *address = nullptr;
    ASSERT_EQ(xcsHSHMEMBtoPTRFn(&block, &address), 0u);
    QMgrAttrs &attrs = static_cast<QHandle *>(address)->Attributes.QMgr;
    std::memset(attrs.WorkloadExit, ' ', sizeof attrs.WorkloadExit);
    std::memcpy(attrs.WorkloadExit, exit, std::strlen(exit));
    attrs.WorkloadLength = 100;
    Anchor()->Dap.QMgrObject = block;
  }
  WLMSetHeader *Header() const {
    void *address = nullptr;
    return xcsHSHMEMBtoPTRFn(&Anchor()->WLMHeader, &address) == 0 ? static_cast<WLMSetHeader *>(address) : nullptr;
  }
};

TEST_F(WorkloadSet, TheExitNameAndModeGiveTheFlagsAndNoExitNeedsNoServer) {
  struct Case {
    const char *exit;
    uint32_t mode;
    uint32_t flags;
    const char *name;
  } const cases[] = {
      {"", 0, 0x4, ""},
      {"", 1, 0xD, ""},
      {"module(function) and more", 0, 0x0, "module(function)"},
      {" module(function)", 1, 0xD, ""},  // a leading blank leaves no exit
      {"module(function", 1, 0x9, "module(function"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.exit);
    QueueManagerObject(c.exit);
    ASSERT_EQ(zxcSetupWLMServer(ec_, c.mode), 0u);
    WLMSetHeader *h = Header();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::memcmp(h->StrucId, zlwHEADER_EYE, 4), 0);
    EXPECT_EQ(h->Flags, c.flags);
    EXPECT_STREQ(h->ExitName, c.name);
    EXPECT_EQ(h->RequestSet.Shmid, Anchor()->WLMSet.Shmid);
    if ((c.flags & zlwFLAG_NO_EXIT) != 0) {
      EXPECT_EQ(zxcStartWLMServer(ec_), 0u);
      EXPECT_EQ(h->ServerPid, 0) << "no server without an exit";
    }
    // The stop tells the server through the flag and its event.
    EXPECT_EQ(zxcStopWLMServer(ec_), 0u);
    EXPECT_NE(h->Flags & zlwFLAG_NO_EXIT, 0u);
    EXPECT_EQ(xcsWaitEventSem(h->ServerEvent, 0), 0u);
    EXPECT_EQ(zxcCleanupWLMServer(ec_), 0u);
    EXPECT_EQ(Anchor()->WLMSet.Valid, 0u);
    EXPECT_EQ(Anchor()->WLMHeader.Set.Valid, 0u);
    xcsFreeMemBlock(ec_->SessionSet, Anchor()->Dap.QMgrObject);
    Anchor()->Dap.QMgrObject = NULL_HSHMEMB;
  }
}

TEST_F(WorkloadSet, WithoutTheQueueManagerObjectNothingIsMade) {
  ExpectFfst("ZX029001");
  EXPECT_EQ(zxcSetupWLMServer(ec_, 0), static_cast<ReturnCode>(zapE_UNEXPECTED_ERROR));
  EXPECT_EQ(Anchor()->WLMSet.Valid, 0u);
  EXPECT_EQ(zxcStopWLMServer(ec_), 0u) << "nothing to stop";
}

}  // namespace
}  // namespace kjmtest
