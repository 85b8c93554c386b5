/*
 * Stand-ins for the queue manager's entry points whose own code is not built
 * yet, all in this one file, so that libkjml resolves every symbol it calls
 * (it links with --no-undefined) and each goes as a whole when its code
 * arrives: the request to the repository manager for a refresh of a cluster
 * object. There is no repository manager and no cluster object to refresh,
 * so there is nothing to ask (0).
 *
 * Nothing here keeps state or takes a lock.
 */
#include "lqm/admin/admin_neighbours.h"
#include "trace.h"
#include "zs/kernel_interface.h"

/* ---- the repository manager's refresh requests ------------------------------------------------ */

extern "C" ReturnCode kqiSetRefreshBit(DapContext *, KernelConnection *, const char[48], uint32_t) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetRefreshBit);
  xtrFNC_EXIT(KJFN_kqiSetRefreshBit, 0);
  return 0;
}
