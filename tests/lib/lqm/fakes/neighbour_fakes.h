/*
 * Fakes of the layers beside the catalogue table and the store's lower half
 * that are not built yet (dynamic queues, the catalogue's reaper, the
 * kernel's wake-up of getters, the in-memory queue, the queue file's
 * attribute and purge routines). Each records its calls and answers as the
 * test sets it.
 */
#ifndef KJM_NEIGHBOUR_FAKES_H
#define KJM_NEIGHBOUR_FAKES_H

#include <cstdint>

#include "xcs_types.h"

namespace kjmtest {

struct NeighbourFakes {
  uint32_t deleteZombieCalls = 0;
  uint32_t accessQueueCalls = 0;
  ReturnCode accessQueueResult = 0;
  uint32_t tickleOnDamageCalls = 0;
  uint32_t reaperCalls = 0;
  uint32_t recoverQueueCalls = 0;
  ReturnCode recoverQueueResult = 0;
  uint32_t setQAttrsCalls = 0;
  uint32_t initialiseQueueCalls = 0;
};

// The fakes' record, reset by each test's fixture.
NeighbourFakes &Fakes();

}  // namespace kjmtest

#endif
