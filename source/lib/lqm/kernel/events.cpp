/*
 * Events (events.h): queue-manager error events, performance events, the
 * start and stop events, and the queue manager's own messages.
 *
 * Records: the connection's EventRecord and in-event guard, the handle's
 * PerformanceEventRecords, a queue's event switches and statistics. The
 * guard is the connection thread's own; it is set around every event put
 * and cleared on every way out, so a failing event put (a full or missing
 * event queue) raises nothing further.
 *
 * Locks: none taken here but through the calls made. kqiSetPerformanceEvent
 * runs under the caller's queue lock and writes the queue's attributes
 * through apiUpdateObject (logged, then written), so a crash leaves the old
 * or the new record and at worst one event repeated or lost. The puts run
 * with no queue lock held.
 */
#include "lqm/kernel/events.h"

#include <cstring>

#include "dates.h"
#include "ffst.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/report_messages.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// The event header (KJCFH) and its parameters.
constexpr int32_t kTypeEvent = 7, kHeaderLength = 36, kVersion = 1, kLastMessage = 1;
constexpr int32_t kTypeInteger = 3, kTypeString = 4, kIntegerLength = 16, kStringHead = 20;

// Parameter identifiers.
constexpr int32_t kQMgrName = 2015, kQName = 2016, kObjectName = 2002, kProcessName = 2012, kXmitQName = 2024;
constexpr int32_t kObjectQMgrName = 3023, kApplName = 3024, kUserIdentifier = 3025;
constexpr int32_t kApplType = 1, kQueueType = 20, kQualifier = 1020, kCommand = 1021, kOpenOptions = 1022;
constexpr int32_t kTimeSinceReset = 35, kHighDepth = 36, kMsgEnqCount = 37, kMsgDeqCount = 38;

// Reasons of the events.
constexpr int32_t kNotAuthorized = 2035, kQueueFull = 2053, kDepthHigh = 2224, kDepthLow = 2225;
constexpr int32_t kIntervalHigh = 2226, kIntervalOk = 2227, kStarted = 2222, kStopped = 2223;
constexpr int32_t kQualifierConnect = 1, kQualifierOpen = 2, kQualifierClose = 3, kQualifierCommand = 4;
constexpr int32_t kQualifierControlled = 6, kQualifierImmediate = 5;
constexpr int32_t kEventObjectProcess = 3;

constexpr int32_t kDefaultPriority = -1, kDefaultPersistence = 2;

// Each class other than None answers to one switch among the queue manager's attributes
// (switched_on). None marks a reason that raises no event.
enum class EventClass { None, Inhibit, Authority, Local, Remote };

// NULs count as blanks, so a zeroed field and a blank-padded one both read as empty.
bool blank(const char *name, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (name[i] != ' ' && name[i] != '\0') return false;
  return true;
}

// A name literal blank-padded to 48 characters.
void padded(const char *text, char out[48]) {
  // The text must be no longer than 48 characters. No terminator is written, so the result is
  // compared and copied by length.
  std::memset(out, ' ', 48);
  std::memcpy(out, text, std::strlen(text));
}

// The body under construction: the header is written last, when the count is known.
struct Body {
  uint8_t *bytes;
  // The offset where the next parameter goes. It counts the header's space too, so at the end it
  // is the whole length.
  int32_t used;
  // Parameters added so far, the header not counted. end_body copies it into the header.
  int32_t count;
};

// Starts writing after the header's 36 bytes, which stay unset until end_body fills them.
Body begin_body(void *area) { return Body{static_cast<uint8_t *>(area), kHeaderLength, 0}; }

// Appends one 16-byte parameter. Room is not checked here, so the area must be large enough for
// the whole body before the first add.
void add_integer(Body *b, int32_t parameter, int32_t value) {
  const KJCFIN p{kTypeInteger, kIntegerLength, parameter, value};
  std::memcpy(b->bytes + b->used, &p, sizeof p);
  b->used += kIntegerLength;
  ++b->count;
}

// Appends a 20-byte head and then the text. A 48-character name as the first parameter takes 68
// bytes and moves used from 36 to 104. The lengths passed in this file (48, 28 and 12) are
// multiples of four, so the next parameter starts on a four-byte boundary without padding.
void add_string(Body *b, int32_t parameter, const char *text, int32_t length) {
  const KJCFST p{kTypeString, kStringHead + length, parameter, 0, length};
  std::memcpy(b->bytes + b->used, &p, sizeof p);
  std::memcpy(b->bytes + b->used + kStringHead, text, static_cast<size_t>(length));
  b->used += kStringHead + length;
  ++b->count;
}

// Fills the space begin_body left and returns the total length, header included. It comes after
// the last add, because the count is copied into the header here; a parameter added later would
// not be counted.
int32_t end_body(Body *b, int32_t command, int32_t compCode, int32_t reason) {
  const KJCFH h{kTypeEvent, kHeaderLength, kVersion, command, 1, kLastMessage, compCode, reason, b->count};
  std::memcpy(b->bytes, &h, sizeof h);
  return b->used;
}

// The default descriptor of an event or queue-manager message, with the queue manager's context.
void own_descriptor(KernelConnection *c, KJMD *md, const char format[8], int32_t persistence, int32_t priority) {
  std::memset(md, 0, sizeof *md);
  std::memcpy(md->StrucId, "MD  ", 4);
  md->Version = KJMD_VERSION_2;
  md->MsgType = 8;
  md->Expiry = -1;
  md->Encoding = 546;
  md->CodedCharSetId = 0;
  std::memcpy(md->Format, format, 8);
  md->Priority = priority;
  md->Persistence = persistence;
  // The reply names are blank-filled after the memset, so an unused name reads as blanks and not
  // as NULs.
  std::memset(md->ReplyToQ, ' ', sizeof md->ReplyToQ);
  std::memset(md->ReplyToQMgr, ' ', sizeof md->ReplyToQMgr);
  md->MsgSeqNumber = 1;
  md->OriginalLength = -1;
  // Comes last: the memset above would wipe a context set any earlier.
  kqiSetContext(c, md, kqiCONTEXT_QUEUE_MANAGER, NULL_HQC);
}

// Puts one message of the queue manager's on the named queue of this queue manager, outside any unit of work.
ReturnCode put_own(DapContext *context, KernelConnection *c, ObjectHandle *handle, const char queue[48],
                   const char format[8], int32_t kind, const void *body, int32_t length,
                   int32_t persistence = kDefaultPersistence, int32_t priority = kDefaultPriority) {
  char here[48];
  // The target is named by this queue manager's own name, so the put does not depend on how an
  // empty queue-manager name would be resolved.
  kqiLocalQMgrName(here);
  MessageHeader header{};
  own_descriptor(c, &header.MsgDesc, format, persistence, priority);
  return kqiPut1Report(context, c, handle, queue, here, &header, kqiPMO_NO_SYNCPOINT, kind, length, body, 0);
}

// The class an error event's reason belongs to.
EventClass class_of(const EventRecord &e, const char here[48]) {
  // The reasons listed here and those in the switch of kqiErrorEventFields are the same set. A
  // reason added here alone would give an event whose body holds nothing but the queue manager's
  // name.
  switch (e.Reason) {
    case 2016:
    case 2051: return EventClass::Inhibit;
    case kNotAuthorized: return EventClass::Authority;
    case 2057:
      // One reason falls into two classes: remote when the record names a queue manager other than
      // this one, local when the name is empty or is this one's. The class decides which switch
      // must be on.
      return !blank(e.ObjectQMgrName, 48) && std::memcmp(e.ObjectQMgrName, here, 48) != 0 ? EventClass::Remote
                                                                                         : EventClass::Local;
    case 2001:
    case 2082:
    case 2085: return EventClass::Local;
    case 2087:
    case 2091:
    case 2092:
    case 2184:
    case 2196:
    case 2197:
    case 2198:
    case 2199: return EventClass::Remote;
    default: return EventClass::None;
  }
}

bool switched_on(const QMgrAttrs *q, EventClass k) {
  // Without the queue manager's attributes every class counts as switched off.
  if (q == nullptr) return false;
  switch (k) {
    case EventClass::Inhibit: return q->InhibitEvents == 1;
    case EventClass::Authority: return q->AuthorityEvents == 1;
    case EventClass::Local: return q->LocalEvents == 1;
    case EventClass::Remote: return q->RemoteEvents == 1;
    default: return false;
  }
}

// Internal connect of the queue manager's own messages: the internal identity, no application.
ReturnCode internal_connect(DapContext *context, zsqKernelHandle *hconn) {
  const char user[12] = {};
  char appl[28];
  std::memset(appl, ' ', sizeof appl);
  const uint8_t token[32] = {};
  char qm[48];
  kqiLocalQMgrName(qm);
  // Preset to failure, so a connect that returns without setting it is not taken for a success.
  int32_t compCode = 2, reason = 0;
  *hconn = zsqNULL_KERNEL_HANDLE;
  kpiKJCONN(context, user, kpiUSER_ID_UNKNOWN, appl, token, 0, 0, qm, 0, 0, hconn, nullptr, &compCode, &reason);
  // The completion code decides, not the function's return code. A warning counts as connected, so
  // after a 0 from here the caller has a connection to give back with internal_disconnect.
  return compCode == 2 ? krcE_UNEXPECTED_ERROR : 0;
}

// The disconnect of an internal connection, committing: its code when it is a stop code, else 0.
ReturnCode internal_disconnect(DapContext *context, zsqKernelHandle *hconn) {
  int32_t compCode = 0, reason = 0;
  const ReturnCode rc = kpiKJDISC(context, hconn, 1, &compCode, &reason);
  return xcsIsStopCode(rc) ? rc : 0;
}

// Joins the high and low words into one count; {1, 5} gives 4294967301. The cast comes before the
// shift because shifting a 32-bit value by 32 is undefined.
uint64_t milliseconds(const uint32_t words[2]) { return (static_cast<uint64_t>(words[0]) << 32) | words[1]; }

// Whole seconds from the reset time to now; 0 when the reset lies ahead (never reset reads that way too).
uint32_t seconds_since(const int32_t reset[2], uint64_t now) {
  // The attributes hold the words signed. Going through uint32_t keeps a negative low word from
  // spreading its sign into the high half, and turns a high word of -1 into a time far ahead of
  // now, for which the next test returns 0.
  const uint32_t words[2] = {static_cast<uint32_t>(reset[0]), static_cast<uint32_t>(reset[1])};
  const uint64_t then = milliseconds(words);
  if (then > now) return 0;
  // Rounds down: a reset at 5000 and a now of 12999 give 7 seconds.
  const uint64_t seconds = (now - then) / 1000u;
  return seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

// Fills the record's statistics, resets them in the re-armed copy and writes the copy to the queue.
ReturnCode record_and_rearm(DapContext *context, QHandle *qh, LocalQAttrs *copy, PerformanceEventRecord *r,
                            const uint32_t now[2]) {
  // The record takes its figures before the lines below reset them in the copy; the other way
  // round, each event would report zeros.
  r->SecondsSinceReset = seconds_since(copy->StatsResetTime, milliseconds(now));
  r->HighestDepth = copy->HighDepth;
  r->MessagesPut = static_cast<int32_t>(copy->EnqueueCount);
  r->MessagesGot = static_cast<int32_t>(copy->DequeueCount);
  copy->StatsResetTime[0] = static_cast<int32_t>(now[0]);
  copy->StatsResetTime[1] = static_cast<int32_t>(now[1]);
  copy->EnqueueCount = 0;
  copy->DequeueCount = 0;
  // The high-water mark restarts at the present depth, not at zero, since the messages still on
  // the queue belong to the new period too.
  copy->HighDepth = copy->CurrentDepth;
  // One update writes the reset statistics together with the event switches the caller changed in
  // the copy, so the two cannot get out of step.
  return kqiExpect(KJFN_kqiSetPerformanceEvent, 1, apiUpdateObject(context, qh->Self, copy), {krcE_OBJECT_DAMAGED});
}

// An outcome not listed makes kqiSetPerformanceEvent do nothing at all, not even clear the
// handle's two records.
bool counts_for_performance(ReturnCode outcome) {
  return outcome == 0 || outcome == lrcE_Q_FULL || outcome == 0x1080081Fu || outcome == 0x108008C3u ||
         outcome == 0x108008C4u || outcome == 0x10800801u;
}

}  // namespace

// Builds the body from the record alone and needs QMgrName filled beforehand, as kqiErrorEvent
// does. The longest bodies, such as that of 2001 with another queue manager named, have seven
// parameters: 36 for the header, four names of 68, two integers of 16 and the application name's
// 48, or 388 bytes.
extern "C" ReturnCode kqiErrorEventFields(const EventRecord *record, void *body, int32_t *length) noexcept {
  constexpr FunctionId fid = KJFN_kqiErrorEventFields;
  xtrFNC_ENTRY(fid);
  const EventRecord &e = *record;
  Body b = begin_body(body);
  add_string(&b, kQMgrName, e.QMgrName, 48);
  // The same name goes out under a different parameter identifier when the object is a process.
  const auto object = [&] {
    add_string(&b, e.ObjectType == kEventObjectProcess ? kProcessName : kObjectName, e.ObjectName, 48);
  };
  const auto application = [&] {
    add_integer(&b, kApplType, e.ApplType);
    add_string(&b, kApplName, e.ApplName, 28);
  };
  // A record whose object queue-manager name is empty names no other queue manager.
  const auto object_qmgr = [&] {
    if (!blank(e.ObjectQMgrName, 48) && std::memcmp(e.ObjectQMgrName, e.QMgrName, 48) != 0)
      add_string(&b, kObjectQMgrName, e.ObjectQMgrName, 48);
  };
  // The order of the calls in each case is the order of the parameters in the message, so moving a
  // line changes what a reader of the event gets.
  switch (e.Reason) {
    case 2001:
      object();
      add_string(&b, kObjectName, e.BaseObjectName, 48);
      add_integer(&b, kQueueType, e.QueueType);
      application();
      object_qmgr();
      break;
    case 2016:
    case 2051:
    case 2057:
    case 2087:
    case 2184:
      object();
      application();
      object_qmgr();
      break;
    case 2082:
      object();
      add_string(&b, kObjectName, e.BaseObjectName, 48);
      application();
      object_qmgr();
      break;
    case 2085:
      application();
      object();
      object_qmgr();
      break;
    case 2091:
    case 2198:
      object();
      add_string(&b, kXmitQName, e.XmitQName, 48);
      add_integer(&b, kQueueType, e.QueueType);
      application();
      object_qmgr();
      break;
    case 2092:
    case 2196:
    case 2197:
    case 2199:
      object();
      add_string(&b, kXmitQName, e.XmitQName, 48);
      application();
      object_qmgr();
      break;
    case kNotAuthorized:
      add_integer(&b, kQualifier, e.ReasonQualifier);
      // The qualifier selects the fields: a refused connect has no object to name, and a refused
      // command gives the command in place of an object and the application.
      switch (e.ReasonQualifier) {
        case kQualifierConnect:
          add_string(&b, kUserIdentifier, e.UserIdentifier, 12);
          application();
          break;
        case kQualifierOpen:
          object();
          add_integer(&b, kOpenOptions, e.OpenOptions);
          add_string(&b, kUserIdentifier, e.UserIdentifier, 12);
          application();
          break;
        case kQualifierClose:
          object();
          add_string(&b, kUserIdentifier, e.UserIdentifier, 12);
          application();
          break;
        case kQualifierCommand:
          add_integer(&b, kCommand, e.Command);
          add_string(&b, kUserIdentifier, e.UserIdentifier, 12);
          break;
        default: break;
      }
      break;
    default: break;
  }
  *length = end_body(&b, kqiCMD_QMGR_EVENT, 1, e.Reason);
  xtrFNC_EXIT(fid, 0);
  return 0;
}

extern "C" ReturnCode kqiErrorEvent(DapContext *context, KernelConnection *c, ObjectHandle *handle,
                                    uint32_t) noexcept {
  constexpr FunctionId fid = KJFN_kqiErrorEvent;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  // With the guard already set, the pending record is left as it is, its Reason included.
  // Otherwise the put below could come back here on the same connection and raise an event about
  // an event.
  if (c != nullptr && c->InEvent == 0 && c->PendingEvent.Reason != 0) {
    c->InEvent = 1;
    EventRecord &e = c->PendingEvent;
    char here[48];
    kqiLocalQMgrName(here);
    const EventClass k = class_of(e, here);
    // Tested before anything is built, so a class that is switched off costs only the lookup. The
    // informational code tells the caller that no event was put.
    if (k != EventClass::None && !switched_on(kqiQMgrAttributes(), k)) {
      rc = krcI_EVENT_OFF;
    } else if (k != EventClass::None) {
      // The queue manager and application fields are filled here for every error event, so whoever
      // records one need only set the reason and the fields particular to it.
      std::memcpy(e.QMgrName, here, sizeof e.QMgrName);
      e.ApplType = kqiAPPL_TYPE_AT_CONNECT;
      std::memcpy(e.ApplName, c->ApplName, sizeof e.ApplName);
      // An open handle's queue-manager name replaces the one in the record; without a handle the
      // record's own stays.
      if (handle != nullptr) std::memcpy(e.ObjectQMgrName, handle->ObjectQMgrName, sizeof e.ObjectQMgrName);
      alignas(4) uint8_t body[kqiEVENT_BODY_MAX];
      int32_t length = 0;
      kqiErrorEventFields(&e, body, &length);
      char queue[48];
      padded(kqiQMGR_EVENT_QUEUE, queue);
      rc = put_own(context, c, handle, queue, kqiEVENT_FORMAT, kqiREPORT_ERROR_EVENT, body, length);
    }
    // Cleared whether the event was put, failed, was switched off or had no class, so one recorded
    // error is tried once.
    e.Reason = 0;
    c->InEvent = 0;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// The event needs a connection to be put on, and the user it reports has none. So one is made
// under the internal identity but with the application's name, token and process id; the user's
// name travels only in the event record. Returns 0 whatever the connect or the put gave.
extern "C" ReturnCode kqiConAuthorityEvent(DapContext *context, const char userIdentifier[12], const char applName[28],
                                           const uint8_t accountingToken[32], int32_t processId,
                                           const char qmName[48]) noexcept {
  constexpr FunctionId fid = KJFN_kqiConAuthorityEvent;
  xtrFNC_ENTRY(fid);
  const char internal[12] = {};
  zsqKernelHandle hconn = zsqNULL_KERNEL_HANDLE;
  int32_t compCode = 2, reason = 0;
  kpiKJCONN(context, internal, kpiUSER_ID_UNKNOWN, applName, accountingToken, processId, 0, qmName, 0, 0, &hconn,
            nullptr, &compCode, &reason);
  if (compCode == 0) {
    if (KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn))) {
      EventRecord &e = c->PendingEvent;
      e.Reason = kNotAuthorized;
      e.ReasonQualifier = kQualifierConnect;
      std::memcpy(e.UserIdentifier, userIdentifier, sizeof e.UserIdentifier);
      kqiErrorEvent(context, c, nullptr, 0);
    }
  }
  // A connect that stood with a warning is given back too.
  if (compCode != 2) internal_disconnect(context, &hconn);
  xtrFNC_EXIT(fid, 0);
  return 0;
}

// First half of a performance event: it decides under the queue lock, saves the figures in the
// handle's records and re-arms the queue's switches. A non-zero Reason in a record tells
// kqiPerformanceEvent, called later without the lock, that an event is to be put.
extern "C" ReturnCode kqiSetPerformanceEvent(DapContext *context, KernelConnection *c, ObjectHandle *handle,
                                             QHandle *qh, int32_t kind, ReturnCode outcome) noexcept {
  constexpr FunctionId fid = KJFN_kqiSetPerformanceEvent;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  const QMgrAttrs *qm = kqiQMgrAttributes();
  // The InEvent test keeps a put to an event queue from raising performance events of its own.
  if (qm != nullptr && qm->PerformanceEvents == 1 && counts_for_performance(outcome) && c != nullptr &&
      c->InEvent == 0 && handle != nullptr && qh != nullptr) {
    PerformanceEventRecord &depth = handle->DepthEvent;
    PerformanceEventRecord &interval = handle->ServiceIntervalEvent;
    // Whatever an earlier verb left in the records is dropped, so a Reason found later belongs to
    // this verb.
    depth.Reason = 0;
    interval.Reason = 0;
    uint32_t now[2] = {};
    rc = kqiExpect(fid, 2, xcsQueryTime(now), {xecU_E_TIME_ERROR});
    if (rc == xecU_E_TIME_ERROR) rc = 0;  // no clock, no interval: the events wait for the next verb
    const LocalQAttrs &a = qh->Attributes.Local;
    if (rc == 0) {
      LocalQAttrs copy = a;
      // The three depth events arm one another, so a depth hovering near a limit does not raise
      // the same event at each verb. Full leaves only low armed, high leaves full and low, and low
      // leaves full and high. Full is tested first, so a put that fills the queue's limit is not
      // reported as merely high.
      if (kind == kqiPERF_PUT && outcome == lrcE_Q_FULL && a.DepthMaxEventEnabled == 1) {
        depth.Reason = kQueueFull;
        copy.DepthMaxEventEnabled = 0;
        copy.DepthHighEventEnabled = 0;
        copy.DepthLowEventEnabled = 1;
      } else if (kind == kqiPERF_PUT && a.DepthHighEventEnabled == 1 &&
                 a.CurrentDepth >= (static_cast<int64_t>(a.DepthHighPercent) * a.MaxDepth + 99) / 100) {
        // The limit is rounded up: 80 percent of a maximum of 7 is 5.6, and (560 + 99) / 100 gives
        // 6, so a depth of 5 raises nothing. The 64-bit product keeps a large maximum from
        // overflowing.
        depth.Reason = kDepthHigh;
        copy.DepthMaxEventEnabled = 1;
        copy.DepthHighEventEnabled = 0;
        copy.DepthLowEventEnabled = 1;
      } else if (kind == kqiPERF_GET && a.DepthLowEventEnabled == 1 &&
                 a.CurrentDepth <= static_cast<int64_t>(a.DepthLowPercent) * a.MaxDepth / 100) {
        // The low limit is rounded down: 20 percent of 7 is 1.4, and 140 / 100 gives 1, so the
        // event waits until the depth is 1 or 0.
        depth.Reason = kDepthLow;
        copy.DepthMaxEventEnabled = 1;
        copy.DepthHighEventEnabled = 1;
        copy.DepthLowEventEnabled = 0;
      }
      // The queue is written only when an event is due; other verbs cost no logged update.
      if (depth.Reason != 0) rc = record_and_rearm(context, qh, &copy, &depth, now);
    }
    // The attribute is a state as well as a switch: 1 waits for a high event, 2 for an OK event,
    // and any other value does neither. A failed depth update skips this part.
    if (rc == 0 && (a.ServiceIntervalEvent == 1 || a.ServiceIntervalEvent == 2)) {
      const KernelLiveQueue *lq = kqiLiveQueue(qh);
      const uint64_t started = milliseconds(lq->ServiceIntervalTime), at = milliseconds(now);
      // No interval running (its high word -1) reads as a start ahead of now.
      const uint64_t elapsed = started > at ? 0 : at - started;
      // A negative interval counts as 0. Cast directly it would become a huge limit that no
      // elapsed time exceeds.
      const uint64_t limit = a.ServiceInterval > 0 ? static_cast<uint64_t>(a.ServiceInterval) : 0;
      LocalQAttrs copy = a;
      // With an interval of 1000, an elapsed 1001 raises the high event on a put or a get and
      // moves the state to 2. From there only a get with at most 1000 elapsed raises the OK event
      // and moves it back to 1, so the two alternate.
      if (a.ServiceIntervalEvent == 1 && elapsed > limit) {
        interval.Reason = kIntervalHigh;
        copy.ServiceIntervalEvent = 2;
      } else if (kind == kqiPERF_GET && a.ServiceIntervalEvent == 2 && elapsed <= limit) {
        interval.Reason = kIntervalOk;
        copy.ServiceIntervalEvent = 1;
      }
      if (interval.Reason != 0) rc = record_and_rearm(context, qh, &copy, &interval, now);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Second half of a performance event: puts what kqiSetPerformanceEvent left in the handle's
// records, the depth event before the service interval event.
extern "C" ReturnCode kqiPerformanceEvent(DapContext *context, KernelConnection *c, ObjectHandle *handle,
                                          int32_t) noexcept {
  // Every put and get comes here: nothing pending is the whole of the common case.
  if (handle == nullptr || (handle->DepthEvent.Reason == 0 && handle->ServiceIntervalEvent.Reason == 0)) return 0;
  constexpr FunctionId fid = KJFN_kqiPerformanceEvent;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  if (c != nullptr && c->InEvent == 0) {
    c->InEvent = 1;
    char here[48], queue[48], name[48];
    kqiLocalQMgrName(here);
    padded(kqiPERFM_EVENT_QUEUE, queue);
    const QHandle *qh = kqiHandleQueue(handle);
    // The queue's own name is preferred to the name in the handle, which serves only when the
    // handle has no queue.
    std::memcpy(name, qh != nullptr ? qh->Name : handle->ObjectName, sizeof name);
    for (PerformanceEventRecord *r : {&handle->DepthEvent, &handle->ServiceIntervalEvent}) {
      if (r->Reason == 0) continue;
      alignas(4) uint8_t body[kqiEVENT_BODY_MAX];
      Body b = begin_body(body);
      add_string(&b, kQMgrName, here, 48);
      add_string(&b, kQName, name, 48);
      // With the two names before them, the four statistics make six parameters and a body of 36 +
      // 2 * 68 + 4 * 16 = 236 bytes.
      add_integer(&b, kTimeSinceReset, static_cast<int32_t>(r->SecondsSinceReset));
      add_integer(&b, kHighDepth, r->HighestDepth);
      add_integer(&b, kMsgEnqCount, r->MessagesPut);
      add_integer(&b, kMsgDeqCount, r->MessagesGot);
      // The two events that report a return to normal, low depth and interval OK, carry completion
      // code 0; the others carry a warning.
      const int32_t compCode = r->Reason == kDepthLow || r->Reason == kIntervalOk ? 0 : 1;
      const int32_t length = end_body(&b, kqiCMD_PERFM_EVENT, compCode, r->Reason);
      const ReturnCode put =
          put_own(context, c, handle, queue, kqiEVENT_FORMAT, kqiREPORT_PERFORMANCE_EVENT, body, length);
      // Only a stop code reaches the caller. Any other failure to put the event leaves the result
      // of the put or get alone, and the second record still gets its turn.
      if (xcsIsStopCode(put)) rc = put;
      // Cleared even when the put failed: the queue's switches were changed when the event was
      // recorded, so it is not tried again.
      r->Reason = 0;
    }
    c->InEvent = 0;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kpiStartStopEvent_internal(DapContext *context, zsqKernelHandle hconn, int32_t kind) noexcept {
  constexpr FunctionId fid = KJFN_kpiStartStopEvent_internal;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn));
  if (c == nullptr) {
    rc = kqiUnexpected(fid, 1, xecS_E_INVALID_HQC);
  } else {
    // Set before the put so that a full or missing event queue raises no error event while the
    // queue manager starts or stops.
    c->InEvent = 1;
    c->Options |= kqiSPI_INTERNAL;
    char here[48], queue[48];
    kqiLocalQMgrName(here);
    padded(kqiQMGR_EVENT_QUEUE, queue);
    alignas(4) uint8_t body[kqiEVENT_BODY_MAX];
    Body b = begin_body(body);
    add_string(&b, kQMgrName, here, 48);
    // A start has no qualifier, so its body is 104 bytes with one parameter; a stop's is 120 with
    // two. Any kind other than start and controlled stop is reported as an immediate stop.
    if (kind != kqiEVENT_START)
      add_integer(&b, kQualifier, kind == kqiEVENT_STOP_CONTROLLED ? kQualifierControlled : kQualifierImmediate);
    const int32_t length = end_body(&b, kqiCMD_QMGR_EVENT, 1, kind == kqiEVENT_START ? kStarted : kStopped);
    rc = put_own(context, c, nullptr, queue, kqiEVENT_FORMAT, kqiREPORT_QMGR_MESSAGE, body, length);
    c->InEvent = 0;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kpiStartStopEvent(DapContext *context, int32_t kind) noexcept {
  constexpr FunctionId fid = KJFN_kpiStartStopEvent;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  const QMgrAttrs *qm = kqiQMgrAttributes();
  // Checked before connecting, so a queue manager with these events off makes no internal
  // connection.
  if (qm == nullptr || qm->StartStopEvents != 1) {
    rc = krcI_EVENT_OFF;
  } else {
    zsqKernelHandle hconn;
    rc = internal_connect(context, &hconn);
    if (rc == 0) {
      const ReturnCode put = kpiStartStopEvent_internal(context, hconn, kind);
      // Runs whatever the put returned, so the connection is given back on each path. A stop code
      // from the put then takes precedence over the disconnect's result; its other codes are
      // dropped.
      rc = internal_disconnect(context, &hconn);
      if (xcsIsStopCode(put)) rc = put;
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Connects, puts one message and disconnects, for a caller that has no connection. The code
// returned is that of the connect or the disconnect.
extern "C" ReturnCode kpiPutQmgrMessage(DapContext *context, const char *queue, const char *format, const void *body,
                                        uint32_t length, uint32_t persistence, uint32_t priority) noexcept {
  constexpr FunctionId fid = KJFN_kpiPutQmgrMessage;
  xtrFNC_ENTRY(fid);
  zsqKernelHandle hconn;
  ReturnCode rc = internal_connect(context, &hconn);
  if (rc == 0) {
    KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn));
    if (c != nullptr) {
      c->Options |= kqiSPI_INTERNAL;
      char name[48], shape[8];
      // Copies a fixed 48 bytes here and 8 for the format below, so the caller must pass
      // full-length, padded fields and not short C strings.
      std::memcpy(name, queue, sizeof name);
      std::memcpy(shape, format, sizeof shape);
      put_own(context, c, nullptr, name, shape, kqiREPORT_QMGR_MESSAGE, body, static_cast<int32_t>(length),
              static_cast<int32_t>(persistence), static_cast<int32_t>(priority));
    }
    rc = internal_disconnect(context, &hconn);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}
