/*
 * zxcChildTermHandler (ec_signals.h), Linux layer: reaps every child that has
 * exited and records each in the ECAnchor's child-exit ring.
 *
 * Records: ChildExitNext and ChildExitRing of the ECAnchor, which only this
 * handler writes (one call at a time: the signal monitor calls it) and only
 * first-failure dumps read. Without an ECAnchor the children are reaped all
 * the same and nothing is recorded. A reaped child wakes the controller's
 * receive (ec_signals.h).
 */
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ec_signals.h"
#include "session_anchor.h"
#include "trace.h"

extern "C" void zxcChildTermHandler(int signal) noexcept {
  if (signal != SIGCHLD) {
    xtr_text("It's not SIGCHLD");
    return;
  }
  const int saved = errno;
  SessionAnchor *a = zxciEnterHandler();
  ECAnchor *ec = a != nullptr && std::memcmp(a->EC.StrucId, zslEC_ANCHOR_EYE, 4) == 0 ? &a->EC : nullptr;
  bool reaped = false;
  for (;;) {
    int status = 0;
    errno = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      reaped = true;
      if (ec != nullptr) {
        const uint32_t next = ec->ChildExitNext % zxcCHILD_EXIT_RING;
        ec->ChildExitRing[next] = zxcChildExit{static_cast<int32_t>(pid), static_cast<int32_t>(status)};
        ec->ChildExitNext = (next + 1) % zxcCHILD_EXIT_RING;
      }
      continue;
    }
    if (pid < 0 && errno != ECHILD) {
      char text[64];
      std::snprintf(text, sizeof text, "waitpid failed with errno %d", errno);
      xtr_text(text);
    }
    break;
  }
  // The loop looks at its children at once: an ending queue manager waits for its last agent.
  if (reaped) zxciWakeController();
  zxciLeaveHandler();
  errno = saved;
}
