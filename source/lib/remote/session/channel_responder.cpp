/*
 * rrxResponder: the life of a channel that a partner started, on the thread
 * a listener gave the accepted connection. The session is accepted, a sender
 * that a requester called calls it back, the synchronisation record is read
 * (an in-doubt batch of a sending channel resolved), the agent runs, and the
 * end closes everything and writes the channel's end message.
 *
 * Records owned: the thread's ChannelWorkArea (on the stack) and the session's
 * synchronisation record buffer. Locks: none of its own; the status table's
 * and the definition file's inside their calls. A crash leaves the status
 * entry to the table's dead-owner scan and a prepared batch in doubt in the
 * queue manager for the next session start.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conversations/conversations.h"
#include "configuration/comms_configuration.h"
#include "definitions/channel_definitions.h"
#include "events/channel_events.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "messages.h"
#include "private_storage.h"
#include "queue_manager_services.h"
#include "receiver/receiving_agent.h"
#include "sender/sending_agent.h"
#include "session/batch_confirmation.h"
#include "session/caller_agent.h"
#include "session/channel_responder.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "svrconn/server_connection.h"
#include "sync/channel_sync_store.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
// Internal options marking a connection as a channel's: a client's server connection, any other channel.
// The cluster dead-letter routing bit (0x100) of a channel's mark is left out: the kernel keeps such
// routing bits to trusted connections and refuses every later call of one that has them otherwise.
constexpr uint32_t kClusterRouting = 0x100;
constexpr uint32_t kServerConnectionMark = 1, kChannelMark = 263 & ~kClusterRouting;

std::atomic<ReturnCode (*)(ChannelWorkArea *)> g_send{rriSendData};
std::atomic<ReturnCode (*)(ChannelWorkArea *)> g_receive{rriReceiveData};
std::atomic<ReturnCode (*)(ChannelWorkArea *)> g_server{rriKJIServer};

int name_length(const char name[20]) {
  int n = 20;
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
  return n;
}

void mark_channel_connection(ChannelWorkArea *wa, int32_t role) {
  if (wa->Hconn == -1) return;
  InternalConnectOptions options;
  std::memset(&options, 0, sizeof options);
  std::memcpy(options.StrucId, "LCNO", 4);
  options.Version = zstLCNO_VERSION_1;
  options.Options = role == rrsROLE_SVRCONN ? kServerConnectionMark : kChannelMark;
  options.ConnectionTag = -1;
  int32_t cc = 0, rs = 0;
  lpiSPIAlter(static_cast<KJHCONN>(wa->Hconn), 1, &options, &cc, &rs);
}

void started(ChannelWorkArea *wa) {
  ChannelSession *s = wa->Session;
  (void)rriEvent(rrxEV_STARTED, 0, s->ChannelName, nullptr, wa, s->StatusEntry);
  s->StartedEvent = 1;
}

// The sender a requester called: it closes the requester's conversation and calls its connection name back.
ReturnCode call_back(ChannelWorkArea *wa, const char name[20], ChannelDefinitionRecord *d) {
  ChannelSession *s = wa->Session;
  ccxFreeConv(s->Conv, 0, 1);
  s->Conv = nullptr;
  ChannelDefFile *file = nullptr;
  ReturnCode rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, wa);
  if (rc != 0) return wa->Error.Code != 0 ? wa->Error.Code : rc;
  ChannelDefinitionRecord *found = nullptr;
  rc = rriGetChannelDef(file, name, 0, nullptr, &found, wa);
  (void)rrxCloseChannelDef(file, wa);
  if (rc != 0) return wa->Error.Code != 0 ? wa->Error.Code : rc;
  // The new session starts on the whole record, so its exits see their lists.
  rc = rriInitSess(wa, found, rrsMODE_CALL_BACK);
  std::memcpy(d, found, sizeof *d);
  xcsFreeMem(kComponent, found);
  return rc;
}

ReturnCode run_agent(ChannelWorkArea *wa, const char name[20]) {
  ChannelSession *s = wa->Session;
  ChannelDefinitionRecord d;
  std::memcpy(&d, &s->StatusEntry->Status.Definition, sizeof d);
  ReturnCode rc = 0;
  int32_t role = s->Role;
  if (role == rrsROLE_SENDER) {
    if ((rc = call_back(wa, name, &d)) != 0) return rc;
    role = rrsROLE_SERVER;
  }
  switch (role) {
    case rrsROLE_SERVER:
      // The channel's record read, and a batch its last session left in doubt resolved.
      if ((rc = rriCheckSync(wa, &d)) != 0) return rc;
      started(wa);
      return g_send.load()(wa);
    case rrsROLE_RECEIVER:
    case rrsROLE_REQUESTER:
      if ((rc = rriCheckSync(wa, &d)) != 0) return rc;
      started(wa);
      return g_receive.load()(wa);
    case rrsROLE_SVRCONN:
      return g_server.load()(wa);
    default:
      return 0;
  }
}

void write_message(SubpoolHandle pool, ReturnCode code, const char *text1, const char *text2, uint32_t destination) {
  (void)xcsDisplayMessageForSubpool(pool, code, xcsInserts(0, 0, text1, text2), destination);
}

const char *transport_name(int32_t type) {
  switch (type) {
    case 1: return "APPC";
    case 2: return "TCP/IP";
    case 3: return "NETBIOS";
    default: return nullptr;
  }
}

}  // namespace

extern "C" void rrxSetResponderAgents(const ResponderAgents *agents) noexcept {
  g_send = agents != nullptr && agents->Send != nullptr ? agents->Send : rriSendData;
  g_receive = agents != nullptr && agents->Receive != nullptr ? agents->Receive : rriReceiveData;
  g_server = agents != nullptr && agents->Server != nullptr ? agents->Server : rriKJIServer;
}

extern "C" ReturnCode rrxResponder(const char qmName[48], Conversation *conv, int32_t asThread) noexcept {
  xtrFNC_ENTRY(KJFN_rrxResponder);
  ChannelWorkArea wa;
  char qm[49];
  std::memcpy(qm, qmName != nullptr ? qmName : "", qmName != nullptr ? 48 : 1);
  qm[48] = '\0';
  for (int i = 47; i >= 0 && (qm[i] == ' ' || qm[i] == '\0'); --i) qm[i] = '\0';
  rrxInitWorkArea(&wa, qm);
  if (asThread) wa.Flags |= rrxWA_THREAD;
  char name[20];
  std::memset(name, ' ', sizeof name);
  const int32_t transport = conv != nullptr ? conv->TransportType : ccxTRANSPORT_TCP;
  ReturnCode rc = cccGetConfig(wa.QMgrName, &wa.Config, &wa.Error);
  int32_t role = 0;
  if (rc != 0) {
    if (conv != nullptr) ccxFreeConv(conv, 0, 1);
  } else {
    rc = rriAcceptSess(&wa, name, conv);
    ChannelSession *s = wa.Session;
    role = s != nullptr ? s->Role : 0;
    const int n = name_length(name);
    if (rc == 0 && role != rrsROLE_SVRCONN && n > 0) {
      char text[64];
      if (std::getenv("KJ_REPORT_CHANNEL_PID") != nullptr)
        std::snprintf(text, sizeof text, "%.*s PID=%-8lu", n, name, static_cast<unsigned long>(getpid()));
      else
        std::snprintf(text, sizeof text, "%.*s", n, name);
      write_message(wa.Subpool, rrcI_CHANNEL_START, text, nullptr, xcsDEST_ERRLOG_2);
    }
    if (rc == 0) {
      mark_channel_connection(&wa, role);
      rc = run_agent(&wa, name);
    }
    (void)rriFreeSess(0, name, &wa, nullptr);
  }
  // The channel's end: the failure first, then the end message.
  const bool failed = wa.Error.Code != 0 && rrxCLASS(wa.Error.Code) != 0x10 && rrxCLASS(wa.Error.Code) != 0;
  const ReturnCode failure = failed ? wa.Error.Code : (rc != 0 && rrxCLASS(rc) >= 0x20 ? rc : 0);
  if (wa.Error.Code != 0) (void)rrxReportError(wa.Subpool, &wa.Error, 0);
  const int n = name_length(name);
  ReturnCode final = 0;
  char pid[31];
  rriProcessIdText(pid);
  char channel[21];
  std::snprintf(channel, sizeof channel, "%.*s", n, name);
  if (n == 0) {
    // Nothing tells which channel it was: the transport is all the message can name.
    const char *t = transport_name(transport);
    final = t != nullptr ? static_cast<ReturnCode>(rrcE_RESPONDER_NOT_STARTED)
                         : static_cast<ReturnCode>(rrcE_BAD_PROTOCOL_TYPE);
    ChannelErrorRecord record;
    rrxInitErrorRecord(&record);
    if (t != nullptr)
      rrxError(&record, final, 0, 0, -1, t, 0, nullptr, 0, nullptr);
    else
      rrxError(&record, final, transport, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    (void)rrxReportError(wa.Subpool, &record, 0);
  } else if (failure != 0) {
    final = rrcE_ABNORMAL_CHANNEL_END;
    write_message(wa.Subpool, final, channel, pid, xcsDEST_ERRLOG_10);
  } else if (role != rrsROLE_SVRCONN) {
    write_message(wa.Subpool, rrcI_NORMAL_CHANNEL_END, channel, pid, xcsDEST_ERRLOG_2);
  }
  // The queue manager's resources of the channel.
  (void)rrxReleaseStatusTable(&wa);
  if (wa.ConnectedHere && wa.Hconn != -1) {
    KJHCONN hconn = static_cast<KJHCONN>(wa.Hconn);
    int32_t cc = 0, rs = 0;
    KJDISC(&hconn, &cc, &rs);
    wa.Hconn = -1;
  }
  xtrFNC_EXIT(KJFN_rrxResponder, final);
  return final;
}
