// The application library loads XA switch files with the coordinator's switch loading built
// into it: an application process that links libkjm alone loads, counts and unloads them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common_services.h"
#include "kjm_test.h"
#include "lqm/coordinator/switch_loading.h"
#include "module_loading.h"

namespace {

class ApplicationSwitches : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
  }
  void TearDown() override {
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }
  SubpoolHandle mini_{};
};

TEST_F(ApplicationSwitches, AnApplicationLoadsASwitchOnceCountsItsUsersAndUnloadsIt) {
  const std::string rm = path("rm.so");
  std::filesystem::copy_file(KJM_TEST_RESOURCE_MANAGER, rm);
  chmod(rm.c_str(), 0755);
  SwitchLoadEntry *list = nullptr;
  xa_switch_t *sw = tmsLoadXASwitch(mini_, rm.c_str(), &list, nullptr);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(tmsLoadXASwitch(mini_, rm.c_str(), &list, nullptr), sw);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->UseCount, 2);
  EXPECT_EQ(tmsUnloadXASwitch(mini_, rm.c_str(), &list, nullptr), 0u);
  EXPECT_EQ(tmsUnloadXASwitch(mini_, rm.c_str(), &list, nullptr), 0u);
  EXPECT_EQ(list, nullptr);
  int32_t count = -1;
  xcsQueryModuleTable(rm.c_str(), &count);
  EXPECT_EQ(count, 0);
}

}  // namespace
