// The three stop routines of the controller on the queue manager status word:
// which end may follow which, and what an end already under way answers.
// No kernel runs here, so each stop that goes through gives the kernel's code
// for a missing kernel; only the status and the refusals are looked at.
#include "controller_fixture.h"
#include "execution_controller.h"
#include "kjm_rc.h"
#include "queue_manager_status.h"

namespace kjmtest {
namespace {

class StopRoutines : public CreatedControllerTest {
 protected:
  void SetUp() override {
    CreatedControllerTest::SetUp();
    if (HasFatalFailure()) return;
    context_ = zxcECContext(ec_);
  }
  uint32_t Status() {
    uint32_t status = 0;
    EXPECT_EQ(zapInquireStatus(&status), 0u);
    return status;
  }
  DapContext context_{};
};

TEST_F(StopRoutines, AnEndMayOnlyGrowHarderAndAnEndUnderWayIsAnswered2162) {
  AllowFfst("KN004001");  // the kernel's report of a stop without a kernel
  using Stop = ReturnCode (*)(DapContext *);
  struct Step {
    const char *what;
    Stop routine;
    bool refused;  // answered 2162, status unchanged
    uint32_t status;
  } const steps[] = {
      {"controlled", zxcQuiesceStopLQM, false, zapSTATUS_ENDING_CONTROLLED},
      {"controlled again", zxcQuiesceStopLQM, true, zapSTATUS_ENDING_CONTROLLED},
      {"immediate after controlled", zxcForceStopLQM, false, zapSTATUS_ENDING_IMMEDIATELY},
      {"immediate again", zxcForceStopLQM, true, zapSTATUS_ENDING_IMMEDIATELY},
      {"controlled after immediate", zxcQuiesceStopLQM, true, zapSTATUS_ENDING_IMMEDIATELY},
      {"preemptive after immediate", zxcPanicStopLQM, false, zapSTATUS_ENDING_PREEMPTIVELY},
      {"immediate after preemptive", zxcForceStopLQM, true, zapSTATUS_ENDING_PREEMPTIVELY},
      {"controlled after preemptive", zxcQuiesceStopLQM, true, zapSTATUS_ENDING_PREEMPTIVELY},
  };
  EXPECT_EQ(Status(), zapSTATUS_STARTING);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    const ReturnCode rc = s.routine(&context_);
    if (s.refused) {
      EXPECT_EQ(rc, static_cast<ReturnCode>(KJRC_Q_MGR_STOPPING));
    } else {
      EXPECT_NE(rc, static_cast<ReturnCode>(KJRC_Q_MGR_STOPPING));
      EXPECT_FALSE(xcsIsStopCode(rc)) << std::hex << rc;
    }
    EXPECT_EQ(Status(), s.status);
  }
}

}  // namespace
}  // namespace kjmtest
