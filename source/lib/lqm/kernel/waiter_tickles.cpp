/*
 * Tickle and fast transfer (waiter_tickles.h), and the walk of a queue's
 * waiters that object administration's wake-up (kqiTickleOnSet) makes.
 *
 * Records: the queue's KernelLiveQueue and the GetWaiter cells on its
 * lists, waiters of any process; the queue's statistics in its attribute
 * record. All under the queue's object lock, which the caller holds.
 */
#include "lqm/kernel/waiter_tickles.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "event_semaphores.h"
#include "lqm/admin/admin_neighbours.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "processes.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// Visits the waiters of the getter list, then of the browser list, each list repaired first;
// visit(waiter, onBrowserList) returns false to end the walk.
template <typename Visit>
ReturnCode walk_waiters(FunctionId fid, KernelLiveQueue *lq, Visit visit) {
  bool going = true;
  for (KernelListHeader *list : {&lq->Getters, &lq->Browsers}) {
    if (!going) break;
    const bool browsers = list == &lq->Browsers;
    ReturnCode rc = kqiListRepair(fid, list);
    // Most puts find no waiter: an empty list is known from its sentinel alone.
    void *sentinel = nullptr;
    if (rc == 0) rc = lcsCellAddress(fid, 90, list->Sentinel, &sentinel);
    if (rc == 0 && xstEqualHQC(lcsLinksOf(sentinel, list->LinkOffset)->Next, list->Sentinel)) continue;
    if (rc == 0) rc = kqiListWalk(fid, list, [&](HQC, void *cell) {
      going = visit(static_cast<GetWaiter *>(cell), browsers);
      return going;
    });
    if (rc != 0) return rc;
  }
  return 0;
}

QHandle *queue_of(HSHMEMB block) {
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&block, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
}

bool same_id(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, kqiIDENTIFIER_LENGTH) == 0; }

void wake(GetWaiter *w, uint32_t state) {
  w->State = state;
  // A post that finds the event posted already has woken the waiter just the same.
  xcsPostEventSem(w->Event);
}

// Whether the processes behind a waiter live: the one that waits (this one needs no look) and the
// connection's application, when it is watched. A waiter of a process that died stays on the list
// until its getter or the clean-up after its process takes it off.
bool alive(const GetWaiter *w) {
  const pid_t self = getpid();
  if (w->WaiterProcess != self && xcsIsProcessAlive(w->WaiterProcess) == 0) return false;
  return w->ApplicationProcess == 0 || w->ApplicationProcess == self || xcsIsProcessAlive(w->ApplicationProcess) != 0;
}

}  // namespace

extern "C" uint8_t *kqiTransferArea(GetWaiter *waiter) noexcept {
  return reinterpret_cast<uint8_t *>(waiter) + sizeof(GetWaiter);
}

extern "C" uint32_t kqiFastTransferBuffer(void) noexcept {
  const SessionAnchor *anchor = labpSessionAnchor;
  return anchor != nullptr ? anchor->Tuning.Word[kqiTUNE_FAST_TRANSFER_BUFFER] : 0u;
}

extern "C" ReturnCode kpiTickle(DapContext *, HSHMEMB qhandle, const uint8_t *msgId, const uint8_t *correlId,
                                const uint8_t *groupId, int32_t offset, int32_t sequence, uint32_t reportClass,
                                int32_t reason, int32_t allMessages, int32_t allSegments) noexcept {
  xtrFNC_ENTRY(KJFN_kpiTickle);
  QHandle *qh = queue_of(qhandle);
  KernelLiveQueue *lq = qh != nullptr ? kqiLiveQueue(qh) : nullptr;
  if (lq != nullptr && reason != kqiTICKLE_PUT_IN_UNIT && lq->WaiterState != kqiWAITERS_NONE) {
    bool wokenGetter = false;
    auto availability = [&](uint32_t options) {
      return ((options & kqiGMO_ALL_MSGS_AVAILABLE) == 0 || allMessages != 0) &&
             ((options & (kqiGMO_COMPLETE_MSG | kqiGMO_ALL_SEGMENTS_AVAILABLE)) == 0 || allSegments != 0);
    };
    walk_waiters(KJFN_kpiTickle, lq, [&](GetWaiter *w, bool browsers) {
      if (w->State != lrcE_NO_MSG_AVAILABLE) return true;
      const KJMD &want = w->Wanted.MsgDesc;
      const uint32_t m = w->MatchOptions;
      bool full = browsers;
      if (!full) {
        full = ((m & kqiMO_MSG_ID) == 0 || same_id(want.MsgId, msgId)) &&
               ((m & kqiMO_CORREL_ID) == 0 || same_id(want.CorrelId, correlId)) &&
               ((m & kqiMO_GROUP_ID) == 0 || (same_id(want.GroupId, groupId) && w->ReportClass == reportClass)) &&
               ((m & kqiMO_OFFSET) == 0 || want.Offset == offset) &&
               ((m & kqiMO_SEQUENCE) == 0 || want.MsgSeqNumber == sequence) && availability(w->GetOptions);
      }
      // The release of a whole logical message wakes whoever waits for its group, even
      // waiters that asked for a particular message of it.
      const bool relaxed = !full && reason == kqiTICKLE_GROUP_UNLOCKED &&
                           ((m & kqiMO_GROUP_ID) == 0 || same_id(want.GroupId, groupId)) &&
                           ((m & kqiMO_SEQUENCE) == 0 || want.MsgSeqNumber == sequence) &&
                           availability(w->GetOptions);
      if (!full && !relaxed) return true;
      const bool destructive = w->BrowseKind == 0;
      if (destructive && wokenGetter) return true;
      wake(w, krcI_TICKLED);
      // A getter whose processes are gone takes nothing: the message is left for the next one,
      // and the dead one, woken, ends its wait.
      if (destructive && full && alive(w)) wokenGetter = true;
      return true;
    });
  }
  xtrFNC_EXIT(KJFN_kpiTickle, 0);
  return 0;
}

extern "C" ReturnCode kqiTickleEarly(DapContext *, HSHMEMB qhandle, uint32_t putFlags, uint32_t headerLength,
                                     const MessageHeader *header, uint32_t areaCount, const void *const *areas,
                                     const uint32_t *lengths, int32_t reportLength, int32_t *delivered) noexcept {
  xtrFNC_ENTRY(KJFN_kqiTickleEarly);
  *delivered = 0;
  QHandle *qh = queue_of(qhandle);
  KernelLiveQueue *lq = qh != nullptr ? kqiLiveQueue(qh) : nullptr;
  uint64_t dataLength = headerLength > sizeof(MessageHeader) ? headerLength - sizeof(MessageHeader) : 0;
  for (uint32_t i = 0; i < areaCount; ++i) dataLength += lengths[i];
  const KJMD &md = header->MsgDesc;
  // A persistent message is never held only in a waiter's memory: an acknowledged persistent put
  // is on disk, and a getter that dies before its caller has the message would lose it.
  const bool persistent = md.Persistence == 1;
  if (lq != nullptr && (putFlags & kqiPMO_SYNCPOINT) == 0 && !persistent && dataLength <= kqiFastTransferBuffer() &&
      lq->WaiterState != kqiWAITERS_NONE) {
    const uint32_t reportClass = kqiReportClass(&md);
    const bool grouped = (md.MsgFlags & (kqiMF_SEGMENT | kqiMF_IN_GROUP)) != 0;
    GetWaiter *chosen = nullptr;
    bool allowed = true;
    walk_waiters(KJFN_kqiTickleEarly, lq, [&](GetWaiter *w, bool browsers) {
      const KJMD &want = w->Wanted.MsgDesc;
      const uint32_t m = w->MatchOptions, o = w->GetOptions;
      const bool matches =
          browsers || (((m & kqiMO_MSG_ID) == 0 || same_id(want.MsgId, md.MsgId)) &&
                       ((m & kqiMO_CORREL_ID) == 0 || same_id(want.CorrelId, md.CorrelId)) &&
                       ((m & kqiMO_GROUP_ID) == 0 || (same_id(want.GroupId, md.GroupId) && w->ReportClass == reportClass)) &&
                       ((m & kqiMO_OFFSET) == 0 || want.Offset == md.Offset) &&
                       ((m & kqiMO_SEQUENCE) == 0 || want.MsgSeqNumber == md.MsgSeqNumber));
      if (!matches) return true;
      // Any waiter that wants this message but could not take it this way (its unit of work,
      // a browse, a buffer too small, a group it wants whole) gives the message to the store,
      // where each waiter finds it by its own rules.
      const bool unitAllows = (o & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0 || (o & kqiGMO_SYNCPOINT) == 0;
      const bool whole = !grouped || (o & (kqiGMO_ALL_MSGS_AVAILABLE | kqiGMO_COMPLETE_MSG |
                                           kqiGMO_ALL_SEGMENTS_AVAILABLE)) == 0;
      if (!unitAllows || w->BrowseKind != 0 || (o & kqiGMO_BROWSE) != 0 || w->TransferLength < dataLength || !whole) {
        allowed = false;
        return false;
      }
      // Only a waiter that can take the message gets it: one still waiting, holding none, whose
      // processes live. The others are passed over as if they did not wait.
      if (chosen == nullptr && w->State == lrcE_NO_MSG_AVAILABLE && w->HeldHeaderLength == 0 && alive(w)) chosen = w;
      return true;
    });
    if (allowed && chosen != nullptr) {
      uint8_t *to = kqiTransferArea(chosen);
      const size_t inHeaderArea = headerLength - std::min<size_t>(headerLength, sizeof(MessageHeader));
      std::memcpy(to, reinterpret_cast<const uint8_t *>(header) + sizeof(MessageHeader), inHeaderArea);
      to += inHeaderArea;
      for (uint32_t i = 0; i < areaCount; ++i) {
        std::memcpy(to, areas[i], lengths[i]);
        to += lengths[i];
      }
      chosen->Wanted = *header;
      chosen->TransferLength = static_cast<uint32_t>(dataLength);
      chosen->HeldHeaderLength = std::max<uint32_t>(headerLength, sizeof(MessageHeader));
      chosen->HeldReportLength = reportLength;
      wake(chosen, krcI_TICKLED_EARLY);
      *delivered = 1;
      LocalQAttrs &q = qh->Attributes.Local;
      ++q.EnqueueCount;
      ++q.DequeueCount;
      if (q.HighDepth <= q.CurrentDepth) q.HighDepth = q.CurrentDepth + 1;
    }
  }
  xtrFNC_EXIT(KJFN_kqiTickleEarly, 0);
  return 0;
}

extern "C" ReturnCode kpiTickleOnDamage(DapContext *, HSHMEMB qhandle) noexcept {
  xtrFNC_ENTRY(KJFN_kpiTickleOnDamage);
  QHandle *qh = queue_of(qhandle);
  const ReturnCode rc = qh != nullptr ? kqiTickleOnSet(qh, kqaTICKLE_QUEUE, nullptr, krcE_OBJECT_DAMAGED)
                                      : kqiUnexpected(KJFN_kpiTickleOnDamage, 1, xecS_E_INVALID_HSMS);
  xtrFNC_EXIT(KJFN_kpiTickleOnDamage, rc);
  return rc;
}

extern "C" void kqiLiveQueueFields(QHandle *qh, kqaLiveQueueFields *fields) noexcept {
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  fields->OpenHandleCount = &lq->PathRefCount;
  fields->ChangeCount = &lq->ChangeCount;
  fields->Deleted = &lq->Deleted;
  fields->OpenStateCount = &lq->BrowseCount;
  fields->LoadedByKernel = &lq->Loaded;
  fields->WaiterState = &lq->WaiterState;
}

extern "C" ReturnCode kqiWalkWaiters(QHandle *qh, kqaWaiterVisitor visit, void *argument) noexcept {
  return walk_waiters(KJFN_kqiTickleOnSet, kqiLiveQueue(qh), [&](GetWaiter *w, bool) {
    const kqaWaiter waiter{&w->State, w->Event, kqiHandleAddress(w->Handle)};
    visit(&waiter, argument);
    return true;
  });
}
