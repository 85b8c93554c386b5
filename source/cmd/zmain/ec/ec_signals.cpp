/*
 * The execution controller's SIGTERM and SIGINT handling, the registration of
 * its SIGCHLD handler, and the hand-over between the handlers and whoever
 * destroys the session anchor (ec_signals.h). The SIGCHLD handler's reaping is
 * in the Linux layer (unix/linux/child_exits.cpp).
 *
 * Records: the status word of the session anchor, stored by the handler as
 * one word without the status mutex (a holder of the mutex may finish its
 * own update over it; the controller reads the status again each turn); the
 * count of handlers at work, through which a destroyer waits for them; the
 * controller's link whose receive the handlers wake, handed over under the
 * same count.
 */
#include <atomic>
#include <thread>

#include "ec_signals.h"
#include "ipc_packets.h"
#include "session_anchor.h"
#include "signals.h"
#include "trace.h"

namespace {

std::atomic<uint32_t> handlersInside{0};
// The link is written only while no handler may read it (wakeArmed false).
std::atomic<bool> wakeArmed{false};
HSHMEMB wakeLink{};

}  // namespace

extern "C" SessionAnchor *zxciEnterHandler(void) noexcept {
  // Counted before the pointer is read: a destroyer that clears the pointer
  // and then finds no handler inside knows none can still be using the set.
  handlersInside.fetch_add(1, std::memory_order_seq_cst);
  return __atomic_load_n(&labpSessionAnchor, __ATOMIC_SEQ_CST);
}

extern "C" void zxciLeaveHandler(void) noexcept { handlersInside.fetch_sub(1, std::memory_order_seq_cst); }

extern "C" void zxcQuiesceSignalHandlers(void) noexcept {
  while (handlersInside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

extern "C" void zxcWakeOnSignals(const HSHMEMB *link) noexcept {
  wakeArmed.store(false, std::memory_order_seq_cst);
  zxcQuiesceSignalHandlers();
  if (link != nullptr) {
    wakeLink = *link;
    wakeArmed.store(true, std::memory_order_seq_cst);
  }
}

extern "C" void zxciWakeController(void) noexcept {
  // A receive that is not waiting yet finds the wake at its start and returns at once.
  if (wakeArmed.load(std::memory_order_seq_cst)) (void)zcpCancelReceive(wakeLink);
}

extern "C" void zxcSignalHandler(int signal) noexcept {
  xtrFNC_ENTRY(KJFN_zxcSignalHandler);
  if (signal == SIGINT || signal == SIGTERM) {
    if (SessionAnchor *a = zxciEnterHandler(); a != nullptr) {
      __atomic_store_n(&a->Status.Status, zapSTATUS_ENDING_PREEMPTIVELY, __ATOMIC_SEQ_CST);
      zxciWakeController();
    }
    zxciLeaveHandler();
  }
  xtrFNC_EXIT(KJFN_zxcSignalHandler, 0);
}

extern "C" ReturnCode zxcSetupTermination(void) noexcept {
  xtrFNC_ENTRY(KJFN_zxcSetupTermination);
  ReturnCode rc = xcsRegisterSIGTERMhandler(zxcSignalHandler);
  if (rc == 0) rc = xcsRegisterSIGINThandler(zxcSignalHandler);
  xtrFNC_EXIT(KJFN_zxcSetupTermination, rc);
  return rc;
}

extern "C" ReturnCode zxcRegisterChildTermHandler(void (*handler)(int)) noexcept {
  xtrFNC_ENTRY(KJFN_zxcRegisterChildTermHandler);
  ReturnCode rc = xcsRegisterSIGCHLDhandler(handler);
  xtrFNC_EXIT(KJFN_zxcRegisterChildTermHandler, rc);
  return rc;
}
