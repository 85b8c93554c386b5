/*
 * Fakes of the kernel's wake-up and of the message groups (store_neighbour_fakes.h).
 */
#include "store_neighbour_fakes.h"

#include "lqm/store/in_memory_queue.h"
#include "lqm/store/message_groups.h"

namespace kjmtest {
StoreNeighbours &StoreFakes() {
  static StoreNeighbours fakes;
  return fakes;
}
}  // namespace kjmtest

using kjmtest::StoreFakes;

extern "C" ReturnCode kpiTickle(DapContext *, HSHMEMB, const uint8_t *msgId, const uint8_t *correlId,
                                const uint8_t *, int32_t, int32_t, uint32_t reportType, uint32_t reason,
                                uint32_t allMessages, uint32_t allSegments) noexcept {
  kjmtest::Tickle t;
  t.msgId.assign(reinterpret_cast<const char *>(msgId), 24);
  t.correlId.assign(reinterpret_cast<const char *>(correlId), 24);
  t.reason = reason;
  t.reportType = reportType;
  t.allMessages = allMessages;
  t.allSegments = allSegments;
  StoreFakes().tickles.push_back(t);
  return StoreFakes().tickleResult;
}

extern "C" ReturnCode aqhAddGroupCell(StoreOpContext *, adtQMSGD *) noexcept {
  ++StoreFakes().addGroupCellCalls;
  return 0;
}

extern "C" ReturnCode aqhDeleteGroupCell(StoreOpContext *, adtQMSGD *) noexcept {
  ++StoreFakes().deleteGroupCellCalls;
  return 0;
}

extern "C" ReturnCode aqhChkAllMsgsAvailable(StoreOpContext *, uint32_t *available, const uint8_t *, BrowseCursor *,
                                             uint32_t, const HSHMEMB *) noexcept {
  *available = StoreFakes().allMessagesAvailable;
  return 0;
}

extern "C" ReturnCode aqhChkAllSegmentsAvailable(StoreOpContext *, uint32_t *available, const uint8_t *, int32_t,
                                                 uint32_t, uint32_t *, BrowseCursor *, uint32_t,
                                                 const HSHMEMB *) noexcept {
  *available = StoreFakes().allSegmentsAvailable;
  return 0;
}

extern "C" ReturnCode aqhFindNextLogical(StoreOpContext *, aqtGRPSEGSTATE *, BrowseCursor *, uint32_t *index,
                                         uint32_t *found) noexcept {
  *index = 0;
  *found = 0;
  return 0;
}

extern "C" ReturnCode aqhLogicalMsgLock(StoreOpContext *, const uint8_t *, int32_t, uint32_t, uint32_t, uint32_t,
                                        uint32_t *locked, uint32_t owner[2]) noexcept {
  if (locked != nullptr) *locked = 0;
  if (owner != nullptr) owner[0] = owner[1] = 0;
  return 0;
}
