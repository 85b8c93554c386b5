/*
 * Recorders of the error event and the trigger hooks (kernel_hook_fakes.h).
 */
#include "kernel_hook_fakes.h"

#include <dlfcn.h>

#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/triggers.h"

namespace kjmtest {

// Stands in front of the kernel's error event and trigger routines and records each call in one
// record per process. The definitions are weak, so a strong one linked beside them wins. With
// realTriggers set, a trigger hook records first and then passes the call to the library's routine
// of the same name.
KernelHookFakes &Hooks() {
  static KernelHookFakes fakes;
  return fakes;
}

}  // namespace kjmtest

using kjmtest::Hooks;

namespace {
std::string name_of(const QHandle *qh) {
  std::string s(qh->Name, 48);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The library's own definition of a routine these recorders stand in front of.
template <typename Fn>
Fn library(const char *name) {
  // RTLD_NEXT searches only the objects after this one, so a recorder does not find itself and
  // recurse. The result is null when there is no further definition.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// A test of the events themselves (KJM_REAL_EVENTS) raises them through the kernel's own routine.
#ifndef KJM_REAL_EVENTS
extern "C" __attribute__((weak)) ReturnCode kqiErrorEvent(DapContext *, KernelConnection *connection, ObjectHandle *,
                                                          uint32_t) noexcept {
  // Copied before the reason is cleared, or the test would see an empty event.
  Hooks().events.push_back(connection->PendingEvent);
  connection->PendingEvent.Reason = 0;
  return 0;
}
#endif

extern "C" __attribute__((weak)) ReturnCode kqiTriggerOnClose(DapContext *context, KernelConnection *connection,
                                                              QHandle *qh, int32_t *released) noexcept {
  Hooks().closeTriggers.push_back(name_of(qh));
  *released = 0;
  using Fn = ReturnCode (*)(DapContext *, KernelConnection *, QHandle *, int32_t *);
  static const Fn real = library<Fn>("kqiTriggerOnClose");
  if (Hooks().realTriggers && real != nullptr) return real(context, connection, qh, released);
  return 0;
}

extern "C" __attribute__((weak)) ReturnCode kqiTriggersFromInitQ(DapContext *context, KernelConnection *connection,
                                                                 QHandle *qh) noexcept {
  Hooks().initQTriggers.push_back(name_of(qh));
  using Fn = ReturnCode (*)(DapContext *, KernelConnection *, QHandle *);
  static const Fn real = library<Fn>("kqiTriggersFromInitQ");
  if (Hooks().realTriggers && real != nullptr) return real(context, connection, qh);
  // The caller hands the queue over locked, so the path without the real routine must release it.
  return apiUnlockQHandle(context, qh->Self, apiLOCK_OBJECT);
}
