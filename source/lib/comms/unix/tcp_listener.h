/*
 * akjcltca: the loadable module that listens for inbound channel connections
 * over TCP/IP (IPv4). The conversation layer loads it by name when a
 * conversation is opened for listening and fills the ListenConv,
 * StartListener and GiveConv slots from these exports.
 */
#ifndef COMMS_TCP_LISTENER_H
#define COMMS_TCP_LISTENER_H

#include "conversations/conversations.h"

KJM_BEGIN_C

KJM_EXPORT void *KJStart(void) KJM_NOEXCEPT;
/*
 * The first call of the process listens on the port (-1: the service
 * "Veltrane", else 1414; 0: any free port) with the backlog and writes the
 * port used and the listening socket into parms; every call then accepts one
 * connection into parms's accepted socket. 0x20009213 (no socket), 0x20009218
 * (bind or listen, with the port), 0x20009219 (accept, with the errno).
 */
KJM_EXPORT ReturnCode cciTcpListenConv(Conversation *conv, CommsParms *parms) KJM_NOEXCEPT;
/* Serves the accepted connection in a new responder thread with its own copy of parms. */
KJM_EXPORT ReturnCode cciTcpGiveConv(Conversation *conv, CommsParms *parms) KJM_NOEXCEPT;
/* Starts runkjlsr for parms's queue manager and port, not waited for: 0 or 0x20009217. */
KJM_EXPORT ReturnCode cciTcpStartListener(Conversation *conv, CommsParms *parms) KJM_NOEXCEPT;

KJM_END_C

#endif
