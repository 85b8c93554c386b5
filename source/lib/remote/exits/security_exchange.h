/*
 * The security exchange on an established conversation. rriInitSecurity runs
 * it from the side that starts it: the security exit's messages, an empty
 * security segment when the partner asked for the exchange, or a client's
 * user identity ("UID " segment) when it has no security exit.
 * rriAcceptSecurity answers a security or user-identity segment received.
 *
 * Both return 0, 0x10809905 when a status segment ended the exchange (both are
 * success), or the failure recorded in the work area. The buffer in use at the
 * end is handed back through *buffer and belongs to the caller, who frees it
 * with ccxFreeMem; *buffer may be null at the start of rriInitSecurity.
 */
#ifndef REMOTE_EXITS_SECURITY_EXCHANGE_H
#define REMOTE_EXITS_SECURITY_EXCHANGE_H

#include <stdint.h>

#include "exits/channel_exits.h"

KJM_BEGIN_C

KJM_EXPORT ReturnCode rriInitSecurity(ChannelWorkArea *wa, int32_t bufferLength, uint8_t **buffer,
                                      int32_t partnerAsked, int32_t userIdentity) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriAcceptSecurity(ChannelWorkArea *wa, int32_t length, uint8_t **buffer) KJM_NOEXCEPT;

KJM_END_C

#endif
