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

#include "configuration/comms_configuration.h"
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
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr char kClusterXmitQ[] = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";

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

ReturnCode run_channel(ChannelWorkArea *wa, const char name[20], ChannelDefinitionRecord *d) {
  ReturnCode rc = 0;
  WholeRecord whole;
  if ((wa->Flags & rrxWA_CLUSTER_DEF) == 0) {
    rc = read_definition(wa, name, d, &whole);
    if (rc != 0 && rc != rrcE_CHANNEL_NOT_FOUND) return rc;
    if (rc == 0 && d->ChannelType != rrxCT_SENDER && d->ChannelType != rrxCT_SERVER &&
        d->ChannelType != rrxCT_REQUESTER && d->ChannelType != rrxCT_CLUSSDR)
      return type_error(wa, d, name);
  } else {
    rc = rrcE_CHANNEL_NOT_FOUND;
  }
  if (rc == rrcE_CHANNEL_NOT_FOUND) {
    // A cluster-sender's record in the cluster cache is not looked up here yet.
    rrxError(&wa->Error, rrcE_CHANNEL_NOT_FOUND, 0, 0, 20, name, 0, nullptr, 0, nullptr);
    return wa->Error.Code;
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
    uint8_t &state = e->Status.State;
    if (state != rrxCS_RETRYING && state != rrxCS_STOPPED && state != rrxCS_STARTING && state != rrxCS_RESTART)
      state = rrxCS_STOPPING;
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
