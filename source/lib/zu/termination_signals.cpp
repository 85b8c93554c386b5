/*
 * zutSetUpTermination and zutSigHandler (termination_signals.h).
 *
 * Records: the process-wide flag ended, only ever set (0 to 1).
 *
 * The handler is called by the signal monitor's thread, but a program may also
 * install it directly as a signal action: so it only stores the flag, which is
 * safe in a signal handler, and does not trace.
 */
#include "ffst.h"
#include "signals.h"
#include "termination_signals.h"
#include "trace.h"

extern "C" {
volatile uint32_t ended = 0;
}

extern "C" void zutSigHandler(int) noexcept { __atomic_store_n(&ended, 1u, __ATOMIC_SEQ_CST); }

extern "C" uint32_t zutEnded(void) noexcept { return __atomic_load_n(&ended, __ATOMIC_SEQ_CST); }

extern "C" ReturnCode zutSetUpTermination(void) noexcept {
  xtrFNC_ENTRY(KJFN_zutSetUpTermination);
  ReturnCode rc = xcsRegisterSIGTERMhandler(zutSigHandler);
  uint32_t probe = 1;
  if (rc == 0) {
    rc = xcsRegisterSIGINThandler(zutSigHandler);
    probe = 2;
  }
  if (rc != 0 && !xcsIsStopCode(rc)) {
    xcsFFSTUnexpectedRC(KJFN_zutSetUpTermination, probe, rc);
    rc = zapE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_zutSetUpTermination, rc);
  return rc;
}
