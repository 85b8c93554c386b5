/*
 * Get (get_message.h): kpiKJGET, kpiBrowseUnlock and their inner routines.
 *
 * Records: the caller's header, options and buffer; the handle's group
 * state and saved context (the connection's thread only); the connection's
 * GetWaiter cell and event semaphore, made at its first wait and kept until
 * it disconnects; the queue's KernelLiveQueue and getter list, under the
 * queue's object lock.
 *
 * Crash: a getter that dies while it waits leaves its waiter on the getter
 * list; the waiter is linked and unlinked through the list's intent, so the
 * next walker repairs a half-done change, and wakers only ever post a dead
 * waiter's semaphore and hand it nothing. A message handed over early that
 * this get does not return (its application gone, its wait ended by a stop,
 * a close or a change of the queue) goes on the queue before the waiter
 * leaves the list; only the death of this process itself after the
 * hand-over loses it, as a non-persistent message got outside syncpoint
 * would be.
 */
#include "lqm/kernel/get_message.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "code_page_conversion.h"
#include "dates.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/report_messages.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/resolution_paths.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/waiter_tickles.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "processes.h"
#include "quick_cells.h"
#include "queue_manager_status.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// A header field holding this value has no character set of its own: kqiReplaceInheritCCSID writes
// the one in force at that header in its place.
constexpr int32_t kInheritCCSID = -2;
constexpr uint16_t kStoreComponent = 4;
// Actions passed to apiSyncPoint to end the temporary unit in kqiWaitForMessage: commit when the
// get gave a message, back out for any other result.
constexpr int32_t kSyncCommit = 4, kSyncBackOut = 5;
constexpr uint32_t kAcceptTruncated = 0x40;
constexpr int32_t kConfirmOnDelivery = 0x800, kExpiryReport = 0x200000;
// Each mask covers the whole report choice for its event, the single bit tested above included:
// 0x800 lies in 0x3800 and 0x200000 in 0xE00000. kqiQueryReportLen is given the mask, not the bit.
constexpr uint32_t kDeliveryMask = 0x3800, kExpiryMask = 0xE00000;
constexpr ReturnCode kExpiredWithoutReport = 2013;

ReturnCode system_now(uint32_t words[2]) { return xcsQueryTime(words); }
ReturnCode system_wait(HEV event, int32_t milliseconds) { return xcsWaitEventSem(event, milliseconds); }
ReturnCode system_check(int32_t pid) { return xcsCheckProcess(static_cast<pid_t>(pid)); }

constexpr kqiWaitClock kSystemClock = {system_now, system_wait, system_check};
// The clock, wait and process check used by waiting gets, one pointer for the whole process. Only
// kqiSetWaitClock changes it, and it is never null. The service interval time in kqiWaitForMessage
// is read from xcsQueryTime directly and does not go through it.
const kqiWaitClock *waitClock = &kSystemClock;

HQC hqc_of(const zsqKernelHandle &h) {
  HQC out;
  std::memcpy(&out, &h, sizeof out);
  return out;
}

// Formats are eight bytes padded with blanks and have no terminator. The array type of the second
// argument makes the compiler refuse a literal that is not exactly eight characters long.
bool is_format(const char format[8], const char (&name)[9]) { return std::memcmp(format, name, 8) == 0; }

// Word 0 is the high half, so two times compare correctly even after the low word has wrapped.
uint64_t time_value(const uint32_t words[2]) { return (static_cast<uint64_t>(words[0]) << 32) | words[1]; }

// The ways out of the loop in kqiWaitForMessage arrive both with and without the queue lock, so
// its clean-up asks the mutex itself. A handle with no queue, or a failed query, counts as not
// held.
bool holds_queue(const ObjectHandle *h) {
  const QHandle *qh = kqiHandleQueue(h);
  uint32_t held = 0;
  return qh != nullptr && xcsQueryMutexSem(qh->Mutex, &held) == 0 && held != 0;
}

// Longest single sleep, in milliseconds, of a getter whose application is checked for liveness.
// Without a session anchor to hold the tuning value it is 30000, half a minute.
uint32_t heartbeat() {
  const SessionAnchor *anchor = labpSessionAnchor;
  return anchor != nullptr ? anchor->Tuning.Word[kqiTUNE_GET_HEARTBEAT] : 30000u;
}

// Every non-zero result counts as gone, so a check that fails for another reason ends the wait
// too.
bool application_gone(const KernelConnection *c) { return waitClock->CheckProcess(c->ProcessId) != 0; }

// Relocks the queue after a wait or an unlocked step: 0x20800835 (held) for a damaged queue.
ReturnCode relock(DapContext *context, FunctionId fid, uint32_t probe, ObjectHandle *h) {
  QHandle *qh = nullptr;
  ReturnCode rc = kqiLockQueue(context, fid, probe, h->Queue, &qh);
  if (rc == 0 && (qh->Flags & aocF_DAMAGED) != 0) rc = krcE_OBJECT_DAMAGED;
  return rc;
}

// The codes that come with a message actually returned. kqiWaitForMessage and kpiKJGET put them
// aside, go on as for success and give them back at the end; any other non-zero code means no
// message was returned.
bool get_warning(ReturnCode rc) {
  return rc == arcW_TRUNCATED_MSG_ACCEPTED || rc == lrcW_INCONSISTENT_CCSIDS || rc == lrcW_INCONSISTENT_ENCODINGS;
}

// The confirm-on-delivery report of a message just got (the queue still locked, as the Part has
// it: the report's put locks only the reply queue).
void confirm_delivery(DapContext *context, KernelConnection *c, ObjectHandle *h, const KJMD &md, uint32_t options,
                      const void *buffer, int32_t bufferLength, int32_t dataLength, const void *fullCopy,
                      int32_t fullLength) {
  // Works on a copy, because the unwrapping below replaces descriptor fields that the caller must
  // still see as they were got. The full copy is preferred to the buffer, which may hold only the
  // front of a truncated message.
  KJMD copy = md;
  const uint8_t *data = static_cast<const uint8_t *>(fullCopy != nullptr ? fullCopy : buffer);
  int32_t length = fullCopy != nullptr ? fullLength : std::min(bufferLength, dataLength);
  // A message from a transmission queue carries its real descriptor inside the transmission
  // header. The report must answer that one, so the descriptor is lifted out and the data pointer
  // moved past the header, and past a descriptor extension if one follows.
  if (length >= kqiXQH_LENGTH && is_format(copy.Format, "KJXMIT  ")) {
    std::memcpy(&copy, data + kqiXQH_MSGDESC_OFFSET, KJMD_LENGTH_1);
    data += kqiXQH_LENGTH;
    length -= kqiXQH_LENGTH;
    if (length >= kqiMDE_LENGTH && is_format(copy.Format, "KJHMDE  ")) {
      data += kqiMDE_LENGTH;
      length -= kqiMDE_LENGTH;
    }
    copy.Version = KJMD_VERSION_2;
  }
  int32_t reportLength = 0;
  kqiQueryReportLen(context, c, &copy, length, kDeliveryMask, data, &reportLength);
  MessageHeader report{};
  kqiSetReportMD(c, context, &copy, &report.MsgDesc, kqiREPORT_DELIVERY);
  // The report shares the fate of the get: inside the unit of work if the message was taken there,
  // outside it otherwise. With the if-persistent option the message decides, so Persistence 1
  // gives a report under syncpoint and any other value one outside it.
  const uint32_t unit = (options & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0
                            ? (md.Persistence == 1 ? kqiGMO_SYNCPOINT : kqiGMO_NO_SYNCPOINT)
                            : options & kqiGMO_UNIT_OF_WORK_BITS;
  kqiPut1Report(context, c, h, copy.ReplyToQ, copy.ReplyToQMgr, &report, unit, kqiREPORT_DELIVERY, reportLength, data,
                0);
}

void save_context(ObjectHandle *h, const KJMD &md) {
  SavedContext &s = h->Context;
  std::memcpy(s.UserIdentifier, md.UserIdentifier, sizeof s.UserIdentifier);
  std::memcpy(s.AccountingToken, md.AccountingToken, sizeof s.AccountingToken);
  std::memcpy(s.ApplIdentityData, md.ApplIdentityData, sizeof s.ApplIdentityData);
  s.PutApplType = md.PutApplType;
  std::memcpy(s.PutApplName, md.PutApplName, sizeof s.PutApplName);
  std::memcpy(s.PutDate, md.PutDate, sizeof s.PutDate);
  std::memcpy(s.PutTime, md.PutTime, sizeof s.PutTime);
  std::memcpy(s.ApplOriginData, md.ApplOriginData, sizeof s.ApplOriginData);
  // Set last, after all the fields are filled. kpiKJGET clears it beforehand, so after a browse
  // through the same handle no saved context is left.
  s.Saved = 1;
}

}  // namespace

// Puts a message that a putter handed straight to this waiter on the queue as an ordinary message.
// It does nothing and returns 0 unless the connection has a waiter that holds a message for this
// same handle and the queue can be found. The caller must hold the queue lock, since counts in the
// queue's attributes are changed here.
extern "C" ReturnCode kqiPutBackHeld(DapContext *context, KernelConnection *c, ObjectHandle *h) noexcept {
  ReturnCode rc = 0;
  void *address = nullptr;
  GetWaiter *w = !xstIsNullHQC(c->Waiter) && xcsHQCtoPTRFn(c->Waiter, &address) == 0
                     ? static_cast<GetWaiter *>(address)
                     : nullptr;
  QHandle *qh = kqiHandleQueue(h);
  if (w != nullptr && w->HeldHeaderLength != 0 && xstEqualHQC(w->Handle, h->Self) && qh != nullptr) {
    // The header area as the putter handed it over: the MessageHeader and what followed it there.
    alignas(8) uint8_t area[sizeof(MessageHeader) + kqiXQH_LENGTH];
    // Splits the data as the store wants it: a header area, then the rest. If the held header
    // length is sizeof(MessageHeader) + 100 and TransferLength is 300, 100 bytes are copied behind
    // the header and the other 200 are passed straight from the transfer area. The limit to sizeof
    // area keeps the copy inside the local array.
    const uint32_t headerLength = std::min<uint32_t>(w->HeldHeaderLength, sizeof area);
    const uint32_t inHeaderArea =
        std::min(headerLength - static_cast<uint32_t>(sizeof(MessageHeader)), w->TransferLength);
    std::memcpy(area, &w->Wanted, sizeof(MessageHeader));
    const uint8_t *held = kqiTransferArea(w);
    std::memcpy(area + sizeof(MessageHeader), held, inHeaderArea);
    const void *areas[] = {held + inHeaderArea};
    const uint32_t lengths[] = {w->TransferLength - inHeaderArea};
    // The hand-over counted the message in and out; the store counts it in again.
    LocalQAttrs &q = qh->Attributes.Local;
    // The tests for zero keep the counts from going below it, should they have been set back since
    // the hand-over.
    if (q.EnqueueCount > 0) --q.EnqueueCount;
    if (q.DequeueCount > 0) --q.DequeueCount;
    // Cleared before the put, so a later call for the same waiter cannot put the message a second
    // time, whatever the put returns.
    w->HeldHeaderLength = 0;
    rc = apiPutMessage(context, h->Queue, apiPUT_OUTSIDE_UNIT, reinterpret_cast<MessageHeader *>(area),
                       static_cast<uint32_t>(sizeof(MessageHeader)) + inHeaderArea, 1, areas, lengths,
                       w->HeldReportLength);
    // A priority above the queue's maximum is only a warning: the message is on the queue, so it
    // counts as success.
    if (rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM) rc = 0;
    xtrPARMS(KJFN_kqiWaitForMessage, 0, "held message put back: %lx", static_cast<unsigned long>(rc));
    rc = kqiExpect(KJFN_kqiWaitForMessage, 10, rc,
                   {lrcE_Q_FULL, lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED, lrcE_MSG_TOO_BIG_FOR_Q});
  }
  return rc;
}

extern "C" void kqiSetWaitClock(const kqiWaitClock *clock) noexcept {
  // The pointer is kept, not the structure, so the caller's clock must live until it is replaced.
  // Null brings the system clock back.
  waitClock = clock != nullptr ? clock : &kSystemClock;
}

// Prepares the connection's waiter and puts it on the queue's getter list, once per get, when the
// first search finds nothing. The queue must be locked. *pWaiter is set only when everything
// worked, and kqiWaitForMessage takes a null there to mean that nothing has to be unlinked.
extern "C" ReturnCode kqiSetupFirstWait(DapContext *context, KernelConnection *c, ObjectHandle *h, const KJMD *md,
                                        uint32_t options, uint32_t match, GetWaiter **pWaiter) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetupFirstWait);
  *pWaiter = nullptr;
  uint32_t status = 0;
  ReturnCode rc = zapInquireStatus(&status);
  if (rc != 0) rc = kqiUnexpected(KJFN_kqiSetupFirstWait, 1, rc);
  // A stopping queue manager refuses every wait; a quiescing one refuses only gets that asked to
  // fail in that case.
  if (rc == 0 && (status & kqiQM_STOPPING) != 0) rc = lrcE_Q_MGR_STOPPING;
  if (rc == 0 && (status & kqiQM_QUIESCING) != 0 && (options & kqiGMO_FAIL_IF_QUIESCING) != 0)
    rc = lrcE_Q_MGR_QUIESCING;
  KernelAnchor *anchor = kqiAnchor();
  if (rc == 0 && anchor == nullptr) rc = kqiUnexpected(KJFN_kqiSetupFirstWait, 2, xecC_E_NOT_INIT);
  if (rc == 0 && xstIsNullHQC(c->Waiter)) {
    HQC cell = NULL_HQC;
    void *address = nullptr;
    rc = kqiStorageResult(KJFN_kqiSetupFirstWait, 3, xcsAllocateQuickCell(anchor->WaiterPool, &cell));
    if (rc == 0) rc = lcsCellAddress(KJFN_kqiSetupFirstWait, 4, cell, &address);
    if (rc == 0) {
      auto *w = static_cast<GetWaiter *>(address);
      // The waiter starts from zeros, so HeldHeaderLength is 0 and no message appears to be held.
      // c->Waiter is set only after the cell is filled in; if its address cannot be had, the cell
      // goes back to the pool and the next wait tries again.
      std::memset(w, 0, sizeof *w);
      std::memcpy(w->StrucId, kqiWAITER_EYE, 4);
      w->Self = cell;
      w->Handle = NULL_HQC;
      w->Event = NULL_HEV;
      c->Waiter = cell;
    } else if (!xstIsNullHQC(cell)) {
      xcsFreeQuickCell(anchor->WaiterPool, cell);
    }
  }
  GetWaiter *w = nullptr;
  if (rc == 0) {
    void *address = nullptr;
    rc = lcsCellAddress(KJFN_kqiSetupFirstWait, 5, c->Waiter, &address);
    w = static_cast<GetWaiter *>(address);
  }
  // Tested apart from the waiter cell, so a connection that got its cell but failed to create the
  // event needs only the event next time.
  if (rc == 0 && xstIsNullHQC(c->Event)) {
    HEV event = NULL_HEV;
    rc = xcsCreateTypedEventSem(context->Subpool, xcsEVENT_DEFAULT_3, 0, &event);
    if (rc == 0)
      c->Event = event;
    else
      rc = kqiUnexpected(KJFN_kqiSetupFirstWait, 6, rc);
  }
  uint32_t now[2] = {};
  if (rc == 0 && waitClock->Now(now) != 0) rc = kqiUnexpected(KJFN_kqiSetupFirstWait, 7, xecU_E_TIME_ERROR);
  if (rc == 0) {
    w->Event = c->Event;
    // Ties a held message to this handle: kqiPutBackHeld compares it and leaves alone a message
    // held for another one.
    w->Handle = h->Self;
    w->GetOptions = options;
    // Changes only the waiter's view of the match. The argument is a local copy, so
    // kqiWaitForMessage goes on searching the store with the caller's own options.
    if ((options & kqiGMO_ALL_MSGS_AVAILABLE) != 0) match &= ~(kqiMO_SEQUENCE | kqiMO_OFFSET);
    if ((options & (kqiGMO_COMPLETE_MSG | kqiGMO_ALL_SEGMENTS_AVAILABLE)) != 0) match &= ~kqiMO_OFFSET;
    w->MatchOptions = match;
    w->BrowseKind = options & kqiGMO_BROWSE_KIND;
    w->WaitStart[0] = now[0];
    w->WaitStart[1] = now[1];
    w->ReportClass = kqiReportClass(md);
    // Who must be there to take a message handed over: this process, and the application unless
    // the connection is exempt from liveness checks.
    w->WaiterProcess = static_cast<int32_t>(getpid());
    w->ApplicationProcess = (c->CallerValue & kqiCALLER_NO_LIVENESS) != 0 ? 0 : c->ProcessId;
    QHandle *qh = kqiHandleQueue(h);
    // Linking comes last: once on the list the waiter can be found by putters, so every field they
    // read must already be in place.
    rc = qh != nullptr ? kqiLinkWaiter(qh, c->Waiter) : kqiUnexpected(KJFN_kqiSetupFirstWait, 8, xecS_E_INVALID_HSMS);
  }
  if (rc == 0) *pWaiter = w;
  xtrFNC_EXIT(KJFN_kqiSetupFirstWait, rc);
  return rc;
}

// Sleeps until a waker posts the event, the interval runs out, the application dies or something
// fails. It is entered with the queue locked, gives the lock up for the sleep and tries to take it
// again before returning. When nothing failed, the result is w->State, which the caller set
// beforehand to the code for no message.
extern "C" ReturnCode kqiWaitForABit(DapContext *context, KernelConnection *c, ObjectHandle *h, GetWaiter *w,
                                     int32_t interval) noexcept {
  xtrFNC_ENTRY(KJFN_kqiWaitForABit);
  // The reset must come before the unlock. A putter can post as soon as the queue is free, and
  // that post then ends the wait at once; a reset after the unlock could wipe it out and leave the
  // getter asleep with a message waiting.
  ReturnCode rc = xcsResetEventSem(w->Event);
  if (rc != 0) rc = kqiUnexpected(KJFN_kqiWaitForABit, 1, rc);
  if (rc == 0) rc = kqiQPathCheckAndSet(context, c, h, nullptr, kqiPATH_GET_LOCKED);
  if (rc == 0) {
    rc = kqiUnlockQueue(context, KJFN_kqiWaitForABit, 2, h->Queue);
    if (rc == 0) {
      // An exempt connection sleeps for the whole interval in one piece. The others sleep in
      // slices of at most one heartbeat, so that the application can be checked in between.
      const bool exempt = (c->CallerValue & kqiCALLER_NO_LIVENESS) != 0;
      const bool limited = interval != kqiWAIT_UNLIMITED;
      const int32_t beat = static_cast<int32_t>(heartbeat());
      ReturnCode loop = 0;
      uint32_t now[2] = {};
      if (!exempt && limited && waitClock->Now(now) != 0) loop = kqiUnexpected(KJFN_kqiWaitForABit, 3, xecU_E_TIME_ERROR);
      while (loop == 0) {
        int32_t remaining = interval;
        if (limited && !exempt) {
          const uint64_t at = time_value(now), start = time_value(w->WaitStart);
          // The low words are subtracted as unsigned numbers, which stays right when the word
          // wraps: from 0xFFFFFFF0 to 0x00000010 gives 0x20, 32 milliseconds. A clock now behind
          // the start counts as no time passed.
          const uint32_t elapsed = at < start ? 0u : now[1] - w->WaitStart[1];
          remaining = static_cast<int32_t>(static_cast<int64_t>(interval) - elapsed);
          // The time is used up, also at once for an interval of 0. loop stays 0, so the result
          // still comes from w->State.
          if (remaining < 1) break;
          // A clock that went back: the wait counts from the moment the clock was read after it.
          if (elapsed == 0) {
            w->WaitStart[0] = now[0];
            w->WaitStart[1] = now[1];
          }
        }
        // Checked before each slice, so a dead application is noticed after about one heartbeat at
        // the latest, even in an unlimited wait.
        if (!exempt && application_gone(c)) {
          loop = xecSTOP;
          break;
        }
        int32_t slice = remaining;
        // With an interval of 70000 and a heartbeat of 30000 the slices are 30000, 30000 and
        // 10000. An unlimited wait uses the full heartbeat each time.
        if (!exempt) slice = limited && remaining <= beat ? remaining : beat;
        const ReturnCode waited = waitClock->Wait(w->Event, slice);
        if (waited == 0) break;
        if (waited != xecL_W_TIMEOUT) {
          loop = kqiUnexpected(KJFN_kqiWaitForABit, 4, waited);
        } else if (exempt || slice != beat || !limited) {
          // A limited wait ends here when its last, shorter slice or an exempt connection's single
          // sleep has run out; an unlimited one goes round again. A slice of exactly one heartbeat
          // takes the branch below instead, where the clock is read anew and the top of the loop
          // decides whether time is left.
          if (limited) break;
        } else if (waitClock->Now(now) != 0) {
          loop = kqiUnexpected(KJFN_kqiWaitForABit, 5, xecU_E_TIME_ERROR);
        }
      }
      // The lock is taken back whatever ended the loop, because the caller goes on to use the
      // queue. Stop codes come first, then a failed relock, then an error in the wait.
      const ReturnCode relocked = relock(context, KJFN_kqiWaitForABit, 6, h);
      if (xcsIsStopCode(loop))
        rc = loop;
      else if (relocked != 0)
        rc = relocked;
      else if (loop != 0)
        rc = loop;
      else
        rc = w->State;
    }
  }
  xtrFNC_EXIT(KJFN_kqiWaitForABit, rc);
  return rc;
}

// Sends the expiry report for a message that the store found expired. It returns krcI_MSG_EXPIRED
// when done, or the code it was given when no report was asked for; the caller answers both by
// searching again. The queue is locked on entry and, unless an error is returned, on return.
extern "C" ReturnCode kqiExpiration(DapContext *context, KernelConnection *c, ObjectHandle *h, MessageHeader *header,
                                    uint32_t, int32_t bufferLength, void *buffer, int32_t *dataLength,
                                    ReturnCode code, void **fullCopy, int32_t *fullLength) noexcept {
  xtrFNC_ENTRY(KJFN_kqiExpiration);
  ReturnCode rc = code;
  KJMD copy = header->MsgDesc;
  const uint8_t *data = static_cast<const uint8_t *>(*fullCopy != nullptr ? *fullCopy : buffer);
  int32_t length = *fullCopy != nullptr ? *fullLength : std::min(bufferLength, *dataLength);
  if (length >= kqiXQH_LENGTH && is_format(copy.Format, "KJXMIT  ")) {
    std::memcpy(&copy, data + kqiXQH_MSGDESC_OFFSET, KJMD_LENGTH_1);
    data += kqiXQH_LENGTH;
    length -= kqiXQH_LENGTH;
    if (length >= kqiMDE_LENGTH && is_format(copy.Format, "KJHMDE  ")) {
      // The extension holds the group and segment fields that a first-version descriptor has no
      // room for. They are copied byte by byte because message data need not be aligned.
      std::memcpy(copy.GroupId, data + 32, sizeof copy.GroupId);
      std::memcpy(copy.Format, data + 20, sizeof copy.Format);
      std::memcpy(&copy.MsgSeqNumber, data + 56, 4);
      std::memcpy(&copy.Offset, data + 60, 4);
      std::memcpy(&copy.MsgFlags, data + 64, 4);
      std::memcpy(&copy.OriginalLength, data + 68, 4);
      data += kqiMDE_LENGTH;
      length -= kqiMDE_LENGTH;
    } else {
      // Without an extension the embedded message is neither in a group nor a segment. These
      // values say so and replace those of the outer descriptor, which describe the transmission
      // message.
      std::memset(copy.GroupId, 0, sizeof copy.GroupId);
      copy.MsgSeqNumber = 1;
      copy.Offset = 0;
      copy.MsgFlags = 0;
      copy.OriginalLength = -1;
    }
    copy.Version = KJMD_VERSION_2;
  }
  if ((copy.Report & kExpiryReport) != 0) {
    int32_t reportLength = 0;
    kqiQueryReportLen(context, c, &copy, length, kExpiryMask, data, &reportLength);
    // The report's put locks the reply queue; this queue is given up meanwhile.
    ReturnCode again = kqiUnlockQueue(context, KJFN_kqiExpiration, 1, h->Queue);
    if (is_format(copy.Format, "KJHDIST ")) {
      kqiPut1ExpiryList(context, c, h, &copy, length, data);
    } else {
      MessageHeader report{};
      kqiSetReportMD(c, context, &copy, &report.MsgDesc, kqiREPORT_EXPIRY);
      kqiPut1Report(context, c, h, copy.ReplyToQ, copy.ReplyToQMgr, &report, kqiGMO_NO_SYNCPOINT, kqiREPORT_EXPIRY,
                    reportLength, data, 0);
    }
    if (again == 0) again = relock(context, KJFN_kqiExpiration, 2, h);
    if (again == 0) again = kqiQPathCheckAndSet(context, c, h, nullptr, kqiPATH_GET_LOCKED);
    // Results of the report itself are not looked at, so a report that cannot be put does not stop
    // the get. Only the lock and path codes count, and of these only xecSTOP_ALL and those above
    // 0x00FFFFFF: relock's 0x20800835 for a damaged queue is returned, a lower code is replaced.
    rc = again == xecSTOP_ALL || again > 0x00FFFFFFu ? again : krcI_MSG_EXPIRED;
    if (*fullCopy != nullptr) {
      // The copy belongs to the expired message, and the next search may produce another. The
      // pointer is cleared so that kpiKJGET does not free it again.
      xcsFreeMem(kStoreComponent, *fullCopy);
      *fullCopy = nullptr;
    }
  } else {
    xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kqiExpiration), 10, kExpiredWithoutReport, xcsInserts(),
            xcsDumpList({{"Message Descriptor", &header->MsgDesc, sizeof header->MsgDesc}}), 0, 0);
  }
  xtrFNC_EXIT(KJFN_kqiExpiration, rc);
  return rc;
}

// Searches the store until it yields a message, a final error or the end of the wait. The caller
// locks the queue first, through kqiQPathCheckAndSet; this routine releases it on every path.
// Expired messages and wake-ups lead to another search, and the clean-up after the loop serves all
// exits alike.
extern "C" ReturnCode kqiWaitForMessage(DapContext *context, KernelConnection *c, ObjectHandle *h,
                                        MessageHeader *header, uint32_t *options, uint32_t *match,
                                        int32_t interval, int32_t bufferLength, void *buffer, int32_t *dataLength,
                                        void **fullCopy, int32_t *fullLength) noexcept {
  xtrFNC_ENTRY(KJFN_kqiWaitForMessage);
  KJMD *md = &header->MsgDesc;
  uint8_t msgId[24], correlId[24];
  // The store writes the ids of what it finds into the caller's descriptor. The originals are kept
  // because an expired message would otherwise leave its own ids there as the next search's
  // selection.
  std::memcpy(msgId, md->MsgId, sizeof msgId);
  std::memcpy(correlId, md->CorrelId, sizeof correlId);
  ReturnCode warning = 0, rc = 0;
  int32_t temporaryUnit = 0;
  uint32_t savedConnectionOptions = 0;
  GetWaiter *waiter = nullptr;
  QHandle *qh = kqiHandleQueue(h);
  for (;;) {
    rc = apiGetMessage(context, h->Queue, h->BrowseCursor, bufferLength, *options, *match, temporaryUnit, header,
                       buffer, dataLength, fullCopy, fullLength);
    // The warning is set aside so that the steps below see plain success. It is returned at the
    // end only if nothing later fails.
    if (get_warning(rc)) {
      warning = rc;
      rc = 0;
    }
    if (rc == lrcE_BACKED_OUT) {
      const ReturnCode marked = apiMarkForRollback(context);
      if (marked != 0) xcsFFSTUnexpectedRC(KJFN_kqiWaitForMessage, 1, marked);
      break;
    }
    if (rc == arcE_UOW_NOT_AVAILABLE) {
      if ((*options & (kqiGMO_SYNCPOINT | kqiGMO_SYNCPOINT_IF_PERSISTENT)) != 0 ||
          (*options & kqiGMO_COMPLETE_MSG) == 0) {
        rc = kqiUnexpected(KJFN_kqiWaitForMessage, 2, rc);
        break;
      }
      // A complete logical message outside syncpoint is taken under a unit of work of its own,
      // which the uncommitted-message limit does not bind.
      rc = apiQuerySyncFree(context);
      // lrcE_SYNCPOINT_NOT_AVAILABLE does not end the get here; apiSyncPointCheck makes the
      // decision.
      if (rc != 0 && rc != lrcE_SYNCPOINT_NOT_AVAILABLE) break;
      rc = apiSyncPointCheck(context);
      if (rc != 0) {
        rc = kqiExpect(KJFN_kqiWaitForMessage, 3, rc, {lrcE_SYNCPOINT_NOT_AVAILABLE});
        break;
      }
      // Kept to undo the raised connection options once the temporary unit has ended. The next
      // pass repeats the search under that unit and then ends it, whatever the search found.
      savedConnectionOptions = c->Options;
      c->Options |= kqiSPI_PRIVILEGED;
      temporaryUnit = 1;
      *options = (*options & ~kqiGMO_NO_SYNCPOINT) | kqiGMO_SYNCPOINT;
      continue;
    }
    if (temporaryUnit != 0) {
      temporaryUnit = 0;
      *options = (*options & ~kqiGMO_SYNCPOINT) | kqiGMO_NO_SYNCPOINT;
      // The queue is unlocked before the unit is ended, and the path check afterwards takes it
      // again. The option bits are back to no syncpoint by then, so if the get has to wait, a
      // later search asks for a new temporary unit.
      ReturnCode ended = kqiUnlockQueue(context, KJFN_kqiWaitForMessage, 4, h->Queue);
      const int32_t action = rc == 0 ? kSyncCommit : kSyncBackOut;
      ReturnCode unit = kqiExpect(KJFN_kqiWaitForMessage, 5,
                                  apiSyncPoint(context, nullptr, kpiALL_RESOURCE_MANAGERS, 0, action),
                                  {lrcW_BACKED_OUT});
      c->Options = savedConnectionOptions;
      // A commit that backed out put the message back: the get has none to give.
      if (unit == lrcW_BACKED_OUT) unit = lrcE_BACKED_OUT;
      if (ended == 0) ended = unit;
      if (ended == 0) ended = kqiQPathCheckAndSet(context, c, h, nullptr, kqiPATH_GET);
      if (ended != 0) {
        rc = ended;
        break;
      }
    }
    if (qh != nullptr && (qh->Attributes.Local.DepthLowEventEnabled == 1 || qh->Attributes.Local.ServiceIntervalEvent != 0))
      kqiSetPerformanceEvent(context, c, h, qh, kqiPERF_GET, rc);
    if (rc == arcI_MSG_EXPIRED)
      rc = kqiExpiration(context, c, h, header, *options, bufferLength, buffer, dataLength, rc, fullCopy, fullLength);
    if (rc == 0) {
      // Catches a message longer than the buffer that the store did not flag: 250 bytes into a
      // buffer of 100 succeed with the truncation warning, and *dataLength stays 250.
      if (bufferLength < *dataLength && warning == 0) warning = arcW_TRUNCATED_MSG_ACCEPTED;
      break;
    }
    if (rc == krcI_MSG_EXPIRED || rc == arcI_MSG_EXPIRED) {
      std::memcpy(md->MsgId, msgId, sizeof msgId);
      std::memcpy(md->CorrelId, correlId, sizeof correlId);
      continue;
    }
    if (rc == arcE_NO_MSG_AVAILABLE && (*options & kqiGMO_WAIT) != 0) {
      // Done once per get, which also sets the start of the wait once. A getter that is woken and
      // finds nothing therefore waits only for what remains of its interval.
      if (waiter == nullptr) {
        rc = kqiSetupFirstWait(context, c, h, md, *options, *match, &waiter);
        if (rc != 0) break;
      }
      // A message an earlier wait left held (its put-back failed to find the queue) goes first.
      if (waiter->HeldHeaderLength != 0) kqiPutBackHeld(context, c, h);
      // The answer if nobody wakes the getter: after a timeout kqiWaitForABit returns this code
      // and the get ends with it.
      waiter->State = lrcE_NO_MSG_AVAILABLE;
      // What this get offers to take directly: no more than its own buffer and no more than the
      // transfer area holds. A negative buffer length counts as 0.
      waiter->TransferLength = std::min(static_cast<uint32_t>(std::max(bufferLength, 0)), kqiFastTransferBuffer());
      waiter->Wanted = *header;
      rc = kqiWaitForABit(context, c, h, waiter, interval);
      if (rc == krcI_TICKLED_EARLY) {
        // Handed over while the application was already gone: the message goes back on the queue
        // below, and the get ends as for a getter whose application died.
        if ((c->CallerValue & kqiCALLER_NO_LIVENESS) == 0 && application_gone(c)) {
          rc = xecSTOP;
          break;
        }
        // Marks the message as taken. Without this the clean-up below would put it on the queue
        // again and it would be delivered twice.
        waiter->HeldHeaderLength = 0;
        *header = waiter->Wanted;
        // The waker wrote at most what this get offered; copy no more than the buffer holds anyway.
        const uint32_t length = std::min({waiter->TransferLength, kqiFastTransferBuffer(),
                                          static_cast<uint32_t>(std::max(bufferLength, 0))});
        *dataLength = static_cast<int32_t>(length);
        std::memcpy(buffer, kqiTransferArea(waiter), length);
        rc = 0;
        break;
      }
      if (rc != krcI_TICKLED) break;
      // Woken without a message in hand: something may now be on the queue, but another getter can
      // have taken it, so the store is searched again. The path is checked first because the queue
      // may have changed while it was unlocked.
      rc = kqiQPathCheckAndSet(context, c, h, nullptr, kqiPATH_GET_LOCKED);
      if ((c->CallerValue & kqiCALLER_NO_LIVENESS) == 0 && application_gone(c) && rc != xecSTOP_ALL &&
          rc < 0x41000000u)
        rc = xecSTOP;
      if (rc != 0) break;
      continue;
    }
    switch (rc) {
      case arcW_TRUNCATED_MSG_FAILED:
      case lrcE_BACKED_OUT:
      case lrcE_SYNCPOINT_LIMIT_REACHED:
      case arcE_NO_MSG_UNDER_CURSOR:
      case lrcE_STORAGE_NOT_AVAILABLE:
      case krcE_OBJECT_DAMAGED:
      case lrcE_RESOURCE_PROBLEM:
      case lrcE_UNEXPECTED_ERROR:
      case lrcE_INCONSISTENT_UOW:
      case lrcE_INVALID_MSG_UNDER_CURSOR:
      case lrcE_MATCH_OPTIONS_ERROR:
      case lrcE_INCONSISTENT_BROWSE:
      case arcE_NO_MSG_AVAILABLE:
      case xecSTOP:
      case xecSTOP_ALL: break;
      case arcE_NOT_STARTED:
      case arcE_LOGGING_ERROR: rc = lrcE_UNEXPECTED_ERROR; break;
      // Codes not listed above are reported as unexpected instead of reaching the application as
      // they are.
      default: rc = kqiUnexpected(KJFN_kqiWaitForMessage, 6, rc); break;
    }
    break;
  }
  // Whatever ended the loop, the waiter leaves the list and the queue is given back.
  const bool held = holds_queue(h);
  if (waiter != nullptr) {
    ReturnCode locked = held ? 0 : kqiLockQueue(context, KJFN_kqiWaitForMessage, 7, h->Queue, &qh);
    if (locked == 0) {
      // A message handed over that this get does not return goes on the queue, as if nobody had
      // waited, before the waiter leaves the list.
      const ReturnCode back = kqiPutBackHeld(context, c, h);
      // An ordinary failure of the put-back does not change the result of the get; only a stop
      // code does.
      if (xcsIsStopCode(back)) rc = back;
      kqiUnlinkWaiter(qh, c->Waiter);
      if (!held) kqiUnlockQueue(context, KJFN_kqiWaitForMessage, 8, h->Queue);
    }
  }
  if (rc == 0 && qh != nullptr && qh->Attributes.Local.ServiceIntervalEvent != 0) {
    KernelLiveQueue *lq = kqiLiveQueue(qh);
    uint32_t now[2] = {};
    // With messages left, the service interval starts again from now. With an empty queue, or if
    // the time cannot be read, word 0 becomes 0xFFFFFFFF to mark that no interval is running.
    if (qh->Attributes.Local.CurrentDepth > 0 && xcsQueryTime(now) == 0) {
      lq->ServiceIntervalTime[0] = now[0];
      lq->ServiceIntervalTime[1] = now[1];
    } else {
      lq->ServiceIntervalTime[0] = 0xFFFFFFFFu;
    }
  }
  if (held) {
    const ReturnCode released = kqiExpect(KJFN_kqiWaitForMessage, 9, apiUnlockQHandle(context, h->Queue, apiLOCK_OBJECT));
    // A failed release replaces a good result, but it does not hide an earlier error unless it is
    // a stop code.
    if (xcsIsStopCode(released) || (rc == 0 && released != 0)) rc = released;
  }
  kqiPerformanceEvent(context, c, h, kqiPERF_GET);
  if (rc == 0) rc = warning;
  xtrFNC_EXIT(KJFN_kqiWaitForMessage, rc);
  return rc;
}

// Walks the chain of headers at the front of the data and gives each inherited CCSID its real
// number. If the descriptor says 437 and the first header holds -2, 437 is written there and stays
// in force for the next header; a header that says 500 is left alone, and 500 applies after it.
// The result is 0 in every case.
extern "C" ReturnCode kqiReplaceInheritCCSID(const KJMD *md, void *buffer, int32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_kqiReplaceInheritCCSID);
  uint8_t *data = static_cast<uint8_t *>(buffer);
  char format[8];
  std::memcpy(format, md->Format, sizeof format);
  int32_t encoding = md->Encoding, ccsid = md->CodedCharSetId;
  const int32_t native = kqiProcessCCSID();
  int64_t at = 0;
  const int64_t end = data != nullptr && length > 0 ? length : 0;
  bool last = false;
  while (!last && at < end) {
    uint8_t *h = data + at;
    const int64_t left = end - at;
    int64_t headerLength = 0;
    int64_t ccsidAt = -1, encodingAt = -1, formatAt = -1;
    if (is_format(format, "KJXMIT  ") || is_format(format, "KJDEAD  ")) {
      const bool xmit = is_format(format, "KJXMIT  ");
      headerLength = xmit ? kqiXQH_LENGTH : kqiDLH_LENGTH;
      // Offset of the encoding field; the CCSID follows 4 bytes on and the format 8 bytes on. For
      // a transmission header that is 128, 132 and 136, so 144 bytes must be there to read all
      // three, while 136 are enough for the CCSID alone, which then ends the walk.
      const int64_t first = xmit ? 128 : 108;
      if (left >= first + 16) {
        encodingAt = first;
        ccsidAt = first + 4;
        formatAt = first + 8;
      } else if (left >= first + 8) {
        ccsidAt = first + 4;
        last = true;
      } else {
        last = true;
      }
    } else if (std::memcmp(format, "KJH", 3) == 0 && left >= 12) {
      // Headers of this family give their own length at offset 8, stored in the encoding in force
      // before them. Their format field ends at byte 27, so both the data and the stated length
      // must reach 28 bytes to go on to another header.
      headerLength = kqiHeaderInteger(h + 8, encoding);
      if (left > 27 && headerLength > 27) {
        encodingAt = 12;
        ccsidAt = 16;
        formatAt = 20;
      } else {
        // A header too short for its own fields (of 0 or below among them) is the last one read.
        if (left > 19 && headerLength > 19) ccsidAt = 16;
        last = true;
      }
    } else {
      break;
    }
    bool converted = false;
    if (!last && formatAt >= 0 && headerLength < left) {
      char next[8];
      std::memcpy(next, h + formatAt, sizeof next);
      // The format name is text in the current character set and has to be converted before it can
      // be compared. If that fails, or does not give eight bytes, the walk ends and this header's
      // CCSID is left untouched.
      if (ccsid != native && ccsid != 0 && ccsid != kInheritCCSID) {
        char out[8];
        uint32_t outLength = sizeof out;
        if (xcsConvertString(static_cast<uint32_t>(ccsid), static_cast<uint32_t>(native), next, sizeof next, out,
                             &outLength, 0) == 0 && outLength == sizeof out) {
          std::memcpy(next, out, sizeof next);
          converted = true;
        } else {
          last = true;
          ccsidAt = -1;
        }
      }
      if (!last) std::memcpy(format, next, sizeof format);
    } else if (headerLength >= left) {
      last = true;
    }
    if (ccsidAt >= 0) {
      const int32_t value = kqiHeaderInteger(h + ccsidAt, encoding);
      if (value == kInheritCCSID) {
        bool writable = true;
        // When no format name has been converted, a trial conversion of four bytes shows whether
        // the character set can be handled at all. Its output is thrown away; if it fails, the
        // inherited value stays.
        if (!converted && ccsid != native && ccsid != 0 && ccsid != kInheritCCSID) {
          char probe[4];
          uint32_t probeLength = sizeof probe;
          writable = xcsConvertString(static_cast<uint32_t>(ccsid), static_cast<uint32_t>(native),
                                      reinterpret_cast<const char *>(h), 4, probe, &probeLength, 0) == 0;
        }
        if (writable) {
          const int32_t stored = kqiHeaderInteger(&ccsid, encoding);
          std::memcpy(h + ccsidAt, &stored, sizeof stored);
        }
      } else if (value == 0) {
        last = true;
      } else {
        ccsid = value;
      }
    }
    // Changed only after the CCSID was read and written, since a header's own integers use the
    // encoding that came before it. The new value applies from the next header on.
    if (!last && encodingAt >= 0) encoding = kqiHeaderInteger(h + encodingAt, encoding);
    at += headerLength;
  }
  xtrFNC_EXIT(KJFN_kqiReplaceInheritCCSID, 0);
  return 0;
}

// The get verb: checks the handles and options, searches or waits through kqiWaitForMessage, then
// finishes the caller's structures. The return value is always 0; the outcome goes out through
// pCompCode and pReason. header and gmo are read even when a handle is bad, so neither may be
// null.
extern "C" ReturnCode kpiKJGET(DapContext *context, zsqKernelHandle hconn, uint32_t connectOptions,
                               zsqKernelHandle hobj, MessageHeader *header, KJGMO *gmo, int32_t bufferLength,
                               void *buffer, int32_t *pDataLength, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiKJGET);
  KernelConnection *c = kqiConnectionAddress(hqc_of(hconn));
  ObjectHandle *h = kqiHandleAddress(hqc_of(hobj));
  ReturnCode rc = c == nullptr || h == nullptr ? kqiUnexpected(KJFN_kpiKJGET, 1, xecS_E_INVALID_HQC) : 0;
  KJMD *md = &header->MsgDesc;
  const uint32_t given = static_cast<uint32_t>(gmo->Options);
  const bool browse = (given & kqiGMO_BROWSE) != 0;
  if (rc == 0) {
    // Taking the message under the cursor needs the queue open both ways: for browse by this test,
    // and for input by the next, because it removes the message.
    if ((browse || (given & kqiGMO_MSG_UNDER_CURSOR) != 0) && (h->OpenOptions & kqiOO_BROWSE) == 0)
      rc = lrcE_NOT_OPEN_FOR_BROWSE;
    else if (!browse && (h->OpenOptions & kqiOO_INPUT_ANY) == 0)
      rc = lrcE_NOT_OPEN_FOR_INPUT;
  }
  if (rc == 0 && connectOptions != c->Options) rc = kqiSPIConnectOptions(context, c, connectOptions);
  // The caller's options stay unchanged. A browse is forced outside syncpoint, and a get that
  // names no syncpoint choice is also treated as outside.
  uint32_t options = given;
  if (browse)
    options = (options & ~(kqiGMO_SYNCPOINT | kqiGMO_SYNCPOINT_IF_PERSISTENT)) | kqiGMO_NO_SYNCPOINT;
  else if ((options & (kqiGMO_SYNCPOINT | kqiGMO_NO_SYNCPOINT | kqiGMO_SYNCPOINT_IF_PERSISTENT)) == 0)
    options |= kqiGMO_NO_SYNCPOINT;
  // The first version of the structure has no match options; such a get selects by both message id
  // and correlation id.
  uint32_t match = gmo->Version >= KJGMO_VERSION_2 ? static_cast<uint32_t>(gmo->MatchOptions)
                                                   : kqiMO_MSG_ID | kqiMO_CORREL_ID;
  // Holds a warning that does not stop the get. One from the group check has precedence over a
  // truncation or conversion warning from the search, and both give way to an error.
  ReturnCode pending = 0;
  if (rc == 0) {
    const ReturnCode checked = kqiValidateGetGroupSegInfo(h, options, &match, md);
    if (checked == lrcW_INCOMPLETE_GROUP || checked == lrcW_INCOMPLETE_MSG || checked == lrcW_INCONSISTENT_UOW)
      pending = checked;
    else
      rc = checked;
    if (gmo->Version >= KJGMO_VERSION_2) gmo->MatchOptions = static_cast<int32_t>(match);
  }
  if (rc == 0 && (options & (kqiGMO_SYNCPOINT | kqiGMO_SYNCPOINT_IF_PERSISTENT)) != 0)
    rc = kqiExpect(KJFN_kpiKJGET, 2, apiSyncPointCheck(context), {lrcE_SYNCPOINT_NOT_AVAILABLE});
  // Returns with the queue locked on success; from then on kqiWaitForMessage is responsible for
  // releasing it.
  if (rc == 0) rc = kqiQPathCheckAndSet(context, c, h, nullptr, kqiPATH_GET);
  void *fullCopy = nullptr;
  int32_t fullLength = 0, dataLength = 0;
  if (rc == 0) {
    rc = kqiWaitForMessage(context, c, h, header, &options, &match, gmo->WaitInterval, bufferLength, buffer,
                           &dataLength, &fullCopy, &fullLength);
    if (get_warning(rc)) {
      if (pending == 0) pending = rc;
      rc = 0;
    }
  }
  // Only the data of a message's first (or only) segment begins with the headers its format names: a
  // later segment carries the format but starts inside the message.
  const bool headersInFront = (md->MsgFlags & kqiMF_SEGMENT) == 0 || md->Offset == 0;
  if (rc == 0 && headersInFront) kqiReplaceInheritCCSID(md, buffer, std::min(dataLength, bufferLength));
  // A get refused because the buffer was too small still returns the resolved name and the
  // context, as the descriptor has been filled in.
  if (rc == 0 || rc == arcW_TRUNCATED_MSG_FAILED) {
    if ((h->OpenOptions & kqiOO_SAVE_ALL_CONTEXT) != 0) {
      h->Context.Saved = 0;
      if (!browse) save_context(h, *md);
    }
    std::memcpy(gmo->ResolvedQName, h->ResolvedQName, sizeof gmo->ResolvedQName);
    // Copies the expiry from the outer descriptor over the one embedded in the transmission
    // header, so the two agree. The length test makes sure that the whole header lies within the
    // buffer.
    if (headersInFront && bufferLength > kqiXQH_LENGTH - 1 && is_format(md->Format, "KJXMIT  "))
      std::memcpy(static_cast<uint8_t *>(buffer) + kqiXQH_MSGDESC_OFFSET + offsetof(KJMD, Expiry), &md->Expiry, 4);
  }
  if (rc == 0 && !browse) {
    if ((md->Report & kConfirmOnDelivery) != 0 && !is_format(md->Format, "KJDEAD  "))
      confirm_delivery(context, c, h, *md, options, buffer, bufferLength, dataLength, fullCopy, fullLength);
    // The group position in the handle moves only for a message actually taken; a browse or a
    // failed get leaves it where it was.
    kqiUpdateGetGroupSegState(h, options, md, dataLength);
  }
  if (rc == 0 && gmo->Version >= KJGMO_VERSION_2) {
    const int32_t f = md->MsgFlags;
    // The flag for the last one is tested first, so a message carrying both flags is reported as
    // the last and not just as a member.
    gmo->GroupStatus = (f & kqiMF_LAST_IN_GROUP) != 0 ? 'L' : (f & kqiMF_IN_GROUP) != 0 ? 'G' : ' ';
    gmo->SegmentStatus = (f & kqiMF_LAST_SEGMENT) != 0 ? 'L' : (f & kqiMF_SEGMENT) != 0 ? 'S' : ' ';
    gmo->Segmentation = (f & kqiMF_SEGMENTATION_ALLOWED) != 0 ? 'A' : ' ';
  }
  if (rc == 0) rc = pending;
  if (rc != 0 && !xcsIsStopCode(rc) && c != nullptr) {
    const ReturnCode event = kqiErrorEvent(context, c, h, 1);
    if (xcsIsStopCode(event)) rc = event;
  }
  // Covers every way out, as the copy can be there after a failed get too.
  if (fullCopy != nullptr) xcsFreeMem(kStoreComponent, fullCopy);
  *pDataLength = dataLength;
  kqiCompleteVerb(KJFN_kpiKJGET, 3, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiKJGET, rc);
  return 0;
}

// Drops the lock a browse has put on the message at the handle's cursor. The path check leaves the
// queue locked, so it is unlocked whatever apiBrowseUnlock returned, and the two codes are merged.
// As in kpiKJGET, the result is passed through pCompCode and pReason, and 0 is returned.
extern "C" ReturnCode kpiBrowseUnlock(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle hobj,
                                      int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiBrowseUnlock);
  KernelConnection *c = kqiConnectionAddress(hqc_of(hconn));
  ObjectHandle *h = kqiHandleAddress(hqc_of(hobj));
  ReturnCode rc = c == nullptr || h == nullptr ? kqiUnexpected(KJFN_kpiBrowseUnlock, 1, xecS_E_INVALID_HQC) : 0;
  if (rc == 0 && (h->OpenOptions & kqiOO_BROWSE) == 0) rc = lrcE_NOT_OPEN_FOR_BROWSE;
  if (rc == 0) rc = kqiQPathCheckAndSet(context, c, h, nullptr, kqiPATH_GET);
  if (rc == 0) {
    rc = apiBrowseUnlock(context, h->Queue, h->BrowseCursor);
    const ReturnCode released = kqiUnlockQueue(context, KJFN_kpiBrowseUnlock, 2, h->Queue);
    rc = kqiCombineCodes(rc, released);
  }
  kqiCompleteVerb(KJFN_kpiBrowseUnlock, 3, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiBrowseUnlock, rc);
  return 0;
}
