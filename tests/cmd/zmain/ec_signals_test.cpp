// The controller's signals, each in a process of its own that plays the
// controller: SIGTERM ends the queue manager preemptively once the session
// anchor exists and changes nothing before; every exited child is reaped
// and the last ten are kept in the ECAnchor's ring.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "controller_fixture.h"
#include "ec_signals.h"

namespace {

using kjmtest::Eventually;

ECAnchor *Anchors(SubpoolHandle main, const char *root) {
  ECAnchor *ec = nullptr;
  return zxcCreateLQMAnchors(main, kjmtest::kControllerQM, root, kjmtest::kControllerQM, "", &ec) == 0 ? ec : nullptr;
}

bool Pending(int signal) {
  sigset_t set;
  sigemptyset(&set);
  return sigpending(&set) == 0 && sigismember(&set, signal) == 1;
}

KJM_CHILD(terminated_controller) {
  SubpoolHandle main{};
  if (!kjmtest::JoinAsController(argv[1], &main)) return 10;
  if (zxcSetupTermination() != 0) return 11;
  // Before the anchor exists the signal is taken and the process goes on.
  kill(getpid(), SIGTERM);
  if (!Eventually([] { return !Pending(SIGTERM); })) return 12;
  usleep(100000);
  ECAnchor *ec = Anchors(main, argv[1]);
  if (ec == nullptr) return 13;
  if (labpSessionAnchor->Status.Status != zapSTATUS_STARTING) return 14;
  zxcSignalHandler(SIGHUP);
  if (labpSessionAnchor->Status.Status != zapSTATUS_STARTING) return 15;
  kjmtest::ChildSignal("anchored");
  if (!Eventually([] { return __atomic_load_n(&labpSessionAnchor->Status.Status, __ATOMIC_SEQ_CST) ==
                              zapSTATUS_ENDING_PREEMPTIVELY; }))
    return 16;
  kjmtest::ChildSignal("ending");
  return xcsTerminate(main, xcsTERM_DESTROY) == 0 ? 0 : 17;
}

class ControllerSignals : public kjmtest::KjmTest {};

TEST_F(ControllerSignals, SigtermStoresEndingPreemptivelyOnceTheAnchorExists) {
  auto controller = kjmtest::Child::Start("terminated_controller", {root()});
  ASSERT_TRUE(controller.WaitFor("anchored")) << "wait status " << controller.Wait();
  ASSERT_EQ(kill(controller.pid(), SIGTERM), 0);
  EXPECT_TRUE(controller.WaitFor("ending"));
  const int status = controller.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

KJM_CHILD(reaping_controller) {
  SubpoolHandle main{};
  if (!kjmtest::JoinAsController(argv[1], &main)) return 10;
  ECAnchor *ec = Anchors(main, argv[1]);
  if (ec == nullptr) return 11;
  if (zxcRegisterChildTermHandler(zxcChildTermHandler) != 0) return 12;
  pid_t pids[11];
  for (int i = 0; i < 11; ++i) {
    pids[i] = fork();
    if (pids[i] == 0) _exit(i);
    if (pids[i] < 0) return 13;
    const uint32_t slot = static_cast<uint32_t>(i) % zxcCHILD_EXIT_RING;
    if (!Eventually([&] { return __atomic_load_n(&ec->ChildExitRing[slot].Pid, __ATOMIC_SEQ_CST) == pids[i]; }))
      return 14;
  }
  // The eleventh exit took the place of the first; the others are in order.
  if (ec->ChildExitNext != 1) return 15;
  for (int i = 1; i < 11; ++i) {
    const zxcChildExit &e = ec->ChildExitRing[i % zxcCHILD_EXIT_RING];
    if (e.Pid != pids[i] || !WIFEXITED(e.Status) || WEXITSTATUS(e.Status) != i) return 16;
  }
  // Each was reaped: none is left to wait for.
  errno = 0;
  if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 17;
  return xcsTerminate(main, xcsTERM_DESTROY) == 0 ? 0 : 18;
}

TEST_F(ControllerSignals, ExitedChildrenAreReapedAndTheRingKeepsTheLastTen) {
  auto controller = kjmtest::Child::Start("reaping_controller", {root()});
  const int status = controller.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
