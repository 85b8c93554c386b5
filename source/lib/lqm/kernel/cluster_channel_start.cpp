/*
 * Cluster channel starts and repository requests (cluster_channel_start.h).
 *
 * Records: the connection's start list (private storage); the channel state
 * and flags of cached queue-manager records (shared, plain writes: at worst
 * two connections both send a start or a refresh).
 *
 * Locks: SYSTEM.CHANNEL.INITQ or SYSTEM.CLUSTER.COMMAND.QUEUE, each held
 * only inside the routine that writes it; no kernel lock is held while the
 * cache is consulted.
 */
#include "lqm/kernel/cluster_channel_start.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ffst.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/put_message_checks.h"
#include "messages.h"
#include "name_tables.h"
#include "private_storage.h"
#include "timing/channel_clock.h"
#include "trace.h"

namespace {

constexpr int32_t kCommandType = 1;
constexpr int32_t kStringType = 4;
constexpr int32_t kIntegerType = 3;
constexpr int32_t kStringListType = 6;
// Must equal the number of parameter structures that follow the header in a RepositoryRequest.
// put_request fills five: origin, destination, kind, name and time.
constexpr int32_t kRequestParameters = 5;

// The queue managers' identifiers, the names and the kinds of a repository request.
constexpr int32_t kParmOriginQMgrId = 5514;
constexpr int32_t kParmDestQMgrId = 5502;
constexpr int32_t kParmSubscribedName = 5513;
constexpr int32_t kParmNameType = 5000;
constexpr int32_t kParmRefreshKind = 5023;
constexpr int32_t kParmRefreshName = 5516;
constexpr int32_t kParmTime = 5007;
constexpr int32_t kTypeValueQueue = 1;
constexpr int32_t kTypeValueQMgr = 3;

// States in which no start request is sent. Starting is among them because
// kqiFastnetStartOneChannel sets it after a successful put, so later callers that see the same
// record send no second request. Stopped counts as busy too: a put does not restart such a
// channel.
bool channel_busy(int32_t state) {
  return state == kqiCHANNEL_STARTING || state == kqiCHANNEL_RUNNING || state == kqiCHANNEL_RETRYING ||
         state == kqiCHANNEL_STOPPED;
}

// The last argument is the count of parameter structures placed behind the header, so it has to
// change together with the request's layout: 1 for a channel start, kRequestParameters for a
// repository request.
KJCFH command_header(int32_t command, int32_t parameters) {
  return KJCFH{kCommandType, static_cast<int32_t>(sizeof(KJCFH)), 1, command, 1, 1, 0, 0, parameters};
}

// The name as kept in 48 characters: copied up to a NUL, the rest NUL-filled.
void request_string(kqiRequestString *s, int32_t parameter, const char name[48]) {
  s->Type = kStringType;
  s->StrucLength = static_cast<int32_t>(sizeof *s);
  s->Parameter = parameter;
  s->CodedCharSetId = 0;
  s->StringLength = 48;
  std::memset(s->String, 0, sizeof s->String);
  std::memcpy(s->String, name, strnlen(name, sizeof s->String));
}

// A system queue of this queue manager, locked and loaded for the duration of one routine.
struct SystemQueue {
  // Use Open, then Close on every path, even when Open fails: a failure after the enquiry leaves
  // the lock held, and only Close gives it back.
  DapContext *context = nullptr;
  FunctionId fid = 0;
  HSHMEMB block = NULL_HSHMEMB;
  // Stays null until the object is found and its handle obtained. Callers test it after a failed
  // Open to tell a queue that could not be reached from one that was found but could not be
  // loaded.
  QHandle *qh = nullptr;
  bool locked = false;
  // Set only after a load made by this Open succeeds, so Close leaves alone a queue that was
  // already loaded when Open found it.
  bool loadedHere = false;

  // The name is NUL-terminated and at most 48 characters long, since it is copied into a 48-byte
  // blank-padded field with no length check. The two callers' names are constants.
  ReturnCode Open(DapContext *ctx, FunctionId f, const char *name) {
    context = ctx;
    fid = f;
    char padded[48];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, name, std::strlen(name));
    ReturnCode rc = apiEnquireObject(context, padded, apiOT_QUEUE, nullptr, &block, apiENQUIRE_OBJECT_LOCK);
    // A wounded object still comes back locked, so this is recorded before the code is turned into
    // the damaged error. With the two lines swapped, Close would not release the lock of a damaged
    // queue.
    locked = rc == 0 || rc == arcW_OBJECT_WOUNDED;
    if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
    if (rc != 0) return rc;
    qh = kqiQHandleAt(block);
    if (qh == nullptr) return kqiUnexpected(fid, 90, xecS_E_INVALID_HSMS);
    KernelLiveQueue *lq = kqiLiveQueue(qh);
    // The Loaded flag is read and changed while the object lock from the enquiry is held, so the
    // test and the load belong together.
    if (lq->Loaded == 0) {
      rc = kqiExpect(fid, 91, apiLoadQueue(context, block), {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED});
      if (rc != 0) return rc;
      lq->Loaded = 1;
      loadedHere = true;
    }
    return 0;
  }
  // Unloaded when loaded here and no path refers to it; unlocked. The worse of rc and what this gives.
  ReturnCode Close(ReturnCode rc) {
    // The unload comes before the unlock, because the path count and the Loaded flag are examined
    // under the object lock. A queue that has gained a path reference stays loaded for its user.
    if (qh != nullptr && loadedHere) {
      KernelLiveQueue *lq = kqiLiveQueue(qh);
      if (lq->PathRefCount == 0) {
        rc = kqiCombineCodes(rc, kqiExpect(fid, 92, apiUnloadQueue(context, block),
                                           {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED}));
        lq->Loaded = 0;
      }
    }
    // The incoming rc is carried through both steps, so a failed put is still reported after a
    // clean unload and unlock. Clearing the flag keeps a repeated call from unlocking twice.
    if (locked) rc = kqiCombineCodes(rc, kqiUnlockQueue(context, fid, 93, block));
    locked = false;
    return rc;
  }
};

// The descriptor of the kernel's command messages for the target queue, in a header of its own.
void prepare_header(DapContext *context, KernelConnection *c, const QHandle *target, MessageHeader *header) {
  // The whole header is cleared first, so fields not set below are zero. The target must be open,
  // as its default priority becomes the message's. One prepared header may serve several puts,
  // provided each gets a new message identifier, as kqiFastnetStartOneChannel arranges.
  std::memset(header, 0, sizeof *header);
  std::memcpy(header->Kernel + kqiMH_EYE_OFFSET, kqiMESSAGE_HEADER_EYE, 4);
  const int32_t version = kqiMESSAGE_HEADER_VERSION;
  std::memcpy(header->Kernel + kqiMH_VERSION_OFFSET, &version, sizeof version);
  KJMD &md = header->MsgDesc;
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = KJMD_VERSION_2;
  md.MsgType = 8;
  md.Expiry = -1;
  md.Encoding = 546;
  md.MsgSeqNumber = 1;
  md.OriginalLength = -1;
  std::memcpy(md.Format, "KJADMIN ", 8);
  std::memset(md.ReplyToQ, ' ', sizeof md.ReplyToQ);
  std::memset(md.ReplyToQMgr, ' ', sizeof md.ReplyToQMgr);
  md.CodedCharSetId = kqiQMgrCCSID();
  md.Priority = target->Attributes.Local.Q.DefaultPriority;
  md.Persistence = 0;
  md.BackoutCount = 0;
  (void)kqiSetContext(c, &md, kqiCONTEXT_QUEUE_MANAGER, NULL_HQC);
  (void)kqiSetMsgID(md.MsgId, context, kqiPMO_NEW_MSG_ID);
  std::memset(md.CorrelId, 0, sizeof md.CorrelId);
}

// The output needs length + 1 bytes, hence the 21 and 49 byte buffers of the caller. Blanks and
// NULs are stripped from the end only: TO.QM2 followed by 14 blanks in a 20-byte field has bytes
// 19 down to 6 cleared, and the scan stops at the 2.
void trimmed(char *out, const char *field, size_t length) {
  std::memcpy(out, field, length);
  out[length] = '\0';
  for (size_t i = length; i > 0 && (out[i - 1] == ' ' || out[i - 1] == '\0'); --i) out[i - 1] = '\0';
}

// Called only when Open failed without obtaining a queue handle. A load failure reaches the caller
// through the return code but does not give this message.
void report_initq_failure(DapContext *context, ReturnCode rc) {
  char text[XTR_NAME_BUFFER] = {};
  xtrFormatRC(text, rc);
  xcsDisplayMessageForSubpool(context->Subpool, lrcE_CHANNELINITQ_OPEN_FAILED, xcsInserts(rc, 0, text),
                              xcsDEST_ERRLOG_2);
}

// The channel name stands at the very start of the channel definition. It is read as a fixed field
// of 20 characters, so it is trimmed before being used as a string.
const char *channel_of(const rfxCLUSTER_Q_MGR *q) { return reinterpret_cast<const char *>(q->ChannelDef); }

void trace_state(FunctionId fid, const rfxCLUSTER_Q_MGR *q) {
  xtrPARMS(fid, 0, "QMName:%.48s ChannelState:%ld", q->Wdr.QMgrName, static_cast<long>(q->Wdr.ChannelState));
}

// Releases every registration the list holds and empties it; the combined failure of the releases.
void empty_start_list(DapContext *context, KernelConnection *c, FunctionId fid) {
  // Only the entries are emptied: the array and its capacity stay with the connection, and the
  // next kqiFastnetAddQmgr fills them again without allocating.
  auto *entries = static_cast<StartListEntry *>(zutFromLocalAddress(c->StartList));
  void *cache = zutFromLocalAddress(c->CacheHandle);
  for (uint32_t i = 0; entries != nullptr && i < c->StartListCount; ++i) {
    kqiReleaseRegistration(context, cache, &entries[i].Registration, fid, 20);
    entries[i] = StartListEntry{};
  }
  c->StartListCount = 0;
}

/*
 * A listed record whose cached object was changed or removed meanwhile: the
 * current record of its channel, put into the entry (registered). The
 * repository manager may be replacing it: two listed records are looked at
 * again after a second, at most ten times.
 */
ReturnCode take_current_record(DapContext *context, KernelConnection *c, StartListEntry *e, uint32_t index) {
  constexpr FunctionId fid = KJFN_kqiFastnetStartChannels;
  CacheHandle *cache = kqiConnectionCache(context, &c->CacheHandle);
  auto *old = static_cast<rfxCLUSTER_Q_MGR *>(zutFromLocalAddress(e->QMgrRecord));
  if (cache == nullptr || old == nullptr) return 0;
  rfxCLUSTER_Q_MGR copy;
  // Copied before the registration is released, because the old record need not stay valid
  // afterwards. The copy supplies the channel name for the query and the data for the dump.
  std::memcpy(&copy, old, sizeof copy);
  kqiReleaseRegistration(context, cache, &e->Registration, fid, 30);
  // From here on the entry names no record unless exactly one current record is found, so the
  // caller's null test passes over it on every other outcome.
  e->QMgrRecord = zutToLocalAddress(nullptr);
  ChannelWorkArea area;
  kqiBuildChannelWorkArea(context, &area);
  constexpr int32_t kMaxItems = 10;
  rfxCLUSTER_Q_MGR *listed[kMaxItems] = {};
  int32_t count = 0, set = 0;
  ReturnCode rc = 0;
  // The query runs at most eleven times (attempts 0 to 10) with ten one-second waits between. The
  // count is set again each time because it goes in as the room in the array and comes back as the
  // number found. The registrations of a pair are released before the next query, so only the last
  // answer's set is held.
  for (int attempt = 0;; ++attempt) {
    count = kMaxItems;
    set = 0;
    rc = rfxQueryCLQMGR(&area, cache, rfxSTATE_LIVE, 0, 3, channel_of(&copy), &count, listed, 0, &set);
    if (rc != 0 || count != 2 || attempt == 10) break;
    kqiReleaseRegistration(context, cache, &set, fid, 31);
    rrxClockSleepMs(1000);
  }
  if (rc == rfxRC_NO_USABLE_DESTINATION) {
    kqiReleaseRegistration(context, cache, &set, fid, 32);
    return lrcW_CHANNEL_NOT_ACTIVATED;
  }
  // The registration passes to the entry here, and empty_start_list releases it later. The other
  // exits release the set themselves.
  if (rc == 0 && count == 1) {
    e->QMgrRecord = zutToLocalAddress(listed[0]);
    e->Registration = set;
    return 0;
  }
  // Reached when the query failed otherwise, found nothing, still found two records after the last
  // attempt, or found three or more. The report shows the old record, and the listed ones only if
  // the query succeeded.
  char title[96];
  std::snprintf(title, sizeof title, "LocalCopyOldQmgr: (i:%d, highwater:%d MaxItems:%d)", static_cast<int>(index),
                static_cast<int>(c->StartListCount), static_cast<int>(count));
  DumpTripletList *dumps = nullptr;
  xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "LocalCopyOldQmgr", &copy, sizeof copy);
  for (int32_t i = 0; rc == 0 && i < count && i < kMaxItems; ++i)
    xcsBuildDumpPtr(&dumps, xcsDUMP_ADD, "pQmgr", listed[i], sizeof(rfxCLUSTER_Q_MGR));
  xcsFFST(kqiCOMPONENT, xtrFID_INDEX(fid), 33, xecF_E_UNEXPECTED_RC, xcsInserts(rc, 0, title), dumps, 0, 0);
  kqiReleaseRegistration(context, cache, &set, fid, 34);
  return krcE_UNEXPECTED_ERROR;
}

}  // namespace

extern "C" ReturnCode kqiFastnetAddQmgr(DapContext *context, KernelConnection *c, void *qmgrRecord) noexcept {
  constexpr FunctionId fid = KJFN_kqiFastnetAddQmgr;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  auto *entries = static_cast<StartListEntry *>(zutFromLocalAddress(c->StartList));
  // Covers both the first use, when there is no array, and a full one. The old array is freed only
  // after its entries are copied, so a failed allocation leaves the list as it was.
  if (entries == nullptr || c->StartListCount >= c->StartListCapacity) {
    const uint32_t capacity = c->StartListCapacity + kqiSTART_LIST_STEP;
    void *grown = nullptr;
    rc = kqiStorageResult(fid, 1,
                          xcsGetMem(kqiCOMPONENT, xtrFID_INDEX(fid), capacity * sizeof(StartListEntry), 0, &grown));
    if (rc == 0) {
      std::memset(grown, 0, capacity * sizeof(StartListEntry));
      if (entries != nullptr) {
        std::memcpy(grown, entries, c->StartListCount * sizeof(StartListEntry));
        xcsFreeMem(kqiCOMPONENT, entries);
      }
      entries = static_cast<StartListEntry *>(grown);
      c->StartList = zutToLocalAddress(entries);
      c->StartListCapacity = capacity;
    }
  }
  // Records are compared by address, so many puts to one queue manager in a unit give one entry
  // and one registration.
  bool listed = false;
  for (uint32_t i = 0; rc == 0 && i < c->StartListCount && !listed; ++i)
    listed = zutFromLocalAddress(entries[i].QMgrRecord) == qmgrRecord;
  if (rc == 0 && !listed) {
    CacheHandle *cache = kqiConnectionCache(context, &c->CacheHandle);
    int32_t set = 0;
    if (cache != nullptr) {
      ChannelWorkArea area;
      kqiBuildChannelWorkArea(context, &area);
      void *objects[1] = {qmgrRecord};
      rc = kqiExpect(fid, 2, rfxRegister(&area, cache, 1, objects, &set));
    }
    if (rc == 0) {
      // The entry is stored and counted only after the registration succeeds. Without a cache it
      // is listed with registration 0.
      entries[c->StartListCount] = StartListEntry{zutToLocalAddress(qmgrRecord), set, 0, 0};
      ++c->StartListCount;
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// The queue must be locked and loaded and the header made by prepare_header. The message and
// correlation identifiers are renewed here, since the caller may pass the same header for each
// channel on its list.
extern "C" ReturnCode kqiFastnetStartOneChannel(DapContext *context, KernelConnection *, HSHMEMB initq,
                                                MessageHeader *header, void *qmgrRecord) noexcept {
  constexpr FunctionId fid = KJFN_kqiFastnetStartOneChannel;
  xtrFNC_ENTRY(fid);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(qmgrRecord);
  (void)kqiSetMsgID(header->MsgDesc.MsgId, context, kqiPMO_NEW_MSG_ID);
  std::memset(header->MsgDesc.CorrelId, 0, sizeof header->MsgDesc.CorrelId);
  ChannelStartRequest request{};
  request.Header = command_header(kqiCMD_START_CLUSTER_CHANNEL, 1);
  request.Type = kStringListType;
  request.StrucLength = 44;
  request.Parameter = kqiPARM_CHANNEL_NAME;
  request.Count = 1;
  request.StringLength = static_cast<int32_t>(sizeof request.ChannelName);
  std::memcpy(request.ChannelName, channel_of(q), sizeof request.ChannelName);
  const void *areas[] = {&request};
  const uint32_t lengths[] = {sizeof request};
  ReturnCode rc =
      apiPutMessage(context, initq, apiPUT_OUTSIDE_UNIT, header, sizeof(MessageHeader), 1, areas, lengths, 0);
  // The priority warning means the message was put, so it counts as success and the channel is
  // marked as starting.
  if (rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM) rc = 0;
  // The channel state is left untouched on failure, so a later put that chooses this queue manager
  // can ask again.
  if (rc != 0) {
    char channel[21], qmgr[49];
    trimmed(channel, channel_of(q), 20);
    trimmed(qmgr, q->Wdr.QMgrName, 48);
    xcsDisplayMessageForSubpool(context->Subpool, lrcE_CHANNEL_NOT_STARTED,
                                xcsInserts(rc, 0, kqiCHANNEL_INITQ, channel, qmgr), xcsDEST_ERRLOG_2);
  } else {
    // No other start is sent for it until the channel initiator reports a new state.
    q->Wdr.ChannelState = kqiCHANNEL_STARTING;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetStartChannels(DapContext *context, KernelConnection *c) noexcept {
  constexpr FunctionId fid = KJFN_kqiFastnetStartChannels;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  // An empty list returns without locking or loading the initiation queue.
  if (c->StartListCount > 0) {
    SystemQueue initq;
    rc = initq.Open(context, fid, kqiCHANNEL_INITQ);
    if (rc != 0 && initq.qh == nullptr) report_initq_failure(context, rc);
    MessageHeader header;
    if (rc == 0) prepare_header(context, c, initq.qh, &header);
    // Passes repeat until one sends nothing. With one idle and one running channel, the first pass
    // sends one start, the second skips the first entry by its flag and the other by its state,
    // and the loop ends.
    for (bool started = rc == 0; started && rc == 0;) {
      started = false;
      // The list is read again after each entry: it may grow meanwhile.
      for (uint32_t i = 0; rc == 0 && i < c->StartListCount; ++i) {
        // Fetched anew for each entry because kqiFastnetAddQmgr may move the array to larger
        // storage, which would leave a kept pointer dangling.
        auto *entries = static_cast<StartListEntry *>(zutFromLocalAddress(c->StartList));
        StartListEntry &e = entries[i];
        if ((e.Flags & kqiSTART_REQUESTED) != 0) continue;
        auto *q = static_cast<rfxCLUSTER_Q_MGR *>(zutFromLocalAddress(e.QMgrRecord));
        // A record the repository manager changed or removed since it was listed is looked up again.
        if (q != nullptr && (std::atomic_ref<uint32_t>(q->State).load(std::memory_order_acquire) & rfxSTATE_GONE) != 0) {
          rc = take_current_record(context, c, &e, i);
          q = static_cast<rfxCLUSTER_Q_MGR *>(zutFromLocalAddress(e.QMgrRecord));
        }
        if (rc != 0 || q == nullptr) continue;
        trace_state(fid, q);
        if (channel_busy(q->Wdr.ChannelState)) continue;
        started = true;
        // Set before the put, so an entry is tried once whatever the result, and the repeated
        // passes cannot loop on it.
        e.Flags |= kqiSTART_REQUESTED;
        rc = kqiFastnetStartOneChannel(context, c, initq.block, &header, q);
      }
    }
    // Both steps run after a failure as well: the queue is unlocked, and the list is emptied even
    // if some starts were not sent.
    rc = initq.Close(rc);
    empty_start_list(context, c, fid);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Discards the list without sending any start, releasing the registrations it holds.
extern "C" void kqiFastnetDropChannels(DapContext *context, KernelConnection *c) noexcept {
  if (c->StartListCount > 0) empty_start_list(context, c, KJFN_kqiFastnetAddQmgr);
}

// Starts a single channel at once, without the connection's list. A null record or a busy channel
// does nothing, and the real outcome appears only in the trace and error log.
extern "C" ReturnCode kqiFastnetStartChannel(DapContext *context, KernelConnection *c, void *qmgrRecord) noexcept {
  constexpr FunctionId fid = KJFN_kqiFastnetStartChannel;
  xtrFNC_ENTRY(fid);
  auto *q = static_cast<rfxCLUSTER_Q_MGR *>(qmgrRecord);
  ReturnCode rc = 0;
  if (q != nullptr) {
    trace_state(fid, q);
    if (!channel_busy(q->Wdr.ChannelState)) {
      SystemQueue initq;
      rc = initq.Open(context, fid, kqiCHANNEL_INITQ);
      if (rc != 0 && initq.qh == nullptr) report_initq_failure(context, rc);
      if (rc == 0) {
        MessageHeader header;
        prepare_header(context, c, initq.qh, &header);
        rc = kqiFastnetStartOneChannel(context, c, initq.block, &header, q);
      }
      rc = initq.Close(rc);
    }
  }
  xtrFNC_EXIT(fid, rc);
  // A channel that cannot be started does not fail the put that chose it.
  return 0;
}

namespace {

// Origin and destination both carry this queue manager's own identifier. The kind parameter is an
// integer and the name parameter a 48-character string; the caller chooses their meaning through
// the parameter numbers.
ReturnCode put_request(DapContext *context, KernelConnection *c, FunctionId fid, int32_t command,
                       int32_t kindParameter, int32_t kindValue, int32_t nameParameter, const char name[48]) {
  const QMgrAttrs *qmgr = kqiQMgrAttributes();
  if (qmgr == nullptr) return kqiUnexpected(fid, 40, xecC_E_NOT_INIT);
  char identifier[48];
  std::memcpy(identifier, qmgr->QMgrUniqueId, sizeof identifier);
  SystemQueue queue;
  ReturnCode rc = queue.Open(context, fid, kqiCLUSTER_COMMAND_QUEUE);
  rc = kqiExpect(fid, 41, rc);
  if (rc == 0) {
    MessageHeader header;
    prepare_header(context, c, queue.qh, &header);
    RepositoryRequest request{};
    request.Header = command_header(command, kRequestParameters);
    request_string(&request.Origin, kParmOriginQMgrId, identifier);
    request_string(&request.Destination, kParmDestQMgrId, identifier);
    request.Kind = KJCFIN{kIntegerType, static_cast<int32_t>(sizeof(KJCFIN)), kindParameter, kindValue};
    request_string(&request.Name, nameParameter, name);
    request.Time = KJCFIN{kIntegerType, static_cast<int32_t>(sizeof(KJCFIN)), kParmTime,
                          static_cast<int32_t>(std::time(nullptr))};
    const void *areas[] = {&request};
    const uint32_t lengths[] = {sizeof request};
    rc = apiPutMessage(context, queue.block, apiPUT_OUTSIDE_UNIT, &header, sizeof header, 1, areas, lengths, 0);
    if (rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM) rc = 0;
    rc = kqiExpect(fid, 42, rc);
  }
  // Also runs when Open failed, to release whatever Open had taken.
  return queue.Close(rc);
}

}  // namespace

extern "C" ReturnCode kqiSubscriptionCommand(DapContext *context, KernelConnection *c, int32_t nameType,
                                             const char name[48]) noexcept {
  constexpr FunctionId fid = KJFN_kqiSubscriptionCommand;
  xtrFNC_ENTRY(fid);
  xtrPARMS(fid, 0, "NameType(%ld) Name(%.48s)", static_cast<long>(nameType), name);
  // Any value other than kqiSUBSCRIBE_QUEUE is handled as a queue manager subscription. The
  // command and the type value are chosen by the same test, so they cannot disagree.
  const bool queue = nameType == kqiSUBSCRIBE_QUEUE;
  const ReturnCode rc = put_request(context, c, fid, queue ? kqiCMD_SUBSCRIBE_QUEUE : kqiCMD_SUBSCRIBE_QMGR,
                                    kParmNameType, queue ? kTypeValueQueue : kTypeValueQMgr, kParmSubscribedName,
                                    name);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiSetRefreshBit(DapContext *context, KernelConnection *c, const char name[48],
                                       uint32_t kind) noexcept {
  constexpr FunctionId fid = KJFN_kqiSetRefreshBit;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  // A connection without a cache is connected first, and the handle is kept for later calls even
  // if the put then fails. No request is written if connecting fails: 2071 becomes the storage
  // error, any other code the damaged-object error.
  if (zutFromLocalAddress(c->CacheHandle) == nullptr) {
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context, &area);
    CacheHandle *cache = nullptr;
    const ReturnCode connected = rfxConnectCache(&area, &cache, 0);
    if (connected == 0)
      c->CacheHandle = zutToLocalAddress(cache);
    else
      rc = connected == 2071 ? krcE_STORAGE_NOT_AVAILABLE : krcE_OBJECT_DAMAGED;
  }
  if (rc == 0)
    rc = put_request(context, c, fid, kqiCMD_REFRESH, kParmRefreshKind, static_cast<int32_t>(kind), kParmRefreshName,
                     name);
  xtrFNC_EXIT(fid, rc);
  return rc;
}
