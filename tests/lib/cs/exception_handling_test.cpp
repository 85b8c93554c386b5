// Recovery points, the pointer probe and the exception handler.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"
#include "started_test.h"
#include "platform_wrappers.h"
#include "recovery.h"
#include "threads.h"
#include "trace.h"

namespace {

// Provokes real memory faults and checks where control goes afterwards. Inside a recovery point, a
// fault jumps back to the sigsetjmp of the pushed frame; inside the pointer probe, it becomes a
// return code. Faults outside both would end the test program, so they are raised in child
// processes whose exit status tells the outcome. The tests read the calling thread's control block
// to see that the recovery stack, trace depth and state are restored.
class ExceptionHandling : public kjmtest::StartedTest {
 protected:
};

// An address whose every access faults.
char *inaccessible_page() {
  // PROT_NONE reserves the address range but forbids reads as well as writes. A failed mapping is
  // turned into nullptr so that callers can check it in the usual way.
  void *p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

// Pushes a point, enters one traced function and faults inside it.
ReturnCode fault_inside_point(char *bad, uint32_t *depthAtPush) {
  xehRecoveryFrame frame;
  // The second argument makes sigsetjmp save the signal mask, so the jump back can restore it. The
  // frame must be filled before it is pushed, and the nonzero return is the path taken after a
  // fault.
  if (sigsetjmp(frame.Env, 1) != 0) return xecSTOP_ALL;
  ReturnCode rc = xehPushRecovery(&frame);
  if (rc != 0) return rc;
  *depthAtPush = xihPeekThreadEntry()->Trace.StackDepth;
  // This entry raises the trace depth above the recorded value, and the fault skips its matching
  // exit. Only the recovery can bring the depth back, which is what the caller checks.
  xtrCEI_ENTRY(KJFN_xcsCheckPointer);
  *static_cast<volatile char *>(bad) = 1;
  xtrCEI_EXIT(KJFN_xcsCheckPointer, 0);
  // Reached only if the write did not fault; the result is then that of the pop and not
  // xecSTOP_ALL, so the test fails.
  return xehPopRecovery(&frame);
}

TEST_F(ExceptionHandling, FaultInsideARecoveryPointResumesThereWithAReport) {
  ExpectFfst("XC130004");
  char *bad = inaccessible_page();
  ASSERT_NE(bad, nullptr);
  ThreadControlBlock *t = xihPeekThreadEntry();
  // Twice: the jump must have unblocked SIGSEGV again for the second fault.
  for (int round = 0; round < 2; ++round) {
    uint32_t depthAtPush = 0;
    EXPECT_EQ(fault_inside_point(bad, &depthAtPush), static_cast<ReturnCode>(xecSTOP_ALL));
    // -1 is the empty stack: the jump itself took the point off, with no call to xehPopRecovery.
    EXPECT_EQ(t->Recovery.Top, -1);
    EXPECT_EQ(t->Trace.StackDepth, depthAtPush) << "the depth at the push comes back";
    EXPECT_EQ(t->Recovery.LastSignal, static_cast<uint32_t>(SIGSEGV));
  }
  munmap(bad, 4096);
}

TEST_F(ExceptionHandling, NinePointsFitAndTheTenthIsRefused) {
  // One frame more than the stack holds, so that the refused push has a frame of its own.
  xehRecoveryFrame frames[XIH_RECOVERY_POINTS + 1];
  for (int i = 0; i < XIH_RECOVERY_POINTS; ++i) {
    if (sigsetjmp(frames[i].Env, 1) != 0) FAIL() << "no fault happened";
    ASSERT_EQ(xehPushRecovery(&frames[i]), 0u) << i;
  }
  EXPECT_EQ(xehPushRecovery(&frames[XIH_RECOVERY_POINTS]),
            static_cast<ReturnCode>(xecE_E_RECOVERY_STACK_FULL));
  // A refused push leaves the stack as it was, with the last accepted point on top.
  EXPECT_EQ(xihPeekThreadEntry()->Recovery.Top, XIH_RECOVERY_POINTS - 1);
  // Points come off in the reverse order of their pushes, each with its own frame.
  for (int i = XIH_RECOVERY_POINTS - 1; i >= 0; --i) EXPECT_EQ(xehPopRecovery(&frames[i]), 0u);
  EXPECT_EQ(xehPopRecovery(&frames[0]), static_cast<ReturnCode>(xecE_E_RECOVERY_STACK_EMPTY));
  EXPECT_EQ(xihPeekThreadEntry()->Recovery.State, frames[0].SavedState)
      << "the state from before the first push comes back";
}

// Shared by the tests with and without the exception handler, so both ways of probing must give
// the same answers. The mappings are made here and released at the end.
void pointer_probe_cases() {
  const size_t page = 4096, stride = 0x20000;
  char *ro = static_cast<char *>(mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  char *none = inaccessible_page();
  // Two strides: the probe touches the first byte, the one at 128 KB and the last.
  char *big = static_cast<char *>(
      mmap(nullptr, 2 * stride, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(ro, MAP_FAILED);
  ASSERT_NE(none, nullptr);
  ASSERT_NE(big, MAP_FAILED);
  // This hole lies at offsets 4096 to 8191, between the probed bytes, so the range still counts as
  // accessible. The answer is therefore a sample and no proof for every page.
  mprotect(big + page, page, PROT_NONE);  // never touched
  // A result of 0 means accessible. An empty range is refused, as is one whose end passes the top
  // of the address space: 100 bytes starting 10 below the highest address. A length of 0x80000000
  // is refused too, although its start is readable.
  const struct {
    const char *what;
    const void *address;
    size_t length;
    uint16_t flags;
    ReturnCode expected;
  } cases[] = {
      {"length 0", ro, 0, 0, xecS_I_ACCESS_DENIED},
      {"read-only, read", ro, page, 0, 0},
      {"read-only, write", ro, page, xcsCHECK_WRITE, xecS_I_ACCESS_DENIED},
      {"read-only, write (4)", ro, 1, xcsCHECK_WRITE_ALT, xecS_I_ACCESS_DENIED},
      {"inaccessible", none, 1, 0, xecS_I_ACCESS_DENIED},
      {"wraps", reinterpret_cast<const void *>(~uintptr_t{0} - 10), 100, 0, xecS_I_ACCESS_DENIED},
      {"too long", big, size_t{0x80000000}, 0, xecS_I_ACCESS_DENIED},
      {"hole between strides", big, 2 * stride, xcsCHECK_WRITE, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(xcsCheckPointer(c.address, c.length, c.flags), c.expected) << c.what;
  // Now the protected page begins at offset 131072. For a length of 262144 the probe touches
  // offsets 0, 131072 and 262143, so the second touch faults.
  mprotect(big + stride, page, PROT_NONE);
  EXPECT_EQ(xcsCheckPointer(big, 2 * stride, 0), static_cast<ReturnCode>(xecS_I_ACCESS_DENIED))
      << "the byte at 128 KB is touched";
  munmap(ro, page);
  munmap(none, page);
  munmap(big, 2 * stride);
}

TEST_F(ExceptionHandling, PointerProbeTellsReadableAndWritableRangesWithoutReports) {
  sigset_t before, after;
  // With a null new set the call changes nothing and only reads the current mask.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  pointer_probe_cases();
  // The faults the probes took leave the thread's signal mask as it was: a fault
  // signal left blocked would make the next fault kill the process.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (int s = 1; s < NSIG; ++s) EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << "signal " << s;
  ThreadControlBlock *t = xihPeekThreadEntry();
  EXPECT_EQ(t->Recovery.State, static_cast<uint32_t>(xehSTATE_NONE));
  // The probe must leave neither a recovery state nor the quiet setting behind, or later faults on
  // this thread would be handled differently.
  EXPECT_EQ(t->Recovery.Quiet, 0u);
}

TEST_F(ExceptionHandling, PointerProbeWorksInsideARecoveryPoint) {
  xehRecoveryFrame frame;
  // The enclosing point must not receive the probe's fault; if it does, control arrives here a
  // second time and the test fails.
  if (sigsetjmp(frame.Env, 1) != 0) FAIL() << "the probe's fault reached the recovery point";
  ASSERT_EQ(xehPushRecovery(&frame), 0u);
  char *none = inaccessible_page();
  EXPECT_EQ(xcsCheckPointer(none, 1, 0), static_cast<ReturnCode>(xecS_I_ACCESS_DENIED));
  // The enclosing point is still active after the probe and can be popped normally.
  EXPECT_EQ(xihPeekThreadEntry()->Recovery.State, static_cast<uint32_t>(xehSTATE_ACTIVE));
  EXPECT_EQ(xehPopRecovery(&frame), 0u);
  munmap(none, 4096);
}

// A plain TEST without the fixture, so the same table runs when this test has not started the
// services.
TEST(ExceptionHandlingBare, PointerProbeWithoutTheHandlerAsksTheKernel) {
  pointer_probe_cases();
}

// ---- fatal faults, across processes ---------------------------------------------

KJM_CHILD(fault_outside_points) {
  // argv[1]: "server" (owns its signal handling) or "application".
  if (std::strcmp(argv[1], "server") == 0) {
    // Exit status 100 means that the start failed and 101 that the write did not end the process.
    // Both differ from the SIGSEGV status the parent expects.
    if (InitPrivateServices(0x2203) != 0) return 100;
  } else {
    SubpoolHandle h;
    if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 100;
  }
  char *bad = inaccessible_page();
  *static_cast<volatile char *>(bad) = 1;
  return 101;
}

// One row per way of ending: which kind of process faults, whether it is told to abort, and the
// probe its report must carry.
struct FatalCase {
  const char *kind;
  bool abortOnException;
  const char *probe;
};

class FatalFault : public kjmtest::KjmTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalFault, ReportsCondemnsAndEndsTheProcess) {
  const FatalCase &c = GetParam();
  ExpectFfst(c.probe);
  // The variable is set before the child starts so that the child inherits it, and removed after
  // the wait so that later tests don't see it.
  if (c.abortOnException) setenv("AKJ_ABORT_ON_EXCEPTION", "1", 1);
  auto child = kjmtest::Child::Start("fault_outside_points", {c.kind});
  int status = child.Wait();
  unsetenv("AKJ_ABORT_ON_EXCEPTION");
  // With the variable set the process dies of SIGABRT. Otherwise it exits normally, with the
  // signal number as its exit status, so WIFSIGNALED would be false.
  if (c.abortOnException)
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  else
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGSEGV) << status;
}

INSTANTIATE_TEST_SUITE_P(
    OutsideAnyPoint, FatalFault,
    ::testing::Values(FatalCase{"server", false, "XC130003"},      // recovery state none
                      FatalCase{"application", false, "XC130006"}, // block still initial
                      FatalCase{"server", true, "XC130003"}),
    [](const ::testing::TestParamInfo<FatalCase> &info) {
      // The suffix keeps the names unique, since "server" occurs twice: serverExits and
      // serverAborts.
      return std::string(info.param.kind) + (info.param.abortOnException ? "Aborts" : "Exits");
    });

// ---- faults that belong to the application --------------------------------------

std::atomic<int> applicationHandlerRan{0};
void application_handler(int) { applicationHandlerRan = 1; }

// raise is used and not a bad access: after a handler returns, or when the signal is ignored,
// raise simply returns, while a faulting instruction would run again and fault again.
void *raise_on_adopted_thread(void *) {
  xihQueryThreadEntry();  // a block of its own, outside any interface call
  raise(SIGSEGV);
  return nullptr;
}

// Exit statuses tell the steps apart: 100 for a failed start, 102 for a handler that did not run,
// 103 for an action not restored, and 0 for success.
KJM_CHILD(application_fault) {
  // argv[1]: the action the application had: "handler", "ignore" or "default".
  struct sigaction a;
  std::memset(&a, 0, sizeof a);
  sigemptyset(&a.sa_mask);
  if (std::strcmp(argv[1], "handler") == 0)
    a.sa_handler = application_handler;
  else if (std::strcmp(argv[1], "ignore") == 0)
    a.sa_handler = SIG_IGN;
  else
    a.sa_handler = SIG_DFL;
  // The application's action must be in place before xcsInitialize, so that there is an earlier
  // action to hand the signal to and to put back at the end.
  sigaction(SIGSEGV, &a, nullptr);
  SubpoolHandle h;
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 100;
  pthread_t thread;
  pthread_create(&thread, nullptr, raise_on_adopted_thread, nullptr);
  pthread_join(thread, nullptr);
  if (std::strcmp(argv[1], "handler") == 0 && applicationHandlerRan == 0) return 102;
  xcsTerminate(h, xcsTERM_NO_SUBPOOL);
  // The application's own action is back.
  struct sigaction now;
  sigaction(SIGSEGV, nullptr, &now);
  return now.sa_handler == a.sa_handler ? 0 : 103;
}

class ApplicationFault : public kjmtest::KjmTest,
                         public ::testing::WithParamInterface<const char *> {};

TEST_P(ApplicationFault, OutsideACallGoesToTheApplicationsAction) {
  auto child = kjmtest::Child::Start("application_fault", {GetParam()});
  int status = child.Wait();
  // In the "default" case the child never reaches its own return: it exits with the number of
  // SIGSEGV as status. With a handler or SIG_IGN it carries on and returns 0.
  int expected = std::strcmp(GetParam(), "default") == 0 ? SIGSEGV : 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << status;
}

INSTANTIATE_TEST_SUITE_P(SavedAction, ApplicationFault,
                         ::testing::Values("handler", "ignore", "default"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

}  // namespace
