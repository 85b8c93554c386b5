/*
 * Recorders of the error event and the trigger hooks (kernel_hook_fakes.h).
 */
#include "kernel_hook_fakes.h"

#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/neighbour_standins.h"

namespace kjmtest {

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
}  // namespace

// A test of the events themselves (KJM_REAL_EVENTS) raises them through the kernel's own routine.
#ifndef KJM_REAL_EVENTS
extern "C" __attribute__((weak)) ReturnCode kqiErrorEvent(DapContext *, KernelConnection *connection, ObjectHandle *,
                                                          uint32_t) noexcept {
  Hooks().events.push_back(connection->PendingEvent);
  connection->PendingEvent.Reason = 0;
  return 0;
}
#endif

extern "C" __attribute__((weak)) ReturnCode kqiTriggerOnClose(DapContext *, KernelConnection *, QHandle *qh,
                                                              int32_t *released) noexcept {
  Hooks().closeTriggers.push_back(name_of(qh));
  *released = 0;
  return 0;
}

extern "C" __attribute__((weak)) ReturnCode kqiTriggersFromInitQ(DapContext *context, KernelConnection *,
                                                                 QHandle *qh) noexcept {
  Hooks().initQTriggers.push_back(name_of(qh));
  return apiUnlockQHandle(context, qh->Self, apiLOCK_OBJECT);
}
