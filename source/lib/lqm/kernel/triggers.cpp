/*
 * Triggers (triggers.h): the trigger rules, the four evaluations, the
 * trigger message's put and the store of the trigger time.
 *
 * Records: a copy of the evaluated queue's LocalQAttrs (taken under its lock,
 * or the record a change hands over), the process definition's ProcessAttrs
 * read by name, the initiation queue's record read under its lock, and the
 * evaluated queue's last trigger time in its KernelLiveQueue.
 *
 * Locks: entered with the evaluated queue's object lock; it is given up
 * before the process definition is read or the initiation queue locked, and
 * taken again alone to store the trigger time. The initiation-queue run
 * holds the opened queue's lock only until the list of its triggerers is
 * made; the list is built under the catalogue lock (catalogue, then
 * objects).
 */
#include "lqm/kernel/triggers.h"

#include <cstring>

#include "dates.h"
#include "ffst.h"
#include "lqm/admin/admin_neighbours.h"
#include "lqm/catalogue/object_lists.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/report_messages.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/report_messages.h"
#include "trace.h"

static_assert(sizeof(ProcessAttrs) == kqaPROCESS_LENGTH, "the process record read for a trigger");

namespace {

// The trigger rules, numbered as the trace reports them.
enum Rule : uint32_t {
  kRulePriority = 2,
  kRuleCount = 3,
  kRuleNoReader = 4,
  kRuleProcess = 5,
  kRuleInitQ = 6,
  kRuleInitQReader = 7,
  kRuleType = 9,
  kRuleGetInhibited = 10,
};

constexpr int32_t kUsageTransmission = 1;
constexpr int32_t kDeliveryFifo = 1;
constexpr uint32_t kUnitFlags = apiPUT_IN_UNIT | apiPUT_OUTSIDE_UNIT;
// The slot of the connection's object lists that the initiation-queue run uses.
constexpr int kTriggerListSlot = 1;

// Where an evaluation stands: the queue's record as evaluated, the process it names, the clock.
struct Evaluation {
  DapContext *context;
  KernelConnection *connection;
  FunctionId fid;
  LocalQAttrs queue;
  ProcessAttrs process;
  uint32_t now[2];
  bool clockRead;
  ReturnCode stop;  // a stop code met on the way, handed back to the caller
};

// The trace alone hears why a trigger did not fire.
bool failed(const Evaluation &e, Rule rule) {
  xtr_message(kqiCOMPONENT, xtrFID_INDEX(e.fid), rule, krcI_TRIGGER_RULE_FAILED, xcsInserts(rule));
  return false;
}

bool blank(const char name[48]) { return name[0] == ' ' || name[0] == '\0'; }

uint64_t milliseconds(const uint32_t words[2]) { return (static_cast<uint64_t>(words[0]) << 32) | words[1]; }

void note_stop(Evaluation &e, ReturnCode rc) {
  if (xcsIsStopCode(rc) && e.stop == 0) e.stop = rc;
}

// A single word of the queue manager's record, read without its lock: the evaluated queue's
// lock is held, and two object locks are never held together.
int32_t trigger_interval() {
  const QMgrAttrs *q = kqiQMgrAttributes();
  return q != nullptr && q->TriggerIntervalSetting > 0 ? q->TriggerIntervalSetting : 0;
}

// What stands for the process of a queue that names none.
void empty_process(ProcessAttrs *p) {
  std::memset(p, ' ', sizeof *p);
  std::memcpy(p->EyeCatcher, kqaPROCESS_EYE, 4);
  p->Version = kqaPROCESS_VERSION;
  p->ApplicationType = -1;
}

void begin(Evaluation *e, DapContext *context, KernelConnection *c, FunctionId fid, const LocalQAttrs &queue) {
  e->context = context;
  e->connection = c;
  e->fid = fid;
  e->queue = queue;
  empty_process(&e->process);
  e->clockRead = xcsQueryTime(e->now) == 0;
  if (!e->clockRead) e->now[0] = e->now[1] = 0;
  e->stop = 0;
}

// The eligible count of the locked queue: the record's, or what loading the queue counts.
bool eligible_count(Evaluation &e, QHandle *qh, int32_t *count) {
  if (e.queue.TriggerEligibleCount != -1) {
    *count = e.queue.TriggerEligibleCount;
    return true;
  }
  KernelLiveQueue *lq = kqiLiveQueue(qh);
  // A queue the kernel holds loaded has its count; one loaded here only for the count goes again.
  const bool heldLoaded = lq->Loaded != 0;
  const ReturnCode loaded =
      kqiExpect(e.fid, 10, apiLoadQueue(e.context, qh->Self), {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED});
  note_stop(e, loaded);
  if (loaded != 0) return false;
  *count = qh->Attributes.Local.TriggerEligibleCount;
  if (!heldLoaded) {
    note_stop(e, kqiExpect(e.fid, 11, apiUnloadQueue(e.context, qh->Self),
                           {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED}));
    lq->Loaded = 0;
  }
  return true;
}

// Rules 9, 3 and 4, under the evaluated queue's lock. A close does not trigger an every
// trigger and does not ask for no readers (the closing handle is still counted); only a put
// applies the trigger interval.
enum class Moment { Put, Close, Set };

bool queue_rules(Evaluation &e, QHandle *qh, Moment moment, int32_t added) {
  const LocalQAttrs &a = e.queue;
  const int32_t type = a.TriggerKind;
  if (type == kqiTT_NONE || (moment == Moment::Close && type == kqiTT_EVERY)) return failed(e, kRuleType);
  int32_t eligible = 0;
  if (!eligible_count(e, qh, &eligible)) return failed(e, kRuleCount);
  if (eligible < (type == kqiTT_DEPTH ? a.TriggerThreshold : 1)) return failed(e, kRuleCount);
  if (moment == Moment::Put && type == kqiTT_FIRST && added < eligible && e.clockRead) {
    // Eligible messages were there before this put: a first trigger fires again only after the interval.
    const uint64_t now = milliseconds(e.now), last = milliseconds(kqiLiveQueue(qh)->LastTriggerTime);
    const uint64_t elapsed = now > last ? now - last : 0;
    if (elapsed < static_cast<uint64_t>(trigger_interval())) return failed(e, kRuleCount);
  }
  if (moment != Moment::Close && (type == kqiTT_FIRST || type == kqiTT_DEPTH) && a.InputOpenCount != 0)
    return failed(e, kRuleNoReader);
  return true;
}

// Rule 5: a transmission queue may name no process; any other must name one that exists.
bool process_rule(Evaluation &e) {
  const LocalQAttrs &a = e.queue;
  if (blank(a.ProcessName)) return a.QueueUsage == kUsageTransmission ? true : failed(e, kRuleProcess);
  HSHMEMB block = NULL_HSHMEMB;
  ProcessAttrs found;
  const ReturnCode rc = apiEnquireObject(e.context, a.ProcessName, apiOT_PROCESS, &found, &block, apiENQUIRE_NO_LOCK);
  if (rc != 0) {
    note_stop(e, kqiExpect(e.fid, 12, rc, {arcE_OBJECT_NOT_FOUND, arcW_OBJECT_WOUNDED}));
    return failed(e, kRuleProcess);
  }
  e.process = found;
  return true;
}

bool after_release_rules(Evaluation &e, bool priorityRule, int32_t priority) {
  const LocalQAttrs &a = e.queue;
  if (priorityRule) {
    const int32_t counted = a.DeliverySequence == kDeliveryFifo ? a.Q.DefaultPriority : priority;
    if (counted < a.TriggerMessagePriority) return failed(e, kRulePriority);
  }
  if (!process_rule(e)) return false;
  if (a.Q.GetInhibited == 1) return failed(e, kRuleGetInhibited);
  return true;
}

void release(Evaluation &e, uint32_t probe, HSHMEMB queue) {
  note_stop(e, kqiUnlockQueue(e.context, e.fid, probe, queue));
}

// Rules 6 and 7: the initiation queue is a local, normal queue that takes puts and has a reader.
// *initq is left locked when both hold.
bool initq_rules(Evaluation &e, QHandle **initq) {
  *initq = nullptr;
  const LocalQAttrs &a = e.queue;
  if (blank(a.InitiationQueueName)) return failed(e, kRuleInitQ);
  HSHMEMB block = NULL_HSHMEMB;
  const ReturnCode rc =
      apiEnquireObject(e.context, a.InitiationQueueName, apiOT_QUEUE, nullptr, &block, apiENQUIRE_OBJECT_LOCK);
  if (rc == arcW_OBJECT_WOUNDED) {
    release(e, 13, block);
    return failed(e, kRuleInitQ);
  }
  if (rc != 0) {
    note_stop(e, kqiExpect(e.fid, 14, rc, {arcE_OBJECT_NOT_FOUND, krcE_OBJECT_DAMAGED}));
    return failed(e, kRuleInitQ);
  }
  QHandle *q = kqiQHandleAt(block);
  const LocalQAttrs *i = q != nullptr ? &q->Attributes.Local : nullptr;
  if (i == nullptr || q->ObjectType != apiOT_LOCAL_QUEUE || i->Q.QueueType != kqaQT_LOCAL || i->QueueUsage != 0 ||
      i->Q.PutInhibited != 0) {
    release(e, 15, block);
    return failed(e, kRuleInitQ);
  }
  if (i->InputOpenCount < 1) {
    release(e, 16, block);
    return failed(e, kRuleInitQReader);
  }
  *initq = q;
  return true;
}

// Rules 6 and 7, the message and the trigger time: true when the trigger message was written.
bool write_trigger(Evaluation &e, QHandle *qh, uint32_t putFlags, int32_t refind) {
  QHandle *initq = nullptr;
  if (!initq_rules(e, &initq)) return false;
  const ReturnCode made = kqiCreateTriggerMsg(e.context, e.connection, initq, putFlags, &e.queue, &e.process);
  note_stop(e, made);
  if (made != 0) return false;
  note_stop(e, kqiStoreTriggerTime(e.context, e.connection, qh, refind, &e.queue, e.now));
  return true;
}

void fill_trigger_message(KJTM *tm, const LocalQAttrs &queue, const ProcessAttrs &process) {
  std::memcpy(tm->StrucId, kqiTM_STRUC_ID, 4);
  tm->Version = kqiTM_VERSION;
  std::memcpy(tm->QName, queue.Q.ObjectName, sizeof tm->QName);
  std::memcpy(tm->ProcessName, process.ObjectName, sizeof tm->ProcessName);
  std::memcpy(tm->TriggerData, queue.TriggerUserData, sizeof tm->TriggerData);
  tm->ApplType = process.ApplicationType;
  std::memcpy(tm->ApplId, process.ApplicationId, sizeof tm->ApplId);
  std::memcpy(tm->EnvData, process.EnvironmentData, sizeof tm->EnvData);
  std::memcpy(tm->UserData, process.UserData, sizeof tm->UserData);
}

// The header of a trigger message: the kernel's part stamped, a version-1 datagram descriptor.
void fill_trigger_header(DapContext *context, KernelConnection *c, MessageHeader *header, const QHandle *initq,
                         const uint32_t now[2]) {
  std::memset(header, 0, sizeof *header);
  std::memcpy(header->Kernel + kqiMH_EYE_OFFSET, kqiMESSAGE_HEADER_EYE, 4);
  const int32_t version = kqiMESSAGE_HEADER_VERSION;
  std::memcpy(header->Kernel + kqiMH_VERSION_OFFSET, &version, sizeof version);
  std::memcpy(header->Kernel + kqiMH_PUT_TIME_OFFSET, now, 2 * sizeof(uint32_t));
  KJMD &md = header->MsgDesc;
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = 1;
  md.Report = 0;
  md.MsgType = 8;
  md.Expiry = -1;
  md.Feedback = 0;
  md.Encoding = 546;
  md.CodedCharSetId = kqiQMgrCCSID();
  std::memcpy(md.Format, kqiTM_FORMAT, 8);
  md.Priority = initq->Attributes.Local.Q.DefaultPriority;
  md.Persistence = 0;
  kqiMakeIdentifier(md.MsgId, context);
  md.BackoutCount = 0;
  std::memset(md.ReplyToQ, ' ', sizeof md.ReplyToQ);
  std::memset(md.ReplyToQMgr, ' ', sizeof md.ReplyToQMgr);
  md.MsgSeqNumber = 1;
  md.Offset = 0;
  md.MsgFlags = 0;
  md.OriginalLength = -1;
  // The clock's failure leaves the put date and time blank; the trigger is written all the same.
  kqiSetContext(c, &md, kqiCONTEXT_QUEUE_MANAGER, NULL_HQC);
}

bool written(ReturnCode rc) { return rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM; }

}  // namespace

extern "C" ReturnCode kqiCreateTriggerMsg(DapContext *context, KernelConnection *c, QHandle *initq, uint32_t putFlags,
                                          const LocalQAttrs *queue, const ProcessAttrs *process) noexcept {
  constexpr FunctionId fid = KJFN_kqiCreateTriggerMsg;
  xtrFNC_ENTRY(fid);
  KJTM tm;
  fill_trigger_message(&tm, *queue, *process);
  uint32_t now[2] = {};
  if (xcsQueryTime(now) != 0) now[0] = now[1] = 0;
  MessageHeader header;
  fill_trigger_header(context, c, &header, initq, now);
  // The initiation queue stands in the event calls as a handle that only names it.
  ObjectHandle named{};
  std::memcpy(named.ObjectName, initq->Name, sizeof named.ObjectName);
  std::memcpy(named.ResolvedQName, initq->Name, sizeof named.ResolvedQName);
  char initqName[48];
  std::memcpy(initqName, initq->Name, sizeof initqName);
  const HSHMEMB block = initq->Self;

  // First and depth triggers have consumed their condition: their message stays if the unit backs out.
  uint32_t flags = (putFlags & kUnitFlags) | apiPUT_GENERATED;
  if (queue->TriggerKind == kqiTT_FIRST || queue->TriggerKind == kqiTT_DEPTH) flags |= apiPUT_TRIGGER;
  const void *areas[] = {&tm};
  const uint32_t lengths[] = {kqiTM_LENGTH};
  ReturnCode rc = apiPutMessage(context, block, flags, &header, sizeof header, 1, areas, lengths, 0);
  if (rc == lrcE_SYNCPOINT_NOT_AVAILABLE || rc == lrcE_SYNCPOINT_LIMIT_REACHED) {
    // The unit of work cannot take it: the trigger is written outside it rather than lost.
    flags = (flags & ~apiPUT_IN_UNIT) | apiPUT_OUTSIDE_UNIT;
    rc = apiPutMessage(context, block, flags, &header, sizeof header, 1, areas, lengths, 0);
  }
  kqiExpect(fid, 1, apiCloseQueue(context, block));
  if (written(rc) && initq->Attributes.Local.CurrentDepth == 1)
    std::memcpy(kqiLiveQueue(initq)->ServiceIntervalTime, now, sizeof now);
  kqiSetPerformanceEvent(context, c, &named, initq, kqiPERF_PUT, rc);
  ReturnCode released = kqiUnlockQueue(context, fid, 2, block);
  kqiPerformanceEvent(context, c, &named, kqiPERF_PUT);

  if (!written(rc) && xecRC_CLASS(rc) != 0x10u && !xcsIsStopCode(rc) && c->InEvent == 0) {
    c->InEvent = 1;
    char here[48];
    kqiLocalQMgrName(here);
    kqiDisplayQueueMessage(context, krcI_PUTTING_TRIGGER_TO_DLQ, kqiDeadLetterReason(static_cast<int32_t>(rc)),
                           initqName, here);
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 1;
    opts.Options = putFlags & kUnitFlags;
    const ReturnCode dead =
        kqiPut1DeadLetter(context, c, initqName, here, &header, &opts, kqiTM_LENGTH, &tm, static_cast<int32_t>(rc));
    c->InEvent = 0;
    if (xcsIsStopCode(dead)) rc = dead;
  }
  // A message stored with a warning is written: its trigger state must follow, or it fires twice.
  if (written(rc)) rc = 0;
  if (rc == 0 && xcsIsStopCode(released)) rc = released;
  if (rc != 0 && !xcsIsStopCode(rc)) rc = krcE_TRIGGER_NOT_PUT;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiStoreTriggerTime(DapContext *context, KernelConnection *, QHandle *qh, int32_t refind,
                                          const LocalQAttrs *queue, const uint32_t time[2]) noexcept {
  constexpr FunctionId fid = KJFN_kqiStoreTriggerTime;
  xtrFNC_ENTRY(fid);
  ReturnCode stop = 0;
  QHandle *held = nullptr;
  LocalQAttrs current;
  const bool depth = queue->TriggerKind == kqiTT_DEPTH;
  // What taking the queue again may meet that is no fault: it went meanwhile, or resources ran short.
  auto quietly = [&](uint32_t probe, ReturnCode rc) {
    if (xcsIsStopCode(rc)) stop = rc;
    kqiExpect(fid, probe, rc, {arcE_OBJECT_NOT_FOUND});
  };
  if (refind != 0) {
    HSHMEMB block = NULL_HSHMEMB;
    const ReturnCode rc =
        apiEnquireObject(context, queue->Q.ObjectName, apiOT_QUEUE, &current, &block, apiENQUIRE_OBJECT_LOCK);
    if (rc == 0 && xstEqualHSHMEMB(block, qh->Self)) {
      held = qh;
    } else if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      // Another queue of the name since, or damaged: its trigger state is not this trigger's.
      stop = kqiUnlockQueue(context, fid, 1, block);
    } else {
      quietly(1, rc);
    }
  } else {
    QHandle *locked = nullptr;
    const ReturnCode rc = kqiLockQueue(context, fid, 2, qh->Self, &locked);
    if (rc == 0 && (locked->Flags & aocF_DAMAGED) == 0) {
      held = locked;
      if (depth) current = locked->Attributes.Local;
    } else if (rc == 0) {
      stop = kqiUnlockQueue(context, fid, 2, qh->Self);
    } else {
      quietly(2, rc);
    }
  }
  if (held != nullptr) {
    std::memcpy(kqiLiveQueue(held)->LastTriggerTime, time, sizeof kqiLiveQueue(held)->LastTriggerTime);
    if (depth) {
      // A depth trigger fires once; an application or command switches it on again.
      current.TriggerEnabled = 0;
      const ReturnCode updated = kqiExpect(fid, 3, apiUpdateObject(context, held->Self, &current), {krcE_OBJECT_DAMAGED});
      if (xcsIsStopCode(updated)) stop = updated;
    }
    const ReturnCode released = kqiUnlockQueue(context, fid, 4, held->Self);
    if (xcsIsStopCode(released)) stop = released;
  }
  if (!xcsIsStopCode(stop)) stop = 0;
  xtrFNC_EXIT(fid, stop);
  return stop;
}

extern "C" ReturnCode kqiTriggerOnPut(DapContext *context, KernelConnection *c, QHandle *qh, int32_t priority,
                                      uint32_t putFlags, int32_t count) noexcept {
  constexpr FunctionId fid = KJFN_kqiTriggerOnPut;
  xtrFNC_ENTRY(fid);
  Evaluation e;
  begin(&e, context, c, fid, qh->Attributes.Local);
  bool go = queue_rules(e, qh, Moment::Put, count);
  const ReturnCode released = kqiUnlockQueue(context, fid, 1, qh->Self);
  note_stop(e, released);
  go = go && after_release_rules(e, true, priority);
  const int32_t messages = e.queue.TriggerKind == kqiTT_EVERY ? count : 1;
  for (int32_t i = 0; go && i < messages; ++i) go = write_trigger(e, qh, putFlags, 0);
  // The caller gave up its lock here whatever the rules said: its release is what it learns.
  const ReturnCode rc = e.stop != 0 ? e.stop : released;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiTriggerOnClose(DapContext *context, KernelConnection *c, QHandle *qh,
                                        int32_t *released) noexcept {
  constexpr FunctionId fid = KJFN_kqiTriggerOnClose;
  xtrFNC_ENTRY(fid);
  *released = 0;
  Evaluation e;
  begin(&e, context, c, fid, qh->Attributes.Local);
  if (queue_rules(e, qh, Moment::Close, 0)) {
    release(e, 1, qh->Self);
    *released = 1;
    if (after_release_rules(e, false, 0)) write_trigger(e, qh, apiPUT_OUTSIDE_UNIT, 0);
  }
  xtrFNC_EXIT(fid, e.stop);
  return e.stop;
}

extern "C" ReturnCode kqiTriggerOnSet(DapContext *context, KernelConnection *c, uint32_t refind, QHandle *qh,
                                      void *record) noexcept {
  constexpr FunctionId fid = KJFN_kqiTriggerOnSet;
  xtrFNC_ENTRY(fid);
  Evaluation e;
  begin(&e, context, c, fid, *static_cast<const LocalQAttrs *>(record));
  bool go = queue_rules(e, qh, Moment::Set, 0);
  release(e, 1, qh->Self);
  go = go && after_release_rules(e, false, 0);
  if (go) write_trigger(e, qh, apiPUT_OUTSIDE_UNIT, refind == 0 ? 1 : 0);
  xtrFNC_EXIT(fid, e.stop);
  return e.stop;
}

extern "C" ReturnCode kqiTriggersFromInitQ(DapContext *context, KernelConnection *c, QHandle *qh) noexcept {
  constexpr FunctionId fid = KJFN_kqiTriggersFromInitQ;
  xtrFNC_ENTRY(fid);
  char initqName[48];
  std::memcpy(initqName, qh->Name, sizeof initqName);
  const HSHMEMB opened = qh->Self;
  ReturnCode stop = 0;
  ObjectList *list = nullptr;
  // The catalogue counts the queues that name each initiation queue: most queues are none,
  // and their first reader costs no catalogue walk.
  const bool named = qh->TriggererCount != 0;
  const ReturnCode made = named ? apiCreateObjectList(context, apiOT_LOCAL_QUEUE, &list) : 0;
  const bool listed = named && made == 0 && list != nullptr;
  if (listed) c->ObjectLists[kTriggerListSlot] = zutToLocalAddress(list);
  const ReturnCode released = kqiUnlockQueue(context, fid, 1, opened);
  if (xcsIsStopCode(made)) stop = made;
  if (listed) {
    uint32_t count = 0, type = 0;
    char *names = nullptr;
    ReturnCode rc = apiBuildInitQObjectList(context, list, initqName, &count);
    if (rc == 0) rc = apiEnquireObjectList(context, list, nullptr, 0, &type, &count, &names);
    if (xcsIsStopCode(rc)) stop = rc;
    for (uint32_t i = 0; rc == 0 && i < count && names != nullptr; ++i) {
      char name[48];
      std::memcpy(name, names + static_cast<size_t>(i) * 48, sizeof name);
      LocalQAttrs record;
      HSHMEMB block = NULL_HSHMEMB;
      const ReturnCode found =
          apiEnquireObject(context, name, apiOT_LOCAL_QUEUE, &record, &block, apiENQUIRE_OBJECT_LOCK);
      QHandle *queue = found == 0 ? kqiQHandleAt(block) : nullptr;
      ReturnCode step = 0;
      if (queue != nullptr && record.TriggerEnabled == 1 && record.TriggerKind != kqiTT_NONE)
        step = kqiTriggerOnSet(context, c, 0, queue, &record);
      else if (found == 0 || found == arcW_OBJECT_WOUNDED)
        step = kqiUnlockQueue(context, fid, 2, block);
      else if (xcsIsStopCode(found))
        step = found;
      // Any other failure leaves that queue out; the others are still evaluated.
      if (xcsIsStopCode(step)) {
        stop = step;
        break;
      }
    }
    c->ObjectLists[kTriggerListSlot] = zutToLocalAddress(nullptr);
    const ReturnCode deleted = apiDeleteObjectList(context, list);
    if (xcsIsStopCode(deleted) && stop == 0) stop = deleted;
  }
  const ReturnCode rc = stop != 0 ? stop : released;
  xtrFNC_EXIT(fid, rc);
  return rc;
}
