/*
 * Recorders for the kernel's own parts that open and close call before they
 * are built (events and triggers): each does what the stand-in in the
 * library does and records the call. Weak, like the other scripted
 * neighbours.
 */
#ifndef KJM_KERNEL_HOOK_FAKES_H
#define KJM_KERNEL_HOOK_FAKES_H

#include <string>
#include <vector>

#include "lqm/kernel/connections.h"

namespace kjmtest {

struct KernelHookFakes {
  std::vector<EventRecord> events;          // the connection's record at each error event raised
  std::vector<std::string> closeTriggers;   // queues whose close trigger was evaluated
  std::vector<std::string> initQTriggers;   // queues whose first input open ran the initiation-queue run
};

KernelHookFakes &Hooks();

}  // namespace kjmtest

#endif
