/*
 * The caller agent (rriCallerEntry, rriCallerThread) and the session end
 * every channel shares (rriFreeSess); see caller_agent.h.
 *
 * Records owned: the caller's copy of the channel definition (on the stack),
 * the session and its buffers until rriFreeSess frees them. Locks: none of
 * its own; the status table's and the definition file's inside their calls.
 */
#include "session/caller_agent.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "configuration/comms_configuration.h"
#include "control/channel_services.h"
#include "control/cluster_channel.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "events/channel_events.h"
#include "exits/channel_exits.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "messages.h"
#include "private_storage.h"
#include "receiver/receiving_agent.h"
#include "saved_status/saved_channel_status.h"
#include "segments/transmission_segments.h"
#include "sender/sending_agent.h"
#include "session/batch_confirmation.h"
#include "session/channel_responder.h"
#include "session/channel_session.h"
#include "definitions/definition_fields.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"
#include "timing/channel_clock.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr char kClusterXmitQ[] = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";
constexpr char kClusterCommandQ[] = "SYSTEM.CLUSTER.COMMAND.QUEUE";

int name_length(const char *name, int size) {
  int n = size;
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
  return n;
}

// A code that ends the channel in error: warnings and information do not.
bool failed(ReturnCode code) { return code != 0 && rrxCLASS(code) >= 0x20; }

// Keeps the channel's own failure over what a clean-up step records.
struct KeepError {
  ChannelWorkArea *wa;
  ChannelErrorRecord kept;
  explicit KeepError(ChannelWorkArea *w) : wa(w), kept(w->Error) {}
  ~KeepError() {
    if (failed(kept.Code) || !failed(wa->Error.Code)) wa->Error = kept;
  }
};

void write_message(SubpoolHandle pool, ReturnCode code, const char *text1, const char *text2, uint32_t destination) {
  (void)xcsDisplayMessageForSubpool(pool, code, xcsInserts(0, 0, text1, text2), destination);
}

// The final status segment: the close, with the failure's status data when the channel failed.
ReturnCode send_final_status(ChannelWorkArea *wa, ChannelSession *s) {
  uint8_t segment[sizeof(StatusSegment)] = {};
  auto *h = reinterpret_cast<TransmissionSegmentHeader *>(segment);
  rriBuildHeader(h, rrtSEG_STATUS, rrtCF_CLOSE, nullptr, s->OwnCcsid);
  uint32_t length = rrtTSH_LENGTH;
  if (failed(wa->Error.Code) && rriMakeErrorSegment(wa, &length, segment) != 0) h->ControlFlags |= rrtCF_ERROR_DATA;
  uint8_t *exited = nullptr;
  if (ReturnCode rc = rriSendThroughExits(wa, segment, &length, &exited); rc != 0) return rc;
  int32_t conversationFailed = 0;
  const ReturnCode rc = ccxSend(s->Conv, length, exited != nullptr ? exited : segment, &conversationFailed);
  if (exited != nullptr) ccxFreeMem(s->Conv, exited);
  if (rc == 0) rriCountSent(s->StatusEntry, length, 0);
  return rc;
}

// The definition the session runs under: the session's own or the status entry's copy.
const ChannelDefinitionRecord *session_definition(const ChannelSession *s) {
  if (s->Definition != nullptr) return s->Definition;
  return s->StatusEntry != nullptr ? &s->StatusEntry->Status.Definition : nullptr;
}

void save_status(ChannelWorkArea *wa, ChannelSession *s, const char name[20]) {
  ChannelStatusEntry *e = s->StatusEntry;
  if (e == nullptr) return;
  e->Status.SavedState = e->Status.State;
  uint8_t tail[rrxSAVED_STATUS_LENGTH] = {};
  std::memcpy(tail, e->Status.Sync, sizeof e->Status.Sync);
  tail[rrxSAVED_STATE_OFFSET] = e->Status.State;
  KeepError keep(wa);
  if (rriSaveChannelStatus(wa, name, tail) != 0 && wa->Error.Code != 0)
    (void)rrxReportError(wa->Subpool, &wa->Error, 0);
  rrxInitErrorRecord(&wa->Error);
}

// The whole record as the definition file gave it, exit lists included, freed when it goes.
struct WholeRecord {
  ChannelDefinitionRecord *p = nullptr;
  WholeRecord() = default;
  WholeRecord(const WholeRecord &) = delete;
  WholeRecord &operator=(const WholeRecord &) = delete;
  ~WholeRecord() {
    if (p != nullptr) xcsFreeMem(kComponent, p);
  }
};

// Reads the channel's definition: 0 found (its fixed part in d, the whole record in whole),
// rrcE_CHANNEL_NOT_FOUND not there, else the failure recorded.
ReturnCode read_definition(ChannelWorkArea *wa, const char name[20], ChannelDefinitionRecord *d, WholeRecord *whole) {
  ChannelDefFile *file = nullptr;
  ReturnCode rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, wa);
  if (rc != 0) return wa->Error.Code != 0 ? wa->Error.Code : rc;
  ChannelDefinitionRecord *found = nullptr;
  rc = rriGetChannelDef(file, name, 0, nullptr, &found, wa);
  {
    KeepError keep(wa);
    (void)rrxCloseChannelDef(file, wa);
  }
  if (rc == 0 && found != nullptr) {
    std::memcpy(d, found, sizeof *d);
    whole->p = found;
    return 0;
  }
  if (rc == rrcE_CHANNEL_NOT_FOUND || wa->Error.Code == rrcE_CHANNEL_NOT_FOUND) {
    rrxInitErrorRecord(&wa->Error);  // not an error yet: the cluster cache may know it
    return rrcE_CHANNEL_NOT_FOUND;
  }
  return wa->Error.Code != 0 ? wa->Error.Code : rc;
}

ReturnCode type_error(ChannelWorkArea *wa, const ChannelDefinitionRecord *d, const char name[20]) {
  rrxError(&wa->Error, rrcE_BAD_CHANNEL_TYPE, d->ChannelType, 0, 20, name, 0, nullptr, 0, nullptr);
  return wa->Error.Code;
}

void started(ChannelWorkArea *wa) {
  ChannelSession *s = wa->Session;
  (void)rriEvent(rrxEV_STARTED, 0, s->ChannelName, nullptr, wa, s->StatusEntry);
  s->StartedEvent = 1;
}

// A cluster sender's state goes into the cluster cache, where the choice among destinations reads it.
void publish_state(ChannelWorkArea *wa, const ChannelSession *s, const ChannelDefinitionRecord *d) {
  if (d->ChannelType != rrxCT_CLUSSDR || s == nullptr || s->StatusEntry == nullptr ||
      (s->Options & rrsOPT_PING) != 0)
    return;
  (void)rriUpdateCacheChannel(wa, d->ChannelName, rriCacheStatus(s->StatusEntry->Status.State));
}

ReturnCode run_channel(ChannelWorkArea *wa, const char name[20], ChannelDefinitionRecord *d) {
  ReturnCode rc = 0;
  WholeRecord whole;
  if ((wa->Flags & rrxWA_CLUSTER_DEF) == 0) {
    rc = read_definition(wa, name, d, &whole);
    if (rc != 0 && rc != rrcE_CHANNEL_NOT_FOUND) return rc;
    if (rc == 0 && d->ChannelType != rrxCT_SENDER && d->ChannelType != rrxCT_SERVER &&
        d->ChannelType != rrxCT_REQUESTER && d->ChannelType != rrxCT_CLUSSDR)
      return type_error(wa, d, name);
  }
  // A cluster sender runs from the cluster cache's record of it, also where the file has none.
  int32_t fromCache = 0;
  if ((rc = rriResolveClusterChannel(wa, name, &whole.p, &fromCache)) != 0) return rc;
  if (fromCache != 0) {
    std::memcpy(d, whole.p, sizeof *d);
    if (d->ChannelType != rrxCT_CLUSSDR) return type_error(wa, d, name);
    // The status entry is marked, so that the initiator's retries take the cache's definition too.
    wa->Flags |= rrxWA_CLUSTER_DEF;
  }
  if (d->ChannelType == rrxCT_CLUSSDR && rriBlank(d->XmitQName, sizeof d->XmitQName)) {
    std::memset(d->XmitQName, ' ', sizeof d->XmitQName);
    std::memcpy(d->XmitQName, kClusterXmitQ, sizeof kClusterXmitQ - 1);
  }
  if (whole.p != nullptr) std::memcpy(whole.p, d, sizeof *d);
  // The session starts on the whole record, so its exits see their lists; the agent goes on with d.
  rc = rriInitSess(wa, whole.p != nullptr ? whole.p : d, rrsMODE_CALLER);
  if (whole.p != nullptr) std::memcpy(d, whole.p, sizeof *d);
  if (rc != 0) return rc;
  publish_state(wa, wa->Session, d);
  switch (wa->Session->Role) {
    case rrsROLE_SENDER:
    case rrsROLE_SERVER:
      // A batch the last session left in doubt is resolved before anything new goes.
      if ((rc = rriCheckSync(wa, d)) != 0) return rc;
      started(wa);
      return rriSendData(wa);
    case rrsROLE_RECEIVER:
    case rrsROLE_REQUESTER:
      if ((rc = rriCheckSync(wa, d)) != 0) return rc;
      started(wa);
      return rriReceiveData(wa);
    default:
      return 0;  // the partner calls back, or nothing is to run
  }
}

constexpr int32_t kNoRetryTime = 0x7fffff00;
constexpr int32_t kCompletionLength = 852;
constexpr int32_t kCompletionExpiry = 600;
constexpr ReturnCode kTableFull = rrcE_STATUS_TABLE_FULL;

// Failures a retry may cure: of the queue calls only for these reasons, the others always.
bool retry_cures(ReturnCode code, int32_t reason) {
  static constexpr ReturnCode kQueueCalls[] = {rrcE_KJCONN_FAILED, rrcE_KJOPEN_FAILED, rrcE_KJGET_FAILED,
                                               rrcE_KJPUT_FAILED,  rrcE_KJINC_FAILED,  rrcE_KJSET_FAILED};
  static constexpr int32_t kReasons[] = {2009, 2016, 2017, 2025, 2042, 2053, 2056, 2059, 2071, 2161};
  static constexpr ReturnCode kAlways[] = {
      rrcI_DISCINTERVAL_EXPIRED, rrcI_CHANNEL_CLOSED, rrcI_QM_TERMINATING, rrcI_MSGS_PUT_TO_DLQ, rrcI_MSG_PUT_TO_DLQ,
      rrcE_BIND_FAILED, rrcE_PROTOCOL_ERROR, rrcE_NOT_CONFIRMED, rrcE_CHANNEL_INDOUBT, rrcE_CHANNEL_IN_USE,
      rrcE_REMOTE_CHANNEL_NOT_FOUND, rrcE_STATUS_TABLE_ERROR, rrcE_REMOTE_PROTOCOL_ERROR,
      rrcE_REMOTE_QM_UNAVAILABLE, rrcE_REMOTE_QM_TERMINATING, rrcE_MSG_NOT_RECEIVED, rrcE_COMMIT_CONTROL_ERROR,
      rrcE_CHANNEL_NOT_AVAILABLE, rrcE_COMMIT_FAILED, rrcE_STATUS_TABLE_CORRUPT, rrcE_UNEXPECTED_RETURN_CODE,
      rrcE_TRANS_Q_INHIBITED, rrcE_REMOTE_CHANNEL_UNAVAILABLE, rrcE_MAX_ACTIVE_CHANNELS};
  for (ReturnCode c : kAlways)
    if (c == code) return true;
  for (ReturnCode c : kQueueCalls)
    if (c == code)
      for (int32_t r : kReasons)
        if (r == reason) return true;
  return false;
}

// A retry interval as the initiator waits it: under the channels' test time scale, as its housekeeping
// scales it, so that the initiator chosen to wake for the retry does wake in time.
int32_t scaled_seconds(int32_t seconds) {
  if (seconds <= 0) return seconds;
  const uint64_t ms = rrxScaledMs(static_cast<uint64_t>(seconds) * 1000);
  return static_cast<int32_t>(ms < 1000 ? 1 : ms / 1000);
}

// The message identifier of an error end: "AKJ", the code's four low hexadecimal digits as "0" + the digit, NUL.
void error_identifier(ReturnCode code, char out[8]) {
  std::memcpy(out, "AKJ", 3);
  for (int i = 0; i < 4; ++i) out[3 + i] = static_cast<char>('0' + ((code >> (12 - 4 * i)) & 0xF));
  out[7] = '\0';
}

// Whether this side starts the channel again itself: a sender, cluster sender, or server that calls out.
bool retried_here(const ChannelDefinitionRecord *d) {
  if (d->ChannelType == rrxCT_SENDER || d->ChannelType == rrxCT_CLUSSDR) return true;
  return d->ChannelType == rrxCT_SERVER && !rriBlank(d->ConnectionName, sizeof d->ConnectionName);
}

// A channel that ends retrying or stopped keeps its messages: no get and no trigger until it is started again.
void hold_transmission_queue(ChannelWorkArea *wa, ChannelSession *s) {
  if (s->XmitQueue == -1 || wa->Hconn == -1) return;
  int32_t selectors[] = {KJIA_INHIBIT_GET, KJIA_TRIGGER_CONTROL};
  int32_t values[] = {KJQA_GET_INHIBITED, KJTC_OFF};
  int32_t cc = 0, rs = 0;
  KJSET(wa->Hconn, static_cast<KJHOBJ>(s->XmitQueue), 2, selectors, 2, values, 0, nullptr, &cc, &rs);
}

// A cluster sender that no longer runs is the repository manager's to route around (request 1006). The
// channel's own record stays; a failed put is told in the error log.
void tell_repository(ChannelWorkArea *wa, const ChannelDefinitionRecord *d) {
  if (wa->Hconn == -1) return;
  const ChannelErrorRecord kept = wa->Error;
  rrxInitErrorRecord(&wa->Error);
  char queue[48];
  std::memset(queue, ' ', sizeof queue);
  std::memcpy(queue, kClusterCommandQ, sizeof kClusterCommandQ - 1);
  if (rriWriteChannelCommand(d, queue, rrxCMD_REPOS_CHANNEL_ENDED, wa) != 0 && wa->Error.Code != 0)
    (void)rrxReportError(wa->Subpool, &wa->Error, 0);
  wa->Error = kept;
}

// The retry decision at a channel's end and the completion message to the initiator that will act on it.
void write_completion(ChannelWorkArea *wa, ChannelSession *s, const char name[20], int32_t *initiatorFound) {
  ChannelStatusEntry *e = s->StatusEntry;
  const ChannelDefinitionRecord *d = session_definition(s);
  if (e == nullptr || d == nullptr) return;
  ChannelStatus &st = e->Status;
  const ReturnCode code = wa->Error.Code;
  const bool sending = d->ChannelType == rrxCT_SENDER || d->ChannelType == rrxCT_SERVER ||
                       d->ChannelType == rrxCT_CLUSSDR;
  // A sender's end at its disconnect interval, or with nothing recorded, is its normal end.
  const bool errorEnd = failed(code) || (sending && code != 0 && code != rrcI_DISCINTERVAL_EXPIRED);
  bool retry = s->ConversationFailed != 0;
  if (wa->Config.RetryAll == 1 && failed(code) && code != kTableFull) retry = true;
  if (sending && errorEnd) retry = true;
  if (!retry) retry = retry_cures(code, wa->Error.Number1);
  int32_t retryTime = kNoRetryTime;
  if (errorEnd) {
    const bool hasRetries = d->ShortRetryCount > 0 || d->LongRetryCount > 0;
    if (retry && (s->Options & rrsOPT_NEVER_RETRY) == 0 && hasRetries && retried_here(d)) {
      (void)rriMoveState(e, rrxCS_RETRYING, rrxKEEP(rrxCS_STOPPED) | rrxKEEP(rrxCS_STARTING));
      const int32_t last = static_cast<int32_t>(std::time(nullptr));
      if (st.ShortRetriesLeft > 0) retryTime = last + scaled_seconds(d->ShortRetryInterval);
      else if (st.LongRetriesLeft > 0) retryTime = last + scaled_seconds(d->LongRetryInterval);
    } else if (!retry && st.State != rrxCS_STARTING && retried_here(d)) {
      // Channels the partner starts are not stopped here: nothing on this side would lift the stop.
      st.State = rrxCS_STOPPED;
    }
  }
  InitiatorEntry *slot = nullptr;
  int32_t send = 0;
  {
    KeepError keep(wa);
    if (rriCheckInitiators(&slot, retryTime, &send, wa) != 0) slot = nullptr;
  }
  if (slot != nullptr) {
    ++slot->WakeCount;
    if (initiatorFound != nullptr) *initiatorFound = 1;
    if (st.State == rrxCS_RETRYING && st.ShortRetriesLeft <= 0 && st.LongRetriesLeft <= 0) st.State = rrxCS_STOPPED;
  } else {
    (void)rriMoveState(e, rrxCS_STOPPING, ~rrxKEEP(rrxCS_RETRYING));
  }
  if (st.State == rrxCS_STOPPING) {
    st.LongRetriesLeft = d->LongRetryCount;
    st.ShortRetriesLeft = d->ShortRetryCount;
  }
  if (slot != nullptr && send != 0 && wa->Hconn != -1) {
    uint8_t message[kCompletionLength] = {};
    std::memcpy(message, name, 20);
    if (errorEnd) error_identifier(code, reinterpret_cast<char *>(message + 20));
    else std::memset(message + 20, ' ', 8);
    std::snprintf(reinterpret_cast<char *>(message + 28), 30, "%ld", static_cast<long>(getpid()));
    std::memcpy(message + 60, &wa->Error, sizeof wa->Error);
    KJOD od = KJOD_DEFAULT;
    std::memcpy(od.ObjectName, slot->InitQName, sizeof od.ObjectName);
    std::memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
    KJMD md = KJMD_DEFAULT;
    md.MsgType = KJMT_REPORT;
    md.Feedback = !errorEnd ? KJFB_CHANNEL_COMPLETED
                            : st.State == rrxCS_RETRYING ? KJFB_CHANNEL_FAIL_RETRY : KJFB_CHANNEL_FAIL;
    md.Expiry = kCompletionExpiry;
    md.Persistence = KJPER_NOT_PERSISTENT;
    md.PutApplType = KJAT_UNIX;
    std::memcpy(md.Format, "KJCHCOM ", sizeof md.Format);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    int32_t cc = 0, rs = 0;
    KJPUT1(wa->Hconn, &od, &md, &pmo, sizeof message, message, &cc, &rs);
    if (cc != KJCC_FAILED) slot->NextScanTime = static_cast<int32_t>(std::time(nullptr));
  }
  const uint8_t state = st.State;
  publish_state(wa, s, d);
  if (d->ChannelType == rrxCT_CLUSSDR && (state == rrxCS_RETRYING || state == rrxCS_STOPPED))
    tell_repository(wa, d);
  else if (d->ChannelType != rrxCT_CLUSSDR && (state == rrxCS_RETRYING || state == rrxCS_STOPPED ||
                                               state == rrxCS_STARTING || state == rrxCS_RESTART))
    hold_transmission_queue(wa, s);
}

}  // namespace

extern "C" ReturnCode rriFreeSess(int32_t, const char channelName[20], ChannelWorkArea *wa,
                                  int32_t *initiatorFound) noexcept {
  xtrFNC_ENTRY(KJFN_rriFreeSess);
  if (initiatorFound != nullptr) *initiatorFound = 0;
  ChannelSession *s = wa->Session;
  ReturnCode result = 0;
  if (s == nullptr) {
    xtrFNC_EXIT(KJFN_rriFreeSess, result);
    return result;
  }
  char name[20];
  std::memcpy(name, channelName != nullptr ? channelName : s->ChannelName, sizeof name);
  const ChannelDefinitionRecord *d = session_definition(s);
  const int32_t type = d != nullptr ? d->ChannelType : 0;
  const bool connectionChannel = type == rrxCT_CLNTCONN || type == rrxCT_SVRCONN;
  bool stoppedEvent = s->StartedEvent != 0 && !connectionChannel;
  const bool ping = (s->Options & rrsOPT_PING) != 0;

  // A batch recorded in doubt and prepared stays for the next start; anything else goes back.
  if ((s->Options & rrsOPT_BATCH_INDOUBT) == 0 && !s->BatchIndoubt) {
    KeepError keep(wa);
    (void)rriRollback(wa);
  }
  // A session refused while it was negotiated (no status entry claimed) has told its partner already.
  if (s->Conv != nullptr && s->SendingTurn != 0 && s->Role != rrsROLE_NONE && s->StatusEntry != nullptr)
    result = send_final_status(wa, s);
  if (s->Conv != nullptr) {
    ccxFreeConv(s->Conv, 0, 1);
    s->Conv = nullptr;
  }
  rriEndExits(wa);
  ChannelStatusEntry *e = s->StatusEntry;
  if (e != nullptr) {
    if (e->Status.StopRequested != 0) {
      rrxError(&wa->Error, rrcI_CHANNEL_CLOSED, 0, 0, 20, name, 0, nullptr, 0, nullptr);
      e->Status.StopRequested = 0;
    }
    (void)rriMoveState(e, rrxCS_STOPPING, rrxKEEP_AT_END);
    if (!ping && type != rrxCT_CLNTCONN) write_completion(wa, s, name, initiatorFound);
    if (!ping && !connectionChannel) save_status(wa, s, name);
  }
  if (s->SyncFile != nullptr) {
    KeepError keep(wa);
    (void)rrxCloseSync(s->SyncFile, wa);
    s->SyncFile = nullptr;
  }
  if (s->XmitQueue != -1 && wa->Hconn != -1) {
    KJHOBJ hobj = static_cast<KJHOBJ>(s->XmitQueue);
    int32_t cc = 0, rs = 0;
    KJCLOSE(wa->Hconn, &hobj, KJCO_NONE, &cc, &rs);
  }
  s->XmitQueue = -1;
  if (e != nullptr) {
    e->Status.Active = 0;
    if (stoppedEvent) {
      (void)rriEvent(rrxEV_STOPPED, 0, name, nullptr, wa, e);
      stoppedEvent = false;
    }
    KeepError keep(wa);
    (void)rriDeleteStatusEntry(e, wa);
    s->StatusEntry = nullptr;
  }
  if (s->SyncRecord != nullptr) xcsFreeMem(kComponent, s->SyncRecord);
  s->SyncRecord = nullptr;
  rriDropSession(wa);
  if (stoppedEvent) (void)rriEvent(rrxEV_STOPPED, 0, name, nullptr, wa, nullptr);
  xtrFNC_EXIT(KJFN_rriFreeSess, result);
  return result;
}

extern "C" ReturnCode rriCallerEntry(const char channelName[20], ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriCallerEntry);
  char name[20];
  std::memset(name, ' ', sizeof name);
  if (channelName != nullptr) std::memcpy(name, channelName, strnlen(channelName, sizeof name));
  const int n = name_length(name, sizeof name);
  char channel[21];
  std::snprintf(channel, sizeof channel, "%.*s", n, name);

  ReturnCode rc = 0;
  // The connection comes first: the channel's files are the connected queue manager's.
  if (!failed(wa->Error.Code) && cccGetConfig(wa->QMgrName, &wa->Config, &wa->Error) == 0 &&
      rriConnectChannel(wa) == 0) {
    char text[64];
    if (std::getenv("KJ_REPORT_CHANNEL_PID") != nullptr)
      std::snprintf(text, sizeof text, "%.*s PID=%-8lu", n, name, static_cast<unsigned long>(getpid()));
    else
      std::snprintf(text, sizeof text, "%s", channel);
    write_message(wa->Subpool, rrcI_CHANNEL_START, text, nullptr, xcsDEST_ERRLOG_2);
    ChannelDefinitionRecord d;
    std::memset(&d, 0, sizeof d);
    rc = run_channel(wa, name, &d);
  }
  (void)rriFreeSess(0, name, wa, nullptr);

  // The disconnect interval and a stop asked for are normal ends.
  const bool error = failed(wa->Error.Code) || failed(rc);
  if (wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, 0);
  char pid[31];
  rriProcessIdText(pid);
  write_message(wa->Subpool, error ? static_cast<ReturnCode>(rrcE_ABNORMAL_CHANNEL_END) : rrcI_NORMAL_CHANNEL_END,
                channel, pid, error ? xcsDEST_ERRLOG_10 : xcsDEST_ERRLOG_2);
  {
    KeepError keep(wa);
    (void)rrxReleaseStatusTable(wa);
  }
  if (wa->ConnectedHere && wa->Hconn != -1) {
    KJHCONN hconn = static_cast<KJHCONN>(wa->Hconn);
    int32_t cc = 0, rs = 0;
    KJDISC(&hconn, &cc, &rs);
    wa->Hconn = -1;
    wa->ConnectedHere = 0;
  }
  const ReturnCode final = error ? static_cast<ReturnCode>(rrcE_ABNORMAL_CHANNEL_END) : 0;
  xtrFNC_EXIT(KJFN_rriCallerEntry, final);
  return final;
}

extern "C" void *rriCallerThread(void *startBlock) noexcept {
  auto *block = static_cast<CallerStartBlock *>(startBlock);
  ChannelWorkArea wa;
  char qm[49];
  std::memcpy(qm, block->QMgrName, 48);
  qm[48] = '\0';
  for (int i = 47; i >= 0 && (qm[i] == ' ' || qm[i] == '\0'); --i) qm[i] = '\0';
  rrxInitWorkArea(&wa, qm);
  wa.Flags = static_cast<uint16_t>(wa.Flags | block->Flags | rrxWA_THREAD);
  char name[20];
  std::memcpy(name, block->ChannelName, sizeof name);
  xcsFreeMem(kComponent, block);
  (void)rriCallerEntry(name, &wa);
  return nullptr;
}
