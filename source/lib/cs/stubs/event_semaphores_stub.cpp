// Stand-in for the abnormal wake-up of pthread-kind events: no thread sleeps
// on one yet. Weak, so that the event semaphores' own definition takes its place.
#include "xcs_types.h"

struct SemaphoreControlBlock;

extern "C" __attribute__((weak)) ReturnCode xppPshareSCBAbnormalWakeup(uint32_t,
                                                                       SemaphoreControlBlock *) noexcept {
  return 0;
}
