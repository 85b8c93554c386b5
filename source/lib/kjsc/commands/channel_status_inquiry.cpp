/*
 * Inquire Channel Status: one attribute reply per matching channel instance,
 * either its current status (an entry of the queue manager's status table)
 * or its saved status (a record of the synchronisation file).
 *
 * Every reply is built from one record of 30 fields laid out back to back
 * (kFields); each kind of instance returns a subset of them, so a receiver's
 * saved record never shows counters it does not keep, and a server-connection
 * channel shows no batch, sequence or retry fields.
 *
 * The status table's entry copy carries, behind the first 376 bytes of the
 * channel's synchronisation record, the record's counters in the record's own
 * order (last-message time, messages, bytes sent and received, batches, start
 * time, buffers sent and received, long and short retries, state); a saved
 * record keeps the same 41 bytes at offset 376. Both are read through
 * SyncCounters below.
 *
 * Process-private, no locks of its own: the table copies an entry
 * consistently for us, and the synchronisation file is read under its mutex
 * by the channel library.
 */
#include <cstdio>
#include <cstring>
#include <iterator>

#include "channel_conventions.h"
#include "ffst.h"
#include "trace.h"

namespace {

constexpr int32_t kInquireStatus = KJCMD_INQUIRE_CHANNEL_STATUS;
constexpr int32_t kXmitQ = 3505, kConnection = 3506, kInstanceType = 1523, kAttrList = 1524;
constexpr int32_t kCurrent = 1011, kSaved = 1012;
constexpr int32_t kChannelStatus = 1527;
constexpr int32_t kXmitQLength = 48, kConnectionLength = 264;
constexpr int32_t kKeyAttributes = 5;
constexpr int32_t kMaxRequested = 24;  // of an explicit list, beside the key attributes
constexpr int32_t kSyncReadLength = 456;

// Which kind of instance returns a field: one character each for current, current server-connection,
// saved and saved server-connection.
struct Field {
  int32_t Id;
  int32_t Width;
  const char *Kinds;
};

constexpr Field kFields[] = {
    {3501, 20, "xxxx"},  {3505, 48, "xxxx"}, {3506, 264, "xxxx"}, {1523, 4, "xxxx"}, {1511, 4, "xxxx"},
    {1528, 4, "x.x."},   {1529, 4, "x.x."},  {3531, 16, "x.x."},  {1531, 4, "x.x."}, {1532, 4, "x.x."},
    {3532, 16, "x.x."},  {1527, 4, "xxxx"},  {3524, 8, "xx.."},   {3525, 12, "xx.."}, {1534, 4, "xx.."},
    {1535, 4, "xx.."},   {1536, 4, "xx.."},  {1537, 4, "x..."},   {1502, 4, "x..."}, {1563, 4, "xx.."},
    {1562, 4, "x..."},   {3528, 8, "xx.."},  {3529, 12, "xx.."},  {1538, 4, "xx.."}, {1539, 4, "xx.."},
    {1540, 4, "x..."},   {1541, 4, "x..."},  {3530, 28, "xx.."},  {1542, 4, "xx.."}, {1543, 4, "xx.."},
};
constexpr int32_t kFieldCount = static_cast<int32_t>(std::size(kFields));
static_assert(kFieldCount == 30, "the status reply record has 30 fields");

constexpr int32_t RecordLength() {
  int32_t n = 0;
  for (const Field &f : kFields) n += f.Width;
  return n;
}
constexpr int32_t kRecordLength = RecordLength();
static_assert(kRecordLength == 512, "the fields of the status reply record, back to back");

constexpr bool KeyAttributesFirst() {
  return kFields[0].Id == KJCACH_CHANNEL_NAME && kFields[1].Id == kXmitQ && kFields[2].Id == kConnection &&
         kFields[3].Id == kInstanceType && kFields[4].Id == KJIACH_CHANNEL_TYPE;
}
static_assert(KeyAttributesFirst(), "the key attributes are the record's first five fields");

// The selectors a request may list: the 30 field identifiers.
struct Selectors {
  int32_t ids[kFieldCount];
  constexpr Selectors() : ids() {
    for (int32_t i = 0; i < kFieldCount; ++i) ids[i] = kFields[i].Id;
  }
};
constexpr Selectors kSelectors;

// The column of an instance kind in kFields' Kinds.
int32_t KindColumn(bool saved, int32_t channelType) {
  return (saved ? 2 : 0) + (channelType == rrxCT_SVRCONN ? 1 : 0);
}

// The counters that follow the first 376 bytes of a synchronisation record, in the entry as in a saved record.
struct SyncCounters {
  int32_t LastMessageTime;
  uint32_t Messages;
  uint32_t BytesSent;
  uint32_t BytesReceived;
  uint32_t Batches;
  int32_t StartTime;
  uint32_t BuffersSent;
  uint32_t BuffersReceived;
  int32_t LongRetriesLeft;
  int32_t ShortRetriesLeft;
  uint8_t State;
};
static_assert(offsetof(SyncCounters, State) == 40, "41 bytes of counters");
static_assert(offsetof(ChannelStatus, LastActivityTime) == offsetof(ChannelStatus, Sync) + rrxSYNC_STATUS_LENGTH &&
                  offsetof(ChannelStatus, Statistics1) ==
                      offsetof(ChannelStatus, Sync) + rrxSYNC_STATUS_LENGTH + offsetof(SyncCounters, Messages) &&
                  offsetof(ChannelStatus, StateTime) ==
                      offsetof(ChannelStatus, Sync) + rrxSYNC_STATUS_LENGTH + offsetof(SyncCounters, StartTime) &&
                  offsetof(ChannelStatus, Statistics2) ==
                      offsetof(ChannelStatus, Sync) + rrxSYNC_STATUS_LENGTH + offsetof(SyncCounters, BuffersSent) &&
                  offsetof(ChannelStatus, LongRetriesLeft) ==
                      offsetof(ChannelStatus, Sync) + rrxSYNC_STATUS_LENGTH + offsetof(SyncCounters, LongRetriesLeft) &&
                  offsetof(ChannelStatus, SavedState) ==
                      offsetof(ChannelStatus, Sync) + rrxSYNC_STATUS_LENGTH + offsetof(SyncCounters, State),
              "the entry keeps the synchronisation record's counters in the record's order");
static_assert(offsetof(ChannelSyncRecord, StatusCounters) == rrxSYNC_STATUS_LENGTH &&
                  sizeof(ChannelSyncRecord::StatusCounters) >= sizeof(SyncCounters),
              "a saved record keeps them at the same place");

SyncCounters CountersOf(const ChannelStatus &s) {
  SyncCounters c;
  std::memcpy(&c, reinterpret_cast<const char *>(&s) + offsetof(ChannelStatus, LastActivityTime), sizeof c);
  return c;
}

SyncCounters CountersOf(const ChannelSyncRecord &r) {
  SyncCounters c;
  std::memcpy(&c, r.StatusCounters, sizeof c);
  return c;
}

// The public channel status of a state byte; a current instance in state 5 still stops while its agent runs.
int32_t StatusValue(uint8_t state, bool current, bool agentRuns) {
  switch (state) {
    case rrxCS_INACTIVE: return 6;
    case rrxCS_BINDING: return 1;
    case rrxCS_RUNNING: return 3;
    case rrxCS_STOPPING: return 4;
    case rrxCS_RETRYING: return 5;
    case rrxCS_STOPPED: return current && agentRuns ? 4 : 6;
    case rrxCS_REQUESTING: return 7;
    case rrxCS_STARTING: return 2;
    case rrxCS_PAUSED: return 8;
    case rrxCS_INITIALIZING: return 13;
    case rrxCS_RESTART: return 2;
    case rrxCS_ENDED: return 0;
    default: return state;
  }
}

// The reply record being filled: each field by its identifier.
class StatusRecord {
 public:
  StatusRecord() { std::memset(bytes_, 0, sizeof bytes_); }
  const char *bytes() const { return bytes_; }
  void Int(int32_t id, int32_t v) { std::memcpy(At(id), &v, 4); }
  void Text(int32_t id, const char *text, int32_t n) {
    char *to = At(id);
    const int32_t width = WidthOf(id);
    std::memcpy(to, text, static_cast<size_t>(n < width ? n : width));
  }
  // Two upper-case hexadecimal digits per byte.
  void Hex(int32_t id, const uint8_t luwid[8]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[16];
    for (int i = 0; i < 8; ++i) {
      text[2 * i] = kDigits[luwid[i] >> 4];
      text[2 * i + 1] = kDigits[luwid[i] & 0xF];
    }
    Text(id, text, 16);
  }
  // A time stamp as time and date; unset (0) as 8 blanks and one blank when blankWhenUnset.
  void Stamp(int32_t timeId, int32_t dateId, int32_t stamp, bool blankWhenUnset) {
    char time[8], date[12];
    if (stamp == 0 && blankWhenUnset) {
      std::memset(time, ' ', sizeof time);
      Text(timeId, time, 8);
      Text(dateId, " ", 1);
      return;
    }
    const int64_t seconds = stamp;
    FormatTimeAndDate(&seconds, time, date);
    Text(timeId, time, 8);
    Text(dateId, date, 12);
  }

 private:
  static int32_t WidthOf(int32_t id) {
    for (const Field &f : kFields)
      if (f.Id == id) return f.Width;
    return 0;
  }
  char *At(int32_t id) {
    int32_t at = 0;
    for (const Field &f : kFields) {
      if (f.Id == id) return bytes_ + at;
      at += f.Width;
    }
    return bytes_;  // not reached: every caller names a field
  }
  char bytes_[kRecordLength];
};

// The fields both kinds take from the synchronisation record's sequence part.
void FillSequence(StatusRecord *rec, const ChannelSyncRecord &sync) {
  rec->Int(1528, sync.Indoubt == 'Y' ? 1 : 0);
  rec->Int(1529, static_cast<int32_t>(sync.CommittedSequence));
  rec->Hex(3531, sync.CommittedLuwid);
  rec->Int(1531, static_cast<int32_t>(sync.MessageCount));
  rec->Int(1532, static_cast<int32_t>(sync.CurrentSequence));
  rec->Hex(3532, sync.CurrentLuwid);
}

void FillCurrent(StatusRecord *rec, const ChannelStatus &s) {
  const ChannelDefinitionRecord &d = s.Definition;
  ChannelSyncRecord sync;
  std::memset(&sync, 0, sizeof sync);
  std::memcpy(&sync, s.Sync, sizeof s.Sync);
  const SyncCounters c = CountersOf(s);
  rec->Text(KJCACH_CHANNEL_NAME, d.ChannelName, pcm::kChannelNameLength);
  rec->Text(kXmitQ, d.XmitQName, kXmitQLength);
  rec->Text(kConnection, d.ConnectionName, kConnectionLength);
  rec->Int(kInstanceType, kCurrent);
  rec->Int(KJIACH_CHANNEL_TYPE, d.ChannelType);
  FillSequence(rec, sync);
  rec->Int(kChannelStatus, StatusValue(s.State, true, s.Active != 0));
  rec->Stamp(3524, 3525, c.LastMessageTime, true);
  rec->Int(1534, static_cast<int32_t>(c.Messages));
  rec->Int(1535, static_cast<int32_t>(c.BytesSent));
  rec->Int(1536, static_cast<int32_t>(c.BytesReceived));
  rec->Int(1537, static_cast<int32_t>(c.Batches));
  rec->Int(1502, d.BatchSize);
  rec->Int(1563, d.HeartbeatInterval);
  rec->Int(1562, d.NonPersistentMsgSpeed);
  rec->Stamp(3528, 3529, c.StartTime, false);
  rec->Int(1538, static_cast<int32_t>(c.BuffersSent));
  rec->Int(1539, static_cast<int32_t>(c.BuffersReceived));
  rec->Int(1540, c.LongRetriesLeft);
  rec->Int(1541, c.ShortRetriesLeft);
  char job[29];
  std::snprintf(job, sizeof job, "%08X%08X            ", static_cast<uint32_t>(s.OwnerProcess),
                static_cast<uint32_t>(s.OwnerThread));
  rec->Text(3530, job, 28);
  rec->Int(1542, s.Active != 0 ? 3 : 0);
  rec->Int(1543, s.StopRequested != 0 ? 1 : 0);
}

void FillSaved(StatusRecord *rec, const ChannelSyncRecord &r) {
  rec->Text(KJCACH_CHANNEL_NAME, r.ChannelName, pcm::kChannelNameLength);
  rec->Text(kXmitQ, r.XmitQName, kXmitQLength);
  rec->Text(kConnection, r.RemoteName, kConnectionLength);
  rec->Int(kInstanceType, kSaved);
  rec->Int(KJIACH_CHANNEL_TYPE, r.ChannelType);
  FillSequence(rec, r);
  rec->Int(kChannelStatus, StatusValue(CountersOf(r).State, false, false));
}

// The request: the name and how it matches, the filters, the instance type, the attributes to return.
struct StatusQuery {
  char name[pcm::kChannelNameLength];
  int32_t matchLength = pcm::kChannelNameLength;
  bool generic = false;
  char xmitq[kXmitQLength];
  bool xmitqGiven = false;
  char connection[kConnectionLength];
  bool connectionGiven = false;
  int32_t instanceType = kCurrent;
  int32_t wantedCount = 0;  // 0 with wantedAll false: the key attributes and the status
  bool wantedAll = false;
  int32_t wanted[kKeyAttributes + kMaxRequested + 1];

  bool Matches(const char channel[20], const char queue[48], const char partner[264]) const {
    if (std::memcmp(channel, name, static_cast<size_t>(matchLength)) != 0) return false;
    if (!generic && matchLength != pcm::kChannelNameLength) return false;
    if (xmitqGiven && std::memcmp(queue, xmitq, kXmitQLength) != 0) return false;
    return !connectionGiven || std::memcmp(partner, connection, kConnectionLength) == 0;
  }
};

// Which attributes a reply carries: the key ones always; all, the listed ones, or the status.
void ChooseAttributes(StatusQuery *q, bool listGiven, int32_t count, const int32_t *list, uint32_t flags) {
  q->wantedAll = (listGiven && list == kSelectors.ids) || (!listGiven && (flags & pcmFLAG_SERVER_4) != 0);
  if (q->wantedAll) return;
  int32_t n = 0;
  for (int32_t i = 0; i < kKeyAttributes; ++i) q->wanted[n++] = kFields[i].Id;
  bool status = !listGiven || count < 6;
  for (int32_t i = 0; listGiven && i < count; ++i) {
    if (i < kMaxRequested) q->wanted[n++] = list[i];
    status = status || list[i] == kChannelStatus;
  }
  if (status) q->wanted[n++] = kChannelStatus;
  q->wantedCount = n;
}

// Probes: the name's 1 to 4, a list longer than the selectors 5, more filters than there are 6.
void UnpackQuery(pcm::Request &r, StatusQuery *q) {
  PcfCommandContext *context = r.context();
  pcm::UnpackGenericChannelName(r, q->name, &q->matchLength, &q->generic, 1);
  std::memset(q->xmitq, ' ', sizeof q->xmitq);
  std::memset(q->connection, ' ', sizeof q->connection);
  bool listGiven = false;
  int32_t listCount = 0, filters = 0;
  const int32_t *list = nullptr;
  for (int32_t i = 1; r.ok() && i < r.parameterCount() && r.remaining >= 8; ++i) {
    int32_t kind = 0;
    std::memcpy(&kind, r.cursor, 4);
    if (kind == KJCFT_INTEGER_LIST && !listGiven) {
      int32_t cc = 0, rs = 0;
      pcmUnpackIntList(context, &r.remaining, &r.cursor, KJIACF_ALL, kAttrList, kFieldCount, kSelectors.ids,
                       &listCount, &list, &cc, &rs);
      if (cc != KJCC_OK)
        r.Failed();
      else if (listCount > kFieldCount)
        r.Internal(5, static_cast<uint32_t>(listCount));
      listGiven = true;
      continue;
    }
    if (kind == KJCFT_INTEGER_LIST) break;  // a second list is left over
    const int32_t ids[] = {kXmitQ, kConnection, kInstanceType};
    const int32_t lengths[] = {kXmitQLength, kConnectionLength, 0};
    char strings[kXmitQLength + kConnectionLength];
    int32_t seen[1] = {0}, ints[1] = {0}, seenCount = 0, intCount = 0, bytes = sizeof strings;
    r.Unpack(1, 3, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, strings);
    if (!r.ok()) break;
    if (++filters > 3) {
      r.Internal(6, static_cast<uint32_t>(filters));
      break;
    }
    if (seen[0] == kXmitQ) {
      std::memset(q->xmitq, ' ', sizeof q->xmitq);
      std::memcpy(q->xmitq, strings, static_cast<size_t>(bytes < kXmitQLength ? bytes : kXmitQLength));
      q->xmitqGiven = true;
    } else if (seen[0] == kConnection) {
      std::memset(q->connection, ' ', sizeof q->connection);
      std::memcpy(q->connection, strings, static_cast<size_t>(bytes < kConnectionLength ? bytes : kConnectionLength));
      q->connectionGiven = true;
    } else {
      q->instanceType = ints[0];
    }
  }
  if (r.ok() && q->instanceType != kCurrent && q->instanceType != kSaved)
    r.Error(KJRCCF_CHL_INST_TYPE_ERROR, KJIACF_PARAMETER_ID, kInstanceType);
  if (r.ok()) ChooseAttributes(q, listGiven, listCount, list, context->Flags);
}

// The replies of the matching instances: each put when the next one is found, the last marked when it ends.
class Replies {
 public:
  Replies(PcfCommandContext *context, pcm::Request &r, const StatusQuery &q) : context_(context), r_(r), q_(q) {}

  // The reply of one instance, the one before it put first.
  void Add(const StatusRecord &rec, bool saved, int32_t channelType) {
    if (!PutPending(KJCFC_NOT_LAST)) return;
    const int32_t column = KindColumn(saved, channelType);
    int32_t layout[kFieldCount], widths[kFieldCount];
    for (int32_t i = 0; i < kFieldCount; ++i) {
      layout[i] = kFields[i].Kinds[column] == 'x' ? kFields[i].Id : 0;
      widths[i] = kFields[i].Width;
    }
    KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context_->Command, context_->MsgSeqNumber,
            KJCFC_NOT_LAST, 0, 0, 0};
    int32_t size = KJCFH_STRUC_LENGTH;
    char *out = context_->pReplyBuffer;
    pcmBuildMsgParms(kFieldCount, layout, widths, q_.wantedAll ? 0 : q_.wantedCount, q_.wantedAll ? nullptr : q_.wanted,
                     kInquireStatus, rec.bytes(), &h.ParameterCount, &size, out + KJCFH_STRUC_LENGTH);
    std::memcpy(out, &h, sizeof h);
    pendingSize_ = size;
    ++matched_;
  }

  // The end of the walk: none matched is 3065; else the last reply, marked.
  void Finish() {
    if (!r_.ok()) return;
    if (matched_ == 0) {
      r_.Error(KJRCCF_CHL_STATUS_NOT_FOUND);
      return;
    }
    ++context_->MsgSeqNumber;
    PutPending(KJCFC_LAST);
    ++context_->MsgSeqNumber;
  }

 private:
  bool PutPending(int32_t control) {
    if (pendingSize_ == 0) return true;
    auto *h = reinterpret_cast<KJCFH *>(context_->pReplyBuffer);
    h->Control = control;
    int32_t cc = 0, rs = 0;
    pcmSendReplyMsg(context_, pendingSize_, context_->pReplyBuffer, &cc, &rs);
    pendingSize_ = 0;
    if (control == KJCFC_NOT_LAST) ++context_->MsgSeqNumber;
    if (cc != KJCC_OK) r_.Error(rs);
    return cc == KJCC_OK;
  }

  PcfCommandContext *context_;
  pcm::Request &r_;
  const StatusQuery &q_;
  int32_t pendingSize_ = 0;
  int32_t matched_ = 0;
};

// The current status: the table's entries in table order.
void WalkCurrent(pcm::ChannelCall &call, pcm::Request &r, const StatusQuery &q, Replies *replies) {
  if (const ReturnCode rc = rrxAccessStatusTable(0, call.wa()); rc != 0) {
    call.Failure(r, rc, rc == rrcE_NOT_FOUND ? KJRCCF_CHL_STATUS_NOT_FOUND : 0);
    return;
  }
  // What the visitor answers when a reply could not be added: the walk ends there, the request has failed.
  constexpr ReturnCode kRequestFailed = 1;
  struct Walk {
    pcm::Request &r;
    const StatusQuery &q;
    Replies *replies;
  } walk{r, q, replies};
  const ReturnCode rc = rrxWalkStatusTable(
      call.wa(),
      [](const ChannelStatus *s, void *context) -> ReturnCode {
        auto *w = static_cast<Walk *>(context);
        const ChannelDefinitionRecord &d = s->Definition;
        if (!w->q.Matches(d.ChannelName, d.XmitQName, d.ConnectionName)) return 0;
        StatusRecord rec;
        FillCurrent(&rec, *s);
        w->replies->Add(rec, false, d.ChannelType);
        return w->r.ok() ? 0 : kRequestFailed;
      },
      &walk);
  if (rc != rrcE_NOT_FOUND && rc != KJRC_CONNECTION_BROKEN && rc != kRequestFailed) call.Failure(r, rc);
  (void)rrxReleaseStatusTable(call.wa());
}

// The saved status: the synchronisation file's records in key order.
void WalkSaved(pcm::ChannelCall &call, pcm::Request &r, const StatusQuery &q, Replies *replies) {
  if (const ReturnCode rc = rrxAccessStatusTable(1, call.wa()); rc != 0) {
    call.Failure(r, rc);
    return;
  }
  HCHLFILE file = nullptr;
  if (const ReturnCode rc = rrxOpenSync(1, 0, &file, call.wa()); rc != 0) {
    call.Failure(r, rc, rc == rrcE_FILE_NOT_FOUND ? KJRCCF_CHL_STATUS_NOT_FOUND : 0);
    return;
  }
  // The record is its own position: its first bytes are the key and pad number the next read starts behind.
  alignas(8) char buffer[kSyncReadLength];
  std::memset(buffer, ' ', rrxSYNC_KEY_LENGTH);
  std::memset(buffer + rrxSYNC_KEY_LENGTH, 0, sizeof buffer - rrxSYNC_KEY_LENGTH);
  while (r.ok()) {
    uint16_t got = kSyncReadLength;
    const ReturnCode rc = rrxReadSync(file, 1, rrxSYNC_KEY_RECORD_LENGTH, buffer, nullptr, 0, &got, buffer, call.wa());
    if (rc == rrcE_NOT_FOUND) break;
    if (rc != 0 && rc != rrcW_TRUNCATED) {
      call.Failure(r, rc);
      break;
    }
    ChannelSyncRecord record;
    std::memcpy(&record, buffer, sizeof record);
    if (record.RemoteName[0] == ' ') continue;
    if (!q.Matches(record.ChannelName, record.XmitQName, record.RemoteName)) continue;
    StatusRecord rec;
    FillSaved(&rec, record);
    replies->Add(rec, true, record.ChannelType);
  }
  (void)rrxCloseSync(file, call.wa());
}

static_assert(sizeof(ChannelSyncRecord) == kSyncReadLength, "a whole record is read");

}  // namespace

extern "C" int32_t pcmInquireChannelStatus(PcfCommandContext *context, int32_t length, KJCFH *request,
                                           int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmInquireChannelStatus;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  StatusQuery q;
  r.CheckCount(1, 5);
  if (r.ok()) UnpackQuery(r, &q);
  r.CheckNothingLeft();
  Replies replies(context, r, q);
  if (r.ok()) {
    if (q.instanceType == kCurrent)
      WalkCurrent(call, r, q, &replies);
    else
      WalkSaved(call, r, q, &replies);
  }
  replies.Finish();
  const int32_t rv = r.Finish(compCode, reason, 1);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}
