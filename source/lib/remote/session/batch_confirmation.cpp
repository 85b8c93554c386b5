/*
 * The two-step confirmation of a batch: the sender records a batch of
 * recorded (persistent) messages as in doubt in its pad inside the batch's
 * unit of work and prepares it before it asks; the receiver records the
 * batch as committed, commits and only then answers; the sender commits on
 * an answer without error and otherwise leaves a prepared unit of work in
 * doubt for the next session start.
 *
 * Records owned: the answer segments built here (on the stack). The
 * synchronisation record is the session's; its first 376 bytes are mirrored
 * into the status entry when the session has one. Locks: those of the
 * synchronisation store. A crash after the prepare leaves the batch in doubt
 * in the queue manager; one before it leaves a unit of work the queue manager
 * backs out.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "conversations/conversations.h"
#include "crash_points.h"
#include "dates.h"
#include "internal_services.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "kjm_fn.h"
#include "private_storage.h"
#include "trace.h"
#include "segments/transmission_segments.h"
#include "session/batch_confirmation.h"
#include "session/channel_responder.h"
#include "session/channel_session.h"
#include "definitions/definition_fields.h"
#include "control/channel_services.h"
#include "messages.h"
#include "ffst.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"

namespace {

constexpr uint32_t kMirroredLength = 376;
constexpr uint32_t kIdLength = 24;

bool failed_already(const ChannelWorkArea *wa) {
  const uint32_t c = rrxCLASS(wa->Error.Code);
  return c == 0x20 || c == 0x40;
}

void mirror(ChannelSession *s) {
  if (s->StatusEntry != nullptr && s->SyncRecord != nullptr)
    std::memcpy(s->StatusEntry->Status.Sync, s->SyncRecord, kMirroredLength);
}

// The queue manager's subpool, which the connection names: tags and messages belong to it.
SubpoolHandle qmgr_pool(const ChannelWorkArea *wa) {
  SubpoolHandle pool = wa->Subpool;
  if (wa->Hconn != -1) {
    int32_t cc = 0, rs = 0;
    SubpoolHandle connection{};
    lpiQueryHpool(wa->Hconn, &connection, &cc, &rs);
    if (cc != KJCC_FAILED) pool = connection;
  }
  return pool;
}

ReturnCode new_luw(ChannelWorkArea *wa) {
  UniqueTag tag{};
  ReturnCode rc = xcsGetUniqueTag(&tag, qmgr_pool(wa));
  if (rc != 0) {
    rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return rc;
  }
  static_assert(sizeof tag == sizeof(ChannelSyncRecord::CurrentLuwid), "a unit of work id is a unique tag");
  std::memcpy(wa->Session->SyncRecord->CurrentLuwid, &tag, sizeof tag);
  return 0;
}

// The comment of a failed commit: the program's tag, the channel, the partner and the batch.
void comment(const ChannelWorkArea *wa, const char *tag, char out[96]) {
  const ChannelSession *s = wa->Session;
  const char *partner = s->Conv != nullptr ? s->Conv->PartnerAddress : "";
  unsigned long long luw = 0;
  if (s->SyncRecord != nullptr) std::memcpy(&luw, s->SyncRecord->CurrentLuwid, sizeof luw);
  std::snprintf(out, 96, "%s %.20s %.20s %016llx", tag, s->ChannelName, partner, luw);
}

// Sends a segment and counts it in the status entry, with the batch it ends when it ends one.
ReturnCode send_counted(ChannelWorkArea *wa, uint32_t length, uint8_t *segment, int32_t batches = 0) {
  uint8_t *exited = nullptr;
  if (rriConvertOutgoing(wa, segment, length) != 0) return wa->Error.Code;
  if (rriSendThroughExits(wa, segment, &length, &exited) != 0) return wa->Error.Code;
  int32_t failed = 0;
  const int sent = ccxSend(wa->Session->Conv, length, exited != nullptr ? exited : segment, &failed);
  if (exited != nullptr) ccxFreeMem(wa->Session->Conv, exited);
  if (sent != 0) {
    wa->Session->ConversationFailed = failed;
    rriCommsError(wa, 0);
    return wa->Error.Code;
  }
  rriCountSent(wa->Session->StatusEntry, length, batches);
  return 0;
}

// Receives the partner's answer into a buffer of ccxAllocMem and counts it.
ReturnCode receive_answer(ChannelWorkArea *wa, uint32_t *length, uint8_t **answer) {
  ChannelSession *s = wa->Session;
  int32_t failed = 0;
  if (ccxReceive(s->Conv, length, answer, &failed) != 0) {
    *answer = nullptr;
    s->ConversationFailed = failed;
    rriCommsError(wa, 0);
    return wa->Error.Code;
  }
  rriCountReceived(s->StatusEntry, *length);
  // On a failure the answer is given back here: the callers return at once.
  auto drop = [&](ReturnCode rc) {
    ccxFreeMem(s->Conv, *answer);
    *answer = nullptr;
    return wa->Error.Code != 0 ? static_cast<ReturnCode>(wa->Error.Code) : rc;
  };
  if (ReturnCode rc = rriReceiveThroughExits(wa, length, answer); rc != 0) return drop(rc);
  // A partner of another byte order or code page answers in its own form; its flags and error
  // data are read only once it is in ours.
  uint16_t ccsid = 0;
  if (*length >= rrtTSH_LENGTH) std::memcpy(&ccsid, *answer + 24, sizeof ccsid);
  if (*length >= rrtTSH_LENGTH && ((*answer)[8] != rrtBYTE_ORDER_REVERSED || ccsid != s->OwnCcsid)) {
    uint8_t order = 0;
    uint32_t prior = 0;
    const ReturnCode rc =
        rriConvert(wa, rriSessionConversion(wa), *answer, *length, rrtBYTE_ORDER_REVERSED, s->OwnCcsid, &order, &prior);
    if (rc != 0) {
      if (wa->Error.Code == 0) rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rc, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      return drop(rc);
    }
  }
  return 0;
}

// Message 9544: messages of the batch went to a dead-letter queue, here (1) or at the partner (2).
void dead_lettered(const ChannelWorkArea *wa, uint32_t where) {
  const ChannelSession *s = wa->Session;
  char name[21];
  size_t n = 0;
  while (n < sizeof s->ChannelName && s->ChannelName[n] != ' ' && s->ChannelName[n] != '\0') ++n;
  std::memcpy(name, s->ChannelName, n);
  name[n] = '\0';
  char pid[31];
  rriProcessIdText(pid);
  (void)xcsDisplayMessageForSubpool(qmgr_pool(wa), rrcI_MSGS_PUT_TO_DLQ, xcsInserts(where, 0, name, pid),
                                    xcsDEST_ERRLOG_2);
}

// A reset the operator asked for is done once the partner took a batch: the stored definition and the
// status entry's copy forget it.
void reset_done(ChannelWorkArea *wa) {
  ChannelStatusEntry *e = wa->Session->StatusEntry;
  if (e == nullptr || e->Status.Definition.ResetSequenceNumber == 0) return;
  ChannelErrorRecord keep = wa->Error;
  (void)rrxResetChannel(e->Status.Definition.ChannelName, 0, wa);
  wa->Error = keep;  // the stored number is cleared again by the next batch if this failed
  e->Status.Definition.ResetSequenceNumber = 0;
}

bool stop_requested(const ChannelSession *s) { return s->StatusEntry != nullptr && s->StatusEntry->Status.StopRequested != 0; }

}  // namespace

extern "C" ReturnCode rriCommit(ChannelWorkArea *wa, const char *commentText) noexcept {
  if (wa->Hconn == -1) return 0;
  int32_t cc = 0, rs = 0;
  KJCMIT(wa->Hconn, &cc, &rs);
  if (cc == KJCC_FAILED) {
    rrxError(&wa->Error, rrcE_COMMIT_FAILED, rs, 0, -1, commentText, 0, nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  return 0;
}

extern "C" ReturnCode rriRollback(ChannelWorkArea *wa) noexcept {
  if (wa->Hconn == -1) return 0;
  int32_t cc = 0, rs = 0;
  KJBACK(wa->Hconn, &cc, &rs);
  return cc == KJCC_FAILED ? static_cast<ReturnCode>(rs) : 0;
}

extern "C" ReturnCode rriConfirm(ChannelWorkArea *wa, uint8_t *segment, uint32_t pendingLength, int32_t noSegment,
                                 int32_t heartbeat) noexcept {
  ChannelSession *s = wa->Session;
  ChannelSyncRecord *r = s->SyncRecord;
  char text[96];
  uint8_t *answer = nullptr;
  auto release = [&] {
    if (segment != nullptr) ccxFreeMem(s->Conv, segment);
    segment = nullptr;
    if (answer != nullptr) ccxFreeMem(s->Conv, answer);
    answer = nullptr;
  };
  if (failed_already(wa)) {
    release();
    return wa->Error.Code;
  }
  if (s->DeadLettered) dead_lettered(wa, 1);
  s->DeadLettered = 0;
  uint8_t ending = 0;
  if (s->BatchSent == 0 && !heartbeat) {
    // Nothing went to the partner: every message of the batch was dead-lettered here.
    comment(wa, "runkjchl", text);
    if (rriCommit(wa, text) == 0) {
      s->BatchMessages = 0;
      (void)new_luw(wa);
    }
  } else {
    const bool recorded = r != nullptr && r->MessageCount > 0;
    if (recorded) {
      r->Indoubt = 'Y';
      r->Msgids = static_cast<uint16_t>(r->MessageCount * kIdLength);
      r->Length = static_cast<uint16_t>(rrxSYNC_STORED_LENGTH + r->Msgids);
      if (rrxWriteSync(s->SyncFile, r, rrxSYNC_INDOUBT, wa) != 0) {
        release();
        return wa->Error.Code != 0 ? wa->Error.Code : static_cast<ReturnCode>(rrcE_NOT_CONFIRMED);
      }
      s->BatchIndoubt = 1;
      s->Options |= rrsOPT_BATCH_INDOUBT;
      mirror(s);
      KJM_CRASH_POINT("channel-sender-prepared");
    }
    uint8_t bare[rrtTSH_LENGTH];
    uint8_t *out = segment;
    uint32_t length = pendingLength;
    if (noSegment || segment == nullptr) {
      rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(bare), heartbeat ? rrtSEG_HEARTBEAT : rrtSEG_STATUS, 0,
                     nullptr, s->OwnCcsid);
      out = bare;
      length = rrtTSH_LENGTH;
    }
    TransmissionSegmentHeader *h = reinterpret_cast<TransmissionSegmentHeader *>(out);
    h->ControlFlags |= rrtCF_ANSWER;
    if (r != nullptr) std::memcpy(h->LuwId, r->CurrentLuwid, sizeof h->LuwId);
    h->Encoding = rrtENCODING;
    // A heartbeat's confirmation ends no batch.
    if (send_counted(wa, length, out, heartbeat ? 0 : 1) != 0) {
      release();
      return wa->Error.Code;
    }
    if (recorded) KJM_CRASH_POINT("channel-sender-confirm-requested");
    if (segment != nullptr) ccxFreeMem(s->Conv, segment);
    segment = nullptr;
    uint32_t got = 0;
    if (receive_answer(wa, &got, &answer) != 0) return wa->Error.Code;
    if (recorded) KJM_CRASH_POINT("channel-sender-answered");
    const uint8_t type = got >= rrtTSH_LENGTH ? answer[9] : 0;
    if (got < rrtTSH_LENGTH || (type != rrtSEG_STATUS && type != rrtSEG_HEARTBEAT)) {
      rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, type, 0, nullptr, 0, nullptr, 0, nullptr);
      release();
      return wa->Error.Code;
    }
    const uint8_t flags = answer[10];
    ending = flags & rrtCF_END_CHANNEL;
    if (!(flags & rrtCF_ERROR_DATA)) {
      if (s->StatusEntry != nullptr && !(s->Options & rrsOPT_NEVER_RETRY)) {
        s->StatusEntry->Status.LongRetriesLeft = s->StatusEntry->Status.Definition.LongRetryCount;
        s->StatusEntry->Status.ShortRetriesLeft = s->StatusEntry->Status.Definition.ShortRetryCount;
      }
      if (recorded) {
        if (flags & rrtCF_DEAD_LETTERED) dead_lettered(wa, 2);
        reset_done(wa);
      }
      s->BatchMessages = s->BatchSent = 0;
      comment(wa, "runkjchl", text);
      if (!recorded) {
        if (s->BatchUnderSyncpoint > 0 && rriCommit(wa, text) == 0 && r != nullptr) (void)new_luw(wa);
      } else {
        r->Indoubt = 'N';
        r->Length = rrxSYNC_STORED_LENGTH;
        r->CommittedSequence = r->CurrentSequence;
        std::memcpy(r->CommittedLuwid, r->CurrentLuwid, sizeof r->CommittedLuwid);
        r->MessageCount = 0;
        r->Msgids = 0;
        if (rrxWriteSync(s->SyncFile, r, rrxSYNC_NUMBER_ONLY, wa) == 0 && rriCommit(wa, text) == 0) {
          s->BatchIndoubt = 0;
          s->Options &= ~rrsOPT_BATCH_INDOUBT;
          (void)new_luw(wa);
        }
        mirror(s);
      }
    } else {
      // The partner did not take the batch: a prepared unit of work stays in doubt for the next start.
      if (rriAnalyseErrorSegment(wa, got, answer) != 0) rrxReportError(wa->Subpool, &wa->Error, 0);
      rrxError(&wa->Error, heartbeat ? rrcI_CHANNEL_CLOSED : rrcE_NOT_CONFIRMED, 0, 0, 20, s->ChannelName, 0, nullptr,
               0, nullptr);
    }
  }
  if (ending || stop_requested(s)) {
    if (ending) rrxError(&wa->Error, rrcE_REMOTE_CHANNEL_UNAVAILABLE, 0, 0, 20, s->ChannelName, 0, nullptr, 0, nullptr);
    rriSetStopping(s->StatusEntry);
  }
  release();
  s->BatchUnderSyncpoint = 0;
  return wa->Error.Code;
}

extern "C" ReturnCode rriConfirmAccept(ChannelWorkArea *wa, const uint8_t *request, uint32_t length) noexcept {
  ChannelSession *s = wa->Session;
  ChannelSyncRecord *r = s->SyncRecord;
  if (!failed_already(wa) && s->BatchUnderSyncpoint > 0 && r != nullptr) {
    if (length >= rrtTSH_LENGTH) std::memcpy(r->CommittedLuwid, request + 12, sizeof r->CommittedLuwid);
    r->Msgids = 0;
    r->CommittedSequence = r->CurrentSequence;
    r->MessageCount = 0;
    if (rrxWriteSync(s->SyncFile, r, rrxSYNC_RECEIVER, wa) == 0 && !failed_already(wa)) {
      char text[96];
      comment(wa, "AKJRMRSA", text);
      KJM_CRASH_POINT("channel-receiver-commit-due");
      if (rriCommit(wa, text) != 0) return wa->Error.Code;
      KJM_CRASH_POINT("channel-receiver-committed");
      s->BatchUnderSyncpoint = 0;
      s->BatchMessages = 0;
      reset_done(wa);
    }
    mirror(s);
  }
  uint8_t answer[sizeof(StatusSegment)];
  std::memset(answer, 0, sizeof answer);
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(answer), rrtSEG_STATUS, 0,
                 r != nullptr ? r->CommittedLuwid : nullptr, s->OwnCcsid);
  uint8_t flags = 0;
  if (failed_already(wa)) flags = rrtCF_ERROR_DATA | rrtCF_END_CHANNEL;
  if (stop_requested(s)) rriSetStopping(s->StatusEntry);
  if (s->StatusEntry != nullptr &&
      (s->StatusEntry->Status.State == rrxCS_STOPPING || s->StatusEntry->Status.State == rrxCS_STOPPED))
    flags |= rrtCF_END_CHANNEL;
  uint32_t out = rrtTSH_LENGTH;
  if (flags != 0) {
    flags |= rrtCF_ERROR_DATA;
    answer[10] = flags;
    if (rriMakeErrorSegment(wa, &out, answer) == 0) answer[10] = flags;
  }
  if (s->DeadLettered) {
    flags |= rrtCF_DEAD_LETTERED;
    dead_lettered(wa, 1);
    s->DeadLettered = 0;
  }
  answer[10] = flags;
  if (send_counted(wa, out, answer, 1) != 0) return wa->Error.Code;
  return 0;
}

namespace {

constexpr uint32_t kResyncLength = 44;
constexpr uint32_t kResetLength = 36;

// An exact read of the record the key names into out (432 bytes); 0, not found, or an error.
ReturnCode read_exact(ChannelWorkArea *wa, const ChannelSyncRecord &key, ChannelSyncRecord *out) {
  SyncKeyRecord area;
  std::memcpy(area.Key, &key, sizeof area.Key);
  area.PadNumber = 0;
  uint16_t length = sizeof *out;
  return rrxReadSync(wa->Session->SyncFile, 0, sizeof area, &area, nullptr, 1, &length, out, wa);
}

bool same_text(const char *a, const char *b, size_t n) {
  size_t la = n, lb = n;
  while (la > 0 && (a[la - 1] == ' ' || a[la - 1] == '\0')) --la;
  while (lb > 0 && (b[lb - 1] == ' ' || b[lb - 1] == '\0')) --lb;
  return la == lb && std::memcmp(a, b, la) == 0;
}

// What a record buffer holds beside the batch's message ids.
constexpr uint32_t kRecordOverhead = 456;

// The session's record buffer keyed for the channel and its partner: room for a whole batch of ids.
ReturnCode new_record(ChannelWorkArea *wa, const ChannelDefinitionRecord *d) {
  ChannelSession *s = wa->Session;
  const uint32_t batch = static_cast<uint32_t>(std::max(1, std::max(d->BatchSize, s->BatchSize)));
  const uint32_t length = std::max<uint32_t>(batch * kIdLength + kRecordOverhead, sizeof(ChannelSyncRecord));
  ChannelSyncRecord *r = nullptr;
  const ReturnCode rc = xcsGetMemT(20, xtrFID_INDEX(KJFN_rriCheckSync), length, &r);
  if (rc != 0) {
    rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return rc;
  }
  std::memset(r, 0, length);
  std::memset(r->XmitQName, ' ', sizeof r->XmitQName + sizeof r->ChannelName + sizeof r->RemoteName);
  // Receivers and requesters have no transmission queue in their key.
  if (d->ChannelType != rrxCT_RECEIVER && d->ChannelType != rrxCT_REQUESTER && d->ChannelType != rrxCT_CLUSRCVR)
    std::memcpy(r->XmitQName, d->XmitQName, sizeof r->XmitQName);
  std::memcpy(r->ChannelName, d->ChannelName, sizeof r->ChannelName);
  if (!rriBlank(s->PartnerQMgrName, sizeof s->PartnerQMgrName))
    std::memcpy(r->RemoteName, s->PartnerQMgrName, sizeof s->PartnerQMgrName);
  else
    std::memcpy(r->RemoteName, d->ConnectionName, sizeof r->RemoteName);
  r->Indoubt = 'N';
  r->Length = rrxSYNC_STORED_LENGTH;
  s->SyncRecord = r;
  s->SyncRecordLength = length;
  return 0;
}

}  // namespace

extern "C" ReturnCode rriResyncChannel(ChannelWorkArea *wa) noexcept {
  ChannelSession *s = wa->Session;
  ChannelSyncRecord *r = s->SyncRecord;
  uint8_t request[kResyncLength] = {};
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(request), rrtSEG_RESYNC, rrtCF_ANSWER, r->CurrentLuwid,
                 s->OwnCcsid);
  const uint32_t sixteen = 16;
  std::memcpy(request + 28, &sixteen, 4);
  std::memcpy(request + 32, &r->CurrentSequence, 4);
  std::memcpy(request + 36, r->CurrentLuwid, 8);
  if (send_counted(wa, sizeof request, request) != 0) return wa->Error.Code;
  uint8_t *answer = nullptr;
  uint32_t length = 0;
  if (receive_answer(wa, &length, &answer) != 0) return wa->Error.Code;
  struct Free {
    Conversation *c;
    uint8_t *p;
    ~Free() { ccxFreeMem(c, p); }
  } held{s->Conv, answer};
  if (length < rrtTSH_LENGTH) {
    rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(length), 0, nullptr, 0,
             nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  const uint8_t type = answer[9], flags = answer[10];
  if (flags & rrtCF_CLOSE) {
    if (rriAnalyseErrorSegment(wa, length, answer) == 0)
      rrxError(&wa->Error, rrcE_BIND_FAILED, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  if (type != rrtSEG_STATUS) {
    rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, type, 0, nullptr, 0, nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  if (flags & rrtCF_ERROR_DATA) {
    // The partner never committed the batch: it goes again.
    r->CurrentSequence = r->CommittedSequence;
    std::memcpy(r->CurrentLuwid, r->CommittedLuwid, sizeof r->CurrentLuwid);
  } else {
    // Records brought over from the older store list their messages, which have no prepared
    // unit of work to take them with it; the store does not keep them yet, so nothing to remove.
    r->CommittedSequence = r->CurrentSequence;
    std::memcpy(r->CommittedLuwid, r->CurrentLuwid, sizeof r->CommittedLuwid);
  }
  ChannelSyncRecord stored;
  const ReturnCode read = read_exact(wa, *r, &stored);
  if (read == 0 || read == rrcW_TRUNCATED) {
    rrxInitErrorRecord(&wa->Error);
    r->Indoubt = 'N';
    r->Length = rrxSYNC_STORED_LENGTH;
    r->MessageCount = 0;
    r->Msgids = 0;
    // Commits the prepared batch when the partner committed it, backs it out when not.
    if (rrxWriteSync(s->SyncFile, r, rrxSYNC_RESOLVE, wa) != 0) return wa->Error.Code;
    char text[96];
    comment(wa, "runkjchl", text);
    if (rriCommit(wa, text) != 0) return wa->Error.Code;
  } else if (read != rrcE_NOT_FOUND) {
    return wa->Error.Code != 0 ? wa->Error.Code : read;
  }
  s->BatchIndoubt = 0;
  s->Options &= ~rrsOPT_BATCH_INDOUBT;
  mirror(s);
  return 0;
}

extern "C" ReturnCode rriCheckSync(ChannelWorkArea *wa, const ChannelDefinitionRecord *def) noexcept {
  ChannelSession *s = wa->Session;
  if (s->SyncFile == nullptr && rrxOpenSync(rrxSYNC_OPEN_UPDATE, 0, &s->SyncFile, wa) != 0) return wa->Error.Code;
  if (s->SyncRecord == nullptr && new_record(wa, def) != 0) return wa->Error.Code;
  ChannelSyncRecord *r = s->SyncRecord;
  // Only these take messages from a transmission queue. A cluster receiver takes none: were it
  // refused for a cluster sender's batch in doubt on the cluster transmission queue, two full
  // repositories whose senders both ended in doubt would refuse each other's resolution forever.
  const bool sending = def->ChannelType == rrxCT_SENDER || def->ChannelType == rrxCT_SERVER ||
                       def->ChannelType == rrxCT_CLUSSDR;
  // Two channels may not hold one transmission queue in doubt.
  if (sending && !(wa->Flags & rrxWA_CLUSTER_DEF)) {
    SyncKeyRecord area;
    std::memset(area.Key, ' ', sizeof area.Key);
    std::memcpy(area.Key, def->XmitQName, sizeof def->XmitQName);
    area.PadNumber = 0;
    for (;;) {
      ChannelSyncRecord other;
      uint16_t length = sizeof other;
      const ReturnCode rc = rrxReadSync(s->SyncFile, 1, sizeof area, &area, nullptr, 1, &length, &other, wa);
      if (rc != 0 && rc != rrcW_TRUNCATED) break;
      if (std::memcmp(other.XmitQName, def->XmitQName, sizeof other.XmitQName) != 0) break;
      const bool ours = std::memcmp(other.ChannelName, def->ChannelName, sizeof other.ChannelName) == 0 &&
                        (same_text(other.RemoteName, def->ConnectionName, sizeof other.RemoteName) ||
                         same_text(other.RemoteName, s->PartnerQMgrName, sizeof s->PartnerQMgrName) ||
                         same_text(other.RemoteName, r->RemoteName, sizeof r->RemoteName));
      if (other.Indoubt == 'Y' && !ours) {
        rrxInitErrorRecord(&wa->Error);
        rrxError(&wa->Error, rrcE_CHANNEL_INDOUBT, 0, 0, 20, other.ChannelName, 264, other.RemoteName, 0, nullptr);
        return wa->Error.Code;
      }
    }
    rrxInitErrorRecord(&wa->Error);
  }
  ChannelSyncRecord stored;
  const ReturnCode rc = read_exact(wa, *r, &stored);
  if (rc == 0 || rc == rrcW_TRUNCATED) {
    std::memcpy(r, &stored, rrxSYNC_STORED_LENGTH);
  } else if (rc == rrcE_NOT_FOUND) {
    rrxInitErrorRecord(&wa->Error);
    std::memset(reinterpret_cast<uint8_t *>(r) + rrxSYNC_KEY_LENGTH, 0, rrxSYNC_STORED_LENGTH - rrxSYNC_KEY_LENGTH);
    r->Indoubt = 'N';
    r->Length = rrxSYNC_STORED_LENGTH;
  } else {
    return wa->Error.Code != 0 ? wa->Error.Code : rc;
  }
  r->ChannelType = def->ChannelType;
  mirror(s);
  if (r->Indoubt == 'Y' && rriResyncChannel(wa) != 0) return wa->Error.Code;
  if (new_luw(wa) != 0) return wa->Error.Code;
  // A reset the operator asked for goes to the partner before the first batch; a receiving end
  // takes its own reset as the number it expects and sends none (its partner expects no reset).
  const ChannelStatusEntry *e = s->StatusEntry;
  if (sending && e != nullptr && e->Status.Definition.ResetSequenceNumber != 0) {
    uint8_t reset[kResetLength] = {};
    rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(reset), rrtSEG_RESET, 0, r->CurrentLuwid, s->OwnCcsid);
    const uint32_t eight = 8;
    const uint32_t number = static_cast<uint32_t>(e->Status.Definition.ResetSequenceNumber);
    std::memcpy(reset + 28, &eight, 4);
    std::memcpy(reset + 32, &number, 4);
    if (send_counted(wa, sizeof reset, reset) != 0) return wa->Error.Code;
  }
  mirror(s);
  return 0;
}

extern "C" ReturnCode rriAnswerResync(ChannelWorkArea *wa, const uint8_t *request, uint32_t length) noexcept {
  ChannelSession *s = wa->Session;
  const ChannelSyncRecord *r = s->SyncRecord;
  uint32_t sequence = 0;
  uint8_t luw[8] = {};
  if (length >= kResyncLength) {
    std::memcpy(&sequence, request + 32, 4);
    std::memcpy(luw, request + 36, 8);
  }
  const bool committed = length >= kResyncLength && r != nullptr && sequence == r->CommittedSequence &&
                         std::memcmp(luw, r->CommittedLuwid, sizeof luw) == 0;
  uint8_t answer[rrtTSH_LENGTH];
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(answer), rrtSEG_STATUS,
                 committed ? 0 : rrtCF_ERROR_DATA, r != nullptr ? r->CommittedLuwid : nullptr, s->OwnCcsid);
  return send_counted(wa, sizeof answer, answer);
}
