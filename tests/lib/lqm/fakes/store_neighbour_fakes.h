/*
 * Link fakes of what the store's in-memory queue calls in layers not built
 * yet: the kernel's wake-up of waiting getters (kpiTickle) and the message
 * groups' routines. Linked into the store's tests only, so that a real
 * routine of another layer is not hidden from that layer's own tests.
 *
 * The wake-ups are recorded; the group routines answer that every group and
 * logical message is whole, that there is no next logical message and that
 * no logical message is locked, unless the test says otherwise, or go on to
 * the store's own message groups when realGroups is set.
 */
#ifndef KJM_STORE_NEIGHBOUR_FAKES_H
#define KJM_STORE_NEIGHBOUR_FAKES_H

#include <cstdint>
#include <string>
#include <vector>

#include "xcs_types.h"

namespace kjmtest {

struct Tickle {
  std::string msgId;   /* 24 bytes */
  std::string correlId;
  uint32_t reason = 0;
  uint32_t reportType = 0;
  uint32_t allMessages = 0;
  uint32_t allSegments = 0;
};

struct StoreNeighbours {
  std::vector<Tickle> tickles;
  ReturnCode tickleResult = 0;
  uint32_t addGroupCellCalls = 0;
  uint32_t deleteGroupCellCalls = 0;
  uint32_t allMessagesAvailable = 1;
  uint32_t allSegmentsAvailable = 1;
  bool realGroups = false; /* the store's own group index answers, behind the counts */
};

// The fakes' record; a test resets it (the store fixture does) before it starts.
StoreNeighbours &StoreFakes();

}  // namespace kjmtest

#endif
