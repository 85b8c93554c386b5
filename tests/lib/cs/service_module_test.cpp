// The optional service module named by AKJ_SERVICE_MODULE.
#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"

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

TEST_F(ServiceModule, AModuleThatCannotBeLoadedFailsTheStart) {
  setenv("AKJ_SERVICE_MODULE", path("no-such-module.so").c_str(), 1);
  SubpoolHandle h{};
  EXPECT_NE(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(CSCtrl->Initialised, 0u);
  unsetenv("AKJ_SERVICE_MODULE");
}

}  // namespace
