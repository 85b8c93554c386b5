/*
 * The two entries that open a channel's session: rriInitSess on the calling
 * side (status entry, queue manager values, transmission queue, conversation,
 * negotiation) and rriAcceptSess on the responding side (connection to the
 * queue manager, negotiation with the definition found and paired, status
 * entry), over the negotiation of session_negotiation.cpp.
 *
 * Records owned: none of their own; the session block hangs from the work
 * area, the status entry is the table's. Locks: those the status table and the
 * definition file take inside their calls (the table's set mutex, the
 * definition mutex), never held across a receive. A crash leaves the status
 * entry in use by a dead owner, which the table's next scan frees, and a
 * transmission queue or connection that the queue manager closes with the
 * process.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "internal_services.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "private_storage.h"
#include "queue_manager_services.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"
#include "definitions/definition_fields.h"
#include "status/channel_status_table.h"
#include "trace.h"

namespace {

// Internal connect options of a channel agent and of a client's server-connection agent.
constexpr uint32_t kChannelConnectClass = 1, kChannelConnectOptions = 199;
constexpr uint32_t kClientConnectClass = 2, kClientConnectOptions = 1, kClientOption = 0x80;
constexpr int32_t kAlreadyConnected = 2002;

ReturnCode fail(ChannelWorkArea *wa, ReturnCode rc, int32_t n1 = 0, const char *t1 = nullptr, int32_t l1 = 0) {
  rrxError(&wa->Error, rc, n1, 0, l1, t1, 0, nullptr, 0, nullptr);
  return wa->Error.Code != 0 ? wa->Error.Code : rc;
}

// Connects the work area when it has no connection; a client caller gets a connection of its own kind.
ReturnCode connect(ChannelWorkArea *wa, bool client, bool clientOption) {
  if (wa->Hconn != -1) return 0;
  InternalConnectOptions options;
  std::memset(&options, 0, sizeof options);
  std::memcpy(options.StrucId, "LCNO", 4);
  options.Version = zstLCNO_VERSION_1;
  options.ConnectionClass = client ? kClientConnectClass : kChannelConnectClass;
  options.Options = client ? kClientConnectOptions | (clientOption ? kClientOption : 0) : kChannelConnectOptions;
  options.ConnectionTag = -1;
  KJCNO cno = KJCNO_DEFAULT;
  if (wa->Config.BindType == 1) cno.Options = KJCNO_FASTPATH_BINDING;
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int32_t cc = 0, rs = 0;
  lpiSPIKJConnect(wa->QMgrName, &options, &cno, &hconn, &cc, &rs);
  if (cc == KJCC_FAILED) return fail(wa, rrcE_KJCONN_FAILED, rs, wa->QMgrName, 48);
  wa->Hconn = static_cast<int32_t>(hconn);
  // A connection the thread already had stays with whoever made it.
  wa->ConnectedHere = rs != kAlreadyConnected ? 1 : 0;
  // The binding asked for is not always the one given (KJ_CONNECT_TYPE=STANDARD keeps a connect on
  // the agent, and a connection the thread had keeps its own): the status tells the one in use.
  int32_t fastPath = 0;
  lpiQueryFastPath(hconn, &fastPath, &cc, &rs);
  if (cc != KJCC_FAILED && fastPath != 0) wa->Flags |= rrxWA_FASTPATH;
  SubpoolHandle pool{};
  lpiQueryHpool(hconn, &pool, &cc, &rs);
  if (cc != KJCC_FAILED) wa->Subpool = pool;
  return 0;
}

// The queue manager's values a session needs, with its channel auto-definition settings.
struct QMgrInquiry {
  SessionQMgrValues values;
  int32_t autoDefinition = 0, autoDefinitionEvents = 0;
  char autoDefinitionExit[128];
};

ReturnCode inquire(ChannelWorkArea *wa, QMgrInquiry *q) {
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_Q_MGR;
  KJHOBJ hobj = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INQUIRE | KJOO_FAIL_IF_QUIESCING, &hobj, &cc, &rs);
  if (cc == KJCC_FAILED) return fail(wa, rrcE_KJOPEN_FAILED, rs, wa->QMgrName, 48);
  int32_t selectors[] = {KJIA_CODED_CHAR_SET_ID, KJIA_DIST_LISTS,    KJIA_MAX_UNCOMMITTED_MSGS,
                         KJIA_MAX_MSG_LENGTH,    KJIA_CHANNEL_AUTO_DEF, KJIA_CHANNEL_AUTO_DEF_EVENT,
                         KJCA_Q_MGR_NAME,        KJCA_CHANNEL_AUTO_DEF_EXIT};
  int32_t ints[6] = {};
  char chars[48 + 128];
  KJINQ(wa->Hconn, hobj, 8, selectors, 6, ints, sizeof chars, chars, &cc, &rs);
  int32_t ccClose = 0, rsClose = 0;
  KJCLOSE(wa->Hconn, &hobj, KJCO_NONE, &ccClose, &rsClose);
  if (cc == KJCC_FAILED) return fail(wa, rrcE_KJINC_FAILED, rs, wa->QMgrName, 48);
  q->values.Ccsid = ints[0];
  q->values.DistLists = ints[1];
  q->values.MaxUncommitted = ints[2];
  q->values.MaxMsgLength = ints[3];
  q->autoDefinition = ints[4];
  q->autoDefinitionEvents = ints[5];
  std::memcpy(q->values.QMgrName, chars, 48);
  std::memcpy(q->autoDefinitionExit, chars + 48, 128);
  if (rriBlank(wa->QMgrName, sizeof wa->QMgrName)) std::memcpy(wa->QMgrName, chars, 48);
  return 0;
}

// Opens the transmission queue of a sending channel for its agent and lets it be got from and triggered.
ReturnCode open_xmit_queue(ChannelWorkArea *wa, const ChannelDefinitionRecord *d) {
  ChannelSession *s = wa->Session;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, d->XmitQName, sizeof od.ObjectName);
  int32_t options = KJOO_OUTPUT | KJOO_INQUIRE | KJOO_SET | KJOO_SET_ALL_CONTEXT | KJOO_FAIL_IF_QUIESCING;
  // Cluster-senders share the cluster transmission queue; every other sender owns its queue.
  options |= d->ChannelType == rrxCT_CLUSSDR ? KJOO_INPUT_SHARED | KJOO_BROWSE : KJOO_INPUT_EXCLUSIVE;
  KJHOBJ hobj = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, options, &hobj, &cc, &rs);
  if (cc == KJCC_FAILED) return fail(wa, rrcE_KJOPEN_FAILED, rs, d->XmitQName, 48);
  s->XmitQueue = static_cast<int32_t>(hobj);
  int32_t selectors[] = {KJIA_INHIBIT_GET, KJIA_TRIGGER_CONTROL};
  int32_t values[] = {KJQA_GET_ALLOWED, KJTC_ON};
  KJSET(wa->Hconn, hobj, 2, selectors, 2, values, 0, nullptr, &cc, &rs);
  if (cc == KJCC_FAILED) return fail(wa, rrcE_KJSET_FAILED, rs, d->XmitQName, 48);
  return 0;
}

void copy_definition(ChannelStatusEntry *e, const ChannelDefinitionRecord *d) {
  if (e == nullptr) return;
  rriBeginStatusUpdate(e);
  std::memcpy(&e->Status.Definition, d, sizeof e->Status.Definition);
  rriMaskCredentials(&e->Status.Definition);
  rriEndStatusUpdate(e);
}

// A failed start leaves the channel stopping unless an operator or the initiator set its state.
void failed_state(ChannelSession *s) {
  if (s == nullptr || s->StatusEntry == nullptr) return;
  (void)rriMoveState(s->StatusEntry, rrxCS_STOPPING, rrxKEEP_AT_END);
}

ReturnCode init_session(ChannelWorkArea *wa, ChannelDefinitionRecord *d, int32_t mode) {
  ReturnCode rc = rriNewSession(wa, 1);
  if (rc != 0) return rc;
  ChannelSession *s = wa->Session;
  s->Caller = 1;
  s->Version = rrtID_VERSION_OFFERED;
  const bool ping = mode == rrsMODE_PING;
  if (ping) s->Options |= rrsOPT_PING;
  const int32_t type = d->ChannelType;
  const bool client = type == rrxCT_CLNTCONN;
  std::memcpy(s->ChannelName, d->ChannelName, sizeof s->ChannelName);

  // The role first: nothing is claimed or opened for a type that cannot call.
  const int32_t role = rriCallerRole(type);
  if (role == 0 || (ping && role == rrsROLE_REQUESTER)) return fail(wa, rrcE_BAD_CHANNEL_TYPE, type, d->ChannelName, 20);
  if (!client && (rc = connect(wa, false, false)) != 0) return rc;

  if (s->StatusEntry == nullptr) {
    ChannelStatusEntry *e = nullptr;
    if ((rc = rriAddStatusEntry(d, ping ? rrxADD_PING : rrxADD_CALLER, &e, wa)) != 0) return rc;
    s->StatusEntry = e;
    if (type == rrxCT_REQUESTER) e->Status.State = rrxCS_REQUESTING;
  } else {
    // A call-back reuses the responder's entry: counts start again.
    ChannelStatusEntry *e = s->StatusEntry;
    rriBeginStatusUpdate(e);
    std::memset(e->Status.Statistics1, 0, sizeof e->Status.Statistics1);
    std::memset(e->Status.Statistics2, 0, sizeof e->Status.Statistics2);
    rriEndStatusUpdate(e);
  }

  QMgrInquiry q{};
  if (!client && (rc = inquire(wa, &q)) != 0) return rc;
  if (!client) {
    d->BatchSize = rriLimitBatchSize(d->BatchSize, q.values.MaxUncommitted);
    std::memcpy(d->QMgrName, q.values.QMgrName, sizeof d->QMgrName);
  }
  // The exits see the whole record, their lists included; loading needs the status entry for its reports.
  if ((rc = rriMakeExits(wa, d, d->ExitLists, d->ExitListsLength)) != 0) return rc;
  copy_definition(s->StatusEntry, d);

  if ((role == rrsROLE_SENDER || role == rrsROLE_SERVER) && !ping && (rc = open_xmit_queue(wa, d)) != 0) return rc;
  if ((rc = rriStartExits(wa)) != 0) return rc;

  CommsParms parms;
  ccxInitCommsParms(&parms, wa->Hconn == -1 ? "*" : wa->QMgrName);
  parms.TransportType = static_cast<int16_t>(d->TransportType);
  std::memcpy(parms.ConnectionName, d->ConnectionName, sizeof parms.ConnectionName);
  if (d->TransportType == ccxTRANSPORT_LU62) {
    std::memcpy(parms.u.Lu62.ModeName, d->ModeName, sizeof parms.u.Lu62.ModeName);
    std::memcpy(parms.u.Lu62.TpName, d->TpName, sizeof parms.u.Lu62.TpName);
  }
  if ((rc = ccxNetworkInit(&parms, &s->Conv, &wa->Error, 0)) != 0) return wa->Error.Code != 0 ? wa->Error.Code : rc;
  if (role >= rrsROLE_SENDER && role <= rrsROLE_SERVER)
    ccxSetTimeOut(&s->Conv, d->HeartbeatInterval);
  else if (client)
    ccxSetTimeOut(&s->Conv, 60);
  else
    s->Conv->ReceiveTimeout = 0;
  char trace[21];
  std::memcpy(trace, d->ChannelName, 20);
  trace[20] = '\0';
  ccxSetTraceIdentifier(s->Conv, trace);
  int32_t failed = 0;
  if (ccxAllocConv(&parms, s->Conv, &failed) != 0) {
    s->ConversationFailed = failed;
    rriCommsError(wa, 0);
    return wa->Error.Code != 0 ? wa->Error.Code : static_cast<ReturnCode>(rrcE_CONNECTION_CLOSED);
  }
  s->SendingTurn = 1;
  if (s->StatusEntry != nullptr) {
    // Status shows the address the channel reached, not the name it was given.
    rriBeginStatusUpdate(s->StatusEntry);
    rriPad(s->StatusEntry->Status.Definition.ConnectionName, sizeof s->StatusEntry->Status.Definition.ConnectionName,
             s->Conv->PartnerAddress, sizeof s->Conv->PartnerAddress);
    rriEndStatusUpdate(s->StatusEntry);
  }

  if ((rc = rriNegotiateCaller(wa, d, client ? nullptr : &q.values, mode)) != 0) return rc;
  if (s->StatusEntry != nullptr) s->StatusEntry->Status.Definition.BatchSize = s->BatchSize;
  rriExitsAgreed(wa);
  const bool sending = s->Role == rrsROLE_SENDER || s->Role == rrsROLE_SERVER || s->Role == rrsROLE_CLIENT;
  if (sending && s->SecurityDone == 0 && (client || !rriBlank(d->SecurityExit, sizeof d->SecurityExit))) {
    rc = rriRunSecurity(wa, 0, client ? 1 : 0);
    if (rc != 0 && rc != rrcW_BIND_COMPLETE) return rc;
  }
  return 0;
}

// ---- the responder ----

struct Accepting {
  QMgrInquiry q{};
  ChannelDefFile *definitions = nullptr;
  // The record found, whole: the session's copy holds its fixed part only, the exits need its lists.
  ChannelDefinitionRecord *found = nullptr;
  ~Accepting() {
    if (found != nullptr) xcsFreeMem(20, found);
  }
};

ReturnCode first_data(void *context, ChannelWorkArea *wa, const uint8_t *segment, uint32_t length,
                      SessionQMgrValues *qmgr) {
  auto *a = static_cast<Accepting *>(context);
  // The caller's capability flags of its first offer decide the kind of connection.
  const uint8_t flags = length > 33 && segment[9] == rrtSEG_INITIAL_DATA ? segment[33] : 0;
  ReturnCode rc = connect(wa, (flags & rrtID_CLIENT) != 0, (flags & rrtID_CLIENT_OPTION) != 0);
  if (rc == 0) rc = inquire(wa, &a->q);
  if (rc != 0) return rc;
  *qmgr = a->q.values;
  return 0;
}

ReturnCode lookup(void *context, const char name[20], ChannelDefinitionRecord *d, ChannelWorkArea *wa) {
  auto *a = static_cast<Accepting *>(context);
  // Only an auto-definition writes the file.
  const bool autoDefine = a->q.autoDefinition != KJCHAD_DISABLED;
  ReturnCode rc = rrxOpenChannelDef(autoDefine ? rrxOPEN_UPDATE : rrxOPEN_READ, 0, nullptr, &a->definitions, wa);
  if (rc != 0) return wa->Error.Code != 0 ? wa->Error.Code : rc;
  AutoDefinitionRequest request;
  std::memset(&request, 0, sizeof request);
  std::memset(request.ExitName, ' ', sizeof request.ExitName);
  std::memset(request.PartnerQMgrName, ' ', sizeof request.PartnerQMgrName);
  const AutoDefinitionRequest *asked = nullptr;
  if (autoDefine) {
    const ChannelSession *s = wa->Session;
    request.ChannelType = rrxCT_RECEIVER;
    request.Events = a->q.autoDefinitionEvents;
    std::memcpy(request.ExitName, a->q.autoDefinitionExit, sizeof request.ExitName);
    request.SeqNumberWrap = static_cast<int32_t>(s->SequenceWrap);
    request.PartnerVersion = s->Version;
    std::memcpy(request.PartnerQMgrName, s->PartnerQMgrName, sizeof request.PartnerQMgrName);
    asked = &request;
  }
  ChannelDefinitionRecord *found = nullptr;
  rc = rriGetChannelDef(a->definitions, name, 0, asked, &found, wa);
  (void)rrxCloseChannelDef(a->definitions, wa);
  a->definitions = nullptr;
  if (rc != 0) return wa->Error.Code != 0 ? wa->Error.Code : rc;
  std::memcpy(d, found, sizeof *d);
  if (a->found != nullptr) xcsFreeMem(20, a->found);
  a->found = found;
  return 0;
}

ReturnCode paired(void *context, ChannelWorkArea *wa, ChannelDefinitionRecord *d, const InitialDataSegment *) {
  auto *a = static_cast<Accepting *>(context);
  ChannelSession *s = wa->Session;
  ReturnCode rc = 0;
  ChannelStatusEntry *e = nullptr;
  if ((rc = rriAddStatusEntry(d, rrxADD_RESPONDER, &e, wa)) != 0) return rc;
  s->StatusEntry = e;
  s->MaxTransmissionSize = static_cast<int32_t>(s->Conv->MaxSendLength);
  if (s->Role == rrsROLE_SERVER && (rc = open_xmit_queue(wa, d)) != 0) return rc;
  // A sender calls its requester back on a new session, which makes its own exits.
  if (s->Role == rrsROLE_SENDER) return 0;
  const ChannelDefinitionRecord *whole = a->found != nullptr ? a->found : d;
  if ((rc = rriMakeExits(wa, d, whole->ExitLists, a->found != nullptr ? whole->ExitListsLength : 0)) != 0) return rc;
  copy_definition(e, d);
  return rriStartExits(wa);
}

}  // namespace

extern "C" ReturnCode rriConnectChannel(ChannelWorkArea *wa) noexcept { return connect(wa, false, false); }

extern "C" ReturnCode rriInitSess(ChannelWorkArea *wa, ChannelDefinitionRecord *definition, int32_t mode) noexcept {
  xtrFNC_ENTRY(KJFN_rriInitSess);
  const ReturnCode rc = init_session(wa, definition, mode);
  if (rc != 0) failed_state(wa->Session);
  xtrFNC_EXIT(KJFN_rriInitSess, rc);
  return rc;
}

extern "C" ReturnCode rriAcceptSess(ChannelWorkArea *wa, char channelName[20], Conversation *conv) noexcept {
  xtrFNC_ENTRY(KJFN_rriAcceptSess);
  std::memset(channelName, ' ', 20);
  ReturnCode rc = rriNewSession(wa, 0);
  if (rc != 0 && conv != nullptr) ccxFreeConv(conv, 0, 1);  // the caller handed it over whatever happens
  if (rc == 0) {
    ChannelSession *s = wa->Session;
    s->Conv = conv;
    s->PartnerByteOrder = rrtBYTE_ORDER_REVERSED;
    Accepting accepting;
    std::memset(accepting.q.autoDefinitionExit, ' ', sizeof accepting.q.autoDefinitionExit);
    ResponderHooks hooks{first_data, lookup, paired, &accepting};
    ChannelDefinitionRecord definition;
    std::memset(&definition, 0, sizeof definition);
    SessionQMgrValues values{};
    rc = rriNegotiateResponderHooked(wa, channelName, &values, &hooks, &definition);
    if (rc == 0 && s->StatusEntry != nullptr) s->StatusEntry->Status.Definition.BatchSize = s->BatchSize;
    if (rc != 0) failed_state(s);
  }
  xtrFNC_EXIT(KJFN_rriAcceptSess, rc);
  return rc;
}
