// The optional service module named by AKJ_SERVICE_MODULE.
#include <unistd.h>

#include "common_services.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "kjm_test.h"
#include "private_storage.h"
#include "shared_subpools.h"

namespace {

class ServiceModule : public kjmtest::KjmTest {};

TEST_F(ServiceModule, SeesStartsTerminationsAndTheEndOfPrivateServices) {
  std::string log = path("service.log");
  setenv("KJM_SERVICE_LOG", log.c_str(), 1);
  setenv("AKJ_SERVICE_MODULE", KJM_TEST_SERVICE_MODULE, 1);
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  ASSERT_NE(CSCtrl->Service.Handle, nullptr);
  EXPECT_EQ(CSCtrl->Service.HasInitTerm, 1u);
  EXPECT_EQ(CSCtrl->Service.HasTrace, 0u);
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  EXPECT_EQ(CSCtrl->Service.Handle, nullptr) << "unloaded with the private services";
  // first call of process and thread, a second start, two terminations, the end.
  EXPECT_EQ(kjmtest::ReadFile(log), "07\n02\n10\n10\n28\n");
  unsetenv("AKJ_SERVICE_MODULE");
}

TEST_F(ServiceModule, AModuleThatCannotBeLoadedFailsTheStartAndLeavesNoConnection) {
  setenv("AKJ_SERVICE_MODULE", path("no-such-module.so").c_str(), 1);
  SubpoolHandle h{};
  EXPECT_NE(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 0u);
  EXPECT_EQ(CSCtrl->ConnectionCount, 0u) << "the refused start is not counted";
  unsetenv("AKJ_SERVICE_MODULE");
  // So the private services end with the next start's own end.
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 0u);
}

// Joins the main subpool under argv[1] with a service module that cannot be
// loaded, then stays until killed; exits 10 when the start did not fail.
KJM_CHILD(refused_member) {
  setenv("AKJ_SERVICE_MODULE", "/no-such-module.so", 1);
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0x2203, "QM1", argv[1], &h) == 0) return 10;
  if (CSCtrl->ConnectionCount != 0 || xihIsSubpoolConn("QM1") == 0) return 11;
  kjmtest::ChildSignal("refused");
  for (;;) pause();
}

TEST_F(ServiceModule, ARefusedStartLeavesNoEntryInTheSubpoolsProcessList) {
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, 0x2203, "QM1", root().c_str(), &h), 0u);
  auto child = kjmtest::Child::Start("refused_member", {root()});
  ASSERT_TRUE(child.WaitFor("refused"));
  SubpoolProcessList *list = nullptr;
  ASSERT_EQ(xcsGetProcessListForSubpool(h, &list), 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(list->Next, nullptr) << "the living child whose start failed is not listed";
  while (list != nullptr) {
    SubpoolProcessList *next = list->Next;
    xcsFreeMem(24, list);
    list = next;
  }
  child.Kill();
  child.Wait();
  EXPECT_EQ(xcsTerminate(h, xcsTERM_DESTROY), 0u);
}

}  // namespace
