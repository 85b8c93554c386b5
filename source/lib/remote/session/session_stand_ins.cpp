/*
 * Stand-ins of the session set-up for channel parts not built yet: the
 * exits and the security exchange refuse a session that needs them (so a
 * channel never runs without an exit or an exchange it was told to use), and
 * the server-connection agent a responder hands a session to ends it with
 * 0x20009553.
 *
 * None writes a first-failure report: each records its code in the work area
 * and the responder writes it to the error log at the channel's end.
 */
#include <cstring>

#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "session/channel_responder.h"
#include "session/channel_session.h"
#include "definitions/definition_fields.h"
#include "session/session_stand_ins.h"

namespace {

ReturnCode refuse(ChannelWorkArea *wa, const char *what, const char name[20]) {
  rrxError(&wa->Error, rrcE_NOT_SUPPORTED, 0, 0, -1, what, 20, name, 0, nullptr);
  return wa->Error.Code != 0 ? wa->Error.Code : static_cast<ReturnCode>(rrcE_NOT_SUPPORTED);
}

}  // namespace

extern "C" ReturnCode rriExitsStandIn(ChannelWorkArea *wa, const ChannelDefinitionRecord *d) noexcept {
  const bool named = !rriBlank(d->SecurityExit, sizeof d->SecurityExit) || !rriBlank(d->MsgExit, sizeof d->MsgExit) ||
                     !rriBlank(d->SendExit, sizeof d->SendExit) || !rriBlank(d->ReceiveExit, sizeof d->ReceiveExit) ||
                     !rriBlank(d->MsgRetryExit, sizeof d->MsgRetryExit) || d->MsgExitsDefined > 0 ||
                     d->SendExitsDefined > 0 || d->ReceiveExitsDefined > 0;
  return named ? refuse(wa, "channel exits", d->ChannelName) : 0;
}

extern "C" ReturnCode rriSecurityStandIn(ChannelWorkArea *wa, const ChannelDefinitionRecord *d) noexcept {
  return refuse(wa, "security exchange", d->ChannelName);
}
