/*
 * Stand-ins of the session set-up for channel parts not built yet: the
 * exits and the security exchange refuse a session that needs them (so a
 * channel never runs without an exit or an exchange it was told to use), the
 * session's end does the closing the caller agent's session end will do, and
 * the agents a responder hands a session to end it with 0x20009553.
 *
 * None writes a first-failure report: each records its code in the work area
 * and the responder writes it to the error log at the channel's end.
 */
#include <cstring>

#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "private_storage.h"
#include "session/batch_confirmation.h"
#include "session/channel_responder.h"
#include "session/channel_session.h"
#include "session/session_names.h"
#include "session/session_stand_ins.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"

namespace {

ReturnCode refuse(ChannelWorkArea *wa, const char *what, const char name[20]) {
  rrxError(&wa->Error, rrcE_NOT_SUPPORTED, 0, 0, -1, what, 20, name, 0, nullptr);
  return wa->Error.Code != 0 ? wa->Error.Code : static_cast<ReturnCode>(rrcE_NOT_SUPPORTED);
}

}  // namespace

extern "C" ReturnCode rriExitsStandIn(ChannelWorkArea *wa, const ChannelDefinitionRecord *d) noexcept {
  const bool named = !rrs::Blank(d->SecurityExit, sizeof d->SecurityExit) || !rrs::Blank(d->MsgExit, sizeof d->MsgExit) ||
                     !rrs::Blank(d->SendExit, sizeof d->SendExit) || !rrs::Blank(d->ReceiveExit, sizeof d->ReceiveExit) ||
                     !rrs::Blank(d->MsgRetryExit, sizeof d->MsgRetryExit) || d->MsgExitsDefined > 0 ||
                     d->SendExitsDefined > 0 || d->ReceiveExitsDefined > 0;
  return named ? refuse(wa, "channel exits", d->ChannelName) : 0;
}

extern "C" ReturnCode rriSecurityStandIn(ChannelWorkArea *wa, const ChannelDefinitionRecord *d) noexcept {
  return refuse(wa, "security exchange", d->ChannelName);
}

extern "C" void rriEndSessionStandIn(ChannelWorkArea *wa) noexcept {
  ChannelSession *s = wa->Session;
  if (s == nullptr) return;
  // A batch recorded in doubt and prepared stays for the next start; anything else goes back.
  if (!s->BatchIndoubt) (void)rriRollback(wa);
  if (s->XmitQueue != -1 && wa->Hconn != -1) {
    KJHOBJ hobj = static_cast<KJHOBJ>(s->XmitQueue);
    int32_t cc = 0, rs = 0;
    KJCLOSE(wa->Hconn, &hobj, KJCO_NONE, &cc, &rs);
  }
  s->XmitQueue = -1;
  if (s->SyncFile != nullptr) {
    ChannelErrorRecord keep = wa->Error;
    (void)rrxCloseSync(s->SyncFile, wa);
    wa->Error = keep;  // the channel's own failure is what its end reports
    s->SyncFile = nullptr;
  }
  if (s->SyncRecord != nullptr) xcsFreeMem(20, s->SyncRecord);
  s->SyncRecord = nullptr;
  if (s->StatusEntry != nullptr) {
    ChannelErrorRecord keep = wa->Error;
    (void)rriDeleteStatusEntry(s->StatusEntry, wa);
    wa->Error = keep;
    s->StatusEntry = nullptr;
  }
  rriDropSession(wa);
}

namespace {

ReturnCode no_agent(ChannelWorkArea *wa, const char *what) {
  const ChannelSession *s = wa->Session;
  rrxError(&wa->Error, rrcE_NOT_SUPPORTED, 0, 0, -1, what, 20, s != nullptr ? s->ChannelName : nullptr, 0, nullptr);
  return wa->Error.Code;
}

}  // namespace

extern "C" ReturnCode rriSendingAgentStandIn(ChannelWorkArea *wa) noexcept { return no_agent(wa, "sending agent"); }
extern "C" ReturnCode rriReceivingAgentStandIn(ChannelWorkArea *wa) noexcept { return no_agent(wa, "receiving agent"); }
extern "C" ReturnCode rriServerAgentStandIn(ChannelWorkArea *wa) noexcept {
  return no_agent(wa, "server-connection agent");
}
