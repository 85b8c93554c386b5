/*
 * The server-connection agent: rriKJIServer serves one client for the life of
 * its channel, receiving each call (segment types 0x81 to 0x8B), making it on
 * the work area's queue-manager connection and answering it (the request's
 * type plus 0x10). rriServeCall handles one whole call already assembled in a
 * buffer; every length, count and record of the call is checked against the
 * bytes received before anything is read or written, and a pointer field in a
 * structure on the wire is refused.
 *
 * The client's claimed user (its "UID " segment) is taken as the channel's
 * identity only when it is verified: by the channel's security exit (none yet
 * runs here), or, for a client on this machine's loopback, by the kernel's
 * socket table showing the client's socket owned by that user. Otherwise the
 * channel's own MCA user applies; with neither the connect is refused with
 * 2035 and an error-log entry.
 */
#ifndef REMOTE_SERVER_CONNECTION_H
#define REMOTE_SERVER_CONNECTION_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

struct ChannelDefinitionRecord;

/* Fixed lengths of the replies to a refused structure for a client without connect flag 1. */
#define rrkOPEN_ERROR_REPLY 384
#define rrkGET_ERROR_REPLY 512
#define rrkPUT_ERROR_REPLY 564
#define rrkPUT1_ERROR_REPLY 900
/* Bytes every call buffer holds at least: the longest fixed error reply. */
#define rrkMIN_CALL_BUFFER 1024u

/* The agent; 0 when the client went away, else the code that ended it. */
KJM_EXPORT ReturnCode rriKJIServer(ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Commits the connection's unit of work. */
KJM_EXPORT ReturnCode rriKJCMIT(ChannelWorkArea *wa, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/*
 * One call: buffer holds the whole call (received bytes, as if one segment)
 * and has room for capacity bytes (at least rrkMIN_CALL_BUFFER and the size
 * field); definition is the channel's. Writes the reply in place and its
 * length; 0, or a code when the call cannot be answered (the agent ends).
 */
KJM_EXPORT ReturnCode rriServeCall(ChannelWorkArea *wa, struct ChannelDefinitionRecord *definition, uint8_t *buffer,
                                   uint32_t received, uint32_t capacity, uint32_t *replyLength) KJM_NOEXCEPT;

/*
 * Whether the peer of a connected TCP socket is on this machine's loopback and
 * its socket, in the kernel's socket table, belongs to the user named (up to
 * length characters, trailing blanks ignored). 1 verified, 0 not.
 */
KJM_EXPORT int32_t rriLoopbackPeerIsUser(int32_t socket, const char *user, int32_t length) KJM_NOEXCEPT;

KJM_END_C

#endif
