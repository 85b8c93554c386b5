/*
 * Fakes of the kernel's wake-up and of the message groups (store_neighbour_fakes.h).
 */
#include "store_neighbour_fakes.h"

#include <dlfcn.h>

#include "lqm/store/in_memory_queue.h"
#include "lqm/store/message_groups.h"

namespace kjmtest {
// Built on first use, one per process; the routines below take both their settings and their
// counts from it.
StoreNeighbours &StoreFakes() {
  static StoreNeighbours fakes;
  return fakes;
}
}  // namespace kjmtest

using kjmtest::StoreFakes;

namespace {
// The store's own routine of the name, which the fake stands in front of.
template <typename F>
F real(const char *name) {
  // Looks past this library for the next definition of the name. The callers pass decltype of the
  // fake itself as F, so the pointer type follows the declared signature.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// Keeps the identifiers, reason, report type and the two availability flags; the other arguments
// are ignored and no getter is woken.
extern "C" ReturnCode kpiTickle(DapContext *, HSHMEMB, const uint8_t *msgId, const uint8_t *correlId,
                                const uint8_t *, int32_t, int32_t, uint32_t reportType, uint32_t reason,
                                uint32_t allMessages, uint32_t allSegments) noexcept {
  kjmtest::Tickle t;
  // The length is given because an identifier is raw bytes and may contain zeros, at which a plain
  // string copy would stop. Both pointers must lead to 24 readable bytes.
  t.msgId.assign(reinterpret_cast<const char *>(msgId), 24);
  t.correlId.assign(reinterpret_cast<const char *>(correlId), 24);
  t.reason = reason;
  t.reportType = reportType;
  t.allMessages = allMessages;
  t.allSegments = allSegments;
  StoreFakes().tickles.push_back(t);
  // The wake-up has been recorded by now, so a test that sets a failing result still sees the
  // attempt.
  return StoreFakes().tickleResult;
}

// Counted before the choice, so the count is the same with and without the real groups. The fake
// answer leaves the message's descriptor unchanged.
extern "C" ReturnCode aqhAddGroupCell(StoreOpContext *op, adtQMSGD *d) noexcept {
  ++StoreFakes().addGroupCellCalls;
  if (StoreFakes().realGroups) return real<decltype(&aqhAddGroupCell)>("aqhAddGroupCell")(op, d);
  return 0;
}

// Counts and forwards in the same way as aqhAddGroupCell, so a test can compare the two counts.
extern "C" ReturnCode aqhDeleteGroupCell(StoreOpContext *op, adtQMSGD *d) noexcept {
  ++StoreFakes().deleteGroupCellCalls;
  if (StoreFakes().realGroups) return real<decltype(&aqhDeleteGroupCell)>("aqhDeleteGroupCell")(op, d);
  return 0;
}

// The fake answer is the same for every group: the identifier, cursor and unit of work are not
// looked at. Setting allMessagesAvailable to 0 makes all groups incomplete at once.
extern "C" ReturnCode aqhChkAllMsgsAvailable(StoreOpContext *op, uint32_t *available, const uint8_t *groupId,
                                             BrowseCursor *cursor, uint32_t inUnitOfWork,
                                             const HSHMEMB *tran) noexcept {
  if (StoreFakes().realGroups)
    return real<decltype(&aqhChkAllMsgsAvailable)>("aqhChkAllMsgsAvailable")(op, available, groupId, cursor,
                                                                              inUnitOfWork, tran);
  *available = StoreFakes().allMessagesAvailable;
  return 0;
}

// Only available is set by the fake answer; length keeps the value the caller gave it. A test that
// needs the length of a logical message has to set realGroups.
extern "C" ReturnCode aqhChkAllSegmentsAvailable(StoreOpContext *op, uint32_t *available, const uint8_t *groupId,
                                                 int32_t seq, uint32_t reportType, uint32_t *length,
                                                 BrowseCursor *cursor, uint32_t inUnitOfWork,
                                                 const HSHMEMB *tran) noexcept {
  if (StoreFakes().realGroups)
    return real<decltype(&aqhChkAllSegmentsAvailable)>("aqhChkAllSegmentsAvailable")(
        op, available, groupId, seq, reportType, length, cursor, inUnitOfWork, tran);
  *available = StoreFakes().allSegmentsAvailable;
  return 0;
}

// A found of 0 means there is no next logical message; the index of 0 beside it is then no
// position in the queue.
extern "C" ReturnCode aqhFindNextLogical(StoreOpContext *op, aqtGRPSEGSTATE *state, BrowseCursor *cursor,
                                         uint32_t *index, uint32_t *found) noexcept {
  if (StoreFakes().realGroups)
    return real<decltype(&aqhFindNextLogical)>("aqhFindNextLogical")(op, state, cursor, index, found);
  *index = 0;
  *found = 0;
  return 0;
}

// The fake keeps no lock state: whatever the action, the message is reported as unlocked and
// without an owner, even after an earlier call asked to lock it.
extern "C" ReturnCode aqhLogicalMsgLock(StoreOpContext *op, const uint8_t *groupId, int32_t seq, uint32_t high,
                                        uint32_t low, uint32_t action, uint32_t *locked, uint32_t owner[2]) noexcept {
  if (StoreFakes().realGroups)
    return real<decltype(&aqhLogicalMsgLock)>("aqhLogicalMsgLock")(op, groupId, seq, high, low, action, locked, owner);
  // Both outputs are optional here, and a null pointer is skipped. The owner is a pair of words,
  // cleared together.
  if (locked != nullptr) *locked = 0;
  if (owner != nullptr) owner[0] = owner[1] = 0;
  return 0;
}
