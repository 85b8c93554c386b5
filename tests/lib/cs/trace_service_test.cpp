// The service module's trace and first-failure hooks.
#include <unistd.h>

#include <string>

#include "common_services.h"
#include "control_blocks.h"
#include "ffst.h"
#include "kjm_test.h"
#include "threads.h"
#include "trace.h"

namespace {

// Runs the common services with a hook module named in AKJ_SERVICE_MODULE and reads the module's
// log to see what reached it. T lines in the log stand for trace events and F lines for reports,
// each with component and function number. KJM_SERVICE_TRACE_RESULT sets the answer the hook
// gives, and the tests change it while the services run. SetUp puts the variables in the
// environment before xcsInitialize, so service tracing is active from the start.
class TraceService : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    log_ = path("service.log");
    setenv("KJM_SERVICE_LOG", log_.c_str(), 1);
    setenv("KJM_SERVICE_TRACE_RESULT", "1", 1);
    setenv("AKJ_SERVICE_MODULE", KJM_TEST_TRACE_HOOK_MODULE, 1);
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle_), 0u);
  }
  void TearDown() override {
    xcsTerminate(handle_, xcsTERM_NO_SUBPOOL);
    unsetenv("AKJ_SERVICE_MODULE");
    unsetenv("KJM_SERVICE_TRACE_RESULT");
    KjmTest::TearDown();
  }
  size_t count(const std::string &line) const {
    // The newline put in front lets the first line match like the others; the search text has one
    // on both sides, so only whole lines count.
    std::string text = "\n" + kjmtest::ReadFile(log_);
    size_t n = 0;
    // Moves on by one character only: the newline that closes one match can open the next, so two
    // equal lines in a row count as 2.
    for (size_t at = text.find("\n" + line + "\n"); at != std::string::npos;
         at = text.find("\n" + line + "\n", at + 1))
      ++n;
    return n;
  }
  bool logged(const std::string &line) const {
    return ("\n" + kjmtest::ReadFile(log_)).find("\n" + line + "\n") != std::string::npos;
  }
  std::string log_;
  SubpoolHandle handle_{};
};

TEST_F(TraceService, TakenEventsReachTheModuleInsteadOfTheFile) {
  ASSERT_EQ(CSCtrl->Trace.ServiceActive, 1u);
  EXPECT_EQ(xihPeekThreadEntry()->Trace.TraceOn, 1u) << "service tracing alone switches trace on";
  // With all options on, the file would get these events too, so an unchanged size shows that the
  // hook took them.
  static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem)->GlobalOptions = xtrOPT_ALL;
  xtrForceEstablishTraceStatus();
  ASSERT_GE(CSCtrl->Trace.Fd, 0);
  const std::string file = path("trace/AKJ" + std::to_string(getpid()) + ".TRC");
  // Measured once the file is open, because opening it writes records of its own.
  const size_t before = kjmtest::ReadFile(file).size();

  xtrCEI_ENTRY(KJFN_xcsCreateThread);
  xtrPARMS(KJFN_xcsCreateThread, 0, "Attr(%d)", 3);
  xtrCEI_EXIT(KJFN_xcsCreateThread, 0);
  EXPECT_TRUE(logged("T 23.35 0"));
  EXPECT_TRUE(logged("T 23.35 26 Attr(3)"));
  EXPECT_EQ(kjmtest::ReadFile(file).size(), before) << "a taken event writes no record";

  // Without bit 1 the file has the event as well.
  setenv("KJM_SERVICE_TRACE_RESULT", "0", 1);
  xtrCEI_ENTRY(KJFN_xcsCreateThread);
  xtrCEI_EXIT(KJFN_xcsCreateThread, 0);
  // Entry and exit are fixed records of 32 bytes, 16 for the head and 16 for four values, so the
  // pair adds 64.
  EXPECT_EQ(kjmtest::ReadFile(file).size(), before + 64);
}

TEST_F(TraceService, ReportsReachTheModuleAndItCanEndServiceTracing) {
  ExpectFfst("XC035007");
  ExpectFfst("XC275000");
  char area[8] = "dumped";
  xcsFFST(23, 35, 7, xecF_E_UNEXPECTED_SYSTEM_RC, xcsInserts(),
          xcsDumpList({{"area", area, sizeof area}}), xcsFFST_OPT_SYSTEM_CALL, 0);
  EXPECT_TRUE(logged("F 23.35 7 20006119 2000 dumps"));

  // Bits 2 and 8: stop service tracing, and report about the hook.
  const size_t reportEntries = count("T 23.3 0");
  const size_t reports = count("F 23.35 7 20006119 2000 dumps");
  // Decimal 10 is 8 + 2, both bits at once.
  setenv("KJM_SERVICE_TRACE_RESULT", "10", 1);
  // This entry still reaches the module and is logged as T 23.219 0; the answer to it switches
  // service tracing off within the call.
  xtrCEI_ENTRY(KJFN_xcsKillThread);
  EXPECT_EQ(CSCtrl->Trace.ServiceActive, 0u);
  xtrCEI_EXIT(KJFN_xcsKillThread, 0);
  EXPECT_TRUE(logged("T 23.219 0"));
  EXPECT_EQ(count("T 23.3 0"), reportEntries) << "the report about the hook bypasses the hook";
  EXPECT_EQ(count("F 23.275 0 20006118 0 none"), 0u);
  EXPECT_EQ(count("F 23.35 7 20006119 2000 dumps"), reports);
  const std::string before = kjmtest::ReadFile(log_);
  xtrCEI_ENTRY(KJFN_xcsWaitThread);
  xtrCEI_EXIT(KJFN_xcsWaitThread, 0);
  EXPECT_EQ(kjmtest::ReadFile(log_), before) << "service tracing is off";
}

}  // namespace
