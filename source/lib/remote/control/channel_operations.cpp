/*
 * Ping, reset, resolve and delete of a channel (channel_operations.h).
 *
 * Locks: the status table's lock (resolve, delete) for the whole run, then
 * the definition mutex inside the file calls. A crash in the middle leaves
 * either the record still in doubt (the queue manager's prepared unit of work
 * decides it at the next resolve) or a definition whose status and records
 * are already gone, which a repeated delete removes.
 *
 * A ping runs a session of its own under a status entry without an active
 * slot; it changes no file and leaves nothing behind but the entry's counts.
 *
 * A cluster sender is pinged from the cluster cache's record of it
 * (control/cluster_channel.h), also where the file lacks it. Left out: the
 * reset of a channel known only to the cache (its command 1007 to the
 * repository manager) still reports it as not found.
 */
#include "control/channel_operations.h"
#include "control/cluster_channel.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "conversations/conversations.h"
#include "conversion/segment_conversion.h"
#include "definitions/channel_definitions.h"
#include "exits/channel_exits.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "private_storage.h"
#include "saved_status/saved_channel_status.h"
#include "segments/transmission_segments.h"
#include "session/batch_confirmation.h"
#include "session/caller_agent.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"
#include "trace.h"

extern "C" void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;

namespace {

constexpr uint16_t kComponent = 20;
constexpr int32_t kAlreadyConnected = 2002;
constexpr size_t kSyncBufferLength = 25000;
constexpr int32_t kNoMessage = 2033;
constexpr int32_t kTruncated = 2079;
constexpr int32_t kHandleNotValid = 2019;
constexpr int32_t kObjectChanged = 2041;
constexpr int32_t kXmitOpenCluster = 0x287A;
constexpr int32_t kXmitOpen = 0x2874;
constexpr int32_t kGetIndoubt = 0x2042;

ReturnCode record(ChannelWorkArea *wa, ReturnCode rc, int32_t n1, int32_t n2, const char *t1, int32_t l1,
                  const char *t2 = nullptr, int32_t l2 = 0) {
  rrxError(&wa->Error, rc, n1, n2, t1 != nullptr ? l1 : 0, t1, t2 != nullptr ? l2 : 0, t2, 0, nullptr);
  return wa->Error.Code != 0 ? static_cast<ReturnCode>(wa->Error.Code) : rc;
}

// The connection an operation needs, made here when the work area has none and ended again.
class Connection {
 public:
  explicit Connection(ChannelWorkArea *wa) : wa_(wa) {}
  ~Connection() {
    if (!made_) return;
    KJHCONN hconn = wa_->Hconn;
    int32_t cc = 0, rs = 0;
    KJDISC(&hconn, &cc, &rs);
    wa_->Hconn = -1;
  }
  ReturnCode Open() {
    if (wa_->Hconn != -1) return 0;
    KJHCONN hconn = KJHC_UNUSABLE_HCONN;
    int32_t cc = 0, rs = 0;
    char qm[49] = {};
    std::memcpy(qm, wa_->QMgrName, 48);
    zrtKJCONN(qm, &hconn, &cc, &rs);
    if (cc == KJCC_FAILED) return record(wa_, rrcE_KJCONN_FAILED, rs, 0, wa_->QMgrName, 48);
    wa_->Hconn = hconn;
    made_ = rs != kAlreadyConnected;
    return 0;
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

 private:
  ChannelWorkArea *wa_;
  bool made_ = false;
};

struct DefinitionFree {
  void operator()(ChannelDefinitionRecord *d) const { xcsFreeMem(kComponent, d); }
};
using Definition = std::unique_ptr<ChannelDefinitionRecord, DefinitionFree>;

class DefinitionFile {
 public:
  explicit DefinitionFile(ChannelWorkArea *wa) : wa_(wa) {}
  ~DefinitionFile() {
    if (file_ != nullptr) (void)rrxCloseChannelDef(file_, wa_);
  }
  ReturnCode Open(int32_t mode, const char *table) { return rrxOpenChannelDef(mode, 0, table, &file_, wa_); }
  // The channel's definition; a failed read is no error of its own: not found.
  ReturnCode Find(const char name[20], Definition *out) {
    ChannelDefinitionRecord *d = nullptr;
    const ReturnCode rc = rriGetChannelDef(file_, name, 0, nullptr, &d, wa_);
    out->reset(rc == 0 ? d : nullptr);
    if (rc == 0) return 0;
    if (d != nullptr) xcsFreeMem(kComponent, d);
    rrxInitErrorRecord(&wa_->Error);
    return record(wa_, rrcE_CHANNEL_NOT_FOUND, 0, 0, name, rrxCHANNEL_NAME_LENGTH);
  }
  ChannelDefFile *get() const { return file_; }
  DefinitionFile(const DefinitionFile &) = delete;
  DefinitionFile &operator=(const DefinitionFile &) = delete;

 private:
  ChannelWorkArea *wa_;
  ChannelDefFile *file_ = nullptr;
};

class TableLock {
 public:
  explicit TableLock(ChannelWorkArea *wa) : wa_(wa) {}
  ~TableLock() {
    if (locked_) rriUnlockStatusTable(wa_);
    if (attachedHere_) (void)rrxReleaseStatusTable(wa_);
  }
  ReturnCode Take() {
    attachedHere_ = wa_->StatusTable == nullptr;
    if (rrxAccessStatusTable(1, wa_) != 0 || rriLockStatusTable(wa_) != 0)
      return record(wa_, rrcE_STATUS_TABLE_ERROR, 0, 0, nullptr, 0);
    locked_ = true;
    return 0;
  }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

 private:
  ChannelWorkArea *wa_;
  bool locked_ = false;
  bool attachedHere_ = false;
};

class SyncStore {
 public:
  explicit SyncStore(ChannelWorkArea *wa) : wa_(wa) {}
  ~SyncStore() {
    if (file_ != nullptr) (void)rrxCloseSync(file_, wa_);
  }
  ReturnCode Open() { return rrxOpenSync(rrxSYNC_OPEN_UPDATE, 0, &file_, wa_); }
  HCHLFILE get() const { return file_; }
  SyncStore(const SyncStore &) = delete;
  SyncStore &operator=(const SyncStore &) = delete;

 private:
  ChannelWorkArea *wa_;
  HCHLFILE file_ = nullptr;
};

// The next synchronisation record in key order behind the key area: 0, rrcE_NOT_FOUND at the end
// (the record cleared), or the store's failure. A record cut to the buffer counts as read.
ReturnCode next_record(HCHLFILE sync, SyncKeyRecord *area, const char *filter, uint16_t capacity, void *record,
                       ChannelWorkArea *wa) {
  uint16_t length = capacity;
  const ReturnCode rc = rrxReadSync(sync, 1, sizeof *area, area, filter, 1, &length, record, wa);
  if (rc != rrcW_TRUNCATED && rc != rrcE_NOT_FOUND) return rc;
  rrxInitErrorRecord(&wa->Error);
  return rc == rrcW_TRUNCATED ? 0 : rc;
}

bool sending_type(int32_t type) { return type == rrxCT_SENDER || type == rrxCT_SERVER || type == rrxCT_CLUSSDR; }

bool same_channel(const ChannelSyncRecord &r, const char name[20]) {
  return std::memcmp(r.ChannelName, name, rrxCHANNEL_NAME_LENGTH) == 0;
}

// The batch's messages, still on the transmission queue of a record brought over from the older
// store, are taken off under the unit of work the resolve commits.
ReturnCode remove_batch(ChannelWorkArea *wa, const ChannelDefinitionRecord &d, const ChannelSyncRecord &r) {
  KJOD od = {};
  std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_1;
  od.ObjectType = KJOT_Q;
  std::memcpy(od.ObjectName, d.XmitQName, 48);
  std::memcpy(od.ObjectQMgrName, wa->QMgrName, 48);
  const int32_t options = d.ChannelType == rrxCT_CLUSSDR ? kXmitOpenCluster : kXmitOpen;
  KJHOBJ queue = 0;
  int32_t cc = 0, rs = 0;
  auto open = [&] {
    KJOPEN(wa->Hconn, &od, options, &queue, &cc, &rs);
    return cc == KJCC_FAILED ? record(wa, rrcE_KJOPEN_FAILED, rs, 0, d.XmitQName, 48, wa->QMgrName, 48) : 0;
  };
  ReturnCode rc = open();
  const uint8_t *ids = r.MsgIdList;
  for (uint32_t i = 0; rc == 0 && i < r.MessageCount; ++i) {
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.MsgId, ids + i * sizeof md.MsgId, sizeof md.MsgId);
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = kGetIndoubt;
    int32_t dataLength = 0;
    KJGET(wa->Hconn, queue, &md, &gmo, 0, nullptr, &dataLength, &cc, &rs);
    if (cc == KJCC_OK || rs == kTruncated || rs == kNoMessage) continue;
    if (rs == kHandleNotValid || rs == kObjectChanged) {
      rc = open();
      continue;
    }
    rc = record(wa, rrcE_KJGET_FAILED, rs, 0, d.XmitQName, 48, wa->QMgrName, 48);
  }
  int32_t ccClose = 0, rsClose = 0;
  if (queue != 0) KJCLOSE(wa->Hconn, &queue, KJCO_NONE, &ccClose, &rsClose);
  return rc;
}

// ---- ping ----

// The segment as the partner gets it: converted when the session converts, then through the send exit.
// *segment may become the exit's buffer; *length is what goes.
ReturnCode ping_out(ChannelWorkArea *wa, ChannelConversionState *conv, uint32_t capacity, uint8_t **segment,
                    uint32_t *length) {
  ChannelSession *s = wa->Session;
  if (s->Converts != 0) {
    uint8_t order = 0;
    uint32_t ccsid = 0;
    if (rriConvert(wa, conv, *segment, *length, s->PartnerByteOrder, s->PartnerCcsid, &order, &ccsid) != 0)
      return wa->Error.Code != 0 ? static_cast<ReturnCode>(wa->Error.Code) : rrcE_PROTOCOL_ERROR;
  }
  if (wa->Exits != nullptr) {
    auto n = static_cast<int32_t>(*length);
    if (rriCallSndExit(wa, static_cast<int32_t>(capacity), &n, segment) != 0) return wa->Error.Code;
    *length = static_cast<uint32_t>(n);
  }
  int32_t failed = 0;
  if (ccxSend(s->Conv, *length, *segment, &failed) != 0) {
    s->ConversationFailed = failed;
    rriCommsError(wa, 0);
    return wa->Error.Code;
  }
  rriCountSent(s->StatusEntry, *length, 0);
  return 0;
}

// The partner's answer, through the receive exit and converted to this side's byte order and CCSID.
// *answer is the conversation's buffer (freed by the caller with ccxFreeMem), *data what to read.
ReturnCode ping_in(ChannelWorkArea *wa, ChannelConversionState *conv, uint8_t **answer, uint8_t **data,
                   uint32_t *length) {
  ChannelSession *s = wa->Session;
  int32_t failed = 0;
  if (ccxReceive(s->Conv, length, answer, &failed) != 0) {
    *answer = nullptr;
    s->ConversationFailed = failed;
    rriCommsError(wa, 0);
    return wa->Error.Code;
  }
  rriCountReceived(s->StatusEntry, *length);
  *data = *answer;
  if (wa->Exits != nullptr) {
    auto n = static_cast<int32_t>(*length);
    if (rriCallRcvExit(wa, static_cast<int32_t>(*length), &n, *answer, data) != 0) return wa->Error.Code;
    *length = static_cast<uint32_t>(n);
  }
  if (*length < rrtTSH_LENGTH)
    return record(wa, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(*length), nullptr, 0);
  uint16_t ccsid = 0;
  std::memcpy(&ccsid, *data + 24, sizeof ccsid);
  if ((*data)[8] != rrtBYTE_ORDER_REVERSED || ccsid != s->OwnCcsid) {
    uint8_t order = 0;
    uint32_t prior = 0;
    if (rriConvert(wa, conv, *data, *length, rrtBYTE_ORDER_REVERSED, s->OwnCcsid, &order, &prior) != 0)
      return wa->Error.Code != 0 ? static_cast<ReturnCode>(wa->Error.Code) : rrcE_PROTOCOL_ERROR;
  }
  return 0;
}

// One ping over the open session: the caller's data out, the echo into the reply area.
ReturnCode ping_session(ChannelWorkArea *wa, const char name[20], uint8_t *sendArea, uint8_t *replyArea) {
  ChannelSession *s = wa->Session;
  uint32_t dataLength = 0;
  std::memcpy(&dataLength, sendArea, sizeof dataLength);
  // What one segment can carry beside its header is the most a ping sends; the caller sees the cut.
  const uint32_t most = s->MaxTransmissionSize > static_cast<int32_t>(rrtTSH_LENGTH)
                            ? static_cast<uint32_t>(s->MaxTransmissionSize) - rrtTSH_LENGTH
                            : 0;
  if (dataLength > most) {
    dataLength = most;
    std::memcpy(sendArea, &dataLength, sizeof dataLength);
  }
  if (dataLength < sizeof dataLength)
    return record(wa, rrcE_PING_INVALID, static_cast<int32_t>(dataLength), 0, name, rrxCHANNEL_NAME_LENGTH);
  std::vector<uint8_t> segment;
  try {
    segment.assign(rrtTSH_LENGTH + dataLength, 0);
  } catch (...) {
    return record(wa, rrcE_UNEXPECTED_RETURN_CODE, 0, 0, nullptr, 0);
  }
  uint8_t luw[8] = {};
  if (s->StatusEntry != nullptr)
    std::memcpy(luw, s->StatusEntry->Status.Sync + offsetof(ChannelSyncRecord, CurrentLuwid), sizeof luw);
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(segment.data()), rrtSEG_PING, rrtCF_ANSWER, luw,
                 s->OwnCcsid);
  std::memcpy(segment.data() + rrtTSH_LENGTH, sendArea, dataLength);

  ChannelConversionState *conv = rriSessionConversion(wa);
  uint8_t *out = segment.data();
  auto length = static_cast<uint32_t>(segment.size());
  ReturnCode rc = ping_out(wa, conv, length, &out, &length);
  if (rc != 0) return rc;
  uint8_t *answer = nullptr, *data = nullptr;
  rc = ping_in(wa, conv, &answer, &data, &length);
  struct Free {
    Conversation *c;
    uint8_t *p;
    ~Free() {
      if (p != nullptr) ccxFreeMem(c, p);
    }
  } held{s->Conv, answer};
  if (rc != 0) return rc;
  const uint8_t type = data[9];
  if (type == rrtSEG_PING) {
    const uint32_t echoed = std::min(length - rrtTSH_LENGTH, dataLength);
    std::memcpy(replyArea, data + rrtTSH_LENGTH, echoed);
    std::memcpy(replyArea, &echoed, sizeof echoed);
    return 0;
  }
  if (type == rrtSEG_STATUS) {
    if (rriAnalyseErrorSegment(wa, length, data) != 0 && wa->Error.Code != 0) return wa->Error.Code;
    return record(wa, rrcE_BIND_FAILED, 0, 0, name, rrxCHANNEL_NAME_LENGTH);
  }
  return record(wa, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, type, name, rrxCHANNEL_NAME_LENGTH);
}

}  // namespace

extern "C" ReturnCode rrxResetChannel(const char name[20], int32_t sequenceNumber, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxResetChannel);
  Connection connection(wa);
  DefinitionFile file(wa);
  Definition d;
  ReturnCode rc = connection.Open();
  if (rc == 0) rc = file.Open(rrxOPEN_UPDATE, nullptr);
  if (rc == 0) rc = file.Find(name, &d);
  if (rc == 0) {
    const int32_t type = d->ChannelType;
    if (type < rrxCT_SENDER || type > rrxCT_CLUSSDR || type == 5 || type == rrxCT_CLNTCONN || type == rrxCT_SVRCONN)
      rc = record(wa, rrcE_BAD_CHANNEL_TYPE, type, 0, name, rrxCHANNEL_NAME_LENGTH);
  }
  if (rc == 0) {
    // The sending agent takes the number at its next start.
    d->ResetSequenceNumber = sequenceNumber;
    rc = rrxWriteChannelDef(file.get(), d.get(), wa);
  }
  xtrFNC_EXIT(KJFN_rrxResetChannel, rc);
  return rc;
}

extern "C" ReturnCode rrxResolveChannel(const char name[20], int32_t commit, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxResolveChannel);
  Connection connection(wa);
  DefinitionFile file(wa);
  Definition d;
  TableLock lock(wa);
  SyncStore sync(wa);
  HCHLSTATUS entry = nullptr;
  bool resolvable = false, resolved = false;
  ReturnCode rc = connection.Open();
  if (rc == 0) rc = file.Open(rrxOPEN_READ, nullptr);
  if (rc == 0) rc = file.Find(name, &d);
  if (rc == 0 && !sending_type(d->ChannelType))
    rc = record(wa, rrcE_BAD_CHANNEL_TYPE, d->ChannelType, 0, name, rrxCHANNEL_NAME_LENGTH);
  if (rc == 0) rc = lock.Take();
  if (rc == 0) {
    resolvable = true;
    if (rrxAccessStatusEntry(name, &entry, wa) == 0) {
      ChannelStatus status;
      if (rrxQueryStatusEntry(entry, &status, wa) == 0 && status.Active != 0)
        rc = record(wa, rrcE_CHANNEL_IN_USE, 0, 0, name, rrxCHANNEL_NAME_LENGTH);
    } else {
      entry = nullptr;
      rrxInitErrorRecord(&wa->Error);
    }
  }
  if (rc == 0) rc = sync.Open();
  std::vector<uint8_t> buffer;
  if (rc == 0) {
    try {
      buffer.assign(kSyncBufferLength, 0);
    } catch (...) {
      rc = record(wa, rrcE_UNEXPECTED_RETURN_CODE, 0, 0, nullptr, 0);
    }
  }
  if (rc == 0) {
    SyncKeyRecord area;
    std::memset(area.Key, ' ', sizeof area.Key);
    std::memcpy(area.Key, d->XmitQName, sizeof d->XmitQName);
    area.PadNumber = 0;
    auto *r = reinterpret_cast<ChannelSyncRecord *>(buffer.data());
    for (;;) {
      const ReturnCode read = next_record(sync.get(), &area, nullptr, static_cast<uint16_t>(buffer.size()), r, wa);
      if (read == rrcE_NOT_FOUND) break;
      if (read != 0) {
        rc = read;
        break;
      }
      if (std::memcmp(r->XmitQName, d->XmitQName, sizeof r->XmitQName) != 0) break;
      if (!same_channel(*r, name) || r->Indoubt != 'Y') continue;
      if (commit != 0) {
        if (r->Migrated != 0) rc = remove_batch(wa, *d, *r);
        if (rc != 0) break;
        r->CommittedSequence = r->CurrentSequence;
        std::memcpy(r->CommittedLuwid, r->CurrentLuwid, sizeof r->CommittedLuwid);
      } else {
        r->CurrentSequence = r->CommittedSequence;
        std::memcpy(r->CurrentLuwid, r->CommittedLuwid, sizeof r->CurrentLuwid);
      }
      r->Indoubt = 'N';
      r->Length = rrxSYNC_STORED_LENGTH;
      r->MessageCount = 0;
      r->Msgids = 0;
      rc = rrxWriteSync(sync.get(), r, rrxSYNC_RESOLVE, wa);
      if (rc != 0) break;
      resolved = true;
      if (entry != nullptr) (void)rriSetStatusSync(entry, r, wa);
    }
  }
  if (resolvable) {
    if (rc == 0 && resolved) {
      char comment[96];
      std::snprintf(comment, sizeof comment, "%.20s", name);
      rc = rriCommit(wa, comment);
    } else if (rc != 0) {
      (void)rriRollback(wa);
    }
  }
  if (entry != nullptr) (void)rrxReleaseStatusEntry(entry, wa);
  xtrFNC_EXIT(KJFN_rrxResolveChannel, rc);
  return rc;
}

extern "C" ReturnCode rrxDeleteChannel(const char *table, const char name[20], const ChannelDefinitionRecord *given,
                                       ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxDeleteChannel);
  DefinitionFile file(wa);
  Definition d;
  ReturnCode rc = 0;
  if (given == nullptr) {
    rc = file.Open(rrxOPEN_UPDATE, table);
    if (rc == 0) {
      ChannelDefinitionRecord *found = nullptr;
      rc = rriGetChannelDef(file.get(), name, 0, nullptr, &found, wa);
      d.reset(rc == 0 ? found : nullptr);
    }
  }
  // The client channel table carries no status and no synchronisation records.
  const bool own = table == nullptr;
  if (rc == 0 && own) {
    Connection connection(wa);
    TableLock lock(wa);
    rc = connection.Open();
    if (rc == 0) rc = lock.Take();
    // A cluster sender from the file keeps its status and records for its next definition; one
    // known only from the cache leaves nothing behind.
    const bool clusterSender = given == nullptr && d->ChannelType == rrxCT_CLUSSDR;
    if (rc == 0) rc = rriFreeChannelEntries(name, given == nullptr ? 1 : 0, wa);
    if (rc == 0 && !clusterSender) {
      SyncStore sync(wa);
      rc = sync.Open();
      SyncKeyRecord area;
      std::memset(&area, ' ', sizeof area);
      area.PadNumber = 0;
      char filter[rrxCHANNEL_NAME_LENGTH];
      std::memcpy(filter, name, sizeof filter);
      while (rc == 0) {
        ChannelSyncRecord r;
        const ReturnCode read = next_record(sync.get(), &area, filter, sizeof r, &r, wa);
        if (read == rrcE_NOT_FOUND) break;
        if (read != 0) {
          rc = read;
        } else if (!same_channel(r, name)) {
          continue;
        } else if (r.Indoubt == 'Y') {
          rc = record(wa, rrcE_CHANNEL_INDOUBT, 0, 0, name, rrxCHANNEL_NAME_LENGTH, r.RemoteName, 264);
        } else {
          rc = rriDeleteSync(sync.get(), &r, wa);
          if (rc == rrcE_NOT_FOUND) {
            rc = 0;
            rrxInitErrorRecord(&wa->Error);
          }
        }
      }
      if (rc == 0) rc = rriSaveChannelStatus(wa, name, nullptr);
    }
  }
  if (rc == 0 && given == nullptr) rc = rriDeleteChannelDef(file.get(), name, wa);
  xtrFNC_EXIT(KJFN_rrxDeleteChannel, rc);
  return rc;
}

extern "C" ReturnCode rrxPingChannel(const char name[20], void *sendArea, void *receiveArea,
                                     ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxPingChannel);
  Connection connection(wa);
  Definition d;
  ReturnCode rc = connection.Open();
  {
    DefinitionFile file(wa);
    if (rc == 0) rc = file.Open(rrxOPEN_READ, nullptr);
    if (rc == 0) rc = file.Find(name, &d);
  }
  // A cluster sender is pinged as the cluster cache describes it, also one the file lacks.
  if (rc == 0 || rc == rrcE_CHANNEL_NOT_FOUND) {
    if (rc != 0) rrxInitErrorRecord(&wa->Error);
    ChannelDefinitionRecord *whole = d.release();
    rc = rriResolveClusterChannel(wa, name, &whole, nullptr);
    d.reset(whole);
  }
  if (rc == 0 && !sending_type(d->ChannelType))
    rc = record(wa, rrcE_PING_INVALID, 0, 0, name, rrxCHANNEL_NAME_LENGTH);
  if (rc == 0) {
    rc = rriInitSess(wa, d.get(), rrsMODE_PING);
    if (rc == 0)
      rc = ping_session(wa, name, static_cast<uint8_t *>(sendArea), static_cast<uint8_t *>(receiveArea));
    // The session's end keeps the failure in the work area and tells the partner.
    (void)rriFreeSess(0, name, wa, nullptr);
  }
  xtrFNC_EXIT(KJFN_rrxPingChannel, rc);
  return rc;
}
