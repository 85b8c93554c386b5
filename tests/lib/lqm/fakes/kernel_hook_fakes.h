/*
 * Recorders for the kernel's own parts that open and close call before they
 * are built (events), and of the trigger hooks: each records the call, and
 * does what the stand-in did (the triggers: nothing but the release of the
 * caller's lock) or, with realTriggers set, passes it on to the library's
 * own routine. Weak, like the other scripted neighbours.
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
  bool realTriggers = false;                // the trigger hooks run the library's evaluations
};

KernelHookFakes &Hooks();

}  // namespace kjmtest

#endif
