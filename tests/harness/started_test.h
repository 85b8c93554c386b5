/*
 * A test that runs inside the common services: its process enters them (the
 * process-private kind) before the test body and leaves afterwards, unless the
 * test has ended them itself.
 */
#ifndef STARTED_TEST_H
#define STARTED_TEST_H

#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"

namespace kjmtest {

class StartedTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    if (!HasFatalFailure()) StartServices();
  }
  void TearDown() override {
    if (CSCtrl != nullptr && CSCtrl->Initialised) xcsTerminate(handle_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }
  // For fixtures that prepare the environment first: KjmTest::SetUp(), then this.
  void StartServices() { ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle_), 0u); }

  SubpoolHandle handle_{};
};

}  // namespace kjmtest

#endif
