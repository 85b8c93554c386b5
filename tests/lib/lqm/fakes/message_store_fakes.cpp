/*
 * The in-memory message store of the kernel's tests (message_store_fakes.h).
 */
#include "message_store_fakes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "dates.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/waiter_tickles.h"
#include "shared_memory_sets.h"

namespace {

// Holds the messages of all queues in one array of slots in shared memory, so that processes
// attached to the same file see the same messages. A put claims a free slot, fills it and makes it
// visible or pending; a get takes the visible message with the lowest key and frees it or marks it
// pending. end_unit later settles the pending slots of one owner. Queue depths change together
// with the slots, while browse cursors and the test's settings belong to the process.
constexpr uint32_t kSlots = 256;
constexpr uint32_t kMaxData = 131072; // room for a get reply longer than one packet
constexpr uint32_t kMagic = 0x4D534654;  // "MSFT"
constexpr int32_t kMaxPriority = 9;

// A put goes from free through claimed to visible or put-pending, a get from visible to free or
// got-pending. The order of the values matters: Held counts every state above kClaimed, and kFree
// must be 0 because new memory is zero-filled.
enum SlotState : uint32_t { kFree = 0, kClaimed = 1, kVisible = 2, kPutPending = 3, kGotPending = 4 };

// Priority and arrival give the order of delivery. The queue identifier selects the slots of a
// queue, while the block handle lets end_unit find and lock it. The owner has meaning only in a
// pending state and is left behind when the slot is freed.
struct Slot {
  std::atomic<uint32_t> state;
  int32_t priority;
  uint64_t arrival;
  QID queue;
  HSHMEMB qhandle;
  uint64_t owner;
  uint32_t length;
  uint32_t stays;  // put flag 0x8: the put is kept when its unit backs out
  MessageHeader header;
  uint8_t data[kMaxData];
};

// Zero-filled memory is already an empty store, with all slots free and both counters 0, so only
// the magic has to be written. The layout is shared through the file, so the processes using it
// must agree on it.
struct Region {
  uint32_t magic;
  std::atomic<uint32_t> used;  // slots below this have been claimed at some time
  std::atomic<uint64_t> arrivals;
  Slot slots[kSlots];
};

Region *region = nullptr;

void unmap() {
  if (region != nullptr) munmap(region, sizeof(Region));
  region = nullptr;
}

Region *store_region() {
  if (region == nullptr) {
    // Without an attached file the store is an anonymous shared mapping, seen by this process and
    // the children it forks afterwards.
    void *p = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    region = static_cast<Region *>(p);
    region->magic = kMagic;
  }
  return region;
}

// The process's browse cursors: the (priority rank, arrival) of the message each last showed.
using Key = std::pair<int32_t, uint64_t>;
std::map<std::string, Key> &cursors() {
  static std::map<std::string, Key> c;
  return c;
}

// The lowest key is delivered first. Priority 9 with arrival 20 gives (0, 20), which comes before
// priority 5 with arrival 3, (4, 3); equal priorities go by arrival.
Key key_of(const Slot &s) { return {kMaxPriority - s.priority, s.arrival}; }

uint64_t owner_of(const DapContext *context) {
  static const uint64_t pid = static_cast<uint64_t>(getpid());
  return (pid << 40) ^ reinterpret_cast<uintptr_t>(context);
}

// The slots a walk has to look at: those claimed at some time.
template <typename Visit>
void each_slot(Region *r, Visit visit) {
  // Read once: a slot first claimed above this mark during the walk is not visited.
  const uint32_t used = r->used.load();
  for (uint32_t i = 0; i < used && i < kSlots; ++i) visit(r->slots[i]);
}

QHandle *queue_of(HSHMEMB block) {
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&block, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
}

// Compares identifiers, not names, so a queue created again under an old name with a new
// identifier does not see the old messages.
bool same_queue(const Slot &s, const QHandle *qh) { return std::memcmp(&s.queue, &qh->Qid, sizeof s.queue) == 0; }

// A field whose bit is off is not compared, so a match word of 0 accepts any message.
bool matches(const Slot &s, const KJMD &want, uint32_t match) {
  const KJMD &md = s.header.MsgDesc;
  return ((match & kqiMO_MSG_ID) == 0 || std::memcmp(md.MsgId, want.MsgId, 24) == 0) &&
         ((match & kqiMO_CORREL_ID) == 0 || std::memcmp(md.CorrelId, want.CorrelId, 24) == 0) &&
         ((match & kqiMO_GROUP_ID) == 0 || std::memcmp(md.GroupId, want.GroupId, 24) == 0) &&
         ((match & kqiMO_SEQUENCE) == 0 || md.MsgSeqNumber == want.MsgSeqNumber) &&
         ((match & kqiMO_OFFSET) == 0 || md.Offset == want.Offset);
}

void tickle(DapContext *context, const Slot &s, int32_t reason) {
  const KJMD &md = s.header.MsgDesc;
  kpiTickle(context, s.qhandle, md.MsgId, md.CorrelId, md.GroupId, md.Offset, md.MsgSeqNumber, kqiReportClass(&md),
            reason, 1, 1);
}

// The store's eligible count: messages at or above the trigger message priority, as the depth counts them.
void count_eligible(const Slot &s, QHandle *qh, int32_t by) {
  LocalQAttrs &a = qh->Attributes.Local;
  // A negative count starts again at 0. Below, a change that would make it negative is dropped, so
  // taking 1 from 0 leaves 0.
  if (a.TriggerEligibleCount < 0) a.TriggerEligibleCount = 0;
  if (s.priority >= a.TriggerMessagePriority && a.TriggerEligibleCount + by >= 0) a.TriggerEligibleCount += by;
}

void release(Slot &s, QHandle *qh) {
  if (qh != nullptr) {
    --qh->Attributes.Local.CurrentDepth;
    count_eligible(s, qh, -1);
  }
  // Freed last, since from here another put may claim the slot and overwrite the priority used
  // above.
  s.state.store(kFree);
}

bool expired(const Slot &s) {
  const int32_t expiry = s.header.MsgDesc.Expiry;
  // An expiry of 0 or less means that the message does not expire.
  if (expiry <= 0) return false;
  uint32_t at[2] = {}, now[2] = {};
  std::memcpy(at, s.header.Kernel + 168, sizeof at);
  xcsQueryTime(now);
  const uint64_t put = (static_cast<uint64_t>(at[0]) << 32) | at[1];
  const uint64_t current = (static_cast<uint64_t>(now[0]) << 32) | now[1];
  // One unit of expiry is 100 units of the clock: a message with expiry 50 has expired once the
  // clock is 5000 or more past its put.
  return current >= put + static_cast<uint64_t>(expiry) * 100u;
}

// The store's side of a syncpoint for one owner.
void end_unit(DapContext *context, bool commit) {
  Region *r = store_region();
  if (r == nullptr) return;
  const uint64_t owner = owner_of(context);
  // The first walk only collects the distinct queues, so that each is then locked once and only
  // one object lock is taken at a time.
  std::vector<HSHMEMB> queues;
  each_slot(r, [&](Slot &s) {
    const uint32_t state = s.state.load();
    if ((state == kPutPending || state == kGotPending) && s.owner == owner) {
      bool known = false;
      for (const HSHMEMB &q : queues) known = known || std::memcmp(&q, &s.qhandle, sizeof q) == 0;
      if (!known) queues.push_back(s.qhandle);
    }
  });
  for (const HSHMEMB &q : queues) {
    apiLockQHandle(context, q, apiLOCK_OBJECT);
    QHandle *qh = queue_of(q);
    each_slot(r, [&](Slot &s) {
      // Read again under the queue's lock, because the first walk looked at the slots without it.
      const uint32_t state = s.state.load();
      if (s.owner != owner || std::memcmp(&s.qhandle, &q, sizeof q) != 0) return;
      if (state == kPutPending) {
        // A put marked to stay becomes visible on backout as well; other puts vanish and the depth
        // falls again.
        if (commit || s.stays != 0) {
          s.state.store(kVisible);
          tickle(context, s, 4);
        } else {
          release(s, qh);
        }
      } else if (state == kGotPending) {
        if (commit) {
          // The depth still included the message while the get was pending; it falls only now.
          release(s, qh);
        } else {
          // Raised before the message becomes visible, so the next getter already sees the higher
          // count. A put that is backed out does not pass here.
          ++s.header.MsgDesc.BackoutCount;
          s.state.store(kVisible);
          tickle(context, s, 7);
        }
      }
    });
    apiUnlockQHandle(context, q, apiLOCK_OBJECT);
  }
}

}  // namespace

namespace kjmtest {

MessageStoreFake &Store() {
  static MessageStoreFake store;
  return store;
}

bool MessageStoreFake::Attach(const std::string &file, bool create) {
  unmap();
  cursors().clear();
  // Creating empties an existing file; attaching without create keeps the messages that are in it.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) return false;
  // Growing the truncated file fills it with zeros, which makes it an empty store.
  bool ok = !create || ftruncate(fd, sizeof(Region)) == 0;
  void *p = ok ? mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (p == MAP_FAILED) return false;
  region = static_cast<Region *>(p);
  if (create) region->magic = kMagic;
  return region->magic == kMagic;
}

// Drops the mapping and cursors and puts every setting and counter back to its default. Messages
// in an attached file stay there for the next Attach.
void MessageStoreFake::Detach() {
  unmap();
  cursors().clear();
  Store() = MessageStoreFake{};
}

uint32_t MessageStoreFake::Visible(const QHandle *qh) const {
  uint32_t n = 0;
  if (Region *r = store_region())
    each_slot(r, [&](const Slot &s) { n += s.state.load() == kVisible && same_queue(s, qh) ? 1 : 0; });
  return n;
}

// Includes pending puts and gets, as the depth does: with one message visible and one got but not
// committed, Held is 2 and Visible 1.
uint32_t MessageStoreFake::Held(const QHandle *qh) const {
  uint32_t n = 0;
  if (Region *r = store_region())
    each_slot(r, [&](const Slot &s) { n += s.state.load() > kClaimed && same_queue(s, qh) ? 1 : 0; });
  return n;
}

void MessageStoreFake::Commit(DapContext *context) { end_unit(context, true); }
void MessageStoreFake::Backout(DapContext *context) { end_unit(context, false); }

// Goes through the normal put, so the test's scripted answers and the put counter apply here too.
// The header is copied because that call takes it as writable.
ReturnCode MessageStoreFake::PutDirect(DapContext *context, QHandle *qh, const MessageHeader &header,
                                       const void *data, uint32_t length, uint32_t putFlags) {
  MessageHeader copy = header;
  const void *areas[] = {data};
  const uint32_t lengths[] = {length};
  return apiPutMessage(context, qh->Self, putFlags, &copy, sizeof copy, 1, areas, lengths, 0);
}

}  // namespace kjmtest

using kjmtest::Store;

extern "C" ReturnCode apiPutMessage(DapContext *context, HSHMEMB qhandle, uint32_t putFlags, MessageHeader *header,
                                    uint32_t headerLength, uint32_t areaCount, const void *const *areas,
                                    const uint32_t *lengths, int32_t) noexcept {
  // Counted before any refusal, so failPutAt 1 means the very first attempt, whether or not
  // earlier puts were stored.
  ++Store().puts;
  if (Store().putResult != 0) return Store().putResult;
  if (Store().failPutAt != 0 && Store().puts == Store().failPutAt) return Store().failPutWith;
  Region *r = store_region();
  QHandle *qh = queue_of(qhandle);
  if (r == nullptr || qh == nullptr) return lrcE_UNEXPECTED_ERROR;
  // Only a value of the full field length is compared, so the test has to give the name with its
  // padding.
  if (Store().refusingQueue.size() == sizeof qh->Name &&
      std::memcmp(Store().refusingQueue.data(), qh->Name, sizeof qh->Name) == 0)
    return Store().refusal;
  // Whatever the header area holds beyond a MessageHeader is stored as the start of the data. With
  // 40 such bytes and one area of 100 the total is 140. The sum is 64 bits wide so that adding
  // 32-bit lengths does not wrap.
  uint64_t total = headerLength > sizeof(MessageHeader) ? headerLength - sizeof(MessageHeader) : 0;
  for (uint32_t i = 0; i < areaCount; ++i) total += lengths[i];
  if (total > kMaxData) return arcE_Q_SPACE_NOT_AVAILABLE;
  Slot *slot = nullptr;
  for (uint32_t i = 0; i < kSlots && slot == nullptr; ++i) {
    uint32_t expected = kFree;
    // A slot in use is only read: the claim writes a line no other writer needs.
    if (r->slots[i].state.load(std::memory_order_relaxed) == kFree &&
        r->slots[i].state.compare_exchange_strong(expected, kClaimed)) {
      slot = &r->slots[i];
      // Raises the mark to at least i + 1 before the message is published, or walks would miss the
      // slot. For slot 5 it becomes 6, unless another put has already taken it further. A failed
      // exchange reloads used and tries again.
      for (uint32_t used = r->used.load(); used <= i && !r->used.compare_exchange_weak(used, i + 1);) {
      }
    }
  }
  if (slot == nullptr) return arcE_Q_SPACE_NOT_AVAILABLE;
  slot->header = *header;
  uint8_t *to = slot->data;
  const size_t inHeaderArea = static_cast<size_t>(headerLength > sizeof(MessageHeader) ? headerLength - sizeof(MessageHeader) : 0);
  std::memcpy(to, reinterpret_cast<const uint8_t *>(header) + sizeof(MessageHeader), inHeaderArea);
  to += inHeaderArea;
  for (uint32_t i = 0; i < areaCount; ++i) {
    std::memcpy(to, areas[i], lengths[i]);
    to += lengths[i];
  }
  slot->length = static_cast<uint32_t>(total);
  ReturnCode rc = 0;
  slot->priority = header->MsgDesc.Priority;
  // The message is stored all the same and ranked as 9; its header keeps the priority given, and
  // the caller gets the warning.
  if (slot->priority > kMaxPriority) {
    slot->priority = kMaxPriority;
    rc = lrcW_PRIORITY_EXCEEDS_MAXIMUM;
  }
  if (slot->priority < 0) slot->priority = 0;
  slot->arrival = r->arrivals.fetch_add(1);
  slot->queue = qh->Qid;
  slot->qhandle = qhandle;
  slot->owner = owner_of(context);
  // A put inside a unit counts at once, which is why a backout has to take it off again.
  ++qh->Attributes.Local.CurrentDepth;
  count_eligible(*slot, qh, 1);
  slot->stays = putFlags & apiPUT_TRIGGER;
  if ((putFlags & apiPUT_IN_UNIT) != 0) {
    // The state is stored after all other fields, because it is what lets others read the slot. No
    // waiter is woken yet: end_unit does that when the message becomes visible.
    slot->state.store(kPutPending);
  } else {
    slot->state.store(kVisible);
    tickle(context, *slot, 1);
  }
  return rc;
}

extern "C" ReturnCode apiGetMessage(DapContext *context, HSHMEMB qhandle, HQC cursor, int32_t bufferLength,
                                    uint32_t options, uint32_t match, int32_t temporaryUnit, MessageHeader *header,
                                    void *buffer, int32_t *dataLength, void **fullCopy, int32_t *fullLength) noexcept {
  ++Store().gets;
  if (temporaryUnit != 0) ++Store().temporaryUnitGets;
  *fullCopy = nullptr;
  *fullLength = 0;
  if (Store().getResult != 0) return Store().getResult;
  if (Store().unitNeeded && temporaryUnit == 0 && (options & (kqiGMO_SYNCPOINT | kqiGMO_BROWSE)) == 0)
    return arcE_UOW_NOT_AVAILABLE;
  Region *r = store_region();
  QHandle *qh = queue_of(qhandle);
  if (r == nullptr || qh == nullptr) return lrcE_UNEXPECTED_ERROR;
  const std::string cursorKey(reinterpret_cast<const char *>(&cursor), sizeof cursor);
  const bool browse = (options & kqiGMO_BROWSE) != 0;
  const bool underCursor = (options & (kqiGMO_BROWSE_UNDER_CURSOR | kqiGMO_MSG_UNDER_CURSOR)) != 0;
  const bool next = (options & kqiGMO_BROWSE_NEXT) != 0;
  // Goes round again only after discarding an expired message that asked for no report.
  for (;;) {
    Slot *best = nullptr;
    auto known = cursors().find(cursorKey);
    each_slot(r, [&](Slot &s) {
      if (s.state.load() != kVisible || !same_queue(s, qh)) return;
      // The message under the cursor is found by its key alone; the match options are not applied.
      if (underCursor) {
        if (known != cursors().end() && key_of(s) == known->second) best = &s;
        return;
      }
      if (!matches(s, header->MsgDesc, match)) return;
      // Only keys after the cursor qualify. With the cursor at (4, 3), a priority 9 message that
      // arrives later has key (0, 20) and is passed over.
      if (next && known != cursors().end() && !(key_of(s) > known->second)) return;
      if (best == nullptr || key_of(s) < key_of(*best)) best = &s;
    });
    if (best == nullptr) return underCursor ? arcE_NO_MSG_UNDER_CURSOR : arcE_NO_MSG_AVAILABLE;
    Slot &s = *best;
    const uint32_t copied = bufferLength > 0 ? std::min<uint32_t>(static_cast<uint32_t>(bufferLength), s.length) : 0;
    // A browse still shows an expired message; only a removing get discards it.
    if (!browse && expired(s)) {
      const bool report = (s.header.MsgDesc.Report & 0x200000) != 0;
      if (report) {
        *header = s.header;
        *dataLength = static_cast<int32_t>(s.length);
        if (copied > 0) std::memcpy(buffer, s.data, copied);
      }
      // The caller's copy was made above, since the slot may be reused from here on.
      release(s, qh);
      if (report) return arcI_MSG_EXPIRED;
      continue;
    }
    *header = s.header;
    *dataLength = static_cast<int32_t>(s.length);
    if (copied > 0) std::memcpy(buffer, s.data, copied);
    const bool truncated = copied < s.length;
    // The message stays on the queue and the cursor does not move, but header and full length are
    // already set, so the caller can learn the size it needs.
    if (truncated && (options & 0x40u) == 0) return arcW_TRUNCATED_MSG_FAILED;
    if (browse) {
      cursors()[cursorKey] = key_of(s);
    } else {
      const bool persistent = s.header.MsgDesc.Persistence == 1;
      const bool inUnit = (options & kqiGMO_SYNCPOINT) != 0 || temporaryUnit != 0 ||
                          ((options & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0 && persistent);
      if (inUnit) {
        // The owner goes in before the state, so that a slot seen as got-pending already names the
        // unit that settles it.
        s.owner = owner_of(context);
        s.state.store(kGotPending);
      } else {
        release(s, qh);
      }
    }
    return truncated ? arcW_TRUNCATED_MSG_ACCEPTED : 0;
  }
}

extern "C" ReturnCode apiBrowseUnlock(DapContext *, HSHMEMB, HQC) noexcept {
  ++Store().browseUnlocks;
  return 0;
}
extern "C" ReturnCode apiSyncPointCheck(DapContext *) noexcept {
  ++Store().syncPointChecks;
  return Store().syncPointCheck;
}
extern "C" ReturnCode apiQuerySyncFree(DapContext *) noexcept { return Store().querySyncFree; }
// Only counts the request; pending messages stay as they are until end_unit runs.
extern "C" ReturnCode apiMarkForRollback(DapContext *) noexcept {
  ++Store().markedForRollback;
  return 0;
}
