/*
 * Stand-ins for what the session set-up and the responder call of channel
 * parts not built yet: the channel exits and the security exchange (a
 * session whose definition names an exit, or whose caller asks for the
 * security exchange, is refused with 0x20009553 rather than run without
 * them). Each lives in session_stand_ins.cpp.
 */
#ifndef REMOTE_SESSION_STAND_INS_H
#define REMOTE_SESSION_STAND_INS_H

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

struct ChannelDefinitionRecord;

/* 0 when the definition names no exit; otherwise 0x20009553 recorded with "channel exits" and the channel. */
KJM_EXPORT ReturnCode rriExitsStandIn(ChannelWorkArea *wa, const struct ChannelDefinitionRecord *definition) KJM_NOEXCEPT;
/* The security exchange: 0x20009553 recorded with "security exchange" and the channel. */
KJM_EXPORT ReturnCode rriSecurityStandIn(ChannelWorkArea *wa, const struct ChannelDefinitionRecord *definition) KJM_NOEXCEPT;

KJM_END_C

#endif
